// Data, RTP media and file-transfer packets on the active channel: one datagram each, to the
// active candidate. The destination is one atomic value, so a send takes no lock.
#include <memory>
#include <new>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/wire/packets.h"
#include "p2p/wire/udp.h"

namespace p2p::traversal {

namespace {

// Packets up to this size are encoded on the stack; media frames rarely exceed a path MTU.
constexpr size_t kStackBufferSize = 2048;

// The wire buffer of one packet: on the stack when it fits, else on the heap without throwing.
class SendBuffer {
 public:
  explicit SendBuffer(size_t size) {
    if (size <= sizeof m_stack) {
      m_data = m_stack;
    } else {
      m_heap.reset(new (std::nothrow) uint8_t[size]);
      m_data = m_heap.get();
    }
  }
  uint8_t* Data() const { return m_data; }

 private:
  uint8_t m_stack[kStackBufferSize];
  std::unique_ptr<uint8_t[]> m_heap;
  uint8_t* m_data = nullptr;
};

// Whether a file-transfer packet's body fits one datagram once encoded.
bool FileTransferFits(const P2PS_FT_PACKET_RTP& packet) {
  if (packet.type == P2P_FT_TYPE_DATA) {
    const auto* body = static_cast<const P2PS_FT_BODY_DATA*>(packet.body);
    return body->length <= static_cast<int32_t>(wire::kMaxDatagramBytes - 12);
  }
  if (packet.type == P2P_FT_TYPE_LIST) {
    const auto* body = static_cast<const P2PS_FT_BODY_LIST*>(packet.body);
    return body->count <= static_cast<int32_t>((wire::kMaxDatagramBytes - 8) / 4);
  }
  return true;
}

}  // namespace

bool CConnection::SendToChannel(const uint8_t* data, size_t length) {
  const uint64_t endpoint = m_activeEndpoint.load();
  if (endpoint == 0) return false;
  SendTo(static_cast<uint32_t>(endpoint >> 16), static_cast<uint16_t>(endpoint & 0xFFFF), data,
         length);
  return true;
}

int32_t CConnection::SendData(const void* data, int32_t length) {
  Entry entry(*this);
  if (length < 0 || static_cast<size_t>(length) > wire::kMaxDatagramBytes ||
      (!data && length > 0)) {
    return kSendRefused;
  }
  return SendToChannel(static_cast<const uint8_t*>(data), static_cast<size_t>(length))
             ? 0
             : kSendRefused;
}

int32_t CConnection::SendMedia(const P2PS_MEDIA_PACKET_RTP* packet) {
  Entry entry(*this);
  if (!packet || !packet->payload || packet->payloadLength == 0) return kSendRefused;
  const size_t size = wire::MediaWireSize(*packet);
  // A negative length or a CSRC count over 15 cannot be encoded; a longer packet is no datagram.
  if (size == 0 || size > wire::kMaxDatagramBytes) return kSendRefused;
  SendBuffer buffer(size);
  if (!buffer.Data()) return kSendRefused;
  const size_t length = wire::EncodeMedia(*packet, buffer.Data(), size);
  if (length == 0) return kSendRefused;
  return SendToChannel(buffer.Data(), length) ? 0 : kSendRefused;
}

int32_t CConnection::SendFileTransfer(const P2PS_FT_PACKET_RTP* packet) {
  Entry entry(*this);
  if (!packet) return kSendRefused;
  const uint8_t type = packet->type;
  if (type != P2P_FT_TYPE_DATA && type != P2P_FT_TYPE_PAIR && type != P2P_FT_TYPE_LIST) {
    return kSendRefused;
  }
  if (!packet->body || !FileTransferFits(*packet)) return kSendRefused;
  const size_t capacity = wire::FileTransferBufferSize(*packet);
  SendBuffer buffer(capacity);
  if (!buffer.Data()) return kSendRefused;
  const size_t length = wire::EncodeFileTransfer(*packet, buffer.Data(), capacity);
  // A body whose data or entries are missing, or whose length is negative.
  if (length == 0) return kSendRefused;
  return SendToChannel(buffer.Data(), length) ? 0 : kSendRefused;
}

}  // namespace p2p::traversal
