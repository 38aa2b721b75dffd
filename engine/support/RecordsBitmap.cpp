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

// The last word from w back that is not empty, or words when there is none.
inline uint32_t PriorNonEmptyWord(const uint32_t* bits, uint32_t w, uint32_t words) noexcept {
  uint32_t end = w + 1;  // the words before end are still to look at
  while (end >= 8 && BlockEmpty(bits + end - 8)) end -= 8;
  while (end > 0 && bits[end - 1] == 0) --end;
  return end == 0 ? words : end - 1;
}

}  // namespace

void TRecordsBitmap::SetSize(uint32_t n) {
  if (n == FSize) return;
  const uint32_t oldWords = WordCount();
  const uint32_t words = WordsFor(n);
  if (FBits.size() < words) FBits.resize(words, 0);
  FSize = n;
  if (words < oldWords) std::fill(FBits.begin() + words, FBits.begin() + oldWords, 0u);
  if (words != 0) FBits[words - 1] &= TailMask();
}

bool TRecordsBitmap::GetBit(uint32_t n) const noexcept {
  if (n == 0 || n > FSize) return false;
  return (FBits[(n - 1) / 32] >> ((n - 1) % 32)) & 1;
}

void TRecordsBitmap::SetBit(uint32_t n) noexcept {
  if (n == 0 || n > FSize) return;
  FBits[(n - 1) / 32] |= 1u << ((n - 1) % 32);
}

void TRecordsBitmap::ClearBit(uint32_t n) noexcept {
  if (n == 0 || n > FSize) return;
  FBits[(n - 1) / 32] &= ~(1u << ((n - 1) % 32));
}

uint32_t TRecordsBitmap::CountBits() const noexcept {
  uint32_t count = 0;
  const uint32_t words = WordCount();
  uint32_t w = 0;
  for (; w + 1 < words; w += 2)
    count += CountWordBits(uint64_t(FBits[w]) | uint64_t(FBits[w + 1]) << 32);
  if (w < words) count += CountWordBits(FBits[w]);
  return count;
}

bool TRecordsBitmap::FindNextBit(uint32_t& n, uint32_t k) const noexcept {
  if (k == 0 || n >= FSize) return false;
  // Record n + 1 is bit index n.
  const uint32_t words = WordCount();
  uint32_t w = n / 32;
  uint32_t word = FBits[w] & (~0u << (n % 32));
  for (;;) {
    // Empty words cost one step and full words count 32 at once.
    if (word == 0) {
      w = NextNonEmptyWord(FBits.data(), w + 1, words);
      if (w >= words) return false;
      word = FBits[w];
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
    word = FBits[w];
  }
}

bool TRecordsBitmap::FindPriorBit(uint32_t& n, uint32_t k) const noexcept {
  if (k == 0 || n <= 1 || FSize == 0) return false;
  // Bit index of the last record to look at: n - 1, or Size when n lies beyond it.
  const uint32_t last = std::min(n - 1, FSize) - 1;
  uint32_t w = last / 32;
  const uint32_t used = last % 32 + 1;
  uint32_t word = FBits[w] & (used == 32 ? ~0u : (1u << used) - 1);
  for (;;) {
    if (word == 0) {
      if (w == 0) return false;
      w = PriorNonEmptyWord(FBits.data(), w - 1, WordCount());
      if (w >= WordCount()) return false;
      word = FBits[w];
      continue;
    }
    const auto hits = k == 1 ? 1u : CountWordBits(word);
    if (hits >= k) {
      for (uint32_t i = 1; i < k; ++i) word &= ~(1u << (31 - std::countl_zero(word)));
      n = w * 32 + uint32_t(31 - std::countl_zero(word)) + 1;
      return true;
    }
    k -= hits;
    if (w == 0) return false;
    word = FBits[--w];
  }
}

void TRecordsBitmap::AndBitmap(const TRecordsBitmap& other) noexcept {
  const uint32_t words = WordCount();
  const uint32_t common = std::min(words, other.WordCount());
  for (uint32_t w = 0; w < common; ++w) FBits[w] &= other.FBits[w];
  for (uint32_t w = common; w < words; ++w) FBits[w] = 0;
}

void TRecordsBitmap::OrBitmap(const TRecordsBitmap& other) noexcept {
  const uint32_t words = WordCount();
  const uint32_t common = std::min(words, other.WordCount());
  for (uint32_t w = 0; w < common; ++w) FBits[w] |= other.FBits[w];
  // A larger other must not set bits beyond this set's size.
  if (words != 0) FBits[words - 1] &= TailMask();
}

void TRecordsBitmap::NotBitmap() noexcept {
  const uint32_t words = WordCount();
  for (uint32_t w = 0; w < words; ++w) FBits[w] = ~FBits[w];
  if (words != 0) FBits[words - 1] &= TailMask();
}

void TRecordsBitmap::ClearAll() noexcept {
  std::fill_n(FBits.begin(), WordCount(), 0u);
}

void TRecordsBitmap::SetAll() noexcept {
  const uint32_t words = WordCount();
  std::fill_n(FBits.begin(), words, ~0u);
  if (words != 0) FBits[words - 1] = TailMask();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  SetSize(other.FSize);
  std::copy_n(other.FBits.begin(), WordCount(), FBits.begin());
}

}  // namespace peldan
