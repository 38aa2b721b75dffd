#pragma once
// Value conventions of every workbench calculation: whole yen, fixed point (x 10,000) for working
// amounts, rates and day counts, and floating day serials for dates.
#include <cfloat>
#include <cstdint>

namespace tessary {

static_assert(LDBL_MANT_DIG == 64, "interest arithmetic needs the 80-bit extended long double");

// Signed 64-bit fixed point with four decimals: stored value = value x 10,000.
using TFixed = int64_t;
constexpr TFixed FixedScale = 10000;

// Rates are fixed-point percent per year.
constexpr TFixed Rate20 = 200000;
constexpr TFixed Rate18 = 180000;
constexpr TFixed Rate15 = 150000;

// Day serial: day 0 is 30 December 1899; whole days for every date of a case.
using TDate = double;

inline constexpr TFixed YenToFixed(int64_t yen) {
  return yen * FixedScale;
}

// Nearest representable fixed-point value, ties to even, independent of the FPU rounding mode.
// Values outside the int64 range saturate.
TFixed ToFixed(long double scaledValue);

}  // namespace tessary
