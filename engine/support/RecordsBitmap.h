#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace peldan {

// One bit per record number 1..Size: record n is bit (n - 1) mod 32 of word (n - 1) div 32.
// Every bit outside 1..Size is 0. The buffer grows but never shrinks.
// The set remembers the words its bits may lie in, so that a view of a few records among many
// (a keyed lookup) is searched, counted and cleared without passing every empty word. Only
// those words hold defined values: the others read as 0 and are cleared as the bounds reach
// them, so that sizing a set for a whole table writes none of it. The buffer holds a window of
// words around the bounds, not the whole size: a set of a few records of a large table takes
// the memory of those few.
class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;

  uint32_t Size() const noexcept { return FSize; }
  uint64_t BitCapacity() const noexcept { return uint64_t(WordCount()) * 32; }  // 2^32 at most
  uint32_t TailBits() const noexcept { return FSize % 32; }
  uint32_t WordCount() const noexcept { return WordsFor(FSize); }
  size_t BufferSize() const noexcept { return FBits.size() * sizeof(uint32_t); }
  // Word w of the set as its records read.
  uint32_t Word(uint32_t w) const noexcept { return w >= FLow && w < FHigh ? At(w) : 0; }

  // Records added by a growth read as clear; a shrink clears every bit above the new size.
  void SetSize(uint32_t n);

  // Record numbers outside 1..Size read as clear and are not written.
  bool GetBit(uint32_t n) const noexcept;
  void SetBit(uint32_t n);
  void ClearBit(uint32_t n) noexcept;

  uint32_t CountBits() const noexcept;

  // The k-th set bit after record n (forwards) or before it (backwards); on success n becomes
  // its record number, otherwise n is left alone. k = 0 finds nothing.
  bool FindNextBit(uint32_t& n, uint32_t k) const noexcept;
  bool FindPriorBit(uint32_t& n, uint32_t k) const noexcept;

  // Combine with a set of the same size, word by word. A set of another size counts as clear
  // beyond its own size.
  void AndBitmap(const TRecordsBitmap& other) noexcept;
  void OrBitmap(const TRecordsBitmap& other);
  void NotBitmap();

  void ClearAll() noexcept;
  void SetAll();

  void Assign(const TRecordsBitmap& other);

 private:
  static uint32_t WordsFor(uint32_t size) noexcept { return uint32_t((uint64_t(size) + 31) / 32); }
  uint32_t TailMask() const noexcept { return TailBits() == 0 ? ~0u : (1u << TailBits()) - 1; }

  // Words [FLow, FHigh) may hold set bits; every word outside reads as 0 whatever the buffer
  // holds there. FHigh <= WordCount(), and an empty set has both 0. Bounds, not exact: clearing
  // a bit narrows them by its word at most.
  void Touch(uint32_t w) { Extend(w, w + 1); }
  // Widens the bounds over [low, high), clearing the words they take in.
  void Extend(uint32_t low, uint32_t high);
  // Moves or grows the window so that it holds [low, high) and the words within the bounds.
  void Reserve(uint32_t low, uint32_t high);
  uint32_t& At(uint32_t w) noexcept { return FBits[w - FBase]; }
  const uint32_t& At(uint32_t w) const noexcept { return FBits[w - FBase]; }
  void SetEmpty() noexcept { FLow = FHigh = 0; }
  void SetWhole() noexcept {
    FLow = 0;
    FHigh = WordCount();
  }
  uint32_t High() const noexcept { return FHigh; }

  // Words are made without a value: the bounds decide which are defined.
  template <class T>
  struct TUninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = TUninitialised<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  // Word w lies at FBits[w - FBase]; the window [FBase, FBase + FBits.size()) holds the bounds.
  std::vector<uint32_t, TUninitialised<uint32_t>> FBits;
  uint32_t FBase = 0;
  uint32_t FSize = 0;
  uint32_t FLow = 0;
  uint32_t FHigh = 0;
};

}  // namespace peldan
