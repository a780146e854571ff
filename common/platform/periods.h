// The one seam for long periods (retry intervals, grace waits, timer periods). Shipped binaries
// use the given values; tests set VELMORA_TIME_DIVISOR (1..1000) in the environment of the process
// under test to run the same code with every period divided by it.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace platform {

inline uint32_t TimeDivisor() {
  static const uint32_t divisor = [] {
    const char* text = std::getenv("VELMORA_TIME_DIVISOR");
    long value = text ? std::strtol(text, nullptr, 10) : 1;
    return static_cast<uint32_t>(value < 1 ? 1 : value > 1000 ? 1000 : value);
  }();
  return divisor;
}

// A period of `ms` milliseconds as this process runs it; never below 1 ms for a non-zero period.
inline uint32_t Period(uint32_t ms) {
  uint32_t scaled = ms / TimeDivisor();
  return ms != 0 && scaled == 0 ? 1 : scaled;
}

}  // namespace platform
