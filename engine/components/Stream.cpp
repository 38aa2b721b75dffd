/*
 * Builds size, all-or-nothing transfer and copying on the virtual Read, Write and Seek of a
 * concrete stream.
 */
#include "engine/components/Stream.h"

#include <string>
#include <vector>

#include "engine/components/Messages.h"

namespace peldan {

int64_t TStream::Size() {
  int64_t Pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t End = Seek(0, TSeekOrigin::soEnd);
  // Measuring moved the position to the end, so it is put back for the caller.
  Seek(Pos, TSeekOrigin::soBeginning);
  return End;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count < 0 || (Count != 0 && Read(Buffer, Count) != Count))
    throw EReadError(std::string(SReadError));
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0 || (Count != 0 && Write(Buffer, Count) != Count))
    throw EWriteError(std::string(SWriteError));
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  const int64_t Result = Count;
  // Copies go through a buffer of at most 65536 bytes: 150000 bytes move as 65536, 65536 and
  // 18928. An empty source still gets a one-byte buffer and returns 0.
  std::vector<uint8_t> Buf(static_cast<size_t>(Count < 65536 ? (Count > 0 ? Count : 1) : 65536));
  while (Count > 0) {
    int64_t N = Count < int64_t(Buf.size()) ? Count : int64_t(Buf.size());
    Source.ReadBuffer(Buf.data(), N);
    WriteBuffer(Buf.data(), N);
    Count -= N;
  }
  return Result;
}

}  // namespace peldan
