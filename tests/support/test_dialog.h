// Dialog templates for tests of the dialog framework and of code that needs a dialog window
// (compile test_dialog.rc into the test).
#pragma once

// A hidden dialog with two buttons (IDOK, IDCANCEL) and one more (kTestButton).
#define IDD_TEST_HIDDEN 900
// The same, visible.
#define IDD_TEST_VISIBLE 901
#define IDC_TEST_BUTTON 1100
