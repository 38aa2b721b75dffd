// Record, table and semaphore locks of a cursor, the table read and write locks around its reads
// and writes, flushing and the table's size.
//
// The open table is shared by every cursor of the process that uses it and knows only which
// records the process holds; each cursor keeps its own list as well, so that it releases exactly
// its own locks at Close and can tell its own lock from another cursor's.
#include <algorithm>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataSession.h"

namespace peldan {

uint32_t TDataCursor::CurrentSlot() const {
  if (Bof && Eof) return 0;
  return PhysicalRecordNumber;
}

bool TDataCursor::HoldsRecordLock(uint32_t RecordNo) const {
  return HeldRecordLocks.GetBit(RecordNo);
}

void TDataCursor::NoteRecordLock(uint32_t RecordNo) {
  if (RecordNo == 0 || HeldRecordLocks.GetBit(RecordNo)) return;
  if (RecordNo > HeldRecordLocks.Size())
    HeldRecordLocks.SetSize(std::max<uint32_t>(RecordNo, HeldRecordLocks.Size() * 2));
  HeldRecordLocks.SetBit(RecordNo);
  ++HeldRecordLockCount;
}

void TDataCursor::ForgetRecordLock(uint32_t RecordNo) {
  if (!HeldRecordLocks.GetBit(RecordNo)) return;
  HeldRecordLocks.ClearBit(RecordNo);
  --HeldRecordLockCount;
}

// ---- record locks ----

void TDataCursor::LockCurrentRecord(uint32_t RecordNo) {
  if (IsRemote()) {
    // The server locks within the request that needs it; the client only remembers.
    const uint32_t N = RecordNo ? RecordNo : CurrentSlot();
    NoteRecordLock(N);
    return;
  }
  RequireTable();
  if (TakesNoLocks()) return;
  const uint32_t N = RecordNo ? RecordNo : CurrentSlot();
  // Locking twice is an error for this cursor as for any other.
  if (N == 0 || HoldsRecordLock(N)) RaiseError(PELDAN_RECLOCKFAILED);
  // While the table holds its record range the lock is a note: no byte, no read slot.
  // A lock whose catching up fails goes back with it: the failed operation holds nothing.
  auto GiveBack = [&] {
    ForgetRecordLock(N);
    try {
      if (!Table->UnlockCoveredRecord(N)) Table->UnlockRecord(N);
    } catch (...) {
      GetEngine().NoteUnraisedError("unlocking a record of the table " + Table->TableName());
    }
  };
  if (Table->LockCoveredRecord(N)) {
    NoteRecordLock(N);
    try {
      if (TableChanged()) Resynchronize();
    } catch (...) {
      GiveBack();
      throw;
    }
    return;
  }
  const bool SlotBefore = Table->ReadSlotHeld();
  const bool Changed = Table->LockRecord(N);
  NoteRecordLock(N);
  // The read slot the record lock took for its change check goes back once the cursor has
  // caught up: held on, it would stall every writer of the table while this cursor idles.
  std::exception_ptr Failure;
  try {
    if (Changed || TableChanged()) Resynchronize();
  } catch (...) {
    Failure = std::current_exception();
  }
  if (!SlotBefore && Table->ReadSlotHeld()) {
    try {
      Table->ReleaseReadLock();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  if (Failure) {
    GiveBack();
    std::rethrow_exception(Failure);
  }
}

void TDataCursor::UnlockRecord(uint32_t RecordNo, bool LocalOnly) {
  if (IsRemote()) {
    if (!LocalOnly) Remote().UnlockRecord(*this, RecordNo);
    ForgetRecordLock(RecordNo);
    return;
  }
  RequireTable();
  if (TakesNoLocks()) return;
  if (!HoldsRecordLock(RecordNo)) RaiseError(PELDAN_UNLOCKFAILED);
  // Forgotten first: a failed unlock must not leave the cursor believing it still holds it.
  ForgetRecordLock(RecordNo);
  if (!Table->UnlockCoveredRecord(RecordNo)) Table->UnlockRecord(RecordNo);
}

// ---- table lock ----

void TDataCursor::LockTable() {
  if (IsRemote()) {
    Remote().LockTable(*this);
    HeldTableLock = true;
    return;
  }
  RequireTable();
  if (TakesNoLocks()) return;
  if (HeldTableLock || HeldRecordLockCount != 0) RaiseError(PELDAN_LOCKED);
  const bool Changed = Table->LockTable();
  HeldTableLock = true;
  try {
    if (Changed || TableChanged()) Resynchronize();
  } catch (...) {
    HeldTableLock = false;
    try {
      Table->UnlockTable();
    } catch (...) {
      GetEngine().NoteUnraisedError("unlocking the table " + Table->TableName());
    }
    throw;
  }
}

void TDataCursor::UnlockTable() {
  if (IsRemote()) {
    Remote().UnlockTable(*this);
    HeldTableLock = false;
    return;
  }
  RequireTable();
  if (TakesNoLocks()) return;
  if (!HeldTableLock) RaiseError(PELDAN_UNLOCKFAILED);
  HeldTableLock = false;
  Table->UnlockTable();
}

// ---- write and read locks ----

void TDataCursor::BeginWrite() {
  RequireTable();
  if (TakesNoLocks()) return;
  if (Table->InTransaction()) {
    // The transaction holds the table; only what others committed before it counts.
    RefuseTableAwaitingRepair();
    CheckForChanges();
    RefuseChangedLayout();
    return;
  }
  if (WriteLockTaken) return;
  const bool Changed = Table->AcquireWriteLock();
  WriteLockTaken = true;
  try {
    RefuseTableAwaitingRepair();
    if (Changed || TableChanged()) Resynchronize();
    // Even where the counters happen to match again: no record goes in in the old layout.
    RefuseChangedLayout();
  } catch (...) {
    EndWrite();
    throw;
  }
}

void TDataCursor::EndWrite() {
  if (!WriteLockTaken) return;
  WriteLockTaken = false;
  if (Table) Table->ReleaseWriteLock();
}

void TDataCursor::BeginStrictRead() {
  RequireTable();
  if (TakesNoLocks()) return;
  if (ReadLockDepth++ > 0) return;
  bool Changed = false;
  try {
    Changed = TakeReadLock();
    RefuseTableAwaitingRepair();
    if (Changed || TableChanged()) Resynchronize();
  } catch (...) {
    EndRead();
    throw;
  }
}

void TDataCursor::EndRead() {
  if (ReadLockDepth == 0) return;
  if (--ReadLockDepth > 0) return;
  if (!ReadLockTaken) return;
  ReadLockTaken = false;
  if (Table) Table->ReleaseReadLock();
}

bool TDataCursor::TakeReadLock() {
  // A slot another cursor of the table holds stays that cursor's to give back.
  const bool HeldBefore = Table->ReadSlotHeld();
  const bool Changed = Table->AcquireReadLock();
  ReadLockTaken = !HeldBefore && Table->ReadSlotHeld();
  return Changed;
}

bool TDataCursor::LockForRead() {
  RequireTable();
  if (TakesNoLocks()) return false;
  if (ReadLockDepth++ > 0) return false;
  try {
    return TakeReadLock();
  } catch (...) {
    EndRead();
    throw;
  }
}

// ---- semaphores ----

bool TDataCursor::LockSemaphore(uint32_t Number) {
  if (IsRemote()) return Remote().LockSemaphore(*this, Number);
  RequireTable();
  if (TakesNoLocks()) return true;
  if (!Table->LockSemaphore(Number)) return false;
  HeldSemaphores.push_back(Number);
  return true;
}

bool TDataCursor::UnlockSemaphore(uint32_t Number) {
  if (IsRemote()) return Remote().UnlockSemaphore(*this, Number);
  RequireTable();
  if (TakesNoLocks()) return true;
  // Another cursor's semaphore is not this one's to release.
  const auto It = std::find(HeldSemaphores.begin(), HeldSemaphores.end(), Number);
  if (It == HeldSemaphores.end()) return false;
  if (!Table->UnlockSemaphore(Number)) return false;
  HeldSemaphores.erase(It);
  return true;
}

// ---- releasing everything ----

void TDataCursor::ReleaseCursorLocks() {
  // Every lock is attempted; the first failure is reported after the rest are gone.
  std::exception_ptr Failure;
  auto Attempt = [&Failure](auto&& Step) {
    try {
      Step();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  };
  const bool Local = Table && !IsRemote();
  if (Local) {
    uint32_t N = 0;
    for (uint32_t Left = HeldRecordLockCount; Left > 0 && HeldRecordLocks.FindNextBit(N, 1); --Left)
      Attempt([&] { Table->UnlockRecord(N); });
    if (HeldTableLock) Attempt([&] { Table->UnlockTable(); });
    for (uint32_t N : HeldSemaphores) Attempt([&] { Table->UnlockSemaphore(N); });
    if (WriteLockTaken) Attempt([&] { Table->ReleaseWriteLock(); });
    if (ReadLockTaken) Attempt([&] { Table->ReleaseReadLock(); });
  }
  HeldRecordLocks.ClearAll();
  HeldRecordLockCount = 0;
  HeldSemaphores.clear();
  HeldTableLock = false;
  WriteLockTaken = false;
  ReadLockTaken = false;
  ReadLockDepth = 0;
  if (Failure) std::rethrow_exception(Failure);
}

// ---- flushing and sizes ----

void TDataCursor::FlushBuffers(bool Force, bool Trim, bool Data, bool Index, bool Blob) {
  if (IsRemote()) return Remote().FlushBuffers(*this, Force, Trim, Data, Index, Blob);
  RequireTable();
  if (Exclusive && !Force) {
    // Nobody else reads the files: the buffers stay cached, and only the counters move so that
    // the process's other cursors notice.
    Table->MarkFilesChanged(Data, Index, Blob);
  } else {
    Table->FlushBuffers(Trim, Data, Index, Blob, false);
  }
  // The cursor's own writes are no change by others.
  StoreChangeCounters();
}

void TDataCursor::FlushOSBuffers() {
  if (IsRemote()) return Remote().FlushOSBuffers(*this);
  RequireTable();
  Table->FlushOSBuffers();
}

uint64_t TDataCursor::GetTableSize() {
  if (!Active) return 0;
  if (IsRemote()) return Remote().GetTableSize(*this);
  return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

uint64_t TDataCursor::GetDataFileSize() {
  RequireTable();
  return Table->GetDataFileSize();
}

uint64_t TDataCursor::GetIndexFileSize() {
  RequireTable();
  return Table->GetIndexFileSize();
}

uint64_t TDataCursor::GetBlobFileSize() {
  RequireTable();
  return Table->GetBlobFileSize();
}

void TDataCursor::ResetBuffers(bool Trim, bool ReReadHeaders, bool ReReadIndexDefinitions) {
  RequireTable();
  Table->ResetBuffers(Trim, ReReadHeaders, ReReadIndexDefinitions);
}

}  // namespace peldan
