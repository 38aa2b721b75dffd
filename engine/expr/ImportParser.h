#pragma once
// Cuts one line of a delimited text file into values for the table import: quoted values
// (single or double quotes, a doubled quote standing for one), raw values up to the
// delimiter or the end of the line, and the delimiters and line ends as tokens of their own.
// CP932 characters are stepped over whole, so a trail byte equal to the delimiter never ends
// a value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/EngineErrors.h"

namespace peldan {

// Token kinds besides the code of a single character (delimiter, CR, LF).
inline constexpr uint8_t ikEnd = 0;
inline constexpr uint8_t ikRawValue = 1;
inline constexpr uint8_t ikSingleQuoted = 3;
inline constexpr uint8_t ikDoubleQuoted = 4;

class TImportParser {
 public:
  explicit TImportParser(void* Owner = nullptr);
  virtual ~TImportParser();

  void* ParserOwner = nullptr;
  char Delimiter = ',';
  uint16_t ErrorCode = PELDAN_IMPORTERROR;
  std::string DatabaseName;
  std::string TableName;
  std::string SourceName;

  // Starts on a new text; the text belongs to the caller and must outlive the parsing.
  void SetLine(std::string_view Text);
  // After the caller consumed a line break.
  void NextLine();
  uint8_t NextValue();
  uint8_t TokenKind() const { return FTokenKind; }
  bool TokenIs(int KindOrChar) const { return FTokenKind == KindOrChar; }
  std::string ValueText() const;
  int32_t LineNo() const { return FLineNo; }
  int32_t TokenColumn() const { return static_cast<int32_t>(FTokenStart - FLineStart) + 1; }

  [[noreturn]] void RaiseExpected(std::string_view What) const;
  [[noreturn]] void RaiseInvalidValue() const;
  [[noreturn]] void RaiseError(std::string_view Message) const;

 private:
  char At(std::size_t Pos) const { return Pos < FText.size() ? FText[Pos] : '\0'; }
  std::string RawText() const {
    return std::string(FText.substr(FTokenStart, FPosition - FTokenStart));
  }
  [[noreturn]] void Raise(const std::string& Message) const;

  std::string_view FText;  // up to its first zero byte
  std::size_t FPosition = 0;
  std::size_t FTokenStart = 0;
  std::size_t FTokenEnd = 0;
  uint8_t FTokenKind = ikEnd;
  int32_t FLineNo = 1;
  std::size_t FLineStart = 0;
};

}  // namespace peldan
