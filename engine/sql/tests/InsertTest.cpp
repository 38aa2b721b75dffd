#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/storage/tests/SharingTestUtil.h"
#include "engine/support/tests/SystemCallFaults.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::TFreeCursor;
using sqltest::TFreeStatement;

class InsertTest : public sqltest::SqlTest {
 protected:
  // Visit(cursor, record) for each record of Table in the order of Index ("" the primary key,
  // null physical order), through a cursor of its own.
  template <class F>
  void ForEachRecord(const std::string& Table, const char* Index, F&& Visit) {
    TDataCursor* C = TDataCursor::Create(Folder.get());
    TFreeCursor Free{C};
    C->SetTableName(Table);
    C->Open();
    if (Index)
      C->SetIndexName(Index);
    else
      C->SetIndexNumber(NaturalOrderIndex);
    std::vector<uint8_t> Record(C->RecordSize);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) Visit(C, Record.data());
  }
  // Every record of a table, each field as text ("NULL" for none), in physical order.
  std::vector<std::vector<std::string>> Rows(const std::string& Table) {
    std::vector<std::vector<std::string>> Result;
    ForEachRecord(Table, nullptr, [&](TDataCursor* C, uint8_t* Record) {
      std::vector<std::string> Row;
      for (uint32_t F = 1; F <= C->FieldCount; ++F) {
        const TFieldDefinition& D = *C->GetFieldDefinition(F);
        std::vector<uint8_t> Value(D.PhysicalSize + 8, 0);
        bool IsNull = false;
        C->GetField(F, Record, IsNull, Value.data());
        if (IsNull) {
          Row.push_back("NULL");
        } else if (D.DataType == dtString) {
          Row.emplace_back(reinterpret_cast<const char*>(Value.data()));
        } else if (D.DataType == dtInteger || D.DataType == dtDate) {
          int32_t V;
          std::memcpy(&V, Value.data(), 4);
          Row.push_back(std::to_string(V));
        } else if (D.DataType == dtBlob) {
          std::string Text(C->OpenBlob(F, Record, TDataCursor::BlobReadMode), '\0');
          C->GetBlob(F, Record, false, 0, static_cast<uint32_t>(Text.size()), Text.data());
          C->FreeBlob(F, Record);
          Row.push_back(Text);
        } else {
          Row.push_back("?");
        }
      }
      Result.push_back(Row);
    });
    return Result;
  }
  // Runs a statement with one VARCHAR parameter; returns the rows it affected.
  uint32_t RunWithText(const std::string& SQL, const std::string& Text) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TFieldDefinition D{};
    D.FieldNo = 1;
    D.DataType = dtString;
    D.PhysicalSize = static_cast<uint16_t>(Text.size() + 1);
    D.Offset = 0;
    std::vector<uint8_t> Record(Text.size() + 2, 0);
    Record[0] = 1;
    std::memcpy(Record.data() + 1, Text.data(), Text.size());
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 1, &D, Record.data(), static_cast<uint32_t>(Record.size()), false,
                        Plan, false, false, false);
    return S->RowsAffected;
  }
  uint32_t RowsAffectedBy(const std::string& SQL) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    return S->RowsAffected;
  }
  std::pair<uint16_t, std::string> Fails(const std::string& SQL) {
    return ErrorOf([&] { Run(SQL); });
  }
  using TRows = std::vector<std::vector<std::string>>;
  // A parameter: an integer or a text; an empty text stands for NULL.
  struct TParameter {
    bool Text;
    int32_t Number;
    std::string Chars;
  };
  // Executes the prepared S with P bound; returns the rows it affected.
  static uint32_t ExecuteWith(TLocalQueryStatement* S, const std::vector<TParameter>& P) {
    std::vector<TFieldDefinition> D(P.size());
    std::vector<uint8_t> Record;
    for (std::size_t I = 0; I < P.size(); ++I) {
      D[I].FieldNo = static_cast<uint16_t>(I + 1);
      D[I].Offset = static_cast<uint16_t>(Record.size());
      D[I].DataType = P[I].Text ? dtString : dtInteger;
      D[I].PhysicalSize = static_cast<uint16_t>(P[I].Text ? P[I].Chars.size() + 1 : 4);
      Record.push_back(P[I].Text && P[I].Chars.empty() ? 0 : 1);
      const std::size_t At = Record.size();
      Record.resize(At + D[I].PhysicalSize, 0);
      if (P[I].Text)
        std::memcpy(Record.data() + At, P[I].Chars.data(), P[I].Chars.size());
      else
        std::memcpy(Record.data() + At, &P[I].Number, 4);
    }
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, static_cast<uint16_t>(P.size()), D.data(), Record.data(),
                        static_cast<uint32_t>(Record.size()), false, Plan, false, false, false);
    return S->RowsAffected;
  }
};

TEST_F(InsertTest, ValuesDefaultsAndConversionsAreStored) {
  Run("CREATE TABLE t (a INTEGER, b VARCHAR(10) DEFAULT 'abc', c INTEGER DEFAULT -5, "
      "d DATE, u VARCHAR(5) CHARCASE UPPER, m MEMO)");
  EXPECT_EQ(RowsAffectedBy("INSERT INTO t (a) VALUES (1)"), 1u);
  Run("INSERT INTO t (a, b, c, d, u, m) VALUES (2 * 3, 'xyz', NULL, '1900-01-01', 'abc', 'memo')");
  Run("INSERT INTO t VALUES (7, NULL, 8, NULL, NULL, NULL)");
  EXPECT_EQ(Rows("t"), (TRows{{"1", "abc", "-5", "NULL", "NULL", "NULL"},
                              {"6", "xyz", "NULL", "693596", "ABC", "memo"},
                              {"7", "NULL", "8", "NULL", "NULL", "NULL"}}));
}

TEST_F(InsertTest, ChecksOfColumnsAndValues) {
  Run("CREATE TABLE t (a INTEGER, b INTEGER NOT NULL, d DATE)");
  Run("CREATE TABLE one (a INTEGER)");
  struct {
    const char* SQL;
    uint16_t Code;
    const char* Message;
  } Cases[] = {
      {"INSERT INTO t (a, b) VALUES (1)", PELDAN_SQLPARSE,
       "The number of columns must match match the number of values in INSERT SQL statement at "
       "line 1, column 19"},
      {"INSERT INTO t (a) VALUES (1, 2)", PELDAN_SQLPARSE,
       "The number of columns must match match the number of values in INSERT SQL statement at "
       "line 1, column 30"},
      // A value cannot read a column: there is no row to read it from.
      {"INSERT INTO one VALUES (a)", PELDAN_SQLPARSE,
       "Expected constant value but instead found a in INSERT SQL statement at line 1, column 25"},
      {"INSERT INTO t (nope) VALUES (1)", PELDAN_SQLPARSE,
       "Expected column name but instead found nope in INSERT SQL statement at line 1, column 16"},
      {"INSERT INTO t (d) VALUES ('someday')", PELDAN_SQLPARSE,
       "Expected NULL, Date, Time, or Timestamp expression but instead found 'someday' in INSERT "
       "SQL statement at line 1, column 27"},
      {"INSERT INTO t (a, b) VALUES (1, NULL)", PELDAN_REQDERR,
       "A value must be provided for the field 'b' in the table 't'"},
      {"INSERT INTO t (b) VALUES (2147483648)", PELDAN_SQLEXEC,
       "SQL execution error - Internal error: type mismatch between column b and constant value "
       "b in INSERT statement"},
      {"INSERT INTO missing (a) VALUES (1)", PELDAN_OSENOENT, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    const auto [Code, Text] = Fails(C.SQL);
    EXPECT_EQ(Code, C.Code);
    if (Code == PELDAN_SQLPARSE)
      EXPECT_EQ(Text, std::string("SQL parsing error - ") + C.Message);
    else if (*C.Message)
      EXPECT_EQ(Text, C.Message);
  }
  EXPECT_TRUE(Rows("t").empty());
}

// A disk that fails every write of a table's file fails the statement with the write error,
// and the table takes rows again once the disk does.
TEST_F(InsertTest, AFailedDiskWriteIsAWriteError) {
  Run("CREATE TABLE t (a INTEGER)");
  Run("INSERT INTO t VALUES (1)");
  {
    ostest::TSystemCallFaults Faults;
    Faults.Arm(ostest::TSystemCallFaults::TCall::Pwrite, "t.dat", 1, EIO, INT_MAX);
    const auto [Code, Text] = Fails("INSERT INTO t VALUES (2)");
    EXPECT_GT(Faults.Failed(), 0);
    EXPECT_EQ(Code, PELDAN_WRITEERR) << Text;
  }
  Run("INSERT INTO t VALUES (3)");
  EXPECT_EQ(Rows("t"), (TRows{{"1"}, {"3"}}));
}

TEST_F(InsertTest, LongTextIsCutWithoutSplittingACharacter) {
  Run("CREATE TABLE t (s VARCHAR(512))");
  Run("INSERT INTO t VALUES ('" + std::string(600, 'x') + "')");
  // Bytes 512 and 513 are one double-byte character: it does not fit and goes whole.
  Run("INSERT INTO t VALUES ('" + std::string(511, 'y') + "\xE3\x81\x82" + std::string(80, 'z') +
      "')");
  const TRows R = Rows("t");
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(R[0][0], std::string(512, 'x'));
  EXPECT_EQ(R[1][0], std::string(511, 'y'));
}

TEST_F(InsertTest, AParameterIsStoredVerbatim) {
  Run("CREATE TABLE t (id INTEGER, s VARCHAR(40))");
  const std::string Text = "'); DROP TABLE t; --";
  EXPECT_EQ(RunWithText("INSERT INTO t (id, s) VALUES (1, ?)", Text), 1u);
  EXPECT_EQ(Rows("t"), (TRows{{"1", Text}}));
  // A date parameter is read as text into the date column at each execution.
  Run("CREATE TABLE d (x DATE)");
  RunWithText("INSERT INTO d VALUES (?)", "1900-01-02");
  EXPECT_EQ(Rows("d"), (TRows{{"693597"}}));
}

// One prepared INSERT run row after row with parameters whose types change between runs: each
// run is checked with its own types, and a text for a date is converted at every run.
TEST_F(InsertTest, APreparedInsertChecksEachRunsParameterTypes) {
  Run("CREATE TABLE t (a INTEGER, d DATE, s VARCHAR(10))");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("INSERT INTO t VALUES (?, ?, ?)", 1, 1);
  auto Insert = [&](const std::vector<TParameter>& P) { return ExecuteWith(S, P); };
  EXPECT_EQ(Insert({{false, 1, ""}, {true, 0, "1900-01-02"}, {true, 0, "x"}}), 1u);
  EXPECT_EQ(Insert({{false, 2, ""}, {true, 0, "1900-01-03"}, {true, 0, "y"}}), 1u);
  // A text for the integer column, a text that is no date, an integer for the text column.
  const std::vector<std::vector<TParameter>> Refused = {
      {{true, 0, "abc"}, {true, 0, "1900-01-04"}, {true, 0, "z"}},
      {{false, 3, ""}, {true, 0, "someday"}, {true, 0, "z"}},
      {{false, 3, ""}, {true, 0, "1900-01-04"}, {false, 7, ""}},
  };
  for (const auto& P : Refused) EXPECT_EQ(ErrorOf([&] { Insert(P); }).first, PELDAN_SQLPARSE);
  EXPECT_EQ(Insert({{false, 3, ""}, {true, 0, "1900-01-04"}, {true, 0, "z"}}), 1u);
  EXPECT_EQ(Insert({{false, 4, ""}, {true, 0, ""}, {true, 0, ""}}), 1u);
  EXPECT_EQ(Rows("t"), (TRows{{"1", "693597", "x"},
                              {"2", "693598", "y"},
                              {"3", "693599", "z"},
                              {"4", "NULL", "NULL"}}));
}

// Texts bound to a prepared INSERT are stored as the column holds any text: cut without
// splitting a character, ended at a zero, trailing spaces dropped, and empty as NULL.
TEST_F(InsertTest, APreparedInsertStoresBoundTextsAsTheColumnHoldsThem) {
  Run("CREATE TABLE t (a INTEGER, s VARCHAR(5))");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("INSERT INTO t VALUES (?, ?)", 1, 1);
  const struct {
    std::string Text;
    const char* Stored;
  } Cases[] = {
      {"abc", "abc"},   {"abcde", "abcde"}, {"abcdefgh", "abcde"}, {"abcd\x82\xa0", "abcd"},
      {"abc  ", "abc"}, {"   ", "NULL"},    {{"ab\0cd", 5}, "ab"}, {"x", "x"},
  };
  TRows Expected;
  int32_t Id = 0;
  for (const auto& C : Cases) {
    EXPECT_EQ(ExecuteWith(S, {{false, ++Id, ""}, {true, 0, C.Text}}), 1u);
    Expected.push_back({std::to_string(Id), C.Stored});
  }
  EXPECT_EQ(Rows("t"), Expected);
}

// Runs bound with the types the run before passed with are not checked again; a change of type
// is, and a refused run never counts as passed, however often the same types come back.
TEST_F(InsertTest, APreparedInsertRechecksParametersWhoseTypesChange) {
  Run("CREATE TABLE t (a INTEGER, s VARCHAR(10))");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("INSERT INTO t VALUES (?, ?)", 1, 1);
  auto Insert = [&](const std::vector<TParameter>& P) { return ExecuteWith(S, P); };
  auto Refused = [&](const std::vector<TParameter>& P) {
    return ErrorOf([&] { Insert(P); }).first;
  };
  EXPECT_EQ(Insert({{false, 1, ""}, {true, 0, "x"}}), 1u);
  EXPECT_EQ(Insert({{false, 2, ""}, {true, 0, "y"}}), 1u);
  // A text for the integer column, twice over; then an integer for the text column.
  EXPECT_EQ(Refused({{true, 0, "abc"}, {true, 0, "z"}}), PELDAN_SQLPARSE);
  EXPECT_EQ(Refused({{true, 0, "abc"}, {true, 0, "z"}}), PELDAN_SQLPARSE);
  EXPECT_EQ(Insert({{false, 3, ""}, {true, 0, "z"}}), 1u);
  EXPECT_EQ(Refused({{false, 4, ""}, {false, 7, ""}}), PELDAN_SQLPARSE);
  EXPECT_EQ(Insert({{false, 4, ""}, {true, 0, ""}}), 1u);
  EXPECT_EQ(Rows("t"), (TRows{{"1", "x"}, {"2", "y"}, {"3", "z"}, {"4", "NULL"}}));
}

// Rows in no key order through one prepared INSERT: every index holds each row's key in order,
// and a duplicate of either unique key is refused by name with nothing of its row left.
TEST_F(InsertTest, APreparedInsertKeepsEveryIndexWhole) {
  Run("CREATE TABLE k (id INTEGER, code INTEGER, g INTEGER, f FLOAT, PRIMARY KEY (id))");
  Run("CREATE UNIQUE INDEX kc ON k (code)");
  Run("CREATE INDEX kg ON k (g)");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("INSERT INTO k VALUES (?, ?, ?, ?)", 1, 1);
  TFieldDefinition D[4]{};
  for (int I = 0; I < 4; ++I) {
    D[I].FieldNo = static_cast<uint16_t>(I + 1);
    D[I].DataType = I < 3 ? dtInteger : dtFloat;
    D[I].PhysicalSize = I < 3 ? 4 : 8;
    D[I].Offset = static_cast<uint16_t>(I * 5);
  }
  auto Insert = [&](int32_t Id, int32_t Code, int32_t G) {
    uint8_t Record[24] = {};
    const int32_t Values[3] = {Id, Code, G};
    for (int I = 0; I < 3; ++I) {
      Record[I * 5] = 1;
      std::memcpy(Record + I * 5 + 1, &Values[I], 4);
    }
    const double F = Id / 4.0;
    Record[15] = 1;
    std::memcpy(Record + 16, &F, 8);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 4, D, Record, sizeof Record, false, Plan, false, false, false);
    return S->RowsAffected;
  };
  constexpr int32_t Count = 600;
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t Id = (I * 7919) % Count;
    ASSERT_EQ(Insert(Id, 5000 - 3 * Id, Id % 11), 1u);
  }
  EXPECT_EQ(ErrorOf([&] { Insert(9999, 5000 - 3 * 17, 1); }),
            (std::pair<uint16_t, std::string>{
                PELDAN_KEYVIOL, "Duplicate key found in the index 'kc' of the table 'k'"}));
  EXPECT_EQ(ErrorOf([&] { Insert(17, 1, 1); }),
            (std::pair<uint16_t, std::string>{
                PELDAN_KEYVIOL, "Duplicate key found in the index 'Primary' of the table 'k'"}));
  const TRows All = Rows("k");
  ASSERT_EQ(All.size(), size_t(Count));
  // Each index read in its order: every row once, in key order, the row the key was made from.
  for (const char* Index : {"", "kc", "kg"}) {
    SCOPED_TRACE(Index);
    std::vector<std::array<int64_t, 3>> Seen;
    ForEachRecord("k", Index, [&](TDataCursor* C, uint8_t* Record) {
      std::array<int64_t, 3> Row{};
      for (uint32_t F = 1; F <= 3; ++F) {
        int32_t V = 0;
        bool IsNull = false;
        C->GetField(F, Record, IsNull, &V);
        Row[F - 1] = V;
      }
      EXPECT_EQ(Row[1], 5000 - 3 * Row[0]);
      EXPECT_EQ(Row[2], Row[0] % 11);
      double F = 0;
      bool IsNull = true;
      C->GetField(4, Record, IsNull, &F);
      EXPECT_FALSE(IsNull);
      EXPECT_EQ(F, Row[0] / 4.0);
      Seen.push_back(Row);
    });
    ASSERT_EQ(Seen.size(), size_t(Count));
    const int Column = *Index == 0 ? 0 : Index[1] == 'c' ? 1 : 2;
    for (std::size_t I = 1; I < Seen.size(); ++I) EXPECT_LE(Seen[I - 1][Column], Seen[I][Column]);
  }
}

// A prepared INSERT appending in key order keeps where the end of each index was: another
// statement that moved the end meanwhile (its leaves split, the root too), and a rollback that
// took pages back, and another process appending, leave that place stale, and a key past it is
// still found as a duplicate.
TEST_F(InsertTest, APreparedAppendSeesWhatChangedTheEndBetweenRuns) {
  Run("CREATE TABLE p (id INTEGER, g INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX pg ON p (g)");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("INSERT INTO p VALUES (?, ?)", 1, 1);
  auto Insert = [&](int32_t Id) { return ExecuteWith(S, {{false, Id, ""}, {false, -Id, ""}}); };
  auto Duplicate = [&](int32_t Id) { return ErrorOf([&] { Insert(Id); }).first; };
  for (int32_t Id = 1; Id <= 400; ++Id) ASSERT_EQ(Insert(Id), 1u);
  // Another handle, another cursor: the end moves on by several leaves.
  TLocalQueryStatement* Other = NewStatement();
  struct TFreeOther {
    TLocalQueryStatement* S;
    ~TFreeOther() { TQueryStatement::Destroy(S); }
  } FreeOther{Other};
  Other->PrepareStatement("INSERT INTO p VALUES (?, ?)", 1, 1);
  for (int32_t Id = 401; Id <= 3000; ++Id)
    ASSERT_EQ(ExecuteWith(Other, {{false, Id, ""}, {false, -Id, ""}}), 1u);
  EXPECT_EQ(Duplicate(1500), PELDAN_KEYVIOL);
  EXPECT_EQ(Duplicate(3000), PELDAN_KEYVIOL);
  EXPECT_EQ(Insert(3001), 1u);
  // Pages a transaction added, given back by its rollback.
  Run("START TRANSACTION");
  for (int32_t Id = 3002; Id <= 6000; ++Id) ASSERT_EQ(Insert(Id), 1u);
  Run("ROLLBACK");
  EXPECT_EQ(Duplicate(3001), PELDAN_KEYVIOL);
  EXPECT_EQ(Insert(3002), 1u);
  EXPECT_EQ(ExecuteWith(Other, {{false, 3003, ""}, {false, -3003, ""}}), 1u);
  EXPECT_EQ(Duplicate(3003), PELDAN_KEYVIOL);
  EXPECT_EQ(Insert(3004), 1u);
  // Another process appends past the end: its pages come in afresh at the next write here.
  testing_sharing::TChild Child([&](int, int) {
    TDataSession Session(GetEngine());
    TDataDirectory Own(&Session, Dir.Path(), "Cases");
    auto* P = dynamic_cast<TLocalQueryStatement*>(TQueryStatement::Create(&Own));
    P->PrepareStatement("INSERT INTO p VALUES (?, ?)", 1, 1);
    for (int32_t Id = 3005; Id <= 4000; ++Id)
      if (ExecuteWith(P, {{false, Id, ""}, {false, -Id, ""}}) != 1) return 1;
    TQueryStatement::Destroy(P);
    return 0;
  });
  ASSERT_EQ(Child.Wait(60000), 0);
  EXPECT_EQ(Duplicate(3500), PELDAN_KEYVIOL);
  EXPECT_EQ(Duplicate(4000), PELDAN_KEYVIOL);
  EXPECT_EQ(Insert(4001), 1u);
  // Both indexes hold every row once, in order.
  for (const char* Index : {"", "pg"}) {
    SCOPED_TRACE(Index);
    std::vector<int32_t> Ids;
    ForEachRecord("p", Index, [&](TDataCursor* C, uint8_t* Record) {
      int32_t Id = 0;
      bool IsNull = false;
      C->GetField(1, Record, IsNull, &Id);
      Ids.push_back(Id);
    });
    std::vector<int32_t> Expected(4001);
    for (int32_t I = 0; I < 4001; ++I) Expected[size_t(I)] = *Index ? 4001 - I : I + 1;
    EXPECT_EQ(Ids, Expected);
  }
}

// Keys appended in order go past the end of the index without a search: a repeat of the last
// key, on a tree of several leaves, is still found.
TEST_F(InsertTest, AnAppendRepeatingTheLastKeyIsRefused) {
  Run("CREATE TABLE a (id INTEGER, code INTEGER, PRIMARY KEY (id))");
  Run("CREATE UNIQUE INDEX ac ON a (code)");
  constexpr int Count = 1500;
  for (int I = 1; I <= Count; ++I)
    Run("INSERT INTO a VALUES (" + std::to_string(I) + ", " + std::to_string(2 * I) + ")");
  const std::string Last = std::to_string(Count);
  EXPECT_EQ(Fails("INSERT INTO a VALUES (" + Last + ", 1)"),
            (std::pair<uint16_t, std::string>{
                PELDAN_KEYVIOL, "Duplicate key found in the index 'Primary' of the table 'a'"}));
  EXPECT_EQ(Fails("INSERT INTO a VALUES (" + std::to_string(Count + 1) + ", " +
                  std::to_string(2 * Count) + ")"),
            (std::pair<uint16_t, std::string>{
                PELDAN_KEYVIOL, "Duplicate key found in the index 'ac' of the table 'a'"}));
  Run("INSERT INTO a VALUES (" + std::to_string(Count + 1) + ", " + std::to_string(2 * Count + 1) +
      ")");
  EXPECT_EQ(Rows("a").size(), size_t(Count + 1));
}

TEST_F(InsertTest, UniqueIndexesRefuseDuplicates) {
  Run("CREATE TABLE cu (id INTEGER, code VARCHAR(5) UNIQUE)");
  Run("INSERT INTO cu VALUES (1, 'A')");
  EXPECT_EQ(Fails("INSERT INTO cu VALUES (2, 'A')"),
            (std::pair<uint16_t, std::string>{
                PELDAN_KEYVIOL, "Duplicate key found in the index 'Primary' of the table 'cu'"}));
  Run("CREATE TABLE z (a INTEGER)");
  Run("ALTER TABLE z ADD code VARCHAR(5) UNIQUE");
  Run("INSERT INTO z VALUES (1, 'A')");
  EXPECT_EQ(Fails("INSERT INTO z VALUES (2, 'A')"),
            (std::pair<uint16_t, std::string>{
                PELDAN_KEYVIOL, "Duplicate key found in the index 'code' of the table 'z'"}));
  // A unique index over rows that already repeat a key is refused, nothing dropped.
  Run("CREATE TABLE r (a INTEGER)");
  Run("INSERT INTO r VALUES (1)");
  Run("INSERT INTO r VALUES (1)");
  EXPECT_EQ(Fails("CREATE UNIQUE INDEX u ON r (a)").first, PELDAN_KEYVIOL);
  EXPECT_EQ(Fails("ALTER TABLE r REDEFINE a UNIQUE").first, PELDAN_KEYVIOL);
  EXPECT_EQ(Rows("r").size(), 2u);
}

TEST_F(InsertTest, InsertJoinsAnOpenTransaction) {
  Run("CREATE TABLE t (a INTEGER)");
  Run("START TRANSACTION");
  Run("INSERT INTO t VALUES (1)");
  Run("ROLLBACK");
  EXPECT_TRUE(Rows("t").empty());
  Run("INSERT INTO t VALUES (2)");
  EXPECT_EQ(Rows("t"), (TRows{{"2"}}));
}

TEST_F(InsertTest, APreparedInsertGoesCleanlyWithItsFolder) {
  Run("CREATE TABLE t (a INTEGER)");
  Run("CREATE TABLE Memory\\m (a INTEGER)");
  for (const char* SQL : {"INSERT INTO t VALUES (1)", "INSERT INTO Memory\\m VALUES (1)"}) {
    SCOPED_TRACE(SQL);
    // The folder goes first and takes the statement, its cursor and the folder it opened.
    TLocalQueryStatement* S = NewStatement();
    S->PrepareStatement(SQL, 1, 1);
    Folder.reset();
    TQueryStatement::Destroy(S);
    Folder = NewFolder();
    // The statement goes first.
    S = NewStatement();
    S->PrepareStatement(SQL, 1, 1);
    TQueryStatement::Destroy(S);
  }
  EXPECT_TRUE(Rows("t").empty());
}

class RightsServerSide : public TSessionServerSide {
 public:
  std::vector<int> Asked;
  bool GetDatabaseDirectory(const std::string&, std::string&) override { return false; }
  uint32_t GetDatabaseRights(const std::string&) override { return 0xFFFFFFFF; }
  void CheckDatabaseRight(TSessionFolder&, uint8_t Right) override { Asked.push_back(Right); }
};

TEST_F(InsertTest, AServerSideSessionIsAskedToReadAndInsert) {
  Run("CREATE TABLE t (a INTEGER)");
  auto Fake = std::make_unique<RightsServerSide>();
  RightsServerSide* F = Fake.get();
  Session.SetServerSide(std::move(Fake));
  Run("INSERT INTO t VALUES (1)");
  EXPECT_EQ(F->Asked, (std::vector<int>{0, 1}));
  // Another database than the statement's is only ever a name the server knows.
  EXPECT_EQ(Fails("INSERT INTO [..\\t] VALUES (1)").first, PELDAN_REMOTENODB);
  Session.SetServerSide(nullptr);
  EXPECT_EQ(Rows("t").size(), 1u);
}

}  // namespace
}  // namespace peldan
