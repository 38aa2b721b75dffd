/*
 * Builds live field components from stored field definitions. The setters store a value as given,
 * without a check, and then report the edit through Changed. CreateField gets a factory for the
 * data type from the dataset, copies the definition's properties to the new field and only then
 * joins it to the dataset.
 */
#include "engine/components/FieldDef.h"

#include "engine/components/BlobField.h"
#include "engine/components/DataSet.h"
#include "engine/components/Field.h"
#include "engine/components/Messages.h"
#include "engine/components/StringField.h"

namespace peldan {

void TFieldDef::SetDataType(TFieldType Value) {
  FDataType = Value;
  Changed(false);
}

void TFieldDef::SetSize(int Value) {
  FSize = Value;
  Changed(false);
}

void TFieldDef::SetPrecision(int Value) {
  FPrecision = Value;
  Changed(false);
}

void TFieldDef::SetAttributes(uint8_t Value) {
  FAttributes = Value;
  Changed(false);
}

TField* TFieldDef::CreateField(TComponent* Owner, TDataSet* DataSet) const {
  TDataSet::TFieldFactory Make = DataSet->GetFieldClass(FDataType);
  if (!Make) DatabaseErrorFmt(SFieldTypeUnsupported, {Name()}, DataSet);
  TField* F = Make(Owner);
  try {
    F->SetFieldName(Name());
    if (F->DataType() != FDataType) {
      // One class serves several kinds of text and BLOB field.
      if (auto* S = dynamic_cast<TStringField*>(F)) S->SetTextType(FDataType);
      if (auto* B = dynamic_cast<TBlobField*>(F)) B->SetBlobType(FDataType);
    }
    // For other types FSize is ignored and the field keeps the size its class gave it.
    if (FDataType == TFieldType::ftString || FDataType == TFieldType::ftFixedChar ||
        FDataType == TFieldType::ftWideString || FDataType == TFieldType::ftGuid ||
        FDataType == TFieldType::ftBytes || FDataType == TFieldType::ftVarBytes ||
        FDataType == TFieldType::ftBCD)
      F->SetSize(FSize);
    // An auto-increment field is not made required, even when the definition carries faRequired.
    F->Required = Required() && FDataType != TFieldType::ftAutoInc;
    F->ReadOnly = (FAttributes & faReadonly) != 0;
    F->SetDataSet(DataSet);
  } catch (...) {
    // The caller never receives this pointer, so a half-configured field must not stay behind with
    // Owner.
    delete F;
    throw;
  }
  return F;
}

void TFieldDef::Assign(const TCollectionItem& Source) {
  TNamedItem::Assign(Source);
  // A source of another class gives only what the base Assign takes from it.
  if (auto* S = dynamic_cast<const TFieldDef*>(&Source)) {
    FFieldNo = S->FFieldNo;
    FDataType = S->FDataType;
    FSize = S->FSize;
    FPrecision = S->FPrecision;
    FAttributes = S->FAttributes;
  }
  Changed(false);
}

}  // namespace peldan
