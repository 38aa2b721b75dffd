#pragma once
// Interest in whole yen of one principal at one annual rate over one period.
#include <cstdint>

#include "workbench/core/Values.h"

namespace tessary {

// Method indexes as listed in the wizard's method combo box.
enum : int32_t {
  Method365 = 0,           // "常に365日として日割り計算"
  MethodLeapCalendar = 1,  // "閏年の暦年は年366日として日割り計算"
  MethodYearFromStart = 2,
  MethodFeb29InPeriod = 3,
  MethodMonthly = 4,
  MethodMonthlyDaily = 5,
};
constexpr int MethodCount = 6;
extern const char* const MethodNames[MethodCount];

// Rounding: 0 toward zero, 1 up on any fraction, 2 half away from zero (via the nearest 1/10000).
// Principal, Rate (percent) and Days are fixed point. Method 1 over three calendar years shows the
// warning "３年間にまたがる計算はできません。" through the message service and gives 0.
int32_t CalcPeriodInterest(int32_t Method, int32_t Rounding, bool FromNextDay, TFixed HalfYear,
                           TFixed Principal, TFixed Rate, TFixed Days, TDate FromDate,
                           TDate ToDate);

}  // namespace tessary
