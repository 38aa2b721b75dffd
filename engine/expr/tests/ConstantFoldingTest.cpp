/*
 * Checks constant folding on fixed cases: the shape of the prepared tree, the rows it selects, and
 * the helpers that convert a constant or recognise a prefix pattern. The tests are mostly tables
 * of cases run through one loop, with the condition text or case index as the failure label. Row
 * checks build a tree with TFoldTable's Condition, pass it to Fold and compare what Selected gives
 * for both, so the verified tree is the reference. That works only while folding leaves its input
 * untouched, which has a test of its own. The shape test uses a TTestRecord and calls
 * FoldConstants directly, so that it can set both filter options for each case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/expr/tests/FoldTable.h"

namespace peldan {
namespace {

using namespace exprtest;

// One condition with the two filter options it is folded under and what the root of the folded
// tree must then hold. The last three fields describe that root alone, not the nodes below it.
struct TShapeCase {
  const char* Text;
  bool CaseInsensitive;
  bool NoPartialCompare;
  const char* Folded;  // ExpressionToText of the prepared tree
  uint8_t Category;
  // Length of the prefix to compare, as 2 for 'Sm'; 0 where the whole value is compared.
  int32_t CompareLength;
  // 1 where case is ignored, either through the option or because the column side is wrapped in
  // UPPER.
  uint8_t CompareOption;
};

// Shows when a comparison becomes a prefix compare. Trailing stars are cut from an equality
// constant unless NoPartialCompare is set, so 'Sm**' becomes 'Sm' with length 2, while the star
// inside 'S*m' stays text. A lone star leaves no prefix, and the condition turns into a constant
// one. LIKE follows the same path with trailing percents, but an underscore or a leading percent
// keeps it a LIKE.
TEST(ConstantFoldingTest, FilterConventionsAndPrefixComparisons) {
  TTestRecord R;
  // Must come before the first Verified call, since columns are resolved by name from the record.
  // Its 16-bit type is what the checks after the loop expect the folded 3 to take.
  R.Add("Qty16", dtSmallInt, 0, 2, {});
  const TShapeCase Cases[] = {
      {"Qty16 > 1 + 2", false, false, "Qty16 > 3", ecBinary, 0, 0},
      {"Name = 'Sm*'", false, false, "Name = 'Sm'", ecCompare, 2, 0},
      {"Name = 'Sm*'", false, true, "Name = 'Sm*'", ecCompare, 0, 0},
      {"Name = 'Sm**'", false, false, "Name = 'Sm'", ecCompare, 2, 0},
      {"Name = 'S*m'", false, false, "Name = 'S*m'", ecBinary, 0, 0},
      {"Name = '*'", false, false, "TRUE = TRUE", ecBinary, 0, 0},
      {"Name <> '*'", false, false, "TRUE <> TRUE", ecBinary, 0, 0},
      {"Name = 'abc'", true, false, "Name = 'abc'", ecCompare, 0, 1},
      {"Name = 'abc'", false, false, "Name = 'abc'", ecBinary, 0, 0},
      {"Name LIKE 'Sm%'", false, false, "Name = 'Sm'", ecCompare, 2, 0},
      {"Name NOT LIKE 'Sm%%'", false, false, "Name <> 'Sm'", ecCompare, 2, 0},
      {"Name LIKE 'S_m%'", false, false, "Name LIKE 'S_m%'", ecExtended, 0, 0},
      {"Name LIKE '%son'", false, false, "Name LIKE '%son'", ecExtended, 0, 0},
      {"Name LIKE 'A\\%%' ESCAPE '\\'", false, false, "Name = 'A%'", ecCompare, 2, 0},
      {"Name LIKE 'S' + 'm%'", false, false, "Name = 'Sm'", ecCompare, 2, 0},
      {"UPPER(Name) = UPPER('smith')", false, false, "UPPER(Name) = 'SMITH'", ecBinary, 0, 1},
      {"UPPER(Name) LIKE UPPER('sm%')", false, false, "UPPER(Name) = 'SM'", ecCompare, 2, 1},
      {"Name IN ('a', 'b') AND NOT Flag", false, false, "Name IN ('a' , 'b') AND NOT Flag = TRUE",
       ecBinary, 0, 0},
  };
  for (const TShapeCase& C : Cases) {
    auto Tree = Verified(R, C.Text, true);
    auto Folded =
        FoldConstants(*Tree, nullptr, TTestRecord::Read, 0, C.CaseInsensitive, C.NoPartialCompare);
    // A null tree has to end the test here, because the checks below dereference it.
    ASSERT_TRUE(Folded) << C.Text;
    EXPECT_EQ(ExpressionToText(Folded.get()), C.Folded) << C.Text;
    EXPECT_EQ(Folded->Category, C.Category) << C.Text;
    EXPECT_EQ(Folded->CompareLength, C.CompareLength) << C.Text;
    EXPECT_EQ(Folded->CompareOption, C.CompareOption) << C.Text;
    if (C.Category == ecCompare) {
      // The constant must really be shortened, not just compared over fewer bytes: 'Sm' has size
      // 3, its two characters and the closing zero.
      EXPECT_EQ(Folded->Right->DataSize(), int32_t(NodeText(*Folded->Right).size() + 1)) << C.Text;
      EXPECT_TRUE(Folded->Arguments.empty()) << C.Text;
    }
  }
  // Looks below the root at the constant itself: 1 + 2 must become a single node in the type and
  // size of Qty16. Its Parent must point into the new tree, as a pointer left on the input tree
  // would dangle once that is freed.
  auto Tree = Verified(R, "Qty16 > 1 + 2", true);
  auto Folded = FoldConstants(*Tree, nullptr, TTestRecord::Read, 0, false, false);
  EXPECT_EQ(Folded->Right->Category, ecConstant);
  EXPECT_EQ(Folded->Right->DataType, dtSmallInt);
  EXPECT_EQ(Folded->Right->DataSize(), 2);
  EXPECT_EQ(Folded->Right->Parent, Folded.get());
}

// The tree is serialized before and after folding and the bytes compared, so a change to any
// serialized part shows up, even one that leaves the selected rows alone.
TEST(ConstantFoldingTest, InputTreeStaysAsItWas) {
  TFoldTable T;
  // Each part calls for a different rewrite: a changed operator, a prefix compare, a shortened IN
  // list, a folded CASE and a BETWEEN whose upper bound, 39999, is past the 16-bit range.
  auto Tree = T.Condition(
      "IntCol < 2.5 AND Name LIKE 'Sm%' AND BigCol IN (1 + 1, 2.5) AND "
      "CASE WHEN 1 = 0 THEN Name ELSE 'x' END = 'x' AND SmallCol BETWEEN -1.5 AND 40000 - 1");
  std::vector<uint8_t> Before, After;
  WriteExpressionTree(Tree.get(), Before);
  auto Folded = T.Fold(*Tree);
  WriteExpressionTree(Tree.get(), After);
  EXPECT_EQ(Before, After);
  EXPECT_EQ(T.Selected(*Tree), T.Selected(*Folded));
  // Takes the owning pointer itself and must leave it null, so the caller's unique_ptr does not
  // free the tree a second time.
  FreeExpressionTree(Folded);
  EXPECT_FALSE(Folded);
}

struct TLossCase {
  const char* Text;
  // The expected text, or null where only the selected rows are checked.
  const char* Folded;
};

// Every case must select what the verified tree selects, row for row.
void ExpectSameRows(TFoldTable& T, std::initializer_list<TLossCase> Cases) {
  for (const TLossCase& C : Cases) {
    auto Tree = T.Condition(C.Text);
    auto Folded = T.Fold(*Tree);
    // In a helper function this assertion returns from the helper only: the remaining cases are
    // skipped, but the calling test goes on.
    ASSERT_TRUE(Folded) << C.Text;
    if (C.Folded) {
      EXPECT_EQ(ExpressionToText(Folded.get()), C.Folded) << C.Text;
    }
    EXPECT_EQ(T.Selected(*Folded), T.Selected(*Tree)) << C.Text;
  }
}

// A constant that does not fit the column's type is converted, and the operator is changed to make
// up for the loss. IntCol < 2.5 becomes <= 2 because 2 itself is below 2.5, and >= 2.5 becomes >=
// 3. An equality with a value the column cannot hold becomes a constant condition.
TEST(ConstantFoldingTest, LossyConstantsSelectTheSameRows) {
  TFoldTable T;
  // Out-of-range constants stop at the limit: SmallCol < 40000 turns into <= 32767, so the largest
  // value still counts. IN drops the items that cannot match and becomes constant when none is
  // left. BETWEEN moves each bound inwards, so 1.5 and 2.5 both become 2.
  ExpectSameRows(
      T, {
             {"IntCol = 2.5", "TRUE <> TRUE"},
             {"IntCol <> 2.5", "TRUE = TRUE"},
             {"IntCol < 2.5", "IntCol <= 2"},
             {"IntCol <= 2.5", "IntCol <= 2"},
             {"IntCol >= 2.5", "IntCol >= 3"},
             {"IntCol > -2.5", "IntCol >= -2"},
             {"IntCol = 2.0", "IntCol = 2"},
             {"IntCol < 3000000000", "IntCol <= 2147483647"},
             {"SmallCol < 40000", "SmallCol <= 32767"},
             {"SmallCol > 40000", "TRUE <> TRUE"},
             {"SmallCol = 40000", "TRUE <> TRUE"},
             {"SmallCol >= -40000", "SmallCol >= -32768"},
             {"WordCol = CAST(-1 AS SMALLINT)", "TRUE <> TRUE"},
             {"WordCol > CAST(-1 AS SMALLINT)", "WordCol >= 0"},
             // A BCD is met at four places whatever its column's scale: a stored value may
             // hold more places than that (a column narrowed by ALTER).
             {"BcdCol = 2.005", "BcdCol = 2.005"},
             {"BcdCol = 2.00005", "TRUE <> TRUE"},
             {"BcdCol < 2.00005", "BcdCol <= 2"},
             {"BcdCol > 2.00005", "BcdCol >= 2.0001"},
             {"BcdCol = 2.5", "BcdCol = 2.5"},
             {"BcdCol = 2.05", nullptr},  // the evaluator's Float 2.05 is no BCD 2.05
             {"Bcd0Col < 2.5", "Bcd0Col < 2.5"},
             {"Bcd0Col < 2.00005", "Bcd0Col <= 2"},
             {"FloatCol = 9007199254740993", "TRUE <> TRUE"},
             {"FloatCol > 9007199254740993", "FloatCol >= 9.007199254740994E15"},
             {"FloatCol < CAST(0.1 AS DECIMAL(10,4))", nullptr},
             {"BigCol < 9.5e18", "BigCol <= 9223372036854775807"},
             {"BigCol > -9.3e18", "BigCol >= -9223372036854775808"},
             {"DateCol < CAST('2007-03-09 10:00:00' AS TIMESTAMP)", "DateCol <= '2007-03-09'"},
             {"DateCol > CAST('2007-03-09 10:00:00' AS TIMESTAMP)", "DateCol >= '2007-03-10'"},
             {"DateCol = CAST('2007-03-09 10:00:00' AS TIMESTAMP)", "TRUE <> TRUE"},
             {"DateCol = CAST('2007-03-09' AS TIMESTAMP)", "DateCol = '2007-03-09'"},
             {"StampCol >= CAST('2007-03-09' AS DATE)", nullptr},
             {"IntCol IN (2.5, 3)", "IntCol IN (3)"},
             {"IntCol IN (2.5, 40000000000)", "TRUE <> TRUE"},
             {"IntCol NOT IN (2.5, 3)", "IntCol NOT IN (3)"},
             {"IntCol NOT IN (2.5)", "TRUE = TRUE"},
             {"IntCol IN (NULL, 2.5)", nullptr},
             {"IntCol BETWEEN 1.5 AND 2.5", "IntCol BETWEEN 2 AND 2"},
             {"IntCol NOT BETWEEN 1.5 AND 2.5", "IntCol NOT BETWEEN 2 AND 2"},
             {"SmallCol BETWEEN 40000 AND 50000", "TRUE <> TRUE"},
             {"SmallCol NOT BETWEEN -50000 AND -40000", "TRUE = TRUE"},
             {"2 < 2.5", "2 <= 2"},
             {"IntCol + 1 < 2.5", "IntCol + 1 <= 2"},
             {"NOT (IntCol < 2.5) OR SmallCol = 40000", "NOT IntCol <= 2 OR TRUE <> TRUE"},
         });
  // The rows: 32767 is kept by SmallCol < 40000; the 9th by DateCol < 9th 10:00.
  auto Small = T.Condition("SmallCol < 40000");
  // Comparing two trees only shows that they agree, so the boundary row is also checked by itself.
  // With 40000 cut to 32767 and the operator left as <, this row would be lost.
  EXPECT_EQ(T.Selected(*T.Fold(*Small))[T.RowOf("SmallCol", TTestRecord::Bytes<int16_t>(32767))],
            '1');
  auto Dated = T.Condition("DateCol < CAST('2007-03-09 10:00:00' AS TIMESTAMP)");
  // The 9th as a plain date lies before 10:00 on that day, so it must be selected; DateCol <
  // '2007-03-09' would leave it out.
  EXPECT_EQ(
      T.Selected(*T.Fold(
          *Dated))[T.RowOf("DateCol", TTestRecord::Bytes<int32_t>(TTestRecord::Day(2007, 3, 9)))],
      '1');
}

// Collects conditions where a simpler rewrite would select other rows. LIKE '%' cannot become a
// constant, because NULL texts must stay out, and a percent that is escaped or belongs to a
// double-byte character must not be taken for the wildcard.
TEST(ConstantFoldingTest, ConditionsThatMustNotChangeMeaning) {
  TFoldTable T;
  ExpectSameRows(
      T,
      {
          // Any run of "%" matches every text but a NULL one.
          {"Name LIKE '%'", "Name <> NULL"},
          {"Name NOT LIKE '%%'", "Name = NULL"},
          {"Notes LIKE '%'", "Notes <> NULL"},
          // Escapes are taken out of the prefix as the matcher reads them.
          {"Name LIKE 'A\\\\%' ESCAPE '\\'", "Name = 'A\\'"},
          {"Name LIKE 'A\\B%' ESCAPE '\\'", "Name = 'AB'"},
          {"Name LIKE 'A\\%' ESCAPE '\\'", "Name LIKE 'A\\%' '\\'"},
          {"Name LIKE 'A\\_%' ESCAPE '\\'", nullptr},
          {"Name LIKE 'Sm%' ESCAPE '%'", "Name LIKE 'Sm%' '%'"},
          // A trail byte 0x5C is no escape, and a lead byte takes the "%" after it along.
          {"Name LIKE '\x95\x5C%' ESCAPE '\\'", "Name = '\x95\x5C'"},
          {"Name LIKE '\x83%%'", "Name = '\x83%'"},
          {"Name NOT LIKE 'Sm%'", "Name <> 'Sm'"},
          {"Notes LIKE 'Sm%'", "Notes = 'Sm'"},
          {"LongName LIKE 'xxxxxxxxxx%'", "LongName = 'xxxxxxxxxx'"},
          // A Boolean beside a number is compared as a truth value.
          {"IntCol", "IntCol = TRUE"},
          {"IntCol <> TRUE AND SmallCol IN (TRUE, 2)", "IntCol <> TRUE AND SmallCol IN (TRUE , 2)"},
          {"Flag = 5", "Flag = TRUE"},
          // The WHEN and THEN lists of CASE stay lists.
          {"CASE WHEN 1 = 0 THEN Name ELSE 'x' END = 'x'", nullptr},
          {"CASE IntCol WHEN 2.5 THEN 1 WHEN 2 THEN 2 END = 2", nullptr},
          {"IntCol = 1 / 0", "IntCol = NULL"},
          {"Name IS NULL", nullptr},
          {"IntCol < SQRT(-1)", nullptr},
      });
  // A constant kept in its own type is marked: no key can be built from it.
  auto Tree = T.Condition("IntCol = TRUE");
  // TRUE is not turned into the integer 1, because IntCol = TRUE also holds for other nonzero
  // values such as 5.
  auto Folded = T.Fold(*Tree);
  EXPECT_EQ(Folded->Right->DataType, dtBoolean);
  EXPECT_EQ(Folded->Right->LossFlag, 1);
}

// One conversion given as raw bytes: the source type and value, the target type, and the bytes and
// loss flag expected back.
struct TConvertCase {
  uint8_t From;
  std::vector<uint8_t> Value;
  uint8_t To;
  // Decimal places of a BCD target; 0 in the cases with another target.
  uint8_t Scale;
  // False where the pair of types or the value cannot be converted; Result and Loss are then not
  // checked.
  bool Ok;
  std::vector<uint8_t> Result;
  bool Loss;
};

// Fractions are cut towards zero for integer targets, so -2.5 gives -2, but rounded for BCD ones:
// 2.005 at two places gives 2.01. Values out of range stop at the nearest limit. Both set the loss
// flag, which is also set when a decimal such as 0.1 has no exact double. NaN, text and times
// against numbers are refused.
TEST(ConstantFoldingTest, ConvertConstantValue) {
  auto I16 = TTestRecord::Bytes<int16_t>;
  auto I32 = TTestRecord::Bytes<int32_t>;
  auto I64 = TTestRecord::Bytes<int64_t>;
  auto F64 = TTestRecord::Bytes<double>;
  auto W = TTestRecord::Word;
  // Takes the value in ten-thousandths, followed by the scale: Bcd(25000, 4) is 2.5.
  auto Bcd = TTestRecord::Bcd;
  // From 2 to the 53rd on, a double no longer holds every whole number: P53 converts exactly, P53
  // + 1 does not.
  const int64_t P53 = int64_t{1} << 53;
  const TConvertCase Cases[] = {
      {dtInteger, I32(3), dtSmallInt, 0, true, I16(3), false},
      {dtInteger, I32(40000), dtSmallInt, 0, true, I16(32767), true},
      {dtLargeInt, I64(-70000), dtWord, 0, true, W(0), true},
      {dtSmallInt, I16(-1), dtWord, 0, true, W(0), true},
      {dtWord, W(65535), dtInteger, 0, true, I32(65535), false},
      {dtFloat, F64(2.5), dtInteger, 0, true, I32(2), true},
      {dtFloat, F64(-2.5), dtInteger, 0, true, I32(-2), true},
      {dtFloat, F64(1e300), dtLargeInt, 0, true, I64(INT64_MAX), true},
      {dtFloat, F64(9223372036854775808.0), dtLargeInt, 0, true, I64(INT64_MAX), true},
      {dtFloat, F64(-4.0), dtLargeInt, 0, true, I64(-4), false},
      {dtBcd, Bcd(25000, 4), dtInteger, 0, true, I32(2), true},
      {dtBcd, Bcd(-30000, 4), dtSmallInt, 0, true, I16(-3), false},
      {dtLargeInt, I64(P53 + 1), dtFloat, 0, true, F64(double(P53)), true},
      {dtLargeInt, I64(P53), dtFloat, 0, true, F64(double(P53)), false},
      {dtBcd, Bcd(25000, 2), dtFloat, 0, true, F64(2.5), false},
      // The double nearest 0.1 is not the decimal 0.1: a BCD meets a Float by its value.
      {dtBcd, Bcd(1000, 4), dtFloat, 0, true, F64(0.1), true},
      {dtBcd, Bcd(1, 4), dtFloat, 0, true, F64(0.0001), true},
      {dtInteger, I32(7), dtBcd, 2, true, Bcd(70000, 2), false},
      {dtFloat, F64(2.005), dtBcd, 2, true, Bcd(20100, 2), true},
      {dtFloat, F64(2.5), dtBcd, 0, true, Bcd(30000, 0), true},
      {dtFloat, F64(2.5), dtBcd, 4, true, Bcd(25000, 4), false},
      {dtLargeInt, I64(INT64_MAX), dtBcd, 2, true, Bcd(9223372036854775800, 2), true},
      {dtInteger, I32(5), dtBoolean, 0, true, W(1), false},
      {dtInteger, I32(0), dtBoolean, 0, true, W(0), false},
      {dtTimestamp, F64(733000.0 * kMSecsPerDay + 36000000), dtDate, 0, true, I32(733000), true},
      {dtTimestamp, F64(733000.0 * kMSecsPerDay - 0.4), dtDate, 0, true, I32(733000), true},
      {dtTimestamp, F64(733000.0 * kMSecsPerDay), dtDate, 0, true, I32(733000), false},
      {dtDate, I32(733000), dtTimestamp, 0, true, F64(733000.0 * kMSecsPerDay), false},
      {dtFloat, F64(std::nan("")), dtInteger, 0, false, {}, false},
      {dtString, {'1', 0}, dtInteger, 0, false, {}, false},
      {dtTime, I32(5), dtInteger, 0, false, {}, false},
      {dtInteger, I32(5), dtTime, 0, false, {}, false},
  };
  for (const TConvertCase& C : Cases) {
    SCOPED_TRACE(testing::Message()
                 << int(C.From) << " -> " << int(C.To) << " at " << (&C - Cases));
    uint8_t Buffer[ConstantBufferSize];
    // Starts as the opposite of the expected flag, so a conversion that never sets it fails the
    // check.
    bool Loss = !C.Loss;
    ASSERT_EQ(ConvertConstantValue(C.From, C.Value.data(), C.To, C.Scale, Buffer, Loss), C.Ok);
    if (!C.Ok) continue;
    EXPECT_EQ(Loss, C.Loss);
    // Only as many bytes as expected are compared, since the buffer is not initialised beyond what
    // the conversion writes.
    EXPECT_EQ(std::vector<uint8_t>(Buffer, Buffer + C.Result.size()), C.Result);
  }
}

// The constant takes the type of the left operand, with two special results: 40000 is cut to the
// 16-bit limit and marked as a loss, and TRUE beside an integer stays Boolean and is marked too.
// NULL takes the integer type without a loss.
TEST(ConstantFoldingTest, EvaluateToConstantTakesTheTargetsType) {
  TFoldTable T;
  auto Tree = T.Condition("SmallCol > 40000 AND IntCol = TRUE AND Name = 'a' AND IntCol = NULL");
  // The four comparisons, left to right.
  std::vector<TExpToken*> Compares;
  // The AND chain leans left, as ((a AND b) AND c) AND d, so the walk down Left meets d, c and b
  // in turn. Inserting each at the front restores the written order, and the lowest AND supplies a
  // as well.
  for (TExpToken* N = Tree.get(); N->Code == opAnd; N = N->Left.get()) {
    Compares.insert(Compares.begin(), N->Right.get());
    if (N->Left->Code != opAnd) Compares.insert(Compares.begin(), N->Left.get());
  }
  // The loop below indexes four entries, so a tree of another shape must stop the test here.
  ASSERT_EQ(Compares.size(), 4u);
  struct {
    uint8_t Type;
    uint8_t Loss;
    std::string Value;
  } const Expected[] = {{dtSmallInt, 1, "32767"},
                        {dtBoolean, 1, "true"},
                        {dtString, 0, "'a'"},
                        {dtInteger, 0, "NULL"}};
  for (std::size_t I = 0; I < 4; ++I) {
    auto C = EvaluateToConstant(*Compares[I]->Left, *Compares[I]->Right, nullptr, nullptr,
                                TTestRecord::Read, 0);
    EXPECT_EQ(C->Category, ecConstant) << I;
    EXPECT_EQ(C->DataType, Expected[I].Type) << I;
    EXPECT_EQ(C->LossFlag, Expected[I].Loss) << I;
    EXPECT_EQ(ValueText(*C), Expected[I].Value) << I;
  }
}

// A pattern counts as a prefix when its only wildcards are an unescaped run at the very end. In
// 'A\%%' the first percent is escaped and the second is left as the wildcard, while 'A\%' has
// none. After the lead byte \x83 the first percent belongs to the character, so two are needed.
TEST(ConstantFoldingTest, IsPrefixPattern) {
  struct {
    const char* Pattern;
    char Wildcard;
    // 0 means that no escape character is in force.
    char Escape;
    bool Prefix;
  } const Cases[] = {
      {"", '%', 0, false},         {"%", '%', 0, true},         {"%%%", '%', 0, true},
      {"Sm%", '%', 0, true},       {"Sm%%", '%', 0, true},      {"%son", '%', 0, false},
      {"S%m%", '%', 0, false},     {"Sm", '%', 0, false},       {"Sm*", '*', 0, true},
      {"Sm%", '*', 0, false},      {"A\\%%", '%', '\\', true},  {"A\\%", '%', '\\', false},
      {"A\\\\%", '%', '\\', true}, {"A%\\%", '%', '\\', false}, {"A\\", '%', '\\', false},
      {"\x83%", '%', 0, false},    {"\x83%%", '%', 0, true},    {"\x95\x5C%", '%', '\\', true},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(IsPrefixPattern(C.Pattern, C.Wildcard, C.Escape), C.Prefix) << C.Pattern;
}

}  // namespace
}  // namespace peldan
