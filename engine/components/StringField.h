#pragma once
// A text field: CP932 in the record, at most Size bytes and a terminating zero; UTF-8 at the
// accessors. A write is cut to Size bytes on a character boundary; a character CP932 lacks
// is refused, never replaced.

#include "engine/components/Field.h"

namespace peldan {

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* Owner);
  std::string_view ClassName() const override { return "TStringField"; }
  int DataSize() const override;
  // The kinds of text field share this class: fixed characters, wide strings, GUIDs.
  void SetTextType(TFieldType Type) { SetDataType(Type); }

 protected:
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t V) override { SetAsStringValue(std::to_string(V)); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t V) override { SetAsStringValue(std::to_string(V)); }
  double GetAsFloat() const override;
  void SetAsFloatValue(double V) override;
  bool GetAsBoolean() const override;
  void SetAsBooleanValue(bool V) override { SetAsStringValue(V ? "True" : "False"); }
  TVariant GetAsVariant() const override { return TVariant(GetAsString()); }
};

}  // namespace peldan
