// The traversal message format shared by the STUN server, the credential server, the relay
// server and peers. Two families use it: family 1 (STUN server, peer checks) and family 2 (relay).
//
//   0       2       4               8                          20
//   +-------+-------+---------------+--------------------------+------------------
//   | word  |length | cookie        | transaction id (12)      | attributes ...
//   +-------+-------+---------------+--------------------------+------------------
//   word: bits 15..14 family marker (00 family 1, 01 family 2), bits 13..0 message type,
//         big-endian. length: bytes of all attributes, MESSAGE-INTEGRITY included.
//   cookie: family 1 bytes 42 A4 12 21, family 2 bytes C6 4B C6 72 (0x2112A442 and 0x72C64BC6
//           stored least significant byte first).
//   attribute: type (16, big-endian), length (16, big-endian), value; no padding between them.
//
// The same sockets carry RTP media and file-transfer packets, so a datagram's first 16 bits
// classify it first: 0x0000-0x3FFF family 1, 0x4000-0x7FFF family 2, 0x8000-0xBFFF media,
// 0xC000-0xFFFF file transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace p2p::wire {

constexpr size_t kHeaderSize = 20;
constexpr size_t kTransactionIdSize = 12;
// Messages are built in buffers of this size.
constexpr size_t kMaxMessageSize = 1024;
// What one decoded attribute can hold, and how many a decoded message keeps.
constexpr size_t kAttributeValueSize = 1024;
constexpr size_t kMaxAttributes = 32;
// Room for the decimal text of any 32-bit transaction counter value.
constexpr size_t kTransactionTextSize = 32;

enum Kind : int {
  kKindNone = 0,
  kKindFamily1 = 1,
  kKindFamily2 = 2,
  kKindMedia = 3,
  kKindFileTransfer = 4,
};

enum MessageType : uint16_t {
  kBindingRequest = 0x001,
  kSharedSecretRequest = 0x002,
  kAllocateRequest = 0x003,
  kSetActiveDestinationRequest = 0x006,
  kConnectRequest = 0x007,
  kBindingResponse = 0x101,
  kSharedSecretResponse = 0x102,
  kAllocateResponse = 0x103,
  kSetActiveDestinationResponse = 0x106,
  kConnectResponse = 0x107,
  kBindingErrorResponse = 0x111,
  kAllocateErrorResponse = 0x113,
  kSetActiveDestinationErrorResponse = 0x116,
  kConnectErrorResponse = 0x117,
};

enum AttributeType : uint16_t {
  kMappedAddress = 1,
  kChangeRequest = 3,
  kChangedAddress = 5,
  kUserName = 6,
  kPassword = 7,
  kMessageIntegrity = 8,
  kErrorCode = 9,
  kLifetime = 13,
  kDestinationAddress = 17,
  kRemoteFlag = 18,
};

// CHANGE-REQUEST flags.
constexpr uint32_t kChangeIp = 4;
constexpr uint32_t kChangePort = 2;

// An attribute to be written: `length` bytes at `value`.
struct AttributeRef {
  uint16_t type;
  uint16_t length;
  const uint8_t* value;
};

struct Attribute {
  uint16_t type;
  uint16_t length;
  uint8_t value[kAttributeValueSize];
};

// A parsed datagram. For kinds 3 and 4 only `kind` is set; the packet decoders take over.
struct Message {
  int kind = kKindNone;
  uint16_t type = 0;
  char transactionId[kTransactionIdSize + 1] = {};
  size_t attributeCount = 0;
  Attribute attributes[kMaxAttributes];
};

// Kind of a datagram by its first two bytes; kKindNone when it has fewer than two.
int Classify(const uint8_t* data, size_t length);

// Writes a message: header, the attributes in order, MESSAGE-INTEGRITY last. Returns its length,
// or 0 when it does not fit in `capacity` or the family is not 1 or 2.
size_t BuildMessage(int family, uint16_t type, const char* transactionId,
                    const AttributeRef* attributes, size_t count, uint8_t* out, size_t capacity);

// Parses a datagram into `message`. False for fewer than two bytes, a family message shorter
// than its header, or a cookie that does not match the family. Parsing of attributes stops at the
// first one that overruns the datagram or the value area; at most kMaxAttributes are kept.
bool ParseMessage(const uint8_t* data, size_t length, Message* message);

// The first attribute of a type, or null.
const Attribute* FindAttribute(const Message& message, uint16_t type);

// Address attributes (MAPPED-ADDRESS, CHANGED-ADDRESS, DESTINATION-ADDRESS): 20-byte value,
// byte 1 family (1 = IPv4), bytes 2-3 port, bytes 4-7 address.
void EncodeAddressValue(uint32_t addressNet, uint16_t port, uint8_t value[20]);
bool DecodeAddressValue(const Attribute& attribute, uint32_t* addressNet, uint16_t* port);

// The process-wide transaction counter: returns the next value. The first use seeds it from the
// system's cryptographic random source; after -1 comes 2, so the counter never shows the unseeded 0.
int32_t NextTransactionValue();
// The counter rule on its own: the value that follows `stored` (`seed` used when stored is 0).
int32_t FollowingTransactionValue(int32_t stored, int32_t seed);
// The next transaction id as decimal text ("%ld" of the value).
void NextTransactionId(char* out, size_t size);

// One-shot SHA-1.
void Sha1(const void* data, size_t length, uint8_t digest[20]);
// The 128 hexadecimal digits all servers share; they key MESSAGE-INTEGRITY and passwords.
constexpr size_t kSharedKeyLength = 128;
extern const char kSharedKey[kSharedKeyLength + 1];

}  // namespace p2p::wire
