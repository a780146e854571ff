// The keep-alive of the active channel: after five seconds without a datagram from the peer, a
// binding request goes to the active candidate with the retry intervals; nine unanswered ones
// mean the channel is lost (notification 4). A lost channel is not retried.
#include "common/platform/periods.h"
#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/request_series.h"
#include "p2p/wire/builders.h"

namespace p2p::traversal {

namespace {

// Silence on the channel before a keep-alive goes out: well inside the 30 s and more that NATs
// keep a UDP mapping without traffic.
constexpr uint32_t kSilenceMs = 4999;
// How often the task looks at the channel while it is quiet.
constexpr uint32_t kPollMs = 10;

}  // namespace

void CConnection::StartKeepAlive() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_tasks[kTaskKeepAlive].thread.IsRunning()) {
      wire::NextTransactionId(m_table.keepAlive.transaction, sizeof m_table.keepAlive.transaction);
      m_lastActivity.store(platform::TickCount());
    }
    m_table.keepAlive.state = kKeepAliveWaiting;
  }
  StartTask(kTaskKeepAlive);
}

uint32_t CConnection::RunKeepAlive() {
  bool active = false;
  P2PS_TM_CANDIDATE target;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    active = m_table.active != 0;
    target = m_table.activeCandidate;
  }
  uint32_t net = 0;
  const uint16_t port = static_cast<uint16_t>(target.port & 0xFFFF);
  const bool silent = platform::TickCount() - m_lastActivity.load() > platform::Period(kSilenceMs);
  if (!active || !platform::ParseIpv4(target.ip, &net) || port == 0 || !silent) {
    return Pause(kPollMs) ? 1 : 0;
  }
  // Each keep-alive asks with an id of its own (its repeats share it): an answer seen once on the
  // path can never answer a later keep-alive for a channel that has gone.
  char transaction[sizeof m_table.keepAlive.transaction];
  {
    std::lock_guard<std::mutex> lock(m_lock);
    wire::NextTransactionId(m_table.keepAlive.transaction, sizeof m_table.keepAlive.transaction);
    std::memcpy(transaction, m_table.keepAlive.transaction, sizeof transaction);
    m_table.keepAlive.state = kKeepAliveWaiting;
  }
  const int family = IsKind2Type(target, "relay") ? 2 : 1;
  uint8_t request[wire::kMaxMessageSize];
  const size_t length = wire::BuildBindingRequest(family, transaction, target.userName, 0, request);
  // No last chance: the ninth pause is the last one's wait.
  const SeriesEnd end = RequestSeries(
      [this] {
        switch (m_table.keepAlive.state) {
          case kKeepAliveWaiting:
            return RequestState::kWaiting;
          case kKeepAliveAnswered:
            return RequestState::kAnswered;
          default:
            return RequestState::kStopped;
        }
      },
      [&] { SendTo(net, port, request, length); }, 0);
  if (end == SeriesEnd::kClosing) return 0;
  bool lost = false;
  uint16_t state = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_table.keepAlive.state == kKeepAliveWaiting) {
      m_table.keepAlive.state = kKeepAliveLost;
      lost = true;
    }
    state = m_table.keepAlive.state;
  }
  if (lost) NotifyInteger(0, P2PE_NOTIFY_CHANNEL_LOST, kPayloadChannelLost);
  return state == kKeepAliveWaiting || state == kKeepAliveAnswered ? 1 : 0;
}

void CConnection::OnKeepAliveAnswerLocked(const ReceivedAnswer& a) {
  // Any answer shows the peer alive, an error answer as well; in family 2 only a success counts.
  if (a.type == wire::kBindingResponse ||
      (a.family == 1 && a.type == wire::kBindingErrorResponse)) {
    m_table.keepAlive.state = kKeepAliveAnswered;
  }
}

}  // namespace p2p::traversal
