// A connection's UDP socket and the thread that receives on it and hands every datagram to the
// connection's dispatch function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/eventthread/em_event_thread.h"
#include "common/platform/event.h"
#include "common/platform/socket.h"

namespace p2p::traversal {

constexpr size_t kReceiveBufferBytes = 32768;

// Called on the receive thread for each non-empty datagram; returns non-zero.
using DispatchFunction = uint32_t (*)(platform::NativeSocket s, uint32_t sourceNet,
                                      uint16_t sourcePort, const uint8_t* data, size_t length,
                                      void* connection);

class CReceiveLoop {
 public:
  CReceiveLoop() = default;
  ~CReceiveLoop() { Close(); }
  CReceiveLoop(const CReceiveLoop&) = delete;
  CReceiveLoop& operator=(const CReceiveLoop&) = delete;

  // Binds the connection socket to the local address and port (0: system's choice).
  bool Open(const char* localIp, uint16_t port);
  // Starts the receive thread. The thread polls its socket in short slices, so Close never has to
  // wait long or kill it.
  bool Start(DispatchFunction dispatch, void* connection);
  // Stops the thread (100 ms grace) and closes the socket and the trigger event.
  void Close();

  platform::NativeSocket Socket() const { return m_socket.load(); }
  uint32_t BoundAddress() const { return m_boundNet; }
  uint16_t BoundPort() const { return m_boundPort; }

 private:
  static uint32_t Handler(void* context, platform::EventHandle signalled);
  uint32_t ReceiveOne();

  // Windows Sockets stay started while the socket is open.
  std::unique_ptr<platform::SocketsReference> m_sockets;
  std::atomic<platform::NativeSocket> m_socket{platform::kInvalidSocket};
  uint32_t m_boundNet = 0;
  uint16_t m_boundPort = 0;
  std::unique_ptr<uint8_t[]> m_buffer;
  CEMEventThread m_thread;
  platform::EventHandle m_trigger = nullptr;
  std::atomic<bool> m_stopping{false};
  DispatchFunction m_dispatch = nullptr;
  void* m_connection = nullptr;
};

}  // namespace p2p::traversal
