// A thin layer over IPv4 sockets: Windows Sockets in the Windows build, BSD sockets natively.
// Addresses cross this interface as 32-bit values in network byte order and ports in host order,
// so callers never see sockaddr. Every blocking wait takes a cancel flag and wakes within
// kCancelSliceMs of it being set, so that a stopping owner never has to kill a thread that sits in
// a long receive or TLS wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeSocket = uintptr_t;  // SOCKET
constexpr NativeSocket kInvalidSocket = ~static_cast<uintptr_t>(0);
#else
using NativeSocket = int;
constexpr NativeSocket kInvalidSocket = -1;
#endif

// How often a waiting thread looks at its cancel flag.
constexpr uint32_t kCancelSliceMs = 10;

// Owns one socket; closed exactly once, in Close or the destructor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : m_socket(s) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : m_socket(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  NativeSocket Get() const { return m_socket; }
  bool Valid() const { return m_socket != kInvalidSocket; }
  NativeSocket Release() {
    NativeSocket s = m_socket;
    m_socket = kInvalidSocket;
    return s;
  }
  void Reset(NativeSocket s = kInvalidSocket);
  void Close() { Reset(); }

 private:
  NativeSocket m_socket = kInvalidSocket;
};

void CloseNativeSocket(NativeSocket s);

// Windows: WSAStartup 2.2 / WSACleanup. Natively always true / nothing.
bool StartSockets();
void StopSockets();

// One start of Windows Sockets, held for as long as the object lives: a library holds one for as
// long as it has sockets, so that it never depends on its host process having started Windows
// Sockets (nor on the host not cleaning up while the library works). Natively nothing.
class SocketsReference {
 public:
  SocketsReference() : m_held(StartSockets()) {}
  ~SocketsReference() {
    if (m_held) StopSockets();
  }
  SocketsReference(const SocketsReference&) = delete;
  SocketsReference& operator=(const SocketsReference&) = delete;
  bool Held() const { return m_held; }

 private:
  bool m_held;
};

Socket OpenUdpSocket();
Socket OpenTcpSocket();

// Binds to addressNet (network order; 0 = any) and port (host order; 0 = system's choice).
bool BindIpv4(NativeSocket s, uint32_t addressNet, uint16_t port);
// The bound address and port of a socket.
bool LocalEndpoint(NativeSocket s, uint32_t* addressNet, uint16_t* port);
void ShutdownSocket(NativeSocket s);
bool SetNonBlocking(NativeSocket s, bool on);
bool SetReuseAddress(NativeSocket s);

// One datagram; the byte count sent, or -1.
int SendTo(NativeSocket s, uint32_t addressNet, uint16_t port, const void* data, size_t length);
// One datagram; the byte count (0 for an empty datagram), or -1, also for a datagram longer than
// the buffer (dropped whole in both builds). Source may be null.
int ReceiveFrom(NativeSocket s, void* buffer, size_t capacity, uint32_t* sourceNet,
                uint16_t* sourcePort);
// A listening TCP socket's queue and the next connection on it (invalid when none).
bool ListenTcp(NativeSocket s, int backlog);
Socket AcceptConnection(NativeSocket listener);

// Stream transfer on a connected socket: bytes moved, 0 at orderly close, -1 on error.
int SendStream(NativeSocket s, const void* data, size_t length);
int ReceiveStream(NativeSocket s, void* buffer, size_t capacity);

enum class WaitResult { kReady, kTimeout, kError, kCancelled };

// Waits until the socket is readable (or writable) at most timeoutMs. A set cancel flag ends the
// wait within kCancelSliceMs. cancel may be null.
WaitResult WaitReadable(NativeSocket s, uint32_t timeoutMs, const std::atomic<bool>* cancel);
WaitResult WaitWritable(NativeSocket s, uint32_t timeoutMs, const std::atomic<bool>* cancel);

// Connects a TCP socket without blocking longer than timeoutMs or past a cancel; the socket is
// left in non-blocking mode.
bool ConnectTcp(NativeSocket s, uint32_t addressNet, uint16_t port, uint32_t timeoutMs,
                const std::atomic<bool>* cancel);

// True for the "try again later" error of a non-blocking socket.
bool LastErrorWouldBlock();

// Host name into a buffer of `size` bytes, NUL-terminated.
bool HostName(char* buffer, size_t size);
// First IPv4 address the name resolves to (network order).
bool ResolveFirstIpv4(const char* name, uint32_t* addressNet);

// Strict dotted-quad parsing ("a.b.c.d", each 0..255) and formatting ("%u.%u.%u.%u").
bool ParseIpv4(const char* text, uint32_t* addressNet);
void FormatIpv4(uint32_t addressNet, char* out, size_t size);

// While alive, a write to a connection the peer has closed fails with an error instead of
// raising SIGPIPE and ending the host process (natively; Windows has no such signal). For code
// such as OpenSSL's socket writes that cannot pass MSG_NOSIGNAL. Per thread.
class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe();
  ~ScopedNoSigpipe();
  ScopedNoSigpipe(const ScopedNoSigpipe&) = delete;
  ScopedNoSigpipe& operator=(const ScopedNoSigpipe&) = delete;

 private:
  bool m_blocked = false;
  bool m_wasPending = false;
};

}  // namespace platform
