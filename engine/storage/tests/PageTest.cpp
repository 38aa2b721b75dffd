#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/storage/EngineErrors.h"
#include "engine/storage/Page.h"

namespace peldan {
namespace {

using TKey = std::vector<uint8_t>;

uint16_t CorruptCode(const TPage& Source, std::vector<uint8_t> Bytes) {
  TPage Page(Source.PageSize());
  Page.SetKeyParameters(Source.KeyLength(), Source.Unique(), Source.Compression(),
                        Source.NoKeyStatistics());
  try {
    Page.LoadFromDisk(Bytes.data());
  } catch (const EPELDANEngineError& E) {
    // A damaged page holds nothing half unpacked, and tells its readers again.
    EXPECT_TRUE(Page.Damaged());
    EXPECT_THROW(Page.GetKeyCount(), EPELDANEngineError);
    EXPECT_THROW(Page.GetEntryKey(1), EPELDANEngineError);
    return E.ErrorCode;
  }
  return 0;
}

std::unique_ptr<TPage> MakePage(uint32_t PageSize, uint16_t L, bool Unique, uint8_t Compression,
                                uint8_t Kind = pkLeaf, bool NoKeyStatistics = false) {
  auto Page = std::make_unique<TPage>(PageSize);
  Page->SetKeyParameters(L, Unique, Compression, NoKeyStatistics);
  Page->SetPageKind(Kind);
  return Page;
}

std::vector<uint8_t> Pack(TPage& Page) {
  std::vector<uint8_t> Bytes(Page.PageSize(), 0xEE);
  Page.SaveToDisk(Bytes.data());
  return Bytes;
}

// Unpacks into a fresh page with the same key parameters.
std::unique_ptr<TPage> Unpack(const TPage& Like, const std::vector<uint8_t>& Bytes) {
  auto Page = std::make_unique<TPage>(Like.PageSize());
  Page->SetKeyParameters(Like.KeyLength(), Like.Unique(), Like.Compression(),
                         Like.NoKeyStatistics());
  Page->LoadFromDisk(Bytes.data());
  return Page;
}

void ExpectSameEntries(const TPage& A, const TPage& B) {
  ASSERT_EQ(A.GetKeyCount(), B.GetKeyCount());
  for (uint32_t N = 1; N <= A.GetKeyCount(); ++N) {
    ASSERT_TRUE(std::equal(A.GetEntryKey(N), A.GetEntryKey(N) + A.KeyLength(), B.GetEntryKey(N)))
        << "entry " << N;
    ASSERT_EQ(A.GetEntryReference(N), B.GetEntryReference(N));
    ASSERT_EQ(A.GetEntryCount(N), B.GetEntryCount(N));
  }
}

// Keys that exercise both compressions: runs sharing long prefixes, zero tails of every length,
// zero record-ID suffixes, and duplicates.
TKey RandomKey(std::mt19937& Rng, uint16_t L, const TKey* Near) {
  TKey K(L);
  std::uniform_int_distribution<int> Byte(0, 255), Pick(0, 9);
  for (auto& B : K) B = uint8_t(Pick(Rng) < 3 ? 0 : Byte(Rng));
  if (Near && Pick(Rng) < 6) {
    std::uniform_int_distribution<int> Cut(0, L);
    int Shared = Cut(Rng);
    std::copy(Near->begin(), Near->begin() + Shared, K.begin());
  }
  if (Pick(Rng) < 5) {
    std::uniform_int_distribution<int> Tail(0, L);
    std::fill(K.end() - Tail(Rng), K.end(), 0);
  }
  if (Pick(Rng) == 0 && Near) K = *Near;
  return K;
}

struct TRoundTripCase {
  uint32_t PageSize;
  uint16_t L;
};

TEST(PageTest, PackThenUnpackIsTheIdentityForEveryCompressionAndKeyLength) {
  const TRoundTripCase Cases[] = {{1024, 1},    {1024, 2},     {1024, 4},    {1024, 5},
                                  {1024, 6},    {1024, 9},     {1024, 68},   {4096, 253},
                                  {4096, 254},  {4096, 255},   {4096, 259},  {4096, 300},
                                  {8192, 1000}, {16384, 4106}, {16384, 4110}};
  std::mt19937 Rng(1605);
  for (const auto& C : Cases)
    for (uint8_t Compression = icNone; Compression <= icFull; ++Compression)
      for (bool Unique : {true, false}) {
        if (!Unique && C.L < 5) continue;  // a non-unique key carries a 4-byte suffix
        SCOPED_TRACE(::testing::Message()
                     << "L " << C.L << " compression " << int(Compression) << " unique " << Unique);
        for (int Round = 0; Round < 3; ++Round) {
          auto Page = MakePage(C.PageSize, C.L, Unique, Compression);
          std::vector<TKey> Keys;
          // Fill until the page overflows, then take the last entry out again.
          for (uint32_t N = 0;;) {
            TKey K = RandomKey(Rng, C.L, Keys.empty() ? nullptr : &Keys.back());
            Keys.push_back(K);
            std::sort(Keys.begin(), Keys.end());
            N = uint32_t(std::find(Keys.begin(), Keys.end(), K) - Keys.begin());
            Page->InsertEntry(K.data(), N);
            Page->SetEntryReference(N, uint32_t(Rng()));
            Page->UpdatePackedSize(N, true);
            ASSERT_EQ(Page->GetPackedSize(), Page->CalcPackedSize());
            if (Page->IsOverflowing()) {
              Page->UpdatePackedSize(N, false);
              Page->DeleteEntry(N);
              break;
            }
          }
          ASSERT_GT(Page->GetKeyCount(), 0u);
          const uint32_t Packed = Page->GetPackedSize();
          std::vector<uint8_t> Bytes = Pack(*Page);
          EXPECT_EQ(Page->GetPackedSize(), Packed);
          auto Back = Unpack(*Page, Bytes);
          ExpectSameEntries(*Page, *Back);
          EXPECT_EQ(Back->GetPackedSize(), Packed);
          EXPECT_EQ(Pack(*Back), Bytes);
        }
      }
}

TEST(PageTest, PackedSizeStaysExactThroughInsertsAndDeletesAnywhere) {
  std::mt19937 Rng(42);
  for (uint8_t Compression : {icDuplicateByte, icTrailingByte, icFull})
    for (bool Unique : {true, false}) {
      auto Page = MakePage(16384, 40, Unique, Compression);
      std::vector<TKey> Keys;
      for (int Step = 0; Step < 600; ++Step) {
        if (Keys.size() < 20 || Rng() % 3) {
          TKey K = RandomKey(Rng, 40, Keys.empty() ? nullptr : &Keys[Rng() % Keys.size()]);
          uint32_t N = uint32_t(std::upper_bound(Keys.begin(), Keys.end(), K) - Keys.begin());
          Keys.insert(Keys.begin() + N, K);
          Page->InsertEntry(K.data(), N);
          Page->UpdatePackedSize(N, true);
        } else {
          uint32_t N = uint32_t(Rng() % Keys.size()) + 1;
          Keys.erase(Keys.begin() + (N - 1));
          Page->UpdatePackedSize(N, false);
          Page->DeleteEntry(N);
        }
        ASSERT_EQ(Page->GetPackedSize(), Page->CalcPackedSize()) << "step " << Step;
      }
      // Deleting every entry, the last one included, leaves nothing packed.
      while (Page->GetKeyCount() > 0) {
        uint32_t N = Page->GetKeyCount();
        Page->UpdatePackedSize(N, false);
        Page->DeleteEntry(N);
      }
      EXPECT_EQ(Page->GetPackedSize(), 0u);
    }
}

TEST(PageTest, EqualKeysWithDuplicateBytePackToTheTailBeyondThePrefixLimit) {
  for (uint16_t L : {10, 254, 300}) {
    auto Page = MakePage(16384, L, true, icDuplicateByte);
    TKey K(L, 0x41);
    for (uint32_t N = 0; N < 5;) {
      Page->InsertEntry(K.data(), N);
      Page->UpdatePackedSize(N, true);
    }
    const uint32_t Later = 1 + (L - std::min<uint32_t>(L, 254)) + 4;
    EXPECT_EQ(Page->GetEntryPrefix(2), std::min<int>(L, 254));
    EXPECT_EQ(Page->GetPackedSize(), (L + 5u) + 4 * Later) << "L " << L;
    ExpectSameEntries(*Page, *Unpack(*Page, Pack(*Page)));
  }
}

TEST(PageTest, TrailingZerosOfANonUniqueKeyNeverIncludeTheSuffix) {
  for (uint8_t Compression : {icTrailingByte, icFull}) {
    auto Page = MakePage(1024, 12, false, Compression);
    TKey K = {1, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0};  // the record-ID suffix is zero too
    uint32_t N = 0;
    Page->InsertEntry(K.data(), N);
    Page->UpdatePackedSize(N, true);
    EXPECT_EQ(Page->GetEntryTrailing(1), 4);
    EXPECT_EQ(Page->GetPackedSize(), 12u - 4 + (Compression == icFull ? 6 : 5));
    // Short of the suffix and one byte, nothing is counted.
    auto Short = MakePage(1024, 5, false, Compression);
    TKey S = {0, 0, 0, 0, 0};
    N = 0;
    Short->InsertEntry(S.data(), N);
    Short->UpdatePackedSize(N, true);
    EXPECT_EQ(Short->GetEntryTrailing(1), 1);
    std::vector<uint8_t> Bytes = Pack(*Page);
    ExpectSameEntries(*Page, *Unpack(*Page, Bytes));
  }
}

// The written entries lie key, reference and subtree count one after another, and nothing
// else of the page is written: keys of every length around the word sizes a page is written
// in, on leaves and branches with and without counts (and with counts never set).
TEST(PageTest, WrittenEntriesHoldExactlyTheirBytesAndTheRestOfThePageIsZero) {
  struct TKind {
    uint8_t Kind;
    bool NoStats;
    bool SetCounts;
  };
  const TKind Kinds[] = {{pkLeaf, false, false},
                         {pkBranch, false, true},
                         {pkBranch, false, false},
                         {pkBranch, true, false}};
  for (uint16_t L : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 25, 31, 32, 33, 40})
    for (const TKind& K : Kinds)
      for (uint32_t Entries : {1u, 2u, 3u, 0u}) {  // 0: as many as the page holds
        SCOPED_TRACE(::testing::Message() << "L " << L << " kind " << int(K.Kind) << " no stats "
                                          << K.NoStats << " entries " << Entries);
        auto Page = MakePage(1024, L, true, icNone, K.Kind, K.NoStats);
        const uint32_t Count = Entries ? Entries : Page->GetMaxEntries();
        for (uint32_t N = 0; N < Count;) {
          TKey Key(L);
          for (uint16_t I = 0; I < L; ++I) Key[I] = uint8_t(0x80 + N * 3 + I);
          Page->InsertEntry(Key.data(), N);
          Page->SetEntryReference(N, 0xA1B2C300u + N);
          if (K.SetCounts) Page->SetEntryCount(N, 0x01020300u + N);
        }
        const bool Counts = Page->IsBranch() && !K.NoStats;
        const uint32_t Stride = L + (Counts ? 8u : 4u);
        std::vector<uint8_t> Want(1024, 0);
        Want[0] = K.Kind;
        Want[1] = uint8_t(Count);
        Want[2] = uint8_t(Count >> 8);
        for (uint32_t N = 1; N <= Count; ++N) {
          uint8_t* E = Want.data() + kPageHeaderSize + (N - 1) * Stride;
          for (uint16_t I = 0; I < L; ++I) E[I] = uint8_t(0x80 + (N - 1) * 3 + I);
          const uint32_t Ref = 0xA1B2C300u + N, Sub = K.SetCounts ? 0x01020300u + N : 0;
          for (int I = 0; I < 4; ++I) E[L + I] = uint8_t(Ref >> (8 * I));
          if (Counts)
            for (int I = 0; I < 4; ++I) E[L + 4 + I] = uint8_t(Sub >> (8 * I));
        }
        ASSERT_EQ(Pack(*Page), Want);
      }
}

TEST(PageTest, BranchPagesKeepKeysChildrenAndSubtreeCounts) {
  for (bool NoStats : {false, true}) {
    auto Page = MakePage(1024, 20, true, icFull, pkBranch, NoStats);
    EXPECT_EQ(Page->GetMaxEntries(), NoStats ? 1011u / 24 : 1011u / 28);
    uint32_t Counts = 0;
    for (uint32_t N = 0; N < Page->GetMaxEntries();) {
      TKey K(20, uint8_t(N));
      Page->InsertEntry(K.data(), N);
      Page->SetEntryReference(N, 1000 + N);
      Page->SetEntryCount(N, N * 3);
      Page->IncEntryCount(N);
      Counts += NoStats ? 0 : N * 3 + 1;
    }
    EXPECT_FALSE(Page->IsOverflowing());
    EXPECT_EQ(Page->GetRecordCount(), Counts);
    EXPECT_EQ(Page->GetRecordsBefore(3), NoStats ? 0u : 4u + 7u);
    EXPECT_EQ(Page->GetPackedSize(), 0u);
    auto Back = Unpack(*Page, Pack(*Page));
    ExpectSameEntries(*Page, *Back);
    TKey K(20, 0xFF);
    uint32_t N = Page->GetKeyCount();
    Page->InsertEntry(K.data(), N);
    EXPECT_TRUE(Page->IsOverflowing());
    // An overflowing page is never written past its end.
    std::vector<uint8_t> Bytes(1024);
    EXPECT_THROW(Page->SaveToDisk(Bytes.data()), EPELDANEngineError);
  }
  auto Leaf = MakePage(1024, 20, true, icNone);
  TKey K(20, 1);
  uint32_t N = 0;
  Leaf->InsertEntry(K.data(), N);
  Leaf->InsertEntry(K.data(), N);
  Leaf->SetEntryCount(1, 9);
  EXPECT_EQ(Leaf->GetEntryCount(1), 1u);
  EXPECT_EQ(Leaf->GetRecordCount(), 2u);
  EXPECT_EQ(Leaf->GetRecordsBefore(2), 1u);
}

TEST(PageTest, HeaderAndFullTextParameterPagesRoundTrip) {
  auto Page = MakePage(1024, 0, false, icNone, pkTextParams);
  Page->SetFullSize();
  ASSERT_EQ(Page->Size(), 1011);
  for (int I = 0; I < Page->Size(); ++I) Page->Data()[I] = uint8_t(I * 31);
  Page->SetPriorPage(0x01020304);
  Page->SetNextPage(77);
  std::vector<uint8_t> Bytes = Pack(*Page);
  EXPECT_EQ(Bytes[0], pkTextParams);
  EXPECT_EQ(Bytes[7], 77);
  EXPECT_EQ(Bytes[3], 4);
  auto Back = Unpack(*Page, Bytes);
  EXPECT_EQ(Back->GetPageKind(), pkTextParams);
  EXPECT_EQ(Back->GetPriorPage(), 0x01020304u);
  EXPECT_EQ(Back->GetNextPage(), 77u);
  EXPECT_TRUE(std::equal(Back->Data(), Back->Data() + 1011, Page->Data()));
  EXPECT_FALSE(Back->IsDirty());
}

TEST(PageTest, DamagedPagesRaiseIndexCorruptWithoutReadingOutside) {
  // A leaf of L = 8 with two packed entries, as written.
  auto Leaf = [](uint8_t Compression, bool Unique) {
    auto Page = MakePage(1024, 8, Unique, Compression);
    TKey A = {1, 2, 3, 0, 0, 0, 0, 9}, B = {1, 2, 4, 0, 0, 0, 0, 9};
    uint32_t N = 0;
    for (const TKey* K : {&A, &B}) {
      Page->InsertEntry(K->data(), N);
      Page->UpdatePackedSize(N, true);
    }
    return Page;
  };
  struct TCase {
    const char* What;
    uint8_t Compression;
    bool Unique;
    size_t Offset;  // byte of the page to change
    uint8_t Value;
  };
  // Entry 2 of a duplicate-byte page starts at 13 + (1 + 8 + 4); of a full page at
  // 13 + (2 + 8 + 4), its prefix byte first.
  const TCase Cases[] = {
      {"prefix above L", icDuplicateByte, true, 26, 9},
      {"trailing above L", icTrailingByte, true, 13, 9},
      {"prefix and trailing above L", icFull, true, 27, 5},
      {"zeros over the suffix", icTrailingByte, false, 13, 5},
      {"count beyond the page", icNone, true, 1, 200},
      {"count beyond the page", icFull, true, 2, 1},
      {"unknown kind", icNone, true, 0, 5},
  };
  for (const auto& C : Cases) {
    auto Page = Leaf(C.Compression, C.Unique);
    std::vector<uint8_t> Bytes = Pack(*Page);
    Bytes[C.Offset] = C.Value;
    if (C.Offset == 27) Bytes[28] = 4;
    EXPECT_EQ(CorruptCode(*Page, Bytes), PELDAN_INDEXCORRUPT) << C.What;
  }
  // A page whose last entry runs past the end of the page.
  auto Full = MakePage(1024, 200, true, icDuplicateByte);
  std::vector<uint8_t> Bytes(1024, 0);
  Bytes[0] = pkLeaf;
  Bytes[1] = 5;  // 5 entries of 205 bytes do not fit into 1011
  EXPECT_EQ(CorruptCode(*Full, Bytes), PELDAN_INDEXCORRUPT);
  // The first entry's stored prefix is ignored, whatever it says.
  auto Page = Leaf(icDuplicateByte, true);
  Bytes = Pack(*Page);
  Bytes[13] = 200;
  ExpectSameEntries(*Page, *Unpack(*Page, Bytes));
}

// A cached page is loaded again over what it held (another process changed it, or it fell out
// of the decoded pages): whatever it held before, it reads, changes and writes back as a page
// unpacked fresh does. Key lengths around the eight-byte steps of the load, the smallest, and
// past them; pages full to their last byte, single entries, empty and damaged pages in between.
TEST(PageTest, APageLoadedOverAnotherReadsChangesAndWritesAsAFreshOne) {
  const uint16_t Lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 25, 32, 33, 40};
  std::mt19937 Rng(57);
  for (const uint16_t L : Lengths)
    for (const uint8_t Compression : {uint8_t(icNone), uint8_t(icFull)})
      for (const bool NoStats : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "L " << L << " compression " << int(Compression)
                                          << " no stats " << NoStats);
        // Kind and entry count of each page in turn; 0xFFFF: as many as fit.
        const struct {
          uint8_t Kind;
          uint32_t Count;
        } Pages[] = {{pkBranch, 0xFFFF}, {pkLeaf, 3},     {pkLeaf, 0xFFFF},
                     {pkRootBranch, 1},  {pkLeaf, 0},     {pkLeaf, 0xFFFF},
                     {pkBranch, 2},      {pkRootLeaf, 1}, {pkBranch, 0xFFFF}};
        TPage Reused(1024);
        Reused.SetKeyParameters(L, true, Compression, NoStats);
        for (const auto& P : Pages) {
          auto Page = MakePage(1024, L, true, Compression, P.Kind, NoStats);
          std::vector<TKey> Keys;
          for (uint32_t I = 0; I < P.Count; ++I) {
            TKey K(L);
            for (auto& B : K) B = uint8_t(Rng());
            if (std::find(Keys.begin(), Keys.end(), K) != Keys.end()) continue;
            Keys.push_back(K);
            std::sort(Keys.begin(), Keys.end());
            uint32_t N = uint32_t(std::find(Keys.begin(), Keys.end(), K) - Keys.begin());
            Page->InsertEntry(K.data(), N);
            Page->SetEntryReference(N, uint32_t(Rng()));
            Page->SetEntryCount(N, uint32_t(Rng()));
            Page->UpdatePackedSize(N, true);
            if (Page->IsOverflowing()) {
              Page->UpdatePackedSize(N, false);
              Page->DeleteEntry(N);
              break;
            }
          }
          Page->SetPriorPage(uint32_t(Rng()));
          Page->SetNextPage(uint32_t(Rng()));
          const std::vector<uint8_t> Bytes = Pack(*Page);
          Reused.LoadFromDisk(Bytes.data());
          ExpectSameEntries(*Page, Reused);
          EXPECT_EQ(Reused.GetPackedSize(), Unpack(*Page, Bytes)->GetPackedSize());
          EXPECT_EQ(Reused.GetRecordCount(), Page->GetRecordCount());
          EXPECT_EQ(Pack(Reused), Bytes);
          // The same change on both, then written: byte for byte the same page.
          TKey K(L, 0);
          uint32_t N = 0;
          for (TPage* Each : {Page.get(), &Reused}) {
            uint32_t At = N;
            Each->InsertEntry(K.data(), At);
            Each->SetEntryReference(At, 77);
            Each->SetEntryCount(At, 5);
            Each->UpdatePackedSize(At, true);
          }
          if (!Page->IsOverflowing()) EXPECT_EQ(Pack(Reused), Pack(*Page));
          Reused.LoadFromDisk(Bytes.data());
          // A damaged page over a sound one leaves nothing of either behind.
          std::vector<uint8_t> Damaged = Bytes;
          Damaged[0] = pkBranch;
          Damaged[1] = Damaged[2] = 0xFF;
          EXPECT_THROW(Reused.LoadFromDisk(Damaged.data()), EPELDANEngineError);
          EXPECT_TRUE(Reused.Damaged());
          EXPECT_THROW(Reused.GetKeyCount(), EPELDANEngineError);
          EXPECT_EQ(Reused.GetEntryReference(1), 0u);
        }
      }
}

// Entries taken from the front (keys removed in key order), from the back and from anywhere,
// mixed with inserts and appends that refill the page: every entry, the contiguous key area
// the searches read, the counts and the packed size stay those of a plain list, and so do a
// copy, a written page and a page loaded over one that had lost entries at its front.
TEST(PageTest, EntriesStayExactThroughRemovalsAtEitherEndAndRefills) {
  struct TEntry {
    TKey Key;
    uint32_t Reference;
    uint32_t Count;
  };
  struct TCase {
    uint8_t Kind;
    uint16_t L;
    uint8_t Compression;
  } Cases[] = {{pkBranch, 5, icNone},
               {pkLeaf, 5, icNone},
               {pkLeaf, 20, icFull},
               {pkBranch, 24, icNone},
               {pkLeaf, 9, icDuplicateByte}};
  std::mt19937 Rng(2026);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(C.Kind) << " L " << C.L);
    auto Page = MakePage(1024, C.L, true, C.Compression, C.Kind);
    const bool Counted = C.Kind == pkBranch;
    std::vector<TEntry> Model;
    auto Check = [&](const TPage& P, int Step) {
      ASSERT_EQ(P.GetKeyCount(), Model.size()) << "step " << Step;
      uint32_t Before = 0;
      for (uint32_t N = 1; N <= Model.size(); ++N) {
        const TEntry& E = Model[N - 1];
        ASSERT_TRUE(std::equal(E.Key.begin(), E.Key.end(), P.GetEntryKey(N)))
            << "step " << Step << " entry " << N;
        ASSERT_TRUE(std::equal(E.Key.begin(), E.Key.end(), P.KeyArea() + (N - 1) * C.L));
        ASSERT_EQ(P.GetEntryReference(N), E.Reference);
        if (Counted) {
          ASSERT_EQ(P.GetEntryCount(N), E.Count);
          ASSERT_EQ(P.GetRecordsBefore(N), Before);
          Before += E.Count;
        }
      }
      if (Counted) {
        ASSERT_EQ(P.GetRecordCount(), Before);
      }
      ASSERT_EQ(P.GetPackedSize(), P.CalcPackedSize()) << "step " << Step;
    };
    auto Remove = [&](uint32_t N) {
      Model.erase(Model.begin() + (N - 1));
      Page->UpdatePackedSize(N, false);
      Page->DeleteEntry(N);
    };
    auto Insert = [&](uint32_t After) {
      TEntry E{TKey(C.L), uint32_t(Rng()), uint32_t(Rng() % 1000)};
      for (auto& B : E.Key) B = uint8_t(Rng() % 4);
      if (After == Model.size() && Rng() % 2) {
        Page->AppendEntry(E.Key.data(), E.Reference);
        Page->SetEntryCount(After + 1, E.Count);
      } else {
        uint32_t N = After;
        Page->InsertEntry(E.Key.data(), N);
        Page->SetEntryReference(N, E.Reference);
        Page->SetEntryCount(N, E.Count);
        Page->UpdatePackedSize(N, true);
      }
      if (Page->IsOverflowing()) {
        uint32_t N = After + 1;
        Page->UpdatePackedSize(N, false);
        Page->DeleteEntry(N);
        return false;
      }
      if (!Counted) E.Count = 1;
      Model.insert(Model.begin() + After, E);
      return true;
    };
    for (int Step = 0; Step < 3000; ++Step) {
      const uint32_t Size = uint32_t(Model.size());
      const uint32_t Pick = uint32_t(Rng() % 20);
      if (Size == 0 || Pick < 3 || (Pick < 6 && Step % 400 > 200)) {
        // Refills: at the end until the page is full (taking in the room freed at its front),
        // or anywhere.
        if (Pick == 0)
          while (Insert(uint32_t(Model.size()))) {
          }
        else
          Insert(Size == 0 ? 0 : uint32_t(Rng() % (Size + 1)));
      } else if (Pick < 12) {
        // A run from the front, as keys in key order go.
        for (uint32_t Run = 1 + uint32_t(Rng() % 8); Run > 0 && !Model.empty(); --Run) Remove(1);
      } else if (Pick < 14) {
        Remove(Size);
      } else if (Pick < 16) {
        // Either side of the middle, where the shorter side moves.
        Remove(std::max<uint32_t>(1, Size / 2 + (Pick % 2)));
      } else {
        Remove(1 + uint32_t(Rng() % Size));
      }
      Check(*Page, Step);
      if (Step % 97 == 0) {
        const std::vector<uint8_t> Bytes = Pack(*Page);
        Check(*Unpack(*Page, Bytes), Step);
        TPage Copy(Page->PageSize());
        Copy.Assign(*Page);
        Check(Copy, Step);
        EXPECT_TRUE(Copy.EqualsBuffer(*Page));
        EXPECT_TRUE(Page->EqualsBuffer(Copy));
        // Loaded over itself: what it held before, front removals included, leaves no trace.
        Page->LoadFromDisk(Bytes.data());
        Check(*Page, Step);
        EXPECT_EQ(Pack(*Page), Bytes);
      }
    }
  }
}

}  // namespace
}  // namespace peldan
