// The update cycle: a state machine driven by the update service's answers, the download
// worker's events, three one-shot timers and the user's buttons. It checks for an update
// (check_step.cpp), downloads the changed files (download_step.cpp) and installs them, closing
// and restarting the main client (install_step.cpp). Everything runs on the main dialog's thread;
// the cycle reaches the screen only through IUpdateView, the workers through IUpdateTransport,
// and the program around it through IWorkflowHost.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/base/launch_modes.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/release_keys.h"
#include "updater/net/download_job.h"
#include "updater/net/service_answer.h"
#include "updater/workflow/download_set.h"
#include "updater/workflow/update_transport.h"
#include "updater/workflow/update_view.h"
#include "updater/workflow/workflow_host.h"

// Nominal periods of the three timers and of the client restart.
constexpr UINT kClientWaitMs = 1000;
constexpr UINT kQueryRetryMs = 30000;
constexpr UINT kDownloadRetryMs = 60000;
constexpr UINT kClientRestartDelayMs = 2000;

// A failing step is tried again while its counter is at most this: 12 attempts in all.
constexpr int32_t kLastRetryCounter = 10;

// From this main client version on, a refused close leaves the update pending in the client's
// configuration (id 18) instead of waiting for a system restart.
constexpr wchar_t kPendingFlagClientVersion[] = L"2.1.2";

class CUpdateCycle {
 public:
  CUpdateCycle(IUpdateView& view, IWorkflowHost& host, IUpdateTransport& transport);
  CUpdateCycle(const CUpdateCycle&) = delete;
  CUpdateCycle& operator=(const CUpdateCycle&) = delete;

  // Install folder + "/update", where the manifest and patch files wait.
  void SetUpdateFolder(const std::wstring& folder) { m_updateFolder = folder; }
  const std::wstring& UpdateFolder() const { return m_updateFolder; }

  UpdateState State() const { return m_state; }
  void SetState(UpdateState state) { m_state = state; }
  // Set when the user closes the dialog; later download events are answered with 1 and dropped.
  void SetClosing() { m_closing = 1; }
  bool Closing() const { return m_closing != 0; }

  // Check step.
  void BeginCheck();
  void OnServiceAnswer(WPARAM code, const ServiceAnswer* answer);
  void FetchManifest();
  // UM_MANIFEST_EVENT: the message result.
  LRESULT OnManifestEvent(WPARAM code, DownloadJob* job);
  // Drops the current cycle and checks again, at once.
  void RestartCheck();

  // Handshakes 200/201 (check again) and 202 (apply the update folder) from a second updater.
  // Neither may cut into a download or an install: they wait until the cycle is idle, has failed
  // or has finished, and until the handler that is running (a message box may be open in it) has
  // returned. The configure request runs `configure`, set by the owner of the configuration
  // worker (also for the worker that the configure launch modes start at once); the worker's end
  // reaches the cycle as OnLaunchClient. While the worker runs, a configure request is dropped
  // (the running worker does what it asks), and whatever would write the update folder (the
  // manifest fetch after a service answer, the file downloads) or move files out of it (the
  // install pass, as the Retry of a failed install starts it) waits for the worker's end.
  void RequestRestart();
  void RequestConfigure();
  void SetConfigureHandler(std::function<void()> configure) { m_configure = std::move(configure); }
  bool RestartDeferred() const { return m_restartDeferred; }
  bool ConfigureDeferred() const { return m_configureDeferred; }
  bool ConfigureRunning() const { return m_configureRunning; }
  bool FetchDeferred() const { return m_fetchDeferred; }
  bool DownloadsDeferred() const { return m_downloadsDeferred; }
  bool InstallDeferred() const { return m_installDeferred; }

  // Download step.
  void QueueDownloads();
  // UM_DOWNLOAD_EVENT: the message result.
  LRESULT OnDownloadEvent(WPARAM code, DownloadJob* job);

  // The action button (id 1004): what it starts follows from the state.
  void OnActionButton();

  // Install step.
  void InstallUpdate(int closedByUpdater);
  void OnLaunchClient(UINT delayMs);

  // WM_TIMER for the three workflow timers; other ids are ignored.
  void OnTimer(UINT id);

  // Empties the download set and the manifest data (dialog destruction, restart).
  void ClearDownloadData();

  // Signed releases (signed_release.cpp). The cycle starts with the program's configured keys;
  // tests give their own.
  void RequireSignatures(const ReleaseKeys& keys) { m_releaseKeys = keys; }
  bool SignaturesRequired() const { return m_releaseKeys.required; }
  // The manifest's detached signature, fetched from beside it: manifest name + ".sig".
  std::wstring SignatureName() const;

  // For the dialog and for tests.
  const DownloadSet& Items() const { return m_items; }
  std::wstring ManifestName() const;
  int32_t QueryRetryCounter() const { return m_queryRetries; }
  int32_t DownloadRetryCounter() const { return m_downloadRetries; }
  int32_t ClientWaitCounter() const { return m_clientWaitCounter; }
  int64_t CycleTotal() const { return m_cycleTotal; }
  int64_t CycleDone() const { return m_cycleDone; }
  bool PackageChosen() const { return m_packageChosen != 0; }
  bool NoInstalledVersion() const { return m_noInstalledVersion != 0; }
  bool TimerRunning(UINT id) const;

 private:
  // Check step (check_step.cpp).
  void OnManifestStarted(DownloadJob& job);
  void OnManifestProgress(DownloadJob& job);
  void OnManifestCompleted(const DownloadJob& job);
  void OnManifestFailed(const DownloadJob& job);
  void ClearManifest();
  bool ManifestNamesAreSafe() const;
  void BuildDownloadSet();
  void AddPackageItem();
  void AddChangedPatchFiles();
  void ComposeReleaseNotes();
  std::wstring InstalledVersion() const;

  // Download step (download_step.cpp).
  void OnJobStarted(DownloadJob& job);
  void OnJobProgress(DownloadJob& job);
  void OnJobCompleted(const DownloadJob& job);
  void OnJobFailed(const DownloadJob& job);
  void RefreshProgress();
  void ReportFailedDownloads(const std::wstring& failedList);
  DownloadItem* FindItem(const wchar_t* key);
  // The worker's events of one job, manifest or file: codes 1 and 2 while the worker waits, codes
  // 0, 4 and 5 on a copy once the worker is let go.
  struct JobEventHandlers {
    void (CUpdateCycle::*started)(DownloadJob&);
    void (CUpdateCycle::*progress)(DownloadJob&);
    void (CUpdateCycle::*completed)(const DownloadJob&);
    void (CUpdateCycle::*failed)(const DownloadJob&);
  };
  LRESULT DispatchJobEvent(WPARAM code, DownloadJob* job, const JobEventHandlers& handlers);
  void NoteJobStarted(const DownloadJob& job);
  void NoteJobProgress(const DownloadJob& job);
  void NoteJobCompleted(const DownloadJob& job);

  // Install step (install_step.cpp).
  enum class PassEnd { kFinished, kStopped };
  void NoteFilesAlreadyInPlace();
  PassEnd InstallPass(int itemCount, bool delayed, bool& failure);
  // The items, in this order, moved in as one transaction. False when a source is no longer the
  // verified file (nothing moved).
  bool MoveItems(const std::vector<DownloadItem*>& order, bool& failure);
  // Scheduled for the next system start, one by one; the main entries only when everything else
  // is installed or scheduled.
  void ScheduleItems(const std::vector<DownloadItem*>& files,
                     const std::vector<DownloadItem*>& mains, int installedBefore, int itemCount,
                     bool& failure);
  void ReportMissingSource();
  void FinishInstall(int closedByUpdater, bool delayed, bool clientRestartSuffices);
  bool AskClientsToClose();
  // UM_LAUNCH_CLIENT after an install in which the updater closed the client.
  void PostClientRestart();
  void OnClientWaitTick();

  // Entry points open one of these: deferred requests run when the outermost one closes.
  class HandlerScope {
   public:
    explicit HandlerScope(CUpdateCycle& cycle) : m_cycle(cycle) { ++m_cycle.m_handlerDepth; }
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    CUpdateCycle& m_cycle;
  };
  bool InstallUnderWay() const;
  bool RestartMustWait() const;
  bool ConfigureMustWait() const;
  // The configuration worker may be moving files out of the update folder; true also notes
  // `deferred`, to be run once it has finished.
  bool WaitForConfigureWorker(bool& deferred);
  void RunDeferredRequests();

  // Signed releases (signed_release.cpp).
  bool IsSignatureJob(const DownloadJob& job) const;
  void FetchSignature();
  void OnManifestJobCompleted(const DownloadJob& job);
  void OnManifestJobFailed(const DownloadJob& job);
  bool SignedManifestValid(const std::wstring& manifestPath) const;
  bool EveryFileHasSha256() const;
  void KeepSignedManifest(const std::wstring& manifestPath, bool keep);
  bool ManifestOlderThan(const std::wstring& installed) const;
  std::wstring InstallSource(const DownloadItem& item) const;
  bool StillAsSigned(const DownloadItem& item, const std::wstring& path) const;
  bool EveryWaitingFileAsSigned();
  bool StartPackage(DownloadItem& item);
  void RefuseChangedFiles();

  // Shared pieces.
  void CancelDownloads();
  std::wstring Text(int id) const { return m_view.Text(id); }
  void ShowStatus(const std::wstring& text);
  void ClearBalloon();
  void StartTimer(UINT id, UINT periodMs);
  bool Unattended() const;
  bool BackgroundAndHidden() const;

  IUpdateView& m_view;
  IWorkflowHost& m_host;
  IUpdateTransport& m_transport;

  UpdateState m_state = Idle;
  int32_t m_closing = 0;
  std::wstring m_updateFolder;
  DownloadSet m_items;
  int64_t m_cycleTotal = 0;
  int64_t m_cycleDone = 0;
  std::wstring m_serviceVersion;
  std::wstring m_downloadUrl;
  std::wstring m_baseUrl;
  InstallInfo m_install = {};
  PackageInfo m_package = {};
  FileList m_files;
  ReleaseNotes m_notes;
  int32_t m_packageChosen = 0;
  int32_t m_noInstalledVersion = 0;
  int32_t m_queryRetries = 0;
  int32_t m_downloadRetries = 0;
  bool m_timers[3] = {false, false, false};
  std::vector<DWORD> m_clientProcesses;
  int32_t m_clientWaitCounter = 1;
  int m_cancellingDownloads = 0;
  int m_handlerDepth = 0;
  bool m_manifestOutstanding = false;
  bool m_restartDeferred = false;
  bool m_configureDeferred = false;
  bool m_configureRunning = false;
  bool m_fetchDeferred = false;
  bool m_downloadsDeferred = false;
  bool m_installDeferred = false;
  int m_deferredInstallClosedByUpdater = 0;
  int m_clientRestartsPosted = 0;
  std::function<void()> m_configure;
  ReleaseKeys m_releaseKeys = ConfiguredReleaseKeys();
};
