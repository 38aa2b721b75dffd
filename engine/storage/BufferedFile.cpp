#include "engine/storage/BufferedFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/storage/EngineErrors.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// Unit sizes come from headers, where damage may leave any number: no record, BLOB block or
// index page is larger than this, and no area or buffer is ever taken for a larger unit.
constexpr uint32_t kLargestUnit = 65536;
// Work areas above this size are given back after use; smaller ones are kept for the next I/O.
constexpr size_t kKeptAreaSize = 1 << 20;
constexpr size_t kStackReadArea = 16u << 10;
// One system read or write moves at most this much: lengths stay within 32 bits however far a
// transaction has grown the cache, and the work areas stay small enough to be kept (much larger
// single writes measured many times slower).
constexpr uint64_t kMaxTransfer = 1u << 20;
// A flush writes runs of at most this much: its work area is filled afresh for each file that
// flushes, and a smaller one is cheaper to fill than the few more system writes it takes.
constexpr uint64_t kMaxFlushRun = 256u << 10;
// The most unchanged bytes a flush writes again between two changed units (see GapFillable).
constexpr uint64_t kMaxGapFill = 4096;

void Release(std::vector<uint8_t>& Area) {
  if (Area.capacity() > kKeptAreaSize) std::vector<uint8_t>().swap(Area);
}

using TNumbered = std::pair<int32_t, TBuffer*>;

// The area a flush gathers its runs in, one per thread and kept: each file of a commit writes
// through memory already touched, where an area of its own would be fresh memory, faulted in page
// by page (a large commit's fresh pages cost more than its system writes). Nothing in it is
// cleared: every byte of a run is filled before the run is written. The list of a run's units
// is kept alike: a run of short records lists thousands.
struct TKeptRunArea {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
  std::vector<TNumbered> Units;
  bool Busy = false;
};
thread_local TKeptRunArea KeptRunArea;

// The thread's area for one flush; a flush inside another (none is known) takes the file's own.
class TRunArea {
 public:
  explicit TRunArea(std::vector<uint8_t>& Own) : FOwn(Own), FShared(!KeptRunArea.Busy) {
    if (FShared) KeptRunArea.Busy = true;
  }
  ~TRunArea() {
    if (FShared)
      KeptRunArea.Busy = false;
    else
      Release(FOwn);
  }
  TRunArea(const TRunArea&) = delete;
  TRunArea& operator=(const TRunArea&) = delete;

  uint8_t* Get(size_t Size) {
    if (!FShared) {
      FOwn.resize(Size);
      return FOwn.data();
    }
    TKeptRunArea& K = KeptRunArea;
    if (K.Size < Size) {
      K.Bytes.reset();
      K.Size = 0;
      const size_t Want = std::max<size_t>(Size, kMaxFlushRun);
      K.Bytes.reset(new uint8_t[Want]);
      K.Size = Want;
    }
    return K.Bytes.get();
  }
  // The list for a run's units, empty.
  std::vector<TNumbered>& Units() {
    std::vector<TNumbered>& U = FShared ? KeptRunArea.Units : FOwnUnits;
    U.clear();
    return U;
  }

 private:
  std::vector<uint8_t>& FOwn;
  std::vector<TNumbered> FOwnUnits;
  const bool FShared;
};

// Calls Use with Size bytes of stack in a frame of its own: what Use calls then lies just below
// the area a run needs, not below the largest any run may take, on stack already touched.
template <size_t Size, class F>
[[gnu::noinline]] void WithStackArea(F&& Use) {
  uint8_t Area[Size];
  Use(Area);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// The pool of unit slots.

namespace {
// A slab holds at most this much (at least kMinSlabSlots slots), and as many slots as the pool
// holds already: a small cache takes little, a large one few allocations.
constexpr uint64_t kMaxSlabBytes = TUnitPool::kLargeSlab;
constexpr uint32_t kMinSlabSlots = 16;

// Large slabs given back, kept for the next pool that grows, up to kKeptSlabs of them for the
// whole process: a statement that builds a large result and lets it go would otherwise map its
// slabs afresh each time, every one a large page the system must clear, or where none is free,
// hundreds of page faults. Never destroyed: pools may give back slabs during the process's exit.
constexpr size_t kKeptSlabs = 16;

class TKeptSlabs {
 public:
  static TKeptSlabs& Get() {
    static TKeptSlabs* const Kept = new TKeptSlabs;
    return *Kept;
  }
  uint8_t* Take() {
    std::lock_guard<std::mutex> Hold(FMutex);
    if (FSlabs.empty()) return nullptr;
    uint8_t* Slab = FSlabs.back();
    FSlabs.pop_back();
    return Slab;
  }
  bool Keep(uint8_t* Slab) {
    std::lock_guard<std::mutex> Hold(FMutex);
    if (FSlabs.size() >= kKeptSlabs) return false;
    FSlabs.push_back(Slab);
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> Hold(FMutex);
    return FSlabs.size();
  }

 private:
  TKeptSlabs() { FSlabs.reserve(kKeptSlabs); }
  std::mutex FMutex;
  std::vector<uint8_t*> FSlabs;
};

// Size bytes (a multiple of kLargeSlab) on a boundary of kLargeSlab: a kept slab of that size
// with another pool's bytes in it, else left as the system gives them (zeroed, untouched).
uint8_t* MapLargeSlab(size_t Size) {
  if (Size == TUnitPool::kLargeSlab)
    if (uint8_t* Kept = TKeptSlabs::Get().Take()) return Kept;
  constexpr size_t Align = TUnitPool::kLargeSlab;
  void* Raw =
      ::mmap(nullptr, Size + Align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t From = reinterpret_cast<uintptr_t>(Raw);
  const uintptr_t Start = (From + Align - 1) & ~uintptr_t(Align - 1);
  if (Start > From) ::munmap(Raw, Start - From);
  if (const size_t Tail = Align - (Start - From))
    ::munmap(reinterpret_cast<void*>(Start + Size), Tail);
  // Advice only: where the system refuses large pages the slab works all the same.
  ::madvise(reinterpret_cast<void*>(Start), Size, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(Start);
}
}  // namespace

void TUnitPool::TSlabFree::operator()(uint8_t* Bytes) const {
  if (Mapped == kLargeSlab && TKeptSlabs::Get().Keep(Bytes)) return;
  if (Mapped)
    ::munmap(Bytes, Mapped);
  else
    delete[] Bytes;
}

size_t TUnitPool::KeptSlabCount() {
  return TKeptSlabs::Get().Count();
}

void TUnitPool::Shape(uint32_t ObjectSize, uint32_t DataSize) {
  FSlabs.clear();
  FRoom.clear();
  FSlots = 0;
  FEmpty = 0;
  FTaken = 0;
  FObjectStride = Round(std::max<uint32_t>(ObjectSize, sizeof(void*)));
  FDataSize = DataSize;
  FSlotSize = FObjectStride + Round(DataSize);
}

void TUnitPool::ListRoom(uint32_t Slab) {
  TSlab& T = FSlabs[Slab];
  if (T.HasRoom || !(T.Free || T.Fresh < T.Slots)) return;
  T.HasRoom = true;
  FRoom.push_back(Slab);
}

void TUnitPool::Release(uint32_t Slab) {
  TSlab& T = FSlabs[Slab];
  if (T.HasRoom) std::erase(FRoom, Slab);
  FSlots -= T.Slots;
  T = TSlab();
}

void* TUnitPool::Take(uint32_t& Slab) {
  while (!FRoom.empty()) {
    const uint32_t S = FRoom.back();
    TSlab& T = FSlabs[S];
    void* Slot;
    size_t I;
    if (T.Free) {
      Slot = T.Free;
      T.Free = *static_cast<void**>(Slot);
      I = size_t(static_cast<uint8_t*>(Slot) - T.Bytes.get()) / FSlotSize;
    } else if (T.Fresh < T.Slots) {
      I = T.Fresh++;
      Slot = T.Bytes.get() + I * FSlotSize;
    } else {
      T.HasRoom = false;
      FRoom.pop_back();
      continue;
    }
    if (T.Live++ == 0) --FEmpty;
    T.Used[I / 64] |= uint64_t(1) << (I % 64);
    ++FTaken;
    if (!T.Free && T.Fresh == T.Slots) {
      T.HasRoom = false;
      FRoom.pop_back();
    }
    Slab = S;
    return Slot;
  }
  uint32_t S = 0;
  while (S < FSlabs.size() && FSlabs[S].Bytes) ++S;
  if (S == FSlabs.size()) FSlabs.emplace_back();
  const uint64_t Most = std::max<uint64_t>(kMinSlabSlots, kMaxSlabBytes / FSlotSize);
  uint32_t Slots = uint32_t(std::clamp<uint64_t>(FSlots, kMinSlabSlots, Most));
  // A pool past a quarter of a large slab is growing large (a transaction's changed units): its
  // next slab is a mapped one at once. Doubling on through heap slabs would touch another 1.5
  // MiB page by page, each page a fault that costs more than filling it.
  if (FSlots * FSlotSize >= kMaxSlabBytes / 4) Slots = uint32_t(Most);
  TSlab& T = FSlabs[S];
  // Left unzeroed: each buffer clears its own slot, so untouched slots cost no memory (in a
  // mapped slab, none past the large page a slot lies in).
  const size_t Bytes = size_t(Slots) * FSlotSize;
  if (Slots == Most && Bytes > kMaxSlabBytes / 2) {
    const size_t Mapped = (Bytes + kLargeSlab - 1) / kLargeSlab * kLargeSlab;
    T.Bytes = std::unique_ptr<uint8_t[], TSlabFree>(MapLargeSlab(Mapped), TSlabFree{Mapped});
  } else {
    T.Bytes = std::unique_ptr<uint8_t[], TSlabFree>(new uint8_t[Bytes]);
  }
  T.Slots = Slots;
  T.Used.assign((Slots + 63) / 64, 0);
  FSlots += Slots;
  ++FEmpty;
  ListRoom(S);
  return Take(Slab);
}

void TUnitPool::Give(void* Slot, uint32_t Slab) {
  TSlab& T = FSlabs[Slab];
  const size_t I = size_t(static_cast<uint8_t*>(Slot) - T.Bytes.get()) / FSlotSize;
  T.Used[I / 64] &= ~(uint64_t(1) << (I % 64));
  --T.Live;
  --FTaken;
  *static_cast<void**>(Slot) = T.Free;
  T.Free = Slot;
  if (T.Live == 0) {
    // One empty slab is kept, so that a cache going up and down by a unit does not make and
    // free a slab each time.
    if (FEmpty > 0) return Release(Slab);
    ++FEmpty;
  }
  ListRoom(Slab);
}

void TUnitPool::ReleaseEmpty() {
  for (uint32_t S = 0; S < FSlabs.size(); ++S)
    if (FSlabs[S].Bytes && FSlabs[S].Live == 0) Release(S);
  FEmpty = 0;
  if (FTaken == 0) {
    FSlabs.clear();
    FRoom.clear();
  }
}

// ---------------------------------------------------------------------------------------------

TBufferedFile::TBufferedFile(TBufferedFileTable* Table, bool InMemory)
    : TEngineFile(InMemory), FTable(Table) {}

TBufferedFile::~TBufferedFile() {
  ClearBuffers();
  TSpanBudget::Process().Leave(FSpanHolder);
  // Orphans still pinned go with the file, as they always have.
  for (TBuffer* B : FOrphans) FreeBuffer(B);
  FOrphans.clear();
}

void TBufferedFile::OpenFile() {
  if (IsOpen()) return;
  TEngineFile::OpenFile();
  FUnitMisses = 0;
}

void TBufferedFile::CloseFile() {
  ClearBuffers();
  TEngineFile::CloseFile();
}

// ---------------------------------------------------------------------------------------------
// Recency list: head is the most recently used buffer.

inline void TBufferedFile::LinkHead(TBuffer* B) {
  B->FLinked = ++FHeadMoves;
  B->FOlder = FHead;
  B->FNewer = nullptr;
  if (FHead) FHead->FNewer = B;
  FHead = B;
  if (!FTail) FTail = B;
}

inline void TBufferedFile::Unlink(TBuffer* B) {
  if (B == FDirtyFromTail) FDirtyFromTail = B->FOlder;
  if (B->FNewer)
    B->FNewer->FOlder = B->FOlder;
  else
    FHead = B->FOlder;
  if (B->FOlder)
    B->FOlder->FNewer = B->FNewer;
  else
    FTail = B->FNewer;
  B->FNewer = B->FOlder = nullptr;
}

// Out of line: the hand-out of a unit, inline on every page access, moves one rarely.
[[gnu::noinline]] void TBufferedFile::MoveToHead(TBuffer* B) {
  if (FHead == B) return;
  Unlink(B);
  LinkHead(B);
}

// Moving a unit costs the cache misses of its neighbours' links, and a page a row asks for
// again and again is most often near the head already. The order within the most recent
// sixteenth of the capacity matters to no eviction soon, and a small cache keeps it exact.
inline void TBufferedFile::Touch(TBuffer* B) {
  if (FHeadMoves - B->FLinked < uint32_t(FCapacity) / 16) return;
  MoveToHead(B);
}

// Walks the listed units in unit order: the bitmap's word by word, then the far ones by number.
// The walker may unlist the unit it was given, or any before it.
class TBufferedFile::TListedWalk {
 public:
  explicit TListedWalk(TBufferedFile& File) : F(File) {
    // Words emptied since the set was last walked narrow it for this walk and the next.
    while (F.FDirtyFrom < F.FDirtyTo && F.FDirtyBits[F.FDirtyFrom] == 0) ++F.FDirtyFrom;
    while (F.FDirtyTo > F.FDirtyFrom && F.FDirtyBits[F.FDirtyTo - 1] == 0) --F.FDirtyTo;
    W = F.FDirtyFrom;
    if (!F.FFarDirty.empty()) {
      Far = F.FFarDirty;
      std::sort(Far.begin(), Far.end(),
                [](const TBuffer* L, const TBuffer* R) { return L->BufferNo() < R->BufferNo(); });
    }
  }
  TBuffer* Next() {
    for (;;) {
      while (Bits == 0) {
        if (W >= F.FDirtyTo) {
          while (FarAt < Far.size())
            if (TBuffer* B = Far[FarAt++]; B->FListed) return B;
          return nullptr;
        }
        Bits = F.FDirtyBits[W];
        Block = W < F.FIndex.size() ? F.FIndex[W].get() : nullptr;
        ++W;
        // The units of a word lie all over the heap: asked for together, their misses overlap
        // instead of coming one after the other (a commit walks a hundred thousand).
        if (Block)
          for (uint64_t Ahead = Bits; Ahead; Ahead &= Ahead - 1)
            __builtin_prefetch(Block->At[unsigned(__builtin_ctzll(Ahead))]);
      }
      const unsigned At = unsigned(__builtin_ctzll(Bits));
      Bits &= Bits - 1;
      TBuffer* B = Block ? Block->At[At] : nullptr;
      if (B && B->FListed) return B;
      // A bit no listed unit stands behind (never expected): it goes.
      F.FDirtyBits[W - 1] &= ~(uint64_t(1) << At);
    }
  }

 private:
  TBufferedFile& F;
  size_t W = 0;
  uint64_t Bits = 0;
  // The index block of the word being walked: a word of the bitmap covers one.
  static_assert(kIndexBits == 6);
  const TIndexBlock* Block = nullptr;
  std::vector<TBuffer*> Far;
  size_t FarAt = 0;
};

void TBufferedFile::ListDirty(TBuffer* B) {
  if (B->FListed) return;
  const int32_t N = B->BufferNo();
  const size_t W = size_t(uint32_t(N)) >> 6;
  if (N > 0 && N < kIndexedUnits && W < FDirtyBits.size() && FDirtyFrom < FDirtyTo) {
    FDirtyBits[W] |= uint64_t(1) << (N & 63);
    if (W < FDirtyFrom) FDirtyFrom = W;
    if (W >= FDirtyTo) FDirtyTo = W + 1;
  } else {
    ListDirtyAnew(B);
  }
  B->FListed = true;
  ++FListedCount;
}

void TBufferedFile::ListDirtyAnew(TBuffer* B) {
  const int32_t N = B->BufferNo();
  if (N <= 0 || N >= kIndexedUnits) {
    FFarDirty.push_back(B);
    return;
  }
  const size_t W = size_t(N) >> 6;
  if (W >= FDirtyBits.size())
    FDirtyBits.resize(std::min(std::max(W + 1, FDirtyBits.size() * 3 / 2), kIndexedWords), 0);
  FDirtyBits[W] |= uint64_t(1) << (N & 63);
  if (FDirtyFrom >= FDirtyTo) {
    FDirtyFrom = W;
    FDirtyTo = W + 1;
  } else {
    FDirtyFrom = std::min(FDirtyFrom, W);
    FDirtyTo = std::max(FDirtyTo, W + 1);
  }
}

void TBufferedFile::UnlistDirty(TBuffer* B) {
  if (!B->FListed) return;
  B->FListed = false;
  const int32_t N = B->BufferNo();
  // A listed unit is cached under its number, which no other unit of the cache has.
  if (const size_t W = size_t(uint32_t(N)) >> 6; N > 0 && N < kIndexedUnits) {
    if (W < FDirtyBits.size()) FDirtyBits[W] &= ~(uint64_t(1) << (N & 63));
  } else {
    std::erase(FFarDirty, B);
  }
  if (--FListedCount == 0) {
    std::fill(FDirtyBits.begin() + ptrdiff_t(std::min(FDirtyFrom, FDirtyBits.size())),
              FDirtyBits.begin() + ptrdiff_t(std::min(FDirtyTo, FDirtyBits.size())), 0);
    FDirtyFrom = FDirtyTo = 0;
    FFarDirty.clear();
  }
}

void TBufferedFile::EmptyListedSet() {
  std::fill(FDirtyBits.begin(), FDirtyBits.end(), 0);
  FDirtyFrom = FDirtyTo = 0;
  FFarDirty.clear();
  FListedCount = 0;
}

void TBufferedFile::Uncache(TBuffer* B) {
  UnlistDirty(B);
  B->FCached = false;
}

std::vector<int32_t> TBufferedFile::RecencyOrder() const {
  std::vector<int32_t> Order;
  for (TBuffer* B = FHead; B; B = B->FOlder) Order.push_back(B->BufferNo());
  return Order;
}

// ---------------------------------------------------------------------------------------------
// Unit lookup.

TBuffer* TBufferedFile::FindCached(int32_t N) {
  // The unit just used is usually asked for again. Past it, a number in the block index is one
  // lookup, cheaper than following the recency list through units far apart in memory; only
  // the map's numbers look at the most recent few first.
  if (FHead && FHead->BufferNo() == N) return FHead;
  if (N > 0 && N < kIndexedUnits) return Cached(N);
  int32_t Depth = CacheSearchDepth();
  TBuffer* B = FHead;
  for (int32_t I = 0; I < Depth && B; ++I, B = B->FOlder)
    if (B->BufferNo() == N) return B;
  return Cached(N);
}

TBuffer* TBufferedFile::FindReusable() {
  bool Run = true;
  for (TBuffer* B = FDirtyFromTail ? FDirtyFromTail->FNewer : FTail; B; B = B->FNewer) {
    if (!B->IsDirty()) {
      if (!B->Pinned()) return B;
      Run = false;  // a pinned clean unit may be reusable next time
    } else if (Run) {
      FDirtyFromTail = B;
    }
  }
  return nullptr;
}

TBuffer* TBufferedFile::MakeBuffer() {
  if (BufferSize() > kLargestUnit) RaiseFileError(PELDAN_HEADERCORRUPT);
  if (PoolsBuffers()) {
    const uint32_t Object = BufferObjectSize(), Data = BufferDataSize();
    // A pool of another unit size with units still in it (a new layout while some are pinned):
    // the new size's units are made on their own until it empties.
    if (!FPool.Matches(Object, Data) && FPool.Taken() == 0) FPool.Shape(Object, Data);
    if (FPool.Matches(Object, Data)) {
      uint32_t Slab;
      void* Slot = FPool.Take(Slab);
      TBuffer* B = nullptr;
      try {
        B = PlaceBuffer(Slot, FPool.DataOf(Slot), Data);
      } catch (...) {
        FPool.Give(Slot, Slab);
        throw;
      }
      // The slot is given back by the object's address: it must be where it was made.
      if (B && static_cast<void*>(B) == Slot) {
        B->FSlab = Slab + 1;
        return B;
      }
      if (B) B->~TBuffer();
      FPool.Give(Slot, Slab);
    }
  }
  return NewBuffer().release();
}

void TBufferedFile::FreeBuffer(TBuffer* B) {
  if (const uint32_t Slab = B->FSlab) {
    B->~TBuffer();
    FPool.Give(B, Slab - 1);
  } else {
    delete B;
  }
}

void TBufferedFile::Forget(TBuffer* B) {
  Unlink(B);
  Uncache(B);
  IndexUnit(B->BufferNo(), nullptr);
  --FCachedCount;
}

TBuffer* TBufferedFile::TakeBuffer(int32_t M, int32_t Tag) {
  TBuffer* B = nullptr;
  if (FCachedCount >= FCapacity) {
    B = FindReusable();
    if (!B && !InTransaction()) {
      if (FTable) FTable->FlushReferencedUnits(*this);
      if (FlushBuffers(true)) B = FindReusable();
    } else if (!B && SpillUnits()) {
      B = FindReusable();
    }
    if (B) {
      if (Cached(B->BufferNo()) != B || Cached(M)) RaiseCorrupt();
      // Clean, so nothing is lost; a listed unit never changes its number.
      UnlistDirty(B);
      IndexUnit(B->BufferNo(), nullptr);
      IndexUnit(M, B);
      MoveToHead(B);
      B->Clear(Tag);
      B->SetBufferNo(M);
      return B;
    }
    // Every buffer is dirty or pinned (inside a transaction): grow rather than write. By at
    // least half again, so that the search above, which walks the whole cache, stays linear
    // over a transaction of any size; never past the spill threshold, where units spill instead.
    const int32_t Grown = FCapacity + std::max<int32_t>({1, CacheGrowthStep(), FCapacity / 2});
    const uint64_t Limit = InTransaction() && FTable ? FTable->SpillThreshold(*this) : 0;
    const uint64_t Fit = Limit ? Limit / std::max<uint64_t>(1, UnitMemory()) : 0;
    FCapacity = Limit && uint64_t(Grown) > Fit
                    ? std::max<int32_t>(FCapacity + 1, int32_t(std::min<uint64_t>(Fit, INT32_MAX)))
                    : Grown;
  }
  if (Cached(M)) RaiseCorrupt();
  B = MakeBuffer();
  try {
    B->Clear(Tag);
  } catch (...) {
    FreeBuffer(B);
    throw;
  }
  B->SetBufferNo(M);
  LinkHead(B);
  B->FCached = true;
  IndexUnit(M, B);
  ++FCachedCount;
  return B;
}

void TBufferedFile::IndexUnit(int32_t N, TBuffer* B) {
  if (N <= 0 || N >= kIndexedUnits) {
    if (B)
      FFarUnits[N] = B;
    else
      FFarUnits.erase(N);
    return;
  }
  const size_t Block = size_t(N) >> kIndexBits;
  if (Block >= FIndex.size()) {
    if (!B) return;
    // A first unit far into a file (a case in a large table) leaves room for the blocks after
    // it, so that reading on does not at once copy the whole table into one twice its size:
    // fresh memory, paid for page by page.
    if (Block >= FIndex.capacity())
      FIndex.reserve(std::max(FIndex.capacity() * 2, Block + 1 + Block / 4 + 8));
    FIndex.resize(Block + 1);
  }
  std::unique_ptr<TIndexBlock>& P = FIndex[Block];
  if (!P) {
    if (!B) return;
    P = FSpareBlock ? std::move(FSpareBlock) : std::make_unique<TIndexBlock>();
  }
  TBuffer*& At = P->At[size_t(N) & kIndexMask];
  if (B && !At) ++P->Count;
  if (!B && At) --P->Count;
  At = B;
  if (P->Count == 0) FSpareBlock = std::move(P);  // all its entries null again
}

// ---------------------------------------------------------------------------------------------

inline bool TBufferedFile::HandOut(TBuffer* B, int32_t N, TBuffer*& Buffer) {
  Touch(B);
  ++BufferRequests;
  if (B->BufferNo() != N) RaiseCorrupt();
  B->Pin();
  Buffer = B;
  return true;
}

bool TBufferedFile::GetBuffer(TDataCursor* Cursor, int32_t Tag, TBuffer*& Buffer, int Direction,
                              bool ReadAhead, int32_t N) {
  // A unit the cache holds, the common case by far, is found and pinned without the rest: a
  // statement changing a hundred thousand rows asks for millions.
  if (FCapacity != 0 && N > 0 && N < kIndexedUnits && N <= LastBufferNo()) {
    TBuffer* B = FHead && FHead->BufferNo() == N ? FHead : Cached(N);
    if (B) return HandOut(B, N, Buffer);
  }
  return FetchBuffer(Cursor, Tag, Buffer, Direction, ReadAhead, N);
}

bool TBufferedFile::FetchBuffer(TDataCursor* Cursor, int32_t Tag, TBuffer*& Buffer, int Direction,
                                bool ReadAhead, int32_t N) {
  Buffer = nullptr;
  if (FCapacity == 0) FCapacity = std::max<int32_t>(1, MaxBufferCount());
  const int32_t Last = LastBufferNo();
  // Widened: a damaged header may claim the highest unit number there is.
  const int64_t Next = int64_t(Last) + 1;
  if (N <= 0 || N > Next) RaiseCorrupt();
  TBuffer* B;
  if (N == Next) {
    CheckMaxSize();
    B = Cached(N);
    if (B) {  // left over from before the file was cut
      MoveToHead(B);
      B->Clear(Tag);
    } else {
      B = TakeBuffer(N, Tag);
    }
    B->Pin();
    ++BufferRequests;
    IncBlockCount();
    Buffer = B;
    return true;
  }
  B = FindCached(N);
  if (!B && Spilled(N)) B = LoadSpilled(Tag, N);
  if (!B) {
    if (BufferSize() == 0) RaiseCorrupt();  // a damaged header; never divide by it
    // A file opened to read a few units (a case opened cold) reads just those; spans pay once
    // a reader keeps missing all over the file.
    const bool Spans = KeepsSpans(Last) && (FUnitMisses >= kMissesBeforeSpans || FSpanBytes > 0);
    if (FUnitMisses < kMissesBeforeSpans) ++FUnitMisses;
    const bool Kept = Spans && KeptUnit(N);
    const bool Lock = !Kept || ++FSpanHits % SpanHitsPerLock() == 0;
    // A table stamp that still stands since the last change check vouches for every kept unit:
    // each writer moves it before it writes, and spans read before that check were dropped by
    // it if the table had changed. The lock then finds nothing to notice, and is skipped; only
    // the kept unit itself is loaded, nothing ahead of it from disk.
    const bool Unlocked = Lock && FTable && !FTable->StrictChangeDetection();
    const bool Current = Unlocked && Kept && FTable->KeptUnitsCurrent();
    // The lock may find the table changed and drop every span.
    if (Unlocked && !Current && !FTable->ReadLockForBuffer(Cursor)) return false;
    int32_t Count = 1;
    // Never more than the cache can keep until they are read: inside a transaction its
    // changed units stay, and a run longer than the room beside them would push out its own
    // first units before the reader reaches them, each then read again with a run of its own.
    // Without room the reader is not asked how far it would read.
    const int32_t Room = FCapacity - HeldChangedUnits();
    if (ReadAhead && Direction != kDirectionNone && !Current && Room > 1) {
      Count = ReadAheadCount(Cursor, Direction);
      // Never past either end of the units.
      Count = int32_t(std::min<int64_t>(Count, Direction == kDirectionBackward ? N : Next - N));
      Count = std::min(Count, Room);
      Count = std::max<int32_t>(1, std::min<int64_t>(Count, kMaxTransfer / BufferSize()));
      // A table a little larger than the cache, read in order, finds the units ahead of the
      // reader the oldest: a run over them would end at its second unit on every miss, each
      // miss reading the whole run again.
      Count = RunBeforeItsVictim(N, Count, Direction);
    }
    if (Spans) {
      B = LoadFromSpans(Tag, N, Count, Direction, Last);
    } else {
      ReadUnits(Tag, N, Count, Direction);
      B = Cached(N);
      if (!B) RaiseCorrupt();  // the file ends before the unit
    }
  }
  return HandOut(B, N, Buffer);
}

bool TBufferedFile::PinIfCurrent(TBuffer* B, int32_t N) {
  if (!B || N <= 0 || N >= kIndexedUnits || N > LastBufferNo() || Cached(N) != B) return false;
  TBuffer* Out = nullptr;
  return HandOut(B, N, Out);
}

const TBuffer* TBufferedFile::CachedForCopy(int32_t N) {
  if (FCapacity == 0 || N <= 0 || N >= kIndexedUnits || N > LastBufferNo()) return nullptr;
  TBuffer* B = FHead && FHead->BufferNo() == N ? FHead : Cached(N);
  if (!B || B->BufferNo() != N) return nullptr;
  Touch(B);
  ++BufferRequests;
  return B;
}

TBuffer* TBufferedFile::AppendFreshUnit() {
  if (FCapacity == 0) FCapacity = std::max<int32_t>(1, MaxBufferCount());
  const int32_t Last = LastBufferNo();
  if (Last < 0 || Last >= kIndexedUnits - 1) return nullptr;
  const int32_t N = Last + 1;
  // The block of the index unit N goes in, looked up once: most appends find it made.
  const size_t Block = size_t(N) >> kIndexBits;
  TIndexBlock* Index = Block < FIndex.size() ? FIndex[Block].get() : nullptr;
  if (Index && Index->At[size_t(N) & kIndexMask]) return nullptr;
  CheckMaxSize();
  if (FCachedCount >= FCapacity) {
    // A full cache takes the unit as GetBuffer's append does (writing or growing as it must):
    // a long append runs here once the cache has filled, not through a search first.
    TBuffer* B = TakeBuffer(N, 0);
    B->Pin();
    ++BufferRequests;
    IncBlockCount();
    return B;
  }
  // A buffer just made is zeroed and clean already: nothing to clear.
  TBuffer* B = MakeBuffer();
  B->SetBufferNo(N);
  LinkHead(B);
  B->FCached = true;
  if (Index) {
    Index->At[size_t(N) & kIndexMask] = B;
    ++Index->Count;
  } else {
    IndexUnit(N, B);
  }
  ++FCachedCount;
  B->Pin();
  ++BufferRequests;
  IncBlockCount();
  return B;
}

const uint8_t* TBufferedFile::KeptUnitForRead(TDataCursor* Cursor, int32_t N, bool& Sound,
                                              bool* Changed) {
  Sound = false;
  if (Changed) *Changed = false;
  if (FSpanBytes == 0 || N <= 0 || BufferSize() == 0) return nullptr;
  const int32_t Last = LastBufferNo();
  if (N > Last || Cached(N) || Spilled(N) || !KeepsSpans(Last)) return nullptr;
  bool KeptSound = false;
  const uint8_t* Kept = KeptUnit(N, &KeptSound);
  if (!Kept) return nullptr;
  if (FUnitMisses < kMissesBeforeSpans) ++FUnitMisses;
  // The lock GetBuffer takes every so many kept units, on the same count.
  if (++FSpanHits % SpanHitsPerLock() == 0 && FTable && !FTable->StrictChangeDetection()) {
    const bool Current = FTable->KeptUnitsCurrent();
    if (!Current && !FTable->ReadLockForBuffer(Cursor)) {
      if (Changed) *Changed = true;
      return nullptr;
    }
    // The lock may have dropped the spans or brought the unit in.
    Kept = Cached(N) ? nullptr : KeptUnit(N, &KeptSound);
    if (!Kept) return nullptr;
  }
  ++BufferRequests;
  Sound = KeptSound;
  return Kept;
}

uint32_t TBufferedFile::KeptUnitsForRead(const uint32_t* Units, uint32_t Count,
                                         const uint8_t** Bytes, bool* Sound) {
  if (Count == 0 || FSpanBytes == 0 || BufferSize() == 0) return 0;
  const int32_t Last = LastBufferNo();
  // Spans of another layout are dropped by the single read, as everything else it decides.
  if (Last <= 0 || !KeepsSpans(Last) || FSpanStart != DataOffset() || FSpanUnit != BufferSize())
    return 0;
  // The lock is due on the units KeptUnitForRead would take it on, counted from here.
  const uint32_t PerLock = SpanHitsPerLock();
  const bool Locks = FTable && !FTable->StrictChangeDetection();
  uint32_t Done = 0;
  for (; Done < Count; ++Done) {
    const uint32_t U = Units[Done];
    if (U == 0 || U > uint32_t(Last)) break;
    const auto N = int32_t(U);
    if (Cached(N) || Spilled(N)) break;
    if (Locks && PerLock != 0 && (FSpanHits + Done + 1) % PerLock == 0) break;
    const auto [S, At] = SpanPlace(N);
    if (S >= FSpans.size()) break;
    const TSpan& Span = FSpans[S];
    const size_t Offset = At * FSpanUnit;
    if (Span.Size < Offset + FSpanUnit) break;
    Sound[Done] = At < Span.Sound.size() && Span.Sound[At];
    Bytes[Done] = Span.Bytes.get() + Offset;
  }
  return Done;
}

void TBufferedFile::NoteKeptUnitsRead(uint32_t Taken) {
  if (FUnitMisses < kMissesBeforeSpans)
    FUnitMisses = std::min<uint32_t>(kMissesBeforeSpans, FUnitMisses + Taken);
  FSpanHits += Taken;
  BufferRequests += Taken;
}

void TBufferedFile::PrefetchKeptUnit(int32_t N) const {
  if (FSpanBytes == 0 || N <= 0 || FSpanUnit == 0) return;
  const auto [S, U] = SpanPlace(N);
  if (S >= FSpans.size()) return;
  const TSpan& Span = FSpans[S];
  const size_t Offset = U * FSpanUnit;
  if (Span.Size < Offset + FSpanUnit) return;
  const uint8_t* Bytes = Span.Bytes.get() + Offset;
  // Written so that the compiler keeps it: a lone __builtin_prefetch behind a few tests is
  // dropped as having no effect.
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(Bytes[0]));
  asm volatile("prefetcht0 %0" : : "m"(Bytes[FSpanUnit - 1]));
#else
  __builtin_prefetch(Bytes);
  __builtin_prefetch(Bytes + FSpanUnit - 1);
#endif
}

// A unit that fails to load leaves the cache, so the next request reads it again and meets
// the same error instead of finding a half-loaded unit.
void TBufferedFile::LoadOrDrop(TBuffer* B, const uint8_t* Bytes) {
  try {
    B->LoadFromDisk(Bytes);
  } catch (...) {
    Drop(B);
    throw;
  }
}

void TBufferedFile::Drop(TBuffer* B) {
  if (Cached(B->BufferNo()) != B) {
    Unlink(B);
    Uncache(B);
    return;
  }
  Forget(B);
  if (B->Pinned()) {
    B->FOrphan = true;
    FOrphans.push_back(B);
  } else {
    FreeBuffer(B);
  }
}

void TBufferedFile::FreeOrphan(TBuffer* Buffer) {
  auto It = std::find(FOrphans.begin(), FOrphans.end(), Buffer);
  if (It == FOrphans.end()) return;
  FOrphans.erase(It);
  FreeBuffer(Buffer);
}

int32_t TBufferedFile::HeldChangedUnits() const {
  // Outside a transaction changed units are written to make room; inside one they stay.
  if (!FTable || !FTable->InTransaction()) return 0;
  return int32_t(std::min<size_t>(FListedCount, size_t(std::max(FCachedCount, 0))));
}

bool TBufferedFile::RunWouldEvictItself(int32_t N, int32_t Count, int Direction) {
  if (FCachedCount < FCapacity) return false;
  const TBuffer* B = FindReusable();
  // No clean unit to reuse: a transaction's cache would grow (or spill) for a guess.
  if (!B) return InTransaction();
  const int32_t Lo = Direction == kDirectionBackward ? N - Count + 1 : N;
  const int32_t No = B->BufferNo();
  return No >= Lo && No < Lo + Count;
}

int32_t TBufferedFile::RunBeforeItsVictim(int32_t N, int32_t Count, int Direction) {
  if (Count <= 1 || FCachedCount < FCapacity) return Count;
  const TBuffer* B = FindReusable();
  if (!B) return Count;
  const int32_t No = B->BufferNo();
  const int32_t Ahead = Direction == kDirectionBackward ? N - No : No - N;
  return Ahead > 0 && Ahead < Count ? Ahead : Count;
}

void TBufferedFile::ReadUnits(int32_t Tag, int32_t N, int32_t Count, int Direction) {
  if (BufferSize() > kLargestUnit) RaiseFileError(PELDAN_HEADERCORRUPT);
  const uint64_t Length = uint64_t(Count) * BufferSize();
  // A run of the default data cache's read-ahead (half of 32 KB) or a few index pages is read
  // through the stack: an area of each file's own would be fresh memory for every file a cold
  // process opens, each page of it a fault. The area is only as deep as the run needs, an index
  // page a quarter of the largest.
  auto Through = [&](uint8_t* Area) { ReadUnitsThrough(Area, Tag, N, Count, Direction); };
  if (Length <= kStackReadArea / 4) return WithStackArea<kStackReadArea / 4>(Through);
  if (Length <= kStackReadArea / 2) return WithStackArea<kStackReadArea / 2>(Through);
  if (Length <= kStackReadArea) return WithStackArea<kStackReadArea>(Through);
  FReadArea.resize(size_t(Length));
  Through(FReadArea.data());
}

void TBufferedFile::ReadUnitsThrough(uint8_t* Area, int32_t Tag, int32_t N, int32_t Count,
                                     int Direction) {
  const uint32_t Unit = BufferSize();
  const uint64_t Length = uint64_t(Count) * Unit;
  const int32_t First = Direction == kDirectionBackward ? N - Count + 1 : N;
  const uint64_t Position = UnitPosition(First);
  FReadLength = Length;
  FReadPosition = Position;
  TBuffer* Asked = nullptr;
  auto Finish = [&] {
    if (Asked) Asked->Unpin();
    FReadLength = FReadPosition = 0;
    Release(FReadArea);
  };
  try {
    uint32_t Got;
    {
      TFileAccess Access(*this);
      Seek(0, int64_t(Position));
      Got = ReadBuffer(Area, uint32_t(Length), true);
    }
    ++MultiUnitReads;
    ++SystemReads;
    BytesRead += Got;
    // Only whole units are taken; a file ending inside a unit leaves it unread.
    const int32_t Whole = int32_t(Got / Unit);
    for (int32_t K = 0; K < Count; ++K) {
      int32_t I = Direction == kDirectionBackward ? Count - 1 - K : K;
      if (I >= Whole) continue;
      int32_t M = First + I;
      const uint8_t* Bytes = Area + size_t(I) * Unit;
      TBuffer* B = Cached(M);
      if (B) {
        // A unit loaded from the spill file holds the transaction's bytes, not the disk's.
        if (!B->IsDirty() && !B->Pinned() && !Spilled(M)) LoadOrDrop(B, Bytes);
      } else if (Spilled(M)) {
        continue;
      } else {
        if (M != N && RunWouldEvictItself(N, Count, Direction)) break;
        B = TakeBuffer(M, Tag);
        LoadOrDrop(B, Bytes);
      }
      if (M == N) {
        // Kept while the rest is distributed.
        Asked = B;
        Asked->Pin();
      }
    }
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

// ---------------------------------------------------------------------------------------------
// Kept spans: unit bytes as on disk, beside the buffers.

bool TBufferedFile::KeepsSpans(int32_t Last) {
  const uint64_t Limit = SpanCacheLimit();
  // An in-memory file reads without system calls: nothing to save.
  const bool Keeps = Limit > 0 && !InMemory() && uint64_t(Last) * BufferSize() <= Limit;
  // A file grown past the limit goes back to reading unit by unit; one larger than it may keep
  // on its own, left idle, gives its spans back when another file needs the room.
  const bool Asked = !KeepsSpansOnItsOwn(Last) && FSpanHolder.AskedToGiveBack();
  if (FSpanBytes > 0 && (!Keeps || Asked)) DropSpans();
  if (Keeps) TSpanBudget::Process().Use(FSpanHolder);
  return Keeps;
}

const uint8_t* TBufferedFile::KeptUnit(int32_t N, bool* Sound) {
  // Spans kept under another layout (new definitions, a new unit size) stand for nothing now.
  if (FSpanStart != DataOffset() || FSpanUnit != BufferSize()) {
    DropSpans();
    FSpanStart = DataOffset();
    FSpanUnit = BufferSize();
    FSpanPer = uint32_t(UnitsPerSpan());
    return nullptr;
  }
  const auto [S, U] = SpanPlace(N);
  if (S >= FSpans.size()) return nullptr;
  const size_t Offset = U * FSpanUnit;
  const TSpan& Span = FSpans[S];
  if (Span.Size < Offset + FSpanUnit) return nullptr;
  if (Sound) *Sound = U < Span.Sound.size() && Span.Sound[U];
  return Span.Bytes.get() + Offset;
}

const uint8_t* TBufferedFile::SpanUnit(int32_t N, int32_t Last, bool& Refused) {
  Refused = false;
  if (const uint8_t* Kept = KeptUnit(N)) return Kept;
  const uint32_t Unit = BufferSize();
  const int32_t PerSpan = UnitsPerSpan();
  const size_t S = size_t((N - 1) / PerSpan);
  const int32_t First = int32_t(S) * PerSpan + 1;
  // The units the header counts, never an append of another writer beyond them.
  const int32_t Count = std::min(PerSpan, Last - First + 1);
  TSpanBudget& Budget = TSpanBudget::Process();
  if (S < FSpans.size() && FSpans[S].Bytes) {  // shorter than the file is now
    Budget.Give(FSpanHolder, FSpans[S].Size);
    FSpanBytes -= FSpans[S].Size;
    FSpans[S] = TSpan();
  }
  const size_t Length = size_t(Count) * Unit;
  if (!Budget.Take(FSpanHolder, Length, KeepsSpansOnItsOwn(Last))) {
    Refused = true;
    return nullptr;
  }
  if (S >= FSpans.size()) FSpans.resize(S + 1);
  TSpan& Span = FSpans[S];
  uint32_t Got;
  try {
    Span.Bytes.reset(new uint8_t[Length]);
    TFileAccess Access(*this);
    Seek(0, int64_t(UnitPosition(First)));
    Got = ReadBuffer(Span.Bytes.get(), uint32_t(Length), true);
  } catch (...) {
    Span.Bytes.reset();
    Budget.Give(FSpanHolder, Length);
    throw;
  }
  ++MultiUnitReads;
  ++SystemReads;
  BytesRead += Got;
  // Only whole units are kept; a file ending inside a unit leaves it unread.
  Span.Size = size_t(Got / Unit) * Unit;
  FSpanBytes += Span.Size;
  if (Span.Size < Length) Budget.Give(FSpanHolder, Length - Span.Size);
  return KeptUnit(N);
}

TBuffer* TBufferedFile::LoadFromSpans(int32_t Tag, int32_t N, int32_t Count, int Direction,
                                      int32_t Last) {
  const uint32_t Unit = BufferSize();
  // Kept pinned while the units read ahead take buffers.
  TBuffer* Asked = nullptr;
  try {
    for (int32_t K = 0; K < Count; ++K) {
      const int32_t M = Direction == kDirectionBackward ? N - K : N + K;
      if (Cached(M) || Spilled(M)) continue;
      bool Refused = false;
      const uint8_t* Kept = SpanUnit(M, Last, Refused);
      if (!Kept && K == 0 && Refused) {
        // No room to keep its span: read as a file that keeps none.
        ReadUnits(Tag, N, Count, Direction);
        Asked = Cached(N);
        if (!Asked) RaiseCorrupt();  // the file ends before the unit
        return Asked;
      }
      if (!Kept) {
        if (K == 0) RaiseCorrupt();  // the file ends before the unit
        break;
      }
      if (K > 0 && RunWouldEvictItself(N, Count, Direction)) break;
      // Taking a buffer may write others, or spill them, and so drop spans: the bytes are then
      // copied first. A cache with room or a clean unit to reuse writes nothing.
      const bool Sound = KeptUnitSound(M);
      const uint8_t* Bytes = Kept;
      if (FCachedCount >= FCapacity && !FindReusable()) {
        FReadArea.assign(Kept, Kept + Unit);
        Bytes = FReadArea.data();
      }
      TBuffer* B = TakeBuffer(M, Tag);
      LoadOrDrop(B, Bytes);
      if (Sound) B->MarkKeptSound();
      if (K == 0) {
        Asked = B;
        Asked->Pin();
      }
    }
  } catch (...) {
    if (Asked) Asked->Unpin();
    throw;
  }
  Asked->Unpin();
  return Asked;
}

void TBufferedFile::ReadAsOnDisk(uint64_t Offset, uint8_t* Bytes, uint32_t Count) {
  // Spans stand for the disk only under the layout they were read with; writes drop what they
  // overlap (WriteBuffer), so what is kept is what the disk holds.
  if (FSpans.empty() || FSpanStart != DataOffset() || FSpanUnit != BufferSize() ||
      Offset < FSpanStart)
    return ReadAt(Offset, Bytes, Count);
  // A run of many units crosses spans: each piece comes from its span when kept, and only the
  // pieces missing are read, together where they follow each other.
  const uint64_t SpanLength = uint64_t(UnitsPerSpan()) * FSpanUnit;
  uint64_t MissFrom = 0, MissLength = 0;
  auto ReadMissing = [&] {
    if (MissLength) ReadAt(MissFrom, Bytes + (MissFrom - Offset), uint32_t(MissLength));
    MissLength = 0;
  };
  for (uint64_t Pos = Offset, End = Offset + Count; Pos < End;) {
    const uint64_t S = (Pos - FSpanStart) / SpanLength;
    const uint64_t Within = (Pos - FSpanStart) % SpanLength;
    const uint64_t Piece = std::min(End - Pos, SpanLength - Within);
    if (S < FSpans.size() && FSpans[S].Size >= Within + Piece) {
      ReadMissing();
      std::copy_n(FSpans[S].Bytes.get() + Within, Piece, Bytes + (Pos - Offset));
    } else {
      if (!MissLength) MissFrom = Pos;
      MissLength += Piece;
    }
    Pos += Piece;
  }
  ReadMissing();
}

void TBufferedFile::DropSpans() {
  std::vector<TSpan>().swap(FSpans);
  if (FSpanBytes > 0) TSpanBudget::Process().Give(FSpanHolder, FSpanBytes);
  FSpanBytes = 0;
}

bool TBufferedFile::KeptUnitSound(int32_t N) {
  const auto [S, U] = SpanPlace(N);
  return N > 0 && S < FSpans.size() && U < FSpans[S].Sound.size() && FSpans[S].Sound[U];
}

void TBufferedFile::NoteKeptUnitSound(int32_t N, const uint8_t* Loaded, uint32_t From,
                                      uint32_t Length) {
  if (FSpans.empty() || N <= 0 || From > Length || Length > BufferSize()) return;
  const uint8_t* Kept = KeptUnit(N);
  // Bytes changed since the load (an edit not yet written, another layout) say nothing of
  // what is kept.
  if (!Kept || std::memcmp(Kept + From, Loaded + From, Length - From) != 0) return;
  const auto [S, U] = SpanPlace(N);
  TSpan& Span = FSpans[S];
  if (Span.Sound.empty()) Span.Sound.resize(FSpanPer);
  Span.Sound[U] = true;
}

void TBufferedFile::ForgetSoundUnits() {
  for (TSpan& Span : FSpans) Span.Sound.clear();
}

void TBufferedFile::DropSpansFrom(uint64_t Position, uint64_t Length) {
  if (FSpans.empty()) return;
  const uint64_t Start = FSpanStart;
  // A cut, or a layout other than the spans', may change what any span stands for.
  if (Length == 0 || Start != DataOffset() || FSpanUnit != BufferSize()) return DropSpans();
  if (Position + Length <= Start) return;  // the headers
  const uint64_t SpanLength = uint64_t(UnitsPerSpan()) * FSpanUnit;
  const uint64_t From = std::max(Position, Start) - Start;
  for (uint64_t S = From / SpanLength;
       S <= (Position + Length - 1 - Start) / SpanLength && S < FSpans.size(); ++S) {
    if (FSpans[S].Size > 0) TSpanBudget::Process().Give(FSpanHolder, FSpans[S].Size);
    FSpanBytes -= FSpans[S].Size;
    FSpans[S] = TSpan();
  }
}

void TBufferedFile::WriteBuffer(const void* Buffer, uint32_t Count) {
  if (FSpans.empty() || !Buffer || Count == 0) {
    if (!FSpans.empty()) DropSpansFrom(Seek(1, 0), Count);
    return TEngineFile::WriteBuffer(Buffer, Count);
  }
  const uint64_t Position = Seek(1, 0);
  try {
    TEngineFile::WriteBuffer(Buffer, Count);
  } catch (...) {
    DropSpansFrom(Position, Count);  // what reached the disk is unknown
    throw;
  }
  // The kept spans take the bytes written, which are the disk's now: a commit writing a few
  // records leaves the spans around them whole for the reads that follow.
  PatchSpans(Position, static_cast<const uint8_t*>(Buffer), Count);
}

void TBufferedFile::PatchSpans(uint64_t Position, const uint8_t* Bytes, uint64_t Length) {
  const uint64_t Start = FSpanStart;
  if (Start != DataOffset() || FSpanUnit != BufferSize() || FSpanUnit == 0) return DropSpans();
  const uint64_t End = Position + Length;
  if (End <= Start) return;  // the headers
  const uint64_t SpanLength = uint64_t(UnitsPerSpan()) * FSpanUnit;
  const uint64_t From = std::max(Position, Start) - Start;
  for (uint64_t S = From / SpanLength; S <= (End - 1 - Start) / SpanLength && S < FSpans.size();
       ++S) {
    TSpan& Span = FSpans[S];
    const uint64_t SpanAt = Start + S * SpanLength;
    const uint64_t Lo = std::max(Position, SpanAt);
    const uint64_t Hi = std::min(End, SpanAt + Span.Size);
    if (Lo >= Hi) continue;
    std::memcpy(Span.Bytes.get() + (Lo - SpanAt), Bytes + (Lo - Position), Hi - Lo);
    for (uint64_t U = (Lo - SpanAt) / FSpanUnit; U <= (Hi - 1 - SpanAt) / FSpanUnit; ++U)
      if (U < Span.Sound.size()) Span.Sound[size_t(U)] = false;
  }
}

bool TBufferedFile::FlushBuffers(bool ForReuse, bool StartWriteBack) {
  // A pinned dirty unit may not be written by a plain flush: refused before anything is. The
  // units found clean leave the set meanwhile.
  if (!ForReuse) {
    TListedWalk Walk(*this);
    while (TBuffer* B = Walk.Next())
      if (!B->IsDirty())
        UnlistDirty(B);
      else if (B->Pinned())
        RaiseCorrupt();
  }
  FDirtyFromTail = nullptr;
  const bool Wrote = FSpilledCount != 0;
  if (Wrote) WriteSpilled();
  if (FListedCount == 0) return Wrote;
  const uint32_t Unit = BufferSize();
  if (Unit > kLargestUnit) RaiseFileError(PELDAN_HEADERCORRUPT);
  const uint64_t Start = DataOffset();
  // The listed units to write come in unit order; each run gathers its own.
  TListedWalk Walk(*this);
  TNumbered Pending{0, nullptr};
  auto Take = [&] {
    while (TBuffer* B = Walk.Next()) {
      if (!B->IsDirty()) {
        UnlistDirty(B);
        continue;
      }
      if (B->Pinned()) continue;
      const int32_t N = B->BufferNo();
      if (FReadLength) {
        const uint64_t Pos = Start + uint64_t(N - 1) * Unit;
        if (Pos >= FReadPosition && Pos < FReadPosition + FReadLength) continue;
      }
      Pending = {N, B};
      return true;
    }
    return false;
  };
  // Taken once: the runs below only lengthen the file, so what lay within it still does.
  const uint64_t OnDisk = InMemory() ? 0 : GetSize();
  TRunArea Area(FWriteArea);
  std::vector<TNumbered>& Run = Area.Units();
  bool Any = false;
  for (bool More = Take(); More;) {
    Run.assign(1, Pending);
    const int32_t First = Pending.first;
    while ((More = Take())) {
      const int32_t N = Pending.first;
      if (uint64_t(N - First + 1) * Unit > kMaxFlushRun ||
          (N != Run.back().first + 1 && !GapFillable(Run.back().first, N, OnDisk)))
        break;
      Run.push_back(Pending);
    }
    const int32_t Count = Run.back().first - First + 1;
    uint8_t* const Bytes = Area.Get(size_t(Count) * Unit);
    try {
      // The unchanged units between changed ones that no span keeps are read with one read,
      // before the changed units are saved over what it brings of them.
      int32_t ReadFrom = 0, ReadTo = 0;
      for (size_t K = 0, At = 0; At < size_t(Count); ++At) {
        const int32_t N = First + int32_t(At);
        if (K < Run.size() && Run[K].first == N) {
          ++K;
        } else if (!KeptUnit(N)) {
          if (!ReadFrom) ReadFrom = N;
          ReadTo = N;
        }
      }
      if (ReadFrom)
        ReadAsOnDisk(UnitPosition(ReadFrom), Bytes + size_t(ReadFrom - First) * Unit,
                     uint32_t(ReadTo - ReadFrom + 1) * Unit);
      // Saving a unit clears its dirty mark, but it counts as written only once the run is on
      // disk: a unit failing to pack, or a failed write, leaves the whole run dirty.
      for (size_t K = 0, At = 0; At < size_t(Count); ++At) {
        uint8_t* Into = Bytes + At * Unit;
        if (K < Run.size() && Run[K].first == First + int32_t(At)) {
          Run[K++].second->SaveToDisk(Into);
        } else if (const uint8_t* Kept = KeptUnit(First + int32_t(At))) {
          std::memcpy(Into, Kept, Unit);
        }
      }
      BeforeOverwrite(UnitPosition(First), uint64_t(Count) * Unit);
      TFileAccess Access(*this);
      Seek(0, int64_t(UnitPosition(First)));
      WriteBuffer(Bytes, uint32_t(size_t(Count) * Unit));
      if (StartWriteBack) StartFlushOS(UnitPosition(First), uint64_t(Count) * Unit);
    } catch (...) {
      for (const TNumbered& U : Run) U.second->FDirty = true;
      throw;
    }
    if (FTable) FTable->MarkWritten();
    ++SystemWrites;
    Any = true;
    for (const TNumbered& U : Run) UnlistDirty(U.second);
  }
  return Any || Wrote;
}

bool TBufferedFile::GapFillable(int32_t Before, int32_t After, uint64_t OnDisk) {
  // Units between two changed ones are written again as the disk holds them: one system write
  // (and one journal image) instead of one per scattered unit. Their bytes come from the kept
  // spans, or from a read of the disk where they all lie within it; a cache too large for
  // spans (or a file past their limit) would otherwise write each changed unit on its own.
  if (After - Before - 1 <= 0) return true;
  if (uint64_t(After - Before - 1) * BufferSize() > kMaxGapFill) return false;
  if (!InMemory() && UnitPosition(After) <= OnDisk) return true;
  if (FSpans.empty()) return false;
  for (int32_t N = Before + 1; N < After; ++N)
    if (!KeptUnit(N)) return false;
  return true;
}

bool TBufferedFile::HasDirtyUnits() {
  if (FSpilledCount != 0) return true;
  TListedWalk Walk(*this);
  while (TBuffer* B = Walk.Next()) {
    if (B->IsDirty()) return true;
    UnlistDirty(B);
  }
  return false;
}

std::vector<std::pair<uint64_t, uint64_t>> TBufferedFile::DirtyRuns(uint64_t Limit) {
  std::vector<std::pair<uint64_t, uint64_t>> Runs;
  const uint64_t Unit = BufferSize();
  const uint64_t First = DataOffset();
  int32_t Prior = 0;
  // Joined as FlushBuffers joins them, so that its writes find their images kept already. False
  // past Limit, where every later unit lies too.
  auto Add = [&](int32_t No) {
    const uint64_t Start = First + uint64_t(No - 1) * Unit;
    if (Start >= Limit) return false;
    const uint64_t End = std::min(Start + Unit, Limit);
    if (!Runs.empty() &&
        (Runs.back().first + Runs.back().second == Start || GapFillable(Prior, No, Limit)))
      Runs.back().second = End - Runs.back().first;
    else
      Runs.emplace_back(Start, End - Start);
    Prior = No;
    return true;
  };
  if (FSpilledCount == 0) {
    TListedWalk Walk(*this);
    while (TBuffer* B = Walk.Next()) {
      if (!B->IsDirty()) {
        UnlistDirty(B);
        continue;
      }
      const int32_t No = B->BufferNo();
      // The unit right after the run's last only lengthens it: a commit of a table rewritten
      // in order meets a hundred thousand of them.
      if (Prior > 0 && No == Prior + 1 && !Runs.empty()) {
        const uint64_t Start = First + uint64_t(No - 1) * Unit;
        if (Start >= Limit) break;
        Runs.back().second = std::min(Start + Unit, Limit) - Runs.back().first;
        Prior = No;
        continue;
      }
      if (!Add(No)) break;
    }
    return Runs;
  }
  // Spilled units interleave with the cache's own; only those below Limit are gathered (a long
  // transaction of appends has a million past it).
  std::vector<int32_t> Numbers;
  TListedWalk Walk(*this);
  while (TBuffer* B = Walk.Next()) {
    if (!B->IsDirty()) {
      UnlistDirty(B);
    } else {
      if (UnitPosition(B->BufferNo()) >= Limit) break;
      Numbers.push_back(B->BufferNo());
    }
  }
  const auto CachedEnd = Numbers.size();
  for (int32_t No = 1; No < int32_t(FSpillAt.size()) && UnitPosition(No) < Limit; ++No)
    if (FSpillAt[size_t(No)] && !(Cached(No) && Cached(No)->IsDirty())) Numbers.push_back(No);
  // Both parts come in unit order: merged, where sorting a rewrite of a million spilled units
  // took longer than journaling them.
  std::inplace_merge(Numbers.begin(), Numbers.begin() + ptrdiff_t(CachedEnd), Numbers.end());
  for (const int32_t No : Numbers)
    if (!Add(No)) break;
  return Runs;
}

void TBufferedFile::TrimBuffers() {
  const int32_t Max = MaxBufferCount();
  // Marked from the least recently used end, then taken out in one pass: a commit trims the
  // whole transaction's units at once.
  int64_t Excess = int64_t(FCachedCount) - Max;
  for (TBuffer* B = FTail; B && Excess > 0;) {
    TBuffer* Newer = B->FNewer;
    if (!B->IsDirty() && !B->Pinned()) {
      Forget(B);
      FreeBuffer(B);
      --Excess;
    }
    B = Newer;
  }
  FCapacity = std::max(FCachedCount, std::max<int32_t>(1, Max));
}

void TBufferedFile::ForgetUnwrittenAppends() {
  const uint32_t Unit = BufferSize();
  const int32_t Last = LastBufferNo();
  if (Unit == 0 || Last <= 0) return;
  const uint64_t Size = GetSize();
  if (Size >= UnitPosition(Last) + Unit) return;
  const int32_t OnDisk = Size > DataOffset() ? int32_t((Size - DataOffset()) / Unit) : 0;
  for (size_t No = size_t(OnDisk) + 1; No < FSpillAt.size(); ++No)
    if (FSpillAt[No]) return;  // still being filled
  std::vector<TBuffer*> Past;
  for (TBuffer* U = FHead; U; U = U->FOlder) {
    if (U->BufferNo() <= OnDisk) continue;
    if (U->IsDirty() || U->Pinned()) return;  // still being filled
    Past.push_back(U);
  }
  for (TBuffer* B : Past) Drop(B);
  DropSpans();
  SetLastBufferNo(OnDisk);
}

void TBufferedFile::ClearBuffers() {
  DropSpans();
  DropSpill();
  // Every listed unit is a cached one, which the walks below visit anyway: each is unlisted
  // there, where a walk of its own would visit a large cache's units a second time.
  EmptyListedSet();
  // A pinned buffer stays alive for its holder, out of the cache, until it is unpinned.
  auto Leave = [&](TBuffer* U) {
    U->FCached = false;
    U->FListed = false;
    U->FNewer = U->FOlder = nullptr;
    if (!U->Pinned()) return true;
    U->FOrphan = true;
    FOrphans.push_back(U);
    return false;
  };
  // Pooled units by their slabs, in memory order, and the slabs given back whole; the cache's
  // lists are walked only for units made on their own.
  if (uint64_t(FCachedCount) > FPool.Taken() - std::min<uint64_t>(FPool.Taken(), FOrphans.size()))
    for (TBuffer* U = FHead; U;) {
      TBuffer* Older = U->FOlder;
      if (!U->FSlab && Leave(U)) delete U;
      U = Older;
    }
  FPool.Sweep([&](void* Slot) {
    TBuffer* U = static_cast<TBuffer*>(Slot);
    if (!U->FCached || !Leave(U)) return false;
    U->~TBuffer();
    return true;
  });
  FPool.ReleaseEmpty();
  FCachedCount = 0;
  FFarUnits.clear();
  FIndex.clear();
  FSpareBlock.reset();
  FHead = FTail = FDirtyFromTail = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The spill file of a long transaction.

bool TBufferedFile::SpillUnits() {
  const uint64_t Limit = FTable ? FTable->SpillThreshold(*this) : 0;
  const uint32_t Unit = BufferSize();
  if (Limit == 0 || Unit == 0 || InMemory() || uint64_t(FCachedCount + 1) * UnitMemory() <= Limit)
    return false;
  if (!FSpill) {
    const std::string Folder = FTable->SpillFolder();
    if (Folder.empty()) return false;
    static std::atomic<uint32_t> Made{0};
    auto Spill = std::make_unique<TEngineFile>();
    // The process and a running number keep two tables, sessions or processes apart.
    Spill->FileName = AddTrailingBackslash(Folder) + "_spill_" + std::to_string(::getpid()) + "_" +
                      std::to_string(++Made) + ".tmp";
    Spill->Temporary = true;  // deleted when closed
    Spill->Exclusive = true;
    Spill->CreateFile();
    FSpillName = Spill->FileName;
    FSpill = std::move(Spill);
    FSpillEnd = 0;
  }
  // A quarter of the cache at a time, oldest first, so that spills stay rare and large: the
  // search for a reusable unit that finds none, which comes before each spill, walks the whole
  // cache, and a spill of a quarter keeps those walks to a few for each cacheful of changes.
  // Units new to the spill file are written in runs of up to one transfer.
  const size_t Most = std::max<size_t>(1, size_t(FCachedCount) / 4);
  std::vector<TBuffer*> Going;
  for (TBuffer* B = FTail; B && Going.size() < Most; B = B->FNewer)
    if (B->IsDirty() && !B->Pinned()) Going.push_back(B);
  if (Going.empty()) return false;
  FDirtyFromTail = nullptr;
  const size_t RunUnits = std::max<size_t>(1, kMaxTransfer / Unit);
  FWriteArea.resize(std::min(Going.size(), RunUnits) * Unit);
  std::vector<std::pair<int32_t, uint64_t>> Placed;
  uint64_t End = FSpillEnd;
  try {
    TFileAccess Access(*FSpill);
    size_t Appended = 0;
    auto WriteRun = [&] {
      if (Appended == 0) return;
      FSpill->Seek(0, int64_t(End));
      FSpill->WriteBuffer(FWriteArea.data(), uint32_t(Appended * Unit));
      End += Appended * Unit;
      Appended = 0;
    };
    for (TBuffer* B : Going) {
      const int32_t No = B->BufferNo();
      if (Spilled(No)) {
        // Spilled before: its place is rewritten.
        std::vector<uint8_t> One(Unit);
        B->SaveToDisk(One.data());
        FSpill->Seek(0, int64_t(SpillPlace(No)));
        FSpill->WriteBuffer(One.data(), Unit);
      } else {
        B->SaveToDisk(FWriteArea.data() + Appended * Unit);
        Placed.emplace_back(No, End + Appended * Unit);
        if (++Appended == RunUnits) WriteRun();
      }
    }
    WriteRun();
  } catch (...) {
    // Saving clears the dirty mark: the units stay the transaction's, in memory.
    for (TBuffer* B : Going) B->FDirty = true;
    Release(FWriteArea);
    throw;
  }
  for (const auto& [No, At] : Placed) {
    if (FSpillAt.size() <= size_t(No)) FSpillAt.resize(size_t(No) + 1 + FSpillAt.size() / 2);
    FSpillAt[size_t(No)] = uint32_t(At / Unit + 1);
    ++FSpilledCount;
  }
  FSpillEnd = End;
  // The spill file holds them now: they leave the changed set, which then counts only what
  // the cache itself must keep.
  for (TBuffer* B : Going) UnlistDirty(B);
  Release(FWriteArea);
  // The threshold is shared with the table's other files, which may have grown since this
  // cache did: the units just saved are freed instead of reused until it fits again (one is
  // kept for the unit being taken).
  const uint64_t Memory = uint64_t(FCachedCount) * UnitMemory();
  if (Memory > Limit) {
    uint64_t Excess = (Memory - Limit) / UnitMemory();
    for (size_t I = 1; I < Going.size() && Excess > 0; ++I)
      if (!Going[I]->IsDirty() && !Going[I]->Pinned()) {
        Drop(Going[I]);
        --Excess;
      }
    FCapacity = std::max<int32_t>(1, FCachedCount);
  }
  return true;
}

TBuffer* TBufferedFile::LoadSpilled(int32_t Tag, int32_t N) {
  const uint32_t Unit = BufferSize();
  std::vector<uint8_t> Bytes(Unit);
  FSpill->ReadAt(SpillPlace(N), Bytes.data(), Unit);
  TBuffer* B = TakeBuffer(N, Tag);
  LoadOrDrop(B, Bytes.data());
  return B;
}

void TBufferedFile::WriteSpilled() {
  const uint32_t Unit = BufferSize();
  const int32_t Last = std::min<int64_t>(LastBufferNo(), int64_t(FSpillAt.size()) - 1);
  // Those changed again in memory are written with the cache's own; those past a cut, never.
  auto Pending = [&](int32_t No) {
    if (!FSpillAt[size_t(No)]) return false;
    const TBuffer* B = Cached(No);
    return !(B && B->IsDirty());
  };
  {
    TRunArea Area(FWriteArea);
    for (int32_t No = 1; No <= Last;) {
      if (!Pending(No)) {
        ++No;
        continue;
      }
      int32_t Count = 1;
      while (No + Count <= Last && Pending(No + Count) &&
             uint64_t(Count + 1) * Unit <= kMaxFlushRun)
        ++Count;
      uint8_t* const Bytes = Area.Get(size_t(Count) * Unit);
      // Units spilled together lie together: one read for each stretch of them.
      for (int32_t K = 0; K < Count;) {
        int32_t J = K + 1;
        while (J < Count && FSpillAt[size_t(No + J)] == FSpillAt[size_t(No + J - 1)] + 1) ++J;
        FSpill->ReadAt(SpillPlace(No + K), Bytes + size_t(K) * Unit, uint32_t(J - K) * Unit);
        K = J;
      }
      BeforeOverwrite(UnitPosition(No), uint64_t(Count) * Unit);
      TFileAccess Access(*this);
      Seek(0, int64_t(UnitPosition(No)));
      WriteBuffer(Bytes, uint32_t(Count) * Unit);
      if (FTable) FTable->MarkWritten();
      ++SystemWrites;
      No += Count;
    }
  }
  DropSpill();
}

void TBufferedFile::DropSpill() {
  std::vector<uint32_t>().swap(FSpillAt);
  FSpilledCount = 0;
  FSpillEnd = 0;
  if (!FSpill) return;
  std::unique_ptr<TEngineFile> Spill = std::move(FSpill);
  FSpillName.clear();
  try {
    Spill->CloseFile();  // a temporary file: deleted
  } catch (...) {
    // A spill file left behind is never read: only the table's files are.
  }
}

void TBufferedFile::ResetBuffers() {
  BufferRequests = 0;
  MultiUnitReads = 0;
  SystemReads = 0;
  SystemWrites = 0;
  FCapacity = std::max<int32_t>(1, MaxBufferCount());
  FFlushThreshold = FlushThreshold();
}

void TBufferedFile::InitHeader() {
  {
    TFileAccess Access(*this);
    Seek(0, int64_t(DataOffset()));
    WriteBuffer(nullptr, 0);
  }
  if (FTable && FTable->ForceBufferFlush()) FlushOS();
  if (FTable) FTable->MarkWritten();
}

}  // namespace peldan
