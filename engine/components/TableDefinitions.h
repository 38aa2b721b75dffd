#pragma once
// The table component's conversions between its definition items and the engine's 768-byte
// field and index definitions that tables are created from and read back as.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/components/PELDANFieldDefs.h"
#include "engine/components/PELDANIndexDefs.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/IndexDefinition.h"

namespace peldan {

// Engine type and sub-type of a field type; 0, 0 for a type the engine does not store.
struct TEngineFieldType {
  uint8_t Type = 0;
  uint8_t SubType = 0;
};
TEngineFieldType EngineTypeOf(TFieldType DataType);

// Fills Buffer wholly: zeroes, then the given values; texts are cut on a character boundary.
void BuildFieldDefinition(TFieldDefinition& Buffer, std::string_view Name, int32_t FieldNo,
                          uint8_t Compression, TFieldCharCase CharCase,
                          std::string_view Description, std::string_view MaxValue,
                          std::string_view MinValue, std::string_view DefaultValue, bool Required,
                          int32_t Size, TFieldType DataType);
void BuildFieldDefinition(TFieldDefinition& Buffer, const TPELDANFieldDef& Def);

// Key fields are named in FieldDefs (raising for a name none has) or "RecordID"/"RecordHash".
void BuildIndexDefinition(TIndexDefinition& Buffer, const TPELDANFieldDefs& FieldDefs,
                          std::string_view Name, bool NoKeyStatistics,
                          TIndexCompression Compression, std::string_view DescFields,
                          uint8_t Options, std::string_view Fields);
void BuildIndexDefinition(TIndexDefinition& Buffer, const TPELDANFieldDefs& FieldDefs,
                          const TPELDANIndexDef& Def);

struct TIndexDefValues {
  std::string Name;
  std::string Fields;
  std::string DescFields;
  uint8_t Options = 0;
  TIndexCompression Compression = icNone;
  bool NoKeyStatistics = false;
};
// Index 0 is the primary one. A key field number no item of FieldDefs carries is left out.
TIndexDefValues ReadIndexDefinition(const TIndexDefinition& Definition, uint32_t IndexNumber,
                                    const TPELDANFieldDefs& FieldDefs);
TPELDANIndexDef* AddIndexFromDefinition(TPELDANIndexDefs& IndexDefs,
                                        const TPELDANFieldDefs& FieldDefs,
                                        const TIndexDefinition& Definition, uint32_t IndexNumber);

}  // namespace peldan
