// Session credentials: user names, their passwords, and the exchange over TLS that makes a
// credential server accept a user name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace p2p::traversal {

// Output fields of the exchange.
constexpr size_t kCredentialTextSize = 128;
// How long the exchange waits for the handshake and for the answer, before time scaling.
constexpr uint32_t kCredentialWaitMs = 60000;

// 40 lowercase hexadecimal digits: SHA-1 of a pseudo-random number, the time in seconds and the
// host address, as decimal texts joined without separators. `out` holds at least 41 bytes.
void MakeUserName(const char* hostAddress, char* out);
// SHA-1 of the user name followed by the shared key, as 40 lowercase hexadecimal digits.
void MakePassword(const char* userName, char* out);

enum class CredentialResult {
  kAccepted,
  kConnectFailed,
  kHandshakeFailed,
  kNoAnswer,
  kWrongAnswer,
  kCancelled,
};

// Connects to the server, sends a shared-secret request (type 2, the given family) with a new
// user name and its password over TLS, and succeeds only on a 0x102 answer. Every wait ends when
// `cancel` is set. userName and password receive kCredentialTextSize bytes on success.
CredentialResult ExchangeCredentials(const char* serverIp, uint16_t serverPort, int family,
                                     const char* hostAddress, const std::atomic<bool>* cancel,
                                     char* userName, char* password);

}  // namespace p2p::traversal
