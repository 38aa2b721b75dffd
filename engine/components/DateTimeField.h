#pragma once
// Date and time fields. The record holds the engine's time-stamp forms: Date a 32-bit day
// number (0001-01-01 = day 1), Time 32-bit milliseconds since midnight, DateTime a double of
// milliseconds from 0001-01-01. The accessors speak date-times (days since 1899-12-30).

#include "engine/components/Field.h"

namespace peldan {

class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* Owner) : TField(Owner) {
    SetDataType(TFieldType::ftDateTime);
  }
  std::string_view ClassName() const override { return "TDateTimeField"; }
  int DataSize() const override { return DataType() == TFieldType::ftDateTime ? 8 : 4; }

 protected:
  TDateTime GetAsDateTime() const override;
  // Outside 0001-01-01 .. 9999-12-31 raises the range error.
  void SetAsDateTimeValue(TDateTime V) override;
  double GetAsFloat() const override { return GetAsDateTime(); }
  void SetAsFloatValue(double V) override { SetAsDateTimeValue(V); }
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  TVariant GetAsVariant() const override { return TVariant::FromDate(GetAsDateTime()); }
  TDirectRead DirectReadFor(uint16_t Size) const override;
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* Owner) : TDateTimeField(Owner) {
    SetDataType(TFieldType::ftDate);
  }
  std::string_view ClassName() const override { return "TDateField"; }
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* Owner) : TDateTimeField(Owner) {
    SetDataType(TFieldType::ftTime);
  }
  std::string_view ClassName() const override { return "TTimeField"; }
};

}  // namespace peldan
