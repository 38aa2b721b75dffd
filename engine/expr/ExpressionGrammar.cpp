// The grammar levels of the expression parser, from OR down to the primaries.
#include <cmath>
#include <cstring>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionOwner.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionQuery.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// The star flag goes to a level's first operand only; operands read after an operator get the
// reduced flags, so a bare * can stand just where an expression begins.
constexpr uint8_t WithoutStar(uint8_t Flags) {
  return static_cast<uint8_t>(Flags & ~pfStar);
}

// A Boolean takes two bytes; EvaluateUnaryOperator reads it back as a word.
void SetBoolean(TExpToken& Node) {
  Node.DataType = dtBoolean;
  Node.SetDataSize(2);
}

// Takes the left operand's type as a starting value. The right operand has no say in the parser,
// so 1 + 2.5 leaves it as dtInteger.
void PresetFrom(TExpToken& Node, const TExpToken& Operand) {
  Node.DataType = Operand.DataType;
  Node.SubType = Operand.SubType;
  Node.SetDataSize(Operand.DataSize());
}

// NUL does not count as a blank, and the cast stops bytes from 128 up from turning negative and
// passing for one where char is signed.
std::string TrimBlanks(std::string S) {
  auto IsBlank = [](char C) { return C != '\0' && static_cast<unsigned char>(C) <= 32; };
  std::size_t B = 0, E = S.size();
  while (B < E && IsBlank(S[B])) ++B;
  while (E > B && IsBlank(S[E - 1])) --E;
  return S.substr(B, E - B);
}

std::string ShortName(const std::string& S) {
  return S.substr(0, CutToByteWidth(S, MaxNodeNameLength));
}

// T must have the exact width of the stored type: int32_t for dtInteger, int64_t for dtLargeInt,
// double for dtFloat.
template <class T>
void SetConstant(TExpToken& Node, uint8_t Type, T Value) {
  Node.Category = ecConstant;
  Node.DataType = Type;
  Node.SetDataSize(sizeof Value);
  std::memcpy(Node.Value(), &Value, sizeof Value);
}

}  // namespace

// Counts nested primaries and sub-selects: every recursion of the grammar passes through one.
class TExpressionParser::TNestingGuard {
 public:
  explicit TNestingGuard(TExpressionParser& Parser) : FParser(Parser) {
    if (++FParser.FNesting > MaxExpressionHeight) {
      // A constructor that throws runs no destructor, so the count is taken back by hand before
      // the error is raised.
      --FParser.FNesting;
      FParser.RaiseAt("Expression nested too deeply in " + FParser.SourceName, FParser.FLineNo,
                      FParser.TokenColumn());
    }
  }
  ~TNestingGuard() { --FParser.FNesting; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TExpressionParser& FParser;
};

// Sets a node's height to one more than its tallest child: heights 3 and 5 give 6. The nesting
// guard does not see a long chain such as A + B + C, which the loops build without recursion while
// its tree grows one level per operator. This check must therefore follow once the operands are
// attached.
void TExpressionParser::CheckHeight(TExpToken& Node) const {
  int Height = 0;
  if (Node.Left) Height = std::max<int>(Height, Node.Left->ParseHeight);
  if (Node.Right) Height = std::max<int>(Height, Node.Right->ParseHeight);
  for (const auto& A : Node.Arguments)
    if (A) Height = std::max<int>(Height, A->ParseHeight);
  if (Height + 1 > MaxExpressionHeight)
    RaiseAt("Expression nested too deeply in " + SourceName, FLineNo, TokenColumn());
  Node.ParseHeight = static_cast<uint16_t>(Height + 1);
}

// Raises the height as arguments arrive instead of scanning them all again, so a long IN list
// costs linear time. The limit is tested before the push, so a refused argument is not attached.
void TExpressionParser::AddArgument(TExpToken& Node, std::unique_ptr<TExpToken> Argument) {
  const int Height = Argument ? Argument->ParseHeight + 1 : 1;
  if (Height > MaxExpressionHeight)
    RaiseAt("Expression nested too deeply in " + SourceName, FLineNo, TokenColumn());
  Node.Arguments.push_back(std::move(Argument));
  if (Height > Node.ParseHeight) Node.ParseHeight = static_cast<uint16_t>(Height);
}

// Catches the qualified T.* too, since ParseColumn also stores that as a column named *.
void TExpressionParser::RefuseStarOperand(const TExpToken* Operand) const {
  if (Operand && Operand->Category == ecColumn && Operand->Name == "*") RaiseInvalidNode(*Operand);
}

// Expects the operator to be the current token and leaves the parser on the one after it. Left is
// null for unary operators and otherwise passes into the node's ownership.
std::unique_ptr<TExpToken> TExpressionParser::MakeOperator(uint8_t Category, uint8_t Code,
                                                           std::unique_ptr<TExpToken> Left) {
  RefuseStarOperand(Left.get());
  MarkPriorToken();
  auto Node = NewToken();
  Node->Category = Category;
  Node->Code = Code;
  Node->Left = std::move(Left);
  NextToken();
  return Node;
}

// The loop groups from the left: A OR B OR C becomes (A OR B) OR C. AND is read one level down and
// so binds tighter.
std::unique_ptr<TExpToken> TExpressionParser::ParseOrExpression(uint8_t Flags) {
  auto Node = ParseAndExpression(Flags);
  while (IsKeyword("OR")) {
    auto Op = MakeOperator(ecBinary, opOr, std::move(Node));
    SetBoolean(*Op);
    Op->Right = ParseAndExpression(WithoutStar(Flags));
    CheckHeight(*Op);
    Node = std::move(Op);
  }
  return Node;
}

std::unique_ptr<TExpToken> TExpressionParser::ParseAndExpression(uint8_t Flags) {
  auto Node = ParseNotExpression(Flags);
  while (IsKeyword("AND")) {
    auto Op = MakeOperator(ecBinary, opAnd, std::move(Node));
    SetBoolean(*Op);
    Op->Right = ParseNotExpression(WithoutStar(Flags));
    CheckHeight(*Op);
    Node = std::move(Op);
  }
  return Node;
}

// NOT covers a whole predicate: NOT A = B means NOT (A = B), while in NOT A AND B it covers A
// alone.
std::unique_ptr<TExpToken> TExpressionParser::ParseNotExpression(uint8_t Flags) {
  if (!IsKeyword("NOT")) return ParsePredicate(Flags);
  auto Op = MakeOperator(ecUnary, opNot, nullptr);
  SetBoolean(*Op);
  Op->Left = ParsePredicate(WithoutStar(Flags));
  CheckHeight(*Op);
  return Op;
}

// Reads at most one comparison or predicate; after A = B a second = stays the current token for
// the caller.
std::unique_ptr<TExpToken> TExpressionParser::ParsePredicate(uint8_t Flags) {
  auto Left = ParseAdditiveExpression(Flags);
  const uint8_t Sub = WithoutStar(Flags);
  std::unique_ptr<TExpToken> Op;
  if (TokenIs('=')) {
    Op = MakeOperator(ecBinary, opEqual, std::move(Left));
  } else if (TokenIs('<') || TokenIs('>')) {
    const bool Less = TokenIs('<');
    Op = MakeOperator(ecBinary, Less ? opLess : opGreater, std::move(Left));
    // Two-character operators arrive as two tokens, the first already taken by MakeOperator. Both
    // < > and > < give opNotEqual, and a following = gives the inclusive form.
    if (TokenIs(Less ? '>' : '<')) {
      Op->Code = opNotEqual;
    } else if (TokenIs('=')) {
      Op->Code = Less ? opLessEqual : opGreaterEqual;
    }
    // A changed code means that a second character was recognised and is still current, so the
    // text is taken again before moving past it.
    if (Op->Code != (Less ? opLess : opGreater)) {
      Op->Text = PriorTokenRawText();
      NextToken();
    }
  }
  if (Op) {
    SetBoolean(*Op);
    Op->Right = ParseAdditiveExpression(Sub);
    CheckHeight(*Op);
    return Op;
  }

  const bool Not = IsKeyword("NOT");
  if (!Not && !IsKeyword("LIKE") && !IsKeyword("BETWEEN") && !IsKeyword("IN") && !IsKeyword("IS"))
    return Left;
  if (!(Flags & pfPredicates)) RaiseInvalidExpression();
  // The left side does not pass through MakeOperator on this path, so * has to be refused here.
  RefuseStarOperand(Left.get());
  MarkPriorToken();
  if (Not) {
    NextToken();
    // IS takes its NOT behind it, so X NOT IS NULL stops here.
    if (!IsKeyword("LIKE") && !IsKeyword("BETWEEN") && !IsKeyword("IN"))
      RaiseExpected("expression");
  }
  if (IsKeyword("IS")) {
    NextToken();
    // IS NULL becomes a plain comparison with a NULL constant. This works because
    // EvaluateComparison lets NULL equal NULL and differ from a value: for X = 5, X IS NOT NULL
    // runs as 5 opNotEqual NULL and gives True.
    uint8_t Code = opEqual;
    if (IsKeyword("NOT")) {
      NextToken();
      if (!IsKeyword("NULL")) RaiseExpected("NULL");
      Code = opNotEqual;
    } else if (!IsKeyword("NULL")) {
      RaiseExpected("NULL or NOT");
    }
    Op = NewToken();
    Op->Category = ecBinary;
    Op->Code = Code;
    SetBoolean(*Op);
    Op->Left = std::move(Left);
    Op->Right = std::make_unique<TExpToken>();
    Op->Right->Category = ecConstant;
    Op->Right->IsNull = 1;
    Op->Right->Line = Op->Line;
    Op->Right->Column = Op->Column;
    Op->Right->Owner = CurrentQuery;
    NextToken();
    CheckHeight(*Op);
    return Op;
  }

  Op = NewToken();  // the keyword, with NOT in front of it as written
  Op->Category = ecExtended;
  SetBoolean(*Op);
  const bool Like = IsKeyword("LIKE"), Between = IsKeyword("BETWEEN");
  NextToken();
  // The tested value is argument 0, and the pattern, bounds or items follow it; SearchInList
  // depends on that order. AddArgument keeps the height, so CheckHeight is not needed.
  AddArgument(*Op, std::move(Left));
  if (Like) {
    Op->Code = Not ? opNotLike : opLike;
    AddArgument(*Op, ParseAdditiveExpression(Sub));
    if (IsKeyword("ESCAPE")) {
      NextToken();
      AddArgument(*Op, ParsePrimary(Sub));
    }
    return Op;
  }
  if (Between) {
    Op->Code = Not ? opNotBetween : opBetween;
    AddArgument(*Op, ParseAdditiveExpression(Sub));
    // Additive expressions stop at AND, so this one belongs to BETWEEN. X BETWEEN 1 AND 5 AND Y
    // takes 1 and 5 here and leaves the second AND to ParseAndExpression.
    ExpectKeyword("AND");
    NextToken();
    AddArgument(*Op, ParseAdditiveExpression(Sub));
    return Op;
  }
  Op->Code = Not ? opNotIn : opIn;
  return ParseInPredicate(std::move(Op), Flags);
}

std::unique_ptr<TExpToken> TExpressionParser::ParseInPredicate(std::unique_ptr<TExpToken> Node,
                                                               uint8_t Flags) {
  MatchChar('(');
  if (IsKeyword("SELECT")) {
    if (!(Flags & pfSubSelect)) RaiseInvalidExpression();
    Node->Code = Node->Code == opNotIn ? opNotInSelect : opInSelect;
    ParseSubSelect(*Node);
  } else {
    do {
      auto Item = ParseAdditiveExpression(WithoutStar(Flags));
      if (Item && Item->Category == ecConstant) Item->FitValueBuffer();
      AddArgument(*Node, std::move(Item));
    } while (SkipChar(','));
  }
  MatchChar(')');
  return Node;
}

// Entered with SELECT still the current token, which is left for ParseStatement. The sub-query
// becomes one column argument of InNode, with the new query as its Owner.
void TExpressionParser::ParseSubSelect(TExpToken& InNode) {
  TNestingGuard Guard(*this);
  const TSubQueryFactory Factory = GetSubQueryFactory();
  if (!Factory) RaiseInvalidExpression();
  MarkPriorToken();
  auto Column = NewToken();
  Column->Category = ecColumn;
  TExpressionQuery* Sub = Factory(ParserOwner, CurrentQuery);
  if (!Sub) RaiseInvalidExpression();
  Column->Owner = Sub;
  TExpressionOwner* const Saved = CurrentQuery;
  // Puts the outer query back when the scope ends, also when ParseStatement throws; later parsing
  // would otherwise go on with the sub-query as CurrentQuery.
  struct TRestore {
    TExpressionOwner*& Slot;
    TExpressionOwner* Value;
    ~TRestore() { Slot = Value; }
  } Restore{CurrentQuery, Saved};
  CurrentQuery = Sub;
  Sub->ParseStatement(*this, dynamic_cast<TExpressionQuery*>(Saved));
  Column->Text = Sub->StatementText();
  AddArgument(InNode, std::move(Column));
}

std::unique_ptr<TExpToken> TExpressionParser::ParseAdditiveExpression(uint8_t Flags) {
  auto Node = ParseMultiplicativeExpression(Flags);
  for (;;) {
    std::unique_ptr<TExpToken> Op;
    if (TokenIs('+')) {
      Op = MakeOperator(ecBinary, opAdd, std::move(Node));
    } else if (TokenIs('-')) {
      Op = MakeOperator(ecBinary, opSubtract, std::move(Node));
    } else if (TokenIs('|')) {
      // The || operator comes as two | tokens and is kept as opAdd, which joins the values when
      // both sides are text.
      Op = MakeOperator(ecBinary, opAdd, std::move(Node));
      ExpectToken('|');
      Op->Text = PriorTokenRawText();
      NextToken();
    } else {
      return Node;
    }
    // Node was moved into Op and is null by now, so the operand is reached through Op->Left.
    PresetFrom(*Op, *Op->Left);
    Op->Right = ParseMultiplicativeExpression(WithoutStar(Flags));
    CheckHeight(*Op);
    Node = std::move(Op);
  }
}

// Multiplication, division and MOD share one level and group from the left: 20 / 2 * 5 is (20 / 2)
// * 5.
std::unique_ptr<TExpToken> TExpressionParser::ParseMultiplicativeExpression(uint8_t Flags) {
  auto Node = ParseUnaryExpression(Flags);
  for (;;) {
    uint8_t Code;
    if (TokenIs('*'))
      Code = opMultiply;
    else if (TokenIs('/'))
      Code = opDivide;
    else if (IsKeyword("MOD"))
      Code = opMod;
    else
      return Node;
    auto Op = MakeOperator(ecBinary, Code, std::move(Node));
    PresetFrom(*Op, *Op->Left);
    Op->Right = ParseUnaryExpression(WithoutStar(Flags));
    CheckHeight(*Op);
    Node = std::move(Op);
  }
}

// A sign takes one primary, so it binds tighter than multiplication: -2 * 3 is (-2) * 3. A second
// sign straight after the first is not a primary and is refused.
std::unique_ptr<TExpToken> TExpressionParser::ParseUnaryExpression(uint8_t Flags) {
  if (!TokenIs('+') && !TokenIs('-')) return ParsePrimary(Flags);
  auto Op = MakeOperator(ecUnary, TokenIs('-') ? opNegate : opPositive, nullptr);
  // Read after MakeOperator has moved on to the operand and before ParsePrimary passes it; for an
  // operand in parentheses this is the opening one.
  const std::size_t PrimaryStart = FTokenStart;
  Op->Left = ParsePrimary(WithoutStar(Flags));
  PresetFrom(*Op, *Op->Left);
  // The operand's text: a composite operand (in parentheses, or a call) as written, since its
  // own text is only its operator's.
  const TExpToken& L = *Op->Left;
  if (L.Left || L.Right || !L.Arguments.empty())
    Op->Text += FText.substr(PrimaryStart, FBeforeBlanks - PrimaryStart);
  else
    Op->Text += L.Text;
  CheckHeight(*Op);
  return Op;
}

std::unique_ptr<TExpToken> TExpressionParser::ParsePrimary(uint8_t Flags) {
  TNestingGuard Guard(*this);
  switch (FTokenKind) {
    case tkInteger:
    case tkReal:
      return ParseNumber();
    case tkCharCode:
      return ParseCharCode();
    case tkString: {
      MarkPriorToken();
      auto Node = NewToken();
      const std::string S = TokenText();
      Node->Category = ecConstant;
      Node->DataType = dtString;
      // The size counts the closing zero, so a literal of three bytes takes four. An empty literal
      // is marked NULL.
      Node->SetDataSize(static_cast<int32_t>(S.size() + 1));
      std::memcpy(Node->Value(), S.c_str(), S.size() + 1);
      Node->IsNull = S.empty() ? 1 : 0;
      NextToken();
      return Node;
    }
    // Parentheses leave no node of their own; the grouping survives in the shape of the tree.
    case '(': {
      NextToken();
      auto Node = ParseOrExpression(WithoutStar(Flags));
      MatchChar(')');
      return Node;
    }
    case '*': {
      if (!(Flags & pfStar)) RaiseInvalidExpression();
      MarkPriorToken();
      auto Node = NewToken();
      Node->Category = ecColumn;
      Node->Name = "*";
      NextToken();
      return Node;
    }
    case '?': {
      if (!(Flags & pfParameters)) RaiseInvalidExpression();
      MarkPriorToken();
      auto Node = NewToken();
      Node->Category = ecConstant;
      Node->IsNull = 1;
      NextToken();
      if (ParserOwner) ParserOwner->AddParameterNode(*Node);
      return Node;
    }
    case tkBracketName:
    case tkQuotedName:
      return ParseColumn(Flags);
    case tkIdentifier:
      return ParseIdentifier(Flags);
    default:
      RaiseExpected("expression");
  }
}

// 2147483647 is dtInteger, 2147483648 is dtLargeInt, and a whole number too big for 64 bits
// becomes a double. The sign is not part of the token, so -2147483648 is a dtLargeInt under a
// negation.
std::unique_ptr<TExpToken> TExpressionParser::ParseNumber() {
  MarkPriorToken();
  auto Node = NewToken();
  const std::string S = TokenRawText();
  int64_t I = 0;
  double F = 0;
  if (FTokenKind == tkInteger && TryParseInt64(S, I)) {
    if (I >= INT32_MIN && I <= INT32_MAX)
      SetConstant(*Node, dtInteger, static_cast<int32_t>(I));
    else
      SetConstant(*Node, dtLargeInt, I);
  } else if (TryLiteralTextToFloat(S, F) && std::isfinite(F)) {
    SetConstant(*Node, dtFloat, F);
    // The literal keeps its exact decimal beside the double. WrittenFloat is a copy of the value
    // by which WrittenDecimalUnits can tell whether the buffer still holds this literal.
    TScaledUnits Units;
    if (ReadWrittenDecimal(S, Units)) {
      Node->HasWrittenDecimal = true;
      Node->WrittenFloat = F;
      Node->WrittenUnits = Units;
    }
  } else {
    RaiseExpected("numeric expression");
  }
  NextToken();
  return Node;
}

std::unique_ptr<TExpToken> TExpressionParser::ParseCharCode() {
  const std::string S = TokenRawText();
  int64_t Code = -1;
  if (S.size() < 2 || !TryParseInt64(S.substr(1), Code) || Code > 255)
    RaiseExpected("character constant");
  MarkPriorToken();
  auto Node = NewToken();
  Node->Category = ecConstant;
  Node->DataType = dtString;
  Node->SetDataSize(2);
  Node->Value()[0] = static_cast<uint8_t>(Code);
  Node->Value()[1] = 0;
  NextToken();
  return Node;
}

// The first name is taken for the column until a dot shows that it was the table.
std::unique_ptr<TExpToken> TExpressionParser::ParseColumn(uint8_t Flags) {
  MarkPriorToken();
  auto Node = NewToken();
  Node->Category = ecColumn;
  Node->Name = ShortName(TrimBlanks(TokenText()));
  NextToken();
  if (!TokenIs('.')) return Node;
  if (!(Flags & pfQualified)) RaiseInvalidExpression();
  NextToken();
  std::string Second;
  if (TokenIsName()) {
    Second = TrimBlanks(TokenText());
  } else if (TokenIs('*')) {
    if (!(Flags & pfStar)) RaiseInvalidExpression();
    Second = "*";
  } else {
    RaiseExpected("identifier");
  }
  Node->Text = PriorTokenRawText();
  // Name still holds the table part here, so TableName must be derived before the next line
  // overwrites it.
  Node->TableName = ShortName(ExtractFileBaseName(Node->Name, GetEngine().TableDataExtension));
  Node->Name = ShortName(Second);
  NextToken();
  return Node;
}

}  // namespace peldan
