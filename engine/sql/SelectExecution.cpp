// SELECT execution for one table: the source filters from WHERE, the plan sections, and the
// rows of a canned result with TOP, DISTINCT and the row limit.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ConstantFolding.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/DistinctRows.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/OrderedRows.h"
#include "engine/sql/RowCopy.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataTable.h"
#include "engine/support/Conversions.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

std::string Rule(std::size_t Width) {
  return std::string(Width, '-');
}

// The leaves of an AND chain, left to right; each is placed on its own. Two bounds of one
// column ANDed stay one leaf: an index reads them as one range, where apart each would reach
// every key on its side of the other.
void CollectAndLeaves(const TExpToken& Node, std::vector<const TExpToken*>& Leaves, int Depth) {
  if (Node.Category == ecBinary && Node.Code == opAnd && Node.Left && Node.Right &&
      Depth < MaxExpressionHeight && !IsColumnRangePair(Node)) {
    CollectAndLeaves(*Node.Left, Leaves, Depth + 1);
    CollectAndLeaves(*Node.Right, Leaves, Depth + 1);
    return;
  }
  Leaves.push_back(&Node);
}

bool IsTrue(const TExpToken& Node) {
  if (Node.IsNull || Node.DataType != dtBoolean) return false;
  uint16_t B = 0;
  std::memcpy(&B, Node.Value(), sizeof B);
  return B != 0;
}

// Frees a result row's BLOB buffers, whatever happened to the row.
struct TBlobRelease {
  TDataCursor& C;
  ~TBlobRelease() {
    try {
      C.FreeAllBlobs();
    } catch (...) {
    }
  }
};

// The same for the source rows: every candidate, taken or skipped, leaves none open.
struct TSourceBlobRelease {
  TDataQuery& Q;
  ~TSourceBlobRelease() {
    // Asked here, once a row: most results carry no BLOB to free.
    if (!Q.BlobColumnsPresent) return;
    try {
      Q.FreeSourceBlobs();
    } catch (...) {
    }
  }
};

// A condition on the candidate row. "Column op constant" on an integer or text column of the
// driver is answered from the record's bytes: the evaluator would read the column into a node
// and compare through its general rules, for every row. Texts compare as the evaluator
// compares them, by the locale. A NULL column goes to the evaluator, whose rules for NULL
// hold.
struct TRowCondition {
  TExpToken* Tree = nullptr;
  bool Direct = false;
  uint8_t Code = 0;
  uint8_t Type = 0;
  uint16_t Offset = 0;
  uint16_t Size = 0;
  int64_t Constant = 0;
  std::string Text;
  // Texts: bytes compared (0: all) and whether case counts.
  uint16_t Length = 0;
  bool NoCase = false;
  // Without a locale and with case, a text compares as its bytes do: no call per row.
  bool Bytewise = false;
};

// The order of the stored text (up to its first zero, at most Limit bytes) and a constant without
// zero bytes by their bytes, a shorter text before its longer continuation: as the comparison
// without a locale orders them. One pass: most rows differ in their first bytes, and neither the
// text's length nor a call is needed to tell.
int CompareStoredBytes(const uint8_t* Stored, std::size_t Limit, std::string_view Constant) {
  for (std::size_t I = 0;; ++I) {
    const bool StoredEnds = I == Limit || Stored[I] == 0;
    const bool ConstantEnds = I == Constant.size();
    if (StoredEnds || ConstantEnds) return StoredEnds == ConstantEnds ? 0 : StoredEnds ? -1 : 1;
    const auto C = static_cast<uint8_t>(Constant[I]);
    if (Stored[I] != C) return Stored[I] < C ? -1 : 1;
  }
}

bool IsWholeNumberType(uint8_t Type) {
  return Type == dtSmallInt || Type == dtWord || Type == dtInteger || Type == dtLargeInt ||
         Type == dtDate || Type == dtTime;
}

TRowCondition MakeRowCondition(TExpToken& Tree, TDataCursor& Source) {
  TRowCondition R;
  R.Tree = &Tree;
  // A text comparison (LIKE 'ab%' becomes one over the prefix's length) compares as the
  // evaluator does: the first CompareLength bytes, by the locale, with or without case.
  const bool TextCompare = Tree.Category == ecCompare;
  if ((Tree.Category != ecBinary && !TextCompare) || Tree.Code < opEqual ||
      Tree.Code > opLessEqual || !Tree.Left || !Tree.Right)
    return R;
  const TExpToken& L = *Tree.Left;
  const TExpToken& K = *Tree.Right;
  if (L.Category != ecColumn || K.Category != ecConstant || K.IsNull) return R;
  if (L.FieldNo == 0 || L.FieldNo > Source.FieldCount) return R;
  const TFieldDefinition& D = *Source.GetFieldDefinition(L.FieldNo);
  if (D.FieldNo == RecordIDFieldNo || D.FieldNo == RecordHashFieldNo) return R;
  if (D.DataType != L.DataType || K.DataType != D.DataType) return R;
  if (D.DataType == dtString && D.SubType != stWideChar) {
    R.Text = std::string(NodeText(K));
    if (TextCompare) {
      if (Tree.CompareLength < 0) return R;
      R.Length = static_cast<uint16_t>(Tree.CompareLength);
      R.NoCase = Tree.CompareOption != 0;
      if (R.Length > 0 && R.Text.size() > R.Length) R.Text.resize(R.Length);
    }
  } else if (IsWholeNumberType(D.DataType) && !TextCompare) {
    R.Constant = exprvalues::ReadInt(K.DataType, K.Value());
  } else {
    return R;
  }
  R.Direct = true;
  R.Code = Tree.Code;
  R.Type = D.DataType;
  R.Offset = D.Offset;
  R.Size = D.PhysicalSize;
  return R;
}

}  // namespace

void TDataQuery::ResetSourceFilters() {
  KeptFilters.clear();
  NarrowedLeaves.clear();
  for (auto& T : SourceTables) T->ResetJoins();
  for (auto& T : SourceTables)
    if (T->Cursor && T->Cursor->Active && !T->Cursor->Filters.empty())
      T->Cursor->DropFilter(nullptr);
  SourceFilters.clear();
  DeferredFilters.clear();
  SubQueryFilter = 0;
  ForgetSubQueryFilters();
  RemainderConditions.clear();
}

void TDataQuery::RefreshSourceTables() {
  if (IsPlanWanted()) {
    AddPlanLine("Tables Involved");
    AddPlanLine(Rule(15));
    AddPlanLine(nullptr);
  }
  for (auto& T : SourceTables) {
    T->Cursor->Refresh();
    if (IsPlanWanted())
      AddPlanLine(T->TableName + " (" + T->CorrelationName + ") table opened " +
                  (T->Cursor->Exclusive ? "exclusive" : "shared") + ", has " +
                  std::to_string(T->Cursor->GetTableRecordCount()) + " rows");
  }
  if (IsPlanWanted()) AddPlanLine(nullptr);
}

namespace {

// What decides a filter's plan besides its constants' values, node by node, and the constants.
std::string FilterShape(const TExpToken& Root, std::vector<TExpToken*>* Constants) {
  std::string Shape;
  std::vector<const TExpToken*> Stack{&Root};
  while (!Stack.empty()) {
    const TExpToken* N = Stack.back();
    Stack.pop_back();
    const int32_t Numbers[] = {N->Category,      N->Code,
                               N->DataType,      N->SubType,
                               N->FieldNo,       N->CompareOption,
                               N->CompareLength, N->Left ? 1 : 0,
                               N->Right ? 1 : 0, int32_t(N->ArgumentCount())};
    Shape.append(reinterpret_cast<const char*>(Numbers), sizeof Numbers);
    if (N->Category == ecConstant) {
      Shape.push_back(char(N->IsNull));
      if (Constants) Constants->push_back(const_cast<TExpToken*>(N));
    } else if (N->Category == ecColumn) {
      Shape.append(N->TableName).push_back('\0');
    }
    for (auto It = N->Arguments.rbegin(); It != N->Arguments.rend(); ++It)
      if (*It) Stack.push_back(It->get());
    if (N->Right) Stack.push_back(N->Right.get());
    if (N->Left) Stack.push_back(N->Left.get());
  }
  return Shape;
}

// The parameter of a leaf "column op ?" whose bound value has the column's whole-number type:
// folding takes such a value as it is, with no conversion that could depend on the value.
const TExpToken* DirectParameter(const TExpToken& Leaf, const std::vector<TExpToken*>& Parameters) {
  if (Leaf.Category != ecBinary || Leaf.Code < opEqual || Leaf.Code > opLessEqual || !Leaf.Left ||
      !Leaf.Right)
    return nullptr;
  const TExpToken& Column = *Leaf.Left;
  const TExpToken& Value = *Leaf.Right;
  if (Column.Category != ecColumn || Value.Category != ecConstant || Value.Left || Value.Right ||
      !Value.Arguments.empty() || Value.IsNull || Value.DataType != Column.DataType ||
      !IsWholeNumberType(Value.DataType))
    return nullptr;
  return std::find(Parameters.begin(), Parameters.end(), &Value) != Parameters.end() ? &Value
                                                                                     : nullptr;
}

// Nothing but columns, literals and operators on them: no parameter, function or sub-query
// whose value could differ from one execution to the next.
bool HoldsLiteralsOnly(const TExpToken& N, const std::vector<TExpToken*>& Parameters, int Depth) {
  if (Depth > MaxExpressionHeight) return false;
  switch (N.Category) {
    case ecColumn:
      return N.Arguments.empty();
    case ecConstant:
      return !N.Left && !N.Right && N.Arguments.empty() &&
             std::find(Parameters.begin(), Parameters.end(), &N) == Parameters.end();
    case ecUnary:
    case ecBinary:
      return N.Arguments.empty() &&
             (!N.Left || HoldsLiteralsOnly(*N.Left, Parameters, Depth + 1)) &&
             (!N.Right || HoldsLiteralsOnly(*N.Right, Parameters, Depth + 1));
    default:
      return false;
  }
}

bool SameValue(const TExpToken& A, const TExpToken& B) {
  return A.IsNull == B.IsNull && A.DataType == B.DataType && A.SubType == B.SubType &&
         A.Scale == B.Scale && A.DataSize() == B.DataSize() &&
         (A.DataSize() <= 0 || std::memcmp(A.Value(), B.Value(), A.DataSize()) == 0);
}

}  // namespace

bool TDataQuery::CanKeepSourceFilters() const {
  // Plans state each execution's own estimates; the rest installs filters of its own.
  return !KeptFilters.empty() && !IsPlanWanted() && !IsJoinedSelect() && !ResultIsLive &&
         !DefersFilters() && SubQueries.empty() && Embedding == 0;
}

bool TDataQuery::TopStopsScan() const {
  return TopCount >= 0 && SetOperands.empty() && !HavingPresent && !Grouped && !Distinct &&
         (!OrderByPresent || OrderByIndex);
}

bool TDataQuery::LimitStopsScan() const {
  // A limit under an order no index gives keeps the first rows of the whole sort.
  return MaxRowCount >= 0 && SetOperands.empty() && !(OrderByPresent && !OrderByIndex);
}

bool TDataQuery::ScanMayStop() const {
  return !Grouped && (TopStopsScan() || LimitStopsScan());
}

bool TDataQuery::DefersFilters() const {
  // A SELECT's own scan of one table only: a change reads its rows otherwise, a join moves its
  // inner filters with each outer row, a sub-query's follow the outer rows, DISTINCT may take
  // rows by a key index.
  return SingleRowAggregate ||
         (StatementKind == uint8_t(TStatementKind::skSelect) && Embedding == 0 && ScanMayStop() &&
          !Distinct && !IsJoinedSelect() && !ResultIsLive);
}

// A scan that stops at its first rows needs few of the rows a filter lets through: the bitmap
// of a broad one would mark them all first. Its one deferred filter is read as a range of the
// index the scan reads in where it is a comparison on that index, from its first key, or is
// left to each row the scan reads where at least half the table passes it (the scan then meets
// its rows within a few reads). Either way each row is still tested by it: a range's open edge
// may let in a key the comparison refuses. Null: the filters are for their bitmaps.
TFilter* TDataQuery::TakeFirstRowsFilter(const std::vector<TFilter*>& Deferred, TDataCursor& Source,
                                         bool& Ranged) {
  Ranged = false;
  if (Deferred.size() != 1) return nullptr;
  TFilter& F = *Deferred.front();
  if (Source.RangeFromFilter(F)) {
    Ranged = true;
    return &F;
  }
  const bool Broad = !F.Active && !F.IsCallback && F.Expression && !F.Dependent &&
                     F.OptimizeLevel == 2 &&
                     uint64_t(F.EstimatedRows) * 2 >= Source.GetTableRecordCount();
  return Broad ? &F : nullptr;
}

TDataQuery::TRangeEnd::~TRangeEnd() {
  if (!Set) return;
  try {
    C.ResetRange();
  } catch (...) {
  }
}

void TDataQuery::NoteDirectParameter(TKeptFilter& Keep, const TExpToken& Leaf,
                                     const std::vector<TExpToken*>& Folded) const {
  const TExpToken* Parameter = DirectParameter(Leaf, Statement()->Parameters());
  const bool Direct = Parameter && Folded.size() == 1 && SameValue(*Folded[0], *Parameter);
  Keep.Parameter = Direct ? Parameter : nullptr;
  Keep.BoundTypes = Direct ? Statement()->BoundTypesVersion() : 0;
}

bool TDataQuery::ChangeKeptFilters(const std::vector<const TExpToken*>& Leaves,
                                   TSourceTable& Table) {
  // Taken out first: a failure on the way leaves nothing to keep, and the next execution
  // installs its filters afresh.
  std::vector<TKeptFilter> Kept = std::move(KeptFilters);
  KeptFilters.clear();
  TDataCursor& C = *Table.Cursor;
  // By kept filter: they were installed narrowest first, not in the leaves' order.
  std::vector<std::unique_ptr<TExpToken>> Trees(Kept.size());
  std::vector<std::vector<TExpToken*>> Values(Kept.size());
  std::size_t Matched = 0;
  const TLocalQueryStatement& S = *Statement();
  for (const TExpToken* Leaf : Leaves) {
    // A narrowed leaf stays one: the second pass prepares it again, as a leaf no index answers.
    if (!ContainsColumnReference(Leaf) ||
        std::find(NarrowedLeaves.begin(), NarrowedLeaves.end(), Leaf) != NarrowedLeaves.end())
      continue;
    std::size_t K = 0;
    while (K < Kept.size() && Kept[K].Leaf != Leaf) ++K;
    if (K < Kept.size() && Kept[K].Fixed) {
      ++Matched;
      continue;
    }
    if (K < Kept.size() && Kept[K].Parameter && Kept[K].BoundTypes == S.BoundTypesVersion() &&
        DirectParameter(*Leaf, S.Parameters()) == Kept[K].Parameter) {
      Values[K] = {const_cast<TExpToken*>(Kept[K].Parameter)};
      ++Matched;
      continue;
    }
    ++ConditionFolds;
    auto Tree =
        FoldConstants(*Leaf, &C, TDataCursor::GetFieldValueForExpression, Locale, false, false);
    if (!Tree) return false;
    if (C.OptimizeExpression(*Tree, false) == 0) continue;
    std::vector<TExpToken*> Constants;
    if (K >= Kept.size() || FilterShape(*Tree, &Constants) != Kept[K].Shape ||
        Constants.size() != Kept[K].Constants.size())
      return false;
    NoteDirectParameter(Kept[K], *Leaf, Constants);
    Trees[K] = std::move(Tree);
    Values[K] = std::move(Constants);
    ++Matched;
  }
  if (Matched != Kept.size()) return false;
  for (std::size_t I = 0; I < Kept.size(); ++I) {
    for (std::size_t J = 0; J < Values[I].size(); ++J) {
      Kept[I].Constants[J]->AssignValue(*Values[I][J]);
      // As the fold's copy of a value has it.
      Kept[I].Constants[J]->LossFlag = 0;
    }
    C.ChangeFilter(Kept[I].Filter);
    FilterInstalled = true;
    TotalFilterCost += Kept[I].Filter->EstimatedCost;
  }
  KeptFilters = std::move(Kept);
  return true;
}

void TDataQuery::ApplyTableCondition(bool FirstPass, const TExpToken& Condition,
                                     TSourceTable& Table, bool Live) {
  TDataCursor& C = *Table.Cursor;
  // The texts serve the plan and errors only: a one-row lookup would build them for nothing.
  auto Text = [&] { return ExpressionToText(&Condition); };
  auto Where = [&] { return Table.TableName + " table (" + Table.CorrelationName + ")"; };
  auto Prepared = [&] {
    ++ConditionFolds;
    auto Copy =
        FoldConstants(Condition, &C, TDataCursor::GetFieldValueForExpression, Locale, false, false);
    if (!Copy) RaiseExecutionError("Invalid condition " + Text());
    return Copy;
  };
  auto Optimised = [&](const TFilter& F) {
    if (IsPlanWanted()) AddExpressionPlan(Text(), FilterPlanVerdict(F, Where()));
  };
  const bool Narrowed =
      std::find(NarrowedLeaves.begin(), NarrowedLeaves.end(), &Condition) != NarrowedLeaves.end();
  auto Install = [&](std::unique_ptr<TExpToken> Tree) {
    // A narrowed leaf asks only the records the filters before it let through.
    TFilter* F =
        C.AddFilter({}, Tree.release(), nullptr, nullptr, false, false, !Narrowed, Narrowed, true);
    SourceFilters.push_back(F);
    FilterInstalled = true;
    TotalFilterCost += F->EstimatedCost;
    Optimised(*F);
    if (!Live && DefersFilters()) {
      DeferredFilters.push_back(F);
      return;
    }
    C.ActivateFilter(F);
  };
  // A condition without columns is one value for every row: evaluated once, before the scan.
  // A live result has no scan of its own: its cursor's filter decides for every row.
  if (!ContainsColumnReference(&Condition) && !Live) {
    if (!FirstPass) RemainderConditions.push_back(Prepared());
    return;
  }
  if (Live) {
    if (!FirstPass) Install(Prepared());
    return;
  }
  // The level decides the pass: index-answered conditions first, the rest per candidate row.
  auto Tree = Prepared();
  const uint8_t Level = C.OptimizeExpression(*Tree, false);
  if (Level > 0 && !Narrowed) {
    if (!FirstPass) return;
    // Taken before AddFilter reorders the tree; the nodes themselves stay.
    TKeptFilter Keep;
    Keep.Leaf = &Condition;
    Keep.Shape = FilterShape(*Tree, &Keep.Constants);
    NoteDirectParameter(Keep, Condition, Keep.Constants);
    Keep.Fixed = HoldsLiteralsOnly(Condition, Statement()->Parameters(), 1);
    Install(std::move(Tree));
    Keep.Filter = SourceFilters.back();
    KeptFilters.push_back(std::move(Keep));
    return;
  }
  if (FirstPass) return;
  RemainderConditions.push_back(std::move(Tree));
  JoinRemainderPresent = true;
  if (IsPlanWanted())
    AddExpressionPlan(Text(), "is " + std::string(OptimizeLevelName(Level)) +
                                  " and will be applied to each candidate row in the " + Where() +
                                  " as the result set is generated");
}

// Index-answered leaves go in narrowest first. A leaf whose index reaches far more rows than
// the narrowest leaves would cost its whole reach (every key of "id > 5", to keep the few rows
// of "g = 4" it is ANDed with); it is tested on the rows the others leave instead, as a leaf
// no index answers is.
void TDataQuery::OrderLeavesByReach(std::vector<const TExpToken*>& Leaves, TSourceTable& Table) {
  NarrowedLeaves.clear();
  // A sub-query in an expression changes its filters with each outer row, by keys where none
  // rests on another.
  if (Leaves.size() < 2 || Embedding == 2) return;
  constexpr uint32_t Unreached = UINT32_MAX;
  TDataCursor& C = *Table.Cursor;
  std::vector<std::pair<uint32_t, const TExpToken*>> Reach;
  for (const TExpToken* Leaf : Leaves) {
    uint32_t Rows = Unreached;
    if (ContainsColumnReference(Leaf)) {
      ++ConditionFolds;
      auto Tree =
          FoldConstants(*Leaf, &C, TDataCursor::GetFieldValueForExpression, Locale, false, false);
      if (Tree && C.OptimizeExpression(*Tree, true) > 0) Rows = uint32_t(Tree->WorkInt1);
    }
    Reach.emplace_back(Rows, Leaf);
  }
  // Stable: the leaves no index answers keep their order, after the others.
  std::stable_sort(Reach.begin(), Reach.end(),
                   [](const auto& A, const auto& B) { return A.first < B.first; });
  constexpr uint32_t Spread = 4;
  for (std::size_t I = 0; I < Reach.size(); ++I) {
    Leaves[I] = Reach[I].second;
    if (I > 0 && Reach[I].first != Unreached && Reach[I].first / Spread > Reach[0].first)
      NarrowedLeaves.push_back(Reach[I].second);
  }
}

void TDataQuery::ApplyWhereConditions(bool Live) {
  if (!OptimisableCondition) return;
  AddPlanLine("WHERE Clause Execution");
  AddPlanLine(Rule(22));
  AddPlanLine(nullptr);
  std::vector<const TExpToken*> Leaves;
  CollectAndLeaves(*OptimisableCondition, Leaves, 1);
  TSourceTable& T = *GetDriverTable();
  // A kept leaf's second pass would fold and optimise it again only to return.
  auto SecondPass = [&] {
    for (const TExpToken* Leaf : Leaves)
      if (std::none_of(KeptFilters.begin(), KeptFilters.end(),
                       [Leaf](const TKeptFilter& K) { return K.Leaf == Leaf; }))
        ApplyTableCondition(false, *Leaf, T, Live);
  };
  if (!KeptFilters.empty()) {
    if (!Live && ChangeKeptFilters(Leaves, T)) {
      SecondPass();
      return;
    }
    ResetSourceFilters();
  }
  OrderLeavesByReach(Leaves, T);
  for (const TExpToken* Leaf : Leaves) ApplyTableCondition(true, *Leaf, T, Live);
  SecondPass();
}

bool TDataQuery::RemaindersTrue(bool ConstantOnly) {
  TSourceTable& T = *GetDriverTable();
  for (auto& R : RemainderConditions) {
    const bool Constant = !ContainsColumnReference(R.get());
    if (Constant != ConstantOnly) continue;
    EvaluateExpression(*R, T.RecordBuffer.data(), T.Cursor, TDataCursor::GetFieldValueForExpression,
                       Locale);
    if (!IsTrue(*R)) return false;
  }
  return true;
}

bool TDataQuery::StopProducing(uint32_t RowsSoFar) const {
  // With set operations the limit trims the merged result instead.
  if (MaxRowCount >= 0 && SetOperands.empty() && static_cast<uint32_t>(MaxRowCount) <= RowsSoFar)
    return true;
  if (TopCount < 0) return false;
  if (!SetOperands.empty() || HavingPresent || Grouped || Distinct) return false;
  if (OrderByPresent && !OrderByIndex) return false;
  return RowsSoFar == static_cast<uint32_t>(TopCount);
}

void TDataQuery::InsertWithinTop(uint8_t* Row, uint32_t& Held) {
  // Kept to TOP rows in result order: the new row goes in and the last one out.
  TDataCursor& R = *TargetCursor;
  R.AppendRecord(Row, false);
  if (++Held <= static_cast<uint32_t>(TopCount)) return;
  R.SetToEnd();
  std::vector<uint8_t> Last(R.RecordSize, 0);
  if (R.GetPriorRecord(Last.data()) != 0) return;
  R.DeleteRecord(Last.data(), false);
  --Held;
}

void TDataQuery::FreeSourceBlobs() {
  if (!BlobColumnsPresent) return;
  for (auto& T : SourceTables) {
    if (!T->Cursor || !T->Cursor->Active) continue;
    if (!T->RecordBuffer.empty()) T->Cursor->FreeRecordBlobs(T->RecordBuffer.data());
    T->Cursor->FreeAllBlobs();
  }
}

void TDataQuery::PlanResultFill() {
  FillSteps.clear();
  FillPlanned = true;
  TDataCursor& Result = *TargetCursor;
  for (const auto& Item : ResultFields) {
    const TResultField& F = *Item;
    // Aggregates read their own input as they accumulate.
    if (F.Expression || F.AggregateKind != 0) continue;
    TFillStep Step;
    Step.Table = F.SourceTable;
    Step.Field = &F;
    if (F.SourceType != dtBlob) {
      const TFieldDefinition& D = *F.SourceTable->Cursor->GetFieldDefinition(F.SourceFieldNo);
      const TFieldDefinition& To = *Result.GetFieldDefinition(F.ResultFieldNo);
      Step.From = &D;
      Step.To = &To;
      // A value of a fixed layout is stored as it is read: the null byte and the value's
      // bytes. Texts and Booleans go through the store, which evens out their form; the
      // system fields have no null byte.
      Step.Raw = D.DataType == To.DataType && D.PhysicalSize == To.PhysicalSize &&
                 D.DataType != dtString && D.DataType != dtBoolean &&
                 D.FieldNo != RecordIDFieldNo && D.FieldNo != RecordHashFieldNo &&
                 To.FieldNo != RecordIDFieldNo && To.FieldNo != RecordHashFieldNo;
    }
    FillSteps.push_back(Step);
  }
}

namespace {

// From is the source row where it lies; the table's buffer by default.
void CopyStep(TDataCursor& Result, const TDataQuery::TFillStep& Step, uint8_t* Row,
              const uint8_t* From = nullptr) {
  const TResultField& F = *Step.Field;
  TSourceTable& T = *Step.Table;
  TDataCursor& C = *T.Cursor;
  uint8_t* Source = From ? const_cast<uint8_t*>(From) : T.RecordBuffer.data();
  if (!Step.From) {
    bool IsNull = false;
    C.GetField(F.SourceFieldNo, Source, IsNull);
    if (IsNull) {
      Result.SetField(F.ResultFieldNo, Row, true, false, nullptr);
      return;
    }
    const uint32_t Size = C.OpenBlob(F.SourceFieldNo, Source, TDataCursor::BlobReadMode);
    std::vector<uint8_t> Data(Size);
    try {
      if (Size > 0) C.GetBlob(F.SourceFieldNo, Source, false, 0, Size, Data.data());
    } catch (...) {
      C.FreeBlob(F.SourceFieldNo, Source);
      throw;
    }
    C.FreeBlob(F.SourceFieldNo, Source);
    Result.OpenBlob(F.ResultFieldNo, Row, TDataCursor::BlobWriteMode);
    if (Size > 0) Result.PutBlob(F.ResultFieldNo, Row, false, 0, Size, Data.data());
    return;
  }
  const TFieldDefinition& D = *Step.From;
  if (Step.Raw) {
    CopyStoredValue(Source + D.Offset, Row + Step.To->Offset, D.PhysicalSize);
    return;
  }
  const TFieldDefinition& To = *Step.To;
  if (TextCopiesAsStored(D, To) &&
      CopyStoredText(Source + D.Offset, Row + To.Offset, D.PhysicalSize, To.SubType == stFixedChar))
    return;
  uint8_t Value[520];
  bool IsNull = false;
  C.GetField(F.SourceFieldNo, Source, IsNull, D.PhysicalSize <= sizeof Value ? Value : nullptr);
  if (IsNull || D.PhysicalSize > sizeof Value)
    Result.SetField(F.ResultFieldNo, Row, true, false, nullptr);
  else
    Result.SetField(F.ResultFieldNo, Row, false, false, Value);
}

}  // namespace

void TDataQuery::FillResultRow(uint8_t* Row) {
  TDataCursor& Result = *TargetCursor;
  if (!FillPlanned) PlanResultFill();
  for (const TFillStep& Step : FillSteps) CopyStep(Result, Step, Row);
}

void TDataQuery::CheckColumnHolds(const TResultField& F, const TExpToken& Value,
                                  const TFieldDefinition& Column) const {
  if (Value.DataType != dtString || Column.DataType != dtString || Column.SubType == stWideChar)
    return;
  std::string_view Text = NodeText(Value);
  // The column drops trailing blanks in any case.
  while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
  if (Text.size() + 1 > Column.PhysicalSize)
    RaiseExecutionError("Maximum field size (" + std::to_string(Column.PhysicalSize - 1) +
                        ") exceeded for column expression " + F.ItemText);
}

void TDataQuery::FillComputedColumns(uint8_t* Row) {
  TDataCursor& Result = *TargetCursor;
  TSourceTable& T = *GetDriverTable();
  for (const auto& Item : ResultFields) {
    TResultField& F = *Item;
    if (!F.Expression || !F.ExpressionTree || F.AggregateKind != 0 || F.NestedAggregates) continue;
    TExpToken& E = *F.ExpressionTree;
    if (IsJoinedSelect())
      EvaluateExpression(E, nullptr, this, ReadSourceColumn, Locale);
    else
      EvaluateExpression(E, T.RecordBuffer.data(), T.Cursor,
                         TDataCursor::GetFieldValueForExpression, Locale);
    if (F.ResultType == dtBlob) {
      if (E.IsNull) continue;
      const bool Text = E.DataType == dtString || (E.DataType == dtBlob && E.SubType == stMemo);
      const std::size_t Size =
          Text ? NodeText(E).size() : static_cast<std::size_t>(std::max(E.DataSize(), 0));
      Result.OpenBlob(F.ResultFieldNo, Row, TDataCursor::BlobWriteMode);
      if (Size > 0)
        Result.PutBlob(F.ResultFieldNo, Row, false, 0, static_cast<uint32_t>(Size), E.Value());
      continue;
    }
    if (E.IsNull) {
      Result.SetField(F.ResultFieldNo, Row, true, false, nullptr);
      continue;
    }
    const TFieldDefinition& D = *Result.GetFieldDefinition(F.ResultFieldNo);
    CheckColumnHolds(F, E, D);
    std::vector<uint8_t> Buffer(1024, 0);
    const std::size_t Length = std::min<std::size_t>(
        {static_cast<std::size_t>(std::max(E.DataSize(), 0)), 512, E.BufferSize()});
    std::memcpy(Buffer.data(), E.Value(), Length);
    if (E.DataType != D.DataType || D.DataType == dtBcd) {
      if (!ConvertFieldValue(E.DataType, static_cast<uint16_t>(Length), E.Scale, D.DataType,
                             D.PhysicalSize, D.Scale, Buffer.data(), Buffer.size()))
        RaiseExecutionError("Internal error: type mismatch for column expression " + F.ItemText);
    }
    Result.SetField(F.ResultFieldNo, Row, false, false, Buffer.data());
  }
}

bool TDataQuery::BuildRows() {
  TDataCursor& Result = *TargetCursor;
  TSourceTable& Driver = *GetDriverTable();
  TDataCursor& Source = *Driver.Cursor;
  std::vector<uint8_t> Row(Result.RecordSize, 0);
  const bool KeepIdentity = !Distinct && !Grouped &&
                            Result.GetIndexDefinition(0).IsDefaultPrimary() &&
                            SourceTables.size() == 1;
  struct TModes {
    TDataCursor& R;
    bool Saved;
    ~TModes() { R.KeepRecordIDs = Saved; }
  } Modes{Result, Result.KeepRecordIDs};
  if (KeepIdentity) Result.KeepRecordIDs = true;
  const TUnhashedAppends Unhashed(Result, Distinct || Grouped);
  const bool OrderServed = OrderByPresent && OrderByIndex;
  const bool KeepWithinTop = TopCount >= 0 && SetOperands.empty() && !OrderServed;
  // A row with BLOB values holds them in the result's buffers until it is written.
  const bool BlobResult = std::any_of(ResultFields.begin(), ResultFields.end(),
                                      [](const auto& F) { return F->ResultType == dtBlob; });
  // A row limit under an order no index gives reads every row and keeps the first rows of
  // the whole sort: the first rows read are any rows.
  const bool LimitAfterSort =
      MaxRowCount >= 0 && SetOperands.empty() && OrderByPresent && !OrderServed;
  uint32_t Bound = KeepWithinTop ? static_cast<uint32_t>(TopCount) : UINT32_MAX;
  if (LimitAfterSort) Bound = std::min(Bound, static_cast<uint32_t>(MaxRowCount));
  const bool Bounded = KeepWithinTop || LimitAfterSort;
  std::optional<TOrderedRows> Held;
  if (Grouped) StartGrouping();
  if (!Grouped && !BlobResult && (!Bounded || TOrderedRows::Fits(Result, Bound)))
    Held.emplace(Result, Bounded, Bound);
  // Before UNION ALL operands whose rows may fall among these in the result's key order, the
  // rows wait to be written with theirs, in one pass.
  FirstRows.reset();
  const bool RowsWait = Held && !Bounded && !Distinct && !SetOperands.empty() &&
                        SetOperands.front()->SetOperationKind == 2 &&
                        Result.GetIndexDefinition(0).FieldCount() > 1;
  if (RowsWait) Held->HoldUntilFlush();
  // Under a bound most rows lose against the rows held: their key columns are copied and
  // compared first, the rest only for a row that is kept. Only where the key is made of
  // copied columns alone.
  std::vector<const TFillStep*> KeySteps;
  if (Held && Bounded && !Distinct) {
    PlanResultFill();
    const TIndexDefinition& Key = Result.GetIndexDefinition(0);
    bool Copied = true;
    for (int J = 1; J <= Key.FieldCount() && Copied; ++J) {
      const uint16_t No = Key.FieldNumber(J);
      if (No == kRecordIDField) continue;
      const auto It = std::find_if(FillSteps.begin(), FillSteps.end(), [&](const TFillStep& S) {
        return S.To && S.Field->ResultFieldNo == No;
      });
      if (It == FillSteps.end())
        Copied = false;
      else
        KeySteps.push_back(&*It);
    }
    if (!Copied) KeySteps.clear();
  }
  // When every candidate is read anyway, physical order visits the filtered records without
  // stepping over the keys of the others; the result's own index gives the order.
  const bool ReadsAll = (TopCount < 0 && MaxRowCount < 0) || (OrderByPresent && !OrderServed);
  // Conditions without columns hold for every row or for none: when they fail, nothing is
  // read, and the driver keeps its order (changing it builds the view of a whole table).
  const bool Scan = RemaindersTrue(true);
  if (Scan) Source.SetIndexNumber(OrderServed ? ChosenIndex : ReadsAll ? NaturalOrderIndex : 0);
  std::vector<TFilter*> Deferred;
  Deferred.swap(DeferredFilters);
  bool Ranged = false;
  TFilter* Tested = Scan ? TakeFirstRowsFilter(Deferred, Source, Ranged) : nullptr;
  if (!Tested)
    for (TFilter* D : Deferred) Source.ActivateFilter(D);
  TRangeEnd RangeEnd{Source, Ranged};

  TLocalQueryStatement& S = *Statement();
  const uint16_t Step = GetProgressStep();
  const uint32_t Total = std::max<uint32_t>(Source.GetRecordCount(), 1);
  uint32_t Counter = 1;
  int32_t LastPercent = -1;
  // The count at which the percentage reaches the next step: no division for every record.
  uint64_t NextReport = 0;
  uint32_t LastPhysical = 0;
  bool Abort = false;
  uint32_t Produced = 0;
  uint32_t Taken = 0;
  uint32_t InTable = 0;
  TDistinctRows Seen(Result);

  // Conditions on the row, sorted out once rather than for every row.
  std::vector<TRowCondition> RowConditions;
  if (Tested) RowConditions.push_back(MakeRowCondition(*Tested->Expression, Source));
  for (auto& R : RemainderConditions)
    if (ContainsColumnReference(R.get())) RowConditions.push_back(MakeRowCondition(*R, Source));
  for (TRowCondition& R : RowConditions)
    if (R.Direct && R.Type == dtString && Locale == 0 && !R.NoCase) {
      // The constant ends at its first zero byte, as the locale comparison reads it.
      R.Text.resize(std::min(R.Text.size(), R.Text.find('\0')));
      R.Bytewise = true;
    }
  // The candidate is read where it lies (a batch of records) by the direct tests; it is copied
  // to the driver's buffer before anything else reads it there, and once it is taken.
  const std::size_t SourceSize = Source.RecordSize;
  const uint8_t* Candidate = nullptr;
  bool InBuffer = false;
  auto ToBuffer = [&] {
    if (InBuffer) return;
    std::memcpy(Driver.RecordBuffer.data(), Candidate, SourceSize);
    Candidate = Driver.RecordBuffer.data();
    InBuffer = true;
  };
  auto RowPasses = [&] {
    for (const TRowCondition& R : RowConditions) {
      if (R.Direct && Candidate[R.Offset] != 0) {
        const uint8_t* Value = Candidate + R.Offset + 1;
        if (R.Type == dtString && R.Bytewise) {
          const std::size_t Limit = R.Length > 0 ? std::min<std::size_t>(R.Size, R.Length) : R.Size;
          if (!exprvalues::CompareWholeNumbers(R.Code, CompareStoredBytes(Value, Limit, R.Text), 0))
            return false;
        } else if (R.Type == dtString) {
          const char* Chars = reinterpret_cast<const char*>(Value);
          std::string_view Text(Chars, strnlen(Chars, R.Size));
          if (R.Length > 0) Text = Text.substr(0, R.Length);
          const int Order = LocaleCompareStrings(Locale, Text, R.Text, R.NoCase);
          if (!exprvalues::CompareWholeNumbers(R.Code, Order, 0)) return false;
        } else if (!exprvalues::CompareWholeNumbers(R.Code, exprvalues::ReadInt(R.Type, Value),
                                                    R.Constant)) {
          return false;
        }
        continue;
      }
      ToBuffer();
      EvaluateExpression(*R.Tree, Candidate, &Source, TDataCursor::GetFieldValueForExpression,
                         Locale);
      if (!IsTrue(*R.Tree)) return false;
    }
    return true;
  };

  // The scan reads runs of records at once. Not where BLOBs are: their handles belong to the
  // record the cursor stands on.
  bool SourceHasBlobs = false;
  for (uint32_t F = 1; F <= Source.FieldCount && !SourceHasBlobs; ++F)
    SourceHasBlobs = Source.GetFieldDefinition(F)->DataType == dtBlob;
  const bool Batched = !SourceHasBlobs;
  // No longer than the view: a keyed lookup's run of one record needs no room for 256.
  const uint32_t BatchRows = std::clamp<uint32_t>(Source.GetRecordCount(), 1, 256);
  // A scan that may stop early never reads past the rows still wanted.
  // Only the stops StopProducing makes count: a TOP under an order no index gives, or under
  // DISTINCT or grouping, reads every row whatever was produced.
  const bool TopStops = TopStopsScan();
  const bool LimitStops = LimitStopsScan();
  const bool MayStop = !Grouped && (TopStops || LimitStops);
  auto RunLength = [&]() -> uint32_t {
    if (!MayStop) return BatchRows;
    int64_t Wanted = INT64_MAX;
    if (TopStops) Wanted = TopCount;
    if (LimitStops) Wanted = std::min<int64_t>(Wanted, MaxRowCount);
    Wanted -= Distinct ? Taken : Produced;
    return static_cast<uint32_t>(std::clamp<int64_t>(Wanted, 1, BatchRows));
  };
  // Filled by the reads before anything looks at them, and not needed when nothing is read:
  // left unzeroed, as a run of 256 records is a large block to clear per execution.
  const bool Reads = Batched && Scan;
  // The query's kept batch where it is free and large enough, else one of this execution's own
  // (a large one is not kept: a statement waiting for its next execution holds little).
  std::unique_ptr<uint8_t[]> OwnBytes;
  std::unique_ptr<uint32_t[]> OwnNumbers;
  uint8_t* BatchBytes = nullptr;
  uint32_t* BatchNumbers = nullptr;
  struct TBatchUse {
    TRowBatch* Kept = nullptr;
    ~TBatchUse() {
      if (Kept) Kept->InUse = false;
    }
  } BatchUse;
  if (Reads) {
    const std::size_t Bytes = std::size_t(BatchRows) * SourceSize;
    if (!RowBatch.InUse && Bytes <= TRowBatch::kKeptBytes) {
      if (RowBatch.ByteRoom < Bytes) {
        RowBatch.Bytes.reset();
        RowBatch.ByteRoom = 0;
        RowBatch.Bytes = std::make_unique_for_overwrite<uint8_t[]>(Bytes);
        RowBatch.ByteRoom = Bytes;
      }
      if (RowBatch.NumberRoom < BatchRows) {
        RowBatch.Numbers.reset();
        RowBatch.NumberRoom = 0;
        RowBatch.Numbers = std::make_unique_for_overwrite<uint32_t[]>(BatchRows);
        RowBatch.NumberRoom = BatchRows;
      }
      RowBatch.InUse = true;
      BatchUse.Kept = &RowBatch;
      BatchBytes = RowBatch.Bytes.get();
      BatchNumbers = RowBatch.Numbers.get();
    } else {
      OwnBytes = std::make_unique_for_overwrite<uint8_t[]>(Bytes);
      OwnNumbers = std::make_unique_for_overwrite<uint32_t[]>(BatchRows);
      BatchBytes = OwnBytes.get();
      BatchNumbers = OwnNumbers.get();
    }
  }
  uint32_t BatchCount = 0;
  uint32_t BatchAt = 0;
  uint32_t Physical = 0;
  // A filtered view in physical order is its bitmap, read bit by bit. A first run asked for
  // as many records as the view counts that brings them all has read every bit: a further
  // read could only find the end, a step of its own.
  bool ViewRead = false;
  auto ReadNext = [&] {
    if (!Batched) {
      if (Source.GetNextRecord(Driver.RecordBuffer.data()) != 0) return false;
      Physical = Source.GetPhysicalRecordNumber();
      Candidate = Driver.RecordBuffer.data();
      InBuffer = true;
      return true;
    }
    if (BatchAt == BatchCount) {
      if (ViewRead) return false;
      const bool FirstRun = Source.Bof;
      const uint32_t Asked = RunLength();
      const bool Counted = FirstRun && !Source.IsRemote() && Source.IsNaturalOrder() &&
                           Source.FiltersActive &&
                           std::any_of(Source.Filters.begin(), Source.Filters.end(),
                                       [](const auto& F) { return F->Active; }) &&
                           Asked == Source.GetRecordCount();
      BatchCount = Source.GetNextRecords(BatchBytes, Asked, BatchNumbers);
      BatchAt = 0;
      ViewRead = Counted && BatchCount == Asked;
      if (BatchCount == 0) return false;
    }
    Candidate = BatchBytes + BatchAt * SourceSize;
    InBuffer = false;
    Physical = BatchNumbers[BatchAt++];
    return true;
  };

  if (Scan) {
    Source.SetToBegin();
    while (!Abort && ReadNext()) {
      TSourceBlobRelease SourceBlobs{*this};
      ++SourceRowsRead;
      if (Physical != LastPhysical) {
        LastPhysical = Physical;
        if (Counter >= NextReport) {
          const auto Percent = static_cast<int32_t>(uint64_t(Counter) * 100 / Total);
          if (Percent >= LastPercent + Step) {
            S.DoQueryProgress(static_cast<uint16_t>(std::min(Percent, 100)), Abort);
            LastPercent = Percent;
          }
          // Counter * 100 / Total >= Target exactly when Counter * 100 >= Target * Total.
          const int64_t Target = int64_t(LastPercent) + Step;
          NextReport = Target <= 0 ? 0 : (uint64_t(Target) * Total + 99) / 100;
        }
        ++Counter;
      }
      if (!RowPasses()) continue;
      if (Grouping) {
        ToBuffer();
        AccumulateRow();
        continue;
      }
      Result.SetDefaultValues(Row.data());
      if (!KeySteps.empty()) {
        // Most rows go no further: their key columns are read where the row lies.
        for (const TFillStep* Step : KeySteps) CopyStep(Result, *Step, Row.data(), Candidate);
        if (!Held->Wanted(Row.data())) continue;
      }
      ToBuffer();
      TBlobRelease Release{Result};
      FillResultRow(Row.data());
      if (ComputedColumns) FillComputedColumns(Row.data());
      // DISTINCT counts what it took, so a limit leaves as many distinct rows as it says.
      if (!LimitAfterSort && StopProducing(Distinct ? Taken : Produced)) break;
      if (KeepIdentity)
        TDataCursor::SetRecordID(Row.data(), TDataCursor::GetRecordID(Driver.RecordBuffer.data()));
      if (Distinct) {
        if (!Seen.Take(Row.data())) continue;
        ++Taken;
      }
      if (Held)
        Held->Add(Row.data());
      else if (KeepWithinTop)
        InsertWithinTop(Row.data(), InTable);
      else
        Result.AppendRecord(Row.data(), false, false);
      ++Produced;
      // No further read once the rows are all there.
      if (!Distinct && !LimitAfterSort && StopProducing(Produced)) break;
    }
  }
  // A cancelled statement keeps the rows it made.
  if (RowsWait && !Abort)
    FirstRows = std::make_unique<TOrderedRows>(std::move(*Held));
  else if (Held)
    Held->Flush();
  if (Grouping && !BuildGroupedRows(Abort)) Abort = true;
  if (Distinct && TopCount >= 0 && SetOperands.empty()) {
    // An index-served order takes every distinct row in that order: the first TOP stay.
    Result.SetIndexNumber(0);
    std::vector<uint8_t> Last(Result.RecordSize, 0);
    while (Result.GetTableRecordCount() > static_cast<uint32_t>(TopCount)) {
      Result.SetToEnd();
      if (Result.GetPriorRecord(Last.data()) != 0) break;
      Result.DeleteRecord(Last.data(), false);
    }
  }
  if (LimitAfterSort && !Held) {
    std::vector<uint8_t> Last(Result.RecordSize, 0);
    while (Result.GetTableRecordCount() > static_cast<uint32_t>(MaxRowCount)) {
      Result.SetToEnd();
      if (Result.GetPriorRecord(Last.data()) != 0) break;
      Result.DeleteRecord(Last.data(), false);
    }
  }
  Result.SetIndexNumber(0);
  if (Abort) return false;
  if (LastPercent != 100) S.DoQueryProgress(100, Abort);
  return true;
}

int TDataQuery::DistinctKeyIndex() {
  if (!Distinct || Grouped || IsJoinedSelect() || TopCount >= 0 || MaxRowCount >= 0 ||
      !SetOperands.empty() || OptimisableCondition || ScanRemainder ||
      !RemainderConditions.empty() || !SourceFilters.empty() || ComputedColumns ||
      ResultFields.size() != 1)
    return -1;
  const TResultField& F = *ResultFields.front();
  TSourceTable* Driver = GetDriverTable();
  if (F.Expression || F.AggregateKind != 0 || F.CountStar || F.Hidden || !Driver ||
      F.SourceTable != Driver || !Driver->Cursor || Driver->Cursor->IsRemote())
    return -1;
  // Types whose equal keys are equal values byte for byte: not texts (a key may be cut, or
  // fold case), not floating or decimal numbers (-0.0 and 0.0 share a key).
  switch (F.SourceType) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
    case dtDate:
    case dtTime:
      break;
    default:
      return -1;
  }
  TDataCursor& C = *Driver->Cursor;
  for (uint32_t No = 1; No <= C.GetIndexCount() && No < TextIndexSlot; ++No) {
    const TIndexDefinition& D = C.GetIndexDefinition(No);
    // One ascending field: its keys are ordered by their bytes, so the next value's keys
    // start past the current value's bytes.
    if (D.FieldCount() == 1 && D.FieldNumber(1) == F.SourceFieldNo && !D.Unique() &&
        D.FieldFlag(1) == 0 && D.Descending() == 0)
      return int(No);
  }
  return -1;
}

bool TDataQuery::BuildDistinctKeyRows(uint8_t IndexNo, bool& Completed) {
  TDataCursor& Result = *TargetCursor;
  TSourceTable& Driver = *GetDriverTable();
  TDataCursor& Source = *Driver.Cursor;
  Source.SetIndexNumber(IndexNo);
  const uint32_t KeyLength = Source.ActiveKeyLength;
  const uint32_t ValueLength = Source.KeyLayout.FieldsLength;
  if (KeyLength == 0 || ValueLength == 0 || ValueLength > KeyLength) return false;
  std::vector<uint8_t> Key(std::max<size_t>(KeyLength, RangeKeySize), 0);
  std::vector<uint8_t> Found(Key.size(), 0);
  std::vector<uint8_t> Record(Source.RecordSize, 0);
  // A key search per value pays where values repeat: the first records in key order show
  // whether they do.
  constexpr uint32_t Probe = 256, RecordsPerValue = 16;
  {
    Source.SetToBegin();
    std::vector<uint8_t> Last(ValueLength, 0);
    uint32_t Records = 0, Values = 0;
    while (Records < Probe && Source.GetNextRecord(Record.data()) == 0) {
      ++Records;
      ++SourceRowsRead;
      Source.CurrentKey(Key.data());
      if (Records == 1 || std::memcmp(Last.data(), Key.data(), ValueLength) != 0) ++Values;
      std::memcpy(Last.data(), Key.data(), ValueLength);
    }
    if (Records == Probe && Values * RecordsPerValue > Probe) return false;
  }
  TDistinctRows Seen(Result);
  std::vector<uint8_t> Row(Result.RecordSize, 0);
  TOrderedRows Held(Result, false, UINT32_MAX);
  Source.SetToBegin();
  bool More = Source.GetNextRecord(Driver.RecordBuffer.data()) == 0;
  while (More) {
    ++SourceRowsRead;
    Result.SetDefaultValues(Row.data());
    FillResultRow(Row.data());
    if (Seen.Take(Row.data())) Held.Add(Row.data());
    // The smallest key past every key of this value: its value bytes read as one number
    // plus one, the rest zeros.
    Source.CurrentKey(Key.data());
    std::memset(Key.data() + ValueLength, 0, KeyLength - ValueLength);
    int32_t At = int32_t(ValueLength) - 1;
    while (At >= 0 && ++Key[size_t(At)] == 0) --At;
    if (At < 0) break;
    Source.Find(true, Key.data(), 0, true, 0, Driver.RecordBuffer.data());
    // A search past the last key may leave the cursor on it: only a key at or past the one
    // searched is a further value.
    Source.CurrentKey(Found.data());
    More = !Source.Eof && std::memcmp(Found.data(), Key.data(), ValueLength) >= 0;
  }
  Held.Flush();
  Result.SetIndexNumber(0);
  bool Abort = false;
  Statement()->DoQueryProgress(100, Abort);
  Completed = !Abort;
  return true;
}

bool TDataQuery::ExecuteSelect() {
  if (SelectIdentity) return ExecuteIdentitySelect();
  // The definitions it points at are those of this execution's cursors.
  FillPlanned = false;
  FilterInstalled = false;
  TotalFilterCost = 0;
  if (CanKeepSourceFilters()) {
    // Only the lists of one execution go; the WHERE filters stay for ApplyWhereConditions.
    DeferredFilters.clear();
    SubQueryFilter = 0;
    ForgetSubQueryFilters();
    RemainderConditions.clear();
  } else {
    ResetSourceFilters();
  }
  JoinRemainderPresent = false;
  JoinRemainder.reset();
  if (!Statement()->Parameters().empty() && OptimisableCondition)
    VerifyWithSourceColumns(*OptimisableCondition, true);
  if (!Statement()->Parameters().empty() && ScanRemainder && !IsJoinedSelect())
    VerifyWithSourceColumns(*ScanRemainder, true);
  RefreshSourceTables();
  RefreshIdentityTables();
  TSourceTable& Driver = *GetDriverTable();
  bool Completed = true;
  AddPlanLine("Result Set Generation");
  AddPlanLine(Rule(21));
  AddPlanLine(nullptr);
  auto OrderLine = [&](uint8_t Index) {
    TDataCursor& C = *Driver.Cursor;
    if (Index == 0)
      AddPlanLine("Result set will be ordered by the primary index for the table " +
                  Driver.TableName);
    else if (Index == 255)
      AddPlanLine("Result set will be in physical record order for the table " + Driver.TableName);
    else
      AddPlanLine("Result set will be ordered by the secondary index " +
                  C.GetIndexDefinition(Index).Name() + " for the table " + Driver.TableName);
    AddPlanLine(nullptr);
  };
  if (ResultIsLive) {
    AddPlanLine("Result set will be live");
    AddPlanLine(nullptr);
    AddPlanLine("Result set will consist of one or more rows");
    AddPlanLine(nullptr);
    OrderLine(ChosenIndex);
    ApplyWhereConditions(true);
    // Set before the first row once, in the order its reader takes: the filter goes on first,
    // as physical order without one would make a view of the whole table.
    TargetCursor->SetIndexNumber(ExecutedByMerge() ? MergeReadIndex : ChosenIndex);
    TargetCursor->SetToBegin();
  } else {
    AddPlanLine("Result set will be canned");
    AddPlanLine(nullptr);
    if (Grouped) {
      WriteGroupingPlan();
    } else if (Distinct) {
      AddPlanLine("Result set will consist of one or more distinct rows");
      AddPlanLine(nullptr);
      AddPlanLine(
          "Duplicate result set rows will be removed using a temporary index on all of the "
          "result set columns");
      AddPlanLine(nullptr);
    } else {
      AddPlanLine("Result set will consist of one or more rows");
      AddPlanLine(nullptr);
    }
    if (OrderByPresent && OrderByIndex) {
      OrderLine(ChosenIndex);
    } else if (OrderByPresent && IsPlanWanted()) {
      AddPlanLine(std::string("Result set will be ordered by the following column(s) using a ") +
                  (OrderByNoCase ? "case-insensitive" : "case-sensitive") + " temporary index:");
      AddPlanLine(nullptr);
      const TIndexDefinition& Key = TargetCursor->GetIndexDefinition(0);
      for (int J = 1; J <= Key.FieldCount(); ++J) {
        const uint16_t No = Key.FieldNumber(J);
        if (No == 0 || No > TargetCursor->FieldCount) continue;
        AddPlanLine(TargetCursor->GetFieldDefinition(No)->Name.Get() +
                    (Key.FieldFlag(J) ? " DESC" : " ASC"));
      }
      AddPlanLine(nullptr);
    } else if (Grouped && !OneGroupedRow) {
      AddPlanLine("Result set will be ordered by the temporary index created for the grouping");
      AddPlanLine(nullptr);
    }
    if (!SetOperands.empty()) {
      AddPlanLine(
          "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT "
          "operations, and any distinct merging will use a temporary index");
      AddPlanLine(nullptr);
    }
    TDataCursor& R = *TargetCursor;
    // Dropping no filter would still rebuild the view of rows about to go; the view of the new
    // rows is made once they are in.
    if (!R.Filters.empty()) R.DropFilter(nullptr);
    // A result nothing was ever written to (the first run after preparing) is empty already:
    // no files to cut back.
    if (!R.Table || R.Table->GetPhysicalRecordCount() > 0) R.EmptyTable();
    R.SetIndexNumber(0);
    if (IsJoinedSelect()) {
      Completed = ExecuteJoinedRows();
    } else {
      ApplyWhereConditions(false);
      ApplyScanRemainder();
      const int KeyIndex = SingleRowAggregate ? -1 : DistinctKeyIndex();
      if (SingleRowAggregate)
        Completed = BuildSingleGroupedRow();
      else if (KeyIndex < 0 || !BuildDistinctKeyRows(uint8_t(KeyIndex), Completed))
        Completed = BuildRows();
    }
    if (Completed) Completed = MergeSetOperations();
    // An IN sub-query's filters change their records by keys, in physical order.
    const uint8_t Order = Embedding == 2 ? NaturalOrderIndex : 0;
    if (R.ActiveIndex == Order) {
      R.ResynchronizeToBegin();
    } else {
      R.Resynchronize();
      R.SetIndexNumber(Order);
      R.SetToBegin();
    }
  }
  RowsAffected = TargetCursor->GetRecordCount();
  ResultProduced = true;
  return Completed;
}

}  // namespace peldan
