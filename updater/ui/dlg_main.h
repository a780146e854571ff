// The updater's main dialog (template 102): release notes, status line, progress bar, action and
// Cancel buttons, two links, the tray icon and the please-wait dialog. It marks itself as the
// running updater, takes the instance handshake from a second updater, and carries the update
// cycle: it is the cycle's view (IUpdateView), owns the cycle's host (CAppWorkflowHost, the
// program around it), and forwards its buttons, timers and worker messages to the cycle
// (dlg_main_workflow.cpp).
#pragma once

#include <richedit.h>
#include <windows.h>

#include <optional>
#include <string>

#include "updater/app/app_workflow_host.h"
#include "updater/app/instance_handshake.h"
#include "updater/base/window_messages.h"
#include "updater/framework/dialog.h"
#include "updater/ui/dlg_install.h"
#include "updater/ui/hyperlink.h"
#include "updater/ui/tray_icon.h"
#include "updater/ui/win_handles.h"
#include "updater/workflow/configuration_worker.h"
#include "updater/workflow/net_transport.h"
#include "updater/workflow/update_cycle.h"
#include "updater/workflow/update_view.h"

class CVelupdaterApp;

class CDlgMain : public framework::CDialog, public IUpdateView, private IHandshakeReceiver {
 public:
  enum { IDD = 102 };

  // `transport` replaces the real service query and download worker (tests); null for the real
  // ones.
  explicit CDlgMain(CVelupdaterApp& app, IUpdateTransport* transport = nullptr);
  ~CDlgMain() override;

  // 0 keeps the dialog hidden until the tray icon or a handshake shows it.
  void SetVisibility(int visible) { m_visible = visible; }
  int Visibility() const { return m_visible; }

  // The language of every text the dialog shows: the application's UI language unless another
  // is set before the dialog is created.
  void SetUiLanguage(const std::wstring& language) {
    m_language = language;
    m_host.SetUiLanguage(language);
  }
  std::wstring Text(int id) const override;

  UpdateState State() const { return m_cycle.State(); }
  void SetState(UpdateState state) { m_cycle.SetState(state); }
  bool Closing() const { return m_cycle.Closing(); }

  CTrayIcon& Tray() { return m_tray; }
  CHyperLink& HomePageLink() { return m_homeLink; }
  CHyperLink& ManualDownloadLink() { return m_manualLink; }
  CEMDlgInstall& PleaseWait() { return m_pleaseWait; }
  const std::wstring& UpdateFolder() const { return m_updateFolder; }

  // Adds the tray icon (resource 131, or 130 on old shells) or removes it.
  void ShowTrayIcon(bool show) override;

  // IUpdateView over the dialog's controls.
  void SetStatusText(const std::wstring& text) override;
  void SetTrayTip(const std::wstring& text) override;
  void ShowTrayBalloon(const std::wstring& text, const std::wstring& title) override;
  void SetActionButton(const std::wstring& caption, bool enabled) override;
  void EnableActionButton(bool enabled) override;
  void SetCancelButton(const std::wstring& caption, bool enabled) override;
  void EnableCancelButton(bool enabled) override;
  void FocusCancelButton() override;
  void ShowProgress(bool visible) override;
  void SetProgress(int position) override;
  void ClearReleaseNotes() override;
  void AppendReleaseNotes(const std::wstring& text) override;
  void FocusReleaseNotes() override;
  int ShowMessage(const std::wstring& text, UINT type) override;
  void ShowDialog() override;
  void HideDialog() override;
  bool DialogVisible() const override;
  void BringToForeground() override;
  void ShowPleaseWait() override;
  void HidePleaseWait() override;
  void StartTimer(UINT id, UINT periodMs) override;
  void StopTimer(UINT id) override;

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  std::optional<LRESULT> WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  // Initialisation pieces, in the order they run.
  void AddAboutMenuItem();
  void SetWindowIcons();
  void PrepareProgressBar();
  void LayoutHomePageLine();
  void LayoutManualDownloadLine();

  void OnActionButton();
  void OnCancelButton();
  void OnTrayNotify(LPARAM mouseMessage);
  void OnDestroy();
  std::optional<LRESULT> OnPaint();
  std::optional<LRESULT> OnSysCommand(WPARAM command);

  // IHandshakeReceiver
  void ShowForHandshake() override;
  void RestartUpdateCheck() override;
  void StartConfigureForHandshake() override;
  // Handshake 202 once the cycle lets it run: clear the pending flag and start the worker.
  void ApplyUpdateFolderNow();

  // The update cycle's entry points as the window reaches them (dlg_main_workflow.cpp).
  void PrepareWorkers();
  void StopWorkers();
  void ClearDownloadData();
  void BeginCheck();
  bool StartConfigurationWorker();
  LRESULT OnDownloadEvent(WPARAM code, LPARAM job);
  void OnServiceAnswer(WPARAM result, LPARAM answer);
  void OnLaunchClient(WPARAM delayMs);
  void OnWorkflowTimer(UINT id);

  CVelupdaterApp& m_app;
  std::wstring m_language;
  int m_visible = 1;
  bool m_marked = false;
  UniqueIcon m_bigIcon;
  UniqueIcon m_smallIcon;
  UniqueIcon m_trayImage;
  CTrayIcon m_tray;
  UINT m_taskbarCreated = 0;
  std::wstring m_updateFolder;
  CHyperLink m_homeLink;
  CHyperLink m_manualLink;
  CEMDlgInstall m_pleaseWait;
  HWND m_status = nullptr;
  HWND m_progress = nullptr;
  HWND m_notes = nullptr;
  HWND m_action = nullptr;
  CHARRANGE m_savedSelection = {0, 0};

  // The update cycle, its host and its workers. Host and transport come first: the cycle refers
  // to them.
  CAppWorkflowHost m_host;
  CNetTransport m_netTransport;
  IUpdateTransport& m_transport;
  CUpdateCycle m_cycle;
  CConfigurationWorker m_configurationWorker;
};
