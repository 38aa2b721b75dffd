#pragma once
// Raw byte fields of a fixed Size (Bytes and VarBytes alike hold Size bytes in the record).

#include "engine/components/Field.h"

namespace peldan {

class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* Owner) : TField(Owner) {
    SetDataType(TFieldType::ftBytes);
    TField::SetSize(16);
  }
  std::string_view ClassName() const override { return "TBytesField"; }
  int DataSize() const override { return Size(); }

 protected:
  std::string GetAsString() const override {
    auto B = GetAsBytes();
    return std::string(B.begin(), B.end());
  }
  void SetAsStringValue(std::string_view V) override {
    SetAsBytesValue(std::vector<uint8_t>(V.begin(), V.end()));
  }
  TVariant GetAsVariant() const override { return TVariant::FromBytes(GetAsBytes()); }
};

class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* Owner) : TBytesField(Owner) {
    SetDataType(TFieldType::ftVarBytes);
  }
  std::string_view ClassName() const override { return "TVarBytesField"; }
};

}  // namespace peldan
