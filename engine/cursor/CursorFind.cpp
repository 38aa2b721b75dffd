// Key-based positioning: index selection, find and locate through an index, ranges with the
// record numbers and count they define, moves to a record number, the record at the position,
// and the range and visible-record bitmaps with the visibility of single records.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

constexpr int MaxWalkRetries = 10000;

}  // namespace

// ---- index selection ----

void TDataCursor::SelectIndex(uint8_t IndexNo) {
  if (IndexNo == ActiveIndex) return;
  ActiveIndex = IndexNo;
  if (IndexNo == NaturalOrderIndex) {
    // Shared and never written: every write goes back to natural order, and a fresh empty
    // definition each time would cost more than the write's own key work.
    static const TIndexDefinition NoIndex{};
    ActiveIndexDefinition = &NoIndex;
    ActiveKeyLength = 0;
    LoadKeyLayout();
    // Natural order always walks the visible-record bitmap.
    FiltersActive = true;
    return;
  }
  const TIndexDefinition& Definition = Table->GetIndexDefinition(IndexNo);
  if (TakeKeptKeyLayout(IndexNo, Definition)) return;
  SelectedIndexInfo = Definition;
  ActiveIndexDefinition = &SelectedIndexInfo;
  ActiveKeyLength = SelectedIndexInfo.KeyLength();
  try {
    LoadKeyLayout();
    KeepKeyLayout(IndexNo);
  } catch (const EPELDANEngineError& E) {
    // A table that alter table has just made names its key fields by field number until
    // RenumberFields turns them into positions; its keys are laid out after that.
    if (E.ErrorCode != PELDAN_OUTOFRANGE) throw;
    KeyLayout.Reset();
  }
}

namespace {
// Copies the fields in use only, clearing those To used beyond them, so the rest of either array
// stays zero: a layout of the most fields there are is a few kilobytes, where an index has one or
// two.
void CopyLayoutInUse(TKeyLayout& To, const TKeyLayout& From) {
  const auto Count = From.Count, Old = To.Count;
  for (uint32_t J = Count; J < Old; ++J) To.Fields[J] = TKeyField{};
  // The flags, count and lengths before the fields in one move; a few fields, one by one.
  static_assert(std::is_trivially_copyable_v<TKeyLayout>);
  std::memcpy(static_cast<void*>(&To), &From, offsetof(TKeyLayout, Fields));
  // An index of one field, the commonest, without the loop.
  if (Count == 1) {
    To.Fields[0] = From.Fields[0];
    return;
  }
  for (uint32_t J = 0; J < Count; ++J) To.Fields[J] = From.Fields[J];
}
}  // namespace

// A write selects every index of the table in turn, for each record: the layouts are kept per
// index while the definitions they come from stay the same.
bool TDataCursor::TakeKeptKeyLayout(uint8_t IndexNo, const TIndexDefinition& Definition) {
  if (IndexNo >= KeptKeyLayouts.size() || !KeptKeyLayouts[IndexNo]) return false;
  TKeptKeyLayout& K = *KeptKeyLayouts[IndexNo];
  if (!K.Valid || K.Table != Table || K.RecordLength != Table->GetRecordSize() || OpenForAlter)
    return false;
  // While no definition of the file changed since the last time the bytes were found equal,
  // one number says so; after a change (or a read of the definitions) the bytes decide.
  const uint64_t Generation = Table->IndexFile().DefinitionGeneration();
  if (K.Generation != Generation) {
    if (std::memcmp(K.Info.Bytes.data(), Definition.Bytes.data(), K.Info.Bytes.size()) != 0)
      return false;
    K.Generation = Generation;
  }
  ActiveIndexDefinition = &K.Info;
  ActiveKeyLength = K.Info.KeyLength();
  CopyLayoutInUse(KeyLayout, K.Layout);
  return true;
}

const TKeyLayout* TDataCursor::KeptLayoutOf(uint8_t IndexNo) const {
  if (IndexNo >= KeptKeyLayouts.size() || !KeptKeyLayouts[IndexNo]) return nullptr;
  const TKeptKeyLayout& K = *KeptKeyLayouts[IndexNo];
  if (!K.Valid || K.Table != Table || K.RecordLength != Table->GetRecordSize() || OpenForAlter ||
      !K.Layout.Loaded)
    return nullptr;
  // Only the bytes a layout is made from: name, statistics and repair marks change nothing.
  using D = TIndexDefinition;
  const auto& A = K.Info.Bytes;
  const auto& B = Table->GetIndexDefinition(IndexNo).Bytes;
  const size_t Count = A[D::oFieldCount];
  if (B[D::oFieldCount] != Count || Count < 1 || Count > size_t(kMaxIndexFields) ||
      std::memcmp(&A[D::oKeyLength], &B[D::oKeyLength], 2) != 0 ||
      std::memcmp(&A[D::oCaseInsensitive], &B[D::oCaseInsensitive], 2) != 0 ||
      std::memcmp(&A[D::oFieldFlags + 1], &B[D::oFieldFlags + 1], Count) != 0 ||
      std::memcmp(&A[D::oFieldNumbers + 2], &B[D::oFieldNumbers + 2], 2 * Count) != 0)
    return nullptr;
  return &K.Layout;
}

void TDataCursor::KeepKeyLayout(uint8_t IndexNo) {
  // The field lookup of a table open for alter changes as its fields are renumbered.
  if (OpenForAlter || IndexNo >= kIndexSlotCount) return;
  if (KeptKeyLayouts.size() < kIndexSlotCount) KeptKeyLayouts.resize(kIndexSlotCount);
  if (!KeptKeyLayouts[IndexNo]) KeptKeyLayouts[IndexNo] = std::make_unique<TKeptKeyLayout>();
  TKeptKeyLayout& K = *KeptKeyLayouts[IndexNo];
  K.Valid = true;
  K.Table = Table;
  K.RecordLength = Table->GetRecordSize();
  // The first take compares the bytes and notes the generation they were equal at.
  K.Generation = 0;
  K.Info = SelectedIndexInfo;
  CopyLayoutInUse(K.Layout, KeyLayout);
  ActiveIndexDefinition = &K.Info;
}

void TDataCursor::ForgetKeyLayouts() {
  // The active definition stays readable: it moves to the cursor's own copy.
  if (ActiveIndexDefinition != &SelectedIndexInfo) {
    SelectedIndexInfo = *ActiveIndexDefinition;
    ActiveIndexDefinition = &SelectedIndexInfo;
  }
  for (auto& K : KeptKeyLayouts)
    if (K) K->Valid = false;
}

void TDataCursor::SetIndexNumber(uint8_t IndexNo) {
  if (IndexNo == ActiveIndex) return;
  RequireTable();
  if (IndexNo != NaturalOrderIndex && IndexNo != kTextIndexSlot && IndexNo > Table->GetIndexCount())
    RaiseError(PELDAN_INVALIDINDEXNAME, {}, std::to_string(IndexNo));
  ReadOperation([&] {
    // The record stays the same; in natural order its slot is the position.
    const uint32_t Physical = GetPhysicalRecordNumber();
    // A filter's bitmap is one bit per record whatever the order; only a range narrows it.
    // Keeping them spares a one-row lookup a pass over the whole table.
    const bool KeepFilterBitmaps =
        HasActiveFilters() && !ViewBehind && !(RangeActive && !IsNaturalOrder());
    ClearRange();
    SelectIndex(IndexNo);
    UpdateFiltersActive();
    if (IsNaturalOrder()) PhysicalRecordNumber = Physical;
    if (KeepFilterBitmaps) {
      ComputeRangePositions();
      CountVisibleRecords();
      BuildVisibleKeyList();
    } else {
      RecomputeBitmaps();
    }
    RepositionCursor();
  });
}

void TDataCursor::SetIndexName(std::string_view Name) {
  if (IsRemote()) {
    Remote().SetIndexName(*this, std::string(Name));
    // Keys and bookmarks of the requests that follow are the new index's: the server's cursor
    // now walks it, and the change left it without a range.
    const int Slot = GetIndexNumber(Name);
    if (Slot >= 0) SelectIndex(uint8_t(Slot));
    ClearRange();
    return;
  }
  RequireTable();
  if (!IsNaturalOrder() && ActiveIndex != NoIndexSelected &&
      SameText(ActiveIndexInfo().Name(), Name))
    return;
  const int Slot = GetIndexNumber(Name);
  if (Slot < 0) RaiseError(PELDAN_INVALIDINDEXNAME, {}, Name);
  SetIndexNumber(uint8_t(Slot));
}

// The filters' part of the view comes with them: until then only natural order keeps a
// visible-record bitmap.
void TDataCursor::RecomputeBitmaps() {
  ViewBehind = false;
  ComputeRangePositions();
  if (FiltersActive) RebuildFilterView(nullptr);
}

void TDataCursor::Reposition() {
  RepositionCursor();
}

// ---- keys of a search ----

uint32_t TDataCursor::KeyFieldsLength(uint32_t Count) const {
  const TKeyLayout& L = KeyLayout;
  if (Count == 0) return 0;
  if (Count >= L.Count) return L.FieldsLength;
  return L.Fields[Count].KeyOffset;
}

uint32_t TDataCursor::SearchLength(uint32_t Count, uint16_t Partial) const {
  const TKeyLayout& L = KeyLayout;
  const bool AllFields = (Count == 0 && Partial == 0) || Count >= L.Count;
  if (AllFields && L.Unique) return 0;
  // On a non-unique index the whole key holds the record ID: a search matches the fields, also
  // when every field is given.
  if (AllFields) {
    Count = L.Count;
    Partial = 0;
  }
  uint32_t Length = KeyFieldsLength(Count);
  if (Partial > 0) Length += Partial + 1u;
  return std::min<uint32_t>(Length, ActiveKeyLength);
}

void TDataCursor::CurrentKey(uint8_t* Key) const {
  std::memset(Key, 0, ActiveKeyLength);
  if (PendingLeaf.Page != 0 && !(Bof && Eof)) {
    std::memcpy(Key, PendingLeaf.Key.data(),
                std::min<uint32_t>(PendingLeaf.KeyLength, ActiveKeyLength));
    return;
  }
  if (!CurrentPage || (Bof && Eof) || PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount())
    return;
  std::memcpy(Key, CurrentPage->GetEntryKey(PageEntry),
              std::min<size_t>(CurrentPage->KeyLength(), ActiveKeyLength));
}

// ---- searches of the tree ----

// The walk to a bound: a leaf may hold no key on the bound's side, and then its neighbour
// starts with the candidate.
bool TDataCursor::KeyBound(const uint8_t* Key, bool Lower, uint32_t& N, uint32_t& Position) {
  if (GetRootPage() == 0) return false;
  TPage& Leaf = SearchLeaf();
  for (int Attempt = 0; Attempt <= MaxWalkRetries; ++Attempt) {
    N = 0;
    const TWalkResult R = DescendTree(
        [&](const TPage& P, uint32_t& E, uint32_t& Pos) {
          return Lower ? SearchPageLowerBound(P, Key, E, &Pos) : SearchPageFloor(P, Key, E, &Pos);
        },
        Leaf, N, Position);
    if (R == TWalkResult::Retry) continue;
    if (N == 0) return false;
    if (R == TWalkResult::Found) return true;
    bool Moved = false;
    const TWalkResult S =
        Lower ? StepNext(Leaf, N, Position, Moved) : StepPrior(Leaf, N, Position, Moved);
    if (S == TWalkResult::Retry) continue;
    if (S != TWalkResult::Found) return false;
    const int C = CompareKeys(Leaf.GetEntryKey(N), Key, ActiveKeyLength);
    return Lower ? C >= 0 : C <= 0;
  }
  RaiseError(PELDAN_INDEXCORRUPT);
}

bool TDataCursor::FindKey(const uint8_t* Key, bool Nearest, bool Keep) {
  // Natural order has no keys to search.
  if (IsNaturalOrder() || !KeyLayout.Loaded) return false;
  bool WasBof = Bof, WasEof = Eof;
  // A cursor that saw nothing stands before what it finds.
  if (WasBof && WasEof) WasEof = false;
  if (GetRecordCount() == 0 || GetRootPage() == 0) {
    ClearPosition();
    return false;
  }
  const uint32_t L = ActiveKeyLength;
  bool Found = false;
  if (RangeActive && CompareKeys(Key, RangeStartKey.data(), L) < 0) {
    GotoFirstIndexPosition();
  } else if (RangeActive && CompareKeys(Key, RangeEndKey.data(), L) > 0) {
    GotoLastIndexPosition();
  } else {
    TPage& Leaf = SearchLeaf();
    bool InPlace = true;
    for (int Attempt = 0;; ++Attempt) {
      if (Attempt > MaxWalkRetries) RaiseError(PELDAN_INDEXCORRUPT);
      if (InPlace) {
        const TInPlace P = FindInPlace(Key, Nearest, true);
        if (P == TInPlace::Retry) continue;
        if (P == TInPlace::Found) {
          Found = true;
          break;
        }
        // Without nearest a search that fails leaves the cursor where it was.
        if (P == TInPlace::NotFound) return false;
        InPlace = false;
      }
      uint32_t N = 0, Position = 0;
      const TWalkResult R =
          DescendTree([&](const TPage& P, uint32_t& E,
                          uint32_t& Pos) { return SearchPage(P, Key, Nearest, E, Pos); },
                      Leaf, N, Position);
      if (R == TWalkResult::Retry) continue;
      if (N == 0) {
        ClearPosition();
        return false;
      }
      if (R == TWalkResult::Found && EntryAcceptable(Leaf, N)) {
        TakeLeaf(N, Position);
        Found = true;
        break;
      }
      // Without nearest a search that fails leaves the cursor where it was.
      if (!Nearest) return false;
      if (CompareKeys(Leaf.GetEntryKey(N), Key, L) >= 0 && EntryAcceptable(Leaf, N)) {
        TakeLeaf(N, Position);
        break;
      }
      bool Moved = false;
      const TWalkResult S = StepAcceptable(true, Leaf, N, Position, Moved);
      if (S == TWalkResult::Retry) continue;
      if (S == TWalkResult::Found) {
        TakeLeaf(N, Position);
        break;
      }
      // Nothing at or above the key: after the last record.
      GotoLastIndexPosition();
      if (!(Bof && Eof)) {
        Eof = true;
        Bof = false;
      }
      break;
    }
  }
  if (Keep && !(Bof && Eof)) {
    if (WasBof) {
      SkipIndexKeys(-1);
      if (!Bof) SkipIndexKeys(1);
    } else if (WasEof) {
      SkipIndexKeys(1);
      if (!Eof) SkipIndexKeys(-1);
    }
  }
  return Found;
}

bool TDataCursor::SearchKey(uint8_t* Key, uint32_t Length, bool Nearest) {
  bool Found;
  if (Length > 0) {
    FillLowKey(Key, Length);
    FindKey(Key, true, false);
    std::array<uint8_t, RangeKeySize> Here{};
    CurrentKey(Here.data());
    Found = GetRecordCount() > 0 && !(Bof && Eof) && CompareKeys(Here.data(), Key, Length) == 0;
  } else {
    Found = FindKey(Key, Nearest, false);
  }
  RefreshCurrentRecord(1);
  VerifyCurrentRecord(1);
  if (Eof) {
    GotoLastIndexPosition();
    RefreshCurrentRecord(2);
    VerifyCurrentRecord(2);
  }
  // The record read must still carry the key: it may have changed since the index was read.
  if (Found && !Nearest) Found = RecordMatchesKey(Key, Length > 0 ? Length : ActiveKeyLength);
  return Found;
}

bool TDataCursor::Find(bool KeyGiven, const uint8_t* Source, uint32_t FieldCount, bool Nearest,
                       uint16_t PartialLength, uint8_t* Result) {
  if (IsRemote()) {
    if (!Source) return false;
    std::array<uint8_t, RangeKeySize> Key{};
    if (KeyGiven)
      std::memcpy(Key.data(), Source, ActiveKeyLength);
    else
      BuildKey(Source, Key.data());
    return Remote().Find(*this, Key.data(), FieldCount, Nearest, PartialLength, Result);
  }
  return ReadOperation([&] {
    if (!Source || IsNaturalOrder()) return false;
    // Only the active key's bytes are read (the suffix's room too, as a range's walk takes it):
    // clearing the whole buffer would cost a find more than its search of a page.
    std::array<uint8_t, RangeKeySize> Key;
    std::memset(Key.data(), 0, std::min<size_t>(RangeKeySize, ActiveKeyLength + kKeySuffixLength));
    if (KeyGiven)
      std::memcpy(Key.data(), Source, ActiveKeyLength);
    else
      BuildKey(Source, Key.data());
    const bool Found = SearchKey(Key.data(), SearchLength(FieldCount, PartialLength), Nearest);
    if (Result) ReadRecord(Bof && Eof ? PELDAN_NOCURRREC : PELDAN_NONE, Result);
    return Found;
  });
}

bool TDataCursor::FindRecordKey(const uint8_t* Record, uint8_t* Result) {
  if (IsNaturalOrder() || !KeyLayout.Loaded || !Record) return false;
  std::array<uint8_t, RangeKeySize> Key{};
  BuildKey(Record, Key.data());
  // A non-unique index is searched without the record-ID suffix.
  const uint32_t Length = KeyLayout.Unique ? ActiveKeyLength : KeyLayout.FieldsLength;
  if (!KeyLayout.Unique) FillLowKey(Key.data(), Length);
  uint32_t N = 0, Position = 0;
  if (!KeyBound(Key.data(), true, N, Position) ||
      CompareKeys(SearchLeaf().GetEntryKey(N), Key.data(), Length) != 0)
    return false;
  TakeLeaf(N, Position);
  RefreshCurrentRecord(0);
  ReadRecord(PELDAN_NONE, Result);
  return true;
}

bool TDataCursor::FindPartialKey(const uint8_t* Record, uint32_t FieldCount) {
  if (IsNaturalOrder() || !KeyLayout.Loaded || !Record) return false;
  std::array<uint8_t, RangeKeySize> Key{}, Here{};
  BuildKey(Record, Key.data());
  bool Result;
  if (FieldCount >= 1 && FieldCount < KeyLayout.Count) {
    const uint32_t Length = KeyFieldsLength(FieldCount);
    FillLowKey(Key.data(), Length);
    FindKey(Key.data(), true, false);
    CurrentKey(Here.data());
    Result = !(Bof && Eof) && CompareKeys(Here.data(), Key.data(), Length) <= 0;
  } else {
    Result = FindKey(Key.data(), true, false);
  }
  if (Eof) GotoLastIndexPosition();
  RefreshCurrentRecord(0);
  return Result;
}

bool TDataCursor::Locate(uint16_t FieldCount, const uint16_t* FieldNos, const uint8_t* SearchRecord,
                         bool CaseInsensitive, uint16_t PartialLength, uint8_t* Result) {
  if (IsRemote()) {
    if (!SearchRecord) return false;
    return Remote().Locate(*this, FieldCount, FieldNos, SearchRecord, CaseInsensitive,
                           PartialLength, Result);
  }
  return ReadOperation([&] {
    if (!SearchRecord || !FieldNos || FieldCount == 0) return false;
    uint32_t IndexNo = 0;
    if (FindIndexForFields(FieldCount, FieldNos, false, CaseInsensitive, IndexNo) &&
        (!RangeActive || IndexNo == ActiveIndex))
      return LocateWithIndex(IndexNo, FieldCount, SearchRecord, PartialLength, Result);
    return LocateWithFilter(FieldCount, FieldNos, SearchRecord, CaseInsensitive, PartialLength,
                            Result);
  });
}

bool TDataCursor::LocateWithIndex(uint32_t IndexNo, uint16_t FieldCount,
                                  const uint8_t* SearchRecord, uint16_t PartialLength,
                                  uint8_t* Result) {
  const uint8_t Previous = ActiveIndex;
  const bool PreviousFilters = FiltersActive;
  std::array<uint8_t, RangeKeySize> Key{};
  bool Found = false;
  uint32_t Length = 0;
  uint32_t Reference = 0;
  SelectIndex(uint8_t(IndexNo));
  try {
    BuildKey(SearchRecord, Key.data());
    const uint32_t Fields = PartialLength > 0 ? FieldCount - 1u : FieldCount;
    Length = SearchLength(Fields, PartialLength);
    Found = SearchKey(Key.data(), Length, PartialLength > 0);
    Reference = GetPhysicalRecordNumber();
  } catch (...) {
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    throw;
  }
  SelectIndex(Previous);
  FiltersActive = PreviousFilters;
  if (Previous == IndexNo) {
    if (Found) Found = RecordMatchesKey(Key.data(), Length > 0 ? Length : ActiveKeyLength);
  } else if (IsNaturalOrder()) {
    // The record found is the position in physical order.
    PhysicalRecordNumber = Reference;
    RecordNumber = 0;
    Bof = Eof = Reference == 0;
    RefreshCurrentRecord(0);
  } else {
    // The same record in the cursor's own order.
    BuildKey(CurrentRecord->Data(), Key.data());
    FindKey(Key.data(), true, false);
    RefreshCurrentRecord(0);
    if (Found) Found = RecordMatchesKey(Key.data(), ActiveKeyLength);
  }
  if (Found) ReadRecord(PELDAN_NONE, Result);
  return Found;
}

// ---- ranges ----

// A key is as long as the largest there is, but a cursor opens and closes for every statement:
// only the bytes some key took are cleared, not the whole of both.
static void StoreRangeKey(TLazyArray<uint8_t, RangeKeySize>& Bound, uint32_t& Used,
                          const uint8_t* Key, uint32_t Length) {
  const uint32_t L = std::min<uint32_t>(Length, RangeKeySize);
  if (Used > L) std::memset(Bound.data() + L, 0, Used - L);
  std::memcpy(Bound.data(), Key, L);
  Used = std::max(Used, L);
}

void TDataCursor::SetRangeStart(const uint8_t* Key) {
  StoreRangeKey(RangeStartKey, RangeKeyUsed, Key, ActiveKeyLength);
}

void TDataCursor::SetRangeEnd(const uint8_t* Key) {
  StoreRangeKey(RangeEndKey, RangeKeyUsed, Key, ActiveKeyLength);
}

void TDataCursor::ZeroRangeKeys() {
  // Keys written in place (ActiveKeyLength bytes) are cleared too.
  const std::size_t N =
      std::min<std::size_t>(std::max<uint32_t>(RangeKeyUsed, ActiveKeyLength), RangeKeySize);
  // A key never written is zeros already, and is not made for this.
  if (RangeStartKey.Made()) std::memset(RangeStartKey.data(), 0, N);
  if (RangeEndKey.Made()) std::memset(RangeEndKey.data(), 0, N);
  RangeKeyUsed = 0;
}

void TDataCursor::ClearRange() {
  ZeroRangeKeys();
  RangeFirst = 1;
  RangeLast = Table ? Table->GetRecordCount() : 0;
  RangeActive = false;
}

void TDataCursor::SetRange(bool KeysGiven, const uint8_t* StartSource, uint32_t StartFieldCount,
                           const uint8_t* EndSource, uint32_t EndFieldCount) {
  std::array<uint8_t, RangeKeySize> Start{}, End{};
  // A bound of the first Count fields covers every key that begins with them; a side without
  // a source is open.
  auto Bound = [&](std::array<uint8_t, RangeKeySize>& Key, const uint8_t* Source, uint32_t Count,
                   bool High) {
    if (!Source) {
      if (!IsRemote()) High ? HighestKey(Key.data()) : LowestKey(Key.data());
      return;
    }
    if (KeysGiven)
      std::memcpy(Key.data(), Source, ActiveKeyLength);
    else
      BuildKey(Source, Key.data());
    if (IsRemote()) return;
    if ((Count >= 1 && Count < KeyLayout.Count) || !KeyLayout.Unique) {
      const uint32_t Length = KeyFieldsLength(Count == 0 ? KeyLayout.Count : Count);
      High ? FillHighKey(Key.data(), Length) : FillLowKey(Key.data(), Length);
    }
  };
  if (IsRemote()) {
    Bound(Start, StartSource, StartFieldCount, false);
    Bound(End, EndSource, EndFieldCount, true);
    Remote().SetRange(*this, Start.data(), StartFieldCount, End.data(), EndFieldCount);
    RangeActive = true;
    return;
  }
  ReadOperation([&] {
    Bound(Start, StartSource, StartFieldCount, false);
    Bound(End, EndSource, EndFieldCount, true);
    SetRangeStart(Start.data());
    SetRangeEnd(End.data());
    ActivateRange();
    RecomputeBitmaps();
    RepositionCursor();
  });
}

void TDataCursor::ResetRange() {
  if (IsRemote()) {
    Remote().ResetRange(*this);
    ClearRange();
    return;
  }
  ReadOperation([&] {
    ClearRange();
    RecomputeBitmaps();
    RepositionCursor();
  });
}

void TDataCursor::ComputeRangePositions() {
  if (IsNaturalOrder() || !RangeActive || FiltersActive) {
    RangeFirst = 1;
    RangeLast = Table->GetRecordCount();
    return;
  }
  RangeFirst = 0;
  RangeLast = 0;
  if (CompareKeys(RangeStartKey.data(), RangeEndKey.data(), ActiveKeyLength) > 0) return;
  uint32_t N = 0, Position = 0;
  if (KeyBound(RangeStartKey.data(), true, N, Position)) RangeFirst = Position;
  if (KeyBound(RangeEndKey.data(), false, N, Position)) RangeLast = Position;
}

// ---- record numbers ----

uint32_t TDataCursor::GetRecordCount() {
  if (IsRemote()) return RemoteRecordCount;
  if (FiltersActive) return VisibleCount;
  if (RangeFirst < 1 || RangeLast < RangeFirst) return 0;
  return RangeLast - RangeFirst + 1;
}

uint32_t TDataCursor::GetRecordNumber() {
  if (IsRemote()) return RecordNumber;
  if (GetRecordCount() == 0 || (Bof && Eof)) return 0;
  if (IsNaturalOrder()) {
    // The slot's place among the visible slots.
    const uint32_t N = std::min(PhysicalRecordNumber, VisibleBitmap.Size());
    if (N == 0) return 0;
    uint32_t Count = 0;
    const uint32_t Full = (N - 1) / 32;
    for (uint32_t W = 0; W < Full; ++W) Count += uint32_t(std::popcount(VisibleBitmap.Word(W)));
    const uint32_t Bits = (N - 1) % 32 + 1;
    const uint32_t Mask = Bits == 32 ? ~0u : (1u << Bits) - 1;
    return Count + uint32_t(std::popcount(VisibleBitmap.Word(Full) & Mask));
  }
  if (PageEntry == 0 || RecordNumber < RangeFirst) return 0;
  return RecordNumber - RangeFirst + 1;
}

uint32_t TDataCursor::GetPhysicalRecordNumber() {
  // A remote cursor has no leaf page: the server reported the number with the position.
  if (IsRemote()) return GetRecordCount() == 0 ? 0 : PhysicalRecordNumber;
  if (GetRecordCount() == 0) return 0;
  if (IsNaturalOrder()) return PhysicalRecordNumber;
  if (PendingLeaf.Page != 0) return PendingLeaf.Slot;
  if (!CurrentPage || PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount()) return 0;
  return CurrentPage->GetEntryReference(PageEntry);
}

void TDataCursor::GotoPosition(uint32_t Target) {
  if (GetRecordCount() == 0) return ClearPosition();
  // Before the first record and after the last the cursor stands on the record at that end.
  if (IsNaturalOrder()) {
    Bof = Eof = false;
    RecordNumber = 0;
    PhysicalRecordNumber = 0;
    uint32_t N = 0;
    if (Target >= 1 && VisibleBitmap.FindNextBit(N, Target)) {
      PhysicalRecordNumber = N;
      return;
    }
    if (Target < 1) {
      GotoFirstIndexPosition();
      if (!(Bof && Eof)) Bof = true;
    } else {
      GotoLastIndexPosition();
      if (!(Bof && Eof)) Eof = true;
    }
    return;
  }
  GotoFirstIndexPosition();
  if (Bof && Eof) return;
  if (GetRecordNumber() > Target) {
    Bof = true;
    return;
  }
  GotoLastIndexPosition();
  if (Bof && Eof) return;
  if (GetRecordNumber() < Target) {
    Eof = true;
    return;
  }
  const uint32_t Absolute = Target + RangeFirst - 1;
  TPage& Leaf = SearchLeaf();
  for (int Attempt = 0;; ++Attempt) {
    if (Attempt > MaxWalkRetries) RaiseError(PELDAN_INDEXCORRUPT);
    uint32_t N = 0, Position = 0;
    const TWalkResult R = DescendToPosition(Absolute, Leaf, N, Position);
    if (R == TWalkResult::Retry) continue;
    if (N == 0) return ClearPosition();
    if (Position >= Absolute && EntryAcceptable(Leaf, N)) return TakeLeaf(N, Position);
    bool Moved = false;
    const TWalkResult S = StepAcceptable(true, Leaf, N, Position, Moved);
    if (S == TWalkResult::Retry) continue;
    if (S == TWalkResult::Found) return TakeLeaf(N, Position);
    GotoLastIndexPosition();
    if (!(Bof && Eof)) Eof = true;
    return;
  }
}

// ---- the record at the position ----

void TDataCursor::RefreshCurrentRecord(int Direction) {
  const uint32_t N = GetPhysicalRecordNumber();
  if (N == 0) {
    std::memset(CurrentRecord->Data(), 0, size_t(CurrentRecord->Size()));
    CalculateFields(CurrentRecord->Data());
    return;
  }
  // An index entry pointing past the data file is a damaged index, never an append.
  if (N > Table->GetPhysicalRecordCount()) RaiseError(PELDAN_INDEXCORRUPT);
  const int Way = Direction == 1   ? kDirectionForward
                  : Direction == 2 ? kDirectionBackward
                                   : kDirectionNone;
  TRecord* R = Table->GetRecordBuffer(this, N, Way, Way != kDirectionNone);
  // The table changed while the record was fetched: once more, now under the read lock.
  if (!R) R = Table->GetRecordBuffer(this, N, Way, Way != kDirectionNone);
  if (!R) RaiseError(PELDAN_KEYORRECDELETED);
  THeldBuffer<TRecord> Held(R);
  RequireSoundRecord(*R);
  RequireRecordOfEntry(*R);
  CurrentRecord->Assign(*R);
  CalculateFields(CurrentRecord->Data());
}

void TDataCursor::RequireRecordOfEntry(const TRecord& R) {
  // The entry the walk stands on, in a leaf copy no write has outdated, must lead to a record
  // with its key: a damaged reference would show another record in its place.
  if (IsNaturalOrder() || OpenForRepair || OpenForAlter || KeyLayout.Text || !KeyLayout.Loaded ||
      !CurrentPage || CurrentPage->BufferNo() <= 0 || !CurrentPageCounted ||
      CurrentPageChangeCount != Table->GetIndexChangeCount() || !CurrentPage->IsLeaf() ||
      PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount() ||
      CurrentPage->GetEntryReference(PageEntry) != PhysicalRecordNumber ||
      ActiveKeyLength > RangeKeySize || R.Data()[0] == TRecord::FreeSlot)
    return;
  std::array<uint8_t, RangeKeySize> Key{};
  BuildKey(R.Data(), Key.data());
  if (std::memcmp(Key.data(), CurrentPage->GetEntryKey(PageEntry), ActiveKeyLength) != 0)
    RaiseIndexCorrupt();
}

void TDataCursor::GotoPhysicalRecord(uint32_t N) {
  RequireTable();
  if (IsNaturalOrder() && N >= 1 && N <= Table->GetPhysicalRecordCount()) {
    PhysicalRecordNumber = N;
    RefreshCurrentRecord(0);
    return;
  }
  std::memset(CurrentRecord->Data(), 0, size_t(CurrentRecord->Size()));
}

void TDataCursor::SetPhysicalPosition(int32_t N) {
  RequireTable();
  if (!IsNaturalOrder() || N == 0) return;
  Bof = false;
  Eof = false;
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  PhysicalRecordNumber = N < 0 ? 1 : std::min<uint32_t>(uint32_t(N), Physical);
}

// ---- bitmaps and the visibility of one record ----

void TDataCursor::SizeBitmaps() {
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  if (VisibleBitmap.Size() != Physical) VisibleBitmap.SetSize(Physical);
  // Only a range over an index's order is read from its bitmap, which is set whole when one
  // starts; a cursor without one would hold a table's worth of bits for nothing.
  if (RangeActive && !IsNaturalOrder() && RangeBitmap.Size() != Physical)
    RangeBitmap.SetSize(Physical);
}

void TDataCursor::SetRangeBits() {
  for (int Attempt = 0; Attempt <= MaxWalkRetries; ++Attempt) {
    RangeBitmap.ClearAll();
    uint32_t N = 0, Position = 0;
    if (!KeyBound(RangeStartKey.data(), true, N, Position)) return;
    TPage& Leaf = SearchLeaf();
    TWalkResult R = TWalkResult::Found;
    while (R == TWalkResult::Found &&
           CompareKeys(Leaf.GetEntryKey(N), RangeEndKey.data(), ActiveKeyLength) <= 0) {
      RangeBitmap.SetBit(Leaf.GetEntryReference(N));
      bool Moved = false;
      R = StepNext(Leaf, N, Position, Moved);
    }
    if (R != TWalkResult::Retry) return;
  }
  RaiseError(PELDAN_INDEXCORRUPT);
}

void TDataCursor::RebuildVisibleBitmap() {
  SizeBitmaps();
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  if (Physical == 0) {
    VisibleCount = 0;
    return;
  }
  if (RangeActive && !IsNaturalOrder()) {
    SetRangeBits();
    VisibleBitmap.Assign(RangeBitmap);
    VisibleCount = std::min(VisibleBitmap.CountBits(), Table->GetRecordCount());
    return;
  }
  VisibleBitmap.SetAll();
  ClearFreeSlots(VisibleBitmap);
  VisibleCount = Filters.empty() ? Table->GetRecordCount() : VisibleBitmap.CountBits();
}

bool TDataCursor::KeyInRange(const uint8_t* Record) {
  // Runs for every record a range reads: only the bytes compared are cleared, not the whole
  // largest key.
  std::array<uint8_t, RangeKeySize> Key;
  std::memset(Key.data(), 0, std::min<std::size_t>(ActiveKeyLength, Key.size()));
  BuildKey(Record, Key.data());
  return CompareKeys(Key.data(), RangeStartKey.data(), ActiveKeyLength) >= 0 &&
         CompareKeys(Key.data(), RangeEndKey.data(), ActiveKeyLength) <= 0;
}

void TDataCursor::SetVisibility(uint32_t RecordNo, bool Visible) {
  const bool Was = VisibleBitmap.GetBit(RecordNo);
  if (Visible) {
    VisibleBitmap.SetBit(RecordNo);
    if (!Was && VisibleBitmap.GetBit(RecordNo)) ++VisibleCount;
  } else {
    VisibleBitmap.ClearBit(RecordNo);
    if (Was && VisibleCount > 0) --VisibleCount;
  }
}

bool TDataCursor::IsRecordVisible(uint32_t RecordNo, const uint8_t* Record) {
  if (!Table || !Record || Table->GetPhysicalRecordCount() == 0) return false;
  if (Record[0] == TRecord::FreeSlot) {
    if (FiltersActive) {
      SizeBitmaps();
      RangeBitmap.ClearBit(RecordNo);
      VisibleBitmap.ClearBit(RecordNo);
    }
    return false;
  }
  bool Inside = true;
  if (!IsNaturalOrder() && RangeActive) {
    Inside = KeyInRange(Record);
    if (FiltersActive) {
      SizeBitmaps();
      Inside ? RangeBitmap.SetBit(RecordNo) : RangeBitmap.ClearBit(RecordNo);
    }
  }
  if (FiltersActive && HasActiveFilters()) Inside = FiltersPass(RecordNo, Record) && Inside;
  return Inside;
}

void TDataCursor::UpdateRecordVisibility(uint32_t RecordNo, const uint8_t* Record) {
  if (!FiltersActive || !Table || !Record) return;
  SizeBitmaps();
  bool Visible = Record[0] != TRecord::FreeSlot;
  if (RangeActive && !IsNaturalOrder()) {
    Visible = Visible && KeyInRange(Record);
    Visible ? RangeBitmap.SetBit(RecordNo) : RangeBitmap.ClearBit(RecordNo);
  }
  if (Visible && HasActiveFilters()) Visible = FiltersPass(RecordNo, Record);
  SetVisibility(RecordNo, Visible);
}

void TDataCursor::RemoveRecordVisibility(uint32_t RecordNo) {
  if (!FiltersActive || !Table) return;
  SizeBitmaps();
  RangeBitmap.ClearBit(RecordNo);
  SetVisibility(RecordNo, false);
}

}  // namespace peldan
