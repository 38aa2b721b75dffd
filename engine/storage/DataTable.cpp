#include "engine/storage/DataTable.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/support/DataTypes.h"
#include "engine/support/OS.h"
#include "engine/support/OSError.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

TCursorReadLockHook CursorReadLock = nullptr;
TCursorReadAheadHook CursorReadAhead = nullptr;

}  // namespace

TCursorReadLockHook SetCursorReadLockHook(TCursorReadLockHook Hook) {
  return std::exchange(CursorReadLock, Hook);
}

void SetCursorReadAheadHook(TCursorReadAheadHook Hook) {
  CursorReadAhead = Hook;
}

int32_t TDataTable::ReadAheadFor(TDataCursor* Cursor, int Direction, int32_t Max) {
  // A reader without a cursor that asks for read-ahead walks the slots in order (verify, scans
  // of the engine's own): a full run.
  if (!Cursor || !CursorReadAhead) return Max;
  return CursorReadAhead(Cursor, *this, Max, Direction);
}

TIndexDefinition EmptyTextIndex() {
  TIndexDefinition D;
  D.SetName(kTextIndexName);
  D.SetKeyLength(uint16_t(kTextIndexKeyLength));
  D.SetCompression(icFull);
  D.SetNoKeyStatistics(true);
  return D;
}

uint16_t EngineErrorCodeOf(const std::exception& E) {
  if (const auto* Engine = dynamic_cast<const EPELDANEngineError*>(&E)) return Engine->ErrorCode;
  // The file layers' own errors carry the same message head.
  static constexpr std::string_view Head = "PELDAN Engine Error # ";
  const std::string_view What = E.what();
  if (What.substr(0, Head.size()) != Head) return 0;
  return uint16_t(std::strtoul(std::string(What.substr(Head.size(), 5)).c_str(), nullptr, 10));
}

TDataTable::TDataTable(TDataDirectory* Folder, bool FilesInMemory)
    : FFolder(Folder),
      FDataFile(std::make_unique<TDataFile>(this, Folder->IsInMemory() || FilesInMemory)) {
  FLockedSemaphores.SetSize(MaxUserSemaphores);
  FIndexFile = std::make_unique<TIndexFile>(this, FDataFile.get(), FDataFile->InMemory());
  FBlobFile = std::make_unique<TBlobFile>(this, FDataFile.get(), FDataFile->InMemory());
}

TDataTable::~TDataTable() {
  try {
    Close(true, false);
  } catch (...) {
    GetEngine().NoteUnraisedError("closing the table " + TableName());
  }
  if (FOpen && !IsRemote()) {
    // Still in use or in a transaction: the files close without writing.
    try {
      UnlockAll(false);
      UnlockAllSemaphores();
      if (FTableLocks) {
        // The write lock first: it gives back a read slot it took over.
        FTableLocks->ReleaseWriteLock(!FInTransaction);
        FTableLocks->ReleaseReadLock();
      }
    } catch (...) {
      GetEngine().NoteUnraisedError("unlocking the table " + TableName());
    }
    CloseFiles();
  }
  FBlobFile.reset();
  FIndexFile.reset();
  FDataFile.reset();
}

TDataSession* TDataTable::Session() const {
  return FFolder->Session();
}

bool TDataTable::ForceBufferFlush() {
  return Session() && Session()->ForceBufferFlush();
}

uint64_t TDataTable::SpillThreshold(TBufferedFile& File) {
  const uint64_t Max = GetEngine().MaxTransactionBufferSize;
  if (FDataFile->InMemory() || Max == 0) return 0;
  // One budget for the table's files together. The index and BLOB pages a transaction changes
  // are changed again all over; its records are mostly appended and left alone: records spill
  // first, and keep a share of their own so that they do not spill at every unit.
  if (&File != FDataFile.get()) return Max;
  uint64_t Others = 0;
  for (TBufferedFile* F : JournalFiles())
    if (F && F != &File) Others += F->CacheMemory();
  return std::max(Max / 8, Max > Others ? Max - Others : 0);
}

std::string TDataTable::SpillFolder() {
  return Session() ? Session()->GetPrivateDir() : GetTempDirectory();
}

bool TDataTable::StrictChangeDetection() {
  return !Session() || Session()->StrictChangeDetection();
}

bool TDataTable::ReadLockForBuffer(TDataCursor* Cursor) {
  if (!Cursor || !CursorReadLock) return true;
  return CursorReadLock(Cursor, *this);
}

void TDataTable::MarkWritten() {
  FWritten = true;
  if (FTableLocks) FTableLocks->NoteWritten();
}

bool TDataTable::KeptUnitsCurrent() {
  return FTableLocks && FStampEpoch != 0 && FTableLocks->StampStands(FStampEpoch, FStamp);
}

void TDataTable::Raise(uint16_t Code) const {
  const std::string Database = FFolder->GetDatabaseName();
  const std::string Table = FFileName.empty() ? FTableName : FFileName;
  GetEngine().RaiseError(Code, TErrorArgs{.Database = Database, .Table = Table});
}

void TDataTable::RaiseLockCallFailed(const TLockCallFailure& Failure) const {
  Failure.Raise(FDataFile->GetFileName(), FFolder->GetDatabaseName());
}

void TDataTable::SetTableName(const std::string& Name) {
  FTableName = CutShortString(Name);
}

void TDataTable::SetFileNames() {
  const TDataEngine& E = GetEngine();
  const std::string& DataExt = Temporary ? E.TableDataTempExtension : E.TableDataExtension;
  const std::string& IndexExt = Temporary ? E.TableIndexTempExtension : E.TableIndexExtension;
  const std::string& BlobExt = Temporary ? E.TableBlobTempExtension : E.TableBlobExtension;
  const std::string Base = FFolder->Path() + RemoveFileExtension(FTableName, DataExt);
  auto Set = [&](TEngineFile& F, const std::string& Ext) {
    F.FileName = Base + Ext;
    F.Exclusive = Exclusive;
    F.ReadOnly = ReadOnly;
    F.Temporary = Temporary;
  };
  Set(*FDataFile, DataExt);
  Set(*FIndexFile, IndexExt);
  Set(*FBlobFile, BlobExt);
  FJournal.FileName = Base + E.TableJournalExtension;
}

bool TDataTable::IsRemote() const {
  return FFolder->IsRemote();
}

void TDataTable::LoadRemoteHeaders(const TRemoteTableHeaders& H) {
  if (H.Indexes.empty() || H.Indexes.size() > size_t(kMaxSecondaryIndexes) + 1)
    Raise(PELDAN_HEADERCORRUPT);
  FDataFile->LoadRemoteHeader(H.DataHeader.data(), H.Fields);
  FIndexFile->LoadHeaderImage(H.IndexHeader.data());
  if (size_t(FIndexFile->GetIndexCount()) + 1 != H.Indexes.size()) Raise(PELDAN_HEADERCORRUPT);
  for (size_t Slot = 0; Slot < H.Indexes.size(); ++Slot)
    FIndexFile->LoadDefinitionImage(int(Slot), H.Indexes[Slot].Bytes.data());
  FIndexFile->LoadDefinitionImage(kTextIndexSlot, H.TextIndex.Bytes.data());
  FBlobFile->LoadHeaderImage(H.BlobHeader.data());
  FPassword = H.Password;
  FFilesReadOnly = H.FilesReadOnly;
  ReadOnly = H.ReadOnly || H.FilesReadOnly;
}

void TDataTable::LoadRemoteCounters(uint32_t PhysicalCount, uint32_t LastAutoInc,
                                    double LastUpdated, uint32_t Records) {
  FDataFile->SetRemoteCounters(PhysicalCount, LastAutoInc, LastUpdated, Records);
}

void TDataTable::Open(bool Reuse, bool CheckHeadersToo) {
  if (!Reuse) ++UseCount;
  if (FOpen) return;
  if (IsRemote()) {
    FOpen = true;
    return;
  }
  if (FDataFile->InMemory()) return OpenFiles(CheckHeadersToo);
  std::atomic<uint32_t>& Epoch = FolderEpoch(FFolder->Path());
  const uint32_t Before = Epoch.load();
  try {
    OpenFiles(CheckHeadersToo);
  } catch (...) {
    // The lock file's handle was found dead under this open (the share went and came back
    // unseen): the files just opened count as stale with it, and are opened once more.
    if (Epoch.load() == Before) throw;
    OpenFiles(CheckHeadersToo);
  }
}

void TDataTable::OpenFiles(bool CheckHeadersToo) {
  FOpenedChecked = CheckHeadersToo;
  FIndexRecreated = false;
  FDamagedBlobFieldCount = false;
  FOpen = true;
  const bool ReadOnlyAsked = ReadOnly;
  try {
    SetFileNames();
    OpenDataFile();
    // A damaged BLOB field count would send the open after a BLOB file that never existed.
    if (!BlobCountMatchesFields()) {
      if (CheckHeadersToo) Raise(PELDAN_HEADERCORRUPT);
      // Opened to be verified or rebuilt: the fields say whether there is a BLOB file to open,
      // whatever the count says (one left shut would be verified and written as empty); the
      // stray count stays for the verification to report.
      FDamagedBlobFieldCount = true;
      FDataFile->SetBlobFieldCount(DefinedBlobFields(), false);
    }
    OpenIndexFile();
    FBlobFile->AnyBlockSize = !CheckHeadersToo;
    if (HasBlobFile()) FBlobFile->OpenFile();
    FFilesReadOnly =
        FDataFile->ReadOnly || FIndexFile->ReadOnly || (HasBlobFile() && FBlobFile->ReadOnly);
    if (ReadOnlyAsked) FFilesReadOnly = false;
    ReadOnly = ReadOnlyAsked || FFilesReadOnly;
    FTableLocks = nullptr;
    if (!Exclusive && !FFilesReadOnly && FFolder->Locks())
      FTableLocks = FFolder->Locks()->GetTableLocks(FTableName);
    const bool Locked = FTableLocks && FTableLocks->AcquireReadLock();
    // The headers read under the slot are a change check: the first read lock after the open
    // needs no other while the stamp stands.
    uint32_t Epoch = 0;
    uint64_t Stamp = 0;
    FStampEpoch = 0;
    const bool Guarded = Locked && FTableLocks->ReadStamp(Epoch, Stamp);
    bool Corrupt = false;
    bool BlobTail = false;
    try {
      ReadHeaders();
      // A writer killed half-way left torn pages: they go back before anything reads them.
      if ((FDataFile->JournalFlag() || JournalLeftHot()) && RollBackJournal())
        ReadHeaders();
      else if (Guarded)
        NoteHeaderChecked(Epoch, Stamp);
      if (CheckHeadersToo) CheckHeaders();
      // Blocks written by an append killed before its BLOB header: cut as a data file's tail.
      BlobTail = CheckHeadersToo && !ReadOnly && HasBlobFile() && FBlobFile->IsOpen() &&
                 !FBlobFile->SizeMatchesHeader();
    } catch (const std::exception& E) {
      if (Locked) FTableLocks->ReleaseReadLock();
      if (EngineErrorCodeOf(E) != PELDAN_HEADERCORRUPT || ReadOnly) throw;
      Corrupt = true;
    } catch (...) {
      if (Locked) FTableLocks->ReleaseReadLock();
      throw;
    }
    if (!Corrupt && Locked) FTableLocks->ReleaseReadLock();
    if (Corrupt || BlobTail) RepairHeadersAfterCrash();
  } catch (...) {
    CloseFiles();
    FTableLocks = nullptr;
    ReadOnly = ReadOnlyAsked;
    throw;
  }
}

// Mode: the file's mode when found (0: not found).
static bool EmptyOnDisk(const std::string& Name, uint32_t& Mode) {
  struct stat St {};
  Mode = ::stat(Name.c_str(), &St) == 0 ? uint32_t(St.st_mode) : 0;
  return Mode != 0 && St.st_size == 0;
}

// An empty data file is what another process's create shows in the moment between making the
// file and taking it. Opening it then would take a share the creator needs and call a table
// being born corrupt, so an empty file is waited on unopened; the deadline is long enough for a
// creator preempted on a busy machine and only an empty file left by a crash ever waits it out.
void TDataTable::OpenDataFile() {
  constexpr auto Patience = std::chrono::seconds(2);
  constexpr uint32_t WaitMs = 5;
  const auto Deadline = std::chrono::steady_clock::now() + Patience;
  uint32_t Mode = 0;
  for (;;) {
    const bool Late = std::chrono::steady_clock::now() >= Deadline;
    if (Late || !EmptyOnDisk(FDataFile->FileName, Mode)) {
      try {
        // The look just taken spares the open its own look-ups of the name.
        FDataFile->SeenMode = Mode;
        FDataFile->OpenFile();
        return;
      } catch (const std::exception& E) {
        if (EngineErrorCodeOf(E) != PELDAN_HEADERCORRUPT || Late ||
            !EmptyOnDisk(FDataFile->FileName, Mode))
          throw;
      }
    }
    LockSleep(WaitMs);
  }
}

uint16_t TDataTable::DefinedBlobFields() {
  uint16_t Blobs = 0;
  for (uint32_t Position = 1; Position <= GetFieldCount(); ++Position) {
    const TFieldDefinition* D = FDataFile->DefinitionByPosition(Position);
    if (D && D->DataType == dtBlob) ++Blobs;
  }
  return Blobs;
}

bool TDataTable::BlobCountMatchesFields() {
  return DefinedBlobFields() == GetBlobFieldCount();
}

// A missing or unreadable index file is made again, empty; the opening cursor sees the flag and
// rebuilds the primary index.
void TDataTable::OpenIndexFile() {
  try {
    FIndexFile->OpenFile();
    return;
  } catch (const std::exception& E) {
    const uint16_t Code = EngineErrorCodeOf(E);
    if (Code != PELDAN_OSENOENT && Code != PELDAN_READERR) throw;
  }
  FIndexRecreated = true;
  if (FIndexFile->IsOpen()) FIndexFile->CloseFile();
  FIndexFile->CreateFile();
  // The built-in primary index and an empty full-text slot, so that the file passes its own
  // header check even before the opening cursor rebuilds the primary index.
  TIndexDefinition Primary;
  Primary.MakeDefaultPrimary();
  FIndexFile->SetPrimaryIndexDefinition(Primary);
  FIndexFile->SetIndexDefinition(kTextIndexSlot, EmptyTextIndex());
  FIndexFile->WriteHeaderChanged(true);
  FIndexFile->WriteDefinitions(true);
  FIndexFile->CloseFile();
  FIndexFile->OpenFile();
}

void TDataTable::CloseFiles() {
  auto CloseOne = [](TEngineFile* F) {
    if (F && F->IsOpen()) {
      try {
        F->CloseFile();
      } catch (...) {
        GetEngine().NoteUnraisedError("closing " + F->GetFileName());
      }
    }
  };
  CloseOne(FIndexFile.get());
  CloseOne(FBlobFile.get());
  CloseOne(FDataFile.get());
  try {
    FJournal.Close();
  } catch (...) {
    GetEngine().NoteUnraisedError("closing " + FJournal.FileName);
  }
  FIndexRecreated = false;
  FWritten = false;
  FOpen = false;
}

void TDataTable::Close(bool Release, bool Forced) {
  if (!FOpen) return;
  if (!Forced) DecUseCount();
  if (FInTransaction || UseCount > 0) return;
  if (IsRemote()) {
    // The server holds the locks; what this object noted of them goes.
    FLockedRecords.ClearAll();
    FPendingUnlocks.ClearAll();
    FLockedSemaphores.ClearAll();
    FTableLocked = false;
    FTableUnlockPending = false;
    FOpen = false;
    return;
  }
  // Only an exclusive table keeps changes cached past an operation.
  std::exception_ptr Failure;
  if (Exclusive && !ReadOnly) {
    try {
      if (Temporary && Release)
        ResetBuffers(true, false, false);
      else
        FlushBuffers(true, false, false, false, false);
    } catch (...) {
      // The table closes all the same, or it would stay open and listed with a cache no write
      // can empty: what it held goes, and the journal the write left flagged puts the files
      // back at the next open.
      Failure = std::current_exception();
      try {
        ResetBuffers(false, false, false);
      } catch (...) {
      }
    }
  }
  if (Failure) {
    try {
      UnlockAll(false);
      UnlockAllSemaphores();
      if (FTableLocks) {
        FTableLocks->ReleaseWriteLock(true);
        FTableLocks->ReleaseReadLock();
      }
    } catch (...) {
    }
    CloseFiles();
    if (Temporary && Release) std::rethrow_exception(Failure);
    // What the cache held is gone with the files: its owner is told so, with the cause.
    std::string Cause;
    try {
      std::rethrow_exception(Failure);
    } catch (const std::exception& E) {
      Cause = E.what();
    } catch (...) {
    }
    RaiseChangesNotSaved(Cause);
  }
  UnlockAll(false);
  UnlockAllSemaphores();
  if (FTableLocks) {
    // The write lock first: it gives back a read slot it took over.
    FTableLocks->ReleaseWriteLock(true);
    FTableLocks->ReleaseReadLock();
  }
  if (FFolder->KeepTablesOpen && !Exclusive && !Forced) return;
  CloseFiles();
}

void TDataTable::CreateFiles(const TTableCreation& Creation) {
  ++UseCount;
  FOpen = true;
  // The server made the files; its headers come with the cursor's open reply.
  if (IsRemote()) return;
  try {
    SetFileNames();
    FDataFile->CreateFile();
    const TDataTableSettings& Settings = Creation.Settings;
    if (Settings.Encrypted) {
      TDataSession* S = Session();
      if (!S || Creation.PasswordText.empty()) Raise(PELDAN_NOTSUFFTABLERIGHTS);
      S->AddPassword(Creation.PasswordText);
    }
    SetTableProperties(Settings.LocaleID, Settings.UserMajorVersion, Settings.UserMinorVersion,
                       Creation.LastAutoIncValue, Settings.BlobBlockSize, Settings.IndexPageSize,
                       Settings.Description, Creation.PasswordText, Settings.Encrypted);
    FDataFile->SetDefinitions(Creation.Fields.data(), Creation.Fields.size());
    FDataFile->WriteHeaderChanged(true);
    FDataFile->WriteDefinitions();
    FDataFile->ResetBuffers();
    FIndexFile->CreateFile();
    TIndexDefinition Primary = Creation.PrimaryIndex;
    if (Primary.FieldCount() == 0) Primary.MakeDefaultPrimary();
    FIndexFile->SetPrimaryIndexDefinition(Primary);
    for (const TIndexDefinition& D : Creation.SecondaryIndexes) FIndexFile->AddIndexDefinition(D);
    FIndexFile->SetIndexDefinition(kTextIndexSlot, Creation.TextIndex);
    FIndexFile->WriteHeaderChanged(true);
    FIndexFile->WriteDefinitions(true);
    FIndexFile->ResetBuffers();
    if (HasBlobFile()) {
      FBlobFile->CreateFile();
      FBlobFile->WriteHeader(true);
      FBlobFile->ResetBuffers();
    }
    // The lock entry of a shared table, as Open would take it.
    FTableLocks = nullptr;
    if (!Exclusive && FFolder->Locks()) FTableLocks = FFolder->Locks()->GetTableLocks(FTableName);
  } catch (...) {
    CloseFiles();
    DecUseCount();
    throw;
  }
}

void TDataTable::DeleteFiles() {
  SetFileNames();
  FDataFile->DeleteFile();
  // A creation killed before its index file was made left the data file alone.
  if (FIndexFile->FileExists()) FIndexFile->DeleteFile();
  if (FBlobFile->FileExists()) FBlobFile->DeleteFile();
  RemoveJournalFile();
}

void TDataTable::RenameFiles(TDataDirectory* TargetFolder, const std::string& NewName,
                             bool ToBackup) {
  const TDataEngine& E = GetEngine();
  SetFileNames();
  RemoveJournalFile();
  const std::string Base =
      TargetFolder->Path() + ExtractFileBaseName(NewName, E.TableDataExtension);
  struct TStep {
    TEngineFile* File;
    const std::string& Normal;
    const std::string& Backup;
  };
  const TStep Steps[] = {
      {FDataFile.get(), E.TableDataExtension, E.TableDataBackupExtension},
      {FIndexFile.get(), E.TableIndexExtension, E.TableIndexBackupExtension},
      {FBlobFile.get(), E.TableBlobExtension, E.TableBlobBackupExtension},
  };
  for (const TStep& S : Steps) {
    if (!S.File->FileExists()) continue;
    const std::string Target = Base + (ToBackup ? S.Backup : S.Normal);
    if (ToBackup) {
      TEngineFile Old(S.File->InMemory());
      Old.FileName = Target;
      if (Old.FileExists()) Old.DeleteFile();
    }
    S.File->RenameFile(Target);
  }
}

void TDataTable::EmptyTable() {
  FDataFile->InitHeader();
  FDataFile->ClearBuffers();
  FDataFile->ResetBuffers();
  FDataFile->TrimBuffers();
  for (TBufferedFile* F :
       {static_cast<TBufferedFile*>(FIndexFile.get()),
        static_cast<TBufferedFile*>(HasBlobFile() ? FBlobFile.get() : nullptr)}) {
    if (!F || !F->IsOpen()) continue;
    F->InitHeader();
    F->ClearBuffers();
    F->ResetBuffers();
  }
}

// ---- locks ----
//
// Lock order, one for append, modify, delete and commit alike:
//  1. Lock-file regions first: the table's transaction byte (outside a transaction), then its
//     write region or one of its read slots. A read slot held before is given up first and
//     taken again afterwards, so nobody waits for a transaction byte holding a read slot.
//  2. Data-file bytes after them: record, table and semaphore locks.
//  3. Record and table locks outlive an operation, so their holder may wait for lock-file
//     regions; in turn nobody sleeps on a data-file byte while holding a read slot or the write
//     region: LockRecord gives them back between its tries. Only a transaction's own bytes stay
//     held, and such a wait ends after the session's LockRetryCount.
//  4. The table lock covers record locks only: every write still takes the write region.
//  5. After a lock-file wait, the data file's change counter is compared before any cached
//     header is used (AcquireReadLock, AcquireWriteLock, LockTable, StartTransaction).
//  6. A table object never waits on a lock it holds itself: its write region replaces its own
//     read slot, and a region covered by the folder's lock is left to the folder.
//  7. A read slot taken for one operation (the change check of a record lock, an edit's read)
//     goes back when that operation ends, on every path, failures included. Between calls a
//     table object holds only the regions its cursors asked for: a strict read under way, a
//     write under way, a transaction's bytes. An idle process thus never stalls other writers.
//  8. An append that waited for its record lock gave the write region up meanwhile, and another
//     writer may have filled that slot: under the region again it reads the free slot anew and
//     locks that one instead. Its undo frees a slot only while it holds this append's record.

bool TDataTable::CheckForChanges() {
  if (!FDataFile->IsOpen()) return false;
  // The data file's handle was opened anew under this object (an unlock call that failed gave
  // its lock back by closing the old one): every header is read afresh.
  if (const uint32_t Generation = FDataFile->SharedFile()->Generation();
      Generation != FDataGeneration) {
    FDataGeneration = Generation;
    FHeadersSuspect = true;
  }
  // Taken before the check, and only while no writer can come between: a count that still
  // stands later vouches for everything this check and the reads after it saw.
  uint32_t Epoch = 0;
  uint64_t Stamp = 0;
  const bool Guarded =
      FTableLocks &&
      (FTableLocks->Flags() & (TDataTableLocks::ReadHeld | TDataTableLocks::WriteHeld)) &&
      FTableLocks->ReadStamp(Epoch, Stamp);
  // Every writer moves the stamp as it takes the write region, before it writes: one that
  // still stands needs no read of the header's counter (a read of every run a reader fetches).
  if (Guarded && HeaderVouchedFor(Epoch, Stamp)) return false;
  const bool Changed = CheckHeadersForChanges();
  if (Guarded) NoteHeaderChecked(Epoch, Stamp);
  return Changed;
}

bool TDataTable::HeaderVouchedFor(uint32_t Epoch, uint64_t Stamp) const {
  // A header changed or flagged here, or a journal of ours under way, goes the full way.
  return FStampEpoch != 0 && !FHeadersSuspect && Epoch == FStampEpoch && Stamp == FStamp &&
         FStampIndex == FTableLocks->Index() && FDataFile->Header().ChangeCount == FCheckedCount &&
         !FDataFile->HeaderChanged() && !FDataFile->JournalFlag() && !FJournal.Active();
}

void TDataTable::NoteHeaderChecked(uint32_t Epoch, uint64_t Stamp) {
  FStampEpoch = Epoch;
  FStamp = Stamp;
  FStampIndex = FTableLocks->Index();
  FCheckedCount = FDataFile->Header().ChangeCount;
}

bool TDataTable::CheckHeadersForChanges() {
  // A check that failed half-way may have left the data header read and the others not: what
  // it left is trusted by nobody, and the next check reads every header again.
  if (FHeadersSuspect) {
    FDataFile->ReadHeader();
  } else {
    // The layout the definitions in memory belong to, kept across a check that fails.
    FLayout = CurrentLayout();
  }
  bool Changed = FDataFile->RefreshHeaderChanged() || FHeadersSuspect;
  // Another writer wrote since: a journal of ours left by a failed write was rolled back by it.
  if (Changed) FJournal.Abandon();
  // A writer stopped half-way; our own write still under way is not rolled back under us.
  if (FDataFile->JournalFlag() && !FJournal.Active()) Changed = RollBackJournal() || Changed;
  if (!Changed) return false;
  FHeadersSuspect = true;
  FDataFile->ClearBuffers();
  FDataFile->ResetBuffers();
  if (FIndexFile->IsOpen()) {
    FIndexFile->ReadHeader();
    FIndexFile->ClearBuffers();
    FIndexFile->ResetBuffers();
  }
  if (HasBlobFile() && FBlobFile->IsOpen()) {
    FBlobFile->ReadHeader();
    FBlobFile->ClearBuffers();
    FBlobFile->ResetBuffers();
  }
  TakeChangedLayout();
  FHeadersSuspect = false;
  return true;
}

TDataTable::TLayout TDataTable::CurrentLayout() const {
  return {FDataFile->FieldCount(), FDataFile->BlobFieldCount(), FDataFile->RecordLength(),
          FIndexFile->IsOpen() ? FIndexFile->GetIndexCount() : uint8_t(0)};
}

void TDataTable::TakeChangedLayout() {
  if (CurrentLayout() == FLayout) return;
  // Another process changed the table's structure (or put back a copy of another): the records
  // now have another layout. The definitions are read anew for whoever opens the table from
  // here on; every cursor holding the old ones is refused, since it would write in their layout.
  FDataFile->ReadDefinitions();
  if (FIndexFile->IsOpen()) FIndexFile->ReadDefinitions();
  if (HasBlobFile() && !FBlobFile->IsOpen()) FBlobFile->OpenFile();
  ++FLayoutGeneration;
}

bool TDataTable::FilesStale() const {
  if (!FOpen || IsRemote()) return false;
  for (const TEngineFile* F : {static_cast<const TEngineFile*>(FDataFile.get()),
                               static_cast<const TEngineFile*>(FIndexFile.get()),
                               static_cast<const TEngineFile*>(FBlobFile.get())})
    if (F->Stale()) return true;
  return FJournal.Stale();
}

bool TDataTable::HoldsUnwrittenChanges() {
  // Changed units alone: a header's flag outlives a rollback whose stale files could not be
  // read again, and every change of records, pages or blocks leaves a unit changed.
  for (TBufferedFile* F : JournalFiles())
    if (F && F->IsOpen() && F->HasDirtyUnits()) return true;
  return false;
}

void TDataTable::RaiseChangesNotSaved(const std::string& Cause) const {
  const std::string Database = FFolder->GetDatabaseName();
  const std::string Table = FFileName.empty() ? FTableName : FFileName;
  const std::string Reason = "the changes to the table '" + Table + "' were not saved" +
                             (Cause.empty() ? std::string() : " (" + Cause + ")");
  try {
    GetEngine().RaiseError(PELDAN_WRITEERR,
                           TErrorArgs{.Database = Database, .Table = Table, .Message = Reason});
  } catch (const EPELDANEngineError&) {
    const TEngineErrorContext Context = GetEngine().GetErrorContext();
    throw EPELDANEngineError(Context,
                             FormatEngineErrorMessage(PELDAN_WRITEERR, Context) + ": " + Reason);
  }
}

bool TDataTable::HoldsStateFromBefore() {
  return HoldsUnwrittenChanges() || HoldsLocksFromBefore();
}

bool TDataTable::HoldsLocksFromBefore() const {
  uint32_t Semaphore = 0;
  return FInTransaction || FLockedCount > 0 || FPendingCount > 0 || FTableLocked ||
         FTableUnlockPending || FRecordsCovered || FFolderCommit != 0 ||
         FLockedSemaphores.FindNextBit(Semaphore, 1) ||
         // What the folder's own lock covers (its transaction begun now) is the folder's.
         (FTableLocks &&
          (FTableLocks->Flags() & ~FTableLocks->CoveredFlags() &
           (TDataTableLocks::ReadHeld | TDataTableLocks::WriteHeld | TDataTableLocks::TransHeld)));
}

void TDataTable::RaiseStale() const {
  TLockCallFailure{OSErrorFromErrno(ESTALE), ESTALE}.Raise(FDataFile->GetFileName(),
                                                           FFolder->GetDatabaseName());
}

bool TDataTable::ReopenIfStale() {
  if (!FReopenPending && !FilesStale()) return false;
  // Changes of an exclusive table still cached when its files went away cannot be written
  // now: through the old handles they could land on whatever the folder holds since. They go
  // with the files, and the operation that met them tells their owner so, whether the files
  // open again or not; the table goes on from its files as they stand.
  const bool Lost = HoldsStateFromBefore();
  if (Lost && HoldsLocksFromBefore()) RaiseStale();
  if (!FReopenPending) FLayout = CurrentLayout();
  // The lock file first: while the share is still away this fails with the system's reason,
  // before anything here is closed.
  if (!Exclusive && !FFilesReadOnly && FFolder->Locks())
    FTableLocks = FFolder->Locks()->GetTableLocks(FTableName);
  // Closed without the definitions going: a cursor may still look at them should the open
  // below fail.
  for (TBufferedFile* F :
       {static_cast<TBufferedFile*>(FIndexFile.get()), static_cast<TBufferedFile*>(FBlobFile.get()),
        static_cast<TBufferedFile*>(FDataFile.get())})
    if (F->IsOpen()) F->TBufferedFile::CloseFile();
  FJournal.Close();
  FStampEpoch = 0;
  ++FReopenCount;
  FReopenPending = true;
  FOpen = false;
  const char* LostWhy = "the folder's files went away before they were written";
  try {
    Open(true, FOpenedChecked);
    // A folder put back meanwhile may hold the table in another structure.
    if (CurrentLayout() != FLayout) ++FLayoutGeneration;
  } catch (const std::exception& E) {
    // Still open for its users, whose next operation tries the files again.
    FOpen = true;
    if (Lost) RaiseChangesNotSaved(LostWhy + std::string("; ") + E.what());
    throw;
  } catch (...) {
    FOpen = true;
    throw;
  }
  FReopenPending = false;
  if (Lost) RaiseChangesNotSaved(LostWhy);
  return true;
}

bool TDataTable::AcquireReadLock() {
  bool Reopened = ReopenIfStale();
  if (!FTableLocks || FTableLocked) return Reopened;
  if (!FirstLockCall(Reopened, [&] { return FTableLocks && FTableLocks->AcquireReadLock(); }))
    return Reopened;
  bool Changed = false;
  try {
    Changed = CheckForChanges();
  } catch (...) {
    // The slot goes back with the failed check: held on, it would keep every writer out and
    // make this object's next operation take the table for one left from before.
    GiveBackAfterFailure([&] { FTableLocks->ReleaseReadLock(); });
    throw;
  }
  return Changed || Reopened;
}

bool TDataTable::FirstLockCall(bool& Reopened, const std::function<bool()>& Take) {
  try {
    return Take();
  } catch (...) {
    // The call met a handle of the folder that died (which makes every older handle of the
    // folder stale) before the operation read or wrote anything through them: the files are
    // opened afresh, as a fresh open would, and the operation begins again on the new ones.
    // While the share is still away the open fails as any other would.
    if (Reopened || IsRemote() || !FilesStale() || HoldsStateFromBefore()) throw;
  }
  Reopened = ReopenIfStale();
  return Take();
}

void TDataTable::GiveBackAfterFailure(const std::function<void()>& Release) noexcept {
  try {
    Release();
  } catch (...) {
    GetEngine().NoteUnraisedError("unlocking the table " + TableName());
  }
}

void TDataTable::ReleaseReadLock() {
  if (FTableLocks && !FTableLocked) FTableLocks->ReleaseReadLock();
}

bool TDataTable::AcquireWriteLock() {
  bool Reopened = ReopenIfStale();
  if (!FTableLocks) return Reopened;
  const bool HeldBefore = FTableLocks->Flags() & TDataTableLocks::WriteHeld;
  bool Changed = false;
  try {
    Changed = FirstLockCall(
                  Reopened,
                  [&] { return FTableLocks && FTableLocks->AcquireWriteLock(!FInTransaction); }) &&
              CheckForChanges();
  } catch (...) {
    if (!HeldBefore && FTableLocks && (FTableLocks->Flags() & TDataTableLocks::WriteHeld))
      GiveBackAfterFailure([&] { FTableLocks->ReleaseWriteLock(!FInTransaction); });
    throw;
  }
  return Changed || Reopened;
}

void TDataTable::ReleaseWriteLock() {
  if (FTableLocks) FTableLocks->ReleaseWriteLock(!FInTransaction);
}

// The record lock bitmaps start empty (a number past the end reads as clear) and take room on
// the first lock: most tables, and every query result, never lock a record.
void TDataTable::GrowTo(TRecordsBitmap& Bitmap, uint32_t N) {
  if (N > Bitmap.Size()) Bitmap.SetSize(std::max<uint32_t>({N, Bitmap.Size() * 2, kFirstLockBits}));
}

void TDataTable::Mark(TRecordsBitmap& Bitmap, uint32_t& Count, uint32_t N, bool Set) {
  if (Bitmap.GetBit(N) == Set) return;
  if (Set) {
    Bitmap.SetBit(N);
    ++Count;
  } else {
    Bitmap.ClearBit(N);
    --Count;
  }
}

bool TDataTable::LockRecord(uint32_t N) {
  if (FTableLocked || FTableUnlockPending) return false;
  if (N == 0 || FLockedRecords.GetBit(N)) Raise(PELDAN_RECLOCKFAILED);
  bool Changed = ReopenIfStale();
  if (!FRecordsCovered && !FCoverTried && FInTransaction && FTableLocks) CoverRecords();
  if (!FRecordsCovered && !FPendingUnlocks.GetBit(N)) {
    TDataSession* S = Session();
    const uint32_t Retries = S ? S->LockRetryCount() : 15;
    const uint32_t Wait = S ? S->LockWaitTime() : 100;
    const bool SlotBefore = ReadSlotHeld();
    try {
      if (!StrictChangeDetection()) Changed = AcquireReadLock() || Changed;
      uint32_t Tries = 0;
      while (!FDataFile->LockRecord(true, N)) {
        // Only another holder goes away by waiting.
        const TLockCallFailure Failure = TLockCallFailure::Last();
        if (!Failure.Conflict()) RaiseLockCallFailed(Failure);
        const bool Writing = FTableLocks && (FTableLocks->Flags() & TDataTableLocks::WriteHeld);
        if (Writing)
          ReleaseWriteLock();
        else
          ReleaseReadLock();
        if (++Tries > Retries || TLockWaitAbort::Requested()) {
          if (Writing) AcquireWriteLock();
          Raise(PELDAN_RECLOCKFAILED);
        }
        LockSleep(Wait);
        Changed = (Writing ? AcquireWriteLock() : AcquireReadLock()) || Changed;
      }
    } catch (...) {
      // A slot taken here for the change check never outlives a failed lock (rule 7).
      if (!SlotBefore && ReadSlotHeld()) try {
          ReleaseReadLock();
        } catch (...) {
          GetEngine().NoteUnraisedError("unlocking the table " + TableName());
        }
      throw;
    }
  }
  GrowTo(FLockedRecords, N);
  Mark(FLockedRecords, FLockedCount, N, true);
  // A number past the bitmap's end reads as clear: nothing pending there.
  if (FPendingCount > 0) Mark(FPendingUnlocks, FPendingCount, N, false);
  return Changed;
}

bool TDataTable::LockCoveredRecord(uint32_t N) {
  if (!FRecordsCovered || FTableLocked || FTableUnlockPending) return false;
  if (N == 0 || FLockedRecords.GetBit(N)) Raise(PELDAN_RECLOCKFAILED);
  GrowTo(FLockedRecords, N);
  FLockedRecords.SetBit(N);
  ++FLockedCount;
  if (FPendingCount > 0) Mark(FPendingUnlocks, FPendingCount, N, false);
  return true;
}

bool TDataTable::UnlockCoveredRecord(uint32_t N) {
  // Outside a transaction the last lock gives the range back: the full path.
  if (!FRecordsCovered || !FInTransaction || FTableLocked || FTableUnlockPending) return false;
  if (!FLockedRecords.GetBit(N)) return false;
  // Pending to the transaction's end as any unlock in it; the commit drops the notes at once.
  GrowTo(FPendingUnlocks, N);
  Mark(FPendingUnlocks, FPendingCount, N, true);
  FLockedRecords.ClearBit(N);
  --FLockedCount;
  return true;
}

bool TDataTable::TransactionCoversRecords() {
  if (!FInTransaction || FTableLocked || FTableUnlockPending || !FTableLocks) return false;
  if (!FRecordsCovered && !FCoverTried) CoverRecords();
  return FRecordsCovered;
}

void TDataTable::CoverRecords() {
  // Tried once per transaction, before its first record lock: a byte per record held to the
  // commit makes the system's lock list, and every lock taken after it, grow with the
  // transaction. The range keeps every other record locker out as the bytes would, and the
  // transaction's bytes already keep other writers out, so nothing changes under it either.
  FCoverTried = true;
  if (FLockedCount > 0 || FPendingCount > 0) return;
  // Someone else holds a record: each record is then locked on its own, as outside.
  FRecordsCovered = FDataFile->LockTable(true);
}

void TDataTable::UncoverRecordsWhenFree() {
  // Records still locked past the transaction's end (an edit under way) keep the range until
  // they are unlocked: giving it up first would leave them unguarded for a moment.
  if (!FRecordsCovered || FInTransaction || FLockedCount > 0 || FPendingCount > 0) return;
  if (!FDataFile->LockTable(false)) Raise(PELDAN_UNLOCKFAILED);
  FRecordsCovered = false;
}

bool TDataTable::ReadSlotHeld() const {
  return FTableLocks && !FTableLocked && (FTableLocks->Flags() & TDataTableLocks::ReadHeld);
}

void TDataTable::UnlockRecord(uint32_t N) {
  if (FTableLocked || FTableUnlockPending) return;
  if (N == 0 || (!FLockedRecords.GetBit(N) && !FPendingUnlocks.GetBit(N)))
    Raise(PELDAN_UNLOCKFAILED);
  if (!FInTransaction) {
    if (!FRecordsCovered && !FDataFile->LockRecord(false, N)) Raise(PELDAN_UNLOCKFAILED);
    Mark(FPendingUnlocks, FPendingCount, N, false);
  } else {
    GrowTo(FPendingUnlocks, N);
    Mark(FPendingUnlocks, FPendingCount, N, true);
  }
  Mark(FLockedRecords, FLockedCount, N, false);
  // The last record of a range held past its transaction.
  if (FRecordsCovered && !FInTransaction && !FUnlockingAll) UncoverRecordsWhenFree();
}

bool TDataTable::LockTable() {
  if (FTableLocked || FLockedCount > 0 || FPendingCount > 0) Raise(PELDAN_LOCKED);
  bool Changed = ReopenIfStale();
  if (!FTableUnlockPending) {
    TDataSession* S = Session();
    const uint32_t Retries = S ? S->LockRetryCount() : 15;
    const uint32_t Wait = S ? S->LockWaitTime() : 100;
    bool Reopened = Changed;
    const bool Locked = FirstLockCall(Reopened, [&] {
      if (RetryLock(Retries, Wait, [&] { return FDataFile->LockTable(true); })) return true;
      const TLockCallFailure Failure = TLockCallFailure::Last();
      if (!Failure.Conflict()) RaiseLockCallFailed(Failure);
      return false;
    });
    Changed = Changed || Reopened;
    if (!Locked) Raise(PELDAN_LOCKED);
    if (FTableLocks &&
        (FTableLocks->Flags() & (TDataTableLocks::ReadHeld | TDataTableLocks::WriteHeld |
                                 TDataTableLocks::TransHeld)) == 0) {
      // Under a read slot: the table lock keeps no writer out, and a header read while one
      // writes it can show the new counter beside the old counts, which every later check
      // would then take as current.
      try {
        Changed = AcquireReadLock() || Changed;
        ReleaseReadLock();
      } catch (...) {
        if (ReadSlotHeld()) try {
            ReleaseReadLock();
          } catch (...) {
            GetEngine().NoteUnraisedError("unlocking the table " + TableName());
          }
        if (!FDataFile->LockTable(false))
          GetEngine().NoteUnraisedError("unlocking the table " + TableName());
        throw;
      }
    }
  }
  FTableLocked = true;
  return Changed;
}

void TDataTable::UnlockTable() {
  if (!FTableLocked && !FTableUnlockPending) Raise(PELDAN_UNLOCKFAILED);
  if (!FInTransaction) {
    if (!FDataFile->LockTable(false)) Raise(PELDAN_UNLOCKFAILED);
    FTableUnlockPending = false;
  } else {
    FTableUnlockPending = true;
  }
  FTableLocked = false;
}

void TDataTable::UnlockAll(bool Pending) {
  TRecordsBitmap& Set = Pending ? FPendingUnlocks : FLockedRecords;
  uint32_t N = 0;
  std::vector<uint32_t> Numbers;
  if (Pending && FRecordsCovered && !FInTransaction) {
    // Locks taken while the range was held took no byte: nothing to give back one by one.
    FPendingUnlocks.ClearAll();
    FPendingCount = 0;
  }
  // Counted, so that a commit holding no record locks does not walk a bitmap of the table's size.
  if ((Pending ? FPendingCount : FLockedCount) > 0)
    while (Set.FindNextBit(N, 1)) Numbers.push_back(N);
  {
    // The range is looked at once, after the last record, not after each.
    FUnlockingAll = true;
    struct TReset {
      bool& Flag;
      ~TReset() { Flag = false; }
    } Reset{FUnlockingAll};
    for (uint32_t R : Numbers) UnlockRecord(R);
  }
  UncoverRecordsWhenFree();
  if (Pending ? FTableUnlockPending : FTableLocked) UnlockTable();
}

bool TDataTable::LockSemaphore(uint32_t N) {
  if (N < 1 || N > MaxUserSemaphores) return false;
  TDataSession* S = Session();
  const uint32_t Retries = S ? S->LockRetryCount() : 15;
  const uint32_t Wait = S ? S->LockWaitTime() : 100;
  if (!RetryLock(Retries, Wait, [&] { return FDataFile->LockSemaphore(true, N); })) {
    const TLockCallFailure Failure = TLockCallFailure::Last();
    if (!Failure.Conflict()) RaiseLockCallFailed(Failure);
    return false;
  }
  FLockedSemaphores.SetBit(N);
  return true;
}

bool TDataTable::UnlockSemaphore(uint32_t N) {
  // The data file's lock set is shared by every table object of the process: only a semaphore
  // this object holds is its to release.
  if (N < 1 || N > MaxUserSemaphores || !FLockedSemaphores.GetBit(N)) return false;
  if (!FDataFile->LockSemaphore(false, N)) return false;
  FLockedSemaphores.ClearBit(N);
  return true;
}

void TDataTable::UnlockAllSemaphores() {
  uint32_t N = 0;
  std::vector<uint32_t> Numbers;
  while (FLockedSemaphores.FindNextBit(N, 1)) Numbers.push_back(N);
  for (uint32_t S : Numbers) UnlockSemaphore(S);
}

// ---- transactions ----

void TDataTable::StartTransaction() {
  if (ReadOnly || FInTransaction || IsRemote()) return;
  bool Reopened = ReopenIfStale();
  if (Exclusive) FlushBuffers(false, false, false, false, false);
  if (FFolder->RestrictedTransaction()) {
    if (FTableLocks &&
        FirstLockCall(Reopened, [&] { return FTableLocks && FTableLocks->AcquireTransLock(); })) {
      try {
        CheckForChanges();
      } catch (...) {
        // Not in the transaction yet, so no rollback gives the byte back: it goes here.
        GiveBackAfterFailure([&] { FTableLocks->ReleaseTransLock(); });
        throw;
      }
    }
  } else {
    if (FTableLocks) FTableLocks->SetFlag(TDataTableLocks::TransHeld, true);
    try {
      CheckForChanges();
    } catch (...) {
      // The folder's lock is the folder's to give back; the note of it goes with the failure.
      if (FTableLocks) FTableLocks->SetFlag(TDataTableLocks::TransHeld, false);
      throw;
    }
  }
  FInTransaction = true;
  FCoverTried = false;
}

void TDataTable::Commit(bool Flush, bool EndTransaction) {
  if (ReadOnly || !FInTransaction) return;
  const bool Restricted = FFolder->RestrictedTransaction() && FTableLocks;
  FInTransaction = false;
  bool WriteLocked = false;
  try {
    if (Restricted) {
      FTableLocks->AcquireWriteLock(false);
      WriteLocked = true;
    }
    FlushBuffers(EndTransaction, false, false, false, Flush);
    if (WriteLocked) {
      WriteLocked = false;
      FTableLocks->ReleaseWriteLock(false);
    }
    if (Restricted && EndTransaction) FTableLocks->ReleaseTransLock();
  } catch (...) {
    FInTransaction = true;
    // The commit's own error is the one to report; a failed unlock here would hide it.
    if (WriteLocked) try {
        FTableLocks->ReleaseWriteLock(false);
      } catch (...) {
        GetEngine().NoteUnraisedError("unlocking the table " + TableName());
      }
    // A transaction that cannot end ends as a rollback: its cached changes never reach the
    // disk later and its locks go. A failed checkpoint stays in the transaction.
    if (EndTransaction) try {
        Rollback();
      } catch (...) {
        GetEngine().NoteUnraisedError("rolling back the table " + TableName());
      }
    throw;
  }
  if (!EndTransaction) FInTransaction = true;
  UnlockAll(true);
}

void TDataTable::Rollback() {
  if (ReadOnly || !FInTransaction) return;
  FInTransaction = false;
  // Every lock goes back even when the headers cannot be read again: held on, they would keep
  // every other writer waiting. What could not be read is read before the next use (see
  // ResetBuffers); the first error is reported after.
  std::exception_ptr First;
  auto Step = [&First](const auto& Do) {
    try {
      Do();
    } catch (...) {
      if (!First) First = std::current_exception();
    }
  };
  Step([this] { ResetBuffers(true, true, false); });
  Step([this] { UnlockAll(true); });
  if (FFolder->RestrictedTransaction() && FTableLocks)
    Step([this] { FTableLocks->ReleaseTransLock(); });
  if (First) std::rethrow_exception(First);
}

// ---- buffers ----

void TDataTable::MarkFilesChanged(bool Data, bool Index, bool Blob) {
  if (Data && FDataFile->IsOpen()) FDataFile->MarkChanged();
  if (Index && FIndexFile->IsOpen()) FIndexFile->MarkChanged();
  if (Blob && HasBlobFile() && FBlobFile->IsOpen()) FBlobFile->MarkChanged();
}

void TDataTable::ResetBuffers(bool Trim, bool ReReadHeaders, bool ReReadIndexDefinitions) {
  const std::initializer_list<TBufferedFile*> Files = {
      static_cast<TBufferedFile*>(FDataFile.get()), static_cast<TBufferedFile*>(FIndexFile.get()),
      static_cast<TBufferedFile*>(HasBlobFile() ? FBlobFile.get() : nullptr)};
  // Every file drops what it cached before any header is read: a read that fails must not
  // leave another file's changes cached for a later write.
  for (TBufferedFile* F : Files) {
    if (!F || !F->IsOpen()) continue;
    F->ClearBuffers();
    F->ResetBuffers();
    if (Trim) F->TrimBuffers();
  }
  if (!ReReadHeaders && !ReReadIndexDefinitions) return;
  try {
    // A stale handle's header is read again by the reopen at the next operation.
    if (ReReadHeaders)
      for (TBufferedFile* F : Files)
        if (F && F->IsOpen() && !F->Stale()) F->ReadHeader();
    if (ReReadIndexDefinitions && FIndexFile->IsOpen() && !FIndexFile->Stale())
      FIndexFile->ReadDefinitions();
  } catch (...) {
    // What could not be read is trusted by nobody: the next change check reads every header
    // again, and a table that makes none opens its files afresh at its next operation.
    FHeadersSuspect = true;
    if (!FTableLocks && !FReopenPending) {
      FLayout = CurrentLayout();
      FReopenPending = true;
    }
    throw;
  }
}

void TDataTable::ReadHeaders() {
  FDataFile->ReadHeader();
  if (FIndexFile->IsOpen()) FIndexFile->ReadHeader();
  if (HasBlobFile() && FBlobFile->IsOpen()) FBlobFile->ReadHeader();
}

void TDataTable::CheckHeaders() {
  FDataFile->CheckHeader();
  if (FIndexFile->IsOpen() && !FIndexRecreated) FIndexFile->CheckHeader();
  if (HasBlobFile() && FBlobFile->IsOpen()) FBlobFile->CheckHeader();
}

std::unique_ptr<TRecord> TDataTable::NewRecordBuffer() {
  auto R = std::make_unique<TRecord>(FDataFile.get());
  R->SetSize(FDataFile->RecordLength());
  R->Clear();
  return R;
}

TRecord* TDataTable::GetRecordBuffer(TDataCursor* Cursor, uint32_t N, int Direction,
                                     bool ReadAhead) {
  TBuffer* B = nullptr;
  if (!FDataFile->GetBuffer(Cursor, 0, B, Direction, ReadAhead, int32_t(N))) return nullptr;
  return static_cast<TRecord*>(B);
}

const uint8_t* TDataTable::ReadKeptRecord(TDataCursor* Cursor, uint32_t N, bool Check) {
  TDataFile& F = *FDataFile;
  // Enciphered spans hold the bytes as stored, not the record.
  if (F.Encrypted() || F.InMemory() || N == 0 || N > uint32_t(INT32_MAX)) return nullptr;
  bool Sound = false;
  const uint8_t* Bytes = F.KeptUnitForRead(Cursor, int32_t(N), Sound);
  if (!Bytes || Sound || !Check || Bytes[0] == TRecord::FreeSlot) return Bytes;
  if (!F.StoredHashHolds(Bytes)) return nullptr;
  // Checked once: the next read of the kept bytes takes the verdict, as a buffer's load does.
  F.NoteKeptUnitSound(int32_t(N), Bytes, 5, F.BufferSize());
  return Bytes;
}

void TDataTable::PrefetchKeptRecord(uint32_t N) const {
  if (N > 0 && N <= uint32_t(INT32_MAX)) FDataFile->PrefetchKeptUnit(int32_t(N));
}

}  // namespace peldan

namespace peldan {

TPage* TDataTable::GetIndexPage(TDataCursor* Cursor, int Slot, uint32_t N, int Direction,
                                bool ReadAhead) {
  // A page number read from a root slot or a branch entry names a page of the file: one past
  // its end would be taken as a new page, and a walk would show an empty page in its place.
  if (N == 0 || N > GetIndexPageCount()) FIndexFile->RaiseCorrupt();
  TBuffer* B = nullptr;
  if (!FIndexFile->GetBuffer(Cursor, Slot, B, Direction, ReadAhead, int32_t(N))) return nullptr;
  return static_cast<TPage*>(B);
}

TBlock* TDataTable::GetBlobBlock(TDataCursor* Cursor, uint32_t N, int Direction, bool ReadAhead) {
  TBuffer* B = nullptr;
  if (!FBlobFile->GetBuffer(Cursor, 0, B, Direction, ReadAhead, int32_t(N))) return nullptr;
  return static_cast<TBlock*>(B);
}

void TDataTable::ClearIndexFile() {
  // Files only grow under a journal (its put-back takes a shorter file for a damaged one, and a
  // flush would keep bytes past the cut): the write under way ends before the index file is cut.
  // The index's own cached pages go unwritten, as the cut takes them anyway.
  if (FJournal.Active()) {
    FIndexFile->ClearBuffers();
    FIndexFile->ResetBuffers();
    FlushBuffers(false, true, false, false, false);
  }
  FIndexFile->InitHeader();
  FIndexFile->ClearBuffers();
  FIndexFile->ResetBuffers();
}

void TDataTable::BackupIndexFile(TDataDirectory* Folder) {
  FlushBuffers(false, false, false, false, false);
  const std::string Copy = Folder->Path() + FTableName + GetEngine().TableIndexBackupExtension;
  FIndexFile->CopyToFile(Copy, Folder->IsInMemory(), 0);
}

void TDataTable::EndIndexBackup(TDataDirectory* Folder, bool KeepChange, bool DeleteBackup) {
  const TDataEngine& E = GetEngine();
  TEngineFile Copy(Folder->IsInMemory());
  Copy.FileName = Folder->Path() + FTableName + E.TableIndexBackupExtension;
  if (!KeepChange) {
    // The copy goes over the file from its start, and pages added since it was made go too.
    Copy.ReadOnly = true;
    Copy.OpenFile();
    const int64_t Size = int64_t(Copy.GetSize());
    Copy.CloseFile();
    Copy.ReadOnly = false;
    FIndexFile->Seek(0, 0);
    FIndexFile->CopyFromFile(Copy.FileName, Copy.InMemory());
    TFileAccess Access(*FIndexFile);
    FIndexFile->Seek(0, Size);
    FIndexFile->WriteBuffer(nullptr, 0);
  }
  if (DeleteBackup) {
    if (Copy.FileExists()) Copy.DeleteFile();
    return;
  }
  if (Folder != FFolder && Copy.FileExists()) {
    // The backup goes beside the table.
    Copy.Exclusive = true;
    Copy.OpenFile();
    Copy.CopyToFile(FFolder->Path() + FTableName + E.TableIndexBackupExtension,
                    FFolder->IsInMemory(), 0);
    Copy.CloseFile();
    Copy.DeleteFile();
  }
}

void TDataTable::VerifyHeaders(const TVerifyLog& Log, bool VerifyOnly, bool& BlobValid,
                               bool& IndexValid, bool& DataValid) {
  // The count as the disk has it, when the open did not put the fields' in its place, is the
  // data header's own finding.
  const bool CountReported = FDataFile->BlobFieldCount() != DefinedBlobFields();
  DataValid = FDataFile->VerifyHeader(Log, VerifyOnly);
  if (FDamagedBlobFieldCount) {
    DataValid = false;
    if (Log && !CountReported)
      Log(std::string("Invalid BLOB field count in table header") +
          (VerifyOnly ? "" : ", error fixed"));
    if (!VerifyOnly) {
      FDataFile->SetBlobFieldCount(DefinedBlobFields(), true);
      FDamagedBlobFieldCount = false;
    }
  }
  if (HasBlobFile() && FBlobFile->IsOpen()) {
    const uint32_t Size = BlobBlockSizeForRepair();
    if (Size != FDataFile->BlobBlockSize()) {
      DataValid = false;
      if (Log)
        Log("Invalid BLOB block size of " + std::to_string(FDataFile->BlobBlockSize()) +
            " in table header" + (VerifyOnly ? "" : ", error fixed"));
      // A verification reads the blocks by the size found too, and writes nothing.
      FDataFile->SetBlobBlockSize(Size, !VerifyOnly);
      FBlobFile->ResetBuffers();
    }
  }
  IndexValid = FIndexFile->VerifyHeader(Log, VerifyOnly);
  BlobValid = HasBlobFile() ? FBlobFile->VerifyHeader(Log, VerifyOnly) : true;
}

uint32_t TDataTable::BlobBlockSizeForRepair() {
  const uint32_t Stored = FDataFile->BlobBlockSize();
  const bool InRange = Stored >= MinBlobBlockSize && Stored <= MaxBlobBlockSize;
  const uint64_t Blocks = FBlobFile->NextBlockNo() > 1 ? uint64_t(FBlobFile->NextBlockNo()) - 1 : 0;
  // A size that fits the file is kept: the BLOB header's own checks take any rest.
  if (InRange && FBlobFile->GetSize() == TableHeaderSize + Blocks * Stored) return Stored;
  if (const uint32_t Other = BlobBlockSizeTheFileTells()) return Other;
  return std::clamp(Stored, MinBlobBlockSize, MaxBlobBlockSize);
}

uint32_t TDataTable::BlobBlockSizeTheFileTells() {
  const uint32_t Stored = FDataFile->BlobBlockSize();
  const uint32_t OnDisk = FBlobFile->BlockSizeByLength();
  if (OnDisk == 0 || OnDisk == Stored) return 0;
  const std::optional<bool> Links = FBlobFile->BlocksLinkAt(OnDisk);
  // Blocks that do not fit it, or whose links disagree at it, tell no size.
  if (Stored < MinBlobBlockSize || Stored > MaxBlobBlockSize)
    return Links == std::optional<bool>(false) ? 0 : OnDisk;
  // Over a size in range it takes blocks that link up where the stored size's do not: a
  // crash's stray tail leaves the stored size standing.
  return Links == std::optional<bool>(true) &&
                 FBlobFile->BlocksLinkAt(Stored) != std::optional<bool>(true)
             ? OnDisk
             : 0;
}

}  // namespace peldan
