// The update cycle inside the real main dialog: worker messages sent from a thread of their own,
// the worker released before a message box, timers through the time seam (scaled down for this
// process), Enter and Escape by state, the handshake requests, and a hung main client that only
// termination ends.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/support/host_path.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_folder.h"
#include "tests/updater/ui/dialog_fixture.h"
#include "tests/updater/ui/modal_script.h"
#include "updater/app/instance_handshake.h"
#include "updater/base/file_helpers.h"
#include "updater/framework/unique_handle.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/ui/resource.h"
#include "updater/workflow/text_fields.h"

namespace {

using testsupport::HostPath;
using testsupport::MainDialogTest;
using testsupport::ModalScript;
using testsupport::Utf8;
using testsupport::WindowText;

// A 30 s retry becomes 30 ms, the client wait tick 1 ms.
const bool kScaled = [] {
  _putenv("VELMORA_TIME_DIVISOR=1000");
  return true;
}();

void WriteText(const std::wstring& path, const std::string& content) {
  std::wstring folder, name;
  SplitPath(path, folder, name);
  CreateDirectoryTree(folder);
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadText(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Md5(const std::string& content) {
  return Utf8(CMD5Checksum::DigestBuffer(content.data(), content.size()));
}

std::string Manifest(const std::string& mode, const std::string& version,
                     const std::string& fileName, const std::string& content) {
  return "<?xml version=\"1.0\"?><update><install><version>" + version + "</version><mode>" + mode +
         "</mode><patch-start-ver>2.1.1</patch-start-ver></install><cab><name>setup.exe</name>"
         "</cab><patch><package ver=\"2.1.2\"><file size=\"" +
         std::to_string(content.size()) + "\" hash=\"" + Md5(content) + "\">" + fileName +
         "</file></package></patch><release-notes/></update>";
}

// Sends one download event from a thread of its own, as the worker does, and notes when the
// dialog let it go.
class WorkerThread {
 public:
  WorkerThread(HWND window, UINT message, WPARAM code, const DownloadJob& job)
      : m_window(window),
        m_message(message),
        m_code(code),
        m_job(job),
        m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    m_thread.Reset(CreateThread(nullptr, 0, &Body, this, 0, nullptr));
  }
  ~WorkerThread() { Join(); }
  bool Released() const { return WaitForSingleObject(m_done.Get(), 0) == WAIT_OBJECT_0; }
  LRESULT Result() const { return m_result; }
  void Join() {
    if (m_thread) testsupport::WaitPumping(m_thread.Get(), 30000);
    m_thread.Reset();
  }

 private:
  static DWORD WINAPI Body(void* self) {
    auto* w = static_cast<WorkerThread*>(self);
    w->m_result =
        SendMessageW(w->m_window, w->m_message, w->m_code, reinterpret_cast<LPARAM>(&w->m_job));
    // The worker frees its job once it goes on; whatever the dialog still reads must be a copy.
    memset(&w->m_job, 0xCD, sizeof(w->m_job));
    SetEvent(w->m_done.Get());
    return 0;
  }
  HWND m_window;
  UINT m_message;
  WPARAM m_code;
  DownloadJob m_job;
  LRESULT m_result = -1;
  framework::UniqueKernelHandle m_done;
  framework::UniqueKernelHandle m_thread;
};

class WorkflowDialogTest : public MainDialogTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    install = temp.Path(L"install");
    CreateDirectoryTree(install);
    ASSERT_TRUE(CopyFileW(HostPath(VELMORA_CLIENT_2110_EXE).c_str(),
                          (install + L"\\Velmora.exe").c_str(), FALSE));
    app.Launch().mainProgramFolder = install;
  }
  void TearDown() override {
    MainDialogTest::TearDown();
    // A quit the workflow posted to this thread must not end the next test's modal loop.
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    for (DWORD id : StartedClients()) {
      framework::UniqueKernelHandle process(
          OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
      if (!process) continue;
      TerminateProcess(process.Get(), 1);
      WaitForSingleObject(process.Get(), 5000);
    }
  }

  // Processes of the stand-in client started by the dialog (no log, so found by their window).
  static BOOL CALLBACK CollectClient(HWND window, LPARAM list) {
    if (reinterpret_cast<UINT_PTR>(GetPropW(window, L"zuv_ari_dorezori")) == 225) {
      DWORD id = 0;
      GetWindowThreadProcessId(window, &id);
      reinterpret_cast<std::vector<DWORD>*>(list)->push_back(id);
    }
    return TRUE;
  }
  static std::vector<DWORD> StartedClients() {
    std::vector<DWORD> ids;
    EnumWindows(&CollectClient, reinterpret_cast<LPARAM>(&ids));
    return ids;
  }

  void Answer(const wchar_t* version) {
    answer = ServiceAnswer{};
    answer.status = 3;
    CopyField(answer.version, version);
    CopyField(answer.downloadUrl, L"http://files.test/rel/");
    PostMessageW(dialog->GetSafeHwnd(), UM_SERVICE_ANSWER, 3, reinterpret_cast<LPARAM>(&answer));
    testsupport::PumpUntil([&] { return !transport.manifests.empty(); });
  }

  // The queued job for `fileName`, with the file already in its destination folder.
  DownloadJob Arrived(const std::wstring& fileName, const std::string& content) {
    DownloadJob job = {};
    for (const auto* jobs : {&transport.manifests, &transport.queued})
      for (const DownloadJob& queued : *jobs)
        if (FieldText(queued.fileName) == fileName) job = queued;
    WriteText(FieldText(job.destination) + L"\\" + fileName, content);
    job.received = job.totalSize = static_cast<int64_t>(content.size());
    return job;
  }

  testsupport::TempFolder temp;
  std::wstring install;
  ServiceAnswer answer = {};
};

// Completion and failure handling may show message boxes; the worker is let go first, and what
// the dialog reads afterwards is its own copy of the job.
TEST_F(WorkflowDialogTest, WorkerGoesOnWhileTheMessageBoxIsOpen) {
  HWND window = Open(kLaunchInteractiveNoTray, 1);
  Answer(L"2.1.1");
  DownloadJob job = Arrived(L"win-client-update-2.1.1.xml", Manifest("cab", "2.1.1", "x.dll", "x"));
  std::unique_ptr<WorkerThread> worker;
  bool releasedWhileOpen = false;
  std::wstring text;
  HWND box = nullptr;
  ModalScript script({
      {"message box",
       [&] { return (box = testsupport::FindOwnWindow(L"#32770", window)) != nullptr; },
       [&] {
         releasedWhileOpen = testsupport::WaitUntil([&] { return worker->Released(); }, 5000);
         text = WindowText(GetDlgItem(box, 0xFFFF));
         PostMessageW(box, WM_COMMAND, IDOK, 0);
       }},
  });
  worker = std::make_unique<WorkerThread>(window, UM_MANIFEST_EVENT, 5, job);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return script.Done() || script.TimedOut(); }, 20000));
  worker->Join();
  EXPECT_FALSE(script.TimedOut()) << script.Waiting();
  EXPECT_TRUE(releasedWhileOpen);
  EXPECT_EQ(0, worker->Result());
  EXPECT_EQ(Utf8(GetUiText(10, L"chs")), Utf8(text));  // up to date
  EXPECT_EQ(Idle, dialog->State());
}

// The retry timer runs through the time seam: twelve queries, then the check is given up.
TEST_F(WorkflowDialogTest, QueryRetriesRunOnTheDialogsTimer) {
  HWND window = Open(kLaunchInteractiveNoTray, 1);
  std::wstring text;
  HWND box = nullptr;
  int posted = 0;
  ServiceAnswer failed = {};
  // Every query fails at once; the dialog's own timer starts the next one.
  ModalScript script(
      {
          {"twelve queries, then the box",
           [&] {
             while (posted < transport.queries) {
               ++posted;
               PostMessageW(window, UM_SERVICE_ANSWER, 0, reinterpret_cast<LPARAM>(&failed));
             }
             box = testsupport::FindOwnWindow(L"#32770", window);
             return box != nullptr;
           },
           [&] {
             text = WindowText(GetDlgItem(box, 0xFFFF));
             PostMessageW(box, WM_COMMAND, IDOK, 0);
           }},
      },
      30000);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return script.Done() || script.TimedOut(); }, 40000));
  EXPECT_FALSE(script.TimedOut()) << script.Waiting() << " queries " << transport.queries;
  EXPECT_EQ(12, transport.queries);
  EXPECT_EQ(Utf8(GetUiText(30, L"chs") + L"!"), Utf8(text));
  EXPECT_EQ(CheckFailed, dialog->State());
  EXPECT_EQ(Utf8(GetUiText(6, L"chs")), Utf8(WindowText(Item(IDC_ACTION))));
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_ACTION)));
}

// Enter and Escape end the dialog only when nothing runs; otherwise they hide it and the cycle
// goes on.
TEST_F(WorkflowDialogTest, EnterAndEscapeEndOnlyAnIdleDialog) {
  const struct {
    UINT command;
    UpdateState state;
    bool ends;
  } cases[] = {{IDOK, Idle, true},
               {IDCANCEL, Idle, true},
               {IDOK, Downloading, false},
               {IDCANCEL, Downloading, false},
               {IDOK, ReadyToInstall, false},
               {IDCANCEL, CheckFailed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " in state " + std::to_string(c.state));
    HWND window = Open(kLaunchInteractiveNoTray, 1);
    dialog->SetState(c.state);
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(c.command, BN_CLICKED), 0);
    testsupport::PumpPending();
    EXPECT_EQ(!c.ends, IsWindow(window) != FALSE);
    if (!c.ends) {
      EXPECT_FALSE(IsWindowVisible(window));
      EXPECT_EQ(c.state, dialog->State());
    }
    MainDialogTest::TearDown();
  }
}

TEST_F(WorkflowDialogTest, HandshakeRequestsReachTheCycle) {
  HWND window = Open(kLaunchBackground, 0);
  EXPECT_EQ(1, transport.queries);
  // 201 (a background start) and 200 (an interactive one) both begin the check again.
  EXPECT_EQ(1, SendInstanceHandshake(window, kLaunchBackground));
  EXPECT_EQ(2, transport.queries);
  EXPECT_EQ(1, transport.cancels);
  EXPECT_EQ(1, SendInstanceHandshake(window, kLaunchInteractive));
  EXPECT_EQ(3, transport.queries);
  EXPECT_TRUE(IsWindowVisible(window));

  // 202 (a configure start) applies the waiting update folder and starts the client again.
  WriteText(install + L"\\update\\bin\\x.dll", "new x");
  EXPECT_EQ(1, SendInstanceHandshake(window, kLaunchConfigure));
  HWND pleaseWait = dialog->PleaseWait().GetSafeHwnd();
  EXPECT_TRUE(IsWindowVisible(pleaseWait));
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !StartedClients().empty(); }, 20000));
  EXPECT_EQ("new x", ReadText(install + L"\\bin\\x.dll"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((install + L"\\update").c_str()));
  EXPECT_FALSE(IsWindowVisible(pleaseWait));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(kLaunchBackground, app.Launch().launchMode);
}

// A configure start (launch mode 3) runs the worker at once; a check a second updater asks for
// meanwhile waits for the worker's end (a handshake sent on this thread is handled before the
// worker's posted end), so no manifest is fetched into the folder the worker empties.
TEST_F(WorkflowDialogTest, CheckAskedForDuringAConfigureStartWaitsForTheWorker) {
  WriteText(install + L"\\update\\bin\\x.dll", "new x");
  HWND window = Open(kLaunchConfigure, 0);
  EXPECT_EQ(0, transport.queries);
  EXPECT_EQ(1, SendInstanceHandshake(window, kLaunchBackground));
  EXPECT_EQ(0, transport.queries);
  EXPECT_EQ(0, transport.cancels);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !StartedClients().empty(); }, 20000));
  EXPECT_EQ("new x", ReadText(install + L"\\bin\\x.dll"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((install + L"\\update").c_str()));
  // The check runs after the worker, in the background mode its end switches to.
  EXPECT_EQ(1, transport.queries);
  EXPECT_EQ(kLaunchBackground, app.Launch().launchMode);
}

// A client that holds an install file and takes no messages: the close request gives up after
// its time-out, the client is terminated on the sixth tick, the files go in, and the client is
// started again.
TEST_F(WorkflowDialogTest, HungClientIsTerminatedAndTheUpdateInstalled) {
  testsupport::StandInClient client(HostPath(VELMORA_CLIENT_2110_EXE), temp.Path(L"client.log"));
  testsupport::StandInClientOptions options;
  options.hang = true;
  options.hold = install + L"\\core.dll";
  ASSERT_TRUE(client.Start(options));
  ASSERT_TRUE(client.WaitForLog("hanging"));

  HWND window = Open(kLaunchInteractiveNoTray, 1);
  app.SetMainWindow(dialog.get());
  Answer(L"2.1.2");
  DownloadJob manifest =
      Arrived(L"win-client-update-2.1.2.xml", Manifest("patch", "2.1.2", "core.dll", "new core"));
  transport.queued.clear();
  SendMessageW(window, UM_MANIFEST_EVENT, 5, reinterpret_cast<LPARAM>(&manifest));
  ASSERT_EQ(1u, transport.queued.size());  // policy 1: the download starts by itself
  DownloadJob core = Arrived(L"core.dll", "new core");
  SendMessageW(window, UM_DOWNLOAD_EVENT, 5, reinterpret_cast<LPARAM>(&core));
  ASSERT_EQ(ReadyToInstall, dialog->State());

  std::vector<std::wstring> texts;
  HWND box = nullptr;
  auto boxOpen = [&] { return (box = testsupport::FindOwnWindow(L"#32770", window)) != nullptr; };
  auto press = [&](int button) {
    return [&, button] {
      texts.push_back(WindowText(GetDlgItem(box, 0xFFFF)));
      PostMessageW(box, WM_COMMAND, button, 0);
    };
  };
  ModalScript script(
      {
          {"question", boxOpen, press(IDOK)},
          {"question gone", [&] { return !IsWindow(box); }, nullptr},
          {"report", boxOpen, press(IDOK)},
      },
      60000);
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_ACTION, BN_CLICKED), 0);  // Install
  ASSERT_TRUE(testsupport::PumpUntil([&] { return script.Done() || script.TimedOut(); }, 70000));
  EXPECT_FALSE(script.TimedOut()) << script.Waiting();
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(Utf8(GetUiText(34, L"chs")), Utf8(texts[0]));
  EXPECT_EQ(Utf8(GetUiText(37, L"chs")), Utf8(texts[1]));
  EXPECT_TRUE(client.Process().WaitForExit(10000));
  EXPECT_EQ(static_cast<DWORD>(-1), client.Process().ExitCode());
  EXPECT_EQ("new core", ReadText(install + L"\\core.dll"));
  EXPECT_FALSE(client.LogContains("copydata"));  // it never took the close request
  // The client is started again after the report.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return !StartedClients().empty(); }, 20000));
}

}  // namespace
