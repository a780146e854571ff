// libFuzzer target: the datagram classifier and message parser, then everything the engine reads
// from a parsed message, then a rebuild of its attributes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "p2p/wire/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<p2p::wire::Message> message(new p2p::wire::Message);
  if (!p2p::wire::ParseMessage(data, size, message.get())) return 0;
  if (message->kind != p2p::wire::kKindFamily1 && message->kind != p2p::wire::kKindFamily2) {
    return 0;
  }
  p2p::wire::AttributeRef refs[p2p::wire::kMaxAttributes];
  for (size_t i = 0; i < message->attributeCount; ++i) {
    const p2p::wire::Attribute& a = message->attributes[i];
    uint32_t address;
    uint16_t port;
    p2p::wire::DecodeAddressValue(a, &address, &port);
    refs[i] = p2p::wire::AttributeRef{a.type, a.length, a.value};
  }
  p2p::wire::FindAttribute(*message, p2p::wire::kMappedAddress);
  uint8_t out[p2p::wire::kMaxMessageSize];
  p2p::wire::BuildMessage(message->kind, message->type, message->transactionId, refs,
                          message->attributeCount, out, sizeof out);
  return 0;
}
