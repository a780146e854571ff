// The messages the engine and the reference servers send. Each builder writes into `out`
// (kMaxMessageSize bytes) and returns the datagram length, 0 on failure. Responses reuse the
// transaction id of the request they answer. User names and passwords are 40 hexadecimal digits;
// their attributes are always 40 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/wire/message.h"

namespace p2p::wire {

constexpr size_t kCredentialLength = 40;

// changeFlags: 0 (none), kChangeIp | kChangePort (6) or kChangePort (2).
size_t BuildBindingRequest(int family, const char* transactionId, const char* userName,
                           uint32_t changeFlags, uint8_t* out);
size_t BuildBindingResponse(int family, const char* transactionId, uint32_t mappedNet,
                            uint16_t mappedPort, uint8_t* out);
// errorCode: "441" (unknown USERNAME) or "432" (no USERNAME).
size_t BuildBindingError(int family, const char* transactionId, const char* errorCode,
                         uint8_t* out);
size_t BuildSharedSecretRequest(int family, const char* transactionId, const char* userName,
                                const char* password, uint8_t* out);
size_t BuildAllocateRequest(const char* transactionId, const char* userName, uint8_t* out);
size_t BuildSetActiveDestinationRequest(const char* transactionId, const char* userName,
                                        uint32_t peerNet, uint16_t peerPort, uint8_t* out);
size_t BuildConnectRequest(const char* transactionId, const char* userName, uint8_t* out);

}  // namespace p2p::wire
