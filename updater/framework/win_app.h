// The application object of a dialog program and the process entry that drives it. A program
// derives one class from CWinApp, constructs one instance in its entry point and hands it to
// RunApplication, which calls InitInstance, runs a message loop only when InitInstance leaves a
// main window behind, and always finishes with ExitInstance.
#pragma once

#include <windows.h>

#include <string>

#include "updater/framework/unique_handle.h"

namespace framework {

class CDialog;

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The application object of this process (the one most recently constructed and still alive).
  static CWinApp* Current();

  // Returns false to end the process without a message loop. The framework's own part has
  // nothing that can fail.
  virtual bool InitInstance();
  // Releases what the framework itself set up; the result is the process exit status.
  virtual int ExitInstance();

  HINSTANCE Instance() const { return m_instance; }
  // The command line without the program name, as the process entry received it.
  const std::wstring& ArgumentString() const { return m_arguments; }

  // The window whose lifetime is the program's; null while none exists.
  CDialog* MainWindow() const { return m_mainWindow; }
  HWND MainWindowHandle() const;
  void SetMainWindow(CDialog* window) { m_mainWindow = window; }

  // Windows Sockets 2.2 for the life of the application object.
  bool SocketStartup();
  // Registry key name under which profile settings would be kept.
  void SetRegistryKey(const wchar_t* name) { m_registryKey = name ? name : L""; }
  const std::wstring& RegistryKey() const { return m_registryKey; }

 private:
  friend int RunApplication(CWinApp& app, HINSTANCE instance, const wchar_t* arguments);

  void StopSockets();

  HINSTANCE m_instance = nullptr;
  std::wstring m_arguments;
  CDialog* m_mainWindow = nullptr;
  std::wstring m_registryKey;
  bool m_socketsStarted = false;
  CWinApp* m_previous = nullptr;
};

// The process entry: InitInstance, then a message loop while a main window exists, then
// ExitInstance, whose result is returned as the exit status.
int RunApplication(CWinApp& app, HINSTANCE instance, const wchar_t* arguments);

}  // namespace framework
