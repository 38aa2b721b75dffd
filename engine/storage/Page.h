#pragma once
// One index page held unpacked: the 13-byte header and its entries. Branch pages are stored at
// full length; leaf pages are packed by the index's key compression, whose packed byte size is
// kept entry by entry so that a leaf is judged full by bytes, not by count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/storage/Buffer.h"
#include "engine/storage/IndexDefinition.h"

namespace peldan {

class TIndexFile;

// The entries of a page in one array that may start past its first element: a removal moves
// the shorter side of the array, so that taking entries from the front (keys removed in key
// order) moves nothing. Elements are plain bytes or words, moved as bytes: an insert in the
// middle of a leaf, once a row for a key in random order, is one move and one copy.
template <class T>
class TPageEntries {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using iterator = T*;
  using const_iterator = const T*;

  TPageEntries() = default;
  TPageEntries(const TPageEntries& Other) { assign(Other.begin(), Other.end()); }
  TPageEntries& operator=(const TPageEntries& Other) {
    if (this != &Other) assign(Other.begin(), Other.end());
    return *this;
  }
  ~TPageEntries() { delete[] FItems; }

  size_t size() const { return FEnd - FHead; }
  bool empty() const { return FEnd == FHead; }
  size_t capacity() const { return FCapacity - FHead; }
  T* data() { return FItems + FHead; }
  const T* data() const { return FItems + FHead; }
  T& operator[](size_t I) { return FItems[FHead + I]; }
  const T& operator[](size_t I) const { return FItems[FHead + I]; }
  iterator begin() { return data(); }
  iterator end() { return FItems + FEnd; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return FItems + FEnd; }
  bool operator==(const TPageEntries& Other) const {
    return size() == Other.size() && (empty() || std::memcmp(data(), Other.data(), Bytes(size())) == 0);
  }

  void clear() { FHead = FEnd = 0; }
  void reserve(size_t Count) {
    Compact();
    if (Count > FCapacity) Reallocate(Count);
  }
  // New elements are zero.
  void resize(size_t Count) {
    Compact();
    if (Count > FCapacity) Reallocate(Count);
    if (Count > FEnd) std::memset(static_cast<void*>(FItems + FEnd), 0, Bytes(Count - FEnd));
    FEnd = Count;
  }
  void push_back(const T& Item) {
    const T Copy = Item;  // Item may lie in the array that grows
    if (FEnd == FCapacity) Grow(1);
    FItems[FEnd++] = Copy;
  }
  iterator insert(const_iterator At, const T& Item) {
    const T Copy = Item;
    T* P = Open(size_t(At - begin()), 1);
    *P = Copy;
    return P;
  }
  // First..Last must not lie in this array.
  iterator insert(const_iterator At, const T* First, const T* Last) {
    const size_t Count = size_t(Last - First);
    T* P = Open(size_t(At - begin()), Count);
    if (Count) std::memcpy(P, First, Bytes(Count));
    return P;
  }
  void assign(const T* First, const T* Last) {
    const size_t Count = size_t(Last - First);
    FHead = FEnd = 0;
    if (Count > FCapacity) Reallocate(Count);
    if (Count) std::memcpy(FItems, First, Bytes(Count));
    FEnd = Count;
  }
  void erase(const_iterator At) { erase(At, At + 1); }
  void erase(const_iterator First, const_iterator Last) {
    const size_t From = size_t(First - begin()), Count = size_t(Last - First);
    if (Count == 0) return;
    if (From < size() - From - Count) {
      // The entries before the gap are fewer: they move up to close it.
      if (From > 0) std::memmove(data() + Count, data(), Bytes(From));
      FHead += Count;
      if (FHead == FEnd) clear();
    } else {
      T* P = data() + From;
      std::memmove(P, P + Count, Bytes(size_t(end() - (P + Count))));
      FEnd -= Count;
    }
  }

 private:
  static size_t Bytes(size_t Count) { return Count * sizeof(T); }
  // Count elements opened at I, the later ones moved up; their contents are left as they were.
  T* Open(size_t I, size_t Count) {
    if (FEnd + Count > FCapacity) Grow(Count);
    T* P = data() + I;
    const size_t After = size() - I;
    if (After && Count) std::memmove(P + Count, P, Bytes(After));
    FEnd += Count;
    return P;
  }
  // Room for Count more: at least twice the size, as a vector grows.
  void Grow(size_t Count) {
    Compact();
    if (FEnd + Count > FCapacity) Reallocate(std::max(FEnd + Count, 2 * FEnd));
  }
  // The unused front goes before anything that sizes the array.
  void Compact() {
    if (FHead == 0) return;
    if (FEnd > FHead) std::memmove(FItems, FItems + FHead, Bytes(FEnd - FHead));
    FEnd -= FHead;
    FHead = 0;
  }
  // FHead is 0.
  void Reallocate(size_t Capacity) {
    T* Items = new T[Capacity];
    if (FEnd) std::memcpy(Items, FItems, Bytes(FEnd));
    delete[] FItems;
    FItems = Items;
    FCapacity = Capacity;
  }

  T* FItems = nullptr;
  size_t FHead = 0;
  size_t FEnd = 0;  // past the last element, counted from FItems
  size_t FCapacity = 0;
};

enum TPageKind : uint8_t {
  pkRootBranch = 0,
  pkBranch = 1,
  pkLeaf = 2,
  pkRootLeaf = 3,  // the root that is also the only leaf
  pkTextParams = 4,
};

class TPage : public TBuffer {
 public:
  // A page of an index file: page size, key parameters, cipher and errors come from the file.
  explicit TPage(TIndexFile* Owner);
  // A page on its own (tests, tools); damaged pages raise 8965 without a table name.
  explicit TPage(uint32_t PageSize);

  void Assign(const TBuffer& Source) override;
  // Empties the page and takes the key parameters of index slot Slot (128 and 255: none).
  void Clear(int32_t Slot = 0) override;
  // Source and Target are one whole page of PageSize bytes.
  void LoadFromDisk(const uint8_t* Source) override;
  void SaveToDisk(uint8_t* Target) override;
  bool EqualsBuffer(const TBuffer& Other) const override;

  // Key parameters as a definition gives them.
  void SetKeyParameters(uint16_t KeyLength, bool Unique, uint8_t Compression, bool NoKeyStatistics);
  uint16_t KeyLength() const { return FKeyLength; }
  bool Unique() const { return FUnique; }
  uint8_t Compression() const { return FCompression; }
  bool NoKeyStatistics() const { return FNoKeyStatistics; }
  uint32_t PageSize() const { return FPageSize; }

  // Header.
  // A page that failed to unpack stays in the cache: its readers get 8965 again, not an empty page.
  uint8_t GetPageKind() const {
    if (FDamaged) RaiseCorrupt();
    return FKind;
  }
  void SetPageKind(uint8_t Kind);
  uint16_t GetKeyCount() const {
    if (FDamaged) RaiseCorrupt();
    return FKeyCount;
  }
  bool Damaged() const { return FDamaged; }
  // Entries beyond the count are dropped; new ones are zero.
  void SetKeyCount(uint16_t Count);
  uint32_t GetPriorPage() const { return FPriorPage; }
  void SetPriorPage(uint32_t Page);
  uint32_t GetNextPage() const { return FNextPage; }
  void SetNextPage(uint32_t Page);
  uint32_t GetPackedSize() const { return FPackedSize; }

  bool IsBranch() const { return FKind == pkRootBranch || FKind == pkBranch; }
  bool IsLeaf() const { return FKind == pkLeaf || FKind == pkRootLeaf; }
  bool IsCompressedLeaf() const { return IsLeaf() && FCompression != icNone; }

  // Entries, numbered from 1; a number outside 1..count raises 8965.
  const uint8_t* GetEntryKey(uint32_t N) const {
    CheckEntry(N);
    return Key(N);
  }
  // The keys of entries 1..count one after another, KeyLength bytes each.
  const uint8_t* KeyArea() const { return FKeys.data(); }
  void SetEntryKey(uint32_t N, const uint8_t* Key);
  uint32_t GetEntryReference(uint32_t N) const {  // 0 on an empty page
    if (FRefs.empty()) return 0;
    CheckEntry(N);
    return FRefs[N - 1];
  }
  void SetEntryReference(uint32_t N, uint32_t Value);
  // Stores Key as entry N + 1 (later entries move up) and advances N to it.
  void InsertEntry(const uint8_t* Key, uint32_t& N);
  // Moves entries Keep + 1..count, in order, to the end of Target, a page of the same key
  // length: the upper part of a split in one move, references and subtree counts with them.
  // Packed sizes are not counted, so neither page may be a compressed leaf.
  void MoveEntriesTo(TPage& Target, uint32_t Keep);
  // Stores Key with Reference as a new last entry, its packed size counted: what filling a
  // leaf in key order needs of an insert, without moving any entry.
  void AppendEntry(const uint8_t* Key, uint32_t Reference);
  // Count new last entries at once, as that many AppendEntry calls would store them: Keys holds
  // their keys one after another. Not for compressed leaves, whose entries are sized one by one.
  // Allocates nothing when ReserveEntries made room for them.
  void AppendEntries(const uint8_t* Keys, const uint32_t* References, uint32_t Count);
  // Room for Count entries in all.
  void ReserveEntries(size_t Count);
  // Removes entry N; N is lowered to the new count when it is beyond it.
  void DeleteEntry(uint32_t& N);
  uint32_t GetEntryCount(uint32_t N) const;
  // Subtree counts: branch pages that keep them only.
  void SetEntryCount(uint32_t N, uint32_t Count);
  // Once per level of every key insert, inline as its removal's twin.
  void IncEntryCount(uint32_t N) {
    if (!IsBranch() || FNoKeyStatistics) return;
    CheckEntry(N);
    if (FCounts.size() == FRefs.size())
      ++FCounts[N - 1];
    else
      ++EntryCountRef(N);
    MarkDirty();
  }
  // Once per level of every key removal, inline; a page whose counts were never set sizes them.
  void DecEntryCount(uint32_t N) {
    if (!IsBranch() || FNoKeyStatistics) return;
    CheckEntry(N);
    if (FCounts.size() == FRefs.size())
      --FCounts[N - 1];
    else
      --EntryCountRef(N);
    MarkDirty();
  }
  uint32_t GetRecordCount() const;
  uint32_t GetRecordsBefore(uint32_t N) const;
  // Asked after every key insert: inline.
  uint32_t GetMaxEntries() const {
    const uint32_t Room = FPageSize > kPageHeaderSize ? FPageSize - kPageHeaderSize : 0;
    if (IsBranch() && !FNoKeyStatistics) return Room / (FKeyLength + 8u);
    return Room / (FKeyLength + 4u);
  }
  bool IsOverflowing() const {
    if (FKind == pkTextParams) return false;
    if (IsCompressedLeaf()) return FPackedSize + kPageHeaderSize > FPageSize;
    return FKeyCount > GetMaxEntries();
  }
  uint32_t CalcPackedSize() const;
  // After entry N was inserted (Inserting) or just before it is deleted. Only compressed
  // leaves count bytes: the others are done inline.
  void UpdatePackedSize(uint32_t N, bool Inserting) {
    if (!IsCompressedLeaf()) {
      FPackedSize = 0;
      return;
    }
    UpdateLeafPackedSize(N, Inserting);
  }
  uint8_t GetEntryPrefix(uint32_t N) const {
    CheckEntry(N);
    return LengthsOf(N).Prefix;
  }
  uint8_t GetEntryTrailing(uint32_t N) const {
    CheckEntry(N);
    return LengthsOf(N).Trailing;
  }

  // Full-text parameter pages: PageSize - 13 data bytes in Data().
  void SetFullSize();

 private:
  // Key itself, or a copy of it in Held when it is one of this page's own keys, which growing
  // the page or an insert moves.
  const uint8_t* OutsideKeys(const uint8_t* KeyBytes, std::vector<uint8_t>& Held) const;
  // A compressed leaf entry's prefix and trailing-zero lengths.
  struct TLengths {
    uint8_t Prefix = 0;
    uint8_t Trailing = 0;
  };

  [[noreturn]] void RaiseCorrupt() const;
  void UpdateLeafPackedSize(uint32_t N, bool Inserting);
  // Raises 8965 unless 1 <= N <= count.
  void CheckEntry(uint32_t N) const {
    if (N < 1 || N > FRefs.size()) [[unlikely]]
      RaiseCorrupt();
  }
  uint32_t EntryCountOf(uint32_t N) const { return FCounts.empty() ? 0 : FCounts[N - 1]; }
  uint32_t& EntryCountRef(uint32_t N);
  TLengths LengthsOf(uint32_t N) const { return FLengths.empty() ? TLengths{} : FLengths[N - 1]; }
  TLengths& LengthsRef(uint32_t N);
  // Room for one more entry: grown towards what a full page holds, never far past it.
  void Grow();
  uint8_t* Key(uint32_t N) { return FKeys.data() + size_t(N - 1) * FKeyLength; }
  const uint8_t* Key(uint32_t N) const { return FKeys.data() + size_t(N - 1) * FKeyLength; }
  void ClearEntries();
  bool UsesPrefix() const { return FCompression == icDuplicateByte || FCompression == icFull; }
  bool UsesTrailing() const { return FCompression == icTrailingByte || FCompression == icFull; }
  uint32_t EntrySize(TLengths E) const;
  uint32_t BranchEntrySize() const { return FKeyLength + (FNoKeyStatistics ? 4u : 8u); }
  // Prefix of entry N against entry Previous (0: none) and its trailing zero count.
  uint8_t PrefixOf(uint32_t N, uint32_t Previous) const;
  uint8_t TrailingOf(uint32_t N, uint8_t Prefix) const;
  void UnpackLeaf(const uint8_t* Bytes, uint16_t Count);
  uint32_t PackLeaf(uint8_t* Bytes);

  TIndexFile* FFile = nullptr;
  uint32_t FPageSize;
  uint16_t FKeyLength = 0;
  bool FUnique = false;
  uint8_t FCompression = icNone;
  bool FNoKeyStatistics = false;

  bool FDamaged = false;
  uint8_t FKind = 0;
  uint16_t FKeyCount = 0;
  uint32_t FPriorPage = 0;
  uint32_t FNextPage = 0;
  uint32_t FPackedSize = 0;
  // One element per entry each. Subtree counts and packed lengths exist only for the pages that
  // use them (empty otherwise): a cached page costs about what it holds on disk, which bounds
  // the memory of a long transaction that changes index pages all over.
  TPageEntries<uint32_t> FRefs;
  TPageEntries<uint32_t> FCounts;
  TPageEntries<TLengths> FLengths;
  TPageEntries<uint8_t> FKeys;  // FKeyLength bytes per entry
};

}  // namespace peldan
