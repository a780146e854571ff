// libFuzzer target: the RTP media decoder, and the encoder on what it decoded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/wire/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  P2PS_MEDIA_PACKET_RTP packet;
  if (!p2p::wire::DecodeMedia(data, size, &packet)) return 0;
  std::vector<uint8_t> out(p2p::wire::MediaWireSize(packet));
  size_t n = p2p::wire::EncodeMedia(packet, out.data(), out.size());
  // Decoding keeps every byte but the version bits, so encoding gives the datagram back.
  if (n != size || std::memcmp(out.data() + 1, data + 1, size - 1) != 0) __builtin_trap();
  p2p::wire::FreeMedia(&packet);
  return 0;
}
