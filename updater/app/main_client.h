// Addressing the main client program from the updater. The client marks its main window with
// the property "zuv_ari_dorezori" = 225 and accepts WM_COPYDATA from the updater, wParam = the
// updater dialog's window:
//
//   dwData  15 close request; 10, 11, 12 outcome of an unattended update
//   cbData  length of the verification code in the ANSI code page, without terminator
//   lpData  that code, from a zeroed 256-byte buffer (so at most 255 bytes)
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

constexpr wchar_t kMainClientProperty[] = L"zuv_ari_dorezori";
constexpr UINT_PTR kMainClientPropertyValue = 225;
constexpr ULONG_PTR kClientCloseRequest = 15;
constexpr size_t kClientCodeBufferSize = 256;
// Longest wait for the client window to take a message. A hung client must not hang the updater:
// the grace period and the termination of the install step still have to run. Not scaled by the
// time seam: it bounds a wait that a healthy client ends at once.
constexpr UINT kClientMessageTimeoutMs = 5000;

// `code` in the system ANSI code page, cut after the last whole character that fits in 255 bytes.
std::string ToAnsiVerificationCode(const std::wstring& code);

bool IsMainClientWindow(HWND window);

// The lookup of FindMainClientWindow: the launching window when its title matches `title`
// (ignoring case), else the window titled `title`, else the first marked window.
HWND LocateMainClientWindow(int32_t launchingWindowHandle, const std::wstring& title);

// Sends `code` with the verification code to the client window and waits at most
// kClientMessageTimeoutMs for it; the result is the window's answer, 0 when it did not answer.
LRESULT SendToMainClient(HWND client, HWND updaterDialog, ULONG_PTR code,
                         const std::wstring& verificationCode);
