// Filter optimisation: how much of a condition the indexes answer, estimates of what each part
// selects and costs, the cheapest condition of every AND first, and the bitmaps built from key
// ranges of indexes, with record scans only for what no index answers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"

namespace peldan {

namespace {

constexpr int MaxWalkRetries = 10000;
// The most items of an IN list whose keys an estimate counts.
constexpr size_t MaxEstimatedItems = 64;

bool IsComparison(const TExpToken& N) {
  return (N.Category == ecBinary || N.Category == ecCompare) && N.Code >= opEqual &&
         N.Code <= opLessEqual;
}

bool IsListCondition(const TExpToken& N) {
  return N.Category == ecExtended &&
         (N.Code == opBetween || N.Code == opNotBetween || N.Code == opIn || N.Code == opNotIn);
}

// Estimates live in the node's working fields: the count in WorkInt1, the cost in WorkInt3/4.
uint32_t EstimateOf(const TExpToken& N) {
  return uint32_t(N.WorkInt1);
}
uint64_t CostOf(const TExpToken& N) {
  return uint64_t(uint32_t(N.WorkInt3)) | uint64_t(uint32_t(N.WorkInt4)) << 32;
}
void SetEstimate(TExpToken& N, uint64_t E, uint64_t C) {
  N.WorkInt1 = int32_t(uint32_t(std::min<uint64_t>(E, UINT32_MAX)));
  N.WorkInt3 = int32_t(uint32_t(C));
  N.WorkInt4 = int32_t(uint32_t(C >> 32));
}

// The column a condition reads: itself, or the column inside UPPER or LOWER when the node
// compares without regard to case.
const TExpToken* ConditionColumn(const TExpToken* Operand, uint8_t CompareOption) {
  if (!Operand) return nullptr;
  if (Operand->Category == ecColumn) return Operand;
  if (CompareOption && IsUpperOrLowerOfColumn(Operand)) return Operand->Arguments[0].get();
  return nullptr;
}

bool IsNotANumber(const TExpToken& C) {
  double D;
  if (C.IsNull || C.DataType != dtFloat || C.BufferSize() < sizeof D) return false;
  std::memcpy(&D, C.Value(), sizeof D);
  return std::isnan(D);
}

// A constant from which a key of the column can be built: folding left one it could not
// convert in its own type.
bool KeyableConstant(const TExpToken* C, const TExpToken& Column) {
  return C && C->Category == ecConstant && C->DataType == Column.DataType;
}

// The best condition of an AND chain: its leftmost operand once ordered.
TExpToken* BestCondition(TExpToken* N) {
  while (N->Category == ecBinary && N->Code == opAnd && N->Left) N = N->Left.get();
  return N;
}

bool Better(const TExpToken& A, const TExpToken& B, bool ByCost) {
  if (ByCost && CostOf(A) != CostOf(B)) return CostOf(A) < CostOf(B);
  return A.WorkByte > B.WorkByte;
}

// A condition of the shape <String column> op <String constant> worked out from the record's
// bytes: no value is built for the column of each record a scan looks at, and the constant,
// which stays as it is for the scan, is measured once. A NULL, whose rules are the evaluator's,
// takes the general evaluation, as does every other shape.
class TTextConditionStep {
 public:
  TTextConditionStep(TDataCursor& C, const TExpToken* Node) {
    // Computed values are the cursor's to work out; the column callback reads them otherwise.
    if (!Node || C.HasComputedFields || C.OpenForAlter) return;
    const TColumnTextComparison S = RecogniseColumnTextComparison(*Node);
    if (!S || S.Constant->IsNull || S.FieldNo > C.FieldCount || S.FieldNo >= kRecordHashField)
      return;
    const TFieldDefinition* D = C.GetFieldDefinition(S.FieldNo);
    // An ordinary stored text: a null byte and the text, cut at its first zero, as the column
    // callback reads it.
    if (!D || D->DataType != dtString || D->SubType == stWideChar || D->Computed ||
        D->FieldNo >= kRecordHashField)
      return;
    FStep = S;
    FText = NodeText(*S.Constant);
    FOffset = D->Offset;
    FSize = D->PhysicalSize;
  }
  // False when the record takes the general evaluation.
  bool Apply(const uint8_t* Record, TLocaleId Locale, bool& Holds) const {
    if (!FStep || Record[FOffset] == 0) return false;
    const auto* Text = reinterpret_cast<const char*>(Record + FOffset + 1);
    Holds = FStep.Holds(std::string_view(Text, strnlen(Text, FSize)), FText, Locale);
    return true;
  }

 private:
  TColumnTextComparison FStep;
  std::string_view FText;
  uint32_t FOffset = 0;
  uint32_t FSize = 0;
};

// Record bytes as stored (Stored of them) into a scan's area of Width, zeroed past them.
void CopyRecord(uint8_t* To, size_t Width, const uint8_t* From, size_t Stored) {
  std::memset(To, 0, Width);
  std::memcpy(To, From, std::min(Stored, Width));
}

// The records a scan that evaluates each one takes next from the kept spans, copied out a run
// at a time before any of them is evaluated (an evaluation may use the file, and so move the
// spans): what holds for the whole file is asked once a run rather than once a record, and no
// record takes a buffer of the cache from another. Each is counted and checked against its
// hash as ReadKeptRecord counts and checks it.
class TKeptCopies {
 public:
  TKeptCopies(TDataCursor& Cursor, size_t Width, bool Check)
      : FCursor(Cursor),
        FFile(Cursor.Table->DataFile()),
        FWidth(Width),
        FCheck(Check) {}
  // Record N's copy, FWidth bytes, when the run holds it or a new run from N does (Next(Q) puts
  // the slot the scan visits after Q in Q, false at the end); null where N must be read
  // otherwise (cached, not kept, its hash failing: the buffered read reports that).
  template <class TNext>
  uint8_t* Take(uint32_t N, TNext&& Next) {
    if (FAt < FCount && FUnits[FAt] == N) return FArea.data() + FWidth * FAt++;
    FCount = FAt = 0;
    // Made at the first record asked for: a scan of a table the cache holds asks for none.
    if (FArea.empty()) FArea.resize(FWidth * kLength);
    // After a record that was not kept (cached, say) the next is asked for alone: a run is
    // looked for again once one is found.
    if (FAlone) {
      uint8_t* Copy = Single(N);
      FAlone = !Copy;
      return Copy;
    }
    uint32_t Asked = 0;
    for (uint32_t Q = N; Asked < kLength;) {
      FUnits[Asked++] = Q;
      if (!Next(Q)) break;
    }
    const uint32_t Got = FFile.KeptUnitsForRead(FUnits, Asked, FBytes, FSound);
    const size_t Stored = FFile.BufferSize();
    uint32_t Taken = 0;
    for (; Taken < Got; ++Taken) {
      const uint8_t* Here = FBytes[Taken];
      if (FCheck && !FSound[Taken] && Here[0] != TRecord::FreeSlot) {
        if (!FFile.StoredHashHolds(Here)) break;
        FFile.NoteKeptUnitSound(int32_t(FUnits[Taken]), Here, 5, uint32_t(Stored));
      }
      CopyRecord(FArea.data() + FWidth * Taken, FWidth, Here, Stored);
    }
    FFile.NoteKeptUnitsRead(Taken);
    if (Taken == 0) {
      // The read lock falls due on N, or N is not kept.
      uint8_t* Copy = Single(N);
      FAlone = !Copy;
      return Copy;
    }
    FCount = Taken;
    FAt = 1;
    return FArea.data();
  }

 private:
  // Record N alone, as ReadKeptRecord reads it.
  uint8_t* Single(uint32_t N) {
    const uint8_t* Here = FCursor.Table->ReadKeptRecord(&FCursor, N, FCheck);
    if (!Here) return nullptr;
    CopyRecord(FArea.data(), FWidth, Here, FFile.BufferSize());
    return FArea.data();
  }
  static constexpr uint32_t kLength = 32;
  TDataCursor& FCursor;
  TDataFile& FFile;
  const size_t FWidth;
  const bool FCheck;
  std::vector<uint8_t> FArea;
  uint32_t FUnits[kLength];
  const uint8_t* FBytes[kLength];
  bool FSound[kLength];
  uint32_t FCount = 0;
  uint32_t FAt = 0;
  bool FAlone = false;
};

}  // namespace

// ---- levels ----

uint8_t TDataCursor::CombineOptimizeLevels(uint8_t Left, uint8_t Right) {
  if (Left == 2 && Right == 2) return 2;
  if (Left == 0 && Right == 0) return 0;
  return 1;
}

uint8_t TDataCursor::CombineOptimizeLevelsOr(uint8_t Left, uint8_t Right) {
  if (Left == 2 && Right == 2) return 2;
  if (Left >= 1 && Right >= 1) return 1;
  return 0;
}

bool TDataCursor::SelectIndexForColumn(uint16_t FieldNo, bool CaseInsensitive, bool AnyCase,
                                       uint8_t& IndexNo) const {
  if (!Table || FieldNo == 0 || FieldNo > Table->GetFieldCount()) return false;
  const bool IsString = Table->GetFieldDefinition(FieldNo)->DataType == dtString;
  bool Found = false;
  uint32_t Best = 0;
  const int Last = std::min<int>(Table->GetIndexCount(), kMaxSecondaryIndexes);
  for (int Slot = 0; Slot <= Last; ++Slot) {
    const TIndexDefinition& D = Table->GetIndexDefinition(Slot);
    if (D.FieldCount() == 0 || D.FieldNumber(1) != FieldNo) continue;
    if (IsString && !AnyCase && (D.CaseInsensitive() != 0) != CaseInsensitive) continue;
    if (!Found || D.KeyLength() < Best) {
      Found = true;
      Best = D.KeyLength();
      IndexNo = uint8_t(Slot);
    }
  }
  return Found;
}

bool TDataCursor::ConditionIndex(const TExpToken& Node, uint8_t& IndexNo,
                                 const TExpToken*& Column) const {
  if (IsColumnRangePair(Node)) {
    // Both bounds on one index and neither NULL: their ranges meet in one.
    uint8_t Other = 0;
    const TExpToken* Same = nullptr;
    return !Node.Left->Right->IsNull && !Node.Right->Right->IsNull &&
           ConditionIndex(*Node.Left, IndexNo, Column) &&
           ConditionIndex(*Node.Right, Other, Same) && Other == IndexNo;
  }
  if (IsComparison(Node)) {
    Column = ConditionColumn(Node.Left.get(), Node.CompareOption);
    if (!Column || !KeyableConstant(Node.Right.get(), *Column)) return false;
  } else if (IsListCondition(Node)) {
    Column = ConditionColumn(Node.GetArgument(0), Node.CompareOption);
    if (!Column || Node.ArgumentCount() < 2) return false;
    for (size_t I = 1; I < Node.ArgumentCount(); ++I) {
      const TExpToken* A = Node.GetArgument(I);
      // Which records a NULL item or bound selects is left to the evaluator.
      if (!KeyableConstant(A, *Column) || A->IsNull) return false;
    }
  } else {
    return false;
  }
  if (Column->FieldNo == 0 || Column->FieldNo > FieldCount) return false;
  const TFieldDefinition* D = FieldDefs[Column->FieldNo - 1].get();
  if (!D || D->Computed || D->DataType == dtBlob) return false;
  // A live result lists the table's fields in its own order: indexes know the table's numbers.
  const uint16_t TableFieldNo = LiveResult && D->SourceFieldNo ? D->SourceFieldNo : Column->FieldNo;
  return SelectIndexForColumn(TableFieldNo, Node.CompareOption != 0, false, IndexNo);
}

uint8_t TDataCursor::OptimizeExpression(TExpToken& Node, bool Estimates) {
  const uint32_t N = Table->GetPhysicalRecordCount();
  const uint64_t R = Table->GetRecordSize();
  if (Estimates) SetEstimate(Node, N, uint64_t(N) * R);
  uint8_t Level = 0;
  uint8_t IndexNo = 0;
  const TExpToken* Column = nullptr;
  if (!ContainsColumnReference(&Node)) {
    Level = 2;
  } else if (IsIndexedTextSearch(Node)) {
    // The full-text index keeps no counts: nothing to estimate, always the cheapest.
    Level = 2;
    if (Estimates) SetEstimate(Node, 0, 0);
  } else if (IsColumnRangePair(Node) && ConditionIndex(Node, IndexNo, Column)) {
    Level = 2;
    Node.WorkByte = Level;
    if (Estimates) EstimateCondition(Node);
    return Level;
  } else if (IsComparison(Node) || IsListCondition(Node)) {
    if (ConditionIndex(Node, IndexNo, Column))
      Level = Node.Code == opNotEqual && Node.CompareLength > 0 ? 1 : 2;
    Node.WorkByte = Level;
    if (Level > 0 && Estimates) EstimateCondition(Node);
    return Level;
  } else if (Node.Category == ecUnary && Node.Left) {
    const uint8_t Operand = OptimizeExpression(*Node.Left, Estimates);
    if (Node.Code == opNot) {
      Level = Operand > 0 ? 1 : 0;
      if (Level > 0 && Estimates)
        SetEstimate(Node, EstimateOf(*Node.Left),
                    CostOf(*Node.Left) + uint64_t(EstimateOf(*Node.Left)) * R);
    } else if (Node.Code == opNegate || Node.Code == opPositive) {
      Level = Operand;
      if (Estimates) SetEstimate(Node, EstimateOf(*Node.Left), CostOf(*Node.Left));
    }
  } else if (Node.Category == ecBinary && Node.Code == opAnd && Node.Left && Node.Right) {
    TExpToken& L = *Node.Left;
    TExpToken& Rt = *Node.Right;
    OptimizeExpression(L, Estimates);
    OptimizeExpression(Rt, Estimates);
    if (Estimates) {
      const uint64_t CL = CostOf(L), CR = CostOf(Rt);
      if (CL != CR) {
        TExpToken& Cheap = CL < CR ? L : Rt;
        TExpToken& Other = CL < CR ? Rt : L;
        const uint64_t Read = uint64_t(EstimateOf(Cheap)) * R;
        if (Read < CostOf(Other)) {
          // Reading the few records the cheap side selects beats the other side's index.
          Other.WorkByte = 0;
          SetEstimate(Other, EstimateOf(Cheap), Read);
        }
        SetEstimate(Node, std::min(EstimateOf(L), EstimateOf(Rt)), CostOf(L) + CostOf(Rt));
      } else {
        SetEstimate(Node, std::min(EstimateOf(L), EstimateOf(Rt)), CL);
      }
    }
    Level = CombineOptimizeLevels(L.WorkByte, Rt.WorkByte);
  } else if (Node.Category == ecBinary && Node.Code == opOr && Node.Left && Node.Right) {
    const uint8_t L = OptimizeExpression(*Node.Left, Estimates);
    const uint8_t Rt = OptimizeExpression(*Node.Right, Estimates);
    Level = CombineOptimizeLevelsOr(L, Rt);
    if (Level > 0 && Estimates)
      SetEstimate(Node, uint64_t(EstimateOf(*Node.Left)) + EstimateOf(*Node.Right),
                  CostOf(*Node.Left) + CostOf(*Node.Right));
  }
  Node.WorkByte = Level;
  return Level;
}

void TDataCursor::EstimateCondition(TExpToken& Node) {
  uint8_t IndexNo = 0;
  const TExpToken* Column = nullptr;
  if (!ConditionIndex(Node, IndexNo, Column)) return;
  const uint8_t Previous = ActiveIndex;
  const bool PreviousFilters = FiltersActive;
  uint64_t E = 0;
  SelectIndex(IndexNo);
  try {
    if (!ActiveIndexInfo().NoKeyStatistics()) {
      const size_t Items = IsListCondition(Node) && (Node.Code == opIn || Node.Code == opNotIn)
                               ? Node.ArgumentCount() - 1
                               : 1;
      // An estimate needs no exact count: a long list's is scaled from items spread over it,
      // or the estimate would cost as much as collecting the records.
      const size_t Step = (Items + MaxEstimatedItems - 1) / MaxEstimatedItems;
      size_t Counted = 0;
      TReusedRanges Kept;
      std::vector<TKeyRange>& Ranges = Kept.List();
      for (size_t I = 0; I < Items; I += Step, ++Counted) {
        bool Complement = false;
        ConditionRanges(
            Node, Items > 1 || Node.Category == ecExtended ? Node.GetArgument(I + 1) : nullptr,
            Ranges, Complement);
        uint64_t Count = 0;
        for (const TKeyRange& Range : Ranges) Count += CountKeysInRange(Range);
        if (Complement)
          Count = Table->GetPhysicalRecordCount() -
                  std::min<uint64_t>(Count, Table->GetPhysicalRecordCount());
        E += Count;
      }
      E = E * Items / std::max<size_t>(Counted, 1);
    }
  } catch (...) {
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    throw;
  }
  const uint64_t L = ActiveKeyLength;
  const bool Compressed = ActiveIndexInfo().Compression() != 0;
  SelectIndex(Previous);
  FiltersActive = PreviousFilters;
  uint64_t C = E * L + (E * L * (Compressed ? 3 : 4)) / 10;
  if (Node.WorkByte == 1) C += E * Table->GetRecordSize();
  SetEstimate(Node, E, C);
}

bool TDataCursor::OrderConditions(TExpToken& Node, bool ByCost) {
  bool Changed = false;
  if (Node.Left) Changed |= OrderConditions(*Node.Left, ByCost);
  if (Node.Right) Changed |= OrderConditions(*Node.Right, ByCost);
  if (Node.Category != ecBinary || Node.Code != opAnd || !Node.Left || !Node.Right) return Changed;
  TExpToken* A = BestCondition(Node.Left.get());
  TExpToken* B = BestCondition(Node.Right.get());
  if (!Better(*B, *A, ByCost)) return Changed;
  if (A == Node.Left.get() && B == Node.Right.get())
    SwapOperands(&Node);
  else
    ExchangeNodes(A, B);
  return true;
}

// ---- key ranges ----

bool TDataCursor::KeyForConstant(const TExpToken& Column, const TExpToken& Constant, uint8_t* Key) {
  // Kept between calls: a join asks for a key for every outer row.
  thread_local std::vector<uint8_t> Record, Value;
  Record.assign(std::max<size_t>(RecordSize, Table->GetRecordSize()), 0);
  const TFieldDefinition& D = *GetFieldDefinition(Column.FieldNo);
  Value.assign(std::max<size_t>(Constant.BufferSize(), D.PhysicalSize + 2u), 0);
  std::memcpy(Value.data(), Constant.Value(), Constant.BufferSize());
  SetFieldValue(D, Record.data(), false, Constant.IsNull ? nullptr : Value.data());
  BuildKey(Record.data(), Key);
  return true;
}

bool TDataCursor::ConditionRanges(const TExpToken& Node, const TExpToken* Item,
                                  std::vector<TKeyRange>& Ranges, bool& Complement) {
  if (IsColumnRangePair(Node)) {
    // The range of the bound that starts it in key order, ended where the other bound's ends:
    // a lower bound starts an ascending key's range, an upper bound a descending one's.
    const bool LeftStarts = (Node.Left->Code == opGreater || Node.Left->Code == opGreaterEqual) !=
                            KeyLayout.Fields[0].Descending;
    const TExpToken& Start = LeftStarts ? *Node.Left : *Node.Right;
    const TExpToken& End = LeftStarts ? *Node.Right : *Node.Left;
    TReusedRanges Kept;
    std::vector<TKeyRange>& Ends = Kept.List();
    bool EndComplement = false;
    if (!ConditionRanges(Start, nullptr, Ranges, Complement) ||
        !ConditionRanges(End, nullptr, Ends, EndComplement) || Complement || EndComplement ||
        Ranges.size() != 1 || Ends.size() != 1) {
      Ranges.clear();
      Complement = false;
      return false;
    }
    TKeyRange& R = Ranges.front();
    const TKeyRange& E = Ends.front();
    // Past its own bytes each key is zero.
    const uint32_t Bytes = std::max(R.Dirty, E.Dirty);
    std::memcpy(R.High.data(), E.High.data(), Bytes);
    R.HighLength = E.HighLength;
    R.HighInclusive = E.HighInclusive;
    R.Dirty = Bytes;
    return true;
  }
  const TExpToken* Column = IsComparison(Node)
                                ? ConditionColumn(Node.Left.get(), Node.CompareOption)
                                : ConditionColumn(Node.GetArgument(0), Node.CompareOption);
  if (IsComparison(Node))
    return ComputeKeyRange(Node.Code, *Column, *Node.Right, nullptr, uint32_t(Node.CompareLength),
                           Ranges, Complement);
  if (Node.Code == opBetween || Node.Code == opNotBetween)
    return ComputeKeyRange(Node.Code, *Column, *Node.GetArgument(1), Node.GetArgument(2), 0, Ranges,
                           Complement);
  return ComputeKeyRange(Node.Code == opIn ? opEqual : opNotEqual, *Column, *Item, nullptr, 0,
                         Ranges, Complement);
}

bool TDataCursor::ComputeKeyRange(uint8_t Op, const TExpToken& Column, const TExpToken& Constant,
                                  const TExpToken* High, uint32_t PartialLength,
                                  std::vector<TKeyRange>& Ranges, bool& Complement) {
  Complement = false;
  const TKeyField& F = KeyLayout.Fields[0];
  const bool IsString = Column.DataType == dtString;
  const bool Descending = F.Descending;
  // Only the active key's bytes are built and copied; the rest of a range's keys stay zero.
  // Each key is kilobytes long, and a join computes its filter's ranges for every outer row:
  // the ranges a caller hands in again are cleared and reused, not built anew.
  const std::size_t Used = std::min<std::size_t>(
      RangeKeySize, std::max<std::size_t>(KeyLayout.KeyLength, ActiveKeyLength + kKeySuffixLength));
  std::size_t Made = 0;
  struct TTrim {
    std::vector<TKeyRange>& Ranges;
    const std::size_t& Made;
    ~TTrim() { Ranges.resize(std::min(Made, Ranges.size())); }
  } Trim{Ranges, Made};
  auto NewRange = [&]() -> TKeyRange& {
    if (Made == Ranges.size()) {
      TKeyRange& R = Ranges.emplace_back();
      R.Dirty = 0;
      ++Made;
      return R;
    }
    TKeyRange& R = Ranges[Made++];
    const std::size_t Clear = std::max<std::size_t>(Used, R.Dirty);
    std::memset(R.Low.data(), 0, Clear);
    std::memset(R.High.data(), 0, Clear);
    R.LowLength = R.HighLength = 0;
    R.LowInclusive = R.HighInclusive = true;
    R.Dirty = 0;
    return R;
  };
  std::array<uint8_t, RangeKeySize> K;
  std::memset(K.data(), 0, Used);
  KeyForConstant(Column, Constant, K.data());
  const uint32_t ValueLength =
      1u + (Constant.IsNull     ? 0u
            : PartialLength > 0 ? std::min<uint32_t>(PartialLength, F.KeySize)
                                : F.KeySize);
  auto Bound = [&](TKeyRange& R, bool LowSide, const std::array<uint8_t, RangeKeySize>& Key,
                   uint32_t Length, bool Inclusive) {
    std::memcpy((LowSide ? R.Low : R.High).data(), Key.data(), Used);
    R.Dirty = std::max<uint32_t>(R.Dirty, uint32_t(Used));
    (LowSide ? R.LowLength : R.HighLength) = Length;
    (LowSide ? R.LowInclusive : R.HighInclusive) = Inclusive;
  };
  // Built once.
  static const std::array<uint8_t, RangeKeySize> HasValue = [] {
    std::array<uint8_t, RangeKeySize> Key{};
    Key[0] = 1;
    return Key;
  }();
  // Key order: NULL keys lie at the low end of an ascending field, the high end of a
  // descending one.
  auto ValuesOnly = [&](TKeyRange& R) {
    if (Descending ? R.HighLength == 0 : R.LowLength == 0) Bound(R, !Descending, HasValue, 1, true);
  };
  // Ranges are built where they stay, never copied.
  auto Equal = [&](const std::array<uint8_t, RangeKeySize>& Key, uint32_t Length) {
    TKeyRange& R = NewRange();
    Bound(R, true, Key, Length, true);
    Bound(R, false, Key, Length, true);
  };
  // Value order Greater (or Less) with or without the bound itself, in key order.
  auto Side = [&](const std::array<uint8_t, RangeKeySize>& Key, uint32_t Length, bool Greater,
                  bool Inclusive) -> TKeyRange& {
    TKeyRange& R = NewRange();
    Bound(R, Greater != Descending, Key, Length, Inclusive);
    return R;
  };
  // A FLOAT that is not a number equals nothing and orders against nothing, though it has a
  // key like any other value: only <> (and NOT BETWEEN) holds, for every row.
  if (IsNotANumber(Constant) || (High && IsNotANumber(*High))) {
    Complement = Op == opNotEqual || Op == opNotBetween;
    return Complement;
  }
  if (Constant.IsNull && Op != opBetween && Op != opNotBetween) {
    switch (Op) {
      case opEqual:
        Equal(K, 1);
        return true;
      case opNotEqual:
        Equal(HasValue, 1);
        return true;
      case opGreater:
        if (!IsString) return false;
        Equal(HasValue, 1);
        return true;
      case opLess:
        return false;
      case opGreaterEqual:
        if (IsString) {
          NewRange();
          return true;
        }
        Equal(K, 1);
        return true;
      default:  // <=
        Equal(K, 1);
        return true;
    }
  }
  switch (Op) {
    case opEqual:
      Equal(K, ValueLength);
      return true;
    case opNotEqual:
      if (PartialLength > 0) {
        Equal(K, ValueLength);
        Complement = true;
        return true;
      }
      Side(K, ValueLength, false, false);
      Side(K, ValueLength, true, false);
      return true;
    case opGreater:
    case opGreaterEqual:
    case opLess:
    case opLessEqual: {
      const bool Greater = Op == opGreater || Op == opGreaterEqual;
      TKeyRange& R = Side(K, ValueLength, Greater, Op == opGreaterEqual || Op == opLessEqual);
      if (!IsString) ValuesOnly(R);
      return true;
    }
    case opBetween:
    case opNotBetween: {
      if (!High || High->IsNull || Constant.IsNull) return false;
      std::array<uint8_t, RangeKeySize> H;
      std::memset(H.data(), 0, Used);
      KeyForConstant(Column, *High, H.data());
      const uint32_t HL = 1u + F.KeySize;
      if (Op == opNotBetween) {
        Side(K, ValueLength, false, false);
        Side(H, HL, true, false);
        return true;
      }
      TKeyRange& R = NewRange();
      Bound(R, !Descending, K, ValueLength, true);
      Bound(R, Descending, H, HL, true);
      return true;
    }
    default:
      return false;
  }
}

void TDataCursor::RangeEdgeKey(const TKeyRange& Range, bool High, uint8_t* Key) const {
  const std::size_t Used = std::min<std::size_t>(
      RangeKeySize, std::max<std::size_t>(KeyLayout.KeyLength, ActiveKeyLength + kKeySuffixLength));
  const uint32_t Length = High ? Range.HighLength : Range.LowLength;
  if (Length == 0) {
    std::memset(Key, 0, Used);
    High ? HighestKey(Key) : LowestKey(Key);
    return;
  }
  std::memcpy(Key, (High ? Range.High : Range.Low).data(), Used);
  // An open low bound starts past its keys, an open high bound ends before them.
  const bool Inclusive = High ? Range.HighInclusive : Range.LowInclusive;
  Inclusive == High ? FillHighKey(Key, Length) : FillLowKey(Key, Length);
}

uint32_t TDataCursor::CountKeysInRange(const TKeyRange& Range) {
  std::array<uint8_t, RangeKeySize> Low, High;
  RangeEdgeKey(Range, false, Low.data());
  RangeEdgeKey(Range, true, High.data());
  uint32_t N = 0, First = 0, Last = 0;
  if (!KeyBound(Low.data(), true, N, First)) return 0;
  if (!KeyBound(High.data(), false, N, Last)) return 0;
  return Last >= First ? Last - First + 1 : 0;
}

void TDataCursor::SetBitsForKeyRange(const TKeyRange& Range, TRecordsBitmap& B) {
  std::array<uint8_t, RangeKeySize> Start;
  RangeEdgeKey(Range, false, Start.data());
  for (int Attempt = 0; Attempt <= MaxWalkRetries; ++Attempt) {
    B.ClearAll();
    uint32_t N = 0, Position = 0;
    if (!KeyBound(Start.data(), true, N, Position)) return;
    TPage& Leaf = SearchLeaf();
    TWalkResult R = TWalkResult::Found;
    while (R == TWalkResult::Found) {
      const uint8_t* Key = Leaf.GetEntryKey(N);
      if (Range.HighLength > 0) {
        const int C = CompareKeys(Key, Range.High.data(), Range.HighLength);
        if (C > 0 || (C == 0 && !Range.HighInclusive)) break;
      }
      if (Range.LowLength == 0 || Range.LowInclusive ||
          CompareKeys(Key, Range.Low.data(), Range.LowLength) > 0)
        B.SetBit(Leaf.GetEntryReference(N));
      bool Moved = false;
      R = StepNext(Leaf, N, Position, Moved);
    }
    if (R != TWalkResult::Retry) return;
  }
  RaiseError(PELDAN_INDEXCORRUPT);
}

void TDataCursor::RangesBitmap(const std::vector<TKeyRange>& Ranges, bool Complement,
                               TRecordsBitmap& B) {
  B.SetSize(Table->GetPhysicalRecordCount());
  B.ClearAll();
  if (Ranges.size() == 1) {
    // A second bitmap the size of the table would be made and cleared for one key.
    SetBitsForKeyRange(Ranges.front(), B);
  } else {
    TRecordsBitmap Part;
    Part.SetSize(B.Size());
    for (const TKeyRange& Range : Ranges) {
      SetBitsForKeyRange(Range, Part);
      B.OrBitmap(Part);
    }
  }
  if (Complement) {
    B.NotBitmap();
    ClearFreeSlots(B);
  }
}

// ---- bitmaps of expressions ----

void TDataCursor::ApplyCondition(TExpToken& Node, TRecordsBitmap& B) {
  uint8_t IndexNo = 0;
  const TExpToken* Column = nullptr;
  if (!ConditionIndex(Node, IndexNo, Column)) return ScanEvaluate(nullptr, &Node, B, 0);
  const uint8_t Previous = ActiveIndex;
  const bool PreviousFilters = FiltersActive;
  SelectIndex(IndexNo);
  try {
    const uint32_t Physical = Table->GetPhysicalRecordCount();
    std::vector<uint32_t> Records;
    if (IsListCondition(Node) && Node.Code == opIn &&
        CollectConditionKeys(Node, IndexNo, Records, Physical)) {
      // The items' records straight into one bitmap: a bitmap of the whole table for every
      // item would cost the table's size per item.
      B.SetSize(Physical);
      B.ClearAll();
      for (uint32_t N : Records) B.SetBit(N);
    } else {
      TReusedRanges Kept;
      std::vector<TKeyRange>& Ranges = Kept.List();
      bool Complement = false;
      if (IsListCondition(Node) && (Node.Code == opIn || Node.Code == opNotIn)) {
        const bool In = Node.Code == opIn;
        TRecordsBitmap Item;
        for (size_t I = 1; I < Node.ArgumentCount(); ++I) {
          if (!ConditionRanges(Node, Node.GetArgument(I), Ranges, Complement)) Ranges.clear();
          RangesBitmap(Ranges, Complement, Item);
          if (I == 1)
            B.Assign(Item);
          else if (In)
            B.OrBitmap(Item);
          else
            B.AndBitmap(Item);
        }
      } else {
        if (!ConditionRanges(Node, nullptr, Ranges, Complement)) Ranges.clear();
        RangesBitmap(Ranges, Complement, B);
      }
    }
  } catch (...) {
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    throw;
  }
  SelectIndex(Previous);
  FiltersActive = PreviousFilters;
}

void TDataCursor::ApplyExpression(TFilter* Filter, TExpToken& Node, TRecordsBitmap& B,
                                  uint8_t ParentOp) {
  if (Node.WorkByte == 0) return ScanEvaluate(Filter, &Node, B, ParentOp);
  if (IsIndexedTextSearch(Node)) return ApplyTextSearch(Node, B);
  if (!ContainsColumnReference(&Node)) {
    if (!EvaluatesTrue(Node, nullptr)) {
      B.ClearAll();
    } else if (ParentOp != opAnd) {
      B.SetAll();
      ClearFreeSlots(B);
    }
    return;
  }
  if (Node.Category == ecUnary && Node.Left) {
    TRecordsBitmap T;
    T.Assign(B);
    ApplyExpression(Filter, *Node.Left, T, Node.Code == opNot ? opNot : ParentOp);
    if (Node.Code == opNot) {
      T.NotBitmap();
      ClearFreeSlots(T);
    }
    B.Assign(T);
    return;
  }
  // Two bounds of one column are one condition: a range where an index answers them, else
  // each record is asked.
  if (Node.Category == ecBinary && Node.Code == opAnd && !IsColumnRangePair(Node)) {
    TRecordsBitmap T1, T2;
    T1.Assign(B);
    ApplyExpression(Filter, *Node.Left, T1, opAnd);
    T1.AndBitmap(B);
    T2.Assign(T1);
    ApplyExpression(Filter, *Node.Right, T2, opAnd);
    T2.AndBitmap(T1);
    B.Assign(T2);
    return;
  }
  if (Node.Category == ecBinary && Node.Code == opOr) {
    TRecordsBitmap T1, T2;
    T1.Assign(B);
    ApplyExpression(Filter, *Node.Left, T1, opOr);
    T2.SetSize(B.Size());
    T2.SetAll();
    ApplyExpression(Filter, *Node.Right, T2, opOr);
    T2.OrBitmap(T1);
    B.Assign(T2);
    return;
  }
  ApplyCondition(Node, B);
}

bool TDataCursor::ReadsStartBitmap(const TExpToken& Node) {
  // As ApplyExpression goes: scans, conditions, text searches and constants under no AND fill
  // their bitmap alone, and a unary node or an OR's left side hands its own parent down.
  if (Node.WorkByte == 0 || !ContainsColumnReference(&Node)) return false;
  if (Node.Category == ecUnary && Node.Left) return ReadsStartBitmap(*Node.Left);
  if (Node.Category == ecBinary && Node.Code == opAnd) return !IsColumnRangePair(Node);
  if (Node.Category == ecBinary && Node.Code == opOr && Node.Left)
    return ReadsStartBitmap(*Node.Left);
  return false;
}

// ---- scans ----

bool TDataCursor::EvaluatesTrue(TExpToken& Node, const uint8_t* Record) {
  EvaluateExpression(Node, Record, this, GetFieldValueForExpression, LocaleID);
  if (Node.IsNull) return false;
  uint16_t V = 0;
  std::memcpy(&V, Node.Value(), sizeof V);
  return V != 0;
}

uint32_t TDataCursor::ScanStride(const TRecordsBitmap& B, bool AndParent) const {
  const uint32_t N = AndParent ? B.CountBits() : Table->GetPhysicalRecordCount();
  const uint32_t Max = std::max<uint32_t>(1, GetEngine().TableMaxReadLockCount);
  return std::max<uint32_t>(1, N / Max);
}

bool TDataCursor::YieldReadLock() {
  // Only a slot this scan took is its to yield.
  if (!ScanYields || !ReadLockHeld || !ReadLockOwned || !Table) return false;
  ReadLockHeld = false;
  ReadLockOwned = false;
  Table->ReleaseReadLock();
  const bool Changed = TakeNavigationReadLock(*Table);
  if (!Changed && !TableChanged()) return false;
  StoreChangeCounters();
  return true;
}

void TDataCursor::ScanEvaluate(TFilter* Filter, TExpToken* Node, TRecordsBitmap& B,
                               uint8_t ParentOp) {
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  B.SetSize(Physical);
  const bool AndParent = ParentOp == opAnd;
  if (!AndParent) B.SetAll();
  const uint32_t Stride = ScanStride(B, AndParent);
  std::vector<uint8_t> Record(std::max<size_t>(RecordSize, Table->GetRecordSize()), 0);
  // Where a kept span holds a record it is copied from there: through the cache, a table larger
  // than the cache would have every record of every scan take a buffer from another, and be
  // checked against its hash again. A cache that holds the table has nothing to take from them;
  // enciphered spans hold the bytes as stored, not the records.
  const bool CheckHashes = GetEngine().CheckRecordHashes && !OpenForRepair;
  TDataFile& File = Table->DataFile();
  const bool KeptWanted =
      !File.Encrypted() && !File.InMemory() && File.CachedCount() < int64_t(Physical);
  TKeptCopies Kept(*this, Record.size(), CheckHashes);
  auto Next = [&](uint32_t& Q) { return AndParent ? B.FindNextBit(Q, 1) : ++Q <= Physical; };
  const TTextConditionStep Step(*this, Node);
  uint32_t Visited = 0;
  uint32_t N = 0;
  while (AndParent ? B.FindNextBit(N, 1) : ++N <= Physical) {
    uint8_t* Values = KeptWanted ? Kept.Take(N, Next) : nullptr;
    if (!Values) {
      // Records are visited in slot order: the file is read ahead over those still to visit.
      TRecord* R = ReadSlotForward(N, {nullptr, 0, &B, N});
      THeldBuffer<TRecord> Held(R);
      if (R->Status() != TRecord::FreeSlot) RequireSoundRecord(*R);
      Values = Record.data();
      CopyRecord(Values, Record.size(), R->Data(), R->Size());
    }
    const bool Free = Values[0] == TRecord::FreeSlot;
    ++FilterRecordReads;
    bool Pass = false;
    if (!Free) {
      CalculateFields(Values);
      if (Node) {
        if (!Step.Apply(Values, LocaleID, Pass)) Pass = EvaluatesTrue(*Node, Values);
      } else if (Filter && Filter->Callback) {
        Pass = Filter->Callback(Filter->CallbackData,
                                CurrentRecord ? CurrentRecord->Data() : nullptr, Values, N);
      }
    }
    if (!Pass) B.ClearBit(N);
    if (++Visited % Stride == 0 && YieldReadLock()) throw TScanRestart{};
  }
}

}  // namespace peldan
