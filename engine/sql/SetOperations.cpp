// UNION, INTERSECT and EXCEPT: the operands' checks and the merge of their results into the
// first SELECT's result, left to right. Rows are matched by their record hash, which leaves
// hidden fields and BLOBs out.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/OrderedRows.h"
#include "engine/support/Conversions.h"

namespace peldan {

namespace {

using THash = std::array<uint8_t, 16>;

// An MD5 is as good a spread as any: its first word serves as the table's hash.
struct THashOfHash {
  std::size_t operator()(const THash& H) const {
    std::size_t V;
    std::memcpy(&V, H.data(), sizeof V);
    return V;
  }
};
using THashCounts = std::unordered_map<THash, uint32_t, THashOfHash>;

enum : uint8_t { skUnion = 1, skUnionAll, skIntersect, skIntersectAll, skExcept, skExceptAll };

const TExpToken& PositionOf(const TResultField& F) {
  return F.AliasNode && !F.ExpressionTree ? *F.AliasNode : *F.ExpressionTree;
}

bool IsDistinctKind(uint8_t Kind) {
  return Kind == skUnion || Kind == skIntersect || Kind == skExcept;
}

}  // namespace

bool TDataQuery::IntersectPresent() const {
  return std::any_of(SetOperands.begin(), SetOperands.end(), [](const auto& Q) {
    return Q->SetOperationKind == skIntersect || Q->SetOperationKind == skIntersectAll;
  });
}

void TDataQuery::CheckSetOperands() {
  const std::size_t Count = VisibleColumnCount();
  for (const auto& Operand : SetOperands) {
    TDataQuery& Q = *Operand;
    const std::size_t Theirs = Q.VisibleColumnCount();
    if (Theirs != Count && Theirs > 0)
      Verifier().RaiseNodeError(
          PositionOf(*Q.ResultFields[std::min(Count, Theirs - 1)]),
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
          "must match");
    const bool Distinct = IsDistinctKind(Q.SetOperationKind);
    for (std::size_t I = 0; I < Count; ++I) {
      const TResultField& Mine = *ResultFields[I];
      const TResultField& Other = *Q.ResultFields[I];
      const bool MineBlob = Mine.ResultType == dtBlob, OtherBlob = Other.ResultType == dtBlob;
      if (Distinct && (MineBlob || OtherBlob))
        Verifier().RaiseNodeError(PositionOf(Other),
                                  "You cannot perform a UNION, INTERSECT, or EXCEPT operation "
                                  "without the ALL clause on queries containing BLOB columns");
      if (MineBlob != OtherBlob)
        Verifier().RaiseNodeError(PositionOf(Other),
                                  "Type mismatch between columns in UNION, INTERSECT, or EXCEPT "
                                  "operation");
    }
  }
}

namespace {

// How an operand's columns go into the result's row. A value of one fixed-size type, size and
// scale on both sides is copied as it is stored; the others go through the field functions.
struct TColumnPlan {
  struct TCopy {
    uint16_t From, To, Size;
  };
  std::vector<TCopy> Copies;
  std::vector<uint32_t> Converted;
};

TColumnPlan PlanColumns(TDataCursor& Result, TDataCursor& Operand, std::size_t Columns) {
  TColumnPlan P;
  for (uint32_t No = 1; No <= Columns; ++No) {
    const TFieldDefinition& From = *Operand.GetFieldDefinition(No);
    const TFieldDefinition& To = *Result.GetFieldDefinition(No);
    // Texts are cut and padded, and Booleans normalised, by the field functions.
    const bool Plain = From.DataType != dtString && From.DataType != dtBlob &&
                       From.DataType != dtBoolean && !From.Computed;
    if (Plain && From.DataType == To.DataType && From.PhysicalSize == To.PhysicalSize &&
        From.Scale == To.Scale)
      P.Copies.push_back({From.Offset, To.Offset, From.PhysicalSize});
    else
      P.Converted.push_back(No);
  }
  return P;
}

// Fills Row (the result's layout) from the operand's record Source; Value is room for one
// field's value, kept from row to row.
void ConvertOperandRow(TDataQuery& Q, TDataCursor& Result, TDataCursor& Operand,
                       const TColumnPlan& Plan, uint8_t* Source, uint8_t* Row,
                       std::vector<uint8_t>& Value) {
  Result.SetDefaultValues(Row);
  for (const TColumnPlan::TCopy& C : Plan.Copies) {
    // A NULL stores no value bytes: none are carried over from the operand.
    if (Source[C.From] == 0) {
      Row[C.To] = 0;
      std::memset(Row + C.To + 1, 0, C.Size);
    } else {
      Row[C.To] = 1;
      std::memcpy(Row + C.To + 1, Source + C.From + 1, C.Size);
    }
  }
  for (const uint32_t No : Plan.Converted) {
    const TFieldDefinition& From = *Operand.GetFieldDefinition(No);
    const TFieldDefinition& To = *Result.GetFieldDefinition(No);
    bool IsNull = false;
    if (From.DataType == dtBlob) {
      Operand.GetField(No, Source, IsNull);
      if (IsNull) {
        Result.SetField(No, Row, true, false, nullptr);
        continue;
      }
      const uint32_t Size = Operand.OpenBlob(No, Source, TDataCursor::BlobReadMode);
      std::vector<uint8_t> Data(Size);
      try {
        if (Size > 0) Operand.GetBlob(No, Source, false, 0, Size, Data.data());
      } catch (...) {
        Operand.FreeBlob(No, Source);
        throw;
      }
      Operand.FreeBlob(No, Source);
      Result.OpenBlob(No, Row, TDataCursor::BlobWriteMode);
      if (Size > 0) Result.PutBlob(No, Row, false, 0, Size, Data.data());
      continue;
    }
    std::fill(Value.begin(), Value.end(), 0);
    Value.resize(std::max<std::size_t>(1024, std::size_t(From.PhysicalSize) + 8));
    Operand.GetField(No, Source, IsNull, Value.data());
    if (IsNull) {
      Result.SetField(No, Row, true, false, nullptr);
      continue;
    }
    // A text goes across as it is, cut to the column's size below.
    const bool Same = From.DataType == To.DataType &&
                      (From.DataType == dtString ||
                       (From.PhysicalSize == To.PhysicalSize && From.Scale == To.Scale));
    if (!Same && !ConvertFieldValue(From.DataType, From.PhysicalSize, From.Scale, To.DataType,
                                    To.PhysicalSize, To.Scale, Value.data(), Value.size()))
      Q.RaiseExecutionError(
          "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
    if (To.DataType == dtString) Value[To.PhysicalSize] = 0;
    Result.SetField(No, Row, false, false, Value.data());
  }
}

// Whether no two of an operand's rows can share the result's key: the result is keyed by
// columns (and the identity) that the operand fills, unchanged, from its table's unique
// primary key.
bool RowsKeyedAlike(TDataCursor& Result, TDataQuery& Operand, const TColumnPlan& Plan) {
  const TIndexDefinition& Key = Result.GetIndexDefinition(0);
  if (Key.FieldCount() < 2 || !Operand.ResultIsLive ||
      !Operand.TargetCursor->GetIndexDefinition(0).Unique())
    return false;
  const auto Theirs = Operand.DriverKeyColumns();
  if (Theirs.size() + 1 != std::size_t(Key.FieldCount())) return false;
  for (std::size_t K = 0; K < Theirs.size(); ++K) {
    const uint16_t No = Theirs[K].first;
    const uint16_t Offset = Result.GetFieldDefinition(No)->Offset;
    if (Key.FieldNumber(int(K) + 1) != No ||
        std::none_of(Plan.Copies.begin(), Plan.Copies.end(),
                     [&](const TColumnPlan::TCopy& C) { return C.To == Offset; }))
      return false;
  }
  return true;
}

// Reads an operand's rows in runs where their bytes are all the record holds: BLOB handles
// and computed columns belong to the record the cursor stands on. The room is the caller's,
// kept from one operand to the next.
class TOperandReader {
 public:
  TOperandReader(TDataCursor& From, std::vector<uint8_t>& Bytes, std::vector<uint32_t>& Numbers)
      : FFrom(From), FBytes(Bytes), FNumbers(Numbers) {
    // No longer than the view: a one-row operand needs no room for a whole run.
    FRun = From.HasComputedFields || From.GetBlobFieldCount() > 0
               ? 1
               : std::clamp<uint32_t>(From.GetRecordCount(), 1, RunRows);
    const std::size_t Size = std::size_t(FRun) * From.RecordSize + 8;
    if (FBytes.size() < Size) FBytes.resize(Size);
    if (FNumbers.size() < FRun) FNumbers.resize(FRun);
  }

  // The next row, or null at the end.
  uint8_t* Next() {
    if (FAt == FCount) {
      FAt = 0;
      if (FRun == 1)
        FCount = FFrom.GetNextRecord(FBytes.data()) == 0 ? 1 : 0;
      else
        FCount = FFrom.GetNextRecords(FBytes.data(), FRun, FNumbers.data());
      if (FCount == 0) return nullptr;
    }
    return FBytes.data() + std::size_t(FAt++) * FFrom.RecordSize;
  }

 private:
  static constexpr uint32_t RunRows = 256;
  TDataCursor& FFrom;
  std::vector<uint8_t>& FBytes;
  std::vector<uint32_t>& FNumbers;
  uint32_t FRun = 1;
  uint32_t FAt = 0, FCount = 0;
};

}  // namespace

void TDataQuery::DropRows(const std::set<uint32_t>& IDs) {
  TDataCursor& Result = *TargetCursor;
  std::vector<uint8_t> Record(Result.RecordSize + 8, 0);
  if (!BlobColumnsPresent) {
    // The rows kept are written again, in order: deleting while walking the index would
    // lose the walk's place.
    std::vector<uint8_t> Kept;
    Result.SetToBegin();
    while (Result.GetNextRecord(Record.data()) == 0)
      if (!IDs.count(TDataCursor::GetRecordID(Record.data())))
        Kept.insert(Kept.end(), Record.begin(), Record.begin() + Result.RecordSize);
    Result.EmptyTable();
    Result.SetIndexNumber(0);
    for (std::size_t At = 0; At < Kept.size(); At += Result.RecordSize)
      Result.AppendRecord(Kept.data() + At, false, true);
    Result.Resynchronize();
    return;
  }
  // BLOBs live in the table: their rows are deleted where they stand, one walk each.
  for (const uint32_t ID : IDs) {
    Result.SetToBegin();
    while (Result.GetNextRecord(Record.data()) == 0)
      if (TDataCursor::GetRecordID(Record.data()) == ID) {
        Result.DeleteRecord(Record.data(), false);
        break;
      }
  }
  Result.Resynchronize();
}

bool TDataQuery::ExecutedByMerge() const {
  // A plan lists the operands before the rows are produced.
  return IsSetOperand() && ResultIsLive && !IsPlanWanted();
}

bool TDataQuery::MergeSetOperations() {
  if (SetOperands.empty()) return true;
  TDataCursor& Result = *TargetCursor;
  const std::size_t Columns = VisibleColumnCount();
  std::vector<uint8_t> Row(Result.RecordSize, 0);
  std::vector<uint8_t> Lookup(Result.RecordSize + 8, 0);
  std::vector<uint8_t> Value(1024);
  bool Blobs = false;
  for (uint32_t No = 1; No <= Columns; ++No)
    Blobs = Blobs || Result.GetFieldDefinition(No)->DataType == dtBlob;
  struct TRelease {
    TDataCursor& C;
    ~TRelease() {
      try {
        C.FreeAllBlobs();
      } catch (...) {
      }
    }
  };
  // As the first SELECT's own rows (the merge hashes what it compares itself).
  const TUnhashedAppends Unhashed(Result, Distinct || Grouped);
  Result.Resynchronize();
  Result.SetIndexNumber(0);
  // The hashes of the result's rows while it is free of duplicates and UNION has only added
  // rows to it since they were gathered: the next UNION goes on from them. Read again, each
  // operand would cost the whole result so far, and a long chain of operands its square.
  THashCounts Kept;
  bool KeptCurrent = false;
  std::vector<uint8_t> ReadBytes;
  std::vector<uint32_t> ReadNumbers;
  // The rows appended by a run of UNION and UNION ALL operands, gathered across them and written
  // in the result's key order a batch at a time; a row with BLOBs holds them open until it is
  // written, so goes alone. Written out before anything reads the result.
  std::unique_ptr<TOrderedRows> Appended = std::move(FirstRows);
  if (!Appended && !Blobs) Appended = std::make_unique<TOrderedRows>(Result, false, 0);
  if (Appended) Appended->HoldUntilFlush();
  // Where the result is keyed by columns, appended rows land among its own: the result is then
  // written again with them, in one pass in key order, rather than each row put into the
  // middle of its index (and read back from all over it). Appended rows carry the largest
  // identity, so that of equal keys the result's own rows come first, as the identities the
  // append gives them would have put them.
  const bool KeyedByColumns = Result.GetIndexDefinition(0).FieldCount() > 1;
  auto WriteAppended = [&] {
    if (!Appended) return;
    // Only while the result's rows and the new ones are held together: a batch written
    // before the walk is done would go into the table walked.
    const uint64_t Together = Appended->HeldCount() + uint64_t(Result.GetTableRecordCount());
    if (KeyedByColumns && Appended->HeldCount() > 0 && Result.GetTableRecordCount() > 0 &&
        Together < UINT32_MAX && TOrderedRows::Fits(Result, uint32_t(Together) + 1)) {
      Result.Resynchronize();
      Result.SetIndexNumber(0);
      Result.SetToBegin();
      while (Result.GetNextRecord(Lookup.data()) == 0) Appended->Add(Lookup.data());
      Result.EmptyTable();
      Result.SetIndexNumber(0);
    }
    Appended->Flush();
  };
  for (auto& Operand : SetOperands) {
    TDataQuery& Q = *Operand;
    const uint8_t Kind = Q.SetOperationKind;
    const bool Appends = Kind == skUnion || Kind == skUnionAll;
    // The result so far, in primary order: each row's hash and identity. UNION ALL only adds
    // to it, and UNION needs none of it while Kept stands for it.
    std::vector<std::pair<THash, uint32_t>> Held;
    std::set<uint32_t> Dropped;
    if (!(Kind == skUnionAll || (Kind == skUnion && KeptCurrent))) {
      WriteAppended();
      // The rows the last operand appended are seen only once the view is brought up to date.
      Result.Resynchronize();
      Result.SetIndexNumber(0);
      Result.SetToBegin();
      while (Result.GetNextRecord(Lookup.data()) == 0)
        Held.emplace_back(Result.ComputeRecordHash(Lookup.data()),
                          TDataCursor::GetRecordID(Lookup.data()));
      Kept.clear();
      Kept.reserve(Held.size());
      // Without ALL the result first loses its duplicates, so that each row stands for its
      // value.
      if (IsDistinctKind(Kind))
        for (const auto& [Hash, ID] : Held)
          if (!Kept.emplace(Hash, 1).second) Dropped.insert(ID);
    }
    KeptCurrent = Kind == skUnion;

    TDataCursor& From = *Q.TargetCursor;
    THashCounts Theirs;
    // A live operand's fields are known from its preparation on.
    const TColumnPlan Plan = PlanColumns(Result, From, Columns);
    // A live operand is the filtered cursor on its table, in the order it was given; where no
    // two of its rows can share the result's key, the result's order is theirs whatever order
    // they come in, and they are read as they are stored.
    const uint8_t Order = !Q.ResultIsLive                   ? 0
                          : RowsKeyedAlike(Result, Q, Plan) ? NaturalOrderIndex
                                                            : Q.ChosenIndex;
    // A live operand runs now, so that the records its filter has just read are still at hand,
    // and only one operand's view of its table is being read at a time.
    if (Q.ExecutedByMerge()) {
      Q.MergeReadIndex = Order;
      TDataCursor* Ignored = nullptr;
      if (!Q.ExecuteQuery(Ignored)) {
        // A cancelled statement keeps the rows it made.
        WriteAppended();
        return false;
      }
    }
    // An operand just run stands before its first row already.
    if (!Q.ExecutedByMerge() || From.ActiveIndex != Order) {
      From.SetIndexNumber(Order);
      From.SetToBegin();
    }
    TOperandReader Reader(From, ReadBytes, ReadNumbers);
    while (uint8_t* Source = Reader.Next()) {
      TRelease Release{Result};
      ConvertOperandRow(*this, Result, From, Plan, Source, Row.data(), Value);
      if (Kind == skUnion && !Kept.emplace(Result.ComputeRecordHash(Row.data()), 1).second)
        continue;
      if (Appends && Appended) {
        TDataCursor::SetRecordID(Row.data(), uint32_t(INT32_MAX));
        Appended->Add(Row.data());
      } else if (Appends)
        Result.AppendRecord(Row.data(), false, false);
      else
        ++Theirs[Result.ComputeRecordHash(Row.data())];
    }
    if (!Appends) {
      THashCounts Seen;
      for (const auto& [Hash, ID] : Held) {
        if (Dropped.count(ID)) continue;
        const auto It = Theirs.find(Hash);
        const uint32_t Matches = It == Theirs.end() ? 0 : It->second;
        const uint32_t Position = Seen[Hash]++;
        bool Keep;
        switch (Kind) {
          case skIntersect:
            Keep = Matches > 0;
            break;
          case skIntersectAll:
            Keep = Position < Matches;
            break;
          case skExcept:
            Keep = Matches == 0;
            break;
          default:
            // One row removed for each equal operand row.
            Keep = Position >= Matches;
            break;
        }
        if (!Keep) Dropped.insert(ID);
      }
    }
    if (Dropped.empty()) continue;
    DropRows(Dropped);
  }
  WriteAppended();
  // TOP and the row limit apply to the merged rows.
  int64_t Limit = -1;
  if (TopCount >= 0) Limit = TopCount;
  if (MaxRowCount >= 0) Limit = Limit < 0 ? MaxRowCount : std::min<int64_t>(Limit, MaxRowCount);
  if (Limit < 0) return true;
  Result.Resynchronize();
  Result.SetIndexNumber(0);
  while (Result.GetTableRecordCount() > static_cast<uint64_t>(Limit)) {
    Result.SetToEnd();
    if (Result.GetPriorRecord(Lookup.data()) != 0) break;
    Result.DeleteRecord(Lookup.data(), false);
  }
  return true;
}

}  // namespace peldan
