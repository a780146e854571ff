// The updater's own window messages, in one list so no two parts of the program can pick the same
// number. The workers post or send them to the main dialog; the shell sends the tray callback.
#pragma once

#include <windows.h>

// Sent synchronously by the download worker: wParam a DownloadEvent, lParam the DownloadJob.
constexpr UINT UM_DOWNLOAD_EVENT = WM_USER + 100;
// Callback message of the tray icon.
constexpr UINT UM_TRAY_NOTIFY = WM_USER + 101;
// Posted to the dialog to start the main client after a delay (wParam, ms), also when the
// configuration worker cannot be started.
constexpr UINT UM_LAUNCH_CLIENT = WM_USER + 102;
// Posted by the update-service query: wParam the result code, lParam the process's ServiceAnswer.
constexpr UINT UM_SERVICE_ANSWER = WM_USER + 103;
// Sent synchronously by the download worker for the manifest, as UM_DOWNLOAD_EVENT for files.
constexpr UINT UM_MANIFEST_EVENT = WM_USER + 104;
