/*
 * Walks the script once from front to back and hands out one piece for each call of Next.
 * FPosition is the only reading position; FLine and FLineStart go along with it and supply the
 * place where a piece starts. Next calls CopyBlanks before it looks at a character and again after
 * a ";", so a ";" or a quote inside a comment is never taken for part of a statement.
 */
#include "engine/sql/tools/pldsql/ScriptScanner.h"

namespace peldan::pldsql {

void TScriptScanner::CopyBlanks(std::string& Text) {
  const std::size_t N = FScript.size();
  while (FPosition < N) {
    const char C = FScript[FPosition];
    // Compared as unsigned, so bytes from 128 up, as in UTF-8 text, don't turn negative and pass
    // for blanks.
    if (static_cast<unsigned char>(C) < 33) {
      Text += C;
      ++FPosition;
      if (C == '\r' || C == '\n') {
        // CR LF is copied whole and counts as one break.
        if (C == '\r' && At(FPosition) == '\n') Text += FScript[FPosition++];
        ++FLine;
        FLineStart = FPosition;
      }
    } else if (C == '-' && At(FPosition + 1) == '-') {
      while (FPosition < N && FScript[FPosition] != '\r' && FScript[FPosition] != '\n')
        Text += FScript[FPosition++];
    } else if (C == '/' && At(FPosition + 1) == '*') {
      const std::size_t End = FScript.find("*/", FPosition + 2);
      const std::size_t Stop = End == std::string_view::npos ? N : End + 2;
      Text.append(FScript.substr(FPosition, Stop - FPosition));
      FPosition = Stop;
    } else {
      return;
    }
  }
}

bool TScriptScanner::Next(TScriptPiece& Piece) {
  const std::size_t N = FScript.size();
  if (FPosition >= N) return false;
  Piece = TScriptPiece{};
  Piece.Line = FLine;
  Piece.Column = CurrentColumn();
  bool HasText = false;
  while (FPosition < N) {
    CopyBlanks(Piece.Text);
    if (FPosition >= N) break;
    const char C = FScript[FPosition];
    // Only a "." in the first column with no statement text before it starts a directive: a line
    // ".5" that continues a SELECT stays in the statement.
    if (!HasText && C == '.' && FPosition == FLineStart) {
      // A directive line; whatever blanks and comments came before it print nothing.
      std::size_t End = FPosition;
      while (End < N && FScript[End] != '\r' && FScript[End] != '\n') ++End;
      Piece.Kind = TScriptPiece::TKind::Directive;
      Piece.Line = FLine;
      Piece.Column = 1;
      Piece.Text.assign(FScript.substr(FPosition + 1, End - FPosition - 1));
      // The line break ends the directive, so the next statement starts on the next line.
      FPosition = End;
      if (FPosition < N) {
        if (FScript[FPosition] == '\r' && At(FPosition + 1) == '\n') ++FPosition;
        ++FPosition;
        ++FLine;
        FLineStart = FPosition;
      }
      return true;
    }
    if (C == ';') {
      ++FPosition;
      // Taking the blanks here keeps a script that ends in ";" and a line break from yielding one
      // more piece.
      CopyBlanks(Piece.Text);
      break;
    }
    HasText = true;
    if (C == '\'' || C == '"') {
      Piece.Text += C;
      ++FPosition;
      while (FPosition < N) {
        const char D = FScript[FPosition++];
        Piece.Text += D;
        if (D != C) continue;
        // A doubled quote stays inside the literal: 'it''s' is read as one.
        if (At(FPosition) == C) {
          Piece.Text += FScript[FPosition++];
          continue;
        }
        break;
      }
    } else if (C == '[') {
      const std::size_t End = FScript.find(']', FPosition + 1);
      const std::size_t Stop = End == std::string_view::npos ? N : End + 1;
      Piece.Text.append(FScript.substr(FPosition, Stop - FPosition));
      FPosition = Stop;
    } else {
      Piece.Text += C;
      ++FPosition;
    }
  }
  // A lone ";" or a piece of comments only comes out as Blank.
  Piece.Kind = HasText ? TScriptPiece::TKind::Statement : TScriptPiece::TKind::Blank;
  return true;
}

}  // namespace peldan::pldsql
