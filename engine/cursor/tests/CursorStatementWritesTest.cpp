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

// A modify that keeps the keys leaves the same records, keys and hashes as the general modify,
// whether the change leaves every key alone or moves one (which the general modify takes over),
// and gives up the record lock the edit took.
TEST_F(CursorStatementWritesTest, KeysKeptModifyWritesWhatModifyWrites) {
  struct TCase {
    const char* Name;
    uint32_t FieldNo;
  };
  for (const TCase& Case :
       {TCase{"outside every key", 6}, TCase{"secondary key", 5}, TCase{"primary key", 3}}) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::vector<uint8_t>> Stored[2];
    std::vector<int32_t> ByAmount[2];
    for (int Way = 0; Way < 2; ++Way) {
      const std::string Name = std::string("Kept") + char('A' + Way) + std::to_string(Case.FieldNo);
      Create(Name, HistoryTable());
      TDataCursor* W = Open(Name);
      Append(*W, Rows(6));
      TDataCursor* C = Open(Name);
      C->SetIndexNumber(NaturalOrderIndex);
      C->SetToBegin();
      const TDataCursor::TKeyBytes Keys = C->KeyBytesOfIndexes();
      ASSERT_TRUE(Keys.Usable);
      std::vector<uint8_t> B(C->RecordSize);
      while (const uint8_t* R = C->NextRecordInPlace()) {
        std::memcpy(B.data(), R, C->RecordSize);
        C->BeginRecordEdit(B.data());
        if (Case.FieldNo == 3) {
          // Reversed, so that the keys cross one another while the walk goes on.
          const int16_t Seq = static_cast<int16_t>(100 - Int16Field(*C, 3));
          C->SetField(3, B.data(), false, false, &Seq);
        } else {
          const int32_t V = 1000 - 7 * static_cast<int32_t>(C->GetPhysicalRecordNumber());
          C->SetField(Case.FieldNo, B.data(), false, false, &V);
        }
        const uint32_t Slot = C->GetPhysicalRecordNumber();
        if (Way == 0)
          C->ModifyRecord(B.data(), true, false);
        else
          C->ModifyKeysKept(B.data(), Keys);
        EXPECT_FALSE(C->HoldsRecordLock(Slot));
      }
      TDataCursor* Check = Open(Name);
      Check->SetIndexNumber(NaturalOrderIndex);
      Check->SetToBegin();
      while (Check->GetNextRecord(B.data()) == PELDAN_NONE) {
        TRecord* R = Check->Table->GetRecordBuffer(nullptr, Check->GetPhysicalRecordNumber());
        Stored[Way].emplace_back(R->Data(), R->Data() + Check->Table->GetRecordSize());
        Check->Table->ReleaseRecordBuffer(R);
      }
      Check->SetIndexNumber(1);
      Check->SetToBegin();
      while (Check->GetNextRecord(B.data()) == PELDAN_NONE)
        ByAmount[Way].push_back(Amount(*Check, B.data()));
      EXPECT_EQ(Check->GetRecordCount(), 6u);
    }
    EXPECT_EQ(Stored[0], Stored[1]);
    EXPECT_EQ(ByAmount[0], ByAmount[1]);
    EXPECT_EQ(ByAmount[1].size(), 6u);
  }
}

// Inside a transaction a statement's edit takes no record lock; the write checks the stored
// record against the one the walk read, so a change another cursor made in between (in SQL only
// code of the process running within the row's values could make one) survives.
TEST_F(CursorStatementWritesTest, AChangeBetweenTheWalksReadAndItsWriteSurvives) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  Append(*W, Rows(3));
  TDataCursor* C = Open("SinseiT32");
  TDataCursor* Other = Open("SinseiT32");
  auto Paid = [](TDataCursor& Cursor, const uint8_t* Record) {
    int32_t V = 0;
    bool Null = false;
    Cursor.GetField(6, Record, Null, &V);
    return V;
  };
  Folder->StartTransaction();
  C->SetIndexNumber(NaturalOrderIndex);
  C->SetToBegin();
  const TDataCursor::TKeyBytes Keys = C->KeyBytesOfIndexes();
  ASSERT_TRUE(Keys.Usable);
  const uint8_t* Read = C->NextRecordInPlace();
  ASSERT_NE(Read, nullptr);
  const std::vector<uint8_t> AsRead(Read, Read + C->RecordSize);
  ASSERT_TRUE(C->BeginStatementEdit(AsRead.data())) << "the edit without a lock";

  std::vector<uint8_t> B(Other->RecordSize);
  Other->SetIndexNumber(NaturalOrderIndex);
  Other->SetToBegin();
  ASSERT_EQ(Other->GetNextRecord(B.data()), PELDAN_NONE);
  ASSERT_EQ(Other->GetPhysicalRecordNumber(), C->GetPhysicalRecordNumber());
  Other->BeginRecordEdit(B.data());
  const int32_t Theirs = 777, Ours = 555;
  Other->SetField(6, B.data(), false, false, &Theirs);
  Other->ModifyRecord(B.data(), true, false);

  std::vector<uint8_t> Edit = AsRead;
  C->SetField(6, Edit.data(), false, false, &Ours);
  EXPECT_EQ(ErrorCodeOf([&] { C->ModifyKeysKept(Edit.data(), Keys, AsRead.data()); }),
            PELDAN_KEYORRECDELETED);
  C->CancelRecord();
  Folder->Commit(false, true);
  TDataCursor* Check = Open("SinseiT32");
  Check->SetIndexNumber(NaturalOrderIndex);
  Check->SetToBegin();
  ASSERT_EQ(Check->GetNextRecord(B.data()), PELDAN_NONE);
  EXPECT_EQ(Paid(*Check, B.data()), Theirs);
}

}  // namespace
}  // namespace peldan
