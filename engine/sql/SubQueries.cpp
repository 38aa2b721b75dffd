// IN (SELECT ...): sub-queries prepared and run before their statement, their result read
// through a filter that the evaluator changes for every outer row, and comparisons of a
// sub-query's WHERE with the statement around it (correlation).
//
// An uncorrelated sub-query's distinct values are gathered once instead, and each outer value
// is searched among them.
//
// A sub-query runs once per execution. Its comparisons with the outer row cannot be decided
// then, so they leave its WHERE: their own side becomes a hidden result column, and for each
// outer row the result is filtered by that column against the outer value, together with the
// IN column against the tested value.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ConstantFolding.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/SourceTable.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

bool IsComparison(const TExpToken& N) {
  return (N.Category == ecBinary || N.Category == ecCompare) && N.Code >= opEqual &&
         N.Code <= opLessEqual && N.Left && N.Right;
}

// The leaves of an AND chain, as slots so that a leaf can be taken out.
void CollectAndSlots(std::unique_ptr<TExpToken>& Slot,
                     std::vector<std::unique_ptr<TExpToken>*>& Out, int Depth) {
  TExpToken& N = *Slot;
  if (N.Category == ecBinary && N.Code == opAnd && N.Left && N.Right &&
      Depth < MaxExpressionHeight) {
    CollectAndSlots(N.Left, Out, Depth + 1);
    CollectAndSlots(N.Right, Out, Depth + 1);
    return;
  }
  Out.push_back(&Slot);
}

// Which tables the columns of a tree of this query name: its own, the outer query's, or both.
struct TColumnOrigins {
  bool Own = false;
  bool Outer = false;
  bool Nested = false;
};

void FindOrigins(const TDataQuery& Q, const TExpToken& N, TColumnOrigins& O, int Depth) {
  if (Depth > MaxExpressionHeight) Q.Verifier().RaiseNodeError(N, "Expression is too complex");
  if (N.Category == ecExtended && (N.Code == opInSelect || N.Code == opNotInSelect))
    O.Nested = true;
  if (N.Category == ecColumn && N.Owner == &Q) {
    if (!N.TableName.empty() && !Q.FindSourceTableByName(N.TableName) && Q.ParentQuery &&
        Q.ParentQuery->FindSourceTableByName(N.TableName))
      O.Outer = true;
    else
      O.Own = true;
  }
  if (N.Left) FindOrigins(Q, *N.Left, O, Depth + 1);
  if (N.Right) FindOrigins(Q, *N.Right, O, Depth + 1);
  for (const auto& A : N.Arguments)
    if (A) FindOrigins(Q, *A, O, Depth + 1);
}

// Own columns resolve against the sub-query's tables, those named by an outer correlation
// name against the statement around it.
bool ResolveCorrelatedColumn(void* Query, TExpToken& Column) {
  auto& Q = *static_cast<TDataQuery*>(Query);
  TDataQuery* Target = &Q;
  if (!Column.TableName.empty() && !Q.FindSourceTableByName(Column.TableName) && Q.ParentQuery &&
      Q.ParentQuery->FindSourceTableByName(Column.TableName))
    Target = Q.ParentQuery;
  uint16_t FieldNo = 0;
  TSourceTable* T = Target->FindSourceTable(Column.TableName, Column.Name, FieldNo);
  if (!T) return false;
  if (!TDataCursor::ResolveColumn(T->Cursor, Column)) return false;
  Column.TableName = T->CorrelationName;
  return true;
}

// The operator with its operands exchanged: a < b is b > a.
uint8_t MirroredOperator(uint8_t Code) {
  switch (Code) {
    case opGreater:
      return opLess;
    case opLess:
      return opGreater;
    case opGreaterEqual:
      return opLessEqual;
    case opLessEqual:
      return opGreaterEqual;
    default:
      return Code;
  }
}

// How the plan writes a comparison operator.
const char* OperatorText(uint8_t Code) {
  switch (Code) {
    case opNotEqual:
      return "<>";
    case opGreater:
      return ">";
    case opLess:
      return "<";
    case opGreaterEqual:
      return ">=";
    case opLessEqual:
      return "<=";
    default:
      return "=";
  }
}

struct TResolverReset {
  TExpressionVerifier& V;
  ~TResolverReset() { V.SetColumnResolver(nullptr, nullptr); }
};

}  // namespace

// ---- preparation

void TDataQuery::PrepareSubQueries() {
  // Each level prepares and runs its sub-queries recursively: the depth is bounded so that a
  // statement text cannot exhaust the stack.
  constexpr int MaxSubQueryDepth = 32;
  int Depth = 0;
  for (const TDataQuery* Q = this; Q && Q->Embedding == 2; Q = Q->ParentQuery) ++Depth;
  for (auto& Q : SubQueries) {
    if (Q->Embedding != 2) continue;
    if (Depth >= MaxSubQueryDepth)
      Verifier().RaiseErrorAt(Q->FStartLine, Q->FStartColumn,
                              "Sub-queries nested too deeply (more than " +
                                  std::to_string(MaxSubQueryDepth) + " levels)");
    Q->PrepareQuery();
  }
}

void TDataQuery::ExtractOuterReferences() {
  if (Embedding != 2 || !ParentQuery || !OptimisableCondition) return;
  std::vector<std::unique_ptr<TExpToken>*> Leaves;
  CollectAndSlots(OptimisableCondition, Leaves, 1);
  std::vector<std::unique_ptr<TExpToken>> Taken;
  for (auto* Slot : Leaves) {
    TExpToken& Leaf = **Slot;
    TColumnOrigins All;
    FindOrigins(*this, Leaf, All, 1);
    if (!All.Outer) continue;
    TColumnOrigins L, R;
    const bool Comparison = IsComparison(Leaf);
    if (Comparison) {
      FindOrigins(*this, *Leaf.Left, L, 1);
      FindOrigins(*this, *Leaf.Right, R, 1);
    }
    // One side of the outer row only, the other of this query's own rows.
    const bool Split =
        Comparison && !L.Nested && !R.Nested &&
        ((L.Outer && !L.Own && R.Own && !R.Outer) || (R.Outer && !R.Own && L.Own && !L.Outer));
    if (!Split)
      Verifier().RaiseNodeError(
          Leaf, "Invalid reference to a column of an outer query in IN sub-query condition " +
                    ExpressionToText(&Leaf));
    if (TopCount >= 0 || Grouped || HavingPresent || !SetOperands.empty() ||
        std::any_of(ResultFields.begin(), ResultFields.end(),
                    [](const auto& F) { return F->AggregateKind != 0 || F->NestedAggregates; }))
      Verifier().RaiseNodeError(Leaf,
                                "A correlated IN sub-query cannot use TOP, GROUP BY, HAVING, "
                                "aggregates, or UNION, INTERSECT, or EXCEPT");
    Taken.push_back(std::move(*Slot));
  }
  if (Taken.empty()) return;
  // What is left of the WHERE clause: the AND nodes around the taken leaves give way to the
  // leaves that stay.
  std::unique_ptr<TExpToken> Rest;
  std::vector<std::unique_ptr<TExpToken>> Pending;
  Pending.push_back(std::move(OptimisableCondition));
  while (!Pending.empty()) {
    std::unique_ptr<TExpToken> N = std::move(Pending.back());
    Pending.pop_back();
    if (!N) continue;
    if (N->Category == ecBinary && N->Code == opAnd) {
      Pending.push_back(std::move(N->Right));
      Pending.push_back(std::move(N->Left));
      continue;
    }
    AppendAndCondition(Rest, std::move(N));
  }
  OptimisableCondition = std::move(Rest);
  OptimisableConditionPresent = OptimisableCondition != nullptr;
  for (auto& Leaf : Taken) {
    TColumnOrigins L;
    FindOrigins(*this, *Leaf->Left, L, 1);
    // The outer side first, as the filter compares the own side with the outer value.
    if (!L.Outer) ReverseComparison(Leaf.get());
    auto Field = std::make_unique<TResultField>(this);
    Field->Hidden = true;
    Field->ItemText = ExpressionToText(Leaf->Right.get());
    Field->ExpressionTree = CloneExpression(Leaf->Right.get());
    const TExpToken& Own = *Field->ExpressionTree;
    if (Own.Category == ecColumn) {
      Field->Expression = false;
      Field->TableName = Own.TableName;
      Field->ColumnName = Own.Name;
    } else {
      Field->Expression = true;
      ComputedColumns = true;
    }
    TOuterReference R;
    R.Condition = std::move(Leaf);
    R.Field = Field.get();
    OuterReferences.push_back(std::move(R));
    HiddenResultFields.push_back(Field.get());
    ResultFields.push_back(std::move(Field));
  }
}

void TDataQuery::CheckSubQueryColumns() {
  if (Embedding == 2) {
    std::size_t Visible = 0;
    for (const auto& F : ResultFields) {
      if (F->Hidden) continue;
      if (++Visible == 2) {
        const TExpToken& At =
            F->AliasNode && !F->ExpressionTree ? *F->AliasNode : *F->ExpressionTree;
        Verifier().RaiseNodeError(At,
                                  "The number of columns in an IN sub-query cannot be more than 1");
      }
    }
  }
  // This statement's tables are open now: the outer sides of its sub-queries bind to them.
  for (auto& Q : SubQueries) {
    if (Q->Embedding != 2) continue;
    for (auto& R : Q->OuterReferences) {
      TExpressionVerifier& V = Verifier();
      V.SetColumnResolver(Q.get(), ResolveCorrelatedColumn);
      TResolverReset Reset{V};
      V.Verify(*R.Condition, true, true);
    }
  }
}

bool TDataQuery::ResolveSubQueryColumn(TExpToken& Column, bool& Bound) {
  Bound = false;
  auto* Sub = dynamic_cast<TDataQuery*>(Column.Owner);
  if (!Sub || Sub == this || Sub->Embedding != 2) return false;
  // The sub-query is prepared before its statement, so its result exists.
  if (!Sub->TargetCursor || Sub->ResultFields.empty()) return true;
  const TResultField& First = *Sub->ResultFields.front();
  Column.Name = First.ResultName;
  Column.TableName.clear();
  Bound = TDataCursor::ResolveColumn(Sub->TargetCursor, Column);
  return true;
}

// ---- execution

std::unique_ptr<TExpToken> TDataQuery::SubQueryValueList(const TExpToken& Condition,
                                                         std::size_t MaxItems) {
  if (Condition.Category != ecExtended ||
      (Condition.Code != opInSelect && Condition.Code != opNotInSelect))
    return nullptr;
  const TExpToken* Outer = Condition.GetArgument(0);
  const TExpToken* Select = Condition.GetArgument(1);
  auto* Sub = Select ? dynamic_cast<TDataQuery*>(Select->Owner) : nullptr;
  if (!Outer || !Sub || !Sub->OuterReferences.empty() || !Sub->TargetCursor) return nullptr;
  TDataCursor& Result = *Sub->TargetCursor;
  auto Column = std::make_unique<TExpToken>();
  Column->Category = ecColumn;
  Column->Name = Result.GetFieldDefinition(1)->Name.Get();
  Column->Text = Column->Name;
  Column->Owner = Sub;
  {
    TExpressionVerifier& V = Sub->Verifier();
    V.SetColumnResolver(&Result, TDataCursor::ResolveColumn);
    TResolverReset Reset{V};
    V.Verify(*Column, false, true);
  }
  // Values of the column's own type compare alike from either side; a conversion might not.
  if (Column->DataType != Outer->DataType) return nullptr;
  auto List = std::make_unique<TExpToken>();
  List->Assign(Condition);
  List->Code = Condition.Code == opInSelect ? opIn : opNotIn;
  List->Arguments.push_back(CloneExpression(Outer));
  std::set<std::string> Seen;
  std::vector<uint8_t> Record(Result.RecordSize, 0);
  Result.SetToBegin();
  while (Result.GetNextRecord(Record.data()) == 0) {
    auto Item = EvaluateToConstant(*Column, *Column, Record.data(), &Result,
                                   TDataCursor::GetFieldValueForExpression, Locale);
    // A NULL meets a NULL here, as it does in the sub-query's filter.
    std::string Key(1, char(Item->IsNull));
    if (!Item->IsNull) Key.append(reinterpret_cast<const char*>(Item->Value()), Item->DataSize());
    if (!Seen.insert(std::move(Key)).second) continue;
    if (Seen.size() > MaxItems) return nullptr;
    Item->FitValueBuffer();
    List->Arguments.push_back(std::move(Item));
  }
  for (auto& A : List->Arguments) A->Parent = List.get();
  return List;
}

TFilter* TDataQuery::AddSubQueryKeyFilter(const TExpToken& Condition) {
  // Past this many values testing each row against the sub-query costs less than the keys.
  constexpr std::size_t MaxItems = 1024;
  if (Condition.Category != ecExtended || Condition.Code != opInSelect) return nullptr;
  const TExpToken* Outer = Condition.GetArgument(0);
  const TExpToken* Select = Condition.GetArgument(1);
  auto* Sub = Select ? dynamic_cast<TDataQuery*>(Select->Owner) : nullptr;
  TSourceTable* Table = GetDriverTable();
  if (!Outer || Outer->Category != ecColumn || !Sub || !Sub->TargetCursor || !Table ||
      !Table->Cursor || SourceTableOf(*Outer) != Table || Sub->TargetCursor->GetRecordCount() == 0)
    return nullptr;
  auto List = SubQueryValueList(Condition, MaxItems);
  if (!List) return nullptr;
  VerifyWithSourceColumns(*List, true);
  TDataCursor& C = *Table->Cursor;
  auto Tree =
      FoldConstants(*List, &C, TDataCursor::GetFieldValueForExpression, Locale, false, false);
  if (!Tree || C.OptimizeExpression(*Tree, false) == 0) return nullptr;
  // Every row read through the filter is tested against the list again, item by item: past
  // about this many item tests per candidate row the sub-query's own test is cheaper.
  constexpr uint64_t ItemTestsPerRow = 256;
  const uint64_t Items = Tree->ArgumentCount() - 1;
  const uint64_t Candidates = C.GetRecordCount();
  TFilter* F = C.AddFilter({}, Tree.release(), nullptr, nullptr, false, false, true, false, true);
  if (uint64_t(F->EstimatedRows) * Items > ItemTestsPerRow * Candidates) {
    C.DropFilter(F);
    return nullptr;
  }
  return F;
}

void TDataQuery::ApplyScanRemainder() {
  if (!ScanRemainder) return;
  std::vector<const TExpToken*> Leaves;
  std::vector<const TExpToken*> Pending{ScanRemainder.get()};
  while (!Pending.empty()) {
    const TExpToken* N = Pending.back();
    Pending.pop_back();
    if (N->Category == ecBinary && N->Code == opAnd && N->Left && N->Right) {
      Pending.push_back(N->Right.get());
      Pending.push_back(N->Left.get());
      continue;
    }
    Leaves.push_back(N);
  }
  // An uncorrelated IN sub-query over an indexed column: its values' keys pick the rows, as
  // a list of constants would, instead of the sub-query's result filtered for every row.
  std::unique_ptr<TExpToken> Rest;
  bool Headed = OptimisableCondition != nullptr, Keyed = false;
  for (const TExpToken* Leaf : Leaves) {
    TFilter* F = AddSubQueryKeyFilter(*Leaf);
    if (!F) {
      AppendAndCondition(Rest, CloneExpression(Leaf));
      continue;
    }
    Keyed = true;
    if (!Headed) {
      AddPlanLine("WHERE Clause Execution");
      AddPlanLine(std::string(22, '-'));
      AddPlanLine(nullptr);
      Headed = true;
    }
    TSourceTable& T = *GetDriverTable();
    SourceFilters.push_back(F);
    FilterInstalled = true;
    TotalFilterCost += F->EstimatedCost;
    AddExpressionPlan(ExpressionToText(Leaf),
                      FilterPlanVerdict(*F, T.TableName + " table (" + T.CorrelationName + ")"));
    if (DefersFilters())
      DeferredFilters.push_back(F);
    else
      T.Cursor->ActivateFilter(F);
  }
  if (!Rest) return;
  if (!Keyed) Rest = CloneExpression(ScanRemainder.get());
  AddPlanLine("Scan Expression Execution");
  AddPlanLine(std::string(25, '-'));
  AddPlanLine(nullptr);
  AddExpressionPlan(ExpressionToText(Rest.get()),
                    "is UN-OPTIMIZED and will be applied to each candidate row in the result set "
                    "as the result set is generated");
  RemainderConditions.push_back(std::move(Rest));
  // IN over a sub-query without rows holds for no row: the scan is left out.
  for (const TExpToken* N : Leaves) {
    if (N->Category != ecExtended || N->Code != opInSelect) continue;
    const TExpToken* Select = N->GetArgument(1);
    auto* Sub = Select ? dynamic_cast<TDataQuery*>(Select->Owner) : nullptr;
    if (!Sub || !Sub->TargetCursor || Sub->TargetCursor->GetRecordCount() != 0) continue;
    auto False = std::make_unique<TExpToken>();
    False->Category = ecConstant;
    False->DataType = dtBoolean;
    False->SetDataSize(2);
    False->Owner = this;
    RemainderConditions.push_back(std::move(False));
    break;
  }
}

void TDataQuery::ForgetSubQueryFilters() {
  ValueList.reset();
  ValueListTried = false;
  SubQueryFilters.clear();
  SubQueryFilterLinks.clear();
  SubQueryFilterTrees.clear();
}

std::unique_ptr<TExpToken> TDataQuery::BindOuterReferences(const TExpToken& Condition, int Depth) {
  if (Depth > MaxExpressionHeight)
    Verifier().RaiseNodeError(Condition, "Expression is too complex");
  TDataCursor& Result = *TargetCursor;
  // A column of the result by its field number there.
  auto ResultColumn = [&](uint16_t FieldNo, const TExpToken& At) {
    auto C = std::make_unique<TExpToken>();
    C->Category = ecColumn;
    C->Name = Result.GetFieldDefinition(FieldNo)->Name.Get();
    C->Text = C->Name;
    C->Owner = this;
    C->Line = At.Line;
    C->Column = At.Column;
    return C;
  };
  // The current value of Source, in the type of the result column when it is Source's own
  // (converting would let an inexact value pick keys).
  TOuterRow Current{nullptr, ParentQuery, TDataQuery::ReadSourceColumn, ParentQuery};
  TOuterRow* Row = OuterRow ? OuterRow : &Current;
  auto Value = [&](TExpToken& Source, const TExpToken& Like) {
    const TExpToken& Type = Like.DataType == Source.DataType ? Like : Source;
    auto C = EvaluateToConstant(Type, Source, nullptr, Row, ReadOuterColumn, Locale);
    C->LinkNode = &Source;
    return C;
  };
  auto Compare = [&](uint8_t Code, std::unique_ptr<TExpToken> Own, TExpToken& Outer, bool NoCase) {
    auto N = std::make_unique<TExpToken>();
    N->Category = ecBinary;
    N->Code = Code;
    N->Text = OperatorText(Code);
    N->Owner = this;
    N->Line = Own->Line;
    N->Column = Own->Column;
    TExpressionVerifier& V = Verifier();
    V.SetColumnResolver(&Result, TDataCursor::ResolveColumn);
    TResolverReset Reset{V};
    V.Verify(*Own, false, true);
    N->Right = Value(Outer, *Own);
    N->Left = std::move(Own);
    N->Left->Parent = N.get();
    N->Right->Parent = N.get();
    V.Verify(*N, true, true);
    if (NoCase) {
      N->Category = ecCompare;
      N->CompareOption = 1;
      N->CompareLength = 0;
    }
    return N;
  };
  if (Condition.Category == ecExtended &&
      (Condition.Code == opInSelect || Condition.Code == opNotInSelect)) {
    TExpToken* Outer = const_cast<TExpToken&>(Condition).GetArgument(0);
    if (!Outer) Verifier().RaiseNodeError(Condition, "Invalid IN sub-query condition");
    return Compare(opEqual, ResultColumn(1, Condition), *Outer, false);
  }
  if (IsComparison(Condition)) {
    // An outer reference: the outer side is the first operand.
    for (const auto& R : OuterReferences)
      if (R.Condition.get() == &Condition)
        return Compare(MirroredOperator(Condition.Code),
                       ResultColumn(R.Field->ResultFieldNo, Condition), *Condition.Left,
                       SameCaseComparison(Condition));
  }
  Verifier().RaiseNodeError(Condition, "Invalid IN sub-query condition");
}

void TDataQuery::ReadOuterColumn(void* Row, const void*, TExpToken& Column) {
  auto& R = *static_cast<TOuterRow*>(Row);
  // The evaluation's own record where the column is of the table it reads (a cursor filter
  // tests records the statement has not copied); the statement's current rows otherwise.
  if (R.ReadColumn && R.Owner != R.Parent) {
    const TSourceTable* T = R.Parent->SourceTableOf(Column);
    if (T && static_cast<void*>(T->Cursor) == R.Owner)
      return R.ReadColumn(R.Owner, R.Record, Column);
  }
  TDataQuery::ReadSourceColumn(R.Parent, nullptr, Column);
}

void TDataQuery::ApplySubQueryFilter(TExpToken& Condition, const void* Record, void* Owner,
                                     TColumnCallback ReadColumn) {
  if (!TargetCursor || !ParentQuery) RaiseExecutionError("Invalid IN sub-query condition");
  TOuterRow Row{Record, Owner, ReadColumn, ParentQuery};
  struct TForget {
    TOuterRow*& Slot;
    ~TForget() { Slot = nullptr; }
  } Forget{OuterRow};
  OuterRow = &Row;
  TDataCursor& Result = *TargetCursor;
  TExpToken* Outer = Condition.GetArgument(0);
  if (!Outer) RaiseExecutionError("Invalid IN sub-query condition");
  if (!SubQueryFilters.empty()) {
    // Later rows: the same filters with the current outer values. The tested value is read
    // from the condition as given, which is the same tree throughout one execution.
    SubQueryFilterLinks.front()->LinkNode = Outer;
    for (TExpToken* C : SubQueryFilterLinks) {
      TExpToken& Source = *C->LinkNode;
      // A value of the constant's own type is taken as it is, without a new node per row.
      EvaluateExpression(Source, nullptr, &Row, ReadOuterColumn, Locale);
      if (Source.DataType == C->DataType) {
        C->AssignValue(Source);
        continue;
      }
      auto Fresh = EvaluateToConstant(*C, Source, nullptr, &Row, ReadOuterColumn, Locale);
      C->AssignValue(*Fresh);
    }
    for (TFilter* F : SubQueryFilters) Result.ChangeFilter(F);
    return;
  }
  // One filter: a lone comparison of the IN column is changed through its index keys, a
  // correlated one is evaluated again as a whole.
  std::unique_ptr<TExpToken> Tree = BindOuterReferences(Condition, 1);
  SubQueryFilterLinks.push_back(Tree->Right.get());
  for (const auto& R : OuterReferences) {
    auto Part = BindOuterReferences(*R.Condition, 1);
    SubQueryFilterLinks.push_back(Part->Right.get());
    AppendAndCondition(Tree, std::move(Part));
  }
  if (Tree->Left) Tree->Left->Parent = Tree.get();
  if (Tree->Right) Tree->Right->Parent = Tree.get();
  const std::string Text = ExpressionToText(Tree.get());
  TFilter* F = Result.AddFilter({}, Tree.get(), nullptr, nullptr, false, true, true, false, false);
  SubQueryFilterTrees.push_back(std::move(Tree));
  SubQueryFilters.push_back(F);
  if (IsPlanWanted()) {
    AddPlanLine("Sub-Query Execution");
    AddPlanLine(std::string(19, '-'));
    AddPlanLine(nullptr);
    AddPlanLine("The expression:");
    AddPlanLine(nullptr);
    AddPlanLine(Text);
    AddPlanLine(nullptr);
    AddPlanLine(std::string(F->Rewritten ? "has been rewritten and is " : "is ") +
                std::string(OptimizeLevelName(F->OptimizeLevel)) + " and is estimated to cost " +
                std::to_string(F->EstimatedCost) + " bytes per candidate row");
    AddPlanLine(nullptr);
  }
  for (TFilter* F : SubQueryFilters) Result.ActivateFilter(F);
}

bool TDataQuery::ContainsOuterValue(TExpToken& Condition, const void* Record, void* Owner,
                                    TColumnCallback ReadColumn) {
  // Past this many values the list costs more memory than a filter change per row costs time.
  constexpr std::size_t MaxItems = 16384;
  if (!ValueListTried) {
    ValueListTried = true;
    // A live result is the table itself: a statement that changes that table must see each
    // row's test read the table as it stands.
    const TDataQuery* Top = this;
    while (Top->ParentQuery) Top = Top->ParentQuery;
    if (ParentQuery && (!ResultIsLive || Top->StatementKind == 1))
      ValueList = ParentQuery->SubQueryValueList(Condition, MaxItems);
  }
  if (!ValueList) {
    ApplySubQueryFilter(Condition, Record, Owner, ReadColumn);
    return ResultRecordCount() > 0;
  }
  // The sub-query's values gathered once per execution: each outer value is searched among
  // them rather than filtering the result for every row.
  TExpToken* Outer = Condition.GetArgument(0);
  if (!Outer) RaiseExecutionError("Invalid IN sub-query condition");
  TOuterRow Row{Record, Owner, ReadColumn, ParentQuery};
  EvaluateExpression(*Outer, nullptr, &Row, ReadOuterColumn, Locale);
  TExpToken& List = *ValueList;
  bool Found = false;
  if (SearchInList(List, *Outer, Locale, Found)) return Found;
  for (std::size_t I = 1; I < List.ArgumentCount() && !Found; ++I) {
    EvaluateBinaryOperator(opEqual, *Outer, *List.GetArgument(I), List, Locale);
    uint16_t Equal = 0;
    std::memcpy(&Equal, List.Value(), sizeof Equal);
    Found = !List.IsNull && Equal != 0;
  }
  return Found;
}

uint32_t TDataQuery::ResultRecordCount() {
  return TargetCursor ? TargetCursor->GetRecordCount() : 0;
}

}  // namespace peldan
