// A fresh folder under the temporary path, deleted with everything in it at the end of scope.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace testsupport {

class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    for (unsigned i = 0; i < 1000 && m_path.empty(); ++i) {
      std::wstring candidate = std::wstring(base) + L"velmora-test-" +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount() + i);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) m_path = candidate;
    }
  }
  ~TempFolder() {
    if (!m_path.empty()) Remove(m_path);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& Root() const { return m_path; }
  std::wstring Path(const std::wstring& relative) const { return m_path + L"\\" + relative; }

 private:
  static void Remove(const std::wstring& folder) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = d.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring full = folder + L"\\" + name;
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          Remove(full);
        else
          DeleteFileW(full.c_str());
      } while (FindNextFileW(h, &d));
      FindClose(h);
    }
    RemoveDirectoryW(folder.c_str());
  }
  std::wstring m_path;
};

}  // namespace testsupport
#endif
