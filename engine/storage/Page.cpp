#include "engine/storage/Page.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <type_traits>

#include "engine/storage/DataEngine.h"
#include "engine/storage/IndexFile.h"
#include "engine/support/Keys.h"

namespace peldan {

namespace {

// Key pieces may be empty, and an index without keys has no key storage at all.
void Copy(uint8_t* Target, const uint8_t* Source, size_t Count) {
  if (Count) std::memcpy(Target, Source, Count);
}

void Subtract(uint32_t& Total, uint32_t Size) {
  Total = Total >= Size ? Total - Size : 0;
}

uint16_t Get16(const uint8_t* P) {
  return uint16_t(P[0] | P[1] << 8);
}
uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}
void Put16(uint8_t* P, uint16_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
void Put32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}

}  // namespace

// A page keeps its entries unpacked: its bytes are sized only when it needs them, not filled
// at the page size first.
TPage::TPage(TIndexFile* Owner) : TBuffer(Owner, 0), FFile(Owner), FPageSize(Owner->BufferSize()) {
  // The size comes from the data header, where damage may leave any number: no page of a size
  // no page can have is ever taken.
  if (FPageSize < kMinIndexPageSize || FPageSize > kMaxIndexPageSize || FPageSize % 8 != 0)
    GetEngine().RaiseError(PELDAN_HEADERCORRUPT, {.Table = Owner->GetFileName()});
}

TPage::TPage(uint32_t PageSize) : TBuffer(nullptr), FPageSize(PageSize) {}

void TPage::RaiseCorrupt() const {
  if (FFile) FFile->RaiseCorrupt();
  GetEngine().RaiseError(PELDAN_INDEXCORRUPT);
}

uint32_t& TPage::EntryCountRef(uint32_t N) {
  if (FCounts.size() != FRefs.size()) FCounts.resize(FRefs.size());
  return FCounts[N - 1];
}

TPage::TLengths& TPage::LengthsRef(uint32_t N) {
  if (FLengths.size() != FRefs.size()) FLengths.resize(FRefs.size());
  return FLengths[N - 1];
}

namespace {

// CommonPrefixLength eight bytes at a time: a leaf filled in key order counts one per key.
uint32_t PrefixLength(const uint8_t* A, const uint8_t* B, uint32_t Length) {
  const uint32_t Most = Length < 254 ? Length : 254;
  uint32_t I = 0;
  for (; I + 8 <= Most; I += 8) {
    uint64_t X, Y;
    std::memcpy(&X, A + I, 8);
    std::memcpy(&Y, B + I, 8);
    if (X != Y) {
      if constexpr (std::endian::native == std::endian::little)
        return I + uint32_t(std::countr_zero(X ^ Y)) / 8;
      else
        return I + uint32_t(std::countl_zero(X ^ Y)) / 8;
    }
  }
  while (I < Most && A[I] == B[I]) ++I;
  return I;
}

}  // namespace

void TPage::Grow() {
  const size_t Count = FRefs.size();
  if (Count < FRefs.capacity()) return;
  // Doubling would leave most pages with room for twice what they can hold; a page holds at
  // most its maximum plus the one entry that makes it split (compressed leaves may go on).
  const size_t Most = size_t(GetMaxEntries()) + 1;
  const size_t Want = Count < Most ? std::min(std::max<size_t>(2 * Count, 8), Most) : 2 * Count;
  FRefs.reserve(Want);
  FKeys.reserve(Want * FKeyLength);
  if (!FCounts.empty()) FCounts.reserve(Want);
  if (!FLengths.empty()) FLengths.reserve(Want);
}

void TPage::ClearEntries() {
  FRefs.clear();
  FCounts.clear();
  FLengths.clear();
  FKeys.clear();
  FKeyCount = 0;
  FPackedSize = 0;
}

void TPage::SetKeyParameters(uint16_t KeyLength, bool Unique, uint8_t Compression,
                             bool NoKeyStatistics) {
  ClearEntries();
  FKeyLength = KeyLength;
  FUnique = Unique;
  FCompression = Compression;
  FNoKeyStatistics = NoKeyStatistics;
}

void TPage::Assign(const TBuffer& Source) {
  const auto* S = dynamic_cast<const TPage*>(&Source);
  if (!S) {
    TBuffer::Assign(Source);
    return;
  }
  SetSize(S->Size());
  TBuffer::Assign(Source);
  FKeyLength = S->FKeyLength;
  FUnique = S->FUnique;
  FCompression = S->FCompression;
  FNoKeyStatistics = S->FNoKeyStatistics;
  FDamaged = S->FDamaged;
  FKind = S->FKind;
  FKeyCount = S->FKeyCount;
  FPriorPage = S->FPriorPage;
  FNextPage = S->FNextPage;
  FPackedSize = S->FPackedSize;
  FRefs = S->FRefs;
  FCounts = S->FCounts;
  FLengths = S->FLengths;
  FKeys = S->FKeys;
}

void TPage::Clear(int32_t Slot) {
  FDamaged = false;
  SetSize(0);
  FKind = 0;
  FPriorPage = FNextPage = 0;
  if (FFile && Slot >= 0 && Slot < int32_t(kIndexSlotCount)) {
    const TIndexDefinition& D = FFile->GetIndexDefinition(Slot);
    SetKeyParameters(D.KeyLength(), D.Unique(), D.Compression(), D.NoKeyStatistics());
  } else if (FFile) {
    SetKeyParameters(0, false, icNone, false);
  } else {
    ClearEntries();
  }
  MarkClean();
}

bool TPage::EqualsBuffer(const TBuffer& Other) const {
  const auto* O = dynamic_cast<const TPage*>(&Other);
  if (!O) return false;
  if (FKind != O->FKind || FKeyCount != O->FKeyCount || FPriorPage != O->FPriorPage ||
      FNextPage != O->FNextPage || FKeyLength != O->FKeyLength || FKeys != O->FKeys ||
      FRefs != O->FRefs || !TBuffer::EqualsBuffer(Other))
    return false;
  for (uint32_t N = 1; N <= FRefs.size(); ++N)
    if (EntryCountOf(N) != O->EntryCountOf(N)) return false;
  return true;
}

// Header ---------------------------------------------------------------------------------------

void TPage::SetPageKind(uint8_t Kind) {
  FKind = Kind;
  MarkDirty();
}

void TPage::SetKeyCount(uint16_t Count) {
  FKeyCount = Count;
  if (FKind != pkTextParams) {
    FRefs.resize(Count);
    if (!FCounts.empty()) FCounts.resize(Count);
    if (!FLengths.empty()) FLengths.resize(Count);
    FKeys.resize(size_t(Count) * FKeyLength);
    if (Count == 0) FPackedSize = 0;
  }
  MarkDirty();
}

void TPage::SetPriorPage(uint32_t Page) {
  FPriorPage = Page;
  MarkDirty();
}

void TPage::SetNextPage(uint32_t Page) {
  FNextPage = Page;
  MarkDirty();
}

void TPage::SetFullSize() {
  if (FPageSize > kPageHeaderSize) SetSize(int32_t(FPageSize - kPageHeaderSize));
  MarkDirty();
}

// Entries --------------------------------------------------------------------------------------

void TPage::SetEntryKey(uint32_t N, const uint8_t* KeyBytes) {
  CheckEntry(N);
  if (FKeyLength) std::memmove(Key(N), KeyBytes, FKeyLength);
  MarkDirty();
}

void TPage::SetEntryReference(uint32_t N, uint32_t Value) {
  CheckEntry(N);
  FRefs[N - 1] = Value;
  MarkDirty();
}

const uint8_t* TPage::OutsideKeys(const uint8_t* KeyBytes, std::vector<uint8_t>& Held) const {
  const std::less<const uint8_t*> Before;
  if (Before(KeyBytes, FKeys.data()) || !Before(KeyBytes, FKeys.data() + FKeys.size()))
    return KeyBytes;
  Held.assign(KeyBytes, KeyBytes + FKeyLength);
  return Held.data();
}

void TPage::InsertEntry(const uint8_t* KeyBytes, uint32_t& N) {
  if (N > FRefs.size() || FRefs.size() >= 0xFFFF) RaiseCorrupt();
  std::vector<uint8_t> Held;
  KeyBytes = OutsideKeys(KeyBytes, Held);
  // Grow's own test first, without the call: a page grows on a few of its inserts only.
  if (FRefs.size() >= FRefs.capacity()) Grow();
  FRefs.insert(FRefs.begin() + N, 0);
  if (!FCounts.empty()) FCounts.insert(FCounts.begin() + N, 0);
  if (!FLengths.empty()) FLengths.insert(FLengths.begin() + N, TLengths{});
  const auto At = FKeys.begin() + ptrdiff_t(size_t(N) * FKeyLength);
  FKeys.insert(At, KeyBytes, KeyBytes + FKeyLength);
  ++FKeyCount;
  ++N;
  MarkDirty();
}

void TPage::MoveEntriesTo(TPage& Target, uint32_t Keep) {
  const size_t Count = FRefs.size(), Had = Target.FRefs.size();
  if (&Target == this || Keep > Count || Count != FKeyCount || Had != Target.FKeyCount ||
      Target.FKeyLength != FKeyLength || IsCompressedLeaf() || Target.IsCompressedLeaf() ||
      Had + (Count - Keep) > 0xFFFF || FKeys.size() != Count * FKeyLength ||
      (!FCounts.empty() && FCounts.size() != Count))
    RaiseCorrupt();
  const size_t Moved = Count - Keep, Total = Had + Moved;
  // All room first: nothing below can fail half-way. As much as Grow would keep for a page
  // that fills up again.
  const size_t Room = std::max<size_t>(Total, size_t(Target.GetMaxEntries()) + 1);
  Target.FRefs.reserve(Room);
  Target.FKeys.reserve(Room * FKeyLength);
  const bool Counts = Target.IsBranch() && !Target.FNoKeyStatistics;
  if (Counts || !Target.FCounts.empty()) Target.FCounts.reserve(Room);
  if (!Target.FLengths.empty()) Target.FLengths.reserve(Room);

  Target.FRefs.insert(Target.FRefs.end(), FRefs.begin() + ptrdiff_t(Keep), FRefs.end());
  Target.FKeys.insert(Target.FKeys.end(), FKeys.begin() + ptrdiff_t(Keep * FKeyLength),
                      FKeys.end());
  if (Counts) {
    // As setting each entry's count would: the counts before it made up first.
    Target.FCounts.resize(Had);
    if (FCounts.empty())
      Target.FCounts.resize(Total);
    else
      Target.FCounts.insert(Target.FCounts.end(), FCounts.begin() + ptrdiff_t(Keep), FCounts.end());
  } else if (!Target.FCounts.empty()) {
    Target.FCounts.resize(Total);
  }
  if (!Target.FLengths.empty()) Target.FLengths.resize(Total);
  Target.FKeyCount = uint16_t(Total);
  Target.FPackedSize = 0;
  Target.MarkDirty();

  FRefs.resize(Keep);
  FKeys.resize(Keep * FKeyLength);
  if (!FCounts.empty()) FCounts.resize(Keep);
  if (!FLengths.empty()) FLengths.resize(Keep);
  FKeyCount = uint16_t(Keep);
  FPackedSize = 0;
  MarkDirty();
}

void TPage::AppendEntry(const uint8_t* KeyBytes, uint32_t Reference) {
  const size_t Count = FRefs.size();
  if (Count >= 0xFFFF) RaiseCorrupt();
  std::vector<uint8_t> Held;
  KeyBytes = OutsideKeys(KeyBytes, Held);
  // All room first: nothing below can fail half-way. Grow's own test without the call.
  if (Count >= FRefs.capacity()) Grow();
  if (IsCompressedLeaf()) {
    if (FLengths.size() != Count) FLengths.resize(Count);
    // As far ahead as Grow keeps the other entries' room.
    if (FLengths.capacity() == Count) FLengths.reserve(FRefs.capacity());
  }
  FRefs.push_back(Reference);
  if (!FCounts.empty()) FCounts.push_back(0);
  FKeys.insert(FKeys.end(), KeyBytes, KeyBytes + FKeyLength);
  ++FKeyCount;
  MarkDirty();
  if (!IsCompressedLeaf()) {
    if (!FLengths.empty()) FLengths.push_back(TLengths{});
    FPackedSize = 0;
    return;
  }
  // As UpdatePackedSize counts a new entry, without one after it to recount.
  const uint32_t N = uint32_t(Count) + 1;
  TLengths E;
  E.Prefix = UsesPrefix() && Count > 0 ? uint8_t(PrefixLength(Key(N - 1), Key(N), FKeyLength)) : 0;
  E.Trailing = TrailingOf(N, E.Prefix);
  FLengths.push_back(E);
  FPackedSize += EntrySize(E);
}

void TPage::ReserveEntries(size_t Count) {
  if (Count <= FRefs.capacity() && Count * FKeyLength <= FKeys.capacity() &&
      (FCounts.empty() || Count <= FCounts.capacity()) &&
      (FLengths.empty() || Count <= FLengths.capacity()))
    return;
  FRefs.reserve(Count);
  FKeys.reserve(Count * FKeyLength);
  if (!FCounts.empty()) FCounts.reserve(Count);
  if (!FLengths.empty()) FLengths.reserve(Count);
}

void TPage::AppendEntries(const uint8_t* Keys, const uint32_t* References, uint32_t Count) {
  if (Count == 0) return;
  const size_t Had = FRefs.size();
  if (IsCompressedLeaf() || Had + Count > 0xFFFF) RaiseCorrupt();
  std::vector<uint8_t> Held;
  // The keys may be this page's own, which the room made below moves.
  const std::less<const uint8_t*> Before;
  if (!Before(Keys, FKeys.data()) && Before(Keys, FKeys.data() + FKeys.size())) {
    Held.assign(Keys, Keys + size_t(Count) * FKeyLength);
    Keys = Held.data();
  }
  // All room first: nothing below can fail half-way.
  ReserveEntries(Had + Count);
  for (uint32_t I = 0; I < Count; ++I) FRefs.push_back(References[I]);
  for (uint32_t I = 0; !FCounts.empty() && I < Count; ++I) FCounts.push_back(0);
  for (uint32_t I = 0; !FLengths.empty() && I < Count; ++I) FLengths.push_back(TLengths{});
  FKeys.insert(FKeys.end(), Keys, Keys + size_t(Count) * FKeyLength);
  FKeyCount = uint16_t(FKeyCount + Count);
  FPackedSize = 0;
  MarkDirty();
}

void TPage::DeleteEntry(uint32_t& N) {
  CheckEntry(N);
  FRefs.erase(FRefs.begin() + (N - 1));
  if (!FCounts.empty()) FCounts.erase(FCounts.begin() + (N - 1));
  if (!FLengths.empty()) FLengths.erase(FLengths.begin() + (N - 1));
  auto At = FKeys.begin() + ptrdiff_t(size_t(N - 1) * FKeyLength);
  FKeys.erase(At, At + FKeyLength);
  --FKeyCount;
  if (N > FKeyCount) N = FKeyCount;
  if (FKeyCount == 0) FPackedSize = 0;
  MarkDirty();
}

uint32_t TPage::GetEntryCount(uint32_t N) const {
  if (!IsBranch()) return 1;
  CheckEntry(N);
  return EntryCountOf(N);
}

void TPage::SetEntryCount(uint32_t N, uint32_t Count) {
  if (!IsBranch() || FNoKeyStatistics) return;
  CheckEntry(N);
  EntryCountRef(N) = Count;
  MarkDirty();
}

uint32_t TPage::GetRecordCount() const {
  if (!IsBranch()) return FKeyCount;
  uint32_t Sum = 0;
  for (uint32_t C : FCounts) Sum += C;
  return Sum;
}

uint32_t TPage::GetRecordsBefore(uint32_t N) const {
  if (N == 0) return 0;
  if (!IsBranch()) return N - 1;
  // Four sums at once: each descent adds up the counts of every branch page on its way.
  const size_t Count = std::min<size_t>(N - 1, FCounts.size());
  const uint32_t* C = FCounts.data();
  uint32_t S0 = 0, S1 = 0, S2 = 0, S3 = 0;
  size_t I = 0;
  for (; I + 4 <= Count; I += 4) {
    S0 += C[I];
    S1 += C[I + 1];
    S2 += C[I + 2];
    S3 += C[I + 3];
  }
  for (; I < Count; ++I) S0 += C[I];
  return S0 + S1 + S2 + S3;
}

// Packed sizes ---------------------------------------------------------------------------------

uint32_t TPage::EntrySize(TLengths E) const {
  switch (FCompression) {
    case icDuplicateByte:
      return FKeyLength - E.Prefix + 5u;
    case icTrailingByte:
      return FKeyLength - E.Trailing + 5u;
    case icFull:
      return FKeyLength - E.Prefix - E.Trailing + 6u;
    default:
      return FKeyLength + 4u;
  }
}

uint32_t TPage::CalcPackedSize() const {
  if (!IsCompressedLeaf()) return 0;
  uint32_t Sum = 0;
  for (uint32_t N = 1; N <= FRefs.size(); ++N) Sum += EntrySize(LengthsOf(N));
  return Sum;
}

uint8_t TPage::PrefixOf(uint32_t N, uint32_t Previous) const {
  if (!UsesPrefix() || Previous == 0) return 0;
  return uint8_t(CommonPrefixLength(Key(Previous), Key(N), FKeyLength));
}

uint8_t TPage::TrailingOf(uint32_t N, uint8_t Prefix) const {
  if (!UsesTrailing() || FKeyLength <= Prefix) return 0;
  uint32_t Rest = FKeyLength - Prefix;
  if (FUnique) return uint8_t(TrailingZeroCount(Key(N) + FKeyLength - 1, Rest));
  // The record-ID suffix is always stored.
  if (Rest < 5) return 0;
  return uint8_t(TrailingZeroCount(Key(N) + FKeyLength - 1 - kKeySuffixLength, Rest - 4));
}

void TPage::UpdateLeafPackedSize(uint32_t N, bool Inserting) {
  CheckEntry(N);
  TLengths& E = LengthsRef(N);
  const uint32_t Count = uint32_t(FRefs.size());
  if (Inserting) {
    E.Prefix = PrefixOf(N, N - 1);
    E.Trailing = TrailingOf(N, E.Prefix);
    FPackedSize += EntrySize(E);
    if (N < Count && UsesPrefix()) {
      TLengths& F = FLengths[N];
      Subtract(FPackedSize, EntrySize(F));
      F.Prefix = PrefixOf(N + 1, N);
      if (FCompression == icFull) F.Trailing = TrailingOf(N + 1, F.Prefix);
      FPackedSize += EntrySize(F);
    }
  } else {
    Subtract(FPackedSize, EntrySize(E));
    if (N < Count && UsesPrefix()) {
      TLengths& F = FLengths[N];
      Subtract(FPackedSize, EntrySize(F));
      F.Prefix = N > 1 ? uint8_t(CommonPrefixLength(Key(N - 1), Key(N + 1), FKeyLength)) : 0;
      if (FCompression == icFull) F.Trailing = TrailingOf(N + 1, F.Prefix);
      FPackedSize += EntrySize(F);
    }
  }
  MarkDirty();
}

// Unpacking ------------------------------------------------------------------------------------

namespace {

// Copies the fixed-length entries of Count entries Stride bytes apart: the keys into one run
// of Length-byte keys, their references (and subtree counts) beside them. A page is loaded
// again each time it falls out of the decoded-page cache, so this is the price of most
// descents. Keys move eight bytes at a time, each copy running on into the next entry's bytes
// (its reference follows, and the next key is written over the spill); the last entry is
// copied exactly, and so are keys under four bytes, where a word would run past the last key.
template <uint32_t Words, bool WithCounts>
uint32_t GatherWords(uint8_t* Keys, uint32_t* Refs, uint32_t* Counts, const uint8_t* Data,
                     uint32_t Count, uint32_t Length, uint32_t Stride) {
  uint32_t N = 0;
  for (; N + 1 < Count; ++N, Keys += Length, Data += Stride) {
    for (uint32_t W = 0; W < Words; ++W) std::memcpy(Keys + 8 * W, Data + 8 * W, 8);
    Refs[N] = Get32(Data + Length);
    if constexpr (WithCounts) Counts[N] = Get32(Data + Length + 4);
  }
  return N;
}

// Body(std::integral_constant<uint32_t, Words>) for keys of 4 to 32 bytes, by the eight-byte
// words they span; 0 (no entry done) for any other length.
template <class F>
uint32_t ByKeyWords(uint32_t Length, F&& Body) {
  switch (Length < 4 ? 0 : (Length + 7) / 8) {
    case 1:
      return Body(std::integral_constant<uint32_t, 1>{});
    case 2:
      return Body(std::integral_constant<uint32_t, 2>{});
    case 3:
      return Body(std::integral_constant<uint32_t, 3>{});
    case 4:
      return Body(std::integral_constant<uint32_t, 4>{});
    default:
      return 0;
  }
}

template <bool WithCounts>
uint32_t GatherFast(uint8_t* Keys, uint32_t* Refs, uint32_t* Counts, const uint8_t* Data,
                    uint32_t Count, uint32_t Length, uint32_t Stride) {
  return ByKeyWords(Length, [&](auto Words) {
    return GatherWords<Words(), WithCounts>(Keys, Refs, Counts, Data, Count, Length, Stride);
  });
}

void GatherEntries(uint8_t* Keys, uint32_t* Refs, uint32_t* Counts, const uint8_t* Data,
                   uint32_t Count, uint32_t Length, uint32_t Stride) {
  uint32_t N = Counts ? GatherFast<true>(Keys, Refs, Counts, Data, Count, Length, Stride)
                      : GatherFast<false>(Keys, Refs, Counts, Data, Count, Length, Stride);
  for (; N < Count; ++N) {
    const uint8_t* E = Data + size_t(N) * Stride;
    Copy(Keys + size_t(N) * Length, E, Length);
    Refs[N] = Get32(E + Length);
    if (Counts) Counts[N] = Get32(E + Length + 4);
  }
}

}  // namespace

void TPage::LoadFromDisk(const uint8_t* Source) {
  FDamaged = true;  // until it has unpacked
  // The entry vectors keep their length from the page this object held before: each is sized
  // once below and written over in full, so they are not emptied (and zero-filled) first.
  FCounts.clear();
  FLengths.clear();
  FKeyCount = 0;
  FPackedSize = 0;
  SetSize(0);
  FKind = 0;
  FPriorPage = FNextPage = 0;
  MarkClean();
  if (FPageSize < kPageHeaderSize) {
    ClearEntries();
    RaiseCorrupt();
  }

  std::vector<uint8_t> Plain;
  const uint8_t* Bytes = Source;
  if (FFile && FFile->Encrypted()) {
    Plain.assign(Source, Source + FPageSize);
    FFile->DecryptBuffer(Plain.data(), FPageSize);
    Bytes = Plain.data();
  }

  const uint8_t Kind = Bytes[0];
  const uint16_t Count = Get16(Bytes + 1);
  const uint8_t* Data = Bytes + kPageHeaderSize;
  const uint32_t Room = FPageSize - kPageHeaderSize;
  try {
    if (Kind > pkTextParams) RaiseCorrupt();
    FKind = Kind;
    FPriorPage = Get32(Bytes + 3);
    FNextPage = Get32(Bytes + 7);
    if (Kind == pkTextParams) {
      FRefs.clear();
      FKeys.clear();
      FKeyCount = Count;
      SetSize(int32_t(Room));
      std::memcpy(this->Data(), Data, Room);
    } else if (Count == 0) {
      FRefs.clear();
      FKeys.clear();
    } else {
      // Keys of any index are at most 4106 bytes plus the suffix: larger lengths are damage.
      if (FKeyLength > kMaxKeyLength + kKeySuffixLength) RaiseCorrupt();
      if (IsBranch() || FCompression == icNone) {
        const uint32_t Size = IsBranch() ? BranchEntrySize() : FKeyLength + 4u;
        if (uint64_t(Count) * Size > Room) RaiseCorrupt();
        FRefs.resize(Count);
        FKeys.resize(size_t(Count) * FKeyLength);
        FKeyCount = Count;
        if (IsBranch() && !FNoKeyStatistics) FCounts.resize(Count);
        GatherEntries(FKeys.data(), FRefs.data(), FCounts.empty() ? nullptr : FCounts.data(), Data,
                      Count, FKeyLength, Size);
      } else {
        FRefs.clear();
        FKeys.clear();
        UnpackLeaf(Data, Count);
      }
    }
  } catch (...) {
    ClearEntries();
    SetSize(0);
    FKind = 0;
    FPriorPage = FNextPage = 0;
    MarkClean();
    throw;
  }
  FDamaged = false;
  MarkClean();
}

void TPage::UnpackLeaf(const uint8_t* Data, uint16_t Count) {
  if (FCompression > icFull) RaiseCorrupt();
  const uint32_t L = FKeyLength;
  const uint32_t Room = FPageSize - kPageHeaderSize;
  // Every packed entry takes at least 5 (6 with both lengths) bytes: bound the count first.
  const uint32_t Least = FCompression == icFull ? 6 : 5;
  if (uint64_t(Count) * Least > Room) RaiseCorrupt();
  SetKeyCount(Count);
  FLengths.resize(Count);
  uint32_t At = 0;
  auto Take = [&](uint32_t Bytes) {
    if (Bytes > Room - At) RaiseCorrupt();
    const uint8_t* P = Data + At;
    At += Bytes;
    return P;
  };
  for (uint32_t N = 1; N <= Count; ++N) {
    TLengths& E = FLengths[N - 1];
    uint8_t* K = Key(N);
    uint32_t P = 0, T = 0;
    if (UsesPrefix()) P = *Take(1);
    if (UsesTrailing()) T = *Take(1);
    if (N == 1) P = 0;
    if (P > L || T > L || P + T > L) RaiseCorrupt();
    if (P) Copy(K, Key(N - 1), P);
    if (T == 0) {
      if (L > P) Copy(K + P, Take(L - P), L - P);
    } else if (FUnique) {
      Copy(K + P, Take(L - P - T), L - P - T);
      std::memset(K + L - T, 0, T);
    } else {
      // The dropped zeros lie before the 4-byte record-ID suffix, which is always stored.
      if (L - P < 5 || T > L - P - kKeySuffixLength) RaiseCorrupt();
      const uint32_t Stored = L - P - T - kKeySuffixLength;
      Copy(K + P, Take(Stored), Stored);
      std::memset(K + P + Stored, 0, T);
      Copy(K + L - kKeySuffixLength, Take(kKeySuffixLength), kKeySuffixLength);
    }
    FRefs[N - 1] = Get32(Take(4));
    E.Prefix = uint8_t(std::min<uint32_t>(P, 255));
    E.Trailing = uint8_t(T);
  }
  FPackedSize = CalcPackedSize();
}

// Packing --------------------------------------------------------------------------------------

namespace {

// GatherEntries' reverse for a page written out: Count entries Stride bytes apart from the run
// of Length-byte keys and their references (and subtree counts). A commit writes every page it
// changed, and a call to copy each short key cost more than the rest of the entry. Keys move
// eight bytes at a time, each copy running on into the entry's reference, written next, and at
// most three bytes into the next entry's key, written after it; the last entry is left to the
// caller to copy exactly, and so are keys under four bytes.
template <uint32_t Words, bool WithCounts>
uint32_t ScatterWords(uint8_t* Data, const uint8_t* Keys, const uint32_t* Refs,
                      const uint32_t* Counts, uint32_t Count, uint32_t Length, uint32_t Stride) {
  uint32_t N = 0;
  for (; N + 1 < Count; ++N, Keys += Length, Data += Stride) {
    for (uint32_t W = 0; W < Words; ++W) std::memcpy(Data + 8 * W, Keys + 8 * W, 8);
    Put32(Data + Length, Refs[N]);
    if constexpr (WithCounts) Put32(Data + Length + 4, Counts[N]);
  }
  return N;
}

template <bool WithCounts>
uint32_t ScatterFast(uint8_t* Data, const uint8_t* Keys, const uint32_t* Refs,
                     const uint32_t* Counts, uint32_t Count, uint32_t Length, uint32_t Stride) {
  return ByKeyWords(Length, [&](auto Words) {
    return ScatterWords<Words(), WithCounts>(Data, Keys, Refs, Counts, Count, Length, Stride);
  });
}

}  // namespace

uint32_t TPage::PackLeaf(uint8_t* Data) {
  const uint32_t L = FKeyLength;
  const uint32_t Room = FPageSize - kPageHeaderSize;
  const uint32_t Count = uint32_t(FRefs.size());
  // The prefix and trailing lengths are taken again from the keys themselves, so that a page
  // whose keys changed without a size update is still written as it reads back.
  FLengths.resize(Count);
  uint32_t Total = 0;
  for (uint32_t N = 1; N <= Count; ++N) {
    TLengths& E = FLengths[N - 1];
    E.Prefix = PrefixOf(N, N - 1);
    E.Trailing = TrailingOf(N, E.Prefix);
    Total += EntrySize(E);
  }
  if (Total > Room) RaiseCorrupt();
  FPackedSize = Total;
  uint8_t* W = Data;
  for (uint32_t N = 1; N <= Count; ++N) {
    const TLengths E = FLengths[N - 1];
    const uint8_t* K = Key(N);
    const uint32_t P = E.Prefix, T = E.Trailing;
    if (UsesPrefix()) *W++ = uint8_t(P);
    if (UsesTrailing()) *W++ = uint8_t(T);
    if (T == 0 || FUnique) {
      Copy(W, K + P, L - P - T);
      W += L - P - T;
    } else {
      const uint32_t Stored = L - P - T - kKeySuffixLength;
      Copy(W, K + P, Stored);
      W += Stored;
      Copy(W, K + L - kKeySuffixLength, kKeySuffixLength);
      W += kKeySuffixLength;
    }
    Put32(W, FRefs[N - 1]);
    W += 4;
  }
  return Total;
}

void TPage::SaveToDisk(uint8_t* Target) {
  if (FPageSize < kPageHeaderSize) RaiseCorrupt();
  const uint32_t Room = FPageSize - kPageHeaderSize;
  std::memset(Target, 0, FPageSize);
  uint8_t* Data = Target + kPageHeaderSize;
  uint32_t Packed = 0;
  if (FKind == pkTextParams) {
    if (Size() > 0) Copy(Data, this->Data(), std::min<uint32_t>(Room, uint32_t(Size())));
  } else if (!FRefs.empty()) {
    if (IsCompressedLeaf()) {
      Packed = PackLeaf(Data);
    } else {
      const uint32_t Size = IsBranch() ? BranchEntrySize() : FKeyLength + 4u;
      if (uint64_t(FRefs.size()) * Size > Room) RaiseCorrupt();
      const uint32_t Count = uint32_t(FRefs.size());
      const bool Counts = IsBranch() && !FNoKeyStatistics;
      // A page whose counts were never set writes zeros for them, through the loop below.
      const bool Whole = FKeys.size() == size_t(Count) * FKeyLength;
      uint32_t Done = 0;
      if (Whole && !Counts)
        Done =
            ScatterFast<false>(Data, FKeys.data(), FRefs.data(), nullptr, Count, FKeyLength, Size);
      else if (Whole && FCounts.size() == Count)
        Done = ScatterFast<true>(Data, FKeys.data(), FRefs.data(), FCounts.data(), Count,
                                 FKeyLength, Size);
      Data += size_t(Done) * Size;
      for (uint32_t N = Done + 1; N <= Count; ++N, Data += Size) {
        Copy(Data, Key(N), FKeyLength);
        Put32(Data + FKeyLength, FRefs[N - 1]);
        if (IsBranch() && !FNoKeyStatistics) Put32(Data + FKeyLength + 4, EntryCountOf(N));
      }
    }
  }
  Target[0] = FKind;
  Put16(Target + 1, FKeyCount);
  Put32(Target + 3, FPriorPage);
  Put32(Target + 7, FNextPage);
  Put16(Target + 11, uint16_t(Packed));
  if (FFile && FFile->Encrypted()) FFile->EncryptBuffer(Target, FPageSize);
  MarkClean();
}

}  // namespace peldan
