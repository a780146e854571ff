/*
 * Finds the main client's window and sends it WM_COPYDATA messages that carry the verification
 * code in the ANSI code page. LocateMainClientWindow tries the launching window, then the title,
 * then the window-property mark through FindMarkedClient. SendToMainClient builds its payload with
 * ToAnsiVerificationCode and waits with a timeout, so a hung client cannot stall the caller.
 */
#include "updater/app/main_client.h"

#include <cstring>

std::string ToAnsiVerificationCode(const std::wstring& code) {
  const size_t limit = kClientCodeBufferSize - 1;
  std::string result;
  // Converts one character at a time so the cut always falls between whole characters; for
  // example, 127 two-byte characters give 254 bytes, and a 128th would make 256, which ends the
  // loop.
  for (size_t i = 0; i < code.size();) {
    // A surrogate pair converts as one character.
    size_t units =
        (IS_HIGH_SURROGATE(code[i]) && i + 1 < code.size() && IS_LOW_SURROGATE(code[i + 1])) ? 2
                                                                                             : 1;
    char bytes[16];
    int n = WideCharToMultiByte(CP_ACP, 0, code.data() + i, static_cast<int>(units), bytes,
                                sizeof(bytes), nullptr, nullptr);
    if (n <= 0 || result.size() + static_cast<size_t>(n) > limit) break;
    result.append(bytes, static_cast<size_t>(n));
    i += units;
  }
  return result;
}

bool IsMainClientWindow(HWND window) {
  return reinterpret_cast<UINT_PTR>(GetPropW(window, kMainClientProperty)) ==
         kMainClientPropertyValue;
}

namespace {

BOOL CALLBACK FindMarkedClient(HWND window, LPARAM context) {
  if (!IsMainClientWindow(window)) return TRUE;
  *reinterpret_cast<HWND*>(context) = window;
  // Returning FALSE stops EnumWindows at the first marked window, so later marked windows are
  // never considered.
  return FALSE;
}

bool SameTextIgnoringCase(const wchar_t* a, const std::wstring& b) {
  return CompareStringOrdinal(a, -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

HWND LocateMainClientWindow(int32_t launchingWindowHandle, const std::wstring& title) {
  HWND window = reinterpret_cast<HWND>(static_cast<intptr_t>(launchingWindowHandle));
  if (window && IsWindow(window)) {
    wchar_t text[257] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        kClientMessageTimeoutMs, &copied);
    // The text buffer was zeroed, so a window that did not answer in time compares as an empty
    // title.
    if (SameTextIgnoringCase(text, title)) return window;
  }
  if (!title.empty()) window = FindWindowW(nullptr, title.c_str());
  if (!window) EnumWindows(&FindMarkedClient, reinterpret_cast<LPARAM>(&window));
  return window;
}

LRESULT SendToMainClient(HWND client, HWND updaterDialog, ULONG_PTR code,
                         const std::wstring& verificationCode) {
  char buffer[kClientCodeBufferSize] = {};
  std::string ansi = ToAnsiVerificationCode(verificationCode);
  // The code is at most 255 bytes, so the zeroed buffer keeps a terminating zero after it even
  // though cbData leaves it out.
  std::memcpy(buffer, ansi.data(), ansi.size());
  COPYDATASTRUCT copy = {};
  copy.dwData = code;
  copy.cbData = static_cast<DWORD>(ansi.size());
  copy.lpData = buffer;
  DWORD_PTR result = 0;
  SendMessageTimeoutW(client, WM_COPYDATA, reinterpret_cast<WPARAM>(updaterDialog),
                      reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, kClientMessageTimeoutMs,
                      &result);
  return static_cast<LRESULT>(result);
}
