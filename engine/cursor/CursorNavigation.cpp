// Where a cursor stands and how it moves: change detection and the read lock of one operation,
// the first and last visible positions, steps, the check of the record reached, repositioning
// after a change, the composed moves and reads, bookmarks, and the read-ahead hint the data file
// asks for.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

// A walk that keeps meeting a changing file gives up rather than spin.
constexpr int MaxWalkRetries = 10000;

uint32_t Magnitude(int32_t N) {
  return N < 0 ? 0u - uint32_t(N) : uint32_t(N);
}

}  // namespace

// The data file asks the reading cursor for its read lock and how far to read ahead.
const bool TDataCursor::NavigationHooksInstalled = [] {
  SetCursorReadLockHook(&TDataCursor::ReadLockForUnit);
  SetCursorReadAheadHook([](TDataCursor* Cursor, TDataTable&, int32_t Max, int Direction) {
    return Cursor->CountReadAheadRecords(Max, Direction);
  });
  return true;
}();

// ---- change detection and the read lock of one operation ----

void TDataCursor::CheckForChangeDetection() {
  if (!Table) return;
  RefuseChangedLayout();
  if (Exclusive || PrivateTable) {
    // Nobody else writes the table: only this cursor's own unplaced writes leave it behind.
    if (ViewBehind) Resynchronize();
    return;
  }
  // A cut met once stays in the header this process holds: the cursor caught up with it, yet
  // each later operation is refused as the first was, until the repair.
  RefuseTableAwaitingRepair();
  const TDataSession* S = GetSession();
  if (S && S->StrictChangeDetection()) {
    bool Changed = false;
    if (!ReadLockHeld) Changed = TakeNavigationReadLock(*Table);
    // Outside an operation nobody would give the lock back: one pass, then release.
    if (ReadScopeDepth == 0) {
      try {
        if (Changed || TableChanged()) Resynchronize();
      } catch (...) {
        EndNavigationRead(true);
        throw;
      }
      EndNavigationRead(false);
      return;
    }
    if (Changed || TableChanged()) Resynchronize();
    return;
  }
  CheckForChanges();
}

// Without strict change detection the lock is taken only when a unit must come from disk, and
// only inside an operation, whose end gives it back; elsewhere reads go on unlocked as before.
bool TDataCursor::ReadLockForUnit(TDataCursor* Cursor, TDataTable& Table) {
  if (!Cursor || Cursor->Exclusive || Cursor->PrivateTable || Cursor->ReadScopeDepth == 0 ||
      Cursor->ReadLockHeld)
    return true;
  return !Cursor->TakeNavigationReadLock(Table);
}

// A slot held already (a strict read or a table lock of this or another cursor of the table)
// is its holder's to give back: releasing it at the end of this operation would leave the
// holder unguarded, and the next read would take and drop it again.
bool TDataCursor::TakeNavigationReadLock(TDataTable& On) {
  const bool HeldBefore = On.ReadSlotHeld();
  const bool Changed = On.AcquireReadLock();
  ReadLockHeld = true;
  ReadLockOwned = !HeldBefore && On.ReadSlotHeld();
  return Changed;
}

void TDataCursor::LeaveReadScope(bool Quiet) {
  if (ReadScopeDepth > 0) --ReadScopeDepth;
  if (ReadScopeDepth == 0) EndNavigationRead(Quiet);
}

void TDataCursor::EndNavigationRead(bool Quiet) {
  if (!ReadLockHeld) return;
  ReadLockHeld = false;
  const bool Owned = ReadLockOwned;
  ReadLockOwned = false;
  if (!Table || !Owned) return;
  try {
    Table->ReleaseReadLock();
  } catch (...) {
    if (!Quiet) throw;
  }
}

// ---- positions ----

void TDataCursor::ClearPosition() {
  RecordNumber = 0;
  PhysicalRecordNumber = 0;
  RangeFirst = 0;
  RangeLast = 0;
  VisibleCount = 0;
  KeyListPosition = 0;
  Bof = true;
  Eof = true;
  PageEntry = 0;
  CurrentPageCounted = false;
  PendingLeaf.Page = 0;
  if (CurrentPage) {
    CurrentPage->Clear(ActiveIndex);
    CurrentPage->SetBufferNo(0);
  }
}

void TDataCursor::NoteCurrentPageCopied() {
  CurrentPageCounted = Table != nullptr;
  if (Table) CurrentPageChangeCount = Table->GetIndexChangeCount();
}

TPage& TDataCursor::SearchLeaf() {
  if (!FSearchLeaf) FSearchLeaf = NewIndexPage();
  return *FSearchLeaf;
}

void TDataCursor::TakeLeaf(uint32_t N, uint32_t Position) {
  std::swap(CurrentPage, FSearchLeaf);
  PendingLeaf.Page = 0;
  NoteCurrentPageCopied();
  PageEntry = N;
  RecordNumber = Position;
  PhysicalRecordNumber = CurrentPage->GetEntryReference(N);
  Bof = false;
  Eof = false;
}

bool TDataCursor::EntryInRange(const TPage& Page, uint32_t N) const {
  if (!RangeActive) return true;
  const uint8_t* Key = Page.GetEntryKey(N);
  return CompareKeys(Key, RangeStartKey.data(), ActiveKeyLength) >= 0 &&
         CompareKeys(Key, RangeEndKey.data(), ActiveKeyLength) <= 0;
}

bool TDataCursor::EntryAcceptable(const TPage& Page, uint32_t N) const {
  if (!EntryInRange(Page, N)) return false;
  return !FiltersActive || VisibleBitmap.GetBit(Page.GetEntryReference(N));
}

TDataCursor::TWalkResult TDataCursor::StepAcceptable(bool Forward, TPage& Page, uint32_t& N,
                                                     uint32_t& Position, bool& Moved) {
  if (FiltersActive) {
    if (RangeActive)
      return Forward ? StepNextVisibleInRange(Page, N, Position, Moved)
                     : StepPriorVisibleInRange(Page, N, Position, Moved);
    return Forward ? StepNextVisible(Page, N, Position, Moved)
                   : StepPriorVisible(Page, N, Position, Moved);
  }
  if (RangeActive)
    return Forward ? StepNextInRange(Page, N, Position, Moved)
                   : StepPriorInRange(Page, N, Position, Moved);
  return Forward ? StepNext(Page, N, Position, Moved) : StepPrior(Page, N, Position, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepBack(bool Forward, TPage& Page, uint32_t& N,
                                               uint32_t& Position, bool& Moved) {
  if (FiltersActive)
    return Forward ? StepPriorVisible(Page, N, Position, Moved)
                   : StepNextVisible(Page, N, Position, Moved);
  return Forward ? StepPrior(Page, N, Position, Moved) : StepNext(Page, N, Position, Moved);
}

void TDataCursor::GotoFirstIndexPosition() {
  if (!IsNaturalOrder()) {
    KeyListPosition = 0;
    return GotoIndexEdge(true);
  }
  uint32_t N = 0;
  if (GetRecordCount() == 0 || !VisibleBitmap.FindNextBit(N, 1)) return ClearPosition();
  Bof = false;
  Eof = false;
  RecordNumber = 0;
  PhysicalRecordNumber = N;
}

void TDataCursor::GotoLastIndexPosition() {
  if (!IsNaturalOrder()) {
    KeyListPosition = KeyList.empty() ? 0 : uint32_t(KeyList.size() - 1);
    return GotoIndexEdge(false);
  }
  uint32_t N = Table->GetPhysicalRecordCount() + 1;
  if (GetRecordCount() == 0 || !VisibleBitmap.FindPriorBit(N, 1)) return ClearPosition();
  Bof = false;
  Eof = false;
  RecordNumber = 0;
  PhysicalRecordNumber = N;
}

bool TDataCursor::VisibleKeyListUsable() const {
  return FiltersActive && !RangeActive && !KeyList.empty() && KeyListIndex == ActiveIndex &&
         !IsNaturalOrder() && KeyLayout.Loaded && !KeyLayout.Text && ActiveKeyLength > 0 &&
         KeyLayout.KeyLength <= RangeKeySize && KeyList.front().size() == ActiveKeyLength &&
         KeyList.back().size() == ActiveKeyLength;
}

namespace {

// No neighbour of entry I of C's visible-key list has its key.
bool ListedKeyAlone(const TDataCursor& C, size_t I) {
  const auto Same = [&](size_t J) {
    return C.CompareKeys(C.KeyList[J].data(), C.KeyList[I].data(), C.ActiveKeyLength) == 0;
  };
  return C.KeyList[I].size() == C.ActiveKeyLength && (I == 0 || !Same(I - 1)) &&
         (I + 1 == C.KeyList.size() || !Same(I + 1));
}

}  // namespace

bool TDataCursor::EndsVisibleKeyList(bool Last, const uint8_t* Key) const {
  const size_t Count = KeyList.size();
  const std::vector<uint8_t>& End = Last ? KeyList.back() : KeyList.front();
  if (CompareKeys(Key, End.data(), ActiveKeyLength) != 0) return false;
  // Another visible record with the same key bytes may lie on either side of this one.
  return Count == 1 || CompareKeys((Last ? KeyList[Count - 2] : KeyList[1]).data(), End.data(),
                                   ActiveKeyLength) != 0;
}

// The first (or last) entry inside the range that the filters let through. With a
// visible-key list, the first visible entry from the list position's key on (or the last up
// to it): the list holds the keys of every visible record, so a search finds the entry, where
// a walk from the index's edge would test every key before it.
void TDataCursor::GotoIndexEdge(bool First) {
  // An empty index needs no walk. Every record the data header counts has its primary key
  // (a write adds both, a rebuild counts as it adds, and the crash order and journal keep them
  // together), so an empty primary index beside counted records lost its root.
  if (GetRootPage() == 0) {
    if (ActiveIndex == 0 && Table->GetRecordCount() > 0) RaiseIndexCorrupt();
    return ClearPosition();
  }
  // A filtered view without a record has no edge: a walk would test every key of the index
  // (a lookup of a key that is not there costing a pass over the table), as natural order
  // already knows from the same count.
  if (FiltersActive && VisibleCount == 0) return ClearPosition();
  TPage& Leaf = SearchLeaf();
  // Read only: a cursor without a range does not make its range keys for this.
  const uint8_t* Bound =
      First ? std::as_const(RangeStartKey).data() : std::as_const(RangeEndKey).data();
  const bool Listed = VisibleKeyListUsable();
  std::array<uint8_t, RangeKeySize> ListKey;
  if (Listed) {
    KeyListPosition = std::min<uint32_t>(KeyListPosition, uint32_t(KeyList.size() - 1));
    std::memcpy(ListKey.data(), KeyList[KeyListPosition].data(), ActiveKeyLength);
    First ? FillLowKey(ListKey.data(), ActiveKeyLength)
          : FillHighKey(ListKey.data(), ActiveKeyLength);
    Bound = ListKey.data();
  }
  for (int Attempt = 0;; ++Attempt) {
    if (Attempt > MaxWalkRetries) RaiseError(PELDAN_INDEXCORRUPT);
    uint32_t N = 0, Position = 0;
    TWalkResult R;
    if (RangeActive || Listed)
      R = DescendTree(
          [&](const TPage& P, uint32_t& E, uint32_t& Pos) {
            return First ? SearchPageLowerBound(P, Bound, E, &Pos)
                         : SearchPageFloor(P, Bound, E, &Pos);
          },
          Leaf, N, Position);
    else
      R = DescendTree(
          [&](const TPage& P, uint32_t& E, uint32_t& Pos) {
            return First ? SearchPageFirst(P, E, Pos) : SearchPageLast(P, E, Pos);
          },
          Leaf, N, Position);
    if (R == TWalkResult::Retry) continue;
    if (N == 0) return ClearPosition();
    bool Moved = false;
    // The leaf where the bound belongs may hold no key on its side of it: the candidate is
    // then the neighbour's first (last) entry.
    if ((RangeActive || Listed) && R == TWalkResult::NotFound) {
      const TWalkResult S =
          First ? StepNext(Leaf, N, Position, Moved) : StepPrior(Leaf, N, Position, Moved);
      if (S == TWalkResult::Retry) continue;
      if (S != TWalkResult::Found) return ClearPosition();
    }
    if (!EntryInRange(Leaf, N)) return ClearPosition();
    if (!EntryAcceptable(Leaf, N)) {
      const TWalkResult S = StepAcceptable(First, Leaf, N, Position, Moved);
      if (S == TWalkResult::Retry) continue;
      if (S != TWalkResult::Found) return ClearPosition();
    }
    return TakeLeaf(N, Position);
  }
}

void TDataCursor::SkipIndexKeys(int32_t Count) {
  if (Count == 0) return;
  if (GetRecordCount() == 0) return ClearPosition();
  if (!IsNaturalOrder()) return SkipInIndex(Count);
  uint32_t N = PhysicalRecordNumber;
  const bool Found = Count > 0 ? VisibleBitmap.FindNextBit(N, Magnitude(Count))
                               : VisibleBitmap.FindPriorBit(N, Magnitude(Count));
  if (Found) {
    PhysicalRecordNumber = N;
    return;
  }
  Eof = Count > 0;
  Bof = Count < 0;
}

void TDataCursor::SkipInIndex(int32_t Count) {
  // Nothing to move from.
  if (Bof && Eof) return;
  if (PendingLeaf.Page != 0) TakePendingLeaf();
  // The next entry of a leaf copy no write has outdated, without filters or a range, as a
  // forward read takes it record after record: the walk's one step within the page, with its
  // check of the keys' order, and nothing else.
  if (Count == 1 && !FiltersActive && !RangeActive && CurrentPage->BufferNo() > 0 &&
      CurrentPageCounted && CurrentPageChangeCount == Table->GetIndexChangeCount() &&
      CurrentPage->IsLeaf() && PageEntry >= 1 && PageEntry < CurrentPage->GetKeyCount()) {
    const uint32_t To = PageEntry + 1;
    if (CompareKeys(CurrentPage->GetEntryKey(To), CurrentPage->GetEntryKey(PageEntry),
                    ActiveKeyLength) <= 0)
      RaiseIndexCorrupt();
    PageEntry = To;
    ++RecordNumber;
    PhysicalRecordNumber = CurrentPage->GetEntryReference(To);
    return;
  }
  const bool Forward = Count > 0;
  const uint32_t Steps = Magnitude(Count);
  for (int Attempt = 0;; ++Attempt) {
    if (Attempt > MaxWalkRetries) RaiseError(PELDAN_INDEXCORRUPT);
    if (Attempt > 0) {
      // The page of the position changed under the walk: find the record again by its key
      // and repeat the whole skip from there.
      RepositionCursor();
      if (Bof && Eof) return;
      // A find places the cursor without copying the leaf: the walk below steps in the copy.
      if (PendingLeaf.Page != 0) TakePendingLeaf();
    }
    // The leaf again, as the cache holds it now; a copy that no write can have outdated is it.
    bool Readable = false;
    if (CurrentPage->BufferNo() > 0) {
      if (CurrentPageCounted && CurrentPageChangeCount == Table->GetIndexChangeCount() &&
          CurrentPage->IsLeaf() && CurrentPage->GetKeyCount() > 0) {
        Readable = true;
      } else if (TPage* P = uint32_t(CurrentPage->BufferNo()) <= Table->GetIndexPageCount()
                                ? ReadIndexPage(uint32_t(CurrentPage->BufferNo()))
                                : nullptr) {
        THeldBuffer<TPage> Held(P);
        if (P->IsLeaf() && P->GetKeyCount() > 0) {
          // Writes since the copy may have shifted the entry within the page or moved it off:
          // the position is the entry's key, not its place.
          std::array<uint8_t, RangeKeySize> Key{};
          const uint32_t Old = PageEntry;
          const bool Placed =
              Old >= 1 && Old <= CurrentPage->GetKeyCount() && ActiveKeyLength <= RangeKeySize;
          uint32_t Reference = 0;
          if (Placed) {
            std::memcpy(Key.data(), CurrentPage->GetEntryKey(Old), ActiveKeyLength);
            Reference = CurrentPage->GetEntryReference(Old);
          }
          CurrentPage->Assign(*P);
          NoteCurrentPageCopied();
          uint32_t N = 0;
          if (!Placed) {
            Readable = true;
          } else if (SearchPageExact(*CurrentPage, Key.data(), ActiveKeyLength, N) &&
                     CurrentPage->GetEntryReference(N) == Reference) {
            if (RecordNumber > 0) RecordNumber = RecordNumber + N - Old;
            PageEntry = N;
            Readable = true;
          }
        }
      }
    }
    if (!Readable) continue;
    PageEntry = std::clamp<uint32_t>(PageEntry, 1, CurrentPage->GetKeyCount());
    // A visible record whose key the visible-key list holds alone: the record Steps away is
    // the list's entry Steps away, found by a search of the index, where a walk would test
    // every key between the two (and, past the last, every key to the index's edge and back).
    if (VisibleKeyListUsable() && EntryAcceptable(*CurrentPage, PageEntry)) {
      if (EndsVisibleKeyList(Forward, CurrentPage->GetEntryKey(PageEntry))) {
        PhysicalRecordNumber = CurrentPage->GetEntryReference(PageEntry);
        KeyListPosition = Forward ? uint32_t(KeyList.size() - 1) : 0;
        Eof = Forward;
        Bof = !Forward;
        return;
      }
      uint32_t At = 0;
      if (FindInKeyList(CurrentPage->GetEntryKey(PageEntry), At) && ListedKeyAlone(*this, At)) {
        const int64_t To = int64_t(At) + (Forward ? int64_t(Steps) : -int64_t(Steps));
        const int64_t Last = int64_t(KeyList.size()) - 1;
        if (To < 0 || To > Last || ListedKeyAlone(*this, size_t(To))) {
          // Past an end, as the walk does: onto the last record the cursor may stand on.
          KeyListPosition = uint32_t(std::clamp<int64_t>(To, 0, Last));
          GotoIndexEdge(To < 0 || (To <= Last && Forward));
          if ((To < 0 || To > Last) && !(Bof && Eof)) {
            Eof = Forward;
            Bof = !Forward;
          }
          return;
        }
      }
    }
    bool Retry = false;
    for (uint32_t I = 0; I < Steps && !Retry; ++I) {
      bool Moved = false;
      const TWalkResult R = StepAcceptable(Forward, *CurrentPage, PageEntry, RecordNumber, Moved);
      if (R == TWalkResult::Found) continue;
      if (R == TWalkResult::Retry) {
        Retry = true;
        break;
      }
      // No further entry: back onto the last one the cursor may stand on.
      if (Moved) {
        bool Back = false;
        const TWalkResult B = StepBack(Forward, *CurrentPage, PageEntry, RecordNumber, Back);
        if (B == TWalkResult::Retry) {
          Retry = true;
          break;
        }
        if (B != TWalkResult::Found) return ClearPosition();
      }
      PhysicalRecordNumber = CurrentPage->GetEntryReference(PageEntry);
      Eof = Forward;
      Bof = !Forward;
      return;
    }
    if (Retry) continue;
    PhysicalRecordNumber = CurrentPage->GetEntryReference(PageEntry);
    return;
  }
}

void TDataCursor::VerifyCurrentRecord(int Direction) {
  const bool Backwards = Direction == 2;
  VerifyDirection(!Backwards, Direction);
}

void TDataCursor::VerifyDirection(bool Forward, int Direction) {
  // The slot only matters to the filters' bitmaps: without them its lookup is spared on every
  // record read.
  auto Visible = [&] {
    return IsRecordVisible(FiltersActive ? GetPhysicalRecordNumber() : 0, CurrentRecord->Data());
  };
  // Ahead first; at the end of the view the search turns, and a record found on the way back
  // is the one next to the end.
  const int Ahead = Forward ? 1 : -1;
  bool& End = Forward ? Eof : Bof;
  bool& Start = Forward ? Bof : Eof;
  while (!End) {
    if (Visible()) return;
    SkipIndexKeys(Ahead);
    RefreshCurrentRecord(Direction);
  }
  while (!Start) {
    if (Visible()) {
      End = true;
      return;
    }
    SkipIndexKeys(-Ahead);
    RefreshCurrentRecord(Forward ? 2 : 1);
  }
  Bof = true;
  Eof = true;
}

uint32_t TDataCursor::NearestVisibleSlot(uint32_t N) const {
  uint32_t M = N > 0 ? N - 1 : 0;
  if (VisibleBitmap.FindNextBit(M, 1)) return M;
  M = N;
  if (VisibleBitmap.FindPriorBit(M, 1)) return M;
  return 0;
}

void TDataCursor::RepositionCursor() {
  if (Bof || Eof) {
    // Before the first or after the last record are ends of the view, not places beside one
    // record: they stay ends whatever arrived before the first record or after the last.
    if (Eof && !Bof) {
      GotoLastIndexPosition();
      if (!(Bof && Eof)) Eof = true;
    } else {
      GotoFirstIndexPosition();
      if (!(Bof && Eof)) Bof = true;
    }
  } else if (IsNaturalOrder()) {
    RecordNumber = 0;
    const uint32_t N = GetRecordCount() > 0 ? NearestVisibleSlot(PhysicalRecordNumber) : 0;
    if (N == 0)
      ClearPosition();
    else
      PhysicalRecordNumber = N;
  } else if (KeyLayout.Text || !KeyLayout.Loaded) {
    // No key to find the record by: the view starts again.
    GotoFirstIndexPosition();
    if (!(Bof && Eof)) Bof = true;
  } else {
    std::array<uint8_t, RangeKeySize> Key{};
    BuildKey(CurrentRecord->Data(), Key.data());
    FindKey(Key.data(), true, false);
  }
  RefreshCurrentRecord(0);
  VerifyCurrentRecord(0);
}

bool TDataCursor::PlaceOnInsertedKey(uint32_t Slot) {
  const TInsertedKey K = InsertedKey;
  InsertedKey = {};
  if (K.Page == 0 || K.Index != ActiveIndex || IsNaturalOrder() || KeyLayout.Text ||
      !KeyLayout.Loaded)
    return false;
  RequireTable();
  // A remembered page the file no longer reaches is left to the search, as any moved entry.
  if (K.Page > Table->GetIndexPageCount()) return false;
  TPage* P = ReadIndexPage(K.Page);
  if (!P) return false;
  THeldBuffer<TPage> Held(P);
  // Each record has one key in an index: its reference there is the appended entry.
  if (!P->IsLeaf() || K.Entry < 1 || K.Entry > P->GetKeyCount() ||
      P->GetEntryReference(K.Entry) != Slot || !EntryAcceptable(*P, K.Entry))
    return false;
  const uint32_t Length = std::min<uint32_t>(P->KeyLength(), RangeKeySize);
  PendingLeaf.Page = K.Page;
  PendingLeaf.Index = K.Index;
  PendingLeaf.Slot = Slot;
  PendingLeaf.KeyLength = Length;
  std::memcpy(PendingLeaf.Key.data(), P->GetEntryKey(K.Entry), Length);
  CurrentPageCounted = false;
  PageEntry = K.Entry;
  RecordNumber = K.Position;
  PhysicalRecordNumber = Slot;
  Bof = false;
  Eof = false;
  return true;
}

void TDataCursor::TakePendingLeaf() {
  const TPendingLeaf L = PendingLeaf;
  PendingLeaf.Page = 0;
  const uint32_t Old = PageEntry;
  // A remembered page the file no longer reaches (a rollback cut it) is left to the search.
  TPage* P = L.Index == ActiveIndex && Table && L.Page <= Table->GetIndexPageCount()
                 ? Table->GetIndexPage(this, L.Index, L.Page)
                 : nullptr;
  if (P) {
    THeldBuffer<TPage> Held(P);
    const uint32_t Length = std::min<uint32_t>(L.KeyLength, ActiveKeyLength);
    uint32_t N = Old;
    // Writes since the placement may have shifted the entry within the page or moved it off.
    const bool Here = P->IsLeaf() && N >= 1 && N <= P->GetKeyCount() &&
                      P->GetEntryReference(N) == L.Slot &&
                      std::memcmp(P->GetEntryKey(N), L.Key.data(), Length) == 0;
    if (Here ||
        (P->IsLeaf() && P->GetKeyCount() > 0 && SearchPageExact(*P, L.Key.data(), Length, N) &&
         P->GetEntryReference(N) == L.Slot)) {
      CurrentPage->Assign(*P);
      NoteCurrentPageCopied();
      if (RecordNumber > 0) RecordNumber = RecordNumber + N - Old;
      PageEntry = N;
      return;
    }
  }
  CurrentPage->Clear(ActiveIndex);
  CurrentPage->SetBufferNo(0);
}

// ---- composed operations ----

void TDataCursor::SetToBegin() {
  if (IsRemote()) return Remote().SetToBegin(*this);
  ReadOperation([&] {
    GotoFirstIndexPosition();
    RefreshCurrentRecord(1);
    VerifyCurrentRecord(1);
    SkipIndexKeys(-1);
    RefreshCurrentRecord(2);
    VerifyCurrentRecord(2);
  });
}

void TDataCursor::SetToEnd() {
  if (IsRemote()) return Remote().SetToEnd(*this);
  ReadOperation([&] {
    GotoLastIndexPosition();
    RefreshCurrentRecord(2);
    VerifyCurrentRecord(2);
    SkipIndexKeys(1);
    RefreshCurrentRecord(1);
    VerifyCurrentRecord(1);
  });
}

bool TDataCursor::SetToRecordNumber(uint32_t RecordNo) {
  if (IsRemote()) {
    Remote().SetToRecordNumber(*this, RecordNo);
    return !(Bof && Eof) && GetRecordNumber() == RecordNo;
  }
  return ReadOperation([&] {
    GotoPosition(RecordNo);
    RefreshCurrentRecord(1);
    VerifyCurrentRecord(1);
    // Without a record no number is reached, not even 0.
    return !(Bof && Eof) && GetRecordNumber() == RecordNo;
  });
}

void TDataCursor::StepForward() {
  TStepGuard Guard(*this);
  if (!Bof)
    SkipIndexKeys(1);
  else
    GotoFirstIndexPosition();
  RefreshCurrentRecord(1);
  VerifyCurrentRecord(1);
}

TDataCursor::TStepStart TDataCursor::StepStart(bool KeepRecord) {
  TStepStart S;
  S.Bof = Bof;
  S.Eof = Eof;
  S.Physical = PhysicalRecordNumber;
  S.Number = RecordNumber;
  S.Entry = PageEntry;
  S.ListPosition = KeyListPosition;
  S.Page = CurrentPage ? CurrentPage->BufferNo() : 0;
  S.Counted = CurrentPageCounted;
  S.ChangeCount = CurrentPageChangeCount;
  S.Pending = PendingLeaf.Page;
  // Only a view that hides records makes a single step read records it does not stop on.
  if ((KeepRecord || FiltersActive || RangeActive) && CurrentRecord)
    S.Record.assign(CurrentRecord->Data(), CurrentRecord->Data() + CurrentRecord->Size());
  return S;
}

void TDataCursor::BackToStepStart(const TStepStart& S) {
  // The leaf copy is the one the step set out in when no copy was taken since: the entry is
  // the place. Otherwise the next step finds the place again by the current record's key.
  const bool SameLeaf =
      IsNaturalOrder() ||
      (CurrentPage && S.Pending == 0 && PendingLeaf.Page == 0 && S.Counted && CurrentPageCounted &&
       S.Page == CurrentPage->BufferNo() && S.ChangeCount == CurrentPageChangeCount);
  Bof = S.Bof;
  Eof = S.Eof;
  PhysicalRecordNumber = S.Physical;
  RecordNumber = S.Number;
  PageEntry = S.Entry;
  KeyListPosition = S.ListPosition;
  if (!S.Record.empty() && CurrentRecord && S.Record.size() == size_t(CurrentRecord->Size()))
    std::memcpy(CurrentRecord->Data(), S.Record.data(), S.Record.size());
  if (!SameLeaf) {
    PendingLeaf.Page = 0;
    CurrentPageCounted = false;
    if (CurrentPage) {
      CurrentPage->Clear(ActiveIndex);
      CurrentPage->SetBufferNo(0);
    }
  }
}

uint16_t TDataCursor::ReadRecord(uint16_t Code, uint8_t* Buffer) {
  if (!Buffer) return Code;
  if (Code != PELDAN_NONE)
    std::memset(Buffer, 0, RecordSize);
  else
    std::memcpy(Buffer, CurrentRecord->Data(), RecordSize);
  return Code;
}

bool TDataCursor::ReadNextInResultLeaf(uint8_t* Buffer) {
  // Only a private result: nobody else changes it, so no change detection or read lock is due.
  if (!Buffer || !QueryResult || !Temporary || !Exclusive || !Table || ViewBehind || Bof || Eof ||
      FiltersActive || RangeActive || IsNaturalOrder() || PendingLeaf.Page != 0 ||
      ReadScopeDepth != 0 || ReadLockHeld || HasComputedFields)
    return false;
  TPage& Leaf = *CurrentPage;
  // The view's count, as GetRecordCount gives it without filters.
  if (Leaf.BufferNo() <= 0 || !CurrentPageCounted ||
      CurrentPageChangeCount != Table->GetIndexChangeCount() || !Leaf.IsLeaf() || PageEntry < 1 ||
      PageEntry >= Leaf.GetKeyCount() || RangeFirst < 1 || RangeLast < RangeFirst ||
      Leaf.KeyLength() < ActiveKeyLength)
    return false;
  const uint32_t To = PageEntry + 1;
  // Keys out of order, a reference off the file, a record gone or damaged: the general step
  // meets the same and reports it as it does. Entries 1..count lie one after another.
  const uint8_t* Here = Leaf.KeyArea() + std::size_t(PageEntry - 1) * Leaf.KeyLength();
  if (CompareKeys(Here + Leaf.KeyLength(), Here, ActiveKeyLength) <= 0) return false;
  const uint32_t N = Leaf.GetEntryReference(To);
  if (N == 0 || N > Table->GetPhysicalRecordCount()) return false;
  try {
    TDataFile& File = Table->DataFile();
    // A result in memory: its cached record is copied where it lies, with no hold taken on it
    // (nothing between the lookup and the copy uses the cache), and its hash is not checked, as
    // the check passes every record of a file in memory.
    if (const TBuffer* Kept = File.InMemory() ? File.CachedForCopy(int32_t(N)) : nullptr) {
      if (Kept->Data()[0] == TRecord::FreeSlot) return false;
      CurrentRecord->Assign(*Kept);
    } else {
      TRecord* R = Table->GetRecordBuffer(this, N, kDirectionForward, true);
      if (!R) return false;
      THeldBuffer<TRecord> Held(R);
      if (R->Data()[0] == TRecord::FreeSlot) return false;
      if (GetEngine().CheckRecordHashes && !OpenForRepair && !File.RecordHashHolds(*R))
        return false;
      CurrentRecord->Assign(*R);
    }
  } catch (...) {
    return false;
  }
  PageEntry = To;
  ++RecordNumber;
  PhysicalRecordNumber = N;
  std::memcpy(Buffer, CurrentRecord->Data(), RecordSize);
  return true;
}

uint16_t TDataCursor::GetNextRecord(uint8_t* Buffer) {
  if (IsRemote()) return Remote().GetNextRecord(*this, Buffer);
  if (ReadNextInResultLeaf(Buffer)) return PELDAN_NONE;
  const char* Step = "CheckForChangeDetection";
  try {
    return ReadOperation(
        [&] {
          CheckForChangeDetection();
          TStepGuard Guard(*this);
          if (!Bof) {
            Step = "SkipIndexKeys(1)";
            SkipIndexKeys(1);
          } else {
            Step = "GotoFirstIndexPosition";
            GotoFirstIndexPosition();
          }
          Step = "RefreshCurrentRecord";
          RefreshCurrentRecord(1);
          Step = "VerifyCurrentRecord";
          VerifyCurrentRecord(1);
          return ReadRecord(Eof ? PELDAN_EOF : PELDAN_NONE, Buffer);
        },
        false);
  } catch (const EPELDANEngineError& E) {
    // The same error, its message led by the step that failed.
    TEngineErrorContext Context;
    Context.ErrorCode = E.ErrorCode;
    Context.OSError = E.OSErrorCode;
    Context.SocketError = E.SocketErrorCode;
    Context.Server = E.ErrorServer;
    Context.User = E.ErrorUser;
    Context.Database = E.ErrorDatabase;
    Context.Table = E.ErrorTable;
    Context.Field = E.ErrorField;
    Context.Index = E.ErrorIndex;
    Context.Message = E.ErrorMessage;
    Context.Procedure = E.ErrorProcedure;
    Context.Event = E.ErrorEvent;
    Context.Line = E.ErrorLine;
    Context.Column = E.ErrorColumn;
    const std::string Head = "PELDAN Engine Error # " + std::to_string(E.ErrorCode) + " ";
    std::string Message = E.what();
    if (Message.compare(0, Head.size(), Head) == 0) Message.erase(0, Head.size());
    throw EPELDANEngineError(
        Context, "GetNextRecord exception in " + std::string(Step) + " \r\n\r\n" + Message);
  }
}

namespace {

// The kept records a scan in physical order takes next, looked up a run at a time: the checks
// that hold for the whole file are made once for the run rather than for every record. Each is
// taken, counted and checked as ReadKeptRecord takes it; anything that may use the file between
// two records (a filter's evaluation, computed fields, a buffered read) forgets the run.
class TKeptScanRun {
 public:
  // The kept bytes of record N, the next one the scan reads (at most Left more are wanted);
  // false where ReadKeptRecord must decide.
  bool Take(TDataCursor& C, uint32_t N, uint32_t Left, bool Check, const uint8_t*& Bytes) {
    TDataFile& File = C.Table->DataFile();
    if (At >= Count || Units[At] != N) {
      // After a run that found none (records cached, say), the next few go their single way.
      if (Skip > 0) {
        --Skip;
        return false;
      }
      if (File.Encrypted() || File.InMemory()) return false;
      Fill(C, N, std::min<uint32_t>(Left, Length));
      Count = File.KeptUnitsForRead(Units, Count, Kept, Sound);
      At = 0;
      if (Count == 0) {
        Skip = 8;
        return false;
      }
    }
    const uint8_t* Here = Kept[At];
    const bool Known = Sound[At];
    ++At;
    File.NoteKeptUnitsRead(1);
    Bytes = Here;
    if (Known || !Check || Here[0] == TRecord::FreeSlot) return true;
    if (File.StoredHashHolds(Here)) {
      File.NoteKeptUnitSound(int32_t(N), Here, 5, File.BufferSize());
      return true;
    }
    // Left to the buffered read, which reports it.
    Bytes = nullptr;
    Forget();
    return true;
  }
  void Forget() { At = Count = 0; }

 private:
  // N and the records of the view after it, as the scan will meet them.
  void Fill(const TDataCursor& C, uint32_t N, uint32_t Most) {
    const TRecordsBitmap& View = C.VisibleBitmap;
    Count = 0;
    Units[Count++] = N;
    uint32_t Q = N;
    while (Count < Most) {
      if (Q < View.Size() && View.GetBit(Q + 1))
        ++Q;
      else if (!View.FindNextBit(Q, 1))
        break;
      Units[Count++] = Q;
    }
  }
  static constexpr uint32_t Length = 32;
  uint32_t Units[Length];
  const uint8_t* Kept[Length];
  bool Sound[Length];
  uint32_t Count = 0;
  uint32_t At = 0;
  uint32_t Skip = 0;
};

}  // namespace

uint32_t TDataCursor::GetNextRecords(uint8_t* Buffers, uint32_t Max, uint32_t* Physical) {
  uint32_t Count = 0;
  if (IsRemote()) {
    for (; Count < Max; ++Count) {
      if (GetNextRecord(Buffers + std::size_t(Count) * RecordSize) != PELDAN_NONE) break;
      Physical[Count] = GetPhysicalRecordNumber();
    }
    return Count;
  }
  // A run that fails hands over none of its records: the cursor goes back to where the run
  // set out, so that the next run reads them again.
  if (!IsNaturalOrder())
    return ReadOperation([&] {
      TStepGuard Guard(*this, true);
      // GetNextRecord's steps, the change check once for the run.
      for (; Count < Max; ++Count) {
        StepForward();
        if (Eof) break;
        ReadRecord(PELDAN_NONE, Buffers + std::size_t(Count) * RecordSize);
        Physical[Count] = GetPhysicalRecordNumber();
      }
      return Count;
    });
  return ReadOperation([&] {
    TStepGuard Guard(*this, true);
    // In physical order the next position is the next bit of the view: the steps of
    // GetNextRecord without its per-record frame. The end, and a table gone empty, take the
    // full step, which leaves the cursor as GetNextRecord leaves it.
    const uint32_t Stored = Table->GetPhysicalRecordCount();
    bool Current = true;
    // What stays the same over the run is asked once: the view's size, whether records are
    // checked against their hashes, and whether a filter must look at each record (without
    // one, a record in use is visible: physical order has no key range).
    const bool Empty = GetRecordCount() == 0;
    const bool CheckHashes = GetEngine().CheckRecordHashes && !OpenForRepair;
    const bool Filtered = FiltersActive && HasActiveFilters();
    TDataFile& File = Table->DataFile();
    const std::size_t KeptSize = File.BufferSize();
    // A file the cache holds whole has no record to take from the kept spans: each would be
    // looked up there only to be found cached. A unit dropped meanwhile still comes right,
    // through the cache.
    const bool KeptWanted = File.CachedCount() < int64_t(Stored);
    TKeptScanRun KeptRun;
    // Not where each record may go to a filter or compute fields: either forgets the run.
    const bool KeptRuns = !Filtered && !HasComputedFields;
    // A view made exactly of one filter's records needs no filter asked again while the table
    // stands as it was then; any write, here or elsewhere, moves its counts.
    bool Exact = Filtered && !ViewBehind && ExactFilter;
    bool Listed = false;
    for (const auto& G : Filters) {
      if (G.get() == ExactFilter)
        Listed = G->Active && G->OptimizeLevel == 2;
      else if (G->Active)
        Exact = false;
    }
    Exact = Exact && Listed;
    auto Retest = [&] {
      return Filtered && !(Exact && Table->GetDataChangeCount() == ExactDataCount &&
                           Table->GetIndexChangeCount() == ExactIndexCount &&
                           Table->GetBlobChangeCount() == ExactBlobCount);
    };
    while (Count < Max && !Eof && !Empty) {
      uint32_t N = Bof ? 0 : PhysicalRecordNumber;
      // The very next record is the common case of a scan: one bit looked at (record N + 1 is
      // bit N).
      if (N < VisibleBitmap.Size() && VisibleBitmap.GetBit(N + 1))
        ++N;
      else if (!VisibleBitmap.FindNextBit(N, 1))
        break;
      Bof = false;
      RecordNumber = 0;
      PhysicalRecordNumber = N;
      Current = false;
      // The record as RefreshCurrentRecord reads it, straight into the caller's buffer.
      if (N > Stored) RaiseError(PELDAN_INDEXCORRUPT);
      // Bytes a kept span holds are copied from there: no buffer is made for a record read
      // once. Everything else (and a hash that fails, which the buffered read reports) goes
      // through the cache.
      const uint8_t* Kept = nullptr;
      if (KeptWanted && (!KeptRuns || !KeptRun.Take(*this, N, Max - Count, CheckHashes, Kept)))
        Kept = Table->ReadKeptRecord(this, N, CheckHashes);
      if (Kept) {
        // Copied first: a filter's evaluation may read the table, and so move the spans.
        uint8_t* Out = Buffers + std::size_t(Count) * RecordSize;
        std::memcpy(Out, Kept, std::min<std::size_t>(KeptSize, RecordSize));
        // Changed since the view was built: not a record of it.
        if (Retest() || Out[0] == TRecord::FreeSlot) {
          KeptRun.Forget();
          if (!IsRecordVisible(N, Out)) continue;
        }
        if (HasComputedFields) {
          KeptRun.Forget();
          CalculateFields(Out);
        }
        Physical[Count++] = N;
        continue;
      }
      KeptRun.Forget();
      // ReadSlotForward's steps, taken here: a scan of cached records pays little else.
      TBuffer* B = nullptr;
      if (!File.GetBuffer(this, 0, B, kDirectionForward, true, int32_t(N)) &&
          !File.GetBuffer(this, 0, B, kDirectionForward, true, int32_t(N)))
        RaiseError(PELDAN_KEYORRECDELETED);
      TRecord* R = static_cast<TRecord*>(B);
      THeldBuffer<TRecord> Held(R);
      if (CheckHashes && !File.RecordHashHolds(*R)) RequireSoundRecord(*R);
      // Changed since the view was built: not a record of it.
      const bool Visible =
          (!Retest() && R->Data()[0] != TRecord::FreeSlot) || IsRecordVisible(N, R->Data());
      if (!Visible) continue;
      uint8_t* Out = Buffers + std::size_t(Count) * RecordSize;
      std::memcpy(Out, R->Data(), std::min<std::size_t>(std::size_t(R->Size()), RecordSize));
      if (HasComputedFields) CalculateFields(Out);
      Physical[Count++] = N;
    }
    // The cursor's own copy is of the record it stands on.
    if (!Current && Count == Max) RefreshCurrentRecord(0);
    if (Count < Max) {
      StepForward();
      if (!Eof) {
        ReadRecord(PELDAN_NONE, Buffers + std::size_t(Count) * RecordSize);
        Physical[Count++] = GetPhysicalRecordNumber();
      }
    }
    return Count;
  });
}

uint16_t TDataCursor::GetPriorRecord(uint8_t* Buffer) {
  if (IsRemote()) return Remote().GetPriorRecord(*this, Buffer);
  return ReadOperation([&] {
    TStepGuard Guard(*this);
    if (!Eof)
      SkipIndexKeys(-1);
    else
      GotoLastIndexPosition();
    RefreshCurrentRecord(2);
    VerifyCurrentRecord(2);
    return ReadRecord(Bof ? PELDAN_BOF : PELDAN_NONE, Buffer);
  });
}

// The locked read, which checks the caller's record against the table's, comes with record
// editing; this one reads where the cursor stands.
uint16_t TDataCursor::GetCurrentRecord(uint8_t* Buffer, bool Lock) {
  if (IsRemote()) {
    const uint16_t Result = Remote().GetCurrentRecord(*this, Buffer, Lock);
    // The server took the lock within the request; the client remembers it, and the edit it
    // begins, so a cancel or an unlocking modify gives it back.
    if (Lock && Result == PELDAN_NONE) {
      EditSlot = CurrentSlot();
      const bool Pessimistic =
          !GetSession() || GetSession()->LockProtocol() == TLockProtocol::lpPessimistic;
      if (Pessimistic && EditSlot != 0) LockCurrentRecord(EditSlot);
    }
    return Result;
  }
  const uint16_t Result = ReadOperation([&] {
    if (Bof && Eof) return ReadRecord(PELDAN_NOCURRREC, Buffer);
    if (Bof) return ReadRecord(PELDAN_BOF, Buffer);
    if (Eof) return ReadRecord(PELDAN_EOF, Buffer);
    return ReadRecord(PELDAN_NONE, Buffer);
  });
  // A locked read begins the edit: the record lock, and the stored record checked against what
  // was read, after the read lock is given back.
  if (Lock && Result == PELDAN_NONE && Buffer) BeginRecordEdit(Buffer);
  return Result;
}

// BLOB fields stay empty until BLOBs can be copied.
uint16_t TDataCursor::CloneCurrentRecord(uint8_t* Buffer) {
  if (IsRemote()) return Remote().CloneCurrentRecord(*this, Buffer);
  return ReadOperation([&]() -> uint16_t {
    RefreshCurrentRecord(0);
    VerifyCurrentRecord(0);
    if (Bof && Eof) return PELDAN_NOCURRREC;
    if (!Buffer) return PELDAN_NONE;
    std::memset(Buffer, 0, RecordSize);
    const uint8_t* Source = CurrentRecord->Data();
    for (const auto& D : FieldDefs) {
      if (!D || D->FieldNo == RecordIDFieldNo || D->FieldNo == RecordHashFieldNo) continue;
      if (D->DataType == dtBlob) continue;
      // An append gives an auto-increment field its own new value.
      if (D->DataType == dtInteger && D->SubType == stAutoInc) continue;
      if (uint32_t(D->Offset) + 1u + D->PhysicalSize > RecordSize || Source[D->Offset] == 0)
        continue;
      std::memcpy(Buffer + D->Offset, Source + D->Offset, 1u + D->PhysicalSize);
    }
    CloneRecordBlobs(Source, Buffer);
    return PELDAN_NONE;
  });
}

bool TDataCursor::SetToBookmark(const uint8_t* Bookmark, bool Nearest, bool SkipChangeDetection) {
  if (IsRemote()) return Remote().SetToBookmark(*this, Bookmark, Nearest, SkipChangeDetection);
  return ReadOperation(
      [&] {
        if (!Bookmark) return false;
        if (IsNaturalOrder()) {
          uint32_t N;
          std::memcpy(&N, Bookmark, 4);
          const uint32_t Physical = Table->GetPhysicalRecordCount();
          if (N != 0 && Physical != 0) {
            const uint32_t Slot = NearestVisibleSlot(std::clamp<uint32_t>(N, 1, Physical));
            if (Slot == 0) {
              ClearPosition();
            } else {
              PhysicalRecordNumber = Slot;
              RecordNumber = 0;
              Bof = false;
              Eof = false;
            }
          }
        } else {
          FindKey(Bookmark, true, Nearest);
        }
        RefreshCurrentRecord(1);
        VerifyCurrentRecord(1);
        if (Nearest) return true;
        std::array<uint8_t, RangeKeySize> Here{};
        GetBookmark(Here.data());
        return !(Bof && Eof) && CompareBookmarks(Here.data(), Bookmark) == 0;
      },
      !SkipChangeDetection);
}

void TDataCursor::SetToCursor(TDataCursor& Other) {
  if (IsRemote()) return Remote().SetToCursor(*this, Other);
  ReadOperation([&] {
    bool Found = false;
    if (!Other.CurrentRecord || (Other.Bof && Other.Eof)) RaiseError(PELDAN_RECNOTFOUND);
    if (IsNaturalOrder()) {
      const uint32_t N = Other.GetPhysicalRecordNumber();
      Found = N != 0 && VisibleBitmap.GetBit(N);
      if (Found) {
        PhysicalRecordNumber = N;
        RecordNumber = 0;
        Bof = false;
        Eof = false;
      }
      RefreshCurrentRecord(0);
      VerifyCurrentRecord(0);
      Found = Found && !(Bof && Eof) && PhysicalRecordNumber == N;
    } else {
      std::array<uint8_t, RangeKeySize> Key{}, Here{};
      BuildKey(Other.CurrentRecord->Data(), Key.data());
      Found = FindKey(Key.data(), false, false);
      RefreshCurrentRecord(0);
      VerifyCurrentRecord(0);
      CurrentKey(Here.data());
      Found = Found && !(Bof && Eof) && CompareKeys(Here.data(), Key.data(), ActiveKeyLength) == 0;
    }
    if (!Found) RaiseError(PELDAN_RECNOTFOUND);
  });
}

// ---- read-ahead ----

int32_t TDataCursor::CountGuidedRecords(int32_t Max) const {
  // The units from the first record to the last of its run, which crosses gaps of at most
  // Max / 4 + 2 slots as a run of the view does.
  const uint32_t Reach = uint32_t(Max / 4) + 3;
  const TReadAheadGuide& G = ReadGuide;
  const uint32_t First = G.Records ? (G.Count > 0 ? G.Records[0] : 0) : G.From;
  uint32_t Last = First;
  for (std::size_t K = 1;; ++K) {
    uint32_t Next = Last;
    if (G.Records) {
      if (K >= G.Count) break;
      Next = G.Records[K];
    } else if (!G.Bits->FindNextBit(Next, 1)) {
      break;
    }
    if (Next <= Last || Next - Last > Reach || Next - First >= uint32_t(Max)) break;
    Last = Next;
  }
  return int32_t(Last - First + 1);
}

int32_t TDataCursor::CountReadAheadRecords(int32_t Max, int Direction) {
  const bool Forward = Direction == 1;
  int32_t Count = 1;
  if (!Table || Max <= 1) {
  } else if (ReadGuide.Records || ReadGuide.Bits) {
    if (Forward) Count = CountGuidedRecords(Max);
  } else if (IsNaturalOrder()) {
    // Runs of visible slots, crossing a gap of at most Max / 4 + 2 unset bits between two.
    // The next visible slot is found a word of the bitmap at a time: a sparse view (a join's
    // inner table) would otherwise pay for every slot of each gap on every miss.
    const uint32_t Last = Table->GetPhysicalRecordCount();
    const uint32_t Reach = uint32_t(Max / 4);
    uint32_t P = PhysicalRecordNumber;
    while (Count < Max && P >= 1 && P <= Last) {
      uint32_t Q = P;
      const bool Found =
          Forward ? VisibleBitmap.FindNextBit(Q, 1) : VisibleBitmap.FindPriorBit(Q, 1);
      if (!Found || Q < 1 || Q > Last || (Forward ? Q - P : P - Q) > Reach + 3) break;
      ++Count;
      P = Q;
    }
  } else if (CurrentPage && CurrentPage->BufferNo() > 0 && PendingLeaf.Page == 0) {
    // A pending leaf is not copied for a hint, and a cursor without a current leaf (an empty
    // range) has nothing to follow: the read goes on without read-ahead.
    const uint32_t Entries = CurrentPage->GetKeyCount();
    if (Entries == 0) RaiseError(PELDAN_INDEXCORRUPT);
    if (PageEntry >= 1 && PageEntry <= Entries) {
      uint32_t E = PageEntry;
      uint32_t Previous = CurrentPage->GetEntryReference(E);
      while (Count < Max && (Forward ? E < Entries : E > 1)) {
        E = Forward ? E + 1 : E - 1;
        const uint32_t Reference = CurrentPage->GetEntryReference(E);
        if (Reference != (Forward ? Previous + 1 : Previous - 1)) break;
        Previous = Reference;
        ++Count;
      }
    }
  }
  ++ReadAheadCalls;
  ReadAheadTotal += uint32_t(Count);
  return Count;
}

}  // namespace peldan
