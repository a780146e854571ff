// The fixed set of packets a peer sends once its channel is active: RTP media packets of varied
// sizes and header bits, file-transfer packets of the three body types and raw datagrams. Each
// is built from the peer's role and its index alone, so both sides and the test driver can tell
// what should arrive. Burst file-transfer packets use sequence numbers below 0x8000; the file
// transfer uses the upper half.
#pragma once

#include <functional>
#include <string>

#include "tools/p2pcaller/pontel_binding.h"

namespace p2pcaller {

struct BurstSize {
  int media = 8;
  int fileTransfer = 9;  // cycles through types 1, 20 and 21
  int raw = 3;
};

// Sends the burst on the active channel and reports each packet through `report`
// ("sent-media rc=R <digest>", "sent-ft rc=R <digest>", "sent-raw rc=R length=N hex=H").
void SendBurst(const PontelExports& exports, Handle handle, int role, const BurstSize& size,
               const std::function<void(const std::string&)>& report);

// The first bytes of every raw datagram: a family-2 message word with a cookie that never
// matches, so the receiving library drops it without a notification.
extern const char kRawPrefix[];

}  // namespace p2pcaller
