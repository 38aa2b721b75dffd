// Preparation of UPDATE, DELETE and the SELECT side of INSERT ... SELECT: the tables and their
// joins, the split of WHERE, the target's columns and values, and the checks repeated with the
// parameter values of each execution.
#include <algorithm>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Strings.h"

namespace peldan {

void TDataQuery::PrepareChange() {
  PrepareSubQueries();
  OpenSourceTables();
  AllocateSourceBuffers();
  AddCartesianJoins();
  AssignJoinClauses(true);
  ReverseRightOuterJoins();
  if (OptimisableCondition) {
    VerifyJoinCondition(*OptimisableCondition, true);
    SplitWhereCondition();
  }
  SortSourceTables();
  RenumberSourceTables();
  CheckDatabaseRight(SourceTables.front()->Folder);
  RemoveRedundantJoins();
  if (StatementKind == 3) {
    CheckUpdateColumns(false);
    VerifyUpdateValues(false);
  }
  if (ScanRemainder) VerifyJoinCondition(*ScanRemainder, true);
  if (IsJoinedSelect()) {
    VerifyJoinConditions(true);
    for (auto& T : SourceTables) T->AnalyzeJoinConditions();
    // The join split may have handed conditions back to WHERE.
    if (OptimisableCondition) SplitWhereCondition();
  }
  OpenIdentityTables();
}

void TDataQuery::BuildInsertSelectValues() {
  auto It = std::find_if(SubQueries.begin(), SubQueries.end(),
                         [](const auto& Q) { return Q->Embedding == 1; });
  if (It == SubQueries.end()) return;
  TDataQuery& Select = **It;
  TDataCursor* Result = Select.TargetCursor;
  if (!Result) RaiseExecutionError("Internal error: INSERT statement without a SELECT result");
  Values.clear();
  for (const auto& Item : Select.ResultFields) {
    const TResultField& F = *Item;
    if (F.Hidden) continue;
    auto Value = std::make_unique<TUpdateValue>(this);
    Value->ItemText = F.ItemText;
    auto Node = std::make_unique<TExpToken>();
    Node->Category = ecColumn;
    Node->Name = F.ResultName;
    Node->Text = F.ResultName;
    Node->Owner = this;
    if (const TExpToken* At = F.ExpressionTree ? F.ExpressionTree.get() : F.AliasNode.get()) {
      Node->Line = At->Line;
      Node->Column = At->Column;
    }
    // The result's own field, by position: names of a live result are the select names.
    if (!TDataCursor::ResolveColumn(Result, *Node) || Node->FieldNo != F.ResultFieldNo)
      RaiseExecutionError("Internal error: result column " + F.ResultName + " not found");
    Value->ValueExpression = std::move(Node);
    Values.push_back(std::move(Value));
  }
}

bool TDataQuery::ReadsTable(const TSourceTable& Table) const {
  // An unnamed database is the statement's own: taken as the same, so that a doubt reads the
  // rows before writing.
  return std::any_of(SourceTables.begin(), SourceTables.end(), [&](const auto& T) {
    return SameText(T->TableName, Table.TableName) &&
           (T->Database.empty() || Table.Database.empty() || SameText(T->Database, Table.Database));
  });
}

void TDataQuery::RerootInnerPath(uint8_t JoinType, TSourceTable& Table) {
  auto ParentOf = [&](const TSourceTable& T) {
    TSourceTable* P = FindJoinSource(JoinType, T);
    if (!P && JoinType == 3) P = FindJoinSource(1, T);
    return P;
  };
  std::vector<TSourceTable*> Path{&Table};
  while (Path.size() <= SourceTables.size()) {
    TSourceTable* P = ParentOf(*Path.back());
    if (!P || std::find(Path.begin(), Path.end(), P) != Path.end()) break;
    Path.push_back(P);
  }
  // The cartesian link that reached the old top now reaches the new one.
  TSourceTable* Top = Path.back();
  if (TSourceTable* Above = Top != &Table ? FindJoinSource(0, *Top) : nullptr)
    for (auto& J : Above->Joins)
      if (J->JoinType == 0 && J->Target == Top) J->Target = &Table;
  for (std::size_t K = Path.size() - 1; K > 0; --K) {
    TSourceTable& P = *Path[K];
    TSourceTable& T = *Path[K - 1];
    auto It = std::find_if(P.Joins.begin(), P.Joins.end(), [&](const auto& J) {
      return J->Target == &T && (J->JoinType == JoinType || J->JoinType == 1);
    });
    if (It == P.Joins.end()) RaiseExecutionError("Internal error: join optimization error");
    const std::size_t JoinsBefore = P.Joins.size();
    TJoinPointer J = std::move(*It);
    P.Joins.erase(It);
    J->Owner = &T;
    J->Target = &P;
    J->NormalizeComparisons();
    if (J->JoinType == 3) J->JoinType = 2;
    const std::size_t At = T.FindJoinInsertPosition(*J);
    T.Joins.insert(T.Joins.begin() + static_cast<std::ptrdiff_t>(std::min(At, T.Joins.size())),
                   std::move(J));
    if (JoinsBefore < 2) {
      MoveSourceTable(T, P, false);
    } else {
      MoveSourceTable(T, P, true);
      for (auto& Other : T.Joins)
        if (Other->Target != &P) MoveSourceTable(*Other->Target, P, true);
    }
  }
}

void TDataQuery::VerifyWithParameters() {
  if (StatementKind == 3) VerifyUpdateValues(true);
  if (OptimisableCondition) VerifyJoinCondition(*OptimisableCondition, true);
  if (ScanRemainder) VerifyJoinCondition(*ScanRemainder, true);
  VerifyJoinConditions(true);
}

}  // namespace peldan
