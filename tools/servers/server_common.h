// What the reference servers share: endpoints on the command line, a clean stop on SIGTERM or
// SIGINT, and line-buffered progress on standard output that tests and the demo wait for.
#pragma once

#include <cstdint>

namespace servers {

struct Endpoint {
  uint32_t addressNet = 0;
  uint16_t port = 0;
};

// "a.b.c.d:port"; port 0 ("the system's choice") only with allowAnyPort.
bool ParseEndpoint(const char* text, Endpoint* endpoint, bool allowAnyPort = false);
// "a.b.c.d:port" into a static-free caller buffer.
void FormatEndpoint(uint32_t addressNet, uint16_t port, char* out, unsigned size);

// Installs SIGTERM/SIGINT handlers that make StopFd() readable; returns that descriptor.
int InstallStopSignals();

// Raises the soft limit on open descriptors to the hard limit: the usual soft limit of 1024
// would end a server's growth long before its own bounds do.
void RaiseDescriptorLimit();

// printf to standard output followed by a flush.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace servers
