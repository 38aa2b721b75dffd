// The open table's locks and transactions, within one process and between processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "engine/storage/BlobFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/FolderTestFixture.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/storage/tests/StorageSoak.h"

namespace peldan {
namespace {

using namespace testing_sharing;

class DataTableTest : public FolderTest {
 protected:
  // Every value of the table, in slot order.
  std::vector<int32_t> Values(const std::string& Name) {
    auto F = NewFolder();
    TDataTable* T = OpenShared(*F, Name);
    std::vector<int32_t> Out;
    T->AcquireReadLock();
    for (uint32_t N = 1; N <= T->GetPhysicalRecordCount(); ++N) Out.push_back(ReadInteger(*T, N));
    EXPECT_EQ(T->GetRecordCount(), Out.size());
    T->ReleaseReadLock();
    F->CloseTable(T, true, false, false, false);
    return Out;
  }
};

// One append as a writer outside transactions makes it: write region, slot, flush, release.
void LockedAppend(TDataTable& T, int32_t V) {
  T.AcquireWriteLock();
  AppendInteger(T, V);
  T.FlushBuffers(false, false, false, false, false);
  T.ReleaseWriteLock();
}

// Two processes append at once, one of them holding the table lock all along: no append is
// lost and no slot is written twice.
TEST_F(DataTableTest, TableLockHolderAndAnotherWriterLoseNoAppends) {
  MakeIntegerTable("Cases", {});
  Folder.reset();
  constexpr int32_t Count = 150;
  const std::string Path = Dir.Path();
  auto Writer = [Path](bool TableLock, int32_t Base) {
    return [Path, TableLock, Base](int In, int Out) {
      TDataSession S(GetEngine());
      TDataDirectory F(&S, Path, "Cases");
      TDataTable* T = OpenShared(F, "Cases");
      if (TableLock) T->LockTable();
      TChild::WriteLine(Out, "ready");
      TChild::ReadLine(In);
      for (int32_t I = 0; I < Count; ++I) LockedAppend(*T, Base + I);
      if (TableLock) T->UnlockTable();
      F.CloseTable(T, true, false, false, false);
      return 0;
    };
  };
  TChild A(Writer(true, 10000)), B(Writer(false, 20000));
  ASSERT_EQ(A.Receive(), "ready");
  ASSERT_EQ(B.Receive(), "ready");
  A.Send("go");
  B.Send("go");
  EXPECT_EQ(A.Wait(60000), 0);
  EXPECT_EQ(B.Wait(60000), 0);
  std::vector<int32_t> Got = Values("Cases");
  EXPECT_EQ(Got.size(), size_t(2 * Count));
  EXPECT_EQ(std::set<int32_t>(Got.begin(), Got.end()).size(), Got.size());
}

// A table lock looks at the data header without a region of the lock file, so it can meet the
// journal flag of another process's write under way. It waits for that write under the write
// region and finds it finished: what it cached of the files must go all the same, or its reads
// (and its writes, over an index header and pages of before) follow the files as they were.
TEST_F(DataTableTest, ATableLockThatMeetsAWriteUnderWayDropsWhatItCached) {
  MakeIntegerTable("Cases", {1, 2});
  Settings.SetRetries(2000);
  Folder.reset();
  const std::string Path = Dir.Path();
  TChild Writer([Path](int In, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory F(&S, Path, "Cases");
    TDataTable* T = OpenShared(F, "Cases");
    TChild::ReadLine(In);
    T->AcquireWriteLock();
    // The write's first overwrite: its journal begins and the flag goes on disk.
    T->BeforeOverwrite(T->DataFile(), 0, 8);
    TChild::WriteLine(Out, "flagged");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TRecord* R = T->GetRecordBuffer(nullptr, 1);
    const int32_t Value = 10;
    std::memcpy(R->Data() + 26, &Value, 4);
    R->MarkDirty();
    T->ReleaseRecordBuffer(R);
    T->FlushBuffers(false, false, false, false, false);
    T->ReleaseWriteLock();
    F.CloseTable(T, true, false, false, false);
    return 0;
  });
  auto Mine = NewFolder();
  TDataTable* T = OpenShared(*Mine, "Cases");
  T->AcquireReadLock();
  EXPECT_EQ(ReadInteger(*T, 1), 1);
  T->ReleaseReadLock();
  Writer.Send("go");
  ASSERT_EQ(Writer.Receive(), "flagged");
  EXPECT_TRUE(T->LockTable());
  EXPECT_EQ(ReadInteger(*T, 1), 10);
  T->UnlockTable();
  EXPECT_EQ(Writer.Wait(30000), 0);
  Mine->CloseTable(T, true, false, false, false);
}

// A reader whose change stamp still stands trusts the header it holds; another process's
// write moves the stamp, so the next read lock sees the write, or rolls back a writer killed
// half-way, even when the reader had nothing to look at since its open.
TEST_F(DataTableTest, AReadLockAfterAStandingStampStillSeesAnotherProcesssWrites) {
  MakeIntegerTable("Cases", {1, 2});
  Folder.reset();
  const std::string Path = Dir.Path();
  // Record 1 becomes Value; Finish false leaves the write as a killed writer would.
  auto Writer = [Path](int32_t Value, bool Finish) {
    return TChild([Path, Value, Finish](int, int) {
      TDataSession S(GetEngine());
      TDataDirectory F(&S, Path, "Cases");
      TDataTable* T = OpenShared(F, "Cases");
      T->AcquireWriteLock();
      TRecord* R = T->GetRecordBuffer(nullptr, 1);
      std::memcpy(R->Data() + 26, &Value, 4);
      R->MarkDirty();
      T->ReleaseRecordBuffer(R);
      if (!Finish) {
        T->DataFile().FlushBuffers(false);
        _exit(0);
      }
      AppendInteger(*T, Value);
      T->FlushBuffers(false, false, false, false, false);
      T->ReleaseWriteLock();
      F.CloseTable(T, true, false, false, false);
      return 0;
    });
  };
  auto Mine = NewFolder();
  TDataTable* T = OpenShared(*Mine, "Cases");
  auto Check = [&](bool Changed, int32_t First, uint32_t Count) {
    EXPECT_EQ(T->AcquireReadLock(), Changed);
    EXPECT_EQ(ReadInteger(*T, 1), First);
    EXPECT_EQ(T->GetRecordCount(), Count);
    T->ReleaseReadLock();
  };
  Check(false, 1, 2);
  EXPECT_EQ(Writer(10, true).Wait(30000), 0);
  Check(true, 10, 3);
  Check(false, 10, 3);
  EXPECT_EQ(Writer(20, false).Wait(30000), 0);
  Check(true, 10, 3);
  EXPECT_FALSE(T->DataFile().JournalFlag()) << "rolled back";
  Check(false, 10, 3);
  Mine->CloseTable(T, true, false, false, false);
  EXPECT_EQ(Values("Cases"), (std::vector<int32_t>{10, 2, 10}));
}

// After LockRecord the caller still holds the read slot; a write lock, a restricted commit and a
// folder commit of the same object take over that slot instead of waiting on it.
TEST_F(DataTableTest, ATableObjectNeverWaitsOnItsOwnReadSlot) {
  MakeIntegerTable("Cases", {1, 2});
  Settings.SetRetries(2, 1);
  TScriptedTiming Timing;
  TDataTable* T = OpenShared(*Folder, "Cases");

  T->LockRecord(1);
  ASSERT_EQ(T->TableLocks()->Flags(), TDataTableLocks::ReadHeld);
  T->AcquireWriteLock();
  AppendInteger(*T, 3);
  T->FlushBuffers(false, false, false, false, false);
  T->ReleaseWriteLock();
  // The caller's read slot is back, as LockRecord left it.
  EXPECT_EQ(T->TableLocks()->Flags(), TDataTableLocks::ReadHeld);
  T->ReleaseReadLock();
  T->UnlockRecord(1);
  // Closed while writing over its own read slot, the object leaves no lock behind.
  auto Other = NewFolder();
  TDataTable* Closing = OpenShared(*Other, "Cases");
  Closing->LockRecord(2);
  Closing->AcquireWriteLock();
  Other->CloseTable(Closing, true, false, false, false);
  EXPECT_FALSE(HeldRange(Dir / "peldan.lck", TDataDirectoryLocks::TableRegion(1), 65535));

  // A transaction started while the slot is held commits through it.
  const std::vector<std::string> Names{"Cases"};
  T->LockRecord(2);
  Folder->StartTransaction(&Names);
  AppendInteger(*T, 4);
  Folder->Commit(true, true);
  EXPECT_FALSE(T->InTransaction());
  T->ReleaseReadLock();
  T->UnlockRecord(2);

  T->LockRecord(1);
  Folder->StartTransaction();
  AppendInteger(*T, 5);
  Folder->Commit(true, true);
  T->ReleaseReadLock();
  T->UnlockRecord(1);
  EXPECT_EQ(T->TableLocks()->Flags(), 0);
  Folder->CloseTable(T, true, false, false, false);
  EXPECT_EQ(Values("Cases"), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// A writer that holds a read slot (after LockRecord) gives it up before it waits for the
// transaction byte, since the byte's holder may be committing and waiting for every read slot.
TEST_F(DataTableTest, NoReadSlotIsHeldWhileWaitingForATransactionByte) {
  MakeIntegerTable("Cases", {1});
  Settings.SetRetries(500, 1);  // half a second before 10227 instead of a deadlock's minutes
  TDataSession OtherSession(GetEngine());
  TDataDirectory Committer(&OtherSession, Dir.Path(), "Cases");
  TDataTable* A = OpenShared(*Folder, "Cases");
  TDataTable* B = OpenShared(Committer, "Cases");
  A->LockRecord(1);  // read slot held for the caller
  const std::vector<std::string> Names{"Cases"};
  Committer.StartTransaction(&Names);
  AppendInteger(*B, 2);
  uint16_t WriterCode = 0;
  std::thread Writer([&] {
    WriterCode = ErrorCodeOf([&] {
      A->AcquireWriteLock();  // waits for the transaction byte
      A->ReleaseWriteLock();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ErrorCodeOf([&] { Committer.Commit(true, true); }), 0);
  Writer.join();
  EXPECT_EQ(WriterCode, 0);
  A->ReleaseReadLock();
  A->UnlockRecord(1);
  Committer.CloseTable(B, true, false, false, false);
  Folder->CloseTable(A, true, false, false, false);
  EXPECT_EQ(Values("Cases"), (std::vector<int32_t>{1, 2}));
}

// A commit that cannot take its write lock ends as a rollback: the table leaves the transaction,
// its record locks and transaction byte go, and its cached change never reaches the disk.
TEST_F(DataTableTest, FailedCommitLeavesTheTableAsARollbackWould) {
  MakeIntegerTable("Cases", {1});
  Settings.SetRetries(2, 1);
  TScriptedTiming Timing;
  auto Other = NewFolder();
  TDataTable* Reader = OpenShared(*Other, "Cases");
  TDataTable* T = OpenShared(*Folder, "Cases");
  const std::vector<std::string> Names{"Cases"};
  // A restricted commit fails on the table's write region, a folder commit on all of them.
  const std::vector<std::pair<bool, uint16_t>> Cases = {{true, PELDAN_WRITELOCK},
                                                        {false, PELDAN_TRANSLOCK}};
  int32_t Next = 3;
  std::vector<int32_t> Expected{1};
  for (const auto& [Restricted, Code] : Cases) {
    Folder->StartTransaction(Restricted ? &Names : nullptr);
    T->LockRecord(1);
    T->UnlockRecord(1);  // pending until the transaction ends
    AppendInteger(*T, 2);
    Reader->AcquireReadLock();
    EXPECT_EQ(ErrorCodeOf([&] { Folder->Commit(true, true); }), Code);
    Reader->ReleaseReadLock();

    EXPECT_FALSE(T->InTransaction());
    EXPECT_FALSE(Folder->InTransaction());
    EXPECT_EQ(T->PendingUnlocks().CountBits(), 0u);
    EXPECT_EQ(T->TableLocks()->Flags(), 0);
    EXPECT_EQ(T->GetRecordCount(), Expected.size());
    // Nothing of the transaction is left to reach the disk at the next flush.
    T->AcquireWriteLock();
    T->FlushBuffers(false, true, false, false, true);
    T->ReleaseWriteLock();
    // Another folder object writes and locks as if no transaction had been.
    Reader->LockRecord(1);
    Reader->UnlockRecord(1);
    LockedAppend(*Reader, Next);
    Expected.push_back(Next++);
  }
  Other->CloseTable(Reader, true, false, false, false);
  Folder->CloseTable(T, true, false, false, false);
  EXPECT_EQ(Values("Cases"), Expected);
}

// A session freed with an exclusive encrypted table still open closes the table, which writes
// its cached record through the cipher, before it lets go of its passwords.
TEST_F(DataTableTest, SessionTeardownClosesTablesBeforeFreeingTheirPasswords) {
  InstallDataDirectories();
  {
    auto S = std::make_unique<TDataSession>(GetEngine());
    auto* F = dynamic_cast<TDataDirectory*>(S->OpenDataDirectory("Cases", Dir.Path()));
    ASSERT_NE(F, nullptr);
    TTableCreation C = IntegerTable();
    C.Settings.Encrypted = true;
    C.PasswordText = "kaiketsu";
    TDataTable* T = F->CreateTable("Secret", false, C);
    AppendInteger(*T, 42);
    S->RemoveAllPasswords();
    S.reset();
  }
  TDataSession::SetFolderFactory({});
  Session.AddPassword("kaiketsu");
  EXPECT_EQ(Values("Secret"), std::vector<int32_t>{42});
}

// A BLOB field count that disagrees with the fields is a damaged header (8961), not a missing
// BLOB file (11010), which the program would report as a folder gone.
TEST_F(DataTableTest, DamagedBlobFieldCountIsACorruptHeader) {
  MakeIntegerTable("Cases", {1});
  {
    std::fstream F(Dir / "Cases.dat", std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(offsetof(TDataFileHeader, BlobFieldCount));
    F.put(1);
  }
  EXPECT_EQ(ErrorCodeOf([&] { OpenShared(*Folder, "Cases"); }), PELDAN_HEADERCORRUPT);
  EXPECT_TRUE(Folder->OpenTables().empty());
}

// A table whose field definitions are damaged is refused (8961) without a byte of its files
// written: no header rewritten, no tail cut, even when it also looks like a crash's leftover.
TEST_F(DataTableTest, DamagedFieldDefinitionsAreRefusedWithoutWritingTheFiles) {
  const struct {
    const char* Case;
    size_t Offset;  // within the first field's definition
    uint8_t Byte;
    bool TornTail;  // half a record past the last, as a killed append leaves
  } Cases[] = {
      {"unknown data type", offsetof(TFieldDefinition, DataType), 0, false},
      {"wrong field number", offsetof(TFieldDefinition, FieldNo), 9, false},
      {"wrong field number and a torn tail", offsetof(TFieldDefinition, FieldNo), 9, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeIntegerTable("Cases", {1, 2});
    {
      std::fstream F(Dir / "Cases.dat", std::ios::in | std::ios::out | std::ios::binary);
      F.seekp(std::streamoff(TableHeaderSize + C.Offset));
      F.put(char(C.Byte));
      if (C.TornTail) {
        F.seekp(0, std::ios::end);
        F << "half a record";
      }
    }
    auto Bytes = [&] {
      std::map<std::string, std::string> All;
      for (const auto& E : std::filesystem::directory_iterator(Dir.Path())) {
        if (E.path().extension() == ".lck" || E.path().extension() == ".stamp") continue;
        std::ifstream In(E.path(), std::ios::binary);
        All[E.path().filename().string()].assign(std::istreambuf_iterator<char>(In), {});
      }
      return All;
    };
    const auto Before = Bytes();
    EXPECT_EQ(ErrorCodeOf([&] { OpenShared(*Folder, "Cases"); }), PELDAN_HEADERCORRUPT);
    EXPECT_EQ(Bytes(), Before);
  }
}

// Records and BLOB blocks of an encrypted table are never written in clear, nor read as if they
// were: without the cipher they give 10498, as index pages do.
TEST_F(DataTableTest, EncryptedUnitsWithoutTheirCipherRaise10498) {
  tabletest::TStubOwner Owner;
  Owner.Session.AddPassword("pw");
  Owner.Password = Owner.Session.FindPassword("pw");
  TDataFile Data(&Owner, false);
  Data.FileName = Dir / "Secret.dat";
  Data.CreateFile();
  Data.SetTableSettings(
      {.Encrypted = true, .PasswordDigest = Owner.Password->HeaderDigest(), .BlobBlockSize = 512});
  const auto Fields = Layout({Field("Name", StringType, 20)});
  Data.SetDefinitions(Fields.data(), Fields.size());
  Data.WriteHeaderChanged(true);
  Data.WriteDefinitions();
  TBlobFile Blobs(&Owner, &Data, false);
  Blobs.FileName = Dir / "Secret.blb";
  Blobs.CreateFile();
  Blobs.WriteHeader(true);

  TBuffer* B = nullptr;
  ASSERT_TRUE(Data.GetBuffer(nullptr, 0, B, kDirectionNone, false, 1));
  std::memcpy(B->Data() + 26, "Yamada", 6);
  B->MarkDirty();
  Data.ReleaseBuffer(B);
  Owner.Password = nullptr;  // the cipher is gone
  EXPECT_EQ(ErrorCodeOf([&] { Data.FlushBuffers(false); }), PELDAN_NOTSUFFTABLERIGHTS);
  const std::string Memo = "Repayment memo";
  EXPECT_EQ(ErrorCodeOf([&] {
              Blobs.WriteChain(nullptr, 0, 1, reinterpret_cast<const uint8_t*>(Memo.data()),
                               uint32_t(Memo.size()));
              Blobs.FlushBuffers(false);
            }),
            PELDAN_NOTSUFFTABLERIGHTS);
  Data.ClearBuffers();
  Blobs.ClearBuffers();
  Blobs.CloseFile();
  Data.CloseFile();
  for (const char* Name : {"Secret.dat", "Secret.blb"}) {
    const auto Bytes = tabletest::ReadAll(Dir / Name);
    const std::string Raw(Bytes.begin(), Bytes.end());
    EXPECT_EQ(Raw.find("Yamada"), std::string::npos) << Name;
    EXPECT_EQ(Raw.find("Repayment"), std::string::npos) << Name;
  }
}

// An encrypted table opened by a session without its password asks the session's callback, as
// often as the callback supplies another password; one that supplies none gives 10498.
TEST_F(DataTableTest, MissingPasswordIsAskedOfTheSessionCallback) {
  TTableCreation C = IntegerTable();
  C.Settings.Encrypted = true;
  C.Settings.UserMajorVersion = 3;
  C.Settings.UserMinorVersion = 7;
  C.Settings.Description = "Cases of 2024";
  C.PasswordText = "kaiketsu";
  TDataTable* T = Folder->CreateTable("Secret", false, C);
  EXPECT_EQ(T->GetPassword(), "kaiketsu");
  AppendInteger(*T, 42);
  Folder->CloseTable(T, true, false, false, false);

  struct TAsked {
    std::vector<std::string> Answers;
    size_t Calls = 0;
  };
  auto Ask = [](void* Data, TDataSession& S) {
    auto* A = static_cast<TAsked*>(Data);
    if (A->Calls >= A->Answers.size()) return false;
    const std::string& Answer = A->Answers[A->Calls++];
    if (!Answer.empty()) S.AddPassword(Answer);
    return true;
  };
  const std::vector<std::pair<std::vector<std::string>, uint16_t>> Cases = {
      {{"wrong", "kaiketsu"}, 0},         // asked again after a wrong answer
      {{}, PELDAN_NOTSUFFTABLERIGHTS},    // no callback answer
      {{""}, PELDAN_NOTSUFFTABLERIGHTS},  // claims one but adds none
  };
  for (const auto& [Answers, Code] : Cases) {
    TDataSession Stranger(GetEngine());
    TAsked Asked{Answers};
    Stranger.SetOnPassword(&Asked, Ask);
    TDataDirectory Other(&Stranger, Dir.Path(), "Cases");
    TDataTable* Opened = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] { Opened = OpenShared(Other, "Secret"); }), Code);
    if (!Opened) continue;
    EXPECT_EQ(Asked.Calls, 2u);
    EXPECT_EQ(Opened->GetPassword(), "kaiketsu");
    EXPECT_EQ(ReadInteger(*Opened, 1), 42);
    EXPECT_EQ(Opened->GetUserMajorVersion(), 3);
    EXPECT_EQ(Opened->GetUserMinorVersion(), 7);
    EXPECT_EQ(Opened->GetDescription(), "Cases of 2024");
    EXPECT_EQ(Opened->GetIndexPageSize(), 1024u);
    EXPECT_EQ(Opened->GetLocaleID(), 0u);
    EXPECT_NEAR(Opened->GetLastUpdated(), TableFileNow(), 1.0);
    Other.CloseTable(Opened, true, false, false, false);
  }
}

// A few seconds of 4 processes x 2 threads on one folder (the long form is bench/StorageSoak):
// every committed append is there exactly once, no read is torn, every open succeeds, and no
// operation fails except a contended record or table lock after its configured retries.
TEST_F(DataTableTest, SoakOfProcessesAndThreadsLosesNothing) {
  soak::TSoakSettings S;
  std::filesystem::create_directories(Dir / "soak");
  S.Path = Dir.Path() + "soak/";
  S.Seconds = 3;
  const soak::TSoakResult R = soak::RunSoak(S);
  std::printf("%s\n", soak::Summary(R).c_str());
  EXPECT_EQ(R.Problem, "");
  EXPECT_GT(R.Appended, 0u);
  EXPECT_EQ(R.Counted, R.Appended);
  EXPECT_EQ(R.Physical, R.Appended);
  EXPECT_EQ(R.Found, R.Appended);
  EXPECT_EQ(R.TornReads, 0u);
  EXPECT_EQ(R.FailedOpens, 0u);
  EXPECT_EQ(R.UnexpectedErrors(), 0u) << soak::Summary(R);
}

}  // namespace
}  // namespace peldan
