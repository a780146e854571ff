// A packet capture with dumpcap for the duration of a test step, read back with tshark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/p2p/support/child_process.h"

namespace p2ptest {

struct Datagram {
  std::string source;  // "IP:PORT"
  std::string destination;
  std::string hex;  // the UDP payload, lowercase hexadecimal
};

class Capture {
 public:
  // Captures UDP on `interface`, run through `launcher` (e.g. ip netns exec NS).
  Capture(const std::vector<std::string>& launcher, const std::string& interface,
          const std::string& file);
  ~Capture();
  // The capture file has its header: packets from now on are recorded.
  bool WaitStarted(int timeoutMs);
  // Ends the capture and flushes the file.
  void Stop();
  std::vector<Datagram> Datagrams();
  // Output of "tshark -r FILE <arguments>".
  std::string Tshark(const std::string& arguments);

 private:
  std::string m_file;
  std::unique_ptr<ChildProcess> m_dumpcap;
};

}  // namespace p2ptest
