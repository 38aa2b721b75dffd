/*
 * Builds compile-time constants, each pairing a bit mask of data types with a bit mask of
 * sub-types. T and S turn lists of numbers into masks and MakeTypeCheck joins them. The verifier
 * picks a constant by operator and operand type, tests with Accepts and words its error from the
 * same constants, so a change here alters both what passes and what the messages list.
 */
#pragma once
// The type checks of the verifier: which data types, with which sub-types, an operand may have.
#include "engine/expr/ExpressionVerifier.h"
#include "engine/support/DataTypes.h"

namespace peldan::typesets {

// Sets bit X for each number, so T({1, 3}) gives 2 | 8 = 10. Numbers must stay below 32; a larger
// one in a constant below fails to compile.
constexpr uint32_t T(std::initializer_list<int> Types) {
  uint32_t M = 0;
  for (int X : Types) M |= 1u << X;
  return M;
}
// Sub-type 0 is a member like the others: S({0}) is 1, not an empty set. The 1 is widened before
// the shift so that sub-types from 32 up keep their bit.
constexpr uint64_t S(std::initializer_list<int> SubTypes) {
  uint64_t M = 0;
  for (int X : SubTypes) M |= uint64_t{1} << X;
  return M;
}

inline constexpr uint32_t IntegerTypes = T({dtSmallInt, dtInteger, dtWord, dtLargeInt});
inline constexpr uint32_t NumericTypes = IntegerTypes | T({dtFloat, dtBcd});
inline constexpr uint32_t EveryType = NumericTypes | T({dtString, dtDate, dtBlob, dtBoolean,
                                                        dtBytes, dtTime, dtTimestamp, dtVarBytes});

inline constexpr TTypeCheck AnyTypeCheck =
    MakeTypeCheck(EveryType, S({0, stCurrency, stMemo, stGraphic, stAutoInc, stFixedChar, stGuid}));
// Leaves out Boolean and stGraphic, which AnyTypeCheck has: those can stand left of = but not of
// <.
inline constexpr TTypeCheck OrderedCheck = MakeTypeCheck(
    EveryType & ~T({dtBoolean}), S({0, stCurrency, stMemo, stAutoInc, stFixedChar, stGuid}));
inline constexpr TTypeCheck StringCheck = MakeTypeCheck(T({dtString}), S({0, stFixedChar, stGuid}));
inline constexpr TTypeCheck MemoCheck = MakeTypeCheck(T({dtBlob}), S({stMemo}));
// A union of two checks, so stMemo goes with dtBlob only; StringOrMemoCheck instead names one
// sub-type list for both types.
inline constexpr TTypeCheck TextCheck = StringCheck | MemoCheck;
inline constexpr TTypeCheck StringOrMemoCheck =
    MakeTypeCheck(T({dtString, dtBlob}), S({0, stMemo, stFixedChar, stGuid}));
inline constexpr TTypeCheck BlobCheck = MakeTypeCheck(T({dtBlob}), S({0, stMemo, stGraphic}));
inline constexpr TTypeCheck ComparableCheck =
    MakeTypeCheck(NumericTypes | T({dtString, dtDate, dtTime, dtTimestamp}),
                  S({0, stCurrency, stAutoInc, stFixedChar, stGuid}));
inline constexpr TTypeCheck ConditionCheck =
    MakeTypeCheck(IntegerTypes | T({dtBoolean}), S({0, stAutoInc}));
inline constexpr TTypeCheck NumericCheck =
    MakeTypeCheck(NumericTypes, S({0, stCurrency, stAutoInc}));
inline constexpr TTypeCheck NumericOrBooleanCheck =
    MakeTypeCheck(NumericTypes | T({dtBoolean}), S({0, stCurrency, stAutoInc}));
// Also used for the left side of a subtraction and for what is added to an integer.
inline constexpr TTypeCheck AverageCheck =
    MakeTypeCheck(NumericTypes | T({dtDate, dtTime, dtTimestamp}), S({0, stCurrency, stAutoInc}));
inline constexpr TTypeCheck IntegerCheck = MakeTypeCheck(IntegerTypes, S({0, stAutoInc}));
inline constexpr TTypeCheck DateTimeCheck = MakeTypeCheck(T({dtDate, dtTime, dtTimestamp}), S({0}));
inline constexpr TTypeCheck BooleanCheck = MakeTypeCheck(T({dtBoolean}), S({0}));
inline constexpr TTypeCheck DateOrTimestampCheck = MakeTypeCheck(T({dtDate, dtTimestamp}), S({0}));
inline constexpr TTypeCheck TimeCheck = MakeTypeCheck(T({dtTime}), S({0}));
inline constexpr TTypeCheck BytesCheck = MakeTypeCheck(T({dtBytes, dtVarBytes}), S({0}));
inline constexpr TTypeCheck AddableCheck =
    MakeTypeCheck(NumericTypes | T({dtString, dtDate, dtBlob, dtTime, dtTimestamp}),
                  S({0, stCurrency, stMemo, stAutoInc, stFixedChar, stGuid}));
// What may follow the minus after a Date: days as an integer, or another Date.
inline constexpr TTypeCheck DateMinusCheck =
    MakeTypeCheck(IntegerTypes | T({dtDate}), S({0, stAutoInc}));
inline constexpr TTypeCheck TimeMinusCheck =
    MakeTypeCheck(IntegerTypes | T({dtTime}), S({0, stAutoInc}));
inline constexpr TTypeCheck TimestampMinusCheck =
    MakeTypeCheck(IntegerTypes | T({dtDate, dtTime, dtTimestamp}), S({0, stAutoInc}));
inline constexpr TTypeCheck CastToNumberCheck =
    MakeTypeCheck(NumericTypes | T({dtString, dtBoolean, dtBytes, dtVarBytes}),
                  S({0, stCurrency, stAutoInc, stFixedChar}));
inline constexpr TTypeCheck CastToDateCheck =
    MakeTypeCheck(T({dtString, dtDate, dtBytes, dtTimestamp, dtVarBytes}), S({0, stFixedChar}));
inline constexpr TTypeCheck CastToTimeCheck =
    MakeTypeCheck(T({dtString, dtBytes, dtTime, dtTimestamp, dtVarBytes}), S({0, stFixedChar}));
inline constexpr TTypeCheck CastToTimestampCheck = MakeTypeCheck(
    T({dtString, dtDate, dtBytes, dtTime, dtTimestamp, dtVarBytes}), S({0, stFixedChar}));

}  // namespace peldan::typesets
