// The release publisher: which files go into which group, which names it refuses, and the
// publisher program itself, whose release folder is read back through the updater's own
// manifest parser (under Wine, with MSXML).
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/host_path.h"
#include "tests/support/release_signer.h"
#include "tests/support/temp_folder.h"
#include "tools/publisher/publication.h"
#include "tools/publisher/release_files.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/release_signature.h"
#include "updater/manifest/sha256_digest.h"

namespace {

using publisher::Release;
using publisher::ReleaseFile;

ReleaseFile File(const wchar_t* name, const wchar_t* md5) {
  ReleaseFile file;
  file.name = name;
  file.md5 = md5;
  file.size = 1;
  return file;
}

std::string ReadBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream(path.c_str(), std::ios::binary | std::ios::trunc) << bytes;
}

std::wstring Md5Of(const std::wstring& path) {
  std::wstring digest;
  CMD5Checksum::DigestFile(path, digest);
  return digest;
}

TEST(ChoosePatchFilesTest, GroupsEachFileUnderTheFirstReleaseWithItsContent) {
  Release r210{L"2.1.0",
               {File(L"Velmora.exe", L"m0"), File(L"a.dll", L"a0"), File(L"b.dll", L"b0"),
                File(L"same.txt", L"s")}};
  Release r211{L"2.1.1",
               {File(L"Velmora.exe", L"m1"), File(L"A.DLL", L"a1"), File(L"b.dll", L"b0"),
                File(L"same.txt", L"s"), File(L"d/new.dat", L"d1")}};
  Release current{L"2.1.2",
                  {File(L"Velmora.exe", L"m2"), File(L"a.dll", L"a1"), File(L"b.dll", L"b2"),
                   File(L"same.txt", L"s"), File(L"d/new.dat", L"d1"), File(L"e.dat", L"e2")}};
  auto chosen = publisher::ChoosePatchFiles(current, {r210, r211}, L"velmora.exe");
  struct Expected {
    const wchar_t* name;
    bool main;
    const wchar_t* group;
  } expected[] = {{L"Velmora.exe", true, L"2.1.2"},
                  {L"a.dll", false, L"2.1.1"},
                  {L"b.dll", false, L"2.1.2"},
                  {L"d/new.dat", false, L"2.1.1"},
                  {L"e.dat", false, L"2.1.2"}};
  ASSERT_EQ(chosen.size(), std::size(expected));
  for (size_t i = 0; i < chosen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chosen[i].file.name, expected[i].name);
    EXPECT_EQ(chosen[i].main, expected[i].main);
    if (!expected[i].main) {
      EXPECT_EQ(chosen[i].groupVersion, expected[i].group);
    }
  }
}

TEST(RefusalOfNameTest, OnlyNamesThatStayInsideAndSurviveTheUpdater) {
  struct Case {
    const wchar_t* name;
    bool refused;
  } cases[] = {
      {L"Velmora.exe", false},
      {L"bin/core.dll", false},
      {L"a-b_c.1/x.y", false},
      {L"../x.dll", true},
      {L"bin/../../x", true},
      {L"/etc/x", true},
      {L"\\\\server\\x", true},
      {L"C:x.dll", true},
      {L"a.dll:stream", true},
      {L"core.dll._2", true},
      {L"with space.txt", true},
      {L"100%.txt", true},
      {L"a#b", true},
      {L"a?b", true},
      {L"\u4e2d.txt", true},
      {L"nul.txt", true},
      {L"bin/", true},
      {L"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(wcslen(c.name)));
    EXPECT_EQ(!publisher::RefusalOfName(c.name).empty(), c.refused);
  }
  EXPECT_TRUE(publisher::RefusalOfName(std::wstring(511, L'a')).empty());
  EXPECT_FALSE(publisher::RefusalOfName(std::wstring(512, L'a')).empty());
}

// The publisher program on real folders: stand-in client 2.1.1 and 2.1.2 with a few more files.
class PublisherProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (const wchar_t* folder : {L"c211", L"c211\\bin", L"c212", L"c212\\bin", L"c212\\data",
                                  L"c213", L"c213\\bin", L"c213\\data", L"release"})
      CreateDirectoryW(m_temp.Path(folder).c_str(), nullptr);
    CopyFileW(testsupport::HostPath(VELMORA_CLIENT_2110_EXE).c_str(),
              m_temp.Path(L"c211\\Velmora.exe").c_str(), FALSE);
    CopyFileW(testsupport::HostPath(VELMORA_CLIENT_EXE).c_str(),
              m_temp.Path(L"c212\\Velmora.exe").c_str(), FALSE);
    CopyFileW(testsupport::HostPath(VELMORA_CLIENT_EXE).c_str(),
              m_temp.Path(L"c213\\Velmora.exe").c_str(), FALSE);
    WriteBytes(m_temp.Path(L"c211\\bin\\core.dll"), "core 2.1.1");
    WriteBytes(m_temp.Path(L"c212\\bin\\core.dll"), "core 2.1.2");
    WriteBytes(m_temp.Path(L"c213\\bin\\core.dll"), "core 2.1.3, longer");
    for (const wchar_t* release : {L"c211", L"c212", L"c213"})
      WriteBytes(m_temp.Path(std::wstring(release) + L"\\readme.txt"), "unchanged");
    WriteBytes(m_temp.Path(L"c212\\data\\new.dat"), "new in 2.1.2");
    WriteBytes(m_temp.Path(L"c213\\data\\new.dat"), "new in 2.1.2");
    WriteBytes(m_temp.Path(L"Setup-2.1.2.exe"), "installer");
    WriteBytes(m_temp.Path(L"chs.txt"), "\xEF\xBB\xBF\xE4\xBF\xAE\xE5\xA4\x8D\r\nsecond line\r\n");
    WriteBytes(m_temp.Path(L"cht.txt"), "\xE4\xBF\xAE\xE5\xBE\xA9\n");
  }
  void TearDown() override { CoUninitialize(); }

  DWORD Run(const std::wstring& arguments) {
    testsupport::ChildProcess program;
    if (!program.Start(testsupport::Quoted(testsupport::HostPath(PUBLISHER_EXE)) + L" " +
                       arguments))
      return 9999;
    if (!program.WaitForExit(60000)) return 9998;
    return program.ExitCode();
  }
  std::wstring Arg(const wchar_t* relative) { return testsupport::Quoted(m_temp.Path(relative)); }

  testsupport::TempFolder m_temp;
};

TEST_F(PublisherProgramTest, PublishesWhatTheUpdaterReadsBack) {
  ASSERT_EQ(
      Run(L"--client " + Arg(L"c212") + L" --out " + Arg(L"release") + L" --from " + Arg(L"c211") +
          L" --package " + Arg(L"Setup-2.1.2.exe") + L" --notes chs=" + Arg(L"chs.txt") +
          L" --notes cht=" + Arg(L"cht.txt") + L" --release-time \"20261212 20:30:00\""),
      0u);
  const std::wstring release = m_temp.Path(L"release");
  EXPECT_EQ(ReadBytes(release + L"\\win-client-update.xml"),
            ReadBytes(release + L"\\win-client-update-2.1.2.xml"));
  EXPECT_EQ(ReadBytes(release + L"\\service.conf").find("ver=2.1.2\ndownload-url={server}/\n") !=
                std::string::npos,
            true);
  EXPECT_EQ(ReadBytes(release + L"\\Setup-2.1.2.exe"), "installer");

  InstallInfo install = {};
  PackageInfo package = {};
  FileList files;
  ReleaseNotes notes;
  ASSERT_EQ(ParseManifest(L"cht", install, notes, L"2.1.1", release + L"\\win-client-update.xml",
                          package, files).result,
            0);
  EXPECT_STREQ(install.version, L"2.1.2");
  EXPECT_STREQ(install.mode, L"patch");
  EXPECT_STREQ(install.patchStartVer, L"2.1.1");
  EXPECT_STREQ(package.name, L"Setup-2.1.2.exe");
  EXPECT_STREQ(package.size, L"9");
  EXPECT_STREQ(package.releaseTime, L"20261212 20:30:00");
  EXPECT_EQ(package.hash, Md5Of(m_temp.Path(L"Setup-2.1.2.exe")));
  // readme.txt is the same in both releases and stays out.
  struct Expected {
    const wchar_t* name;
    int main;
    const wchar_t* version;
  } expected[] = {
      {L"Velmora.exe", 1, L"2.1.2"}, {L"bin/core.dll", 0, L""}, {L"data/new.dat", 0, L""}};
  ASSERT_EQ(files.entries.size(), std::size(expected));
  for (size_t i = 0; i < files.entries.size(); ++i) {
    const FileEntry& entry = files.entries[i];
    SCOPED_TRACE(testing::Message() << i);
    EXPECT_STREQ(entry.name, expected[i].name);
    EXPECT_STREQ(entry.target, expected[i].name);
    EXPECT_EQ(entry.mainFlag, expected[i].main);
    EXPECT_STREQ(entry.version, expected[i].version);
    std::wstring served = release + L"\\patch\\" + entry.name;
    for (wchar_t& c : served)
      if (c == L'/') c = L'\\';
    EXPECT_EQ(entry.hash, Md5Of(served));
    EXPECT_EQ(std::to_wstring(ReadBytes(served).size()), entry.size);
    EXPECT_EQ(wcslen(entry.modify), 17u);
  }
  ASSERT_EQ(notes.notes.size(), 1u);
  ASSERT_EQ(notes.notes[0].items.size(), 1u);
  EXPECT_EQ(notes.notes[0].items[0], L"\u4fee\u5fa9");

  // A client that already runs 2.1.2 is offered no group.
  InstallInfo install2 = {};
  PackageInfo package2 = {};
  FileList files2;
  ReleaseNotes notes2;
  ASSERT_EQ(ParseManifest(L"chs", install2, notes2, L"2.1.2",
                          release + L"\\win-client-update-2.1.2.xml", package2, files2).result,
            0);
  ASSERT_EQ(files2.entries.size(), 1u);
  EXPECT_EQ(files2.entries[0].mainFlag, 1);
  EXPECT_TRUE(notes2.notes.empty());
}

TEST_F(PublisherProgramTest, ANextReleaseInTheSameFolderKeepsTheFormerOneValid) {
  ASSERT_EQ(
      Run(L"--client " + Arg(L"c212") + L" --out " + Arg(L"release") + L" --from " + Arg(L"c211")),
      0u);
  // 2.1.3 patches from 2.1.2's file list; its core.dll differs from the one 2.1.2 serves.
  ASSERT_EQ(Run(L"--client " + Arg(L"c213") + L" --version 2.1.3 --out " + Arg(L"release") +
                L" --from " + Arg(L"release\\files-2.1.2.txt")),
            0u);
  const std::wstring release = m_temp.Path(L"release");
  EXPECT_EQ(ReadBytes(release + L"\\patch\\bin\\core.dll"), "core 2.1.2");
  EXPECT_EQ(ReadBytes(release + L"\\patch\\bin\\core.dll._2.1.3"), "core 2.1.3, longer");
  InstallInfo install = {};
  PackageInfo package = {};
  FileList files;
  ReleaseNotes notes;
  ASSERT_EQ(ParseManifest(L"chs", install, notes, L"2.1.2",
                          release + L"\\win-client-update-2.1.3.xml", package, files).result,
            0);
  EXPECT_STREQ(install.patchStartVer, L"2.1.2");
  ASSERT_EQ(files.entries.size(), 2u);  // the main program and core.dll; new.dat is unchanged
  EXPECT_STREQ(files.entries[1].name, L"bin/core.dll._2.1.3");
  EXPECT_STREQ(files.entries[1].target, L"bin/core.dll");
  EXPECT_STREQ(files.entries[1].packageVersion, L"2.1.3");
  // The former release's manifest still names bytes that are there.
  FileList former;
  InstallInfo install2 = {};
  PackageInfo package2 = {};
  ReleaseNotes notes2;
  ASSERT_EQ(ParseManifest(L"chs", install2, notes2, L"2.1.1",
                          release + L"\\win-client-update-2.1.2.xml", package2, former).result,
            0);
  for (const FileEntry& entry : former.entries) {
    std::wstring served = release + L"\\patch\\" + entry.name;
    for (wchar_t& c : served)
      if (c == L'/') c = L'\\';
    EXPECT_EQ(entry.hash, Md5Of(served)) << entry.name;
  }
}

// Signed: each manifest's signature verifies with the system's cryptography against the key's
// public half, every entry carries the SHA-256 of the bytes served, and a manifest parses the same
// as before. A key that is not P-256 is refused.
TEST_F(PublisherProgramTest, SignedReleaseCarriesSignaturesAndDigests) {
  testsupport::ReleaseSigner key;
  ASSERT_TRUE(key.Valid() && key.WritePrivateKey(m_temp.Path(L"release.pem")));
  ASSERT_EQ(Run(L"--client " + Arg(L"c212") + L" --out " + Arg(L"release") + L" --from " +
                Arg(L"c211") + L" --package " + Arg(L"Setup-2.1.2.exe") + L" --sign-key " +
                Arg(L"release.pem")),
            0u);
  const std::wstring release = m_temp.Path(L"release");
  std::vector<ReleasePublicKey> keys;
  ASSERT_TRUE(ParseReleasePublicKeys(key.PublicKeyText(), keys));
  for (const wchar_t* name : {L"\\win-client-update.xml", L"\\win-client-update-2.1.2.xml"}) {
    const std::string manifest = ReadBytes(release + name);
    const std::string signature = ReadBytes(release + name + L".sig");
    EXPECT_EQ(VerifyReleaseSignature(manifest, signature, keys), SignatureCheck::kValid) << name;
  }
  InstallInfo install = {};
  PackageInfo package = {};
  FileList files;
  ReleaseNotes notes;
  ASSERT_EQ(ParseManifest(L"chs", install, notes, L"2.1.1", release + L"\\win-client-update.xml",
                          package, files).result,
            0);
  std::wstring digest;
  ASSERT_TRUE(Sha256OfFile(release + L"\\Setup-2.1.2.exe", digest));
  EXPECT_EQ(package.sha256, digest);
  ASSERT_EQ(files.entries.size(), 3u);
  for (const FileEntry& entry : files.entries) {
    std::wstring served = release + L"\\patch\\" + entry.name;
    for (wchar_t& c : served)
      if (c == L'/') c = L'\\';
    ASSERT_TRUE(Sha256OfFile(served, digest));
    EXPECT_EQ(entry.sha256, digest) << entry.name;
  }
  // The public key as the build setting takes it.
  testsupport::ChildProcess program;
  ASSERT_TRUE(program.Start(testsupport::Quoted(testsupport::HostPath(PUBLISHER_EXE)) +
                            L" --public-key " + Arg(L"release.pem")));
  EXPECT_TRUE(program.WaitForExit(60000));
  EXPECT_EQ(program.ExitCode(), 0u);

  WriteBytes(m_temp.Path(L"not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  EXPECT_EQ(Run(L"--client " + Arg(L"c212") + L" --out " + Arg(L"release2") + L" --from " +
                Arg(L"c211") + L" --sign-key " + Arg(L"not-a-key.pem")),
            2u);
  EXPECT_EQ(GetFileAttributesW(m_temp.Path(L"release2").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The nginx configurations beside the release: the answer of the release (and, staged, of the
// former one) and the folder as nginx on this host sees it. nginx itself reads them in the
// end-to-end tests.
TEST_F(PublisherProgramTest, WritesTheNginxConfigurationsOfTheRelease) {
  ASSERT_EQ(
      Run(L"--client " + Arg(L"c212") + L" --out " + Arg(L"release") + L" --from " + Arg(L"c211")),
      0u);
  ASSERT_EQ(Run(L"--client " + Arg(L"c213") + L" --version 2.1.3 --out " + Arg(L"release") +
                L" --from " + Arg(L"release\\files-2.1.2.txt") +
                L" --download-url http://cdn.example/v/ --stage 12.5 --nginx-root /srv/velmora"),
            0u);
  const std::wstring release = m_temp.Path(L"release");
  const std::string full = ReadBytes(release + L"\\nginx\\2.1.2\\http.conf");
  EXPECT_NE(full.find("<ver>2.1.2</ver>\\r\\n  <download-url>${scheme}://${host}:${server_port}/"),
            std::string::npos)
      << full;
  EXPECT_EQ(full.find("split_clients"), std::string::npos);
  const std::string staged = ReadBytes(release + L"\\nginx\\2.1.3-stage-12.5\\http.conf");
  EXPECT_NE(staged.find("12.5% new;"), std::string::npos) << staged;
  EXPECT_NE(staged.find("new \"<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?>\\r\\n"
                        "<win-client-update>\\r\\n  <ver>2.1.3</ver>\\r\\n  "
                        "<download-url>http://cdn.example/v/</download-url>"),
            std::string::npos)
      << staged;
  EXPECT_NE(staged.find("default \"<?xml"), std::string::npos);
  EXPECT_NE(staged.find("<ver>2.1.2</ver>\\r\\n  <download-url>http://cdn.example/v/"),
            std::string::npos);
  EXPECT_NE(ReadBytes(release + L"\\nginx\\2.1.3\\http.conf").find("<ver>2.1.3</ver>"),
            std::string::npos);
  EXPECT_NE(ReadBytes(release + L"\\nginx\\2.1.3\\server.conf").find("root \"/srv/velmora\";"),
            std::string::npos);
  // Without --nginx-root, the folder's own path as the host sees it (under Wine a Unix path).
  const std::string root = ReadBytes(release + L"\\nginx\\2.1.2\\server.conf");
  const size_t at = root.find("\nroot \"");
  ASSERT_NE(at, std::string::npos) << root;
  const std::string path = root.substr(at + 7, root.find('"', at + 7) - at - 7);
  EXPECT_TRUE(path.size() > 8 && path.compare(path.size() - 8, 8, "/release") == 0) << path;
}

TEST_F(PublisherProgramTest, RefusesUnsafeInputAndWritesNothing) {
  WriteBytes(m_temp.Path(L"bad"), "# release 2.1.1\nnot a file line\n");
  struct Case {
    const char* name;
    const wchar_t* extraFile;  // put into c212 for this case
    std::wstring arguments;
  } cases[] = {
      {"suffix marker in a name", L"c212\\bin\\core.dll._old",
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211")},
      {"blank in a name", L"c212\\data\\two words.dat",
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211")},
      {"patch mode without an earlier release", nullptr,
       L"--client " + Arg(L"c212") + L" --mode patch"},
      {"cab mode without a package", nullptr, L"--client " + Arg(L"c212")},
      {"earlier release not older", nullptr,
       L"--client " + Arg(L"c211") + L" --from " + Arg(L"c212")},
      {"no version anywhere", nullptr,
       L"--client " + Arg(L"c212") + L" --main-program none.exe --from 2.1.1=" + Arg(L"c211")},
      {"package name with a blank", nullptr,
       L"--client " + Arg(L"c212") + L" --package " + Arg(L"Setup 2.exe")},
      {"unknown notes language", nullptr,
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211") + L" --notes en=" +
           Arg(L"chs.txt")},
      {"broken file list", nullptr, L"--client " + Arg(L"c212") + L" --from 2.1.1=" + Arg(L"bad")},
      {"\"$\" in the download address (nginx would read a variable)", nullptr,
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211") +
           L" --download-url http://cdn.example/$host/"},
      {"staged without an earlier release", nullptr,
       L"--client " + Arg(L"c212") + L" --package " + Arg(L"Setup-2.1.2.exe") + L" --stage 10"},
      {"staged while the folder lacks the earlier release's manifest", nullptr,
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211") + L" --stage 10"},
      {"staged to everybody", nullptr,
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211") + L" --stage 100"},
      {"staged to nobody", nullptr,
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211") + L" --stage 0"},
      {"staged share in other words", nullptr,
       L"--client " + Arg(L"c212") + L" --from " + Arg(L"c211") + L" --stage 10%"},
  };
  WriteBytes(m_temp.Path(L"Setup 2.exe"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.extraFile) WriteBytes(m_temp.Path(c.extraFile), "x");
    EXPECT_NE(Run(c.arguments + L" --out " + Arg(L"release")), 0u);
    if (c.extraFile) DeleteFileW(m_temp.Path(c.extraFile).c_str());
    EXPECT_EQ(GetFileAttributesW(m_temp.Path(L"release\\service.conf").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(m_temp.Path(L"release\\patch").c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace
