// The update cycle over a recording view, host and transport, with a real install folder (the
// stand-in main client as Velmora.exe), real manifests read through MSXML, and downloads that the
// test delivers by writing the file and sending the worker's events.
#pragma once

#include <windows.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/host_path.h"
#include "tests/support/temp_folder.h"
#include "tests/updater/workflow/recording_transport.h"
#include "tests/updater/workflow/workflow_recorder.h"
#include "updater/base/file_helpers.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/workflow/install_journal.h"
#include "updater/workflow/text_fields.h"
#include "updater/workflow/update_cycle.h"

namespace testsupport {

inline std::string Utf8(const std::wstring& text) { return framework::ToMultiByte(text, CP_UTF8); }

inline void WriteFile(const std::wstring& path, const std::string& content) {
  std::wstring folder, name;
  SplitPath(path, folder, name);
  if (!folder.empty()) CreateDirectoryTree(folder);
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::string Md5(const std::string& content) {
  return Utf8(CMD5Checksum::DigestBuffer(content.data(), content.size()));
}

// One patch file of a manifest: the name on the server (its target is the part before "._"),
// the content it has on the server, and whether it is the main program entry.
struct PatchFile {
  std::string name;
  std::string content;
  bool main = false;
  std::string version;  // "ver" attribute, may be empty
};

struct ManifestSpec {
  std::string mode = "patch";
  std::string version = "2.1.2";
  std::string patchStart = "2.1.1";
  std::string packageName = "velmora-setup-2.1.2.exe";
  std::string packageContent = "MZ stand-in installer";
  std::vector<PatchFile> files;
  // Release notes of version 2.1.2 in both languages.
  std::vector<std::string> notesChs = {"修复了下载问题", "新的图标"};
  std::vector<std::string> notesCht = {"修復了下載問題"};
};

inline std::string Attr(const char* name, const std::string& value) {
  return value.empty() ? std::string() : std::string(" ") + name + "=\"" + value + "\"";
}

inline std::string ManifestXml(const ManifestSpec& m) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n";
  x += "<install><version>" + m.version + "</version><mode>" + m.mode + "</mode><patch-start-ver>" +
       m.patchStart + "</patch-start-ver></install>\n";
  x += "<cab><name>" + m.packageName + "</name><size>" + std::to_string(m.packageContent.size()) +
       "</size><release-time>20261212 08:30:00</release-time><hash>" + Md5(m.packageContent) +
       "</hash></cab>\n<patch>\n";
  std::string package;
  for (const PatchFile& f : m.files) {
    std::string attrs = Attr("size", std::to_string(f.content.size())) +
                        Attr("modify", "20261212") + Attr("ver", f.version) +
                        Attr("hash", Md5(f.content));
    if (f.main)
      x += "<main" + attrs + ">" + f.name + "</main>\n";
    else
      package += "<file" + attrs + ">" + f.name + "</file>\n";
  }
  x += "<package ver=\"2.1.2\">\n" + package + "</package>\n</patch>\n";
  x += "<release-notes><description ver=\"2.1.2\"><i18n lang=\"chs\">";
  for (const std::string& n : m.notesChs) x += "<item>" + n + "</item>";
  x += "</i18n><i18n lang=\"cht\">";
  for (const std::string& n : m.notesCht) x += "<item>" + n + "</item>";
  x += "</i18n></description>";
  // Notes of the installed version itself are not shown.
  x += "<description ver=\"2.1.1\"><i18n lang=\"chs\"><item>旧说明</item></i18n></description>";
  x += "</release-notes>\n</update>\n";
  return x;
}

// The configuration worker's waits (retries 1000 ms apart, a 5000 ms pause), as tests run it on
// their own thread: the same code, ten times faster.
inline const bool kWorkerWaitsScaled = [] {
  _putenv("VELMORA_TIME_DIVISOR=10");
  return true;
}();

inline const wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
inline const wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

// The scheduled moves (source, destination pairs) that mention `root`, and removes them, so no
// test leaves moves behind for the prefix's next start.
inline std::vector<std::wstring> TakeScheduledMoves(const std::wstring& root) {
  std::vector<std::wstring> found;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                    &key) != ERROR_SUCCESS)
    return found;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ) {
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
    RegQueryValueExW(key, kPendingRenames, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                     &bytes);
    std::vector<std::wstring> entries;
    for (const wchar_t* p = data.data(); *p; p += wcslen(p) + 1) entries.push_back(p);
    std::wstring lowerRoot = root;
    CharLowerW(&lowerRoot[0]);
    std::wstring kept;
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
      std::wstring source = entries[i];
      CharLowerW(&source[0]);
      if (source.find(lowerRoot.substr(2)) != std::wstring::npos) {
        found.push_back(entries[i]);
        found.push_back(entries[i + 1]);
      } else {
        kept += entries[i] + L'\0' + entries[i + 1] + L'\0';
      }
    }
    if (kept.empty()) {
      RegDeleteValueW(key, kPendingRenames);
    } else {
      kept += L'\0';
      RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ,
                     reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
  }
  RegCloseKey(key);
  return found;
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.installFolder = temp.Path(L"install");
    CreateDirectoryTree(rec.installFolder);
    InstallClient(VELMORA_CLIENT_2110_EXE);
    cycle = std::make_unique<CUpdateCycle>(rec, rec, transport);
    cycle->SetUpdateFolder(UpdateFolder());
  }

  // A new cycle, recorder and transport over an empty install folder, for each case of a table.
  void Fresh() {
    cycle.reset();
    DeleteTree(temp.Path(L"install"));
    rec = WorkflowRecorder();
    transport = RecordingTransport();
    SetUp();
  }

  std::wstring UpdateFolder() const { return rec.installFolder + L"/update"; }
  std::wstring Installed(const std::wstring& relative) const {
    return rec.installFolder + L"\\" + relative;
  }
  void InstallClient(const char* exe) {
    ASSERT_TRUE(CopyFileW(HostPath(exe).c_str(), Installed(L"Velmora.exe").c_str(), FALSE));
  }
  void RemoveClient() { DeleteFileW(Installed(L"Velmora.exe").c_str()); }

  // A successful service answer.
  void Answer(const std::wstring& url = L"http://files.test/rel",
              const std::wstring& version = L"2.1.2") {
    ServiceAnswer answer = {};
    answer.status = 3;
    CopyField(answer.version, version);
    CopyField(answer.downloadUrl, url);
    cycle->OnServiceAnswer(3, &answer);
  }
  void FailQuery(WPARAM code = 0) {
    ServiceAnswer answer = {};
    answer.status = 2;
    cycle->OnServiceAnswer(code, &answer);
  }

  // The queued job whose file name is `fileName`; null when none.
  const DownloadJob* Job(const std::wstring& fileName) const {
    for (const DownloadJob& job : transport.queued)
      if (FieldText(job.fileName) == fileName) return &job;
    return nullptr;
  }

  // The latest manifest job asked for; null when none.
  const DownloadJob* ManifestJob() const {
    return transport.manifests.empty() ? nullptr : &transport.manifests.back();
  }

  // The worker's events for one file job: started, one piece, then completed or failed.
  void Deliver(const DownloadJob& queued, const std::string& content, bool ok = true) {
    DeliverEvents(queued, content, ok, &CUpdateCycle::OnDownloadEvent);
  }
  // The same for the manifest job, which reports apart from the files.
  void DeliverManifest(const DownloadJob& queued, const std::string& content, bool ok = true) {
    DeliverEvents(queued, content, ok, &CUpdateCycle::OnManifestEvent);
  }

  // Check, answer and manifest in one go; returns false when the manifest job was not queued.
  bool ReachManifest(const ManifestSpec& spec) { return ReachManifestXml(ManifestXml(spec)); }
  // The same with the manifest's text as it stands.
  bool ReachManifestXml(const std::string& xml) {
    cycle->BeginCheck();
    Answer();
    const DownloadJob* job = ManifestJob();
    if (!job) return false;
    DownloadJob copy = *job;
    transport.manifests.clear();
    DeliverManifest(copy, xml);
    return true;
  }

  // An install while another updater holds an interrupted pass's journal fails: text 36, Retry.
  // The journal is gone afterwards, so a Retry can install.
  void FailInstallBehindAnotherPass() {
    const std::wstring journal = UpdateFolder() + L"/~install.journal";
    {
      CJournalFile other;
      ASSERT_TRUE(other.Create(journal));
      rec.answers = {IDCANCEL};
      cycle->InstallUpdate(0);
    }
    ASSERT_TRUE(DeleteFileW(journal.c_str()));
    ASSERT_EQ(InstallFailed, cycle->State());
  }

  // Every queued patch job delivered with the spec's content.
  void DeliverAll(const ManifestSpec& spec) {
    std::vector<DownloadJob> jobs = transport.queued;
    transport.queued.clear();
    for (const DownloadJob& job : jobs) {
      std::string content = spec.packageContent;
      for (const PatchFile& f : spec.files)
        if (FieldText(job.key) == framework::FromMultiByte(f.name, CP_UTF8)) content = f.content;
      Deliver(job, content);
    }
  }

  TempFolder temp;
  WorkflowRecorder rec;
  RecordingTransport transport;
  std::unique_ptr<CUpdateCycle> cycle;

 private:
  void DeliverEvents(const DownloadJob& queued, const std::string& content, bool ok,
                     LRESULT (CUpdateCycle::*event)(WPARAM, DownloadJob*)) {
    DownloadJob job = queued;
    (cycle.get()->*event)(kDownloadStarted, &job);
    if (ok) {
      WriteFile(FieldText(job.destination) + L"/" + FieldText(job.fileName), content);
      job.received = static_cast<int64_t>(content.size());
      job.lastPiece = job.received;
      (cycle.get()->*event)(kDownloadProgress, &job);
      (cycle.get()->*event)(kDownloadCompleted, &job);
    } else {
      (cycle.get()->*event)(kDownloadFailed, &job);
    }
  }
};

}  // namespace testsupport
