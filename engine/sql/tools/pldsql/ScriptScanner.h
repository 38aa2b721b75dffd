#pragma once
// Cuts an SQL script into what the shell runs one by one: statements, ended by ";" outside
// quotes, brackets and comments, and directive lines, which start with "." where a statement
// would start.

#include <cstddef>
#include <string>
#include <string_view>

namespace peldan::pldsql {

struct TScriptPiece {
  enum class TKind { Statement, Directive, Blank };
  TKind Kind = TKind::Blank;
  // A statement without its ";" (the blanks and comments after it stay); a directive line
  // without its "." and its line break.
  std::string Text;
  // Where the piece starts in the script, counted from 1.
  int Line = 1;
  int Column = 1;
};

class TScriptScanner {
 public:
  explicit TScriptScanner(std::string_view Script) : FScript(Script) {}
  // False at the end of the script.
  bool Next(TScriptPiece& Piece);

 private:
  char At(std::size_t I) const { return I < FScript.size() ? FScript[I] : '\0'; }
  // Blanks and comments from the position on, copied into Text; counts line breaks.
  void CopyBlanks(std::string& Text);
  int CurrentColumn() const { return static_cast<int>(FPosition - FLineStart) + 1; }

  std::string_view FScript;
  std::size_t FPosition = 0;
  std::size_t FLineStart = 0;
  int FLine = 1;
};

}  // namespace peldan::pldsql
