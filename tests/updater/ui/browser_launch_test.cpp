// Opening a link when the shell cannot: the registered ".htm" command, how the address is put
// into it, and what is refused because it does not fit.
#include "updater/ui/browser_launch.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/updater/ui/registry_classes.h"

namespace {

TEST(BrowserCommandLine, PlaceholderIsReplacedByTheAddress) {
  struct Case {
    const wchar_t* registered;
    const wchar_t* expected;
  };
  const wchar_t* url = L"http://www.velmora.test/a?b=1#c";
  const Case cases[] = {
      {L"browser.exe -nohome \"%1\"", L"browser.exe -nohome  http://www.velmora.test/a?b=1#c"},
      {L"browser.exe -nohome %1", L"browser.exe -nohome  http://www.velmora.test/a?b=1#c"},
      // Everything after the placeholder goes: the address is always last.
      {L"\"C:\\b\\b.exe\" -url \"%1\" -new",
       L"\"C:\\b\\b.exe\" -url  http://www.velmora.test/a?b=1#c"},
      {L"browser.exe", L"browser.exe http://www.velmora.test/a?b=1#c"},
      {L"\"C:\\Program Files\\b.exe\"",
       L"\"C:\\Program Files\\b.exe\" http://www.velmora.test/a?b=1#c"},
      {L"", L" http://www.velmora.test/a?b=1#c"},
      // The quoted form is preferred even when a bare %1 comes first.
      {L"b.exe %1 \"%1\"", L"b.exe %1  http://www.velmora.test/a?b=1#c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(c.expected), BrowserCommandLine(c.registered, url)) << c.registered;
  }
}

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

TEST(BrowserRegistry, ReadsTheOpenCommandOfTheHtmFileType) {
  testsupport::RegistryClasses classes;
  classes.Set(L".htm", L"velmora.page");
  classes.Set(L"velmora.page\\shell\\open\\command", L"browser.exe -nohome \"%1\"");
  std::wstring command;
  ASSERT_TRUE(ReadBrowserCommand(classes.Root(), &command));
  EXPECT_EQ(L"browser.exe -nohome \"%1\"", command);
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
    if (c.fileType) classes.Set(L".htm", c.fileType);
    if (c.command) classes.Set(L"velmora.page\\shell\\open\\command", c.command);
    std::wstring command;
    EXPECT_EQ(c.found, ReadBrowserCommand(classes.Root(), &command)) << c.name;
    if (c.found) {
      EXPECT_EQ(std::wstring(c.command), command) << c.name;
    }
  }
}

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

TEST(BrowserLaunch, EmptyAddressDoesNothing) {
  testsupport::RegistryClasses classes;
  int calls = 0;
  EXPECT_EQ(0, OpenUrlInBrowser(
                   L"", [&](const std::wstring&) { return static_cast<INT_PTR>(++calls + 40); },
                   classes.Root()));
  EXPECT_EQ(0, calls);
}

TEST(BrowserLaunch, RegistryFailureKeepsTheShellsResult) {
  testsupport::RegistryClasses classes;
  EXPECT_EQ(2, OpenUrlInBrowser(
                   L"http://velmora.test/",
                   [](const std::wstring&) { return static_cast<INT_PTR>(2); }, classes.Root()));
}

}  // namespace
