/*
 * Keeps the count of span bytes against one shared limit; it moves numbers only and frees no
 * memory itself. A Take that does not fit flags idle holders, and room appears once their owners
 * report back through Give or Leave. The lock guards the totals and the holder list.
 */
#include "engine/storage/SpanBudget.h"

#include <algorithm>

#include "engine/support/OS.h"

namespace peldan {

TSpanBudget& TSpanBudget::Process() {
  // Never destroyed: files closed by static destructors still give back to it.
  static TSpanBudget* const Budget = new TSpanBudget(MemoryShare(kProcessLimit));
  return *Budget;
}

uint64_t TSpanBudget::Limit() const {
  std::lock_guard Guard(FLock);
  return FLimit;
}

void TSpanBudget::SetLimit(uint64_t Limit) {
  std::lock_guard Guard(FLock);
  FLimit = Limit;
}

uint64_t TSpanBudget::Kept() const {
  std::lock_guard Guard(FLock);
  return FKept;
}

bool TSpanBudget::Take(THolder& Holder, uint64_t Bytes, bool Within) {
  std::lock_guard Guard(FLock);
  // Moves on even for a request then refused, so idle holders still age while the budget is full.
  const uint64_t Now = FClock.fetch_add(Bytes, std::memory_order_relaxed) + Bytes;
  Holder.FLastUse.store(Now, std::memory_order_relaxed);
  if (!Holder.FListed) {
    FHolders.push_back(&Holder);
    Holder.FListed = true;
  }
  Holder.FWithin = Within;
  if (Within || FKept + Bytes <= FLimit) {
    FKept += Bytes;
    Holder.FBytes += Bytes;
    return true;
  }
  const uint64_t Idle = FLimit / 4;
  std::vector<THolder*> Out;
  for (THolder* H : FHolders)
    if (H != &Holder && !H->FWithin && H->FBytes > 0 &&
        H->FLastUse.load(std::memory_order_relaxed) + Idle <= Now)
      Out.push_back(H);
  std::sort(Out.begin(), Out.end(), [](const THolder* A, const THolder* B) {
    return A->FLastUse.load(std::memory_order_relaxed) <
           B->FLastUse.load(std::memory_order_relaxed);
  });
  // Stops once the flagged bytes would cover the request: limit 100, kept 95, asking 10, one idle
  // holder of 8 is enough (105 <= 108).
  uint64_t Coming = 0;
  for (THolder* H : Out) {
    if (FKept + Bytes <= FLimit + Coming) break;
    H->FGiveBack.store(true, std::memory_order_relaxed);
    Coming += H->FBytes;
  }
  return false;
}

void TSpanBudget::Give(THolder& Holder, uint64_t Bytes) {
  std::lock_guard Guard(FLock);
  // Capped so that neither unsigned count wraps below zero.
  Bytes = std::min(Bytes, Holder.FBytes);
  FKept -= Bytes;
  Holder.FBytes -= Bytes;
  if (Holder.FBytes == 0) Holder.FGiveBack.store(false, std::memory_order_relaxed);
}

// The list holds bare pointers, so a listed holder must leave before it is destroyed.
void TSpanBudget::Leave(THolder& Holder) {
  std::lock_guard Guard(FLock);
  FKept -= Holder.FBytes;
  Holder.FBytes = 0;
  Holder.FGiveBack.store(false, std::memory_order_relaxed);
  if (!Holder.FListed) return;
  FHolders.erase(std::find(FHolders.begin(), FHolders.end(), &Holder));
  Holder.FListed = false;
}

}  // namespace peldan
