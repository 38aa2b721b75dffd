#pragma once

// Disk files with the behaviour the engine was built on: share modes (an exclusive open keeps every
// other open out, a shared open keeps exclusive opens out), byte-range locks that fail at once on
// any overlap (also between two handles, or twice on one handle, of the same process), creation
// that never truncates a file someone holds, renames that never replace, and file names found in
// their folder ignoring ASCII letter case.
//
// Failures return False, -1 or kInvalidFileHandle and leave a Windows error code in GetLastOSError
// (OSError.h); a conflict with another holder is kOSErrorSharingViolation, a lock conflict
// kOSErrorLockViolation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peldan {

// An id from the table of files this layer opened, checked on every call; never a descriptor, so a
// closed or made-up handle is refused (kOSErrorInvalidHandle) and never reaches another file.
using TFileHandle = int;
inline constexpr TFileHandle kInvalidFileHandle = -1;

// Share modes are kept with read locks on two reserved bytes that no engine lock region uses:
// every open holds the share byte, exclusive opens also the exclusive byte.
inline constexpr std::uint64_t kShareLockOffset = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kExclusiveLockOffset = kShareLockOffset + 1;
// The last byte a lock may cover.
inline constexpr std::uint64_t kMaxLockOffset = (std::uint64_t{1} << 63) - 1;

// Opens an existing file, read-only or for reading and writing, exclusive or shared. A file whose
// mode bits allow no writing is refused for writing (kOSErrorAccessDenied), as a read-only file;
// folders and other non-regular files are refused likewise. The temporary and hidden attributes
// have no counterpart here and are accepted for the caller's sake only.
// SeenMode: the st_mode a stat of exactly this name gave just before (0: none made), which
// spares the open its own look-up of the name.
TFileHandle OpenDiskFile(const std::string& name, bool readOnly, bool exclusive, bool temporary,
                         bool hidden, std::uint32_t seenMode = 0);
// Creates a file for reading and writing, exclusive, emptying an existing one. A file held by
// anyone else gives kOSErrorSharingViolation and is left as it is; a read-only one is refused.
TFileHandle CreateDiskFile(const std::string& name, bool temporary, bool hidden);
// Every lock the handle took is released before the file is closed.
bool CloseDiskFile(TFileHandle handle);
// Refused with kOSErrorSharingViolation while anyone holds the file open; a read-only file is
// refused with kOSErrorAccessDenied.
bool DeleteDiskFile(const std::string& name);
// Never replaces: an existing new name gives kOSErrorAlreadyExists. Refused with
// kOSErrorSharingViolation while anyone holds the file open.
// Both wait a moment (seconds at most) for a lock still reported on a file this process closed
// just before, as file systems that forward locks to a server may report it after the close.
bool RenameDiskFile(const std::string& oldName, const std::string& newName);
// For tests: the next Tries holder checks of a delete or rename find the file held, as such a
// file system reports a closed handle's lock.
void SetStaleHolderChecks(int tries);

// Locks offset .. offset + length - 1 at once or fails (kOSErrorLockViolation) when any of it is
// held, by this handle, another handle or another process. length >= 1; the range must end at
// kMaxLockOffset at the latest and must not touch the reserved share bytes
// (kOSErrorInvalidParameter).
bool LockFileRegion(TFileHandle handle, std::uint64_t offset, std::uint64_t length);
// Unlocks exactly a range this handle locked (kOSErrorNotLocked otherwise).
bool UnlockFileRegion(TFileHandle handle, std::uint64_t offset, std::uint64_t length);
// After an unlock call that failed: the range counts as this handle's no more, though the system
// may still hold it until the handle is closed, so that the process may lock it again.
void ForgetFileRegion(TFileHandle handle, std::uint64_t offset, std::uint64_t length);
// For tests: asked before each system call that takes or drops a byte-range lock; a result
// other than 0 fails that call with it as errno, as a share that went away fails it (null: none).
using TLockCallHook = int (*)(std::uint64_t offset, std::uint64_t length, bool unlock);
void SetLockCallHook(TLockCallHook hook);

// origin 0 start, 1 current position, 2 end; the new position, or -1.
std::int64_t SeekDiskFile(TFileHandle handle, int origin, std::int64_t offset);
// The file's size in bytes, its position left alone; -1 on failure.
std::int64_t DiskFileSize(TFileHandle handle);
// Bytes read (fewer only at the end of the file), or -1.
std::int64_t ReadDiskFile(TFileHandle handle, void* buffer, std::size_t count);
// Bytes written, or -1.
std::int64_t WriteDiskFile(TFileHandle handle, const void* buffer, std::size_t count);
// The same at an explicit offset, leaving the handle's position alone, so that threads sharing a
// handle need no lock around a seek.
std::int64_t ReadDiskFileAt(TFileHandle handle, void* buffer, std::size_t count,
                            std::uint64_t offset);
std::int64_t WriteDiskFileAt(TFileHandle handle, const void* buffer, std::size_t count,
                             std::uint64_t offset);
// Sets the end of the file at the current position.
bool TruncateDiskFile(TFileHandle handle);
// Sets the end of the file at offset.
bool TruncateDiskFileAt(TFileHandle handle, std::uint64_t offset);
bool FlushDiskFile(TFileHandle handle);
// Asks the system to start writing what the file holds unwritten, without waiting: a later
// FlushDiskFile then waits only for what is still under way. Advice only; failures show there.
// Length 0 reaches to the end of the file.
void StartDiskFileWriteBack(TFileHandle handle, std::uint64_t offset = 0, std::uint64_t length = 0);
// False when the open file has lost every name (deleted, or another file renamed over it).
bool DiskFileHasName(TFileHandle handle);
// Asked after a call on the handle failed: False when the open file no longer answers (its
// status cannot be had) or its name now leads to another file, as when the file system it was
// opened on went away and came back, or the folder was put back from a copy. A local file that
// failed one read but still answers is True. The thread's last OS error stays as it was.
bool DiskFileStillAnswers(TFileHandle handle, const std::string& name);
// Makes the folder entry of a newly created or renamed file durable (the file's own data needs
// FlushDiskFile).
bool FlushDiskFolderOf(const std::string& name);
// Hears of each folder FlushDiskFolderOf made durable (null: none). Tests that model a power
// cut learn from it which deletions reached the disk.
using TFolderSyncHook = void (*)(const std::string& folder);
void SetFolderSyncHook(TFolderSyncHook hook);

// 1 read-only (no write permission bits, or not writable for this process), 0 writable; -1 with
// kOSErrorFileNotFound when there is no such file.
int FileReadOnlyState(const std::string& name);
// The last-write time in local time as DOS date (high 16 bits) and time (low 16 bits); -1 when
// there is no such file (a folder does not count) or its date lies outside 1980..2107.
std::int64_t FileDosDateTime(const std::string& name);
// True for an existing file that is not a folder, whatever its time stamp.
bool FileExistsOnDisk(const std::string& name);
// Clears the list, then adds the names (without folder; without extension unless asked) of the
// regular files matching the mask ("folder/*.dat": "*" and "?" wildcards, ASCII case ignored),
// sorted ignoring ASCII case.
void ListFileNames(std::vector<std::string>& list, const std::string& mask, bool withExtensions);

// The name as it exists on disk: the name itself when it exists, else the entry of its folder that
// equals its last component ignoring ASCII case (the first in byte order when several do), else the
// name unchanged.
std::string ResolveFileNameCase(const std::string& name);

}  // namespace peldan
