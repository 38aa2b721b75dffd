/*
 * Pairs each input text with the exact outcome a parse must give, so that a grammar test needs
 * only a loop over each table. For accepted text the outcome is a one-line rendering of the parsed
 * query, which GrammarTest.cpp rebuilds with its own Shape function; for refused text it is the
 * error message. Both are compared as whole strings, so a change of wording in the renderer or in
 * the parser's messages needs the strings here changed with it. The test parses each row on a new
 * statement handle, so the order of rows does not matter.
 */
#pragma once
// Statements the grammar tests parse, shared with the seeds of the parser fuzzer: valid ones
// with the shape they parse into, refused ones with their message (after "SQL parsing
// error - ").
#include <string>

namespace peldan::sqltest {

// Rows fill the members by position, statement first. Both are pointers to string literals:
// nothing is owned, and a row with the two swapped would still compile.
struct TValidStatement {
  const char* SQL;
  // Clauses stand in the renderer's order, not that of the SQL, and an absent clause leaves no
  // word. A table shows its name, its correlation name if different, #number and @line:column: in
  // SELECT * FROM t the table is the 15th character, hence t#1@1:15. Braces enclose a sub-select
  // and angle brackets a further operand of a set operation; each numbers its tables from 1 again.
  const char* Shape;
};
// Holds no error code because the test expects PELDAN_SQLPARSE for every row; a statement that
// fails with another code does not belong in this table.
struct TRefusedStatement {
  // The refused token can come later than a reader expects: in SELECT TOP 10 * FROM t, TOP passes
  // as a column name and the 10 in column 12 is what fails.
  const char* SQL;
  // A std::string, so that the test can put the shared prefix in front with +. The column may lie
  // one past the text: (SELECT a FROM t has 16 characters and its missing ) is reported in column
  // 17.
  std::string Message;
};

// Some shapes are easy to misread. Aggregates inside an expression become hidden items of their
// own, so SUM(a) * 2 + MAX(b + 1) yields three items. A sub-select after IN gets an implicit order
// on column 1 unless it has its own ORDER BY. The target of UPDATE stays table 1, at its position
// after UPDATE, even when FROM names it again. An ORDER BY after the last operand of a set
// operation goes to the whole statement and prints before the operands.
inline const TValidStatement ValidStatements[] = {
    {"SELECT * FROM t", "kind 1 star items [* col *] from t#1@1:15"},
    {"select * from t;garbage", "kind 1 star items [* col *] from t#1@1:15"},
    {"SELECT ALL DISTINCT a, t.b AS bb, c cc FROM t",
     "kind 1 distinct items [a col a as a] [t.b t. col b as bb] [c col c as cc] from "
     "t#1@1:45"},
    {"SELECT a + 1, COUNT(*), SUM(b) s, LIST(c, ';') FROM t",
     "kind 1 items [a + 1 expr] [COUNT(*) agg8 col *] [SUM(b) agg1 col b as s] "
     "[LIST(c, ';') agg9 col c] from t#1@1:53"},
    {"SELECT SUM(a) * 2 + MAX(b + 1) FROM t",
     "kind 1 items [SUM(a) * 2 + MAX(b + 1) expr] [SUM(a) hidden agg1 col a] "
     "[MAX(b + 1) hidden agg4 expr] from t#1@1:37"},
    {"SELECT a INTO r FROM t", "kind 1 into r items [a col a as a] from t#1@1:22"},
    {"SELECT @@IDENTITY", "kind 1 identity"},
    {"SELECT a FROM t x EXCLUSIVE, u AS y, v RANGE2",
     "kind 1 items [a col a as a] from t x#1@1:15 excl u y#2@1:30 v RANGE2#3@1:38 joins"},
    {"SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c ON a.x = c.x "
     "RIGHT JOIN d z ON z.x = a.x INNER JOIN e ON 1 = 1",
     "kind 1 star items [* col *] from a#1@1:15 b#2@1:22 c#3@1:53 d z#4@1:79 e#5@1:107 join1 b "
     "join2 c join3 z join1 e joins"},
    {"SELECT * FROM ((a JOIN b ON a.x = b.x) JOIN c ON b.x = c.x)",
     "kind 1 star items [* col *] from a#1@1:17 b#2@1:24 c#3@1:45 join1 b join1 c joins"},
    {"SELECT * FROM a FULL", "kind 1 star items [* col *] from a FULL#1@1:15"},
    {"SELECT a, COUNT(*) FROM t WHERE a > ? GROUP BY a, 2 HAVING COUNT(*) > 1 "
     "ORDER BY a DESC, 2 ASC NOCASE TOP 5 LOCALE CODE 0 NOJOINOPTIMIZE JOINOPTIMIZECOSTS",
     "kind 1 items [a col a as a] [COUNT(*) agg8 col *] from t#1@1:25 where group 2 having "
     "order a desc 2 nocase top 5 locale 0 nojoinoptimize joinoptimizecosts"},
    {"SELECT * FROM t JOINOPTIMIZECOSTS",
     "kind 1 star items [* col *] from t#1@1:15 joinoptimizecosts"},
    {"SELECT a FROM t ENCRYPTED WITH 'pw'",
     "kind 1 items [a col a as a] from t#1@1:15 encrypted 1"},
    {"SELECT a FROM t ENCRYPTED WITH ''", "kind 1 items [a col a as a] from t#1@1:15 encrypted 0"},
    {"SELECT a FROM t WHERE a IN (SELECT b FROM u)",
     "kind 1 items [a col a as a] from t#1@1:15 where {kind 1 items [b col b as b] from "
     "u#1@1:43 order 1 implicit}"},
    {"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b DESC)",
     "kind 1 items [a col a as a] from t#1@1:15 where {kind 1 items [b col b as b] from "
     "u#1@1:43 order b desc}"},
    {"SELECT a FROM t UNION ALL SELECT a FROM u INTERSECT (SELECT a FROM v) EXCEPT "
     "DISTINCT SELECT a FROM w ORDER BY 1",
     "kind 1 items [a col a as a] from t#1@1:15 order 1 <kind 1 items [a col a as a] from "
     "u#1@1:41 op 2> <kind 1 items [a col a as a] from v#1@1:68 op 3 paren> <kind 1 items "
     "[a col a as a] from w#1@1:101 op 5>"},
    {"INSERT INTO t VALUES (1, 'a', ?)", "kind 2 from t#1@1:13 set * values 3"},
    {"INSERT INTO t x EXCLUSIVE (a, t.b) VALUES (1, 2) COMMIT INTERVAL 10 FLUSH",
     "kind 2 from t x#1@1:13 excl set a b values 2 interval 10 flush"},
    {"INSERT INTO t2 (SELECT a FROM t) COMMIT INTERVAL 1",
     "kind 2 from t2#1@1:13 set * interval 1 {kind 1 items [a col a as a] from t#1@1:31}"},
    {"INSERT INTO t2 (a) SELECT a FROM t COMMIT FLUSH",
     "kind 2 from t2#1@1:13 set a flush {kind 1 items [a col a as a] from t#1@1:34}"},
    {"UPDATE t SET a = 1, b = u.c FROM t JOIN u ON t.a = u.a WHERE a IN (SELECT a FROM v) "
     "COMMIT INTERVAL 4294967295 NOJOINOPTIMIZE",
     "kind 3 from t#1@1:8 u#2@1:41 join1 u joins where nojoinoptimize set a b values 2 "
     "interval 4294967295 {kind 1 items [a col a as a] from v#1@1:82 order 1 implicit}"},
    {"UPDATE t x SET a = 1 FROM t AS x EXCLUSIVE, u",
     "kind 3 from t x#1@1:8 excl u#2@1:45 joins set a values 1"},
    {"DELETE FROM a, b WHERE a.x = b.x COMMIT FLUSH JOINOPTIMIZECOSTS",
     "kind 4 from a#1@1:13 b#2@1:16 joins where joinoptimizecosts flush"},
};
// The messages are built at run time, so a static initialiser in another file must not read this
// table. TOP refuses 2147483648, one more than a signed 32-bit value holds; COMMIT INTERVAL
// refuses 4294967296, while 4294967295 is among the valid statements. Correlation names clash
// whatever their case: for t x, u X the message spells the later name but gives the column of the
// earlier table. Quoted text after ENCRYPTED must show as '***', even where WITH is missing or the
// quote is not closed.
inline const TRefusedStatement RefusedStatements[] = {
    {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
     "Expected end of statement but instead found UNION in SELECT SQL statement at line 1, "
     "column 28"},
    {"SELECT TOP 10 * FROM t",
     "Expected FROM but instead found 10 in SELECT SQL statement at line 1, column 12"},
    {"SELECT * FROM t RANGE",
     "Expected end of statement but instead found RANGE in SELECT SQL statement at line 1, "
     "column 17"},
    {"SELECT * FROM a JOIN b ON a.x = b.x FULL JOIN c ON a.x = c.x",
     "Invalid expression FULL found  in SELECT SQL statement at line 1, column 37"},
    {"SELECT * FROM t JOIN t ON t.a = t.a",
     "Duplicate table or table correlation name t in SELECT SQL statement at line 1, column "
     "15"},
    {"SELECT * FROM t x, u X",
     "Duplicate table or table correlation name X in SELECT SQL statement at line 1, column "
     "15"},
    {"SELECT SUM(MAX(x)) FROM t",
     "Invalid nesting of aggregate functions in SELECT SQL statement at line 1, column 8"},
    {"SELECT SUM(x) + y FROM t",
     "Invalid use of non-aggregated column in expression in SELECT SQL statement at line 1, "
     "column 17"},
    {"INSERT INTO t x FOO",
     "Expected VALUES or SELECT but instead found FOO in INSERT SQL statement at line 1, "
     "column 17"},
    {"UPDATE t SET a = 1 FROM u WHERE a = 1",
     "Expected UPDATE table name but instead found u in UPDATE SQL statement at line 1, "
     "column 25"},
    {"UPDATE t SET a = 1 FROM db\\u",
     "Expected UPDATE table name but instead found u in UPDATE SQL statement at line 1, "
     "column 28"},
    {"UPDATE t SET a = 1 FROM t x",
     "Expected UPDATE table correlation name but instead found x in UPDATE SQL statement at "
     "line 1, column 27"},
    {"DELETE FROM a COMMIT INTERVAL x",
     "Expected Integer but instead found x in DELETE SQL statement at line 1, column 31"},
    {"SELECT a FROM t TOP 2147483648",
     "Expected Integer but instead found 2147483648 in SELECT SQL statement at line 1, "
     "column 21"},
    {"DELETE FROM a COMMIT INTERVAL 4294967296",
     "Expected Integer but instead found 4294967296 in DELETE SQL statement at line 1, "
     "column 31"},
    {"DELETE FROM a COMMIT NOW",
     "Expected INTERVAL and/or FLUSH but instead found NOW in DELETE SQL statement at line "
     "1, column 22"},
    {"SELECT a FROM t WHERE a IN (SELECT a INTO x FROM u)",
     "Invalid expression INTO found  in SELECT SQL statement at line 1, column 38"},
    {"SELECT a FROM t UNION SELECT a INTO x FROM u",
     "Invalid expression INTO found  in SELECT SQL statement at line 1, column 32"},
    {"SELECT a FROM t ENCRYPTED 'pw'",
     "Expected WITH but instead found '***' in SELECT SQL statement at line 1, column 27"},
    {"SELECT a FROM t ENCRYPTED WITH 'pw",
     "Expected ' but instead found '***' in SELECT SQL statement at line 1, column 32"},
    {"SELECT a ENCRYPTED 'pw' FROM t",
     "Expected FROM but instead found '***' in SELECT SQL statement at line 1, column 20"},
    {"SELECT ENCRYPTED WITH 'pw FROM t",
     "Expected ' but instead found '***' in SELECT SQL statement at line 1, column 23"},
    {"SELECT a FROM t WHERE a = ENCRYPTED 'pw'",
     "Expected end of statement but instead found '***' in SELECT SQL statement at line 1, "
     "column 37"},
    {"SELECT a FROM t ENCRYPTED WITH pw",
     "Expected String but instead found pw in SELECT SQL statement at line 1, column 32"},
    {"SELECT a FROM t GROUP a",
     "Expected BY but instead found a in SELECT SQL statement at line 1, column 23"},
    {"SELECT * FROM (a JOIN b ON a.x = b.x WHERE a.x = 1",
     "Expected ) but instead found WHERE in SELECT SQL statement at line 1, column 38"},
    {"(SELECT a FROM t", "Missing ) in SELECT SQL statement at line 1, column 17"},
    {"SELECT a FROM t AS 1",
     "Expected table correlation name but instead found 1 in SELECT SQL statement at line 1, "
     "column 20"},
    // Only EXCLUSIVE and ON end a joined table's bare correlation name.
    {"SELECT * FROM a JOIN b WHERE 1 = 1",
     "Expected ON but instead found 1 in SELECT SQL statement at line 1, column 30"},
    {"SELECT a FROM t LOCALE CODE 77",
     "Expected locale code but instead found 77 in SELECT SQL statement at line 1, column 29"},
    {"SELECT a FROM t LOCALE Klingon",
     "Expected locale constant but instead found Klingon in SELECT SQL statement at line 1, "
     "column 24"},
    {"SELECT @@FOO",
     "Expected IDENTITY but instead found FOO in SELECT SQL statement at line 1, column 10"},
    {"INSERT t VALUES (1)",
     "Expected INTO but instead found t in INSERT SQL statement at line 1, column 8"},
    {"INSERT INTO t (SELECT a FROM u", "Missing ) in INSERT SQL statement at line 1, column 31"},
    {"INSERT INTO t VALUES (a.b)",
     "Invalid expression . found  in INSERT SQL statement at line 1, column 24"},
    {"INSERT INTO t SELECT a FROM u COMMIT NOW",
     "Expected INTERVAL and/or FLUSH but instead found NOW in INSERT SQL statement at line "
     "1, column 38"},
    {"UPDATE t a = 1",
     "Expected SET but instead found = in UPDATE SQL statement at line 1, column 12"},
    {"UPDATE t SET a 1",
     "Expected = but instead found 1 in UPDATE SQL statement at line 1, column 16"},
    {"DELETE a", "Expected FROM but instead found a in DELETE SQL statement at line 1, column 8"},
    {"DELETE FROM a WHERE a IN (SELECT a FROM u) RANGE",
     "Expected end of statement but instead found RANGE in DELETE SQL statement at line 1, "
     "column 44"},
};
}  // namespace peldan::sqltest
