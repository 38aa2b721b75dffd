#pragma once
// The lock file of a database folder ("peldan.lck" by default): its only content is the list of
// table names that gives each table a fixed lock index, and processes coordinate through
// byte-range locks on regions far beyond its end: the folder's read slots and write region, each
// table's read slots and write region, and the transaction bytes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/EngineFile.h"

namespace peldan {

// Where the lock protocol takes its randomness and its waits from; replaceable so that tests are
// deterministic. Random gives a number from 0 to 65534.
struct TLockTiming {
  std::function<uint32_t()> Random;
  std::function<void(uint32_t Milliseconds)> Sleep;
};
// Installs a timing (empty members fall back to the system's) and returns the one it replaces.
TLockTiming SetLockTiming(TLockTiming Timing);
uint32_t LockRandom();
void LockSleep(uint32_t Milliseconds);

// While one lives on a thread, that thread's lock waits ask Abort before each wait and give up as
// a failed lock when it answers true: a server's worker ends its wait when the server stops or its
// client has gone, instead of waiting out every try. Scopes nest; the innermost one is asked.
class TLockWaitAbort {
 public:
  explicit TLockWaitAbort(std::function<bool()> Abort);
  ~TLockWaitAbort();
  TLockWaitAbort(const TLockWaitAbort&) = delete;
  TLockWaitAbort& operator=(const TLockWaitAbort&) = delete;
  // The current thread's check asks its waits to stop.
  static bool Requested();

 private:
  std::function<bool()> FAbort;
  TLockWaitAbort* FOuter;
};

// What a failed lock call met: another holder (a conflict, worth waiting for), or a failure of
// the call itself (a share gone, a dead handle, no locks on the server), which no wait mends.
struct TLockCallFailure {
  uint32_t OSError = 0;  // the layer's code (OSError.h); 0 none
  int Errno = 0;         // the system's, when the system call failed
  // The calling thread's last failed lock or unlock call.
  static TLockCallFailure Last();
  bool Conflict() const;
  // Raises the engine's operating-system error (11000-11099) for it, naming File and Database
  // and giving the system's reason.
  [[noreturn]] void Raise(const std::string& File, const std::string& Database) const;
};

// Tries a lock until it is taken, RetryCount failed tries have followed the first one, the
// thread's wait is aborted, or a try fails otherwise than by a conflict (TLockCallFailure::Last
// then tells), sleeping WaitTime ms between tries: RetryCount + 1 tries at most.
bool RetryLock(uint32_t RetryCount, uint32_t WaitTime, const std::function<bool()>& Try);

// What the lock file needs of its database folder.
class TLockFileFolder {
 public:
  virtual ~TLockFileFolder() = default;
  // The folder path with its trailing "/".
  virtual std::string LockFolderPath() = 0;
  virtual bool LockFolderInMemory() = 0;
  // The text errors carry as the database.
  virtual std::string LockDatabaseText() = 0;
  // The folder's table names in the order the folder lists them.
  virtual std::vector<std::string> LockTableNames() = 0;
};

class TDataDirectoryLocks;

// Per table, a count of the times its write region was taken, in a file beside the lock file
// (its name with ".stamp" added) that every process maps: a reader whose count still stands
// knows that no writer has been at the table since it last looked under its read slot, and
// trusts what it read then without a lock-file round trip. Writers move the count right after
// they take the region, before they write anything, so a writer killed half-way is seen too.
// Only a file on a local disk is mapped for reading; on a network share the count is still
// written (synchronously) for the processes of the machine that holds it.
class TChangeStamps {
 public:
  static constexpr uint32_t Entries = 4096;
  TChangeStamps() = default;
  ~TChangeStamps() { Close(); }
  TChangeStamps(const TChangeStamps&) = delete;
  TChangeStamps& operator=(const TChangeStamps&) = delete;

  // Opens Name, making it when missing with the rights of the file Like (whoever may write that
  // one moves counts in this one); False when it cannot be used at all.
  bool Open(const std::string& Name, const std::string& Like);
  void Close();
  bool IsOpen() const { return FFd >= 0 || FWords; }
  // Counts readers may trust: mapped from a local disk.
  bool Readable() const { return FWords != nullptr; }
  // The name no longer leads to the file open here (deleted or replaced).
  bool Replaced() const;
  // Index 1..Entries; 0 moves every table's count. Through a share only when ThroughShare.
  void Bump(uint32_t Index, bool ThroughShare = true);
  // The counts of indexes First..Last together.
  void BumpRange(uint32_t First, uint32_t Last, bool ThroughShare = true);
  uint64_t Get(uint32_t Index) const;
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
  int FFd = -1;  // kept only where counts are written through the file
  uint64_t* FWords = nullptr;
  uint64_t FDevice = 0, FInode = 0;
};

// The lock state of one table within its folder's lock file.
class TDataTableLocks {
 public:
  enum : uint8_t { ReadHeld = 1, WriteHeld = 2, TransHeld = 4 };

  TDataTableLocks(TDataDirectoryLocks* Owner, int32_t Index, std::string Name);

  // True when the lock was taken by this call; False when one of the flags made it needless.
  bool AcquireReadLock();
  void ReleaseReadLock();
  // True only when this call took the table's transaction byte (see the change check of the
  // open table); inside a transaction the byte is held already and the result is False.
  // A read slot this entry holds lies inside the write region: it is given up for the write
  // region and taken again when the region is released, so the entry never waits on itself.
  bool AcquireWriteLock(bool WithTransByte);
  void ReleaseWriteLock(bool WithTransByte);
  bool AcquireTransLock();
  void ReleaseTransLock();

  int32_t Index() const { return FIndex; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Name);
  uint8_t Flags() const { return FFlags; }
  void SetFlag(uint8_t Flag, bool On) {
    FFlags = On ? uint8_t(FFlags | Flag) : uint8_t(FFlags & ~Flag);
  }
  // Flags held through the folder's own lock (its transaction lock, all write regions): the
  // folder releases those, never the entry.
  uint8_t CoveredFlags() const { return FCovered; }
  void SetCovered(uint8_t Flag, bool On) {
    SetFlag(Flag, On);
    FCovered = On ? uint8_t(FCovered | Flag) : uint8_t(FCovered & ~Flag);
  }
  // A lock the entry took itself and lent to the folder comes back to it, still held, for the
  // entry's own release.
  void Uncover(uint8_t Flag) { FCovered = uint8_t(FCovered & ~Flag); }
  uint16_t ReadSlot() const { return FReadSlot; }
  // The read slot given up for the write region (own or the folder's), to be taken again.
  void YieldReadSlot();
  void RetakeReadSlot();
  // After a failed wait for a write region: taken again after a conflict, left given up after
  // a call that failed outright.
  void GiveBackReadSlot(const TLockCallFailure& Failure);

  // The table's change stamp as it stands (False: none to trust), and whether it still stands at
  // what ReadStamp gave: then no writer has taken the table's write region since.
  bool ReadStamp(uint32_t& Epoch, uint64_t& Stamp);
  bool StampStands(uint32_t Epoch, uint64_t Stamp);
  // The table's files were written: moves the stamp again, where that costs no system call, for
  // writers that write without their write region.
  void NoteWritten();

  // Lock offsets of this table's regions.
  uint64_t ReadRegionBase() const;
  uint64_t TransByteOffset() const;

 private:
  [[noreturn]] void Raise(uint16_t Code) const;
  void TakeReadSlot();

  TDataDirectoryLocks* FOwner;
  int32_t FIndex;
  std::string FName;
  friend class TDataDirectoryLocks;
  uint8_t FFlags = 0;
  uint8_t FCovered = 0;
  uint16_t FReadSlot = 0;
  bool FReadYielded = false;
};

class TDataDirectoryLocks {
 public:
  static constexpr uint32_t MaxTableEntries = 4096;
  static constexpr uint32_t FolderRetryCount = 32768;
  static constexpr uint32_t FolderWaitTime = 3;
  static constexpr int OpenAttempts = 11;
  static constexpr uint32_t OpenWaitTime = 100;

  explicit TDataDirectoryLocks(TLockFileFolder* Folder);
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Creates the lock file when it is missing and opens it; a lock file that cannot be created or
  // opened, or only for reading, leaves the folder without locks (Disabled).
  void Open();

  // One random byte of a 65535-byte region; Slot receives the slot from 1 to 65534.
  bool AcquireReadLock(uint16_t& Slot, uint32_t RetryCount, uint64_t RegionBase, uint32_t WaitTime);
  bool ReleaseReadLock(uint16_t Slot, uint64_t RegionBase);
  bool AcquireWriteLock(uint32_t RetryCount, uint32_t WaitTime, uint64_t Offset, uint64_t Length);
  bool ReleaseWriteLock(uint64_t Offset, uint64_t Length);

  void LockFolderRead();
  void UnlockFolderRead();
  void LockFolderWrite();
  void UnlockFolderWrite();

  // False when the file holds no list (or one unchanged since the last read).
  bool ReadTableList();
  void WriteTableList();
  void RebuildTableList();
  // Position in the entry list (lock index - 1), or -1.
  int32_t FindTableLocks(const std::string& Name) const;
  // The table's entry, appended to the list (and the file) when it has none; 9480 beyond 4096.
  TDataTableLocks* GetTableLocks(const std::string& Name);

  void LockTransaction();
  void UnlockTransaction();
  // ListedOnly: the holder writes only tables listed here already (a commit of the folder's
  // open tables), so only their stamps move; otherwise (a restore) every table's do.
  void LockAllTables(bool ListedOnly = false);
  void UnlockAllTables();

  bool Disabled = false;

  // See TDataTableLocks::ReadStamp; Index 0 for every table.
  bool ReadStamp(int32_t Index, uint32_t& Epoch, uint64_t& Stamp);
  bool StampStands(int32_t Index, uint32_t Epoch, uint64_t Stamp);
  void BumpStamp(int32_t Index, bool ThroughShare = true);
  const TChangeStamps& Stamps() const { return FStamps; }

  const std::string& FileName() const { return FFile.FileName; }
  // Why the last acquire of this object failed: a conflict unless the call itself failed.
  const TLockCallFailure& LastFailure() const { return FFailure; }
  // Raises Code for Table (empty: the folder's), or the operating-system error when Failure was
  // no conflict.
  [[noreturn]] void RaiseLockFailed(const TLockCallFailure& Failure, uint16_t Code,
                                    const std::string& Table = {}) const;
  uint32_t ListCounter() const { return FCounter; }
  size_t EntryCount() const { return FEntries.size(); }
  TDataTableLocks* Entry(size_t Position) const { return FEntries[Position].get(); }
  std::string DatabaseText() const { return FFolder->LockDatabaseText(); }

  // Region offsets of the engine's lock layout.
  static uint64_t LockBase();
  static uint64_t FolderRegion() { return LockBase() - 65535; }
  static uint64_t TransRegion() { return LockBase() - 65535 - 4096; }
  static uint64_t TableRegion(uint32_t Index) {
    return LockBase() - 65535 - 4096 - uint64_t{Index} * 65535;
  }

 private:
  friend class TDataTableLocks;
  [[noreturn]] void Raise(uint16_t Code) const;
  bool TryOpen();
  void FillEmptyList();
  // A new entry at the end of the list, covered by the folder's locks already held.
  void AddEntry(std::string Name);
  // The list as the file holds it; False when it holds none (or, asked so, an unchanged one).
  bool ReadList(uint32_t& Counter, std::vector<std::string>& Names, bool OnlyWhenChanged = false);
  // False when the lock file cannot be followed (FFailure tells why): the lock is not tried.
  bool FollowLockFile(bool Writing);
  // After a handle of the folder was found dead, with nothing held here: the lock file and its
  // stamps opened again where they are, and the table list taken from the file.
  bool OpenAgainAfterDeath();
  void TakeListOfNewFile();
  void OpenStamps();
  void FollowStamps();

  TLockFileFolder* FFolder;
  TEngineFile FFile;
  std::vector<uint8_t> FBuffer;
  uint32_t FCounter = 0;
  uint16_t FFolderSlot = 0;
  uint8_t FFolderHeld = 0;  // TransHeld and WriteHeld over all tables
  uint32_t FHeld = 0;       // regions this object holds in the lock file
  TLockCallFailure FFailure;
  // The lock file could not be opened again after a death: every lock tries it first.
  bool FLost = false;
  uint32_t FGeneration = 0;
  static constexpr std::chrono::milliseconds ReaderCheckInterval{100};
  std::chrono::steady_clock::time_point FLastFollowed{};
  std::vector<std::unique_ptr<TDataTableLocks>> FEntries;
  TChangeStamps FStamps;
  // Moves whenever the stamps are opened anew: counts seen in another file mean nothing.
  uint32_t FStampEpoch = 0;
};

}  // namespace peldan
