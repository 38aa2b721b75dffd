#include "engine/storage/DataDirectory.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "engine/storage/BaseFile.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/FolderCommit.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/support/OS.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// Moves Item's owner out of List; nullptr when List does not hold it. Sought from the end:
// what was added last mostly goes first, and its erase then moves nothing.
template <class T>
std::unique_ptr<T> TakeOut(std::vector<std::unique_ptr<T>>& List, T* Item) {
  const auto It = std::find_if(List.rbegin(), List.rend(),
                               [Item](const std::unique_ptr<T>& P) { return P.get() == Item; });
  if (It == List.rend()) return nullptr;
  std::unique_ptr<T> Out = std::move(*It);
  List.erase(std::next(It).base());
  return Out;
}

}  // namespace

TDataDirectory::TDataDirectory(TDataSession* Session, const std::string& Path,
                               const std::string& Name)
    : FSession(Session) {
  DatabaseName = Name.substr(0, std::min(Name.size(), MaxDatabaseNameLength));
  InMemory = IsInMemoryDatabase(DatabaseName) || IsInMemoryDatabase(Path);
  // An in-memory folder with a private key (a server's client) keeps its files under it.
  FPath = !InMemory                                  ? AddTrailingBackslash(Path)
          : Path.empty() || IsInMemoryDatabase(Path) ? std::string()
                                                     : AddTrailingBackslash(Path);
  FolderPath = InMemory ? std::string(InMemoryFolderText) : FPath;
  FLocks = std::make_unique<TDataDirectoryLocks>(this);
  FLocks->Open();
  ReadOnlyFolder = FLocks->Disabled;
  // A table a killed process was replacing is whole again before anybody lists or opens it.
  FinishInterruptedReplacements();
}

TDataDirectory::TDataDirectory(TDataSession* Session, const std::string& Name, uint32_t Handle,
                               bool ReadOnly, std::unique_ptr<TDirectoryRemote> Remote)
    : RemoteHandle(Handle), FSession(Session), FRemote(std::move(Remote)) {
  DatabaseName = Name.substr(0, std::min(Name.size(), MaxDatabaseNameLength));
  InMemory = IsInMemoryDatabase(DatabaseName);
  FolderPath = DatabaseName;
  TSessionFolder::Remote = true;
  ReadOnlyFolder = ReadOnly;
}

TDataDirectory::~TDataDirectory() {
  Retire();
  // A destructor cannot raise: what fails here is reported and the teardown goes on. The
  // transaction of a remote folder is the server's, which ends it with the database.
  if (!FRemote) {
    try {
      Rollback();
    } catch (...) {
      GetEngine().NoteUnraisedError("rolling back the folder " + FPath);
    }
  }
  for (auto& S : FStatements) {
    try {
      S->FreeResources();
    } catch (...) {
      GetEngine().NoteUnraisedError("freeing a statement of the folder " + FPath);
    }
  }
  for (auto& C : FCursors) {
    try {
      C->FreeCursor();
    } catch (...) {
      GetEngine().NoteUnraisedError("freeing a cursor of the folder " + FPath);
    }
  }
  FFreeing = true;
  while (!FStatements.empty()) FStatements.pop_back();
  while (!FCursors.empty()) FCursors.pop_back();
  FTransactionTables.clear();
  while (!FTables.empty()) FTables.pop_back();
  FLocks.reset();
}

std::string TDataDirectory::GetDatabaseName() const {
  // A server's client knows its databases by name, never by the server's folders.
  if (IsInMemory() || FRemote || (FSession && FSession->IsServerSession())) return DatabaseName;
  return FPath;
}

bool TDataDirectory::IsInMemory() const {
  return InMemory;
}

void InstallDataDirectories() {
  TDataSession::SetFolderFactory([](TDataSession& Session, const std::string& Name,
                                    const std::string& Folder,
                                    bool) -> std::unique_ptr<TSessionFolder> {
    return std::make_unique<TDataDirectory>(&Session, Folder, Name);
  });
}

void TDataDirectory::Raise(uint16_t Code, const std::string& Table) const {
  const std::string Database = GetDatabaseName();
  GetEngine().RaiseError(Code, TErrorArgs{.Database = Database, .Table = Table});
}

// ---- cursors and statements ----

void TDataDirectory::AddCursor(std::unique_ptr<TDirectoryCursor> Cursor) {
  if (Cursor) FCursors.push_back(std::move(Cursor));
}

std::unique_ptr<TDirectoryCursor> TDataDirectory::RemoveCursor(TDirectoryCursor* Cursor) {
  return FFreeing ? nullptr : TakeOut(FCursors, Cursor);
}

void TDataDirectory::AddStatement(std::unique_ptr<TDirectoryStatement> Statement) {
  if (Statement) FStatements.push_back(std::move(Statement));
}

std::unique_ptr<TDirectoryStatement> TDataDirectory::RemoveStatement(
    TDirectoryStatement* Statement) {
  return FFreeing ? nullptr : TakeOut(FStatements, Statement);
}

void TDataDirectory::SetCallbackData(void* Data) {
  if (FOnProgress.Code) FOnProgress.Data = Data;
  for (auto& C : FCursors) C->SetCallbackData(Data);
  for (auto& S : FStatements) S->SetCallbackOwner(Data);
}

// ---- names ----

std::string TDataDirectory::TableKey(const std::string& Name, bool Temporary) const {
  const TDataEngine& E = GetEngine();
  std::string Key = ExtractFileBaseName(
      NormalizePathSlashes(Name), Temporary ? E.TableDataTempExtension : E.TableDataExtension);
  if (Key.size() > MaxTableNameLength) Key.resize(MaxTableNameLength);
  return Key;
}

void TDataDirectory::GetTableNames(std::vector<std::string>& List, bool /*Wide*/) {
  const std::string& Ext = GetEngine().TableDataExtension;
  List.clear();
  if (FRemote) return FRemote->GetTableNames(*this, List);
  if (IsInMemory()) {
    for (const std::string& Full : GetFileTable().MemoryFileNames()) {
      if (Full.size() <= FPath.size() || Full.compare(0, FPath.size(), FPath) != 0) continue;
      const std::string Name = Full.substr(FPath.size());
      if (Name.size() > Ext.size() &&
          SameFileName(std::string_view(Name).substr(Name.size() - Ext.size()), Ext) &&
          Name.find('/') == std::string::npos)
        List.push_back(Name.substr(0, Name.size() - Ext.size()));
    }
    std::sort(List.begin(), List.end(), [](const std::string& A, const std::string& B) {
      return CompareFileNames(A, B) < 0;
    });
    return;
  }
  // A table a killed process was replacing is listed under its name again.
  FinishInterruptedReplacements();
  ListFileNames(List, FPath + "*" + Ext, false);
}

std::vector<std::string> TDataDirectory::LockTableNames() {
  std::vector<std::string> Names;
  // Asked while the lock file is being locked: the listing alone, nothing completed.
  if (IsInMemory())
    GetTableNames(Names);
  else
    ListFileNames(Names, FPath + "*" + GetEngine().TableDataExtension, false);
  return Names;
}

bool TDataDirectory::TableExists(const std::string& Name, bool OpenOnly, bool Temporary) {
  const std::string Key = TableKey(Name, Temporary);
  if (FindOpenTable(Key)) return true;
  if (OpenOnly) return false;
  if (FRemote) return FRemote->TableExists(*this, Key);
  // Under way in another process, or left to complete: the table is there, in some files.
  try {
    FinishInterruptedReplacement(Key);
  } catch (const EPELDANEngineError& E) {
    if (E.ErrorCode != PELDAN_OSEACCES)
      GetEngine().NoteUnraisedError("completing the replacement of " + Key);
  } catch (const std::exception&) {
    GetEngine().NoteUnraisedError("completing the replacement of " + Key);
  }
  if (ReplacementPending(Key)) return true;
  const TDataEngine& E = GetEngine();
  TEngineFile F(IsInMemory());
  F.FileName = FPath + Key + (Temporary ? E.TableDataTempExtension : E.TableDataExtension);
  return F.FileExists();
}

std::string TDataDirectory::GetTempTableName() {
  const std::string Thread = std::to_string(CurrentThreadId()).substr(0, 5);
  for (uint32_t Counter = 0;; ++Counter) {
    const std::string Name =
        Thread + std::to_string(Counter % 65536) + GetEngine().TableDataExtension;
    if (!TableExists(Name, false, true) || Counter >= 65535) return Name;
  }
}

size_t TDataDirectory::FindPlace(const std::string& Key, bool& Found) const {
  size_t Low = 0, High = FTables.size();
  while (Low < High) {
    const size_t Mid = (Low + High) / 2;
    const int C = CompareFileNames(FTables[Mid]->GetTableName(), Key);
    if (C == 0) {
      Found = true;
      return Mid;
    }
    if (C < 0)
      Low = Mid + 1;
    else
      High = Mid;
  }
  Found = false;
  return Low;
}

TDataTable* TDataDirectory::FindOpenTable(const std::string& Name) const {
  bool Found;
  const size_t Place = FindPlace(TableKey(Name), Found);
  return Found ? FTables[Place].get() : nullptr;
}

void TDataDirectory::Insert(std::unique_ptr<TDataTable> Table) {
  bool Found;
  const size_t Place = FindPlace(Table->GetTableName(), Found);
  FTables.insert(FTables.begin() + std::ptrdiff_t(Place), std::move(Table));
}

std::unique_ptr<TDataTable> TDataDirectory::Extract(TDataTable* Table) {
  return TakeOut(FTables, Table);
}

void TDataDirectory::CheckWritable(const std::string& TableName) const {
  if (ReadOnlyFolder) Raise(PELDAN_OSEACCES, TableName);
}

// ---- tables ----

TDataTable* TDataDirectory::CreateTable(const std::string& Name, bool Temporary,
                                        const TTableCreation& Creation) {
  const std::string Key = TableKey(Name, Temporary);
  CheckWritable(Key);
  // Files in memory were never replaced on disk.
  if (!FRemote && !Creation.FilesInMemory) FinishInterruptedReplacement(Key);
  if (TDataTable* T = FindOpenTable(Key)) {
    if (T->UseCount != 0 || T->InTransaction()) Raise(PELDAN_OSEACCES, Key);
    // Its files stay where they are: a table kept open cannot move between disk and memory.
    if (!FRemote && T->DataFile().InMemory() != (IsInMemory() || Creation.FilesInMemory))
      Raise(PELDAN_OSEACCES, Key);
    T->Exclusive = true;
    T->Temporary = Temporary;
    T->CreateFiles(Creation);
    return T;
  }
  auto T = std::make_unique<TDataTable>(this, Creation.FilesInMemory && !FRemote);
  T->SetTableName(Key);
  T->Exclusive = true;
  T->Temporary = Temporary;
  T->CreateFiles(Creation);
  TDataTable* Result = T.get();
  Insert(std::move(T));
  return Result;
}

TDataTable* TDataDirectory::OpenTable(const std::string& TableName, const std::string& FileName,
                                      bool Exclusive, bool Temporary, bool QueryResult,
                                      bool QueryResultShared, bool ReuseOpenTable,
                                      bool CheckHeaders) {
  const std::string Key = TableKey(TableName, Temporary);
  TDataTable* T = FindOpenTable(Key);
  if (T && ReuseOpenTable) return T;
  if (!FRemote && (!T || !T->IsOpen())) FinishInterruptedReplacement(Key);
  // A table the folder only keeps open for speed holds no claim of its own: one wanted for
  // exclusive use is closed for real and opened anew, not refused.
  if (T && T->UseCount == 0 && !T->InTransaction() && KeepTablesOpen && Exclusive && !T->Exclusive)
    CloseForRenameOrDelete(T);
  if (T && T->UseCount == 0 && !T->InTransaction() && (!KeepTablesOpen || !T->IsOpen())) {
    T->Exclusive = Exclusive;
    T->Temporary = Temporary;
    T->Open(false, CheckHeaders);
    if (QueryResult == QueryResultShared) T->IncSecondaryCount();
    if (FInTransaction && !FRestrictedTransaction && !QueryResult && !FRemote)
      T->StartTransaction();
    return T;
  }
  if (T) {
    if ((!T->Exclusive && !Exclusive) || (T->UseCount == 0 && T->InTransaction())) {
      T->Open(false, CheckHeaders);
      if (QueryResult == QueryResultShared) T->IncSecondaryCount();
      return T;
    }
    Raise(PELDAN_OSEACCES, Key);
  }
  auto New = std::make_unique<TDataTable>(this);
  New->SetTableName(Key);
  New->SetFileName(FileName);
  New->Exclusive = Exclusive;
  New->Temporary = Temporary;
  New->ReadOnly = ReadOnlyFolder;
  New->Open(ReuseOpenTable, CheckHeaders);
  if (!ReuseOpenTable && QueryResult == QueryResultShared) New->IncSecondaryCount();
  if (FInTransaction && !FRestrictedTransaction && !QueryResult && !FRemote)
    New->StartTransaction();
  TDataTable* Result = New.get();
  Insert(std::move(New));
  return Result;
}

void TDataDirectory::CloseTable(TDataTable* Table, bool Release, bool QueryResult,
                                bool QueryResultShared, bool ReuseOpenTable) {
  bool Listed = false;
  for (auto& T : FTables) Listed = Listed || T.get() == Table;
  if (!Listed) Raise(PELDAN_OSENOENT, GetDatabaseName());
  if (!ReuseOpenTable) {
    if (Table->UseCount > 0) {
      try {
        Table->Close(Release, false);
      } catch (...) {
        // A table whose close failed has closed its files: listed, it would be found again
        // with nothing open behind it.
        if (Table->UseCount == 0 && !Table->IsOpen() && !Table->InTransaction()) Extract(Table);
        throw;
      }
    }
    if (Table->UseCount == 0 && !Table->InTransaction() && (!KeepTablesOpen || Table->Exclusive))
      Extract(Table);
    else if (QueryResult == QueryResultShared)
      Table->DecSecondaryCount();
  } else {
    Table->Close(Release, true);
    if (Table->UseCount == 0 && !Table->InTransaction()) Extract(Table);
  }
}

// An unused table kept open for the folder is closed for real before its files move.
void TDataDirectory::CloseForRenameOrDelete(TDataTable* Table) {
  if (!KeepTablesOpen || !Table->IsOpen()) return;
  KeepTablesOpen = false;
  try {
    Table->Close(true, false);
  } catch (...) {
    KeepTablesOpen = true;
    throw;
  }
  KeepTablesOpen = true;
}

void TDataDirectory::RenameTable(const std::string& OldName, TDataDirectory* TargetFolder,
                                 const std::string& NewName, bool ToBackup) {
  const std::string Key = TableKey(OldName);
  CheckWritable(Key);
  if (!TargetFolder) TargetFolder = this;
  FinishInterruptedReplacement(Key);
  if (!ToBackup) TargetFolder->FinishInterruptedReplacement(NewName);
  if (TDataTable* T = FindOpenTable(Key)) {
    if (T->UseCount > 0) Raise(PELDAN_OSEACCES, Key);
    CloseForRenameOrDelete(T);
    T->RenameFiles(TargetFolder, NewName, ToBackup);
    std::unique_ptr<TDataTable> Moved = Extract(T);
    Moved->SetTableName(TableKey(NewName));
    Insert(std::move(Moved));
    return;
  }
  TDataTable Temp(this);
  Temp.SetTableName(Key);
  Temp.RenameFiles(TargetFolder, NewName, ToBackup);
}

void TDataDirectory::DeleteTable(const std::string& Name) {
  const std::string Key = TableKey(Name);
  CheckWritable(Key);
  FinishInterruptedReplacement(Key);
  if (TDataTable* T = FindOpenTable(Key)) {
    if (T->UseCount > 0) Raise(PELDAN_OSEACCES, Key);
    CloseForRenameOrDelete(T);
    T->DeleteFiles();
    Extract(T);
    return;
  }
  TDataTable Temp(this);
  Temp.SetTableName(Key);
  Temp.DeleteFiles();
}

// ---- transactions ----

void TDataDirectory::RollbackTables(const std::vector<TDataTable*>& Tables) {
  for (TDataTable* T : Tables) {
    try {
      T->Rollback();
    } catch (...) {
      // Every table still gets its rollback; the failure is reported, not lost.
      GetEngine().NoteUnraisedError("rolling back the table " + T->TableName());
    }
  }
}

void TDataDirectory::StartTransaction(const std::vector<std::string>* Tables) {
  if (ReadOnlyFolder || FInTransaction) return;
  if (FRemote) {
    // The server runs the transaction; the folder keeps its state so that callers asking
    // InTransaction (the database component) see it.
    FRemote->StartTransaction(*this, Tables);
    FRestrictedTransaction = Tables && !Tables->empty();
    FInTransaction = true;
    return;
  }
  if (Tables && !Tables->empty()) {
    FRestrictedTransaction = true;
    std::vector<TDataTable*> List;
    try {
      for (const std::string& Name : *Tables) {
        TDataTable* T = OpenTable(Name, "", false, false, false, false, true, true);
        if (std::find(List.begin(), List.end(), T) == List.end()) List.push_back(T);
      }
    } catch (...) {
      FRestrictedTransaction = false;
      throw;
    }
    // Every process takes the transaction bytes in ascending lock index, so that two restricted
    // transactions never wait for each other crosswise.
    std::stable_sort(List.begin(), List.end(), [](TDataTable* A, TDataTable* B) {
      const int32_t IA = A->TableLocks() ? A->TableLocks()->Index() : 0;
      const int32_t IB = B->TableLocks() ? B->TableLocks()->Index() : 0;
      return IA < IB;
    });
    FTransactionTables = List;
    try {
      for (TDataTable* T : FTransactionTables) T->StartTransaction();
    } catch (...) {
      RollbackTables(FTransactionTables);
      FTransactionTables.clear();
      FRestrictedTransaction = false;
      throw;
    }
  } else {
    FRestrictedTransaction = false;
    std::atomic<uint32_t>& Epoch = FolderEpoch(FPath);
    const uint32_t Before = Epoch.load();
    try {
      FLocks->LockTransaction();
    } catch (...) {
      // The first lock call met a handle of the folder that died: nothing was read through the
      // old handles yet, so the lock file is opened afresh and the transaction begins again;
      // each table opens its files again as it joins.
      if (Epoch.load() == Before) throw;
      FLocks->LockTransaction();
    }
    try {
      for (auto& T : FTables) T->StartTransaction();
    } catch (...) {
      std::vector<TDataTable*> All;
      for (auto& T : FTables) All.push_back(T.get());
      RollbackTables(All);
      FLocks->UnlockTransaction();
      throw;
    }
  }
  FInTransaction = true;
}

void TDataDirectory::Commit(bool Flush, bool EndTransaction) {
  if (ReadOnlyFolder || !FInTransaction) return;
  if (FRemote) {
    // As locally, a failed commit ends the transaction: the server has rolled it back.
    try {
      FRemote->Commit(*this, Flush, EndTransaction);
    } catch (...) {
      EndRemoteTransaction();
      throw;
    }
    if (EndTransaction) EndRemoteTransaction();
    return;
  }
  // Last first.
  std::vector<TDataTable*> Tables;
  if (FRestrictedTransaction)
    Tables.assign(FTransactionTables.rbegin(), FTransactionTables.rend());
  else
    for (auto It = FTables.rbegin(); It != FTables.rend(); ++It) Tables.push_back(It->get());
  bool Undone = false;
  try {
    if (FRestrictedTransaction) {
      CommitTables(Tables, Flush, EndTransaction, Undone);
    } else {
      // Waits until no reader holds a read slot of any table.
      FLocks->LockAllTables(true);
      try {
        CommitTables(Tables, Flush, EndTransaction, Undone);
      } catch (...) {
        FLocks->UnlockAllTables();
        throw;
      }
      FLocks->UnlockAllTables();
      if (EndTransaction) FLocks->UnlockTransaction();
    }
  } catch (...) {
    // The tables not committed yet roll back and the transaction ends, as it was asked to. A
    // checkpoint whose parts went back has nothing consistent left to go on with: it ends too.
    if (EndTransaction || Undone) RollbackAfterFailure();
    throw;
  }
  if (EndTransaction) {
    FInTransaction = false;
    FRestrictedTransaction = false;
    FTransactionTables.clear();
    CloseUnusedTables();
  }
}

void TDataDirectory::CommitTables(const std::vector<TDataTable*>& Tables, bool Flush,
                                  bool EndTransaction, bool& Undone) {
  std::vector<TDataTable*> Parts;
  for (TDataTable* T : Tables)
    if (T->CommitWritesJournaled()) Parts.push_back(T);
  if (Parts.size() < 2) {
    for (TDataTable* T : Tables) T->Commit(Flush, EndTransaction);
    return;
  }
  // Every table written holds its write lock from before the record until its mark is gone, so
  // that nobody reads a part the record may still undo. A whole-folder commit holds them all
  // already; a restricted one takes them in lock order, as the transaction bytes.
  std::vector<TDataTableLocks*> Taken;
  auto Release = [&Taken]() {
    for (auto It = Taken.rbegin(); It != Taken.rend(); ++It) {
      try {
        (*It)->Uncover(TDataTableLocks::WriteHeld);
        (*It)->ReleaseWriteLock(false);
      } catch (...) {
        GetEngine().NoteUnraisedError("unlocking the table " + (*It)->Name());
      }
    }
    Taken.clear();
  };
  std::vector<TDataTableLocks*> ToLock;
  for (TDataTable* T : Parts)
    if (TDataTableLocks* L = T->TableLocks(); L && !(L->Flags() & TDataTableLocks::WriteHeld))
      ToLock.push_back(L);
  std::sort(ToLock.begin(), ToLock.end(),
            [](TDataTableLocks* A, TDataTableLocks* B) { return A->Index() < B->Index(); });
  try {
    for (TDataTableLocks* L : ToLock) {
      L->AcquireWriteLock(false);
      // Held for the folder: the table's own commit leaves it alone.
      L->SetCovered(TDataTableLocks::WriteHeld, true);
      Taken.push_back(L);
    }
  } catch (...) {
    Release();
    throw;
  }
  TFolderCommitRecord Record;
  Record.Id = NewFolderCommitId();
  for (TDataTable* T : Parts) {
    Record.Tables.push_back(T->FileBaseName());
    Record.Journals.push_back(T->JournalFileName());
  }
  const bool Sync = Flush || Parts.front()->ForceBufferFlush();
  size_t Begun = 0;
  bool Recorded = false;
  try {
    for (TDataTable* T : Parts) {
      T->BeginFolderCommit(Record.Id, Flush);
      ++Begun;
    }
    // A record that fails half-way is removed as one written whole.
    Recorded = true;
    WriteFolderCommit(FPath, Record, Sync);
    for (TDataTable* T : Tables) T->Commit(Flush, EndTransaction);
    // The commit point.
    RemoveFolderCommit(FPath, Record.Id, Sync);
  } catch (...) {
    // Every part written goes back; the record goes only once none is left to undo, else the
    // tables' next users undo them.
    bool All = true;
    for (size_t I = 0; I < Begun; ++I) {
      try {
        Parts[I]->UndoFolderCommit();
      } catch (...) {
        All = false;
        GetEngine().NoteUnraisedError("rolling back the table " + Parts[I]->TableName());
      }
    }
    if (Recorded && All) {
      try {
        if (FolderCommitExists(FPath, Record.Id)) RemoveFolderCommit(FPath, Record.Id, false);
      } catch (...) {
        GetEngine().NoteUnraisedError("removing the commit record " +
                                      FolderCommitFileName(FPath, Record.Id));
      }
    }
    Release();
    Undone = Begun > 0;
    throw;
  }
  for (TDataTable* T : Parts) T->EndFolderCommit();
  Release();
}

void TDataDirectory::RollbackAfterFailure() {
  try {
    Rollback();
  } catch (const std::exception&) {
    // The commit's error is the one reported; Rollback has ended the transaction regardless.
  }
}

void TDataDirectory::Rollback() {
  if (ReadOnlyFolder || !FInTransaction) return;
  if (FRemote) {
    // Ended whatever the reply says, as a local rollback is.
    try {
      FRemote->Rollback(*this);
    } catch (...) {
      EndRemoteTransaction();
      throw;
    }
    EndRemoteTransaction();
    return;
  }
  // Every table rolls back and the lock goes even when one step fails; the first error is
  // reported after.
  std::exception_ptr First;
  auto Step = [&First](const auto& Do) {
    try {
      Do();
    } catch (...) {
      if (!First) First = std::current_exception();
    }
  };
  if (FRestrictedTransaction) {
    for (TDataTable* T : FTransactionTables) Step([T] { T->Rollback(); });
  } else {
    for (auto& T : FTables) Step([&T] { T->Rollback(); });
    Step([this] { FLocks->UnlockTransaction(); });
  }
  FInTransaction = false;
  FRestrictedTransaction = false;
  FTransactionTables.clear();
  Step([this] { CloseUnusedTables(); });
  if (First) std::rethrow_exception(First);
}

void TDataDirectory::CloseUnusedTables() {
  std::vector<TDataTable*> Unused;
  for (auto& T : FTables)
    if (T->UseCount == 0) Unused.push_back(T.get());
  for (TDataTable* T : Unused) CloseTable(T, true, false, false, false);
}

void TDataDirectory::EndRemoteTransaction() {
  FInTransaction = false;
  FRestrictedTransaction = false;
  try {
    CloseUnusedTables();
  } catch (...) {
    GetEngine().NoteUnraisedError("closing the unused tables of " + DatabaseName);
  }
}

void TDataDirectory::MarkRemoteTransaction(bool Started, const std::vector<std::string>* Tables) {
  if (!FRemote) return;
  if (!Started) {
    if (FInTransaction) EndRemoteTransaction();
    return;
  }
  if (FInTransaction) return;
  FRestrictedTransaction = Tables && !Tables->empty();
  FInTransaction = true;
}

void TDataDirectory::DeleteAllMemoryTables() {
  if (FRemote) FRemote->DeleteAllMemoryTables(*this);
}

void TDataDirectory::CommitPendingTransaction() {
  if (FInTransaction) Commit(true, true);
}

}  // namespace peldan
