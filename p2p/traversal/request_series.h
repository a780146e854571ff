// The way every task of a connection asks: one request, sent again after each retry interval
// until its row in the table shows an answer, the row no longer wants it (ended, or started again
// with a new id), or the connection closes; then, where the task gives one, a last chance for the
// answer to the last send.
#pragma once

#include <cstdint>
#include <mutex>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/discovery.h"

namespace p2p::traversal {

// The wait after the last interval for an answer to the last send, for tasks that give one.
constexpr uint32_t kLastChanceMs = 1000;

// Where a request stands, as its row says.
enum class RequestState : int {
  kWaiting,   // no answer yet
  kAnswered,  // a usable answer
  kFailed,    // an error answer
  kStopped,   // the row no longer runs this request
};

// How a series ended.
enum class SeriesEnd : int {
  kAnswered,
  kFailed,
  kStopped,
  kTimedOut,  // every send, and the last chance, went unanswered
  kClosing,   // the connection closes: the task ends without a word
};

// The request state of an answer flag.
inline RequestState AnswerState(uint16_t answer) {
  if (answer == kAnswered) return RequestState::kAnswered;
  if (answer == kAnswerError) return RequestState::kFailed;
  return RequestState::kWaiting;
}

template <typename State, typename Send>
SeriesEnd CConnection::RequestSeries(State state, Send send, uint32_t lastChanceMs) {
  auto read = [&] {
    std::lock_guard<std::mutex> lock(m_lock);
    return state();
  };
  for (uint32_t interval : kRetryIntervalsMs) {
    if (read() != RequestState::kWaiting) break;
    send();
    if (!Pause(interval)) return SeriesEnd::kClosing;
  }
  if (Closing()) return SeriesEnd::kClosing;
  RequestState now = read();
  if (now == RequestState::kWaiting && lastChanceMs != 0) {
    if (!Pause(lastChanceMs)) return SeriesEnd::kClosing;
    now = read();
  }
  switch (now) {
    case RequestState::kAnswered:
      return SeriesEnd::kAnswered;
    case RequestState::kFailed:
      return SeriesEnd::kFailed;
    case RequestState::kStopped:
      return SeriesEnd::kStopped;
    case RequestState::kWaiting:
      break;
  }
  return SeriesEnd::kTimedOut;
}

}  // namespace p2p::traversal
