#pragma once
// Checks a parsed expression tree before it is evaluated: the operand types of every operator
// and function, each node's result type, sub-type, size and scale (the evaluator sizes its
// buffers and picks its conversions from them), date and time constants beside date and time
// operands, and the Boolean leaves of a condition, which become comparisons with TRUE.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/ExpToken.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

class TExpressionOwner;

// The accepted sub-types per data type: bit s of Subs[t] accepts type t with sub-type s.
struct TTypeCheck {
  std::array<uint64_t, 24> Subs{};
  constexpr bool Accepts(uint8_t Type, uint8_t SubType) const {
    return Type < Subs.size() && SubType < 64 && ((Subs[Type] >> SubType) & 1) != 0;
  }
};

// Types given as bit masks of type codes and sub-type codes.
constexpr TTypeCheck MakeTypeCheck(uint32_t Types, uint64_t SubTypes) {
  TTypeCheck C;
  for (int T = 0; T < 24; ++T)
    if ((Types >> T) & 1) C.Subs[T] = SubTypes;
  return C;
}
constexpr TTypeCheck operator|(TTypeCheck A, const TTypeCheck& B) {
  for (std::size_t T = 0; T < A.Subs.size(); ++T) A.Subs[T] |= B.Subs[T];
  return A;
}

// Largest text any expression builds (REPEAT, REPLACE, CONCAT, +).
inline constexpr int64_t MaxExpressionTextSize = 16 * 1024 * 1024;

// "NULL, Date, Time, or Timestamp expression" and the like.
std::string TypeSetText(const TTypeCheck& Check);
// "column name, or constant value" and the like; bit c of Categories names category c.
std::string CategorySetText(uint32_t Categories);

// Fills a column node's type, sub-type, size, scale, field number and source; false when no
// such column exists.
using TColumnResolver = bool (*)(void* Object, TExpToken& Column);

class TExpressionVerifier {
 public:
  explicit TExpressionVerifier(TExpressionOwner* Owner = nullptr);
  virtual ~TExpressionVerifier() = default;

  TExpressionOwner* Owner = nullptr;
  uint16_t ErrorCode = PELDAN_INVALIDFILTER;
  std::string DatabaseName;
  std::string TableName;
  std::string SourceName;

  void SetColumnResolver(void* Object, TColumnResolver Resolver) {
    FResolverObject = Object;
    FResolver = Resolver;
  }

  void Verify(TExpToken& Root, bool Condition, bool AllowNull);
  void VerifyExpression(TExpToken& Node, TExpToken* Parent, bool Condition, bool AllowNull);

  // ---- errors (each raises ErrorCode and never returns)
  [[noreturn]] void RaiseTypeExpected(const TExpToken& Node, const TTypeCheck& Check) const;
  [[noreturn]] void RaiseCategoryExpected(const TExpToken& Node, uint32_t Categories) const;
  [[noreturn]] void RaiseExpectedAt(const TExpToken& Node, std::string_view What) const;
  [[noreturn]] void RaiseErrorAt(int32_t Line, int32_t Column, std::string_view Message) const;
  [[noreturn]] void RaiseNodeError(const TExpToken& Node, std::string_view Message) const;

  // ---- checks
  void ExpectType(const TExpToken& Node, const TTypeCheck& Check, bool AllowNull) const;
  void ExpectTextType(const TExpToken& Node, bool AllowNull) const;
  void ExpectBlobType(const TExpToken& Node, bool AllowNull) const;
  void ExpectComparableType(const TExpToken& Node, bool AllowNull) const;
  void ExpectConditionType(const TExpToken& Node, bool AllowNull) const;
  void ExpectNumericType(const TExpToken& Node, bool AllowNull) const;
  void ExpectAverageType(const TExpToken& Node, bool AllowNull) const;
  void ExpectIntegerType(const TExpToken& Node, bool AllowNull) const;
  void ExpectDateTimeType(const TExpToken& Node, bool AllowNull) const;
  void ExpectColumnName(const TExpToken& Node) const;
  void ExpectConstantValue(const TExpToken& Node) const;
  void ExpectColumnOrConstant(const TExpToken& Node) const;
  void ExpectCompatibleTypes(const TExpToken& Target, const TExpToken& Source,
                             bool AllowNull) const;
  void CheckBinaryOperands(uint8_t Code, const TExpToken& Left, const TExpToken& Right,
                           bool AllowNull) const;
  void CheckCastSource(const TExpToken& Source, const TExpToken& CastNode, bool AllowNull) const;

  // String constant Other beside a date or time Target takes Target's type in place.
  void ConvertDateTimeConstant(const TExpToken& Target, TExpToken& Other) const;
  // Size and scale of a node that carries a declared type (CAST, SQL declarations).
  void SetFunctionResultSize(TExpToken& Node) const;
  // Type of the function arguments from First on that IF, IFNULL, NULLIF, COALESCE and CASE
  // give back.
  void CommonArgumentType(std::string_view Name, std::size_t First, TExpToken& Node, bool Condition,
                          bool AllowNull) const;
  // In a condition a Boolean or integer leaf becomes "leaf = TRUE" in place.
  static void MakeBooleanComparison(TExpToken& Node, bool Condition);

  static uint8_t BinaryResultType(uint8_t Code, uint8_t Left, uint8_t Right);
  static uint8_t BinaryResultSubType(uint8_t Code, const TExpToken& Left, const TExpToken& Right);
  static const TExpToken& LastPositionedNode(const TExpToken& Node);
  static bool IsTextSearchFunction(const TExpToken* Node) {
    return Node && Node->Category == ecFunction && Node->Code == fnTextSearch;
  }

 private:
  void VerifyArgument(TExpToken& Node, std::size_t Index, bool Condition, bool AllowNull);
  void VerifyFunction(TExpToken& Node, bool Condition, bool AllowNull);
  void VerifyCustomFunction(TExpToken& Node, bool Condition, bool AllowNull);
  void VerifyExtended(TExpToken& Node, bool AllowNull);
  void VerifyBinary(TExpToken& Node, bool AllowNull);
  [[noreturn]] void RaiseTextTooLong(const TExpToken& Node) const;
  int32_t CheckedTextSize(const TExpToken& Node, int64_t Size) const;

  void* FResolverObject = nullptr;
  TColumnResolver FResolver = nullptr;
};

}  // namespace peldan
