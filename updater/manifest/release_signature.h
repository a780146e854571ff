// Detached signatures of release manifests: ECDSA over the NIST P-256 curve with SHA-256, checked
// with the system's own cryptography (CNG, bcrypt.dll).
//
// A public key is written as the base64 text of its DER SubjectPublicKeyInfo, which is what
//   openssl pkey -in release.key -pubout -outform DER | base64 -w0
// prints. A signature file holds the DER ECDSA-Sig-Value (SEQUENCE of r and s) over the
// manifest's exact bytes, which is what
//   openssl dgst -sha256 -sign release.key -out MANIFEST.sig MANIFEST
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The public point of one P-256 key.
struct ReleasePublicKey {
  uint8_t x[32];
  uint8_t y[32];
};

// Keys separated by commas, semicolons or white space. False (with `keys` emptied) when any one
// of them is not a P-256 public key in the form above; empty text gives true and no keys.
bool ParseReleasePublicKeys(const std::string& text, std::vector<ReleasePublicKey>& keys);

// The base64 text's bytes; false for anything but canonical, padded base64.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes);

// The 64 bytes r || s of a DER signature; false unless it is one strictly encoded SEQUENCE of two
// positive INTEGERs of at most 32 bytes each, with nothing after it.
bool SignatureFromDer(const std::string& der, uint8_t rs[64]);

enum class SignatureCheck {
  kValid,        // made by one of the keys over exactly these bytes
  kMalformed,    // not a DER ECDSA signature at all
  kNotByAnyKey,  // well-formed, but no key of the list made it over these bytes
  kNoKeys,       // the list is empty
  kUnavailable,  // the system provider could not be used
};

SignatureCheck VerifyReleaseSignature(const std::string& message, const std::string& signatureDer,
                                      const std::vector<ReleasePublicKey>& keys);

// Longest signature file that is read at all; a DER P-256 signature takes at most 72 bytes.
constexpr size_t kMaxSignatureBytes = 256;
