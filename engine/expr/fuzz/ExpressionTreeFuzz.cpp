// Reads random bytes as a serialized expression tree, as a server reads one from a client:
// a malformed tree must give the engine error, a well-formed one must survive the walkers and
// read back equal after writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/expr/ExpressionTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  if (Size < 1) return 0;
  const TExpressionKinds Kinds = Data[0] & 1 ? TExpressionKinds::Wire : TExpressionKinds::InMemory;
  std::unique_ptr<TExpToken> Tree;
  try {
    ReadExpressionTree(Data + 1, Size - 1, Tree, PELDAN_REMOTEINVREQUEST, Kinds);
  } catch (const EPELDANEngineError& E) {
    if (E.ErrorCode != PELDAN_REMOTEINVREQUEST || Tree) std::abort();
    return 0;
  }
  if (Kinds == TExpressionKinds::Wire) DecodeExpressionKinds(Tree.get());
  std::vector<uint8_t> Buffer;
  WriteExpressionTree(Tree.get(), Buffer);
  std::unique_ptr<TExpToken> Back;
  ReadExpressionTree(Buffer.data(), Buffer.size(), Back);
  if (!ExpressionsEqual(Tree.get(), Back.get())) std::abort();
  auto Copy = CloneExpression(Tree.get());
  if (!ExpressionsEqual(Tree.get(), Copy.get())) std::abort();
  (void)ExpressionToText(Tree.get());
  (void)ContainsColumnReference(Tree.get());
  (void)ContainsAggregate(Tree.get());
  (void)ContainsNotOperator(Tree.get());
  return 0;
}
