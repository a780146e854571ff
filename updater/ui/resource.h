// Resource ids of velupdater.rc.
#pragma once

// Numeric ids shared by the resource script and the dialog code: one dialog template, nine
// controls, and a fallback IDC_STATIC of -1.
#define IDD_VELUPDATER_DIALOG 102

#define IDC_STATUS 1000
#define IDC_RELEASE_NOTES 1001
#define IDC_HOMEPAGE_LINK 1002
#define IDC_PROGRESS 1003
#define IDC_ACTION 1004
#define IDC_MANUAL_LINK 1005
#define IDC_MANUAL_AFTER 1006
#define IDC_HOMEPAGE_LABEL 1007
#define IDC_MANUAL_BEFORE 1008

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
