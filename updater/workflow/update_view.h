// What the update workflow does to the screen and the clock, and the workflow's state values.
// The main dialog implements the view over its real controls; workflow tests use a recording one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

enum UpdateState : int32_t {
  Idle = 0,
  Checking = 1,
  UpdateAvailable = 2,
  Downloading = 3,
  ReadyToInstall = 4,
  Installing = 5,
  ManifestFailed = 6,
  DownloadFailed = 7,
  InstallFailed = 8,
  CheckFailed = 9,
};

// The workflow's one-shot timers: client wait, query retry, download retry.
constexpr UINT TIMER_CLIENT_WAIT = 10;
constexpr UINT TIMER_QUERY_RETRY = 11;
constexpr UINT TIMER_DOWNLOAD_RETRY = 12;

class IUpdateView {
 public:
  virtual ~IUpdateView() = default;

  // UI text `id` in the dialog's language (empty for an unknown id).
  virtual std::wstring Text(int id) const = 0;

  virtual void SetStatusText(const std::wstring& text) = 0;
  virtual void SetTrayTip(const std::wstring& text) = 0;
  // Adds the tray icon (when not yet shown) or removes it.
  virtual void ShowTrayIcon(bool show) = 0;
  // The information balloon: 300000 ms, information icon. An empty text dismisses a balloon.
  virtual void ShowTrayBalloon(const std::wstring& text, const std::wstring& title) = 0;

  virtual void SetActionButton(const std::wstring& caption, bool enabled) = 0;
  virtual void EnableActionButton(bool enabled) = 0;
  virtual void SetCancelButton(const std::wstring& caption, bool enabled) = 0;
  virtual void EnableCancelButton(bool enabled) = 0;
  virtual void FocusCancelButton() = 0;

  virtual void ShowProgress(bool visible) = 0;
  // 0 to 100; the bar's range is 1 to 100.
  virtual void SetProgress(int position) = 0;

  virtual void ClearReleaseNotes() = 0;
  virtual void AppendReleaseNotes(const std::wstring& text) = 0;
  // Clears the selection and gives the box the keyboard focus.
  virtual void FocusReleaseNotes() = 0;

  // A message box with caption text 1; returns the button pressed.
  virtual int ShowMessage(const std::wstring& text, UINT type) = 0;
  // Visibility flag 1, shown normally.
  virtual void ShowDialog() = 0;
  virtual void HideDialog() = 0;
  virtual bool DialogVisible() const = 0;
  virtual void BringToForeground() = 0;
  virtual void ShowPleaseWait() = 0;
  virtual void HidePleaseWait() = 0;

  // One-shot workflow timers. `periodMs` is the nominal period; the view runs it through the
  // process's time seam.
  virtual void StartTimer(UINT id, UINT periodMs) = 0;
  virtual void StopTimer(UINT id) = 0;
};
