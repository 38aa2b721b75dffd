/*
 * Exercises database components on top of a session: naming, path spelling, opening and closing,
 * transactions, and who frees what. The tests drive TPELDANDatabase objects through the default
 * session or one they create, then look at the session's list, the engine handle and the error
 * texts. A database needs a name and a known session before Open(), and must be open before a
 * transaction. Several tests depend on scope and deletion order, since they check what outlives
 * what.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/components/tests/FakeDataSet.h"
#include "engine/storage/DataDirectory.h"

namespace peldan {
namespace {

class DatabaseComponentTest : public ComponentLayerTest {
 protected:
  ostest::TTempDir Dir;
};

TEST_F(DatabaseComponentTest, PathsKeepForwardSlashes) {
  TPELDANDatabase D(nullptr);
  // Backslashes become slashes and one trailing slash goes, unless it is the whole path. So "db//"
  // reads "db/", while "/" stays "/".
  const std::pair<std::string, std::string> Directories[] = {{"/data/db/", "/data/db"},
                                                             {"\\srv\\db\\", "/srv/db"},
                                                             {"/", "/"},
                                                             {"\\", "/"},
                                                             {"db//", "db/"},
                                                             {"", ""}};
  for (const auto& [Written, Read] : Directories) {
    D.SetDirectory(Written);
    EXPECT_EQ(D.Directory(), Read) << Written;
  }
  // Remote names lose one slash at each end: two backslashes become "//", and stripping both ends
  // leaves an empty string.
  const std::pair<std::string, std::string> Remote[] = {
      {"\\db\\", "db"}, {"/cases/", "cases"}, {"a\\b", "a/b"}, {"\\\\", ""}};
  for (const auto& [Written, Read] : Remote) {
    D.SetRemoteDatabase(Written);
    EXPECT_EQ(D.RemoteDatabase(), Read) << Written;
  }
  for (const char* Path : {"/srv/x", "\\srv\\x", "C:x"}) {
    std::string Stored = Path;
    std::replace(Stored.begin(), Stored.end(), '\\', '/');
    EXPECT_EQ(ErrorText([&] { D.SetDatabaseName(Path); }),
              "Database name '" + Stored + "' is not valid");
  }
  D.SetDatabaseName("Cases");
  EXPECT_EQ(D.DatabaseName(), "Cases");
  EXPECT_EQ(D.SessionName(), "Default");
  EXPECT_EQ(D.Session(), GetDefaultSession());
}

TEST_F(DatabaseComponentTest, SessionOpensTemporaryDatabasesWithReferences) {
  TPELDANSession& S = Default();
  // The order of the passes matters: with false the database is freed at its last close, so the
  // second pass starts from an empty list. With true it stays behind, connected and with zero
  // references, until S.Close() below.
  for (bool Keep : {false, true}) {
    S.KeepConnections = Keep;
    TPELDANDatabase* A = S.OpenDatabase(Dir.Path());
    TPELDANDatabase* B = S.OpenDatabase(Dir.Path());
    // The same directory gives back the same object with one more reference, so two CloseDatabase
    // calls are needed to let it go.
    ASSERT_EQ(A, B);
    EXPECT_EQ(S.DatabaseCount(), 1);
    EXPECT_TRUE(A->Temporary());
    EXPECT_EQ(A->References(), 2);
    EXPECT_EQ(A->Directory(), Dir.Path());
    EXPECT_TRUE(A->Connected());
    S.CloseDatabase(A);
    EXPECT_EQ(S.DatabaseCount(), 1);
    S.CloseDatabase(A);
    if (Keep) {
      ASSERT_EQ(S.DatabaseCount(), 1);
      EXPECT_TRUE(A->Connected());
      EXPECT_EQ(A->References(), 0);
    } else {
      EXPECT_EQ(S.DatabaseCount(), 0) << "freed";
    }
  }
  // Stopping the session frees its temporary databases and closes the declared ones.
  TPELDANDatabase Declared(nullptr);
  Declared.SetDatabaseName("Cases");
  Declared.SetDirectory(Dir.Path());
  Declared.Open();
  // The list holds two databases here: the kept temporary one from the second pass and Declared.
  // The one remaining entry therefore shows which of them was freed.
  S.Close();
  EXPECT_FALSE(Declared.Connected());
  ASSERT_EQ(S.DatabaseCount(), 1);
  EXPECT_EQ(S.Databases(0), &Declared);
}

TEST_F(DatabaseComponentTest, DeclaredNamesAgainstTemporaryOnes) {
  TPELDANSession& S = Default();
  TPELDANDatabase* Temp = S.OpenDatabase("Memory");
  EXPECT_TRUE(Temp->Connected());
  TPELDANDatabase Declared(nullptr);
  // The temporary database took its name from the directory it was opened with, and names are
  // compared without regard to case, so "memory" clashes with "Memory".
  EXPECT_EQ(ErrorText([&] { Declared.SetDatabaseName("memory"); }),
            "Database name 'memory' already exists")
      << "still referenced";
  S.CloseDatabase(Temp);  // kept: KeepConnections is on
  ASSERT_EQ(S.DatabaseCount(), 2);
  // Temp is destroyed inside this call because nothing references it any more, so the pointer must
  // not be used from here on.
  Declared.SetDatabaseName("Memory");
  EXPECT_EQ(S.DatabaseCount(), 1) << "the unreferenced temporary database is freed";
  EXPECT_EQ(S.FindDatabase("MEMORY"), &Declared);

  TPELDANDatabase Second(nullptr);
  EXPECT_EQ(ErrorText([&] { Second.SetDatabaseName("Memory"); }),
            "Database name 'Memory' already exists");
  // The refused name was not stored, so Second is still nameless and fails on that first. An
  // unknown session name, by contrast, is accepted by SetSessionName and refused at Open().
  EXPECT_EQ(ErrorText([&] { Second.Open(); }), "Database name is missing");
  Second.SetDatabaseName("Other");
  Second.SetSessionName("Nosuch");
  EXPECT_EQ(ErrorText([&] { Second.Open(); }), "Session name 'Nosuch' is not valid");
  EXPECT_FALSE(Second.Connected());
}

TEST_F(DatabaseComponentTest, FreedSessionHandsItsDatabasesToDefault) {
  auto* Work = new TPELDANSession(nullptr);
  Work->SetSessionName("Work");
  TPELDANDatabase D(nullptr);
  D.SetDatabaseName("Memory");
  D.SetSessionName("work");
  EXPECT_EQ(D.Session(), Work);
  D.Open();
  EXPECT_TRUE(Work->Active());
  delete Work;
  EXPECT_FALSE(D.Connected());
  EXPECT_EQ(D.Session(), GetDefaultSession());
  // D keeps its name through the move, so it is found in the default session and can be reopened
  // without being set up again.
  EXPECT_EQ(Default().FindDatabase("Memory"), &D);
  D.Open();
  EXPECT_TRUE(D.Connected());
}

TEST_F(DatabaseComponentTest, TransactionsOnARealFolder) {
  TPELDANDatabase D(nullptr);
  D.SetDatabaseName("PELDANDatabase1");
  D.SetDirectory(Dir.Path() + "/");
  EXPECT_EQ(ErrorText([&] { D.StartTransaction(); }),
            "Cannot perform this operation on a closed database");
  D.Open();
  EXPECT_EQ(ErrorText([&] { D.SetDirectory("/elsewhere"); }),
            "Cannot perform this operation on an open database");
  auto* Folder = dynamic_cast<TDataDirectory*>(D.Handle());
  ASSERT_NE(Folder, nullptr);
  EXPECT_EQ(Folder->DatabaseName, "PELDANDatabase1");
  EXPECT_EQ(ErrorText([&] { D.Commit(); }), "Database 'PELDANDatabase1' has no active transaction");
  EXPECT_EQ(ErrorText([&] { D.Rollback(); }),
            "Database 'PELDANDatabase1' has no active transaction");
  D.StartTransaction();
  EXPECT_TRUE(D.InTransaction());
  EXPECT_EQ(ErrorText([&] { D.StartTransaction(); }),
            "Database 'PELDANDatabase1' already has an active transaction");
  D.Commit();
  EXPECT_FALSE(D.InTransaction());
  D.StartTransaction();
  D.Rollback();
  EXPECT_FALSE(D.InTransaction());
  D.Close();
  EXPECT_EQ(D.Handle(), nullptr);
}

TEST_F(DatabaseComponentTest, DisconnectClosesDataSetsLastFirst) {
  TPELDANDatabase D(nullptr);
  D.SetDatabaseName("Memory");
  D.Open();
  // Locals are destroyed in reverse order, so Closed has to come before Sets: the AfterClose
  // handlers write to it by reference.
  std::vector<std::string> Closed;
  std::vector<std::unique_ptr<TFakeDataSet>> Sets;
  for (const char* Name : {"A", "B", "C"}) {
    auto S = std::make_unique<TFakeDataSet>(
        nullptr, std::vector<TFakeFieldDef>{{"ID", TFieldType::ftInteger}});
    S->SetName(Name);
    S->AfterClose = [&Closed](TDataSet& DS) { Closed.push_back(DS.Name()); };
    S->Open();
    // D gets a raw pointer. It stays valid after the move into Sets, because moving a unique_ptr
    // leaves the object where it is.
    D.RegisterClient(S.get());
    Sets.push_back(std::move(S));
  }
  D.Close();
  EXPECT_EQ(Closed, (std::vector<std::string>{"C", "B", "A"}));
  for (auto& S : Sets) D.UnRegisterClient(S.get());
}

TEST_F(DatabaseComponentTest, AttachedFolderIsOnlyBorrowed) {
  Default().Open();
  TDataSession* ES = Default().Handle();
  TSessionFolder* F = ES->OpenDataDirectory("Cases", Dir.Path());
  {
    // The inner scope makes D's destructor run before the folder is checked, so both Close() and
    // destruction are shown to leave it open.
    TPELDANDatabase D(nullptr);
    D.AttachDirectory(F);
    EXPECT_TRUE(D.Connected());
    EXPECT_EQ(D.DatabaseName(), "Cases");
    EXPECT_EQ(D.Directory(), F->FolderPath);
    D.StartTransaction();
    D.Rollback();
    D.Close();
    EXPECT_FALSE(D.Connected());
  }
  ASSERT_EQ(ES->Folders().size(), 1u) << "the folder stays open";
  EXPECT_EQ(ES->Folders()[0].get(), F);
  ES->CloseDataDirectory(F);
}

TEST_F(DatabaseComponentTest, WholeFolderTransactionKeepsAnotherProcessOut) {
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  // Forking before D is opened gives the two processes separate handles on the folder. The pipes
  // then fix the order: the parent sends 1 while holding the transaction, reads the child's
  // result, commits and sends 2.
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Opens the folder itself, after the fork: 1 = refused with the lock error, then
    // 2 = started once the other committed.
    close(ToChild[1]);
    close(ToParent[0]);
    int Result = 0;
    try {
      Engine().SetTableTransLockRetryCount(2);
      Engine().SetTableTransLockWaitTime(1);
      TPELDANDatabase D(nullptr);
      D.SetDatabaseName("Shared");
      D.SetDirectory(Dir.Path());
      D.Open();
      // The child leaves by _exit, which skips the exit handlers and stream flushing inherited
      // from the parent. The codes tell the failing step: 3 and 5 for a wrong message, 4 for a
      // failed write, 6 for an exception.
      if (ReadInt(ToChild[0]) != 1) _exit(3);
      try {
        D.StartTransaction();
      } catch (const EPELDANEngineError& E) {
        Result = E.ErrorCode;
      }
      if (write(ToParent[1], &Result, sizeof Result) != sizeof Result) _exit(4);
      if (ReadInt(ToChild[0]) != 2) _exit(5);
      D.StartTransaction();
      D.Commit();
    } catch (...) {
      _exit(6);
    }
    _exit(0);
  }
  // Only the child writes to the parent: a child that dies ends the parent's read.
  close(ToChild[0]);
  close(ToParent[1]);
  TPELDANDatabase D(nullptr);
  D.SetDatabaseName("Shared");
  D.SetDirectory(Dir.Path());
  D.Open();
  D.StartTransaction();
  WriteInt(ToChild[1], 1);
  const int Refused = ReadInt(ToParent[0]);
  EXPECT_EQ(Refused, PELDAN_TRANSLOCK);
  D.Commit();
  WriteInt(ToChild[1], 2);
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "the child could not start its transaction after commit";
  close(ToChild[1]);
  close(ToParent[0]);
}

}  // namespace
}  // namespace peldan
