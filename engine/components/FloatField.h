#pragma once
// Floating-point fields: a double in the record. TCurrencyField is the same double shown and
// set as a currency (four decimals).

#include "engine/components/Field.h"

namespace peldan {

class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* Owner) : TField(Owner) { SetDataType(TFieldType::ftFloat); }
  std::string_view ClassName() const override { return "TFloatField"; }
  int DataSize() const override { return 8; }

 protected:
  double GetAsFloat() const override;
  // Infinities and NaN are refused: they would not read back as numbers.
  void SetAsFloatValue(double V) override;
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t V) override { SetAsFloatValue(V); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t V) override { SetAsFloatValue(static_cast<double>(V)); }
  TCurrency GetAsCurrency() const override;
  void SetAsCurrencyValue(TCurrency V) override;
  TVariant GetAsVariant() const override { return TVariant(GetAsFloat()); }
  TDirectRead DirectReadFor(uint16_t Size) const override;
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* Owner) : TFloatField(Owner) {
    SetDataType(TFieldType::ftCurrency);
  }
  std::string_view ClassName() const override { return "TCurrencyField"; }

 protected:
  std::string GetAsString() const override;
  TVariant GetAsVariant() const override { return TVariant::FromCurrency(GetAsCurrency()); }
};

}  // namespace peldan
