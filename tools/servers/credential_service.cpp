/*
 * Serves credential requests over TLS with a pool of worker threads, each running its own epoll
 * loop over non-blocking connections. Serve hands each accepted socket round-robin to a worker
 * through a mutex-guarded inbox and an eventfd wake-up. From then on the worker alone owns the
 * connection and drives it in Step through handshake, request, then answer or hold, until it
 * answers, fails, runs past its deadline or is evicted. A request is accepted when its 40-byte
 * password equals the hex SHA-1 of its 40-byte user name followed by the shared key. Destroying
 * the service stops and joins every worker.
 */
#include "tools/servers/credential_service.h"

#include <errno.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/platform/event.h"
#include "common/platform/periods.h"
#include "p2p/wire/message.h"
#include "tools/servers/server_common.h"

namespace servers {

namespace {

namespace wire = p2p::wire;

// How often a worker looks for connections past their deadline.
constexpr uint32_t kDeadlineScanMs = 100;

// Shuts TLS down before freeing, so a connection ending here sends close_notify; SSL_shutdown's
// result is not checked.
struct SslFree {
  void operator()(SSL* p) const {
    SSL_shutdown(p);
    SSL_free(p);
  }
};

// Written once at start-up, before any client thread runs.
char g_sharedKey[p2p::wire::kSharedKeyLength + 1] = {};

}  // namespace

// Requires exactly kSharedKeyLength hex digits in any case and stores them lowercased; a rejected
// argument leaves the stored key unchanged.
bool UseSharedKey(const char* hex128) {
  if (std::strlen(hex128) != p2p::wire::kSharedKeyLength ||
      std::strspn(hex128, "0123456789abcdefABCDEF") != p2p::wire::kSharedKeyLength)
    return false;
  for (size_t i = 0; i < p2p::wire::kSharedKeyLength; ++i)
    g_sharedKey[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(hex128[i])));
  return true;
}

// Concatenates the 40 user-name bytes with the configured key, or kSharedKey while none is set,
// takes the SHA-1 and compares its 40 lowercase hex digits with the password bytes, so an
// uppercase-hex password never matches.
bool PasswordMatchesUserName(const uint8_t* userName40, const uint8_t* password40) {
  char text[40 + p2p::wire::kSharedKeyLength];
  std::memcpy(text, userName40, 40);
  std::memcpy(text + 40, g_sharedKey[0] ? g_sharedKey : p2p::wire::kSharedKey,
              p2p::wire::kSharedKeyLength);
  uint8_t digest[20];
  p2p::wire::Sha1(text, sizeof text, digest);
  char hex[41];
  // Each snprintf writes two digits and a terminator; the last terminator lands in hex[40], which
  // memcmp does not reach.
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::memcmp(hex, password40, 40) == 0;
}

// One thread's epoll loop and the connections it owns; other threads touch only the inbox, under
// m_inboxMutex, and m_stopping.
class CCredentialService::Worker {
 public:
  Worker(SSL_CTX* context, CredentialMode mode, int stopFd, const AcceptedFn* onAccepted,
         size_t maxConnections)
      : m_context(context),
        m_mode(mode),
        m_stopFd(stopFd),
        m_onAccepted(onAccepted),
        m_maxConnections(maxConnections) {}

  // Setting m_stopping before the wake makes the loop exit on its next check; the descriptors
  // close only after the join, because the thread waits on them until then.
  ~Worker() {
    m_stopping.store(true);
    Wake();
    if (m_thread.joinable()) m_thread.join();
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
  }

  // The marks' addresses, not their values, tell the wake and stop descriptors apart from
  // Connection pointers in epoll events. The stop descriptor is shared by all workers and only
  // watched, never read, here, so it stays readable for each of them.
  bool Start() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) return false;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &m_wakeMark;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e) != 0) return false;
    if (m_stopFd >= 0) {
      e.data.ptr = &m_stopMark;
      if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stopFd, &e) != 0) return false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
  }

  // Testing m_stopping under the mutex that Run holds while clearing the inbox means a socket is
  // either queued before that final clear or refused; on false it is not queued.
  bool Hand(platform::Socket client, const char* where) {
    {
      std::lock_guard<std::mutex> lock(m_inboxMutex);
      if (m_stopping.load()) return false;
      m_inbox.emplace_back(std::move(client), where);
    }
    Wake();
    return true;
  }

 private:
  enum class Phase { kHandshake, kRequest, kAnswer, kHold };

  // A std::list keeps each Connection's address, which epoll holds as its data, fixed while others
  // are added and erased; `self` lets a connection erase itself in constant time.
  struct Connection {
    platform::Socket socket;
    std::unique_ptr<SSL, SslFree> ssl;
    std::string where;
    Phase phase = Phase::kHandshake;
    // A connection is overdue once now - arrivedAt reaches waitMs; the unsigned subtraction stays
    // correct when the tick count wraps.
    uint32_t arrivedAt = 0;
    uint32_t waitMs = 0;
    // The epoll interest currently registered, so Want skips changes that would change nothing.
    uint32_t events = 0;
    size_t answerLength = 0;
    uint8_t answer[wire::kMaxMessageSize];
    std::list<Connection>::iterator self;
  };

  // An eventfd adds each write to its counter, so several wakes before the loop reads it collapse
  // into one readable event.
  void Wake() {
    const uint64_t one = 1;
    if (m_wake >= 0) {
      ssize_t ignored = write(m_wake, &one, sizeof one);
      (void)ignored;
    }
  }

  void Run() {
    epoll_event events[64];
    uint32_t lastScan = platform::TickCount();
    while (!m_stopping.load()) {
      // With no connections there is no deadline to check, so the wait lasts until a wake, a stop
      // or an error.
      const int timeout = m_connections.empty() ? -1 : static_cast<int>(kDeadlineScanMs);
      const int n = epoll_wait(m_epoll, events, 64, timeout);
      // On EINTR n is negative, so the event loop below does nothing and the next round waits
      // again.
      if (n < 0 && errno != EINTR) break;
      bool takeInbox = false;
      for (int i = 0; i < n; ++i) {
        void* mark = events[i].data.ptr;
        if (mark == &m_stopMark) {
          // A stop only sets the flag; the loop ends after this round.
          m_stopping.store(true);
        } else if (mark == &m_wakeMark) {
          uint64_t count;
          ssize_t ignored = read(m_wake, &count, sizeof count);
          (void)ignored;
          takeInbox = true;
        } else {
          Step(*static_cast<Connection*>(mark));
        }
      }
      // New connections may push out old ones, so they come after this round's events, which
      // may still name those.
      if (takeInbox) TakeInbox();
      const uint32_t now = platform::TickCount();
      // Deadlines are checked at most once per kDeadlineScanMs, so a connection can outlive its
      // period by roughly one scan interval plus one wait.
      if (now - lastScan >= kDeadlineScanMs) {
        lastScan = now;
        EndOverdue(now);
      }
    }
    // Setting m_stopping again under the mutex refuses any Hand that races an exit caused by an
    // epoll error; queued sockets and open connections are destroyed on this thread.
    std::lock_guard<std::mutex> lock(m_inboxMutex);
    m_stopping.store(true);
    m_inbox.clear();
    m_connections.clear();
  }

  void TakeInbox() {
    std::vector<std::pair<platform::Socket, std::string>> arrived;
    {
      std::lock_guard<std::mutex> lock(m_inboxMutex);
      // Swapping empties the inbox under the lock in constant time; the sockets are then set up
      // without holding it.
      arrived.swap(m_inbox);
    }
    for (auto& entry : arrived) {
      // At the cap each arrival pushes one connection out; the cap is kMaxConnections divided by
      // the worker count, rounded down, so 1024 over 8 workers gives 128 each.
      if (m_connections.size() >= m_maxConnections) {
        // The oldest connection has had the longest to say something; it is the likeliest idle.
        Connection& oldest = m_connections.front();
        Log("evicted at=%s after=%ums", oldest.where.c_str(),
            platform::TickCount() - oldest.arrivedAt);
        End(oldest);
      }
      Add(std::move(entry.first), std::move(entry.second));
    }
  }

  void Add(platform::Socket socket, std::string where) {
    platform::SetNonBlocking(socket.Get(), true);
    m_connections.emplace_back();
    Connection& c = m_connections.back();
    // `self` is set before anything can erase the connection.
    c.self = std::prev(m_connections.end());
    c.socket = std::move(socket);
    c.where = std::move(where);
    c.arrivedAt = platform::TickCount();
    // The deadline counts from arrival and covers handshake, request and answer together.
    c.waitMs = platform::Period(kClientWaitMs);
    c.ssl.reset(SSL_new(m_context));
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &c;
    // On any setup failure the connection is erased before it is in the epoll set; ERR_clear_error
    // keeps the failure out of this thread's OpenSSL error queue, where a later SSL_get_error
    // would see it.
    if (!c.ssl || !SSL_set_fd(c.ssl.get(), c.socket.Get()) ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.socket.Get(), &e) != 0) {
      ERR_clear_error();
      m_connections.erase(c.self);
      return;
    }
    c.events = EPOLLIN;
    // Starts the handshake at once instead of waiting for the next epoll round.
    Step(c);
  }

  // `c` dangles after End, so every caller returns straight away, as Step does with `return
  // End(c)`.
  void End(Connection& c) {
    // Closing the socket takes it out of the epoll set.
    m_connections.erase(c.self);
  }

  void EndOverdue(uint32_t now) {
    // The iterator moves on before End erases the current element, keeping the loop valid.
    for (auto i = m_connections.begin(); i != m_connections.end();) {
      Connection& c = *i++;
      // Answering and held connections end without a log line; only the handshake and request
      // phases are logged.
      if (now - c.arrivedAt < c.waitMs) continue;
      if (c.phase == Phase::kHandshake) {
        Log("handshake failed at=%s", c.where.c_str());
      } else if (c.phase == Phase::kRequest) {
        Log("no request at=%s", c.where.c_str());
      }
      End(c);
    }
  }

  // Drives one connection as far as it goes without waiting.
  void Step(Connection& c) {
    // A completed phase moves to the next and loops; when a call cannot finish, SSL_get_error says
    // whether to wait for reading or writing, and any other outcome ends the connection.
    SSL* ssl = c.ssl.get();
    for (;;) {
      int r = 0;
      uint8_t request[4096];
      switch (c.phase) {
        case Phase::kHandshake:
          r = SSL_accept(ssl);
          if (r == 1) {
            c.phase = Phase::kRequest;
            continue;
          }
          break;
        case Phase::kRequest:
          r = SSL_read(ssl, request, sizeof request);
          if (r > 0) {
            // Each successful read is taken as one whole message; OnRequest either moves the phase
            // on or the connection ends.
            if (!OnRequest(c, request, static_cast<size_t>(r))) return End(c);
            continue;
          }
          break;
        case Phase::kAnswer:
          r = SSL_write(ssl, c.answer, static_cast<int>(c.answerLength));
          // The connection ends after the first successful write of the answer.
          if (r > 0) return End(c);
          break;
        case Phase::kHold:
          // Hold the connection without a word until the client gives up.
          r = SSL_read(ssl, request, sizeof request);
          // Data from a held client is read and discarded.
          if (r > 0) continue;
          break;
      }
      // ERR_clear_error comes after SSL_get_error, so no stale queue entry affects the next
      // connection's result on this thread.
      const int error = SSL_get_error(ssl, r);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) return Want(c, EPOLLIN);
      if (error == SSL_ERROR_WANT_WRITE) return Want(c, EPOLLOUT);
      if (c.phase == Phase::kHandshake) {
        Log("handshake failed at=%s", c.where.c_str());
      } else if (c.phase == Phase::kRequest) {
        Log("no request at=%s", c.where.c_str());
      }
      return End(c);
    }
  }

  // Switches the single epoll interest between reading and writing; a failed change ends the
  // connection, so callers must not touch `c` afterwards.
  void Want(Connection& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event e{};
    e.events = events;
    e.data.ptr = &c;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.socket.Get(), &e) != 0) return End(c);
    c.events = events;
  }

  // False when the connection ends here.
  bool OnRequest(Connection& c, const uint8_t* request, size_t length) {
    std::unique_ptr<wire::Message> message(new wire::Message);
    // Only a shared-secret request with 40-byte user name and password attributes can be accepted;
    // any other message of either family still gets an answer.
    if (!wire::ParseMessage(request, length, message.get()) ||
        (message->kind != wire::kKindFamily1 && message->kind != wire::kKindFamily2)) {
      Log("not a message at=%s", c.where.c_str());
      return false;
    }
    const wire::Attribute* user = wire::FindAttribute(*message, wire::kUserName);
    const wire::Attribute* pass = wire::FindAttribute(*message, wire::kPassword);
    const bool accepted = message->type == wire::kSharedSecretRequest && user && pass &&
                          user->length == 40 && pass->length == 40 &&
                          PasswordMatchesUserName(user->value, pass->value);
    char userText[41] = {};
    // The user name is logged only when it has at least 40 bytes, cut to its first 40; a shorter
    // one is logged empty.
    if (user && user->length >= 40) std::memcpy(userText, user->value, 40);
    Log("request id=%s type=%u family=%d user=%s accepted=%d at=%s", message->transactionId,
        message->type, message->kind, userText, accepted ? 1 : 0, c.where.c_str());
    if (m_mode == CredentialMode::kSilent) {
      c.phase = Phase::kHold;
      // Moves the deadline to one hold period after now by counting from arrival: arrival at tick
      // 1000, now 1300 and a hold of 5000 give waitMs 5300, so the connection ends at tick 6300.
      c.waitMs = platform::TickCount() - c.arrivedAt + platform::Period(kSilentHoldMs);
      return true;
    }
    // The wrong-type mode logs the real verdict but always answers with the error type.
    const bool answerAccepted = accepted && m_mode == CredentialMode::kNormal;
    // The callback runs on worker threads, possibly on several at once.
    if (answerAccepted && *m_onAccepted) (*m_onAccepted)(userText, message->kind);
    const uint16_t type =
        answerAccepted ? wire::kSharedSecretResponse : wire::kSharedSecretResponse + 0x10;
    c.answerLength = wire::BuildMessage(message->kind, type, message->transactionId, nullptr, 0,
                                        c.answer, sizeof c.answer);
    c.phase = Phase::kAnswer;
    // A zero length means BuildMessage could not build the answer, and the connection ends.
    return c.answerLength != 0;
  }

  SSL_CTX* m_context;
  CredentialMode m_mode;
  int m_stopFd;
  const AcceptedFn* m_onAccepted;
  size_t m_maxConnections;
  int m_epoll = -1;
  int m_wake = -1;
  char m_wakeMark = 0;
  char m_stopMark = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
  std::mutex m_inboxMutex;
  std::vector<std::pair<platform::Socket, std::string>> m_inbox;
  // In order of arrival; touched only by the worker's thread.
  std::list<Connection> m_connections;
};

CCredentialService::CCredentialService(SSL_CTX* context, CredentialMode mode, int stopFd,
                                       AcceptedFn onAccepted, unsigned workers)
    : m_onAccepted(std::move(onAccepted)) {
  // Zero asks for one worker per hardware thread, and at least one when that count is unknown.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  RaiseDescriptorLimit();
  for (unsigned i = 0; i < workers; ++i) {
    std::unique_ptr<Worker> w(
        new Worker(context, mode, stopFd, &m_onAccepted, kMaxConnections / workers));
    if (!w->Start()) {
      Log("credential service: cannot start worker %u", i);
      // Workers that did start stay in use; if none started, Serve refuses every client.
      break;
    }
    m_workers.push_back(std::move(w));
  }
}

// Clearing first destroys each Worker, stopping and joining its thread, while m_onAccepted, which
// they point at, still exists.
CCredentialService::~CCredentialService() { m_workers.clear(); }

bool CCredentialService::Serve(platform::Socket client, const char* where) {
  if (m_workers.empty()) return false;
  // fetch_add spreads clients round-robin; when the counter wraps, only the rotation shifts.
  const unsigned index = m_next.fetch_add(1) % m_workers.size();
  return m_workers[index]->Hand(std::move(client), where);
}

}  // namespace servers
