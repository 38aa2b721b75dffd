#pragma once
// Memory for the units files keep as read from disk (their spans), shared by every open file of
// the process: one large table may keep all of its units while many small ones cost nothing more,
// and the total stays within one bound however many tables are open.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace peldan {

class TSpanBudget {
 public:
  // One file's share. Files are used by their own sessions' threads, so no file ever frees the
  // spans of another: a holder asked to give back drops its own at its next use of them.
  class THolder {
   public:
    bool AskedToGiveBack() const { return FGiveBack.load(std::memory_order_relaxed); }

   private:
    friend class TSpanBudget;
    std::atomic<uint64_t> FLastUse{0};
    std::atomic<bool> FGiveBack{false};
    uint64_t FBytes = 0;  // under the budget's lock
    bool FListed = false;
    bool FWithin = false;  // under the budget's lock: its last Take was Within
  };

  static constexpr uint64_t kProcessLimit = uint64_t(256) << 20;
  // The process's: kProcessLimit, or an eighth of the physical memory where that is less.
  static TSpanBudget& Process();
  explicit TSpanBudget(uint64_t Limit) : FLimit(Limit) {}

  uint64_t Limit() const;
  // A lower limit refuses new spans until holders have given back what is above it.
  void SetLimit(uint64_t Limit);
  uint64_t Kept() const;
  // Bytes more for Holder's spans; False when they do not fit. A refusal asks the holders left
  // idle while a quarter of the budget was asked for by others, the least recently used first,
  // to give back what would make room: what a file keeps is let go only once it is out of use,
  // so that two files read together never take spans from each other in turn, and a file larger
  // than what is left keeps the part it has (a repeated scan then still finds that part).
  // A holder taking Within (a file small enough to keep its spans regardless) is never refused
  // nor asked to give back; its bytes still count against what others may take.
  bool Take(THolder& Holder, uint64_t Bytes, bool Within = false);
  void Give(THolder& Holder, uint64_t Bytes);
  // Holder, given back whole, is no longer counted or asked.
  void Leave(THolder& Holder);
  // Holder's spans were used just now.
  void Use(THolder& Holder) const {
    Holder.FLastUse.store(FClock.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

 private:
  mutable std::mutex FLock;
  uint64_t FLimit;
  uint64_t FKept = 0;
  // Bytes of spans asked for so far, kept or refused: the time by which holders are idle.
  std::atomic<uint64_t> FClock{0};
  std::vector<THolder*> FHolders;
};

}  // namespace peldan
