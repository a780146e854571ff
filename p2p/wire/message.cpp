#include "p2p/wire/message.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>

namespace p2p::wire {

const char kSharedKey[kSharedKeyLength + 1] =
    "4038c73fec0d76d6677257e1832c47d6bf00146c93b83461f6cb5540a0c6a6df"
    "10200f893130cef4dac8c25b1c33ad2368242fa376c963f691068a60847b0384";

namespace {

const uint8_t kCookieFamily1[4] = {0x42, 0xA4, 0x12, 0x21};
const uint8_t kCookieFamily2[4] = {0xC6, 0x4B, 0xC6, 0x72};
constexpr size_t kIntegrityAttributeSize = 4 + 20;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::atomic<int32_t> g_transactionCounter{0};

}  // namespace

int Classify(const uint8_t* data, size_t length) {
  if (!data || length < 2) return kKindNone;
  uint16_t word = GetU16(data);
  if (word < 0x4000) return kKindFamily1;
  if (word < 0x8000) return kKindFamily2;
  if (word < 0xC000) return kKindMedia;
  return kKindFileTransfer;
}

size_t BuildMessage(int family, uint16_t type, const char* transactionId,
                    const AttributeRef* attributes, size_t count, uint8_t* out, size_t capacity) {
  if (family != 1 && family != 2) return 0;
  size_t bodyLength = kIntegrityAttributeSize;
  for (size_t i = 0; i < count; ++i) bodyLength += 4 + attributes[i].length;
  const size_t total = kHeaderSize + bodyLength;
  if (total > capacity || bodyLength > 0xFFFF) return 0;

  uint16_t word = family == 1 ? (type & 0x3FFF) : (type | 0x4000);
  PutU16(out, word);
  PutU16(out + 2, static_cast<uint16_t>(bodyLength));
  std::memcpy(out + 4, family == 1 ? kCookieFamily1 : kCookieFamily2, 4);
  // The id text's first 12 bytes, zero-padded.
  std::memset(out + 8, 0, kTransactionIdSize);
  if (transactionId) {
    std::memcpy(out + 8, transactionId, strnlen(transactionId, kTransactionIdSize));
  }

  size_t offset = kHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    PutU16(out + offset, attributes[i].type);
    PutU16(out + offset + 2, attributes[i].length);
    if (attributes[i].length)
      std::memcpy(out + offset + 4, attributes[i].value, attributes[i].length);
    offset += 4 + attributes[i].length;
  }
  PutU16(out + offset, kMessageIntegrity);
  PutU16(out + offset + 2, 20);

  // SHA-1 over the message before its integrity attribute, followed by the shared key text.
  const size_t keyLength = sizeof kSharedKey - 1;
  uint8_t keyed[kMaxMessageSize + sizeof kSharedKey];
  uint8_t* input = keyed;
  std::unique_ptr<uint8_t[]> large;
  if (offset + keyLength > sizeof keyed) {
    large.reset(new (std::nothrow) uint8_t[offset + keyLength]);
    if (!large) return 0;
    input = large.get();
  }
  std::memcpy(input, out, offset);
  std::memcpy(input + offset, kSharedKey, keyLength);
  Sha1(input, offset + keyLength, out + offset + 4);
  return total;
}

bool ParseMessage(const uint8_t* data, size_t length, Message* message) {
  message->kind = Classify(data, length);
  message->type = 0;
  message->transactionId[0] = '\0';
  message->attributeCount = 0;
  if (message->kind == kKindNone) return false;
  if (message->kind == kKindMedia || message->kind == kKindFileTransfer) return true;
  if (length < kHeaderSize) return false;

  const uint8_t* cookie = message->kind == kKindFamily1 ? kCookieFamily1 : kCookieFamily2;
  if (std::memcmp(data + 4, cookie, 4) != 0) return false;
  message->type = GetU16(data) & 0x3FFF;
  const size_t declared = GetU16(data + 2);
  std::memcpy(message->transactionId, data + 8, kTransactionIdSize);
  message->transactionId[kTransactionIdSize] = '\0';

  size_t offset = kHeaderSize;
  while (offset - kHeaderSize < declared && message->attributeCount < kMaxAttributes) {
    if (offset + 4 > length) break;
    const uint16_t type = GetU16(data + offset);
    const uint16_t attrLength = GetU16(data + offset + 2);
    // An attribute that runs past the datagram or does not fit the value area ends parsing;
    // what was read before it stands.
    if (offset + 4 + attrLength > length || attrLength > kAttributeValueSize) break;
    Attribute& a = message->attributes[message->attributeCount++];
    a.type = type;
    a.length = attrLength;
    std::memcpy(a.value, data + offset + 4, attrLength);
    offset += 4 + attrLength;
  }
  return true;
}

const Attribute* FindAttribute(const Message& message, uint16_t type) {
  for (size_t i = 0; i < message.attributeCount; ++i) {
    if (message.attributes[i].type == type) return &message.attributes[i];
  }
  return nullptr;
}

void EncodeAddressValue(uint32_t addressNet, uint16_t port, uint8_t value[20]) {
  std::memset(value, 0, 20);
  value[1] = 1;
  PutU16(value + 2, port);
  std::memcpy(value + 4, &addressNet, 4);
}

bool DecodeAddressValue(const Attribute& attribute, uint32_t* addressNet, uint16_t* port) {
  if (attribute.length < 8 || attribute.value[1] != 1) return false;
  *port = GetU16(attribute.value + 2);
  std::memcpy(addressNet, attribute.value + 4, 4);
  return true;
}

namespace {

// The counter's starting point. An off-path sender who could tell it from the time would know
// the ids of the next requests and could answer them first; the system's random source cannot be
// guessed. The value stays positive and non-zero, so ids keep their decimal form and length.
int32_t RandomSeed() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // No random source at all: mix what the process has rather than refuse to run.
    std::random_device device;
    value = device() ^ static_cast<uint32_t>(std::time(nullptr));
  }
  value &= 0x7FFFFFFF;
  return value == 0 ? 1 : static_cast<int32_t>(value);
}

}  // namespace

int32_t FollowingTransactionValue(int32_t stored, int32_t seed) {
  if (stored == 0) stored = seed;
  if (stored == -1) return 2;
  // Wraps from the largest value to the smallest instead of overflowing.
  return static_cast<int32_t>(static_cast<uint32_t>(stored) + 1u);
}

int32_t NextTransactionValue() {
  int32_t stored = g_transactionCounter.load();
  for (;;) {
    int32_t seed = 0;
    if (stored == 0) seed = RandomSeed();
    int32_t next = FollowingTransactionValue(stored, seed);
    if (g_transactionCounter.compare_exchange_weak(stored, next)) return next;
  }
}

void NextTransactionId(char* out, size_t size) {
  std::snprintf(out, size, "%ld", static_cast<long>(NextTransactionValue()));
}

void Sha1(const void* data, size_t length, uint8_t digest[20]) {
  unsigned int digestLength = 20;
  EVP_Digest(data, length, digest, &digestLength, EVP_sha1(), nullptr);
}

}  // namespace p2p::wire
