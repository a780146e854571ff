// One peer running the library's whole calling order against another peer, with the caller's
// signalling (NAT record, candidates, activation, what was sent) going through a driver.
//
// The caller's negotiation, as this program does it: every candidate the peer signals is link
// tested; once each started test has succeeded or failed (or a settling time after the first
// success has passed) the best "local candidate as the peer sees it" is handed to
// P2PA_SetTMNegotiateResult with result 2. A peer whose own relayed candidate the other side
// chose takes it with P2PA_ActiveChannel, which puts its own relay in front; a peer all of whose
// tests failed takes the other side's choice, one of the other side's own candidates, the same way
// (on a lossy path one side's answers can all be lost while the other side's test succeeded). When both sides are
// active, each sends a fixed burst of media, file-transfer and raw packets (and a file when asked).
#pragma once

#include <string>

#include "tools/p2pcaller/data_burst.h"
#include "tools/p2pcaller/pontel_binding.h"

namespace p2pcaller {

struct PeerOptions {
  P2PS_SERVERINFO stun{};
  P2PS_SERVERINFO credential{};
  P2PS_SERVERINFO relay{};
  bool haveRelay = false;
  std::string local;
  std::string inbox;
  std::string outbox;
  int role = 0;  // 0 or 1: decides the contents of the burst
  P2PE_SESSION_TYPE session = P2PE_SESSION_DEFAULT;
  bool allowOwnRelay = true;
  bool gatherRelay = false;  // P2PA_StartGatherAddress(relay = true) after the ordinary gathering
  BurstSize burst;
  std::string sendFile;
  std::string receiveFile;
  bool hold = false;  // after the exchange, stay connected until the driver says "close"
  long timeoutMs = 60000;
  long settleMs = 3000;
};

// Exit status: 0 finished (data exchanged, or no path), 1 the library failed to start,
// 3 out of time.
int RunPeer(const PontelExports& exports, const PeerOptions& options);

}  // namespace p2pcaller
