// The walk of a statement that changes the records it reads (UPDATE, DELETE): one record after
// the other in physical order, read in place, with the cursor standing on each for the edit.
#include <cstring>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

const uint8_t* TDataCursor::NextRecordInPlace() {
  // A remote cursor's record comes with the server's answer; index order takes the general
  // step, which leaves the record in the cursor's copy.
  if (IsRemote()) {
    std::vector<uint8_t> Record(RecordSize, 0);
    if (GetNextRecord(Record.data()) != PELDAN_NONE) return nullptr;
    std::memcpy(CurrentRecord->Data(), Record.data(), RecordSize);
    return CurrentRecord->Data();
  }
  RequireTable();
  if (!IsNaturalOrder())
    return GetNextRecord(nullptr) == PELDAN_NONE ? CurrentRecord->Data() : nullptr;
  return ReadOperation(
      [&]() -> const uint8_t* {
        // The walk goes on from the slot it stood on. The change detection moves a cursor
        // whose record left the view (deleted by the walk itself, or changed out of its
        // filters) on to the next visible one already: a step from there would pass over that
        // record.
        const bool FromStart = Bof;
        const uint32_t From = PhysicalRecordNumber;
        const bool Placed = !(Bof && Eof);
        CheckForChangeDetection();
        if (!Placed || GetRecordCount() == 0 || (Bof && Eof)) {
          // As GetNextRecord leaves an empty view, or one that had no position.
          StepForward();
          return Eof ? nullptr : CurrentRecord->Data();
        }
        // GetNextRecord's steps in physical order: the next bit of the view, the record read and
        // checked as RefreshCurrentRecord reads it, and passed over when the view no longer has it.
        const uint32_t Stored = Table->GetPhysicalRecordCount();
        const bool CheckHashes = GetEngine().CheckRecordHashes && !OpenForRepair;
        const bool Filtered = FiltersActive && HasActiveFilters();
        uint32_t N = FromStart ? 0 : From;
        while (VisibleBitmap.FindNextBit(N, 1)) {
          if (N > Stored) RaiseError(PELDAN_INDEXCORRUPT);
          TRecord* R = ReadSlotForward(N);
          THeldBuffer<TRecord> Held(R);
          if (CheckHashes && !Table->DataFile().RecordHashHolds(*R)) RequireSoundRecord(*R);
          const bool Visible =
              (!Filtered && R->Data()[0] != TRecord::FreeSlot) || IsRecordVisible(N, R->Data());
          if (!Visible) continue;
          Bof = false;
          Eof = false;
          RecordNumber = 0;
          PhysicalRecordNumber = N;
          CurrentRecord->Assign(*R);
          CalculateFields(CurrentRecord->Data());
          return CurrentRecord->Data();
        }
        // Past the last slot of the view. GetNextRecord would search back for the last visible
        // record to stand on; the slots behind are the walk's own, often deleted by it, and a
        // statement that reached the end moves on from here only by starting again.
        Eof = true;
        return nullptr;
      },
      false);
}

}  // namespace peldan
