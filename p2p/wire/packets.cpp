/*
 * Converts between the host records for RTP media and file-transfer packets and their big-endian
 * wire bytes. Each encoder first checks the record (MediaWireSize for media, the body its type
 * needs for file transfer) and then writes into the caller's buffer, returning the length or 0.
 * Each decoder zeroes the record, copies the header fields and allocates new buffers for the
 * payload or body, with one NUL byte past any byte data. The caller releases them with FreeMedia
 * or FreeFileTransfer, which choose what to delete by the same type field the decoder set.
 * File-transfer numbers travel as 16-bit values in 4-byte slots.
 */
#include "p2p/wire/packets.h"

#include <cstring>
#include <new>

namespace p2p::wire {

namespace {

// Only the low 16 bits of `v` are written: 0x12345 goes out as 23 45.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A 16-bit number in a 4-byte slot (value, then two zero bytes), read only where the datagram
// has it.
uint32_t GetSlot(const uint8_t* data, size_t length, size_t offset) {
  // A 9-byte datagram gives a value for offset 4 but 0 for offset 8, since 8 + 2 exceeds 9.
  return offset + 2 <= length ? Get16(data + offset) : 0;
}

// Values above 0xFFFF lose their high bits here, as in Put16.
void PutSlot(uint8_t* p, uint32_t v) {
  Put16(p, v);
  p[2] = 0;
  p[3] = 0;
}

}  // namespace

size_t MediaWireSize(const P2PS_MEDIA_PACKET_RTP& packet) {
  // More than 15 CSRCs would not fit the 4-bit count in byte 0. A valid packet is at least 12
  // bytes, so 0 can only mean failure.
  if (packet.csrcCount > 15 || packet.payloadLength < 0) return 0;
  if (packet.payloadLength > 0 && !packet.payload) return 0;
  // Two CSRCs and a 100-byte payload give 12 + 8 + 100 = 120.
  return kMediaHeaderSize + 4u * packet.csrcCount + static_cast<size_t>(packet.payloadLength);
}

size_t EncodeMedia(const P2PS_MEDIA_PACKET_RTP& packet, uint8_t* out, size_t capacity) {
  const size_t total = MediaWireSize(packet);
  // Nothing is written when the record is invalid or the buffer too small.
  if (total == 0 || total > capacity) return 0;
  // 0x80 is version 2. The P and X bits are flags only; no padding or extension bytes are added.
  out[0] = static_cast<uint8_t>(0x80 | (packet.padding ? 0x20 : 0) | (packet.extension ? 0x10 : 0) |
                                packet.csrcCount);
  // The mask keeps the payload type from spilling into the marker bit.
  out[1] = static_cast<uint8_t>((packet.payloadType & 0x7F) | (packet.marker ? 0x80 : 0));
  Put16(out + 2, packet.sequence);
  Put32(out + 4, packet.timestamp);
  Put32(out + 8, packet.ssrc);
  for (unsigned i = 0; i < packet.csrcCount; ++i) Put32(out + 12 + 4 * i, packet.csrc[i]);
  const size_t header = kMediaHeaderSize + 4u * packet.csrcCount;
  if (packet.payloadLength > 0) std::memcpy(out + header, packet.payload, packet.payloadLength);
  return total;
}

bool DecodeMedia(const uint8_t* data, size_t length, P2PS_MEDIA_PACKET_RTP* packet) {
  // Bits 7-6 must be 10, which also turns away file-transfer packets (11).
  if (!data || length < 1 || (data[0] & 0xC0) != 0x80) return false;
  const unsigned csrcCount = data[0] & 0x0F;
  const size_t header = kMediaHeaderSize + 4u * csrcCount;
  // On this failure the record is left untouched; it is zeroed only once the header is known to be
  // present.
  if (length < header) return false;
  std::memset(packet, 0, sizeof *packet);
  packet->padding = (data[0] >> 5) & 1;
  packet->extension = (data[0] >> 4) & 1;
  packet->csrcCount = static_cast<uint8_t>(csrcCount);
  packet->marker = data[1] >> 7;
  packet->payloadType = data[1] & 0x7F;
  packet->sequence = Get16(data + 2);
  packet->timestamp = Get32(data + 4);
  packet->ssrc = Get32(data + 8);
  for (unsigned i = 0; i < csrcCount; ++i) packet->csrc[i] = Get32(data + 12 + 4 * i);
  // Everything after the CSRC list is payload, padding and extension bytes included: 30 bytes with
  // one CSRC leave 30 - 16 = 14.
  const size_t payloadLength = length - header;
  // One byte more than the payload, so that text payloads can be terminated by the reader.
  uint8_t* payload = new (std::nothrow) uint8_t[payloadLength + 1];
  if (!payload) return false;
  if (payloadLength) std::memcpy(payload, data + header, payloadLength);
  payload[payloadLength] = 0;
  packet->payload = payload;
  packet->payloadLength = static_cast<int32_t>(payloadLength);
  return true;
}

// Setting the pointer to null makes a second call harmless.
void FreeMedia(P2PS_MEDIA_PACKET_RTP* packet) {
  delete[] packet->payload;
  packet->payload = nullptr;
  packet->payloadLength = 0;
}

// Data of 100 bytes gives 164 and a list of 10 entries gives 104, more than the 12 + length or 8 +
// 4 x count the encoder writes.
size_t FileTransferBufferSize(const P2PS_FT_PACKET_RTP& packet) {
  switch (packet.type) {
    case P2P_FT_TYPE_DATA: {
      auto* body = static_cast<const P2PS_FT_BODY_DATA*>(packet.body);
      return (body && body->length > 0 ? static_cast<size_t>(body->length) : 0) + 64;
    }
    case P2P_FT_TYPE_LIST: {
      auto* body = static_cast<const P2PS_FT_BODY_LIST*>(packet.body);
      return (body && body->count > 0 ? 4u * static_cast<size_t>(body->count) : 0) + 64;
    }
    default:
      return 64;
  }
}

size_t EncodeFileTransfer(const P2PS_FT_PACKET_RTP& packet, uint8_t* out, size_t capacity) {
  // The 4-byte header is written for every type, so its room is checked before anything else.
  if (capacity < kFileTransferHeaderSize) return 0;
  const bool needsBody = packet.type == P2P_FT_TYPE_DATA || packet.type == P2P_FT_TYPE_PAIR ||
                         packet.type == P2P_FT_TYPE_LIST;
  if (needsBody && !packet.body) return 0;
  // The first byte is always 0xC0, whatever the record's `header` field holds.
  out[0] = 0xC0;
  out[1] = packet.type;
  Put16(out + 2, packet.sequence);
  switch (packet.type) {
    case P2P_FT_TYPE_DATA: {
      auto* body = static_cast<const P2PS_FT_BODY_DATA*>(packet.body);
      const size_t dataLength = body->length > 0 ? static_cast<size_t>(body->length) : 0;
      if (dataLength && !body->data) return 0;
      // By now bytes 0-3 are written, so a 0 result can leave them in `out`.
      if (12 + dataLength > capacity) return 0;
      PutSlot(out + 4, body->first);
      PutSlot(out + 8, body->second);
      if (dataLength) std::memcpy(out + 12, body->data, dataLength);
      return 12 + dataLength;
    }
    case P2P_FT_TYPE_PAIR: {
      auto* body = static_cast<const P2PS_FT_BODY_PAIR*>(packet.body);
      if (capacity < 12) return 0;
      PutSlot(out + 4, body->first);
      PutSlot(out + 8, body->second);
      return 12;
    }
    case P2P_FT_TYPE_LIST: {
      auto* body = static_cast<const P2PS_FT_BODY_LIST*>(packet.body);
      // The count travels in 16 bits.
      if (body->count < 0 || body->count > 0xFFFF || (body->count && !body->entries)) return 0;
      const size_t count = static_cast<size_t>(body->count);
      // Three entries need 8 + 12 = 20 bytes.
      if (8 + 4 * count > capacity) return 0;
      PutSlot(out + 4, static_cast<uint32_t>(count));
      for (size_t i = 0; i < count; ++i) PutSlot(out + 8 + 4 * i, body->entries[i]);
      return 8 + 4 * count;
    }
    default:
      // Any body attached to another type is ignored.
      return kFileTransferHeaderSize;
  }
}

bool DecodeFileTransfer(const uint8_t* data, size_t length, P2PS_FT_PACKET_RTP* packet) {
  // Bits 7-6 must be 11, the same range that Classify treats as file transfer.
  if (!data || length < kFileTransferHeaderSize || (data[0] & 0xC0) != 0xC0) return false;
  std::memset(packet, 0, sizeof *packet);
  packet->header = data[0];
  // The high bit of the type byte is dropped.
  packet->type = data[1] & 0x7F;
  packet->sequence = Get16(data + 2);
  switch (packet->type) {
    case P2P_FT_TYPE_DATA: {
      auto* body = new (std::nothrow) P2PS_FT_BODY_DATA{};
      if (!body) return false;
      body->first = GetSlot(data, length, 4);
      body->second = GetSlot(data, length, 8);
      // Data starts at byte 12. A shorter datagram gives empty data, and its missing slots read as
      // 0.
      const size_t dataLength = length > 12 ? length - 12 : 0;
      body->data = new (std::nothrow) uint8_t[dataLength + 1];
      if (!body->data) {
        delete body;
        return false;
      }
      if (dataLength) std::memcpy(body->data, data + 12, dataLength);
      body->data[dataLength] = 0;
      body->length = static_cast<int32_t>(dataLength);
      packet->body = body;
      break;
    }
    case P2P_FT_TYPE_PAIR: {
      auto* body = new (std::nothrow) P2PS_FT_BODY_PAIR{};
      if (!body) return false;
      body->first = GetSlot(data, length, 4);
      body->second = GetSlot(data, length, 8);
      packet->body = body;
      break;
    }
    case P2P_FT_TYPE_LIST: {
      // A list too short for its count is still a success, but with a null body, so readers must
      // check `body`.
      if (length < 8) break;
      const size_t count = Get16(data + 4);
      // A count the datagram cannot hold leaves the packet without a body.
      if (length < 8 + 4 * count) break;
      auto* body = new (std::nothrow) P2PS_FT_BODY_LIST{};
      if (!body) return false;
      // At least one entry is allocated, so a zero count still gets a non-null pointer.
      body->entries = new (std::nothrow) uint32_t[count ? count : 1];
      if (!body->entries) {
        delete body;
        return false;
      }
      // Only the 16-bit value of each slot is read; its two trailing bytes are skipped.
      for (size_t i = 0; i < count; ++i) body->entries[i] = Get16(data + 8 + 4 * i);
      body->count = static_cast<int32_t>(count);
      packet->body = body;
      break;
    }
    default:
      break;
  }
  return true;
}

void FreeFileTransfer(P2PS_FT_PACKET_RTP* packet) {
  if (!packet->body) return;
  // The type must be the one the decoder set, or the body is cast to the wrong record.
  switch (packet->type) {
    case P2P_FT_TYPE_DATA: {
      auto* body = static_cast<P2PS_FT_BODY_DATA*>(packet->body);
      delete[] body->data;
      delete body;
      break;
    }
    case P2P_FT_TYPE_PAIR:
      delete static_cast<P2PS_FT_BODY_PAIR*>(packet->body);
      break;
    case P2P_FT_TYPE_LIST: {
      auto* body = static_cast<P2PS_FT_BODY_LIST*>(packet->body);
      delete[] body->entries;
      delete body;
      break;
    }
    default:
      break;
  }
  // Clearing the pointer makes a repeated call a no-op.
  packet->body = nullptr;
}

}  // namespace p2p::wire
