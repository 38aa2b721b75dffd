#pragma once
// The lexer and recursive-descent grammar of the expression language, shared by filters,
// default and computed values, custom functions and the SQL engine (which drives the same
// lexer for its statements and calls the grammar for every expression in them).
//
// Text is CP932: a double-byte character is always stepped over whole, so a trail byte that
// looks like "\", "[", "]", "|" or "@" never ends or splits a token. Keywords compare by ASCII
// letters only, whatever the process locale.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/expr/ExpToken.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

class TExpressionOwner;
class TExpressionQuery;
struct TFunctionKeyword;
struct TFunctionDefinition;

// Token kinds; any other kind is the code of a single character ("(" is 40).
inline constexpr uint8_t tkEnd = 0;
inline constexpr uint8_t tkIdentifier = 1;
inline constexpr uint8_t tkBracketName = 2;
inline constexpr uint8_t tkString = 3;
inline constexpr uint8_t tkQuotedName = 4;
inline constexpr uint8_t tkCharCode = 5;
inline constexpr uint8_t tkInteger = 6;
inline constexpr uint8_t tkReal = 7;

// Parse flags: what the calling context allows.
inline constexpr uint8_t pfAggregates = 1;
inline constexpr uint8_t pfStar = 2;
inline constexpr uint8_t pfPredicates = 4;
inline constexpr uint8_t pfParameters = 8;
inline constexpr uint8_t pfSubSelect = 16;
inline constexpr uint8_t pfQualified = 32;
// What a filter allows.
inline constexpr uint8_t FilterParseFlags = pfPredicates;

// Deepest tree (and deepest nesting) the parser builds; text comes from remote clients, so
// neither the parser's recursion nor the walkers after it may go deeper.
inline constexpr int MaxExpressionHeight = 512;

class TExpressionParser {
 public:
  explicit TExpressionParser(TExpressionOwner* Owner = nullptr);
  virtual ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  TExpressionOwner* ParserOwner = nullptr;
  uint16_t ErrorCode = PELDAN_INVALIDFILTER;
  std::string DatabaseName;
  std::string TableName;
  std::string SourceName;
  TExpressionOwner* CurrentQuery = nullptr;

  // ---- setting up
  void SetExpression(std::string_view Text, int32_t StartLine = 1, int32_t StartColumn = 1);
  std::string GetExpressionText() const;

  // ---- reading tokens
  uint8_t NextToken();
  uint8_t TokenKind() const { return FTokenKind; }
  bool TokenIs(int KindOrChar) const { return FTokenKind == KindOrChar; }
  bool TokenIsName() const {
    return FTokenKind == tkIdentifier || FTokenKind == tkBracketName || FTokenKind == tkQuotedName;
  }
  bool TokenIsString() const { return FTokenKind == tkString; }
  bool IsKeyword(std::string_view Word) const;
  bool SkipChar(char C);
  void MatchChar(char C);
  void ExpectToken(char C);
  void ExpectKeyword(std::string_view Word);
  std::string TokenText() const;
  std::string TokenRawText() const;
  std::string PriorTokenRawText() const;
  int32_t TokenLine() const { return FLineNo; }
  int32_t TokenColumn() const;
  int32_t PriorTokenColumn() const;
  void MarkPriorToken();
  void MarkStatementStart() { FStatementMark = FTokenStart; }
  void MarkClauseStart() { FClauseMark = FTokenStart; }
  // The two marks, to put back once a nested statement (a sub-select) has set its own.
  struct TMarks {
    std::size_t Statement = 0;
    std::size_t Clause = 0;
  };
  TMarks GetMarks() const { return {FStatementMark, FClauseMark}; }
  void SetMarks(const TMarks& Marks) {
    FStatementMark = Marks.Statement;
    FClauseMark = Marks.Clause;
  }
  std::string StatementText() const;
  std::string ClauseText() const;
  // A node carrying the prior token's text and position, owned by the current query.
  std::unique_ptr<TExpToken> NewToken() const;

  // ---- errors (each raises the parser's error code and never returns)
  [[noreturn]] void RaiseExpected(std::string_view What, bool UsePrior = false) const;
  [[noreturn]] void RaiseExpectedChar(char C) const;
  [[noreturn]] void RaiseInvalidExpression(bool UsePrior = false) const;
  // Raises at the prior token when the memory meter running on this thread (that of a statement
  // being prepared) has passed its limit. Every node the parser makes checks it first.
  void CheckMemory() const;

  // ---- grammar: each level starts on its first token and leaves on the first token it
  // cannot use; errors free whatever the level had built.
  std::unique_ptr<TExpToken> ParseOrExpression(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseAndExpression(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseNotExpression(uint8_t Flags);
  std::unique_ptr<TExpToken> ParsePredicate(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseAdditiveExpression(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseMultiplicativeExpression(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseUnaryExpression(uint8_t Flags);
  std::unique_ptr<TExpToken> ParsePrimary(uint8_t Flags);
  // Reads an SQL data type into the node's type, sub-type and arguments 1 and 2; with Quiet
  // a word that names no type gives false instead of the error.
  bool ParseDataType(TExpToken& Node, uint8_t Flags, bool Quiet);

 private:
  class TNestingGuard;

  // Lexer helpers.
  char At(std::size_t Pos) const { return Pos < FText.size() ? FText[Pos] : '\0'; }
  bool AtEnd(std::size_t Pos) const { return At(Pos) == '\0'; }
  void StepLineBreak();
  void SkipBlanksAndComments();
  void ScanQuoted(char Quote, uint8_t Kind);
  void ScanBracketName();
  void ScanNumber();
  [[noreturn]] void RaiseAt(std::string Message, int32_t Line, int32_t Column) const;
  [[noreturn]] void RaiseInvalidNode(const TExpToken& Node) const;

  // Grammar helpers (ExpressionFunctions.cpp holds the function forms).
  void CheckHeight(TExpToken& Node) const;
  void RefuseStarOperand(const TExpToken* Operand) const;
  std::unique_ptr<TExpToken> MakeOperator(uint8_t Category, uint8_t Code,
                                          std::unique_ptr<TExpToken> Left);
  std::unique_ptr<TExpToken> ParseInPredicate(std::unique_ptr<TExpToken> Node, uint8_t Flags);
  std::unique_ptr<TExpToken> ParseNumber();
  std::unique_ptr<TExpToken> ParseCharCode();
  std::unique_ptr<TExpToken> ParseColumn(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseIdentifier(uint8_t Flags);
  std::unique_ptr<TExpToken> ParseFunction(const TFunctionKeyword& Keyword, uint8_t Flags);
  std::unique_ptr<TExpToken> ParseCustomFunction(const TFunctionDefinition& Definition,
                                                 uint8_t Flags);
  std::unique_ptr<TExpToken> ParseCase(std::unique_ptr<TExpToken> Node, uint8_t Flags);
  void ParseSubSelect(TExpToken& InNode);
  // Skips Keyword or ","; otherwise the expected error for "<Keyword> or ,".
  void MatchKeywordOrComma(std::string_view Keyword);
  void AddArgument(TExpToken& Node, std::unique_ptr<TExpToken> Argument);

  std::string FText;  // the text up to its first zero byte, then the zero
  std::size_t FPosition = 0;
  std::size_t FTokenStart = 0;
  std::size_t FPriorStart = 0;
  uint8_t FTokenKind = tkEnd;
  std::size_t FTokenEnd = 0;
  std::size_t FStatementMark = 0;
  std::size_t FClauseMark = 0;
  std::size_t FBeforeBlanks = 0;
  int32_t FLineNo = 1;
  std::size_t FLineStart = 0;
  int32_t FPriorLine = 1;
  std::size_t FPriorLineStart = 0;
  int32_t FColumnBase = 1;
  int32_t FPriorColumnBase = 1;
  int FNesting = 0;
};

}  // namespace peldan
