/*
 * Converts between a whole number stored in 2, 4 or 8 bytes and the text, integer, float, currency
 * and variant forms that callers use. Reads widen the stored bytes to 64 bits in ReadValue, except
 * that GetAsInteger takes 2- and 4-byte values directly. Writes check the value against FMin and
 * FMax in SetAsLargeIntValue or in the short paths of SetAsIntegerValue, and blank text clears the
 * field instead. A null reads as empty text or as zero, so these getters alone can't tell a null
 * from a stored 0.
 */
#include "engine/components/IntegerField.h"

#include <cmath>
#include <cstring>
#include <typeinfo>

#include "engine/support/FormatSettings.h"

namespace peldan {

TIntegerField::TIntegerField(TComponent* Owner, TFieldType Type, int Bytes, bool Unsigned)
    : TField(Owner), FBytes(Bytes), FUnsigned(Unsigned) {
  SetDataType(Type);
  switch (Bytes) {
    case 2:
      FMin = Unsigned ? 0 : INT16_MIN;
      FMax = Unsigned ? UINT16_MAX : INT16_MAX;
      break;
    case 4:
      FMin = INT32_MIN;
      FMax = INT32_MAX;
      break;
    default:
      FMin = INT64_MIN;
      FMax = INT64_MAX;
  }
}

TField::TDirectRead TIntegerField::DirectReadFor(uint16_t Size) const {
  // Only the library's own classes: a subclass may read its numbers otherwise.
  const std::type_info& T = typeid(*this);
  if (T != typeid(TIntegerField) && T != typeid(TSmallintField) && T != typeid(TWordField) &&
      T != typeid(TAutoIncField))
    return TDirectRead::None;
  // The direct read is offered only when the caller's slot size equals the stored width; 8-byte
  // fields get None even when the sizes match.
  if (int(Size) != FBytes) return TDirectRead::None;
  if (FBytes == 4) return TDirectRead::Int32;
  if (FBytes == 2) return FUnsigned ? TDirectRead::Word : TDirectRead::Int16;
  return TDirectRead::None;
}

bool TIntegerField::ReadValue(int64_t& V) const {
  uint8_t B[8] = {};
  if (!GetData(B)) return false;
  if (FBytes == 2) {
    uint16_t W;
    std::memcpy(&W, B, 2);
    // The same two bytes give different numbers: FFFF hex is 65535 in an unsigned field and -1 in
    // a signed one.
    V = FUnsigned ? int64_t(W) : int64_t(int16_t(W));
  } else if (FBytes == 4) {
    int32_t I;
    std::memcpy(&I, B, 4);
    V = I;
  } else {
    std::memcpy(&V, B, 8);
  }
  return true;
}

std::string TIntegerField::GetAsString() const {
  int64_t V = 0;
  return ReadValue(V) ? std::to_string(V) : std::string();
}

void TIntegerField::SetAsStringValue(std::string_view V) {
  size_t B = V.find_first_not_of(' ');
  size_t E = V.find_last_not_of(' ');
  // Only spaces are trimmed, so " 42 " is parsed as "42", while text of nothing but spaces becomes
  // empty and clears the field.
  std::string_view T = B == std::string_view::npos ? std::string_view() : V.substr(B, E - B + 1);
  if (T.empty()) {
    Clear();
    return;
  }
  int64_t I = 0;
  if (!TryParseInt64(T, I)) {
    // A number that does not fit at all is out of range, not malformed.
    double D = 0;
    // The limit sits just under 2^63, about 9.223e18. "99999999999999999999" is therefore reported
    // as out of range, while "abc" goes on to InvalidValue.
    if (TryTextToFloat(T, D, '.') && std::fabs(D) >= 9.2e18) RangeError(T);
    InvalidValue(V);
  }
  SetAsLargeIntValue(I);
}

int32_t TIntegerField::GetAsInteger() const {
  // The common widths straight into their own type, as every row read asks for them.
  if (FBytes == 4) {
    int32_t I = 0;
    return GetData(&I) ? I : 0;
  }
  if (FBytes == 2) {
    uint16_t W = 0;
    if (!GetData(&W)) return 0;
    return FUnsigned ? int32_t(W) : int32_t(int16_t(W));
  }
  int64_t V = 0;
  if (!ReadValue(V)) V = 0;
  // Reached only by widths other than 2 and 4, whose values may not fit the 32-bit result.
  if (V < INT32_MIN || V > INT32_MAX) RangeError(std::to_string(V));
  return static_cast<int32_t>(V);
}

int64_t TIntegerField::GetAsLargeInt() const {
  int64_t V = 0;
  return ReadValue(V) ? V : 0;
}

[[gnu::hot]] void TIntegerField::SetAsIntegerValue(int32_t V) {
  // The common widths straight from their own type, as every row written gives them.
  if (FBytes == 4 && V >= FMin && V <= FMax) {
    if (!WriteSlot(&V, 4)) SetData(&V);
    return;
  }
  if (FBytes == 2 && V >= FMin && V <= FMax) {
    const uint16_t W = static_cast<uint16_t>(V);
    if (!WriteSlot(&W, 2)) SetData(&W);
    return;
  }
  // A value outside the range of a short width also lands here, so that the range error is raised
  // in one place.
  SetAsLargeIntValue(V);
}

void TIntegerField::SetAsLargeIntValue(int64_t V) {
  if (V < FMin || V > FMax) RangeError(std::to_string(V));
  uint8_t B[8] = {};
  if (FBytes == 2) {
    uint16_t W = static_cast<uint16_t>(V);
    std::memcpy(B, &W, 2);
  } else if (FBytes == 4) {
    int32_t I = static_cast<int32_t>(V);
    std::memcpy(B, &I, 4);
  } else {
    std::memcpy(B, &V, 8);
  }
  if (!WriteSlot(B, uint16_t(FBytes))) SetData(B);
}

void TIntegerField::SetAsFloatValue(double V) {
  // Rounded half to even, as the class library rounds.
  double R = std::nearbyint(V);
  // For an 8-byte field double(FMax) rounds up to 2^63, so the last comparison alone would let
  // exactly 2^63 through to a cast that cannot hold it. NaN and infinities fail the isfinite test.
  if (!std::isfinite(R) || R < double(FMin) || R >= 9223372036854775808.0 || R > double(FMax))
    RangeError(FloatToText(V, EngineFormatSettings()->DecimalSeparator));
  SetAsLargeIntValue(static_cast<int64_t>(R));
}

TCurrency TIntegerField::GetAsCurrency() const {
  int64_t V = GetAsLargeInt();
  // Dividing the limits instead of multiplying V finds the overflow before it can happen.
  if (V > INT64_MAX / kCurrencyScale || V < INT64_MIN / kCurrencyScale)
    RangeError(std::to_string(V));
  return V * kCurrencyScale;
}

void TIntegerField::SetAsCurrencyValue(TCurrency V) {
  // Half to even on the whole number, without going through a double.
  int64_t Q = V / kCurrencyScale, R = V % kCurrencyScale;
  // With 10000 units to one, 25000 gives Q 2 and R 5000 and stays 2, as Q is even; 35000 gives Q 3
  // and becomes 4. Division truncates toward zero, so negative amounts have a negative R and are
  // handled by the next line.
  if (R > 5000 || (R == 5000 && (Q & 1))) ++Q;
  if (R < -5000 || (R == -5000 && (Q & 1))) --Q;
  SetAsLargeIntValue(Q);
}

TVariant TIntegerField::GetAsVariant() const {
  int64_t V = GetAsLargeInt();
  switch (DataType()) {
    case TFieldType::ftSmallint:
      return TVariant::FromSmallint(static_cast<int16_t>(V));
    case TFieldType::ftWord:
      return TVariant::FromWord(static_cast<uint16_t>(V));
    case TFieldType::ftLargeint:
      return TVariant(V);
    default:
      return TVariant(static_cast<int32_t>(V));
  }
}

}  // namespace peldan
