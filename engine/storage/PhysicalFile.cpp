#include "engine/storage/PhysicalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/OSError.h"

namespace peldan {

namespace {
bool InUseElsewhere(uint32_t OSError) {
  return OSError == kOSErrorSharingViolation || OSError == kOSErrorLockViolation;
}

// Minus the engine code of the last failed system call.
int32_t OSFailure() {
  return -int32_t(OSErrorToEngineError());
}
}  // namespace

TPhysicalFile::~TPhysicalFile() {
  if (FOSHandle != kInvalidFileHandle) CloseDiskFile(FOSHandle);
}

std::atomic<uint32_t>& FolderEpoch(const std::string& FolderPath) {
  static std::mutex Lock;
  // Never freed: files of a folder keep a pointer to its count for as long as they live.
  static std::map<std::string, std::unique_ptr<std::atomic<uint32_t>>> Epochs;
  std::string Key = std::filesystem::path(FolderPath).lexically_normal().string();
  while (Key.size() > 1 && Key.back() == '/') Key.pop_back();
  std::lock_guard Guard(Lock);
  auto& Epoch = Epochs[Key];
  if (!Epoch) Epoch = std::make_unique<std::atomic<uint32_t>>(0);
  return *Epoch;
}

void TPhysicalFile::NoteOpened() {
  if (!FEpoch) FEpoch = &FolderEpoch(std::filesystem::path(FFileName).parent_path().string());
  FOpenedAt.store(FEpoch->load());
}

bool TPhysicalFile::Stale() const {
  return FHandleOpen.load() && FEpoch && FEpoch->load() != FOpenedAt.load();
}

bool TPhysicalFile::Refused() const {
  if (!Stale()) return false;
  SetLastOSErrorFromErrno(ESTALE);
  return true;
}

uint64_t TPhysicalFile::GetSize() {
  std::lock_guard Guard(FAccessLock);
  if (FOSHandle == kInvalidFileHandle || Refused()) return 0;
  // Asked at every journal start and commit: one fstat, the file's position left alone.
  const int64_t Size = DiskFileSize(FOSHandle);
  if (Size < 0) NoteFailedCall();
  return Size < 0 ? 0 : uint64_t(Size);
}

void TPhysicalFile::NoteFailedCall() {
  const int Err = GetLastOSErrno();
  const bool Refused = Err == 0 && GetLastOSError() == kOSErrorInvalidHandle;
  if (!FEpoch || !FHandleOpen.load()) return;
  // One failed read or write of a file that still answers (a bad sector, a blink of the disk)
  // fails its own operation and no other: only a handle shown dead (an error only a gone share
  // gives, or EBADF on a descriptor the layer holds open), or a name that now leads to another
  // file, tells that the folder's file system went away.
  if (!ShareGoneErrno(Err) && Err != EBADF &&
      (!(DeadHandleErrno(Err) || Refused) || DiskFileStillAnswers(FOSHandle, FFileName)))
    return;
  // Every file of the folder opened before now is stale from here on: one of them dead means
  // the share went, and the others' reads may come from a cache of what it held then.
  uint32_t At = FOpenedAt.load();
  FEpoch->compare_exchange_strong(At, At + 1);
}

void TPhysicalFile::NoteFailedOpen() {
  // An open refused because the share is gone tells as much as a dead handle: whatever the
  // process opened in the folder before may be answered from a cache of what it held then.
  if (FEpoch && ShareGoneErrno(GetLastOSErrno())) FEpoch->fetch_add(1);
}

int32_t TPhysicalFile::OpenDisk() {
  const int32_t Result = OpenDiskOnce();
  if (Result < 0) NoteFailedOpen();
  return Result;
}

int32_t TPhysicalFile::OpenDiskOnce() {
  std::unique_lock Swap(FHandleLock);
  ReadOnlyForced = false;
  // Only the first open may take the look its opener gave: the others follow a failure.
  const uint32_t Seen = std::exchange(SeenMode, 0);
  // A read-write open that succeeds shows the file writable: its attribute and the system's
  // access answer are asked only when it fails (three lookups of the name for each table file).
  // Counted from the epoch before the open: a death found meanwhile makes the new handle stale
  // rather than leaving a handle of the old share current.
  NoteOpened();
  if (!ReadOnly) {
    FOSHandle = OpenDiskFile(FFileName, false, Exclusive, Temporary, Hidden, Seen);
    if (FOSHandle != kInvalidFileHandle) {
      FHandleOpen = true;
      return 0;
    }
    // A share that is gone answers every look at the name alike: its reason is the one to keep.
    if (InUseElsewhere(GetLastOSError()) || DeadHandleErrno(GetLastOSErrno())) return OSFailure();
  }
  int State = FileReadOnlyState(FFileName);
  if (State < 0) return OSFailure();
  if (State == 1) ReadOnly = ReadOnlyForced = true;
  FOSHandle = OpenDiskFile(FFileName, ReadOnly, Exclusive, Temporary, Hidden);
  // Only a refusal of write access makes a read-only open: a file another process holds for
  // a moment (sharing or lock violation) would otherwise stay read-only here for good.
  if (FOSHandle == kInvalidFileHandle && !ReadOnly && !InUseElsewhere(GetLastOSError())) {
    int32_t Failure = OSFailure();
    FOSHandle = OpenDiskFile(FFileName, true, Exclusive, Temporary, Hidden);
    if (FOSHandle == kInvalidFileHandle) return Failure;
    ReadOnly = true;
  }
  if (FOSHandle == kInvalidFileHandle) return OSFailure();
  FHandleOpen = true;
  return 0;
}

int32_t TPhysicalFile::OpenFile() {
  std::lock_guard Guard(FAccessLock);
  if (FHandles.empty())
    if (int32_t R = OpenDisk()) return R;
  int32_t Handle = AddHandle();
  if (Handle < 0 && FHandles.empty()) {
    std::unique_lock Swap(FHandleLock);
    CloseDiskFile(FOSHandle);
    FOSHandle = kInvalidFileHandle;
    FHandleOpen = false;
  }
  return Handle;
}

int32_t TPhysicalFile::CreateFile() {
  std::lock_guard Guard(FAccessLock);
  if (FOSHandle != kInvalidFileHandle) return -PELDAN_OSEACCES;
  std::unique_lock Swap(FHandleLock);
  NoteOpened();
  FOSHandle = CreateDiskFile(FFileName, Temporary, Hidden);
  if (FOSHandle == kInvalidFileHandle) {
    const int32_t Failure = OSFailure();
    NoteFailedOpen();
    return Failure;
  }
  FHandleOpen = true;
  // A new file whose folder entry is lost in a power cut loses everything later synced into it.
  if (!Temporary && !FlushDiskFolderOf(FFileName)) {
    int32_t Failure = OSFailure();
    CloseDiskFile(FOSHandle);
    FOSHandle = kInvalidFileHandle;
    FHandleOpen = false;
    return Failure;
  }
  ReadOnly = ReadOnlyForced = false;
  return TBaseFile::CreateFile();
}

int32_t TPhysicalFile::CloseFile(uint32_t Handle) {
  std::lock_guard Guard(FAccessLock);
  int32_t R = TBaseFile::CloseFile(Handle);
  if (R == 0 && FHandles.empty() && FOSHandle != kInvalidFileHandle) {
    std::unique_lock Swap(FHandleLock);
    const bool WasStale = Stale();
    bool Closed = CloseDiskFile(FOSHandle);
    FOSHandle = kInvalidFileHandle;
    FHandleOpen = false;
    // A stale handle's close reports nothing: whatever it held was the old share's.
    if (!Closed && !WasStale) return OSFailure();
  }
  return R;
}

int32_t TPhysicalFile::RenameFile(const std::string& NewName) {
  std::lock_guard Guard(FAccessLock);
  if (!RenameDiskFile(FFileName, NewName)) return OSFailure();
  if (!FlushDiskFolderOf(NewName)) return OSFailure();
  return TBaseFile::RenameFile(NewName);
}

int32_t TPhysicalFile::DeleteFile() {
  std::lock_guard Guard(FAccessLock);
  return DeleteDiskFile(FFileName) ? 0 : OSFailure();
}

int64_t TPhysicalFile::Read(uint32_t Handle, void* Buffer, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry || FOSHandle == kInvalidFileHandle) return 0;
  if (Refused()) return OSFailure();
  const int64_t Got = ReadDiskFileAt(FOSHandle, Buffer, Count, Entry->Position);
  if (Got < 0) {
    NoteFailedCall();
    return OSFailure();
  }
  Entry->Position += uint64_t(Got);
  return Got;
}

int64_t TPhysicalFile::Write(uint32_t Handle, const void* Buffer, uint32_t Count) {
  std::lock_guard Guard(FAccessLock);
  THandleEntry* Entry = FindHandle(Handle);
  if (!Entry || FOSHandle == kInvalidFileHandle) return 0;
  // A write on a stale handle could put a cached view of the old files over what replaced them.
  if (Refused()) return OSFailure();
  if (Count == 0) {
    if (TruncateDiskFileAt(FOSHandle, Entry->Position)) return 0;
    NoteFailedCall();
    return OSFailure();
  }
  const int64_t Put = WriteDiskFileAt(FOSHandle, Buffer, Count, Entry->Position);
  if (Put < 0) {
    NoteFailedCall();
    return OSFailure();
  }
  Entry->Position += uint64_t(Put);
  return Put;
}

bool TPhysicalFile::Flush() {
  std::lock_guard Guard(FAccessLock);
  if (FOSHandle == kInvalidFileHandle) return true;  // nothing open, nothing to make durable
  // A stale handle vouches for nothing.
  if (Refused()) return false;
  if (FlushDiskFile(FOSHandle)) return true;
  NoteFailedCall();
  return false;
}

void TPhysicalFile::StartFlush(uint64_t Offset, uint64_t Length) {
  std::lock_guard Guard(FAccessLock);
  if (FOSHandle != kInvalidFileHandle && !Stale())
    StartDiskFileWriteBack(FOSHandle, Offset, Length);
}

bool TPhysicalFile::LockRegion(uint64_t Offset, uint64_t Length) {
  // A lock whose unlock call failed is given back before any new lock could keep it waiting.
  if (FRetired.load() && FLocksHeld.load() == 0) GiveBackRetiredLocks();
  std::shared_lock Guard(FHandleLock);
  if (FOSHandle == kInvalidFileHandle) {
    SetLastOSError(kOSErrorInvalidHandle);
    return false;
  }
  if (Refused()) return false;
  if (!LockFileRegion(FOSHandle, Offset, Length)) {
    NoteFailedCall();
    return false;
  }
  ++FLocksHeld;
  return true;
}

bool TPhysicalFile::UnlockRegion(uint64_t Offset, uint64_t Length) {
  bool GiveBack = false;
  {
    std::shared_lock Guard(FHandleLock);
    if (FOSHandle == kInvalidFileHandle) {
      SetLastOSError(kOSErrorInvalidHandle);
      return false;
    }
    // Tried on a stale handle too, as one still alive would keep the lock from the next
    // opener; a handle that died took its locks with it: the lock is gone, and counted so.
    const bool Unlocked = UnlockFileRegion(FOSHandle, Offset, Length);
    if (!Unlocked) {
      // An unlock of a range this handle never locked makes no system call: nothing is held.
      if (GetLastOSErrno() == 0) return false;
      NoteFailedCall();
      // A live handle keeps the lock the call failed to give back, for as long as it stays
      // open: no wait of another process ends it. It goes with the handle, which is swapped
      // for a new open of the name once nothing else is locked through it. An exclusive open
      // cannot be opened beside itself, and keeps nobody else waiting anyway. A handle taken
      // for dead by its error (a stale one) counts only where its descriptor no longer answers.
      if (!Stale() || DiskFileStillAnswers(FOSHandle, FFileName)) {
        if (Exclusive) return false;
        ForgetFileRegion(FOSHandle, Offset, Length);
        FRetired = true;
      }
    }
    // Never below zero, even for an unlock nobody counted.
    uint32_t Held = FLocksHeld.load();
    while (Held > 0 && !FLocksHeld.compare_exchange_weak(Held, Held - 1)) {
    }
    GiveBack = FRetired.load() && Held <= 1;
  }
  if (GiveBack) GiveBackRetiredLocks();
  return true;
}

void TPhysicalFile::GiveBackRetiredLocks() {
  std::lock_guard Guard(FAccessLock);
  std::unique_lock Swap(FHandleLock);
  if (!FRetired.load() || FLocksHeld.load() > 0 || FOSHandle == kInvalidFileHandle) return;
  // Only while the name still leads to this file: a file deleted or replaced meanwhile keeps
  // its lock from nobody who opens the name, and its holders follow the name as ever. A stale
  // handle stays stale after the swap: the folder's own reopen still decides what it held.
  if (!DiskFileStillAnswers(FOSHandle, FFileName)) {
    FRetired = false;
    return;
  }
  const TFileHandle New = OpenDiskFile(FFileName, ReadOnly, Exclusive, Temporary, Hidden);
  // Tried again at the next lock or unlock.
  if (New == kInvalidFileHandle) return;
  // The old handle's close drops every lock it held, the one whose unlock failed with them.
  CloseDiskFile(FOSHandle);
  FOSHandle = New;
  FRetired = false;
  // Whoever cached what the file held under the lock reads it afresh.
  ++FGeneration;
}

int64_t TPhysicalFile::ReadAt(uint64_t Offset, void* Buffer, uint32_t Count) {
  // pread moves no position: the handle only has to stay meanwhile.
  std::shared_lock Guard(FHandleLock);
  if (FOSHandle == kInvalidFileHandle) return 0;
  if (Refused()) return OSFailure();
  const int64_t Got = ReadDiskFileAt(FOSHandle, Buffer, Count, Offset);
  if (Got >= 0) return Got;
  NoteFailedCall();
  return OSFailure();
}

int32_t TPhysicalFile::CreateNew() {
  const std::string Path = ResolveFileNameCase(FFileName);
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (Fd < 0) {
    if (errno == EEXIST) return 0;
    SetLastOSErrorFromErrno(errno);
    return OSFailure();
  }
  // Made and known in its folder before anyone relies on it.
  const bool Synced = ::fsync(Fd) == 0;
  ::close(Fd);
  if (!Synced) return -PELDAN_WRITEERR;
  return 1;
}

bool TPhysicalFile::NameLeadsHere() {
  std::lock_guard Guard(FAccessLock);
  if (FOSHandle == kInvalidFileHandle || Stale()) return true;
  // Deleting the name, or renaming another file over it, leaves the open file without a link:
  // one fstat, no walk of the path, since every lock asks.
  return DiskFileHasName(FOSHandle);
}

int32_t TPhysicalFile::ReopenByName() {
  std::lock_guard Guard(FAccessLock);
  if (FOSHandle == kInvalidFileHandle) return 0;
  std::unique_lock Swap(FHandleLock);
  if (FLocksHeld > 0) return -PELDAN_OSEACCES;
  const uint32_t Epoch = FEpoch ? FEpoch->load() : 0;
  const TFileHandle New = OpenDiskFile(FFileName, ReadOnly, Exclusive, Temporary, Hidden);
  if (New == kInvalidFileHandle) return OSFailure();
  CloseDiskFile(FOSHandle);
  FOSHandle = New;
  FOpenedAt = Epoch;
  ++FGeneration;
  return 0;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TBaseFile> TFileFactory::MakeFile(const std::string& Name, bool InMemory) {
  if (InMemory) return std::make_shared<TMemoryFile>(Name);
  return std::make_shared<TPhysicalFile>(Name);
}

}  // namespace peldan
