/*
 * Runs an SQL script statement by statement against the engine folder of its database and serves
 * the rows of a SELECT as a dataset. A change of the script text closes the query, rewinds the
 * scan position and parses the first statement with its parameters. A run then prepares the
 * current statement, executes it with the parameter record and parses the next one until the
 * script ends. The scan position, the current statement's text and the prepared statement are
 * shared by these steps, so a finished statement must be released before the next can be prepared.
 * With a master data source the query reopens as the master moves and takes its unbound parameters
 * from the master's fields.
 */
#include "engine/components/PELDANQuery.h"

#include "engine/components/Abort.h"
#include "engine/components/DataSource.h"
#include "engine/components/Field.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/ProviderSQL.h"
#include "engine/components/StringList.h"
#include "engine/cursor/DataCursor.h"
#include "engine/sql/QueryStatement.h"
#include "engine/storage/DataDirectory.h"

namespace peldan {

// ---- the master link

TDataSet* TPELDANQueryDataLink::DetailDataSet() const {
  return FQuery;
}

// A closed query stays closed: a master that opens does not open its detail.
void TPELDANQueryDataLink::ActiveChanged() {
  if (FQuery->Active()) FQuery->RefreshParams();
}

// A notice without a field stands for the record as a whole and reopens the query; a notice naming
// one field is ignored, so the script does not run again for it.
void TPELDANQueryDataLink::RecordChanged(TField* Field) {
  if (!Field && FQuery->Active()) FQuery->RefreshParams();
}

void TPELDANQueryDataLink::CheckBrowseMode() {
  if (FQuery->Active()) FQuery->CheckBrowseMode();
}

// ---- construction

TPELDANQuery::TPELDANQuery(TComponent* Owner)
    : TPELDANDBDataSet(Owner),
      FPlan(std::make_unique<TStringList>()),
      FSQL(std::make_unique<TStringList>()),
      FParams(std::make_unique<TPELDANParams>(this)),
      FProviderParams(std::make_unique<TPELDANParams>(this)),
      FDataLink(std::make_unique<TPELDANQueryDataLink>(this)) {
  // Lines edited directly in the list also end up in SQLChanged, so the parsed statement follows
  // the text without a call to SetSQL.
  FSQL->OnChange = [this](TStringList&) { SQLChanged(); };
}

TPELDANQuery::~TPELDANQuery() {
  // No change notice may reach a query being taken apart.
  FSQL->OnChange = nullptr;
  // An exception leaving a destructor would end the program, so errors are dropped here.
  try {
    CloseForDisconnect();
  } catch (...) {
  }
  // A statement left by a failed unprepare still goes before the folder may.
  if (FStatement) {
    try {
      FreeStatement();
    } catch (...) {
    }
  }
  // The link points back at this query, so it goes while the other members still exist.
  FDataLink.reset();
}

// ---- the script

void TPELDANQuery::SetSQL(const TStringList& Value) {
  // Equal text returns early and leaves an open cursor, a prepared statement and the scan position
  // as they are.
  if (Value.Text() == FSQL->Text()) return;
  // Closing comes before the assignment: if it raises, the old script is still in place.
  CloseForDisconnect();
  // One change notice for the whole text.
  FSQL->BeginUpdate();
  try {
    FSQL->Assign(Value);
  } catch (...) {
    // The update count must be balanced on an error too, or later changes would send no notice.
    FSQL->EndUpdate();
    throw;
  }
  FSQL->EndUpdate();
}

void TPELDANQuery::SetSQL(std::string_view Text) {
  TStringList L;
  L.SetText(Text);
  SetSQL(L);
}

void TPELDANQuery::SetParams(const TPELDANParams& Value) {
  FParams->AssignValues(Value);
}

// The old statement is released before the new text is parsed, and listeners are told last, when
// the statement and its parameters already match the new script.
void TPELDANQuery::SQLChanged() {
  FPosition = TScriptPosition{};
  CloseForDisconnect();
  ParseNextStatement(ParamCheck || IsDesigning());
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TPELDANQuery::ParseNextStatement(bool Rebuild) {
  // Kept so that a retry can scan the same statement again; the scan below moves FPosition past
  // it.
  FSavedPosition = FPosition;
  const std::string Text = FSQL->Text();
  TScriptPosition& P = FPosition;
  if (!Rebuild) {
    ParseSQL(FParams.get(), Text, P.Position, P.Line, P.Column, P.StatementLine, P.StatementColumn,
             false, FCurrentStatement);
    return;
  }
  TPELDANParams Fresh(this);
  ParseSQL(&Fresh, Text, P.Position, P.Line, P.Column, P.StatementLine, P.StatementColumn, true,
           FCurrentStatement);
  // Values set earlier are taken over before the fresh set replaces the old one; in the reverse
  // order there would be nothing left to copy from.
  Fresh.AssignValues(*FParams);
  FParams->Assign(Fresh);
}

// The scan also skips blanks and comments after a semicolon, so a script that ends in a semicolon
// and a comment is at its end after its last statement.
bool TPELDANQuery::AtScriptEnd() const {
  return FPosition.Position >= FSQL->Text().size();
}

// ---- preparing

TDataDirectory* TPELDANQuery::EngineFolder() const {
  // Gives null without a database, and also when its handle is not a data directory;
  // PrepareStatement turns both into the "database closed" error.
  return Database() ? dynamic_cast<TDataDirectory*>(Database()->Handle()) : nullptr;
}

// The inactive check comes first, so an open query raises even when the requested state is the
// present one. What gets prepared is the statement the scan stands on, not the whole script.
void TPELDANQuery::SetPrepared(bool Value) {
  CheckInactive();
  if (Value == Prepared()) return;
  if (!Value) {
    FreeStatement();
    return;
  }
  if (FCurrentStatement.empty()) DatabaseError(SNoSQLStatement, this);
  PrepareStatement(FCurrentStatement);
}

void TPELDANQuery::PrepareStatement(const std::string& Text) {
  // Inside a run the open reason holds the database; a Prepare of its own holds it until the
  // statement goes.
  const bool Hold = !(DatabaseFlags() & (1u << dbfOpened));
  if (Hold) SetDatabaseFlag(dbfPrepared, true);
  TQueryStatement* S = nullptr;
  try {
    TDataDirectory* Folder = EngineFolder();
    if (!Folder) DatabaseError(SDatabaseClosed, this);
    S = TQueryStatement::Create(Folder);
    S->RequestLive = RequestLive;
    S->SetMaxRowCount(FMaxRowCount);
    // The text holds this statement alone, so its starting line and column within the script go
    // along with it.
    S->PrepareStatement(Text, FPosition.StatementLine, FPosition.StatementColumn);
  } catch (...) {
    // An error while cleaning up must neither replace the one from preparing nor keep the hold on
    // the database from being released.
    try {
      TQueryStatement::Destroy(S);
    } catch (...) {
    }
    if (Hold) SetDatabaseFlag(dbfPrepared, false);
    throw;
  }
  // Stored as the last step, so a failed preparation leaves no half-built statement behind.
  FStatement = S;
}

void TPELDANQuery::FreeStatement() {
  TQueryStatement* S = FStatement;
  // Cleared first because dropping the flag below goes through SetDatabaseFlag, which would try to
  // unprepare again if it still found a statement.
  FStatement = nullptr;
  try {
    TQueryStatement::Destroy(S);
  } catch (...) {
    // The hold is given up even when destroying fails, or the database would stay in use for a
    // statement that is no longer referenced.
    SetDatabaseFlag(dbfPrepared, false);
    throw;
  }
  SetDatabaseFlag(dbfPrepared, false);
}

void TPELDANQuery::SetMaxRowCount(int32_t Value) {
  FMaxRowCount = Value;
  // A statement prepared later gets the limit from FMaxRowCount in PrepareStatement.
  if (FStatement) FStatement->SetMaxRowCount(Value);
}

void TPELDANQuery::SetReadOnly(bool Value) {
  // Setting the present value again is accepted on an open query; a real change requires a closed
  // one.
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

// Unprepares when the last flag is about to go. With flags 0110, clearing bit 1 leaves 0100 and
// the statement stays; clearing bit 2 then leaves 0000, so the statement is released before the
// base class drops the hold.
bool TPELDANQuery::SetDatabaseFlag(int Flag, bool Value) {
  // The range test runs before the shift, which would be undefined for a negative or too large
  // flag number.
  const bool Held = Flag >= 0 && Flag < 16 && (DatabaseFlags() & (1u << Flag)) != 0;
  // The statement never outlives the hold on its database.
  if (!Value && Held && (DatabaseFlags() & ~(1u << Flag)) == 0 && FStatement) Unprepare();
  return TPELDANDBDataSet::SetDatabaseFlag(Flag, Value);
}

// The cursor goes before the statement that produced it.
void TPELDANQuery::CloseForDisconnect() {
  Close();
  Unprepare();
}

// ---- running the script

namespace {

// The pointer must be the TPELDANQuery pointer handed over in InstallCallbacks; a cast from void
// cannot adjust a pointer to another base class.
TPELDANQuery& QueryOf(void* Owner) {
  return *static_cast<TPELDANQuery*>(Owner);
}

// An event handler's exception cannot pass through the engine: it goes to the sink.
template <class F>
void Guarded(TPELDANQuery& Q, F&& Body) {
  try {
    Body();
  } catch (...) {
    Q.HandleException();
  }
}

// The functions from here on give the engine plain function pointers; the owner argument leads
// back to the query and its event.
void AlterProgress(void* O, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoAlterProgress(P); });
}
void OptimizeProgress(void* O, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoOptimizeProgress(P); });
}
void ExportProgress(void* O, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoExportProgress(P); });
}
void ImportProgress(void* O, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoImportProgress(P); });
}
void IndexProgress(void* O, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoIndexProgress(P); });
}
void VerifyProgress(void* O, const std::string& S, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoVerifyProgress(S, P); });
}
void RepairProgress(void* O, const std::string& S, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoRepairProgress(S, P); });
}
void UpgradeProgress(void* O, const std::string& S, uint16_t P) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoUpgradeProgress(S, P); });
}
void VerifyLog(void* O, const std::string& M) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoVerifyLog(M); });
}
void RepairLog(void* O, const std::string& M) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoRepairLog(M); });
}
void UpgradeLog(void* O, const std::string& M) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoUpgradeLog(M); });
}
// Both answers are references, so the handler's choice travels back to the engine. If the handler
// raises, they keep the values they had at that moment.
void DataLost(void* O, uint8_t Cause, const std::string& Context, bool& Continue,
              bool& StopAsking) {
  Guarded(QueryOf(O), [&] { QueryOf(O).DoDataLost(Cause, Context, Continue, StopAsking); });
}

// Takes every callback off the handle when the statement is done, also on an error.
class TCallbackScope {
 public:
  explicit TCallbackScope(TQueryStatement& S) : FStatement(&S) {}
  ~TCallbackScope() {
    // An event handler may have unprepared the query meanwhile.
    if (!TSafeObject::IsValid(FStatement)) return;
    // A statement can stay prepared after the run, so callbacks left on it would go on pointing at
    // this query.
    FStatement->SetQueryProgressCallback(nullptr, nullptr);
    FStatement->SetProgressCallback(nullptr, nullptr);
    FStatement->SetSteppedProgressCallback(nullptr, nullptr);
    FStatement->SetDataLostCallback(nullptr, nullptr);
    FStatement->SetLogCallback(nullptr, nullptr);
  }
  // A copy would take the callbacks off as soon as it was destroyed, while the statement may still
  // be running.
  TCallbackScope(const TCallbackScope&) = delete;
  TCallbackScope& operator=(const TCallbackScope&) = delete;

 private:
  // Not owned, and possibly destroyed before this scope ends, hence the validity test in the
  // destructor.
  TQueryStatement* FStatement;
};

}  // namespace

void TPELDANQuery::HandleQueryProgress(uint16_t Percent, bool& Abort) {
  if (!OnQueryProgress) return;
  try {
    OnQueryProgress(*this, Percent, Abort);
  } catch (...) {
    HandleException();
  }
}

void TPELDANQuery::InstallCallbacks(TQueryStatement& S, bool& WantProgress, bool& WantDataLost,
                                    bool& WantLog) {
  using K = TStatementKind;
  auto Progress = [&](TProgressRoutine Routine, bool Wanted) {
    S.SetProgressCallback(this, Routine);
    WantProgress = Wanted;
  };
  auto Stepped = [&](TSteppedProgressRoutine Routine, bool Wanted, TLogRoutine Log,
                     bool LogWanted) {
    S.SetSteppedProgressCallback(this, Routine);
    S.SetLogCallback(this, Log);
    WantProgress = Wanted;
    WantLog = LogWanted;
  };
  auto Lost = [&] {
    S.SetDataLostCallback(&DataLost, this);
    WantDataLost = static_cast<bool>(OnDataLost);
  };
  switch (S.Kind) {
    case K::skSelect:
    case K::skInsert:
    case K::skUpdate:
    case K::skDelete:
      S.SetQueryProgressCallback(
          this, [](void* O, uint16_t P, bool& Abort) { QueryOf(O).HandleQueryProgress(P, Abort); });
      WantProgress = static_cast<bool>(OnQueryProgress);
      // The event comes before the master, so parameters it leaves bound are skipped by
      // SetParamsFromMaster. Both must happen before RunStatement builds the parameter record.
      if (FParams->Count() > 0 && OnGetParams) OnGetParams(*this);
      if (DataSource()) SetParamsFromMaster();
      break;
    case K::skAlterTable:
      Progress(&AlterProgress, static_cast<bool>(OnAlterProgress));
      // Among the kinds handled here, altering a table and creating an index are the two that can
      // ask about lost data.
      Lost();
      break;
    case K::skOptimizeTable:
      Progress(&OptimizeProgress, static_cast<bool>(OnOptimizeProgress));
      break;
    case K::skExportTable:
      Progress(&ExportProgress, static_cast<bool>(OnExportProgress));
      break;
    case K::skImportTable:
      Progress(&ImportProgress, static_cast<bool>(OnImportProgress));
      break;
    case K::skVerifyTable:
      Stepped(&VerifyProgress, static_cast<bool>(OnVerifyProgress), &VerifyLog,
              static_cast<bool>(OnVerifyLog));
      break;
    case K::skRepairTable:
      Stepped(&RepairProgress, static_cast<bool>(OnRepairProgress), &RepairLog,
              static_cast<bool>(OnRepairLog));
      break;
    case K::skUpgradeTable:
      Stepped(&UpgradeProgress, static_cast<bool>(OnUpgradeProgress), &UpgradeLog,
              static_cast<bool>(OnUpgradeLog));
      break;
    case K::skCreateIndex:
      Progress(&IndexProgress, static_cast<bool>(OnIndexProgress));
      Lost();
      break;
    // Other kinds get no callback, and the three flags keep the false that RunStatement gave them.
    default:
      break;
  }
}

void TPELDANQuery::RunStatement(TDataCursor*& Result, bool& Several, bool& StartedTransaction) {
  try {
    SetPrepared(true);
  } catch (...) {
    // RunScript needs this flag to decide on rewinding, so it is settled even when preparing
    // fails.
    Several = Several || !AtScriptEnd();
    throw;
  }
  // Once true it stays true. With two statements the first sets it, since text remains, and the
  // second keeps it although the script is then at its end; a single statement leaves it false.
  Several = Several || !AtScriptEnd();

  TQueryStatement* S = FStatement;
  // Set up before the callbacks are installed, because an event called during the installation may
  // raise.
  TCallbackScope Scope(*S);
  const TStatementKind Kind = S->Kind;
  bool WantProgress = false, WantDataLost = false, WantLog = false;
  InstallCallbacks(*S, WantProgress, WantDataLost, WantLog);
  // A transaction statement that fails changes nothing: only one that ran counts. (Before it
  // ran, a failing START TRANSACTION would make the query roll back a transaction it never
  // started.)
  if (Kind == TStatementKind::skRollback || Kind == TStatementKind::skCommit)
    StartedTransaction = false;
  if (BeforeExecute) BeforeExecute(*this);
  // An event handler may have changed the script, which unprepares.
  if (FStatement != S) DatabaseError(SNoSQLStatement, this);

  // Cleared before executing, so a failing statement does not leave the plan of the previous one.
  FPlan->Clear();
  TDataCursor* Cursor = nullptr;
  std::string PlanText;
  {
    // The definitions, the record and the BLOB copies go with this scope, also on an error.
    std::vector<TFieldDefinition> Definitions;
    std::vector<uint8_t> Record;
    // The record refers to these copies by handle, so they must live until ExecuteStatement
    // returns.
    TParamBlobCopies Blobs;
    // BuildDefinitions raises above 1,023 parameters or 65,535 record bytes, so the narrowing
    // casts below lose nothing.
    const int Count = FParams->BuildDefinitions(Definitions, Record, Blobs);
    S->ExecuteStatement(Cursor, static_cast<uint16_t>(Count), Definitions.data(), Record.data(),
                        static_cast<uint32_t>(Record.size()), PlanWanted, PlanText, WantProgress,
                        WantDataLost, WantLog);
  }
  Result = Cursor;
  // Totals for the whole script: statements that affect 3 and 2 rows give 5. RunScript resets
  // them.
  FRowsAffected += S->RowsAffected;
  FExecutionTime += S->ExecutionTime;
  FPlan->SetText(PlanText);
  if (Kind == TStatementKind::skStartTransaction) StartedTransaction = true;
}

void TPELDANQuery::RollbackOwnTransaction(bool StartedTransaction) {
  TPELDANDatabase* D = Database();
  // A later statement of the script, or an event handler, may already have ended the transaction,
  // so the database is asked too.
  if (!StartedTransaction || !D || !D->InTransaction()) return;
  // The statement's own error is the one to report.
  try {
    D->Rollback();
  } catch (...) {
  }
}

void TPELDANQuery::RestartScript(bool Several) {
  // A single statement is still the current one after the run and can be executed again without a
  // new scan. After several, the scan must return to the first.
  if (!Several) return;
  FPosition = TScriptPosition{};
  ParseNextStatement(ParamCheck || IsDesigning());
}

TDataCursor* TPELDANQuery::RunScript() {
  if (FSQL->Count() == 0) DatabaseError(SNoSQLStatement, this);
  FRowsAffected = 0;
  FExecutionTime = 0;
  TAbortAction Action = TAbortAction::aaContinue;
  bool StartedTransaction = false;
  bool Several = false;
  TDataCursor* Result = nullptr;
  try {
    for (;;) {
      try {
        RunStatement(Result, Several, StartedTransaction);
      } catch (const std::exception& E) {
        // A failed statement must not hand out the cursor of an earlier one.
        Result = nullptr;
        if (IsDesigning() || !OnQueryError) {
          RollbackOwnTransaction(StartedTransaction);
          throw;
        }
        // Continue moves on, abort raises after the rollback, and retry rewinds. For a last
        // statement spanning 40 to 80 of 80 bytes, retry sets the position from 80 back to 40, so
        // AtScriptEnd is false below and the loop scans it again.
        OnQueryError(*this, E, Action);
        if (Action == TAbortAction::aaAbort) {
          RollbackOwnTransaction(StartedTransaction);
          Abort();
        }
        // Scanned again from where the failed statement began.
        if (Action == TAbortAction::aaRetry) FPosition = FSavedPosition;
      }
      if (AfterExecute) AfterExecute(*this);
      if (AtScriptEnd()) break;
      ParseNextStatement(ParamCheck || IsDesigning());
      // The remaining text may hold no statement; the run then ends with the result it has.
      if (FCurrentStatement.empty()) break;
      // SetPrepared returns at once while a statement is prepared, so without this the finished
      // one would run again in place of the new text.
      Unprepare();
    }
  } catch (...) {
    // An error while rewinding must not hide the one that ended the run.
    try {
      RestartScript(Several);
    } catch (...) {
    }
    throw;
  }
  RestartScript(Several);
  return Result;
}

void TPELDANQuery::Execute() {
  CheckInactive();
  // Held during the whole run, so PrepareStatement takes no hold of its own for the statements in
  // it.
  SetDatabaseFlag(dbfOpened, true);
  try {
    TDataCursor* Result = RunScript();
    // The statement is tested again because an AfterExecute handler may have released it.
    if (Result && FStatement && FStatement->Kind == TStatementKind::skSelect) {
      // Makes CreateCursorHandle give Open the cursor already obtained instead of running the
      // script a second time.
      FExecuting = true;
      FCursor = Result;
      try {
        Open();
      } catch (...) {
        FExecuting = false;
        throw;
      }
      FExecuting = false;
      // The open dataset keeps the dbfOpened hold.
      return;
    }
  } catch (...) {
    FCursor = nullptr;
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
  // With no rows to show, the hold ends. A statement prepared during the run goes with it, while
  // one prepared beforehand under dbfPrepared stays.
  SetDatabaseFlag(dbfOpened, false);
}

TDataCursor* TPELDANQuery::CreateCursorHandle() {
  if (FExecuting) return FCursor;
  return RunScript();
}

// ---- the master

TDataSource* TPELDANQuery::DataSource() const {
  return FDataLink->DataSource();
}

void TPELDANQuery::SetDataSource(TDataSource* Value) {
  // In a circle of links, reopening one dataset would set off the next without end.
  if (IsLinkedTo(Value)) DatabaseError(SCircularDataLink, this);
  FDataLink->SetDataSource(Value);
}

void TPELDANQuery::RefreshParams() {
  DisableControls();
  try {
    TDataSet* Master = DataSource() ? DataSource()->DataSet() : nullptr;
    // While the master is in dsSetKey its fields hold search values rather than a record, so the
    // detail keeps its present rows.
    if (Master && Master->Active() && Master->State() != TDataSetState::dsSetKey) {
      // Reopening runs the script again, and InstallCallbacks then fetches the new master values.
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

void TPELDANQuery::SetParamsFromMaster() {
  TDataSet* Master = DataSource() ? DataSource()->DataSet() : nullptr;
  if (!Master) return;
  Master->FieldDefs().Update();
  for (int I = 0; I < FParams->Count(); ++I) {
    TPELDANParam* P = FParams->Items(I);
    // A bound parameter keeps the value the program gave it. Since the flag is cleared again
    // below, a name used twice is simply assigned twice to the same shared parameter.
    if (P->Bound()) continue;
    P->AssignField(*Master->FieldByName(P->Name()));
    // The next master record supplies a fresh value.
    P->SetBound(false);
  }
}

void TPELDANQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                       std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSet* Master = DataSource() ? DataSource()->DataSet() : nullptr;
  if (!Master) return;
  for (int I = 0; I < FParams->Count(); ++I) {
    const std::string Name = FParams->Items(I)->Name();
    TField* M = Master->FindField(Name);
    // A parameter without a master field is skipped; one without a field in this query still lists
    // its master field.
    if (!M) continue;
    MasterFields.push_back(M);
    if (TField* D = FindField(Name)) DetailFields.push_back(D);
  }
}

// ---- transfers

void TPELDANQuery::ImportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                               const std::vector<std::string>* FieldNames,
                               std::string_view DateFormat, std::string_view TimeFormat,
                               char DecimalSeparator) {
  // The transfers work on FCursor directly, so the query must be open.
  CheckActive();
  ImportFromFile(*FCursor, FileName, Delimiter, WithHeaders, FieldNames, DateFormat, TimeFormat,
                 DecimalSeparator);
}

void TPELDANQuery::ExportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                               const std::vector<std::string>* FieldNames,
                               std::string_view DateFormat, std::string_view TimeFormat,
                               char DecimalSeparator) {
  CheckActive();
  ExportToFile(*FCursor, FileName, Delimiter, WithHeaders, FieldNames, DateFormat, TimeFormat,
               DecimalSeparator);
}

void TPELDANQuery::LoadFromStream(TStream& Stream) {
  CheckActive();
  LoadRecordsFromStream(*FCursor, Stream);
}

void TPELDANQuery::SaveToStream(TStream& Stream) {
  CheckActive();
  SaveRecordsToStream(*FCursor, Stream);
}

// ---- provider support

std::string TPELDANQuery::ProviderGetTableName() const {
  // Works on the whole script, not on the statement the scan stands on.
  return GetTableNameFromSQL(FSQL->Text());
}

void TPELDANQuery::ProviderSetCommandText(std::string_view Text) {
  // An empty text keeps the present script.
  if (!Text.empty()) SetSQL(Text);
}

std::unique_ptr<TIndexDef> TPELDANQuery::ProviderGetDefaultOrder() {
  return GetIndexForOrderBy(FSQL->Text(), *this);
}

const TPELDANParams& TPELDANQuery::ProviderGetParams() {
  // The provider gets a copy, so later changes to FParams do not reach it until it asks again.
  FProviderParams->Assign(*FParams);
  return *FProviderParams;
}

void TPELDANQuery::ProviderSetParams(const TPELDANParams& Value) {
  // An empty collection leaves the present parameters alone. The query is closed either way, so
  // the next opening runs with the values then in force.
  if (Value.Count() > 0) FParams->Assign(Value);
  Close();
}

}  // namespace peldan
