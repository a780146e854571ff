// The real transport: the dialog's update-service query and the program's download worker, both
// reporting to the main dialog's window.
#pragma once

#include <windows.h>

#include <string>

#include "updater/net/service_query.h"
#include "updater/workflow/update_transport.h"

class CNetTransport : public IUpdateTransport {
 public:
  CNetTransport() = default;
  ~CNetTransport() override;
  CNetTransport(const CNetTransport&) = delete;
  CNetTransport& operator=(const CNetTransport&) = delete;

  // Fixes the service address (default host, or the install folder's override file) and makes
  // `window` the receiver of answers and download events.
  void Prepare(HWND window, const std::wstring& mainProgramFolder);
  // Stops the query and the worker for good (the window goes away).
  void Shutdown();

  void StartQuery() override;
  void CancelQuery() override;
  void FetchManifest(const DownloadJob& job) override;
  void QueueDownload(const DownloadJob& job) override;
  void StartDownloads() override;
  void CancelDownloads() override;

 private:
  HWND m_window = nullptr;
  bool m_prepared = false;
  UpdateServiceQuery m_query;
};
