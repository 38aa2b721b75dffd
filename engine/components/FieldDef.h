#pragma once
// One field definition of a dataset's table: name, number, type, size and attributes.

#include <cstdint>

#include "engine/components/DataSetTypes.h"
#include "engine/components/NamedItem.h"

namespace peldan {

class TField;
class TDataSet;

class TFieldDef : public TNamedItem {
 public:
  std::string_view ClassName() const override { return "TFieldDef"; }

  int FieldNo() const { return FFieldNo; }
  void SetFieldNo(int Value) { FFieldNo = Value; }
  TFieldType DataType() const { return FDataType; }
  virtual void SetDataType(TFieldType Value);
  int Size() const { return FSize; }
  virtual void SetSize(int Value);
  int Precision() const { return FPrecision; }
  void SetPrecision(int Value);
  uint8_t Attributes() const { return FAttributes; }
  virtual void SetAttributes(uint8_t Value);
  bool Required() const { return (FAttributes & faRequired) != 0; }
  void SetRequired(bool Value) {
    SetAttributes(Value ? (FAttributes | faRequired) : (FAttributes & ~faRequired));
  }
  // The field of the definition's type for the dataset (its GetFieldClass), owned by Owner.
  TField* CreateField(TComponent* Owner, TDataSet* DataSet) const;
  void Assign(const TCollectionItem& Source) override;

 private:
  int FFieldNo = 0;
  TFieldType FDataType = TFieldType::ftUnknown;
  int FSize = 0;
  int FPrecision = 0;
  uint8_t FAttributes = 0;
};

}  // namespace peldan
