// velupdater.exe: the application object runs start-up, and start-up runs the main dialog.
#include <windows.h>

#include "updater/app/velupdater_app.h"
#include "updater/framework/win_app.h"
#include "updater/ui/dlg_main.h"

namespace {

void RunMainDialog(CVelupdaterApp& app, int visibility) {
  CDlgMain dialog(app);
  dialog.SetVisibility(visibility);
  app.SetMainWindow(&dialog);
  dialog.DoModal();
  app.SetMainWindow(nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR arguments, int) {
  CVelupdaterApp app(&RunMainDialog);
  return framework::RunApplication(app, instance, arguments);
}
