#include "updater/workflow/configuration_worker.h"

#include <vector>

#include "common/platform/periods.h"
#include "updater/base/file_helpers.h"
#include "updater/workflow/signed_file_list.h"

namespace {

constexpr DWORD kMoveNow = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;

// False when `stop` was signalled during the wait.
bool Wait(HANDLE stop, unsigned nominalMs) {
  DWORD ms = platform::Period(nominalMs);
  if (!stop) {
    Sleep(ms);
    return true;
  }
  return WaitForSingleObject(stop, ms) == WAIT_TIMEOUT;
}

}  // namespace

bool ApplyUpdateFolder(const std::wstring& installFolder, HANDLE stop, const ReleaseKeys& keys) {
  const std::wstring updateFolder = installFolder + L"\\update";
  std::vector<std::wstring> files;
  ListFilesRecursive(updateFolder, files);
  SignedFileList signedFiles;
  if (keys.required) signedFiles.Load(updateFolder, keys);
  for (const std::wstring& file : files) {
    const std::wstring relative = file.substr(updateFolder.size());
    if (keys.required &&
        (SignedFileList::IsKeptFile(relative) || !signedFiles.Matches(relative, file)))
      continue;
    std::wstring destination = installFolder + relative;
    std::wstring folder, name;
    SplitPath(destination, folder, name);
    if (!DirectoryExists(folder)) CreateDirectoryTree(folder);
    for (int retries = 0; !MoveFileExW(file.c_str(), destination.c_str(), kMoveNow); ++retries) {
      // A file still failing after its retries is given up; the delete below takes it.
      if (retries >= kApplyRetries) break;
      if (!Wait(stop, kApplyRetryMs)) return false;
    }
  }
  if (!Wait(stop, kApplySettleMs)) return false;
  DeleteTree(updateFolder);
  return true;
}

CConfigurationWorker::~CConfigurationWorker() { Stop(); }

bool CConfigurationWorker::Running() const {
  return m_thread && WaitForSingleObject(m_thread.Get(), 0) == WAIT_TIMEOUT;
}

bool CConfigurationWorker::Start(const std::wstring& installFolder,
                                 std::function<void()> finished) {
  if (Running()) return false;
  m_thread.Reset();
  m_installFolder = installFolder;
  m_finished = std::move(finished);
  m_stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!m_stop) return false;
  m_thread.Reset(CreateThread(nullptr, 0, &ThreadBody, this, 0, nullptr));
  return static_cast<bool>(m_thread);
}

void CConfigurationWorker::Stop() {
  if (!m_thread) return;
  if (m_stop) SetEvent(m_stop.Get());
  WaitForSingleObject(m_thread.Get(), INFINITE);
  m_thread.Reset();
}

DWORD WINAPI CConfigurationWorker::ThreadBody(void* self) {
  auto* worker = static_cast<CConfigurationWorker*>(self);
  if (ApplyUpdateFolder(worker->m_installFolder, worker->m_stop.Get()) && worker->m_finished)
    worker->m_finished();
  return 0;
}
