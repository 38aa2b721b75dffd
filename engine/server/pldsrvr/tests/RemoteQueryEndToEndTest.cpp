// The query component on a remote session against a real pldsrvr on 127.0.0.1, next to the same
// component on a local session of the same folder: parameterised scripts, plans, live and
// canned results, and saving a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANSession.h"
#include "engine/components/StringList.h"
#include "engine/server/RemoteQueryStatement.h"
#include "engine/server/pldsrvr/tests/ServerProcessFixture.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;

constexpr uint32_t NoCreateRight = AllDatabaseRights & ~(1u << 4);

struct TRun {
  std::vector<std::string> Rows;  // "a:b" in the result's order
  uint32_t RowsAffected = 0;
  std::vector<std::string> Plan;
};

class RemoteQueryEndToEndTest : public TServerProcessTest {
 protected:
  std::map<std::string, uint32_t> Users() const override {
    return {{"alice", AllDatabaseRights}, {"clerk", NoCreateRight}};
  }
  void SetUp() override {
    TServerProcessTest::SetUp();
    InitComponentLayer();
    LocalDb = std::make_unique<TPELDANDatabase>(nullptr);
    LocalDb->SetDatabaseName("LocalDb");
    LocalDb->SetDirectory(Path("cases"));
    LocalDb->Open();
    Run("LocalDb",
        "CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a)); "
        "INSERT INTO t VALUES (1, 1); INSERT INTO t VALUES (2, 2); INSERT INTO t VALUES (3, 2); "
        "INSERT INTO t VALUES (4, 3)");
    StartServer();
  }
  void TearDown() override {
    RemoteDbs.clear();
    RemoteSessions.clear();
    LocalDb.reset();
    ShutdownComponentLayer();
    TServerProcessTest::TearDown();
  }

  // A database component "<User>Db" on a remote session of User.
  std::string RemoteDatabase(const std::string& User = "alice") {
    auto S = std::make_unique<TPELDANSession>(nullptr);
    S->SetSessionName(User + "Session");
    S->SetSessionType(TSessionType::stRemote);
    S->SetRemoteAddress("127.0.0.1");
    S->SetRemotePort(MainPort);
    S->SetRemoteUser(User);
    S->SetRemotePassword("secret");
    S->Open();
    auto D = std::make_unique<TPELDANDatabase>(nullptr);
    D->SetSessionName(User + "Session");
    D->SetDatabaseName(User + "Db");
    D->SetRemoteDatabase("Cases");
    D->Open();
    RemoteSessions.push_back(std::move(S));
    RemoteDbs.push_back(std::move(D));
    SessionOf[User + "Db"] = User + "Session";
    return User + "Db";
  }
  // A query on Database, its session taken from the database component.
  std::unique_ptr<TPELDANQuery> Query(const std::string& Database, const std::string& SQL) {
    auto Q = std::make_unique<TPELDANQuery>(nullptr);
    if (auto It = SessionOf.find(Database); It != SessionOf.end()) Q->SetSessionName(It->second);
    Q->SetDatabaseName(Database);
    Q->SetSQL(SQL);
    return Q;
  }
  static std::vector<std::string> Rows(TPELDANQuery& Q) {
    std::vector<std::string> Rows;
    for (Q.First(); !Q.Eof(); Q.Next())
      Rows.push_back(Q.FieldByName("a")->AsString() + ":" + Q.FieldByName("b")->AsString());
    return Rows;
  }
  // Runs a script with :a and :b bound in every statement that names them.
  TRun Run(const std::string& Database, const std::string& SQL, int32_t A = 0, int32_t B = 0,
           bool WantPlan = false) {
    auto Q = Query(Database, SQL);
    Q->PlanWanted = WantPlan;
    Q->OnGetParams = [A, B](TPELDANQuery& Sender) {
      if (TPELDANParam* P = Sender.Params().FindParam("a")) P->SetAsInteger(A);
      if (TPELDANParam* P = Sender.Params().FindParam("b")) P->SetAsInteger(B);
    };
    Q->Execute();
    TRun R;
    R.RowsAffected = Q->RowsAffected();
    R.Plan = Q->Plan().Items();
    if (Q->Active()) R.Rows = Rows(*Q);
    return R;
  }

  std::unique_ptr<TPELDANDatabase> LocalDb;
  std::vector<std::unique_ptr<TPELDANSession>> RemoteSessions;
  std::vector<std::unique_ptr<TPELDANDatabase>> RemoteDbs;
  std::map<std::string, std::string> SessionOf;  // database component name -> session name
};

TEST_F(RemoteQueryEndToEndTest, ScriptsGiveTheLocalRowsAndCounts) {
  const std::string Remote = RemoteDatabase();
  // Every script leaves the rows as it found them when run a second time, so the local run
  // that follows the remote one must see and count the same.
  const struct {
    const char* SQL;
    int32_t A, B;
    bool Plan;
    std::vector<std::string> Rows;  // in a:b order
    uint32_t RowsAffected;
  } Cases[] = {
      {"UPDATE t SET a = :a WHERE b = :b; SELECT * FROM t",
       9,
       1,
       false,
       {"2:2", "3:2", "4:3", "9:1"},
       1 + 4},
      {"UPDATE t SET b = :b WHERE a > :a; SELECT * FROM t WHERE b = :b",
       3,
       7,
       true,
       {"4:7", "9:7"},
       2 + 2},
      {"UPDATE t SET b = :b WHERE a = :a; SELECT a, b FROM t ORDER BY b DESC, a",
       2,
       0,
       true,
       {"4:7", "9:7", "3:2", "2:0"},
       1 + 4},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    const TRun R = Run(Remote, K.SQL, K.A, K.B, K.Plan);
    const TRun L = Run("LocalDb", K.SQL, K.A, K.B, K.Plan);
    EXPECT_EQ(R.Rows, L.Rows);
    std::vector<std::string> Sorted = R.Rows;
    // Without ORDER BY the order is the engine's own, the same on both sides.
    if (std::string(K.SQL).find("ORDER BY") == std::string::npos)
      std::sort(Sorted.begin(), Sorted.end());
    EXPECT_EQ(Sorted, K.Rows);
    EXPECT_EQ(R.RowsAffected, K.RowsAffected);
    EXPECT_EQ(L.RowsAffected, K.RowsAffected);
    EXPECT_EQ(R.Plan.empty(), !K.Plan);
    // Timings differ further down; the statement's own lines do not.
    if (K.Plan && !R.Plan.empty() && !L.Plan.empty()) EXPECT_EQ(R.Plan[0], L.Plan[0]);
  }
}

TEST_F(RemoteQueryEndToEndTest, ALiveResultIsEditedThroughTheDataset) {
  const std::string Remote = RemoteDatabase();
  auto Q = Query(Remote, "SELECT * FROM t WHERE b = 2");
  Q->RequestLive = true;
  Q->Open();
  ASSERT_TRUE(Q->Active());
  auto* S = dynamic_cast<TRemoteQueryStatement*>(Q->StatementHandle());
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->ResultIsLive);
  EXPECT_EQ(S->ResultDatabaseName(), "Cases");
  Q->First();
  Q->Edit();
  Q->FieldByName("b")->SetAsInteger(5);
  Q->Post();
  Q->Close();
  EXPECT_EQ(Run("LocalDb", "SELECT * FROM t ORDER BY a").Rows,
            (std::vector<std::string>{"1:1", "2:5", "3:2", "4:3"}));
}

TEST_F(RemoteQueryEndToEndTest, ACannedResultIsReadFromRemoteQuery) {
  const std::string Remote = RemoteDatabase();
  auto Q = Query(Remote, "SELECT b, a FROM t WHERE b >= 2 ORDER BY b DESC, a");
  Q->Open();
  ASSERT_TRUE(Q->Active());
  auto* S = dynamic_cast<TRemoteQueryStatement*>(Q->StatementHandle());
  ASSERT_NE(S, nullptr);
  EXPECT_FALSE(S->ResultIsLive);
  EXPECT_EQ(S->ResultDatabaseName(), "Remote_Query");
  EXPECT_EQ(Rows(*Q), (std::vector<std::string>{"4:3", "2:2", "3:2"}));
}

TEST_F(RemoteQueryEndToEndTest, SavingAResultNeedsTheCreateRight) {
  const struct {
    const char* User;
    uint16_t Code;
  } Cases[] = {{"clerk", PELDAN_REMOTENOTAUTH}, {"alice", 0}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.User);
    auto Q = Query(RemoteDatabase(K.User), "SELECT * FROM t WHERE b = 2");
    Q->Open();
    uint16_t Code = 0;
    try {
      Q->StatementHandle()->SaveResult("Cases", "saved", false);
    } catch (const EPELDANEngineError& E) {
      Code = E.ErrorCode;
    }
    EXPECT_EQ(Code, K.Code);
    Q->Close();
    EXPECT_EQ(Local->TableExists("saved", false, false), K.Code == 0);
  }
  EXPECT_EQ(Run("LocalDb", "SELECT * FROM saved").Rows, (std::vector<std::string>{"2:2", "3:2"}));
}

// A progress handler that aborts stops the statement on the server with its error; no row
// changes.
TEST_F(RemoteQueryEndToEndTest, AnAbortingProgressHandlerStopsTheStatement) {
  auto Q = Query(RemoteDatabase(), "UPDATE t SET b = 8");
  int Calls = 0;
  Q->OnQueryProgress = [&](TPELDANQuery&, uint16_t, bool& Abort) {
    ++Calls;
    Abort = true;
  };
  uint16_t Code = 0;
  try {
    Q->Execute();
  } catch (const EPELDANEngineError& E) {
    Code = E.ErrorCode;
  }
  EXPECT_EQ(Code, PELDAN_SQLEXEC);
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Run("LocalDb", "SELECT * FROM t ORDER BY a").Rows,
            (std::vector<std::string>{"1:1", "2:2", "3:2", "4:3"}));
  // The server holds no lock of it: the next run goes through.
  Q->OnQueryProgress = nullptr;
  Q->Execute();
  EXPECT_EQ(Q->RowsAffected(), 4u);
}

}  // namespace
}  // namespace peldan
