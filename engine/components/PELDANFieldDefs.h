#pragma once
// The field definitions a table component keeps of its table: what the application fills before
// it creates a table, and what the component reads back from an open one. Each item carries
// everything the engine's 768-byte field definition needs (value texts, character case,
// compression) beyond the class library's name, type, size and attributes.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/components/DataSetTypes.h"
#include "engine/components/DefCollection.h"

namespace peldan {

class TFieldDef;

enum class TFieldCharCase : uint8_t { fcNoChange = 0, fcLowerCase = 1, fcUpperCase = 2 };

// The size a type starts with whenever a definition's type is set.
int DefaultFieldSize(TFieldType DataType);

class TPELDANFieldDef : public TNamedItem {
 public:
  std::string_view ClassName() const override { return "TPELDANFieldDef"; }

  int32_t FieldNo() const { return FFieldNo; }
  void SetFieldNo(int32_t Value) { FFieldNo = Value; }
  int32_t Size() const { return FSize; }
  // Stored first; a size that does not fit the type then raises "項目の大きさが不正です".
  void SetSize(int32_t Value);
  TFieldType DataType() const { return FDataType; }
  // Also gives the type's default size.
  void SetDataType(TFieldType Value);
  uint8_t Attributes() const { return FAttributes; }
  void SetAttributes(uint8_t Value);
  bool Required() const { return (FAttributes & faRequired) != 0; }
  void SetRequired(bool Value);
  // The stream property "Required" that older forms carry: read, never written.
  void ReadRequired(bool Value) { SetRequired(Value); }

  std::string DefaultValue, MinValue, MaxValue, Description;
  TFieldCharCase CharCase = TFieldCharCase::fcNoChange;
  uint8_t Compression = 0;

  // From a TPELDANFieldDef: all eleven properties; from a class-library field definition: number,
  // name, type, size and attributes; anything else raises the cast error.
  void Assign(const TCollectionItem& Source) override;
  // Number, name, type, size, precision 0 and attributes.
  void AssignTo(TFieldDef& Target) const;

 private:
  int32_t FFieldNo = 0;
  int32_t FSize = 0;
  TFieldType FDataType = TFieldType::ftUnknown;
  uint8_t FAttributes = 0;
};

class TPELDANFieldDefs : public TDefCollection {
 public:
  explicit TPELDANFieldDefs(TDataSet* DataSet);

  TPELDANFieldDef* Items(int Index) const { return static_cast<TPELDANFieldDef*>(Item(Index)); }
  // Raises "項目名がありません" for an empty name and adds nothing.
  TPELDANFieldDef* AddFieldDef(std::string_view Name, TFieldType DataType, int32_t Size = 0,
                               bool Required = false, std::string_view DefaultValue = {},
                               std::string_view MinValue = {}, std::string_view MaxValue = {},
                               std::string_view Description = {},
                               TFieldCharCase CharCase = TFieldCharCase::fcNoChange,
                               uint8_t Compression = 0);
  TPELDANFieldDef* AddFieldDefNumbered(
      int32_t FieldNo, std::string_view Name, TFieldType DataType, int32_t Size = 0,
      bool Required = false, std::string_view DefaultValue = {}, std::string_view MinValue = {},
      std::string_view MaxValue = {}, std::string_view Description = {},
      TFieldCharCase CharCase = TFieldCharCase::fcNoChange, uint8_t Compression = 0);
  // Raises "項目 '%s' が見つかりません" when no item has the name (ASCII case ignored).
  TPELDANFieldDef* Find(std::string_view Name) const;
  // Refreshes the dataset's own field definitions (which fills these through the table
  // component) when they are out of date.
  void Update();

 private:
  TPELDANFieldDef* AddFieldDefCore(int32_t FieldNo, std::string_view Name, TFieldType DataType,
                                   int32_t Size, bool Required, std::string_view DefaultValue,
                                   std::string_view MinValue, std::string_view MaxValue,
                                   std::string_view Description, TFieldCharCase CharCase,
                                   uint8_t Compression);
};

}  // namespace peldan
