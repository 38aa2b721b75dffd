#pragma once
// Day numbers and times for date tests, failing the test on an invalid date.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/support/DateTime.h"

namespace peldan::testing_dates {

inline int32_t Day(int y, int m, int d) {
  int32_t n = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, n));
  return n;
}

inline int32_t Ms(int h, int n, int s = 0, int ms = 0) {
  int32_t t = 0;
  EXPECT_TRUE(TryEncodeTime(h, n, s, ms, t));
  return t;
}

}  // namespace peldan::testing_dates
