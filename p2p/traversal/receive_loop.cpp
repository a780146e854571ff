#include "p2p/traversal/receive_loop.h"

#include <new>

#include "p2p/wire/udp.h"

namespace p2p::traversal {

namespace {
constexpr unsigned kThreadGraceMs = 100;
// How long one handler call waits for a datagram before it lets the thread look at its stop
// event; it stands in for the 10 ms pause after an empty receive.
constexpr uint32_t kReceiveSliceMs = 10;
}  // namespace

bool CReceiveLoop::Open(const char* localIp, uint16_t port) {
  Close();
  m_sockets.reset(new (std::nothrow) platform::SocketsReference);
  if (!m_sockets) return false;
  platform::Socket s = wire::OpenBoundUdpSocket(localIp, port);
  if (!s.Valid()) {
    m_sockets.reset();
    return false;
  }
  platform::LocalEndpoint(s.Get(), &m_boundNet, &m_boundPort);
  m_socket.store(s.Release());
  return true;
}

bool CReceiveLoop::Start(DispatchFunction dispatch, void* connection) {
  if (m_socket.load() == platform::kInvalidSocket || m_thread.IsRunning()) return false;
  m_dispatch = dispatch;
  m_connection = connection;
  if (!m_buffer) m_buffer.reset(new (std::nothrow) uint8_t[kReceiveBufferBytes]);
  if (!m_buffer) return false;
  m_stopping.store(false);
  if (!m_trigger) m_trigger = platform::CreateEventObject(true, false);
  if (!m_trigger || !m_thread.Start(&m_trigger, &CReceiveLoop::Handler, this)) return false;
  platform::SetEventObject(m_trigger);
  return true;
}

void CReceiveLoop::Close() {
  m_stopping.store(true);
  m_thread.Stop(kThreadGraceMs);
  if (m_trigger) {
    platform::CloseEventObject(m_trigger);
    m_trigger = nullptr;
  }
  platform::CloseNativeSocket(m_socket.exchange(platform::kInvalidSocket));
  m_sockets.reset();
  m_boundNet = 0;
  m_boundPort = 0;
}

uint32_t CReceiveLoop::Handler(void* context, platform::EventHandle) {
  return static_cast<CReceiveLoop*>(context)->ReceiveOne();
}

uint32_t CReceiveLoop::ReceiveOne() {
  const platform::NativeSocket s = m_socket.load();
  platform::WaitResult w = platform::WaitReadable(s, kReceiveSliceMs, &m_stopping);
  if (w == platform::WaitResult::kError) {
    // Receive errors never end the loop.
    platform::SleepMs(kReceiveSliceMs);
    return 1;
  }
  if (w != platform::WaitResult::kReady) return 1;
  uint32_t sourceNet = 0;
  uint16_t sourcePort = 0;
  int n = platform::ReceiveFrom(s, m_buffer.get(), kReceiveBufferBytes, &sourceNet, &sourcePort);
  // An empty datagram carries nothing to dispatch.
  if (n >= 1 && m_dispatch) {
    m_dispatch(s, sourceNet, sourcePort, m_buffer.get(), static_cast<size_t>(n), m_connection);
  }
  return 1;
}

}  // namespace p2p::traversal
