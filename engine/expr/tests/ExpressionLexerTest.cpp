/*
 * Checks how text is cut into tokens: kind, text, line and column, the errors for tokens that
 * never close, and the marks used to recover source text. Tokens and LexError run a fresh parser
 * over the text up to tkEnd and return something that can be compared in one step. Names, quoted
 * forms and numbers have small kind numbers, while punctuation uses its own character as the kind.
 * Other tests step a parser by hand, where SetUpFilterParser has already made the first token
 * current.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/tests/ExprTestUtil.h"
#include "engine/support/CodePage.h"

namespace peldan {
namespace {

using exprtest::SetUpFilterParser;

// One token as a comparable value. The defaulted equality lets whole vectors be checked at once,
// and the stream operator below makes a mismatch readable.
struct TTok {
  int Kind;
  std::string Text;
  int Line;
  int Column;
  bool operator==(const TTok&) const = default;
};

std::ostream& operator<<(std::ostream& Os, const TTok& T) {
  return Os << "{" << T.Kind << ",'" << T.Text << "'," << T.Line << "," << T.Column << "}";
}

// SetExpression reads no token itself, so the loop's first NextToken yields the first one. Line
// and Column say where the text begins inside a larger source.
std::vector<TTok> Tokens(std::string_view Text, int Line = 1, int Column = 1) {
  TExpressionParser P;
  P.SetExpression(Text, Line, Column);
  std::vector<TTok> Out;
  while (P.NextToken() != tkEnd)
    Out.push_back({P.TokenKind(), P.TokenText(), P.TokenLine(), P.TokenColumn()});
  return Out;
}

// Gives the message with its position, or an empty string if nothing is raised. The setup is
// inside the try because it already reads the first token, and for "[a" that is the one that
// fails.
std::string LexError(std::string_view Text) {
  TExpressionParser P;
  try {
    SetUpFilterParser(P, Text);
    while (P.NextToken() != tkEnd) {
    }
  } catch (const EPELDANEngineError& E) {
    return E.ErrorMessage + " @" + std::to_string(E.ErrorLine) + ":" +
           std::to_string(E.ErrorColumn);
  }
  return {};
}

TEST(ExpressionLexer, TokenKindsTextsAndPositions) {
  // CR LF counts as one line break; the starting column holds for the first line only.
  EXPECT_EQ(Tokens("a\r\nb\nc"),
            (std::vector<TTok>{{1, "a", 1, 1}, {1, "b", 2, 1}, {1, "c", 3, 1}}));
  EXPECT_EQ(Tokens("x y\nz", 5, 10),
            (std::vector<TTok>{{1, "x", 5, 10}, {1, "y", 5, 12}, {1, "z", 6, 1}}));
  // Delimiters are stripped and doubled quotes folded, but the column is that of the opening
  // delimiter. A lone # is still a token here; the parser is what rejects it.
  EXPECT_EQ(Tokens("[My Field] 'It''s' \"a\"\"b\" #65 #"), (std::vector<TTok>{{2, "My Field", 1, 1},
                                                                              {3, "It's", 1, 12},
                                                                              {4, "a\"b", 1, 20},
                                                                              {5, "#65", 1, 27},
                                                                              {5, "#", 1, 31}}));
  EXPECT_EQ(Tokens("price--comment\n> 3"),
            (std::vector<TTok>{{1, "price", 1, 1}, {'>', ">", 2, 1}, {6, "3", 2, 3}}));
  EXPECT_EQ(Tokens("a/* one\ntwo */b"), (std::vector<TTok>{{1, "a", 1, 1}, {1, "b", 2, 7}}));
  // $ may continue a name but not begin one, so "$c" gives two tokens while "ab$c" is one.
  EXPECT_EQ(
      Tokens("ab$c $c x@y!"),
      (std::vector<TTok>{{1, "ab$c", 1, 1}, {'$', "$", 1, 6}, {1, "c", 1, 7}, {1, "x@y!", 1, 9}}));
}

TEST(ExpressionLexer, Numbers) {
  // A minus belongs to the number only after an exponent letter: 1.5e-3 is one token, 1-2 is
  // three. "1.2.3" also comes out whole, so the parser can name all of it in its error.
  EXPECT_EQ(Tokens("1.5e-3 1-2 1.2.3 .5 7E+2 12"), (std::vector<TTok>{{7, "1.5e-3", 1, 1},
                                                                      {6, "1", 1, 8},
                                                                      {'-', "-", 1, 9},
                                                                      {6, "2", 1, 10},
                                                                      {7, "1.2.3", 1, 12},
                                                                      {7, ".5", 1, 18},
                                                                      {7, "7E+2", 1, 21},
                                                                      {6, "12", 1, 26}}));
  EXPECT_EQ(Tokens("a.b"), (std::vector<TTok>{{1, "a", 1, 1}, {'.', ".", 1, 2}, {1, "b", 1, 3}}));
}

TEST(ExpressionLexer, UnterminatedTokensRaiseTheClosingCharacter) {
  EXPECT_EQ(LexError("[a"), "Expected ] but instead found [ in filter expression @1:1");
  EXPECT_EQ(LexError("x = 'abc"), "Expected ' but instead found 'ab in filter expression @1:5");
  // A line break ends the search for the closing quote, even though one follows on the next line.
  // The position is that of the opening quote.
  EXPECT_EQ(LexError("'ab\ncd'"), "Expected ' but instead found 'a in filter expression @1:1");
  EXPECT_EQ(LexError("\"ab"), "Expected \" but instead found \"a in filter expression @1:1");
  EXPECT_EQ(LexError("a /* b"), "Expected / but instead found /* b in filter expression @1:3");
}

// Keywords match without regard to case, but only as bare words. Brackets or quotes turn LIKE into
// a plain name, and LIKEX shows that the whole word must match.
TEST(ExpressionLexer, KeywordsAndTokenTests) {
  TExpressionParser P;
  SetUpFilterParser(P, "like [LIKE] \"LIKE\" LIKEX");
  EXPECT_TRUE(P.IsKeyword("LIKE"));
  EXPECT_TRUE(P.TokenIsName());
  P.NextToken();
  EXPECT_FALSE(P.IsKeyword("LIKE"));
  EXPECT_TRUE(P.TokenIsName());
  P.NextToken();
  EXPECT_FALSE(P.IsKeyword("LIKE"));
  P.NextToken();
  EXPECT_FALSE(P.IsKeyword("LIKE"));
  EXPECT_THROW(P.ExpectKeyword("LIKE"), EPELDANEngineError);
  EXPECT_FALSE(P.SkipChar('('));
  P.NextToken();
  EXPECT_TRUE(P.TokenIs(tkEnd));
  try {
    // At the end of the text there is nothing to quote as found, so the message changes from
    // "Expected" to "Missing".
    P.RaiseExpected("expression");
    FAIL();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorMessage, "Missing expression in filter expression");
    EXPECT_EQ(E.ErrorCode, PELDAN_INVALIDFILTER);
    EXPECT_EQ(E.ErrorTable, "T");
  }
}

TEST(ExpressionLexer, PriorTokenAndStatementMarks) {
  TExpressionParser P;
  SetUpFilterParser(P, "SELECT a\r\nFROM t  WHERE x < > 1");
  P.MarkStatementStart();
  P.NextToken();
  P.MarkClauseStart();
  while (!P.IsKeyword("WHERE")) P.NextToken();
  // The text stops at the end of the token before WHERE, so the two blanks in front of it are left
  // out. The statement text keeps the line break; the clause text, begun at "a", does not.
  EXPECT_EQ(P.StatementText(), "SELECT a\r\nFROM t");
  EXPECT_EQ(P.ClauseText(), "aFROM t");
  P.NextToken();
  P.NextToken();
  // The mark is set on the "<" at column 17. The raw text and the new node both start there and
  // keep the blank inside "< >".
  P.MarkPriorToken();
  P.NextToken();
  EXPECT_EQ(P.PriorTokenRawText(), "< >");
  EXPECT_EQ(P.PriorTokenColumn(), 17);
  auto Node = P.NewToken();
  EXPECT_EQ(Node->Text, "< >");
  EXPECT_EQ(Node->Line, 2);
  EXPECT_EQ(Node->Column, 17);
}

TEST(ExpressionLexer, DoubleByteCharactersStayWhole) {
  // 表 and ゾ end in the bytes 5C and 5D ("\" and "]"); ソ in 5C.
  const std::string Hyo = Utf8ToCp932("表示");
  ASSERT_EQ(Hyo.substr(0, 2), "\x95\x5C");
  // Columns count bytes: the two characters take 4, so "=" after a blank is in column 6.
  EXPECT_EQ(Tokens(Hyo + " = 1"),
            (std::vector<TTok>{{1, Hyo, 1, 1}, {'=', "=", 1, 6}, {6, "1", 1, 8}}));
  const std::string Zone = Utf8ToCp932("ゾーン");
  // If the second byte of the first character were read as "]", the token would end in the middle
  // of that character.
  EXPECT_EQ(Tokens("[" + Zone + "]"), (std::vector<TTok>{{2, Zone, 1, 1}}));
  const std::string So = Utf8ToCp932("ソ");
  EXPECT_EQ(Tokens("'" + So + "' \"" + So + "\""),
            (std::vector<TTok>{{3, So, 1, 1}, {4, So, 1, 6}}));
  // A stray lead byte never swallows the closing quote or the end of the text.
  EXPECT_EQ(Tokens("'a\x81'"), (std::vector<TTok>{{3, "a\x81", 1, 1}}));
  EXPECT_EQ(Tokens("a\x81"), (std::vector<TTok>{{1, "a\x81", 1, 1}}));
}

}  // namespace
}  // namespace peldan
