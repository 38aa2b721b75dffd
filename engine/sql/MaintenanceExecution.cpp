// The executors of EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR and UPGRADE TABLE: each
// applies IF EXISTS, connects the statement's callbacks and calls one operation of the target
// cursor; and the column definitions EXPORT and IMPORT hand to it.
#include <filesystem>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/CharStep.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {

namespace {

// Closed, exclusive and not temporary; EXPORT and IMPORT share the table unless told not to.
TDataCursor& PrepareTarget(TDataQuery& Q, bool Exclusive = true) {
  TDataCursor& C = *Q.TargetCursor;
  if (C.Active) C.Close();
  C.Exclusive = Exclusive;
  C.ReadOnly = false;
  C.Temporary = false;
  return C;
}

bool TargetMissing(const TDataQuery& Q, const TDataCursor& C) {
  return Q.IfExists && !C.Directory->TableExists(C.TableName, false, false);
}

void ConnectProgress(TDataQuery& Q, TDataCursor& C) {
  TLocalQueryStatement* S = Q.Statement();
  C.SetProgressCallback([S](uint16_t Percent) { S->DoProgress(Percent); });
}

void ConnectStepsAndLog(TDataQuery& Q, TDataCursor& C) {
  TLocalQueryStatement* S = Q.Statement();
  C.SetStepProgressCallback(
      [S](const std::string& Step, uint16_t Percent) { S->DoSteppedProgress(Step, Percent); });
  C.SetLogCallback([S](const std::string& Message) { S->DoLog(Message); });
}

// Runs Work on the cursor opened here, and closes it again whatever happens.
template <class F>
void WithOpenCursor(TDataCursor& C, F&& Work) {
  C.Open();
  try {
    Work();
  } catch (...) {
    try {
      C.Close();
    } catch (...) {
    }
    throw;
  }
  C.Close();
}

// A local user names a file of their own machine: "\" is a folder separator and a relative
// name starts at the working folder. On a server the name goes to the cursor as it is, which
// keeps transfer files inside the server's own transfer folder.
std::string TransferFileName(const TDataQuery& Q) {
  const TDataSession* S = Q.Session();
  if (S && S->IsServerSession()) return Q.FileName;
  std::string Name = Q.FileName;
  // By whole characters: a CP932 trail byte 0x5C is part of its character.
  for (std::size_t I = 0; I < Name.size(); I = CharStep(Name, I))
    if (Name[I] == '\\') Name[I] = '/';
  if (!Name.empty() && Name.front() != '/') {
    std::error_code Error;
    const std::filesystem::path Here = std::filesystem::current_path(Error);
    if (!Error) Name = (Here / Name).string();
  }
  return Name;
}

}  // namespace

void TDataQuery::PrepareTransferColumns() {
  TDataCursor& C = *TargetCursor;
  TransferColumns.clear();
  if (!ColumnList) {
    ColumnList = std::make_unique<std::vector<std::string>>();
    ColumnListCreated = true;
    const uint16_t Count = C.GetFieldCount();
    for (uint16_t No = 1; No <= Count && ColumnList->size() < MaxFieldDefinitions; ++No)
      ColumnList->push_back(C.GetFieldDefinition(No)->Name.Get());
  }
  TransferColumns.reserve(ColumnList->size());
  for (const std::string& Name : *ColumnList)
    TransferColumns.push_back(*C.FindFieldDefinition(Name));
}

void TDataQuery::FreeTransferColumns() {
  TransferColumns.clear();
  if (ColumnListCreated) ColumnList.reset();
  ColumnListCreated = false;
}

void TDataQuery::ExecuteEmptyTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (TargetMissing(*this, C)) return;
  WithOpenCursor(C, [&] {
    const uint32_t Count = C.GetRecordCount();
    C.EmptyTable();
    RowsAffected = Count;
  });
}

void TDataQuery::ExecuteOptimizeTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (TargetMissing(*this, C)) return;
  ConnectProgress(*this, C);
  RowsAffected = C.OptimizeTable(IndexName, NoBackup);
}

namespace {

// EXPORT and IMPORT differ only in the direction the cursor moves the rows.
void RunTransfer(TDataQuery& Q, bool Import) {
  Q.RowsAffected = 0;
  TDataCursor& C = PrepareTarget(Q, Q.Exclusive);
  if (TargetMissing(Q, C)) return;
  const std::string File = TransferFileName(Q);
  WithOpenCursor(C, [&] {
    struct TFree {
      TDataQuery& Q;
      ~TFree() { Q.FreeTransferColumns(); }
    } Free{Q};
    Q.PrepareTransferColumns();
    ConnectProgress(Q, C);
    const auto Count = static_cast<uint16_t>(Q.TransferColumns.size());
    Q.RowsAffected =
        Import ? C.ImportTable(File, Q.Delimiter, Count, Q.TransferColumns.data(), Q.DateFormat,
                               Q.TimeFormat, Q.DecimalSeparator, Q.WithHeaders)
               : C.ExportTable(File, Q.Delimiter, Count, Q.TransferColumns.data(), Q.DateFormat,
                               Q.TimeFormat, Q.DecimalSeparator, Q.WithHeaders);
  });
}

}  // namespace

void TDataQuery::ExecuteExportTable() { RunTransfer(*this, false); }

void TDataQuery::ExecuteImportTable() { RunTransfer(*this, true); }

void TDataQuery::ExecuteVerifyTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (TargetMissing(*this, C)) return;
  ConnectStepsAndLog(*this, C);
  C.RepairTable(true);
}

void TDataQuery::ExecuteRepairTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (TargetMissing(*this, C)) return;
  ConnectStepsAndLog(*this, C);
  C.RepairTable(false, false, false, false, ForceIndexRebuild);
}

void TDataQuery::ExecuteUpgradeTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (TargetMissing(*this, C)) return;
  ConnectStepsAndLog(*this, C);
  C.UpgradeTable();
}

}  // namespace peldan
