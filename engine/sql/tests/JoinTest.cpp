#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/sql/OrderedRows.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::TFreeCursor;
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
  // Records the source tables' filters read.
  uint64_t FilterReads = 0;
};

class JoinTest : public sqltest::SqlTest {
 protected:
  // A cursor on table Name in its first index's order, for rows held and written by hand.
  TDataCursor* OpenInKeyOrder(const std::string& Name) {
    TDataCursor* C = TDataCursor::Create(Folder.get());
    TFreeCursor Free{C};
    C->SetTableName(Name);
    C->Open();
    C->SetIndexNumber(0);
    Free.C = nullptr;
    return C;
  }
  // InStoredOrder: the result's records as they were written, not in its key order.
  TResult Select(const std::string& SQL, bool InStoredOrder = false) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    TResult R;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, R.Plan, false, false, false);
    for (const auto& T : S->Query()->SourceTables)
      if (T->Cursor) R.FilterReads += T->Cursor->FilterRecordReads;
    // Wrapped lines and paragraphs read as single blanks.
    std::string Flat;
    for (char Ch : R.Plan) {
      const bool Blank = Ch == ' ' || Ch == '\r' || Ch == '\n';
      if (Blank && !Flat.empty() && Flat.back() == ' ') continue;
      Flat += Blank ? ' ' : Ch;
    }
    R.Plan = Flat;
    if (!C) return R;
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    if (InStoredOrder) C->SetIndexNumber(NaturalOrderIndex);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      std::vector<std::string> Row;
      for (uint32_t F = 1; F <= C->FieldCount; ++F)
        if (!C->GetFieldDefinition(F)->NoHash) Row.push_back(Cell(*C, F, Record.data()));
      R.Rows.push_back(Row);
    }
    return R;
  }
  // One INSERT per "(...)" group of Rows.
  void Insert(const std::string& Table, const std::string& Rows) {
    std::size_t P = 0;
    while ((P = Rows.find('(', P)) != std::string::npos) {
      const std::size_t E = Rows.find(')', P);
      Run("INSERT INTO " + Table + " VALUES " + Rows.substr(P, E - P + 1));
      P = E;
    }
  }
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
  // a(x, y, z): 1..4; b(x, y): x 1, 1, 2, NULL; c(x)
  void MakeSmallTables() {
    Run("CREATE TABLE a (id INTEGER, x INTEGER, y INTEGER, z INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE b (id INTEGER, x INTEGER, y INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE c (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    Insert("a", "(1, 1, 10, 1), (2, 2, 20, 1), (3, 3, 30, 2), (4, NULL, 40, 2)");
    Insert("b", "(1, 1, 5), (2, 1, 6), (3, 2, 5), (4, NULL, 7)");
    Insert("c", "(1, 1), (2, 3)");
  }
};

TEST_F(JoinTest, InnerAndLeftJoinsMatchRows) {
  MakeSmallTables();
  // NULL keys meet NULL keys: joins follow the engine's two-valued comparisons.
  const TRows Inner{{"1", "1"}, {"1", "2"}, {"2", "3"}, {"4", "4"}};
  EXPECT_EQ(Sorted(Select("SELECT a.id, b.id FROM a JOIN b ON a.x = b.x").Rows), Inner);
  EXPECT_EQ(Sorted(Select("SELECT a.id, b.id FROM a, b WHERE a.x = b.x").Rows), Inner);
  EXPECT_EQ(Sorted(Select("SELECT a.id, b.id FROM a, b WHERE b.x = a.x").Rows), Inner);
  // Each outer row without a match comes once, its partner's columns NULL.
  EXPECT_EQ(
      Sorted(Select("SELECT a.id, c.id, c.x FROM a LEFT OUTER JOIN c ON a.x = c.x").Rows),
      (TRows{{"1", "1", "1"}, {"2", "NULL", "NULL"}, {"3", "2", "3"}, {"4", "NULL", "NULL"}}));
  EXPECT_EQ(Sorted(Select("SELECT a.id FROM a INNER JOIN c ON a.x = c.x").Rows),
            (TRows{{"1"}, {"3"}}));
  // Right outer: the rows of the mirrored left outer join.
  EXPECT_EQ(Sorted(Select("SELECT a.id, c.id FROM c RIGHT OUTER JOIN a ON c.x = a.x").Rows),
            Sorted(Select("SELECT a.id, c.id FROM a LEFT OUTER JOIN c ON a.x = c.x").Rows));
  // A condition that mixes both tables is checked row by row.
  EXPECT_EQ(Sorted(Select("SELECT a.id, b.id FROM a JOIN b ON a.x = b.x AND a.y + b.y > 16").Rows),
            (TRows{{"2", "3"}, {"4", "4"}}));
  EXPECT_EQ(Sorted(Select("SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x AND b.y = 6").Rows),
            (TRows{{"1", "2"}, {"2", "NULL"}, {"3", "NULL"}, {"4", "NULL"}}));
  // An expression column reads each table's own row.
  EXPECT_EQ(Sorted(Select("SELECT a.y + b.y FROM a JOIN b ON a.x = b.x").Rows),
            (TRows{{"15"}, {"16"}, {"25"}, {"47"}}));
}

// Tables read a run of records at a time: matches far more than one run long, over a view
// with gaps (deleted records, NULL keys), give every row, with and without the index, and an
// outer row whose run holds no passing record still gets its one empty match.
TEST_F(JoinTest, LongMatchesOverGapsGiveEveryRow) {
  Run("CREATE TABLE p (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE TABLE q (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  std::map<int, int> P, Q;
  Run("START TRANSACTION");
  for (int I = 1; I <= 150; ++I) {
    P[I] = I % 3;
    Run("INSERT INTO p VALUES (" + std::to_string(I) + ", " + std::to_string(I % 3) + ")");
  }
  for (int I = 1; I <= 400; ++I) {
    Q[I] = I % 4 == 0 ? -1 : I % 3;
    Run("INSERT INTO q VALUES (" + std::to_string(I) + ", " +
        (I % 4 == 0 ? std::string("NULL") : std::to_string(I % 3)) + ")");
  }
  Run("COMMIT");
  Run("DELETE FROM q WHERE id BETWEEN 100 AND 180 OR id IN (7, 14, 21, 250, 251, 399)");
  auto Deleted = [](int I) {
    return (I >= 100 && I <= 180) || I == 7 || I == 14 || I == 21 || I == 250 || I == 251 ||
           I == 399;
  };
  for (auto It = Q.begin(); It != Q.end();) It = Deleted(It->first) ? Q.erase(It) : std::next(It);
  TRows Inner, Left;
  for (const auto& [A, X] : P) {
    bool Matched = false;
    for (const auto& [B, Y] : Q) {
      if (X != Y) continue;
      Inner.push_back({std::to_string(A), std::to_string(B)});
      if (A + B > 500) {
        Left.push_back({std::to_string(A), std::to_string(B)});
        Matched = true;
      }
    }
    if (!Matched) Left.push_back({std::to_string(A), "NULL"});
  }
  std::sort(Inner.begin(), Inner.end());
  std::sort(Left.begin(), Left.end());
  for (int Indexed = 0; Indexed < 2; ++Indexed) {
    if (Indexed) Run("CREATE INDEX qx ON q (x)");
    for (const char* SQL : {"SELECT p.id, q.id FROM p JOIN q ON p.x = q.x",
                            "SELECT p.id, q.id FROM p JOIN q ON p.x = q.x NOJOINOPTIMIZE",
                            "SELECT p.id, q.id FROM q, p WHERE q.x = p.x"}) {
      SCOPED_TRACE(SQL);
      EXPECT_EQ(Sorted(Select(SQL).Rows), Inner);
    }
    EXPECT_EQ(
        Sorted(
            Select("SELECT p.id, q.id FROM p LEFT JOIN q ON p.x = q.x AND p.id + q.id > 500").Rows),
        Left);
  }
}

TEST_F(JoinTest, SelectListOrderDistinctAndTopOverJoins) {
  MakeSmallTables();
  struct {
    const char* SQL;
    TRows Rows;
  } Cases[] = {
      {"SELECT * FROM a JOIN c ON a.x = c.x ORDER BY a.id",
       {{"1", "1", "10", "1", "1", "1"}, {"3", "3", "30", "2", "2", "3"}}},
      {"SELECT c.*, a.id FROM a JOIN c ON a.x = c.x ORDER BY c.id DESC",
       {{"2", "3", "3"}, {"1", "1", "1"}}},
      {"SELECT DISTINCT a.z FROM a JOIN b ON a.x = b.x ORDER BY a.z", {{"1"}, {"2"}}},
      {"SELECT a.id, b.y FROM a JOIN b ON a.x = b.x ORDER BY b.y DESC, a.id TOP 2",
       {{"4", "7"}, {"1", "6"}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    EXPECT_EQ(Select(C.SQL).Rows, C.Rows);
  }
}

TEST_F(JoinTest, TwoJoinsFromOneTableGiveEveryCombinationLastFastest) {
  MakeSmallTables();
  const TResult R = Select(
      "SELECT a.id, b.id, c.id FROM a JOIN b ON a.z = b.x JOIN c ON a.z = c.x NOJOINOPTIMIZE");
  EXPECT_EQ(R.Rows, (TRows{{"1", "1", "1"}, {"1", "2", "1"}, {"2", "1", "1"}, {"2", "2", "1"}}));
  // Cartesian: a, b, c chained, the last one varying fastest.
  const TResult X = Select("SELECT a.id, b.id, c.id FROM a, b, c NOJOINOPTIMIZE");
  ASSERT_EQ(X.Rows.size(), 32u);
  EXPECT_EQ(X.Rows[0], (std::vector<std::string>{"1", "1", "1"}));
  EXPECT_EQ(X.Rows[1], (std::vector<std::string>{"1", "1", "2"}));
  EXPECT_EQ(X.Rows[2], (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_NE(X.Plan.find("The a table (a) is joined to the b table (b) with a CARTESIAN JOIN"),
            std::string::npos)
      << X.Plan;
  EXPECT_NE(X.Plan.find("The b table (b) is joined to the c table (c) with a CARTESIAN JOIN"),
            std::string::npos);
}

TEST_F(JoinTest, ManyCorrelationNamesOfOneRowTable) {
  Run("CREATE TABLE o (x INTEGER)");
  Insert("o", "(7)");
  std::string SQL = "SELECT a1.x FROM o a1";
  for (int I = 2; I <= 5000; ++I) SQL += ", o a" + std::to_string(I);
  EXPECT_EQ(Select(SQL + " NOJOINOPTIMIZE").Rows, (TRows{{"7"}}));
}

// Statement text may come from a remote client: a long run of conditions ends in rows or in an
// error, never in a crash.
TEST_F(JoinTest, LongRunsOfJoinConditions) {
  MakeSmallTables();
  const TRows Inner{{"1"}, {"1"}, {"2"}, {"4"}};
  const TRows Left{{"1"}, {"1"}, {"2"}, {"3"}, {"4"}};
  const std::pair<const char*, TRows> Forms[] = {
      {"SELECT a.id FROM a, b WHERE a.x = b.x", Inner},
      {"SELECT a.id FROM a JOIN b ON a.x = b.x", Inner},
      {"SELECT a.id FROM a LEFT JOIN b ON a.x = b.x", Left}};
  for (const auto& [Form, Expected] : Forms) {
    for (const int Count : {400, 5000}) {
      std::string SQL = Form;
      for (int I = 0; I < Count; ++I) SQL += I % 2 ? " AND a.y + b.y > 0" : " AND b.x = a.x";
      SCOPED_TRACE(std::string(Form) + " " + std::to_string(Count));
      const auto [Code, Text] = ErrorOf([&] {
        const TResult R = Select(SQL);
        EXPECT_EQ(Sorted(R.Rows), Expected);
      });
      if (Code != 0) {
        EXPECT_EQ(Code, PELDAN_SQLPARSE) << Text;
      }
    }
  }
}

TEST_F(JoinTest, JoinConditionsAreSplit) {
  MakeSmallTables();
  TResult R = Select("SELECT a.id, b.id FROM a JOIN b ON a.x = b.x AND b.y = 5");
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1", "1"}, {"2", "3"}}));
  EXPECT_NE(R.Plan.find("and will be applied to the b table (b) before any joins"),
            std::string::npos)
      << R.Plan;
  // A left outer join keeps its condition: the outer rows stay.
  R = Select("SELECT a.id, b.id FROM a LEFT JOIN b ON a.x = b.x AND b.y = 5");
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1", "1"}, {"2", "3"}, {"3", "NULL"}, {"4", "NULL"}}));
  EXPECT_EQ(R.Plan.find("before any joins"), std::string::npos) << R.Plan;
  // Without another table it filters the target row by row.
  R = Select("SELECT a.id, b.id FROM a LEFT JOIN b ON b.y = 7");
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1", "4"}, {"2", "4"}, {"3", "4"}, {"4", "4"}}));
  EXPECT_NE(R.Plan.find("with the LEFT OUTER JOIN expression: b.y = 7"), std::string::npos)
      << R.Plan;
}

TEST_F(JoinTest, ResidualPlanIsWrittenOncePerExecution) {
  Run("CREATE TABLE big (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE TABLE tiny (id INTEGER, y INTEGER, PRIMARY KEY (id))");
  std::string Values;
  for (int I = 1; I <= 1000; ++I)
    Values += (I > 1 ? ", (" : "(") + std::to_string(I) + ", " + std::to_string(I % 7) + ")";
  Insert("big", Values);
  Insert("tiny", "(1, 4), (2, 9)");
  const TResult R =
      Select("SELECT big.id, tiny.id FROM big JOIN tiny ON big.x + tiny.y > 10 NOJOINOPTIMIZE");
  std::size_t Expected = 0;
  for (int I = 1; I <= 1000; ++I) Expected += (I % 7 + 4 > 10) + (I % 7 + 9 > 10);
  EXPECT_EQ(R.Rows.size(), Expected);
  EXPECT_EQ(Count(R.Plan, "The expression:"), 1u) << R.Plan;
  EXPECT_NE(R.Plan.find("big.x + tiny.y > 10 is UN-OPTIMIZED"), std::string::npos) << R.Plan;
}

TEST_F(JoinTest, JoinClauseMessages) {
  MakeSmallTables();
  struct {
    const char* SQL;
    const char* Message;
  } Cases[] = {
      {"SELECT a.id FROM a JOIN b ON b.x = c.x JOIN c ON a.x = c.x",
       "Table correlation name c in JOIN clause expression is invalid"},
      {"SELECT a.id FROM a JOIN b ON b.x = 5", "JOIN clause expression for table b is invalid"},
      {"SELECT a.id FROM a JOIN b ON a.x = b.x JOIN c ON a.x = c.x AND b.x = c.x AND a.id = b.id",
       ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    const std::string Text = Fails(C.SQL);
    if (*C.Message == 0)
      EXPECT_EQ(Text, "");
    else
      EXPECT_NE(Text.find(C.Message), std::string::npos) << Text;
  }
}

TEST_F(JoinTest, WhereConditionsArePlaced) {
  MakeSmallTables();
  TResult R = Select("SELECT a.id, b.id FROM a, b WHERE a.x = b.x AND a.z = 1");
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1", "1"}, {"1", "2"}, {"2", "3"}}));
  EXPECT_NE(R.Plan.find("with the INNER JOIN expression: a.x = b.x"), std::string::npos) << R.Plan;
  EXPECT_NE(R.Plan.find("applied to the a table (a) before any joins"), std::string::npos);
  R = Select("SELECT a.id, b.id FROM a, b WHERE a.x = b.x OR a.z = 1");
  EXPECT_NE(R.Plan.find("Scan Expression Execution"), std::string::npos);
  EXPECT_EQ(R.Rows.size(), 9u);
  // Mirrored into the join.
  R = Select("SELECT a.id FROM a, b WHERE b.y = a.y");
  EXPECT_NE(R.Plan.find("a.y = b.y"), std::string::npos) << R.Plan;
  // A comparison with an outer join's target stays after the join.
  R = Select("SELECT a.id, c.id FROM a LEFT JOIN c ON a.x = c.x, b WHERE c.x = b.x");
  EXPECT_NE(R.Plan.find("Scan Expression Execution"), std::string::npos) << R.Plan;
  TRows Expected;
  // c.x NULL (a 2, 4) meets b 4's NULL; c 1 meets b 1 and 2.
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1", "1"}, {"1", "1"}, {"2", "NULL"}, {"4", "NULL"}}));
  R = Select("SELECT a.id FROM a, b WHERE 1 = a.x AND a.id = b.id");
  EXPECT_EQ(R.Rows, (TRows{{"1"}}));
  EXPECT_NE(R.Plan.find("a.x = 1"), std::string::npos) << R.Plan;
  // Three tables linked through the middle one: a -> c -> b.
  R = Select("SELECT a.id, b.id, c.id FROM a, b, c WHERE a.x = c.x AND b.y = c.x NOJOINOPTIMIZE");
  EXPECT_EQ(Sorted(R.Rows), (TRows{}));
  R = Select("SELECT a.id, b.id, c.id FROM a, b, c WHERE a.x = c.x AND b.x = c.x NOJOINOPTIMIZE");
  EXPECT_EQ(Sorted(R.Rows), (TRows{{"1", "1", "1"}, {"1", "2", "1"}}));
  EXPECT_NE(R.Plan.find("The c table (c) is joined to the b table (b)"), std::string::npos)
      << R.Plan;
}

TEST_F(JoinTest, AStatementRunsAgainWithNewParameters) {
  MakeSmallTables();
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  // The planner turns the joins around in the first run; later runs start from there.
  S->PrepareStatement("SELECT a.id, b.id FROM a, b WHERE a.x = b.x AND b.y = ?", 1, 1);
  for (const int32_t Y : {5, 6, 7, 5}) {
    SCOPED_TRACE(Y);
    TDataCursor* C = ExecuteWithWholeNumbers(*S, {Y});
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(
        Sorted(ResultRows(*C, 2, Cell)),
        Sorted(Select("SELECT a.id, b.id FROM a, b WHERE a.x = b.x AND b.y = " + std::to_string(Y))
                   .Rows));
  }
}

TEST_F(JoinTest, PlannerPicksTheSmallerDriver) {
  Run("CREATE TABLE big (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX ix ON big (x)");
  Run("CREATE TABLE small (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  std::string Values;
  for (int I = 1; I <= 200; ++I)
    Values += (I > 1 ? ", (" : "(") + std::to_string(I) + ", " + std::to_string(I % 50) + ")";
  Insert("big", Values);
  Insert("small", "(1, 3), (2, 4)");
  TResult R = Select("SELECT big.id, small.id FROM big, small WHERE big.x = small.x");
  EXPECT_EQ(R.Rows.size(), 8u);
  EXPECT_NE(R.Plan.find("Optimized Join Ordering"), std::string::npos) << R.Plan;
  EXPECT_NE(R.Plan.find("The driver table is the small table (small)"), std::string::npos);
  TResult N =
      Select("SELECT big.id, small.id FROM big, small WHERE big.x = small.x NOJOINOPTIMIZE");
  EXPECT_EQ(Sorted(N.Rows), Sorted(R.Rows));
  EXPECT_NE(N.Plan.find("The joins have not been attempted to be optimized due to the inclusion "
                        "of the NOJOINOPTIMIZE clause"),
            std::string::npos)
      << N.Plan;
  // Driving from small would leave big's index unused by no join: the order stays.
  Run("CREATE INDEX sx ON small (x)");
  Run("DROP INDEX big.ix");
  R = Select("SELECT big.id, small.id FROM big, small WHERE big.x = small.x JOINOPTIMIZECOSTS");
  EXPECT_EQ(Sorted(R.Rows), Sorted(N.Rows));
  EXPECT_NE(
      R.Plan.find("The joins are already in optimal order and cannot be optimized any further"),
      std::string::npos)
      << R.Plan;
  EXPECT_NE(R.Plan.find("Costs ARE being taken into account when executing this join"),
            std::string::npos);
  EXPECT_NE(R.Plan.find("and is estimated to cost "), std::string::npos);
}

// No index serves either side of the join, so the smaller table drives and the larger one's
// condition is asked for each of its rows: only of the rows the larger table's own WHERE
// condition lets through, not of the whole table.
TEST_F(JoinTest, AnUnindexedJoinAsksOnlyTheRowsTheTargetsFilterLetsThrough) {
  Run("CREATE TABLE big (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  Run("CREATE TABLE small (g INTEGER, k INTEGER, PRIMARY KEY (g))");
  std::string Values;
  for (int I = 1; I <= 300; ++I)
    Values += "(" + std::to_string(I) + ", " + std::to_string(I % 30) + ")";
  Insert("big", Values);
  Values.clear();
  for (int G = 0; G < 10; ++G)
    Values += "(" + std::to_string(G) + ", " + std::to_string(G * 3) + ")";
  Insert("small", Values);
  TRows Expected;
  for (int I = 3; I <= 60; I += 3)
    Expected.push_back({std::to_string(I), std::to_string(I % 30 / 3)});
  const std::string Join = "SELECT big.id, small.g FROM big JOIN small ON big.v = small.k ";
  const TResult R = Select(Join + "WHERE big.id <= 60");
  EXPECT_EQ(Sorted(R.Rows), Sorted(Expected));
  EXPECT_NE(R.Plan.find("Optimized Join Ordering ----------------------- The driver table is the "
                        "small table (small)"),
            std::string::npos)
      << R.Plan;
  // Ten rows of small, each asking big's 60 rows; the whole table would be 3,000.
  EXPECT_LE(R.FilterReads, 10u * 60u);
  const TResult N = Select(Join + "WHERE big.id <= 60 NOJOINOPTIMIZE");
  EXPECT_EQ(Sorted(N.Rows), Sorted(Expected));
  EXPECT_LE(N.FilterReads, 60u * 10u + 300u);
}

// Joined rows come in the join's order, here driven by the smaller table; the result reads them
// in the order of the first table's key, the rows of one key in the order they were joined.
TEST_F(JoinTest, JoinedRowsReadInTheKeyOrderOfTheFirstTable) {
  Run("CREATE TABLE small (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Insert("small", "(1, 3), (2, 4), (3, 3), (4, 9)");
  const std::map<int, std::vector<int>> SmallOf = {{3, {1, 3}}, {4, {2}}};
  struct TCase {
    const char* Key;
    bool Descending;
  } Cases[] = {{"id", false}, {"id DESC", true}};
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Key);
    const std::string Big = "big" + std::to_string(++N);
    Run("CREATE TABLE " + Big + " (id INTEGER, x INTEGER, PRIMARY KEY (" + C.Key + "))");
    Run("CREATE INDEX " + Big + "x ON " + Big + " (x)");
    std::string Values;
    for (int I = 1; I <= 300; ++I)
      Values += "(" + std::to_string(I) + ", " + std::to_string(I * 7 % 5) + ")";
    Insert(Big, Values);
    TRows Expected, Distinct;
    for (int K = 1; K <= 300; ++K) {
      const int I = C.Descending ? 301 - K : K;
      const auto It = SmallOf.find(I * 7 % 5);
      if (It == SmallOf.end()) continue;
      Distinct.push_back({std::to_string(I)});
      for (int S : It->second) Expected.push_back({std::to_string(I), std::to_string(S)});
    }
    const std::string Join = " FROM " + Big + ", small WHERE " + Big + ".x = small.x";
    const TResult R = Select("SELECT " + Big + ".id, small.id" + Join);
    EXPECT_NE(R.Plan.find("The driver table is the small table (small)"), std::string::npos)
        << R.Plan;
    EXPECT_EQ(R.Rows, Expected);
    EXPECT_EQ(Select("SELECT " + Big + ".id, small.id" + Join + " NOJOINOPTIMIZE").Rows, Expected);
    EXPECT_EQ(Select("SELECT DISTINCT " + Big + ".id" + Join).Rows, Distinct);
    // A LEFT JOIN keeps every row of the first table, in its key order.
    const TRows Left = Select("SELECT " + Big + ".id, small.id FROM " + Big +
                              " LEFT OUTER JOIN small ON " + Big + ".x = small.x")
                           .Rows;
    ASSERT_EQ(Left.size(), 300u + Expected.size() - Distinct.size());
    for (std::size_t I = 1; I < Left.size(); ++I) {
      const int A = std::stoi(Left[I - 1][0]), B = std::stoi(Left[I][0]);
      ASSERT_TRUE(C.Descending ? A >= B : A <= B) << I;
    }
  }
}

// A canned result of several leaves read forward stands on each row with its record number
// and slot; the way back, a jump to a record number, and a change to the result meanwhile
// (a row deleted ahead of the reader) leave the rows and numbers a reader must see.
TEST_F(JoinTest, ACannedResultKeepsItsPositionsAsItIsRead) {
  Run("CREATE TABLE d (id INTEGER, PRIMARY KEY (id))");
  constexpr int Side = 60;
  std::string Values;
  for (int I = 1; I <= Side; ++I) Values += "(" + std::to_string(I) + ")";
  Insert("d", Values);
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT a.id, b.id FROM d a, d b", 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(C, nullptr);
  ASSERT_EQ(C->GetRecordCount(), uint32_t(Side * Side));
  std::vector<uint8_t> Record(C->RecordSize + 8, 0);
  auto Pair = [&] { return Cell(*C, 1, Record.data()) + "," + Cell(*C, 2, Record.data()); };
  auto Expected = [&](int Row) {
    return std::to_string((Row - 1) / Side + 1) + "," + std::to_string((Row - 1) % Side + 1);
  };
  // Forward, then back from the end.
  std::vector<uint32_t> Slots{0};
  C->SetToBegin();
  for (int Row = 1; Row <= Side * Side; ++Row) {
    ASSERT_EQ(C->GetNextRecord(Record.data()), PELDAN_NONE) << Row;
    ASSERT_EQ(Pair(), Expected(Row));
    ASSERT_EQ(C->GetRecordNumber(), uint32_t(Row));
    Slots.push_back(C->GetPhysicalRecordNumber());
    std::vector<uint8_t> Current(C->RecordSize + 8, 0);
    ASSERT_EQ(C->GetCurrentRecord(Current.data()), PELDAN_NONE);
    ASSERT_EQ(std::memcmp(Current.data(), Record.data(), C->RecordSize), 0) << Row;
  }
  EXPECT_EQ(std::set<uint32_t>(Slots.begin() + 1, Slots.end()).size(), size_t(Side * Side));
  EXPECT_EQ(C->GetNextRecord(Record.data()), PELDAN_EOF);
  for (int Row = Side * Side; Row >= 1; --Row) {
    ASSERT_EQ(C->GetPriorRecord(Record.data()), PELDAN_NONE) << Row;
    ASSERT_EQ(Pair(), Expected(Row));
    ASSERT_EQ(C->GetRecordNumber(), uint32_t(Row));
    ASSERT_EQ(C->GetPhysicalRecordNumber(), Slots[Row]);
  }
  // From a record number on, with a row ahead deleted once the reader stands before it.
  ASSERT_TRUE(C->SetToRecordNumber(1500));
  ASSERT_EQ(C->GetNextRecord(Record.data()), PELDAN_NONE);
  EXPECT_EQ(Pair(), Expected(1501));
  EXPECT_EQ(C->GetRecordNumber(), 1501u);
  ASSERT_TRUE(C->SetToRecordNumber(1503));
  C->GetCurrentRecord(Record.data());
  C->DeleteRecord(Record.data());
  ASSERT_TRUE(C->SetToRecordNumber(1501));
  for (int Row = 1502; Row <= 1506; ++Row) {
    ASSERT_EQ(C->GetNextRecord(Record.data()), PELDAN_NONE);
    const int Shown = Row >= 1503 ? Row + 1 : Row;
    EXPECT_EQ(Pair(), Expected(Shown)) << Row;
    EXPECT_EQ(C->GetRecordNumber(), uint32_t(Row));
    EXPECT_EQ(C->GetPhysicalRecordNumber(), Slots[Shown]);
  }
}

// Joined rows come in the driver's order and are written in the first table's key order: keys of
// several fields and directions, keys whose leading bytes tie, a key with a text field, and the
// best rows of an ordered TOP. Rows of one key keep the order they came in.
TEST_F(JoinTest, JoinedRowsAreSortedByEveryKeyForm) {
  Run("CREATE TABLE few (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Insert("few", "(1, 3), (2, 4), (3, 3), (4, 0)");
  struct TCase {
    const char* Columns;
    const char* Key;
    bool FirstDescending;
    bool SecondDescending;
  } Cases[] = {{"a INTEGER, b INTEGER", "a, b DESC", false, true},
               {"a INTEGER, b SMALLINT", "a DESC, b", true, false},
               {"a VARCHAR(12), b INTEGER", "a, b", false, false}};
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Key);
    const std::string Many = "many" + std::to_string(++N);
    const bool Text = std::string(C.Columns).find("VARCHAR") != std::string::npos;
    Run("CREATE TABLE " + Many + " (" + C.Columns + ", x INTEGER, PRIMARY KEY (" + C.Key + "))");
    Run("CREATE INDEX " + Many + "x ON " + Many + " (x)");
    // Many rows share a, and b runs past a byte: leading key bytes tie often.
    struct TRow {
      std::string A;
      int AValue;
      int B;
      int X;
    };
    std::vector<TRow> Rows;
    std::string Values;
    for (int I = 1; I <= 600; ++I) {
      const int A = (I * 37) % 11 - 5;
      const int B = (I * 211) % 997;
      const std::string AText = Text ? "'k" + std::to_string(A + 5) + "'" : std::to_string(A);
      Rows.push_back({Text ? "k" + std::to_string(A + 5) : std::to_string(A), A, B, I % 5});
      Values += "(" + AText + ", " + std::to_string(B) + ", " + std::to_string(I % 5) + ")";
    }
    Insert(Many, Values);
    std::stable_sort(Rows.begin(), Rows.end(), [&](const TRow& L, const TRow& R) {
      if (L.A != R.A) {
        const bool Less = Text ? L.A < R.A : L.AValue < R.AValue;
        return C.FirstDescending ? !Less : Less;
      }
      return C.SecondDescending ? L.B > R.B : L.B < R.B;
    });
    const std::map<int, std::vector<int>> FewOf = {{0, {4}}, {3, {1, 3}}, {4, {2}}};
    TRows Expected;
    for (const TRow& R : Rows) {
      const auto It = FewOf.find(R.X);
      if (It == FewOf.end()) continue;
      for (int F : It->second) Expected.push_back({R.A, std::to_string(R.B), std::to_string(F)});
    }
    const std::string Join = "SELECT " + Many + ".a, " + Many + ".b, few.id FROM " + Many +
                             ", few WHERE " + Many + ".x = few.x";
    const TResult All = Select(Join, true);
    EXPECT_NE(All.Plan.find("The driver table is the few table (few)"), std::string::npos);
    EXPECT_EQ(All.Rows, Expected);
    // Without ORDER BY a TOP takes the first rows made; ordered, the best ones are held.
    const std::string Order = std::string(" ORDER BY ") + Many + ".a" +
                              (C.FirstDescending ? " DESC, " : ", ") + Many + ".b" +
                              (C.SecondDescending ? " DESC" : "") + " TOP 25";
    EXPECT_EQ(Select(Join + Order, true).Rows, TRows(Expected.begin(), Expected.begin() + 25));
  }
}

// The inner table's filter follows each outer row, whatever order the outer keys come in: runs
// of one key, falling keys, NULL, keys the inner table lacks, with and without an index on the
// inner column (its rows found by keys or by a scan). The result comes in the outer key's
// order, each outer row's partners in the inner table's physical order.
TEST_F(JoinTest, InnerRowsFollowEveryOuterKeySequence) {
  const int Null = -1;
  struct TCase {
    const char* Name;
    std::vector<int> Outer;
  } Cases[] = {
      {"repeating", {2, 2, 2, 5, 5, 2}},  {"falling", {9, 7, 5, 3, 2, 1}},
      {"NULL", {Null, 2, Null, Null, 5}}, {"missing", {4, 4, 6, 2, 8, 8, 5}},
      {"none match", {4, 6, 6, 8}},       {"all match", {2, 5, 5, 2, Null}},
  };
  // Inner keys: 2 three times, 5 once, NULL twice.
  const std::vector<int> Inner = {2, 5, Null, 2, 2, Null};
  auto Text = [&](int V) { return V == Null ? std::string("NULL") : std::to_string(V); };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string O = "o" + std::to_string(++N), I = "i" + std::to_string(N);
    Run("CREATE TABLE " + O + " (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE " + I + " (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    for (std::size_t K = 0; K < C.Outer.size(); ++K)
      Run("INSERT INTO " + O + " VALUES (" + std::to_string(K + 1) + ", " + Text(C.Outer[K]) + ")");
    // Physical order differs from the key order.
    for (std::size_t K = 0; K < Inner.size(); ++K)
      Run("INSERT INTO " + I + " VALUES (" + std::to_string(60 - K) + ", " + Text(Inner[K]) + ")");
    TRows InnerRows, LeftRows;
    for (std::size_t A = 0; A < C.Outer.size(); ++A) {
      bool Matched = false;
      for (std::size_t B = 0; B < Inner.size(); ++B) {
        // The engine's two-valued comparisons: NULL meets NULL.
        if (Inner[B] != C.Outer[A]) continue;
        InnerRows.push_back({std::to_string(A + 1), std::to_string(60 - B)});
        Matched = true;
      }
      if (!Matched) LeftRows.push_back({std::to_string(A + 1), "NULL"});
    }
    TRows All = InnerRows;
    All.insert(All.end(), LeftRows.begin(), LeftRows.end());
    std::stable_sort(All.begin(), All.end(), [](const auto& L, const auto& R) {
      return std::stoi(L[0]) < std::stoi(R[0]);
    });
    for (int Indexed = 0; Indexed < 2; ++Indexed) {
      SCOPED_TRACE(Indexed ? "indexed" : "scanned");
      if (Indexed) Run("CREATE INDEX " + I + "x ON " + I + " (x)");
      const std::string On = " ON " + O + ".x = " + I + ".x NOJOINOPTIMIZE";
      const std::string Cols = "SELECT " + O + ".id, " + I + ".id FROM " + O;
      EXPECT_EQ(Select(Cols + " JOIN " + I + On).Rows, InnerRows);
      EXPECT_EQ(Select(Cols + " LEFT OUTER JOIN " + I + On).Rows, All);
      // Descending: the same rows, the outer ones reversed.
      TRows Down = Select(Cols + " LEFT OUTER JOIN " + I + On + "").Rows;
      const TRows Ordered =
          Select(Cols + " LEFT OUTER JOIN " + I + " ON " + O + ".x = " + I + ".x ORDER BY 1 DESC")
              .Rows;
      std::stable_sort(Down.begin(), Down.end(), [](const auto& L, const auto& R) {
        return std::stoi(L[0]) > std::stoi(R[0]);
      });
      EXPECT_EQ(Ordered, Down);
    }
  }
}

// The walk by hand: rows of the inner table added, changed and deleted by other statements while
// one outer row is read are seen by the next outer row of the same key, and a key that found
// nothing finds the row added since, next or later. Each change waits for the outer row's last
// partner, so the inner cursor stands on no row it touches.
// Outer rows meet the same key again and again: the inner rows a key found come back the
// same, a key with more matches than are remembered too, misses stay misses, and a condition
// that mixes both tables is asked anew for every outer row.
// Joined rows copy their columns as bytes: every kind of stored text (filling its area, with
// trailing spaces, empty, NULL) and NULL numbers come out as a one-table SELECT gives them, on
// both sides of an inner and a left outer join, and as NULL for an unmatched outer row.
TEST_F(JoinTest, JoinedColumnsComeOutAsOneTableSelectsGiveThem) {
  Run("CREATE TABLE jt (id INTEGER, g INTEGER, s VARCHAR(4), f FLOAT, PRIMARY KEY (id))");
  Run("CREATE TABLE ju (g INTEGER, n VARCHAR(4), PRIMARY KEY (g))");
  Insert("jt",
         "(1, 1, 'abcd', 1.5), (2, 2, 'ab  ', NULL), (3, 3, '', 2.5), (4, 1, NULL, 3.5), "
         "(5, 9, ' b', 4.5), (6, NULL, 'wxyz', NULL)");
  Insert("ju", "(1, 'pqrs'), (2, 'p  '), (3, NULL), (9, '')");
  const TRows T = Select("SELECT id, g, s, f FROM jt").Rows;
  const TRows U = Select("SELECT g, n FROM ju").Rows;
  ASSERT_EQ(T.size(), 6u);
  auto Expected = [&](bool Left) {
    TRows E;
    for (const auto& R : T) {
      bool Any = false;
      for (const auto& V : U)
        if (R[1] != "NULL" && V[0] == R[1]) {
          E.push_back({R[0], R[2], R[3], V[1]});
          Any = true;
        }
      if (!Any && Left) E.push_back({R[0], R[2], R[3], "NULL"});
    }
    return Sorted(E);
  };
  EXPECT_EQ(Sorted(Select("SELECT jt.id, jt.s, jt.f, ju.n FROM jt JOIN ju ON jt.g = ju.g").Rows),
            Expected(false));
  EXPECT_EQ(Sorted(Select("SELECT jt.id, jt.s, jt.f, ju.n FROM ju JOIN jt ON ju.g = jt.g").Rows),
            Expected(false));
  EXPECT_EQ(
      Sorted(
          Select("SELECT jt.id, jt.s, jt.f, ju.n FROM jt LEFT OUTER JOIN ju ON jt.g = ju.g").Rows),
      Expected(true));
}

TEST_F(JoinTest, RepeatedKeysFindTheSameInnerRows) {
  Run("CREATE TABLE rk (id INTEGER, x INTEGER, y INTEGER, PRIMARY KEY (id))");
  Run("CREATE TABLE ri (id INTEGER, x INTEGER, y INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX rix ON ri (x)");
  std::vector<std::array<int, 3>> Outer, Inner;
  Run("START TRANSACTION");
  for (int I = 1; I <= 400; ++I) {
    Outer.push_back({I, I * 7 % 13, I % 50});
    Run("INSERT INTO rk VALUES (" + std::to_string(I) + ", " + std::to_string(I * 7 % 13) + ", " +
        std::to_string(I % 50) + ")");
  }
  // Key 0 has 150 partners, keys 1 to 5 one to five, the others none.
  int Id = 0;
  for (int K = 0; K <= 5; ++K)
    for (int N = 0; N < (K == 0 ? 150 : K); ++N) {
      ++Id;
      Inner.push_back({Id, K, Id % 50});
      Run("INSERT INTO ri VALUES (" + std::to_string(Id) + ", " + std::to_string(K) + ", " +
          std::to_string(Id % 50) + ")");
    }
  Run("COMMIT");
  for (const bool Mixed : {false, true}) {
    SCOPED_TRACE(Mixed ? "mixed condition" : "keys alone");
    TRows Expected;
    for (const auto& O : Outer) {
      bool Any = false;
      for (const auto& I : Inner)
        if (I[1] == O[1] && (!Mixed || I[2] < O[2])) {
          Expected.push_back({std::to_string(O[0]), std::to_string(I[0])});
          Any = true;
        }
      if (!Any) Expected.push_back({std::to_string(O[0]), "NULL"});
    }
    const std::string On = Mixed ? " AND ri.y < rk.y" : "";
    EXPECT_EQ(
        Sorted(Select("SELECT rk.id, ri.id FROM rk LEFT OUTER JOIN ri ON rk.x = ri.x" + On).Rows),
        Sorted(Expected));
  }
}

// More distinct missing keys than a join keeps in memory, each met twice: forgetting misses
// must keep the hits remembered beside them, and every outer row its one partner or NULL.
TEST_F(JoinTest, ManyMissingKeysKeepTheirHits) {
  Run("CREATE TABLE mk (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE TABLE mi (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX mix ON mi (x)");
  constexpr int Keys = 5000;
  Run("START TRANSACTION");
  for (int I = 0; I < 2 * Keys; ++I)
    Run("INSERT INTO mk VALUES (" + std::to_string(I) + ", " + std::to_string(I % Keys) + ")");
  for (int K = 0; K < Keys; K += 250)
    Run("INSERT INTO mi VALUES (" + std::to_string(K) + ", " + std::to_string(K) + ")");
  Run("COMMIT");
  TRows Expected;
  for (int I = 0; I < 2 * Keys; ++I)
    Expected.push_back({std::to_string(I), I % 250 == 0 ? std::to_string(I % Keys) : "NULL"});
  EXPECT_EQ(Sorted(Select("SELECT mk.id, mi.id FROM mk LEFT OUTER JOIN mi ON mk.x = mi.x").Rows),
            Sorted(Expected));
}

// A key with more inner rows than are read at once goes through the view, the others are read
// from the keys: outer rows that alternate between them must each find their own partners.
TEST_F(JoinTest, KeysReadDirectlyAndThroughTheViewAlternate) {
  Run("CREATE TABLE ak (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE TABLE ai (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX aix ON ai (x)");
  const std::vector<int> OuterKeys{1, 0, 2, 0, 1, 3, 0, 2, 1};
  std::map<int, std::vector<int>> Partners;
  Run("START TRANSACTION");
  for (std::size_t I = 0; I < OuterKeys.size(); ++I)
    Run("INSERT INTO ak VALUES (" + std::to_string(I + 1) + ", " + std::to_string(OuterKeys[I]) +
        ")");
  int Id = 100;
  auto Add = [&](int X, int Count) {
    for (int N = 0; N < Count; ++N, ++Id) {
      Partners[X].push_back(Id);
      Run("INSERT INTO ai VALUES (" + std::to_string(Id) + ", " + std::to_string(X) + ")");
    }
  };
  Add(1, 2);
  Add(0, 4200);
  Add(2, 1);
  Run("COMMIT");
  TRows Expected;
  for (std::size_t I = 0; I < OuterKeys.size(); ++I) {
    const auto It = Partners.find(OuterKeys[I]);
    if (It == Partners.end()) Expected.push_back({std::to_string(I + 1), "NULL"});
    if (It != Partners.end())
      for (int P : It->second) Expected.push_back({std::to_string(I + 1), std::to_string(P)});
  }
  EXPECT_EQ(Sorted(Select("SELECT ak.id, ai.id FROM ak LEFT OUTER JOIN ai ON ak.x = ai.x").Rows),
            Sorted(Expected));
}

TEST_F(JoinTest, InnerRowsChangedBetweenOuterRowsAreSeen) {
  for (const int Mode : {0, 1, 2}) {
    // Mode 2 reads both tables in runs, as a statement's fill does.
    const bool Indexed = Mode > 0, Runs = Mode == 2;
    SCOPED_TRACE(Indexed ? Runs ? "indexed, in runs" : "indexed" : "scanned");
    const std::string O = "o" + std::to_string(Mode), I = "i" + std::to_string(Mode);
    Run("CREATE TABLE " + O + " (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE " + I + " (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    if (Indexed) Run("CREATE INDEX " + I + "x ON " + I + " (x)");
    Insert(O, "(1, 5), (2, 5), (3, 5), (4, 5), (5, 6), (6, 6), (7, 7), (8, 5), (9, 7)");
    Insert(I, "(10, 5), (11, 9), (15, 5)");
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement("SELECT " + O + ".id, " + I + ".id FROM " + O + " LEFT OUTER JOIN " + I +
                            " ON " + O + ".x = " + I + ".x",
                        1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    TSourceTable& Outer = *S->Query()->SourceTables[0];
    TSourceTable& In = *S->Query()->SourceTables[1];
    ASSERT_EQ(Outer.TableName, O);
    struct TRunsOff {
      TSourceTable &A, &B;
      ~TRunsOff() {
        A.ReadInRuns(false);
        B.ReadInRuns(false);
      }
    } RunsOff{Outer, In};
    Outer.ReadInRuns(Runs);
    In.ReadInRuns(Runs);
    using TPair = std::pair<std::string, std::string>;
    const std::map<TPair, std::vector<std::string>> Changes = {
        {{"1", "15"}, {"INSERT INTO " + I + " VALUES (12, 5)"}},
        {{"2", "12"},
         {"UPDATE " + I + " SET x = 8 WHERE id = 10", "DELETE FROM " + I + " WHERE id = 15"}},
        {{"5", "NULL"}, {"INSERT INTO " + I + " VALUES (13, 6)"}},
        {{"8", "12"}, {"INSERT INTO " + I + " VALUES (16, 7)"}},
    };
    std::map<std::string, std::set<std::string>> Partners;
    int Steps = 0;
    for (bool More = Outer.FirstJoined(); More && ++Steps < 30; More = Outer.NextJoined()) {
      const TPair Row{Cell(*Outer.Cursor, 1, Outer.RecordBuffer.data()),
                      Cell(*In.Cursor, 1, In.RecordBuffer.data())};
      Partners[Row.first].insert(Row.second);
      const auto It = Changes.find(Row);
      if (It != Changes.end())
        for (const std::string& SQL : It->second) Run(SQL);
    }
    using TSet = std::set<std::string>;
    EXPECT_EQ(Partners["2"], (TSet{"10", "12", "15"}));
    EXPECT_EQ(Partners["3"], (TSet{"12"}));
    EXPECT_EQ(Partners["4"], (TSet{"12"}));
    EXPECT_EQ(Partners["5"], (TSet{"NULL"}));
    EXPECT_EQ(Partners["6"], (TSet{"13"}));
    EXPECT_EQ(Partners["7"], (TSet{"NULL"}));
    EXPECT_EQ(Partners["8"], (TSet{"12"}));
    EXPECT_EQ(Partners["9"], (TSet{"16"}));
  }
}

}  // namespace
}  // namespace peldan

namespace peldan {
namespace {

// Random joins of two to four tables against a plain nested loop over the declared order, with
// the engine's two-valued comparisons (NULL equals NULL). Tables joined from a left outer
// join's target are left out: there the engine's tree and the declared order read differently.
class JoinDifferentialTest : public JoinTest {
 protected:
  struct TTable {
    // id, k, v per row; -1 stands for NULL.
    std::vector<std::array<int, 3>> Rows;
  };
  struct TLink {
    int Partner = 0;
    int PartnerColumn = 1, OwnColumn = 1;
    // 1 inner, 2 left, 3 right.
    int Type = 1;
  };
  static bool Same(int A, int B) { return A == B; }
  static std::string Text(int V) { return V < 0 ? "NULL" : std::to_string(V); }

  std::vector<TTable> Tables;

  void MakeTables(std::mt19937& R) {
    Tables.assign(4, {});
    for (int T = 0; T < 4; ++T) {
      const std::string Name = "r" + std::to_string(T);
      Run("CREATE TABLE " + Name + " (id INTEGER, k INTEGER, v INTEGER, PRIMARY KEY (id))");
      if (R() % 2) Run("CREATE INDEX " + Name + "k ON " + Name + " (k)");
      if (R() % 3 == 0) Run("CREATE INDEX " + Name + "v ON " + Name + " (v)");
      const int Count = static_cast<int>(R() % 8);
      for (int I = 1; I <= Count; ++I) {
        const int K = static_cast<int>(R() % 5) - 1;
        const int V = static_cast<int>(R() % 6) - 1;
        Tables[T].Rows.push_back({I, K, V});
        Run("INSERT INTO " + Name + " VALUES (" + std::to_string(I) + ", " + Text(K) + ", " +
            Text(V) + ")");
      }
    }
  }

  // Row indexes per table, -1 for an empty match.
  using TCombo = std::vector<int>;
  int Value(int Table, int Row, int Column) const {
    return Row < 0 ? -1 : Tables[Table].Rows[Row][Column];
  }
  bool LinkHolds(const TLink& L, int Own, const TCombo& C, int OwnRow) const {
    return Same(Value(L.Partner, C[L.Partner], L.PartnerColumn), Value(Own, OwnRow, L.OwnColumn));
  }

  TRows Reference(int Count, const std::vector<TLink>& Links, int FilterTable, int FilterAbove) {
    std::vector<TCombo> Partial;
    for (int R = 0; R < static_cast<int>(Tables[0].Rows.size()); ++R) Partial.push_back({R});
    for (int T = 1; T < Count; ++T) {
      const TLink& L = Links[T];
      const int N = static_cast<int>(Tables[T].Rows.size());
      std::vector<TCombo> Next;
      if (L.Type == 3) {
        // Every row of the new table, with the rows so far that match it or none.
        for (int R = 0; R < N; ++R) {
          bool Any = false;
          for (const auto& C : Partial)
            if (LinkHolds(L, T, C, R)) {
              TCombo D = C;
              D.push_back(R);
              Next.push_back(D);
              Any = true;
            }
          if (!Any) {
            TCombo D(T, -1);
            D.push_back(R);
            Next.push_back(D);
          }
        }
      } else {
        for (const auto& C : Partial) {
          bool Any = false;
          for (int R = 0; R < N; ++R)
            if (LinkHolds(L, T, C, R)) {
              TCombo D = C;
              D.push_back(R);
              Next.push_back(D);
              Any = true;
            }
          if (!Any && L.Type == 2) {
            TCombo D = C;
            D.push_back(-1);
            Next.push_back(D);
          }
        }
      }
      Partial = std::move(Next);
    }
    TRows Rows;
    for (const auto& C : Partial) {
      if (FilterTable >= 0) {
        const int V = Value(FilterTable, C[FilterTable], 2);
        // Two-valued: NULL > n is false.
        if (V < 0 || V <= FilterAbove) continue;
      }
      std::vector<std::string> Row;
      for (int T = 0; T < Count; ++T) Row.push_back(Text(Value(T, C[T], 0)));
      Rows.push_back(Row);
    }
    std::sort(Rows.begin(), Rows.end());
    return Rows;
  }
};

TEST_F(JoinDifferentialTest, RandomJoinsAgreeWithANestedLoop) {
  const unsigned Seed = std::random_device{}();
  std::printf("join differential seed %u\n", Seed);
  SCOPED_TRACE("seed " + std::to_string(Seed));
  std::mt19937 R(Seed);
  const char* Columns[] = {"id", "k", "v"};
  for (int Round = 0; Round < 4; ++Round) {
    for (int T = 0; T < 4; ++T) Run("DROP TABLE IF EXISTS r" + std::to_string(T));
    MakeTables(R);
    for (int Query = 0; Query < 25; ++Query) {
      const int Count = 2 + static_cast<int>(R() % 3);
      const bool OnForm = R() % 2;
      std::vector<TLink> Links(Count);
      std::vector<bool> Outer(Count, false);
      for (int T = 1; T < Count; ++T) {
        TLink& L = Links[T];
        std::vector<int> Partners;
        for (int P = 0; P < T; ++P)
          if (!Outer[P]) Partners.push_back(P);
        L.Partner = Partners[R() % Partners.size()];
        L.PartnerColumn = 1 + static_cast<int>(R() % 2);
        L.OwnColumn = 1 + static_cast<int>(R() % 2);
        if (OnForm) {
          const int Pick = static_cast<int>(R() % 4);
          L.Type = Pick == 0 ? 2 : 1;
          // A right outer join ends an inner chain: it keeps all of its own rows.
          const bool InnerSoFar = std::none_of(Links.begin() + 1, Links.begin() + T,
                                               [](const TLink& X) { return X.Type != 1; });
          if (Pick == 1 && T == Count - 1 && InnerSoFar) L.Type = 3;
        }
        Outer[T] = L.Type == 2;
      }
      const int FilterTable = R() % 3 == 0 ? static_cast<int>(R() % Count) : -1;
      const int FilterAbove = static_cast<int>(R() % 4);
      std::string Select = "SELECT ";
      for (int T = 0; T < Count; ++T) Select += (T ? ", r" : "r") + std::to_string(T) + ".id";
      auto Link = [&](int T) {
        const TLink& L = Links[T];
        const std::string A = "r" + std::to_string(L.Partner) + "." + Columns[L.PartnerColumn];
        const std::string B = "r" + std::to_string(T) + "." + Columns[L.OwnColumn];
        return R() % 2 ? A + " = " + B : B + " = " + A;
      };
      std::string Filter = FilterTable >= 0 ? "r" + std::to_string(FilterTable) + ".v > " +
                                                  std::to_string(FilterAbove)
                                            : "";
      std::vector<std::string> Forms;
      if (OnForm) {
        std::string From = " FROM r0";
        for (int T = 1; T < Count; ++T)
          From += std::string(Links[T].Type == 2   ? " LEFT OUTER JOIN r"
                              : Links[T].Type == 3 ? " RIGHT OUTER JOIN r"
                                                   : " JOIN r") +
                  std::to_string(T) + " ON " + Link(T);
        Forms.push_back(Select + From + (Filter.empty() ? "" : " WHERE " + Filter));
      } else {
        std::string From = " FROM r0";
        for (int T = 1; T < Count; ++T) From += ", r" + std::to_string(T);
        std::string Where, Scan;
        for (int T = 1; T < Count; ++T) {
          const std::string L = Link(T);
          Where += (Where.empty() ? "" : " AND ") + L;
          // OR with a constant: the whole comparison is left to the row-by-row check.
          Scan += std::string(Scan.empty() ? "" : " AND ") + "(" + L + " OR 1 = 0)";
        }
        if (!Filter.empty()) {
          Where += " AND " + Filter;
          Scan += " AND " + Filter;
        }
        Forms.push_back(Select + From + " WHERE " + Where);
        Forms.push_back(Select + From + " WHERE " + Scan);
      }
      const TRows Expected = Reference(Count, Links, FilterTable, FilterAbove);
      for (const std::string& Base : Forms)
        for (const char* Suffix : {"", " NOJOINOPTIMIZE", " JOINOPTIMIZECOSTS"}) {
          const std::string SQL = Base + Suffix;
          SCOPED_TRACE(SQL);
          EXPECT_EQ(Sorted(JoinTest::Select(SQL).Rows), Expected);
          if (HasFailure()) return;
        }
    }
  }
}

// Rows gathered for a table keyed by the record's identity alone are written in the order
// their identities give, equal ones in the order they came: rows that all bring the same one
// (as joined rows do) in arrival order, and rows that bring others sorted by them.
TEST_F(JoinTest, RowsKeyedByIdentityAloneAreWrittenInTheirIdentitiesOrder) {
  // The identities each row brings, its value, and the values in the order written.
  struct TCase {
    std::vector<std::pair<uint32_t, int32_t>> Rows;
    std::vector<int32_t> Written;
  };
  const TCase Cases[] = {
      {{{0, 50}, {0, 30}, {0, 90}}, {50, 30, 90}},
      {{{7, 50}, {7, 30}, {7, 90}, {7, 10}}, {50, 30, 90, 10}},
      {{{0, 50}, {0, 30}, {9, 90}, {3, 10}, {0, 20}}, {50, 30, 20, 10, 90}},
  };
  int Table = 0;
  for (const TCase& Case : Cases) {
    const std::string Name = "r" + std::to_string(++Table);
    Run("CREATE TABLE " + Name + " (n INTEGER)");
    TDataCursor* C = OpenInKeyOrder(Name);
    TFreeCursor Free{C};
    TOrderedRows Held(*C, false, 0);
    std::vector<uint8_t> Row(C->RecordSize);
    for (const auto& [Id, N] : Case.Rows) {
      C->SetDefaultValues(Row.data());
      C->SetField(1, Row.data(), false, false, &N);
      TDataCursor::SetRecordID(Row.data(), Id);
      Held.Add(Row.data());
    }
    Held.Flush();
    C->Resynchronize();
    std::vector<int32_t> Written;
    std::vector<uint8_t> Record(C->RecordSize);
    C->SetIndexNumber(0);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == PELDAN_NONE)
      Written.push_back(std::stoi(Cell(*C, 1, Record.data())));
    EXPECT_EQ(Written, Case.Written) << Name;
  }
}

// Rows held across many blocks of room come out in key order, whether all are held or only the
// first few in order (a TOP bound whose rows fill more than one block, their slots reused).
TEST_F(JoinTest, RowsHeldAcrossManyBlocksAreWrittenInKeyOrder) {
  constexpr int32_t Rows = 9000;
  std::vector<int32_t> Shuffled(Rows);
  for (int32_t N = 0; N < Rows; ++N) Shuffled[N] = N + 1;
  std::mt19937 Random(20261216);
  std::shuffle(Shuffled.begin(), Shuffled.end(), Random);
  struct TCase {
    bool Bounded;
    uint32_t Bound;
  };
  int Table = 0;
  for (const TCase Case : {TCase{false, 0}, TCase{true, 5000}}) {
    SCOPED_TRACE(Case.Bounded ? "bounded" : "all rows");
    const std::string Name = "b" + std::to_string(++Table);
    Run("CREATE TABLE " + Name + " (n INTEGER, PRIMARY KEY (n))");
    TDataCursor* C = OpenInKeyOrder(Name);
    TFreeCursor Free{C};
    TOrderedRows Held(*C, Case.Bounded, Case.Bound);
    std::vector<uint8_t> Row(C->RecordSize);
    for (const int32_t N : Shuffled) {
      C->SetDefaultValues(Row.data());
      C->SetField(1, Row.data(), false, false, &N);
      if (Held.Wanted(Row.data())) Held.Add(Row.data());
    }
    Held.Flush();
    C->Resynchronize();
    std::vector<int32_t> Written;
    std::vector<uint8_t> Record(C->RecordSize);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == PELDAN_NONE)
      Written.push_back(std::stoi(Cell(*C, 1, Record.data())));
    const int32_t Kept = Case.Bounded ? int32_t(Case.Bound) : Rows;
    ASSERT_EQ(Written.size(), std::size_t(Kept));
    for (int32_t N = 0; N < Kept; ++N) ASSERT_EQ(Written[N], N + 1) << N;
  }
}

}  // namespace
}  // namespace peldan
