/*
 * Maps the platform event layer directly onto Win32: an event handle is the kernel event itself,
 * so each call forwards to CreateEventW, CloseHandle, SetEvent or ResetEvent, and only the wait
 * needs its result translated.
 */
#include "event.h"

namespace platform {

EventHandle CreateEventObject(bool manualReset, bool initiallySignalled) {
  return CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE,
                      nullptr);
}

void CloseEventObject(EventHandle event) {
  if (event) CloseHandle(event);
}

bool SetEventObject(EventHandle event) { return SetEvent(event) != FALSE; }

bool ResetEventObject(EventHandle event) { return ResetEvent(event) != FALSE; }

int WaitForAnyEvent(const EventHandle* events, size_t count, uint32_t timeoutMs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(count), events, FALSE, timeoutMs);
  if (r == WAIT_TIMEOUT) return kWaitTimeout;
  // WAIT_OBJECT_0 + i reports event i, so with two events WAIT_OBJECT_0 + 1 gives index 1;
  // anything else becomes kWaitFailed.
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) return static_cast<int>(r - WAIT_OBJECT_0);
  return kWaitFailed;
}

uint32_t TickCount() { return GetTickCount(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void DebugOutput(const char* text) { OutputDebugStringA(text); }

}  // namespace platform
