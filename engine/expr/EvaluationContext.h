#pragma once
// What one evaluation of a tree carries down to every node (evaluator internals).
#include "engine/expr/ExpressionEvaluator.h"

namespace peldan {

struct TEvaluationContext {
  const void* Record = nullptr;
  void* Owner = nullptr;
  TColumnCallback ColumnCallback = nullptr;
  TLocaleId Locale = 0;

  void Evaluate(TExpToken& Node) const {
    EvaluateExpression(Node, Record, Owner, ColumnCallback, Locale);
  }
};

// Function nodes (category 8).
void EvaluateFunction(TExpToken& Node, const TEvaluationContext& Context);
// Custom functions through the engine's hook.
void EvaluateCustomFunction(TExpToken& Node, const TEvaluationContext& Context);

}  // namespace peldan
