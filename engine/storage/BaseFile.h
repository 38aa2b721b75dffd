#pragma once
// Shared file objects: one per file name and process, with numbered handles, so that every table,
// cursor and session of the process that opens a file shares one OS handle, one size and one set
// of region locks. Operations return 0 or a positive result, or minus an engine error code.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace peldan {

inline constexpr uint32_t kMemoryChunkSize = 65536;

class TBaseFile {
 public:
  explicit TBaseFile(std::string FileName);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  virtual uint64_t GetSize();
  // Both answer the new handle (positive) or minus an engine error code.
  virtual int32_t CreateFile();
  virtual int32_t OpenFile();
  virtual int32_t CloseFile(uint32_t Handle);
  virtual int32_t RenameFile(const std::string& NewName);
  virtual int32_t DeleteFile();
  // Bytes moved, or minus an engine error code. Write with Count 0 cuts the file at the position.
  virtual int64_t Read(uint32_t Handle, void* Buffer, uint32_t Count);
  virtual int64_t Write(uint32_t Handle, const void* Buffer, uint32_t Count);
  virtual bool Flush();
  // Starts what Flush waits for, without waiting; advice only.
  virtual void StartFlush(uint64_t /*Offset*/ = 0, uint64_t /*Length*/ = 0) {}
  // Origin 0 start, 1 current, 2 end; answers the new position (0 for a handle not open).
  virtual uint64_t Seek(uint32_t Handle, int Origin, int64_t Offset);
  virtual bool LockRegion(uint64_t Offset, uint64_t Length);
  virtual bool UnlockRegion(uint64_t Offset, uint64_t Length);
  // Creates the file only when no file of the name exists: 1 made, 0 there already, or minus an
  // engine error code. Never empties or replaces a file someone may hold.
  virtual int32_t CreateNew();
  // Count bytes at Offset without moving any handle's position: bytes read, or minus an engine
  // error code.
  virtual int64_t ReadAt(uint64_t Offset, void* Buffer, uint32_t Count);
  // Whether the file this object holds open is still in its folder; one deleted, or replaced by
  // another under its name, is not, and locks in it no longer meet those of new openers.
  virtual bool NameLeadsHere() { return true; }
  // Opens the file now under its name in place of the old one, for every handle of the object;
  // refused (minus an engine error code) while any region is locked through it.
  virtual int32_t ReopenByName() { return 0; }
  // The OS handle was opened before a handle of the file's folder was found dead (see
  // FolderEpoch): nothing goes through it any more but unlocks and the close, and the file table
  // hands out a new object for the name.
  virtual bool Stale() const { return false; }
  // Counts the reopenings, so that every user of the object can tell it changed.
  uint32_t Generation() const { return FGeneration; }

  // The access lock keeps a seek together with the read or write that follows it.
  void EnterAccess() { FAccessLock.lock(); }
  void LeaveAccess() { FAccessLock.unlock(); }
  std::recursive_mutex& AccessLock() { return FAccessLock; }

  const std::string& FileName() const { return FFileName; }
  uint16_t OpenCount() const { return uint16_t(FHandles.size()); }
  bool HandleIsOpen(uint32_t Handle) const;

  bool Exclusive = false;
  bool ReadOnly = false;  // in and out: the file may be opened read-only against the wish
  bool ReadOnlyForced = false;
  bool Hidden = false;
  bool Temporary = false;
  // Set by the file table for the open that makes the OS handle: the st_mode a stat of the
  // name gave just before (0: none); that open clears it.
  uint32_t SeenMode = 0;

 protected:
  struct THandleEntry {
    uint32_t Handle;
    uint64_t Position;
  };

  THandleEntry* FindHandle(uint32_t Handle);
  int32_t AddHandle();
  // Position after advancing a handle by Count bytes within the kept size: the bytes available.
  uint64_t Available(uint64_t Position, uint32_t Count) const;

  std::recursive_mutex FAccessLock;
  std::mutex FListLock;
  std::string FFileName;
  uint64_t FSize = 0;
  // Locked regions by first byte: their last byte. A map, as a process may hold thousands of
  // record locks and each lock and unlock looks one up.
  std::map<uint64_t, uint64_t> FRegions;
  std::vector<THandleEntry> FHandles;
  uint32_t FLastHandle = 0;
  // Read without a lock by every user of the object, on any thread.
  std::atomic<uint32_t> FGeneration{0};
};

// A file of the in-memory database: its content in 65,536-byte chunks, allocated where written
// (bytes never written read as zero). A chunk is left unzeroed when made: it counts the bytes
// from its start that hold the file's content, and reads past them give zeros, so that the many
// small files of statement results cost only the bytes they write.
class TMemoryFile : public TBaseFile {
 public:
  using TBaseFile::TBaseFile;
  int32_t CreateFile() override;
  int64_t Read(uint32_t Handle, void* Buffer, uint32_t Count) override;
  int64_t Write(uint32_t Handle, const void* Buffer, uint32_t Count) override;

  size_t ChunkCount() const;
  uint64_t AllocatedLength() const { return uint64_t(FChunks.size()) * kMemoryChunkSize; }

 private:
  struct TChunk {
    std::unique_ptr<uint8_t[]> Bytes;  // null: never written, all zero
    uint32_t Filled = 0;               // bytes from the start that hold content; the rest zero
    // Bytes within the content that read as zeros whatever the room holds: a write past the end
    // leaves its gap unwritten (a new index file's definition area is mostly empty slots).
    uint32_t HoleFrom = 0;
    uint32_t HoleTo = 0;
    // The hole's bytes made zero in the room: it is a hole no more.
    void FillHole() {
      if (HoleTo > HoleFrom) std::memset(Bytes.get() + HoleFrom, 0, HoleTo - HoleFrom);
      HoleFrom = HoleTo = 0;
    }
  };
  void Cut(uint64_t NewSize);
  std::vector<TChunk> FChunks;
};

// Makes the shared file objects of the file table: disk files and in-memory files. Tests put in
// their own to fail or drop chosen writes and syncs.
class TFileFactory {
 public:
  virtual ~TFileFactory() = default;
  virtual std::shared_ptr<TBaseFile> MakeFile(const std::string& Name, bool InMemory);
};

// The process-wide table of shared file objects: one sorted list for disk files and one for the
// in-memory database, each under its own lock.
class TFileTable {
 public:
  struct TOpened {
    std::shared_ptr<TBaseFile> File;
    int32_t Handle = 0;  // positive, or minus an engine error code
  };

  TFileTable();
  ~TFileTable();

  // SeenMode: see TEngineFile::SeenMode.
  TOpened OpenFile(const std::string& Name, bool InMemory, bool Exclusive, bool& ReadOnly,
                   bool Temporary, bool Hidden, uint32_t SeenMode = 0);
  TOpened CreateFile(const std::string& Name, bool InMemory, bool Temporary, bool Hidden);
  // Creates the file only when none of that name exists (see TBaseFile::CreateNew), and leaves
  // it closed.
  int32_t CreateNewFile(const std::string& Name, bool InMemory, bool Hidden);
  int32_t CloseFile(TBaseFile* File, bool InMemory, uint32_t Handle);
  int32_t RenameFile(const std::string& OldName, const std::string& NewName, bool InMemory);
  int32_t DeleteFile(const std::string& Name, bool InMemory);
  bool FileExists(const std::string& Name, bool InMemory);
  // Names of the in-memory files, in list order.
  std::vector<std::string> MemoryFileNames();
  // Frees every file object of both lists (engine deactivation).
  void Clear();
  // Files made from now on come from Factory (null: the built-in one); answers the one before.
  // Objects already in the lists stay as they were made.
  TFileFactory* SetFactory(TFileFactory* Factory);

 private:
  struct TList {
    std::mutex Lock;
    std::vector<std::shared_ptr<TBaseFile>> Files;  // sorted by name
  };
  TList& ListOf(bool InMemory) { return InMemory ? FMemory : FDisk; }
  // The name a file is kept under in its list.
  static std::string ListName(const std::string& Name, bool InMemory);
  static int CompareNames(const std::string& A, const std::string& B, bool InMemory);
  static size_t Find(TList& List, const std::string& Name, bool InMemory, bool& Found);
  std::shared_ptr<TBaseFile> MakeFile(const std::string& Name, bool InMemory);
  // Under FDisk.Lock, before the disk list is used.
  void LeaveInheritedFiles();
  // Under FDisk.Lock: Find, where a stale object of the name (see TBaseFile::Stale) leaves the
  // list for FRetired and counts as not found, so that the name is opened anew.
  size_t FindCurrent(TList& List, const std::string& Name, bool InMemory, bool& Found);

  TList FDisk;
  TList FMemory;
  // The process the disk list's descriptors belong to, and the objects a forked child found
  // in it: kept alive for their holders, never given out again (under FDisk.Lock).
  uint32_t FDiskOwner;
  std::vector<std::shared_ptr<TBaseFile>> FInherited;
  // Stale objects still open for their holders, whose closes alone they still take (FDisk.Lock).
  std::vector<std::shared_ptr<TBaseFile>> FRetired;
  TFileFactory FBuiltIn;
  std::atomic<TFileFactory*> FFactory{&FBuiltIn};
};

// The engine's one file table.
TFileTable& GetFileTable();

}  // namespace peldan
