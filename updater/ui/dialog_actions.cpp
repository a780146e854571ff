#include "updater/ui/dialog_actions.h"

#include "updater/base/ui_texts.h"

ActionStep ChooseAction(const std::wstring& caption, UpdateState state,
                        const std::wstring& language) {
  if (caption == GetUiText(5, language)) return ActionStep::kQueueDownloads;
  if (caption == GetUiText(7, language)) return ActionStep::kInstall;
  if (caption != GetUiText(6, language)) return ActionStep::kNothing;
  switch (state) {
    case ManifestFailed:
      return ActionStep::kFetchManifest;
    case DownloadFailed:
      return ActionStep::kQueueDownloads;
    case InstallFailed:
      return ActionStep::kInstall;
    case CheckFailed:
      return ActionStep::kBeginCheck;
    default:
      return ActionStep::kNothing;
  }
}

bool IsTrayActivation(LPARAM mouseMessage) {
  UINT message = static_cast<UINT>(mouseMessage);
  return (message >= WM_LBUTTONDOWN && message <= WM_RBUTTONDBLCLK) || message == kBalloonClick;
}

bool CancelNeedsQuestion(UpdateState state) { return state != Idle; }

bool IsAboutCommand(WPARAM command) { return (command & 0xFFF0) == IDM_ABOUTBOX; }

bool AddAboutItem(HMENU systemMenu, const std::wstring& aboutText) {
  if (!systemMenu || aboutText.empty()) return false;
  AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
  return AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, (aboutText + L"(&A)...").c_str()) != 0;
}
