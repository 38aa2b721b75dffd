// Records appended in the key order of the table's indexes, as a sorted result writes them. A key
// past the last one of its index goes onto the end of the last leaf as a new last entry: nothing
// is searched or moved, and the pages above take only the count. A leaf that fills up splits at
// the end as one appended key by key would, so the tree is the one AppendRecords makes.
#include <cstring>
#include <exception>
#include <functional>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

// Runs Step and keeps its exception as the first failure, if it is the first.
template <class F>
void Protected(std::exception_ptr& Failure, F&& Step) {
  try {
    Step();
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
}

// BLOB data and text keys are written record by record, with their own undo.
bool HasRecordExtras(TDataTable& Table) {
  return Table.GetBlobFieldCount() > 0 || Table.GetIndexDefinition(kTextIndexSlot).FieldNumber(1);
}

}  // namespace

void TDataCursor::AppendRecordsInOrder(uint8_t* const* Records, std::size_t Count) {
  if (Count == 0) return;
  if (IsRemote() || !Table || !TakesNoLocks() || IsCacheCursor || HasRecordExtras(*Table)) {
    AppendRecords(Records, Count);
    return;
  }
  RequireTable();
  RequireWritable();
  const uint8_t SavedIndex = ActiveIndex;
  std::exception_ptr Failure;
  bool Wrote = false;
  try {
    BeginWrite();
    ClearRecordBuffer(EditRecord->Data());
    uint8_t* Record = nullptr;
    auto Body = [&] {
      Wrote = true;
      PhysicalRecordNumber = AppendInOrder(Record);
    };
    const std::function<void()> Write = std::ref(Body);
    for (std::size_t I = 0; I < Count; ++I) {
      Record = Records[I];
      RunRecordWrite(0, Record, Write);
      FireTrigger(AfterInsertTrigger, Record, nullptr);
      ClearRecordBuffer(EditRecord->Data());
    }
  } catch (...) {
    Failure = std::current_exception();
  }
  DropBatchEnds();
  if (Wrote) ViewBehind = true;
  Protected(Failure, [&] { FlushBuffers(false, false, Wrote, Wrote, false); });
  Protected(Failure, [&] { SelectIndex(SavedIndex); });
  Protected(Failure, [&] { EndWrite(); });
  if (Failure) std::rethrow_exception(Failure);
}

uint32_t TDataCursor::AppendInOrder(uint8_t* Record) {
  FireTrigger(BeforeInsertTrigger, Record, nullptr);
  InsertedKey = {};
  const uint32_t Slot = Table->GetNextFreeRecord();
  uint8_t* S = ScratchRecord->Data();
  std::memcpy(S, Record, RecordSize);
  SetRecordStatus(S, 0);
  SetNextFree(S, Slot);
  const uint32_t LastID = Table->GetLastRecordID();
  const uint32_t LastAutoInc = Table->GetLastAutoIncValue();
  const uint32_t Indexes = Table->GetIndexCount() + 1u;
  if (BatchEnds.size() < Indexes) BatchEnds.resize(Indexes);

  // Every key's place first, the unique ones checked there: a key refused leaves nothing
  // written. A key after the last one of its index goes where the record before left its path.
  bool Hashed = false;
  try {
    if (HasAutoInc) AssignAutoIncValues(S, false);
    if (HasConstraints) CheckConstraints(S);
    AssignRecordID(S, false);
    Hashed = HashAppend(S, false);
    for (uint32_t I = 0; I < Indexes; ++I) {
      TPreparedInsert& End = BatchEnds[I];
      const uint8_t* Key = IndexKeyInto(uint8_t(I), S, AppendKey(I));
      if (BatchEndHolds(End)) {
        const TPage& Leaf = *End.Path.back().Get();
        const uint32_t Last = Leaf.GetKeyCount();
        if (CompareEntry(Leaf, Last, Key, ActiveKeyLength) < 0) {
          End.After = Last;
          continue;
        }
      }
      End.Path.clear();
      if (GetRootPage() == 0) continue;
      if (FindInsertPlace(Key, End) && IsIndexUnique(I)) RaiseKeyViolation();
    }
  } catch (...) {
    DropBatchEnds();
    throw;
  }

  // Each step below is taken back, newest first, when a later one fails.
  THeldBuffer<TRecord> Held;
  int32_t Taken = 0;
  bool Counted = false;
  uint32_t KeysAdded = 0;
  try {
    TRecord* R = RequireRecordSlot(AllocRecordSlot());
    Held.Reset(R);
    Taken = R->BufferNo();
    if (uint32_t(Taken) != Slot) RaiseError(PELDAN_FILECORRUPT);
    std::memcpy(R->Data(), S, StoredRecordSize());
    R->MarkDirty();
    // Its hash was made from these very bytes: reading them back needs no second check.
    if (Hashed) R->MarkKeptSound();
    Table->IncRecordCount();
    Counted = true;
    if (HasAutoInc) AssignAutoIncValues(S, true);
    AssignRecordID(S, true);

    for (uint32_t I = 0; I < Indexes; ++I) {
      TPreparedInsert& End = BatchEnds[I];
      SelectIndex(uint8_t(I));
      const uint8_t* Key = AppendKey(I);
      // Counted first: an insert refused part of the way may have placed its key already.
      ++KeysAdded;
      if (End.Path.empty()) {
        AddKey(Key, Slot);
        continue;
      }
      TPage& Leaf = *End.Path.back().Get();
      const uint32_t Before = Leaf.GetKeyCount();
      if (End.After == Before && Leaf.GetNextPage() == 0) {
        AppendKeyAtEnd(End, Key, Slot);
        continue;
      }
      PathDepth = End.Depth;
      PathPages = End.Pages;
      PathEntries = End.Entries;
      InsertAt(End.Path, End.After, Key, Slot);
      End.Path.clear();
    }
    R->MarkDirty();
    std::memcpy(CurrentRecord->Data(), S, StoredRecordSize());
  } catch (...) {
    // The undo changes the trees: no kept path holds after it.
    DropBatchEnds();
    Held.Reset();
    for (uint32_t I = KeysAdded; I-- > 0;) {
      try {
        SelectIndex(uint8_t(I));
        RemoveKey(AppendKey(I));
      } catch (...) {
      }
    }
    if (Counted) {
      try {
        Table->SetLastRecordID(LastID);
        Table->SetLastAutoIncValue(LastAutoInc);
        Table->DecRecordCount();
      } catch (...) {
      }
    }
    // The slot goes back while it holds nothing or this append's record, never another's.
    if (Taken > 0) {
      try {
        TRecord* Again = RequireRecordSlot(GetRecordBuffer(uint32_t(Taken)));
        THeldBuffer<TRecord> H(Again);
        TRecordIdentity Identity;
        std::memcpy(Identity.data(), S + RecordIdentityOffset, Identity.size());
        if (SlotHoldsAppend(*Again, Identity)) FreeRecordSlot(*Again);
      } catch (...) {
      }
    }
    throw;
  }
  return Slot;
}

void TDataCursor::AppendKeyAtEnd(TPreparedInsert& End, const uint8_t* Key, uint32_t Slot) {
  TPage& Leaf = *End.Path.back().Get();
  const uint32_t After = Leaf.GetKeyCount();
  Leaf.AppendEntry(Key, Slot);
  if (Leaf.IsOverflowing()) {
    // The leaf is full: the key goes in through the insert that splits, which starts the next
    // leaf with it and leaves this one full, and the next key finds the path afresh.
    uint32_t N = After + 1;
    Leaf.UpdatePackedSize(N, false);
    Leaf.DeleteEntry(N);
    PathDepth = End.Depth;
    PathPages = End.Pages;
    PathEntries = End.Entries;
    InsertAt(End.Path, After, Key, Slot);
    End.Path.clear();
    return;
  }
  for (std::size_t Level = 1; Level < End.Path.size(); ++Level)
    End.Path[Level - 1]->IncEntryCount(End.Entries[Level - 1]);
  End.After = After + 1;
}

}  // namespace peldan
