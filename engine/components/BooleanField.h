#pragma once
// A Boolean field: a 16-bit 0 or 1 in the record ("True" / "False" as text).

#include "engine/components/Field.h"

namespace peldan {

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* Owner) : TField(Owner) { SetDataType(TFieldType::ftBoolean); }
  std::string_view ClassName() const override { return "TBooleanField"; }
  int DataSize() const override { return 2; }

 protected:
  bool GetAsBoolean() const override;
  void SetAsBooleanValue(bool V) override;
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  TVariant GetAsVariant() const override { return TVariant(GetAsBoolean()); }
  void SetAsVariantValue(const TVariant& V) override { SetAsBooleanValue(V.AsBoolean()); }
};

}  // namespace peldan
