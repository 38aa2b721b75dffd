#pragma once
// Index key bytes (unsigned byte order equals value order), the byte helpers of key
// compression, and the engine's numeric helpers: rounding, truncation, currency and BCD,
// wrapped counters and the byte scrambler.

#include <cstddef>
#include <cstdint>

#include "engine/support/DataTypes.h"

namespace peldan {

// ---- key bytes (big-endian; signed values with the top bit inverted)

void EncodeIntegerKey(int32_t value, uint8_t* out) noexcept;   // 4 bytes
void EncodeSmallIntKey(int16_t value, uint8_t* out) noexcept;  // 2 bytes
void EncodeWordKey(uint16_t value, uint8_t* out) noexcept;     // 2 bytes
void EncodeLargeIntKey(int64_t value, uint8_t* out) noexcept;  // 8 bytes
void EncodeBcdKey(TCurrency value, uint8_t* out) noexcept;     // 8 bytes
// Non-negative values (and -0.0) with the sign bit set, negative ones and NaN inverted.
void EncodeFloatKey(double value, uint8_t* out) noexcept;  // 8 bytes

// -1, 0 or 1 over length bytes, reversed when descending; an absent a gives 1.
int CompareBytes(const void* a, const void* b, uint16_t length, bool descending = false) noexcept;
// Shared leading bytes, at most length and at most 254.
size_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t length) noexcept;
// Zero bytes counted backwards from last, at most length and at most 254.
size_t TrailingZeroCount(const uint8_t* last, size_t length) noexcept;
void ClearBytes(void* buffer, uint8_t count) noexcept;

// ---- counters and integer helpers

// value + 1, but 2147483647 is followed by 1.
constexpr int32_t IncrementWrapped(int32_t value) noexcept {
  return value == INT32_MAX ? 1 : value + 1;
}
// Minus the value; the lowest value stays itself (two's complement, no overflow).
constexpr int32_t NegateInteger(int32_t value) noexcept {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}
constexpr int32_t MaxInteger(int32_t a, int32_t b) noexcept {
  return a > b ? a : b;
}
constexpr int32_t MinInteger(int32_t a, int32_t b) noexcept {
  return a < b ? a : b;
}
constexpr int64_t MaxLargeInt(int64_t a, int64_t b) noexcept {
  return a > b ? a : b;
}
constexpr int64_t MinLargeInt(int64_t a, int64_t b) noexcept {
  return a < b ? a : b;
}
constexpr uint16_t MaxWord(uint16_t a, uint16_t b) noexcept {
  return a > b ? a : b;
}
constexpr uint16_t MinWord(uint16_t a, uint16_t b) noexcept {
  return a < b ? a : b;
}
constexpr int16_t MaxSmallInt(int16_t a, int16_t b) noexcept {
  return a > b ? a : b;
}
constexpr int16_t MinSmallInt(int16_t a, int16_t b) noexcept {
  return a < b ? a : b;
}
constexpr uint8_t MaxByte(uint8_t a, uint8_t b) noexcept {
  return a > b ? a : b;
}
constexpr TCurrency MaxCurrency(TCurrency a, TCurrency b) noexcept {
  return a > b ? a : b;
}
constexpr TCurrency MinCurrency(TCurrency a, TCurrency b) noexcept {
  return a < b ? a : b;
}
constexpr long double MaxFloat(long double a, long double b) noexcept {
  return a > b ? a : b;
}
constexpr long double MinFloat(long double a, long double b) noexcept {
  return a < b ? a : b;
}

// ---- rounding and truncation

// Halves away from zero; decimals above 20 count as 20 (below -20 as -20). Zero or NaN gives 0.
long double RoundFloat(int decimals, long double value) noexcept;
// Toward zero; same limits.
long double TruncateFloat(int decimals, long double value) noexcept;
// Decimals 0..4 (more act as 4, fewer as 0). Rounding saturates at the currency range.
TCurrency RoundCurrency(int decimals, TCurrency value) noexcept;
TCurrency TruncateCurrency(int decimals, TCurrency value) noexcept;
// Exponent 0..255 (outside counts as the nearer end) by repeated multiplication.
long double FloatPower(int exponent, long double base) noexcept;
// Each step rounded to four decimals (halves to even); saturates at the currency range.
TCurrency CurrencyPower(int exponent, TCurrency base) noexcept;
constexpr TCurrency CurrencyIntPart(TCurrency value) noexcept {
  return value / 10000 * 10000;
}

// ---- BCD and currency

// Precision 32 with the given decimals (rounded half away from zero below four; at most 32,
// what the record's digits can hold).
void CurrencyToBcd(int decimals, TBcd& bcd, TCurrency value) noexcept;
// False for a record that does not hold a currency value (bad digits, out of range).
bool TryBcdToCurrency(const TBcd& bcd, TCurrency& value) noexcept;
// 0 for an empty or unreadable record.
TCurrency BcdToCurrency(const TBcd& bcd) noexcept;
// Older tables stored numbers whose last digit tells how many of the others are decimals:
// 123452 is 123.45. False when the value does not fit a currency.
bool TryScaledIntegerToCurrency(int64_t value, TCurrency& result) noexcept;
TCurrency ScaledIntegerToCurrency(int64_t value) noexcept;

// ---- scrambler

// Reversible: applying it twice with the same seeds restores the bytes.
void ScrambleBuffer(uint8_t* buffer, uint16_t count, uint8_t lowSeed, uint8_t highSeed) noexcept;

}  // namespace peldan
