#include "engine/storage/DataDirectoryLocks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "engine/storage/DataEngine.h"
#include "engine/support/OS.h"
#include "engine/support/OSError.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

std::mutex TimingLock;
TLockTiming CurrentTiming;
// Set while a timing is installed: every read lock draws a slot, and the sessions of a server
// would otherwise all meet on TimingLock to find none installed.
std::atomic<bool> TimingInstalled{false};

uint32_t SystemRandom() {
  // Reseeded in a forked child, so that parent and child do not draw the same slots.
  thread_local std::mt19937 Generator;
  thread_local uint32_t SeededFor = 0;
  if (SeededFor != CurrentProcessId()) {
    SeededFor = CurrentProcessId();
    Generator.seed(std::random_device{}());
  }
  return std::uniform_int_distribution<uint32_t>(0, 65534)(Generator);
}

void SystemSleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

void Put32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}

// File systems whose shared mappings every process of the machine sees at once, and that no
// other machine writes behind them.
bool LocalFileSystem(int Fd) {
  struct statfs S {};
  if (::fstatfs(Fd, &S) != 0) return false;
  switch (static_cast<unsigned long>(S.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

constexpr size_t StampBytes = size_t{TChangeStamps::Entries} * sizeof(uint64_t);

}  // namespace

// ---- TChangeStamps ----

bool TChangeStamps::Open(const std::string& Name, const std::string& Like) {
  Close();
  FName = Name;
  // Mostly there already: made only when the plain open finds none.
  int Fd = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
  // Made only beside its lock file: not in the bare mount point of a share that is not back.
  if (Fd < 0 && errno == ENOENT && ::access(Like.c_str(), F_OK) == 0) {
    Fd = ::open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd >= 0) {
      struct stat L {};
      if (::stat(Like.c_str(), &L) == 0) ::fchmod(Fd, L.st_mode & 0666);
    } else if (errno == EEXIST) {
      Fd = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  if (Fd < 0) return false;
  struct stat St {};
  // Grown, never cut: other processes may have it mapped already.
  if (::fstat(Fd, &St) != 0 ||
      (uint64_t(St.st_size) < StampBytes && ::ftruncate(Fd, off_t(StampBytes)) != 0)) {
    ::close(Fd);
    return false;
  }
  FDevice = uint64_t(St.st_dev);
  FInode = uint64_t(St.st_ino);
  if (LocalFileSystem(Fd)) {
    void* P = ::mmap(nullptr, StampBytes, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    ::close(Fd);
    if (P == MAP_FAILED) return false;
    FWords = static_cast<uint64_t*>(P);
    return true;
  }
  // Through a share each count is written to the file server before the region is given up.
  ::close(Fd);
  FFd = ::open(Name.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  return FFd >= 0;
}

void TChangeStamps::Close() {
  if (FWords) ::munmap(FWords, StampBytes);
  FWords = nullptr;
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TChangeStamps::Replaced() const {
  struct stat St {};
  return ::stat(FName.c_str(), &St) != 0 || uint64_t(St.st_dev) != FDevice ||
         uint64_t(St.st_ino) != FInode;
}

uint64_t TChangeStamps::Get(uint32_t Index) const {
  if (!FWords || Index < 1 || Index > Entries) return 0;
  return std::atomic_ref<uint64_t>(FWords[Index - 1]).load(std::memory_order_acquire);
}

void TChangeStamps::Bump(uint32_t Index, bool ThroughShare) {
  if (Index > Entries) return;
  // One table's count on a local disk, the common case: one step.
  if (Index && FWords) {
    std::atomic_ref<uint64_t>(FWords[Index - 1]).fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  Index ? BumpRange(Index, Index, ThroughShare) : BumpRange(1, Entries, ThroughShare);
}

void TChangeStamps::BumpRange(uint32_t FirstIndex, uint32_t LastIndex, bool ThroughShare) {
  if (FirstIndex < 1 || FirstIndex > LastIndex || LastIndex > Entries) return;
  const uint32_t First = FirstIndex - 1, Last = LastIndex;
  if (FWords) {
    for (uint32_t I = First; I < Last; ++I)
      std::atomic_ref<uint64_t>(FWords[I]).fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  if (FFd < 0 || !ThroughShare) return;
  // The write region keeps every other writer of these counts out meanwhile.
  std::vector<uint64_t> Words(Last - First);
  const size_t Bytes = Words.size() * sizeof(uint64_t);
  const off_t At = off_t(First) * off_t(sizeof(uint64_t));
  bool Done = ::pread(FFd, Words.data(), Bytes, At) == ssize_t(Bytes);
  if (Done) {
    for (uint64_t& W : Words) ++W;
    Done = ::pwrite(FFd, Words.data(), Bytes, At) == ssize_t(Bytes);
  }
  // A handle whose share went away is dropped: the next look at the stamps opens the name again.
  if (!Done && DeadHandleErrno(errno)) Close();
}

TLockTiming SetLockTiming(TLockTiming Timing) {
  std::lock_guard Guard(TimingLock);
  std::swap(CurrentTiming, Timing);
  TimingInstalled = CurrentTiming.Random || CurrentTiming.Sleep;
  return Timing;
}

uint32_t LockRandom() {
  if (!TimingInstalled) return SystemRandom();
  std::function<uint32_t()> Random;
  {
    std::lock_guard Guard(TimingLock);
    Random = CurrentTiming.Random;
  }
  return Random ? Random() % 65535 : SystemRandom();
}

void LockSleep(uint32_t Milliseconds) {
  if (!TimingInstalled) return SystemSleep(Milliseconds);
  std::function<void(uint32_t)> Sleep;
  {
    std::lock_guard Guard(TimingLock);
    Sleep = CurrentTiming.Sleep;
  }
  Sleep ? Sleep(Milliseconds) : SystemSleep(Milliseconds);
}

namespace {
thread_local TLockWaitAbort* CurrentAbort = nullptr;
}  // namespace

TLockWaitAbort::TLockWaitAbort(std::function<bool()> Abort)
    : FAbort(std::move(Abort)), FOuter(CurrentAbort) {
  CurrentAbort = this;
}

TLockWaitAbort::~TLockWaitAbort() {
  CurrentAbort = FOuter;
}

bool TLockWaitAbort::Requested() {
  return CurrentAbort && CurrentAbort->FAbort && CurrentAbort->FAbort();
}

TLockCallFailure TLockCallFailure::Last() {
  return {GetLastOSError(), GetLastOSErrno()};
}

bool TLockCallFailure::Conflict() const {
  // A handle the layer refuses is dead: no holder to wait for.
  return Errno == 0 && OSError != kOSErrorInvalidHandle;
}

void TLockCallFailure::Raise(const std::string& File, const std::string& Database) const {
  const uint16_t Code = OSErrorToEngineError(OSError);
  const std::string Reason = OSErrorReason(Errno, OSError);
  try {
    GetEngine().RaiseError(
        Code,
        TErrorArgs{.Database = Database, .Table = File, .Message = Reason, .OSError = OSError});
  } catch (const EPELDANEngineError&) {
    // The error's own text names the file; the system's reason follows it.
    const TEngineErrorContext Context = GetEngine().GetErrorContext();
    throw EPELDANEngineError(Context, FormatEngineErrorMessage(Code, Context) + ": " + Reason);
  }
}

bool RetryLock(uint32_t RetryCount, uint32_t WaitTime, const std::function<bool()>& Try) {
  uint32_t Tries = 0;
  while (!Try()) {
    // Only another holder goes away by waiting: a share gone or a dead handle fails each try
    // alike, and would hold the caller for every retry.
    if (!TLockCallFailure::Last().Conflict()) return false;
    if (++Tries > RetryCount || TLockWaitAbort::Requested()) return false;
    LockSleep(WaitTime);
  }
  return true;
}

// ---- TDataTableLocks ----

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks* Owner, int32_t Index, std::string Name)
    : FOwner(Owner), FIndex(Index), FName(CutShortString(std::move(Name))) {}

void TDataTableLocks::SetName(const std::string& Name) {
  FName = CutShortString(Name);
}

uint64_t TDataTableLocks::ReadRegionBase() const {
  return TDataDirectoryLocks::TableRegion(uint32_t(FIndex));
}

uint64_t TDataTableLocks::TransByteOffset() const {
  return TDataDirectoryLocks::FolderRegion() - uint64_t(uint32_t(FIndex));
}

void TDataTableLocks::Raise(uint16_t Code) const {
  const std::string Database = FOwner->DatabaseText();
  GetEngine().RaiseError(Code, TErrorArgs{.Database = Database, .Table = FName});
}

bool TDataTableLocks::AcquireReadLock() {
  if (FFlags & (ReadHeld | WriteHeld | TransHeld)) return false;
  TakeReadSlot();
  return true;
}

void TDataTableLocks::TakeReadSlot() {
  const TDataEngine& E = GetEngine();
  uint16_t Slot = 0;
  if (!FOwner->AcquireReadLock(Slot, E.TableReadLockRetryCount, ReadRegionBase(),
                               E.TableReadLockWaitTime))
    FOwner->RaiseLockFailed(FOwner->LastFailure(), PELDAN_READLOCK, FName);
  FReadSlot = Slot;
  FFlags |= ReadHeld;
}

void TDataTableLocks::ReleaseReadLock() {
  if (!(FFlags & ReadHeld)) return;
  if (!FOwner->ReleaseReadLock(FReadSlot, ReadRegionBase())) Raise(PELDAN_READUNLOCK);
  FFlags &= uint8_t(~ReadHeld);
}

bool TDataTableLocks::AcquireWriteLock(bool WithTransByte) {
  if (FFlags & WriteHeld) return false;
  const TDataEngine& E = GetEngine();
  // The slot goes before any wait: a transaction byte is never waited for while holding a read
  // slot, which the byte's holder may be waiting to see released. Without the byte held already
  // a writer may come between, which the result reports.
  const bool Unguarded = (FFlags & ReadHeld) && !(FFlags & TransHeld);
  YieldReadSlot();
  bool TookTrans = false;
  if (WithTransByte && !(FFlags & TransHeld)) {
    if (!FOwner->AcquireWriteLock(E.TableWriteLockRetryCount, E.TableWriteLockWaitTime,
                                  TransByteOffset(), 1)) {
      const TLockCallFailure Failure = FOwner->LastFailure();
      GiveBackReadSlot(Failure);
      FOwner->RaiseLockFailed(Failure, PELDAN_WRITELOCK, FName);
    }
    FFlags |= TransHeld;
    TookTrans = true;
  }
  if (!FOwner->AcquireWriteLock(E.TableWriteLockRetryCount, E.TableWriteLockWaitTime,
                                ReadRegionBase(), 65535)) {
    const TLockCallFailure Failure = FOwner->LastFailure();
    try {
      GiveBackReadSlot(Failure);
    } catch (...) {
      // The write error below is the one the caller needs to see.
    }
    if (TookTrans) {
      FOwner->ReleaseWriteLock(TransByteOffset(), 1);
      FFlags &= uint8_t(~TransHeld);
    }
    FOwner->RaiseLockFailed(Failure, PELDAN_WRITELOCK, FName);
  }
  FFlags |= WriteHeld;
  FOwner->BumpStamp(FIndex);
  return TookTrans || Unguarded;
}

void TDataTableLocks::ReleaseWriteLock(bool WithTransByte) {
  if ((FFlags & WriteHeld) && !(FCovered & WriteHeld)) {
    if (!FOwner->ReleaseWriteLock(ReadRegionBase(), 65535)) Raise(PELDAN_WRITEUNLOCK);
    FFlags &= uint8_t(~WriteHeld);
    // Before the transaction byte goes, so no writer comes between.
    RetakeReadSlot();
  }
  if (WithTransByte && (FFlags & TransHeld) && !(FCovered & TransHeld)) {
    if (!FOwner->ReleaseWriteLock(TransByteOffset(), 1)) Raise(PELDAN_WRITEUNLOCK);
    FFlags &= uint8_t(~TransHeld);
  }
}

bool TDataTableLocks::ReadStamp(uint32_t& Epoch, uint64_t& Stamp) {
  return FOwner->ReadStamp(FIndex, Epoch, Stamp);
}

bool TDataTableLocks::StampStands(uint32_t Epoch, uint64_t Stamp) {
  return FOwner->StampStands(FIndex, Epoch, Stamp);
}

void TDataTableLocks::NoteWritten() {
  FOwner->BumpStamp(FIndex, false);
}

void TDataTableLocks::YieldReadSlot() {
  if (!(FFlags & ReadHeld)) return;
  if (!FOwner->ReleaseReadLock(FReadSlot, ReadRegionBase())) Raise(PELDAN_READUNLOCK);
  FFlags &= uint8_t(~ReadHeld);
  FReadYielded = true;
}

void TDataTableLocks::RetakeReadSlot() {
  if (!FReadYielded) return;
  FReadYielded = false;
  // Through a stale lock file the slot would be refused, and the release that gives it back
  // fail half-way: it stays given up, and the reader's next lock starts afresh.
  if (FOwner->FFile.Stale()) return;
  TakeReadSlot();
}

void TDataTableLocks::GiveBackReadSlot(const TLockCallFailure& Failure) {
  // After a call that failed outright the lock file is not to be trusted now: the slot stays
  // given up, and the failure is what the caller hears.
  if (Failure.Conflict())
    RetakeReadSlot();
  else
    FReadYielded = false;
}

bool TDataTableLocks::AcquireTransLock() {
  if (FFlags & TransHeld) return false;
  const TDataEngine& E = GetEngine();
  // As for the write lock: no read slot held while waiting for the byte.
  YieldReadSlot();
  const bool Locked = FOwner->AcquireWriteLock(E.TableTransLockRetryCount, E.TableTransLockWaitTime,
                                               TransByteOffset(), 1);
  const TLockCallFailure Failure = FOwner->LastFailure();
  if (Locked) FFlags |= TransHeld;
  Locked ? RetakeReadSlot() : GiveBackReadSlot(Failure);
  if (!Locked) FOwner->RaiseLockFailed(Failure, PELDAN_TRANSLOCK, FName);
  return true;
}

void TDataTableLocks::ReleaseTransLock() {
  if (!(FFlags & TransHeld) || (FCovered & TransHeld)) return;
  if (!FOwner->ReleaseWriteLock(TransByteOffset(), 1)) Raise(PELDAN_TRANSUNLOCK);
  FFlags &= uint8_t(~TransHeld);
}

// ---- TDataDirectoryLocks ----

TDataDirectoryLocks::TDataDirectoryLocks(TLockFileFolder* Folder)
    : FFolder(Folder), FFile(Folder->LockFolderInMemory()) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  FEntries.clear();
  if (FFile.IsOpen()) {
    try {
      FFile.CloseFile();
    } catch (...) {
      GetEngine().NoteUnraisedError("closing the lock file " + FFile.FileName);
    }
  }
}

uint64_t TDataDirectoryLocks::LockBase() {
  return GetEngine().LockFileLockBase();
}

void TDataDirectoryLocks::Raise(uint16_t Code) const {
  const std::string Database = FFolder->LockDatabaseText();
  GetEngine().RaiseError(Code, TErrorArgs{.Database = Database});
}

void TDataDirectoryLocks::RaiseLockFailed(const TLockCallFailure& Failure, uint16_t Code,
                                          const std::string& Table) const {
  const std::string Database = FFolder->LockDatabaseText();
  if (!Failure.Conflict()) Failure.Raise(FFile.FileName, Database);
  GetEngine().RaiseError(Code, TErrorArgs{.Database = Database, .Table = Table});
}

void TDataDirectoryLocks::Open() {
  FFile.FileName = FFolder->LockFolderPath() + GetEngine().LockFileName;
  FFile.Hidden = true;
  // Mostly there already: looked for only when an open fails.
  bool Made = false;
  for (int Attempt = 0; Attempt < OpenAttempts; ++Attempt) {
    if (TryOpen()) return;
    if (!FFile.FileExists()) {
      if (Made || Attempt > 0) break;
      // Made only where none exists, so that of two processes starting on a new folder exactly
      // one fills the list and nobody empties a lock file in use.
      try {
        FFile.CreateNewFile();
      } catch (const std::exception&) {
        // Read-only media or no rights: the folder runs without locks.
        Disabled = true;
        return;
      }
      Made = true;
      continue;
    }
    LockSleep(OpenWaitTime);
  }
  Disabled = true;
}

bool TDataDirectoryLocks::TryOpen() {
  try {
    FFile.Exclusive = false;
    FFile.ReadOnly = false;
    FFile.OpenFile();
    FGeneration = FFile.SharedFile()->Generation();
    Disabled = FFile.ReadOnly;
    if (Disabled) return true;
    // The open just found the name leading to the file (when it opened the file itself, not
    // another folder object of the process), and the stamps are opened by name: the first
    // read lock has nothing to follow.
    // Read under the file's access lock: another thread of the process may be adding its handle.
    bool OpenedHere;
    {
      std::lock_guard Guard(FFile.SharedFile()->AccessLock());
      OpenedHere = FFile.SharedFile()->OpenCount() == 1;
    }
    if (!FStamps.IsOpen()) {
      OpenStamps();
      if (OpenedHere && FStamps.IsOpen()) FLastFollowed = std::chrono::steady_clock::now();
    }
    if (FEntries.empty()) {
      LockFolderRead();
      bool Empty = false;
      try {
        // The size only matters when no list could be read.
        if (!ReadTableList()) Empty = FFile.GetSize() < 8;
      } catch (...) {
        UnlockFolderRead();
        throw;
      }
      UnlockFolderRead();
      if (Empty) FillEmptyList();
    }
    return true;
  } catch (...) {
    if (FFile.IsOpen()) {
      try {
        FFile.CloseFile();
      } catch (...) {
        GetEngine().NoteUnraisedError("closing the lock file " + FFile.FileName);
      }
    }
    Disabled = false;
    return false;
  }
}

// A lock file without a list yet (just created here or elsewhere, or left empty by a crash) gets
// one entry per table of the folder; under the folder's write region and only while still empty,
// so that every process ends up with the same list.
void TDataDirectoryLocks::FillEmptyList() {
  LockFolderWrite();
  try {
    if (FFile.GetSize() < 8) {
      FCounter = 0;
      RebuildTableList();
      WriteTableList();
    } else {
      ReadTableList();
    }
  } catch (...) {
    UnlockFolderWrite();
    throw;
  }
  UnlockFolderWrite();
}

bool TDataDirectoryLocks::AcquireReadLock(uint16_t& Slot, uint32_t RetryCount, uint64_t RegionBase,
                                          uint32_t WaitTime) {
  FFailure = {};
  if (Disabled) return true;
  if (!FollowLockFile(false)) return false;
  uint32_t Tries = 0;
  for (;;) {
    Slot = uint16_t(std::max<uint32_t>(1, LockRandom()));
    if (FFile.LockRegion(true, RegionBase + Slot - 1, 1)) {
      ++FHeld;
      return true;
    }
    FFailure = TLockCallFailure::Last();
    if (!FFailure.Conflict()) return false;
    if (++Tries > RetryCount || TLockWaitAbort::Requested()) return false;
    LockSleep(WaitTime);
  }
}

// An unlock that fails because the handle died (see TPhysicalFile) reports success: the lock went
// with the handle, and the count follows, so that the file is followed to a new handle before the
// next lock.
bool TDataDirectoryLocks::ReleaseReadLock(uint16_t Slot, uint64_t RegionBase) {
  if (Disabled) return true;
  if (Slot < 1 || !FFile.LockRegion(false, RegionBase + Slot - 1, 1)) return false;
  if (FHeld > 0) --FHeld;
  return true;
}

bool TDataDirectoryLocks::AcquireWriteLock(uint32_t RetryCount, uint32_t WaitTime, uint64_t Offset,
                                           uint64_t Length) {
  FFailure = {};
  if (Disabled) return true;
  if (!FollowLockFile(true)) return false;
  if (!RetryLock(RetryCount, WaitTime, [&] { return FFile.LockRegion(true, Offset, Length); })) {
    FFailure = TLockCallFailure::Last();
    return false;
  }
  ++FHeld;
  return true;
}

bool TDataDirectoryLocks::ReleaseWriteLock(uint64_t Offset, uint64_t Length) {
  if (Disabled) return true;
  if (!FFile.LockRegion(false, Offset, Length)) return false;
  if (FHeld > 0) --FHeld;
  return true;
}

// A lock file deleted (or replaced) while open here would leave this process locking in a file
// nobody else opens: before its first lock the folder follows the name to the current file,
// making it anew when it is gone, and takes the table indexes that file gives. Writers, whose
// split would lose records, check every time; readers, for whom it costs a system call on every
// read, at most every ReaderCheckInterval.
bool TDataDirectoryLocks::FollowLockFile(bool Writing) {
  if (FLost && FHeld == 0) return OpenAgainAfterDeath();
  if (FHeld > 0 || !FFile.IsOpen() || FFile.InMemory()) return true;
  // Locks held through a stale handle went with it; its holders' unlocks count them gone, and
  // until then its lock calls are refused.
  if (FFile.Stale()) return OpenAgainAfterDeath();
  const auto Now = std::chrono::steady_clock::now();
  if (!Writing && Now - FLastFollowed < ReaderCheckInterval) return true;
  FLastFollowed = Now;
  FollowStamps();
  TBaseFile* Shared = FFile.SharedFile();
  if (!Shared->NameLeadsHere()) {
    try {
      FFile.CreateNewFile();
      FFile.ReopenByName();
    } catch (const std::exception&) {
      // Another folder object of the process still locks in the old file, or the folder cannot
      // be written now: locking goes on in the old file and the next lock tries again.
      return true;
    }
  }
  if (Shared->Generation() == FGeneration) return true;
  FGeneration = Shared->Generation();
  // A new handle (another file, or the same one after an unlock call failed): no count seen
  // before vouches for a table, whose next lock looks at its headers again.
  ++FStampEpoch;
  TakeListOfNewFile();
  return true;
}

bool TDataDirectoryLocks::OpenAgainAfterDeath() {
  // Opened where it is, never made: a share not back yet must not get a lock file of its own in
  // the bare mount point, nor stamps beside none.
  FStamps.Close();
  FLost = true;
  if (!FFile.TryOpenAgain()) {
    FFailure = TLockCallFailure::Last();
    // A failure that names no system call still fails outright: no wait brings the file back.
    if (FFailure.Conflict()) FFailure = {kOSErrorInvalidHandle, ESTALE};
    return false;
  }
  FLost = false;
  OpenStamps();
  FLastFollowed = std::chrono::steady_clock::now();
  FGeneration = FFile.SharedFile()->Generation();
  // The file found now may list the tables in another order (a folder put back from a copy).
  TakeListOfNewFile();
  return true;
}

void TDataDirectoryLocks::OpenStamps() {
  if (FFile.InMemory()) return;
  // Without the file nobody here trusts a count; writers still take their regions as ever.
  if (!FStamps.Open(FFile.FileName + ".stamp", FFile.FileName)) FStamps.Close();
  ++FStampEpoch;
}

void TDataDirectoryLocks::FollowStamps() {
  if (FStamps.IsOpen() && !FStamps.Replaced()) return;
  OpenStamps();
}

bool TDataDirectoryLocks::ReadStamp(int32_t Index, uint32_t& Epoch, uint64_t& Stamp) {
  if (Disabled || !FStamps.Readable()) return false;
  Epoch = FStampEpoch;
  Stamp = FStamps.Get(uint32_t(Index));
  return true;
}

bool TDataDirectoryLocks::StampStands(int32_t Index, uint32_t Epoch, uint64_t Stamp) {
  if (Disabled) return false;
  // Where a deleted lock file or stamp file is followed, as before a lock.
  if (!FollowLockFile(false)) return false;
  return FStamps.Readable() && Epoch == FStampEpoch && FStamps.Get(uint32_t(Index)) == Stamp;
}

void TDataDirectoryLocks::BumpStamp(int32_t Index, bool ThroughShare) {
  if (!Disabled) FStamps.Bump(uint32_t(Index), ThroughShare);
}

void TDataDirectoryLocks::TakeListOfNewFile() {
  LockFolderWrite();
  try {
    uint32_t Counter = 0;
    std::vector<std::string> Names;
    ReadList(Counter, Names);
    // Names this folder knows keep their entries; the ones the file lacks are appended.
    bool Changed = Names.empty();
    if (Names.empty() && FEntries.empty()) Names = FFolder->LockTableNames();
    for (const auto& E : FEntries) {
      const bool Listed = std::any_of(Names.begin(), Names.end(), [&](const std::string& N) {
        return SameFileName(N, E->Name());
      });
      if (!Listed) {
        Names.push_back(E->Name());
        Changed = true;
      }
    }
    std::vector<std::unique_ptr<TDataTableLocks>> Old = std::move(FEntries);
    FEntries.clear();
    for (const std::string& Name : Names) {
      const auto It = std::find_if(Old.begin(), Old.end(), [&](const auto& E) {
        return E && SameFileName(E->Name(), Name);
      });
      if (It == Old.end()) {
        AddEntry(Name);
        continue;
      }
      (*It)->FIndex = int32_t(FEntries.size() + 1);
      FEntries.push_back(std::move(*It));
    }
    FCounter = Counter;
    if (Changed) WriteTableList();
  } catch (...) {
    UnlockFolderWrite();
    throw;
  }
  UnlockFolderWrite();
}

void TDataDirectoryLocks::LockFolderRead() {
  if (!AcquireReadLock(FFolderSlot, FolderRetryCount, FolderRegion(), FolderWaitTime))
    RaiseLockFailed(FFailure, PELDAN_LOCKREADLOCK);
}

void TDataDirectoryLocks::UnlockFolderRead() {
  if (!ReleaseReadLock(FFolderSlot, FolderRegion())) Raise(PELDAN_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::LockFolderWrite() {
  if (!AcquireWriteLock(FolderRetryCount, FolderWaitTime, FolderRegion(), 65535))
    RaiseLockFailed(FFailure, PELDAN_LOCKWRITELOCK);
}

void TDataDirectoryLocks::UnlockFolderWrite() {
  if (!ReleaseWriteLock(FolderRegion(), 65535)) Raise(PELDAN_LOCKWRITEUNLOCK);
}

bool TDataDirectoryLocks::ReadList(uint32_t& Counter, std::vector<std::string>& Names,
                                   bool OnlyWhenChanged) {
  TFileAccess Access(FFile);
  // The head and a list of the usual length come with one read.
  uint8_t First[1024];
  FFile.Seek(0, 0);
  const uint32_t Read = FFile.ReadBuffer(First, sizeof First, true);
  // A file shorter than its head holds no list yet.
  if (Read < 8) return false;
  Counter = Get32(First);
  if (OnlyWhenChanged && Counter == FCounter) return false;
  const uint32_t L = Get32(First + 4);
  // At most 4096 names of at most 255 characters each; anything else is damage, read no further.
  const uint32_t MaxL = 4 + MaxTableEntries * 256;
  if (L < 4 || L > MaxL) return false;
  const uint32_t Want = L - 4;
  FBuffer.assign(First + 8, First + 8 + std::min(Want, Read - 8));
  if (FBuffer.size() < Want && Read == sizeof First) {
    // The rest of a long list, from where the first read ended.
    const size_t Had = FBuffer.size();
    FBuffer.resize(Want);
    const uint32_t More = FFile.ReadBuffer(FBuffer.data() + Had, uint32_t(Want - Had), true);
    FBuffer.resize(Had + More);
  }
  const size_t Got = FBuffer.size();
  size_t Pos = 0;
  while (Pos < Got && Names.size() < MaxTableEntries) {
    const uint8_t N = FBuffer[Pos];
    if (Pos + 1 + N > Got) break;
    Names.emplace_back(reinterpret_cast<const char*>(&FBuffer[Pos + 1]), N);
    Pos += 1 + N;
  }
  return true;
}

bool TDataDirectoryLocks::ReadTableList() {
  if (Disabled || !FFile.IsOpen()) return false;
  uint32_t Counter = 0;
  std::vector<std::string> Names;
  if (!ReadList(Counter, Names, true)) return false;
  FCounter = Counter;
  // Entries already held keep their names.
  for (size_t Position = FEntries.size(); Position < Names.size(); ++Position)
    AddEntry(Names[Position]);
  return true;
}

void TDataDirectoryLocks::WriteTableList() {
  if (Disabled || !FFile.IsOpen()) return;
  FCounter = FCounter >= 2147483647u ? 1 : FCounter + 1;
  std::vector<uint8_t> Out(8);
  for (const auto& E : FEntries) {
    Out.push_back(uint8_t(E->Name().size()));
    Out.insert(Out.end(), E->Name().begin(), E->Name().end());
  }
  Put32(Out.data(), FCounter);
  Put32(Out.data() + 4, uint32_t(Out.size() - 4));
  TFileAccess Access(FFile);
  FFile.Seek(0, 0);
  FFile.WriteBuffer(Out.data(), uint32_t(Out.size()));
  FFile.FlushOS();
}

void TDataDirectoryLocks::RebuildTableList() {
  FEntries.clear();
  for (const std::string& Name : FFolder->LockTableNames()) {
    if (FEntries.size() >= MaxTableEntries) break;
    AddEntry(Name);
  }
}

void TDataDirectoryLocks::AddEntry(std::string Name) {
  FEntries.push_back(
      std::make_unique<TDataTableLocks>(this, int32_t(FEntries.size() + 1), std::move(Name)));
  if (FFolderHeld & TDataTableLocks::TransHeld)
    FEntries.back()->SetCovered(TDataTableLocks::TransHeld, true);
  if (FFolderHeld & TDataTableLocks::WriteHeld)
    FEntries.back()->SetCovered(TDataTableLocks::WriteHeld, true);
}

int32_t TDataDirectoryLocks::FindTableLocks(const std::string& Name) const {
  const std::string Key = CutShortString(Name);
  for (size_t I = 0; I < FEntries.size(); ++I)
    if (SameFileName(FEntries[I]->Name(), Key)) return int32_t(I);
  return -1;
}

TDataTableLocks* TDataDirectoryLocks::GetTableLocks(const std::string& Name) {
  // The list only grows and never renumbers a name while the file stays the same: a table
  // listed here already keeps its entry, once the file is followed as a writer would before
  // taking the folder's write region.
  if (!Disabled && !FollowLockFile(true)) RaiseLockFailed(FFailure, PELDAN_LOCKWRITELOCK);
  if (const int32_t Known = FindTableLocks(Name); Known >= 0) return FEntries[size_t(Known)].get();
  LockFolderWrite();
  TDataTableLocks* Result = nullptr;
  try {
    ReadTableList();
    const int32_t Found = FindTableLocks(Name);
    if (Found >= 0) {
      Result = FEntries[size_t(Found)].get();
    } else {
      if (FEntries.size() >= MaxTableEntries) Raise(PELDAN_DATABASEFULL);
      AddEntry(Name);
      Result = FEntries.back().get();
      WriteTableList();
    }
  } catch (...) {
    // The first error is the one to raise; a failed unlock after it is reported.
    try {
      UnlockFolderWrite();
    } catch (...) {
      GetEngine().NoteUnraisedError("unlocking the lock file " + FFile.FileName);
    }
    throw;
  }
  UnlockFolderWrite();
  return Result;
}

void TDataDirectoryLocks::LockTransaction() {
  const TDataEngine& E = GetEngine();
  // No read slot is held while waiting for transaction bytes (see the table's AcquireWriteLock);
  // the tables check for changes as they join the transaction.
  for (auto& T : FEntries) T->YieldReadSlot();
  const bool Locked =
      AcquireWriteLock(E.TableTransLockRetryCount, E.TableTransLockWaitTime, TransRegion(), 4096);
  const TLockCallFailure Failure = FFailure;
  for (auto& T : FEntries) Locked ? T->RetakeReadSlot() : T->GiveBackReadSlot(Failure);
  if (!Locked) RaiseLockFailed(Failure, PELDAN_TRANSLOCK);
  FFolderHeld |= TDataTableLocks::TransHeld;
  for (auto& T : FEntries) T->SetCovered(TDataTableLocks::TransHeld, true);
}

void TDataDirectoryLocks::UnlockTransaction() {
  if (!ReleaseWriteLock(TransRegion(), 4096)) Raise(PELDAN_TRANSUNLOCK);
  FFolderHeld &= uint8_t(~TDataTableLocks::TransHeld);
  for (auto& T : FEntries) T->SetCovered(TDataTableLocks::TransHeld, false);
}

void TDataDirectoryLocks::LockAllTables(bool ListedOnly) {
  const TDataEngine& E = GetEngine();
  // The folder's own readers would otherwise keep it waiting on itself.
  for (auto& T : FEntries) T->YieldReadSlot();
  if (!AcquireWriteLock(E.TableWriteLockRetryCount, E.TableWriteLockWaitTime,
                        TableRegion(MaxTableEntries), uint64_t{MaxTableEntries} * 65535)) {
    const TLockCallFailure Failure = FFailure;
    for (auto& T : FEntries) T->GiveBackReadSlot(Failure);
    RaiseLockFailed(Failure, PELDAN_TRANSLOCK);
  }
  // A commit's tables all have entries here, numbered from 1 on: the other 4,000-odd counts
  // would move for nothing on every commit.
  if (!ListedOnly)
    BumpStamp(0);
  else if (!Disabled && !FEntries.empty())
    FStamps.BumpRange(1, uint32_t(FEntries.size()));
  FFolderHeld |= TDataTableLocks::WriteHeld;
  for (auto& T : FEntries) T->SetCovered(TDataTableLocks::WriteHeld, true);
}

void TDataDirectoryLocks::UnlockAllTables() {
  if (!ReleaseWriteLock(TableRegion(MaxTableEntries), uint64_t{MaxTableEntries} * 65535))
    Raise(PELDAN_TRANSUNLOCK);
  FFolderHeld &= uint8_t(~TDataTableLocks::WriteHeld);
  for (auto& T : FEntries) {
    T->SetCovered(TDataTableLocks::WriteHeld, false);
    T->RetakeReadSlot();
  }
}

}  // namespace peldan
