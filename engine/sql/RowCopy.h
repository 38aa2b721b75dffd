// A source column's stored bytes copied into a result row without going through the store,
// where the bytes the store would write are known from the stored ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/storage/DataFile.h"

namespace peldan {

// A value of a fixed layout: its null byte and bytes as they stand.
// The common sizes are copied as words, not through a call.
inline void CopyStoredValue(const uint8_t* Value, uint8_t* Target, std::size_t Size) {
  if (Value[0] == 0) {
    std::memset(Target, 0, Size + 1);
    return;
  }
  Target[0] = 1;
  switch (Size) {
    case 2:
      std::memcpy(Target + 1, Value + 1, 2);
      break;
    case 4:
      std::memcpy(Target + 1, Value + 1, 4);
      break;
    case 8:
      std::memcpy(Target + 1, Value + 1, 8);
      break;
    default:
      std::memcpy(Target + 1, Value + 1, Size);
      break;
  }
}

// Texts of the same size and form: a text the store left ended within its area is stored again
// as it is. Any change of case, wide texts and the system fields go through the store.
inline bool TextCopiesAsStored(const TFieldDefinition& From, const TFieldDefinition& To) {
  return From.DataType == dtString && To.DataType == dtString && From.SubType != stWideChar &&
         To.SubType != stWideChar && To.CharCase == 0 && From.PhysicalSize == To.PhysicalSize &&
         From.FieldNo != RecordIDFieldNo && From.FieldNo != RecordHashFieldNo &&
         To.FieldNo != RecordIDFieldNo && To.FieldNo != RecordHashFieldNo;
}

// The bytes up to the text's end, without the spaces that end it unless the column is fixed
// (an empty text is NULL). False, with nothing written, for a text that fills its area: the
// store decides that one.
inline bool CopyStoredText(const uint8_t* Value, uint8_t* Target, std::size_t Size, bool Fixed) {
  const char* Text = reinterpret_cast<const char*>(Value + 1);
  std::size_t Length = Value[0] == 0 ? 0 : strnlen(Text, Size);
  if (Length >= Size) return false;
  std::memset(Target + 1, 0, Size);
  if (!Fixed)
    while (Length > 0 && Text[Length - 1] == ' ') --Length;
  std::memcpy(Target + 1, Text, Length);
  Target[0] = Length > 0 ? 1 : 0;
  return true;
}

}  // namespace peldan
