// Release keys for tests, made and used with OpenSSL (the cross-built libcrypto): a fresh P-256
// key per signer, its public key in the updater's setting form, detached signatures, and the
// PEM file the publisher's --sign-key reads. The updater's own checks use the system's
// cryptography, so a test that signs here and verifies there crosses two implementations.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ReleaseSigner {
 public:
  ReleaseSigner() : m_key(EVP_EC_gen("P-256")) {}
  ~ReleaseSigner() { EVP_PKEY_free(m_key); }
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  bool Valid() const { return m_key != nullptr; }

  // Base64 of the DER SubjectPublicKeyInfo: one entry of VELMORA_RELEASE_PUBLIC_KEYS.
  std::string PublicKeyText() const {
    int size = i2d_PUBKEY(m_key, nullptr);
    if (size <= 0) return std::string();
    std::vector<unsigned char> der(static_cast<size_t>(size));
    unsigned char* cursor = der.data();
    i2d_PUBKEY(m_key, &cursor);
    std::vector<unsigned char> text(4 * ((der.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(text.data(), der.data(), size);
    return std::string(reinterpret_cast<char*>(text.data()), n > 0 ? n : 0);
  }

  // DER ECDSA signature over SHA-256 of `bytes`.
  std::string Sign(const std::string& bytes) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::string signature;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, m_key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, data, bytes.size()) == 1) {
      std::vector<unsigned char> out(length);
      if (EVP_DigestSign(context, out.data(), &length, data, bytes.size()) == 1)
        signature.assign(reinterpret_cast<char*>(out.data()), length);
    }
    EVP_MD_CTX_free(context);
    return signature;
  }

  // The private key as PEM at `path` (for the publisher's --sign-key).
  bool WritePrivateKey(const std::wstring& path) const {
    FILE* file = _wfopen(path.c_str(), L"wb");
    if (!file) return false;
    bool ok = PEM_write_PrivateKey(file, m_key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(file) == 0 && ok;
  }

 private:
  EVP_PKEY* m_key;
};

}  // namespace testsupport
