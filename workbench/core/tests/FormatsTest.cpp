/*
 * Checks the date and number formatters against fixed texts. The table sends each day through five
 * date formatters; GridDate is then tried under both values of the global UseWesternDates. The
 * number checks concentrate on grouping, sign and rounding at the third decimal.
 */
#include <gtest/gtest.h>

#include "workbench/core/Formats.h"
#include "workbench/core/ShellServices.h"
#include "workbench/core/tests/TestSupport.h"

namespace tessary {
namespace {

using test::D;

// Era changes are tested from both sides: 30 April 2019 is still year 31, and 1 May 2019 is year 1
// of the next era. For the 1800 row the era formatters must return the Western text.
TEST(Formats, DateTexts) {
  struct Case {
    TDate date;
    const char *westShort, *eraShort, *westLong, *eraLong, *noPad;
  } cases[] = {
      {D(2024, 3, 10), "24/03/10", "令06/03/10", "2024年03月10日", "令和06年03月10日",
       "2024年3月10日"},
      {D(2019, 5, 1), "19/05/01", "令01/05/01", "2019年05月01日", "令和01年05月01日",
       "2019年5月1日"},
      {D(2019, 4, 30), "19/04/30", "平31/04/30", "2019年04月30日", "平成31年04月30日",
       "2019年4月30日"},
      {D(1989, 1, 8), "89/01/08", "平01/01/08", "1989年01月08日", "平成01年01月08日",
       "1989年1月8日"},
      {D(1989, 1, 7), "89/01/07", "昭64/01/07", "1989年01月07日", "昭和64年01月07日",
       "1989年1月7日"},
      {D(1926, 12, 25), "26/12/25", "昭01/12/25", "1926年12月25日", "昭和01年12月25日",
       "1926年12月25日"},
      {D(1926, 12, 24), "26/12/24", "大15/12/24", "1926年12月24日", "大正15年12月24日",
       "1926年12月24日"},
      {D(1912, 7, 30), "12/07/30", "大01/07/30", "1912年07月30日", "大正01年07月30日",
       "1912年7月30日"},
      {D(1912, 7, 29), "12/07/29", "明45/07/29", "1912年07月29日", "明治45年07月29日",
       "1912年7月29日"},
      {D(1800, 1, 2), "00/01/02", "00/01/02", "1800年01月02日", "1800年01月02日", "1800年1月2日"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WesternShortDate(c.date), c.westShort);
    EXPECT_EQ(EraShortDate(c.date), c.eraShort);
    EXPECT_EQ(WesternLongDate(c.date), c.westLong);
    EXPECT_EQ(EraLongDate(c.date), c.eraLong);
    EXPECT_EQ(WesternLongDateNoPad(c.date), c.noPad);
  }
  // The flag is global, so it is put back at the end; EXPECT rather than ASSERT lets a failed
  // comparison still reach that line.
  const bool saved = UseWesternDates;
  UseWesternDates = true;
  EXPECT_EQ(GridDate(D(2024, 3, 10)), "24/03/10");
  UseWesternDates = false;
  EXPECT_EQ(GridDate(D(2024, 3, 10)), "令06/03/10");
  UseWesternDates = saved;
}

TEST(Formats, Numbers) {
  EXPECT_EQ(FormatThousands(0), "0");
  EXPECT_EQ(FormatThousands(999), "999");
  EXPECT_EQ(FormatThousands(1000), "1,000");
  EXPECT_EQ(FormatThousands(-492400), "-492,400");
  EXPECT_EQ(FormatThousands(1234567), "1,234,567");
  // INT64_MIN has no positive counterpart in int64_t, so negating it before grouping would
  // overflow.
  EXPECT_EQ(FormatThousands(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(FormatInteger(30), "30");
  EXPECT_EQ(FormatInteger(-2), "-2");
  EXPECT_EQ(FormatInteger(0.4L), "0");
  EXPECT_EQ(FormatFixed3(292000), "29.200");
  EXPECT_EQ(FormatFixed3(150000), "15.000");
  EXPECT_EQ(FormatFixed3(0), "0.000");
  // Stored 5 is 0.0005, a tie that rounds away from zero; further down, -4 rounds to zero and must
  // lose its minus sign.
  EXPECT_EQ(FormatFixed3(5), "0.001");
  EXPECT_EQ(FormatFixed3(292005), "29.201");
  EXPECT_EQ(FormatFixed3(-4), "0.000");
  EXPECT_EQ(FormatFixed3(-292005), "-29.201");
}

}  // namespace
}  // namespace tessary
