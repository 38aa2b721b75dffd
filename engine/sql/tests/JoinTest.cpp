#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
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
};

class JoinTest : public sqltest::SqlTest {
 protected:
  TResult Select(const std::string& SQL) {
    TLocalQueryStatement* S = NewStatement();
    struct TFree {
      TLocalQueryStatement* S;
      ~TFree() { TQueryStatement::Destroy(S); }
    } Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    TResult R;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, R.Plan, false, false, false);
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
  EXPECT_EQ(Sorted(Select("SELECT a.id, c.id, c.x FROM a LEFT OUTER JOIN c ON a.x = c.x").Rows),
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
  for (int I = 1; I <= 1000; ++I) Values += (I > 1 ? ", (" : "(") + std::to_string(I) + ", " + std::to_string(I % 7) + ")";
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
  EXPECT_NE(R.Plan.find("with the INNER JOIN expression: a.x = b.x"), std::string::npos)
      << R.Plan;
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

TEST_F(JoinTest, PlannerPicksTheSmallerDriver) {
  Run("CREATE TABLE big (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX ix ON big (x)");
  Run("CREATE TABLE small (id INTEGER, x INTEGER, PRIMARY KEY (id))");
  std::string Values;
  for (int I = 1; I <= 200; ++I) Values += (I > 1 ? ", (" : "(") + std::to_string(I) + ", " + std::to_string(I % 50) + ")";
  Insert("big", Values);
  Insert("small", "(1, 3), (2, 4)");
  TResult R = Select("SELECT big.id, small.id FROM big, small WHERE big.x = small.x");
  EXPECT_EQ(R.Rows.size(), 8u);
  EXPECT_NE(R.Plan.find("Optimized Join Ordering"), std::string::npos) << R.Plan;
  EXPECT_NE(R.Plan.find("The driver table is the small table (small)"), std::string::npos);
  TResult N = Select("SELECT big.id, small.id FROM big, small WHERE big.x = small.x NOJOINOPTIMIZE");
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
  EXPECT_NE(R.Plan.find("The joins are already in optimal order and cannot be optimized any further"),
            std::string::npos)
      << R.Plan;
  EXPECT_NE(R.Plan.find("Costs ARE being taken into account when executing this join"),
            std::string::npos);
  EXPECT_NE(R.Plan.find("and is estimated to cost "), std::string::npos);
}

}  // namespace
}  // namespace peldan
