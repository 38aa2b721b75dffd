// Appending, changing and deleting records: constraints, unique keys, system values, keys of
// every index, the locks around the write, triggers and the record-error hook.
//
// A write that fails half-way undoes what it already did (the slot, the counters, the keys
// written so far) before it reports the error or runs again: the table is never left with a
// record that some index lacks, or a key that points at no record.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DateTime.h"
#include "engine/support/Keys.h"
#include "engine/support/Locales.h"
#include "engine/support/MD5.h"
#include "engine/support/OS.h"

namespace peldan {

// Work already done by a write, undone newest first when the write fails. Small steps are kept
// in place, so that a write that succeeds allocates nothing for them.
class TUndoList {
 public:
  TUndoList() = default;
  TUndoList(const TUndoList&) = delete;
  TUndoList& operator=(const TUndoList&) = delete;
  ~TUndoList() { Drop(); }

  template <class F>
  void Add(F&& Step) {
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) > kSlotBytes || alignof(T) > alignof(std::max_align_t) ||
                  !std::is_nothrow_move_constructible_v<T>) {
      // Too big to be kept in place: held by a std::function, which fits.
      Add(std::function<void()>(std::forward<F>(Step)));
    } else if (FCount < kSlots) {
      TSlot& S = FSlots[FCount];
      new (S.Bytes) T(std::forward<F>(Step));
      S.Run = [](void* P) { (*static_cast<T*>(P))(); };
      // Steps that hold a few numbers and pointers need no destruction: none is called.
      if constexpr (std::is_trivially_destructible_v<T>)
        S.Destroy = nullptr;
      else
        S.Destroy = [](void* P) { static_cast<T*>(P)->~T(); };
      ++FCount;
    } else {
      FMore.emplace_back(std::forward<F>(Step));
      ++FCount;
    }
  }
  // Every step is tried; an undo that fails cannot be helped and must not hide the first error.
  void Run() noexcept {
    while (FCount > 0) {
      --FCount;
      try {
        if (FCount < kSlots)
          FSlots[FCount].Run(FSlots[FCount].Bytes);
        else
          FMore[FCount - kSlots]();
      } catch (...) {
      }
      if (FCount >= kSlots)
        FMore.pop_back();
      else if (FSlots[FCount].Destroy)
        FSlots[FCount].Destroy(FSlots[FCount].Bytes);
    }
  }

 private:
  void Drop() noexcept {
    FMore.clear();
    for (size_t I = std::min(FCount, kSlots); I-- > 0;)
      if (FSlots[I].Destroy) FSlots[I].Destroy(FSlots[I].Bytes);
    FCount = 0;
  }
  static constexpr size_t kSlots = 6;
  static constexpr size_t kSlotBytes = 40;
  struct TSlot {
    alignas(std::max_align_t) unsigned char Bytes[kSlotBytes];
    void (*Run)(void*);
    void (*Destroy)(void*);
  };
  TSlot FSlots[kSlots];
  std::vector<std::function<void()>> FMore;
  size_t FCount = 0;
};

namespace {

constexpr uint8_t CacheRecordStatus = 3;

// The places an append's unique checks found hold their pages pinned until the append ends,
// however it ends.
template <class TPlaces>
class TPlacesRelease {
 public:
  explicit TPlacesRelease(TPlaces& Places) : FPlaces(Places) {}
  ~TPlacesRelease() {
    for (auto& P : FPlaces) P.Path.clear();
  }
  TPlacesRelease(const TPlacesRelease&) = delete;
  TPlacesRelease& operator=(const TPlacesRelease&) = delete;

 private:
  TPlaces& FPlaces;
};

// Runs Step and keeps its exception as the first failure, if it is the first.
template <class F>
void Protected(std::exception_ptr& Failure, F&& Step) {
  try {
    Step();
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
}

template <class T>
T ValueAt(const uint8_t* Record, const TFieldDefinition& D) {
  T V;
  std::memcpy(&V, Record + D.Offset + 1, sizeof(T));
  return V;
}

template <class T>
void PutValue(uint8_t* Record, const TFieldDefinition& D, T V) {
  std::memcpy(Record + D.Offset + 1, &V, sizeof(T));
  Record[D.Offset] = 1;
}

bool SameHash(const uint8_t* A, const uint8_t* B) {
  return std::memcmp(A + 9, B + 9, 16) == 0;
}

bool ParseInteger(std::string_view Text, int64_t& Value) {
  while (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  const auto R = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return R.ec == std::errc() && R.ptr == Text.data() + Text.size();
}

bool KeywordIs(std::string_view Text, std::string_view Keyword) {
  return SameText(Text, Keyword);
}

// Without BLOB fields and a full-text index a write has nothing to do beyond the record and
// its keys.
bool HasRecordExtras(TDataTable& Table) {
  return Table.GetBlobFieldCount() > 0 || Table.GetIndexDefinition(kTextIndexSlot).FieldNumber(1);
}

// Order gets the positions of Count keys (Stride bytes apart) in the byte order of their first
// Length bytes, equal keys in their own order. Keys that came in order, as a walk in key order
// makes them, cost one look; the others sort on their first eight bytes, then on all.
void SortBatchKeys(const uint8_t* Keys, size_t Stride, size_t Length, size_t Count,
                   std::vector<uint32_t>& Order) {
  Order.resize(Count);
  for (size_t N = 0; N < Count; ++N) Order[N] = uint32_t(N);
  bool Sorted = true;
  for (size_t N = 1; N < Count && Sorted; ++N)
    Sorted = std::memcmp(Keys + (N - 1) * Stride, Keys + N * Stride, Length) <= 0;
  if (Sorted) return;
  auto Prefix = [&](size_t N) {
    uint8_t Bytes[8] = {};
    std::memcpy(Bytes, Keys + N * Stride, std::min<size_t>(Length, 8));
    uint64_t P = 0;
    for (uint8_t B : Bytes) P = P << 8 | B;
    return P;
  };
  std::vector<std::pair<uint64_t, uint32_t>> Sorting(Count);
  for (size_t N = 0; N < Count; ++N) Sorting[N] = {Prefix(N), uint32_t(N)};
  std::sort(Sorting.begin(), Sorting.end(), [&](const auto& A, const auto& B) {
    if (A.first != B.first) return A.first < B.first;
    if (Length > 8) {
      const int C =
          std::memcmp(Keys + A.second * Stride + 8, Keys + B.second * Stride + 8, Length - 8);
      if (C != 0) return C < 0;
    }
    return A.second < B.second;
  });
  for (size_t N = 0; N < Count; ++N) Order[N] = Sorting[N].second;
}

}  // namespace

// ---- the frame of every write ----

void TDataCursor::FireTrigger(TTriggerKind Kind, uint8_t* Record, uint8_t* OldRecord) {
  if (NoTriggers) return;
  GetEngine().DoTrigger(Kind, GetSession(), TTriggerArgs{Directory, this, Record, OldRecord});
}

void TDataCursor::RunRecordWrite(uint8_t ErrorKind, uint8_t* Record,
                                 const std::function<void()>& Body) {
  for (;;) {
    try {
      Body();
      return;
    } catch (const ESilentAbort&) {
      throw;
    } catch (...) {
      if (NoTriggers) throw;
      const TRecordErrorAction Action = GetEngine().DoRecordError(
          ErrorKind, GetSession(),
          TRecordErrorArgs{Directory, this, Record, std::current_exception()});
      if (Action == RecordErrorRetry) continue;
      if (Action == RecordErrorAbort) throw ESilentAbort();
      throw;
    }
  }
}

bool TDataCursor::StoredRecordMatches(uint32_t Slot, const uint8_t* Record) {
  // The slot itself, not the cursor's copy: under the lock it is what counts.
  TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot));
  THeldBuffer<TRecord> Held(R);
  return R->Status() != TRecord::FreeSlot && SameHash(R->Data(), Record);
}

bool TDataCursor::WriteGuardedByTransaction(uint32_t Slot) {
  // As for an append: the transaction keeps other writers out and its record range every other
  // process's record locks, so a lock taken and dropped within the write guards nothing more.
  // A pessimistic edit of another cursor of the process still owns its record.
  if (TakesNoLocks() || !Table->TransactionCoversRecords()) return false;
  if (Table->RecordLockedHere(Slot)) RaiseError(PELDAN_RECLOCKFAILED);
  // What taking the lock would have caught up with.
  if (TableChanged()) Resynchronize();
  return true;
}

TRecord* TDataCursor::RequireRecordSlot(TRecord* Record) {
  // Under the write lock the file cannot change meanwhile; a missing slot is a damaged file.
  if (!Record) RaiseError(PELDAN_FILECORRUPT);
  return Record;
}

uint8_t* TDataCursor::IndexKeyInto(uint8_t IndexNo, const uint8_t* Record, uint8_t* Into) {
  SelectIndex(IndexNo);
  BuildKey(Record, Into);
  return Into;
}

uint8_t* TDataCursor::AppendKey(uint32_t IndexNo) {
  const size_t Need = (size_t(Table->GetIndexCount()) + 1) * RangeKeySize;
  if (AppendKeys.size() < Need) AppendKeys.resize(Need);
  return AppendKeys.data() + size_t(IndexNo) * RangeKeySize;
}

void TDataCursor::SizeEditKeys(uint32_t Count) {
  const size_t Need = size_t(Count) * 2 * RangeKeySize;
  if (EditKeys.size() < Need) EditKeys.resize(Need);
  EditKeyLengths.resize(Count);
}

void TDataCursor::BuildEditKeys(const uint8_t* Old, const uint8_t* New, uint32_t Count) {
  SizeEditKeys(Count);
  EditKeyChanges.assign(Count, 1);
  for (uint32_t I = 0; I < Count; ++I) {
    // An index none of whose key bytes change keeps its key: neither built nor selected.
    if (New) {
      const TKeyLayout* L = KeptLayoutOf(uint8_t(I));
      if (!L) {
        SelectIndex(uint8_t(I));
        L = &KeyLayout;
      }
      if (KeyBytesSame(*L, Old, New)) {
        EditKeyChanges[I] = 0;
        continue;
      }
    }
    SelectIndex(uint8_t(I));
    EditKeyLengths[I] = ActiveKeyLength;
    BuildKey(Old, EditKey(I, false));
    if (New) {
      BuildKey(New, EditKey(I, true));
      EditKeyChanges[I] = std::memcmp(EditKey(I, false), EditKey(I, true), EditKeyLengths[I]) != 0;
    }
  }
}

bool TDataCursor::KeyBytesSame(const TKeyLayout& L, const uint8_t* Old, const uint8_t* New) const {
  // A key is made from these bytes alone: the same bytes make the same key.
  if (!L.Loaded || L.Text) return false;
  for (uint32_t J = 0; J < L.Count; ++J) {
    const TKeyField& F = L.Fields[J];
    const size_t Size = size_t(F.PhysicalSize) + (F.SystemField ? 0u : 1u);
    if (std::memcmp(Old + F.RecordOffset, New + F.RecordOffset, Size) != 0) return false;
  }
  return L.Unique || GetRecordID(Old) == GetRecordID(New);
}

uint8_t* TDataCursor::EditKey(uint32_t IndexNo, bool New) {
  return EditKeys.data() + (size_t(IndexNo) * 2 + (New ? 1 : 0)) * RangeKeySize;
}

bool TDataCursor::EditKeyKept(uint32_t IndexNo) const {
  return EditKeyChanges[IndexNo] == 0;
}

uint64_t TDataCursor::CheckUniqueKeysForAppend(const uint8_t* Record) {
  const uint32_t Count = Table->GetIndexCount() + 1u;
  if (AppendPlaces.size() < Count) AppendPlaces.resize(Count);
  // AppendKey's room for every index at once; nothing below resizes it.
  AppendKey(Count - 1);
  uint64_t Built = 0;
  for (uint32_t I = 0; I < Count; ++I) {
    AppendPlaces[I].Path.clear();
    // IsIndexUnique's answer, the table being there.
    if (I != 0 && (I >= kIndexSlotCount || !Table->GetIndexDefinition(int(I)).Unique())) continue;
    // IndexKeyInto's steps, without its call.
    uint8_t* Key = AppendKeys.data() + size_t(I) * RangeKeySize;
    SelectIndex(uint8_t(I));
    BuildKey(Record, Key);
    Built |= uint64_t(1) << I;
    if (FindInsertPlace(Key, AppendPlaces[I])) RaiseKeyViolation();
  }
  return Built;
}

void TDataCursor::KeepBlobHandles(uint8_t* Record, const uint8_t* Stored) {
  if (Table->GetBlobFieldCount() == 0) return;
  for (const auto& D : FieldDefs)
    if (D->DataType == dtBlob && !D->Computed)
      std::memcpy(Record + D->Offset + 1, Stored + D->Offset + 1, 8);
}

void TDataCursor::StoreRecordHash(uint8_t* Record) {
  const std::array<uint8_t, 16> Hash = ComputeRecordHash(Record);
  SetRecordHash(Record, Hash.data());
}

void TDataCursor::UpdateViewAfterWrite(uint32_t Slot, const uint8_t* Old, const uint8_t* New) {
  // The cursor stands on the record written, not at an end of the view.
  Bof = false;
  Eof = false;
  ComputeRangePositions();
  if (New)
    UpdateRecordVisibility(Slot, New);
  else
    RemoveRecordVisibility(Slot);
  UpdateVisibleKeyList(Slot, Old, New);
  // The cursor stands on the record written when it is visible, after a delete on the next.
  if (!Old && New && PlaceOnInsertedKey(Slot)) {
    RefreshCurrentRecord(0);
    VerifyCurrentRecord(0);
    return;
  }
  // A search for the deleted key would land on the key after it: the delete knows its place.
  if (Old && !New && PlaceOnFollowingKey()) {
    RefreshCurrentRecord(0);
    VerifyCurrentRecord(0);
    return;
  }
  RepositionCursor();
}

bool TDataCursor::PlaceOnFollowingKey() {
  const TInsertedKey K = FollowingKey;
  FollowingKey = {};
  if (K.Page == 0 || K.Index != ActiveIndex) return false;
  RequireTable();
  if (K.Page > Table->GetIndexPageCount()) return false;
  TPage* P = ReadIndexPage(K.Page);
  if (!P) return false;
  uint32_t Slot = 0;
  {
    THeldBuffer<TPage> Held(P);
    if (!P->IsLeaf() || K.Entry < 1 || K.Entry > P->GetKeyCount()) return false;
    Slot = P->GetEntryReference(K.Entry);
  }
  // Placed as on an appended key: the same checks of the entry and of the view.
  InsertedKey = K;
  return PlaceOnInsertedKey(Slot);
}

// ---- append ----

void TDataCursor::AppendRecord(uint8_t* Record, bool Reposition, bool ComputeHash,
                               bool SkipUniqueCheck, bool KeepAutoInc, bool KeepOwnNumber) {
  if (IsRemote()) return Remote().AppendRecord(*this, Record, Reposition);
  RequireTable();
  RequireWritable();
  if (NoTriggers || !GetEngine().HasRecordWriteHooks()) {
    // No trigger fires and no error handler answers: the write alone. It cleared the edit
    // buffer first, and nothing without a trigger writes there.
    AppendOnce(Record, Reposition, ComputeHash, SkipUniqueCheck, KeepAutoInc, KeepOwnNumber);
    return;
  }
  auto Body = [&] {
    AppendOnce(Record, Reposition, ComputeHash, SkipUniqueCheck, KeepAutoInc, KeepOwnNumber);
  };
  // By reference: the body is not copied to the heap on every append.
  RunRecordWrite(0, Record, std::ref(Body));
  // After the write is complete: a failing trigger is reported, never retried into a second
  // copy of the record.
  FireTrigger(AfterInsertTrigger, Record, nullptr);
  ClearRecordBuffer(EditRecord->Data());
}

void TDataCursor::AppendOnce(uint8_t* Record, bool Reposition, bool ComputeHash,
                             bool SkipUniqueCheck, bool KeepAutoInc, bool KeepOwnNumber) {
  ClearRecordBuffer(EditRecord->Data());
  if (GetEngine().HasRecordWriteHooks()) FireTrigger(BeforeInsertTrigger, Record, nullptr);
  const uint8_t SavedIndex = ActiveIndex;
  std::exception_ptr Failure;
  TUndoList Undo;
  uint32_t Slot = 0;
  bool Locked = false;
  bool Wrote = false;
  bool BlobWritten = false;
  // Read by the undo, which runs after the try block.
  uint32_t KeysAdded = 0;
  InsertedKey = {};
  try {
    BeginWrite();
    Slot = Table->GetNextFreeRecord();
    // Inside a transaction nobody else writes the table nor sees the slot before the commit;
    // and its record locks would be kept to the commit, thousands of them in a bulk load.
    if (!Table->InTransaction()) Slot = LockAppendSlot(Slot, Locked);

    uint8_t* S = ScratchRecord->Data();
    std::memcpy(S, Record, RecordSize);
    // A cache cursor's own table keeps the numbers of the records it copies.
    SetRecordStatus(S, IsCacheCursor ? CacheRecordStatus : 0);
    if (!(IsCacheCursor && KeepOwnNumber)) SetNextFree(S, Slot);

    const uint32_t LastID = Table->GetLastRecordID();
    const uint32_t LastAutoInc = Table->GetLastAutoIncValue();
    if (HasAutoInc && !KeepAutoInc) AssignAutoIncValues(S, false);
    if (HasConstraints) CheckConstraints(S);
    AssignRecordID(S, false);
    const bool Hashed = HashAppend(S, ComputeHash);
    // Each unique check's descent is kept, pinned, for the insert of the same key below.
    TPlacesRelease Release(AppendPlaces);
    uint64_t KeysBuilt = 0;
    if (!(SkipUniqueCheck && KeepRecordIDs)) KeysBuilt = CheckUniqueKeysForAppend(S);
    // Storing the record changes its BLOB handles, which a key could hold: built again then.
    if (Table->GetBlobFieldCount() > 0) KeysBuilt = 0;

    Wrote = true;
    THeldBuffer<TRecord> Held;
    TRecord* R = StoreAppendedRecord(S, Slot, Hashed, LastID, LastAutoInc, KeysAdded, Undo, Held);
    const uint32_t Indexes = Table->GetIndexCount();
    // AppendKey's room for every index at once; nothing below resizes it.
    AppendKey(Indexes);
    for (uint32_t I = 0; I <= Indexes; ++I) {
      // A unique key stands in AppendKey(I) as the check built it from these very bytes.
      const bool Built = I < 64 && (KeysBuilt >> I & 1u) != 0;
      // As IndexKeyInto would, without its call, where the check did not build the key.
      SelectIndex(uint8_t(I));
      uint8_t* Key = AppendKeys.data() + size_t(I) * RangeKeySize;
      if (!Built) BuildKey(S, Key);
      // The place of the key in the index the cursor walks places the cursor afterwards.
      TrackInsertedKey = Reposition && I == SavedIndex;
      // Counted first: an insert refused part of the way (a page split in a full file) may
      // have placed its key already. Taking back a key that never went in changes nothing.
      ++KeysAdded;
      AddKeyAt(I < AppendPlaces.size() ? &AppendPlaces[I] : nullptr, Key, Slot);
      TrackInsertedKey = false;
    }
    if (HasRecordExtras(*Table))
      BlobWritten = WriteAppendedRecordExtras(Record, S, R->Data(), Slot);
    // The open BLOBs are freed: the caller's record names the stored chains, as an
    // after-trigger reads them.
    KeepBlobHandles(Record, S);
    R->MarkDirty();
    std::memcpy(CurrentRecord->Data(), S, StoredRecordSize());
    PhysicalRecordNumber = Slot;
  } catch (...) {
    Failure = std::current_exception();
    TrackInsertedKey = false;
    Undo.Run();
  }
  // Clean-up, whatever happened; a write refused before it began changes no counter.
  Protected(Failure, [&] { FlushBuffers(false, false, Wrote, Wrote, BlobWritten); });
  Protected(Failure, [&] { SelectIndex(SavedIndex); });
  if (!Failure && Reposition)
    Protected(Failure, [&] { UpdateViewAfterWrite(Slot, nullptr, ScratchRecord->Data()); });
  if (!Reposition) ViewBehind = true;
  if (Locked) Protected(Failure, [&] { UnlockRecord(Slot); });
  Protected(Failure, [&] { EndWrite(); });
  if (Failure) std::rethrow_exception(Failure);
}

// ---- appends in a batch ----

void TDataCursor::AppendRecords(uint8_t* const* Records, std::size_t Count) {
  if (Count == 0) return;
  // Others' writes and a cache's own numbering go the way of every append.
  if (IsRemote() || !Table || !TakesNoLocks() || IsCacheCursor) {
    for (std::size_t I = 0; I < Count; ++I) AppendRecord(Records[I], false);
    return;
  }
  RequireTable();
  RequireWritable();
  const uint8_t SavedIndex = ActiveIndex;
  std::exception_ptr Failure;
  bool Wrote = false;
  bool BlobWritten = false;
  try {
    BeginWrite();
    ClearRecordBuffer(EditRecord->Data());
    if (AppendsPrivateRun()) {
      Wrote = true;
      AppendPrivateRun(Records, Count);
    } else {
      for (std::size_t I = 0; I < Count; ++I) {
        uint8_t* Record = Records[I];
        auto Body = [&] {
          Wrote = true;
          if (AppendInBatch(Record)) BlobWritten = true;
        };
        RunRecordWrite(0, Record, std::ref(Body));
        FireTrigger(AfterInsertTrigger, Record, nullptr);
        ClearRecordBuffer(EditRecord->Data());
      }
    }
  } catch (...) {
    Failure = std::current_exception();
  }
  DropBatchEnds();
  if (Wrote) ViewBehind = true;
  Protected(Failure, [&] { FlushBuffers(false, false, Wrote, Wrote, BlobWritten); });
  Protected(Failure, [&] { SelectIndex(SavedIndex); });
  Protected(Failure, [&] { EndWrite(); });
  if (Failure) std::rethrow_exception(Failure);
}

void TDataCursor::DropBatchEnds() {
  for (auto& E : BatchEnds) E.Path.clear();
}

bool TDataCursor::BatchEndHolds(const TPreparedInsert& End) {
  // The path is the one a walk along the last entries would take now: each page still the
  // last entry's child of the one above, the leaf still the last of its level.
  if (End.Path.empty() || End.Index != ActiveIndex || End.Root != GetRootPage() ||
      End.Path.size() != End.Depth)
    return false;
  for (std::size_t Level = 0; Level < End.Path.size(); ++Level) {
    const TPage& Page = *End.Path[Level].Get();
    const uint32_t Count = Page.GetKeyCount();
    if (Count == 0 || Page.GetNextPage() != 0) return false;
    if (Level + 1 == End.Path.size()) return Page.IsLeaf();
    if (!Page.IsBranch() || End.Entries[Level] != Count ||
        Page.GetEntryReference(Count) != uint32_t(End.Path[Level + 1]->BufferNo()))
      return false;
  }
  return false;
}

bool TDataCursor::AppendInBatch(uint8_t* Record) {
  FireTrigger(BeforeInsertTrigger, Record, nullptr);
  TUndoList Undo;
  bool BlobWritten = false;
  uint32_t KeysAdded = 0;
  InsertedKey = {};
  try {
    const uint32_t Slot = Table->GetNextFreeRecord();
    uint8_t* S = ScratchRecord->Data();
    std::memcpy(S, Record, RecordSize);
    SetRecordStatus(S, 0);
    SetNextFree(S, Slot);

    const uint32_t LastID = Table->GetLastRecordID();
    const uint32_t LastAutoInc = Table->GetLastAutoIncValue();
    if (HasAutoInc) AssignAutoIncValues(S, false);
    if (HasConstraints) CheckConstraints(S);
    AssignRecordID(S, false);
    const bool Hashed = HashAppend(S, false);

    // Every key's place first, the unique ones checked there: a key refused leaves nothing
    // written. A key past the end of its index goes where the record before left its path.
    const uint32_t Indexes = Table->GetIndexCount() + 1u;
    if (BatchEnds.size() < Indexes) BatchEnds.resize(Indexes);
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

    THeldBuffer<TRecord> Held;
    TRecord* R = StoreAppendedRecord(S, Slot, Hashed, LastID, LastAutoInc, KeysAdded, Undo, Held);
    for (uint32_t I = 0; I < Indexes; ++I) {
      TPreparedInsert& End = BatchEnds[I];
      SelectIndex(uint8_t(I));
      ++KeysAdded;
      AddKeyAtBatchPlace(End, AppendKey(I), Slot);
    }
    if (HasRecordExtras(*Table))
      BlobWritten = WriteAppendedRecordExtras(Record, S, R->Data(), Slot);
    KeepBlobHandles(Record, S);
    R->MarkDirty();
    std::memcpy(CurrentRecord->Data(), S, StoredRecordSize());
    PhysicalRecordNumber = Slot;
  } catch (...) {
    // The undo changes the trees: no kept path holds after it.
    DropBatchEnds();
    Undo.Run();
    throw;
  }
  return BlobWritten;
}

bool TDataCursor::HashAppend(uint8_t* S, bool ComputeHash) {
  if (UnhashedAppends) {
    static constexpr uint8_t NoHash[16] = {};
    SetRecordHash(S, NoHash);
    return false;
  }
  // Only a copy of unchanged records may keep the hash it brings.
  if (!ComputeHash && KeepRecordIDs) return false;
  StoreRecordHash(S);
  return true;
}

TRecord* TDataCursor::StoreAppendedRecord(uint8_t* S, uint32_t Slot, bool Hashed, uint32_t LastID,
                                          uint32_t LastAutoInc, const uint32_t& KeysAdded,
                                          TUndoList& Undo, THeldBuffer<TRecord>& Held) {
  TRecord* R = RequireRecordSlot(AllocRecordSlot());
  Held.Reset(R);
  // The slot taken goes back, by its identity: while it still holds nothing or this append's
  // record (whose ID and hash stay in ScratchRecord), never once it holds another writer's.
  // Small enough to be kept in place: an append that succeeds allocates nothing for it.
  Undo.Add([this, Taken = uint32_t(R->BufferNo())] {
    TRecord* Again = RequireRecordSlot(GetRecordBuffer(Taken));
    THeldBuffer<TRecord> H(Again);
    TRecordIdentity Identity;
    std::memcpy(Identity.data(), ScratchRecord->Data() + RecordIdentityOffset, Identity.size());
    if (SlotHoldsAppend(*Again, Identity)) FreeRecordSlot(*Again);
  });
  if (uint32_t(R->BufferNo()) != Slot) RaiseError(PELDAN_FILECORRUPT);
  KeepBlobHandles(S, R->Data());
  std::memcpy(R->Data(), S, StoredRecordSize());
  R->MarkDirty();
  // Its hash was made from these very bytes: reading them back needs no second check.
  if (Hashed) R->MarkKeptSound();

  Table->IncRecordCount();
  // Two steps in one, as they ran: the numbers first, then the count, each tried on its own.
  Undo.Add([this, LastID, LastAutoInc] {
    try {
      Table->SetLastRecordID(LastID);
      Table->SetLastAutoIncValue(LastAutoInc);
    } catch (...) {
    }
    Table->DecRecordCount();
  });
  if (HasAutoInc) AssignAutoIncValues(S, true);
  AssignRecordID(S, true);

  // The keys added so far go again, each tried on its own; they stay in AppendKeys.
  Undo.Add([this, &KeysAdded] {
    for (uint32_t I = KeysAdded; I-- > 0;) {
      try {
        SelectIndex(uint8_t(I));
        RemoveKey(AppendKey(I));
      } catch (...) {
      }
    }
  });
  return R;
}

uint32_t TDataCursor::LockAppendSlot(uint32_t Slot, bool& Locked) {
  TDataSession* S = GetSession();
  const uint32_t Rounds = S ? S->LockRetryCount() : 15;
  for (uint32_t Round = 0;; ++Round) {
    LockCurrentRecord(Slot);
    Locked = true;
    // A wait gave the write region up: the slot is read again under it.
    const uint32_t Free = Table->GetNextFreeRecord();
    if (Free == Slot) return Slot;
    Locked = false;
    UnlockRecord(Slot);
    // Each round means another writer appended meanwhile; the retries bound them as a wait.
    if (Round >= Rounds) RaiseError(PELDAN_RECLOCKFAILED);
    Slot = Free;
  }
}

bool TDataCursor::SlotHoldsAppend(const TRecord& Record, const TRecordIdentity& Identity) const {
  if (Record.Status() == TRecord::FreeSlot) return true;
  const uint8_t* Stored = Record.Data() + RecordIdentityOffset;
  if (std::memcmp(Stored, Identity.data(), Identity.size()) == 0) return true;
  // A slot new at the end of the file, not written yet.
  return Record.Status() == 0 &&
         std::all_of(Stored, Stored + Identity.size(), [](uint8_t B) { return B == 0; });
}

// ---- modify ----

void TDataCursor::ModifyRecord(uint8_t* Record, bool UnlockAfter, bool Reposition,
                               bool SkipUniqueCheck) {
  if (IsRemote()) {
    const uint32_t Slot = EditSlot ? EditSlot : CurrentSlot();
    Remote().ModifyRecord(*this, Record, UnlockAfter, Reposition);
    const bool Pessimistic =
        !GetSession() || GetSession()->LockProtocol() == TLockProtocol::lpPessimistic;
    if (UnlockAfter && Pessimistic) ForgetRecordLock(Slot);
    if (UnlockAfter) EditSlot = 0;
    return;
  }
  ModifyRecordWith(Record, UnlockAfter, Reposition, SkipUniqueCheck, nullptr, nullptr);
}

void TDataCursor::ModifyRecordWith(uint8_t* Record, bool UnlockAfter, bool Reposition,
                                   bool SkipUniqueCheck, const TKeyBytes* Kept,
                                   const uint8_t* AsRead) {
  RequireTable();
  RequireWritable();
  if (NoTriggers || !GetEngine().HasRecordWriteHooks()) {
    // No trigger fires and no error handler answers: the write alone.
    ModifyOnce(Record, UnlockAfter, Reposition, SkipUniqueCheck, Kept, AsRead);
  } else {
    auto Body = [&] { ModifyOnce(Record, UnlockAfter, Reposition, SkipUniqueCheck, Kept, AsRead); };
    // By reference: the body is not copied to the heap on every edit.
    RunRecordWrite(1, Record, std::ref(Body));
    FireTrigger(AfterUpdateTrigger, Record, EditRecord->Data());
  }
  ClearRecordBuffer(EditRecord->Data());
}

void TDataCursor::ModifyOnce(uint8_t* Record, bool UnlockAfter, bool Reposition,
                             bool SkipUniqueCheck, const TKeyBytes* Kept, const uint8_t* AsRead) {
  if (GetEngine().HasRecordWriteHooks())
    FireTrigger(BeforeUpdateTrigger, Record, EditRecord->Data());
  const uint8_t SavedIndex = ActiveIndex;
  const bool Optimistic =
      GetSession() && GetSession()->LockProtocol() == TLockProtocol::lpOptimistic;
  std::exception_ptr Failure;
  TUndoList Undo;
  uint32_t Slot = 0;
  bool LockedHere = false;
  bool KeysChanged = false;
  bool BlobWritten = false;
  std::vector<uint8_t> Old = std::move(SpareOldRecord);
  try {
    BeginWrite();
    Slot = CurrentSlot();
    if (Slot == 0) RaiseError(PELDAN_NOCURRREC);
    // An edit begun without a lock checks the slot below, where it is read anyway.
    if (Optimistic && !Exclusive && !AsRead && !StoredRecordMatches(Slot, EditRecord->Data()))
      RaiseError(PELDAN_KEYORRECDELETED);
    // The edit's own lock is not taken twice.
    if (!HoldsRecordLock(Slot) && !WriteGuardedByTransaction(Slot)) {
      LockCurrentRecord(Slot);
      LockedHere = !TakesNoLocks();
    }

    uint8_t* S = ScratchRecord->Data();
    std::memcpy(S, Record, RecordSize);
    if (HasConstraints) CheckConstraints(S);
    if (!KeepRecordIDs) SetRecordID(S, GetRecordID(CurrentRecord->Data()));
    SetRecordStatus(S, IsCacheCursor ? CacheRecordStatus : 0);
    if (!IsCacheCursor) SetNextFree(S, Slot);

    TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot));
    THeldBuffer<TRecord> Held(R);
    if (R->Status() == TRecord::FreeSlot) RaiseError(PELDAN_KEYORRECDELETED);
    // A record changed since the walk read it is not written over.
    if (AsRead && !Exclusive && !SameHash(R->Data(), AsRead)) RaiseError(PELDAN_KEYORRECDELETED);
    Old.assign(R->Data(), R->Data() + StoredRecordSize());
    KeepBlobHandles(S, Old.data());
    // A cache cursor's record keeps the hash it was read with.
    if (!IsCacheCursor) StoreRecordHash(S);
    // Both records' keys of every index, built once for the unique check and the index changes;
    // none when every byte they are made from stays.
    const uint32_t Count = Table->GetIndexCount() + 1u;
    const bool KeysKept = Kept && KeyBytesKept(*Kept, Old.data(), S);
    if (!KeysKept) BuildEditKeys(Old.data(), S, Count);
    if (!KeysKept && !(SkipUniqueCheck && KeepRecordIDs))
      for (uint32_t I = 0; I < Count; ++I) {
        // A key the record keeps is its own, not a duplicate.
        if (EditKeyKept(I) || !IsIndexUnique(I)) continue;
        SelectIndex(uint8_t(I));
        if (KeyExists(EditKey(I, true))) RaiseKeyViolation();
      }

    const uint32_t LastID = Table->GetLastRecordID();
    Undo.Add([this, Slot, &Old, LastID] {
      TRecord* Again = RequireRecordSlot(GetRecordBuffer(Slot));
      THeldBuffer<TRecord> H(Again);
      std::memcpy(Again->Data(), Old.data(), Old.size());
      Again->MarkDirty();
      Table->SetLastRecordID(LastID);
    });
    std::memcpy(R->Data(), S, StoredRecordSize());
    R->MarkDirty();
    AssignRecordID(S, true);

    for (uint32_t I = 0; I < Count && !KeysKept; ++I) {
      if (EditKeyKept(I)) continue;
      SelectIndex(uint8_t(I));
      // Both keys stay in EditKeys until this write ends. Each half is undone on its own, the
      // insert's before it runs: one refused part of the way may have placed its key, and the
      // old key must come back whatever happened.
      RemoveKey(EditKey(I, false));
      KeysChanged = true;
      Undo.Add([this, I, Slot] {
        SelectIndex(uint8_t(I));
        AddKey(EditKey(I, false), Slot);
      });
      Undo.Add([this, I] {
        SelectIndex(uint8_t(I));
        RemoveKey(EditKey(I, true));
      });
      AddKey(EditKey(I, true), Slot);
    }
    if (HasRecordExtras(*Table))
      BlobWritten = WriteModifiedRecordExtras(Record, Old.data(), S, R->Data(), Slot, KeysChanged);
    // The open BLOBs are freed: the caller's record names the stored chains, as an
    // after-trigger reads them.
    KeepBlobHandles(Record, S);
    R->MarkDirty();
    std::memcpy(CurrentRecord->Data(), S, StoredRecordSize());
  } catch (...) {
    Failure = std::current_exception();
    Undo.Run();
  }
  Protected(Failure, [&] { FlushBuffers(false, false, true, KeysChanged, BlobWritten); });
  Protected(Failure, [&] { SelectIndex(SavedIndex); });
  if (!Failure && Reposition)
    Protected(Failure, [&] { UpdateViewAfterWrite(Slot, Old.data(), ScratchRecord->Data()); });
  if (!Reposition) ViewBehind = true;
  // Optimistic: the record was locked for the write alone. After a failure only what this
  // call took goes; the edit's own lock stays for CancelRecord.
  const bool Unlock = Failure ? LockedHere : (Optimistic || UnlockAfter);
  if (Unlock && Slot != 0 && HoldsRecordLock(Slot)) Protected(Failure, [&] { UnlockRecord(Slot); });
  Protected(Failure, [&] { EndWrite(); });
  SpareOldRecord = std::move(Old);
  if (Failure) std::rethrow_exception(Failure);
}

// ---- delete ----

void TDataCursor::DeleteRecord(uint8_t* Record, bool Reposition) {
  if (IsRemote()) return Remote().DeleteRecord(*this, Record, Reposition);
  RequireTable();
  RequireWritable();
  auto Body = [&] { DeleteOnce(Record, Reposition); };
  RunRecordWrite(3, Record, std::ref(Body));
  FireTrigger(AfterDeleteTrigger, EditRecord->Data(), nullptr);
  ClearRecordBuffer(EditRecord->Data());
}

void TDataCursor::DeleteOnce(uint8_t* Record, bool Reposition, uint32_t AtSlot) {
  std::memcpy(EditRecord->Data(), AtSlot ? Record : CurrentRecord->Data(), RecordSize);
  FireTrigger(BeforeDeleteTrigger, EditRecord->Data(), nullptr);
  const uint8_t SavedIndex = ActiveIndex;
  std::exception_ptr Failure;
  TUndoList Undo;
  uint32_t Slot = 0;
  bool LockedHere = false;
  bool BlobWritten = false;
  std::vector<uint8_t> Old = std::move(SpareOldRecord);
  // Read by the undo, which runs after the try block.
  uint32_t KeysRemoved = 0;
  FollowingKey = {};
  try {
    BeginWrite();
    Slot = AtSlot ? AtSlot : CurrentSlot();
    if (Slot == 0) {
      ClearRecordBuffer(Record);
      RaiseError(PELDAN_NOCURRREC);
    }
    if (!HoldsRecordLock(Slot) && !WriteGuardedByTransaction(Slot)) {
      LockCurrentRecord(Slot);
      LockedHere = !TakesNoLocks();
    }
    // The slot itself, read once under the lock: a record deleted or changed since the
    // cursor read it is not deleted on its behalf.
    TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot));
    THeldBuffer<TRecord> Held(R);
    if (R->Status() == TRecord::FreeSlot) RaiseError(PELDAN_KEYORRECDELETED);
    if (!Exclusive && !SameHash(R->Data(), Record)) RaiseError(PELDAN_KEYORRECDELETED);
    Old.assign(R->Data(), R->Data() + StoredRecordSize());
    // The keys stay in EditKeys for the undo, which puts back those removed so far. Each is
    // built right before it goes, under one selection of its index.
    const uint32_t Count = Table->GetIndexCount() + 1u;
    SizeEditKeys(Count);
    Undo.Add([this, &KeysRemoved, Slot] {
      for (uint32_t I = KeysRemoved; I-- > 0;) {
        try {
          SelectIndex(uint8_t(I));
          AddKey(EditKey(I, false), Slot);
        } catch (...) {
        }
      }
    });
    for (uint32_t I = 0; I < Count; ++I) {
      SelectIndex(uint8_t(I));
      EditKeyLengths[I] = ActiveKeyLength;
      BuildKey(Old.data(), EditKey(I, false));
      // The place of the key in the index the cursor walks places the cursor afterwards.
      TrackRemovedKey = Reposition && I == SavedIndex;
      RemoveKey(EditKey(I, false));
      TrackRemovedKey = false;
      ++KeysRemoved;
    }
    Table->DecRecordCount();
    Undo.Add([this] { Table->IncRecordCount(); });

    const uint32_t FirstFree = Table->DataFile().FirstFreeRecord();
    Undo.Add([this, Slot, &Old, FirstFree] {
      TRecord* Again = RequireRecordSlot(GetRecordBuffer(Slot));
      THeldBuffer<TRecord> H(Again);
      std::memcpy(Again->Data(), Old.data(), Old.size());
      Again->MarkDirty();
      Table->SetNextFreeRecord(FirstFree);
    });
    if (HasRecordExtras(*Table)) BlobWritten = WriteDeletedRecordExtras(Old.data(), R->Data());
    FreeRecordSlot(*R);
    if (!AtSlot) std::memcpy(CurrentRecord->Data(), R->Data(), StoredRecordSize());
  } catch (...) {
    Failure = std::current_exception();
    TrackRemovedKey = false;
    FollowingKey = {};
    Undo.Run();
  }
  Protected(Failure, [&] { FlushBuffers(false, false, true, true, BlobWritten); });
  Protected(Failure, [&] { SelectIndex(SavedIndex); });
  if (!Failure && Reposition)
    Protected(Failure, [&] { UpdateViewAfterWrite(Slot, Old.data(), nullptr); });
  if (!Reposition) ViewBehind = true;
  // The edit's lock goes with the record; after a failure only what this call took.
  if (Slot != 0 && HoldsRecordLock(Slot) && (!Failure || LockedHere))
    Protected(Failure, [&] { UnlockRecord(Slot); });
  Protected(Failure, [&] { EndWrite(); });
  SpareOldRecord = std::move(Old);
  if (Failure) std::rethrow_exception(Failure);
}

void TDataCursor::DeleteRecords(const uint32_t* Slots, const uint8_t* Records, size_t Count,
                                size_t& Deleted) {
  Deleted = 0;
  if (Count == 0) return;
  RequireTable();
  RequireWritable();
  Deleted = DeleteTogether(Slots, Records, Count);
  // The rest one by one: a row DeleteTogether stopped at meets its own error there.
  std::vector<uint8_t> Row(RecordSize);
  for (; Deleted < Count; ++Deleted) {
    // A slot is named: 0 is no record, not the current one.
    if (Slots[Deleted] == 0) RaiseError(PELDAN_NOCURRREC);
    std::memcpy(Row.data(), Records + Deleted * RecordSize, RecordSize);
    auto Body = [&] { DeleteOnce(Row.data(), false, Slots[Deleted]); };
    RunRecordWrite(3, Row.data(), std::ref(Body));
    FireTrigger(AfterDeleteTrigger, EditRecord->Data(), nullptr);
    ClearRecordBuffer(EditRecord->Data());
  }
}

size_t TDataCursor::DeleteTogether(const uint32_t* Slots, const uint8_t* Records, size_t Count) {
  // A trigger or an error handler sees each row as it goes; a table with BLOBs or a text index
  // has more to do per row than its keys.
  if (Count < 2 || IsRemote() || IsCacheCursor || HasRecordExtras(*Table)) return 0;
  if (!NoTriggers && GetEngine().HasRecordWriteHooks()) return 0;
  // Only a transaction makes the rows durable together, at its commit; without its record
  // range each row would take its own lock.
  if (!IsInTransaction()) return 0;
  if (!TakesNoLocks() && !Table->TransactionCoversRecords()) return 0;
  const uint8_t SavedIndex = ActiveIndex;
  size_t Done = 0;
  std::exception_ptr Failure;
  BeginWrite();
  try {
    Done = DeleteTogetherLocked(Slots, Records, Count);
  } catch (...) {
    // Everything was put back: the rows go one by one, each meeting its own error.
    Done = 0;
  }
  if (Done > 0) Protected(Failure, [&] { FlushBuffers(false, false, true, true, false); });
  Protected(Failure, [&] { SelectIndex(SavedIndex); });
  if (Done > 0) ViewBehind = true;
  Protected(Failure, [&] { EndWrite(); });
  if (Failure) std::rethrow_exception(Failure);
  return Done;
}

size_t TDataCursor::DeleteTogetherLocked(const uint32_t* Slots, const uint8_t* Records,
                                         size_t Count) {
  // What a lock would have caught up with is the single path's to meet.
  if (!TakesNoLocks() && TableChanged()) return 0;
  const size_t Stored = StoredRecordSize();
  // The rows up to the first that the single path must refuse (or lock) go together.
  BatchOldRecords.resize(Count * Stored);
  size_t Rows = 0;
  for (; Rows < Count; ++Rows) {
    const uint32_t Slot = Slots[Rows];
    if (Slot == 0 || HoldsRecordLock(Slot)) break;
    if (!TakesNoLocks() && Table->RecordLockedHere(Slot)) break;
    TRecord* R = GetRecordBuffer(Slot);
    if (!R) break;
    THeldBuffer<TRecord> Held(R);
    if (R->Status() == TRecord::FreeSlot) break;
    if (!Exclusive && !SameHash(R->Data(), Records + Rows * RecordSize)) break;
    std::memcpy(BatchOldRecords.data() + Rows * Stored, R->Data(), Stored);
  }
  if (Rows < 2) return 0;
  const uint8_t* Old = BatchOldRecords.data();
  const uint32_t Indexes = Table->GetIndexCount() + 1u;
  std::vector<size_t> Removed(Indexes, 0);
  size_t Freed = 0;
  const uint32_t FirstFree = Table->DataFile().FirstFreeRecord();
  FollowingKey = {};
  try {
    for (uint32_t I = 0; I < Indexes; ++I) {
      SelectIndex(uint8_t(I));
      const size_t Stride = std::max<size_t>({KeyLayout.KeyLength, ActiveKeyLength, 1});
      const size_t Length = ActiveKeyLength;
      BatchKeys.resize(Rows * Stride);
      for (size_t N = 0; N < Rows; ++N) BuildKey(Old + N * Stored, BatchKeys.data() + N * Stride);
      SortBatchKeys(BatchKeys.data(), Stride, Length, Rows, BatchOrder);
      RemoveKeysInOrder(BatchKeys.data(), Stride, BatchOrder, Removed[I]);
    }
    for (; Freed < Rows; ++Freed) {
      TRecord* R = RequireRecordSlot(GetRecordBuffer(Slots[Freed]));
      THeldBuffer<TRecord> Held(R);
      Table->DecRecordCount();
      FreeRecordSlot(*R);
    }
  } catch (...) {
    // Back as it was, the last change first.
    for (size_t N = Freed; N-- > 0;) {
      try {
        TRecord* Again = RequireRecordSlot(GetRecordBuffer(Slots[N]));
        THeldBuffer<TRecord> H(Again);
        std::memcpy(Again->Data(), Old + N * Stored, Stored);
        Again->MarkDirty();
        Table->IncRecordCount();
      } catch (...) {
      }
    }
    try {
      if (Freed > 0) Table->SetNextFreeRecord(FirstFree);
    } catch (...) {
    }
    for (uint32_t I = Indexes; I-- > 0;) {
      if (Removed[I] == 0) continue;
      try {
        SelectIndex(uint8_t(I));
        // The order is rebuilt as it was when the keys went.
        const size_t Stride = std::max<size_t>({KeyLayout.KeyLength, ActiveKeyLength, 1});
        std::vector<uint8_t> Keys(Rows * Stride);
        for (size_t N = 0; N < Rows; ++N) BuildKey(Old + N * Stored, Keys.data() + N * Stride);
        std::vector<uint32_t> Order;
        SortBatchKeys(Keys.data(), Stride, ActiveKeyLength, Rows, Order);
        for (size_t K = Removed[I]; K-- > 0;) {
          try {
            AddKey(Keys.data() + Order[K] * Stride, Slots[Order[K]]);
          } catch (...) {
          }
        }
      } catch (...) {
      }
    }
    throw;
  }
  return Rows;
}

// ---- the edit protocol ----

void TDataCursor::BeginRecordEdit(const uint8_t* Record) {
  RequireTable();
  std::memcpy(EditRecord->Data(), CurrentRecord->Data(), RecordSize);
  const uint32_t Slot = CurrentSlot();
  EditSlot = Slot;
  if (Slot == 0) return;
  const bool Pessimistic =
      !GetSession() || GetSession()->LockProtocol() == TLockProtocol::lpPessimistic;
  bool Locked = false;
  if (Pessimistic && !HoldsRecordLock(Slot)) {
    LockCurrentRecord(Slot);
    Locked = !TakesNoLocks();
  }
  if (Exclusive) return;
  bool Matches = false;
  try {
    Matches = StoredRecordMatches(Slot, Record);
  } catch (...) {
    if (Locked) UnlockRecord(Slot);
    throw;
  }
  if (!Matches) {
    if (Locked) UnlockRecord(Slot);
    RaiseError(PELDAN_KEYORRECDELETED);
  }
}

void TDataCursor::CancelRecord() {
  const bool Pessimistic =
      !GetSession() || GetSession()->LockProtocol() == TLockProtocol::lpPessimistic;
  const uint32_t Slot = EditSlot;
  EditSlot = 0;
  if (IsRemote()) {
    Remote().CancelRecord(*this);
    if (Pessimistic) ForgetRecordLock(Slot);
  } else if (Active && Pessimistic && Slot != 0 && HoldsRecordLock(Slot)) {
    UnlockRecord(Slot);
  }
  if (EditRecord) ClearRecordBuffer(EditRecord->Data());
}

// ---- record buffers and system values ----

void TDataCursor::ClearRecordBuffer(uint8_t* Record) const {
  std::memset(Record, 0, RecordSize);
}

void TDataCursor::AssignAutoIncValues(uint8_t* Record, bool AfterWrite) {
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtInteger || D->SubType != stAutoInc || D->Computed) continue;
    const int32_t Last = int32_t(Table->GetLastAutoIncValue());
    if (!AfterWrite) {
      if (Record[D->Offset] == 0) PutValue<int32_t>(Record, *D, IncrementWrapped(Last));
      continue;
    }
    const int32_t V = ValueAt<int32_t>(Record, *D);
    // The value after the top is 1: it follows the top rather than being below it.
    if (V == IncrementWrapped(Last) || V > Last) Table->SetLastAutoIncValue(uint32_t(V));
    if (TDataSession* S = GetSession()) S->LastAutoIncValue = V;
  }
}

void TDataCursor::AssignRecordID(uint8_t* Record, bool AfterWrite) {
  const int32_t Last = int32_t(Table->GetLastRecordID());
  if (!AfterWrite) {
    if (!KeepRecordIDs) SetRecordID(Record, uint32_t(IncrementWrapped(Last)));
    return;
  }
  const int32_t V = int32_t(GetRecordID(Record));
  if (V == IncrementWrapped(Last) || V > Last) Table->SetLastRecordID(uint32_t(V));
}

std::array<uint8_t, 16> TDataCursor::ComputeRecordHash(const uint8_t* Record) {
  const std::string_view Bytes = RecordHashBytes(Record);
  TMD5Digest Digest;
  MD5OfBuffer(Bytes.data(), Bytes.size(), Digest);
  return Digest;
}

std::string_view TDataCursor::RecordHashBytes(const uint8_t* Record) {
  const uint32_t Size = StoredRecordSize();
  const uint8_t* From = Record;
  if (Table->GetBlobFieldCount() != 0 || QueryResult) {
    // BLOB handles change without the record changing; they and excluded fields stay out.
    uint8_t* H = HashRecord->Data();
    std::memset(H, 0, Size);
    for (const auto& D : FieldDefs) {
      if (D->DataType == dtBlob || D->NoHash || D->Computed) continue;
      if (uint32_t(D->Offset) + D->PhysicalSize + 1u > Size) continue;
      std::memcpy(H + D->Offset, Record + D->Offset, D->PhysicalSize + 1u);
    }
    From = H;
  }
  return {reinterpret_cast<const char*>(From + RecordHeaderSize), Size - RecordHeaderSize};
}

void TDataCursor::HashStatementRecords(uint8_t* const* Records, size_t Count) {
  const uint32_t Size = StoredRecordSize();
  if (Table->GetBlobFieldCount() != 0 || QueryResult || Count < 2) {
    for (size_t I = 0; I < Count; ++I) StoreRecordHash(Records[I]);
    return;
  }
  // ComputeRecordHash's whole-record form, the records hashed side by side.
  constexpr size_t kGroup = 64;
  const void* Bytes[kGroup];
  TMD5Digest Digests[kGroup];
  for (size_t At = 0; At < Count; At += kGroup) {
    const size_t N = std::min(kGroup, Count - At);
    for (size_t I = 0; I < N; ++I) Bytes[I] = Records[At + I] + RecordHeaderSize;
    MD5OfBuffers(Bytes, N, Size - RecordHeaderSize, Digests);
    for (size_t I = 0; I < N; ++I) SetRecordHash(Records[At + I], Digests[I].data());
  }
}

// ---- constraints ----

bool TDataCursor::ConstraintFails(const TFieldDefinition& D, const uint8_t* Record,
                                  std::string_view Limit, bool Minimum) {
  // Sign of value against limit; a limit that does not read as the type checks nothing.
  int C = 0;
  switch (D.DataType) {
    case dtString: {
      if (D.SubType == stWideChar) return false;
      const char* Text = reinterpret_cast<const char*>(Record + D.Offset + 1);
      const std::string_view Value(Text, strnlen(Text, D.PhysicalSize));
      C = LocaleCompareStrings(LocaleID, Value, Limit, false);
      break;
    }
    case dtDate:
    case dtTime: {
      int32_t L = 0;
      const bool Read =
          D.DataType == dtDate ? TryLiteralTextToDate(Limit, L) : TryLiteralTextToTime(Limit, L);
      if (!Read) return false;
      const int32_t V = ValueAt<int32_t>(Record, D);
      C = V < L ? -1 : V > L;
      break;
    }
    case dtTimestamp:
    case dtFloat: {
      double L = 0;
      const bool Read = D.DataType == dtFloat ? TryLiteralTextToFloat(Limit, L)
                                              : TryLiteralTextToTimestamp(Limit, L);
      if (!Read) return false;
      const double V = ValueAt<double>(Record, D);
      C = V < L ? -1 : V > L;
      break;
    }
    case dtBcd: {
      TCurrency L = 0;
      if (!TryLiteralTextToCurrency(Limit, L)) return false;
      const TCurrency V = BcdToCurrency(ValueAt<TBcd>(Record, D));
      C = V < L ? -1 : V > L;
      break;
    }
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt: {
      int64_t L = 0;
      if (!ParseInteger(Limit, L)) return false;
      const int64_t V = IntegerFromValue(D.DataType, Record + D.Offset + 1);
      C = V < L ? -1 : V > L;
      break;
    }
    case dtBoolean: {
      bool L = false;
      if (!TryLiteralTextToBoolean(Limit, L)) return false;
      const bool V = NormalizeBooleanWord(ValueAt<uint16_t>(Record, D)) != 0;
      // True sorts below False here.
      const int RankV = V ? 0 : 1, RankL = L ? 0 : 1;
      C = RankV < RankL ? -1 : RankV > RankL;
      break;
    }
    default:
      return false;
  }
  return Minimum ? C < 0 : C > 0;
}

void TDataCursor::CheckConstraints(const uint8_t* Record) {
  for (const auto& P : FieldDefs) {
    const TFieldDefinition& D = *P;
    if (D.Computed) continue;
    const bool HasMin = D.MinValue.StoredLength() > 0;
    const bool HasMax = D.MaxValue.StoredLength() > 0;
    if (!D.Required && !HasMin && !HasMax) continue;
    const bool IsNull = Record[D.Offset] == 0;
    if (D.Required && IsNull) RaiseError(PELDAN_REQDERR, D.Name.View());
    // A null string counts as the empty text; other null values are not compared.
    if (IsNull && D.DataType != dtString) continue;
    if (HasMin && ConstraintFails(D, Record, D.MinValue.View(), true))
      RaiseError(PELDAN_MINVALERR, D.Name.View());
    if (HasMax && ConstraintFails(D, Record, D.MaxValue.View(), false))
      RaiseError(PELDAN_MAXVALERR, D.Name.View());
  }
}

// ---- default values ----

void TDataCursor::SetDefaultValues(uint8_t* Record) {
  ClearRecordBuffer(Record);
  if (!HasDefaults) return;
  for (uint32_t No = 1; No <= FieldDefs.size(); ++No) {
    const TFieldDefinition& D = *FieldDefs[No - 1];
    if (D.Computed || D.DataType == dtBlob || D.DefaultValue.StoredLength() == 0) continue;
    const std::string Text = D.DefaultValue.Get();
    std::vector<uint8_t> Value(size_t(D.PhysicalSize) + 8, 0);
    bool Usable = true;
    switch (D.DataType) {
      case dtString: {
        const std::string S = KeywordIs(Text, "CURRENT_GUID") ? NewGuidText() : Text;
        std::memcpy(Value.data(), S.data(), std::min(S.size(), Value.size() - 1));
        break;
      }
      case dtDate: {
        int32_t V = 0;
        if (KeywordIs(Text, "CURRENT_DATE"))
          V = TodayDayNumber();
        else
          Usable = TryLiteralTextToDate(Text, V);
        std::memcpy(Value.data(), &V, 4);
        break;
      }
      case dtTime: {
        int32_t V = 0;
        if (KeywordIs(Text, "CURRENT_TIME")) {
          TTimeStamp T;
          Usable = TryDateTimeToTimeStamp(EngineNow(), T);
          V = T.Time;
        } else {
          Usable = TryLiteralTextToTime(Text, V);
        }
        std::memcpy(Value.data(), &V, 4);
        break;
      }
      case dtTimestamp: {
        double V = 0;
        TTimeStamp T;
        if (KeywordIs(Text, "CURRENT_TIMESTAMP") || KeywordIs(Text, "CURRENT_DATE") ||
            KeywordIs(Text, "CURRENT_TIME")) {
          Usable = TryDateTimeToTimeStamp(EngineNow(), T);
          if (KeywordIs(Text, "CURRENT_DATE")) T.Time = 0;
          if (KeywordIs(Text, "CURRENT_TIME")) T.Date = kDateDelta;
          V = TimeStampToMSecs(T);
        } else {
          Usable = TryLiteralTextToTimestamp(Text, V);
        }
        std::memcpy(Value.data(), &V, 8);
        break;
      }
      case dtBoolean: {
        bool B = false;
        TryLiteralTextToBoolean(Text, B);
        const uint16_t W = B ? 1 : 0;
        std::memcpy(Value.data(), &W, 2);
        break;
      }
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt: {
        int64_t V = 0;
        Usable = ParseInteger(Text, V);
        // Little-endian: the low bytes are the narrower type's value.
        std::memcpy(Value.data(), &V, std::min<size_t>(8, D.PhysicalSize));
        break;
      }
      case dtFloat: {
        double V = 0;
        Usable = TryLiteralTextToFloat(Text, V);
        std::memcpy(Value.data(), &V, 8);
        break;
      }
      case dtBcd: {
        TCurrency C = 0;
        Usable = TryLiteralTextToCurrency(Text, C);
        TBcd B{};
        CurrencyToBcd(D.PhysicalScale, B, C);
        std::memcpy(Value.data(), &B, sizeof(B));
        break;
      }
      default:
        break;  // zero bytes that count as a value
    }
    // Definitions were checked when the table was made; a text that still does not read
    // leaves the field empty rather than holding a made-up value.
    if (!Usable) continue;
    SetTableField(No, Record, false, Value.data());
  }
}

}  // namespace peldan
