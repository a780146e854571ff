/*
 * Keeps a stack of live application objects through g_current and m_previous, and records whether
 * this object started Windows Sockets, so that each successful startup is matched by exactly one
 * cleanup from ExitInstance or the destructor.
 */
#include "updater/framework/win_app.h"

#include <winsock2.h>

#include "updater/framework/dialog.h"

namespace framework {
namespace {

// Only the UI thread constructs and destroys application objects, before and after any worker.
CWinApp* g_current = nullptr;

}  // namespace

CWinApp::CWinApp() : m_instance(GetModuleHandleW(nullptr)), m_previous(g_current) {
  g_current = this;
}

CWinApp::~CWinApp() {
  StopSockets();
  // Restores the previous object only when this one is on top; an out-of-order destruction leaves
  // the current pointer alone.
  if (g_current == this) g_current = m_previous;
}

CWinApp* CWinApp::Current() { return g_current; }

bool CWinApp::InitInstance() { return true; }

int CWinApp::ExitInstance() {
  StopSockets();
  return 0;
}

HWND CWinApp::MainWindowHandle() const {
  return m_mainWindow ? m_mainWindow->GetSafeHwnd() : nullptr;
}

bool CWinApp::SocketStartup() {
  if (m_socketsStarted) return true;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // WSAStartup can succeed with a lower version, and that success still needs its own WSACleanup.
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return false;
  }
  m_socketsStarted = true;
  return true;
}

void CWinApp::StopSockets() {
  if (m_socketsStarted) WSACleanup();
  m_socketsStarted = false;
}

int RunApplication(CWinApp& app, HINSTANCE instance, const wchar_t* arguments) {
  if (instance) app.m_instance = instance;
  app.m_arguments = arguments ? arguments : L"";
  if (app.InitInstance() && IsWindow(app.MainWindowHandle())) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Re-read on each pass, because the main window can be replaced or destroyed while the loop
      // runs.
      HWND main = app.MainWindowHandle();
      if (main && IsDialogMessageW(main, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // Runs also when InitInstance fails or leaves no window.
  return app.ExitInstance();
}

}  // namespace framework
