/*
 * Tests the path and file helpers against real files in a temporary folder. It covers splitting
 * and joining paths, finding the install folder, checking existence, creating and deleting folder
 * trees, listing files and formatting a time. The two local helpers create empty files and tell
 * folders from files with direct Win32 calls, so the checks do not depend on the helpers under
 * test. Each test makes its own TempFolder, so no files carry over from one test to the next.
 */
#include "updater/base/file_helpers.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "tests/support/temp_folder.h"

namespace {

// Creates an empty file, or truncates an existing one. In a void helper a failed ASSERT only
// returns from the helper, so the calling test keeps running.
void Touch(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
}

// True only for an existing path with the directory bit set. A missing path gives
// INVALID_FILE_ATTRIBUTES and counts as no folder.
bool IsFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The split is at the last separator of either kind: "C:\\a/b\\c.txt" splits after "b". A path
// with no separator gives two empty strings, and a trailing separator gives an empty name.
TEST(SplitPath, Table) {
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    const wchar_t* name;
  } cases[] = {
      {L"C:\\a/b\\c.txt", L"C:\\a/b", L"c.txt"},
      {L"C:\\a\\b/c.txt", L"C:\\a\\b", L"c.txt"},
      {L"c.txt", L"", L""},
      {L"", L"", L""},
      {L"C:\\dir\\", L"C:\\dir", L""},
      {L"\\x", L"", L"x"},
  };
  for (const Case& c : cases) {
    // Both outputs start as "old", so each case proves SplitPath overwrites them, empty results
    // included.
    std::wstring folder = L"old", name = L"old";
    SplitPath(c.path, folder, name);
    EXPECT_EQ(c.folder, folder) << c.path;
    EXPECT_EQ(c.name, name) << c.path;
  }
}

// A non-empty main program folder is returned unchanged. An empty one falls back to the running
// executable's folder, which the test computes by cutting the module path at its last backslash.
TEST(GetInstallFolder, MainProgramFolderWinsOverOwnFolder) {
  EXPECT_EQ(L"C:\\Program Files\\Velmora", GetInstallFolder(L"C:\\Program Files\\Velmora"));
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring own(self);
  EXPECT_EQ(own.substr(0, own.rfind(L'\\')), GetInstallFolder(L""));
}

TEST(FileHelpers, ExistenceTests) {
  testsupport::TempFolder dir;
  Touch(dir.Path(L"f.txt"));
  EXPECT_TRUE(FileExists(dir.Path(L"f.txt")));
  EXPECT_FALSE(FileExists(dir.Path(L"missing.txt")));
  EXPECT_TRUE(DirectoryExists(dir.Root()));
  EXPECT_FALSE(DirectoryExists(dir.Path(L"missing")));
  // The plain file f.txt must not pass as a folder, even though the path exists.
  EXPECT_FALSE(DirectoryExists(dir.Path(L"f.txt")));
  // A file held without read sharing cannot be opened for reading: it does not count.
  HANDLE exclusive =
      CreateFileW(dir.Path(L"f.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
  EXPECT_FALSE(FileExists(dir.Path(L"f.txt")));
  CloseHandle(exclusive);
}

TEST(CreateDirectoryTree, MixedSeparatorsAndExistingLevels) {
  testsupport::TempFolder dir;
  // The levels after the root mix slashes, and each of x, x\\y and x\\y\\z is created in turn.
  EXPECT_TRUE(CreateDirectoryTree(dir.Root() + L"/x\\y/z"));
  EXPECT_TRUE(IsFolder(dir.Path(L"x")));
  EXPECT_TRUE(IsFolder(dir.Path(L"x\\y")));
  EXPECT_TRUE(IsFolder(dir.Path(L"x\\y\\z")));
  EXPECT_TRUE(CreateDirectoryTree(dir.Path(L"x\\y")));  // existing levels are skipped
  // A file in the way of a level makes creation fail.
  Touch(dir.Path(L"blocker"));
  EXPECT_FALSE(CreateDirectoryTree(dir.Path(L"blocker\\below")));
  // Also when the file holds the name of the last level: there is still no folder of that name.
  EXPECT_FALSE(CreateDirectoryTree(dir.Path(L"blocker")));
  Touch(dir.Path(L"x\\y\\file"));
  // The same file named with forward slashes still blocks creation, so both separators lead to the
  // same check.
  EXPECT_FALSE(CreateDirectoryTree(dir.Root() + L"/x/y/file"));
}

TEST(ListFilesRecursive, FindsEveryFileWithFullPath) {
  testsupport::TempFolder dir;
  ASSERT_TRUE(CreateDirectoryTree(dir.Path(L"a\\b")));
  ASSERT_TRUE(CreateDirectoryTree(dir.Path(L"empty")));
  Touch(dir.Path(L"top.dll"));
  Touch(dir.Path(L"a\\mid.txt"));
  Touch(dir.Path(L"a\\b\\deep.exe"));
  // The list starts with "kept" to show that entries are appended, not replaced. Only the appended
  // part is sorted, because the enumeration order is not fixed. The empty folder adds nothing, and
  // folders themselves are not listed.
  std::vector<std::wstring> files = {L"kept"};
  ListFilesRecursive(dir.Root(), files);
  std::sort(files.begin() + 1, files.end());
  std::vector<std::wstring> expected = {L"kept", dir.Path(L"a\\b\\deep.exe"),
                                        dir.Path(L"a\\mid.txt"), dir.Path(L"top.dll")};
  EXPECT_EQ(expected, files);
  files.clear();
  // A missing root adds no entries.
  ListFilesRecursive(dir.Path(L"missing"), files);
  EXPECT_TRUE(files.empty());
}

TEST(DeleteTree, RemovesNestedFoldersAndFiles) {
  testsupport::TempFolder dir;
  std::wstring root = dir.Path(L"update");
  ASSERT_TRUE(CreateDirectoryTree(root + L"\\sub\\subsub"));
  Touch(root + L"\\one.bin");
  Touch(root + L"\\sub\\two.bin");
  Touch(root + L"\\sub\\subsub\\three.bin");
  EXPECT_TRUE(DeleteTree(root));
  // Success means the root folder itself is gone too, not only its contents.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(root.c_str()));
  EXPECT_FALSE(DeleteTree(root));  // nothing left to remove
}

TEST(DeleteTree, FileHeldOpenKeepsFolderAndReportsFailure) {
  testsupport::TempFolder dir;
  std::wstring root = dir.Path(L"held");
  ASSERT_TRUE(CreateDirectoryTree(root));
  Touch(root + L"\\busy.dll");
  Touch(root + L"\\free.dll");
  // Share mode 0 keeps the file from being deleted while this handle is open.
  HANDLE held = CreateFileW((root + L"\\busy.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  // The failure is reported but deletion goes on: the free file is removed, and only the folder
  // holding the busy file stays.
  EXPECT_FALSE(DeleteTree(root));
  EXPECT_TRUE(IsFolder(root));
  EXPECT_FALSE(FileExists(root + L"\\free.dll"));
  CloseHandle(held);
}

TEST(JoinPath, OneSeparatorAndBackslashesBelowTheFolder) {
  // The relative part's separators become backslashes, and exactly one separator joins the two
  // parts. The folder part keeps its own slashes, and an empty folder gives the relative part with
  // no leading separator.
  EXPECT_EQ(L"C:\\a\\b\\c.dll", JoinPath(L"C:\\a", L"b/c.dll"));
  EXPECT_EQ(L"C:\\a\\b\\c.dll", JoinPath(L"C:\\a\\", L"b\\c.dll"));
  EXPECT_EQ(L"C:/a/update/x", JoinPath(L"C:/a/update/", L"x"));
  EXPECT_EQ(L"b\\c", JoinPath(L"", L"b/c"));
}

TEST(FormatDateTime, ShortDateAndTimeWithoutSeconds) {
  // With TZ set to UTC0 and _tzset called, local time equals UTC, so the expected SYSTEMTIME can
  // be written down directly. EXPECT failures do not return early, so the reset at the end always
  // runs.
  _putenv_s("TZ", "UTC0");
  _tzset();
  std::wstring text = FormatDateTime(1267187400);  // 2010-02-26 12:30:00
  SYSTEMTIME st{};
  st.wYear = 2010;
  st.wMonth = 2;
  st.wDay = 26;
  st.wDayOfWeek = 5;
  st.wHour = 12;
  st.wMinute = 30;
  wchar_t date[128], time[128];
  // The expected text comes from the same user-locale formatting calls, so the test holds whatever
  // date and time format the machine uses.
  GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 128);
  GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, nullptr, time, 128);
  EXPECT_EQ(std::wstring(date) + L" " + time, text);
  EXPECT_EQ(std::wstring::npos, text.find(L":00:00"));
  _putenv_s("TZ", "");
  _tzset();
}

}  // namespace
