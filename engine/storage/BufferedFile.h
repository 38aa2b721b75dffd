#pragma once
// An engine file made of a header area and equal-sized units numbered from 1 (records, index pages
// or BLOB blocks), with a cache of those units: recently used units stay in memory, consecutive
// units are read with one system read when the reader moves on, dirty units are written in runs
// with one system write each, and inside a transaction the cache grows instead of writing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/storage/Buffer.h"
#include "engine/storage/EngineFile.h"
#include "engine/storage/SpanBudget.h"

namespace peldan {

class TDataCursor;

// What a buffered file needs of the open table that owns it. A file without a table behaves as
// one outside a transaction, with strict change detection and no forced flushes.
class TBufferedFileTable {
 public:
  virtual ~TBufferedFileTable() = default;
  virtual bool InTransaction() = 0;
  // The session's settings.
  virtual bool ForceBufferFlush() = 0;
  virtual bool StrictChangeDetection() = 0;
  // Takes the table's read lock through the cursor before an uncached unit is read; False when
  // the table changed on disk meanwhile.
  virtual bool ReadLockForBuffer(TDataCursor* Cursor) = 0;
  // No writer has been at the table since its last change check under a lock: units kept as
  // read from disk still stand for it, and the lock can wait until a unit comes from disk.
  virtual bool KeptUnitsCurrent() { return false; }
  // The table has written to its files.
  virtual void MarkWritten() = 0;
  // How many units a read for Cursor in Direction fetches at once, at most Max (data and BLOB
  // files ask the reading cursor).
  virtual int32_t ReadAheadFor(TDataCursor* /*Cursor*/, int /*Direction*/, int32_t /*Max*/) {
    return 1;
  }
  // File is about to write units to make room in its cache: what they refer to goes first.
  virtual void FlushReferencedUnits(TBufferedFile& /*File*/) {}
  // File is about to overwrite Length bytes at Offset: the journal keeps what stands there.
  virtual void BeforeOverwrite(TBufferedFile& /*File*/, uint64_t /*Offset*/, uint64_t /*Length*/) {}
  // Bytes of units File keeps in memory inside a transaction before it moves changed ones to a
  // spill file in SpillFolder (0: the cache grows instead).
  virtual uint64_t SpillThreshold(TBufferedFile& /*File*/) { return 0; }
  virtual std::string SpillFolder() { return {}; }
};

enum : int { kDirectionNone = 0, kDirectionForward = 1, kDirectionBackward = 2 };

// Slots of one size for a file's cached units, each the unit's object followed by its data area
// (both 16-byte aligned), made many at a time in slabs: a table of a hundred thousand short
// records costs a few allocations instead of three for each, and is given back slab by slab.
// A pool grown to slabs of kLargeSlab bytes maps them on a boundary of that size, which the
// system may back with one large page: the first touch of a new slab then costs one fault
// instead of hundreds, the larger part of filling a large cache with new units. Such slabs given
// back are kept, a few for the whole process, for the next pool that grows.
class TUnitPool {
 public:
  static constexpr uint32_t kAlign = 16;
  static uint32_t Round(uint32_t N) { return (N + kAlign - 1) / kAlign * kAlign; }

  bool Matches(uint32_t ObjectSize, uint32_t DataSize) const {
    return FObjectStride == Round(ObjectSize) && FDataSize == DataSize;
  }
  // New slot sizes; only while no slot is taken (every slab goes).
  void Shape(uint32_t ObjectSize, uint32_t DataSize);
  uint64_t Taken() const { return FTaken; }
  uint32_t SlotSize() const { return FSlotSize; }
  uint8_t* DataOf(void* Slot) const { return static_cast<uint8_t*>(Slot) + FObjectStride; }
  // A slot and the number of its slab, which Give needs back.
  void* Take(uint32_t& Slab);
  void Give(void* Slot, uint32_t Slab);
  // Gives back the slabs with no slot taken (all of them once none is).
  void ReleaseEmpty();
  // Visits every taken slot; those Visit answers True for are free afterwards (their objects
  // ended by Visit). A slab left with none taken goes whole.
  template <class F>
  void Sweep(F&& Visit);
  static constexpr size_t kLargeSlab = size_t(2) << 20;
  // Slabs of kLargeSlab bytes given back and kept, process-wide, for the next pool to map one.
  static size_t KeptSlabCount();

 private:
  // Frees a slab's bytes: Mapped bytes mapped on their own, or (0) from the heap.
  struct TSlabFree {
    size_t Mapped;  // value-initialized (0) with the pointer it frees
    void operator()(uint8_t* Bytes) const;
  };
  struct TSlab {
    std::unique_ptr<uint8_t[], TSlabFree> Bytes;  // null: given back, the entry waits for reuse
    uint32_t Slots = 0;
    uint32_t Fresh = 0;  // slots from here on never taken yet
    uint32_t Live = 0;
    bool HasRoom = false;        // listed in FRoom
    void* Free = nullptr;        // slots given back, linked through their first bytes
    std::vector<uint64_t> Used;  // a bit per taken slot
  };
  void Release(uint32_t Slab);
  void ListRoom(uint32_t Slab);
  std::vector<TSlab> FSlabs;
  std::vector<uint32_t> FRoom;  // slabs with a free slot
  uint32_t FObjectStride = 0;
  uint32_t FDataSize = 0;
  uint32_t FSlotSize = 0;
  uint64_t FTaken = 0;
  uint64_t FSlots = 0;  // in slabs held
  uint32_t FEmpty = 0;  // slabs held with no slot taken
};

template <class F>
void TUnitPool::Sweep(F&& Visit) {
  for (uint32_t S = 0; S < FSlabs.size(); ++S) {
    TSlab& Slab = FSlabs[S];
    if (!Slab.Bytes || Slab.Live == 0) continue;
    for (size_t W = 0; W < Slab.Used.size(); ++W) {
      for (uint64_t Bits = Slab.Used[W]; Bits; Bits &= Bits - 1) {
        const size_t I = W * 64 + size_t(__builtin_ctzll(Bits));
        void* Slot = Slab.Bytes.get() + I * FSlotSize;
        if (!Visit(Slot)) continue;
        Slab.Used[W] &= ~(uint64_t(1) << (I % 64));
        --Slab.Live;
        --FTaken;
        if (Slab.Live == 0) break;
        *static_cast<void**>(Slot) = Slab.Free;
        Slab.Free = Slot;
      }
      if (Slab.Live == 0) break;
    }
    if (Slab.Live == 0) {
      Release(S);
    } else {
      ListRoom(S);
    }
  }
}

class TBufferedFile : public TEngineFile {
 public:
  explicit TBufferedFile(TBufferedFileTable* Table, bool InMemory = false);
  ~TBufferedFile() override;

  void OpenFile() override;   // only when not open
  void CloseFile() override;  // drops every buffer without writing

  // Unit N pinned; False (and Buffer null) when the table changed on disk while fetching it.
  // Direction: kDirectionNone, kDirectionForward or kDirectionBackward.
  // Unit N's bytes where they lie in a kept span, for a reader that copies them out at once and
  // keeps no buffer: null where the unit must come through GetBuffer (cached, spilled, its span
  // not kept, the periodic read lock found the table changed). Takes the read lock a buffered
  // read of a kept unit takes. Sound tells whether the bytes passed the kind's check already;
  // Changed, when given, whether the lock found the table changed (a reader that chose its way
  // by units read before must start again).
  const uint8_t* KeptUnitForRead(TDataCursor* Cursor, int32_t N, bool& Sound,
                                 bool* Changed = nullptr);
  // KeptUnitForRead over a run of units, its checks made once: Bytes[I] and Sound[I] for
  // Units[0], Units[1], ... for as long as each is kept, none is cached or spilled and no read
  // lock falls due on it; their count. Nothing is counted until NoteKeptUnitsRead tells how
  // many of them the reader took (copied out, before anything else used the file); the unit
  // that ended the run, and those not taken, go through KeptUnitForRead or GetBuffer as before.
  uint32_t KeptUnitsForRead(const uint32_t* Units, uint32_t Count, const uint8_t** Bytes,
                            bool* Sound);
  void NoteKeptUnitsRead(uint32_t Taken);
  // Asks the memory system for the kept bytes of unit N ahead of a KeptUnitForRead: a hint with
  // no effect on the cache, the spans or their counts, and none at all where N is not kept.
  void PrefetchKeptUnit(int32_t N) const;
  bool GetBuffer(TDataCursor* Cursor, int32_t Tag, TBuffer*& Buffer, int Direction, bool ReadAhead,
                 int32_t N);
  void ReleaseBuffer(TBuffer* Buffer) {
    if (Buffer) Buffer->Unpin();
  }
  // B pinned and handed out as GetBuffer hands out a cached unit, when B is still the buffer the
  // cache holds for unit N; false otherwise. For a caller that kept B unpinned as a hint: B may
  // be gone by now, so only its address is compared until the cache vouches for it.
  bool PinIfCurrent(TBuffer* B, int32_t N);
  // Cached unit N as GetBuffer finds it (made the most recent and counted), but not pinned: for
  // a reader that copies it at once, before anything else can use the cache. Null where the
  // cache does not hold it as unit N.
  const TBuffer* CachedForCopy(int32_t N);
  // Unit LastBufferNo() + 1 appended as GetBuffer appends it, pinned, zeroed and clean, for a
  // writer that fills it at once; null where GetBuffer must append it instead (the cache still
  // holds a unit of that number from before the file was cut).
  TBuffer* AppendFreshUnit();
  // A buffer dropped from the cache while pinned, at its last Unpin.
  void FreeOrphan(TBuffer* Buffer);
  // Count bytes at Offset as the disk holds them: from the kept spans when they hold them all,
  // else read.
  void ReadAsOnDisk(uint64_t Offset, uint8_t* Bytes, uint32_t Count);
  // Every write passes here, so that the kept spans never hold bytes older than the disk's.
  void WriteBuffer(const void* Buffer, uint32_t Count) override;
  int32_t OrphanCount() const { return int32_t(FOrphans.size()); }
  // Writes the dirty, unpinned buffers in runs; True when anything was written.
  // StartWriteBack: each run written goes to the system's writeback at once, for a sync that
  // follows the flush to wait for less.
  bool FlushBuffers(bool ForReuse, bool StartWriteBack = false);
  void TrimBuffers();
  bool HasDirtyUnits();
  // The byte ranges the dirty units will overwrite below Limit, in file order, neighbours joined.
  std::vector<std::pair<uint64_t, uint64_t>> DirtyRuns(uint64_t Limit);
  // Takes back appended units that never reached disk (none dirty or pinned among them), so
  // that the header written next claims only units on disk.
  void ForgetUnwrittenAppends();
  void ClearBuffers();
  virtual void ResetBuffers();
  uint64_t FileSize() { return DataOffset() + uint64_t(LastBufferNo()) * BufferSize(); }

  // The kind's own parts.
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  // A kind whose cached units come from the file's pool makes its buffer in place: at Object
  // (BufferObjectSize() bytes) over DataSize bytes at Data. Others make theirs with NewBuffer.
  virtual bool PoolsBuffers() { return false; }
  virtual TBuffer* PlaceBuffer(void* /*Object*/, uint8_t* /*Data*/, uint32_t /*DataSize*/) {
    return nullptr;
  }
  [[noreturn]] virtual void RaiseCorrupt() = 0;
  virtual void CheckMaxSize() = 0;  // before a unit is appended; 9479 when full
  virtual void IncBlockCount() = 0;
  virtual int32_t MaxBufferCount() = 0;
  virtual int32_t FlushThreshold() { return std::max<int32_t>(1, FCapacity / 2); }
  virtual uint32_t BufferSize() = 0;
  // Bytes a cached unit costs beside its data: the buffer object of the kind (at least the size
  // of what PlaceBuffer makes).
  virtual uint32_t BufferObjectSize() { return sizeof(TBuffer); }
  virtual uint32_t BufferDataSize() = 0;
  virtual uint64_t DataOffset() = 0;
  virtual int32_t LastBufferNo() = 0;
  // The header's unit count lowered to N (appends taken back).
  virtual void SetLastBufferNo(int32_t N) = 0;
  virtual uint32_t GetChangeCount() { return 0; }
  virtual int32_t CacheSearchDepth() = 0;
  virtual int32_t CacheGrowthStep() = 0;
  virtual int32_t ReadAheadCount(TDataCursor*, int /*Direction*/) { return 1; }
  // Bytes of units a file may keep in memory as read from disk, beside its buffers (0: none):
  // a reader jumping about it (a scan in key order over records stored in another order) reads
  // each span of units once instead of each unit. A file grown past it keeps none. Within it,
  // the spans of every file of the process share TSpanBudget::Process(): where that has no room
  // a file larger than OwnSpanBytes keeps the spans it has and reads the rest unit by unit.
  virtual uint64_t SpanCacheLimit() { return 0; }
  // A file of up to this size keeps its spans whatever the budget holds and is never asked to
  // give them back: many small tables open at once (a server's sessions, each with its own) read
  // from memory, and the budget bounds only the spans of larger files.
  virtual uint64_t OwnSpanBytes() { return uint64_t(16) << 20; }
  // Bytes one span read fetches at most: larger spans mean fewer reads for a reader that visits
  // the whole file, smaller ones less to read for one that only looks at a few units.
  virtual uint32_t SpanSize() { return 64 * 1024; }
  // Every how many units taken from kept spans a change by another writer is looked for: the
  // table's stamp, and the read lock where it has moved.
  virtual uint32_t SpanHitsPerLock() { return 64; }
  // Unit N's kept bytes from byte From to Length equal Loaded's and passed the kind's check
  // on them: a later load of the unit from those bytes needs no check again. A write over the
  // unit, a new read of its span or a new layout forgets it.
  void NoteKeptUnitSound(int32_t N, const uint8_t* Loaded, uint32_t From, uint32_t Length);
  // Forgets every unit noted sound (what the check covers has changed).
  void ForgetSoundUnits();
  virtual void ReadHeader() {}
  virtual void WriteHeader(bool /*Force*/) {}
  virtual void MarkChanged() {}
  // Cuts the file at DataOffset.
  virtual void InitHeader();
  virtual void CheckHeader() {}
  virtual void RefreshHeader() {}

  TBufferedFileTable* Table() const { return FTable; }
  void BeforeOverwrite(uint64_t Offset, uint64_t Length) {
    if (FTable) FTable->BeforeOverwrite(*this, Offset, Length);
  }
  int32_t CachedCount() const { return FCachedCount; }
  // What the cached units cost in memory, as the spill threshold counts it.
  uint64_t CacheMemory() { return uint64_t(FCachedCount) * UnitMemory(); }
  // Buffers in the pool: cached units, and pinned ones dropped from the cache.
  uint64_t PooledCount() const { return FPool.Taken(); }
  // Changed units of the transaction held in the spill file instead of memory.
  int32_t SpilledCount() const { return FSpilledCount; }
  const std::string& SpillFileName() const { return FSpillName; }
  uint64_t SpanBytes() const { return FSpanBytes; }
  int32_t Capacity() const { return FCapacity; }
  int32_t CurrentFlushThreshold() const { return FFlushThreshold; }
  // Numbers of the cached units from the most recently used on.
  std::vector<int32_t> RecencyOrder() const;

  // Counters.
  uint32_t BufferRequests = 0;
  uint32_t MultiUnitReads = 0;
  uint32_t SystemReads = 0;
  uint64_t BytesRead = 0;
  uint32_t SystemWrites = 0;

 private:
  friend class TBuffer;
  // B (cached) changed: into the set of changed units, once. A listed unit keeps its number
  // until it leaves the set.
  void ListDirty(TBuffer* B);
  // ListDirty's rarer cases: the bitmap grown, the first unit listed, a number past the index.
  void ListDirtyAnew(TBuffer* B);
  void UnlistDirty(TBuffer* B);
  // Empties the set, leaving each unit's own flag to the caller, who clears it for every
  // unit listed (all of them cached) before anything else looks at the set.
  void EmptyListedSet();
  // Takes B off the lists of the cache as it leaves the cache.
  void Uncache(TBuffer* B);
  // The listed units in unit order; see TListedWalk.
  class TListedWalk;
  // The cached buffer of unit N, or null.
  TBuffer* Cached(int32_t N) const {
    if (N > 0 && N < kIndexedUnits) {
      const size_t Block = size_t(N) >> kIndexBits;
      return Block < FIndex.size() && FIndex[Block] ? FIndex[Block]->At[size_t(N) & kIndexMask]
                                                    : nullptr;
    }
    auto It = FFarUnits.find(N);
    return It == FFarUnits.end() ? nullptr : It->second;
  }
  // Unit N now cached in B (null: no longer cached), for Cached.
  void IndexUnit(int32_t N, TBuffer* B);
  // A buffer of the kind for the cache, from the pool where the kind allows.
  TBuffer* MakeBuffer();
  // Ends a buffer out of the cache and gives back its memory.
  void FreeBuffer(TBuffer* B);
  // Takes cached B out of every list and index of the cache; B itself is left alone.
  void Forget(TBuffer* B);
  TBuffer* FindCached(int32_t N);
  // GetBuffer past a unit the cache holds.
  bool FetchBuffer(TDataCursor* Cursor, int32_t Tag, TBuffer*& Buffer, int Direction,
                   bool ReadAhead, int32_t N);
  // Cached unit B, found for N, made the most recent and pinned for the caller.
  bool HandOut(TBuffer* B, int32_t N, TBuffer*& Buffer);
  TBuffer* TakeBuffer(int32_t M, int32_t Tag);
  TBuffer* FindReusable();
  void LinkHead(TBuffer* B);
  void Unlink(TBuffer* B);
  void MoveToHead(TBuffer* B);
  // B used again: to the head, unless it is among the most recent already.
  void Touch(TBuffer* B);
  void LoadOrDrop(TBuffer* B, const uint8_t* Bytes);
  // Takes a buffer out of the cache and frees it, or orphans it while it is pinned.
  void Drop(TBuffer* B);
  // Changed units the cache must keep: a transaction's, which it never writes to make room.
  int32_t HeldChangedUnits() const;
  // True when a unit read ahead in the run of Count units from N in Direction could only take
  // the buffer of a unit of that same run (the reader has yet to reach it), or would make a
  // transaction's cache grow: the run ends there.
  bool RunWouldEvictItself(int32_t N, int32_t Count, int Direction);
  // Count cut before the unit the run's first unit would push out, where that unit lies in the
  // run: read whole, the run would stop there and leave the rest read for nothing.
  int32_t RunBeforeItsVictim(int32_t N, int32_t Count, int Direction);
  void ReadUnits(int32_t Tag, int32_t N, int32_t Count, int Direction);
  // ReadUnits' run read through Area, which holds the whole run.
  void ReadUnitsThrough(uint8_t* Area, int32_t Tag, int32_t N, int32_t Count, int Direction);
  uint64_t UnitPosition(int32_t N) { return DataOffset() + uint64_t(N - 1) * BufferSize(); }
  bool KeepsSpans(int32_t Last);
  // A file of Last units small enough to keep its spans whatever the budget holds.
  bool KeepsSpansOnItsOwn(int32_t Last) { return uint64_t(Last) * BufferSize() <= OwnSpanBytes(); }
  int32_t UnitsPerSpan() { return std::max<int32_t>(1, int32_t(SpanSize() / BufferSize())); }
  // Unit N's bytes as last read from disk, when its span is kept; null otherwise. Sound, when
  // given, tells whether the unit was noted sound.
  const uint8_t* KeptUnit(int32_t N, bool* Sound = nullptr);
  // Unit N's span and place within it under the spans' layout: one division, where a read of
  // a kept unit is otherwise a few dozen instructions.
  std::pair<size_t, size_t> SpanPlace(int32_t N) const {
    const uint32_t M = uint32_t(N - 1);
    return {size_t(M / FSpanPer), size_t(M % FSpanPer)};
  }
  // Unit N's bytes, its span read first unless kept; null when the file ends before it, or
  // (Refused) when the budget has no room for its span.
  const uint8_t* SpanUnit(int32_t N, int32_t Last, bool& Refused);
  // Unit N (a miss) and the uncached ones of the Count - 1 after it in Direction, from their
  // spans into buffers of the cache; unit N's buffer.
  TBuffer* LoadFromSpans(int32_t Tag, int32_t N, int32_t Count, int Direction, int32_t Last);
  void DropSpans();
  // True when the units strictly between Before and After may be written with them, the file
  // holding OnDisk bytes.
  bool GapFillable(int32_t Before, int32_t After, uint64_t OnDisk);
  void DropSpansFrom(uint64_t Position, uint64_t Length);
  // Copies bytes just written at Position into the spans that hold them.
  void PatchSpans(uint64_t Position, const uint8_t* Bytes, uint64_t Length);
  // Inside a transaction whose units outgrow the spill threshold: the least recently used
  // changed units go to the spill file and their buffers become reusable. True when any went.
  bool SpillUnits();
  // What one cached unit costs in memory: its bytes, its buffer and the cache's bookkeeping
  // (a pool slot and its place in the index, or heap headers), which outweigh the bytes of a
  // short record.
  uint64_t UnitMemory() {
    if (PoolsBuffers())
      return uint64_t(TUnitPool::Round(BufferObjectSize())) + TUnitPool::Round(BufferDataSize()) +
             sizeof(TBuffer*);
    return uint64_t(BufferDataSize()) + BufferObjectSize() + 64;
  }
  bool Spilled(int32_t N) const {
    return N > 0 && size_t(N) < FSpillAt.size() && FSpillAt[size_t(N)] != 0;
  }
  // Where spilled unit N's bytes lie in the spill file.
  uint64_t SpillPlace(int32_t N) { return uint64_t(FSpillAt[size_t(N)] - 1) * BufferSize(); }
  // Unit N from the spill file into a buffer of the cache (clean: the spill still holds it).
  TBuffer* LoadSpilled(int32_t Tag, int32_t N);
  // Writes the spilled units to the file (those changed again in memory are written from there).
  void WriteSpilled();
  void DropSpill();
  bool InTransaction() { return FTable && FTable->InTransaction(); }

  TBufferedFileTable* FTable;
  // Runs longer than ReadUnits' stack area, and a kept unit taken out of its span.
  std::vector<uint8_t> FReadArea;
  // The run a multi-unit read is reading: a flush meanwhile leaves its units alone.
  uint64_t FReadLength = 0;
  uint64_t FReadPosition = 0;
  std::vector<uint8_t> FWriteArea;
  TBuffer* FHead = nullptr;  // most recently used
  TBuffer* FTail = nullptr;
  // Buffers put at the head so far (wrapping): one put there fewer than a sixteenth of the
  // capacity ago has at most that many before it.
  uint32_t FHeadMoves = 0;
  // The newest buffer of a run from the tail that was found dirty (null: none known). Inside a
  // transaction changed units stay dirty until it ends, so the search for a reusable buffer
  // starts past them instead of walking every changed unit for each unit it loads. Forgotten
  // when units are written; one kept too long only lets the cache grow.
  TBuffer* FDirtyFromTail = nullptr;
  // The units marked changed since they were last written (some may be clean again), a bit
  // per unit number: listing and unlisting cost a bit each, and a flush or commit visits the
  // changed units alone, in file order, without a list to build and sort. Words below
  // FDirtyFrom and from FDirtyTo on are all zero. Numbers past the block index (a damaged
  // header's) are listed in FFarDirty instead.
  std::vector<uint64_t> FDirtyBits;
  size_t FDirtyFrom = 0;
  size_t FDirtyTo = 0;
  std::vector<TBuffer*> FFarDirty;
  size_t FListedCount = 0;
  // The cached units, which the cache owns: by number in small blocks made as units come, so
  // that loading one into a full cache costs the same however large the cache has grown, and a
  // lookup misses the processor cache less than a map's chains would. A block goes when its
  // last unit does, so memory follows what is cached. Numbers past the blocks' limit (a damaged
  // header's) are kept in FFarUnits. Flushes sort the few they write.
  int32_t FCachedCount = 0;
  std::unordered_map<int32_t, TBuffer*> FFarUnits;
  // As many units as a word of FDirtyBits covers (the walk of changed units relies on it).
  static constexpr unsigned kIndexBits = 6;
  static constexpr size_t kIndexMask = (size_t(1) << kIndexBits) - 1;
  static constexpr int32_t kIndexedUnits = int32_t(1) << 26;
  static constexpr size_t kIndexedWords = size_t(kIndexedUnits) / 64;
  struct TIndexBlock {
    std::array<TBuffer*, size_t(1) << kIndexBits> At{};
    uint32_t Count = 0;
  };
  std::vector<std::unique_ptr<TIndexBlock>> FIndex;
  // The last block to go, for the next one needed: a reader moving through a large file with a
  // small cache leaves one block and enters another all the time.
  std::unique_ptr<TIndexBlock> FSpareBlock;
  // Dropped while pinned: kept, out of the cache, until their holders let go (owned).
  std::vector<TBuffer*> FOrphans;
  TUnitPool FPool;
  int32_t FCapacity = 0;
  int32_t FFlushThreshold = 1;
  // Span S holds units S * UnitsPerSpan + 1 on, whole units only (fewer at the file's end).
  struct TSpan {
    std::unique_ptr<uint8_t[]> Bytes;  // left unzeroed: the read fills it
    size_t Size = 0;
    // By unit within the span: noted sound (empty: none is).
    std::vector<bool> Sound;
  };
  bool KeptUnitSound(int32_t N);
  std::vector<TSpan> FSpans;
  // Units read from disk since the file was opened, counted up to the point where spans begin.
  static constexpr uint32_t kMissesBeforeSpans = 32;
  uint32_t FUnitMisses = 0;
  uint64_t FSpanBytes = 0;
  TSpanBudget::THolder FSpanHolder;  // FSpanBytes, as the process's budget counts them
  uint32_t FSpanHits = 0;
  // The layout the spans were read under: where unit 1 lies and the unit size.
  uint64_t FSpanStart = 0;
  uint32_t FSpanUnit = 0;
  uint32_t FSpanPer = 1;  // units per span under that layout
  // The spill file (deleted when closed) and where each spilled unit's bytes, as saved for the
  // disk, lie in it. Never read after a crash: the table's files are untouched until commit.
  std::unique_ptr<TEngineFile> FSpill;
  std::string FSpillName;
  // By unit number: its slot in the spill file (in units) plus 1, 0 for a unit not spilled
  // (dense: 4 bytes a unit, where a map would cost several times that).
  std::vector<uint32_t> FSpillAt;
  int32_t FSpilledCount = 0;
  uint64_t FSpillEnd = 0;
};

}  // namespace peldan
