// The open table's write path: flushing its three files in crash order, syncing them, and
// repairing headers that a crash left behind.
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FolderCommit.h"
#include "engine/storage/RecordBytes.h"
#include "engine/support/Files.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {
// Damage found where nothing raises, as the table goes on: noted with the engine's error.
void NoteDamaged(const std::string& File, const std::string& What) noexcept {
  try {
    GetEngine().RaiseError(PELDAN_HEADERCORRUPT, TErrorArgs{.Table = File});
  } catch (...) {
    GetEngine().NoteUnraisedError(What);
  }
}
}  // namespace

// Crash order: what a killed process or a power cut may leave of a flush. Every write and sync
// below names the rule it keeps.
//  1. A unit is on disk before anything that refers to it: BLOB blocks and index pages before
//     the records, records before the data header that counts them.
//  2. The BLOB and index headers follow their own units and precede the records, so a record
//     never points at blocks its BLOB header still calls unused or free.
//  3. With a sync (commit with flush, ForceBufferFlush, FlushOSBuffers), each file is synced
//     before what refers to it is written: BLOB and index files, then the records, then the
//     data header, which is synced last. Where the journal of rule 6 was synced for the write
//     and covers all of it, the BLOB and index files are synced after the records are written
//     instead, still before the data header: a cut anywhere before that header is put back
//     whole whatever reached the disk, and the system writes the files side by side instead of
//     waiting for each in turn.
//  4. A header never claims units that are not on disk: an append abandoned before its unit was
//     written is taken back before the header is written.
//  5. The data header is written last of all; other processes see changes by its counter.
//  6. Before the first overwrite of bytes the files held when the write began (units, the index
//     and BLOB headers), those bytes go to the journal and the data header's journal flag is set.
//     A flush journals everything it is about to overwrite at once, then syncs the journal once;
//     the journal's start carries the data header's change counter, so that after a power cut a
//     journal whose counter the header still shows is put back even though the flag was lost
//     (the flag needs no sync of its own). Bytes overwritten outside a flush (a cache making
//     room) are journaled one write at a time, the journal and flag synced before each. The data
//     header of rule 5 clears the flag and moves the counter: until it is written, a killed or
//     failed write is rolled back as a whole by the next process that locks the table.
//  7. A commit that writes several tables of a folder (FolderCommit.h): first each table's
//     journal, holding its data header too, and its folder mark; then the folder's commit record;
//     then the tables' writes as above, their header writes keeping the mark. Removing the record
//     is the commit point; the marks go after it. With a sync the journals, marks and record are
//     synced before the first overwrite, and the record's removal before the marks go.
// Without a sync the rules hold against a killed process (the system keeps every finished write)
// but not against a power cut; Open repairs what a power cut leaves (RepairHeadersAfterCrash):
// slots the header never counted go, and a header that counts slots the disk never got is
// lowered to the records there; where that lost records in use, the cut is reported
// (NoteCrashRepair) and marked in the data header, which keeps every cursor out until a repair
// has rebuilt the indexes, still holding the lost records' keys for the repair to name.

bool TDataTable::FlushReferenced(TBufferedFile& File, bool ForceHeader, bool Flush,
                                 bool WriteBack) {
  if (!File.IsOpen()) return false;
  const bool Units = File.FlushBuffers(false, Flush || WriteBack);  // rule 1
  File.ForgetUnwrittenAppends();                                    // rule 4
  const uint32_t Before = File.GetChangeCount();
  File.WriteHeader(Units || ForceHeader);  // rule 2
  bool Wrote = Units || File.GetChangeCount() != Before;
  if (&File == FIndexFile.get()) Wrote = FIndexFile->WriteDefinitions(false) || Wrote;
  if (Wrote && Flush)
    File.FlushOS();  // rule 3
  else if (Wrote && WriteBack)
    File.StartFlushOS();  // the header too
  return Wrote;
}

void TDataTable::FlushBuffers(bool Trim, bool ForceDataHeader, bool ForceIndexHeader,
                              bool ForceBlobHeader, bool FlushToSystem) {
  if (ReadOnly) return;
  if (FInTransaction) {
    if (ForceDataHeader && FDataFile->IsOpen()) FDataFile->MarkChanged();
    if (ForceIndexHeader && FIndexFile->IsOpen()) FIndexFile->MarkChanged();
    if (ForceBlobHeader && HasBlobFile() && FBlobFile->IsOpen()) FBlobFile->MarkChanged();
    return;
  }
  const bool Flush = FlushToSystem || ForceBufferFlush();
  FSyncJournal = Flush;
  struct TSyncReset {
    bool& Sync;
    ~TSyncReset() { Sync = false; }
  } SyncReset{FSyncJournal};
  JournalAhead(Flush, ForceIndexHeader, ForceBlobHeader);  // rule 6
  // Rule 3's exception: a synced journal covering the whole write.
  const bool Covered = Flush && FJournal.Synced() && FDataFile->IsOpen();
  bool Others = false, BlobWrote = false, IndexWrote = false;
  // Only clean units go: those just written, dropped while the disk takes them in rather than
  // after the syncs (a commit of a large transaction lets go of all of its units).
  bool Trimmed = false;
  auto TrimCaches = [&] {
    for (TBufferedFile* F :
         {static_cast<TBufferedFile*>(FDataFile.get()),
          static_cast<TBufferedFile*>(FIndexFile.get()),
          static_cast<TBufferedFile*>(HasBlobFile() ? FBlobFile.get() : nullptr)})
      if (F && F->IsOpen()) F->TrimBuffers();
    Trimmed = true;
  };
  // Covered, the BLOB and index files go to disk while the records are packed and written.
  if (HasBlobFile())
    Others = BlobWrote = FlushReferenced(*FBlobFile, ForceBlobHeader, Flush && !Covered, Covered);
  IndexWrote = FlushReferenced(*FIndexFile, ForceIndexHeader, Flush && !Covered, Covered);
  Others = IndexWrote || Others;
  if (FDataFile->IsOpen()) {
    const bool Units = FDataFile->FlushBuffers(false, Flush);  // rule 1
    if (Trim) TrimCaches();
    if (Covered) {
      if (BlobWrote) FBlobFile->FlushOS();
      if (IndexWrote) FIndexFile->FlushOS();
    }
    if (Units && Flush) FDataFile->FlushOS();  // rule 3
    FDataFile->ForgetUnwrittenAppends();       // rule 4
    // Rule 5; the header also clears the journal flag, which makes the write complete.
    bool Header =
        FDataFile->WriteHeaderChanged(Units || ForceDataHeader || Others || FJournal.Active());
    if (FDataFile->DefinitionsChanged()) {
      FDataFile->WriteDefinitions();
      Header = true;
    }
    if (Header && Flush) FDataFile->FlushOS();  // rule 3
    // A part of a commit over several tables ends with the commit (EndFolderCommit).
    // The header just written ends the write: the journal file stays to be overwritten by the
    // next one, which saves cutting it and growing it again on every commit.
    if (!FFolderCommit) EndJournal(true);
  }
  if (Trim && !Trimmed) TrimCaches();
}

void TDataTable::FlushOSBuffers() {
  if (ReadOnly || ForceBufferFlush()) return;
  // Rule 3: what is referred to first.
  for (TEngineFile* F :
       {static_cast<TEngineFile*>(HasBlobFile() ? FBlobFile.get() : nullptr),
        static_cast<TEngineFile*>(FIndexFile.get()), static_cast<TEngineFile*>(FDataFile.get())})
    if (F && F->IsOpen()) F->FlushOS();
}

void TDataTable::FlushReferencedUnits(TBufferedFile& File) {
  // The data file makes room by writing records mid-operation: the blocks and pages they point
  // at, and the headers that hand those out, go first (rules 1 and 2).
  if (&File != FDataFile.get()) return;
  for (TBufferedFile* F : {static_cast<TBufferedFile*>(HasBlobFile() ? FBlobFile.get() : nullptr),
                           static_cast<TBufferedFile*>(FIndexFile.get())}) {
    if (!F || !F->IsOpen()) continue;
    F->FlushBuffers(true);
    F->WriteHeader(false);
  }
}

bool TDataTable::Journaled() const {
  return !Temporary && !ReadOnly && !FDataFile->InMemory();
}

std::array<TBufferedFile*, kJournalFiles> TDataTable::JournalFiles() {
  std::array<TBufferedFile*, kJournalFiles> Files{FDataFile.get(), FIndexFile.get(),
                                                  HasBlobFile() ? FBlobFile.get() : nullptr};
  for (TBufferedFile*& F : Files)
    if (F && !F->IsOpen()) F = nullptr;
  return Files;
}

uint32_t TDataTable::DiskHeaderCount() {
  uint8_t Counter[4];
  FDataFile->ReadAt(0, Counter, sizeof Counter);
  return uint32_t(record_bytes::Get(Counter, 4));
}

void TDataTable::BeginJournal(const uint64_t* Sizes) {
  uint64_t Lengths[kJournalFiles] = {};
  const auto Files = JournalFiles();
  for (int K = 0; K < kJournalFiles; ++K)
    if (Files[K]) Lengths[K] = Sizes ? Sizes[K] : Files[K]->GetSize();
  FJournal.Begin(Lengths, 0, DiskHeaderCount());
}

void TDataTable::JournalAhead(bool Flush, bool IndexHeader, bool BlobHeader) {
  if (!Journaled() || !FDataFile->IsOpen()) return;
  const auto Files = JournalFiles();
  struct TRange {
    uint8_t Kind;
    uint64_t Offset, Length;
  };
  std::vector<TRange> Ranges;
  uint64_t Sizes[kJournalFiles] = {};
  for (uint8_t K = 0; K < kJournalFiles; ++K) {
    TBufferedFile* F = Files[K];
    if (!F) continue;
    const uint64_t Size = Sizes[K] = F->GetSize();
    for (const auto& [Offset, Length] : F->DirtyRuns(Size)) Ranges.push_back({K, Offset, Length});
    if (K == kJournalData) continue;
    // The header (and the index definitions behind it) as FlushReferenced writes them.
    const bool Header = K == kJournalIndex ? IndexHeader || FIndexFile->HeaderChanged() ||
                                                 FIndexFile->DefinitionsChanged()
                                           : BlobHeader || FBlobFile->HeaderChanged();
    // The index definitions behind its header are written only when they changed: a commit
    // that changes pages alone journals the header, not the whole definition area.
    const uint64_t Head = K == kJournalIndex && !FIndexFile->DefinitionsChanged()
                              ? kIndexFileHeaderSize
                              : F->DataOffset();
    if (Header || F->HasDirtyUnits()) Ranges.push_back({K, 0, std::min<uint64_t>(Head, Size)});
  }
  if (Ranges.empty()) return;
  const bool Sync = Flush || ForceBufferFlush();
  const bool Begun = !FJournal.Active();
  // Nothing wrote to the files since their sizes were taken above.
  if (Begun) BeginJournal(Sizes);
  bool Added = false;
  for (const TRange& R : Ranges)
    Added = FJournal.Keep(R.Kind, *Files[R.Kind], R.Offset, R.Length, true) || Added;
  if (Sync && (Added || Begun))
    FJournal.Sync();
  else
    FJournal.WriteKept();
  // Unsynced: a power cut that loses it leaves the journal's counter to tell.
  if (Begun) FDataFile->WriteJournalFlag(kJournalMarkTable);
}

void TDataTable::BeforeOverwrite(TBufferedFile& File, uint64_t Offset, uint64_t Length) {
  if (!Journaled()) return;
  const uint8_t Kind = &File == FDataFile.get()    ? kJournalData
                       : &File == FIndexFile.get() ? kJournalIndex
                                                   : kJournalBlob;
  const bool Sync = FSyncJournal || ForceBufferFlush();
  if (FJournal.Active()) {
    if (FJournal.Keep(Kind, File, Offset, Length) && Sync) FJournal.Sync();  // rule 6
    return;
  }
  const bool Append = Offset >= File.GetSize();
  // A header or definitions written past the end belong to a file being made (an index file
  // made again on open): nothing of it is there to put back.
  if (Append && Offset < File.DataOffset()) return;
  BeginJournal();
  if (Append) {
    // An append past the end (a cache making room) overwrites nothing, yet its units, written
    // before the header that counts them, must go again if the write never ends: the journal's
    // lengths from before it cut them back, whoever opens the table next. No sync: a power cut's
    // tail is cut by the open's header repair.
    FJournal.WriteKept();
    FDataFile->WriteJournalFlag(kJournalMarkTable);
    return;
  }
  FJournal.Keep(Kind, File, Offset, Length);
  if (Sync) FJournal.Sync();  // rule 6
  FDataFile->WriteJournalFlag(kJournalMarkTable);
  if (Sync) FDataFile->FlushOS();
}

bool TDataTable::JournalLeftHot() {
  if (!Journaled() || FJournal.Active()) return false;
  TJournalStart Start;
  return TTableJournal::ReadStart(FJournal.FileName, Start) && Start.HasHeaderCount &&
         Start.CommitId == 0 && Start.HeaderCount == FDataFile->Header().ChangeCount;
}

void TDataTable::EndJournal(bool Reuse) {
  if (!FJournal.Active()) return;
  // A journal kept must never look hot: the header written last moved past its start's counter.
  Reuse = Reuse && FDataFile->Header().ChangeCount != FJournal.StartHeaderCount();
  // The write is complete already: a journal that fails to empty is stale, never applied.
  try {
    FJournal.End(Reuse);
  } catch (...) {
    FJournal.Abandon();
    GetEngine().NoteUnraisedError("emptying " + FJournal.FileName);
  }
}

bool TDataTable::RollBackJournal() {
  if (!Journaled()) return false;
  // Exclusive, so that two processes never roll back at once and nobody reads meanwhile.
  const bool Lock = FTableLocks && !(FTableLocks->Flags() & TDataTableLocks::WriteHeld);
  if (Lock) FTableLocks->AcquireWriteLock(false);
  bool Stale = false;
  uint64_t Commit = 0;
  try {
    // Another process may have rolled back, or finished the write whose flag was seen, while
    // this one waited for the lock. The header read here is the cached one from now on, so its
    // move is reported: a caller that missed it would keep the index header it had before.
    Stale = FDataFile->RefreshHeaderChanged();
    if (FDataFile->JournalFlag() || JournalLeftHot()) {
      Commit = PutBackJournal(false);
      Stale = true;
    }
  } catch (...) {
    FJournal.Abandon();
    if (Lock) FTableLocks->ReleaseWriteLock(false);
    throw;
  }
  FJournal.Abandon();
  if (Lock) FTableLocks->ReleaseWriteLock(false);
  if (Commit) ForgetFolderCommit(Commit);
  return Stale;
}

uint64_t TDataTable::PutBackJournal(bool Undo) {
  const auto Files = JournalFiles();
  uint64_t Sizes[kJournalFiles] = {};
  for (int K = 0; K < kJournalFiles; ++K)
    if (Files[K]) Sizes[K] = Files[K]->GetSize();
  TJournalStart Start;
  // A journal without a complete start was never followed by an overwrite; a damaged one cannot
  // be trusted to write anything.
  const TJournalCheck State = FJournal.Check(Sizes, Start);
  if (State == TJournalCheck::Damaged)
    NoteDamaged(FJournal.FileName, "discarding the damaged journal " + FJournal.FileName);
  bool Apply = State == TJournalCheck::Whole;
  uint64_t Commit = 0;
  const uint8_t Mark = FDataFile->JournalMark();
  if (Mark == kJournalMarkFolder && !Undo) {
    // Part of a commit over several tables: undone only while the commit's record stands.
    Apply = Apply && Start.CommitId != 0 && FolderCommitExists(FFolder->Path(), Start.CommitId);
    if (Apply) Commit = Start.CommitId;
  }
  // Every process cached at most the counter on disk; the header put back moves past it.
  const uint32_t Seen = FDataFile->Header().ChangeCount;
  // A write of this table alone is unfinished only while the header still shows the counter its
  // journal began with: the header that ends it moves the counter and clears the flag in one
  // write, so a flag beside a moved counter is a damaged byte, and the kept journal is an older
  // write's. Journals of earlier builds carry no counter: the flag alone tells.
  if (Mark != kJournalMarkFolder && !Undo && Start.HasHeaderCount)
    Apply = Apply && Start.CommitId == 0 && Start.HeaderCount == Seen;
  if (Apply) {
    FJournal.Replay([&](uint8_t K, uint64_t Offset, uint8_t* Bytes, uint32_t Count) {
      TBufferedFile* F = Files[K];
      if (!F) return;
      // The flag stays on disk until the header below is written, so that a rollback cut short
      // is done again whole.
      if (K == kJournalData && Offset <= kJournalMarkOffset && kJournalMarkOffset - Offset < Count)
        Bytes[kJournalMarkOffset - Offset] = Mark ? Mark : kJournalMarkTable;
      TFileAccess Access(*F);
      F->Seek(0, int64_t(Offset));
      F->WriteBuffer(Bytes, Count);
    });
    for (int K = 0; K < kJournalFiles; ++K) {
      TBufferedFile* F = Files[K];
      if (!F || F->GetSize() <= Start.Lengths[K]) continue;
      TFileAccess Access(*F);
      F->Seek(0, int64_t(Start.Lengths[K]));
      F->WriteBuffer(nullptr, 0);
    }
    for (TBufferedFile* F : Files)
      if (F) F->FlushOS();
  }
  // The header on disk is the one from before the write (or the commit's, kept); its counter
  // moves, so that every process drops what it cached of the files.
  FDataFile->ReadHeader();
  FDataFile->SetChangeCount(Seen);
  FDataFile->KeepJournalMark(0);
  FDataFile->WriteHeaderChanged(true);
  FDataFile->FlushOS();
  FJournal.End();
  return Commit;
}

void TDataTable::ForgetFolderCommit(uint64_t Id) noexcept {
  const std::string Path = FFolder->Path();
  try {
    TFolderCommitRecord Record;
    const TFolderCommitRead State = ReadFolderCommit(Path, Id, Record);
    switch (State) {
      case TFolderCommitRead::Missing:
        return;
      case TFolderCommitRead::Read:
        break;
      case TFolderCommitRead::Torn:
      case TFolderCommitRead::Damaged: {
        // Torn by a kill while it was made, or damaged since: it names nobody it can be trusted
        // for, and the tables it covers are those whose journals carry its id.
        const std::string Name = FolderCommitFileName(Path, Id);
        if (State == TFolderCommitRead::Damaged)
          NoteDamaged(Name, "rolling back the tables of the damaged commit record " + Name);
        const std::string& Extension = GetEngine().TableJournalExtension;
        std::vector<std::string> Journals;
        ListFileNames(Journals, Path + "*" + Extension, true);
        for (const std::string& J : Journals) {
          Record.Tables.push_back(RemoveFileExtension(J, Extension));
          Record.Journals.push_back(J);
        }
        break;
      }
    }
    for (size_t I = 0; I < Record.Tables.size(); ++I)
      if (!FolderCommitResolved(Path, Record.Tables[I], Record.Journals[I], Id)) return;
    RemoveFolderCommit(Path, Id, false);
  } catch (...) {
    GetEngine().NoteUnraisedError("removing the commit record " + FolderCommitFileName(Path, Id));
  }
}

// ---- commits over several tables ----

bool TDataTable::CommitWritesJournaled() {
  if (ReadOnly || !FInTransaction || !Journaled() || !FDataFile->IsOpen()) return false;
  if (FDataFile->HasDirtyUnits() || FDataFile->HeaderChanged() || FDataFile->DefinitionsChanged())
    return true;
  if (FIndexFile->IsOpen() && (FIndexFile->HasDirtyUnits() || FIndexFile->HeaderChanged() ||
                               FIndexFile->DefinitionsChanged()))
    return true;
  return HasBlobFile() && FBlobFile->IsOpen() &&
         (FBlobFile->HasDirtyUnits() || FBlobFile->HeaderChanged());
}

std::string TDataTable::FileBaseName() const {
  return RemoveFileExtension(FTableName, GetEngine().TableDataExtension);
}

std::string TDataTable::JournalFileName() const {
  return FileBaseName() + GetEngine().TableJournalExtension;
}

void TDataTable::BeginFolderCommit(uint64_t Id, bool Flush) {
  // A journal a failed write of this process left behind is replaced: the commit's own must
  // carry its id.
  const auto Files = JournalFiles();
  uint64_t Lengths[kJournalFiles] = {};
  for (int K = 0; K < kJournalFiles; ++K)
    if (Files[K]) Lengths[K] = Files[K]->GetSize();
  FJournal.Begin(Lengths, Id, DiskHeaderCount());
  // The data header goes back too: this table's header write is no commit point of its own.
  FJournal.Keep(kJournalData, *FDataFile, 0, FDataFile->DataOffset());
  const bool Sync = Flush || ForceBufferFlush();
  if (Sync) FJournal.Sync();  // rule 6
  FDataFile->WriteJournalFlag(kJournalMarkFolder);
  FDataFile->KeepJournalMark(kJournalMarkFolder);
  if (Sync) FDataFile->FlushOS();
  FFolderCommit = Id;
}

void TDataTable::EndFolderCommit() {
  if (!FFolderCommit) return;
  FFolderCommit = 0;
  FDataFile->KeepJournalMark(0);
  // The commit is complete already: a mark that fails to go is taken for complete by its next
  // user, as the record is gone. The mark goes before the journal empties (FolderCommitResolved).
  try {
    FDataFile->WriteJournalFlag(0);
  } catch (...) {
    FJournal.Abandon();
    GetEngine().NoteUnraisedError("clearing the journal flag of " + TableName());
    return;
  }
  EndJournal();
}

void TDataTable::UndoFolderCommit() {
  if (!FFolderCommit) return;
  FFolderCommit = 0;
  FDataFile->KeepJournalMark(0);
  try {
    PutBackJournal(true);
  } catch (...) {
    FJournal.Abandon();
    ResetBuffers(true, true, false);
    throw;
  }
  FJournal.Abandon();
  ResetBuffers(true, true, false);
}

void TDataTable::RemoveJournalFile() {
  try {
    FJournal.Close();
    TEngineFile File;
    File.FileName = FJournal.FileName;
    if (!File.FileName.empty() && File.FileExists()) File.DeleteFile();
  } catch (...) {
    // A leftover empty journal is harmless: only the data header's flag makes one apply.
  }
}

void TDataTable::RepairHeadersAfterCrash() {
  // Under the write lock, so that no writer is half-way through and no other process repairs at
  // the same time.
  if (FTableLocks) FTableLocks->AcquireWriteLock(true);
  try {
    ReadHeaders();
    // Damage no crash leaves (field or index definitions, a data file ending before the records
    // its header counts) is refused before anything is written: a file the open then refuses
    // stays as it was, for the repair to name what it lost.
    if (!FDataFile->SoundApartFromCrash()) FDataFile->CheckHeader();
    if (FIndexFile->IsOpen() && !FIndexRecreated) FIndexFile->CheckHeader();
    // Blocks past the BLOB header's count belong to a write whose header never came (rule 4):
    // no record refers to them, so they go.
    bool BlobCounted = false;
    if (HasBlobFile() && FBlobFile->IsOpen() && !FBlobFile->SizeMatchesHeader()) {
      // Blocks that another size fits are no crash's tail but a damaged size in the data
      // header, by which the cut would take every BLOB: refused for the repair to mend.
      if (BlobBlockSizeTheFileTells() != 0) Raise(PELDAN_HEADERCORRUPT);
      BlobCounted = FBlobFile->CutPastLastBlock();
      FBlobFile->FlushOS();
    }
    auto Valid = [this] {
      try {
        CheckHeaders();
        return true;
      } catch (const std::exception& E) {
        if (EngineErrorCodeOf(E) != PELDAN_HEADERCORRUPT) throw;
        return false;
      }
    };
    if (!Valid()) {
      // Records past the header's count belong to an append whose header never came (rule 4):
      // not committed, so they go instead of being counted. A file ending before its count
      // lost unsynced appends to a power cut: the count comes down to the records there.
      const TDataFile::TSlotsCut Cut = FDataFile->CutPastLastRecord();
      FDataFile->FlushOS();
      if (Cut.Lowered) {
        // The indexes still lead to the records lost: every process refuses the table until a
        // repair rebuilds them, which names the lost records by those keys.
        if (Cut.NeedsRepair())
          FDataFile->SetPendingCut(TTableCut{true, Cut.CountedRecords, Cut.KeptRecords,
                                             FDataFile->NextRecordNo() - 1});
        FlushBuffers(false, true, false, false, true);
        // Only free slots gone lost nothing.
        if (Cut.NeedsRepair())
          GetEngine().NoteCrashRepair(
              "table " + TableName() + " was cut from " + std::to_string(Cut.CountedRecords) +
              " to " + std::to_string(Cut.KeptRecords) +
              " records: its data file ended before the records its header counted, lost in a "
              "crash; it needs a repair (REPAIR TABLE)");
      }
      if (!Valid()) {
        // Only what a crash leaves is repaired here: counts and free pointers. Damaged field
        // definitions stay an error (8961) for the verify and repair the user starts.
        if (HasBlobFile()) FBlobFile->VerifyHeader({}, false);
        FlushBuffers(false, true, false, true, true);
        BlobCounted = false;
        CheckHeaders();
      }
    }
    if (BlobCounted) FlushBuffers(false, true, false, true, true);
  } catch (...) {
    if (FTableLocks) FTableLocks->ReleaseWriteLock(true);
    throw;
  }
  if (FTableLocks) FTableLocks->ReleaseWriteLock(true);
}

}  // namespace peldan
