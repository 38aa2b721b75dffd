// A find that searches index pages where the file keeps their bytes, against the walk over page
// objects, on trees larger than the page cache read back from disk.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cursor/tests/BTreeTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;
using TWalk = TDataCursor::TWalkResult;
using TInPlace = TDataCursor::TInPlace;

class FindInPlaceTest : public BTreeTest {
 protected:
  // The even numbers below Most as keys (each a record's reference), written to disk; the
  // cursor is then a fresh one whose pages all come from the file.
  void Fill(uint32_t Most, int Width) {
    C->Table->AcquireWriteLock();
    for (uint32_t N = 0; N < Most; N += 2) C->AddKey(Key(N, Width).data(), Ref(N));
    C->Table->FlushBuffers(false, true, true, false, false);
    C->Table->ReleaseWriteLock();
    Reopen();
  }
  void Reopen() {
    TDataCursor::Destroy(C);
    C = nullptr;
    Folder.reset();
    Folder = NewFolder();
    C = CursorOn("Tree");
    UseIndex(C, 1);
  }
  static uint32_t Ref(uint32_t N) { return N % 64 + 1; }
  Bytes Key(uint32_t N, int Width) const { return KeyOf(Text(N, Width), Ref(N)); }
  // The walk over page objects, as FindKey made it before, its leaf copied into Leaf.
  TWalk Walked(const Bytes& K, uint32_t& N, uint32_t& Position) {
    if (!Leaf) Leaf = C->NewIndexPage();
    return C->DescendTree([&](const TPage& P, uint32_t& E,
                              uint32_t& At) { return C->SearchPage(P, K.data(), false, E, At); },
                          *Leaf, N, Position);
  }
  void DropTree() {
    if (!C) return;
    Leaf.reset();
    TDataCursor::Destroy(C);
    C = nullptr;
    Folder->DeleteTable("Tree");
  }
  void TearDown() override {
    Leaf.reset();
    BTreeTest::TearDown();
  }
  std::unique_ptr<TPage> Leaf;
};

// Every kind of key the page search knows, fixed-length leaves searched in place and compressed
// ones through the cache: each find stands where the walk stands, or misses where it misses.
TEST_F(FindInPlaceTest, StandsWhereTheWalkOverPageObjectsStands) {
  struct TCase {
    const char* Name;
    TTreeShape Shape;
    uint32_t Most;
    int Width;
  };
  const TCase Cases[] = {
      {"short unique keys", {.KeyLength = 7}, 40000, 5},
      {"record-ID suffix", {.KeyLength = 40, .Unique = false}, 12000, 5},
      {"no key statistics", {.PageSize = 4096, .KeyLength = 200, .NoKeyStatistics = true}, 8000, 5},
      {"descending", {.KeyLength = 30, .Descending = true}, 12000, 5},
      {"case-insensitive", {.KeyLength = 30, .CaseInsensitive = true}, 12000, 5},
      {"compressed leaves", {.Compression = icFull, .KeyLength = 40}, 20000, 5},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    DropTree();
    MakeTree(T.Shape);
    Fill(T.Most, T.Width);
    ASSERT_GT(C->Table->IndexFile().LastBufferNo(), C->Table->IndexFile().Capacity())
        << "the index outgrows its page cache";
    uint32_t InPlace = 0;
    // Twice: the first pass reads the file's spans, the second finds them all kept.
    for (int Pass = 0; Pass < 2; ++Pass) {
      for (uint32_t I = 0; I <= T.Most; ++I) {
        // All over the index, so that most finds meet leaves the cache does not hold.
        const uint32_t N = uint32_t(uint64_t(I) * 7919 % (T.Most + 1));
        const Bytes K = Key(N, T.Width);
        const bool Even = N % 2 == 0 && N < T.Most;
        const TInPlace Exact = C->FindInPlace(K.data(), false, false);
        const TInPlace Placed = C->FindInPlace(K.data(), false, true);
        const std::vector<int32_t> CachedBefore = C->Table->IndexFile().RecencyOrder();
        uint32_t E = 0, Position = 0;
        const TWalk R = Walked(K, E, Position);
        const bool Kept = Placed == TInPlace::Found &&
                          std::find(CachedBefore.begin(), CachedBefore.end(), Leaf->BufferNo()) ==
                              CachedBefore.end();
        ASSERT_EQ(R == TWalk::Found, Even) << N;
        ASSERT_EQ(Exact, Even ? TInPlace::Found : TInPlace::NotFound) << N;
        ASSERT_EQ(Placed, Exact) << N;
        // A nearest find that misses needs the leaf copied to step from.
        ASSERT_EQ(C->FindInPlace(K.data(), true, false),
                  Even ? TInPlace::Found : TInPlace::NotFound)
            << N;
        if (!Even) continue;
        EXPECT_EQ(C->PageEntry, E) << N;
        EXPECT_EQ(C->RecordNumber, Position) << N;
        EXPECT_EQ(C->PhysicalRecordNumber, Ref(N)) << N;
        Bytes Standing(RangeKeySize);
        C->CurrentKey(Standing.data());
        EXPECT_EQ(Bytes(Standing.begin(), Standing.begin() + K.size()), K) << N;
        if (Kept) ++InPlace;
      }
    }
    if (T.Shape.Compression == icNone)
      EXPECT_GT(InPlace, T.Most / 20) << "leaves searched where the file keeps them";
    else
      EXPECT_EQ(InPlace, 0u) << "compressed leaves come through the cache";
  }
}

// A leaf damaged on disk raises 8965 on every find that reaches it, as the cache's load of it
// does, also once its bytes are kept; the rest of the tree is still found.
TEST_F(FindInPlaceTest, ADamagedLeafRaisesOnEveryFindThatReachesIt) {
  constexpr uint32_t Most = 12000;
  struct TDamage {
    const char* Name;
    uint32_t Offset;  // into the page
    std::vector<uint8_t> Bytes;
  };
  const TDamage Damages[] = {
      {"unknown kind", 0, {9}},
      {"text parameters", 0, {pkTextParams}},
      {"root kind below the root", 0, {pkRootLeaf}},
      {"no entries", 1, {0, 0}},
      {"more entries than the page holds", 1, {0xFF, 0x7F}},
  };
  for (const TDamage& D : Damages) {
    SCOPED_TRACE(D.Name);
    DropTree();
    MakeTree({.KeyLength = 40});
    Fill(Most, 5);
    // The leaf of a key in the middle.
    const Bytes Victim = Key(Most / 2, 5);
    uint32_t E = 0, Position = 0;
    ASSERT_EQ(Walked(Victim, E, Position), TWalk::Found);
    const uint32_t Page = uint32_t(Leaf->BufferNo());
    Leaf.reset();
    TIndexFile& File = C->Table->IndexFile();
    const std::string Name = File.FileName;
    const uint64_t At = File.DataOffset() + uint64_t(Page - 1) * File.BufferSize() + D.Offset;
    TDataCursor::Destroy(C);
    C = nullptr;
    Folder.reset();
    {
      std::fstream F(Name, std::ios::in | std::ios::out | std::ios::binary);
      F.seekp(std::streamoff(At));
      F.write(reinterpret_cast<const char*>(D.Bytes.data()), std::streamsize(D.Bytes.size()));
      ASSERT_TRUE(F.good());
    }
    Folder = NewFolder();
    C = CursorOn("Tree");
    UseIndex(C, 1);
    // Keys all over the index first, so that its pages come from kept spans.
    for (uint32_t N = 0; N < Most; N += 2) {
      const Bytes K = Key(N, 5);
      TInPlace Got = TInPlace::Undecided;
      const uint16_t Code = ErrorCodeOf([&] { Got = C->FindInPlace(K.data(), false, false); });
      if (Code == 0)
        ASSERT_EQ(Got, TInPlace::Found) << N;
      else
        ASSERT_EQ(Code, PELDAN_INDEXCORRUPT) << N;
    }
    EXPECT_GT(C->Table->IndexFile().SpanBytes(), 0u);
    for (int Again = 0; Again < 3; ++Again) {
      EXPECT_EQ(ErrorCodeOf([&] { C->FindInPlace(Victim.data(), false, true); }),
                PELDAN_INDEXCORRUPT);
      EXPECT_EQ(ErrorCodeOf([&] { C->KeyExists(Victim.data()); }), PELDAN_INDEXCORRUPT);
    }
    EXPECT_EQ(C->FindInPlace(Key(2, 5).data(), false, true), TInPlace::Found);
    EXPECT_EQ(C->FindInPlace(Key(Most - 2, 5).data(), false, true), TInPlace::Found);
  }
}

}  // namespace
}  // namespace peldan
