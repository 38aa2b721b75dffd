#pragma once
// Where each key field of the active index lies, in the record and in the key, read once when
// the index is selected so that building and comparing keys never look a definition up.
#include <array>
#include <cstdint>

#include "engine/storage/IndexDefinition.h"

namespace peldan {

struct TKeyField {
  uint16_t FieldNo = 0;
  uint16_t RecordOffset = 0;  // of the null byte; system fields have none
  uint16_t KeyOffset = 0;     // of the null byte in the key
  uint16_t KeySize = 0;       // value bytes after the null byte
  uint16_t PhysicalSize = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  bool Descending = false;
  bool SystemField = false;
  // Compared under the locale (single-byte String fields); wide texts compare byte-wise.
  bool Collated = false;
};

struct TKeyLayout {
  bool Loaded = false;
  bool Text = false;
  bool Unique = true;
  bool CaseInsensitive = false;
  // With neither, one memcmp gives the field walk's answer.
  bool HasDescending = false;
  bool HasCollated = false;
  uint8_t Count = 0;
  // Fields and suffix; the active key length.
  uint16_t KeyLength = 0;
  // Bytes before the suffix.
  uint16_t FieldsLength = 0;
  // Entries past Count stay zero, so that a reset clears only the few in use: an append selects
  // each index in turn and would otherwise clear and copy the whole array every time.
  std::array<TKeyField, kMaxIndexFields> Fields{};

  void Reset() {
    for (uint32_t J = 0; J < Count; ++J) Fields[J] = TKeyField{};
    Loaded = Text = HasDescending = HasCollated = CaseInsensitive = false;
    Unique = true;
    Count = 0;
    KeyLength = FieldsLength = 0;
  }
};

}  // namespace peldan
