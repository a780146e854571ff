// The three dialog templates as compiled into the program: every control's id, kind, position,
// text and the styles that matter, read back from the extended dialog template resources.
#include <richedit.h>
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/host_path.h"
#include "tests/updater/ui/dialog_fixture.h"
#include "updater/manifest/versions.h"

namespace {

using testsupport::Utf8;

// One item of the template as read back. Its fields hold the raw style and the position and size
// in dialog units.
struct Control {
  DWORD style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  int id = 0;
  std::wstring className;  // class atoms are named as the system names them
  std::wstring text;
  WORD iconOrdinal = 0;  // a title given as a resource ordinal (icon controls)
};

struct Template {
  DWORD style = 0, exStyle = 0;
  short cx = 0, cy = 0;
  std::wstring caption, font;
  std::vector<Control> controls;
};

// Reads a DLGTEMPLATEEX. Layout: version, signature 0xFFFF, help id, extended style, style,
// item count, x, y, cx, cy, menu, class, title, then (DS_SETFONT) point size, weight, italic,
// charset, typeface; items start on DWORD boundaries.
class Reader {
 public:
  // The reader only moves forward from the resource's first byte. m_base is kept so that alignment
  // can be worked out from the template's start.
  explicit Reader(const BYTE* data) : m_base(data), m_p(data) {}
  // memcpy reads values that may be unaligned without a misaligned load. It also pins the byte
  // order to the host's, which matches the little-endian resource format on Windows.
  WORD Word() {
    WORD w;
    memcpy(&w, m_p, 2);
    m_p += 2;
    return w;
  }
  DWORD Dword() {
    DWORD d;
    memcpy(&d, m_p, 4);
    m_p += 4;
    return d;
  }
  short Short() { return static_cast<short>(Word()); }
  BYTE Byte() { return *m_p++; }
  // Reads UTF-16 units up to and including the terminating zero word; an immediate zero yields an
  // empty string with the pointer moved past it.
  std::wstring String() {
    std::wstring s;
    for (WORD w = Word(); w != 0; w = Word()) s += static_cast<wchar_t>(w);
    return s;
  }
  // A string, or an ordinal after 0xFFFF (returned in `ordinal`), or nothing after 0.
  std::wstring StringOrOrdinal(WORD* ordinal) {
    // Peeks at the first word without moving, so the string case can hand the same word to String.
    // Only the 0xFFFF case consumes the marker and then the ordinal. `ordinal` is written only in
    // that case, so callers must zero it beforehand (see `atom` in Load).
    WORD first;
    memcpy(&first, m_p, 2);
    if (first == 0xFFFF) {
      Word();
      *ordinal = Word();
      return std::wstring();
    }
    return String();
  }
  // Template items start on four-byte boundaries counted from the template's start. This only
  // matches the system's layout if the resource data itself begins DWORD-aligned, which
  // LockResource data does.
  void AlignDword() {
    while ((m_p - m_base) % 4) ++m_p;
  }
  void Skip(size_t n) { m_p += n; }

 private:
  const BYTE* m_base;
  const BYTE* m_p;
};

// Predefined classes appear in item templates as ordinals after 0xFFFF. Only the three kinds these
// templates use are named; any other ordinal keeps a "#n" form, so a comparison with it fails
// visibly.
std::wstring AtomClass(WORD atom) {
  switch (atom) {
    case 0x80:
      return L"Button";
    case 0x81:
      return L"Edit";
    case 0x82:
      return L"Static";
    default:
      return L"#" + std::to_wstring(atom);
  }
}

// Load walks the extended dialog template in file order. Every field must be consumed, even those
// it throws away, because the next field's offset depends on it.
Template Load(int id) {
  Template t;
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
  EXPECT_NE(nullptr, found) << id;
  // A missing resource fails the test and gives back an empty template, so the later count checks
  // fail instead of a null pointer being dereferenced.
  if (!found) return t;
  Reader r(static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found))));
  // Version 1 and signature 0xFFFF are what set a DLGTEMPLATEEX apart from a plain DLGTEMPLATE. A
  // template compiled in the old form fails here, and its fields would be misread from this point
  // on.
  EXPECT_EQ(1, r.Word());
  EXPECT_EQ(0xFFFF, r.Word());
  // Help context id, not checked.
  r.Dword();
  t.exStyle = r.Dword();
  t.style = r.Dword();
  WORD count = r.Word();
  // x and y of the dialog are skipped; only its size is compared.
  r.Short();
  r.Short();
  t.cx = r.Short();
  t.cy = r.Short();
  // The menu and the class are read only to step over them, so their ordinal is thrown away.
  WORD ordinal = 0;
  r.StringOrOrdinal(&ordinal);  // menu
  r.StringOrOrdinal(&ordinal);  // class
  t.caption = r.String();
  // The font block is present only when DS_SETFONT is set. Reading it without the flag would shift
  // every item.
  if (t.style & DS_SETFONT) {
    r.Word();
    r.Word();
    r.Byte();
    r.Byte();
    t.font = r.String();
  }
  // The item count from the header drives the loop, so a wrong count shows up as a size mismatch
  // in ExpectControls.
  for (WORD i = 0; i < count; ++i) {
    r.AlignDword();
    Control c;
    // Each item begins with its help id and extended style, skipped here, and then its style.
    r.Dword();
    r.Dword();
    c.style = r.Dword();
    c.x = r.Short();
    c.y = r.Short();
    c.cx = r.Short();
    c.cy = r.Short();
    c.id = static_cast<int>(r.Dword());
    WORD atom = 0;
    // `atom` stays 0 when the class is given as a name, so the class is replaced by AtomClass only
    // for ordinals.
    c.className = r.StringOrOrdinal(&atom);
    if (atom) c.className = AtomClass(atom);
    // An icon control names its image by ordinal. The ordinal is kept in iconOrdinal and the text
    // is left empty.
    c.text = r.StringOrOrdinal(&c.iconOrdinal);
    // The word after the title gives the length of the item's creation data, which is skipped; a
    // zero length skips nothing.
    r.Skip(r.Word());
    t.controls.push_back(c);
  }
  return t;
}

// One row of the control table. Only the style bits named in styleBits are checked, and any other
// set bit is ignored.
struct Expected {
  int id;
  const wchar_t* className;
  DWORD styleBits;  // bits that must be set
  short x, y, cx, cy;
  const wchar_t* text;
};

void ExpectControls(const Template& t, const std::vector<Expected>& expected, const char* name) {
  // Controls are matched by position, in the template's order, so the counts must agree before any
  // index is used.
  ASSERT_EQ(expected.size(), t.controls.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    const Control& c = t.controls[i];
    std::string where = std::string(name) + " control " + std::to_string(e.id);
    // Narrowing the id to short lets a static id stored as 0xFFFF and one stored as 0xFFFFFFFF
    // both compare equal to -1.
    EXPECT_EQ(e.id, static_cast<int>(static_cast<short>(c.id))) << where;
    // Window class names do not depend on letter case (the resource compiler writes capitals).
    EXPECT_EQ(0, _wcsicmp(e.className, c.className.c_str())) << where << ": " << Utf8(c.className);
    // A row with styleBits 0 checks no style at all, so any needed zero value, such as an ordinary
    // push button, is checked apart from the table.
    EXPECT_EQ(e.styleBits, c.style & e.styleBits) << where;
    EXPECT_EQ(e.x, c.x) << where;
    EXPECT_EQ(e.y, c.y) << where;
    EXPECT_EQ(e.cx, c.cx) << where;
    EXPECT_EQ(e.cy, c.cy) << where;
    EXPECT_EQ(Utf8(e.text), Utf8(c.text)) << where;
  }
}

// Template 102 is the main dialog.
TEST(DialogTemplates, MainDialog) {
  Template t = Load(102);
  EXPECT_EQ(274, t.cx);
  EXPECT_EQ(218, t.cy);
  EXPECT_EQ(Utf8(L"Velmora更新"), Utf8(t.caption));
  EXPECT_EQ(Utf8(L"宋体"), Utf8(t.font));
  DWORD style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME;
  // Masking with the expected flags checks only that each one is set; other style bits may be
  // present.
  EXPECT_EQ(style, t.style & style);
  EXPECT_EQ(static_cast<DWORD>(WS_EX_APPWINDOW), t.exStyle & WS_EX_APPWINDOW);
  // The release-notes box must be multiline, read-only and scrollable, and must keep its selection
  // drawn when it loses focus.
  const DWORD notes = ES_MULTILINE | ES_READONLY | ES_NOHIDESEL | WS_VSCROLL;
  ExpectControls(t,
                 {
                     {1004, L"Button", BS_DEFPUSHBUTTON, 155, 195, 50, 16, L"下载"},
                     {3, L"Button", 0, 217, 195, 50, 16, L"取消"},
                     {1001, L"RichEdit20A", notes, 7, 7, 260, 94, L""},
                     {1007, L"Static", 0, 7, 108, 37, 8, L"产品网址:"},
                     {1002, L"Static", 0, 48, 108, 128, 8, L"http://www.velmora.example"},
                     {-1, L"Static", SS_ETCHEDHORZ, 7, 143, 260, 1, L""},
                     {1000, L"Static", 0, 7, 153, 260, 8, L"检查到有更新"},
                     {1003, L"msctls_progress32", 0, 7, 169, 260, 14, L""},
                     {1008, L"Static", 0, 7, 125, 81, 8, L"如果下载速度过慢，请"},
                     {1005, L"Static", 0, 93, 125, 75, 8, L"请点击进入下载页面"},
                     {1006, L"Static", 0, 171, 125, 96, 8, L"，手动下载客户端安装包。"},
                 },
                 "102");
  // The Cancel button is an ordinary push button, not the default one.
  EXPECT_EQ(static_cast<DWORD>(BS_PUSHBUTTON), t.controls[1].style & 0xF);
}

TEST(DialogTemplates, AboutDialog) {
  Template t = Load(100);
  EXPECT_EQ(235, t.cx);
  EXPECT_EQ(55, t.cy);
  EXPECT_EQ(Utf8(L"关于 Velmora更新"), Utf8(t.caption));
  EXPECT_EQ(Utf8(L"宋体"), Utf8(t.font));
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  EXPECT_EQ(style, t.style & style);
  // The size is asserted before controls[0] is read, because ExpectControls runs only afterwards.
  ASSERT_EQ(4u, t.controls.size());
  // The icon control names its image by ordinal 128, one of the icon resources loaded in
  // IconsInTheirSizes.
  EXPECT_EQ(128, t.controls[0].iconOrdinal);
  // SS_ICON is a value within the static type field, not a separate flag. The table's bit check
  // would also accept another type whose value contains those bits, so the whole type field is
  // compared here.
  EXPECT_EQ(static_cast<DWORD>(SS_ICON), t.controls[0].style & SS_TYPEMASK);
  ExpectControls(t,
                 {
                     {-1, L"Static", SS_ICON, 11, 17, 20, 20, L""},
                     {1006, L"Static", SS_NOPREFIX, 35, 10, 138, 8, L"Velmora更新    版本 1.0.3 "},
                     {-1, L"Static", 0, 35, 25, 119, 8, L"版权所有 (C) 2026 Velmora"},
                     {1, L"Button", BS_DEFPUSHBUTTON, 178, 7, 50, 16, L"确定"},
                 },
                 "100");
}

// Template 132 is the please-wait dialog.
TEST(DialogTemplates, PleaseWaitDialog) {
  Template t = Load(132);
  EXPECT_EQ(220, t.cx);
  EXPECT_EQ(68, t.cy);
  EXPECT_EQ(Utf8(L"宋体"), Utf8(t.font));
  EXPECT_EQ(static_cast<DWORD>(WS_POPUP), t.style & WS_POPUP);
  // The template has neither caption nor WS_VISIBLE, so the window stays hidden until code shows
  // it.
  EXPECT_EQ(0u, t.style & (WS_CAPTION | WS_VISIBLE));
  ExpectControls(
      t, {{1009, L"Static", SS_CENTER, 7, 28, 206, 8, L"正在配置Velmora管理客户端，请稍候..."}},
      "132");
}

// Each icon id is loaded at the listed sizes: 128 at 16, 32 and 48, 130 at 16 only, 131 at 16 and
// 32.
TEST(DialogTemplates, IconsInTheirSizes) {
  struct Case {
    int id;
    int size;
  };
  for (Case c :
       {Case{128, 16}, Case{128, 32}, Case{128, 48}, Case{130, 16}, Case{131, 16}, Case{131, 32}}) {
    HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(c.id),
                                               IMAGE_ICON, c.size, c.size, 0));
    // ASSERT stops the test before a null icon is given to GetIconInfo.
    ASSERT_NE(nullptr, icon) << c.id << " " << c.size;
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap = {};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    // bmWidth of the colour bitmap is the width of the loaded image.
    EXPECT_EQ(c.size, bitmap.bmWidth) << c.id;
    // GetIconInfo creates the two bitmaps for the caller, who must delete them as well as destroy
    // the icon.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  // The classic tray icon has the 16 colours old shells can show; the others carry alpha.
  auto bitCount = [](int id) {
    // Type 14 is the icon group directory, whose entries list the images of one icon id.
    HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14));  // group
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group)));
    WORD bits;
    // The directory has a 6-byte header, and within each entry the bit count sits 6 bytes in,
    // after width, height, colour count, reserved and planes. The offset 6 + 6 is therefore the
    // first entry's bit count.
    memcpy(&bits, dir + 6 + 6, 2);  // first entry's bit count
    return bits;
  };
  EXPECT_EQ(4, bitCount(130));
  EXPECT_EQ(32, bitCount(131));
  EXPECT_EQ(32, bitCount(128));
}

TEST(DialogTemplates, ManifestAsksForCommonControlsSix) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(nullptr, found);
  // A manifest resource is not zero-terminated, so its length comes from SizeofResource.
  std::string text(static_cast<const char*>(LockResource(LoadResource(nullptr, found))),
                   SizeofResource(nullptr, found));
  // These are plain substring searches, so the expected text must match the manifest's exact
  // quoting and spacing.
  EXPECT_NE(std::string::npos, text.find("Microsoft.Windows.Common-Controls"));
  EXPECT_NE(std::string::npos, text.find("version=\"6.0.0.0\""));
}

// No elevation prompt and no folder virtualisation: the program runs with its caller's rights, on
// the Windows versions it names.
TEST(DialogTemplates, ManifestRunsAsInvokerOnNamedSystems) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(nullptr, found);
  std::string text(static_cast<const char*>(LockResource(LoadResource(nullptr, found))),
                   SizeofResource(nullptr, found));
  // The execution level is matched by its opening text only, so attributes after level are not
  // checked.
  EXPECT_NE(std::string::npos, text.find("<requestedExecutionLevel level=\"asInvoker\""));
  const char* systems[] = {
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
  };
  // Each system is looked for as a self-closing supportedOS element with this exact spelling.
  for (const char* id : systems) {
    EXPECT_NE(std::string::npos, text.find(std::string("<supportedOS Id=\"") + id + "\"/>")) << id;
  }
  // The system still accepts the program's manifest as an activation context.
  std::wstring exe = testsupport::HostPath(VELUPDATER_EXE);
  ACTCTXW context = {};
  context.cbSize = sizeof(context);
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = exe.c_str();
  context.lpResourceName = MAKEINTRESOURCEW(1);
  // CreateActCtxW parses the manifest resource 1 of the built program the way the loader does. It
  // fails on XML the text searches above would let through.
  HANDLE activation = CreateActCtxW(&context);
  // On failure the last error is printed to show why the manifest was refused.
  EXPECT_NE(INVALID_HANDLE_VALUE, activation) << GetLastError();
  if (activation != INVALID_HANDLE_VALUE) ReleaseActCtx(activation);
}

// The program's file version matches the version line of the About template.
TEST(DialogTemplates, UpdaterCarriesVersionOneZeroThree) {
  // The file version is read twice, once as text through GetFileVersionText and once from the
  // fixed version block.
  std::wstring exe = testsupport::HostPath(VELUPDATER_EXE);
  EXPECT_EQ("1.0.3", Utf8(GetFileVersionText(exe)));
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The root path "\\" gives the VS_FIXEDFILEINFO block.
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length));
  // MAKELONG takes the low word first. MAKELONG(0, 1) is major 1, minor 0, and MAKELONG(0, 3) is
  // build 3, revision 0, together 1.0.3.0.
  EXPECT_EQ(MAKELONG(0, 1), info->dwFileVersionMS);
  EXPECT_EQ(MAKELONG(0, 3), info->dwFileVersionLS);
  Template about = Load(100);
  ASSERT_GE(about.controls.size(), 2u);
  // controls[1] is the version line of the About template, as the AboutDialog table orders it.
  EXPECT_NE(std::wstring::npos, about.controls[1].text.find(L"1.0.3"));
}

}  // namespace
