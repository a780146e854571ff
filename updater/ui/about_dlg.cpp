/*
 * Shows the About dialog, whose title, button text and version line come from the UI text table in
 * the chosen language. The program path comes from a replaceable function, so tests can substitute
 * one; when no path is available the version control keeps the text from the template.
 */
#include "updater/ui/about_dlg.h"

#include "updater/base/ui_texts.h"
#include "updater/manifest/versions.h"

namespace {

constexpr int IDC_ABOUT_VERSION = 1006;
constexpr DWORD kModulePathChars = 260;

}  // namespace

CAboutDlg::CAboutDlg(std::wstring language, ModulePathFunction modulePath)
    : framework::CDialog(IDD),
      m_language(std::move(language)),
      m_modulePath(std::move(modulePath)) {}

bool CAboutDlg::OwnModulePath(std::wstring* path) {
  wchar_t buffer[kModulePathChars] = {};
  // The result is the number of characters copied; a value equal to the buffer size means the path
  // was cut. For example, a 300-character path returns 260 and is rejected.
  DWORD length = GetModuleFileNameW(nullptr, buffer, kModulePathChars);
  // A path cut to the buffer names no file.
  if (length == 0 || length >= kModulePathChars) return false;
  path->assign(buffer, length);
  return true;
}

std::wstring AboutVersionLine(const std::wstring& language, const std::wstring& modulePath) {
  return GetUiText(1, language) + L" " + GetUiText(42, language) + L" " +
         GetFileVersionText(modulePath);
}

bool CAboutDlg::OnInitDialog() {
  HWND window = GetSafeHwnd();
  SetWindowTextW(window, GetUiText(40, m_language).c_str());
  SetDlgItemTextW(window, IDOK, GetUiText(3, m_language).c_str());
  std::wstring path;
  // Without a path function, or when it fails, the version line is skipped.
  if (m_modulePath && m_modulePath(&path)) {
    SetDlgItemTextW(window, IDC_ABOUT_VERSION, AboutVersionLine(m_language, path).c_str());
  }
  return true;
}
