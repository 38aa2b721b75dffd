// INSERT ... SELECT, UPDATE and DELETE: the walk over the candidate rows, the transaction the
// statement runs in with its intermediate commits, progress and cancel, and the clean-up after
// a failure.
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Conversions.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

// The statement's transaction: its own unless the folder is in one already, with a commit
// after every Interval rows. An intermediate commit keeps the transaction, so that a failure
// or a cancel later undoes only the rows after it.
class TChangeTransaction {
 public:
  TChangeTransaction(TDataQuery& Q, TDataDirectory& Folder, TDataCursor& Target)
      : FQuery(Q), FFolder(Folder), FTarget(Target) {
    FOutside = Folder.InTransaction();
    FInterval = Q.CommitIntervalGiven ? Q.CommitInterval
                                      : TDataQuery::DefaultCommitInterval(
                                            GetEngine().MaxTableDataBufferSize,
                                            GetEngine().MaxTableDataBufferCount, Target.RecordSize);
    if (FOutside) return;
    if (Q.TransactionTables)
      Q.TransactionTables->clear();
    else
      Q.TransactionTables = std::make_unique<std::vector<std::string>>();
    Q.TransactionTables->push_back(Target.TableName);
    Folder.StartTransaction(Q.TransactionTables.get());
    FOwn = Folder.InTransaction();
  }
  ~TChangeTransaction() { Abandon(); }
  TChangeTransaction(const TChangeTransaction&) = delete;
  TChangeTransaction& operator=(const TChangeTransaction&) = delete;

  void RowChanged() {
    ++FRows;
    // An outside transaction commits only at an interval the statement names.
    const bool Commits = FOwn || (FOutside && FQuery.CommitIntervalGiven);
    if (!FOwn) FQuery.RowsAffected = FRows;
    if (!Commits || FInterval == 0 || FRows % FInterval != 0) return;
    Commit(false);
    // Our own writes are not another user's changes.
    FTarget.StoreChangeCounters();
    FQuery.RowsAffected = FRows;
  }
  // Rows that may change before the next intermediate commit, at least 1.
  uint32_t RowsBeforeCommit() const {
    const bool Commits = FOwn || (FOutside && FQuery.CommitIntervalGiven);
    if (!Commits || FInterval == 0) return UINT32_MAX;
    return FInterval - FRows % FInterval;
  }
  void Finish() {
    if (!FOwn) return;
    FOwn = false;
    Commit(true);
    FQuery.RowsAffected = FRows;
  }
  // What came after the last commit goes; an outside transaction is its owner's.
  void Abandon() noexcept {
    if (!FOwn) return;
    FOwn = false;
    try {
      if (FFolder.InTransaction()) FFolder.Rollback();
    } catch (...) {
    }
  }

 private:
  void Commit(bool End) {
    try {
      FFolder.Commit(FQuery.Flush, End);
    } catch (...) {
      // A failed commit has ended the transaction already.
      if (!FFolder.InTransaction()) FOwn = false;
      throw;
    }
    ++FQuery.CommitsMade;
  }

  TDataQuery& FQuery;
  TDataDirectory& FFolder;
  TDataCursor& FTarget;
  bool FOutside = false;
  bool FOwn = false;
  uint32_t FInterval = 0;
  uint32_t FRows = 0;
};

// Percent reports of a walk over Total rows, one step at a time.
class TChangeProgress {
 public:
  TChangeProgress(TDataQuery& Q, uint32_t Total)
      : FStatement(*Q.Statement()),
        FStep(Q.GetProgressStep()),
        FTotal(std::max<uint32_t>(Total, 1)) {
    FDue = FirstCounterAt(FLast + FStep);
  }
  // The next Row reports to the caller.
  bool Due() const { return FCounter >= FDue; }
  // Before each new row; False when the caller cancelled.
  bool Row() {
    const uint32_t Counter = FCounter++;
    // Below FDue the row's percent stays short of the next report: no division per row.
    if (Counter < FDue) return true;
    const auto Percent = static_cast<int32_t>(uint64_t(Counter) * 100 / FTotal);
    bool Abort = false;
    FStatement.DoQueryProgress(static_cast<uint16_t>(std::min(Percent, 100)), Abort);
    FLast = Percent;
    FDue = FirstCounterAt(FLast + FStep);
    return !Abort;
  }
  // The next Row reports to a caller, who may cancel there.
  bool NextRowAsks() const { return FCounter >= FDue && FStatement.HasQueryProgressCallback(); }
  void Done() {
    if (FLast == 100) return;
    bool Abort = false;
    FStatement.DoQueryProgress(100, Abort);
  }

 private:
  // The first counter whose percent, Counter * 100 / FTotal rounded down, reaches Percent.
  uint64_t FirstCounterAt(int64_t Percent) const {
    return Percent <= 0 ? 0 : (uint64_t(Percent) * FTotal + 99) / 100;
  }

  TLocalQueryStatement& FStatement;
  const uint16_t FStep;
  const uint32_t FTotal;
  uint32_t FCounter = 1;
  int32_t FLast = -1;
  uint64_t FDue = 0;
};

// Stores the evaluated Value into the target record. UPDATE empties a BLOB it sets to NULL
// or rewrites, where a new record starts without one.
void StoreEvaluated(TDataQuery& Q, TDataCursor& C, uint8_t* Record, const TUpdateField& Column,
                    const TExpToken& Value) {
  const bool Update = Q.StatementKind == 3;
  if (Column.DataType == dtBlob) {
    if (Value.IsNull && !Update) {
      C.SetField(Column.FieldNo, Record, true, false, nullptr);
      return;
    }
    C.OpenBlob(Column.FieldNo, Record, TDataCursor::BlobWriteMode);
    if (Update) C.TruncateBlob(Column.FieldNo, Record, false, 0);
    if (Value.IsNull) return;
    const bool Text =
        Value.DataType == dtString || (Value.DataType == dtBlob && Value.SubType == stMemo);
    const std::size_t Size =
        Text ? NodeText(Value).size() : static_cast<std::size_t>(std::max(Value.DataSize(), 0));
    if (Size > 0)
      C.PutBlob(Column.FieldNo, Record, false, 0, static_cast<uint32_t>(Size), Value.Value());
    return;
  }
  if (Value.IsNull) {
    C.SetField(Column.FieldNo, Record, true, false, nullptr);
    return;
  }
  StoreFieldValue(Q, C, Record, Column, Value);
}

void ReleaseBlobs(TDataCursor& C) noexcept {
  try {
    C.FreeAllBlobs();
  } catch (...) {
  }
}

// On a failed row: the target's BLOBs and those the row's sources opened.
void ReleaseBlobs(TDataQuery& Q, TDataCursor& C) noexcept {
  ReleaseBlobs(C);
  try {
    Q.FreeSourceBlobs();
  } catch (...) {
  }
}

void WriteConditionPlan(TDataQuery& Q, bool Joined) {
  if (!Joined) {
    Q.ApplyWhereConditions(false);
    Q.ApplyScanRemainder();
    return;
  }
  Q.PrepareJoinConditions();
  if (Q.OptimisableCondition) {
    Q.AddPlanLine("WHERE Clause Execution");
    Q.AddPlanLine(std::string(22, '-'));
    Q.AddPlanLine(nullptr);
    Q.ApplyJoinedWhereConditions(true);
  }
  Q.PlanJoinOrder();
  Q.ApplyJoinedWhereConditions(false);
  if (Q.ScanRemainder && Q.IsPlanWanted()) {
    Q.AddPlanLine("Scan Expression Execution");
    Q.AddPlanLine(std::string(25, '-'));
    Q.AddPlanLine(nullptr);
    Q.AddExpressionPlan(
        ExpressionToText(Q.ScanRemainder.get()),
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the "
        "result set is generated");
  }
}

bool ConditionHolds(const TExpToken& Node) {
  if (Node.IsNull || Node.DataType != dtBoolean) return false;
  uint16_t B = 0;
  std::memcpy(&B, Node.Value(), sizeof B);
  return B != 0;
}

// A SET value or a WHERE condition of the shape <Integer column> op <integer constant>, worked
// out from the target record's bytes: no column value is built and nothing converted. A NULL
// column, whose rules are the evaluator's, takes the general evaluation, as does every other
// shape. Only for the target's own record as the walk of the target alone reads it.
class TRecordStep {
 public:
  TRecordStep() = default;
  TRecordStep(TDataCursor& C, const TExpToken& Node) {
    // Computed values are the cursor's to work out; the column callback reads them otherwise.
    if (C.IsRemote() || C.HasComputedFields || C.OpenForAlter) return;
    const TColumnConstantStep S = RecogniseColumnConstantStep(Node);
    if (!S || S.FieldNo > C.FieldCount) return;
    const TFieldDefinition* D = C.GetFieldDefinition(S.FieldNo);
    if (!D || !Plain(*D)) return;
    FStep = S;
    FOffset = D->Offset;
  }
  explicit operator bool() const { return bool(FStep); }
  // False when the row takes the general evaluation.
  bool Apply(const uint8_t* Record, int32_t& Result) const {
    if (!FStep || Record[FOffset] == 0) return false;
    int32_t V;
    std::memcpy(&V, Record + FOffset + 1, sizeof V);
    return FStep.Apply(V, Result);
  }
  // An ordinary stored Integer: a null byte and four bytes, as GetField and SetField take it.
  static bool Plain(const TFieldDefinition& D) {
    return D.DataType == dtInteger && D.PhysicalSize == 4 && !D.Computed &&
           D.FieldNo < kRecordHashField;
  }

 private:
  TColumnConstantStep FStep;
  uint32_t FOffset = 0;
};

// The walk of the target alone: its record read in place and copied into the table's buffer,
// where the conditions and the values read it. The WHERE conditions left to each row are the
// statement's remainders that read a column; which they are is known before the walk.
class TTargetWalk {
 public:
  TTargetWalk(TDataQuery& Q, TSourceTable& T) : FQuery(Q), FTable(T) {
    for (auto& R : Q.RemainderConditions)
      if (ContainsColumnReference(R.get())) FConditions.push_back(R.get());
    for (TExpToken* R : FConditions) FSteps.emplace_back(*T.Cursor, *R);
    // A table reading in runs stands ahead of its row, and a remote cursor's reads are the
    // server's: both keep the table's own step.
    FOwnStep = !T.Run.On && !T.Cursor->IsRemote();
  }
  bool First() {
    FHint = nullptr;
    return FTable.First();
  }
  // The cache's buffer the row's record was read from, when the walk read it in place.
  TRecord* Hint() const { return FHint; }
  // The walk reads the target's records itself, and nothing beyond each record decides a row.
  bool ReadsRecordsAlone() const { return FOwnStep && !FTable.ResidualFilter; }
  bool Next() {
    FHint = nullptr;
    if (!FOwnStep) return FTable.Next();
    TDataCursor& C = *FTable.Cursor;
    for (;;) {
      const uint8_t* Record = C.NextRecordInPlace();
      FTable.AtEnd = Record == nullptr;
      if (!Record) return false;
      FHint = C.InPlaceBuffer();
      std::memcpy(FTable.RecordBuffer.data(), Record, FTable.RecordBuffer.size());
      // The slot the step stood on, as GetPhysicalRecordNumber gives it in physical order.
      FTable.RowPhysical =
          C.IsNaturalOrder() ? C.PhysicalRecordNumber : C.GetPhysicalRecordNumber();
      ++FQuery.SourceRowsRead;
      if (!FTable.ResidualFilter || AndChainHolds(FQuery, *FTable.ResidualFilter)) return true;
    }
  }
  bool RowPasses() {
    const uint8_t* Record = FTable.RecordBuffer.data();
    for (std::size_t I = 0; I < FConditions.size(); ++I) {
      int32_t Holds = 0;
      if (FSteps[I].Apply(Record, Holds)) {
        if (!Holds) return false;
        continue;
      }
      TExpToken& R = *FConditions[I];
      EvaluateExpression(R, Record, FTable.Cursor, TDataCursor::GetFieldValueForExpression,
                         FQuery.Locale);
      if (!ConditionHolds(R)) return false;
    }
    return true;
  }

 private:
  TDataQuery& FQuery;
  TSourceTable& FTable;
  std::vector<TExpToken*> FConditions;
  std::vector<TRecordStep> FSteps;
  bool FOwnStep = true;
  TRecord* FHint = nullptr;
};

// Function codes whose value may depend on the table's state or the session's: a row's value
// or condition with one of them is worked out only after the rows before it are stored.
bool ReadsBeyondTheRow(const TExpToken& N) {
  if (N.Category == ecExtended) return N.Code == opInSelect || N.Code == opNotInSelect;
  if (N.Category != ecFunction) return false;
  if (N.CustomFunction) return true;
  switch (N.Code) {
    case fnSum:
    case fnRunSum:
    case fnCount:
    case fnMin:
    case fnMax:
    case fnAvg:
    case fnStdDev:
    case fnList:
    case fnTextSearch:
    case fnTextOccurs:
    case fnLastAutoInc:
    case fnIdentCurrent:
    case fnCustom:
      return true;
    default:
      return false;
  }
}

// The expression reads its row's own values and constants alone: nothing the statement's
// earlier writes change.
bool ReadsOnlyTheRow(const TExpToken* Root) {
  std::vector<const TExpToken*> Left{Root};
  while (!Left.empty()) {
    const TExpToken* N = Left.back();
    Left.pop_back();
    if (!N) continue;
    if (ReadsBeyondTheRow(*N)) return false;
    Left.push_back(N->Left.get());
    Left.push_back(N->Right.get());
    for (const auto& A : N->Arguments) Left.push_back(A.get());
  }
  return true;
}

// The rows of an UPDATE prepared ahead and stored together, so that their hashes are worked
// out side by side. The rows before a stored row keep their order: each is stored, counted and
// (at the batch's end, which the commit interval bounds) committed as one at a time would be.
class TUpdateBatch {
 public:
  static constexpr uint32_t kRows = 32;

  TUpdateBatch(TDataCursor& C, const TDataCursor::TKeyBytes& Keys)
      : FCursor(C), FKeys(Keys), FSize(C.RecordSize), FRecords(size_t(kRows) * C.RecordSize) {}
  uint32_t Count() const { return FCount; }
  // Room for the new record of the row in Slot, a copy of the record as read.
  // Hint: the cache's buffer the record was read from, if known.
  uint8_t* Add(uint32_t Slot, const uint8_t* AsRead, TRecord* Hint) {
    uint8_t* Record = FRecords.data() + size_t(FCount) * FSize;
    std::memcpy(Record, AsRead, FSize);
    std::memcpy(FHashes[FCount], AsRead + 9, 16);
    FHints[FCount] = Hint;
    FSlots[FCount++] = Slot;
    return Record;
  }
  // The last row added goes unstored (its values failed).
  void DropLast() { --FCount; }
  bool Full(uint32_t Limit) const { return FCount >= std::min(kRows, Limit); }
  // Hashes and stores the rows in order, RowStored after each.
  template <class F>
  void Store(F&& RowStored) {
    const uint32_t Count = std::exchange(FCount, 0);
    if (Count == 0) return;
    uint8_t* Records[kRows];
    for (uint32_t I = 0; I < Count; ++I) Records[I] = FRecords.data() + size_t(I) * FSize;
    FCursor.HashStatementRecords(Records, Count);
    FCursor.BeginStatementBatch();
    bool Ended = false;
    try {
      for (uint32_t I = 0; I < Count; ++I) {
        FCursor.StoreStatementRecord(FSlots[I], Records[I], FHashes[I], FKeys, FHints[I]);
        // The last row's count may commit: the batch's bookkeeping comes first.
        if (I + 1 == Count) {
          Ended = true;
          FCursor.EndStatementBatch();
        }
        RowStored();
      }
    } catch (...) {
      if (!Ended) {
        try {
          FCursor.EndStatementBatch();
        } catch (...) {
        }
      }
      throw;
    }
  }

 private:
  TDataCursor& FCursor;
  const TDataCursor::TKeyBytes& FKeys;
  const uint32_t FSize;
  std::vector<uint8_t> FRecords;
  uint8_t FHashes[kRows][16] = {};
  uint32_t FSlots[kRows] = {};
  TRecord* FHints[kRows] = {};
  uint32_t FCount = 0;
};

// The target flag set for the statement's run and cleared on every way out.
struct TMarkedTargets {
  TDataQuery& Q;
  explicit TMarkedTargets(TDataQuery& Q) : Q(Q) { Q.MarkTargetCursors(true); }
  ~TMarkedTargets() {
    try {
      Q.MarkTargetCursors(false);
    } catch (...) {
    }
  }
};

// What every change walk starts from: nothing counted yet, the plan's condition lines, every
// table read in physical order, the target's record buffer.
void StartChangeWalk(TDataQuery& Q, TSourceTable& Target, bool Joined) {
  Q.RowsAffected = 0;
  Q.CommitsMade = 0;
  WriteConditionPlan(Q, Joined);
  for (auto& T : Q.SourceTables) T->Cursor->SetIndexNumber(NaturalOrderIndex);
  Target.AllocateRecordBuffer();
}

// UPDATE and DELETE. The target drives the walk in physical record order: a row keeps its
// slot when it changes, so the walk never meets it again, and the joined rows of one target
// row come one after the other. The first of them changes the row; the walk then moves the
// target on, past the others.
bool RunChange(TDataQuery& Q, bool Delete) {
  TSourceTable& Target = *Q.GetDriverTable();
  TDataCursor& C = *Target.Cursor;
  const bool Joined = Q.IsJoinedSelect();
  StartChangeWalk(Q, Target, Joined);

  TChangeTransaction Transaction(Q, *Target.Folder, C);
  TMarkedTargets Marked(Q);
  TChangeProgress Progress(Q, C.GetRecordCount());
  TTargetWalk Walk(Q, Target);
  std::vector<uint8_t> Edit(C.RecordSize, 0);
  // A SET of columns outside every key leaves the indexes alone: known once for the walk.
  const TDataCursor::TKeyBytes Keys = Delete ? TDataCursor::TKeyBytes{} : C.KeyBytesOfIndexes();
  // An Integer worked out from the row's own Integer goes straight into the edited record, as
  // SetField stores a value of the field's own type.
  struct TSetStep {
    TRecordStep Step;
    uint32_t Offset = 0;
  };
  std::vector<TSetStep> SetSteps(Q.UpdateColumns.size());
  for (std::size_t I = 0; I < SetSteps.size() && I < Q.Values.size() && !Joined && !Delete; ++I) {
    const TUpdateField& Column = *Q.UpdateColumns[I];
    if (Column.DataType == dtBlob || Column.FieldNo == 0 || Column.FieldNo > C.FieldCount) continue;
    const TFieldDefinition* D = C.GetFieldDefinition(Column.FieldNo);
    const TExpToken& V = *Q.Values[I]->ValueExpression;
    if (!D || !TRecordStep::Plain(*D) || V.DataType != dtInteger || V.DataSize() < 4) continue;
    SetSteps[I] = {TRecordStep(C, V), D->Offset};
  }
  // Every value reads the row as the walk found it, before any SET is stored.
  auto SetValues = [&](uint8_t* Into) {
    for (std::size_t I = 0; I < Q.UpdateColumns.size() && I < Q.Values.size(); ++I) {
      int32_t Result = 0;
      if (SetSteps[I].Step.Apply(Target.RecordBuffer.data(), Result)) {
        std::memcpy(Into + SetSteps[I].Offset + 1, &Result, sizeof Result);
        Into[SetSteps[I].Offset] = 1;
        continue;
      }
      TExpToken& V = *Q.Values[I]->ValueExpression;
      if (Joined)
        EvaluateExpression(V, nullptr, &Q, TDataQuery::ReadSourceColumn, Q.Locale);
      else
        EvaluateExpression(V, Target.RecordBuffer.data(), &C,
                           TDataCursor::GetFieldValueForExpression, Q.Locale);
      StoreEvaluated(Q, C, Into, *Q.UpdateColumns[I], V);
    }
  };
  // Rows are stored a batch at a time where nothing a row's conditions or values read can see
  // that the rows before it are not stored yet, and the values leave the keys and the record's
  // header alone.
  bool Batchable = !Joined && !Delete && Keys.Usable && Walk.ReadsRecordsAlone() &&
                   Q.SubQueries.empty() && ReadsOnlyTheRow(Q.OptimisableCondition.get()) &&
                   ReadsOnlyTheRow(Q.ScanRemainder.get());
  for (const auto& R : Q.RemainderConditions) Batchable = Batchable && ReadsOnlyTheRow(R.get());
  for (std::size_t I = 0; I < Q.UpdateColumns.size() && I < Q.Values.size() && Batchable; ++I) {
    const TUpdateField& Column = *Q.UpdateColumns[I];
    const TFieldDefinition* D = Column.FieldNo == 0 || Column.FieldNo > C.FieldCount
                                    ? nullptr
                                    : C.GetFieldDefinition(Column.FieldNo);
    Batchable = D && !D->Computed && D->DataType != dtBlob && Column.DataType != dtBlob &&
                D->Offset >= RecordHeaderSize &&
                ReadsOnlyTheRow(Q.Values[I]->ValueExpression.get());
    const uint32_t From = D ? D->Offset : 0, To = D ? From + D->PhysicalSize + 1u : 0;
    for (const auto& [At, Size] : Keys.Ranges)
      if (From < At + Size && At < To) Batchable = false;
  }
  std::unique_ptr<TUpdateBatch> Batch;
  if (Batchable) Batch = std::make_unique<TUpdateBatch>(C, Keys);
  auto RowStored = [&] { Transaction.RowChanged(); };
  bool Editing = false;
  bool Cancelled = false;
  try {
    uint32_t LastPhysical = 0;
    uint32_t LastChanged = 0;
    bool More =
        (Joined || Q.RemaindersTrue(true)) && (Joined ? Target.FirstJoined() : Walk.First());
    while (More) {
      // A walk of the target alone noted the slot as it read the row.
      const uint32_t Physical = Joined ? C.GetPhysicalRecordNumber() : Target.RowPhysical;
      if (Physical != LastPhysical) {
        LastPhysical = Physical;
        // The caller hears of progress with every row before stored.
        if (Batch && Progress.Due()) Batch->Store(RowStored);
        if (!Progress.Row()) {
          Cancelled = true;
          break;
        }
      }
      const bool Passes = Joined ? Q.JoinedRowPasses() : Walk.RowPasses();
      bool Changed = false;
      if (Passes && (Delete || Physical != LastChanged)) {
        // The walk goes on from the row's own slot: a repositioned cursor would stand on the
        // next visible row already, and the walk would step over it.
        if (Delete) {
          C.DeleteRecord(Target.RecordBuffer.data(), false);
        } else if (Batch && (Batch->Count() > 0 || C.StatementBatchUsable(Keys))) {
          // The row waits in the batch; a failure of its values leaves it out.
          uint8_t* Into = Batch->Add(Physical, Target.RecordBuffer.data(), Walk.Hint());
          try {
            SetValues(Into);
          } catch (...) {
            Batch->DropLast();
            throw;
          }
          LastChanged = Physical;
          if (Batch->Full(Transaction.RowsBeforeCommit())) Batch->Store(RowStored);
          Q.FreeSourceBlobs();
          More = Walk.Next();
          continue;
        } else {
          // The row as the walk read it, locked; a row changed since is refused.
          Editing = true;
          const bool Unlocked = C.BeginStatementEdit(Target.RecordBuffer.data());
          std::memcpy(Edit.data(), Target.RecordBuffer.data(), Edit.size());
          SetValues(Edit.data());
          C.ModifyKeysKept(Edit.data(), Keys, Unlocked ? Target.RecordBuffer.data() : nullptr);
          Editing = false;
          LastChanged = Physical;
        }
        Changed = true;
        // Only a BLOB opened by the row (or a server's) has anything to free.
        if (C.IsRemote() || !C.OpenBlobs.empty()) C.FreeAllBlobs();
        Transaction.RowChanged();
      }
      Q.FreeSourceBlobs();
      if (!Joined)
        More = Walk.Next();
      else if (Changed && Delete)
        More = Q.NextCandidateForDelete();
      else if (Changed)
        More = Target.NextMatched();
      else
        More = Target.NextJoined();
    }
    if (Batch) Batch->Store(RowStored);
  } catch (...) {
    // The rows before the failure are stored as they would have been one at a time; a failure
    // among them comes first.
    std::exception_ptr Failure = std::current_exception();
    if (Batch && Batch->Count() > 0) {
      try {
        Batch->Store(RowStored);
      } catch (...) {
        Failure = std::current_exception();
      }
    }
    if (Editing) {
      try {
        C.CancelRecord();
      } catch (...) {
      }
    }
    ReleaseBlobs(Q, C);
    Transaction.Abandon();
    std::rethrow_exception(Failure);
  }
  if (Cancelled) {
    Transaction.Abandon();
    return false;
  }
  Transaction.Finish();
  Progress.Done();
  return true;
}

// DELETE of the target walked alone: its rows are gathered and go together (DeleteRecords),
// before every report the caller may cancel at, at every commit and at the end, so that each
// of those sees exactly the rows before it deleted. A joined walk, a remote target, a
// subquery that might read the target, BLOBs to release and triggers or error handlers, which
// see each row go as the walk meets it, keep the single rows.
bool RunDelete(TDataQuery& Q) {
  TSourceTable& Target = *Q.GetDriverTable();
  TDataCursor& C = *Target.Cursor;
  bool Single = Q.IsJoinedSelect() || C.IsRemote() || !Q.SubQueries.empty() ||
                (!C.NoTriggers && GetEngine().HasRecordWriteHooks());
  for (uint32_t F = 1; F <= C.FieldCount && !Single; ++F) {
    const TFieldDefinition* D = C.GetFieldDefinition(F);
    Single = !D || D->DataType == dtBlob;
  }
  if (Single) return RunChange(Q, true);

  StartChangeWalk(Q, Target, false);

  TChangeTransaction Transaction(Q, *Target.Folder, C);
  TMarkedTargets Marked(Q);
  TChangeProgress Progress(Q, C.GetRecordCount());
  TTargetWalk Walk(Q, Target);
  // Enough rows for the keys of one leaf to go together, few enough to keep small.
  constexpr uint32_t MostRows = 16384;
  // AllocateRecordBuffer made the buffer this size.
  const size_t Size = C.RecordSize;
  std::vector<uint32_t> Slots;
  std::vector<uint8_t> Rows;
  uint32_t Limit = std::min(MostRows, Transaction.RowsBeforeCommit());
  auto Flush = [&] {
    if (Slots.empty()) return;
    // Taken out first: a failure leaves nothing to go a second time.
    std::vector<uint32_t> Taken;
    Taken.swap(Slots);
    size_t Deleted = 0;
    try {
      C.DeleteRecords(Taken.data(), Rows.data(), Taken.size(), Deleted);
    } catch (...) {
      Rows.clear();
      for (size_t I = 0; I < Deleted; ++I) Transaction.RowChanged();
      throw;
    }
    Rows.clear();
    Slots.swap(Taken);
    Slots.clear();
    for (size_t I = 0; I < Deleted; ++I) Transaction.RowChanged();
    Limit = std::min(MostRows, Transaction.RowsBeforeCommit());
  };
  bool Cancelled = false;
  try {
    uint32_t LastPhysical = 0;
    bool More = Q.RemaindersTrue(true) && Walk.First();
    while (More) {
      const uint32_t Physical = Target.RowPhysical;
      if (Physical != LastPhysical) {
        LastPhysical = Physical;
        if (Progress.NextRowAsks()) Flush();
        if (!Progress.Row()) {
          Cancelled = true;
          break;
        }
      }
      if (Walk.RowPasses()) {
        Slots.push_back(Physical);
        Rows.insert(Rows.end(), Target.RecordBuffer.data(), Target.RecordBuffer.data() + Size);
        if (Slots.size() >= Limit) Flush();
      }
      Q.FreeSourceBlobs();
      More = Walk.Next();
    }
    Flush();
  } catch (...) {
    // The rows before the failing one go, as they would have one by one.
    try {
      Flush();
    } catch (...) {
    }
    ReleaseBlobs(Q, C);
    Transaction.Abandon();
    throw;
  }
  if (Cancelled) {
    Transaction.Abandon();
    return false;
  }
  Transaction.Finish();
  Progress.Done();
  return true;
}

}  // namespace

uint32_t TDataQuery::DefaultCommitInterval(int64_t BufferSize, int64_t BufferCount,
                                           uint32_t RecordSize) {
  int64_t N = RecordSize == 0 ? BufferCount : 2 * BufferSize / RecordSize;
  N = std::min(N, BufferCount);
  // A small buffer setting still commits, every row.
  return static_cast<uint32_t>(std::clamp<int64_t>(N, 1, UINT32_MAX));
}

void TDataQuery::MarkTargetCursors(bool On) {
  const TSourceTable* Target = GetDriverTable();
  if (!Target) return;
  for (auto& T : SourceTables)
    if (T->Cursor && T->Folder == Target->Folder && SameText(T->TableName, Target->TableName))
      T->Cursor->ChangedByStatement = On;
}

bool TDataQuery::NextCandidateForDelete() {
  TSourceTable& T = *GetDriverTable();
  return T.Joins.empty() ? T.Next() : T.NextMatched();
}

bool TDataQuery::ExecuteUpdate() {
  return RunChange(*this, false);
}

bool TDataQuery::ExecuteDelete() {
  return RunDelete(*this);
}

bool TDataQuery::ExecuteInsertSelect() {
  RowsAffected = 0;
  CommitsMade = 0;
  auto It = std::find_if(SubQueries.begin(), SubQueries.end(),
                         [](const auto& Q) { return Q->Embedding == 1; });
  if (It == SubQueries.end() || !(*It)->TargetCursor)
    RaiseExecutionError("Internal error: INSERT statement without a SELECT result");
  TDataCursor& R = *(*It)->TargetCursor;
  TSourceTable& Target = *SourceTables.front();
  TDataCursor& C = *Target.Cursor;
  Target.AllocateRecordBuffer();
  uint8_t* Record = Target.RecordBuffer.data();
  std::vector<uint8_t> Row(R.RecordSize, 0);

  TChangeTransaction Transaction(*this, *Target.Folder, C);
  TChangeProgress Progress(*this, R.GetRecordCount());
  bool Cancelled = false;
  try {
    R.SetToBegin();
    while (R.GetNextRecord(Row.data()) == 0) {
      if (!Progress.Row()) {
        Cancelled = true;
        break;
      }
      C.SetDefaultValues(Record);
      for (std::size_t I = 0; I < UpdateColumns.size() && I < Values.size(); ++I) {
        TExpToken& V = *Values[I]->ValueExpression;
        EvaluateExpression(V, Row.data(), &R, TDataCursor::GetFieldValueForExpression, Locale);
        StoreEvaluated(*this, C, Record, *UpdateColumns[I], V);
      }
      C.AppendRecord(Record, false);
      C.FreeAllBlobs();
      R.FreeAllBlobs();
      Transaction.RowChanged();
    }
  } catch (...) {
    ReleaseBlobs(C);
    ReleaseBlobs(R);
    Transaction.Abandon();
    throw;
  }
  if (Cancelled) {
    Transaction.Abandon();
    return false;
  }
  Transaction.Finish();
  Progress.Done();
  return true;
}

}  // namespace peldan
