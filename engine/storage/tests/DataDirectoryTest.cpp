/*
 * Runs the table folder against real files in a scratch directory: opening and sharing tables,
 * lock conflicts, transactions, encryption and survival of a killed writer. Many tests make an
 * integer table, open it through the fixture's Folder and, where a rival is needed, open it again
 * through a second folder object on the same path. The two then compete as separate owners within
 * one process. The last three tests use child processes instead and drop the fixture's folder
 * first, so that the parent holds no table while the children compete. Tables go back to the
 * folder that opened them, one close for each open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/FolderTestFixture.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/support/OS.h"

namespace peldan {
namespace {

using namespace testing_sharing;

class DataDirectoryTest : public FolderTest {
 protected:
};

// Table names match whatever their case and with or without the extension, and one folder keeps a
// single table object per table, which counts its users.
TEST_F(DataDirectoryTest, CreateOpenAndCloseTables) {
  MakeIntegerTable("Cases", {1, 2, 3});
  // MakeIntegerTable leaves nothing open, so the use counts below start from zero.
  EXPECT_TRUE(Folder->OpenTables().empty());
  EXPECT_TRUE(std::filesystem::exists(Dir / "Cases.dat"));
  EXPECT_TRUE(std::filesystem::exists(Dir / "Cases.idx"));
  EXPECT_TRUE(Folder->TableExists("cases.dat", false, false));
  // With the second argument true the table on disk is not found, although the name matches.
  EXPECT_FALSE(Folder->TableExists("cases", true, false));
  std::vector<std::string> Names;
  Folder->GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Cases"});

  TDataTable* A = OpenShared(*Folder, "CASES");
  TDataTable* B = OpenShared(*Folder, "cases.dat");
  EXPECT_EQ(A, B);
  // Both opens were answered with the same object, so each of them has to be paid back with a
  // close of its own.
  EXPECT_EQ(A->UseCount, 2);
  EXPECT_EQ(A->SecondaryCount, 2);
  EXPECT_EQ(A->GetRecordCount(), 3u);
  EXPECT_EQ(ReadInteger(*A, 3), 3);
  // Exclusive against shared, both ways, within one folder.
  EXPECT_EQ(
      ErrorCodeOf([&] { Folder->OpenTable("Cases", "", true, false, false, false, false, true); }),
      PELDAN_OSEACCES);
  Folder->CloseTable(A, true, false, false, false);
  Folder->CloseTable(B, true, false, false, false);
  EXPECT_TRUE(Folder->OpenTables().empty());
  // The order is turned round here: the exclusive open comes first and the shared one is refused,
  // with the same code.
  TDataTable* X = Folder->OpenTable("Cases", "", true, false, false, false, false, true);
  EXPECT_EQ(ErrorCodeOf([&] { OpenShared(*Folder, "Cases"); }), PELDAN_OSEACCES);
  // An exclusively opened table has no lock entry. Code that reads TableLocks() must allow for
  // null in that case.
  EXPECT_EQ(X->TableLocks(), nullptr);
  Folder->CloseTable(X, true, false, false, false);
  // Stray was built for this folder but never entered in its open list, so CloseTable reports it
  // as not found.
  TDataTable Stray(Folder.get());
  EXPECT_EQ(ErrorCodeOf([&] { Folder->CloseTable(&Stray, true, false, false, false); }),
            PELDAN_OSENOENT);
  // Another folder object opens the table exclusively only while nobody else has it open.
  auto Other = NewFolder();
  TDataTable* Shared = OpenShared(*Other, "Cases");
  // Just the refusal is required here; which error code comes back is left open.
  EXPECT_NE(
      ErrorCodeOf([&] { Folder->OpenTable("Cases", "", true, false, false, false, false, true); }),
      0);
  Other->CloseTable(Shared, true, false, false, false);
}

// A lost index file is rebuilt while the table is being opened. IndexRecreated() speaks of that
// one open: it is true for the first open after the loss and false for the next.
TEST_F(DataDirectoryTest, MissingIndexFileIsMadeAgainOnOpen) {
  MakeIntegerTable("Cases", {7});
  std::filesystem::remove(Dir / "Cases.idx");
  TDataTable* T = OpenShared(*Folder, "Cases");
  EXPECT_TRUE(T->IndexRecreated());
  EXPECT_TRUE(std::filesystem::exists(Dir / "Cases.idx"));
  EXPECT_EQ(ReadInteger(*T, 1), 7);
  Folder->CloseTable(T, true, false, false, false);
  // The new index file passes the header check on its own.
  T = OpenShared(*Folder, "Cases");
  EXPECT_FALSE(T->IndexRecreated());
  EXPECT_TRUE(T->HasDefaultPrimaryIndex());
  Folder->CloseTable(T, true, false, false, false);
  // A damaged data file is not mended: its error passes on and nothing stays open.
  std::filesystem::resize_file(Dir / "Cases.dat", 100);
  EXPECT_EQ(ErrorCodeOf([&] { OpenShared(*Folder, "Cases"); }), PELDAN_HEADERCORRUPT);
  EXPECT_TRUE(Folder->OpenTables().empty());
}

// Whether a folder is read-only shows in the state of its lock file. Tables still open there,
// marked read-only, while creating, deleting and renaming are refused.
TEST_F(DataDirectoryTest, ReadOnlyFolderRefusesTableChangesButOpensTables) {
  MakeIntegerTable("Cases", {1});
  // The old folder object goes before the mode is changed, so that ReadOnlyFolder is tested on an
  // object that met the lock file as 0444, without write permission even for its owner.
  Folder.reset();
  chmod((Dir / "peldan.lck").c_str(), 0444);
  Folder = NewFolder();
  EXPECT_TRUE(Folder->ReadOnlyFolder);
  EXPECT_EQ(ErrorCodeOf([&] { Folder->CreateTable("New", false, IntegerTable()); }),
            PELDAN_OSEACCES);
  EXPECT_EQ(ErrorCodeOf([&] { Folder->DeleteTable("Cases"); }), PELDAN_OSEACCES);
  EXPECT_EQ(ErrorCodeOf([&] { Folder->RenameTable("Cases", nullptr, "Old", false); }),
            PELDAN_OSEACCES);
  TDataTable* T = OpenShared(*Folder, "Cases");
  EXPECT_TRUE(T->ReadOnly);
  // No error is raised in a read-only folder; the transaction just does not begin. A caller has to
  // ask InTransaction() instead of relying on a quiet return.
  Folder->StartTransaction();
  EXPECT_FALSE(Folder->InTransaction());
  Folder->CloseTable(T, true, false, false, false);
}

// The name is made of the first five digits of the thread number and a counter that moves on while
// the name is taken. For thread 1234567 the prefix is 12345, so the first name is 123450.dat and,
// once that table exists, 123451.dat.
TEST_F(DataDirectoryTest, TempTableNameStartsWithTheThreadNumber) {
  const std::string Thread = std::to_string(CurrentThreadId()).substr(0, 5);
  EXPECT_EQ(Folder->GetTempTableName(), Thread + "0.dat");
  MakeIntegerTable(Thread + "0", {});
  EXPECT_EQ(Folder->GetTempTableName(), Thread + "1.dat");
}

// A rename moves the files but leaves the old name's entry in the lock file, and the new name gets
// a later entry. A table with users can be neither renamed nor deleted.
TEST_F(DataDirectoryTest, RenameAndDeleteKeepTheLockEntry) {
  MakeIntegerTable("Cases", {1});
  TDataTable* T = OpenShared(*Folder, "Cases");
  const int32_t Index = T->TableLocks()->Index();
  EXPECT_EQ(ErrorCodeOf([&] { Folder->RenameTable("Cases", nullptr, "Renamed", false); }),
            PELDAN_OSEACCES);
  EXPECT_EQ(ErrorCodeOf([&] { Folder->DeleteTable("Cases"); }), PELDAN_OSEACCES);
  Folder->CloseTable(T, true, false, false, false);

  // With KeepTablesOpen a closed table stays in the open list without users. Such a table must not
  // block a rename the way the one in use did above.
  Folder->KeepTablesOpen = true;
  T = OpenShared(*Folder, "Cases");
  Folder->CloseTable(T, true, false, false, false);
  ASSERT_EQ(Folder->OpenTables().size(), 1u);  // kept open, files too
  Folder->RenameTable("Cases", nullptr, "Renamed", false);
  EXPECT_TRUE(std::filesystem::exists(Dir / "Renamed.dat"));
  EXPECT_TRUE(std::filesystem::exists(Dir / "Renamed.idx"));
  EXPECT_FALSE(std::filesystem::exists(Dir / "Cases.dat"));
  Folder->KeepTablesOpen = false;
  T = OpenShared(*Folder, "Renamed");
  EXPECT_GT(T->TableLocks()->Index(), Index);
  // Index() counts from 1 and Entry() from 0, hence the subtraction. The old entry still carries
  // the old name, so lock positions taken from it keep their meaning.
  EXPECT_EQ(Folder->Locks()->Entry(size_t(Index - 1))->Name(), "Cases");
  Folder->CloseTable(T, true, false, false, false);

  // Old and new name may be equal here because the last argument turns the files into backups: the
  // name stays and the extensions become .dbk and .ibk.
  Folder->RenameTable("Renamed", nullptr, "Renamed", true);
  EXPECT_TRUE(std::filesystem::exists(Dir / "Renamed.dbk"));
  EXPECT_TRUE(std::filesystem::exists(Dir / "Renamed.ibk"));
  MakeIntegerTable("Gone", {});
  Folder->DeleteTable("Gone");
  EXPECT_FALSE(Folder->TableExists("Gone", false, false));
  EXPECT_FALSE(std::filesystem::exists(Dir / "Gone.idx"));
}

// AcquireReadLock() returns true when the table has changed since this object last looked. After
// that the record count and the records are the new ones.
TEST_F(DataDirectoryTest, ChangesOfAnotherWriterAreSeenOnTheNextLock) {
  MakeIntegerTable("Cases", {1});
  auto Other = NewFolder();
  TDataTable* Reader = OpenShared(*Folder, "Cases");
  TDataTable* Writer = OpenShared(*Other, "Cases");
  // This read gives the reader a view of the old state, so the later count of 2 shows that the old
  // view was dropped.
  EXPECT_EQ(ReadInteger(*Reader, 1), 1);
  EXPECT_FALSE(Reader->AcquireReadLock());  // nothing changed since open
  Reader->ReleaseReadLock();

  // The order matters: the append happens under the write lock and is flushed before the lock is
  // released, so the next reader to get in finds the record in the files.
  Writer->AcquireWriteLock();
  AppendInteger(*Writer, 2);
  Writer->FlushBuffers(false, false, false, false, false);
  Writer->ReleaseWriteLock();

  EXPECT_TRUE(Reader->AcquireReadLock());
  EXPECT_EQ(Reader->GetRecordCount(), 2u);
  EXPECT_EQ(ReadInteger(*Reader, 2), 2);
  Reader->ReleaseReadLock();

  // A change of the index file alone also moves the data file's counter, the one watched.
  const uint32_t Before = Writer->GetDataChangeCount();
  Writer->AcquireWriteLock();
  Writer->SetIndexRootPage(0, 0);
  Writer->MarkFilesChanged(false, true, false);
  Writer->FlushBuffers(false, false, false, false, false);
  Writer->ReleaseWriteLock();
  EXPECT_GT(Writer->GetDataChangeCount(), Before);
  // No record was added this time, yet the reader is told of a change, so it does not go on with
  // an outdated view of the index.
  EXPECT_TRUE(Reader->AcquireReadLock());
  Reader->ReleaseReadLock();
  Other->CloseTable(Writer, true, false, false, false);
  Folder->CloseTable(Reader, true, false, false, false);
}

// Locks belong to the table object. Two objects on one table conflict even inside one process, and
// an object that asks twice for the same record is refused as well.
TEST_F(DataDirectoryTest, RecordTableAndSemaphoreLocks) {
  MakeIntegerTable("Cases", {1, 2});
  // Small limits keep the expected refusals short; the retry count of 2 is also the number of
  // sleeps checked below.
  Session.SetLockRetryCount(2);
  Session.SetLockWaitTime(1);
  TScriptedTiming Timing;
  auto Other = NewFolder();
  TDataTable* A = OpenShared(*Folder, "Cases");
  TDataTable* B = OpenShared(*Other, "Cases");

  A->LockRecord(1);
  EXPECT_EQ(ErrorCodeOf([&] { A->LockRecord(1); }), PELDAN_RECLOCKFAILED);
  // Records are numbered from 1, so 0 is refused, with the same code as a record that is already
  // taken.
  EXPECT_EQ(ErrorCodeOf([&] { A->LockRecord(0); }), PELDAN_RECLOCKFAILED);
  const uint32_t Before = Timing.Sleeps;
  EXPECT_EQ(ErrorCodeOf([&] { B->LockRecord(1); }), PELDAN_RECLOCKFAILED);
  // Two retries make two sleeps. The difference is taken because earlier calls may have slept too.
  EXPECT_EQ(Timing.Sleeps - Before, 2u);
  // A failed attempt must leave no mark. A bit left set would claim a lock that B never got.
  EXPECT_EQ(B->LockedRecords().CountBits(), 0u);
  EXPECT_EQ(B->TableLocks()->Flags(), 0);  // its read lock was given back
  // A record lock stands in the way of a table lock even when the same object holds both, so A has
  // to release its records first.
  EXPECT_EQ(ErrorCodeOf([&] { A->LockTable(); }), PELDAN_LOCKED);
  EXPECT_EQ(ErrorCodeOf([&] { B->LockTable(); }), PELDAN_LOCKED);
  // Record 2 was never locked by A; giving back a lock that is not held is an error, not a silent
  // success.
  EXPECT_EQ(ErrorCodeOf([&] { A->UnlockRecord(2); }), PELDAN_UNLOCKFAILED);
  A->UnlockRecord(1);
  B->LockRecord(1);
  B->UnlockRecord(1);
  // A record beyond the bitmap's first size grows it.
  A->LockRecord(100000);
  // The table has two records, so a record number can be locked without a record of that number
  // existing.
  A->UnlockRecord(100000);

  A->LockTable();
  EXPECT_TRUE(A->TableLocked());
  // False instead of an error: the table lock already protects the record, so no separate lock is
  // taken and none has to be given back.
  EXPECT_FALSE(A->LockRecord(2));  // covered by the table lock
  EXPECT_EQ(ErrorCodeOf([&] { B->LockRecord(2); }), PELDAN_RECLOCKFAILED);
  A->UnlockTable();
  EXPECT_EQ(ErrorCodeOf([&] { A->UnlockTable(); }), PELDAN_UNLOCKFAILED);

  // Semaphores run from 1 to 1024. Numbers just outside, 0 and 1025, are answered with false and
  // raise nothing.
  EXPECT_FALSE(A->LockSemaphore(0));
  EXPECT_FALSE(A->LockSemaphore(1025));
  EXPECT_TRUE(A->LockSemaphore(1024));
  EXPECT_FALSE(B->LockSemaphore(1024));
  // B cannot release a semaphore that A holds; the refusal leaves it with A until A lets go.
  EXPECT_FALSE(B->UnlockSemaphore(1024));
  A->UnlockAllSemaphores();
  EXPECT_TRUE(B->LockSemaphore(1024));
  Other->CloseTable(B, true, false, false, false);  // closing gives the semaphore back
  EXPECT_TRUE(A->LockSemaphore(1024));
  Folder->CloseTable(A, true, false, false, false);
}

// A folder transaction takes in the tables already open and those opened while it runs. The
// watcher uses a folder object of its own, so it sees a change only once a commit has brought it
// to the files.
TEST_F(DataDirectoryTest, FolderTransactionKeepsChangesUntilCommit) {
  MakeIntegerTable("Cases", {1});
  MakeIntegerTable("Other", {});
  auto Watcher = NewFolder();
  TDataTable* Seen = OpenShared(*Watcher, "Cases");
  TDataTable* T = OpenShared(*Folder, "Cases");

  Folder->StartTransaction();
  EXPECT_TRUE(T->InTransaction());
  TDataTable* Joined = OpenShared(*Folder, "Other");
  EXPECT_TRUE(Joined->InTransaction());
  // Closing inside the transaction takes away the user but not the table, which may still have
  // changes to commit or undo. That leaves two in the list, T and Joined.
  Folder->CloseTable(Joined, true, false, false, false);
  EXPECT_EQ(Folder->OpenTables().size(), 2u);  // kept while the transaction runs

  T->AcquireWriteLock();
  AppendInteger(*T, 2);
  T->FlushBuffers(false, false, false, false, false);  // stays in the cache
  T->ReleaseWriteLock();
  T->LockRecord(1);
  T->UnlockRecord(1);
  // An unlock during the transaction is only noted as pending, here as bit 1 for record 1. The
  // note outlasts the checkpoint and is cleared when the rollback ends the transaction.
  EXPECT_TRUE(T->PendingUnlocks().GetBit(1));

  // Reading stays possible during the transaction. The watcher finds no change and one record,
  // although T has already appended a second.
  EXPECT_FALSE(Seen->AcquireReadLock());
  EXPECT_EQ(Seen->GetRecordCount(), 1u);
  Seen->ReleaseReadLock();
  // Another folder's writer needs the transaction byte the transaction holds.
  Settings.SetRetries(1, 1);
  // With the retries set to 1, the write locks refused below fail quickly instead of waiting
  // through the usual number of attempts.
  TScriptedTiming Timing;
  EXPECT_EQ(ErrorCodeOf([&] { Seen->AcquireWriteLock(); }), PELDAN_WRITELOCK);

  // This commit brings the changes to the files and keeps the transaction running: the watcher now
  // reads two records but still cannot write. It also moves the point to which Rollback returns.
  Folder->Commit(true, false);  // a checkpoint
  EXPECT_TRUE(Folder->InTransaction());
  EXPECT_TRUE(T->PendingUnlocks().GetBit(1));
  EXPECT_EQ(ErrorCodeOf([&] { Seen->AcquireWriteLock(); }), PELDAN_WRITELOCK);
  EXPECT_TRUE(Seen->AcquireReadLock());
  EXPECT_EQ(Seen->GetRecordCount(), 2u);
  Seen->ReleaseReadLock();

  T->AcquireWriteLock();
  AppendInteger(*T, 3);
  T->ReleaseWriteLock();
  // Record 3 came after the checkpoint and is undone, while record 2 stays. The count goes back to
  // 2, not to the 1 from before the transaction.
  Folder->Rollback();
  EXPECT_FALSE(Folder->InTransaction());
  EXPECT_EQ(T->GetRecordCount(), 2u);
  EXPECT_EQ(T->PendingUnlocks().CountBits(), 0u);
  EXPECT_EQ(Folder->OpenTables().size(), 1u);  // the unused table closed with the transaction
  // The write lock is free again, and false means that nothing changed since the watcher's last
  // look: the undone record left no trace for it.
  EXPECT_FALSE(Seen->AcquireWriteLock());
  Seen->ReleaseWriteLock();
  Watcher->CloseTable(Seen, true, false, false, false);
  Folder->CloseTable(T, true, false, false, false);
}

// A transaction limited to a list opens the listed tables itself and holds their transaction bytes
// as soon as StartTransaction returns.
TEST_F(DataDirectoryTest, RestrictedTransactionTakesTransactionBytesInLockOrder) {
  MakeIntegerTable("B", {});
  MakeIntegerTable("A", {});
  MakeIntegerTable("C", {});
  // The list names the tables in another order than they were made. Taking locks in one common
  // order keeps two transactions with overlapping lists from each waiting for the other.
  const std::vector<std::string> Tables = {"C", "A"};
  Folder->StartTransaction(&Tables);
  EXPECT_TRUE(Folder->RestrictedTransaction());
  TDataTable* A = Folder->FindOpenTable("A");
  TDataTable* C = Folder->FindOpenTable("C");
  // Stops the test on a null pointer, which FindOpenTable returns for a table that is not open,
  // before A and C are used.
  ASSERT_TRUE(A && C);
  EXPECT_EQ(Folder->FindOpenTable("B"), nullptr);
  // The flags are compared as a whole, so no read or write lock may be held beside the transaction
  // byte.
  EXPECT_EQ(A->TableLocks()->Flags(), TDataTableLocks::TransHeld);
  EXPECT_EQ(C->TableLocks()->Flags(), TDataTableLocks::TransHeld);

  A->AcquireWriteLock();
  AppendInteger(*A, 5);
  A->ReleaseWriteLock();
  // This form ends the transaction. A and C were opened by it and have no other user, so they
  // close with it and the open list becomes empty.
  Folder->Commit(false, true);
  EXPECT_FALSE(Folder->InTransaction());
  EXPECT_TRUE(Folder->OpenTables().empty());
  // A fresh folder object has nothing cached, so the record it counts was really committed to the
  // files.
  auto Other = NewFolder();
  TDataTable* Check = OpenShared(*Other, "A");
  EXPECT_EQ(Check->GetRecordCount(), 1u);
  EXPECT_EQ(Check->TableLocks()->Flags(), 0);
  Other->CloseTable(Check, true, false, false, false);
}

// The password belongs to the session, not to the call that opens the table: the same OpenShared
// fails before AddPassword and succeeds after it.
TEST_F(DataDirectoryTest, EncryptedTableNeedsItsPassword) {
  TTableCreation C = IntegerTable();
  C.Settings.Encrypted = true;
  C.PasswordText = "kaiketsu";
  TDataTable* T = Folder->CreateTable("Secret", false, C);
  EXPECT_TRUE(T->IsEncrypted());
  AppendInteger(*T, 42);
  Folder->CloseTable(T, true, false, false, false);

  // This second session has not been given the password. It is declared before the folder that
  // points to it, so the folder is destroyed first.
  TDataSession Stranger(GetEngine());
  TDataDirectory Other(&Stranger, Dir.Path(), "Cases");
  EXPECT_EQ(ErrorCodeOf([&] { OpenShared(Other, "Secret"); }), PELDAN_NOTSUFFTABLERIGHTS);
  EXPECT_TRUE(Other.OpenTables().empty());
  Stranger.AddPassword("kaiketsu");
  T = OpenShared(Other, "Secret");
  EXPECT_EQ(ReadInteger(*T, 1), 42);
  Other.CloseTable(T, true, false, false, false);
}

TEST_F(DataDirectoryTest, SessionsOpenFoldersAsDataDirectories) {
  InstallDataDirectories();
  TSessionFolder* F = Session.OpenDataDirectory("Cases", Dir.Path());
  // The session returns its folder as the base type; the cast shows that the installed factory
  // made a TDataDirectory.
  auto* D = dynamic_cast<TDataDirectory*>(F);
  ASSERT_NE(D, nullptr);
  EXPECT_EQ(D->Path(), Dir.Path());
  EXPECT_EQ(D->UseCount, 1u);
  EXPECT_FALSE(D->ReadOnlyFolder);
  Session.CloseDataDirectory(F);
  // The factory is static and so shared by the sessions of the whole process. It is cleared to
  // keep it out of the tests that follow.
  TDataSession::SetFolderFactory({});
}

// The folder owns the cursors and statements given to it and takes them down in two passes: it
// releases the statements and closes the cursors first, then frees the objects, statements before
// cursors.
TEST_F(DataDirectoryTest, FolderFreesItsCursorsAndStatements) {
  struct TCursor : TDirectoryCursor {
    std::vector<std::string>* Log;
    explicit TCursor(std::vector<std::string>* L) : Log(L) {}
    ~TCursor() override { Log->push_back("cursor freed"); }
    void FreeCursor() override { Log->push_back("cursor closed"); }
    void SetCallbackData(void*) override { Log->push_back("cursor data"); }
  };
  struct TStatement : TDirectoryStatement {
    std::vector<std::string>* Log;
    explicit TStatement(std::vector<std::string>* L) : Log(L) {}
    ~TStatement() override { Log->push_back("statement freed"); }
    void FreeResources() override { Log->push_back("statement released"); }
    void SetCallbackOwner(void*) override { Log->push_back("statement data"); }
  };
  std::vector<std::string> Log;
  Folder->AddCursor(std::make_unique<TCursor>(&Log));
  Folder->AddStatement(std::make_unique<TStatement>(&Log));
  auto Removed = std::make_unique<TCursor>(&Log);
  TCursor* Raw = Removed.get();
  Folder->AddCursor(std::move(Removed));
  // Ownership comes back in a temporary pointer, so the cursor is freed at the end of this
  // statement and Raw must not be used afterwards.
  EXPECT_EQ(Folder->RemoveCursor(Raw).get(), Raw);
  Log.clear();
  Folder->SetCallbackData(nullptr);
  EXPECT_EQ(Log, (std::vector<std::string>{"cursor data", "statement data"}));
  Log.clear();
  // The folder is dropped here and not left to the fixture, because the objects it frees write to
  // Log, which ends with this test.
  Folder.reset();
  // The removed cursor went with its caller's pointer, before the log was cleared.
  EXPECT_EQ(Log, (std::vector<std::string>{"statement released", "cursor closed", "statement freed",
                                           "cursor freed"}));
}

// ---- between processes ----

// A child with the table open that obeys "read", "unread", "append V" (write lock, record,
// flush, unlock) and "count"; it answers "ok", "changed", a number or "err <code>".
int TableServer(const std::string& Path, int In, int Out) {
  TDataSession S(GetEngine());
  TDataDirectory F(&S, Path, "Cases");
  TDataTable* T = F.OpenTable("Cases", "", false, false, false, false, false, true);
  // Sent once the table is open, so a parent that has read this line knows that the child can take
  // part.
  TChild::WriteLine(Out, "ready");
  for (;;) {
    // The child also ends when no line arrives within the limit, so it does not linger after its
    // parent has failed.
    const std::optional<std::string> Line = TChild::ReadLine(In, 20000);
    if (!Line || *Line == "quit") return 0;
    std::string Answer = "ok";
    // An engine error becomes an answer and does not end the child. The parent can rely on one
    // reply for each command other than "quit".
    const uint16_t Code = ErrorCodeOf([&] {
      if (*Line == "read") {
        if (T->AcquireReadLock()) Answer = "changed";
      } else if (*Line == "unread") {
        T->ReleaseReadLock();
      } else if (Line->rfind("append ", 0) == 0) {
        // The reply to "append" goes out after this lock was granted and released again, so
        // silence tells the parent that the writer is still waiting.
        T->AcquireWriteLock();
        AppendInteger(*T, std::stoi(Line->substr(7)));
        T->FlushBuffers(false, false, false, false, false);
        T->ReleaseWriteLock();
      } else if (*Line == "count") {
        // Two numbers, the record count and the value of the last record: "2 2" for a table
        // holding 1 and 2.
        Answer = std::to_string(T->GetRecordCount()) + " " +
                 std::to_string(ReadInteger(*T, T->GetRecordCount()));
      }
    });
    TChild::WriteLine(Out, Code ? "err " + std::to_string(Code) : Answer);
  }
}

TEST_F(DataDirectoryTest, TwoReaderProcessesShareATableWhileAWriterWaitsThenWrites) {
  MakeIntegerTable("Cases", {1});
  Folder.reset();
  const std::string Path = Dir.Path();
  auto Start = [&] {
    auto C =
        std::make_unique<TChild>([Path](int In, int Out) { return TableServer(Path, In, Out); });
    EXPECT_EQ(C->Receive(), "ready");
    return C;
  };
  auto R1 = Start(), R2 = Start(), W = Start();
  R1->Send("read");
  R2->Send("read");
  EXPECT_EQ(R1->Receive(), "ok");
  EXPECT_EQ(R2->Receive(), "ok");
  W->Send("append 2");
  // Both readers hold the lock, so no answer may come yet. The same check after the first "unread"
  // shows that one remaining reader is enough to keep the writer out.
  EXPECT_FALSE(W->Receive(300));
  R1->Send("unread");
  EXPECT_EQ(R1->Receive(), "ok");
  EXPECT_FALSE(W->Receive(300));
  R2->Send("unread");
  EXPECT_EQ(R2->Receive(), "ok");
  EXPECT_EQ(W->Receive(), "ok");
  // The readers' next read lock finds the table changed and reads the new record.
  R1->Send("read");
  EXPECT_EQ(R1->Receive(), "changed");
  R1->Send("count");
  EXPECT_EQ(R1->Receive(), "2 2");
  R1->Send("unread");
  EXPECT_EQ(R1->Receive(), "ok");
  for (auto* C : {R1.get(), R2.get(), W.get()}) {
    C->Send("quit");
    EXPECT_EQ(C->Wait(), 0);
  }
}

// Several processes setting up one new table at once: each either makes it or finds it in use,
// and nobody ever reads the empty file of a create still under way as a corrupt table.
TEST_F(DataDirectoryTest, ProcessesMakingOneNewTableAtOnceNeverFindItCorrupt) {
  Folder.reset();
  const std::string Path = Dir.Path();
  // A new name in each round, Setup0 to Setup99, so the children always race for a table that does
  // not exist yet.
  for (int Round = 0; Round < 100; ++Round) {
    const std::string Name = "Setup" + std::to_string(Round);
    // The exit code tells the parent what happened: 0 for success, 2 for a table found corrupt, 3
    // for another unexpected error, 4 when the attempts ran out and 5 when the start command did
    // not come.
    auto Body = [Path, Name](int In, int Out) -> int {
      TDataSession S{GetEngine()};
      TDataDirectory F(&S, Path, "Cases");
      // The folder is already open when the child waits here, so slow process starts do not spread
      // the race out in time.
      if (TChild::ReadLine(In) != "go") return 5;
      for (int Attempt = 0; Attempt < 500; ++Attempt) {
        try {
          if (!F.TableExists(Name, false, false))
            F.CloseTable(F.CreateTable(Name, false, IntegerTable()), true, false, false, false);
          F.CloseTable(OpenShared(F, Name), true, false, false, false);
          return 0;
        } catch (const EPELDANEngineError& E) {
          if (E.ErrorCode == PELDAN_HEADERCORRUPT) return 2;
          // A table in use is the one expected error and leads to another attempt.
          if (E.ErrorCode != PELDAN_OSEACCES) return 3;
        }
        // usleep counts in microseconds, so 500 attempts pause for at least half a second in all
        // before the child gives up with code 4.
        usleep(1000);
      }
      (void)Out;
      return 4;
    };
    std::vector<std::unique_ptr<TChild>> Children;
    for (int I = 0; I < 6; ++I) Children.push_back(std::make_unique<TChild>(Body));
    for (auto& C : Children) C->Send("go");
    for (auto& C : Children) EXPECT_EQ(C->Wait(), 0) << Name;
  }
  // An empty data file nobody is making (left by a crash) is still a corrupt table.
  { std::ofstream Left(Dir / "Left.dat"); }
  Folder = NewFolder();
  EXPECT_EQ(ErrorCodeOf([&] { OpenShared(*Folder, "Left"); }), PELDAN_HEADERCORRUPT);
}

// A child writes and commits records in a loop and reports each committed count; it is killed at
// a random moment. Afterwards the table opens, or the header repair restores it, and it holds
// every record the child reported.
TEST_F(DataDirectoryTest, CommittedRecordsSurviveAKillAtAnyMoment) {
  MakeIntegerTable("Cases", {});
  Folder.reset();
  // The fixed seed repeats the same delays on each run; where the child stands when it is killed
  // still varies.
  std::mt19937 Random(12345);
  // Kept across the rounds, since each child goes on with the table the one before it left behind.
  uint32_t Reported = 0;
  for (int Round = 0; Round < 6; ++Round) {
    const std::string Path = Dir.Path();
    TChild Child([Path](int, int Out) {
      TDataSession S(GetEngine());
      TDataDirectory F(&S, Path, "Cases");
      TDataTable* T = F.OpenTable("Cases", "", false, false, false, false, false, true);
      for (;;) {
        T->AcquireWriteLock();
        const int32_t Next = int32_t(T->GetRecordCount()) + 1;
        AppendInteger(*T, Next);
        // The flush has to come before the report. A number sent earlier could name a record that
        // the kill then takes away.
        T->FlushBuffers(false, false, false, false, true);
        T->ReleaseWriteLock();
        TChild::WriteLine(Out, std::to_string(Next));
      }
      return 0;
    });
    // Random() % 80 gives 0 to 79, so the child runs for 20 to 99 milliseconds before the kill.
    const auto Stop =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + Random() % 80);
    while (std::chrono::steady_clock::now() < Stop) {
      if (auto Line = Child.Receive(200))
        Reported = std::max<uint32_t>(Reported, std::stoul(*Line));
    }
    Child.Kill();
    // Lines written before the kill.
    while (auto Line = Child.Receive(0)) Reported = std::max<uint32_t>(Reported, std::stoul(*Line));

    auto F = NewFolder();
    TDataTable* T = nullptr;
    const uint16_t Code = ErrorCodeOf([&] { T = OpenShared(*F, "Cases"); });
    if (Code == PELDAN_HEADERCORRUPT) {
      // Killed between a record's slot and the header: the header repair restores the table.
      T = F->OpenTable("Cases", "", true, false, false, false, false, false);
      // The open above passes false as its last argument, where the other opens here pass true,
      // and so gets past the header check that has just failed. VerifyHeaders and the forced flush
      // then make the repair, which the ordinary open afterwards confirms.
      bool BlobValid, IndexValid, DataValid;
      T->VerifyHeaders({}, false, BlobValid, IndexValid, DataValid);
      EXPECT_FALSE(DataValid);
      T->FlushBuffers(false, true, true, false, true);
      F->CloseTable(T, true, false, false, false);
      T = OpenShared(*F, "Cases");
    } else {
      ASSERT_EQ(Code, 0) << "round " << Round;
    }
    // More records than reported are fine, as the child may die between the flush and its report.
    // Fewer would mean that a committed record was lost.
    ASSERT_GE(T->GetRecordCount(), Reported) << "round " << Round;
    // A slot written just before the kill stays in the table after the repair (uncounted), so a
    // value may repeat; every reported one is there, in order.
    std::vector<int32_t> Values;
    // The loop runs over physical slots, not counted records. Suppose slot 8 was written but the
    // count stayed at 7: the next child writes 8 again, and the slots hold 7, 8, 8, which still
    // passes as sorted.
    for (uint32_t N = 1; N <= T->GetPhysicalRecordCount(); ++N)
      Values.push_back(ReadInteger(*T, N));
    EXPECT_TRUE(std::is_sorted(Values.begin(), Values.end()));
    for (uint32_t V = 1; V <= Reported; ++V)
      ASSERT_TRUE(std::binary_search(Values.begin(), Values.end(), int32_t(V))) << V;
    F->CloseTable(T, true, false, false, false);
  }
  // Without a single report the checks above would pass with nothing to compare.
  EXPECT_GT(Reported, 0u);
}

}  // namespace
}  // namespace peldan
