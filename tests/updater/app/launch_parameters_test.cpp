/*
 * Tests how ParseLaunchCommandLine fills LaunchParameters. It reads a |-separated key=value
 * argument string, and it falls back to the space-separated positional command line when no key is
 * found. Expected holds the values a field keeps when it is not given. With derives a case's
 * expectation from those defaults through one captureless lambda. ExpectFields compares all six
 * fields, so every case also proves that untouched fields kept their defaults.
 * ParseKeyValueArguments and ParsePositionalCommandLine are also checked directly for how they
 * split text.
 */
#include "updater/app/launch_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/debug_capture.h"
#include "tests/support/debug_text.h"

namespace {

// Joined to the arguments with a space, this becomes the first positional entry if parsing falls
// back to that form.
const wchar_t kOwnPath[] = L"C:\\Up\\velupdater.exe";

// Defaults: the built-in code and the name Velmora.exe, an empty folder and title, and a zero
// handle and mode.
struct Expected {
  std::wstring code = kBuiltInVerificationCode;
  std::wstring folder;
  std::wstring name = L"Velmora.exe";
  std::wstring title;
  int32_t handle = 0;
  int32_t mode = 0;
};

void ExpectFields(const LaunchParameters& p, const Expected& e) {
  EXPECT_EQ(p.verificationCode, e.code);
  EXPECT_EQ(p.mainProgramFolder, e.folder);
  EXPECT_EQ(p.mainProgramName, e.name);
  EXPECT_EQ(p.mainWindowTitle, e.title);
  EXPECT_EQ(p.launchingWindowHandle, e.handle);
  EXPECT_EQ(p.launchMode, e.mode);
}

// A captureless lambda converts to this function pointer, so each case can state just the fields
// it changes.
Expected With(void (*change)(Expected&)) {
  Expected e;
  change(e);
  return e;
}

struct KeyValueCase {
  const char* what;
  std::wstring arguments;
  Expected expected;
};

TEST(LaunchParametersTest, KeyValueForm) {
  const std::wstring longTitle(2000, L'a');
  const KeyValueCase cases[] = {
      {"mode alone", L"mode=1", With([](Expected& e) { e.mode = 1; })},
      {"path with * for spaces", L"path=C:\\Program*Files\\Velmora\\Velmora.exe",
       With([](Expected& e) { e.folder = L"C:\\Program Files\\Velmora"; })},
      {"all five", L"auth=abc|path=C:\\A\\Client.exe|wnd=My Title|handle=1312|mode=3",
       With([](Expected& e) {
         e.code = L"abc";
         // The path is split at its last backslash: C:\A\Client.exe gives folder C:\A and name
         // Client.exe.
         e.folder = L"C:\\A";
         e.name = L"Client.exe";
         e.title = L"My Title";
         e.handle = 1312;
         e.mode = 3;
       })},
      {"any order", L"mode=2|auth=z", With([](Expected& e) {
         e.mode = 2;
         e.code = L"z";
       })},
      {"last value keeps trailing spaces", L"mode=1|wnd=Title  ", With([](Expected& e) {
         e.mode = 1;
         // The last value runs to the end of the text, so its two trailing spaces stay.
         e.title = L"Title  ";
       })},
      {"path without backslash", L"path=Velmora2.exe|mode=1",
       With([](Expected& e) { e.mode = 1; })},
      {"path with its only backslash first", L"path=\\Velmora2.exe|mode=1",
       With([](Expected& e) { e.mode = 1; })},
      {"key found inside an earlier value", L"auth=xmode=2|mode=4", With([](Expected& e) {
         // The search finds "mode=" inside auth's value first, so mode reads 2, not 4, while auth
         // still takes everything up to the next |.
         e.code = L"xmode=2";
         e.mode = 2;
       })},
      {"non-numeric handle and mode", L"handle=abc|mode=x1", Expected{}},
      {"numbers with blanks, sign and tail", L"handle= -12|mode=+3rd", With([](Expected& e) {
         // " -12" reads past the leading blank and keeps its sign. "+3rd" reads 3 and stops at r.
         // Non-numbers give 0, and 99999999999 clamps to 2147483647.
         e.handle = -12;
         e.mode = 3;
       })},
      {"handle beyond 32 bits is clamped", L"handle=99999999999",
       With([](Expected& e) { e.handle = 2147483647; })},
      {"empty value", L"auth=|mode=1", With([](Expected& e) {
         // The key alone overrides the built-in code, even with an empty value.
         e.code = L"";
         e.mode = 1;
       })},
      {"keys are case-sensitive (falls back to the positional form)", L"MODE=1",
       With([](Expected& e) { e.code = L"MODE=1"; })},
  };
  for (const KeyValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchParameters p;
    // The full command line is the program path plus the arguments, the shape the positional
    // fallback reads.
    ParseLaunchCommandLine(c.arguments, std::wstring(kOwnPath) + L" " + c.arguments, p);
    ExpectFields(p, c.expected);
  }
}

// The 5000-character value is cut to 1023, and mode=1 after it is still found.
TEST(LaunchParametersTest, KeyValueValueIsCutAt1023Characters) {
  LaunchParameters p;
  std::wstring arguments = L"wnd=" + std::wstring(5000, L'x') + L"|mode=1";
  ParseLaunchCommandLine(arguments, arguments, p);
  EXPECT_EQ(p.mainWindowTitle, std::wstring(1023, L'x'));
  EXPECT_EQ(p.launchMode, 1);
}

TEST(LaunchParametersTest, KeyValueParserReportsNothingWithoutKeys) {
  // Empty or keyless text yields no pairs.
  EXPECT_TRUE(ParseKeyValueArguments(L"", LaunchKeys()).empty());
  EXPECT_TRUE(ParseKeyValueArguments(L"a b c", LaunchKeys()).empty());
  // Each pair keeps its key with the = sign.
  std::vector<KeyValue> found = ParseKeyValueArguments(L"mode=1|auth=q", LaunchKeys());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], KeyValue(L"auth=", L"q"));  // key order, not text order
  EXPECT_EQ(found[1], KeyValue(L"mode=", L"1"));
}

struct PositionalCase {
  const char* what;
  std::wstring commandLine;
  std::vector<std::wstring> entries;
  Expected expected;
};

// The positional form splits on spaces into entries. The third entry, the program path, may hold
// spaces, because it runs through ".exe". Entries two to six become code, path, title, handle and
// mode.
TEST(LaunchParametersTest, PositionalForm) {
  const PositionalCase cases[] = {
      {"six entries, path with spaces",
       L"C:\\Up\\velupdater.exe CODE C:\\Program Files\\Velmora\\Velmora.exe Title 1312 3",
       {L"C:\\Up\\velupdater.exe", L"CODE", L"C:\\Program Files\\Velmora\\Velmora.exe", L"Title",
        L"1312", L"3"},
       With([](Expected& e) {
         e.code = L"CODE";
         // "C:\Program Files\Velmora\Velmora.exe" stays one entry despite its space. Splitting it
         // at the last backslash gives the folder, and the name equals the default.
         e.folder = L"C:\\Program Files\\Velmora";
         e.title = L"Title";
         e.handle = 1312;
         e.mode = 3;
       })},
      {"quoted program path keeps its leading quote",
       L"\"C:\\Up\\velupdater.exe\" CODE C:\\V\\Velmora.exe T 5 1",
       {L"\"C:\\Up\\velupdater.exe", L"CODE", L"C:\\V\\Velmora.exe", L"T", L"5", L"1"},
       With([](Expected& e) {
         // The closing quote is dropped from the first entry but the opening one stays.
         e.code = L"CODE";
         e.folder = L"C:\\V";
         e.title = L"T";
         e.handle = 5;
         e.mode = 1;
       })},
      {"no space at all", L"velupdater.exe", {L"velupdater.exe"}, Expected{}},
      {"doubled .exe collapses",
       L"C:\\Up\\u.exe.exe c C:\\V\\Velmora.exe.exe",
       {L"C:\\Up\\u.exe", L"c", L"C:\\V\\Velmora.exe"},
       With([](Expected& e) {
         // "u.exe.exe" ends up as the single entry "u.exe". The missing handle and mode stay 0.
         e.code = L"c";
         e.folder = L"C:\\V";
       })},
      {"path token without .exe after it still advances",
       L"C:\\Up\\u.exe c D:\\folder T 7 1",
       {L"C:\\Up\\u.exe", L"c", L"D:\\folder", L"T", L"7", L"1"},
       With([](Expected& e) {
         e.code = L"c";
         // "D:\folder" has no ".exe", so it ends at the next space; its last backslash splits it
         // into "D:" and "folder".
         e.folder = L"D:";
         e.name = L"folder";
         e.title = L"T";
         e.handle = 7;
         e.mode = 1;
       })},
      {"star in the folder",
       L"C:\\Up\\u.exe c C:\\Program*Files\\V.exe t 1 2",
       {L"C:\\Up\\u.exe", L"c", L"C:\\Program Files\\V.exe", L"t", L"1", L"2"},
       With([](Expected& e) {
         e.code = L"c";
         // The * is already a space in the split entry itself, not only in the folder field.
         e.folder = L"C:\\Program Files";
         e.name = L"V.exe";
         e.title = L"t";
         e.handle = 1;
         e.mode = 2;
       })},
      {"runs of spaces add nothing",
       L"C:\\Up\\u.exe   c",
       {L"C:\\Up\\u.exe", L"c"},
       With([](Expected& e) { e.code = L"c"; })},
      {"entries beyond the sixth are ignored, non-numbers are 0",
       L"p c C:\\V\\W.exe t x y extra",
       {L"p", L"c", L"C:\\V\\W.exe", L"t", L"x", L"y", L"extra"},
       With([](Expected& e) {
         // "x" and "y" as handle and mode give 0; the seventh entry is split out but never used.
         e.code = L"c";
         e.folder = L"C:\\V";
         e.name = L"W.exe";
         e.title = L"t";
       })},
      {"the last entry is not trimmed", L"p c\t", {L"p", L"c\t"}, With([](Expected& e) {
         // The trailing tab stays part of the code.
         e.code = L"c\t";
       })},
  };
  for (const PositionalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParsePositionalCommandLine(c.commandLine), c.entries);
    LaunchParameters p;
    // Empty arguments force the positional form.
    ParseLaunchCommandLine(L"", c.commandLine, p);
    ExpectFields(p, c.expected);
  }
}

TEST(LaunchParametersTest, OnlyTheThreeCommandLineLinesReachTheDebugger) {
  testsupport::DebugCapture capture;
  LaunchParameters p;
  // Only the line echoing the key-value arguments is expected in the capture; its colon is the
  // full-width character.
  ParseLaunchCommandLine(L"auth=a|mode=1", L"C:\\Up\\velupdater.exe auth=a|mode=1", p);
  EXPECT_TRUE(testsupport::IsDebugText(capture.Text(), L"CommandLine：auth=a|mode=1\n"))
      << capture.Text();
}

}  // namespace
