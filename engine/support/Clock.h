#pragma once

// Tick count and wall clock, behind one replaceable clock so tests can fix "now".

#include <cstdint>

namespace peldan {

class TOSClock {
 public:
  virtual ~TOSClock() = default;
  // Milliseconds since system start, wrapping at 32 bits.
  virtual std::uint32_t TickCount() = 0;
  // The current UTC time as a day serial (day 0 = 30 December 1899, the fraction is the time).
  virtual double UtcDateTime() = 0;
};

// Installs a clock (nullptr restores the system clock) and returns the one it replaces (nullptr
// for the system clock). The caller keeps ownership and keeps it alive while installed.
TOSClock* SetOSClock(TOSClock* clock);

std::uint32_t TickCount();
// The same count for timing a statement: read from the system's coarse clock, a few
// milliseconds fine (the original count was coarser), which costs a fraction of a precise read
// on each of a hundred thousand short executions. It does not count a suspend.
std::uint32_t CoarseTickCount();
// stop - start in 32-bit arithmetic: right across one wrap of the counter.
constexpr std::uint32_t ElapsedTicks(std::uint32_t start, std::uint32_t stop) {
  return stop - start;
}
double CurrentUtcDateTime();

}  // namespace peldan
