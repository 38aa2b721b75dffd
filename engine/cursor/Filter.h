#pragma once
// One filter of a cursor: a Boolean expression over the record's fields or a callback asked
// record by record, with the bitmap of the records it lets through.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpToken.h"
#include "engine/support/MemoryMeter.h"
#include "engine/support/RecordsBitmap.h"

namespace peldan {

struct TFilter {
  TDataCursor* Owner = nullptr;
  bool OwnsExpression = false;
  std::string ExpressionText;
  // The tree the filter evaluates; OwnedExpression holds it when the filter frees it.
  TExpToken* Expression = nullptr;
  std::unique_ptr<TExpToken> OwnedExpression;
  TDataCursor::TFilterCallback Callback;
  void* CallbackData = nullptr;
  TRecordsBitmap Bitmap;
  bool Active = false;
  bool IsCallback = false;
  uint8_t OptimizeLevel = 0;
  bool Dependent = false;
  bool AllowOptimize = true;
  // For plans: ordering the conditions changed the tree, and the root's estimates.
  bool Rewritten = false;
  uint32_t EstimatedRows = 0;
  uint64_t EstimatedCost = 0;
  // The server's handle of a remote cursor's filter.
  uint32_t RemoteHandle = 0;
  // The records whose bits the filter's key walk set, while known: a change of its constants
  // then touches only the old and the new keys.
  std::vector<uint32_t> Members;
  bool MembersKnown = false;
  // What a client's tree, read by the server, holds of the memory bound of the server's
  // statements and filters.
  TMemoryHold MemoryHold;

  ~TFilter() {
    if (!OwnsExpression) (void)OwnedExpression.release();
  }
};

// What a remote cursor sends for a new filter.
struct TFilterRequest {
  const TExpToken* Expression = nullptr;
  bool OwnsTree = false;
  bool Dependent = false;
  bool AllowOptimize = true;
  bool IsCallback = false;
};

struct TDataCursor::TKeyRange {
  std::array<uint8_t, RangeKeySize> Low{};
  std::array<uint8_t, RangeKeySize> High{};
  uint32_t LowLength = 0;
  uint32_t HighLength = 0;
  bool LowInclusive = true;
  bool HighInclusive = true;
  // Leading bytes of Low and High that may be other than zero: a range used again is cleared
  // that far only.
  uint32_t Dirty = RangeKeySize;
};

// A list whose room is kept on this thread from one use to the next: slots of a filter change
// or of a join's read of its keys' records, key ranges (kilobytes each to make) of every filter
// built, estimated or changed. A use begun while another runs (a filter asked of a record
// meanwhile) takes a list of its own.
template <class T>
class TReusedList {
 public:
  TReusedList() : FNested(InUse()) { InUse() = true; }
  ~TReusedList() { InUse() = FNested; }
  TReusedList(const TReusedList&) = delete;
  TReusedList& operator=(const TReusedList&) = delete;
  std::vector<T>& List() { return FNested ? FOwn : Kept(); }

 private:
  static std::vector<T>& Kept() {
    thread_local std::vector<T> List;
    return List;
  }
  static bool& InUse() {
    thread_local bool Flag = false;
    return Flag;
  }
  bool FNested;
  std::vector<T> FOwn;
};

using TReusedSlots = TReusedList<uint32_t>;
using TReusedRanges = TReusedList<TDataCursor::TKeyRange>;

}  // namespace peldan
