// Parses random text as a filter condition over a table of edge values, prepares it with
// constant folding and checks that the prepared tree selects exactly the rows the verified
// tree selects; the first byte picks the folding options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/expr/tests/FoldTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  using namespace peldan::exprtest;
  if (Size < 1 || Size > 4096) return 0;
  static TFoldTable Table;
  const bool CaseInsensitive = Data[0] & 1;
  const bool NoPartialCompare = Data[0] & 2;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  std::unique_ptr<TExpToken> Tree, Folded;
  try {
    Tree = Table.Condition(Text);
    Folded = Table.Fold(*Tree, CaseInsensitive, NoPartialCompare);
  } catch (const EPELDANEngineError&) {
    return 0;
  }
  if (!Folded) std::abort();
  std::string Want, Got;
  try {
    Want = Table.Selected(*Tree);
  } catch (const EPELDANEngineError&) {
    return 0;
  }
  Got = Table.Selected(*Folded);
  // The filter conventions (a trailing "*", the case option) are meant to select differently.
  if (!CaseInsensitive && NoPartialCompare && Got != Want) std::abort();
  return 0;
}
