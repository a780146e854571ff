// DownloadWorker: fetches every file the updater needs, one job at a time, on one worker thread.
// Each job is downloaded with GET into the temporary folder, checked for length and MD5, moved to
// its destination folder and reported to the notify window with synchronous messages carrying the
// job itself. A destination that already holds the verified file is reported done without a
// transfer (unless the job forces one).
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "common/eventthread/em_event_thread.h"
#include "updater/net/download_job.h"
#include "updater/net/w3_client.h"

class DownloadWorker {
 public:
  DownloadWorker();
  ~DownloadWorker();
  DownloadWorker(const DownloadWorker&) = delete;
  DownloadWorker& operator=(const DownloadWorker&) = delete;

  // The main dialog, set at its start-up; download events go to it.
  void SetNotifyWindow(HWND window);

  // Appends a heap job (new DownloadJob); the worker owns it from now on and deletes it after
  // processing. Safe while the worker runs, also from inside a download event handler.
  void QueueJob(DownloadJob* job);
  size_t QueuedJobs();

  // Clears the stop flag, starts the thread when needed and wakes it.
  void StartDownloads();
  // Stops the current transfer and the thread; queued jobs are drained without network
  // transfers (a verified destination is still reported done) and freed. The stop flag stays set
  // until the next StartDownloads.
  void CancelDownloads();
  // Main dialog destruction: forgets the notify window, breaks the transfer, stops the thread.
  void ShutdownDownloads();

  bool Running() const { return m_thread.IsRunning(); }
  bool Stopped() const { return m_stop.load() != 0; }

  // Processes one job on the calling thread (the worker thread, or the owner while draining).
  void DownloadFile(DownloadJob& job);

 private:
  static uint32_t Handler(void* context, platform::EventHandle signalled);
  // Waits (bounded) for the thread to end while answering the messages it sends to this thread:
  // a worker blocked in SendMessage to a window of the cancelling thread could never end by
  // itself, and would be cut off in the middle of the call when Stop's wait runs out.
  void AwaitThreadAnswering(unsigned waitMs);
  DownloadJob* TakeHead();
  LRESULT Notify(WPARAM code, DownloadJob& job);
  bool Transfer(DownloadJob& job, const std::wstring& tempPath, const std::wstring& destPath);

  std::atomic<HWND> m_notifyWindow{nullptr};
  std::atomic<UINT> m_notifyMessage{0};
  // Appends (main thread) and removals (worker) meet here; the lock is held only for the queue
  // operation itself, never while a message is sent.
  std::mutex m_queueLock;
  std::deque<DownloadJob*> m_queue;
  CW3Client m_client;
  std::atomic<int32_t> m_stop{0};
  platform::EventHandle m_wakeEvent = nullptr;
  CEMEventThread m_thread;
};

// The program-wide worker the main dialog uses.
DownloadWorker& ProcessDownloadWorker();
void StartDownloads();
void CancelDownloads();
void ShutdownDownloads();

// Creates every missing level of `path` ("\" and "/" both separate levels) and hides each level
// it creates. False when a level cannot be created.
bool EnsureFolderPath(const std::wstring& path);
