// A short, seeded form of the evaluation fuzzer: random token soup through the parser, the
// verifier and the evaluator may only ever raise engine errors.
#include <gtest/gtest.h>

#include <random>

#include "engine/expr/tests/ExprRecord.h"

namespace peldan {
namespace {

using namespace exprtest;

// Random token strings need not make sense. An error from parsing or verifying is a normal result,
// and a tree that gets through may still raise one of two engine errors when evaluated. An
// exception of any other type escapes the handlers and fails the test.
TEST(ExpressionRandomTest, RandomExpressionsRaiseOnlyEngineErrors) {
  // Mixes field names, constants at the edges of their ranges, operators and function names that
  // already include the "(", which raises the chance of a call that parses. Changing the order or
  // number of entries changes every expression the seed produces.
  static const char* const Tokens[] = {"Num",
                                       "Small",
                                       "Big",
                                       "Qty",
                                       "Price",
                                       "Amount",
                                       "Name",
                                       "Suffix",
                                       "Notes",
                                       "OrderDate",
                                       "Stamp",
                                       "Start",
                                       "Flag",
                                       "Code",
                                       "1",
                                       "0",
                                       "-1",
                                       "2147483647",
                                       "1e300",
                                       "2.5",
                                       "'ab'",
                                       "''",
                                       "'2007-03-09'",
                                       "NULL",
                                       "TRUE",
                                       "+",
                                       "-",
                                       "*",
                                       "/",
                                       "MOD",
                                       "=",
                                       "<>",
                                       "<",
                                       ">=",
                                       "AND",
                                       "OR",
                                       "NOT",
                                       "(",
                                       ")",
                                       ",",
                                       "LIKE",
                                       "IN",
                                       "BETWEEN",
                                       "IS",
                                       "UPPER(",
                                       "SUBSTRING(",
                                       "FROM",
                                       "FOR",
                                       "REPEAT(",
                                       "REPLACE(",
                                       "WITH",
                                       "TRIM(",
                                       "BOTH",
                                       "LEFT(",
                                       "CAST(",
                                       "AS",
                                       "CHAR(5)",
                                       "INTEGER",
                                       "DECIMAL(10,2)",
                                       "EXTRACT(",
                                       "DAY",
                                       "HOUR",
                                       "IF(",
                                       "COALESCE(",
                                       "NULLIF(",
                                       "CASE",
                                       "WHEN",
                                       "THEN",
                                       "ELSE",
                                       "END",
                                       "ABS(",
                                       "ROUND(",
                                       "FLOOR(",
                                       "CEIL(",
                                       "SQRT(",
                                       "POWER(",
                                       "LENGTH(",
                                       "POSITION(",
                                       "OCCURS(",
                                       "DAYSFROMMSECS(",
                                       "SIGN("};
  // A fixed seed makes a failure repeatable. The generator's sequence is set by the C++ standard,
  // and plain remainders are used on it, whereas the library's distributions may differ between
  // platforms.
  std::mt19937 Random(20070311);
  TTestRecord R;
  int Verified = 0;
  for (int I = 0; I < 3000; ++I) {
    std::string Text;
    // From 1 to 12 tokens: the remainder is 0 to 11.
    const int Count = 1 + static_cast<int>(Random() % 12);
    for (int K = 0; K < Count; ++K) {
      Text += Tokens[Random() % std::size(Tokens)];
      // The blank keeps neighbours apart; without it "1" and "0" would run together as 10.
      Text += ' ';
    }
    // Declared outside the try so that the tree is still there for evaluation, which has its own,
    // stricter handler.
    std::unique_ptr<TExpToken> Tree;
    try {
      // The qualifier is needed because the local counter Verified hides the function of that
      // name. The last argument alternates, so even and odd rounds verify under different
      // settings.
      Tree = exprtest::Verified(R, Text, I % 2 == 0);
    } catch (const EPELDANEngineError&) {
      continue;
    }
    ++Verified;
    try {
      // The result is dropped, as its value cannot be predicted for random input; what matters is
      // which errors may come out.
      EvaluateExpression(*Tree, &R, nullptr, TTestRecord::Read, 0);
    } catch (const EPELDANEngineError& E) {
      // Once a tree has been verified, only these two codes are accepted. Any other engine error
      // is a failure, and the text is printed so the expression can be tried alone.
      EXPECT_TRUE(E.ErrorCode == PELDAN_INVALIDBLOBLEN || E.ErrorCode == PELDAN_SQLPARSE) << Text;
    }
  }
  // Keeps the test from passing emptily: if nearly all of the 3000 texts were rejected early, the
  // evaluator would hardly be reached. At least 101 must get as far as evaluation.
  EXPECT_GT(Verified, 100);
}

}  // namespace
}  // namespace peldan
