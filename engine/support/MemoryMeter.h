#pragma once
// What one piece of work on a thread (a statement being prepared) makes its parts hold, counted
// where those parts are made and freed, so that the work can be refused once it passes a bound
// instead of taking whatever its input asks for. Parts made while no meter runs count nowhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace peldan {

// The memory that metered work of many threads may hold at once (the prepared statements and
// filters of a server's sessions). Every piece of work takes a first step whatever the others
// hold, so ordinary statements go on while large ones fill the bound.
class TSharedMemoryBound {
 public:
  static constexpr uint64_t FirstStep = 64 * 1024;
  explicit TSharedMemoryBound(uint64_t Limit) : FLimit(Limit) {}
  bool Take(uint64_t Bytes) {
    uint64_t Used = FInUse.load();
    do {
      if (Bytes > FLimit || Used > FLimit - Bytes) return false;
    } while (!FInUse.compare_exchange_weak(Used, Used + Bytes));
    return true;
  }
  void TakeAlways(uint64_t Bytes) { FInUse.fetch_add(Bytes); }
  void Give(uint64_t Bytes) { FInUse.fetch_sub(Bytes); }
  uint64_t Limit() const { return FLimit; }
  uint64_t InUse() const { return FInUse.load(); }

 private:
  const uint64_t FLimit;
  std::atomic<uint64_t> FInUse{0};
};

// What finished work keeps of a shared bound, given back when this goes (on any thread).
class TMemoryHold {
 public:
  TMemoryHold() = default;
  TMemoryHold(std::shared_ptr<TSharedMemoryBound> Bound, uint64_t Bytes)
      : FBound(std::move(Bound)), FBytes(Bytes) {}
  TMemoryHold(TMemoryHold&& Other) noexcept
      : FBound(std::move(Other.FBound)), FBytes(std::exchange(Other.FBytes, 0)) {}
  TMemoryHold& operator=(TMemoryHold&& Other) noexcept {
    if (this != &Other) {
      Release();
      FBound = std::move(Other.FBound);
      FBytes = std::exchange(Other.FBytes, 0);
    }
    return *this;
  }
  ~TMemoryHold() { Release(); }
  void Release() {
    if (FBound && FBytes) FBound->Give(FBytes);
    FBound.reset();
    FBytes = 0;
  }

 private:
  std::shared_ptr<TSharedMemoryBound> FBound;
  uint64_t FBytes = 0;
};

class TMemoryMeter {
 public:
  // Room of the shared bound is taken in steps this large, so the threads seldom meet on it.
  static constexpr uint64_t SharedStep = 1024 * 1024;

  // Counts for the calling thread while it lives; a meter already running there is suspended.
  // It draws on the shared bound the thread works under, if any.
  explicit TMemoryMeter(uint64_t Limit) : FLimit(Limit), FOuter(Running), FBound(ThreadBound()) {
    Running = this;
  }
  ~TMemoryMeter() {
    Running = FOuter;
    if (FBound && FReserved) FBound->Give(FReserved);
  }
  TMemoryMeter(const TMemoryMeter&) = delete;
  TMemoryMeter& operator=(const TMemoryMeter&) = delete;

  // Bytes taken (or, negative, given back) on the calling thread.
  static void Count(int64_t Bytes) {
    if (!Running) return;
    TMemoryMeter& M = *Running;
    M.FHeld += Bytes;
    if (M.FHeld > M.FPeak) {
      M.FPeak = M.FHeld;
      if (M.FBound && M.FPeak > static_cast<int64_t>(M.FReserved) && !M.FBoundFull) M.Reserve();
    }
  }
  // The meter running on the calling thread when it has passed its limit, or the shared bound
  // has no room for it, else null.
  static const TMemoryMeter* Exceeded() {
    return Running &&
                   (Running->FHeld > static_cast<int64_t>(Running->FLimit) || Running->FBoundFull)
               ? Running
               : nullptr;
  }

  // The shared bound the calling thread's meters draw on from now on (none: null).
  static void SetThreadBound(std::shared_ptr<TSharedMemoryBound> Bound) {
    ThreadBound() = std::move(Bound);
  }

  int64_t Held() const { return FHeld; }
  // The most the work held at once: what it made the allocator take.
  int64_t Peak() const { return FPeak; }
  // Why the work is refused, for its message: What names it ("Statement").
  std::string Refusal(const std::string& What) const {
    if (FBoundFull)
      return What + " refused for want of memory (the server's prepared statements and filters " +
             "would hold more than " + std::to_string(FBound->Limit()) + " bytes)";
    return What + " too large to prepare (more than " + std::to_string(FLimit) +
           " bytes of memory)";
  }
  // What the finished work holds stays taken from the shared bound until the hold goes.
  TMemoryHold Keep() {
    if (!FBound) return {};
    const uint64_t Held = FHeld > 0 ? static_cast<uint64_t>(FHeld) : 0;
    const uint64_t Kept = Held < FReserved ? Held : FReserved;
    FBound->Give(FReserved - Kept);
    FReserved = 0;
    return TMemoryHold(FBound, Kept);
  }

 private:
  static std::shared_ptr<TSharedMemoryBound>& ThreadBound() {
    static thread_local std::shared_ptr<TSharedMemoryBound> Bound;
    return Bound;
  }
  void Reserve() {
    if (FReserved == 0) {
      FBound->TakeAlways(TSharedMemoryBound::FirstStep);
      FReserved = TSharedMemoryBound::FirstStep;
      if (FPeak <= static_cast<int64_t>(FReserved)) return;
    }
    const uint64_t Short = static_cast<uint64_t>(FPeak) - FReserved;
    const uint64_t Step = (Short + SharedStep - 1) / SharedStep * SharedStep;
    if (FBound->Take(Step))
      FReserved += Step;
    else
      FBoundFull = true;
  }

  static inline thread_local TMemoryMeter* Running = nullptr;
  const uint64_t FLimit;
  TMemoryMeter* const FOuter;
  const std::shared_ptr<TSharedMemoryBound> FBound;
  int64_t FHeld = 0;
  int64_t FPeak = 0;
  uint64_t FReserved = 0;
  bool FBoundFull = false;
};

}  // namespace peldan
