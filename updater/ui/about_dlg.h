// The About dialog (template 100): the updater's name and the version of the running program.
#pragma once

#include <functional>
#include <string>

#include "updater/framework/dialog.h"

class CAboutDlg : public framework::CDialog {
 public:
  enum { IDD = 100 };

  // Where the program's own file path comes from; false when it cannot be read.
  using ModulePathFunction = std::function<bool(std::wstring* path)>;

  explicit CAboutDlg(std::wstring language, ModulePathFunction modulePath = &OwnModulePath);

  // The running program's full path; false when it cannot be read whole.
  static bool OwnModulePath(std::wstring* path);

 protected:
  bool OnInitDialog() override;

 private:
  std::wstring m_language;
  ModulePathFunction m_modulePath;
};

// "<text 1> <text 42> <version>" for the program at `modulePath`.
std::wstring AboutVersionLine(const std::wstring& language, const std::wstring& modulePath);
