// Reference relay server (family 2): relayed UDP addresses for peers whose NATs allow no direct
// path. The protocol is written down in tools/README.md ("Relay server").
//
//   relay_server [--config FILE] --listen IP:PORT --cert FILE --key FILE [--relay-ip IP]
//                [--shared-secret HEX128] [--allocate-error CODE] [--max-allocations N]
//
// --config FILE reads options from FILE, one "NAME = VALUE" per line (server_common.h).
// --shared-secret replaces the library's shared key for the password check.
// IP:PORT (port 0: the system's choice) is the relay's own address: allocate requests over UDP
// and the credential exchange over TLS. Each allocation gets a relayed address on --relay-ip
// (default: the listen address): a UDP socket that takes refreshes, set-active-destination and
// connect requests and forwards everything else between the allocation's owner and its active
// destination, and a TLS listener on the same address and port for the credential exchange of
// the peers that connect there.
// --allocate-error CODE answers every allocate request with ERROR-CODE CODE (e.g. 300 or 486).
// Prints "ready IP:PORT" once listening; stops cleanly on SIGTERM or SIGINT.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/event.h"
#include "common/platform/periods.h"
#include "common/platform/socket.h"
#include "p2p/wire/message.h"
#include "tools/servers/credential_service.h"
#include "tools/servers/server_common.h"

namespace {

namespace wire = p2p::wire;

// An allocation not refreshed for this long is released (the LIFETIME the library asks for).
constexpr uint32_t kLifetimeMs = 120000;
// User names accepted over TLS are remembered this long; the library allocates or connects right
// after its exchange.
constexpr uint32_t kAcceptedUserMs = 600000;
constexpr size_t kDatagramSize = 65536;

const char kUnknownUser[] = "401";     // USERNAME never accepted over TLS
const char kMissingUser[] = "432";     // no USERNAME
const char kNotOwner[] = "437";        // request about an allocation from someone else
const char kQuotaReached[] = "486";    // --max-allocations reached
const char kBadDestination[] = "400";  // DESTINATION-ADDRESS missing or unreadable

struct Options {
  servers::Endpoint listen;
  uint32_t relayNet = 0;
  bool haveRelayIp = false;
  const char* cert = nullptr;
  const char* key = nullptr;
  const char* allocateError = nullptr;
  size_t maxAllocations = 1000;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--listen") && i + 1 < argc) {
      haveListen = servers::ParseEndpoint(argv[++i], &o->listen, true);
    } else if (!std::strcmp(a, "--relay-ip") && i + 1 < argc) {
      o->haveRelayIp = platform::ParseIpv4(argv[++i], &o->relayNet);
      if (!o->haveRelayIp) return false;
    } else if (!std::strcmp(a, "--cert") && i + 1 < argc) {
      o->cert = argv[++i];
    } else if (!std::strcmp(a, "--key") && i + 1 < argc) {
      o->key = argv[++i];
    } else if (!std::strcmp(a, "--shared-secret") && i + 1 < argc) {
      if (!servers::UseSharedKey(argv[++i])) return false;
    } else if (!std::strcmp(a, "--allocate-error") && i + 1 < argc) {
      o->allocateError = argv[++i];
      if (!*o->allocateError || std::strlen(o->allocateError) > 19) return false;
    } else if (!std::strcmp(a, "--max-allocations") && i + 1 < argc) {
      o->maxAllocations = std::strtoul(argv[++i], nullptr, 10);
    } else {
      return false;
    }
  }
  if (!o->haveRelayIp) o->relayNet = o->listen.addressNet;
  return haveListen && o->cert && o->key && o->listen.addressNet != 0 && o->relayNet != 0;
}

struct Address {
  uint32_t net = 0;
  uint16_t port = 0;
  bool operator==(const Address& o) const { return net == o.net && port == o.port; }
  std::string Text() const {
    char text[32];
    servers::FormatEndpoint(net, port, text, sizeof text);
    return text;
  }
};

// A UDP socket and a listening TCP socket on the same address and port.
struct Binding {
  platform::Socket udp;
  platform::Socket tcp;
  Address address;
};

// Binds both sockets; with port 0, tries ports the system gives the UDP socket until the TCP
// socket can have the same one.
bool Bind(uint32_t net, uint16_t port, Binding* b) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    platform::Socket udp = platform::OpenUdpSocket();
    platform::Socket tcp = platform::OpenTcpSocket();
    uint16_t bound = 0;
    if (!udp.Valid() || !tcp.Valid() || !platform::BindIpv4(udp.Get(), net, port) ||
        !platform::LocalEndpoint(udp.Get(), nullptr, &bound)) {
      return false;
    }
    platform::SetReuseAddress(tcp.Get());
    if (platform::BindIpv4(tcp.Get(), net, bound) && platform::ListenTcp(tcp.Get(), 128)) {
      platform::SetNonBlocking(udp.Get(), true);
      platform::SetNonBlocking(tcp.Get(), true);
      b->udp = std::move(udp);
      b->tcp = std::move(tcp);
      b->address = Address{net, bound};
      return true;
    }
    if (port != 0) return false;
  }
  return false;
}

struct Allocation {
  Binding relayed;
  Address owner;
  char userName[41] = {};
  bool haveDestination = false;
  Address destination;
  uint32_t refreshedAt = 0;
  uint64_t toDestination = 0;
  uint64_t toOwner = 0;
  uint64_t dropped = 0;
};

// User names the credential exchange accepted, shared between the client threads and the loop.
class AcceptedUsers {
 public:
  void Add(const char* user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t now = platform::TickCount();
    if (m_users.size() > 100000) {
      for (auto i = m_users.begin(); i != m_users.end();) {
        i = now - i->second > platform::Period(kAcceptedUserMs) ? m_users.erase(i) : std::next(i);
      }
    }
    m_users[user] = now;
  }
  bool Contains(const char* user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users.count(user) != 0;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, uint32_t> m_users;
};

class RelayServer {
 public:
  RelayServer(const Options& o, Binding own, servers::CCredentialService* credentials,
              AcceptedUsers* users)
      : m_options(o),
        m_own(std::move(own)),
        m_credentials(credentials),
        m_users(users),
        m_buffer(new uint8_t[kDatagramSize]),
        m_message(new wire::Message) {}

  // Until the stop pipe becomes readable.
  void Run(int stopFd);

 private:
  void OnOwnDatagram();
  void OnRelayedDatagram(Allocation& a);
  void Accept(const Binding& b);
  void ExpireAllocations();

  // USERNAME as text; false when missing or not 40 bytes.
  bool UserName(char out[41]) const;
  void Answer(platform::NativeSocket s, const Address& to, uint16_t type,
              const wire::AttributeRef* attributes, size_t count);
  void AnswerError(platform::NativeSocket s, const Address& to, uint16_t type, const char* code);
  void AnswerAllocated(platform::NativeSocket s, const Address& to, const Allocation& a);
  Allocation* FindAllocation(const char* user);

  Options m_options;
  Binding m_own;
  servers::CCredentialService* m_credentials;
  AcceptedUsers* m_users;
  std::vector<std::unique_ptr<Allocation>> m_allocations;
  std::unique_ptr<uint8_t[]> m_buffer;
  std::unique_ptr<wire::Message> m_message;
  Address m_source;
};

void RelayServer::Run(int stopFd) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({m_own.udp.Get(), POLLIN, 0});
    fds.push_back({m_own.tcp.Get(), POLLIN, 0});
    for (const auto& a : m_allocations) {
      fds.push_back({a->relayed.udp.Get(), POLLIN, 0});
      fds.push_back({a->relayed.tcp.Get(), POLLIN, 0});
    }
    // Wakes at least once a second to release allocations that ran out.
    int r = poll(fds.data(), fds.size(), 1000);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (r > 0) {
      if (fds[1].revents & POLLIN) OnOwnDatagram();
      if (fds[2].revents & POLLIN) Accept(m_own);
      // Allocations made above come after the polled ones, so the indices still match.
      const size_t polled = (fds.size() - 3) / 2;
      for (size_t i = 0; i < polled; ++i) {
        Allocation& a = *m_allocations[i];
        if (fds[3 + 2 * i].revents & POLLIN) OnRelayedDatagram(a);
        if (fds[4 + 2 * i].revents & POLLIN) Accept(a.relayed);
      }
    }
    ExpireAllocations();
  }
}

void RelayServer::Accept(const Binding& b) {
  const std::string where = b.address.Text();
  for (;;) {  // takes every waiting connection; the listener does not block
    platform::Socket client(accept4(b.tcp.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) return;
    m_credentials->Serve(std::move(client), where.c_str());
  }
}

bool RelayServer::UserName(char out[41]) const {
  const wire::Attribute* user = wire::FindAttribute(*m_message, wire::kUserName);
  if (!user || user->length != 40) return false;
  std::memcpy(out, user->value, 40);
  out[40] = '\0';
  return true;
}

void RelayServer::Answer(platform::NativeSocket s, const Address& to, uint16_t type,
                         const wire::AttributeRef* attributes, size_t count) {
  uint8_t answer[wire::kMaxMessageSize];
  size_t length = wire::BuildMessage(2, type, m_message->transactionId, attributes, count, answer,
                                     sizeof answer);
  if (length) platform::SendTo(s, to.net, to.port, answer, length);
}

void RelayServer::AnswerError(platform::NativeSocket s, const Address& to, uint16_t type,
                              const char* code) {
  uint8_t value[20] = {};
  std::memcpy(value, code, strnlen(code, sizeof value - 1));
  wire::AttributeRef attribute{wire::kErrorCode, 20, value};
  Answer(s, to, type, &attribute, 1);
}

void RelayServer::AnswerAllocated(platform::NativeSocket s, const Address& to,
                                  const Allocation& a) {
  uint8_t mapped[20];
  wire::EncodeAddressValue(a.relayed.address.net, a.relayed.address.port, mapped);
  uint8_t lifetime[20] = {'1', '2', '0'};
  wire::AttributeRef attributes[2] = {{wire::kMappedAddress, 20, mapped},
                                      {wire::kLifetime, 20, lifetime}};
  Answer(s, to, wire::kAllocateResponse, attributes, 2);
}

Allocation* RelayServer::FindAllocation(const char* user) {
  for (auto& a : m_allocations) {
    if (!std::strcmp(a->userName, user)) return a.get();
  }
  return nullptr;
}

void RelayServer::OnOwnDatagram() {
  const platform::NativeSocket s = m_own.udp.Get();
  for (;;) {  // drains what is queued; the socket does not block
    int n = platform::ReceiveFrom(s, m_buffer.get(), kDatagramSize, &m_source.net, &m_source.port);
    if (n < 0) return;
    if (!wire::ParseMessage(m_buffer.get(), static_cast<size_t>(n), m_message.get()) ||
        m_message->kind != wire::kKindFamily2 || m_message->type != wire::kAllocateRequest) {
      continue;
    }
    const std::string from = m_source.Text();
    char user[41];
    if (m_options.allocateError) {
      servers::Log("allocate refused from=%s code=%s", from.c_str(), m_options.allocateError);
      AnswerError(s, m_source, wire::kAllocateErrorResponse, m_options.allocateError);
      continue;
    }
    if (!UserName(user)) {
      servers::Log("allocate refused from=%s code=%s", from.c_str(), kMissingUser);
      AnswerError(s, m_source, wire::kAllocateErrorResponse, kMissingUser);
      continue;
    }
    if (!m_users->Contains(user)) {
      servers::Log("allocate refused from=%s user=%s code=%s", from.c_str(), user, kUnknownUser);
      AnswerError(s, m_source, wire::kAllocateErrorResponse, kUnknownUser);
      continue;
    }
    // The USERNAME is the allocation's identity: a repeated request (its answer got lost) gets
    // the same allocation.
    Allocation* a = FindAllocation(user);
    if (!a) {
      if (m_allocations.size() >= m_options.maxAllocations) {
        servers::Log("allocate refused from=%s user=%s code=%s", from.c_str(), user, kQuotaReached);
        AnswerError(s, m_source, wire::kAllocateErrorResponse, kQuotaReached);
        continue;
      }
      std::unique_ptr<Allocation> made(new Allocation);
      if (!Bind(m_options.relayNet, 0, &made->relayed)) {
        servers::Log("allocate failed from=%s: cannot bind", from.c_str());
        continue;  // no answer: the owner retries
      }
      made->owner = m_source;
      std::memcpy(made->userName, user, sizeof made->userName);
      a = made.get();
      m_allocations.push_back(std::move(made));
      servers::Log("allocated user=%s owner=%s relayed=%s", user, from.c_str(),
                   a->relayed.address.Text().c_str());
    }
    a->refreshedAt = platform::TickCount();
    AnswerAllocated(s, m_source, *a);
  }
}

void RelayServer::OnRelayedDatagram(Allocation& a) {
  const platform::NativeSocket s = a.relayed.udp.Get();
  const std::string relayed = a.relayed.address.Text();
  for (;;) {
    int n = platform::ReceiveFrom(s, m_buffer.get(), kDatagramSize, &m_source.net, &m_source.port);
    if (n < 0) return;
    const size_t length = static_cast<size_t>(n);
    const bool control = wire::Classify(m_buffer.get(), length) == wire::kKindFamily2 &&
                         wire::ParseMessage(m_buffer.get(), length, m_message.get()) &&
                         (m_message->type == wire::kAllocateRequest ||
                          m_message->type == wire::kSetActiveDestinationRequest ||
                          m_message->type == wire::kConnectRequest);
    if (!control) {
      // Everything else travels between the owner and its active destination.
      if (m_source == a.owner && a.haveDestination) {
        platform::SendTo(s, a.destination.net, a.destination.port, m_buffer.get(), length);
        ++a.toDestination;
      } else if (a.haveDestination && m_source == a.destination) {
        platform::SendTo(s, a.owner.net, a.owner.port, m_buffer.get(), length);
        ++a.toOwner;
      } else {
        ++a.dropped;
      }
      continue;
    }
    const std::string from = m_source.Text();
    char user[41] = {};
    const bool haveUser = UserName(user);
    // The owner is whoever presents the allocation's USERNAME; its address is where its last
    // refresh or set-active-destination came from. Behind a symmetric NAT the owner's packets to
    // the relayed address leave from another public port than its allocate to the relay's own
    // address, and that port is the one forwarded packets must go to.
    const bool fromOwner =
        m_message->type != wire::kConnectRequest && haveUser && std::strcmp(user, a.userName) == 0;
    if (fromOwner && !(m_source == a.owner)) {
      servers::Log("owner relayed=%s owner=%s", relayed.c_str(), from.c_str());
      a.owner = m_source;
    }
    if (m_message->type == wire::kAllocateRequest) {
      // A refresh, sent by the owner to its relayed address.
      if (!fromOwner) {
        servers::Log("refresh refused relayed=%s from=%s", relayed.c_str(), from.c_str());
        AnswerError(s, m_source, wire::kAllocateErrorResponse, kNotOwner);
        continue;
      }
      a.refreshedAt = platform::TickCount();
      servers::Log("refreshed relayed=%s", relayed.c_str());
      AnswerAllocated(s, m_source, a);
    } else if (m_message->type == wire::kSetActiveDestinationRequest) {
      Address destination;
      const wire::Attribute* d = wire::FindAttribute(*m_message, wire::kDestinationAddress);
      if (!fromOwner) {
        servers::Log("destination refused relayed=%s from=%s", relayed.c_str(), from.c_str());
        AnswerError(s, m_source, wire::kSetActiveDestinationErrorResponse, kNotOwner);
        continue;
      }
      if (!d || !wire::DecodeAddressValue(*d, &destination.net, &destination.port)) {
        AnswerError(s, m_source, wire::kSetActiveDestinationErrorResponse, kBadDestination);
        continue;
      }
      a.destination = destination;
      a.haveDestination = true;
      servers::Log("destination relayed=%s destination=%s", relayed.c_str(),
                   destination.Text().c_str());
      Answer(s, m_source, wire::kSetActiveDestinationResponse, nullptr, 0);
    } else {  // connect
      if (!haveUser || !m_users->Contains(user)) {
        servers::Log("connect refused relayed=%s from=%s code=%s", relayed.c_str(), from.c_str(),
                     haveUser ? kUnknownUser : kMissingUser);
        AnswerError(s, m_source, wire::kConnectErrorResponse,
                    haveUser ? kUnknownUser : kMissingUser);
        continue;
      }
      const bool remote = a.haveDestination && m_source == a.destination;
      servers::Log("connect relayed=%s from=%s remote=%d", relayed.c_str(), from.c_str(),
                   remote ? 1 : 0);
      uint8_t mapped[20];
      wire::EncodeAddressValue(m_source.net, m_source.port, mapped);
      uint8_t flag[4] = {static_cast<uint8_t>(remote ? '1' : '0'), 0, 0, 0};
      wire::AttributeRef attributes[2] = {{wire::kMappedAddress, 20, mapped},
                                          {wire::kRemoteFlag, 4, flag}};
      Answer(s, m_source, wire::kConnectResponse, attributes, 2);
    }
  }
}

void RelayServer::ExpireAllocations() {
  const uint32_t now = platform::TickCount();
  const uint32_t lifetime = platform::Period(kLifetimeMs);
  for (auto i = m_allocations.begin(); i != m_allocations.end();) {
    Allocation& a = **i;
    if (now - a.refreshedAt <= lifetime) {
      ++i;
      continue;
    }
    servers::Log("expired relayed=%s to-destination=%llu to-owner=%llu dropped=%llu",
                 a.relayed.address.Text().c_str(), static_cast<unsigned long long>(a.toDestination),
                 static_cast<unsigned long long>(a.toOwner),
                 static_cast<unsigned long long>(a.dropped));
    i = m_allocations.erase(i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  servers::CArguments arguments;
  std::string error;
  if (!arguments.Load(argc, argv, &error)) {
    std::fprintf(stderr, "relay_server: %s\n", error.c_str());
    return 2;
  }
  if (!ParseOptions(arguments.Count(), arguments.Values(), &o)) {
    std::fprintf(stderr,
                 "usage: %s [--config FILE] --listen IP:PORT --cert FILE --key FILE "
                 "[--relay-ip IP] [--shared-secret HEX128] [--allocate-error CODE] "
                 "[--max-allocations N]\n",
                 argv[0]);
    return 2;
  }
  const int stopFd = servers::InstallStopSignals();
  if (stopFd < 0) return 1;

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()),
                                                       SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate_chain_file(context.get(), o.cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), o.key, SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "relay_server: cannot load %s / %s\n", o.cert, o.key);
    return 1;
  }
  Binding own;
  if (!Bind(o.listen.addressNet, o.listen.port, &own)) {
    std::fprintf(stderr, "relay_server: cannot bind UDP and TCP on %s\n",
                 Address{o.listen.addressNet, o.listen.port}.Text().c_str());
    return 1;
  }
  const Address ownAddress = own.address;
  AcceptedUsers users;
  {
    servers::CCredentialService credentials(context.get(), servers::CredentialMode::kNormal, stopFd,
                                            [&users](const char* user, int) { users.Add(user); });
    RelayServer server(o, std::move(own), &credentials, &users);
    servers::Log("ready %s", ownAddress.Text().c_str());
    server.Run(stopFd);
  }
  servers::Log("stopped");
  return 0;
}
