// What the connection's source files share and nothing else needs.
#pragma once

#include <cstring>

#include "common/eventthread/em_event_thread.h"
#include "p2p/traversal/connection.h"

namespace p2p::traversal {

// A task thread is stopped only once it is outside the caller's callback and the connection's
// code (a close waits for both), or has decided to end, and needs no more than a 10 ms slice to
// leave; the grace is for a loaded machine, not for work.
constexpr unsigned kThreadGraceMs = 2000;

// Marks the current thread as inside the connection's code (a task, the dispatch, or an export)
// for the lifetime of the object. The entries of one thread form a chain, so that a close from
// inside a notification can tell that it must not wait for its own thread.
class CConnection::Entry {
 public:
  explicit Entry(CConnection& connection);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Whether the current thread is inside `connection` anywhere up its stack.
  static bool Inside(const CConnection* connection);

 private:
  CConnection& m_connection;
  const Entry* m_previous;
};

struct CConnection::TaskThread {
  CEMEventThread thread;
  platform::EventHandle trigger = nullptr;
  // Set under the task mutex when the handler has decided to end, so that a start racing the
  // end starts a new thread instead of signalling one that is leaving.
  std::atomic<bool> ending{false};
  CConnection* owner = nullptr;
  int task = 0;
};

// An answer to one of the connection's requests, as the dispatch read it.
struct ReceivedAnswer {
  int family = 0;  // 1 or 2
  uint16_t type = 0;
  uint32_t sourceNet = 0;
  uint16_t sourcePort = 0;
  // A MAPPED-ADDRESS that names somewhere: an IPv4 address and port, neither of them zero.
  bool hasMapped = false;
  uint32_t mappedNet = 0;
  uint16_t mappedPort = 0;
  // ERROR-CODE and REMOTE-FLAG as texts, empty when the answer has none.
  char errorCode[21] = {};
  char remoteFlag[21] = {};
};

// A received transaction id against a stored one: by the 12 bytes that travelled. An empty
// stored id matches nothing; it means no request was ever sent.
inline bool IdMatches(const char* received, const char* stored) {
  return stored[0] != '\0' && std::strncmp(received, stored, wire::kTransactionIdSize) == 0;
}

// Texts compared without regard to ASCII case (names, user names, priorities).
int CompareNoCase(const char* a, const char* b);

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text) std::memcpy(field, text, strnlen(text, N - 1));
}

// A candidate's address and port against an address (network order) and port.
bool CandidateAt(const P2PS_TM_CANDIDATE& candidate, uint32_t addressNet, uint16_t port);
void SetCandidateAddress(P2PS_TM_CANDIDATE& candidate, uint32_t addressNet, uint16_t port);
// A caller's candidate with every text field terminated.
P2PS_TM_CANDIDATE SanitizedCandidate(const P2PS_TM_CANDIDATE& given);
// Kind 2 candidate of the given type ("relay", "local", "traversal").
bool IsKind2Type(const P2PS_TM_CANDIDATE& candidate, const char* type);
// The USERNAME of a message as text (at most 40 characters), or false when it has none.
constexpr size_t kUserNameTextSize = 41;
bool ReadUserName(const wire::Message& message, char (&out)[kUserNameTextSize]);

}  // namespace p2p::traversal
