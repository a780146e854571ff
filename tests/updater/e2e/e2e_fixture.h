// End-to-end updates with real processes under Wine: the publisher makes a release from two
// client folders, the update server (and nginx) started by with_release_servers.sh serve it, the
// stand-in main client runs from an install folder of its own, and velupdater.exe updates it.
// The test sees the servers through their request logs and control file, the client through its
// log, and the updater through its windows and its exit.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/host_path.h"
#include "tests/support/saved_client_database.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "updater/base/file_helpers.h"
#include "updater/manifest/versions.h"
#include "updater/store/config_table.h"

namespace e2e {

using testsupport::ChildProcess;
using testsupport::HostPath;
using testsupport::Quoted;
using testsupport::WaitUntil;

constexpr int kActionButton = 1004;
constexpr int kCancelButton = 3;
constexpr int kStatusLine = 1000;
constexpr int kReleaseNotes = 1001;
// Every period of the updater runs a hundred times faster (60 s retries take 600 ms).
constexpr const wchar_t* kTimeDivisor = L"100";
// For a run that does nothing but retry until it gives up (no client to wait for, nothing to
// install): a thousand times faster, the most the time seam allows (30 s query retries take
// 30 ms). The retries are still counted one by one at the server.
constexpr const wchar_t* kRetryOnlyDivisor = L"1000";

inline std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}
inline bool HaveServers() { return !Env("VELMORA_E2E_DIR").empty(); }

inline std::string ReadBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
inline void WriteBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream(path.c_str(), std::ios::binary | std::ios::trunc) << bytes;
}
inline bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The update server of with_release_servers.sh, and nginx when it runs.
class ReleaseServers {
 public:
  std::string Dir() const { return Env("VELMORA_E2E_DIR"); }
  std::string Port() const { return Env("VELMORA_E2E_PORT"); }
  std::string NginxPort() const { return Env("VELMORA_E2E_NGINX_PORT"); }
  // The nginx that is the whole update service (--nginx-service), and its access log.
  std::string ServicePort() const { return Env("VELMORA_E2E_SERVICE_PORT"); }
  std::string ServiceLog() const {
    return ReadBytes(HostPath((Dir() + "/service/access.log").c_str()));
  }
  // Points the service nginx at the configuration in `releaseRelative` (below the release
  // folder, e.g. "nginx/2.1.2") the way a deployment switches a release: the link, then a reload.
  // Returns "ok" once the reload is done, else what went wrong.
  std::string SwitchService(const std::string& releaseRelative) const {
    static int serial = 0;
    const std::string number = std::to_string(++serial);
    const std::wstring next = HostPath((Dir() + "/switch.next").c_str());
    WriteBytes(next, number + " " + Dir() + "/release/" + releaseRelative + "\n");
    if (!MoveFileExW(next.c_str(), HostPath((Dir() + "/switch").c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING))
      return "cannot write the switch request";
    std::string answer;
    testsupport::WaitUntil(
        [&] {
          answer = ReadBytes(HostPath((Dir() + "/switched").c_str()));
          return answer.compare(0, number.size() + 1, number + " ") == 0;
        },
        30000);
    if (answer.compare(0, number.size() + 1, number + " ") != 0) return "no answer to the switch";
    answer = answer.substr(number.size() + 1);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }
  std::wstring ReleaseFolder() const { return HostPath((Dir() + "/release").c_str()); }

  void SetFaults(const std::string& rules) const {
    WriteBytes(HostPath((Dir() + "/control").c_str()), rules);
  }
  void ClearLogs() const {
    WriteBytes(HostPath((Dir() + "/log").c_str()), "");
    if (!NginxPort().empty()) WriteBytes(HostPath((Dir() + "/nginx/access.log").c_str()), "");
    if (!ServicePort().empty()) WriteBytes(HostPath((Dir() + "/service/access.log").c_str()), "");
  }
  // No faults, empty logs, and an empty release folder (each test publishes its own).
  void Reset() const {
    SetFaults("");
    ClearLogs();
    DeleteTree(ReleaseFolder());
    CreateDirectoryW(ReleaseFolder().c_str(), nullptr);
  }
  std::string Log() const { return ReadBytes(HostPath((Dir() + "/log").c_str())); }
  std::string NginxLog() const {
    return ReadBytes(HostPath((Dir() + "/nginx/access.log").c_str()));
  }
  // Requests of the update server whose line starts with "METHOD PATH ".
  int Count(const std::string& method, const std::string& path) const {
    std::istringstream lines(Log());
    int n = 0;
    const std::string start = method + " " + path + " ";
    for (std::string line; std::getline(lines, line);)
      n += line.compare(0, start.size(), start) == 0;
    return n;
  }
  // nginx's access log lines for `path` with status 200.
  int NginxCount(const std::string& path) const {
    std::istringstream lines(NginxLog());
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("\"GET " + path + " HTTP/") != std::string::npos &&
           line.find("\" 200 ") != std::string::npos;
    return n;
  }
};

// The launch command line's key/value form.
inline std::wstring LaunchArguments(const std::wstring& installFolder, int mode) {
  return L"path=" + installFolder + L"\\Velmora.exe|mode=" + std::to_wstring(mode);
}

// A process of velupdater.exe, with the time divisor in its environment.
class Updater {
 public:
  // `scaled` false: the shipped periods (for a test about the periods themselves).
  bool Start(const std::wstring& arguments, bool scaled = true,
             const wchar_t* divisor = kTimeDivisor) {
    SetEnvironmentVariableW(L"VELMORA_TIME_DIVISOR", scaled ? divisor : nullptr);
    if (!m_releaseKeys.empty())
      SetEnvironmentVariableA("VELMORA_TEST_RELEASE_PUBLIC_KEYS", m_releaseKeys.c_str());
    bool started = m_process.Start(Quoted(HostPath(VELUPDATER_EXE)) + L" " + arguments);
    SetEnvironmentVariableW(L"VELMORA_TIME_DIVISOR", nullptr);
    SetEnvironmentVariableW(L"VELMORA_TEST_RELEASE_PUBLIC_KEYS", nullptr);
    return started;
  }
  // Public keys the updater demands signed releases with (the test build's stand-in for the
  // build setting VELMORA_RELEASE_PUBLIC_KEYS); empty: unsigned releases, as built by default.
  void SetReleaseKeys(const std::string& keys) { m_releaseKeys = keys; }
  // The main dialog, found by its action button.
  HWND Dialog() const {
    return testsupport::FindProcessWindow(
        m_process.Id(), [](HWND w) { return GetDlgItem(w, kActionButton) != nullptr; });
  }
  // A visible message box of the updater (caption "Velmora更新" or "Velmora更新" in Traditional).
  HWND MessageBox() const {
    return testsupport::FindProcessWindow(m_process.Id(), [](HWND w) {
      wchar_t name[16] = {};
      GetClassNameW(w, name, 16);
      return lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(w) &&
             GetDlgItem(w, kActionButton) == nullptr && GetDlgItem(w, 0xFFFF) != nullptr;
    });
  }
  static std::wstring Text(HWND window, int id) {
    wchar_t text[2048] = {};
    GetDlgItemTextW(window, id, text, 2048);
    return text;
  }
  // Waits for a message box whose text holds `piece`, then presses button `button` in it.
  bool Answer(const std::wstring& piece, int button, DWORD timeoutMs = 30000) {
    HWND box = nullptr;
    if (!WaitUntil(
            [&] {
              box = MessageBox();
              return box && Text(box, 0xFFFF).find(piece) != std::wstring::npos;
            },
            timeoutMs))
      return false;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
    return true;
  }
  // Waits until the action button reads `caption` and is enabled, then presses it.
  bool Press(const std::wstring& caption, DWORD timeoutMs = 30000) {
    HWND dialog = nullptr;
    if (!WaitUntil(
            [&] {
              dialog = Dialog();
              return dialog && IsWindowEnabled(GetDlgItem(dialog, kActionButton)) &&
                     Text(dialog, kActionButton) == caption;
            },
            timeoutMs))
      return false;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(kActionButton, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, kActionButton)));
    return true;
  }
  bool WaitForExit(DWORD timeoutMs = 60000) { return m_process.WaitForExit(timeoutMs); }
  // What the updater shows, for failure messages.
  std::string Describe() const {
    std::wstring text;
    if (HWND d = Dialog())
      text += L"dialog visible=" + std::to_wstring(IsWindowVisible(d) ? 1 : 0) + L" status=\"" +
              Text(d, kStatusLine) + L"\" action=\"" + Text(d, kActionButton) + L"\" notes=\"" +
              Text(d, kReleaseNotes) + L"\"";
    if (HWND box = MessageBox()) text += L" message box=\"" + Text(box, 0xFFFF) + L"\"";
    return Narrow(text);
  }
  static std::string Narrow(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
  }
  ChildProcess& Process() { return m_process; }

 private:
  ChildProcess m_process;
  std::string m_releaseKeys;
};

// One test's world: the client releases, the install folder with the running client's files, the
// client's database in the documents folder, and the release folder the servers carry.
class UpdateWorld {
 public:
  UpdateWorld() {
    for (const wchar_t* folder : {L"c211", L"c211\\bin", L"c212", L"c212\\bin", L"c212\\data",
                                  L"client", L"client\\bin", L"running"})
      CreateDirectoryW(m_temp.Path(folder).c_str(), nullptr);
    CopyFileW(HostPath(VELMORA_CLIENT_2110_EXE).c_str(), m_temp.Path(L"c211\\Velmora.exe").c_str(),
              FALSE);
    CopyFileW(HostPath(VELMORA_CLIENT_EXE).c_str(), m_temp.Path(L"c212\\Velmora.exe").c_str(),
              FALSE);
    WriteBytes(m_temp.Path(L"c211\\bin\\core.dll"), "core 2.1.1");
    WriteBytes(m_temp.Path(L"c212\\bin\\core.dll"), "core 2.1.2, a little longer");
    WriteBytes(m_temp.Path(L"c211\\readme.txt"), "unchanged");
    WriteBytes(m_temp.Path(L"c212\\readme.txt"), "unchanged");
    WriteBytes(m_temp.Path(L"c212\\data\\new.dat"), "new in 2.1.2");
    // Each line carries an ASCII mark: reading a rich edit control of another process brings
    // only ANSI text across under Wine, and the mark tells the languages apart there.
    WriteBytes(m_temp.Path(L"notes-chs.txt"),
               "\xE4\xBF\xAE\xE5\xA4\x8D\xE4\xBA\x86\xE4\xB8\x8B\xE8\xBD\xBD (notes-chs)\n");
    WriteBytes(m_temp.Path(L"notes-cht.txt"),
               "\xE4\xBF\xAE\xE5\xBE\xA9\xE4\xBA\x86\xE4\xB8\x8B\xE8\xBC\x89 (notes-cht)\n");
    // The install folder holds release 2.1.1 plus what the client keeps beside it.
    for (const wchar_t* file : {L"Velmora.exe", L"bin\\core.dll", L"readme.txt"})
      CopyFileW(m_temp.Path(std::wstring(L"c211\\") + file).c_str(), Install(file).c_str(), FALSE);
    CopyFileW(HostPath(std::string(DBDRIVER_FOLDER) + "/DBDriver.dll").c_str(), Install(L"DBDriver.dll").c_str(),
              FALSE);
    CopyFileW(HostPath(VELMORA_CLIENT_2110_EXE).c_str(),
              m_temp.Path(L"running\\Velmora.exe").c_str(), FALSE);
  }

  // The client as a process that holds none of the install folder's files (Windows, and Wine,
  // keep a running program's own file from being replaced): the updater finds it by its window,
  // and every patch file can be moved while it runs.
  std::wstring DetachedClientExe() const { return m_temp.Path(L"running\\Velmora.exe"); }

  std::wstring Temp(const std::wstring& relative) const { return m_temp.Path(relative); }
  std::wstring InstallFolder() const { return m_temp.Path(L"client"); }
  std::wstring Install(const std::wstring& relative) const {
    return m_temp.Path(L"client\\" + relative);
  }

  // The update service for this install folder: the update server on its port.
  void PointAt(const std::string& hostPort) const {
    WriteBytes(Install(L"razodev.ini"), "[SERVER]\r\nmain_control=" + hostPort + "\r\n");
  }

  // The client's configuration: UI language (id 2) and update policy (id 17).
  // With `pending`, also the install-pending flag (id 18).
  bool Configure(const wchar_t* language, int policy, const wchar_t* pending = nullptr) {
    ConfigTable& table = Table();
    if (table.EnsureTable() != 0) return false;
    try {
      table.Database().execDML(L"DELETE FROM general_config");
      table.Database().execDML(
          (L"INSERT INTO general_config(id, strval) VALUES(2, '" + std::wstring(language) + L"')")
              .c_str());
      table.Database().execDML(
          (L"INSERT INTO general_config(id, strval) VALUES(17, '" + std::to_wstring(policy) + L"')")
              .c_str());
      if (pending)
        table.Database().execDML(
            (L"INSERT INTO general_config(id, strval) VALUES(18, '" + std::wstring(pending) + L"')")
                .c_str());
    } catch (...) {
      return false;
    }
    return true;
  }
  std::wstring ConfigValue(int id) {
    std::wstring value = L"<unread>";
    Table().GetString(value, id);
    return value;
  }

  // Runs the publisher: 2.1.2 from 2.1.1 into `out`, with the stand-in installer as the package
  // and notes in both languages.
  DWORD Publish(const std::wstring& out, const std::wstring& extra = L"") {
    CopyFileW(HostPath(INSTALLER_EXE).c_str(), m_temp.Path(L"VelmoraSetup-2.1.2.exe").c_str(),
              FALSE);
    ChildProcess publisher;
    if (!publisher.Start(Quoted(HostPath(PUBLISHER_EXE)) + L" --client " +
                         Quoted(m_temp.Path(L"c212")) + L" --from " + Quoted(m_temp.Path(L"c211")) +
                         L" --out " + Quoted(out) + L" --package " +
                         Quoted(m_temp.Path(L"VelmoraSetup-2.1.2.exe")) + L" --notes chs=" +
                         Quoted(m_temp.Path(L"notes-chs.txt")) + L" --notes cht=" +
                         Quoted(m_temp.Path(L"notes-cht.txt")) + L" " + extra))
      return 9999;
    if (!publisher.WaitForExit(60000)) return 9998;
    return publisher.ExitCode();
  }

  // True when the install folder holds release 2.1.2 and nothing half-written.
  bool HasRelease212() const {
    return GetFileVersionText(Install(L"Velmora.exe")) == L"2.1.2" &&
           ReadBytes(Install(L"bin\\core.dll")) == "core 2.1.2, a little longer" &&
           ReadBytes(Install(L"data\\new.dat")) == "new in 2.1.2" &&
           ReadBytes(Install(L"readme.txt")) == "unchanged";
  }
  // Puts release 2.1.1 back into the install folder.
  void RestoreRelease211() const {
    for (const wchar_t* file : {L"Velmora.exe", L"bin\\core.dll"})
      CopyFileW(m_temp.Path(std::wstring(L"c211\\") + file).c_str(), Install(file).c_str(), FALSE);
    DeleteFileW(Install(L"data\\new.dat").c_str());
    RemoveDirectoryW(Install(L"data").c_str());
  }
  bool HasRelease211() const {
    return GetFileVersionText(Install(L"Velmora.exe")) == L"2.1.1" &&
           ReadBytes(Install(L"bin\\core.dll")) == "core 2.1.1" && !Exists(Install(L"data"));
  }

 private:
  // One connection for the whole test: opening the encrypted database (its key derivation) takes
  // a good part of a second. Between statements it holds no lock, so the updaters open it freely.
  ConfigTable& Table() {
    if (!m_table) {
      m_table = std::make_unique<ConfigTable>();
      m_table->SetMainProgramFolder(HostPath(DBDRIVER_FOLDER));
      m_table->SetDatabaseFile(m_database.Path());
    }
    return *m_table;
  }

  testsupport::TempFolder m_temp;
  testsupport::SavedClientDatabase m_database;
  std::unique_ptr<ConfigTable> m_table;
};

}  // namespace e2e
