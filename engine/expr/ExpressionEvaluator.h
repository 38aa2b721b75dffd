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

// 1, -1 or 0.
int SignOf(int32_t Value);
// A number from a SmallInt, Integer, Float, BCD, Word or LargeInt buffer; 0 for other types.
long double NumericFromValue(uint8_t Type, const void* Buffer);

// The text of a String or BLOB node: empty when NULL, else up to its first zero byte.
std::string_view NodeText(const TExpToken& Node);
// Node becomes NULL with a cleared buffer.
void SetNullValue(TExpToken& Node);

// RAND's source of numbers from 0 (inclusive) to 1 (exclusive); null restores the default.
using TRandomGenerator = double (*)();
void SetRandomGenerator(TRandomGenerator Generator);

}  // namespace peldan
