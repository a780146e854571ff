/*
 * Supports the reference servers' command line, stop signalling and logging. CArguments::Load
 * copies the arguments into owned strings, expanding each "--config FILE" in place into "--NAME"
 * and "VALUE" texts, then builds a null-terminated argv-style pointer array over them for the
 * option parsers. InstallStopSignals makes a nonblocking pipe whose write end the signal handler
 * pokes, so a poll loop on the read end wakes on SIGTERM or SIGINT. Log holds the stdout lock
 * across the format, newline and flush so that concurrent lines stay whole.
 */
#include "tools/servers/server_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/platform/socket.h"

namespace servers {

namespace {
// Read end [0] is what InstallStopSignals returns; write end [1] is written by OnStopSignal; both
// stay -1 until the pipe exists.
int g_stopPipe[2] = {-1, -1};

// Calls only write(), which may be used inside a signal handler; the pipe is nonblocking, so the
// handler never waits.
void OnStopSignal(int) {
  const char byte = 1;
  // Nothing to do if the pipe is full: the server is stopping already.
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
}
}  // namespace

namespace {
std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}
}  // namespace

bool CArguments::Load(int argc, char** argv, std::string* error) {
  m_texts.clear();
  for (int i = 0; i < argc; ++i) {
    // Index 0 is copied as is, so the program name stays first even if it reads "--config".
    if (i == 0 || std::strcmp(argv[i], "--config") != 0) {
      m_texts.push_back(argv[i]);
      continue;
    }
    if (++i >= argc) {
      *error = "--config needs a file";
      return false;
    }
    std::ifstream in(argv[i]);
    if (!in) {
      *error = std::string("cannot read ") + argv[i];
      return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      line = Trimmed(line.substr(0, line.find('#')));
      if (line.empty()) continue;
      const size_t equals = line.find('=');
      const std::string name = Trimmed(line.substr(0, equals));
      if (name.empty() || name.find_first_of(" \t") != std::string::npos || name[0] == '-') {
        *error = std::string(argv[i]) + ":" + std::to_string(number) + ": not NAME = VALUE";
        return false;
      }
      m_texts.push_back("--" + name);
      if (equals != std::string::npos) m_texts.push_back(Trimmed(line.substr(equals + 1)));
    }
  }
  m_pointers.clear();
  // Pointers are taken only once m_texts is complete, since later growth could reallocate its
  // strings; the trailing nullptr mirrors argv and Count() leaves it out.
  for (std::string& text : m_texts) m_pointers.push_back(&text[0]);
  m_pointers.push_back(nullptr);
  return true;
}

bool ParseEndpoint(const char* text, Endpoint* endpoint, bool allowAnyPort) {
  const char* colon = text ? std::strrchr(text, ':') : nullptr;
  // strrchr finds the last colon; at most 15 address characters fit the 16-byte buffer with its
  // terminator.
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
  // Writes to a closed connection then fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return g_stopPipe[0];
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only raises when the soft limit is below the hard one; a failing setrlimit is ignored.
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
