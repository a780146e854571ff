// Records a connection's notifications (copies of their payloads, which live only during the
// callback) so that a test waits for them with a bounded wait. A hook, when set, runs inside the
// callback on the library's thread, for tests that call the library back from there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/api/pontel.h"

namespace p2ptest {

struct Notification {
  int32_t result = 0;
  int type = -1;
  P2PS_TM_CANDIDATE candidate{};  // types 1 and 2 with a candidate
  intptr_t integer = 0;           // types 2 (results 1, 2) and 4
  P2PS_MEDIA_PACKET_RTP media{};  // type 5; payload pointer cleared
  uint8_t ftType = 0;             // type 6
  uint16_t ftSequence = 0;
  uint32_t ftFirst = 0;
  uint32_t ftSecond = 0;
  std::vector<uint8_t> bytes;     // media payload or file-transfer data
  std::vector<uint32_t> entries;  // file-transfer list
};

class NotificationRecorder {
 public:
  using Hook = std::function<void(const Notification&)>;

  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }

  void Record(int32_t result, P2PE_NOTIFY_TYPE type, void* payload) {
    Notification n;
    n.result = result;
    n.type = type;
    switch (type) {
      case P2PE_NOTIFY_LINK:
        if (payload) n.candidate = *static_cast<const P2PS_TM_CANDIDATE*>(payload);
        break;
      case P2PE_NOTIFY_GATHER:
        if (result == 0 && payload) {
          n.candidate = *static_cast<const P2PS_TM_CANDIDATE*>(payload);
        } else {
          n.integer = reinterpret_cast<intptr_t>(payload);
        }
        break;
      case P2PE_NOTIFY_CHANNEL_LOST:
        n.integer = reinterpret_cast<intptr_t>(payload);
        break;
      case P2PE_NOTIFY_MEDIA: {
        const auto* m = static_cast<const P2PS_MEDIA_PACKET_RTP*>(payload);
        n.media = *m;
        n.media.payload = nullptr;
        if (m->payload && m->payloadLength > 0)
          n.bytes.assign(m->payload, m->payload + m->payloadLength);
        break;
      }
      case P2PE_NOTIFY_FT: {
        const auto* f = static_cast<const P2PS_FT_PACKET_RTP*>(payload);
        n.ftType = f->type;
        n.ftSequence = f->sequence;
        if (f->type == P2P_FT_TYPE_DATA && f->body) {
          const auto* body = static_cast<const P2PS_FT_BODY_DATA*>(f->body);
          n.ftFirst = body->first;
          n.ftSecond = body->second;
          if (body->data && body->length > 0) n.bytes.assign(body->data, body->data + body->length);
        } else if (f->type == P2P_FT_TYPE_PAIR && f->body) {
          const auto* body = static_cast<const P2PS_FT_BODY_PAIR*>(f->body);
          n.ftFirst = body->first;
          n.ftSecond = body->second;
        } else if (f->type == P2P_FT_TYPE_LIST && f->body) {
          const auto* body = static_cast<const P2PS_FT_BODY_LIST*>(f->body);
          if (body->entries) n.entries.assign(body->entries, body->entries + body->count);
        }
        break;
      }
      default:
        break;
    }
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      hook = m_hook;
    }
    // Outside the lock: the hook may call the library, which may notify again.
    if (hook) hook(n);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(n));
    m_changed.notify_all();
  }

  // Waits until `count` notifications of the type (and result, unless -1) have arrived.
  bool WaitFor(int type, int result, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return CountLocked(type, result) >= count; });
  }
  size_t Count(int type, int result = -1) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(type, result);
  }
  // The i-th notification of the type (and result, unless -1); an empty one when missing.
  Notification Get(int type, int result = -1, size_t index = 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Notification& n : m_events) {
      if (n.type == type && (result < 0 || n.result == result) && index-- == 0) return n;
    }
    return Notification();
  }
  std::vector<Notification> All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::string Describe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const Notification& n : m_events) {
      out += "notification " + std::to_string(n.type) + " result " + std::to_string(n.result);
      if (n.candidate.name[0]) {
        out += std::string(" ") + n.candidate.name + " " + n.candidate.ip + ":" +
               std::to_string(n.candidate.port);
      }
      if (n.integer) out += " payload " + std::to_string(n.integer);
      out += "\n";
    }
    return out;
  }

 private:
  size_t CountLocked(int type, int result) const {
    size_t count = 0;
    for (const Notification& n : m_events) {
      if (n.type == type && (result < 0 || n.result == result)) ++count;
    }
    return count;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Notification> m_events;
  Hook m_hook;
};

// Recorders addressed by the callback's user value.
inline NotificationRecorder* g_recorders[8] = {};

inline void PONTEL_CALL RecordNotification(int32_t result, P2PE_NOTIFY_TYPE type, void* payload,
                                           int32_t user) {
  if (user >= 0 && user < 8 && g_recorders[user]) g_recorders[user]->Record(result, type, payload);
}

}  // namespace p2ptest
