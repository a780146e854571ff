/*
 * Wraps an OpenSSL P-256 private key for signing manifests, and hashes published files with
 * SHA-256. SigningKey keeps the key behind a private State so OpenSSL types stay out of the
 * header. Load must succeed before Sign or PublicKeyText return anything, and a failed Load clears
 * any key loaded earlier. The deleter structs let unique_ptr release OpenSSL objects and FILE
 * handles on every return path.
 */
#include "tools/publisher/release_signing.h"

#include <windows.h>
// OpenSSL after windows.h, whose macros it expects
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

#include "updater/framework/text_encoding.h"

namespace publisher {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

// _wfopen takes the wide path directly; a null result means the file could not be opened.
std::unique_ptr<FILE, FileClose> OpenForReading(const std::wstring& path) {
  return std::unique_ptr<FILE, FileClose>(_wfopen(path.c_str(), L"rb"));
}

bool IsP256(EVP_PKEY* key) {
  // Non-EC keys are rejected before the curve is queried.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char curve[64] = {};
  size_t length = 0;
  // The key's "group" parameter holds the curve's short name, which must map to the prime256v1
  // NID; a name too long for the 64-byte buffer makes the query fail.
  return EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length) == 1 &&
         OBJ_sn2nid(curve) == NID_X9_62_prime256v1;
}

std::string Base64(const unsigned char* data, int size) {
  // Base64 needs four characters for every started three bytes, plus the terminator
  // EVP_EncodeBlock writes: 91 bytes give 4*31+1 = 125.
  std::vector<unsigned char> out(4 * ((size + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), data, size);
  // A negative count becomes an empty string, and the terminator is left out.
  return std::string(reinterpret_cast<char*>(out.data()), n > 0 ? n : 0);
}

}  // namespace

struct SigningKey::State {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

SigningKey::SigningKey() : m_state(new State) {}
SigningKey::~SigningKey() = default;

bool SigningKey::Load(const std::wstring& path, std::wstring* error) {
  auto file = OpenForReading(path);
  if (!file) {
    *error = L"cannot read the signing key " + path;
    return false;
  }
  m_state->key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  // A key that parses but is not on P-256 is dropped, so Sign and PublicKeyText never use it.
  if (!m_state->key || !IsP256(m_state->key.get())) {
    m_state->key.reset();
    *error = L"the signing key " + path + L" is not a PEM EC private key on P-256 (prime256v1)";
    return false;
  }
  return true;
}

bool SigningKey::Sign(const std::string& bytes, std::string* signature) const {
  if (!m_state->key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign, with a null buffer, only reports the maximum signature length; DER
  // ECDSA signatures vary in size, so the second call sets `length` to the bytes actually written.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_state->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    return false;
  std::vector<unsigned char> out(length);
  if (EVP_DigestSign(context.get(), out.data(), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    return false;
  // Only the bytes actually written are kept.
  signature->assign(reinterpret_cast<char*>(out.data()), length);
  return true;
}

std::string SigningKey::PublicKeyText() const {
  if (!m_state->key) return std::string();
  // With a null output, i2d_PUBKEY only measures the DER SubjectPublicKeyInfo.
  int size = i2d_PUBKEY(m_state->key.get(), nullptr);
  if (size <= 0) return std::string();
  std::vector<unsigned char> der(static_cast<size_t>(size));
  unsigned char* cursor = der.data();
  // i2d_PUBKEY advances the pointer it is given, so `cursor` moves while `der` still marks the
  // start.
  i2d_PUBKEY(m_state->key.get(), &cursor);
  return Base64(der.data(), size);
}

// Hashes in 64 KiB pieces, so a file of any size is never loaded whole.
bool Sha256OfPublishedFile(const std::wstring& path, std::wstring* digest) {
  auto file = OpenForReading(path);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return false;
  std::vector<unsigned char> piece(64 * 1024);
  size_t got = 0;
  while ((got = std::fread(piece.data(), 1, piece.size(), file.get())) > 0)
    if (EVP_DigestUpdate(context.get(), piece.data(), got) != 1) return false;
  // fread returns 0 both at end of file and on error; ferror tells them apart, so a read failure
  // gives no digest of a truncated file.
  if (std::ferror(file.get())) return false;
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), value, &length) != 1) return false;
  static const wchar_t kHex[] = L"0123456789abcdef";
  digest->clear();
  // Each byte becomes two lowercase hex digits, high nibble first; SHA-256's 32 bytes give 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    *digest += kHex[value[i] >> 4];
    *digest += kHex[value[i] & 15];
  }
  return true;
}

}  // namespace publisher
