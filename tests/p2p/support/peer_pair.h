// Two p2pcaller peers and the signalling between them. Each peer appends its event lines to an
// outbox file and reads an inbox file; a relay thread copies the "signal ..." lines of one
// peer's outbox to the other peer's inbox, keeps every line for the test, and the test adds its
// own commands ("close"). The files sit outside any network namespace, so the peers can live in
// namespaces of their own or run under Wine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/p2p/support/child_process.h"

namespace p2ptest {

class PeerPair {
 public:
  PeerPair();
  ~PeerPair();
  PeerPair(const PeerPair&) = delete;
  PeerPair& operator=(const PeerPair&) = delete;

  // The signalling files of peer 0 or 1, to pass as --inbox and --outbox.
  std::string Inbox(int side) const;
  std::string Outbox(int side) const;
  const std::string& Folder() const { return m_folder.Path(); }

  // Starts peer `side` with the whole command line (launcher and program included).
  void Start(int side, const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {});
  ChildProcess& Process(int side) { return *m_process[side]; }

  // Waits at most timeoutMs for an event line of the peer that starts with `prefix`; gives up
  // early when a line starting with `giveUp` comes first (the peer's last line is "bye").
  bool WaitFor(int side, const std::string& prefix, int timeoutMs, const std::string& giveUp = "");
  // The event lines of the peer that start with `prefix`.
  std::vector<std::string> Lines(int side, const std::string& prefix);
  // Milliseconds from the pair's start to the arrival of the peer's first event line starting
  // with `prefix` (read every few milliseconds), or -1 when there is none.
  long MillisecondsAt(int side, const std::string& prefix);
  // Every event line of the peer, for failure messages.
  std::string Log(int side);
  // Appends a command line to the peer's inbox.
  void Command(int side, const std::string& line);
  // "" when each peer sent media and file-transfer packets, every send returned 0, and the other
  // peer received exactly those packets, byte for byte (same digest lines); else what differs.
  std::string CompareBursts();

 private:
  void Relay();
  void Append(const std::string& path, const std::string& line);

  TempFolder m_folder;
  std::unique_ptr<ChildProcess> m_process[2];
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines[2];
  std::vector<std::chrono::steady_clock::time_point> m_arrivals[2];
  const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
  std::atomic<bool> m_stop{false};
  std::thread m_relay;
};

// The built native library exports the connection functions (the peer tests need them).
bool PontelHasConnections();

// Text of the first event line starting with `prefix` with that prefix removed, or "".
std::string After(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace p2ptest
