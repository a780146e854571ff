/*
 * Holds the main dialog's small tests on tray mouse messages, update states and system-menu
 * commands, and adds the About item to the system menu.
 */
#include "updater/ui/dialog_actions.h"

bool IsTrayActivation(LPARAM mouseMessage) {
  UINT message = static_cast<UINT>(mouseMessage);
  // The range covers left and right button down, up and double-click; mouse moves and the middle
  // button do not bring the dialog up.
  return (message >= WM_LBUTTONDOWN && message <= WM_RBUTTONDBLCLK) || message == kBalloonClick;
}

bool CancelNeedsQuestion(UpdateState state) { return state != Idle; }

// The low four bits are masked off because the system may use them, so 0x0013 also counts as the
// About command.
bool IsAboutCommand(WPARAM command) { return (command & 0xFFF0) == IDM_ABOUTBOX; }

bool AddAboutItem(HMENU systemMenu, const std::wstring& aboutText) {
  if (!systemMenu || aboutText.empty()) return false;
  // The separator is appended without checking its result; only the About item's result is
  // returned.
  AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
  return AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, (aboutText + L"(&A)...").c_str()) != 0;
}
