// libFuzzer target: the file-transfer decoder, and the encoder on what it decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/wire/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  P2PS_FT_PACKET_RTP packet;
  if (!p2p::wire::DecodeFileTransfer(data, size, &packet)) return 0;
  std::vector<uint8_t> out(p2p::wire::FileTransferBufferSize(packet));
  p2p::wire::EncodeFileTransfer(packet, out.data(), out.size());
  p2p::wire::FreeFileTransfer(&packet);
  return 0;
}
