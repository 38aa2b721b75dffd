// The upper entries of a page moved to another in one go leave both pages as moving them one
// by one (an insert at the end there, a delete from the end here) leaves them.
#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/Page.h"

namespace peldan {
namespace {

struct TMoveCase {
  const char* Name;
  uint8_t Kind;
  bool NoStatistics;
  // Branches of a compressed index are stored at full length as well.
  uint8_t Compression;
};

TEST(PageMoveEntriesTest, MovesAsEntryByEntry) {
  const TMoveCase Cases[] = {{"branch", pkBranch, false, icDuplicateByte},
                             {"branch, no counts", pkBranch, true, icNone},
                             {"leaf", pkLeaf, false, icNone}};
  const uint16_t Length = 6;
  for (const TMoveCase& C : Cases)
    // Into an empty page, as a split does, and onto entries already there.
    for (const uint32_t Present : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << C.Name << ", " << Present << " present");
      TPage Source(8192), Target(8192), Expected(8192);
      for (TPage* P : {&Source, &Target, &Expected}) {
        P->SetKeyParameters(Length, false, C.Compression, C.NoStatistics);
        P->SetPageKind(C.Kind);
      }
      auto Put = [&](TPage& P, uint8_t Seed, uint32_t Reference, uint32_t Count) {
        std::vector<uint8_t> Key(Length, Seed);
        uint32_t At = P.GetKeyCount();
        P.InsertEntry(Key.data(), At);
        P.SetEntryReference(At, Reference);
        P.SetEntryCount(At, Count);
        P.UpdatePackedSize(At, true);
      };
      for (uint32_t N = 1; N <= 9; ++N) Put(Source, uint8_t(20 + N), 100 + N, 10 * N);
      for (uint32_t N = 1; N <= Present; ++N) {
        Put(Target, uint8_t(N), N, N);
        Put(Expected, uint8_t(N), N, N);
      }
      TPage Kept(8192);
      Kept.Assign(Source);
      const uint32_t Keep = 4;
      for (uint32_t N = Keep + 1; N <= 9; ++N)
        Put(Expected, Kept.GetEntryKey(N)[0], Kept.GetEntryReference(N), Kept.GetEntryCount(N));
      while (Kept.GetKeyCount() > Keep) {
        uint32_t Last = Kept.GetKeyCount();
        Kept.UpdatePackedSize(Last, false);
        Kept.DeleteEntry(Last);
      }

      Source.MoveEntriesTo(Target, Keep);
      EXPECT_TRUE(Source.EqualsBuffer(Kept));
      EXPECT_TRUE(Target.EqualsBuffer(Expected));
      ASSERT_EQ(Target.GetKeyCount(), Present + 9 - Keep);
      for (uint32_t N = 1; N <= Target.GetKeyCount(); ++N) {
        SCOPED_TRACE(N);
        EXPECT_EQ(Target.GetEntryKey(N)[Length - 1], Expected.GetEntryKey(N)[Length - 1]);
        EXPECT_EQ(Target.GetEntryCount(N), Expected.GetEntryCount(N));
      }
      EXPECT_EQ(Target.GetRecordCount(), Expected.GetRecordCount());
      EXPECT_EQ(Source.GetRecordCount(), Kept.GetRecordCount());
      EXPECT_FALSE(Target.IsOverflowing());
    }
}

TEST(PageMoveEntriesTest, ACompressedLeafIsRefusedUnchanged) {
  TPage Source(8192), Target(8192);
  for (TPage* P : {&Source, &Target}) {
    P->SetKeyParameters(6, false, icDuplicateByte, false);
    P->SetPageKind(pkLeaf);
  }
  const std::vector<uint8_t> Key(6, 7);
  for (uint32_t N = 1; N <= 4; ++N) Source.AppendEntry(Key.data(), N);
  EXPECT_ANY_THROW(Source.MoveEntriesTo(Target, 2));
  EXPECT_EQ(Source.GetKeyCount(), 4);
  EXPECT_EQ(Target.GetKeyCount(), 0);
}

}  // namespace
}  // namespace peldan
