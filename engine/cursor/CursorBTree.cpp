// The B+-trees of a table's indexes: page searches, descents and steps for the readers, and
// insertion and deletion with splits, borrowing and merging for the writers. Readers may find
// the file changed under them and start again from the root; writers hold the table's write
// lock, so a page they cannot read is damage, never a change.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

using THeldPage = THeldBuffer<TPage>;

// A find in place that keeps meeting a changing file leaves it to the general walk.
constexpr int MaxInPlaceRetries = 100;

// One entry of a page, taken out to be put elsewhere.
struct TMovedEntry {
  std::vector<uint8_t> Key;
  uint32_t Reference;
  uint32_t Count;
};

TMovedEntry EntryOf(const uint8_t* Key, uint32_t Length, uint32_t Reference, uint32_t Count) {
  return {std::vector<uint8_t>(Key, Key + Length), Reference, Count};
}

TMovedEntry CopyEntry(const TPage& Page, uint32_t N) {
  return EntryOf(Page.GetEntryKey(N), Page.KeyLength(), Page.GetEntryReference(N),
                 Page.GetEntryCount(N));
}

// Sign of the byte order of two Bytes-long keys, eight bytes at a time: the short keys of a page
// search compare without a library call, and without a call at all in either search.
[[gnu::always_inline]] inline int KeyOrder(const uint8_t* A, const uint8_t* B, uint32_t Bytes) {
  for (; Bytes >= 8; A += 8, B += 8, Bytes -= 8) {
    uint64_t X, Y;
    std::memcpy(&X, A, 8);
    std::memcpy(&Y, B, 8);
    if (X == Y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      X = __builtin_bswap64(X);
      Y = __builtin_bswap64(Y);
    }
    return X < Y ? -1 : 1;
  }
  for (; Bytes > 0; ++A, ++B, --Bytes)
    if (*A != *B) return *A < *B ? -1 : 1;
  return 0;
}

// The first Used levels of a path array set to zero. A tree of a few levels, the common one,
// takes one fixed-size store, not a call: the levels past Used are zero already.
[[gnu::always_inline]] inline void ZeroLevels(std::array<uint32_t, MaxPathLevels>& Levels,
                                              uint32_t Used) {
  if (Used <= 4)
    std::memset(Levels.data(), 0, 4 * sizeof(uint32_t));
  else
    std::fill_n(Levels.begin(), Used, 0u);
}

// EnterPathLevel's step, inline for the descents every insert takes: False where the tree is
// deeper than the path holds.
[[gnu::always_inline]] inline bool EnterLevel(uint8_t& Depth,
                                              std::array<uint32_t, MaxPathLevels>& Pages,
                                              std::array<uint32_t, MaxPathLevels>& Entries,
                                              uint32_t PageNo, uint32_t Entry) {
  if (Depth < 1 || Depth >= MaxPathLevels) return false;
  Pages[Depth - 1u] = PageNo;
  Entries[Depth - 1u] = Entry;
  ++Depth;
  return true;
}

// KeyOrder's sign for keys of Bytes bytes, Word to 2 * Word long, as two overlapping words,
// the key's own two read once: a page search compares a handful of entries with the same key.
template <class T>
struct TWordKeyOrder {
  TWordKeyOrder(const uint8_t* Key, uint32_t Bytes)
      : Bytes(Bytes),
        First(BigEndianWord<T>(Key)),
        Last(BigEndianWord<T>(Key + Bytes - sizeof(T))) {}
  [[gnu::always_inline]] int operator()(const uint8_t* Entry) const {
    const T X = BigEndianWord<T>(Entry);
    if (X != First) return X < First ? -1 : 1;
    const T Y = BigEndianWord<T>(Entry + Bytes - sizeof(T));
    return Y < Last ? -1 : Y > Last ? 1 : 0;
  }
  uint32_t Bytes;
  T First, Last;
};

// Binary search of entries 1..Count by Compare(entry) against the key: True on an equal entry
// (N), else N is the last entry below the key (0 when none is).
template <class TCompare>
[[gnu::always_inline]] inline bool SearchEntries(uint32_t Count, uint32_t& N, TCompare&& Compare) {
  int64_t Low = 1, High = Count;
  while (Low <= High) {
    const int64_t Middle = (Low + High) / 2;
    const int C = Compare(uint32_t(Middle));
    if (C == 0) {
      N = uint32_t(Middle);
      return true;
    }
    if (C < 0)
      Low = Middle + 1;
    else
      High = Middle - 1;
  }
  N = uint32_t(High);
  return false;
}

// Removes entry N and keeps the packed size exact.
void DropEntry(TPage& Page, uint32_t N) {
  Page.UpdatePackedSize(N, false);
  Page.DeleteEntry(N);
}

TMovedEntry TakeEntry(TPage& Page, uint32_t N) {
  TMovedEntry E = CopyEntry(Page, N);
  DropEntry(Page, N);
  return E;
}

// Stores an entry after entry After (0: in front) and keeps the packed size exact.
void PutEntry(TPage& Page, uint32_t After, const uint8_t* Key, uint32_t Reference, uint32_t Count) {
  uint32_t N = After;
  Page.InsertEntry(Key, N);
  Page.SetEntryReference(N, Reference);
  Page.SetEntryCount(N, Count);
  Page.UpdatePackedSize(N, true);
}

void PutEntry(TPage& Page, uint32_t After, const TMovedEntry& E) {
  PutEntry(Page, After, E.Key.data(), E.Reference, E.Count);
}

}  // namespace

// ---- small pieces ----

void TDataCursor::RaiseIndexCorrupt() const {
  // A tree that leads past the data's end of a table awaiting its repair is the cut's doing.
  RefuseTableAwaitingRepair();
  RaiseError(PELDAN_INDEXCORRUPT);
}

void TDataCursor::CheckSearchable(const TPage& Page) const {
  if (Page.GetKeyCount() == 0) RaiseIndexCorrupt();
}

int TDataCursor::CompareEntry(const TPage& Page, uint32_t N, const uint8_t* Key,
                              uint32_t Length) const {
  return CompareKeys(Page.GetEntryKey(N), Key, Length);
}

// Binary search over Length bytes: True on an equal entry (N), else N is the last entry below
// Key (0 when none is).
bool TDataCursor::BinarySearchPage(const TPage& Page, const uint8_t* Key, uint32_t Length,
                                   uint32_t& N) const {
  // CheckSearchable's test, inline: every level of every descent searches.
  if (Page.GetKeyCount() == 0) RaiseIndexCorrupt();
  auto Search = [&](auto&& Compare) { return SearchEntries(Page.GetKeyCount(), N, Compare); };
  const TKeyLayout& L = KeyLayout;
  const uint32_t Bytes = std::min<uint32_t>(Length, L.KeyLength);
  // Keys that compare as bytes (CompareKeys' own shortcut) are searched in the page's key
  // area directly: every insert and find runs this on each page of its way down.
  if (L.PlainOrder(LocaleID) && Bytes <= Page.KeyLength()) {
    const uint8_t* Keys = Page.KeyArea();
    const size_t Stride = Page.KeyLength();
    // Keys of a number or two, the common ones, by their words.
    if (Bytes >= 8 && Bytes <= 16) {
      const TWordKeyOrder<uint64_t> Order(Key, Bytes);
      return Search([&](uint32_t M) { return Order(Keys + size_t(M - 1) * Stride); });
    }
    if (Bytes >= 4 && Bytes < 8) {
      const TWordKeyOrder<uint32_t> Order(Key, Bytes);
      return Search([&](uint32_t M) { return Order(Keys + size_t(M - 1) * Stride); });
    }
    return Search([&](uint32_t M) { return KeyOrder(Keys + size_t(M - 1) * Stride, Key, Bytes); });
  }
  return Search([&](uint32_t M) { return CompareEntry(Page, M, Key, Length); });
}

// The same search over keys Stride bytes apart where a page's bytes lie, for a find that
// builds no page object.
bool TDataCursor::SearchKeys(const uint8_t* Keys, size_t Stride, uint32_t Count, uint32_t KeyLength,
                             const uint8_t* Key, uint32_t Length, uint32_t& N) const {
  auto Search = [&](auto&& Compare) {
    return SearchEntries(Count, N,
                         [&](uint32_t M) { return Compare(Keys + size_t(M - 1) * Stride); });
  };
  const TKeyLayout& L = KeyLayout;
  const uint32_t Bytes = std::min<uint32_t>(Length, L.KeyLength);
  // Keys that compare as bytes (CompareKeys' own shortcut) are compared here without a call.
  if (L.PlainOrder(LocaleID) && Bytes <= KeyLength)
    return Search([&](const uint8_t* Entry) { return KeyOrder(Entry, Key, Bytes); });
  return Search([&](const uint8_t* Entry) { return CompareKeys(Entry, Key, Length); });
}

bool TDataCursor::IsInTransaction() const {
  return Table && Table->InTransaction();
}

bool TDataCursor::IsIndexUnique(uint32_t IndexNo) const {
  RequireTable();
  if (IndexNo >= kIndexSlotCount) return false;
  return IndexNo == 0 || Table->GetIndexDefinition(int(IndexNo)).Unique();
}

void TDataCursor::RaiseKeyViolation() const {
  std::string Name = ActiveIndexInfo().Name();
  if (Name.empty()) Name = "Primary";
  RaiseError(PELDAN_KEYVIOL, {}, Name);
}

uint32_t TDataCursor::GetTableRecordCount() const {
  RequireTable();
  return Table->GetRecordCount();
}

void TDataCursor::SetTableRecordCount(uint32_t Count) {
  RequireTable();
  Table->SetRecordCount(Count);
}

void TDataCursor::IncTableRecordCount() {
  RequireTable();
  Table->IncRecordCount();
}

void TDataCursor::DecTableRecordCount() {
  RequireTable();
  Table->DecRecordCount();
}

// ---- page searches ----

uint32_t TDataCursor::SearchPageForInsert(const TPage& Page, const uint8_t* Key) const {
  uint32_t N;
  BinarySearchPage(Page, Key, ActiveKeyLength, N);
  return Page.IsBranch() ? std::max<uint32_t>(N, 1) : N;
}

uint32_t TDataCursor::SearchPageForDelete(const TPage& Page, const uint8_t* Key) const {
  uint32_t N;
  BinarySearchPage(Page, Key, ActiveKeyLength, N);
  return std::max<uint32_t>(N, 1);
}

bool TDataCursor::SearchPageExact(const TPage& Page, const uint8_t* Key, uint32_t Length,
                                  uint32_t& N) const {
  const bool Found = BinarySearchPage(Page, Key, Length, N);
  N = std::max<uint32_t>(N, 1);
  return Found && Page.IsLeaf();
}

bool TDataCursor::SearchPage(const TPage& Page, const uint8_t* Key, bool Nearest, uint32_t& N,
                             uint32_t& Position) const {
  bool Found = BinarySearchPage(Page, Key, ActiveKeyLength, N);
  if (Page.IsLeaf() && !Found && Nearest && N < Page.GetKeyCount())
    ++N;
  else
    N = std::max<uint32_t>(N, 1);
  Found = Found && Page.IsLeaf();
  Position += Page.GetRecordsBefore(N);
  return Found;
}

bool TDataCursor::SearchPageInRange(const TPage& Page, const uint8_t* Key, bool Nearest,
                                    uint32_t& N, uint32_t& Position) const {
  CheckSearchable(Page);
  const uint32_t Count = Page.GetKeyCount();
  bool Found = false;
  N = 1;
  for (uint32_t I = 1; I <= Count; ++I) {
    if (CompareEntry(Page, I, RangeEndKey.data(), ActiveKeyLength) > 0) break;
    const int C = CompareEntry(Page, I, Key, ActiveKeyLength);
    if (Page.IsLeaf() && C == 0) {
      N = I;
      Found = true;
      break;
    }
    if (C > 0) {
      if (Page.IsLeaf() && Nearest) N = I;
      break;
    }
    N = I;
  }
  Position += Page.GetRecordsBefore(N);
  return Found;
}

bool TDataCursor::SearchPageLowerBound(const TPage& Page, const uint8_t* Key, uint32_t& N,
                                       uint32_t* Position) const {
  bool Found = BinarySearchPage(Page, Key, ActiveKeyLength, N);
  bool AtLeast = true;
  if (Page.IsLeaf() && !Found) {
    // N is the last entry below the key: the next one is the first not below it.
    if (N < Page.GetKeyCount())
      ++N;
    else
      AtLeast = false;
  }
  N = std::max<uint32_t>(N, 1);
  if (Position) *Position += Page.GetRecordsBefore(N);
  return AtLeast;
}

bool TDataCursor::SearchPageFloor(const TPage& Page, const uint8_t* Key, uint32_t& N,
                                  uint32_t* Position) const {
  BinarySearchPage(Page, Key, ActiveKeyLength, N);
  const bool AtMost = N >= 1 || Page.IsBranch();
  N = std::max<uint32_t>(N, 1);
  if (Position) *Position += Page.GetRecordsBefore(N);
  return AtMost;
}

bool TDataCursor::SearchPageFirst(const TPage& Page, uint32_t& N, uint32_t& Position) const {
  CheckSearchable(Page);
  (void)Position;  // nothing lies before the first entry
  N = 1;
  return true;
}

bool TDataCursor::SearchPageLast(const TPage& Page, uint32_t& N, uint32_t& Position) const {
  CheckSearchable(Page);
  N = Page.GetKeyCount();
  Position += Page.GetRecordsBefore(N);
  return true;
}

bool TDataCursor::SearchPageByPosition(const TPage& Page, uint32_t Target, uint32_t& N,
                                       uint32_t& Position) const {
  CheckSearchable(Page);
  const uint32_t Count = Page.GetKeyCount();
  if (Page.IsLeaf()) {
    if (Target >= Position && Target - Position < Count) {
      N = Target - Position + 1;
      Position = Target;
      return true;
    }
    N = Target < Position ? 1 : Count;
    Position += N - 1;
    return false;
  }
  for (N = 1; N < Count; ++N) {
    const uint32_t Below = Page.GetEntryCount(N);
    if (Target < Position || Target - Position < Below) return Target >= Position;
    Position += Below;
  }
  return Target >= Position && Target - Position < Page.GetEntryCount(Count);
}

// ---- descents ----

// Reads the root and walks down choosing with Search; Visit gets the pinned leaf. Retry when a
// page read met a change of the file.
template <class TVisit>
TDataCursor::TWalkResult TDataCursor::DescendOnce(const TPageSearch& Search, uint32_t& N,
                                                  uint32_t& Position, TVisit&& Visit) {
  N = 0;
  Position = 1;
  if (GetRootPage() == 0) return TWalkResult::NotFound;
  THeldPage Page(GetRootIndexPage());
  if (!Page) return TWalkResult::Retry;
  for (uint32_t Depth = 1;; ++Depth) {
    const bool Found = Search(*Page.Get(), N, Position);
    if (Page->IsLeaf()) {
      Visit(*Page.Get());
      return Found ? TWalkResult::Found : TWalkResult::NotFound;
    }
    if (Depth >= MaxPathLevels) RaiseIndexCorrupt();
    const uint32_t Child = Page->GetEntryReference(N);
    Page.Reset(ReadIndexPage(Child));
    if (!Page) return TWalkResult::Retry;
    const uint8_t Kind = Page->GetPageKind();
    if (Kind != pkBranch && Kind != pkLeaf) RaiseIndexCorrupt();
  }
}

TDataCursor::TWalkResult TDataCursor::DescendTree(const TPageSearch& Search, TPage& Leaf,
                                                  uint32_t& N, uint32_t& Position) {
  for (;;) {
    const TWalkResult R =
        DescendOnce(Search, N, Position, [&](const TPage& Page) { Leaf.Assign(Page); });
    if (R != TWalkResult::Retry) return R;
  }
}

bool TDataCursor::CollectKeysInLeaf(const uint8_t* Start, const TKeyRange& Range,
                                    std::vector<uint32_t>& Records, std::size_t Limit,
                                    bool& Complete) {
  Complete = false;
  if (GetRootPage() == 0) {
    Complete = true;
    return true;
  }
  const std::size_t Before = Records.size();
  bool Fits = true;
  uint32_t N = 0, Position = 1;
  // One capture besides this: the search stays within std::function's own storage.
  struct {
    const uint8_t* Start;
    bool AtLeast = false;
  } Bound{Start};
  bool& AtLeast = Bound.AtLeast;
  const TWalkResult R = DescendOnce(
      [this, &Bound](const TPage& Page, uint32_t& E, uint32_t&) {
        return Bound.AtLeast = SearchPageLowerBound(Page, Bound.Start, E, nullptr);
      },
      N, Position,
      [&](const TPage& Leaf) {
        // The leaves are read pinned where they lie; anything unexpected on the way is left
        // to the general walk, which tells a stale page from a damaged one.
        const TPage* Page = &Leaf;
        THeldPage Held;
        // Every key passed is compared twice: where one memcmp orders the keys, without a call.
        const bool Plain = KeyLayout.PlainOrder(LocaleID);
        const uint32_t Longest = KeyLayout.KeyLength;
        auto Compare = [&](const uint8_t* A, const uint8_t* B, uint32_t Length) {
          return Plain ? CompareKeyBytes(A, B, std::min(Length, Longest))
                       : CompareKeys(A, B, Length);
        };
        uint32_t E = AtLeast ? N : Leaf.GetKeyCount() + 1;
        for (;;) {
          const uint32_t Count = Page->GetKeyCount();
          const uint8_t* Prior = nullptr;
          for (const uint32_t First = E; E <= Count; ++E) {
            const uint8_t* Key = Page->GetEntryKey(E);
            if (E > First && Compare(Key, Prior, ActiveKeyLength) <= 0) RaiseIndexCorrupt();
            Prior = Key;
            if (Range.HighLength > 0) {
              const int C = Compare(Key, Range.High.data(), Range.HighLength);
              if (C > 0 || (C == 0 && !Range.HighInclusive)) {
                Complete = true;
                return;
              }
            }
            if (Range.LowLength == 0 || Range.LowInclusive ||
                Compare(Key, Range.Low.data(), Range.LowLength) > 0) {
              if (Records.size() - Before >= Limit) {
                Fits = false;
                Complete = true;
                return;
              }
              Records.push_back(Page->GetEntryReference(E));
            }
          }
          const uint32_t Link = Page->GetNextPage();
          if (Link == 0) {
            Complete = true;
            return;
          }
          THeldPage Next(ReadIndexPage(Link));
          if (!Next || Next->GetPageKind() != pkLeaf || Next->GetKeyCount() == 0 ||
              Next->GetPriorPage() != uint32_t(Page->BufferNo()) ||
              (Count > 0 &&
               CompareKeys(Next->GetEntryKey(1), Page->GetEntryKey(Count), ActiveKeyLength) <= 0))
            return;
          Held = std::move(Next);
          Page = Held.Get();
          E = 1;
        }
      });
  if (R == TWalkResult::Retry) Complete = false;
  if (!Complete) Records.resize(Before);
  return Fits;
}

TDataCursor::TWalkResult TDataCursor::DescendToPosition(uint32_t Target, TPage& Leaf, uint32_t& N,
                                                        uint32_t& Position) {
  return DescendTree([&](const TPage& Page, uint32_t& M,
                         uint32_t& At) { return SearchPageByPosition(Page, Target, M, At); },
                     Leaf, N, Position);
}

bool TDataCursor::FindKeyExact(const uint8_t* Key) {
  for (int Attempt = 0; Attempt <= MaxInPlaceRetries; ++Attempt) {
    const TInPlace R = FindInPlace(Key, false, false);
    if (R == TInPlace::Retry) continue;
    if (R != TInPlace::Undecided) return R == TInPlace::Found;
    break;
  }
  for (;;) {
    uint32_t N, Position;
    const TWalkResult R =
        DescendOnce([&](const TPage& Page, uint32_t& M,
                        uint32_t&) { return SearchPageExact(Page, Key, ActiveKeyLength, M); },
                    N, Position, [](const TPage&) {});
    if (R != TWalkResult::Retry) return R == TWalkResult::Found;
  }
}

namespace {

uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// One page as a find searches it: a page of the cache, or a fixed-length page's bytes where the
// index file keeps them, entries Stride bytes apart, each its key, reference and (branches of an
// index with statistics) subtree count.
struct TPageView {
  const TPage* Page = nullptr;
  const uint8_t* Keys = nullptr;
  size_t Stride = 0;
  uint32_t KeyLength = 0;
  uint32_t Count = 0;
  uint8_t Kind = 0;
  bool Counts = false;

  bool IsLeaf() const { return Kind == pkLeaf || Kind == pkRootLeaf; }

  void Decoded(const TPage& P) {
    Page = &P;
    Keys = P.KeyArea();
    Stride = P.KeyLength();
    KeyLength = P.KeyLength();
    Count = P.GetKeyCount();
    Kind = P.GetPageKind();
  }

  // False for anything but a sound page of the kind the walk expects there that holds its
  // entries at full length: the cache's load then tells damage from a compressed leaf.
  bool Kept(const uint8_t* Bytes, uint32_t PageSize, const TIndexDefinition& D, bool Root) {
    if (PageSize < kPageHeaderSize) return false;
    Kind = Bytes[0];
    Count = uint32_t(Bytes[1] | Bytes[2] << 8);
    if (Root ? Kind != pkRootBranch && Kind != pkRootLeaf : Kind != pkBranch && Kind != pkLeaf)
      return false;
    KeyLength = D.KeyLength();
    if (Count == 0 || KeyLength > kMaxKeyLength + kKeySuffixLength) return false;
    if (IsLeaf() && D.Compression() != icNone) return false;
    Counts = !IsLeaf() && !D.NoKeyStatistics();
    Stride = KeyLength + (Counts ? 8u : 4u);
    if (uint64_t(Count) * Stride > PageSize - kPageHeaderSize) return false;
    Keys = Bytes + kPageHeaderSize;
    return true;
  }

  const uint8_t* Key(uint32_t N) const { return Keys + size_t(N - 1) * Stride; }
  uint32_t Reference(uint32_t N) const {
    return Page ? Page->GetEntryReference(N) : Get32(Key(N) + KeyLength);
  }
  uint32_t RecordsBefore(uint32_t N) const {
    if (Page) return Page->GetRecordsBefore(N);
    if (N == 0) return 0;
    if (IsLeaf()) return N - 1;
    uint32_t Sum = 0;
    if (Counts)
      for (uint32_t E = 1; E < N; ++E) Sum += Get32(Key(E) + KeyLength + 4);
    return Sum;
  }
};

}  // namespace

// The walk of DescendOnce with SearchPage's choices, without a page object for a page that is
// not in the cache: most finds meet pages the cache holds no longer, and decoding one costs
// far more than the few comparisons a search makes in it. A page that is not kept, or does not
// look as the walk expects, comes through the cache instead, whose load and checks then raise
// what they raise for it. The read lock is taken for each kept page as a cached read takes it.
TDataCursor::TInPlace TDataCursor::FindInPlace(const uint8_t* Key, bool Nearest, bool Place) {
  if (!Table || ActiveIndex >= kIndexSlotCount || !KeyLayout.Loaded) return TInPlace::Undecided;
  TIndexFile& File = Table->IndexFile();
  // Enciphered spans hold the bytes as stored, not the page.
  if (File.Encrypted() || File.InMemory()) return TInPlace::Undecided;
  uint32_t PageNo = GetRootPage();
  if (PageNo == 0) return TInPlace::Undecided;
  const TIndexDefinition& D = File.GetIndexDefinition(ActiveIndex);
  const uint32_t PageSize = File.BufferSize();
  uint32_t Position = 1;
  for (uint32_t Depth = 1;; ++Depth) {
    bool Sound = false, Changed = false;
    const uint8_t* Bytes = File.KeptUnitForRead(this, int32_t(PageNo), Sound, &Changed);
    if (Changed) return TInPlace::Retry;
    TPageView V;
    THeldPage Held;
    if (!Bytes || !V.Kept(Bytes, PageSize, D, Depth == 1)) {
      Held.Reset(Depth == 1 ? GetRootIndexPage() : ReadIndexPage(PageNo));
      if (!Held) return TInPlace::Retry;
      if (Depth > 1 && Held->GetPageKind() != pkBranch && Held->GetPageKind() != pkLeaf)
        RaiseIndexCorrupt();
      CheckSearchable(*Held.Get());
      V.Decoded(*Held.Get());
    }
    uint32_t N = 0;
    bool Found = SearchKeys(V.Keys, V.Stride, V.Count, V.KeyLength, Key, ActiveKeyLength, N);
    const bool Leaf = V.IsLeaf();
    if (Leaf && !Found && Nearest && N < V.Count)
      ++N;
    else
      N = std::max<uint32_t>(N, 1);
    Found = Found && Leaf;
    if (Place) Position += V.RecordsBefore(N);
    if (!Leaf) {
      if (Depth >= MaxPathLevels) RaiseIndexCorrupt();
      PageNo = V.Reference(N);
      continue;
    }
    if (!Place) return Found ? TInPlace::Found : TInPlace::NotFound;
    const uint8_t* Entry = V.Key(N);
    const uint32_t Reference = V.Reference(N);
    const bool Acceptable =
        Found &&
        (!RangeActive || (CompareKeys(Entry, RangeStartKey.data(), ActiveKeyLength) >= 0 &&
                          CompareKeys(Entry, RangeEndKey.data(), ActiveKeyLength) <= 0)) &&
        (!FiltersActive || VisibleBitmap.GetBit(Reference));
    // A nearest find that must step on from here needs the leaf copied.
    if (!Acceptable) return Nearest ? TInPlace::Undecided : TInPlace::NotFound;
    const uint32_t Length = std::min<uint32_t>(V.KeyLength, RangeKeySize);
    PendingLeaf.Page = PageNo;
    PendingLeaf.Index = ActiveIndex;
    PendingLeaf.Slot = Reference;
    PendingLeaf.KeyLength = Length;
    std::memcpy(PendingLeaf.Key.data(), Entry, Length);
    CurrentPageCounted = false;
    PageEntry = N;
    RecordNumber = Position;
    PhysicalRecordNumber = Reference;
    Bof = false;
    Eof = false;
    return TInPlace::Found;
  }
}

bool TDataCursor::KeyExists(const uint8_t* Key) {
  return FindKeyExact(Key);
}

bool TDataCursor::FindRecordKeyInIndex(const uint8_t* Key, uint32_t RecordNo) {
  for (;;) {
    // The key a branch entry promises its child starts with.
    std::vector<uint8_t> Promised;
    bool Sound = true;
    uint32_t N, Position;
    const TWalkResult R = DescendOnce(
        [&](const TPage& Page, uint32_t& M, uint32_t&) {
          CheckSearchable(Page);
          if (!Promised.empty() &&
              std::memcmp(Page.GetEntryKey(1), Promised.data(), Promised.size()) != 0)
            Sound = false;
          if (Page.IsLeaf())
            return SearchPageExact(Page, Key, ActiveKeyLength, M) &&
                   Page.GetEntryReference(M) == RecordNo;
          M = SearchPageForDelete(Page, Key);
          Promised.assign(Page.GetEntryKey(M), Page.GetEntryKey(M) + ActiveKeyLength);
          return false;
        },
        N, Position, [](const TPage&) {});
    if (R != TWalkResult::Retry) return Sound && R == TWalkResult::Found;
  }
}

// ---- steps ----

// A neighbour that does not fit is damage, unless the file changed since this cursor last
// looked: then its copy of the leaf is merely out of date and the caller starts again.
TDataCursor::TWalkResult TDataCursor::StaleOrCorrupt() const {
  if (TableChanged()) return TWalkResult::Retry;
  RaiseIndexCorrupt();
}

// Keys of a sound index are distinct, so every step must find a greater key (a smaller one
// going back): a damaged tree then ends in 8965 instead of leading a walk round in circles.
TDataCursor::TWalkResult TDataCursor::StepOnce(TPage& Page, uint32_t& N, uint32_t& Position,
                                               bool Forward, bool& Moved) {
  const uint32_t Count = Page.GetKeyCount();
  const int Direction = Forward ? 1 : -1;
  if (Forward ? N < Count : N > 1 && N <= Count) {
    const uint32_t To = Forward ? N + 1 : N - 1;
    if (CompareKeys(Page.GetEntryKey(To), Page.GetEntryKey(N), ActiveKeyLength) * Direction <= 0)
      RaiseIndexCorrupt();
    N = To;
    Position += Direction;
    Moved = true;
    return TWalkResult::Found;
  }
  const uint32_t Link = Forward ? Page.GetNextPage() : Page.GetPriorPage();
  if (Link == 0) return TWalkResult::NotFound;
  THeldPage Next(ReadIndexPage(Link));
  if (!Next) return TWalkResult::Retry;
  const uint32_t Here = uint32_t(Page.BufferNo());
  if (Next->GetPageKind() != pkLeaf || Next->GetKeyCount() == 0 ||
      (Forward ? Next->GetPriorPage() : Next->GetNextPage()) != Here)
    return StaleOrCorrupt();
  const uint32_t To = Forward ? 1 : Next->GetKeyCount();
  if (Count > 0 &&
      CompareKeys(Next->GetEntryKey(To),
                  Page.GetEntryKey(std::min(std::max<uint32_t>(N, 1), Count)), ActiveKeyLength) *
              Direction <=
          0)
    return StaleOrCorrupt();
  Page.Assign(*Next.Get());
  N = To;
  Position += Direction;
  Moved = true;
  return TWalkResult::Found;
}

TDataCursor::TWalkResult TDataCursor::StepWhile(TPage& Page, uint32_t& N, uint32_t& Position,
                                                bool Forward, bool InRange, bool Visible,
                                                bool& Moved) {
  Moved = false;
  for (;;) {
    const TWalkResult R = StepOnce(Page, N, Position, Forward, Moved);
    if (R != TWalkResult::Found) return R;
    if (InRange) {
      const int C = Forward ? CompareEntry(Page, N, RangeEndKey.data(), ActiveKeyLength)
                            : -CompareEntry(Page, N, RangeStartKey.data(), ActiveKeyLength);
      if (C > 0) return TWalkResult::NotFound;
    }
    if (!Visible || VisibleBitmap.GetBit(Page.GetEntryReference(N))) return TWalkResult::Found;
  }
}

TDataCursor::TWalkResult TDataCursor::StepNext(TPage& Page, uint32_t& N, uint32_t& Position,
                                               bool& Moved) {
  return StepWhile(Page, N, Position, true, false, false, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepPrior(TPage& Page, uint32_t& N, uint32_t& Position,
                                                bool& Moved) {
  return StepWhile(Page, N, Position, false, false, false, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepNextInRange(TPage& Page, uint32_t& N, uint32_t& Position,
                                                      bool& Moved) {
  return StepWhile(Page, N, Position, true, true, false, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepPriorInRange(TPage& Page, uint32_t& N, uint32_t& Position,
                                                       bool& Moved) {
  return StepWhile(Page, N, Position, false, true, false, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepNextVisibleInRange(TPage& Page, uint32_t& N,
                                                             uint32_t& Position, bool& Moved) {
  return StepWhile(Page, N, Position, true, true, true, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepPriorVisibleInRange(TPage& Page, uint32_t& N,
                                                              uint32_t& Position, bool& Moved) {
  return StepWhile(Page, N, Position, false, true, true, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepNextVisible(TPage& Page, uint32_t& N, uint32_t& Position,
                                                      bool& Moved) {
  return StepWhile(Page, N, Position, true, false, true, Moved);
}

TDataCursor::TWalkResult TDataCursor::StepPriorVisible(TPage& Page, uint32_t& N, uint32_t& Position,
                                                       bool& Moved) {
  return StepWhile(Page, N, Position, false, false, true, Moved);
}

// ---- changes ----

// Under the write lock a page that cannot be had is damage.
TPage* TDataCursor::ReadTreePage(uint32_t PageNo) {
  TPage* Page = ReadIndexPage(PageNo);
  if (!Page) RaiseIndexCorrupt();
  return Page;
}

// Walks from the root to the leaf for Key with Search, keeping every page of the way pinned in
// Path (level 1 the root) and the entries chosen in PathPages and PathEntries. Nothing changes.
void TDataCursor::StartChangePath(TTreePath& Path) {
  Path.clear();
  // Room for a deep tree at once, not a reallocation per level.
  Path.reserve(8);
  // Only the levels of the last path can hold anything: a descent sets each level before it
  // is read, and stands no deeper than the levels it set.
  const uint32_t Used = std::min<uint32_t>(PathDepth, MaxPathLevels);
  ZeroLevels(PathPages, Used);
  ZeroLevels(PathEntries, Used);
  PathDepth = 1;
  TPage* Root = GetRootIndexPage();
  if (!Root) RaiseIndexCorrupt();
  Path.emplace_back(Root);
}

void TDataCursor::EnterPathLevel(uint32_t PageNo, uint32_t Entry) {
  // As the three steps check it: a tree deeper than the path holds is damaged.
  if (PathDepth < 1 || PathDepth >= MaxPathLevels) RaiseIndexCorrupt();
  PathPages[PathDepth - 1u] = PageNo;
  PathEntries[PathDepth - 1u] = Entry;
  ++PathDepth;
}

void TDataCursor::DescendForChange(const uint8_t* Key, bool ForInsert, TTreePath& Path) {
  StartChangePath(Path);
  for (;;) {
    TPage& Page = *Path.back().Get();
    if (Page.IsLeaf()) return;
    // SearchPageForInsert's and SearchPageForDelete's answers without their calls.
    uint32_t N = 0;
    BinarySearchPage(Page, Key, ActiveKeyLength, N);
    if (!ForInsert || Page.IsBranch()) N = std::max<uint32_t>(N, 1);
    if (!EnterLevel(PathDepth, PathPages, PathEntries, uint32_t(Page.BufferNo()), N))
      RaiseIndexCorrupt();
    // ReadTreePage's read, the table being there since the root was read.
    TPage* Child = Table->GetIndexPage(this, ActiveIndex, Page.GetEntryReference(N));
    if (!Child) RaiseIndexCorrupt();
    Path.emplace_back(Child);
    const uint8_t Kind = Path.back()->GetPageKind();
    if (Kind != pkBranch && Kind != pkLeaf) RaiseIndexCorrupt();
  }
}

int TDataCursor::EntryOrder(const TPage& Page, uint32_t N, const uint8_t* Key) const {
  const TKeyLayout& L = KeyLayout;
  const uint32_t Bytes = std::min<uint32_t>(ActiveKeyLength, L.KeyLength);
  if (L.PlainOrder(LocaleID) && Bytes <= Page.KeyLength())
    // The same sign as KeyOrder's, which stays with its one caller, the search, inlined.
    return CompareKeyBytes(Page.GetEntryKey(N), Key, Bytes);
  return CompareEntry(Page, N, Key, ActiveKeyLength);
}

void TDataCursor::DescendForRemove(const uint8_t* Key, TTreePath& Path) {
  StartChangePath(Path);
  TRemoveHint* Hint = ActiveIndex < RemoveHints.size() ? &RemoveHints[ActiveIndex] : nullptr;
  const bool Try = Hint && Hint->Near;
  for (uint32_t Level = 0;; ++Level) {
    TPage& Page = *Path.back().Get();
    if (Page.IsLeaf()) return;
    const uint32_t PageNo = uint32_t(Page.BufferNo());
    // The entry the last removal took here is the one a search picks when Key sorts from its
    // key up to the next one's: two comparisons instead of a search.
    uint32_t N = 0;
    if (Try && Level < RemoveHintLevels && Hint->Pages[Level] == PageNo) {
      const uint32_t E = Hint->Entries[Level], Count = Page.GetKeyCount();
      if (E >= 1 && E <= Count && (E == 1 || EntryOrder(Page, E, Key) <= 0) &&
          (E == Count || EntryOrder(Page, E + 1, Key) > 0))
        N = E;
    }
    if (N == 0) N = SearchPageForDelete(Page, Key);
    if (Hint && Level < RemoveHintLevels) {
      Hint->Pages[Level] = PageNo;
      Hint->Entries[Level] = N;
    }
    EnterPathLevel(PageNo, N);
    Path.emplace_back(ReadTreePage(Page.GetEntryReference(N)));
    const uint8_t Kind = Path.back()->GetPageKind();
    if (Kind != pkBranch && Kind != pkLeaf) RaiseIndexCorrupt();
  }
}

// The key of the parent's path entry follows a new first key, up while it is entry 1.
void TDataCursor::UpdateParentKey(TTreePath& Path, uint32_t Level, const uint8_t* Key) {
  for (uint32_t Up = Level; Up > 1; --Up) {
    uint32_t& Entry = PathEntries[Up - 2];
    if (Entry == 0) Entry = 1;
    Path[Up - 2]->SetEntryKey(Entry, Key);
    if (Entry != 1) return;
  }
}

void TDataCursor::AddKey(const uint8_t* Key, uint32_t RecordNo) {
  RequireTable();
  if (GetRootPage() == 0) {
    THeldPage Page(AllocIndexPage());
    if (!Page) RaiseIndexCorrupt();
    Page->SetPageKind(pkRootLeaf);
    PutEntry(*Page.Get(), 0, EntryOf(Key, ActiveKeyLength, RecordNo, 0));
    SetRootPage(uint32_t(Page->BufferNo()));
    if (TrackInsertedKey) InsertedKey = {ActiveIndex, uint32_t(Page->BufferNo()), 1, 1};
    return;
  }
  TChangePath Held(*this);
  TTreePath& Path = Held.Path;
  DescendForChange(Key, true, Path);
  TPage& Leaf = *Path.back().Get();
  const uint32_t After = SearchPageForInsert(Leaf, Key);
  InsertAt(Path, After, Key, RecordNo);
}

void TDataCursor::InsertAt(TTreePath& Path, uint32_t After, const uint8_t* Key, uint32_t RecordNo) {
  // The keys before the new one: its position in the index, as a search would count it.
  uint32_t Before = 0;
  for (uint32_t Level = 1; Level < Path.size(); ++Level) {
    if (TrackInsertedKey) Before += Path[Level - 1]->GetRecordsBefore(PathEntries[Level - 1]);
    Path[Level - 1]->IncEntryCount(PathEntries[Level - 1]);
  }
  InsertIntoPage(Path, uint32_t(Path.size()), After, Key, RecordNo, 0);
  if (!TrackInsertedKey) return;
  // A split that moved the entry to the new page leaves it to a search.
  const TPage& Leaf = *Path.back().Get();
  const uint32_t Entry = After + 1;
  if (Entry <= Leaf.GetKeyCount() && Leaf.GetEntryReference(Entry) == RecordNo)
    InsertedKey = {ActiveIndex, uint32_t(Leaf.BufferNo()), Entry, 1 + Before + After};
}

bool TDataCursor::DescendToAppendAtEnd(const uint8_t* Key, uint32_t Root, TTreePath& Path,
                                       uint32_t& After) {
  const uint8_t Index = ActiveIndex < AppendEndMisses.size() ? ActiveIndex : 0;
  uint8_t& Misses = AppendEndMisses[Index];
  // Keys out of order lately: the end is tried again only now and then.
  if (Misses >= 2 && (++AppendEndSkips & 63) != 0) return false;
  if (!TakeAppendEndHint(Root, Path)) {
    StartChangePath(Path);
    for (;;) {
      TPage& Page = *Path.back().Get();
      const uint32_t Last = Page.GetKeyCount();
      if (Last == 0) break;
      if (Page.IsLeaf()) {
        KeepAppendEndHint(Path);
        break;
      }
      EnterPathLevel(uint32_t(Page.BufferNo()), Last);
      Path.emplace_back(ReadTreePage(Page.GetEntryReference(Last)));
      const uint8_t Kind = Path.back()->GetPageKind();
      if (Kind != pkBranch && Kind != pkLeaf) RaiseIndexCorrupt();
    }
  }
  if (!Path.empty()) {
    const TPage& Leaf = *Path.back().Get();
    const uint32_t Last = Leaf.GetKeyCount();
    // Only a key above the last one: an equal key's place is left to the search.
    if (Leaf.IsLeaf() && Last > 0 && EntryOrder(Leaf, Last, Key) < 0) {
      After = Last;
      Misses = 0;
      return true;
    }
  }
  if (Misses < 2) ++Misses;
  Path.clear();
  return false;
}

bool TDataCursor::TakeAppendEndHint(uint32_t Root, TTreePath& Path) {
  if (ActiveIndex >= AppendEndHints.size()) return false;
  TAppendEndHint& H = AppendEndHints[ActiveIndex];
  if (H.Levels == 0) return false;
  const uint32_t Levels = H.Levels;
  // Dropped now and kept again below only when every level still holds.
  H.Levels = 0;
  if (H.Table != Table || H.Root == 0 || H.Root != Root || H.Pages[0] != H.Root) return false;
  TBufferedFile& File = Table->IndexFile();
  Path.clear();
  // As StartChangePath leaves them: only the levels entered below hold anything.
  const uint32_t Used = std::min<uint32_t>(PathDepth, MaxPathLevels);
  ZeroLevels(PathPages, Used);
  ZeroLevels(PathEntries, Used);
  PathDepth = 1;
  for (uint32_t Level = 0; Level < Levels; ++Level) {
    TPage* Page = H.Buffers[Level];
    if (!File.PinIfCurrent(Page, int32_t(H.Pages[Level]))) break;
    Path.emplace_back(Page);
    // The walk a descent along the last entries takes now, level by level.
    const uint32_t Count = Page->GetKeyCount();
    const uint8_t Kind = Page->GetPageKind();
    const bool Root = Kind == pkRootBranch || Kind == pkRootLeaf;
    if (Count == 0 || Page->GetNextPage() != 0 || Root != (Level == 0)) break;
    if (Level + 1 == Levels) {
      if (!Page->IsLeaf()) break;
      H.Levels = uint8_t(Levels);
      return true;
    }
    if (!Page->IsBranch() || Page->GetEntryReference(Count) != H.Pages[Level + 1]) break;
    if (!EnterLevel(PathDepth, PathPages, PathEntries, H.Pages[Level], Count)) RaiseIndexCorrupt();
  }
  Path.clear();
  return false;
}

void TDataCursor::KeepAppendEndHint(const TTreePath& Path) {
  if (ActiveIndex >= kIndexSlotCount || Path.empty() || Path.size() > MaxPathLevels) return;
  if (AppendEndHints.size() <= ActiveIndex) AppendEndHints.resize(ActiveIndex + 1u);
  TAppendEndHint& H = AppendEndHints[ActiveIndex];
  H.Table = Table;
  H.Root = GetRootPage();
  H.Levels = uint8_t(Path.size());
  for (std::size_t Level = 0; Level < Path.size(); ++Level) {
    H.Buffers[Level] = Path[Level].Get();
    H.Pages[Level] = uint32_t(Path[Level]->BufferNo());
  }
}

bool TDataCursor::FindInsertPlace(const uint8_t* Key, TPreparedInsert& Place) {
  Place.Index = ActiveIndex;
  Place.Root = GetRootPage();
  Place.Path.clear();
  if (Place.Root == 0) return false;
  // A key past the last one of the index has no equal.
  const bool AtEnd = DescendToAppendAtEnd(Key, Place.Root, Place.Path, Place.After);
  if (!AtEnd) {
    DescendForChange(Key, true, Place.Path);
    Place.After = SearchPageForInsert(*Place.Path.back().Get(), Key);
  }
  const TPage& Leaf = *Place.Path.back().Get();
  KeepPathIn(Place);
  // Kept from one row to the next at the same length: a copy, not a fresh fill of the vector;
  // a short key as two overlapping words, without the call.
  const uint32_t Length = ActiveKeyLength;
  uint8_t* To = Place.Key.data();
  if (Place.Key.size() != Length) {
    Place.Key.assign(Key, Key + Length);
  } else if (Length >= 8 && Length <= 16) {
    std::memcpy(To, Key, 8);
    std::memcpy(To + Length - 8, Key + Length - 8, 8);
  } else if (Length >= 4 && Length < 8) {
    std::memcpy(To, Key, 4);
    std::memcpy(To + Length - 4, Key + Length - 4, 4);
  } else {
    std::memcpy(To, Key, Length);
  }
  return !AtEnd && Place.After > 0 && CompareEntry(Leaf, Place.After, Key, ActiveKeyLength) == 0;
}

void TDataCursor::KeepPathIn(TPreparedInsert& Place) const {
  // A path of a few levels in arrays of many: copying them whole cost more than the insert.
  const uint32_t Levels = std::min<uint32_t>(PathDepth, MaxPathLevels);
  Place.Depth = PathDepth;
  // A few levels in one fixed-size move: those past Levels are zero, and nothing reads them.
  if (Levels <= 4) {
    std::memcpy(Place.Pages.data(), PathPages.data(), 4 * sizeof(uint32_t));
    std::memcpy(Place.Entries.data(), PathEntries.data(), 4 * sizeof(uint32_t));
    return;
  }
  std::copy_n(PathPages.begin(), Levels, Place.Pages.begin());
  std::copy_n(PathEntries.begin(), Levels, Place.Entries.begin());
}

void TDataCursor::TakePathOf(const TPreparedInsert& Place) {
  const uint32_t Levels = std::min<uint32_t>(Place.Depth, MaxPathLevels);
  const uint32_t Held = std::min<uint32_t>(PathDepth, MaxPathLevels);
  std::copy_n(Place.Pages.begin(), Levels, PathPages.begin());
  std::copy_n(Place.Entries.begin(), Levels, PathEntries.begin());
  if (Held > Levels) {
    std::fill(PathPages.begin() + Levels, PathPages.begin() + Held, 0u);
    std::fill(PathEntries.begin() + Levels, PathEntries.begin() + Held, 0u);
  }
  PathDepth = Place.Depth;
}

void TDataCursor::AddKeyAt(TPreparedInsert* Place, const uint8_t* Key, uint32_t RecordNo) {
  // The place found by the unique check holds while its pages stay pinned and only other
  // trees changed since; anything else takes a fresh descent.
  if (!Place || Place->Path.empty() || Place->Index != ActiveIndex ||
      Place->Root != GetRootPage() || Place->Key.size() != ActiveKeyLength ||
      CompareKeyBytes(Place->Key.data(), Key, ActiveKeyLength) != 0) {
    const uint32_t Root = GetRootPage();
    if (Root == 0) {
      AddKey(Key, RecordNo);
      return;
    }
    TChangePath Held(*this);
    uint32_t After = 0;
    // DescendToAppendAtEnd's own skip of an index whose keys came out of order lately, taken
    // here without its call: a random secondary key takes it on nearly every insert.
    const uint8_t Index = ActiveIndex < AppendEndMisses.size() ? ActiveIndex : 0;
    const bool Skip = AppendEndMisses[Index] >= 2 && ((AppendEndSkips + 1u) & 63) != 0;
    if (Skip) ++AppendEndSkips;
    if (Skip || !DescendToAppendAtEnd(Key, Root, Held.Path, After)) {
      DescendForChange(Key, true, Held.Path);
      // SearchPageForInsert's answer for the leaf, without its call.
      const TPage& Leaf = *Held.Path.back().Get();
      BinarySearchPage(Leaf, Key, ActiveKeyLength, After);
      if (Leaf.IsBranch()) After = std::max<uint32_t>(After, 1);
    }
    InsertAt(Held.Path, After, Key, RecordNo);
    return;
  }
  RequireTable();
  // A key past the last one of the index, where no placement needs its position: a new last
  // entry of the last leaf, as a batch appends it.
  const TPage& Leaf = *Place->Path.back().Get();
  if (!TrackInsertedKey && Leaf.IsLeaf() && Place->After == Leaf.GetKeyCount() &&
      Leaf.GetNextPage() == 0 && Place->Path.size() == Place->Depth) {
    AppendKeyAtEnd(*Place, Key, RecordNo);
    Place->Path.clear();
    return;
  }
  TakePathOf(*Place);
  InsertAt(Place->Path, Place->After, Key, RecordNo);
  Place->Path.clear();
}

void TDataCursor::InsertIntoPage(TTreePath& Path, uint32_t Level, uint32_t After,
                                 const uint8_t* Key, uint32_t Reference, uint32_t Count) {
  TPage& Page = *Path[Level - 1].Get();
  PutEntry(Page, After, Key, Reference, Count);
  const bool Root = Page.GetPageKind() == pkRootBranch || Page.GetPageKind() == pkRootLeaf;
  if (After == 0 && !Root) UpdateParentKey(Path, Level, Page.GetEntryKey(1));
  if (!Page.IsOverflowing()) return;

  THeldPage Right(AllocIndexPage());
  if (!Right) RaiseIndexCorrupt();
  // A key past the end of the last leaf (keys appended in order) starts the next leaf alone:
  // halving would leave every leaf of a bulk load half empty for good.
  const bool AtEnd = Page.IsLeaf() && After + 1 == Page.GetKeyCount() && Page.GetNextPage() == 0;
  SplitPage(Page, *Right.Get(), AtEnd ? Page.GetKeyCount() - 1 : 0);
  const uint32_t LeftNo = uint32_t(Page.BufferNo()), RightNo = uint32_t(Right->BufferNo());
  const uint8_t* RightKey = Right->GetEntryKey(1);
  if (Root) {
    // A root splits only where a descent starts; anywhere else the tree is beyond repair.
    if (Level != 1) RaiseError(PELDAN_TABLEFULL);
    THeldPage NewRoot(AllocIndexPage());
    if (!NewRoot) RaiseIndexCorrupt();
    NewRoot->SetPageKind(pkRootBranch);
    const uint8_t* LeftKey = Page.GetEntryKey(1);
    PutEntry(*NewRoot.Get(), 0, EntryOf(LeftKey, ActiveKeyLength, LeftNo, Page.GetRecordCount()));
    PutEntry(*NewRoot.Get(), 1,
             EntryOf(RightKey, ActiveKeyLength, RightNo, Right->GetRecordCount()));
    SetRootPage(uint32_t(NewRoot->BufferNo()));
    return;
  }
  if (Level < 2) RaiseIndexCorrupt();
  TPage& Parent = *Path[Level - 2].Get();
  const uint32_t Entry = PathEntries[Level - 2];
  Parent.SetEntryCount(Entry, Page.GetRecordCount());
  InsertIntoPage(Path, Level - 1, Entry, RightKey, RightNo, Right->GetRecordCount());
}

void TDataCursor::SplitPage(TPage& Left, TPage& Right, uint32_t KeepLeft) {
  const uint32_t Count = Left.GetKeyCount();
  const uint32_t Keep = KeepLeft > 0 && KeepLeft < Count ? KeepLeft : (Count + 1) / 2;
  const uint8_t Kind = Left.IsBranch() ? pkBranch : pkLeaf;
  Left.SetPageKind(Kind);
  Right.SetPageKind(Kind);
  if (Left.IsCompressedLeaf()) {
    // The upper half is copied over in order, then cut from the back, each entry's packed
    // size counted as it goes.
    for (uint32_t N = Keep + 1; N <= Count; ++N)
      PutEntry(Right, Right.GetKeyCount(), Left.GetEntryKey(N), Left.GetEntryReference(N),
               Left.GetEntryCount(N));
    while (Left.GetKeyCount() > Keep) DropEntry(Left, Left.GetKeyCount());
  } else {
    // Entries stored at full length have no packed size to keep: the upper half goes over in
    // one move.
    Left.MoveEntriesTo(Right, Keep);
  }

  const uint32_t LeftNo = uint32_t(Left.BufferNo()), RightNo = uint32_t(Right.BufferNo());
  const uint32_t OldNext = Left.GetNextPage();
  if (OldNext != 0) {
    THeldPage Next(ReadTreePage(OldNext));
    Next->SetPriorPage(RightNo);
  }
  Right.SetNextPage(OldNext);
  Right.SetPriorPage(LeftNo);
  Left.SetNextPage(RightNo);

  if (!Left.IsCompressedLeaf()) return;
  // Packed sizes differ by entry: even out until both halves fit.
  const uint32_t Room = Left.PageSize() - kPageHeaderSize;
  if (Right.GetPackedSize() > Room) {
    while (Right.GetPackedSize() > Room && Right.GetKeyCount() > 1)
      PutEntry(Left, Left.GetKeyCount(), TakeEntry(Right, 1));
  } else {
    while (Left.GetPackedSize() > Room && Left.GetKeyCount() > 1)
      PutEntry(Right, 0, TakeEntry(Left, Left.GetKeyCount()));
  }
  if (Left.GetPackedSize() > Room || Right.GetPackedSize() > Room) RaiseIndexCorrupt();
}

void TDataCursor::RemoveKey(const uint8_t* Key) {
  RequireTable();
  // An index without a root has no key to remove: the descent's start refuses it as damage.
  TChangePath Held(*this);
  TTreePath& Path = Held.Path;
  DescendForRemove(Key, Path);
  TPage& Leaf = *Path.back().Get();
  // Only an entry that carries the key goes; anything else would cut a stranger's key. The
  // search's own equality says so, without comparing the entry a second time. The key after
  // the last one removed from this leaf stands at its entry now: tried first.
  const uint32_t Depth = uint32_t(Path.size()) - 1;
  TRemoveHint* Hint = ActiveIndex < RemoveHints.size() && Depth < RemoveHintLevels
                          ? &RemoveHints[ActiveIndex]
                          : nullptr;
  const uint32_t LeafNo = uint32_t(Leaf.BufferNo());
  uint32_t N = 0;
  const bool SameLeaf = Hint && Hint->Pages[Depth] == LeafNo;
  const uint32_t LastEntry = SameLeaf ? Hint->Entries[Depth] : 0;
  if (SameLeaf && Hint->Near && LastEntry >= 1 && LastEntry <= Leaf.GetKeyCount() &&
      EntryOrder(Leaf, LastEntry, Key) == 0)
    N = LastEntry;
  if (N == 0 && (!BinarySearchPage(Leaf, Key, ActiveKeyLength, N) || N < 1)) RaiseIndexCorrupt();
  if (Hint) {
    Hint->Near = SameLeaf && N + 1 >= LastEntry && N <= LastEntry + 1;
    Hint->Pages[Depth] = LeafNo;
    Hint->Entries[Depth] = N;
  }
  // The keys before the removed one: the position of the key that takes its place.
  uint32_t Before = 0;
  for (uint32_t Level = 1; Level < Path.size(); ++Level) {
    if (TrackRemovedKey) Before += Path[Level - 1]->GetRecordsBefore(PathEntries[Level - 1]);
    Path[Level - 1]->DecEntryCount(PathEntries[Level - 1]);
  }
  const uint32_t Count = Leaf.GetKeyCount();
  RemoveFromPage(Path, uint32_t(Path.size()), N);
  // The leaf stays where it was unless it emptied; the key after the removed one now stands
  // at its entry, or first in the next leaf.
  if (!TrackRemovedKey || Count <= 1) return;
  if (N < Count)
    FollowingKey = {ActiveIndex, uint32_t(Leaf.BufferNo()), N, 1 + Before + N - 1};
  else if (const uint32_t Next = Leaf.GetNextPage())
    FollowingKey = {ActiveIndex, Next, 1, 1 + Before + N - 1};
}

void TDataCursor::RemoveKeysInOrder(const uint8_t* Keys, size_t Stride,
                                    const std::vector<uint32_t>& Order, size_t& Removed) {
  RequireTable();
  const size_t Count = Order.size();
  while (Removed < Count) {
    TChangePath Held(*this);
    TTreePath& Path = Held.Path;
    const uint8_t* Key = Keys + size_t(Order[Removed]) * Stride;
    DescendForRemove(Key, Path);
    TPage& Leaf = *Path.back().Get();
    uint32_t N = 0;
    if (!BinarySearchPage(Leaf, Key, ActiveKeyLength, N) || N < 1) RaiseIndexCorrupt();
    // The keys after it that this leaf holds go on the same way down: a leaf that keeps a key
    // keeps its place, and the pages above it stay as they were but for their counts.
    for (;;) {
      for (uint32_t Level = 1; Level < Path.size(); ++Level)
        Path[Level - 1]->DecEntryCount(PathEntries[Level - 1]);
      const uint32_t Left = Leaf.GetKeyCount();
      RemoveFromPage(Path, uint32_t(Path.size()), N);
      ++Removed;
      if (Left <= 1 || Removed == Count) break;
      Key = Keys + size_t(Order[Removed]) * Stride;
      // The next key in order most often stands where the last one did.
      if (N <= Leaf.GetKeyCount() && EntryOrder(Leaf, N, Key) == 0) continue;
      if (!BinarySearchPage(Leaf, Key, ActiveKeyLength, N) || N < 1) break;
    }
  }
  // The hints describe a single removal's place, which these no longer are.
  if (ActiveIndex < RemoveHints.size()) RemoveHints[ActiveIndex].Near = false;
}

void TDataCursor::ReplaceKey(const uint8_t* OldKey, const uint8_t* NewKey, uint32_t RecordNo) {
  RemoveKey(OldKey);
  AddKey(NewKey, RecordNo);
}

// Joins the neighbours of Page on its level and gives it back to the free chain.
void TDataCursor::UnlinkAndFree(TPage& Page) {
  const uint32_t Prior = Page.GetPriorPage(), Next = Page.GetNextPage();
  if (Prior != 0) {
    THeldPage P(ReadTreePage(Prior));
    P->SetNextPage(Next);
  }
  if (Next != 0) {
    THeldPage P(ReadTreePage(Next));
    P->SetPriorPage(Prior);
  }
  Page.SetPriorPage(0);
  Page.SetNextPage(0);
  FreeIndexPageSlot(Page);
}

void TDataCursor::RemoveFromPage(TTreePath& Path, uint32_t Level, uint32_t N) {
  TPage& Page = *Path[Level - 1].Get();
  const bool WasFirst = N == 1;
  Page.UpdatePackedSize(N, false);
  Page.DeleteEntry(N);
  const uint8_t Kind = Page.GetPageKind();
  const uint32_t Count = Page.GetKeyCount();

  if (Kind == pkRootLeaf || Kind == pkRootBranch) {
    if (Count == 0) {
      FreeIndexPageSlot(Page);
      SetRootPage(0);
    } else if (Kind == pkRootBranch && Count == 1) {
      CollapseRoot(Page);
    }
    return;
  }
  if (Level < 2) RaiseIndexCorrupt();
  if (Count == 0) {
    // An empty page leaves its level and its parent.
    UnlinkAndFree(Page);
    RemoveFromPage(Path, Level - 1, PathEntries[Level - 2]);
    return;
  }
  if (WasFirst) UpdateParentKey(Path, Level, Page.GetEntryKey(1));
  if (Kind == pkBranch && Count < Page.GetMaxEntries() / 2) RebalanceBranch(Path, Level);
}

// A root branch with one child gives way to it, as often as that holds.
void TDataCursor::CollapseRoot(TPage& Root) {
  THeldPage Old;
  TPage* Current = &Root;
  for (uint32_t Depth = 1; Current->IsBranch() && Current->GetKeyCount() == 1; ++Depth) {
    if (Depth >= MaxPathLevels) RaiseIndexCorrupt();
    THeldPage Child(ReadTreePage(Current->GetEntryReference(1)));
    const uint8_t Kind = Child->GetPageKind();
    if (Kind != pkBranch && Kind != pkLeaf) RaiseIndexCorrupt();
    Child->SetPageKind(Kind == pkBranch ? pkRootBranch : pkRootLeaf);
    Child->SetPriorPage(0);
    Child->SetNextPage(0);
    SetRootPage(uint32_t(Child->BufferNo()));
    FreeIndexPageSlot(*Current);
    Old = std::move(Child);
    Current = Old.Get();
  }
}

void TDataCursor::RebalanceBranch(TTreePath& Path, uint32_t Level) {
  TPage& Page = *Path[Level - 1].Get();
  TPage& Parent = *Path[Level - 2].Get();
  const uint32_t P = PathEntries[Level - 2];
  const uint32_t Siblings = Parent.GetKeyCount();
  // The only child of its parent keeps what it has: its level neighbours belong to others.
  if (Siblings <= 1) return;
  const uint32_t Max = Page.GetMaxEntries();
  const uint32_t PageNo = uint32_t(Page.BufferNo());
  if (P > 1) {
    THeldPage Left(ReadTreePage(Parent.GetEntryReference(P - 1)));
    if (Left->GetPageKind() != pkBranch || Left->GetNextPage() != PageNo) RaiseIndexCorrupt();
    const uint32_t Total = Left->GetKeyCount() + Page.GetKeyCount();
    if (Total < Max) {
      while (Page.GetKeyCount() > 0) PutEntry(*Left.Get(), Left->GetKeyCount(), TakeEntry(Page, 1));
      const uint32_t Next = Page.GetNextPage();
      Left->SetNextPage(Next);
      if (Next != 0) {
        THeldPage After(ReadTreePage(Next));
        After->SetPriorPage(uint32_t(Left->BufferNo()));
      }
      Page.SetPriorPage(0);
      Page.SetNextPage(0);
      FreeIndexPageSlot(Page);
      Parent.SetEntryCount(P - 1, Left->GetRecordCount());
      RemoveFromPage(Path, Level - 1, P);
      return;
    }
    const uint32_t KeepLeft = (Total + 1) / 2;
    while (Left->GetKeyCount() > KeepLeft)
      PutEntry(Page, 0, TakeEntry(*Left.Get(), Left->GetKeyCount()));
    Parent.SetEntryKey(P, Page.GetEntryKey(1));
    Parent.SetEntryCount(P, Page.GetRecordCount());
    Parent.SetEntryCount(P - 1, Left->GetRecordCount());
    return;
  }
  THeldPage Right(ReadTreePage(Parent.GetEntryReference(P + 1)));
  if (Right->GetPageKind() != pkBranch || Right->GetPriorPage() != PageNo) RaiseIndexCorrupt();
  const uint32_t Total = Right->GetKeyCount() + Page.GetKeyCount();
  if (Total < Max) {
    while (Page.GetKeyCount() > 0) PutEntry(*Right.Get(), 0, TakeEntry(Page, Page.GetKeyCount()));
    const uint32_t Prior = Page.GetPriorPage();
    Right->SetPriorPage(Prior);
    if (Prior != 0) {
      THeldPage Before(ReadTreePage(Prior));
      Before->SetNextPage(uint32_t(Right->BufferNo()));
    }
    Page.SetPriorPage(0);
    Page.SetNextPage(0);
    FreeIndexPageSlot(Page);
    Parent.SetEntryKey(P + 1, Right->GetEntryKey(1));
    Parent.SetEntryCount(P + 1, Right->GetRecordCount());
    RemoveFromPage(Path, Level - 1, P);
    return;
  }
  const uint32_t KeepHere = Total / 2;
  while (Page.GetKeyCount() < KeepHere)
    PutEntry(Page, Page.GetKeyCount(), TakeEntry(*Right.Get(), 1));
  Parent.SetEntryCount(P, Page.GetRecordCount());
  Parent.SetEntryKey(P + 1, Right->GetEntryKey(1));
  Parent.SetEntryCount(P + 1, Right->GetRecordCount());
}

// ---- verification ----

bool TDataCursor::VerifyIndexPage(uint32_t PageNo, const uint8_t* ExpectedKey,
                                  uint32_t ExpectedCount, uint64_t* KeyCount) {
  RequireTable();
  // A page met twice means a damaged tree; walking it again could take forever.
  std::vector<bool> Seen(size_t(Table->GetIndexPageCount()) + 1);
  uint64_t Keys = 0;
  // A caller counting the keys compares the whole count itself; below the root the statistics
  // are checked all the same.
  const bool Sound = VerifyPage(PageNo, ExpectedKey, ExpectedCount, KeyCount ? 0 : 1, Seen, Keys);
  if (KeyCount) *KeyCount = Keys;
  return Sound;
}

bool TDataCursor::VerifyPage(uint32_t PageNo, const uint8_t* ExpectedKey, uint32_t ExpectedCount,
                             uint32_t Depth, std::vector<bool>& Seen, uint64_t& Keys) {
  const bool CountHere = Depth > 0;
  Depth = std::max<uint32_t>(Depth, 1);
  if (Depth > MaxPathLevels || PageNo >= Seen.size() || Seen[PageNo]) return false;
  Seen[PageNo] = true;
  THeldPage Page;
  try {
    Page.Reset(ReadIndexPage(PageNo));
    if (!Page || Page->GetKeyCount() == 0) return false;
  } catch (const EPELDANEngineError&) {
    return false;
  }
  const uint32_t Count = Page->GetKeyCount();
  if (ExpectedKey && std::memcmp(Page->GetEntryKey(1), ExpectedKey, ActiveKeyLength) != 0)
    return false;
  uint64_t Sum = 0;
  if (Page->IsBranch()) {
    for (uint32_t N = 1; N <= Count; ++N) {
      if (!VerifyPage(Page->GetEntryReference(N), Page->GetEntryKey(N), Page->GetEntryCount(N),
                      Depth + 1, Seen, Keys))
        return false;
      Sum += Page->GetEntryCount(N);
    }
  } else {
    const uint32_t Records = Table->GetPhysicalRecordCount();
    for (uint32_t N = 1; N <= Count; ++N) {
      const uint32_t Reference = Page->GetEntryReference(N);
      if (Reference < 1 || Reference > Records) return false;
    }
    Sum = Count;
    Keys += Count;
  }
  return ActiveIndexInfo().NoKeyStatistics() || !CountHere || Sum == ExpectedCount;
}

}  // namespace peldan
