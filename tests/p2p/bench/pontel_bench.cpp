// Pontel's speed through its exports, native build, one run (a program, not a test):
//   1. media datagrams per second through P2PA_SendMediaData on an active loopback channel, beside
//      a plain UDP socket sending the same RTP datagrams to the same receiver (goal: >= 0.9x);
//   2. time from P2PA_StartLinkTest to notification 1 on loopback, over fresh connection pairs
//      (goal: median <= 5 ms);
//   3. with --relay IP:PORT (a running relay_server): datagrams per second forwarded from a peer
//      through a relayed address to the allocation's owner, beside the same socket pair straight
//      over loopback.
//   pontel_bench [--seconds S] [--rounds N] [--link-tests N] [--relay IP:PORT]
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/traversal/credential.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tools/p2pcaller/pontel_binding.h"

namespace {

using Clock = std::chrono::steady_clock;
using p2pcaller::Handle;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// There is one set per side of a pair, written from the library's notification thread. linkedAt
// and seen are stored before the atomic increment of linked, so a thread that sees linked > 0 also
// sees them. media uses relaxed order because only its total is read, after the sends.
struct Counters {
  std::atomic<long> media{0};
  std::atomic<int> linked{0};
  std::atomic<int> linkFailed{0};
  Clock::time_point linkedAt;
  P2PS_TM_CANDIDATE seen{};
};
Counters g_counters[2];

// The user value passed at open is the side, 0 or 1; masking it with & 1 keeps any other value
// inside the two-entry array.
void PONTEL_CALL OnConnection(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t user) {
  Counters& c = g_counters[user & 1];
  if (type == P2PE_NOTIFY_MEDIA) {
    c.media.fetch_add(1, std::memory_order_relaxed);
  } else if (type == P2PE_NOTIFY_LINK) {
    if (result == 0 && payload) {
      c.linkedAt = Clock::now();
      c.seen = *static_cast<P2PS_TM_CANDIDATE*>(payload);
      c.linked.fetch_add(1);
    } else {
      c.linkFailed.fetch_add(1);
    }
  }
}

// Polls every 200 µs and checks the condition before the deadline. A condition that already holds
// returns true even with a zero time-out; false means the deadline passed while it still failed.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Two connections with their sockets open; the caller closes them.
struct Pair {
  // Handles opened before a failure stay here, so ClosePair closes them.
  Handle handle[2] = {nullptr, nullptr};
  P2PS_TM_CANDIDATE local[2];
};

// Resets both sides' link counters before opening, so waits after this call count only this pair's
// notifications. Each StartLink fills local[side], which the other side later tests.
bool OpenPair(const p2pcaller::PontelExports& e, Pair* pair) {
  for (int side = 0; side < 2; ++side) {
    g_counters[side].linked = 0;
    g_counters[side].linkFailed = 0;
    if (e.OpenConnection(&pair->handle[side], P2PE_SESSION_DEFAULT, 1, &OnConnection, side) != 0)
      return false;
    std::memset(&pair->local[side], 0, sizeof pair->local[side]);
    if (e.StartLink(pair->handle[side], 0, &pair->local[side]) != 0) return false;
  }
  return true;
}

// Null slots are skipped. CloseConnection takes the handle's address.
void ClosePair(const p2pcaller::PontelExports& e, Pair* pair) {
  for (Handle& h : pair->handle) {
    if (h) e.CloseConnection(&h);
  }
}

// A plain UDP socket on 127.0.0.1.
platform::Socket LoopbackSocket(uint16_t* port) {
  // Binding to port 0 lets the system pick a free port, which is read back into *port. On any
  // failure an empty Socket comes back.
  platform::Socket s = platform::OpenUdpSocket();
  uint32_t loopback = 0;
  platform::ParseIpv4("127.0.0.1", &loopback);
  if (!s.Valid() || !platform::BindIpv4(s.Get(), loopback, 0) ||
      !platform::LocalEndpoint(s.Get(), nullptr, port)) {
    return platform::Socket();
  }
  return s;
}

// Counts calls per second in batches of 256. It is a send rate, not a count of deliveries.
template <typename Send>
double Rate(double seconds, Send send) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long sent = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 256; ++i) send();
    sent += 256;
  }
  return sent / Seconds(Clock::now() - start);
}

void MediaRate(const p2pcaller::PontelExports& e, double seconds, int rounds) {
  Pair pair;
  if (!OpenPair(e, &pair)) {
    std::printf("media: could not open the connections\n");
    return;
  }
  // Each side tests the other's local candidate. The channel is set only after both sides get a
  // successful link notification, within 20 s.
  for (int side = 0; side < 2; ++side) e.StartLinkTest(pair.handle[side], &pair.local[1 - side], 0);
  if (!WaitFor([] { return g_counters[0].linked > 0 && g_counters[1].linked > 0; }, 20000)) {
    std::printf("media: the link tests did not succeed\n");
    ClosePair(e, &pair);
    return;
  }
  // Each side activates the candidate its own link notification carried.
  for (int side = 0; side < 2; ++side)
    e.SetTMNegotiateResult(pair.handle[side], &g_counters[side].seen, 2);
  uint16_t rawPort = 0;
  platform::Socket raw = LoopbackSocket(&rawPort);
  uint32_t loopback = 0;
  platform::ParseIpv4("127.0.0.1", &loopback);
  // The plain socket aims at the receiving connection's own port, so both senders feed the same
  // receiver.
  const uint16_t destination = static_cast<uint16_t>(pair.local[1].port);

  std::printf("%-34s %14s %14s %8s\n", "media datagram (payload bytes)", "P2PA_/s", "sendto/s",
              "ratio");
  for (int payloadSize : {160, 500, 1200}) {
    std::vector<uint8_t> payload(payloadSize, 0x5A);
    P2PS_MEDIA_PACKET_RTP packet{};
    packet.payloadType = 96;
    packet.ssrc = 0x1234;
    packet.payloadLength = payloadSize;
    packet.payload = payload.data();
    // The same datagram for the plain socket: 12-byte RTP header, then the payload.
    std::vector<uint8_t> datagram(12 + payloadSize, 0x5A);
    // This is an RTP version-2 header with payload type 96, sequence and timestamp zero, and SSRC
    // 0x1234, matching packet.ssrc. Unlike packet.sequence, the sequence here never advances.
    const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    std::memcpy(datagram.data(), header, sizeof header);
    double best[2] = {0, 0};
    // Alternating rounds, best of each: the machine is shared, and a slow round says nothing
    // about either sender.
    for (int r = 0; r < rounds; ++r) {
      // Keeping only the best round of each sender takes the load of a shared machine out of the
      // ratio.
      best[0] = std::max(best[0], Rate(seconds, [&] {
                           packet.sequence++;
                           e.SendMediaData(pair.handle[0], &packet);
                         }));
      best[1] = std::max(best[1], Rate(seconds, [&] {
                           platform::SendTo(raw.Get(), loopback, destination, datagram.data(),
                                            datagram.size());
                         }));
    }
    char label[64];
    std::snprintf(label, sizeof label, "RTP, %d", payloadSize);
    // The goal is a ratio of at least 0.9; for example, 95,000 against 100,000 datagrams per
    // second prints 0.95.
    std::printf("%-34s %14.0f %14.0f %8.2f\n", label, best[0], best[1], best[0] / best[1]);
  }
  // The total spans every payload size and every round.
  std::printf("(the receiving connection took %ld media notifications)\n\n",
              g_counters[1].media.load());
  ClosePair(e, &pair);
}

// Opens a fresh pair for each try, and only side 0 tests. The latency runs from just before the
// StartLinkTest call to the callback's timestamp, so it includes the call itself.
void LinkTestLatency(const p2pcaller::PontelExports& e, int count) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    Pair pair;
    if (!OpenPair(e, &pair)) {
      ++failed;
      ClosePair(e, &pair);
      continue;
    }
    const auto start = Clock::now();
    e.StartLinkTest(pair.handle[0], &pair.local[1], 0);
    // Waiting for success or failure ends a failed try at once instead of after the full 10 s.
    if (WaitFor([] { return g_counters[0].linked > 0 || g_counters[0].linkFailed > 0; }, 10000) &&
        g_counters[0].linked > 0) {
      ms.push_back(Seconds(g_counters[0].linkedAt - start) * 1000.0);
    } else {
      ++failed;
    }
    ClosePair(e, &pair);
  }
  if (ms.empty()) {
    std::printf("link test: no success in %d tries\n\n", count);
    return;
  }
  // After sorting, the median is ms[size / 2] and the 90th percentile is ms[size * 9 / 10]. With
  // 100 runs these are ms[50] and ms[90]; with one run both are ms[0], so neither index goes out
  // of range.
  std::sort(ms.begin(), ms.end());
  std::printf("P2PA_StartLinkTest -> notification 1 on loopback, %zu runs (%d failed):\n",
              ms.size(), failed);
  std::printf("  median %.3f ms, 90th percentile %.3f ms, min %.3f ms, max %.3f ms\n\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back());
}

// Counts datagrams arriving at `s` until `stop` is set. A blocking receive with a short time-out
// and a large buffer keep the counter itself from being what limits the rate.
long CountArrivals(platform::NativeSocket s, const std::atomic<bool>* stop) {
  // Asks for an 8 MiB receive buffer; the result of the call is not checked.
  int size = 8 << 20;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The 100 ms receive time-out returns control to the loop, so stop is seen within about 100 ms
  // of being set.
  timeval wait{0, 100000};
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  long count = 0;
  uint8_t buffer[2048];
  while (!stop->load()) {
    // A receive that times out returns -1 and is not counted.
    if (recv(static_cast<int>(s), buffer, sizeof buffer, 0) > 0) ++count;
  }
  return count;
}

// Sends from `from` to the address for `seconds` while `to` counts; returns {sent/s, arrived/s}.
std::pair<double, double> Stream(platform::NativeSocket from, uint32_t net, uint16_t port,
                                 platform::NativeSocket to, double seconds) {
  std::atomic<bool> stop{false};
  long arrived = 0;
  // Counting starts before the first send. arrived is read only after join, once the thread has
  // finished writing it.
  std::thread counter([&] { arrived = CountArrivals(to, &stop); });
  // 172 bytes is a 12-byte RTP header plus a 160-byte payload. Only the first byte is set.
  std::vector<uint8_t> datagram(172, 0x5A);
  datagram[0] = 0x80;
  const auto start = Clock::now();
  double sent =
      Rate(seconds, [&] { platform::SendTo(from, net, port, datagram.data(), datagram.size()); });
  const double took = Seconds(Clock::now() - start);
  // Let what is in flight arrive before counting stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.store(true);
  counter.join();
  // took stops before the 200 ms grace period, so late arrivals count against the sending time.
  return {sent, arrived / took};
}

// Sends up to 5 times with a 500 ms wait each, about 2.5 s at most. The first datagram from any
// source that parses as a message is taken as the answer.
bool Request(platform::NativeSocket s, uint32_t net, uint16_t port, const uint8_t* data,
             size_t length, p2p::wire::Message* answer) {
  uint8_t buffer[p2p::wire::kMaxMessageSize];
  for (int attempt = 0; attempt < 5; ++attempt) {
    platform::SendTo(s, net, port, data, length);
    if (platform::WaitReadable(s, 500, nullptr) != platform::WaitResult::kReady) continue;
    uint32_t from;
    uint16_t fromPort;
    int n = platform::ReceiveFrom(s, buffer, sizeof buffer, &from, &fromPort);
    if (n > 0 && p2p::wire::ParseMessage(buffer, static_cast<size_t>(n), answer)) return true;
  }
  return false;
}

// Each step needs the one before it, in this order: credentials for the owner, an allocation that
// yields the relayed address, credentials for the peer at that address, a connect from the peer,
// then the owner naming the peer's loopback port as its destination. Only then are datagrams
// streamed.
void RelayRate(const std::string& relay, double seconds) {
  // The address splits at the last colon. A port that is not a number gives 0 through atoi.
  const size_t colon = relay.rfind(':');
  uint32_t relayNet = 0;
  if (colon == std::string::npos ||
      !platform::ParseIpv4(relay.substr(0, colon).c_str(), &relayNet)) {
    std::printf("relay: bad address %s\n", relay.c_str());
    return;
  }
  const uint16_t relayPort = static_cast<uint16_t>(std::atoi(relay.c_str() + colon + 1));
  uint16_t ownerPort = 0, peerPort = 0;
  platform::Socket owner = LoopbackSocket(&ownerPort);
  platform::Socket peer = LoopbackSocket(&peerPort);
  std::atomic<bool> cancel{false};
  char ownerUser[p2p::traversal::kCredentialTextSize],
      ownerPassword[p2p::traversal::kCredentialTextSize];
  char peerUser[p2p::traversal::kCredentialTextSize],
      peerPassword[p2p::traversal::kCredentialTextSize];
  if (p2p::traversal::ExchangeCredentials(relay.substr(0, colon).c_str(), relayPort, 2, "127.0.0.1",
                                          &cancel, ownerUser, ownerPassword) !=
      p2p::traversal::CredentialResult::kAccepted) {
    std::printf("relay: credential exchange refused\n");
    return;
  }
  uint8_t message[p2p::wire::kMaxMessageSize];
  char id[32];
  std::unique_ptr<p2p::wire::Message> answer(new p2p::wire::Message);
  p2p::wire::NextTransactionId(id, sizeof id);
  size_t length = p2p::wire::BuildAllocateRequest(id, ownerUser, message);
  uint32_t relayedNet = 0;
  uint16_t relayedPort = 0;
  const p2p::wire::Attribute* mapped = nullptr;
  // mapped is assigned inside the condition, so it is used only once the answer's type has
  // matched.
  if (!Request(owner.Get(), relayNet, relayPort, message, length, answer.get()) ||
      answer->type != 0x103 ||
      !(mapped = p2p::wire::FindAttribute(*answer, p2p::wire::kMappedAddress)) ||
      !p2p::wire::DecodeAddressValue(*mapped, &relayedNet, &relayedPort)) {
    std::printf("relay: no allocation\n");
    return;
  }
  // 20 bytes holds the longest dotted IPv4 text, 15 characters plus its terminator.
  char relayedText[20];
  platform::FormatIpv4(relayedNet, relayedText, sizeof relayedText);
  // The peer is accepted at the relayed address, connects, and becomes the active destination.
  if (p2p::traversal::ExchangeCredentials(relayedText, relayedPort, 2, "127.0.0.1", &cancel,
                                          peerUser, peerPassword) !=
      p2p::traversal::CredentialResult::kAccepted) {
    std::printf("relay: credential exchange at the relayed address refused\n");
    return;
  }
  p2p::wire::NextTransactionId(id, sizeof id);
  length = p2p::wire::BuildConnectRequest(id, peerUser, message);
  if (!Request(peer.Get(), relayedNet, relayedPort, message, length, answer.get()) ||
      answer->type != 0x107) {
    std::printf("relay: connect failed\n");
    return;
  }
  uint32_t loopback = 0;
  platform::ParseIpv4("127.0.0.1", &loopback);
  p2p::wire::NextTransactionId(id, sizeof id);
  length = p2p::wire::BuildSetActiveDestinationRequest(id, ownerUser, loopback, peerPort, message);
  if (!Request(owner.Get(), relayedNet, relayedPort, message, length, answer.get()) ||
      answer->type != 0x106) {
    std::printf("relay: set-active-destination failed\n");
    return;
  }
  // The two streams run one after the other on the same pair of sockets: first from the peer
  // through the relayed address to the owner, then straight to the owner's port.
  std::pair<double, double> relayed =
      Stream(peer.Get(), relayedNet, relayedPort, owner.Get(), seconds);
  std::pair<double, double> direct = Stream(peer.Get(), loopback, ownerPort, owner.Get(), seconds);
  std::printf("%-34s %14s %14s\n", "172-byte datagrams", "sent/s", "arrived/s");
  std::printf("%-34s %14.0f %14.0f\n", "through the relay", relayed.first, relayed.second);
  std::printf("%-34s %14.0f %14.0f\n", "straight over loopback", direct.first, direct.second);
  // With no direct arrivals, 0.00 is printed instead of dividing by zero.
  std::printf("relayed / loopback arrivals: %.2f\n",
              direct.second > 0 ? relayed.second / direct.second : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 3, linkTests = 100;
  std::string relay;
  // Options are read as key and value pairs. Unknown keys are ignored, and so is a final key with
  // no value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") seconds = std::atof(argv[i + 1]);
    if (key == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (key == "--link-tests") linkTests = std::atoi(argv[i + 1]);
    if (key == "--relay") relay = argv[i + 1];
  }
  p2pcaller::PontelLibrary library(PONTEL_LIBRARY_PATH);
  if (!library.Loaded() || !library.ConnectionsBound()) {
    std::fprintf(stderr, "pontel_bench: %s\n",
                 library.Loaded() ? "connection exports missing" : library.Error().c_str());
    return 1;
  }
  const p2pcaller::PontelExports& e = library.Exports();
  e.SetServerInfo(nullptr, nullptr, nullptr, "127.0.0.1");
  MediaRate(e, seconds, rounds);
  LinkTestLatency(e, linkTests);
  if (!relay.empty()) RelayRate(relay, seconds);
  // Called once, after every connection has been closed.
  e.TraversalRelease();
  return 0;
}
