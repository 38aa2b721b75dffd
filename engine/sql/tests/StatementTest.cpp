/*
 * Exercises SQL statement handles through their life: preparing text, binding parameter values,
 * executing, and freeing. Tests either pass text to Run or take a statement from NewStatement and
 * drive it step by step, then compare the code and message that ErrorOf hands back. The
 * transaction state of Folder carries over from one statement to the next within a test, so the
 * order of statements is part of what is checked. BindingTest adds hand-built markers, definitions
 * and a record buffer, so that binding can be tested apart from the grammar. The last tests cover
 * rights checks, the factory for remote folders, the order of freeing, and random text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "engine/expr/ExpToken.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/Clock.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::SqlTest;

// Shared by the cases that fail at the first word: an unknown word is reported after this list,
// empty text before any word is found.
const std::string Keywords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

// Positions are one-based and point at the offending word, as in DROP VIEW, where VIEW starts at
// column 6. When the text ends too soon, the position is one past its end: START TRANSACTION WITH
// has 22 characters, so the missing table name is reported at column 23.
TEST_F(SqlTest, TheDispatcherNamesWhatItExpectedAndWhere) {
  struct {
    const char* SQL;
    int Line;
    std::string Message;
  } Cases[] = {
      {"DROP VIEW v", 1,
       "SQL parsing error - Expected TABLE or INDEX but instead found VIEW in SQL statement at "
       "line 1, column 6"},
      {"FOO", 1,
       "SQL parsing error - Expected " + Keywords +
           " but instead found FOO in SQL statement at line 1, column 1"},
      {"FOO", 3,
       "SQL parsing error - Expected " + Keywords +
           " but instead found FOO in SQL statement at line 3, column 1"},
      {"\n  create view", 1,
       "SQL parsing error - Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found view in "
       "SQL statement at line 2, column 10"},
      {"START WORK", 1,
       "SQL parsing error - Expected TRANSACTION but instead found WORK in SQL statement at line "
       "1, column 7"},
      {"ALTER VIEW x", 1,
       "SQL parsing error - Expected TABLE but instead found VIEW in SQL statement at line 1, "
       "column 7"},
      {"", 1, "SQL parsing error - Missing " + Keywords + " in SQL statement at line 1, column 1"},
      {"(COMMIT)", 1,
       "SQL parsing error - Expected SELECT but instead found COMMIT in SQL statement at line 1, "
       "column 2"},
      // Past the keywords the statement names itself.
      {"commit work please", 1,
       "SQL parsing error - Expected end of statement but instead found please in COMMIT SQL "
       "statement at line 1, column 13"},
      {"START TRANSACTION WITH", 1,
       "SQL parsing error - Missing table name in START TRANSACTION SQL statement at line 1, "
       "column 23"},
      {"OPTIMIZE TABLE t ON 'i'", 1,
       "SQL parsing error - Expected index name but instead found 'i' in OPTIMIZE TABLE SQL "
       "statement at line 1, column 21"},
      {"empty table t x", 1,
       "SQL parsing error - Expected end of statement but instead found x in EMPTY TABLE SQL "
       "statement at line 1, column 15"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    const auto [Code, Text] = ErrorOf([&] { Run(C.SQL, false, C.Line, 1); });
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_EQ(Text, C.Message);
  }
}

// The five texts run against one folder and depend on their order: start, commit, start, rollback,
// start. Each COMMIT or ROLLBACK needs the transaction opened just before it, and the last START
// leaves one open for the final check. Whatever follows the semicolon is not parsed, or the second
// text would fail.
TEST_F(SqlTest, StatementsParseInAnyCaseAndEndAtTheirSemicolon) {
  for (const char* SQL : {"start transaction", "Commit Work Flush; and then anything at all",
                          "START TRANSACTION;", "rollback work  -- done\n", "START TRANSACTION"}) {
    SCOPED_TRACE(SQL);
    EXPECT_EQ(ErrorOf([&] { Run(SQL); }).first, 0);
  }
  EXPECT_TRUE(Folder->InTransaction());
}

TEST_F(SqlTest, TransactionStatementsCheckTheFolderState) {
  const std::string Db = DatabaseText();
  // The expected messages below are built from this text, so its shape is checked first; an empty
  // name would let them match without naming a database.
  ASSERT_FALSE(Db.empty());
  ASSERT_EQ(Db.back(), '/');
  for (const char* SQL : {"COMMIT", "ROLLBACK"}) {
    const auto [Code, Text] = ErrorOf([&] { Run(SQL); });
    EXPECT_EQ(Code, PELDAN_SQLEXEC);
    EXPECT_EQ(Text, "SQL execution error - No transaction in progress for " + Db + " database");
  }
  // The first START must succeed so that the second one meets an open transaction and fails on
  // execution, not on parsing.
  Run("START TRANSACTION");
  const auto [Code, Text] = ErrorOf([&] { Run("START TRANSACTION"); });
  EXPECT_EQ(Code, PELDAN_SQLEXEC);
  EXPECT_EQ(Text, "SQL execution error - Transaction already in progress for " + Db + " database");
  // The first transaction stays open until it ends.
  EXPECT_TRUE(Folder->InTransaction());
  Run("COMMIT FLUSH");
  EXPECT_FALSE(Folder->InTransaction());
  Run("START TRANSACTION");
  Run("ROLLBACK WORK");
  EXPECT_FALSE(Folder->InTransaction());
}

TEST_F(SqlTest, StartTransactionWithTablesRestrictsIt) {
  MakeIntegerTable("a", {1});
  MakeIntegerTable("b", {2});
  TLocalQueryStatement* S = NewStatement();
  // Brackets only quote the name: [b] arrives in the table list as plain b, in the order written.
  S->PrepareStatement("START TRANSACTION WITH a, [b]", 1, 1);
  ASSERT_NE(S->Query()->TransactionTables, nullptr);
  EXPECT_EQ(*S->Query()->TransactionTables, (std::vector<std::string>{"a", "b"}));
  TDataCursor* Cursor = nullptr;
  std::string Plan;
  // Preparing only fills in the table list; the transaction is opened here, and the list is what
  // makes it restricted.
  S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  EXPECT_TRUE(Folder->InTransaction());
  EXPECT_TRUE(Folder->RestrictedTransaction());
  TQueryStatement::Destroy(S);
  Run("ROLLBACK");
  // A table that does not exist fails the statement and starts nothing.
  EXPECT_NE(ErrorOf([&] { Run("START TRANSACTION WITH missing"); }).first, 0);
  EXPECT_FALSE(Folder->InTransaction());
}

TEST_F(SqlTest, ThePlanOfATopStatementHasHeaderAndFooter) {
  // The footer's seconds come from the tick count: held still, so a slow build reads 0 too.
  struct TStillTicks : TOSClock {
    // Start and end of the execution read the same tick, so the elapsed time in the footer is 0
    // however long the statement takes.
    uint32_t TickCount() override { return 1000; }
    double UtcDateTime() override { return 45000.0; }
  } Still;
  // The clock is shared beyond this test, so the previous one is kept and restored by PutBack.
  // PutBack is declared after Still and is therefore destroyed first, which means the engine never
  // holds a pointer to a dead clock, even when an assertion leaves the test early.
  TOSClock* Previous = SetOSClock(&Still);
  struct TPutBack {
    TOSClock* Clock;
    ~TPutBack() { SetOSClock(Clock); }
  } PutBack{Previous};
  const std::string Eq(80, '=');
  EXPECT_EQ(Run("START TRANSACTION", true),
            Eq + "\r\nSQL statement (Executed with 4.30 Build 2)\r\n" + Eq +
                "\r\n\r\nSTART TRANSACTION\r\n\r\n" + Eq + "\r\n>>>>> 0 rows affected in " +
                "0 seconds\r\n" + Eq);
  // Trailing blanks go; without a wish for a plan there is none.
  const std::string Plan = Run("ROLLBACK  -- undo \r\n  ", true);
  // Only the blanks and the line break at the very end are cut. The two blanks before the comment
  // and the comment itself stay in the plan as written.
  EXPECT_NE(Plan.find("\r\n\r\nROLLBACK  -- undo\r\n\r\n"), std::string::npos) << Plan;
  // COMMIT needs an open transaction, or the next check would meet an execution error instead of
  // an empty plan.
  Run("START TRANSACTION");
  EXPECT_EQ(Run("COMMIT", false), "");
}

TEST_F(SqlTest, TextThatDoesNotConvertIsAParseError) {
  // Not UTF-8, and a character with no CP932 form.
  for (const char* SQL : {"COMMIT \xFF", "COMMIT -- \xF0\x9F\x98\x80"}) {
    const auto [Code, Text] = ErrorOf([&] { Run(SQL, false, 4, 2); });
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_NE(Text.find("at line 4, column 2"), std::string::npos) << Text;
  }
  // A zero byte would cut the statement short: it is refused where it stands.
  const auto [Code, Text] =
      ErrorOf([&] { Run(std::string("COMMIT\r\n  \0 WORK", 14), false, 2, 5); });
  EXPECT_EQ(Code, PELDAN_SQLPARSE);
  EXPECT_EQ(Text,
            "SQL parsing error - Invalid character #0 found in SQL statement at line 3, column 3");
  // Japanese text converts.
  EXPECT_EQ(ErrorOf([&] { Run("COMMIT -- \xE3\x81\x82"); }).second,
            "SQL execution error - No transaction in progress for " + DatabaseText() + " database");
}

// One handle goes through failure and success in turn: a failed preparation leaves nothing to
// execute, yet the same handle can be prepared again afterwards and works.
TEST_F(SqlTest, TheHandleKeepsItsSettingsAndRefusesToRunUnprepared) {
  TLocalQueryStatement* S = NewStatement();
  TDataCursor* Cursor = nullptr;
  std::string Plan;
  EXPECT_EQ(ErrorOf([&] {
              S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
            }).first,
            PELDAN_SQLEXEC);
  // Nor after a preparation that failed past the statement's keywords.
  EXPECT_EQ(ErrorOf([&] { S->PrepareStatement("START TRANSACTION now", 1, 1); }).first,
            PELDAN_SQLPARSE);
  EXPECT_EQ(ErrorOf([&] {
              S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
            }).first,
            PELDAN_SQLEXEC);
  EXPECT_FALSE(Folder->InTransaction());
  // Set before preparing, to show that the 7 is not carried into a START TRANSACTION: its limit
  // reads -1 after preparation.
  S->SetMaxRowCount(7);
  S->PrepareStatement("START TRANSACTION", 1, 1);
  EXPECT_EQ(S->Kind, TStatementKind::skStartTransaction);
  // Only a SELECT keeps a row limit; a later change reaches the prepared statement.
  EXPECT_EQ(S->Query()->MaxRowCount, -1);
  EXPECT_TRUE(S->Query()->LiveResultRequested);
  S->SetMaxRowCount(9);
  EXPECT_EQ(S->Query()->MaxRowCount, 9);
  EXPECT_EQ(S->GetResultCursor(), nullptr);
  EXPECT_EQ(S->TargetTableName, "");
  EXPECT_EQ(S->ParamCount, 0);
  // No result cursor exists after preparing a START TRANSACTION, so there is nothing to save and
  // the call fails as an execution error.
  EXPECT_EQ(ErrorOf([&] { S->SaveResult("", "copy", false); }).first, PELDAN_SQLEXEC);
  TQueryStatement::Destroy(S);
}

// ---- parameters

class BindingTest : public SqlTest {
 protected:
  // COMMIT has no parameters of its own, so the three nodes added here are the only markers. Each
  // starts as the integer -1, a value that no test binds, so reading -1 later proves that a marker
  // was left untouched.
  void SetUp() override {
    SqlTest::SetUp();
    S = NewStatement();
    S->PrepareStatement("COMMIT", 1, 1);
    // Markers as the grammar would report them.
    for (auto& N : Nodes) {
      N = std::make_unique<TExpToken>();
      N->DataType = dtInteger;
      N->SetDataSize(4);
      const int32_t Old = -1;
      std::memcpy(N->Value(), &Old, 4);
      S->AddParameterNode(*N);
    }
  }
  // The nodes belong to the fixture and the statement was given references to them, so the
  // statement is destroyed here, before the fixture's members go.
  void TearDown() override { TQueryStatement::Destroy(S); }

  // One definition of the value at the record's end.
  void Add(uint8_t Type, uint8_t SubType, const void* Value, uint16_t Size, bool HasValue = true) {
    // Offset points at the flag byte that says whether there is a value; the value itself starts
    // one byte later. A 2-byte integer at offset 0 therefore takes 3 bytes, and the next field
    // starts at offset 3. The value's bytes are written even when HasValue is false, so the layout
    // does not change for nulls.
    TFieldDefinition D{};
    D.FieldNo = static_cast<uint16_t>(Definitions.size() + 1);
    D.DataType = Type;
    D.SubType = SubType;
    D.PhysicalSize = Size;
    D.Offset = static_cast<uint16_t>(Record.size());
    Definitions.push_back(D);
    Record.push_back(HasValue ? 1 : 0);
    const auto* B = static_cast<const uint8_t*>(Value);
    Record.insert(Record.end(), B, B + Size);
  }
  // The record holds only an 8-byte slot, the length followed by a handle; the bytes stay in the
  // TBlobCopy. Copies keeps that object alive until the bind, and a nonzero Handle replaces the
  // real one so that a test can name a copy that is not there.
  void AddBlob(uint8_t SubType, const std::string& Bytes, uint32_t Handle = 0) {
    Copies.push_back(std::make_unique<TBlobCopy>(std::vector<uint8_t>(Bytes.begin(), Bytes.end())));
    uint32_t Slot[2] = {static_cast<uint32_t>(Bytes.size()),
                        Handle ? Handle : static_cast<uint32_t>(Copies.back()->Handle())};
    Add(dtBlob, SubType, Slot, 8);
  }
  // Pointers are taken afresh on each call because both vectors may have moved as fields were
  // added.
  void Bind(uint16_t Count) {
    S->BindParameters(Count, Definitions.data(), Record.data(),
                      static_cast<uint32_t>(Record.size()));
  }
  int32_t IntegerOf(int I) {
    int32_t V;
    std::memcpy(&V, Nodes[I]->Value(), 4);
    return V;
  }

  TLocalQueryStatement* S = nullptr;
  std::unique_ptr<TExpToken> Nodes[3];
  std::vector<TFieldDefinition> Definitions;
  std::vector<uint8_t> Record;
  std::vector<std::unique_ptr<TBlobCopy>> Copies;
};

// Four values meet three markers, so the surplus 99 is dropped without an error. Each marker takes
// on the type and size of its value, whatever it held before.
TEST_F(BindingTest, ValuesGoIntoTheMarkersInOrder) {
  const int16_t Small = 12;
  Add(dtSmallInt, 0, &Small, 2);
  AddBlob(stMemo, "");
  const double F = 2.5;
  Add(dtFloat, 0, &F, 8, false);
  const int32_t Surplus = 99;
  Add(dtInteger, 0, &Surplus, 4);
  Bind(4);
  EXPECT_EQ(Nodes[0]->DataType, dtSmallInt);
  EXPECT_EQ(Nodes[0]->DataSize(), 2);
  EXPECT_EQ(Nodes[0]->IsNull, 0);
  // An empty memo is its terminating zero.
  EXPECT_EQ(Nodes[1]->DataType, dtBlob);
  EXPECT_EQ(Nodes[1]->DataSize(), 1);
  EXPECT_EQ(Nodes[1]->Value()[0], 0);
  EXPECT_EQ(Nodes[2]->DataType, dtFloat);
  EXPECT_EQ(Nodes[2]->IsNull, 1);
}

// Two values for three markers is no error either. A BLOB with subtype 0 gets no terminating zero,
// so its three bytes give a size of 3, where the empty memo gives 1.
TEST_F(BindingTest, MarkersBeyondTheCountKeepTheirValues) {
  const int32_t V = 5;
  Add(dtInteger, 0, &V, 4);
  AddBlob(0, "\x01\x02\x03");
  Bind(2);
  EXPECT_EQ(IntegerOf(0), 5);
  EXPECT_EQ(Nodes[1]->DataSize(), 3);
  EXPECT_EQ(std::memcmp(Nodes[1]->Value(), "\x01\x02\x03", 3), 0);
  EXPECT_EQ(IntegerOf(2), -1);
}

// Only the second definition is spoiled, yet the first marker must still read -1: all definitions
// are checked before any value is written. The intact record is 10 bytes, with the second field at
// offset 5.
TEST_F(BindingTest, ABadDefinitionBindsNothing) {
  const int32_t V = 5;
  struct {
    const char* What;
    std::function<void(TFieldDefinition&)> Spoil;
  } Cases[] = {
      {"offset past the record", [](TFieldDefinition& D) { D.Offset = 60000; }},
      {"size past the record", [](TFieldDefinition& D) { D.PhysicalSize = 400; }},
      {"unknown type", [](TFieldDefinition& D) { D.DataType = 40; }},
      {"wrong fixed size", [](TFieldDefinition& D) { D.PhysicalSize = 3; }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Definitions.clear();
    Record.clear();
    Add(dtInteger, 0, &V, 4);
    Add(dtInteger, 0, &V, 4);
    C.Spoil(Definitions[1]);
    const auto [Code, Text] = ErrorOf([&] { Bind(2); });
    EXPECT_EQ(Code, PELDAN_SQLEXEC);
    // The expected text has 41 characters, so comparing 42 also demands that nothing follows the
    // number; a message about parameter 20 would not match.
    EXPECT_EQ(Text.substr(0, 42), "SQL execution error - Invalid parameter 2");
    EXPECT_EQ(IntegerOf(0), -1);
  }
}

// A prepared statement binds the same definitions row after row; a pass before counts for
// nothing once a definition, the record's size or a BLOB's copy changed.
TEST_F(BindingTest, ADefinitionThatPassedIsCheckedAgainWhenItChanges) {
  const int32_t V = 5;
  struct {
    const char* What;
    std::function<void()> Spoil;
  } Cases[] = {
      {"record cut short", [this] { Record.pop_back(); }},
      {"offset past the record", [this] { Definitions[1].Offset = 60000; }},
      {"wrong fixed size", [this] { Definitions[1].PhysicalSize = 3; }},
      {"unknown type", [this] { Definitions[1].DataType = 40; }},
      {"BLOB copy gone", [this] { Copies.clear(); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Definitions.clear();
    Record.clear();
    Add(dtInteger, 0, &V, 4);
    if (std::string(C.What) == "BLOB copy gone")
      AddBlob(0, "abc");
    else
      Add(dtInteger, 0, &V, 4);
    // Binding twice lets the definitions pass and then be met again unchanged, so that the
    // spoiling below hits the state a repeated bind would rely on.
    Bind(2);
    Bind(2);
    C.Spoil();
    EXPECT_EQ(ErrorOf([&] { Bind(2); }).second.substr(0, 42),
              "SQL execution error - Invalid parameter 2");
  }
}

TEST_F(BindingTest, ABlobHandleMustNameALiveCopy) {
  const int32_t V = 5;
  Add(dtInteger, 0, &V, 4);
  AddBlob(0, "abc", 0x7FFFFFF0);
  EXPECT_EQ(ErrorOf([&] { Bind(2); }).second.substr(0, 42),
            "SQL execution error - Invalid parameter 2");
  EXPECT_EQ(IntegerOf(0), -1);
  // A length longer than the copy is refused too.
  Definitions.pop_back();
  // Takes the BLOB's slot off the record again: the integer before it uses one flag byte and four
  // value bytes, hence offset plus 5.
  Record.resize(Definitions.back().Offset + 5);
  AddBlob(0, "abc");
  const uint32_t Long = 4;
  // Overwrites the length word, the first half of the slot just behind the flag byte. It now
  // claims 4 bytes of a copy that holds 3, while the handle is still good.
  std::memcpy(&Record[Definitions.back().Offset + 1], &Long, 4);
  EXPECT_EQ(ErrorOf([&] { Bind(2); }).first, PELDAN_SQLEXEC);
}

// ---- rights and remote folders

class FakeServerSide : public TSessionServerSide {
 public:
  // The fake refuses nothing and only notes each right it is asked for, in order.
  std::vector<int> Asked;
  bool GetDatabaseDirectory(const std::string&, std::string&) override { return false; }
  uint32_t GetDatabaseRights(const std::string&) override { return 0; }
  void CheckDatabaseRight(TSessionFolder&, uint8_t Right) override { Asked.push_back(Right); }
};

TEST_F(SqlTest, AServerSideSessionIsAskedTheRightOfEachKind) {
  auto Fake = std::make_unique<FakeServerSide>();
  // Ownership moves to the session on the next line, so this plain pointer is the way to read the
  // recorded rights. It must not be used once the session's server side is replaced.
  FakeServerSide* F = Fake.get();
  Session.SetServerSide(std::move(Fake));
  ASSERT_TRUE(Session.IsServerSession());
  // Messages name the database, never the server's folder.
  EXPECT_EQ(Folder->GetDatabaseName(), "Cases");
  TLocalQueryStatement* S = NewStatement();
  // Indexed by statement kind, with slot 0 unused because the loop starts at 1. A value of -1
  // means that no right is asked for, as for kinds 18 to 20; kinds 4 and 7 both ask for right 3.
  const int Expected[21] = {-1, 0, 1, 2, 3, 4, 5, 3, 8, 0, 1, 8, 8, 8, 6, 7, 4, 6, -1, -1, -1};
  for (uint8_t Kind = 1; Kind <= 20; ++Kind) {
    SCOPED_TRACE(int(Kind));
    F->Asked.clear();
    // The kind is set directly, so every number can be tried without SQL text that would parse to
    // it.
    S->Query()->StatementKind = Kind;
    S->Query()->CheckDatabaseRight(Folder.get());
    if (Expected[Kind] < 0)
      EXPECT_TRUE(F->Asked.empty());
    else
      EXPECT_EQ(F->Asked, std::vector<int>{Expected[Kind]});
  }
  TQueryStatement::Destroy(S);
  // Application code on the server is not checked.
  Session.SetApplicationAccess(true);
  EXPECT_FALSE(Session.IsServerSession());
  Session.SetApplicationAccess(false);
  Session.SetServerSide(nullptr);
  // Without a server side every bit is set, so nothing is restricted; the fake would have answered
  // 0.
  EXPECT_EQ(Session.DoGetDatabaseRights("x"), 0xFFFFFFFFu);
}

TEST_F(SqlTest, ARemoteFolderNeedsTheClientLayersHandle) {
  TDataSession Remote(GetEngine());
  Remote.SetSessionType(TSessionType::stRemote);
  Remote.RemoteHost = "server1";
  TDataDirectory RemoteFolder(&Remote, Dir.Path(), "R");
  const auto [Code, Text] = ErrorOf([&] { TQueryStatement::Create(&RemoteFolder); });
  EXPECT_EQ(Code, PELDAN_REMOTECOMMLOST);
  bool Made = false;
  // Creating a statement for a remote folder failed above because no factory was set. The factory
  // here returns a local statement, which is enough to show that it was consulted.
  SetRemoteStatementFactory([&](TDataDirectory& F) -> std::unique_ptr<TQueryStatement> {
    Made = true;
    return std::make_unique<TLocalQueryStatement>(F);
  });
  TQueryStatement* S = TQueryStatement::Create(&RemoteFolder);
  EXPECT_TRUE(Made);
  TQueryStatement::Destroy(S);
  // The factory outlives the test unless removed, and its lambda refers to the local variable
  // Made.
  SetRemoteStatementFactory(nullptr);
}

// ---- freeing

TEST_F(SqlTest, FreeingIsCleanInEitherOrder) {
  // The folder goes first and frees what is still registered with it.
  for (const char* SQL : {"START TRANSACTION", "DROP VIEW x", "DROP TABLE IF EXISTS x"}) {
    TLocalQueryStatement* S = NewStatement();
    S->SetLogCallback(this, [](void*, const std::string&) {});
    // DROP VIEW x fails to parse, and that is wanted: a half-prepared statement has to be freed
    // with the folder just like a complete one.
    try {
      S->PrepareStatement(SQL, 1, 1);
    } catch (const EPELDANEngineError&) {
    }
    // This frees S as well, so S must not be touched or destroyed afterwards. A new folder is
    // needed at once for the next statement.
    Folder.reset();
    Folder = NewFolder();
  }
  // The statement goes first; freeing twice does nothing more.
  TLocalQueryStatement* S = NewStatement();
  S->PrepareStatement("COMMIT", 1, 1);
  S->FreeResources();
  S->FreeResources();
  EXPECT_EQ(S->GetResultCursor(), nullptr);
  TQueryStatement::Destroy(S);
  TQueryStatement::Destroy(S);
}

// SQL text is outside input: whatever it holds, preparing either works or raises the engine's
// parse error; it never crashes or hangs.
TEST_F(SqlTest, RandomTextOnlyEverGivesParseErrors) {
  const char* Words[] = {"SELECT", "START",     "TRANSACTION",
                         "WITH",   "COMMIT",    "ROLLBACK",
                         "WORK",   "FLUSH",     "DROP",
                         "TABLE",  "CREATE",    "(",
                         ")",      ",",         ";",
                         "'",      "\"",        "[",
                         "]",      "--",        "/*",
                         "*/",     "\\",        "?",
                         "12",     "1.5e",      "#65",
                         "\r\n",   " ",         "\xE3\x81\x82",
                         "\xFF",   "ENCRYPTED", "x"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 Random(11);
  const int Rounds = std::getenv("TESSARY_SQL_FUZZ_ROUNDS")
                         ? std::atoi(std::getenv("TESSARY_SQL_FUZZ_ROUNDS"))
                         : 3000;
  for (int I = 0; I < Rounds; ++I) {
    std::string SQL;
    const int N = static_cast<int>(Random() % 12);
    for (int J = 0; J < N; ++J) {
      SQL += Words[Random() % std::size(Words)];
      if (Random() % 2) SQL += ' ';
    }
    // About one text in ten ends in an arbitrary byte, which can be zero or invalid UTF-8. The
    // string is built with a count, so a zero byte is kept.
    if (Random() % 10 == 0) SQL += std::string(1, static_cast<char>(Random() % 256));
    TLocalQueryStatement* S = NewStatement();
    try {
      S->PrepareStatement(SQL, 1, 1);
    } catch (const EPELDANEngineError& E) {
      // Other engine codes fail the check, and exceptions of another type are not caught, so they
      // fail the test too. The text is printed with the failure.
      EXPECT_EQ(E.ErrorCode, PELDAN_SQLPARSE) << SQL;
    }
    TQueryStatement::Destroy(S);
    // Statements are only prepared here, not executed; the rollback keeps rounds independent
    // should one leave a transaction open.
    if (Folder->InTransaction()) Folder->Rollback();
  }
}

}  // namespace
}  // namespace peldan
