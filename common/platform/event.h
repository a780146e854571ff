// Events, waits, ticks and debugger output with one interface for the Windows and the native
// build. On Windows these are the Win32 objects themselves; natively an event is an eventfd, so
// that waiting for any of several events is a single poll().
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace platform {

#ifdef _WIN32
using EventHandle = HANDLE;
#else
struct EventObject;
using EventHandle = EventObject*;
#endif

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

// Null on failure.
EventHandle CreateEventObject(bool manualReset, bool initiallySignalled);
void CloseEventObject(EventHandle event);
bool SetEventObject(EventHandle event);
bool ResetEventObject(EventHandle event);

// Waits until one of the events is signalled and returns its index; when several are, the lowest
// index wins (callers put their stop event first). An auto-reset event is consumed by the wait
// that reports it. Returns kWaitTimeout or kWaitFailed otherwise.
int WaitForAnyEvent(const EventHandle* events, size_t count, uint32_t timeoutMs);

// Milliseconds from an arbitrary start, wrapping like GetTickCount.
uint32_t TickCount();
void SleepMs(uint32_t ms);
uint32_t CurrentThreadId();

// Diagnostics for a debugger (OutputDebugString on Windows, standard error natively).
void DebugOutput(const char* text);

}  // namespace platform
