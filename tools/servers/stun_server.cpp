// Reference STUN server (family 1) for NAT-type discovery.
//
//   stun_server [--config FILE] --primary A1:P1 --alternate A2:P2 [--silent]
//               [--no-changed-address]
//
// --config FILE reads options from FILE, one "NAME = VALUE" per line (server_common.h).
// Four sockets cover the address/port pairs (A1,P1) (A1,P2) (A2,P1) (A2,P2). A binding request on
// any of them is answered with MAPPED-ADDRESS (the request's source) and CHANGED-ADDRESS (the
// other address and the other port), from the socket that the CHANGE-REQUEST flags select:
// change IP takes the other address, change port the other port.
// --silent receives and logs but never answers; --no-changed-address leaves CHANGED-ADDRESS out.
// Prints "ready" once bound; stops cleanly on SIGTERM or SIGINT.
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/platform/socket.h"
#include "p2p/wire/message.h"
#include "tools/servers/server_common.h"

namespace {

struct Options {
  servers::Endpoint primary;
  servers::Endpoint alternate;
  bool silent = false;
  bool noChangedAddress = false;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  bool havePrimary = false, haveAlternate = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--primary") && i + 1 < argc) {
      havePrimary = servers::ParseEndpoint(argv[++i], &options->primary);
    } else if (!std::strcmp(a, "--alternate") && i + 1 < argc) {
      haveAlternate = servers::ParseEndpoint(argv[++i], &options->alternate);
    } else if (!std::strcmp(a, "--silent")) {
      options->silent = true;
    } else if (!std::strcmp(a, "--no-changed-address")) {
      options->noChangedAddress = true;
    } else {
      return false;
    }
  }
  return havePrimary && haveAlternate && options->primary.port != options->alternate.port &&
         options->primary.addressNet != options->alternate.addressNet;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  servers::CArguments arguments;
  std::string error;
  if (!arguments.Load(argc, argv, &error)) {
    std::fprintf(stderr, "stun_server: %s\n", error.c_str());
    return 2;
  }
  if (!ParseOptions(arguments.Count(), arguments.Values(), &options)) {
    std::fprintf(stderr,
                 "usage: %s [--config FILE] --primary IP:PORT --alternate IP:PORT [--silent] "
                 "[--no-changed-address]\n(two different addresses and two different ports)\n",
                 argv[0]);
    return 2;
  }
  const int stopFd = servers::InstallStopSignals();
  if (stopFd < 0) return 1;

  // Index: bit 1 = alternate address, bit 0 = alternate port.
  const uint32_t addresses[2] = {options.primary.addressNet, options.alternate.addressNet};
  const uint16_t ports[2] = {options.primary.port, options.alternate.port};
  platform::Socket sockets[4];
  for (int i = 0; i < 4; ++i) {
    sockets[i] = platform::OpenUdpSocket();
    if (!sockets[i].Valid() ||
        !platform::BindIpv4(sockets[i].Get(), addresses[i >> 1], ports[i & 1])) {
      char where[32];
      servers::FormatEndpoint(addresses[i >> 1], ports[i & 1], where, sizeof where);
      std::fprintf(stderr, "stun_server: cannot bind %s\n", where);
      return 1;
    }
  }
  servers::Log("ready");

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[65536]);
  std::unique_ptr<p2p::wire::Message> message(new p2p::wire::Message);
  for (;;) {
    pollfd fds[5];
    for (int i = 0; i < 4; ++i) fds[i] = pollfd{sockets[i].Get(), POLLIN, 0};
    fds[4] = pollfd{stopFd, POLLIN, 0};
    if (poll(fds, 5, -1) < 0) continue;
    if (fds[4].revents) break;
    for (int i = 0; i < 4; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint32_t sourceNet = 0;
      uint16_t sourcePort = 0;
      int n = platform::ReceiveFrom(sockets[i].Get(), buffer.get(), 65536, &sourceNet, &sourcePort);
      if (n <= 0) continue;
      if (!p2p::wire::ParseMessage(buffer.get(), static_cast<size_t>(n), message.get()) ||
          message->kind != p2p::wire::kKindFamily1 || message->type != p2p::wire::kBindingRequest) {
        continue;
      }
      uint32_t change = 0;
      if (const p2p::wire::Attribute* a =
              p2p::wire::FindAttribute(*message, p2p::wire::kChangeRequest)) {
        if (a->length >= 4) change = BigEndian32(a->value);
      }
      char from[32];
      servers::FormatEndpoint(sourceNet, sourcePort, from, sizeof from);
      servers::Log("request id=%s change=%u from=%s on=%d", message->transactionId, change, from,
                   i);
      if (options.silent) continue;

      const int reply = i ^ ((change & p2p::wire::kChangeIp) ? 2 : 0) ^
                        ((change & p2p::wire::kChangePort) ? 1 : 0);
      uint8_t mapped[20];
      p2p::wire::EncodeAddressValue(sourceNet, sourcePort, mapped);
      uint8_t changed[20];
      p2p::wire::EncodeAddressValue(addresses[(i >> 1) ^ 1], ports[(i & 1) ^ 1], changed);
      p2p::wire::AttributeRef attributes[2] = {{p2p::wire::kMappedAddress, 20, mapped},
                                               {p2p::wire::kChangedAddress, 20, changed}};
      uint8_t answer[p2p::wire::kMaxMessageSize];
      size_t length = p2p::wire::BuildMessage(
          1, p2p::wire::kBindingResponse, message->transactionId, attributes,
          options.noChangedAddress ? 1 : 2, answer, sizeof answer);
      platform::SendTo(sockets[reply].Get(), sourceNet, sourcePort, answer, length);
    }
  }
  servers::Log("stopped");
  return 0;
}
