// UNION, INTERSECT and EXCEPT: the operands' checks and the merge of their results into the
// first SELECT's result, left to right. Rows are matched by their record hash, which leaves
// hidden fields and BLOBs out.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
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

// Fills Row (the result's layout) from the operand's current record; Value is room for one
// field's value, kept from row to row.
void ConvertOperandRow(TDataQuery& Q, TDataCursor& Result, TDataCursor& Operand, uint8_t* Source,
                       uint8_t* Row, std::size_t Columns, std::vector<uint8_t>& Value) {
  Result.SetDefaultValues(Row);
  for (uint32_t No = 1; No <= Columns; ++No) {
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

void TDataQuery::MergeSetOperations() {
  if (SetOperands.empty()) return;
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
  Result.Resynchronize();
  Result.SetIndexNumber(0);
  // The hashes of the result's rows while it is free of duplicates and UNION has only added
  // rows to it since they were gathered: the next UNION goes on from them. Read again, each
  // operand would cost the whole result so far, and a long chain of operands its square.
  std::map<THash, uint32_t> Kept;
  bool KeptCurrent = false;
  for (auto& Operand : SetOperands) {
    TDataQuery& Q = *Operand;
    const uint8_t Kind = Q.SetOperationKind;
    const bool Appends = Kind == skUnion || Kind == skUnionAll;
    // The result so far, in primary order: each row's hash and identity. UNION ALL only adds
    // to it, and UNION needs none of it while Kept stands for it.
    std::vector<std::pair<THash, uint32_t>> Held;
    std::set<uint32_t> Dropped;
    if (!(Kind == skUnionAll || (Kind == skUnion && KeptCurrent))) {
      // The rows the last operand appended are seen only once the view is brought up to date.
      Result.Resynchronize();
      Result.SetIndexNumber(0);
      Result.SetToBegin();
      while (Result.GetNextRecord(Lookup.data()) == 0)
        Held.emplace_back(Result.ComputeRecordHash(Lookup.data()),
                          TDataCursor::GetRecordID(Lookup.data()));
      Kept.clear();
      // Without ALL the result first loses its duplicates, so that each row stands for its
      // value.
      if (IsDistinctKind(Kind))
        for (const auto& [Hash, ID] : Held)
          if (!Kept.emplace(Hash, 1).second) Dropped.insert(ID);
    }
    KeptCurrent = Kind == skUnion;

    TDataCursor& From = *Q.TargetCursor;
    std::vector<uint8_t> Source(From.RecordSize + 8, 0);
    std::map<THash, uint32_t> Theirs;
    // A live operand is the filtered cursor on its table, in the order it was given.
    From.SetIndexNumber(Q.ResultIsLive ? Q.ChosenIndex : 0);
    From.SetToBegin();
    // Appended rows go in a batch at a time in the result's key order, as the first SELECT's
    // own rows did; a row with BLOBs holds them open until it is written, so goes alone.
    std::optional<TOrderedRows> Appended;
    if (Appends && !Blobs) Appended.emplace(Result, false, 0);
    while (From.GetNextRecord(Source.data()) == 0) {
      TRelease Release{Result};
      ConvertOperandRow(*this, Result, From, Source.data(), Row.data(), Columns, Value);
      if (Kind == skUnion && !Kept.emplace(Result.ComputeRecordHash(Row.data()), 1).second)
        continue;
      if (Appended)
        Appended->Add(Row.data());
      else if (Appends)
        Result.AppendRecord(Row.data(), false, false);
      else
        ++Theirs[Result.ComputeRecordHash(Row.data())];
    }
    if (Appended) Appended->Flush();
    if (!Appends) {
      std::map<THash, uint32_t> Seen;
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
  // TOP and the row limit apply to the merged rows.
  int64_t Limit = -1;
  if (TopCount >= 0) Limit = TopCount;
  if (MaxRowCount >= 0) Limit = Limit < 0 ? MaxRowCount : std::min<int64_t>(Limit, MaxRowCount);
  if (Limit < 0) return;
  Result.Resynchronize();
  Result.SetIndexNumber(0);
  while (Result.GetTableRecordCount() > static_cast<uint64_t>(Limit)) {
    Result.SetToEnd();
    if (Result.GetPriorRecord(Lookup.data()) != 0) break;
    Result.DeleteRecord(Lookup.data(), false);
  }
}

}  // namespace peldan
