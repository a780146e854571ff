// The hand-over between two updaters. The running updater marks its main dialog with a window
// property; a second updater finds that window and sends it one WM_COPYDATA, wParam 0:
//
//   dwData  request code: 200 show and restart the check (launch modes 0, 2),
//           201 restart the check (mode 1), 202 configure (mode 3), 0 for anything else
//   cbData  31, the token length without terminator
//   lpData  the token "undseaw-wvggkhh-qmazzjwpd-bzxus", 8-bit characters
//
// The receiver accepts a message only when the first 32 bytes of the payload are the token and
// its terminator.
#pragma once

#include <windows.h>

#include <cstdint>

constexpr wchar_t kInstanceName[] = L"velmora-client-update-instance";
constexpr UINT_PTR kInstancePropertyValue = 121;
constexpr char kHandshakeToken[] = "undseaw-wvggkhh-qmazzjwpd-bzxus";
// Payloads are copied into a buffer of this size; the last byte always stays a terminator.
constexpr size_t kHandshakeBufferSize = 256;

enum HandshakeRequest : ULONG_PTR {
  kHandshakeIgnored = 0,
  kHandshakeShowAndRestart = 200,
  kHandshakeRestartCheck = 201,
  kHandshakeConfigure = 202,
};

HandshakeRequest HandshakeRequestFor(int32_t launchMode);

// Marks `dialog` as the running updater's window, or removes the mark.
bool MarkRunningUpdater(HWND dialog);
void UnmarkRunningUpdater(HWND dialog);
// The first top-level window that carries the mark; null when none does.
HWND FindRunningUpdaterWindow();

// Sends the handshake for `launchMode` to the running updater; the result is that of SendMessage.
LRESULT SendInstanceHandshake(HWND runningUpdater, int32_t launchMode);

// What the running updater's main dialog does for the request codes.
class IHandshakeReceiver {
 public:
  virtual ~IHandshakeReceiver() = default;
  // 200: make the dialog visible and bring it to the foreground (the check restart follows).
  virtual void ShowForHandshake() = 0;
  // 200 and 201: drop the current cycle and begin the update check again.
  virtual void RestartUpdateCheck() = 0;
  // 202: clear the pending flag and apply a waiting update folder.
  virtual void StartConfigureForHandshake() = 0;
};

// Examines the lParam of a WM_COPYDATA. Returns true for a valid handshake (after acting on its
// code; the message result is then 1) and false for anything to hand to the default handling.
bool ReceiveInstanceHandshake(LPARAM copyData, IHandshakeReceiver& receiver);
