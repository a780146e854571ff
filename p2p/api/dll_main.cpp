// Pontel.dll's entry point. OpenSSL is linked into the DLL statically, so nothing else releases
// the state OpenSSL keeps per thread (error queue, random generators) when a thread that did a
// TLS exchange ends; without this every such thread would leave it behind. OpenSSL's own DLL
// build does the same on thread detach, under the same loader lock.
//
// The library's threads keep the DLL loaded while they run (CEMEventThread), so the unload comes
// only once each has passed its last instruction, and the static objects' destructors that run
// with it must not wait for any thread under the loader lock.
#include <openssl/crypto.h>
#include <windows.h>

#include "common/eventthread/em_event_thread.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_DETACH) OPENSSL_thread_stop();
  if (reason == DLL_PROCESS_DETACH) CEMEventThread::ModuleUnloading();
  return TRUE;
}
