// Data, RTP media and file-transfer packets on the active channel: one datagram each, to the
// active candidate. The destination is one atomic value, so a send takes no lock.
#include <memory>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/wire/packets.h"

namespace p2p::traversal {

namespace {

// Packets up to this size are encoded on the stack; media frames rarely exceed a path MTU.
constexpr size_t kStackBufferSize = 2048;

}  // namespace

void CConnection::SendData(const void* data, int32_t length) {
  Entry entry(*this);
  if (length < 0 || (!data && length > 0)) return;
  const uint64_t endpoint = m_activeEndpoint.load();
  if (endpoint == 0) return;
  SendTo(static_cast<uint32_t>(endpoint >> 16), static_cast<uint16_t>(endpoint & 0xFFFF),
         static_cast<const uint8_t*>(data), static_cast<size_t>(length));
}

int32_t CConnection::SendMedia(const P2PS_MEDIA_PACKET_RTP* packet) {
  Entry entry(*this);
  if (!packet || !packet->payload || packet->payloadLength == 0) return 2;
  const size_t size = wire::MediaWireSize(*packet);
  // A negative length or a CSRC count over 15 cannot be encoded.
  if (size == 0) return 2;
  uint8_t stackBuffer[kStackBufferSize];
  std::unique_ptr<uint8_t[]> heapBuffer;
  uint8_t* buffer = stackBuffer;
  if (size > sizeof stackBuffer) {
    heapBuffer.reset(new uint8_t[size]);
    buffer = heapBuffer.get();
  }
  const size_t length = wire::EncodeMedia(*packet, buffer, size);
  if (length == 0) return 2;
  const uint64_t endpoint = m_activeEndpoint.load();
  if (endpoint != 0) {
    SendTo(static_cast<uint32_t>(endpoint >> 16), static_cast<uint16_t>(endpoint & 0xFFFF), buffer,
           length);
  }
  return 0;
}

int32_t CConnection::SendFileTransfer(const P2PS_FT_PACKET_RTP* packet) {
  Entry entry(*this);
  if (!packet) return 2;
  const uint8_t type = packet->type;
  if (type != P2P_FT_TYPE_DATA && type != P2P_FT_TYPE_PAIR && type != P2P_FT_TYPE_LIST) return 2;
  if (!packet->body) return 2;
  const size_t capacity = wire::FileTransferBufferSize(*packet);
  uint8_t stackBuffer[kStackBufferSize];
  std::unique_ptr<uint8_t[]> heapBuffer;
  uint8_t* buffer = stackBuffer;
  if (capacity > sizeof stackBuffer) {
    heapBuffer.reset(new uint8_t[capacity]);
    buffer = heapBuffer.get();
  }
  const size_t length = wire::EncodeFileTransfer(*packet, buffer, capacity);
  // A body whose data or entries are missing, or whose length is negative.
  if (length == 0) return 2;
  const uint64_t endpoint = m_activeEndpoint.load();
  if (endpoint != 0) {
    SendTo(static_cast<uint32_t>(endpoint >> 16), static_cast<uint16_t>(endpoint & 0xFFFF), buffer,
           length);
  }
  return 0;
}

}  // namespace p2p::traversal
