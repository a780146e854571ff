#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "event.h"

namespace platform {

// Signalled state is "the eventfd counter is non-zero". A manual-reset event stays readable until
// reset; an auto-reset event is consumed by the one waiter whose non-blocking read succeeds.
struct EventObject {
  int fd;
  bool manualReset;
};

EventHandle CreateEventObject(bool manualReset, bool initiallySignalled) {
  int fd = eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  EventObject* event = new (std::nothrow) EventObject{fd, manualReset};
  if (!event) close(fd);
  return event;
}

void CloseEventObject(EventHandle event) {
  if (!event) return;
  close(event->fd);
  delete event;
}

bool SetEventObject(EventHandle event) {
  if (!event) return false;
  uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter (EAGAIN) is signalled already.
  ssize_t n = write(event->fd, &one, sizeof one);
  return n == sizeof one || errno == EAGAIN;
}

bool ResetEventObject(EventHandle event) {
  if (!event) return false;
  uint64_t value;
  ssize_t n = read(event->fd, &value, sizeof value);
  return n == sizeof value || errno == EAGAIN;
}

static int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int WaitForAnyEvent(const EventHandle* events, size_t count, uint32_t timeoutMs) {
  // As many as Windows waits for at once (MAXIMUM_WAIT_OBJECTS), on the stack.
  constexpr size_t kMaxEvents = 64;
  if (count == 0 || count > kMaxEvents) return kWaitFailed;
  pollfd fds[kMaxEvents];
  for (size_t i = 0; i < count; ++i) {
    if (!events[i]) return kWaitFailed;
    fds[i] = pollfd{events[i]->fd, POLLIN, 0};
  }
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs != kWaitForever) {
      int64_t left = deadline - MonotonicMs();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    int r = poll(fds, static_cast<nfds_t>(count), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (r == 0) return kWaitTimeout;
    for (size_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (events[i]->manualReset) return static_cast<int>(i);
      uint64_t value;
      if (read(events[i]->fd, &value, sizeof value) == sizeof value) return static_cast<int>(i);
      // Another waiter consumed this auto-reset event first; look at the others, then poll again.
    }
  }
}

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicMs()); }

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

void DebugOutput(const char* text) { std::fputs(text, stderr); }

}  // namespace platform
