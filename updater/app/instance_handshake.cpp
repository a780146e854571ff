/*
 * Both ends of the hand-over between two updaters: the sender finds the dialog marked by
 * MarkRunningUpdater and sends it the token with a request code, and the receiver checks the token
 * before calling the dialog's methods for that code.
 */
#include "updater/app/instance_handshake.h"

#include <cstring>

// Unknown modes, negative ones too, give 0, which the receiver accepts without acting.
HandshakeRequest HandshakeRequestFor(int32_t launchMode) {
  switch (launchMode) {
    case 0:
    case 2:
      return kHandshakeShowAndRestart;
    case 1:
      return kHandshakeRestartCheck;
    case 3:
      return kHandshakeConfigure;
    default:
      return kHandshakeIgnored;
  }
}

bool MarkRunningUpdater(HWND dialog) {
  return SetPropW(dialog, kInstanceName, reinterpret_cast<HANDLE>(kInstancePropertyValue)) != 0;
}

void UnmarkRunningUpdater(HWND dialog) { RemovePropW(dialog, kInstanceName); }

namespace {

// Unmarked windows have no property and read as 0; returning FALSE at the first match ends
// EnumWindows.
BOOL CALLBACK FindMarkedWindow(HWND window, LPARAM context) {
  if (reinterpret_cast<UINT_PTR>(GetPropW(window, kInstanceName)) != kInstancePropertyValue)
    return TRUE;
  *reinterpret_cast<HWND*>(context) = window;
  return FALSE;
}

}  // namespace

HWND FindRunningUpdaterWindow() {
  HWND found = nullptr;
  EnumWindows(&FindMarkedWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

LRESULT SendInstanceHandshake(HWND runningUpdater, int32_t launchMode) {
  // The buffer is zeroed and the token copied without its terminator; cbData leaves that byte out,
  // so the receiver's own zeroed buffer supplies it.
  char payload[kHandshakeBufferSize] = {};
  std::memcpy(payload, kHandshakeToken, sizeof(kHandshakeToken) - 1);
  COPYDATASTRUCT copy = {};
  copy.dwData = HandshakeRequestFor(launchMode);
  copy.cbData = sizeof(kHandshakeToken) - 1;
  copy.lpData = payload;
  return SendMessageW(runningUpdater, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
}

bool ReceiveInstanceHandshake(LPARAM copyData, IHandshakeReceiver& receiver) {
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(copyData);
  if (!copy || !copy->lpData) return false;
  char payload[kHandshakeBufferSize] = {};
  // A longer payload is cut, so the buffer keeps its terminator and nothing is written past it.
  size_t length = copy->cbData < kHandshakeBufferSize ? copy->cbData : kHandshakeBufferSize - 1;
  std::memcpy(payload, copy->lpData, length);
  static_assert(sizeof(kHandshakeToken) == 32, "the token and its terminator fill 32 bytes");
  // With cbData 31 the token fills bytes 0 to 30 and byte 31 is still 0 from the initialization,
  // so all 32 match; a nonzero byte at 31 fails.
  if (std::memcmp(payload, kHandshakeToken, sizeof(kHandshakeToken)) != 0) return false;
  switch (copy->dwData) {
    case kHandshakeShowAndRestart:
      receiver.ShowForHandshake();
      receiver.RestartUpdateCheck();
      break;
    case kHandshakeRestartCheck:
      receiver.RestartUpdateCheck();
      break;
    case kHandshakeConfigure:
      receiver.StartConfigureForHandshake();
      break;
    default:
      break;
  }
  return true;
}
