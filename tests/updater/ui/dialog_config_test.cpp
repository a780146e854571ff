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

TEST_F(MainDialogTest, LinksTakeTheClientsConfiguredAddresses) {
  testsupport::SavedClientDatabase database;
  ASSERT_FALSE(database.Path().empty());
  ASSERT_TRUE(CopyFileW(HostPath(UI_FIXTURES "/links.db").c_str(), database.Path().c_str(), FALSE));
  // The engine is looked for in the install folder, which the main program folder gives.
  SetConfigMainProgramFolder(HostPath(DBDRIVER_FOLDER));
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

}  // namespace
