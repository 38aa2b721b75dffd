#pragma once
// A disk file shared by every engine file of the process that opens it: one OS handle, read and
// written at each handle's own position with positioned system calls.
#include <atomic>
#include <shared_mutex>

#include "engine/storage/BaseFile.h"
#include "engine/support/Files.h"

namespace peldan {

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
  bool HandleDied() const override { return FDied.load(); }

  TFileHandle OSHandle() const { return FOSHandle; }

 private:
  int32_t OpenDisk();
  // After a call failed because the handle died (a share gone and back): the name is opened
  // again, once no lock is counted through the handle, and the call made once more.
  void NoteFailedCall();
  // True when a dead handle was replaced, for the failed call to be made once more.
  bool ReviveIfDied();
  bool DiedAndRevived();
  std::atomic<bool> FDied{false};
  TFileHandle FOSHandle = kInvalidFileHandle;
  // Region locks and positioned reads use no handle position, and every session of a server
  // locks and checks through the same few files: they only keep the OS handle from being
  // swapped or closed under them (shared), instead of queueing on the access lock. Whoever
  // changes FOSHandle holds the access lock and this one exclusively.
  std::shared_mutex FHandleLock;
  std::atomic<uint32_t> FLocksHeld{0};
};

}  // namespace peldan
