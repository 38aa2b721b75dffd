#include <cstring>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorLocksTest : public CursorTest {
 protected:
  void SetUp() override {
    Session.SetLockRetryCount(2);
    Session.SetLockWaitTime(1);
    MakeIntegerTable("Cases", {1, 2, 3});
  }
};

TEST_F(CursorLocksTest, RecordLocksBelongToTheCursorThatTookThem) {
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  A->LockCurrentRecord(2);
  EXPECT_TRUE(A->HoldsRecordLock(2));
  // Neither this cursor again nor another one of the process gets it.
  EXPECT_EQ(ErrorCodeOf([&] { A->LockCurrentRecord(2); }), PELDAN_RECLOCKFAILED);
  EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(2); }), PELDAN_RECLOCKFAILED);
  EXPECT_EQ(ErrorCodeOf([&] { B->UnlockRecord(2); }), PELDAN_UNLOCKFAILED);
  EXPECT_EQ(ErrorCodeOf([&] { A->UnlockRecord(3); }), PELDAN_UNLOCKFAILED);
  B->LockCurrentRecord(3);
  // Records locked: no table lock for either.
  EXPECT_EQ(ErrorCodeOf([&] { A->LockTable(); }), PELDAN_LOCKED);

  A->UnlockRecord(2);
  EXPECT_FALSE(A->HoldsRecordLock(2));
  B->LockCurrentRecord(2);
  B->UnlockRecord(2);
  B->UnlockRecord(3);

  A->LockTable();
  EXPECT_TRUE(A->HoldsTableLock());
  EXPECT_EQ(ErrorCodeOf([&] { A->LockTable(); }), PELDAN_LOCKED);
  EXPECT_EQ(ErrorCodeOf([&] { B->UnlockTable(); }), PELDAN_UNLOCKFAILED);
  A->UnlockTable();
  EXPECT_EQ(ErrorCodeOf([&] { A->UnlockTable(); }), PELDAN_UNLOCKFAILED);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

TEST_F(CursorLocksTest, ALockedReadLocksTheRecordItRead) {
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  std::vector<uint8_t> Buffer(A->GetRecordSize());
  // The table's rows were written without keys: walk them in natural order.
  A->SetIndexNumber(NaturalOrderIndex);
  A->SetToBegin();
  ASSERT_EQ(A->GetNextRecord(Buffer.data()), PELDAN_NONE);
  ASSERT_EQ(A->GetCurrentRecord(Buffer.data()), PELDAN_NONE);
  EXPECT_FALSE(A->HoldsRecordLock(1));
  ASSERT_EQ(A->GetCurrentRecord(Buffer.data(), true), PELDAN_NONE);
  EXPECT_TRUE(A->HoldsRecordLock(1));
  EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(1); }), PELDAN_RECLOCKFAILED);
  A->CancelRecord();
  EXPECT_FALSE(A->HoldsRecordLock(1));
  B->LockCurrentRecord(1);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

// A write catches the cursor up with what others wrote since its last look, inside a
// transaction too: after another cursor's append, its filtered natural order shows that record
// and its own write.
TEST_F(CursorLocksTest, AWriteCatchesUpWithAnotherCursorsAppend) {
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  A->SetIndexNumber(NaturalOrderIndex);
  A->ActivateFilter(
      A->AddFilter("N > 0", nullptr, nullptr, nullptr, false, false, true, false, false));
  std::vector<uint8_t> Buffer(A->GetRecordSize());
  auto AppendTo = [](TDataCursor& C, int32_t N) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "N", N);
    C.AppendRecord(R.data());
  };
  auto Seen = [&] {
    std::vector<int32_t> Values;
    A->SetToBegin();
    while (A->GetNextRecord(Buffer.data()) == PELDAN_NONE)
      Values.push_back(Get<int32_t>(*A, Buffer.data(), "N"));
    EXPECT_EQ(A->GetRecordCount(), Values.size());
    return Values;
  };
  // An edit of a record this cursor locked before the append.
  A->SetToBegin();
  ASSERT_EQ(A->GetNextRecord(Buffer.data()), PELDAN_NONE);
  A->BeginRecordEdit(Buffer.data());
  AppendTo(*B, 4);
  TRow Changed(Buffer.begin(), Buffer.end());
  Changed.resize(Buffer.size() + 8);
  Put<int32_t>(*A, Changed, "N", 10);
  A->ModifyRecord(Changed.data());
  EXPECT_EQ(Seen(), (std::vector<int32_t>{10, 2, 3, 4}));

  Folder->StartTransaction();
  AppendTo(*B, 5);
  AppendTo(*A, 6);
  EXPECT_EQ(Seen(), (std::vector<int32_t>{10, 2, 3, 4, 5, 6}));
  Folder->Commit(true, true);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

TEST_F(CursorLocksTest, CloseReleasesEveryLockOfTheCursorOnly) {
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  A->LockCurrentRecord(1);
  A->LockCurrentRecord(2);
  B->LockCurrentRecord(3);
  ASSERT_TRUE(A->LockSemaphore(7));
  // Another cursor cannot release A's semaphore.
  EXPECT_FALSE(B->UnlockSemaphore(7));
  A->Close();
  B->LockCurrentRecord(1);
  B->LockCurrentRecord(2);
  EXPECT_TRUE(B->LockSemaphore(7));
  EXPECT_TRUE(B->HoldsRecordLock(3));
  EXPECT_TRUE(B->UnlockSemaphore(7));
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

TEST_F(CursorLocksTest, SemaphoreNumbersOutsideTheRangeAreRefused) {
  TDataCursor* C = CursorOn("Cases");
  for (uint32_t N : {0u, MaxUserSemaphores + 1}) {
    EXPECT_FALSE(C->LockSemaphore(N)) << N;
    EXPECT_FALSE(C->UnlockSemaphore(N)) << N;
  }
  EXPECT_TRUE(C->LockSemaphore(MaxUserSemaphores));
  EXPECT_FALSE(C->UnlockSemaphore(1));
  EXPECT_TRUE(C->UnlockSemaphore(MaxUserSemaphores));
  TDataCursor::Destroy(C);
}

TEST_F(CursorLocksTest, AnExclusiveCursorTakesNoLocks) {
  TDataCursor* C = TDataCursor::Create(Folder.get());
  C->SetTableName("Cases");
  C->Exclusive = true;
  C->Open();
  C->LockCurrentRecord(1);
  C->LockCurrentRecord(1);
  C->UnlockRecord(2);
  C->LockTable();
  C->UnlockTable();
  C->BeginWrite();
  C->EndWrite();
  C->BeginStrictRead();
  C->EndRead();
  EXPECT_FALSE(C->HoldsRecordLock(1));
  EXPECT_FALSE(C->HoldsTableLock());
  TDataCursor::Destroy(C);
}

TEST_F(CursorLocksTest, ExclusiveFlushWithoutForceOnlyRaisesTheCounters) {
  TDataCursor* C = TDataCursor::Create(Folder.get());
  C->SetTableName("Cases");
  C->Exclusive = true;
  C->Open();
  const std::string DataFile = Dir / "Cases.dat";
  auto DiskCounter = [&] {
    uint32_t V = 0;
    std::FILE* F = std::fopen(DataFile.c_str(), "rb");
    if (F) {
      if (std::fread(&V, 4, 1, F) != 1) V = 0;
      std::fclose(F);
    }
    return V;
  };
  const uint32_t OnDisk = DiskCounter();
  const uint32_t Data = C->Table->GetDataChangeCount();
  const uint32_t Index = C->Table->GetIndexChangeCount();
  C->FlushBuffers(false, false, true, false, false);
  EXPECT_GT(C->Table->GetDataChangeCount(), Data);
  EXPECT_EQ(C->Table->GetIndexChangeCount(), Index);
  EXPECT_EQ(DiskCounter(), OnDisk);
  // Its own change is none for the cursor itself.
  EXPECT_FALSE(C->TableChanged());
  C->FlushBuffers(true, false, true, true, false);
  EXPECT_EQ(DiskCounter(), C->Table->GetDataChangeCount());
  EXPECT_GT(C->Table->GetIndexChangeCount(), Index);
  EXPECT_GT(C->GetTableSize(), C->GetDataFileSize());
  EXPECT_EQ(C->GetBlobFileSize(), 0u);
  C->Close();
  EXPECT_EQ(C->GetTableSize(), 0u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorLocksTest, ReadLocksNestAndEndReadWithoutOneIsHarmless) {
  TDataCursor* C = CursorOn("Cases");
  C->EndRead();
  C->BeginStrictRead();
  C->BeginStrictRead();
  ASSERT_TRUE(C->Table->TableLocks());
  EXPECT_TRUE(C->Table->TableLocks()->Flags() & TDataTableLocks::ReadHeld);
  C->EndRead();
  EXPECT_TRUE(C->Table->TableLocks()->Flags() & TDataTableLocks::ReadHeld);
  C->EndRead();
  EXPECT_FALSE(C->Table->TableLocks()->Flags() & TDataTableLocks::ReadHeld);
  C->BeginWrite();
  EXPECT_TRUE(C->Table->TableLocks()->Flags() & TDataTableLocks::WriteHeld);
  C->EndWrite();
  EXPECT_FALSE(C->Table->TableLocks()->Flags() & TDataTableLocks::WriteHeld);
  TDataCursor::Destroy(C);
}

TEST_F(CursorLocksTest, AnotherProcessWaitsOutTheRetriesThenFails) {
  // Forked before this process opens the table, so that each has its own open file.
  TChild Child([&](int In, int Out) {
    TDataSession S(GetEngine());
    S.SetLockRetryCount(3);
    S.SetLockWaitTime(20);
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* D = TDataCursor::Create(&F);
    D->SetTableName("Cases");
    D->Open();
    TChild::ReadLine(In);
    const uint16_t Record = ErrorCodeOf([&] { D->LockCurrentRecord(2); });
    const uint16_t Table = ErrorCodeOf([&] { D->LockTable(); });
    D->LockCurrentRecord(1);
    TChild::WriteLine(Out, std::to_string(Record) + " " + std::to_string(Table));
    TChild::ReadLine(In);
    TDataCursor::Destroy(D);
    return 0;
  });
  TDataCursor* C = CursorOn("Cases");
  C->LockCurrentRecord(2);
  Child.Send("go");
  const auto Reply = Child.Receive();
  ASSERT_TRUE(Reply);
  EXPECT_EQ(*Reply, std::to_string(PELDAN_RECLOCKFAILED) + " " + std::to_string(PELDAN_LOCKED));
  // The child's lock stops this process in turn.
  EXPECT_EQ(ErrorCodeOf([&] { C->LockCurrentRecord(1); }), PELDAN_RECLOCKFAILED);
  EXPECT_FALSE(C->HoldsRecordLock(1));
  Child.Send("done");
  EXPECT_EQ(Child.Wait(), 0);
  C->LockCurrentRecord(1);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
