/*
 * Checks what verification does to a parsed expression against the columns of a test record: which
 * result type and size it settles on, which nodes it converts or adds, and which message it gives
 * on refusal. Verified returns the finished tree for inspection, while VerifyError returns the
 * message, empty when the expression passes. Their optional arguments say whether the text is a
 * condition, whether aggregates are accepted and which parse flags apply.
 */
#include <gtest/gtest.h>

#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionTypeSets.h"
#include "engine/expr/tests/ExprRecord.h"

namespace peldan {
namespace {

using namespace exprtest;

// These texts form the middle of the error messages checked further down. NULL is named even for
// an empty type set. A category set is a mask with one bit for each category.
TEST(ExpressionVerifierTest, TypeAndCategoryTexts) {
  using namespace typesets;
  EXPECT_EQ(TypeSetText(DateTimeCheck), "NULL, Date, Time, or Timestamp expression");
  EXPECT_EQ(TypeSetText(BooleanCheck), "NULL, Boolean expression");
  EXPECT_EQ(TypeSetText(TextCheck), "NULL, FixedChar, GUID, String, or Memo expression");
  EXPECT_EQ(TypeSetText(TTypeCheck{}), "NULL expression");
  EXPECT_EQ(CategorySetText((1u << ecColumn) | (1u << ecConstant)),
            "column name, or constant value");
  EXPECT_EQ(CategorySetText(1u << ecColumn), "column name");
}

// In a condition, a plain value standing where a truth value is needed is wrapped in a comparison
// with TRUE, even when it is a number such as Num. Operands of an existing comparison stay as they
// are.
TEST(ExpressionVerifierTest, ConditionLeavesBecomeComparisonsWithTrue) {
  TTestRecord R;
  EXPECT_EQ(Shape(Verified(R, "Active", true).get()), "=(Active,TRUE)");
  EXPECT_EQ(Shape(Verified(R, "NOT Active", true).get()), "NOT(=(Active,TRUE))");
  EXPECT_EQ(Shape(Verified(R, "Num", true).get()), "=(Num,TRUE)");
  EXPECT_EQ(Shape(Verified(R, "Active AND Flag = FALSE", true).get()),
            "AND(=(Active,TRUE),=(Flag,FALSE))");
  // Nothing under IF, and nothing outside a condition.
  EXPECT_EQ(Shape(Verified(R, "IF(Active, 1, 2) > 0", true).get()), ">(IF(Active,1,2),0)");
  EXPECT_EQ(Shape(Verified(R, "Active", false).get()), "Active");
  auto T = Verified(R, "NOT Active", true);
  const TExpToken& Eq = *T->Left;
  // The added comparison goes between NOT and the column, so the parent links on both sides of it
  // have to be set anew.
  EXPECT_EQ(Eq.Parent, T.get());
  EXPECT_EQ(Eq.Left->Parent, &Eq);
  EXPECT_EQ(Eq.DataType, dtBoolean);
}

TEST(ExpressionVerifierTest, DateConstantsConvert) {
  TTestRecord R;
  // The string constant takes the type of the column it is compared with, so the tree holds a real
  // date afterwards. Month 13 cannot be converted, and the message quotes the constant as written.
  auto T = Verified(R, "OrderDate > '2007-03-09'", true);
  EXPECT_EQ(T->Right->DataType, dtDate);
  EXPECT_EQ(ValueText(*T->Right), "2007-03-09");
  EXPECT_EQ(VerifyError(R, "OrderDate > '2007-13-01'", true),
            "Expected NULL, Date, Time, or Timestamp expression but instead found '2007-13-01' "
            "in filter expression");
}

// String sizes include the terminating zero. Name holds 20 characters and LongName 40, so joining
// them gives 61, and COALESCE, which must fit the longer one, gives 41.
TEST(ExpressionVerifierTest, ResultTypes) {
  TTestRecord R;
  // REPLACE is sized for its worst case. In the 20 characters of Name, 'a' fits 20 times, so 'bb'
  // gives 40 + 1; 'ab' fits 10 times, so 'xyz' gives 30 + 1. A shorter replacement leaves 20 + 1,
  // since there may be no match at all. A search text taken from a column may be one character
  // long, hence 20 * 3 + 1. Thirty characters for each 'a' would make 600, which is cut to 512 +
  // 1.
  struct Case {
    std::string Text;
    uint8_t Type, SubType;
    int32_t Size;
  } Cases[] = {
      {"5 + OrderDate", dtDate, 0, 4},
      {"OrderDate + 5", dtDate, 0, 4},
      {"OrderDate - 5", dtDate, 0, 4},
      {"OrderDate - ShipDate", dtInteger, 0, 4},
      {"Stamp - OrderDate", dtFloat, 0, 8},
      {"Price * 2", dtFloat, stCurrency, 8},
      {"Num / 2", dtFloat, 0, 8},
      {"Small MOD 2", dtInteger, 0, 4},
      {"Num + Big", dtLargeInt, 0, 8},
      {"Amount + 1", dtBcd, 0, 34},
      {"Price + Amount", dtFloat, stCurrency, 8},
      {"Name + LongName", dtString, 0, 61},
      {"Name + Notes", dtBlob, stMemo, 28},
      {"NULL + 1", dtNull, 0, 0},
      {"-Small", dtSmallInt, 0, 2},
      {"COALESCE(Name, LongName)", dtString, 0, 41},
      {"CAST(Num AS CHAR(512))", dtString, stFixedChar, 513},
      {"CAST(Num AS DECIMAL(10, 2))", dtBcd, 0, 34},
      {"REPEAT('ab', 3)", dtString, 0, 7},
      // REPLACE holds every occurrence its text can carry, replaced by the longest replacement.
      {"REPLACE('a' WITH 'bb' IN Name)", dtString, 0, 41},
      {"REPLACE('ab' WITH 'xyz' IN Name)", dtString, 0, 31},
      {"REPLACE('abc' WITH 'x' IN Name)", dtString, 0, 21},
      {"REPLACE(Name WITH 'xyz' IN Name)", dtString, 0, 61},
      // A worst case past the longest column string is sized to it, not refused.
      {"REPLACE('a' WITH '" + std::string(30, 'b') + "' IN Name)", dtString, 0, 513},
      {"EXTRACT(YEAR FROM '2007-03-09')", dtInteger, 0, 4},
      {"FLOOR(2.5)", dtLargeInt, 0, 8},
      {"TEXTOCCURS('a' IN Name)", dtInteger, 0, 4},
      {"MOD(Big, 2)", dtLargeInt, 0, 8},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    auto T = Verified(R, C.Text);
    EXPECT_EQ(T->DataType, C.Type);
    EXPECT_EQ(T->SubType, C.SubType);
    EXPECT_EQ(T->DataSize(), C.Size);
  }
  auto T = Verified(R, "Amount + 1");
  // The result keeps the two decimals of Amount, as the constant 1 brings none.
  EXPECT_EQ(T->Scale, 2);
}

// A sum is given a wider type than its column, since many rows may exceed it: Small adds up to an
// integer and Num to a large integer. MIN only picks a value, and a sum of NULL still has a type,
// float.
TEST(ExpressionVerifierTest, AggregateResultTypes) {
  TTestRecord R;
  const uint8_t Flags = FilterParseFlags | pfAggregates | pfStar;
  struct Case {
    const char* Text;
    uint8_t Type, SubType;
  } Cases[] = {
      {"SUM(Num)", dtLargeInt, 0},         {"SUM(Small)", dtInteger, 0},
      {"MIN(AutoId)", dtInteger, 0},       {"COUNT(*)", dtInteger, 0},
      {"AVG(Price)", dtFloat, stCurrency}, {"SUM(NULL)", dtFloat, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    // Aggregates have to be let in twice, by the parse flags and by the verifier's own argument.
    auto T = Verified(R, C.Text, false, true, Flags);
    EXPECT_EQ(T->DataType, C.Type);
    EXPECT_EQ(T->SubType, C.SubType);
  }
}

TEST(ExpressionVerifierTest, Errors) {
  TTestRecord R;
  struct Case {
    const char* Text;
    const char* Message;
  } Cases[] = {
      {"COALESCE(NULL, NULL)",
       "At least one of the COALESCE expression arguments must be a non-NULL value in filter "
       "expression"},
      {"CAST(Name AS CHAR(0))",
       "Length argument must be greater than 0 and less than or equal to 512 in filter "
       "expression"},
      {"CAST(Name AS CHAR(513))",
       "Length argument must be greater than 0 and less than or equal to 512 in filter "
       "expression"},
      {"CAST(Num AS DECIMAL(10, 5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to "
       "0 in filter expression"},
      {"Flag > 1",
       "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, "
       "Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression "
       "but instead found Flag in filter expression"},
      {"Picture = 'x'", "Expected NULL expression but instead found 'x' in filter expression"},
      {"Name + 5",
       "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in "
       "filter expression"},
      {"Nope = 1", "Expected column name but instead found Nope in filter expression"},
      {"TEXTSEARCH('a' IN 'b')", "Expected column name but instead found 'b' in filter expression"},
      {"LASTAUTOINC(Name)", "Expected constant value but instead found Name in filter expression"},
      {"UPPER(Num)",
       "Expected NULL, FixedChar, GUID, String, or Memo expression but instead found Num in "
       "filter expression"},
      {"EXTRACT(DAY FROM 'x')",
       "Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in filter "
       "expression"},
  };
  // Messages are compared whole, so any change of wording, type order or quoted text shows up
  // here.
  for (const Case& C : Cases) EXPECT_EQ(VerifyError(R, C.Text), C.Message) << C.Text;
  // Near neighbours of the refused cases that must pass: Flag = 1 is allowed though Flag > 1 is
  // not, and a length of 512 is the last one accepted.
  for (const char* Ok : {"Flag = 1", "Notes = 'x'", "CAST(Name AS CHAR(512))", "NULL + 1"})
    EXPECT_EQ(VerifyError(R, Ok), "") << Ok;
}

TEST(ExpressionVerifierTest, ErrorsCarryCodeAndPosition) {
  TTestRecord R;
  try {
    Verified(R, "Num = 1 AND\n  Flag > 1");
    FAIL();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_INVALIDFILTER);
    // Lines and columns count from 1. The position is that of the operand at fault, Flag behind
    // two blanks on the second line, and not that of the operator.
    EXPECT_EQ(E.ErrorLine, 2u);
    EXPECT_EQ(E.ErrorColumn, 3u);
  }
}

TEST(ExpressionVerifierTest, TextSizesAreCapped) {
  TTestRecord R;
  // Two bytes repeated 2000000000 times make 4000000000, more than a signed 32-bit size can hold,
  // so the size must be worked out in a wider type before it is compared with the cap.
  const std::string Error = VerifyError(R, "REPEAT('ab', 2000000000)");
  EXPECT_NE(Error.find("longer than 16777216 bytes"), std::string::npos) << Error;
  // A negative count is no error at this stage.
  EXPECT_EQ(VerifyError(R, "REPEAT('ab', -5)"), "");
}

TEST(ExpressionVerifierTest, NullIfGetsItsWorkingNode) {
  TTestRecord R;
  auto T = Verified(R, "NULLIF(Num, 2)");
  // The text gives two arguments; verification appends a third, boolean one, so code that counts
  // the arguments of NULLIF afterwards must expect three.
  ASSERT_EQ(T->ArgumentCount(), 3u);
  EXPECT_EQ(T->GetArgument(2)->DataType, dtBoolean);
}

}  // namespace
}  // namespace peldan
