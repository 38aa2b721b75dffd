// A join's inner read for one outer row. Changing the join's filter for every outer row costs its
// bitmaps, the view's bookkeeping and a walk over the view; when the filter is the cursor's only
// one and the index answers it fully, its records are just its keys' records, read here in the
// order the view would show them, and the view is left as it stands.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

// A lone indexed comparison, BETWEEN or IN: the conditions whose records are their keys'.
bool IsLoneKeyCondition(const TExpToken& N) {
  const bool Comparison = (N.Category == ecBinary || N.Category == ecCompare) &&
                          N.Code >= opEqual && N.Code <= opLessEqual;
  const bool Between = N.Category == ecExtended && N.Code == opBetween;
  const bool List = N.Category == ecExtended && N.Code == opIn && N.ArgumentCount() >= 2;
  return (Comparison || Between || List) && N.WorkByte != 0 && ContainsColumnReference(&N);
}

// How far ahead of its copy a record's bytes are asked for.
constexpr std::size_t PrefetchAhead = 8;
// The most kept records looked up at once.
constexpr std::size_t KeptRun = 32;

}  // namespace

bool TDataCursor::ReadFilterKeyRecords(TFilter& F, uint32_t Max, std::vector<uint8_t>& Records,
                                       std::vector<uint32_t>& Numbers, uint32_t& Count) {
  Count = 0;
  if (IsRemote() || !Table || OpenForRepair || !FiltersActive || !F.Active || F.IsCallback ||
      !F.Expression || F.Dependent || F.OptimizeLevel != 2 || !IsNaturalOrder() || RangeActive)
    return false;
  // Any other filter would have its own say over the records.
  for (const auto& G : Filters)
    if (G->Active && G.get() != &F) return false;
  const TExpToken& Condition = *F.Expression;
  if (!IsLoneKeyCondition(Condition)) return false;
  uint8_t IndexNo = 0;
  const TExpToken* Column = nullptr;
  if (!ConditionIndex(Condition, IndexNo, Column)) return false;
  return ReadOperation([&] {
    TReusedSlots Keyed;
    std::vector<uint32_t>& Found = Keyed.List();
    Found.clear();
    if (!CollectConditionKeys(Condition, IndexNo, Found, Max)) return false;
    // The view shows records in physical order; IN items may name a record twice. One key's
    // records often come in that order already.
    if (!std::is_sorted(Found.begin(), Found.end())) std::sort(Found.begin(), Found.end());
    Found.erase(std::unique(Found.begin(), Found.end()), Found.end());
    if (Numbers.size() < Found.size()) Numbers.resize(Found.size());
    if (Records.size() < Found.size() * RecordSize) Records.resize(Found.size() * RecordSize);
    const uint32_t Stored = Table->GetPhysicalRecordCount();
    const bool CheckHashes = GetEngine().CheckRecordHashes;
    TDataFile& File = Table->DataFile();
    const std::size_t KeptSize = File.BufferSize();
    const std::size_t Copied = std::min<std::size_t>(KeptSize, RecordSize);
    // A key's records lie anywhere in the table: asked for a few records ahead, their misses
    // overlap instead of coming one after the other.
    const std::size_t Total = Found.size();
    for (std::size_t I = 0; I < std::min(Total, PrefetchAhead); ++I)
      Table->PrefetchKeptRecord(Found[I]);
    // Kept records are looked up a run at a time, the checks that hold for the whole file made
    // once for the run. Not where spans hold stored bytes rather than records (enciphered), nor
    // where computing fields between two records might use the file.
    const bool Runs = !File.Encrypted() && !File.InMemory() && !HasComputedFields;
    const uint8_t* RunBytes[KeptRun];
    bool RunSound[KeptRun];
    // Found[RunFrom, RunEnd) are kept, as the run last asked for found them.
    std::size_t RunFrom = 0, RunEnd = 0;
    // After a run that found none (records cached, say), the next few go their single way.
    std::size_t NextRun = 0;
    for (std::size_t I = 0; I < Total; ++I) {
      const uint32_t N = Found[I];
      if (I + PrefetchAhead < Total) Table->PrefetchKeptRecord(Found[I + PrefetchAhead]);
      if (N == 0 || N > Stored) RaiseError(PELDAN_INDEXCORRUPT);
      uint8_t* Out = Records.data() + std::size_t(Count) * RecordSize;
      if (Runs && I >= RunEnd && I >= NextRun) {
        const auto Asked = uint32_t(std::min<std::size_t>(Total - I, KeptRun));
        RunFrom = I;
        RunEnd = I + File.KeptUnitsForRead(Found.data() + I, Asked, RunBytes, RunSound);
        if (RunEnd == I) NextRun = I + PrefetchAhead;
      }
      const uint8_t* Kept = nullptr;
      if (I < RunEnd) {
        // As ReadKeptRecord takes it: counted, then checked unless known sound.
        const uint8_t* Bytes = RunBytes[I - RunFrom];
        File.NoteKeptUnitsRead(1);
        if (RunSound[I - RunFrom] || !CheckHashes || Bytes[0] == TRecord::FreeSlot) {
          Kept = Bytes;
        } else if (File.StoredHashHolds(Bytes)) {
          File.NoteKeptUnitSound(int32_t(N), Bytes, 5, uint32_t(KeptSize));
          Kept = Bytes;
        } else {
          // The buffered read below reports it; the units after it are asked for afresh.
          RunEnd = I + 1;
        }
      } else {
        Kept = Table->ReadKeptRecord(this, N, CheckHashes);
        // Read alone where a run stopped for the lock that falls due on it: the records after it
        // are kept as well, and go back to runs.
        if (Kept && Runs && I + 1 < NextRun) NextRun = I + 1;
      }
      // As GetNextRecords reads: kept bytes where a span holds them, else through the cache.
      if (Kept) {
        std::memcpy(Out, Kept, Copied);
      } else {
        TRecord* R = ReadSlotForward(N, {Found.data() + I, Total - I, nullptr, 0});
        THeldBuffer<TRecord> Held(R);
        if (CheckHashes && !Table->DataFile().RecordHashHolds(*R)) RequireSoundRecord(*R);
        std::memcpy(Out, R->Data(), std::min<std::size_t>(std::size_t(R->Size()), RecordSize));
      }
      // A key left behind by a record deleted meanwhile names no record of the view.
      if (Out[0] == TRecord::FreeSlot) continue;
      if (HasComputedFields) CalculateFields(Out);
      Numbers[Count++] = N;
    }
    return true;
  });
}

}  // namespace peldan
