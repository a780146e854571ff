// The configuration worker: in the configure launch modes, moves every file the update folder
// still holds into the install folder, removes the update folder and has the main client started
// again. It runs once, on a thread of its own, and touches only the file system.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "updater/framework/unique_handle.h"
#include "updater/manifest/release_keys.h"

// Waits of the worker (nominal; they pass through the time seam).
constexpr unsigned kApplyRetryMs = 1000;
constexpr int kApplyRetries = 3;
constexpr unsigned kApplySettleMs = 5000;

enum class ApplyOutcome {
  kApplied,      // every waiting file is in place and the update folder is gone
  kKeptWaiting,  // nothing was moved: the files still wait in the update folder
  kStopped,      // `stop` cut the run short; nothing was deleted
};

// The whole job on the calling thread: every file of <install folder>\update moved to the same
// place below the install folder, all together or none (install_moves.h; a held or locked file
// makes the whole move wait and try again, 3 retries 1000 ms apart), a 5000 ms pause, then the
// update folder deleted once everything is in place. A run that could not move everything
// deletes nothing, so the next configure start (or the next update) finishes the job; so does a
// stopped run (`stop` may be null). When `keys` demand signed releases, only files whose SHA-256
// the kept signed manifest gives (signed_file_list.h) are moved, checked again right before the
// move; the others go with the update folder.
ApplyOutcome ApplyUpdateFolder(const std::wstring& installFolder, HANDLE stop,
                               const ReleaseKeys& keys = ConfiguredReleaseKeys());

class CConfigurationWorker {
 public:
  CConfigurationWorker() = default;
  // Stops a running worker and waits for it: its thread must not outlive the object.
  ~CConfigurationWorker();
  CConfigurationWorker(const CConfigurationWorker&) = delete;
  CConfigurationWorker& operator=(const CConfigurationWorker&) = delete;

  // Starts the thread; `finished` runs on it after a run that was not stopped, with its outcome
  // (the dialog clears the pending flag when everything is in place, and posts UM_LAUNCH_CLIENT).
  // False when the thread cannot be created or one already runs.
  bool Start(const std::wstring& installFolder, std::function<void(ApplyOutcome)> finished);
  bool Running() const;
  // Cuts the waits short and waits for the thread to end.
  void Stop();

 private:
  static DWORD WINAPI ThreadBody(void* self);

  std::wstring m_installFolder;
  std::function<void(ApplyOutcome)> m_finished;
  framework::UniqueKernelHandle m_stop;
  framework::UniqueKernelHandle m_thread;
};
