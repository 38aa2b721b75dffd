// One comparison selects the same rows on every path a statement can take: scanned or read by
// index, in SELECT, UPDATE and DELETE, alone, beside a sub-query or in a join.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

  // A BCD record of a plain decimal text.
  static TBcd BcdOf(std::string Text) {
    TBcd B{};
    const bool Negative = Text[0] == '-';
    if (Negative) Text.erase(0, 1);
    const auto Dot = Text.find('.');
    const int Places = Dot == std::string::npos ? 0 : int(Text.size() - Dot - 1);
    if (Dot != std::string::npos) Text.erase(Dot, 1);
    B.Precision = uint8_t(Text.size());
    B.SignSpecialPlaces = uint8_t(Places | (Negative ? 0x80 : 0));
    for (size_t I = 0; I < Text.size(); ++I)
      B.Fraction[I / 2] |= uint8_t((Text[I] - '0') << (I % 2 == 0 ? 4 : 0));
    return B;
  }
  // The rows of a prepared statement with its Count parameters bound to Value as BCDs.
  static TTextRows ExecuteWithBcd(TLocalQueryStatement& S, size_t Count, const std::string& Value) {
    const TBcd B = BcdOf(Value);
    std::vector<TFieldDefinition> D(Count);
    std::vector<uint8_t> Params(Count * (1 + sizeof B), 0);
    for (size_t I = 0; I < Count; ++I) {
      D[I].DataType = dtBcd;
      D[I].PhysicalSize = sizeof B;
      D[I].Scale = B.SignSpecialPlaces & 0x3F;
      D[I].Offset = uint16_t(I * (1 + sizeof B));
      Params[D[I].Offset] = 1;
      std::memcpy(&Params[D[I].Offset + 1], &B, sizeof B);
    }
    TDataCursor* C = nullptr;
    std::string Plan;
    S.ExecuteStatement(C, uint32_t(Count), D.data(), Params.data(), uint32_t(Params.size()), false,
                       Plan, false, false, false);
    return C ? sqltest::VisibleRows(*C) : TTextRows{};
  }
  // The rows of SQL with every "?" bound to Value as a BCD.
  TTextRows WithBcd(const std::string& SQL, const std::string& Value) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    return ExecuteWithBcd(*S, size_t(std::count(SQL.begin(), SQL.end(), '?')), Value);
  }

  struct TEffects {
    std::string Updated, Deleted;
  };
  // The ids of table T (id, ..., m) that an UPDATE and a DELETE with Condition change, read
  // back from the stored rows; Refill puts the rows back afterwards, and without it the DELETE
  // is rolled back.
  TEffects Changes(const std::string& T, const std::string& Condition,
                   const std::function<void()>& Refill = nullptr) {
    TEffects E;
    Run("UPDATE " + T + " SET m = 1 WHERE " + Condition);
    E.Updated = Ids("SELECT id FROM " + T + " WHERE m = 1");
    Run("UPDATE " + T + " SET m = 0");
    const std::set<int> Before = IdSet("SELECT id FROM " + T);
    if (!Refill) Run("START TRANSACTION");
    Run("DELETE FROM " + T + " WHERE " + Condition);
    std::set<int> Gone = Before;
    for (int I : IdSet("SELECT id FROM " + T)) Gone.erase(I);
    E.Deleted = Joined(Gone);
    if (!Refill) {
      Run("ROLLBACK");
      EXPECT_EQ(IdSet("SELECT id FROM " + T), Before) << "rolled back";
      return E;
    }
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
  // A literal is the exact decimal it is written as, also past the two places the column
  // keeps: 0.00004 meets no stored value, and neither does the half 0.01005.
  const struct {
    const char* Text;
    double Currency;
  } Literals[] = {{"0.01", 100},   {"0.1", 1000},      {"99.99", 999900},
                  {"-0.01", -100}, {"1.5", 15000},     {"0.00004", 0.4},
                  {"0.015", 150},  {"-0.00005", -0.5}, {"0.01005", 100.5}};
  struct TCondition {
    std::string Text;
    std::function<bool(int64_t)> Holds;
    bool NullHolds;  // a NULL is unequal to a value, and meets no other comparison
  };
  std::vector<TCondition> Conditions;
  for (const std::string Column : {"dc", "mc"})
    for (const auto& L : Literals) {
      const double C = L.Currency;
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

// A DECIMAL against a FLOAT column, a computed Float or a literal with more places than it
// keeps compares by the exact values: the BCD's ten-thousandths against the other side times
// 10,000, not rounded. Alike on a scan and through an index, in a long (searched) IN list, in
// a join, UPDATE and DELETE.
TEST_F(ComparisonPathsTest, ADecimalMeetsAFloatByItsValue) {
  Run("CREATE TABLE m (id INTEGER, dc DECIMAL(10,4), f FLOAT, m INTEGER)");
  Run("CREATE TABLE k (id INTEGER, g FLOAT)");
  Run("INSERT INTO k VALUES (10, 0.50004)");
  Run("INSERT INTO k VALUES (11, 0.5)");
  auto Refill = [&] {
    for (const char* Row :
         {"(1, 0.5, 0.50004, 0)", "(2, 0, 0.00004, 0)", "(3, 1.2345, 1.23449, 0)",
          "(4, 0, 0.00005, 0)", "(5, 0, 0.00006, 0)", "(6, 2, 2, 0)", "(7, 0.0312, 0.03125, 0)"})
      Run(std::string("INSERT INTO m VALUES ") + Row);
  };
  Refill();
  const struct {
    const char* Condition;
    const char* Rows;
  } Cases[] = {
      {"dc = f", "6"},
      {"dc < f", "1,2,4,5,7"},
      {"f > dc", "1,2,4,5,7"},
      {"dc <> f", "1,2,3,4,5,7"},
      {"dc = f * 1", "6"},
      {"dc > f - 0.00002", "3,6"},
      {"dc = 0.00004", ""},
      {"dc = 0.00005", ""},
      {"dc < 0.00005", "2,4,5"},
      {"dc >= 0.00001", "1,3,6,7"},
      {"dc > -0.00005", "1,2,3,4,5,6,7"},
      {"dc = 1.23449", ""},
      {"dc > 1.23449", "3,6"},
      {"dc = 0.03125", ""},
      {"dc < 0.03125", "2,4,5,7"},
      {"dc = 0.0312", "7"},
      {"dc BETWEEN 0.00001 AND 1.23449", "1,7"},
      {"dc IN (0.00004, 0.5)", "1"},
      {"dc IN (0.00004, 0.5, 0.03125, 7, 8, 9, 10, 11, 12)", "1"},
      {"dc IN (0.00005, 0.0312, 1.2345, 7, 8, 9, 10, 11, 12)", "3,7"},
      {"f IN (0.00004, 0.5, 3, 7, 8, 9, 10, 11, 12)", "2"},
  };
  for (const bool Indexed : {false, true}) {
    if (Indexed) {
      Run("CREATE INDEX mdc ON m (dc)");
      Run("CREATE INDEX mf ON m (f)");
      Run("CREATE INDEX kg ON k (g)");
    }
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Condition) + (Indexed ? " (indexed)" : ""));
      EXPECT_EQ(Ids(std::string("SELECT id FROM m WHERE ") + C.Condition), C.Rows);
      EXPECT_EQ(Ids(std::string("SELECT m.id FROM k JOIN m ON m.id < k.id WHERE k.id = 11 AND ") +
                    C.Condition),
                C.Rows)
          << "joined";
      const TEffects E = Changes("m", C.Condition, Refill);
      EXPECT_EQ(E.Updated, C.Rows) << "UPDATE";
      EXPECT_EQ(E.Deleted, C.Rows) << "DELETE";
    }
    SCOPED_TRACE(Indexed ? "indexed" : "scanned");
    EXPECT_EQ(Rows("SELECT m.id, k.id FROM m JOIN k ON m.dc = k.g"), (TTextRows{{"1", "11"}}));
    EXPECT_EQ(Rows("SELECT m.id, k.id FROM k JOIN m ON k.g = m.dc"), (TTextRows{{"1", "11"}}));
    EXPECT_EQ(Rows("SELECT m.id, k.id FROM m, k WHERE m.dc < k.g AND m.id = 1"),
              (TTextRows{{"1", "10"}}));
  }
}

// A number literal is stored in a DECIMAL column, and compared with it, as the exact decimal
// it is written as, rounded to four places halves to even, and then to the column's places
// halves away from zero: as a BCD parameter of the same text is.
TEST_F(ComparisonPathsTest, ADecimalLiteralAndParameterOfOneTextStoreAndCompareAlike) {
  Run("CREATE TABLE d (id INTEGER, d4 DECIMAL(10,4), d2 DECIMAL(10,2))");
  // The stored values in ten-thousandths.
  const struct {
    const char* Text;
    const char* Four;  // as DECIMAL(10,4) holds it
    const char* Two;   // as DECIMAL(10,2) holds it
  } Cases[] = {
      {"0.00005", "0", "0"},        {"0.00015", "2", "0"},         {"0.00025", "2", "0"},
      {"0.03125", "312", "300"},    {"-0.00015", "-2", "0"},       {"0.125", "1250", "1300"},
      {"-0.125", "-1250", "-1300"}, {"1.23455", "12346", "12300"},
  };
  int Id = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    const std::string Literal = C.Text;
    const std::string A = std::to_string(++Id), B = std::to_string(++Id);
    Run("INSERT INTO d VALUES (" + A + ", " + Literal + ", " + Literal + ")");
    WithBcd("INSERT INTO d VALUES (" + B + ", ?, ?)", Literal);
    const TTextRows Stored = Rows(
        "SELECT CAST(d4 * 10000 AS INTEGER), CAST(d2 * 10000 AS INTEGER) FROM d WHERE id IN (" + A +
        ", " + B + ")");
    EXPECT_EQ(Stored, (TTextRows{{C.Four, C.Two}, {C.Four, C.Two}}));
  }
  for (const bool Indexed : {false, true}) {
    if (Indexed) Run("CREATE INDEX dd4 ON d (d4)");
    for (const auto& C : Cases)
      for (const char* Op : {"=", "<", ">="}) {
        const std::string Where = std::string(" FROM d WHERE d4 ") + Op + " ";
        std::set<int> ByParameter;
        for (const auto& R : WithBcd("SELECT id" + Where + "?", C.Text))
          ByParameter.insert(std::stoi(R.at(0)));
        EXPECT_EQ(Ids("SELECT id" + Where + C.Text), Joined(ByParameter))
            << Op << " " << C.Text << (Indexed ? " (indexed)" : "");
      }
  }
}

// A NULL literal in a join's ON keeps its side as it does everywhere: a RIGHT OUTER JOIN means
// what the LEFT OUTER JOIN written the other way round means, and an inner join what WHERE
// means, whichever side of the column the NULL stands.
TEST_F(ComparisonPathsTest, ANullLiteralInAJoinConditionKeepsItsSide) {
  Run("CREATE TABLE r (id INTEGER, n VARCHAR(5), i INTEGER)");
  Run("CREATE TABLE u (k INTEGER)");
  for (const char* Row : {"(1, NULL, NULL)", "(2, 'a', 2)", "(3, 'z', 3)"})
    Run(std::string("INSERT INTO r VALUES ") + Row);
  for (int K = 1; K <= 3; ++K) Run("INSERT INTO u VALUES (" + std::to_string(K) + ")");
  const struct {
    const char* Condition;
    const char* Rows;  // the r.id that meet it beside r.id = u.k
  } Cases[] = {
      // clang-format off
      {"NULL < r.n", ""},   {"r.n > NULL", "2,3"}, {"NULL <= r.n", "1"}, {"r.n >= NULL", "1,2,3"},
      {"NULL > r.n", ""},   {"r.n < NULL", ""},    {"NULL = r.n", "1"},  {"r.n <> NULL", "2,3"},
      {"NULL < r.i", ""},   {"r.i > NULL", ""},    {"NULL <= r.i", "1"}, {"r.i >= NULL", "1"},
      // clang-format on
  };
  for (const auto& C : Cases) {
    const std::string W = C.Condition;
    SCOPED_TRACE(W);
    // Every u with its r, NULL where none meets the condition.
    TTextRows Outer;
    const std::string Met = "," + std::string(C.Rows) + ",";
    for (const std::string K : {"1", "2", "3"})
      Outer.push_back({K, Met.find("," + K + ",") != std::string::npos ? K : "NULL"});
    for (const std::string On : {"r.id = u.k AND " + W, W + " AND u.k = r.id"}) {
      SCOPED_TRACE(On);
      EXPECT_EQ(Rows("SELECT u.k, r.id FROM u LEFT OUTER JOIN r ON " + On + " ORDER BY 1"), Outer);
      EXPECT_EQ(Rows("SELECT u.k, r.id FROM r RIGHT OUTER JOIN u ON " + On + " ORDER BY 1"), Outer);
      EXPECT_EQ(Ids("SELECT r.id FROM r JOIN u ON " + On), C.Rows) << "inner, r first";
      EXPECT_EQ(Ids("SELECT r.id FROM u JOIN r ON " + On), C.Rows) << "inner, u first";
    }
  }
}

// An IN list whose items are a join's per-row values is searched with each row's values, and
// a list searched across a join's rows keeps up with values bound anew.
TEST_F(ComparisonPathsTest, AnInListAmongJoinedRowsFollowsItsItems) {
  Run("CREATE TABLE a (id INTEGER, x INTEGER)");
  Run("CREATE TABLE b (id INTEGER, x INTEGER)");
  for (int I = 1; I <= 12; ++I) {
    Run("INSERT INTO a VALUES (" + std::to_string(I) + ", " + std::to_string(I * 10) + ")");
    Run("INSERT INTO b VALUES (" + std::to_string(I) + ", " + std::to_string(I * 10 + I % 3) + ")");
  }
  // Each a row's own x and id among constants: a different list for every outer row.
  const std::string Items = "p.x, p.id, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007";
  TTextRows Expected;
  for (int I = 1; I <= 12; ++I)
    if (I % 3 == 0) Expected.push_back({std::to_string(I), std::to_string(I)});
  EXPECT_EQ(Rows("SELECT p.id, r.id FROM a p JOIN b r ON r.id = p.id AND r.x IN (" + Items +
                 ") ORDER BY 1"),
            Expected);
  EXPECT_EQ(Rows("SELECT p.id, r.id FROM a p JOIN b r ON r.id = p.id WHERE r.x IN (" + Items +
                 ") OR r.x < 0 ORDER BY 1"),
            Expected);
  // Bound anew between executions.
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement(
      "SELECT p.id FROM a p JOIN b r ON r.id = p.id WHERE r.x > 1000 OR p.x IN (?, ?, ?, ?, ?, "
      "?, ?, ?, ?) ORDER BY 1",
      1, 1);
  for (const int32_t Base : {10, 40, 90}) {
    std::vector<int32_t> Values;
    for (int I = 0; I < 9; ++I) Values.push_back(Base + I * 1000);
    TDataCursor* C = ExecuteWithWholeNumbers(*S, Values);
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(sqltest::VisibleRows(*C), (TTextRows{{std::to_string(Base / 10)}})) << Base;
  }
}

// Each comparison written both ways round: d < L is L > d.
struct TMirroredOp {
  const char* Op;
  const char* Mirror;
  bool (*Holds)(int64_t Stored, int64_t Literal);
};
constexpr TMirroredOp MirroredOps[] = {
    {"=", "=", [](int64_t A, int64_t B) { return A == B; }},
    {"<>", "<>", [](int64_t A, int64_t B) { return A != B; }},
    {"<", ">", [](int64_t A, int64_t B) { return A < B; }},
    {"<=", ">=", [](int64_t A, int64_t B) { return A <= B; }},
    {">", "<", [](int64_t A, int64_t B) { return A > B; }},
    {">=", "<=", [](int64_t A, int64_t B) { return A >= B; }},
};

// Up to the end of the currency range a literal stores what a BCD parameter of its text
// stores and meets it again, in SELECT, UPDATE and DELETE, scanned and indexed, written on
// either side. Past the range a value is refused, naming the column.
TEST_F(ComparisonPathsTest, ALargeDecimalLiteralMeetsWhatItStored) {
  // Ascending; row I + 1 stores Values[I] by the literal, row I + 5 by a BCD parameter.
  const char* const Values[] = {"99999999999999.9999", "100000000000000.0001",
                                "123456789012345.6789", "922337203685477.5807"};
  Run("CREATE TABLE big (id INTEGER, d DECIMAL(20,4), m INTEGER)");
  auto Refill = [&] {
    for (int I = 0; I < 4; ++I) {
      Run("INSERT INTO big VALUES (" + std::to_string(I + 1) + ", " + Values[I] + ", 0)");
      WithBcd("INSERT INTO big VALUES (" + std::to_string(I + 5) + ", ?, 0)", Values[I]);
    }
  };
  Refill();
  TTextRows Stored;
  for (int I = 0; I < 8; ++I) Stored.push_back({std::to_string(I + 1), Values[I % 4]});
  EXPECT_EQ(Rows("SELECT id, CAST(d AS VARCHAR(30)) FROM big ORDER BY id"), Stored);
  for (const bool Indexed : {false, true}) {
    if (Indexed) Run("CREATE INDEX bigd ON big (d)");
    for (int J = 0; J < 4; ++J)
      for (const TMirroredOp& Op : MirroredOps) {
        std::set<int> Holding;
        for (int I = 0; I < 4; ++I)
          if (Op.Holds(I, J)) Holding.insert({I + 1, I + 5});
        const std::string Expected = Joined(Holding);
        for (const std::string& C : {std::string("d ") + Op.Op + " " + Values[J],
                                     std::string(Values[J]) + " " + Op.Mirror + " d"}) {
          SCOPED_TRACE(C + (Indexed ? " (indexed)" : ""));
          EXPECT_EQ(Ids("SELECT id FROM big WHERE " + C), Expected);
          const TEffects E = Changes("big", C, Refill);
          EXPECT_EQ(E.Updated, Expected) << "UPDATE";
          EXPECT_EQ(E.Deleted, Expected) << "DELETE";
        }
      }
    // Past the range the literal is its double: above every stored value.
    EXPECT_EQ(Ids("SELECT id FROM big WHERE d < 922337203685477.5808"), "1,2,3,4,5,6,7,8");
    EXPECT_EQ(Ids("SELECT id FROM big WHERE 922337203685477.5808 <= d"), "");
  }
  const struct {
    const char* SQL;
    const char* Parameter;  // bound as a BCD to every "?"
  } Refused[] = {
      {"INSERT INTO big VALUES (9, 922337203685477.5808, 0)", nullptr},
      {"INSERT INTO big VALUES (9, -1e20, 0)", nullptr},
      {"UPDATE big SET d = 1e19 WHERE id = 1", nullptr},
      {"INSERT INTO big VALUES (9, ?, 0)", "123456789012345678901.5"},
      {"UPDATE big SET d = ? WHERE id = 1", "922337203685477.5808"},
  };
  for (const auto& R : Refused) {
    SCOPED_TRACE(R.SQL);
    const auto [Code, Text] =
        ErrorOf([&] { R.Parameter ? (void)WithBcd(R.SQL, R.Parameter) : (void)Run(R.SQL); });
    EXPECT_NE(Code, 0);
    EXPECT_NE(Text.find("column d "), std::string::npos) << Text;
  }
  EXPECT_EQ(Rows("SELECT id, CAST(d AS VARCHAR(30)) FROM big ORDER BY id"), Stored);
}

// The ends of the currency range one step inside, signed or not, store and find what they say;
// arithmetic on the unsigned one past the end is a Float past the range and is refused.
TEST_F(ComparisonPathsTest, LiteralsJustInsideTheCurrencyRangeAreStoredAndFound) {
  Run("CREATE TABLE big (id INTEGER, d DECIMAL(20,4))");
  const char* const Values[] = {"922337203685477.5807", "-922337203685477.5807", "-12.5"};
  for (int I = 0; I < 3; ++I) {
    Run("INSERT INTO big VALUES (" + std::to_string(I + 1) + ", " + Values[I] + ")");
    SCOPED_TRACE(Values[I]);
    EXPECT_EQ(Ids(std::string("SELECT id FROM big WHERE d = ") + Values[I]), std::to_string(I + 1));
  }
  const auto [Code, Text] =
      ErrorOf([&] { Run("INSERT INTO big VALUES (9, 0 - 922337203685477.5808)"); });
  EXPECT_EQ(Code, PELDAN_SQLEXEC);
  EXPECT_NE(Text.find("column d "), std::string::npos) << Text;
  EXPECT_EQ(Ids("SELECT id FROM big"), "1,2,3");
}

// The least currency value written as a literal keeps its sign: it is stored and found as the
// BCD parameter of its text is. One step past either end is refused with words naming the range.
TEST_F(ComparisonPathsTest, TheLeastCurrencyValueAsALiteralIsStoredAndFound) {
  Run("CREATE TABLE big (id INTEGER, d DECIMAL(20,4))");
  const std::string Least = "-922337203685477.5808";
  Run("INSERT INTO big VALUES (1, " + Least + ")");
  WithBcd("INSERT INTO big VALUES (2, ?)", Least);
  Run("INSERT INTO big VALUES (3, 0)");
  EXPECT_EQ(Rows("SELECT id, CAST(d AS VARCHAR(30)) FROM big WHERE id < 3 ORDER BY id"),
            (TTextRows{{"1", Least}, {"2", Least}}));
  for (const std::string& C :
       {"d = " + Least, Least + " = d", "d <= " + Least, std::string("d < -0.0001")}) {
    SCOPED_TRACE(C);
    EXPECT_EQ(Ids("SELECT id FROM big WHERE " + C), "1,2");
  }
  EXPECT_EQ(Ids("SELECT id FROM big WHERE d < " + Least), "");
  const char* const Range =
      "outside the DECIMAL range of -922337203685477.5808 to 922337203685477.5807";
  const struct {
    const char* SQL;
    const char* Parameter;  // bound as a BCD to the "?"
  } Refused[] = {
      {"INSERT INTO big VALUES (9, -922337203685477.5809)", nullptr},
      {"INSERT INTO big VALUES (9, 922337203685477.5808)", nullptr},
      {"INSERT INTO big VALUES (9, -(-922337203685477.5808))", nullptr},
      {"UPDATE big SET d = -922337203685477.58086 WHERE id = 3", nullptr},
      {"UPDATE big SET d = -1e19 WHERE id = 3", nullptr},
      {"INSERT INTO big VALUES (9, ?)", "-922337203685477.5809"},
      {"UPDATE big SET d = ? WHERE id = 3", "922337203685477.5808"},
  };
  for (const auto& R : Refused) {
    SCOPED_TRACE(R.SQL);
    const auto [Code, Text] =
        ErrorOf([&] { R.Parameter ? (void)WithBcd(R.SQL, R.Parameter) : (void)Run(R.SQL); });
    EXPECT_EQ(Code, PELDAN_SQLEXEC);
    EXPECT_NE(Text.find(std::string("column d is ") + Range), std::string::npos) << Text;
  }
  EXPECT_EQ(Ids("SELECT id FROM big"), "1,2,3");
  EXPECT_EQ(Ids("SELECT id FROM big WHERE d = 0"), "3");
}

// A BCD parameter and a literal within one ten-thousandth of each other compare by their
// exact values, whichever side each stands on, as do large ones and two literals.
TEST_F(ComparisonPathsTest, TwoConstantsCompareByTheirExactValues) {
  Run("CREATE TABLE one (id INTEGER)");
  Run("INSERT INTO one VALUES (1)");
  const struct {
    const char* Parameter;
    const char* Condition;
    bool Holds;
  } Cases[] = {
      {"0.00012", "? < 0.00013", true},
      {"0.00012", "0.00013 > ?", true},
      {"0.00012", "? = 0.00012", true},
      {"0.00012", "0.00012 = ?", true},
      {"0.00012", "? > 0.000115", true},
      {"0.00012", "0.000115 < ?", true},
      {"0.00012", "? >= 0.000121", false},
      {"0.00012", "0.000121 <= ?", false},
      {"0.00012", "? = 0.000125", false},
      {"0.00012", "? <> 0.0001200001", true},
      {"-0.00012", "? < -0.000115", true},
      {"-0.00012", "-0.000125 < ?", true},
      {"0.00012", "? = 0.00012000000000000000000001", false},
      {"123456789012345.6789", "? = 123456789012345.6789", true},
      {"123456789012345.6789", "123456789012345.67891 > ?", true},
      {"123456789012345.67895", "? > 123456789012345.6789", true},
      {"123456789012345.67895", "123456789012345.6790 > ?", true},
      // Two literals of one double.
      {"0", "123456789012345.6789 > 123456789012345.6788", true},
      {"0", "123456789012345.6789 = 123456789012345.6788", false},
      {"0", "0.1 + 0.2 = 0.3", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Condition) + " with " + C.Parameter);
    EXPECT_EQ(WithBcd(std::string("SELECT id FROM one WHERE ") + C.Condition, C.Parameter).size(),
              C.Holds ? 1u : 0u);
  }
  // One statement bound anew compares each value.
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM one WHERE 0.00013 > ?", 1, 1);
  for (const auto& [Value, Count] : {std::pair<const char*, size_t>{"0.00012", 1},
                                     {"0.00014", 0},
                                     {"0.000125", 1},
                                     {"0.00013", 0}})
    EXPECT_EQ(ExecuteWithBcd(*S, 1, Value).size(), Count) << Value;
}

// A literal stores the same value whether it stands in VALUES, in SET or in the select list of
// INSERT ... SELECT, with or without a sign.
TEST_F(ComparisonPathsTest, ALiteralStoresByOneRuleInEveryStatement) {
  Run("CREATE TABLE one (id INTEGER)");
  Run("INSERT INTO one VALUES (1)");
  Run("CREATE TABLE s (id INTEGER, dc DECIMAL(10,4), d2 DECIMAL(10,2))");
  const struct {
    const char* Text;
    const char* Four;  // in ten-thousandths, as DECIMAL(10,4) holds it
    const char* Two;   // as DECIMAL(10,2) holds it
  } Cases[] = {
      {"0.00015", "2", "0"},     {"-0.00015", "-2", "0"},
      {"0.00025", "2", "0"},     {"0.00005", "0", "0"},
      {"0.125", "1250", "1300"}, {"12345678.90125", "123456789012", "123456789000"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    const std::string L = C.Text;
    Run("DELETE FROM s");
    Run("INSERT INTO s VALUES (1, " + L + ", " + L + ")");
    Run("INSERT INTO s VALUES (2, 0, 0)");
    Run("UPDATE s SET dc = " + L + ", d2 = " + L + " WHERE id = 2");
    Run("INSERT INTO s SELECT 3, " + L + ", " + L + " FROM one");
    Run("INSERT INTO s (d2, id, dc) SELECT " + L + ", id + 3, " + L + " FROM one");
    TTextRows Expected;
    for (const char* Id : {"1", "2", "3", "4"}) Expected.push_back({Id, C.Four, C.Two});
    EXPECT_EQ(Rows("SELECT id, CAST(dc * 10000 AS LARGEINT), CAST(d2 * 10000 AS LARGEINT) FROM "
                   "s ORDER BY id"),
              Expected);
  }
}

// A column narrowed by ALTER keeps the places its values had: every comparison with a literal,
// written either way round, selects the rows by the values held, in SELECT, UPDATE and
// DELETE, scanned and indexed.
TEST_F(ComparisonPathsTest, ANarrowedColumnMeetsItsLiteralsFromEitherSide) {
  const int64_t Stored[] = {1250, 1300, 1200};  // ten-thousandths of rows 1, 2, 3
  Run("CREATE TABLE a (id INTEGER, d DECIMAL(14,4), m INTEGER)");
  Run("INSERT INTO a VALUES (1, 0.125, 0)");
  Run("INSERT INTO a VALUES (2, 0.13, 0)");
  Run("INSERT INTO a VALUES (3, 0.12, 0)");
  Run("ALTER TABLE a REDEFINE d DECIMAL(10,2)");
  const struct {
    const char* Text;
    int64_t Units;
  } Literals[] = {
      {"0.125", 1250}, {"0.13", 1300}, {"0.12", 1200}, {"0.1251", 1251}, {"0.12495", 0}};
  for (const bool Indexed : {false, true}) {
    if (Indexed) Run("CREATE INDEX ad ON a (d)");
    ASSERT_EQ(Ids("SELECT id FROM a WHERE CAST(d * 10000 AS INTEGER) = 1250"), "1");
    for (const auto& L : Literals)
      for (const TMirroredOp& Op : MirroredOps) {
        std::set<int> Holding;
        for (int R = 0; R < 3; ++R)
          // 0.12495 lies between 0.1249 and 0.125: as 12495 against ten times the units.
          if (L.Units ? Op.Holds(Stored[R], L.Units) : Op.Holds(Stored[R] * 10, 12495))
            Holding.insert(R + 1);
        const std::string Expected = Joined(Holding);
        for (const std::string& C : {std::string("d ") + Op.Op + " " + L.Text,
                                     std::string(L.Text) + " " + Op.Mirror + " d"}) {
          SCOPED_TRACE(C + (Indexed ? " (indexed)" : ""));
          EXPECT_EQ(Ids("SELECT id FROM a WHERE " + C), Expected);
          const TEffects E = Changes("a", C);
          EXPECT_EQ(E.Updated, Expected) << "UPDATE";
          EXPECT_EQ(E.Deleted, Expected) << "DELETE";
        }
      }
    EXPECT_EQ(Ids("SELECT id FROM a WHERE d IN (0.125, 0.5, 1, 2, 3, 4, 5, 6, 7, 8)"), "1");
    EXPECT_EQ(Ids("SELECT id FROM a WHERE d BETWEEN 0.125 AND 0.1299"), "1");
  }
}

// A FLOAT that is not a number equals nothing, itself neither, in =, IN and IN (SELECT);
// <> holds for it.
TEST_F(ComparisonPathsTest, ANotANumberEqualsNothing) {
  Run("CREATE TABLE n (id INTEGER, f FLOAT, d DECIMAL(10,2), m INTEGER)");
  Run("INSERT INTO n VALUES (1, 5, 5, 0)");
  Run("INSERT INTO n VALUES (2, 0.0 * (1e308 * 10), 2, 0)");
  const struct {
    const char* Condition;
    const char* Rows;
  } Cases[] = {
      {"f = 5", "1"},
      {"5 = f", "1"},
      {"f = f", "1"},
      {"d = f", "1"},
      {"f <> 5", "2"},
      {"f <> f", "2"},
      {"f = 0.0 * (1e308 * 10)", ""},
      {"f <> 0.0 * (1e308 * 10)", "1,2"},
      {"f >= 0.0 * (1e308 * 10)", ""},
      {"f >= 0 OR f < 0", "1"},
      {"f IN (5, 6)", "1"},
      {"f IN (5, 6, 7, 8, 9, 10, 11, 12, 13)", "1"},
      {"d IN (SELECT f FROM n)", "1"},
      {"f IN (SELECT f FROM n)", "1"},
      {"f NOT IN (SELECT f FROM n)", "2"},
  };
  for (const bool Indexed : {false, true}) {
    if (Indexed) Run("CREATE INDEX nf ON n (f)");
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Condition) + (Indexed ? " (indexed)" : ""));
      EXPECT_EQ(Ids(std::string("SELECT id FROM n WHERE ") + C.Condition), C.Rows);
    }
    EXPECT_EQ(Rows("SELECT p.id, q.id FROM n p JOIN n q ON p.f = q.f ORDER BY 1"),
              (TTextRows{{"1", "1"}}))
        << (Indexed ? "indexed" : "scanned");
  }
}

}  // namespace
}  // namespace peldan
