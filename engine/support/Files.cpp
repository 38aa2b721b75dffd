#include "engine/support/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/support/OS.h"
#include "engine/support/OSError.h"
#include "engine/support/Paths.h"
#include "engine/support/SystemCalls.h"

namespace peldan {

namespace {

// Handles are ids from this table, never descriptors: a stale or forged handle finds no entry
// (kOSErrorInvalidHandle) instead of acting on whatever file now has that descriptor number.
//
// Open-file-description locks belong to the open file, not the process, so two handles of one
// process conflict as two processes do. One handle re-locking its own range would merely merge in
// the kernel, hence the table of ranges each handle holds.
struct TOpenFile {
  TOpenFile(int descriptor, bool canWrite, bool isExclusive, const struct stat& st, bool testLocks)
      : fd(descriptor),
        writable(canWrite),
        exclusive(isExclusive),
        testEveryLock(testLocks),
        device(st.st_dev),
        inode(st.st_ino),
        owner(pid_t(CurrentProcessId())) {}
  // A call still using the file when its handle is closed keeps the descriptor until it ends.
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;

  int fd;
  bool writable;
  bool exclusive;
  // A FUSE server decides lock conflicts itself, and a mirror that forwards every client's
  // locks as its own process's grants them all; only the test for other holders sees them.
  bool testEveryLock;
  dev_t device;
  ino_t inode;
  // A range is entered in held before its system call and leaves it only after its unlock, so
  // that no other thread of the process takes or drops an overlapping one meanwhile; the system
  // calls themselves run outside lockMutex, since the sessions of a server lock and unlock their
  // tables through one lock file all the time.
  enum class TRangeState : std::uint8_t { taking, held, releasing };
  struct TRange {
    std::uint64_t last;
    TRangeState state;
  };
  std::mutex lockMutex;
  pid_t owner;  // whose open file fd is, under lockMutex
  // The size the file had at this handle's last full sync, -1 before one. A file still of that
  // size was overwritten in place since: its sync needs the data alone, not the inode's times
  // (fdatasync writes a changed size or new blocks all the same).
  std::atomic<std::int64_t> syncedSize{-1};
  std::map<std::uint64_t, TRange> held;  // by first byte, under lockMutex
};

std::mutex openFilesMutex;
std::unordered_map<TFileHandle, std::shared_ptr<TOpenFile>> openFiles;

// A file system that forwards locks to a server (a network share, a FUSE mirror) may go on
// reporting a closed handle's locks for a moment after the close returned. A delete or rename of
// a file this process closed that lately waits this long for such a lock to go; a live holder's
// lock stays and still refuses it.
constexpr auto kStaleLockPatience = std::chrono::seconds(2);
constexpr useconds_t kStaleLockWaitUs = 2000;

using TInodeKey = std::pair<dev_t, ino_t>;
struct TInodeKeyHash {
  std::size_t operator()(const TInodeKey& k) const {
    return std::hash<std::uint64_t>()(std::uint64_t(k.first) * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};
// The files this process closed within kStaleLockPatience, oldest first in the queue.
std::mutex closedMutex;
std::unordered_map<TInodeKey, std::chrono::steady_clock::time_point, TInodeKeyHash> closedAt;
std::deque<std::pair<std::chrono::steady_clock::time_point, TInodeKey>> closedOrder;

// Holder checks still to be reported as held (a test seam).
std::atomic<int> staleHolderChecks{0};

void RememberClosed(dev_t device, ino_t inode) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(closedMutex);
  while (!closedOrder.empty() && now - closedOrder.front().first > kStaleLockPatience) {
    const auto it = closedAt.find(closedOrder.front().second);
    if (it != closedAt.end() && it->second == closedOrder.front().first) closedAt.erase(it);
    closedOrder.pop_front();
  }
  try {
    closedAt[{device, inode}] = now;
    closedOrder.emplace_back(now, TInodeKey{device, inode});
  } catch (...) {
    // Only a later delete's patience is lost.
  }
}

// A deleted file's number may be given to a new file, which this process never closed.
void ForgetClosed(const struct stat& st) {
  std::lock_guard<std::mutex> guard(closedMutex);
  closedAt.erase({st.st_dev, st.st_ino});
}

bool ClosedHereLately(const struct stat& st) {
  std::lock_guard<std::mutex> guard(closedMutex);
  const auto it = closedAt.find({st.st_dev, st.st_ino});
  return it != closedAt.end() &&
         std::chrono::steady_clock::now() - it->second <= kStaleLockPatience;
}

// True while a handle of this process has the file open: its locks are live, not stale.
bool OpenHere(const struct stat& st) {
  std::lock_guard<std::mutex> guard(openFilesMutex);
  for (const auto& [handle, file] : openFiles)
    if (file->device == st.st_dev && file->inode == st.st_ino) return true;
  return false;
}

// Every lock of an open file is dropped by hand before its close: a file system that forwards
// locks to a server may hear only of explicit unlocks, and a lock left to close() can stay held
// there for a process long gone.
void DropLocks(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  SystemCalls().LockCall(fd, F_OFD_SETLK, &fl);
}

int ReleaseAndClose(int fd) {
  DropLocks(fd);
  return close(fd);
}

// Closes a handle's descriptor. One inherited over fork shares its locks with the parent and is
// closed without touching them.
int CloseHandleFile(int fd, bool own, dev_t device, ino_t inode) {
  if (own) DropLocks(fd);
  const int rc = close(fd);
  const int err = errno;
  RememberClosed(device, inode);
  errno = err;
  return rc;
}

TOpenFile::~TOpenFile() {
  if (fd >= 0) CloseHandleFile(fd, owner == pid_t(CurrentProcessId()), device, inode);
}
// Ids are handed out in rising order and reused only after a full wrap.
TFileHandle lastFileHandle = 0;

// The open file behind a handle, or null with kOSErrorInvalidHandle.
std::shared_ptr<TOpenFile> FindOpenFile(TFileHandle handle) {
  std::lock_guard<std::mutex> guard(openFilesMutex);
  const auto it = openFiles.find(handle);
  if (it == openFiles.end()) {
    SetLastOSError(kOSErrorInvalidHandle);
    return nullptr;
  }
  return it->second;
}

constexpr int kOpenRetries = 4;
constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;
// How long a create waits for an opener that took its new, empty file: openers let go of an empty
// file at once, so only a preempted one on a busy machine takes this long.
constexpr auto kMadeFileSharePatience = std::chrono::seconds(2);
constexpr useconds_t kMadeFileShareWaitUs = 1000;

void Fail(std::uint32_t code) {
  SetLastOSError(code);
}

void FailErrno(int err) {
  SetLastOSErrorFromErrno(err);
}

bool ModeReadOnly(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ENOENT means a missing folder as often as a missing file; the two have their own codes.
void FailMissing(const std::string& path, int err) {
  struct stat st {};
  if (err == ENOENT && stat(ParentOf(path).c_str(), &st) != 0) {
    Fail(kOSErrorPathNotFound);
  } else {
    FailErrno(err);
  }
}

struct flock LockRange(short type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return fl;
}

std::atomic<TLockCallHook> lockCallHook{nullptr};

int SetLock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  if (const TLockCallHook hook = lockCallHook.load(std::memory_order_relaxed)) {
    if (const int err = hook(offset, length, type == F_UNLCK); err != 0) {
      errno = err;
      return -1;
    }
  }
  struct flock fl = LockRange(type, offset, length);
  return SystemCalls().LockCall(fd, F_OFD_SETLK, &fl);
}

// True when another open file holds any lock on the range; -1 when the test itself fails.
int OthersHold(int fd, std::uint64_t offset, std::uint64_t length) {
  struct flock fl = LockRange(F_WRLCK, offset, length);
  if (SystemCalls().LockCall(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

// A conflicting lock is reported as either, depending on the system.
bool IsLockConflict(int err) {
  return err == EAGAIN || err == EACCES;
}

bool LocksUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL;
}

// Takes the share bytes. Only read locks are used, so that read-only opens can take them too; the
// conflicts are found by testing: a shared open must meet no exclusive holder, an exclusive open no
// holder at all. Each side takes its byte before it tests the other's, so of two racing opens at
// least one sees the other. Returns 0 or a Windows error code.
std::uint32_t AcquireShare(int fd, bool exclusive) {
  if (SetLock(fd, F_RDLCK, kShareLockOffset, 1) != 0) {
    // A file system without locks still opens its files, as the engine runs there without locks.
    if (LocksUnsupported(errno)) return 0;
    return IsLockConflict(errno) ? kOSErrorSharingViolation : OSErrorFromErrno(errno);
  }
  if (exclusive && SetLock(fd, F_RDLCK, kExclusiveLockOffset, 1) != 0) {
    const int err = errno;
    SetLock(fd, F_UNLCK, kShareLockOffset, 1);
    return IsLockConflict(err) ? kOSErrorSharingViolation : OSErrorFromErrno(err);
  }
  int conflict = OthersHold(fd, kExclusiveLockOffset, 1);
  if (conflict == 0 && exclusive) conflict = OthersHold(fd, kShareLockOffset, 1);
  if (conflict != 0) {
    const int err = errno;
    SetLock(fd, F_UNLCK, kShareLockOffset, 2);
    return conflict > 0 ? kOSErrorSharingViolation : OSErrorFromErrno(err);
  }
  return 0;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class TOpenMode { kRead, kReadWrite, kCreate };

// Opens a regular file and takes its share bytes. Checks afterwards that the name still leads to
// the file, since a delete or rename may have happened between the open and the share lock.
// SeenMode: what a stat of the path gave just before as st_mode, for the first attempt (0: none
// made).
int OpenHeld(const std::string& path, TOpenMode mode, bool exclusive, mode_t seenMode = 0) {
  for (int attempt = 0; attempt < kOpenRetries; ++attempt) {
    struct stat st {};
    if (attempt == 0 && seenMode) st.st_mode = seenMode;
    if ((attempt == 0 && seenMode) || stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        Fail(kOSErrorAccessDenied);
        return -1;
      }
      // The read-only attribute of the original, as the mode bits say, even for root.
      if (mode != TOpenMode::kRead && ModeReadOnly(st)) {
        Fail(kOSErrorAccessDenied);
        return -1;
      }
    }
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= mode == TOpenMode::kRead ? O_RDONLY : O_RDWR;
    // Never O_TRUNC: only once we hold it. Whether this open made the file decides below how
    // long it waits for a share another opener took in the moment after.
    int fd = -1;
    bool made = false;
    if (mode == TOpenMode::kCreate) {
      fd = SystemCalls().Open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      made = fd >= 0;
      if (fd < 0 && errno == EEXIST) fd = SystemCalls().Open(path.c_str(), flags | O_CREAT, 0666);
    } else {
      fd = SystemCalls().Open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
      const int err = errno;
      if (mode == TOpenMode::kCreate && err == ENOENT) {
        Fail(kOSErrorPathNotFound);
      } else {
        FailMissing(path, err);
      }
      return -1;
    }
    struct stat fst {};
    if (SystemCalls().Fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      close(fd);
      Fail(kOSErrorAccessDenied);
      return -1;
    }
    // F_SETFL changes only the status flags: the open's own, less O_NONBLOCK, need no F_GETFL.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::uint32_t code = AcquireShare(fd, exclusive);
    // A file this open made is empty, so whoever opened it meanwhile finds no content and lets
    // go at once: worth a few short waits, where giving up would leave an empty file behind.
    if (made && code == kOSErrorSharingViolation) {
      const auto deadline = std::chrono::steady_clock::now() + kMadeFileSharePatience;
      while (code == kOSErrorSharingViolation && std::chrono::steady_clock::now() < deadline) {
        usleep(kMadeFileShareWaitUs);
        code = AcquireShare(fd, exclusive);
      }
    }
    if (code != 0) {
      ReleaseAndClose(fd);
      Fail(code);
      return -1;
    }
    struct stat now {};
    const int found = stat(path.c_str(), &now);
    const int err = errno;
    if (found == 0 && SameInode(now, fst)) return fd;
    ReleaseAndClose(fd);
    if (mode != TOpenMode::kCreate && found != 0 && err == ENOENT) {
      Fail(kOSErrorFileNotFound);
      return -1;
    }
  }
  Fail(kOSErrorSharingViolation);
  return -1;
}

// Takes the descriptor into the table (closing it on failure) and returns its new handle.
TFileHandle Register(int fd, bool writable, bool exclusive) {
  struct stat st {};
  if (SystemCalls().Fstat(fd, &st) != 0) {
    const int err = errno;
    ReleaseAndClose(fd);
    FailErrno(err);
    return kInvalidFileHandle;
  }
  struct statfs fs {};
  const bool fuse = fstatfs(fd, &fs) == 0 && fs.f_type == kFuseSuperMagic;
  std::shared_ptr<TOpenFile> file;
  try {
    file = std::make_shared<TOpenFile>(fd, writable, exclusive, st, fuse);
  } catch (...) {
    ReleaseAndClose(fd);
    Fail(kOSErrorNotEnoughMemory);
    return kInvalidFileHandle;
  }
  std::lock_guard<std::mutex> guard(openFilesMutex);
  if (openFiles.size() >= static_cast<std::size_t>(INT_MAX - 1)) {
    Fail(kOSErrorTooManyOpenFiles);
    return kInvalidFileHandle;
  }
  do {
    lastFileHandle = lastFileHandle >= INT_MAX ? 1 : lastFileHandle + 1;
  } while (openFiles.count(lastFileHandle) != 0);
  try {
    openFiles.emplace(lastFileHandle, std::move(file));
  } catch (...) {
    Fail(kOSErrorNotEnoughMemory);
    return kInvalidFileHandle;
  }
  return lastFileHandle;
}

// Repeats a transfer until count bytes moved, the end of the file (reads) or an error; Step(done)
// moves what is left from offset done and returns what the system call returned.
template <typename TStep>
std::int64_t TransferAll(std::size_t count, bool stopAtEnd, TStep Step) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = Step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(errno);
      return -1;
    }
    if (n == 0 && stopAtEnd) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool ValidLockRange(std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset > kMaxLockOffset || length - 1 > kMaxLockOffset - offset) return false;
  const std::uint64_t last = offset + (length - 1);
  return last < kShareLockOffset || offset > kExclusiveLockOffset;
}

unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// "*" any run, "?" one character, ASCII case ignored.
bool MatchMask(const char* m, const char* n) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*m == '*') {
      star = m++;
      resume = n;
    } else if (*m == '?' || (*m && AsciiLower(static_cast<unsigned char>(*m)) ==
                                       AsciiLower(static_cast<unsigned char>(*n)))) {
      ++m;
      ++n;
    } else if (star) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == 0;
}

bool MatchFileMask(const std::string& mask, const std::string& name) {
  if (MatchMask(mask.c_str(), name.c_str())) return true;
  // As on the original, "name.*" also finds a name without an extension ("*.*" finds all).
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    return MatchMask(mask.substr(0, mask.size() - 2).c_str(), name.c_str());
  }
  return false;
}

}  // namespace

std::string ResolveFileNameCase(const std::string& name) {
  struct stat st {};
  if (name.empty() || lstat(name.c_str(), &st) == 0 || errno != ENOENT) return name;
  const std::size_t slash = name.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  const std::string base = name.substr(prefix.size());
  if (base.empty()) return name;
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) return name;
  std::string best;
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (SameFileName(entry, base) && (best.empty() || entry < best)) best = entry;
  }
  closedir(dir);
  return best.empty() ? name : prefix + best;
}

TFileHandle OpenDiskFile(const std::string& name, bool readOnly, bool exclusive, bool /*temporary*/,
                         bool /*hidden*/, std::uint32_t seenMode) {
  // A name found as given needs no search of its folder, and its stat serves the open's checks.
  struct stat st {};
  if (seenMode) st.st_mode = mode_t(seenMode);
  const bool found = seenMode != 0 || stat(name.c_str(), &st) == 0;
  const std::string path = found ? name : ResolveFileNameCase(name);
  const int fd = OpenHeld(path, readOnly ? TOpenMode::kRead : TOpenMode::kReadWrite, exclusive,
                          found ? st.st_mode : 0);
  if (fd < 0) return kInvalidFileHandle;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return Register(fd, !readOnly, exclusive);
}

TFileHandle CreateDiskFile(const std::string& name, bool /*temporary*/, bool /*hidden*/) {
  const std::string path = ResolveFileNameCase(name);
  const int fd = OpenHeld(path, TOpenMode::kCreate, true);
  if (fd < 0) return kInvalidFileHandle;
  if (SystemCalls().Ftruncate(fd, 0) != 0) {
    const int err = errno;
    ReleaseAndClose(fd);
    FailErrno(err);
    return kInvalidFileHandle;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return Register(fd, true, true);
}

bool CloseDiskFile(TFileHandle handle) {
  std::shared_ptr<TOpenFile> file;
  {
    std::lock_guard<std::mutex> guard(openFilesMutex);
    const auto it = openFiles.find(handle);
    if (it == openFiles.end()) {
      Fail(kOSErrorInvalidHandle);
      return false;
    }
    file = std::move(it->second);
    openFiles.erase(it);
  }
  // Out of the table no new user can appear; when a call on another thread still uses the file,
  // the descriptor is closed as that call ends.
  if (file.use_count() != 1) return true;
  const int fd = file->fd;
  file->fd = -1;
  bool own;
  {
    std::lock_guard<std::mutex> guard(file->lockMutex);
    own = file->owner == pid_t(CurrentProcessId());
  }
  if (CloseHandleFile(fd, own, file->device, file->inode) != 0 && errno != EINTR) {
    FailErrno(errno);
    return false;
  }
  return true;
}

namespace {

// Opens the file exclusively to learn that nobody holds it; the descriptor, or -1 with the
// error. A lock that only this process's own handles held, closed a moment ago, may still be
// reported by a file system that drops closed handles' locks late: it is waited for within
// kStaleLockPatience. A file open here, or not closed here lately, is held for real.
int OpenUnheld(const std::string& path, const struct stat& st) {
  const auto deadline = std::chrono::steady_clock::now() + kStaleLockPatience;
  for (;;) {
    int fd = -1;
    if (staleHolderChecks.load() > 0 && staleHolderChecks.fetch_sub(1) > 0) {
      Fail(kOSErrorSharingViolation);
    } else {
      fd = OpenHeld(path, TOpenMode::kRead, true);
    }
    if (fd >= 0 || GetLastOSError() != kOSErrorSharingViolation || !ClosedHereLately(st) ||
        OpenHere(st) || std::chrono::steady_clock::now() >= deadline)
      return fd;
    usleep(kStaleLockWaitUs);
  }
}

// Closes the descriptor of a holder check; the file may be met again under its new name.
void CloseUnheld(int fd) {
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  ReleaseAndClose(fd);
  if (known) RememberClosed(st.st_dev, st.st_ino);
}

}  // namespace

void SetLockCallHook(TLockCallHook hook) {
  lockCallHook.store(hook);
}

void SetStaleHolderChecks(int tries) {
  staleHolderChecks.store(std::max(tries, 0));
}

bool DeleteDiskFile(const std::string& name) {
  const std::string path = ResolveFileNameCase(name);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    FailMissing(path, errno);
    return false;
  }
  int held = -1;
  if (S_ISDIR(st.st_mode)) {
    Fail(kOSErrorAccessDenied);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    if (ModeReadOnly(st)) {
      Fail(kOSErrorAccessDenied);
      return false;
    }
    held = OpenUnheld(path, st);
    // A file we may not read cannot be tested for holders; the system decides alone then.
    if (held < 0 && GetLastOSError() != kOSErrorAccessDenied) return false;
  }
  const bool ok = unlink(path.c_str()) == 0;
  const int err = errno;
  if (held >= 0) ReleaseAndClose(held);
  if (ok) ForgetClosed(st);
  if (!ok) FailErrno(err);
  return ok;
}

bool RenameDiskFile(const std::string& oldName, const std::string& newName) {
  const std::string from = ResolveFileNameCase(oldName);
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) {
    FailMissing(from, errno);
    return false;
  }
  // The new name is taken as given; one differing only in letter case from another file is taken.
  const std::string existing = ResolveFileNameCase(newName);
  struct stat target {};
  if (lstat(existing.c_str(), &target) == 0 && !SameInode(target, st)) {
    Fail(kOSErrorAlreadyExists);
    return false;
  }
  int held = -1;
  if (S_ISREG(st.st_mode)) {
    held = OpenUnheld(from, st);
    if (held < 0 && GetLastOSError() != kOSErrorAccessDenied) return false;
  }
  int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE);
  int err = errno;
  if (rc != 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
    // No RENAME_NOREPLACE on this file system: a hard link cannot replace either.
    rc = link(from.c_str(), newName.c_str());
    err = errno;
    if (rc == 0) {
      unlink(from.c_str());
    } else if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
      struct stat probe {};
      if (lstat(newName.c_str(), &probe) == 0) {
        err = EEXIST;
      } else {
        rc = rename(from.c_str(), newName.c_str());
        err = errno;
      }
    }
  }
  if (held >= 0) CloseUnheld(held);
  if (rc != 0) {
    if (err == ENOENT) {
      FailMissing(newName, err);
    } else {
      FailErrno(err);
    }
    return false;
  }
  return true;
}

// A descriptor inherited through fork shares its open file, and with it every region lock, with
// the parent: the locks of either would never keep the other out. Before the child's first lock
// the descriptor is given an open file of its own for the same file, with its own share, and the
// parent's locks are no longer counted as held here. Under the file's lockMutex.
bool OwnOpenFile(TOpenFile& f) {
  const pid_t self = pid_t(CurrentProcessId());
  if (f.owner == self) return true;
  const std::string same = "/proc/self/fd/" + std::to_string(f.fd);
  const int fd = open(same.c_str(), (f.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    FailErrno(errno);
    return false;
  }
  if (const std::uint32_t err = AcquireShare(fd, f.exclusive); err != 0) {
    close(fd);
    Fail(err);
    return false;
  }
  if (dup3(fd, f.fd, O_CLOEXEC) < 0) {
    const int err = errno;
    ReleaseAndClose(fd);
    FailErrno(err);
    return false;
  }
  close(fd);
  f.held.clear();
  f.owner = self;
  return true;
}

bool LockFileRegion(TFileHandle handle, std::uint64_t offset, std::uint64_t length) {
  if (!ValidLockRange(offset, length)) {
    Fail(kOSErrorInvalidParameter);
    return false;
  }
  const std::uint64_t last = offset + (length - 1);
  const auto file = FindOpenFile(handle);
  if (!file) return false;
  TOpenFile& f = *file;
  using TState = TOpenFile::TRangeState;
  int fd;
  {
    std::lock_guard<std::mutex> guard(f.lockMutex);
    if (!OwnOpenFile(f)) return false;
    fd = f.fd;
    // Held ranges do not overlap, so only the one starting at or before last can reach offset.
    auto next = f.held.upper_bound(last);
    if (next != f.held.begin() && std::prev(next)->second.last >= offset) {
      Fail(kOSErrorLockViolation);
      return false;
    }
    f.held.emplace_hint(next, offset, TOpenFile::TRange{last, TState::taking});
  }
  auto settle = [&](bool taken) {
    std::lock_guard<std::mutex> guard(f.lockMutex);
    const auto it = f.held.find(offset);
    // A fork's child may have cleared the table meanwhile.
    if (it == f.held.end()) return;
    if (taken)
      it->second.state = TState::held;
    else
      f.held.erase(it);
  };
  // Write locks need a writable file; a read lock that meets no other holder is as exclusive.
  if (SetLock(fd, f.writable ? F_WRLCK : F_RDLCK, offset, length) != 0) {
    const int err = errno;
    settle(false);
    IsLockConflict(err) ? Fail(kOSErrorLockViolation) : FailErrno(err);
    return false;
  }
  if (!f.writable || f.testEveryLock) {
    if (const int others = OthersHold(fd, offset, length); others != 0) {
      const int err = errno;
      SetLock(fd, F_UNLCK, offset, length);
      settle(false);
      others > 0 ? Fail(kOSErrorLockViolation) : FailErrno(err);
      return false;
    }
  }
  settle(true);
  return true;
}

bool UnlockFileRegion(TFileHandle handle, std::uint64_t offset, std::uint64_t length) {
  if (!ValidLockRange(offset, length)) {
    Fail(kOSErrorInvalidParameter);
    return false;
  }
  const auto file = FindOpenFile(handle);
  if (!file) return false;
  TOpenFile& f = *file;
  using TState = TOpenFile::TRangeState;
  int fd;
  {
    std::lock_guard<std::mutex> guard(f.lockMutex);
    if (!OwnOpenFile(f)) return false;
    auto held = f.held.find(offset);
    if (held == f.held.end() || held->second.last != offset + (length - 1) ||
        held->second.state != TState::held) {
      Fail(kOSErrorNotLocked);
      return false;
    }
    held->second.state = TState::releasing;
    fd = f.fd;
  }
  // The range stays entered until the system has dropped it: a thread taking it meanwhile would
  // otherwise lock it afresh on this same open file and lose it to this unlock.
  const bool unlocked = SetLock(fd, F_UNLCK, offset, length) == 0;
  const int err = errno;
  {
    std::lock_guard<std::mutex> guard(f.lockMutex);
    const auto it = f.held.find(offset);
    if (it != f.held.end()) {
      if (unlocked)
        f.held.erase(it);
      else
        it->second.state = TState::held;
    }
  }
  if (!unlocked) {
    FailErrno(err);
    return false;
  }
  return true;
}

void ForgetFileRegion(TFileHandle handle, std::uint64_t offset, std::uint64_t length) {
  std::shared_ptr<TOpenFile> file;
  {
    std::lock_guard<std::mutex> guard(openFilesMutex);
    const auto it = openFiles.find(handle);
    if (it == openFiles.end()) return;
    file = it->second;
  }
  std::lock_guard<std::mutex> guard(file->lockMutex);
  const auto held = file->held.find(offset);
  if (held != file->held.end() && held->second.last == offset + (length - 1) &&
      held->second.state == TOpenFile::TRangeState::held)
    file->held.erase(held);
}

std::int64_t SeekDiskFile(TFileHandle handle, int origin, std::int64_t offset) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    Fail(kOSErrorInvalidParameter);
    return -1;
  }
  const auto file = FindOpenFile(handle);
  if (!file) return -1;
  const off_t pos = lseek(file->fd, static_cast<off_t>(offset), kWhence[origin]);
  if (pos < 0) {
    FailErrno(errno);
    return -1;
  }
  return pos;
}

std::int64_t ReadDiskFile(TFileHandle handle, void* buffer, std::size_t count) {
  const auto file = FindOpenFile(handle);
  if (!file) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  return TransferAll(count, true,
                     [&](std::size_t done) { return read(file->fd, p + done, count - done); });
}

std::int64_t WriteDiskFile(TFileHandle handle, const void* buffer, std::size_t count) {
  const auto file = FindOpenFile(handle);
  if (!file) return -1;
  const auto* p = static_cast<const unsigned char*>(buffer);
  return TransferAll(count, false,
                     [&](std::size_t done) { return write(file->fd, p + done, count - done); });
}

bool TruncateDiskFile(TFileHandle handle) {
  const auto file = FindOpenFile(handle);
  if (!file) return false;
  const off_t pos = lseek(file->fd, 0, SEEK_CUR);
  if (pos < 0 || SystemCalls().Ftruncate(file->fd, pos) != 0) {
    FailErrno(errno);
    return false;
  }
  return true;
}

std::int64_t DiskFileSize(TFileHandle handle) {
  const auto file = FindOpenFile(handle);
  if (!file) return -1;
  struct stat held {};
  if (SystemCalls().Fstat(file->fd, &held) != 0) {
    FailErrno(errno);
    return -1;
  }
  return static_cast<std::int64_t>(held.st_size);
}

bool DiskFileHasName(TFileHandle handle) {
  const auto file = FindOpenFile(handle);
  if (!file) return true;
  struct stat held {};
  return SystemCalls().Fstat(file->fd, &held) != 0 || held.st_nlink > 0;
}

bool DiskFileStillAnswers(TFileHandle handle, const std::string& name) {
  // Asked on a failed call's error path: nothing here may replace that call's error, so the
  // handle is looked up without FindOpenFile, which records a miss as the last error.
  std::shared_ptr<TOpenFile> file;
  {
    std::lock_guard<std::mutex> guard(openFilesMutex);
    const auto it = openFiles.find(handle);
    if (it == openFiles.end()) return true;
    file = it->second;
  }
  const int saved = errno;
  struct stat held {};
  bool answers = SystemCalls().Fstat(file->fd, &held) == 0 || errno == EOVERFLOW ||
                 errno == ENOMEM || errno == EINTR;
  if (answers) {
    // A name deleted since leads nowhere else: the handle is the file's last way in, alive.
    struct stat named {};
    if (stat(ResolveFileNameCase(name).c_str(), &named) == 0)
      answers = SameInode(named, held);
    else
      answers = !ShareGoneErrno(errno) && errno != EIO;
  }
  errno = saved;
  return answers;
}

void StartDiskFileWriteBack(TFileHandle handle, std::uint64_t offset, std::uint64_t length) {
  if (const auto file = FindOpenFile(handle))
    static_cast<void>(
        sync_file_range(file->fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE));
}

bool FlushDiskFile(TFileHandle handle) {
  const auto file = FindOpenFile(handle);
  if (!file) return false;
  struct stat st {};
  const bool sized = SystemCalls().Fstat(file->fd, &st) == 0;
  const bool inPlace = sized && st.st_size == file->syncedSize.load();
  if (SystemCalls().Sync(file->fd, inPlace) != 0) {
    FailErrno(errno);
    return false;
  }
  if (sized && !inPlace) file->syncedSize.store(st.st_size);
  return true;
}

std::int64_t ReadDiskFileAt(TFileHandle handle, void* buffer, std::size_t count,
                            std::uint64_t offset) {
  const auto file = FindOpenFile(handle);
  if (!file) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  return TransferAll(count, true, [&](std::size_t done) {
    return SystemCalls().Pread(file->fd, p + done, count - done, off_t(offset + done));
  });
}

std::int64_t WriteDiskFileAt(TFileHandle handle, const void* buffer, std::size_t count,
                             std::uint64_t offset) {
  const auto file = FindOpenFile(handle);
  if (!file) return -1;
  const auto* p = static_cast<const unsigned char*>(buffer);
  return TransferAll(count, false, [&](std::size_t done) {
    return SystemCalls().Pwrite(file->fd, p + done, count - done, off_t(offset + done));
  });
}

bool TruncateDiskFileAt(TFileHandle handle, std::uint64_t offset) {
  const auto file = FindOpenFile(handle);
  if (!file) return false;
  if (SystemCalls().Ftruncate(file->fd, off_t(offset)) != 0) {
    FailErrno(errno);
    return false;
  }
  return true;
}

namespace {
std::atomic<TFolderSyncHook> folderSyncHook{nullptr};
}  // namespace

void SetFolderSyncHook(TFolderSyncHook hook) {
  folderSyncHook.store(hook);
}

bool FlushDiskFolderOf(const std::string& name) {
  const std::string path = ResolveFileNameCase(name);
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = SystemCalls().Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    FailErrno(errno);
    return false;
  }
  const bool ok = SystemCalls().Sync(fd, false) == 0;
  const int err = errno;
  close(fd);
  if (!ok) FailErrno(err);
  if (const TFolderSyncHook hook = folderSyncHook.load(); ok && hook) hook(folder);
  return ok;
}

int FileReadOnlyState(const std::string& name) {
  const std::string path = ResolveFileNameCase(name);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    Fail(kOSErrorFileNotFound);
    return -1;
  }
  if (ModeReadOnly(st)) return 1;
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    return 1;
  }
  return 0;
}

std::int64_t FileDosDateTime(const std::string& name) {
  const std::string path = ResolveFileNameCase(name);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    Fail(kOSErrorFileNotFound);
    return -1;
  }
  std::tm t{};
  const std::time_t when = st.st_mtim.tv_sec;
  if (!localtime_r(&when, &t)) {
    Fail(kOSErrorInvalidParameter);
    return -1;
  }
  const int year = t.tm_year + 1900;
  if (year < 1980 || year > 2107) {
    Fail(kOSErrorInvalidParameter);
    return -1;
  }
  const std::uint32_t date =
      static_cast<std::uint32_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  const std::uint32_t time = static_cast<std::uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) |
                                                        (std::min(t.tm_sec, 59) / 2));
  return static_cast<std::int64_t>((date << 16) | time);
}

bool FileExistsOnDisk(const std::string& name) {
  // Existence is asked of the file itself, never of its time stamp: a file dated before 1980
  // exists as much as any other.
  const std::string path = ResolveFileNameCase(name);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    FailMissing(path, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    Fail(kOSErrorFileNotFound);
    return false;
  }
  return true;
}

void ListFileNames(std::vector<std::string>& list, const std::string& mask, bool withExtensions) {
  list.clear();
  const std::size_t slash = mask.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : mask.substr(0, slash + 1);
  const std::string pattern = mask.substr(prefix.size());
  if (pattern.empty()) return;
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) {
    FailErrno(errno);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == ".." || !MatchFileMask(pattern, entry)) continue;
    struct stat st {};
    if (stat((prefix + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    list.push_back(withExtensions ? entry : RemoveFileExtension(entry));
  }
  closedir(dir);
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    const int c = CompareFileNames(a, b);
    return c != 0 ? c < 0 : a < b;
  });
}

}  // namespace peldan
