/*
 * Runs the import parser over short lines and checks the sequence of tokens it cuts, then the text
 * and position of its errors. Values collects each token as a pair of kind and text until the end
 * of the input. Plain, apostrophe-quoted and double-quoted values have the kinds 1, 3 and 4, while
 * a delimiter or line break has its own character code as kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/expr/ImportParser.h"
#include "engine/support/CodePage.h"

namespace peldan {
namespace {

std::vector<std::pair<int, std::string>> Values(std::string_view Line, char Delimiter = ',') {
  TImportParser P;
  P.Delimiter = Delimiter;
  P.SetLine(Line);
  std::vector<std::pair<int, std::string>> Out;
  while (P.NextValue() != ikEnd) Out.emplace_back(P.TokenKind(), P.ValueText());
  return Out;
}

using V = std::vector<std::pair<int, std::string>>;

TEST(ImportParser, CutsALineIntoValuesAndDelimiters) {
  EXPECT_EQ(Values("a, 'b,c' ,\"d\"\"e\""),
            (V{{1, "a"}, {',', ","}, {3, "b,c"}, {',', ","}, {4, "d\"e"}}));
  // An empty field gives no token of its own and shows only as two delimiters in a row. The blank
  // before the line break stays in the value, and \r and \n come as separate tokens.
  EXPECT_EQ(Values("1,,2 \r\n"),
            (V{{1, "1"}, {',', ","}, {',', ","}, {1, "2 "}, {'\r', "\r"}, {'\n', "\n"}}));
  // A doubled apostrophe inside an unquoted value becomes one, and the kind stays 1.
  EXPECT_EQ(Values("x''y"), (V{{1, "x'y"}}));
  EXPECT_EQ(Values("a b| c", '|'), (V{{1, "a b"}, {'|', "|"}, {1, "c"}}));
  // A blank delimiter is never skipped as a blank.
  EXPECT_EQ(Values("a  b", ' '), (V{{1, "a"}, {' ', " "}, {' ', " "}, {1, "b"}}));
}

TEST(ImportParser, TrailBytesNeverEndAValue) {
  // ソ is 83 5C, ゾ 83 5D, 表 95 5C; 'ー' is 81 5B; ポ 83 7C; '＠' is 81 97.
  const std::string So = Utf8ToCp932("ソ表"), Po = Utf8ToCp932("ポ");
  // Both characters end in 5C, the code of the backslash delimiter, so only the single backslash
  // before x may cut the line.
  EXPECT_EQ(Values(So + "\\x", '\\'), (V{{1, So}, {'\\', "\\"}, {1, "x"}}));
  EXPECT_EQ(Values(Po + "|" + Po, '|'), (V{{1, Po}, {'|', "|"}, {1, Po}}));
  EXPECT_EQ(Values("'" + Po + "'|a", '|'), (V{{3, Po}, {'|', "|"}, {1, "a"}}));
}

TEST(ImportParser, ErrorsCarryLineAndColumn) {
  TImportParser P;
  P.ErrorCode = PELDAN_IMPORTERROR;
  P.TableName = "Cases";
  P.SourceName = "import file";
  P.SetLine("1,2\n3, 'abc");
  while (P.NextValue() != '\n') {
  }
  P.NextLine();
  // These two calls take the 3 and the comma, which leaves the unclosed quote for the call in the
  // try block.
  P.NextValue();
  P.NextValue();
  try {
    P.NextValue();
    FAIL();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_IMPORTERROR);
    EXPECT_EQ(E.ErrorMessage, "Expected ' but instead found 'abc in import file");
    EXPECT_EQ(E.ErrorLine, 2u);
    // Column 4 is the opening apostrophe, counted from 1 within "3, 'abc", not the end of the
    // input where the closing one is missed.
    EXPECT_EQ(E.ErrorColumn, 4u);
  }
  P.SetLine("x");
  P.NextValue();
  try {
    P.RaiseInvalidValue();
  } catch (const EPELDANEngineError& E) {
    // Nothing follows x, so the found part is empty and two blanks stand side by side.
    EXPECT_EQ(E.ErrorMessage, "Invalid expression x found  in import file");
  }
  try {
    P.RaiseError("Too many values");
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorMessage, "Too many values in import file");
  }
}

}  // namespace
}  // namespace peldan
