#pragma once
// Operations on whole expression trees shared by the parser, the verifier, filters, the SQL
// engine and the client/server protocol: freeing, copying, comparing, the serialized form,
// searches and rewrites, and the expression text. Every walker refuses a tree higher than
// MaxExpressionHeight, so no tree can exhaust the stack.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

// Which category numbers a serialized tree uses: the in-memory ones, or the wire numbering
// of peers of engine version 4.05 and older (see EncodeExpressionKinds).
enum class TExpressionKinds : uint8_t { InMemory, Wire };

void FreeExpressionTree(std::unique_ptr<TExpToken>& Node);
std::unique_ptr<TExpToken> CloneExpression(const TExpToken* Node);
bool ExpressionsEqual(const TExpToken* A, const TExpToken* B);

// Appends the serialized tree to Buffer (cleared first) and returns its size; 0 for null.
// Positions in the tree are relative to its first byte; an empty argument slot is written as
// a record of category 0.
uint32_t WriteExpressionTree(const TExpToken* Root, std::vector<uint8_t>& Buffer);
// Rebuilds a tree, checking every length, offset, count, category, code and name before it
// trusts it and the height against MaxExpressionHeight. A malformed tree raises ErrorCode and
// leaves Root unchanged. Size 0 gives a null tree.
void ReadExpressionTree(const uint8_t* Data, std::size_t Size, std::unique_ptr<TExpToken>& Root,
                        uint16_t ErrorCode = PELDAN_REMOTEINVREQUEST,
                        TExpressionKinds Kinds = TExpressionKinds::InMemory);

// Category numbers to and from the wire numbering (4 <-> 12, 5 <-> 4, 6 <-> 5, 7 <-> 6,
// 8 <-> 10), children first.
void EncodeExpressionKinds(TExpToken* Root);
void DecodeExpressionKinds(TExpToken* Root);

// Searches: unary nodes through their operand, binary and compare nodes through both,
// extended operators and functions through their arguments.
bool ContainsColumnReference(const TExpToken* Node);
bool ContainsConstant(const TExpToken* Node);
bool ContainsNotOperator(const TExpToken* Node);
bool ContainsTextSearch(const TExpToken* Node);
// Aggregate functions (codes 21-27 and 109); compare-operator nodes are not searched.
bool ContainsAggregate(const TExpToken* Node);
bool ContainsNonAggregatedColumn(const TExpToken* Node);
// The first column node, depth first; null when none.
TExpToken* FirstColumnNode(TExpToken* Node);

bool IsUpperOrLowerFunction(const TExpToken* Node);
bool IsUpperOrLowerOfColumn(const TExpToken* Node);
// A lower and an upper bound of one column by constants, ANDed in either order
// ("c >= 1 AND c < 9"): together they select one range of an index on the column.
bool IsColumnRangePair(const TExpToken& Node);
// Whether comparing two UPPER() or two LOWER() texts (FunctionCode) by Operator without regard to
// case decides as comparing them as they are. Such a comparison folds to upper case, which keeps
// equality but orders lower-cased texts differently ('_' lies between the two cases).
bool CaseFoldKeepsComparison(uint8_t FunctionCode, uint8_t Operator);

// Exchanges > and <, >= and <=; = and <> stay.
void MirrorCompareOperator(TExpToken* Node);
void SwapOperands(TExpToken* Node);
// Both: a < b becomes b > a. Returns Node.
TExpToken* ReverseComparison(TExpToken* Node);
// Whether ReverseComparison keeps what Node selects. The left operand's type decides the NULL
// rules, so an ordering comparison of a text with a non-text (NULL < Name) means another thing
// with its operands exchanged; such a node must stay as written.
bool ReverseKeepsMeaning(const TExpToken& Node);
// A takes B's place in B's parent's Left or Right slot and B takes A's; their Parent links
// are exchanged. Nodes in argument lists are not handled.
void ExchangeNodes(TExpToken* A, TExpToken* B);
// Condition becomes Node, or an AND of the old condition and Node.
void AppendAndCondition(std::unique_ptr<TExpToken>& Condition, std::unique_ptr<TExpToken> Node);

// 21 SUM, 22 RUNSUM, 23 COUNT, 24 MIN, 25 MAX, 26 AVG, 27 STDDEV, 109 LIST; 0 otherwise.
uint8_t AggregateFunctionCode(std::string_view Name);

std::string ExpressionToText(const TExpToken* Node);

}  // namespace peldan
