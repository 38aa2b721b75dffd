// A key appended as the new last entry of a leaf leaves the page an insert at the end leaves:
// the same entries, packed lengths and packed size, whatever the keys share.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/storage/Page.h"

namespace peldan {
namespace {

TEST(PageAppendEntryTest, AppendsAsAnInsertAtTheEnd) {
  std::mt19937 Random(151226);
  // Key lengths on both sides of a word and of the 254-byte prefix limit.
  for (const uint16_t Length : {uint16_t(3), uint16_t(8), uint16_t(13), uint16_t(300)})
    for (const uint8_t Compression : {icNone, icDuplicateByte, icTrailingByte, icFull})
      for (const bool Unique : {true, false}) {
        SCOPED_TRACE(testing::Message() << "length " << Length << ", compression "
                                        << int(Compression) << (Unique ? ", unique" : ""));
        TPage Inserted(8192), Appended(8192);
        for (TPage* P : {&Inserted, &Appended}) {
          P->SetKeyParameters(Length, Unique, Compression, false);
          P->SetPageKind(pkLeaf);
        }
        std::vector<uint8_t> Key(Length, 0);
        for (uint32_t N = 1; N <= 40; ++N) {
          // Shared prefixes of every length, trailing zeros of every length.
          const uint32_t Keep = Random() % (Length + 1u);
          const uint32_t Zeros = Random() % (Length + 1u);
          for (uint32_t B = Keep; B < Length; ++B) Key[B] = uint8_t(Random() % 3);
          for (uint32_t B = Length - std::min<uint32_t>(Zeros, Length); B < Length; ++B) Key[B] = 0;
          uint32_t At = Inserted.GetKeyCount();
          Inserted.InsertEntry(Key.data(), At);
          Inserted.SetEntryReference(At, N);
          Inserted.UpdatePackedSize(At, true);
          Appended.AppendEntry(Key.data(), N);
        }
        // Its own last key again: the key is read before the page grows.
        uint32_t At = Inserted.GetKeyCount();
        Inserted.InsertEntry(Inserted.GetEntryKey(At), At);
        Inserted.SetEntryReference(At, 99);
        Inserted.UpdatePackedSize(At, true);
        Appended.AppendEntry(Appended.GetEntryKey(Appended.GetKeyCount()), 99);
        ASSERT_EQ(Appended.GetKeyCount(), Inserted.GetKeyCount());
        EXPECT_EQ(Appended.GetPackedSize(), Inserted.GetPackedSize());
        EXPECT_EQ(Appended.GetPackedSize(), Appended.CalcPackedSize());
        for (uint32_t N = 1; N <= Appended.GetKeyCount(); ++N) {
          SCOPED_TRACE(N);
          EXPECT_TRUE(std::equal(Appended.GetEntryKey(N), Appended.GetEntryKey(N) + Length,
                                 Inserted.GetEntryKey(N)));
          EXPECT_EQ(Appended.GetEntryReference(N), Inserted.GetEntryReference(N));
          EXPECT_EQ(Appended.GetEntryPrefix(N), Inserted.GetEntryPrefix(N));
          EXPECT_EQ(Appended.GetEntryTrailing(N), Inserted.GetEntryTrailing(N));
        }
      }
}

}  // namespace
}  // namespace peldan
