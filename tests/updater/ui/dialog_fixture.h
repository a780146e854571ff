// Shared set-up of the dialog tests: the window classes the dialogs need, an application object,
// and a main dialog created modeless with its tray calls and its workers' calls recorded.
#pragma once
#include <windows.h>
// commctrl.h needs the types of windows.h.
#include <commctrl.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/win_ui.h"
#include "tests/updater/ui/tray_recorder.h"
#include "tests/updater/workflow/recording_transport.h"
#include "updater/app/velupdater_app.h"
#include "updater/base/ui_texts.h"
#include "updater/framework/text_encoding.h"
#include "updater/ui/dlg_main.h"

namespace testsupport {

// Common controls and the rich-edit 2.0 classes, as start-up provides them to the program.
inline void PrepareDialogClasses() {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), 0xFF};
  InitCommonControlsEx(&controls);
  static HMODULE richEdit = LoadLibraryW(L"RICHED20.DLL");
  (void)richEdit;
}

inline std::wstring WindowText(HWND window) {
  wchar_t buffer[512] = {};
  GetWindowTextW(window, buffer, 512);
  return buffer;
}

inline RECT RectInParent(HWND control) {
  RECT r = {};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

inline std::string Utf8(const std::wstring& text) { return framework::ToMultiByte(text, CP_UTF8); }

class MainDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareDialogClasses(); }

  void TearDown() override {
    if (dialog) dialog->DestroyWindow();
    dialog.reset();
    PumpPending();
  }

  // A main dialog as start-up would run it, but modeless, so the test keeps the thread.
  HWND Open(int launchMode, int visibility, const std::wstring& language = L"chs") {
    app.Launch().launchMode = launchMode;
    dialog = std::make_unique<CDlgMain>(app, &transport);
    dialog->SetVisibility(visibility);
    dialog->SetUiLanguage(language);
    dialog->Tray().SetNotifyFunction(tray.Function());
    EXPECT_TRUE(dialog->Create(nullptr));
    PumpPending();
    return dialog->GetSafeHwnd();
  }
  HWND Item(int id) const { return GetDlgItem(dialog->GetSafeHwnd(), id); }
  // A rectangle of the template, in dialog units, as pixels of this dialog.
  RECT TemplateRect(int x, int y, int w, int h) const {
    RECT r = {x, y, x + w, y + h};
    MapDialogRect(dialog->GetSafeHwnd(), &r);
    return r;
  }

  CVelupdaterApp app{nullptr};
  TrayRecorder tray;
  // No dialog of these tests reaches a real update service.
  RecordingTransport transport;
  std::unique_ptr<CDlgMain> dialog;
};

}  // namespace testsupport
