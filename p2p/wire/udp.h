// The host's address, the port probe and UDP sends. Ports are probed from 34101 to 34999 so that
// firewalls can be opened for one known range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/socket.h"

namespace p2p::wire {

constexpr uint16_t kFirstProbePort = 34101;
constexpr uint16_t kLastProbePort = 34999;
// Longest dotted IPv4 text kept, without its NUL.
constexpr size_t kMaxAddressText = 19;
// The most bytes one IPv4 UDP datagram carries (65535 less the IP and UDP headers).
constexpr size_t kMaxDatagramBytes = 65507;

// The first IPv4 address of the host name as "%u.%u.%u.%u". Starts Windows Sockets for the
// duration of the look-up only; the rest of the library relies on the host process for that.
bool FindLocalAddress(char* out, size_t size);

// The first port of the range that the local address can be bound to, or 0 when none can.
// The port is free at the time of probing only; bind the real socket right afterwards.
uint16_t ProbeFreePort(const char* localIp);

// The probe and the bind of the real socket are two steps, and another process may take the
// probed port in between: the caller then probes again, at most this many times in all.
constexpr int kProbeAttempts = 5;

// A UDP socket bound to the local address and the port (0: a port the system chooses).
// Invalid on failure, including a local address that is not dotted IPv4 text.
platform::Socket OpenBoundUdpSocket(const char* localIp, uint16_t port);

// One datagram. Nothing is sent on an invalid socket or to an address that is not dotted text;
// the result only says whether more than 0 bytes went out.
bool SendDatagram(platform::NativeSocket s, uint32_t addressNet, uint16_t port, const void* data,
                  size_t length);
bool SendDatagram(platform::NativeSocket s, const char* address, uint16_t port, const void* data,
                  size_t length);

}  // namespace p2p::wire
