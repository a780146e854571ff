/*
 * Sends a burst of RTP media packets, then file-transfer packets cycling through data, pair and
 * list bodies, then raw datagrams. Each packet is reported with its return code and digest. All
 * content comes from `Pattern`, seeded by role and index, so both ends can rebuild the same bytes.
 */
#include "tools/p2pcaller/data_burst.h"

#include <cstdio>
#include <vector>

#include "tools/p2pcaller/peer_text.h"

namespace p2pcaller {

const char kRawPrefix[] = "PONTEL-RAW";

namespace {

// Xorshift generator whose low byte gives each output byte. The same role, index and length always
// give the same bytes.
std::vector<uint8_t> Pattern(int role, int index, size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(index + 1) + static_cast<uint32_t>(role);
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<uint8_t>(state);
  }
  return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

}  // namespace

void SendBurst(const PontelExports& e, Handle handle, int role, const BurstSize& size,
               const std::function<void(const std::string&)>& report) {
  for (int i = 0; i < size.media; ++i) {
    // Payload length is 16 + (i*173) % 1100, so between 16 and 1115: i=0 gives 16, i=1 gives 189,
    // i=7 gives 127.
    std::vector<uint8_t> payload = Pattern(role, i, 16 + (i * 173) % 1100);
    P2PS_MEDIA_PACKET_RTP packet{};
    packet.padding = i % 4 == 3;
    packet.marker = i % 2;
    packet.csrcCount = static_cast<uint8_t>(i % 4);
    // CSRC values depend on role and slot, e.g. role 1, slot 2 gives 0x202.
    for (int k = 0; k < packet.csrcCount; ++k) packet.csrc[k] = 0x100u * (role + 1) + k;
    // Timestamps step 160 per packet and are offset by 100000 per role, so the two peers' streams
    // differ.
    packet.timestamp = 160u * i + 100000u * role;
    packet.ssrc = 0x5A5A0000u + role;
    packet.payloadType = static_cast<uint8_t>(96 + i % 3);
    packet.sequence = static_cast<uint16_t>(1 + i);
    packet.payloadLength = static_cast<int32_t>(payload.size());
    packet.payload = payload.data();
    int32_t rc = e.SendMediaData(handle, &packet);
    report("sent-media rc=" + std::to_string(rc) + " " + MediaDigest(packet));
  }
  for (int j = 0; j < size.fileTransfer; ++j) {
    P2PS_FT_PACKET_RTP packet{};
    // Sequences 1+j stay below 0x8000, so `IsFileTransferSequence` never mistakes them for
    // file-transfer packets.
    packet.sequence = static_cast<uint16_t>(1 + j);
    std::vector<uint8_t> data;
    std::vector<uint32_t> entries;
    P2PS_FT_BODY_DATA dataBody{};
    P2PS_FT_BODY_PAIR pairBody{};
    P2PS_FT_BODY_LIST listBody{};
    // j % 3 picks data, pair, then list, so the default 9 packets give three of each.
    switch (j % 3) {
      case 0:
        // The seed is role+7 so the data differs from the media pattern at the same index; the
        // length is 1 + (j*211) % 1100, e.g. j=3 gives 634.
        data = Pattern(role + 7, j, 1 + (j * 211) % 1100);
        packet.type = P2P_FT_TYPE_DATA;
        dataBody.first = static_cast<uint32_t>(j);
        dataBody.second = 0xBEEFu;
        dataBody.length = static_cast<int32_t>(data.size());
        dataBody.data = data.data();
        packet.body = &dataBody;
        break;
      case 1:
        packet.type = P2P_FT_TYPE_PAIR;
        pairBody.first = static_cast<uint32_t>(j + 1);
        pairBody.second = 0xFFFEu - static_cast<uint32_t>(role);
        packet.body = &pairBody;
        break;
      default:
        packet.type = P2P_FT_TYPE_LIST;
        // A list has 1 + j%7 entries masked to 16 bits; j=2 gives three entries: 0x1000*(role+1),
        // plus 37 and plus 74.
        for (int k = 0; k < 1 + j % 7; ++k)
          entries.push_back((0x1000u * (role + 1) + k * 37u) & 0xFFFF);
        listBody.count = static_cast<int32_t>(entries.size());
        listBody.entries = entries.data();
        packet.body = &listBody;
        break;
    }
    int32_t rc = e.SendFTData(handle, &packet);
    // The digest is copied while `dataBody`, `pairBody` and `entries` are still in scope, since
    // `packet.body` points into them.
    report("sent-ft rc=" + std::to_string(rc) + " " + FtDigest(CopyFt(packet)));
  }
  for (int r = 0; r < size.raw; ++r) {
    // Role 0, r=2 gives "PONTEL-RAW-0-2-" (15 bytes) followed by 224 pattern bytes.
    std::string head =
        std::string(kRawPrefix) + "-" + std::to_string(role) + "-" + std::to_string(r) + "-";
    std::vector<uint8_t> datagram(head.begin(), head.end());
    std::vector<uint8_t> tail = Pattern(role + 13, r, 24 + 100 * r);
    datagram.insert(datagram.end(), tail.begin(), tail.end());
    int32_t rc = e.SendData(handle, datagram.data(), static_cast<int32_t>(datagram.size()));
    report("sent-raw rc=" + std::to_string(rc) + " length=" + std::to_string(datagram.size()) +
           " hex=" + Hex(datagram));
  }
}

}  // namespace p2pcaller
