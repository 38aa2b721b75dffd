// The built-in functions of the evaluator.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/expr/EvaluationContext.h"
#include "engine/expr/ExpressionOwner.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/DateTime.h"
#include "engine/support/OS.h"
#include "engine/support/Strings.h"

namespace peldan {

using namespace exprvalues;

namespace {

// Each thread seeds its own engine on its first call, so threads share no generator state and need
// no lock. The result lies in [0, 1); fnRand relies on 1 being left out, as it multiplies by a
// range and takes the floor.
double DefaultRandom() {
  thread_local std::mt19937_64 Engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(Engine);
}

// Null selects DefaultRandom. It is looked up at each RAND evaluation, so a change applies from
// the next call on.
TRandomGenerator RandomGenerator = nullptr;

// Raises before anything is allocated when a text result would pass the cap.
void CheckTextSize(uint64_t Size) {
  // Callers pass the size with the terminating zero counted in; a size equal to the cap still
  // passes.
  if (Size > uint64_t(MaxExpressionTextSize)) GetEngine().RaiseError(PELDAN_INVALIDBLOBLEN);
}

// Text result: an empty text makes the node NULL. Text must not point into Node's buffer
// beyond what memmove can handle.
void SetText(TExpToken& Node, std::string_view Text) {
  CheckTextSize(uint64_t(Text.size()) + 1);
  // The data size only grows here. A node whose size is 11 keeps 11 when it receives "ab", so the
  // end of the text is told by the zero, not by DataSize.
  if (Node.BufferSize() < Text.size() + 1 || Node.DataSize() < int32_t(Text.size() + 1))
    Node.SetDataSize(static_cast<int32_t>(Text.size() + 1));
  char* Out = reinterpret_cast<char*>(Node.Value());
  // Text may overlap Node's own value, hence memmove. An empty view can carry a null pointer, so
  // it is not passed on.
  if (!Text.empty()) std::memmove(Out, Text.data(), Text.size());
  Out[Text.size()] = 0;
  Node.IsNull = Text.empty() ? 1 : 0;
}

// The value of Source copied into Node's buffer, keeping Node's type.
void CopyValue(TExpToken& Node, const TExpToken& Source) {
  // The size is set first so the buffer can take the bytes. Size 0 frees the buffer, which is why
  // the copy is then skipped.
  Node.SetDataSize(Source.DataSize());
  if (Source.DataSize() > 0) std::memcpy(Node.Value(), Source.Value(), Source.DataSize());
  Node.IsNull = Source.IsNull;
}

// A missing or NULL argument counts as 0: ROUND without places rounds to whole numbers, and LEFT
// with a NULL count gives an empty text.
int64_t IntegerOf(const TExpToken* Node) {
  if (!Node || Node->IsNull) return 0;
  return IntegerFromValue(Node->DataType, Node->Value());
}

// Cuts [Start, Start + Count) of Text to whole characters: a trail byte at the start and a
// lead byte whose trail is cut off at the end are dropped.
std::string_view WholeChars(std::string_view Text, std::size_t Start, std::size_t Count) {
  // End is fixed before Start moves, so a dropped trail byte shortens the result instead of
  // shifting it. With "A", a two-byte character and "B" (4 bytes), Start 2 and Count 2 give "B",
  // while Start 0 and Count 2 give "A".
  std::size_t End = std::min(Text.size(), Start + Count);
  Start = std::min(Start, Text.size());
  if (Start < End && !IsCharBoundary(Text, Start)) ++Start;
  if (End > Start && End < Text.size() && !IsCharBoundary(Text, End)) --End;
  return Text.substr(Start, End - Start);
}

// Does not look at the NULL flag; callers test IsNull before they ask for the number.
long double Number(const TExpToken& Node) {
  return NumericFromValue(Node.DataType, Node.Value());
}

// Converting a floating value outside the int64_t range is undefined in C++, so both ends are
// clamped first. NaN fails both comparisons and would reach the cast, so callers must deal with it
// beforehand.
int64_t SaturatedInt64(long double V) {
  if (V >= 9223372036854775807.0L) return std::numeric_limits<int64_t>::max();
  if (V <= -9223372036854775808.0L) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(V);
}

// Splits the value into a day number and a time of day, decodes both, then picks one part by
// function code. The half a type lacks stays 0: HOUR of a Date is 0 and YEAR of a Time is 0.
void EvaluateExtract(TExpToken& Node, const TExpToken& A) {
  if (A.IsNull) return SetNullValue(Node);
  int32_t Date = 0, Time = 0;
  bool HasDate = true;
  switch (A.DataType) {
    case dtDate:
      Date = static_cast<int32_t>(ReadInt(dtDate, A.Value()));
      break;
    case dtTime:
      HasDate = false;
      Time = static_cast<int32_t>(ReadInt(dtTime, A.Value()));
      break;
    case dtTimestamp: {
      TTimeStamp TS;
      if (!TryMSecsToTimeStamp(ReadDouble(A.Value()), TS)) return SetNullValue(Node);
      Date = TS.Date;
      Time = TS.Time;
      break;
    }
    default:
      return SetNullValue(Node);
  }
  int Y = 0, M = 0, D = 0, H = 0, N = 0, S = 0, MS = 0;
  if (HasDate) DecodeDate(Date, Y, M, D);
  DecodeTime(Time, H, N, S, MS);
  // Day number moved to the TDateTime epoch for the calendar helpers. For a Time it stands for no
  // real day, so the week, weekday and day-of-year cases test HasDate first.
  const TDateTime DT = static_cast<TDateTime>(Date) - kDateDelta;
  int32_t V = 0;
  // The cases follow the order of the codes 51 to 60: code 53 gives 2, the ISO week, and code 60
  // falls to the default, the milliseconds. Renumbering the codes would break this.
  switch (Node.Code - fnExtractYear) {
    case 0:
      V = Y;
      break;
    case 1:
      V = M;
      break;
    case 2:
      V = HasDate ? IsoWeekOfYear(DT) : 0;
      break;
    case 3:
      V = D;
      break;
    case 4:
      V = HasDate ? IsoDayOfWeek(DT) : 0;
      break;
    case 5:
      V = HasDate ? DayOfYear(DT) : 0;
      break;
    case 6:
      V = H;
      break;
    case 7:
      V = N;
      break;
    case 8:
      V = S;
      break;
    default:
      V = MS;
      break;
  }
  WriteValue<int32_t>(Node, V);
}

// Angles are in radians. Arguments outside a function's domain are not filtered: the square root
// of -1 comes back as NaN and is not turned into NULL. The default case is fnTan, the one code
// left of those the caller sends here.
long double MathFunction(uint8_t Code, long double X) {
  switch (Code) {
    case fnAcos:
      return acosl(X);
    case fnAsin:
      return asinl(X);
    case fnAtan:
      return atanl(X);
    case fnCos:
      return cosl(X);
    case fnCot:
      return 1.0L / tanl(X);
    case fnDegrees:
      return X * 180.0L / 3.141592653589793238462643383279502884L;
    case fnExp:
      return expl(X);
    case fnLog:
      return logl(X);
    case fnLog10:
      return log10l(X);
    case fnRadians:
      return X * 3.141592653589793238462643383279502884L / 180.0L;
    case fnSin:
      return sinl(X);
    case fnSqrt:
      return sqrtl(X);
    default:
      return tanl(X);
  }
}

void EvaluateRound(TExpToken& Node, TExpToken& A, const TExpToken* Places, bool Round) {
  if (A.IsNull) return SetNullValue(Node);
  // Clamped while still 64 bits wide, so a huge places argument cannot change its sign when
  // narrowed to int. Without the argument the places are 0.
  const int P = static_cast<int>(std::clamp<int64_t>(IntegerOf(Places), -100, 100));
  switch (A.DataType) {
    case dtFloat: {
      const long double V = ReadDouble(A.Value());
      return WriteValue<double>(
          Node, static_cast<double>(Round ? RoundFloat(P, V) : TruncateFloat(P, V)));
    }
    // Stays in the scaled integer form of a BCD, so no binary rounding error enters; the result
    // takes the node's own scale.
    case dtBcd: {
      const TCurrency C = ReadCurrency(A.Value());
      return WriteBcd(Node, Round ? RoundCurrency(P, C) : TruncateCurrency(P, C), Node.Scale);
    }
    // Other types, the integers among them, are copied unchanged, even for negative places:
    // ROUND(1234, -2) stays 1234.
    default:
      CopyValue(Node, A);
  }
}

void EvaluateAbs(TExpToken& Node, const TExpToken& A) {
  if (A.IsNull) return SetNullValue(Node);
  switch (A.DataType) {
    case dtSmallInt: {
      const int64_t V = ReadInt(dtSmallInt, A.Value());
      return WriteValue<int16_t>(Node, static_cast<int16_t>(V < 0 ? -V : V));
    }
    case dtInteger: {
      const int64_t V = ReadInt(dtInteger, A.Value());
      return WriteValue<int32_t>(Node, static_cast<int32_t>(uint32_t(V < 0 ? -V : V)));
    }
    case dtLargeInt: {
      const int64_t V = ReadInt(dtLargeInt, A.Value());
      // Negated as unsigned because negating the lowest int64_t would overflow, which is
      // undefined. That one value comes back as itself.
      return WriteValue<int64_t>(Node, V < 0 ? int64_t(0 - uint64_t(V)) : V);
    }
    case dtFloat:
      return WriteValue<double>(Node, std::fabs(ReadDouble(A.Value())));
    case dtBcd: {
      const TCurrency C = ReadCurrency(A.Value());
      // The lowest value has no positive counterpart; adding 1 before negating gives the highest
      // int64_t instead of an overflow.
      return WriteBcd(Node, C < 0 ? (C == std::numeric_limits<int64_t>::min() ? -(C + 1) : -C) : C,
                      A.Scale);
    }
    default:
      return CopyValue(Node, A);
  }
}

void EvaluateMSecsPart(TExpToken& Node, const TExpToken& A) {
  if (A.IsNull) return SetNullValue(Node);
  const long double V = Number(A);
  // Rounded to a whole number first. NaN becomes 0 here because SaturatedInt64 cannot take it;
  // values beyond 64 bits stop at the limits.
  const int64_t MS = std::isnan(V) ? 0 : SaturatedInt64(nearbyintl(V));
  int64_t Part = 0;
  switch (Node.Code - fnYearsFromMSecs) {
    case 0:
      Part = MSecsToYears(MS);
      break;
    case 1:
      Part = MSecsToDays(MS);
      break;
    case 2:
      Part = MSecsToHours(MS);
      break;
    case 3:
      Part = MSecsToMinutes(MS);
      break;
    case 4:
      Part = MSecsToSeconds(MS);
      break;
    default:
      Part = MSecsToMSecs(MS);
      break;
  }
  // The result is a 32-bit integer and keeps the low 32 bits of Part: 4294967301 is stored as 5.
  WriteValue<int32_t>(Node, static_cast<int32_t>(static_cast<uint32_t>(Part)));
}

// Each case evaluates the arguments it needs and builds the result in Node's buffer. The text
// views point at the arguments' values, so an argument must not be evaluated again while its view
// is in use.
void EvaluateTextFunction(TExpToken& Node, const TEvaluationContext& C) {
  auto Arg = [&](std::size_t I) -> TExpToken& {
    TExpToken* A = Node.GetArgument(I);
    if (!A) GetEngine().RaiseError(PELDAN_SQLPARSE, {.Message = "Invalid expression"});
    return *A;
  };
  auto Eval = [&](std::size_t I) -> TExpToken& {
    TExpToken& A = Arg(I);
    C.Evaluate(A);
    return A;
  };
  switch (Node.Code) {
    case fnUpper:
    case fnLower: {
      // The text is copied into Node first and its case changed there, which leaves the argument's
      // own value as it was.
      SetText(Node, NodeText(Eval(0)));
      if (Node.Code == fnUpper)
        LocaleUpperCase(C.Locale, reinterpret_cast<char*>(Node.Value()));
      else
        LocaleLowerCase(C.Locale, reinterpret_cast<char*>(Node.Value()));
      return;
    }
    case fnSubstring: {
      const std::string_view Text = NodeText(Eval(0));
      // Positions are 1-based bytes; a start below 1 or NULL counts as 1, and the requested count
      // is not shortened for it.
      const int64_t Start = std::max<int64_t>(IntegerOf(&Eval(1)), 1);
      // Starts as the rest of the text, then is limited by the third argument. For "HELLO" from 2
      // the rest is 4 bytes, and a count of 3 gives "ELL". From 7 it is -1, so the result is empty
      // and thus NULL.
      int64_t Count = int64_t(Text.size()) - Start + 1;
      if (Node.GetArgument(2)) Count = std::min(Count, IntegerOf(&Eval(2)));
      if (Count <= 0 || Start > int64_t(Text.size())) return SetText(Node, {});
      return SetText(Node, WholeChars(Text, std::size_t(Start - 1), std::size_t(Count)));
    }
    case fnReplace: {
      // The arguments come as search text, replacement, and last the text to work on.
      const std::string_view In = NodeText(Eval(2));
      const std::string_view With = NodeText(Eval(1));
      const std::string_view Find = NodeText(Eval(0));
      if (Find.empty() || Find == With) return SetText(Node, In);
      const uint64_t Occurrences = OccurrenceCount(Find, In);
      // The final size is worked out before ReplaceAll builds anything, so an oversized result is
      // refused early. For 10 bytes with 3 hits of a 2-byte text replaced by 5 bytes it is 10 + 3
      // * 3 = 19, checked as 20 with the zero.
      const int64_t Size =
          int64_t(In.size()) + (int64_t(With.size()) - int64_t(Find.size())) * int64_t(Occurrences);
      CheckTextSize(uint64_t(std::max<int64_t>(Size, 0)) + 1);
      return SetText(Node, ReplaceAll(Find, With, In));
    }
    case fnPosition:
    case fnOccurs: {
      const std::string_view Find = NodeText(Eval(0));
      TExpToken& In = Eval(1);
      // A NULL text to search in gives 0, not NULL.
      int64_t V = 0;
      if (!In.IsNull)
        V = Node.Code == fnPosition ? PositionOf(Find, NodeText(In))
                                    : OccurrenceCount(Find, NodeText(In));
      return WriteValue<int32_t>(Node, static_cast<int32_t>(V));
    }
    case fnLTrim:
    case fnRTrim:
    case fnAllTrim: {
      // The trim character is read without evaluating its node, so that node must already hold its
      // value, as a constant does. Only the first byte counts; an empty one means nothing is
      // trimmed.
      const TExpToken& What = Arg(0);
      const char Ch = What.BufferSize() ? static_cast<char>(What.Value()[0]) : 0;
      SetText(Node, NodeText(Eval(1)));
      char* Text = reinterpret_cast<char*>(Node.Value());
      if (Ch) {
        if (Node.Code == fnLTrim)
          TrimLeadingChar(Text, Ch);
        else if (Node.Code == fnRTrim)
          TrimTrailingChar(Text, Ch);
        else
          TrimChar(Text, Ch);
      }
      // SetText judged the text before trimming, so a text that was trimmed away completely has to
      // be made NULL here.
      if (Text[0] == 0) Node.IsNull = 1;
      return;
    }
    case fnLength:
      // Counts bytes, so a two-byte character adds 2.
      return WriteValue<int32_t>(Node, static_cast<int32_t>(NodeText(Eval(0)).size()));
    case fnLeft:
    case fnRight: {
      const std::string_view Text = NodeText(Eval(0));
      const std::size_t N = static_cast<std::size_t>(std::max<int64_t>(IntegerOf(&Eval(1)), 0));
      if (N >= Text.size()) return SetText(Node, Text);
      if (Node.Code == fnLeft) return SetText(Node, Text.substr(0, CutToByteWidth(Text, N)));
      return SetText(Node, CopyTailChars(Text, N));
    }
    case fnRepeat: {
      TExpToken& Source = Eval(0);
      const int64_t N = std::max<int64_t>(IntegerOf(&Eval(1)), 0);
      const std::string_view Text = NodeText(Source);
      if (N == 0 || Text.empty()) return SetText(Node, {});
      // Divides instead of multiplying so the test itself cannot overflow. With a cap of 98 and a
      // 7-byte text, 14 repeats pass here.
      if (uint64_t(N) > uint64_t(MaxExpressionTextSize) / Text.size())
        GetEngine().RaiseError(PELDAN_INVALIDBLOBLEN);
      const std::size_t Total = Text.size() * std::size_t(N);
      // The zero needs room as well: a product equal to the cap passes the division above and is
      // refused here.
      CheckTextSize(Total + 1);
      Node.SetDataSize(static_cast<int32_t>(Total + 1));
      char* Out = reinterpret_cast<char*>(Node.Value());
      for (int64_t I = 0; I < N; ++I) std::memcpy(Out + I * Text.size(), Text.data(), Text.size());
      Out[Total] = 0;
      Node.IsNull = 0;
      return;
    }
    case fnConcat: {
      TExpToken& A = Eval(0);
      TExpToken& B = Eval(1);
      EvaluateBinaryOperator(opAdd, A, B, Node, C.Locale);
      // Keeps the rule of SetText, which this path bypasses: an empty text result is NULL.
      if (NodeText(Node).empty()) Node.IsNull = 1;
      return;
    }
    default:
      return;
  }
}

}  // namespace

// Passing null goes back to DefaultRandom.
void SetRandomGenerator(TRandomGenerator Generator) {
  RandomGenerator = Generator;
}

// Evaluates a function node into its own value buffer. Arguments are not evaluated up front: each
// case calls Eval for those it needs, so the branches that IF, IFNULL, COALESCE and CASE do not
// take never run and cannot raise errors. An absent argument raises an error when it is asked for.
void EvaluateFunction(TExpToken& Node, const TEvaluationContext& C) {
  auto Arg = [&](std::size_t I) -> TExpToken& {
    TExpToken* A = Node.GetArgument(I);
    if (!A) GetEngine().RaiseError(PELDAN_SQLPARSE, {.Message = "Invalid expression"});
    return *A;
  };
  auto Eval = [&](std::size_t I) -> TExpToken& {
    TExpToken& A = Arg(I);
    C.Evaluate(A);
    return A;
  };
  const uint8_t Code = Node.Code;
  switch (Code) {
    case fnSum:
    case fnRunSum:
    case fnCount:
    case fnMin:
    case fnMax:
    case fnAvg:
    case fnStdDev:
    case fnList:
      // Nothing is accumulated here: an aggregate node just takes over the value, type and size of
      // its argument. LIST also brings its second argument up to date in that argument's own node.
      Node.AssignValue(Eval(0));
      if (Code == fnList && Node.GetArgument(1)) Eval(1);
      return;
    case fnUpper:
    case fnLower:
    case fnSubstring:
    case fnReplace:
    case fnPosition:
    case fnOccurs:
    case fnLTrim:
    case fnRTrim:
    case fnAllTrim:
    case fnLength:
    case fnLeft:
    case fnRight:
    case fnRepeat:
    case fnConcat:
      return EvaluateTextFunction(Node, C);
    case fnCast:
      return AssignConvertedValue(Node, Eval(0));
    case fnIf:
      // The condition is evaluated first and picks the argument; the other branch stays
      // unevaluated.
      return AssignConvertedValue(Node, Eval(TruthOf(Eval(0)) ? 1 : 2));
    case fnCoalesce:
      for (std::size_t I = 0; I < Node.ArgumentCount(); ++I) {
        TExpToken& A = Eval(I);
        if (!A.IsNull) return AssignConvertedValue(Node, A);
      }
      return SetNullValue(Node);
    case fnIfNull:
      // Takes three arguments: the tested value, the result when it is NULL, and the result when
      // it is not.
      return AssignConvertedValue(Node, Eval(Eval(0).IsNull ? 1 : 2));
    case fnNullIf: {
      TExpToken& A = Eval(0);
      TExpToken& B = Eval(1);
      // An optional third argument serves as the holder of the comparison's result, which saves
      // building a token with its buffer on each call. Without it a local Boolean token does the
      // same.
      if (TExpToken* Work = Node.GetArgument(2)) {
        EvaluateBinaryOperator(opEqual, A, B, *Work, C.Locale);
        if (ReadWord(Work->Value()) != 0) return SetNullValue(Node);
      } else {
        TExpToken Local;
        Local.DataType = dtBoolean;
        EvaluateBinaryOperator(opEqual, A, B, Local, C.Locale);
        if (ReadWord(Local.Value()) != 0) return SetNullValue(Node);
      }
      Node.AssignValue(A);
      return;
    }
    case fnCase: {
      // Argument 0 lists the conditions and argument 1 the results, paired by index. They are
      // fetched with Arg, not Eval, because evaluating a list node evaluates all its entries and
      // would run branches that are not chosen.
      TExpToken& Whens = Arg(0);
      TExpToken& Thens = Arg(1);
      const std::size_t N = Whens.ArgumentCount();
      for (std::size_t I = 0; I < N; ++I) {
        TExpToken* W = Whens.GetArgument(I);
        TExpToken* T = Thens.GetArgument(I);
        if (!W || !T) continue;
        C.Evaluate(*W);
        if (TruthOf(*W)) {
          C.Evaluate(*T);
          return AssignConvertedValue(Node, *T);
        }
      }
      // ELSE is the one result beyond the conditions: with 2 conditions and 3 results it is the
      // entry at index 2. Without it the value is NULL.
      if (TExpToken* Else = Thens.ArgumentCount() > N ? Thens.GetArgument(N) : nullptr) {
        C.Evaluate(*Else);
        return AssignConvertedValue(Node, *Else);
      }
      return SetNullValue(Node);
    }
    case fnCaseWhen:
    case fnCaseThen:
      // Reached when a list node is evaluated by itself; fnCase goes through the entries on its
      // own. Empty entries are skipped because Eval would raise an error on them.
      for (std::size_t I = 0; I < Node.ArgumentCount(); ++I)
        if (Node.GetArgument(I)) Eval(I);
      return;
    case fnAbs:
      return EvaluateAbs(Node, Eval(0));
    case fnRound:
    case fnTruncate: {
      TExpToken& A = Eval(0);
      const TExpToken* Places = Node.GetArgument(1) ? &Eval(1) : nullptr;
      return EvaluateRound(Node, A, Places, Code == fnRound);
    }
    case fnMod: {
      TExpToken& A = Eval(0);
      TExpToken& B = Eval(1);
      return EvaluateBinaryOperator(opMod, A, B, Node, C.Locale);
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
    case fnTan: {
      TExpToken& A = Eval(0);
      if (A.IsNull) return SetNullValue(Node);
      return WriteValue<double>(Node, static_cast<double>(MathFunction(Code, Number(A))));
    }
    case fnAtan2:
    case fnPower: {
      TExpToken& A = Eval(0);
      TExpToken& B = Eval(1);
      if (A.IsNull || B.IsNull) return SetNullValue(Node);
      const long double V =
          Code == fnAtan2 ? atan2l(Number(A), Number(B)) : powl(Number(A), Number(B));
      return WriteValue<double>(Node, static_cast<double>(V));
    }
    case fnCeiling:
    case fnFloor: {
      TExpToken& A = Eval(0);
      if (A.IsNull) return SetNullValue(Node);
      const long double X = Number(A);
      // NaN has no whole number and becomes NULL; infinities end at the int64_t limits.
      if (std::isnan(X)) return SetNullValue(Node);
      return WriteValue<int64_t>(Node, SaturatedInt64(Code == fnCeiling ? ceill(X) : floorl(X)));
    }
    case fnPi:
      return WriteValue<double>(Node, 3.141592653589793);
    case fnRand: {
      const double R = RandomGenerator ? RandomGenerator() : DefaultRandom();
      const TExpToken* Range = Node.GetArgument(0) ? &Eval(0) : nullptr;
      if (!Range || Range->IsNull) return WriteValue<double>(Node, R);
      const int64_t N = IntegerOf(Range);
      // With a range the result is a whole number from 0 to N - 1, still stored as a Float: 0.73
      // with N = 10 gives 7. A range of 0 or less gives 0.
      return WriteValue<double>(Node, N > 0 ? std::floor(R * double(N)) : 0.0);
    }
    case fnSign: {
      TExpToken& A = Eval(0);
      if (A.IsNull) return SetNullValue(Node);
      const long double X = Number(A);
      // NaN is neither above nor below 0 and so gives 0.
      return WriteValue<int32_t>(Node, X > 0 ? 1 : (X < 0 ? -1 : 0));
    }
    case fnTextSearch:
    case fnTextOccurs: {
      const std::string_view Search = NodeText(Eval(0));
      // The column is evaluated before the search so that its current text can be handed to the
      // source. A node without a source gives false or 0.
      TExpToken& Column = Eval(1);
      TColumnSource* Source = Column.ColumnSource;
      if (Code == fnTextSearch) {
        const bool Found =
            Source && Source->TextSearch(Column.FieldNo, Column.Name, Search, NodeText(Column));
        return WriteBoolean(Node, Found);
      }
      const uint32_t Count =
          Source ? Source->TextOccurs(Column.FieldNo, Column.Name, Search, NodeText(Column)) : 0;
      return WriteValue<int32_t>(Node, static_cast<int32_t>(Count));
    }
    case fnLastAutoInc:
    case fnIdentCurrent:
      return WriteValue<int32_t>(Node,
                                 Node.ColumnSource ? Node.ColumnSource->LastAutoIncValue() : 0);
    case fnCustom:
      return EvaluateCustomFunction(Node, C);
    case fnCurrentDate:
      return WriteValue<int32_t>(Node, TodayDayNumber());
    case fnCurrentTime:
    case fnCurrentTimestamp: {
      TTimeStamp TS;
      // Both functions start from one reading of the clock; CURRENT_TIME keeps only its time part.
      // A reading that does not convert gives NULL.
      if (!TryDateTimeToTimeStamp(EngineNow(), TS)) return SetNullValue(Node);
      if (Code == fnCurrentTime) return WriteValue<int32_t>(Node, TS.Time);
      return WriteValue<double>(Node, TimeStampToMSecs(TS));
    }
    case fnCurrentGuid:
      return SetText(Node, NewGuidText());
    default:
      // The two runs of consecutive codes are told by range and sorted out in their own functions.
      // A code that fits nowhere leaves the node as it was.
      if (Code >= fnExtractYear && Code <= fnExtractMSecond) return EvaluateExtract(Node, Eval(0));
      if (Code >= fnYearsFromMSecs && Code <= fnMSecsFromMSecs)
        return EvaluateMSecsPart(Node, Eval(0));
      return;
  }
}

}  // namespace peldan
