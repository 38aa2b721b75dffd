// Statements run through the shell as a user types them, each on a fresh folder, without and
// with an index on the columns it reads, and with a canned and a live result asked for: the
// rows or the message must not depend on either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/tools/pldsql/Shell.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan::pldsql {
namespace {

std::string RunText(const std::string& Folder, const std::string& Script) {
  std::string Out, Err;
  RunShell(
      {Folder, "-e", Script}, [] { return std::string(); },
      [&](std::string_view Text) { Out += Text; }, Err);
  return Out + Err;
}

#define X10 "xxxxxxxxxx"
#define X100 X10 X10 X10 X10 X10 X10 X10 X10 X10 X10

struct TCase {
  const char* Setup;
  const char* Index;  // run after Setup in the indexed variants
  const char* Query;
  const char* Shown;
};

// s: two rows in group 'a', one in 'b'. k: texts that differ in case or only in blanks the
// column drops. f: zeros of both signs.
constexpr const char* Groups =
    "CREATE TABLE s (id INTEGER, g VARCHAR(8), x INTEGER, PRIMARY KEY (id));"
    "INSERT INTO s VALUES (1, 'a', 1); INSERT INTO s VALUES (2, 'a', 2);"
    "INSERT INTO s VALUES (3, 'b', 3);";
constexpr const char* Texts =
    "CREATE TABLE k (id INTEGER, c VARCHAR(8), PRIMARY KEY (id));"
    "INSERT INTO k VALUES (1, 'ab'); INSERT INTO k VALUES (2, 'AB'); INSERT INTO k VALUES (3, "
    "'Ab'); INSERT INTO k VALUES (4, 'ab  '); INSERT INTO k VALUES (5, 'ab');";
constexpr const char* Numbers =
    "CREATE TABLE f (id INTEGER, v FLOAT, m DECIMAL(10,2), PRIMARY KEY (id));"
    "INSERT INTO f VALUES (1, 0.0, 1.5); INSERT INTO f VALUES (2, -1 * 0.0, 1.50);"
    "INSERT INTO f VALUES (3, 2.5, -0.00); INSERT INTO f VALUES (4, 0.0, 0.00);";
constexpr const char* Words =
    "CREATE TABLE w (id INTEGER, t VARCHAR(8), n INTEGER, PRIMARY KEY (id));"
    "INSERT INTO w VALUES (1, 'ab', 2); INSERT INTO w VALUES (2, 'banana', 200);";

const TCase Cases[] = {
    // HAVING names an aggregate by its alias, beside plain columns and their aliases.
    {Groups, "CREATE INDEX ig ON s (g)", "SELECT g, COUNT(*) AS n FROM s GROUP BY g HAVING n > 1",
     "g|n\na|2\n(1 rows)\n"},
    {Groups, "CREATE INDEX ig ON s (g)",
     "SELECT g AS h, SUM(x) AS total, MAX(x) AS x FROM s GROUP BY g HAVING total >= 3 AND "
     "x > 2 AND h = 'b'",
     "h|total|x\nb|3|3\n(1 rows)\n"},
    {Groups, "CREATE INDEX ig ON s (g)", "SELECT g, COUNT(*) AS n FROM s GROUP BY g HAVING m > 1",
     "ERROR 11949 SQL parsing error - Expected column name but instead found m in SELECT SQL "
     "statement at line 2, column 50\n"},
    // A column under a correlation name the query does not have is an unknown column.
    {Groups, "CREATE INDEX ig ON s (g)", "SELECT g FROM s q WHERE s.g = 'a'",
     "ERROR 11949 SQL parsing error - Expected column name but instead found s.g in SELECT SQL "
     "statement at line 2, column 25\n"},
    {Groups, "CREATE INDEX ig ON s (g)", "SELECT z.g FROM s q JOIN s r ON q.id = r.id",
     "ERROR 11949 SQL parsing error - Expected column name but instead found z.g in SELECT SQL "
     "statement at line 2, column 8\n"},
    {Groups, "CREATE INDEX ig ON s (g)",
     "SELECT id FROM s WHERE g IN (SELECT c.g FROM s d WHERE d.x > 1)",
     "ERROR 11949 SQL parsing error - Expected column name but instead found c.g in SELECT SQL "
     "statement at line 2, column 37\n"},
    // A result that may outgrow its arguments is sized for its longest value, or refused where
    // a row's value would not fit; never cut.
    {Words, "CREATE INDEX it ON w (t)",
     "SELECT REPLACE('a' WITH 'bb' IN 'banana') FROM w WHERE id = 1",
     "Expression\nbbbnbbnbb\n(1 rows)\n"},
    {Words, "CREATE INDEX it ON w (t)", "SELECT REPLACE('a' WITH 'xyz' IN t) FROM w",
     "Expression\nxyzb\nbxyznxyznxyz\n(2 rows)\n"},
    {Words, "CREATE INDEX it ON w (t)", "SELECT REPLACE(t WITH '0123456789' IN t) FROM w",
     "Expression\n0123456789\n0123456789\n(2 rows)\n"},
    // Its worst case passes the largest field: the rows that fit are shown all the same.
    {Words, "CREATE INDEX it ON w (t)", "SELECT REPLACE('a' WITH REPEAT('x', 100) IN t) FROM w",
     "Expression\n" X100 "b\nb" X100 "n" X100 "n" X100 "\n(2 rows)\n"},
    {Words, "CREATE INDEX it ON w (t)", "SELECT REPEAT(t, n) FROM w WHERE n < 10",
     "Expression\nabab\n(1 rows)\n"},
    {Words, "CREATE INDEX it ON w (t)", "SELECT REPEAT(t, n) FROM w",
     "ERROR 11950 SQL execution error - Maximum field size (8) exceeded for column expression "
     "REPEAT(t, n)\n"},
    // Texts are one group or row exactly where their bytes are equal: case counts, the blanks
    // a column drops do not.
    {Texts, "CREATE INDEX ic ON k (c)", "SELECT c, COUNT(*) FROM k GROUP BY c ORDER BY c",
     "c|Count Of *\nAB|1\nAb|1\nab|3\n(3 rows)\n"},
    {Texts, "CREATE NOCASE INDEX ic ON k (c)", "SELECT DISTINCT c FROM k ORDER BY c",
     "c\nAB\nAb\nab\n(3 rows)\n"},
    {Texts, "CREATE INDEX ic ON k (c)",
     "SELECT c FROM k WHERE id < 3 UNION SELECT c FROM k WHERE id > 2 ORDER BY c",
     "c\nAB\nAb\nab\n(3 rows)\n"},
    {Texts, "CREATE INDEX ic ON k (c)",
     "SELECT c FROM k WHERE id > 3 INTERSECT SELECT c FROM k WHERE id = 1", "c\nab\n(1 rows)\n"},
    {Texts, "CREATE INDEX ic ON k (c)",
     "SELECT c FROM k EXCEPT SELECT c FROM k WHERE id = 5 ORDER BY c", "c\nAB\nAb\n(2 rows)\n"},
    // Numbers are one group where they are equal as keys: -0 and 0.
    {Numbers, "CREATE INDEX iv ON f (v, m)", "SELECT v, COUNT(*) FROM f GROUP BY v ORDER BY v",
     "v|Count Of *\n0|3\n2.5|1\n(2 rows)\n"},
};

TEST(QueryCasesTest, EachStatementShowsTheSameWithAndWithoutIndexLiveOrCanned) {
  for (const TCase& C : Cases) {
    for (const bool Indexed : {false, true}) {
      for (const bool Live : {false, true}) {
        SCOPED_TRACE(std::string(C.Query) + (Indexed ? " [index]" : "") + (Live ? " [live]" : ""));
        testing_sharing::TSharingTempFolder Dir;
        const std::string Made =
            RunText(Dir.Path(),
                    std::string(C.Setup) + (Indexed ? std::string(";") + C.Index : std::string()));
        ASSERT_EQ(Made.find("ERROR"), std::string::npos) << Made;
        EXPECT_EQ(RunText(Dir.Path(), std::string(Live ? ".live on\n" : ".live off\n") + C.Query),
                  C.Shown);
      }
    }
  }
}

}  // namespace
}  // namespace peldan::pldsql
