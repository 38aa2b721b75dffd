#include "engine/expr/ConstantFolding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"
#include "engine/support/Keys.h"

namespace peldan {

using namespace exprvalues;

namespace {

bool IsIntegerType(uint8_t T) {
  return T == dtSmallInt || T == dtInteger || T == dtWord || T == dtLargeInt;
}

bool IsComparison(uint8_t Code) {
  return Code >= opEqual && Code <= opLessEqual;
}

void IntegerRange(uint8_t Type, int64_t& Low, int64_t& High) {
  switch (Type) {
    case dtSmallInt:
      Low = std::numeric_limits<int16_t>::min();
      High = std::numeric_limits<int16_t>::max();
      return;
    case dtWord:
      Low = 0;
      High = std::numeric_limits<uint16_t>::max();
      return;
    case dtLargeInt:
      Low = std::numeric_limits<int64_t>::min();
      High = std::numeric_limits<int64_t>::max();
      return;
    default:
      Low = std::numeric_limits<int32_t>::min();
      High = std::numeric_limits<int32_t>::max();
      return;
  }
}

int64_t ClampToRange(long double V, int64_t Low, int64_t High) {
  if (V <= static_cast<long double>(Low)) return Low;
  if (V >= static_cast<long double>(High)) return High;
  return static_cast<int64_t>(V);
}

// A BCD compares by its currency value, whatever places its column gives it (a stored value
// may hold more of them): a constant met by a BCD is fitted to at least four.
uint8_t ComparedBcdScale(uint8_t Scale) {
  return std::max<uint8_t>(Scale, 4);
}

// Currency units between neighbouring values of a BCD with Scale decimals.
int64_t BcdStep(uint8_t Scale) {
  int64_t Step = 1;
  for (int I = std::min<int>(Scale, 4); I < 4; ++I) Step *= 10;
  return Step;
}

void WriteBuffer(uint8_t* Out, uint8_t Type, int64_t I) {
  switch (Type) {
    case dtSmallInt:
    case dtWord:
    case dtBoolean: {
      const auto W = static_cast<uint16_t>(I);
      std::memcpy(Out, &W, 2);
      return;
    }
    case dtLargeInt:
      std::memcpy(Out, &I, 8);
      return;
    default: {
      const auto L = static_cast<int32_t>(I);
      std::memcpy(Out, &L, 4);
      return;
    }
  }
}

// A node holding one fixed-size value.
void SetFixedValue(TExpToken& Node, uint8_t Type, uint8_t Scale, const void* Value) {
  Node.DataType = Type;
  Node.Scale = Scale;
  Node.IsNull = 0;
  Node.SetDataSize(FixedDataTypeSize(Type));
  std::memcpy(Node.Value(), Value, FixedDataTypeSize(Type));
}

// -1, 0 or 1 as the evaluator orders A against B.
int EvaluatorOrder(const TExpToken& A, const TExpToken& B, TExpToken& Scratch) {
  EvaluateBinaryOperator(opLess, A, B, Scratch, 0);
  if (ReadWord(Scratch.Value())) return -1;
  EvaluateBinaryOperator(opEqual, A, B, Scratch, 0);
  return ReadWord(Scratch.Value()) ? 0 : 1;
}

// ---- the values a column of a type can hold, in order, numbered by 64-bit indexes

int64_t DoubleIndex(double D) {
  uint64_t U;
  std::memcpy(&U, &D, 8);
  const auto Magnitude = static_cast<int64_t>(U & 0x7FFFFFFFFFFFFFFFull);
  return (U >> 63) ? -Magnitude : Magnitude;  // -0 and +0 share index 0
}

double IndexDouble(int64_t K) {
  const uint64_t U =
      K >= 0 ? static_cast<uint64_t>(K) : (0 - static_cast<uint64_t>(K)) | (1ull << 63);
  double D;
  std::memcpy(&D, &U, 8);
  return D;
}

struct TDomain {
  uint8_t Type = 0;
  uint8_t Scale = 0;
  int64_t Min = 0;
  int64_t Max = 0;

  void Write(TExpToken& Node, int64_t K) const {
    uint8_t Buffer[ConstantBufferSize] = {};
    if (Type == dtFloat || Type == dtTimestamp) {
      const double D = IndexDouble(K);
      std::memcpy(Buffer, &D, 8);
    } else if (Type == dtBcd) {
      TBcd B;
      CurrencyToBcd(Scale, B, K * BcdStep(Scale));
      std::memcpy(Buffer, &B, sizeof B);
    } else {
      WriteBuffer(Buffer, Type, K);
    }
    SetFixedValue(Node, Type, Scale, Buffer);
  }
};

bool DomainOf(uint8_t Type, uint8_t Scale, TDomain& D) {
  D.Type = Type;
  D.Scale = Scale;
  switch (Type) {
    case dtSmallInt:
    case dtWord:
    case dtInteger:
    case dtLargeInt:
      IntegerRange(Type, D.Min, D.Max);
      return true;
    case dtDate:
      IntegerRange(dtInteger, D.Min, D.Max);
      return true;
    case dtFloat:
    case dtTimestamp:
      D.Min = DoubleIndex(-std::numeric_limits<double>::infinity());
      D.Max = DoubleIndex(std::numeric_limits<double>::infinity());
      return true;
    case dtBcd: {
      // Values of the column's scale whose BCD record reads back as a currency value.
      const int64_t Step = BcdStep(Scale);
      D.Min = std::numeric_limits<int64_t>::min() / Step;
      D.Max = std::numeric_limits<int64_t>::max() / Step;
      return true;
    }
    default:
      return false;
  }
}

// What the values of Target's type hold of a constant the type cannot hold exactly: an equal
// value (for a constant a rounding conversion missed), the largest value below it and the
// smallest above it. Found by bisection with the evaluator's own comparison, so the nodes put
// in its place select exactly what it selects.
struct TNeighbours {
  std::optional<int64_t> Equal, Below, Above;
};

TNeighbours FindNeighbours(const TDomain& D, const TExpToken& Value) {
  TExpToken Probe, Scratch;
  auto Order = [&](int64_t K) {
    D.Write(Probe, K);
    return EvaluatorOrder(Probe, Value, Scratch);
  };
  // The smallest index where Holds turns true (it only ever turns from false to true).
  auto FirstWhere = [&](auto Holds) -> std::optional<int64_t> {
    if (!Holds(D.Max)) return std::nullopt;
    int64_t Low = D.Min, High = D.Max;
    while (Low < High) {
      const int64_t Mid = Low + static_cast<int64_t>(
                                    (static_cast<uint64_t>(High) - static_cast<uint64_t>(Low)) / 2);
      if (Holds(Mid))
        High = Mid;
      else
        Low = Mid + 1;
    }
    return Low;
  };
  const auto NotBelow = FirstWhere([&](int64_t K) { return Order(K) >= 0; });
  const auto Above = FirstWhere([&](int64_t K) { return Order(K) > 0; });
  TNeighbours N;
  N.Above = Above;
  if (!NotBelow)
    N.Below = D.Max;
  else if (*NotBelow > D.Min)
    N.Below = *NotBelow - 1;
  if (NotBelow && (!Above || *NotBelow < *Above)) N.Equal = NotBelow;
  return N;
}

// ---- constants

std::string QuotedText(std::string_view Text) {
  std::string S = "'";
  for (char C : Text) {
    if (C == '\'') S += '\'';
    S += C;
  }
  return S + "'";
}

// The text of a folded constant, for expression texts and plans; Fallback where the value has
// no literal form.
std::string ConstantText(const TExpToken& N, const std::string& Fallback) {
  if (N.IsNull) return "NULL";
  const uint8_t* V = N.Value();
  try {
    switch (N.DataType) {
      case dtSmallInt:
      case dtWord:
      case dtInteger:
      case dtLargeInt:
        return std::to_string(ReadInt(N.DataType, V));
      case dtFloat:
        return FloatToLiteralText(ReadDouble(V));
      case dtBcd:
        return CurrencyToLiteralText(ReadCurrency(V));
      case dtBoolean:
        return ReadWord(V) ? "TRUE" : "FALSE";
      case dtDate:
        return QuotedText(DateToLiteralText(static_cast<int32_t>(ReadInt(dtDate, V))));
      case dtTime:
        return QuotedText(TimeToLiteralText(static_cast<int32_t>(ReadInt(dtTime, V)), true));
      case dtTimestamp:
        return QuotedText(TimestampToLiteralText(ReadDouble(V), true));
      case dtString:
        return QuotedText(NodeText(N));
      default:
        break;
    }
  } catch (const std::exception&) {
  }
  return Fallback;
}

// A constant node standing where Model stood.
std::unique_ptr<TExpToken> NewConstant(const TExpToken& Model) {
  auto N = std::make_unique<TExpToken>();
  N->Category = ecConstant;
  N->Line = Model.Line;
  N->Column = Model.Column;
  N->Owner = Model.Owner;
  N->Parent = Model.Parent;
  return N;
}

// A constant holding Source's evaluated value in Source's type.
std::unique_ptr<TExpToken> ValueConstant(const TExpToken& Source) {
  auto N = NewConstant(Source);
  N->AssignValue(Source);
  N->LossFlag = 0;
  N->Text =
      Source.Category == ecConstant ? Source.Text : ConstantText(*N, ExpressionToText(&Source));
  return N;
}

void TakeTargetType(TExpToken& N, const TExpToken& Target) {
  N.DataType = Target.DataType;
  N.SubType = Target.SubType;
  N.Scale = Target.Scale;
}

std::unique_ptr<TExpToken> DomainConstant(const TExpToken& Target, const TDomain& D, int64_t K,
                                          const TExpToken& Model) {
  auto N = NewConstant(Model);
  D.Write(*N, K);
  TakeTargetType(*N, Target);
  N->Text = ConstantText(*N, Model.Text);
  return N;
}

enum class TFit {
  AsIs,   // a text, a NULL or a value of the target's type
  Exact,  // converted without loss
  Lossy,  // converted with loss (LossFlag set)
  Kept,   // no conversion: the value in its own type (LossFlag set)
};

// Value (a constant) in Target's type.
std::unique_ptr<TExpToken> ConvertToTarget(const TExpToken& Target, const TExpToken& Value,
                                           TFit& Fit) {
  auto N = NewConstant(Value);
  N->Text = Value.Text;
  N->AssignValue(Value);
  N->LossFlag = 0;
  Fit = TFit::AsIs;
  if (Value.IsNull) {
    TakeTargetType(*N, Target);
    if (Target.DataSize() > 0) N->SetDataSize(Target.DataSize());
    SetNullValue(*N);
    return N;
  }
  if (Value.DataType == dtString || Value.DataType == Target.DataType) return N;
  // The evaluator compares a Boolean with a number as truth values, which no number can stand
  // in for.
  uint8_t Buffer[ConstantBufferSize];
  bool Loss = false;
  const uint8_t Scale = Target.DataType == dtBcd ? ComparedBcdScale(Target.Scale) : Target.Scale;
  TScaledUnits Units;
  const bool Written = WrittenDecimalUnits(Value, Units);
  int64_t Currency;
  if (Written && Target.DataType == dtBcd && ScaledUnitsToCurrency(Units, Currency)) {
    // The decimal it is written as, not the Float nearest to it.
    std::memset(Buffer, 0, sizeof Buffer);
    TBcd B;
    CurrencyToBcd(Scale, B, Currency);
    std::memcpy(Buffer, &B, sizeof B);
  } else if ((Value.DataType == dtBoolean && Target.DataType != dtBoolean) ||
             !ConvertConstantValue(Value.DataType, Value.Value(), Target.DataType, Scale, Buffer,
                                   Loss)) {
    Fit = TFit::Kept;
    N->LossFlag = 1;
    return N;
  }
  SetFixedValue(*N, Target.DataType, Scale, Buffer);
  TakeTargetType(*N, Target);
  N->Scale = Scale;
  // A number literal stands for the decimal it is written as, which the conversion's own
  // check, made on the Float alone, does not see.
  if (Written) {
    TExpToken Scratch;
    Loss = EvaluatorOrder(*N, Value, Scratch) != 0;
  }
  N->LossFlag = Loss ? 1 : 0;
  N->Text = ConstantText(*N, Value.Text);
  Fit = Loss ? TFit::Lossy : TFit::Exact;
  return N;
}

// ---- patterns

struct TPrefixPattern {
  bool IsPrefix = false;    // literal characters, then a run of unescaped wildcards
  bool Underscore = false;  // a "_" character anywhere
  std::string Literal;      // the literal characters with the escapes taken out
};

// Steps characters as the LIKE matcher does, so a wildcard byte that it reads as the trail of
// a double-byte character is not taken for a wildcard here either.
TPrefixPattern ReadPrefixPattern(std::string_view P, char Wildcard, char Escape) {
  TPrefixPattern R;
  bool InRun = false;
  for (std::size_t I = 0; I < P.size();) {
    if (Escape != 0 && P[I] == Escape) {
      if (InRun || ++I >= P.size()) return {};  // a dangling escape matches nothing
    } else if (P[I] == Wildcard) {
      InRun = true;
      ++I;
      continue;
    } else if (InRun) {
      return {};
    }
    if (P[I] == '_') R.Underscore = true;
    const std::size_t Next = NextCharOffset(P, I);
    R.Literal.append(P.substr(I, Next - I));
    I = Next;
  }
  R.IsPrefix = InRun;
  return R;
}

// The escape character of a LIKE node, read as the evaluator reads it.
char LikeEscape(const TExpToken* Escape) {
  if (Escape && !Escape->IsNull && Escape->BufferSize())
    return static_cast<char>(Escape->Value()[0]);
  return 0;
}

// Comparison lengths are 16-bit on compare-operator nodes.
constexpr std::size_t MaxCompareLength = 0xFFFF;

void SetText(TExpToken& N, std::string_view Text) {
  N.SetDataSize(static_cast<int32_t>(Text.size() + 1));
  std::memset(N.Value(), 0, N.BufferSize());
  if (!Text.empty()) std::memcpy(N.Value(), Text.data(), Text.size());
  N.IsNull = Text.empty() ? 1 : 0;
  N.Text = QuotedText(Text);
}

// ---- the preparation

void CheckDepth(int Depth) {
  if (Depth > MaxExpressionHeight)
    GetEngine().RaiseError(PELDAN_INVALIDFILTER, {.Message = "Expression nested too deeply"});
}

std::unique_ptr<TExpToken> CopyOf(const TExpToken& Node) {
  auto Copy = std::make_unique<TExpToken>();
  Copy->Assign(Node);
  Copy->Line = Node.Line;
  Copy->Column = Node.Column;
  return Copy;
}

void Adopt(TExpToken& Parent, std::unique_ptr<TExpToken>& Slot, std::unique_ptr<TExpToken> Child) {
  if (Child) Child->Parent = &Parent;
  Slot = std::move(Child);
}

void AddArgument(TExpToken& Parent, std::unique_ptr<TExpToken> Child) {
  if (Child) Child->Parent = &Parent;
  Parent.Arguments.push_back(std::move(Child));
}

// The comparison TRUE = TRUE (Value true) or TRUE <> TRUE in Model's place.
std::unique_ptr<TExpToken> Truth(const TExpToken& Model, bool Value) {
  auto N = std::make_unique<TExpToken>();
  N->Category = ecBinary;
  N->Code = Value ? opEqual : opNotEqual;
  N->Text = Value ? "=" : "<>";
  N->DataType = dtBoolean;
  N->SetDataSize(2);
  N->Line = Model.Line;
  N->Column = Model.Column;
  N->Owner = Model.Owner;
  N->Parent = Model.Parent;
  for (auto* Side : {&N->Left, &N->Right}) {
    auto T = NewConstant(*N);
    T->Text = "TRUE";
    T->Parent = N.get();
    WriteBoolean(*T, true);
    T->DataType = dtBoolean;
    *Side = std::move(T);
  }
  return N;
}

bool IsCaseList(const TExpToken& N) {
  return N.Category == ecFunction && (N.Code == fnCaseWhen || N.Code == fnCaseThen);
}

class TFolder {
 public:
  void* Owner = nullptr;
  TColumnCallback ColumnCallback = nullptr;
  TLocaleId Locale = 0;
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;

  std::unique_ptr<TExpToken> Prepare(const TExpToken& Node, int Depth) {
    CheckDepth(Depth);
    switch (Node.Category) {
      case ecUnary: {
        if (Node.Left && !ContainsColumnReference(Node.Left.get())) return ValueOf(Node);
        auto Copy = CopyOf(Node);
        if (Node.Left) Adopt(*Copy, Copy->Left, Prepare(*Node.Left, Depth + 1));
        return Copy;
      }
      case ecBinary: {
        if (IsComparison(Node.Code)) return PrepareComparison(Node, Depth);
        auto Copy = CopyOf(Node);
        if (Node.Left) Adopt(*Copy, Copy->Left, Operand(*Node.Left, Depth));
        if (Node.Right) Adopt(*Copy, Copy->Right, Operand(*Node.Right, Depth));
        return Copy;
      }
      case ecExtended:
        switch (Node.Code) {
          case opLike:
          case opNotLike:
            return PrepareLike(Node, Depth);
          case opIn:
          case opNotIn:
          case opBetween:
          case opNotBetween:
            return PrepareList(Node, Depth);
          default: {
            auto Copy = CopyOf(Node);
            for (const auto& A : Node.Arguments)
              AddArgument(*Copy, A ? Prepare(*A, Depth + 1) : nullptr);
            return Copy;
          }
        }
      case ecColumn:
      case ecConstant:
        return CopyOf(Node);
      case ecFunction: {
        auto Copy = CopyOf(Node);
        // The WHEN and THEN lists of CASE are read argument by argument, so they are never
        // replaced as a whole.
        for (const auto& A : Node.Arguments)
          AddArgument(*Copy, !A               ? nullptr
                             : IsCaseList(*A) ? Prepare(*A, Depth + 1)
                                              : Operand(*A, Depth));
        return Copy;
      }
      default:
        return nullptr;
    }
  }

 private:
  // An operand that refers to a column is prepared; any other is evaluated once.
  std::unique_ptr<TExpToken> Operand(const TExpToken& Node, int Depth) {
    return ContainsColumnReference(&Node) ? Prepare(Node, Depth + 1) : ValueOf(Node);
  }

  // Evaluates a copy, so the tree being prepared stays as it was.
  std::unique_ptr<TExpToken> ValueOf(const TExpToken& Source) {
    // A lone constant (a "?" value among them) is its own value: evaluating one only clears
    // its loss flag, which the new constant clears too. Every execution of a prepared
    // statement folds its parameters.
    if (Source.Category == ecConstant && !Source.Left && !Source.Right && Source.Arguments.empty())
      return ValueConstant(Source);
    auto Work = CloneExpression(&Source);
    EvaluateExpression(*Work, nullptr, Owner, ColumnCallback, Locale);
    auto N = ValueConstant(*Work);
    N->Parent = Source.Parent;
    return N;
  }

  // Null for a type without an ordered set of values; the constant then keeps its own type.
  std::optional<TNeighbours> Neighbours(const TExpToken& Target, TExpToken& Value, TDomain& D) {
    // Only a BCD column holds whole ten-thousandths: another BCD (a parameter, a computed
    // value) is met at its exact value.
    const bool Bcd = Target.DataType == dtBcd;
    if ((!Bcd || Target.Category == ecColumn) &&
        DomainOf(Target.DataType, Bcd ? ComparedBcdScale(Target.Scale) : Target.Scale, D))
      return FindNeighbours(D, Value);
    Value.LossFlag = 1;
    return std::nullopt;
  }

  // The constant operand Source of a comparison with Target, in Target's type. Fit Lossy
  // leaves the constant Source evaluated to in Value.
  std::unique_ptr<TExpToken> Fitted(const TExpToken& Target, const TExpToken& Source, TFit& Fit,
                                    std::unique_ptr<TExpToken>& Value) {
    Value = ValueOf(Source);
    // A BCD constant with places past the ten-thousandths or beyond the currency range (a
    // bound parameter) is met at its exact value: one between two of a BCD column's values is
    // fitted as any other such value.
    if (!Value->IsNull && Value->DataType == dtBcd && Target.DataType == dtBcd) {
      TBcd Given;
      std::memcpy(&Given, Value->Value(), sizeof Given);
      TCurrency Currency = 0;
      const bool Read = TryBcdToCurrency(Given, Currency);
      if (!Read || (Given.SignSpecialPlaces & 0x3F) > 4) {
        TBcd B;
        CurrencyToBcd(4, B, Currency);
        TExpToken Whole, Scratch;
        SetFixedValue(Whole, dtBcd, 4, &B);
        if (EvaluatorOrder(Whole, *Value, Scratch) != 0) {
          Fit = TFit::Lossy;
          return CopyOf(*Value);
        }
      }
    }
    // A value taken as it is would only be copied again.
    if (!Value->IsNull && (Value->DataType == dtString || Value->DataType == Target.DataType)) {
      Fit = TFit::AsIs;
      return std::move(Value);
    }
    return ConvertToTarget(Target, *Value, Fit);
  }

  std::unique_ptr<TExpToken> PrepareComparison(const TExpToken& Node, int Depth) {
    const TExpToken* L = Node.Left.get();
    const TExpToken* R = Node.Right.get();
    auto Copy = CopyOf(Node);
    if (IsUpperOrLowerOfColumn(L) && IsUpperOrLowerFunction(R) && R->Code == L->Code &&
        CaseFoldKeepsComparison(L->Code, Node.Code))
      Copy->CompareOption = 1;
    // Two constants, one a BCD, compare by their exact values: fitting one to the other's
    // type would round it.
    if (L && R && (L->DataType == dtBcd || R->DataType == dtBcd) && !ContainsColumnReference(L) &&
        !ContainsColumnReference(R)) {
      const auto Value = ValueOf(Node);
      return Truth(Node, !Value->IsNull && ReadWord(Value->Value()) != 0);
    }
    if (L) Adopt(*Copy, Copy->Left, Prepare(*L, Depth + 1));
    if (R && (!L || ContainsColumnReference(R))) {
      Adopt(*Copy, Copy->Right, Prepare(*R, Depth + 1));
    } else if (R) {
      TFit Fit;
      std::unique_ptr<TExpToken> Value;
      auto Constant = Fitted(*L, *R, Fit, Value);
      TDomain D;
      std::optional<TNeighbours> N;
      if (Fit == TFit::Lossy && (N = Neighbours(*L, *Value, D)))
        return Adjusted(Node, std::move(Copy), *L, D, *N, *Value);
      Adopt(*Copy, Copy->Right, Fit == TFit::Lossy ? std::move(Value) : std::move(Constant));
    }
    ApplyStringConventions(Node, Copy);
    return Copy;
  }

  // A comparison with a constant the left operand's type cannot hold: = and <> are decided,
  // an ordering moves to the nearest value the type holds.
  std::unique_ptr<TExpToken> Adjusted(const TExpToken& Node, std::unique_ptr<TExpToken> Copy,
                                      const TExpToken& Target, const TDomain& D,
                                      const TNeighbours& N, const TExpToken& Value) {
    std::optional<int64_t> Bound;
    uint8_t Code = Node.Code;
    if (N.Equal) {
      Bound = N.Equal;
    } else {
      switch (Node.Code) {
        case opEqual:
          return Truth(Node, false);
        case opNotEqual:
          return Truth(Node, true);
        case opLess:
        case opLessEqual:
          Bound = N.Below;
          Code = opLessEqual;
          break;
        default:
          Bound = N.Above;
          Code = opGreaterEqual;
          break;
      }
      if (!Bound) return Truth(Node, false);
    }
    Copy->Code = Code;
    if (Code != Node.Code) Copy->Text = Code == opLessEqual ? "<=" : ">=";
    Adopt(*Copy, Copy->Right, DomainConstant(Target, D, *Bound, Value));
    return Copy;
  }

  // = and <> with a string constant: a trailing "*" asks for a prefix comparison, and the
  // case option for one without regard to case.
  void ApplyStringConventions(const TExpToken& Node, std::unique_ptr<TExpToken>& Copy) {
    TExpToken* R = Copy->Right.get();
    if ((Copy->Code != opEqual && Copy->Code != opNotEqual) || !R || R->Category != ecConstant ||
        R->DataType != dtString)
      return;
    const TPrefixPattern P = ReadPrefixPattern(NodeText(*R), '*', 0);
    const bool Prefix = P.IsPrefix && P.Literal.size() <= MaxCompareLength;
    if (!Prefix && !CaseInsensitive) return;
    Copy->Category = ecCompare;
    Copy->CompareOption = CaseInsensitive ? 1 : 0;
    Copy->CompareLength = 0;
    if (!Prefix || NoPartialCompare) return;
    if (P.Literal.empty()) {
      Copy = Truth(Node, Copy->Code == opEqual);
      return;
    }
    Copy->CompareLength = static_cast<int32_t>(P.Literal.size());
    SetText(*R, P.Literal);
  }

  std::unique_ptr<TExpToken> PrepareLike(const TExpToken& Node, int Depth) {
    const TExpToken* Text = Node.GetArgument(0);
    const TExpToken* Pattern = Node.GetArgument(1);
    const TExpToken* Escape = Node.GetArgument(2);
    auto Copy = CopyOf(Node);
    if (IsUpperOrLowerOfColumn(Text) && IsUpperOrLowerFunction(Pattern) &&
        Pattern->Code == Text->Code)
      Copy->CompareOption = 1;
    for (std::size_t I = 0; I < Node.ArgumentCount(); ++I) {
      const TExpToken* A = Node.GetArgument(I);
      if (I == 1 && A && Text && !ContainsColumnReference(A)) {
        TFit Fit;
        std::unique_ptr<TExpToken> Value;
        AddArgument(*Copy, Fitted(*Text, *A, Fit, Value));
      } else {
        AddArgument(*Copy, A ? Prepare(*A, Depth + 1) : nullptr);
      }
    }
    TExpToken* Left = Copy->GetArgument(0);
    TExpToken* Right = Copy->GetArgument(1);
    if (!Left || !Right || Right->Category != ecConstant || Right->DataType != dtString)
      return Copy;
    const TPrefixPattern P = ReadPrefixPattern(NodeText(*Right), '%', LikeEscape(Escape));
    if (!P.IsPrefix || P.Underscore || P.Literal.size() > MaxCompareLength) return Copy;
    const bool Like = Node.Code == opLike;
    auto Result = CopyOf(Node);
    Result->Code = Like ? opEqual : opNotEqual;
    Result->Text = Like ? "=" : "<>";
    Result->CompareLength = static_cast<int32_t>(P.Literal.size());
    Result->CompareOption = Copy->CompareOption;
    Adopt(*Result, Result->Left, std::move(Copy->Arguments[0]));
    if (P.Literal.empty()) {
      // Any run of "%" matches every text but a NULL one.
      Result->Category = ecBinary;
      Result->Code = Like ? opNotEqual : opEqual;
      Result->Text = Like ? "<>" : "=";
      Result->CompareOption = 0;
      auto Null = NewConstant(*Right);
      TakeTargetType(*Null, *Result->Left);
      if (Result->Left->DataSize() > 0) Null->SetDataSize(Result->Left->DataSize());
      SetNullValue(*Null);
      Null->Text = "NULL";
      Adopt(*Result, Result->Right, std::move(Null));
      return Result;
    }
    Result->Category = ecCompare;
    SetText(*Right, P.Literal);
    Adopt(*Result, Result->Right, std::move(Copy->Arguments[1]));
    return Result;
  }

  std::unique_ptr<TExpToken> PrepareList(const TExpToken& Node, int Depth) {
    const bool Between = Node.Code == opBetween || Node.Code == opNotBetween;
    const TExpToken* First = Node.GetArgument(0);
    auto Copy = CopyOf(Node);
    bool SameCase = IsUpperOrLowerOfColumn(First) && Node.ArgumentCount() > 1 &&
                    CaseFoldKeepsComparison(First->Code, Node.Code);
    for (std::size_t I = 1; I < Node.ArgumentCount() && SameCase; ++I) {
      const TExpToken* A = Node.GetArgument(I);
      SameCase = IsUpperOrLowerFunction(A) && A->Code == First->Code;
    }
    if (SameCase) Copy->CompareOption = 1;
    AddArgument(*Copy, First ? Prepare(*First, Depth + 1) : nullptr);
    // Each constant item is fitted as it is added: fitted only at the end, the whole list
    // would hold a kilobyte an item at once.
    auto AddItem = [&Copy](std::unique_ptr<TExpToken> A) {
      if (A && A->Category == ecConstant) A->FitValueBuffer();
      AddArgument(*Copy, std::move(A));
    };
    bool Dropped = false, Impossible = false;
    for (std::size_t I = 1; I < Node.ArgumentCount(); ++I) {
      const TExpToken* A = Node.GetArgument(I);
      if (!A || !First || ContainsColumnReference(A)) {
        AddItem(A ? Prepare(*A, Depth + 1) : nullptr);
        continue;
      }
      TFit Fit;
      std::unique_ptr<TExpToken> Value;
      auto Constant = Fitted(*First, *A, Fit, Value);
      if (Fit != TFit::Lossy) {
        AddItem(std::move(Constant));
        continue;
      }
      TDomain D;
      const std::optional<TNeighbours> Found = Neighbours(*First, *Value, D);
      if (!Found) {
        AddItem(std::move(Value));
        continue;
      }
      const TNeighbours& N = *Found;
      if (!Between) {
        // An item that can never be equal is dropped.
        if (N.Equal)
          AddItem(DomainConstant(*First, D, *N.Equal, *Value));
        else
          Dropped = true;
        continue;
      }
      // The low bound is met from the smallest value above it, the high one up to the largest
      // value below it.
      const std::optional<int64_t> Bound = N.Equal ? N.Equal : I == 1 ? N.Above : N.Below;
      if (!Bound) Impossible = true;
      AddItem(Bound ? DomainConstant(*First, D, *Bound, *Value) : nullptr);
    }
    if (Impossible) return Truth(Node, Node.Code == opNotBetween);
    if (Dropped && Copy->ArgumentCount() == 1) return Truth(Node, Node.Code == opNotIn);
    return Copy;
  }
};

}  // namespace

std::unique_ptr<TExpToken> FoldConstants(const TExpToken& Node, void* Owner,
                                         TColumnCallback ColumnCallback, TLocaleId Locale,
                                         bool CaseInsensitive, bool NoPartialCompare) {
  TFolder F;
  F.Owner = Owner;
  F.ColumnCallback = ColumnCallback;
  F.Locale = Locale;
  F.CaseInsensitive = CaseInsensitive;
  F.NoPartialCompare = NoPartialCompare;
  return F.Prepare(Node, 1);
}

std::unique_ptr<TExpToken> EvaluateToConstant(const TExpToken& Target, TExpToken& Source,
                                              const void* Record, void* Owner,
                                              TColumnCallback ColumnCallback, TLocaleId Locale) {
  EvaluateExpression(Source, Record, Owner, ColumnCallback, Locale);
  TFit Fit;
  return ConvertToTarget(Target, *ValueConstant(Source), Fit);
}

bool ConvertConstantValue(uint8_t FromType, const void* Value, uint8_t ToType, uint8_t Scale,
                          void* Buffer, bool& Loss) {
  Loss = false;
  const auto* V = static_cast<const uint8_t*>(Value);
  auto* Out = static_cast<uint8_t*>(Buffer);
  std::memset(Out, 0, ConstantBufferSize);
  const bool FromInteger = IsIntegerType(FromType);
  const bool FromFloat = FromType == dtFloat;
  if (FromFloat && std::isnan(ReadDouble(V))) return false;
  switch (ToType) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt: {
      int64_t Low, High, I;
      IntegerRange(ToType, Low, High);
      if (FromType == dtBoolean)
        I = ReadWord(V) != 0;
      else if (FromInteger)
        I = std::clamp(ReadInt(FromType, V), Low, High);
      else if (FromFloat)
        I = ClampToRange(truncl(ReadDouble(V)), Low, High);
      else if (FromType == dtBcd)
        I = std::clamp<int64_t>(ReadCurrency(V) / 10000, Low, High);
      else
        return false;
      WriteBuffer(Out, ToType, I);
      break;
    }
    case dtFloat: {
      double D;
      if (FromInteger)
        D = static_cast<double>(ReadInt(FromType, V));
      else if (FromType == dtBcd)
        D = static_cast<double>(static_cast<long double>(ReadCurrency(V)) / 10000);
      else
        return false;
      std::memcpy(Out, &D, 8);
      break;
    }
    case dtBcd: {
      // Clamped to what a BCD of the scale holds and reads back as a currency value.
      const int64_t Step = BcdStep(Scale);
      const int64_t Low = std::numeric_limits<int64_t>::min() / Step * Step;
      const int64_t High = std::numeric_limits<int64_t>::max() / Step * Step;
      long double C;
      if (FromInteger)
        C = static_cast<long double>(ReadInt(FromType, V)) * 10000;
      else if (FromFloat)
        C = nearbyintl(static_cast<long double>(ReadDouble(V)) * 10000);
      else
        return false;
      TBcd B;
      CurrencyToBcd(Scale, B, ClampToRange(C, Low, High));
      std::memcpy(Out, &B, sizeof B);
      break;
    }
    case dtBoolean:
      if (!FromInteger && FromType != dtBoolean) return false;
      WriteBuffer(Out, dtBoolean, ReadInt(FromType, V) != 0);
      break;
    case dtDate: {
      if (FromType != dtTimestamp) return false;
      const double MSecs = ReadDouble(V);
      if (std::isnan(MSecs)) return false;
      const long double Day = floorl(roundl(static_cast<long double>(MSecs)) / kMSecsPerDay);
      WriteBuffer(Out, dtDate,
                  ClampToRange(Day, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max()));
      break;
    }
    case dtTimestamp: {
      if (FromType != dtDate) return false;
      const double MSecs = double(ReadInt(dtDate, V)) * kMSecsPerDay;
      std::memcpy(Out, &MSecs, 8);
      break;
    }
    default:
      return false;
  }
  // Whether the result stands for the value is what the evaluator says when it compares them.
  TExpToken From, To, Scratch;
  SetFixedValue(From, FromType, 0, V);
  SetFixedValue(To, ToType, Scale, Out);
  Loss = EvaluatorOrder(To, From, Scratch) != 0;
  return true;
}

bool IsPrefixPattern(std::string_view Pattern, char Wildcard, char Escape) {
  return ReadPrefixPattern(Pattern, Wildcard, Escape).IsPrefix;
}

}  // namespace peldan
