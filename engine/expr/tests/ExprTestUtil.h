#pragma once
// Parsing helpers shared by the expression tests.
#include <memory>
#include <string>
#include <string_view>

#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/storage/EngineErrors.h"

namespace peldan::exprtest {

// A parser set up as a filter on table "T".
inline void SetUpFilterParser(TExpressionParser& P, std::string_view Text) {
  P.ErrorCode = PELDAN_INVALIDFILTER;
  P.TableName = "T";
  P.SourceName = "filter expression";
  P.SetExpression(Text);
  P.NextToken();
}

inline std::unique_ptr<TExpToken> Parse(std::string_view Text, uint8_t Flags = FilterParseFlags) {
  TExpressionParser P;
  SetUpFilterParser(P, Text);
  return P.ParseOrExpression(Flags);
}

// The message of the error parsing Text raises; empty when it parses.
inline std::string ParseError(std::string_view Text, uint8_t Flags = FilterParseFlags) {
  try {
    Parse(Text, Flags);
  } catch (const EPELDANEngineError& E) {
    return E.what();
  }
  return {};
}

// The tree's structure: leaves by their text, other nodes as text(children...).
inline std::string Shape(const TExpToken* N) {
  if (!N) return "~";
  std::string S = N->Text;
  if (!N->Left && !N->Right && N->Arguments.empty()) return S;
  S += '(';
  bool First = true;
  auto Add = [&](const TExpToken* C) {
    if (!First) S += ',';
    First = false;
    S += Shape(C);
  };
  if (N->Left) Add(N->Left.get());
  if (N->Right) Add(N->Right.get());
  for (const auto& A : N->Arguments) Add(A.get());
  return S + ')';
}

}  // namespace peldan::exprtest
