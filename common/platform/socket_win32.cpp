// Windows Sockets for the Windows build.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "common/platform/socket.h"

namespace platform {

// Waits up to timeoutMs for one socket and returns 1 when select reports it ready, 0 on timeout
// and -1 when select itself fails.
int PollSocketOnce(NativeSocket s, uint32_t timeoutMs, bool forWrite);

// addressNet is already in network byte order and is stored as given; only the host-order port
// goes through htons.
static sockaddr_in MakeAddress(uint32_t addressNet, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addressNet;
  a.sin_port = htons(port);
  return a;
}

void CloseNativeSocket(NativeSocket s) {
  // The kInvalidSocket check lets a never-opened or failed socket be passed here without calling
  // closesocket on it.
  if (s != kInvalidSocket) closesocket(static_cast<SOCKET>(s));
}

bool StartSockets() {
  WSADATA data;
  // Asks for Winsock 2.2. Each successful start has to be balanced by one StopSockets.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // If a different version was negotiated, the WSACleanup below balances the WSAStartup that did
  // succeed before reporting failure.
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return false;
  }
  return true;
}

void StopSockets() { WSACleanup(); }

// A failed socket() call still yields a Socket, wrapping INVALID_SOCKET.
Socket OpenUdpSocket() { return Socket(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }
Socket OpenTcpSocket() { return Socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

bool BindIpv4(NativeSocket s, uint32_t addressNet, uint16_t port) {
  sockaddr_in a = MakeAddress(addressNet, port);
  return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool LocalEndpoint(NativeSocket s, uint32_t* addressNet, uint16_t* port) {
  sockaddr_in a{};
  // len is in/out: getsockname is told the buffer size and writes back the size it filled.
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  // Either output may be null when the caller needs only the other.
  if (addressNet) *addressNet = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return true;
}

void ShutdownSocket(NativeSocket s) { shutdown(s, SD_BOTH); }

bool SetNonBlocking(NativeSocket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}

bool SetReuseAddress(NativeSocket s) {
  BOOL one = TRUE;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) ==
         0;
}

int SendTo(NativeSocket s, uint32_t addressNet, uint16_t port, const void* data, size_t length) {
  sockaddr_in a = MakeAddress(addressNet, port);
  int n = sendto(s, static_cast<const char*>(data), static_cast<int>(length), 0,
                 reinterpret_cast<sockaddr*>(&a), sizeof a);
  // SOCKET_ERROR becomes -1; callers use LastErrorWouldBlock to tell a full non-blocking socket
  // from a real error.
  return n == SOCKET_ERROR ? -1 : n;
}

int ReceiveFrom(NativeSocket s, void* buffer, size_t capacity, uint32_t* sourceNet,
                uint16_t* sourcePort) {
  sockaddr_in a{};
  int len = sizeof a;
  int n = recvfrom(s, static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                   reinterpret_cast<sockaddr*>(&a), &len);
  // On failure the source outputs are left unchanged.
  if (n == SOCKET_ERROR) return -1;
  if (sourceNet) *sourceNet = a.sin_addr.s_addr;
  if (sourcePort) *sourcePort = ntohs(a.sin_port);
  return n;
}

bool ListenTcp(NativeSocket s, int backlog) { return listen(s, backlog) == 0; }

Socket AcceptConnection(NativeSocket listener) {
  // The peer's address is not collected.
  return Socket(accept(listener, nullptr, nullptr));
}

int SendStream(NativeSocket s, const void* data, size_t length) {
  int n = send(s, static_cast<const char*>(data), static_cast<int>(length), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int ReceiveStream(NativeSocket s, void* buffer, size_t capacity) {
  int n = recv(s, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
  // A 0 from recv is passed through unchanged, so a closed stream returns 0 and is distinct from
  // an error (-1).
  return n == SOCKET_ERROR ? -1 : n;
}

int PollSocketOnce(NativeSocket s, uint32_t timeoutMs, bool forWrite) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(static_cast<SOCKET>(s), &errors);
  // Splits milliseconds into seconds and microseconds, e.g. 2500 ms becomes 2 s and 500000 µs.
  timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
  // A failed non-blocking connect shows up in the error set, not the write set.
  int r =
      forWrite ? select(0, nullptr, &set, &errors, &tv) : select(0, &set, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return -1;
  // select's count of ready sockets collapses to 1, so for a write wait a hit in the error set
  // looks the same as writability; ConnectTcp reads SO_ERROR for that reason.
  return r > 0 ? 1 : 0;
}

bool ConnectTcp(NativeSocket s, uint32_t addressNet, uint16_t port, uint32_t timeoutMs,
                const std::atomic<bool>* cancel) {
  // The socket stays non-blocking after this function returns, on every path.
  if (!SetNonBlocking(s, true)) return false;
  sockaddr_in a = MakeAddress(addressNet, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  // WSAEWOULDBLOCK means the connect is in progress; any other error fails at once.
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // Any result other than kReady ends the attempt with false.
  if (WaitWritable(s, timeoutMs, cancel) != WaitResult::kReady) return false;
  int error = 0;
  int len = sizeof error;
  // SO_ERROR carries the outcome of the pending connect; 0 means it connected.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) return false;
  return error == 0;
}

bool LastErrorWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

bool HostName(char* buffer, size_t size) {
  // size 0 is rejected first, so buffer[size - 1] below is never written out of range.
  if (size == 0 || gethostname(buffer, static_cast<int>(size)) != 0) return false;
  buffer[size - 1] = '\0';
  return true;
}

// Windows has no SIGPIPE, so this guard does nothing here.
ScopedNoSigpipe::ScopedNoSigpipe() {}
ScopedNoSigpipe::~ScopedNoSigpipe() {}

}  // namespace platform
