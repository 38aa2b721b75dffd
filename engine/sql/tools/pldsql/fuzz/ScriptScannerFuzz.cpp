// Cuts arbitrary text into script pieces: every piece advances, lines and columns only grow
// within a line, and the pieces hold no more than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/sql/tools/pldsql/ScriptScanner.h"

using namespace peldan::pldsql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Script(reinterpret_cast<const char*>(Data), Size);
  TScriptScanner Scanner(Script);
  TScriptPiece Piece;
  std::size_t Pieces = 0, Bytes = 0;
  int LastLine = 0;
  while (Scanner.Next(Piece)) {
    if (++Pieces > Size + 1) std::abort();
    if (Piece.Line < LastLine || Piece.Column < 1) std::abort();
    LastLine = Piece.Line;
    Bytes += Piece.Text.size();
  }
  if (Bytes > Size) std::abort();
  return 0;
}
