/*
 * Converts between a stored double and the other value types. Writes of text, integers and
 * currency all pass through SetAsFloatValue, which holds the check for finite numbers; reads start
 * from GetAsFloat and raise a range error when the target type cannot hold the result.
 */
#include "engine/components/FloatField.h"

#include <cmath>
#include <typeinfo>

#include "engine/support/FormatSettings.h"

namespace peldan {

namespace {
char Sep() {
  return EngineFormatSettings()->DecimalSeparator;
}
}  // namespace

TField::TDirectRead TFloatField::DirectReadFor(uint16_t Size) const {
  // The currency field reads its double as this class does; a subclass may read otherwise.
  const std::type_info& T = typeid(*this);
  // The exact class is compared because a subclass could override GetAsFloat, which a direct read
  // would bypass.
  if ((T != typeid(TFloatField) && T != typeid(TCurrencyField)) || Size != 8)
    return TDirectRead::None;
  return TDirectRead::Double;
}

double TFloatField::GetAsFloat() const {
  double V = 0;
  return GetData(&V) ? V : 0;
}

[[gnu::hot]] void TFloatField::SetAsFloatValue(double V) {
  if (!std::isfinite(V)) RangeError(FloatToText(V, Sep()));
  // WriteSlot returns false with nothing written, for instance when the field has a handler;
  // SetData then does the full write.
  if (!WriteSlot(&V, 8)) SetData(&V);
}

std::string TFloatField::GetAsString() const {
  double V = 0;
  return GetData(&V) ? FloatToText(V, Sep()) : std::string();
}

void TFloatField::SetAsStringValue(std::string_view V) {
  // Empty or all-space text means null, not 0.
  if (V.find_first_not_of(' ') == std::string_view::npos) {
    Clear();
    return;
  }
  double D = 0;
  if (!TryTextToFloat(V, D, Sep())) InvalidValue(V);
  SetAsFloatValue(D);
}

int32_t TFloatField::GetAsInteger() const {
  int64_t V = GetAsLargeInt();
  // Checked after rounding: 2147483647.4 fits, 2147483647.6 does not.
  if (V < INT32_MIN || V > INT32_MAX) RangeError(std::to_string(V));
  return static_cast<int32_t>(V);
}

int64_t TFloatField::GetAsLargeInt() const {
  // In the default rounding mode halves go to the even number: 2.5 gives 2, 3.5 gives 4.
  double R = std::nearbyint(GetAsFloat());
  if (R < -9223372036854775808.0 || R >= 9223372036854775808.0) RangeError(FloatToText(R, Sep()));
  return static_cast<int64_t>(R);
}

TCurrency TFloatField::GetAsCurrency() const {
  // Rounds to four decimals: 12.34567 becomes 123457, which stands for 12.3457.
  long double S = std::nearbyint(static_cast<long double>(GetAsFloat()) * kCurrencyScale);
  if (S < -9.2233720368547758e18L || S >= 9.2233720368547758e18L)
    RangeError(FloatToText(GetAsFloat(), Sep()));
  return static_cast<TCurrency>(S);
}

void TFloatField::SetAsCurrencyValue(TCurrency V) {
  SetAsFloatValue(static_cast<double>(V) / kCurrencyScale);
}

std::string TCurrencyField::GetAsString() const {
  return IsNull() ? std::string() : CurrencyToText(GetAsCurrency(), Sep());
}

}  // namespace peldan
