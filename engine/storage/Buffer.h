#pragma once
// One cached unit of a buffered file: a record, an index page or a BLOB block, with its number,
// its bytes, a dirty flag and a pin count. Descendants decipher on load, encipher on save and
// pack or unpack pages.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace peldan {

class TBufferedFile;

class TBuffer {
 public:
  explicit TBuffer(TBufferedFile* Owner);
  // With DataSize bytes instead of the owner's unit size.
  TBuffer(TBufferedFile* Owner, size_t DataSize);
  // Over Size bytes at Data that its owner's pool keeps (zeroed here, never freed here).
  TBuffer(TBufferedFile* Owner, uint8_t* Data, uint32_t Size);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Dirty flag and number taken over; the shorter of the two data areas copied.
  virtual void Assign(const TBuffer& Source);
  // The whole data area overwritten; dirty.
  virtual void SetData(const void* Source);
  virtual void GetData(void* Target) const;
  // Zeroed, clean. Tag is the caller's (the index number for index pages).
  virtual void Clear(int32_t Tag = 0);
  // From and to the owner's read and write areas: BufferDataSize bytes; clean.
  virtual void LoadFromDisk(const uint8_t* Source);
  virtual void SaveToDisk(uint8_t* Target);
  virtual bool EqualsBuffer(const TBuffer& Other) const;
  // Just loaded from kept bytes that passed the kind's check before.
  virtual void MarkKeptSound() {}
  virtual bool EqualsData(const void* Bytes) const;

  void SetBufferNo(int32_t N) { FBufferNo = N; }
  void SetSize(int32_t N);
  void Pin() { ++FPinCount; }
  // A buffer the cache let go of while it was pinned is freed by its last Unpin.
  void Unpin();

  TBufferedFile* Owner() const { return FOwner; }
  int32_t BufferNo() const { return FBufferNo; }
  int32_t Size() const { return int32_t(FSize); }
  uint8_t* Data() { return FData; }
  const uint8_t* Data() const { return FData; }
  uint16_t PinCount() const { return FPinCount; }
  bool Pinned() const { return FPinCount > 0; }
  bool IsDirty() const { return FDirty; }
  // Every change passes here: a unit of the cache joins its owner's set of changed units, which
  // flushes and commits walk in unit order instead of the whole cache.
  void MarkDirty() {
    FDirty = true;
    if (!FListed) ListDirty();
  }
  // The set is left as it is: its walkers drop units found clean.
  void MarkClean() { FDirty = false; }

 private:
  friend class TBufferedFile;
  void ListDirty();
  void FreeData();
  TBufferedFile* FOwner;
  // Null when FSize is 0. Owned unless the owner's pool keeps it (a pooled buffer resized gets
  // its own).
  uint8_t* FData = nullptr;
  uint32_t FSize = 0;
  int32_t FBufferNo = 0;
  uint16_t FPinCount = 0;
  bool FOwnsData = false;
  bool FDirty = false;
  bool FOrphan = false;
  bool FCached = false;  // held by the owner's cache
  bool FListed = false;  // in the owner's set of changed units

 protected:
  // A byte of the kind's own, in room the fields around it leave free: a cache of a hundred
  // thousand short records pays for every byte its buffer objects grow by.
  uint8_t FKindState = 0;

 private:
  // The owner's pool slab the object lies in, plus 1; 0 for an object of its own.
  uint32_t FSlab = 0;
  // The owner's count of moves to the head of its recency list when this one last went there.
  uint32_t FLinked = 0;
  // Links of the owner's recency list.
  TBuffer* FNewer = nullptr;
  TBuffer* FOlder = nullptr;
};

// Holds a unit pinned for a scope: the cache neither frees nor reuses it meanwhile.
template <class T>
class THeldBuffer {
 public:
  THeldBuffer() = default;
  explicit THeldBuffer(T* Buffer) : FBuffer(Buffer) {}
  ~THeldBuffer() { Reset(); }
  THeldBuffer(THeldBuffer&& Other) noexcept : FBuffer(std::exchange(Other.FBuffer, nullptr)) {}
  THeldBuffer& operator=(THeldBuffer&& Other) noexcept {
    if (this != &Other) Reset(std::exchange(Other.FBuffer, nullptr));
    return *this;
  }
  THeldBuffer(const THeldBuffer&) = delete;
  THeldBuffer& operator=(const THeldBuffer&) = delete;

  // Unpins the unit held and holds Buffer (already pinned) instead.
  void Reset(T* Buffer = nullptr) {
    if (FBuffer) FBuffer->Unpin();
    FBuffer = Buffer;
  }
  T* Get() const { return FBuffer; }
  T* operator->() const { return FBuffer; }
  explicit operator bool() const { return FBuffer != nullptr; }

 private:
  T* FBuffer = nullptr;
};

}  // namespace peldan
