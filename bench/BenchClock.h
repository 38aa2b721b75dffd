#pragma once
// Wall-clock seconds for the benchmark programs.
#include <chrono>

namespace benchclock {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point T0) {
  return std::chrono::duration<double>(Clock::now() - T0).count();
}

}  // namespace benchclock
