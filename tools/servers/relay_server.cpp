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
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/platform/socket.h"
#include "tools/servers/credential_service.h"
#include "tools/servers/relay_engine.h"
#include "tools/servers/server_common.h"

namespace {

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
  servers::RelaySettings settings;
  settings.relayNet = o.relayNet;
  if (o.allocateError) settings.allocateError = o.allocateError;
  settings.maxAllocations = o.maxAllocations;
  servers::AcceptedUsers users;
  {
    servers::CCredentialService credentials(context.get(), servers::CredentialMode::kNormal, stopFd,
                                            [&users](const char* user, int) { users.Add(user); });
    servers::CRelayEngine engine(settings, &credentials, &users);
    if (!engine.Open(o.listen.addressNet, o.listen.port)) {
      char listen[32];
      servers::FormatEndpoint(o.listen.addressNet, o.listen.port, listen, sizeof listen);
      std::fprintf(stderr, "relay_server: cannot bind UDP and TCP on %s\n", listen);
      return 1;
    }
    servers::Log("ready %s", engine.OwnAddressText().c_str());
    engine.Run(stopFd);
  }
  servers::Log("stopped");
  return 0;
}
