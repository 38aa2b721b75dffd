/*
 * Translates the engine's field definitions into the types and sizes the components use, and
 * checks component sizes. GetFieldDescription copies the plain properties, gets the type from
 * FieldTypeOfEngineType and fills in a size only for the types that have one. The type lookup
 * treats the codes whose sub-type matters first and takes the rest from a table.
 */
#include "engine/components/FieldDescription.h"

#include "engine/components/Messages.h"
#include "engine/storage/DataFile.h"

namespace peldan {

void CheckFieldTypeSize(TFieldType DataType, uint16_t Size) {
  bool Valid;
  switch (DataType) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
    case TFieldType::ftGuid:
      Valid = Size >= 1 && Size <= 512;
      break;
    case TFieldType::ftBCD:
      Valid = Size <= 32;
      // Zero is valid here, unlike for texts and bytes, because GetFieldDescription puts the scale
      // into a BCD field's size.
      break;
    default:
      // A fixed-width type must come with size 0, not its byte width: an ftInteger with size 4 is
      // refused.
      Valid = Size == 0;
  }
  if (!Valid) DatabaseError(SInvalidFieldSize);
}

namespace {

// By engine type code; codes from 24 on have no field type.
constexpr TFieldType EngineFieldTypes[24] = {
    TFieldType::ftUnknown, TFieldType::ftString,   TFieldType::ftDate,      TFieldType::ftBlob,
    TFieldType::ftBoolean, TFieldType::ftSmallint, TFieldType::ftInteger,   TFieldType::ftFloat,
    TFieldType::ftBCD,     TFieldType::ftBytes,    TFieldType::ftTime,      TFieldType::ftDateTime,
    TFieldType::ftWord,    TFieldType::ftInteger,  TFieldType::ftUnknown,   TFieldType::ftVarBytes,
    TFieldType::ftUnknown, TFieldType::ftUnknown,  TFieldType::ftLargeint,  TFieldType::ftLargeint,
    TFieldType::ftADT,     TFieldType::ftArray,    TFieldType::ftReference, TFieldType::ftDataSet};

// Sub-types not listed here still give a usable field, a plain BLOB.
TFieldType BlobFieldType(uint8_t SubType) {
  switch (SubType) {
    case 22:
    case 24:
    case 33:
      return TFieldType::ftMemo;
    case 26:
      return TFieldType::ftGraphic;
    default:
      return TFieldType::ftBlob;
  }
}

}  // namespace

// The sub-type refines only types 1, 3, 6 and 7. Type 6 with sub-type 29 gives ftAutoInc and with
// any other sub-type ftInteger, while type 5 gives ftSmallint whatever its sub-type is.
TFieldType FieldTypeOfEngineType(uint8_t Type, uint8_t SubType) {
  switch (Type) {
    case 1:
      if (SubType == 31) return TFieldType::ftFixedChar;
      if (SubType == 32) return TFieldType::ftWideString;
      if (SubType == 50) return TFieldType::ftGuid;
      return TFieldType::ftString;
    case 3:
      return BlobFieldType(SubType);
    case 6:
      return SubType == 29 ? TFieldType::ftAutoInc : TFieldType::ftInteger;
    case 7:
      return SubType == 21 ? TFieldType::ftCurrency : TFieldType::ftFloat;
    default:
      // The bound keeps a code of 24 or more from reading past the table's end.
      return Type < 24 ? EngineFieldTypes[Type] : TFieldType::ftUnknown;
  }
}

TFieldDescription GetFieldDescription(const TFieldDefinition& Definition) {
  TFieldDescription D;
  D.FieldNo = Definition.FieldNo;
  D.Name = Definition.Name.Get();
  D.Required = Definition.Required != 0;
  D.DefaultValue = Definition.DefaultValue.Get();
  D.MinValue = Definition.MinValue.Get();
  D.MaxValue = Definition.MaxValue.Get();
  D.Description = Definition.Description.Get();
  D.CharCase = Definition.CharCase;
  D.Compression = Definition.Compression;
  const uint8_t Type = Definition.DataType;
  const uint8_t Sub = Definition.SubType;
  D.DataType = FieldTypeOfEngineType(Type, Sub);
  // Types 1, 9 and 15 are the text and byte types, measured by their length. Type 8 is BCD, where
  // the scale counts. Others keep D.Size at 0, as CheckFieldTypeSize demands.
  switch (Type) {
    case 1:
    case 9:
    case 15:
      D.Size = Definition.Size;
      break;
    case 8:
      D.Size = Definition.Scale;
      break;
    default:
      break;
  }
  return D;
}

}  // namespace peldan
