#pragma once
// Everything a table is created or restructured from: its properties, field and index
// definitions and full-text parameters. The checks complete the definitions in place (trimmed
// names, physical sizes, record offsets, key lengths, the default primary index, slot 31).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/DataFile.h"
#include "engine/storage/EngineHooks.h"
#include "engine/storage/IndexDefinition.h"
#include "engine/support/LocaleList.h"

namespace peldan {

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
  std::array<TIndexDefinition, kIndexSlotCount> Indexes{};
  // The new table stays open in the cursor.
  bool Reopen = false;
  // A temporary table whose files live in this process's memory (see TTableCreation).
  bool FilesInMemory = false;
};

}  // namespace peldan
