// A share that drops and comes back while processes hold the folder open: nothing they cached
// from before is built on afterwards, whatever another machine committed or a restore put back
// meanwhile; and the record lock's own failures and waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/storage/tests/FolderTestFixture.h"
#include "engine/storage/tests/TwoTableHolder.h"
#include "engine/storage/tests/TwoTableKillLoop.h"
#include "engine/support/Files.h"
#include "engine/support/tests/LockForwardingMirror.h"

namespace peldan {
namespace {

using namespace testing_kill;
using testing_sharing::CommitThroughChild;
using testing_sharing::TChild;
using testing_sharing::TScriptedTiming;
using testing_sharing::TSharingTempFolder;

class DroppedShareTest : public ::testing::Test {
 protected:
  testing_sharing::TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  const std::string Source = Dir / "shared";
  const std::string Mount = Dir / "mirror";
  const std::string Path = Mount + "/";
  std::unique_ptr<ostest::TRemountableMirror> Mirror;
  std::set<int32_t> Acknowledged;

  // False (the test skips) without a mirror.
  bool MountMirror() {
    std::filesystem::create_directories(Source);
    std::filesystem::create_directories(Mount);
    Mirror = std::make_unique<ostest::TRemountableMirror>(Source, Mount);
    return Mirror->Mount();
  }
  // N committed by P: at once, or, where the first try meets the drop, at the second.
  void Commit(TChild& P, int32_t N, bool MayFailOnce = false) {
    CommitThroughChild(P, N, MayFailOnce, Acknowledged);
  }
  // The two tables made, and two holders that have committed 101 and 201.
  void StartTwoHolders(std::unique_ptr<TChild>& A, std::unique_ptr<TChild>& B) {
    MakeTwoTables(Path);
    A = Holder(Path);
    B = Holder(Path);
    ASSERT_EQ(A->Receive(30000), "ready");
    ASSERT_EQ(B->Receive(30000), "ready");
    Commit(*A, 101);
    Commit(*B, 201);
  }
  static void End(TChild& P) {
    P.Send("q");
    EXPECT_EQ(P.Wait(30000), 0);
  }
  // What a new process finds in the folder below the mirror: both tables hold every number
  // acknowledged and no other, their memos whole and their counts right.
  void ExpectAcknowledged(const std::set<int32_t>& Expected) {
    TTwoTableFigures F;
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Source, "Cases");
    TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
    EXPECT_EQ(HeldNumbers(*Cases, true, F, "Cases"), Expected);
    EXPECT_EQ(HeldNumbers(*Rows, false, F, "Rows"), Expected);
    EXPECT_TRUE(F.Clean()) << F.FirstProblem;
    Folder.CloseTable(Cases, true, false, false, false);
    Folder.CloseTable(Rows, true, false, false, false);
  }
  static void CopyFolder(const std::string& From, const std::string& To) {
    std::filesystem::create_directories(To);
    for (const auto& E : std::filesystem::directory_iterator(From))
      std::filesystem::copy_file(E, std::filesystem::path(To) / E.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
};

// Two processes hold the folder open and commit over both tables in turn; the share drops and
// comes back; they commit again, taking turns or one after the other. Each commit after the
// return builds on the other's: a new process finds every acknowledged row in both tables.
TEST_F(DroppedShareTest, TwoHoldersCommitInTurnAcrossADrop) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  MakeTwoTables(Path);
  for (const bool Interleaved : {true, false}) {
    SCOPED_TRACE(Interleaved ? "A3 B3 A4 B4" : "A3 A4 B3 B4");
    auto A = Holder(Path);
    auto B = Holder(Path);
    ASSERT_EQ(A->Receive(30000), "ready");
    ASSERT_EQ(B->Receive(30000), "ready");
    const int32_t Base = Interleaved ? 0 : 1000;
    Commit(*A, Base + 101);
    Commit(*B, Base + 201);
    Commit(*A, Base + 102);
    Commit(*B, Base + 202);
    Mirror->Drop();
    ASSERT_TRUE(Mirror->Mount()) << Mirror->Why();
    const std::vector<std::pair<TChild*, int32_t>> Steps =
        Interleaved ? std::vector<std::pair<TChild*, int32_t>>{{A.get(), 103},
                                                               {B.get(), 203},
                                                               {A.get(), 104},
                                                               {B.get(), 204}}
                    : std::vector<std::pair<TChild*, int32_t>>{
                          {A.get(), 103}, {A.get(), 104}, {B.get(), 203}, {B.get(), 204}};
    for (const auto& [P, N] : Steps) Commit(*P, Base + N, true);
    End(*A);
    End(*B);
    ExpectAcknowledged(Acknowledged);
    EXPECT_EQ(Acknowledged.size(), Interleaved ? 8u : 16u);
    if (HasFailure()) return;
  }
}

// Two processes that made no call while the share was down each commit at their first try after
// its return, restricted and over the whole folder: the first lock call meets the dead handle
// before anything was read through the old handles, and the commit begins again on files opened
// afresh. Nothing either committed before or after is lost.
TEST_F(DroppedShareTest, IdleHoldersCommitAtTheirFirstTryAfterTheReturn) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  std::unique_ptr<TChild> A, B;
  StartTwoHolders(A, B);
  ASSERT_FALSE(HasFatalFailure());
  for (const int32_t Round : {0, 10}) {
    Mirror->Drop();
    ASSERT_TRUE(Mirror->Mount()) << Mirror->Why();
    // Even numbers commit restricted, odd ones over the whole folder.
    Commit(*A, 102 + Round);
    Commit(*B, 203 + Round);
    Commit(*A, 104 + Round);
    Commit(*B, 205 + Round);
  }
  End(*A);
  End(*B);
  ExpectAcknowledged(Acknowledged);
  EXPECT_EQ(Acknowledged.size(), 10u);
}

// While the share is down for two holders, a third process on the server commits to the folder
// itself: after the return both holders build on its rows.
TEST_F(DroppedShareTest, RowsCommittedWhileTheShareIsDownAreKept) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  std::unique_ptr<TChild> A, B;
  StartTwoHolders(A, B);
  ASSERT_FALSE(HasFatalFailure());
  Mirror->Drop();
  {
    auto C = Holder(Source + "/");
    ASSERT_EQ(C->Receive(30000), "ready");
    Commit(*C, 301);
    Commit(*C, 302);
    End(*C);
  }
  ASSERT_TRUE(Mirror->Mount()) << Mirror->Why();
  Commit(*B, 202, true);
  Commit(*A, 102, true);
  Commit(*A, 103);
  End(*A);
  End(*B);
  ExpectAcknowledged({101, 201, 301, 302, 202, 102, 103});
}

// The folder below is put back from a copy taken after the second row while the share is down:
// the holder's next commits work from the restored files, never from what it cached.
TEST_F(DroppedShareTest, AFolderRestoredMeanwhileIsBuiltOnNotOverwritten) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  MakeTwoTables(Path);
  const std::string Copy = Dir / "copy";
  auto P = Holder(Path);
  ASSERT_EQ(P->Receive(30000), "ready");
  for (int32_t N = 1; N <= 5; ++N) {
    Commit(*P, N);
    if (N == 2) CopyFolder(Source, Copy);
  }
  Mirror->Drop();
  CopyFolder(Copy, Source);
  ASSERT_TRUE(Mirror->Mount()) << Mirror->Why();
  Acknowledged = {1, 2};
  Commit(*P, 6, true);
  Commit(*P, 7);
  End(*P);
  ExpectAcknowledged({1, 2, 6, 7});
}

// A transaction under way when the share drops never commits after the return: the commit
// fails and rolls back, and the next one works from the files as they stand.
TEST_F(DroppedShareTest, ATransactionUnderWayAtTheDropFailsItsCommit) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  MakeTwoTables(Path);
  for (const bool Restricted : {true, false}) {
    SCOPED_TRACE(Restricted ? "restricted" : "whole folder");
    const int32_t Base = Restricted ? 0 : 10;
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Path, "Cases");
    TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
    CommitOne(Folder, *Cases, *Rows, Base + 1, Restricted);
    Acknowledged.insert(Base + 1);
    const std::vector<std::string>& Names = TwoTableNames();
    Folder.StartTransaction(Restricted ? &Names : nullptr);
    for (TDataTable* T : {Cases, Rows}) {
      T->AcquireWriteLock();
      KillAppend(*T, Base + 2, T == Cases);
      T->ReleaseWriteLock();
    }
    Mirror->Drop();
    ASSERT_TRUE(Mirror->Mount()) << Mirror->Why();
    EXPECT_NE(testing_files::ErrorCodeOf([&] { Folder.Commit(true, true); }), 0);
    EXPECT_FALSE(Folder.InTransaction());
    EXPECT_EQ(
        testing_files::ErrorCodeOf([&] { CommitOne(Folder, *Cases, *Rows, Base + 3, Restricted); }),
        0);
    Acknowledged.insert(Base + 3);
    Folder.CloseTable(Cases, true, false, false, false);
    Folder.CloseTable(Rows, true, false, false, false);
  }
  ExpectAcknowledged(Acknowledged);
}

bool CommitRecordIn(const std::string& Folder) {
  for (const auto& E : std::filesystem::directory_iterator(Folder))
    if (E.path().extension() == ".cmt") return true;
  return false;
}

// The files of a process whose share drops (and is mounted again) just before its At-th write
// from the moment it is armed: the write then meets the dead handle. Below tells whether the
// commit point (its record made and removed again) had passed then.
class TDropAtWrite : public TFileFactory {
 public:
  TDropAtWrite(ostest::TRemountableMirror& Mirror, std::string Below)
      : FMirror(Mirror), FBelow(std::move(Below)), FPrevious(GetFileTable().SetFactory(this)) {}
  ~TDropAtWrite() override { GetFileTable().SetFactory(FPrevious); }
  void Arm(int Write) {
    At = Write;
    Writes = 0;
    Dropped = RecordSeen = PastCommitPoint = false;
  }
  std::shared_ptr<TBaseFile> MakeFile(const std::string& Name, bool InMemory) override {
    if (InMemory) return TFileFactory::MakeFile(Name, InMemory);
    return std::make_shared<TFile>(Name, *this);
  }
  int At = 0;
  int Writes = 0;
  bool Dropped = false;
  bool RecordSeen = false;
  bool PastCommitPoint = false;
  bool Remounted = true;

 private:
  class TFile : public TPhysicalFile {
   public:
    TFile(const std::string& Name, TDropAtWrite& Owner) : TPhysicalFile(Name), FOwner(Owner) {}
    int64_t Write(uint32_t Handle, const void* Buffer, uint32_t Count) override {
      if (FOwner.At && !FOwner.Dropped) {
        const bool Record = CommitRecordIn(FOwner.FBelow);
        FOwner.RecordSeen = FOwner.RecordSeen || Record;
        if (++FOwner.Writes == FOwner.At) {
          FOwner.Dropped = true;
          FOwner.PastCommitPoint = FOwner.RecordSeen && !Record;
          FOwner.FMirror.Drop();
          FOwner.Remounted = FOwner.FMirror.Mount();
        }
      }
      return TPhysicalFile::Write(Handle, Buffer, Count);
    }

   private:
    TDropAtWrite& FOwner;
  };
  ostest::TRemountableMirror& FMirror;
  std::string FBelow;
  TFileFactory* FPrevious;
};

// The share drops and comes back at each write of a commit over both tables: a commit the drop
// meets before its commit point reports failure, never success through handles opened again,
// and leaves neither part; every commit that reports success left both.
TEST_F(DroppedShareTest, ACommitTheDropCutsShortReportsFailure) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  MakeTwoTables(Path);
  {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Path, "Cases");
    TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
    CommitOne(Folder, *Cases, *Rows, 1, true);
    Folder.CloseTable(Cases, true, false, false, false);
    Folder.CloseTable(Rows, true, false, false, false);
  }
  Acknowledged = {1};
  int32_t Next = 2;
  int Failed = 0;
  for (int At = 1;; ++At) {
    SCOPED_TRACE("drop at write " + std::to_string(At));
    uint16_t Code = 0;
    bool Dropped = false, Past = false;
    {
      TDropAtWrite Drops(*Mirror, Source);
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Path, "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      Drops.Arm(At);
      Code =
          testing_files::ErrorCodeOf([&] { CommitOne(Folder, *Cases, *Rows, Next, At % 2 == 0); });
      Dropped = Drops.Dropped;
      Past = Drops.PastCommitPoint;
      Drops.Arm(0);
      ASSERT_TRUE(Drops.Remounted) << Mirror->Why();
      EXPECT_FALSE(Folder.InTransaction());
      Folder.CloseTable(Cases, true, false, false, false);
      Folder.CloseTable(Rows, true, false, false, false);
    }
    if (Dropped && !Past) EXPECT_NE(Code, 0);
    if (Code == 0)
      Acknowledged.insert(Next);
    else
      ++Failed;
    ExpectAcknowledged(Acknowledged);
    ++Next;
    if (!Dropped || HasFailure()) break;
  }
  EXPECT_GT(Failed, 0);
}

// The share gone for good leaves its bare mount point: the holder's commits fail, and nothing of
// the folder (lock file, stamps, tables) is made there; once the share is mounted again the next
// commit after one that meets the return works.
TEST_F(DroppedShareTest, NothingIsMadeInTheBareMountPointOfAShareThatIsGone) {
  if (!MountMirror()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror->Why();
  MakeTwoTables(Path);
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Cases");
  TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
  TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
  CommitOne(Folder, *Cases, *Rows, 1, true);
  Mirror->Unmount();
  ASSERT_TRUE(std::filesystem::is_empty(Mount));
  for (const int32_t N : {2, 3, 4}) {
    SCOPED_TRACE("commit of " + std::to_string(N));
    EXPECT_NE(testing_files::ErrorCodeOf([&] { CommitOne(Folder, *Cases, *Rows, N, N % 2 == 0); }),
              0);
    std::vector<std::string> Made;
    for (const auto& E : std::filesystem::directory_iterator(Mount))
      Made.push_back(E.path().filename().string());
    EXPECT_TRUE(Made.empty()) << testing::PrintToString(Made);
  }
  ASSERT_TRUE(Mirror->Mount()) << Mirror->Why();
  const uint16_t First =
      testing_files::ErrorCodeOf([&] { CommitOne(Folder, *Cases, *Rows, 5, false); });
  EXPECT_EQ(testing_files::ErrorCodeOf([&] { CommitOne(Folder, *Cases, *Rows, 6, true); }), 0);
  Folder.CloseTable(Cases, true, false, false, false);
  Folder.CloseTable(Rows, true, false, false, false);
  std::set<int32_t> Expected{1, 6};
  if (First == 0) Expected.insert(5);
  ExpectAcknowledged(Expected);
}

// Stamps are made only beside their lock file: never in a folder that holds none (the bare mount
// point of a share that is not back).
TEST(ChangeStamps, AreMadeOnlyBesideTheirLockFile) {
  TSharingTempFolder Dir;
  const std::string Lock = Dir / "peldan.lck";
  TChangeStamps Stamps;
  EXPECT_FALSE(Stamps.Open(Lock + ".stamp", Lock));
  EXPECT_FALSE(std::filesystem::exists(Lock + ".stamp"));
  std::ofstream(Lock).put('\0');
  EXPECT_TRUE(Stamps.Open(Lock + ".stamp", Lock));
  EXPECT_TRUE(std::filesystem::exists(Lock + ".stamp"));
}

// The errno the lock seam gives the data file's record-lock calls (0: none).
std::atomic<int> RecordLockErrno{0};
int FailRecordLocks(uint64_t Offset, uint64_t Length, bool Unlock) {
  // Single bytes just below the record-lock base: the lock file's read slots drawn here lie far
  // below them, and the share bytes of every open are left alone.
  if (Unlock || Length != 1 || Offset >= kShareLockOffset ||
      Offset < GetEngine().RecordLockOffset(1000))
    return 0;
  return RecordLockErrno.load();
}

class RecordLockTest : public testing_sharing::FolderTest {};

// A record lock that fails otherwise than by another holder fails at once with the system's
// error and reason, without a wait; one that meets another holder waits its retries, or stops
// at the first conflict when the thread's wait is aborted.
TEST_F(RecordLockTest, OnlyAnotherHolderIsWaitedForAndAnAbortEndsTheWait) {
  MakeIntegerTable("Cases", {1, 2});
  TScriptedTiming Timing;
  Session.SetLockRetryCount(4);
  Session.SetLockWaitTime(1);
  TDataTable* T = OpenShared(*Folder, "Cases");
  {
    RecordLockErrno = ENOTCONN;
    SetLockCallHook(FailRecordLocks);
    std::string Text;
    uint16_t Code = 0;
    try {
      T->LockRecord(1);
    } catch (const EPELDANEngineError& E) {
      Code = E.ErrorCode;
      Text = E.what();
    }
    SetLockCallHook(nullptr);
    RecordLockErrno = 0;
    EXPECT_GE(Code, 11000) << Text;
    EXPECT_LT(Code, 11100) << Text;
    EXPECT_NE(Text.find(std::strerror(ENOTCONN)), std::string::npos) << Text;
    EXPECT_EQ(Timing.Sleeps, 0u);
    EXPECT_FALSE(T->RecordLockedHere(1));
    EXPECT_FALSE(T->ReadSlotHeld());
  }
  // Another folder object of the process holds record 2.
  auto Other = NewFolder();
  TDataTable* Holder = OpenShared(*Other, "Cases");
  Holder->LockRecord(2);
  Holder->ReleaseReadLock();
  for (const bool Abort : {false, true}) {
    SCOPED_TRACE(Abort ? "aborted" : "waited");
    const uint32_t Before = Timing.Sleeps;
    TLockWaitAbort Stop([Abort] { return Abort; });
    EXPECT_EQ(testing_files::ErrorCodeOf([&] { T->LockRecord(2); }), PELDAN_RECLOCKFAILED);
    EXPECT_EQ(Timing.Sleeps - Before, Abort ? 0u : 4u);
    EXPECT_FALSE(T->ReadSlotHeld());
  }
  Holder->UnlockRecord(2);
  EXPECT_FALSE(T->LockRecord(2));
  T->ReleaseReadLock();
  T->UnlockRecord(2);
  Other->CloseTable(Holder, true, false, false, false);
  Folder->CloseTable(T, true, false, false, false);
}

}  // namespace
}  // namespace peldan
