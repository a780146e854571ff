// The update service query and the download worker as the update cycle drives them. The real one
// (net_transport.h) runs them on their threads; answers and download events come back to the main
// dialog as window messages, which hands them to the cycle. Workflow tests use a recording one and
// deliver the answers and events themselves.
#pragma once

#include "updater/net/download_job.h"

class IUpdateTransport {
 public:
  virtual ~IUpdateTransport() = default;

  // Stops a running query, then starts a new one.
  virtual void StartQuery() = 0;
  virtual void CancelQuery() = 0;

  // Appends a copy of the manifest's job to the worker's queue and starts the worker. Its events
  // come back apart from the files' (UM_MANIFEST_EVENT), to CUpdateCycle::OnManifestEvent.
  virtual void FetchManifest(const DownloadJob& job) = 0;
  // Appends a copy of a file's `job` to the worker's queue.
  virtual void QueueDownload(const DownloadJob& job) = 0;
  virtual void StartDownloads() = 0;
  // Stops the worker and discards its queue.
  virtual void CancelDownloads() = 0;
};
