// Demo aid (scripts/demo/update-demo.sh), not a test: plays the user of one interactive update.
// The stand-in client runs from the install folder holding one of its files, velupdater.exe starts
// in launch mode 0; the driver takes pictures of the release notes and the download progress,
// presses Download and Install, answers the question about closing the client with OK, takes a
// picture of the finished install and confirms it, and waits until the updater has started the
// client again.
//
//   update_demo_driver INSTALL_FOLDER OUT_FOLDER chs|cht
//   update_demo_driver INSTALL_FOLDER OUT_FOLDER unattended|refused
//
// The second form runs the client without holding anything and the updater in launch mode 1 (the
// update policy in the database is 2): no window, the client is told "installed" (copy-data 10),
// the updater ends. Prints one line per step; exit status 0 when the client ends up updated.
// "refused" expects the opposite (a tampered release served to an updater that demands
// signatures): the updater ends, the client hears nothing and keeps its version.
#include <cstdio>

#include "tests/support/win_ui.h"
#include "tests/updater/e2e/e2e_fixture.h"
#include "updater/framework/text_encoding.h"

namespace {

using e2e::Updater;

void Say(const std::wstring& text) {
  std::fputs(framework::ToMultiByte(text + L"\n", CP_UTF8).c_str(), stdout);
  std::fflush(stdout);
}

int Fail(const std::wstring& text) {
  Say(L"failed: " + text);
  return 1;
}

// A client window of a process other than `exclude`.
HWND ClientWindowOtherThan(DWORD exclude) {
  struct Search {
    DWORD exclude;
    HWND found;
    static BOOL CALLBACK Visit(HWND w, LPARAM context) {
      auto* s = reinterpret_cast<Search*>(context);
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid != s->exclude &&
          reinterpret_cast<UINT_PTR>(GetPropW(w, L"zuv_ari_dorezori")) == 225) {
        s->found = w;
        return FALSE;
      }
      return TRUE;
    }
  } search{exclude, nullptr};
  EnumWindows(&Search::Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The screen inside `r` as a PNG file, as the user sees it (nothing is raised or repainted).
bool SaveScreenPng(const RECT& r, const std::wstring& path) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const BOOL copied = BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(memory, old);
  bool saved = false;
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (copied && Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
    {
      Gdiplus::Bitmap image(bitmap, nullptr);
      CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
      saved = image.Save(path.c_str(), &png, nullptr) == Gdiplus::Ok;
    }
    Gdiplus::GdiplusShutdown(token);
  }
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return saved;
}

int Unattended(const std::wstring& install, const std::wstring& out, bool expectRefusal) {
  // Run from a copy beside the install folder, the client holds none of the files to replace
  // (a running program's own file cannot be), so the update goes through without a question.
  const std::wstring running = install + L"-running";
  CreateDirectoryW(running.c_str(), nullptr);
  CopyFileW((install + L"\\Velmora.exe").c_str(), (running + L"\\Velmora.exe").c_str(), FALSE);
  DeleteFileW((out + L"\\client-unattended.log").c_str());
  testsupport::StandInClient client(running + L"\\Velmora.exe", out + L"\\client-unattended.log");
  if (!client.Start()) return Fail(L"the stand-in client did not start");
  Say(L"client 2.1.1 runs");
  Updater updater;
  if (!updater.Start(e2e::LaunchArguments(install, 1)))
    return Fail(L"velupdater.exe did not start");
  if (!updater.WaitForExit(120000)) return Fail(L"the updater did not end");
  Say(L"updater ended; window shown: " + std::wstring(updater.Dialog() ? L"yes" : L"no"));
  if (expectRefusal) {
    const bool told = client.LogContains("copydata");
    PostMessageW(client.Window(), WM_CLOSE, 0, 0);
    client.Process().WaitForExit(10000);
    const std::wstring version = GetFileVersionText(install + L"\\Velmora.exe");
    Say(L"client told of an update: " + std::wstring(told ? L"yes" : L"no") +
        L"; installed version " + version);
    return !told && version == L"2.1.1" ? 0 : 1;
  }
  if (!client.WaitForLog("copydata code=10 ", 10000)) return Fail(L"the client was not told");
  Say(L"client received copy-data 10 (installed and in effect)");
  PostMessageW(client.Window(), WM_CLOSE, 0, 0);
  client.Process().WaitForExit(10000);
  Say(L"installed version " + GetFileVersionText(install + L"\\Velmora.exe"));
  return GetFileVersionText(install + L"\\Velmora.exe") == L"2.1.2" ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: update_demo_driver INSTALL_FOLDER OUT_FOLDER chs|cht\n", stderr);
    return 2;
  }
  const std::wstring install = argv[1], out = argv[2], language = argv[3];
  if (language == L"unattended" || language == L"refused")
    return Unattended(install, out, language == L"refused");
  const bool traditional = language == L"cht";
  const std::wstring download = traditional ? L"\u4e0b\u8f09" : L"\u4e0b\u8f7d";
  const std::wstring installCaption = traditional ? L"\u5b89\u88dd" : L"\u5b89\u88c5";
  const std::wstring prefix = out + L"\\update-" + language + L"-";

  DeleteFileW((out + L"\\client-" + language + L".log").c_str());
  testsupport::StandInClient client(install + L"\\Velmora.exe",
                                    out + L"\\client-" + language + L".log");
  testsupport::StandInClientOptions options;
  options.hold = install + L"\\bin\\core.dll";
  if (!client.Start(options)) return Fail(L"the stand-in client did not start");
  Say(L"client 2.1.1 runs and holds bin\\core.dll");

  Updater updater;
  if (!updater.Start(e2e::LaunchArguments(install, 0)))
    return Fail(L"velupdater.exe did not start");
  // Release notes on screen, Download offered.
  if (!testsupport::WaitUntil(
          [&] {
            HWND d = updater.Dialog();
            return d && IsWindowEnabled(GetDlgItem(d, e2e::kActionButton)) &&
                   Updater::Text(d, e2e::kActionButton) == download &&
                   !Updater::Text(d, e2e::kReleaseNotes).empty();
          },
          60000))
    return Fail(L"no update offered");
  testsupport::SaveWindowPng(updater.Dialog(), prefix + L"1-release-notes.png");
  Say(L"release notes: " + prefix + L"1-release-notes.png");

  if (!updater.Press(download)) return Fail(L"Download not pressable");
  // The server stalls in the middle of one file, so the progress stands still for a moment.
  HWND dialog = updater.Dialog();
  if (testsupport::WaitUntil(
          [&] {
            HWND bar = GetDlgItem(dialog, 1003);
            int position = static_cast<int>(SendMessageW(bar, 0x0408 /* PBM_GETPOS */, 0, 0));
            return position >= 30 && position < 100;
          },
          60000)) {
    testsupport::SaveWindowPng(dialog, prefix + L"2-download-progress.png");
    Say(L"download progress: " + prefix + L"2-download-progress.png");
  }

  if (!updater.Press(installCaption, 120000)) return Fail(L"Install not offered");
  Say(L"downloaded; Install pressed");
  // The client holds a file: the updater asks to close it.
  // Text 34 asks to close the client (\u201cVelmora... in both tables).
  if (!updater.Answer(L"\u201cVelmora", IDOK, 60000))
    return Fail(L"no question about closing the client");
  Say(L"asked to close the client: OK");
  // Text 37, "成功完成更新", over the finished dialog.
  HWND box = nullptr;
  if (!testsupport::WaitUntil(
          [&] {
            box = updater.MessageBox();
            return box && Updater::Text(box, 0xFFFF).find(L"\u6210\u529f\u5b8c\u6210") !=
                              std::wstring::npos;
          },
          60000))
    return Fail(L"no message after the install");
  Sleep(500);  // the box's first paint
  RECT dialogRect = {}, boxRect = {};
  GetWindowRect(updater.Dialog(), &dialogRect);
  GetWindowRect(box, &boxRect);
  SaveScreenPng(dialogRect, prefix + L"3-installed.png");
  SaveScreenPng(boxRect, prefix + L"3-installed-message.png");
  Say(L"installed: " + prefix + L"3-installed.png (" + Updater::Text(box, 0xFFFF) + L")");
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);

  HWND restarted = nullptr;
  if (!testsupport::WaitUntil(
          [&] { return (restarted = ClientWindowOtherThan(client.Process().Id())) != nullptr; },
          30000))
    return Fail(L"the client was not started again");
  DWORD pid = 0;
  GetWindowThreadProcessId(restarted, &pid);
  Say(L"client started again (pid " + std::to_wstring(pid) + L"), version " +
      GetFileVersionText(install + L"\\Velmora.exe"));
  // The updater now waits hidden in the background; the demo ends both.
  PostMessageW(restarted, WM_CLOSE, 0, 0);
  if (HWND d = updater.Dialog())
    PostThreadMessageW(GetWindowThreadProcessId(d, nullptr), WM_QUIT, 0, 0);
  updater.WaitForExit(10000);
  return GetFileVersionText(install + L"\\Velmora.exe") == L"2.1.2" ? 0 : 1;
}
