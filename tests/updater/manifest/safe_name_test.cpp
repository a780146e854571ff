/*
 * Table tests for IsSafeRelativePath, which accepts only relative paths whose components, split at
 * either slash, are plain names, and for IsSafeFileName, which also refuses any separator. Refused
 * cases include roots, UNC prefixes, drive letters, streams, dot components, empty components,
 * trailing dots or spaces, reserved characters and reserved device names. Names that only begin
 * with a device name, such as nullx.dll or com10.txt, are accepted.
 */
#include "updater/manifest/safe_name.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeName, RelativePaths) {
  struct Case {
    const wchar_t* path;
    bool safe;
  } cases[] = {
      {L"Velmora.exe", true},
      {L"bin/core.dll", true},
      {L"bin\\core.dll", true},
      {L"res/\u8d44\u6e90/a b.dat", true},
      {L".hidden/x", true},
      {L"a..b", true},
      {L"nullx.dll", true},
      {L"com10.txt", true},
      {L"", false},
      {L"/etc/passwd", false},           // absolute
      {L"\\Windows\\x.dll", false},      // rooted
      {L"\\\\server\\share\\x", false},  // UNC
      {L"//server/share/x", false},
      {L"C:\\Windows\\x.dll", false},  // drive letter
      {L"C:x.dll", false},             // drive-relative
      {L"a.dll:stream", false},        // alternate data stream
      {L"../x.dll", false},
      {L"bin/../../x.dll", false},
      {L"bin\\..\\..\\x.dll", false},
      {L"..", false},
      {L"bin/./x", false},
      {L"bin//x", false},  // empty component
      {L"bin/", false},
      {L".. /x", false},  // Windows drops the trailing space: ".."
      {L"... /x", false},
      {L"bin./x", false},
      {L"x.dll.", false},
      {L"x.dll ", false},
      {L"a\tb", false},
      {L"a?b", false},
      {L"a*b", false},
      {L"a|b", false},
      {L"a<b", false},
      {L"a\"b", false},
      {L"CON", false},
      {L"bin/nul.txt", false},
      {L"Aux.dll", false},
      {L"lpt1", false},
      {L"COM9.log", false},
      {L"com\u00b9", false},
      {L"prn .txt", false},
  };
  // Device names are refused in any case, with an extension, or with a trailing space before the
  // extension, and also as the last component of a longer path.
  for (const Case& c : cases) EXPECT_EQ(c.safe, IsSafeRelativePath(c.path)) << c.path;
}

TEST(SafeName, FileNames) {
  struct Case {
    const wchar_t* name;
    bool safe;
  } cases[] = {
      {L"VelmoraSetup.exe", true},
      {L"setup 1.4.5.exe", true},
      {L"bin/setup.exe", false},
      {L"bin\\setup.exe", false},
      {L"..\\setup.exe", false},
      {L"C:setup.exe", false},
      {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.safe, IsSafeFileName(c.name)) << c.name;
}

}  // namespace
