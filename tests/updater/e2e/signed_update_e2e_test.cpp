// Signed releases end to end: the publisher signs release 2.1.2 with a key made for the test,
// velupdater.exe demands signatures by that key, and the update server's switches play the
// attacker on the path between them. Every attack must end with nothing installed or started,
// the client's files unchanged byte for byte, and the failure shown as a manifest or download
// failure; the signed release itself installs, served by nginx.
// OpenSSL first: wincrypt.h defines names (X509_NAME and others) that its headers use.
#include "tests/support/release_signer.h"
// then the system's, wincrypt.h after windows.h
#include <gtest/gtest.h>
#include <windows.h>
// (kept apart so that the order holds)
#include <wincrypt.h>

#include <functional>
#include <map>

#include "tests/updater/e2e/e2e_fixture.h"
#include "updater/manifest/md5_checksum.h"

namespace {

using e2e::Exists;
using e2e::ReadBytes;
using e2e::ReleaseServers;
using e2e::Updater;
using e2e::UpdateWorld;
using e2e::WriteBytes;
using testsupport::ChildProcess;
using testsupport::HostPath;
using testsupport::Quoted;

// Texts 30, 27, 10, 37 and the captions of the action button (Simplified Chinese).
const wchar_t kManifestFailure[] = L"\u6536\u96c6\u7248\u672c\u66f4\u65b0\u4fe1\u606f\u5931\u8d25";
const wchar_t kDownloadFailure[] = L"\u4e0b\u8f7d\u66f4\u65b0\u6587\u4ef6\u5931\u8d25";
const wchar_t kUpToDate[] = L"\u60a8\u5f53\u524d\u5b89\u88c5\u7684\u662f\u6700\u65b0\u7248\u672c";
const wchar_t kDone[] = L"\u6210\u529f\u5b8c\u6210\u66f4\u65b0";
const wchar_t kDownload[] = L"\u4e0b\u8f7d";
const wchar_t kInstall[] = L"\u5b89\u88c5";
const wchar_t kRetry[] = L"\u91cd\u8bd5";

const char kManifest[] = "win-client-update-2.1.2.xml";

std::wstring TempFolderPath() {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  return temp;
}

// Every file of the install folder with the MD5 of its bytes. The update folder below it, where
// downloads wait, is not the client's, nor is the copy of itself the updater places beside the
// client at every start.
std::map<std::wstring, std::wstring> Snapshot(const std::wstring& installFolder) {
  std::vector<std::wstring> files;
  ListFilesRecursive(installFolder, files);
  std::map<std::wstring, std::wstring> snapshot;
  const std::wstring updateFolder = installFolder + L"\\update\\";
  for (const std::wstring& file : files) {
    if (file.compare(0, updateFolder.size(), updateFolder) == 0 ||
        file == installFolder + L"\\velupdater.exe")
      continue;
    const std::string bytes = ReadBytes(file);
    snapshot[file] = CMD5Checksum::DigestBuffer(bytes.data(), bytes.size());
  }
  return snapshot;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The value of attribute `name` of the element whose text is `element`.
std::string AttributeOf(const std::string& manifest, const std::string& element,
                        const std::string& name) {
  size_t end = manifest.find(">" + element + "<");
  size_t start = manifest.rfind('<', end);
  size_t at = manifest.find(" " + name + "=\"", start);
  if (end == std::string::npos || at == std::string::npos || at > end) return std::string();
  at += name.size() + 3;
  return manifest.substr(at, manifest.find('"', at) - at);
}

class SignedUpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::HaveServers()) << "run through with_release_servers.sh";
    ASSERT_TRUE(m_key.Valid() && m_stranger.Valid());
    m_servers.Reset();
    m_world.PointAt("127.0.0.1:" + m_servers.Port());
    ASSERT_TRUE(m_key.WritePrivateKey(KeyFile()));
  }
  void TearDown() override { DeleteFileW((TempFolderPath() + L"VelmoraSetup-2.1.2.exe").c_str()); }

  std::wstring KeyFile() const { return m_world.Temp(L"release.pem"); }
  DWORD PublishSigned(const std::wstring& extra = L"") {
    return m_world.Publish(m_servers.ReleaseFolder(),
                           L"--sign-key " + Quoted(KeyFile()) + L" " + extra);
  }
  std::wstring Release(const std::string& relative) const {
    return HostPath((m_servers.Dir() + "/release/" + relative).c_str());
  }
  bool StartUpdater(Updater& updater, int mode) {
    updater.SetReleaseKeys(m_key.PublicKeyText());
    return updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), mode));
  }

  ReleaseServers m_servers;
  UpdateWorld m_world;
  testsupport::ReleaseSigner m_key;
  testsupport::ReleaseSigner m_stranger;
};

// The good path, unattended, with nginx carrying the manifest, its signature and every file.
TEST_F(SignedUpdateE2ETest, SignedReleaseInstallsUnattendedFromNginx) {
  const std::string nginx = m_servers.NginxPort();
  ASSERT_FALSE(nginx.empty()) << "run with --nginx";
  const std::string base = "http://127.0.0.1:" + nginx + "/";
  ASSERT_EQ(PublishSigned(L"--download-url " + std::wstring(base.begin(), base.end())), 0u);
  const std::string manifest = ReadBytes(Release(kManifest));
  EXPECT_EQ(AttributeOf(manifest, "bin/core.dll", "sha256").size(), 64u) << manifest;
  EXPECT_TRUE(Exists(Release(std::string(kManifest) + ".sig")));
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), m_world.Temp(L"client.log"));
  ASSERT_TRUE(client.Start());
  Updater updater;
  ASSERT_TRUE(StartUpdater(updater, 1));
  ASSERT_TRUE(updater.WaitForExit(90000)) << m_servers.NginxLog();
  EXPECT_TRUE(client.WaitForLog("copydata code=10 ")) << client.Log();
  EXPECT_TRUE(m_world.HasRelease212());
  EXPECT_FALSE(Exists(m_world.Install(L"update")));
  EXPECT_EQ(m_servers.NginxCount("/win-client-update-2.1.2.xml"), 1) << m_servers.NginxLog();
  EXPECT_EQ(m_servers.NginxCount("/win-client-update-2.1.2.xml.sig"), 1);
  EXPECT_EQ(m_servers.NginxCount("/patch/bin/core.dll"), 1);
  EXPECT_EQ(m_servers.Log().find("GET "), std::string::npos) << m_servers.Log();
}

// An updater built without keys reads a signed manifest as any other: the SHA-256 attributes and
// elements are skipped like any unknown ones, and no signature is asked for.
TEST_F(SignedUpdateE2ETest, UpdaterWithoutKeysTakesASignedReleaseAsAnyOther) {
  ASSERT_EQ(PublishSigned(), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), m_world.Temp(L"client.log"));
  ASSERT_TRUE(client.Start());
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(updater.WaitForExit(90000)) << m_servers.Log();
  EXPECT_TRUE(client.WaitForLog("copydata code=10 ")) << client.Log();
  EXPECT_TRUE(m_world.HasRelease212());
  EXPECT_EQ(m_servers.Count("GET", "/win-client-update-2.1.2.xml"), 1) << m_servers.Log();
  EXPECT_EQ(m_servers.Count("GET", "/win-client-update-2.1.2.xml.sig"), 0);
}

// The good path with the user: release notes, Download, Install, from nginx.
TEST_F(SignedUpdateE2ETest, SignedReleaseInstallsInteractivelyFromNginx) {
  const std::string nginx = m_servers.NginxPort();
  ASSERT_FALSE(nginx.empty()) << "run with --nginx";
  const std::string base = "http://127.0.0.1:" + nginx + "/";
  ASSERT_EQ(PublishSigned(L"--download-url " + std::wstring(base.begin(), base.end())), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 0));
  Updater updater;
  ASSERT_TRUE(StartUpdater(updater, 0));
  // The update is offered with its release notes, then the user downloads and installs it.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        HWND dialog = updater.Dialog();
        return dialog &&
               Updater::Text(dialog, e2e::kReleaseNotes).find(L"(notes-chs)") != std::wstring::npos;
      },
      30000))
      << updater.Describe() << "\n"
      << m_servers.NginxLog();
  ASSERT_TRUE(updater.Press(kDownload)) << updater.Describe() << "\n" << m_servers.NginxLog();
  ASSERT_TRUE(updater.Press(kInstall)) << updater.Describe();
  ASSERT_TRUE(updater.Answer(kDone, IDOK)) << updater.Describe();
  EXPECT_TRUE(m_world.HasRelease212());
  EXPECT_EQ(m_servers.NginxCount("/win-client-update-2.1.2.xml.sig"), 1) << m_servers.NginxLog();
  updater.Process().Kill();
}

// The attacks. Each runs the updater in launch mode 0 with update policy 2 (everything happens
// by itself, failures are shown) against the signed release 2.1.2 with the update server's
// switches set by the case.
TEST_F(SignedUpdateE2ETest, AttacksInstallNothing) {
  ASSERT_EQ(PublishSigned(), 0u);
  const std::string manifest = ReadBytes(Release(kManifest));
  const std::string signature = ReadBytes(Release(std::string(kManifest) + ".sig"));
  ASSERT_FALSE(signature.empty());
  CreateDirectoryW(Release("forged").c_str(), nullptr);

  // One byte of the manifest changed: the notes now promise something else.
  WriteBytes(Release("forged/one-byte.xml"), Replaced(manifest, "notes-chs", "notes-chS"));
  // Another core.dll with its MD5 and size recomputed in a manifest the attacker rewrote.
  const std::string evil = "evil core, same length!!!!!";
  WriteBytes(Release("forged/core.dll"), evil);
  std::string rewritten = manifest;
  rewritten = Replaced(rewritten, AttributeOf(manifest, "bin/core.dll", "hash"),
                       e2e::Updater::Narrow(CMD5Checksum::DigestBuffer(evil.data(), evil.size())));
  WriteBytes(Release("forged/rewritten.xml"), rewritten);
  // A signature by a key the updater does not know, and the right one cut short.
  WriteBytes(Release("forged/stranger.sig"), m_stranger.Sign(manifest));
  WriteBytes(Release("forged/truncated.sig"), signature.substr(0, signature.size() - 5));
  // A manifest signed with the right key whose core.dll SHA-256 differs while its MD5 holds:
  // what a file forged by an MD5 collision meets.
  const std::string otherSha =
      Replaced(manifest, AttributeOf(manifest, "bin/core.dll", "sha256"), std::string(64, 'a'));
  WriteBytes(Release("forged/other-sha.xml"), otherSha);
  WriteBytes(Release("forged/other-sha.xml.sig"), m_key.Sign(otherSha));

  const std::string m = std::string("/") + kManifest;
  const struct {
    const char* what;
    std::string faults;
    const wchar_t* shown;
    bool filesFetched;  // got as far as downloading patch files
  } attacks[] = {
      {"manifest with one byte changed", m + " serve forged/one-byte.xml\n", kManifestFailure,
       false},
      {"file replaced, manifest rewritten with its MD5",
       m + " serve forged/rewritten.xml\n/patch/bin/core.dll serve forged/core.dll\n",
       kManifestFailure, false},
      {"signature by another key", m + ".sig serve forged/stranger.sig\n", kManifestFailure, false},
      {"no signature", m + ".sig status 404\n", kManifestFailure, false},
      {"truncated signature", m + ".sig serve forged/truncated.sig\n", kManifestFailure, false},
      {"file matching its MD5 but not its SHA-256",
       m + " serve forged/other-sha.xml\n" + m + ".sig serve forged/other-sha.xml.sig\n",
       kDownloadFailure, true},
  };
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  const auto before = Snapshot(m_world.InstallFolder());
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.what);
    m_servers.ClearLogs();
    m_servers.SetFaults(attack.faults);
    Updater updater;
    ASSERT_TRUE(StartUpdater(updater, 0));
    EXPECT_TRUE(updater.Answer(attack.shown, IDOK, 60000)) << updater.Describe() << "\n"
                                                           << m_servers.Log();
    updater.Process().Kill();
    EXPECT_EQ(Snapshot(m_world.InstallFolder()), before);
    EXPECT_TRUE(m_world.HasRelease211());
    EXPECT_GE(m_servers.Count("GET", m), 1) << m_servers.Log();
    EXPECT_EQ(m_servers.Log().find("GET /patch/") != std::string::npos, attack.filesFetched)
        << m_servers.Log();
    EXPECT_EQ(m_servers.Count("GET", "/VelmoraSetup-2.1.2.exe"), 0);
    DeleteTree(m_world.Install(L"update"));
  }
}

// A correctly signed but older release, replayed to a client that already has 2.1.2: the
// client is up to date, and nothing is taken back.
TEST_F(SignedUpdateE2ETest, OlderSignedReleaseInstallsNothing) {
  CreateDirectoryW(m_world.Temp(L"c210").c_str(), nullptr);
  CreateDirectoryW(m_world.Temp(L"c210\\bin").c_str(), nullptr);
  CopyFileW(m_world.Temp(L"c211\\Velmora.exe").c_str(), m_world.Temp(L"c210\\Velmora.exe").c_str(),
            FALSE);
  WriteBytes(m_world.Temp(L"c210\\bin\\core.dll"), "core 2.1.0");
  ChildProcess publisher;
  ASSERT_TRUE(publisher.Start(
      Quoted(HostPath(PUBLISHER_EXE)) + L" --client " + Quoted(m_world.Temp(L"c211")) +
      L" --from 2.1.0=" + Quoted(m_world.Temp(L"c210")) + L" --out " +
      Quoted(m_servers.ReleaseFolder()) + L" --sign-key " + Quoted(KeyFile())));
  ASSERT_TRUE(publisher.WaitForExit(60000));
  ASSERT_EQ(publisher.ExitCode(), 0u);
  // The service names the old release.
  ASSERT_TRUE(Exists(Release("win-client-update-2.1.1.xml.sig")));
  // The client has 2.1.2.
  for (const wchar_t* file : {L"Velmora.exe", L"bin\\core.dll", L"readme.txt"})
    ASSERT_TRUE(CopyFileW(m_world.Temp(std::wstring(L"c212\\") + file).c_str(),
                          m_world.Install(file).c_str(), FALSE));
  CreateDirectoryW(m_world.Install(L"data").c_str(), nullptr);
  CopyFileW(m_world.Temp(L"c212\\data\\new.dat").c_str(), m_world.Install(L"data\\new.dat").c_str(),
            FALSE);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  const auto before = Snapshot(m_world.InstallFolder());
  Updater updater;
  ASSERT_TRUE(StartUpdater(updater, 0));
  EXPECT_TRUE(updater.Answer(kUpToDate, IDOK)) << updater.Describe() << "\n" << m_servers.Log();
  EXPECT_TRUE(updater.WaitForExit(30000));
  EXPECT_EQ(m_servers.Count("GET", "/win-client-update-2.1.1.xml.sig"), 1) << m_servers.Log();
  EXPECT_EQ(m_servers.Log().find("GET /patch/"), std::string::npos) << m_servers.Log();
  EXPECT_EQ(Snapshot(m_world.InstallFolder()), before);
  EXPECT_TRUE(m_world.HasRelease212());
}

// The full package, swapped in the temporary folder after it was downloaded and checked: the
// install refuses it as a failed download, and no installer runs. Retry fetches it again, and
// the signed package then starts (from a handle held against writers).
TEST_F(SignedUpdateE2ETest, PackageSwappedAfterDownloadIsNotStarted) {
  ASSERT_EQ(PublishSigned(L"--mode cab"), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  const std::wstring installerLog = m_world.Temp(L"installer.log");
  SetEnvironmentVariableW(L"VELMORA_INSTALLER_LOG", installerLog.c_str());
  Updater updater;
  ASSERT_TRUE(StartUpdater(updater, 0));
  SetEnvironmentVariableW(L"VELMORA_INSTALLER_LOG", nullptr);
  // Policy 2 downloads the package by itself, then waits for the user to install it.
  HWND dialog = nullptr;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        dialog = updater.Dialog();
        return dialog && IsWindowEnabled(GetDlgItem(dialog, e2e::kActionButton)) &&
               Updater::Text(dialog, e2e::kActionButton) == kInstall;
      },
      60000))
      << updater.Describe() << "\n"
      << m_servers.Log();
  const std::wstring package = TempFolderPath() + L"VelmoraSetup-2.1.2.exe";
  ASSERT_TRUE(Exists(package));
  ASSERT_TRUE(CopyFileW(HostPath(VELMORA_CLIENT_2110_EXE).c_str(), package.c_str(), FALSE));
  ASSERT_TRUE(updater.Press(kInstall)) << updater.Describe();
  ASSERT_TRUE(updater.Answer(kDownloadFailure, IDOK)) << updater.Describe();
  EXPECT_FALSE(Exists(installerLog));
  EXPECT_FALSE(Exists(package));
  EXPECT_TRUE(m_world.HasRelease211());

  ASSERT_TRUE(updater.Press(kRetry)) << updater.Describe();
  ASSERT_TRUE(updater.Press(kInstall)) << updater.Describe() << "\n" << m_servers.Log();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ReadBytes(installerLog).find("started ") != std::string::npos; }, 30000))
      << updater.Describe();
  EXPECT_TRUE(updater.WaitForExit(30000));
  EXPECT_EQ(m_servers.Count("GET", "/VelmoraSetup-2.1.2.exe"), 2) << m_servers.Log();
}

// The test CA in the prefix's trusted roots (the local machine's "Root" store, which Wine's
// chain engine reads when a process starts), for as long as the object lives. The store is
// closed after each change: Wine writes a registry store back only when it is closed.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der) : m_der(der) {
    HCERTSTORE store = OpenRoot();
    m_added = store && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, Bytes(),
                                                        static_cast<DWORD>(m_der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store) CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (!m_added) return;
    HCERTSTORE store = OpenRoot();
    if (!store) return;
    PCCERT_CONTEXT mine =
        CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(), static_cast<DWORD>(m_der.size()));
    if (mine) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, mine, nullptr))
        CertDeleteCertificateFromStore(found);  // frees `found`
      CertFreeCertificateContext(mine);
    }
    CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool Added() const { return m_added; }

 private:
  static HCERTSTORE OpenRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  }
  const BYTE* Bytes() const { return reinterpret_cast<const BYTE*>(m_der.data()); }

  std::string m_der;
  bool m_added = false;
};

// Service and files over https, checked in full: only the certificate the prefix trusts, issued
// for the host asked, lets the update through. Any other ends the background update without a
// window, certificate dialogs included.
TEST_F(SignedUpdateE2ETest, HttpsNeedsATrustedCertificateForTheHost) {
  const std::string tlsPort = e2e::Env("VELMORA_E2E_TLS_PORT");
  ASSERT_FALSE(tlsPort.empty()) << "run with --nginx --tls";
  TrustedRoot root(ReadBytes(HostPath(e2e::Env("VELMORA_E2E_TLS_CA").c_str())));
  ASSERT_TRUE(root.Added());
  const struct {
    const char* what;
    std::string port;
    bool installs;
  } cases[] = {
      {"trusted certificate for the host", tlsPort, true},
      {"certificate for another host name", e2e::Env("VELMORA_E2E_TLS_WRONG_NAME_PORT"), false},
      {"certificate from an untrusted CA", e2e::Env("VELMORA_E2E_TLS_UNTRUSTED_PORT"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_servers.Reset();
    m_world.RestoreRelease211();
    const std::string base = "https://localhost:" + c.port;
    ASSERT_EQ(PublishSigned(L"--download-url " + std::wstring(base.begin(), base.end()) + L"/"),
              0u);
    m_world.PointAt(base);
    ASSERT_TRUE(m_world.Configure(L"chs", 2));
    Updater updater;
    ASSERT_TRUE(StartUpdater(updater, 1));
    bool windowShown = false;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          windowShown =
              windowShown || testsupport::FindProcessWindow(updater.Process().Id(), [](HWND w) {
                               return IsWindowVisible(w) != FALSE;
                             }) != nullptr;
          return !updater.Process().Running();
        },
        90000))
        << updater.Describe();
    EXPECT_FALSE(windowShown);
    EXPECT_EQ(m_world.HasRelease212(), c.installs)
        << m_servers.NginxLog() << "\n"
        << ReadBytes(HostPath((m_servers.Dir() + "/nginx/error.log").c_str())) << "\n"
        << m_servers.Log();
    EXPECT_EQ(m_servers.NginxCount("/win-client-update-2.1.2.xml.sig"), c.installs ? 1 : 0);
    EXPECT_EQ(m_servers.Count("POST", "/client/dud/version/update"), c.installs ? 1 : 0)
        << m_servers.Log();
  }
  m_world.PointAt("127.0.0.1:" + m_servers.Port());
}

}  // namespace
