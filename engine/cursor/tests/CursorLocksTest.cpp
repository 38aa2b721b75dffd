#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataSession.h"
#include "engine/support/tests/SystemCallFaults.h"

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

// Records far apart, a far one first: each is held and released on its own, the table lock
// waits for the last, and Close gives back exactly what is still held.
TEST_F(CursorLocksTest, HeldRecordLocksAreTrackedWhateverTheirNumbers) {
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  const uint32_t Far = 100000;
  for (uint32_t N : {Far, 1u, 3u, 70u}) A->LockCurrentRecord(N);
  for (uint32_t N : {Far, 1u, 3u, 70u}) {
    EXPECT_TRUE(A->HoldsRecordLock(N)) << N;
    EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(N); }), PELDAN_RECLOCKFAILED) << N;
  }
  EXPECT_FALSE(A->HoldsRecordLock(2));
  EXPECT_FALSE(A->HoldsRecordLock(Far + 1));
  A->UnlockRecord(70);
  A->UnlockRecord(Far);
  EXPECT_FALSE(A->HoldsRecordLock(Far));
  EXPECT_EQ(ErrorCodeOf([&] { A->UnlockRecord(Far); }), PELDAN_UNLOCKFAILED);
  B->LockCurrentRecord(Far);
  A->UnlockRecord(1);
  EXPECT_EQ(ErrorCodeOf([&] { A->LockTable(); }), PELDAN_LOCKED);
  A->LockCurrentRecord(2);
  A->Close();
  for (uint32_t N : {1u, 2u, 3u, 70u}) B->LockCurrentRecord(N);
  EXPECT_TRUE(B->HoldsRecordLock(Far));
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

// A read inside a read lock held for longer (a strict read of this cursor or of another one)
// leaves that lock to its holder: it is still held when the inner read ends, and goes with the
// holder's EndRead.
TEST_F(CursorLocksTest, AReadInsideAHeldReadLockLeavesItHeld) {
  for (const bool Strict : {false, true})
    for (const bool SameCursor : {true, false}) {
      SCOPED_TRACE(std::string(Strict ? "strict" : "plain") + (SameCursor ? ", same" : ", other"));
      Session.SetStrictChangeDetection(Strict);
      TDataCursor* Holder = CursorOn("Cases");
      TDataCursor* Reader = SameCursor ? Holder : CursorOn("Cases");
      Reader->SetIndexNumber(NaturalOrderIndex);
      std::vector<uint8_t> Buffer(Reader->GetRecordSize());
      Holder->BeginStrictRead();
      ASSERT_TRUE(Holder->Table->ReadSlotHeld());
      // Nothing cached: every record comes from the file under the read lock.
      Reader->Table->ResetBuffers(true, false, false);
      Reader->SetToBegin();
      int Read = 0;
      while (Reader->GetNextRecord(Buffer.data()) == PELDAN_NONE) {
        ++Read;
        EXPECT_TRUE(Holder->Table->ReadSlotHeld()) << "after record " << Read;
      }
      EXPECT_EQ(Read, 3);
      EXPECT_TRUE(Holder->Table->ReadSlotHeld());
      Holder->EndRead();
      EXPECT_FALSE(Holder->Table->ReadSlotHeld());
      if (!SameCursor) TDataCursor::Destroy(Reader);
      TDataCursor::Destroy(Holder);
    }
  // Strict reads of two cursors, the inner one ending first.
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  A->BeginStrictRead();
  B->BeginStrictRead();
  B->EndRead();
  EXPECT_TRUE(A->Table->ReadSlotHeld());
  A->EndRead();
  EXPECT_FALSE(A->Table->ReadSlotHeld());
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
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

// ---- no table lock outlives its operation ----

class CursorLockReleaseTest : public EditTest {
 protected:
  void SetUp() override {
    Session.SetLockRetryCount(2);
    Session.SetLockWaitTime(1);
    TDataCursor* C = Make("SinseiT32", SinseiT32());
    for (int16_t N = 0; N < 4; ++N) {
      TRow R = HistoryRow(*C, 1, N, 100 * N);
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }
  static uint8_t TableRegionsHeld(TDataCursor& C) {
    return C.Table->TableLocks()->Flags() &
           (TDataTableLocks::ReadHeld | TDataTableLocks::WriteHeld | TDataTableLocks::TransHeld);
  }
  // A forked child's side: a session of its own with short lock waits, the folder and a cursor
  // on SinseiT32, all opened after the fork, handed to Body; the child's exit code.
  int OnOwnCursor(const std::function<void(TDataDirectory& F, TDataCursor* D)>& Body) {
    TDataSession S(GetEngine());
    S.SetLockRetryCount(3);
    S.SetLockWaitTime(10);
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* D = TDataCursor::Create(&F);
    D->SetTableName("SinseiT32");
    D->Open();
    Body(F, D);
    TDataCursor::Destroy(D);
    return 0;
  }
};

// Between calls a cursor holds no region of the lock file it did not ask for: an edit held
// open, a record lock, a failed one, a delete, each leaves only its data-file locks behind.
TEST_F(CursorLockReleaseTest, NoOperationLeavesATableRegionHeld) {
  TDataCursor* A = CursorOn("SinseiT32");
  TDataCursor* B = CursorOn("SinseiT32");
  TRow Read;
  const std::vector<std::pair<std::string, std::function<void()>>> Steps = {
      {"an edit begun",
       [&] {
         StandOn(*A, 1);
         Read = CurrentRow(*A);
         A->BeginRecordEdit(Read.data());
       }},
      {"the edit written", [&] { A->ModifyRecord(Read.data()); }},
      {"an edit cancelled",
       [&] {
         StandOn(*A, 2);
         Read = CurrentRow(*A);
         A->BeginRecordEdit(Read.data());
         A->CancelRecord();
       }},
      {"a record lock", [&] { A->LockCurrentRecord(3); }},
      {"a record lock refused",
       [&] { EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(3); }), PELDAN_RECLOCKFAILED); }},
      {"the record unlocked", [&] { A->UnlockRecord(3); }},
      {"a delete",
       [&] {
         StandOn(*A, 4);
         Read = CurrentRow(*A);
         A->DeleteRecord(Read.data());
       }},
      {"an append",
       [&] {
         TRow R = HistoryRow(*A, 2, 0, 7);
         A->AppendRecord(R.data());
       }},
  };
  for (const auto& [Name, Step] : Steps) {
    Step();
    EXPECT_EQ(TableRegionsHeld(*A), 0) << "after " << Name;
  }
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

// One process edits a record and deletes another, then idles with the edit open. Another
// process's edit and both kinds of folder transaction go through at once: nothing of the idle
// process stands in the way of a writer but the record it edits.
TEST_F(CursorLockReleaseTest, AnIdleEditorStallsNoOtherWriter) {
  // Lock-file waits short enough that a stall fails quickly instead of after minutes.
  Settings.SetRetries(100);
  // Each process opens the lock file on its own: a file open before the fork would share its
  // locks with the child.
  Folder.reset();
  TChild Child([&](int In, int Out) {
    return OnOwnCursor([&](TDataDirectory& F, TDataCursor* D) {
      TChild::ReadLine(In);
      std::string Codes;
      auto Run = [&](const std::function<void()>& Step) {
        Codes += std::to_string(ErrorCodeOf(Step)) + " ";
      };
      Run([&] {
        StandOn(*D, 3);
        TRow Read = CurrentRow(*D);
        D->BeginRecordEdit(Read.data());
        Put<int32_t>(*D, Read, "HENSAI", 5);
        D->ModifyRecord(Read.data());
      });
      const std::vector<std::string> Names{"SinseiT32"};
      // Over the whole folder, then over the table.
      const std::vector<std::string>* Choices[] = {nullptr, &Names};
      for (const std::vector<std::string>* Tables : Choices)
        Run([&] {
          F.StartTransaction(Tables);
          TRow R = HistoryRow(*D, 3, int16_t(Tables ? 1 : 0), 9);
          D->AppendRecord(R.data());
          F.Commit(false, true);
        });
      TChild::WriteLine(Out, Codes);
    });
  });
  auto Mine = NewFolder();
  TDataCursor* A = CursorOn("SinseiT32", true, Mine.get());
  StandOn(*A, 2);
  TRow Deleted = CurrentRow(*A);
  A->DeleteRecord(Deleted.data());
  StandOn(*A, 1);
  TRow Read = CurrentRow(*A);
  A->BeginRecordEdit(Read.data());
  Child.Send("go");
  EXPECT_EQ(Child.Receive(30000), std::optional<std::string>("0 0 0 "));
  EXPECT_EQ(Child.Wait(30000), 0);
  A->CancelRecord();
  A->LockTable();
  EXPECT_EQ(A->GetRecordCount(), 5u);
  A->UnlockTable();
  ExpectCensus(*A);
  TDataCursor::Destroy(A);
}

// A record or table lock whose catching up with another process's write fails on a read, or
// whose unlock call fails: the lock goes back all the same, and the other process locks the
// table at once.
TEST_F(CursorLockReleaseTest, ALockWhoseCatchingUpOrUnlockCallFailsIsGivenBack) {
  Settings.SetRetries(100);
  Folder.reset();
  TChild Child([&](int In, int Out) {
    return OnOwnCursor([&](TDataDirectory&, TDataCursor* D) {
      // "w N": an append; "t": the table locked and unlocked; each answered with its error.
      for (int16_t N = 10;; ++N) {
        const auto Line = TChild::ReadLine(In, 60000);
        if (!Line || *Line == "q") break;
        TChild::WriteLine(Out, std::to_string(ErrorCodeOf([&] {
                            if (*Line == "t") {
                              D->LockTable();
                              D->UnlockTable();
                            } else {
                              TRow R = HistoryRow(*D, 5, N, 1);
                              D->AppendRecord(R.data());
                            }
                          })));
      }
    });
  });
  auto Mine = NewFolder();
  TDataCursor* A = CursorOn("SinseiT32", true, Mine.get());
  ostest::TSystemCallFaults Faults;
  using TCall = ostest::TSystemCallFaults::TCall;
  struct TCase {
    const char* Lock;
    const char* File;
  };
  for (const TCase& C : {TCase{"record", "SinseiT32.dat"}, TCase{"record", "SinseiT32.idx"},
                         TCase{"table", "SinseiT32.dat"}, TCase{"table", "SinseiT32.idx"}}) {
    SCOPED_TRACE(std::string(C.Lock) + ", a read of " + C.File);
    StandOn(*A, 1);
    Child.Send("w");
    EXPECT_EQ(Child.Receive(30000), std::optional<std::string>("0"));
    // The change check reads the headers; the failure meets the catching up after it.
    Faults.Arm(TCall::Pread, C.File, 2, EIO);
    EXPECT_NE(ErrorCodeOf([&] {
                std::string(C.Lock) == "table" ? A->LockTable() : A->LockCurrentRecord(1);
              }),
              0);
    EXPECT_EQ(Faults.Failed(), 1);
    Faults.Disarm();
    EXPECT_EQ(TableRegionsHeld(*A), 0);
    Child.Send("t");
    EXPECT_EQ(Child.Receive(30000), std::optional<std::string>("0"));
    EXPECT_EQ(ErrorCodeOf([&] { A->LockTable(); }), 0);
    A->UnlockTable();
    if (HasFailure()) break;
  }
  for (const bool Table : {false, true}) {
    SCOPED_TRACE(Table ? "the table's unlock call fails" : "the record's unlock call fails");
    Table ? A->LockTable() : A->LockCurrentRecord(1);
    Faults.Arm(TCall::Unlock, "SinseiT32.dat", 1, EIO);
    EXPECT_EQ(ErrorCodeOf([&] { Table ? A->UnlockTable() : A->UnlockRecord(1); }), 0);
    EXPECT_EQ(Faults.Failed(), 1);
    Faults.Disarm();
    Child.Send("t");
    EXPECT_EQ(Child.Receive(30000), std::optional<std::string>("0"));
    Child.Send("w");
    EXPECT_EQ(Child.Receive(30000), std::optional<std::string>("0"));
    EXPECT_EQ(ErrorCodeOf([&] { A->LockCurrentRecord(1); }), 0);
    A->UnlockRecord(1);
  }
  Child.Send("q");
  EXPECT_EQ(Child.Wait(30000), 0);
  TDataCursor::Destroy(A);
}

// ---- record locks inside a transaction ----

class TransactionRecordLockTest : public CursorLockReleaseTest {
 protected:
  // The record in Slot edited through the edit protocol: HENSAI becomes Value.
  static void Edit(TDataCursor& C, uint32_t Slot, int32_t Value) {
    StandOn(C, Slot);
    TRow Read = CurrentRow(C);
    C.BeginRecordEdit(Read.data());
    Put<int32_t>(C, Read, "HENSAI", Value);
    C.ModifyRecord(Read.data());
  }
  static void Delete(TDataCursor& C, uint32_t Slot) {
    StandOn(C, Slot);
    TRow Read = CurrentRow(C);
    C.DeleteRecord(Read.data());
  }
};

// A transaction's edits and deletes hold the table's record range instead of a byte each.
// Another process locks no record until the commit, reads what was committed before, and
// afterwards finds the changes and every record free again.
TEST_F(TransactionRecordLockTest, AnotherProcessLocksNoRecordUntilTheCommit) {
  Folder.reset();
  TChild Child([&](int In, int Out) {
    TDataSession S(GetEngine());
    S.SetLockRetryCount(2);
    S.SetLockWaitTime(1);
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* D = TDataCursor::Create(&F);
    D->SetTableName("SinseiT32");
    D->Open();
    auto Look = [&] {
      std::string Seen;
      for (uint32_t Slot : {1u, 2u, 3u})
        Seen += std::to_string(ErrorCodeOf([&] { D->LockCurrentRecord(Slot); })) + " ";
      D->Refresh();
      const auto Records = RecordsInUse(*D);
      Seen += std::to_string(Records.size()) + " ";
      Seen += std::to_string(Get<int32_t>(*D, Records.at(2).data(), "HENSAI"));
      return Seen;
    };
    TChild::ReadLine(In);
    TChild::WriteLine(Out, Look());
    TChild::ReadLine(In);
    TChild::WriteLine(Out, Look());
    TDataCursor::Destroy(D);
    return 0;
  });
  auto Mine = NewFolder();
  TDataCursor* A = CursorOn("SinseiT32", true, Mine.get());
  Mine->StartTransaction();
  Edit(*A, 2, 5);
  Delete(*A, 3);
  EXPECT_TRUE(A->Table->RecordsCovered());
  Child.Send("in the transaction");
  // Record 1 is not the transaction's, but the range keeps it too.
  EXPECT_EQ(Child.Receive(), std::optional<std::string>("10258 10258 10258 4 50"));
  Mine->Commit(false, true);
  EXPECT_FALSE(A->Table->RecordsCovered());
  Child.Send("committed");
  EXPECT_EQ(Child.Receive(), std::optional<std::string>("0 0 0 3 5"));
  EXPECT_EQ(Child.Wait(), 0);
  // The child's locks went with it; nothing of the transaction is left.
  A->LockTable();
  A->UnlockTable();
  TDataCursor::Destroy(A);
}

// A record someone else locked first keeps the transaction to a byte per record: the other
// holder's lock is respected, and the transaction's own records stay locked to its end.
TEST_F(TransactionRecordLockTest, ARecordLockedElsewhereFirstKeepsLocksPerRecord) {
  auto Other = NewFolder();
  TDataCursor* B = CursorOn("SinseiT32", true, Other.get());
  TDataCursor* A = CursorOn("SinseiT32");
  B->LockCurrentRecord(4);
  Folder->StartTransaction();
  Edit(*A, 2, 5);
  EXPECT_FALSE(A->Table->RecordsCovered());
  EXPECT_EQ(ErrorCodeOf([&] { Edit(*A, 4, 6); }), PELDAN_RECLOCKFAILED);
  EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(2); }), PELDAN_RECLOCKFAILED);
  B->LockCurrentRecord(3);
  Folder->Commit(false, true);
  B->LockCurrentRecord(2);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

// Inside a transaction that holds the record range a change or delete ending within its call
// takes no record lock, as an append takes none; another cursor's open edit of the same record
// still refuses it. Without the range (someone else locked a record first) each write locks its
// record to the transaction's end as before.
TEST_F(TransactionRecordLockTest, WritesInsideTheRangeTakeNoLockButRespectAnotherCursorsEdit) {
  TDataCursor* A = CursorOn("SinseiT32");
  TDataCursor* C = CursorOn("SinseiT32");
  Folder->StartTransaction();
  StandOn(*C, 2);
  TRow Held = CurrentRow(*C);
  C->BeginRecordEdit(Held.data());
  EXPECT_TRUE(A->Table->RecordsCovered());
  const std::vector<std::pair<std::string, std::function<void(uint32_t)>>> Writes = {
      {"change",
       [&](uint32_t Slot) {
         StandOn(*A, Slot);
         TRow Read = CurrentRow(*A);
         Put<int32_t>(*A, Read, "HENSAI", 7);
         A->ModifyRecord(Read.data());
       }},
      {"delete", [&](uint32_t Slot) { Delete(*A, Slot); }},
  };
  uint32_t Free = 3;
  for (const auto& [Name, Write] : Writes) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ErrorCodeOf([&] { Write(2); }), PELDAN_RECLOCKFAILED);
    Write(Free);
    EXPECT_FALSE(A->HoldsRecordLock(Free));
    EXPECT_FALSE(A->Table->PendingUnlocks().GetBit(Free)) << "no lock left for the commit";
    EXPECT_EQ(A->Table->LockedRecords().CountBits(), 1u) << "only the open edit's";
    ++Free;
  }
  Put<int32_t>(*C, Held, "HENSAI", 9);
  C->ModifyRecord(Held.data());
  Folder->Commit(false, true);
  EXPECT_FALSE(A->Table->RecordsCovered());
  A->Refresh();
  const auto Records = RecordsInUse(*A);
  ASSERT_EQ(Records.size(), 3u);
  EXPECT_EQ(Get<int32_t>(*A, Records.at(2).data(), "HENSAI"), 9);
  EXPECT_EQ(Get<int32_t>(*A, Records.at(3).data(), "HENSAI"), 7);

  auto Other = NewFolder();
  TDataCursor* B = CursorOn("SinseiT32", true, Other.get());
  B->LockCurrentRecord(1);
  Folder->StartTransaction();
  Delete(*A, 2);
  EXPECT_FALSE(A->Table->RecordsCovered());
  EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(2); }), PELDAN_RECLOCKFAILED);
  Folder->Commit(false, true);
  EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(2); }), PELDAN_NONE);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
  TDataCursor::Destroy(C);
}

// An edit begun inside the transaction and still open after it ends (commit or rollback) keeps
// its record guarded; the range goes only with the last such lock.
TEST_F(TransactionRecordLockTest, AnEditOpenPastTheTransactionKeepsItsRecordLocked) {
  auto Other = NewFolder();
  TDataCursor* B = CursorOn("SinseiT32", true, Other.get());
  TDataCursor* A = CursorOn("SinseiT32");
  for (const bool Commit : {true, false}) {
    SCOPED_TRACE(Commit ? "commit" : "rollback");
    Folder->StartTransaction();
    Edit(*A, 2, Commit ? 5 : 6);
    StandOn(*A, 3);
    TRow Read = CurrentRow(*A);
    A->BeginRecordEdit(Read.data());
    if (Commit)
      Folder->Commit(false, true);
    else
      Folder->Rollback();
    EXPECT_TRUE(A->Table->RecordsCovered());
    EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(3); }), PELDAN_RECLOCKFAILED);
    A->CancelRecord();
    EXPECT_FALSE(A->Table->RecordsCovered());
    B->LockCurrentRecord(2);
    B->LockCurrentRecord(3);
    B->UnlockRecord(2);
    B->UnlockRecord(3);
  }
  A->Refresh();
  EXPECT_EQ(Get<int32_t>(*A, RecordsInUse(*A).at(2).data(), "HENSAI"), 5);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

}  // namespace
}  // namespace peldan
