// Scans arbitrary text statement by statement: every call advances or ends the text, the
// position never passes its end, and every marker of a created parameter became a "?".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/components/PELDANParams.h"

using namespace peldan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view SQL(reinterpret_cast<const char*>(Data), Size);
  TPELDANParams Params(nullptr);
  size_t Position = 0;
  int Line = 1, Column = 1;
  int Parameters = 0;
  while (Position < SQL.size()) {
    const size_t Before = Position;
    int StatementLine = 0, StatementColumn = 0;
    std::string Statement;
    ParseSQL(&Params, SQL, Position, Line, Column, StatementLine, StatementColumn, true, Statement);
    if (Position <= Before || Position > SQL.size() || Column < 1) std::abort();
    size_t Markers = 0;
    for (char C : Statement) Markers += C == '?';
    if (size_t(Params.Count()) > Markers) std::abort();
    Parameters += Params.Count();
  }
  (void)Parameters;
  return 0;
}
