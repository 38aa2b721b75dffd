// The lexer half of the expression parser: tokens, positions, marks and the three errors.
#include "engine/expr/ExpressionParser.h"

#include <algorithm>

#include "engine/expr/CharStep.h"
#include "engine/expr/ExpressionOwner.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/MemoryMeter.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

// The cast keeps bytes of 128 and up from turning negative. Zero is left out because it ends the
// text, so a skip over blanks can't run past the terminator.
bool IsBlank(char C) {
  const auto B = static_cast<unsigned char>(C);
  return B >= 1 && B <= 32;
}

char AsciiUpper(char C) {
  return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

// Every pair of Quote made one, the pairs found from the end.
void CollapsePairs(std::string& S, char Quote) {
  if (S.size() < 2) return;
  for (std::size_t I = S.size() - 1; I >= 1;) {
    if (S[I] == Quote && S[I - 1] == Quote) {
      S.erase(I, 1);
      if (I < 2) break;
      I -= 2;
    } else {
      --I;
    }
  }
}

}  // namespace

// CurrentQuery starts out equal to ParserOwner, and it is CurrentQuery that NewToken writes into
// each node as its owner.
TExpressionParser::TExpressionParser(TExpressionOwner* Owner)
    : ParserOwner(Owner), CurrentQuery(Owner) {
  // The text holds its terminator even before SetExpression is called; GetExpressionText subtracts
  // one from the size and would wrap on an empty string.
  FText.assign(1, '\0');
}

TExpressionParser::~TExpressionParser() = default;

// Loads new text and resets all positions and marks, but reads no token: the kind stays tkEnd
// until NextToken is called. StartLine and StartColumn place the text inside a larger one, so
// errors give positions in that larger text.
void TExpressionParser::SetExpression(std::string_view Text, int32_t StartLine,
                                      int32_t StartColumn) {
  // The scanner takes a zero byte as the end, so anything after the first one is dropped here.
  const std::size_t Zero = Text.find('\0');
  if (Zero != std::string_view::npos) Text = Text.substr(0, Zero);
  FText.assign(Text);
  FText.push_back('\0');
  FPosition = FTokenStart = FTokenEnd = FLineStart = 0;
  FPriorStart = FPriorLineStart = FStatementMark = FClauseMark = FBeforeBlanks = 0;
  FTokenKind = tkEnd;
  FLineNo = FPriorLine = StartLine;
  FColumnBase = FPriorColumnBase = StartColumn;
  FNesting = 0;
}

std::string TExpressionParser::GetExpressionText() const {
  return FText.substr(0, FText.size() - 1);
}

void TExpressionParser::StepLineBreak() {
  const char C = At(FPosition);
  ++FPosition;
  // CR LF counts as one line break, while a lone CR or a lone LF counts as one each.
  if (C == '\r' && At(FPosition) == '\n') ++FPosition;
  ++FLineNo;
  // The starting column applies only to the first line; on later ones the first byte is column 1.
  FColumnBase = 1;
  FLineStart = FPosition;
}

void TExpressionParser::SkipBlanksAndComments() {
  for (;;) {
    const char C = At(FPosition);
    if (C == '\n' || C == '\r') {
      StepLineBreak();
    } else if (IsBlank(C)) {
      ++FPosition;
    } else if (C == '-' && At(FPosition + 1) == '-') {
      // Stops in front of the line break, so that the outer loop passes it to StepLineBreak and
      // the line count stays right.
      while (!AtEnd(FPosition) && At(FPosition) != '\n' && At(FPosition) != '\r')
        FPosition = CharStep(FText, FPosition);
    } else if (C == '/' && At(FPosition + 1) == '*') {
      // The place of the opening is kept because line breaks inside the comment move the line
      // fields. If the comment never closes, these values are put back and the error points at its
      // start, not at the end of the text.
      const std::size_t Start = FPosition;
      const int32_t StartLine = FLineNo;
      const std::size_t StartLineStart = FLineStart;
      const int32_t StartBase = FColumnBase;
      FPosition += 2;
      for (;;) {
        const char D = At(FPosition);
        if (D == '\0') {
          FTokenStart = Start;
          FTokenKind = '/';
          FLineNo = StartLine;
          FLineStart = StartLineStart;
          FColumnBase = StartBase;
          RaiseExpectedChar('/');
        }
        if (D == '*' && At(FPosition + 1) == '/') {
          FPosition += 2;
          break;
        }
        if (D == '\n' || D == '\r')
          StepLineBreak();
        else
          FPosition = CharStep(FText, FPosition);
      }
    } else {
      return;
    }
  }
}

// Expects FPosition on the opening quote. A doubled quote stays in the token as two characters, to
// be reduced later by TokenText, and a line break before the closing quote is an error, so a
// quoted token never spans lines.
void TExpressionParser::ScanQuoted(char Quote, uint8_t Kind) {
  std::size_t P = FPosition + 1;
  for (;;) {
    const char C = At(P);
    if (C == '\0' || C == '\n' || C == '\r') {
      // The message quotes the token as read so far, less its last byte.
      FPosition = std::max(FTokenStart, P - 1);
      FTokenKind = Kind;
      RaiseExpectedChar(Quote);
    }
    if (C == Quote) {
      if (At(P + 1) == Quote) {
        P += 2;
        continue;
      }
      ++P;
      break;
    }
    P = CharStep(FText, P);
  }
  FPosition = FTokenEnd = P;
  FTokenKind = Kind;
}

void TExpressionParser::ScanBracketName() {
  std::size_t P = FPosition + 1;
  for (;;) {
    const char C = At(P);
    if (C == '\0' || C == '\n' || C == '\r') {
      FPosition = std::max(FTokenStart, P - 1);
      FTokenKind = tkBracketName;
      RaiseExpectedChar(']');
    }
    // Unlike a quote, a doubled bracket is no escape: the first one closes the name.
    if (C == ']') {
      ++P;
      break;
    }
    P = CharStep(FText, P);
  }
  FPosition = FTokenEnd = P;
  FTokenKind = tkBracketName;
}

void TExpressionParser::ScanNumber() {
  for (;;) {
    const char C = At(FPosition);
    if (IsDigitChar(C)) {
      ++FPosition;
    } else if (C == '.' || C == 'E' || C == 'e') {
      FTokenKind = tkReal;
      // The form is not checked here: digits, dots and E are taken in whatever order they come,
      // and a dot or an E makes the token a tkReal.
      ++FPosition;
    } else if ((C == '+' || C == '-') && (At(FPosition - 1) == 'E' || At(FPosition - 1) == 'e')) {
      FTokenKind = tkReal;
      ++FPosition;
    } else {
      return;
    }
  }
}

uint8_t TExpressionParser::NextToken() {
  // Taken before blanks and comments are skipped, so StatementText and ClauseText end right after
  // the previous token.
  FBeforeBlanks = FPosition;
  SkipBlanksAndComments();
  FTokenStart = FPosition;
  const char C = At(FPosition);
  if (C == '\0') {
    FTokenKind = tkEnd;
  } else if (IsIdentStartChar(C)) {
    FPosition = CharStep(FText, FPosition);
    for (;;) {
      const char D = At(FPosition);
      if (!(IsIdentChar(D) || IsIdentSymbolChar(D))) break;
      FPosition = CharStep(FText, FPosition);
    }
    FTokenKind = tkIdentifier;
  } else if (C == '#') {
    ++FPosition;
    while (IsDigitChar(At(FPosition))) ++FPosition;
    FTokenKind = tkCharCode;
  } else if (C == '\'') {
    ScanQuoted('\'', tkString);
  } else if (C == '"') {
    ScanQuoted('"', tkQuotedName);
  } else if (C == '[') {
    ScanBracketName();
  } else if (IsDigitChar(C)) {
    // Set before the scan, since ScanNumber changes the kind only when it meets a dot or an
    // exponent.
    FTokenKind = tkInteger;
    ScanNumber();
  } else if (C == '.' && IsDigitChar(At(FPosition + 1))) {
    FTokenKind = tkReal;
    ++FPosition;
    ScanNumber();
  } else {
    ++FPosition;
    // Any other character is a token of its own, with its byte value as the kind; SkipChar and
    // ExpectToken compare against that.
    FTokenKind = static_cast<uint8_t>(C);
  }
  return FTokenKind;
}

bool TExpressionParser::IsKeyword(std::string_view Word) const {
  // Quoted and bracketed names never match, so a keyword written that way remains a name.
  if (FTokenKind != tkIdentifier) return false;
  const std::size_t Length = FPosition - FTokenStart;
  if (Length != Word.size()) return false;
  for (std::size_t I = 0; I < Length; ++I)
    if (AsciiUpper(FText[FTokenStart + I]) != AsciiUpper(Word[I])) return false;
  return true;
}

bool TExpressionParser::SkipChar(char C) {
  if (!TokenIs(static_cast<unsigned char>(C))) return false;
  NextToken();
  return true;
}

void TExpressionParser::MatchChar(char C) {
  ExpectToken(C);
  NextToken();
}

void TExpressionParser::ExpectToken(char C) {
  if (!TokenIs(static_cast<unsigned char>(C))) RaiseExpectedChar(C);
}

void TExpressionParser::ExpectKeyword(std::string_view Word) {
  if (!IsKeyword(Word)) RaiseExpected(Word);
}

std::string TExpressionParser::TokenText() const {
  std::string S;
  if (FTokenKind == tkBracketName || FTokenKind == tkString || FTokenKind == tkQuotedName) {
    // FTokenEnd lies just past the closing quote. For 'it''s' at offset 0 it is 7, so five
    // characters from offset 1 are taken, and collapsing the pair gives it's.
    const std::size_t End = FTokenEnd > FTokenStart + 1 ? FTokenEnd - 1 : FTokenStart + 1;
    S = FText.substr(FTokenStart + 1, End - (FTokenStart + 1));
  } else {
    S = TokenRawText();
  }
  if (FTokenKind == tkString) {
    CollapsePairs(S, '\'');
  } else {
    CollapsePairs(S, '"');
    CollapsePairs(S, '\'');
  }
  return S;
}

std::string TExpressionParser::TokenRawText() const {
  return FText.substr(FTokenStart, FPosition - FTokenStart);
}

// Runs from the marked token to the end of the current one, so it is the marked token alone only
// until NextToken moves on.
std::string TExpressionParser::PriorTokenRawText() const {
  return FText.substr(FPriorStart, FPosition - FPriorStart);
}

// Counts bytes from the start of the line: on the first line, offset 4 with a starting column of
// 10 gives 14.
int32_t TExpressionParser::TokenColumn() const {
  return static_cast<int32_t>(FTokenStart - FLineStart) + FColumnBase;
}

int32_t TExpressionParser::PriorTokenColumn() const {
  return static_cast<int32_t>(FPriorStart - FPriorLineStart) + FPriorColumnBase;
}

// Line, line start and column base are saved with the offset, so the position still holds after
// the scanner crosses to another line. Call it before NewToken, which takes the node's text and
// position from this mark.
void TExpressionParser::MarkPriorToken() {
  FPriorStart = FTokenStart;
  FPriorLine = FLineNo;
  FPriorLineStart = FLineStart;
  FPriorColumnBase = FColumnBase;
}

std::string TExpressionParser::StatementText() const {
  if (FBeforeBlanks <= FStatementMark) return {};
  return FText.substr(FStatementMark, FBeforeBlanks - FStatementMark);
}

std::string TExpressionParser::ClauseText() const {
  if (FBeforeBlanks <= FClauseMark) return {};
  std::string S = FText.substr(FClauseMark, FBeforeBlanks - FClauseMark);
  std::erase_if(S, [](char C) { return C == '\r' || C == '\n'; });
  return S;
}

// Runs before each node is allocated, so an expression that grows too large is refused at the
// marked token.
void TExpressionParser::CheckMemory() const {
  if (const TMemoryMeter* Meter = TMemoryMeter::Exceeded())
    RaiseAt(Meter->Refusal("Statement") + " in " + SourceName, FPriorLine, PriorTokenColumn());
}

std::unique_ptr<TExpToken> TExpressionParser::NewToken() const {
  CheckMemory();
  auto Node = std::make_unique<TExpToken>();
  Node->Text = PriorTokenRawText();
  Node->Line = FPriorLine;
  Node->Column = PriorTokenColumn();
  Node->Owner = CurrentQuery;
  return Node;
}

// Callers count on this not returning: several have another raise, or a scanning loop, right after
// the call.
void TExpressionParser::RaiseAt(std::string Message, int32_t Line, int32_t Column) const {
  GetEngine().RaiseError(ErrorCode, {.Database = DatabaseName,
                                     .Table = TableName,
                                     .Message = Message,
                                     .Line = static_cast<uint32_t>(Line),
                                     .Column = static_cast<uint32_t>(Column)});
}

void TExpressionParser::RaiseExpected(std::string_view What, bool UsePrior) const {
  // Tested before UsePrior, so at the end of the text the message is always "Missing", placed at
  // the end.
  if (FTokenKind == tkEnd)
    RaiseAt("Missing " + std::string(What) + " in " + SourceName, FLineNo, TokenColumn());
  if (UsePrior)
    RaiseAt("Expected " + std::string(What) + " but instead found " + PriorTokenRawText() + " in " +
                SourceName,
            FPriorLine, PriorTokenColumn());
  RaiseAt("Expected " + std::string(What) + " but instead found " + TokenRawText() + " in " +
              SourceName,
          FLineNo, TokenColumn());
}

void TExpressionParser::RaiseExpectedChar(char C) const {
  const char First = At(FTokenStart);
  const std::string What(1, C);
  if (FTokenKind == tkEnd || First == '\r' || First == '\n')
    RaiseAt("Missing " + What + " in " + SourceName, FLineNo, TokenColumn());
  RaiseAt("Expected " + What + " but instead found " + TokenRawText() + " in " + SourceName,
          FLineNo, TokenColumn());
}

void TExpressionParser::RaiseInvalidExpression(bool UsePrior) const {
  if (UsePrior)
    RaiseAt("Invalid expression " + PriorTokenRawText() + " found " + " in " + SourceName,
            FPriorLine, PriorTokenColumn());
  RaiseAt("Invalid expression " + TokenRawText() + " found " + " in " + SourceName, FLineNo,
          TokenColumn());
}

// Uses the text and position stored in the node, since the scanner may be well past it by now.
void TExpressionParser::RaiseInvalidNode(const TExpToken& Node) const {
  RaiseAt("Invalid expression " + Node.Text + " found " + " in " + SourceName, Node.Line,
          Node.Column);
}

}  // namespace peldan
