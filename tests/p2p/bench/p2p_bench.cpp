// Throughput of the wire code, native build: message build + parse, media encode + decode, and
// file-transfer encode + decode, per second. Not a test; run it by hand:
//   build/p2p-native/tests/p2p/p2p_bench [seconds per case, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "p2p/wire/packets.h"

namespace {

// Being volatile, every store here is a side effect the compiler must keep. Each body adds one
// field of its parse or decode result, so that work cannot be removed as dead.
volatile size_t g_sink = 0;  // keeps the optimiser from dropping the work

// The body runs in batches of 1000 between clock reads, which keeps the cost of reading the clock
// out of the rate. The last batch can overrun the deadline, so the rate divides by the time
// actually taken: 5,000,000 rounds in 2.003 s prints about 2,496,256 per second.
template <typename Body>
void Measure(const char* name, double seconds, Body body) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long long rounds = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i) body();
    rounds += 1000;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %12.0f per second\n", name, rounds / took);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that atof cannot read gives 0 seconds, so no batch runs and the case prints 0 per second.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const char user[] = "0123456789abcdef0123456789abcdef01234567";
  // One Message is reused by every parse, and each parse writes over the last one.
  std::unique_ptr<p2p::wire::Message> message(new p2p::wire::Message);
  uint8_t datagram[p2p::wire::kMaxMessageSize];

  Measure("binding request (CHANGE-REQUEST) build+parse", seconds, [&] {
    size_t n = p2p::wire::BuildBindingRequest(1, "1234567890", user, 6, datagram);
    p2p::wire::ParseMessage(datagram, n, message.get());
    // Reading attributeCount ties the parse result to g_sink.
    g_sink = g_sink + message->attributeCount;
  });
  Measure("allocate request build+parse", seconds, [&] {
    size_t n = p2p::wire::BuildAllocateRequest("1234567890", user, datagram);
    p2p::wire::ParseMessage(datagram, n, message.get());
    g_sink = g_sink + message->attributeCount;
  });

  uint8_t payload[1200];
  std::memset(payload, 0x5A, sizeof payload);
  P2PS_MEDIA_PACKET_RTP media{};
  media.marker = 1;
  media.payloadType = 96;
  media.csrcCount = 2;
  media.payload = payload;
  media.payloadLength = static_cast<int32_t>(sizeof payload);
  uint8_t wire[2048];
  Measure("media 1200-byte payload encode+decode", seconds, [&] {
    size_t n = p2p::wire::EncodeMedia(media, wire, sizeof wire);
    // Each round decodes into a fresh struct and hands it to FreeMedia, so the measured cost
    // includes the release.
    P2PS_MEDIA_PACKET_RTP decoded;
    p2p::wire::DecodeMedia(wire, n, &decoded);
    g_sink = g_sink + static_cast<size_t>(decoded.payloadLength);
    p2p::wire::FreeMedia(&decoded);
    ++media.sequence;
  });
  // The same packet is used again with only the first 160 bytes of the buffer.
  media.payloadLength = 160;
  Measure("media 160-byte payload encode+decode", seconds, [&] {
    size_t n = p2p::wire::EncodeMedia(media, wire, sizeof wire);
    P2PS_MEDIA_PACKET_RTP decoded;
    p2p::wire::DecodeMedia(wire, n, &decoded);
    g_sink = g_sink + static_cast<size_t>(decoded.payloadLength);
    p2p::wire::FreeMedia(&decoded);
  });

  // The fields are in declaration order, the same order the connection fuzzer uses: a length of
  // 1024 and data pointing into the 1200-byte buffer.
  P2PS_FT_BODY_DATA body{1, 2, 1024, payload};
  P2PS_FT_PACKET_RTP ft{};
  ft.type = P2P_FT_TYPE_DATA;
  ft.body = &body;
  Measure("file transfer 1024-byte data encode+decode", seconds, [&] {
    size_t n = p2p::wire::EncodeFileTransfer(ft, wire, sizeof wire);
    P2PS_FT_PACKET_RTP decoded;
    p2p::wire::DecodeFileTransfer(wire, n, &decoded);
    g_sink = g_sink + decoded.sequence;
    p2p::wire::FreeFileTransfer(&decoded);
  });
  return 0;
}
