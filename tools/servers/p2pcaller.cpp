// A small Pontel caller: loads the library at run time as the main client does, sets the servers,
// starts traversal, prints notification 0 and releases.
//
//   p2pcaller --stun IP:PORT --credential IP:PORT [--local IP] [--library PATH] [--timeout-ms N]
//
// Output: "notification 0 result=R nattype=T (name) local=L mapped=M". Exit status 0 after the
// notification, 1 when the start fails, 3 when no notification came in time, 2 for bad arguments.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "p2p/api/pontel.h"

namespace {

using SetServerInfoFn = void (*)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                 const P2PS_SERVERINFO*, const char*);
using TraversalStartFn = P2PA_BOOL (*)(P2PA_NOTIFY_CALLBACK, int32_t);
using TraversalReleaseFn = void (*)();

// State shared between OnNotify, which runs on whatever thread the library calls it from, and
// main, which waits on g_arrived; every access holds g_mutex, and g_haveResult serves as the wait
// predicate, so a notification that arrives before main starts waiting is still seen.
std::mutex g_mutex;
std::condition_variable g_arrived;
bool g_haveResult = false;
int32_t g_result = 0;
P2PS_STUN_NATTYPE g_nat{};

// Only the NAT type notification with a payload counts; the payload is copied out by value so main
// can still read it after the callback has returned.
void OnNotify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t) {
  if (type != P2PE_NOTIFY_NATTYPE || !payload) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  g_result = result;
  g_haveResult = true;
  g_arrived.notify_all();
}

// Looks the name up by index, so types 0 to 6 get a name and anything else, negatives included,
// gives "?".
const char* NatName(int32_t type) {
  static const char* const kNames[] = {"unknown",        "open",      "port-restricted cone",
                                       "full cone",      "symmetric", "symmetric UDP firewall",
                                       "restricted cone"};
  return type >= 0 && type <= 6 ? kNames[type] : "?";
}

bool ParseServer(const char* text, P2PS_SERVERINFO* server) {
  const char* colon = std::strrchr(text, ':');
  if (!colon || colon - text >= static_cast<long>(sizeof server->ip)) return false;
  std::memset(server, 0, sizeof *server);
  std::memcpy(server->ip, text, static_cast<size_t>(colon - text));
  long port = std::strtol(colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  server->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  P2PS_SERVERINFO stun{}, credential{};
  bool haveStun = false, haveCredential = false;
  const char* local = nullptr;
  const char* library = PONTEL_LIBRARY;
  long timeoutMs = 120000;
  // Arguments go in key/value pairs; an unknown key is skipped along with its value, and a
  // repeated key keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* key = argv[i];
    const char* value = argv[i + 1];
    if (!std::strcmp(key, "--stun")) {
      haveStun = ParseServer(value, &stun);
    } else if (!std::strcmp(key, "--credential")) {
      haveCredential = ParseServer(value, &credential);
    } else if (!std::strcmp(key, "--local")) {
      local = value;
    } else if (!std::strcmp(key, "--library")) {
      library = value;
    } else if (!std::strcmp(key, "--timeout-ms")) {
      timeoutMs = std::strtol(value, nullptr, 10);
    }
  }
  // An even argc means one key was left without its value, e.g. "p2pcaller --stun" gives argc 2.
  if (!haveStun || !haveCredential || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: %s --stun IP:PORT --credential IP:PORT [--local IP] [--library PATH] "
                 "[--timeout-ms N]\n",
                 argv[0]);
    return 2;
  }

  // RTLD_NOW resolves every symbol at load time, so unresolved dependencies fail here instead of
  // at the first call.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "p2pcaller: %s\n", dlerror());
    return 1;
  }
  auto setServerInfo = reinterpret_cast<SetServerInfoFn>(dlsym(handle, "P2PA_SetServerInfo"));
  auto start = reinterpret_cast<TraversalStartFn>(dlsym(handle, "P2PA_TraversalStart"));
  auto release = reinterpret_cast<TraversalReleaseFn>(dlsym(handle, "P2PA_TraversalRelease"));
  if (!setServerInfo || !start || !release) {
    std::fprintf(stderr, "p2pcaller: exports missing\n");
    return 1;
  }

  setServerInfo(&stun, &credential, nullptr, local);
  if (!start(&OnNotify, 7)) {
    std::printf("start failed\n");
    return 1;
  }
  int status = 3;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate form guards against spurious wake-ups and returns false only when the timeout
    // passes with no result.
    if (g_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [] { return g_haveResult; })) {
      std::printf("notification 0 result=%d nattype=%d (%s) local=%s mapped=%s\n", g_result,
                  g_nat.natType, NatName(g_nat.natType), g_nat.localIp, g_nat.mappedIp);
      status = 0;
    } else {
      std::printf("no notification\n");
    }
  }
  std::fflush(stdout);
  // Release runs before dlclose because the function's code lives in the library that dlclose may
  // unmap.
  release();
  dlclose(handle);
  return status;
}
