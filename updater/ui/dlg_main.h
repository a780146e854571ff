// The updater's main dialog (template 102). It marks itself as the running updater, takes the
// instance handshake from a second updater, and is where the update workflow lives.
#pragma once

#include <windows.h>

#include <optional>

#include "updater/app/instance_handshake.h"
#include "updater/framework/dialog.h"

class CVelupdaterApp;

// Posted to the dialog to start the main client after a delay (also when the configuration
// worker cannot be started).
constexpr UINT UM_LAUNCH_CLIENT = WM_USER + 102;

class CDlgMain : public framework::CDialog, private IHandshakeReceiver {
 public:
  enum { IDD = 102 };

  explicit CDlgMain(CVelupdaterApp& app);

  // 0 keeps the dialog hidden until the tray icon or a handshake shows it.
  void SetVisibility(int visible) { m_visible = visible; }
  int Visibility() const { return m_visible; }

 protected:
  bool OnInitDialog() override;
  void OnCancel() override;
  std::optional<LRESULT> WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  // IHandshakeReceiver
  void ShowForHandshake() override;
  void RestartUpdateCheck() override;
  void StartConfigureForHandshake() override;

  // Workflow entry points, filled in by the update workflow.
  void BeginCheck();
  bool StartConfigurationWorker();

  CVelupdaterApp& m_app;
  int m_visible = 1;
  bool m_marked = false;
};
