#pragma once
// Preparing a verified condition for selecting records: every sub-expression without a column
// is evaluated once and held as a constant, in the type of the column it is compared with, so
// that keys can be built from it; string conditions that filters treat as prefix or
// case-insensitive comparisons become compare-operator nodes.
//
// Folding never changes which rows a condition selects. A constant that the column's type
// cannot hold exactly is not clamped into it: = becomes false and <> true, an IN item that can
// never be equal is dropped, and ordering comparisons and BETWEEN bounds move to the nearest
// value the type holds. Where no value of the column's type can stand in for the constant (a
// Boolean beside a number, a value that is not a number), the constant keeps its own type and
// gets LossFlag: no key can be built from it, so an optimiser must leave that comparison to
// record scans. Such a constant is recognisable for good by its type differing from its
// column's, since evaluation clears LossFlag.

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionEvaluator.h"

namespace peldan {

// The prepared copy of the tree under Node; Node is left untouched (constant sub-trees are
// evaluated on copies). Owner, ColumnCallback and Locale go to EvaluateExpression for the
// constant sub-trees (no record). CaseInsensitive: = and <> with a string constant ignore case.
// NoPartialCompare: a trailing "*" of such a constant is a literal character rather than a
// prefix marker. Null for a node of a category a verified tree never holds.
std::unique_ptr<TExpToken> FoldConstants(const TExpToken& Node, void* Owner,
                                         TColumnCallback ColumnCallback, TLocaleId Locale,
                                         bool CaseInsensitive, bool NoPartialCompare);

// Evaluates Source for Record and returns a new constant holding its value in Target's type,
// with LossFlag set when the value could not be held exactly (it is then clamped, truncated or
// rounded as ConvertConstantValue gives it). A text and a value already of Target's type are
// taken as they are, a NULL takes Target's type; a value with no conversion to Target's type
// keeps its own type, also with LossFlag set.
std::unique_ptr<TExpToken> EvaluateToConstant(const TExpToken& Target, TExpToken& Source,
                                              const void* Record, void* Owner,
                                              TColumnCallback ColumnCallback, TLocaleId Locale);

// Room ConvertConstantValue needs in Buffer: the largest fixed-size value (a BCD record).
inline constexpr std::size_t ConstantBufferSize = 34;

// Converts one number, date or Boolean value of FromType at Value into ToType (BCD with Scale
// decimals) at Buffer. False when the pair has no conversion (also for a Float that is not a
// number). Loss: the result does not compare equal to the value (clamped, fraction dropped,
// rounded into a scale, a time of day dropped, a LargeInt beyond a double's precision); for a
// Boolean target truth values are compared, as the evaluator does.
bool ConvertConstantValue(uint8_t FromType, const void* Value, uint8_t ToType, uint8_t Scale,
                          void* Buffer, bool& Loss);

// True when Pattern is literal characters followed by one or more unescaped Wildcard
// characters, or wildcards only. Escape (0 = none) makes the next character literal.
bool IsPrefixPattern(std::string_view Pattern, char Wildcard, char Escape);

}  // namespace peldan
