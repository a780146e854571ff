// ParseManifest over real files through the prefix's MSXML: the case rules, the version filters,
// names and targets, a manifest of a real release's size, malformed files, and a few thousand
// mutated manifests in one process.
#include "updater/manifest/manifest.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "updater/framework/text_encoding.h"
#include "updater/manifest/versions.h"
#include "updater/manifest/xml_access.h"

namespace {

// Builds expected wide names from the same UTF-8 bytes that are written into the manifests.
std::wstring Widen(const std::string& utf8) { return framework::FromMultiByte(utf8, CP_UTF8); }

// CREATE_ALWAYS truncates an earlier file of the same name, so each parse sees only the newest
// bytes; true only when every byte was written.
bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  CloseHandle(file);
  return ok;
}

// The records that one ParseManifest call fills, together with its fault and its numeric result.
struct Parsed {
  ManifestFault fault;
  int result;
  InstallInfo install;
  PackageInfo package;
  FileList files;
  ReleaseNotes notes;

  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const FileEntry& e : files.entries) names.push_back(e.name);
    return names;
  }
  std::vector<std::wstring> NoteVersions() const {
    std::vector<std::wstring> versions;
    for (const ReleaseNote& n : notes.notes) versions.push_back(n.version);
    return versions;
  }
};

class Manifest : public ::testing::Test {
 protected:
  // Parses `bytes` written to a file, the way the workflow does: records zeroed first.
  Parsed ParseBytes(const std::string& bytes, const std::wstring& current = L"",
                    const wchar_t* language = L"chs") {
    // One file name is reused for every parse in a test.
    std::wstring path = m_folder.Path(L"win-client-update.xml");
    EXPECT_TRUE(WriteBytes(path, bytes));
    return ParsePath(path, current, language);
  }

  Parsed ParsePath(const std::wstring& path, const std::wstring& current = L"",
                   const wchar_t* language = L"chs") {
    Parsed p;
    // The fixed-size install and package records start zeroed, so a field the manifest lacks reads
    // as an empty string.
    p.install = {};
    p.package = {};
    ManifestParse parsed =
        ParseManifest(language, p.install, p.notes, current, path, p.package, p.files);
    p.fault = parsed.fault;
    p.result = parsed.result;
    // The numeric result mirrors the fault: 0 exactly when the fault is kNone, 1 for every other
    // fault.
    EXPECT_EQ(p.fault == ManifestFault::kNone ? 0 : 1, p.result);
    return p;
  }

  testsupport::TempFolder m_folder;
};

// Builds a manifest with the root update and its four required parts in order. The patch and notes
// texts are inserted unescaped. The default install part can be replaced to probe its field
// limits.
std::string Compose(const std::string& patch, const std::string& notes,
                    const std::string& install =
                        "<install><version>1.4.5</version>"
                        "<mode>patch</mode><patch-start-ver>1.4.0"
                        "</patch-start-ver></install>") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n  " + install +
         "\n  <cab><name>VelmoraSetup.exe</name><size>5767168</size>"
         "<release-time>20100226 12:30:00</release-time>"
         "<hash>0123456789abcdef0123456789abcdef</hash></cab>\n"
         "  <patch>" +
         patch + "</patch>\n  <release-notes>" + notes + "</release-notes>\n</update>\n";
}

// With no installed version every package is read, and the main entry's target drops the
// "._20100226" suffix from its name.
TEST_F(Manifest, ReadsEveryField) {
  Parsed p = ParseBytes(
      Compose("<main size=\"1024\" modify=\"20100226 12:00:00\" ver=\"1.4.5\" "
              "hash=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">Velmora.exe._20100226</main>"
              "<package ver=\"1.4.4\"><file size=\"7\" hash=\"bbbb\">bin/core.dll</file></package>",
              "<description ver=\"1.4.5\"><i18n lang=\"chs\"><item>\xe4\xbf\xae\xe6\xad\xa3</item>"
              "<item>two</item></i18n><i18n lang=\"cht\"><item>other</item></i18n></description>"));
  ASSERT_EQ(ManifestFault::kNone, p.fault);
  EXPECT_STREQ(L"1.4.5", p.install.version);
  EXPECT_STREQ(L"patch", p.install.mode);
  EXPECT_STREQ(L"1.4.0", p.install.patchStartVer);
  EXPECT_STREQ(L"VelmoraSetup.exe", p.package.name);
  EXPECT_STREQ(L"5767168", p.package.size);
  EXPECT_STREQ(L"20100226 12:30:00", p.package.releaseTime);
  EXPECT_STREQ(L"0123456789abcdef0123456789abcdef", p.package.hash);

  ASSERT_EQ(2u, p.files.entries.size());
  const FileEntry& main = p.files.entries[0];
  EXPECT_EQ(1, main.mainFlag);
  EXPECT_STREQ(L"", main.packageVersion);
  EXPECT_STREQ(L"1024", main.size);
  EXPECT_STREQ(L"20100226 12:00:00", main.modify);
  EXPECT_STREQ(L"1.4.5", main.version);
  EXPECT_STREQ(L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", main.hash);
  EXPECT_STREQ(L"Velmora.exe._20100226", main.name);
  EXPECT_STREQ(L"Velmora.exe", main.target);
  const FileEntry& file = p.files.entries[1];
  EXPECT_EQ(0, file.mainFlag);
  EXPECT_STREQ(L"1.4.4", file.packageVersion);
  EXPECT_STREQ(L"7", file.size);
  EXPECT_STREQ(L"", file.modify);  // absent attributes stay empty
  EXPECT_STREQ(L"", file.version);
  EXPECT_STREQ(L"bbbb", file.hash);
  EXPECT_STREQ(L"bin/core.dll", file.target);

  ASSERT_EQ(1u, p.notes.notes.size());
  EXPECT_STREQ(L"1.4.5", p.notes.notes[0].version);
  // Only the chs block's items are kept; the cht block under the same description is ignored.
  EXPECT_EQ((std::vector<std::wstring>{L"\u4fee\u6b63", L"two"}), p.notes.notes[0].items);
}

// Packages are kept when their ver compares newer than the installed version, while main entries
// are always kept, in document order. For 1.4.3, "same" is dropped, and so are the versionless and
// older packages, while 1.4.10 counts as newer than 1.4.4 by numbers. With no installed version
// everything stays. For 0.0.0 only the package without ver is dropped.
TEST_F(Manifest, PackagesNewerThanTheInstalledVersion) {
  std::string patch =
      "<main>m1</main>"
      "<package ver=\"1.4.3\"><file>same</file></package>"
      "<package ver=\"1.4.4\"><file>newer</file><other>x</other><file>newer2</file></package>"
      "<package><file>nover</file></package>"
      "<package ver=\"1.4.10\"><file>numeric</file></package>"
      "<package ver=\"1.3.9\"><file>older</file></package>"
      "<main>m2</main>";
  struct Case {
    const wchar_t* current;
    std::vector<std::wstring> names;
  } cases[] = {
      {L"1.4.3", {L"m1", L"newer", L"newer2", L"numeric", L"m2"}},
      {L"", {L"m1", L"same", L"newer", L"newer2", L"nover", L"numeric", L"older", L"m2"}},
      {L"1.4.10", {L"m1", L"m2"}},
      {L"0.0.0", {L"m1", L"same", L"newer", L"newer2", L"numeric", L"older", L"m2"}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseBytes(Compose(patch, ""), c.current);
    ASSERT_EQ(ManifestFault::kNone, p.fault) << c.current;
    EXPECT_EQ(c.names, p.Names()) << c.current;
  }
}

// The same version filter applies to descriptions; a note element is not a description and is
// skipped even though its ver is 9.9.9.
TEST_F(Manifest, DescriptionsNewerThanTheInstalledVersion) {
  std::string notes =
      "<description ver=\"1.4.3\"><i18n lang=\"chs\"><item>a</item></i18n></description>"
      "<description ver=\"1.4.4\"><i18n lang=\"chs\"><item>b</item></i18n></description>"
      "<description><i18n lang=\"chs\"><item>c</item></i18n></description>"
      "<note ver=\"9.9.9\"><i18n lang=\"chs\"><item>d</item></i18n></note>";
  struct Case {
    const wchar_t* current;
    std::vector<std::wstring> versions;
  } cases[] = {
      {L"1.4.3", {L"1.4.4"}},
      {L"", {L"1.4.3", L"1.4.4", L""}},
      {L"2.0.0", {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseBytes(Compose("", notes), c.current);
    ASSERT_EQ(ManifestFault::kNone, p.fault) << c.current;
    EXPECT_EQ(c.versions, p.NoteVersions()) << c.current;
  }
}

// The target is the name cut at the first "._": "a._b._c" gives "a", "._only" gives an empty
// target, and "dot.dll." has no "._", so it stays whole.
TEST_F(Manifest, TargetIsTheNameBeforeTheFirstSuffix) {
  struct Case {
    const char* text;
    const wchar_t* name;
    const wchar_t* target;
  } cases[] = {
      {"bin/core.dll._20100226", L"bin/core.dll._20100226", L"bin/core.dll"},
      {"bin/core.dll", L"bin/core.dll", L"bin/core.dll"},
      {"a._b._c", L"a._b._c", L"a"},
      {"bin/my._file.dll", L"bin/my._file.dll", L"bin/my"},
      {"._only", L"._only", L""},
      {"dot.dll.", L"dot.dll.", L"dot.dll."},
      {"", L"", L""},
      {"\xe7\x9b\xae\xe5\xbd\x95/\xe6\x96\x87.dll._1", L"\u76ee\u5f55/\u6587.dll._1",
       L"\u76ee\u5f55/\u6587.dll"},
  };
  for (const Case& c : cases) {
    // The second main is an empty element.
    Parsed p = ParseBytes(Compose(std::string("<main>") + c.text + "</main><main/>", ""));
    ASSERT_EQ(ManifestFault::kNone, p.fault) << c.text;
    ASSERT_EQ(2u, p.files.entries.size()) << c.text;
    EXPECT_STREQ(c.name, p.files.entries[0].name) << c.text;
    EXPECT_STREQ(c.target, p.files.entries[0].target) << c.text;
    // An element without text still adds an entry, with empty name and target.
    EXPECT_STREQ(L"", p.files.entries[1].name);
    EXPECT_STREQ(L"", p.files.entries[1].target);
  }
}

// Element names under patch and release-notes, and the root's own name, match in any letter case.
TEST_F(Manifest, LetterCaseOfNames) {
  // main, package, file, description, i18n and item in any case; the root too.
  Parsed any = ParseBytes(
      "<UpDate><install/><cab/><patch><MAIN>m</MAIN><Package ver=\"2\"><FILE>f</FILE>"
      "<fIlE>g</fIlE></Package></patch><release-notes><DESCRIPTION ver=\"2\"><I18N lang=\"chs\">"
      "<ITEM>i</ITEM><Item>j</Item></I18N></DESCRIPTION></release-notes></UpDate>");
  ASSERT_EQ(ManifestFault::kNone, any.fault);
  EXPECT_EQ((std::vector<std::wstring>{L"m", L"f", L"g"}), any.Names());
  ASSERT_EQ(1u, any.notes.notes.size());
  EXPECT_EQ((std::vector<std::wstring>{L"i", L"j"}), any.notes.notes[0].items);

  // Attribute names and the texts under install and cab are exact.
  Parsed exact = ParseBytes(
      "<update><install><Version>1.0.0</Version><mode>cab</mode></install>"
      "<cab><NAME>x</NAME></cab><patch><main VER=\"1\" ver=\"2\">m</main>"
      "<package VER=\"1.0.0\"><file>f</file></package></patch>"
      "<release-notes/></update>",
      L"1.0.0");
  ASSERT_EQ(ManifestFault::kNone, exact.fault);
  // Only the lowercase "version" child is read, so the install version stays empty.
  EXPECT_STREQ(L"", exact.install.version);
  EXPECT_STREQ(L"cab", exact.install.mode);
  EXPECT_STREQ(L"", exact.package.name);
  EXPECT_EQ((std::vector<std::wstring>{L"m"}), exact.Names());  // package without "ver"
  // The ver attribute is read and VER is ignored, so the version is "2".
  EXPECT_STREQ(L"2", exact.files.entries[0].version);

  struct Case {
    const char* text;
    ManifestFault fault;
  } required[] = {
      {"<update><INSTALL/><cab/><patch/><release-notes/></update>", ManifestFault::kNoInstall},
      {"<update><install/><CAB/><patch/><release-notes/></update>", ManifestFault::kNoCab},
      {"<update><install/><cab/><Patch/><release-notes/></update>", ManifestFault::kNoPatch},
      {"<update><install/><cab/><patch/><Release-Notes/></update>", ManifestFault::kNoReleaseNotes},
  };
  // A required part in the wrong case counts as missing and gives that part's fault.
  for (const Case& c : required) EXPECT_EQ(c.fault, ParseBytes(c.text).fault) << c.text;
}

// The lang attribute matches without regard to case, so "CHS" and "chs" both match a request for
// chs, and "cht" matches a request for CHT. A block without lang matches no request.
TEST_F(Manifest, LanguageSelection) {
  std::string notes =
      "<description ver=\"2.0.0\">"
      "<i18n lang=\"CHS\"><item>upper</item></i18n>"
      "<i18n lang=\"chs\"><item>lower</item></i18n>"
      "<i18n lang=\"cht\"><item>traditional</item></i18n>"
      "<i18n><item>none</item></i18n>"
      "<i18n lang=\"chs\"></i18n>"
      "<i18n lang=\"chs\"><item></item><other>x</other></i18n>"
      "</description>";
  Parsed chs = ParseBytes(Compose("", notes), L"1.0.0", L"chs");
  ASSERT_EQ(ManifestFault::kNone, chs.fault);
  // Both cases of "chs", then two blocks without lines: their version stays empty, since it is
  // set per line, and an empty line is not kept.
  ASSERT_EQ(4u, chs.notes.notes.size());
  EXPECT_EQ((std::vector<std::wstring>{L"2.0.0", L"2.0.0", L"", L"2.0.0"}), chs.NoteVersions());
  EXPECT_EQ(std::vector<std::wstring>{L"upper"}, chs.notes.notes[0].items);
  EXPECT_EQ(std::vector<std::wstring>{L"lower"}, chs.notes.notes[1].items);
  EXPECT_TRUE(chs.notes.notes[2].items.empty());
  EXPECT_TRUE(chs.notes.notes[3].items.empty());

  Parsed cht = ParseBytes(Compose("", notes), L"1.0.0", L"CHT");
  ASSERT_EQ(1u, cht.notes.notes.size());
  EXPECT_EQ(std::vector<std::wstring>{L"traditional"}, cht.notes.notes[0].items);

  // With no language at all the parse succeeds and no notes are kept.
  Parsed none = ParseBytes(Compose("", notes), L"1.0.0", nullptr);
  ASSERT_EQ(ManifestFault::kNone, none.fault);
  EXPECT_TRUE(none.notes.notes.empty());
}

// An item's text joins every piece of text below it, with entities and CDATA decoded; a 1 MiB item
// is kept whole, so items have no length limit.
TEST_F(Manifest, ItemTextIsAllItsText) {
  std::string big(1 << 20, 'x');
  Parsed p = ParseBytes(
      Compose("",
              "<description><i18n lang=\"chs\"><item>a<b>c</b>&amp;<![CDATA[<d>]]></item>"
              "<item>  spaced  </item><item>" +
                  big + "</item></i18n></description>"));
  ASSERT_EQ(ManifestFault::kNone, p.fault);
  ASSERT_EQ(1u, p.notes.notes.size());
  const std::vector<std::wstring>& items = p.notes.notes[0].items;
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(L"ac&<d>", items[0]);
  EXPECT_EQ(L"  spaced  ", items[1]);  // white space is kept
  EXPECT_EQ(big.size(), items[2].size());
}

// Each field holds its limit minus one character: version 31 of 32, mode "cabinet" 7 of 8, main
// text 511 of 512, hash 127 of 128; a 64-character size is already too long.
TEST_F(Manifest, TextsAtTheirFieldLimits) {
  // A text that fills its field up to the terminator is read; one more character rejects the
  // manifest instead of cutting the text (a cut name would name another file).
  auto repeat = [](size_t n) { return std::string(n, '7'); };
  struct Case {
    std::string manifest;
    ManifestFault fault;
  } cases[] = {
      {Compose("", "", "<install><version>" + repeat(31) + "</version></install>"),
       ManifestFault::kNone},
      {Compose("", "", "<install><version>" + repeat(32) + "</version></install>"),
       ManifestFault::kTextTooLong},
      {Compose("", "", "<install><mode>cabinet</mode></install>"), ManifestFault::kNone},
      {Compose("", "", "<install><mode>cabinets</mode></install>"), ManifestFault::kTextTooLong},
      {Compose("<main>" + repeat(511) + "</main>", ""), ManifestFault::kNone},
      {Compose("<main>" + repeat(512) + "</main>", ""), ManifestFault::kTextTooLong},
      {Compose("<main hash=\"" + repeat(127) + "\">m</main>", ""), ManifestFault::kNone},
      {Compose("<main hash=\"" + repeat(128) + "\">m</main>", ""), ManifestFault::kTextTooLong},
      {Compose("<main size=\"" + repeat(64) + "\">m</main>", ""), ManifestFault::kTextTooLong},
      {Compose("<package ver=\"9." + repeat(30) + "\"><file>f</file></package>", ""),
       ManifestFault::kTextTooLong},
      // A package that is skipped is not read, so its over-long version does not matter.
      {Compose("<package ver=\"0." + repeat(30) + "\"><file>f</file></package>", ""),
       ManifestFault::kNone},
      {Compose("", "<description ver=\"9." + repeat(30) +
                       "\"><i18n lang=\"chs\"><item>i</item></i18n></description>"),
       ManifestFault::kTextTooLong},
      {Compose("<main>" + std::string(10 << 20, 'n') + "</main>", ""), ManifestFault::kTextTooLong},
  };
  // The installed version 1.0.0 makes the 9.x package and description newer, so they are read, and
  // the 0.x package older, so it is skipped.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].fault, ParseBytes(cases[i].manifest, L"1.0.0").fault) << "case " << i;
  }
}

// A manifest without release notes still fails, yet install, package and file entries hold what
// was read before the fault.
TEST_F(Manifest, WithoutReleaseNotesTheRecordsHoldWhatWasRead) {
  Parsed p = ParseBytes(
      "<update><install><version>1.4.5</version></install><cab><name>p.exe</name></cab>"
      "<patch><main>m</main><package ver=\"2\"><file>f</file></package></patch></update>");
  EXPECT_EQ(ManifestFault::kNoReleaseNotes, p.fault);
  EXPECT_EQ(1, p.result);
  EXPECT_STREQ(L"1.4.5", p.install.version);
  EXPECT_STREQ(L"p.exe", p.package.name);
  EXPECT_EQ((std::vector<std::wstring>{L"m", L"f"}), p.Names());
}

// Builds depth opening n tags followed by depth closing tags, for nesting tests.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<n>";
  for (int i = 0; i < depth; ++i) s += "</n>";
  return s;
}

// Whatever the XML layer cannot load gives kNotLoaded; a loaded document with the wrong root or a
// missing part gives that part's fault.
TEST_F(Manifest, MalformedFilesFailCleanly) {
  std::string valid = Compose("<main>m</main>", "");
  struct Case {
    const char* what;
    std::string bytes;
    ManifestFault fault;
  } cases[] = {
      {"empty file", "", ManifestFault::kNotLoaded},
      {"not well-formed", valid.substr(0, valid.size() / 2), ManifestFault::kNotLoaded},
      {"mismatched tags", "<update><install></cab></update>", ManifestFault::kNotLoaded},
      {"binary", std::string("\x00\xff\xfe\x01<\x80\x81>", 8), ManifestFault::kNotLoaded},
      {"bad UTF-8", "<update><install><version>\xc3\x28</version></install></update>",
       ManifestFault::kNotLoaded},
      {"wrong root", "<updates><install/><cab/><patch/><release-notes/></updates>",
       ManifestFault::kWrongRoot},
      {"service answer root", "<result><ver>1</ver></result>", ManifestFault::kWrongRoot},
      {"no install", "<update><cab/><patch/><release-notes/></update>", ManifestFault::kNoInstall},
      {"no cab", "<update><install/><patch/><release-notes/></update>", ManifestFault::kNoCab},
      {"no patch", "<update><install/><cab/><release-notes/></update>", ManifestFault::kNoPatch},
      {"required element nested too deep",
       "<update><x><install/></x><cab/><patch/><release-notes/></update>",
       ManifestFault::kNoInstall},
      {"huge field",
       Compose("", "", "<install><version>" + std::string(5 << 20, '1') + "</version></install>"),
       ManifestFault::kTextTooLong},
      {"deep nesting",
       Compose("", "<description><i18n lang=\"chs\"><item>" + Nested(100000) +
                       "</item></i18n></description>"),
       ManifestFault::kNotLoaded},
      {"deep nesting of patch entries",
       Compose("<package ver=\"3\">" + Nested(5000) + "</package>", ""), ManifestFault::kNotLoaded},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fault, ParseBytes(c.bytes).fault) << c.what;

  // A missing file, a folder and an empty path all fail to load.
  EXPECT_EQ(ManifestFault::kNotLoaded, ParsePath(m_folder.Path(L"missing.xml")).fault);
  EXPECT_EQ(ManifestFault::kNotLoaded, ParsePath(m_folder.Root()).fault);  // a folder
  EXPECT_EQ(ManifestFault::kNotLoaded, ParsePath(L"").fault);

  // After all of that, the layer still reads a good manifest.
  EXPECT_EQ(ManifestFault::kNone, ParseBytes(valid).fault);
}

// The same manifest in two further encodings must give the same names and notes as UTF-8 without a
// mark.
TEST_F(Manifest, OtherEncodings) {
  std::wstring text =
      Widen(Compose("<main>\xe6\x96\x87.dll</main>",
                    "<description><i18n lang=\"cht\"><item>\xe7\xb9\x81\xe9\xab\x94</item></i18n>"
                    "</description>"));
  // UTF-16 with its byte order mark, as an editor on Windows may save it.
  size_t declaration = text.find(L"?>");
  // The declaration is swapped for one naming UTF-16, keeping everything from its "?>" onward.
  std::wstring utf16Text = L"<?xml version=\"1.0\" encoding=\"UTF-16\"" + text.substr(declaration);
  std::string utf16("\xff\xfe", 2);
  // The wide characters are appended as raw bytes after the FF FE mark, two bytes for each UTF-16
  // unit.
  utf16.append(reinterpret_cast<const char*>(utf16Text.data()), utf16Text.size() * 2);
  // UTF-8 with a byte order mark.
  std::string bom = "\xef\xbb\xbf" + framework::ToMultiByte(text, CP_UTF8);
  for (const std::string& bytes : {utf16, bom}) {
    Parsed p = ParseBytes(bytes, L"", L"cht");
    ASSERT_EQ(ManifestFault::kNone, p.fault);
    EXPECT_EQ(std::vector<std::wstring>{L"\u6587.dll"}, p.Names());
    ASSERT_EQ(1u, p.notes.notes.size());
    EXPECT_EQ(std::vector<std::wstring>{L"\u7e41\u9ad4"}, p.notes.notes[0].items);
  }
}

// The service query's thread creates the layer's document and ends without releasing it; the
// dialog's thread then parses the manifest with that document and releases it.
DWORD WINAPI QueryThreadReadsAnAnswer(void*) {
  XmlLayerLock lock;
  XmlNodePtr root;
  // Each step must return kMxpOk for the thread to exit with 0.
  DWORD ok = MXP_Init() == kMxpOk &&
             MXP_LoadBuffer(L"<result><ver>1.4.5</ver></result>", root.Receive()) == kMxpOk;
  return ok ? 0 : 1;
}

// Three rounds, so that parsing also works after the documents of several ended threads.
TEST_F(Manifest, ParsesWithTheDocumentOfAnEndedThread) {
  for (int round = 0; round < 3; ++round) {
    HANDLE thread = CreateThread(nullptr, 0, QueryThreadReadsAnAnswer, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    ASSERT_EQ(0u, code);
    Parsed p = ParseBytes(Compose("<main>m</main>", ""));
    ASSERT_EQ(ManifestFault::kNone, p.fault) << round;
    EXPECT_EQ(std::vector<std::wstring>{L"m"}, p.Names());
  }
}

// A release of a real size: a few hundred stand-alone files, several packages and descriptions
// in both languages, with the version filters applied.
struct Release {
  std::string xml;
  std::vector<std::wstring> expectedNames;  // for the installed version 2.3.0
  // Counts the chs items of descriptions newer than 2.3.0.
  size_t expectedChsLines = 0;
};

// Builds 320 main entries, six packages of 25 files each and six descriptions with six items in
// each language, recording what a parse for 2.3.0 in chs should keep.
Release MakeRelease() {
  Release r;
  std::string patch;
  for (int i = 0; i < 320; ++i) {
    // Two of every three main names carry the "._20260101" suffix, so targets are tested both
    // ways.
    std::string name = "bin/module" + std::to_string(i) + (i % 3 ? ".dll._20260101" : ".dll");
    patch += "\n    <main size=\"" + std::to_string(1000 + i) +
             "\" modify=\"20260101 10:00:00\" ver=\"2.4." + std::to_string(i % 7) +
             "\" hash=\"0123456789abcdef0123456789abcd" + (i % 2 ? "ef" : "00") + "\">" + name +
             "</main>";
    // Every main entry is expected whatever its version, because main entries are not filtered.
    r.expectedNames.push_back(Widen(name));
  }
  const char* versions[] = {"2.1.0", "2.2.0", "2.3.0", "2.3.1", "2.3.10", "2.4.0"};
  for (int v = 0; v < 6; ++v) {
    patch += "\n    <package ver=\"" + std::string(versions[v]) + "\">";
    for (int f = 0; f < 25; ++f) {
      std::string name = "res/" + std::string(versions[v]) + "/\xe8\xb5\x84\xe6\xba\x90" +
                         std::to_string(f) + ".dat._" + versions[v];
      patch += "\n      <file size=\"" + std::to_string(f) + "\" ver=\"" + versions[v] + "\">" +
               name + "</file>";
      // Only 2.3.1, 2.3.10 and 2.4.0 (indices 3 to 5) are newer than 2.3.0.
      if (v >= 3) r.expectedNames.push_back(Widen(name));
    }
    patch += "\n    </package>";
  }
  std::string notes;
  for (int v = 0; v < 6; ++v) {
    notes += "\n    <description ver=\"" + std::string(versions[v]) + "\">";
    for (const char* lang : {"chs", "cht"}) {
      notes += "\n      <i18n lang=\"" + std::string(lang) + "\">";
      for (int k = 0; k < 6; ++k) {
        notes += "\n        <item>" + std::string(lang) + " \xe6\x94\xb9\xe8\xbf\x9b " +
                 std::to_string(v) + "." + std::to_string(k) + "</item>";
        // For 2.3.0 in chs this gives 3 versions times 6 items, 18 lines.
        if (v >= 3 && std::string(lang) == "chs") ++r.expectedChsLines;
      }
      notes += "\n      </i18n>";
    }
    notes += "\n    </description>";
  }
  r.xml = Compose(patch, notes,
                  "<install><version>2.4.0</version><mode>patch</mode>"
                  "<patch-start-ver>2.0.0</patch-start-ver></install>");
  return r;
}

TEST_F(Manifest, RealSizeRelease) {
  Release release = MakeRelease();
  Parsed p = ParseBytes(release.xml, L"2.3.0", L"chs");
  ASSERT_EQ(ManifestFault::kNone, p.fault);
  EXPECT_EQ(release.expectedNames, p.Names());
  ASSERT_EQ(3u, p.notes.notes.size());
  EXPECT_EQ((std::vector<std::wstring>{L"2.3.1", L"2.3.10", L"2.4.0"}), p.NoteVersions());
  size_t lines = 0;
  for (const ReleaseNote& n : p.notes.notes) {
    lines += n.items.size();
    for (const std::wstring& item : n.items) EXPECT_EQ(0u, item.find(L"chs \u6539\u8fdb"));
  }
  EXPECT_EQ(release.expectedChsLines, lines);
  // The last entry is file 24 of the 2.4.0 package; its target drops the "._2.4.0" suffix.
  const FileEntry& last = p.files.entries.back();
  EXPECT_EQ(0, last.mainFlag);
  EXPECT_STREQ(L"2.4.0", last.packageVersion);
  EXPECT_STREQ(
      L"res/2.4.0/\u8d44\u6e90"
      L"24.dat",
      last.target);
  // Sizes are 1000 plus the index, so main 319 has size 1319.
  EXPECT_STREQ(L"1319", p.files.entries[319].size);

  Parsed all = ParseBytes(release.xml, L"", L"cht");
  ASSERT_EQ(ManifestFault::kNone, all.fault);
  // With no installed version every entry is kept: 320 main entries plus 6 times 25 files, and one
  // cht note per description.
  EXPECT_EQ(320u + 6 * 25, all.files.entries.size());
  EXPECT_EQ(6u, all.notes.notes.size());
}

// Mutations of a valid manifest: each must give a result (never a crash or a hang), and a
// successful read must hold consistent records.
std::string Mutate(const std::string& base, std::mt19937& random) {
  static const char* const kFragments[] = {"<",
                                           ">",
                                           "</",
                                           "/>",
                                           "\"",
                                           "&",
                                           "&amp;",
                                           "&#0;",
                                           "&#x110000;",
                                           "<!--",
                                           "-->",
                                           "<![CDATA[",
                                           "]]>",
                                           "<?pi?>",
                                           "._",
                                           "<main>",
                                           "</main>",
                                           "<package ver=\"9\">",
                                           "</package>",
                                           "<file>",
                                           "<item>",
                                           "<i18n lang=\"chs\">",
                                           "<description>",
                                           "</release-notes>",
                                           "<install/>",
                                           "<cab>",
                                           "\xe4\xb8",
                                           "\xff",
                                           "\x01",
                                           "<!DOCTYPE update [<!ENTITY e \"eeeeeeee\">]>",
                                           "&e;",
                                           " ver=\"1.2.3\"",
                                           " lang=\"CHS\""};
  // Starts from the valid base and applies one or two random mutations.
  std::string s = base;
  std::uniform_int_distribution<int> kinds(0, 6);
  int count = 1 + static_cast<int>(random() % 2);
  // The loop stops early once a cut has emptied the string.
  for (int m = 0; m < count && !s.empty(); ++m) {
    size_t at = random() % s.size();
    // The span is 1 to 64 bytes and never runs past the end, because it is bounded by the bytes
    // left after `at`.
    size_t span = 1 + random() % std::min<size_t>(64, s.size() - at);
    switch (kinds(random)) {
      case 0:  // one byte replaced
        // The literal holds 12 characters, including an embedded NUL, and the index picks one of
        // them.
        s[at] = "<>/\"&= .aZ\x00\xff"[random() % 12];
        break;
      case 1:  // a span deleted
        s.erase(at, span);
        break;
      case 2:  // a span repeated
        s.insert(at, s.substr(at, span));
        break;
      case 3:  // a fragment inserted
        s.insert(at, kFragments[random() % (sizeof(kFragments) / sizeof(kFragments[0]))]);
        break;
      case 4:  // cut short
        // Since at is below the size, this always shortens the text and may empty it.
        s.resize(at);
        break;
      case 5:  // letter case flipped over a span
        for (size_t i = at; i < at + span; ++i) {
          char& c = s[i];
          if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
          else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        }
        break;
      case 6:  // a long run, to cross field limits
        // Inserts up to 699 copies of one of five characters.
        s.insert(at, std::string(static_cast<size_t>(random() % 700), "x7._/"[random() % 5]));
        break;
    }
  }
  return s;
}

// Random manifests from the format's own grammar, with names in random letter case, missing and
// repeated parts, and texts around their field limits. Each comes with the read that the rules
// of the tree table give, worked out here on the generated tree.
std::wstring Lower(std::wstring s) {
  // Models the parser's case-insensitive name matching in the expected reads.
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// A node of a generated manifest: its name, attributes in order, its own text and its children.
struct XmlElement {
  std::wstring name;
  std::vector<std::pair<std::wstring, std::wstring>> attributes;
  std::wstring text;
  std::vector<XmlElement> children;
};

// Escapes &, < and ", which is enough for element text and double-quoted attributes.
std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'&')
      out += L"&amp;";
    else if (c == L'<')
      out += L"&lt;";
    else if (c == L'"')
      out += L"&quot;";
    else
      out += c;
  }
  return out;
}

// The element's own text is written first, and each child on a new line after it, so a leaf
// element's text reaches the parser exactly as generated.
std::wstring Serialise(const XmlElement& e) {
  std::wstring s = L"<" + e.name;
  for (const auto& a : e.attributes) s += L" " + a.first + L"=\"" + Escape(a.second) + L"\"";
  s += L">" + Escape(e.text);
  for (const XmlElement& c : e.children) s += L"\n" + Serialise(c);
  return s + L"</" + e.name + L">";
}

// The fixed seed makes the sequence of manifests the same on every run, so a failing index can be
// reproduced.
class Generator {
 public:
  explicit Generator(unsigned seed) : m_random(seed) {}

  XmlElement Manifest() {
    // Half of the roots are "update", two in six other cases of it, and one in six the wrong root
    // "updates".
    XmlElement root{Pick({L"update", L"update", L"update", L"UPDATE", L"Update", L"updates"})};
    for (const wchar_t* part : {L"install", L"cab", L"patch", L"release-notes"}) {
      // Out of 20: 0 drops the part, 1 uppercases its name (which then counts as missing), 2 puts
      // an unknown sibling before it, and 3 repeats it.
      int roll = Below(20);
      if (roll == 0) continue;  // missing
      std::wstring name = roll == 1 ? Upper(part) : part;
      if (roll == 2) root.children.push_back(XmlElement{L"other"});
      root.children.push_back(Part(name));
      if (roll == 3) root.children.push_back(Part(name));  // repeated: the first counts
    }
    return root;
  }

 private:
  XmlElement Part(const std::wstring& name) {
    XmlElement e{name};
    std::wstring lower = Lower(name);
    if (lower == L"install") {
      // "Version" with a capital is never read, because the names under install are exact.
      AddTexts(e, {L"version", L"mode", L"patch-start-ver", L"Version"});
    } else if (lower == L"cab") {
      AddTexts(e, {L"name", L"size", L"release-time", L"hash", L"NAME"});
    } else if (lower == L"patch") {
      for (int i = Below(8); i > 0; --i) {
        int kind = Below(10);
        // Half of the children are main entries, four in ten are packages, and one in ten is an
        // unknown element.
        if (kind < 5) {
          e.children.push_back(FileElement(Cased(L"main")));
        } else if (kind < 9) {
          XmlElement package{Cased(L"package")};
          // One package in five has no ver.
          if (Below(5)) package.attributes.push_back({L"ver", Version()});
          for (int f = Below(4); f > 0; --f) {
            package.children.push_back(Below(6) ? FileElement(Cased(L"file"))
                                                : XmlElement{L"other", {}, Text(10)});
          }
          e.children.push_back(package);
        } else {
          e.children.push_back(XmlElement{L"other", {}, Text(10)});
        }
      }
    } else {
      for (int i = Below(4); i > 0; --i) {
        // One block in eight is named note, which the rules skip.
        XmlElement description{Below(8) ? Cased(L"description") : L"note"};
        if (Below(5)) description.attributes.push_back({L"ver", Version()});
        for (int j = Below(4); j > 0; --j) {
          XmlElement i18n{Below(8) ? Cased(L"i18n") : L"lang"};
          // One i18n in six has no lang; the others have one of four values, including "CHS" and
          // an empty string.
          if (Below(6)) i18n.attributes.push_back({L"lang", Pick({L"chs", L"CHS", L"cht", L""})});
          for (int k = Below(4); k > 0; --k) {
            i18n.children.push_back(
                XmlElement{Below(8) ? Cased(L"item") : L"line", {}, Below(6) ? Text(60) : L""});
          }
          description.children.push_back(i18n);
        }
        e.children.push_back(description);
      }
    }
    return e;
  }

  // Each named child appears with a chance of two in three; one text in 30 may reach 140
  // characters, which can cross the 32, 64 and 128 limits.
  void AddTexts(XmlElement& e, std::initializer_list<const wchar_t*> names) {
    for (const wchar_t* name : names) {
      if (Below(3) == 0) continue;
      e.children.push_back(XmlElement{name, {}, Text(Below(30) ? 20 : 140)});
    }
  }

  XmlElement FileElement(const std::wstring& name) {
    XmlElement e{name};
    // Each attribute is present with even chances, including VER, which the parser must ignore.
    for (const wchar_t* attribute : {L"size", L"modify", L"ver", L"hash", L"VER"}) {
      if (Below(2)) e.attributes.push_back({attribute, Text(Below(40) ? 20 : 140)});
    }
    // One text in 40 may reach 600 characters, which can cross the 512 limit on names.
    e.text = Below(40) ? Text(40) : Text(600);
    return e;
  }

  std::wstring Version() {
    // One version in ten is random text, which may exceed its 32-character field or not compare as
    // a version.
    if (Below(10) == 0) return Text(40);
    return std::to_wstring(Below(3)) + L"." + std::to_wstring(Below(3)) + L"." +
           std::to_wstring(Below(12));
  }

  // The length is uniform from 0 to maxLength, and one text in four also gets "._" inserted, so
  // the result can be two characters longer than maxLength.
  std::wstring Text(int maxLength) {
    static const wchar_t kAlphabet[] = L"0123456789.ab/_ &<\u6587\u00e9";
    std::wstring t;
    int n = Below(maxLength + 1);
    // The alphabet's length less one leaves out its terminator.
    for (int i = 0; i < n; ++i) t += kAlphabet[Below(sizeof(kAlphabet) / sizeof(wchar_t) - 1)];
    if (Below(4) == 0 && !t.empty())
      t.insert(static_cast<size_t>(Below(static_cast<int>(t.size()))), L"._");
    return t;
  }

  // One name in six is uppercased, one in six gets a capital first letter, and the rest stay
  // lowercase.
  std::wstring Cased(const wchar_t* name) {
    int roll = Below(6);
    if (roll == 0) return Upper(name);
    if (roll == 1) {
      std::wstring s = name;
      s[0] = static_cast<wchar_t>(towupper(s[0]));
      return s;
    }
    return name;
  }
  static std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towupper(c));
    return s;
  }
  const wchar_t* Pick(std::initializer_list<const wchar_t*> options) {
    return options.begin()[Below(static_cast<int>(options.size()))];
  }
  // Reduces the generator's output modulo n, giving 0 to n minus one.
  int Below(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }

  std::mt19937 m_random;
};

// What the rules of the tree table make of a generated tree.
struct Expected {
  ManifestFault fault = ManifestFault::kNone;
  std::vector<std::wstring> names;
  std::vector<std::wstring> targets;
  std::vector<std::wstring> packageVersions;
  std::vector<int32_t> mainFlags;
  std::vector<std::wstring> noteVersions;
  std::vector<std::vector<std::wstring>> noteItems;
  std::wstring installVersion;
};

// Matches exactly and takes the first child, as the parser does with required parts and with
// repeated parts.
const XmlElement* ExactChild(const XmlElement& e, const wchar_t* name) {
  for (const XmlElement& c : e.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The first attribute whose name matches exactly; an empty string when there is none.
std::wstring AttributeOf(const XmlElement& e, const wchar_t* name) {
  for (const auto& a : e.attributes) {
    if (a.first == name) return a.second;
  }
  return L"";
}

// Walks the tree in the parser's order: root, install fields, cab fields, patch entries, then
// notes. The first fault returns with whatever was collected so far, since the parser also leaves
// partial records.
Expected Expect(const XmlElement& root, const std::wstring& current, const wchar_t* language) {
  Expected x;
  // A text fits only when it is shorter than its capacity, which leaves room for the terminator;
  // otherwise the fault becomes kTextTooLong.
  auto fits = [&](const std::wstring& text, size_t capacity) {
    if (text.size() < capacity) return true;
    x.fault = ManifestFault::kTextTooLong;
    return false;
  };
  // With no installed version everything is wanted; otherwise the version must compare as newer,
  // so an empty or malformed version is normally skipped.
  auto wanted = [&](const std::wstring& version) {
    return current.empty() || CompareVersions(version, current) == 1;
  };
  if (Lower(root.name) != L"update") return x.fault = ManifestFault::kWrongRoot, x;
  const XmlElement* install = ExactChild(root, L"install");
  if (!install) return x.fault = ManifestFault::kNoInstall, x;
  const XmlElement* installVersion = ExactChild(*install, L"version");
  // The install version is recorded before the limit checks, so it is still compared when a later
  // field fails.
  if (installVersion && installVersion->text.size() < 32) x.installVersion = installVersion->text;
  // The install field capacities: version 32, mode 8, patch-start-ver 32.
  for (auto field : {std::make_pair(L"version", 32u), std::make_pair(L"mode", 8u),
                     std::make_pair(L"patch-start-ver", 32u)}) {
    const XmlElement* c = ExactChild(*install, field.first);
    if (c && !fits(c->text, field.second)) return x;
  }
  const XmlElement* cab = ExactChild(root, L"cab");
  if (!cab) return x.fault = ManifestFault::kNoCab, x;
  // The cab field capacities: name, size and release-time 64 each, hash 128.
  for (auto field : {std::make_pair(L"name", 64u), std::make_pair(L"size", 64u),
                     std::make_pair(L"release-time", 64u), std::make_pair(L"hash", 128u)}) {
    const XmlElement* c = ExactChild(*cab, field.first);
    if (c && !fits(c->text, field.second)) return x;
  }
  const XmlElement* patch = ExactChild(root, L"patch");
  if (!patch) return x.fault = ManifestFault::kNoPatch, x;
  auto addFile = [&](const XmlElement& e, int32_t mainFlag, const std::wstring& packageVersion) {
    // When there is no "._", npos keeps the whole text as the target.
    std::wstring target = e.text.substr(0, e.text.find(L"._"));
    // The package version is checked with each file, so a wanted package with an over-long ver
    // faults only if it holds a file.
    if (!fits(packageVersion, 32) || !fits(AttributeOf(e, L"size"), 64) ||
        !fits(AttributeOf(e, L"modify"), 64) || !fits(AttributeOf(e, L"ver"), 32) ||
        !fits(AttributeOf(e, L"hash"), 128) || !fits(e.text, 512) || !fits(target, 512)) {
      return false;
    }
    x.names.push_back(e.text);
    x.targets.push_back(target);
    x.packageVersions.push_back(packageVersion);
    x.mainFlags.push_back(mainFlag);
    return true;
  };
  for (const XmlElement& c : patch->children) {
    if (Lower(c.name) == L"main") {
      if (!addFile(c, 1, L"")) return x;
    } else if (Lower(c.name) == L"package") {
      std::wstring version = AttributeOf(c, L"ver");
      // A package that is not wanted is skipped entirely, so its files are never checked against
      // the limits.
      if (!wanted(version)) continue;
      for (const XmlElement& f : c.children) {
        if (Lower(f.name) == L"file" && !addFile(f, 0, version)) return x;
      }
    }
  }
  const XmlElement* notes = ExactChild(root, L"release-notes");
  if (!notes) return x.fault = ManifestFault::kNoReleaseNotes, x;
  for (const XmlElement& d : notes->children) {
    if (Lower(d.name) != L"description") continue;
    std::wstring version = AttributeOf(d, L"ver");
    if (!wanted(version)) continue;
    for (const XmlElement& i : d.children) {
      // With no language every i18n block is skipped.
      if (Lower(i.name) != L"i18n" || !language) continue;
      if (Lower(AttributeOf(i, L"lang")) != Lower(language)) continue;
      // Each matching block adds a record even with no items; its version stays empty until its
      // first item.
      x.noteVersions.push_back(L"");
      x.noteItems.emplace_back();
      for (const XmlElement& item : i.children) {
        if (Lower(item.name) != L"item") continue;
        // The description's version is checked against its limit only when an item is read.
        if (!fits(version, 32)) return x;
        x.noteVersions.back() = version;
        // An empty item sets the version but adds no line.
        if (!item.text.empty()) x.noteItems.back().push_back(item.text);
      }
    }
  }
  return x;
}

// Compares the parser with Expect on 1000 generated manifests, cycling through three installed
// versions and passing no language for every fifth.
TEST_F(Manifest, GeneratedManifestsReadByTheRules) {
  const unsigned kSeed = 4242;
  const int kManifests = 1000;
  Generator generator(kSeed);
  std::map<ManifestFault, int> outcomes;
  std::wstring path = m_folder.Path(L"generated.xml");
  const wchar_t* currents[] = {L"", L"1.1.5", L"2.2.11"};
  for (int i = 0; i < kManifests; ++i) {
    XmlElement root = generator.Manifest();
    std::wstring current = currents[i % 3];
    const wchar_t* language = i % 5 == 0 ? nullptr : L"chs";
    ASSERT_TRUE(WriteBytes(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                                     framework::ToMultiByte(Serialise(root), CP_UTF8)));
    Expected x = Expect(root, current, language);
    InstallInfo install = {};
    PackageInfo package = {};
    FileList files;
    ReleaseNotes notes;
    ManifestFault fault =
        ParseManifest(language, install, notes, current, path, package, files).fault;
    ++outcomes[fault];
    // To look at a failing case: VELMORA_DUMP_MANIFEST=<index> prints it.
    const char* dump = getenv("VELMORA_DUMP_MANIFEST");
    if (dump && atoi(dump) == i) {
      std::printf("%s\n", framework::ToMultiByte(Serialise(root), CP_UTF8).c_str());
    }
    // The fault must match first, because the records are compared even for failed reads.
    ASSERT_EQ(x.fault, fault) << "seed " << kSeed << " manifest " << i;
    std::vector<std::wstring> names, targets, packageVersions, noteVersions;
    std::vector<int32_t> mainFlags;
    std::vector<std::vector<std::wstring>> noteItems;
    for (const FileEntry& e : files.entries) {
      names.push_back(e.name);
      targets.push_back(e.target);
      packageVersions.push_back(e.packageVersion);
      mainFlags.push_back(e.mainFlag);
    }
    for (const ReleaseNote& n : notes.notes) {
      noteVersions.push_back(n.version);
      noteItems.push_back(n.items);
    }
    ASSERT_EQ(x.names, names) << "manifest " << i;
    ASSERT_EQ(x.targets, targets) << "manifest " << i;
    ASSERT_EQ(x.packageVersions, packageVersions) << "manifest " << i;
    ASSERT_EQ(x.mainFlags, mainFlags) << "manifest " << i;
    ASSERT_EQ(x.noteVersions, noteVersions) << "manifest " << i;
    ASSERT_EQ(x.noteItems, noteItems) << "manifest " << i;
    // Compared even when the parse failed, since both sides keep what was read before the fault.
    ASSERT_EQ(x.installVersion, std::wstring(install.version)) << "manifest " << i;
  }
  // Every way out was taken.
  for (ManifestFault f : {ManifestFault::kNone, ManifestFault::kWrongRoot,
                          ManifestFault::kNoInstall, ManifestFault::kNoCab, ManifestFault::kNoPatch,
                          ManifestFault::kNoReleaseNotes, ManifestFault::kTextTooLong}) {
    // Each outcome must occur more than 10 times, so the generator reaches every path.
    EXPECT_GT(outcomes[f], 10) << static_cast<int>(f);
  }
  std::string summary;
  for (const auto& o : outcomes) {
    summary +=
        " fault" + std::to_string(static_cast<int>(o.first)) + "=" + std::to_string(o.second);
  }
  std::printf("%d generated manifests:%s\n", kManifests, summary.c_str());
}

// True when the fixed-size field holds a terminator within its N characters.
template <size_t N>
bool Terminated(const wchar_t (&field)[N]) {
  return wmemchr(field, L'\0', N) != nullptr;
}

// Parses 3000 mutants of a small manifest for the installed version 1.0.0, then checks that
// whatever was read keeps the parser's rules.
TEST_F(Manifest, MutatedManifests) {
  std::string base = Compose(
      "<main size=\"1\" modify=\"m\" ver=\"1.0.1\" hash=\"h\">a.dll._1</main>"
      "<package ver=\"1.0.2\"><file size=\"2\" ver=\"1.0.2\">b/c.dll</file>"
      "<file>d.dll._2</file></package><package ver=\"0.9\"><file>old.dll</file></package>",
      "<description ver=\"1.0.2\"><i18n lang=\"chs\"><item>\xe4\xbf\xae\xe6\xad\xa3</item>"
      "<item>two</item></i18n><i18n lang=\"cht\"><item>x</item></i18n></description>");
  const unsigned kSeed = 20260101;
  const int kMutants = 3000;
  std::mt19937 random(kSeed);
  std::map<ManifestFault, int> outcomes;
  std::wstring path = m_folder.Path(L"mutant.xml");
  for (int i = 0; i < kMutants; ++i) {
    std::string mutant = Mutate(base, random);
    ASSERT_TRUE(WriteBytes(path, mutant));
    InstallInfo install = {};
    PackageInfo package = {};
    FileList files;
    ReleaseNotes notes;
    ManifestFault fault =
        ParseManifest(L"chs", install, notes, L"1.0.0", path, package, files).fault;
    ++outcomes[fault];
    // The fault must lie within the enumeration's range from kNone to kOutOfMemory.
    ASSERT_TRUE(fault >= ManifestFault::kNone && fault <= ManifestFault::kOutOfMemory)
        << "seed " << kSeed << " mutant " << i;
    // Each fixed-size field must still hold a terminator, whatever the mutant put in it.
    ASSERT_TRUE(Terminated(install.version) && Terminated(install.mode) &&
                Terminated(install.patchStartVer) && Terminated(package.name) &&
                Terminated(package.size) && Terminated(package.releaseTime) &&
                Terminated(package.hash))
        << "mutant " << i;
    for (const FileEntry& e : files.entries) {
      std::wstring name = e.name, target = e.target;
      ASSERT_TRUE(e.mainFlag == 0 || e.mainFlag == 1) << "mutant " << i;
      // The target must be a prefix of the name and must contain no "._", because it is the name
      // cut at the first one.
      ASSERT_EQ(0u, name.find(target)) << "mutant " << i;
      ASSERT_EQ(std::wstring::npos, target.find(L"._")) << "mutant " << i;
      // Entries from packages must come from versions newer than 1.0.0.
      ASSERT_TRUE(e.mainFlag == 1 || CompareVersions(e.packageVersion, L"1.0.0") == 1)
          << "mutant " << i;
    }
    for (const ReleaseNote& n : notes.notes) {
      // Empty items are never kept.
      for (const std::wstring& item : n.items) ASSERT_FALSE(item.empty()) << "mutant " << i;
    }
  }
  // The mutants reached both the successful read and the failure paths.
  EXPECT_GT(outcomes[ManifestFault::kNone], kMutants / 40);
  EXPECT_GT(outcomes[ManifestFault::kNotLoaded], kMutants / 4);
  // The XML layer stays available through all the mutants.
  EXPECT_EQ(0, outcomes[ManifestFault::kXmlUnavailable]);
  std::string summary;
  for (const auto& o : outcomes) {
    summary +=
        " fault" + std::to_string(static_cast<int>(o.first)) + "=" + std::to_string(o.second);
  }
  std::printf("%d mutants:%s\n", kMutants, summary.c_str());

  // The layer is whole afterwards.
  Parsed p = ParseBytes(base, L"1.0.0");
  ASSERT_EQ(ManifestFault::kNone, p.fault);
  // The base keeps its main entry and the two files of package 1.0.2; package 0.9 is older than
  // 1.0.0 and is dropped.
  EXPECT_EQ((std::vector<std::wstring>{L"a.dll._1", L"b/c.dll", L"d.dll._2"}), p.Names());
}

}  // namespace
