// SELECT over several tables: the preparation of its joins, the join planner that may pick a
// smaller driver table, the WHERE conditions handed to the tables' cursors, and the rows of the
// nested loop.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ConstantFolding.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/DistinctRows.h"
#include "engine/sql/Joins.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/OrderedRows.h"
#include "engine/sql/RowCopy.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

// Runs a SELECT over joined tables from preparation to finished rows. Preparation builds the tree
// of joins and sorts conditions between the joins and the WHERE clause. Each execution then puts
// index-served WHERE conditions on the tables' cursors, may reroot the join tree at a smaller
// driver, places the remaining conditions, and runs the nested loop. A condition that cannot sit
// on a cursor goes to JoinRemainder, which is tested on each joined row together with
// ScanRemainder. The steps share the join tree, the installed filters and their total cost, so
// their order matters.
std::string TableText(const TSourceTable& T) {
  return T.TableName + " table (" + T.CorrelationName + ")";
}

// Frees the result's BLOBs when a row's scope ends, whether by continue, break, exception or
// normal flow. Errors are swallowed because an exception leaving a destructor would end the
// process.
struct TBlobRelease {
  TDataCursor& C;
  bool On = true;
  ~TBlobRelease() {
    if (!On) return;
    try {
      C.FreeAllBlobs();
    } catch (...) {
    }
  }
};

// A joined row's columns as byte copies out of the tables' current records, worked out once
// per execution: the same columns are copied for every joined row. Each copy stores a value
// as the single-table fill does.
struct TJoinCopy {
  // Table and offsets are kept rather than a pointer into the record, so each row reads whatever
  // the table's buffer holds at that moment.
  TSourceTable* Table;
  TDataCursor* Source;
  // Both offsets point at the value's null byte, not at its first data byte.
  uint32_t From;
  uint32_t To;
  // The value's bytes, after its null byte.
  uint32_t Size;
  // A text ended within its area (trailing spaces off unless fixed); else a value of a fixed
  // layout, copied as stored.
  bool Text;
  bool Fixed;
  // The field numbers serve only texts that CopyStoredText declines, which go through GetField and
  // SetField.
  uint16_t SourceFieldNo;
  uint16_t ResultFieldNo;
};

// False when a step needs more than bytes (a BLOB, a conversion): the row then takes the
// general fill.
bool CompileJoinFill(const std::vector<TDataQuery::TFillStep>& Steps, std::vector<TJoinCopy>& Out) {
  // On a false return the list may be partly filled, so the caller must go by the result and not
  // by whether Out is empty.
  Out.clear();
  for (const auto& Step : Steps) {
    if (!Step.From || !Step.To || !Step.Table || !Step.Table->Cursor) return false;
    const TFieldDefinition& D = *Step.From;
    const TFieldDefinition& To = *Step.To;
    TJoinCopy C{Step.Table,
                Step.Table->Cursor,
                D.Offset,
                To.Offset,
                D.PhysicalSize,
                false,
                false,
                Step.Field->SourceFieldNo,
                Step.Field->ResultFieldNo};
    // A step qualifies either as a raw copy or as a text that both fields store alike; one such
    // failure sends the whole row to the general fill, never a mix of the two.
    const bool Texts = TextCopiesAsStored(D, To);
    if (!Step.Raw && !Texts) return false;
    // The extra 1 is the null byte. FillJoinedRow does no bounds check of its own and relies on
    // this one: a value at offset 20 with size 8 needs a record of at least 29 bytes.
    if (std::size_t(D.Offset) + 1 + D.PhysicalSize > Step.Table->RecordBuffer.size()) return false;
    C.Text = !Step.Raw;
    C.Fixed = To.SubType == stFixedChar;
    Out.push_back(C);
  }
  return true;
}

// Reads straight from the source tables' record buffers, so it must run while they still hold the
// current joined row, before the next NextJoined. Row must already carry its default values.
void FillJoinedRow(TDataCursor& Result, const std::vector<TJoinCopy>& Copies, uint8_t* Row) {
  for (const TJoinCopy& C : Copies) {
    const uint8_t* Value = C.Table->RecordBuffer.data() + C.From;
    uint8_t* Target = Row + C.To;
    if (!C.Text) {
      CopyStoredValue(Value, Target, C.Size);
      continue;
    }
    if (CopyStoredText(Value, Target, C.Size, C.Fixed)) continue;
    // A text that fills its area goes through the store.
    uint8_t Buffer[520];
    bool IsNull = false;
    C.Source->GetField(C.SourceFieldNo, C.Table->RecordBuffer.data(), IsNull,
                       C.Size <= sizeof Buffer ? Buffer : nullptr);
    if (IsNull || C.Size > sizeof Buffer)
      Result.SetField(C.ResultFieldNo, Row, true, false, nullptr);
    else
      Result.SetField(C.ResultFieldNo, Row, false, false, Buffer);
  }
}

}  // namespace

// ---- preparation

void TDataQuery::PrepareJoinedSelect() {
  // Grouped rows are built by BuildGroupedRows, so the duplicate check on joined rows is switched
  // off here.
  if (Grouped) Distinct = false;
  OpenSourceTables();
  CheckSelectList();
  PrepareGrouping();
  CheckSetOperands();
  if (OrderByPresent) CheckOrderBy();
  // The result's own index orders joined rows.
  OrderByIndex = false;
  ChosenIndex = 0;
  ResultIsLive = false;
  ResultCursorBorrowed = false;
  // The buffers must exist before any row is read: ReadSourceColumn gives NULL for a table whose
  // buffer is empty.
  AllocateSourceBuffers();
  AddCartesianJoins();
  AssignJoinClauses(true);
  ReverseRightOuterJoins();
  if (OptimisableCondition) {
    // Verified before it is split, and the split comes before the tables are sorted and numbered.
    VerifyJoinCondition(*OptimisableCondition, true);
    SplitWhereCondition();
  }
  SortSourceTables();
  RenumberSourceTables();
  RemoveRedundantJoins();
  if (Distinct) CheckDistinct();
  if (ScanRemainder) VerifyJoinCondition(*ScanRemainder, true);
  VerifyJoinConditions(true);
  // May move a condition out of a join of type 1 into OptimisableCondition. With ON A.X = B.X AND
  // B.Y = 5, the first comparison stays on the join and B.Y = 5 joins the WHERE conditions.
  for (auto& T : SourceTables) T->AnalyzeJoinConditions();
  // The second split is needed because the analysis just above may have added conditions, or
  // created OptimisableCondition where there was none.
  if (OptimisableCondition) SplitWhereCondition();
  CreateResultTable();
  BindToResultFields();
  OpenIdentityTables();
}

// ---- planning

uint8_t TDataQuery::EstimateJoinOptimization() {
  // Starts at the best level, so a tree without join conditions counts as fully optimised. A level
  // depends on which table is the target, since the other tables' columns count as constants; it
  // must therefore be worked out again after each rerooting.
  uint8_t Level = 2;
  for (auto& T : SourceTables)
    for (auto& J : T->Joins) {
      if (!J->Condition) continue;
      J->OptimizeLevel = J->GetOptimizeLevel(*J->Condition);
      Level = TDataCursor::CombineOptimizeLevels(Level, J->OptimizeLevel);
    }
  return Level;
}

// Picks the untried table with the fewest records as a new driver, or null when none is strictly
// smaller than the present one. With a driver of 1000 records and candidates of 200 and 50, the 50
// is offered first; if PlanJoinOrder rejects it, the next call offers the 200.
TSourceTable* TDataQuery::ShouldReorderJoins() {
  if (NoJoinOptimize) return nullptr;
  // UPDATE and DELETE read the changed table first, so that each of its rows meets its joined
  // rows in one run and is changed once; any new driver would take its place.
  if (StatementKind == 3 || StatementKind == 4) return nullptr;
  // A residual filter is evaluated as its table is read and may name several tables. Another
  // driver could have that table read before the others it names, so one residual filter keeps the
  // declared order.
  for (auto& T : SourceTables)
    if (T->ResidualFilter) return nullptr;
  TSourceTable* Best = nullptr;
  uint32_t BestCount = 0;
  for (auto& P : SourceTables) {
    TSourceTable& T = *P;
    // Rerooting across an outer join would change which side keeps its unmatched rows, so tables
    // on such a path are no candidates.
    if (!IsInnerJoinTarget(T) || IsOnOuterJoinPath(2, T)) continue;
    // Without this a rejected table would be offered again in every round.
    if (std::find(TriedDrivers.begin(), TriedDrivers.end(), &T) != TriedDrivers.end()) continue;
    const uint32_t Count = T.Cursor->GetRecordCount();
    // The strict comparison lets the earlier table win a tie.
    if (!Best || Count < BestCount) {
      Best = &T;
      BestCount = Count;
    }
  }
  TSourceTable* Driver = GetDriverTable();
  if (!Best || Best == Driver || BestCount >= Driver->Cursor->GetRecordCount()) return nullptr;
  return Best;
}

// Table numbers follow the shape of the join tree, so they are renewed after every rerooting.
void TDataQuery::ReorderJoins(TSourceTable& Candidate) {
  RerootJoin(1, Candidate);
  RenumberSourceTables();
}

// Undoes ReorderJoins when given the driver from before it. The joins' OptimizeLevel values still
// describe the rejected tree until EstimateJoinOptimization runs again.
void TDataQuery::RestoreDriver(TSourceTable& Table) {
  RerootJoin(1, Table);
  RenumberSourceTables();
}

std::string TDataQuery::DescribeJoins() const {
  // Takes the first source table as the driver, so the list must not be empty.
  const TSourceTable& Driver = *SourceTables.front();
  std::string Text = "The driver table is the " + TableText(Driver);
  for (const auto& P : SourceTables) {
    for (const auto& J : P->Joins) {
      Text += "\r\n\r\n";
      const std::string Head =
          "The " + TableText(*P) + " is joined to the " + TableText(*J->Target);
      // Conditions the analysis moved to the target's residual filter are still part of the join,
      // so the text shows them after the join's own condition, linked by AND.
      const TExpToken* Residual = J->Target->ResidualFilter.get();
      if (J->JoinType == 0 && !J->Condition && !Residual) {
        Text += Head + " with a " + JoinTypeName(0);
      } else if (J->Condition || Residual) {
        Text += Head + " with the " + JoinTypeName(J->JoinType) + " expression:\r\n\r\n";
        if (J->Condition) {
          Text += ExpressionToText(J->Condition.get());
          if (Residual) Text += " AND " + ExpressionToText(Residual);
        } else {
          Text += ExpressionToText(Residual);
        }
      }
    }
  }
  return Text;
}

// Tries smaller drivers one at a time and keeps the first whose join level is acceptable and whose
// order is valid; a rejected one is rolled back before the next is tried. At most one new order is
// kept.
void TDataQuery::PlanJoinOrder() {
  uint8_t Level = EstimateJoinOptimization();
  AddPlanLine("Join Ordering");
  AddPlanLine("-------------");
  AddPlanLine(nullptr);
  // The text is built only when a plan is wanted, as it walks every join and prints its
  // expressions.
  if (IsPlanWanted()) AddPlanLine(DescribeJoins());
  AddPlanLine(nullptr);
  if (!NoJoinOptimize) {
    AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
    AddPlanLine(
        "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to "
        "leave the joins in their declared order");
    AddPlanLine(nullptr);
  }
  TriedDrivers.clear();
  bool Tried = false;
  bool Kept = false;
  // Each round adds one table to TriedDrivers, so there is no use in more rounds than tables.
  for (std::size_t Round = 0; Round < SourceTables.size(); ++Round) {
    TSourceTable* Candidate = ShouldReorderJoins();
    if (!Candidate) break;
    Tried = true;
    // Must be read before the reordering, which puts the candidate in its place.
    TSourceTable* Old = GetDriverTable();
    ReorderJoins(*Candidate);
    TriedDrivers.push_back(Candidate);
    const uint8_t NewLevel = EstimateJoinOptimization();
    // A tree at level 2 must stay at 2, one at level 1 must not fall to 0, and one at 0 has
    // nothing to lose. Going from 1 to 2 is accepted, going from 2 to 1 is not, however small the
    // new driver is.
    const bool NotWorse = Level == 2 ? NewLevel == 2 : Level == 1 ? NewLevel > 0 : true;
    if (NotWorse && IsJoinOrderValid()) {
      Kept = true;
      Level = NewLevel;
      break;
    }
    RestoreDriver(*Old);
    // Called for its side effect: it puts back the OptimizeLevel of each join that has a
    // condition, which the trial overwrote.
    EstimateJoinOptimization();
  }
  if (Kept) {
    AddPlanLine("Optimized Join Ordering");
    AddPlanLine("-----------------------");
    AddPlanLine(nullptr);
    if (IsPlanWanted()) AddPlanLine(DescribeJoins());
    AddPlanLine(nullptr);
  } else if (!Tried && NoJoinOptimize) {
    AddPlanLine(
        "The joins have not been attempted to be optimized due to the inclusion of the "
        "NOJOINOPTIMIZE clause");
    AddPlanLine(nullptr);
  } else {
    AddPlanLine("The joins are already in optimal order and cannot be optimized any further");
    AddPlanLine(nullptr);
  }
}

// ---- WHERE conditions on the tables' cursors

void TDataQuery::ApplyJoinedTableCondition(bool FirstPass, const TExpToken& Condition,
                                           TSourceTable& Table) {
  TDataCursor& C = *Table.Cursor;
  const std::string Text = ExpressionToText(&Condition);
  // Works on a folded copy, because the same condition is visited in both passes and must stay
  // unchanged.
  auto Prepared = [&] {
    auto Copy =
        FoldConstants(Condition, &C, TDataCursor::GetFieldValueForExpression, Locale, false, false);
    if (!Copy) RaiseExecutionError("Invalid condition " + Text);
    return Copy;
  };
  auto OptimisedText = [&](const TFilter& F) {
    AddExpressionPlan(Text, FilterPlanVerdict(F, TableText(Table)));
  };
  auto ToJoinRemainder = [&](const std::string& Why) {
    AppendAndCondition(JoinRemainder, Prepared());
    JoinRemainderPresent = true;
    AddExpressionPlan(Text, Why);
  };
  const std::string OuterText =
      "will be applied to each candidate row in the result set as the result set is generated "
      "due to the " +
      TableText(Table) + " being the target of an OUTER join";
  const std::string MovedText =
      "is UN-OPTIMIZED and will be applied to each candidate row in the " + TableText(Table) +
      " as the result set is generated";
  // Constant conditions are one value for all rows.
  if (!ContainsColumnReference(&Condition)) {
    // Added in the second pass only, or it would stand in the remainder twice.
    if (!FirstPass) {
      AppendAndCondition(JoinRemainder, Prepared());
      JoinRemainderPresent = true;
    }
    return;
  }
  // A filter on the cursor of an outer join's target would act before the join. For A LEFT JOIN B
  // WHERE B.X = 5, a row of A whose only match has X = 3 would then look unmatched and come out
  // with NULLs, though WHERE should remove it. Such conditions are tested on the joined row
  // instead.
  const bool Outer = IsOnOuterJoinPath(2, Table);
  auto Tree = Prepared();
  const uint8_t Level = C.OptimizeExpression(*Tree, false);
  if (Level > 0) {
    // Index-served conditions were dealt with in the first pass.
    if (!FirstPass) return;
    if (Outer) return ToJoinRemainder(OuterText);
    // The release hands the tree over to the filter, so Tree is empty from here on. TJoin, which
    // keeps its own tree, passes false as the last argument instead.
    TFilter* F = C.AddFilter({}, Tree.release(), nullptr, nullptr, false, false, true, false, true);
    SourceFilters.push_back(F);
    FilterInstalled = true;
    TotalFilterCost += F->EstimatedCost;
    OptimisedText(*F);
    C.ActivateFilter(F);
    return;
  }
  if (FirstPass) return;
  if (Outer) return ToJoinRemainder(OuterText);
  TFilter* F = C.AddFilter({}, Tree.release(), nullptr, nullptr, false, false, true, false, true);
  // The filter is added first because its cost is known only then. With filters of total cost 4000
  // installed, one costing 90000 is dropped and its condition tested per joined row, while one
  // costing 3000 stays and raises the total to 7000. When no filter is installed yet, it stays at
  // any cost.
  if (FilterInstalled && F->EstimatedCost > TotalFilterCost) {
    C.DropFilter(F);
    return ToJoinRemainder(MovedText);
  }
  SourceFilters.push_back(F);
  FilterInstalled = true;
  TotalFilterCost += F->EstimatedCost;
  OptimisedText(*F);
  C.ActivateFilter(F);
}

// Cuts the WHERE condition into parts and hands each to the table it reads. For A.X = 1 AND B.Y =
// 2 AND (A.Z = 1 OR A.Z = 2) the parts are the two comparisons and the whole OR, in that order.
void TDataQuery::ApplyJoinedWhereConditions(bool FirstPass) {
  if (!OptimisableCondition) return;
  std::vector<const TExpToken*> Stack{OptimisableCondition.get()};
  std::vector<const TExpToken*> Leaves;
  while (!Stack.empty()) {
    const TExpToken* N = Stack.back();
    Stack.pop_back();
    const bool Walk =
        (N->Category == ecUnary || N->Category == ecBinary || N->Category == ecCompare) &&
        ReferencedTables(*N).Mixes;
    if (Walk) {
      // Right goes on the stack before left, so the parts are met in written order, which is also
      // the order of filters and plan lines.
      if (N->Right) Stack.push_back(N->Right.get());
      if (N->Left) Stack.push_back(N->Left.get());
      continue;
    }
    // A node of this kind cannot be opened into sides, so it must belong to one table.
    if (N->Category == ecExtended && ReferencedTables(*N).Mixes)
      RaiseExecutionError("Internal error: table filter error");
    // An AND over a single table is opened too, so that each side can be judged on its own: one
    // may be served by an index while the other is not.
    if (N->Category == ecBinary && N->Code == opAnd && N->Left && N->Right) {
      Stack.push_back(N->Right.get());
      Stack.push_back(N->Left.get());
      continue;
    }
    if (N->Category == ecUnary || N->Category == ecBinary || N->Category == ecCompare ||
        N->Category == ecExtended || N->Category == ecFunction)
      Leaves.push_back(N);
  }
  for (const TExpToken* Leaf : Leaves) {
    const TTableSet S = ReferencedTables(*Leaf);
    // A part that reads no table, such as 1 = 1, is passed with the driver merely to have a table;
    // it ends in the remainder.
    TSourceTable* T = S.Tables.empty() ? GetDriverTable() : S.Tables.front();
    if (!T) {
      const TExpToken* Column = FirstColumnNode(const_cast<TExpToken*>(Leaf));
      RaiseExecutionError("Internal error: table correlation name " +
                          (Column ? Column->TableName : std::string()) +
                          " referenced in WHERE clause is not defined in the FROM clause");
    }
    ApplyJoinedTableCondition(FirstPass, *Leaf, *T);
  }
}

// ---- execution

bool TDataQuery::JoinedRowPasses() {
  return (!JoinRemainder || AndChainHolds(*this, *JoinRemainder)) &&
         (!ScanRemainder || AndChainHolds(*this, *ScanRemainder));
}

bool TDataQuery::ExecuteJoinedRows() {
  // The joins forget the filters of an earlier execution, so the first ApplyFilter of each join
  // builds its filter anew from the condition.
  for (auto& T : SourceTables) T->ResetJoins();
  PrepareJoinConditions();
  if (!Statement()->Parameters().empty()) {
    VerifyJoinConditions(true);
    if (ScanRemainder) VerifyJoinCondition(*ScanRemainder, true);
  }
  if (OptimisableCondition) {
    AddPlanLine("WHERE Clause Execution");
    AddPlanLine(std::string(22, '-'));
    AddPlanLine(nullptr);
    // The first pass installs the index-served filters, so their total cost is complete before the
    // second pass weighs the others against it.
    ApplyJoinedWhereConditions(true);
  }
  // When an index supplies the ORDER BY order, a new driver would change the order in which rows
  // arrive, so planning is skipped.
  if (!(OrderByPresent && OrderByIndex)) PlanJoinOrder();
  ApplyJoinedWhereConditions(false);
  if (ScanRemainder) {
    AddPlanLine("Scan Expression Execution");
    AddPlanLine(std::string(25, '-'));
    AddPlanLine(nullptr);
    // This only writes the plan; the test itself is made in JoinedRowPasses.
    AddExpressionPlan(
        ExpressionToText(ScanRemainder.get()),
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the "
        "result set is generated");
  }
  AddPlanLine("Join Execution");
  AddPlanLine(std::string(14, '-'));
  AddPlanLine(nullptr);
  if (JoinOptimizeCosts) {
    AddPlanLine("Costs ARE being taken into account when executing this join");
    AddPlanLine(
        "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
        "optimizer to stop considering costs when optimizing this join");
  } else {
    AddPlanLine("Costs ARE NOT being taken into account when executing this join");
    AddPlanLine(
        "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer "
        "to consider costs when optimizing this join");
  }
  AddPlanLine(nullptr);
  return BuildJoinedRows();
}

bool TDataQuery::BuildJoinedRows() {
  TDataCursor& Result = *TargetCursor;
  TSourceTable& Driver = *GetDriverTable();
  TDataCursor& Source = *Driver.Cursor;
  std::vector<uint8_t> Row(Result.RecordSize, 0);
  // With set operands the rows of this SELECT are not yet the final result, so TOP cannot cut them
  // here.
  const bool KeepWithinTop = TopCount >= 0 && SetOperands.empty();
  // Joined rows are read in full: physical order spares each inner table its key walk.
  for (auto& T : SourceTables) T->Cursor->SetIndexNumber(NaturalOrderIndex);
  // Turns run reading off on every way out, exceptions included, which also gives back the run
  // buffers. It is declared before the loop that turns it on, so a failure halfway through that
  // loop is covered as well.
  struct TRuns {
    TDataQuery& Q;
    ~TRuns() {
      for (auto& T : Q.SourceTables) T->ReadInRuns(false);
    }
  } Runs{*this};
  // A table with BLOB columns or without a record buffer stays with single reads in spite of this
  // call.
  for (auto& T : SourceTables) T->ReadInRuns(true);
  TLocalQueryStatement& S = *Statement();
  const uint16_t Step = GetProgressStep();
  // At least 1, as it is a divisor below and an empty driver has no records.
  const uint32_t Total = std::max<uint32_t>(Source.GetRecordCount(), 1);
  uint32_t Counter = 0;
  int32_t LastPercent = -1;
  // The first count whose percentage reaches the next report: no division for every row.
  auto NextReport = [&]() -> uint64_t {
    // The division is rounded up. With Total 250 and Step 5, the first wanted percentage is 4,
    // giving (1000 + 99) / 100 = 10, and 10 of 250 is exactly 4 percent. The next is 9, reached at
    // count 23.
    const int64_t Wanted = int64_t(LastPercent) + Step;
    return Wanted <= 0 ? 0 : (uint64_t(Wanted) * Total + 99) / 100;
  };
  uint64_t ReportAt = NextReport();
  uint32_t LastPhysical = 0;
  bool Abort = false;
  uint32_t Produced = 0;
  uint32_t Taken = 0;
  uint32_t Held = 0;
  TDistinctRows Seen(Result);
  const TUnhashedAppends Unhashed(Result, Distinct || Grouped);
  if (Grouped) StartGrouping();
  // Joined rows come in the order of the driver the planner chose, seldom the result's key
  // order: gathered and written sorted, each goes to the end of the result's index instead of
  // a random place in it. A row with BLOB values holds them in the result's buffers until it
  // is written, so such rows are written one by one.
  const bool BlobResult = std::any_of(ResultFields.begin(), ResultFields.end(),
                                      [](const auto& F) { return F->ResultType == dtBlob; });
  // Without TOP the bound is the largest value, so it never limits the rows.
  const uint32_t Bound = KeepWithinTop ? static_cast<uint32_t>(TopCount) : UINT32_MAX;
  std::optional<TOrderedRows> Gathered;
  if (!Grouped && !BlobResult && (!KeepWithinTop || TOrderedRows::Fits(Result, Bound)))
    Gathered.emplace(Result, KeepWithinTop, Bound);
  // Worked out at the first row, where the general fill plans its steps.
  std::vector<TJoinCopy> Copies;
  bool Compiled = false;
  bool CopiesPlanned = false;
  for (bool More = Driver.FirstJoined(); More && !Abort; More = Driver.NextJoined()) {
    const uint32_t Physical = Driver.RowPhysical;
    // Progress counts driver records, not joined rows: a driver record with ten matches counts
    // once.
    if (Physical != LastPhysical) {
      LastPhysical = Physical;
      if (++Counter >= ReportAt) {
        const auto Percent = static_cast<int32_t>(uint64_t(Counter) * 100 / Total);
        if (Percent >= LastPercent + Step) {
          // A cancel set here ends the loop only at its next test, so the current row is still
          // finished.
          S.DoQueryProgress(static_cast<uint16_t>(std::min(Percent, 100)), Abort);
          LastPercent = Percent;
        }
        ReportAt = NextReport();
      }
    }
    if (!JoinedRowPasses()) continue;
    // Grouped rows only feed the accumulators here; result rows are made after the loop by
    // BuildGroupedRows.
    if (Grouping) {
      AccumulateRow();
      continue;
    }
    if (!CopiesPlanned) {
      if (!FillPlanned) PlanResultFill();
      Compiled = CompileJoinFill(FillSteps, Copies);
      CopiesPlanned = true;
    }
    // Rows all held are made where they are held.
    uint8_t* Made = Gathered && !KeepWithinTop ? Gathered->Room() : Row.data();
    // The buffer may still hold an earlier row, so it is reset before the columns are filled.
    Result.SetDefaultValues(Made);
    // Without BLOB columns the row opens no BLOB of the result.
    TBlobRelease Release{Result, BlobResult || !Compiled};
    if (Compiled)
      FillJoinedRow(Result, Copies, Made);
    else
      FillResultRow(Made);
    // Must come before the duplicate check, which looks at the finished row.
    if (ComputedColumns) FillComputedColumns(Made);
    if (StopProducing(Distinct ? Taken : Produced)) break;
    if (Distinct) {
      // A repeated row is neither written nor counted.
      if (!Seen.Take(Made)) continue;
      ++Taken;
    }
    if (Gathered)
      Gathered->Add(Made);
    else if (KeepWithinTop)
      InsertWithinTop(Made, Held);
    else
      Result.AppendRecord(Made, false, false);
    ++Produced;
    // Checked again after writing, so that no further joined row is searched for once enough are
    // made.
    if (!Distinct && StopProducing(Produced)) break;
  }
  // A cancelled statement keeps the rows it made.
  if (Gathered) Gathered->Flush();
  // Runs after a cancel too and is told of it; a false result counts as a cancel.
  if (Grouping && !BuildGroupedRows(Abort)) Abort = true;
  Result.SetIndexNumber(0);
  if (Abort) return false;
  // Driver records without a joined row are never counted, so the count can end below 100 percent.
  // The answer to this last report is not looked at, as the rows are complete.
  if (LastPercent != 100) S.DoQueryProgress(100, Abort);
  return true;
}

}  // namespace peldan
