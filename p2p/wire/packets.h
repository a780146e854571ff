// RTP media and file-transfer packets, and their host records (P2PS_MEDIA_PACKET_RTP,
// P2PS_FT_PACKET_RTP).
//
// Media (RTP fixed header, no extension or padding processing):
//   0: V=2 (bits 7-6) | P (bit 5) | X (bit 4) | CSRC count (bits 3-0)
//   1: M (bit 7) | payload type (bits 6-0)
//   2: sequence (16)   4: timestamp (32)   8: SSRC (32)   12: CSRC list (4 x count)   then payload
//   All big-endian.
//
// File transfer:
//   0: 0xC0 (on receipt only bits 7-6 = 11 count)   1: type (low 7 bits)   2: sequence (16)
//   type 1  (data): 4: first number (16) 00 00, 8: second number (16) 00 00, 12: data bytes
//   type 20 (pair): as type 1 without data; 12 bytes in all
//   type 21 (list): 4: count (16) 00 00, 8: count entries, each a 16-bit value then 00 00
//   others: nothing after the sequence number
//
// Decoded records own new buffers (payload, body, data, entries); Free* releases them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/api/pontel.h"

namespace p2p::wire {

constexpr size_t kMediaHeaderSize = 12;
constexpr size_t kFileTransferHeaderSize = 4;

// Bytes the encoded media packet takes: 12 + 4 x CSRC count + payload length; 0 for a record
// that cannot be encoded (CSRC count over 15, negative length, payload missing).
size_t MediaWireSize(const P2PS_MEDIA_PACKET_RTP& packet);
size_t EncodeMedia(const P2PS_MEDIA_PACKET_RTP& packet, uint8_t* out, size_t capacity);
// False when the datagram is not a media packet or is shorter than its header and CSRC list.
bool DecodeMedia(const uint8_t* data, size_t length, P2PS_MEDIA_PACKET_RTP* packet);
void FreeMedia(P2PS_MEDIA_PACKET_RTP* packet);

// The buffer a file-transfer packet is encoded into: data length + 64, 64, or 4 x count + 64.
size_t FileTransferBufferSize(const P2PS_FT_PACKET_RTP& packet);
// Returns the encoded length, or 0 when the packet lacks the body its type needs or does not fit.
size_t EncodeFileTransfer(const P2PS_FT_PACKET_RTP& packet, uint8_t* out, size_t capacity);
// False when the datagram is not a file-transfer packet or is shorter than its 4-byte header.
bool DecodeFileTransfer(const uint8_t* data, size_t length, P2PS_FT_PACKET_RTP* packet);
void FreeFileTransfer(P2PS_FT_PACKET_RTP* packet);

}  // namespace p2p::wire
