// Differential test of constant folding: random verified filter conditions over a table of
// edge values must select exactly the same rows folded and unfolded. Each condition comes from
// its own seed, printed on failure. TESSARY_FOLD_CASES and TESSARY_FOLD_SEED change the count
// and the first seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "engine/expr/tests/FoldTable.h"

namespace peldan {
namespace {

using namespace exprtest;

// The array is taken by reference so that N follows from its own length: a list can gain or lose
// entries with no count to keep in step. Each call uses one draw from R.
template <std::size_t N>
const char* Pick(std::mt19937_64& R, const char* const (&Items)[N]) {
  return Items[R() % N];
}

// Builds condition text from a small grammar in which every choice is a draw from R, so one
// generator holds the whole state of one case. The kind of the chosen column is handed on so that
// the constants suit it; a text that still fails to parse or verify is skipped by the test.
class TConditionGenerator {
 public:
  explicit TConditionGenerator(uint64_t Seed) : R(Seed) {}

  // Kinds 0 to 6 are single tests and 7 to 9 nest further conditions. Past depth 2 the draw is
  // limited to the first seven, which ends the recursion: depth 0 can split into two, four and at
  // last eight conditions at depth 3, none of which can split again. A new single test must
  // therefore be numbered below the nesting kinds, with both limits adjusted.
  std::string Condition(int Depth) {
    const unsigned Kind = R() % (Depth > 2 ? 7 : 10);
    switch (Kind) {
      case 0:
      case 1:
      case 2:
        return Comparison();
      case 3:
        return Between();
      case 4:
        return In();
      case 5:
        return Like();
      case 6:
        return Small();
      case 7:
        // The pair gets no brackets, so in a longer chain the parser's precedence decides the
        // grouping, not the nesting of these calls. Both trees compared later come from the same
        // parsed text, so this does not upset the test.
        return Condition(Depth + 1) + (R() % 2 ? " AND " : " OR ") + Condition(Depth + 1);
      case 8:
        return "NOT (" + Condition(Depth + 1) + ")";
      default:
        return "(" + Condition(Depth + 1) + ")";
    }
  }

 private:
  // Groups columns by the constants they are tested against, not by data type: IntCol, FloatCol
  // and BcdCol are all Number.
  enum TKind { Number, Date, Stamp, Time, Text };

  // Name is pasted into the condition as it stands, so it may also be an expression such as IntCol
  // + 1.
  struct TColumn {
    const char* Name;
    TKind Kind;
  };

  bool Chance(unsigned Percent) { return R() % 100 < Percent; }

  // The table is static, so the returned reference stays valid while the caller makes more draws.
  // Eight of the fourteen entries are numbers, which gives numeric conversions the larger share of
  // the cases.
  const TColumn& AnyColumn() {
    static const TColumn Columns[] = {
        {"SmallCol", Number}, {"WordCol", Number},   {"IntCol", Number},  {"BigCol", Number},
        {"FloatCol", Number}, {"BcdCol", Number},    {"Bcd0Col", Number}, {"DateCol", Date},
        {"StampCol", Stamp},  {"TimeCol", Time},     {"Name", Text},      {"LongName", Text},
        {"Notes", Text},      {"IntCol + 1", Number}};
    return Columns[R() % std::size(Columns)];
  }

  // The values sit on and beside the limits where a conversion loses something: 32767 and 32768
  // around the 16-bit maximum, 2147483648 just past the 32-bit one, 9007199254740993 as the first
  // whole number a double cannot hold, 9.3e18 beyond signed 64 bits. Others, such as 2.0000000001,
  // need more than four decimals.
  std::string NumberLiteral() {
    static const char* const Literals[] = {"0",
                                           "1",
                                           "2",
                                           "3",
                                           "-1",
                                           "-2",
                                           "2.5",
                                           "-2.5",
                                           "1.5",
                                           "2.005",
                                           "2.05",
                                           "0.1",
                                           "10.25",
                                           "32767",
                                           "32768",
                                           "40000",
                                           "-32768",
                                           "-32769",
                                           "65535",
                                           "65536",
                                           "2147483647",
                                           "2147483648",
                                           "-2147483649",
                                           "3000000000",
                                           "9007199254740992",
                                           "9007199254740993",
                                           "9223372036854775807",
                                           "9.3e18",
                                           "-9.3e18",
                                           "1e300",
                                           "922337203685477.58",
                                           "922337203685477.5807",
                                           "0.00005",
                                           "-0.5",
                                           "2.0000000001"};
    return Pick(R, Literals);
  }

  // Kinds 0 and 6 to 9 fall through to a plain literal, so half the draws stop at once, and past
  // depth 2 all of them do. The rest nest casts and arithmetic, which gives folding a whole
  // subtree to evaluate, for example (CAST(40000 AS WORD) / 2.5). Overflow and division by zero
  // can both arise.
  std::string NumberConstant(int Depth) {
    static const char* const Casts[] = {"SMALLINT",      "INTEGER",       "WORD",
                                        "LARGEINT",      "FLOAT",         "MONEY",
                                        "DECIMAL(18,2)", "DECIMAL(18,4)", "DECIMAL(10,0)"};
    static const char* const Operators[] = {" + ", " - ", " * ", " / "};
    const unsigned Kind = Depth > 2 ? 0 : R() % 10;
    switch (Kind) {
      case 1:
        return "CAST(" + NumberConstant(Depth + 1) + " AS " + Pick(R, Casts) + ")";
      case 2:
      case 3:
        return "(" + NumberConstant(Depth + 1) + Pick(R, Operators) + NumberConstant(Depth + 1) +
               ")";
      case 4:
        return "-" + NumberLiteral();
      case 5:
        return Chance(50) ? "NULL" : (Chance(50) ? "TRUE" : "FALSE");
      default:
        return NumberLiteral();
    }
  }

  // Kind affects just one of the five forms, so a date column also meets constants with a time of
  // day, and a timestamp column also meets bare dates.
  std::string DateConstant(TKind Kind) {
    static const char* const Days[] = {"2007-03-08", "2007-03-09", "2007-03-10", "0001-01-01",
                                       "9999-12-31"};
    static const char* const Times[] = {"00:00:00", "10:00:00", "23:59:59.999", "00:00:00.001"};
    const std::string Day = Pick(R, Days);
    switch (R() % 5) {
      case 0:
        return "CAST('" + Day + " " + Pick(R, Times) + "' AS TIMESTAMP)";
      case 1:
        return "CAST('" + Day + "' AS DATE)";
      case 2:
        // Only the first character of the literal is appended: 32768 adds 3 days and 9.3e18 adds
        // 9.
        return "(CAST('" + Day + "' AS DATE) + " + NumberLiteral().substr(0, 1) + ")";
      case 3:
        return Kind == Stamp ? "'" + Day + " " + Pick(R, Times) + "'" : "'" + Day + "'";
      default:
        return Chance(20) ? "NULL" : "'" + Day + "'";
    }
  }

  // The star in 'Sm*' and '*' is an ordinary character to the unfolded comparison, so folding must
  // leave it as text here for the rows to match. 'ab' also appears with trailing blanks.
  std::string TextConstant() {
    static const char* const Texts[] = {
        "'Sm'", "'Smith'", "'S'", "'smith'", "'A%B'", "'A'",       "'Zz'",        "'ab  '",
        "'ab'", "'Sm*'",   "'*'", "''",      "NULL",  "'S' + 'm'", "'memo text'", "UPPER('smith')"};
    return Pick(R, Texts);
  }

  std::string Constant(TKind Kind) {
    switch (Kind) {
      case Number:
        return NumberConstant(0);
      case Date:
      case Stamp:
        return DateConstant(Kind);
      case Time:
        return Chance(80) ? "'10:00:00'" : "NULL";
      default:
        return TextConstant();
    }
  }

  // About one comparison in seven puts the constant on the left, so folding also meets the column
  // as the right operand.
  std::string Comparison() {
    static const char* const Operators[] = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
    const TColumn& C = AnyColumn();
    const std::string Op = Pick(R, Operators);
    if (Chance(15)) return Constant(C.Kind) + Op + C.Name;
    return C.Name + Op + Constant(C.Kind);
  }

  // The bounds are drawn independently, so the range may be reversed or have a NULL end.
  std::string Between() {
    const TColumn& C = AnyColumn();
    return C.Name + std::string(Chance(30) ? " NOT" : "") + " BETWEEN " + Constant(C.Kind) +
           " AND " + Constant(C.Kind);
  }

  // The list holds one to four constants, drawn independently, so duplicates and NULL can occur in
  // it.
  std::string In() {
    const TColumn& C = AnyColumn();
    std::string S = C.Name + std::string(Chance(30) ? " NOT" : "") + " IN (" + Constant(C.Kind);
    for (unsigned I = R() % 4; I > 0; --I) S += ", " + Constant(C.Kind);
    return S + ")";
  }

  // Doubled backslashes are C++ escapes: the pattern 'A\\%%' reaches the parser as 'A\%%', where
  // the first percent is literal and the second a wildcard. Some patterns mix the escape character
  // or the wildcard with double-byte characters, and the last one ends in its own escape
  // character.
  std::string Like() {
    static const char* const Texts[] = {"Name", "LongName", "Notes", "UPPER(Name)"};
    static const char* const Patterns[] = {"'Sm%'",
                                           "'S%'",
                                           "'%'",
                                           "'%%'",
                                           "'S_%'",
                                           "'%th'",
                                           "'Sm%x%'",
                                           "'x%'",
                                           "'xxxxx%'",
                                           "'A%'",
                                           "'A%%'",
                                           "'Sm%%'",
                                           "UPPER('sm%')",
                                           "'S' + '%'",
                                           "NULL",
                                           "''",
                                           "'A\\%%' ESCAPE '\\'",
                                           "'A\\\\%' ESCAPE '\\'",
                                           "'A\\B%' ESCAPE '\\'",
                                           "'\x95\x5C%' ESCAPE '\\'",
                                           "'\x83%%'",
                                           "'Sm%' ESCAPE '%'",
                                           "'A\\' ESCAPE '\\'"};
    return std::string(Pick(R, Texts)) + (Chance(30) ? " NOT" : "") + " LIKE " + Pick(R, Patterns);
  }

  std::string Small() {
    static const char* const Items[] = {"Flag",      "NOT Flag",      "IntCol",
                                        "SmallCol",  "Name IS NULL",  "IntCol IS NOT NULL",
                                        "Flag = 2",  "BigCol = TRUE", "BcdCol IS NULL",
                                        "NOT IntCol"};
    return Pick(R, Items);
  }

  std::mt19937_64 R;
};

// An unset or empty variable gives Default; text that does not start with a number gives 0, as
// strtoull does.
uint64_t EnvironmentNumber(const char* Name, uint64_t Default) {
  const char* Value = std::getenv(Name);
  return Value && *Value ? std::strtoull(Value, nullptr, 10) : Default;
}

TEST(ConstantFoldingRandomTest, FoldedConditionsSelectTheSameRows) {
  const uint64_t Cases = EnvironmentNumber("TESSARY_FOLD_CASES", 100000);
  const uint64_t FirstSeed = EnvironmentNumber("TESSARY_FOLD_SEED", 20070309);
  TFoldTable T;
  uint64_t Verified = 0;
  int Failures = 0;
  // Five mismatches end the run, so one broad regression does not flood the log.
  for (uint64_t I = 0; I < Cases && Failures < 5; ++I) {
    const uint64_t Seed = FirstSeed + I;
    // A new generator for each seed makes a case independent of those before it, which is what
    // lets a single failing seed be run alone.
    TConditionGenerator G(Seed);
    const std::string Text = G.Condition(0);
    std::unique_ptr<TExpToken> Tree;
    try {
      // Only parsing and verifying stand inside the try. An engine error from Fold or Selected is
      // not caught and fails the test instead of skipping the case.
      Tree = T.Condition(Text);
    } catch (const EPELDANEngineError&) {
      continue;
    }
    // Counts the cases that are really compared. With the default 100000 the final check needs
    // more than 75000 of them; with a single case 1 * 3 / 4 is 0, so that one must verify.
    ++Verified;
    auto Folded = T.Fold(*Tree);
    const std::string Want = T.Selected(*Tree);
    const std::string Got = Folded ? T.Selected(*Folded) : std::string();
    if (Got != Want) {
      ++Failures;
      ADD_FAILURE() << "seed " << Seed << " (TESSARY_FOLD_SEED=" << Seed
                    << " TESSARY_FOLD_CASES=1)\n  condition: " << Text
                    << "\n  folded:    " << ExpressionToText(Folded.get()) << "\n  unfolded rows "
                    << Want << "\n  folded rows   " << Got;
    }
  }
  // Most generated conditions must verify, or the test checks little.
  EXPECT_GT(Verified, Cases * 3 / 4) << Verified;
}

}  // namespace
}  // namespace peldan
