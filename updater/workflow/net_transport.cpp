/*
 * Implements the transport by passing each call on to the service query and to the download worker
 * shared by the program. Prepare must run before use; Shutdown, which the destructor also runs,
 * undoes it once. Manifest jobs carry their own event message, so the window can tell them apart
 * from file downloads.
 */
#include "updater/workflow/net_transport.h"

#include <memory>

#include "updater/net/download_worker.h"

CNetTransport::~CNetTransport() { Shutdown(); }

void CNetTransport::Prepare(HWND window, const std::wstring& mainProgramFolder) {
  m_window = window;
  ConfigureServiceAddress(m_query, L"", 0, mainProgramFolder);
  ProcessDownloadWorker().SetNotifyWindow(window);
  m_prepared = true;
}

void CNetTransport::Shutdown() {
  // The flag makes a second call, such as the destructor's after an explicit Shutdown, do nothing.
  if (!m_prepared) return;
  m_prepared = false;
  ResetQuery(m_query);
  ShutdownDownloads();
}

void CNetTransport::StartQuery() {
  ::CancelQuery(m_query);
  ::StartQuery(m_query, m_window);
}

void CNetTransport::CancelQuery() { ::CancelQuery(m_query); }

void CNetTransport::FetchManifest(const DownloadJob& job) {
  auto manifest = std::make_unique<DownloadJob>(job);
  manifest->eventMessage = UM_MANIFEST_EVENT;
  ProcessDownloadWorker().QueueJob(manifest.release());
  ::StartDownloads();
}

void CNetTransport::QueueDownload(const DownloadJob& job) {
  ProcessDownloadWorker().QueueJob(new DownloadJob(job));
}

void CNetTransport::StartDownloads() { ::StartDownloads(); }

void CNetTransport::CancelDownloads() { ::CancelDownloads(); }
