/*
 * Parses P-256 public keys and DER ECDSA signatures, and checks a signature against a list of keys
 * through CNG. ParseReleasePublicKeys splits the key text, decodes each base64 token with
 * DecodeBase64 and keeps the two coordinates that follow the fixed DER prefix.
 * VerifyReleaseSignature turns the DER signature into the fixed r || s layout with
 * SignatureFromDer and ReadInteger, hashes the message with SHA-256, then imports each key in turn
 * and stops at the first key that verifies.
 */
#include "updater/manifest/release_signature.h"

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <cstring>

#include "updater/manifest/bcrypt_algorithm.h"
#include "updater/manifest/sha256_digest.h"

namespace {

// DER SubjectPublicKeyInfo of an uncompressed P-256 point, up to the point's 64 coordinate bytes:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 ... } }.
const uint8_t kP256KeyPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                  0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// P-256 coordinates and the signature halves r and s are each this many bytes.
constexpr size_t kCoordinateBytes = 32;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One INTEGER of the signature at `pos`, as 32 big-endian bytes.
bool ReadInteger(const std::string& der, size_t& pos, uint8_t out[kCoordinateBytes]) {
  // Needs the INTEGER tag 0x02 and one length byte; a long-form length byte of 0x80 or more fails
  // the limit below, since it exceeds 33.
  if (pos + 2 > der.size() || static_cast<uint8_t>(der[pos]) != 0x02) return false;
  size_t length = static_cast<uint8_t>(der[pos + 1]);
  pos += 2;
  // 33 bytes is the most a positive 32-byte value needs: one leading zero in front of a byte with
  // its high bit set.
  if (length == 0 || length > kCoordinateBytes + 1 || pos + length > der.size()) return false;
  const uint8_t* value = reinterpret_cast<const uint8_t*>(der.data()) + pos;
  pos += length;
  if (value[0] & 0x80) return false;  // negative
  // Minimal encoding: a leading zero only in front of a byte with its high bit set.
  if (value[0] == 0 && (length == 1 || !(value[1] & 0x80))) return false;
  // Example: 33 bytes 00 FF ... become 32 bytes, while a 31-byte value is right-aligned below with
  // one zero byte in front.
  if (value[0] == 0) {
    ++value;
    --length;
  }
  if (length > kCoordinateBytes) return false;
  std::memset(out, 0, kCoordinateBytes);
  std::memcpy(out + kCoordinateBytes - length, value, length);
  return true;
}

// Imports a public point as a CNG key for the given provider and destroys the key on scope exit; a
// failed import leaves Get() null.
class KeyHandle {
 public:
  KeyHandle(BCRYPT_ALG_HANDLE provider, const ReleasePublicKey& key) {
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinateBytes];
    // The blob is the BCRYPT_ECCKEY_BLOB header followed by X and then Y, each 32 big-endian bytes
    // as taken from the DER key.
    BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinateBytes};
    std::memcpy(blob, &header, sizeof header);
    std::memcpy(blob + sizeof header, key.x, kCoordinateBytes);
    std::memcpy(blob + sizeof header + kCoordinateBytes, key.y, kCoordinateBytes);
    if (BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &m_handle, blob, sizeof blob,
                            0) != 0)
      m_handle = nullptr;
  }
  ~KeyHandle() {
    if (m_handle) BCryptDestroyKey(m_handle);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  BCRYPT_KEY_HANDLE Get() const { return m_handle; }

 private:
  BCRYPT_KEY_HANDLE m_handle = nullptr;
};

}  // namespace

bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // Only padded base64 is taken, so the length must be a multiple of 4; empty text is refused as
  // well.
  if (text.empty() || text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the last group and only in its third or fourth place; a
      // character after an '=' is refused by the next check.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values form 24 bits, written out as three bytes; one '=' drops the last byte and
    // two drop the last two.
    uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
    // Canonical: the bits the padding hides are zero.
    if ((padding == 1 && (v[2] & 3)) || (padding == 2 && (v[1] & 15))) return false;
  }
  return true;
}

bool ParseReleasePublicKeys(const std::string& text, std::vector<ReleasePublicKey>& keys) {
  keys.clear();
  size_t pos = 0;
  // Separators between keys are skipped, so empty text, or text of separators only, returns true
  // with no keys.
  while (pos < text.size()) {
    if (IsSeparator(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::vector<uint8_t> der;
    // A key must decode to exactly the prefix plus 64 coordinate bytes and begin with that prefix,
    // which refuses compressed points and other curves; one bad key empties the whole list.
    if (!DecodeBase64(text.substr(pos, end - pos), der) ||
        der.size() != sizeof kP256KeyPrefix + 2 * kCoordinateBytes ||
        std::memcmp(der.data(), kP256KeyPrefix, sizeof kP256KeyPrefix) != 0) {
      keys.clear();
      return false;
    }
    ReleasePublicKey key;
    std::memcpy(key.x, der.data() + sizeof kP256KeyPrefix, kCoordinateBytes);
    std::memcpy(key.y, der.data() + sizeof kP256KeyPrefix + kCoordinateBytes, kCoordinateBytes);
    keys.push_back(key);
    pos = end;
  }
  return true;
}

bool SignatureFromDer(const std::string& der, uint8_t rs[64]) {
  // SEQUENCE with a short-form length: two INTEGERs of at most 33 bytes fit 70 bytes.
  if (der.size() < 8 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  // Only the short length form is accepted, and the total size must equal that length plus the two
  // header bytes, so nothing can follow the SEQUENCE.
  size_t length = static_cast<uint8_t>(der[1]);
  if (length >= 0x80 || length + 2 != der.size()) return false;
  size_t pos = 2;
  // The second INTEGER fills the s half; pos must land exactly at the end, so any further element
  // inside the SEQUENCE is refused.
  return ReadInteger(der, pos, rs) && ReadInteger(der, pos, rs + kCoordinateBytes) &&
         pos == der.size();
}

SignatureCheck VerifyReleaseSignature(const std::string& message, const std::string& signatureDer,
                                      const std::vector<ReleasePublicKey>& keys) {
  if (keys.empty()) return SignatureCheck::kNoKeys;
  uint8_t rs[64];
  if (signatureDer.size() > kMaxSignatureBytes || !SignatureFromDer(signatureDer, rs))
    return SignatureCheck::kMalformed;
  uint8_t digest[32];
  CBCryptAlgorithm provider(BCRYPT_ECDSA_P256_ALGORITHM);
  // A provider or hashing failure is reported as unavailable, not as a bad signature.
  if (!provider.Get() || !Sha256Bytes(message.data(), message.size(), digest))
    return SignatureCheck::kUnavailable;
  bool anyKeyUsable = false;
  for (const ReleasePublicKey& key : keys) {
    KeyHandle handle(provider.Get(), key);
    if (!handle.Get()) continue;
    anyKeyUsable = true;
    // A status of 0 means the signature matches; any other status moves on to the next key.
    if (BCryptVerifySignature(handle.Get(), nullptr, digest, sizeof digest, rs, sizeof rs, 0) == 0)
      return SignatureCheck::kValid;
  }
  // When no key could be imported at all, the failure lies with the provider, not with the
  // signature.
  return anyKeyUsable ? SignatureCheck::kNotByAnyKey : SignatureCheck::kUnavailable;
}
