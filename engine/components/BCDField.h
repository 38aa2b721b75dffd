#pragma once
// A packed-decimal field: the engine's 34-byte BCD record; Size is the number of decimals.
// Values cross as currency (four decimals).

#include "engine/components/Field.h"

namespace peldan {

class TBCDField : public TField {
 public:
  explicit TBCDField(TComponent* Owner);
  std::string_view ClassName() const override { return "TBCDField"; }
  int DataSize() const override { return 34; }

 protected:
  TCurrency GetAsCurrency() const override;
  void SetAsCurrencyValue(TCurrency V) override;
  double GetAsFloat() const override {
    return static_cast<double>(GetAsCurrency()) / kCurrencyScale;
  }
  void SetAsFloatValue(double V) override;
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t V) override { SetAsLargeIntValue(V); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t V) override;
  TVariant GetAsVariant() const override { return TVariant::FromCurrency(GetAsCurrency()); }
};

}  // namespace peldan
