/*
 * Answers two questions about a SQL text with a small tokenizer instead of a parser: which table
 * it works on and what order it asks for. Both entry points first run Tokenize, which ends at the
 * first semicolon outside quotes and comments, and then pick tokens by their position. A token
 * carries its parenthesis depth, so a keyword inside a subquery isn't taken for one of the outer
 * statement. No state is kept between calls.
 */
#include "engine/components/ProviderSQL.h"

#include <charconv>
#include <vector>

#include "engine/components/DataSet.h"
#include "engine/components/Field.h"
#include "engine/components/TextCase.h"

namespace peldan {

namespace {

// Word is bare text, keywords and numbers included; Name is quoted or bracketed, so it can't act
// as a keyword.
enum class TTokenKind { Word, Name, Literal, Symbol };

struct TToken {
  TTokenKind Kind;
  std::string Text;
  int Depth;  // parentheses around the token
};

bool IsWordChar(unsigned char C) {
  // The dot keeps Orders.Total in one token, and bytes from 128 up keep non-ASCII UTF-8 letters
  // inside their word.
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
         C == '.' || C == '$' || C == '#' || C == '@' || C >= 128;
}

// The tokens of the first statement; comments are skipped, quoted names lose their quotes.
std::vector<TToken> Tokenize(std::string_view S) {
  std::vector<TToken> Out;
  int Depth = 0;
  size_t I = 0;
  while (I < S.size()) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    if (C <= ' ') {
      ++I;
    } else if (S.substr(I, 2) == "--") {
      I = S.find_first_of("\r\n", I);
      if (I == std::string_view::npos) break;
    } else if (S.substr(I, 2) == "/*") {
      // Searching from I + 2 keeps the star of the opening mark from closing the comment too
      // early.
      const size_t E = S.find("*/", I + 2);
      if (E == std::string_view::npos) break;
      I = E + 2;
    } else if (C == '\'' || C == '"' || C == '[') {
      const char Close = C == '[' ? ']' : char(C);
      std::string Text;
      size_t J = I + 1;
      for (; J < S.size(); ++J) {
        if (S[J] != Close) {
          Text += S[J];
        } else if (Close != ']' && J + 1 < S.size() && S[J + 1] == Close) {
          // A doubled quote stands for one: 'it''s' becomes it's. Brackets have no such escape.
          Text += Close;
          ++J;
        } else {
          break;
        }
      }
      Out.push_back({C == '\'' ? TTokenKind::Literal : TTokenKind::Name, Text, Depth});
      // When the closing quote is missing, J is at the end of the text, so this ends the loop with
      // the rest kept as one token.
      I = J + 1;
    } else if (IsWordChar(C)) {
      size_t J = I;
      while (J < S.size() && IsWordChar(static_cast<unsigned char>(S[J]))) ++J;
      Out.push_back({TTokenKind::Word, std::string(S.substr(I, J - I)), Depth});
      I = J;
    } else {
      if (C == ';') break;
      if (C == '(') ++Depth;
      // The opening parenthesis is counted before it is stored and the closing one after, so both
      // carry the inner depth: in (a) all three tokens have depth 1.
      Out.push_back({TTokenKind::Symbol, std::string(1, char(C)), Depth});
      if (C == ')' && Depth > 0) --Depth;
      ++I;
    }
  }
  return Out;
}

bool IsKeyword(const TToken& T, std::string_view Word) {
  return T.Kind == TTokenKind::Word && SameTextAscii(T.Text, Word);
}

bool IsName(const TToken& T) {
  return T.Kind == TTokenKind::Word || T.Kind == TTokenKind::Name;
}

// A qualified name keeps its last part.
std::string Unqualified(const TToken& T) {
  // A dot inside quotes belongs to the name, so only bare words are split: Orders.Total gives
  // Total.
  if (T.Kind != TTokenKind::Word) return T.Text;
  const size_t Dot = T.Text.rfind('.');
  return Dot == std::string::npos ? T.Text : T.Text.substr(Dot + 1);
}

// The outermost token at or after From that is the keyword; Tokens.size() when none.
size_t FindTopKeyword(const std::vector<TToken>& Tokens, size_t From, std::string_view Word) {
  for (size_t I = From; I < Tokens.size(); ++I)
    if (Tokens[I].Depth == 0 && IsKeyword(Tokens[I], Word)) return I;
  return Tokens.size();
}

// Marks where the table list stops, so that the comma in FROM a ORDER BY x, y isn't read as a
// second table.
bool EndsFromClause(const TToken& T) {
  static constexpr std::string_view Words[] = {
      "WHERE", "GROUP", "ORDER",  "HAVING",    "UNION",          "INTERSECT",        "EXCEPT",
      "INTO",  "TOP",   "LOCALE", "ENCRYPTED", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS"};
  for (std::string_view W : Words)
    if (IsKeyword(T, W)) return true;
  return false;
}

}  // namespace

std::string GetTableNameFromSQL(std::string_view SQL) {
  const std::vector<TToken> T = Tokenize(SQL);
  if (T.empty()) return {};
  size_t At = T.size();
  if (IsKeyword(T[0], "SELECT")) {
    // The depth test makes SELECT (SELECT Max(x) FROM b) FROM a find table a. Without an outer
    // FROM, At passes the end and the next line returns empty.
    At = FindTopKeyword(T, 1, "FROM") + 1;
    if (At >= T.size() || !IsName(T[At])) return {};
    // A second table, by comma or JOIN, makes the answer ambiguous.
    for (size_t I = At + 1; I < T.size() && !(T[I].Depth == 0 && EndsFromClause(T[I])); ++I)
      if (T[I].Depth == 0 && (T[I].Text == "," || IsKeyword(T[I], "JOIN"))) return {};
  } else if (IsKeyword(T[0], "UPDATE")) {
    At = 1;
  } else if ((IsKeyword(T[0], "INSERT") || IsKeyword(T[0], "DELETE")) && T.size() > 1 &&
             (IsKeyword(T[1], "INTO") || IsKeyword(T[1], "FROM"))) {
    At = 2;
  }
  // Statements of other kinds leave At at T.size() and get their empty answer here.
  if (At >= T.size() || !IsName(T[At])) return {};
  return T[At].Text;
}

std::unique_ptr<TIndexDef> GetIndexForOrderBy(std::string_view SQL, TDataSet& DataSet) {
  const std::vector<TToken> T = Tokenize(SQL);
  const size_t Order = FindTopKeyword(T, 0, "ORDER");
  if (Order + 1 >= T.size() || !IsKeyword(T[Order + 1], "BY")) return nullptr;
  std::string Fields, DescFields;
  auto Append = [](std::string& List, const std::string& Name) {
    if (!List.empty()) List += ';';
    List += Name;
  };
  size_t I = Order + 2;
  while (I < T.size() && IsName(T[I])) {
    std::string Name = Unqualified(T[I]);
    int Number = 0;
    const auto [End, Error] = std::from_chars(Name.data(), Name.data() + Name.size(), Number);
    // Only a bare word that is a number to its last character is a column position, counted from
    // 1: ORDER BY 2 takes Fields()[1]. A quoted "2" stays a name.
    if (T[I].Kind == TTokenKind::Word && Error == std::errc() && End == Name.data() + Name.size()) {
      if (Number < 1 || Number > DataSet.FieldCount()) return nullptr;
      Name = DataSet.Fields()[Number - 1]->FieldName();
    }
    Append(Fields, Name);
    ++I;
    // Reads the words after a column: a DESC, b gives Fields "a;b" and DescFields "a". An unknown
    // word ends the whole list, keeping the columns read so far.
    while (I < T.size() && T[I].Kind == TTokenKind::Word && T[I].Text != ",") {
      if (IsKeyword(T[I], "DESC") || IsKeyword(T[I], "DESCENDING"))
        Append(DescFields, Name);
      else if (!IsKeyword(T[I], "ASC") && !IsKeyword(T[I], "ASCENDING") &&
               !IsKeyword(T[I], "NOCASE"))
        break;
      ++I;
    }
    if (I >= T.size() || T[I].Text != ",") break;
    ++I;
  }
  if (Fields.empty()) return nullptr;
  auto Result = std::make_unique<TIndexDef>();
  Result->SetFields(Fields);
  Result->SetDescFields(DescFields);
  return Result;
}

}  // namespace peldan
