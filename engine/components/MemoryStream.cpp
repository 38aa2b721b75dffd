/*
 * Implements a stream over a growing byte vector with one position shared by reading and writing.
 * Seek stores the position unchecked, and Read and Write do the checking when they use it. Loading
 * and saving work on the whole content, whatever the position.
 */
#include "engine/components/MemoryStream.h"

#include <cstring>

#include "engine/components/FileStream.h"

namespace peldan {

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= Size()) return 0;
  int64_t N = Size() - FPosition;
  if (N > Count) N = Count;
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int64_t End = FPosition + Count;
  // With 4 bytes stored and the position at 10, writing 2 bytes grows the data to 12; resize fills
  // bytes 4 to 9 with zeros.
  if (End > Size()) FData.resize(static_cast<size_t>(End));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      FPosition = Offset;
      break;
    case TSeekOrigin::soCurrent:
      FPosition += Offset;
      break;
    case TSeekOrigin::soEnd:
      FPosition = Size() + Offset;
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FData.resize(static_cast<size_t>(NewSize));
  // Shrinking pulls the position back to the new end, while growing leaves it alone.
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  // The source is copied from its start, wherever its position was, and replaces the old content.
  Source.SetPosition(0);
  int64_t N = Source.Size();
  SetSize(N);
  if (N) Source.ReadBuffer(FData.data(), N);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& Target) {
  if (!FData.empty()) Target.WriteBuffer(FData.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(F);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream F(FileName, fmCreate);
  SaveToStream(F);
}

}  // namespace peldan
