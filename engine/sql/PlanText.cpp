#include "engine/sql/PlanText.h"

#include <utility>
#include <vector>

#include "engine/expr/ExpressionParser.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/CodePage.h"

namespace peldan {

namespace {

bool IsBreakAfter(char C) {
  return C == ',' || C == '-';
}

template <class Emit>
void WrapOneLine(std::string_view Line, Emit&& Out) {
  bool Emitted = false;
  while (Line.size() > PlanLineWidth) {
    std::size_t Cut = 0;
    for (std::size_t I = 0; I <= PlanLineWidth && I < Line.size(); I = NextCharOffset(Line, I)) {
      if (Line[I] == ' ' && I > 0)
        Cut = I;
      else if (I < PlanLineWidth && IsBreakAfter(Line[I]))
        Cut = I + 1;
    }
    if (Cut == 0) {
      // A run without a break: cut at character 80, never inside a double-byte character.
      std::size_t I = 0;
      while (I < Line.size()) {
        const std::size_t Next = NextCharOffset(Line, I);
        if (Next > PlanLineWidth) break;
        I = Next;
      }
      Cut = I > 0 ? I : NextCharOffset(Line, 0);
    }
    std::string_view Piece = Line.substr(0, Cut);
    while (!Piece.empty() && Piece.back() == ' ') Piece.remove_suffix(1);
    Out(Piece);
    Emitted = true;
    Line.remove_prefix(Cut);
    while (!Line.empty() && Line.front() == ' ') Line.remove_prefix(1);
  }
  if (!Line.empty() || !Emitted) Out(Line);
}

}  // namespace

std::string WrapPlanLine(std::string_view Text) {
  std::string Result;
  bool First = true;
  auto Out = [&](std::string_view Piece) {
    if (!First) Result += "\r\n";
    Result += Piece;
    First = false;
  };
  std::size_t P = 0;
  for (;;) {
    std::size_t E = P;
    while (E < Text.size() && Text[E] != '\r' && Text[E] != '\n') ++E;
    WrapOneLine(Text.substr(P, E - P), Out);
    if (E >= Text.size()) break;
    E += (Text[E] == '\r' && E + 1 < Text.size() && Text[E + 1] == '\n') ? 2 : 1;
    P = E;
  }
  return Result;
}

std::string RedactSQLPasswords(std::string_view SQL) {
  TExpressionParser Lexer;
  Lexer.ErrorCode = PELDAN_SQLPARSE;
  Lexer.SetExpression(SQL);
  const std::string Text = Lexer.GetExpressionText();
  // Byte ranges [first, second) of the texts to hide.
  std::vector<std::pair<std::size_t, std::size_t>> Hidden;
  // The lexer's statement text, with no statement mark set, runs from the start to the end of
  // the token before the current one: the one way to learn a token's place in the text.
  auto EndOfPriorToken = [&] { return Lexer.StatementText().size(); };
  enum { None, AfterEncrypted, AfterWith } State = None;
  try {
    Lexer.NextToken();
    while (!Lexer.TokenIs(tkEnd)) {
      if (State == AfterWith && Lexer.TokenIsString()) {
        const std::size_t Length = Lexer.TokenRawText().size();
        bool Failed = false;
        try {
          Lexer.NextToken();
        } catch (const EPELDANEngineError&) {
          Failed = true;
        }
        const std::size_t End = EndOfPriorToken();
        if (End >= Length) Hidden.emplace_back(End - Length, End);
        if (Failed) break;
        State = None;
        continue;
      }
      if (State == AfterEncrypted && Lexer.IsKeyword("WITH"))
        State = AfterWith;
      else
        State = Lexer.IsKeyword("ENCRYPTED") ? AfterEncrypted : None;
      Lexer.NextToken();
    }
  } catch (const EPELDANEngineError&) {
    // Whatever follows ENCRYPTED WITH is taken for the password when it cannot be read.
    if (State == AfterWith) Hidden.emplace_back(EndOfPriorToken(), Text.size());
  }
  std::string Result;
  std::size_t At = 0;
  for (const auto& [First, Last] : Hidden) {
    if (First < At || Last > Text.size()) continue;
    Result.append(Text, At, First - At);
    if (First == Last || Text[First] != '\'') Result += ' ';
    Result += "'***'";
    At = Last;
  }
  Result.append(Text, At, std::string::npos);
  return Result;
}

}  // namespace peldan
