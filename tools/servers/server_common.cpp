#include "tools/servers/server_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/platform/socket.h"

namespace servers {

namespace {
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  // Nothing to do if the pipe is full: the server is stopping already.
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
}
}  // namespace

bool ParseEndpoint(const char* text, Endpoint* endpoint, bool allowAnyPort) {
  const char* colon = text ? std::strrchr(text, ':') : nullptr;
  if (!colon || colon - text > 15) return false;
  char address[16] = {};
  std::memcpy(address, text, static_cast<size_t>(colon - text));
  char* end = nullptr;
  long port = std::strtol(colon + 1, &end, 10);
  if (*end != '\0' || port < (allowAnyPort ? 0 : 1) || port > 65535) return false;
  if (!platform::ParseIpv4(address, &endpoint->addressNet)) return false;
  endpoint->port = static_cast<uint16_t>(port);
  return true;
}

void FormatEndpoint(uint32_t addressNet, uint16_t port, char* out, unsigned size) {
  char address[20];
  platform::FormatIpv4(addressNet, address, sizeof address);
  std::snprintf(out, size, "%s:%u", address, port);
}

int InstallStopSignals() {
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return g_stopPipe[0];
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Log(const char* format, ...) {
  // Whole lines even when several threads of a server log at once.
  flockfile(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace servers
