// The verifier's checks and result types of the function nodes.
#include <algorithm>
#include <cstring>

#include "engine/expr/ExpressionQuery.h"
#include "engine/expr/ExpressionTypeSets.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineHooks.h"
#include "engine/support/Conversions.h"

namespace peldan {

using namespace typesets;

namespace {

// A Blob source always gives a memo result here; other types keep their sub-type. A caller that
// needs the source's own Blob sub-type sets it again afterwards, as CASE does.
void CopyType(TExpToken& Node, const TExpToken& From) {
  Node.DataType = From.DataType;
  Node.SubType = From.DataType == dtBlob ? stMemo : From.SubType;
  Node.SetDataSize(From.DataSize());
  Node.Scale = From.Scale;
}

// Sub-type and scale are cleared too, so a sub-type the result needs must be set after this call,
// as LIST does with stMemo.
void SetType(TExpToken& Node, uint8_t Type, int32_t Size) {
  Node.DataType = Type;
  Node.SubType = 0;
  Node.Scale = 0;
  Node.SetDataSize(Size);
}

bool ConstantInteger(const TExpToken* Node, int64_t& Value) {
  if (!Node || Node->Category != ecConstant || Node->IsNull) return false;
  if (!IntegerCheck.Accepts(Node->DataType, Node->SubType)) return false;
  Value = IntegerFromValue(Node->DataType, Node->Value());
  return true;
}

// A string constant read as a Date, else a Time, else a Timestamp.
bool ConvertToDateTime(TExpToken& Node) {
  if (Node.BufferSize() == 0) return false;
  // The text is read as a zero-terminated string, so the last byte is forced to zero; an empty
  // buffer has no such byte and is turned down first.
  Node.Value()[Node.BufferSize() - 1] = 0;
  const std::string_view Text(reinterpret_cast<const char*>(Node.Value()));
  int32_t D = 0;
  double S = 0;
  uint8_t Type = 0;
  if (TryLiteralTextToDate(Text, D))
    Type = dtDate;
  else if (TryLiteralTextToTime(Text, D))
    Type = dtTime;
  else if (TryLiteralTextToTimestamp(Text, S))
    Type = dtTimestamp;
  else
    return false;
  // The binary value overwrites the text in the node's own buffer, 8 bytes for a Timestamp and 4
  // otherwise. Parsing must be over by then, because Text points into that buffer.
  if (Type == dtTimestamp)
    std::memcpy(Node.Value(), &S, 8);
  else
    std::memcpy(Node.Value(), &D, 4);
  SetType(Node, Type, Type == dtTimestamp ? 8 : 4);
  return true;
}

}  // namespace

// Checks neighbours pair by pair, then takes type, sub-type, scale and size together from one
// argument. IF and IFNULL pass 1 as First because their argument 0 plays no part in the result
// type. AllowNull has no effect: a NULL beside a value is accepted, NULLs alone are not.
void TExpressionVerifier::CommonArgumentType(std::string_view Name, std::size_t First,
                                             TExpToken& Node, bool Condition,
                                             bool AllowNull) const {
  (void)AllowNull;
  const std::size_t Count = Node.ArgumentCount();
  // An empty range ends in the error as well, so the code below can rely on an argument at First.
  bool AnyValue = false;
  for (std::size_t I = First; I < Count; ++I)
    if (const TExpToken* A = Node.GetArgument(I); A && !A->IsNull) AnyValue = true;
  if (!AnyValue) {
    const TExpToken* At = Node.GetArgument(First);
    RaiseNodeError(At ? *At : Node, "At least one of the " + std::string(Name) +
                                        " expression arguments must be a non-NULL value");
  }
  // Either side may be the string constant, so conversion is tried both ways before the types are
  // compared. A constant converted as B is A of the next pair and can pass its type on to the
  // right.
  for (std::size_t I = First; I + 1 < Count; ++I) {
    TExpToken& A = *Node.GetArgument(I);
    TExpToken& B = *Node.GetArgument(I + 1);
    ConvertDateTimeConstant(A, B);
    ConvertDateTimeConstant(B, A);
    ExpectCompatibleTypes(A, B, true);
  }
  const TExpToken& Start = *Node.GetArgument(First);
  Node.DataType = Start.DataType;
  Node.SubType = Start.SubType;
  Node.Scale = Start.Scale;
  int32_t Size = Start.DataSize();
  // Only a larger size or scale replaces the choice, so ties stay with the earlier argument: at
  // equal scale, sizes 4, 8, 8 give the second argument's type.
  for (std::size_t I = First; I < Count; ++I) {
    const TExpToken& A = *Node.GetArgument(I);
    if (A.DataSize() > Size || A.Scale > Node.Scale) {
      Node.DataType = A.DataType;
      Node.SubType = A.SubType;
      Node.Scale = A.Scale;
      Size = A.DataSize();
    }
  }
  Node.SetDataSize(Size);
  // Comes last, because the rewrite depends on the type just set and can move the function and its
  // arguments below a new comparison in Node.
  MakeBooleanComparison(Node, Condition);
}

void TExpressionVerifier::SetFunctionResultSize(TExpToken& Node) const {
  const TExpToken* Value = Node.GetArgument(0);
  const TExpToken* Length = Node.GetArgument(1);
  const TExpToken* ScaleArg = Node.GetArgument(2);
  auto LengthError = [&] {
    RaiseErrorAt(Node.Line, Node.Column,
                 "Length argument must be greater than 0 and less than or equal to 512");
  };
  auto ReadLength = [&]() -> int64_t {
    ExpectIntegerType(*Length, false);
    return IntegerFromValue(Length->DataType, Length->Value());
  };
  switch (Node.DataType) {
    case dtString:
      if (Node.SubType == stGuid) {
        Node.SetDataSize(39);
      } else if (Length) {
        const int64_t N = ReadLength();
        // The limit counts a wide character twice: a length of 256 passes with 512, while 257
        // comes to 514 and is refused.
        const int64_t Chars = Node.SubType == stWideChar ? N * 2 : N;
        if (N < 1 || Chars > 512) LengthError();
        // Text sizes count one byte beyond the characters, so a length of 20 gives 21; the text
        // functions below take that byte off before they calculate.
        Node.SetDataSize(static_cast<int32_t>(N + 1));
      } else {
        Node.SetDataSize(Value ? Value->DataSize() : 10);
      }
      break;
    case dtBytes:
    case dtVarBytes: {
      int64_t N = 10;
      if (Length)
        N = ReadLength();
      else if (Value)
        N = Value->DataSize();
      // No extra byte here: 20 stays 20. The range also applies to a size taken from the source,
      // so a source above 512 passes only with an explicit length.
      if (N < 1 || N > 512) LengthError();
      Node.SetDataSize(static_cast<int32_t>(N));
      break;
    }
    case dtBlob:
      if (Value) Node.SetDataSize(Value->DataSize());
      break;
    case dtBcd:
      Node.SetDataSize(34);
      if (Length && ScaleArg) {
        ExpectIntegerType(*ScaleArg, false);
        const int64_t S = IntegerFromValue(ScaleArg->DataType, ScaleArg->Value());
        if (S < 0 || S > 4)
          RaiseErrorAt(ScaleArg->Line, ScaleArg->Column,
                       "Scale argument must be an integer less than or equal to 4 but greater "
                       "than or equal to 0");
        Node.Scale = static_cast<uint8_t>(S);
      }
      break;
    case dtDate:
    case dtInteger:
    case dtTime:
      Node.SetDataSize(4);
      break;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      Node.SetDataSize(2);
      break;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      Node.SetDataSize(8);
      break;
    default:
      break;
  }
}

// A name the engine does not find returns at once, with the arguments unchecked. The result type
// is not set here in either case, so the node must already carry it.
void TExpressionVerifier::VerifyCustomFunction(TExpToken& Node, bool Condition, bool AllowNull) {
  const TFunctionDefinition* F = GetEngine().FindCustomFunction(Node.Text);
  if (!F) return;
  for (std::size_t I = 0; I < F->ParamCount && I < 64; ++I) {
    VerifyArgument(Node, I, false, AllowNull);
    const TExpToken& Arg = *Node.GetArgument(I);
    // A temporary node brings the declared type into the check that otherwise compares two
    // arguments. It borrows the argument's position and text so that an error can point into the
    // expression.
    TExpToken Declared;
    Declared.DataType = F->Params[I][0];
    Declared.SubType = F->Params[I][1];
    Declared.Line = Arg.Line;
    Declared.Column = Arg.Column;
    Declared.Text = Arg.Text;
    ExpectCompatibleTypes(Declared, Arg, AllowNull);
  }
  MakeBooleanComparison(Node, Condition);
}

// Arguments are verified first, because the checks and the result type draw on their types and
// sizes. They get Condition as false; the function's own Condition matters only where its result
// may become the comparison with TRUE.
void TExpressionVerifier::VerifyFunction(TExpToken& Node, bool Condition, bool AllowNull) {
  auto Verify = [&](std::size_t I) -> TExpToken& {
    VerifyArgument(Node, I, false, AllowNull);
    return *Node.GetArgument(I);
  };
  auto Has = [&](std::size_t I) { return Node.GetArgument(I) != nullptr; };
  const uint8_t Code = Node.Code;
  switch (Code) {
    case fnSum:
    case fnRunSum:
    case fnAvg: {
      TExpToken& A = Verify(0);
      ExpectType(A, Code == fnAvg ? AverageCheck : NumericCheck, AllowNull);
      // SmallInt and Word widen to Integer, and Integer to LargeInt, which gives a total more room
      // than its column. A NULL argument gives Float, and other types stay. AVG takes the same
      // steps, so an Integer average is typed LargeInt.
      if (A.DataType == dtSmallInt || A.DataType == dtWord)
        SetType(Node, dtInteger, 4);
      else if (A.DataType == dtInteger)
        SetType(Node, dtLargeInt, 8);
      else if (A.DataType == dtNull)
        SetType(Node, dtFloat, 8);
      else
        CopyType(Node, A);
      break;
    }
    case fnCount:
      Verify(0);
      SetType(Node, dtInteger, 4);
      break;
    case fnMin:
    case fnMax: {
      TExpToken& A = Verify(0);
      ExpectComparableType(A, AllowNull);
      if (A.DataType == dtNull) {
        SetType(Node, dtFloat, 8);
      } else {
        CopyType(Node, A);
        // The lowest or highest value of an auto-increment column is an ordinary number, so that
        // sub-type must not pass to the result.
        if (Node.SubType == stAutoInc) Node.SubType = 0;
      }
      break;
    }
    case fnStdDev:
      ExpectNumericType(Verify(0), AllowNull);
      SetType(Node, dtFloat, 8);
      break;
    case fnList:
      ExpectTextType(Verify(0), AllowNull);
      if (Has(1)) ExpectTextType(Verify(1), AllowNull);
      SetType(Node, dtBlob, ExpressionBlobSize);
      Node.SubType = stMemo;
      break;
    case fnUpper:
    case fnLower: {
      TExpToken& A = Verify(0);
      ExpectTextType(A, AllowNull);
      CopyType(Node, A);
      break;
    }
    case fnSubstring: {
      TExpToken& A = Verify(0);
      ExpectTextType(A, AllowNull);
      ExpectIntegerType(Verify(1), AllowNull);
      if (Has(2)) ExpectIntegerType(Verify(2), AllowNull);
      // The result keeps the source's full size, which no part of it can exceed; start and count
      // may differ per row and are not used for sizing. LEFT and RIGHT do the same.
      CopyType(Node, A);
      break;
    }
    case fnReplace: {
      for (std::size_t I = 0; I < 3; ++I) ExpectTextType(Verify(I), AllowNull);
      const TExpToken& Find = *Node.GetArgument(0);
      const TExpToken& With = *Node.GetArgument(1);
      const TExpToken& In = *Node.GetArgument(2);
      CopyType(Node, In);
      if (Node.DataType != dtString) break;
      // Room for the longest result: every occurrence the text can hold replaced by the
      // longest replacement, so that a result column never cuts the value. A worst case past
      // the longest string a column holds is sized to that: most rows fit, and a row that
      // does not is refused when it is read.
      const int64_t Text = std::max<int64_t>(In.DataSize() - 1, 0);
      const int64_t Longest = std::max<int64_t>(With.DataSize() - 1, 0);
      // A search text not known yet counts as one character, which allows the most replacements. A
      // NULL or empty constant counts as 0, which skips the sizing and so avoids a division by
      // zero.
      int64_t Found = 1;
      if (Find.Category == ecConstant && Find.BufferSize() > 0)
        Found =
            Find.IsNull
                ? 0
                : int64_t(strnlen(reinterpret_cast<const char*>(Find.Value()), Find.BufferSize()));
      if (Found > 0 && Longest > Found) {
        // An In size of 11 holds 10 characters; a search text of 2 fits 5 times, and a replacement
        // of up to 5 adds 3 each time: 10 + 5 * 3 + 1 = 26.
        const int64_t Worst = Text + Text / Found * (Longest - Found) + 1;
        const int64_t Cap = std::max<int64_t>(MaxExpressionStringSize, In.DataSize());
        Node.SetDataSize(CheckedTextSize(Node, std::min(Worst, Cap)));
      }
      break;
    }
    case fnPosition:
    case fnOccurs:
      ExpectTextType(Verify(0), AllowNull);
      ExpectTextType(Verify(1), AllowNull);
      SetType(Node, dtInteger, 4);
      break;
    case fnLTrim:
    case fnRTrim:
    case fnAllTrim:
      ExpectTextType(Verify(0), AllowNull);
      ExpectTextType(Verify(1), AllowNull);
      // The text to trim is the second argument, so type and size come from there.
      CopyType(Node, *Node.GetArgument(1));
      break;
    case fnLength:
      ExpectTextType(Verify(0), AllowNull);
      SetType(Node, dtInteger, 4);
      break;
    case fnLeft:
    case fnRight: {
      TExpToken& A = Verify(0);
      ExpectTextType(A, AllowNull);
      ExpectIntegerType(Verify(1), AllowNull);
      CopyType(Node, A);
      break;
    }
    case fnRepeat: {
      TExpToken& A = Verify(0);
      ExpectTextType(A, AllowNull);
      TExpToken& Count = Verify(1);
      ExpectIntegerType(Count, AllowNull);
      CopyType(Node, A);
      int64_t N = 0;
      // Only a constant count can be sized here; otherwise the node keeps the size of the text.
      // Size 4 repeated 5 times gives 3 * 5 + 1 = 16, and a negative count is taken as 0, giving
      // 1.
      if (ConstantInteger(&Count, N)) {
        N = std::max<int64_t>(N, 0);
        const int64_t Unit = std::max<int64_t>(A.DataSize() - 1, 0);
        // Dividing the limit, rather than multiplying first, keeps Unit * N from overflowing on a
        // huge count.
        if (Unit > 0 && N > MaxExpressionTextSize / Unit) RaiseTextTooLong(Node);
        Node.SetDataSize(CheckedTextSize(Node, Unit * N + 1));
      }
      break;
    }
    case fnConcat: {
      TExpToken& A = Verify(0);
      TExpToken& B = Verify(1);
      ExpectTextType(A, AllowNull);
      ExpectTextType(B, AllowNull);
      Node.DataType = BinaryResultType(opAdd, A.DataType, B.DataType);
      Node.SubType = BinaryResultSubType(opAdd, A, B);
      Node.Scale = 0;
      // Each operand's extra byte comes off and one goes back on: sizes 11 and 6 give 10 + 5 + 1 =
      // 16. The sum is 64-bit so that it cannot wrap before it is checked.
      Node.SetDataSize(
          CheckedTextSize(Node, int64_t(A.DataSize()) - 1 + int64_t(B.DataSize()) - 1 + 1));
      break;
    }
    case fnCast: {
      TExpToken& A = Verify(0);
      // A literal NULL can be cast whatever AllowNull says. The size must be set before the
      // rewrite, which can move the arguments that SetFunctionResultSize reads.
      if (!(A.Category == ecConstant && A.IsNull)) CheckCastSource(A, Node, AllowNull);
      SetFunctionResultSize(Node);
      MakeBooleanComparison(Node, Condition);
      break;
    }
    case fnYearsFromMSecs:
    case fnYearsFromMSecs + 1:
    case fnYearsFromMSecs + 2:
    case fnYearsFromMSecs + 3:
    case fnYearsFromMSecs + 4:
    case fnMSecsFromMSecs:
      ExpectNumericType(Verify(0), AllowNull);
      SetType(Node, dtInteger, 4);
      break;
    case fnIf:
      ExpectConditionType(Verify(0), AllowNull);
      Verify(1);
      Verify(2);
      CommonArgumentType("IF", 1, Node, Condition, AllowNull);
      break;
    case fnCoalesce:
      for (std::size_t I = 0; I < Node.ArgumentCount(); ++I) Verify(I);
      CommonArgumentType("COALESCE", 0, Node, Condition, AllowNull);
      break;
    case fnIfNull:
      Verify(0);
      Verify(1);
      Verify(2);
      CommonArgumentType("IFNULL", 1, Node, Condition, AllowNull);
      break;
    case fnNullIf: {
      Verify(0);
      Verify(1);
      // Drops everything past the two compared values, so that the Boolean node put into slot 2
      // below is not taken for an argument if this node is verified again.
      Node.Arguments.resize(2);
      CommonArgumentType("NULLIF", 0, Node, Condition, AllowNull);
      TExpToken& Target = Node.Left ? *Node.Left : Node;  // the rewrite moved the arguments
      auto Work = std::make_unique<TExpToken>();
      Work->DataType = dtBoolean;
      Work->SetDataSize(2);
      Work->Parent = &Target;
      Target.SetArgument(2, std::move(Work));
      break;
    }
    case fnCase: {
      Verify(0);
      TExpToken& Then = Verify(1);
      CopyType(Node, Then);
      // CopyType turns a Blob sub-type into memo; this puts back the one the THEN argument has.
      Node.SubType = Then.SubType;
      break;
    }
    case fnCaseWhen:
      for (std::size_t I = 0; I < Node.ArgumentCount(); ++I)
        ExpectConditionType(Verify(I), AllowNull);
      break;
    case fnCaseThen:
      for (std::size_t I = 0; I < Node.ArgumentCount(); ++I) Verify(I);
      CommonArgumentType("CASE..THEN", 0, Node, Condition, AllowNull);
      break;
    case fnAbs: {
      TExpToken& A = Verify(0);
      ExpectNumericType(A, AllowNull);
      CopyType(Node, A);
      break;
    }
    case fnRound:
    case fnTruncate: {
      TExpToken& A = Verify(0);
      ExpectNumericType(A, AllowNull);
      if (Has(1)) ExpectIntegerType(Verify(1), AllowNull);
      CopyType(Node, A);
      break;
    }
    case fnMod: {
      TExpToken& A = Verify(0);
      TExpToken& B = Verify(1);
      ExpectIntegerType(A, AllowNull);
      ExpectIntegerType(B, AllowNull);
      const uint8_t T = BinaryResultType(opMod, A.DataType, B.DataType);
      SetType(Node, T, T == dtLargeInt ? 8 : T == dtInteger ? 4 : T == 0 ? 0 : 2);
      break;
    }
    case fnAcos:
    case fnAsin:
    case fnAtan:
    case fnCos:
    case fnCot:
    case fnDegrees:
    case fnExp:
    case fnLog:
    case fnLog10:
    case fnRadians:
    case fnSin:
    case fnSqrt:
    case fnTan:
      ExpectNumericType(Verify(0), AllowNull);
      SetType(Node, dtFloat, 8);
      break;
    case fnAtan2:
    case fnPower:
      ExpectNumericType(Verify(0), AllowNull);
      ExpectNumericType(Verify(1), AllowNull);
      SetType(Node, dtFloat, 8);
      break;
    case fnCeiling:
    case fnFloor:
      ExpectNumericType(Verify(0), AllowNull);
      SetType(Node, dtLargeInt, 8);
      break;
    case fnPi:
      SetType(Node, dtFloat, 8);
      break;
    case fnRand:
      if (Has(0)) ExpectIntegerType(Verify(0), AllowNull);
      SetType(Node, dtFloat, 8);
      break;
    case fnSign:
      ExpectNumericType(Verify(0), AllowNull);
      SetType(Node, dtInteger, 4);
      break;
    case fnTextSearch:
    case fnTextOccurs: {
      ExpectTextType(Verify(0), AllowNull);
      TExpToken& Column = Verify(1);
      ExpectTextType(Column, AllowNull);
      ExpectColumnName(Column);
      if (Code == fnTextSearch) {
        SetType(Node, dtBoolean, 2);
        MakeBooleanComparison(Node, Condition);
      } else {
        SetType(Node, dtInteger, 4);
      }
      break;
    }
    case fnLastAutoInc:
    case fnIdentCurrent: {
      TExpToken& A = Verify(0);
      ExpectTextType(A, AllowNull);
      ExpectConstantValue(A);
      SetType(Node, dtInteger, 4);
      // The query the call was parsed for names the table; a sub-query keeps its own.
      if (!Node.ColumnSource)
        if (auto* Query = dynamic_cast<TExpressionQuery*>(Node.Owner ? Node.Owner : Owner)) {
          // The name ends at its first zero byte, or at the smaller of data size and buffer size.
          // If that bound is 0, the buffer is not read and the name is empty.
          const std::size_t End =
              std::min<std::size_t>(A.DataSize() > 0 ? A.DataSize() : 0, A.BufferSize());
          const char* Text = reinterpret_cast<const char*>(A.Value());
          Node.ColumnSource =
              Query->AddSourceTable(std::string_view(Text, End ? strnlen(Text, End) : 0));
        }
      break;
    }
    case fnCustom:
      VerifyCustomFunction(Node, Condition, AllowNull);
      break;
    default:
      if (Code >= fnExtractYear && Code <= fnExtractMSecond) {
        TExpToken& A = Verify(0);
        // Conversion has to come before the type check, which then sees the constant's new Date,
        // Time or Timestamp type.
        if (A.DataType == dtString && A.Category == ecConstant && !ConvertToDateTime(A))
          RaiseTypeExpected(A, DateTimeCheck);
        ExpectDateTimeType(A, AllowNull);
        SetType(Node, dtInteger, 4);
      }
      // CURRENT_* and the rest keep the type the parser gave them.
      break;
  }
}

}  // namespace peldan
