// The tray icon's conversation with the shell: which command goes out with which flags and
// fields, seen through a recording stand-in for Shell_NotifyIconW, plus one call to the real one.
#include "updater/ui/tray_icon.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/updater/ui/tray_recorder.h"

namespace {

// The callback message id handed to SetOwner; every call recorded after SetOwner must carry it in
// uCallbackMessage.
constexpr UINT kCallback = 1125;

using Recorder = testsupport::TrayRecorder;

// A made-up window handle: the recorder only copies the record, and the expectations only compare
// hWnd against it.
HWND Owner() { return reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1234)); }
// LoadIconW with a null module returns the shared system icon, so each call yields the same handle
// and the tests can compare handles directly.
HICON IconA() { return LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); }  // IDI_APPLICATION
HICON IconB() { return LoadIconW(nullptr, MAKEINTRESOURCEW(32516)); }  // IDI_INFORMATION

// A tray built on the recorder sends nothing until asked, and its record starts with no owner, id
// or icon.
TEST(TrayIcon, RecordStartsEmptyWithItsSize) {
  Recorder r;
  CTrayIcon tray(r.Function());
  EXPECT_EQ(952u, tray.Record().cbSize);
  EXPECT_EQ(nullptr, tray.Record().hWnd);
  EXPECT_EQ(0u, tray.Record().uID);
  EXPECT_EQ(nullptr, tray.Record().hIcon);
  EXPECT_FALSE(tray.Shown());
  EXPECT_TRUE(r.calls.empty());
}

// The inner scope ends the tray, so the delete its destructor sends is recorded as the sixth call.
TEST(TrayIcon, AddTooltipBalloonDismissDelete) {
  Recorder r;
  {
    CTrayIcon tray(r.Function());
    tray.SetOwner(Owner(), kCallback);
    EXPECT_TRUE(tray.SetIcon(IconA()));
    EXPECT_TRUE(tray.SetTooltipText(L"正在下载更新文件 42%"));
    EXPECT_TRUE(tray.ShowBalloon(L"更新文件已准备就绪，请单击该图标进行安装", 300000, NIIF_INFO,
                                 L"Velmora版本更新"));
    // Empty text with a zero time-out still goes out as a modify with NIF_INFO; call 3 shows the
    // text and time-out cleared while the title is kept.
    EXPECT_TRUE(tray.ShowBalloon(L"", 0, NIIF_INFO, L"Velmora版本更新"));
    // A null icon sends a delete; the destructor then sends a second one, as the last row of the
    // table expects.
    EXPECT_TRUE(tray.SetIcon(nullptr));
  }
  struct Expected {
    DWORD command;
    UINT flags;
  };
  // Only the first SetIcon is an add, carrying icon, tip and message; each later call carries just
  // the flag of the field it changes.
  const Expected expected[] = {
      {NIM_ADD, NIF_ICON | NIF_TIP | NIF_MESSAGE},
      {NIM_MODIFY, NIF_TIP},
      {NIM_MODIFY, NIF_INFO},
      {NIM_MODIFY, NIF_INFO},
      {NIM_DELETE, NIF_ICON},
      {NIM_DELETE, NIF_ICON},  // destruction
  };
  // The count is asserted first so that expected[i] cannot be read past the table's end.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), r.calls.size());
  for (size_t i = 0; i < r.calls.size(); ++i) {
    const NOTIFYICONDATAW& rec = r.calls[i].record;
    EXPECT_EQ(expected[i].command, r.calls[i].command) << "call " << i;
    EXPECT_EQ(expected[i].flags, rec.uFlags) << "call " << i;
    // Every call, the deletes included, carries the whole record: size, owner, id 0 and the
    // callback message from SetOwner.
    EXPECT_EQ(952u, rec.cbSize) << "call " << i;
    EXPECT_EQ(Owner(), rec.hWnd) << "call " << i;
    EXPECT_EQ(0u, rec.uID) << "call " << i;
    EXPECT_EQ(kCallback, rec.uCallbackMessage) << "call " << i;
  }
  EXPECT_EQ(IconA(), r.calls[0].record.hIcon);
  EXPECT_EQ(std::wstring(L"正在下载更新文件 42%"), r.calls[1].record.szTip);
  EXPECT_EQ(300000u, r.calls[2].record.uTimeout);
  EXPECT_EQ(static_cast<DWORD>(NIIF_INFO), r.calls[2].record.dwInfoFlags);
  EXPECT_EQ(std::wstring(L"更新文件已准备就绪，请单击该图标进行安装"), r.calls[2].record.szInfo);
  EXPECT_EQ(std::wstring(L"Velmora版本更新"), r.calls[2].record.szInfoTitle);
  EXPECT_EQ(0u, r.calls[3].record.uTimeout);
  EXPECT_EQ(std::wstring(), r.calls[3].record.szInfo);
  EXPECT_EQ(std::wstring(L"Velmora版本更新"), r.calls[3].record.szInfoTitle);
}

// An add with no owner window, or with callback 0, leaves out NIF_MESSAGE; both cases expect
// NIF_ICON | NIF_TIP only.
TEST(TrayIcon, AddWithoutOwnerAsksForNoMessages) {
  struct Case {
    HWND owner;
    UINT callback;
  };
  for (const Case& c : {Case{nullptr, kCallback}, Case{Owner(), 0}}) {
    Recorder r;
    CTrayIcon tray(r.Function());
    tray.SetOwner(c.owner, c.callback);
    tray.SetIcon(IconA());
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), r.calls[0].command);
    EXPECT_EQ(static_cast<UINT>(NIF_ICON | NIF_TIP), r.calls[0].record.uFlags);
  }
}

// Once the icon is shown, a new icon is sent as a modify that carries only NIF_ICON.
TEST(TrayIcon, SecondIconModifies) {
  Recorder r;
  CTrayIcon tray(r.Function());
  tray.SetOwner(Owner(), kCallback);
  tray.SetIcon(IconA());
  tray.SetIcon(IconB());
  ASSERT_EQ(2u, r.calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), r.calls[1].command);
  EXPECT_EQ(static_cast<UINT>(NIF_ICON), r.calls[1].record.uFlags);
  EXPECT_EQ(IconB(), r.calls[1].record.hIcon);
}

// Even with nothing shown, a null icon still goes out as NIM_DELETE, and the record keeps no icon.
TEST(TrayIcon, RemovingWhenNothingShownSendsDeleteAndStaysEmpty) {
  Recorder r;
  CTrayIcon tray(r.Function());
  tray.SetIcon(nullptr);
  ASSERT_EQ(1u, r.calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), r.calls[0].command);
  EXPECT_EQ(static_cast<UINT>(NIF_ICON), r.calls[0].record.uFlags);
  EXPECT_EQ(nullptr, tray.Record().hIcon);
}

// Remove and SetIcon(nullptr) both clear the shown state, so in either case call 3 is an add, not
// a modify.
TEST(TrayIcon, AfterDeleteTheNextIconIsAddedAgain) {
  for (bool viaRemove : {false, true}) {
    Recorder r;
    CTrayIcon tray(r.Function());
    tray.SetOwner(Owner(), kCallback);
    tray.SetIcon(IconA());
    if (viaRemove) {
      tray.Remove();
    } else {
      tray.SetIcon(nullptr);
    }
    EXPECT_EQ(nullptr, tray.Record().hIcon);
    tray.SetIcon(IconA());
    ASSERT_EQ(3u, r.calls.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), r.calls[1].command);
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), r.calls[2].command) << viaRemove;
  }
}

// The recorder fails only NIM_ADD while addResult is FALSE; the failed add leaves no icon in the
// record, so the next SetIcon adds again rather than modifying.
TEST(TrayIcon, FailedAddIsRetriedByTheNextSetIcon) {
  Recorder r;
  r.addResult = FALSE;
  CTrayIcon tray(r.Function());
  tray.SetOwner(Owner(), kCallback);
  EXPECT_FALSE(tray.SetIcon(IconA()));
  EXPECT_EQ(nullptr, tray.Record().hIcon);
  r.addResult = TRUE;
  EXPECT_TRUE(tray.SetIcon(IconA()));
  ASSERT_EQ(2u, r.calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_ADD), r.calls[1].command);
  EXPECT_EQ(IconA(), tray.Record().hIcon);
}

// Readd sends a fresh NIM_ADD with all three flags and the current icon and tooltip.
TEST(TrayIcon, ReaddAfterShellRestartAddsTheSameIcon) {
  Recorder r;
  CTrayIcon tray(r.Function());
  tray.SetOwner(Owner(), kCallback);
  tray.SetIcon(IconB());
  tray.SetTooltipText(L"tip");
  EXPECT_TRUE(tray.Readd());
  ASSERT_EQ(3u, r.calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_ADD), r.calls[2].command);
  EXPECT_EQ(static_cast<UINT>(NIF_ICON | NIF_TIP | NIF_MESSAGE), r.calls[2].record.uFlags);
  EXPECT_EQ(IconB(), r.calls[2].record.hIcon);
  EXPECT_EQ(std::wstring(L"tip"), r.calls[2].record.szTip);
}

// The updater may start before the taskbar exists: the first add fails, and the icon must still
// appear once the shell announces itself.
TEST(TrayIcon, ReaddBringsBackAnIconWhoseFirstAddFailed) {
  // Record().hIcon stays null after a failed add, yet Readd still sends IconA, so the icon that
  // was asked for outlives the failure.
  Recorder r;
  r.addResult = FALSE;
  CTrayIcon tray(r.Function());
  tray.SetOwner(Owner(), kCallback);
  tray.SetIcon(IconA());
  r.addResult = TRUE;
  EXPECT_TRUE(tray.Readd());
  ASSERT_EQ(2u, r.calls.size());
  EXPECT_EQ(static_cast<DWORD>(NIM_ADD), r.calls[1].command);
  EXPECT_EQ(IconA(), r.calls[1].record.hIcon);
}

// A null tooltip makes SetTooltipText return false without calling the shell.
TEST(TrayIcon, NullTooltipSendsNothing) {
  Recorder r;
  CTrayIcon tray(r.Function());
  EXPECT_FALSE(tray.SetTooltipText(nullptr));
  EXPECT_TRUE(r.calls.empty());
}

// The first balloon fills both fields with "old"; null text and title must overwrite them with
// empty strings rather than leave the old ones in place.
TEST(TrayIcon, NullBalloonTextAndTitleAreSentEmpty) {
  Recorder r;
  CTrayIcon tray(r.Function());
  tray.ShowBalloon(L"old", 10, 0, L"old");
  tray.ShowBalloon(nullptr, 0, 0, nullptr);
  ASSERT_EQ(2u, r.calls.size());
  EXPECT_EQ(std::wstring(), r.calls[1].record.szInfo);
  EXPECT_EQ(std::wstring(), r.calls[1].record.szInfoTitle);
}

// Field sizes: tip 128, balloon text 256, title 64 characters with the terminator.
TEST(TrayIcon, OverlongTextsAreCutToTheirFields) {
  struct Case {
    const char* field;
    size_t length;
    size_t kept;
  };
  const Case cases[] = {
      {"tip", 1, 1},      {"tip", 127, 127},  {"tip", 128, 127},   {"tip", 1000, 127},
      {"text", 255, 255}, {"text", 256, 255}, {"text", 5000, 255}, {"title", 63, 63},
      {"title", 64, 63},  {"title", 400, 63},
  };
  for (const Case& c : cases) {
    Recorder r;
    CTrayIcon tray(r.Function());
    // Each wide character is one UTF-16 unit, and the leading 'A' makes a cut taken from the wrong
    // end fail the prefix comparison.
    std::wstring text(c.length, L'字');
    text[0] = L'A';
    std::string field = c.field;
    if (field == "tip") {
      tray.SetTooltipText(text.c_str());
    } else if (field == "text") {
      tray.ShowBalloon(text.c_str(), 0, 0, L"t");
    } else {
      tray.ShowBalloon(L"t", 0, 0, text.c_str());
    }
    // A fresh recorder per case, so exactly one call is expected: tooltip and balloon are sent
    // even with no icon or owner set.
    ASSERT_EQ(1u, r.calls.size());
    const NOTIFYICONDATAW& rec = r.calls[0].record;
    std::wstring sent = field == "tip" ? rec.szTip : field == "text" ? rec.szInfo : rec.szInfoTitle;
    EXPECT_EQ(text.substr(0, c.kept), sent) << c.field << " " << c.length;
  }
}

TEST(TrayIcon, CutNeverSplitsASurrogatePair) {
  Recorder r;
  CTrayIcon tray(r.Function());
  // 126 letters, then a character outside the basic plane that would straddle the limit.
  std::wstring text(126, L'a');
  // U+1F600 takes two UTF-16 units, at indexes 126 and 127; the tip holds 127, so keeping both
  // would need 128 and keeping one would leave half a pair; the whole pair is dropped, leaving
  // 126.
  text += L"\U0001F600";
  text += L"tail";
  tray.SetTooltipText(text.c_str());
  EXPECT_EQ(std::wstring(126, L'a'), std::wstring(r.calls[0].record.szTip));
}

// The owner window only needs a real handle for the shell, so every message goes to the default
// procedure.
LRESULT CALLBACK PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}

// One conversation with the real shell: the icon is accepted and removed again.
TEST(TrayIcon, RealShellAcceptsAddAndDelete) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = PlainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VelmoraTrayTestOwner";
  RegisterClassW(&wc);
  HWND owner = CreateWindowW(wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             wc.hInstance, nullptr);
  ASSERT_NE(nullptr, owner);
  {
    // Built without a recorder function, this tray makes its calls to the real shell.
    CTrayIcon tray;
    tray.SetOwner(owner, kCallback);
    EXPECT_TRUE(tray.SetIcon(IconA()));
    EXPECT_EQ(IconA(), tray.Record().hIcon);
    EXPECT_TRUE(tray.SetTooltipText(L"Velmora更新"));
    // Remove reports whether the shell accepted the delete, and it clears the icon in the record.
    EXPECT_TRUE(tray.Remove());
    EXPECT_EQ(nullptr, tray.Record().hIcon);
  }
  // The owner is destroyed only after the tray's scope has ended, so the tray's destructor still
  // names a live window.
  DestroyWindow(owner);
}

}  // namespace
