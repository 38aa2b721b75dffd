// The data port's database and cursor requests, driven frame by frame from loopback clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/tests/ExprTestUtil.h"
#include "engine/server/DataRequests.h"
#include "engine/server/ServerCallbacks.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan {
namespace {

using namespace testing_server;
namespace fs = std::filesystem;

class DataRequestsTest : public TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    // What an activated engine installs: sessions open full database folders.
    InstallDataDirectories();
    DbDir = Folder / "cases";
    fs::create_directories(DbDir);
    BackupDir = Folder / "backup";
    fs::create_directories(BackupDir);
    Settings.BackupFolder = BackupDir;
  }

  // A table of integers in the database folder, made by a local session of this process.
  void MakeTable(const std::string& Name, std::initializer_list<int32_t> Values,
                 const std::string& Password = {}) {
    TDataSession S(Engine());
    auto* D = static_cast<TDataDirectory*>(S.OpenDataDirectory(DbDir, DbDir));
    TTableCreation C = testing_sharing::IntegerTable();
    if (!Password.empty()) {
      C.Settings.Encrypted = true;
      C.PasswordText = Password;
    }
    TDataTable* T = D->CreateTable(Name, false, C);
    for (int32_t V : Values) testing_sharing::AppendInteger(*T, V);
    D->CloseTable(T, true, false, false, false);
    cursortest::KeyPrimaryIndex(*D, Name);
    S.CloseDataDirectory(D);
  }

  // "Cases" with Loans, alice holding Rights on it and bob none.
  void Start(uint32_t AliceRights = AllDatabaseRights) {
    MakeTable("Loans", {1, 2, 3});
    StartServer([&](TConfiguration& C) {
      bool Failed = false;
      C.AddDatabase("Cases", "", DbDir, Failed);
      C.AddDatabaseUser("Cases", "alice", AliceRights);
      C.AddUser("bob", "pw", "", false, 10);
    });
  }

  static uint32_t OpenDb(TTestClient& C, const std::string& Name = "Cases") {
    EXPECT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text(Name), U8(0)}), 0);
    return C.Frame().ReadU32();
  }
  static uint32_t NewCursor(TTestClient& C, uint32_t Db) {
    EXPECT_EQ(C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
    return C.Frame().ReadU32();
  }
  static int OpenCursor(TTestClient& C, uint32_t Cursor, const std::string& Table,
                        bool Exclusive = false) {
    return C.Exchange(REQUEST_OPENCURSOR, {U32(Cursor), Text(Table), U8(Exclusive), U8(0)});
  }
  // The sizes of the reply's parameters, in order.
  static std::vector<size_t> ParamSizes(TTestClient& C) {
    std::vector<size_t> Sizes;
    while (C.Frame().BytesLeft() > 0) Sizes.push_back(C.Frame().ReadBytes().size());
    return Sizes;
  }
  static std::vector<std::string> ReadList(TTestClient& C) {
    std::vector<std::string> L(C.Frame().ReadU32());
    for (auto& S : L) S = C.Frame().ReadText();
    return L;
  }
  static std::string ContextTexts(TTestClient& C) {
    std::string All;
    while (C.Frame().BytesLeft() > 0) {
      const auto B = C.Frame().ReadBytes();
      if (B.size() != 4) All += std::string(B.begin(), B.end());
    }
    return All;
  }

  std::string DbDir, BackupDir;
};

TEST_F(DataRequestsTest, FolderAndCursorRequestsCarryTheirParametersAndReplies) {
  Start();
  MakeTable("Fees", {});
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  EXPECT_NE(Db, 0u);

  ASSERT_EQ(C->Exchange(REQUEST_GETTABLENAMES, {U32(Db)}), 0);
  EXPECT_EQ(ReadList(*C), (std::vector<std::string>{"Fees", "Loans"}));
  ASSERT_EQ(C->Exchange(REQUEST_TABLEEXISTS, {U32(Db), Text("Loans")}), 0);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  ASSERT_EQ(C->Exchange(REQUEST_TABLEEXISTS, {U32(Db), Text("Nothing")}), 0);
  EXPECT_EQ(C->Frame().ReadU8(), 0);

  // The first cursor on a table gets its headers; a second one only the state and index.
  const uint32_t First = NewCursor(*C, Db);
  ASSERT_EQ(OpenCursor(*C, First, "Loans"), 0);
  const std::vector<size_t> WithHeaders = ParamSizes(*C);
  ASSERT_GE(WithHeaders.size(), 6u);
  EXPECT_EQ(WithHeaders[0], 1u);    // read-only byte
  EXPECT_EQ(WithHeaders[2], 512u);  // data header
  EXPECT_EQ(WithHeaders[3], 0u);    // no password: the table is not encrypted
  EXPECT_EQ(WithHeaders[4], 768u);  // the one field
  const uint32_t Second = NewCursor(*C, Db);
  ASSERT_EQ(OpenCursor(*C, Second, "Loans"), 0);
  {
    // Record number, physical number and count are the cursor's (no index chosen yet); the
    // table's counters follow.
    TFrameBuffer& F = C->Frame();
    F.ReadU32();
    F.ReadU32();
    F.ReadU32();
    EXPECT_EQ(F.ReadU32(), 3u);          // physical record count
    EXPECT_EQ(F.ReadU32(), 0u);          // last auto-increment value
    EXPECT_GT(F.ReadDouble(), 40000.0);  // a day serial, as the client expects it
    EXPECT_EQ(F.ReadU32(), 3u);          // table record count
  }
  const std::vector<size_t> Rest = ParamSizes(*C);
  // bookmark, BOF, EOF, index
  EXPECT_EQ(Rest, (std::vector<size_t>{5, 1, 1, 1}));

  ASSERT_EQ(C->Exchange(REQUEST_TEXTINDEXPARAMS, {U32(First)}), 0);
  const uint32_t Words = C->Frame().ReadU32();
  for (uint32_t I = 0; I < Words; ++I) C->Frame().ReadText();
  EXPECT_FALSE(C->Frame().ReadText().empty());  // the default space characters

  // Transactions, then closing and freeing.
  EXPECT_EQ(C->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(1), Text("Loans")}), 0);
  auto* D = TSafeObject::FromHandle<TDataDirectory>(Db);
  ASSERT_NE(D, nullptr);
  EXPECT_TRUE(D->InTransaction());
  EXPECT_TRUE(D->RestrictedTransaction());
  EXPECT_EQ(C->Exchange(REQUEST_COMMITTRANS, {U32(Db), U8(1), U8(0)}), 0);
  EXPECT_FALSE(D->InTransaction());
  EXPECT_EQ(C->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(0)}), 0);
  EXPECT_FALSE(D->RestrictedTransaction());
  EXPECT_EQ(C->Exchange(REQUEST_ROLLBACKTRANS, {U32(Db)}), 0);
  EXPECT_FALSE(D->InTransaction());

  EXPECT_EQ(C->Exchange(REQUEST_CLOSECURSOR, {U32(Second)}), 0);
  EXPECT_FALSE(TSafeObject::FromHandle<TDataCursor>(Second)->Active);
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(Second)}), 0);
  EXPECT_EQ(TSafeObject::FromHandle<TDataCursor>(Second), nullptr);
  EXPECT_EQ(C->Exchange(REQUEST_CLOSEDATADIR, {U32(Db)}), 0);
  EXPECT_EQ(TSafeObject::FromHandle<TDataDirectory>(Db), nullptr);
  EXPECT_EQ(TSafeObject::FromHandle<TDataCursor>(First), nullptr);
}

TEST_F(DataRequestsTest, HandlesNotOfTheAskingSessionOrTypeAreInvalidAndChangeNothing) {
  Start();
  auto A = LoggedInClient("hostA", 1);
  auto B = LoggedInClient("hostB", 2);
  const uint32_t DbA = OpenDb(*A);
  const uint32_t CurA = NewCursor(*A, DbA);
  ASSERT_EQ(OpenCursor(*A, CurA, "Loans"), 0);
  const uint32_t DbB = OpenDb(*B);
  const uint32_t Freed = NewCursor(*B, DbB);
  ASSERT_EQ(B->Exchange(REQUEST_FREECURSOR, {U32(Freed)}), 0);

  struct Case {
    const char* Name;
    uint16_t Code;
    std::vector<std::vector<uint8_t>> Params;
  };
  const std::vector<Case> Cases = {
      {"another session's cursor", REQUEST_CLOSECURSOR, {U32(CurA)}},
      {"another session's database", REQUEST_STARTTRANS, {U32(DbA), U32(0)}},
      {"a database sent as a cursor", REQUEST_CLOSECURSOR, {U32(DbB)}},
      {"a cursor sent as a database", REQUEST_GETTABLENAMES, {U32(CurA)}},
      {"the session's own handle", REQUEST_CLOSEDATADIR, {U32(B->Handle)}},
      {"a freed cursor", REQUEST_FREECURSOR, {U32(Freed)}},
      {"a random value", REQUEST_CREATECURSOR, {U32(0x6D2B79F5)}},
      {"no object at all", REQUEST_TABLEEXISTS, {U32(0), Text("Loans")}},
  };
  for (const Case& K : Cases) {
    EXPECT_EQ(B->Exchange(K.Code, K.Params), PELDAN_REMOTEINVREQUEST) << K.Name;
    EXPECT_EQ(ContextTexts(*B), "") << K.Name;
  }
  // A's objects are untouched and still serve A.
  EXPECT_TRUE(TSafeObject::FromHandle<TDataCursor>(CurA)->Active);
  EXPECT_FALSE(TSafeObject::FromHandle<TDataDirectory>(DbA)->InTransaction());
  EXPECT_EQ(A->Exchange(REQUEST_CLOSECURSOR, {U32(CurA)}), 0);
}

TEST_F(DataRequestsTest, OverlongParametersAreInvalidRequests) {
  Start();
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  EXPECT_EQ(C->Exchange(REQUEST_TABLEEXISTS, {U32(Db), Text(std::string(256, 'a'))}),
            PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_CLOSEDATADIR, {std::vector<uint8_t>(5, 0)}),
            PELDAN_REMOTEINVREQUEST);
  // Short parameters and missing ones are frames that do not hold the request.
  EXPECT_EQ(C->Exchange(REQUEST_CLOSEDATADIR, {U16(1)}), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(1000)}), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_OPENDATADIR, {}), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->Exchange(REQUEST_CLOSEDATADIR, {U32(Db)}), 0);
}

TEST_F(DataRequestsTest, RightsDecideWhatAUserMayOpenAndSee) {
  Start(1u << 0);  // alice may only read
  auto Alice = LoggedInClient();
  const uint32_t Db = OpenDb(*Alice);
  const uint32_t Cur = NewCursor(*Alice, Db);
  ASSERT_EQ(OpenCursor(*Alice, Cur, "Loans"), 0);
  EXPECT_EQ(Alice->Frame().ReadU8(), 1);  // read-only byte of the headers
  ASSERT_EQ(Alice->Exchange(REQUEST_GETDBNAMES), 0);
  EXPECT_EQ(ReadList(*Alice), std::vector<std::string>{"Cases"});

  // Losing the read right while the database is open: the next cursor open is refused.
  Server->Configuration().ModifyDatabaseUser("Cases", "alice", 1u << 1);
  const uint32_t Other = NewCursor(*Alice, Db);
  ASSERT_EQ(OpenCursor(*Alice, Other, "Loans"), PELDAN_REMOTENOTAUTH);
  EXPECT_NE(ContextTexts(*Alice).find("alice"), std::string::npos);
  EXPECT_FALSE(TSafeObject::FromHandle<TDataCursor>(Other)->Active);

  // Without read the database is neither listed nor opened.
  auto Bob = NewClient();
  ASSERT_EQ(Bob->ConnectParams(false, 43000, "bobhost", 7), 0);
  ASSERT_EQ(Bob->Login("bob", "pw"), 0);
  ASSERT_EQ(Bob->Exchange(REQUEST_GETDBNAMES), 0);
  EXPECT_TRUE(ReadList(*Bob).empty());
  EXPECT_EQ(Bob->Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}), PELDAN_REMOTENODB);

  // Another user's password and rights are out of reach; the own ones are not.
  EXPECT_EQ(Bob->Exchange(REQUEST_UNNAMED840, {Text("alice"), Text("x")}), PELDAN_REMOTENOUSER);
  EXPECT_EQ(Bob->Exchange(REQUEST_GETDBUSER, {Text("Cases"), Text("alice")}),
            PELDAN_REMOTENODBUSER);
  EXPECT_EQ(Alice->Exchange(REQUEST_GETDBUSER, {Text("Cases"), Text("alice")}), 0);
  EXPECT_EQ(Alice->Frame().ReadU32(), 1u << 1);
  EXPECT_EQ(Bob->Exchange(REQUEST_UNNAMED840, {Text("bob"), Text("new pw")}), 0);
  EXPECT_TRUE(Server->Configuration().CheckPassword("bob", "new pw"));
  EXPECT_FALSE(Server->Configuration().CheckPassword("bob", "pw"));
}

TEST_F(DataRequestsTest, VersionGatesOfOlderClients) {
  MakeTable("Secret", {5}, "himitsu");
  Start();
  // 4.05 sends no table list: the transaction covers the whole database.
  auto Old = NewClient();
  ASSERT_EQ(Old->ConnectParams(false, 40500, "oldhost", 3), 0);
  ASSERT_EQ(Old->Login("alice", "secret"), 0);
  ASSERT_EQ(Old->Exchange(REQUEST_OPENDATADIR, {Text("Cases")}), 0);  // no flag byte before 4.17
  const uint32_t Db = Old->Frame().ReadU32();
  EXPECT_EQ(Old->Exchange(REQUEST_STARTTRANS, {U32(Db)}), 0);
  auto* D = TSafeObject::FromHandle<TDataDirectory>(Db);
  ASSERT_NE(D, nullptr);
  EXPECT_TRUE(D->InTransaction());
  EXPECT_FALSE(D->RestrictedTransaction());
  EXPECT_EQ(Old->Exchange(REQUEST_ROLLBACKTRANS, {U32(Db)}), 0);

  // 4.15 gets no password text in the headers, 4.16 does.
  for (const int64_t Version : {41500, 41600}) {
    auto C = NewClient();
    ASSERT_EQ(C->ConnectParams(false, Version, "host" + std::to_string(Version), 4), 0);
    ASSERT_EQ(C->Login("alice", "secret"), 0);
    ASSERT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text("himitsu")}), 0);
    ASSERT_EQ(C->Exchange(REQUEST_OPENDATADIR, {Text("Cases")}), 0);
    const uint32_t Cur = NewCursor(*C, C->Frame().ReadU32());
    ASSERT_EQ(OpenCursor(*C, Cur, "Secret"), 0);
    const std::vector<size_t> Sizes = ParamSizes(*C);
    if (Version < 41600) {
      EXPECT_EQ(Sizes[3], 768u) << Version;
    } else {
      EXPECT_EQ(Sizes[3], 7u) << Version;
    }
  }
}

TEST_F(DataRequestsTest, VersionGateTable) {
  EXPECT_TRUE(HasVersionGate(TVersionGate::PrepareParamCount, 40301));
  EXPECT_FALSE(HasVersionGate(TVersionGate::PrepareParamCount, 40300));
  EXPECT_TRUE(HasVersionGate(TVersionGate::OldFilterNodes, 40500));
  EXPECT_FALSE(HasVersionGate(TVersionGate::OldFilterNodes, 40600));
  EXPECT_TRUE(HasVersionGate(TVersionGate::FilterExtraByte, 41000));
  EXPECT_FALSE(HasVersionGate(TVersionGate::FilterExtraByte, 41100));
  EXPECT_FALSE(HasVersionGate(TVersionGate::CurrentFieldExpressions, 40400));
  EXPECT_TRUE(HasVersionGate(TVersionGate::CurrentFieldExpressions, 40500));
  EXPECT_FALSE(HasVersionGate(TVersionGate::IndexDataLost, 42400));
  EXPECT_TRUE(HasVersionGate(TVersionGate::IndexDataLost, 42500));
}

TEST_F(DataRequestsTest, PasswordWaitServesAddPasswordAndFailsWhenTheClientGoes) {
  MakeTable("Secret", {5}, "himitsu");
  Start();
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Cur = NewCursor(*C, Db);
  ASSERT_TRUE(C->Send(REQUEST_OPENCURSOR, {U32(Cur), Text("Secret"), U8(0), U8(0)}));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  EXPECT_EQ(C->Frame().ReadU16(), CallbackPassword);
  EXPECT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text("himitsu")}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_CALLBACKRESPONSE, {U8(1)}), 0);
  EXPECT_TRUE(TSafeObject::FromHandle<TDataCursor>(Cur)->Active);

  // A second client leaves during the wait: its open fails and its session stays dead.
  auto Gone = LoggedInClient("gonehost", 9);
  const uint32_t GoneCur = NewCursor(*Gone, OpenDb(*Gone));
  ASSERT_TRUE(Gone->Send(REQUEST_OPENCURSOR, {U32(GoneCur), Text("Secret"), U8(0), U8(0)}));
  ASSERT_EQ(Gone->ReceiveReply(), PELDAN_REMOTECALLBACK);
  Log.Clear();
  Gone->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 1; }));
  EXPECT_EQ(Server->GetSessionCount(), 2);
  auto* Left = TSafeObject::FromHandle<TDataCursor>(GoneCur);
  ASSERT_NE(Left, nullptr);
  EXPECT_FALSE(Left->Active);
  bool Logged = false;
  for (const TLogRecord& R : Log.Records())
    Logged |= LogRecordText(R.Message).rfind("Engine error", 0) == 0;
  EXPECT_TRUE(Logged);
}

TEST_F(DataRequestsTest, BackupAndRestoreStayInsideTheBackupFolder) {
  Start();
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  for (const std::string& Name : std::vector<std::string>{"../x", "/etc/hosts", "a/../../x",
                                                          "..\\x", std::string("a\0b", 3)}) {
    EXPECT_EQ(
        C->Exchange(REQUEST_BACKUP, {U32(Db), Text(Name), Text(""), U8(0), U32(0), U8(0), U8(0)}),
        PELDAN_OSEACCES)
        << Name;
    EXPECT_EQ(C->Exchange(REQUEST_BACKUPINFO, {U32(Db), Text(Name)}), PELDAN_OSEACCES) << Name;
    EXPECT_EQ(C->Exchange(REQUEST_RESTORE, {U32(Db), Text(Name), U32(0), U8(0), U8(0)}),
              PELDAN_OSEACCES)
        << Name;
  }
  // A link inside the folder that leads out is refused as well.
  fs::create_directory_symlink(DbDir, fs::path(BackupDir) / "out");
  EXPECT_EQ(C->Exchange(REQUEST_BACKUPINFO, {U32(Db), Text("out/x.bak")}), PELDAN_OSEACCES);

  // A backup with progress and log callbacks, then read back and restored into "Memory".
  ASSERT_TRUE(C->Send(REQUEST_BACKUP, {U32(Db), Text("cases.bak"), Text("nightly"), U8(1), U32(1),
                                       Text("Loans"), U8(1), U8(1)}));
  int Progress = 0, Logs = 0, Code = 0;
  while ((Code = C->ReceiveReply()) == PELDAN_REMOTECALLBACK) {
    const uint16_t Kind = C->Frame().ReadU16();
    Progress += Kind == CallbackSteppedProgress;
    Logs += Kind == CallbackLog;
  }
  ASSERT_EQ(Code, 0);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  EXPECT_GT(Progress, 0);
  EXPECT_GT(Logs, 0);
  EXPECT_TRUE(fs::exists(fs::path(BackupDir) / "cases.bak"));

  ASSERT_EQ(C->Exchange(REQUEST_BACKUPINFO, {U32(Db), Text("cases.bak")}), 0);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  EXPECT_EQ(C->Frame().ReadText(), "nightly");
  C->Frame().ReadDouble();
  EXPECT_EQ(ReadList(*C), std::vector<std::string>{"Loans"});

  const uint32_t Mem = OpenDb(*C, "Memory");
  ASSERT_TRUE(
      C->Send(REQUEST_RESTORE, {U32(Mem), Text("cases.bak"), U32(1), Text("Loans"), U8(0), U8(0)}));
  ASSERT_EQ(C->ReceiveReply(), 0);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  ASSERT_EQ(C->Exchange(REQUEST_GETTABLENAMES, {U32(Mem)}), 0);
  EXPECT_EQ(ReadList(*C), std::vector<std::string>{"Loans"});
  // Any spelling of the name is the same in-memory database.
  EXPECT_EQ(OpenDb(*C, "memory"), Mem);

  // Another process, and one that only claims the first one's identity, see none of it.
  for (const uint32_t Token : {TestToken + 1, 999u}) {
    auto Other = LoggedInClient(Token == 999u ? TestIdentity : "otherhost", Token);
    const uint32_t OtherMem = OpenDb(*Other, "Memory");
    ASSERT_EQ(Other->Exchange(REQUEST_GETTABLENAMES, {U32(OtherMem)}), 0);
    EXPECT_TRUE(ReadList(*Other).empty());
  }
  // The client clears its own in-memory tables.
  ASSERT_EQ(C->Exchange(REQUEST_DELALLMEMTABLES, {Text("*")}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_GETTABLENAMES, {U32(Mem)}), 0);
  EXPECT_TRUE(ReadList(*C).empty());

  // Rights 9 and 10 still apply.
  Server->Configuration().ModifyDatabaseUser("Cases", "alice", 1u << 0);
  EXPECT_EQ(C->Exchange(REQUEST_BACKUPINFO, {U32(Db), Text("cases.bak")}), PELDAN_REMOTENOTAUTH);
}

// A client process killed while it holds a whole-database transaction and an exclusive cursor
// keeps both until its dead session is swept away.
TEST_F(DataRequestsTest, KilledClientHoldsItsLocksUntilTheDeadSessionSweep) {
  Start();
  MakeTable("Fees", {});
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 3600; });
  auto Victim = NewClient();
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  const pid_t Child = ::fork();
  if (Child == 0) {
    char Ok = 0;
    if (Victim->ConnectParams(false, 43000, "victim", 5) == 0 &&
        Victim->Login("alice", "secret") == 0) {
      const uint32_t Db = OpenDb(*Victim);
      const uint32_t Cur = NewCursor(*Victim, Db);
      if (Victim->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(0)}) == 0 &&
          OpenCursor(*Victim, Cur, "Fees", true) == 0)
        Ok = 1;
    }
    (void)!::write(Ready[1], &Ok, 1);
    for (;;) ::pause();
  }
  ::close(Ready[1]);
  char Ok = 0;
  ASSERT_EQ(::read(Ready[0], &Ok, 1), 1);
  ::close(Ready[0]);
  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  ASSERT_EQ(Ok, 1);
  Victim.reset();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));

  // Lock waits short enough for a test; put back afterwards.
  TDataEngine& E = Engine();
  const uint16_t Saved[] = {E.TableReadLockRetryCount, E.TableWriteLockRetryCount,
                            E.TableTransLockRetryCount};
  E.TableReadLockRetryCount = E.TableWriteLockRetryCount = E.TableTransLockRetryCount = 20;
  struct TRestore {
    TDataEngine& E;
    const uint16_t* S;
    ~TRestore() {
      E.TableReadLockRetryCount = S[0];
      E.TableWriteLockRetryCount = S[1];
      E.TableTransLockRetryCount = S[2];
    }
  } Restore{E, Saved};

  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Cur = NewCursor(*C, Db);
  for (int Round = 0; Round < 2; ++Round) {
    // Twice: a sweep before the expiry leaves the dead session and its locks alone.
    EXPECT_EQ(C->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(0)}), PELDAN_TRANSLOCK);
    const int Refused = OpenCursor(*C, Cur, "Fees", true);
    EXPECT_TRUE(Refused == PELDAN_TRANSLOCK || Refused == PELDAN_OSEACCES) << Refused;
    Server->RemoveDeadSessions();
    EXPECT_EQ(Server->GetSessionCount(), 2);
  }
  // Past the expiry the dead session goes and its locks with it.
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 1; });
  ASSERT_TRUE(WaitFor(
      [&] {
        Server->RemoveDeadSessions();
        return Server->GetSessionCount() == 1;
      },
      5000));
  EXPECT_EQ(C->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(0)}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_COMMITTRANS, {U32(Db), U8(1), U8(0)}), 0);
  EXPECT_EQ(OpenCursor(*C, Cur, "Fees", true), 0);
}

TEST_F(DataRequestsTest, CallbackRoutinesAnswerTheirDefaultsWithoutAWorker) {
  Start();
  auto C = LoggedInClient();
  const TSafeHandle Session = C->Handle;
  // Not called from the worker serving the session: nothing is sent, defaults come back.
  EXPECT_FALSE(FilterCallback(Session, nullptr, 0, 0));
  EXPECT_TRUE(StatementProgressCallback(Session, 50, false));
  bool Continue = true, Stop = true;
  DataLostCallback(Session, 1, "x", Continue, Stop);
  EXPECT_FALSE(Continue);
  EXPECT_TRUE(Stop);
  uint8_t Action = 7;
  EXPECT_FALSE(UpdateErrorCallback(Session, nullptr, 0, 1, 0, false, Action));
  EXPECT_EQ(Action, 0);
  ProgressCallback(0x7FFFFFF0, 10);
  LogCallback(Session, "nothing");
  // The connection saw no callback frame.
  EXPECT_EQ(C->Exchange(REQUEST_GETDBNAMES), 0);
}

}  // namespace
}  // namespace peldan

namespace peldan {
namespace {

// Field definitions with a computed field's tree, as a 4.04 and a 4.05 client get them.
TEST_F(DataRequestsTest, FieldExpressionsGoToOlderClientsInTheOldNumbering) {
  MakeTable("Loans", {1});
  TDataSession S(Engine());
  auto* D = static_cast<TDataDirectory*>(S.OpenDataDirectory(DbDir, DbDir));
  TDataCursor* C = TDataCursor::Create(D);
  C->SetTableName("Loans");
  C->Open();
  C->GetFieldDefinition(1)->Computed = 1;
  const std::unique_ptr<TExpToken> Original = exprtest::Parse("UPPER('x') = 'X'");
  C->SetComputedExpression(1, CloneExpression(Original.get()));

  std::vector<std::vector<uint8_t>> Trees;
  for (const int64_t Version : {40400, 40500}) {
    TFrameBuffer Out(Engine());
    Out.Begin(0);
    AppendFieldDefinitions(Out, *C, Version);
    Out.Finish(0, Version, nullptr);
    TFrameBuffer In(Engine());
    std::memcpy(In.Reserve(Out.FrameLength()), Out.Data(), Out.FrameLength());
    In.Process(nullptr);
    ASSERT_EQ(In.ReadU16(), 1);
    TFieldDefinition Def{};
    In.ReadDefinition(&Def);
    EXPECT_EQ(Def.Computed, 1);
    const uint32_t Size = In.ReadU32();
    const std::vector<uint8_t> Tree = In.ReadBytes();
    ASSERT_EQ(Tree.size(), Size);
    Trees.push_back(Tree);
    std::unique_ptr<TExpToken> Back;
    if (Version < 40500) {
      ReadExpressionTree(Tree.data(), Tree.size(), Back, PELDAN_REMOTEINVREQUEST,
                         TExpressionKinds::Wire);
      DecodeExpressionKinds(Back.get());
    } else {
      ReadExpressionTree(Tree.data(), Tree.size(), Back);
    }
    EXPECT_TRUE(ExpressionsEqual(Original.get(), Back.get())) << Version;
  }
  EXPECT_NE(Trees[0], Trees[1]);
  // The cursor's own tree keeps the current numbering.
  EXPECT_TRUE(ExpressionsEqual(Original.get(), C->ComputedExpressions[0].get()));
  TDataCursor::Destroy(C);
  S.CloseDataDirectory(D);
}

}  // namespace
}  // namespace peldan
