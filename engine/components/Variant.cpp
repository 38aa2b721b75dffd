/*
 * Holds the conversions and the equality test of a variant whose value sits in one of four stores
 * picked by its kind code: an integer, a double, a text or an item list. The factories build a
 * value through a constructor and then relabel its kind, so the store must already suit the new
 * kind. The readers take the store that fits and raise one of two errors. ChangeType is built on
 * the readers and the factories, with a range check where the target is narrower, and equality
 * uses the readers when the two kinds differ.
 */
#include "engine/components/Variant.h"

#include <cmath>
#include <limits>

#include "engine/components/Messages.h"
#include "engine/support/Conversions.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

// For a kind that can convert but whose value does not fit, such as the text "abc" as a number.
// CastFailed is for a kind that has no conversion at all. The second error derives from the first,
// so catching EVariantError covers both.
[[noreturn]] void ConvertFailed() {
  throw EVariantError(std::string(SInvalidVarCast));
}
[[noreturn]] void CastFailed() {
  throw EVariantTypeCastError(std::string(SInvalidCast));
}

bool IsIntegerKind(uint16_t T) {
  switch (T) {
    case varSmallint:
    case varInteger:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

// The kinds held in FDouble. Currency is missing on purpose: it is a scaled integer in FInt, and
// reading FDouble for it would give 0.
bool IsFloatKind(uint16_t T) {
  return T == varSingle || T == varDouble || T == varDate;
}

// A double with no fraction inside the int64 range, else the conversion error.
int64_t ExactInt64(double D) {
  // The finite test comes first so that NaN and infinities stop here. The upper bound is excluded
  // because 2^63 is a double but not an int64, while -2^63 is both. The cast below would be
  // undefined outside these bounds.
  if (!std::isfinite(D) || D != std::trunc(D) || D < -9223372036854775808.0 ||
      D >= 9223372036854775808.0)
    ConvertFailed();
  return static_cast<int64_t>(D);
}

// Puts V into the asked integer kind or raises when it lies outside that kind's range: 255 becomes
// a varByte, while 256 and -1 raise. The default branch needs no check, as it keeps the full
// int64.
TVariant MakeInt(uint16_t Type, int64_t V) {
  TVariant R;
  switch (Type) {
    case varSmallint:
      if (V < INT16_MIN || V > INT16_MAX) ConvertFailed();
      return TVariant::FromSmallint(static_cast<int16_t>(V));
    case varInteger:
      if (V < INT32_MIN || V > INT32_MAX) ConvertFailed();
      return TVariant(static_cast<int32_t>(V));
    case varByte:
      if (V < 0 || V > UINT8_MAX) ConvertFailed();
      return TVariant::FromByte(static_cast<uint8_t>(V));
    case varWord:
      if (V < 0 || V > UINT16_MAX) ConvertFailed();
      return TVariant::FromWord(static_cast<uint16_t>(V));
    case varLongWord:
      if (V < 0 || V > UINT32_MAX) ConvertFailed();
      return TVariant::FromLongWord(static_cast<uint32_t>(V));
    default:
      return TVariant(V);
  }
}

}  // namespace

TVariant TVariant::Null() {
  return Retyped(TVariant(), varNull);
}
TVariant TVariant::FromSmallint(int16_t V) {
  return Retyped(TVariant(static_cast<int32_t>(V)), varSmallint);
}
TVariant TVariant::FromByte(uint8_t V) {
  return Retyped(TVariant(static_cast<int32_t>(V)), varByte);
}
TVariant TVariant::FromWord(uint16_t V) {
  return Retyped(TVariant(static_cast<int32_t>(V)), varWord);
}
TVariant TVariant::FromLongWord(uint32_t V) {
  // Goes through int64 because the upper half of the range, such as 4294967295, does not fit the
  // int32 constructor.
  return Retyped(TVariant(static_cast<int64_t>(V)), varLongWord);
}
TVariant TVariant::FromSingle(float V) {
  return Retyped(TVariant(static_cast<double>(V)), varSingle);
}
TVariant TVariant::FromCurrency(TCurrency V) {
  return Retyped(TVariant(static_cast<int64_t>(V)), varCurrency);
}
TVariant TVariant::FromDate(TDateTime V) {
  return Retyped(TVariant(V), varDate);
}
TVariant TVariant::FromBytes(std::vector<uint8_t> V) {
  TVariant R;
  R.FType = varArray | varByte;
  // Bytes share the text store. The string keeps its own length, so zero bytes inside the array
  // survive.
  R.FText.assign(V.begin(), V.end());
  return R;
}
TVariant TVariant::FromArray(std::vector<TVariant> V) {
  TVariant R;
  R.FType = varArray | varVariant;
  R.FItems = std::make_unique<std::vector<TVariant>>(std::move(V));
  return R;
}

const std::vector<TVariant>& TVariant::NoItems() {
  // One shared empty list lets Items return a reference for values that hold no list.
  static const std::vector<TVariant> None;
  return None;
}

void TVariant::CopyHeld(const TVariant& Other) {
  // Copies the item list deeply, so the two variants never share items. FItems is left untouched
  // when Other has none, which suits the copy constructor, where it is still null.
  FText = Other.FText;
  if (Other.FItems) FItems = std::make_unique<std::vector<TVariant>>(*Other.FItems);
}

bool TVariant::IsNumeric() const {
  return IsIntegerKind(FType) || FType == varSingle || FType == varDouble || FType == varCurrency;
}

int64_t TVariant::ConvertToInt64() const {
  if (FType == varEmpty) return 0;
  if (IsIntegerKind(FType)) return FInt;
  if (FType == varBoolean) return FInt ? -1 : 0;  // the class library's True is -1
  if (IsFloatKind(FType)) return ExactInt64(FDouble);
  if (FType == varCurrency) {
    // Only whole amounts pass: 30000 is 3.0000 and gives 3, while 25000 is 2.5000 and raises.
    if (FInt % kCurrencyScale != 0) ConvertFailed();
    return FInt / kCurrencyScale;
  }
  if (FType == varString) {
    int64_t V = 0;
    // The integer reader goes first because a double cannot hold every int64: 9007199254740993
    // would lose its last digit on the way through the float reader.
    if (TryParseInt64(FText, V)) return V;
    double D = 0;
    if (TryTextToFloat(FText, D, EngineFormatSettings()->DecimalSeparator)) return ExactInt64(D);
    ConvertFailed();
  }
  CastFailed();
}

int32_t TVariant::AsInteger() const {
  int64_t V = AsInt64();
  if (V < INT32_MIN || V > INT32_MAX) ConvertFailed();
  return static_cast<int32_t>(V);
}

double TVariant::AsDouble() const {
  if (FType == varEmpty) return 0;
  if (IsIntegerKind(FType)) return static_cast<double>(FInt);
  if (FType == varBoolean) return FInt ? -1 : 0;
  if (IsFloatKind(FType)) return FDouble;
  if (FType == varCurrency) return static_cast<double>(FInt) / kCurrencyScale;
  if (FType == varString) {
    double D = 0;
    if (TryTextToFloat(FText, D, EngineFormatSettings()->DecimalSeparator)) return D;
    ConvertFailed();
  }
  CastFailed();
}

TCurrency TVariant::AsCurrency() const {
  if (FType == varEmpty) return 0;
  if (FType == varCurrency) return FInt;
  if (IsIntegerKind(FType) || FType == varBoolean) {
    int64_t V = AsInt64();
    // Checked before multiplying, since signed overflow is undefined. With a scale of 10,000 the
    // largest whole amount is 922337203685477.
    if (V > INT64_MAX / kCurrencyScale || V < INT64_MIN / kCurrencyScale) ConvertFailed();
    return V * kCurrencyScale;
  }
  if (IsFloatKind(FType)) {
    // The scaled product is rounded to a whole number of ten-thousandths, so 1.23456 is stored as
    // 12346. The range test must stand before the cast.
    long double S = std::nearbyint(static_cast<long double>(FDouble) * kCurrencyScale);
    if (!std::isfinite(S) || S < -9.2233720368547758e18L || S >= 9.2233720368547758e18L)
      ConvertFailed();
    return static_cast<TCurrency>(S);
  }
  if (FType == varString) {
    TCurrency C = 0;
    if (TryTextToCurrency(FText, C, EngineFormatSettings()->DecimalSeparator)) return C;
    ConvertFailed();
  }
  CastFailed();
}

bool TVariant::AsBoolean() const {
  if (FType == varEmpty) return false;
  // These kinds share FInt, so currency needs no scaling here: 0.0001 is stored as 1 and counts as
  // True.
  if (FType == varBoolean || IsIntegerKind(FType) || FType == varCurrency) return FInt != 0;
  if (IsFloatKind(FType)) return FDouble != 0;
  if (FType == varString) {
    bool B = false;
    if (TryLiteralTextToBoolean(FText, B)) return B;
    int64_t V = 0;
    if (TryParseInt64(FText, V)) return V != 0;
    ConvertFailed();
  }
  CastFailed();
}

std::string TVariant::AsString() const {
  const auto Settings = EngineFormatSettings();
  const TFormatSettings& FS = *Settings;
  switch (FType) {
    case varEmpty:
      return {};
    case varBoolean:
      return FInt ? "True" : "False";
    case varSingle:
    case varDouble:
      return FloatToText(FDouble, FS.DecimalSeparator);
    case varCurrency:
      return CurrencyToText(FInt, FS.DecimalSeparator);
    case varDate: {
      TTimeStamp TS;
      if (!TryDateTimeToTimeStamp(FDouble, TS)) ConvertFailed();
      return FormatDateTime("c", TS, FS);
    }
    case varString:
      return FText;
    default:
      // The integer kinds are told apart here, not by case labels; null and arrays also arrive
      // here and raise.
      if (IsIntegerKind(FType)) return std::to_string(FInt);
      CastFailed();
  }
}

TDateTime TVariant::AsDateTime() const {
  if (FType == varDate) return FDouble;
  if (FType == varString) {
    const auto Settings = EngineFormatSettings();
    const TFormatSettings& FS = *Settings;
    TTimeStamp TS;
    // Tries the fullest form first: date with time, then a date alone at midnight, then a time
    // alone. A lone time becomes a fraction of a day, so noon gives 0.5. Kinds other than date and
    // text are read as a number of days.
    if (TryTextToTimestampWithFormats(FText, FS.ShortDateFormat, FS.LongTimeFormat, TS))
      return TimeStampToDateTime(TS);
    int32_t D = 0;
    if (TryTextToDateWithFormat(FText, FS.ShortDateFormat, D))
      return TimeStampToDateTime(TTimeStamp{D, 0});
    int32_t T = 0;
    if (TryTextToTimeWithFormat(FText, FS.LongTimeFormat, T))
      return static_cast<double>(T) / kMSecsPerDay;
    ConvertFailed();
  }
  return AsDouble();
}

std::vector<uint8_t> TVariant::AsBytes() const {
  if (FType == (varArray | varByte) || FType == varString)
    return std::vector<uint8_t>(FText.begin(), FText.end());
  if (FType == varEmpty) return {};
  CastFailed();
}

// The order of the first tests matters: an equal kind is copied as it is, arrays included, and
// null may still become empty before it is refused for other kinds.
TVariant TVariant::ChangeType(uint16_t Type) const {
  if (Type == FType) return *this;
  if (Type == varEmpty) return TVariant();
  if (Type == varNull) return Null();
  if (FType == varNull) CastFailed();
  switch (Type) {
    case varSmallint:
    case varInteger:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return MakeInt(Type, AsInt64());
    case varSingle: {
      double D = AsDouble();
      // Narrowing a finite double beyond the float range is undefined, so 1e39 raises. Infinities
      // and NaN have float forms and pass.
      if (std::isfinite(D) && std::fabs(D) > std::numeric_limits<float>::max()) ConvertFailed();
      return FromSingle(static_cast<float>(D));
    }
    case varDouble:
      return TVariant(AsDouble());
    case varCurrency:
      return FromCurrency(AsCurrency());
    case varDate:
      return FromDate(AsDateTime());
    case varBoolean:
      return TVariant(AsBoolean());
    case varString:
      return TVariant(AsString());
    case varArray | varByte:
      return FromBytes(AsBytes());
    default:
      CastFailed();
  }
}

// Settles null, empty and arrays before any conversion. Empty therefore differs from 0 and "",
// although it reads as both.
bool TVariant::operator==(const TVariant& Other) const {
  if (FType == varNull || Other.FType == varNull) return FType == Other.FType;
  if (FType == varEmpty || Other.FType == varEmpty) return FType == Other.FType;
  if (IsArray() || Other.IsArray())
    return FType == Other.FType && FText == Other.FText && Items() == Other.Items();
  if (FType == varString && Other.FType == varString) return FText == Other.FText;
  // Integers compare as int64 because doubles would make 9007199254740992 and 9007199254740993
  // equal.
  if (IsIntegerKind(FType) && IsIntegerKind(Other.FType)) return FInt == Other.FInt;
  // Compares truth values, so True equals 5. A text that reads as no Boolean makes the two unequal
  // instead of raising.
  if (FType == varBoolean || Other.FType == varBoolean) {
    try {
      return AsBoolean() == Other.AsBoolean();
    } catch (const EVariantError&) {
      return false;
    }
  }
  try {
    // A text meets another kind as text, not as a number: the text "007" differs from the integer
    // 7, whose text is "7".
    if (FType == varString || Other.FType == varString) return AsString() == Other.AsString();
    return AsDouble() == Other.AsDouble();
  } catch (const EVariantError&) {
    return false;
  }
}

}  // namespace peldan
