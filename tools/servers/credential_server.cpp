// Reference credential server: accepts a user name over TLS.
//
//   credential_server [--config FILE] --listen IP:PORT --cert FILE --key FILE
//                     [--shared-secret HEX128] [--silent | --wrong-type | --refuse-tls]
//
// --config FILE reads options from FILE, one "NAME = VALUE" per line (server_common.h).
// --shared-secret replaces the library's shared key for the password check.
// A shared-secret request (type 2, either family) whose PASSWORD is the SHA-1 of its USERNAME and
// the shared key is answered with type 0x102 and the request's transaction id; any other request
// gets 0x112. Clients are served concurrently by one worker thread per core, each connection with
// 10 s for its handshake, request and answer together; at 1024 connections a new one pushes out
// the oldest, so idle connections never hold up the others.
// Failure switches: --silent completes the handshake and reads the request but never answers;
// --wrong-type answers 0x112 to everything; --refuse-tls accepts the TCP connection and closes it
// before any TLS.
// Prints "ready" once listening; stops cleanly on SIGTERM or SIGINT.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/platform/socket.h"
#include "tools/servers/credential_service.h"
#include "tools/servers/server_common.h"

namespace {

struct Options {
  servers::Endpoint listen;
  const char* cert = nullptr;
  const char* key = nullptr;
  servers::CredentialMode mode = servers::CredentialMode::kNormal;
  bool refuseTls = false;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--listen") && i + 1 < argc) {
      haveListen = servers::ParseEndpoint(argv[++i], &o->listen);
    } else if (!std::strcmp(a, "--cert") && i + 1 < argc) {
      o->cert = argv[++i];
    } else if (!std::strcmp(a, "--key") && i + 1 < argc) {
      o->key = argv[++i];
    } else if (!std::strcmp(a, "--shared-secret") && i + 1 < argc) {
      if (!servers::UseSharedKey(argv[++i])) return false;
    } else if (!std::strcmp(a, "--silent")) {
      o->mode = servers::CredentialMode::kSilent;
    } else if (!std::strcmp(a, "--wrong-type")) {
      o->mode = servers::CredentialMode::kWrongType;
    } else if (!std::strcmp(a, "--refuse-tls")) {
      o->refuseTls = true;
    } else {
      return false;
    }
  }
  return haveListen && o->cert && o->key;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  servers::CArguments arguments;
  std::string error;
  if (!arguments.Load(argc, argv, &error)) {
    std::fprintf(stderr, "credential_server: %s\n", error.c_str());
    return 2;
  }
  if (!ParseOptions(arguments.Count(), arguments.Values(), &o)) {
    std::fprintf(stderr,
                 "usage: %s [--config FILE] --listen IP:PORT --cert FILE --key FILE "
                 "[--shared-secret HEX128] [--silent | --wrong-type | --refuse-tls]\n",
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
    std::fprintf(stderr, "credential_server: cannot load %s / %s\n", o.cert, o.key);
    return 1;
  }

  platform::Socket listener = platform::OpenTcpSocket();
  if (!listener.Valid() || !platform::SetReuseAddress(listener.Get()) ||
      !platform::BindIpv4(listener.Get(), o.listen.addressNet, o.listen.port) ||
      listen(listener.Get(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "credential_server: cannot listen\n");
    return 1;
  }
  platform::SetNonBlocking(listener.Get(), true);
  char where[32];
  servers::FormatEndpoint(o.listen.addressNet, o.listen.port, where, sizeof where);
  {
    servers::CCredentialService service(context.get(), o.mode, stopFd, nullptr);
    servers::Log("ready");
    for (;;) {
      pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;  // a stop signal; the next round sees the pipe
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      // Takes every waiting connection, so that a burst does not overflow the queue.
      for (;;) {
        platform::Socket client(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.Valid()) break;
        if (o.refuseTls) {
          servers::Log("refused");
          continue;
        }
        service.Serve(std::move(client), where);
      }
    }
  }  // every client ends at the stop and is joined here
  servers::Log("stopped");
  return 0;
}
