// Release signatures and SHA-256 through the system's cryptography (bcrypt.dll under Wine),
// against keys, signatures and digests made with OpenSSL.
#include "updater/manifest/release_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "tests/support/release_signer.h"
#include "tests/support/temp_folder.h"
#include "updater/manifest/sha256_digest.h"

namespace {

using testsupport::ReleaseSigner;

// Writes the bytes unchanged through a binary, truncating stream; the temporary stream is closed
// at the end of the statement, before anything reads the file.
void Write(const std::wstring& path, const std::string& content) {
  std::ofstream(path.c_str(), std::ios::binary | std::ios::trunc) << content;
}

// Parses a key list and fails the test on a parse error, so key lists can be built inline in the
// case table.
std::vector<ReleasePublicKey> Keys(const std::string& text) {
  std::vector<ReleasePublicKey> keys;
  EXPECT_TRUE(ParseReleasePublicKeys(text, keys)) << text;
  return keys;
}

// Computes SHA-256 independently with OpenSSL and writes it as lowercase hex, two digits per byte
// with the high nibble first, the same form Sha256OfBuffer returns.
std::wstring OpenSslSha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

TEST(ReleaseKeys, KeyListsAreParsedStrictly) {
  ReleaseSigner a, b;
  ASSERT_TRUE(a.Valid() && b.Valid());
  std::vector<ReleasePublicKey> keys;
  EXPECT_TRUE(ParseReleasePublicKeys("", keys));
  EXPECT_TRUE(keys.empty());
  // Each separator, and a comma with spaces around it, must split the two keys; keys is
  // overwritten on every call, so the size check sees only that round's result.
  for (const char* separator : {",", ";", " ", "\n", " , "}) {
    EXPECT_TRUE(ParseReleasePublicKeys(a.PublicKeyText() + separator + b.PublicKeyText(), keys));
    EXPECT_EQ(keys.size(), 2u) << "separator '" << separator << "'";
  }
  std::string text = a.PublicKeyText();
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"cut short", text.substr(0, text.size() - 4)},
      {"not base64", text.substr(0, text.size() - 4) + "!!!="},
      {"another curve or key type", "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE" + text.substr(32)},
      {"one bad among good", a.PublicKeyText() + "," + text.substr(1)},
  };
  // A list with any bad key is refused as a whole and leaves the output empty, even when a key
  // before it parsed.
  for (const auto& c : refused) {
    EXPECT_FALSE(ParseReleasePublicKeys(c.text, keys)) << c.what;
    EXPECT_TRUE(keys.empty()) << c.what;
  }
}

TEST(ReleaseSignature, OnlyASignatureByAListedKeyOverTheExactBytesCounts) {
  ReleaseSigner release, rotated, stranger;
  ASSERT_TRUE(release.Valid() && rotated.Valid() && stranger.Valid());
  const std::string manifest = "<update><install><version>2.1.2</version></install></update>\r\n";
  const std::string good = release.Sign(manifest);
  ASSERT_FALSE(good.empty());
  std::string changed = manifest;
  // Flipping the lowest bit of one byte keeps the length the same, so only the signature check can
  // tell the two messages apart.
  changed[10] ^= 0x01;
  std::string leadingZero = good;  // r given one superfluous zero byte
  leadingZero.insert(4, 1, '\0');
  // The bytes at offsets 1 and 3 are each raised by one to count the inserted byte, so the lengths
  // still agree and only the needless leading zero makes the signature malformed.
  leadingZero[1] = static_cast<char>(leadingZero[1] + 1);
  leadingZero[3] = static_cast<char>(leadingZero[3] + 1);

  const auto only = Keys(release.PublicKeyText());
  // The key that made good is second in this list, so verification has to try every listed key,
  // not only the first.
  const auto both = Keys(rotated.PublicKeyText() + "," + release.PublicKeyText());
  const auto other = Keys(stranger.PublicKeyText());
  const struct {
    const char* what;
    std::string message;
    std::string signature;
    std::vector<ReleasePublicKey> keys;
    SignatureCheck expected;
  } cases[] = {
      {"good", manifest, good, only, SignatureCheck::kValid},
      {"good, key second in the list", manifest, good, both, SignatureCheck::kValid},
      {"new key after rotation", manifest, rotated.Sign(manifest), both, SignatureCheck::kValid},
      {"one byte changed", changed, good, only, SignatureCheck::kNotByAnyKey},
      {"a byte added", manifest + " ", good, only, SignatureCheck::kNotByAnyKey},
      {"another key", manifest, stranger.Sign(manifest), only, SignatureCheck::kNotByAnyKey},
      {"key not listed", manifest, good, other, SignatureCheck::kNotByAnyKey},
      {"truncated by one byte", manifest, good.substr(0, good.size() - 1), only,
       SignatureCheck::kMalformed},
      {"truncated to half", manifest, good.substr(0, good.size() / 2), only,
       SignatureCheck::kMalformed},
      {"empty", manifest, "", only, SignatureCheck::kMalformed},
      {"a byte after it", manifest, good + "x", only, SignatureCheck::kMalformed},
      {"not minimal", manifest, leadingZero, only, SignatureCheck::kMalformed},
      {"text instead", manifest, "not a signature at all, just some text to read", only,
       SignatureCheck::kMalformed},
      {"no keys", manifest, good, {}, SignatureCheck::kNoKeys},
  };
  // kNotByAnyKey is for a signature that parses but that no listed key accepts over these exact
  // bytes; kMalformed is for bytes that do not parse as one exact signature, and an empty key list
  // gives kNoKeys even for a good signature.
  for (const auto& c : cases)
    EXPECT_EQ(VerifyReleaseSignature(c.message, c.signature, c.keys), c.expected) << c.what;
}

TEST(Sha256, DigestsMatchOpenSsl) {
  EXPECT_EQ(Sha256OfBuffer("", 0),
            L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256OfBuffer("abc", 3),
            L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testsupport::TempFolder temp;
  std::string content;
  // Builds 300000 bytes from i * 7 + i / 251 cut to a char, so the file digest is checked against
  // OpenSSL on a large input rather than against a fixed text.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 + i / 251);
  const std::wstring path = temp.Path(L"file.bin");
  Write(path, content);
  std::wstring digest;
  ASSERT_TRUE(Sha256OfFile(path, digest));
  EXPECT_EQ(digest, OpenSslSha256(content));
  EXPECT_TRUE(IsSha256Text(digest));
  // IsSha256Text accepts only 64 lowercase hex digits: a digest one digit short, or the uppercase
  // form of a valid digest, is refused.
  EXPECT_FALSE(IsSha256Text(digest.substr(1)));
  EXPECT_FALSE(IsSha256Text(L"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
  // A missing file returns false and clears the output, replacing the digest left by the previous
  // call.
  EXPECT_FALSE(Sha256OfFile(temp.Path(L"missing"), digest));
  EXPECT_TRUE(digest.empty());
}

// A file somebody is writing is not taken as checked: it could change right after.
TEST(Sha256, AFileOpenForWritingIsNotRead) {
  testsupport::TempFolder temp;
  const std::wstring path = temp.Path(L"busy.bin");
  Write(path, "content");
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::wstring digest;
  // The writer shares read access, so a reader could open the file; Sha256OfFile must still refuse
  // while a writer is open and succeed once that handle is closed.
  EXPECT_FALSE(Sha256OfFile(path, digest));
  CloseHandle(writer);
  EXPECT_TRUE(Sha256OfFile(path, digest));
}

}  // namespace
