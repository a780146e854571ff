/*
 * Tests encoding and decoding of the two binary packet kinds, RTP-style media packets and
 * file-transfer packets. Encoders write into a caller buffer and return the byte count, or 0 when
 * the record is invalid or does not fit. Decoders fill a record whose decoded parts are released
 * with FreeMedia or FreeFileTransfer. A file-transfer body is chosen by the packet type and
 * carried as a void pointer to a per-type body struct. On POSIX hosts, encoded media packets are
 * wrapped in a pcap file and read back by tshark's RTP dissector.
 */
#include "p2p/wire/packets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/wire/message.h"

#ifndef _WIN32
#include "tests/p2p/support/child_process.h"
#endif

namespace p2p::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is MediaWireSize plus 8 bytes of headroom, then trimmed to the count EncodeMedia
// reports.
Bytes EncodeMediaBytes(const P2PS_MEDIA_PACKET_RTP& p) {
  Bytes out(MediaWireSize(p) + 8);
  size_t n = EncodeMedia(p, out.data(), out.size());
  out.resize(n);
  return out;
}

// The buffer is sized by FileTransferBufferSize and trimmed to the encoder's count, so an empty
// vector means encoding was refused.
Bytes EncodeFt(const P2PS_FT_PACKET_RTP& p) {
  Bytes out(FileTransferBufferSize(p));
  size_t n = EncodeFileTransfer(p, out.data(), out.size());
  out.resize(n);
  return out;
}

TEST(MediaPacketTest, PaddingAndMarkerGiveA0E0) {
  uint8_t payload[3] = {1, 2, 3};
  P2PS_MEDIA_PACKET_RTP p{};
  p.padding = 1;
  p.marker = 1;
  p.payloadType = 96;
  p.sequence = 0x1234;
  p.timestamp = 0xA1B2C3D4;
  p.ssrc = 0x01020304;
  p.payload = payload;
  p.payloadLength = 3;
  Bytes b = EncodeMediaBytes(p);
  // The first byte 0xA0 is version 2 (0x80) plus the padding bit (0x20). The second, 0xE0, is the
  // marker bit (0x80) plus payload type 96 (0x60). Sequence, timestamp and ssrc follow big-endian,
  // then the three payload bytes, with nothing added for padding.
  Bytes expected = {0xA0, 0xE0, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 1, 2, 3};
  EXPECT_EQ(b, expected);
}

TEST(MediaPacketTest, RoundTripWithFullCsrcList) {
  uint8_t payload[5] = {9, 8, 7, 6, 5};
  P2PS_MEDIA_PACKET_RTP p{};
  p.extension = 1;
  p.csrcCount = 15;
  // Each CSRC gets a distinct value with a different top nibble, so a swapped or shifted entry
  // shows up in the memcmp.
  for (uint32_t i = 0; i < 15; ++i) p.csrc[i] = 0x10000000u * (i % 16) + i;
  p.payloadType = 127;
  p.sequence = 65535;
  p.timestamp = 1;
  p.ssrc = 0xFFFFFFFF;
  p.payload = payload;
  p.payloadLength = 5;
  Bytes b = EncodeMediaBytes(p);
  // 12 header bytes, 15 CSRCs of 4 bytes each, and 5 payload bytes.
  ASSERT_EQ(b.size(), 12u + 60u + 5u);
  EXPECT_EQ(Classify(b.data(), b.size()), kKindMedia);
  P2PS_MEDIA_PACKET_RTP d;
  ASSERT_TRUE(DecodeMedia(b.data(), b.size(), &d));
  EXPECT_EQ(d.padding, 0);
  EXPECT_EQ(d.extension, 1);
  EXPECT_EQ(d.marker, 0);
  EXPECT_EQ(d.csrcCount, 15);
  EXPECT_EQ(0, std::memcmp(d.csrc, p.csrc, sizeof p.csrc));
  EXPECT_EQ(d.payloadType, 127);
  EXPECT_EQ(d.sequence, 65535);
  EXPECT_EQ(d.timestamp, 1u);
  EXPECT_EQ(d.ssrc, 0xFFFFFFFFu);
  ASSERT_EQ(d.payloadLength, 5);
  EXPECT_EQ(0, std::memcmp(d.payload, payload, 5));
  EXPECT_EQ(d.payload[5], 0);  // the extra byte
  FreeMedia(&d);
}

TEST(MediaPacketTest, DecodeRejectsWhatIsNotMediaOrIsTooShort) {
  P2PS_MEDIA_PACKET_RTP d;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"family 2 word", {0x40, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"file transfer", {0xC0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty", {}},
      {"one byte", {0x80}},
      {"eleven bytes", {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"CSRC list cut", {0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
  };
  // The cases fail on kind (first byte outside 0x80 to 0xBF) or on length under the 12-byte
  // header. In the last case, 0x82 announces two CSRCs that need 8 bytes where only 7 follow.
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeMedia(c.bytes.data(), c.bytes.size(), &d)) << c.name;
  }
  // 0x81 announces one CSRC, which exactly fills the 16 bytes, so the payload is empty.
  Bytes header = {0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  ASSERT_TRUE(DecodeMedia(header.data(), header.size(), &d));
  EXPECT_EQ(d.payloadLength, 0);
  EXPECT_EQ(d.csrc[0], 0x01020304u);
  FreeMedia(&d);
}

TEST(MediaPacketTest, EncodeRefusesBadRecords) {
  uint8_t out[256];
  P2PS_MEDIA_PACKET_RTP p{};
  p.csrcCount = 16;
  // Sixteen exceeds the 4-bit CSRC count, whose largest value is 15.
  EXPECT_EQ(EncodeMedia(p, out, sizeof out), 0u);
  p.csrcCount = 0;
  p.payloadLength = -1;
  EXPECT_EQ(EncodeMedia(p, out, sizeof out), 0u);
  p.payloadLength = 300;
  uint8_t payload[300] = {};
  p.payload = payload;
  // 12 header bytes plus 300 payload bytes exceed the 256-byte buffer.
  EXPECT_EQ(EncodeMedia(p, out, sizeof out), 0u);  // does not fit
}

TEST(FileTransferPacketTest, PairIsExactlyTwelveBytes) {
  P2PS_FT_BODY_PAIR body{};
  body.first = 0x0102;
  body.second = 0xFFFF;
  P2PS_FT_PACKET_RTP p{};
  p.type = P2P_FT_TYPE_PAIR;
  p.sequence = 0xABCD;
  p.body = &body;
  // After 0xC0, 0x14 is the pair type 20. Each 16-bit number is written big-endian and followed by
  // two zero bytes, giving 4 + 4 + 4 bytes.
  Bytes expected = {0xC0, 0x14, 0xAB, 0xCD, 0x01, 0x02, 0, 0, 0xFF, 0xFF, 0, 0};
  EXPECT_EQ(EncodeFt(p), expected);
}

TEST(FileTransferPacketTest, RoundTripOfEachType) {
  uint8_t data[4] = {'a', 'b', 'c', 'd'};
  P2PS_FT_BODY_DATA dataBody{7, 8, 4, data};
  uint32_t entries[3] = {1, 0x8000, 0xFFFF};
  P2PS_FT_BODY_LIST listBody{3, entries};

  P2PS_FT_PACKET_RTP p{};
  p.type = P2P_FT_TYPE_DATA;
  p.sequence = 3;
  p.body = &dataBody;
  Bytes b = EncodeFt(p);
  // A data packet with a 4-byte payload encodes to 16 bytes.
  ASSERT_EQ(b.size(), 16u);
  P2PS_FT_PACKET_RTP d;
  ASSERT_TRUE(DecodeFileTransfer(b.data(), b.size(), &d));
  auto* got = static_cast<P2PS_FT_BODY_DATA*>(d.body);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->first, 7u);
  EXPECT_EQ(got->second, 8u);
  ASSERT_EQ(got->length, 4);
  EXPECT_EQ(0, std::memcmp(got->data, data, 4));
  FreeFileTransfer(&d);

  p.type = P2P_FT_TYPE_LIST;
  p.body = &listBody;
  b = EncodeFt(p);
  // 8 bytes of header and count come first, then 4 bytes per entry, so 3 entries make 20. Each
  // 16-bit value is followed by two zero bytes, as in the pair.
  ASSERT_EQ(b.size(), 8u + 12u);
  ASSERT_TRUE(DecodeFileTransfer(b.data(), b.size(), &d));
  auto* list = static_cast<P2PS_FT_BODY_LIST*>(d.body);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 3);
  EXPECT_EQ(list->entries[0], 1u);
  EXPECT_EQ(list->entries[1], 0x8000u);
  EXPECT_EQ(list->entries[2], 0xFFFFu);
  FreeFileTransfer(&d);

  // Type 5 takes no body, so only the 4-byte header is written, keeping sequence 3 from above. It
  // decodes with a null body and leaves nothing to free.
  p.type = 5;
  p.body = nullptr;
  b = EncodeFt(p);
  EXPECT_EQ(b, (Bytes{0xC0, 5, 0, 3}));
  ASSERT_TRUE(DecodeFileTransfer(b.data(), b.size(), &d));
  EXPECT_EQ(d.type, 5);
  EXPECT_EQ(d.body, nullptr);
}

TEST(FileTransferPacketTest, ListCountOverrunningTheDatagramLeavesNoBody) {
  // Count 3, room for two entries.
  Bytes b = {0xC0, 21, 0, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
  P2PS_FT_PACKET_RTP d;
  ASSERT_TRUE(DecodeFileTransfer(b.data(), b.size(), &d));
  EXPECT_EQ(d.type, 21);
  EXPECT_EQ(d.body, nullptr);
  // With the count present but nothing after it, the body stays null as well.
  Bytes noCount = {0xC0, 21, 0, 1, 0, 3};
  ASSERT_TRUE(DecodeFileTransfer(noCount.data(), noCount.size(), &d));
  EXPECT_EQ(d.body, nullptr);
}

TEST(FileTransferPacketTest, ShortPacketsNeverReadPastTheirEnd) {
  P2PS_FT_PACKET_RTP d;
  Bytes three = {0xC0, 1, 0};
  // Three bytes cannot hold the 4-byte header, and a first byte of 0x80 is the media kind.
  EXPECT_FALSE(DecodeFileTransfer(three.data(), three.size(), &d));
  Bytes media = {0x80, 1, 0, 0};
  EXPECT_FALSE(DecodeFileTransfer(media.data(), media.size(), &d));
  // Type 1 in 6 bytes: the first number is there, the second and the data are not.
  Bytes six = {0xFF, 0x81, 0, 9, 0x12, 0x34};
  // 0xFF still has 11 as its top two bits, so the packet is taken as file transfer.
  ASSERT_TRUE(DecodeFileTransfer(six.data(), six.size(), &d));
  EXPECT_EQ(d.type, 1);  // low 7 bits of 0x81
  auto* body = static_cast<P2PS_FT_BODY_DATA*>(d.body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->first, 0x1234u);
  // Fields past the end of the datagram read as zero.
  EXPECT_EQ(body->second, 0u);
  EXPECT_EQ(body->length, 0);
  FreeFileTransfer(&d);
}

TEST(FileTransferPacketTest, EncodeRefusesMissingBodies) {
  uint8_t out[64];
  // Types 1, 20 and 21 carry data, pair and list bodies. With the body left null, the encoder
  // returns 0 for each.
  for (uint8_t type : {uint8_t(1), uint8_t(20), uint8_t(21)}) {
    P2PS_FT_PACKET_RTP p{};
    p.type = type;
    EXPECT_EQ(EncodeFileTransfer(p, out, sizeof out), 0u) << int(type);
  }
}

#ifndef _WIN32
// tshark's RTP dissector reads our encoded packets back: an independent decoder.
void Put16(Bytes& b, uint16_t v) {
  // Writes the high byte first, as IP and UDP header fields need.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutLe32(FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }

// Writes a pcap file. The global header holds the magic, version 2.4, zero zone and accuracy,
// snapshot length 65535 and link type 1. Then comes one record per payload, each an Ethernet, IPv4
// and UDP frame around the RTP bytes.
void WritePcap(const std::string& path, const std::vector<Bytes>& payloads) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  PutLe32(f, 0xA1B2C3D4);
  uint16_t version[2] = {2, 4};
  std::fwrite(version, 2, 2, f);
  PutLe32(f, 0);
  PutLe32(f, 0);
  PutLe32(f, 65535);
  PutLe32(f, 1);  // Ethernet
  uint32_t second = 1;
  for (const Bytes& udpPayload : payloads) {
    // Destination and source MAC addresses, then ethertype 0x0800 for IPv4.
    Bytes frame = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    const uint16_t udpLength = static_cast<uint16_t>(8 + udpPayload.size());
    // 0x45 is IPv4 with a 5-word header, so the total length is 20 plus the UDP length.
    frame.insert(frame.end(), {0x45, 0});
    Put16(frame, static_cast<uint16_t>(20 + udpLength));
    // TTL 64 and protocol 17 (UDP), then the source and destination addresses.
    frame.insert(frame.end(), {0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 51, 100, 1});
    Put16(frame, 5004);
    Put16(frame, 5006);
    Put16(frame, udpLength);
    Put16(frame, 0);
    frame.insert(frame.end(), udpPayload.begin(), udpPayload.end());
    // Each record gets its own whole-second timestamp, with captured and original lengths equal.
    PutLe32(f, second++);
    PutLe32(f, 0);
    PutLe32(f, static_cast<uint32_t>(frame.size()));
    PutLe32(f, static_cast<uint32_t>(frame.size()));
    std::fwrite(frame.data(), 1, frame.size(), f);
  }
  std::fclose(f);
}

TEST(MediaPacketTest, TsharkReadsTheSameFields) {
  uint8_t payload[8] = {10, 11, 12, 13, 14, 15, 16, 1};  // last byte: padding count
  std::vector<P2PS_MEDIA_PACKET_RTP> packets(3);
  packets[0].padding = 1;
  packets[0].marker = 1;
  packets[0].payloadType = 96;
  packets[0].sequence = 4660;
  packets[0].timestamp = 305419896;
  packets[0].ssrc = 2882400001u;
  packets[1].payloadType = 0;
  packets[1].sequence = 65535;
  packets[1].timestamp = 4294967295u;
  packets[1].ssrc = 1;
  packets[1].csrcCount = 2;
  packets[1].csrc[0] = 17;
  packets[1].csrc[1] = 4026531841u;
  packets[2].marker = 1;
  packets[2].payloadType = 127;
  packets[2].sequence = 1;
  packets[2].timestamp = 0;
  packets[2].ssrc = 123456789;
  packets[2].csrcCount = 15;
  for (int i = 0; i < 15; ++i) packets[2].csrc[i] = 1000u + static_cast<uint32_t>(i);
  std::vector<Bytes> encoded;
  for (auto& p : packets) {
    p.payload = payload;
    p.payloadLength = sizeof payload;
    encoded.push_back(EncodeMediaBytes(p));
  }
  p2ptest::TempFolder folder;
  const std::string pcap = folder.Path() + "/rtp.pcap";
  WritePcap(pcap, encoded);
  std::string output;
  // -d udp.port==5004,rtp makes tshark decode port 5004 as RTP. It prints one line per packet,
  // with fields separated by semicolons and the CSRC items of a packet joined by commas.
  ASSERT_EQ(
      p2ptest::RunShell("tshark -n -r " + pcap +
                            " -d udp.port==5004,rtp -T fields -E separator=\\; -E occurrence=a"
                            " -E aggregator=, -e rtp.version -e rtp.padding -e rtp.marker"
                            " -e rtp.p_type -e rtp.seq -e rtp.timestamp -e rtp.ssrc"
                            " -e rtp.cc -e rtp.csrc.item 2>/dev/null",
                        &output),
      0)
      << output;
  std::istringstream lines(output);
  std::string line;
  size_t index = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ASSERT_LT(index, packets.size()) << output;
    const P2PS_MEDIA_PACKET_RTP& p = packets[index++];
    char ssrc[16];
    // tshark shows ssrc and CSRC values as 0x-prefixed 8-digit hex, so the expected text uses the
    // same form.
    std::snprintf(ssrc, sizeof ssrc, "0x%08x", p.ssrc);
    std::string csrcs;
    for (int i = 0; i < p.csrcCount; ++i) {
      char item[16];
      std::snprintf(item, sizeof item, "%s0x%08x", i ? "," : "", p.csrc[i]);
      csrcs += item;
    }
    std::ostringstream want;
    // The version is always expected as 2; padding, marker, payload type and counts print as plain
    // decimal.
    want << "2;" << int(p.padding) << ";" << int(p.marker) << ";" << int(p.payloadType) << ";"
         << p.sequence << ";" << p.timestamp << ";" << ssrc << ";" << int(p.csrcCount) << ";"
         << csrcs;
    EXPECT_EQ(line, want.str());
  }
  // Checks that every packet produced a line, not only that the lines seen matched.
  EXPECT_EQ(index, packets.size()) << output;
}
#endif

}  // namespace
}  // namespace p2p::wire
