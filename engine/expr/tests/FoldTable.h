/*
 * Builds a fixed set of rows from per-column value lists and evaluates condition trees over them.
 * The constructor fills the column definitions and value lists together, then deals the values out
 * into rows. A test gets a tree from a condition text, folds it, and compares the selection
 * strings of both trees, which are equal when the same rows are selected. Schema, Rows and the
 * private value lists share one column order, so a column's index means the same in each.
 */
#pragma once
// A small table of typed columns holding NULLs and edge values, for checking that a prepared
// condition selects exactly the rows its verified tree selects.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ConstantFolding.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/expr/tests/ExprRecord.h"

namespace peldan::exprtest {

class TFoldTable {
 public:
  using TValue = std::vector<uint8_t>;  // empty = NULL

  // Each column's values run down the rows, starting again when a column has fewer.
  TFoldTable() {
    // Each list begins with this empty value, so row 0 is NULL in every column. It also keeps the
    // lists non-empty, which the modulo that builds the rows needs.
    const TValue Null;
    auto I16 = TTestRecord::Bytes<int16_t>;
    auto I32 = TTestRecord::Bytes<int32_t>;
    auto I64 = TTestRecord::Bytes<int64_t>;
    auto F64 = TTestRecord::Bytes<double>;
    auto Bcd2 = [](TCurrency C) { return TTestRecord::Bcd(C, 2); };
    auto Day = [](int D) { return TTestRecord::Bytes<int32_t>(TTestRecord::Day(2007, 3, D)); };
    // A timestamp is the day number times the milliseconds of a day, plus the time: Stamp(9,
    // 36000000) is 10:00 on 9 March 2007.
    auto Stamp = [](int D, int MSecs) {
      return TTestRecord::Bytes<double>(double(TTestRecord::Day(2007, 3, D)) * kMSecsPerDay +
                                        MSecs);
    };
    const double Inf = std::numeric_limits<double>::infinity();
    // From 2^53 on, doubles no longer hold every integer: 2^53 + 1 converts to 2^53. BigCol holds
    // both integers and FloatCol the doubles 2^53 and 2^53 + 2, so comparing through double gives
    // different rows than comparing as integers.
    const int64_t P53 = int64_t{1} << 53;
    Column("SmallCol", dtSmallInt, 0, 2, 0,
           {Null, I16(-32768), I16(-1), I16(0), I16(1), I16(2), I16(3), I16(32767)});
    // 32768 and 65535 turn negative if their 16 bits are read as signed.
    Column("WordCol", dtWord, 0, 2, 0,
           {Null, TTestRecord::Word(0), TTestRecord::Word(2), TTestRecord::Word(32768),
            TTestRecord::Word(65535)});
    Column("IntCol", dtInteger, 0, 4, 0,
           {Null, I32(INT32_MIN), I32(-3), I32(-2), I32(-1), I32(0), I32(1), I32(2), I32(3),
            I32(INT32_MAX)});
    // 3000000000 lies above INT32_MAX, so narrowing a value to 32 bits shows up as a changed
    // selection.
    Column("BigCol", dtLargeInt, 0, 8, 0,
           {Null, I64(INT64_MIN), I64(-P53 - 1), I64(-2), I64(0), I64(2), I64(3), I64(P53),
            I64(P53 + 1), I64(3000000000), I64(INT64_MAX)});
    // -0.0 compares equal to 0 though its sign bit differs, and 0.1 and 2.05 have no exact binary
    // form.
    Column("FloatCol", dtFloat, 0, 8, 0,
           {Null, F64(-Inf), F64(-1e300), F64(-2.5), F64(-0.0), F64(0.1), F64(2), F64(2.5),
            F64(2.05), F64(double(P53)), F64(double(P53) + 2), F64(1e300), F64(Inf)});
    Column("BcdCol", dtBcd, 0, 34, 2,
           {Null, Bcd2(-20100), Bcd2(0), Bcd2(20000), Bcd2(20100), Bcd2(20500), Bcd2(102500),
            Bcd2(922337203685477'00), Bcd2(-922337203685477'00)});
    Column("Bcd0Col", dtBcd, 0, 34, 0,
           {Null, TTestRecord::Bcd(-30000, 0), TTestRecord::Bcd(0, 0), TTestRecord::Bcd(20000, 0),
            TTestRecord::Bcd(30000, 0)});
    Column("DateCol", dtDate, 0, 4, 0, {Null, Day(8), Day(9), Day(10), I32(1), I32(3652059)});
    // One day is covered from its midnight to its last millisecond, followed by the next midnight,
    // so a bound off by one millisecond changes the selection.
    Column("StampCol", dtTimestamp, 0, 8, 0,
           {Null, Stamp(9, 0), Stamp(9, 36000000), Stamp(9, kMSecsPerDay - 1), Stamp(10, 0)});
    Column("TimeCol", dtTime, 0, 4, 0, {Null, I32(0), I32(36000000), I32(kMSecsPerDay - 1)});
    Column("Flag", dtBoolean, 0, 2, 0, {Null, TTestRecord::Word(0), TTestRecord::Word(1)});
    // The texts include LIKE's % and a backslash as plain data, and case and trailing blank
    // variants. The last bytes of the two-byte characters 83 41 and 95 5C equal 'A' and a
    // backslash, which a byte-by-byte match would confuse.
    Column("Name", dtString, 0, 21, 0,
           {Null, Text(""), Text("S"), Text("Sm"), Text("Smith"), Text("smith"), Text("Sm%x"),
            Text("A%B"), Text("A\\B"), Text("AB"), Text("A"), Text("ab  "), Text("\x83\x41"),
            Text("\x95\x5C"
                 "x"),
            Text("Zz")});
    Column("LongName", dtString, 0, 513, 0,
           {Null, Text(std::string(500, 'x') + "y"), Text(std::string(512, 'x')), Text("x")});
    Column("Notes", dtBlob, stMemo, 8, 0, {Null, Text("memo text"), Text("Sm memo")});
    std::size_t Count = 0;
    // The longest list sets the row count: Name has 15 values, so there are 15 rows.
    for (const auto& V : FValues) Count = std::max(Count, V.size());
    for (std::size_t R = 0; R < Count; ++R) {
      TTestRecord Row;
      Row.Columns = Schema.Columns;
      // Shorter lists wrap round: Flag has 3 values, so row 4 takes value 4 % 3 = 1, the same as
      // row 1.
      for (std::size_t C = 0; C < FValues.size(); ++C)
        Row.Columns[C].Value = FValues[C][R % FValues[C].size()];
      Rows.push_back(std::move(Row));
    }
  }

  static TValue Text(std::string_view S) { return TTestRecord::Text(S); }

  // The verified condition; raises what the parser or verifier raise.
  std::unique_ptr<TExpToken> Condition(std::string_view Text) {
    return Verified(Schema, Text, true);
  }

  std::unique_ptr<TExpToken> Fold(const TExpToken& Tree, bool CaseInsensitive = false,
                                  bool NoPartialCompare = true) {
    // Reads through the same TTestRecord::Read as the evaluation in Selected. Tree is const and
    // the result is a separate tree owned by the caller, so both can be run afterwards.
    return FoldConstants(Tree, nullptr, TTestRecord::Read, 0, CaseInsensitive, NoPartialCompare);
  }

  // One character a row: '1' selected, '.' not.
  std::string Selected(TExpToken& Tree) {
    std::string S;
    for (TTestRecord& Row : Rows) {
      // The result is left in the tree's own root, where TruthOf picks it up, so it has to be read
      // before the next row is evaluated.
      EvaluateExpression(Tree, &Row, nullptr, TTestRecord::Read, 0);
      S += exprvalues::TruthOf(Tree) ? '1' : '.';
    }
    return S;
  }

  // The row holding Value in column Name, or -1.
  int RowOf(std::string_view Name, const TValue& Value) const {
    // Name must be one of the table's columns, because the index comes from the found pointer's
    // distance to the first column. The first match wins: a value of a wrapped column gives its
    // earliest row, and an empty Value gives row 0. The result also indexes the string from
    // Selected.
    const TTestColumn* C = const_cast<TTestRecord&>(Schema).Find(Name);
    const std::size_t Index = static_cast<std::size_t>(C - Schema.Columns.data());
    for (std::size_t R = 0; R < Rows.size(); ++R)
      if (Rows[R].Columns[Index].Value == Value) return static_cast<int>(R);
    return -1;
  }

  TTestRecord Schema;
  std::vector<TTestRecord> Rows;

 private:
  void Column(std::string Name, uint8_t Type, uint8_t SubType, int32_t Size, uint8_t Scale,
              std::vector<TValue> Values) {
    // The first call drops whatever columns a new record starts with, so that Schema.Columns and
    // FValues grow in step from index 0.
    if (FValues.empty()) Schema.Columns.clear();
    Schema.Add(std::move(Name), Type, SubType, Size, {}, Scale);
    FValues.push_back(std::move(Values));
  }

  std::vector<std::vector<TValue>> FValues;
};

}  // namespace peldan::exprtest
