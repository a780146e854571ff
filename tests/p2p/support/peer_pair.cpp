/*
 * Implements PeerPair as files plus one polling thread. The constructor creates both inboxes empty
 * and starts the relay. Every 3 ms the relay reads the new complete lines of each outbox, forwards
 * its "signal " lines to the other peer's inbox, and stores every line with its arrival time under
 * m_mutex, waking waiters. WaitFor, Lines, MillisecondsAt, Log and CompareBursts only read those
 * stored lines under the same mutex. The destructor releases the children before it stops and
 * joins the relay.
 */
#include "tests/p2p/support/peer_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/p2pcaller/peer_text.h"
#include "tools/p2pcaller/pontel_binding.h"

namespace p2ptest {

namespace {

// Reads the complete lines appended to `path` since `offset`.
std::vector<std::string> NewLines(const std::string& path, long* offset, std::string* partial) {
  // The file is reopened on each call so growth written by another process is seen. A missing file
  // returns nothing and leaves offset and partial unchanged, since the peer may not have created
  // its outbox yet.
  std::vector<std::string> lines;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return lines;
  if (std::fseek(file, *offset, SEEK_SET) == 0) {
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      *offset += static_cast<long>(n);
      // Text after the last newline waits in partial for the next call. Reading "a\nb" returns
      // {"a"} and keeps "b"; a later "c\n" then returns {"bc"}.
      partial->append(buffer, n);
    }
  }
  std::fclose(file);
  size_t end;
  while ((end = partial->find('\n')) != std::string::npos) {
    std::string line = partial->substr(0, end);
    // A trailing carriage return is dropped, so CRLF lines match the same prefixes as LF lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    partial->erase(0, end + 1);
  }
  return lines;
}

}  // namespace

PeerPair::PeerPair() {
  for (int side = 0; side < 2; ++side) {
    // An empty line writes nothing, but append mode still creates the file, so each inbox exists
    // before any peer starts.
    Append(Inbox(side), "");
  }
  // m_relay is the last member declared, so everything Relay uses is constructed before the thread
  // runs.
  m_relay = std::thread([this] { Relay(); });
}

PeerPair::~PeerPair() {
  for (auto& process : m_process) process.reset();
  m_stop.store(true);
  if (m_relay.joinable()) m_relay.join();
}

std::string PeerPair::Inbox(int side) const { return m_folder.Path() + (side ? "/b.in" : "/a.in"); }
std::string PeerPair::Outbox(int side) const {
  return m_folder.Path() + (side ? "/b.out" : "/a.out");
}

void PeerPair::Start(int side, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
  // The new child is constructed before reset destroys any earlier child on that side.
  m_process[side].reset(new ChildProcess(argv, env));
}

void PeerPair::Append(const std::string& path, const std::string& line) {
  FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) return;
  if (!line.empty()) std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

void PeerPair::Command(int side, const std::string& line) { Append(Inbox(side), line); }

void PeerPair::Relay() {
  long offset[2] = {0, 0};
  std::string partial[2];
  // The peers write at their own pace; a few milliseconds between looks costs little.
  while (!m_stop.load()) {
    for (int side = 0; side < 2; ++side) {
      std::vector<std::string> lines = NewLines(Outbox(side), &offset[side], &partial[side]);
      if (lines.empty()) continue;
      for (const std::string& line : lines) {
        // Only whole lines beginning "signal " are forwarded; lines shorter than the prefix never
        // match. Forwarded or not, every line is kept below.
        if (line.compare(0, 7, "signal ") == 0) Append(Inbox(1 - side), line);
      }
      // The lock is taken only after the file writes, so waiters are not held up by forwarding.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines[side].insert(m_lines[side].end(), lines.begin(), lines.end());
      // All lines read in one pass share this pass's time, so arrival times are accurate only to
      // about the 3 ms poll.
      m_arrivals[side].resize(m_lines[side].size(), std::chrono::steady_clock::now());
      m_changed.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

bool PeerPair::WaitFor(int side, const std::string& prefix, int timeoutMs,
                       const std::string& giveUp) {
  std::unique_lock<std::mutex> lock(m_mutex);
  bool found = false;
  // Each wake rescans from the first line, so the earlier of a prefix line and a giveUp line
  // decides. A giveUp line first ends the wait with false, and so does a timeout.
  m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& line : m_lines[side]) {
      if (line.compare(0, prefix.size(), prefix) == 0) return found = true;
      if (!giveUp.empty() && line.compare(0, giveUp.size(), giveUp) == 0) return true;
    }
    return false;
  });
  return found;
}

std::vector<std::string> PeerPair::Lines(int side, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> found;
  for (const std::string& line : m_lines[side]) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

long PeerPair::MillisecondsAt(int side, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (size_t i = 0; i < m_lines[side].size(); ++i) {
    if (m_lines[side][i].compare(0, prefix.size(), prefix) == 0) {
      // The time is measured from m_started, set when the pair was constructed, not when a peer
      // started.
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(m_arrivals[side][i] - m_started)
              .count());
    }
  }
  return -1;
}

std::string PeerPair::Log(int side) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string all = side ? "--- peer b\n" : "--- peer a\n";
  for (const std::string& line : m_lines[side]) all += line + "\n";
  return all;
}

namespace {

// The digest part of "sent-media rc=0 <digest>" or "recv-media <digest>", sorted.
std::vector<std::string> Digests(const std::vector<std::string>& lines) {
  std::vector<std::string> digests;
  for (const std::string& line : lines) {
    // This skips the first word and, when the next word starts with "rc=", that word too.
    // "sent-media rc=0 ab12" and "recv-media ab12" both give "ab12".
    size_t start = line.find(' ') + 1;
    if (line.compare(start, 3, "rc=") == 0) start = line.find(' ', start) + 1;
    digests.push_back(line.substr(start));
  }
  // Sorting makes the comparison ignore arrival order, but a missing or repeated packet still
  // makes the lists differ.
  std::sort(digests.begin(), digests.end());
  return digests;
}

}  // namespace

std::string PeerPair::CompareBursts() {
  std::string differences;
  for (int side = 0; side < 2; ++side) {
    // Each literal becomes a std::string, so the "+" concatenations below build strings.
    for (const std::string kind : {"media", "ft"}) {
      const std::vector<std::string> sent = Lines(side, "sent-" + kind + " ");
      const std::string what = kind + " from peer " + (side ? "b" : "a");
      if (sent.empty()) differences += "no " + what + " sent\n";
      for (const std::string& line : sent) {
        if (p2pcaller::Field(line, "rc") != "0") differences += "send failed: " + line + "\n";
      }
      // What this side sent is compared with what the other side received.
      if (Digests(sent) != Digests(Lines(1 - side, "recv-" + kind + " "))) {
        differences += what + ": what arrived differs from what was sent\n";
      }
    }
  }
  return differences;
}

bool PontelHasConnections() {
  p2pcaller::PontelLibrary library(PONTEL_LIBRARY_PATH);
  return library.Loaded() && library.ConnectionsBound();
}

// Only the first matching line counts. "" comes back both when no line matches and when the line
// is exactly the prefix.
std::string After(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

}  // namespace p2ptest
