/*
 * Holds the bytes of one unit of a buffered file and copies them between callers and the owner's
 * read and write areas. LoadFromDisk and SaveToDisk leave the unit clean, while SetData goes
 * through MarkDirty, which enters a cached unit in the owner's set of changed units. The bytes are
 * either allocated by SetSize or lent by the owner's pool, and FOwnsData decides whether FreeData
 * deletes them.
 */
#include "engine/storage/Buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/BufferedFile.h"

namespace peldan {

TBuffer::TBuffer(TBufferedFile* Owner) : FOwner(Owner) {
  if (FOwner) SetSize(int32_t(FOwner->BufferDataSize()));
}

TBuffer::TBuffer(TBufferedFile* Owner, size_t DataSize) : FOwner(Owner) {
  SetSize(int32_t(DataSize));
}

TBuffer::TBuffer(TBufferedFile* Owner, uint8_t* Data, uint32_t Size)
    : FOwner(Owner), FData(Size ? Data : nullptr), FSize(Size) {
  if (FSize) std::memset(FData, 0, FSize);
}

TBuffer::~TBuffer() {
  // The owner's set must let go of this unit before its memory goes.
  if (FListed && FOwner) FOwner->UnlistDirty(this);
  FreeData();
}

void TBuffer::FreeData() {
  if (FOwnsData) delete[] FData;
  FData = nullptr;
  FSize = 0;
  FOwnsData = false;
}

void TBuffer::ListDirty() {
  // Buffers outside the cache (orphans, pages on their own) are never flushed.
  if (FCached && FOwner) FOwner->ListDirty(this);
}

void TBuffer::Assign(const TBuffer& Source) {
  if (Source.FDirty)
    MarkDirty();
  else
    FDirty = false;
  FBufferNo = Source.FBufferNo;
  // Either side may have no bytes at all (a page sized only when it needs them).
  const size_t N = std::min(FSize, Source.FSize);
  if (N) std::memcpy(FData, Source.FData, N);
}

void TBuffer::SetData(const void* Source) {
  if (FSize) std::memcpy(FData, Source, FSize);
  MarkDirty();
}

void TBuffer::GetData(void* Target) const {
  if (FSize) std::memcpy(Target, FData, FSize);
}

void TBuffer::Clear(int32_t) {
  if (FSize) std::memset(FData, 0, FSize);
  FDirty = false;
}

void TBuffer::LoadFromDisk(const uint8_t* Source) {
  // Source holds BufferDataSize bytes, so a larger buffer keeps its remaining bytes unchanged.
  size_t N = std::min<size_t>(FSize, FOwner ? FOwner->BufferDataSize() : FSize);
  if (N) std::memcpy(FData, Source, N);
  FDirty = false;
}

void TBuffer::SaveToDisk(uint8_t* Target) {
  size_t Unit = FOwner ? FOwner->BufferSize() : FSize;
  size_t N = std::min<size_t>(FSize, Unit);
  if (N) std::memcpy(Target, FData, N);
  // With 100 bytes and a unit of 128, the last 28 are zeroed, so nothing left over in a reused
  // write area reaches the disk.
  if (N < Unit) std::memset(Target + N, 0, Unit - N);
  FDirty = false;
}

bool TBuffer::EqualsBuffer(const TBuffer& Other) const {
  return FSize == Other.FSize && (!FSize || std::memcmp(FData, Other.FData, FSize) == 0);
}

bool TBuffer::EqualsData(const void* Bytes) const {
  return !FSize || std::memcmp(FData, Bytes, FSize) == 0;
}

void TBuffer::Unpin() {
  if (FPinCount == 0) return;
  // Nothing may touch this buffer once the owner has freed it.
  if (--FPinCount == 0 && FOrphan && FOwner) FOwner->FreeOrphan(this);
}

void TBuffer::SetSize(int32_t N) {
  if (N < 0) N = 0;
  if (uint32_t(N) == FSize) return;
  // The leading bytes kept, the rest zeroed.
  uint8_t* Grown = N ? new uint8_t[size_t(N)]() : nullptr;
  // Must come before FreeData, which drops the old bytes and zeroes FSize. Growing from 8 to 12
  // copies 8 and leaves 4 zero.
  if (N && FSize) std::memcpy(Grown, FData, std::min<size_t>(FSize, size_t(N)));
  FreeData();
  FData = Grown;
  FSize = uint32_t(N);
  FOwnsData = N != 0;
}

}  // namespace peldan
