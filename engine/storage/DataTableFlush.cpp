// The open table's write path: flushing its three files in crash order, syncing them, and
// repairing headers that a crash left behind.
#include "engine/storage/DataTable.h"

namespace peldan {

// Crash order: what a killed process or a power cut may leave of a flush. Every write and sync
// below names the rule it keeps.
//  1. A unit is on disk before anything that refers to it: BLOB blocks and index pages before
//     the records, records before the data header that counts them.
//  2. The BLOB and index headers follow their own units and precede the records, so a record
//     never points at blocks its BLOB header still calls unused or free.
//  3. With a sync (commit with flush, ForceBufferFlush, FlushOSBuffers), each file is synced
//     before what refers to it is written: BLOB and index files, then the records, then the
//     data header, which is synced last.
//  4. A header never claims units that are not on disk: an append abandoned before its unit was
//     written is taken back before the header is written.
//  5. The data header is written last of all; other processes see changes by its counter.
// Without a sync the rules hold against a killed process (the system keeps every finished write)
// but not against a power cut; Open repairs what a power cut leaves (RepairHeadersAfterCrash).

bool TDataTable::FlushReferenced(TBufferedFile& File, bool ForceHeader, bool Flush) {
  if (!File.IsOpen()) return false;
  const bool Units = File.FlushBuffers(false);  // rule 1
  File.ForgetUnwrittenAppends();                // rule 4
  const uint32_t Before = File.GetChangeCount();
  File.WriteHeader(Units || ForceHeader);  // rule 2
  bool Wrote = Units || File.GetChangeCount() != Before;
  if (&File == FIndexFile.get()) Wrote = FIndexFile->WriteDefinitions(false) || Wrote;
  if (Wrote && Flush) File.FlushOS();  // rule 3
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
  bool Others = false;
  if (HasBlobFile()) Others = FlushReferenced(*FBlobFile, ForceBlobHeader, Flush);
  Others = FlushReferenced(*FIndexFile, ForceIndexHeader, Flush) || Others;
  if (FDataFile->IsOpen()) {
    const bool Units = FDataFile->FlushBuffers(false);                                // rule 1
    if (Units && Flush) FDataFile->FlushOS();                                         // rule 3
    FDataFile->ForgetUnwrittenAppends();                                              // rule 4
    bool Header = FDataFile->WriteHeaderChanged(Units || ForceDataHeader || Others);  // rule 5
    if (FDataFile->DefinitionsChanged()) {
      FDataFile->WriteDefinitions();
      Header = true;
    }
    if (Header && Flush) FDataFile->FlushOS();  // rule 3
  }
  if (Trim) {
    for (TBufferedFile* F :
         {static_cast<TBufferedFile*>(FDataFile.get()),
          static_cast<TBufferedFile*>(FIndexFile.get()),
          static_cast<TBufferedFile*>(HasBlobFile() ? FBlobFile.get() : nullptr)})
      if (F && F->IsOpen()) F->TrimBuffers();
  }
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

void TDataTable::RepairHeadersAfterCrash() {
  // Under the write lock, so that no writer is half-way through and no other process repairs at
  // the same time.
  if (FTableLocks) FTableLocks->AcquireWriteLock(true);
  try {
    ReadHeaders();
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
      // not committed, so they go instead of being counted.
      FDataFile->CutPastLastRecord();
      FDataFile->FlushOS();
      if (!Valid()) {
        // Only what a crash leaves is repaired here: counts and free pointers. Damaged field
        // definitions stay an error (8961) for the verify and repair the user starts.
        if (HasBlobFile()) FBlobFile->VerifyHeader({}, false);
        FlushBuffers(false, true, false, true, true);
        CheckHeaders();
      }
    }
  } catch (...) {
    if (FTableLocks) FTableLocks->ReleaseWriteLock(true);
    throw;
  }
  if (FTableLocks) FTableLocks->ReleaseWriteLock(true);
}

}  // namespace peldan
