// Remote folders, cursors and the database and table components of a client process against a
// real pldsrvr on 127.0.0.1: folder requests, transactions, backup with its callbacks and its
// confinement, the open reply of first and later cursors, and in-memory tables kept per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANSession.h"
#include "engine/components/PELDANTable.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/pldsrvr/HostSettings.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using testing_files::TTempFolder;
using testing_server::TTestClient;

// Drives this process's remote sessions against a server started afresh for each test, so that a
// call on a local folder, cursor or component is checked by what the server did with it. The
// fixture writes the server's configuration and a local "Cases" database first, then starts the
// server; the tests log in through Session, get a folder through Open and turn expected engine
// errors into codes with ErrorOf. A derived fixture puts the session and database components on
// top of the same server. The last test adds a forked process and a raw protocol client, to
// compare what different clients see under the same database name.
constexpr const char* Admin = "Tessera-9";
// The one right "reader" gets on Cases; AReadOnlyUserGetsReadOnlyTables rests on it.
constexpr uint32_t ReadRight = 1u;

// Each test gets its own folder, server and Loans table, so a test may change data without regard
// to the others. TearDown also expects exit status 0 from the server, so a test whose own checks
// pass can still fail at the stop.
class RemoteEndToEndTest : public ::testing::Test {
 protected:
  RemoteEndToEndTest() : Loop(Folder.Path()) {}
  // alice may do everything on Cases, reader only read; clients log in with the shipped frame
  // key.
  void SetUp() override {
    InstallClientServer();
    Dir = Folder.Path();
    Loop.AdminPassword = Admin;
    Loop.EncryptionPassword = DefaultEncryptionPassword;
    Loop.ConfigPassword = DefaultConfigPassword;
    // The configuration's own limits: five connections, dead sessions kept long.
    Loop.MaxConnections = 5;
    Loop.DeadSessionSweepPeriod = 30;
    Loop.DeadSessionExpiry = 43200;
    Loop.MainThreadCacheSize = 10;
    // A relative name: the backup test finds its file under Dir / "backup", the server's working
    // files being in the same temporary folder.
    Loop.ExtraSettings = "BackupFolder=backup\n";
    Loop.Users = {{"alice", "secret", false, 10}, {"reader", "secret", false, 10}};
    Loop.Databases = {{"Cases", "cases", {{"alice", AllDatabaseRights}, {"reader", ReadRight}}}};
    Loop.WriteFiles();
    // Runs before the server starts: the table is built through a local session directly on the
    // files, and it is closed again before the server opens them.
    MakeDatabase();
    ASSERT_TRUE(Loop.Start()) << Loop.Stderr();
  }
  void TearDown() override { EXPECT_EQ(Loop.Stop(), 0) << Loop.Stderr(); }

  std::string Path(const std::string& Name) const { return (Dir / Name).string(); }

  // "Cases" holds Loans (N = 1, 2, 3) with the unique secondary index ByN.
  void MakeDatabase() {
    // The same "cases" folder that the Cases entry of Loop.Databases names, so the server serves
    // what is built here.
    std::filesystem::create_directories(Dir / "cases");
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Path("cases"), "Cases");
    TTableCreation C = testing_sharing::IntegerTable();
    TIndexDefinition ByN;
    ByN.SetName("ByN");
    ByN.SetUnique(true);
    ByN.SetFieldCount(1);
    // Key column 1 of the index is field 1, N, the only field the tests find in the table.
    ByN.SetFieldNumber(1, 1);
    ByN.SetKeyLength(5);  // the Integer's 4 key bytes and its null flag
    C.SecondaryIndexes.push_back(ByN);
    TDataTable* T = D.CreateTable("Loans", false, C);
    for (int32_t V : {1, 2, 3}) testing_sharing::AppendInteger(*T, V);
    D.CloseTable(T, true, false, false, false);
    cursortest::KeyPrimaryIndex(D, "Loans");
  }
  // A logged-in remote session of this process.
  std::unique_ptr<TDataSession> Session(const std::string& User = "alice") {
    // The address, port and login data have to be set before Connect, which uses them. MainPort is
    // valid only after Loop.Start, so this cannot be called from MakeDatabase.
    auto S = std::make_unique<TDataSession>(GetEngine());
    S->SetSessionType(TSessionType::stRemote);
    S->RemoteAddress = "127.0.0.1";
    S->RemotePort = MainPort;
    S->RemoteUser = User;
    S->RemotePassword = "secret";
    S->RemoteTimeout = 10;
    S->Connect();
    S->Login();
    return S;
  }
  static TDataDirectory& Open(TDataSession& S, const std::string& Name = "Cases") {
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory(Name));
    EXPECT_NE(D, nullptr);
    return *D;
  }
  // The error code of an engine error thrown by Call, or 0 when nothing was thrown, so a request
  // that wrongly succeeds fails the comparison with the expected code. Exceptions of other types
  // pass through and fail the test.
  static uint16_t ErrorOf(const std::function<void()>& Call) {
    try {
      Call();
    } catch (const EPELDANEngineError& Error) {
      return Error.ErrorCode;
    }
    return 0;
  }

  // The declaration order matters: members are initialised in this order, Loop takes Folder's path
  // and the port references bind to Loop. Destruction runs the other way, so the folder outlives
  // the harness that uses it.
  TTempFolder Folder;
  testing_loopback::TLoopbackHarness Loop;
  std::filesystem::path Dir;
  // A reference, not a copy, because the port is read after Start while this member is bound
  // before it.
  uint16_t& MainPort = Loop.MainPort;
  uint16_t& AdminPort = Loop.AdminPort;
};

// Collects what a backup reports. The callbacks are static functions, so the log itself travels as
// the Data pointer and has to stay alive while a backup may call them.
struct TBackupLog {
  std::vector<std::string> Progress;
  std::vector<std::string> Lines;
  static void OnProgress(void* Data, const std::string& Text, int Percent) {
    // Text and percentage are joined by a blank: "Loans (data)" at 100 is stored as "Loans (data)
    // 100", the form the test searches for.
    static_cast<TBackupLog*>(Data)->Progress.push_back(Text + " " + std::to_string(Percent));
  }
  static void OnLog(void* Data, const std::string& Text) {
    static_cast<TBackupLog*>(Data)->Lines.push_back(Text);
  }
};

// A substring match, so a text may carry more around Part; an empty list gives false.
bool Has(const std::vector<std::string>& Texts, const std::string& Part) {
  for (const std::string& T : Texts)
    if (T.find(Part) != std::string::npos) return true;
  return false;
}

TEST_F(RemoteEndToEndTest, FolderRequestsReachTheServersDatabase) {
  auto S = Session();
  TDataDirectory& D = Open(*S);
  EXPECT_TRUE(D.IsRemote());
  EXPECT_NE(D.RemoteHandle, 0u);
  std::vector<std::string> Names;
  D.GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Loans"});
  EXPECT_TRUE(D.TableExists("Loans", false, false));
  EXPECT_FALSE(D.TableExists("Fees", false, false));
  const std::vector<std::string> Tables{"Loans"};
  // Both forms are used, a transaction on named tables that is committed and one without a table
  // list that is rolled back; InTransaction must be false after them.
  D.StartTransaction(&Tables);
  D.Commit(true, true);
  D.StartTransaction();
  D.Rollback();
  EXPECT_FALSE(D.InTransaction());
  S->CloseDataDirectory(&D);
  EXPECT_TRUE(S->Folders().empty());
  // The server's handle went with the close: the same name opens afresh.
  TDataDirectory& Again = Open(*S);
  // Emptied so that the first folder's list cannot pass for the second's.
  Names.clear();
  Again.GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Loans"});
  S->Logout();
}

TEST_F(RemoteEndToEndTest, BackupReportsProgressAndLogAndStaysInsideTheBackupFolder) {
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TBackupLog Log;
  D.SetOnProgress(&Log, TBackupLog::OnProgress);
  D.SetOnLog(&Log, TBackupLog::OnLog);
  ASSERT_TRUE(D.Backup("nightly.bkp", "before the rate change", 6, {"Loans"}));
  EXPECT_TRUE(std::filesystem::exists(Dir / "backup" / "nightly.bkp"));
  EXPECT_TRUE(Has(Log.Progress, "Loans (data) 100")) << ::testing::PrintToString(Log.Progress);
  EXPECT_TRUE(Has(Log.Lines, "Backup of database Cases started")) << Log.Lines.size();
  std::string Description;
  double Date = 0;
  std::vector<std::string> Tables;
  ASSERT_TRUE(D.GetBackupInfo("nightly.bkp", Description, Date, Tables));
  EXPECT_EQ(Description, "before the rate change");
  // Date starts at 0, so this shows that the call filled it in without tying the test to a certain
  // day.
  EXPECT_GT(Date, 40000.0);
  EXPECT_EQ(Tables, std::vector<std::string>{"Loans"});
  // Three ways out of the folder: a parent step, an absolute path, and parent steps hidden behind
  // a subfolder. From Dir/backup, "a/../../x" goes into a, back to backup and up to Dir, so it
  // means Dir/x just as "../x" does.
  for (const std::string Name : {"../x", "/etc/hosts", "a/../../x"}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ErrorOf([&] { D.Backup(Name, "", 0, {"Loans"}); }), PELDAN_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { D.Restore(Name, {"Loans"}); }), PELDAN_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { D.GetBackupInfo(Name, Description, Date, Tables); }), PELDAN_OSEACCES);
  }
  // Dir/x is where the first and third names lead, so a backup refused only after its file was
  // created would show here.
  EXPECT_FALSE(std::filesystem::exists(Dir / "x"));
  S->Logout();
}

TEST_F(RemoteEndToEndTest, ASecondCursorOnAnOpenTableGetsNoHeaders) {
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* First = TDataCursor::Create(&D);
  First->SetTableName("Loans");
  First->Open();
  EXPECT_EQ(First->FieldCount, 1);
  // Only ByN is counted here; the table component further down lists the primary index too and so
  // gets 2.
  EXPECT_EQ(First->GetIndexCount(), 1u);
  EXPECT_EQ(First->Table->GetRecordCount(), 3u);
  EXPECT_FALSE(First->ReadOnly);
  // Had the server sent headers again, the state behind them would not read as one.
  TDataCursor* Second = TDataCursor::Create(&D);
  Second->SetTableName("Loans");
  Second->Open();
  // Both cursors share one table object, which is why the second open can do without headers; its
  // use count goes from 1 to 2.
  EXPECT_EQ(Second->Table, First->Table);
  EXPECT_EQ(Second->Table->UseCount, 2);
  EXPECT_EQ(Second->FieldCount, 1);
  EXPECT_EQ(Second->Table->GetRecordCount(), 3u);
  EXPECT_EQ(Second->Table->GetPhysicalRecordCount(), 3u);
  EXPECT_EQ(Second->ActiveIndex, 0);
  TDataCursor::Destroy(Second);
  TDataCursor::Destroy(First);
  // Closed on both ends: a fresh cursor reads the headers again.
  TDataCursor* Third = TDataCursor::Create(&D);
  Third->SetTableName("Loans");
  Third->Open();
  EXPECT_EQ(Third->FieldCount, 1);
  TDataCursor::Destroy(Third);
  S->Logout();
}

TEST_F(RemoteEndToEndTest, AReadOnlyUserGetsReadOnlyTables) {
  auto S = Session("reader");
  TDataDirectory& D = Open(*S);
  TDataCursor* C = TDataCursor::Create(&D);
  C->SetTableName("Loans");
  C->Open();
  // The counterpart of the check on alice's cursor, which opens the same table with ReadOnly
  // false.
  EXPECT_TRUE(C->ReadOnly);
  TDataCursor::Destroy(C);
  S->Logout();
}

// The components find each other by name: the database names the session "Remote", and a table
// names both that session and "CasesDb".
class RemoteComponentsEndToEndTest : public RemoteEndToEndTest {
 protected:
  void SetUp() override {
    // The base comes first, since the session opened below needs the running server's port.
    RemoteEndToEndTest::SetUp();
    InitComponentLayer();
    Remote = std::make_unique<TPELDANSession>(nullptr);
    Remote->SetSessionName("Remote");
    Remote->SetSessionType(TSessionType::stRemote);
    Remote->SetRemoteAddress("127.0.0.1");
    Remote->SetRemotePort(MainPort);
    Remote->SetRemoteUser("alice");
    Remote->SetRemotePassword("secret");
    Remote->Open();
    Database = std::make_unique<TPELDANDatabase>(nullptr);
    Database->SetSessionName("Remote");
    // "CasesDb" is the name used on this side, by tables for instance; "Cases" is the database's
    // name on the server.
    Database->SetDatabaseName("CasesDb");
    Database->SetRemoteDatabase("Cases");
    Database->Open();
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the database before its session, both before the
    // component layer, and the server last.
    Database.reset();
    Remote.reset();
    ShutdownComponentLayer();
    RemoteEndToEndTest::TearDown();
  }

  std::unique_ptr<TPELDANSession> Remote;
  std::unique_ptr<TPELDANDatabase> Database;
};

TEST_F(RemoteComponentsEndToEndTest, ADatabaseComponentRunsTransactionsOnTheServer) {
  Database->StartTransaction();
  EXPECT_TRUE(Database->InTransaction());
  Database->Commit();
  EXPECT_FALSE(Database->InTransaction());
  const std::vector<std::string> Tables{"Loans"};
  Database->StartTransaction(&Tables);
  EXPECT_TRUE(Database->InTransaction());
  Database->Rollback();
  EXPECT_FALSE(Database->InTransaction());
}

TEST_F(RemoteComponentsEndToEndTest, ATableComponentListsItsFieldsAndIndexes) {
  TPELDANTable T(nullptr);
  T.SetSessionName("Remote");
  T.SetDatabaseName("CasesDb");
  T.SetTableName("Loans");
  T.FieldDefs().Update();
  ASSERT_EQ(T.FieldDefs().Count(), 1);
  EXPECT_EQ(T.FieldDefs().Items(0)->Name(), "N");
  T.IndexDefs().Update();
  // The primary index on RecordID comes first, then the secondary index ByN.
  ASSERT_EQ(T.IndexDefs().Count(), 2);
  EXPECT_EQ(T.IndexDefs().Items(0)->Fields(), "RecordID");
  EXPECT_EQ(T.IndexDefs().Items(1)->Name(), "ByN");
  EXPECT_EQ(T.IndexDefs().Items(1)->Fields(), "N");
}

// The in-memory database of a client lives under that client process's identity on the server.
TEST_F(RemoteEndToEndTest, TablesRestoredIntoMemoryAreThisProcesssAlone) {
  auto S = Session();
  TDataDirectory& Cases = Open(*S);
  ASSERT_TRUE(Cases.Backup("loans.bkp", "", 1, {"Loans"}));
  // "Memory" is not among the databases SetUp configures, yet it opens by that name. It is filled
  // from the backup just made of Cases.
  TDataDirectory& Memory = Open(*S, "Memory");
  ASSERT_TRUE(Memory.Restore("loans.bkp", {"Loans"}));
  std::vector<std::string> Names;
  Memory.GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Loans"});

  // A second process sees an empty in-memory database.
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The child logs in with a session of its own instead of using the inherited S, whose
    // connection belongs to the parent. Its exit code tells the outcome: 0 no tables seen, 2 some
    // seen, 3 an exception. It leaves by _exit, so the fixture's TearDown does not run a second
    // time in the child.
    int Result = 1;
    try {
      auto Other = Session();
      TDataDirectory& M = Open(*Other, "Memory");
      std::vector<std::string> Seen;
      M.GetTableNames(Seen);
      Result = Seen.empty() ? 0 : 2;
      Other->Logout();
    } catch (...) {
      Result = 3;
    }
    ::_exit(Result);
  }
  int Status = -1;
  // Polled with WNOHANG, so a child that hangs fails the test instead of blocking it.
  ASSERT_TRUE(
      testing_server::WaitFor([&] { return ::waitpid(Child, &Status, WNOHANG) == Child; }, 20000));
  EXPECT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);

  // A third that announces this process's identity text (with a token of its own) neither.
  TTestClient Third(GetEngine(), "quartzbloom");
  ASSERT_TRUE(Third.Connect(MainPort));
  // An exclusive or with a nonzero constant always changes the value, so the token differs from
  // this process's while the identity text is the same.
  ASSERT_EQ(Third.ConnectParams(false, 43000, ClientIdentity(), ClientToken() ^ 0x5A5A5A5Au), 0);
  ASSERT_EQ(Third.Login("alice", "secret"), 0);
  ASSERT_EQ(Third.Exchange(REQUEST_OPENDATADIR, {testing_server::Text("Memory"), {0}}), 0);
  // The open reply carries the folder's handle, which the next request sends back to say whose
  // tables it wants.
  const uint32_t Handle = Third.Frame().ReadU32();
  ASSERT_EQ(Third.Exchange(REQUEST_GETTABLENAMES, {testing_server::U32(Handle)}), 0);
  EXPECT_EQ(Third.Frame().ReadU32(), 0u);
  Third.Logout();

  // And this process still has its table, until it deletes its in-memory tables.
  Names.clear();
  Memory.GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Loans"});
  Memory.DeleteAllMemoryTables();
  Memory.GetTableNames(Names);
  // Names still held "Loans" from the check above and was not cleared, so this also needs
  // GetTableNames to replace the list rather than add to it.
  EXPECT_TRUE(Names.empty());
  S->Logout();
}

}  // namespace
}  // namespace peldan
