#include "workbench/core/PeriodInterest.h"

#include <cmath>
#include <limits>

#include "workbench/core/MessageService.h"
#include "workbench/core/Utilities.h"

namespace tessary {

const char* const MethodNames[MethodCount] = {
    "常に365日として日割り計算",
    "閏年の暦年は年366日として日割り計算",
    "計算基準日より1年後の期間に2月29日がある場合は366日として日割り計算",
    "計算期間に2月29日がある場合は366日として日割り計算",
    "月割計算",
    "月割計算。但し月未満の期間は365日の日割り計算",
};

namespace {

constexpr long double E12 = 1e12L, E8 = 1e8L, E4 = 1e4L;

int32_t Clamp32(long double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0L) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0L) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Yen from a raw value that is yen x Scale, by the rounding kind; Fine (yen x 10^4 = Scale /
// FineDiv) is where rounding 2 rounds to the nearest before RoundYen.
int32_t Finish(long double raw, int32_t rounding, long double scale, long double fineDiv) {
  switch (rounding) {
    case 0:
      return Clamp32(std::trunc(raw / scale));
    case 1: {
      long double x = raw / scale, t = std::trunc(x);
      if (x - t > 0) t += 1;
      return Clamp32(t);
    }
    case 2: {
      long double fine = raw / fineDiv;
      if (!(std::fabs(fine) < 9.2e18L)) return Clamp32(fine / E4);
      return Clamp32(static_cast<long double>(RoundYen(ToFixed(fine))));
    }
    default:
      return 0;
  }
}

// P x R x D / Q in extended precision, in this order.
long double Daily(TFixed p, TFixed r, TFixed d, long double q) {
  long double v = static_cast<long double>(p) * static_cast<long double>(r);
  v *= static_cast<long double>(d);
  return v / q;
}

int32_t Common(int32_t rounding, TFixed p, TFixed r, TFixed d, long double q) {
  return Finish(Daily(p, r, d, q), rounding, E12, E8);
}

TDate EndDate(TDate from, TFixed days) {
  return from + static_cast<double>(days) / FixedScale;
}

int32_t LeapCalendar(int32_t rounding, TFixed p, TFixed r, TFixed d, TDate from) {
  const int y1 = YearOf(from), y2 = YearOf(EndDate(from, d));
  if (y1 == y2) return Common(rounding, p, r, d, IsLeapYear(y1) ? 36600 : 36500);
  if (y2 != y1 + 1) {
    Messages().Show("３年間にまたがる計算はできません。", "", TMsgIcon::Warning, TMsgButtons::Ok);
    return 0;
  }
  const TFixed d1 = ToFixed((static_cast<long double>(EncodeDate(y1, 12, 31)) - from) * FixedScale);
  const TFixed d2 = d - d1;
  long double q1 = 36500, q2 = 36500;
  if (IsLeapYear(y1)) {
    q1 = 36600;
  } else if (IsLeapYear(y2)) {
    q2 = 36600;
  }
  // The first part is held in a double on purpose: results must match the established
  // calculation to the yen, even where exact arithmetic would give one yen more.
  const double x = static_cast<double>(Daily(p, r, d1, q1) / E12);
  const long double s = Daily(p, r, d2, q2);
  return Finish(s + E12 * static_cast<long double>(x), rounding, E12, E8);
}

int32_t YearFromStart(int32_t rounding, bool fromNextDay, TFixed p, TFixed r, TFixed d,
                      TDate from) {
  // A year that starts on 29 February ends on 28 February: the days after the start hold no
  // 29 February, so it counts 365 days.
  const TDate yearEnd =
      fromNextDay ? EndOfMonthDate(IncDate(0, 12, 0, from)) : IncDate(1, 0, 0, from);
  const long double q = (std::trunc(yearEnd) - std::trunc(from)) * 100.0L;
  return Common(rounding, p, r, d, q);
}

int32_t Feb29InPeriod(int32_t rounding, TFixed p, TFixed r, TFixed d, TDate from) {
  const TDate to = EndDate(from, d);
  const int y1 = YearOf(from), y2 = YearOf(to);
  long double q = 36500;
  if (IsLeapYear(y1)) {
    const TDate f = EncodeDate(y1, 2, 29);
    if (from <= f && f <= to) q = 36600;
  } else if (IsLeapYear(y2)) {
    if (EncodeDate(y2, 2, 29) <= to) q = 36600;
  }
  return Common(rounding, p, r, d, q);
}

int32_t Monthly(int32_t rounding, bool fromNextDay, TFixed halfYear, TFixed p, TFixed r, TFixed d,
                TDate from, TDate to) {
  const long double pr = static_cast<long double>(p) * static_cast<long double>(r);
  if (halfYear == 0) {
    const TDate e = EndOfMonthDate(fromNextDay ? from + 1 : from);
    const int len = DecodeDate(e).Day;
    if (std::trunc(to) - std::trunc(from) == len) return Finish(pr / 1200, rounding, E8, E4);
  } else {
    const TDate e = fromNextDay ? IncDate(0, 6, 0, from + 1) - 1 : IncDate(0, 6, 0, from);
    if (std::trunc(e) == std::trunc(to)) return Finish(pr / 200, rounding, E8, E4);
  }
  return Common(rounding, p, r, d, 36500);
}

}  // namespace

int32_t CalcPeriodInterest(int32_t method, int32_t rounding, bool fromNextDay, TFixed halfYear,
                           TFixed p, TFixed r, TFixed d, TDate from, TDate to) {
  switch (method) {
    case Method365:
      return Common(rounding, p, r, d, 36500);
    case MethodLeapCalendar:
      return LeapCalendar(rounding, p, r, d, from);
    case MethodYearFromStart:
      return YearFromStart(rounding, fromNextDay, p, r, d, from);
    case MethodFeb29InPeriod:
      return Feb29InPeriod(rounding, p, r, d, from);
    case MethodMonthly:
    case MethodMonthlyDaily:
      return Monthly(rounding, fromNextDay, halfYear, p, r, d, from, to);
    default:
      return 0;
  }
}

}  // namespace tessary
