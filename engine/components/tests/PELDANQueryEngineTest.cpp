// The query component and the database's SQL entry points over the SQL engine itself.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/Field.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/sql/LocalQueryStatement.h"

namespace peldan {
namespace {

// Gives each test a new directory with its own table t, so that what one test changes or deletes
// cannot reach the next.
class PELDANQueryEngineTest : public ComponentLayerTest {
 protected:
  ostest::TTempDir Dir;

  // Table t: ID 1, 2, 3 named "one", "two", "three".
  void SetUp() override {
    ComponentLayerTest::SetUp();
    // A stand-in another test left behind gives way to the engine.
    TQueryStatement::SetFactory(nullptr);
    InstallSQLEngine();
    TPELDANTable T(nullptr);
    T.SetDatabaseName(Dir.Path());
    T.SetTableName("t");
    T.FieldDefs().AddFieldDef("ID", TFieldType::ftInteger, 0, true);
    T.FieldDefs().AddFieldDef("NAME", TFieldType::ftString, 20);
    T.IndexDefs().AddIndexDef("", "ID", ixPrimary | ixUnique);
    T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    T.Open();
    const char* Names[] = {"one", "two", "three"};
    for (int I = 0; I < 3; ++I) {
      T.Append();
      T.FieldByName("ID")->SetAsInteger(I + 1);
      T.FieldByName("NAME")->SetAsString(Names[I]);
      T.Post();
    }
  }
  // "ID:NAME" of every row of t in key order.
  std::vector<std::string> Rows(std::string_view Database = {}) {
    // A new table is opened on every call, so the rows are read afresh. Under the name of an open
    // database it also sees what that database's transaction has not yet committed.
    TPELDANTable T(nullptr);
    T.SetDatabaseName(Database.empty() ? std::string_view(Dir.Path()) : Database);
    T.SetTableName("t");
    T.Open();
    std::vector<std::string> Out;
    for (T.First(); !T.Eof(); T.Next())
      Out.push_back(std::to_string(T.FieldByName("ID")->AsInteger()) + ":" +
                    T.FieldByName("NAME")->AsString());
    return Out;
  }
};

// Gives 0 when nothing was thrown, so a test expecting a code fails then too. Exceptions of other
// types pass through.
uint16_t ErrorCodeOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

TEST_F(PELDANQueryEngineTest, AnUpdateThenASelectOpenOnTheChangedRows) {
  TPELDANQuery Q(nullptr);
  Q.SetDatabaseName(Dir.Path());
  Q.SetSQL("UPDATE t SET NAME = 'x' WHERE ID >= 2; SELECT * FROM t");
  Q.Execute();
  // The UPDATE changes IDs 2 and 3, and the SELECT adds the three rows of its result.
  EXPECT_EQ(Q.RowsAffected(), 2u + 3u);
  ASSERT_TRUE(Q.Active());
  std::vector<std::string> Names;
  for (Q.First(); !Q.Eof(); Q.Next()) Names.push_back(Q.FieldByName("NAME")->AsString());
  EXPECT_EQ(Names, (std::vector<std::string>{"one", "x", "x"}));
  Q.Close();
}

// The second INSERT repeats the primary key 1 and fails. If the script began the transaction, row
// 10 goes with it and three rows remain. If the caller began it, row 10 stays as the fourth row
// until the caller rolls back.
TEST_F(PELDANQueryEngineTest, AFailingScriptRollsBackOnlyTheTransactionItStarted) {
  for (const bool Outside : {false, true}) {
    SCOPED_TRACE(Outside ? "caller's transaction" : "own transaction");
    TPELDANDatabase DB(nullptr);
    DB.SetDatabaseName("DB");
    DB.SetDirectory(Dir.Path());
    DB.Open();
    if (Outside) DB.StartTransaction();
    TPELDANQuery Q(nullptr);
    Q.SetDatabaseName("DB");
    Q.SetSQL(std::string(Outside ? "" : "START TRANSACTION; ") +
             "INSERT INTO t VALUES (10, 'ten'); INSERT INTO t VALUES (1, 'again')");
    EXPECT_EQ(ErrorCodeOf([&] { Q.Execute(); }), PELDAN_KEYVIOL);
    EXPECT_EQ(DB.InTransaction(), Outside);
    EXPECT_EQ(Rows("DB").size(), Outside ? 4u : 3u);
    if (DB.InTransaction()) DB.Rollback();
    EXPECT_EQ(Rows("DB").size(), 3u);
  }
}

TEST_F(PELDANQueryEngineTest, TheDatabaseAndTheProviderRunRealStatements) {
  TPELDANDatabase DB(nullptr);
  DB.SetDatabaseName("DB");
  DB.SetDirectory(Dir.Path());
  TPELDANParams Values(nullptr);
  Values.AddParam()->SetName("N");
  Values.AddParam()->SetName("I");
  // The value looks like SQL but travels as data, so it must be stored as it stands and delete
  // nothing. Its 20 characters just fill the NAME column.
  Values.Items(0)->SetAsString("'; DELETE FROM t; --");
  Values.Items(1)->SetAsInteger(2);
  // DB was never opened by hand, and Execute has to work all the same.
  EXPECT_EQ(DB.Execute("UPDATE t SET NAME = :N WHERE ID = :I", &Values), 1u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:one", "2:'; DELETE FROM t; --", "3:three"}));

  TPELDANTable T(nullptr);
  T.SetDatabaseName("DB");
  T.SetTableName("t");
  std::unique_ptr<TPELDANQuery> Result;
  // Passing a pointer asks for the result set as well as the count, and the caller then owns the
  // open query.
  EXPECT_EQ(T.ProviderExecuteStatement("SELECT * FROM t WHERE ID > 1", nullptr, &Result), 2u);
  ASSERT_TRUE(Result);
  EXPECT_TRUE(Result->Active());
  EXPECT_EQ(Result->RecordCount(), 2);
  // Closes the result before the DELETE runs on the same table.
  Result.reset();
  EXPECT_EQ(T.ProviderExecuteStatement("DELETE FROM t WHERE ID > 1", nullptr, nullptr), 2u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:one"}));
}

}  // namespace
}  // namespace peldan
