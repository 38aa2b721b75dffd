#include "engine/support/RecordsBitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace peldan {

namespace {

// Bits of a 64-bit word counted in registers: the baseline target has no popcount instruction,
// and its library call per word made counting a bitmap the larger part of a keyed lookup.
inline uint32_t CountWordBits(uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return uint32_t((x * 0x0101010101010101ULL) >> 56);
}

// A sparse view (one record of a keyed lookup among many) is mostly empty words: they are
// passed eight at a time.
inline bool BlockEmpty(const uint32_t* bits) noexcept {
  uint64_t a, b, c, d;
  std::memcpy(&a, bits, 8);
  std::memcpy(&b, bits + 2, 8);
  std::memcpy(&c, bits + 4, 8);
  std::memcpy(&d, bits + 6, 8);
  return (a | b | c | d) == 0;
}

// The first word from w on that is not empty, or words.
inline uint32_t NextNonEmptyWord(const uint32_t* bits, uint32_t w, uint32_t words) noexcept {
  while (w + 8 <= words && BlockEmpty(bits + w)) w += 8;
  while (w < words && bits[w] == 0) ++w;
  return w;
}

// The last word from w back to low that is not empty, or words when there is none.
inline uint32_t PriorNonEmptyWord(const uint32_t* bits, uint32_t w, uint32_t low,
                                  uint32_t words) noexcept {
  uint32_t end = w + 1;  // the words from low before end are still to look at
  while (end >= low + 8 && BlockEmpty(bits + end - 8)) end -= 8;
  while (end > low && bits[end - 1] == 0) --end;
  return end == low ? words : end - 1;
}

}  // namespace

void TRecordsBitmap::Reserve(uint32_t low, uint32_t high) {
  const uint32_t room = uint32_t(FBits.size());
  if (FLow >= FHigh) {
    // Nothing defined to keep: the window moves to where it is asked for.
    if (high - low <= room) {
      FBase = low;
      return;
    }
  } else {
    low = std::min(low, FLow);
    high = std::max(high, FHigh);
    if (low >= FBase && high - FBase <= room) return;
  }
  // Twice the room at least, so that bounds widened a word at a time copy each word a bounded
  // number of times; the window never passes the set's words.
  const uint32_t words = WordCount();
  const uint32_t want = std::max(high - low, std::min(words, room * 2));
  const uint32_t base = std::min(low, words - want);
  decltype(FBits) bits(want);
  if (FLow < FHigh) std::copy(FBits.begin() + (FLow - FBase), FBits.begin() + (FHigh - FBase),
                              bits.begin() + (FLow - base));
  FBits.swap(bits);
  FBase = base;
}

void TRecordsBitmap::Extend(uint32_t low, uint32_t high) {
  if (low >= high) return;
  Reserve(low, high);
  if (FLow >= FHigh) {
    std::fill(&At(low), &At(high - 1) + 1, 0u);
    FLow = low;
    FHigh = high;
    return;
  }
  if (low < FLow) {
    std::fill(&At(low), &At(FLow - 1) + 1, 0u);
    FLow = low;
  }
  if (high > FHigh) {
    std::fill(&At(FHigh), &At(high - 1) + 1, 0u);
    FHigh = high;
  }
}

void TRecordsBitmap::SetSize(uint32_t n) {
  if (n == FSize) return;
  const uint32_t words = WordsFor(n);
  FSize = n;
  if (FHigh > words) FHigh = words;
  if (FLow >= FHigh) {
    SetEmpty();
    return;
  }
  // A shrink leaves no bit above the new size in the last word.
  if (FHigh == words) At(words - 1) &= TailMask();
}

bool TRecordsBitmap::GetBit(uint32_t n) const noexcept {
  if (n == 0 || n > FSize) return false;
  return (Word((n - 1) / 32) >> ((n - 1) % 32)) & 1;
}

void TRecordsBitmap::SetBit(uint32_t n) {
  if (n == 0 || n > FSize) return;
  Touch((n - 1) / 32);
  At((n - 1) / 32) |= 1u << ((n - 1) % 32);
}

void TRecordsBitmap::ClearBit(uint32_t n) noexcept {
  if (n == 0 || n > FSize) return;
  const uint32_t w = (n - 1) / 32;
  if (w < FLow || w >= FHigh) return;
  At(w) &= ~(1u << ((n - 1) % 32));
  // An emptied end word narrows the bounds: a view whose one record changes for every lookup
  // keeps them that of one word.
  if (At(w) != 0) return;
  if (w == FLow) ++FLow;
  if (w + 1 == FHigh) --FHigh;
  if (FLow >= FHigh) SetEmpty();
}

uint32_t TRecordsBitmap::CountBits() const noexcept {
  if (FLow >= FHigh) return 0;
  uint32_t count = 0;
  const uint32_t* bits = &At(FLow);
  const uint32_t words = FHigh - FLow;
  uint32_t w = 0;
  for (; w + 1 < words; w += 2)
    count += CountWordBits(uint64_t(bits[w]) | uint64_t(bits[w + 1]) << 32);
  if (w < words) count += CountWordBits(bits[w]);
  return count;
}

bool TRecordsBitmap::FindNextBit(uint32_t& n, uint32_t k) const noexcept {
  if (k == 0 || n >= FSize) return false;
  // Record n + 1 is bit index n. The words outside the bounds are empty: a word outside them
  // reads as empty as it is, and the search goes on from the first bound or ends.
  const uint32_t words = FHigh;
  uint32_t w = n / 32;
  uint32_t word = Word(w) & (~0u << (n % 32));
  for (;;) {
    // Empty words cost one step and full words count 32 at once.
    if (word == 0) {
      w = std::max(w + 1, FLow);
      if (w >= words) return false;
      w = FBase + NextNonEmptyWord(FBits.data(), w - FBase, words - FBase);
      if (w >= words) return false;
      word = At(w);
      continue;
    }
    const auto hits = k == 1 ? 1u : CountWordBits(word);
    if (hits >= k) {
      for (uint32_t i = 1; i < k; ++i) word &= word - 1;
      n = w * 32 + uint32_t(std::countr_zero(word)) + 1;
      return true;
    }
    k -= hits;
    if (++w >= words) return false;
    word = At(w);
  }
}

bool TRecordsBitmap::FindPriorBit(uint32_t& n, uint32_t k) const noexcept {
  if (k == 0 || n <= 1 || FLow >= FHigh) return false;
  // Bit index of the last record to look at: n - 1, or Size when n lies beyond it.
  const uint32_t last = std::min(n - 1, FSize) - 1;
  uint32_t w = last / 32;
  const uint32_t used = last % 32 + 1;
  // A word past the bounds reads as empty, and the search goes on from the last bound.
  uint32_t word = Word(w) & (used == 32 ? ~0u : (1u << used) - 1);
  for (;;) {
    if (word == 0) {
      if (w <= FLow) return false;
      const uint32_t from = std::min(w - 1, FHigh - 1) - FBase;
      const uint32_t none = uint32_t(FBits.size());
      const uint32_t found = PriorNonEmptyWord(FBits.data(), from, FLow - FBase, none);
      if (found == none) return false;
      w = FBase + found;
      word = At(w);
      continue;
    }
    const auto hits = k == 1 ? 1u : CountWordBits(word);
    if (hits >= k) {
      for (uint32_t i = 1; i < k; ++i) word &= ~(1u << (31 - std::countl_zero(word)));
      n = w * 32 + uint32_t(31 - std::countl_zero(word)) + 1;
      return true;
    }
    k -= hits;
    if (w <= FLow) return false;
    word = At(--w);
  }
}

void TRecordsBitmap::AndBitmap(const TRecordsBitmap& other) noexcept {
  const uint32_t common = std::min(WordCount(), other.WordCount());
  const uint32_t high = High();
  for (uint32_t w = FLow; w < high; ++w) At(w) = w < common ? At(w) & other.Word(w) : 0;
  // Only words both may hold stay possible.
  FLow = std::max(FLow, other.FLow);
  FHigh = std::min({high, other.High(), common});
  if (FLow >= FHigh) SetEmpty();
}

void TRecordsBitmap::OrBitmap(const TRecordsBitmap& other) {
  const uint32_t words = WordCount();
  const uint32_t common = std::min(words, other.WordCount());
  const uint32_t high = std::min(other.High(), common);
  if (other.FLow >= high) return;
  Extend(other.FLow, high);
  for (uint32_t w = other.FLow; w < high; ++w) At(w) |= other.At(w);
  // A larger other must not set bits beyond this set's size.
  if (FHigh == words) At(words - 1) &= TailMask();
}

void TRecordsBitmap::NotBitmap() {
  const uint32_t words = WordCount();
  if (words == 0) return;
  // Every word becomes defined: those outside the bounds were 0 and are taken in as such.
  Extend(0, words);
  for (uint32_t w = 0; w < words; ++w) At(w) = ~At(w);
  At(words - 1) &= TailMask();
}

void TRecordsBitmap::ClearAll() noexcept {
  // The words left behind read as 0 from now on.
  SetEmpty();
}

void TRecordsBitmap::SetAll() {
  const uint32_t words = WordCount();
  if (words == 0) return;
  // The words' old values are overwritten: none need keeping.
  SetEmpty();
  Reserve(0, words);
  std::fill_n(&At(0), words, ~0u);
  At(words - 1) = TailMask();
  SetWhole();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  SetEmpty();
  SetSize(other.FSize);
  const uint32_t high = std::min(other.High(), WordCount());
  if (other.FLow < high) {
    Reserve(other.FLow, high);
    std::copy(&other.At(other.FLow), &other.At(high - 1) + 1, &At(other.FLow));
    FLow = other.FLow;
    FHigh = high;
  }
}

}  // namespace peldan
