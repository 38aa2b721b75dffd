#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/tests/SharingTestUtil.h"
#include "engine/support/Files.h"

namespace peldan {
namespace {

using namespace testing_sharing;

class TFakeFolder : public TLockFileFolder {
 public:
  TFakeFolder(std::string Path, std::vector<std::string> Names)
      : FPath(std::move(Path)), FNames(std::move(Names)) {}
  std::string LockFolderPath() override { return FPath; }
  bool LockFolderInMemory() override { return false; }
  std::string LockDatabaseText() override { return FPath; }
  std::vector<std::string> LockTableNames() override { return FNames; }

 private:
  std::string FPath;
  std::vector<std::string> FNames;
};

std::vector<uint8_t> FileBytes(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

void WriteBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

class DataDirectoryLocksTest : public ::testing::Test {
 protected:
  TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TFakeFolder Folder{Dir.Path(), {"alpha", "Beta"}};
  std::string LockFile() const { return Dir / "peldan.lck"; }
};

TEST_F(DataDirectoryLocksTest, NewLockFileListsTheFolderTablesAndAppendsNewNames) {
  {
    TDataDirectoryLocks Locks(&Folder);
    Locks.Open();
    ASSERT_FALSE(Locks.Disabled);
    ASSERT_EQ(Locks.EntryCount(), 2u);
    EXPECT_EQ(Locks.Entry(0)->Name(), "alpha");
    EXPECT_EQ(Locks.Entry(1)->Index(), 2);
    const std::vector<uint8_t> Expected = {1,   0,   0,   0,   15, 0,   0,   0,   5,  'a',
                                           'l', 'p', 'h', 'a', 4,  'B', 'e', 't', 'a'};
    EXPECT_EQ(FileBytes(LockFile()), Expected);

    // Case is ignored when looking up; a new name (a renamed table) gets the next index.
    EXPECT_EQ(Locks.GetTableLocks("BETA")->Index(), 2);
    EXPECT_EQ(Locks.GetTableLocks("gamma")->Index(), 3);
    EXPECT_EQ(Locks.ListCounter(), 2u);
  }
  // Another folder object reads the list as it stands; its own folder listing is not used.
  TFakeFolder Other(Dir.Path(), {"zeta"});
  TDataDirectoryLocks Second(&Other);
  Second.Open();
  ASSERT_EQ(Second.EntryCount(), 3u);
  EXPECT_EQ(Second.Entry(2)->Name(), "gamma");
  EXPECT_EQ(Second.FindTableLocks("Alpha"), 0);
  EXPECT_EQ(Second.FindTableLocks("zeta"), -1);
}

// A table listed already takes its entry without the folder's write region, but only after
// the lock file is followed: a file put in place of the old one renumbers the table.
TEST_F(DataDirectoryLocksTest, AListedTableFollowsALockFilePutInPlaceOfTheOld) {
  TDataDirectoryLocks Locks(&Folder);
  Locks.Open();
  TDataTableLocks* Alpha = Locks.GetTableLocks("alpha");
  ASSERT_EQ(Alpha->Index(), 1);
  std::filesystem::remove(LockFile());
  WriteBytes(LockFile(),
             {1, 0, 0, 0, 15, 0, 0, 0, 4, 'z', 'e', 't', 'a', 5, 'a', 'l', 'p', 'h', 'a'});
  EXPECT_EQ(Locks.GetTableLocks("ALPHA"), Alpha);
  EXPECT_EQ(Alpha->Index(), 2);
}

TEST_F(DataDirectoryLocksTest, ListCounterWrapsToOne) {
  std::vector<uint8_t> Bytes = {0xFF, 0xFF, 0xFF, 0x7F, 6, 0, 0, 0, 1, 'a'};
  WriteBytes(LockFile(), Bytes);
  TDataDirectoryLocks Locks(&Folder);
  Locks.Open();
  ASSERT_EQ(Locks.EntryCount(), 1u);
  Locks.GetTableLocks("b");
  EXPECT_EQ(Locks.ListCounter(), 1u);
}

TEST_F(DataDirectoryLocksTest, The4097thNameFailsWithDatabaseFull) {
  std::vector<uint8_t> Bytes = {7, 0, 0, 0, 0, 0, 0, 0};
  for (int I = 0; I < 4096; ++I) {
    const std::string Name = "t" + std::to_string(I);
    Bytes.push_back(uint8_t(Name.size()));
    Bytes.insert(Bytes.end(), Name.begin(), Name.end());
  }
  const uint32_t L = uint32_t(Bytes.size() - 4);
  for (int I = 0; I < 4; ++I) Bytes[4 + I] = uint8_t(L >> (8 * I));
  WriteBytes(LockFile(), Bytes);
  TDataDirectoryLocks Locks(&Folder);
  Locks.Open();
  ASSERT_EQ(Locks.EntryCount(), 4096u);
  EXPECT_EQ(Locks.GetTableLocks("t4095")->Index(), 4096);
  EXPECT_EQ(ErrorCodeOf([&] { Locks.GetTableLocks("new"); }), PELDAN_DATABASEFULL);
  // The folder region was released again.
  EXPECT_FALSE(HeldRange(LockFile(), TDataDirectoryLocks::FolderRegion(), 65535));
}

TEST_F(DataDirectoryLocksTest, DamagedListsAreReadAsFarAsTheyHold) {
  struct TCase {
    std::vector<uint8_t> Bytes;
    size_t Entries;
  };
  const TCase Cases[] = {
      {{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 'a'}, 0},  // size beyond any list
      {{1, 0, 0, 0, 2, 0, 0, 0}, 0},                      // size below its own field
      {{1, 0, 0, 0, 9, 0, 0, 0, 1, 'a', 9, 'b'}, 1},      // name running past the end
      {{1, 0, 0, 0, 40, 0, 0, 0, 1, 'a', 1, 'b'}, 2},     // file shorter than the size says
      {{1, 0, 0}, 2},                                     // no list yet: rebuilt from the folder
  };
  for (const TCase& C : Cases) {
    WriteBytes(LockFile(), C.Bytes);
    TDataDirectoryLocks Locks(&Folder);
    Locks.Open();
    EXPECT_FALSE(Locks.Disabled);
    EXPECT_EQ(Locks.EntryCount(), C.Entries);
  }
}

TEST_F(DataDirectoryLocksTest, ReadOnlyLockFileRunsWithoutLocks) {
  WriteBytes(LockFile(), {1, 0, 0, 0, 4, 0, 0, 0});
  chmod(LockFile().c_str(), 0444);
  TDataDirectoryLocks Locks(&Folder);
  Locks.Open();
  EXPECT_TRUE(Locks.Disabled);
  TDataDirectoryLocks Other(&Folder);
  Other.Open();
  // Nothing is locked, so nothing conflicts.
  Locks.LockTransaction();
  Other.LockTransaction();
  Locks.LockAllTables();
  Other.LockAllTables();
  Locks.UnlockAllTables();
  Locks.UnlockTransaction();
}

TEST_F(DataDirectoryLocksTest, FolderWithoutRightsRunsWithoutLocks) {
  TSharingTempFolder ReadOnlyDir;
  chmod(ReadOnlyDir.Path().c_str(), 0555);
  TFakeFolder F(ReadOnlyDir.Path(), {});
  TDataDirectoryLocks Locks(&F);
  Locks.Open();
  // Root may write anyway; then the lock file exists and locks work.
  EXPECT_EQ(Locks.Disabled, !std::filesystem::exists(ReadOnlyDir / "peldan.lck"));
}

// Within one process two folder objects conflict as two processes would: a read slot keeps the
// other's writer out, which fails with 10227 after RetryCount + 1 tries and holds nothing after.
TEST_F(DataDirectoryLocksTest, WriterFailsAfterTheRetriesWhileAReaderHoldsASlot) {
  TScriptedTiming Timing({41});
  Settings.SetRetries(5);
  TDataDirectoryLocks A(&Folder), B(&Folder);
  A.Open();
  B.Open();
  TDataTableLocks* Reader = A.GetTableLocks("alpha");
  TDataTableLocks* Writer = B.GetTableLocks("ALPHA");
  EXPECT_TRUE(Reader->AcquireReadLock());
  EXPECT_EQ(Reader->ReadSlot(), 41);
  EXPECT_FALSE(Reader->AcquireReadLock());  // already held
  const uint32_t SleepsBefore = Timing.Sleeps;
  EXPECT_EQ(ErrorCodeOf([&] { Writer->AcquireWriteLock(true); }), PELDAN_WRITELOCK);
  EXPECT_EQ(Timing.Sleeps - SleepsBefore, 5u);
  EXPECT_EQ(Timing.SleptMs, 15u);
  EXPECT_EQ(Writer->Flags(), 0);
  // The transaction byte taken in the failed call was given back.
  EXPECT_TRUE(A.AcquireWriteLock(0, 0, Writer->TransByteOffset(), 1));
  EXPECT_TRUE(A.ReleaseWriteLock(Writer->TransByteOffset(), 1));

  Reader->ReleaseReadLock();
  EXPECT_TRUE(Writer->AcquireWriteLock(true));
  EXPECT_EQ(Writer->Flags(), TDataTableLocks::WriteHeld | TDataTableLocks::TransHeld);
  // A reader now waits for the writer and gives up with 10225.
  EXPECT_EQ(ErrorCodeOf([&] { Reader->AcquireReadLock(); }), PELDAN_READLOCK);
  Writer->ReleaseWriteLock(true);
  EXPECT_EQ(Writer->Flags(), 0);
  EXPECT_TRUE(Reader->AcquireReadLock());
  Reader->ReleaseReadLock();
}

// A thread whose wait is aborted gives up at its first conflict, as one out of retries does, and
// holds nothing after; its waits go on as before once the abort scope has gone.
TEST_F(DataDirectoryLocksTest, AnAbortedWaitGivesUpAtTheFirstConflict) {
  TScriptedTiming Timing({7});
  Settings.SetRetries(1000);
  TDataDirectoryLocks A(&Folder), B(&Folder);
  A.Open();
  B.Open();
  TDataTableLocks* Reader = A.GetTableLocks("alpha");
  TDataTableLocks* Writer = B.GetTableLocks("alpha");
  ASSERT_TRUE(Reader->AcquireReadLock());
  bool Stop = false;
  {
    TLockWaitAbort Abort([&] { return Stop; });
    Stop = true;
    const uint32_t SleepsBefore = Timing.Sleeps;
    EXPECT_EQ(ErrorCodeOf([&] { Writer->AcquireWriteLock(true); }), PELDAN_WRITELOCK);
    EXPECT_EQ(Timing.Sleeps - SleepsBefore, 0u);
    EXPECT_EQ(Writer->Flags(), 0);
    {
      // The innermost scope is the one asked.
      TLockWaitAbort Inner([] { return false; });
      EXPECT_FALSE(TLockWaitAbort::Requested());
    }
    EXPECT_TRUE(TLockWaitAbort::Requested());
  }
  EXPECT_FALSE(TLockWaitAbort::Requested());
  Reader->ReleaseReadLock();
  EXPECT_TRUE(Writer->AcquireWriteLock(true));
  Writer->ReleaseWriteLock(true);
}

// The errno the lock seam gives the lock file's lock calls (0: none), and whether it fails the
// unlocks instead of the locks. The share bytes of every open are left alone.
std::atomic<int> SeamErrno{0};
std::atomic<bool> SeamFailsUnlocks{false};
int FailLockFileCalls(uint64_t Offset, uint64_t, bool Unlock) {
  if (Offset >= kShareLockOffset || Unlock != SeamFailsUnlocks.load()) return 0;
  return SeamErrno.load();
}

struct TLockSeam {
  TLockSeam(int Errno, bool Unlocks) {
    SeamErrno = Errno;
    SeamFailsUnlocks = Unlocks;
    SetLockCallHook(FailLockFileCalls);
  }
  ~TLockSeam() {
    SetLockCallHook(nullptr);
    SeamErrno = 0;
  }
};

// Only another holder goes away by waiting: a lock call that fails otherwise (a share gone, a
// dead handle, a server without locks) fails at once with the operating system's error, naming
// the lock file and the system's reason, and leaves nothing held.
TEST_F(DataDirectoryLocksTest, OnlyAConflictIsRetried) {
  TScriptedTiming Timing;
  Settings.SetRetries(5);
  const struct {
    int Errno;
    uint16_t WriteCode, ReadCode;  // a conflict's codes, or the system error's
  } Cases[] = {
      {EAGAIN, PELDAN_WRITELOCK, PELDAN_READLOCK},    {EACCES, PELDAN_WRITELOCK, PELDAN_READLOCK},
      {ENOTCONN, PELDAN_OSUNKNOWN, PELDAN_OSUNKNOWN}, {ESTALE, PELDAN_OSUNKNOWN, PELDAN_OSUNKNOWN},
      {EIO, PELDAN_OSUNKNOWN, PELDAN_OSUNKNOWN},      {ENOLCK, PELDAN_OSUNKNOWN, PELDAN_OSUNKNOWN},
      {EBADF, PELDAN_OSEBADF, PELDAN_OSEBADF},        {ENODEV, PELDAN_OSENODEV, PELDAN_OSENODEV},
  };
  TDataDirectoryLocks A(&Folder);
  A.Open();
  TDataTableLocks* T = A.GetTableLocks("alpha");
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::strerror(C.Errno));
    const bool Conflict = C.WriteCode == PELDAN_WRITELOCK;
    for (const bool Write : {true, false}) {
      const uint32_t SleepsBefore = Timing.Sleeps;
      std::string Text;
      uint16_t Code = 0;
      {
        TLockSeam Seam(C.Errno, false);
        try {
          Write ? T->AcquireWriteLock(true) : T->AcquireReadLock();
        } catch (const EPELDANEngineError& E) {
          Code = E.ErrorCode;
          Text = E.what();
        }
      }
      EXPECT_EQ(Code, Write ? C.WriteCode : C.ReadCode) << Text;
      EXPECT_EQ(Timing.Sleeps - SleepsBefore, Conflict ? 5u : 0u);
      if (!Conflict) {
        EXPECT_NE(Text.find(LockFile()), std::string::npos) << Text;
        EXPECT_NE(Text.find(std::strerror(C.Errno)), std::string::npos) << Text;
      }
      EXPECT_EQ(T->Flags(), 0);
    }
    // Nothing stays held, and the next locks work.
    EXPECT_TRUE(T->AcquireWriteLock(true));
    T->ReleaseWriteLock(true);
    EXPECT_TRUE(T->AcquireReadLock());
    T->ReleaseReadLock();
    EXPECT_EQ(T->Flags(), 0);
  }
}

// An unlock that fails because the handle died took the lock with the handle: it counts as
// released, and the next lock opens the lock file again by its name instead of locking in the
// dead handle for good.
TEST_F(DataDirectoryLocksTest, AFailedUnlockOnADeadHandleCountsTheLockGone) {
  TScriptedTiming Timing;
  Settings.SetRetries(5);
  TDataDirectoryLocks A(&Folder);
  A.Open();
  TDataTableLocks* T = A.GetTableLocks("alpha");
  for (const int Errno : {ENOTCONN, ESTALE, EBADF}) {
    SCOPED_TRACE(std::strerror(Errno));
    ASSERT_TRUE(T->AcquireWriteLock(true));
    {
      TLockSeam Seam(Errno, true);
      EXPECT_EQ(ErrorCodeOf([&] { T->ReleaseWriteLock(true); }), 0);
    }
    EXPECT_EQ(T->Flags(), 0);
    // The dead handle's own table still shows its ranges held: only a new handle takes them.
    const uint32_t SleepsBefore = Timing.Sleeps;
    EXPECT_EQ(ErrorCodeOf([&] { T->AcquireWriteLock(true); }), 0);
    EXPECT_EQ(Timing.Sleeps, SleepsBefore);
    T->ReleaseWriteLock(true);
    EXPECT_TRUE(T->AcquireReadLock());
    T->ReleaseReadLock();
  }
}

TEST_F(DataDirectoryLocksTest, WriteLockInsideATransactionReportsNoChangeCheck) {
  TDataDirectoryLocks A(&Folder);
  A.Open();
  TDataTableLocks* T = A.GetTableLocks("alpha");
  EXPECT_TRUE(T->AcquireTransLock());
  EXPECT_FALSE(T->AcquireTransLock());
  EXPECT_FALSE(T->AcquireWriteLock(true));  // transaction byte already held
  T->ReleaseWriteLock(false);
  EXPECT_EQ(T->Flags(), TDataTableLocks::TransHeld);
  T->ReleaseTransLock();
  EXPECT_EQ(T->Flags(), 0);
  EXPECT_TRUE(T->AcquireWriteLock(true));
  T->ReleaseWriteLock(true);
}

TEST_F(DataDirectoryLocksTest, FolderTransactionMarksEveryTableAndKeepsOutOtherTransactions) {
  Settings.SetRetries(2);
  TScriptedTiming Timing;
  TDataDirectoryLocks A(&Folder), B(&Folder);
  A.Open();
  B.Open();
  A.LockTransaction();
  for (size_t I = 0; I < A.EntryCount(); ++I)
    EXPECT_EQ(A.Entry(I)->Flags(), TDataTableLocks::TransHeld);
  EXPECT_EQ(ErrorCodeOf([&] { B.LockTransaction(); }), PELDAN_TRANSLOCK);
  EXPECT_EQ(ErrorCodeOf([&] { B.GetTableLocks("beta")->AcquireTransLock(); }), PELDAN_TRANSLOCK);
  A.UnlockTransaction();
  EXPECT_EQ(A.Entry(0)->Flags(), 0);
  EXPECT_EQ(ErrorCodeOf([&] { A.UnlockTransaction(); }), PELDAN_TRANSUNLOCK);
  // All write regions wait for every reader.
  TDataTableLocks* Reader = B.GetTableLocks("beta");
  Reader->AcquireReadLock();
  EXPECT_EQ(ErrorCodeOf([&] { A.LockAllTables(); }), PELDAN_TRANSLOCK);
  Reader->ReleaseReadLock();
  A.LockAllTables();
  A.UnlockAllTables();
}

// ---- between processes ----

// A child that opens the folder's lock file itself and obeys commands: "read T", "write T",
// "trans", "endtrans", "unread T", "unwrite T", "quit". It answers "ok <slot>" or "err <code>".
int LockServer(const std::string& Path, int In, int Out) {
  TFakeFolder F(Path, {});
  TDataDirectoryLocks Locks(&F);
  Locks.Open();
  if (Locks.Disabled) return 2;
  TChild::WriteLine(Out, "ready");
  for (;;) {
    std::optional<std::string> Line = TChild::ReadLine(In, 20000);
    if (!Line || *Line == "quit") return 0;
    const std::string Cmd = Line->substr(0, Line->find(' '));
    const std::string Arg =
        Line->find(' ') == std::string::npos ? "" : Line->substr(Line->find(' ') + 1);
    uint16_t Slot = 0;
    const uint16_t Code = ErrorCodeOf([&] {
      if (Cmd == "read") {
        TDataTableLocks* T = Locks.GetTableLocks(Arg);
        T->AcquireReadLock();
        Slot = T->ReadSlot();
      } else if (Cmd == "unread") {
        Locks.GetTableLocks(Arg)->ReleaseReadLock();
      } else if (Cmd == "write") {
        Locks.GetTableLocks(Arg)->AcquireWriteLock(true);
      } else if (Cmd == "unwrite") {
        Locks.GetTableLocks(Arg)->ReleaseWriteLock(true);
      } else if (Cmd == "trans") {
        Locks.LockTransaction();
      } else if (Cmd == "endtrans") {
        Locks.UnlockTransaction();
      }
    });
    TChild::WriteLine(Out, Code ? "err " + std::to_string(Code) : "ok " + std::to_string(Slot));
  }
}

class DataDirectoryLocksProcessTest : public DataDirectoryLocksTest {
 protected:
  void SetUp() override {
    // The list exists before the children start, so all of them agree on the indexes.
    TDataDirectoryLocks Locks(&Folder);
    Locks.Open();
  }
  std::unique_ptr<TChild> Start(std::vector<uint32_t> Slots = {}) {
    const std::string Path = Dir.Path();
    auto C = std::make_unique<TChild>([Path, Slots](int In, int Out) {
      std::unique_ptr<TScriptedTiming> Timing;
      if (!Slots.empty()) Timing = std::make_unique<TScriptedTiming>(Slots, true);
      return LockServer(Path, In, Out);
    });
    EXPECT_EQ(C->Receive(), "ready");
    return C;
  }
};

// Processes that start on a folder without a lock file at the same moment, each seeing other
// tables in it, all end with one list: the one process that created the file wrote it.
TEST_F(DataDirectoryLocksTest, ProcessesStartingTogetherAgreeOnOneList) {
  for (int Round = 0; Round < 5; ++Round) {
    std::filesystem::remove(LockFile());
    std::vector<std::unique_ptr<TChild>> Children;
    for (int I = 0; I < 4; ++I) {
      const std::string Path = Dir.Path();
      Children.push_back(std::make_unique<TChild>([Path, I](int In, int Out) {
        TChild::ReadLine(In);  // start together
        TFakeFolder F(Path, {"own" + std::to_string(I), "shared"});
        TDataDirectoryLocks Locks(&F);
        Locks.Open();
        std::string Names = Locks.Disabled ? "disabled" : "";
        for (size_t E = 0; E < Locks.EntryCount(); ++E) Names += Locks.Entry(E)->Name() + ",";
        TChild::WriteLine(Out, Names);
        return 0;
      }));
    }
    for (auto& C : Children) C->Send("go");
    std::vector<std::string> Lists;
    for (auto& C : Children) {
      const auto L = C->Receive();
      ASSERT_TRUE(L);
      Lists.push_back(*L);
      EXPECT_EQ(C->Wait(), 0);
    }
    for (const std::string& L : Lists) EXPECT_EQ(L, Lists[0]);
    EXPECT_EQ(Lists[0].substr(0, 3), "own");
  }
}

TEST_F(DataDirectoryLocksProcessTest, TwoReadersShareATableWhileAWriterWaits) {
  auto R1 = Start(), R2 = Start(), W = Start();
  R1->Send("read alpha");
  R2->Send("read alpha");
  const auto S1 = R1->Receive(), S2 = R2->Receive();
  ASSERT_TRUE(S1 && S2);
  EXPECT_EQ(S1->substr(0, 3), "ok ");
  EXPECT_EQ(S2->substr(0, 3), "ok ");
  W->Send("write alpha");
  // The writer keeps trying while either reader holds its slot.
  EXPECT_FALSE(W->Receive(300));
  R1->Send("unread alpha");
  EXPECT_EQ(R1->Receive(), "ok 0");
  EXPECT_FALSE(W->Receive(300));
  R2->Send("unread alpha");
  EXPECT_EQ(R2->Receive(), "ok 0");
  EXPECT_EQ(W->Receive(), "ok 0");
  // Now a reader waits for the writer.
  R1->Send("read alpha");
  EXPECT_FALSE(R1->Receive(300));
  W->Send("unwrite alpha");
  EXPECT_EQ(W->Receive(), "ok 0");
  ASSERT_TRUE(R1->Receive());
  for (auto* C : {R1.get(), R2.get(), W.get()}) {
    C->Send("quit");
    EXPECT_EQ(C->Wait(), 0);
  }
}

TEST_F(DataDirectoryLocksProcessTest, WriteLockFailsWith10227AfterTheRetries) {
  Settings.SetRetries(20, 2);  // inherited by the children
  auto R = Start(), W = Start();
  R->Send("read beta");
  ASSERT_TRUE(R->Receive());
  W->Send("write beta");
  EXPECT_EQ(W->Receive(), "err 10227");
  // The failed writer holds nothing: the reader can leave and come back.
  R->Send("unread beta");
  EXPECT_EQ(R->Receive(), "ok 0");
  W->Send("write beta");
  EXPECT_EQ(W->Receive(), "ok 0");
}

// A lock file deleted while a process holds it open: a process starting afterwards makes a new
// one with a list of its own, and the first process follows the name to it (and to the indexes
// it gives) before its next lock, so that the two still exclude each other.
TEST_F(DataDirectoryLocksProcessTest, DeletedLockFileIsFollowedToTheNewOne) {
  Settings.SetRetries(20, 2);  // inherited by the children
  auto A = Start();
  std::filesystem::remove(LockFile());
  auto B = Start();
  B->Send("write gamma");
  EXPECT_EQ(B->Receive(), "ok 0");
  A->Send("write gamma");
  EXPECT_EQ(A->Receive(), "err 10227");
  B->Send("unwrite gamma");
  EXPECT_EQ(B->Receive(), "ok 0");
  A->Send("write gamma");
  EXPECT_EQ(A->Receive(), "ok 0");
  // The tables the first process knew are in the new list too, after the new one's.
  const auto Bytes = FileBytes(LockFile());
  const std::string List(Bytes.begin() + 8, Bytes.end());
  EXPECT_EQ(List, std::string("\x05"
                              "gamma"
                              "\x05"
                              "alpha"
                              "\x04"
                              "Beta"));
}

TEST_F(DataDirectoryLocksProcessTest, FolderTransactionHoldsOffAnotherProcessWriter) {
  auto T = Start(), W = Start();
  T->Send("trans");
  EXPECT_EQ(T->Receive(), "ok 0");
  W->Send("write alpha");  // takes the table's transaction byte first
  EXPECT_FALSE(W->Receive(300));
  T->Send("endtrans");
  EXPECT_EQ(T->Receive(), "ok 0");
  EXPECT_EQ(W->Receive(), "ok 0");
}

TEST_F(DataDirectoryLocksProcessTest, LockOffsetsAsSeenFromAThirdProcess) {
  const uint64_t B = 4294967295ull;
  const uint64_t T2 = B - 65535 - 4096 - 2 * 65535;
  auto R = Start({99});  // slot 99
  R->Send("read Beta");
  EXPECT_EQ(R->Receive(), "ok 99");
  EXPECT_EQ(HeldRange(LockFile(), T2, 65535), std::make_pair(T2 + 98, uint64_t{1}));
  EXPECT_FALSE(HeldRange(LockFile(), T2, 98));
  // Slot 0 from the random source is taken as slot 1.
  auto R0 = Start({0});
  R0->Send("read alpha");
  EXPECT_EQ(R0->Receive(), "ok 1");
  const uint64_t T1 = B - 65535 - 4096 - 65535;
  EXPECT_EQ(HeldRange(LockFile(), T1, 65535), std::make_pair(T1, uint64_t{1}));
  R->Send("unread Beta");
  R->Receive();
  R0->Send("unread alpha");
  R0->Receive();

  auto W = Start();
  W->Send("write Beta");
  EXPECT_EQ(W->Receive(), "ok 0");
  EXPECT_EQ(HeldRange(LockFile(), T2, 65535), std::make_pair(T2, uint64_t{65535}));
  EXPECT_EQ(HeldRange(LockFile(), B - 65535 - 2, 1), std::make_pair(B - 65535 - 2, uint64_t{1}));
  EXPECT_FALSE(HeldRange(LockFile(), B - 65535 - 1, 1));
  W->Send("unwrite Beta");
  W->Receive();

  auto T = Start();
  T->Send("trans");
  EXPECT_EQ(T->Receive(), "ok 0");
  EXPECT_EQ(HeldRange(LockFile(), B - 65535 - 4096, 1),
            std::make_pair(B - 65535 - 4096, uint64_t{4096}));
}

// A table's change stamp stands while nobody takes its write region, and falls the moment a
// writer of another process takes it: before that writer writes anything, and also when it is
// killed holding it. Other tables' stamps stand meanwhile; the folder's lock on every table
// moves them all.
TEST_F(DataDirectoryLocksProcessTest, ChangeStampFallsWhenAnotherProcessTakesTheWriteRegion) {
  TDataDirectoryLocks Locks(&Folder);
  Locks.Open();
  TDataTableLocks* Alpha = Locks.GetTableLocks("alpha");
  TDataTableLocks* Beta = Locks.GetTableLocks("Beta");
  ASSERT_TRUE(Locks.Stamps().Readable());
  uint32_t EA = 0, EB = 0;
  uint64_t SA = 0, SB = 0;
  ASSERT_TRUE(Alpha->ReadStamp(EA, SA));
  ASSERT_TRUE(Beta->ReadStamp(EB, SB));

  auto R = Start(), W = Start();
  R->Send("read alpha");
  ASSERT_TRUE(R->Receive());
  R->Send("unread alpha");
  ASSERT_TRUE(R->Receive());
  EXPECT_TRUE(Alpha->StampStands(EA, SA)) << "readers move nothing";

  W->Send("write alpha");
  EXPECT_EQ(W->Receive(), "ok 0");
  EXPECT_FALSE(Alpha->StampStands(EA, SA)) << "fallen while the writer still holds the region";
  EXPECT_TRUE(Beta->StampStands(EB, SB));
  W->Send("unwrite alpha");
  EXPECT_EQ(W->Receive(), "ok 0");
  ASSERT_TRUE(Alpha->ReadStamp(EA, SA));
  EXPECT_TRUE(Alpha->StampStands(EA, SA));

  W->Send("write alpha");
  EXPECT_EQ(W->Receive(), "ok 0");
  W->Kill();
  EXPECT_FALSE(Alpha->StampStands(EA, SA)) << "a writer killed half-way";
  ASSERT_TRUE(Alpha->ReadStamp(EA, SA));

  TDataDirectoryLocks Other(&Folder);
  Other.Open();
  Other.LockAllTables();
  Other.UnlockAllTables();
  EXPECT_FALSE(Alpha->StampStands(EA, SA));
  EXPECT_FALSE(Beta->StampStands(EB, SB));
  // A commit's lock moves the listed tables' stamps, which are all a commit writes.
  ASSERT_TRUE(Alpha->ReadStamp(EA, SA));
  ASSERT_TRUE(Beta->ReadStamp(EB, SB));
  Other.LockAllTables(true);
  Other.UnlockAllTables();
  EXPECT_FALSE(Alpha->StampStands(EA, SA));
  EXPECT_FALSE(Beta->StampStands(EB, SB));
}

// The count is a 64-bit word per table that wraps to 0; a stamp file deleted while in use is
// made anew by the next writer, with the lock file's rights, and a reader of the old one
// follows it within its check interval, trusting none of the counts it saw there.
TEST_F(DataDirectoryLocksTest, ChangeStampWrapsAndFollowsANewStampFile) {
  const std::string StampFile = LockFile() + ".stamp";
  {
    std::vector<uint8_t> Words(4096 * 8, 0);
    std::fill(Words.begin(), Words.begin() + 8, 0xFF);
    WriteBytes(StampFile, Words);
  }
  TDataDirectoryLocks Reader(&Folder), Writer(&Folder);
  Reader.Open();
  Writer.Open();
  TDataTableLocks* Seen = Reader.GetTableLocks("alpha");
  uint32_t Epoch = 0;
  uint64_t Stamp = 0;
  ASSERT_TRUE(Seen->ReadStamp(Epoch, Stamp));
  EXPECT_EQ(Stamp, ~uint64_t{0});
  TDataTableLocks* Written = Writer.GetTableLocks("alpha");
  Written->AcquireWriteLock(false);
  Written->ReleaseWriteLock(false);
  EXPECT_FALSE(Seen->StampStands(Epoch, Stamp));
  ASSERT_TRUE(Seen->ReadStamp(Epoch, Stamp));
  EXPECT_EQ(Stamp, 0u);
  EXPECT_EQ(FileBytes(StampFile).size(), 4096u * 8) << "grown to its size, never cut";

  std::filesystem::remove(StampFile);
  ASSERT_EQ(::chmod(LockFile().c_str(), 0660), 0);
  Written->AcquireWriteLock(false);
  Written->ReleaseWriteLock(false);
  ASSERT_TRUE(std::filesystem::exists(StampFile));
  struct stat Made {};
  ASSERT_EQ(::stat(StampFile.c_str(), &Made), 0);
  EXPECT_EQ(Made.st_mode & 0777, 0660u) << "whoever may write the lock file may write the stamps";
  EXPECT_EQ(FileBytes(StampFile)[0], 1) << "the writer counts in the new file";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(Seen->StampStands(Epoch, Stamp));
  ASSERT_TRUE(Seen->ReadStamp(Epoch, Stamp));
  EXPECT_EQ(Stamp, 1u);
  EXPECT_TRUE(Seen->StampStands(Epoch, Stamp));
}

}  // namespace
}  // namespace peldan
