// libFuzzer target: one live connection per input, driven the way a hostile network and a busy
// caller drive it. The connection runs with its real socket, receive thread and task threads; the
// fuzzer plays everyone around it from sockets of its own on loopback: the STUN server, the relay
// server (whose TLS credential exchange a real credential server answers), the own relayed
// address, the peer, and a stranger. The input first brings the connection into one of its states
// (fresh, gathering, testing, active, relayed), then runs a list of steps: answers with chosen
// types, ids, sources and attributes to the requests the connection sent, raw datagrams, floods,
// and the caller's calls, from the fuzzer's thread and from inside notifications.
//
// After the steps every input must leave a connection that still works:
//   - its receive thread answers a binding request (nothing dead or stuck in the dispatch);
//   - a new link test of a better candidate still succeeds when the peer answers (no state the
//     connection can never leave), unless a channel of kind 1 (or 0) is active;
//   - the close returns promptly and leaves no thread of the connection behind;
// and the sanitizers see no fault and no leak.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/event.h"
#include "common/platform/socket.h"
#include "p2p/api/pontel.h"
#include "p2p/traversal/connection.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/child_process.h"

namespace {

// Every period runs a hundred times faster: a series of nine sends takes 341 ms.
const char kDivisor[] = "100";

enum Peer : int { kStun = 0, kServer, kRelayed, kPeer, kStranger, kPeerCount };

struct World {
  std::string prefix;
  std::string localIp;
  uint32_t localNet = 0;
  platform::Socket sockets[kPeerCount];
  uint32_t net[kPeerCount] = {};
  uint16_t port[kPeerCount] = {};
  std::unique_ptr<p2ptest::TempFolder> folder;
  std::unique_ptr<p2ptest::ChildProcess> credential;
};
World* g_world = nullptr;

// What the connection has said, and what the caller does inside notifications.
struct Notices {
  std::mutex mutex;
  int links = 0;
  int linkFailures = 0;
  int gathered = 0;
  int relayGathered = 0;
  P2PS_TM_CANDIDATE relay{};
  int other = 0;
};
Notices g_notices;
std::atomic<P2PA_HANDLE> g_handle{nullptr};
// 0 nothing, 1 a send, 2 the next fallback on "no path", 3 an activation of what linked.
std::atomic<int> g_reentry{0};
thread_local int t_depth = 0;

volatile uint8_t g_sink = 0;
void Touch(const void* data, size_t size) {
  for (size_t i = 0; i < size; ++i) g_sink = g_sink + static_cast<const uint8_t*>(data)[i];
}

void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t) {
  // Read every payload the way a caller would, so that the sanitizers see what it points to.
  P2PS_TM_CANDIDATE candidate{};
  const bool hasCandidate =
      (type == P2PE_NOTIFY_LINK || (type == P2PE_NOTIFY_GATHER && result == 0)) && payload;
  if (hasCandidate) candidate = *static_cast<P2PS_TM_CANDIDATE*>(payload);
  if (type == P2PE_NOTIFY_MEDIA && payload) {
    const auto* m = static_cast<P2PS_MEDIA_PACKET_RTP*>(payload);
    if (m->payloadLength > 0) Touch(m->payload, static_cast<size_t>(m->payloadLength));
  }
  if (type == P2PE_NOTIFY_FT && payload) {
    const auto* f = static_cast<P2PS_FT_PACKET_RTP*>(payload);
    if (f->body && f->type == P2P_FT_TYPE_DATA) {
      const auto* d = static_cast<P2PS_FT_BODY_DATA*>(f->body);
      if (d->length > 0) Touch(d->data, static_cast<size_t>(d->length));
    } else if (f->body && f->type == P2P_FT_TYPE_LIST) {
      const auto* l = static_cast<P2PS_FT_BODY_LIST*>(f->body);
      if (l->count > 0) Touch(l->entries, sizeof(uint32_t) * static_cast<size_t>(l->count));
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_notices.mutex);
    if (type == P2PE_NOTIFY_LINK) (result == 0 ? g_notices.links : g_notices.linkFailures)++;
    if (type == P2PE_NOTIFY_GATHER && result == 0) {
      g_notices.gathered++;
      if (std::strcmp(candidate.type, "relay") == 0) {
        g_notices.relayGathered++;
        g_notices.relay = candidate;
      }
    }
    if (type != P2PE_NOTIFY_LINK && type != P2PE_NOTIFY_GATHER) g_notices.other++;
  }
  // Calls back into the library, a few levels deep at most (a caller that asks for the next
  // fallback on every "no path" would otherwise recurse without end).
  if (t_depth >= 2) return;
  ++t_depth;
  P2PA_HANDLE h = g_handle.load();
  switch (g_reentry.load()) {
    case 1: {
      uint8_t byte = 0x42;
      P2PA_SendData(h, &byte, 1);
      break;
    }
    case 2:
      if (type == P2PE_NOTIFY_NOPATH) P2PA_SetTMNegotiateResult(h, nullptr, 3);
      break;
    case 3:
      if (type == P2PE_NOTIFY_LINK && result == 0) P2PA_ActiveChannel(h, &candidate);
      break;
    default:
      break;
  }
  --t_depth;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "connection_fuzzer: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

int ThreadCount() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

// A datagram one of the world's sockets received.
struct Received {
  std::vector<uint8_t> bytes;
  uint32_t sourceNet = 0;
  uint16_t sourcePort = 0;
  std::unique_ptr<p2p::wire::Message> message;  // set when it parses as a family message
};

std::vector<Received> Drain(int who, uint32_t waitMs = 0) {
  std::vector<Received> all;
  const platform::NativeSocket s = g_world->sockets[who].Get();
  uint32_t wait = waitMs;
  while (platform::WaitReadable(s, wait, nullptr) == platform::WaitResult::kReady) {
    wait = 0;
    Received r;
    r.bytes.resize(65536);
    int n = platform::ReceiveFrom(s, r.bytes.data(), r.bytes.size(), &r.sourceNet, &r.sourcePort);
    if (n < 0) continue;
    r.bytes.resize(static_cast<size_t>(n));
    std::unique_ptr<p2p::wire::Message> m(new p2p::wire::Message);
    if (p2p::wire::ParseMessage(r.bytes.data(), r.bytes.size(), m.get()) &&
        (m->kind == p2p::wire::kKindFamily1 || m->kind == p2p::wire::kKindFamily2)) {
      r.message = std::move(m);
    }
    all.push_back(std::move(r));
  }
  return all;
}

uint16_t ConnectionPort() {
  P2PA_HANDLE h = g_handle.load();
  return static_cast<uint16_t>(reinterpret_cast<p2p::traversal::CConnection*>(h)
                                   ->Table()
                                   .slots[p2p::traversal::kSlotLocal]
                                   .candidate.port &
                               0xFFFF);
}

void SendFrom(int who, const uint8_t* data, size_t length) {
  platform::SendTo(g_world->sockets[who].Get(), g_world->localNet, ConnectionPort(), data, length);
}

// The answer a well-behaved server or peer gives to a request.
void AnswerProperly(int who, const Received& r, bool reachable) {
  if (!r.message) return;
  const p2p::wire::Message& m = *r.message;
  const int family = m.kind;
  uint8_t out[p2p::wire::kMaxMessageSize];
  size_t length = 0;
  uint8_t mapped[20];
  switch (m.type) {
    case p2p::wire::kBindingRequest:
      length =
          p2p::wire::BuildBindingResponse(family, m.transactionId, r.sourceNet, r.sourcePort, out);
      break;
    case p2p::wire::kAllocateRequest: {
      p2p::wire::EncodeAddressValue(g_world->net[kRelayed], g_world->port[kRelayed], mapped);
      const p2p::wire::AttributeRef a[] = {{p2p::wire::kMappedAddress, 20, mapped}};
      length = p2p::wire::BuildMessage(2, p2p::wire::kAllocateResponse, m.transactionId, a, 1, out,
                                       sizeof out);
      break;
    }
    case p2p::wire::kSetActiveDestinationRequest:
      length = p2p::wire::BuildMessage(2, p2p::wire::kSetActiveDestinationResponse, m.transactionId,
                                       nullptr, 0, out, sizeof out);
      break;
    case p2p::wire::kConnectRequest: {
      p2p::wire::EncodeAddressValue(r.sourceNet, r.sourcePort, mapped);
      uint8_t flag[4] = {static_cast<uint8_t>(reachable ? '1' : '0'), 0, 0, 0};
      const p2p::wire::AttributeRef a[] = {{p2p::wire::kMappedAddress, 20, mapped},
                                           {p2p::wire::kRemoteFlag, 4, flag}};
      length = p2p::wire::BuildMessage(2, p2p::wire::kConnectResponse, m.transactionId, a, 2, out,
                                       sizeof out);
      break;
    }
    default:
      return;
  }
  if (length) platform::SendTo(g_world->sockets[who].Get(), r.sourceNet, r.sourcePort, out, length);
}

void Serve(int who, bool reachable, uint32_t waitMs = 0) {
  for (const Received& r : Drain(who, waitMs)) AnswerProperly(who, r, reachable);
}

// Serves every socket until `done` holds or the time is up.
template <typename Done>
bool ServeUntil(Done done, uint32_t timeoutMs) {
  const uint32_t start = platform::TickCount();
  while (!done()) {
    if (platform::TickCount() - start > timeoutMs) return false;
    for (int who = 0; who < kPeerCount; ++who) Serve(who, true);
    platform::SleepMs(1);
  }
  return true;
}

void EndpointText(int who, char* ip, size_t size, uint32_t* port) {
  platform::FormatIpv4(g_world->net[who], ip, size);
  *port = g_world->port[who];
}

P2PS_TM_CANDIDATE CandidateFrom(FuzzedDataProvider& in) {
  static const char* const kTypes[] = {"local", "traversal", "relay", "local_udp", "odd", ""};
  static const char* const kPriorities[] = {"1.2", "1.0", "0.8", "0.1", "9", ""};
  P2PS_TM_CANDIDATE c{};
  std::strcpy(c.name, "fuzz");
  std::strcpy(c.type, kTypes[in.ConsumeIntegralInRange<size_t>(0, 5)]);
  std::strcpy(c.priority, kPriorities[in.ConsumeIntegralInRange<size_t>(0, 5)]);
  std::strcpy(c.transport, "udp");
  c.kind = in.ConsumeIntegralInRange<uint8_t>(0, 4);
  c.viaRelay = in.ConsumeBool() ? 1 : 0;
  const int where = in.ConsumeIntegralInRange<int>(0, kPeerCount + 1);
  if (where < kPeerCount) {
    EndpointText(where, c.ip, sizeof c.ip, &c.port);
  } else if (where == kPeerCount) {
    // Text that is no address at all, unterminated.
    std::memset(c.ip, '9', sizeof c.ip);
    c.port = in.ConsumeIntegral<uint32_t>();
  }
  const int user = in.ConsumeIntegralInRange<int>(0, 2);
  if (user == 0) {
    std::memset(c.userName, 'a', 40);
  } else if (user == 1) {
    const auto table = reinterpret_cast<p2p::traversal::CConnection*>(g_handle.load())->Table();
    std::memcpy(c.userName, table.slots[in.ConsumeIntegralInRange<int>(0, 5)].candidate.userName,
                sizeof c.userName);
  } else {
    std::memset(c.userName, 'u', sizeof c.userName);  // unterminated
  }
  return c;
}

// An answer, or what passes for one, to the last request a socket of the world got.
void HostileAnswer(FuzzedDataProvider& in) {
  static const uint16_t kTypes[] = {0x101, 0x111, 0x103, 0x113, 0x106, 0x116,
                                    0x107, 0x117, 0x001, 0x102, 0x3FFF};
  static const char* const kCodes[] = {"300", "401", "432", "437", "441", "486", "999", ""};
  const int who = in.ConsumeIntegralInRange<int>(0, kPeerCount - 1);
  const int from = in.ConsumeBool() ? who : in.ConsumeIntegralInRange<int>(0, kPeerCount - 1);
  std::vector<Received> got = Drain(who);
  char id[p2p::wire::kTransactionIdSize + 1] = {};
  int family = in.ConsumeIntegralInRange<int>(1, 2);
  const Received* last = nullptr;
  for (const Received& r : got) {
    if (r.message) last = &r;
  }
  if (last && in.ConsumeBool()) {
    std::memcpy(id, last->message->transactionId, sizeof id);
    if (in.ConsumeBool()) family = last->message->kind;
  } else {
    const std::string text = in.ConsumeBytesAsString(p2p::wire::kTransactionIdSize);
    std::memcpy(id, text.data(), text.size());
  }
  const uint16_t type = kTypes[in.ConsumeIntegralInRange<size_t>(0, 10)];
  std::vector<std::vector<uint8_t>> values;
  std::vector<p2p::wire::AttributeRef> attributes;
  const int count = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> value;
    uint16_t attributeType = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1: {
        attributeType = in.ConsumeBool() ? p2p::wire::kMappedAddress : p2p::wire::kChangedAddress;
        value.resize(20);
        const int where = in.ConsumeIntegralInRange<int>(0, kPeerCount);
        if (where < kPeerCount) {
          p2p::wire::EncodeAddressValue(g_world->net[where], g_world->port[where], value.data());
        } else {
          p2p::wire::EncodeAddressValue(g_world->localNet, ConnectionPort(), value.data());
        }
        if (in.ConsumeBool()) value.resize(in.ConsumeIntegralInRange<size_t>(0, 24));
        if (!value.empty() && in.ConsumeBool()) value[1 % value.size()] = 2;
        break;
      }
      case 2: {
        attributeType = p2p::wire::kErrorCode;
        const char* code = kCodes[in.ConsumeIntegralInRange<size_t>(0, 7)];
        value.assign(20, 0);
        std::memcpy(value.data(), code, std::strlen(code));
        if (in.ConsumeBool()) value.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
        break;
      }
      case 3:
        attributeType = p2p::wire::kRemoteFlag;
        value = {static_cast<uint8_t>(in.ConsumeBool() ? '1' : '0'), 0, 0, 0};
        break;
      default:
        attributeType = in.ConsumeIntegral<uint16_t>();
        value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1200));
        break;
    }
    values.push_back(std::move(value));
    attributes.push_back(
        {attributeType, static_cast<uint16_t>(values.back().size()), values.back().data()});
  }
  for (size_t i = 0; i < attributes.size(); ++i) attributes[i].value = values[i].data();
  std::vector<uint8_t> out(8192);
  const size_t length = p2p::wire::BuildMessage(family, type, id, attributes.data(),
                                                attributes.size(), out.data(), out.size());
  if (length) SendFrom(from, out.data(), length);
}

void CallerStep(FuzzedDataProvider& in, int step) {
  P2PA_HANDLE h = g_handle.load();
  switch (step) {
    case 0:
      P2PA_StartGatherAddress(h, in.ConsumeBool() ? 1 : 0);
      break;
    case 1: {
      P2PS_TM_CANDIDATE c = CandidateFrom(in);
      P2PA_StartLinkTest(h, in.ConsumeBool() ? &c : nullptr, in.ConsumeBool() ? 1 : 0);
      break;
    }
    case 2: {
      P2PS_TM_CANDIDATE c = CandidateFrom(in);
      P2PA_ActiveChannel(h, in.ConsumeBool() ? &c : nullptr);
      break;
    }
    case 3: {
      P2PS_TM_CANDIDATE c = CandidateFrom(in);
      P2PA_SetTMNegotiateResult(h, in.ConsumeBool() ? &c : nullptr,
                                in.ConsumeIntegralInRange<int32_t>(0, 4));
      break;
    }
    case 4: {
      std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 1500));
      P2PA_SendData(h, data.empty() ? nullptr : data.data(), static_cast<int32_t>(data.size()));
      P2PS_MEDIA_PACKET_RTP media{};
      media.csrcCount = in.ConsumeIntegralInRange<uint8_t>(0, 15);
      media.payload = data.empty() ? nullptr : data.data();
      media.payloadLength = static_cast<int32_t>(data.size());
      P2PA_SendMediaData(h, &media);
      P2PS_FT_BODY_DATA body{1, 2, static_cast<int32_t>(data.size()),
                             data.empty() ? nullptr : data.data()};
      P2PS_FT_PACKET_RTP ft{0, P2P_FT_TYPE_DATA, 7, &body};
      P2PA_SendFTData(h, &ft);
      break;
    }
    case 5: {
      P2PS_STUN_NATTYPE nat{};
      nat.natType = in.ConsumeIntegralInRange<int32_t>(0, 8);
      const std::string local = in.ConsumeBool() ? g_world->localIp : "192.0.2.7";
      const std::string mapped = in.ConsumeBool() ? "203.0.113.5" : "";
      std::strcpy(nat.localIp, local.c_str());
      std::strcpy(nat.mappedIp, mapped.c_str());
      P2PA_SetCalleeClientInfo(h, in.ConsumeBool() ? &nat : nullptr);
      break;
    }
    case 6: {
      P2PS_TM_CANDIDATE out{};
      P2PA_StartLink(h, 1, &out);
      break;
    }
    default:
      g_reentry.store(in.ConsumeIntegralInRange<int>(0, 3));
      break;
  }
}

// The state the input asks for before its steps.
void Prepare(int state) {
  P2PA_HANDLE h = g_handle.load();
  switch (state) {
    case 1:  // gathering: the traversal slot's request went to the STUN server
      P2PA_StartGatherAddress(h, 0);
      break;
    case 2: {  // testing: a link test of the peer runs
      P2PS_TM_CANDIDATE c{};
      std::strcpy(c.type, "local");
      std::strcpy(c.priority, "1.0");
      c.kind = 2;
      std::memset(c.userName, 'p', 40);
      EndpointText(kPeer, c.ip, sizeof c.ip, &c.port);
      P2PA_StartLinkTest(h, &c, 0);
      break;
    }
    case 3: {  // active on the peer's ICE-style local candidate, its test answered
      P2PS_TM_CANDIDATE c{};
      std::strcpy(c.type, "local");
      std::strcpy(c.priority, "1.0");
      c.kind = 2;
      std::memset(c.userName, 'p', 40);
      EndpointText(kPeer, c.ip, sizeof c.ip, &c.port);
      P2PA_StartLinkTest(h, &c, 0);
      ServeUntil(
          [] {
            std::lock_guard<std::mutex> lock(g_notices.mutex);
            return g_notices.links > 0;
          },
          2000);
      P2PA_ActiveChannel(h, &c);
      break;
    }
    case 4: {  // relayed: an own allocation, and the channel through it
      P2PA_StartGatherAddress(h, 1);
      if (!ServeUntil(
              [] {
                std::lock_guard<std::mutex> lock(g_notices.mutex);
                return g_notices.relayGathered > 0;
              },
              3000)) {
        break;
      }
      P2PS_TM_CANDIDATE relay;
      {
        std::lock_guard<std::mutex> lock(g_notices.mutex);
        relay = g_notices.relay;
      }
      P2PA_ActiveChannel(h, &relay);
      break;
    }
    default:
      break;
  }
}

void CheckStillWorks() {
  // The receive thread answers. Floods may have filled a socket's queue, which drops datagrams
  // as UDP does: the request is sent again until an answer comes, within five seconds.
  uint8_t request[p2p::wire::kMaxMessageSize];
  const size_t length = p2p::wire::BuildBindingRequest(
      1, "fence", "0000000000000000000000000000000000000000", 0, request);
  bool answered = false;
  const uint32_t start = platform::TickCount();
  while (!answered && platform::TickCount() - start < 5000) {
    SendFrom(kStranger, request, length);
    for (int round = 0; round < 20 && !answered; ++round) {
      for (Received& r : Drain(kStranger, 10)) {
        answered |= r.message && r.message->type == p2p::wire::kBindingErrorResponse &&
                    std::strcmp(r.message->transactionId, "fence") == 0;
      }
    }
  }
  if (!answered) {
    const auto table = reinterpret_cast<p2p::traversal::CConnection*>(g_handle.load())->Table();
    std::fprintf(stderr, "%s", p2p::traversal::FormatTable(table).c_str());
    Fail("the receive thread no longer answers");
  }

  // A raw-UDP candidate of the peer is better than any channel but a raw-UDP one: its test must
  // still succeed when the peer answers.
  P2PA_HANDLE h = g_handle.load();
  P2PS_TM_CANDIDATE best{};
  std::strcpy(best.name, "raw-udp");
  std::strcpy(best.type, "local_udp");
  std::strcpy(best.priority, "1.2");
  best.kind = 1;
  std::memset(best.userName, 'r', 40);
  EndpointText(kPeer, best.ip, sizeof best.ip, &best.port);
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(g_notices.mutex);
    before = g_notices.links;
  }
  const int32_t rc = P2PA_StartLinkTest(h, &best, 0);
  if (rc == 2) {
    const auto table = reinterpret_cast<p2p::traversal::CConnection*>(h)->Table();
    // Nothing beats a raw-UDP channel, nor a channel the caller activated on a candidate of kind
    // 0 (by the better-than rule a lower kind wins); only a close ends those.
    if (table.activeCandidate.kind > 1) {
      std::fprintf(stderr, "%s", p2p::traversal::FormatTable(table).c_str());
      Fail("a better candidate is refused");
    }
    return;
  }
  if (rc != 0) Fail("a usable candidate is refused");
  // A busy machine can hold this thread past a whole (shortened) series, and the test then fails
  // for want of an answer in time; that test may be started again. A state the connection cannot
  // leave fails every time.
  bool linked = false;
  for (int attempt = 0; attempt < 5 && !linked; ++attempt) {
    int failures = 0;
    {
      std::lock_guard<std::mutex> lock(g_notices.mutex);
      failures = g_notices.linkFailures;
    }
    if (attempt > 0 && P2PA_StartLinkTest(h, &best, 0) != 0) break;
    linked = ServeUntil(
        [before, failures] {
          std::lock_guard<std::mutex> lock(g_notices.mutex);
          return g_notices.links > before || g_notices.linkFailures > failures;
        },
        5000);
    std::lock_guard<std::mutex> lock(g_notices.mutex);
    linked = g_notices.links > before;
  }
  if (!linked) {
    const auto table = reinterpret_cast<p2p::traversal::CConnection*>(h)->Table();
    std::fprintf(stderr, "%s", p2p::traversal::FormatTable(table).c_str());
    Fail("a new link test no longer succeeds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VELMORA_TIME_DIVISOR", kDivisor, 1);
  g_world = new World;
  World& w = *g_world;
  w.prefix = p2ptest::UniqueLoopbackPrefix();
  w.localIp = w.prefix + "9";
  platform::ParseIpv4(w.localIp.c_str(), &w.localNet);
  for (int i = 0; i < kPeerCount; ++i) {
    w.sockets[i] = platform::OpenUdpSocket();
    platform::ParseIpv4((w.prefix + std::to_string(i + 1)).c_str(), &w.net[i]);
    if (!platform::BindIpv4(w.sockets[i].Get(), w.net[i], 0) ||
        !platform::LocalEndpoint(w.sockets[i].Get(), nullptr, &w.port[i])) {
      Fail("cannot bind the world's sockets");
    }
  }
  // The credential exchanges of the gathering, the own relay and the peer's relay all go to the
  // "server" address; its UDP side is the fuzzer's.
  w.folder.reset(new p2ptest::TempFolder);
  if (!p2ptest::MakeCertificate(w.folder->Path())) Fail("no certificate");
  const std::string listen = w.prefix + "2:" + std::to_string(w.port[kServer]);
  // A fuzzer that finds a crash ends at once, without its destructors; the server, a child
  // process, is killed with it.
  w.credential.reset(new p2ptest::ChildProcess({CREDENTIAL_SERVER_PATH, "--listen", listen,
                                                "--cert", w.folder->Path() + "/cert.pem", "--key",
                                                w.folder->Path() + "/key.pem"}));
  if (!w.credential->WaitForLine("ready", 20000)) Fail("the credential server did not start");
  std::atexit([] {
    delete g_world;
    g_world = nullptr;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  World& w = *g_world;
  for (int who = 0; who < kPeerCount; ++who) Drain(who);
  {
    std::lock_guard<std::mutex> lock(g_notices.mutex);
    g_notices.links = g_notices.linkFailures = g_notices.gathered = g_notices.relayGathered = 0;
    g_notices.other = 0;
  }
  g_reentry.store(0);

  P2PS_SERVERINFO stun{}, server{};
  uint32_t port = 0;
  EndpointText(kStun, stun.ip, sizeof stun.ip, &port);
  stun.port = static_cast<uint16_t>(port);
  EndpointText(kServer, server.ip, sizeof server.ip, &port);
  server.port = static_cast<uint16_t>(port);
  P2PA_SetServerInfo(&stun, &server, &server, w.localIp.c_str());

  const int threadsBefore = ThreadCount();
  P2PA_HANDLE h = nullptr;
  const P2PE_SESSION_TYPE session = in.ConsumeBool() ? P2PE_SESSION_NO_RELAY : P2PE_SESSION_DEFAULT;
  if (P2PA_OpenConnection(&h, session, in.ConsumeBool() ? 0 : 1, &OnNotify, 3) != 0 || !h) {
    Fail("open failed");
  }
  g_handle.store(h);
  if (P2PA_StartLink(h, 0, nullptr) != 0) Fail("no connection socket");
  Prepare(in.ConsumeIntegralInRange<int>(0, 4));

  for (int steps = 0; steps < 40 && in.remaining_bytes() > 0; ++steps) {
    const int step = in.ConsumeIntegralInRange<int>(0, 15);
    if (step == 0 || step == 1) {
      HostileAnswer(in);
    } else if (step == 2) {
      std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 1600));
      if (!bytes.empty())
        SendFrom(in.ConsumeIntegralInRange<int>(0, kPeerCount - 1), bytes.data(), bytes.size());
    } else if (step == 3) {
      // A flood of binding requests, each with another user name.
      for (int i = 0; i < 64; ++i) {
        uint8_t request[p2p::wire::kMaxMessageSize];
        char user[41];
        std::snprintf(user, sizeof user, "%040d", i);
        const size_t length =
            p2p::wire::BuildBindingRequest(1 + (i & 1), "flood", user, 0, request);
        SendFrom(kStranger, request, length);
      }
    } else if (step == 4) {
      Serve(in.ConsumeIntegralInRange<int>(0, kPeerCount - 1), in.ConsumeBool());
    } else if (step == 5) {
      platform::SleepMs(in.ConsumeIntegralInRange<uint32_t>(0, 30));
    } else {
      CallerStep(in, step - 6);
    }
  }

  CheckStillWorks();

  g_reentry.store(0);
  const uint32_t closing = platform::TickCount();
  if (P2PA_CloseConnection(&h) != 0 || h) Fail("close failed");
  g_handle.store(nullptr);
  if (platform::TickCount() - closing > 3000) Fail("the close took longer than three seconds");
  const uint32_t start = platform::TickCount();
  while (ThreadCount() > threadsBefore) {
    if (platform::TickCount() - start > 3000) Fail("a thread of the connection is still running");
    platform::SleepMs(1);
  }
  return 0;
}
