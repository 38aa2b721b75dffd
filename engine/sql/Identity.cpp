// LASTAUTOINC and IDENT_CURRENT read the tables they name, refreshed for every execution;
// SELECT @@IDENTITY answers the session's last auto-increment value in a one-row result.
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

// Brings the tables behind the identity functions up to date and answers an identity select from
// an in-memory table with one Integer column. CreateIdentityResultTable has to run first, because
// ExecuteIdentitySelect and BuildIdentityRow work on the TargetCursor it makes. Each execution
// refreshes the named tables, empties the result and appends a single row, so the same result
// table serves repeated runs. A named table whose cursor is missing or inactive ends the execution
// with an error.
void TDataQuery::RefreshIdentityTables() {
  for (auto& T : IdentityTables) {
    if (!T->Cursor || !T->Cursor->Active)
      RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    T->Cursor->Refresh();
  }
}

bool TDataQuery::BuildIdentityRow() {
  TDataCursor& Result = *TargetCursor;
  std::vector<uint8_t> Row(Result.RecordSize, 0);
  Result.SetDefaultValues(Row.data());
  const TDataSession* S = Session();
  // Read at each execution; without a session the answer is 0.
  const int32_t Value = S ? S->LastAutoIncValue : 0;
  Result.SetField(1, Row.data(), false, false, &Value);
  Result.AppendRecord(Row.data(), false, false);
  return true;
}

void TDataQuery::CreateIdentityResultTable() {
  TDataDirectory* Folder = &OpenPrivateResultFolder(Session());
  TargetDatabase = Folder;
  TargetCursor = TDataCursor::Create(Folder);
  TargetCursor->SetTableName(MemoryResultName(*Folder));
  TargetCursor->SetFileName("query (" + TargetCursor->TableName + ")");
  TDataCursor& C = *TargetCursor;
  C.Temporary = true;
  C.Exclusive = true;
  C.ReadOnly = false;
  C.QueryResult = true;
  TTableDefinition T;
  TFieldDefinition D{};
  D.FieldNo = 1;
  D.Name.Set("Identity");
  D.DataType = dtInteger;
  D.DefaultValue.Set("");
  D.MinValue.Set("");
  D.MaxValue.Set("");
  T.Fields.push_back(D);
  TIndexDefinition& Primary = T.Indexes[0];
  Primary.SetUnique(true);
  Primary.SetFieldNumber(1, RecordIDFieldNo);
  Primary.SetFieldCount(1);
  C.ValidateFieldDefinitions(true, 1, T.Fields.data(), false);
  T.Reopen = true;
  T.FilesInMemory = true;
  C.CreateTable(T);
}

bool TDataQuery::ExecuteIdentitySelect() {
  RefreshIdentityTables();
  AddPlanLine("Result Set Generation");
  AddPlanLine(std::string(21, '-'));
  AddPlanLine(nullptr);
  AddPlanLine("Result set will be canned");
  AddPlanLine(nullptr);
  AddPlanLine("Result set will consist of one or more rows");
  AddPlanLine(nullptr);
  TDataCursor& R = *TargetCursor;
  // The result table outlives a run, so the filter, the rows and the chosen index of the last one
  // are cleared before the new row goes in.
  R.DropFilter(nullptr);
  R.EmptyTable();
  R.SetIndexNumber(0);
  const bool Completed = BuildIdentityRow();
  // Appending went around the cursor's position, so it is synchronised and set to the start for
  // whoever reads the result.
  R.Resynchronize();
  R.SetIndexNumber(0);
  R.SetToBegin();
  RowsAffected = R.GetRecordCount();
  ResultProduced = true;
  return Completed;
}

}  // namespace peldan
