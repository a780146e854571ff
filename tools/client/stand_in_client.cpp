// Velmora.exe stand-in. Shows one window that carries the main client's property, and answers the
// updater's WM_COPYDATA the way the real client does: code 15 with the right verification code
// closes it; every message is written to the log.
//
// Options:
//   --title TEXT     window title (default "Velmora管理")
//   --code TEXT      verification code it expects (default the updater's built-in token)
//   --log FILE       append what it received to FILE
//   --ignore-close   record close requests but stay (the updater then has to terminate it)
//   --hold FILE      keep FILE open without sharing while running (an install file in use)
//   --hang           stop taking messages once the window is up (a hung client: the updater's
//                    close request is never answered, and only termination ends it)
//
// Log lines: "ready hwnd=<n> pid=<n> version=<v>", "hold ok|failed <file>",
// "copydata code=<n> bytes=<n> data=<hex> verified=<0|1> from=<n>", "close accepted",
// "close ignored", "hanging", "exit".
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client_log.h"
#include "client_version.h"
#include "updater/framework/text_encoding.h"

namespace {

constexpr wchar_t kWindowClass[] = L"VelmoraStandInClient";
constexpr wchar_t kClientProperty[] = L"zuv_ari_dorezori";
constexpr UINT_PTR kClientPropertyValue = 225;
constexpr ULONG_PTR kCloseRequest = 15;
#define WIDEN2(text) L##text
#define WIDEN(text) WIDEN2(text)
#define CLIENT_VERSION_TEXT_W WIDEN(CLIENT_VERSION_TEXT)

struct Options {
  std::wstring title = L"Velmora管理";
  std::wstring code = L"undseaw-wvggkhh-qmazzjwpd-bzxus";
  std::wstring log;
  std::wstring hold;
  bool ignoreClose = false;
  bool hang = false;
};

struct Client {
  Options options;
  ClientLog log{L""};
  std::string expectedCode;  // in the ANSI code page, as the updater sends it
};

Options ParseOptions() {
  Options options;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; args && i < count; ++i) {
    std::wstring arg = args[i];
    bool hasValue = i + 1 < count;
    if (arg == L"--title" && hasValue)
      options.title = args[++i];
    else if (arg == L"--code" && hasValue)
      options.code = args[++i];
    else if (arg == L"--log" && hasValue)
      options.log = args[++i];
    else if (arg == L"--hold" && hasValue)
      options.hold = args[++i];
    else if (arg == L"--ignore-close")
      options.ignoreClose = true;
    else if (arg == L"--hang")
      options.hang = true;
  }
  LocalFree(args);
  return options;
}

std::wstring Hex(const void* data, size_t size) {
  std::wstring text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    wchar_t pair[3];
    swprintf(pair, 3, L"%02x", bytes[i]);
    text += pair;
  }
  return text;
}

LRESULT OnCopyData(Client& client, HWND window, WPARAM from, const COPYDATASTRUCT* copy) {
  size_t size = copy && copy->lpData ? copy->cbData : 0;
  bool verified = size == client.expectedCode.size() &&
                  (size == 0 || memcmp(copy->lpData, client.expectedCode.data(), size) == 0);
  wchar_t line[128];
  swprintf(line, 128, L"copydata code=%lu bytes=%lu data=", copy ? copy->dwData : 0UL,
           static_cast<unsigned long>(size));
  std::wstring text = line + Hex(size ? copy->lpData : nullptr, size);
  swprintf(line, 128, L" verified=%d from=%ld", verified ? 1 : 0,
           static_cast<long>(static_cast<LONG_PTR>(from)));
  client.log.Line(text + line);
  if (copy && copy->dwData == kCloseRequest && verified) {
    if (client.options.ignoreClose) {
      client.log.Line(L"close ignored");
    } else {
      client.log.Line(L"close accepted");
      DestroyWindow(window);
    }
  }
  return TRUE;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* client = reinterpret_cast<Client*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_COPYDATA:
      if (client)
        return OnCopyData(*client, window, wParam, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      break;
    case WM_PAINT: {
      // Something to recognise the window by in screenshots.
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      std::wstring text = L"Velmora main client (stand-in) " CLIENT_VERSION_TEXT_W;
      RECT area;
      GetClientRect(window, &area);
      DrawTextW(dc, text.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_DESTROY:
      RemovePropW(window, kClientProperty);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  Client client;
  client.options = ParseOptions();
  client.log = ClientLog(client.options.log);
  client.expectedCode = framework::ToMultiByte(client.options.code, CP_ACP);

  HANDLE held = INVALID_HANDLE_VALUE;
  if (!client.options.hold.empty()) {
    held = CreateFileW(client.options.hold.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    client.log.Line((held != INVALID_HANDLE_VALUE ? L"hold ok " : L"hold failed ") +
                    client.options.hold);
  }

  WNDCLASSW wc = {};
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, kWindowClass, client.options.title.c_str(), WS_OVERLAPPEDWINDOW,
                                600, 40, 360, 140, nullptr, nullptr, instance, &client);
  if (!window) return 1;
  SetPropW(window, kClientProperty, reinterpret_cast<HANDLE>(kClientPropertyValue));
  ShowWindow(window, SW_SHOWNOACTIVATE);

  wchar_t ready[160];
  swprintf(ready, 160, L"ready hwnd=%ld pid=%lu version=%hs",
           static_cast<long>(reinterpret_cast<LONG_PTR>(window)), GetCurrentProcessId(),
           CLIENT_VERSION_TEXT);
  client.log.Line(ready);

  if (client.options.hang) {
    client.log.Line(L"hanging");
    // Busy with something else: no message of this thread is taken again. The process ends
    // when someone terminates it (or after ten minutes, so a forgotten one goes away).
    for (int minute = 0; minute < 10 * 60; ++minute) Sleep(1000);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  client.log.Line(L"exit");
  return 0;
}
