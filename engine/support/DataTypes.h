#pragma once
// Engine data types: type and sub-type codes, value sizes and layouts, and the locale-free
// literal text forms in which the engine writes and reads values.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/support/FormatSettings.h"

namespace peldan {

// Type codes (one byte).
constexpr int dtNull = 0;
constexpr int dtString = 1;
constexpr int dtDate = 2;
constexpr int dtBlob = 3;
constexpr int dtBoolean = 4;
constexpr int dtSmallInt = 5;
constexpr int dtInteger = 6;
constexpr int dtFloat = 7;
constexpr int dtBcd = 8;
constexpr int dtBytes = 9;
constexpr int dtTime = 10;
constexpr int dtTimestamp = 11;
constexpr int dtWord = 12;
constexpr int dtVarBytes = 15;
constexpr int dtLargeInt = 18;
constexpr int dtLastCode = 23;

// Sub-type codes (0 = plain).
constexpr int stFixedChar = 31;
constexpr int stWideChar = 32;
constexpr int stGuid = 50;
constexpr int stMemo = 22;
constexpr int stGraphic = 26;
constexpr int stAutoInc = 29;
constexpr int stCurrency = 21;

// The name printed in type errors ("NULL", "String", ...); empty for codes without values.
std::string_view DataTypeName(int type) noexcept;
// Bytes of a value of the type with its default declared size (513 for strings, bytes and
// BLOBs: 512 characters and the terminating zero).
int DefaultDataTypeSize(int type, int subType) noexcept;
// Bytes of a value of a type whose size never varies (numbers, dates, times, Boolean, BCD); 0
// for the types sized by their declaration (strings, bytes, BLOBs).
int FixedDataTypeSize(int type) noexcept;

// The 34-byte packed decimal record as stored in records.
struct TBcd {
  uint8_t Precision;          // number of digits; 0 = no value
  uint8_t SignSpecialPlaces;  // bit 7 sign (1 = negative), bits 0-5 decimal places
  uint8_t Fraction[32];       // two digits a byte, high nibble first, most significant first
};
static_assert(sizeof(TBcd) == 34);

// A BLOB value inside an expression: length and the bytes. Wider than the 8 bytes it once
// was; it never goes into a file or frame as such.
struct TBlobValue {
  uint32_t Length;
  const uint8_t* Data;
};

// Stored value sizes of the fixed-size types.
static_assert(sizeof(int32_t) == 4 && sizeof(int16_t) == 2 && sizeof(uint16_t) == 2);
static_assert(sizeof(double) == 8 && sizeof(int64_t) == 8);

// The class library's conversion error; what() is the message with the text in it.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored Boolean word: any value above 1 counts as 1.
constexpr uint16_t NormalizeBooleanWord(uint16_t w) noexcept {
  return w > 1 ? 1 : w;
}
// The integer of a SmallInt, Integer, Word or LargeInt value; 0 for other types.
int64_t IntegerFromValue(int type, const void* value) noexcept;

// ---- literal forms (writers give at most 255 characters)

// Stored Date: day number with 0001-01-01 = 1. Stored Time: milliseconds since midnight.
// Stored Timestamp: milliseconds since 0001-01-01 00:00 counting that day as day 1.
std::string DateToLiteralText(int32_t date);
std::string TimeToLiteralText(int32_t time, bool hours24);
// Raises EConvertError for a value that is no timestamp (not a number, 0, outside 0001-9999):
// no text could read back as it.
std::string TimestampToLiteralText(double timestamp, bool hours24);
std::string BooleanToLiteralText(bool value);
// Raises EConvertError for an infinite value or one that is not a number: no reader takes them.
std::string FloatToLiteralText(double value);
std::string CurrencyToLiteralText(TCurrency value);

// Readers raise EConvertError with "'%s' is not a valid date" (time, date and time,
// boolean) and the text in place of %s.
int32_t LiteralTextToDate(std::string_view text);
int32_t LiteralTextToTime(std::string_view text);
double LiteralTextToTimestamp(std::string_view text);
bool LiteralTextToBoolean(std::string_view text);
double LiteralTextToFloat(std::string_view text);
TCurrency LiteralTextToCurrency(std::string_view text);

// Non-raising forms of the readers.
bool TryLiteralTextToDate(std::string_view text, int32_t& date) noexcept;
bool TryLiteralTextToTime(std::string_view text, int32_t& time) noexcept;
bool TryLiteralTextToTimestamp(std::string_view text, double& timestamp) noexcept;
bool TryLiteralTextToBoolean(std::string_view text, bool& value) noexcept;
bool TryLiteralTextToFloat(std::string_view text, double& value) noexcept;
bool TryLiteralTextToCurrency(std::string_view text, TCurrency& value) noexcept;

bool IsValidDateText(std::string_view text) noexcept;
bool IsValidTimeText(std::string_view text) noexcept;
bool IsValidTimestampText(std::string_view text) noexcept;
bool IsValidBooleanText(std::string_view text) noexcept;
bool IsValidFloatText(std::string_view text) noexcept;
bool IsValidCurrencyText(std::string_view text) noexcept;
bool IsValidIntegerText(std::string_view text) noexcept;
bool IsValidSmallIntText(std::string_view text) noexcept;
bool IsValidWordText(std::string_view text) noexcept;
bool IsValidLargeIntText(std::string_view text) noexcept;
// With the engine's format settings (short date format, long time format).
bool IsValidLocalDateText(std::string_view text) noexcept;
bool IsValidLocalTimeText(std::string_view text) noexcept;
bool IsValidLocalDateTimeText(std::string_view text) noexcept;

std::string IntegerToText(int32_t value);
// Raises EConvertError "'%s' is not a valid integer value".
int32_t TextToInteger(std::string_view text);
// General float text with the engine's decimal separator.
std::string FormatEngineFloat(long double value);

}  // namespace peldan
