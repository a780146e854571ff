// The reference relay server as a process, driven over loopback UDP with the library's own
// message builders and credential exchange: allocation and refresh, the credential exchange at a
// relayed address, connect before and after the owner's set-active-destination, forwarding both
// ways, the requests it refuses, ownership against a peer that knows the USERNAME, the allocate
// error switch, many allocations and expiry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/traversal/credential.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/child_process.h"

namespace {

namespace wire = p2p::wire;
using p2p::traversal::CredentialResult;

// The library's 60 s credential wait becomes 6 s in this process: room for two dozen handshakes
// at once on a busy machine.
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", "10", 1) == 0;

struct Address {
  uint32_t net = 0;
  uint16_t port = 0;
  bool operator==(const Address& o) const { return net == o.net && port == o.port; }
};

Address Parse(const std::string& text) {
  Address a;
  const size_t colon = text.rfind(':');
  platform::ParseIpv4(text.substr(0, colon).c_str(), &a.net);
  a.port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
  return a;
}

std::string IpText(const Address& a) {
  char text[20];
  platform::FormatIpv4(a.net, text, sizeof text);
  return text;
}

// One UDP endpoint of the test: an owner, a peer or a stranger.
class Endpoint {
 public:
  explicit Endpoint(const std::string& ip) {
    platform::ParseIpv4(ip.c_str(), &m_address.net);
    m_socket = platform::OpenUdpSocket();
    platform::BindIpv4(m_socket.Get(), m_address.net, 0);
    platform::LocalEndpoint(m_socket.Get(), nullptr, &m_address.port);
  }
  const Address& Where() const { return m_address; }
  std::string Ip() const { return IpText(m_address); }

  void Send(const Address& to, const uint8_t* data, size_t length) {
    platform::SendTo(m_socket.Get(), to.net, to.port, data, length);
  }
  // The next datagram within timeoutMs, or an empty vector.
  std::vector<uint8_t> Receive(int timeoutMs, Address* from = nullptr) {
    if (platform::WaitReadable(m_socket.Get(), timeoutMs, nullptr) !=
        platform::WaitResult::kReady) {
      return {};
    }
    std::vector<uint8_t> data(65536);
    Address source;
    int n =
        platform::ReceiveFrom(m_socket.Get(), data.data(), data.size(), &source.net, &source.port);
    if (n <= 0) return {};
    data.resize(static_cast<size_t>(n));
    if (from) *from = source;
    return data;
  }
  // Sends a request and parses its answer (loopback does not lose datagrams, so one try).
  bool Ask(const Address& to, const uint8_t* request, size_t length, wire::Message* answer,
           Address* from = nullptr) {
    Send(to, request, length);
    std::vector<uint8_t> data = Receive(3000, from);
    return !data.empty() && wire::ParseMessage(data.data(), data.size(), answer);
  }

 private:
  platform::Socket m_socket;
  Address m_address;
};

std::string Text(const wire::Message& m, uint16_t type) {
  const wire::Attribute* a = wire::FindAttribute(m, type);
  if (!a) return "(none)";
  return std::string(reinterpret_cast<const char*>(a->value),
                     strnlen(reinterpret_cast<const char*>(a->value), a->length));
}

Address MappedAddress(const wire::Message& m) {
  Address a;
  const wire::Attribute* mapped = wire::FindAttribute(m, wire::kMappedAddress);
  if (mapped) wire::DecodeAddressValue(*mapped, &a.net, &a.port);
  return a;
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    ASSERT_TRUE(p2ptest::MakeCertificate(m_folder.Path()));
    m_prefix = p2ptest::UniqueLoopbackPrefix();
  }

  // Starts the relay on <prefix>1, port chosen by the system, and reads its address.
  bool Start(std::vector<std::string> flags = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {RELAY_SERVER_PATH,
                                     "--listen",
                                     m_prefix + "1:0",
                                     "--cert",
                                     m_folder.Path() + "/cert.pem",
                                     "--key",
                                     m_folder.Path() + "/key.pem"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    m_relay.reset(new p2ptest::ChildProcess(argv, env));
    if (!m_relay->WaitForLine("ready ", 10000)) return false;
    const std::string out = m_relay->Output();
    const size_t at = out.find("ready ") + 6;
    m_address = Parse(out.substr(at, out.find('\n', at) - at));
    return m_address.port != 0;
  }

  // A user name the relay accepted over TLS at `where`.
  std::string Credentials(const Address& where, const std::string& clientIp) {
    char user[p2p::traversal::kCredentialTextSize] = {};
    char pass[p2p::traversal::kCredentialTextSize] = {};
    CredentialResult r = p2p::traversal::ExchangeCredentials(IpText(where).c_str(), where.port, 2,
                                                             clientIp.c_str(), nullptr, user, pass);
    EXPECT_EQ(r, CredentialResult::kAccepted);
    return user;
  }

  // Allocates for `owner` with `user`; the answer in `answer`.
  bool Allocate(Endpoint& owner, const Address& to, const std::string& user,
                wire::Message* answer) {
    char id[wire::kTransactionTextSize];
    wire::NextTransactionId(id, sizeof id);
    uint8_t request[wire::kMaxMessageSize];
    size_t n = wire::BuildAllocateRequest(id, user.c_str(), request);
    if (!owner.Ask(to, request, n, answer)) return false;
    return std::strncmp(answer->transactionId, id, wire::kTransactionIdSize) == 0;
  }

  bool Connect(Endpoint& peer, const Address& relayed, const std::string& user,
               wire::Message* answer) {
    uint8_t request[wire::kMaxMessageSize];
    size_t n = wire::BuildConnectRequest("90001", user.c_str(), request);
    return peer.Ask(relayed, request, n, answer);
  }

  bool SetDestination(Endpoint& owner, const Address& relayed, const std::string& user,
                      const Address& destination, wire::Message* answer) {
    uint8_t request[wire::kMaxMessageSize];
    size_t n = wire::BuildSetActiveDestinationRequest("90002", user.c_str(), destination.net,
                                                      destination.port, request);
    return owner.Ask(relayed, request, n, answer);
  }

  p2ptest::TempFolder m_folder;
  std::string m_prefix;
  std::unique_ptr<p2ptest::ChildProcess> m_relay;
  Address m_address;
};

TEST_F(RelayServerTest, AllocatesConnectsAndForwardsBothWays) {
  ASSERT_TRUE(Start());
  Endpoint owner(m_prefix + "2"), peer(m_prefix + "3"), stranger(m_prefix + "4");
  const std::string ownerUser = Credentials(m_address, owner.Ip());

  // Allocate at the relay's own address: the relayed address comes back as MAPPED-ADDRESS.
  wire::Message answer;
  ASSERT_TRUE(Allocate(owner, m_address, ownerUser, &answer)) << m_relay->Output();
  EXPECT_EQ(answer.kind, wire::kKindFamily2);
  ASSERT_EQ(answer.type, wire::kAllocateResponse);
  const Address relayed = MappedAddress(answer);
  EXPECT_EQ(relayed.net, m_address.net);
  EXPECT_NE(relayed.port, 0);
  EXPECT_NE(relayed.port, m_address.port);
  // A repeated request gets the same allocation; a refresh at the relayed address answers there.
  ASSERT_TRUE(Allocate(owner, m_address, ownerUser, &answer));
  EXPECT_TRUE(MappedAddress(answer) == relayed);
  ASSERT_TRUE(Allocate(owner, relayed, ownerUser, &answer));
  EXPECT_EQ(answer.type, wire::kAllocateResponse);
  EXPECT_TRUE(MappedAddress(answer) == relayed);
  EXPECT_TRUE(m_relay->WaitForLine("refreshed", 2000));

  // The peer exchanges credentials with the relayed address it was given, then connects there.
  const std::string peerUser = Credentials(relayed, peer.Ip());
  ASSERT_TRUE(Connect(peer, relayed, peerUser, &answer));
  ASSERT_EQ(answer.type, wire::kConnectResponse);
  EXPECT_TRUE(MappedAddress(answer) == peer.Where());
  EXPECT_EQ(Text(answer, wire::kRemoteFlag), "0");

  // Before the owner chose a destination nothing is forwarded.
  const uint8_t early[] = {0x80, 0x60, 0x00, 0x01, 'e', 'a', 'r', 'l', 'y'};
  peer.Send(relayed, early, sizeof early);
  EXPECT_TRUE(owner.Receive(300).empty());

  // The owner makes the peer its active destination: the next connect says REMOTE-FLAG "1".
  ASSERT_TRUE(SetDestination(owner, relayed, ownerUser, MappedAddress(answer), &answer));
  EXPECT_EQ(answer.type, wire::kSetActiveDestinationResponse);
  ASSERT_TRUE(Connect(peer, relayed, peerUser, &answer));
  ASSERT_EQ(answer.type, wire::kConnectResponse);
  EXPECT_EQ(Text(answer, wire::kRemoteFlag), "1");

  // Everything else travels between the two, byte for byte, from the relayed address.
  uint8_t binding[wire::kMaxMessageSize];
  const size_t bindingLength = wire::BuildBindingRequest(2, "70001", ownerUser.c_str(), 0, binding);
  const uint8_t media[] = {0x80, 0x60, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2, 'm', 'e', 'd', 'i', 'a'};
  const uint8_t fileTransfer[] = {0xC0, 20, 0x00, 0x05, 0, 1, 0, 2};
  struct Case {
    const char* name;
    Endpoint* sender;
    Endpoint* receiver;
    const uint8_t* data;
    size_t length;
  } cases[] = {{"binding request peer to owner", &peer, &owner, binding, bindingLength},
               {"media owner to peer", &owner, &peer, media, sizeof media},
               {"file transfer peer to owner", &peer, &owner, fileTransfer, sizeof fileTransfer},
               {"binding request owner to peer", &owner, &peer, binding, bindingLength}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Address from;
    c.sender->Send(relayed, c.data, c.length);
    std::vector<uint8_t> got = c.receiver->Receive(3000, &from);
    EXPECT_EQ(got, std::vector<uint8_t>(c.data, c.data + c.length));
    EXPECT_TRUE(from == relayed);
  }

  // A stranger's datagrams go nowhere, and without the allocation's USERNAME it may neither
  // steer nor refresh the allocation.
  const std::string strangerUser = Credentials(m_address, stranger.Ip());
  stranger.Send(relayed, media, sizeof media);
  EXPECT_TRUE(owner.Receive(300).empty());
  EXPECT_TRUE(peer.Receive(10).empty());
  ASSERT_TRUE(SetDestination(stranger, relayed, strangerUser, stranger.Where(), &answer));
  EXPECT_EQ(answer.type, wire::kSetActiveDestinationErrorResponse);
  EXPECT_EQ(Text(answer, wire::kErrorCode), "437");
  ASSERT_TRUE(Allocate(stranger, relayed, strangerUser, &answer));
  EXPECT_EQ(answer.type, wire::kAllocateErrorResponse);
  owner.Send(relayed, media, sizeof media);
  EXPECT_EQ(peer.Receive(3000), std::vector<uint8_t>(media, media + sizeof media));

  EXPECT_EQ(m_relay->Stop(5000), 0);
  EXPECT_TRUE(m_relay->WaitForLine("stopped", 1000));
}

// The relayed candidate tells the peer the allocation's USERNAME. Ownership stays with the host
// that allocated: behind a NAT that maps each destination to its own port, the owner's first
// request at the relayed address may come from another port of that host, and from then on only
// that address is the owner's. Nobody else may steer, keep or take the allocation.
TEST_F(RelayServerTest, OwnershipStaysWithTheAllocatingHost) {
  ASSERT_TRUE(Start());
  Endpoint owner(m_prefix + "2"), peer(m_prefix + "3");
  const std::string ownerUser = Credentials(m_address, owner.Ip());
  wire::Message answer;
  ASSERT_TRUE(Allocate(owner, m_address, ownerUser, &answer));
  ASSERT_EQ(answer.type, wire::kAllocateResponse);
  const Address relayed = MappedAddress(answer);
  const std::string peerUser = Credentials(relayed, peer.Ip());
  ASSERT_TRUE(Connect(peer, relayed, peerUser, &answer));
  ASSERT_EQ(answer.type, wire::kConnectResponse);

  // The owner's packets to the relayed address leave its NAT from another public port.
  Endpoint ownerAtRelayed(m_prefix + "2"), sameHostLater(m_prefix + "2");
  enum Request { kRefresh, kDestination, kAllocateAtOwnAddress };
  struct Case {
    const char* name;
    Endpoint* sender;
    Request request;
    uint16_t expected;
  } cases[] = {
      {"peer refreshes", &peer, kRefresh, wire::kAllocateErrorResponse},
      {"peer sets itself as destination", &peer, kDestination,
       wire::kSetActiveDestinationErrorResponse},
      {"peer allocates with the owner's name", &peer, kAllocateAtOwnAddress,
       wire::kAllocateErrorResponse},
      {"owner's host allocates again from another port", &ownerAtRelayed, kAllocateAtOwnAddress,
       wire::kAllocateErrorResponse},
      {"owner's first request at the relayed address", &ownerAtRelayed, kDestination,
       wire::kSetActiveDestinationResponse},
      {"owner refreshes from there", &ownerAtRelayed, kRefresh, wire::kAllocateResponse},
      {"the allocating port, now superseded", &owner, kRefresh, wire::kAllocateErrorResponse},
      {"another port of the owner's host", &sameHostLater, kDestination,
       wire::kSetActiveDestinationErrorResponse},
      {"peer once the owner is known", &peer, kDestination,
       wire::kSetActiveDestinationErrorResponse},
      {"owner's repeated allocate from where it allocated", &owner, kAllocateAtOwnAddress,
       wire::kAllocateResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.request) {
      case kRefresh:
        ASSERT_TRUE(Allocate(*c.sender, relayed, ownerUser, &answer));
        break;
      case kDestination:
        // Every claimant names the peer; a refused one must not have changed anything.
        ASSERT_TRUE(SetDestination(*c.sender, relayed, ownerUser, peer.Where(), &answer));
        break;
      case kAllocateAtOwnAddress:
        ASSERT_TRUE(Allocate(*c.sender, m_address, ownerUser, &answer));
        break;
    }
    EXPECT_EQ(answer.type, c.expected);
    if (answer.type == wire::kAllocateErrorResponse ||
        answer.type == wire::kSetActiveDestinationErrorResponse) {
      EXPECT_EQ(Text(answer, wire::kErrorCode), "437");
    }
  }

  // Data from the peer reaches the owner where it spoke at the relayed address, and nobody else.
  const uint8_t media[] = {0x80, 0x60, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 'o', 'w', 'n'};
  peer.Send(relayed, media, sizeof media);
  EXPECT_EQ(ownerAtRelayed.Receive(3000), std::vector<uint8_t>(media, media + sizeof media));
  EXPECT_TRUE(owner.Receive(100).empty());
  EXPECT_TRUE(sameHostLater.Receive(10).empty());
  ownerAtRelayed.Send(relayed, media, sizeof media);
  EXPECT_EQ(peer.Receive(3000), std::vector<uint8_t>(media, media + sizeof media));
}

TEST_F(RelayServerTest, RefusesUserNamesItNeverAccepted) {
  ASSERT_TRUE(Start());
  Endpoint owner(m_prefix + "2"), peer(m_prefix + "3");
  wire::Message answer;
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(Allocate(owner, m_address, unknown, &answer));
  EXPECT_EQ(answer.type, wire::kAllocateErrorResponse);
  EXPECT_EQ(Text(answer, wire::kErrorCode), "401");

  const std::string ownerUser = Credentials(m_address, owner.Ip());
  ASSERT_TRUE(Allocate(owner, m_address, ownerUser, &answer));
  const Address relayed = MappedAddress(answer);
  ASSERT_TRUE(Connect(peer, relayed, unknown, &answer));
  EXPECT_EQ(answer.type, wire::kConnectErrorResponse);
}

TEST_F(RelayServerTest, AllocateErrorSwitchAnswersWithItsCode) {
  for (const char* code : {"300", "486"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(Start({"--allocate-error", code}));
    Endpoint owner(m_prefix + "2");
    const std::string user = Credentials(m_address, owner.Ip());
    wire::Message answer;
    ASSERT_TRUE(Allocate(owner, m_address, user, &answer));
    EXPECT_EQ(answer.type, wire::kAllocateErrorResponse);
    EXPECT_EQ(Text(answer, wire::kErrorCode), code);
    EXPECT_EQ(m_relay->Stop(5000), 0);
  }
}

TEST_F(RelayServerTest, ServesManyAllocationsAtOnce) {
  ASSERT_TRUE(Start());
  constexpr int kOwners = 24;
  // The credential exchanges run at the same moment, as two peers and a relay do.
  std::vector<std::unique_ptr<Endpoint>> owners;
  std::vector<std::future<std::string>> exchanges;
  for (int i = 0; i < kOwners; ++i) {
    owners.emplace_back(new Endpoint(m_prefix + std::to_string(10 + i)));
    const std::string ip = owners.back()->Ip();
    exchanges.push_back(
        std::async(std::launch::async, [this, ip] { return Credentials(m_address, ip); }));
  }
  std::vector<std::string> users;
  for (auto& e : exchanges) users.push_back(e.get());

  std::vector<Address> relayed;
  for (int i = 0; i < kOwners; ++i) {
    wire::Message answer;
    ASSERT_TRUE(Allocate(*owners[i], m_address, users[i], &answer));
    ASSERT_EQ(answer.type, wire::kAllocateResponse);
    Address r = MappedAddress(answer);
    for (const Address& other : relayed) EXPECT_FALSE(other == r);
    relayed.push_back(r);
  }
  // Each owner steers its allocation to the next owner; each path carries its own data.
  for (int i = 0; i < kOwners; ++i) {
    wire::Message answer;
    ASSERT_TRUE(SetDestination(*owners[i], relayed[i], users[i], owners[(i + 1) % kOwners]->Where(),
                               &answer));
    ASSERT_EQ(answer.type, wire::kSetActiveDestinationResponse);
  }
  for (int i = 0; i < kOwners; ++i) {
    const std::string data = "\x80payload of owner " + std::to_string(i);
    owners[i]->Send(relayed[i], reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  for (int i = 0; i < kOwners; ++i) {
    Address from;
    std::vector<uint8_t> got = owners[(i + 1) % kOwners]->Receive(3000, &from);
    EXPECT_EQ(std::string(got.begin(), got.end()), "\x80payload of owner " + std::to_string(i));
    EXPECT_TRUE(from == relayed[i]);
  }
}

TEST_F(RelayServerTest, AnAllocationNotRefreshedExpires) {
  // The 120 s lifetime becomes 1.2 s in the relay.
  ASSERT_TRUE(Start({}, {"VELMORA_TIME_DIVISOR=100"}));
  Endpoint owner(m_prefix + "2");
  const std::string user = Credentials(m_address, owner.Ip());
  wire::Message answer;
  ASSERT_TRUE(Allocate(owner, m_address, user, &answer));
  const Address relayed = MappedAddress(answer);
  ASSERT_TRUE(m_relay->WaitForLine("expired", 10000)) << m_relay->Output();
  char id[wire::kTransactionTextSize];
  wire::NextTransactionId(id, sizeof id);
  uint8_t request[wire::kMaxMessageSize];
  size_t n = wire::BuildAllocateRequest(id, user.c_str(), request);
  owner.Send(relayed, request, n);
  EXPECT_TRUE(owner.Receive(300).empty());
}

}  // namespace
