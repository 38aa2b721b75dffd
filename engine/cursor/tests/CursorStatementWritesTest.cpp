#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/tests/NavigationTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorStatementWritesTest : public NavigationTest {
 protected:
  int32_t Amount(TDataCursor& C, const uint8_t* Record) {
    int32_t V = 0;
    bool Null = false;
    C.GetField(5, Record, Null, &V);
    return V;
  }
  std::vector<TRow> Rows(int32_t Count) {
    std::vector<TRow> Result;
    for (int32_t N = 1; N <= Count; ++N)
      Result.push_back({9999, 1, static_cast<int16_t>(N), 100 - 10 * N});
    return Result;
  }
};

// The in-place walk reads what single reads read, in either order and over a freed slot, stands
// on each record it returns, and ends where single reads end.
TEST_F(CursorStatementWritesTest, ReadsWhatSingleReadsRead) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  const auto Slots = Append(*W, Rows(7));
  RemoveKeys(*W, {Slots[2]});
  FreeSlots(*W, {Slots[2]});
  TDataCursor* C = Open("SinseiT32");
  for (const uint8_t Index : {NaturalOrderIndex, uint8_t(1)}) {
    SCOPED_TRACE(int(Index));
    C->SetIndexNumber(Index);
    C->SetToBegin();
    std::vector<int32_t> Single;
    std::vector<uint32_t> SingleSlots;
    std::vector<uint8_t> B(C->RecordSize);
    while (C->GetNextRecord(B.data()) == PELDAN_NONE) {
      Single.push_back(Amount(*C, B.data()));
      SingleSlots.push_back(C->GetPhysicalRecordNumber());
    }
    C->SetToBegin();
    std::vector<int32_t> Read;
    std::vector<uint32_t> ReadSlots;
    while (const uint8_t* R = C->NextRecordInPlace()) {
      EXPECT_EQ(R, C->CurrentRecord->Data());
      Read.push_back(Amount(*C, R));
      ReadSlots.push_back(C->GetPhysicalRecordNumber());
      ASSERT_EQ(C->GetCurrentRecord(B.data()), PELDAN_NONE);
      EXPECT_EQ(std::memcmp(B.data(), R, C->RecordSize), 0);
    }
    EXPECT_EQ(Read, Single);
    EXPECT_EQ(ReadSlots, SingleSlots);
    EXPECT_TRUE(C->Eof);
    EXPECT_EQ(C->NextRecordInPlace(), nullptr);
    ASSERT_EQ(C->GetPriorRecord(B.data()), PELDAN_NONE);
    EXPECT_EQ(Amount(*C, B.data()), Single.back());
  }
}

// A walk that deletes every record it reads meets each once and ends at the last slot with
// the table empty; a record another cursor frees meanwhile is not read.
TEST_F(CursorStatementWritesTest, DeletingWalkMeetsEveryRecordOnce) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  const auto Slots = Append(*W, Rows(9));
  TDataCursor* C = Open("SinseiT32");
  C->SetIndexNumber(NaturalOrderIndex);
  C->SetToBegin();
  std::vector<uint32_t> Deleted;
  std::vector<uint8_t> B(C->RecordSize);
  while (const uint8_t* R = C->NextRecordInPlace()) {
    Deleted.push_back(C->GetPhysicalRecordNumber());
    std::memcpy(B.data(), R, C->RecordSize);
    C->DeleteRecord(B.data(), false);
    if (Deleted.size() == 3) {
      RemoveKeys(*W, {Slots[5]});
      FreeSlots(*W, {Slots[5]});
    }
  }
  std::vector<uint32_t> Expected(Slots);
  Expected.erase(Expected.begin() + 5);
  EXPECT_EQ(Deleted, Expected);
  EXPECT_TRUE(C->Eof);
  EXPECT_EQ(C->NextRecordInPlace(), nullptr);
  C->SetToBegin();
  EXPECT_EQ(C->GetNextRecord(B.data()), PELDAN_EOF);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  EXPECT_EQ(C->NextRecordInPlace(), nullptr);
  EXPECT_TRUE(C->Bof && C->Eof);
}

}  // namespace
}  // namespace peldan
