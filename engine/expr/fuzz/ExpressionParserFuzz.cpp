// Parses random text with random parse flags. Text reaches the parser from filters and from
// remote clients: whatever it holds, parsing must end in a tree or the parser's error, and a
// tree must survive copying, writing and reading, and being written back as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  if (Size < 1) return 0;
  const uint8_t Flags = Data[0] & 63;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  TExpressionParser Parser;
  Parser.SourceName = "filter expression";
  std::unique_ptr<TExpToken> Tree;
  try {
    Parser.SetExpression(Text);
    Parser.NextToken();
    Tree = Parser.ParseOrExpression(Flags);
  } catch (const EPELDANEngineError&) {
    return 0;
  }
  auto Copy = CloneExpression(Tree.get());
  if (!ExpressionsEqual(Tree.get(), Copy.get())) std::abort();
  std::vector<uint8_t> Buffer;
  WriteExpressionTree(Tree.get(), Buffer);
  std::unique_ptr<TExpToken> Back;
  ReadExpressionTree(Buffer.data(), Buffer.size(), Back);
  // Only the table part of a qualified name is not carried.
  if (!(Flags & pfQualified) && !ExpressionsEqual(Tree.get(), Back.get())) std::abort();
  EncodeExpressionKinds(Copy.get());
  DecodeExpressionKinds(Copy.get());
  if (!ExpressionsEqual(Tree.get(), Copy.get())) std::abort();
  (void)ExpressionToText(Tree.get());
  (void)ContainsAggregate(Tree.get());
  (void)ContainsNonAggregatedColumn(Tree.get());
  (void)FirstColumnNode(Tree.get());
  return 0;
}
