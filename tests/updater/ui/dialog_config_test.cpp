// The links of the main dialog follow the main client's configuration (ids 5 and 22) when it has
// addresses, read from the client's encrypted database as the updater reads it.
#include "tests/support/host_path.h"
#include "tests/support/saved_client_database.h"
#include "tests/updater/ui/dialog_fixture.h"
#include "updater/store/config_store.h"
#include "updater/ui/product_site.h"
#include "updater/ui/resource.h"

namespace {

using testsupport::HostPath;
using testsupport::MainDialogTest;
using testsupport::Utf8;

// The process's connection is closed before the database is put back, and no later access finds
// the engine again.
struct ConfigConnectionGuard {
  ~ConfigConnectionGuard() { CloseConfig(); }
};

// Puts the fixture database `name` where the updater looks for the client's database.
void UseClientDatabase(const testsupport::SavedClientDatabase& database, const char* name) {
  ASSERT_FALSE(database.Path().empty());
  ASSERT_TRUE(CopyFileW(HostPath(std::string(UI_FIXTURES) + "/" + name).c_str(),
                        database.Path().c_str(), FALSE));
  // The engine is looked for in the install folder, which the main program folder gives.
  SetConfigMainProgramFolder(HostPath(DBDRIVER_FOLDER));
}

TEST_F(MainDialogTest, LinksTakeTheClientsConfiguredAddresses) {
  testsupport::SavedClientDatabase database;
  ASSERT_NO_FATAL_FAILURE(UseClientDatabase(database, "links.db"));
  ConfigConnectionGuard guard;

  HWND window = Open(kLaunchInteractiveNoTray, 1);
  EXPECT_EQ("http://home.velmora.test/start", Utf8(dialog->HomePageLink().URL()));
  EXPECT_EQ("http://mirror.velmora.test/client/setup.html",
            Utf8(dialog->ManualDownloadLink().URL()));
  // The home-page link always reads as the product site.
  EXPECT_EQ(Utf8(kProductSite),
            Utf8(testsupport::WindowText(GetDlgItem(window, IDC_HOMEPAGE_LINK))));
  EXPECT_EQ(Utf8(GetUiText(50, L"chs")),
            Utf8(testsupport::WindowText(GetDlgItem(window, IDC_MANUAL_LINK))));
  TearDown();
}

// A configured program path, or an address with a space or quote in it, is not opened: the links
// keep the product site's addresses.
TEST_F(MainDialogTest, LinksRefuseUnusableConfiguredAddresses) {
  testsupport::SavedClientDatabase database;
  ASSERT_NO_FATAL_FAILURE(UseClientDatabase(database, "unsafe-links.db"));
  ConfigConnectionGuard guard;

  Open(kLaunchInteractiveNoTray, 1);
  // The addresses were there to be read, and were refused.
  std::wstring configured;
  ASSERT_EQ(0, GetConfigString(configured, kConfigHomePage));
  EXPECT_EQ(L"file:///C:/windows/system32/calc.exe", configured);
  EXPECT_EQ(Utf8(kProductSite), Utf8(dialog->HomePageLink().URL()));
  EXPECT_EQ(Utf8(std::wstring(kProductSite) + kManualDownloadPath),
            Utf8(dialog->ManualDownloadLink().URL()));
  TearDown();
}

}  // namespace
