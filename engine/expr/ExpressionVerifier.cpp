/*
 * Checks an expression tree and fills in result types in one walk from the leaves up. Each node
 * gets its Parent link first, then its operands are verified, date and time texts are converted to
 * the partner's type, the operand types are checked, and the node's type, sub-type, size and scale
 * are derived from them. Columns get their type from the resolver, so it has to run before any
 * check above them. In a condition, a bare Boolean or integer value is rewritten in place to a
 * comparison with TRUE. Failed checks end in RaiseErrorAt, and the walk relies on it not
 * returning.
 */
#include "engine/expr/ExpressionVerifier.h"

#include <cstring>

#include "engine/expr/ExpressionTypeSets.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Conversions.h"

namespace peldan {

using namespace typesets;

namespace {

// UsesSubType tells TypeSetText how to match: true needs the exact pair of type and sub-type,
// false takes the type with any accepted sub-type.
struct TNamedType {
  uint8_t Type;
  uint8_t SubType;
  bool UsesSubType;
  const char* Name;
};

// The order here is the order of the names in error messages.
constexpr TNamedType TypeNames[] = {
    {dtString, stFixedChar, true, "FixedChar"},
    {dtString, stGuid, true, "GUID"},
    {dtString, 0, true, "String"},
    {dtBytes, 0, false, "Bytes"},
    {dtVarBytes, 0, false, "VarBytes"},
    {dtBoolean, 0, false, "Boolean"},
    {dtSmallInt, 0, false, "SmallInt"},
    {dtWord, 0, false, "Word"},
    {dtInteger, stAutoInc, true, "AutoInc"},
    {dtInteger, 0, true, "Integer"},
    {dtLargeInt, 0, false, "LargeInt"},
    {dtFloat, stCurrency, true, "Currency"},
    {dtFloat, 0, true, "Float"},
    {dtBcd, 0, false, "BCD"},
    {dtDate, 0, false, "Date"},
    {dtTime, 0, false, "Time"},
    {dtTimestamp, 0, false, "Timestamp"},
    {dtBlob, stMemo, true, "Memo"},
    {dtBlob, stGraphic, true, "Graphic"},
    {dtBlob, 0, true, "BLOB"},
};

// Indexed by category number. Entries 0 and 7 have no name, so CategorySetText must not reach
// them.
constexpr const char* CategoryNames[] = {nullptr,
                                         "unary operator",
                                         "binary operator",
                                         "compare operator",
                                         "extended binary operator",
                                         "column name",
                                         "constant value",
                                         nullptr,
                                         "function name"};

// Joins names with ", " and puts "or " before the last of several.
std::string JoinNames(std::string Text, const std::vector<const char*>& Names) {
  // Text may already hold a first entry: "NULL" with Date and Time gives "NULL, Date, or Time". A
  // single name gets no "or", so "NULL" with Time gives "NULL, Time".
  for (std::size_t I = 0; I < Names.size(); ++I) {
    if (!Text.empty()) Text += ", ";
    if (I + 1 == Names.size() && Names.size() > 1) Text += "or ";
    Text += Names[I];
  }
  return Text;
}

bool IsIntegerType(uint8_t T) {
  return T == dtSmallInt || T == dtInteger || T == dtWord || T == dtLargeInt;
}
// Without LargeInt, because sums and products of these types result in dtInteger while LargeInt
// operands give dtLargeInt.
bool IsSmallIntegerType(uint8_t T) {
  return T == dtSmallInt || T == dtInteger || T == dtWord;
}
bool IsTextType(uint8_t T) {
  return T == dtString || T == dtBlob;
}

// The result type of one ordered pair; 0 when the pair has no rule.
uint8_t PairResultType(uint8_t Code, uint8_t L, uint8_t R) {
  // Rules are tried from top to bottom and most are written for one operand order only;
  // BinaryResultType calls again with the types exchanged to cover the other.
  const bool AddSub = Code == opAdd || Code == opSubtract;
  const bool Arith = AddSub || Code == opMultiply || Code == opDivide;
  if (Code == opAdd) {
    if (L == dtString && R == dtString) return dtString;
    if ((L == dtString && R == dtBlob) || (L == dtBlob && R == dtBlob)) return dtBlob;
  }
  // Moving a date or time by a whole number keeps its type: Date + 7 is a Date.
  if (AddSub && IsIntegerType(R) && (L == dtDate || L == dtTime || L == dtTimestamp)) return L;
  if (Code == opSubtract) {
    // Two Dates or two Times differ by an integer, but a Timestamp on either side makes the
    // difference a Float.
    if ((L == dtDate && R == dtDate) || (L == dtTime && R == dtTime)) return dtInteger;
    if ((L == dtDate || L == dtTime || L == dtTimestamp) && R == dtTimestamp) return dtFloat;
  }
  if ((AddSub || Code == opMultiply || Code == opMod) && IsSmallIntegerType(L) &&
      IsSmallIntegerType(R))
    return dtInteger;
  if ((AddSub || Code == opMultiply || Code == opMod) && IsIntegerType(L) && R == dtLargeInt)
    return dtLargeInt;
  // Division of integers leaves the integer types: 7 / 2 has type Float.
  if (Code == opDivide && IsIntegerType(L) && IsIntegerType(R)) return dtFloat;
  // Float wins over BCD: BCD * Float finds no rule in that order, then matches here once
  // exchanged.
  if (Arith && L == dtFloat && NumericCheck.Accepts(R, 0)) return dtFloat;
  if (Arith && L == dtBcd && (IsIntegerType(R) || R == dtBcd)) return dtBcd;
  return 0;
}

int32_t TypeSize(uint8_t T) {
  // A BLOB value is its 8-byte reference.
  return T == dtBlob ? 8 : FixedDataTypeSize(T);
}

}  // namespace

// TimeCheck, for example, gives "NULL, Time expression".
std::string TypeSetText(const TTypeCheck& Check) {
  std::vector<const char*> Names;
  for (const TNamedType& N : TypeNames) {
    const bool In = N.UsesSubType ? Check.Accepts(N.Type, N.SubType) : Check.Subs[N.Type] != 0;
    if (In) Names.push_back(N.Name);
  }
  return JoinNames("NULL", Names) + " expression";
}

std::string CategorySetText(uint32_t Categories) {
  std::vector<const char*> Names;
  // Skips 7, which has no name. The bits for 5 and 6 give "column name, or constant value".
  for (int C : {1, 2, 3, 4, 5, 6, 8})
    if ((Categories >> C) & 1) Names.push_back(CategoryNames[C]);
  return JoinNames({}, Names);
}

TExpressionVerifier::TExpressionVerifier(TExpressionOwner* AOwner) : Owner(AOwner) {}

// ---- errors

void TExpressionVerifier::RaiseErrorAt(int32_t Line, int32_t Column,
                                       std::string_view Message) const {
  // Source, table and database names are read when the error occurs, so they must be set before
  // the walk starts.
  const std::string Text = std::string(Message) + " in " + SourceName;
  GetEngine().RaiseError(ErrorCode, {.Database = DatabaseName,
                                     .Table = TableName,
                                     .Message = Text,
                                     .Line = static_cast<uint32_t>(Line),
                                     .Column = static_cast<uint32_t>(Column)});
}

void TExpressionVerifier::RaiseExpectedAt(const TExpToken& Node, std::string_view What) const {
  RaiseErrorAt(Node.Line, Node.Column,
               "Expected " + std::string(What) + " but instead found " + Node.Text);
}

void TExpressionVerifier::RaiseTypeExpected(const TExpToken& Node, const TTypeCheck& Check) const {
  RaiseExpectedAt(Node, TypeSetText(Check));
}

void TExpressionVerifier::RaiseCategoryExpected(const TExpToken& Node, uint32_t Categories) const {
  RaiseExpectedAt(Node, CategorySetText(Categories));
}

// Reports the position furthest into the text within the node, where RaiseExpectedAt uses the
// node's own.
void TExpressionVerifier::RaiseNodeError(const TExpToken& Node, std::string_view Message) const {
  const TExpToken& At = LastPositionedNode(Node);
  RaiseErrorAt(At.Line, At.Column, Message);
}

void TExpressionVerifier::RaiseTextTooLong(const TExpToken& Node) const {
  RaiseErrorAt(Node.Line, Node.Column,
               "Result of " + Node.Text + " longer than " + std::to_string(MaxExpressionTextSize) +
                   " bytes");
}

// Size comes in as 64 bits so that a sum of two 32-bit lengths cannot overflow before it is
// compared with the limit. The result is at least 1, which leaves room for the terminating zero of
// an empty text.
int32_t TExpressionVerifier::CheckedTextSize(const TExpToken& Node, int64_t Size) const {
  if (Size > MaxExpressionTextSize) RaiseTextTooLong(Node);
  return static_cast<int32_t>(Size < 1 ? 1 : Size);
}

// Follows a unary node to its operand and compares both sides of a binary node; any other node, a
// function included, stands for itself without a look at its arguments. For "a + b" on one line
// the result is b.
const TExpToken& TExpressionVerifier::LastPositionedNode(const TExpToken& Node) {
  const TExpToken* N = &Node;
  for (;;) {
    if (N->Category == ecUnary && N->Left) {
      N = N->Left.get();
    } else if ((N->Category == ecBinary || N->Category == ecCompare) && N->Left && N->Right) {
      const TExpToken& L = LastPositionedNode(*N->Left);
      const TExpToken& R = LastPositionedNode(*N->Right);
      // Line decides before column; on equal positions the right side wins.
      if (L.Line > R.Line || (L.Line == R.Line && L.Column > R.Column)) return L;
      return R;
    } else {
      return *N;
    }
  }
}

// ---- checks

void TExpressionVerifier::ExpectType(const TExpToken& Node, const TTypeCheck& Check,
                                     bool AllowNull) const {
  // A NULL operand has its own data type, which the check would otherwise have to list.
  if (AllowNull && Node.DataType == dtNull) return;
  if (!Check.Accepts(Node.DataType, Node.SubType)) RaiseTypeExpected(Node, Check);
}

void TExpressionVerifier::ExpectTextType(const TExpToken& Node, bool AllowNull) const {
  if (AllowNull && Node.DataType == dtNull) return;
  // Tests against the set for the node's own type but reports the full TextCheck, so the message
  // names strings and memos alike. A type that is neither falls to MemoCheck and fails there.
  const TTypeCheck& Own = Node.DataType == dtString ? StringCheck : MemoCheck;
  if (!Own.Accepts(Node.DataType, Node.SubType)) RaiseTypeExpected(Node, TextCheck);
}

void TExpressionVerifier::ExpectBlobType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, BlobCheck, AllowNull);
}
void TExpressionVerifier::ExpectComparableType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, ComparableCheck, AllowNull);
}
void TExpressionVerifier::ExpectConditionType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, ConditionCheck, AllowNull);
}
void TExpressionVerifier::ExpectNumericType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, NumericCheck, AllowNull);
}
void TExpressionVerifier::ExpectAverageType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, AverageCheck, AllowNull);
}
void TExpressionVerifier::ExpectIntegerType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, IntegerCheck, AllowNull);
}
void TExpressionVerifier::ExpectDateTimeType(const TExpToken& Node, bool AllowNull) const {
  ExpectType(Node, DateTimeCheck, AllowNull);
}

void TExpressionVerifier::ExpectColumnName(const TExpToken& Node) const {
  // Categories are passed as bits, 1 shifted by the category number, which is the form
  // CategorySetText reads.
  if (Node.Category != ecColumn) RaiseCategoryExpected(Node, 1u << ecColumn);
}
void TExpressionVerifier::ExpectConstantValue(const TExpToken& Node) const {
  if (Node.Category != ecConstant) RaiseCategoryExpected(Node, 1u << ecConstant);
}
void TExpressionVerifier::ExpectColumnOrConstant(const TExpToken& Node) const {
  if (Node.Category != ecColumn && Node.Category != ecConstant)
    RaiseCategoryExpected(Node, (1u << ecColumn) | (1u << ecConstant));
}

// What a value of Target's type accepts beside it in =, <> and assignments.
static const TTypeCheck& PartnerCheck(const TExpToken& Target, const TExpToken& Source) {
  // Static because the function returns a reference, which has to stay valid after the call.
  static const TTypeCheck None{};
  switch (Target.DataType) {
    case dtString:
      return Source.DataType == dtString ? StringCheck : StringOrMemoCheck;
    case dtBlob:
      // Only memos have a partner here. ExpectCompatibleTypes deals with other BLOBs itself, so
      // they can be assigned but not compared by =.
      if (Target.SubType != stMemo) return None;
      return Source.DataType == dtString ? StringCheck : StringOrMemoCheck;
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      // An integer may meet a Boolean in = and <>, while Float and BCD below may not.
      return NumericOrBooleanCheck;
    case dtFloat:
    case dtBcd:
      return NumericCheck;
    case dtDate:
    case dtTimestamp:
      return DateOrTimestampCheck;
    case dtTime:
      return TimeCheck;
    case dtBoolean:
      return ConditionCheck;
    case dtBytes:
    case dtVarBytes:
      return BytesCheck;
    default:
      return None;
  }
}

void TExpressionVerifier::ExpectCompatibleTypes(const TExpToken& Target, const TExpToken& Source,
                                                bool AllowNull) const {
  // The target needs a real type even when AllowNull is set, since that type selects the check for
  // the source.
  ExpectType(Target, AnyTypeCheck, false);
  if (Target.DataType == dtBlob && Target.SubType != stMemo) {
    ExpectType(Source, BlobCheck, AllowNull);
    return;
  }
  if (Target.DataType == dtBlob) {
    ExpectType(Source, Source.DataType == dtString ? StringCheck : MemoCheck, AllowNull);
    return;
  }
  ExpectType(Source, PartnerCheck(Target, Source), AllowNull);
}

// The left operand is checked first and its type then selects the check for the right one, so
// exchanging operands can change the verdict: 1 + Date passes by way of AverageCheck, and Date + 1
// by way of IntegerCheck. If AllowNull lets a NULL through on the left, most operators leave the
// right side unchecked, as there is no type to compare it with.
void TExpressionVerifier::CheckBinaryOperands(uint8_t Code, const TExpToken& Left,
                                              const TExpToken& Right, bool AllowNull) const {
  const uint8_t L = Left.DataType;
  switch (Code) {
    case opEqual:
    case opNotEqual:
      ExpectType(Left, AnyTypeCheck, AllowNull);
      if (L != dtNull) ExpectType(Right, PartnerCheck(Left, Right), AllowNull);
      return;
    case opGreater:
    case opLess:
    case opGreaterEqual:
    case opLessEqual:
      ExpectType(Left, OrderedCheck, AllowNull);
      if (L == dtNull || L == dtBytes || L == dtVarBytes) return;
      // Integers skip PartnerCheck here because it would let a Boolean in: N = TRUE is accepted, N
      // < TRUE is refused.
      ExpectType(Right, IsIntegerType(L) ? NumericCheck : PartnerCheck(Left, Right), AllowNull);
      return;
    case opAnd:
    case opOr:
      ExpectType(Left, BooleanCheck, AllowNull);
      if (L == dtBoolean) ExpectType(Right, BooleanCheck, AllowNull);
      return;
    case opAdd:
      ExpectType(Left, AddableCheck, AllowNull);
      if (IsTextType(L))
        ExpectType(Right, PartnerCheck(Left, Right), AllowNull);
      else if (IsIntegerType(L))
        ExpectType(Right, AverageCheck, AllowNull);
      else if (L == dtFloat || L == dtBcd)
        ExpectType(Right, NumericCheck, AllowNull);
      else if (L == dtDate || L == dtTime || L == dtTimestamp)
        ExpectType(Right, IntegerCheck, AllowNull);
      return;
    case opSubtract:
      ExpectType(Left, AverageCheck, AllowNull);
      // A number on the left takes only numbers, so Date - 1 passes and 1 - Date is refused.
      if (IsIntegerType(L) || L == dtFloat || L == dtBcd)
        ExpectType(Right, NumericCheck, AllowNull);
      else if (L == dtDate)
        ExpectType(Right, DateMinusCheck, AllowNull);
      else if (L == dtTime)
        ExpectType(Right, TimeMinusCheck, AllowNull);
      else if (L == dtTimestamp)
        ExpectType(Right, TimestampMinusCheck, AllowNull);
      return;
    case opMultiply:
    case opDivide:
      // Neither check depends on the other operand, so both run even when the left one is NULL.
      ExpectType(Left, NumericCheck, AllowNull);
      ExpectType(Right, NumericCheck, AllowNull);
      return;
    case opMod:
      ExpectType(Left, IntegerCheck, AllowNull);
      ExpectType(Right, IntegerCheck, AllowNull);
      return;
    default:
      return;
  }
}

// CastNode must already carry the target type of the cast. Boolean shares the check of the
// numbers; text, BLOB and bytes targets accept a source of any type.
void TExpressionVerifier::CheckCastSource(const TExpToken& Source, const TExpToken& CastNode,
                                          bool AllowNull) const {
  ExpectType(CastNode, AnyTypeCheck, false);
  switch (CastNode.DataType) {
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtBcd:
    case dtWord:
    case dtLargeInt:
      ExpectType(Source, CastToNumberCheck, AllowNull);
      return;
    case dtDate:
      ExpectType(Source, CastToDateCheck, AllowNull);
      return;
    case dtTime:
      ExpectType(Source, CastToTimeCheck, AllowNull);
      return;
    case dtTimestamp:
      ExpectType(Source, CastToTimestampCheck, AllowNull);
      return;
    default:
      return;
  }
}

// Turns a text constant beside a date or time value into that type, in place. It has to run before
// the operand checks, which refuse a string as partner of a Date. Callers try both directions; at
// most one acts, because one side must be a date or time and the other a string.
void TExpressionVerifier::ConvertDateTimeConstant(const TExpToken& Target, TExpToken& Other) const {
  if (Target.DataType != dtDate && Target.DataType != dtTime && Target.DataType != dtTimestamp)
    return;
  if (Other.Category != ecConstant || Other.DataType != dtString) return;
  if (Other.IsNull) {
    // An empty text is NULL; it takes the type without a value.
  } else {
    if (Other.BufferSize() == 0) RaiseTypeExpected(Other, DateTimeCheck);
    // The last byte is overwritten to make sure that the text ends in a zero before it is parsed.
    Other.Value()[Other.BufferSize() - 1] = 0;
    if (!LiteralTextToStoredValue(Other.Value(), Other.BufferSize(), Target.DataType))
      RaiseTypeExpected(Other, DateTimeCheck);
  }
  Other.DataType = Target.DataType;
  Other.SubType = 0;
  // Follows the parsing, which still needs the buffer at its text length. A Timestamp takes 8
  // bytes, Date and Time take 4.
  Other.SetDataSize(Target.DataType == dtTimestamp ? 8 : 4);
  Other.Scale = Target.Scale;
}

// ---- the walk

void TExpressionVerifier::Verify(TExpToken& Root, bool Condition, bool AllowNull) {
  // The root has no parent, which MakeBooleanComparison takes as a place where a bare value is a
  // condition.
  VerifyExpression(Root, nullptr, Condition, AllowNull);
}

void TExpressionVerifier::VerifyArgument(TExpToken& Node, std::size_t Index, bool Condition,
                                         bool AllowNull) {
  TExpToken* A = Node.GetArgument(Index);
  // A missing argument must end here, since A is dereferenced next.
  if (!A) RaiseExpectedAt(Node, "expression");
  VerifyExpression(*A, &Node, Condition, AllowNull);
}

// Both operands must already be verified, because everything below is derived from their types and
// sizes.
void TExpressionVerifier::VerifyBinary(TExpToken& Node, bool AllowNull) {
  TExpToken& L = *Node.Left;
  TExpToken& R = *Node.Right;
  ConvertDateTimeConstant(L, R);
  ConvertDateTimeConstant(R, L);
  CheckBinaryOperands(Node.Code, L, R, AllowNull);
  Node.DataType = BinaryResultType(Node.Code, L.DataType, R.DataType);
  Node.SubType = BinaryResultSubType(Node.Code, L, R);
  Node.Scale = 0;
  // Each text size counts a terminating zero; both are taken off and one is added back. Sizes 3
  // ("AB") and 4 ("CDE") give 2 + 3 + 1 = 6.
  if (Node.Code == opAdd && IsTextType(L.DataType) && IsTextType(R.DataType)) {
    Node.SetDataSize(
        CheckedTextSize(Node, int64_t(L.DataSize()) - 1 + int64_t(R.DataSize()) - 1 + 1));
    return;
  }
  Node.SetDataSize(TypeSize(Node.DataType));
  // Keeps the finer operand's decimals: scales 2 and 4 give 4.
  if (Node.DataType == dtBcd) Node.Scale = std::max(L.Scale, R.Scale);
}

void TExpressionVerifier::VerifyExtended(TExpToken& Node, bool AllowNull) {
  // Operands of LIKE, IN and BETWEEN are values, not conditions, so a Boolean column among them
  // must not become "= TRUE".
  const bool Condition = false;
  switch (Node.Code) {
    case opLike:
    case opNotLike:
      for (std::size_t I = 0; I < 3; ++I) {
        // The third argument is optional; the first two are required and VerifyArgument raises
        // when one is missing.
        if (I == 2 && !Node.GetArgument(2)) break;
        VerifyArgument(Node, I, Condition, AllowNull);
        ExpectTextType(*Node.GetArgument(I), AllowNull);
      }
      break;
    case opIn:
    case opNotIn:
    case opBetween:
    case opNotBetween:
    case opInSelect:
    case opNotInSelect: {
      VerifyArgument(Node, 0, Condition, AllowNull);
      // For the two select forms only the first two arguments are verified and compared; a list or
      // a BETWEEN goes through all of them.
      const std::size_t Count = (Node.Code == opInSelect || Node.Code == opNotInSelect)
                                    ? std::min<std::size_t>(2, Node.ArgumentCount())
                                    : Node.ArgumentCount();
      for (std::size_t I = 1; I < Count; ++I) {
        VerifyArgument(Node, I, Condition, AllowNull);
        TExpToken& First = *Node.GetArgument(0);
        TExpToken& Item = *Node.GetArgument(I);
        ConvertDateTimeConstant(First, Item);
        // The first operand may be the text: a quoted date BETWEEN two Date columns takes its type
        // from the first bound.
        ConvertDateTimeConstant(Item, First);
        // Items are held to the type rules of =, even for BETWEEN.
        CheckBinaryOperands(opEqual, First, Item, AllowNull);
        if (Item.Category == ecConstant) Item.FitValueBuffer();
      }
      break;
    }
    default:
      break;
  }
  Node.DataType = dtBoolean;
  Node.SubType = 0;
  Node.SetDataSize(2);
}

void TExpressionVerifier::VerifyExpression(TExpToken& Node, TExpToken* Parent, bool Condition,
                                           bool AllowNull) {
  // Set before the operands are walked and before MakeBooleanComparison, which decides by the
  // parent's operator.
  Node.Parent = Parent;
  switch (Node.Category) {
    case ecUnary: {
      if (!Node.Left) RaiseExpectedAt(Node, "expression");
      VerifyExpression(*Node.Left, &Node, Condition, AllowNull);
      const TExpToken& Op = *Node.Left;
      if (Node.Code == opNot) {
        // In a condition, an integer or Boolean column under NOT has by now become "column =
        // TRUE", so the operand is Boolean here.
        ExpectType(Op, BooleanCheck, AllowNull);
        Node.DataType = dtBoolean;
        Node.SubType = 0;
      } else {
        ExpectType(Op, NumericCheck, AllowNull);
        Node.DataType = Op.DataType;
        Node.SubType = Op.SubType;
      }
      Node.SetDataSize(Node.Code == opNot ? 2 : Op.DataSize());
      Node.Scale = Op.Scale;
      break;
    }
    case ecBinary:
      if (!Node.Left || !Node.Right) RaiseExpectedAt(Node, "expression");
      VerifyExpression(*Node.Left, &Node, Condition, AllowNull);
      VerifyExpression(*Node.Right, &Node, Condition, AllowNull);
      VerifyBinary(Node, AllowNull);
      break;
    case ecExtended:
      VerifyExtended(Node, AllowNull);
      break;
    case ecColumn:
      // The name "*" and columns without a resolver keep the type they came with and are not
      // rewritten as conditions.
      if (Node.Name == "*" || !FResolver) break;
      // The resolver supplies the column's type, which the next call reads.
      if (!FResolver(FResolverObject, Node)) RaiseCategoryExpected(Node, 1u << ecColumn);
      MakeBooleanComparison(Node, Condition);
      break;
    case ecConstant:
      MakeBooleanComparison(Node, Condition);
      break;
    case ecFunction:
      VerifyFunction(Node, Condition, AllowNull);
      break;
    default:
      break;
  }
}

// ---- result types

uint8_t TExpressionVerifier::BinaryResultType(uint8_t Code, uint8_t Left, uint8_t Right) {
  // Relies on the comparison codes being numbered without a gap from opEqual to opLessEqual.
  if ((Code >= opEqual && Code <= opLessEqual) || Code == opAnd || Code == opOr) return dtBoolean;
  // The order as written goes first. Timestamp - Date has no rule that way and finds Float with
  // the types exchanged. That the order itself is allowed is for CheckBinaryOperands to decide.
  // The result is 0 when neither order has a rule.
  if (const uint8_t T = PairResultType(Code, Left, Right)) return T;
  return PairResultType(Code, Right, Left);
}

uint8_t TExpressionVerifier::BinaryResultSubType(uint8_t Code, const TExpToken& Left,
                                                 const TExpToken& Right) {
  if (Code == opAdd && (Left.DataType == dtBlob || Right.DataType == dtBlob)) return stMemo;
  if (Code == opAdd || Code == opSubtract || Code == opMultiply || Code == opDivide) {
    auto IsCurrency = [](const TExpToken& N) {
      return N.DataType == dtFloat && N.SubType == stCurrency;
    };
    // One Currency operand is enough when the other is numeric: Currency * Integer stays Currency.
    // Mod is left out, as it works on integers only.
    if ((IsCurrency(Left) && NumericCheck.Accepts(Right.DataType, Right.SubType)) ||
        (IsCurrency(Right) && NumericCheck.Accepts(Left.DataType, Left.SubType)))
      return stCurrency;
  }
  return 0;
}

// Turns a bare value V in a condition into "V = TRUE". The node itself becomes the comparison and
// its old content moves to a new left child, so the parent's slot and references to the node stay
// valid.
void TExpressionVerifier::MakeBooleanComparison(TExpToken& Node, bool Condition) {
  // Passes sub-type 0, so the data type alone decides.
  if (!Condition || !ConditionCheck.Accepts(Node.DataType, 0)) return;
  // Only the root or an operand of NOT, AND or OR stands as a condition. Under =, as in "Flag =
  // TRUE", the value is left alone, which also prevents a second wrapping.
  if (Node.Parent && Node.Parent->Code != opNot && Node.Parent->Code != opAnd &&
      Node.Parent->Code != opOr)
    return;
  auto Copy = std::make_unique<TExpToken>();
  Copy->Assign(Node);
  Copy->WorkInt2 = Node.WorkInt2;
  Copy->CustomFunction = Node.CustomFunction;
  Copy->LinkNode = Node.LinkNode;
  // Children are moved, not cloned, so each keeps a single owner and the Parent links below have
  // to be redirected to Copy.
  Copy->Left = std::move(Node.Left);
  Copy->Right = std::move(Node.Right);
  Copy->Arguments = std::move(Node.Arguments);
  // A moved-from vector is valid but not certain to be empty.
  Node.Arguments.clear();
  Copy->Parent = &Node;
  if (Copy->Left) Copy->Left->Parent = Copy.get();
  if (Copy->Right) Copy->Right->Parent = Copy.get();
  for (auto& A : Copy->Arguments)
    if (A) A->Parent = Copy.get();

  auto True = std::make_unique<TExpToken>();
  True->Category = ecConstant;
  True->Text = "TRUE";
  True->DataType = dtBoolean;
  // Sizes the value for the 16-bit Boolean before the bytes are written.
  True->SetDataSize(2);
  const uint16_t One = 1;
  std::memcpy(True->Value(), &One, 2);
  // Takes the position of the original value, so an error on the added constant still points into
  // the source text.
  True->Line = Node.Line;
  True->Column = Node.Column;
  True->Owner = Node.Owner;
  True->Parent = &Node;

  // From here the old content is overwritten, so Copy must be complete. The fields that described
  // a column or function are cleared because the node is now a plain operator.
  Node.Category = ecBinary;
  Node.Code = opEqual;
  Node.Text = "=";
  Node.Name.clear();
  Node.TableName.clear();
  Node.FieldNo = 0;
  Node.ColumnSource = nullptr;
  Node.CustomFunction = nullptr;
  Node.IsNull = 0;
  // The result type is set by hand, as callers do not verify the new comparison again.
  Node.DataType = dtBoolean;
  Node.SubType = 0;
  Node.Scale = 0;
  Node.SetDataSize(2);
  Node.Left = std::move(Copy);
  Node.Right = std::move(True);
}

}  // namespace peldan
