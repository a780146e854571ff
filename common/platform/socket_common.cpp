// The parts of the socket layer that are the same on both systems.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstring>

#include "common/platform/event.h"
#include "common/platform/socket.h"

namespace platform {

// One bounded wait on a single socket (defined per system): 1 ready, 0 time-out, -1 error.
int PollSocketOnce(NativeSocket s, uint32_t timeoutMs, bool forWrite);

// Closes the socket held now, if any, before taking s, so Close is Reset with no argument and a
// move-assignment closes the target's old socket.
void Socket::Reset(NativeSocket s) {
  if (m_socket != kInvalidSocket) CloseNativeSocket(m_socket);
  m_socket = s;
}

// Polls in slices so that a cancel flag is seen between them: with a cancel flag a 100 ms wait is
// up to ten 10 ms polls; without one it is a single poll for the whole remaining time.
static WaitResult WaitSliced(NativeSocket s, uint32_t timeoutMs, const std::atomic<bool>* cancel,
                             bool forWrite) {
  if (s == kInvalidSocket) return WaitResult::kError;
  const uint32_t start = TickCount();
  for (;;) {
    if (cancel && cancel->load()) return WaitResult::kCancelled;
    // Unsigned subtraction keeps the elapsed time right across the 32-bit tick wrap.
    uint32_t spent = TickCount() - start;
    if (spent >= timeoutMs) {
      // One last look, so that a zero time-out still reports a socket that is ready now.
      int r = PollSocketOnce(s, 0, forWrite);
      return r > 0 ? WaitResult::kReady : r < 0 ? WaitResult::kError : WaitResult::kTimeout;
    }
    uint32_t slice = timeoutMs - spent;
    if (cancel && slice > kCancelSliceMs) slice = kCancelSliceMs;
    int r = PollSocketOnce(s, slice, forWrite);
    if (r > 0) return WaitResult::kReady;
    if (r < 0) return WaitResult::kError;
  }
}

WaitResult WaitReadable(NativeSocket s, uint32_t timeoutMs, const std::atomic<bool>* cancel) {
  return WaitSliced(s, timeoutMs, cancel, false);
}

WaitResult WaitWritable(NativeSocket s, uint32_t timeoutMs, const std::atomic<bool>* cancel) {
  return WaitSliced(s, timeoutMs, cancel, true);
}

bool ParseIpv4(const char* text, uint32_t* addressNet) {
  if (!text) return false;
  uint32_t parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (value > 255) return false;
      ++p;
    }
    parts[i] = value;
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  // Copying the bytes in text order puts the first part at the lowest address, which is network
  // order on any host.
  unsigned char bytes[4] = {
      static_cast<unsigned char>(parts[0]), static_cast<unsigned char>(parts[1]),
      static_cast<unsigned char>(parts[2]), static_cast<unsigned char>(parts[3])};
  std::memcpy(addressNet, bytes, 4);
  return true;
}

void FormatIpv4(uint32_t addressNet, char* out, size_t size) {
  unsigned char b[4];
  // Reads the bytes in memory order, the reverse of the parse; snprintf cuts the text to size.
  std::memcpy(b, &addressNet, 4);
  std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool ResolveFirstIpv4(const char* name, uint32_t* addressNet) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  // Asks for IPv4 results only and keeps the first AF_INET entry, whose address is already in
  // network order.
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* i = list; i; i = i->ai_next) {
    if (i->ai_family == AF_INET) {
      *addressNet = reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

}  // namespace platform
