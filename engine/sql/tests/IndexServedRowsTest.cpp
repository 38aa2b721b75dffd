// Statements that once gave other rows once an index served them, or once a live result was
// asked for: each runs on the same rows without and with indexes, canned and live.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/ResultText.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

using sqltest::TFreeStatement;
using sqltest::TTextRows;

// The cases fill this aggregate by position, so the order of the fields matters: a case that sets
// Live must also spell out Ordered. Trailing fields left out keep their defaults: any order,
// canned, no plan check.
struct TCase {
  const char* Name;
  const char* SQL;
  // The expected rows as text. Duplicates count, since the comparison is of whole lists, sorted or
  // not.
  TTextRows Rows;
  // The rows in this order; else in any.
  bool Ordered = false;
  // Live when asked for, with and without indexes.
  bool Live = false;
  // In the plan where the indexes exist.
  const char* IndexedPlan = nullptr;
};

// The expected rows follow from what MakeTables inserts, so a changed INSERT there can change
// several cases here. For example, t.g holds 5, 5 and 6: DISTINCT leaves 5 and 6, and TOP 1 then
// gives 5 ascending and 6 descending. With LOWER(s) > LOWER('_'), 'BB', 'bb' and 'cc' pass because
// lower case letters start at 97 and '_' is 95; folded to upper case they would start at 65 and
// fail.
const TCase Cases[] = {
    {"a constant false WHERE in a sub-query",
     "SELECT a FROM t1 WHERE a IN (SELECT k FROM t2 WHERE 1 = 0)",
     {}},
    {"the same under NOT IN",
     "SELECT a FROM t1 WHERE a NOT IN (SELECT k FROM t2 WHERE 1 = 0)",
     {{"5"}}},
    {"a constant false WHERE", "SELECT k FROM t2 WHERE 1 = 0", {}, false, true},
    {"a constant true WHERE", "SELECT k FROM t2 WHERE 1 = 1 AND k > 0", {{"5"}}, false, true},
    {"DISTINCT with TOP over the primary key order",
     "SELECT DISTINCT id FROM t ORDER BY 1 TOP 1",
     {{"1"}},
     true},
    {"DISTINCT with TOP 0", "SELECT DISTINCT id FROM t ORDER BY 1 TOP 0", {}},
    {"DISTINCT with TOP over a secondary index order",
     "SELECT DISTINCT g FROM t ORDER BY 1 TOP 1",
     {{"5"}},
     true},
    {"DISTINCT with TOP keeps the order's first",
     "SELECT DISTINCT g FROM t ORDER BY g DESC TOP 1",
     {{"6"}},
     true},
    {"IN (SELECT) inside an OR an index serves in part",
     "SELECT a FROM t1 WHERE s = 'q' OR (s > 'a' AND a IN (SELECT k FROM t2))",
     {{"5"}}},
    {"NOT IN (SELECT) inside such an OR",
     "SELECT a FROM t1 WHERE s = 'q' OR (s > 'a' AND a NOT IN (SELECT k FROM t2))",
     {}},
    {"a join on UPPER() of both sides",
     "SELECT t1.a, t3.s FROM t1 JOIN t3 ON UPPER(t1.s) = UPPER(t3.s)",
     {{"5", "BB"}, {"5", "bb"}},
     false,
     false,
     "is OPTIMIZED"},
    {"a join on LOWER() of both sides",
     "SELECT t1.a, t3.s FROM t1 JOIN t3 ON LOWER(t1.s) = LOWER(t3.s)",
     {{"5", "BB"}, {"5", "bb"}},
     false,
     false,
     "is OPTIMIZED"},
    {"a correlated sub-query on UPPER() of both sides",
     "SELECT a FROM t1 WHERE a IN (SELECT k FROM t2 WHERE UPPER(t2.s) = UPPER(t1.s))",
     {{"5"}}},
    // A comparison without regard to case folds to upper case: right for the order of UPPER()
    // texts, wrong for LOWER() ones ('_' lies between the cases).
    {"UPPER() ordered against UPPER() on one table",
     "SELECT s FROM t3 WHERE UPPER(s) < UPPER('_')",
     {{"BB"}, {"bb"}, {"cc"}},
     false,
     true,
     "is OPTIMIZED"},
    {"LOWER() ordered against LOWER() on one table",
     "SELECT s FROM t3 WHERE LOWER(s) > LOWER('_')",
     {{"BB"}, {"bb"}, {"cc"}},
     false,
     true},
    {"LOWER() between LOWER() bounds",
     "SELECT s FROM t3 WHERE LOWER(s) BETWEEN LOWER('_') AND LOWER('c')",
     {{"BB"}, {"_"}, {"bb"}},
     false,
     true},
    {"a WHERE on a column the select list leaves out",
     "SELECT id, name FROM t WHERE g = 5",
     {{"1", "x"}, {"2", "y"}},
     false,
     true},
    {"an alias that names another column",
     "SELECT name AS g FROM t WHERE g = 6",
     {{"z"}},
     false,
     true},
};

class IndexServedRowsTest : public sqltest::SqlTest {
 protected:
  // Fills the four tables with the same rows whatever Indexed says, so that a differing result can
  // only come from the indexes. The tables must not exist yet.
  void MakeTables(bool Indexed) {
    Run("CREATE TABLE t1 (a INTEGER, s VARCHAR(8))");
    Run("INSERT INTO t1 VALUES (5, 'bb')");
    Run("CREATE TABLE t2 (k INTEGER, s VARCHAR(8))");
    Run("INSERT INTO t2 VALUES (5, 'BB')");
    // The primary key is part of CREATE TABLE, which is why the indexed pass builds the tables
    // anew instead of adding indexes to the old ones.
    Run(std::string("CREATE TABLE t (id INTEGER, g INTEGER, name VARCHAR(8)") +
        (Indexed ? ", PRIMARY KEY (id))" : ")"));
    Run("INSERT INTO t VALUES (1, 5, 'x')");
    Run("INSERT INTO t VALUES (2, 5, 'y')");
    Run("INSERT INTO t VALUES (3, 6, 'z')");
    Run("CREATE TABLE t3 (s VARCHAR(8))");
    for (const char* S : {"BB", "bb", "cc", "_"})
      Run(std::string("INSERT INTO t3 VALUES ('") + S + "')");
    if (!Indexed) return;
    Run("CREATE INDEX ik ON t2 (k)");
    Run("CREATE INDEX is1 ON t1 (s)");
    Run("CREATE INDEX ig ON t (g)");
    Run("CREATE NOCASE INDEX is3 ON t3 (s)");
  }
};

TEST_F(IndexServedRowsTest, TheSameRowsWithAndWithoutIndexesLiveAndCanned) {
  for (const bool Indexed : {false, true}) {
    // The first pass left its tables behind, and MakeTables would create the same names again.
    if (Indexed)
      for (const char* T : {"t1", "t2", "t", "t3"}) Run(std::string("DROP TABLE ") + T);
    MakeTables(Indexed);
    for (const TCase& C : Cases) {
      for (const bool Live : {false, true}) {
        // The checks below are shared by all cases and passes, so a failure message needs this to
        // tell which one it was.
        SCOPED_TRACE(std::string(C.Name) + (Indexed ? ", indexed" : ", no index") +
                     (Live ? ", live" : ", canned"));
        TLocalQueryStatement* S = NewStatement();
        TFreeStatement Free{S};
        S->RequestLive = Live;
        S->PrepareStatement(C.SQL, 1, 1);
        TDataCursor* Cursor = nullptr;
        std::string Plan;
        S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
        // A failure here ends the whole test, the remaining cases included, as the cursor is
        // dereferenced next.
        ASSERT_NE(Cursor, nullptr);
        TTextRows Rows = sqltest::VisibleRows(*Cursor);
        // A copy, because the sort below must not touch the constant table, which later passes
        // read again.
        TTextRows Expected = C.Rows;
        if (!C.Ordered) {
          std::sort(Rows.begin(), Rows.end());
          std::sort(Expected.begin(), Expected.end());
        }
        EXPECT_EQ(Rows, Expected) << Plan;
        // This checks both ways: a canned request must not come back live, and a live request must
        // come back canned where the case does not set Live, as for the joins.
        EXPECT_EQ(S->Query()->ResultIsLive, Live && C.Live) << Plan;
        // The text need only occur somewhere in the plan, and it is looked for in canned and live
        // runs alike.
        if (Indexed && C.IndexedPlan) {
          EXPECT_NE(Plan.find(C.IndexedPlan), std::string::npos) << Plan;
        }
      }
    }
  }
}

}  // namespace
}  // namespace peldan
