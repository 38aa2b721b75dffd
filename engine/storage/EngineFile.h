#pragma once
// The file as the engine sees it: a named file on disk or in the in-memory database, opened
// through the engine's shared file table, with its own handle and position on the shared object.
// Every failure is raised as an engine error naming the file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/BaseFile.h"
#include "engine/storage/FileCopy.h"

namespace peldan {

class TEngineFile {
 public:
  explicit TEngineFile(bool InMemory = false);
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // The name errors carry; table files answer with the table's name.
  virtual std::string GetFileName() const { return FileName; }
  virtual void OpenFile();
  virtual void CloseFile();
  virtual void CreateFile();
  // Creates the file only when none of that name exists; True when this call made it. Raises
  // the engine error when it cannot be made.
  bool CreateNewFile();
  // Count bytes at Offset without moving the position; fewer raise 9217.
  void ReadAt(uint64_t Offset, void* Buffer, uint32_t Count);
  // See TBaseFile: whether the name still leads to the open file, and opening it anew.
  bool NameLeadsHere();
  void ReopenByName();
  // The handle predates a dead handle of its folder (see TBaseFile::Stale).
  bool Stale() const { return FFile && FFile->Stale(); }
  // Closes the handle and opens the name again as it stands now, never making it; False when
  // the open fails, with the system's error left as the open met it.
  bool TryOpenAgain();
  virtual void DeleteFile();
  virtual void RenameFile(const std::string& NewName);
  virtual void CopyToFile(const std::string& TargetName, bool TargetInMemory, int Level,
                          int Step = 100, TCopyProgress Callback = nullptr, void* Data = nullptr);
  virtual void CopyFromFile(const std::string& SourceName, bool SourceInMemory, int Step = 100,
                            TCopyProgress Callback = nullptr, void* Data = nullptr);
  virtual void WriteCopyTo(TEngineFile& Target, int Level, int Step = 100,
                           TCopyProgress Callback = nullptr, void* Data = nullptr);
  virtual void ReadCopyFrom(TEngineFile& Source, uint64_t Size, int Step = 100,
                            TCopyProgress Callback = nullptr, void* Data = nullptr);
  virtual void SkipCopy(uint64_t Size);
  // Reads at the position; fewer than Count bytes raise 9217 unless AllowShort.
  virtual uint32_t ReadBuffer(void* Buffer, uint32_t Count, bool AllowShort = false);
  // Count 0 cuts the file at the position.
  virtual void WriteBuffer(const void* Buffer, uint32_t Count);
  // Makes what was written durable; a failed sync raises 9218.
  virtual void FlushOS();
  // Has the system start writing toward the next FlushOS, which then waits for less.
  void StartFlushOS(uint64_t Offset = 0, uint64_t Length = 0) {
    if (FFile) FFile->StartFlush(Offset, Length);
  }

  uint64_t Seek(int Origin, int64_t Offset);
  uint64_t GetSize();
  // Lock True locks, False unlocks; no waiting.
  bool LockRegion(bool Lock, uint64_t Offset, uint64_t Length);
  bool FileExists();
  void BeginAccess();
  void EndAccess();

  bool IsOpen() const { return FOpen; }
  bool InMemory() const { return FInMemory; }
  TBaseFile* SharedFile() const { return FFile.get(); }
  uint32_t Handle() const { return FHandle; }

  std::string FileName;
  bool Exclusive = false;
  bool ReadOnly = false;  // in and out
  bool ReadOnlyForced = false;
  bool Temporary = false;
  bool Hidden = false;
  // The st_mode a stat of exactly FileName gave just before the next OpenFile (0: none), which
  // that open takes instead of looking the name up again; the open clears it.
  uint32_t SeenMode = 0;

 protected:
  // OSError: the system's code of the failed call behind it (0 none).
  [[noreturn]] void RaiseFileError(uint16_t Code, uint32_t OSError = 0) const;
  // The code the system gave the calling thread's last failed call on a disk file.
  uint32_t SystemError() const;
  void Check(int32_t Result) const {
    if (Result < 0) RaiseFileError(uint16_t(-Result));
  }

 private:
  bool FInMemory;
  std::shared_ptr<TBaseFile> FFile;
  uint32_t FHandle = 0;
  bool FOpen = false;
  // Objects whose access lock this file holds, so EndAccess releases the one BeginAccess took.
  std::vector<std::shared_ptr<TBaseFile>> FAccessHeld;
};

// Holds a file's access lock for a scope: a seek and the read or write after it stay together.
class TFileAccess {
 public:
  explicit TFileAccess(TEngineFile& File) : FFile(File) { FFile.BeginAccess(); }
  ~TFileAccess() { FFile.EndAccess(); }
  TFileAccess(const TFileAccess&) = delete;
  TFileAccess& operator=(const TFileAccess&) = delete;

 private:
  TEngineFile& FFile;
};

// The disk file's data made durable, the file opened exclusively for it.
void SyncDiskFile(const std::string& Name);
// Up to Count bytes from the start of the file, opened exclusively (fewer when it is shorter).
std::vector<uint8_t> ReadFileStart(const std::string& Name, bool InMemory, size_t Count);

}  // namespace peldan
