#include "tools/servers/relay_engine.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/platform/event.h"
#include "common/platform/periods.h"
#include "common/platform/socket.h"
#include "p2p/wire/message.h"
#include "tools/servers/server_common.h"

namespace servers {

namespace {

namespace wire = p2p::wire;

// An allocation not refreshed for this long is released (the LIFETIME the library asks for).
constexpr uint32_t kLifetimeMs = 120000;
// User names accepted over TLS are remembered this long; the library allocates or connects right
// after its exchange.
constexpr uint32_t kAcceptedUserMs = 600000;
// Datagrams taken from one socket per wake-up: enough to spread a system call over many, few
// enough that one busy pair does not starve the others.
constexpr unsigned kBatch = 16;
constexpr size_t kDatagramSize = 65536;

const char kUnknownUser[] = "401";     // USERNAME never accepted over TLS
const char kMissingUser[] = "432";     // no USERNAME
const char kNotOwner[] = "437";        // request about an allocation from someone else
const char kQuotaReached[] = "486";    // --max-allocations reached
const char kBadDestination[] = "400";  // DESTINATION-ADDRESS missing or unreadable

struct Address {
  uint32_t net = 0;
  uint16_t port = 0;
  bool operator==(const Address& o) const { return net == o.net && port == o.port; }
  bool operator!=(const Address& o) const { return !(*this == o); }
  std::string Text() const {
    char text[32];
    FormatEndpoint(net, port, text, sizeof text);
    return text;
  }
};

Address FromSockaddr(const sockaddr_in& a) { return Address{a.sin_addr.s_addr, ntohs(a.sin_port)}; }

sockaddr_in ToSockaddr(const Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = a.net;
  s.sin_port = htons(a.port);
  return s;
}

bool SetReusePort(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

// UDP sockets and a listening TCP socket on one address and port.
struct Binding {
  std::vector<platform::Socket> udp;
  platform::Socket tcp;
  Address address;
};

// Binds `udpCount` UDP sockets (several share the port, the kernel spreads the senders over
// them) and a TCP listener on the same port; with port 0, tries ports the system gives the first
// UDP socket until the TCP socket can have the same one.
bool Bind(uint32_t net, uint16_t port, unsigned udpCount, Binding* b) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::vector<platform::Socket> udp;
    udp.push_back(platform::OpenUdpSocket());
    platform::Socket tcp = platform::OpenTcpSocket();
    uint16_t bound = 0;
    if (!udp[0].Valid() || !tcp.Valid() || (udpCount > 1 && !SetReusePort(udp[0].Get())) ||
        !platform::BindIpv4(udp[0].Get(), net, port) ||
        !platform::LocalEndpoint(udp[0].Get(), nullptr, &bound)) {
      return false;
    }
    platform::SetReuseAddress(tcp.Get());
    if (!platform::BindIpv4(tcp.Get(), net, bound) || !platform::ListenTcp(tcp.Get(), 128)) {
      if (port != 0) return false;
      continue;
    }
    for (unsigned i = 1; i < udpCount; ++i) {
      platform::Socket more = platform::OpenUdpSocket();
      if (!more.Valid() || !SetReusePort(more.Get()) ||
          !platform::BindIpv4(more.Get(), net, bound)) {
        return false;
      }
      udp.push_back(std::move(more));
    }
    for (auto& s : udp) platform::SetNonBlocking(s.Get(), true);
    platform::SetNonBlocking(tcp.Get(), true);
    b->udp = std::move(udp);
    b->tcp = std::move(tcp);
    b->address = Address{net, bound};
    return true;
  }
  return false;
}

struct Allocation;

// What an epoll event points at.
struct Watch {
  enum Kind { kStop, kOwnUdp, kOwnTcp, kRelayedUdp, kRelayedTcp } kind;
  int fd;
  Allocation* allocation;
};

struct Allocation {
  Binding relayed;
  std::string relayedText;
  char userName[41] = {};
  // Where the allocate request came from; immutable once the allocation is shared.
  Address allocatedFrom;
  // Only the worker that made the allocation touches the fields below, except refreshedAt.
  Address owner;
  bool ownerFixed = false;
  bool haveDestination = false;
  Address destination;
  std::atomic<uint32_t> refreshedAt{0};
  uint64_t toDestination = 0;
  uint64_t toOwner = 0;
  uint64_t dropped = 0;
  Watch udpWatch{Watch::kRelayedUdp, -1, nullptr};
  Watch tcpWatch{Watch::kRelayedTcp, -1, nullptr};
};

// One received datagram of a batch.
struct Slot {
  sockaddr_in source;
  iovec vector;
};

}  // namespace

void AcceptedUsers::Add(const char* user) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint32_t now = platform::TickCount();
  if (m_users.size() > 100000) {
    for (auto i = m_users.begin(); i != m_users.end();) {
      i = now - i->second > platform::Period(kAcceptedUserMs) ? m_users.erase(i) : std::next(i);
    }
  }
  m_users[user] = now;
}

bool AcceptedUsers::Contains(const char* user) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_users.count(user) != 0;
}

struct CRelayEngine::Impl {
  class Worker;

  Impl(const RelaySettings& s, CCredentialService* c, AcceptedUsers* u)
      : settings(s), credentials(c), users(u) {
    if (settings.workers == 0) settings.workers = std::max(1u, std::thread::hardware_concurrency());
  }

  RelaySettings settings;
  CCredentialService* credentials;
  AcceptedUsers* users;
  Binding own;

  // Every allocation by its USERNAME. A worker other than the owning one reaches an allocation
  // only through this map and only while holding the mutex; the owning worker removes it here
  // before freeing it.
  std::mutex mutex;
  std::unordered_map<std::string, Allocation*> byUser;
};

class CRelayEngine::Impl::Worker {
 public:
  Worker(Impl* engine, unsigned index)
      : m_engine(engine),
        m_index(index),
        m_buffers(new uint8_t[kBatch * kDatagramSize]),
        m_message(new wire::Message) {}

  ~Worker() {
    if (m_epoll >= 0) close(m_epoll);
  }

  bool Prepare(int stopFd) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return false;
    m_stopWatch = Watch{Watch::kStop, stopFd, nullptr};
    m_ownUdpWatch = Watch{Watch::kOwnUdp, m_engine->own.udp[m_index].Get(), nullptr};
    m_ownTcpWatch = Watch{Watch::kOwnTcp, m_engine->own.tcp.Get(), nullptr};
    // Worker 0 alone takes the TLS connections at the own address; the service has its own
    // threads for them.
    return Add(&m_stopWatch) && Add(&m_ownUdpWatch) && (m_index != 0 || Add(&m_ownTcpWatch));
  }

  void Run() {
    epoll_event events[64];
    uint32_t lastExpiry = platform::TickCount();
    for (;;) {
      int n = epoll_wait(m_epoll, events, 64, 1000);
      if (n < 0 && errno != EINTR) break;
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        Watch* w = static_cast<Watch*>(events[i].data.ptr);
        switch (w->kind) {
          case Watch::kStop:
            stop = true;
            break;
          case Watch::kOwnUdp:
            OnOwnDatagrams(w->fd);
            break;
          case Watch::kOwnTcp:
            Accept(w->fd, m_engine->own.address);
            break;
          case Watch::kRelayedUdp:
            OnRelayedDatagrams(*w->allocation);
            break;
          case Watch::kRelayedTcp:
            Accept(w->fd, w->allocation->relayed.address);
            break;
        }
      }
      if (stop) break;
      // Under steady traffic the wait never times out, so expiry goes by the clock.
      const uint32_t now = platform::TickCount();
      if (now - lastExpiry >= 1000) {
        lastExpiry = now;
        ExpireAllocations();
      }
    }
    std::lock_guard<std::mutex> lock(m_engine->mutex);
    for (auto& a : m_allocations) m_engine->byUser.erase(a->userName);
  }

 private:
  bool Add(Watch* w) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = w;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, w->fd, &e) == 0;
  }

  // Takes every waiting connection; the listener does not block.
  void Accept(int listener, const Address& where) {
    const std::string text = where.Text();
    for (;;) {
      platform::Socket client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.Valid()) return;
      m_engine->credentials->Serve(std::move(client), text.c_str());
    }
  }

  // Up to kBatch datagrams from `fd` into the slots; their count.
  int ReceiveBatch(int fd) {
    mmsghdr messages[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
      m_slots[i].vector = {m_buffers.get() + i * kDatagramSize, kDatagramSize};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &m_slots[i].source;
      messages[i].msg_hdr.msg_namelen = sizeof m_slots[i].source;
      messages[i].msg_hdr.msg_iov = &m_slots[i].vector;
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      // A datagram cut to the buffer would be forwarded changed; none is that long on UDP/IPv4.
      m_lengths[i] = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : messages[i].msg_len;
    }
    return n;
  }

  bool UserName(char out[41]) const {
    const wire::Attribute* user = wire::FindAttribute(*m_message, wire::kUserName);
    if (!user || user->length != 40) return false;
    std::memcpy(out, user->value, 40);
    out[40] = '\0';
    return true;
  }

  void Answer(int fd, const Address& to, uint16_t type, const wire::AttributeRef* attributes,
              size_t count) {
    uint8_t answer[wire::kMaxMessageSize];
    size_t length = wire::BuildMessage(2, type, m_message->transactionId, attributes, count, answer,
                                       sizeof answer);
    if (length) platform::SendTo(fd, to.net, to.port, answer, length);
  }

  void AnswerError(int fd, const Address& to, uint16_t type, const char* code) {
    uint8_t value[20] = {};
    std::memcpy(value, code, strnlen(code, sizeof value - 1));
    wire::AttributeRef attribute{wire::kErrorCode, 20, value};
    Answer(fd, to, type, &attribute, 1);
  }

  void AnswerAllocated(int fd, const Address& to, const Address& relayed) {
    uint8_t mapped[20];
    wire::EncodeAddressValue(relayed.net, relayed.port, mapped);
    uint8_t lifetime[20] = {'1', '2', '0'};
    wire::AttributeRef attributes[2] = {{wire::kMappedAddress, 20, mapped},
                                        {wire::kLifetime, 20, lifetime}};
    Answer(fd, to, wire::kAllocateResponse, attributes, 2);
  }

  void OnOwnDatagrams(int fd) {
    const int n = ReceiveBatch(fd);
    for (int i = 0; i < n; ++i) {
      const Address source = FromSockaddr(m_slots[i].source);
      if (!wire::ParseMessage(m_buffers.get() + i * kDatagramSize, m_lengths[i], m_message.get()) ||
          m_message->kind != wire::kKindFamily2 || m_message->type != wire::kAllocateRequest) {
        continue;
      }
      OnAllocateRequest(fd, source);
    }
  }

  void OnAllocateRequest(int fd, const Address& source) {
    const std::string from = source.Text();
    const RelaySettings& settings = m_engine->settings;
    char user[41];
    if (!settings.allocateError.empty()) {
      Log("allocate refused from=%s code=%s", from.c_str(), settings.allocateError.c_str());
      AnswerError(fd, source, wire::kAllocateErrorResponse, settings.allocateError.c_str());
      return;
    }
    if (!UserName(user)) {
      Log("allocate refused from=%s code=%s", from.c_str(), kMissingUser);
      AnswerError(fd, source, wire::kAllocateErrorResponse, kMissingUser);
      return;
    }
    if (!m_engine->users->Contains(user)) {
      Log("allocate refused from=%s user=%s code=%s", from.c_str(), user, kUnknownUser);
      AnswerError(fd, source, wire::kAllocateErrorResponse, kUnknownUser);
      return;
    }
    Address relayed;
    const char* refusal = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_engine->mutex);
      auto found = m_engine->byUser.find(user);
      if (found != m_engine->byUser.end()) {
        // A repeated request (its answer got lost) gets the same allocation, but only from where
        // the first one came: whoever else presents the USERNAME learned it from the candidate.
        Allocation& a = *found->second;
        if (a.allocatedFrom != source) {
          refusal = kNotOwner;
        } else {
          a.refreshedAt.store(platform::TickCount());
          relayed = a.relayed.address;
        }
      } else if (m_engine->byUser.size() >= settings.maxAllocations) {
        refusal = kQuotaReached;
      } else {
        Allocation* made = Make(user, source);
        if (!made) {
          Log("allocate failed from=%s: cannot bind", from.c_str());
          return;  // no answer: the owner retries
        }
        relayed = made->relayed.address;
        Log("allocated user=%s owner=%s relayed=%s", user, from.c_str(), made->relayedText.c_str());
      }
    }
    if (refusal) {
      Log("allocate refused from=%s user=%s code=%s", from.c_str(), user, refusal);
      AnswerError(fd, source, wire::kAllocateErrorResponse, refusal);
      return;
    }
    AnswerAllocated(fd, source, relayed);
  }

  // Called with the engine's mutex held.
  Allocation* Make(const char* user, const Address& source) {
    std::unique_ptr<Allocation> a(new Allocation);
    if (!Bind(m_engine->settings.relayNet, 0, 1, &a->relayed)) return nullptr;
    a->relayedText = a->relayed.address.Text();
    std::memcpy(a->userName, user, sizeof a->userName);
    a->allocatedFrom = source;
    a->owner = source;
    a->refreshedAt.store(platform::TickCount());
    a->udpWatch = Watch{Watch::kRelayedUdp, a->relayed.udp[0].Get(), a.get()};
    a->tcpWatch = Watch{Watch::kRelayedTcp, a->relayed.tcp.Get(), a.get()};
    if (!Add(&a->udpWatch) || !Add(&a->tcpWatch)) return nullptr;
    Allocation* raw = a.get();
    m_engine->byUser[a->userName] = raw;
    m_allocations.push_back(std::move(a));
    return raw;
  }

  // The owner is the one that allocated: it presents the allocation's USERNAME and speaks from
  // the host it allocated from. Behind a NAT that gives every destination its own public port,
  // the owner's packets to the relayed address leave from another port than its allocate to the
  // relay's own address; the first port of that host to speak at the relayed address becomes the
  // owner's, and from then on only that address is. So a peer that learned the USERNAME from the
  // relayed candidate can neither steer, nor keep, nor take over the allocation.
  bool ClaimsOwnership(Allocation& a, const Address& source, const char* user) {
    if (std::strcmp(user, a.userName) != 0) return false;
    if (source == a.owner) {
      a.ownerFixed = true;
      return true;
    }
    if (a.ownerFixed || source.net != a.allocatedFrom.net) return false;
    a.owner = source;
    a.ownerFixed = true;
    Log("owner relayed=%s owner=%s", a.relayedText.c_str(), source.Text().c_str());
    return true;
  }

  void OnRelayedDatagrams(Allocation& a) {
    const int fd = a.relayed.udp[0].Get();
    const int n = ReceiveBatch(fd);
    mmsghdr out[kBatch];
    sockaddr_in to[kBatch];
    iovec vectors[kBatch];
    unsigned pending = 0;
    auto flush = [&] {
      for (unsigned sent = 0; sent < pending;) {
        int r = sendmmsg(fd, out + sent, pending - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A datagram that cannot leave (a full send buffer) is dropped, as a router would; the
        // others to other destinations still go.
        sent += r > 0 ? static_cast<unsigned>(r) : 1;
      }
      pending = 0;
    };
    for (int i = 0; i < n; ++i) {
      uint8_t* data = m_buffers.get() + i * kDatagramSize;
      const size_t length = m_lengths[i];
      const Address source = FromSockaddr(m_slots[i].source);
      const bool control = wire::Classify(data, length) == wire::kKindFamily2 &&
                           wire::ParseMessage(data, length, m_message.get()) &&
                           (m_message->type == wire::kAllocateRequest ||
                            m_message->type == wire::kSetActiveDestinationRequest ||
                            m_message->type == wire::kConnectRequest);
      if (!control) {
        // Everything else travels between the owner and its active destination.
        const Address* target = nullptr;
        if (!a.haveDestination || length == 0) {
          ++a.dropped;
        } else if (source == a.owner) {
          target = &a.destination;
          ++a.toDestination;
        } else if (source == a.destination) {
          target = &a.owner;
          ++a.toOwner;
        } else {
          ++a.dropped;
        }
        if (target) {
          to[pending] = ToSockaddr(*target);
          vectors[pending] = {data, length};
          out[pending].msg_hdr = {};
          out[pending].msg_hdr.msg_name = &to[pending];
          out[pending].msg_hdr.msg_namelen = sizeof to[pending];
          out[pending].msg_hdr.msg_iov = &vectors[pending];
          out[pending].msg_hdr.msg_iovlen = 1;
          ++pending;
        }
        continue;
      }
      // A control request may change where data goes: what came before it leaves first.
      flush();
      OnRelayedControl(a, fd, source);
    }
    flush();
  }

  void OnRelayedControl(Allocation& a, int fd, const Address& source) {
    const std::string from = source.Text();
    const char* relayed = a.relayedText.c_str();
    char user[41] = {};
    const bool haveUser = UserName(user);
    if (m_message->type == wire::kConnectRequest) {
      if (!haveUser || !m_engine->users->Contains(user)) {
        const char* code = haveUser ? kUnknownUser : kMissingUser;
        Log("connect refused relayed=%s from=%s code=%s", relayed, from.c_str(), code);
        AnswerError(fd, source, wire::kConnectErrorResponse, code);
        return;
      }
      const bool remote = a.haveDestination && source == a.destination;
      Log("connect relayed=%s from=%s remote=%d", relayed, from.c_str(), remote ? 1 : 0);
      uint8_t mapped[20];
      wire::EncodeAddressValue(source.net, source.port, mapped);
      uint8_t flag[4] = {static_cast<uint8_t>(remote ? '1' : '0'), 0, 0, 0};
      wire::AttributeRef attributes[2] = {{wire::kMappedAddress, 20, mapped},
                                          {wire::kRemoteFlag, 4, flag}};
      Answer(fd, source, wire::kConnectResponse, attributes, 2);
      return;
    }
    const bool owner = haveUser && ClaimsOwnership(a, source, user);
    if (m_message->type == wire::kAllocateRequest) {
      if (!owner) {
        Log("refresh refused relayed=%s from=%s", relayed, from.c_str());
        AnswerError(fd, source, wire::kAllocateErrorResponse, kNotOwner);
        return;
      }
      a.refreshedAt.store(platform::TickCount());
      Log("refreshed relayed=%s", relayed);
      AnswerAllocated(fd, source, a.relayed.address);
      return;
    }
    // set-active-destination
    if (!owner) {
      Log("destination refused relayed=%s from=%s", relayed, from.c_str());
      AnswerError(fd, source, wire::kSetActiveDestinationErrorResponse, kNotOwner);
      return;
    }
    Address destination;
    const wire::Attribute* d = wire::FindAttribute(*m_message, wire::kDestinationAddress);
    if (!d || !wire::DecodeAddressValue(*d, &destination.net, &destination.port)) {
      AnswerError(fd, source, wire::kSetActiveDestinationErrorResponse, kBadDestination);
      return;
    }
    a.destination = destination;
    a.haveDestination = true;
    Log("destination relayed=%s destination=%s", relayed, destination.Text().c_str());
    Answer(fd, source, wire::kSetActiveDestinationResponse, nullptr, 0);
  }

  void ExpireAllocations() {
    const uint32_t lifetime = platform::Period(kLifetimeMs);
    for (size_t i = 0; i < m_allocations.size();) {
      Allocation& a = *m_allocations[i];
      {
        // Decided under the mutex: another worker may be refreshing it through the map.
        std::lock_guard<std::mutex> lock(m_engine->mutex);
        if (platform::TickCount() - a.refreshedAt.load() <= lifetime) {
          ++i;
          continue;
        }
        m_engine->byUser.erase(a.userName);
      }
      Log("expired relayed=%s to-destination=%llu to-owner=%llu dropped=%llu",
          a.relayedText.c_str(), static_cast<unsigned long long>(a.toDestination),
          static_cast<unsigned long long>(a.toOwner), static_cast<unsigned long long>(a.dropped));
      // Closing the sockets takes them out of the epoll set.
      m_allocations[i] = std::move(m_allocations.back());
      m_allocations.pop_back();
    }
  }

  Impl* m_engine;
  unsigned m_index;
  int m_epoll = -1;
  Watch m_stopWatch{Watch::kStop, -1, nullptr};
  Watch m_ownUdpWatch{Watch::kOwnUdp, -1, nullptr};
  Watch m_ownTcpWatch{Watch::kOwnTcp, -1, nullptr};
  std::vector<std::unique_ptr<Allocation>> m_allocations;
  std::unique_ptr<uint8_t[]> m_buffers;
  Slot m_slots[kBatch];
  size_t m_lengths[kBatch] = {};
  std::unique_ptr<wire::Message> m_message;
};

CRelayEngine::CRelayEngine(const RelaySettings& settings, CCredentialService* credentials,
                           AcceptedUsers* users)
    : m_impl(new Impl(settings, credentials, users)) {}

CRelayEngine::~CRelayEngine() = default;

bool CRelayEngine::Open(uint32_t addressNet, uint16_t port) {
  // Every allocation holds two descriptors.
  RaiseDescriptorLimit();
  return Bind(addressNet, port, m_impl->settings.workers, &m_impl->own);
}

std::string CRelayEngine::OwnAddressText() const { return m_impl->own.address.Text(); }

void CRelayEngine::Run(int stopFd) {
  std::vector<std::unique_ptr<Impl::Worker>> workers;
  for (unsigned i = 0; i < m_impl->settings.workers; ++i) {
    workers.emplace_back(new Impl::Worker(m_impl.get(), i));
    if (!workers.back()->Prepare(stopFd)) {
      Log("relay: cannot prepare worker %u", i);
      return;
    }
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers.size(); ++i) {
    threads.emplace_back([&workers, i] { workers[i]->Run(); });
  }
  workers[0]->Run();
  for (auto& t : threads) t.join();
}

}  // namespace servers
