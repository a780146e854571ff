/*
 * Builds the outgoing request, response and error messages, each into `out`. Every builder fills
 * fixed-size attribute values as locals: text is NUL-padded by TextValue, and an address is
 * encoded into 20 bytes by EncodeAddressValue. It then hands references to those values to
 * BuildMessage, which writes the message for the given family, capped at kMaxMessageSize, and
 * returns its length. The relay requests (allocate, set active destination, connect) always use
 * family 2.
 */
#include "p2p/wire/builders.h"

#include <cstring>

namespace p2p::wire {

namespace {

// A fixed-size text value, NUL-padded (USERNAME, PASSWORD, ERROR-CODE, LIFETIME).
struct TextValue {
  // The buffer starts zeroed, so a null text gives an all-zero value and a short text is padded
  // with zeros.
  uint8_t bytes[kCredentialLength] = {};
  TextValue(const char* text, size_t size) {
    // The copy stops at `size` bytes even when the text has no NUL there. For example, "441" with
    // size 20 copies three bytes and leaves the rest zero.
    if (text) std::memcpy(bytes, text, strnlen(text, size));
  }
};

// The attribute only points at `value.bytes`, so the TextValue must outlive the BuildMessage call;
// each builder keeps it as a local for that reason.
AttributeRef Text(uint16_t type, const TextValue& value, uint16_t size) {
  return AttributeRef{type, size, value.bytes};
}

}  // namespace

size_t BuildBindingRequest(int family, const char* transactionId, const char* userName,
                           uint32_t changeFlags, uint8_t* out) {
  TextValue user(userName, kCredentialLength);
  uint8_t change[20] = {};
  // The flags go big-endian into the first four bytes of the 20-byte value, and the rest stays
  // zero. For example, 0x00000006 gives 00 00 00 06.
  change[0] = static_cast<uint8_t>(changeFlags >> 24);
  change[1] = static_cast<uint8_t>(changeFlags >> 16);
  change[2] = static_cast<uint8_t>(changeFlags >> 8);
  change[3] = static_cast<uint8_t>(changeFlags);
  AttributeRef attributes[2] = {Text(kUserName, user, kCredentialLength),
                                AttributeRef{kChangeRequest, 20, change}};
  // With `changeFlags` zero only the first attribute, the user name, is passed, so no change
  // request is sent.
  return BuildMessage(family, kBindingRequest, transactionId, attributes, changeFlags ? 2 : 1, out,
                      kMaxMessageSize);
}

size_t BuildBindingResponse(int family, const char* transactionId, uint32_t mappedNet,
                            uint16_t mappedPort, uint8_t* out) {
  uint8_t mapped[20];
  EncodeAddressValue(mappedNet, mappedPort, mapped);
  AttributeRef attribute{kMappedAddress, 20, mapped};
  // The response names the address and port the request came from, as the caller passes them in.
  return BuildMessage(family, kBindingResponse, transactionId, &attribute, 1, out, kMaxMessageSize);
}

size_t BuildBindingError(int family, const char* transactionId, const char* errorCode,
                         uint8_t* out) {
  TextValue code(errorCode, 20);
  AttributeRef attribute = Text(kErrorCode, code, 20);
  return BuildMessage(family, kBindingErrorResponse, transactionId, &attribute, 1, out,
                      kMaxMessageSize);
}

size_t BuildSharedSecretRequest(int family, const char* transactionId, const char* userName,
                                const char* password, uint8_t* out) {
  TextValue user(userName, kCredentialLength);
  TextValue pass(password, kCredentialLength);
  AttributeRef attributes[2] = {Text(kUserName, user, kCredentialLength),
                                Text(kPassword, pass, kCredentialLength)};
  return BuildMessage(family, kSharedSecretRequest, transactionId, attributes, 2, out,
                      kMaxMessageSize);
}

size_t BuildAllocateRequest(const char* transactionId, const char* userName, uint8_t* out) {
  TextValue user(userName, kCredentialLength);
  TextValue lifetime("120", 20);
  AttributeRef attributes[2] = {Text(kUserName, user, kCredentialLength),
                                Text(kLifetime, lifetime, 20)};
  return BuildMessage(2, kAllocateRequest, transactionId, attributes, 2, out, kMaxMessageSize);
}

size_t BuildSetActiveDestinationRequest(const char* transactionId, const char* userName,
                                        uint32_t peerNet, uint16_t peerPort, uint8_t* out) {
  TextValue user(userName, kCredentialLength);
  uint8_t destination[20];
  EncodeAddressValue(peerNet, peerPort, destination);
  AttributeRef attributes[2] = {Text(kUserName, user, kCredentialLength),
                                AttributeRef{kDestinationAddress, 20, destination}};
  return BuildMessage(2, kSetActiveDestinationRequest, transactionId, attributes, 2, out,
                      kMaxMessageSize);
}

size_t BuildConnectRequest(const char* transactionId, const char* userName, uint8_t* out) {
  TextValue user(userName, kCredentialLength);
  AttributeRef attribute = Text(kUserName, user, kCredentialLength);
  return BuildMessage(2, kConnectRequest, transactionId, &attribute, 1, out, kMaxMessageSize);
}

}  // namespace p2p::wire
