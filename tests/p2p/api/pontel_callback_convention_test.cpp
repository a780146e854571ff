// A Windows caller may declare its callbacks __stdcall, as pontel.h does, or __cdecl, as a
// caller's own declaration may have it: both must work. The library-wide callback through a
// whole discovery against the stand-ins on loopback, and a connection's callbacks through a
// gathering, with Pontel.dll loaded through LoadLibrary and bound by the decorated names; after
// each, P2PA_TraversalRelease and P2PA_CloseConnection return.
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "p2p/api/pontel.h"
#include "tests/p2p/support/flag.h"
#include "tests/p2p/support/pontel_api.h"
#include "tests/p2p/support/standins.h"

namespace {

// Every period of the library twenty times shorter (it reads this once it is loaded).
const bool kScaled = _putenv("VELMORA_TIME_DIVISOR=20") == 0;

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int discovery = 0;
  int gathered = 0;
  int32_t result = -1;
  int32_t user = 0;
  P2PS_STUN_NATTYPE nat{};

  bool WaitFor(int Seen::*counter, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return this->*counter >= count; });
  }
};
Seen g_seen;

void Record(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t user) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  if (type == P2PE_NOTIFY_NATTYPE) {
    ++g_seen.discovery;
    g_seen.result = result;
    g_seen.user = user;
    if (payload) g_seen.nat = *static_cast<const P2PS_STUN_NATTYPE*>(payload);
  } else if (type == P2PE_NOTIFY_GATHER && result == 0 && user == 43) {
    ++g_seen.gathered;
  }
  g_seen.changed.notify_all();
}

void __stdcall OnNotifyStdcall(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t user) {
  Record(result, type, payload, user);
}

void __cdecl OnNotifyCdecl(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t user) {
  Record(result, type, payload, user);
}

template <typename Call>
struct CallContext {
  Call* call;
  p2ptest::Flag* done;
};

template <typename Call>
DWORD WINAPI RunCall(void* argument) {
  auto* context = static_cast<CallContext<Call>*>(argument);
  (*context->call)();
  context->done->Set();
  return 0;
}

// Runs `call` on a thread of its own and waits for it at most timeoutMs. A call that does not
// return leaves the process unusable (the library's thread may hold the stack in disorder), so
// the process ends with the failure.
template <typename Call>
void ExpectReturns(const char* what, Call call, int timeoutMs) {
  p2ptest::Flag done;
  CallContext<Call> context{&call, &done};
  HANDLE thread = CreateThread(nullptr, 0, &RunCall<Call>, &context, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  if (!done.Wait(timeoutMs)) {
    ADD_FAILURE() << what << " did not return";
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

TEST(PontelCallbackConventionTest, StdcallAndCdeclCallbacksBothWork) {
  ASSERT_TRUE(kScaled);
  p2ptest::StandIns standIns;
  ASSERT_TRUE(standIns.WaitReady());
  p2ptest::LoadedPontel library(PONTEL_LIBRARY_PATH);
  ASSERT_TRUE(library.Loaded());
  const p2ptest::PontelApi& api = library.Api();
  ASSERT_TRUE(api.Complete());
  P2PS_SERVERINFO stun{}, credential{};
  std::strcpy(stun.ip, "127.0.0.1");
  stun.port = standIns.Port("stun");
  std::strcpy(credential.ip, "127.0.0.1");
  credential.port = standIns.Port("credential");
  api.SetServerInfo(&stun, &credential, nullptr, "127.0.0.1");

  struct Case {
    const char* what;
    P2PA_NOTIFY_CALLBACK callback;
  } cases[] = {
      {"__stdcall", &OnNotifyStdcall},
      {"__cdecl", reinterpret_cast<P2PA_NOTIFY_CALLBACK>(&OnNotifyCdecl)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_seen.mutex);
      g_seen.discovery = 0;
      g_seen.gathered = 0;
      g_seen.nat = P2PS_STUN_NATTYPE{};
    }
    // A probed port may be taken by another test process before the bind: start again.
    P2PA_BOOL started = 0;
    for (int attempt = 0; attempt < 10 && !started; ++attempt)
      started = api.TraversalStart(c.callback, 42);
    ASSERT_NE(started, 0);
    ASSERT_TRUE(g_seen.WaitFor(&Seen::discovery, 1, 20000));
    EXPECT_EQ(g_seen.result, 0);
    EXPECT_EQ(g_seen.user, 42);
    EXPECT_STREQ(g_seen.nat.localIp, "127.0.0.1");
    EXPECT_STREQ(g_seen.nat.mappedIp, "127.0.0.1");
    ExpectReturns(
        "P2PA_TraversalRelease", [&] { api.TraversalRelease(); }, 10000);

    // The local and the server-reflexive candidate, one after the other on the gathering thread.
    P2PA_HANDLE h = nullptr;
    ASSERT_EQ(api.OpenConnection(&h, P2PE_SESSION_NO_RELAY, 1, c.callback, 43), 0);
    ASSERT_EQ(api.StartLink(h, 0, nullptr), 0);
    ASSERT_EQ(api.StartGatherAddress(h, 0), 0);
    EXPECT_TRUE(g_seen.WaitFor(&Seen::gathered, 2, 20000)) << g_seen.gathered;
    ExpectReturns(
        "P2PA_CloseConnection", [&] { api.CloseConnection(&h); }, 10000);
    EXPECT_EQ(h, nullptr);
  }
}

}  // namespace
