// Parses random text as a filter, verifies it against a fixed record and evaluates it: every
// failure must be an engine error, and nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/expr/tests/ExprRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  using namespace peldan::exprtest;
  if (Size < 1 || Size > 4096) return 0;
  static TTestRecord Record;
  const bool Condition = Data[0] & 1;
  const uint8_t Flags = Data[0] & 2 ? FilterParseFlags : FilterParseFlags | pfAggregates;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  std::unique_ptr<TExpToken> Tree;
  try {
    Tree = Verified(Record, Text, Condition, true, Flags);
  } catch (const EPELDANEngineError&) {
    return 0;
  }
  for (int Pass = 0; Pass < 2; ++Pass) {
    try {
      EvaluateExpression(*Tree, &Record, nullptr, TTestRecord::Read, Pass ? 1041 : 0);
    } catch (const EPELDANEngineError&) {
    }
  }
  return 0;
}
