/*
 * Maps the stream operations onto a disk file handle that the constructor opens and the destructor
 * closes. Opening and resizing raise on failure, while Read and Write report a failure as 0 bytes.
 */
#include "engine/components/FileStream.h"

#include "engine/components/Messages.h"

namespace peldan {

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
  // Tested first, as a whole value: fmCreate has all bits set, so the masks below would misread
  // it.
  if (Mode == fmCreate) {
    FHandle = CreateDiskFile(FileName, false, false);
    if (FHandle == kInvalidFileHandle)
      throw EFCreateError(FormatMessage(SFileCreateError, {FileName}));
    return;
  }
  FReadOnly = (Mode & 0x3) == fmOpenRead;
  // Just exclusive sharing is told apart; the other share modes open alike.
  bool Exclusive = (Mode & 0xF0) == fmShareExclusive;
  FHandle = OpenDiskFile(FileName, FReadOnly, Exclusive, false, false);
  if (FHandle == kInvalidFileHandle) throw EFOpenError(FormatMessage(SFileOpenError, {FileName}));
}

TFileStream::~TFileStream() {
  if (FHandle != kInvalidFileHandle) CloseDiskFile(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t N = ReadDiskFile(FHandle, Buffer, static_cast<size_t>(Count));
  return N < 0 ? 0 : N;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || FReadOnly) return 0;
  int64_t N = WriteDiskFile(FHandle, Buffer, static_cast<size_t>(Count));
  return N < 0 ? 0 : N;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  return SeekDiskFile(FHandle, static_cast<int>(Origin), Offset);
}

void TFileStream::SetSize(int64_t NewSize) {
  int64_t Pos = Position();
  // The file is cut at the current position, so the stream has to move there first.
  if (Seek(NewSize, TSeekOrigin::soBeginning) != NewSize || !TruncateDiskFile(FHandle)) {
    Seek(Pos, TSeekOrigin::soBeginning);
    throw EWriteError(std::string(SWriteError));
  }
  // A position beyond the new end is not restored: at 100, a cut to 40 leaves the stream at 40.
  if (Pos < NewSize) Seek(Pos, TSeekOrigin::soBeginning);
}

}  // namespace peldan
