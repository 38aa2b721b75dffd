#pragma once
// The index file of a table: a 512-byte header, 32 index definitions of 768 bytes, and the pages
// of every index's B-tree behind them, cached as TPage objects.
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/storage/BufferedFile.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/IndexDefinition.h"
#include "engine/storage/Page.h"

namespace peldan {

class TDataCursor;

class TIndexFile : public TBufferedFile {
 public:
  // Header offsets.
  static constexpr size_t oChangeCount = 0;
  static constexpr size_t oVersion = 8;
  static constexpr size_t oSignature = 9;
  static constexpr size_t oFirstFreePage = 25;
  static constexpr size_t oNextPage = 29;
  static constexpr size_t oIndexCount = 33;
  static constexpr size_t oRootPages = 34;
  static constexpr size_t oDataRootPages = 162;
  static constexpr uint8_t kTableVersion = 6;

  // The page size, the encryption flag and the table's fields come from its data file.
  TIndexFile(TTableFileOwner* Owner, TDataFile* DataFile, bool InMemory = false);
  ~TIndexFile() override;

  // Engine file slots.
  std::string GetFileName() const override;
  void OpenFile() override;
  void CloseFile() override;
  void CreateFile() override;

  // Buffered file slots.
  std::unique_ptr<TBuffer> NewBuffer() override;
  uint32_t BufferObjectSize() override { return sizeof(TPage); }
  [[noreturn]] void RaiseCorrupt() override;
  void CheckMaxSize() override;
  void IncBlockCount() override;
  void SetLastBufferNo(int32_t N) override;
  int32_t MaxBufferCount() override;
  int32_t FlushThreshold() override { return 1; }
  uint32_t BufferSize() override;
  uint32_t BufferDataSize() override;
  uint64_t DataOffset() override { return kIndexDataOffset; }
  int32_t LastBufferNo() override;
  // Final: the change checks read it through the table on every row a statement writes.
  uint32_t GetChangeCount() final { return Get32(oChangeCount); }
  int32_t CacheSearchDepth() override { return 2; }
  int32_t CacheGrowthStep() override { return 4; }
  // The page cache holds a handful of pages: finds all over a table's index would otherwise read
  // every leaf they reach from disk. The process's budget bounds what is kept.
  uint64_t SpanCacheLimit() override { return UINT64_MAX; }
  // A find reads one page per level: a cold one reads little beside the pages it needs.
  uint32_t SpanSize() override { return 16 * 1024; }
  // A page not in the cache still takes the read lock, and with it the change check, as one read
  // from disk does: a find outside a held lock sees another process's commit at once.
  uint32_t SpanHitsPerLock() override { return 1; }
  void ReadHeader() override;
  void WriteHeader(bool Force) override { WriteHeaderChanged(Force); }
  void MarkChanged() override;
  void InitHeader() override;
  void CheckHeader() override;
  void RefreshHeader() override { RefreshHeaderChanged(); }

  // True when it wrote (forced, or the header was marked changed).
  bool WriteHeaderChanged(bool Force);
  // Reads the header again; True when another process changed it meanwhile.
  bool RefreshHeaderChanged();
  // Reports every finding through Log and, unless VerifyOnly, repairs the definitions;
  // False when anything was wrong.
  bool VerifyHeader(const TVerifyLog& Log, bool VerifyOnly);

  // Definitions. Lead: the first LeadBytes of the area, read already with the header.
  void ReadDefinitions(const uint8_t* Lead = nullptr, uint32_t LeadBytes = 0);
  // True when it wrote (forced, or the definitions were changed).
  bool WriteDefinitions(bool Force);
  uint8_t GetIndexCount() const { return FHeader[oIndexCount]; }
  void SetIndexCount(uint8_t Count);
  const TIndexDefinition& GetIndexDefinition(int Slot) const;
  bool HasDefaultPrimaryIndex() const { return FDefinitions[0].IsDefaultPrimary(); }
  bool IndexNameExists(std::string_view Name) const;
  // Takes a new value whenever any definition may have changed, also by a read of another
  // process's change; no two files ever share a value. Whoever keeps what it derived from a
  // definition compares this one number instead of the definition.
  uint64_t DefinitionGeneration() const { return FDefinitions.Generation(); }
  void SetIndexDefinition(int Slot, const TIndexDefinition& Definition);
  void SetIndexFields(int Slot, const TIndexDefinition& Definition);
  void SetPrimaryIndexDefinition(const TIndexDefinition& Definition);
  void AddIndexDefinition(const TIndexDefinition& Definition);
  void DeleteIndexDefinition(int Slot, bool Remove);

  // Root pointers; the setters mark the header changed only when the value differs.
  uint32_t GetRootPage(int Slot) const;
  void SetRootPage(int Slot, uint32_t Page);
  uint32_t GetDataRootPage(int Slot) const;
  void SetDataRootPage(int Slot, uint32_t Page);

  // Free pages: the first free page, or the next page number when the chain is empty.
  uint32_t GetFreePage() const;
  void SetFreePage(uint32_t Page);
  uint32_t GetNextPage() const { return Get32(oNextPage); }
  // A page for index Slot, taken from the free chain or appended, emptied and pinned; null when
  // the table changed on disk while it was read. Give it back with ReleaseBuffer.
  TPage* AllocPage(TDataCursor* Cursor, int Slot);
  // Puts a page at the head of the free chain; it keeps its kind.
  void FreePage(TPage& Page);

  // Header image (remote tables receive it, cursors hand it out).
  const std::array<uint8_t, kIndexFileHeaderSize>& HeaderImage() const { return FHeader; }
  // A remote table's header and definitions as the server sent them.
  void LoadHeaderImage(const uint8_t* Bytes);
  void LoadDefinitionImage(int Slot, const uint8_t* Bytes);

  bool HeaderChanged() const { return FHeaderChanged; }
  bool DefinitionsChanged() const { return FDefinitionsChanged; }
  bool Encrypted() const { return FDataFile && FDataFile->Encrypted(); }
  // In place with the table's cipher, whole 8-byte blocks.
  void EncryptBuffer(uint8_t* Buffer, uint32_t Length);
  void DecryptBuffer(uint8_t* Buffer, uint32_t Length);
  uint32_t PageSize() const { return FDataFile ? FDataFile->Header().IndexPageSize : 0; }
  TTableFileOwner* Owner() const { return FOwner; }

 private:
  // A table field as an index sees it; false when the table has no field of that number.
  struct TKeyField {
    uint8_t Type = 0;
    uint8_t SubType = 0;
    uint16_t KeySize = 0;
    std::string Name;
  };
  bool FindKeyField(uint16_t FieldNumber, TKeyField& Field) const;

  struct TKeyWalk {
    uint32_t KeySize = 0;  // without the suffix
    uint32_t Fields = 0;
  };

  // Inline: every page fetch and change check reads the header through it.
  uint32_t Get32(size_t O) const {
    return uint32_t(FHeader[O]) | uint32_t(FHeader[O + 1]) << 8 | uint32_t(FHeader[O + 2]) << 16 |
           uint32_t(FHeader[O + 3]) << 24;
  }
  void Put32(size_t O, uint32_t V);
  // A slot's entry of the root-page table at Table (oRootPages or oDataRootPages); slots out of
  // range read 0 and ignore writes.
  uint32_t GetSlotPage(size_t Table, int Slot) const;
  void SetSlotPage(size_t Table, int Slot, uint32_t Page);
  void MarkDefinitionsChanged() {
    FHeaderChanged = true;
    FDefinitionsChanged = true;
  }
  [[noreturn]] void RaiseError(uint16_t Code, std::string_view Field = {},
                               std::string_view Index = {});
  [[noreturn]] void RaiseHeaderCorrupt() { RaiseError(PELDAN_HEADERCORRUPT); }
  bool ValidPage(uint32_t Page) const;
  uint32_t MaxKeySize();
  // Checks of the definition operations, before anything changes.
  void CheckDefinitionFields(const TIndexDefinition& Definition);
  void CopyDefinition(int Slot, const TIndexDefinition& Definition);

  TTableFileOwner* FOwner;
  TDataFile* FDataFile;
  std::array<uint8_t, kIndexFileHeaderSize> FHeader{};
  // The definition slots, and which of them may hold anything but zeros: a write through the
  // slots marks its slot, so that clearing them (at every create, open and close) clears those
  // alone, not the whole area for a table of one or two indexes. A slot is allocated when first
  // written (a slot never written reads as zeros): a table opened in a new process pays for the
  // slots it uses, not for 24 KB of fresh memory.
  class TDefinitionSlots {
   public:
    // Every way to change a slot passes here or through Clear.
    TIndexDefinition& operator[](size_t Slot) {
      FGeneration = NextGeneration();
      FUsed |= uint32_t(1) << Slot;
      std::unique_ptr<TIndexDefinition>& P = FSlots[Slot];
      if (!P) P = std::make_unique<TIndexDefinition>();
      return *P;
    }
    const TIndexDefinition& operator[](size_t Slot) const {
      return FSlots[Slot] ? *FSlots[Slot] : Unwritten();
    }
    TIndexDefinition& at(size_t Slot) { return (*this)[CheckedSlot(Slot)]; }
    const TIndexDefinition& at(size_t Slot) const { return (*this)[CheckedSlot(Slot)]; }
    void Clear() {
      FGeneration = NextGeneration();
      for (uint32_t Used = FUsed; Used != 0; Used &= Used - 1)
        FSlots[size_t(std::countr_zero(Used))]->Clear();
      FUsed = 0;
    }
    uint64_t Generation() const { return FGeneration; }

   private:
    static size_t CheckedSlot(size_t Slot) {
      if (Slot >= kIndexSlotCount) throw std::out_of_range("index definition slot");
      return Slot;
    }
    static uint64_t NextGeneration();
    static const TIndexDefinition& Unwritten() {
      static const TIndexDefinition Zeros{};
      return Zeros;
    }
    static_assert(kIndexSlotCount <= 32);
    std::array<std::unique_ptr<TIndexDefinition>, kIndexSlotCount> FSlots;
    uint32_t FUsed = 0;
    uint64_t FGeneration = NextGeneration();
  };
  TDefinitionSlots FDefinitions;
  bool FHeaderChanged = false;
  bool FDefinitionsChanged = false;
  // A file in memory made by CreateFile whose definition area was never written: what is not
  // written there reads as zeros.
  bool FAreaUnwritten = false;
};

}  // namespace peldan
