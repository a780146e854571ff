// BSD sockets for the native build.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "common/platform/socket.h"

namespace platform {

int PollSocketOnce(NativeSocket s, uint32_t timeoutMs, bool forWrite);

// The address is stored as given, already in network order; only the port is converted from host
// order.
static sockaddr_in MakeAddress(uint32_t addressNet, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addressNet;
  a.sin_port = htons(port);
  return a;
}

void CloseNativeSocket(NativeSocket s) {
  if (s != kInvalidSocket) close(s);
}

// BSD sockets need no start, so every SocketsReference counts as held.
bool StartSockets() { return true; }
void StopSockets() {}

// SOCK_CLOEXEC keeps the descriptor out of programs the process later execs; a failed socket()
// gives -1, which is kInvalidSocket.
Socket OpenUdpSocket() { return Socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }
Socket OpenTcpSocket() { return Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool BindIpv4(NativeSocket s, uint32_t addressNet, uint16_t port) {
  sockaddr_in a = MakeAddress(addressNet, port);
  return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool LocalEndpoint(NativeSocket s, uint32_t* addressNet, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Either out pointer may be null to skip that half of the endpoint.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  if (addressNet) *addressNet = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return true;
}

void ShutdownSocket(NativeSocket s) { shutdown(s, SHUT_RDWR); }

bool SetNonBlocking(NativeSocket s, bool on) {
  // Reads the current flags and changes only O_NONBLOCK, leaving the others as they were.
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

bool SetReuseAddress(NativeSocket s) {
  int one = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

int SendTo(NativeSocket s, uint32_t addressNet, uint16_t port, const void* data, size_t length) {
  sockaddr_in a = MakeAddress(addressNet, port);
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
  ssize_t n = sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n < 0 ? -1 : static_cast<int>(n);
}

int ReceiveFrom(NativeSocket s, void* buffer, size_t capacity, uint32_t* sourceNet,
                uint16_t* sourcePort) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // With MSG_TRUNC the result is the datagram's whole length: a datagram longer than the buffer
  // is an error, as Windows Sockets report it, rather than its first bytes.
  ssize_t n = recvfrom(s, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
  // With MSG_TRUNC a 1500-byte datagram read into a 1024-byte buffer returns 1500, which exceeds
  // capacity and so gives -1; the datagram is consumed either way.
  if (n < 0 || static_cast<size_t>(n) > capacity) return -1;
  if (sourceNet) *sourceNet = a.sin_addr.s_addr;
  if (sourcePort) *sourcePort = ntohs(a.sin_port);
  return static_cast<int>(n);
}

bool ListenTcp(NativeSocket s, int backlog) { return listen(s, backlog) == 0; }

Socket AcceptConnection(NativeSocket listener) {
  // The peer address is not asked for; a failed accept4 returns -1, which makes an invalid Socket.
  return Socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

int SendStream(NativeSocket s, const void* data, size_t length) {
  ssize_t n = send(s, data, length, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int ReceiveStream(NativeSocket s, void* buffer, size_t capacity) {
  ssize_t n = recv(s, buffer, capacity, 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

int PollSocketOnce(NativeSocket s, uint32_t timeoutMs, bool forWrite) {
  pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int r = poll(&p, 1, static_cast<int>(timeoutMs));
  // An interrupted poll counts as a time-out, so WaitSliced's loop recomputes the time left and
  // polls again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // An error or hang-up counts as ready: the next receive or send reports it.
  return 1;
}

bool ConnectTcp(NativeSocket s, uint32_t addressNet, uint16_t port, uint32_t timeoutMs,
                const std::atomic<bool>* cancel) {
  // The socket goes non-blocking first so connect returns at once; EINPROGRESS means the handshake
  // continues and writability marks its end.
  if (!SetNonBlocking(s, true)) return false;
  sockaddr_in a = MakeAddress(addressNet, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (WaitWritable(s, timeoutMs, cancel) != WaitResult::kReady) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // Writable only says the attempt finished; SO_ERROR holds its outcome, for example a refused
  // connection, with zero for success.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

bool LastErrorWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool HostName(char* buffer, size_t size) {
  // gethostname need not terminate a name that fills the buffer, so the last byte is set to NUL.
  if (size == 0 || gethostname(buffer, size) != 0) return false;
  buffer[size - 1] = '\0';
  return true;
}

// Records whether SIGPIPE was already pending before blocking it, so the destructor drains only
// signals raised while this object lived.
ScopedNoSigpipe::ScopedNoSigpipe() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  m_wasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  // m_blocked is true only when this call added the block, so a thread that had SIGPIPE blocked
  // already keeps it blocked afterwards.
  m_blocked = pthread_sigmask(SIG_BLOCK, &pipe, &old) == 0 && !sigismember(&old, SIGPIPE);
}

ScopedNoSigpipe::~ScopedNoSigpipe() {
  // Consume a SIGPIPE raised meanwhile, unless one was pending before we came.
  if (!m_wasPending) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    // A zero time-out makes sigtimedwait take a pending SIGPIPE without waiting; the loop ends
    // when none is left.
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  if (m_blocked) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  }
}

}  // namespace platform
