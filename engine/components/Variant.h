#pragma once
// The class library's variant: a value of one of a small set of kinds that converts between
// them. Texts are UTF-8. A conversion gives the exact value or raises; nothing is silently
// rounded into another number.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"
#include "engine/support/FormatSettings.h"

namespace peldan {

// Kind codes as the class library numbers them (they reach form files and parameters).
enum TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varString = 0x0100,
  varArray = 0x2000,
};

// A value that does not convert to the asked kind ("バリアント型の変換が正しくありません"); a
// conversion error like the text readers' ones.
class EVariantError : public EConvertError {
 public:
  using EConvertError::EConvertError;
};
// A kind that cannot become the other at all, such as null or an array as a number
// ("型変換が正しくありません").
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};

class TVariant {
 public:
  TVariant() = default;
  static TVariant Null();
  static TVariant FromSmallint(int16_t V);
  static TVariant FromByte(uint8_t V);
  static TVariant FromWord(uint16_t V);
  static TVariant FromLongWord(uint32_t V);
  static TVariant FromSingle(float V);
  static TVariant FromCurrency(TCurrency V);  // scaled by 10,000
  static TVariant FromDate(TDateTime V);
  static TVariant FromBytes(std::vector<uint8_t> V);   // varArray | varByte
  static TVariant FromArray(std::vector<TVariant> V);  // varArray | varVariant

  // A number copies no text and no item list: a search's key values are numbers.
  TVariant(const TVariant& Other) : FType(Other.FType), FInt(Other.FInt), FDouble(Other.FDouble) {
    if (!Other.FText.empty() || Other.FItems) CopyHeld(Other);
  }
  TVariant(TVariant&&) noexcept = default;
  TVariant& operator=(const TVariant& Other) {
    if (this != &Other) *this = TVariant(Other);
    return *this;
  }
  TVariant& operator=(TVariant&&) noexcept = default;
  ~TVariant() = default;

  TVariant(int32_t V) : FType(varInteger), FInt(V) {}
  TVariant(int64_t V) : FType(varInt64), FInt(V) {}
  TVariant(double V) : FType(varDouble), FDouble(V) {}
  TVariant(bool V) : FType(varBoolean), FInt(V ? 1 : 0) {}
  TVariant(std::string V) : FType(varString), FText(std::move(V)) {}
  TVariant(const char* V) : FType(varString), FText(V) {}
  TVariant(std::string_view V) : FType(varString), FText(V) {}

  uint16_t VarType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsEmptyOrNull() const { return FType == varEmpty || FType == varNull; }
  bool IsArray() const { return (FType & varArray) != 0; }
  bool IsNumeric() const;

  // Empty reads as 0, False or ""; null and arrays raise EVariantTypeCastError.
  int32_t AsInteger() const;
  int64_t AsInt64() const {
    // Inline for a whole number: every search by a numeric key asks.
    if (FType == varInteger || FType == varInt64 || FType == varSmallint) return FInt;
    return ConvertToInt64();
  }
  double AsDouble() const;
  TCurrency AsCurrency() const;
  bool AsBoolean() const;
  std::string AsString() const;
  TDateTime AsDateTime() const;
  // The bytes of a byte array, or of a text.
  std::vector<uint8_t> AsBytes() const;
  const std::vector<TVariant>& Items() const { return FItems ? *FItems : NoItems(); }

  // The same value as another kind (varEmpty and varNull included).
  TVariant ChangeType(uint16_t Type) const;

  // Same kind family and equal value; null equals only null.
  bool operator==(const TVariant& Other) const;

 private:
  // The same stored value under another kind.
  static TVariant Retyped(TVariant V, uint16_t Type) {
    V.FType = Type;
    return V;
  }

  uint16_t FType = varEmpty;
  int64_t FInt = 0;    // integers, Boolean, currency
  double FDouble = 0;  // single, double, date
  std::string FText;   // string; bytes of a byte array
  // The items of a variant array, held apart: every other value is smaller for it, and its
  // copies and its end cost a check.
  std::unique_ptr<std::vector<TVariant>> FItems;
  static const std::vector<TVariant>& NoItems();
  int64_t ConvertToInt64() const;
  // The text and the items of Other, apart from the copy's inline part.
  void CopyHeld(const TVariant& Other);
};

}  // namespace peldan
