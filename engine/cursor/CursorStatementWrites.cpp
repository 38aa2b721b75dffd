// The walk of a statement that changes the records it reads (UPDATE, DELETE): one record after
// the other in physical order, read in place, with the cursor standing on each for the edit;
// and the modify of a record whose keys stay as they are.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

const uint8_t* TDataCursor::NextRecordInPlace() {
  FInPlaceBuffer = nullptr;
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
          FInPlaceBuffer = R;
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

TDataCursor::TKeyBytes TDataCursor::KeyBytesOfIndexes() {
  TKeyBytes Keys;
  // Computed values are set on the cursor's copy as it reads, not taken from the stored bytes.
  if (IsRemote() || !Table || IsCacheCursor || KeepRecordIDs || OpenForAlter || HasComputedFields)
    return Keys;
  if (Table->GetBlobFieldCount() > 0 || Table->GetIndexDefinition(kTextIndexSlot).FieldNumber(1))
    return Keys;
  const uint8_t SavedIndex = ActiveIndex;
  const uint32_t Count = Table->GetIndexCount() + 1u;
  bool Usable = true;
  try {
    for (uint32_t I = 0; I < Count && Usable; ++I) {
      const TKeyLayout* L = KeptLayoutOf(uint8_t(I));
      if (!L) {
        SelectIndex(uint8_t(I));
        L = &KeyLayout;
      }
      // The bytes BuildEditKeys compares: a key made from anything else is rebuilt by the
      // general modify.
      if (!L->Loaded || L->Text) {
        Usable = false;
        break;
      }
      for (uint32_t J = 0; J < L->Count; ++J) {
        const TKeyField& F = L->Fields[J];
        Keys.Ranges.emplace_back(F.RecordOffset,
                                 uint32_t(F.PhysicalSize) + (F.SystemField ? 0u : 1u));
      }
    }
  } catch (...) {
    SelectIndex(SavedIndex);
    throw;
  }
  SelectIndex(SavedIndex);
  if (!Usable) return Keys;
  // Adjacent fields merge, so that a row compares a few runs of bytes.
  std::sort(Keys.Ranges.begin(), Keys.Ranges.end());
  std::vector<std::pair<uint32_t, uint32_t>> Merged;
  for (const auto& [At, Size] : Keys.Ranges) {
    if (!Merged.empty() && At <= Merged.back().first + Merged.back().second) {
      const uint32_t End = std::max(Merged.back().first + Merged.back().second, At + Size);
      Merged.back().second = End - Merged.back().first;
    } else {
      Merged.emplace_back(At, Size);
    }
  }
  Keys.Ranges = std::move(Merged);
  Keys.IndexCount = Count;
  Keys.Usable = true;
  return Keys;
}

bool TDataCursor::KeyBytesKept(const TKeyBytes& Keys, const uint8_t* Old,
                               const uint8_t* New) const {
  for (const auto& [At, Size] : Keys.Ranges)
    if (std::memcmp(Old + At, New + At, Size) != 0) return false;
  // A key of an index that is not unique ends in the record ID.
  return GetRecordID(Old) == GetRecordID(New);
}

void TDataCursor::ModifyKeysKept(uint8_t* Record, const TKeyBytes& Keys, const uint8_t* AsRead) {
  // The table as the bytes were taken from: the same indexes, nothing beyond the record.
  const bool Kept = Keys.Usable && !IsRemote() && Table && !IsCacheCursor && !KeepRecordIDs &&
                    !HasComputedFields && Table->GetIndexCount() + 1u == Keys.IndexCount &&
                    Table->GetBlobFieldCount() == 0 &&
                    !Table->GetIndexDefinition(kTextIndexSlot).FieldNumber(1);
  ModifyRecordWith(Record, true, false, false, Kept ? &Keys : nullptr, AsRead);
}

bool TDataCursor::BeginStatementEdit(const uint8_t* Record) {
  // The transaction keeps other writers out and its record range every other process's record
  // locks: a note in the table's bitmap, dropped again by the modify, would guard nothing more
  // for an edit that ends within the statement's step. A lock of the cursor's own, a trigger
  // or error handler that may write the table in the middle of the edit, or any other state,
  // takes the ordinary edit.
  if (IsRemote() || !Table || TakesNoLocks() || HeldRecordLockCount != 0 || IsCacheCursor ||
      GetEngine().HasRecordWriteHooks() || !Table->TransactionCoversRecords()) {
    BeginRecordEdit(Record);
    return false;
  }
  const uint32_t Slot = CurrentSlot();
  if (Slot == 0) {
    BeginRecordEdit(Record);
    return false;
  }
  // Another cursor's edit owns the record, as the lock would have found.
  if (Table->RecordLockedHere(Slot)) RaiseError(PELDAN_RECLOCKFAILED);
  std::memcpy(EditRecord->Data(), CurrentRecord->Data(), RecordSize);
  EditSlot = Slot;
  return true;
}

bool TDataCursor::StatementBatchUsable(const TKeyBytes& Keys) {
  // BeginStatementEdit's edit without a lock, and ModifyKeysKept's write of the record alone.
  if (IsRemote() || !Table || TakesNoLocks() || HeldRecordLockCount != 0 || IsCacheCursor ||
      KeepRecordIDs || HasComputedFields || QueryResult || GetEngine().HasRecordWriteHooks())
    return false;
  if (!Keys.Usable || Table->GetIndexCount() + 1u != Keys.IndexCount ||
      Table->GetBlobFieldCount() != 0 || Table->GetIndexDefinition(kTextIndexSlot).FieldNumber(1))
    return false;
  return Table->TransactionCoversRecords();
}

void TDataCursor::BeginStatementBatch() {
  RequireTable();
  RequireWritable();
  // What each modify's write lock and guard would catch up with, once for the batch: the
  // transaction keeps other writers out until it ends.
  BeginWrite();
  try {
    if (TableChanged()) Resynchronize();
  } catch (...) {
    EndWrite();
    throw;
  }
}

void TDataCursor::StoreStatementRecord(uint32_t Slot, uint8_t* Record, const uint8_t* AsReadHash,
                                       const TKeyBytes& Keys, TRecord* Hint) {
  // The checks and the write of ModifyOnce for a record whose keys stay: nothing can fail
  // after the slot is written, so nothing needs undoing.
  if (Slot == 0) RaiseError(PELDAN_NOCURRREC);
  // Another cursor's edit owns the record, as the lock would have found.
  if (Table->RecordLockedHere(Slot)) RaiseError(PELDAN_RECLOCKFAILED);
  if (HasConstraints) CheckConstraints(Record);
  SetRecordStatus(Record, 0);
  SetNextFree(Record, Slot);
  // The buffer the walk read the record from, while the cache still holds it for the slot, is
  // the one GetRecordBuffer would find; it was stamped with the slot as it was read.
  const bool Hinted = Hint && Table->DataFile().PinIfCurrent(Hint, int32_t(Slot));
  TRecord* R = Hinted ? Hint : RequireRecordSlot(GetRecordBuffer(Slot));
  THeldBuffer<TRecord> Held(R);
  if (Hinted) {
    if (R->Status() != TRecord::FreeSlot) R->SetRecordNo(Slot);
    if (R->Size() < RecordSize) R->SetSize(RecordSize);
  }
  // A record changed since the walk read it is not written over.
  if (R->Status() == TRecord::FreeSlot || std::memcmp(R->Data() + 9, AsReadHash, 16) != 0 ||
      !KeyBytesKept(Keys, R->Data(), Record))
    RaiseError(PELDAN_KEYORRECDELETED);
  std::memcpy(R->Data(), Record, StoredRecordSize());
  R->MarkDirty();
  AssignRecordID(Record, true);
  // The walk stands on the batch's last record.
  if (Slot == CurrentSlot()) std::memcpy(CurrentRecord->Data(), Record, StoredRecordSize());
}

void TDataCursor::EndStatementBatch() {
  // Each modify's bookkeeping, once for the batch: the data file marked changed, the cursor's
  // counters taken as its own.
  ViewBehind = true;
  try {
    FlushBuffers(false, false, true, false, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

}  // namespace peldan
