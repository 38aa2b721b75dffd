// Changing a filter of one indexed comparison in place. A join changes its filter for every
// outer row; rebuilding the bitmaps would cost the whole inner table each time, so the bits of
// the keys the old constants selected are cleared and those of the new ones set, and the
// visible records follow for those records alone. Counting such a filter's records needs no
// bitmap at all: the positions of its range's ends in the index tell.
#include <algorithm>

#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionTree.h"

namespace peldan {

namespace {

constexpr int MaxKeyWalkRetries = 10000;

bool IsRangeCondition(const TExpToken& N) {
  const bool Comparison = (N.Category == ecBinary || N.Category == ecCompare) &&
                          N.Code >= opEqual && N.Code <= opLessEqual;
  const bool Between = N.Category == ecExtended && N.Code == opBetween;
  return (Comparison || Between) && N.WorkByte != 0 && ContainsColumnReference(&N);
}

}  // namespace

bool TDataCursor::CollectKeyRange(const TKeyRange& Range, std::vector<uint32_t>& Records,
                                  std::size_t Limit) {
  // Not cleared first: both branches write the whole key.
  std::array<uint8_t, RangeKeySize> Start;
  if (Range.LowLength == 0) {
    Start.fill(0);
    LowestKey(Start.data());
  } else {
    Start = Range.Low;
    Range.LowInclusive ? FillLowKey(Start.data(), Range.LowLength)
                       : FillHighKey(Start.data(), Range.LowLength);
  }
  const std::size_t Before = Records.size();
  for (int Attempt = 0; Attempt <= MaxKeyWalkRetries; ++Attempt) {
    Records.resize(Before);
    uint32_t N = 0, Position = 0;
    if (!KeyBound(Start.data(), true, N, Position)) return true;
    TPage& Leaf = SearchLeaf();
    TWalkResult R = TWalkResult::Found;
    while (R == TWalkResult::Found) {
      const uint8_t* Key = Leaf.GetEntryKey(N);
      if (Range.HighLength > 0) {
        const int C = CompareKeys(Key, Range.High.data(), Range.HighLength);
        if (C > 0 || (C == 0 && !Range.HighInclusive)) break;
      }
      if (Range.LowLength == 0 || Range.LowInclusive ||
          CompareKeys(Key, Range.Low.data(), Range.LowLength) > 0) {
        if (Records.size() - Before >= Limit) return false;
        Records.push_back(Leaf.GetEntryReference(N));
      }
      bool Moved = false;
      R = StepNext(Leaf, N, Position, Moved);
    }
    if (R != TWalkResult::Retry) return true;
  }
  RaiseError(PELDAN_INDEXCORRUPT);
}

bool TDataCursor::ChangeFilterByKeys(TFilter& F) {
  // Only where the visible records are exactly the AND of the filters' bitmaps.
  if (IsRemote() || !Table || !F.Active || F.IsCallback || !F.Expression || F.Dependent ||
      F.OptimizeLevel != 2 || !IsNaturalOrder() || RangeActive || !IsRangeCondition(*F.Expression))
    return false;
  uint8_t IndexNo = 0;
  const TExpToken* Column = nullptr;
  if (!ConditionIndex(*F.Expression, IndexNo, Column)) return false;
  return ReadOperation([&] {
    const uint32_t Physical = Table->GetPhysicalRecordCount();
    if (F.Bitmap.Size() != Physical || VisibleBitmap.Size() != Physical) return false;
    // Past a sixteenth of the table the bitmaps are as cheap as the lists.
    const std::size_t Limit = std::max<std::size_t>(64, Physical / 16);
    if (!F.MembersKnown) {
      F.Members.clear();
      uint32_t N = 0;
      while (F.Bitmap.FindNextBit(N, 1)) {
        if (F.Members.size() >= Limit) return false;
        F.Members.push_back(N);
      }
      F.MembersKnown = true;
    }
    std::vector<uint32_t> Fresh;
    const uint8_t Previous = ActiveIndex;
    const bool PreviousFilters = FiltersActive;
    bool Fits = true;
    SelectIndex(IndexNo);
    try {
      std::vector<TKeyRange> Ranges;
      bool Complement = false;
      if (!ConditionRanges(*F.Expression, nullptr, Ranges, Complement)) Ranges.clear();
      if (Complement) Fits = false;
      for (const TKeyRange& R : Ranges)
        if (Fits && !CollectKeyRange(R, Fresh, Limit - std::min(Limit, Fresh.size())))
          Fits = false;
    } catch (...) {
      SelectIndex(Previous);
      FiltersActive = PreviousFilters;
      throw;
    }
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    if (!Fits) return false;
    for (uint32_t N : F.Members) F.Bitmap.ClearBit(N);
    for (uint32_t N : Fresh) F.Bitmap.SetBit(N);
    auto PassesAll = [&](uint32_t N) {
      for (const auto& G : Filters)
        if (G->Active && !G->Bitmap.GetBit(N)) return false;
      return true;
    };
    for (uint32_t N : F.Members)
      if (VisibleBitmap.GetBit(N) && !PassesAll(N)) {
        VisibleBitmap.ClearBit(N);
        --VisibleCount;
      }
    for (uint32_t N : Fresh)
      if (!VisibleBitmap.GetBit(N) && PassesAll(N)) {
        VisibleBitmap.SetBit(N);
        ++VisibleCount;
      }
    F.Members = std::move(Fresh);
    RepositionCursor();
    return true;
  });
}

bool TDataCursor::CountKeyRange(const TKeyRange& Range, uint32_t& Count) {
  Count = 0;
  std::array<uint8_t, RangeKeySize> Key{};
  uint32_t N = 0, First = 0, Last = 0;
  // A key whose remaining bytes equal the filler of a bound would sit on the wrong side of it.
  auto OnEdge = [&](const std::array<uint8_t, RangeKeySize>& Bound, uint32_t Length) {
    return CompareKeys(SearchLeaf().GetEntryKey(N), Bound.data(), Length) == 0;
  };
  if (Range.LowLength == 0) {
    LowestKey(Key.data());
  } else {
    Key = Range.Low;
    Range.LowInclusive ? FillLowKey(Key.data(), Range.LowLength)
                       : FillHighKey(Key.data(), Range.LowLength);
  }
  if (!KeyBound(Key.data(), true, N, First)) return true;
  if (Range.LowLength > 0 && !Range.LowInclusive && OnEdge(Range.Low, Range.LowLength))
    return false;
  if (Range.HighLength == 0) {
    HighestKey(Key.data());
  } else {
    Key = Range.High;
    Range.HighInclusive ? FillHighKey(Key.data(), Range.HighLength)
                        : FillLowKey(Key.data(), Range.HighLength);
  }
  if (!KeyBound(Key.data(), false, N, Last)) return true;
  if (Range.HighLength > 0 && !Range.HighInclusive && OnEdge(Range.High, Range.HighLength))
    return false;
  Count = Last >= First ? Last - First + 1 : 0;
  return true;
}

bool TDataCursor::CountFilterKeys(TFilter& F, uint32_t& Count) {
  if (IsRemote() || !Table || F.Active || F.IsCallback || !F.Expression || F.Dependent ||
      F.OptimizeLevel != 2 || RangeActive || HasActiveFilters() || !IsRangeCondition(*F.Expression))
    return false;
  uint8_t IndexNo = 0;
  const TExpToken* Column = nullptr;
  if (!ConditionIndex(*F.Expression, IndexNo, Column)) return false;
  return ReadOperation([&] {
    const uint8_t Previous = ActiveIndex;
    const bool PreviousFilters = FiltersActive;
    bool Counted = true;
    Count = 0;
    SelectIndex(IndexNo);
    try {
      std::vector<TKeyRange> Ranges;
      bool Complement = false;
      if (!ConditionRanges(*F.Expression, nullptr, Ranges, Complement)) Ranges.clear();
      // Ranges may overlap; their bitmaps would count a record once.
      if (Complement || Ranges.size() > 1) Counted = false;
      if (Counted && Ranges.size() == 1) Counted = CountKeyRange(Ranges.front(), Count);
    } catch (...) {
      SelectIndex(Previous);
      FiltersActive = PreviousFilters;
      throw;
    }
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    return Counted;
  });
}

}  // namespace peldan
