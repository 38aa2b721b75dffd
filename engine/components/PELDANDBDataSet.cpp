/*
 * Ties a dataset to a database found by session and database name, and adds provider transactions
 * and bulk transfers of records. FDatabaseFlags records the reasons for holding the database: the
 * first reason opens and registers with it, and clearing the last gives it back. Opening the
 * cursor and provider work each use their own flag, so one can end without taking the database
 * from the other. Transfers run on a cursor passed in by the caller, report progress through a
 * temporary callback, and bring an open dataset back in line with the cursor afterwards.
 */
#include "engine/components/PELDANDBDataSet.h"

#include <algorithm>

#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANSession.h"
#include "engine/components/Stream.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataFile.h"

namespace peldan {

namespace {

// Turns a missing engine into an exception, so callers can use the result without a null check.
TPELDANEngine& Engine() {
  TPELDANEngine* E = EngineInstance();
  if (!E) throw std::logic_error("The component layer is not initialised");
  return *E;
}

}  // namespace

TPELDANDBDataSet::~TPELDANDBDataSet() {
  // The subclass closed the dataset; a cursor it left behind goes before its folder may.
  try {
    DestroyCursorHandle();
  } catch (...) {
  }
  FCursor = nullptr;
  // Any reason left still holds the database.
  for (int Flag = 0; Flag < 16; ++Flag) {
    try {
      SetDatabaseFlag(Flag, false);
    } catch (...) {
    }
  }
}

void TPELDANDBDataSet::OpenCursor(bool InfoQuery) {
  // The database must be held before the inherited method creates a cursor in it.
  SetDatabaseFlag(dbfOpened, true);
  try {
    TPELDANDataSet::OpenCursor(InfoQuery);
  } catch (...) {
    // Without a cursor nothing closes it again: the reference goes back here.
    if (!IsCursorOpen()) SetDatabaseFlag(dbfOpened, false);
    throw;
  }
}

void TPELDANDBDataSet::CloseCursor() {
  try {
    TPELDANDataSet::CloseCursor();
  } catch (...) {
    // The reference goes back even when closing fails; otherwise the database would stay held with
    // nothing left to release it.
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
  SetDatabaseFlag(dbfOpened, false);
}

void TPELDANDBDataSet::CloseForDisconnect() {
  Close();
}

void TPELDANDBDataSet::DatabaseDisconnecting() {
  // The database drops every reference itself once its datasets are closed; giving ours back
  // now could free a temporary database in the middle of its own disconnect.
  FDisconnecting = true;
  try {
    CloseForDisconnect();
  } catch (...) {
    FDisconnecting = false;
    throw;
  }
  FDisconnecting = false;
  if (FDatabase) {
    // Normally closing has already cleared the last flag and FDatabase with it. This covers a
    // database still held for another reason, such as a provider transaction.
    FDatabase->UnRegisterClient(this);
    FDatabase = nullptr;
  }
  FDatabaseFlags = 0;
}

// Returns the flag's previous value, so a caller can restore it and release only what it took
// itself. Setting a flag twice is not counted: one clear undoes it.
bool TPELDANDBDataSet::SetDatabaseFlag(int Flag, bool Value) {
  // The flags live in 16 bits, so a number outside 0 to 15 has no bit and is ignored.
  if (Flag < 0 || Flag >= 16) return false;
  const uint16_t Bit = uint16_t(1u << Flag);
  const bool Previous = (FDatabaseFlags & Bit) != 0;
  if (Value == Previous) return Previous;
  if (Value) {
    if (FDatabaseFlags == 0) {
      // Linking comes before the open, so that a database known only to the default session can be
      // found under this dataset's session.
      EnsureDatabaseLinked();
      TPELDANSession* S = Engine().GetSession(FSessionName);
      FDatabase = S->OpenDatabase(FDatabaseName);
      FDatabase->RegisterClient(this, [this](TCustomConnection&, bool Connecting) {
        if (!Connecting) DatabaseDisconnecting();
      });
    }
    // Set last, so a failed open leaves the flag clear and the next attempt starts afresh.
    FDatabaseFlags |= Bit;
  } else {
    FDatabaseFlags &= uint16_t(~Bit);
    if (FDatabaseFlags == 0 && FDatabase) {
      TPELDANDatabase* D = FDatabase;
      // The member is emptied before the calls below, so code they reach no longer sees a database
      // that is being given back. The local D keeps the pointer for them.
      FDatabase = nullptr;
      D->UnRegisterClient(this);
      if (TPELDANSession* S = D->Session(); S && !FDisconnecting) S->CloseDatabase(D);
    }
  }
  return Previous;
}

// Does something only when the named session exists, does not know the database, and is not the
// default session. The default session's database of that name is then asked to link itself.
void TPELDANDBDataSet::EnsureDatabaseLinked() {
  if (FDatabaseName.empty() || FSessionName.empty()) return;
  TPELDANSession* S = Engine().FindSession(FSessionName);
  if (!S || S->FindNamedDatabase(FDatabaseName)) return;
  TPELDANSession* Default = GetDefaultSession();
  if (!Default || Default == S) return;
  if (TPELDANDatabase* D = Default->FindNamedDatabase(FDatabaseName)) D->LinkSession(true);
}

void TPELDANDBDataSet::SetDatabaseName(std::string_view Value) {
  std::string S(Value);
  // Names are compared and stored with forward slashes, so setting "data\main" when "data/main" is
  // already stored changes nothing and raises no error on an open dataset.
  std::replace(S.begin(), S.end(), '\\', '/');
  if (S == FDatabaseName) return;
  CheckInactive();
  Unprepare();
  // Closing and unpreparing do not clear a provider flag, so the old database can still be held at
  // this point.
  if (FDatabase) DatabaseError(SDatabaseOpen, this);
  FDatabaseName = S;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TPELDANDBDataSet::SetSessionName(std::string_view Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  Unprepare();
  FSessionName = Value;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

bool TPELDANDBDataSet::ProviderInTransaction() const {
  TPELDANSession* S = Engine().GetSession(FSessionName);
  // Only looks the database up by name; it neither opens it nor sets a flag, so asking has no
  // effect on the references.
  TPELDANDatabase* D = S->FindNamedDatabase(FDatabaseName);
  return D && D->InTransaction();
}

void TPELDANDBDataSet::ProviderStartTransaction() {
  // On success the flag stays set until ProviderEndTransaction, which keeps the database open for
  // the whole transaction. On failure it returns to its earlier value.
  const bool Held = SetDatabaseFlag(dbfProvider, true);
  try {
    FDatabase->StartTransaction();
  } catch (...) {
    SetDatabaseFlag(dbfProvider, Held);
    throw;
  }
}

void TPELDANDBDataSet::ProviderEndTransaction(bool Commit) {
  if (FDatabase) {
    try {
      FDatabase->EndTransaction(Commit, true);
    } catch (...) {
      // The provider's hold ends even when the commit or rollback fails; the caller gets the
      // exception.
      SetDatabaseFlag(dbfProvider, false);
      throw;
    }
  }
  SetDatabaseFlag(dbfProvider, false);
}

uint32_t TPELDANDBDataSet::ProviderExecuteStatement(std::string_view SQL,
                                                    const TPELDANParams* Params,
                                                    std::unique_ptr<TPELDANQuery>* ResultSet) {
  // Within a provider transaction the flag is already set and stays set afterwards. Outside one,
  // the database is held just for this statement.
  const bool Held = SetDatabaseFlag(dbfProvider, true);
  uint32_t Rows = 0;
  try {
    std::unique_ptr<TPELDANParams> Copy;
    if (Params && Params->Count() > 0) {
      // Execute works on a copy, so the caller's constant parameters are not touched. With no
      // parameters it receives null.
      Copy = std::make_unique<TPELDANParams>(this);
      Copy->Assign(*Params);
    }
    TPELDANQuery* Query = nullptr;
    if (ResultSet) {
      *ResultSet = std::make_unique<TPELDANQuery>(nullptr);
      Query = ResultSet->get();
    }
    Rows = FDatabase->Execute(SQL, Copy.get(), Query);
  } catch (...) {
    SetDatabaseFlag(dbfProvider, Held);
    throw;
  }
  SetDatabaseFlag(dbfProvider, Held);
  return Rows;
}

// ---- delimited text and streams

namespace {

// The engine takes the formats as short strings.
std::string_view ShortText(std::string_view S) { return S.substr(0, std::min<size_t>(S.size(), 255)); }

// Copies of the definitions to transfer, so that the cursor may reload its own meanwhile.
std::vector<TFieldDefinition> TransferFields(TDataCursor& Cursor, bool WithHeaders,
                                             const std::vector<std::string>* FieldNames) {
  std::vector<TFieldDefinition> Defs;
  // With headers the list stays empty, and the import passes a count of 0 and a null pointer.
  if (WithHeaders) return Defs;
  if (!FieldNames) {
    const uint16_t Count = Cursor.GetFieldCount();
    Defs.reserve(Count);
    // The cursor numbers its fields from 1, so the loop includes Count.
    for (uint16_t N = 1; N <= Count; ++N) Defs.push_back(*Cursor.GetFieldDefinition(N));
  } else {
    Defs.reserve(FieldNames->size());
    // A missing name raises the engine's 9985 before anything is read or written.
    for (const std::string& Name : *FieldNames) Defs.push_back(*Cursor.FindFieldDefinition(Name));
  }
  // Fields past the first 1023 are dropped without an error.
  if (Defs.size() > 1023) Defs.resize(1023);
  return Defs;
}

// The progress callback captures the dataset: it must not outlive the transfer.
class TProgressScope {
 public:
  TProgressScope(TDataCursor& Cursor, bool Wanted, std::function<bool(uint16_t)> Report)
      : FCursor(Cursor) {
    // Without a handler no callback is installed, which spares the cursor the calls.
    if (Wanted) FCursor.SetProgressCallback([R = std::move(Report)](uint16_t P) { R(P); });
  }
  // Runs on a normal end and on an exception alike, so the cursor is never left with a callback
  // into the dataset. Any callback set earlier is cleared, not restored.
  ~TProgressScope() { FCursor.SetProgressCallback(nullptr); }
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;

 private:
  TDataCursor& FCursor;
};

}  // namespace

void TPELDANDBDataSet::ImportFromFile(TDataCursor& Cursor, std::string_view FileName,
                                      char Delimiter, bool WithHeaders,
                                      const std::vector<std::string>* FieldNames,
                                      std::string_view DateFormat, std::string_view TimeFormat,
                                      char DecimalSeparator) {
  // Pending edits are settled before the cursor is used for the transfer.
  if (Active()) CheckBrowseMode();
  const std::vector<TFieldDefinition> Defs = TransferFields(Cursor, WithHeaders, FieldNames);
  {
    TProgressScope P(Cursor, static_cast<bool>(OnImportProgress),
                     [this](uint16_t Percent) { return DoImportProgress(Percent); });
    Cursor.ImportTable(FileName, Delimiter, static_cast<uint16_t>(Defs.size()),
                       Defs.empty() ? nullptr : Defs.data(), ShortText(DateFormat),
                       ShortText(TimeFormat), DecimalSeparator, WithHeaders);
  }
  // The import ran on the cursor behind the dataset's back, so an open dataset is positioned again
  // and its records are fetched anew.
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
    Resync(false, false);
  }
}

void TPELDANDBDataSet::ExportToFile(TDataCursor& Cursor, std::string_view FileName,
                                    char Delimiter, bool WithHeaders,
                                    const std::vector<std::string>* FieldNames,
                                    std::string_view DateFormat, std::string_view TimeFormat,
                                    char DecimalSeparator) {
  if (Active()) CheckBrowseMode();
  // An export always names its fields; WithHeaders only writes the first line.
  const std::vector<TFieldDefinition> Defs = TransferFields(Cursor, false, FieldNames);
  {
    TProgressScope P(Cursor, static_cast<bool>(OnExportProgress),
                     [this](uint16_t Percent) { return DoExportProgress(Percent); });
    Cursor.ExportTable(FileName, Delimiter, static_cast<uint16_t>(Defs.size()),
                       Defs.empty() ? nullptr : Defs.data(), ShortText(DateFormat),
                       ShortText(TimeFormat), DecimalSeparator, WithHeaders);
  }
  // An export reads records without changing them, so the position is restored but there is no
  // Resync as after an import.
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
  }
}

void TPELDANDBDataSet::LoadRecordsFromStream(TDataCursor& Cursor, TStream& Stream) {
  if (Active()) CheckBrowseMode();
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::max<int64_t>(Stream.Size(), 0)));
  Stream.SetPosition(0);
  // The whole stream is in memory before the cursor is involved, so a read error leaves the table
  // as it was.
  if (!Buffer.empty()) Stream.ReadBuffer(Buffer.data(), static_cast<int64_t>(Buffer.size()));
  {
    TProgressScope P(Cursor, static_cast<bool>(OnLoadFromStreamProgress),
                     [this](uint16_t Percent) { return DoLoadFromStreamProgress(Percent); });
    Cursor.LoadFromStream(Buffer.data(), static_cast<int64_t>(Buffer.size()),
                          TDataCursor::StreamPlain);
  }
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
    Resync(false, false);
  }
}

void TPELDANDBDataSet::SaveRecordsToStream(TDataCursor& Cursor, TStream& Stream) {
  if (Active()) CheckBrowseMode();
  std::vector<uint8_t> Buffer;
  {
    TProgressScope P(Cursor, static_cast<bool>(OnSaveToStreamProgress),
                     [this](uint16_t Percent) { return DoSaveToStreamProgress(Percent); });
    Cursor.SaveToStream(Buffer, TDataCursor::StreamPlain);
  }
  // The target is emptied only after the cursor has delivered everything, so a failed save leaves
  // its old content alone.
  Stream.SetSize(0);
  Stream.SetPosition(0);
  if (!Buffer.empty()) Stream.WriteBuffer(Buffer.data(), static_cast<int64_t>(Buffer.size()));
  if (Active()) UpdateCursorPos();
}

}  // namespace peldan
