// Opening a link when the shell cannot: the registered ".htm" command, how the address is put
// into it, and what is refused because it does not fit.
#include "updater/ui/browser_launch.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/updater/ui/registry_classes.h"

namespace {

// The cases expect only http and https, in any case, with something after the slashes. A leading
// space, spaces, tabs, line breaks or quotes anywhere, other schemes, bare host names and file
// paths are all refused.
TEST(WebAddress, OnlyPlainHttpAddressesAreOpened) {
  struct Case {
    const wchar_t* address;
    bool accepted;
  };
  const Case cases[] = {
      {L"http://www.velmora.test/a?b=1#c", true},
      {L"https://www.velmora.test", true},
      {L"HTTPS://WWW.VELMORA.TEST/", true},
      {L"http://x", true},
      {L"http://", false},
      {L"https://", false},
      {L"", false},
      {L"www.velmora.test", false},
      {L"file:///C:/windows/system32/calc.exe", false},
      {L"C:\\windows\\system32\\calc.exe", false},
      {L"javascript:alert(1)", false},
      {L"ftp://files.velmora.test/setup.exe", false},
      {L"mailto:a@velmora.test", false},
      {L" http://www.velmora.test", false},
      {L"http://www.velmora.test/a b", false},
      {L"http://www.velmora.test/a\tb", false},
      {L"http://www.velmora.test/\r\nb", false},
      {L"http://www.velmora.test/\"-evil", false},
      {L"http://www.velmora.test/'x'", false},
      {L"httpx://www.velmora.test", false},
  };
  for (const Case& c : cases) {
    // PrintToString shows control characters escaped, so a failing case can be told apart.
    EXPECT_EQ(c.accepted, IsWebAddress(c.address)) << testing::PrintToString(std::wstring(c.address));
  }
}

// A placeholder, quoted or bare, is replaced by a space and the address in double quotes, and the
// rest of the line is dropped. The space before the placeholder stays, so -nohome "%1" becomes
// -nohome, two spaces and the quoted address. With no placeholder, the space and quoted address
// are appended, so an empty command starts with a space.
TEST(BrowserCommandLine, PlaceholderIsReplacedByTheQuotedAddress) {
  struct Case {
    const wchar_t* registered;
    const wchar_t* expected;
  };
  const wchar_t* url = L"http://www.velmora.test/a?b=1#c";
  const Case cases[] = {
      {L"browser.exe -nohome \"%1\"", L"browser.exe -nohome  \"http://www.velmora.test/a?b=1#c\""},
      {L"browser.exe -nohome %1", L"browser.exe -nohome  \"http://www.velmora.test/a?b=1#c\""},
      // Everything after the placeholder goes: the address is always last.
      {L"\"C:\\b\\b.exe\" -url \"%1\" -new",
       L"\"C:\\b\\b.exe\" -url  \"http://www.velmora.test/a?b=1#c\""},
      {L"browser.exe", L"browser.exe \"http://www.velmora.test/a?b=1#c\""},
      {L"\"C:\\Program Files\\b.exe\"",
       L"\"C:\\Program Files\\b.exe\" \"http://www.velmora.test/a?b=1#c\""},
      {L"", L" \"http://www.velmora.test/a?b=1#c\""},
      // The quoted form is preferred even when a bare %1 comes first.
      {L"b.exe %1 \"%1\"", L"b.exe %1  \"http://www.velmora.test/a?b=1#c\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(c.expected), BrowserCommandLine(c.registered, url)) << c.registered;
  }
}

// An address holding a double quote cannot be quoted, and the empty result means no command at
// all.
TEST(BrowserCommandLine, AddressThatCannotBeQuotedGivesNoCommand) {
  EXPECT_EQ(L"", BrowserCommandLine(L"browser.exe \"%1\"", L"http://a.test/\" -evil \""));
}

// 1039 characters plus the terminator fill the 1040-character buffer; 1040 characters do not fit
// and the conversion is refused. A command that fits converts character for character.
TEST(BrowserCommandLine, AnsiCommandMustFitItsBuffer) {
  struct Case {
    size_t length;
    bool fits;
  };
  for (const Case& c : {Case{1, true}, Case{1039, true}, Case{1040, false}, Case{5000, false}}) {
    std::string ansi;
    EXPECT_EQ(c.fits, ToAnsiCommandLine(std::wstring(c.length, L'x'), &ansi)) << c.length;
    if (c.fits) {
      EXPECT_EQ(std::string(c.length, 'x'), ansi);
    }
  }
}

// The default value of .htm names the file type, and the default value of that type's
// shell\open\command key is the command; RegistryClasses supplies the classes root the lookup
// starts from.
TEST(BrowserRegistry, ReadsTheOpenCommandOfTheHtmFileType) {
  testsupport::RegistryClasses classes;
  classes.Set(L".htm", L"velmora.page");
  classes.Set(L"velmora.page\\shell\\open\\command", L"browser.exe -nohome \"%1\"");
  std::wstring command;
  ASSERT_TRUE(ReadBrowserCommand(classes.Root(), &command));
  EXPECT_EQ(L"browser.exe -nohome \"%1\"", command);
}

TEST(BrowserRegistry, ExpandableCommandIsExpanded) {
  // 200 characters: the stored reference is only 29 characters long, but its expansion to 206
  // characters does not fit the buffer.
  std::wstring folder(200, L'd');
  // Set in this process, where the expansion looks them up.
  SetEnvironmentVariableW(L"VELMORA_TEST_BROWSER_DIR", L"C:\\Browsers");
  SetEnvironmentVariableW(L"VELMORA_TEST_LONG_DIR", folder.c_str());
  struct Case {
    const char* name;
    const wchar_t* stored;
    DWORD type;
    bool found;
    std::wstring expected;
  };
  const Case cases[] = {
      {"expandable", L"\"%VELMORA_TEST_BROWSER_DIR%\\b.exe\" \"%1\"", REG_EXPAND_SZ, true,
       L"\"C:\\Browsers\\b.exe\" \"%1\""},
      // A plain string is taken as it is, references and all.
      {"plain", L"%VELMORA_TEST_BROWSER_DIR%\\b.exe %1", REG_SZ, true,
       L"%VELMORA_TEST_BROWSER_DIR%\\b.exe %1"},
      {"unknown reference stays", L"%VELMORA_TEST_UNSET%\\b.exe", REG_EXPAND_SZ, true,
       L"%VELMORA_TEST_UNSET%\\b.exe"},
      // Stored short enough, but its expansion no longer fits the buffer.
      {"expansion too long", L"%VELMORA_TEST_LONG_DIR%\\b.exe", REG_EXPAND_SZ, false, L""},
  };
  for (const Case& c : cases) {
    testsupport::RegistryClasses classes;
    classes.Set(L".htm", L"velmora.page");
    classes.Set(L"velmora.page\\shell\\open\\command", c.stored, c.type);
    std::wstring command;
    EXPECT_EQ(c.found, ReadBrowserCommand(classes.Root(), &command)) << c.name;
    if (c.found) {
      EXPECT_EQ(c.expected, command) << c.name;
    }
  }
  // Passing null removes the variables again, so they do not leak into later tests.
  SetEnvironmentVariableW(L"VELMORA_TEST_BROWSER_DIR", nullptr);
  SetEnvironmentVariableW(L"VELMORA_TEST_LONG_DIR", nullptr);
}

TEST(BrowserRegistry, MissingOrUnfitValuesAreRefused) {
  struct Case {
    const char* name;
    const wchar_t* fileType;  // null: no ".htm" key
    const wchar_t* command;   // null: no command key
    bool found;
  };
  // The values are read into 260-byte buffers: 129 characters and the terminator fit.
  std::wstring longest(129, L'b');
  // 130 characters and the terminator need 262 bytes, two more than the buffer holds.
  std::wstring tooLong(130, L'b');
  const Case cases[] = {
      {"no .htm", nullptr, L"x.exe", false},
      {"empty file type", L"", L"x.exe", false},
      {"no command", L"velmora.page", nullptr, false},
      {"longest command", L"velmora.page", longest.c_str(), true},
      {"command too long", L"velmora.page", tooLong.c_str(), false},
  };
  for (const Case& c : cases) {
    testsupport::RegistryClasses classes;
    // A null field leaves that key out altogether; an empty file type is refused like a missing
    // one.
    if (c.fileType) classes.Set(L".htm", c.fileType);
    if (c.command) classes.Set(L"velmora.page\\shell\\open\\command", c.command);
    std::wstring command;
    EXPECT_EQ(c.found, ReadBrowserCommand(classes.Root(), &command)) << c.name;
    if (c.found) {
      EXPECT_EQ(std::wstring(c.command), command) << c.name;
    }
  }
}

// The shell's result of 42 is returned unchanged, after one call to the opener with the unchanged
// address.
TEST(BrowserLaunch, ShellSuccessNeedsNoFallback) {
  testsupport::RegistryClasses classes;  // empty: a fallback would find nothing anyway
  int calls = 0;
  std::wstring opened;
  INT_PTR result = OpenUrlInBrowser(
      L"http://velmora.test/",
      [&](const std::wstring& url) {
        ++calls;
        opened = url;
        return static_cast<INT_PTR>(42);
      },
      classes.Root());
  EXPECT_EQ(42, result);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(L"http://velmora.test/", opened);
}

// An empty address returns 0 without calling the opener.
TEST(BrowserLaunch, EmptyAddressDoesNothing) {
  testsupport::RegistryClasses classes;
  int calls = 0;
  EXPECT_EQ(0, OpenUrlInBrowser(
                   L"", [&](const std::wstring&) { return static_cast<INT_PTR>(++calls + 40); },
                   classes.Root()));
  EXPECT_EQ(0, calls);
}

// With an empty classes root the fallback finds no command, so the shell's result of 2 is returned
// unchanged.
TEST(BrowserLaunch, RegistryFailureKeepsTheShellsResult) {
  testsupport::RegistryClasses classes;
  EXPECT_EQ(2, OpenUrlInBrowser(
                   L"http://velmora.test/",
                   [](const std::wstring&) { return static_cast<INT_PTR>(2); }, classes.Root()));
}

}  // namespace
