#pragma once
// The field-size check shared by the definition and dataset code, and the conversion of an
// engine field definition into component field properties.

#include <cstdint>
#include <string>

#include "engine/components/DataSetTypes.h"

namespace peldan {

struct TFieldDefinition;

struct TFieldDescription {
  uint16_t FieldNo = 0;
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  uint16_t Size = 0;
  bool Required = false;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  uint8_t CharCase = 0;
  uint8_t Compression = 0;
};

// Sizes 1 to 512 for texts, bytes and GUIDs, 0 to 32 for BCD, 0 for every other type; anything
// else raises the invalid-field-size error.
void CheckFieldTypeSize(TFieldType DataType, uint16_t Size);

TFieldDescription GetFieldDescription(const TFieldDefinition& Definition);
// The field type of an engine type and sub-type; ftUnknown for a type without one.
TFieldType FieldTypeOfEngineType(uint8_t Type, uint8_t SubType);

}  // namespace peldan
