// The update cycle with release keys: the signature is fetched after the manifest and with its
// rules, only a valid signature by a listed key over a manifest whose every file carries its
// SHA-256 lets files be queued (each with that SHA-256), and every other outcome takes the
// manifest's failure path with nothing else fetched. Files the configuration worker has put in
// place meanwhile count as installed only with their signed SHA-256.
#include "tests/support/release_signer.h"
// the fixture after OpenSSL
#include "common/platform/periods.h"
#include "tests/updater/workflow/cycle_fixture.h"
#include "updater/manifest/sha256_digest.h"
#include "updater/workflow/configuration_worker.h"
#include "updater/workflow/signed_file_list.h"

namespace {

using testsupport::CycleTest;
using testsupport::Exists;
using testsupport::ManifestSpec;
using testsupport::Md5;
using testsupport::PatchFile;
using testsupport::ReadFile;
using testsupport::Utf8;

std::string Sha256(const std::string& content) {
  return Utf8(Sha256OfBuffer(content.data(), content.size()));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The fixture's manifest with every file's SHA-256, as the publisher signs it; `skip` names a
// file left without one.
std::string SignedManifestXml(const ManifestSpec& spec, const std::string& skip = "") {
  std::string xml = testsupport::ManifestXml(spec);
  for (const PatchFile& f : spec.files) {
    if (f.name == skip) continue;
    const std::string tail = "hash=\"" + Md5(f.content) + "\">" + f.name + "<";
    xml = Replaced(
        xml, tail,
        "hash=\"" + Md5(f.content) + "\" sha256=\"" + Sha256(f.content) + "\">" + f.name + "<");
  }
  return Replaced(xml, "</hash></cab>",
                  "</hash><sha256>" + Sha256(spec.packageContent) + "</sha256></cab>");
}

class SignedCycleTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    ASSERT_TRUE(m_key.Valid() && m_stranger.Valid());
    m_keys.required = true;
    ASSERT_TRUE(ParseReleasePublicKeys(m_key.PublicKeyText(), m_keys.keys));
    cycle->RequireSignatures(m_keys);
    m_spec.files = {{"Velmora.exe", "main program 2.1.2", true, ""},
                    {"bin/core.dll", "core 2.1.2", false, ""}};
  }

  // Check, answer, and the manifest `xml` delivered; true when the signature job then waits (it
  // rides the manifest's channel).
  bool ReachSignature(const std::string& xml) {
    return ReachManifestXml(xml) && ManifestJob() != nullptr &&
           FieldText(ManifestJob()->fileName) == cycle->SignatureName();
  }

  testsupport::ReleaseSigner m_key, m_stranger;
  ReleaseKeys m_keys;
  ManifestSpec m_spec;
};

TEST_F(SignedCycleTest, SignatureComesAfterTheManifestAndThenTheFilesWithTheirSha256) {
  const std::string xml = SignedManifestXml(m_spec);
  ASSERT_TRUE(ReachSignature(xml));
  // Nothing but the signature so far, fetched like the manifest from beside it.
  EXPECT_TRUE(transport.queued.empty());
  ASSERT_EQ(1u, transport.manifests.size());
  const DownloadJob sig = transport.manifests[0];
  EXPECT_EQ(L"http://files.test/rel/win-client-update-2.1.2.xml.sig", FieldText(sig.url));
  EXPECT_EQ(1, sig.force);
  EXPECT_EQ(Utf8(UpdateFolder()), Utf8(FieldText(sig.destination)));
  EXPECT_EQ(Checking, cycle->State());
  transport.manifests.clear();
  DeliverManifest(sig, m_key.Sign(xml));

  EXPECT_EQ(Downloading, cycle->State());
  ASSERT_EQ(2u, transport.queued.size());
  for (const DownloadJob& job : transport.queued) {
    for (const PatchFile& f : m_spec.files) {
      if (FieldText(job.key) == framework::FromMultiByte(f.name, CP_UTF8)) {
        EXPECT_EQ(Sha256(f.content), Utf8(FieldText(job.expectedSha256))) << f.name;
      }
    }
  }
  // The signed manifest waits in the update folder for a configure start; the downloaded names
  // are gone.
  EXPECT_TRUE(Exists(UpdateFolder() + L"/" + kKeptManifestName));
  EXPECT_TRUE(Exists(UpdateFolder() + L"/" + kKeptSignatureName));
  EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->ManifestName()));
  EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->SignatureName()));
}

TEST_F(SignedCycleTest, AnyOtherSignatureOrAFileWithoutSha256IsAManifestFailure) {
  const std::string xml = SignedManifestXml(m_spec);
  const std::string good = m_key.Sign(xml);
  const std::string unhashed = SignedManifestXml(m_spec, "bin/core.dll");
  const struct {
    const char* what;
    std::string manifest;
    std::string signature;
  } cases[] = {
      {"another key", xml, m_stranger.Sign(xml)},
      {"truncated", xml, good.substr(0, good.size() - 3)},
      {"empty", xml, ""},
      {"over other bytes", Replaced(xml, "2.1.2</version>", "2.1.3</version>"), good},
      {"a file without its SHA-256", unhashed, m_key.Sign(unhashed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    cycle->RequireSignatures(m_keys);
    ASSERT_TRUE(ReachSignature(c.manifest));
    const DownloadJob sig = transport.manifests[0];
    transport.manifests.clear();
    DeliverManifest(sig, c.signature);
    EXPECT_EQ(ManifestFailed, cycle->State());
    EXPECT_TRUE(transport.queued.empty());
    ASSERT_FALSE(rec.messages.empty());
    EXPECT_EQ(Utf8(rec.T(30) + L"!"), Utf8(rec.messages.back().text));
    EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->ManifestName()));
    EXPECT_FALSE(Exists(UpdateFolder() + L"/" + kKeptManifestName));
  }
}

// A signature that cannot be fetched takes the manifest download's retries.
TEST_F(SignedCycleTest, AMissingSignatureIsRetriedLikeTheManifest) {
  ASSERT_TRUE(ReachSignature(SignedManifestXml(m_spec)));
  const DownloadJob sig = transport.manifests[0];
  transport.manifests.clear();
  DeliverManifest(sig, "", false);
  EXPECT_EQ(ManifestFailed, cycle->State());
  EXPECT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
  EXPECT_TRUE(transport.queued.empty());
  EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->ManifestName()));
  cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
  ASSERT_NE(nullptr, ManifestJob());
  EXPECT_EQ(cycle->ManifestName(), FieldText(ManifestJob()->fileName));
}

// The Retry of a failed install waited while the configuration worker applied the signed files:
// their downloads are gone, but the install folder holds them as signed, so the install ends as a
// successful one instead of refusing them as changed downloads.
TEST_F(SignedCycleTest, RetryAfterTheConfigurationWorkerAppliedTheFilesEndsAsInstalled) {
  ASSERT_TRUE(testsupport::kWorkerWaitsScaled);
  ASSERT_EQ(10u, platform::TimeDivisor());
  int configures = 0;
  cycle->SetConfigureHandler([&] { ++configures; });
  const std::string xml = SignedManifestXml(m_spec);
  ASSERT_TRUE(ReachSignature(xml));
  const DownloadJob sig = transport.manifests[0];
  transport.manifests.clear();
  DeliverManifest(sig, m_key.Sign(xml));
  DeliverAll(m_spec);
  ASSERT_EQ(ReadyToInstall, cycle->State());
  ASSERT_NO_FATAL_FAILURE(FailInstallBehindAnotherPass());
  rec.messages.clear();

  cycle->RequestConfigure();
  ASSERT_EQ(1, configures);
  cycle->OnActionButton();
  EXPECT_TRUE(cycle->InstallDeferred());
  EXPECT_EQ(ApplyOutcome::kApplied, ApplyUpdateFolder(rec.installFolder, nullptr, m_keys));
  cycle->OnLaunchClient(0);

  EXPECT_EQ(Idle, cycle->State());
  EXPECT_EQ("core 2.1.2", ReadFile(Installed(L"bin\\core.dll")));
  EXPECT_EQ("main program 2.1.2", ReadFile(Installed(L"Velmora.exe")));
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(37)), Utf8(rec.messages[0].text));
  EXPECT_TRUE(transport.queued.empty());  // nothing fetched again
}

}  // namespace
