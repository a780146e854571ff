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

// The whole job on the calling thread: every file of <install folder>\update moved to the same
// place below the install folder (3 retries, 1000 ms apart), a 5000 ms pause, then the update
// folder deleted. `stop` (may be null) cuts the waits short; a stopped run deletes nothing, so
// the waiting files stay for the next configure start. True when it ran to the end.
// When `keys` demand signed releases, only files whose SHA-256 the kept signed manifest gives
// (signed_file_list.h) are moved; the others go with the update folder.
bool ApplyUpdateFolder(const std::wstring& installFolder, HANDLE stop,
                       const ReleaseKeys& keys = ConfiguredReleaseKeys());

class CConfigurationWorker {
 public:
  CConfigurationWorker() = default;
  // Stops a running worker and waits for it: its thread must not outlive the object.
  ~CConfigurationWorker();
  CConfigurationWorker(const CConfigurationWorker&) = delete;
  CConfigurationWorker& operator=(const CConfigurationWorker&) = delete;

  // Starts the thread; `finished` runs on it after a complete run (the dialog posts
  // UM_LAUNCH_CLIENT there). False when the thread cannot be created or one already runs.
  bool Start(const std::wstring& installFolder, std::function<void()> finished);
  bool Running() const;
  // Cuts the waits short and waits for the thread to end.
  void Stop();

 private:
  static DWORD WINAPI ThreadBody(void* self);

  std::wstring m_installFolder;
  std::function<void()> m_finished;
  framework::UniqueKernelHandle m_stop;
  framework::UniqueKernelHandle m_thread;
};
