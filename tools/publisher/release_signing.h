// Signing a release with OpenSSL: the private key (an EC key on P-256, PEM) signs each manifest's
// exact bytes into a detached DER ECDSA signature, and every published file gets its SHA-256.
// The updater checks both with the system's own cryptography (updater/manifest/
// release_signature.h), so the two sides share no code.
#pragma once

#include <memory>
#include <string>

namespace publisher {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Reads a PEM private key. False, with `error`, unless it is an EC key on P-256.
  bool Load(const std::wstring& path, std::wstring* error);
  // DER ECDSA signature (SHA-256) of `bytes`; false when signing fails.
  bool Sign(const std::string& bytes, std::string* signature) const;
  // The public key as the updater's build setting takes it: base64 of the DER
  // SubjectPublicKeyInfo.
  std::string PublicKeyText() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The SHA-256 of the file as 64 lowercase hex digits; false when it cannot be read.
bool Sha256OfPublishedFile(const std::wstring& path, std::wstring* digest);

}  // namespace publisher
