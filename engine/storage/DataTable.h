#pragma once
// One physical table opened in one database folder object and shared by every cursor of that
// folder that uses it: its three files with their caches, its entry in the folder's lock file,
// the record, table and semaphore locks this process holds in its data file, change detection
// through the data file's change counter, and transactions kept in the caches until commit.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/BlobFile.h"
#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/TableJournal.h"
#include "engine/support/RecordsBitmap.h"

namespace peldan {

class TDataDirectory;
class TDataTable;
class TDataSession;
class TDataPassword;

// The cursor's read lock taken for a unit that is not cached (installed by the cursor module):
// False when the table changed on disk meanwhile.
using TCursorReadLockHook = bool (*)(TDataCursor* Cursor, TDataTable& Table);
// Returns the hook it replaces, so that a test can watch the calls and pass them on.
TCursorReadLockHook SetCursorReadLockHook(TCursorReadLockHook Hook);
// How many records worth reading ahead the cursor sees from where it stands, at most Max
// (installed by the cursor module).
using TCursorReadAheadHook = int32_t (*)(TDataCursor* Cursor, TDataTable& Table, int32_t Max,
                                         int Direction);
void SetCursorReadAheadHook(TCursorReadAheadHook Hook);

// The full-text index slot of a table without one: "Sys Text" with no fields.
TIndexDefinition EmptyTextIndex();

// What a remote table's open reply carries: the headers and definitions of its three files
// (definitions in clear), which the client's table object keeps in place of the files.
struct TRemoteTableHeaders {
  bool ReadOnly = false;
  bool FilesReadOnly = false;
  std::array<uint8_t, 512> DataHeader{};
  std::string Password;
  std::vector<TFieldDefinition> Fields;
  std::array<uint8_t, kIndexFileHeaderSize> IndexHeader{};
  // Slots 0 to the index count, then slot 31.
  std::vector<TIndexDefinition> Indexes;
  TIndexDefinition TextIndex;
  std::array<uint8_t, 512> BlobHeader{};
};

// What table creation hands over.
struct TTableCreation {
  std::vector<TFieldDefinition> Fields;  // physical sizes and offsets set
  TDataTableSettings Settings;
  // An auto-increment start of -1 counts as 0.
  int64_t LastAutoIncValue = 0;
  std::string PasswordText;  // for an encrypted table
  // Without fields the primary index is the default one, on the record ID.
  TIndexDefinition PrimaryIndex;
  std::vector<TIndexDefinition> SecondaryIndexes;
  // The full-text index "Sys Text"; without fields when the table has none.
  TIndexDefinition TextIndex = EmptyTextIndex();
  // The files live in this process's memory, whatever the folder: for a temporary table that
  // no other process can open (a query's private result).
  bool FilesInMemory = false;
};

class TDataTable : public TTableFileOwner {
 public:
  explicit TDataTable(TDataDirectory* Folder, bool FilesInMemory = false);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // Lifecycle. A table of a remote folder opens and closes no file: its headers come with the
  // cursor's open reply.
  void Open(bool Reuse, bool CheckHeaders);
  bool IsRemote() const;
  void LoadRemoteHeaders(const TRemoteTableHeaders& Headers);
  // The four counters of a cursor state: physical record count, last auto-increment value,
  // last-updated date-time and record count.
  void LoadRemoteCounters(uint32_t PhysicalCount, uint32_t LastAutoInc, double LastUpdated,
                          uint32_t Records);
  void Close(bool Release, bool Forced);
  void CreateFiles(const TTableCreation& Creation);
  void DeleteFiles();
  void RenameFiles(TDataDirectory* TargetFolder, const std::string& NewName, bool ToBackup);
  void EmptyTable();

  // Use counts.
  void IncUseCount() { ++UseCount; }
  void DecUseCount() {
    if (UseCount > 0) --UseCount;
  }
  void IncSecondaryCount() { ++SecondaryCount; }
  void DecSecondaryCount() {
    if (SecondaryCount > 0) --SecondaryCount;
  }

  // Locks; the Boolean results tell that the table changed on disk since it was last read.
  bool AcquireReadLock();
  void ReleaseReadLock();
  bool AcquireWriteLock();
  void ReleaseWriteLock();
  // Returns holding a read slot it took for the change check; the caller gives it back once it
  // has looked at the change (ReadSlotHeld tells whether one is held).
  bool LockRecord(uint32_t N);
  bool ReadSlotHeld() const;
  void UnlockRecord(uint32_t N);
  // Inside a transaction whose record range this process holds (tried here once, as before a
  // first record lock), no other process can lock a record; the transaction keeps other writers
  // out as well.
  bool TransactionCoversRecords();
  // LockRecord and UnlockRecord while the record range is held, where a lock is this note alone:
  // False (nothing done) when the range is not held.
  bool LockCoveredRecord(uint32_t N);
  bool UnlockCoveredRecord(uint32_t N);
  // A record lock a cursor of this process holds on record N.
  bool RecordLockedHere(uint32_t N) const { return FLockedRecords.GetBit(N); }
  bool LockTable();
  void UnlockTable();
  void UnlockAll(bool Pending);
  bool LockSemaphore(uint32_t N);
  bool UnlockSemaphore(uint32_t N);
  void UnlockAllSemaphores();
  bool CheckForChanges();
  // Counts the times the files were opened again after a handle of the folder was found dead:
  // whatever a cursor kept of the table before is to be read again.
  uint32_t ReopenCount() const { return FReopenCount; }
  // Counts the times another process was found to have changed the table's structure (its
  // fields, record length or indexes) below this object, which then took the new definitions:
  // a cursor holding the definitions of an older count is refused.
  uint32_t LayoutGeneration() const { return FLayoutGeneration; }

  // Transactions.
  void StartTransaction();
  void Commit(bool Flush, bool EndTransaction);
  void Rollback();
  // A commit that writes more than one table of the folder, all of them or none across a crash
  // (see FolderCommit.h); the folder holds every such table's write lock throughout.
  // Whether the transaction's commit writes to the table's journaled files.
  bool CommitWritesJournaled();
  // The table's part of commit Id starts: its journal carries the id and the data header as it
  // stands, then the header takes the folder mark, which its writes keep until EndFolderCommit.
  void BeginFolderCommit(uint64_t Id, bool Flush);
  // The commit's record is gone: the mark goes and the journal empties.
  void EndFolderCommit();
  // The commit failed before its record went: the table's part is rolled back and its caches
  // dropped.
  void UndoFolderCommit();
  // The data file's name without folder or extension, and its journal's without folder.
  std::string FileBaseName() const;
  std::string JournalFileName() const;

  // Buffers.
  void FlushBuffers(bool Trim, bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader,
                    bool FlushToSystem);
  void MarkFilesChanged(bool Data, bool Index, bool Blob);
  void ResetBuffers(bool Trim, bool ReReadHeaders, bool ReReadIndexDefinitions);
  void FlushOSBuffers();
  void ReadHeaders();
  void CheckHeaders();

  // Accessors of the data file.
  uint32_t GetRecordCount() const { return FDataFile->RecordCount(); }
  void SetRecordCount(uint32_t Value) { FDataFile->SetRecordCount(Value); }
  void IncRecordCount() { FDataFile->IncRecordCount(); }
  void DecRecordCount() { FDataFile->DecRecordCount(); }
  uint16_t GetFieldCount() const { return FDataFile->FieldCount(); }
  uint16_t GetBlobFieldCount() const { return FDataFile->BlobFieldCount(); }
  uint16_t GetRecordSize() const { return FDataFile->RecordLength(); }
  uint32_t GetDataChangeCount() const { return FDataFile->Header().ChangeCount; }
  uint32_t GetIndexChangeCount() const { return FIndexFile->GetChangeCount(); }
  uint32_t GetBlobChangeCount() const {
    return GetBlobFieldCount() > 0 ? FBlobFile->GetChangeCount() : 0;
  }
  uint32_t GetPhysicalRecordCount() const { return FDataFile->NextRecordNo() - 1; }
  const TDataFileHeader& GetDataHeader() const { return FDataFile->Header(); }
  TFieldDefinition* GetFieldDefinition(uint32_t Position) {
    return FDataFile->DefinitionByPosition(Position);
  }
  TFieldDefinition* FindFieldByNumber(uint32_t FieldNo) {
    return FDataFile->DefinitionByNumber(FieldNo);
  }
  TFieldDefinition* FindFieldByName(std::string_view Name) {
    return FDataFile->DefinitionByName(Name);
  }
  uint32_t GetFieldNoByName(std::string_view Name) { return FDataFile->PositionByName(Name); }
  uint32_t GetLastRecordID() const { return FDataFile->LastRecordID(); }
  void SetLastRecordID(uint32_t Value) { FDataFile->SetLastRecordID(Value); }
  uint32_t NextRecordID() { return FDataFile->NextRecordID(); }
  uint32_t GetLastAutoIncValue() const { return FDataFile->LastAutoIncValue(); }
  void SetLastAutoIncValue(uint32_t Value) { FDataFile->SetLastAutoIncValue(Value); }
  uint32_t NextBlobUpdateNumber() { return FDataFile->NextBlobUpdateNo(); }
  uint32_t GetNextFreeRecord() const {
    return FDataFile->FirstFreeRecord() ? FDataFile->FirstFreeRecord() : FDataFile->NextRecordNo();
  }
  void SetNextFreeRecord(uint32_t Value) { FDataFile->SetFirstFreeRecord(Value); }
  uint64_t GetDataFileSize() { return FDataFile->FileSize(); }
  uint32_t GetBlobBlockSize() const { return FDataFile->Header().BlobBlockSize; }
  uint32_t GetIndexPageSize() const { return FDataFile->Header().IndexPageSize; }
  uint32_t GetLocaleID() const { return FDataFile->Header().LocaleID; }
  uint16_t GetUserMajorVersion() const { return FDataFile->Header().UserMajorVersion; }
  uint16_t GetUserMinorVersion() const { return FDataFile->Header().UserMinorVersion; }
  std::string GetDescription() const { return FDataFile->Header().Description.Get(); }
  // Date and time of the last header write (days since 1899-12-30).
  double GetLastUpdated() const { return FDataFile->Header().LastUpdated + LastUpdatedBias; }
  // Header values of a table being made; the digest of an encrypted one comes from
  // PasswordDigest, and an auto-increment start of -1 counts as 0.
  void SetTableProperties(uint32_t LocaleID, uint16_t UserMajor, uint16_t UserMinor,
                          int64_t LastAutoInc, uint32_t BlobBlockSize, uint32_t IndexPageSize,
                          const std::string& Description, const std::string& PasswordText,
                          bool Encrypted);
  uint64_t GetIndexFileSize() { return FIndexFile->FileSize(); }
  uint64_t GetBlobFileSize() { return GetBlobFieldCount() > 0 ? FBlobFile->FileSize() : 0; }

  // Accessors of the index file.
  uint8_t GetIndexCount() const { return FIndexFile->GetIndexCount(); }
  void SetIndexCount(uint8_t Count) { FIndexFile->SetIndexCount(Count); }
  bool HasDefaultPrimaryIndex() const { return FIndexFile->HasDefaultPrimaryIndex(); }
  const TIndexDefinition& GetIndexDefinition(int Slot) const {
    return FIndexFile->GetIndexDefinition(Slot);
  }
  void SetIndexDefinition(int Slot, const TIndexDefinition& D) {
    FIndexFile->SetIndexDefinition(Slot, D);
  }
  void SetIndexFields(int Slot, const TIndexDefinition& D) { FIndexFile->SetIndexFields(Slot, D); }
  bool IndexNameExists(std::string_view Name) const { return FIndexFile->IndexNameExists(Name); }
  void AddPrimaryIndexDefinition(const TIndexDefinition& D) {
    FIndexFile->SetPrimaryIndexDefinition(D);
  }
  void AddSecondaryIndexDefinition(const TIndexDefinition& D) { FIndexFile->AddIndexDefinition(D); }
  void DeleteIndexDefinition(int Slot, bool Remove) {
    FIndexFile->DeleteIndexDefinition(Slot, Remove);
  }
  uint32_t GetIndexRootPage(int Slot) const { return FIndexFile->GetRootPage(Slot); }
  void SetIndexRootPage(int Slot, uint32_t Page) { FIndexFile->SetRootPage(Slot, Page); }
  uint32_t GetIndexDataRootPage(int Slot) const { return FIndexFile->GetDataRootPage(Slot); }
  void SetIndexDataRootPage(int Slot, uint32_t Page) { FIndexFile->SetDataRootPage(Slot, Page); }
  uint32_t GetNextFreePage() const { return FIndexFile->GetFreePage(); }
  void SetNextFreePage(uint32_t Page) { FIndexFile->SetFreePage(Page); }
  uint32_t GetIndexPageCount() { return uint32_t(FIndexFile->LastBufferNo()); }
  const std::array<uint8_t, kIndexFileHeaderSize>& GetIndexHeader() const {
    return FIndexFile->HeaderImage();
  }
  // Page N of the index file pinned; null when the table changed on disk while reading it.
  TPage* GetIndexPage(TDataCursor* Cursor, int Slot, uint32_t N, int Direction = kDirectionNone,
                      bool ReadAhead = false);
  void ReleaseIndexPage(TPage* Page) { FIndexFile->ReleaseBuffer(Page); }
  TPage* NewIndexPage(TDataCursor* Cursor, int Slot) { return FIndexFile->AllocPage(Cursor, Slot); }
  void FreeIndexPage(TPage& Page) { FIndexFile->FreePage(Page); }

  // Accessors of the BLOB file (tables with BLOB fields).
  uint32_t GetBlobBlockCount() const {
    return GetBlobFieldCount() > 0 ? FBlobFile->NextBlockNo() - 1 : 0;
  }
  uint32_t GetNextFreeBlock() const { return FBlobFile->FirstFreeBlock(); }
  void SetNextFreeBlock(uint32_t Block) { FBlobFile->SetFirstFreeBlock(Block); }
  TBlock* GetBlobBlock(TDataCursor* Cursor, uint32_t N, int Direction = kDirectionNone,
                       bool ReadAhead = false);
  void ReleaseBlobBlock(TBlock* Block) { FBlobFile->ReleaseBuffer(Block); }
  void GetBlobHeader(uint8_t* Target) const { FBlobFile->CopyHeader(Target); }

  // Around an index change: a copy of the index file in Folder, put back unless the change is
  // kept.
  void BackupIndexFile(TDataDirectory* Folder);
  void EndIndexBackup(TDataDirectory* Folder, bool KeepChange, bool DeleteBackup);
  void ClearIndexFile();
  void VerifyHeaders(const TVerifyLog& Log, bool VerifyOnly, bool& BlobValid, bool& IndexValid,
                     bool& DataValid);
  // A cleared record image that belongs to no slot.
  std::unique_ptr<TRecord> NewRecordBuffer();
  // Slot N pinned (N = physical count + 1 appends one); null when the table changed on disk
  // while reading it.
  TRecord* GetRecordBuffer(TDataCursor* Cursor, uint32_t N, int Direction = kDirectionNone,
                           bool ReadAhead = false);
  void ReleaseRecordBuffer(TRecord* Record) { FDataFile->ReleaseBuffer(Record); }
  // Slot N's stored bytes where a kept span holds them, checked against the record's hash
  // unless Check is false or they were checked before: for a read that copies them out at once.
  // Null where the record must come through GetRecordBuffer (not kept, cached, enciphered, a
  // hash that fails: the buffered read reports it).
  const uint8_t* ReadKeptRecord(TDataCursor* Cursor, uint32_t N, bool Check);
  // A hint that slot N's kept bytes are read soon: no effect but on the memory system.
  void PrefetchKeptRecord(uint32_t N) const;

  // Passwords and ciphers. Both ask the session's password callback while the session lacks
  // the password, and raise 10498 when it supplies none.
  void ResolvePassword(const uint8_t (&PasswordDigest)[16]) override;
  // Text becomes the table password; Digest receives its digest as the header stores it.
  void PasswordDigest(const std::string& Text, std::array<uint8_t, 16>& Digest);
  const std::string& GetPassword() const { return FPassword; }
  TCryptoContext* Cipher() override { return FCipher.get(); }
  bool IsEncrypted() const { return FDataFile->Encrypted(); }
  // In place with the table password's cipher, whole 8-byte blocks; nothing without a cipher.
  void EncryptBuffer(uint8_t* Buffer, uint32_t Length);
  void DecryptBuffer(uint8_t* Buffer, uint32_t Length);

  // What the files ask of their table.
  std::string TableName() override { return FFileName.empty() ? FTableName : FFileName; }
  bool InTransaction() override { return FInTransaction; }
  bool ForceBufferFlush() override;
  bool StrictChangeDetection() override;
  bool ReadLockForBuffer(TDataCursor* Cursor) override;
  bool KeptUnitsCurrent() override;
  void MarkWritten() override;
  void FlushReferencedUnits(TBufferedFile& File) override;
  void BeforeOverwrite(TBufferedFile& File, uint64_t Offset, uint64_t Length) override;
  int32_t ReadAheadFor(TDataCursor* Cursor, int Direction, int32_t Max) override;
  uint64_t SpillThreshold(TBufferedFile& File) override;
  std::string SpillFolder() override;

  // Names and state.
  const std::string& GetTableName() const { return FTableName; }
  void SetTableName(const std::string& Name);
  void SetFileName(const std::string& Name) { FFileName = Name; }
  bool IsOpen() const { return FOpen; }
  bool IndexRecreated() const { return FIndexRecreated; }
  bool Written() const { return FWritten; }
  bool FilesReadOnly() const { return FFilesReadOnly; }
  TDataTableLocks* TableLocks() const { return FTableLocks; }
  bool TableLocked() const { return FTableLocked; }
  bool TableUnlockPending() const { return FTableUnlockPending; }
  bool RecordsCovered() const { return FRecordsCovered; }
  const TRecordsBitmap& LockedRecords() const { return FLockedRecords; }
  const TRecordsBitmap& PendingUnlocks() const { return FPendingUnlocks; }
  TDataDirectory* Folder() const { return FFolder; }
  TDataFile& DataFile() { return *FDataFile; }
  TIndexFile& IndexFile() { return *FIndexFile; }
  TBlobFile& BlobFile() { return *FBlobFile; }
  bool HasBlobFile() const { return GetBlobFieldCount() > 0; }

  uint16_t UseCount = 0;
  uint16_t SecondaryCount = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool Temporary = false;

 private:
  TDataSession* Session() const;
  void SetFileNames();
  void OpenIndexFile();
  void TakePassword(const TDataPassword& Password);
  // Asks the session's callback for a password; 10498 when it supplies none (or nothing new).
  void AskForPassword();
  // Open's work: the files opened, their headers read under a read slot.
  void OpenFiles(bool CheckHeadersToo);
  void OpenDataFile();
  bool BlobCountMatchesFields();
  uint16_t DefinedBlobFields();
  void CloseFiles();
  // Once a handle of the folder was found dead (see FolderEpoch), at the start of an operation:
  // nothing cached from before is trusted, so the files are opened again and their headers read
  // under the lock as a fresh open does; True when that happened. An object still holding what
  // an operation of the old view left (a transaction, record or table locks, a lock region)
  // raises instead: that operation fails, and its holder lets it go. Changes not written go
  // with the old files, and the operation fails saying they were not saved.
  bool ReopenIfStale();
  bool FilesStale() const;
  bool HoldsStateFromBefore();
  // A transaction, record, table or semaphore locks, lock regions of its own, a folder commit.
  bool HoldsLocksFromBefore() const;
  // Cached changes not written to the files yet (an exclusive table's posts between flushes).
  bool HoldsUnwrittenChanges();
  // 9218 for the table, saying that its changes were not saved, and why.
  [[noreturn]] void RaiseChangesNotSaved(const std::string& Cause) const;
  [[noreturn]] void RaiseStale() const;
  // Flushes one of the index and BLOB files; True when anything of it was written.
  // Flush syncs the file; WriteBack only has the system start writing it.
  bool FlushReferenced(TBufferedFile& File, bool ForceHeader, bool Flush, bool WriteBack = false);
  // At open, for a header found inconsistent (8961): the state a crash left is repaired.
  void RepairHeadersAfterCrash();
  // Whether the table's files are journaled before they are overwritten: disk tables that
  // outlive their process.
  bool Journaled() const;
  // The open files the journal covers, by their kind (null where none).
  std::array<TBufferedFile*, kJournalFiles> JournalFiles();
  // The data header's change counter as the disk holds it.
  uint32_t DiskHeaderCount();
  // Starts the journal of a write of this table alone, at the files' lengths.
  // Sizes: the files' sizes when the caller has just taken them (null: taken here).
  void BeginJournal(const uint64_t* Sizes = nullptr);
  // Before a flush writes anything: every byte range it will overwrite goes to the journal, then
  // one sync (Flush) instead of one before each overwrite.
  void JournalAhead(bool Flush, bool IndexHeader, bool BlobHeader);
  // A journal of this table's own write whose start the data header's counter still matches:
  // its writer died before the header (after a power cut that took the flag).
  bool JournalLeftHot();
  // The write the journal covers is complete (the data header is written): the journal empties.
  // Reuse: the journal file stays for the next write (see TTableJournal::End).
  void EndJournal(bool Reuse = false);
  // A write was killed or failed half-way: its overwritten bytes go back and its appends are cut,
  // under the write lock. True when anything was rolled back, or when the data header it read
  // under that lock had moved (the flag seen was a live writer's, who has finished since): either
  // way what the table cached of its files is stale.
  bool RollBackJournal();
  // Under the write lock, with the journal flag set: the journal goes back (unless it is damaged,
  // or the part of a commit whose record is gone; Undo: the table's own failed part, always) and
  // the header is rewritten without the flag. The commit whose record may go, or 0.
  uint64_t PutBackJournal(bool Undo);
  // Removes commit Id's record once no table it names carries the id; never raises.
  void ForgetFolderCommit(uint64_t Id) noexcept;
  void RemoveJournalFile();
  static constexpr uint32_t kFirstLockBits = 8192;
  void GrowTo(TRecordsBitmap& Bitmap, uint32_t N);
  static void Mark(TRecordsBitmap& Bitmap, uint32_t& Count, uint32_t N, bool Set);
  // Inside a transaction the record locks of this object are held as the data file's table
  // range instead of one byte each, when nobody holds a record then.
  void CoverRecords();
  // The range goes once the transaction is over and no record of this object is locked.
  void UncoverRecordsWhenFree();
  // The operating-system error of a lock call on the data file that failed outright.
  [[noreturn]] void RaiseLockCallFailed(const TLockCallFailure& Failure) const;
  [[noreturn]] void Raise(uint16_t Code) const;

  TDataDirectory* FFolder;
  std::string FTableName;
  std::string FFileName;
  bool FOpen = false;
  bool FFilesReadOnly = false;
  bool FIndexRecreated = false;
  // Opened with a BLOB field count its definitions contradict (set right in memory only).
  bool FDamagedBlobFieldCount = false;
  // The BLOB block size a repair takes: the stored one where it fits the BLOB file, else the
  // one the BLOB file tells, else the stored one brought within the bounds.
  uint32_t BlobBlockSizeForRepair();
  // Another block size than the data header's that the BLOB file's header, length and links
  // tell; 0 when it tells none.
  uint32_t BlobBlockSizeTheFileTells();
  bool FInTransaction = false;
  bool FWritten = false;
  // The files were closed for a reopen that failed: the next operation tries it again.
  bool FReopenPending = false;
  bool FOpenedChecked = true;  // the open checked the headers, and so does a reopen
  uint32_t FReopenCount = 0;
  TDataTableLocks* FTableLocks = nullptr;
  bool CheckHeadersForChanges();
  // The layout the headers in memory gave before they were read anew (a change check, a reopen).
  struct TLayout {
    uint16_t Fields = 0;
    uint16_t BlobFields = 0;
    uint16_t RecordLength = 0;
    uint8_t Indexes = 0;
    bool operator==(const TLayout&) const = default;
  };
  TLayout CurrentLayout() const;
  // After the headers were read anew: a layout other than FLayout is taken over.
  void TakeChangedLayout();
  TLayout FLayout;
  uint32_t FLayoutGeneration = 0;
  // A change check failed after it began reading the headers: the next one reads them all.
  bool FHeadersSuspect = false;
  // The data file's handle generation the last change check saw.
  uint32_t FDataGeneration = 0;
  // Runs the first lock call of an operation (Reopened: whether the operation reopened the
  // files already). Where the call meets a dead handle of the folder and this object holds
  // nothing from before, the files are opened afresh (Reopened set) and Take runs once more.
  bool FirstLockCall(bool& Reopened, const std::function<bool()>& Take);
  // Gives back a lock taken for an operation that failed after it; the operation's own error is
  // the one reported.
  void GiveBackAfterFailure(const std::function<void()>& Release) noexcept;
  // The stamp read now still stands at the last check's, in the same lock entry, over the
  // header that check left cached and nothing since: the header on disk is the cached one.
  bool HeaderVouchedFor(uint32_t Epoch, uint64_t Stamp) const;
  void NoteHeaderChecked(uint32_t Epoch, uint64_t Stamp);
  // The table's change stamp at the last change check under a read slot or the write region
  // (epoch 0: none yet), its lock entry's index and the header's counter that check left.
  uint32_t FStampEpoch = 0;
  uint64_t FStamp = 0;
  int32_t FStampIndex = 0;
  uint32_t FCheckedCount = 0;
  bool FTableLocked = false;
  bool FTableUnlockPending = false;
  // The table range stands for the bytes of every record in LockedRecords and PendingUnlocks.
  bool FRecordsCovered = false;
  bool FCoverTried = false;
  bool FUnlockingAll = false;
  TRecordsBitmap FLockedRecords;
  TRecordsBitmap FPendingUnlocks;
  // Their set bits, kept as they change.
  uint32_t FLockedCount = 0;
  uint32_t FPendingCount = 0;
  TRecordsBitmap FLockedSemaphores;
  // Shared with the session's password, so that it lives as long as the table uses it.
  std::shared_ptr<TCryptoContext> FCipher;
  std::string FPassword;
  std::unique_ptr<TDataFile> FDataFile;
  std::unique_ptr<TIndexFile> FIndexFile;
  std::unique_ptr<TBlobFile> FBlobFile;
  TTableJournal FJournal;
  // The flush under way syncs: so does the journal, before anything it covers is overwritten.
  bool FSyncJournal = false;
  // The folder commit whose part this table is writing, 0 for none.
  uint64_t FFolderCommit = 0;
};

// The engine error code of an exception raised by the engine, 0 for any other.
uint16_t EngineErrorCodeOf(const std::exception& E);

}  // namespace peldan
