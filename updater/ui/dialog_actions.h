// The main dialog's decisions about clicks, as plain functions over states, commands and mouse
// messages. (What the action button starts is the update cycle's decision.)
#pragma once

#include <windows.h>

#include <string>

#include "updater/base/window_messages.h"
#include "updater/workflow/update_view.h"

// The shell's balloon-click notification (NIN_BALLOONUSERCLICK).
constexpr UINT kBalloonClick = WM_USER + 5;
// The system-menu item that opens the About dialog; the system reserves the low four bits.
constexpr UINT IDM_ABOUTBOX = 0x0010;

// Clicks on the tray icon or its balloon that bring the hidden dialog up.
bool IsTrayActivation(LPARAM mouseMessage);

// Whether Cancel must ask before it ends a running update.
bool CancelNeedsQuestion(UpdateState state);

// Appends a separator and the About item ("<text>(&A)...") to a system menu. Nothing is added
// without a menu or without a text (a text id missing from the table).
bool AddAboutItem(HMENU systemMenu, const std::wstring& aboutText);

// The system-menu commands that open the About dialog.
bool IsAboutCommand(WPARAM command);
