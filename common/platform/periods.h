// The one seam for long periods (retry intervals, grace waits, timer periods). In the test build
// (VELMORA_TEST_HOOKS), tests set VELMORA_TIME_DIVISOR (1..1000) in the environment of the process
// under test to run the same code with every period divided by it. The release build has no
// seam: it uses the given values and reads no variable.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace platform {

#ifdef VELMORA_TEST_HOOKS
inline uint32_t TimeDivisor() {
  static const uint32_t divisor = [] {
    const char* text = std::getenv("VELMORA_TIME_DIVISOR");
    long value = text ? std::strtol(text, nullptr, 10) : 1;
    return static_cast<uint32_t>(value < 1 ? 1 : value > 1000 ? 1000 : value);
  }();
  return divisor;
}
#else
inline uint32_t TimeDivisor() { return 1; }
#endif

// A period of `ms` milliseconds as this process runs it; never below 1 ms for a non-zero period.
inline uint32_t Period(uint32_t ms) {
  uint32_t scaled = ms / TimeDivisor();
  return ms != 0 && scaled == 0 ? 1 : scaled;
}

}  // namespace platform
