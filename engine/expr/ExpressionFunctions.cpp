// Function calls, CASE and SQL data types of the expression grammar.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

// How a function's arguments are written.
enum class TFunctionForm : uint8_t {
  Aggregate,      // ( add ), flag 1; COUNT may take "*"
  List,           // ( add [ , add ] ), flag 1
  One,            // ( add )
  Two,            // ( add <kw> or , add )
  TwoComma,       // ( add , add )
  Substring,      // ( add FROM or , add [ FOR or , add ] )
  Replace,        // ( add WITH or , add IN or , add )
  Cast,           // ( or AS or , data type )
  Trim,           // ( LEADING|TRAILING|BOTH prim FROM or , add )
  TrimBlank,      // ( add ) with a built-in blank as the character
  Extract,        // ( part FROM or , add )
  Round,          // ( add [ TO or , prim ] )
  OptionalEmpty,  // [ () ]
  Rand,           // [ () | ( add ) | ( RANGE add ) ]
  If,             // ( or THEN or , or ELSE or , or ), predicates allowed
  IfNull,         // ( or THEN or , or ELSE or , or )
  NullIf,         // ( or , or )
  Coalesce,       // ( or { , or } )
  // Handled by ParseCase, which ends at END, so no parentheses are read.
  Case,
  TextSearch,  // ( add IN or , prim )
  OnePrimary,  // ( prim )
};

namespace {
// Marks a keyword whose name does not fix the result type, such as ABS or MAX. It has to differ
// from every type code used in the table.
constexpr uint8_t NoPreset = 0xFF;
}  // namespace

// One spelling of a built-in function: the code it yields, the syntax of its arguments and, where
// the name settles it, the result type. Several spellings may share a code, as CEIL and CEILING
// do.
struct TFunctionKeyword {
  std::string_view Name;
  uint8_t Code;
  TFunctionForm Form;
  std::string_view Keyword;  // the word of the Two form
  // Type, SubType and Size are applied together, and only when Type is not NoPreset. UPPER and the
  // like preset dtString with size 0, so the parser leaves their length open.
  uint8_t Type = NoPreset;
  uint8_t SubType = 0;
  int32_t Size = 0;
};

namespace {

// Sorted by name for the binary search.
constexpr TFunctionKeyword FunctionKeywords[] = {
    {"ABS", fnAbs, TFunctionForm::One, {}},
    {"ACOS", fnAcos, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"ALLTRIM", fnAllTrim, TFunctionForm::TrimBlank, {}, dtString},
    {"ASIN", fnAsin, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"ATAN", fnAtan, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"ATAN2", fnAtan2, TFunctionForm::TwoComma, {}, dtFloat, 0, 8},
    {"AVG", fnAvg, TFunctionForm::Aggregate, {}},
    {"CASE", fnCase, TFunctionForm::Case, {}},
    {"CAST", fnCast, TFunctionForm::Cast, {}},
    {"CEIL", fnCeiling, TFunctionForm::One, {}, dtLargeInt, 0, 8},
    {"CEILING", fnCeiling, TFunctionForm::One, {}, dtLargeInt, 0, 8},
    {"COALESCE", fnCoalesce, TFunctionForm::Coalesce, {}},
    {"CONCAT", fnConcat, TFunctionForm::Two, "WITH", dtString},
    {"COS", fnCos, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"COT", fnCot, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"COUNT", fnCount, TFunctionForm::Aggregate, {}},
    {"CURRENT_DATE", fnCurrentDate, TFunctionForm::OptionalEmpty, {}, dtDate, 0, 4},
    {"CURRENT_GUID", fnCurrentGuid, TFunctionForm::OptionalEmpty, {}, dtString, 0, 39},
    {"CURRENT_TIME", fnCurrentTime, TFunctionForm::OptionalEmpty, {}, dtTime, 0, 4},
    {"CURRENT_TIMESTAMP", fnCurrentTimestamp, TFunctionForm::OptionalEmpty, {}, dtTimestamp, 0, 8},
    {"DAYSFROMMSECS", fnYearsFromMSecs + 1, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"DEGREES", fnDegrees, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"EXP", fnExp, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"EXTRACT", fnExtractYear, TFunctionForm::Extract, {}, dtInteger, 0, 4},
    {"FLOOR", fnFloor, TFunctionForm::One, {}, dtLargeInt, 0, 8},
    {"HOURSFROMMSECS", fnYearsFromMSecs + 2, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"IDENT_CURRENT", fnIdentCurrent, TFunctionForm::OnePrimary, {}, dtInteger, 0, 4},
    {"IF", fnIf, TFunctionForm::If, {}},
    {"IFNULL", fnIfNull, TFunctionForm::IfNull, {}},
    {"LASTAUTOINC", fnLastAutoInc, TFunctionForm::OnePrimary, {}, dtInteger, 0, 4},
    {"LCASE", fnLower, TFunctionForm::One, {}, dtString},
    {"LEFT", fnLeft, TFunctionForm::Two, "FOR", dtString},
    {"LENGTH", fnLength, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"LIST", fnList, TFunctionForm::List, {}},
    {"LOG", fnLog, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"LOG10", fnLog10, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"LOWER", fnLower, TFunctionForm::One, {}, dtString},
    {"LTRIM", fnLTrim, TFunctionForm::TrimBlank, {}, dtString},
    {"MAX", fnMax, TFunctionForm::Aggregate, {}},
    {"MIN", fnMin, TFunctionForm::Aggregate, {}},
    {"MINSFROMMSECS", fnYearsFromMSecs + 3, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"MOD", fnMod, TFunctionForm::TwoComma, {}},
    {"MSECSFROMMSECS", fnMSecsFromMSecs, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"NULLIF", fnNullIf, TFunctionForm::NullIf, {}},
    {"OCCURS", fnOccurs, TFunctionForm::Two, "IN", dtInteger, 0, 4},
    {"PI", fnPi, TFunctionForm::OptionalEmpty, {}, dtFloat, 0, 8},
    {"POS", fnPosition, TFunctionForm::Two, "IN", dtInteger, 0, 4},
    {"POSITION", fnPosition, TFunctionForm::Two, "IN", dtInteger, 0, 4},
    {"POWER", fnPower, TFunctionForm::Two, "TO", dtFloat, 0, 8},
    {"RADIANS", fnRadians, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"RAND", fnRand, TFunctionForm::Rand, {}, dtFloat, 0, 8},
    {"REPEAT", fnRepeat, TFunctionForm::Two, "FOR", dtString},
    {"REPLACE", fnReplace, TFunctionForm::Replace, {}, dtString},
    {"RIGHT", fnRight, TFunctionForm::Two, "FOR", dtString},
    {"ROUND", fnRound, TFunctionForm::Round, {}},
    {"RTRIM", fnRTrim, TFunctionForm::TrimBlank, {}, dtString},
    {"RUNSUM", fnRunSum, TFunctionForm::Aggregate, {}},
    {"SECSFROMMSECS", fnYearsFromMSecs + 4, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"SIGN", fnSign, TFunctionForm::One, {}, dtInteger, 0, 4},
    {"SIN", fnSin, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"SQRT", fnSqrt, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"STDDEV", fnStdDev, TFunctionForm::Aggregate, {}},
    {"SUBSTRING", fnSubstring, TFunctionForm::Substring, {}, dtString},
    {"SUM", fnSum, TFunctionForm::Aggregate, {}},
    {"TAN", fnTan, TFunctionForm::One, {}, dtFloat, 0, 8},
    {"TEXTOCCURS", fnTextOccurs, TFunctionForm::TextSearch, {}, dtWord, 0, 2},
    {"TEXTSEARCH", fnTextSearch, TFunctionForm::TextSearch, {}, dtBoolean, 0, 2},
    {"TRIM", fnAllTrim, TFunctionForm::Trim, {}, dtString},
    {"TRUNC", fnTruncate, TFunctionForm::Round, {}},
    {"TRUNCATE", fnTruncate, TFunctionForm::Round, {}},
    {"UCASE", fnUpper, TFunctionForm::One, {}, dtString},
    {"UPPER", fnUpper, TFunctionForm::One, {}, dtString},
    {"YEARSFROMMSECS", fnYearsFromMSecs, TFunctionForm::One, {}, dtInteger, 0, 4},
};

// The index in this list is added to fnExtractYear to get the function code, so the order must
// follow the codes: HOUR, at index 6, becomes fnExtractYear + 6.
constexpr std::array<std::string_view, 10> ExtractParts = {
    "YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
    "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

struct TTypeKeyword {
  std::string_view Name;
  uint8_t Type;
  uint8_t SubType;
  // With Size the parenthesised length is mandatory, with PrecisionScale the parentheses may be
  // left out, and with NoArgs nothing is read after the name.
  enum { NoArgs, PrecisionScale, Size } Args;
};

// Sorted by name for the same binary search. Different spellings may lead to one type, as DECIMAL
// and NUMERIC do, and the subtype separates CHAR from VARCHAR, which share dtString.
constexpr TTypeKeyword TypeKeywords[] = {
    {"AUTOINC", dtInteger, stAutoInc, TTypeKeyword::NoArgs},
    {"BINARY", dtBytes, 0, TTypeKeyword::Size},
    {"BIT", dtBoolean, 0, TTypeKeyword::NoArgs},
    {"BLOB", dtBlob, 0, TTypeKeyword::NoArgs},
    {"BOOL", dtBoolean, 0, TTypeKeyword::NoArgs},
    {"BOOLEAN", dtBoolean, 0, TTypeKeyword::NoArgs},
    {"BYTES", dtBytes, 0, TTypeKeyword::Size},
    {"CHAR", dtString, stFixedChar, TTypeKeyword::Size},
    {"CHARACTER", dtString, stFixedChar, TTypeKeyword::Size},
    {"DATE", dtDate, 0, TTypeKeyword::NoArgs},
    {"DECIMAL", dtBcd, 0, TTypeKeyword::PrecisionScale},
    {"FLOAT", dtFloat, 0, TTypeKeyword::PrecisionScale},
    {"GRAPHIC", dtBlob, stGraphic, TTypeKeyword::NoArgs},
    {"GUID", dtString, stGuid, TTypeKeyword::NoArgs},
    {"INT", dtInteger, 0, TTypeKeyword::NoArgs},
    {"INTEGER", dtInteger, 0, TTypeKeyword::NoArgs},
    {"LARGEINT", dtLargeInt, 0, TTypeKeyword::NoArgs},
    {"LONGVARBINARY", dtBlob, 0, TTypeKeyword::NoArgs},
    {"LONGVARCHAR", dtBlob, stMemo, TTypeKeyword::NoArgs},
    {"MEMO", dtBlob, stMemo, TTypeKeyword::NoArgs},
    {"MONEY", dtFloat, stCurrency, TTypeKeyword::NoArgs},
    {"NUMERIC", dtBcd, 0, TTypeKeyword::PrecisionScale},
    {"SMALLINT", dtSmallInt, 0, TTypeKeyword::NoArgs},
    {"TIME", dtTime, 0, TTypeKeyword::NoArgs},
    {"TIMESTAMP", dtTimestamp, 0, TTypeKeyword::NoArgs},
    {"VARBINARY", dtVarBytes, 0, TTypeKeyword::Size},
    {"VARBYTES", dtVarBytes, 0, TTypeKeyword::Size},
    {"VARCHAR", dtString, 0, TTypeKeyword::Size},
    {"WIDECHAR", dtString, stWideChar, TTypeKeyword::Size},
    {"WORD", dtWord, 0, TTypeKeyword::NoArgs},
};

// The identifier upper-cased when it is plain ASCII; empty otherwise (never a keyword).
std::string AsciiUpperWord(const std::string& S) {
  std::string U;
  U.reserve(S.size());
  for (char C : S) {
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative and
    // pass as ASCII.
    if (static_cast<unsigned char>(C) >= 128) return {};
    U.push_back(C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C);
  }
  return U;
}

// The comparison is strict, so a name entered twice fails the check just as a misplaced one does.
template <class T, std::size_t N>
constexpr bool SortedByName(const T (&Table)[N]) {
  for (std::size_t I = 1; I < N; ++I)
    if (!(Table[I - 1].Name < Table[I].Name)) return false;
  return true;
}
// Checked at compile time, because a row out of order would make the binary search miss names
// without any error.
static_assert(SortedByName(FunctionKeywords) && SortedByName(TypeKeywords));

// The lower bound is merely the first name not below the one sought, so equality is tested as
// well: "ABSX" lands on ACOS and yields null.
template <class T, std::size_t N>
const T* FindByName(const T (&Table)[N], std::string_view Name) {
  auto It = std::lower_bound(std::begin(Table), std::end(Table), Name,
                             [](const T& K, std::string_view W) { return K.Name < W; });
  return It != std::end(Table) && It->Name == Name ? &*It : nullptr;
}

// Takes away the permission for "*" before arguments are parsed. ParseFunction gives it back for
// COUNT's direct argument alone, so it does not carry into a function nested inside COUNT.
constexpr uint8_t WithoutStar(uint8_t Flags) {
  return static_cast<uint8_t>(Flags & ~pfStar);
}

// Accepts just a non-NULL Integer or LargeInt constant. On false, Value is left untouched, so
// callers set it beforehand.
bool IntegerConstant(const TExpToken* Node, int64_t& Value) {
  if (!Node || Node->Category != ecConstant || Node->IsNull) return false;
  if (Node->DataType != dtInteger && Node->DataType != dtLargeInt) return false;
  Value = IntegerFromValue(Node->DataType, Node->Value());
  return true;
}

}  // namespace

// Consumes one token, either the keyword or a comma, which lets LEFT(Name FOR 3) and LEFT(Name, 3)
// build the same tree. Anything else is reported as, for example, "FOR or ,".
void TExpressionParser::MatchKeywordOrComma(std::string_view Keyword) {
  if (IsKeyword(Keyword) || TokenIs(',')) {
    NextToken();
    return;
  }
  RaiseExpected(std::string(Keyword) + " or ,");
}

// The order of the lookups sets the precedence: built-in functions, then TRUE, FALSE and NULL,
// then custom functions, and a column last. A built-in name therefore hides a custom function or
// column spelled the same way.
std::unique_ptr<TExpToken> TExpressionParser::ParseIdentifier(uint8_t Flags) {
  const std::string Word = AsciiUpperWord(TokenText());
  if (const TFunctionKeyword* K = FindByName(FunctionKeywords, Word))
    return ParseFunction(*K, Flags);
  if (Word == "TRUE" || Word == "FALSE" || Word == "NULL") {
    MarkPriorToken();
    auto Node = NewToken();
    Node->Category = ecConstant;
    if (Word == "NULL") {
      // NULL gets no data type or size here, unlike the two boolean words.
      Node->IsNull = 1;
    } else {
      Node->DataType = dtBoolean;
      // A boolean is a 16-bit word holding 1 or 0, the form in which the evaluator reads
      // comparison results.
      Node->SetDataSize(2);
      const uint16_t B = Word == "TRUE" ? 1 : 0;
      std::memcpy(Node->Value(), &B, 2);
    }
    NextToken();
    return Node;
  }
  // The token is looked up as written rather than through Word, which is empty for a name with
  // non-ASCII characters.
  if (const TFunctionDefinition* F = GetEngine().FindCustomFunction(TokenText()))
    return ParseCustomFunction(*F, Flags);
  return ParseColumn(Flags);
}

std::unique_ptr<TExpToken> TExpressionParser::ParseFunction(const TFunctionKeyword& K,
                                                            uint8_t Flags) {
  // Aggregates and LIST are refused where the caller has not allowed them, before any token is
  // consumed.
  if ((K.Form == TFunctionForm::Aggregate || K.Form == TFunctionForm::List) &&
      !(Flags & pfAggregates))
    RaiseInvalidExpression();
  MarkPriorToken();
  auto Node = NewToken();
  Node->Category = ecFunction;
  Node->Code = K.Code;
  // The presets come from the table first; TRIM and EXTRACT below then replace only the code, and
  // CAST sets its type in ParseDataType.
  if (K.Type != NoPreset) {
    Node->DataType = K.Type;
    Node->SubType = K.SubType;
    Node->SetDataSize(K.Size);
  }
  NextToken();
  const uint8_t Arg = WithoutStar(Flags);
  auto Add = [&](std::unique_ptr<TExpToken> A) { AddArgument(*Node, std::move(A)); };
  switch (K.Form) {
    case TFunctionForm::Aggregate:
      MatchChar('(');
      Add(ParseAdditiveExpression(K.Code == fnCount ? Arg | pfStar : Arg));
      break;
    case TFunctionForm::List:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      if (SkipChar(',')) Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::One:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::Two:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      MatchKeywordOrComma(K.Keyword);
      Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::TwoComma:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      MatchChar(',');
      Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::Substring:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      MatchKeywordOrComma("FROM");
      Add(ParseAdditiveExpression(Arg));
      if (IsKeyword("FOR") || TokenIs(',')) {
        NextToken();
        Add(ParseAdditiveExpression(Arg));
      }
      break;
    case TFunctionForm::Replace:
      MatchChar('(');
      // Arguments keep the order in which they are written: REPLACE('a' WITH 'b' IN Name) stores
      // Name as argument 2, not 0.
      Add(ParseAdditiveExpression(Arg));
      MatchKeywordOrComma("WITH");
      Add(ParseAdditiveExpression(Arg));
      MatchKeywordOrComma("IN");
      Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::Cast:
      MatchChar('(');
      // The operand has to take argument 0 first, since ParseDataType puts the length or precision
      // in slot 1 and the scale in slot 2.
      Add(ParseOrExpression(Arg));
      MatchKeywordOrComma("AS");
      ParseDataType(*Node, Arg, false);
      break;
    case TFunctionForm::Trim:
      MatchChar('(');
      // LEADING and TRAILING switch the code, while BOTH keeps fnAllTrim from the table. One of
      // the three words is required, and the character to trim becomes argument 0, ahead of the
      // text.
      if (IsKeyword("LEADING"))
        Node->Code = fnLTrim;
      else if (IsKeyword("TRAILING"))
        Node->Code = fnRTrim;
      else if (!IsKeyword("BOTH"))
        RaiseExpected("LEADING, TRAILING, or BOTH");
      NextToken();
      Add(ParsePrimary(Arg));
      MatchKeywordOrComma("FROM");
      Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::TrimBlank: {
      // A blank constant is supplied as argument 0, so LTRIM(Name) gets the same argument layout
      // as TRIM(LEADING ' ' FROM Name) and both share fnLTrim. Its size of 2 covers the blank and
      // the terminating zero.
      auto Blank = std::make_unique<TExpToken>();
      Blank->Category = ecConstant;
      Blank->Text = "' '";
      Blank->DataType = dtString;
      Blank->SetDataSize(2);
      Blank->Value()[0] = ' ';
      Blank->Line = Node->Line;
      Blank->Column = Node->Column;
      Blank->Owner = CurrentQuery;
      Add(std::move(Blank));
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      break;
    }
    case TFunctionForm::Extract: {
      MatchChar('(');
      // A token that is not an identifier gives an empty part, which is not in the list and so
      // ends in the same error as an unknown word.
      const std::string Part = TokenIs(tkIdentifier) ? AsciiUpperWord(TokenText()) : std::string();
      auto It = std::find(ExtractParts.begin(), ExtractParts.end(), Part);
      if (It == ExtractParts.end())
        RaiseExpected(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
      Node->Code = static_cast<uint8_t>(fnExtractYear + (It - ExtractParts.begin()));
      NextToken();
      MatchKeywordOrComma("FROM");
      Add(ParseAdditiveExpression(Arg));
      break;
    }
    case TFunctionForm::Round:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      // The number of places is optional and is parsed as a primary, so after ROUND(x, a the next
      // token must be the closing parenthesis; a bare a + b is rejected there.
      if (IsKeyword("TO") || TokenIs(',')) {
        NextToken();
        Add(ParsePrimary(Arg));
      }
      break;
    case TFunctionForm::OptionalEmpty:
      // PI and PI() are equal. The return skips the shared closing parenthesis below, which here
      // was either consumed already or never opened.
      if (SkipChar('(')) MatchChar(')');
      return Node;
    case TFunctionForm::Rand:
      if (!SkipChar('(')) return Node;
      if (SkipChar(')')) return Node;
      // The word RANGE is passed over and leaves no mark in the tree, so RAND(RANGE 10) and
      // RAND(10) give the same node. RAND without an argument has returned by now.
      if (IsKeyword("RANGE")) NextToken();
      Add(ParseAdditiveExpression(Arg));
      break;
    case TFunctionForm::If:
    case TFunctionForm::IfNull: {
      // IF allows predicates in all three of its parts, not just the condition. IFNULL shares the
      // syntax but takes them only if the caller's flags already did.
      const uint8_t Part =
          K.Form == TFunctionForm::If ? static_cast<uint8_t>(Arg | pfPredicates) : Arg;
      MatchChar('(');
      Add(ParseOrExpression(Part));
      MatchKeywordOrComma("THEN");
      Add(ParseOrExpression(Part));
      MatchKeywordOrComma("ELSE");
      Add(ParseOrExpression(Part));
      break;
    }
    case TFunctionForm::NullIf:
      MatchChar('(');
      Add(ParseOrExpression(Arg));
      MatchChar(',');
      Add(ParseOrExpression(Arg));
      break;
    case TFunctionForm::Coalesce:
      MatchChar('(');
      // At least one argument is required, since the first is parsed before a comma is looked for.
      do {
        Add(ParseOrExpression(Arg));
      } while (SkipChar(','));
      break;
    case TFunctionForm::Case:
      return ParseCase(std::move(Node), Arg);
    case TFunctionForm::TextSearch:
      MatchChar('(');
      Add(ParseAdditiveExpression(Arg));
      MatchKeywordOrComma("IN");
      Add(ParsePrimary(Arg));
      break;
    case TFunctionForm::OnePrimary:
      MatchChar('(');
      Add(ParsePrimary(Arg));
      break;
  }
  // Closes every form that left the switch by break; the forms that return early deal with their
  // own ending.
  MatchChar(')');
  return Node;
}

// The node records the function's code and result type but not the definition itself, which
// EvaluateCustomFunction looks up again by the node's text.
std::unique_ptr<TExpToken> TExpressionParser::ParseCustomFunction(const TFunctionDefinition& F,
                                                                  uint8_t Flags) {
  MarkPriorToken();
  auto Node = NewToken();
  Node->Category = ecFunction;
  Node->Code = fnCustom;
  Node->DataType = F.ResultType;
  Node->SubType = F.ResultSubType;
  // This is just the size the type implies. At run time the node takes the size of each result the
  // hook delivers.
  Node->SetDataSize(GetDataTypeSize(F.ResultType, F.ResultSubType));
  NextToken();
  MatchChar('(');
  // The definition fixes the number of arguments, up to 64: one too few fails at the missing
  // comma, one too many at the closing parenthesis. A function without parameters still needs its
  // empty parentheses.
  const unsigned Count = std::min<unsigned>(F.ParamCount, 64);
  for (unsigned I = 0; I < Count; ++I) {
    if (I > 0) MatchChar(',');
    AddArgument(*Node, ParseOrExpression(WithoutStar(Flags)));
  }
  MatchChar(')');
  return Node;
}

// Turns both kinds of CASE into two parallel lists. CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END
// gives the conditions x = 1 and x = 2 and the results 'a', 'b' and NULL, so the result list is
// always one longer and its last entry is the ELSE value.
std::unique_ptr<TExpToken> TExpressionParser::ParseCase(std::unique_ptr<TExpToken> Node,
                                                        uint8_t Flags) {
  std::unique_ptr<TExpToken> Operand;
  // Any token but WHEN starts an operand to compare with. The keyword check that follows does not
  // consume WHEN; it guarantees that the loop runs at least once.
  if (!IsKeyword("WHEN")) Operand = ParseOrExpression(Flags);
  ExpectKeyword("WHEN");
  // These nodes match no token of their own, so they borrow the position of the CASE word.
  auto MakeList = [&](uint8_t Code, const char* Text) {
    auto List = std::make_unique<TExpToken>();
    List->Category = ecFunction;
    List->Code = Code;
    List->Text = Text;
    List->Line = Node->Line;
    List->Column = Node->Column;
    List->Owner = CurrentQuery;
    return List;
  };
  auto Whens = MakeList(fnCaseWhen, "WHEN");
  auto Thens = MakeList(fnCaseThen, "THEN");
  while (IsKeyword("WHEN")) {
    NextToken();
    auto Condition = ParseOrExpression(Flags);
    if (Operand) {
      auto Equal = std::make_unique<TExpToken>();
      Equal->Category = ecBinary;
      Equal->Code = opEqual;
      Equal->Text = "=";
      Equal->DataType = dtBoolean;
      Equal->SetDataSize(2);
      Equal->Line = Condition->Line;
      Equal->Column = Condition->Column;
      Equal->Owner = CurrentQuery;
      // Each comparison owns its children, so the operand is copied for every WHEN. The copies are
      // separate subtrees, each with its own value buffer.
      Equal->Left = CloneExpression(Operand.get());
      Equal->Right = std::move(Condition);
      // The comparison is put together by hand instead of through AddArgument, so its nesting
      // depth has to be checked explicitly.
      CheckHeight(*Equal);
      Condition = std::move(Equal);
    }
    AddArgument(*Whens, std::move(Condition));
    ExpectKeyword("THEN");
    NextToken();
    AddArgument(*Thens, ParseOrExpression(Flags));
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    AddArgument(*Thens, ParseOrExpression(Flags));
  } else {
    // Without ELSE an explicit NULL constant is added, which keeps the rule that the result list
    // ends with a default.
    auto Null = std::make_unique<TExpToken>();
    Null->Category = ecConstant;
    Null->Text = "NULL";
    Null->IsNull = 1;
    Null->Line = Node->Line;
    Null->Column = Node->Column;
    Null->Owner = CurrentQuery;
    AddArgument(*Thens, std::move(Null));
  }
  ExpectKeyword("END");
  NextToken();
  // The order is fixed: conditions are argument 0 of the CASE node and results argument 1.
  AddArgument(*Node, std::move(Whens));
  AddArgument(*Node, std::move(Thens));
  return Node;
}

// Quiet covers only an unknown type name: false is returned with no token consumed, so the caller
// can try another reading. Once the name is accepted, a mistake in its parentheses raises an error
// even when Quiet is set.
bool TExpressionParser::ParseDataType(TExpToken& Node, uint8_t Flags, bool Quiet) {
  const TTypeKeyword* T =
      TokenIs(tkIdentifier) ? FindByName(TypeKeywords, AsciiUpperWord(TokenText())) : nullptr;
  if (!T) {
    if (Quiet) return false;
    RaiseExpected("SQL data type");
  }
  Node.DataType = T->Type;
  Node.SubType = T->SubType;
  NextToken();
  // INTEGER IDENTITY and INT IDENTITY become the same type as AUTOINC. The subtype test keeps
  // AUTOINC itself from taking the word.
  if (T->Type == dtInteger && T->SubType == 0 && IsKeyword("IDENTITY")) {
    Node.SubType = stAutoInc;
    NextToken();
  }
  const uint8_t Arg = WithoutStar(Flags);
  // The part goes to a fixed slot, so the height is worked out here: one more than the part's own,
  // checked against the limit before it is attached, and never lowering what the node already has
  // from other arguments.
  auto SetPart = [&](std::size_t Index) {
    auto Part = ParsePrimary(Arg);
    const int Height = Part->ParseHeight + 1;
    if (Height > MaxExpressionHeight)
      RaiseAt("Expression nested too deeply in " + SourceName, FLineNo, TokenColumn());
    Node.SetArgument(Index, std::move(Part));
    Node.ParseHeight = static_cast<uint16_t>(std::max<int>(Node.ParseHeight, Height));
  };
  if (T->Args == TTypeKeyword::Size) {
    MatchChar('(');
    SetPart(1);
    // DECIMAL, DECIMAL(10) and DECIMAL(10, 2) are all accepted, filling no slot, slot 1, or slots
    // 1 and 2.
    MatchChar(')');
  } else if (T->Args == TTypeKeyword::PrecisionScale && SkipChar('(')) {
    SetPart(1);
    if (SkipChar(',')) SetPart(2);
    MatchChar(')');
  }
  // Preset sizes; the verifier checks and settles them.
  int64_t Size = 0, Scale = 0;
  int32_t DataSize = GetDataTypeSize(Node.DataType, Node.SubType);
  // A constant length from 0 to 65535 replaces the type's default size. Strings get a byte more
  // for the terminating zero, so VARCHAR(20) takes 21 bytes and BYTES(20) takes 20. With any other
  // length expression the default stays.
  if (T->Args == TTypeKeyword::Size && IntegerConstant(Node.GetArgument(1), Size) && Size >= 0 &&
      Size < 0x10000)
    DataSize = static_cast<int32_t>(Node.DataType == dtString ? Size + 1 : Size);
  Node.SetDataSize(DataSize);
  // Only the scale is copied to the node, and only if it fits its single byte: DECIMAL(10, 2) sets
  // Scale to 2, while the precision 10 stays in argument 1.
  if (T->Args == TTypeKeyword::PrecisionScale && IntegerConstant(Node.GetArgument(2), Scale) &&
      Scale >= 0 && Scale <= 255)
    Node.Scale = static_cast<uint8_t>(Scale);
  return true;
}

}  // namespace peldan
