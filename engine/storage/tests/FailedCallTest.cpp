// One failed system call costs its own operation: the locks it took go back, the next operation
// of the process works, another process beside it commits at once, and nothing acknowledged is
// lost. The failures are made at the system-call seam, below the engine's own file classes, so
// that what a real EIO or a gone share does to the rest of the folder shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/storage/tests/TwoTableHolder.h"
#include "engine/support/OSError.h"
#include "engine/support/tests/SystemCallFaults.h"

namespace peldan {
namespace {

using namespace testing_kill;
using ostest::TSystemCallFaults;
using TCall = TSystemCallFaults::TCall;
using testing_files::ErrorCodeOf;
using testing_sharing::TChild;

class FailedCallTest : public ::testing::Test {
 protected:
  FailedCallTest() {
    // A lock the failed operation kept would make the other process's commit fail within a
    // second instead of passing at once.
    Settings.SetRetries(100, 5);
    MakeTwoTables(Path);
    Other = Holder(Path);
    EXPECT_EQ(Other->Receive(30000), "ready");
    // Opened after the fork, so that the other process shares no open file with this one.
    Session = std::make_unique<TDataSession>(GetEngine());
    Folder = std::make_unique<TDataDirectory>(Session.get(), Path, "Cases");
    Cases = Folder->OpenTable("Cases", "", false, false, false, false, false, true);
    Rows = Folder->OpenTable("Rows", "", false, false, false, false, false, true);
  }
  ~FailedCallTest() override {
    Faults.Disarm();
    Other->Send("q");
    EXPECT_EQ(Other->Wait(30000), 0);
  }
  // The other process commits N at its first try.
  void OtherCommits(int32_t N) { testing_sharing::CommitThroughChild(*Other, N, false, Acked); }
  // This process commits N to both tables.
  uint16_t Commits(int32_t N, bool Restricted = true) {
    const uint16_t Code = ErrorCodeOf([&] { CommitOne(*Folder, *Cases, *Rows, N, Restricted); });
    if (Code == 0) Acked.insert(N);
    return Code;
  }
  // A read of T under its read lock, as a cursor's walk takes it.
  static uint16_t ReadsUnderLock(TDataTable& T) {
    return ErrorCodeOf([&] {
      T.AcquireReadLock();
      T.ReleaseReadLock();
    });
  }
  // The numbers T holds, read by this process under its read lock.
  static std::set<int32_t> Held(TDataTable& T) {
    TTwoTableFigures F;
    T.AcquireReadLock();
    std::set<int32_t> Numbers = HeldNumbers(T, T.GetTableName() == "Cases", F, T.GetTableName());
    T.ReleaseReadLock();
    EXPECT_TRUE(F.Clean()) << F.FirstProblem;
    return Numbers;
  }
  // After a failed operation: nothing of it is left for anyone to wait on. The other process
  // commits restricted and over the whole folder at its first try, a new reader reads at once,
  // this process commits both ways, and both tables hold exactly what was acknowledged.
  void ExpectNothingLeftOfTheFailure(int32_t& N) {
    OtherCommits(++N);
    OtherCommits(++N);
    {
      TDataSession S(GetEngine());
      TDataDirectory Fresh(&S, Path, "Cases");
      for (const std::string& Name : TwoTableNames()) {
        TDataTable* T = Fresh.OpenTable(Name, "", false, false, false, false, false, true);
        std::set<int32_t> Numbers;
        EXPECT_EQ(ErrorCodeOf([&] { Numbers = Held(*T); }), 0) << "a new reader of " << Name;
        EXPECT_EQ(Numbers, Acked) << "a new reader of " << Name;
        Fresh.CloseTable(T, true, false, false, false);
      }
    }
    EXPECT_EQ(Commits(++N, true), 0);
    EXPECT_EQ(Commits(++N, false), 0);
    OtherCommits(++N);
    OtherCommits(++N);
    EXPECT_EQ(Held(*Rows), Acked);
    EXPECT_EQ(Held(*Cases), Acked);
  }

  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  const std::string Path = Dir.Path();
  std::set<int32_t> Acked;
  std::unique_ptr<TChild> Other;
  TSystemCallFaults Faults;
  std::unique_ptr<TDataSession> Session;
  std::unique_ptr<TDataDirectory> Folder;
  TDataTable* Cases = nullptr;
  TDataTable* Rows = nullptr;
};

// One failed read of a header while the read lock is held (the change check of a walk after
// another process wrote): the read fails, its slot goes back with it, and neither the process's
// next read and commit nor the other process's commit meet anything of it. An EIO of a file
// that still answers leaves every handle of the folder as it is; a handle shown dead makes the
// folder's tables open their files afresh at their next operation.
TEST_F(FailedCallTest, AHeaderReadFailedUnderTheReadLockCostsThatReadOnly) {
  struct TCase {
    const char* File;
    int Errno;
    bool Dead;
  };
  int32_t N = 0;
  for (const TCase& C : {TCase{"Rows.dat", EIO, false}, TCase{"Rows.idx", EIO, false},
                         TCase{"Cases.blb", EIO, false}, TCase{"Rows.idx", ENOTCONN, true},
                         TCase{"Rows.dat", EBADF, true}}) {
    SCOPED_TRACE(std::string(C.File) + " " + std::strerror(C.Errno));
    OtherCommits(++N);
    const uint32_t Reopens = Rows->ReopenCount() + Cases->ReopenCount();
    Faults.Arm(TCall::Pread, C.File, 1, C.Errno);
    EXPECT_NE(ReadsUnderLock(C.File[0] == 'R' ? *Rows : *Cases), 0);
    EXPECT_EQ(Faults.Failed(), 1);
    EXPECT_FALSE(Rows->ReadSlotHeld() || Cases->ReadSlotHeld());
    OtherCommits(++N);
    EXPECT_EQ(Commits(++N), 0);
    EXPECT_EQ(Held(*Rows), Acked);
    EXPECT_EQ(Held(*Cases), Acked);
    EXPECT_EQ(Rows->ReopenCount() + Cases->ReopenCount(), Reopens + (C.Dead ? 2 : 0));
    OtherCommits(++N);
    if (HasFailure()) return;
  }
}

// One failed read as a transaction starts, restricted or over the whole folder: the transaction
// fails and its bytes go back at once, for this process's next commit and the other's.
TEST_F(FailedCallTest, AHeaderReadFailedAsATransactionStartsCostsThatTransactionOnly) {
  int32_t N = 0;
  for (const bool Restricted : {true, false}) {
    SCOPED_TRACE(Restricted ? "restricted" : "whole folder");
    OtherCommits(++N);
    Faults.Arm(TCall::Pread, "Rows.dat", 1, EIO);
    EXPECT_NE(Commits(++N, Restricted), 0);
    EXPECT_EQ(Faults.Failed(), 1);
    EXPECT_FALSE(Folder->InTransaction());
    OtherCommits(++N);
    EXPECT_EQ(Commits(++N, Restricted), 0);
    OtherCommits(++N);
    if (HasFailure()) return;
  }
  EXPECT_EQ(Held(*Rows), Acked);
  EXPECT_EQ(Held(*Cases), Acked);
}

// A commit over both tables whose write fails: the commit fails and rolls back. Where the
// rollback's own read of a header fails too, the locks still go back with it, and what it could
// not read again is read before anyone trusts it: no row appears that no commit wrote.
TEST_F(FailedCallTest, AFailedCommitGivesBackItsLocksWhateverItsRollbackMeets) {
  struct TCase {
    const char* Why;
    const char* RollbackReads;  // the file whose next read fails after the write (none: null)
    int Nth;
  };
  int32_t N = 0;
  for (const int Errno : {EIO, EBADF})
    for (const bool Restricted : {true, false}) {
      for (const TCase& C : {TCase{"the rollback reads", nullptr, 0},
                             TCase{"the rollback's read of Cases fails", "Cases.dat", 1},
                             TCase{"the rollback's read of Cases' memos fails", "Cases.blb", 1},
                             TCase{"the rollback's read of Rows fails", "Rows.dat", 1},
                             TCase{"the rollback's read of Cases' index fails", "Cases.idx", 1}}) {
        SCOPED_TRACE(std::string(Restricted ? "restricted: " : "whole folder: ") + C.Why + ", " +
                     std::strerror(Errno));
        OtherCommits(++N);
        Faults.Arm(TCall::Pwrite, "Rows.dat", 1, EIO);
        if (C.RollbackReads) Faults.Then(TCall::Pread, C.RollbackReads, C.Nth, Errno);
        EXPECT_EQ(Commits(++N, Restricted), PELDAN_WRITEERR);
        EXPECT_EQ(Faults.Failed(), C.RollbackReads ? 2 : 1);
        Faults.Disarm();
        EXPECT_FALSE(Folder->InTransaction());
        // This process first, with no other writer between: it builds on nothing the failed
        // rollback left unread.
        EXPECT_EQ(Commits(++N, Restricted), 0);
        ExpectNothingLeftOfTheFailure(N);
        if (HasFailure()) return;
      }
    }
}

// Each unlock call of a commit failing once, in the lock file or in a table's data file: the
// lock the call could not give back goes with the handle that holds it, which is opened anew,
// and nobody waits on it afterwards.
TEST_F(FailedCallTest, AFailedUnlockCallOfACommitKeepsNoLock) {
  int32_t N = 0;
  for (const int Errno : {EIO, EBADF})
    for (const bool Restricted : {true, false}) {
      for (const char* File : {"peldan.lck", "Cases.dat", "Rows.dat"}) {
        for (int Nth = 1;; ++Nth) {
          SCOPED_TRACE(std::string(Restricted ? "restricted, " : "whole folder, ") + File +
                       ", unlock call " + std::to_string(Nth) + ", " + std::strerror(Errno));
          OtherCommits(++N);
          Faults.Arm(TCall::Unlock, File, Nth, Errno);
          // A descriptor that reads as closed tells that the share went: that commit may fail,
          // and is told so; either way nothing of it is left behind.
          const uint16_t Code = Commits(++N, Restricted);
          if (Errno == EIO) EXPECT_EQ(Code, 0);
          const bool Met = Faults.Failed() > 0;
          Faults.Disarm();
          ExpectNothingLeftOfTheFailure(N);
          if (!Met || HasFailure()) break;
        }
        if (HasFailure()) return;
      }
    }
}

// Read and write failures every few calls of three sessions committing side by side: once they
// stop, with the sessions still open and idle, nothing of them is left for anyone to wait on,
// and the tables hold exactly what was acknowledged.
TEST_F(FailedCallTest, AStormOfFailedCallsOnThreeSessionsLeavesNothingBehind) {
  std::mutex Lock;
  std::condition_variable Turn;
  int Idle = 0;
  bool Done = false;
  int Failures = 0;
  Faults.Every(TCall::Pread, ".dat", 5, EIO);
  Faults.Every(TCall::Pwrite, ".dat", 4, EIO);
  Faults.Every(TCall::Pread, ".idx", 7, EIO);
  Faults.Every(TCall::Pwrite, ".blb", 3, EIO);
  std::vector<std::thread> Sessions;
  for (int32_t First : {100000, 200000, 300000})
    Sessions.emplace_back([&, First] {
      TDataSession S(GetEngine());
      TDataDirectory F(&S, Path, "Cases");
      TDataTable* C = nullptr;
      TDataTable* R = nullptr;
      for (int32_t K = First; K < First + 16; ++K) {
        const uint16_t Code = ErrorCodeOf([&] {
          if (!C) C = F.OpenTable("Cases", "", false, false, false, false, false, true);
          if (!R) R = F.OpenTable("Rows", "", false, false, false, false, false, true);
          CommitOne(F, *C, *R, K, K % 2 == 0);
        });
        std::lock_guard Guard(Lock);
        Code == 0 ? void(Acked.insert(K)) : void(++Failures);
      }
      std::unique_lock Guard(Lock);
      ++Idle;
      Turn.notify_all();
      Turn.wait(Guard, [&] { return Done; });
      Guard.unlock();
      for (TDataTable* T : {C, R})
        if (T) ErrorCodeOf([&] { F.CloseTable(T, true, false, false, false); });
    });
  {
    std::unique_lock Guard(Lock);
    Turn.wait(Guard, [&] { return Idle == 3; });
  }
  Faults.Disarm();
  EXPECT_GT(Failures, 0);
  int32_t N = 0;
  ExpectNothingLeftOfTheFailure(N);
  {
    std::lock_guard Guard(Lock);
    Done = true;
  }
  Turn.notify_all();
  for (std::thread& T : Sessions) T.join();
}

// An exclusive table's posts, still cached, outlive a failed read of another table: they are
// written by the next transaction, or by the close, and a new open finds them all.
TEST_F(FailedCallTest, AnExclusiveTablesPostsOutliveAnotherTablesFailedRead) {
  {
    TDataTable* T = Folder->CreateTable("Posts", false, testing_sharing::IntegerTable());
    Folder->CloseTable(T, true, false, false, false);
  }
  int32_t N = 0;
  for (const bool ThroughTransaction : {true, false}) {
    SCOPED_TRACE(ThroughTransaction ? "a transaction, then the close" : "the close");
    TDataTable* Posts = Folder->OpenTable("Posts", "", true, false, false, false, false, true);
    for (int I = 0; I < 5; ++I) KillAppend(*Posts, ++N, false);
    OtherCommits(1000 + N);
    Faults.Arm(TCall::Pread, "Rows.dat", 1, EIO);
    EXPECT_NE(ReadsUnderLock(*Rows), 0);
    if (ThroughTransaction) {
      EXPECT_EQ(ErrorCodeOf([&] {
                  Folder->StartTransaction(nullptr);
                  Folder->Commit(true, true);
                }),
                0);
    }
    EXPECT_EQ(ErrorCodeOf([&] { Folder->CloseTable(Posts, true, false, false, false); }), 0);
    OtherCommits(2000 + N);
    TDataSession S(GetEngine());
    TDataDirectory Fresh(&S, Path, "Cases");
    TDataTable* Back = Fresh.OpenTable("Posts", "", false, false, false, false, false, true);
    EXPECT_EQ(HeldKillNumbers(*Back, false, [](int32_t, const std::string&) {}).size(), size_t(N));
    Fresh.CloseTable(Back, true, false, false, false);
    if (HasFailure()) return;
  }
}

// A write lock taken outside a transaction, as a cursor's post takes it, whose change check
// fails on a header read: the lock goes back with the failure, and the other process commits at
// its first try.
TEST_F(FailedCallTest, AHeaderReadFailedUnderTheWriteLockCostsThatWriteOnly) {
  int32_t N = 0;
  for (const char* File : {"Rows.dat", "Rows.idx"}) {
    SCOPED_TRACE(File);
    OtherCommits(++N);
    Faults.Arm(TCall::Pread, File, 1, EIO);
    EXPECT_NE(ErrorCodeOf([&] { Rows->AcquireWriteLock(); }), 0);
    EXPECT_EQ(Faults.Failed(), 1);
    EXPECT_EQ(Rows->TableLocks()->Flags(), 0);
    ExpectNothingLeftOfTheFailure(N);
    if (HasFailure()) return;
  }
}

// An exclusive table's posts, still cached when a handle of the folder is found dead, cannot be
// written through the old handles: they are written, or their owner is told they were lost
// (9218) at the operation that met them or at the close, never dropped unsaid.
TEST_F(FailedCallTest, AnExclusiveTablesPostsAreKeptOrToldLostAfterADeadHandle) {
  int32_t N = 0;
  for (const bool ThroughTransaction : {true, false}) {
    SCOPED_TRACE(ThroughTransaction ? "a transaction, then the close" : "the close");
    const std::string Name = ThroughTransaction ? "PostsA" : "PostsB";
    {
      TDataTable* T = Folder->CreateTable(Name, false, testing_sharing::IntegerTable());
      Folder->CloseTable(T, true, false, false, false);
    }
    TDataTable* Posts = Folder->OpenTable(Name, "", true, false, false, false, false, true);
    for (int I = 0; I < 5; ++I) KillAppend(*Posts, ++N, false);
    // Rows opened afresh after the death of the round before, then read after a commit.
    ASSERT_EQ(ReadsUnderLock(*Rows), 0);
    OtherCommits(1000 + N);
    Faults.Arm(TCall::Pread, "Rows.dat", 1, ENOTCONN);
    EXPECT_NE(ReadsUnderLock(*Rows), 0);
    Faults.Disarm();
    std::vector<uint16_t> Codes;
    if (ThroughTransaction)
      Codes.push_back(ErrorCodeOf([&] {
        Folder->StartTransaction(nullptr);
        Folder->Commit(true, true);
      }));
    Codes.push_back(ErrorCodeOf([&] { Folder->CloseTable(Posts, true, false, false, false); }));
    const bool ToldLost = std::find(Codes.begin(), Codes.end(), PELDAN_WRITEERR) != Codes.end();
    OtherCommits(2000 + N);
    TDataSession S(GetEngine());
    TDataDirectory Fresh(&S, Path, "Cases");
    TDataTable* Back = Fresh.OpenTable(Name, "", false, false, false, false, false, true);
    const size_t Kept = HeldKillNumbers(*Back, false, [](int32_t, const std::string&) {}).size();
    EXPECT_TRUE(Kept == 5 || (Kept == 0 && ToldLost))
        << Kept << " of 5 kept, told lost: " << ToldLost;
    Fresh.CloseTable(Back, true, false, false, false);
    if (HasFailure()) return;
  }
}

// A failed read of one table leaves a transaction of another alone: its commit goes through with
// every row it posted.
TEST_F(FailedCallTest, AnotherTablesFailedReadLeavesATransactionAlone) {
  OtherCommits(1);
  const std::vector<std::string> Only{"Rows"};
  Folder->StartTransaction(&Only);
  Rows->AcquireWriteLock();
  KillAppend(*Rows, 2, false);
  KillAppend(*Rows, 3, false);
  Rows->ReleaseWriteLock();
  Faults.Arm(TCall::Pread, "Cases.dat", 1, EIO);
  EXPECT_NE(ReadsUnderLock(*Cases), 0);
  EXPECT_EQ(ErrorCodeOf([&] { Folder->Commit(true, true); }), 0);
  OtherCommits(4);
  EXPECT_EQ(Held(*Rows), (std::set<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Held(*Cases), (std::set<int32_t>{1, 4}));
}

// A call that fails as only a gone share fails it makes the folder's older handles stale. A
// table still holding a record lock taken through its old handle is not opened again under it
// (the lock would go with the old handle while its holder counts it held): its operation fails,
// the unlock still gives the record back, and the next operation opens the files afresh.
TEST_F(FailedCallTest, ATableHoldingARecordLockFromBeforeADeathIsNotOpenedAgainUnderIt) {
  OtherCommits(1);
  ASSERT_EQ(ErrorCodeOf([&] { Rows->LockRecord(1); }), 0);
  if (Rows->ReadSlotHeld()) Rows->ReleaseReadLock();
  OtherCommits(3);
  Faults.Arm(TCall::Pread, "Cases.dat", 1, ENOTCONN);
  EXPECT_NE(ReadsUnderLock(*Cases), 0);
  const uint32_t Reopens = Rows->ReopenCount();
  EXPECT_NE(ReadsUnderLock(*Rows), 0);
  EXPECT_EQ(Rows->ReopenCount(), Reopens);
  EXPECT_EQ(ErrorCodeOf([&] { Rows->UnlockRecord(1); }), 0);
  EXPECT_EQ(ReadsUnderLock(*Rows), 0);
  EXPECT_EQ(Rows->ReopenCount(), Reopens + 1);
  EXPECT_EQ(Commits(4), 0);
  OtherCommits(5);
  EXPECT_EQ(Held(*Rows), Acked);
}

// An open refused as only a gone share refuses it tells as much as a dead handle: the folder's
// tables open their files again at their next operation instead of trusting what they cached.
TEST_F(FailedCallTest, AnOpenRefusedByAGoneShareMakesTheFoldersHandlesStale) {
  {
    TDataTable* T = Folder->CreateTable("Third", false, testing_sharing::IntegerTable());
    Folder->CloseTable(T, true, false, false, false);
  }
  OtherCommits(1);
  const uint32_t Reopens = Rows->ReopenCount();
  Faults.Arm(TCall::Open, "Third.dat", 1, ENOTCONN);
  ErrorCodeOf([&] {
    Folder->CloseTable(Folder->OpenTable("Third", "", false, false, false, false, false, true),
                       true, false, false, false);
  });
  EXPECT_EQ(Faults.Failed(), 1);
  EXPECT_EQ(ReadsUnderLock(*Rows), 0);
  EXPECT_EQ(Rows->ReopenCount(), Reopens + 1);
  EXPECT_EQ(Commits(2), 0);
  OtherCommits(3);
  EXPECT_EQ(Held(*Rows), Acked);
}

// A handle made stale by another file's death answers no positioned read: through a share that
// went away it may be served from a cache of what the share held then.
TEST(StaleHandle, AnswersNoPositionedRead) {
  testing_sharing::TSharingTempFolder Dir;
  for (const char* Name : {"a.dat", "b.dat"}) std::ofstream(Dir / Name) << "0123456789";
  TPhysicalFile A(Dir / "a.dat"), B(Dir / "b.dat");
  ASSERT_GE(A.OpenFile(), 0);
  ASSERT_GE(B.OpenFile(), 0);
  char Bytes[4];
  ASSERT_EQ(A.ReadAt(0, Bytes, 4), 4);
  TSystemCallFaults Faults;
  Faults.Arm(TCall::Pread, "b.dat", 1, ESTALE);
  EXPECT_LT(B.ReadAt(0, Bytes, 4), 0);
  EXPECT_LT(A.ReadAt(0, Bytes, 4), 0);
  EXPECT_EQ(GetLastOSErrno(), ESTALE);
  EXPECT_TRUE(A.Stale());
}

// A failed read of a file whose name now leads to another file (or nowhere) shows the handle
// dead, and the folder's other handles stale; the same failure of a file still reached by its
// name is a bad sector that costs its own call only.
TEST(StaleHandle, AFailedReadShowsTheHandleDeadOnlyWhereTheNameLeadsElsewhere) {
  for (const bool Replaced : {false, true}) {
    SCOPED_TRACE(Replaced ? "name leads elsewhere" : "name leads here");
    testing_sharing::TSharingTempFolder Dir;
    for (const char* Name : {"a.dat", "b.dat", "c.dat"}) std::ofstream(Dir / Name) << "0123456789";
    TPhysicalFile A(Dir / "a.dat"), B(Dir / "b.dat");
    ASSERT_GE(A.OpenFile(), 0);
    ASSERT_GE(B.OpenFile(), 0);
    if (Replaced) std::filesystem::rename(Dir / "c.dat", Dir / "b.dat");
    TSystemCallFaults Faults;
    Faults.Arm(TCall::Pread, Replaced ? "b.dat (deleted)" : "b.dat", 1, EIO);
    char Bytes[4];
    EXPECT_LT(B.ReadAt(0, Bytes, 4), 0);
    EXPECT_EQ(Faults.Failed(), 1);
    EXPECT_EQ(A.Stale(), Replaced);
    EXPECT_EQ(A.ReadAt(0, Bytes, 4) < 0, Replaced);
  }
}

}  // namespace
}  // namespace peldan
