#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/sql/QueryStatement.h"
#include "engine/sql/tools/pldsql/Shell.h"
#include "engine/storage/tests/SharingTestUtil.h"
#include "engine/support/DataTypes.h"

namespace peldan::pldsql {
namespace {

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
  bool ReadInput = false;
};

TRun Shell(std::vector<std::string> Arguments, const std::string& Input = {}) {
  TRun R;
  R.Status = RunShell(
      Arguments,
      [&] {
        R.ReadInput = true;
        return Input;
      },
      [&](std::string_view Text) { R.Out += Text; }, R.Err);
  return R;
}

class ShellTest : public ::testing::Test {
 protected:
  testing_sharing::TSharingTempFolder Dir;
  std::string Db() const { return Dir.Path(); }
  std::string Slashed() const {
    std::string P = std::filesystem::path(Dir.Path()).lexically_normal().string();
    if (P.back() != '/') P += '/';
    return P;
  }
};

TEST_F(ShellTest, ExitStatusTellsHowTheRunWent) {
  const std::string Script = Db() + "/s.sql";
  std::ofstream(Script) << "START TRANSACTION;\nCOMMIT;\n";
  struct {
    std::vector<std::string> Arguments;
    int Status;
  } Cases[] = {
      {{Db(), Script}, ExitOk},
      {{Db(), "-e", "START TRANSACTION; ROLLBACK"}, ExitOk},
      {{"Memory", "-e", "COMMIT"}, ExitStatementFailed},
      {{Db(), "-e", "FOO; START TRANSACTION"}, ExitStatementFailed},
      {{}, ExitBadUse},
      {{"--max-rows"}, ExitBadUse},
      {{"--max-rows", "-2", Db()}, ExitBadUse},
      {{"--now", "2026-13-01 00:00:00", Db()}, ExitBadUse},
      {{"--bogus", Db()}, ExitBadUse},
      {{Db(), Script, "extra"}, ExitBadUse},
      {{Db(), Script, "-e", "COMMIT"}, ExitBadUse},
      {{Db() + "/missing", "-e", "COMMIT"}, ExitBadUse},
      {{Script, "-e", "COMMIT"}, ExitBadUse},
      {{Db(), Db() + "/missing.sql"}, ExitBadUse},
  };
  for (const auto& C : Cases) {
    std::string Shown;
    for (const auto& A : C.Arguments) Shown += A + " ";
    SCOPED_TRACE(Shown);
    const TRun R = Shell(C.Arguments);
    EXPECT_EQ(R.Status, C.Status) << R.Out << R.Err;
    EXPECT_EQ(R.Err.empty(), C.Status != ExitBadUse) << R.Err;
    EXPECT_FALSE(R.ReadInput);
  }
}

TEST_F(ShellTest, StandardInputIsTheScriptWithoutOne) {
  const TRun R = Shell({"--stop-on-error", Db()},
                       "\xEF\xBB\xBF"
                       "COMMIT;\nCOMMIT;\n");
  EXPECT_TRUE(R.ReadInput);
  EXPECT_EQ(R.Status, ExitStatementFailed);
  EXPECT_EQ(R.Out, "ERROR 11950 SQL execution error - No transaction in progress for " + Slashed() +
                       " database\n");
  // An empty input is an empty script.
  const TRun Empty = Shell({Db()}, "");
  EXPECT_EQ(Empty.Status, ExitOk);
  EXPECT_EQ(Empty.Out, "");
}

TEST_F(ShellTest, ErrorsCarryScriptPositions) {
  const TRun R = Shell({Db(), "-e", "START TRANSACTION; ROLLBACK;\n\n  DROP VIEW v;"});
  EXPECT_EQ(R.Out,
            "(0 rows affected)\n(0 rows affected)\n"
            "ERROR 11949 SQL parsing error - Expected TABLE or INDEX but instead found VIEW in SQL "
            "statement at line 3, column 8\n");
}

TEST_F(ShellTest, ATransactionLeftOpenIsRolledBack) {
  const TRun R = Shell({Db(), "-e", "START TRANSACTION"});
  EXPECT_EQ(R.Status, ExitOk);
  // The next run finds no transaction, and may start its own.
  EXPECT_EQ(Shell({Db(), "-e", "START TRANSACTION; COMMIT"}).Status, ExitOk);
}

// Autocommit inserts reach the disk unsynced, so a power cut can leave the data file shorter
// than its header's count: the table still answers, with the whole records there, and the run
// says on stderr that it was cut.
TEST_F(ShellTest, ATableAPowerCutShortenedAnswersAndTheCutIsTold) {
  const struct {
    uintmax_t Cut;
    const char* Count;
    const char* Told;
  } Cases[] = {{1, "2", "cut from 3 to 2 records"},
               {100, "2", "cut from 3 to 2 records"},
               {300, "1", "cut from 3 to 1 records"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Cut);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    ASSERT_EQ(Shell({Db(), "-e",
                     "CREATE TABLE t (id INTEGER, v VARCHAR(200), PRIMARY KEY (id)); "
                     "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); "
                     "INSERT INTO t VALUES (3, 'c')"})
                  .Status,
              ExitOk);
    const std::string Data = Db() + "/t.dat";
    std::filesystem::resize_file(Data, std::filesystem::file_size(Data) - C.Cut);
    const TRun R = Shell({Db(), "-e", "SELECT COUNT(*) FROM t"});
    EXPECT_EQ(R.Status, ExitOk);
    EXPECT_EQ(R.Out, std::string("Count Of *\n") + C.Count + "\n(1 rows)\n");
    EXPECT_NE(R.Err.find(std::string("pldsql: table t was ") + C.Told), std::string::npos) << R.Err;
    // Told once: the next run finds the table as the cut left it.
    EXPECT_EQ(Shell({Db(), "-e", "SELECT COUNT(*) FROM t"}).Err, "");
  }
}

TEST_F(ShellTest, DirectivesSetTheRunAndBadOnesFail) {
  struct {
    std::string_view Line;
    const char* Error;  // nullptr: it succeeds silently
  } Cases[] = {
      {".plan off", nullptr},
      {".live on", nullptr},
      {".maxrows -1", nullptr},
      {".maxrows 10", nullptr},
      {".param clear", nullptr},
      {".param 1 INTEGER 5", nullptr},
      {".param 2 varchar some text", nullptr},
      {".param 3 TIMESTAMP 2026-01-02 03:04:05.006", nullptr},
      {".param 4 BLOB 0x00ff", nullptr},
      {".param 5 BCD -12.50", nullptr},
      {".param 1023 NULL", nullptr},
      {".plan maybe", "ERROR 0 .plan takes on or off"},
      {".maxrows -2", "ERROR 0 .maxrows takes a number from -1 up"},
      {".param 0 INTEGER 1", "ERROR 0 .param takes a position from 1 to 1023 or clear"},
      {".param 1", "ERROR 0 .param 1 needs a type"},
      {".param 1 INTEGER 99999999999", "ERROR 0 Invalid INTEGER value 99999999999"},
      {".param 1 DATE 2026-02-30", "ERROR 0 Invalid DATE value 2026-02-30"},
      {".param 1 BLOB abc", "ERROR 0 Invalid BLOB value abc"},
      {".param 1 TEXT x", "ERROR 0 Unknown parameter type TEXT"},
      {".quit", "ERROR 0 Unknown directive .quit"},
      // Bytes the script carries are shown escaped, as in a row, so an error stays one line.
      {std::string_view(".param 1 INTEGER 1\0 2", 21), "ERROR 0 Invalid INTEGER value 1\\x00 2"},
      {".param 1 DATE 2026\x01\x7F", "ERROR 0 Invalid DATE value 2026\\x01\\x7F"},
      {".param 1 BLOB x\ty", "ERROR 0 Invalid BLOB value x\\ty"},
      {".foo\x1B[2Jbar", "ERROR 0 Unknown directive .foo\\x1B[2Jbar"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Line);
    const TRun R = Shell({Db(), "-e", std::string(C.Line) + "\nSTART TRANSACTION;ROLLBACK"});
    const std::string Counts = "(0 rows affected)\n(0 rows affected)\n";
    EXPECT_EQ(R.Out, C.Error ? std::string(C.Error) + "\n" + Counts : Counts);
    EXPECT_EQ(R.Status, C.Error ? ExitStatementFailed : ExitOk);
  }
}

// A statement that logs while it runs, as VERIFY TABLE does, and has a plan.
class TLoggingStatement : public TQueryStatement {
 public:
  using TQueryStatement::TQueryStatement;
  void PrepareStatement(std::string_view, int32_t, int32_t) override {
    Kind = TStatementKind::skVerifyTable;
  }
  void ExecuteStatement(TDataCursor*& Result, uint16_t, const TFieldDefinition*, const uint8_t*,
                        uint32_t, bool WantPlan, std::string& Plan, bool, bool,
                        bool WantLog) override {
    Result = nullptr;
    if (WantLog) DoLog("table t\r\nverified");
    RowsAffected = 2;
    Plan = WantPlan ? "plan one\r\nplan two" : "";
  }
  void SaveResult(std::string_view, std::string_view, bool) override {}
  TDataCursor* GetResultCursor() override { return nullptr; }
  void FreeResources() override {}
};

TEST_F(ShellTest, LogLinesComeBeforeTheCountAndThePlanAfterIt) {
  TQueryStatement::SetFactory(
      [](TDataDirectory& F) { return std::make_unique<TLoggingStatement>(F); });
  struct TReset {
    ~TReset() { TQueryStatement::SetFactory(nullptr); }
  } Reset;
  const TRun R = Shell({"--plan", Db(), "-e", "VERIFY TABLE t"});
  EXPECT_EQ(R.Status, ExitOk);
  EXPECT_EQ(R.Out, "LOG table t\nverified\n(2 rows affected)\nplan one\nplan two\n");
}

TEST(ParamValueTest, ValuesReadIntoRecordBytes) {
  TParamValue P;
  std::string Error;
  ASSERT_TRUE(ParseParamValue("VARCHAR", std::string_view("  "), P, Error));
  EXPECT_TRUE(P.IsNull);
  ASSERT_TRUE(ParseParamValue("VARCHAR", std::string_view(" a "), P, Error));
  EXPECT_EQ(P.DataType, dtString);
  EXPECT_EQ(P.Bytes, (std::vector<uint8_t>{' ', 'a', ' ', 0}));
  // 513 bytes is a memo; 512 is still a string.
  ASSERT_TRUE(ParseParamValue("VARCHAR", std::string(512, 'x'), P, Error));
  EXPECT_EQ(P.DataType, dtString);
  ASSERT_TRUE(ParseParamValue("VARCHAR", std::string(513, 'x'), P, Error));
  EXPECT_EQ(P.DataType, dtBlob);
  EXPECT_EQ(P.SubType, stMemo);
  EXPECT_TRUE(P.Blob);
  ASSERT_TRUE(ParseParamValue("BCD", std::string_view("-0.250"), P, Error));
  EXPECT_EQ(P.Scale, 3);
  ASSERT_TRUE(ParseParamValue("BOOLEAN", std::string_view("true"), P, Error));
  EXPECT_EQ(P.Bytes, (std::vector<uint8_t>{1, 0}));
  ASSERT_TRUE(ParseParamValue("SMALLINT", std::nullopt, P, Error));
  EXPECT_TRUE(P.IsNull);
  EXPECT_EQ(P.DataType, dtSmallInt);
  for (const char* Bad : {"1.5", "", "x"}) {
    P = {};
    EXPECT_EQ(ParseParamValue("WORD", std::string_view(Bad), P, Error), *Bad == 0) << Bad;
  }
  EXPECT_FALSE(ParseParamValue("SMALLINT", std::string_view("32768"), P, Error));
  EXPECT_FALSE(ParseParamValue("TIME", std::string_view("24:00:00"), P, Error));
  EXPECT_FALSE(ParseParamValue("BCD", std::string_view("1.2.3"), P, Error));
}

}  // namespace
}  // namespace peldan::pldsql
