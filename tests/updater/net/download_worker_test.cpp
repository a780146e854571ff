// The download worker against the real update server, through real WinINet under Wine.
#include "updater/net/download_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/debug_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/updater/net/net_fixture.h"
#include "updater/manifest/md5_checksum.h"

namespace {

using nettest::MessageRecorder;
using nettest::UpdateServer;

// Each byte is seed + 7*i + i/251, truncated to char, so the body depends on position and does not
// simply repeat every 256 bytes. For example, seed 'a' (97) gives 'a' at i=0, 104 ('h') at i=1,
// and (97+1757+1) mod 256 = 63 at i=251.
std::string Content(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7 + i / 251);
  return text;
}

// The digest is returned as a wide string, the form the tests copy into DownloadJob::expectedMd5.
std::wstring Md5(const std::string& content) {
  return CMD5Checksum::DigestBuffer(content.data(), content.size());
}

// Returns the sentinel "<missing>" when the file cannot be opened, which is what Expect::kAbsent
// compares against. Otherwise it reads 64 KiB pieces until ReadFile fails or reads zero bytes.
std::string ReadAll(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string content;
  char piece[65536];
  DWORD n = 0;
  while (ReadFile(file, piece, sizeof(piece), &n, nullptr) && n) content.append(piece, n);
  CloseHandle(file);
  return content;
}

// CREATE_ALWAYS truncates an existing file. A read-only file cannot be opened for writing, which
// is why Table clears the attribute before it sets up the destination.
void WriteAll(const std::wstring& path, const std::string& content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(file);
}

// Present at all, also while the worker holds it open for writing.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The path in the system temporary folder where the tests look for the worker's temporary file,
// named like the job's file. GetTempPathW's result already ends in a separator, so the extra "/"
// only doubles it.
std::wstring TempPathOf(const std::wstring& name) {
  wchar_t folder[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, folder);
  return std::wstring(folder) + L"/" + name;
}

// The process id and tag keep names apart between cases and between concurrent test runs that
// share the temporary folder.
std::wstring UniqueName(const std::string& tag) {
  std::string name = "velmora-net-" + std::to_string(GetCurrentProcessId()) + "-" + tag + ".bin";
  return std::wstring(name.begin(), name.end());
}

// Each wcsncpy copies at most the field size minus one, and the job starts zeroed, so a truncated
// string still ends in a null. key and fileName both get the name. Callers release() the pointer
// into QueueJob and keep no copy.
std::unique_ptr<DownloadJob> MakeJob(const std::wstring& url, const std::wstring& name,
                                     const std::wstring& folder, const std::wstring& md5,
                                     int64_t total, bool force) {
  auto job = std::make_unique<DownloadJob>();
  *job = DownloadJob{};
  job->force = force ? 1 : 0;
  wcsncpy(job->url, url.c_str(), 1023);
  wcsncpy(job->expectedMd5, md5.c_str(), 127);
  wcsncpy(job->key, name.c_str(), 511);
  wcsncpy(job->fileName, name.c_str(), 511);
  wcsncpy(job->destination, folder.c_str(), 1023);
  job->totalSize = total;
  return job;
}

// Each test is skipped unless the environment names the servers. SetUp clears fault rules and the
// request log, then points the worker's notifications at the recorder's window on the test thread.
class DownloadWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::HaveServers()) GTEST_SKIP() << "run through with_servers.sh";
    server.Reset();
    worker.SetNotifyWindow(recorder.Window());
  }
  // ShutdownDownloads runs here, before the members are destroyed, so the worker stops while the
  // recorder's window still exists.
  void TearDown() override { worker.ShutdownDownloads(); }

  UpdateServer server{"a"};
  MessageRecorder recorder;
  // Members are destroyed in reverse order (folder, worker, recorder, server), so the worker goes
  // before the window it notifies.
  DownloadWorker worker;
  testsupport::TempFolder folder;
};

// kRight holds the served bytes, kOld and kOldReadOnly hold "old content", and the last is also
// marked read-only.
enum class Dest { kAbsent, kRight, kOld, kOldReadOnly };
// What ReadAll of the destination must return after the job.
enum class Expect { kServed, kOld, kAbsent };

struct WorkerCase {
  const char* name;
  const char* faults;     // rules for the file's path
  Dest dest;              // destination before the job
  bool force;
  bool md5;               // expect the served file's MD5 (else no check)
  const char* wrongMd5;   // a different expected MD5
  int64_t total;          // -1: the served length
  WPARAM final;           // 4 or 5
  int gets;               // requests that reach the server
  Expect after;           // destination afterwards
  bool tempKept;          // temporary file present afterwards
};

// The cases run one after another through the same worker. index gives each case its own server
// path and local file name, so leftovers from one case cannot satisfy the next.
TEST_F(DownloadWorkerTest, Table) {
  const std::string served = Content(150000, 'a');
  const std::string old = "old content";
  // A total of 0 passes no expected length. "body longer than expected" passes 100000 for a
  // 150000-byte body, and the reuse case expects zero requests because the file on disk already
  // matches the MD5.
  const WorkerCase cases[] = {
      {"reuse of a verified file", "", Dest::kRight, false, true, nullptr, 0, 5, 0,
       Expect::kServed, false},
      {"size mismatch forces a download", "", Dest::kOld, false, true, nullptr, -1, 5, 1,
       Expect::kServed, false},
      {"force flag downloads a verified file", "", Dest::kRight, true, true, nullptr, 0, 5, 1,
       Expect::kServed, false},
      {"no expected MD5", "", Dest::kAbsent, false, false, nullptr, 0, 5, 1, Expect::kServed,
       false},
      {"no Content-Length, close-delimited", "no-length", Dest::kAbsent, false, false, nullptr, 0,
       5, 1, Expect::kServed, false},
      {"no Content-Length, chunked", "chunked", Dest::kAbsent, false, true, nullptr, 0, 5, 1,
       Expect::kServed, false},
      {"404 creates no temporary file", "status 404", Dest::kOld, false, true, nullptr, -1, 4, 1,
       Expect::kOld, false},
      // A file that fails a check does not stay in the temporary folder.
      {"wrong MD5 deletes the temporary file", "", Dest::kOld, false, false,
       "0123456789abcdef0123456789abcdef", -1, 4, 1, Expect::kOld, false},
      {"wrong body fails the MD5 check", "wrong-body", Dest::kAbsent, false, true, nullptr, -1, 4,
       1, Expect::kAbsent, false},
      {"body cut short", "cut 1000", Dest::kAbsent, false, true, nullptr, -1, 4, 1,
       Expect::kAbsent, false},
      {"body longer than expected", "", Dest::kOld, false, false, nullptr, 100000, 4, 1,
       Expect::kOld, false},
      {"read-only destination replaced", "", Dest::kOldReadOnly, false, true, nullptr, -1, 5, 1,
       Expect::kServed, false},
  };
  int index = 0;
  for (const WorkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server path starts with "/", while UpdateServer::WriteFile takes a path relative to the
    // release root, hence substr(1) below.
    const std::string path = "/files/case" + std::to_string(index) + ".bin";
    const std::wstring name = UniqueName("case" + std::to_string(index++));
    server.WriteFile(path.substr(1), served);
    // A rule line is "PATH RULE", e.g. "/files/case6.bin status 404". An empty string clears every
    // rule for this case.
    server.SetFaults(c.faults[0] ? path + " " + c.faults + "\n" : "");
    server.ClearLog();
    recorder.Messages().clear();
    const std::wstring destFolder = folder.Path(L"dest");
    const std::wstring dest = destFolder + L"/" + name;
    const std::wstring temp = TempPathOf(name);
    // The temporary and destination files are reset before each case. Clearing
    // FILE_ATTRIBUTE_NORMAL first lets DeleteFileW remove a read-only leftover from the read-only
    // case.
    DeleteFileW(temp.c_str());
    CreateDirectoryW(destFolder.c_str(), nullptr);
    SetFileAttributesW(dest.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(dest.c_str());
    if (c.dest == Dest::kRight) WriteAll(dest, served);
    if (c.dest == Dest::kOld || c.dest == Dest::kOldReadOnly) WriteAll(dest, old);
    if (c.dest == Dest::kOldReadOnly) SetFileAttributesW(dest.c_str(), FILE_ATTRIBUTE_READONLY);

    // Only the first 32 characters of wrongMd5 are used. Otherwise the served file's digest is
    // expected, or an empty string, which asks for no check.
    std::wstring md5 = c.wrongMd5 ? std::wstring(c.wrongMd5, c.wrongMd5 + 32)
                                  : c.md5 ? Md5(served) : std::wstring();
    // -1 becomes the served length, 150000.
    int64_t total = c.total < 0 ? static_cast<int64_t>(served.size()) : c.total;
    worker.QueueJob(MakeJob(server.WideUrl(path), name, destFolder, md5, total, c.force).release());
    worker.StartDownloads();
    // The wait pumps messages, so the sent events reach the recorder's window on this thread.
    ASSERT_TRUE(recorder.WaitForFinalEvents(1));

    auto codes = recorder.Codes(UM_DOWNLOAD_EVENT);
    ASSERT_GE(codes.size(), 2u);
    // Every run, reused or downloaded, begins with code 1 and ends with the case's final code.
    EXPECT_EQ(codes.front(), 1u);
    EXPECT_EQ(codes.back(), c.final);
    const DownloadJob& last = recorder.Messages().back().job;
    // Progress must be cumulative without gaps: each code-2 event's received equals the previous
    // received plus lastPiece. For example, two 20480-byte pieces report 20480, then 40960.
    int64_t progress = 0;
    for (const auto& r : recorder.Messages()) {
      if (r.code != 2) continue;
      EXPECT_EQ(r.job.received, progress + r.job.lastPiece);
      progress = r.job.received;
    }
    if (c.final == 5) {
      EXPECT_EQ(last.received, static_cast<int64_t>(served.size()));
      // With no request, only the start and done events are sent, and the job still reports the
      // verified file's size as its total.
      if (c.gets == 0) {
        EXPECT_EQ(codes.size(), 2u);  // started, done: nothing in between
        EXPECT_EQ(last.totalSize, static_cast<int64_t>(served.size()));
      }
    }
    // The log was cleared for this case, so this counts only its own GETs.
    EXPECT_EQ(server.Count("GET", path), c.gets);
    std::string now = ReadAll(dest);
    switch (c.after) {
      case Expect::kServed:
        EXPECT_TRUE(now == served) << now.size();
        break;
      case Expect::kOld:
        EXPECT_EQ(now, old);
        break;
      case Expect::kAbsent:
        EXPECT_EQ(now, "<missing>");
        break;
    }
    // No case keeps the temporary file. It is deleted anyway so the next case starts without one.
    EXPECT_EQ(Exists(temp), c.tempKept);
    DeleteFileW(temp.c_str());
  }
}

// A server that sends far more than the expected size: the worker stops at the first piece past
// it instead of writing the whole body to the temporary folder, and deletes what it wrote.
TEST_F(DownloadWorkerTest, OverlongBodyIsNotReadToItsEnd) {
  // The 16 MiB body is far past the 50000-byte expectation, and the loop tries it with a
  // Content-Length, close-delimited, and chunked.
  const std::string served = Content(16 * 1024 * 1024, 'l');
  server.WriteFile("long.bin", served);
  for (const char* faults : {"", "/long.bin no-length\n", "/long.bin chunked\n"}) {
    SCOPED_TRACE(faults);
    server.SetFaults(faults);
    recorder.Messages().clear();
    const std::wstring name = UniqueName("long");
    const int64_t expected = 50000;
    worker.QueueJob(
        MakeJob(server.WideUrl("/long.bin"), name, folder.Root(), L"", expected, false).release());
    worker.StartDownloads();
    ASSERT_TRUE(recorder.WaitForFinalEvents(1));
    EXPECT_EQ(recorder.Codes(UM_DOWNLOAD_EVENT).back(), 4u);
    int64_t written = 0;
    for (const auto& r : recorder.Messages())
      if (r.code == 2) written = r.job.received;
    // The last progress event never reports more than the expected size, so the piece that passed
    // it was not counted as written.
    EXPECT_LE(written, expected);
    EXPECT_FALSE(Exists(TempPathOf(name)));
    EXPECT_FALSE(Exists(folder.Root() + L"/" + name));
  }
}

// With neither a Content-Length nor an expected size, the job's totalSize stays 0 while received
// counts the 30000 bytes.
TEST_F(DownloadWorkerTest, NoContentLengthLeavesTheTotalUnknown) {
  const std::string served = Content(30000, 'n');
  server.WriteFile("nolength.bin", served);
  server.SetFaults("/nolength.bin no-length\n");
  const std::wstring name = UniqueName("nolength");
  worker.QueueJob(
      MakeJob(server.WideUrl("/nolength.bin"), name, folder.Root(), L"", 0, false).release());
  worker.StartDownloads();
  ASSERT_TRUE(recorder.WaitForFinalEvents(1));
  EXPECT_EQ(recorder.Codes(UM_DOWNLOAD_EVENT).back(), 5u);
  EXPECT_EQ(recorder.Messages().back().job.totalSize, 0);
  EXPECT_EQ(recorder.Messages().back().job.received, 30000);
}

// The workflow queues the package files from the manifest's completion handling, while the
// worker waits for that handler.
TEST_F(DownloadWorkerTest, JobsAppendedFromACompletionHandlerAreFetched) {
  const std::string served = Content(20000, 'q');
  for (int i = 0; i < 4; ++i) server.WriteFile("q" + std::to_string(i) + ".bin", served);
  int appended = 0;
  // Runs inside the worker's synchronous done message. It queues and starts the next file (q1 to
  // q3) while the worker is still waiting for the handler. The cap of three gives four jobs in
  // all.
  recorder.onDownloadEvent = [&](WPARAM code, DownloadJob&) {
    if (code != 5 || appended >= 3) return;
    ++appended;
    std::string path = "/q" + std::to_string(appended) + ".bin";
    worker.QueueJob(MakeJob(server.WideUrl(path), UniqueName("q" + std::to_string(appended)),
                            folder.Root(), Md5(served), 0, false)
                        .release());
    worker.StartDownloads();
  };
  worker.QueueJob(MakeJob(server.WideUrl("/q0.bin"), UniqueName("q0"), folder.Root(), Md5(served),
                          0, false)
                      .release());
  worker.StartDownloads();
  ASSERT_TRUE(recorder.WaitForFinalEvents(4));
  // Each file is fetched exactly once, and no job ends with failure code 4.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server.Count("GET", "/q" + std::to_string(i) + ".bin"), 1);
  for (WPARAM code : recorder.Codes(UM_DOWNLOAD_EVENT)) EXPECT_NE(code, 4u);
}

// A server that stalls in the middle of the body: cancelling must break the blocked read so the
// thread ends on its own (no forced termination), delete the partial temporary file, and send no
// final message.
TEST_F(DownloadWorkerTest, CancelDuringAStalledReadEndsTheThread) {
  const std::string served = Content(400000, 's');
  server.WriteFile("stall.bin", served);
  // The server stops sending after 30000 bytes of the 400000, leaving the worker blocked in a
  // read.
  server.SetFaults("/stall.bin stall-middle 30000\n");
  const std::wstring name = UniqueName("stall");
  const std::wstring temp = TempPathOf(name);
  // A second job behind it is drained by the cancel: started, never fetched, no final message.
  worker.QueueJob(MakeJob(server.WideUrl("/stall.bin"), name, folder.Root(), L"",
                          static_cast<int64_t>(served.size()), false)
                      .release());
  worker.QueueJob(MakeJob(server.WideUrl("/never.bin"), UniqueName("never"), folder.Root(), L"",
                          0, false)
                      .release());
  worker.StartDownloads();
  // Two events (start and at least one progress) plus an existing temporary file show the worker
  // is inside the body, not still connecting.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return recorder.Codes(UM_DOWNLOAD_EVENT).size() >= 2 && Exists(temp); },
      20000))
      << recorder.Codes(UM_DOWNLOAD_EVENT).size() << " events, temporary file "
      << Exists(temp);
  // Captures debug output from here on, so the check below covers only the cancel.
  testsupport::DebugCapture debug;
  worker.CancelDownloads();
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(debug.Contains("thread is terminated"));
  EXPECT_FALSE(Exists(temp));
  // Pumping delivers anything still queued for the window before the codes are read.
  testsupport::PumpMessages();
  auto codes = recorder.Codes(UM_DOWNLOAD_EVENT);
  EXPECT_EQ(recorder.FinalEvents(), 0u);
  EXPECT_EQ(codes.back(), 1u);  // the drained job's start
  EXPECT_EQ(server.Count("GET", "/never.bin"), 0);
  EXPECT_EQ(worker.QueuedJobs(), 0u);
}

// The main thread cancels while the worker waits for it to answer a progress message: the cancel
// answers it, and the worker then ends by itself instead of being cut off.
TEST_F(DownloadWorkerTest, CancelWhileTheWorkerWaitsInSendMessage) {
  const std::string served = Content(400000, 'm');
  server.WriteFile("busy.bin", served);
  const std::wstring name = UniqueName("busy");
  worker.QueueJob(MakeJob(server.WideUrl("/busy.bin"), name, folder.Root(), L"",
                          static_cast<int64_t>(served.size()), false)
                      .release());
  worker.StartDownloads();
  // Not pumping: wait until a message from the worker is pending for this thread.
  bool pending = false;
  // The high word of GetQueueStatus shows a sent message already waiting.
  // MsgWaitForMultipleObjects with no handles returns 0 when one arrives within 20 ms, and a
  // nonzero timeout code otherwise. The unsigned tick difference also holds across a wrap.
  for (DWORD start = GetTickCount(); !pending && GetTickCount() - start < 20000;)
    pending = (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0 ||
              !MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE);
  ASSERT_TRUE(pending);
  testsupport::DebugCapture debug;
  worker.CancelDownloads();
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(debug.Contains("thread is terminated"));
  testsupport::PumpMessages();
  EXPECT_EQ(recorder.FinalEvents(), 0u);
  EXPECT_FALSE(Exists(TempPathOf(name)));
}

// The path mixes "/" and "\\" separators, and each of the three created levels must be both a
// directory and hidden.
TEST(EnsureFolderPathTest, CreatesMissingLevelsHidden) {
  testsupport::TempFolder folder;
  const std::wstring deep = folder.Root() + L"/one\\two/three";
  ASSERT_TRUE(EnsureFolderPath(deep));
  for (const wchar_t* level : {L"\\one", L"\\one\\two", L"\\one\\two\\three"}) {
    SCOPED_TRACE(level);
    DWORD attributes = GetFileAttributesW((folder.Root() + level).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  }
  // Existing levels are left as they are.
  EXPECT_FALSE(GetFileAttributesW(folder.Root().c_str()) & FILE_ATTRIBUTE_HIDDEN);
  // A second call on levels that now exist still reports success.
  EXPECT_TRUE(EnsureFolderPath(deep));
}

}  // namespace
