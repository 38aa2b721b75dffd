#pragma once
// What one piece of work on a thread (a statement being prepared) makes its parts hold, counted
// where those parts are made and freed, so that the work can be refused once it passes a bound
// instead of taking whatever its input asks for. Parts made while no meter runs count nowhere.

#include <cstdint>

namespace peldan {

class TMemoryMeter {
 public:
  // Counts for the calling thread while it lives; a meter already running there is suspended.
  explicit TMemoryMeter(uint64_t Limit) : FLimit(Limit), FOuter(Running) { Running = this; }
  ~TMemoryMeter() { Running = FOuter; }
  TMemoryMeter(const TMemoryMeter&) = delete;
  TMemoryMeter& operator=(const TMemoryMeter&) = delete;

  // Bytes taken (or, negative, given back) on the calling thread.
  static void Count(int64_t Bytes) {
    if (Running) Running->FHeld += Bytes;
  }
  // The meter running on the calling thread when it has passed its limit, else null.
  static const TMemoryMeter* Exceeded() {
    return Running && Running->FHeld > static_cast<int64_t>(Running->FLimit) ? Running : nullptr;
  }

  uint64_t Limit() const { return FLimit; }
  int64_t Held() const { return FHeld; }

 private:
  static inline thread_local TMemoryMeter* Running = nullptr;
  const uint64_t FLimit;
  TMemoryMeter* const FOuter;
  int64_t FHeld = 0;
};

}  // namespace peldan
