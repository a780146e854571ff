/*
 * Runs dumpcap as a child process, prefixed by a launcher, to record UDP traffic on one interface
 * into a file, and reads that file back through tshark. WaitStarted polls the file until dumpcap
 * has written to it, and Stop must come before Tshark or Datagrams so the file is complete. Stop
 * and the destructor can both run, because the child pointer is cleared after the first stop.
 */
#include "tests/p2p/support/capture.h"

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace p2ptest {

Capture::Capture(const std::vector<std::string>& launcher, const std::string& interface,
                 const std::string& file)
    : m_file(file) {
  std::vector<std::string> argv = launcher;
  // dumpcap reports to standard error; the test's output stays readable without it.
  argv.insert(argv.end(),
              {"/bin/sh", "-c",
               "exec /usr/bin/dumpcap -q -i " + interface + " -f udp -w " + file + " 2>/dev/null"});
  m_dumpcap.reset(new ChildProcess(argv));
}

Capture::~Capture() { Stop(); }

bool Capture::WaitStarted(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct stat info;
  while (std::chrono::steady_clock::now() < deadline) {
    // A non-empty file means dumpcap has at least written its header.
    if (stat(m_file.c_str(), &info) == 0 && info.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Capture::Stop() {
  // Stop waits at most 5 s; the reset then runs the ChildProcess destructor, which sends SIGKILL
  // if the child was not reaped.
  if (m_dumpcap) m_dumpcap->Stop(5000);
  m_dumpcap.reset();
}

std::string Capture::Tshark(const std::string& arguments) {
  std::string output;
  RunShell("tshark -r " + m_file + " " + arguments + " 2>/dev/null", &output, 60);
  return output;
}

std::vector<Datagram> Capture::Datagrams() {
  std::vector<Datagram> datagrams;
  std::istringstream lines(
      Tshark("-T fields -e ip.src -e udp.srcport -e ip.dst -e udp.dstport -e udp.payload"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string src, srcPort, dst, dstPort, hex;
    // Lines with fewer than four fields are skipped; a missing payload leaves hex empty.
    if (!(fields >> src >> srcPort >> dst >> dstPort)) continue;
    fields >> hex;
    std::string clean;
    // Payload bytes may come colon-separated, so "de:ad" becomes "dead".
    for (char c : hex) {
      if (c != ':') clean += c;
    }
    datagrams.push_back({src + ":" + srcPort, dst + ":" + dstPort, clean});
  }
  return datagrams;
}

}  // namespace p2ptest
