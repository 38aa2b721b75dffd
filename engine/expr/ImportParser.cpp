/*
 * Moves a cursor through delimited text, one token per NextValue call, and keeps the kind and
 * bounds of the latest token only. ValueText and the errors work from those, so a value must be
 * fetched before the next call. SetLine comes first and resets the state; line breaks are returned
 * as tokens, and the caller reports them through NextLine to keep line and column numbers right.
 */
#include "engine/expr/ImportParser.h"

#include "engine/expr/CharStep.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

// Every pair of Quote made one.
std::string CollapsePairs(std::string_view S, char Quote) {
  // Pairs are taken from the left, so three quotes in a row give two and four give two.
  std::string Out;
  Out.reserve(S.size());
  for (std::size_t I = 0; I < S.size(); ++I) {
    Out += S[I];
    if (S[I] == Quote && I + 1 < S.size() && S[I + 1] == Quote) ++I;
  }
  return Out;
}

}  // namespace

TImportParser::TImportParser(void* Owner) : ParserOwner(Owner) {}

TImportParser::~TImportParser() = default;

void TImportParser::SetLine(std::string_view Text) {
  // At() returns zero past the end, so a zero byte inside the text would look like its end; the
  // view is cut there.
  const std::size_t Zero = Text.find('\0');
  FText = Zero == std::string_view::npos ? Text : Text.substr(0, Zero);
  FPosition = FTokenStart = FTokenEnd = FLineStart = 0;
  FTokenKind = ikEnd;
  FLineNo = 1;
}

void TImportParser::NextLine() {
  ++FLineNo;
  FLineStart = FPosition;
}

uint8_t TImportParser::NextValue() {
  // A blank delimiter is a token of its own, not a blank to skip.
  if (Delimiter != ' ')
    while (At(FPosition) == ' ') ++FPosition;
  FTokenStart = FPosition;
  const char C = At(FPosition);
  if (C == '\'' || C == '"') {
    std::size_t P = FPosition + 1;
    for (;;) {
      const char D = At(P);
      if (D == '\0' || D == '\r' || D == '\n') {
        FPosition = P;  // the message quotes the value as far as it goes
        FTokenKind = C == '\'' ? ikSingleQuoted : ikDoubleQuoted;
        RaiseExpected(std::string_view(&C, 1));
      }
      if (D == C) {
        if (At(P + 1) == C) {
          P += 2;
          continue;
        }
        ++P;
        break;
      }
      P = CharStep(FText, P);
    }
    // The closing quote is consumed, but whatever follows it is left for the next call.
    FPosition = FTokenEnd = P;
    FTokenKind = C == '\'' ? ikSingleQuoted : ikDoubleQuoted;
  } else if (C == '\0') {
    // The position stays put, so further calls keep returning ikEnd.
    FTokenKind = ikEnd;
  } else if (C == Delimiter || C == '\r' || C == '\n') {
    // Two delimiters in a row give two delimiter tokens with no value between them, so the caller
    // has to recognise the empty value.
    ++FPosition;
    FTokenKind = static_cast<uint8_t>(C);
  } else {
    std::size_t P = FPosition;
    while (P < FText.size() && FText[P] != Delimiter && FText[P] != '\r' && FText[P] != '\n')
      P = CharStep(FText, P);
    FPosition = P;
    FTokenKind = ikRawValue;
  }
  return FTokenKind;
}

std::string TImportParser::ValueText() const {
  if (FTokenKind == ikSingleQuoted || FTokenKind == ikDoubleQuoted) {
    const char Quote = FTokenKind == ikSingleQuoted ? '\'' : '"';
    const std::size_t Inner = FTokenStart + 1;
    const std::size_t End = FTokenEnd > Inner ? FTokenEnd - 1 : Inner;
    return CollapsePairs(FText.substr(Inner, End - Inner), Quote);
  }
  // A raw value has no enclosing quote to go by, so doubled quotes of both kinds are reduced.
  return CollapsePairs(CollapsePairs(RawText(), '\''), '"');
}

void TImportParser::Raise(const std::string& Message) const {
  GetEngine().RaiseError(ErrorCode, {.Database = DatabaseName,
                                     .Table = TableName,
                                     .Message = Message,
                                     .Line = static_cast<uint32_t>(FLineNo),
                                     .Column = static_cast<uint32_t>(TokenColumn())});
}

void TImportParser::RaiseExpected(std::string_view What) const {
  const char First = At(FTokenStart);
  if (First == '\0' || First == '\r' || First == '\n')
    Raise("Missing " + std::string(What) + " in " + SourceName);
  Raise("Expected " + std::string(What) + " but instead found " + RawText() + " in " + SourceName);
}

void TImportParser::RaiseInvalidValue() const {
  Raise("Invalid expression " + RawText() + " found " + " in " + SourceName);
}

void TImportParser::RaiseError(std::string_view Message) const {
  Raise(std::string(Message) + " in " + SourceName);
}

}  // namespace peldan
