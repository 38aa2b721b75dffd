#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// What every statement on a table a power cut left short answers until the table is repaired.
const char* const kCutRefusal =
    "ERROR 8961 Header information corrupt in the table 't' - records a crash cut off the end of "
    "its data file are still in its indexes; repair the table (REPAIR TABLE t)\n";

// Cuts t.dat of Folder after its Kept-th record, inside the next one.
void CutAfterRecord(const std::string& Folder, uint32_t Kept) {
  const std::string Data = Folder + "/t.dat";
  uint16_t Length = 0, Fields = 0;
  {
    std::ifstream In(Data, std::ios::binary);
    In.seekg(45).read(reinterpret_cast<char*>(&Length), 2);
    In.read(reinterpret_cast<char*>(&Fields), 2);
  }
  ASSERT_GT(Length, 5);
  std::filesystem::resize_file(Data, 512 + 768 * uintmax_t(Fields) + uintmax_t(Kept) * Length + 5);
}

// Autocommit inserts reach the disk unsynced, so a power cut can leave the data file shorter
// than its header's count: the run that meets it says on stderr that it was cut, and every run
// is refused with the repair named until REPAIR TABLE, after which the table answers with the
// whole records there.
TEST_F(ShellTest, ATableAPowerCutShortenedIsToldAndRefusedUntilRepaired) {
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
    EXPECT_EQ(R.Status, ExitStatementFailed);
    EXPECT_EQ(R.Out, kCutRefusal);
    EXPECT_NE(R.Err.find(std::string("pldsql: table t was ") + C.Told), std::string::npos) << R.Err;
    // Told once; refused until repaired.
    const TRun Again = Shell({Db(), "-e", "SELECT COUNT(*) FROM t"});
    EXPECT_EQ(Again.Out, kCutRefusal);
    EXPECT_EQ(Again.Err, "");
    EXPECT_EQ(Shell({Db(), "-e", "REPAIR TABLE t"}).Status, ExitOk);
    EXPECT_EQ(Shell({Db(), "-e", "SELECT COUNT(*) FROM t"}).Out,
              std::string("Count Of *\n") + C.Count + "\n(1 rows)\n");
  }
}

// pldsql in a process of its own, as a user runs it after another: nothing of an earlier run
// stays in its engine.
TRun ShellProcess(const std::vector<std::string>& Arguments) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return {};
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    const TRun R = Shell(Arguments);
    const std::string Bytes = R.Out + '\0' + R.Err;
    for (size_t Done = 0; Done < Bytes.size();) {
      const ssize_t N = write(Pipe[1], Bytes.data() + Done, Bytes.size() - Done);
      if (N <= 0) break;
      Done += size_t(N);
    }
    _exit(R.Status);
  }
  close(Pipe[1]);
  std::string Bytes;
  char Buffer[4096];
  for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Bytes.append(Buffer, size_t(N));
  close(Pipe[0]);
  int Status = 0;
  if (Pid > 0) waitpid(Pid, &Status, 0);
  TRun R;
  R.Status = Pid > 0 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  const size_t Zero = Bytes.find('\0');
  R.Out = Bytes.substr(0, Zero);
  R.Err = Zero == std::string::npos ? "" : Bytes.substr(Zero + 1);
  return R;
}

// A table a power cut left short, met by processes after the one that cut it: every statement
// by key, range, walk or join, read or write, is refused with the table and the repair named,
// never answered with index damage (8965) or a false duplicate (9729). Once REPAIR TABLE ran,
// each answers as the same statements do on a table that only ever held the records kept: MAX,
// a kept and a lost key, a new and a lost key inserted and then found by it, UPDATE and DELETE
// by key, ORDER BY each index.
TEST_F(ShellTest, ACutTableAnswersLaterProcessesRightOrRefusesUntilRepaired) {
  const struct {
    const char* Name;
    int Rows;
    int Kept;
    bool Text;
  } Cases[] = {{"3 rows cut to 1, integer keys", 3, 1, false},
               {"100 rows cut to 58, integer keys", 100, 58, false},
               {"3 rows cut to 1, text keys", 3, 1, true},
               {"100 rows cut to 58, text keys", 100, 58, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Key = [&](int N) {
      char Text[16];
      std::snprintf(Text, sizeof Text, C.Text ? "'k%03d'" : "%d", N);
      return std::string(Text);
    };
    // The second index orders the rows the other way round.
    auto Make = [&](int Rows) {
      std::string Script = std::string("CREATE TABLE t (k ") + (C.Text ? "VARCHAR(10)" : "INTEGER") +
                           ", v VARCHAR(60), PRIMARY KEY (k)); CREATE INDEX tv ON t (v);";
      for (int N = 1; N <= Rows; ++N)
        Script += " INSERT INTO t VALUES (" + Key(N) + ", 'v" + std::to_string(1000 - N) + "');";
      return Script;
    };
    const std::vector<std::string> Statements = {
        "SELECT MAX(k) FROM t",
        "SELECT v FROM t WHERE k = " + Key(1),
        "SELECT v FROM t WHERE k = " + Key(C.Rows),
        "INSERT INTO t VALUES (" + Key(C.Rows + 1) + ", 'new')",
        "SELECT v FROM t WHERE k = " + Key(C.Rows + 1),
        "INSERT INTO t VALUES (" + Key(C.Rows) + ", 'again')",
        "SELECT v FROM t WHERE k = " + Key(C.Rows),
        "UPDATE t SET v = 'changed' WHERE k = " + Key(1),
        "DELETE FROM t WHERE k = " + Key(C.Kept),
        "SELECT k, v FROM t ORDER BY k",
        "SELECT k, v FROM t ORDER BY v",
        "SELECT COUNT(*) FROM t a, t b WHERE a.k = b.k",
    };
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    ASSERT_EQ(ShellProcess({Db(), "-e", Make(C.Rows)}).Status, ExitOk);
    CutAfterRecord(Db(), uint32_t(C.Kept));

    const TRun First = ShellProcess({Db(), "-e", "SELECT COUNT(*) FROM t"});
    EXPECT_EQ(First.Out, kCutRefusal);
    EXPECT_NE(First.Err.find("pldsql: table t was cut from " + std::to_string(C.Rows) + " to " +
                             std::to_string(C.Kept) + " records"),
              std::string::npos)
        << First.Err;
    for (const std::string& S : Statements) {
      const TRun R = ShellProcess({Db(), "-e", S});
      EXPECT_EQ(R.Out, kCutRefusal) << S;
      EXPECT_EQ(R.Err, "") << S;
    }
    const TRun Repair = ShellProcess({Db(), "-e", "REPAIR TABLE t"});
    EXPECT_EQ(Repair.Status, ExitOk) << Repair.Out;

    const std::string Reference = Db() + "/reference";
    std::filesystem::create_directories(Reference);
    ASSERT_EQ(ShellProcess({Reference, "-e", Make(C.Kept)}).Status, ExitOk);
    for (const std::string& S : Statements) {
      const TRun Expected = ShellProcess({Reference, "-e", S});
      ASSERT_EQ(Expected.Status, ExitOk) << S << "\n" << Expected.Out;
      EXPECT_EQ(ShellProcess({Db(), "-e", S}).Out, Expected.Out) << S;
    }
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
