/*
 * Gives the engine a file with its own handle on an object that other openers may share, taken
 * from the file table and handed back to it. Opening or creating stores that object and handle,
 * and reads, writes, seeks and copies then work through the pair. Lower calls report failure as a
 * negative result or a short count, which most methods here turn into a raised engine error, while
 * TryOpenAgain and LockRegion answer false. The free functions at the end open a file, do one job
 * and close it again.
 */
#include "engine/storage/EngineFile.h"

#include <algorithm>
#include <utility>

#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/OSError.h"

namespace peldan {

TEngineFile::TEngineFile(bool InMemory) : FInMemory(InMemory) {}

TEngineFile::~TEngineFile() {
  if (FFile && FHandle) GetFileTable().CloseFile(FFile.get(), FInMemory, FHandle);
  // Locks can still be held here when BeginAccess had no matching EndAccess. The entries share
  // ownership, so each object is still alive after its handle was closed above.
  for (auto& F : FAccessHeld)
    if (F) F->LeaveAccess();
}

uint32_t TEngineFile::SystemError() const {
  // The thread's last system error is asked only for disk files; for an in-memory file it could be
  // left over from an unrelated call.
  return FInMemory ? 0 : GetLastOSError();
}

void TEngineFile::RaiseFileError(uint16_t Code, uint32_t OSError) const {
  GetEngine().RaiseError(Code, {.Table = GetFileName(), .OSError = OSError});
}

void TEngineFile::OpenFile() {
  bool RO = ReadOnly;
  // Cleared before the open is tried, so a failed open cannot leave an old mode behind for a later
  // one.
  const uint32_t Seen = std::exchange(SeenMode, 0);
  TFileTable::TOpened Opened =
      GetFileTable().OpenFile(FileName, FInMemory, Exclusive, RO, Temporary, Hidden, Seen);
  // Existence is asked only of a failed open: a missing file keeps its own code, and an open
  // that succeeds costs no lookups of the name before it.
  if (Opened.Handle < 0 && !FileExists()) RaiseFileError(PELDAN_OSENOENT);
  // A negative handle is a negated error code: -11013 raises 11013. Nothing below has run by then,
  // so the old object, handle and flags stay as they were.
  Check(Opened.Handle);
  FFile = std::move(Opened.File);
  FHandle = uint32_t(Opened.Handle);
  // From here the flags tell what the shared object was really opened with, not what was asked
  // for.
  ReadOnly = FFile->ReadOnly;
  ReadOnlyForced = FFile->ReadOnlyForced;
  FOpen = true;
}

void TEngineFile::CloseFile() {
  if (FHandle && FFile) GetFileTable().CloseFile(FFile.get(), FInMemory, FHandle);
  FHandle = 0;
  FFile.reset();
  FOpen = false;
}

void TEngineFile::CreateFile() {
  TFileTable::TOpened Opened = GetFileTable().CreateFile(FileName, FInMemory, Temporary, Hidden);
  Check(Opened.Handle);
  FFile = std::move(Opened.File);
  FHandle = uint32_t(Opened.Handle);
  ReadOnly = false;
  ReadOnlyForced = false;
  FOpen = true;
}

bool TEngineFile::CreateNewFile() {
  const int32_t Result = GetFileTable().CreateNewFile(FileName, FInMemory, Hidden);
  Check(Result);
  // Zero means the name already existed. Either way the file is not open afterwards.
  return Result > 0;
}

void TEngineFile::ReadAt(uint64_t Offset, void* Buffer, uint32_t Count) {
  if (!FFile) RaiseFileError(PELDAN_READERR);
  const int64_t Got = FFile->ReadAt(Offset, Buffer, Count);
  // The sign is tested first, because a negative count cast to unsigned would be huge and pass the
  // length test.
  if (Got < 0 || uint64_t(Got) < Count) RaiseFileError(PELDAN_READERR);
}

bool TEngineFile::NameLeadsHere() {
  return !FFile || FFile->NameLeadsHere();
}

void TEngineFile::ReopenByName() {
  if (FFile) Check(FFile->ReopenByName());
}

bool TEngineFile::TryOpenAgain() {
  // The old handle has to go back first, since the assignments below overwrite it. If the open
  // then fails, the object stays closed.
  CloseFile();
  bool RO = ReadOnly;
  TFileTable::TOpened Opened =
      GetFileTable().OpenFile(FileName, FInMemory, Exclusive, RO, Temporary, Hidden);
  if (Opened.Handle < 0) return false;
  FFile = std::move(Opened.File);
  FHandle = uint32_t(Opened.Handle);
  ReadOnly = FFile->ReadOnly;
  ReadOnlyForced = FFile->ReadOnlyForced;
  FOpen = true;
  return true;
}

void TEngineFile::DeleteFile() {
  Check(GetFileTable().DeleteFile(FileName, FInMemory));
}

void TEngineFile::RenameFile(const std::string& NewName) {
  Check(GetFileTable().RenameFile(FileName, NewName, FInMemory));
  // Reached only when the rename succeeded, so a failed one raises with the old name and keeps it.
  FileName = NewName;
}

void TEngineFile::CopyToFile(const std::string& TargetName, bool TargetInMemory, int Level,
                             int Step, TCopyProgress Callback, void* Data) {
  if (!FFile) RaiseFileError(PELDAN_READERR);
  Check(
      peldan::CopyToFile(*FFile, FHandle, TargetName, TargetInMemory, Level, Step, Callback, Data));
}

void TEngineFile::CopyFromFile(const std::string& SourceName, bool SourceInMemory, int Step,
                               TCopyProgress Callback, void* Data) {
  if (!FFile) RaiseFileError(PELDAN_WRITEERR);
  Check(peldan::CopyFromFile(*FFile, FHandle, SourceName, SourceInMemory, Step, Callback, Data));
}

void TEngineFile::WriteCopyTo(TEngineFile& Target, int Level, int Step, TCopyProgress Callback,
                              void* Data) {
  if (!FFile) RaiseFileError(PELDAN_READERR);
  // Raised through Target so the error carries its name; a failure of the copy itself is raised
  // under this file's name, whichever side caused it.
  if (!Target.FFile) Target.RaiseFileError(PELDAN_WRITEERR);
  Check(peldan::WriteCopyTo(*FFile, FHandle, *Target.FFile, Target.FHandle, Level, Step, Callback,
                            Data));
}

void TEngineFile::ReadCopyFrom(TEngineFile& Source, uint64_t Size, int Step, TCopyProgress Callback,
                               void* Data) {
  if (!FFile) RaiseFileError(PELDAN_WRITEERR);
  if (!Source.FFile) Source.RaiseFileError(PELDAN_READERR);
  Check(peldan::ReadCopyFrom(*FFile, FHandle, *Source.FFile, Source.FHandle, Size, Step, Callback,
                             Data));
}

void TEngineFile::SkipCopy(uint64_t Size) {
  if (!FFile) RaiseFileError(PELDAN_READERR);
  Check(peldan::SkipCopy(*FFile, FHandle, Size));
}

uint32_t TEngineFile::ReadBuffer(void* Buffer, uint32_t Count, bool AllowShort) {
  if (!FFile) RaiseFileError(PELDAN_READERR);
  int64_t Got = FFile->Read(FHandle, Buffer, Count);
  if (Got < 0) RaiseFileError(PELDAN_READERR, SystemError());
  // With Count 100 and 60 bytes read, this raises 9217, or returns 60 when AllowShort is set.
  if (uint64_t(Got) < Count && !AllowShort) RaiseFileError(PELDAN_READERR);
  return uint32_t(Got);
}

void TEngineFile::WriteBuffer(const void* Buffer, uint32_t Count) {
  if (!FFile) RaiseFileError(PELDAN_WRITEERR);
  int64_t Put = FFile->Write(FHandle, Buffer, Count);
  // Memory that ran out (an in-memory file's room) is told as such, not as the file's fault.
  if (Put == -int64_t{PELDAN_OSENOMEM}) GetEngine().RaiseError(PELDAN_OSENOMEM, TErrorArgs{});
  if (Put < 0) RaiseFileError(PELDAN_WRITEERR, SystemError());
  if (uint64_t(Put) < Count) RaiseFileError(PELDAN_WRITEERR);
}

void TEngineFile::FlushOS() {
  // With no file open this does nothing, unlike reading and writing, which raise.
  if (FFile && !FFile->Flush()) RaiseFileError(PELDAN_WRITEERR, SystemError());
}

uint64_t TEngineFile::Seek(int Origin, int64_t Offset) {
  return FFile ? FFile->Seek(FHandle, Origin, Offset) : 0;
}

uint64_t TEngineFile::GetSize() {
  // The file's own size, not a seek to its end and back.
  return FFile ? FFile->GetSize() : 0;
}

bool TEngineFile::LockRegion(bool Lock, uint64_t Offset, uint64_t Length) {
  // A failure leaves its cause, for the caller to tell a conflict from a call that failed
  // outright; one that sets none (an overlap in an in-memory file) is a conflict.
  if (!FFile) {
    SetLastOSError(kOSErrorInvalidHandle);
    return false;
  }
  // Reset first, or a code left by an earlier call would pass for the cause of this failure.
  SetLastOSError(kOSErrorNone);
  return Lock ? FFile->LockRegion(Offset, Length) : FFile->UnlockRegion(Offset, Length);
}

bool TEngineFile::FileExists() {
  return GetFileTable().FileExists(FileName, FInMemory);
}

void TEngineFile::BeginAccess() {
  if (FFile) FFile->EnterAccess();
  // A null entry is pushed when no file is open, so every BeginAccess has one entry for its
  // EndAccess to pop, even if the file is opened or closed in between.
  FAccessHeld.push_back(FFile);
}

void TEngineFile::EndAccess() {
  if (FAccessHeld.empty()) return;
  if (FAccessHeld.back()) FAccessHeld.back()->LeaveAccess();
  FAccessHeld.pop_back();
}

void SyncDiskFile(const std::string& Name) {
  TEngineFile F;
  F.FileName = Name;
  F.Exclusive = true;
  // Stays outside the try: a failed open leaves no handle to close.
  F.OpenFile();
  try {
    F.FlushOS();
  } catch (...) {
    F.CloseFile();
    throw;
  }
  F.CloseFile();
}

std::vector<uint8_t> ReadFileStart(const std::string& Name, bool InMemory, size_t Count) {
  TEngineFile F(InMemory);
  F.FileName = Name;
  F.Exclusive = true;
  F.OpenFile();
  std::vector<uint8_t> Bytes;
  try {
    // A 40-byte file with Count 512 gives 40, a 5000-byte file gives 512. The read below therefore
    // asks only for bytes that exist, and raises if the file has shrunk since.
    Bytes.resize(size_t(std::min<uint64_t>(F.GetSize(), Count)));
    // Declared inside the try so the access lock is released before CloseFile runs, on success and
    // on failure.
    TFileAccess Access(F);
    F.Seek(0, 0);
    F.ReadBuffer(Bytes.data(), uint32_t(Bytes.size()));
  } catch (...) {
    F.CloseFile();
    throw;
  }
  F.CloseFile();
  return Bytes;
}

}  // namespace peldan
