#pragma once
// A disk file shared by every engine file of the process that opens it: one OS handle, read and
// written at each handle's own position with positioned system calls.
#include <atomic>
#include <shared_mutex>

#include "engine/storage/BaseFile.h"
#include "engine/support/Files.h"

namespace peldan {

// The process's count, per folder, of the times a handle of one of its files was found dead (a
// share gone, a handle the server no longer knows): a handle opened under an older count is
// stale, whether or not a call on it has failed yet, since through a share that went away a read
// may still be answered from the client's cache. The same object for the life of the process.
std::atomic<uint32_t>& FolderEpoch(const std::string& FolderPath);

class TPhysicalFile : public TBaseFile {
 public:
  using TBaseFile::TBaseFile;
  ~TPhysicalFile() override;

  uint64_t GetSize() override;
  int32_t CreateFile() override;
  int32_t OpenFile() override;
  int32_t CloseFile(uint32_t Handle) override;
  int32_t RenameFile(const std::string& NewName) override;
  int32_t DeleteFile() override;
  int64_t Read(uint32_t Handle, void* Buffer, uint32_t Count) override;
  int64_t Write(uint32_t Handle, const void* Buffer, uint32_t Count) override;
  bool Flush() override;
  void StartFlush(uint64_t Offset = 0, uint64_t Length = 0) override;
  bool LockRegion(uint64_t Offset, uint64_t Length) override;
  bool UnlockRegion(uint64_t Offset, uint64_t Length) override;
  int32_t CreateNew() override;
  int64_t ReadAt(uint64_t Offset, void* Buffer, uint32_t Count) override;
  bool NameLeadsHere() override;
  int32_t ReopenByName() override;
  bool Stale() const override;

  TFileHandle OSHandle() const { return FOSHandle; }

 private:
  int32_t OpenDisk();
  int32_t OpenDiskOnce();
  // An open that failed because the share is gone moves the folder's epoch on.
  void NoteFailedOpen();
  // The handle just opened (or about to be) counts from the folder's epoch as it stands.
  void NoteOpened();
  // A call that failed because its handle died (an error only a gone share gives, or one that
  // may be a bad sector on a handle that no longer answers or whose name leads elsewhere) moves
  // the folder's epoch on, once per epoch; the call is never made again on another handle.
  void NoteFailedCall();
  // True (with ESTALE as the system's error) for a stale handle: the call is not made.
  bool Refused() const;
  std::atomic<uint32_t>* FEpoch = nullptr;
  std::atomic<uint32_t> FOpenedAt{0};
  std::atomic<bool> FHandleOpen{false};
  TFileHandle FOSHandle = kInvalidFileHandle;
  // Region locks and positioned reads use no handle position, and every session of a server
  // locks and checks through the same few files: they only keep the OS handle from being
  // swapped or closed under them (shared), instead of queueing on the access lock. Whoever
  // changes FOSHandle holds the access lock and this one exclusively.
  std::shared_mutex FHandleLock;
  std::atomic<uint32_t> FLocksHeld{0};
  // An unlock call failed on this live handle: the handle still holds that lock, and is
  // swapped for a new open of the name as soon as it holds no other (GiveBackRetiredLocks).
  std::atomic<bool> FRetired{false};
  void GiveBackRetiredLocks();
};

}  // namespace peldan
