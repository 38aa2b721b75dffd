// Changing a filter in place. A join changes its filter for every outer row; rebuilding the
// bitmaps would cost the whole inner table each time, so the bits of the records the old
// constants selected are cleared and those of the new ones set, and the visible records follow
// for those records alone. The new records come from the keys of one indexed condition of the
// filter's AND chain, the others asked of those records only. Counting such a filter's records
// needs no bitmap at all: the positions of its range's ends in the index tell.
#include <algorithm>
#include <cstring>

#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionTree.h"

namespace peldan {

namespace {

constexpr int MaxKeyWalkRetries = 10000;

bool IsRangeCondition(const TExpToken& N) {
  const bool Comparison = (N.Category == ecBinary || N.Category == ecCompare) &&
                          N.Code >= opEqual && N.Code <= opLessEqual;
  const bool Between = N.Category == ecExtended && N.Code == opBetween;
  // The optimiser marks such a pair only where one index answers it as one range.
  const bool Pair = IsColumnRangePair(N) && N.WorkByte == 2;
  return (Comparison || Between || Pair) && N.WorkByte != 0 && ContainsColumnReference(&N);
}

// An indexed condition whose records are the keys of its ranges.
bool IsKeyCondition(const TExpToken& N) {
  const bool List = N.Category == ecExtended && N.Code == opIn && N.ArgumentCount() >= 2;
  return IsRangeCondition(N) || (List && N.WorkByte != 0 && ContainsColumnReference(&N));
}

// The conditions an AND chain joins, in order; False past a depth no filter reaches.
bool AndChainParts(TExpToken& Root, std::vector<TExpToken*>& Parts) {
  std::vector<TExpToken*> Stack{&Root};
  while (!Stack.empty()) {
    if (Stack.size() + Parts.size() > 4096) return false;
    TExpToken* N = Stack.back();
    Stack.pop_back();
    if (N->Category == ecBinary && N->Code == opAnd && N->Left && N->Right &&
        !IsColumnRangePair(*N)) {
      Stack.push_back(N->Right.get());
      Stack.push_back(N->Left.get());
    } else {
      Parts.push_back(N);
    }
  }
  return true;
}

}  // namespace

bool TDataCursor::CollectKeyRange(const TKeyRange& Range, std::vector<uint32_t>& Records,
                                  std::size_t Limit) {
  // Only the active key's bytes are built: a join changes its filter for every outer row, and
  // the whole buffer would cost more than the walk.
  std::array<uint8_t, RangeKeySize> Start;
  RangeEdgeKey(Range, false, Start.data());
  const std::size_t Before = Records.size();
  bool Complete = false;
  const bool Fits = CollectKeysInLeaf(Start.data(), Range, Records, Limit, Complete);
  if (Complete) return Fits;
  Records.resize(Before);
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
      F.OptimizeLevel == 0 || !IsNaturalOrder() || RangeActive)
    return false;
  // A dependent scan after this filter asked only the records it let through so far.
  bool After = false;
  for (const auto& G : Filters) {
    if (After && G->Active && G->Dependent && G->OptimizeLevel != 2) return false;
    if (G.get() == &F) After = true;
  }
  // The filter's records all lie in the keys of one indexed condition of its AND chain: those
  // keys give the candidates, and the other conditions are asked of the candidates alone.
  // A lone condition (a join's, changed for every outer row) needs no list.
  std::vector<TExpToken*> Parts;
  TExpToken* Lone = F.Expression;
  const TExpToken& Root = *F.Expression;
  const bool Chain = Root.Category == ecBinary && Root.Code == opAnd && Root.Left && Root.Right;
  if (Chain && !AndChainParts(*F.Expression, Parts)) return false;
  TExpToken* const* First = Chain ? Parts.data() : &Lone;
  const std::size_t Count = Chain ? Parts.size() : 1;
  TExpToken* Lead = nullptr;
  uint8_t IndexNo = 0;
  for (std::size_t I = 0; I < Count; ++I) {
    const TExpToken* Column = nullptr;
    if (IsKeyCondition(*First[I]) && ConditionIndex(*First[I], IndexNo, Column)) {
      Lead = First[I];
      break;
    }
  }
  if (!Lead) return false;
  return ReadOperation([&] {
    const uint32_t Physical = Table->GetPhysicalRecordCount();
    if (F.Bitmap.Size() != Physical || VisibleBitmap.Size() != Physical) return false;
    // Rebuilding searches the same keys and then also evaluates every record the view shows,
    // so the lists serve up to the whole table; past it IN items repeat records.
    const std::size_t Limit = std::max<std::size_t>(64, Physical);
    if (!F.MembersKnown) {
      F.Members.clear();
      uint32_t N = 0;
      while (F.Bitmap.FindNextBit(N, 1)) {
        if (F.Members.size() >= Limit) return false;
        F.Members.push_back(N);
      }
      F.MembersKnown = true;
    }
    // The old members' room goes to the next change.
    TReusedSlots Spare;
    std::vector<uint32_t>& Fresh = Spare.List();
    Fresh.clear();
    if (!CollectConditionKeys(*Lead, IndexNo, Fresh, Limit)) return false;
    // IN items and overlapping ranges may name a record twice.
    if (Lead->Category == ecExtended && Lead->Code == opIn) {
      std::sort(Fresh.begin(), Fresh.end());
      Fresh.erase(std::unique(Fresh.begin(), Fresh.end()), Fresh.end());
    }
    if (Count > 1) KeepPassingRecords(Parts, Lead, Fresh);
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
    F.Members.swap(Fresh);
    // A lone condition the index answers fully, the only filter: the view is exactly its keys'
    // records until the table changes.
    const bool Sole = std::none_of(Filters.begin(), Filters.end(),
                                   [&](const auto& G) { return G->Active && G.get() != &F; });
    if (Count == 1 && F.OptimizeLevel == 2 && Sole) {
      ExactFilter = &F;
      ExactDataCount = Table->GetDataChangeCount();
      ExactIndexCount = Table->GetIndexChangeCount();
      ExactBlobCount = Table->GetBlobChangeCount();
    }
    RepositionCursor();
    return true;
  });
}

bool TDataCursor::CollectConditionKeys(const TExpToken& Condition, uint8_t IndexNo,
                                       std::vector<uint32_t>& Records, std::size_t Limit) {
  const uint8_t Previous = ActiveIndex;
  const bool PreviousFilters = FiltersActive;
  bool Fits = true;
  TReusedRanges Kept;
  std::vector<TKeyRange>& Ranges = Kept.List();
  SelectIndex(IndexNo);
  try {
    const bool List = Condition.Category == ecExtended && Condition.Code == opIn;
    const std::size_t Items = List ? Condition.ArgumentCount() - 1 : 1;
    for (std::size_t I = 0; Fits && I < Items; ++I) {
      bool Complement = false;
      if (!ConditionRanges(Condition, List ? Condition.GetArgument(I + 1) : nullptr, Ranges,
                           Complement))
        Ranges.clear();
      if (Complement) Fits = false;
      for (const TKeyRange& R : Ranges)
        if (Fits && !CollectKeyRange(R, Records, Limit - std::min(Limit, Records.size())))
          Fits = false;
    }
  } catch (...) {
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    throw;
  }
  SelectIndex(Previous);
  FiltersActive = PreviousFilters;
  return Fits;
}

void TDataCursor::KeepPassingRecords(const std::vector<TExpToken*>& Parts, const TExpToken* Lead,
                                     std::vector<uint32_t>& Records) {
  std::vector<uint8_t> Record(std::max<size_t>(RecordSize, Table->GetRecordSize()), 0);
  std::size_t Kept = 0;
  for (uint32_t N : Records) {
    TRecord* R = Table->GetRecordBuffer(this, N);
    if (!R) R = Table->GetRecordBuffer(this, N);
    if (!R) RaiseError(PELDAN_KEYORRECDELETED);
    {
      THeldBuffer<TRecord> Held(R);
      if (R->Status() == TRecord::FreeSlot) continue;
      RequireSoundRecord(*R);
      std::memset(Record.data(), 0, Record.size());
      std::memcpy(Record.data(), R->Data(), std::min<size_t>(R->Size(), Record.size()));
    }
    ++FilterRecordReads;
    CalculateFields(Record.data());
    bool Pass = true;
    for (TExpToken* P : Parts)
      if (P != Lead && !EvaluatesTrue(*P, Record.data())) {
        Pass = false;
        break;
      }
    if (Pass) Records[Kept++] = N;
  }
  Records.resize(Kept);
}

bool TDataCursor::CountKeyRange(const TKeyRange& Range, uint32_t& Count) {
  Count = 0;
  std::array<uint8_t, RangeKeySize> Key;
  uint32_t N = 0, First = 0, Last = 0;
  // A key whose remaining bytes equal the filler of a bound would sit on the wrong side of it.
  auto OnEdge = [&](const std::array<uint8_t, RangeKeySize>& Bound, uint32_t Length) {
    return CompareKeys(SearchLeaf().GetEntryKey(N), Bound.data(), Length) == 0;
  };
  RangeEdgeKey(Range, false, Key.data());
  if (!KeyBound(Key.data(), true, N, First)) return true;
  if (Range.LowLength > 0 && !Range.LowInclusive && OnEdge(Range.Low, Range.LowLength))
    return false;
  RangeEdgeKey(Range, true, Key.data());
  if (!KeyBound(Key.data(), false, N, Last)) return true;
  if (Range.HighLength > 0 && !Range.HighInclusive && OnEdge(Range.High, Range.HighLength))
    return false;
  Count = Last >= First ? Last - First + 1 : 0;
  return true;
}

// An inactive filter of one indexed comparison, alone on a cursor without a range: its index.
bool TDataCursor::KeyRangeFilterIndex(TFilter& F, uint8_t& IndexNo) const {
  if (IsRemote() || !Table || F.Active || F.IsCallback || !F.Expression || F.Dependent ||
      F.OptimizeLevel != 2 || RangeActive || HasActiveFilters() || !IsRangeCondition(*F.Expression))
    return false;
  const TExpToken* Column = nullptr;
  return ConditionIndex(*F.Expression, IndexNo, Column);
}

bool TDataCursor::RangeFromFilter(TFilter& F) {
  uint8_t IndexNo = 0;
  if (!KeyRangeFilterIndex(F, IndexNo) || IndexNo != ActiveIndex || IsNaturalOrder()) return false;
  return ReadOperation([&] {
    TReusedRanges Kept;
    std::vector<TKeyRange>& Ranges = Kept.List();
    bool Complement = false;
    if (!ConditionRanges(*F.Expression, nullptr, Ranges, Complement) || Complement ||
        Ranges.size() != 1)
      return false;
    std::array<uint8_t, RangeKeySize> Low, High;
    RangeEdgeKey(Ranges.front(), false, Low.data());
    RangeEdgeKey(Ranges.front(), true, High.data());
    SetRangeStart(Low.data());
    SetRangeEnd(High.data());
    ActivateRange();
    RecomputeBitmaps();
    RepositionCursor();
    return true;
  });
}

bool TDataCursor::CountFilterKeys(TFilter& F, uint32_t& Count) {
  uint8_t IndexNo = 0;
  if (!KeyRangeFilterIndex(F, IndexNo)) return false;
  return ReadOperation([&] {
    const uint8_t Previous = ActiveIndex;
    const bool PreviousFilters = FiltersActive;
    bool Counted = true;
    Count = 0;
    SelectIndex(IndexNo);
    try {
      TReusedRanges Kept;
      std::vector<TKeyRange>& Ranges = Kept.List();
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
