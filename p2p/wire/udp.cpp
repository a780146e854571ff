/*
 * Wraps the platform socket layer for the library's UDP needs: the host's IPv4 address, a port
 * probe over the fixed range, a bound socket and single datagram sends. ProbeFreePort closes its
 * probe socket before returning the port, so OpenBoundUdpSocket must follow it for that port to be
 * used.
 */
#include "p2p/wire/udp.h"

#include "common/platform/event.h"

namespace p2p::wire {

bool FindLocalAddress(char* out, size_t size) {
  if (!platform::StartSockets()) return false;
  bool found = false;
  char name[128];
  uint32_t address = 0;
  if (platform::HostName(name, sizeof name) && platform::ResolveFirstIpv4(name, &address)) {
    platform::FormatIpv4(address, out, size);
    found = true;
  }
  // Sockets are stopped whether or not the look-up succeeded, balancing the StartSockets above.
  platform::StopSockets();
  return found;
}

uint16_t ProbeFreePort(const char* localIp) {
  uint32_t address = 0;
  if (!platform::ParseIpv4(localIp, &address)) return 0;
  // Declared before the probe socket, so it is destroyed after it.
  const platform::SocketsReference sockets;  // the probe socket's own
  platform::Socket probe = platform::OpenUdpSocket();
  if (!probe.Valid()) return 0;
  // All 899 ports are tried in order, and the first one that binds wins.
  for (uint32_t port = kFirstProbePort; port <= kLastProbePort; ++port) {
    if (platform::BindIpv4(probe.Get(), address, static_cast<uint16_t>(port))) {
      platform::ShutdownSocket(probe.Get());
      probe.Close();
      // Gives the system a moment to let go of the port before the real socket binds it.
      platform::SleepMs(50);
      return static_cast<uint16_t>(port);
    }
  }
  return 0;
}

platform::Socket OpenBoundUdpSocket(const char* localIp, uint16_t port) {
  uint32_t address = 0;
  if (!platform::ParseIpv4(localIp, &address)) return platform::Socket();
  platform::Socket s = platform::OpenUdpSocket();
  // A socket that opens but fails to bind is closed, so the caller sees an invalid socket.
  if (s.Valid() && !platform::BindIpv4(s.Get(), address, port)) s.Close();
  return s;
}

bool SendDatagram(platform::NativeSocket s, uint32_t addressNet, uint16_t port, const void* data,
                  size_t length) {
  if (s == platform::kInvalidSocket) return false;
  // A partial send still counts as success; only a result of 0 or less is failure.
  return platform::SendTo(s, addressNet, port, data, length) > 0;
}

bool SendDatagram(platform::NativeSocket s, const char* address, uint16_t port, const void* data,
                  size_t length) {
  uint32_t addressNet = 0;
  if (!platform::ParseIpv4(address, &addressNet)) return false;
  return SendDatagram(s, addressNet, port, data, length);
}

}  // namespace p2p::wire
