// Prepared statements of many client processes against a real pldsrvr on 127.0.0.1: each runs
// one parameterised INSERT again and again, then counts its own rows with a parameterised
// SELECT. Sizes come from PELDAN_SQL_CLIENTS and PELDAN_SQL_EXECUTIONS; scripts/sql-load runs
// the long form.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/pldsrvr/tests/ServerProcessFixture.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/QueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using cursortest::Def;

int EnvOr(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

// Integer parameters in marker order, each value after its has-value byte.
struct TIntParams {
  std::vector<TFieldDefinition> Definitions;
  std::vector<uint8_t> Record;
  explicit TIntParams(size_t Count) : Definitions(Count), Record(Count * 5, 0) {
    for (size_t I = 0; I < Count; ++I) {
      Definitions[I].FieldNo = static_cast<uint16_t>(I + 1);
      Definitions[I].DataType = dtInteger;
      Definitions[I].PhysicalSize = 4;
      Definitions[I].Offset = static_cast<uint16_t>(I * 5);
    }
  }
  void Set(size_t I, int32_t V) {
    Record[I * 5] = 1;
    std::memcpy(&Record[I * 5 + 1], &V, 4);
  }
};

TDataCursor* Execute(TQueryStatement& S, const TIntParams& P) {
  TDataCursor* Result = nullptr;
  std::string Plan;
  S.ExecuteStatement(Result, static_cast<uint16_t>(P.Definitions.size()), P.Definitions.data(),
                     P.Record.data(), static_cast<uint32_t>(P.Record.size()), false, Plan, false,
                     false, false);
  return Result;
}

// The first column of a one-row result, whatever integer type the engine gave it.
int64_t FirstInteger(TDataCursor& C) {
  std::vector<uint8_t> Row(C.RecordSize + 8u, 0);
  C.SetToBegin();
  if (C.GetNextRecord(Row.data()) != 0) return -1;
  uint8_t Value[16] = {};
  bool IsNull = false;
  C.GetField(1, Row.data(), IsNull, Value);
  if (IsNull) return -1;
  if (C.GetFieldDefinition(1)->DataType == dtLargeInt) {
    int64_t V = 0;
    std::memcpy(&V, Value, 8);
    return V;
  }
  int32_t V = 0;
  std::memcpy(&V, Value, 4);
  return V;
}

class SqlLoadTest : public TServerProcessTest {
 protected:
  void SetUp() override {
    TServerProcessTest::SetUp();
    // Statements of a remote folder reach the server through the SQL engine's factory.
    InstallSQLEngine();
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName("Loads");
    C->Exclusive = true;
    TTableDefinition T = cursortest::AppTable(
        {Def("ID", dtInteger, 0, true), Def("WRITER", dtInteger), Def("N", dtInteger)}, {1});
    C->CreateTable(T);
    TDataCursor::Destroy(C);
    StartServer();
  }

  // One client process: Executions inserts through one prepared statement, then the count of
  // its own rows. The exit code says what went wrong.
  int RunClient(int Writer, int Executions) const {
    try {
      auto S = Session();
      TDataDirectory& D = Open(*S);
      TQueryStatement* Insert = TQueryStatement::Create(&D);
      Insert->PrepareStatement("INSERT INTO Loads (ID, WRITER, N) VALUES (?, ?, ?)", 1, 1);
      if (Insert->ParamCount != 3) return 2;
      TIntParams P(3);
      P.Set(1, Writer);
      for (int I = 1; I <= Executions; ++I) {
        P.Set(0, Writer * 1000000 + I);
        P.Set(2, I);
        Execute(*Insert, P);
        if (Insert->RowsAffected != 1) return 3;
      }
      TQueryStatement::Destroy(Insert);
      TQueryStatement* Count = TQueryStatement::Create(&D);
      Count->PrepareStatement("SELECT COUNT(*) FROM Loads WHERE WRITER = ?", 1, 1);
      TIntParams W(1);
      W.Set(0, Writer);
      TDataCursor* Result = Execute(*Count, W);
      const int64_t Rows = Result ? FirstInteger(*Result) : -1;
      TQueryStatement::Destroy(Count);
      S->Logout();
      if (Rows != Executions) {
        std::fprintf(stderr, "client %d counted %lld rows\n", Writer, static_cast<long long>(Rows));
        return 4;
      }
      return 0;
    } catch (const std::exception& E) {
      std::fprintf(stderr, "client %d: %s\n", Writer, E.what());
      return 5;
    }
  }
};

TEST_F(SqlLoadTest, PreparedInsertsOfManyClientsAreEachCountedOnce) {
  const int Clients = EnvOr("PELDAN_SQL_CLIENTS", 8);
  const int Executions = EnvOr("PELDAN_SQL_EXECUTIONS", 100);
  std::vector<pid_t> Pids;
  for (int W = 1; W <= Clients; ++W) {
    const pid_t P = ::fork();
    ASSERT_GE(P, 0);
    if (P == 0) ::_exit(RunClient(W, Executions));
    Pids.push_back(P);
  }
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(5 + Clients * Executions / 1000);
  for (const pid_t P : Pids) EXPECT_EQ(WaitChild(P, Deadline), 0) << "client " << P;
  Server.Signal(SIGTERM);
  ASSERT_EQ(Server.Wait(), 0) << ReadFile(Path("err"));

  TDataCursor* C = TDataCursor::Create(Local.get());
  Cursors.push_back(C);
  C->SetTableName("Loads");
  C->Open();
  EXPECT_EQ(C->GetRecordCount(), uint32_t(Clients * Executions));
}

}  // namespace
}  // namespace peldan
