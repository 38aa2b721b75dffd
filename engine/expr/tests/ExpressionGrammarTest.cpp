/*
 * Turns short filter texts into expression trees and checks their shape, codes, types, sizes and
 * height, or checks the error that a bad text raises. Tables of cases go through Parse and
 * ParseError; tests that need an owner or want to look at the parser afterwards drive a
 * TExpressionParser themselves, with SetUpFilterParser first and ParseOrExpression after it.
 * Custom functions and sub-selects depend on state outside the parser: the engine's loaded
 * function definitions and the installed sub-query factory. The tests that change either one clear
 * it again, because other checks here rely on Twice being a column and SELECT being refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/expr/ExpressionOwner.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionQuery.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/tests/ExprTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using exprtest::Parse;
using exprtest::ParseError;
using exprtest::SetUpFilterParser;
using exprtest::Shape;

constexpr uint8_t AllFlags = 63;

// Shape writes a node's text and then its children in parentheses, so one string checks both
// precedence and the text kept from the source. In "-2 * 3 + 4" the minus binds first and its node
// carries the text "-2" over the child 2, the product comes next and the sum is the root:
// +(*(-2(2),3),4). Operators of several words keep the spacing of the source, as in "NOT  LIKE"
// with two blanks.
TEST(ExpressionGrammar, OperatorsGroupAndCarryTheirText) {
  struct {
    const char* Text;
    const char* Shape;
  } Cases[] = {
      {"a = 1 OR b = 2 AND c = 3", "OR(=(a,1),AND(=(b,2),=(c,3)))"},
      {"-2 * 3 + 4", "+(*(-2(2),3),4)"},
      {"a - b - c", "-(-(a,b),c)"},
      {"a / b MOD c", "MOD(/(a,b),c)"},
      {"NOT a = 1 AND b", "AND(NOT(=(a,1)),b)"},
      {"NOT NOT x", "NOT(NOT)"},
      {"(a OR b) AND c", "AND(OR(a,b),c)"},
      {"x < > 1", "< >(x,1)"},
      {"x >= 1", ">=(x,1)"},
      {"a || b", "||(a,b)"},
      {"name NOT  LIKE 'A%' ESCAPE '\\'", "NOT  LIKE(name,'A%','\\')"},
      {"a NOT BETWEEN 1 AND 2", "NOT BETWEEN(a,1,2)"},
      {"a IN (1, 2 + 3)", "IN(a,1,+(2,3))"},
      {"a IS NOT  NULL", "IS NOT  NULL(a,)"},
      {"+[LEFT] = \"x y\"", "=(+[LEFT]([LEFT]),\"x y\")"},
  };
  // The tree is a temporary that lives until the end of the full expression, long enough for Shape
  // to walk it through the raw pointer.
  for (const auto& C : Cases) EXPECT_EQ(Shape(Parse(C.Text).get()), C.Shape) << C.Text;
}

// Different spellings of one comparison must end in the same code: "<>", "< >" and "><" are all
// opNotEqual. IS NULL and IS NOT NULL have no codes of their own either; they are opEqual and
// opNotEqual against a null constant on the right.
TEST(ExpressionGrammar, ComparisonCodes) {
  struct {
    const char* Text;
    uint8_t Code;
  } Cases[] = {{"x = 1", opEqual},           {"x <> 1", opNotEqual},  {"x < > 1", opNotEqual},
               {"x >< 1", opNotEqual},       {"x > 1", opGreater},    {"x < 1", opLess},
               {"x >= 1", opGreaterEqual},   {"x <= 1", opLessEqual}, {"x IS NULL", opEqual},
               {"x IS NOT NULL", opNotEqual}};
  for (const auto& C : Cases) {
    auto N = Parse(C.Text);
    EXPECT_EQ(N->Category, ecBinary) << C.Text;
    EXPECT_EQ(N->Code, C.Code) << C.Text;
    EXPECT_EQ(N->DataType, dtBoolean) << C.Text;
  }
  // The texts "< >" and "<>" differ, yet the trees count as equal, so ExpressionsEqual does not go
  // by the operator's spelling.
  EXPECT_TRUE(ExpressionsEqual(Parse("x < > 1").get(), Parse("x <> 1").get()));
  EXPECT_TRUE(ExpressionsEqual(Parse("x >< 1").get(), Parse("x <> 1").get()));
  // String concatenation with || is the same operation as +; just the text tells them apart.
  EXPECT_TRUE(ExpressionsEqual(Parse("a || b").get(), Parse("a + b").get()));
  // The right side of IS NULL is a real node, flagged null but with empty text. That is why the
  // shape of such a predicate ends in "(a,)".
  auto IsNull = Parse("x IS NULL");
  EXPECT_TRUE(IsNull->Right->IsNull);
  EXPECT_EQ(IsNull->Right->Text, "");
  // The predicate ends before "!", which is no operator.
  TExpressionParser P;
  // ParseOrExpression returns when it meets a token it can't use and does not insist on the end of
  // the text. The unread token stays current, so a caller that wants the whole text consumed has
  // to look at it.
  SetUpFilterParser(P, "x != 1");
  EXPECT_EQ(Shape(P.ParseOrExpression(FilterParseFlags).get()), "x");
  EXPECT_TRUE(P.TokenIs('!'));
}

// Whole messages are compared, so any change to wording, spacing or position shows up here.
// Positions point at the start of the offending token. At the end of the text they lie one past
// the last character, and the wording becomes "Missing": "a = 1 +" has 7 characters and reports
// column 8.
TEST(ExpressionGrammar, ErrorsNameTheTokenAndPosition) {
  const std::string F = "PELDAN Engine Error # 10051 Filter error for the table 'T' - ";
  struct {
    const char* Text;
    // The flags decide which syntax is accepted. With 0, LIKE and NOT after a column are refused
    // as invalid expressions; with 4, IN, IS and BETWEEN are recognised and the complaint moves on
    // to what follows them.
    uint8_t Flags;
    const char* Message;
  } Cases[] = {
      {"COUNT(*)", 4, "Invalid expression COUNT found  in filter expression at line 1, column 1"},
      {"LEFT = 1", 4, "Expected ( but instead found = in filter expression at line 1, column 6"},
      {"#300", 4,
       "Expected character constant but instead found #300 in filter expression at line 1, column "
       "1"},
      {"x = #", 4,
       "Expected character constant but instead found # in filter expression at line 1, column 5"},
      {"1.2.3", 4,
       "Expected numeric expression but instead found 1.2.3 in filter expression at line 1, "
       "column 1"},
      {"", 4, "Missing expression in filter expression at line 1, column 1"},
      {"a = 1 +", 4, "Missing expression in filter expression at line 1, column 8"},
      {"t.a = 1", 4, "Invalid expression . found  in filter expression at line 1, column 2"},
      {"a IN (SELECT b FROM t)", 4,
       "Invalid expression SELECT found  in filter expression at line 1, column 7"},
      {"a LIKE 'x'", 0, "Invalid expression LIKE found  in filter expression at line 1, column 3"},
      {"a NOT LIKE 'x'", 0,
       "Invalid expression NOT found  in filter expression at line 1, column 3"},
      {"a NOT b", 4,
       "Expected expression but instead found b in filter expression at line 1, column 7"},
      {"a IS 1", 4,
       "Expected NULL or NOT but instead found 1 in filter expression at line 1, column 6"},
      {"a IS NOT 1", 4,
       "Expected NULL but instead found 1 in filter expression at line 1, column 10"},
      {"a BETWEEN 1 OR 2", 4,
       "Expected AND but instead found OR in filter expression at line 1, column 13"},
      {"a IN 1", 4, "Expected ( but instead found 1 in filter expression at line 1, column 6"},
      {"(a = 1", 4, "Missing ) in filter expression at line 1, column 7"},
      {"a | b", 4, "Expected | but instead found b in filter expression at line 1, column 5"},
      {"?", 4, "Invalid expression ? found  in filter expression at line 1, column 1"},
      {"*", 4, "Invalid expression * found  in filter expression at line 1, column 1"},
      {"* = 1", 6, "Invalid expression * found  in filter expression at line 1, column 1"},
      {"a.* + 1", 38, "Invalid expression a.* found  in filter expression at line 1, column 1"},
      {"t.'x'", 36,
       "Expected identifier but instead found 'x' in filter expression at line 1, column 3"},
      {"SUM(a)", 4, "Invalid expression SUM found  in filter expression at line 1, column 1"},
      {"LEFT(a 2)", 4,
       "Expected FOR or , but instead found 2 in filter expression at line 1, column 8"},
      {"SUBSTRING(a 2)", 4,
       "Expected FROM or , but instead found 2 in filter expression at line 1, column 13"},
      {"REPLACE(a WITH b c)", 4,
       "Expected IN or , but instead found c in filter expression at line 1, column 18"},
      {"CAST(a 1)", 4,
       "Expected AS or , but instead found 1 in filter expression at line 1, column 8"},
      {"CAST(a AS FOO)", 4,
       "Expected SQL data type but instead found FOO in filter expression at line 1, column 11"},
      {"CAST(a AS CHAR)", 4,
       "Expected ( but instead found ) in filter expression at line 1, column 15"},
      {"TRIM(x FROM y)", 4,
       "Expected LEADING, TRAILING, or BOTH but instead found x in filter expression at line 1, "
       "column 6"},
      {"EXTRACT(FOO FROM d)", 4,
       "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND "
       "but instead found FOO in filter expression at line 1, column 9"},
      {"IF(a 1 ELSE 2)", 4,
       "Expected THEN or , but instead found 1 in filter expression at line 1, column 6"},
      {"NULLIF(a 1)", 4,
       "Expected , but instead found 1 in filter expression at line 1, column 10"},
      {"MOD(a 1)", 4, "Expected , but instead found 1 in filter expression at line 1, column 7"},
      {"CASE a THEN 1 END", 4,
       "Expected WHEN but instead found THEN in filter expression at line 1, column 8"},
      {"CASE WHEN a 1 END", 4,
       "Expected THEN but instead found 1 in filter expression at line 1, column 13"},
      {"CASE WHEN a THEN 1", 4, "Missing END in filter expression at line 1, column 19"},
      {"x = 'abc", 4, "Expected ' but instead found 'ab in filter expression at line 1, column 5"},
      {"a =\n  [b", 4, "Expected ] but instead found [ in filter expression at line 2, column 3"},
  };
  // F holds the part that is the same for all cases, including the table name T; the row adds the
  // rest.
  for (const auto& C : Cases) EXPECT_EQ(ParseError(C.Text, C.Flags), F + C.Message) << C.Text;
}

// A whole number takes the smallest type that holds it: 2147483647 is still a 4-byte integer,
// 2147483648 needs 8 bytes, and twenty nines exceed 64 bits and become a float. String sizes count
// the terminating zero, so 'abc' takes 4 bytes and #65, a single character, takes 2.
TEST(ExpressionGrammar, Constants) {
  struct {
    const char* Text;
    uint8_t Type;
    int32_t Size;
  } Cases[] = {{"2147483647", dtInteger, 4},   {"2147483648", dtLargeInt, 8},
               {"12345678901", dtLargeInt, 8}, {"99999999999999999999", dtFloat, 8},
               {"1.5e3", dtFloat, 8},          {"'abc'", dtString, 4},
               {"#65", dtString, 2},           {"TRUE", dtBoolean, 2},
               {"false", dtBoolean, 2},        {"NULL", dtNull, 0}};
  for (const auto& C : Cases) {
    auto N = Parse(C.Text);
    EXPECT_EQ(N->Category, ecConstant) << C.Text;
    EXPECT_EQ(N->DataType, C.Type) << C.Text;
    EXPECT_EQ(N->DataSize(), C.Size) << C.Text;
    // Text is the constant as written, quotes and # included; the converted form is in Value().
    EXPECT_EQ(N->Text, C.Text);
  }
  int64_t Big;
  // Value() is a byte buffer inside a temporary tree, so the number is copied out within the same
  // statement. The copy by memcpy also needs no particular alignment.
  std::memcpy(&Big, Parse("12345678901")->Value(), 8);
  EXPECT_EQ(Big, 12345678901);
  double D;
  std::memcpy(&D, Parse("1.5e3")->Value(), 8);
  EXPECT_EQ(D, 1500.0);
  // The doubled quote is folded into one in the value, and the value ends in a zero byte, which
  // EXPECT_STREQ relies on.
  EXPECT_STREQ(reinterpret_cast<const char*>(Parse("'It''s'")->Value()), "It's");
  EXPECT_STREQ(reinterpret_cast<const char*>(Parse("#65")->Value()), "A");
  // An empty string literal is a null constant, just as NULL is, even though it is written as a
  // string.
  EXPECT_TRUE(Parse("''")->IsNull);
  EXPECT_TRUE(Parse("NULL")->IsNull);
  EXPECT_EQ(Parse("TRUE")->Value()[0], 1);
  EXPECT_EQ(Parse("-x")->Text, "-x");
}

// A column node keeps two views of its source: Text is the raw spelling, while Name and TableName
// are cleaned up for lookups.
TEST(ExpressionGrammar, ColumnsStarAndParameters) {
  // Blanks just inside the brackets are trimmed from the name; the one between the words stays.
  auto N = Parse("[ My Field ]");
  EXPECT_EQ(N->Category, ecColumn);
  EXPECT_EQ(N->Name, "My Field");
  // The table part loses its directory and extension, so [dir/Cases.dat] gives Cases, while Text
  // still has the brackets and the blanks around the dot.
  N = Parse("[dir/Cases.dat] . \"amount\"", 4 | pfQualified);
  EXPECT_EQ(N->Text, "[dir/Cases.dat] . \"amount\"");
  EXPECT_EQ(N->TableName, "Cases");
  EXPECT_EQ(N->Name, "amount");
  N = Parse("t.*", pfStar | pfQualified);
  EXPECT_EQ(N->Name, "*");
  EXPECT_EQ(Parse("COUNT(*)", pfAggregates)->GetArgument(0)->Name, "*");
  // Brackets make LEFT a column name. Without them it starts a function call, and "LEFT = 1" fails
  // for want of a "(".
  EXPECT_EQ(Parse("[LEFT] = 1")->Left->Name, "LEFT");

  // Stands in for a statement that collects its parameters. The parser calls AddParameterNode for
  // every ? it meets, in source order.
  struct TStatement : TExpressionOwner {
    std::vector<TExpToken*> Params;
    void AddParameterNode(TExpToken& Node) override { Params.push_back(&Node); }
  } Statement;
  TExpressionParser P(&Statement);
  SetUpFilterParser(P, "a = ? AND b = ?");
  auto Tree = P.ParseOrExpression(pfPredicates | pfParameters);
  ASSERT_EQ(Statement.Params.size(), 2u);
  // The owner got a pointer to the very node that ends up in the tree, so nodes must not be copied
  // or moved to another address after the owner has been told of them.
  EXPECT_EQ(Statement.Params[0], Tree->Left->Right.get());
  // A parameter is null straight after parsing, as nothing has been assigned to it yet.
  EXPECT_TRUE(Statement.Params[1]->IsNull);
  EXPECT_EQ(Tree->Owner, &Statement);
}

// Keyword and comma forms must give the same tree: "SUBSTRING(a FROM 2 FOR 3)" ends as three plain
// arguments. What a keyword selects goes into Code, so TRIM with LEADING is fnLTrim and EXTRACT
// has the date as its one argument.
TEST(ExpressionGrammar, FunctionForms) {
  struct {
    const char* Text;
    uint8_t Code;
    const char* Shape;
    // 0 stands where the parser leaves the result type unset, as for SUM, ROUND, IF and CASE; the
    // other rows get a type that does not depend on the arguments.
    uint8_t Type;
  } Cases[] = {
      {"SUM(a)", fnSum, "SUM(a)", 0},
      {"LIST(a, ';')", fnList, "LIST(a,';')", 0},
      {"ucase(a)", fnUpper, "ucase(a)", dtString},
      {"LEFT(a FOR 2)", fnLeft, "LEFT(a,2)", dtString},
      {"CONCAT(a WITH b)", fnConcat, "CONCAT(a,b)", dtString},
      {"SUBSTRING(a FROM 2 FOR 3)", fnSubstring, "SUBSTRING(a,2,3)", dtString},
      {"SUBSTRING(a, 2)", fnSubstring, "SUBSTRING(a,2)", dtString},
      {"REPLACE('a' WITH 'bb' IN s)", fnReplace, "REPLACE('a','bb',s)", dtString},
      {"POSITION('an' IN s)", fnPosition, "POSITION('an',s)", dtInteger},
      {"OCCURS('a', s)", fnOccurs, "OCCURS('a',s)", dtInteger},
      {"TRIM(BOTH 'x' FROM name)", fnAllTrim, "TRIM('x',name)", dtString},
      {"TRIM(LEADING 'x', name)", fnLTrim, "TRIM('x',name)", dtString},
      {"TRIM(TRAILING 'x' FROM name)", fnRTrim, "TRIM('x',name)", dtString},
      {"ALLTRIM(name)", fnAllTrim, "ALLTRIM(' ',name)", dtString},
      {"RTRIM(name)", fnRTrim, "RTRIM(' ',name)", dtString},
      {"EXTRACT(DAYOFWEEK FROM d)", 55, "EXTRACT(d)", dtInteger},
      {"EXTRACT(MSECOND, d)", fnExtractMSecond, "EXTRACT(d)", dtInteger},
      {"HOURSFROMMSECS(n)", 63, "HOURSFROMMSECS(n)", dtInteger},
      {"ROUND(x TO 2)", fnRound, "ROUND(x,2)", 0},
      {"TRUNC(x)", fnTruncate, "TRUNC(x)", 0},
      {"MOD(a, b)", fnMod, "MOD(a,b)", 0},
      {"POWER(a TO 2)", fnPower, "POWER(a,2)", dtFloat},
      {"CEIL(a)", fnCeiling, "CEIL(a)", dtLargeInt},
      {"PI", fnPi, "PI", dtFloat},
      {"PI()", fnPi, "PI", dtFloat},
      {"RAND(RANGE 10)", fnRand, "RAND(10)", dtFloat},
      {"RAND()", fnRand, "RAND", dtFloat},
      {"IF(a = 1 THEN 'x' ELSE 'y')", fnIf, "IF(=(a,1),'x','y')", 0},
      {"IFNULL(q, 1, 2)", fnIfNull, "IFNULL(q,1,2)", 0},
      {"NULLIF(1, 2)", fnNullIf, "NULLIF(1,2)", 0},
      {"COALESCE(a, b, c)", fnCoalesce, "COALESCE(a,b,c)", 0},
      {"TEXTSEARCH('x' IN memo)", fnTextSearch, "TEXTSEARCH('x',memo)", dtBoolean},
      {"TEXTOCCURS('x', memo)", fnTextOccurs, "TEXTOCCURS('x',memo)", dtWord},
      {"LASTAUTOINC(Cases)", fnLastAutoInc, "LASTAUTOINC(Cases)", dtInteger},
      {"CURRENT_TIMESTAMP", fnCurrentTimestamp, "CURRENT_TIMESTAMP", dtTimestamp},
      {"CURRENT_GUID()", fnCurrentGuid, "CURRENT_GUID", dtString},
      {"CAST(a AS INTEGER)", fnCast, "CAST(a)", dtInteger},
      {"CASE WHEN a THEN 1 END", fnCase, "CASE(WHEN(a),THEN(1,NULL))", 0},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END", fnCase,
       "CASE(WHEN(=(x,1),=(x,2)),THEN('a','b','c'))", 0},
  };
  for (const auto& C : Cases) {
    // The aggregate flag is needed for the SUM and LIST rows; with 4 alone, SUM is refused as an
    // invalid expression.
    auto N = Parse(C.Text, 4 | pfAggregates);
    EXPECT_EQ(N->Category, ecFunction) << C.Text;
    EXPECT_EQ(N->Code, C.Code) << C.Text;
    EXPECT_EQ(Shape(N.get()), C.Shape) << C.Text;
    EXPECT_EQ(N->DataType, C.Type) << C.Text;
  }
  // CASE has two children, the list of conditions and the list of results. With no ELSE a null
  // constant is added to the results, so that list is one longer than the conditions: here
  // argument 0 is the 1 and argument 1 the added null.
  auto Case = Parse("CASE WHEN a THEN 1 END");
  const TExpToken* Else = Case->GetArgument(1)->GetArgument(1);
  EXPECT_TRUE(Else->IsNull);
  EXPECT_EQ(Else->DataType, dtNull);
  // A simple CASE is rewritten into the searched form: each WHEN value becomes a comparison with
  // the operand on its left. The made-up node needs the same code and type as a comparison that
  // was written out.
  auto Simple = Parse("CASE x + 1 WHEN 1 THEN 2 END");
  const TExpToken* When = Simple->GetArgument(0)->GetArgument(0);
  EXPECT_EQ(When->Category, ecBinary);
  EXPECT_EQ(When->Code, opEqual);
  EXPECT_EQ(When->DataType, dtBoolean);
  EXPECT_EQ(Shape(When->Left.get()), "+(x,1)");
  EXPECT_EQ(Parse("CURRENT_GUID")->DataSize(), 39);
  // The one-argument form gets a blank as the characters to trim, placed first, so the argument
  // order matches TRIM(BOTH 'x' FROM name).
  EXPECT_EQ(Parse("ALLTRIM(n)")->GetArgument(0)->Value()[0], ' ');
}

// The type named in a CAST sets the type, subtype, size and scale of the CAST node itself. Lengths
// written in the type also become arguments, so DECIMAL(10, 2) gives CAST(a,10,2). CHAR(10) takes
// 11 bytes with its terminator, but VARBYTES(8) takes exactly 8, and DECIMAL takes 34 whatever its
// precision.
TEST(ExpressionGrammar, DataTypes) {
  struct {
    const char* Text;
    uint8_t Type, SubType;
    int32_t Size;
    uint8_t Scale;
    const char* Shape;
  } Cases[] = {
      {"CAST(a AS CHAR(10))", dtString, stFixedChar, 11, 0, "CAST(a,10)"},
      {"CAST(a AS VARCHAR(20))", dtString, 0, 21, 0, "CAST(a,20)"},
      {"CAST(a AS DECIMAL(10, 2))", dtBcd, 0, 34, 2, "CAST(a,10,2)"},
      {"CAST(a AS numeric)", dtBcd, 0, 34, 0, "CAST(a)"},
      {"CAST(a AS INT IDENTITY)", dtInteger, stAutoInc, 4, 0, "CAST(a)"},
      {"CAST(a AS MONEY)", dtFloat, stCurrency, 8, 0, "CAST(a)"},
      {"CAST(a AS MEMO)", dtBlob, stMemo, 513, 0, "CAST(a)"},
      {"CAST(a AS GUID)", dtString, stGuid, 39, 0, "CAST(a)"},
      {"CAST(a AS VARBYTES(8))", dtVarBytes, 0, 8, 0, "CAST(a,8)"},
      {"CAST(a AS BIT)", dtBoolean, 0, 2, 0, "CAST(a)"},
  };
  for (const auto& C : Cases) {
    auto N = Parse(C.Text);
    EXPECT_EQ(N->DataType, C.Type) << C.Text;
    EXPECT_EQ(N->SubType, C.SubType) << C.Text;
    EXPECT_EQ(N->DataSize(), C.Size) << C.Text;
    EXPECT_EQ(N->Scale, C.Scale) << C.Text;
    EXPECT_EQ(Shape(N.get()), C.Shape) << C.Text;
  }
  // Called directly, ParseDataType answers false for an unknown name and leaves the token current,
  // so the caller can choose the error or try something else. CAST turns that same situation into
  // "Expected SQL data type".
  TExpressionParser P;
  SetUpFilterParser(P, "SOMETHING");
  TExpToken Node;
  EXPECT_FALSE(P.ParseDataType(Node, 0, true));
  EXPECT_TRUE(P.IsKeyword("SOMETHING"));
}

// Load callback for the engine: it appends a definition to the list it is handed and gives up
// ownership by the move. The two declared parameters are what make the parser ask for a comma
// after the first argument.
void LoadTestFunctions(void*, TFunctionDefinitions& Definitions, uint16_t) {
  auto F = std::make_unique<TFunctionDefinition>();
  F->SetName("Twice");
  F->ResultType = dtInteger;
  F->ParamCount = 2;
  Definitions.push_back(std::move(F));
}

// Definitions live in the engine and not in the parser, so a callback is installed and loaded
// before parsing, then cleared and loaded again to empty the list. Setting the callback alone
// changes nothing until LoadFunctions runs.
TEST(ExpressionGrammar, CustomFunctionsTakeTheirDeclaredArguments) {
  TDataEngine& E = GetEngine();
  E.SetOnLoadFunctions(nullptr, LoadTestFunctions);
  E.LoadFunctions();
  auto N = Parse("TWICE(a, 1 + 2) = 3");
  E.SetOnLoadFunctions(nullptr, nullptr);
  E.LoadFunctions();
  // The definition is already gone at this point, so code, type, size and text must all have been
  // stored in the node during parsing. The text is TWICE as typed, though the definition says
  // Twice: names match without regard to case.
  const TExpToken* F = N->Left.get();
  EXPECT_EQ(F->Category, ecFunction);
  EXPECT_EQ(F->Code, fnCustom);
  EXPECT_EQ(F->Text, "TWICE");
  EXPECT_EQ(F->DataType, dtInteger);
  EXPECT_EQ(F->DataSize(), 4);
  EXPECT_EQ(Shape(F), "TWICE(a,+(1,2))");
  E.SetOnLoadFunctions(nullptr, LoadTestFunctions);
  E.LoadFunctions();
  // One argument where two are declared: the parser wants a comma and finds the ")".
  const std::string Error = ParseError("Twice(1)");
  E.SetOnLoadFunctions(nullptr, nullptr);
  E.LoadFunctions();
  EXPECT_NE(Error.find("Expected , but instead found ) in filter expression"), std::string::npos);
  // Without the definition the name is a column.
  EXPECT_EQ(Parse("Twice")->Category, ecColumn);
}

// A sub-select as the SQL engine would parse it: up to the matching ")".
class TFakeQuery : public TExpressionQuery {
 public:
  explicit TFakeQuery(bool Fail) : FFail(Fail) {}
  // Notes who is parent and who is current, then reads on to the ")" that closes the sub-select
  // and leaves it for the calling parser. With FFail set it raises while it is still the current
  // query, which lets the test check that the parser recovers.
  void ParseStatement(TExpressionParser& Parser, TExpressionQuery* Parent) override {
    ParentSeen = Parent;
    CurrentDuringParse = Parser.CurrentQuery;
    Parser.MarkStatementStart();
    if (FFail) Parser.RaiseExpected("FROM");
    int Depth = 0;
    // A ")" at depth 0 belongs to the outer text. In "... c IN (1)) AND" the first ")" is met at
    // depth 1 and only lowers the depth; the second stops the loop.
    while (!Parser.TokenIs(tkEnd) && !(Depth == 0 && Parser.TokenIs(')'))) {
      if (Parser.TokenIs('(')) ++Depth;
      if (Parser.TokenIs(')')) --Depth;
      Parser.NextToken();
    }
    // Taken while the closing ")" is current, so the text ends just before it.
    FText = Parser.StatementText();
  }
  std::string StatementText() const override { return FText; }
  void ApplySubQueryFilter(TExpToken&, const void*, void*, TColumnCallback) override {}
  uint32_t ResultRecordCount() override { return 0; }
  TColumnSource* AddSourceTable(std::string_view) override { return nullptr; }

  TExpressionQuery* ParentSeen = nullptr;
  TExpressionOwner* CurrentDuringParse = nullptr;

 private:
  bool FFail;
  std::string FText;
};

// The outer statement. It owns the sub-queries made for it, while tree nodes hold plain pointers
// to them, so it has to outlive the trees parsed with it.
struct TFakeStatement : TExpressionQuery {
  std::vector<std::unique_ptr<TFakeQuery>> SubQueries;
  bool FailNext = false;
  void ParseStatement(TExpressionParser&, TExpressionQuery*) override {}
  std::string StatementText() const override { return {}; }
  void ApplySubQueryFilter(TExpToken&, const void*, void*, TColumnCallback) override {}
  uint32_t ResultRecordCount() override { return 0; }
  TColumnSource* AddSourceTable(std::string_view) override { return nullptr; }
};

// The factory returns a plain pointer and ownership stays with the statement. Statement must be a
// TFakeStatement. The current query equals the statement here because the sub-select sits directly
// in the outer text.
TExpressionQuery* MakeFakeSubQuery(TExpressionOwner* Statement, TExpressionOwner* Current) {
  auto* S = dynamic_cast<TFakeStatement*>(Statement);
  EXPECT_EQ(Current, Statement);
  S->SubQueries.push_back(std::make_unique<TFakeQuery>(S->FailNext));
  return S->SubQueries.back().get();
}

TEST(ExpressionGrammar, SubSelectsGoThroughTheInstalledFactory) {
  const uint8_t Flags = pfPredicates | pfSubSelect;
  // The flag alone is not enough: until a factory is installed, SELECT is refused even with
  // pfSubSelect. This check must therefore come before SetSubQueryFactory.
  EXPECT_NE(ParseError("a IN (SELECT b FROM t)", Flags).find("Invalid expression SELECT found"),
            std::string::npos);
  SetSubQueryFactory(MakeFakeSubQuery);
  TFakeStatement Statement;
  TExpressionParser P(&Statement);
  SetUpFilterParser(P, "a NOT IN (SELECT b FROM t WHERE c IN (1)) AND d = 1");
  auto Tree = P.ParseOrExpression(Flags);
  ASSERT_EQ(Statement.SubQueries.size(), 1u);
  TFakeQuery& Sub = *Statement.SubQueries[0];
  const TExpToken* In = Tree->Left.get();
  // A sub-select gets an operator code of its own, which tells it from NOT IN with a list of
  // values.
  EXPECT_EQ(In->Code, opNotInSelect);
  ASSERT_EQ(In->ArgumentCount(), 2u);
  // The sub-select appears in the tree as a column node: its owner is the sub-query and its text
  // is the whole SELECT without the parentheses.
  EXPECT_EQ(In->GetArgument(1)->Category, ecColumn);
  EXPECT_EQ(In->GetArgument(1)->Owner, &Sub);
  EXPECT_EQ(In->GetArgument(1)->Text, "SELECT b FROM t WHERE c IN (1)");
  EXPECT_EQ(Sub.ParentSeen, &Statement);
  EXPECT_EQ(Sub.CurrentDuringParse, &Sub);
  // The parser makes the sub-query current while it parses and puts the outer query back
  // afterwards; otherwise the rest of the text, "AND d = 1", would be parsed as part of the
  // sub-query.
  EXPECT_EQ(P.CurrentQuery, &Statement);
  EXPECT_EQ(ExpressionToText(Tree.get()), "a NOT IN SELECT b FROM t WHERE c IN (1) AND d = 1");

  // A failing sub-select still gives the current query back.
  Statement.FailNext = true;
  SetUpFilterParser(P, "a IN (SELECT 1)");
  EXPECT_THROW(P.ParseOrExpression(Flags), EPELDANEngineError);
  EXPECT_EQ(P.CurrentQuery, &Statement);
  // The factory is global, so it is removed here to leave sub-selects refused for other tests.
  SetSubQueryFactory(nullptr);
}

std::string Repeat(std::string_view S, int N) {
  std::string Out;
  for (int I = 0; I < N; ++I) Out += S;
  return Out;
}

// The limit is 512 levels. Each kind of nesting is tried at the last height that fits and, where
// the tree itself grows, at the first that does not.
TEST(ExpressionGrammar, HeightIsBounded) {
  const std::string TooDeep = "Expression nested too deeply in filter expression";
  // Nested operators: 511 negations over a constant are 512 levels.
  auto Nested = [](int N) { return Repeat("-(", N) + "1" + Repeat(")", N); };
  EXPECT_EQ(Parse(Nested(511))->ParseHeight, 512);
  EXPECT_NE(ParseError(Nested(512)).find(TooDeep), std::string::npos);
  // A chain of conditions: k ORs over comparisons are k + 2 levels.
  auto Chain = [](int K) { return "a = 1" + Repeat(" OR a = 1", K); };
  EXPECT_EQ(Parse(Chain(510))->ParseHeight, 512);
  EXPECT_NE(ParseError(Chain(511)).find(TooDeep), std::string::npos);
  // Parentheses alone nest the parser, not the tree.
  EXPECT_EQ(Parse(Repeat("(", 511) + "a" + Repeat(")", 511))->ParseHeight, 1);
  // Parentheses add no node, so the tree's height cannot stop this text. The parser has to bound
  // its own depth as well, or the recursion could use up the stack before a tree exists.
  EXPECT_NE(ParseError(Repeat("(", 100000)).find(TooDeep), std::string::npos);
  EXPECT_NE(ParseError(Repeat("UPPER(", 100000)).find(TooDeep), std::string::npos);
  // A simple CASE copies its operand into every condition.
  EXPECT_NE(ParseError("CASE " + Nested(509) + " WHEN 1 THEN 2 END").find(TooDeep),
            std::string::npos);
}

}  // namespace
}  // namespace peldan
