/*
 * Notifications from the library's threads are copied into Notice values and queued under g_mutex,
 * and a single PeerSession drains that queue on its own thread. Run sets the servers and starts
 * traversal, then pumps until both its own NAT record and the peer's are known. It then opens the
 * connection, hands over the peer's record, starts the link and gathering, replays candidates that
 * came early, and pumps until the exchange completes, the driver closes, no path exists or time
 * runs out. Each Pump round handles queued notices, then new inbox lines, then polls the file
 * sender, then calls Step, which decides activation, sending and completion from the accumulated
 * state.
 */
#include "tools/p2pcaller/peer_session.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/p2pcaller/file_transfer.h"
#include "tools/p2pcaller/mailbox.h"
#include "tools/p2pcaller/peer_text.h"

namespace p2pcaller {

namespace {

// A notification copied out of the library's buffers, which live only during the callback.
struct Notice {
  // Set only by OnLibrary; OnNotice reads nothing of such a notice beyond a first NAT-type record.
  bool libraryWide = false;
  int32_t result = 0;
  int32_t type = 0;
  // The raw payload pointer as a number, printed for gather failures and lost channels where no
  // record is copied.
  uintptr_t integer = 0;
  bool hasRecord = false;
  P2PS_STUN_NATTYPE nat{};
  P2PS_TM_CANDIDATE candidate{};
  std::string media;
  FtCopy ft;
};

// g_mutex guards g_notices, which the library's callback threads fill and Pump empties; g_arrived
// wakes a waiting Pump.
std::mutex g_mutex;
std::condition_variable g_arrived;
std::deque<Notice> g_notices;

void Queue(Notice notice) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Pushed under the lock and announced with notify_all, so a Pump waiting in wait_for wakes
  // before its 5 ms timeout.
  g_notices.push_back(std::move(notice));
  g_arrived.notify_all();
}

void PONTEL_CALL OnLibrary(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t) {
  Notice n;
  n.libraryWide = true;
  n.result = result;
  n.type = type;
  // Only the NAT-type payload is copied; other library-wide notifications carry just their result
  // and type.
  if (type == P2PE_NOTIFY_NATTYPE && payload) {
    n.hasRecord = true;
    n.nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  }
  Queue(std::move(n));
}

void PONTEL_CALL OnConnection(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t) {
  Notice n;
  n.result = result;
  n.type = type;
  n.integer = reinterpret_cast<uintptr_t>(payload);
  switch (type) {
    // A link record is copied whatever the result, so a failed test can still print its candidate.
    case P2PE_NOTIFY_LINK:
      if (payload) {
        n.hasRecord = true;
        n.candidate = *static_cast<P2PS_TM_CANDIDATE*>(payload);
      }
      break;
    case P2PE_NOTIFY_GATHER:
      // A gather record is copied only on result 0; a failed gather keeps only the raw payload
      // value in `integer`.
      if (result == 0 && payload) {
        n.hasRecord = true;
        n.candidate = *static_cast<P2PS_TM_CANDIDATE*>(payload);
      }
      break;
    case P2PE_NOTIFY_MEDIA:
      // Media and file-transfer payloads are reduced here, to a digest line or an FtCopy, while
      // their buffers still exist.
      if (payload) n.media = MediaDigest(*static_cast<P2PS_MEDIA_PACKET_RTP*>(payload));
      break;
    case P2PE_NOTIFY_FT:
      if (payload) n.ft = CopyFt(*static_cast<P2PS_FT_PACKET_RTP*>(payload));
      break;
    default:
      break;
  }
  Queue(std::move(n));
}

// The better-than rule applied to two of our own candidates as the peer sees them: lower kind
// first, then the higher priority text.
bool Better(const P2PS_TM_CANDIDATE& a, const P2PS_TM_CANDIDATE& b) {
  // A lower kind wins regardless of priority; with equal kinds the priority strings compare
  // case-insensitively and character by character, so "7e" beats "7D" and "7" beats "10".
  if (a.kind != b.kind) return a.kind < b.kind;
  return strcasecmp(a.priority, b.priority) > 0;
}

class PeerSession {
 public:
  // The deadline is fixed once here, so every Pump call shares it and timeoutMs bounds the whole
  // session rather than each wait.
  PeerSession(const PontelExports& e, const PeerOptions& o)
      : m_e(e),
        m_o(o),
        m_outbox(o.outbox),
        m_inbox(o.inbox),
        m_deadline(Clock::now() + std::chrono::milliseconds(o.timeoutMs)) {}

  int Run();

 private:
  void Report(const std::string& line) { m_outbox.Line(line); }
  void Signal(const std::string& line) { m_outbox.Line("signal " + line); }
  // Handles notifications and inbox lines until `done` holds or time is up.
  template <typename Done>
  bool Pump(Done done);
  void OnNotice(const Notice& n);
  void HandleLine(const std::string& line);
  void Step();
  void Activate();
  void StartSending();
  bool ReceivedAll() const;
  void Finish();
  // Whether `c` is one of the candidates the peer signalled (by its user name).
  bool KnownPeerCandidate(const P2PS_TM_CANDIDATE& c) const {
    for (const P2PS_TM_CANDIDATE& known : m_peerCandidates) {
      if (!std::strcmp(known.userName, c.userName) && !std::strcmp(known.ip, c.ip) &&
          known.port == c.port) {
        return true;
      }
    }
    return false;
  }

  const PontelExports& m_e;
  // Held by reference: the options passed to RunPeer must outlive the session.
  const PeerOptions& m_o;
  Outbox m_outbox;
  Inbox m_inbox;
  Clock::time_point m_deadline;

  bool m_haveNat = false;
  P2PS_STUN_NATTYPE m_nat{};
  bool m_havePeerNat = false;
  P2PS_STUN_NATTYPE m_peerNat{};
  // Null until OpenConnection succeeds; Step does nothing and candidate lines are deferred while
  // it is null.
  Handle m_handle = nullptr;
  bool m_haveOwnRelay = false;
  P2PS_TM_CANDIDATE m_ownRelay{};

  // m_testsStarted counts only direct tests whose start returned 0; each link notice lands in
  // m_successes on result 0 with a record and in m_testsFailed otherwise.
  int m_testsStarted = 0;
  int m_testsFailed = 0;
  std::vector<P2PS_TM_CANDIDATE> m_successes;
  std::vector<P2PS_TM_CANDIDATE> m_peerCandidates;
  // Candidate lines that came before the connection was open, tested once it gathers.
  std::vector<std::string> m_earlyCandidates;
  std::unique_ptr<P2PS_TM_CANDIDATE> m_peerChoice;  // the peer's active path, one of its own
  // Set at the first success; it starts the settling window measured in Step.
  Clock::time_point m_firstSuccess;

  bool m_active = false;
  bool m_peerActive = false;
  bool m_sent = false;
  bool m_peerSent = false;
  // Taken from the peer's "sent" line; they stay 0 until it arrives.
  int m_expectMedia = 0, m_expectFt = 0;
  long m_expectFile = 0;
  int m_gotMedia = 0, m_gotFt = 0;
  bool m_complete = false;
  bool m_peerComplete = false;
  bool m_noPath = false;
  bool m_closeAsked = false;
  std::unique_ptr<FileSender> m_fileSender;
  std::unique_ptr<FileReceiver> m_fileReceiver;
  bool m_fileReported = false;
};

template <typename Done>
bool PeerSession::Pump(Done done) {
  while (!done()) {
    // The condition is checked before the deadline, so a condition already met returns true even
    // after time is up.
    if (Clock::now() >= m_deadline) return false;
    std::deque<Notice> notices;
    {
      std::unique_lock<std::mutex> lock(g_mutex);
      g_arrived.wait_for(lock, std::chrono::milliseconds(5), [] { return !g_notices.empty(); });
      // The queue is swapped out under the lock and handled after it is released, so callbacks can
      // keep queueing while notices are processed.
      notices.swap(g_notices);
    }
    for (const Notice& n : notices) OnNotice(n);
    for (const std::string& line : m_inbox.NewLines()) HandleLine(line);
    if (m_fileSender) m_fileSender->Poll();
    Step();
  }
  return true;
}

void PeerSession::OnNotice(const Notice& n) {
  if (n.libraryWide) {
    // Only the first NAT notification is recorded, reported and signalled; later ones are dropped.
    if (n.type == P2PE_NOTIFY_NATTYPE && !m_haveNat) {
      m_haveNat = true;
      m_nat = n.nat;
      Report("nat result=" + std::to_string(n.result) + " " + NatText(n.nat));
      Signal("nat " + NatText(n.nat));
    }
    return;
  }
  const std::string result = "result=" + std::to_string(n.result);
  switch (n.type) {
    case P2PE_NOTIFY_LINK:
      Report("link " + result + " " + (n.hasRecord ? CandidateText(n.candidate) : "null"));
      if (n.result == 0 && n.hasRecord) {
        if (m_successes.empty()) m_firstSuccess = Clock::now();
        m_successes.push_back(n.candidate);
      } else {
        // A link notice with a nonzero result or without a record counts as a failed test.
        ++m_testsFailed;
      }
      break;
    case P2PE_NOTIFY_GATHER:
      if (n.result == 0 && n.hasRecord) {
        Report("gathered " + result + " " + CandidateText(n.candidate));
        // The own relay candidate is remembered so a later "active" from the peer that names it
        // can be taken directly.
        if (!std::strcmp(n.candidate.type, "relay")) {
          m_haveOwnRelay = true;
          m_ownRelay = n.candidate;
        }
        Signal("candidate " + CandidateText(n.candidate));
      } else {
        Report("gather-failed " + result + " what=" + std::to_string(n.integer));
      }
      break;
    case P2PE_NOTIFY_NOPATH:
      Report("nopath " + result);
      m_noPath = true;
      Signal("nopath");
      break;
    case P2PE_NOTIFY_CHANNEL_LOST:
      Report("lost " + result + " payload=" + std::to_string(n.integer));
      break;
    case P2PE_NOTIFY_MEDIA:
      Report("recv-media " + n.media);
      ++m_gotMedia;
      break;
    case P2PE_NOTIFY_FT:
      // Packets whose sequence belongs to the file exchange go to the sender, if any, and to a
      // receiver created on the first such packet, which replies through SendFTData. Any other
      // file-transfer packet is a burst packet counted toward m_expectFt.
      if (IsFileTransferSequence(n.ft.sequence)) {
        if (m_fileSender) m_fileSender->OnPacket(n.ft);
        if (!m_fileReceiver) {
          m_fileReceiver.reset(
              new FileReceiver([this](P2PS_FT_PACKET_RTP* p) { m_e.SendFTData(m_handle, p); }));
        }
        m_fileReceiver->OnPacket(n.ft);
      } else {
        Report("recv-ft " + FtDigest(n.ft));
        ++m_gotFt;
      }
      break;
    default:
      Report("notification type=" + std::to_string(n.type) + " " + result);
      break;
  }
}

void PeerSession::HandleLine(const std::string& line) {
  if (line == "close") {
    m_closeAsked = true;
    return;
  }
  // Lines other than "close" and "signal ..." are ignored.
  if (line.compare(0, 7, "signal ") != 0) return;
  const std::string message = line.substr(7);
  if (message.compare(0, 4, "nat ") == 0) {
    m_havePeerNat = ParseNat(message, &m_peerNat);
  } else if (message.compare(0, 10, "candidate ") == 0) {
    // The peer may have opened, gathered and signalled before this side read the peer's NAT
    // record (a slow start, a busy machine): its candidates wait for this side's connection.
    if (!m_handle) {
      // The whole line is kept so that replaying it through HandleLine after the open takes the
      // normal path.
      m_earlyCandidates.push_back(line);
      return;
    }
    P2PS_TM_CANDIDATE candidate;
    if (!ParseCandidate(message, &candidate)) return;
    int32_t rc = m_e.StartLinkTest(m_handle, &candidate, 0);
    Report("linktest rc=" + std::to_string(rc) + " " + CandidateText(candidate));
    // Recorded even when the test did not start, so the peer's later choice of it still matches in
    // KnownPeerCandidate.
    m_peerCandidates.push_back(candidate);
    // A via-relay candidate starts the relay's forwarding, which no link notification follows.
    if (rc == 0 && candidate.viaRelay == 0) ++m_testsStarted;
  } else if (message.compare(0, 7, "active ") == 0) {
    // Set before any check, so the peer counts as active even when its candidate fails to parse or
    // this side is already active.
    m_peerActive = true;
    P2PS_TM_CANDIDATE chosen;
    if (m_active || !ParseCandidate(message, &chosen)) return;
    // The peer chose this side's own relayed candidate, matched by type and user name: this side
    // takes it at once with ActiveChannel and signals its own activation.
    if (m_haveOwnRelay && !std::strcmp(chosen.type, "relay") &&
        !std::strcmp(chosen.userName, m_ownRelay.userName)) {
      int32_t rc = m_e.ActiveChannel(m_handle, &chosen);
      Report("active how=own-relay rc=" + std::to_string(rc) + " " + CandidateText(chosen));
      m_active = true;
      Signal("active " + CandidateText(chosen));
    } else if (KnownPeerCandidate(chosen)) {
      // Any other choice is kept only if it is a candidate the peer signalled; Step falls back to
      // it when all of this side's tests fail.
      m_peerChoice.reset(new P2PS_TM_CANDIDATE(chosen));
    }
  } else if (message.compare(0, 5, "sent ") == 0) {
    m_peerSent = true;
    // A missing key gives "", which atoi and atol turn into 0, so nothing of that kind is
    // expected.
    m_expectMedia = std::atoi(Field(message, "media").c_str());
    m_expectFt = std::atoi(Field(message, "ft").c_str());
    m_expectFile = std::atol(Field(message, "file").c_str());
  } else if (message == "complete") {
    m_peerComplete = true;
  }
}

void PeerSession::Activate() {
  // Step calls this only when m_successes is non-empty; on a tie with Better the earlier success
  // stays.
  const P2PS_TM_CANDIDATE* best = &m_successes.front();
  for (const P2PS_TM_CANDIDATE& c : m_successes) {
    if (Better(c, *best)) best = &c;
  }
  int32_t rc = m_e.SetTMNegotiateResult(m_handle, best, 2);
  Report("active how=negotiated rc=" + std::to_string(rc) + " " + CandidateText(*best));
  m_active = true;
  Signal("active " + CandidateText(*best));
}

void PeerSession::StartSending() {
  m_sent = true;
  // The burst goes out first; the file, if any, is read afterwards and only sent once the "sent"
  // line has been signalled.
  SendBurst(m_e, m_handle, m_o.role, m_o.burst, [this](const std::string& line) { Report(line); });
  long fileSize = 0;
  if (!m_o.sendFile.empty()) {
    std::ifstream in(m_o.sendFile, std::ios::binary);
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    fileSize = static_cast<long>(content.size());
    // An unreadable or empty file yields size 0 and no sender, so the peer is told file=0 and
    // waits for no file.
    if (!content.empty()) {
      m_fileSender.reset(new FileSender(
          std::move(content), [this](P2PS_FT_PACKET_RTP* p) { m_e.SendFTData(m_handle, p); }));
    }
  }
  Signal("sent media=" + std::to_string(m_o.burst.media) +
         " ft=" + std::to_string(m_o.burst.fileTransfer) + " raw=" + std::to_string(m_o.burst.raw) +
         " file=" + std::to_string(fileSize));
  if (m_fileSender) m_fileSender->Start();
}

bool PeerSession::ReceivedAll() const {
  // All of the peer's announced media and burst packets must have arrived, and an announced file
  // must be fully received.
  if (!m_peerSent || m_gotMedia < m_expectMedia || m_gotFt < m_expectFt) return false;
  if (m_expectFile > 0 && !(m_fileReceiver && m_fileReceiver->Done())) return false;
  // This side's own file sending must also have ended, whether it finished or failed.
  if (m_fileSender && !m_fileSender->Done() && !m_fileSender->Failed()) return false;
  return true;
}

void PeerSession::Step() {
  if (!m_handle) return;
  if (!m_active && !m_noPath && !m_successes.empty()) {
    // For example, 3 tests started, 2 successes and 1 failure give 3 >= 3, so activation happens
    // without waiting. Via-relay candidates are never counted as started.
    bool resolved = static_cast<int>(m_successes.size()) + m_testsFailed >= m_testsStarted;
    // Otherwise activation waits until settleMs have passed since the first success.
    if (resolved || Clock::now() - m_firstSuccess >= std::chrono::milliseconds(m_o.settleMs))
      Activate();
  }
  if (!m_active && m_peerChoice && m_successes.empty() && m_testsStarted > 0 &&
      m_testsFailed >= m_testsStarted) {
    // Every test of this side failed (on a lossy path all its answers can be lost) while the
    // peer's test of one of these paths succeeded: the peer's request came through and its
    // answer went back, so that path works both ways. This side takes the peer's choice.
    int32_t rc = m_e.ActiveChannel(m_handle, m_peerChoice.get());
    Report("active how=peer-choice rc=" + std::to_string(rc) + " " + CandidateText(*m_peerChoice));
    m_active = true;
    Signal("active " + CandidateText(*m_peerChoice));
  }
  // Sending starts once, only after both this side and the peer are active.
  if (m_active && m_peerActive && !m_sent) StartSending();
  // The received file is reported and written only once; with no receiveFile path it is only
  // reported.
  if (m_fileReceiver && m_fileReceiver->Done() && !m_fileReported) {
    m_fileReported = true;
    Report("file-received " + m_fileReceiver->Summary());
    if (!m_o.receiveFile.empty()) {
      std::vector<uint8_t> content = m_fileReceiver->Content();
      std::ofstream out(m_o.receiveFile, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
    }
  }
  // "complete" is reported and signalled once; the file sender's outcome is reported first.
  if (m_sent && !m_complete && ReceivedAll()) {
    if (m_fileSender)
      Report(std::string(m_fileSender->Done() ? "file-sent " : "file-failed ") +
             m_fileSender->Summary());
    m_complete = true;
    Report("complete");
    Signal("complete");
  }
}

void PeerSession::Finish() {
  if (m_handle) {
    // CloseConnection takes the handle's address; the report shows whether it came back null.
    int32_t rc = m_e.CloseConnection(&m_handle);
    Report("closed rc=" + std::to_string(rc) + " handle=" + (m_handle ? "set" : "null"));
  }
  // Traversal is released even when no connection was opened.
  m_e.TraversalRelease();
  Report("bye");
}

int PeerSession::Run() {
  const P2PS_SERVERINFO* relay = m_o.haveRelay ? &m_o.relay : nullptr;
  m_e.SetServerInfo(&m_o.stun, &m_o.credential, relay,
                    m_o.local.empty() ? nullptr : m_o.local.c_str());
  // A failed start ends here without Finish, so neither close nor release is called.
  if (!m_e.TraversalStart(&OnLibrary, 1)) {
    Report("start failed");
    Report("bye");
    return 1;
  }
  // This side needs both its own NAT notification and the peer's "nat" line before it opens a
  // connection.
  if (!Pump([this] { return m_haveNat && m_havePeerNat; })) {
    Report("timeout waiting for the NAT records");
    Finish();
    return 3;
  }
  int32_t rc =
      m_e.OpenConnection(&m_handle, m_o.session, m_o.allowOwnRelay ? 1 : 0, &OnConnection, 2);
  Report("opened rc=" + std::to_string(rc) + " session=" + std::to_string(m_o.session) +
         " own-relay=" + (m_o.allowOwnRelay ? "1" : "0"));
  if (rc != 0 || !m_handle) {
    Finish();
    return 1;
  }
  // The peer's NAT record is handed to the library before StartLink.
  Report("callee rc=" + std::to_string(m_e.SetCalleeClientInfo(m_handle, &m_peerNat)) + " " +
         NatText(m_peerNat));
  P2PS_TM_CANDIDATE out{};
  rc = m_e.StartLink(m_handle, 0, &out);
  Report("start-link rc=" + std::to_string(rc) + " " + CandidateText(out));
  if (rc != 0) {
    Finish();
    return 1;
  }
  Report("gather rc=" + std::to_string(m_e.StartGatherAddress(m_handle, 0)) + " relay=0");
  if (m_o.gatherRelay) {
    Report("gather rc=" + std::to_string(m_e.StartGatherAddress(m_handle, 1)) + " relay=1");
  }
  std::vector<std::string> early;
  // The swap empties m_earlyCandidates; with the handle now set, the replayed lines are tested
  // rather than deferred again.
  early.swap(m_earlyCandidates);
  for (const std::string& line : early) HandleLine(line);
  // A "close" or a no-path notice ends the wait at once; otherwise both sides must be complete,
  // unless hold is set.
  bool finished = Pump([this] {
    if (m_closeAsked || m_noPath) return true;
    return !m_o.hold && m_complete && m_peerComplete;
  });
  // Without a path there is nothing left to wait for; a held connection waits for the driver.
  if (finished && m_o.hold && !m_closeAsked) finished = Pump([this] { return m_closeAsked; });
  if (!finished) Report("timeout");
  Finish();
  // No path still counts as finished and gives status 0; only a timeout gives 3.
  return finished ? 0 : 3;
}

}  // namespace

int RunPeer(const PontelExports& exports, const PeerOptions& options) {
  PeerSession session(exports, options);
  return session.Run();
}

}  // namespace p2pcaller
