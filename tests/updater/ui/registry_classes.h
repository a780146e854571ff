// A private stand-in for HKEY_CLASSES_ROOT under HKEY_CURRENT_USER, removed at the end of scope,
// so browser look-ups can be tested without touching the prefix's real file associations.
#pragma once
#include <windows.h>

#include <string>

namespace testsupport {

class RegistryClasses {
 public:
  RegistryClasses() {
    m_path = L"Software\\VelmoraTests\\Classes-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++Counter());
    RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &m_root, nullptr);
  }
  ~RegistryClasses() {
    if (m_root) RegCloseKey(m_root);
    RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
  }
  RegistryClasses(const RegistryClasses&) = delete;
  RegistryClasses& operator=(const RegistryClasses&) = delete;

  HKEY Root() const { return m_root; }

  // Sets the default value of `subKey` (created when missing), as `type` (REG_SZ or
  // REG_EXPAND_SZ).
  void Set(const std::wstring& subKey, const std::wstring& value, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(m_root, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

 private:
  static int& Counter() {
    static int counter = 0;
    return counter;
  }
  std::wstring m_path;
  HKEY m_root = nullptr;
};

}  // namespace testsupport
