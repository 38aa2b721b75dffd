/*
 * Exercises CalcPeriodInterest, which turns a principal, a yearly percent rate and a day count
 * into whole yen of interest. A table covers the six methods, the three roundings and the month,
 * half-year and leap-day edges. Smaller tests take periods that touch 29 February and one that
 * spans three calendar years. Last, 200,000 random inputs are compared with ExactDaily, which does
 * the division in 128-bit integers. The fixed cases also record messages, because whether a
 * warning appears is part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <random>

#include "workbench/core/PeriodInterest.h"
#include "workbench/core/tests/TestSupport.h"

namespace tessary {
namespace {

using test::D;

// Adding 0.5 before the cast rounds to the nearest unit, so a product that lands just under a
// whole number is not cut down. This holds for rates of zero or more only.
constexpr TFixed Pct(double p) {
  return static_cast<TFixed>(p * 10000 + 0.5);
}

// Principal and rate are fixed point, while expected is whole yen. There is no day count because
// the loop derives it from the two dates.
struct Case {
  const char* what;
  int32_t method, rounding;
  bool fromNextDay;
  TFixed halfYear, principal, rate;
  TDate from, to;
  int32_t expected;
};

// For 100,000 yen at 18 % over 30 days, a 365-day year gives 1,479.45 and a 366-day year 1,475.41,
// so 1479 or 1475 reveals the divisor. Method 0 keeps 365; 1 splits the period at the year end; 2
// looks for 29 February in the year following the start; 3 looks for it in the period itself; 4
// and 5 charge a full month as rate / 12 and other lengths by day.
TEST(PeriodInterest, Table) {
  // With halfYear set to 1, six months cost half the yearly rate: 300,000 x 15 % / 2 = 22,500.
  // Rounding 0 cuts the fraction, 1 raises any fraction to the next yen, and 2 rounds half away
  // from zero. An unknown method or rounding yields 0, and a result too large for int32_t stops at
  // INT32_MAX.
  const Case cases[] = {
      {"365: 1,479.45", 0, 0, false, 0, YenToFixed(100000), Pct(18), D(2023, 4, 1), D(2023, 5, 1),
       1479},
      {"365 over a leap day", 0, 0, false, 0, YenToFixed(100000), Pct(18), D(2024, 2, 15),
       D(2024, 3, 16), 1479},
      {"leap calendar, split 16 + 15 days", 1, 0, false, 0, YenToFixed(100000), Pct(18),
       D(2023, 12, 15), D(2024, 1, 15), 1526},
      {"leap calendar, split, rounding 2", 1, 2, false, 0, YenToFixed(100000), Pct(18),
       D(2023, 12, 15), D(2024, 1, 15), 1527},
      {"leap calendar, leap year to ordinary", 1, 0, false, 0, YenToFixed(100000), Pct(18),
       D(2024, 12, 15), D(2025, 1, 15), 1526},
      // Exactly 95,503 yen; the first part, held in a double, drops a hair below.
      {"leap calendar, first part in a double", 1, 0, false, 0, YenToFixed(888400), 133590,
       D(2024, 9, 18), D(2025, 7, 9), 95502},
      {"leap calendar, inside a leap year", 1, 0, false, 0, YenToFixed(100000), Pct(18),
       D(2024, 1, 10), D(2024, 2, 9), 1475},
      {"year from start: 366", 2, 0, false, 0, YenToFixed(100000), Pct(18), D(2024, 1, 10),
       D(2024, 2, 9), 1475},
      {"year from start: 1 Mar 2023 holds 29 Feb 2024", 2, 0, false, 0, YenToFixed(100000), Pct(18),
       D(2023, 3, 1), D(2023, 3, 31), 1475},
      {"year from start: 365", 2, 0, false, 0, YenToFixed(100000), Pct(18), D(2023, 1, 10),
       D(2023, 2, 9), 1479},
      {"year from start on 29 Feb: 365", 2, 0, false, 0, YenToFixed(100000), Pct(18),
       D(2024, 2, 29), D(2024, 3, 30), 1479},
      {"year from start, from next day, on 29 Feb", 2, 0, true, 0, YenToFixed(100000), Pct(18),
       D(2024, 2, 29), D(2024, 3, 30), 1479},
      {"year from start, from next day: to end of Feb 2024", 2, 0, true, 0, YenToFixed(100000),
       Pct(18), D(2023, 2, 28), D(2023, 3, 30), 1475},
      {"29 Feb outside the period", 3, 0, false, 0, YenToFixed(100000), Pct(18), D(2023, 1, 10),
       D(2024, 1, 31), 19035},
      {"29 Feb inside the period", 3, 0, false, 0, YenToFixed(100000), Pct(18), D(2023, 1, 10),
       D(2024, 3, 1), 20459},
      {"period starting on 29 Feb", 3, 0, false, 0, YenToFixed(100000), Pct(18), D(2024, 2, 29),
       D(2024, 3, 30), 1475},
      {"leap start year after 29 Feb", 3, 0, false, 0, YenToFixed(100000), Pct(18), D(2024, 3, 1),
       D(2024, 3, 31), 1479},
      {"monthly: full month", 4, 0, false, 0, YenToFixed(300000), Pct(15), D(2024, 1, 15),
       D(2024, 2, 15), 3750},
      {"monthly-daily: full month", 5, 0, false, 0, YenToFixed(300000), Pct(15), D(2024, 1, 15),
       D(2024, 2, 15), 3750},
      {"monthly: short period daily", 4, 0, false, 0, YenToFixed(300000), Pct(15), D(2024, 1, 15),
       D(2024, 2, 10), 3205},
      {"monthly: longer than its month is daily", 4, 0, false, 0, YenToFixed(300000), Pct(15),
       D(2024, 1, 15), D(2024, 2, 20), 4438},
      {"monthly: 31 Jan to 28 Feb is daily", 5, 0, false, 0, YenToFixed(100000), Pct(18),
       D(2023, 1, 31), D(2023, 2, 28), 1380},
      {"monthly, from next day: 31 Jan to 29 Feb", 4, 0, true, 0, YenToFixed(300000), Pct(15),
       D(2024, 1, 31), D(2024, 2, 29), 3750},
      {"monthly rounding 0", 4, 0, false, 0, YenToFixed(300001), Pct(15), D(2024, 1, 15),
       D(2024, 2, 15), 3750},
      {"monthly rounding 1", 4, 1, false, 0, YenToFixed(300001), Pct(15), D(2024, 1, 15),
       D(2024, 2, 15), 3751},
      {"monthly rounding 2", 4, 2, false, 0, YenToFixed(300006), Pct(15), D(2024, 1, 15),
       D(2024, 2, 15), 3750},
      {"half year", 4, 0, false, 1, YenToFixed(300000), Pct(15), D(2024, 1, 15), D(2024, 7, 15),
       22500},
      {"half year, other length daily", 5, 0, false, 1, YenToFixed(300000), Pct(15), D(2024, 1, 15),
       D(2024, 2, 15), 3821},
      {"half year, from next day", 4, 0, true, 1, YenToFixed(300000), Pct(15), D(2024, 2, 29),
       D(2024, 8, 31), 22500},
      {"rounding 0 of 1,479.5", 0, 0, false, 0, YenToFixed(14795), Pct(10), D(2023, 1, 1),
       D(2024, 1, 1), 1479},
      {"rounding 1 of 1,479.5", 0, 1, false, 0, YenToFixed(14795), Pct(10), D(2023, 1, 1),
       D(2024, 1, 1), 1480},
      {"rounding 2 of 1,479.5", 0, 2, false, 0, YenToFixed(14795), Pct(10), D(2023, 1, 1),
       D(2024, 1, 1), 1480},
      {"rounding 2 of 1,478.5 is half away, not even", 0, 2, false, 0, YenToFixed(14785), Pct(10),
       D(2023, 1, 1), D(2024, 1, 1), 1479},
      {"rounding 1 of 1,479.0001", 0, 1, false, 0, 147900010, Pct(10), D(2023, 1, 1), D(2024, 1, 1),
       1480},
      {"rounding 0 of 1,479.0001", 0, 0, false, 0, 147900010, Pct(10), D(2023, 1, 1), D(2024, 1, 1),
       1479},
      {"rounding 1 of an exact yen", 0, 1, false, 0, YenToFixed(14790), Pct(10), D(2023, 1, 1),
       D(2024, 1, 1), 1479},
      {"unknown rounding", 0, 3, false, 0, YenToFixed(14790), Pct(10), D(2023, 1, 1), D(2024, 1, 1),
       0},
      {"method 6", 6, 0, false, 0, YenToFixed(100000), Pct(18), D(2023, 4, 1), D(2023, 5, 1), 0},
      {"method -1", -1, 0, false, 0, YenToFixed(100000), Pct(18), D(2023, 4, 1), D(2023, 5, 1), 0},
      {"zero principal", 0, 0, false, 0, 0, Pct(18), D(2023, 4, 1), D(2023, 5, 1), 0},
      {"huge principal saturates", 0, 0, false, 0, INT64_MAX, Pct(100), D(2023, 1, 1),
       D(2024, 1, 1), INT32_MAX},
  };
  test::TRecordingMessages messages;
  for (const Case& c : cases) {
    // The function takes the day count in fixed point as well, so 30 days are passed as 300000.
    const TFixed days = static_cast<TFixed>(c.to - c.from) * FixedScale;
    EXPECT_EQ(CalcPeriodInterest(c.method, c.rounding, c.fromNextDay, c.halfYear, c.principal,
                                 c.rate, days, c.from, c.to),
              c.expected)
        << c.what;
  }
  // Unknown methods and roundings must return 0 silently; no case in the table may raise a
  // message.
  EXPECT_TRUE(messages.Shown.empty());
}

// 29 February as a period's last day belongs to it; a period of no days starting on it (the
// borrowing day's one day of interest, or no days at all) lies in the leap year too.
TEST(PeriodInterest, PeriodsEndingOrStartingOn29February) {
  // Days is a field of its own because it can differ from to - from: the borrowing day starts and
  // ends on the same date yet counts as one day.
  const struct {
    const char* what;
    int32_t method;
    TFixed principal;
    TDate from, to;
    TFixed days;
    int32_t expected;
  } cases[] = {
      // 100,000 x 18 x 28 / 36600 = 1,377.05; a 365-day year would give 1,380.82.
      {"method 3, 1 to 29 February 2024", 3, YenToFixed(100000), D(2024, 2, 1), D(2024, 2, 29),
       28 * FixedScale, 1377},
      {"method 1, 1 to 29 February 2024", 1, YenToFixed(100000), D(2024, 2, 1), D(2024, 2, 29),
       28 * FixedScale, 1377},
      // 10,000,000 x 18 x 1 / 36600 = 4,918.03; at 36500, 4,931.50.
      {"method 3, the borrowing day on 29 February", 3, YenToFixed(10000000), D(2024, 2, 29),
       D(2024, 2, 29), 1 * FixedScale, 4918},
      {"method 1, the borrowing day on 29 February", 1, YenToFixed(10000000), D(2024, 2, 29),
       D(2024, 2, 29), 1 * FixedScale, 4918},
      {"method 3, no days from 29 February", 3, YenToFixed(10000000), D(2024, 2, 29),
       D(2024, 2, 29), 0, 0},
      {"method 1, no days from 29 February", 1, YenToFixed(10000000), D(2024, 2, 29),
       D(2024, 2, 29), 0, 0},
  };
  test::TRecordingMessages messages;
  for (const auto& c : cases)
    EXPECT_EQ(CalcPeriodInterest(c.method, 0, false, 0, c.principal, Pct(18), c.days, c.from, c.to),
              c.expected)
        << c.what;
  EXPECT_TRUE(messages.Shown.empty());
}

// Only 381 days long, but it touches 2022, 2023 and 2024: the limit counts calendar years, not
// length. The result is 0 together with a single warning.
TEST(PeriodInterest, ThreeCalendarYearsWarns) {
  test::TRecordingMessages messages;
  const TDate from = D(2022, 12, 20), to = D(2024, 1, 5);
  EXPECT_EQ(CalcPeriodInterest(1, 0, false, 0, YenToFixed(100000), Pct(18),
                               static_cast<TFixed>(to - from) * FixedScale, from, to),
            0);
  // ASSERT, because the lines below read Shown[0].
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(messages.Shown[0].Text, "３年間にまたがる計算はできません。");
  EXPECT_EQ(messages.Shown[0].Icon, TMsgIcon::Warning);
  EXPECT_EQ(messages.Shown[0].Buttons, TMsgButtons::Ok);
}

// Exact 128-bit reference of the common daily formula.
int64_t ExactDaily(int rounding, TFixed p, TFixed r, TFixed d, int64_t q) {
  using u128 = unsigned __int128;
  // Each factor carries a scale of 10,000, so the product is scaled by 10^12. With the largest
  // random inputs it reaches about 8 x 10^22, far beyond 64 bits. The casts to unsigned require
  // inputs of zero or more.
  const u128 num = static_cast<u128>(p) * static_cast<u128>(r) * static_cast<u128>(d);
  if (rounding == 0) return static_cast<int64_t>(num / (static_cast<u128>(q) * 1000000000000ULL));
  if (rounding == 1) {
    // Adding den - 1 before the division rounds up any remainder and leaves an exact yen
    // unchanged.
    const u128 den = static_cast<u128>(q) * 1000000000000ULL;
    return static_cast<int64_t>((num + den - 1) / den);
  }
  // Rounding 2 takes two steps. Dividing by 10^8 instead of 10^12 keeps four decimals, and
  // RoundYen then goes to whole yen. The steps matter: 1,479.49996 first becomes 1,479.5000 and
  // then 1,480, where a single rounding would give 1,479.
  const u128 den = static_cast<u128>(q) * 100000000ULL;
  u128 fine = num / den;
  const u128 rem = num % den;
  // Rounds to the nearest fourth decimal; an exact tie moves up only from an odd value, so it ends
  // on the even one, as ToFixed does.
  if (rem * 2 > den || (rem * 2 == den && (fine & 1))) ++fine;
  return RoundYen(static_cast<TFixed>(fine));
}

TEST(PeriodInterest, CommonFormulaMatchesExactArithmetic) {
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // reported mismatch can be reproduced.
  std::mt19937_64 rng(20240310);
  std::uniform_int_distribution<int64_t> yen(0, 5000000), frac(0, 9999), milli(1, 40000),
      dayCount(0, 400);
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    // Whole-yen balances most of the time, arbitrary fixed-point principals otherwise.
    const TFixed p = YenToFixed(yen(rng)) + (i % 4 == 0 ? frac(rng) : 0);
    // The draw of 1 to 40000 times 10 gives 0.001 % to 40 % in fixed point.
    const TFixed r = milli(rng) * 10;  // rates with three decimals, up to 40 %
    const int64_t days = dayCount(rng);
    const TFixed d = days * FixedScale;
    // The rounding cycles by 3 and the fractional principals by 4, so each rounding meets both
    // kinds of principal.
    const int rounding = i % 3;
    // Method 0 divides by 36500; method 3 by 36600 for a period that holds 29 February, here
    // from that day on, so short periods are checked too.
    const TDate from365 = D(2023, 3, 1), from366 = D(2024, 2, 29);
    // Adding days to a serial gives the end date, so the period and the day count agree; a draw of
    // 0 days tests an empty period.
    const int64_t got365 =
        CalcPeriodInterest(0, rounding, false, 0, p, r, d, from365, from365 + days);
    const int64_t got366 =
        CalcPeriodInterest(3, rounding, false, 0, p, r, d, from366, from366 + days);
    if (got365 != ExactDaily(rounding, p, r, d, 36500) ||
        got366 != ExactDaily(rounding, p, r, d, 36600)) {
      // Details are printed for the first five mismatches only, while the counter goes on and the
      // final check reports the total.
      if (++mismatches <= 5)
        ADD_FAILURE() << "p=" << p << " r=" << r << " days=" << days << " rounding=" << rounding
                      << " got " << got365 << "/" << got366 << " exact "
                      << ExactDaily(rounding, p, r, d, 36500) << "/"
                      << ExactDaily(rounding, p, r, d, 36600);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tessary
