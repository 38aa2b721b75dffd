#pragma once
// Everything a table is created or restructured from: its properties, field and index
// definitions and full-text parameters. The checks complete the definitions in place (trimmed
// names, physical sizes, record offsets, key lengths, the default primary index, slot 31).
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/storage/DataFile.h"
#include "engine/storage/EngineHooks.h"
#include "engine/storage/IndexDefinition.h"
#include "engine/support/LocaleList.h"

namespace peldan {

// The 32 index slots of a table definition. A slot's bytes are made (zeroed) when it is first
// used, not all 24 KB with every definition: most tables use two or three slots, and every
// canned query result is created from a definition of its own. A slot never made reads as zeros.
class TIndexDefinitionSlots {
 public:
  TIndexDefinitionSlots() {}
  TIndexDefinitionSlots(const TIndexDefinitionSlots& Other) { CopyFrom(Other); }
  TIndexDefinitionSlots& operator=(const TIndexDefinitionSlots& Other) {
    if (this != &Other) CopyFrom(Other);
    return *this;
  }
  TIndexDefinitionSlots& operator=(const std::array<TIndexDefinition, kIndexSlotCount>& Other) {
    for (size_t S = 0; S < kIndexSlotCount; ++S) (*this)[S] = Other[S];
    return *this;
  }

  TIndexDefinition& operator[](size_t Slot) {
    const uint32_t Bit = uint32_t(1) << Slot;
    if (FMade & Bit) return At(Slot);
    FMade |= Bit;
    return *::new (static_cast<void*>(FRoom + Slot * sizeof(TIndexDefinition))) TIndexDefinition();
  }
  const TIndexDefinition& operator[](size_t Slot) const {
    if (FMade & (uint32_t(1) << Slot)) return At(Slot);
    static const TIndexDefinition Empty{};
    return Empty;
  }
  void fill(const TIndexDefinition& D) {
    for (size_t S = 0; S < kIndexSlotCount; ++S) (*this)[S] = D;
  }
  static constexpr size_t size() { return kIndexSlotCount; }
  // All 32 slots in a row, every one made.
  TIndexDefinition* data() { return Slots(kMaxSecondaryIndexes); }
  // The slots a table of SecondaryIndexCount secondary indexes reads made (the primary, the
  // secondaries and the text slot), as a row of 32 whose other slots are not to be read.
  TIndexDefinition* Slots(uint32_t SecondaryIndexCount) {
    const uint32_t Last = std::min<uint32_t>(SecondaryIndexCount, kMaxSecondaryIndexes);
    for (uint32_t S = 0; S <= Last; ++S) (*this)[S];
    (*this)[kTextIndexSlot];
    return &At(0);
  }

 private:
  static_assert(kIndexSlotCount == 32);
  static_assert(std::is_trivially_copyable_v<TIndexDefinition>);
  TIndexDefinition& At(size_t Slot) const {
    return *std::launder(
        reinterpret_cast<TIndexDefinition*>(FRoom + Slot * sizeof(TIndexDefinition)));
  }
  void CopyFrom(const TIndexDefinitionSlots& Other) {
    for (size_t S = 0; S < kIndexSlotCount; ++S) {
      const uint32_t Bit = uint32_t(1) << S;
      if (Other.FMade & Bit)
        (*this)[S] = Other.At(S);
      else if (FMade & Bit)
        At(S).Clear();
    }
  }
  // Left unzeroed: a slot holds a definition from its first use on.
  alignas(TIndexDefinition) mutable unsigned char FRoom[kIndexSlotCount * sizeof(TIndexDefinition)];
  uint32_t FMade = 0;
};

struct TTableDefinition {
  uint32_t Locale = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  uint32_t IndexPageSize = 4096;
  uint32_t BlobBlockSize = 512;
  // 0xFFFFFFFF (the components' -1) starts the counter at 0.
  uint32_t LastAutoIncValue = 0;
  // Absent: the engine's stop words. An empty set stands for the engine's default set.
  std::optional<TLocaleStringList> StopWords;
  TTextIndexCharSet SpaceChars;
  TTextIndexCharSet IncludeChars;
  // An existing table of the name is replaced instead of refused.
  bool Overwrite = false;
  std::vector<TFieldDefinition> Fields;
  uint8_t SecondaryIndexCount = 0;
  // Slot 0 the primary index (no key fields: the built-in one on the record ID), 1..30 the
  // secondary indexes, 31 the full-text index.
  TIndexDefinitionSlots Indexes;
  // The new table stays open in the cursor.
  bool Reopen = false;
  // A temporary table whose files live in this process's memory (see TTableCreation).
  bool FilesInMemory = false;
};

}  // namespace peldan
