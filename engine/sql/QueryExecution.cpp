// The execution driver's frame: timing, the plan's header and footer, sub-queries and
// operands first, the dispatch by kind, and the transaction statements.
#include <malloc.h>

#include <new>
#include <string>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/PlanText.h"
#include "engine/storage/DataDirectory.h"
#include "engine/support/Clock.h"
#include "engine/support/FormatSettings.h"

namespace peldan {

namespace {

std::string Rule(char C, std::size_t Width = PlanLineWidth) {
  return std::string(Width, C);
}

std::string TrimTrailingBlanks(std::string S) {
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.pop_back();
  return S;
}

std::string_view SetOperationName(uint8_t Kind) {
  static constexpr std::string_view Names[] = {
      "", "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"};
  return Kind < std::size(Names) ? Names[Kind] : std::string_view();
}

}  // namespace

std::string TDataQuery::DatabaseText() const {
  const TDataDirectory* D = Database();
  return D ? D->GetDatabaseName() : std::string();
}

void TDataQuery::WritePlanHeader() {
  if (!IsPlanWanted()) return;
  if (Embedding == 0 && SetOperationKind == 0) {
    AddPlanLine(Rule('='));
    AddPlanLine("SQL statement (Executed with 4.30 Build 2)");
    AddPlanLine(Rule('='));
    AddPlanLine(nullptr);
    // The whole text as the caller gave it, less any table password.
    AddPlanLine(TrimTrailingBlanks(RedactSQLPasswords(Lexer().GetExpressionText())));
    AddPlanLine(nullptr);
    return;
  }
  AddPlanLine(Rule('-'));
  if (SetOperationKind != 0)
    AddPlanLine(std::string(SetOperationName(SetOperationKind)) + " query");
  else
    AddPlanLine("Sub-query");
  AddPlanLine(Rule('-'));
  AddPlanLine(nullptr);
  AddPlanLine(TrimTrailingBlanks(RedactSQLPasswords(Text)));
  AddPlanLine(nullptr);
}

void TDataQuery::WritePlanFooter() {
  if (!IsPlanWanted()) return;
  if (Embedding == 0 && SetOperationKind == 0) {
    AddPlanLine(Rule('='));
    AddPlanLine(">>>>> " + std::to_string(RowsAffected) + " rows affected in " +
                FloatToText(ExecutionTime, EngineFormatSettings()->DecimalSeparator) + " seconds");
    AddPlanLine(Rule('='));
    return;
  }
  AddPlanLine(Rule('-'));
  AddPlanLine(nullptr);
}

namespace {

// A run that ran out of memory leaves no rows in the statement's own results: they may be what
// used it up, and the next run empties them first anyway. A borrowed cursor or a table the
// statement names keeps its rows.
void DropRowsOfFailedRun(TDataQuery& Q) {
  TDataCursor* R = Q.TargetCursor;
  if (R && !Q.ResultCursorBorrowed && Q.TargetTableName.empty() && R->Temporary && R->QueryResult) {
    try {
      if (TSafeObject::IsValid(R)) R->EmptyTable();
    } catch (...) {
      // Freeing never hides the run's own error.
    }
  }
  for (auto& Sub : Q.SubQueries) DropRowsOfFailedRun(*Sub);
  for (auto& Operand : Q.SetOperands) DropRowsOfFailedRun(*Operand);
}

// What a run that ran out of memory held goes back to the system, not only to this thread's
// allocator, where another session's request would not find it.
void GiveBackRunOutOfMemory(TDataQuery& Q) {
  DropRowsOfFailedRun(Q);
  ::malloc_trim(0);
}

}  // namespace

bool TDataQuery::ExecuteQuery(TDataCursor*& ResultCursor) {
  const uint32_t Start = CoarseTickCount();
  // Asked here, inline: a prepared statement runs once per row, mostly without a plan.
  if (Statement()->PlanWanted) WritePlanHeader();
  for (auto& Q : SubQueries) {
    TDataCursor* Ignored = nullptr;
    if (!Q->ExecuteQuery(Ignored)) return false;
  }
  for (auto& Q : SetOperands) {
    if (Q->ExecutedByMerge()) continue;
    TDataCursor* Ignored = nullptr;
    if (!Q->ExecuteQuery(Ignored)) return false;
  }
  ResultCursor = nullptr;
  bool Completed = true;
  switch (StatementKind) {
    case 1:
      try {
        Completed = ExecuteSelect();
      } catch (const std::bad_alloc&) {
        GiveBackRunOutOfMemory(*this);
        throw;
      } catch (const EPELDANEngineError& E) {
        if (E.ErrorCode == PELDAN_OSENOMEM) GiveBackRunOutOfMemory(*this);
        throw;
      }
      ResultCursor = TargetCursor;
      break;
    case 2:
      FilterInstalled = false;
      TotalFilterCost = 0;
      JoinRemainderPresent = false;
      JoinRemainder.reset();
      // VerifyUpdateValues' first test, inline: a prepared INSERT bound as it was last time
      // has nothing to check.
      if (!Statement()->Parameters().empty() &&
          !(SubQueries.empty() && VerifiedBoundTypes == Statement()->BoundTypesVersion()))
        VerifyUpdateValues(true);
      if (SubQueries.empty()) {
        ExecuteInsertValues();
        break;
      }
      RefreshSourceTables();
      RefreshIdentityTables();
      Completed = ExecuteInsertSelect();
      break;
    case 3:
    case 4:
      FilterInstalled = false;
      TotalFilterCost = 0;
      ResetSourceFilters();
      JoinRemainderPresent = false;
      JoinRemainder.reset();
      if (!Statement()->Parameters().empty()) VerifyWithParameters();
      RefreshSourceTables();
      RefreshIdentityTables();
      Completed = StatementKind == 3 ? ExecuteUpdate() : ExecuteDelete();
      break;
    case 5:
      ExecuteCreateTable();
      break;
    case 6:
      ExecuteAlterTable();
      break;
    case 7:
      ExecuteEmptyTable();
      break;
    case 8:
      ExecuteOptimizeTable();
      break;
    case 9:
      ExecuteExportTable();
      break;
    case 10:
      ExecuteImportTable();
      break;
    case 11:
      ExecuteVerifyTable();
      break;
    case 12:
      ExecuteRepairTable();
      break;
    case 13:
      ExecuteUpgradeTable();
      break;
    case 14:
      ExecuteDropTable();
      break;
    case 15:
      ExecuteRenameTable();
      break;
    case 16:
      ExecuteCreateIndex();
      break;
    case 17:
      ExecuteDropIndex();
      break;
    case 18:
    case 19:
    case 20:
      RowsAffected = 0;
      ExecuteTransactionStatement();
      break;
    default:
      // The grammar refuses what the engine cannot run yet; this only guards the dispatch.
      RaiseExecutionError(std::string(StatementKindName(StatementKind)) +
                          " statements are not supported");
  }
  // Counted in 32 bits, so a wrap of the tick counter between the two reads still measures.
  const uint32_t Elapsed = ElapsedTicks(Start, CoarseTickCount());
  ExecutionTime = Elapsed == 0 ? 0.0 : Elapsed / 1000.0;
  if (Statement()->PlanWanted) WritePlanFooter();
  return Completed;
}

void TDataQuery::ExecuteTransactionStatement() {
  TDataDirectory* D = Database();
  const std::string Name = DatabaseText();
  switch (StatementKind) {
    case 18:
      if (D->InTransaction())
        RaiseExecutionError("Transaction already in progress for " + Name + " database");
      D->StartTransaction(TransactionTables.get());
      // A read-only folder starts none; saying it did would let later changes go unguarded.
      if (!D->InTransaction())
        RaiseExecutionError("Cannot start a transaction for the read-only " + Name + " database");
      break;
    case 19:
      if (!D->InTransaction())
        RaiseExecutionError("No transaction in progress for " + Name + " database");
      D->Rollback();
      break;
    case 20:
      if (!D->InTransaction())
        RaiseExecutionError("No transaction in progress for " + Name + " database");
      D->Commit(Flush, true);
      break;
    default:
      break;
  }
}

}  // namespace peldan
