/*
 * Turns integers, currency and doubles into fixed-width big-endian bytes whose unsigned order
 * follows the values, NaN aside, so CompareBytes can rank keys without knowing their type. The
 * rest is arithmetic on floats and currency, conversion between currency and packed decimal
 * records, and a byte scrambler. Currency is an integer count of ten-thousandths, and 128-bit
 * intermediates are used where a product or a rounding step could leave 64 bits. The functions
 * share no state, and the caller supplies buffers as wide as each encoder writes.
 */
#include "engine/support/Keys.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace peldan {

namespace {

void PutBigEndian(uint64_t v, int bytes, uint8_t* out) noexcept {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int64_t Pow10i(int n) noexcept {
  int64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

long double Pow10l(int n) noexcept {
  long double p = 1;
  for (int i = 0; i < n; ++i) p *= 10;  // exact up to 10^27
  return p;
}

int64_t Saturate(i128 v) noexcept {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// a / b rounded half to even, b > 0.
i128 DivideHalfEven(i128 a, i128 b) noexcept {
  // Rounding the magnitude and restoring the sign afterwards treats both signs alike: 25 / 10
  // gives 2, 35 / 10 gives 4, -25 / 10 gives -2.
  bool negative = a < 0;
  u128 m = negative ? static_cast<u128>(-a) : static_cast<u128>(a);
  u128 q = m / static_cast<u128>(b), r = m % static_cast<u128>(b);
  if (r * 2 > static_cast<u128>(b) || (r * 2 == static_cast<u128>(b) && (q & 1))) ++q;
  i128 s = static_cast<i128>(q);
  return negative ? -s : s;
}

}  // namespace

void EncodeIntegerKey(int32_t value, uint8_t* out) noexcept {
  // Inverting the top bit moves negatives below positives in unsigned order: -1 becomes 7FFFFFFF
  // and 0 becomes 80000000.
  PutBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, 4, out);
}

void EncodeSmallIntKey(int16_t value, uint8_t* out) noexcept {
  PutBigEndian(static_cast<uint16_t>(static_cast<uint16_t>(value) ^ 0x8000u), 2, out);
}

void EncodeWordKey(uint16_t value, uint8_t* out) noexcept {
  PutBigEndian(value, 2, out);
}

void EncodeLargeIntKey(int64_t value, uint8_t* out) noexcept {
  PutBigEndian(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, 8, out);
}

void EncodeBcdKey(TCurrency value, uint8_t* out) noexcept {
  EncodeLargeIntKey(value, out);
}

void EncodeFloatKey(double value, uint8_t* out) noexcept {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // The bits of positive doubles already grow with the value, so setting the sign bit lifts them
  // above all negatives. Negative bits grow with the magnitude and must be inverted: 1.0 starts
  // with BF F0, -1.0 with 40 0F.
  if (!(value < 0) && !std::isnan(value))
    bits |= 0x8000000000000000ull;  // also turns -0.0 into +0.0's key
  else
    bits = ~bits;
  PutBigEndian(bits, 8, out);
}

int CompareBytes(const void* a, const void* b, uint16_t length, bool descending) noexcept {
  // Decided before b is looked at, so two null pointers also give 1, and descending does not
  // reverse the null results.
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  auto x = static_cast<const uint8_t*>(a), y = static_cast<const uint8_t*>(b);
  for (uint16_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) {
      int r = x[i] > y[i] ? 1 : -1;
      return descending ? -r : r;
    }
  }
  return 0;
}

size_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t length) noexcept {
  size_t n = length < 254 ? length : 254, i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t TrailingZeroCount(const uint8_t* last, size_t length) noexcept {
  // The scan moves down from last, so the length bytes ending there must be readable.
  size_t n = length < 254 ? length : 254, i = 0;
  while (i < n && *(last - i) == 0) ++i;
  return i;
}

void ClearBytes(void* buffer, uint8_t count) noexcept {
  // With a count of zero the buffer is not touched and may be null.
  if (count) std::memset(buffer, 0, count);
}

// The scale is an exact power of ten, so the only rounding is that of the product itself.
long double RoundFloat(int decimals, long double value) noexcept {
  if (value == 0 || std::isnan(value)) return 0;
  if (std::isinf(value)) return value;
  decimals = decimals > 20 ? 20 : decimals < -20 ? -20 : decimals;
  long double half = value < 0 ? -0.5L : 0.5L;
  if (decimals >= 0) {
    long double p = Pow10l(decimals);
    long double scaled = value * p;
    // A value this large has no decimals left to round, so it is returned as it is.
    if (std::isinf(scaled)) return value;
    // 2.25 to one decimal: 22.5 + 0.5 = 23, giving 2.3. The half carries the sign of the value, so
    // -2.25 gives -2.3.
    return std::trunc(scaled + half) / p;
  }
  long double p = Pow10l(-decimals);
  return std::trunc(value / p + half) * p;
}

long double TruncateFloat(int decimals, long double value) noexcept {
  if (value == 0 || std::isnan(value)) return 0;
  if (std::isinf(value)) return value;
  decimals = decimals > 20 ? 20 : decimals < -20 ? -20 : decimals;
  if (decimals >= 0) {
    long double p = Pow10l(decimals);
    long double scaled = value * p;
    if (std::isinf(scaled)) return value;
    return std::trunc(scaled) / p;
  }
  long double p = Pow10l(-decimals);
  return std::trunc(value / p) * p;
}

TCurrency RoundCurrency(int decimals, TCurrency value) noexcept {
  decimals = decimals > 4 ? 4 : decimals < 0 ? 0 : decimals;
  const int64_t unit = Pow10i(4 - decimals);
  if (unit == 1 || value == 0) return value;
  i128 v = value;
  // Division drops toward zero, so half a unit is first added away from zero: 12350 with unit 100
  // becomes 12400. In 128 bits that step cannot overflow near the ends of the range.
  v = (value >= 0 ? v + unit / 2 : v - unit / 2) / unit * unit;
  // Saturates to the outermost multiple of unit, so the result still has no more decimals than
  // asked for.
  if (v > INT64_MAX) return INT64_MAX / unit * unit;
  if (v < INT64_MIN) return INT64_MIN / unit * unit;
  return static_cast<TCurrency>(v);
}

TCurrency TruncateCurrency(int decimals, TCurrency value) noexcept {
  decimals = decimals > 4 ? 4 : decimals < 0 ? 0 : decimals;
  const int64_t unit = Pow10i(4 - decimals);
  return value / unit * unit;
}

long double FloatPower(int exponent, long double base) noexcept {
  exponent = exponent < 0 ? 0 : exponent > 255 ? 255 : exponent;
  long double r = 1;
  for (int i = 0; i < exponent; ++i) r *= base;
  return r;
}

TCurrency CurrencyPower(int exponent, TCurrency base) noexcept {
  exponent = exponent < 0 ? 0 : exponent > 255 ? 255 : exponent;
  TCurrency r = kCurrencyScale;
  for (int i = 0; i < exponent; ++i)
    r = Saturate(DivideHalfEven(static_cast<i128>(r) * base, kCurrencyScale));
  return r;
}

void CurrencyToBcd(int decimals, TBcd& bcd, TCurrency value) noexcept {
  std::memset(&bcd, 0, sizeof bcd);
  // The record holds 32 digits, so no more than 32 of them can be decimals.
  decimals = decimals < 0 ? 0 : decimals > 32 ? 32 : decimals;
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits;
  if (decimals < 4) {
    uint64_t unit = static_cast<uint64_t>(Pow10i(4 - decimals));
    digits = std::to_string((u + unit / 2) / unit);
  } else {
    digits = std::to_string(u) + std::string(static_cast<size_t>(decimals - 4), '0');
    // Only zeros appended above are dropped: the currency itself has at most 19 digits, so 32 is
    // reached before decimals falls to 4.
    while (digits.size() > 32 && decimals > 4) {  // more places than 32 digits can hold
      digits.pop_back();
      --decimals;
    }
  }
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  digits.insert(0, 32 - digits.size(), '0');
  bcd.Precision = 32;
  // The top bit holds the sign and the low six bits the decimal places. A negative value that
  // rounded to zero is stored without a sign.
  bcd.SignSpecialPlaces =
      static_cast<uint8_t>((value < 0 && !zero ? 0x80 : 0) | static_cast<unsigned>(decimals));
  for (size_t i = 0; i < 32; ++i) {
    auto d = static_cast<uint8_t>(digits[i] - '0');
    // Two digits share a byte, the earlier one in the high half: 1 then 2 gives 0x12.
    bcd.Fraction[i / 2] |= i % 2 == 0 ? static_cast<uint8_t>(d << 4) : d;
  }
}

bool TryBcdToCurrency(const TBcd& bcd, TCurrency& value) noexcept {
  const int precision = bcd.Precision;
  if (precision == 0) {
    value = 0;
    return true;
  }
  const int places = bcd.SignSpecialPlaces & 0x3F;
  if (precision > 64 || places > precision) return false;
  u128 intPart = 0;
  int64_t frac = 0;  // four decimals
  int fracTaken = 0;
  bool roundUpHalf = false, tail = false;
  int roundDigit = -1;
  for (int i = 0; i < precision; ++i) {
    uint8_t byte = bcd.Fraction[i / 2];
    int d = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
    if (d > 9) return false;
    if (i < precision - places) {
      intPart = intPart * 10 + static_cast<unsigned>(d);
      // Stopping here keeps up to 64 digits from wrapping intPart; such a number is far outside
      // the currency range anyway.
      if (intPart > (u128(1) << 64)) return false;
    } else if (fracTaken < 4) {
      frac = frac * 10 + d;
      ++fracTaken;
    } else if (roundDigit < 0) {
      roundDigit = d;
    } else {
      tail |= d != 0;
    }
  }
  while (fracTaken < 4) {
    frac *= 10;
    ++fracTaken;
  }
  u128 m = intPart * 10000 + static_cast<u128>(frac);
  // The fifth decimal decides and later nonzero digits break a tie upward. An exact tie goes to
  // even: 1.00005 stays 10000, 1.00015 becomes 10002.
  if (roundDigit > 5 || (roundDigit == 5 && (tail || (m & 1)))) roundUpHalf = true;
  if (roundUpHalf) ++m;
  const bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  if (m > (negative ? u128(1) << 63 : (u128(1) << 63) - 1)) return false;
  uint64_t u = static_cast<uint64_t>(m);
  value = negative ? static_cast<TCurrency>(0 - u) : static_cast<TCurrency>(u);
  return true;
}

TCurrency BcdToCurrency(const TBcd& bcd) noexcept {
  TCurrency v = 0;
  // A failed read and a stored zero look the same here; callers that must tell them apart need
  // TryBcdToCurrency.
  return TryBcdToCurrency(bcd, v) ? v : 0;
}

bool TryScaledIntegerToCurrency(int64_t value, TCurrency& result) noexcept {
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(u);
  size_t d = static_cast<size_t>(digits.back() - '0');
  digits.pop_back();
  // Pads when there are fewer digits than decimals: 53 leaves digit 5 with three decimals, so 005
  // and the text 0.005.
  if (digits.size() < d) digits.insert(0, d - digits.size(), '0');
  std::string text = value < 0 ? "-" : "";
  std::string whole = digits.substr(0, digits.size() - d);
  text += whole.empty() ? "0" : whole;
  if (d > 0) text += "." + digits.substr(digits.size() - d);
  return TryTextToCurrency(text, result, '.');
}

TCurrency ScaledIntegerToCurrency(int64_t value) noexcept {
  TCurrency r = 0;
  try {
    return TryScaledIntegerToCurrency(value, r) ? r : 0;
  } catch (...) {
    return 0;
  }
}

void ScrambleBuffer(uint8_t* buffer, uint16_t count, uint8_t lowSeed, uint8_t highSeed) noexcept {
  uint8_t low = lowSeed, high = highSeed;
  for (uint16_t i = 0; i < count; ++i) {
    // The mask depends on the seeds and the position, not on the data, which is why a second pass
    // undoes the first. Both counters wrap at eight bits. A buffer processed in pieces needs seeds
    // advanced by the offset: low plus it, high minus it.
    buffer[i] = static_cast<uint8_t>(buffer[i] ^ high ^ low);
    ++low;
    --high;
  }
}

}  // namespace peldan
