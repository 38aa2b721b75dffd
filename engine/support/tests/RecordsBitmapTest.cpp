#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "engine/support/RecordsBitmap.h"

namespace peldan {
namespace {

TRecordsBitmap Make(uint32_t size, std::initializer_list<uint32_t> bits) {
  TRecordsBitmap b;
  b.SetSize(size);
  b.ClearAll();
  for (uint32_t n : bits) b.SetBit(n);
  return b;
}

TEST(RecordsBitmapTest, SizesAndLayout) {
  TRecordsBitmap b;
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.BufferSize(), 0u);
  b.SetSize(40);
  EXPECT_EQ(b.TailBits(), 8u);
  EXPECT_EQ(b.BitCapacity(), 64u);
  EXPECT_EQ(b.WordCount(), 2u);
  b.ClearAll();
  b.SetAll();
  EXPECT_EQ(b.CountBits(), 40u);
  EXPECT_FALSE(b.GetBit(41));
  EXPECT_EQ(b.Word(1), 0xFFu);  // bits beyond the size stay 0

  b.ClearAll();
  b.SetBit(33);
  EXPECT_EQ(b.Word(1), 1u);  // record 33 is the lowest bit of the second word
  b.SetSize(64);
  EXPECT_EQ(b.TailBits(), 0u);
  b.SetAll();
  EXPECT_EQ(b.CountBits(), 64u);
}

// A few records of a large table (a keyed lookup's view) take the memory of those few, however
// they came: set one by one, copied, combined, or moved from one end of the table to the other.
TEST(RecordsBitmapTest, FewRecordsOfManyTakeLittleMemory) {
  constexpr uint32_t Records = 10'000'000;
  constexpr size_t Little = 64 * sizeof(uint32_t);
  TRecordsBitmap b;
  b.SetSize(Records);
  b.ClearAll();
  EXPECT_LE(b.BufferSize(), Little);
  b.SetBit(Records / 2);
  b.SetBit(Records / 2 + 40);
  EXPECT_LE(b.BufferSize(), Little);
  TRecordsBitmap copy, other;
  copy.Assign(b);
  other.SetSize(Records);
  other.SetBit(Records / 2 + 1);
  copy.OrBitmap(other);
  copy.AndBitmap(b);
  EXPECT_EQ(copy.CountBits(), 2u);
  EXPECT_LE(copy.BufferSize(), Little);
  // A lookup's one record changes for every key: the set follows it across the table.
  for (uint32_t n : {1u, Records, Records / 3, 77u}) {
    b.ClearAll();
    b.SetBit(n);
    uint32_t found = 0;
    ASSERT_TRUE(b.FindNextBit(found, 1));
    EXPECT_EQ(found, n);
    found = Records + 1;
    ASSERT_TRUE(b.FindPriorBit(found, 1));
    EXPECT_EQ(found, n);
  }
  EXPECT_LE(b.BufferSize(), Little);
  // The whole table set is the one case that needs all of it.
  b.SetAll();
  EXPECT_EQ(b.CountBits(), Records);
  EXPECT_EQ(b.BufferSize(), size_t(Records / 32) * sizeof(uint32_t));
}

TEST(RecordsBitmapTest, OutOfRangeRecordsAreIgnored) {
  TRecordsBitmap b = Make(10, {});
  for (uint32_t n : {0u, 11u, 0xFFFFFFFFu}) {
    b.SetBit(n);
    EXPECT_FALSE(b.GetBit(n));
    b.ClearBit(n);
  }
  EXPECT_EQ(b.CountBits(), 0u);
  TRecordsBitmap empty;
  empty.SetBit(1);
  EXPECT_FALSE(empty.GetBit(1));
  uint32_t n = 0;
  EXPECT_FALSE(empty.FindNextBit(n, 1));
  n = 5;
  EXPECT_FALSE(empty.FindPriorBit(n, 1));
}

TEST(RecordsBitmapTest, SearchesForwardAndBackward) {
  const TRecordsBitmap b = Make(100, {5, 70});
  uint32_t n = 0;
  ASSERT_TRUE(b.FindNextBit(n, 1));
  EXPECT_EQ(n, 5u);
  ASSERT_TRUE(b.FindNextBit(n, 1));
  EXPECT_EQ(n, 70u);
  EXPECT_FALSE(b.FindNextBit(n, 1));
  EXPECT_EQ(n, 70u);  // unchanged on failure

  n = 71;
  ASSERT_TRUE(b.FindPriorBit(n, 2));
  EXPECT_EQ(n, 5u);
  n = 5;
  EXPECT_FALSE(b.FindPriorBit(n, 1));
  n = 500;  // beyond the size: the search starts at the last record
  ASSERT_TRUE(b.FindPriorBit(n, 1));
  EXPECT_EQ(n, 70u);
  n = 0;
  EXPECT_FALSE(b.FindNextBit(n, 0));
  EXPECT_FALSE(b.FindNextBit(n, 3));
  EXPECT_EQ(n, 0u);
}

TEST(RecordsBitmapTest, SearchCountsAcrossFullWords) {
  TRecordsBitmap b = Make(128, {3});
  for (uint32_t r = 33; r <= 64; ++r) b.SetBit(r);  // the second word is full
  uint32_t n = 10;
  ASSERT_TRUE(b.FindNextBit(n, 3));
  EXPECT_EQ(n, 35u);
  n = 0;
  ASSERT_TRUE(b.FindNextBit(n, 33));
  EXPECT_EQ(n, 64u);
  n = 128;
  ASSERT_TRUE(b.FindPriorBit(n, 33));
  EXPECT_EQ(n, 3u);
  n = 128;
  ASSERT_TRUE(b.FindPriorBit(n, 2));
  EXPECT_EQ(n, 63u);
}

TEST(RecordsBitmapTest, ShrinkClearsAndGrowShowsClear) {
  TRecordsBitmap b = Make(100, {});
  b.SetAll();
  b.SetSize(50);
  EXPECT_EQ(b.CountBits(), 50u);
  b.SetSize(100);
  EXPECT_EQ(b.CountBits(), 50u);
  for (uint32_t n = 51; n <= 100; ++n) ASSERT_FALSE(b.GetBit(n)) << n;
  EXPECT_TRUE(b.GetBit(50));
}

TEST(RecordsBitmapTest, NotKeepsBitsBeyondTheSizeClear) {
  TRecordsBitmap b = Make(33, {});
  b.NotBitmap();
  EXPECT_EQ(b.CountBits(), 33u);
  EXPECT_EQ(b.Word(1), 1u);
}

TEST(RecordsBitmapTest, AssignCopiesSizeAndBits) {
  const TRecordsBitmap source = Make(70, {1, 64, 70});
  TRecordsBitmap target = Make(200, {});
  target.SetAll();
  target.Assign(source);
  EXPECT_EQ(target.Size(), 70u);
  EXPECT_EQ(target.CountBits(), 3u);
  EXPECT_TRUE(target.GetBit(64));
  target.SetSize(200);
  EXPECT_EQ(target.CountBits(), 3u);
}

TEST(RecordsBitmapTest, SetsOfDifferentSizesCombineWithoutOverrun) {
  TRecordsBitmap big = Make(100, {1, 50, 99});
  TRecordsBitmap small = Make(40, {1, 2});
  TRecordsBitmap a;
  a.Assign(big);
  a.AndBitmap(small);  // the smaller set counts as clear beyond its size
  EXPECT_EQ(a.CountBits(), 1u);
  small.OrBitmap(big);
  EXPECT_EQ(small.CountBits(), 2u);  // nothing is set beyond its own 40 records
  EXPECT_EQ(small.Word(1), 0u);
}

// Every operation against a std::set model, over random sizes and contents.
// Long empty stretches are passed in blocks of words: a lone bit just inside or outside a
// block, or none at all, must be found exactly as a word-by-word search finds it.
TEST(RecordsBitmapTest, SparseSearchesCrossEmptyBlocks) {
  const std::vector<std::vector<uint32_t>> Cases = {
      {}, {1}, {4000}, {256, 257}, {255, 513}, {1, 4000}, {2049}, {3001, 3033},
  };
  for (const auto& Bits : Cases) {
    TRecordsBitmap b;
    b.SetSize(4000);
    b.ClearAll();
    for (uint32_t n : Bits) b.SetBit(n);
    for (uint32_t start = 0; start <= 4001; start += 7) {
      const auto after = std::upper_bound(Bits.begin(), Bits.end(), start);
      uint32_t n = start;
      ASSERT_EQ(b.FindNextBit(n, 1), after != Bits.end()) << start;
      EXPECT_EQ(n, after != Bits.end() ? *after : start);
      const auto before = std::lower_bound(Bits.begin(), Bits.end(), start);
      n = start;
      ASSERT_EQ(b.FindPriorBit(n, 1), before != Bits.begin()) << start;
      EXPECT_EQ(n, before != Bits.begin() ? *(before - 1) : start);
    }
  }
}

TEST(RecordsBitmapTest, MatchesSetModelOnRandomInputs) {
  std::mt19937 rng(12345);
  using Model = std::set<uint32_t>;
  auto randomSet = [&](uint32_t size, TRecordsBitmap& b, Model& m) {
    b.SetSize(size);
    b.ClearAll();
    m.clear();
    const unsigned density = rng() % 4;  // sparse, medium, dense, full words
    for (uint32_t n = 1; n <= size; ++n) {
      const bool on = density == 3 ? ((n - 1) / 32) % 2 == 0 || rng() % 8 == 0
                                   : rng() % (density == 0   ? 50
                                              : density == 1 ? 4
                                                             : 1) ==
                                         0;
      if (on) {
        b.SetBit(n);
        m.insert(n);
      }
    }
  };
  auto same = [](const TRecordsBitmap& b, const Model& m) {
    if (b.CountBits() != m.size()) return false;
    for (uint32_t n = 1; n <= b.Size(); ++n)
      if (b.GetBit(n) != (m.count(n) != 0)) return false;
    return !b.GetBit(b.Size() + 1);
  };

  for (int round = 0; round < 200; ++round) {
    const uint32_t size = rng() % 300;
    TRecordsBitmap a, b;
    Model ma, mb;
    randomSet(size, a, ma);
    randomSet(size, b, mb);
    ASSERT_TRUE(same(a, ma));

    // Searches: k-th next and prior from every start.
    const std::vector<uint32_t> sorted(ma.begin(), ma.end());
    for (uint32_t start = 0; start <= size + 1; start += 1 + rng() % 5) {
      const uint32_t k = 1 + rng() % 40;
      uint32_t n = start;
      const auto after = std::upper_bound(sorted.begin(), sorted.end(), start);
      const bool hasNext = uint32_t(std::distance(after, sorted.end())) >= k;
      ASSERT_EQ(a.FindNextBit(n, k), hasNext) << "size " << size << " start " << start;
      EXPECT_EQ(n, hasNext ? *(after + (k - 1)) : start);

      n = start;
      const auto before = std::lower_bound(sorted.begin(), sorted.end(), start);
      const bool hasPrior = uint32_t(std::distance(sorted.begin(), before)) >= k;
      ASSERT_EQ(a.FindPriorBit(n, k), hasPrior) << "size " << size << " start " << start;
      EXPECT_EQ(n, hasPrior ? *(before - k) : start);
    }

    TRecordsBitmap x;
    Model mx;
    x.Assign(a);
    x.AndBitmap(b);
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(mx, mx.end()));
    ASSERT_TRUE(same(x, mx));

    x.Assign(a);
    x.OrBitmap(b);
    mx.clear();
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(mx, mx.end()));
    ASSERT_TRUE(same(x, mx));

    x.Assign(a);
    x.NotBitmap();
    mx.clear();
    for (uint32_t n = 1; n <= size; ++n)
      if (!ma.count(n)) mx.insert(n);
    ASSERT_TRUE(same(x, mx));

    // Resize to another random size: shrinking drops records, growing adds clear ones.
    const uint32_t resized = rng() % 300;
    x.Assign(a);
    x.SetSize(resized);
    mx.clear();
    for (uint32_t n : ma)
      if (n <= resized) mx.insert(n);
    ASSERT_TRUE(same(x, mx));
    x.SetSize(size);
    ASSERT_TRUE(same(x, mx));

    const uint32_t flip = 1 + rng() % (size + 1);
    a.ClearBit(flip);
    ma.erase(flip);
    ASSERT_TRUE(same(a, ma));
  }
}

}  // namespace
// Sparse sets over many blocks, changed bit by bit and as a whole: searches and counts must
// see every bit whichever way it came or went.
TEST(RecordsBitmapTest, SparseSetsStayExactThroughChanges) {
  std::mt19937 rng(777);
  for (int round = 0; round < 60; ++round) {
    const uint32_t size = 1 + rng() % 40000;
    TRecordsBitmap b, other;
    std::set<uint32_t> m;
    b.SetSize(size);
    b.ClearAll();
    other.SetSize(size);
    other.ClearAll();
    std::set<uint32_t> mo;
    for (int i = 0; i < 30; ++i) {
      const uint32_t n = 1 + rng() % size;
      other.SetBit(n);
      mo.insert(n);
    }
    for (int step = 0; step < 200; ++step) {
      const unsigned op = rng() % 100;
      const uint32_t n = 1 + rng() % size;
      if (op < 45) {
        b.SetBit(n);
        m.insert(n);
      } else if (op < 90 && !m.empty()) {
        // Clear a present bit most of the time: emptied blocks must be passed over.
        auto it = m.lower_bound(n);
        if (it == m.end()) it = m.begin();
        b.ClearBit(*it);
        m.erase(it);
      } else if (op < 93) {
        b.OrBitmap(other);
        m.insert(mo.begin(), mo.end());
      } else if (op < 96) {
        b.AndBitmap(other);
        std::set<uint32_t> x;
        std::set_intersection(m.begin(), m.end(), mo.begin(), mo.end(), std::inserter(x, x.end()));
        m = x;
      } else if (op < 98) {
        const uint32_t to = 1 + rng() % size;
        b.SetSize(to);
        m.erase(m.upper_bound(to), m.end());
        b.SetSize(size);
      } else {
        TRecordsBitmap c;
        c.Assign(b);
        b = c;
      }
      ASSERT_EQ(b.CountBits(), m.size());
      const std::vector<uint32_t> sorted(m.begin(), m.end());
      for (int probe = 0; probe < 4; ++probe) {
        const uint32_t start = rng() % (size + 2);
        const uint32_t k = 1 + rng() % 3;
        uint32_t x = start;
        const auto after = std::upper_bound(sorted.begin(), sorted.end(), start);
        const bool hasNext = uint32_t(std::distance(after, sorted.end())) >= k;
        ASSERT_EQ(b.FindNextBit(x, k), hasNext) << size << " " << start;
        EXPECT_EQ(x, hasNext ? *(after + (k - 1)) : start);
        x = start;
        const auto before = std::lower_bound(sorted.begin(), sorted.end(), start);
        const bool hasPrior = uint32_t(std::distance(sorted.begin(), before)) >= k;
        ASSERT_EQ(b.FindPriorBit(x, k), hasPrior) << size << " " << start;
        EXPECT_EQ(x, hasPrior ? *(before - k) : start);
      }
    }
    b.NotBitmap();
    ASSERT_EQ(b.CountBits(), size - m.size());
    b.SetAll();
    uint32_t last = size + 1;
    ASSERT_TRUE(b.FindPriorBit(last, 1));
    EXPECT_EQ(last, size);
  }
}

// The words a set may hold bits in follow every change, in sets of other sizes too: a bit left
// outside them would be missed by searches and counts and outlive ClearAll.
TEST(RecordsBitmapTest, EveryOperationKeepsItsBitsFindable) {
  std::mt19937 rng(4242);
  using Model = std::set<uint32_t>;
  auto check = [](const TRecordsBitmap& b, const Model& m) {
    ASSERT_EQ(b.CountBits(), m.size());
    for (uint32_t w = 0; w < b.WordCount(); ++w) {
      uint32_t word = 0;
      for (uint32_t i = 0; i < 32; ++i)
        if (m.count(w * 32 + i + 1)) word |= 1u << i;
      ASSERT_EQ(b.Word(w), word) << "word " << w;
    }
    uint32_t n = 0;
    for (uint32_t v : m) {
      ASSERT_TRUE(b.FindNextBit(n, 1));
      ASSERT_EQ(n, v);
    }
    EXPECT_FALSE(b.FindNextBit(n, 1));
    n = b.Size() + 1;
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      ASSERT_TRUE(b.FindPriorBit(n, 1));
      ASSERT_EQ(n, *it);
    }
    EXPECT_FALSE(b.FindPriorBit(n, 1));
  };
  for (int round = 0; round < 40; ++round) {
    const uint32_t size = 1 + rng() % 3000;
    TRecordsBitmap b;
    Model m;
    b.SetSize(size);
    b.ClearAll();
    for (int step = 0; step < 60; ++step) {
      const uint32_t n = 1 + rng() % size;
      // Another set, of this size or not, with a few bits.
      TRecordsBitmap o;
      Model mo;
      const uint32_t osize = rng() % 2 ? size : 1 + rng() % 3000;
      o.SetSize(osize);
      o.ClearAll();
      for (int i = 0; i < 3; ++i) {
        const uint32_t v = 1 + rng() % osize;
        o.SetBit(v);
        mo.insert(v);
      }
      switch (rng() % 9) {
        case 0:
        case 1:
          b.SetBit(n);
          m.insert(n);
          break;
        case 2:
          b.ClearBit(n);
          m.erase(n);
          if (!m.empty()) {
            b.ClearBit(*m.begin());
            m.erase(m.begin());
          }
          break;
        case 3:
          b.OrBitmap(o);
          for (uint32_t v : mo)
            if (v <= size) m.insert(v);
          break;
        case 4: {
          b.AndBitmap(o);
          Model x;
          for (uint32_t v : m)
            if (mo.count(v)) x.insert(v);
          m = x;
          break;
        }
        case 5: {
          b.NotBitmap();
          Model x;
          for (uint32_t v = 1; v <= size; ++v)
            if (!m.count(v)) x.insert(v);
          m = x;
          break;
        }
        case 6:
          b.ClearAll();
          m.clear();
          if (rng() % 2) {
            b.SetAll();
            for (uint32_t v = 1; v <= size; ++v) m.insert(v);
          }
          break;
        case 7: {
          // Assign from the other set and back: the sizes change with the bits.
          TRecordsBitmap c;
          c.Assign(o);
          c.Assign(b);
          b.Assign(o);
          b.Assign(c);
          break;
        }
        default:
          b.SetSize(n);
          m.erase(m.upper_bound(n), m.end());
          b.SetSize(size);
          break;
      }
      ASSERT_NO_FATAL_FAILURE(check(b, m)) << "round " << round << " step " << step;
    }
  }
}

}  // namespace peldan
