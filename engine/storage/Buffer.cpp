#include "engine/storage/Buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/BufferedFile.h"

namespace peldan {

TBuffer::TBuffer(TBufferedFile* Owner) : FOwner(Owner) {
  if (FOwner) FData.resize(FOwner->BufferDataSize());
}

TBuffer::TBuffer(TBufferedFile* Owner, size_t DataSize) : FOwner(Owner) {
  FData.resize(DataSize);
}

TBuffer::~TBuffer() {
  if (FListed && FOwner) FOwner->UnlistDirty(this);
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
  const size_t N = std::min(FData.size(), Source.FData.size());
  if (N) std::memcpy(FData.data(), Source.FData.data(), N);
}

void TBuffer::SetData(const void* Source) {
  if (!FData.empty()) std::memcpy(FData.data(), Source, FData.size());
  MarkDirty();
}

void TBuffer::GetData(void* Target) const {
  if (!FData.empty()) std::memcpy(Target, FData.data(), FData.size());
}

void TBuffer::Clear(int32_t) {
  std::fill(FData.begin(), FData.end(), 0);
  FDirty = false;
}

void TBuffer::LoadFromDisk(const uint8_t* Source) {
  size_t N = std::min<size_t>(FData.size(), FOwner ? FOwner->BufferDataSize() : FData.size());
  if (N) std::memcpy(FData.data(), Source, N);
  FDirty = false;
}

void TBuffer::SaveToDisk(uint8_t* Target) {
  size_t Unit = FOwner ? FOwner->BufferSize() : FData.size();
  size_t N = std::min(FData.size(), Unit);
  if (N) std::memcpy(Target, FData.data(), N);
  if (N < Unit) std::memset(Target + N, 0, Unit - N);
  FDirty = false;
}

bool TBuffer::EqualsBuffer(const TBuffer& Other) const {
  return FData == Other.FData;
}

bool TBuffer::EqualsData(const void* Bytes) const {
  return FData.empty() || std::memcmp(FData.data(), Bytes, FData.size()) == 0;
}

void TBuffer::Unpin() {
  if (FPinCount == 0) return;
  // Nothing may touch this buffer once the owner has freed it.
  if (--FPinCount == 0 && FOrphan && FOwner) FOwner->FreeOrphan(this);
}

void TBuffer::SetSize(int32_t N) {
  if (N < 0) N = 0;
  if (size_t(N) != FData.size()) FData.resize(size_t(N));
}

}  // namespace peldan
