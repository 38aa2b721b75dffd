/*
 * Checks the values expressions evaluate to, mostly through tables of expression text and expected
 * printed result run against a fresh TTestRecord. Eval does the whole path from text to printed
 * value; tests that need the tree itself call Verified, change the tree or the record, and then
 * call EvaluateExpression and ValueText. Several tests evaluate one tree repeatedly, because long
 * IN lists change their method after the first evaluation. The random generator and the engine
 * clock are global, so the test that replaces them puts the defaults back.
 */
#include <gtest/gtest.h>

#include "engine/expr/tests/ExprRecord.h"

namespace peldan {
namespace {

using namespace exprtest;

struct TCase {
  // Expected is the printed form of the result: strings in single quotes, NULL bare, and a BCD as
  // bcd:value/decimals.
  const char* Text;
  const char* Expected;
};

// The cases run in order on the same record, and a failing one names its expression and lets the
// rest go on.
void ExpectValues(TTestRecord& R, std::initializer_list<TCase> Cases) {
  for (const TCase& C : Cases) EXPECT_EQ(Eval(R, C.Text), C.Expected) << C.Text;
}

// Comparisons yield true or false here, not the unknown of standard SQL. Two NULLs are equal, so
// >= holds between them and > does not. A value is greater than NULL, yet NULL is not less than a
// value: Name > NULL is true while Qty < 1 is false. Since Qty = 1 is plainly false, NOT turns it
// into true.
TEST(ExpressionEvaluatorTest, NullRulesOfComparisons) {
  TTestRecord R;  // Qty and NullCol are NULL, Suffix is a NULL String
  ExpectValues(R, {
                      {"Qty = 1", "false"},
                      {"Qty <> 1", "true"},
                      {"Qty > 1", "false"},
                      {"Qty < 1", "false"},
                      {"Qty >= 1", "false"},
                      {"Qty = NullCol", "true"},
                      {"Qty >= NullCol", "true"},
                      {"Qty > NullCol", "false"},
                      {"Qty IS NULL", "true"},
                      {"Num IS NOT NULL", "true"},
                      {"Name >= Suffix", "true"},
                      {"Name > Suffix", "true"},
                      {"Name = NULL", "false"},
                      {"Name > NULL", "true"},
                      {"Name < NULL", "false"},
                      {"NOT (Qty = 1)", "true"},
                  });
}

// Trailing blanks count when strings are compared. Against a Boolean a number counts by being
// nonzero, so Num, which is 5, equals TRUE. A string literal compared with a date is read as a
// date, and a timestamp one hour into the day is later than that day's date.
TEST(ExpressionEvaluatorTest, Comparisons) {
  TTestRecord R;
  ExpectValues(R, {
                      {"Name = 'abc'", "true"},
                      {"Name < 'abd'", "true"},
                      {"Name = 'abc '", "false"},
                      {"Notes = 'memo text'", "true"},
                      {"Num = 5.0", "true"},
                      {"Small < Big", "true"},
                      {"Amount = 10.25", "true"},
                      {"Amount > 10", "true"},
                      {"Flag = 1", "true"},
                      {"Num = TRUE", "true"},
                      {"OrderDate < ShipDate", "true"},
                      {"Stamp > OrderDate", "true"},
                      {"OrderDate = '2007-03-11'", "true"},
                      {"Code = Code", "true"},
                      {"Code > Code", "false"},
                  });
}

// A BCD meets a decimal literal (a Float) as the exact decimal the literal is written as: 0.01
// is 100 ten-thousandths, not the double nearest 0.01, and 0.00004 is 0.4 of one, which no BCD
// equals. Every operator, both operand orders and the searched IN list agree with the same
// comparison done on the exact ten-thousandths.
TEST(ExpressionEvaluatorTest, DecimalsMeetTheirLiterals) {
  TTestRecord R;
  // Currency is the literal in ten-thousandths, worked out by hand: 0.015 is 150.
  const struct {
    const char* Text;
    int64_t Currency;
  } Literals[] = {{"0.01", 100},  {"0.1", 1000},  {"99.99", 999900}, {"-0.01", -100},
                  {"1.5", 15000}, {"0.015", 150}, {"2", 20000}};
  // The expected answers come from integer comparisons, so no rounding of doubles can creep into
  // them.
  const struct {
    const char* Text;
    bool (*Holds)(int64_t, int64_t);
  } Operators[] = {
      {"=", [](int64_t A, int64_t B) { return A == B; }},
      {"<>", [](int64_t A, int64_t B) { return A != B; }},
      {"<", [](int64_t A, int64_t B) { return A < B; }},
      {"<=", [](int64_t A, int64_t B) { return A <= B; }},
      {">", [](int64_t A, int64_t B) { return A > B; }},
      {">=", [](int64_t A, int64_t B) { return A >= B; }},
  };
  auto Truth = [](bool B) { return std::string(B ? "true" : "false"); };
  // Besides values equal to a literal there are near misses: 101 is 0.0101, just above 0.01, and
  // 999899 is 99.9899, just below 99.99.
  for (const int64_t Stored : {int64_t(100), int64_t(1000), int64_t(999900), int64_t(-100),
                               int64_t(15000), int64_t(200), int64_t(0), int64_t(312),
                               int64_t(101), int64_t(999899)}) {
    R.Set("Amount", TTestRecord::Bcd(Stored, 4));
    for (const auto& L : Literals) {
      const std::string Lit = L.Text;
      for (const auto& Op : Operators) {
        EXPECT_EQ(Eval(R, "Amount " + std::string(Op.Text) + " " + Lit),
                  Truth(Op.Holds(Stored, L.Currency)))
            << Stored << " " << Op.Text << " " << Lit;
        // With the literal on the left the operands of Holds swap too, so < is tested as literal <
        // stored.
        EXPECT_EQ(Eval(R, Lit + " " + Op.Text + " Amount"), Truth(Op.Holds(L.Currency, Stored)))
            << Lit << " " << Op.Text << " " << Stored;
      }
      // Both bounds are inclusive. A lower bound above the stored value simply gives false.
      EXPECT_EQ(Eval(R, "Amount BETWEEN " + Lit + " AND 99.99"),
                Truth(Stored >= L.Currency && Stored <= 999900))
          << Stored << " from " << Lit;
    }
    const bool Listed = Stored == 100 || Stored == 1000 || Stored == 15000;
    EXPECT_EQ(Eval(R, "Amount IN (0.01, 0.1, 1.5)"), Truth(Listed)) << Stored;
    // Long enough to be searched in order.
    auto Tree = Verified(R, "Amount IN (0.01, 0.1, 1.5, 2.5, 3.25, 4, 5.75, 6.5, 7.125)");
    // The first pass compares item by item and later ones search the sorted copy, so three passes
    // cover both ways.
    for (int Pass = 0; Pass < 3; ++Pass) {
      EvaluateExpression(*Tree, &R, nullptr, TTestRecord::Read, 0);
      EXPECT_EQ(ValueText(*Tree), Truth(Listed)) << Stored << " evaluation " << Pass;
    }
    bool Found = false;
    // The return value tells whether the search could be used at all; the answer itself is in
    // Found.
    EXPECT_TRUE(SearchInList(*Tree, *Tree->GetArgument(0), 0, Found));
    EXPECT_EQ(Found, Listed) << Stored;
  }
  // A Float column or result meets the BCD by its value times 10,000, not rounded; a sign
  // before a literal keeps it the decimal it is written as.
  R.Set("Amount", TTestRecord::Bcd(125000, 2));
  R.Set("Price", TTestRecord::Bytes<double>(12.5));
  // Amount is 125000 ten-thousandths. 12.50004 is 125000.4 of them, so it is neither equal nor
  // rounded down to equal: Amount is less than it. 12.49995 is 124999.5 and stays below. For the
  // negated column the order turns round, which makes -12.5 greater than -12.50004.
  ExpectValues(R, {
                      {"Amount = Price", "true"},
                      {"Price = Amount", "true"},
                      {"Amount = 25.0 / 2", "true"},
                      {"Amount > 12.4999", "true"},
                      {"Amount = 12.50004", "false"},
                      {"Amount < 12.50004", "true"},
                      {"Amount = 12.50005", "false"},
                      {"Amount < 12.50006", "true"},
                      {"Amount > 12.49995", "true"},
                      {"-Amount = -12.5", "true"},
                      {"-Amount > -12.50004", "true"},
                      {"-Amount < -12.49996", "true"},
                  });
  R.Set("Price", TTestRecord::Bytes<double>(12.50004));
  // The same 125000.4 now comes from a Float column, which must not be rounded to 125000 either.
  // Price - 0.0001 is about 124999.4, so Amount is above it.
  ExpectValues(R, {
                      {"Amount = Price", "false"},
                      {"Amount < Price", "true"},
                      {"Price > Amount", "true"},
                      {"Amount IN (Price, 1)", "false"},
                      {"Amount >= Price - 0.0001", "true"},
                  });
}

// NULL OR TRUE is true because one true operand is enough. NULL = TRUE is false rather than
// unknown, so its NOT is true.
TEST(ExpressionEvaluatorTest, LogicalOperators) {
  TTestRecord R;
  ExpectValues(R, {
                      {"NULL OR TRUE", "true"},
                      {"NOT (NULL = TRUE)", "true"},
                      {"Active AND Flag", "false"},
                      {"Active OR Flag", "true"},
                  });
  // AND does not evaluate its right operand once the left one is false.
  auto T = Verified(R, "Active AND Flag");
  // Puts a marker into the right operand's value. Evaluating Flag would overwrite it, so finding
  // the 7 afterwards proves the operand was skipped.
  T->Right->SetDataSize(2);
  T->Right->Value()[0] = 7;
  EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
  EXPECT_EQ(T->Right->Value()[0], 7);
}

// Dividing by zero gives NULL instead of an error. MOD takes the sign of its left operand: 7 MOD
// -2 is 1 and -7 MOD 2 is -1. It also binds tighter than minus, so -2147483647 - 1 MOD -1
// subtracts 0. Integer overflow wraps within the operand's width, 32 bits for plain integers and
// 64 once Big takes part.
TEST(ExpressionEvaluatorTest, Arithmetic) {
  TTestRecord R;
  // BCD results are rounded to the column's decimals: 10.25 / 3 is 3.4166 and becomes 3.42 with
  // two, while 2 / 3 with four becomes 0.6667. Mixing a BCD with a Float column gives a Float. A
  // NULL operand makes a numeric result NULL, but in a concatenation a NULL string counts as
  // empty.
  ExpectValues(R, {
                      {"10 / 0", "NULL"},
                      {"10 MOD 0", "NULL"},
                      {"7 MOD -2", "1"},
                      {"-7 MOD 2", "-1"},
                      {"-2147483647 - 1 MOD -1", "-2147483647"},
                      {"2147483647 + 1", "-2147483648"},
                      {"7 / 2", "3.5"},
                      {"Qty + 1", "NULL"},
                      {"Num * 3 - 1", "14"},
                      {"Big * 3", "30"},
                      {"9223372036854775807 + Big", "-9223372036854775799"},
                      {"Price * 2", "25"},
                      {"Amount + 1", "bcd:11.25/2"},
                      {"Amount * 3", "bcd:30.75/2"},
                      {"Amount / 3", "bcd:3.42/2"},
                      {"CAST(2 AS DECIMAL(10,4)) / 3", "bcd:0.6667/4"},
                      {"Amount / 0", "NULL"},
                      {"Price + Amount", "22.75"},
                      {"-Amount", "bcd:-10.25/2"},
                      {"-Small", "-7"},
                      {"+Num", "5"},
                      {"'abc' + Suffix", "'abc'"},
                      {"Name + '-' + LongName", "'abc-abcdef'"},
                      {"Name || Notes", "'abcmemo text'"},
                  });
}

// The unit depends on the types. A date moves and differs by days, so OrderDate - 11 crosses into
// February. As soon as a time or a timestamp is involved the unit is milliseconds: Stamp is one
// hour after OrderDate, hence 3600000.
TEST(ExpressionEvaluatorTest, DateAndTimeArithmetic) {
  TTestRecord R;
  ExpectValues(R, {
                      {"OrderDate + 1", "2007-03-12"},
                      {"1 + OrderDate", "2007-03-12"},
                      {"OrderDate - 11", "2007-02-28"},
                      {"ShipDate - OrderDate", "4"},
                      {"Stamp - OrderDate", "3600000"},
                      {"Start + 1000", "3601000"},
                      {"Start - Start", "0"},
                  });
}

// NULL matches no pattern, not even '%', and NOT LIKE then gives true. 5 NOT IN (1, NULL) is true
// as well, where standard SQL would give unknown. BETWEEN does not swap its bounds, so 5 AND 1
// holds nothing. In the ESCAPE case the pattern reads a\%%: a literal percent sign followed by the
// wildcard.
TEST(ExpressionEvaluatorTest, Predicates) {
  TTestRecord R;
  ExpectValues(R, {
                      {"Name LIKE 'a%'", "true"},
                      {"Name LIKE NULL", "false"},
                      {"Name NOT LIKE NULL", "true"},
                      {"Suffix LIKE '%'", "false"},
                      {"'a%b' LIKE 'a\\%%' ESCAPE '\\'", "true"},
                      {"5 NOT IN (1, NULL)", "true"},
                      {"5 IN (1, Num)", "true"},
                      {"3 BETWEEN 5 AND 1", "false"},
                      {"3 BETWEEN 1 AND 5", "true"},
                      {"3 NOT BETWEEN 1 AND 5", "false"},
                      {"OrderDate BETWEEN '2007-03-01' AND '2007-03-31'", "true"},
                  });
}

// A long list of constants is searched in sorted order from its second evaluation on; every
// evaluation gives what comparing item by item gives, types mixed, NULLs, case and duplicates
// included.
TEST(ExpressionEvaluatorTest, LongInListsSearchedInOrder) {
  TTestRecord R;  // Num 5, Big 10, Price 12.5, Amount 10.25, Name 'abc', Qty NULL
  // Searched says whether the sorted search may serve the list. The expected value must hold
  // either way, so a list that falls back to comparisons is checked just as strictly.
  const struct {
    const char* Text;
    const char* Expected;
    bool Searched;
  } Cases[] = {
      {"Num IN (9, 8, 7, 6, 5, 4, 3, 2)", "true", true},
      {"Num IN (9, 8, 7, 6, 4, 3, 2, 1)", "false", true},
      {"Num NOT IN (9, 8, 7, 6, 4, 3, 2, 1)", "true", true},
      {"Num IN (1.5, 2.5, 5.0, 7, 8, 9, 10, 11)", "true", true},
      {"Num IN (1.5, 2.5, 5.5, 7, 8, 9, 10, 11)", "false", true},
      {"Big IN (1, 2, 3, 4, 5, 6, 7, 10)", "true", true},
      {"Price IN (1, 2, 3, 12, 13, 14, 15, 12.5)", "true", true},
      {"Price IN (1, 2, 3, 12, 13, 14, 15, 12.25)", "false", true},
      {"Amount IN (1, 2, 3, 10, 11, 12, 13, 10.25)", "true", true},
      {"Amount IN (1, 2, 3, 10, 11, 12, 13, 14)", "false", true},
      {"Qty IN (1, 2, 3, 4, 5, 6, 7, NULL)", "true", true},
      {"Qty IN (1, 2, 3, 4, 5, 6, 7, 8)", "false", true},
      {"Qty NOT IN (1, 2, 3, 4, 5, 6, 7, NULL)", "false", true},
      {"Num IN (1, 2, 3, 4, 6, 7, 8, NULL)", "false", true},
      {"Num NOT IN (1, 2, 3, 4, 6, 7, 8, NULL)", "true", true},
      {"Name IN ('x', 'b', 'ABC', 'abd', 'ab', 'abc ', 'z', 'abc')", "true", true},
      {"Name IN ('x', 'b', 'ABC', 'abd', 'ab', 'abc ', 'z', 'a')", "false", true},
      {"Name IN ('abc', 'abc', 'abc', 'x', 'x', 'b', 'b', 'a')", "true", true},
      {"UPPER(Name) IN ('X', 'B', 'ABC', 'ABD', 'AB', 'Y', 'Z', 'A')", "true", true},
      {"OrderDate IN ('2007-03-10', '2007-03-12', '2007-03-13', '2007-03-14', '2007-03-15', "
       "'2007-03-16', '2007-03-17', '2007-03-11')",
       "true", true},
      // Pairs of types not ordered alike, and items that are not constants, keep the
      // comparisons.
      {"Flag IN (0, 2, 3, 4, 5, 6, 7, 1)", "true", false},
      {"Amount IN (CAST(10.25 AS DECIMAL(10,2)), 1, 2, 3, 4, 5, 6, 7)", "true", false},
      {"Num IN (1, 2, 3, 4, 6, 7, 8, Small - 2)", "true", false},
  };
  // The tree is verified once and evaluated three times, since the sorted copy belongs to the tree
  // and a fresh one would start again with comparisons.
  for (const auto& C : Cases) {
    auto Tree = Verified(R, C.Text);
    for (int Pass = 0; Pass < 3; ++Pass) {
      EvaluateExpression(*Tree, &R, nullptr, TTestRecord::Read, 0);
      EXPECT_EQ(ValueText(*Tree), C.Expected) << C.Text << " evaluation " << Pass;
    }
    bool Found = false;
    // The search uses the operand's value left by the last evaluation. Argument 0 is the operand
    // and the items start at 1.
    EXPECT_EQ(SearchInList(*Tree, *Tree->GetArgument(0), 0, Found), C.Searched) << C.Text;
  }
}

// The sorted items follow the operand's value and any change of a constant.
TEST(ExpressionEvaluatorTest, SortedInListFollowsChangedValues) {
  TTestRecord R;
  auto Tree = Verified(R, "Num IN (10, 20, 30, 40, 50, 60, 70, 80)");
  auto Truth = [&] {
    EvaluateExpression(*Tree, &R, nullptr, TTestRecord::Read, 0);
    return ValueText(*Tree);
  };
  // Two evaluations are needed before the change, because only the second one brings the sorted
  // items into use.
  EXPECT_EQ(Truth(), "false");
  EXPECT_EQ(Truth(), "false");
  // Only the operand changes here, so the sorted items remain valid and 70 must be found among
  // them.
  R.Set("Num", TTestRecord::Bytes<int32_t>(70));
  EXPECT_EQ(Truth(), "true");
  // A constant written in place, as a join or a kept filter writes its new values.
  TExpToken Five;
  // The type and size have to be set before the value is copied in, as SetDataSize provides the
  // buffer that Value() points to.
  Five.Category = ecConstant;
  Five.DataType = dtInteger;
  Five.SetDataSize(4);
  const int32_t V = 5;
  std::memcpy(Five.Value(), &V, 4);
  Tree->GetArgument(8)->AssignValue(Five);  // 80 becomes 5
  // Num is still 70, which the change of the last item does not touch. The next two steps look for
  // the new 5 and then for the replaced 80.
  EXPECT_EQ(Truth(), "true");
  R.Set("Num", TTestRecord::Bytes<int32_t>(5));
  EXPECT_EQ(Truth(), "true");
  EXPECT_EQ(Truth(), "true");
  // A stale sorted copy would still contain 80 and answer true.
  R.Set("Num", TTestRecord::Bytes<int32_t>(80));
  EXPECT_EQ(Truth(), "false");
  // Other constants changing, as a join's per-row values do for every joined row, leave the
  // sorted copy in use: the next test is still a search.
  TExpToken Other;
  // This constant is not part of the list. Assigning to it must not make the tree give up its
  // sorted items.
  Other.Category = ecConstant;
  for (int I = 0; I < 3; ++I) Other.AssignValue(Five);
  // Starts as true so that the false below shows that the search wrote its answer: Num is 80, no
  // longer an item.
  bool Found = true;
  EXPECT_TRUE(SearchInList(*Tree, *Tree->GetArgument(0), 0, Found));
  EXPECT_FALSE(Found);
  // A NULL item that takes a value drops the sorted copy as well.
  auto WithNull = Verified(R, "Num IN (NULL, 20, 30, 40, 50, 60, 70, 90)");
  R.Set("Num", TTestRecord::Bytes<int32_t>(5));
  // Gets the sorted copy built while the first item is still NULL and cannot match 5.
  for (int I = 0; I < 2; ++I) {
    EvaluateExpression(*WithNull, &R, nullptr, TTestRecord::Read, 0);
    EXPECT_EQ(ValueText(*WithNull), "false");
  }
  WithNull->GetArgument(1)->AssignValue(Five);
  // Covers the evaluation right after the change as well as the later ones, which may search a
  // newly sorted copy.
  for (int I = 0; I < 3; ++I) {
    EvaluateExpression(*WithNull, &R, nullptr, TTestRecord::Read, 0);
    EXPECT_EQ(ValueText(*WithNull), "true") << I;
  }
}

// An empty result is NULL: REPEAT of 0 times, a start past the end, a negative length, or LTRIM of
// blanks only. A start of 0 acts as 1 and does not shorten the result. Positions count from 1, and
// 0 means not found. REPLACE does not search the text it has inserted, and OCCURS counts without
// overlap, so 'ana' is found once in 'banana'.
TEST(ExpressionEvaluatorTest, TextFunctions) {
  TTestRecord R;
  ExpectValues(R, {
                      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
                      {"SUBSTRING('abcdef' FROM 3)", "'cdef'"},
                      {"SUBSTRING('abc' FROM 5)", "NULL"},
                      {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL"},
                      {"LEFT('abc', 5)", "'abc'"},
                      {"LEFT('abc', 2)", "'ab'"},
                      {"RIGHT('abc', 2)", "'bc'"},
                      {"RIGHT('abc', 5)", "'abc'"},
                      {"REPEAT('ab', 3)", "'ababab'"},
                      {"REPEAT('ab', 0)", "NULL"},
                      {"REPLACE('a' WITH 'bb' IN 'banana')", "'bbbnbbnbb'"},
                      {"REPLACE('x' WITH 'x' IN 'abc')", "'abc'"},
                      {"REPLACE('' WITH 'x' IN 'abc')", "'abc'"},
                      {"POSITION('an' IN 'banana')", "2"},
                      {"POSITION('a' IN NULL)", "0"},
                      {"POSITION('z' IN 'banana')", "0"},
                      {"OCCURS('ana' IN 'banana')", "1"},
                      {"LENGTH(NULL)", "0"},
                      {"LENGTH(Name)", "3"},
                      {"TRIM(BOTH '*' FROM '**ab**')", "'ab'"},
                      {"TRIM(LEADING '*' FROM '**ab**')", "'ab**'"},
                      {"RTRIM('ab  ')", "'ab'"},
                      {"LTRIM('   ')", "NULL"},
                      {"UPPER(Name)", "'ABC'"},
                      {"LOWER('AbC')", "'abc'"},
                      {"CONCAT(Name WITH 'x')", "'abcx'"},
                  });
}

TEST(ExpressionEvaluatorTest, DoubleByteCharactersAreNeverCut) {
  TTestRecord R;
  // "\x82\xa0" and "\x82\xa2" are two double-byte characters.
  R.Set("Name", TTestRecord::Text("\x82\xa0\x82\xa2"));
  // Positions and lengths count bytes, and a character only half inside the range is dropped. LEFT
  // of 3 bytes reaches the first half of the second character and returns just the first. Bytes 2
  // to 3 hold the end of one character and the start of the next, so nothing whole is left and the
  // result is NULL.
  ExpectValues(R, {
                      {"LEFT(Name, 3)", "'\x82\xa0'"},
                      {"RIGHT(Name, 3)", "'\x82\xa2'"},
                      {"SUBSTRING(Name FROM 2 FOR 2)", "NULL"},
                      {"SUBSTRING(Name FROM 1 FOR 3)", "'\x82\xa0'"},
                      {"SUBSTRING(Name FROM 2)", "'\x82\xa2'"},
                  });
}

// Weekdays run from Monday as 1 to Sunday as 7; OrderDate, 2007-03-11, is a Sunday. Its day of the
// year is 31 + 28 + 11 = 70. A part the type does not have is 0, such as the hour of a date or the
// year of a time. The MSECS functions return one component, not a total: 90000000 ms is 25 hours,
// which is 1 day and 1 hour.
TEST(ExpressionEvaluatorTest, DateFunctions) {
  TTestRecord R;
  ExpectValues(R, {
                      {"EXTRACT(DAYOFWEEK FROM OrderDate)", "7"},
                      {"EXTRACT(DAYOFWEEK FROM OrderDate + 1)", "1"},
                      {"EXTRACT(HOUR FROM OrderDate)", "0"},
                      {"EXTRACT(YEAR FROM OrderDate)", "2007"},
                      {"EXTRACT(DAYOFYEAR FROM OrderDate)", "70"},
                      {"EXTRACT(WEEK FROM OrderDate)", "10"},
                      {"EXTRACT(HOUR FROM Stamp)", "1"},
                      {"EXTRACT(MONTH FROM Stamp)", "3"},
                      {"EXTRACT(YEAR FROM Start)", "0"},
                      {"EXTRACT(MINUTE FROM '10:20:30')", "20"},
                      {"DAYSFROMMSECS(90000000)", "1"},
                      {"HOURSFROMMSECS(90000000)", "1"},
                      {"YEARSFROMMSECS(NULL)", "NULL"},
                  });
}

// IFNULL takes three arguments: the second is the result when the first is NULL, the third when it
// is not. The first true WHEN wins, so later ones that also hold are ignored, and a CASE with no
// match and no ELSE is NULL. A string that is not a number casts to NULL, while one too long for
// its CHAR is cut.
TEST(ExpressionEvaluatorTest, ConditionalFunctions) {
  TTestRecord R;
  ExpectValues(
      R, {
             {"COALESCE(Qty, NullCol, 3)", "3"},
             {"COALESCE(Suffix, Name)", "'abc'"},
             {"IFNULL(Qty, 1, 2)", "1"},
             {"IFNULL(Num, 1, 2)", "2"},
             {"NULLIF(1, 1)", "NULL"},
             {"NULLIF(1, 2)", "1"},
             {"IF(Flag, 'yes', 'no')", "'yes'"},
             {"IF(Qty = 1, 'yes', 'no')", "'no'"},
             {"CASE WHEN Num = 1 THEN 'one' END", "NULL"},
             {"CASE WHEN Num = 5 THEN 'five' WHEN Num > 0 THEN 'some' ELSE 'none' END", "'five'"},
             {"CASE WHEN Num = 1 THEN 'one' WHEN Num > 0 THEN 'some' ELSE 'none' END", "'some'"},
             {"CASE Num WHEN 5 THEN 1.5 ELSE 2 END", "1.5"},
             {"CAST(Num AS CHAR(5))", "'5'"},
             {"CAST('12' AS INTEGER) + 1", "13"},
             {"CAST('x' AS INTEGER)", "NULL"},
             {"CAST(LongName AS CHAR(3))", "'abc'"},
         });
  // The same expression has to take the other branch once the column has a value.
  R.Set("Qty", TTestRecord::Bytes<int32_t>(7));
  EXPECT_EQ(Eval(R, "IFNULL(Qty, 1, 2)"), "2");
}

// FLOOR and CEIL return 64-bit integers and stop at the limits for values outside them, as with
// 1e30. ROUND takes halves away from zero, so -2.5 becomes -3, and TRUNC cuts towards zero. A
// rounded BCD keeps its declared decimals: 10.25 rounded to one place is 10.3, still with two. ABS
// of the smallest 32-bit integer wraps back to itself.
TEST(ExpressionEvaluatorTest, NumericFunctions) {
  TTestRecord R;
  ExpectValues(R, {
                      {"CEIL(2.1)", "3"},
                      {"FLOOR(-2.1)", "-3"},
                      {"CEIL(-2.1)", "-2"},
                      {"FLOOR(3000000000.5)", "3000000000"},
                      {"FLOOR(1e30)", "9223372036854775807"},
                      {"CEIL(-1e30)", "-9223372036854775808"},
                      {"SIGN(-0.5)", "-1"},
                      {"SIGN(0)", "0"},
                      {"SIGN(Amount)", "1"},
                      {"ROUND(2.5)", "3"},
                      {"ROUND(-2.5)", "-3"},
                      {"ROUND(2.345, 2)", "2.35"},
                      {"TRUNC(-2.7)", "-2"},
                      {"ROUND(7, 2)", "7"},
                      {"ROUND(Amount, 1)", "bcd:10.3/2"},
                      {"TRUNC(Amount)", "bcd:10/2"},
                      {"ABS(-3)", "3"},
                      {"ABS(-2147483647 - 1)", "-2147483648"},
                      {"ABS(-Amount)", "bcd:10.25/2"},
                      {"MOD(7, 3)", "1"},
                      {"SQRT(16)", "4"},
                      {"POWER(2, 10)", "1024"},
                      {"ATAN2(0, 1)", "0"},
                      {"SQRT(NULL)", "NULL"},
                      {"PI()", "3.141592653589793"},
                  });
}

// 0.75 is exact in binary, so RAND() prints it unchanged and RAND(10) gives 7, the whole part of
// 7.5.
double FixedRandom() {
  return 0.75;
}

TEST(ExpressionEvaluatorTest, RandAndClockFunctions) {
  TTestRecord R;
  SetRandomGenerator(FixedRandom);
  EXPECT_EQ(Eval(R, "RAND()"), "0.75");
  EXPECT_EQ(Eval(R, "RAND(10)"), "7");
  SetRandomGenerator(nullptr);
  // Back on the default generator the value cannot be predicted, so the loop checks only that
  // RAND(3) stays a whole number from 0 to 2.
  for (int I = 0; I < 20; ++I) {
    auto T = Evaluated(R, "RAND(3)");
    double V;
    std::memcpy(&V, T->Value(), 8);
    EXPECT_TRUE(V == 0 || V == 1 || V == 2) << V;
  }
  // The clock counts days, with the time as the fraction: .5 is noon, or 43200000 ms after
  // midnight.
  SetEngineClock([] { return 39152.5; });  // 2007-03-11 12:00
  EXPECT_EQ(Eval(R, "CURRENT_DATE"), "2007-03-11");
  EXPECT_EQ(Eval(R, "CURRENT_TIME"), "43200000");
  EXPECT_EQ(Eval(R, "CURRENT_TIMESTAMP - OrderDate"), "43200000");
  // The clock is global, so leaving the fixed one in place would affect later tests.
  SetEngineClock(nullptr);
  // A GUID in text form has 32 digits, 4 hyphens and 2 braces.
  EXPECT_EQ(Eval(R, "LENGTH(CURRENT_GUID)"), "38");
}

// Two characters repeated 2000000000 times would need 4000000000 bytes. The length has to be
// checked before the buffer grows, which the small BufferSize afterwards confirms.
TEST(ExpressionEvaluatorTest, TextResultsOverTheCapRaiseBeforeAllocating) {
  TTestRecord R;
  R.Set("Num", TTestRecord::Bytes<int32_t>(2000000000));
  auto T = Verified(R, "REPEAT('ab', Num)");
  try {
    EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
    FAIL();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_INVALIDBLOBLEN);
  }
  EXPECT_LE(T->BufferSize(), 1024u);
}

// Verification succeeds because the column exists. The missing callback shows only at evaluation,
// where it has to raise an engine error instead of calling a null pointer.
TEST(ExpressionEvaluatorTest, ColumnWithoutCallbackRaises) {
  TTestRecord R;
  auto T = Verified(R, "Num = 1");
  try {
    EvaluateExpression(*T, &R, nullptr, nullptr, 0);
    FAIL();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_SQLPARSE);
    EXPECT_EQ(E.ErrorMessage, "Internal error: Column \"Num\" specified illegally");
  }
}

TEST(ExpressionEvaluatorTest, AssignConvertedValueCutsAndConverts) {
  TExpToken Source, Target;
  Source.DataType = dtString;
  // Six bytes are five digits and the terminator.
  Source.SetDataSize(6);
  std::memcpy(Source.Value(), "12345", 6);
  Target.DataType = dtInteger;
  Target.SetDataSize(4);
  AssignConvertedValue(Target, Source);
  EXPECT_EQ(ValueText(Target), "12345");
  Target.DataType = dtString;
  // A string's size includes its terminator, so 3 leaves room for two characters and '12345' is
  // cut to '12'.
  Target.SetDataSize(3);
  AssignConvertedValue(Target, Source);
  EXPECT_EQ(ValueText(Target), "'12'");
  // A NULL source makes the target NULL, whatever the target held before.
  Source.IsNull = 1;
  AssignConvertedValue(Target, Source);
  EXPECT_TRUE(Target.IsNull);
  EXPECT_EQ(SignOf(-5), -1);
  EXPECT_EQ(SignOf(0), 0);
}

TEST(ExpressionEvaluatorTest, StringComparisonNodes) {
  TTestRecord R;
  auto T = Verified(R, "Name = 'ABX'");
  // Turns the verified comparison into a partial one by hand. With CompareLength 2 only 'ab' and
  // 'AB' are compared, so the differing third letter does not matter. CompareOption 1 ignores case
  // and 0 respects it.
  T->Category = ecCompare;
  T->CompareLength = 2;
  T->CompareOption = 1;
  EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
  EXPECT_EQ(ValueText(*T), "true");
  T->CompareOption = 0;
  EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
  EXPECT_EQ(ValueText(*T), "false");
  // Not-equal keeps the same length and option, so it gives the opposite of the result before it.
  T->Code = opNotEqual;
  EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
  EXPECT_EQ(ValueText(*T), "true");
}

// A recognised step gives for every column value what the evaluator gives: wrapping,
// comparisons either way round, and constants of each integer width.
TEST(ExpressionEvaluatorTest, ColumnConstantStepsAgreeWithTheEvaluator) {
  TTestRecord R;
  // The constants include the 32-bit limits and values beyond them. 2147483648 does not fit 32
  // bits, but comparing a column with it still has a definite answer: no Num is greater.
  const char* Recognised[] = {
      "Num + 1", "1 + Num",     "Num - 7",          "3 - Num",
      "Num * 3", "Num * 65536", "Num + 2147483647", "2147483647 - Num",
      "Num > 4", "Num >= 5",    "5 = Num",          "Num <> 5",
      "Num < 1", "0 <= Num",    "Num > 2147483648", "Num <> 9223372036854775807"};
  // Chosen to hit the edges of the constants and of the type. 65535 * 65536 is 4294901760, which
  // wraps to -65536.
  const int32_t Values[] = {0, 1, -1, 5, 7, 65535, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (const char* Text : Recognised) {
    auto Tree = Verified(R, Text);
    const TColumnConstantStep Step = RecogniseColumnConstantStep(*Tree);
    EXPECT_TRUE(Step) << Text;
    // A missing step is reported once, and the remaining expressions are still tried.
    if (!Step) continue;
    // Field numbers start at 1, so the column's index in the record is raised by one.
    EXPECT_EQ(Step.FieldNo, R.Find("Num") - R.Columns.data() + 1) << Text;
    for (const int32_t V : Values) {
      R.Set("Num", TTestRecord::Bytes(V));
      EvaluateExpression(*Tree, &R, nullptr, TTestRecord::Read, 0);
      int32_t Result = 0;
      ASSERT_TRUE(Step.Apply(V, Result)) << Text;
      const std::string Expected = ValueText(*Tree);
      // A comparison step returns its truth as an integer, which has to be put into words before
      // it can match the evaluator's text.
      const std::string Got = Step.Kind == TColumnConstantStep::Comparison
                                  ? (Result ? "true" : "false")
                                  : std::to_string(Result);
      EXPECT_EQ(Got, Expected) << Text << " with " << V;
    }
  }
  // Other types, NULL, two columns, division and the rest keep the general evaluation.
  for (const char* Text :
       {"Num / 2", "Num MOD 3", "Num + 1.5", "Num + Small", "Big + 1", "Small + 1", "Price > 1",
        "Num + NULL", "Num = NULL", "Num IS NULL", "Num * 9223372036854775807", "Num + 1 + 1",
        "-Num", "Name = 'x'", "Num BETWEEN 1 AND 2", "Num IN (1, 2)", "OrderDate + 1"}) {
    auto Tree = Verified(R, Text);
    // The step works on a single 32-bit column and one constant. Treating one of these as a step
    // would give wrong results, for example 'Num / 2', whose result is a Float. A 64-bit constant
    // is accepted in a comparison but not in a multiplication.
    EXPECT_FALSE(RecogniseColumnConstantStep(*Tree)) << Text;
  }
}

}  // namespace
}  // namespace peldan
