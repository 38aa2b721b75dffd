// Remote statements end to end: an engine session of a remote client against a database server
// on a loopback port, compared with a local session on the same folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANSession.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RemoteQueryStatement.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_server;
using cursortest::Def;
namespace fs = std::filesystem;

// An Integer and a 20-byte text, laid out as the query component lays its parameters.
struct TIdName {
  // In the order in which the statements' question marks stand, NAME before ID, and not in the
  // table's column order.
  std::vector<TFieldDefinition> Definitions;
  // 26 bytes: the text's has-value byte at 0 and its 20 bytes at 1 to 20, then the Integer's
  // has-value byte at 21 and its 4 bytes at 22 to 25.
  std::vector<uint8_t> Record = std::vector<uint8_t>(26, 0);
  TIdName(const std::string& Name, int32_t Id) {
    TFieldDefinition Text{}, Number{};
    Text.DataType = dtString;
    Text.PhysicalSize = 20;
    Text.Offset = 0;
    Number.DataType = dtInteger;
    Number.PhysicalSize = 4;
    Number.Offset = 21;
    Definitions = {Text, Number};
    Record[0] = 1;
    // At most 19 characters are copied, so byte 20 keeps the zero the record started with and the
    // text stays terminated.
    std::memcpy(&Record[1], Name.data(), std::min<size_t>(Name.size(), 19));
    Record[21] = 1;
    std::memcpy(&Record[22], &Id, 4);
  }
};

// Every row of a result as "ID:NAME", in the cursor's order.
std::vector<std::string> Rows(TDataCursor& C) {
  std::vector<std::string> List;
  std::vector<uint8_t> Record(C.RecordSize + 8u, 0);
  C.SetToBegin();
  while (C.GetNextRecord(Record.data()) == 0) {
    bool IsNull = false;
    int32_t Id = 0;
    char Name[64] = {};
    C.GetField(C.GetFieldNumber("ID"), Record.data(), IsNull, &Id);
    C.GetField(C.GetFieldNumber("NAME"), Record.data(), IsNull, Name);
    List.push_back(std::to_string(Id) + ":" + Name);
  }
  return List;
}

// Gives the tests two ways to one folder: LocalSession on the fixture's engine opens it by path,
// and Client on its own engine logs in to the server and opens it as "Cases". Rows written through
// Remote can thus be checked through LocalFolder.
class RemoteStatementServerTest : public TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    InstallDataDirectories();
    InstallClientServer();
    InstallSQLEngine();
    DbDir = (fs::path(Folder / "cases")).string();
    fs::create_directories(DbDir);
    LocalSession = std::make_unique<TDataSession>(Engine());
    LocalFolder = static_cast<TDataDirectory*>(LocalSession->OpenDataDirectory(DbDir, DbDir));
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("loans");
    C->Exclusive = true;
    TTableDefinition T =
        cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20)}, {1});
    C->CreateTable(T);
    TDataCursor::Destroy(C);
    StartServer([&](TConfiguration& Config) {
      bool Failed = false;
      Config.AddDatabase("Cases", "", DbDir, Failed);
      Config.AddDatabaseUser("Cases", "alice", AllDatabaseRights);
    });
    Client = std::make_unique<TDataSession>(ClientEngine);
    Client->SetSessionType(TSessionType::stRemote);
    // The port is read from the running server, so StartServer has to come first. Port, user and
    // encryption settings must be in place before Connect and Login use them.
    Client->RemotePort = Server->MainPort();
    Client->RemoteTimeout = 10;
    Client->RemoteUser = "alice";
    Client->RemotePassword = "secret";
    // The login block is enciphered with the frame key even on a plain connection.
    Client->SetRemoteEncryptionPassword(Settings.EncryptionPassword);
    Client->Connect();
    Client->Login();
    Remote = dynamic_cast<TDataDirectory*>(Client->OpenDataDirectory("Cases"));
    ASSERT_NE(Remote, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so both folders are tested for null. Each folder is
    // closed before its session goes, and the client is gone before the base class tears down its
    // part.
    if (Remote) Client->CloseDataDirectory(Remote);
    Client->Logout();
    Client.reset();
    if (LocalFolder) LocalSession->CloseDataDirectory(LocalFolder);
    LocalSession.reset();
    TServerFixture::TearDown();
  }

  // Runs a statement whose result and plan the caller does not want. Without Params the count,
  // both pointers and the size are zero; with them the count is 2 and the size 26.
  static void Execute(TQueryStatement& S, const TIdName* Params = nullptr) {
    TDataCursor* Result = nullptr;
    std::string Plan;
    S.ExecuteStatement(Result, Params ? 2 : 0, Params ? Params->Definitions.data() : nullptr,
                       Params ? Params->Record.data() : nullptr,
                       Params ? uint32_t(Params->Record.size()) : 0, false, Plan, false, false,
                       false);
  }

  std::string DbDir;
  std::unique_ptr<TDataSession> LocalSession;
  TDataDirectory* LocalFolder = nullptr;
  TDataEngine ClientEngine;
  std::unique_ptr<TDataSession> Client;
  TDataDirectory* Remote = nullptr;
};

TEST_F(RemoteStatementServerTest, ParameterisedChangesThenSelectGiveTheLocalRows) {
  TQueryStatement* Insert = TQueryStatement::Create(Remote);
  ASSERT_TRUE(Insert->IsRemote());
  Insert->PrepareStatement("INSERT INTO loans (NAME, ID) VALUES (?, ?)", 1, 1);
  EXPECT_EQ(Insert->Kind, TStatementKind::skInsert);
  EXPECT_EQ(Insert->ParamCount, 2);
  EXPECT_EQ(Insert->TargetTableName, "loans");
  // One prepared statement is run three times with new records. RowsAffected is 1 after each run,
  // so it counts the last run and is not a running total.
  for (int32_t Id : {1, 2, 3}) {
    const TIdName P("name" + std::to_string(Id), Id);
    Execute(*Insert, &P);
    EXPECT_EQ(Insert->RowsAffected, 1u);
  }
  TQueryStatement::Destroy(Insert);

  TQueryStatement* Update = TQueryStatement::Create(Remote);
  Update->PrepareStatement("UPDATE loans SET NAME = ? WHERE ID >= ?", 1, 1);
  const TIdName P("changed", 2);
  Execute(*Update, &P);
  EXPECT_EQ(Update->RowsAffected, 2u);
  TQueryStatement::Destroy(Update);

  const std::vector<std::string> Expected{"1:name1", "2:changed", "3:changed"};
  for (bool Live : {false, true}) {
    SCOPED_TRACE(Live ? "live" : "result table");
    auto* Select = dynamic_cast<TRemoteQueryStatement*>(TQueryStatement::Create(Remote));
    ASSERT_NE(Select, nullptr);
    // Set before preparing, because the prepare settles whether the result is live.
    Select->RequestLive = Live;
    Select->PrepareStatement("SELECT * FROM loans", 1, 1);
    EXPECT_EQ(Select->ResultIsLive, Live);
    // A live result lies in the table's own database; a result table is reported under
    // "Remote_Query".
    EXPECT_EQ(Select->ResultDatabaseName(), Live ? "Cases" : "Remote_Query");
    TDataCursor* Result = nullptr;
    std::string Plan;
    // The true argument asks for the plan, which is why Plan must not be empty here.
    Select->ExecuteStatement(Result, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
    ASSERT_NE(Result, nullptr);
    EXPECT_FALSE(Plan.empty());
    // The rows are read before Destroy, since the result cursor goes with its statement.
    EXPECT_EQ(Rows(*Result), Expected);
    TQueryStatement::Destroy(Select);
  }

  // The same statement on a local session of the folder sees the same rows.
  TQueryStatement* Local = TQueryStatement::Create(LocalFolder);
  ASSERT_FALSE(Local->IsRemote());
  Local->PrepareStatement("SELECT * FROM loans", 1, 1);
  TDataCursor* Result = nullptr;
  std::string Plan;
  Local->ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(Rows(*Result), Expected);
  TQueryStatement::Destroy(Local);
}

TEST_F(RemoteStatementServerTest, ServerErrorsReachTheCallerAndTheStatementStaysUsable) {
  TQueryStatement* S = TQueryStatement::Create(Remote);
  try {
    S->PrepareStatement("SELECT * FROM loans WHERE", 3, 7);
    ADD_FAILURE() << "no parse error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_SQLPARSE);
    EXPECT_EQ(E.ErrorLine, 3);
  }
  S->PrepareStatement("SELECT COUNT(*) AS N FROM loans", 1, 1);
  TDataCursor* Result = nullptr;
  std::string Plan;
  S->ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(Result, nullptr);
  std::vector<uint8_t> Record(Result->RecordSize + 8u, 0);
  Result->SetToBegin();
  // COUNT without grouping yields one row even on the empty table SetUp leaves, so the first fetch
  // must succeed.
  ASSERT_EQ(Result->GetNextRecord(Record.data()), 0);
  TQueryStatement::Destroy(S);
}

TEST_F(RemoteStatementServerTest, TransactionStatementsRunOnTheServerAndMarkTheFolder) {
  auto Run = [&](const char* SQL) {
    TQueryStatement* S = TQueryStatement::Create(Remote);
    S->PrepareStatement(SQL, 1, 1);
    Execute(*S);
    // Copied out first, because Destroy ends the statement that holds it.
    const uint32_t Rows = S->RowsAffected;
    TQueryStatement::Destroy(S);
    return Rows;
  };
  // WITH names a table, so the client's folder object reports a restricted transaction. Each Run
  // uses a new statement, so the transaction belongs to the folder and not to the statement that
  // started it.
  Run("START TRANSACTION WITH loans");
  EXPECT_TRUE(Remote->InTransaction());
  EXPECT_TRUE(Remote->RestrictedTransaction());
  EXPECT_EQ(Run("INSERT INTO loans VALUES (7, 'seven')"), 1u);
  Run("ROLLBACK");
  EXPECT_FALSE(Remote->InTransaction());
  // Had the rollback not reached the server, this would delete row 7 and return 1.
  EXPECT_EQ(Run("DELETE FROM loans"), 0u) << "the rolled back row is gone";
}

// The query component runs unchanged on a remote session: a script with named parameters, and
// a live result edited through the dataset.
TEST_F(RemoteStatementServerTest, QueryComponentRunsAScriptAndEditsALiveResult) {
  // The components live in the inner block so that they are destroyed before
  // ShutdownComponentLayer runs.
  InitComponentLayer();
  {
    TPELDANSession S(nullptr);
    S.SetSessionName("Remote");
    S.SetSessionType(TSessionType::stRemote);
    S.SetRemotePort(Server->MainPort());
    S.SetRemoteUser("alice");
    S.SetRemotePassword("secret");
    S.SetRemoteEncryptionPassword(Settings.EncryptionPassword);
    S.Open();
    TPELDANDatabase DB(nullptr);
    // The components find each other by name: "Remote" is the session, and "DB" is the local name
    // under which the queries reach the server's "Cases".
    DB.SetSessionName("Remote");
    DB.SetDatabaseName("DB");
    DB.SetRemoteDatabase("Cases");
    DB.Open();
    TPELDANQuery Q(nullptr);
    Q.SetSessionName("Remote");
    Q.SetDatabaseName("DB");
    Q.SetSQL(
        "INSERT INTO loans VALUES (1, 'one'); INSERT INTO loans VALUES (2, 'two'); "
        "UPDATE loans SET NAME = :a WHERE ID = :b; SELECT * FROM loans");
    // Each statement of the script has its own parameters.
    Q.OnGetParams = [](TPELDANQuery& Sender) {
      // The INSERT statements have neither parameter, so FindParam is tested for null before its
      // result is used.
      if (TPELDANParam* A = Sender.Params().FindParam("a")) A->SetAsString("x");
      if (TPELDANParam* B = Sender.Params().FindParam("b")) B->SetAsInteger(2);
    };
    Q.Execute();
    // The count adds up over the script: one row for each INSERT, one for the UPDATE and the two
    // rows of the SELECT.
    EXPECT_EQ(Q.RowsAffected(), 1u + 1u + 1u + 2u);
    ASSERT_TRUE(Q.Active());
    std::vector<std::string> Got;
    for (Q.First(); !Q.Eof(); Q.Next())
      Got.push_back(std::to_string(Q.FieldByName("ID")->AsInteger()) + ":" +
                    Q.FieldByName("NAME")->AsString());
    EXPECT_EQ(Got, (std::vector<std::string>{"1:one", "2:x"}));
    Q.Close();

    // A live result is the table itself: an edit through the dataset lands there.
    TPELDANQuery Live(nullptr);
    Live.SetSessionName("Remote");
    Live.SetDatabaseName("DB");
    Live.RequestLive = true;
    Live.SetSQL("SELECT * FROM loans WHERE ID = 1");
    Live.Open();
    ASSERT_TRUE(Live.Active());
    Live.Edit();
    Live.FieldByName("NAME")->SetAsString("edited");
    Live.Post();
    Live.Close();
    // Read through the local session and not through the query, so the edit must have gone through
    // the server into the table itself.
    TQueryStatement* Check = TQueryStatement::Create(LocalFolder);
    Check->PrepareStatement("SELECT * FROM loans", 1, 1);
    TDataCursor* Result = nullptr;
    std::string Plan;
    Check->ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    ASSERT_NE(Result, nullptr);
    EXPECT_EQ(Rows(*Result), (std::vector<std::string>{"1:edited", "2:x"}));
    TQueryStatement::Destroy(Check);
    DB.Close();
    S.Close();
  }
  ShutdownComponentLayer();
}

}  // namespace
}  // namespace peldan
