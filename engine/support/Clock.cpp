#include "engine/support/Clock.h"

#include <atomic>
#include <ctime>

namespace peldan {

namespace {

std::atomic<TOSClock*> installedClock{nullptr};

// Days from 30 December 1899 to 1 January 1970.
constexpr double kUnixEpochSerial = 25569.0;

std::uint32_t SystemTickCount() {
  timespec ts{};
  // Boot time keeps counting through suspend, as the original tick count did.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t SystemCoarseTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

double SystemUtcDateTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole milliseconds, as the system time the engine used to read.
  const std::int64_t ms =
      static_cast<std::int64_t>(ts.tv_sec) * 1000 + static_cast<std::int64_t>(ts.tv_nsec) / 1000000;
  return kUnixEpochSerial + static_cast<double>(ms) / 86400000.0;
}

}  // namespace

TOSClock* SetOSClock(TOSClock* clock) {
  return installedClock.exchange(clock);
}

std::uint32_t TickCount() {
  TOSClock* c = installedClock.load();
  return c ? c->TickCount() : SystemTickCount();
}

std::uint32_t CoarseTickCount() {
  TOSClock* c = installedClock.load();
  return c ? c->TickCount() : SystemCoarseTickCount();
}

double CurrentUtcDateTime() {
  TOSClock* c = installedClock.load();
  return c ? c->UtcDateTime() : SystemUtcDateTime();
}

}  // namespace peldan
