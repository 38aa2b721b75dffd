// Preparation of UPDATE, DELETE and the SELECT side of INSERT ... SELECT: the tables and their
// joins, the split of WHERE, the target's columns and values, and the checks repeated with the
// parameter values of each execution.
#include <algorithm>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionTree.h"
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

namespace {

// A number literal, signed or not: the same for every row, and a decimal that the result's
// Float column would hold only as its double.
bool IsWrittenDecimal(const TExpToken* N) {
  while (N && N->Category == ecUnary && (N->Code == opNegate || N->Code == opPositive))
    N = N->Left.get();
  return N && N->Category == ecConstant && N->HasWrittenDecimal;
}

}  // namespace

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
    // Such a literal is stored as it is in VALUES and SET, not from the result's Float. The
    // rows of set operations come from more than one select list.
    if (Select.SetOperands.empty() && IsWrittenDecimal(F.ExpressionTree.get())) {
      Value->ValueExpression = CloneExpression(F.ExpressionTree.get());
      Values.push_back(std::move(Value));
      continue;
    }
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

void TDataQuery::VerifyWithParameters() {
  if (StatementKind == 3) VerifyUpdateValues(true);
  if (OptimisableCondition) VerifyJoinCondition(*OptimisableCondition, true);
  if (ScanRemainder) VerifyJoinCondition(*ScanRemainder, true);
  VerifyJoinConditions(true);
}

}  // namespace peldan
