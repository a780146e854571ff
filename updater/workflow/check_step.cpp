// The check step: ask the update service, fetch and read the manifest, compare versions, build
// the download set, and write the release notes.
#include <cwchar>
#include <map>

#include "updater/base/file_helpers.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/safe_name.h"
#include "updater/manifest/versions.h"
#include "updater/workflow/text_fields.h"
#include "updater/workflow/update_cycle.h"

namespace {

constexpr int32_t kAnswered = 3;
constexpr WPARAM kHighestResultCode = 5;
constexpr int kConfigDownloadFolder = 4;

bool FileSize(const std::wstring& path, int64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

// An install name as the file system tells names apart: letter case and the kind of separator do
// not count.
std::wstring InstallNameKey(const std::wstring& target) {
  std::wstring key = target;
  for (wchar_t& c : key) {
    if (c == L'\\') c = L'/';
  }
  if (!key.empty()) CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
  return key;
}

}  // namespace

std::wstring CUpdateCycle::ManifestName() const {
  if (m_serviceVersion.empty()) return L"win-client-update.xml";
  return L"win-client-update-" + m_serviceVersion + L".xml";
}

std::wstring CUpdateCycle::InstalledVersion() const {
  return GetFileVersionText(m_host.InstallFolder() + L"/" + m_host.MainProgramName());
}

void CUpdateCycle::BeginCheck() {
  HandlerScope scope(*this);
  m_view.SetCancelButton(Text(4), true);
  m_transport.CancelQuery();
  m_view.EnableActionButton(false);
  ShowStatus(Text(21));
  ClearBalloon();
  m_state = Checking;
  m_transport.StartQuery();
}

void CUpdateCycle::OnServiceAnswer(WPARAM code, const ServiceAnswer* answer) {
  HandlerScope scope(*this);
  if (code > kHighestResultCode) return;
  if (code == kAnswered && answer) {
    m_queryRetries = 0;
    // A later answer without a value keeps the one before.
    if (answer->version[0]) m_serviceVersion = FieldText(answer->version);
    if (answer->downloadUrl[0]) m_downloadUrl = FieldText(answer->downloadUrl);
    FetchManifest();
    return;
  }
  // Every failure waits for the retry timer, including a 408 from the service: an immediate
  // new query would only meet the same overloaded service again.
  if (m_queryRetries <= kLastRetryCounter) {
    if (m_host.LaunchMode() != kLaunchBackground) {
      m_view.ShowDialog();
      ShowStatus(Text(45));
      m_view.SetActionButton(Text(5), false);
      m_view.BringToForeground();
    }
    StartTimer(TIMER_QUERY_RETRY, kQueryRetryMs);
    return;
  }
  m_state = CheckFailed;
  if (m_host.LaunchMode() == kLaunchBackground) {
    m_host.EndProgram();
  } else {
    m_view.ShowDialog();
    ShowStatus(Text(30));
    m_view.ShowMessage(Text(30) + L"!", MB_OK | MB_ICONERROR);
    m_view.SetActionButton(Text(6), true);
    m_view.BringToForeground();
  }
  m_queryRetries = 0;
}

void CUpdateCycle::FetchManifest() {
  HandlerScope scope(*this);
  // The manifest goes to the update folder, which the configuration worker may be emptying: an
  // answer (or a retry) in the meantime is acted on once the worker has finished.
  if (WaitForConfigureWorker(m_fetchDeferred)) return;
  m_downloadsDeferred = m_installDeferred = false;
  m_view.SetCancelButton(Text(4), true);
  CancelDownloads();
  if (!m_downloadUrl.empty()) {
    m_baseUrl = m_downloadUrl;
  } else {
    std::wstring configured = m_host.ConfigString(kConfigDownloadFolder);
    if (!configured.empty()) m_baseUrl = configured;
  }
  if (m_baseUrl.empty() || m_baseUrl.back() != L'/') m_baseUrl += L'/';

  m_view.EnableActionButton(false);
  ShowStatus(Text(21));
  ClearBalloon();

  DownloadJob job = {};
  job.force = 1;
  std::wstring name = ManifestName();
  CopyField(job.url, m_baseUrl + name);
  CopyField(job.key, name);
  CopyField(job.fileName, name);
  CopyField(job.destination, m_updateFolder);
  m_manifestOutstanding = true;
  m_state = Checking;
  m_transport.FetchManifest(job);
}

// The manifest is no item of the download set: its start and pieces change no progress.
void CUpdateCycle::OnManifestStarted(DownloadJob&) {}

void CUpdateCycle::OnManifestProgress(DownloadJob&) {}

void CUpdateCycle::ClearManifest() {
  m_files.entries.clear();
  m_notes.notes.clear();
  m_install = InstallInfo{};
  m_package = PackageInfo{};
}

void CUpdateCycle::OnManifestCompleted(const DownloadJob&) {
  m_manifestOutstanding = false;
  ClearManifest();
  std::wstring installed = InstalledVersion();
  std::wstring path = m_updateFolder + L"/" + ManifestName();
  std::wstring language = m_host.UiLanguage();
  const bool signatureRequired = m_releaseKeys.required;
  bool usable =
      (!signatureRequired || SignedManifestValid(path)) &&
      ParseManifest(language.c_str(), m_install, m_notes, installed, path, m_package, m_files)
              .result == 0 &&
      ManifestNamesAreSafe() && (!signatureRequired || EveryFileHasSha256());
  if (usable) {
    BuildDownloadSet();
    // A package to fetch without a name would be the base address itself.
    if (m_packageChosen && m_package.name[0] == L'\0') {
      usable = false;
      m_items.clear();
    }
  }
  if (signatureRequired)
    KeepSignedManifest(path, usable && !m_items.empty());
  else
    DeleteFileW(path.c_str());

  if (!usable) {
    m_state = ManifestFailed;
    if (m_host.LaunchMode() == kLaunchBackground) {
      m_host.EndProgram();
    } else {
      m_view.ShowDialog();
      ShowStatus(Text(30));
      m_view.ShowMessage(Text(30) + L"!", MB_OK | MB_ICONERROR);
      m_view.SetActionButton(Text(6), true);
      m_view.BringToForeground();
    }
    m_downloadRetries = 0;
    return;
  }

  ComposeReleaseNotes();
  if (!m_items.empty()) {
    m_state = UpdateAvailable;
    m_cycleTotal = SumItemSizes(m_items, true);
    m_cycleDone = 0;
    m_view.SetProgress(0);
    if (m_host.UpdatePolicy() != 0) {
      m_view.SetActionButton(Text(5), false);
      QueueDownloads();
    } else {
      m_view.SetActionButton(Text(5), true);
      m_view.ShowTrayIcon(true);
      m_view.ShowTrayBalloon(Text(31), Text(8));
    }
  } else {
    m_view.SetActionButton(Text(5), false);
    m_state = Idle;
    m_view.SetCancelButton(Text(3), true);
    if (m_host.LaunchMode() == kLaunchBackground) {
      m_host.EndProgram();
    } else {
      m_view.ShowDialog();
      if (m_view.ShowMessage(Text(10), MB_OK | MB_ICONINFORMATION) == IDOK) m_host.EndProgram();
    }
  }
  m_downloadRetries = 0;
}

// Every name of the manifest becomes a path below the install, update or temporary folder. A
// manifest that names anything outside them is not used at all: it is broken or hostile either
// way, and a partial update from it would be worse than none. The same holds for two different
// entries with one install name: both would be downloaded to one path and moved over one file.
// (One name listed twice is one download; the later entry replaces the earlier.)
bool CUpdateCycle::ManifestNamesAreSafe() const {
  std::map<std::wstring, std::wstring> nameByInstallName;
  for (const FileEntry& entry : m_files.entries) {
    if (!IsSafeRelativePath(entry.name) || !IsSafeRelativePath(entry.target)) return false;
    auto [known, added] = nameByInstallName.emplace(InstallNameKey(entry.target), entry.name);
    if (!added && known->second != entry.name) return false;
  }
  return m_package.name[0] == L'\0' || IsSafeFileName(m_package.name);
}

void CUpdateCycle::OnManifestFailed(const DownloadJob&) {
  m_manifestOutstanding = false;
  m_state = ManifestFailed;
  if (m_downloadRetries <= kLastRetryCounter) {
    ShowStatus(Text(47));
    if (!BackgroundAndHidden()) {
      m_view.ShowDialog();
      m_view.SetActionButton(Text(5), false);
      m_view.BringToForeground();
    }
    StartTimer(TIMER_DOWNLOAD_RETRY, kDownloadRetryMs);
    return;
  }
  m_downloadRetries = 0;
  ShowStatus(Text(30));
  if (BackgroundAndHidden()) {
    m_host.EndProgram();
    return;
  }
  m_view.ShowDialog();
  m_view.ShowMessage(Text(30), MB_OK | MB_ICONERROR);
  m_view.SetActionButton(Text(6), true);
}

void CUpdateCycle::BuildDownloadSet() {
  m_items.clear();
  m_packageChosen = 0;
  m_noInstalledVersion = 0;
  std::wstring installed = InstalledVersion();
  if (installed.empty()) {
    AddPackageItem();
    m_packageChosen = 1;
    m_noInstalledVersion = 1;
    return;
  }
  if (ManifestOlderThan(installed)) return;
  std::wstring mode = m_install.mode;
  bool offerPackage = false;
  if (mode == L"cab") {
    offerPackage = true;
  } else if (mode == L"patch") {
    if (CompareVersions(m_install.patchStartVer, installed) != 1)
      AddChangedPatchFiles();
    else
      offerPackage = true;
  }
  if (offerPackage && CompareVersions(m_install.version, installed) == 1) {
    AddPackageItem();
    m_packageChosen = 1;
  }
}

void CUpdateCycle::AddPackageItem() {
  DownloadItem item;
  item.kind = kItemPackage;
  item.status = ItemPending;
  item.entry.mainFlag = 0;
  CopyField(item.entry.hash, m_package.hash);
  CopyField(item.entry.sha256, m_package.sha256);
  CopyField(item.entry.name, m_package.name);
  CopyField(item.entry.target, m_package.name);
  CopyField(item.entry.size, m_package.size);
  StoreItem(m_items, item);
}

void CUpdateCycle::AddChangedPatchFiles() {
  const std::wstring folder = m_host.InstallFolder();
  for (const FileEntry& entry : m_files.entries) {
    std::wstring local = folder + L"/" + entry.target;
    bool changed = false;
    if (!FileExists(local)) {
      changed = true;
    } else if (entry.version[0] && !GetFileVersionText(local).empty() &&
               CompareVersions(entry.version, GetFileVersionText(local)) != 0) {
      changed = true;
    } else {
      int64_t size = 0;
      if (!FileSize(local, size) || size != _wcstoi64(entry.size, nullptr, 10)) {
        changed = true;
      } else {
        std::wstring digest;
        CMD5Checksum::DigestFile(local, digest);
        changed = digest != entry.hash;
      }
    }
    if (!changed) continue;
    DownloadItem item;
    item.kind = kItemPatchFile;
    item.status = ItemPending;
    item.entry = entry;
    StoreItem(m_items, item);
  }
}

void CUpdateCycle::ComposeReleaseNotes() {
  m_view.ClearReleaseNotes();
  m_view.SetStatusText(L"");
  if (m_items.empty()) {
    ShowStatus(Text(10));
    m_view.SetActionButton(Text(5), false);
    return;
  }
  m_view.SetStatusText(Text(11));
  std::wstring installed = InstalledVersion();
  if (m_packageChosen) {
    m_view.AppendReleaseNotes(Text(12) + L":\n");
    m_view.AppendReleaseNotes(L"    " + Text(13) + L"：" + m_install.version + L"\n");
    wchar_t size[kFormatSizeBufferChars] = {};
    FormatSize(size, static_cast<uint32_t>(_wcstoi64(m_package.size, nullptr, 10)));
    m_view.AppendReleaseNotes(L"    " + Text(17) + L"：" + size + L" (" + m_package.size + L" " +
                              Text(20) + L")\n");
    int64_t released = 0;
    ParseReleaseTime(m_package.releaseTime, &released);
    m_view.AppendReleaseNotes(L"    " + Text(18) + L"：" + FormatDateTime(released) + L"\n");
    m_view.AppendReleaseNotes(L"\n" + Text(19) + L":\n");
  } else {
    m_view.AppendReleaseNotes(Text(11) + L":\n");
  }
  for (const ReleaseNote& note : m_notes.notes) {
    if (CompareVersions(note.version, installed) != 1) continue;
    for (const std::wstring& line : note.items) m_view.AppendReleaseNotes(L"    *" + line + L"\n");
  }
  m_view.FocusReleaseNotes();
}
