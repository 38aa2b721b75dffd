/*
 * Drives the query component against a stub SQL engine, so that its own work can be seen:
 * splitting a script, preparing and running the statements, transactions, events and clean-up.
 * Script is the shared state. A test sets failures, row counts or a plan in it beforehand and
 * afterwards reads the recorded calls from it. Table t is real, so a SELECT yields a cursor with
 * rows in it. Recorded calls pile up over a test, and where counts matter they are cleared or
 * counted on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/components/Abort.h"
#include "engine/components/DataSource.h"
#include "engine/components/ExceptionSink.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/ProviderSQL.h"
#include "engine/components/StringList.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/components/tests/StubStatement.h"

namespace peldan {
namespace {

using Strings = std::vector<std::string>;

// Each test gets its own directory and its own stub, so settings and recorded calls do not carry
// over.
class PELDANQueryTest : public ComponentLayerTest {
 protected:
  ostest::TTempDir Dir;
  stub::TStubEngine Stub;
  // A short name for the script inside Stub, declared after it. What a test sets here is what the
  // stub's statements follow.
  stub::TScript& Script = Stub.Script;

  // Table t: ID 1, 2, 3 named "one", "two", "three".
  void SetUp() override {
    ComponentLayerTest::SetUp();
    TPELDANTable T(nullptr);
    BindTable(T);
    T.FieldDefs().AddFieldDef("ID", TFieldType::ftInteger, 0, true);
    T.FieldDefs().AddFieldDef("NAME", TFieldType::ftString, 20);
    T.IndexDefs().AddIndexDef("", "ID", ixPrimary | ixUnique);
    T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    T.Open();
    const char* Names[] = {"one", "two", "three"};
    for (int I = 0; I < 3; ++I) AddRow(T, I + 1, Names[I]);
  }

  // Without a database name the directory itself serves as the database. A name such as "DB" goes
  // through the TPELDANDatabase the test has set up, which is needed to take part in its
  // transaction.
  void BindTable(TPELDANTable& T, std::string_view Database = {}) {
    T.SetDatabaseName(Database.empty() ? std::string_view(Dir.Path()) : Database);
    T.SetTableName("t");
  }
  void Bind(TPELDANQuery& Q, std::string_view SQL, std::string_view Database = {}) {
    Q.SetDatabaseName(Database.empty() ? std::string_view(Dir.Path()) : Database);
    Q.SetSQL(SQL);
  }
  // Also called from an OnExecute hook, where it gives a stub INSERT a real effect on the table.
  static void AddRow(TPELDANTable& T, int Id, std::string_view Name) {
    T.Append();
    T.FieldByName("ID")->SetAsInteger(Id);
    T.FieldByName("NAME")->SetAsString(Name);
    T.Post();
  }
  // Line and column of each prepare call so far, in order. Its size doubles as the number of
  // prepares.
  std::vector<std::pair<int, int>> PreparedAt() const {
    std::vector<std::pair<int, int>> Out;
    for (const auto& C : Script.Calls)
      if (C.What == "prepare") Out.emplace_back(C.Line, C.Column);
    return Out;
  }
  // The query holds nothing once it is closed and unprepared.
  void ExpectReleased(TPELDANQuery& Q) {
    EXPECT_FALSE(Q.Active());
    EXPECT_FALSE(Q.Prepared());
    // Nonzero flags mean that the query still holds its database, which a prepared statement does
    // even while the dataset is closed.
    EXPECT_EQ(Q.DatabaseFlags(), 0);
    // Live counts the handles of the whole stub, so a second query that is still prepared would
    // fail this check as well.
    EXPECT_EQ(Script.Live, 0) << "statement handles left";
  }
};

// Turns an engine error into its code and gives 0 if none was thrown. Other exceptions are let
// through, so they fail the test instead of passing for a code.
uint16_t ErrorCodeOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

TEST_F(PELDANQueryTest, AnUpdateAndASelectRunInOrderAndTheDatasetOpensOnTheSelect) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "UPDATE t SET NAME = 'x'; SELECT * FROM t");
  Script.RowsChanged = 5;
  Q.Execute();

  EXPECT_EQ(Script.Executed(), (Strings{"UPDATE t SET NAME = 'x'", "SELECT * FROM t"}));
  // The first statement takes 24 characters with its semicolon and one blank follows, so the
  // SELECT begins at column 26. The texts that are run no longer have the semicolon.
  EXPECT_EQ(PreparedAt(), (std::vector<std::pair<int, int>>{{1, 1}, {1, 26}}));
  EXPECT_EQ(Q.RowsAffected(), 5u + 3u) << "the SELECT adds its count";
  EXPECT_DOUBLE_EQ(Q.ExecutionTime(), 0.5);
  ASSERT_TRUE(Q.Active());
  // The dataset reads through the cursor of the statement, so that statement has to live as long
  // as the dataset is open.
  EXPECT_EQ(Q.Cursor(), Q.StatementHandle()->GetResultCursor());
  EXPECT_EQ(Q.RecordCount(), 3);
  EXPECT_EQ(Q.FieldByName("NAME")->AsString(), "one");
  EXPECT_EQ(Q.CurrentStatement().substr(0, 6), "UPDATE") << "the first statement is current again";
  EXPECT_EQ(Script.Live, 1) << "only the last statement stays prepared";

  Q.Close();
  ExpectReleased(Q);

  // Open runs the script the same way.
  Q.Open();
  // Two statements from Execute and two from Open, since the record goes on growing. Close gave up
  // the last statement, so the script runs again from its start.
  EXPECT_EQ(Script.Executed().size(), 4u);
  EXPECT_EQ(Q.RecordCount(), 3);
}

// RowsAfter tells the cases apart: 3 means that the insert of row 10 was rolled back with the
// script's own transaction, 4 that it is still there in the caller's.
TEST_F(PELDANQueryTest, AFailingScriptRollsBackOnlyTheTransactionItStarted) {
  const struct {
    const char* Case;
    bool StartedOutside;
    const char* SQL;
    const char* Fails;
    int RowsAfter;
  } Cases[] = {
      {"own transaction", false,
       "START TRANSACTION; INSERT INTO t VALUES (10); INSERT INTO t VALUES (11)", "(11)", 3},
      {"caller's transaction", true, "INSERT INTO t VALUES (10); INSERT INTO t VALUES (11)", "(11)",
       4},
      // A START TRANSACTION that fails started nothing, so the caller's stays.
      {"failed start", true, "INSERT INTO t VALUES (10); START TRANSACTION", "START", 4},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    // Declared before T and Q, which work through it by name, so that it is destroyed after them.
    TPELDANDatabase DB(nullptr);
    DB.SetDatabaseName("DB");
    DB.SetDirectory(Dir.Path());
    DB.Open();
    TPELDANTable T(nullptr);
    BindTable(T, "DB");
    T.Open();
    if (C.StartedOutside) DB.StartTransaction();
    Script.FailExecuting = {C.Fails};
    // Makes a successful INSERT add row 10 through T, within the same database and so within its
    // transaction. The statement meant to fail adds nothing.
    Script.OnExecute = [&](stub::TStubStatement&, const std::string& SQL) {
      if (SQL.rfind("INSERT", 0) == 0 && SQL.find(C.Fails) == std::string::npos)
        AddRow(T, 10, "new");
    };
    TPELDANQuery Q(nullptr);
    Bind(Q, C.SQL, "DB");
    EXPECT_EQ(ErrorCodeOf([&] { Q.Execute(); }), PELDAN_SQLEXEC);
    EXPECT_EQ(DB.InTransaction(), C.StartedOutside);
    // T was open during the whole run and a rollback may have removed a row under it, so it is
    // read again before counting.
    T.Refresh();
    EXPECT_EQ(T.RecordCount(), C.RowsAfter);
    ExpectReleased(Q);
    if (DB.InTransaction()) DB.Rollback();
    // The hook holds references to T and C, which end with this pass of the loop.
    Script.OnExecute = nullptr;
  }
}

// First answers the first error and Then any later one. With aaRetry the failing statement runs a
// second time and is then passed over, so "UPDATE fail" appears twice and "UPDATE c" still runs.
// Aborting raises EAbort and not the engine's error.
TEST_F(PELDANQueryTest, TheErrorHandlerContinuesAbortsOrRetries) {
  const struct {
    TAbortAction First, Then;
    Strings Executed;
    bool Aborts;
  } Cases[] = {
      {TAbortAction::aaContinue,
       TAbortAction::aaContinue,
       {"UPDATE a", "UPDATE fail", "UPDATE c"},
       false},
      {TAbortAction::aaAbort, TAbortAction::aaAbort, {"UPDATE a", "UPDATE fail"}, true},
      {TAbortAction::aaRetry,
       TAbortAction::aaContinue,
       {"UPDATE a", "UPDATE fail", "UPDATE fail", "UPDATE c"},
       false},
  };
  Script.FailExecuting = {"fail"};
  for (const auto& C : Cases) {
    // Executed gives all the calls recorded so far, so each case has to start from an empty list.
    Script.Calls.clear();
    TPELDANQuery Q(nullptr);
    Bind(Q, "UPDATE a; UPDATE fail; UPDATE c");
    int Errors = 0;
    Q.OnQueryError = [&](TPELDANQuery&, const std::exception& E, TAbortAction& Action) {
      EXPECT_NE(std::string(E.what()).find("stub failure"), std::string::npos);
      Action = ++Errors == 1 ? C.First : C.Then;
    };
    bool Aborted = false;
    try {
      Q.Execute();
    } catch (const EAbort&) {
      Aborted = true;
    }
    EXPECT_EQ(Aborted, C.Aborts);
    EXPECT_EQ(Script.Executed(), C.Executed);
    // Whether the script ended, skipped a statement or was aborted, the query stands at its first
    // statement again.
    EXPECT_EQ(Q.CurrentStatement().substr(0, 8), "UPDATE a");
    ExpectReleased(Q);
  }
}

TEST_F(PELDANQueryTest, StatementsArePreparedAtTheirPlaceInTheScript) {
  const struct {
    const char* SQL;
    std::vector<std::pair<int, int>> At;
  } Cases[] = {
      {"UPDATE a; UPDATE b; UPDATE c", {{1, 1}, {1, 11}, {1, 21}}},
      {"UPDATE a;\nUPDATE b;\n\n  UPDATE c", {{1, 1}, {2, 1}, {4, 3}}},
      // Blanks and comments after the last ";" are no further statement.
      {"UPDATE a; -- done\n  /* and\n over */  \n", {{1, 1}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    Script.Calls.clear();
    TPELDANQuery Q(nullptr);
    Bind(Q, C.SQL);
    Q.Execute();
    EXPECT_EQ(PreparedAt(), C.At);
    EXPECT_EQ(Q.CurrentStatement().substr(0, 8), "UPDATE a");
  }
}

TEST_F(PELDANQueryTest, ChangingTheTextClosesAndRebuildsTheParameters) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t WHERE ID = :ID AND NAME = :NAME");
  ASSERT_EQ(Q.Params().Count(), 2);
  // The text is kept as lines, and the last line also gets its line break.
  EXPECT_EQ(Q.CurrentStatement(), "SELECT * FROM t WHERE ID = ? AND NAME = ?\r\n");
  Q.Params().ParamByName("ID")->SetAsInteger(2);
  Q.Params().ParamByName("NAME")->SetAsString("two");
  Q.Open();
  // Taken while the query is open, to show below that setting an equal text neither closes it nor
  // prepares again.
  const size_t Prepares = PreparedAt().size();

  // The same text changes nothing.
  Q.SetSQL("SELECT * FROM t WHERE ID = :ID AND NAME = :NAME");
  EXPECT_TRUE(Q.Active());
  EXPECT_EQ(PreparedAt().size(), Prepares);

  // A different text closes and unprepares the query and then collects the parameters anew. ID is
  // in both texts and keeps 2, X is new and null, and NAME is gone.
  Q.SetSQL("SELECT * FROM t WHERE ID = :ID OR X = :X");
  EXPECT_FALSE(Q.Active());
  ExpectReleased(Q);
  ASSERT_EQ(Q.Params().Count(), 2);
  EXPECT_EQ(Q.Params().ParamByName("ID")->AsInteger(), 2) << "a remaining name keeps its value";
  EXPECT_TRUE(Q.Params().ParamByName("X")->IsNull());
  EXPECT_EQ(Q.Params().FindParam("NAME"), nullptr);

  // Without ParamCheck the parameters stay as they are.
  Q.ParamCheck = false;
  // The new marker OTHER is not collected here and the old X stays, so with ParamCheck off the
  // caller looks after the list.
  Q.SetSQL("SELECT * FROM t WHERE NAME = :OTHER");
  EXPECT_NE(Q.Params().FindParam("X"), nullptr);
  EXPECT_EQ(Q.Params().FindParam("OTHER"), nullptr);
}

TEST_F(PELDANQueryTest, MisuseAndFailuresLeaveNothingBehind) {
  TPELDANQuery Q(nullptr);
  Q.SetDatabaseName(Dir.Path());
  EXPECT_EQ(ErrorText([&] { Q.Execute(); }), "No SQL statement available");
  EXPECT_EQ(ErrorText([&] { Q.Open(); }), "No SQL statement available");
  EXPECT_EQ(ErrorText([&] { Q.Prepare(); }), "No SQL statement available");
  ExpectReleased(Q);

  // Open needs a final result, but runs the script first.
  Q.SetSQL("SELECT * FROM t; UPDATE t SET NAME = 'x'");
  // The last statement gives no cursor, so the dataset cannot open. This shows only after both
  // statements have run, and what they did is not undone by the error.
  EXPECT_EQ(ErrorText([&] { Q.Open(); }), "Error creating table handle");
  EXPECT_EQ(Script.Executed().size(), 2u);
  ExpectReleased(Q);

  // One failure while parsing, one while executing and one for a table that does not exist. Each
  // goes through Execute and through Open, which must report the same code and let go of
  // everything.
  const struct {
    const char* SQL;
    uint16_t Code;
  } Failures[] = {{"BOGUS t", PELDAN_SQLPARSE},
                  {"UPDATE fail", PELDAN_SQLEXEC},
                  {"SELECT * FROM missing", PELDAN_OSENOENT}};
  Script.FailExecuting = {"fail"};
  for (const auto& F : Failures) {
    SCOPED_TRACE(F.SQL);
    Q.SetSQL(F.SQL);
    EXPECT_EQ(ErrorCodeOf([&] { Q.Execute(); }), F.Code);
    ExpectReleased(Q);
    EXPECT_EQ(ErrorCodeOf([&] { Q.Open(); }), F.Code);
    ExpectReleased(Q);
  }

  // Without an SQL engine nothing runs.
  TQueryStatement::SetFactory(nullptr);
  Q.SetSQL("UPDATE t SET NAME = 'x'");
  EXPECT_EQ(ErrorCodeOf([&] { Q.Execute(); }), PELDAN_SQLEXEC);
  ExpectReleased(Q);
}

TEST_F(PELDANQueryTest, APreparedStatementTakesSettingsAndHoldsTheDatabaseUntilUnprepared) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t");
  // Both settings are made before Prepare and have to arrive with the prepare call.
  Q.RequestLive = true;
  Q.SetMaxRowCount(5);
  Q.Prepare();
  ASSERT_TRUE(Q.Prepared());
  EXPECT_NE(Q.DatabaseFlags(), 0);
  const stub::TCall* P = Script.LastCall("prepare");
  ASSERT_NE(P, nullptr);
  EXPECT_TRUE(P->RequestLive);
  EXPECT_EQ(P->MaxRowCount, 5);

  // Once a statement exists the new limit goes straight to it, and nothing is prepared again.
  Q.SetMaxRowCount(10);
  ASSERT_NE(Script.LastCall("maxrows"), nullptr);
  EXPECT_EQ(Script.LastCall("maxrows")->MaxRowCount, 10);
  EXPECT_EQ(Q.StatementHandle()->MaxRowCount(), 10);

  // The run uses the statement already prepared.
  Q.Open();
  EXPECT_EQ(PreparedAt().size(), 1u);
  EXPECT_TRUE(Q.CanModify()) << "a live result";
  EXPECT_EQ(ErrorText([&] { Q.Unprepare(); }),
            "データセットが開かれているため, この操作は実行できません");
  Q.Close();
  // Prepare was called by hand, so Unprepare is the call that gives the statement and the database
  // back. It is refused while the dataset is open, so Close comes first.
  Q.Unprepare();
  ExpectReleased(Q);
}

// Whether rows can be changed depends on both the result and the setting. A result that is not
// live blocks changes without turning ReadOnly on, so a later live result can be edited. ReadOnly
// set by the caller blocks even a live one.
TEST_F(PELDANQueryTest, AReadOnlyResultLeavesTheReadOnlySettingAlone) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t");
  Q.Open();
  EXPECT_FALSE(Q.CanModify());
  EXPECT_FALSE(Q.ReadOnly());
  EXPECT_EQ(ErrorText([&] { Q.SetReadOnly(true); }),
            "データセットが開かれているため, この操作は実行できません");
  Q.Close();

  Q.RequestLive = true;
  Q.Open();
  EXPECT_TRUE(Q.CanModify());
  Q.Close();
  Q.SetReadOnly(true);
  Q.Open();
  EXPECT_FALSE(Q.CanModify());
}

// All these handlers stay assigned for the whole table of cases, so an event missing from Fired
// was held back by the kind of statement. DELETE does not ask for data loss reports, for example,
// although OnDataLost has a handler.
TEST_F(PELDANQueryTest, EachKindServesItsOwnEventsWhileItRuns) {
  TPELDANQuery Q(nullptr);
  Strings Fired;
  auto Note = [&](const char* Name) { Fired.push_back(Name); };
  Q.OnQueryProgress = [&](TPELDANQuery&, uint16_t, bool&) { Note("query"); };
  Q.OnAlterProgress = [&](TPELDANDataSet&, uint16_t) { Note("alter"); };
  Q.OnIndexProgress = [&](TPELDANDataSet&, uint16_t) { Note("index"); };
  Q.OnDataLost = [&](TPELDANDataSet&, TDataLossCause, const std::string&, bool&, bool&) {
    Note("lost");
  };
  Q.OnVerifyProgress = [&](TPELDANDataSet&, const std::string&, uint16_t) { Note("verify"); };
  Q.OnVerifyLog = [&](TPELDANDataSet&, const std::string&) { Note("verifylog"); };
  Q.OnRepairLog = [&](TPELDANDataSet&, const std::string&) { Note("repairlog"); };
  Q.OnGetParams = [&](TPELDANQuery&) { Note("getparams"); };
  Q.BeforeExecute = [&](TPELDANQuery&) { Note("before"); };
  Q.AfterExecute = [&](TPELDANQuery&) { Note("after"); };
  // The three flags are what the query asks the engine to report. Fired is the exact order, with
  // "getparams" present only where the statement has a parameter.
  const struct {
    const char* SQL;
    Strings Fired;
    bool WantProgress, WantDataLost, WantLog;
  } Cases[] = {
      {"UPDATE t SET NAME = :N", {"getparams", "before", "query", "after"}, true, false, false},
      {"DELETE FROM t", {"before", "query", "after"}, true, false, false},
      {"ALTER TABLE t", {"before", "alter", "lost", "after"}, true, true, false},
      {"CREATE INDEX i ON t", {"before", "index", "lost", "after"}, true, true, false},
      {"VERIFY TABLE t", {"before", "verify", "verifylog", "after"}, true, false, true},
      // Without a progress handler nothing is wanted; the log is.
      {"REPAIR TABLE t", {"before", "repairlog", "after"}, false, false, true},
      {"DROP TABLE t", {"before", "after"}, false, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    Fired.clear();
    Bind(Q, C.SQL);
    // Gives the parameter a value and so a type; one of unknown type cannot be encoded.
    if (Q.Params().Count() > 0) Q.Params().Items(0)->SetAsString("x");
    Q.Execute();
    EXPECT_EQ(Fired, C.Fired);
    const stub::TCall* E = Script.LastCall("execute");
    EXPECT_EQ(E->WantProgress, C.WantProgress);
    EXPECT_EQ(E->WantDataLost, C.WantDataLost);
    EXPECT_EQ(E->WantLog, C.WantLog);
  }

  // A handler's exception cannot pass through the engine: it goes to the sink and the
  // statement goes on.
  std::vector<std::string> Sunk;
  SetDataSetExceptionSink([&](std::exception_ptr E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& X) {
      Sunk.push_back(X.what());
    }
  });
  Q.OnAlterProgress = [](TPELDANDataSet&, uint16_t) { throw std::runtime_error("handler"); };
  Bind(Q, "ALTER TABLE t");
  Q.Execute();
  // The sink refers to the local Sunk and is not tied to the query, so it must be removed before
  // the test ends.
  SetDataSetExceptionSink({});
  EXPECT_EQ(Sunk, Strings{"handler"});

  // Once the statement is done its callbacks are gone.
  Bind(Q, "SELECT * FROM t");
  Q.Execute();
  // The run itself may have fired events. Only those from the direct call below are of interest,
  // made on a handle that the open result keeps alive.
  Fired.clear();
  bool Abort = false;
  Q.StatementHandle()->DoQueryProgress(10, Abort);
  EXPECT_TRUE(Fired.empty());
}

TEST_F(PELDANQueryTest, TransfersRunOnTheOpenResult) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t");
  const std::string File = Dir / "out.txt";
  // A closed query has no cursor to export from, and a transfer does not run the SQL by itself.
  EXPECT_EQ(ErrorText([&] { Q.ExportTable(File, ',', false, nullptr, "", "", '.'); }),
            "データセットは閉じているため, この操作は実行できません");
  Q.Open();
  Q.ExportTable(File, ',', false, nullptr, "", "", '.');
  const std::string Text = ostest::ReadTextFile(File);
  // Three line breaks for three rows, so no heading line is written.
  EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 3) << Text;
  EXPECT_NE(Text.find("three"), std::string::npos) << Text;
}

TEST_F(PELDANQueryTest, ThePlanOfTheLastStatementIsKeptWhenWanted) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t");
  Script.PlanText = "SELECT\r\nfrom t";
  Q.Execute();
  EXPECT_EQ(Q.Plan().Count(), 0);
  // The stub has a plan ready, but the query does not ask for it unless PlanWanted is set.
  EXPECT_FALSE(Script.LastCall("execute")->WantPlan);
  Q.Close();
  Q.PlanWanted = true;
  Q.Execute();
  // The plan text is split at its line breaks into separate items.
  EXPECT_EQ(Q.Plan().Items(), (Strings{"SELECT", "from t"}));
}

// A parameter without a value of its own takes it from the master field of the same name, here ID.
// NAME was set by hand, so it keeps "fixed" even though the master has a NAME field too.
TEST_F(PELDANQueryTest, ADetailQueryFollowsItsMasterButKeepsBoundParameters) {
  TPELDANTable Master(nullptr);
  BindTable(Master);
  TDataSource Source(nullptr);
  Source.SetDataSet(&Master);
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t WHERE ID = :ID AND NAME = :NAME");
  Q.SetDataSource(&Source);
  Q.Params().ParamByName("NAME")->SetAsString("fixed");
  Master.Open();
  Q.Open();
  // Looks up the latest execution on each call, so the same lambda shows the new values after the
  // master has moved.
  auto Seen = [&] { return Script.LastCall("execute")->Params; };
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_EQ(Seen()[0].AsInt32(), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(Seen()[1].Value.data()), "fixed");

  Master.Next();
  EXPECT_TRUE(Q.Active());
  EXPECT_EQ(Script.Executed().size(), 2u) << "the master's move reran the query";
  EXPECT_EQ(Seen()[0].AsInt32(), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(Seen()[1].Value.data()), "fixed");
  // A value taken from the master must not count as bound, or the next move could no longer
  // replace it.
  EXPECT_FALSE(Q.Params().ParamByName("ID")->Bound());

  std::vector<TField*> MasterFields, DetailFields;
  Q.GetDetailLinkFields(MasterFields, DetailFields);
  // Both parameters name a master field and are listed in parameter order, NAME included although
  // its value is bound.
  ASSERT_EQ(MasterFields.size(), 2u);
  EXPECT_EQ(MasterFields[0], Master.FieldByName("ID"));
  ASSERT_EQ(DetailFields.size(), 2u);
  EXPECT_EQ(DetailFields[1], Q.FieldByName("NAME"));

  // The master going away leaves the query as it is; a link back to itself is refused.
  Master.Close();
  EXPECT_TRUE(Q.Active());
  TDataSource Own(nullptr);
  Own.SetDataSet(&Q);
  EXPECT_EQ(ErrorText([&] { Q.SetDataSource(&Own); }), "Circular data links are not allowed");
}

TEST_F(PELDANQueryTest, TheDatabaseRunsSQLThroughAQueryOfItsOwn) {
  TPELDANDatabase DB(nullptr);
  DB.SetDatabaseName("DB");
  DB.SetDirectory(Dir.Path());
  Script.RowsChanged = 7;
  TPELDANParams Values(nullptr);
  Values.AddParam()->SetName("N");
  Values.Items(0)->SetAsInteger(42);
  EXPECT_EQ(DB.Execute("UPDATE t SET ID = :N", &Values), 7u);
  EXPECT_EQ(Script.LastCall("execute")->Params.at(0).AsInt32(), 42);
  // A long text travels as a BLOB copy, which goes with the execution.
  Values.Items(0)->SetAsString(std::string(600, 'x'));
  EXPECT_EQ(DB.Execute("UPDATE t SET NAME = :N", &Values), 7u);
  EXPECT_EQ(Script.LastCall("execute")->Params.at(0).DataType, 3);
  // The data of a BLOB parameter starts with its length, so 600 here is the number of characters
  // and not a value.
  EXPECT_EQ(Script.LastCall("execute")->Params.at(0).AsInt32(), 600);
  // The query used for the run must be gone from the database, and its statement with it.
  EXPECT_EQ(DB.DataSetCount(), 0);
  EXPECT_EQ(Script.Live, 0);

  // A provider asking for the result set gets the query, open on it.
  TPELDANTable T(nullptr);
  BindTable(T, "DB");
  std::unique_ptr<TPELDANQuery> Result;
  // The SELECT counts its three rows; RowsChanged, still 7, applies to the DELETE below.
  EXPECT_EQ(T.ProviderExecuteStatement("SELECT * FROM t", nullptr, &Result), 3u);
  ASSERT_TRUE(Result);
  EXPECT_TRUE(Result->Active());
  // The result belongs to the query handed back, so T itself does not hold the database.
  EXPECT_EQ(T.DatabaseFlags(), 0);
  Result.reset();
  EXPECT_EQ(Script.Live, 0);
  EXPECT_EQ(T.ProviderExecuteStatement("DELETE FROM t", nullptr, nullptr), 7u);
}

// An empty answer means that there is no single table to name: a list, a join, another kind of
// statement or no text. Tables in a subselect do not count, quotes and brackets are taken off, and
// reading stops at the end of the first statement.
TEST(ProviderSQLTest, TheTableAndTheOrderAreReadFromTheText) {
  const struct {
    const char* SQL;
    const char* Table;
  } Tables[] = {
      {"SELECT * FROM t WHERE a = 1", "t"},
      {"select a, b from \"My Table\" x order by a", "My Table"},
      {"SELECT * FROM a, b", ""},
      {"SELECT * FROM a JOIN b ON a.x = b.x", ""},
      {"SELECT * FROM a WHERE x IN (SELECT y FROM b, c)", "a"},
      {"UPDATE [t 2] SET a = 1", "t 2"},
      {"INSERT INTO t VALUES (1)", "t"},
      {"DELETE FROM t; SELECT * FROM u", "t"},
      {"-- note\nSELECT * /* FROM x */ FROM t", "t"},
      {"CREATE TABLE t (a INTEGER)", ""},
      {"", ""},
  };
  for (const auto& C : Tables) EXPECT_EQ(GetTableNameFromSQL(C.SQL), C.Table) << C.SQL;
}

// The order is resolved against the fields of the open query, so ORDER BY 2 means its second
// field, NAME. Number 9 has no field and gives no index, as does a text without an order. A table
// prefix is dropped, and the ORDER BY inside a subselect is passed over.
TEST_F(PELDANQueryTest, TheProviderOrderComesFromTheOrderBy) {
  TPELDANQuery Q(nullptr);
  Bind(Q, "SELECT * FROM t");
  Q.Open();
  const struct {
    // A null Fields stands for no index at all. Desc names just the fields sorted downwards, so
    // "NAME DESC, ID" gives both fields but only NAME here.
    const char* SQL;
    const char* Fields;
    const char* Desc;
  } Orders[] = {
      {"SELECT * FROM t ORDER BY t.NAME DESC, ID", "NAME;ID", "NAME"},
      {"SELECT * FROM t ORDER BY 2 ASC", "NAME", ""},
      {"SELECT * FROM t WHERE ID IN (SELECT ID FROM u ORDER BY ID) ORDER BY \"NAME\"", "NAME", ""},
      {"SELECT * FROM t ORDER BY 9", nullptr, nullptr},
      {"SELECT * FROM t", nullptr, nullptr},
  };
  for (const auto& C : Orders) {
    SCOPED_TRACE(C.SQL);
    std::unique_ptr<TIndexDef> D = GetIndexForOrderBy(C.SQL, Q);
    if (!C.Fields) {
      EXPECT_EQ(D, nullptr);
      continue;
    }
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(D->Fields(), C.Fields);
    EXPECT_EQ(D->DescFields(), C.Desc);
  }
  EXPECT_EQ(Q.ProviderGetTableName(), "t");
  Q.ProviderSetCommandText("");
  EXPECT_TRUE(Q.Active()) << "an empty command text changes nothing";
}

}  // namespace
}  // namespace peldan
