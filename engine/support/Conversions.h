#pragma once
// Conversions of values between engine data types (restructuring, import and export, CAST,
// assignment) and between stored values and text in caller-given formats.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"

namespace peldan {

// Converts the value in buffer in place from the source type to the target type. bufferSize
// is the capacity of buffer; nothing is written past it. False when the pair is not
// supported or the value does not convert; the first target-size bytes are then zero.
// A value that does not fit the target (an integer out of the narrower type's range, a text
// longer than the target string) does not convert.
bool ConvertFieldValue(int sourceType, uint16_t sourceSize, int sourceScale, int targetType,
                       uint16_t targetSize, int targetScale, uint8_t* buffer,
                       size_t bufferSize) noexcept;

// Literal text in buffer (zero-terminated) replaced by the stored Date, Time or Timestamp
// value for types 2, 10 and 11; other types are left alone. False (buffer unchanged) when
// the text does not convert.
bool LiteralTextToStoredValue(uint8_t* buffer, size_t bufferSize, int type) noexcept;
// The same for text in the caller's formats.
bool TextToDateTimeValue(uint8_t* buffer, size_t bufferSize, int type, std::string_view dateFormat,
                         std::string_view timeFormat) noexcept;
// The stored Date, Time or Timestamp value replaced by zero-terminated text in the formats
// (date, time, or date, blank and time). False when the value or the text does not fit.
bool DateTimeValueToText(uint8_t* buffer, size_t bufferSize, int type, std::string_view dateFormat,
                         std::string_view timeFormat) noexcept;
// Text with the given decimal separator replaced by a Float (7) or a BCD with the given
// decimals (8). Other types are left alone.
bool TextToNumberValue(uint8_t* buffer, size_t bufferSize, int type, int decimals,
                       char separator) noexcept;
// A Float or BCD value replaced by its text with the given decimal separator.
bool NumberValueToText(uint8_t* buffer, size_t bufferSize, int type, char separator) noexcept;

// Readers in caller formats; they raise EConvertError with the date, time or date-and-time
// message.
TDateTime TextToDateWithFormat(std::string_view text, std::string_view format);
TDateTime TextToTimeWithFormat(std::string_view text, std::string_view format);
TDateTime TextToTimestampWithFormats(std::string_view text, std::string_view dateFormat,
                                     std::string_view timeFormat);
// Non-raising forms giving stored values.
bool TryTextToDateWithFormat(std::string_view text, std::string_view format, int32_t& date);
bool TryTextToTimeWithFormat(std::string_view text, std::string_view format, int32_t& time);
bool TryTextToTimestampWithFormats(std::string_view text, std::string_view dateFormat,
                                   std::string_view timeFormat, TTimeStamp& ts);

// Numbers with a caller-given decimal separator; readers raise EConvertError.
double TextToFloatWithSeparator(std::string_view text, char separator);
TCurrency TextToCurrencyWithSeparator(std::string_view text, char separator);
std::string FloatToTextWithSeparator(double value, char separator);
std::string CurrencyToTextWithSeparator(TCurrency value, char separator);

}  // namespace peldan
