/*
 * Moves a packed-decimal value in and out of the record with currency, an integer count of
 * ten-thousandths, as the hub. Getters read the record through GetAsCurrency, and setters check
 * their range, scale, and end in SetAsCurrencyValue. A null field therefore reads as 0 in the
 * numeric getters and as empty text.
 */
#include "engine/components/BCDField.h"

#include <cmath>

#include "engine/support/DataTypes.h"
#include "engine/support/Keys.h"

namespace peldan {

TBCDField::TBCDField(TComponent* Owner) : TField(Owner) {
  SetDataType(TFieldType::ftBCD);
  TField::SetSize(4);
}

TCurrency TBCDField::GetAsCurrency() const {
  TBcd B{};
  return GetData(&B) ? BcdToCurrency(B) : 0;
}

void TBCDField::SetAsCurrencyValue(TCurrency V) {
  TBcd B{};
  // Size is clamped to 0 .. 32 decimals before the conversion.
  CurrencyToBcd(Size() < 0 ? 0 : (Size() > 32 ? 32 : Size()), B, V);
  SetData(&B);
}

void TBCDField::SetAsFloatValue(double V) {
  // Scaling comes before the range test, since the limit applies to the scaled integer: 1.5
  // becomes 15000.
  long double S = std::nearbyint(static_cast<long double>(V) * kCurrencyScale);
  if (!std::isfinite(V) || S < -9.2233720368547758e18L || S >= 9.2233720368547758e18L)
    RangeError(FloatToText(V, EngineFormatSettings()->DecimalSeparator));
  SetAsCurrencyValue(static_cast<TCurrency>(S));
}

std::string TBCDField::GetAsString() const {
  return IsNull() ? std::string()
                  : CurrencyToText(GetAsCurrency(), EngineFormatSettings()->DecimalSeparator);
}

void TBCDField::SetAsStringValue(std::string_view V) {
  if (V.find_first_not_of(' ') == std::string_view::npos) {
    Clear();
    return;
  }
  TCurrency C = 0;
  if (!TryTextToCurrency(V, C, EngineFormatSettings()->DecimalSeparator)) {
    double D = 0;
    // Text that parses as a float but not as currency is reported as out of range; other text is
    // an invalid value.
    if (TryTextToFloat(V, D, EngineFormatSettings()->DecimalSeparator)) RangeError(V);
    InvalidValue(V);
  }
  SetAsCurrencyValue(C);
}

int32_t TBCDField::GetAsInteger() const {
  int64_t V = GetAsLargeInt();
  if (V < INT32_MIN || V > INT32_MAX) RangeError(std::to_string(V));
  return static_cast<int32_t>(V);
}

int64_t TBCDField::GetAsLargeInt() const {
  TCurrency C = GetAsCurrency();
  int64_t Q = C / kCurrencyScale, R = C % kCurrencyScale;
  // Halves round to the even integer: 2.5 gives Q = 2, R = 5000 and stays 2, while 3.5 has an odd
  // Q and becomes 4.
  if (R > 5000 || (R == 5000 && (Q & 1))) ++Q;
  if (R < -5000 || (R == -5000 && (Q & 1))) --Q;
  return Q;
}

void TBCDField::SetAsLargeIntValue(int64_t V) {
  // Tested by division, because the multiplication below could itself overflow.
  if (V > INT64_MAX / kCurrencyScale || V < INT64_MIN / kCurrencyScale)
    RangeError(std::to_string(V));
  SetAsCurrencyValue(V * kCurrencyScale);
}

}  // namespace peldan
