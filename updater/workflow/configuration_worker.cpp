#include "updater/workflow/configuration_worker.h"

#include <cstdlib>
#include <vector>

#include "common/platform/periods.h"
#include "updater/base/file_helpers.h"
#include "updater/manifest/sha256_digest.h"
#include "updater/workflow/install_moves.h"
#include "updater/workflow/signed_file_list.h"

namespace {

#ifdef VELMORA_TEST_HOOKS
// Test build only: VELMORA_APPLY_RETRY_SEMAPHORE names a semaphore released once each time a try
// leaves the folder waiting for another, so that a test of real processes can free a held file
// between the tries instead of guessing when they come.
void AnnounceRetry() {
  const char* name = std::getenv("VELMORA_APPLY_RETRY_SEMAPHORE");
  if (!name || !*name) return;
  framework::UniqueKernelHandle semaphore(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name));
  if (semaphore) ReleaseSemaphore(semaphore.Get(), 1, nullptr);
}
#else
void AnnounceRetry() {}
#endif

// False when `stop` was signalled during the wait.
bool Wait(HANDLE stop, unsigned nominalMs) {
  DWORD ms = platform::Period(nominalMs);
  if (!stop) {
    Sleep(ms);
    return true;
  }
  return WaitForSingleObject(stop, ms) == WAIT_TIMEOUT;
}

// Every file waiting in the update folder, by its path below it; the folder's own book-keeping
// stays out, and so does, for a signed release, every file its kept manifest does not vouch for.
std::vector<FileMove> WaitingFiles(const std::wstring& updateFolder, const ReleaseKeys& keys) {
  std::vector<std::wstring> files;
  ListFilesRecursive(updateFolder, files);
  SignedFileList signedFiles;
  if (keys.required) signedFiles.Load(updateFolder, keys);
  std::vector<FileMove> moves;
  for (const std::wstring& file : files) {
    // The listing joins with "\" below the folder: what follows it is the relative part.
    std::wstring relative = file.substr(updateFolder.size() + 1);
    if (IsInstallBookkeeping(relative)) continue;
    if (!keys.required) {
      moves.push_back({relative, L"", L""});
      continue;
    }
    // Not vouched for, or changed: it goes with the folder. A file that cannot be read now (held)
    // stays in the set, whose check before the move then waits for it.
    const std::wstring listed = signedFiles.Sha256Of(relative);
    std::wstring digest;
    if (SignedFileList::IsKeptFile(relative) || listed.empty() ||
        (Sha256OfFile(file, digest) && digest != listed))
      continue;
    moves.push_back({relative, L"", listed});
  }
  return moves;
}

}  // namespace

ApplyOutcome ApplyUpdateFolder(const std::wstring& installFolder, HANDLE stop,
                               const ReleaseKeys& keys) {
  const std::wstring updateFolder = JoinPath(installFolder, L"update");
  // A pass cut short is settled first; while it cannot be, the folder is left alone.
  const RecoveryOutcome earlier = RecoverInterruptedInstall(installFolder);
  bool applied = false;
  if (earlier != RecoveryOutcome::kBusy && earlier != RecoveryOutcome::kFailed) {
    const std::vector<FileMove> moves = WaitingFiles(updateFolder, keys);
    applied = moves.empty();
    // All files go in together or none does; a held or locked file is tried again.
    for (int retries = 0; !applied; ++retries) {
      MovesOutcome outcome = MoveFilesIntoPlace(installFolder, moves).outcome;
      if (outcome == MovesOutcome::kMoved) {
        applied = true;
      } else if (outcome == MovesOutcome::kLeftForRecovery || retries >= kApplyRetries) {
        break;
      } else {
        AnnounceRetry();
        if (!Wait(stop, kApplyRetryMs)) return ApplyOutcome::kStopped;
      }
    }
  }
  if (!Wait(stop, kApplySettleMs)) return ApplyOutcome::kStopped;
  // What could not be moved stays where it is, for the next configure start or the next update.
  if (!applied) return ApplyOutcome::kKeptWaiting;
  DeleteTree(updateFolder);
  return ApplyOutcome::kApplied;
}

CConfigurationWorker::~CConfigurationWorker() { Stop(); }

bool CConfigurationWorker::Running() const {
  return m_thread && WaitForSingleObject(m_thread.Get(), 0) == WAIT_TIMEOUT;
}

bool CConfigurationWorker::Start(const std::wstring& installFolder,
                                 std::function<void(ApplyOutcome)> finished) {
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
  const ApplyOutcome outcome = ApplyUpdateFolder(worker->m_installFolder, worker->m_stop.Get());
  if (outcome != ApplyOutcome::kStopped && worker->m_finished) worker->m_finished(outcome);
  return 0;
}
