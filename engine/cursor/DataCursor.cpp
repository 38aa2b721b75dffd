#include "engine/cursor/DataCursor.h"

#include <cstring>
#include <exception>

#include "engine/cursor/AdvisedError.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace peldan {

TDataCursor::TDataCursor(TDataDirectory* Folder) : Directory(Folder) {}

TDataCursor* TDataCursor::Create(TDataDirectory* Folder, bool DeferRemote) {
  if (!Folder) throw EDatabaseError("A cursor needs a database folder");
  std::unique_ptr<TDataCursor> Cursor(new TDataCursor(Folder));
  if (Cursor->IsRemote() && !DeferRemote) Cursor->Remote().CreateCursor(*Cursor);
  TDataCursor* Result = Cursor.get();
  Folder->AddCursor(std::move(Cursor));
  return Result;
}

void TDataCursor::Destroy(TDataCursor* Cursor) {
  if (!Cursor || !IsValid(Cursor)) return;
  std::unique_ptr<TDirectoryCursor> Owner = Cursor->Directory->RemoveCursor(Cursor);
  // Not registered: the folder is freeing its cursors itself.
  if (!Owner) return;
  // A failed close is raised to the caller; Owner frees the object either way.
  Cursor->FreeCursor();
}

TDataCursor::~TDataCursor() {
  Retire();
  try {
    FreeCursor();
  } catch (...) {
    // The folder (or Destroy) already reported what failed; a destructor cannot.
  }
}

void TDataCursor::FreeCursor() {
  if (IsRemote()) {
    // Closing and freeing always complete locally: the server's answer does not matter, and a
    // cursor without a server handle has nothing there to free. A statement's result cursor is
    // freed on the server with its statement.
    try {
      Close(true);
    } catch (...) {
    }
    if (RemoteHandle != 0 && (FRemote || GetCursorRemoteFactory())) {
      if (!QueryResult) {
        try {
          Remote().FreeCursor(*this);
        } catch (...) {
        }
      }
    }
    FRemote.reset();
    Active = false;
    RemoteHandle = 0;
    RecordBlock.clear();
  } else {
    Close(true);
    KeyList.clear();
  }
  Filters.clear();
  ExactFilter = nullptr;
  OpenBlobs.clear();
  StopWords.Clear();
}

// ---- session and remote side ----

uint16_t TDataCursor::GetProgressStep() const {
  const TDataSession* S = GetSession();
  return S ? S->GetProgressStep() : 100;
}

TCursorRemote& TDataCursor::Remote() {
  if (!FRemote) {
    const TCursorRemoteFactory& Factory = GetCursorRemoteFactory();
    if (!Factory) {
      const TDataSession* S = GetSession();
      const std::string Server = S ? S->GetRemoteServerName() : std::string();
      GetEngine().RaiseError(PELDAN_REMOTECOMMLOST, TErrorArgs{.Server = Server});
    }
    FRemote = Factory(*this);
    if (!FRemote) GetEngine().RaiseError(PELDAN_REMOTECOMMLOST);
  }
  return *FRemote;
}

// ---- names and errors ----

std::string TDataCursor::ShortenName(std::string_view Name) const {
  return Directory->TableKey(std::string(Name));
}

void TDataCursor::SetTableName(std::string_view Name) {
  if (Active) RaiseError(PELDAN_TABLEOPEN);
  if (Name == TableName) return;
  TableName = ShortenName(Name);
}

void TDataCursor::SetFileName(std::string_view Name) {
  FileName = Name.empty() ? std::string() : ShortenName(Name);
}

std::string TDataCursor::GetDisplayName() const {
  return FileName.empty() ? TableName : FileName;
}

std::string TDataCursor::GetDatabaseName() const {
  return Directory ? Directory->GetDatabaseName() : std::string();
}

void TDataCursor::RaiseError(uint16_t Code, std::string_view Field, std::string_view Index) const {
  const std::string Database = GetDatabaseName();
  const std::string Table = GetDisplayName();
  GetEngine().RaiseError(
      Code, TErrorArgs{.Database = Database, .Table = Table, .Field = Field, .Index = Index});
}

void TDataCursor::CheckResult(uint16_t Code) const {
  if (Code != PELDAN_NONE) RaiseError(Code);
}

// ---- opening and closing ----

void TDataCursor::Open(bool ReplyPending, bool TableAttached) {
  if (Active) return;
  FieldDefs.clear();
  ActiveIndex = NoIndexSelected;
  if (!TableAttached) {
    Table =
        Directory->OpenTable(TableName, FileName, Exclusive, Temporary, QueryResult,
                             QueryResultShared, ReuseOpenTable, !(OpenForRepair || OpenForAlter));
  } else {
    RequireTable();
  }
  Active = true;
  try {
    // A remote table object holds only what the server sends: the remote side reads it from the
    // open reply and finishes the open through OpenRemote.
    if (IsRemote())
      Remote().Open(*this, ReplyPending, TableAttached);
    else
      OpenLocal();
  } catch (...) {
    // The open error is the one that counts; the cursor ends closed and usable.
    try {
      Close(true);
    } catch (...) {
    }
    throw;
  }
}

// The storage layer has no private-table mark yet; until it does no table is private.
static bool TablePrivateMark(const TDataTable&) {
  return false;
}

void TDataCursor::RefuseTableAwaitingRepair() const {
  if (!Table || IsRemote() || OpenForRepair || OpenForAlter ||
      !Table->DataFile().PendingCut().Pending)
    return;
  // The indexes still lead to records a crash took off the data file's end: any read or write
  // by them would go astray. The repair rebuilds them and names what was lost.
  const std::string Table = GetDisplayName();
  RaiseAdvisedError(PELDAN_HEADERCORRUPT, GetDatabaseName(), Table,
                    "records a crash cut off the end of its data file are still in its indexes; "
                    "repair the table (REPAIR TABLE " +
                        Table + ")");
}

void TDataCursor::RefuseChangedLayout() const {
  if (!Table || IsRemote() || Table->LayoutGeneration() == LayoutGeneration) return;
  const std::string Table = GetDisplayName();
  RaiseAdvisedError(PELDAN_KEYORRECDELETED, GetDatabaseName(), Table,
                    "the structure of the table '" + Table +
                        "' was changed by another process since it was opened here; open it again");
}

void TDataCursor::OpenLocal() {
  RefuseTableAwaitingRepair();
  LayoutGeneration = Table->LayoutGeneration();
  if (Directory->ReadOnlyFolder || Table->ReadOnly) ReadOnly = true;
  PrivateTable = TablePrivateMark(*Table);
  if (PrivateTable) ReadOnly = true;
  LocaleID = Table->GetDataHeader().LocaleID;
  SortTable = GetEngine().GetLocaleSortTable(LocaleID);
  FieldCount = Table->GetFieldCount();
  RecordSize = Table->GetRecordSize();
  StoreChangeCounters();
  LoadFieldDefinitions();
  CurrentRecord = NewRecordBuffer();
  EditRecord = NewRecordBuffer();
  ScratchRecord = NewRecordBuffer();
  HashRecord = NewRecordBuffer();
  if (OpenForRepair) UsableIndexPageSizeForRepair();
  CurrentPage = NewIndexPage();
  PendingLeaf.Page = 0;
  PageEntry = 1;
  RecordNumber = 1;
  RangeFirst = 1;
  RangeLast = Table->GetRecordCount();
  RangeActive = false;
  ZeroRangeKeys();
  FiltersActive = false;
  VisibleCount = 0;
  KeyListPosition = 0;
  Bof = false;
  Eof = false;
  if (!OpenForRepair) {
    SelectIndex(QueryResultShared ? NaturalOrderIndex : 0);
    if (Table->IndexRecreated() && !ReadOnly) RecreateIndexFile();
    RecomputeBitmaps();
    // Where SetToBegin stands, but the first record is read alone: what follows an open is as
    // often a find elsewhere as a walk from the start, and a walk reads ahead from its first
    // miss.
    ReadOperation([&] {
      GotoFirstIndexPosition();
      RefreshCurrentRecord(0);
      VerifyCurrentRecord(1);
      SkipIndexKeys(-1);
      RefreshCurrentRecord(2);
      VerifyCurrentRecord(2);
    });
  }
}

void TDataCursor::OpenRemote(uint8_t IndexNo) {
  if (Directory->ReadOnlyFolder || Table->ReadOnly) ReadOnly = true;
  PrivateTable = TablePrivateMark(*Table);
  if (PrivateTable) ReadOnly = true;
  LocaleID = Table->GetDataHeader().LocaleID;
  SortTable = GetEngine().GetLocaleSortTable(LocaleID);
  FieldCount = Table->GetFieldCount();
  RecordSize = Table->GetRecordSize();
  LoadFieldDefinitions();
  CurrentRecord = NewRecordBuffer();
  EditRecord = NewRecordBuffer();
  ScratchRecord = NewRecordBuffer();
  HashRecord = NewRecordBuffer();
  FiltersActive = false;
  RangeActive = false;
  // An index the table does not have would leave the key layout undefined.
  if (IndexNo != NaturalOrderIndex && IndexNo > Table->GetIndexCount())
    RaiseError(PELDAN_HEADERCORRUPT);
  SelectIndex(IndexNo);
}

void TDataCursor::Close(bool Release) {
  if (!Active) return;
  std::exception_ptr Failure;
  try {
    FreeCacheCursor();
  } catch (...) {
    Failure = std::current_exception();
  }
  if (IsRemote()) {
    // The server's answer does not matter: the cursor closes here all the same.
    try {
      Remote().Close(*this, Release);
    } catch (...) {
    }
    TextParamsChanged = false;
    TextParamsLoaded = false;
    CloseLocal();
    CloseTableAndDefinitions(Release, Failure);
    return;
  }
  try {
    WriteTextIndexParams();
  } catch (...) {
    Failure = std::current_exception();
  }
  TextParamsChanged = false;
  TextParamsLoaded = false;
  try {
    ReleaseCursorLocks();
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  CloseLocal();
  CloseTableAndDefinitions(Release, Failure);
}

void TDataCursor::CloseTableAndDefinitions(bool Release, std::exception_ptr Failure) {
  if (Table) {
    try {
      Directory->CloseTable(Table, Release, QueryResult, QueryResultShared, ReuseOpenTable);
    } catch (...) {
      // The cursor is closed all the same; the folder frees what the table still holds.
      if (!Failure) Failure = std::current_exception();
    }
    Table = nullptr;
  }
  LocaleID = 0;
  ClearDefinitionState();
  StepProgressCallback = nullptr;
  LogCallback = nullptr;
  ProgressCallback = nullptr;
  DataLostCallback = nullptr;
  Active = false;
  if (Failure) std::rethrow_exception(Failure);
}

void TDataCursor::CloseLocal() {
  OpenBlobs.clear();
  Filters.clear();
  ExactFilter = nullptr;
  FiltersActive = false;
  ClearKeyList();
  RangeActive = false;
  ZeroRangeKeys();
  CurrentRecord.reset();
  EditRecord.reset();
  ScratchRecord.reset();
  HashRecord.reset();
  CurrentPage.reset();
  FSearchLeaf.reset();
  PendingLeaf.Page = 0;
  PageEntry = 0;
  RecordNumber = 0;
  RangeFirst = 0;
  RangeLast = 0;
  VisibleCount = 0;
  Bof = false;
  Eof = false;
  TriggerRecord.reset();
  RecordWrapper.reset();
}

void TDataCursor::ClearDefinitionState() {
  FreeFieldDefinitions();
  FieldCount = 0;
  RecordSize = 0;
  HasConstraints = false;
  HasDefaults = false;
  HasComputedFields = false;
  HasAutoInc = false;
}

// ---- change detection ----

bool TDataCursor::TableChanged() const {
  if (!Table || Exclusive || PrivateTable) return false;
  return Table->GetDataChangeCount() != DataChangeCount ||
         Table->GetIndexChangeCount() != IndexChangeCount ||
         Table->GetBlobChangeCount() != BlobChangeCount || Table->ReopenCount() != ReopenCount;
}

void TDataCursor::StoreChangeCounters() {
  if (!Table) return;
  DataChangeCount = Table->GetDataChangeCount();
  IndexChangeCount = Table->GetIndexChangeCount();
  BlobChangeCount = Table->GetBlobChangeCount();
  ReopenCount = Table->ReopenCount();
}

void TDataCursor::CheckForChanges() {
  if (NoChangeDetection || !TableChanged()) return;
  RefuseTableAwaitingRepair();
  RefuseChangedLayout();
  StoreChangeCounters();
  RecomputeBitmaps();
  Reposition();
}

// A cursor open before another process's open (or this table's reopen after a dropped share)
// cut the table meets the cut here, as a new cursor meets it at its open.
void TDataCursor::Resynchronize() {
  RefuseTableAwaitingRepair();
  RefuseChangedLayout();
  StoreChangeCounters();
  RecomputeBitmaps();
  Reposition();
}

void TDataCursor::ResynchronizeToBegin() {
  RefuseTableAwaitingRepair();
  RefuseChangedLayout();
  StoreChangeCounters();
  RecomputeBitmaps();
  SetToBegin();
}

void TDataCursor::Refresh() {
  if (IsRemote()) return Remote().Refresh(*this);
  if (!Active || !Table) return;
  // One strict pass whatever the session says: the read lock makes the table re-read its
  // headers when another writer changed them.
  const bool Changed = Table->AcquireReadLock();
  try {
    if (Changed || TableChanged()) Resynchronize();
  } catch (...) {
    Table->ReleaseReadLock();
    throw;
  }
  Table->ReleaseReadLock();
}

// ---- guards ----

void TDataCursor::RequireClosed() const {
  if (Active) RaiseError(PELDAN_TABLEOPEN);
}

void TDataCursor::RequireExclusive() const {
  if (!Exclusive) RaiseError(PELDAN_NEEDEXCLACCESS);
}

void TDataCursor::RequireWritable() const {
  if (ReadOnly) RaiseError(PELDAN_OSEACCES);
}

void TDataCursor::CommitPendingWork() {
  if (QueryResult && !QueryResultShared) return;
  Directory->CommitPendingTransaction();
}

}  // namespace peldan
