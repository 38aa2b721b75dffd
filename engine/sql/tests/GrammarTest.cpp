// The SELECT, INSERT, UPDATE and DELETE grammar: what a statement parses into, the exact
// messages of what it refuses, and text that must not exhaust the stack.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "engine/expr/ExpressionParser.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/GrammarCases.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/support/CodePage.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;

// Owns at most one statement handle. Parse returns a reference into it, so that reference and
// whatever is reached through it are dead after the next Parse or ParseError.
class GrammarTest : public sqltest::SqlTest {
 protected:
  // googletest runs this even when an ASSERT has ended the test early. Handle is still null if
  // nothing was parsed.
  void TearDown() override {
    if (Handle) TQueryStatement::Destroy(Handle);
  }
  // Parses one statement on a fresh handle, kept until the next parse or the test's end.
  TDataQuery& Parse(const std::string& SQL) {
    if (Handle) TQueryStatement::Destroy(Handle);
    // Stored before parsing, so that a statement whose parse throws is still released by the next
    // Parse or by TearDown.
    Handle = NewStatement();
    Handle->ParseStatement(SQL, 1, 1);
    return *Handle->Query();
  }
  // Gives code 0 when the text is accepted; the parsed query then stays reachable through Handle.
  std::pair<uint16_t, std::string> ParseError(const std::string& SQL) {
    return ErrorOf([&] { Parse(SQL); });
  }
  TLocalQueryStatement* Handle = nullptr;
};

// A statement as one line: what the parser made of it, field by field where set.
std::string Shape(const TDataQuery& Q) {
  // The expected strings follow this order word for word. A new field must print only when set, or
  // the shapes of statements without it change too.
  std::ostringstream S;
  S << "kind " << int(Q.StatementKind);
  if (Q.Distinct) S << " distinct";
  if (Q.SelectStar) S << " star";
  if (Q.SelectIdentity) S << " identity";
  if (!Q.TargetTableName.empty()) S << " into " << Q.TargetTableName;
  if (!Q.ResultFields.empty()) {
    S << " items";
    for (const auto& F : Q.ResultFields) {
      S << " [" << F->ItemText;
      if (F->Hidden) S << " hidden";
      if (F->AggregateKind) S << " agg" << int(F->AggregateKind);
      if (F->Expression) S << " expr";
      if (!F->TableName.empty()) S << " " << F->TableName << ".";
      // An expression shows expr in place of a column: MAX(b + 1) gives [MAX(b + 1) hidden agg4
      // expr], but SUM(a) gives [SUM(a) hidden agg1 col a].
      if (!F->ColumnName.empty() && !F->Expression) S << " col " << F->ColumnName;
      if (!F->ResultName.empty()) S << " as " << F->ResultName;
      S << "]";
    }
  }
  if (!Q.SourceTables.empty()) {
    S << " from";
    for (const auto& T : Q.SourceTables) {
      S << " " << T->TableName;
      // Without an alias the correlation name equals the table name and is left out.
      if (T->CorrelationName != T->TableName) S << " " << T->CorrelationName;
      S << "#" << T->ParseNumber << "@" << T->Line << ":" << T->Column;
      if (T->Exclusive) S << " excl";
    }
  }
  for (const auto& J : Q.JoinExpressions)
    S << " join" << int(J->JoinType) << " " << J->Table->CorrelationName;
  // A comma between tables sets this as well as JOIN does: DELETE FROM a, b prints joins with no
  // numbered join before it.
  if (Q.JoinsPresent) S << " joins";
  if (Q.OptimisableCondition) S << " where";
  if (Q.Grouped) S << " group " << Q.GroupByList.size();
  if (Q.HavingPresent) S << " having";
  if (Q.OrderByPresent) {
    S << " order";
    // Column number 0 marks an entry given by name: ORDER BY a DESC, 2 prints a desc 2.
    for (const auto& O : Q.OrderByList)
      S << " " << (O->ColumnNumber ? std::to_string(O->ColumnNumber) : O->ColumnName)
        << (O->Descending ? " desc" : "");
    if (Q.ImplicitOrderBy) S << " implicit";
    if (Q.OrderByNoCase) S << " nocase";
  }
  // No TOP is -1, so a count of zero would still print. LOCALE has a flag of its own because code
  // 0 is a valid locale.
  if (Q.TopCount >= 0) S << " top " << Q.TopCount;
  if (Q.LocaleGiven) S << " locale " << Q.Locale;
  if (Q.EncryptionGiven) S << " encrypted " << Q.Encrypted;
  if (Q.NoJoinOptimize) S << " nojoinoptimize";
  if (Q.JoinOptimizeCosts) S << " joinoptimizecosts";
  if (!Q.UpdateColumns.empty()) {
    S << " set";
    for (const auto& C : Q.UpdateColumns) S << " " << C->ColumnName;
  }
  if (!Q.Values.empty()) S << " values " << Q.Values.size();
  if (Q.CommitIntervalGiven) S << " interval " << Q.CommitInterval;
  if (Q.Flush) S << " flush";
  // Held by the operand, not by the statement it is merged into, so the first SELECT of a chain
  // prints no op.
  if (Q.SetOperationKind) S << " op " << int(Q.SetOperationKind);
  if (Q.Parenthesised) S << " paren";
  // Recurses once per level of nesting; the deep nesting test therefore walks its query with a
  // loop instead of calling this.
  for (const auto& Sub : Q.SubQueries) S << " {" << Shape(*Sub) << "}";
  for (const auto& Op : Q.SetOperands) S << " <" << Shape(*Op) << ">";
  return S.str();
}

TEST_F(GrammarTest, ValidStatementsParseIntoTheirClauses) {
  for (const auto& C : sqltest::ValidStatements) {
    SCOPED_TRACE(C.SQL);
    const auto [Code, Text] = ParseError(C.SQL);
    // Ends the test at the first refusal, since a failed parse leaves no query worth comparing.
    ASSERT_EQ(Code, 0) << Text;
    EXPECT_EQ(Shape(*Handle->Query()), C.Shape);
  }
}

TEST_F(GrammarTest, LowerCaseParsesLikeUpperCase) {
  auto Lower = [](std::string S) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can
    // have.
    for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return S;
  };
  const std::string Upper =
      "SELECT DISTINCT A, SUM(B) FROM T LEFT OUTER JOIN U ON T.X = U.X WHERE A IN (SELECT A "
      "FROM V) GROUP BY A HAVING SUM(B) > 1 ORDER BY A DESC TOP 3";
  // Rendered to a string at once, because the second Parse destroys this query.
  const std::string Expected = Shape(Parse(Upper));
  // Keeps two equally wrong parses from passing: the outer join must have been recognised.
  EXPECT_NE(Expected.find("join2 U"), std::string::npos) << Expected;
  // The renderer's own words are lower case already, so lowering Expected changes just the names
  // and item texts.
  EXPECT_EQ(Shape(Parse(Lower(Upper))), Lower(Expected));
}

TEST_F(GrammarTest, RefusedStatementsSayWhatAndWhere) {
  for (const auto& C : sqltest::RefusedStatements) {
    SCOPED_TRACE(C.SQL);
    const auto [Code, Text] = ParseError(C.SQL);
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_EQ(Text, "SQL parsing error - " + C.Message);
  }
}

TEST_F(GrammarTest, TrailingClausesAttachToTheOperandTheyFollow) {
  // Unparenthesised, the last operand reads the TOP itself.
  TDataQuery& A = Parse("SELECT a FROM t UNION SELECT a FROM u TOP 1");
  // -1 means no TOP was given. These checks must finish before the next Parse, which frees the
  // query A refers to.
  EXPECT_EQ(A.TopCount, -1);
  ASSERT_EQ(A.SetOperands.size(), 1u);
  EXPECT_EQ(A.SetOperands[0]->TopCount, 1);
  EXPECT_EQ(A.SetOperands[0]->Text, "SELECT a FROM u TOP 1");
  // After the operand's ")" it belongs to the combined result.
  TDataQuery& B = Parse("SELECT a FROM t UNION (SELECT a FROM u) TOP 1");
  EXPECT_EQ(B.TopCount, 1);
  EXPECT_EQ(B.SetOperands[0]->TopCount, -1);
  // A clause read twice by the statement keeps the later value.
  TDataQuery& C = Parse("SELECT a FROM t TOP 5 UNION (SELECT a FROM u) TOP 7");
  EXPECT_EQ(C.TopCount, 7);
  // The statement text runs over the operands.
  EXPECT_EQ(C.Text, "SELECT a FROM t TOP 5 UNION (SELECT a FROM u) TOP 7");
}

TEST_F(GrammarTest, SubSelectsAreStatementsOfTheirOwn) {
  TDataQuery& Q = Parse(
      "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b NOT IN (SELECT c FROM v)) "
      "AND a > 1");
  ASSERT_EQ(Q.SubQueries.size(), 1u);
  TDataQuery& Sub = *Q.SubQueries[0];
  EXPECT_EQ(Sub.Embedding, 2);
  EXPECT_TRUE(Sub.LiveResultRequested);
  EXPECT_EQ(Sub.ParentQuery, &Q);
  ASSERT_EQ(Sub.SubQueries.size(), 1u);
  EXPECT_EQ(Sub.SubQueries[0]->ParentQuery, &Sub);
  // The text runs from SELECT up to, but not including, the closing parenthesis.
  EXPECT_EQ(Sub.Text, "SELECT b FROM u WHERE b NOT IN (SELECT c FROM v)");
  EXPECT_EQ(
      Q.Text,
      "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b NOT IN (SELECT c FROM v)) AND a > 1");
  // The nodes of the sub-select belong to it, those after it to the statement again.
  ASSERT_TRUE(Q.OptimisableCondition && Q.OptimisableCondition->Right);
  EXPECT_EQ(Q.OptimisableCondition->Right->Owner, &Q);
  // The sub-query's list separator of LIST is a constant evaluated once.
  EXPECT_EQ(Parse("SELECT LIST(a, '|' + '|') FROM t").ResultFields[0]->ListSeparator, "||");
}

TEST_F(GrammarTest, TableNamesSplitAtWholeCharactersOnly) {
  TDataQuery& Q = Parse("SELECT * FROM 表, db\\ソ x, \"Memory\\m.dat\", \"c:/data/f.DAT\" f2");
  ASSERT_EQ(Q.SourceTables.size(), 4u);
  // The statement is written in UTF-8 but names come back in code page 932, where 表 and ソ both end
  // in 0x5C, the byte of the backslash. A bytewise split would cut them in two.
  EXPECT_EQ(Q.SourceTables[0]->TableName, Utf8ToCp932("表"));
  EXPECT_EQ(Q.SourceTables[0]->CorrelationName, Utf8ToCp932("表"));
  // A name without a path gets the test's own folder as its database.
  EXPECT_EQ(Q.SourceTables[0]->Database, Folder->Path());
  EXPECT_EQ(Q.SourceTables[1]->TableName, Utf8ToCp932("ソ"));
  EXPECT_EQ(Q.SourceTables[1]->Database, "db");
  EXPECT_EQ(Q.SourceTables[1]->CorrelationName, "x");
  EXPECT_EQ(Q.SourceTables[2]->TableName, "m");
  EXPECT_EQ(Q.SourceTables[2]->Database, "Memory");
  EXPECT_EQ(Q.SourceTables[3]->TableName, "f");
  // Slashes become backslashes and the extension goes whatever its case, so c:/data/f.DAT is table
  // f in c:\data.
  EXPECT_EQ(Q.SourceTables[3]->Database, "c:\\data");
  // A name of a double-byte character ending in 0x5C is still one name.
  TDataQuery& R = Parse("SELECT * FROM \"ソ表\" WHERE 1 = 1");
  EXPECT_EQ(R.SourceTables[0]->TableName, Utf8ToCp932("ソ表"));
  EXPECT_EQ(R.SourceTables[0]->Database, Folder->Path());
}

TEST_F(GrammarTest, LongListsAndDeepNestingStayOffTheStack) {
  std::string SQL = "SELECT * FROM t0";
  for (int I = 1; I < 5000; ++I) SQL += ", t" + std::to_string(I);
  EXPECT_EQ(Parse(SQL).SourceTables.size(), 5000u);
  const auto [Code, Text] = ParseError(SQL + ", T17");
  EXPECT_EQ(Code, PELDAN_SQLPARSE);
  // The column is that of the first t17, not of the T17 added at the end. find gives the 0-based
  // index of the blank before it; one step to the t and one for counting from 1 make the + 2.
  EXPECT_NE(Text.find("Duplicate table or table correlation name T17 in SELECT SQL statement at "
                      "line 1, column " +
                      std::to_string(SQL.find(" t17,") + 2)),
            std::string::npos)
      << Text;

  // Each pass puts the text so far inside one more IN, so Nested(2) holds two sub-selects, one
  // within the other.
  auto Nested = [](int Depth) {
    std::string S = "SELECT a FROM t";
    for (int I = 0; I < Depth; ++I) S = "SELECT a FROM t WHERE a IN (" + S + ")";
    return S;
  };
  TDataQuery* Q = &Parse(Nested(MaxExpressionHeight - 1));
  int Depth = 0;
  while (!Q->SubQueries.empty()) {
    Q = Q->SubQueries[0].get();
    ++Depth;
  }
  EXPECT_EQ(Depth, MaxExpressionHeight - 1);
  const auto [DeepCode, DeepText] = ParseError(Nested(MaxExpressionHeight + 1));
  EXPECT_EQ(DeepCode, PELDAN_SQLPARSE);
  // rfind from position 0 tests for a prefix; the line and column that follow are left open.
  EXPECT_EQ(DeepText.rfind("SQL parsing error - Expression nested too deeply in SELECT SQL "
                           "statement",
                           0),
            0u)
      << DeepText;

  // A tree deeper than the parser builds (a later rewrite's) is refused, not walked.
  TDataQuery& Q2 = Parse("SELECT COUNT(*) FROM t");
  auto Tree = std::make_unique<TExpToken>();
  Tree->Category = ecFunction;
  Tree->Code = fnSum;
  // Puts the SUM under MaxExpressionHeight + 10 negations, so a walk would have to pass the limit
  // to reach the aggregate.
  for (int I = 0; I < MaxExpressionHeight + 10; ++I) {
    auto Up = std::make_unique<TExpToken>();
    Up->Category = ecUnary;
    Up->Code = opNegate;
    Up->Left = std::move(Tree);
    Tree = std::move(Up);
  }
  // Called directly, because SQL text nested this deeply would already be refused by the parser.
  const auto [WalkCode, WalkText] = ErrorOf([&] { Q2.ExtractAggregates(*Tree); });
  EXPECT_EQ(WalkCode, PELDAN_SQLPARSE);
  EXPECT_NE(WalkText.find("Expression nested too deeply"), std::string::npos) << WalkText;
}

}  // namespace
}  // namespace peldan
