// What the reference servers share: endpoints on the command line or in a configuration file, a
// clean stop on SIGTERM or SIGINT, and line-buffered progress on standard output (the journal,
// under systemd) that tests and the demo wait for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace servers {

struct Endpoint {
  uint32_t addressNet = 0;
  uint16_t port = 0;
};

// "a.b.c.d:port"; port 0 ("the system's choice") only with allowAnyPort.
bool ParseEndpoint(const char* text, Endpoint* endpoint, bool allowAnyPort = false);
// "a.b.c.d:port" into a static-free caller buffer.
void FormatEndpoint(uint32_t addressNet, uint16_t port, char* out, unsigned size);

// A server's command line with its configuration file read in: "--config FILE" stands for one
// "--NAME VALUE" per "NAME = VALUE" line of FILE, or "--NAME" for a line without "=" (blank lines
// and "#" comments aside). Options after it on the command line come later and so win.
class CArguments {
 public:
  // False, with `error`, when the file cannot be read or a line is no option.
  bool Load(int argc, char** argv, std::string* error);
  int Count() const { return static_cast<int>(m_pointers.size()) - 1; }
  char** Values() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_texts;
  std::vector<char*> m_pointers;
};

// Installs SIGTERM/SIGINT handlers that make StopFd() readable; returns that descriptor.
int InstallStopSignals();

// Raises the soft limit on open descriptors to the hard limit: the usual soft limit of 1024
// would end a server's growth long before its own bounds do.
void RaiseDescriptorLimit();

// printf to standard output followed by a flush.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace servers
