#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::TFreeStatement;
using TRows = std::vector<std::vector<std::string>>;

std::string Cell(TDataCursor& C, uint32_t F, const uint8_t* Record) {
  const TFieldDefinition& D = *C.GetFieldDefinition(F);
  std::vector<uint8_t> Value(D.PhysicalSize + 8, 0);
  bool IsNull = false;
  C.GetField(F, Record, IsNull, Value.data());
  if (IsNull) return "NULL";
  if (D.DataType == dtString) return reinterpret_cast<const char*>(Value.data());
  int32_t V = 0;
  std::memcpy(&V, Value.data(), 4);
  return std::to_string(V);
}

struct TResult {
  TRows Rows;
  std::string Plan;
  std::vector<std::string> Names;
};

class SubQueryTest : public sqltest::SqlTest {
 protected:
  // A sub-query whose result goes to the private folder; on MakeTables' rows it gives 1 and 5.
  static constexpr const char* kInPrivateFolder =
      "SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE name < 'm')";
  // The session's open folder at Path, or null.
  TSessionFolder* FolderAt(const std::string& Path) {
    for (const auto& F : Session.Folders())
      if (F->FolderPath == Path) return F.get();
    return nullptr;
  }
  static TRows Read(TDataCursor* C, std::vector<std::string>* Names = nullptr) {
    TRows Rows;
    if (!C) return Rows;
    if (Names)
      for (uint32_t F = 1; F <= C->FieldCount; ++F)
        if (!C->GetFieldDefinition(F)->NoHash)
          Names->push_back(C->GetFieldDefinition(F)->Name.Get());
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      std::vector<std::string> Row;
      for (uint32_t F = 1; F <= C->FieldCount; ++F)
        if (!C->GetFieldDefinition(F)->NoHash) Row.push_back(Cell(*C, F, Record.data()));
      Rows.push_back(Row);
    }
    return Rows;
  }
  TResult Select(const std::string& SQL) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    TResult R;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, R.Plan, false, false, false);
    R.Rows = Read(C, &R.Names);
    return R;
  }
  TRows Rows(const std::string& SQL) { return Sorted(Select(SQL).Rows); }
  static TRows Sorted(TRows Rows) {
    std::sort(Rows.begin(), Rows.end());
    return Rows;
  }
  std::string Fails(const std::string& SQL) {
    return ErrorOf([&] { Select(SQL); }).second;
  }
  static std::size_t Count(const std::string& Text, const std::string& Part) {
    std::size_t N = 0;
    for (std::size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1)) ++N;
    return N;
  }
  void Insert(const std::string& Table, const std::vector<std::string>& Rows) {
    for (const auto& R : Rows) Run("INSERT INTO " + Table + " VALUES (" + R + ")");
  }
  // t(id, x, g), u(id, y, g, name): y holds duplicates and a NULL.
  void MakeTables() {
    Run("CREATE TABLE t (id INTEGER, x INTEGER, g INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE u (id INTEGER, y INTEGER, g INTEGER, name VARCHAR(10), PRIMARY KEY (id))");
    Run("CREATE TABLE e (id INTEGER, y INTEGER, PRIMARY KEY (id))");
    Insert("t", {"1, 1, 1", "2, 2, 1", "3, 3, 2", "4, NULL, 2", "5, 5, NULL"});
    Insert("u",
           {"1, 1, 1, 'a'", "2, 1, 2, 'b'", "3, 3, 2, 'n'", "4, NULL, 2, 'z'", "5, 5, 3, 'c'"});
  }
};

TEST_F(SubQueryTest, InGivesTheRowsOfTheDistinctJoin) {
  MakeTables();
  // Duplicates of u.y give each row of t once; the NULL x meets the NULL y.
  const TRows Join = Rows("SELECT DISTINCT t.id FROM t, u WHERE t.x = u.y");
  EXPECT_EQ(Join, (TRows{{"1"}, {"3"}, {"4"}, {"5"}}));
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x IN (SELECT y FROM u)"), Join);
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x NOT IN (SELECT y FROM u)"), (TRows{{"2"}}));
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE name < 'm')"),
            (TRows{{"1"}, {"5"}}));
  // An empty sub-query: IN keeps nothing, NOT IN everything.
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x IN (SELECT y FROM e)"), TRows{});
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x NOT IN (SELECT y FROM e)").size(), 5u);
  // With other conditions, and the sub-query's value of another type.
  EXPECT_EQ(Rows("SELECT id FROM t WHERE id > 1 AND x IN (SELECT y FROM u) AND g = 2"),
            (TRows{{"3"}, {"4"}}));
  // NULL + 0.5 is NULL, which meets the NULL of u; 1.5 meets no Integer.
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x + 0.5 IN (SELECT y FROM u)"), (TRows{{"4"}}));
  EXPECT_EQ(Rows("SELECT id FROM t WHERE CAST(x AS VARCHAR(5)) IN (SELECT name FROM u)"), TRows{});
}

TEST_F(SubQueryTest, OneColumnOnly) {
  MakeTables();
  EXPECT_EQ(Fails("SELECT * FROM t WHERE x IN (SELECT y, g FROM u)"),
            "SQL parsing error - The number of columns in an IN sub-query cannot be more than 1 in "
            "SELECT SQL statement at line 1, column 39");
  EXPECT_NE(Fails("SELECT * FROM t WHERE x IN (SELECT * FROM u)").find("cannot be more than 1"),
            std::string::npos);
}

TEST_F(SubQueryTest, CorrelatedSubQueries) {
  MakeTables();
  // Per outer row: the u rows of the same group, then the membership.
  auto Reference = [&](const std::string& Op) {
    TRows Out;
    const TRows T = Select("SELECT id, x, g FROM t").Rows;
    const TRows U = Select("SELECT y, g FROM u").Rows;
    for (const auto& R : T) {
      bool In = false;
      for (const auto& S : U) {
        const bool Group =
            Op == "=" ? S[1] == R[2] && S[1] != "NULL" && R[2] != "NULL"
                      : S[1] != "NULL" && R[2] != "NULL" && std::stoi(S[1]) > std::stoi(R[2]);
        if (Group && S[0] == R[1]) In = true;
      }
      if (In) Out.push_back({R[0]});
    }
    return Sorted(Out);
  };
  EXPECT_EQ(Rows("SELECT id FROM t WHERE t.x IN (SELECT u.y FROM u WHERE u.g = t.g)"),
            Reference("="));
  EXPECT_EQ(Rows("SELECT id FROM t WHERE t.x IN (SELECT u.y FROM u WHERE t.g = u.g)"),
            Reference("="));
  EXPECT_EQ(Rows("SELECT id FROM t WHERE t.x IN (SELECT y FROM u WHERE u.g > t.g AND y > 0)"),
            Reference(">"));
  // The sub-query block comes once per execution, not once per outer row.
  const TResult R = Select("SELECT id FROM t WHERE t.x IN (SELECT u.y FROM u WHERE u.g = t.g)");
  EXPECT_EQ(Count(R.Plan, "Sub-Query Execution"), 1u);
  EXPECT_EQ(Count(R.Plan, "Sub-query\r\n"), 1u);
  // Outer references only as comparisons with the query directly around.
  EXPECT_NE(Fails("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE u.g = t.g OR y = 1)")
                .find("Invalid reference to a column of an outer query"),
            std::string::npos);
  EXPECT_NE(Fails("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE u.g = t.g TOP 1)")
                .find("A correlated IN sub-query cannot use TOP"),
            std::string::npos);
  EXPECT_NE(Fails("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE y IN "
                  "(SELECT y FROM e WHERE e.id = t.id))")
                .find("Expected column name but instead found t.id"),
            std::string::npos);
}

TEST_F(SubQueryTest, NestedAndJoinedSubQueries) {
  MakeTables();
  EXPECT_EQ(Rows("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE g IN "
                 "(SELECT g FROM t WHERE id IN (SELECT id FROM u WHERE name > 'm')))"),
            Rows("SELECT id FROM t WHERE x IN (1, 3, NULL)"));
  // In a join the test is checked on the joined row.
  const TResult J = Select(
      "SELECT t.id, u.id FROM t, u WHERE t.g = u.g AND t.x IN (SELECT y FROM u WHERE name < 'm')");
  EXPECT_EQ(Sorted(J.Rows), Rows("SELECT t.id, u.id FROM t, u WHERE t.g = u.g AND t.x IN (1, 5)"));
  EXPECT_NE(J.Plan.find("Scan Expression Execution"), std::string::npos);
}

TEST_F(SubQueryTest, LiveSubQueryOverACaseInsensitiveIndex) {
  Run("CREATE TABLE a (id INTEGER, s VARCHAR(10), PRIMARY KEY (id))");
  Run("CREATE TABLE b (id INTEGER, name VARCHAR(10), PRIMARY KEY (id))");
  Run("CREATE NOCASE INDEX bn ON b (name)");
  Insert("a", {"1, 'abc'", "2, 'ABC'", "3, 'x'", "4, NULL"});
  Insert("b", {"1, 'abc'", "2, 'y'", "3, NULL"});
  // Any index on the column orders the sub-query; the comparison itself keeps the case.
  const TResult R = Select("SELECT id FROM a WHERE s IN (SELECT name FROM b)");
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1"}, {"4"}}));
  EXPECT_NE(R.Plan.find("Result set will be live"), std::string::npos);
  EXPECT_NE(R.Plan.find("Result set will be in physical record order for the table b"),
            std::string::npos);
  EXPECT_EQ(Rows("SELECT id FROM a WHERE s NOT IN (SELECT name FROM b WHERE name <> 'y')"),
            (TRows{{"2"}, {"3"}}));
}

// An uncorrelated sub-query over an indexed column of the outer table: its values' keys pick
// the outer rows, so the rows read follow the rows found, not the table's size, and each
// execution reads the sub-query afresh.
TEST_F(SubQueryTest, UncorrelatedSubQueryReadsOnlyTheRowsOfItsValues) {
  Run("CREATE TABLE t (id INTEGER, g INTEGER, s VARCHAR(10), PRIMARY KEY (id))");
  Run("CREATE INDEX tg ON t (g)");
  Run("CREATE NOCASE INDEX ts ON t (s)");
  Run("CREATE TABLE u (id INTEGER, g INTEGER, name VARCHAR(10), PRIMARY KEY (id))");
  Run("START TRANSACTION");
  for (int I = 1; I <= 2000; ++I)
    Run("INSERT INTO t VALUES (" + std::to_string(I) + ", " +
        (I % 250 == 0 ? std::string("NULL") : std::to_string(I % 100)) + ", '" +
        (I % 2 ? "abc" : "ABC") + "')");
  Run("COMMIT");
  Insert("u",
         {"1, 1, 'abc'", "2, 2, 'x'", "3, 2, NULL", "4, NULL, 'y'", "5, 7, 'abc'", "6, 150, 'z'"});

  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM t WHERE g IN (SELECT g FROM u WHERE id < 4)", 1, 1);
  auto Execute = [&](std::string& Plan) {
    TDataCursor* C = nullptr;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
    const TDataQuery& Q = *S->Query();
    return std::pair{Read(C).size(),
                     Q.SourceRowsRead + Q.GetDriverTable()->Cursor->FilterRecordReads};
  };
  std::string Plan;
  const auto [Found, Reads] = Execute(Plan);
  EXPECT_EQ(Found, 40u);
  EXPECT_LE(Reads, Found);
  EXPECT_EQ(Count(Plan, "Sub-Query Execution"), 0u);
  EXPECT_EQ(Count(Plan, "Scan Expression Execution"), 0u);
  Run("INSERT INTO u VALUES (0, 3, 'q')");
  const auto [Again, ReadsAgain] = Execute(Plan);
  EXPECT_EQ(Again, 60u);
  EXPECT_LE(ReadsAgain - Reads, Again);

  // Each condition against the same with the outer side an expression, which tests every row
  // against the sub-query: NULLs, duplicates, an empty sub-query, NOT IN, other conditions.
  static const char* const Cases[] = {
      "g IN (SELECT g FROM u)",
      "g NOT IN (SELECT g FROM u)",
      "g IN (SELECT g FROM u WHERE id > 100)",
      "g IN (SELECT g FROM u WHERE g > 100)",
      "g IN (SELECT g FROM u) AND id > 1500",
      "id < 300 AND g IN (SELECT id FROM u) AND g IN (SELECT g FROM u WHERE id > 2)",
  };
  for (const char* Case : Cases) {
    SCOPED_TRACE(Case);
    std::string Reference = Case;
    for (std::size_t P = Reference.find("g IN"); P != std::string::npos;
         P = Reference.find("g IN", P + 8))
      Reference.replace(P, 1, "g + 0");
    for (std::size_t P = Reference.find("g NOT IN"); P != std::string::npos;
         P = Reference.find("g NOT IN", P + 12))
      Reference.replace(P, 1, "g + 0");
    const TRows Expected = Rows("SELECT id FROM t WHERE " + Reference);
    EXPECT_EQ(Rows("SELECT id FROM t WHERE " + std::string(Case)), Expected);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE " + std::string(Case)),
              (TRows{{std::to_string(Expected.size())}}));
  }
  EXPECT_EQ(Rows("SELECT id FROM t WHERE g IN (SELECT g FROM u)").size(), 88u);
  // The case-insensitive index finds the keys; the comparison keeps the case.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE s IN (SELECT name FROM u)"), (TRows{{"1000"}}));
  // A change through the keys.
  Run("DELETE FROM t WHERE g IN (SELECT g FROM u WHERE name = 'abc')");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t WHERE g IN (1, 7)"), (TRows{{"0"}}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t"), (TRows{{"1960"}}));
}

// An uncorrelated sub-query over an unindexed column: each outer value is searched among the
// sub-query's values, gathered once, and gives the rows the filter changed for every row
// gives. A comparison that always holds makes the reference correlated, so that it takes
// that per-row filter.
TEST_F(SubQueryTest, UncorrelatedValuesAreSearchedAsTheFilterWouldFind) {
  Run("CREATE TABLE a (id INTEGER, i INTEGER, s VARCHAR(8), w VARCHAR(12), f FLOAT, "
      "n SMALLINT, PRIMARY KEY (id))");
  Run("CREATE TABLE b (id INTEGER, i INTEGER, s VARCHAR(8), f FLOAT, n INTEGER, "
      "PRIMARY KEY (id))");
  Run("START TRANSACTION");
  // Enough distinct values for the sorted search and a few for the item-by-item one.
  for (int I = 1; I <= 60; ++I) {
    const std::string V = I % 13 == 0 ? "NULL" : std::to_string(I % 25);
    const std::string S = I % 11 == 0 ? "NULL" : "'" + std::string(I % 2 ? "k" : "K") + V + "'";
    Run("INSERT INTO a VALUES (" + std::to_string(I) + ", " + V + ", " + S + ", " + S + ", " +
        (I % 7 == 0 ? "-0.0" : V) + ", " + V + ")");
  }
  for (int I = 1; I <= 30; ++I) {
    const std::string V = I % 17 == 0 ? "NULL" : std::to_string(I % 20 * 2);
    Run("INSERT INTO b VALUES (" + std::to_string(I) + ", " + V + ", " +
        (I == 9 ? "NULL" : "'k" + V + "'") + ", " + (I == 5 ? "0.0" : V) + ", " + V + ")");
  }
  Run("COMMIT");
  struct TCase {
    const char* Outer;
    const char* Inner;
    const char* Where;
  };
  static const TCase Cases[] = {
      {"i", "i", ""},            // NULL on both sides, duplicates
      {"i", "i", "id < 4"},      // fewer items than the sorted search takes
      {"i", "i", "id > 100"},    // no rows
      {"i", "i", "id = 17"},     // only a NULL
      {"s", "s", ""},            // text, case kept
      {"w", "s", ""},            // text of another size
      {"f", "f", ""},            // -0.0 and 0.0
      {"n", "n", ""},            // SmallInt against Integer
      {"i + 1", "i", "id > 3"},  // an expression outside
      {"i", "i + 1", ""},        // an expression inside
  };
  for (const TCase& C : Cases) {
    for (const char* Op : {" IN ", " NOT IN "}) {
      const std::string Where = *C.Where ? std::string(" WHERE ") + C.Where : "";
      const std::string Plain = std::string("SELECT id FROM a WHERE ") + C.Outer + Op + "(SELECT " +
                                C.Inner + " FROM b" + Where + ")";
      const std::string Correlated = std::string("SELECT id FROM a WHERE ") + C.Outer + Op +
                                     "(SELECT " + C.Inner + " FROM b WHERE " +
                                     (*C.Where ? std::string(C.Where) + " AND " : "") +
                                     "b.id + 1000 > a.id)";
      SCOPED_TRACE(Plain);
      EXPECT_EQ(Rows(Plain), Rows(Correlated));
    }
  }
  // The sub-query's result is read once for its values, never filtered per row, as the
  // reference's is.
  const TResult Reference =
      Select("SELECT id FROM a WHERE i IN (SELECT i FROM b WHERE b.id + 1000 > a.id)");
  EXPECT_EQ(Count(Reference.Plan, "Sub-Query Execution"), 1u);
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM a WHERE i IN (SELECT i FROM b)", 1, 1);
  for (int Run = 0; Run < 2; ++Run) {
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
    EXPECT_EQ(Sorted(Read(C)), Sorted(Reference.Rows));
    EXPECT_EQ(Count(Plan, "Sub-Query Execution"), 0u);
    EXPECT_TRUE(S->Query()->SubQueries.front()->SubQueryFilters.empty());
  }
}

TEST_F(SubQueryTest, PlanAndRepeatedExecution) {
  MakeTables();
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE g = 2)", 1, 1);
  for (int Run = 0; Run < 2; ++Run) {
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
    EXPECT_EQ(Sorted(Read(C)), (TRows{{"1"}, {"3"}, {"4"}}));
    const std::size_t Header = Plan.find("Sub-query\r\n");
    const std::size_t Tables = Plan.find("Tables Involved");
    ASSERT_NE(Header, std::string::npos);
    EXPECT_LT(Header, Tables);
    // Its values are searched for each row: no filter of its result to show.
    EXPECT_EQ(Count(Plan, "Sub-Query Execution"), 0u);
    EXPECT_NE(Plan.find("Scan Expression Execution"), std::string::npos);
  }
}

void CancelAtOnce(void*, uint16_t, bool& Abort) {
  Abort = true;
}

TEST_F(SubQueryTest, CancelInsideASubQuery) {
  MakeTables();
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->SetQueryProgressCallback(nullptr, CancelAtOnce);
  S->PrepareStatement("SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE name < 'm')", 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
  EXPECT_EQ(Plan.find(">>>>> "), std::string::npos);
  TDataCursor* Ignored = nullptr;
  EXPECT_FALSE(S->Query()->ExecuteQuery(Ignored));
}

TEST_F(SubQueryTest, DeepNestingIsRefused) {
  MakeTables();
  std::string SQL = "SELECT id FROM t WHERE x IN (SELECT y FROM u)";
  for (int I = 1; I < 32; ++I) SQL = "SELECT id FROM t WHERE x IN (" + SQL + ")";
  EXPECT_EQ(Select(SQL).Rows.size(), 3u);
  for (int I = 0; I < 200; ++I) SQL = "SELECT id FROM t WHERE x IN (" + SQL + ")";
  const auto [Code, Text] = ErrorOf([&] { Select(SQL); });
  EXPECT_EQ(Code, 11949);
  EXPECT_NE(Text.find("Sub-queries nested too deeply"), std::string::npos) << Text;
}

TEST_F(SubQueryTest, IdentityValues) {
  Run("CREATE TABLE a (id AUTOINC, name VARCHAR(10))");
  Run("CREATE TABLE u (k INTEGER)");
  Insert("u", {"1", "2", "3"});
  Run("INSERT INTO a (name) VALUES ('x')");
  Run("INSERT INTO a (name) VALUES ('y')");
  TResult R = Select("SELECT @@IDENTITY");
  EXPECT_EQ(R.Names, (std::vector<std::string>{"Identity"}));
  EXPECT_EQ(R.Rows, (TRows{{"2"}}));
  // Another session's insert moves the table's value, not this session's.
  {
    TDataSession Other{GetEngine()};
    Other.SetPrivateDir(Dir.Path());
    TDataDirectory D(&Other, Dir.Path(), "Cases");
    auto* S = dynamic_cast<TLocalQueryStatement*>(TQueryStatement::Create(&D));
    ASSERT_NE(S, nullptr);
    S->PrepareStatement("INSERT INTO a (name) VALUES ('z')", 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    TQueryStatement::Destroy(S);
  }
  EXPECT_EQ(Select("SELECT @@IDENTITY").Rows, (TRows{{"2"}}));
  EXPECT_EQ(Select("SELECT LASTAUTOINC('a') FROM u TOP 1").Rows, (TRows{{"3"}}));
  EXPECT_EQ(Select("SELECT IDENT_CURRENT('a') FROM u TOP 1").Rows, (TRows{{"3"}}));
  EXPECT_EQ(Rows("SELECT k, LASTAUTOINC('a') FROM u"), (TRows{{"1", "3"}, {"2", "3"}, {"3", "3"}}));
}

TEST_F(SubQueryTest, UnopenedIdentityTableIsIllegal) {
  Run("CREATE TABLE a (id AUTOINC, name VARCHAR(10))");
  Run("CREATE TABLE u (k INTEGER)");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT LASTAUTOINC('a') FROM u", 1, 1);
  TDataQuery& Q = *S->Query();
  ASSERT_EQ(Q.IdentityTables.size(), 1u);
  TSourceTable& T = *Q.IdentityTables.front();
  T.Cursor->Close();
  TDataCursor* Ignored = nullptr;
  EXPECT_EQ(ErrorOf([&] { Q.ExecuteQuery(Ignored); }).second,
            "SQL execution error - Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
}

// Random IN and NOT IN queries against a reference that follows the engine's two-valued
// comparisons: NULL = NULL holds, NULL beside a value is false for = and the orderings, and
// >= and <= hold for two NULLs.
TEST_F(SubQueryTest, RandomQueriesMatchTheReference) {
  const char* Given = std::getenv("TESSARY_SUBQUERY_SEED");
  const uint32_t Seed = Given ? uint32_t(std::strtoul(Given, nullptr, 10)) : std::random_device{}();
  std::printf("sub-query differential seed %u (TESSARY_SUBQUERY_SEED)\n", Seed);
  SCOPED_TRACE("seed " + std::to_string(Seed));
  std::mt19937 Random(Seed);
  using TValue = std::optional<int>;
  auto Draw = [&] { return Random() % 5 == 0 ? TValue() : TValue(int(Random() % 6)); };
  auto Text = [](TValue V) { return V ? std::to_string(*V) : std::string("NULL"); };
  auto Holds = [](TValue A, const std::string& Op, TValue B) {
    if (!A || !B) return !A && !B && (Op == "=" || Op == ">=" || Op == "<=");
    if (Op == "=") return *A == *B;
    if (Op == "<") return *A < *B;
    if (Op == ">") return *A > *B;
    if (Op == ">=") return *A >= *B;
    return *A <= *B;
  };
  for (int Round = 0; Round < 6; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    const std::string Suffix = std::to_string(Round);
    const std::string T = "t" + Suffix, U = "u" + Suffix;
    Run("CREATE TABLE " + T + " (id INTEGER, x INTEGER, g INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE " + U + " (id INTEGER, y INTEGER, g INTEGER, PRIMARY KEY (id))");
    if (Random() % 2) Run("CREATE INDEX " + U + "y ON " + U + " (y)");
    if (Random() % 2) Run("CREATE INDEX " + U + "g ON " + U + " (g)");
    if (Random() % 2) Run("CREATE INDEX " + T + "x ON " + T + " (x)");
    struct TRow {
      int Id;
      TValue A, G;
    };
    std::vector<TRow> TRowsOf, URowsOf;
    for (int I = 1, N = 5 + int(Random() % 20); I <= N; ++I) {
      TRowsOf.push_back({I, Draw(), Draw()});
      Run("INSERT INTO " + T + " VALUES (" + std::to_string(I) + ", " + Text(TRowsOf.back().A) +
          ", " + Text(TRowsOf.back().G) + ")");
    }
    // Now and then an empty sub-query table.
    for (int I = 1, N = Random() % 8 == 0 ? 0 : 1 + int(Random() % 20); I <= N; ++I) {
      URowsOf.push_back({I, Draw(), Draw()});
      Run("INSERT INTO " + U + " VALUES (" + std::to_string(I) + ", " + Text(URowsOf.back().A) +
          ", " + Text(URowsOf.back().G) + ")");
    }
    static const char* Ops[] = {"=", "<", ">", ">=", "<="};
    for (int Query = 0; Query < 12; ++Query) {
      const bool Not = Random() % 2;
      const bool Correlated = Random() % 2;
      const bool Filtered = Random() % 2;
      const std::string Op = Ops[Random() % 5];
      const int Limit = int(Random() % 6);
      std::string SQL = "SELECT id FROM " + T + " WHERE " + T + ".x" + (Not ? " NOT" : "") +
                        " IN (SELECT y FROM " + U;
      std::vector<std::string> Where;
      if (Correlated) Where.push_back(U + ".g " + Op + " " + T + ".g");
      if (Filtered) Where.push_back("y < " + std::to_string(Limit));
      for (std::size_t I = 0; I < Where.size(); ++I) SQL += (I ? " AND " : " WHERE ") + Where[I];
      SQL += ")";
      SCOPED_TRACE(SQL);
      TRows Expected;
      for (const TRow& R : TRowsOf) {
        bool In = false;
        for (const TRow& S : URowsOf) {
          if (Correlated && !Holds(S.G, Op, R.G)) continue;
          if (Filtered && !Holds(S.A, "<", TValue(Limit))) continue;
          if (Holds(R.A, "=", S.A)) In = true;
        }
        if (In != Not) Expected.push_back({std::to_string(R.Id)});
      }
      ASSERT_EQ(Rows(SQL), Sorted(Expected));
    }
  }
}

// Results live in the session's private folder, which the session keeps open from one statement
// to the next (no lock file opened again per result) and lets go when its private folder
// changes or it ends.
TEST_F(SubQueryTest, ThePrivateFolderIsKeptBetweenStatementsAndLetGo) {
  MakeTables();
  testing_sharing::TSharingTempFolder A, B;
  const std::string SQL = kInPrivateFolder;
  const TRows Expected{{"1"}, {"5"}};
  Session.SetPrivateDir(A.Path());
  ASSERT_EQ(Rows(SQL), Expected);
  TSessionFolder* Kept = FolderAt(A.Path());
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Kept->UseCount, 1u) << "only the session's own use outlives the statement";
  EXPECT_EQ(Rows(SQL), Expected);
  EXPECT_EQ(FolderAt(A.Path()), Kept);
  EXPECT_EQ(Kept->UseCount, 1u);
  // Failing once the sub-query's result is made, and failing in preparation.
  EXPECT_NE(Fails("SELECT id FROM t WHERE x IN (SELECT y, g FROM u)"), "");
  EXPECT_NE(Fails("SELECT nothing FROM t"), "");
  EXPECT_EQ(FolderAt(A.Path()), Kept);
  EXPECT_EQ(Kept->UseCount, 1u);
  EXPECT_EQ(Rows("SELECT @@IDENTITY").size(), 1u);
  EXPECT_EQ(Kept->UseCount, 1u);

  Session.SetPrivateDir(B.Path());
  EXPECT_EQ(FolderAt(A.Path()), nullptr) << "closed when the private folder changes";
  EXPECT_EQ(Rows(SQL), Expected);
  ASSERT_NE(FolderAt(B.Path()), nullptr);
  EXPECT_EQ(FolderAt(B.Path())->UseCount, 1u);

  // A folder the application opened itself is not taken over: its close still closes it.
  Session.SetPrivateDir(A.Path());
  EXPECT_EQ(FolderAt(B.Path()), nullptr);
  TSessionFolder* Own = Session.OpenDataDirectory("", A.Path());
  EXPECT_EQ(Rows(SQL), Expected);
  EXPECT_EQ(Own->UseCount, 1u);
  Session.CloseDataDirectory(Own);
  EXPECT_EQ(FolderAt(A.Path()), nullptr);

  // Another session ends with its kept folder open.
  {
    TDataSession Other{GetEngine()};
    Other.SetPrivateDir(B.Path());
    TDataDirectory D(&Other, Dir.Path(), "Cases");
    for (int I = 0; I < 2; ++I) {
      auto* S = dynamic_cast<TLocalQueryStatement*>(TQueryStatement::Create(&D));
      ASSERT_NE(S, nullptr);
      S->PrepareStatement(SQL, 1, 1);
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
      EXPECT_EQ(Sorted(Read(C)), Expected);
      TQueryStatement::Destroy(S);
    }
    EXPECT_EQ(Other.Folders().size(), 1u);
  }
  Session.SetPrivateDir("");
}

// An application that closes the kept folder once too often takes the session's use with it:
// the next statement opens the folder afresh and keeps that one, and another private folder
// never gets the old one back.
TEST_F(SubQueryTest, APrivateFolderClosedTooOftenIsOpenedAfresh) {
  MakeTables();
  testing_sharing::TSharingTempFolder A, B;
  const std::string SQL = kInPrivateFolder;
  const TRows Expected{{"1"}, {"5"}};
  Session.SetPrivateDir(A.Path());
  ASSERT_EQ(Rows(SQL), Expected);
  ASSERT_NE(FolderAt(A.Path()), nullptr);
  Session.CloseDataDirectory(FolderAt(A.Path()));
  ASSERT_EQ(FolderAt(A.Path()), nullptr);
  // Another folder may now stand where the kept one stood.
  TSessionFolder* Other = Session.OpenDataDirectory("", B.Path());
  EXPECT_EQ(Rows(SQL), Expected);
  ASSERT_NE(FolderAt(A.Path()), nullptr);
  EXPECT_EQ(FolderAt(A.Path())->UseCount, 1u);
  EXPECT_EQ(Other->UseCount, 1u) << "the application's folder is not the private one";
  EXPECT_EQ(Rows(SQL), Expected);
  EXPECT_EQ(FolderAt(A.Path())->UseCount, 1u);
  Session.CloseDataDirectory(Other);
  Session.SetPrivateDir("");
  EXPECT_EQ(FolderAt(A.Path()), nullptr);
}

// A statement's results, its sub-queries' among them, share one use of the private folder:
// preparing the handle again or freeing it lets that use go, and a result stays readable while
// its statement stands.
TEST_F(SubQueryTest, AStatementsResultsHoldOneUseOfThePrivateFolder) {
  MakeTables();
  testing_sharing::TSharingTempFolder A;
  Session.SetPrivateDir(A.Path());
  auto Uses = [&]() -> uint32_t {
    for (const auto& F : Session.Folders())
      if (F->FolderPath == A.Path()) return F->UseCount;
    return 0;
  };
  const std::string SQL = "SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE name < 'm')";
  const TRows Expected{{"1"}, {"5"}};
  TLocalQueryStatement* S = NewStatement();
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    S->PrepareStatement(Round == 1 ? "SELECT id FROM t WHERE x IN (SELECT y FROM u) AND x IN "
                                     "(SELECT y FROM u WHERE name < 'm')"
                                   : SQL,
                        1, 1);
    for (int Run = 0; Run < 2; ++Run) {
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
      EXPECT_EQ(Sorted(Read(C)), Expected);
    }
    // The session's own use and the statement's.
    EXPECT_EQ(Uses(), 2u);
  }
  EXPECT_NE(ErrorOf([&] { S->PrepareStatement("SELECT nothing FROM t", 1, 1); }).second, "");
  EXPECT_EQ(Uses(), 1u);
  S->PrepareStatement(SQL, 1, 1);
  EXPECT_EQ(Uses(), 2u);
  TQueryStatement::Destroy(S);
  EXPECT_EQ(Uses(), 1u);
  Session.SetPrivateDir("");
}

}  // namespace
}  // namespace peldan
