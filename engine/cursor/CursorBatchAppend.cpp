// Keys appended in the key order of their index, as a sorted result or a load in key order
// writes them. A key past the last one of its index goes onto the end of the last leaf as a new
// last entry: nothing is searched or moved, and the pages above take only the count. A leaf
// that fills up splits at the end as an insert of that key would, so the tree is the one
// inserts make.

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

// How many rows ahead a private run asks for a row's bytes.
constexpr std::size_t RunPrefetch = 8;

}  // namespace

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
    TakePathOf(End);
    InsertAt(End.Path, After, Key, Slot);
    End.Path.clear();
    return;
  }
  for (std::size_t Level = 1; Level < End.Path.size(); ++Level)
    End.Path[Level - 1]->IncEntryCount(End.Entries[Level - 1]);
  End.After = After + 1;
}

bool TDataCursor::AddKeyAtBatchPlace(TPreparedInsert& End, const uint8_t* Key, uint32_t Slot) {
  if (End.Path.empty()) {
    AddKey(Key, Slot);
    return false;
  }
  TPage& Leaf = *End.Path.back().Get();
  const uint32_t Before = Leaf.GetKeyCount();
  const bool AtEnd = End.After == Before;
  if (AtEnd && Leaf.GetNextPage() == 0) {
    AppendKeyAtEnd(End, Key, Slot);
    // A split leaves no path: the next key finds its place afresh.
    return !End.Path.empty();
  }
  TakePathOf(End);
  InsertAt(End.Path, End.After, Key, Slot);
  // Kept only while it still leads to the last leaf as it was: a split starts afresh.
  if (!AtEnd || Leaf.GetKeyCount() != Before + 1 || End.Root != GetRootPage()) End.Path.clear();
  return false;
}

bool TDataCursor::AppendsPrivateRun() const {
  // A statement's own result in memory: nobody else reads or writes it while the run goes on,
  // so what each append of the run leaves behind for others (its view, its current record) is
  // needed only once, at the end. BLOBs, text indexes and hooks take the ordinary append.
  return Temporary && Exclusive && QueryResult && !IsCacheCursor && Table->DataFile().InMemory() &&
         Table->GetBlobFieldCount() == 0 &&
         !Table->GetIndexDefinition(kTextIndexSlot).FieldNumber(1) &&
         !GetEngine().HasRecordWriteHooks();
}

void TDataCursor::AppendPrivateRun(uint8_t* const* Records, std::size_t Count) {
  const uint32_t Indexes = Table->GetIndexCount() + 1u;
  if (BatchEnds.size() < Indexes) BatchEnds.resize(Indexes);
  // By index: its kept end was left by this run's own append at the end of the last leaf, and
  // nothing else has changed the trees since, so it still leads there.
  uint64_t Trusted = 0;
  uint8_t* S = ScratchRecord->Data();
  // Every index's key room, made once: the run never asks for more.
  uint8_t* const Keys = AppendKey(0);
  const uint32_t Stored = StoredRecordSize();
  InsertedKey = {};
  // The slot of the run's last record stored.
  uint32_t LastSlot = 0;
  // The caller's own primary key builder, once it agreed with BuildKey on the first record.
  TRunKeyBuilder Builder = RunKeyBuilder;
  bool BuilderChecked = false;
  // By index: keys this run appended to its last leaf that the pages above do not count yet.
  // Counted at once before anything else walks or changes that tree, and when the run ends.
  std::vector<uint32_t> Uncounted(Indexes, 0);
  // By index: keys of this run that go onto the end of its last leaf, held back to go in there
  // together while the leaf has room for them (made once, so putting them in allocates
  // nothing). They are put in before the counts above, and so before anything else walks or
  // changes that tree, a failed record is taken back, or the run ends.
  struct THeldKeys {
    std::vector<uint8_t> Keys;
    std::vector<uint32_t> Slots;
    uint32_t Count = 0;
  };
  std::vector<THeldKeys> HeldKeys(Indexes);
  auto PutHeldKeys = [&](uint32_t I) {
    THeldKeys& H = HeldKeys[I];
    if (H.Count == 0) return;
    const uint32_t Count = H.Count;
    H.Count = 0;
    BatchEnds[I].Path.back().Get()->AppendEntries(H.Keys.data(), H.Slots.data(), Count);
    Uncounted[I] += Count;
  };
  // Whether the key after entry After of Leaf may be held back: the leaf takes it without
  // splitting, and its entries are of one size.
  auto MayHold = [&](const TPage& Leaf, uint32_t After) {
    return Leaf.IsLeaf() && !Leaf.IsCompressedLeaf() && Leaf.KeyLength() >= ActiveKeyLength &&
           After + 1 <= Leaf.GetMaxEntries();
  };
  auto CountAbove = [&](uint32_t I) {
    PutHeldKeys(I);
    const uint32_t Add = Uncounted[I];
    if (Add == 0) return;
    Uncounted[I] = 0;
    const TPreparedInsert& End = BatchEnds[I];
    for (std::size_t Level = 1; Level < End.Path.size(); ++Level) {
      TPage& Page = *End.Path[Level - 1].Get();
      const uint32_t Entry = End.Entries[Level - 1];
      Page.SetEntryCount(Entry, Page.GetEntryCount(Entry) + Add);
    }
  };
  for (std::size_t N = 0; N < Count; ++N) {
    uint32_t Slot = 0;
    uint32_t Taken = 0;
    bool Counted = false;
    uint32_t KeysAdded = 0;
    const uint32_t LastID = Table->GetLastRecordID();
    const uint32_t LastAutoInc = Table->GetLastAutoIncValue();
    // Rows sorted in memory come from anywhere in it: the next few are asked for ahead.
    if (N + RunPrefetch < Count) {
      const uint8_t* Ahead = Records[N + RunPrefetch];
      __builtin_prefetch(Ahead);
      __builtin_prefetch(Ahead + RecordSize - 1);
    }
    try {
      Slot = Table->GetNextFreeRecord();
      std::memcpy(S, Records[N], RecordSize);
      SetRecordStatus(S, 0);
      SetNextFree(S, Slot);
      if (HasAutoInc) AssignAutoIncValues(S, false);
      if (HasConstraints) CheckConstraints(S);
      AssignRecordID(S, false);
      const bool Hashed = HashAppend(S, false);

      // Every key's place first, the unique ones checked there, as AppendInBatch does.
      for (uint32_t I = 0; I < Indexes; ++I) {
        TPreparedInsert& End = BatchEnds[I];
        const uint64_t Bit = I < 64 ? uint64_t(1) << I : 0;
        uint8_t* const Key = Keys + size_t(I) * RangeKeySize;
        if (I == 0 && Builder) {
          SelectIndex(0);
          Builder(RunKeyContext, S, Key);
          if (!BuilderChecked) {
            BuilderChecked = true;
            uint8_t Built[RangeKeySize];
            BuildKey(S, Built);
            if (std::memcmp(Built, Key, KeyLayout.KeyLength) != 0) {
              Builder = nullptr;
              std::memcpy(Key, Built, KeyLayout.KeyLength);
            }
          }
        } else {
          IndexKeyInto(uint8_t(I), S, Key);
        }
        if ((Trusted & Bit) != 0 || BatchEndHolds(End)) {
          const TPage& Leaf = *End.Path.back().Get();
          const uint32_t Held = HeldKeys[I].Count;
          const uint32_t Last = Leaf.GetKeyCount() + Held;
          // The leaf's entries lie one after another: its last key is read where it lies, or
          // where it is held.
          const bool Direct = Last >= 1 && Leaf.KeyLength() >= ActiveKeyLength;
          const uint8_t* LastKey =
              Held > 0 ? HeldKeys[I].Keys.data() + std::size_t(Held - 1) * Leaf.KeyLength()
                       : Leaf.KeyArea() + std::size_t(Last - 1) * Leaf.KeyLength();
          const int Order = Direct ? CompareKeys(LastKey, Key, ActiveKeyLength)
                                   : CompareEntry(Leaf, Last, Key, ActiveKeyLength);
          if (Order < 0) {
            End.After = Last;
            continue;
          }
        }
        Trusted &= ~Bit;
        CountAbove(I);
        End.Path.clear();
        if (GetRootPage() == 0) continue;
        if (FindInsertPlace(Key, End) && IsIndexUnique(I)) RaiseKeyViolation();
      }

      TRecord* R = RequireRecordSlot(TakeRunSlot());
      THeldBuffer<TRecord> Held(R);
      Taken = uint32_t(R->BufferNo());
      if (Taken != Slot) RaiseError(PELDAN_FILECORRUPT);
      std::memcpy(R->Data(), S, Stored);
      R->MarkDirty();
      if (Hashed) R->MarkKeptSound();
      Table->IncRecordCount();
      Counted = true;
      if (HasAutoInc) AssignAutoIncValues(S, true);
      AssignRecordID(S, true);

      for (uint32_t I = 0; I < Indexes; ++I) {
        TPreparedInsert& End = BatchEnds[I];
        const uint64_t Bit = I < 64 ? uint64_t(1) << I : 0;
        SelectIndex(uint8_t(I));
        ++KeysAdded;
        const uint8_t* Key = Keys + size_t(I) * RangeKeySize;
        // After the last key of the last leaf, which this run's own append left: the key goes on
        // as a new last entry, and is counted above later. A full leaf takes it back and leaves
        // the split to the general append.
        if ((Trusted & Bit) != 0 && !End.Path.empty()) {
          TPage& Leaf = *End.Path.back().Get();
          THeldKeys& H = HeldKeys[I];
          const uint32_t Now = Leaf.GetKeyCount() + H.Count;
          if (End.After == Now && Leaf.GetNextPage() == 0 && MayHold(Leaf, Now)) {
            const std::size_t Length = Leaf.KeyLength();
            if (H.Count == 0) Leaf.ReserveEntries(std::size_t(Leaf.GetMaxEntries()) + 1);
            if (H.Slots.size() <= H.Count) {
              H.Slots.resize(std::max<std::size_t>(H.Count + 1u, Leaf.GetMaxEntries() + 1u));
              H.Keys.resize(H.Slots.size() * Length);
            }
            std::memcpy(H.Keys.data() + std::size_t(H.Count) * Length, Key, Length);
            H.Slots[H.Count++] = Slot;
            End.After = Now + 1;
            continue;
          }
          PutHeldKeys(I);
          const uint32_t After = Leaf.GetKeyCount();
          if (End.After == After && Leaf.GetNextPage() == 0) {
            Leaf.AppendEntry(Key, Slot);
            if (!Leaf.IsOverflowing()) {
              ++Uncounted[I];
              End.After = After + 1;
              continue;
            }
            uint32_t Appended = After + 1;
            Leaf.UpdatePackedSize(Appended, false);
            Leaf.DeleteEntry(Appended);
          }
        }
        CountAbove(I);
        const bool AtEnd = AddKeyAtBatchPlace(End, Key, Slot);
        Trusted = AtEnd ? Trusted | Bit : Trusted & ~Bit;
      }
      R->MarkDirty();
      LastSlot = Slot;
    } catch (...) {
      try {
        for (uint32_t I = 0; I < Indexes; ++I) CountAbove(I);
      } catch (...) {
      }
      // The undo changes the trees: no kept path holds after it.
      DropBatchEnds();
      UndoPrivateAppend(Taken, Counted, KeysAdded, LastID, LastAutoInc);
      // The current record is the last one stored, as after the appends one by one.
      if (LastSlot != 0) {
        try {
          THeldBuffer<TRecord> Last(RequireRecordSlot(GetRecordBuffer(LastSlot)));
          std::memcpy(CurrentRecord->Data(), Last->Data(), Stored);
          PhysicalRecordNumber = LastSlot;
        } catch (...) {
        }
      }
      throw;
    }
  }
  for (uint32_t I = 0; I < Indexes; ++I) CountAbove(I);
  // The state one append leaves, once for the run: its last record is the current one.
  std::memcpy(CurrentRecord->Data(), S, Stored);
  PhysicalRecordNumber = LastSlot;
  ClearRecordBuffer(EditRecord->Data());
}

TRecord* TDataCursor::TakeRunSlot() {
  TDataFile& File = Table->DataFile();
  if (File.FirstFreeRecord() == 0) {
    if (TBuffer* B = File.AppendFreshUnit()) {
      auto* Record = static_cast<TRecord*>(B);
      if (Record->Size() < RecordSize) Record->SetSize(RecordSize);
      return Record;
    }
  }
  return AllocRecordSlot();
}

void TDataCursor::UndoPrivateAppend(uint32_t Taken, bool Counted, uint32_t KeysAdded,
                                    uint32_t LastID, uint32_t LastAutoInc) {
  // In the order the ordinary append's undo takes, each step tried on its own.
  for (uint32_t I = KeysAdded; I-- > 0;) {
    try {
      SelectIndex(uint8_t(I));
      RemoveKey(AppendKey(I));
    } catch (...) {
    }
  }
  if (Counted) {
    Table->SetLastRecordID(LastID);
    Table->SetLastAutoIncValue(LastAutoInc);
    Table->DecRecordCount();
  }
  if (Taken == 0) return;
  try {
    TRecord* Again = RequireRecordSlot(GetRecordBuffer(Taken));
    THeldBuffer<TRecord> H(Again);
    TRecordIdentity Identity;
    std::memcpy(Identity.data(), ScratchRecord->Data() + RecordIdentityOffset, Identity.size());
    if (SlotHoldsAppend(*Again, Identity)) FreeRecordSlot(*Again);
  } catch (...) {
  }
}

}  // namespace peldan
