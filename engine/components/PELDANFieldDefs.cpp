/*
 * Holds the editable field definitions of a dataset and checks each size against its type. Adding
 * a definition fills a new collection item inside one update and removes it again if a setter
 * raises. Setting the type resets the size, so every path that copies or fills a definition sets
 * the type first and the size second. Definitions can be copied from their own kind or exchanged
 * with the class library's plainer kind, which carries fewer properties. Refreshing goes through
 * the dataset's own definitions, with the updated flag handed over and back.
 */
#include "engine/components/PELDANFieldDefs.h"

#include <memory>

#include "engine/components/DataSet.h"
#include "engine/components/FieldDef.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/FieldDescription.h"
#include "engine/components/Messages.h"

namespace peldan {

int DefaultFieldSize(TFieldType DataType) {
  switch (DataType) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
      return 20;
    case TFieldType::ftBCD:
      return 4;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
      return 16;
    case TFieldType::ftArray:
      return 10;
    case TFieldType::ftGuid:
      return 38;
    // Types not listed start at 0, a size that SetSize accepts without a check.
    default:
      return 0;
  }
}

// ---- TPELDANFieldDef

void TPELDANFieldDef::SetDataType(TFieldType Value) {
  FDataType = Value;
  // Overwrites any size set earlier: ftString followed by size 50 keeps 50, while the reverse
  // order ends at 20.
  FSize = DefaultFieldSize(Value);
  Changed(false);
}

// The value is stored and the change announced before the check, so a caller that catches the
// error still finds the rejected size in the item.
void TPELDANFieldDef::SetSize(int32_t Value) {
  FSize = Value;
  Changed(false);
  // An unknown type has nothing to check against, and 0 is accepted for every type.
  if (FDataType == TFieldType::ftUnknown || Value == 0) return;
  // The check works on the engine's 16-bit sizes: anything wider cannot fit any type.
  if (Value < 0 || Value > 0xFFFF) DatabaseError(SInvalidFieldSize);
  // The range test above keeps this cast honest: 70000 would otherwise wrap to 4464 and might
  // pass.
  CheckFieldTypeSize(FDataType, static_cast<uint16_t>(Value));
}

void TPELDANFieldDef::SetAttributes(uint8_t Value) {
  FAttributes = Value;
  Changed(false);
}

// Touches only the faRequired bit and keeps the other attributes; going through SetAttributes also
// announces the change.
void TPELDANFieldDef::SetRequired(bool Value) {
  SetAttributes(Value ? uint8_t(FAttributes | faRequired) : uint8_t(FAttributes & ~faRequired));
}

void TPELDANFieldDef::Assign(const TCollectionItem& Source) {
  auto* Own = dynamic_cast<const TPELDANFieldDef*>(&Source);
  auto* Plain = dynamic_cast<const TFieldDef*>(&Source);
  // Raised before anything is copied, so a source of the wrong kind leaves this item as it was.
  if (!Own && !Plain) DatabaseError(SInvalidCast);
  auto Copy = [&] {
    if (Own) {
      SetFieldNo(Own->FFieldNo);
      SetName(Own->Name());
      SetDataType(Own->FDataType);
      SetSize(Own->FSize);
      SetAttributes(Own->FAttributes);
      DefaultValue = Own->DefaultValue;
      MinValue = Own->MinValue;
      MaxValue = Own->MaxValue;
      Description = Own->Description;
      CharCase = Own->CharCase;
      Compression = Own->Compression;
    } else {
      // A plain definition has no value texts, description, character case or compression to give,
      // so this item's own stay unchanged.
      SetFieldNo(Plain->FieldNo());
      SetName(Plain->Name());
      SetDataType(Plain->DataType());
      SetSize(Plain->Size());
      SetAttributes(Plain->Attributes());
    }
  };
  // An item outside a collection has no update to bracket.
  if (!Collection()) {
    Copy();
    return;
  }
  // Groups the setters' change notices into one update. EndUpdate must run on the error path too,
  // or the collection would stay locked in its update. Properties copied before an error are not
  // rolled back.
  Collection()->BeginUpdate();
  try {
    Copy();
  } catch (...) {
    Collection()->EndUpdate();
    throw;
  }
  Collection()->EndUpdate();
}

// The target has no place here for value texts, description, case or compression, so these are
// dropped. Precision is set to 0 because this class keeps none.
void TPELDANFieldDef::AssignTo(TFieldDef& Target) const {
  Target.SetFieldNo(FFieldNo);
  Target.SetName(Name());
  Target.SetDataType(FDataType);
  Target.SetSize(FSize);
  Target.SetPrecision(0);
  Target.SetAttributes(FAttributes);
}

// ---- TPELDANFieldDefs

TPELDANFieldDefs::TPELDANFieldDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, [] { return std::make_unique<TPELDANFieldDef>(); }) {}

// Passes 0 as the field number; AddFieldDefNumbered is the way to choose one.
TPELDANFieldDef* TPELDANFieldDefs::AddFieldDef(std::string_view Name, TFieldType DataType,
                                               int32_t Size, bool Required,
                                               std::string_view DefaultValue,
                                               std::string_view MinValue, std::string_view MaxValue,
                                               std::string_view Description,
                                               TFieldCharCase CharCase, uint8_t Compression) {
  return AddFieldDefCore(0, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue,
                         Description, CharCase, Compression);
}

TPELDANFieldDef* TPELDANFieldDefs::AddFieldDefNumbered(
    int32_t FieldNo, std::string_view Name, TFieldType DataType, int32_t Size, bool Required,
    std::string_view DefaultValue, std::string_view MinValue, std::string_view MaxValue,
    std::string_view Description, TFieldCharCase CharCase, uint8_t Compression) {
  return AddFieldDefCore(FieldNo, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue,
                         Description, CharCase, Compression);
}

TPELDANFieldDef* TPELDANFieldDefs::AddFieldDefCore(
    int32_t FieldNo, std::string_view Name, TFieldType DataType, int32_t Size, bool Required,
    std::string_view DefaultValue, std::string_view MinValue, std::string_view MaxValue,
    std::string_view Description, TFieldCharCase CharCase, uint8_t Compression) {
  // Checked before Add, so an empty name leaves the collection untouched.
  if (Name.empty()) DatabaseError(SFieldNameMissing, DataSet());
  TPELDANFieldDef* D = nullptr;
  WithinUpdate([&] {
    // The cast holds because the constructor's factory makes only TPELDANFieldDef items.
    D = static_cast<TPELDANFieldDef*>(Add());
    try {
      D->SetFieldNo(FieldNo);
      D->SetName(Name);
      D->SetDataType(DataType);
      D->SetSize(Size);
      D->SetRequired(Required);
      D->DefaultValue = DefaultValue;
      D->MinValue = MinValue;
      D->MaxValue = MaxValue;
      D->Description = Description;
      D->CharCase = CharCase;
      D->Compression = Compression;
    } catch (...) {
      // A definition the table could never be created from does not stay behind.
      Delete(D->Index());
      // Rethrown so the caller learns the cause; D points to a deleted item by now and is never
      // returned.
      throw;
    }
  });
  return D;
}

// Raises instead of returning null, so callers can use the result without a test.
TPELDANFieldDef* TPELDANFieldDefs::Find(std::string_view Name) const {
  auto* D = static_cast<TPELDANFieldDef*>(TDefCollection::Find(Name));
  if (!D) DatabaseErrorFmt(SFieldNotFound, {Name}, DataSet());
  return D;
}

void TPELDANFieldDefs::Update() {
  if (!DataSet()) return;
  TFieldDefs& Defs = DataSet()->FieldDefs();
  // The dataset's definitions decide by their own flag whether to refresh, so this collection's
  // flag is copied there first and the outcome copied back. Without a dataset nothing happens.
  Defs.SetUpdated(Updated());
  Defs.Update();
  SetUpdated(Defs.Updated());
}

}  // namespace peldan
