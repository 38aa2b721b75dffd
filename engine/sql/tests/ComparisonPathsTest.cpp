// One comparison selects the same rows on every path a statement can take: scanned or read by
// index, in SELECT, UPDATE and DELETE, alone, beside a sub-query or in a join.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/ResultText.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::TFreeStatement;
using sqltest::TTextRows;

std::string Joined(const std::set<int>& Ids) {
  std::string Out;
  for (int I : Ids) Out += (Out.empty() ? "" : ",") + std::to_string(I);
  return Out;
}

class ComparisonPathsTest : public sqltest::SqlTest {
 protected:
  TTextRows Rows(const std::string& SQL) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    EXPECT_NE(C, nullptr) << SQL;
    return C ? sqltest::VisibleRows(*C) : TTextRows{};
  }
  // The first column of the rows, as whole numbers.
  std::set<int> IdSet(const std::string& SQL) {
    std::set<int> V;
    for (const auto& Row : Rows(SQL)) V.insert(std::stoi(Row.at(0)));
    return V;
  }
  std::string Ids(const std::string& SQL) { return Joined(IdSet(SQL)); }

  struct TEffects {
    std::string Updated, Deleted;
  };
  // The ids of table T (id, ..., m) that an UPDATE and a DELETE with Condition change, read
  // back from the stored rows; Refill puts the rows back afterwards.
  TEffects Changes(const std::string& T, const std::string& Condition,
                   const std::function<void()>& Refill) {
    TEffects E;
    Run("UPDATE " + T + " SET m = 1 WHERE " + Condition);
    E.Updated = Ids("SELECT id FROM " + T + " WHERE m = 1");
    Run("UPDATE " + T + " SET m = 0");
    const std::set<int> Before = IdSet("SELECT id FROM " + T);
    Run("DELETE FROM " + T + " WHERE " + Condition);
    std::set<int> Gone = Before;
    for (int I : IdSet("SELECT id FROM " + T)) Gone.erase(I);
    E.Deleted = Joined(Gone);
    Run("DELETE FROM " + T);
    Refill();
    return E;
  }
};

// A DECIMAL column against decimal literals: the literal is the decimal it is stored as, so
// 0.01 meets the stored 0.01, on a scan and through an index, in SELECT, UPDATE and DELETE. A
// MONEY column (a double) holding the same values selects the same rows.
TEST_F(ComparisonPathsTest, ADecimalColumnMeetsItsDecimalLiterals) {
  // Row id I + 1 holds Stored[I] ten-thousandths, written as Written[I]; the last is NULL.
  const std::vector<std::optional<int64_t>> Stored = {100, 1000, 999900, -100, 15000, {}};
  const char* const Written[] = {"0.01", "0.10", "99.99", "-0.01", "1.50", "NULL"};
  auto Refill = [&] {
    for (size_t I = 0; I < Stored.size(); ++I)
      Run("INSERT INTO bc VALUES (" + std::to_string(I + 1) + ", " + Written[I] + ", " +
          Written[I] + ", 0)");
  };
  const struct {
    const char* Text;
    int64_t Currency;
  } Literals[] = {{"0.01", 100}, {"0.1", 1000}, {"99.99", 999900}, {"-0.01", -100}, {"1.5", 15000}};
  struct TCondition {
    std::string Text;
    std::function<bool(int64_t)> Holds;
    bool NullHolds;  // a NULL is unequal to a value, and meets no other comparison
  };
  std::vector<TCondition> Conditions;
  for (const std::string Column : {"dc", "mc"})
    for (const auto& L : Literals) {
      const int64_t C = L.Currency;
      const std::string V = L.Text;
      Conditions.push_back({Column + " = " + V, [C](int64_t X) { return X == C; }, false});
      Conditions.push_back({Column + " <> " + V, [C](int64_t X) { return X != C; }, true});
      Conditions.push_back({Column + " < " + V, [C](int64_t X) { return X < C; }, false});
      Conditions.push_back({Column + " <= " + V, [C](int64_t X) { return X <= C; }, false});
      Conditions.push_back({Column + " > " + V, [C](int64_t X) { return X > C; }, false});
      Conditions.push_back({Column + " >= " + V, [C](int64_t X) { return X >= C; }, false});
      Conditions.push_back(
          {Column + " IN (" + V + ", 0.1)", [C](int64_t X) { return X == C || X == 1000; }, false});
      Conditions.push_back({Column + " BETWEEN " + V + " AND 1.5",
                            [C](int64_t X) { return X >= C && X <= 15000; }, false});
    }
  Run("CREATE TABLE bc (id INTEGER, dc DECIMAL(10,2), mc MONEY, m INTEGER)");
  Refill();
  for (const bool Indexed : {false, true}) {
    if (Indexed) {
      Run("CREATE INDEX bcdc ON bc (dc)");
      Run("CREATE INDEX bcmc ON bc (mc)");
    }
    for (const TCondition& C : Conditions) {
      std::set<int> Holding;
      for (size_t I = 0; I < Stored.size(); ++I)
        if (Stored[I] ? C.Holds(*Stored[I]) : C.NullHolds) Holding.insert(int(I) + 1);
      const std::string Expected = Joined(Holding);
      const std::string Where = C.Text + (Indexed ? " (indexed)" : "");
      EXPECT_EQ(Ids("SELECT id FROM bc WHERE " + C.Text), Expected) << Where;
      const TEffects E = Changes("bc", C.Text, Refill);
      EXPECT_EQ(E.Updated, Expected) << "UPDATE " << Where;
      EXPECT_EQ(E.Deleted, Expected) << "DELETE " << Where;
    }
  }
}

// A NULL literal on either side of a text or whole-number column. The left operand's type
// settles the NULL rules: NULL < n and NULL <= n follow them (false, and true only for a NULL
// n), n > NULL and n >= NULL compare n with an empty text. Whether the statement splits its
// WHERE (for a sub-query, a join, an UPDATE or a DELETE) or not, the rows are the same.
TEST_F(ComparisonPathsTest, ANullLiteralSelectsTheSameRowsInEveryShape) {
  Run("CREATE TABLE r (id INTEGER, n VARCHAR(5), i INTEGER, m INTEGER)");
  Run("CREATE TABLE u (id INTEGER)");
  auto Refill = [&] {
    Run("INSERT INTO r VALUES (1, NULL, NULL, 0)");
    Run("INSERT INTO r VALUES (2, 'a', 2, 0)");
    Run("INSERT INTO r VALUES (3, 'z', 3, 0)");
  };
  Refill();
  for (int Id = 1; Id <= 3; ++Id) Run("INSERT INTO u VALUES (" + std::to_string(Id) + ")");
  const struct {
    const char* Condition;
    const char* Rows;
  } Cases[] = {
      // clang-format off
      {"NULL = r.n", "1"}, {"NULL <> r.n", "2,3"}, {"NULL < r.n", ""},    {"NULL > r.n", ""},
      {"NULL <= r.n", "1"}, {"NULL >= r.n", "1"},
      {"r.n = NULL", "1"}, {"r.n <> NULL", "2,3"}, {"r.n < NULL", ""},    {"r.n > NULL", "2,3"},
      {"r.n <= NULL", "1"}, {"r.n >= NULL", "1,2,3"},
      {"NULL = r.i", "1"}, {"NULL <> r.i", "2,3"}, {"NULL < r.i", ""},    {"NULL > r.i", ""},
      {"NULL <= r.i", "1"}, {"NULL >= r.i", "1"},
      {"r.i = NULL", "1"}, {"r.i <> NULL", "2,3"}, {"r.i < NULL", ""},    {"r.i > NULL", ""},
      {"r.i <= NULL", "1"}, {"r.i >= NULL", "1"},
      // clang-format on
  };
  for (const auto& C : Cases) {
    const std::string W = C.Condition;
    SCOPED_TRACE(W);
    EXPECT_EQ(Ids("SELECT id FROM r WHERE " + W), C.Rows) << "alone";
    EXPECT_EQ(Ids("SELECT id FROM r WHERE " + W + " AND r.id IN (SELECT id FROM u)"), C.Rows)
        << "with a sub-query";
    EXPECT_EQ(Ids("SELECT r.id FROM r JOIN u ON r.id = u.id WHERE " + W), C.Rows) << "joined";
    EXPECT_EQ(Ids("SELECT r.id FROM r, u WHERE r.id = u.id AND " + W), C.Rows) << "comma join";
    EXPECT_EQ(Ids("SELECT u.id FROM u, r WHERE " + W + " AND u.id = r.id"), C.Rows)
        << "joined from the other table";
    const TEffects E = Changes("r", W, Refill);
    EXPECT_EQ(E.Updated, C.Rows) << "UPDATE";
    EXPECT_EQ(E.Deleted, C.Rows) << "DELETE";
  }
}

// REPLACE in a select list may make a text longer than a column holds: the column is sized to
// the longest text, and only a row whose result would not fit is refused, when it is read.
TEST_F(ComparisonPathsTest, AReplaceThatMayGrowIsRefusedOnlyForARowThatDoesNotFit) {
  Run("CREATE TABLE t (id INTEGER, s VARCHAR(120))");
  Run("INSERT INTO t VALUES (1, 'A & B')");
  const std::string Select = "SELECT REPLACE('&' WITH '&amp;' IN s) AS r FROM t";
  EXPECT_EQ(Rows(Select), (TTextRows{{"A &amp; B"}}));
  EXPECT_EQ(Rows("SELECT id FROM t WHERE REPLACE('&' WITH '&amp;' IN s) = 'A &amp; B'"),
            (TTextRows{{"1"}}));
  // 103 ampersands become 515 characters.
  Run("INSERT INTO t VALUES (2, '" + std::string(103, '&') + "')");
  const auto [Code, Text] = ErrorOf([&] { Rows(Select); });
  EXPECT_EQ(Code, 11950);
  EXPECT_NE(Text.find("Maximum field size (512) exceeded for column expression"), std::string::npos)
      << Text;
  Run("DELETE FROM t WHERE id = 2");
  // 102 of them make 510 and fit.
  Run("INSERT INTO t VALUES (3, '" + std::string(102, '&') + "')");
  const TTextRows Fitting = Rows(Select + " WHERE id = 3");
  ASSERT_EQ(Fitting.size(), 1u);
  EXPECT_EQ(Fitting[0][0].size(), 510u);
}

// IN and NOT IN (SELECT) under OR in a join's WHERE are read for each joined row.
TEST_F(ComparisonPathsTest, ASubQueryUnderOrInAJoinIsReadPerRow) {
  Run("CREATE TABLE a (id INTEGER, x INTEGER, y INTEGER)");
  Run("CREATE TABLE b (id INTEGER, x INTEGER, y INTEGER)");
  for (const char* Row : {"(1, 20, 5)", "(2, 10, 7)", "(3, 10, 11)"})
    Run(std::string("INSERT INTO a VALUES ") + Row);
  for (const char* Row : {"(1, 7, 5)", "(2, 9, 7)", "(3, 1, 11)"})
    Run(std::string("INSERT INTO b VALUES ") + Row);
  const struct {
    const char* Where;
    TTextRows Rows;
  } Cases[] = {
      {"p.x > 16 OR p.y IN (SELECT q.x FROM b q)", {{"1", "1"}, {"2", "2"}}},
      {"p.x > 16 OR p.y NOT IN (SELECT q.x FROM b q)", {{"1", "1"}, {"3", "3"}}},
      {"r.x > 8 OR p.y IN (SELECT q.x FROM b q WHERE q.x > 7)", {{"2", "2"}}},
      {"(p.x > 16 OR p.y IN (SELECT q.x FROM b q)) AND r.id <> 1", {{"2", "2"}}},
      {"NOT (p.x > 16 OR p.y IN (SELECT q.x FROM b q))", {{"3", "3"}}},
  };
  for (const bool Indexed : {false, true}) {
    if (Indexed) {
      Run("CREATE INDEX ay ON a (y)");
      Run("CREATE INDEX by ON b (y)");
      Run("CREATE INDEX bx ON b (x)");
    }
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Where) + (Indexed ? " (indexed)" : ""));
      EXPECT_EQ(Rows("SELECT p.id, r.id FROM a p JOIN b r ON p.y = r.y WHERE " +
                     std::string(C.Where) + " ORDER BY 1"),
                C.Rows);
      EXPECT_EQ(Rows("SELECT p.id, r.id FROM a p, b r WHERE p.y = r.y AND (" +
                     std::string(C.Where) + ") ORDER BY 1"),
                C.Rows);
    }
  }
}

}  // namespace
}  // namespace peldan
