// A small Pontel caller: loads the library at run time as the main client does and drives it.
//
// Discovery only (sets the servers, starts traversal, prints notification 0, releases):
//   p2pcaller --stun IP:PORT --credential IP:PORT [--local IP] [--library PATH] [--timeout-ms N]
//   Output: "notification 0 result=R nattype=T (name) local=L mapped=M". Exit status 0 after the
//   notification, 1 when the start fails, 3 when no notification came in time, 2 for bad arguments.
//
// A whole peer (the calling order from servers to closing; see peer_session.h):
//   p2pcaller --peer --stun IP:PORT --credential IP:PORT [--relay IP:PORT] [--local IP]
//             --inbox FILE --outbox FILE [--role 0|1] [--session N] [--no-own-relay]
//             [--gather-relay] [--media N] [--ft N] [--raw N] [--send-file F] [--receive-file F]
//             [--hold] [--settle-ms N] [--library PATH] [--timeout-ms N]
//   Every event is a line in the outbox (and on standard output); lines starting "signal " are
//   for the other peer, and the driver appends them to this peer's inbox together with its own
//   "close". Exit status as for discovery.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tools/p2pcaller/peer_session.h"
#include "tools/p2pcaller/pontel_binding.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_arrived;
bool g_haveResult = false;
int32_t g_result = 0;
P2PS_STUN_NATTYPE g_nat{};

void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t) {
  if (type != P2PE_NOTIFY_NATTYPE || !payload) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  g_result = result;
  g_haveResult = true;
  g_arrived.notify_all();
}

const char* NatName(int32_t type) {
  static const char* const kNames[] = {"unknown",        "open",      "port-restricted cone",
                                       "full cone",      "symmetric", "symmetric UDP firewall",
                                       "restricted cone"};
  return type >= 0 && type <= 6 ? kNames[type] : "?";
}

bool ParseServer(const char* text, P2PS_SERVERINFO* server) {
  const char* colon = std::strrchr(text, ':');
  if (!colon || colon - text >= static_cast<long>(sizeof server->ip)) return false;
  std::memset(server, 0, sizeof *server);
  std::memcpy(server->ip, text, static_cast<size_t>(colon - text));
  long port = std::strtol(colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  server->port = static_cast<uint16_t>(port);
  return true;
}

int Discover(const p2pcaller::PontelExports& e, const P2PS_SERVERINFO& stun,
             const P2PS_SERVERINFO& credential, const char* local, long timeoutMs) {
  e.SetServerInfo(&stun, &credential, nullptr, local);
  if (!e.TraversalStart(&OnNotify, 7)) {
    std::printf("start failed\n");
    return 1;
  }
  int status = 3;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [] { return g_haveResult; })) {
      std::printf("notification 0 result=%d nattype=%d (%s) local=%s mapped=%s\n", g_result,
                  g_nat.natType, NatName(g_nat.natType), g_nat.localIp, g_nat.mappedIp);
      status = 0;
    } else {
      std::printf("no notification\n");
    }
  }
  std::fflush(stdout);
  e.TraversalRelease();
  return status;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--peer] --stun IP:PORT --credential IP:PORT [--relay IP:PORT] "
               "[--local IP] [--library PATH] [--timeout-ms N] (peer options: see the source)\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  p2pcaller::PeerOptions peer;
  bool peerMode = false, haveStun = false, haveCredential = false, bad = false;
  std::string library = PONTEL_LIBRARY;
  long timeoutMs = 120000;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--peer") {
      peerMode = true;
    } else if (key == "--no-own-relay") {
      peer.allowOwnRelay = false;
    } else if (key == "--gather-relay") {
      peer.gatherRelay = true;
    } else if (key == "--hold") {
      peer.hold = true;
    } else if (i + 1 < argc) {
      const char* value = argv[++i];
      if (key == "--stun") {
        haveStun = ParseServer(value, &peer.stun);
      } else if (key == "--credential") {
        haveCredential = ParseServer(value, &peer.credential);
      } else if (key == "--relay") {
        peer.haveRelay = ParseServer(value, &peer.relay);
        bad |= !peer.haveRelay;
      } else if (key == "--local") {
        peer.local = value;
      } else if (key == "--library") {
        library = value;
      } else if (key == "--timeout-ms") {
        timeoutMs = std::strtol(value, nullptr, 10);
      } else if (key == "--inbox") {
        peer.inbox = value;
      } else if (key == "--outbox") {
        peer.outbox = value;
      } else if (key == "--role") {
        peer.role = std::atoi(value);
      } else if (key == "--session") {
        peer.session = static_cast<P2PE_SESSION_TYPE>(std::atoi(value));
      } else if (key == "--media") {
        peer.burst.media = std::atoi(value);
      } else if (key == "--ft") {
        peer.burst.fileTransfer = std::atoi(value);
      } else if (key == "--raw") {
        peer.burst.raw = std::atoi(value);
      } else if (key == "--send-file") {
        peer.sendFile = value;
      } else if (key == "--receive-file") {
        peer.receiveFile = value;
      } else if (key == "--settle-ms") {
        peer.settleMs = std::strtol(value, nullptr, 10);
      } else {
        bad = true;
      }
    } else {
      bad = true;
    }
  }
  if (!haveStun || !haveCredential || bad ||
      (peerMode && (peer.inbox.empty() || peer.outbox.empty()))) {
    return Usage(argv[0]);
  }

  p2pcaller::PontelLibrary pontel(library);
  if (!pontel.Loaded()) {
    std::fprintf(stderr, "p2pcaller: %s\n", pontel.Error().c_str());
    return 1;
  }
  if (!peerMode) {
    return Discover(pontel.Exports(), peer.stun, peer.credential,
                    peer.local.empty() ? nullptr : peer.local.c_str(), timeoutMs);
  }
  if (!pontel.ConnectionsBound()) {
    std::fprintf(stderr, "p2pcaller: the connection exports are missing\n");
    return 1;
  }
  peer.timeoutMs = timeoutMs;
  return p2pcaller::RunPeer(pontel.Exports(), peer);
}
