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

inline bool BlockEmpty(const uint32_t* bits) noexcept {
  uint64_t a, b, c, d;
  std::memcpy(&a, bits, 8);
  std::memcpy(&b, bits + 2, 8);
  std::memcpy(&c, bits + 4, 8);
  std::memcpy(&d, bits + 6, 8);
  return (a | b | c | d) == 0;
}

}  // namespace

void TRecordsBitmap::SetSize(uint32_t n) {
  if (n == FSize) return;
  const uint32_t oldWords = WordCount();
  const uint32_t words = WordsFor(n);
  if (FBits.size() < words) FBits.resize(words, 0);
  const bool Shrunk = n < FSize;
  FSize = n;
  if (words < oldWords) std::fill(FBits.begin() + words, FBits.begin() + oldWords, 0u);
  if (words != 0) FBits[words - 1] &= TailMask();
  const std::size_t summaryWords = (BlockCount() + 63) / 64;
  if (FSummary.size() < summaryWords) FSummary.resize(summaryWords, 0);
  if (Shrunk) RebuildSummary();
}

bool TRecordsBitmap::BlockHasBits(uint32_t block) const noexcept {
  const uint32_t w = block * 8;
  const uint32_t end = std::min(w + 8, WordCount());
  if (end == w + 8) return !BlockEmpty(FBits.data() + w);
  for (uint32_t i = w; i < end; ++i)
    if (FBits[i] != 0) return true;
  return false;
}

void TRecordsBitmap::RebuildSummary() noexcept {
  std::fill(FSummary.begin(), FSummary.end(), 0);
  const uint32_t blocks = BlockCount();
  for (uint32_t b = 0; b < blocks; ++b)
    if (BlockHasBits(b)) FSummary[b / 64] |= uint64_t(1) << (b % 64);
}

uint32_t TRecordsBitmap::NextBlock(uint32_t block) const noexcept {
  const uint32_t blocks = BlockCount();
  if (block >= blocks) return blocks;
  const uint32_t summaryWords = (blocks + 63) / 64;
  uint32_t s = block / 64;
  uint64_t bits = FSummary[s] & (~uint64_t(0) << (block % 64));
  for (;;) {
    if (bits != 0) return s * 64 + uint32_t(std::countr_zero(bits));
    if (++s >= summaryWords) return blocks;
    bits = FSummary[s];
  }
}

uint32_t TRecordsBitmap::PriorBlock(uint32_t block) const noexcept {
  const uint32_t blocks = BlockCount();
  if (block >= blocks) return blocks;
  uint32_t s = block / 64;
  const uint32_t used = block % 64 + 1;
  uint64_t bits = FSummary[s] & (used == 64 ? ~uint64_t(0) : (uint64_t(1) << used) - 1);
  for (;;) {
    if (bits != 0) return s * 64 + 63 - uint32_t(std::countl_zero(bits));
    if (s == 0) return blocks;
    bits = FSummary[--s];
  }
}

uint32_t TRecordsBitmap::NextWord(uint32_t w) const noexcept {
  const uint32_t words = WordCount();
  // The rest of w's block word by word, the blocks after it by the summary.
  for (; w < words && w % 8 != 0; ++w)
    if (FBits[w] != 0) return w;
  if (w >= words) return words;
  const uint32_t b = NextBlock(w / 8);
  if (b >= BlockCount()) return words;
  for (w = b * 8; FBits[w] == 0;) ++w;  // the block has a bit
  return w;
}

uint32_t TRecordsBitmap::PriorWord(uint32_t w) const noexcept {
  const uint32_t words = WordCount();
  for (;; --w) {
    if (FBits[w] != 0) return w;
    if (w % 8 == 0) break;
  }
  if (w == 0) return words;
  const uint32_t b = PriorBlock(w / 8 - 1);
  if (b >= BlockCount()) return words;
  for (w = std::min(b * 8 + 7, words - 1); FBits[w] == 0;) --w;
  return w;
}

bool TRecordsBitmap::GetBit(uint32_t n) const noexcept {
  if (n == 0 || n > FSize) return false;
  return (FBits[(n - 1) / 32] >> ((n - 1) % 32)) & 1;
}

void TRecordsBitmap::SetBit(uint32_t n) noexcept {
  if (n == 0 || n > FSize) return;
  const uint32_t w = (n - 1) / 32;
  FBits[w] |= 1u << ((n - 1) % 32);
  FSummary[w / 512] |= uint64_t(1) << (w / 8 % 64);
}

void TRecordsBitmap::ClearBit(uint32_t n) noexcept {
  if (n == 0 || n > FSize) return;
  const uint32_t w = (n - 1) / 32;
  FBits[w] &= ~(1u << ((n - 1) % 32));
  if (FBits[w] == 0 && !BlockHasBits(w / 8)) FSummary[w / 512] &= ~(uint64_t(1) << (w / 8 % 64));
}

uint32_t TRecordsBitmap::CountBits() const noexcept {
  uint32_t count = 0;
  const uint32_t words = WordCount();
  const uint32_t blocks = BlockCount();
  for (uint32_t b = NextBlock(0); b < blocks; b = NextBlock(b + 1)) {
    uint32_t w = b * 8;
    const uint32_t end = std::min(w + 8, words);
    for (; w + 1 < end; w += 2)
      count += CountWordBits(uint64_t(FBits[w]) | uint64_t(FBits[w + 1]) << 32);
    if (w < end) count += CountWordBits(FBits[w]);
  }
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
      w = NextWord(w + 1);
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
      w = PriorWord(w - 1);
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
  RebuildSummary();
}

void TRecordsBitmap::OrBitmap(const TRecordsBitmap& other) noexcept {
  const uint32_t words = WordCount();
  const uint32_t common = std::min(words, other.WordCount());
  for (uint32_t w = 0; w < common; ++w) FBits[w] |= other.FBits[w];
  // A larger other must not set bits beyond this set's size.
  if (words != 0) FBits[words - 1] &= TailMask();
  RebuildSummary();
}

void TRecordsBitmap::NotBitmap() noexcept {
  const uint32_t words = WordCount();
  for (uint32_t w = 0; w < words; ++w) FBits[w] = ~FBits[w];
  if (words != 0) FBits[words - 1] &= TailMask();
  RebuildSummary();
}

void TRecordsBitmap::ClearAll() noexcept {
  std::fill_n(FBits.begin(), WordCount(), 0u);
  std::fill(FSummary.begin(), FSummary.end(), 0);
}

void TRecordsBitmap::SetAll() noexcept {
  const uint32_t words = WordCount();
  std::fill_n(FBits.begin(), words, ~0u);
  if (words != 0) FBits[words - 1] = TailMask();
  // Every block holds a record: the last holds at least its first.
  std::fill(FSummary.begin(), FSummary.end(), 0);
  const uint32_t blocks = BlockCount();
  for (uint32_t s = 0; s * 64 < blocks; ++s)
    FSummary[s] = blocks - s * 64 >= 64 ? ~uint64_t(0) : (uint64_t(1) << (blocks - s * 64)) - 1;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  SetSize(other.FSize);
  std::copy_n(other.FBits.begin(), WordCount(), FBits.begin());
  std::copy_n(other.FSummary.begin(), (BlockCount() + 63) / 64, FSummary.begin());
}

}  // namespace peldan
