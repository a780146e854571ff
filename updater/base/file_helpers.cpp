/*
 * File-system and path helpers built on the Win32 wide-character API. Folder walks go through
 * ForEachEntry, which owns its search through FindHandle and passes each entry except "." and ".."
 * to a callback. ListFilesRecursive and DeleteTree recurse depth first through it. Folders from
 * GetInstallFolder and GetTemporaryFolder carry no trailing separator, and JoinPath adds exactly
 * one.
 */
#include "updater/base/file_helpers.h"

#include <windows.h>

#include <ctime>

namespace {

// Owns a FindFirstFileW search.
class FindHandle {
 public:
  FindHandle(const std::wstring& pattern, WIN32_FIND_DATAW& data)
      : m_handle(FindFirstFileW(pattern.c_str(), &data)) {}
  ~FindHandle() {
    // FindFirstFileW reports failure as INVALID_HANDLE_VALUE, which must not reach FindClose.
    if (valid()) FindClose(m_handle);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
  bool next(WIN32_FIND_DATAW& data) { return FindNextFileW(m_handle, &data) != FALSE; }

 private:
  HANDLE m_handle;
};

bool IsDotEntry(const WIN32_FIND_DATAW& d) {
  return wcscmp(d.cFileName, L".") == 0 || wcscmp(d.cFileName, L"..") == 0;
}

bool IsFolder(const WIN32_FIND_DATAW& d) {
  return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Calls visit(fullPath, isFolder) for every entry of `folder` except "." and "..".
template <typename Visit>
void ForEachEntry(const std::wstring& folder, Visit visit) {
  WIN32_FIND_DATAW data;
  FindHandle find(folder + L"\\*.*", data);
  if (!find.valid()) return;
  // A do-while is needed because FindFirstFileW has already filled `data` with the first entry.
  do {
    if (!IsDotEntry(data)) visit(folder + L"\\" + data.cFileName, IsFolder(data));
  } while (find.next(data));
}

}  // namespace

std::wstring GetInstallFolder(const std::wstring& mainProgramFolder) {
  if (!mainProgramFolder.empty()) return mainProgramFolder;
  wchar_t path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // GetModuleFileNameW returns MAX_PATH when it truncates, so the length is capped at what the
  // buffer holds.
  std::wstring own(path, n < MAX_PATH ? n : MAX_PATH);
  size_t slash = own.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : own.substr(0, slash);
}

std::wstring GetTemporaryFolder() {
  wchar_t path[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  // GetTempPathW returns the needed size, which is above MAX_PATH, when the buffer is too small,
  // and 0 on failure; both give an empty folder. Trailing separators are then stripped, so
  // "C:\Temp\" becomes "C:\Temp".
  std::wstring folder(path, n <= MAX_PATH ? n : 0);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

bool FileExists(const std::wstring& path) {
  // Any path that cannot be opened for reading with read sharing counts as missing, including a
  // file another process holds without read sharing.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool DirectoryExists(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  // A file of that name yields no match for "<path>\*", so only a folder that can be searched
  // reports true.
  FindHandle find(path + L"\\*", data);
  return find.valid();
}

bool CreateDirectoryTree(const std::wstring& path) {
  std::wstring built;
  size_t start = 0;
  // The "<=" lets a trailing separator leave one empty last level, which is skipped. Trace
  // "C:\a\b": "C:" is kept as the drive, then "C:\a" and "C:\a\b" are created if missing. "\a"
  // starts with an empty level and builds "\a".
  while (start <= path.size()) {
    size_t sep = path.find_first_of(L"\\/", start);
    std::wstring level =
        path.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start);
    if (!built.empty() || start > 0) built += L'\\';
    built += level;
    // A drive ("C:") or an empty level (leading or doubled separator) is not created.
    bool creatable = !level.empty() && !(level.size() == 2 && level[1] == L':');
    if (creatable && !DirectoryExists(built)) {
      // A file that holds the level's name makes creation fail with "already exists"; the
      // level is still no folder, so nothing below it can be created.
      DWORD attributes = GetFileAttributesW(built.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
      if (!CreateDirectoryW(built.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    }
    if (sep == std::wstring::npos) break;
    start = sep + 1;
  }
  return true;
}

void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name) {
  size_t sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos) {
    folder.clear();
    name.clear();
    return;
  }
  folder = path.substr(0, sep);
  name = path.substr(sep + 1);
}

void ListFilesRecursive(const std::wstring& folder, std::vector<std::wstring>& files) {
  ForEachEntry(folder, [&files](const std::wstring& path, bool isFolder) {
    if (isFolder)
      ListFilesRecursive(path, files);
    else
      files.push_back(path);
  });
}

bool DeleteTree(const std::wstring& folder) {
  // Failures to delete single entries are ignored. Anything left behind makes the final
  // RemoveDirectoryW fail, and that becomes the result.
  ForEachEntry(folder, [](const std::wstring& path, bool isFolder) {
    if (isFolder)
      DeleteTree(path);
    else
      DeleteFileW(path.c_str());
  });
  return RemoveDirectoryW(folder.c_str()) != FALSE;
}

std::wstring FormatDateTime(int64_t seconds) {
  __time64_t t = seconds;
  tm local{};
  if (_localtime64_s(&local, &t) != 0) return std::wstring();
  // The local time is copied into a SYSTEMTIME because the locale formatting calls take that form.
  // A time that _localtime64_s rejects gives an empty string.
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(local.tm_year + 1900);
  st.wMonth = static_cast<WORD>(local.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  st.wDay = static_cast<WORD>(local.tm_mday);
  st.wHour = static_cast<WORD>(local.tm_hour);
  st.wMinute = static_cast<WORD>(local.tm_min);
  st.wSecond = static_cast<WORD>(local.tm_sec);
  wchar_t date[128] = {};
  wchar_t time[128] = {};
  GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE | LOCALE_USE_CP_ACP, &st, nullptr, date, 128);
  GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, nullptr, time, 128);
  return std::wstring(date) + L" " + time;
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& relative) {
  std::wstring tail = relative;
  for (wchar_t& c : tail)
    if (c == L'/') c = L'\\';
  if (folder.empty()) return tail;
  const wchar_t last = folder.back();
  // For example, "C:\App\" with "data/x.bin" gives "C:\App\data\x.bin", and "C:\App" gives the
  // same.
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + tail;
}
