/*
 * Checks how a script is cut into pieces. Scan runs the scanner to its end and reduces each piece
 * to a kind letter, its text and its start position, and the tests compare whole lists, so a
 * missing, extra or misplaced piece fails.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/sql/tools/pldsql/ScriptScanner.h"

namespace peldan::pldsql {
namespace {

struct TSeen {
  char Kind;  // S statement, D directive, B blank
  std::string Text;
  int Line, Column;
  bool operator==(const TSeen&) const = default;
};

// Lets the test framework print a mismatch in readable form.
std::ostream& operator<<(std::ostream& O, const TSeen& S) {
  return O << S.Kind << " [" << S.Text << "] " << S.Line << ":" << S.Column;
}

std::vector<TSeen> Scan(std::string_view Script) {
  TScriptScanner Scanner(Script);
  TScriptPiece P;
  std::vector<TSeen> Seen;
  while (Scanner.Next(P)) {
    const char K = P.Kind == TScriptPiece::TKind::Statement   ? 'S'
                   : P.Kind == TScriptPiece::TKind::Directive ? 'D'
                                                              : 'B';
    Seen.push_back({K, P.Text, P.Line, P.Column});
  }
  return Seen;
}

// Blanks and line breaks after ";" belong to the piece before it, while the ";" itself is dropped:
// in "A; B;" the first text is "A " and B starts at column 4. CR LF counts as one line break, a
// lone CR as one too.
TEST(ScriptScannerTest, StatementsStartWhereTheScriptPutsThem) {
  struct {
    const char* Script;
    std::vector<TSeen> Pieces;
  } Cases[] = {
      {"A; B;\n\nC", {{'S', "A ", 1, 1}, {'S', "B\n\n", 1, 4}, {'S', "C", 3, 1}}},
      {"A; B; C", {{'S', "A ", 1, 1}, {'S', "B ", 1, 4}, {'S', "C", 1, 7}}},
      {"A;\r\nB;\rC", {{'S', "A\r\n", 1, 1}, {'S', "B\r", 2, 1}, {'S', "C", 3, 1}}},
      // ";" inside quotes, brackets and comments does not end a statement; ":" is no marker.
      {"X ';' \"a;\" [b;c] -- d;\n/* e; */ :f;",
       {{'S', "X ';' \"a;\" [b;c] -- d;\n/* e; */ :f", 1, 1}}},
      {"X 'it''s;'; Y", {{'S', "X 'it''s;' ", 1, 1}, {'S', "Y", 1, 13}}},
      // Unclosed pieces run to the end.
      {"X 'open; Y", {{'S', "X 'open; Y", 1, 1}}},
      {"X /* open; Y", {{'S', "X /* open; Y", 1, 1}}},
      // Only blanks and comments: a blank piece.
      {"  -- nothing\n", {{'B', "  -- nothing\n", 1, 1}}},
      {"A;;", {{'S', "A", 1, 1}, {'B', "", 1, 3}}},
      {"", {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Script);
    EXPECT_EQ(Scan(C.Script), C.Pieces);
  }
}

// The dot and the line end are left out of a directive's text, and ";" does not end it. The
// comment line before the first directive yields no piece of its own.
TEST(ScriptScannerTest, DirectivesAreLinesStartingWithADot) {
  EXPECT_EQ(Scan("-- c\n.plan on\nA;\n.param 1 VARCHAR a; b\r\nB"),
            (std::vector<TSeen>{{'D', "plan on", 2, 1},
                                {'S', "A\n", 3, 1},
                                {'D', "param 1 VARCHAR a; b", 4, 1},
                                {'S', "B", 5, 1}}));
  // A dot inside a statement, or after blanks, is SQL.
  EXPECT_EQ(Scan("A\n.b;  .c"), (std::vector<TSeen>{{'S', "A\n.b  ", 1, 1}, {'S', ".c", 2, 6}}));
  // One leading blank is enough to make the line a statement.
  EXPECT_EQ(Scan(" .x"), (std::vector<TSeen>{{'S', " .x", 1, 1}}));
}

}  // namespace
}  // namespace peldan::pldsql
