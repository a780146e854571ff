// The proxy log-on of the service query and the download worker through a real squid with basic
// authentication, WinINet taking the proxy from the prefix's registry settings. The proxy user
// and password come from the client's configuration database (ids 15 and 16); a wrong password
// brings up the system's credentials dialog, which a thread of the test fills in and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/host_path.h"
#include "tests/support/saved_client_database.h"
#include "tests/support/wait_until.h"
#include "tests/updater/net/net_fixture.h"
#include "updater/net/download_worker.h"
#include "updater/net/service_query.h"
#include "updater/store/config_store.h"

namespace {

using nettest::MessageRecorder;
using nettest::UpdateServer;

// The current user's Internet Settings key; RegistryProxy rewrites only its ProxyEnable,
// ProxyServer and ProxyOverride values.
const wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Points WinINet at squid for one test and puts the former settings back afterwards.
class RegistryProxy {
 public:
  // Opens or creates the key and saves the three values before any write, because the destructor
  // puts back exactly what is captured here.
  explicit RegistryProxy(unsigned port) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &m_key, nullptr);
    for (Saved& s : m_saved) {
      s.size = sizeof(s.data);
      // A value that is absent leaves present false, so the destructor deletes the value this
      // constructor writes instead of keeping it.
      s.present = RegQueryValueExW(m_key, s.name, nullptr, &s.type, s.data, &s.size) ==
                  ERROR_SUCCESS;
    }
    DWORD enable = 1;
    RegSetValueExW(m_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&enable),
                   sizeof(enable));
    std::wstring server = L"127.0.0.1:" + std::to_wstring(port);
    RegSetValueExW(m_key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    RegDeleteValueW(m_key, L"ProxyOverride");
  }
  // Each value is written back with its saved type and bytes, or deleted if it was absent, so
  // later tests see the former settings.
  ~RegistryProxy() {
    for (Saved& s : m_saved) {
      if (s.present)
        RegSetValueExW(m_key, s.name, 0, s.type, s.data, s.size);
      else
        RegDeleteValueW(m_key, s.name);
    }
    RegCloseKey(m_key);
  }

 private:
  // One saved registry value. size is set to the buffer size before the query and holds the stored
  // byte count after it.
  struct Saved {
    const wchar_t* name;
    bool present;
    DWORD type, size;
    BYTE data[512];
  };
  HKEY m_key = nullptr;
  // Only name is given, so aggregate initialisation zeroes present, type, size and data.
  Saved m_saved[3] = {{L"ProxyEnable"}, {L"ProxyServer"}, {L"ProxyOverride"}};
};

enum class Dialog { kNone, kOk, kCancel };

// Waits for the credentials dialog of this process and answers it.
class DialogAnswerer {
 public:
  // The polling thread starts only for kOk or kCancel, so Answered stays false for kNone, which is
  // what the tests check against dialog != kNone.
  explicit DialogAnswerer(Dialog answer) : m_answer(answer) {
    if (answer != Dialog::kNone) m_thread = std::thread([this] { Run(); });
  }
  ~DialogAnswerer() {
    // m_stop must be set before the join because Run checks it every round, so the join waits at
    // most one 20 ms sleep rather than the whole polling time.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool Answered() const { return m_answered; }

 private:
  // This EnumWindows callback takes a top-level window of this process that has the standard
  // dialog class "#32770" and a control 1028. Returning FALSE stops the enumeration at the first
  // match.
  static BOOL CALLBACK Find(HWND window, LPARAM found) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    // The process check skips dialogs of other programs; the dialog comes from WinINet running
    // inside the code under test.
    if (pid == GetCurrentProcessId() && wcscmp(name, L"#32770") == 0 && GetDlgItem(window, 1028)) {
      *reinterpret_cast<HWND*>(found) = window;
      return FALSE;
    }
    return TRUE;
  }
  void Run() {
    // 1500 rounds of 20 ms give about 30 s of polling, after which the thread gives up without
    // answering.
    for (int i = 0; i < 1500 && !m_stop; ++i) {
      HWND dialog = nullptr;
      EnumWindows(&DialogAnswerer::Find, reinterpret_cast<LPARAM>(&dialog));
      if (dialog) {
        SetDlgItemTextW(dialog, 1027, L"velmora");
        SetDlgItemTextW(dialog, 1028, L"secret");
        // SendMessageW returns only after the button's click has been handled, so m_answered
        // becomes true only once the dialog has taken the answer.
        SendMessageW(GetDlgItem(dialog, m_answer == Dialog::kOk ? IDOK : IDCANCEL), BM_CLICK, 0,
                     0);
        m_answered = true;
        return;
      }
      Sleep(20);  // polling for a window of another thread; nothing announces it
    }
  }
  Dialog m_answer;
  // These flags are written by the polling thread and read by the test thread, hence atomic.
  std::atomic<bool> m_stop{false}, m_answered{false};
  std::thread m_thread;
};

struct ProxyCase {
  const char* name;
  const char* fixture;  // configuration with ids 15 and 16
  Dialog dialog;
  // This is the expected code of the first UM_SERVICE_ANSWER. Only 3 also requires the update
  // server to receive the POST.
  WPARAM queryCode;
  // This is the expected last UM_DOWNLOAD_EVENT code. Only 5 also requires one GET at the server
  // and one 200 line in squid's log.
  WPARAM downloadCode;
};

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override {
    // A run without the servers or a proxy port is skipped, not failed.
    if (!nettest::HaveServers() || !nettest::ProxyPort())
      GTEST_SKIP() << "run through with_servers.sh --squid";
    server.Reset();
    server.SetAnswer("ver=2.0.0\ndownload-url={server}/\n");
    server.WriteFile("proxied.bin", std::string(50000, 'p'));
    // The configuration is closed and its program folder set before the fixture database is copied
    // over database.Path().
    CloseConfig();
    SetConfigMainProgramFolder(testsupport::HostPath(DBDRIVER_FOLDER));
    // The ASCII fixture name is widened byte by byte. FALSE lets CopyFileW overwrite the file an
    // earlier case copied.
    ASSERT_TRUE(CopyFileW((testsupport::HostPath(PROXY_FIXTURES) + L"\\" +
                           std::wstring(GetParam().fixture, GetParam().fixture +
                                                                strlen(GetParam().fixture)) +
                           L".db")
                              .c_str(),
                          database.Path().c_str(), FALSE));
    proxy = std::make_unique<RegistryProxy>(nettest::ProxyPort());
    // Records how long squid's log already is, so the Download test counts only the lines this
    // case adds.
    proxyLogLines = ProxyLog().size();
  }
  void TearDown() override {
    // The registry is restored first, in the reverse of SetUp's order.
    proxy.reset();
    CloseConfig();
  }
  // Lines of squid's access log for the update server's port.
  std::vector<std::string> ProxyLog() {
    std::ifstream in(
        testsupport::HostPath((nettest::Env("VELMORA_NET_DIR") + "/squid/access.log").c_str())
            .c_str());
    std::vector<std::string> lines;
    // A missing log file yields an empty vector because the first getline already fails.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  UpdateServer server{"a"};
  testsupport::SavedClientDatabase database;
  std::unique_ptr<RegistryProxy> proxy;
  size_t proxyLogLines = 0;  // squid's log runs on over all cases
  MessageRecorder recorder;
};

TEST_P(ProxyTest, ServiceQuery) {
  const ProxyCase& c = GetParam();
  ServiceAnswer answer = {};
  UpdateServiceQuery query("127.0.0.1");
  query.SetAnswerRecord(&answer);
  ASSERT_EQ(ConfigureServiceAddress(query, L"", nettest::ServerPort()), 1);
  // The answerer is created before StartQuery, so it is already polling when WinINet raises the
  // dialog.
  DialogAnswerer answerer(c.dialog);
  StartQuery(query, recorder.Window());
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return !recorder.Codes(UM_SERVICE_ANSWER).empty(); }, 60000));
  EXPECT_EQ(recorder.Codes(UM_SERVICE_ANSWER).front(), c.queryCode);
  EXPECT_EQ(answerer.Answered(), c.dialog != Dialog::kNone);
  // In the cancel case the update server must see no POST at all, because the request never got
  // past squid.
  EXPECT_EQ(server.Count("POST", "/client/dud/version/update"), c.queryCode == 3 ? 1 : 0);
  CancelQuery(query);
}

TEST_P(ProxyTest, Download) {
  const ProxyCase& c = GetParam();
  DownloadWorker worker;
  worker.SetNotifyWindow(recorder.Window());
  auto job = std::make_unique<DownloadJob>();
  *job = DownloadJob{};
  std::wstring url = server.WideUrl("/proxied.bin");
  wcsncpy(job->url, url.c_str(), 1023);
  // The process id keeps this temporary file apart from runs in other processes.
  std::wstring name = L"velmora-proxy-" + std::to_wstring(GetCurrentProcessId()) + L".bin";
  wcsncpy(job->fileName, name.c_str(), 511);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  wcsncpy(job->destination, temp, 1023);
  DialogAnswerer answerer(c.dialog);
  // release gives up the unique_ptr's ownership, so the job is not deleted when the test returns.
  worker.QueueJob(job.release());
  worker.StartDownloads();
  // Waits up to 60 s for one final download event.
  ASSERT_TRUE(recorder.WaitForFinalEvents(1, 60000));
  EXPECT_EQ(recorder.Codes(UM_DOWNLOAD_EVENT).back(), c.downloadCode);
  EXPECT_EQ(answerer.Answered(), c.dialog != Dialog::kNone);
  EXPECT_EQ(server.Count("GET", "/proxied.bin"), c.downloadCode == 5 ? 1 : 0);
  worker.ShutdownDownloads();
  DeleteFileW((std::wstring(temp) + L"/" + name).c_str());
  // Every request squid let through was first refused without credentials.
  int denied = 0, passed = 0;
  std::vector<std::string> log = ProxyLog();
  // Starting at proxyLogLines skips the lines written by earlier cases.
  for (size_t i = proxyLogLines; i < log.size(); ++i) {
    const std::string& line = log[i];
    if (line.find("/proxied.bin") == std::string::npos) continue;
    // Squid logs the status as result/code, so "/407 " marks a refusal asking for proxy
    // credentials and "/200 " a request passed on.
    if (line.find("/407 ") != std::string::npos) ++denied;
    if (line.find("/200 ") != std::string::npos) ++passed;
  }
  EXPECT_EQ(passed, c.downloadCode == 5 ? 1 : 0);
  // Even the stored-credentials case must show at least one 407, because WinINet first sends the
  // request without credentials.
  EXPECT_GE(denied, 1);
}

// There are three cases: correct stored credentials with no dialog; a wrong stored password
// answered with OK, which still succeeds; and the same answered with Cancel, which ends the query
// with 1 and the download with 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyTest,
    ::testing::Values(ProxyCase{"stored", "proxy_right", Dialog::kNone, 3, 5},
                      ProxyCase{"dialog_ok", "proxy_wrong", Dialog::kOk, 3, 5},
                      ProxyCase{"dialog_cancel", "proxy_wrong", Dialog::kCancel, 1, 4}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

}  // namespace
