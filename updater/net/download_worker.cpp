#include "updater/net/download_worker.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <string>

#include "updater/base/file_helpers.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/sha256_digest.h"
#include "updater/net/proxy_logon.h"

namespace {

constexpr unsigned kCancelWaitMs = 500;
constexpr unsigned kShutdownWaitMs = 100;
// Pieces of at most 20479 bytes, so that the read buffer keeps room for ReadBody's zero byte.
constexpr int kReadBufferBytes = 20480;
// The URL has to fit 1023 bytes in the system code page.
constexpr size_t kUrlBytes = 1023;

// The SHA-256 a signed release gives, checked beside the MD5; a job without one has nothing more
// to check.
bool MatchesSha256(const DownloadJob& job, const std::wstring& path) {
  if (!job.expectedSha256[0]) return true;
  std::wstring digest;
  return Sha256OfFile(path, digest) && digest == job.expectedSha256;
}

// The completed temporary file against what the job expects: its length when known, its MD5
// when given, and a signed release's SHA-256.
bool Verified(const DownloadJob& job, const std::wstring& path) {
  if (job.totalSize > 0 && job.received != job.totalSize) return false;
  if (job.expectedMd5[0]) {
    std::wstring digest;
    if (!CMD5Checksum::DigestFile(path, digest) || digest != job.expectedMd5) return false;
  }
  return MatchesSha256(job, path);
}

bool FileLength(const std::wstring& path, int64_t& length) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  length = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool IsReadOnly(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

std::wstring TempFolder() {
  wchar_t folder[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return std::wstring();
  return folder;
}

// The temporary file of one transfer: closed on every path, deleted unless it was kept.
class TempFile {
 public:
  explicit TempFile(const std::wstring& path) : m_path(path) {}
  ~TempFile() { Abandon(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Create() {
    m_handle = CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return m_handle != INVALID_HANDLE_VALUE;
  }
  bool Write(const char* data, int size) {
    DWORD written = 0;
    return WriteFile(m_handle, data, static_cast<DWORD>(size), &written, nullptr) &&
           written == static_cast<DWORD>(size);
  }
  // The finished file's data goes to the disk before the file is moved on: after a power cut its
  // new name must not stand for an empty file.
  bool Flush() { return m_handle != INVALID_HANDLE_VALUE && FlushFileBuffers(m_handle) != FALSE; }
  void Close() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }
  // A completed file that fails its checks is not kept either: repeated attempts against a
  // hostile server would otherwise leave its bodies behind.
  void Discard() {
    Close();
    DeleteFileW(m_path.c_str());
  }
  // A transfer broken while the file is still open leaves nothing behind.
  void Abandon() {
    if (m_handle == INVALID_HANDLE_VALUE) return;
    Close();
    DeleteFileW(m_path.c_str());
  }

 private:
  std::wstring m_path;
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace

DownloadWorker::DownloadWorker() = default;

DownloadWorker::~DownloadWorker() {
  m_notifyWindow.store(nullptr);
  m_stop.store(1);
  m_client.Abort();
  m_thread.Stop(kShutdownWaitMs);
  for (DownloadJob* job : m_queue) delete job;
  m_queue.clear();
  if (m_wakeEvent) platform::CloseEventObject(m_wakeEvent);
}

void DownloadWorker::SetNotifyWindow(HWND window) {
  m_notifyWindow.store(window);
  m_notifyMessage.store(UM_DOWNLOAD_EVENT);
}

void DownloadWorker::QueueJob(DownloadJob* job) {
  if (!job) return;
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_queue.push_back(job);
}

size_t DownloadWorker::QueuedJobs() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_queue.size();
}

DownloadJob* DownloadWorker::TakeHead() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  if (m_queue.empty()) {
    // Reset under the lock: an append that follows signals again after it, so no wake-up is
    // lost between the emptiness test and the reset.
    if (m_wakeEvent) platform::ResetEventObject(m_wakeEvent);
    return nullptr;
  }
  DownloadJob* job = m_queue.front();
  m_queue.pop_front();
  return job;
}

void DownloadWorker::StartDownloads() {
  m_stop.store(0);
  m_client.ClearAbort();
  if (!m_wakeEvent) m_wakeEvent = platform::CreateEventObject(true, false);
  if (!m_wakeEvent) return;
  if (!m_thread.IsRunning()) m_thread.Start(&m_wakeEvent, &DownloadWorker::Handler, this);
  platform::SetEventObject(m_wakeEvent);
}

void DownloadWorker::AwaitThreadAnswering(unsigned waitMs) {
  const DWORD start = GetTickCount();
  while (m_thread.IsRunning()) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= waitMs) return;
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(10, waitMs - elapsed),
                              QS_SENDMESSAGE);
  }
}

void DownloadWorker::CancelDownloads() {
  m_stop.store(1);
  if (m_wakeEvent) platform::SetEventObject(m_wakeEvent);
  m_client.Abort();
  AwaitThreadAnswering(kCancelWaitMs);
  m_thread.Stop(kCancelWaitMs);
  // Jobs still queued are reported as a stopped worker reports them: started, and done only when
  // their destination already holds the verified file.
  while (DownloadJob* job = TakeHead()) {
    DownloadFile(*job);
    delete job;
  }
  if (m_wakeEvent) platform::ResetEventObject(m_wakeEvent);
}

void DownloadWorker::ShutdownDownloads() {
  m_notifyWindow.store(nullptr);
  m_notifyMessage.store(0);
  // Also stop: without the flag the worker would go on to the next queued job and be cut off
  // in the middle of it.
  m_stop.store(1);
  m_client.Abort();
  AwaitThreadAnswering(kShutdownWaitMs);
  m_thread.Stop(kShutdownWaitMs);
  if (m_wakeEvent) platform::CloseEventObject(m_wakeEvent);
  m_wakeEvent = nullptr;
}

uint32_t DownloadWorker::Handler(void* context, platform::EventHandle) {
  DownloadWorker& worker = *static_cast<DownloadWorker*>(context);
  if (worker.m_stop.load()) return 0;
  if (DownloadJob* job = worker.TakeHead()) {
    worker.DownloadFile(*job);
    delete job;
  }
  return 1;
}

LRESULT DownloadWorker::Notify(WPARAM code, DownloadJob& job) {
  HWND window = m_notifyWindow.load();
  UINT message = m_notifyMessage.load();
  if (!window || !message) return 0;
  if (job.eventMessage) message = job.eventMessage;
  return SendMessageW(window, message, code, reinterpret_cast<LPARAM>(&job));
}

// Every way a transfer can fail ends the job with wParam 4; which one it was stays internal.
bool DownloadWorker::Transfer(DownloadJob& job, const std::wstring& tempPath,
                              const std::wstring& destPath) {
  // A stopped worker (the queue drained by CancelDownloads) sends nothing over the network.
  if (m_stop.load()) return false;
  std::string url = framework::ToMultiByte(job.url, CP_ACP);
  if (url.empty() || url.size() > kUrlBytes) return false;
  if (!OpenUrl(url.c_str(), m_client)) return false;
  ApplyConnectionOptions(m_client);
  std::string object = m_client.Object();

  ProxyLogon logon;
  for (;;) {
    if (!SendRequest(object.c_str(), m_client, kRequestGet)) return false;
    int status = QueryStatusCode(m_client);
    if (status == 407) {
      if (!logon.Answer(m_client)) return false;
      continue;
    }
    if (status != 200) return false;
    break;
  }

  TempFile temp(tempPath);
  if (!temp.Create()) return false;
  if (job.totalSize <= 0) job.totalSize = QueryContentLength(m_client);

  // Any return while the file is open deletes it (TempFile).
  static_assert(kReadBufferBytes > 1, "room for the terminating zero");
  std::string buffer(kReadBufferBytes, '\0');
  int n = 0;
  while (!m_stop.load()) {
    n = ReadBody(&buffer[0], m_client, kReadBufferBytes - 1);
    if (n <= 0) break;
    if (job.received > std::numeric_limits<int64_t>::max() - n) return false;
    // A body longer than the expected size is not read to its end (a server could fill the
    // disk): the first piece beyond it fails the job.
    if (job.totalSize > 0 && job.received + n > job.totalSize) return false;
    if (!temp.Write(buffer.data(), n)) return false;
    job.received += n;
    job.lastPiece = n;
    Notify(kDownloadProgress, job);
  }
  if (m_stop.load() || n < 0) return false;
  if (!temp.Flush()) return false;
  temp.Close();

  if (!Verified(job, tempPath)) {
    temp.Discard();
    return false;
  }
  EnsureFolderPath(job.destination);
  if (!MoveFileExW(tempPath.c_str(), destPath.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    temp.Discard();
    return false;
  }
  return true;
}

void DownloadWorker::DownloadFile(DownloadJob& job) {
  m_client.CloseHandles();
  Notify(kDownloadStarted, job);

  const std::wstring tempPath = TempFolder() + L"/" + job.fileName;
  const std::wstring destPath = std::wstring(job.destination) + L"/" + job.fileName;

  if (FileExists(destPath)) {
    int64_t length = 0;
    bool haveLength = FileLength(destPath, length);
    if (!job.force && haveLength && (job.totalSize <= 0 || job.totalSize == length)) {
      std::wstring digest;
      // An unreadable destination counts as not matching.
      if (CMD5Checksum::DigestFile(destPath, digest) && digest == job.expectedMd5 &&
          MatchesSha256(job, destPath)) {
        job.received = length;
        job.totalSize = length;
        Notify(kDownloadCompleted, job);
        return;
      }
    }
    // So that a read-only file can be replaced.
    SetFileAttributesW(destPath.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  if (IsReadOnly(tempPath)) SetFileAttributesW(tempPath.c_str(), FILE_ATTRIBUTE_NORMAL);
  job.received = 0;

  WPARAM result = Transfer(job, tempPath, destPath) ? kDownloadCompleted : kDownloadFailed;
  m_client.CloseHandles();
  if (!m_stop.load()) Notify(result, job);
}

DownloadWorker& ProcessDownloadWorker() {
  static DownloadWorker worker;
  return worker;
}

void StartDownloads() { ProcessDownloadWorker().StartDownloads(); }
void CancelDownloads() { ProcessDownloadWorker().CancelDownloads(); }
void ShutdownDownloads() { ProcessDownloadWorker().ShutdownDownloads(); }

bool EnsureFolderPath(const std::wstring& path) {
  std::wstring built;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring level = path.substr(start, end - start);
    if (!built.empty() || start > 0) built += L'\\';
    built += level;
    start = end + 1;
    // Drive names and the empty levels of a leading or doubled separator are not folders to
    // create.
    if (level.empty() || level.back() == L':') continue;
    if (DirectoryExists(built)) continue;
    if (!CreateDirectoryW(built.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    SetFileAttributesW(built.c_str(), FILE_ATTRIBUTE_HIDDEN);
  }
  return true;
}
