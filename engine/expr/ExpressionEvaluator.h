#pragma once
// Evaluation of verified expression trees for the current record. Every node computes into its
// own value buffer, so evaluating the root leaves each sub-expression's value in place and the
// common paths (comparisons, LIKE, arithmetic) allocate nothing per record. One tree is
// evaluated by one thread at a time.

#include <cstdint>
#include <string_view>

#include "engine/expr/ExpToken.h"
#include "engine/support/Locales.h"

namespace peldan {

// Fills a column node's Value, size and IsNull from the current record.
using TColumnCallback = void (*)(void* Owner, const void* Record, TExpToken& Column);

void EvaluateExpression(TExpToken& Node, const void* Record, void* Owner,
                        TColumnCallback ColumnCallback, TLocaleId Locale);
void EvaluateBinaryOperator(uint8_t Code, const TExpToken& Left, const TExpToken& Right,
                            TExpToken& Result, TLocaleId Locale);
void EvaluateUnaryOperator(uint8_t Code, const TExpToken& Operand, TExpToken& Result);
void EvaluateStringComparison(uint8_t Code, uint16_t CompareLength, uint8_t CompareOption,
                              const TExpToken& Left, const TExpToken& Right, TExpToken& Result,
                              TLocaleId Locale);
// Source's value converted to Target's type (CAST, IF, IFNULL, COALESCE, CASE).
void AssignConvertedValue(TExpToken& Target, const TExpToken& Source);

// Whether First equals one of the items of an IN node (opIn, opNotIn), as comparing it with
// each in turn tells, searched over the items sorted once while the constants stay unchanged.
// False when the list is left to those comparisons: short, items that are not constants, or
// pairs of types not ordered alike.
bool SearchInList(TExpToken& Node, const TExpToken& First, TLocaleId Locale, bool& Found);

// A number literal's exact decimal in ten-thousandths (see TExpToken::WrittenUnits): false
// for a node that is not such a literal, or no longer holds the value it was written as.
bool WrittenDecimalUnits(const TExpToken& Node, TScaledUnits& Units);
// The exact value of an unsigned number literal's text (digits, fraction, exponent); false for
// another text or a value that rounded to four places lies outside the currency range even
// once negated, which is then taken as its double.
bool ReadWrittenDecimal(std::string_view Text, TScaledUnits& Units);
// The exact value of Digits x 10^Exponent, Digits a run of decimal digits; false when it lies
// too far from the ten-thousandths to be kept (more than 10^64 or below 10^-4000 of one).
bool ExactDecimalUnits(std::string_view Digits, long Exponent, bool Negative, TScaledUnits& Units);
// -1, 0 or 1 as A is below, equal to or above B.
int CompareScaledUnits(const TScaledUnits& A, const TScaledUnits& B);
// Units rounded to whole ten-thousandths, halves to even; false outside the currency range.
bool ScaledUnitsToCurrency(const TScaledUnits& Units, int64_t& Currency);

// 1, -1 or 0.
int SignOf(int32_t Value);
// A number from a SmallInt, Integer, Float, BCD, Word or LargeInt buffer; 0 for other types.
long double NumericFromValue(uint8_t Type, const void* Buffer);

// The text of a String or BLOB node: empty when NULL, else up to its first zero byte.
std::string_view NodeText(const TExpToken& Node);
// Node becomes NULL with a cleared buffer.
void SetNullValue(TExpToken& Node);

// A tree of the shape <Integer column> <op> <integer constant>, either way round, where op is
// + - * giving an Integer, or a comparison: the shapes a statement's SET and WHERE take most.
// Recognised once, it is worked out for each row from the column's value alone, as
// EvaluateExpression works it out for a column that is not NULL.
struct TColumnConstantStep {
  enum TKind : uint8_t { None, Arithmetic, Comparison };
  TKind Kind = None;
  uint8_t Code = 0;
  bool ColumnLeft = true;
  // The column node's field number, read by the caller from its record.
  uint16_t FieldNo = 0;
  // Read at every row, as the evaluator reads it.
  const TExpToken* Constant = nullptr;

  explicit operator bool() const { return Kind != None; }
  // The Integer result (wrapped to 32 bits as the evaluator wraps it), or 1 and 0 for a
  // comparison that holds or not. False when the row needs the general evaluation: a NULL
  // constant, whose NULL rules are the evaluator's.
  bool Apply(int32_t Column, int32_t& Result) const;
};
TColumnConstantStep RecogniseColumnConstantStep(const TExpToken& Node);

// A comparison of the shape <String column> op <String constant>, either way round: worked out
// for each row from the column's text alone (up to its first zero byte), as EvaluateExpression
// works it out where neither is NULL.
struct TColumnTextComparison {
  uint8_t Code = 0;
  bool ColumnLeft = true;
  // The column node's field number (0: not of the shape), read by the caller from its record.
  uint16_t FieldNo = 0;
  const TExpToken* Constant = nullptr;

  explicit operator bool() const { return FieldNo != 0; }
  // Whether the comparison holds for the column's text, Text being the constant's (NodeText).
  bool Holds(std::string_view Column, std::string_view Text, TLocaleId Locale) const;
};
TColumnTextComparison RecogniseColumnTextComparison(const TExpToken& Node);

// RAND's source of numbers from 0 (inclusive) to 1 (exclusive); null restores the default.
using TRandomGenerator = double (*)();
void SetRandomGenerator(TRandomGenerator Generator);

}  // namespace peldan
