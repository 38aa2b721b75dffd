/*
 * Runs small loan histories through CalcHistoryGrid and compares the resulting grid with fixed
 * expected texts. MakeRows builds the rows; ExpectRun feeds them to a new grid and hands it to
 * ExpectGrid, which checks cells and attached row objects. Lender runs keep the contract rates,
 * while Recalc runs replace them with band rates of 20, 18 or 15 % and store these in the rows, so
 * rows are built afresh for a new comparison. Repayments settle interest before principal, and a
 * negative balance is an overpayment, which can earn interest in a Recalc run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workbench/core/HistoryGrid.h"
#include "workbench/core/ShellServices.h"
#include "workbench/core/tests/TestSupport.h"

namespace tessary {
namespace {

using test::D;
using Cells = std::vector<std::vector<std::string>>;

// Amounts are whole yen and the rate is fixed-point percent, so 292000 is 29.2 %. There is no
// input order here because MakeRows assigns it.
struct RowSpec {
  TDate date;
  int32_t borrowed, repaid;
  TFixed rate;
};

// Start date as the wizard passes it (Edit2's tag).
int32_t Tag(TDate date) {
  // Dates of a case are whole day serials, so the cast to an integer loses nothing.
  return static_cast<int32_t>(date);
}

// Numbers the rows from 1 in the order of the specs. The list owns its rows and the grid refers to
// them by raw pointer, so the list has to outlive any look at the grid's objects.
THistoryRowList MakeRows(const std::vector<RowSpec>& specs) {
  THistoryRowList rows;
  int order = 1;
  for (const auto& s : specs)
    rows.push_back(
        std::make_unique<THistoryRow>(THistoryRow{s.date, order++, s.borrowed, s.repaid, s.rate}));
  return rows;
}

// Expected dates are mostly in Western form, so SetUp switches the global flag on. TearDown
// restores the earlier value even when a test changes the flag or stops at a failed ASSERT.
class HistoryGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedWestern_ = UseWesternDates;
    UseWesternDates = true;
  }
  void TearDown() override { UseWesternDates = savedWestern_; }

  // Every cell of the data rows, and each row's object; the rest of the grid must be empty.
  static void ExpectGrid(const TResultGrid& grid, const THistoryRowList& rows,
                         const Cells& expected) {
    // A size mismatch must stop the check here, because the loop indexes rows by the expected
    // count. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(rows.size(), expected.size());
    // Row 0 holds the headings, so grid row r belongs to rows[r - 1]. Rows past the data are
    // compared with blanks, which also catches leftovers.
    for (int r = 1; r < grid.RowCount(); ++r) {
      const bool data = r <= static_cast<int>(expected.size());
      for (int c = 0; c < grid.ColCount(); ++c) {
        // at() throws when an expected row has fewer cells than the grid has columns, so a Lender
        // row needs 10 texts and a Recalc row 11.
        const std::string want = data ? expected[r - 1].at(c) : "";
        EXPECT_EQ(grid.Cell(c, r), want) << "row " << r << " col " << c;
      }
      // Only the borrowed-amount column carries the row object. Pointers are compared, so an equal
      // copy of the row would fail.
      EXPECT_EQ(grid.Object(ColBorrowed, r), data ? rows[r - 1].get() : nullptr) << "row " << r;
      for (int c = 0; c < grid.ColCount(); ++c) {
        if (c != ColBorrowed) {
          EXPECT_EQ(grid.Object(c, r), nullptr);
        }
      }
    }
  }

  // Runs the rows into a fresh grid of the kind and checks it as ExpectGrid does.
  static void ExpectRun(TResultGridKind kind, const THistoryCalcInputs& in, THistoryRowList& rows,
                        const Cells& expected) {
    // The rows arrive as a non-const list because a Recalc run overwrites their rates.
    TResultGrid grid(kind);
    CalcHistoryGrid(in, grid, &rows);
    ExpectGrid(grid, rows, expected);
  }

  bool savedWestern_ = false;
};

// 500,000 yen borrowed at 29.2 %, then 20,000 repaid 30 days later. Several tests share this
// constant; each turns it into its own rows through MakeRows.
const std::vector<RowSpec> AprilMay = {{D(2024, 4, 1), 500000, 0, 292000},
                                       {D(2024, 5, 1), 0, 20000, 292000}};

// The 50 initial rows include the heading. The first nine columns are common to both grids; after
// them Recalc has two overpayment-interest columns, while Lender has a single column of width 1
// with an empty heading.
TEST_F(HistoryGridTest, LayoutOfTheTwoGrids) {
  TResultGrid lender(TResultGridKind::Lender), recalc(TResultGridKind::Recalc);
  EXPECT_EQ(lender.RowCount(), 50);
  EXPECT_EQ(recalc.RowCount(), 50);
  ASSERT_EQ(lender.ColCount(), 10);
  ASSERT_EQ(recalc.ColCount(), 11);
  const char* headings[] = {"取引日",     "借入額", "返済額",   "日数",     "利率",        "利息",
                            "元金返済額", "残元金", "未払利息", "過払利息", "未払過払利息"};
  const int widths[] = {85, 80, 70, 34, 54, 70, 80, 80, 70, 70, 70};
  for (int c = 0; c < 11; ++c) {
    EXPECT_EQ(recalc.Column(c).Heading, headings[c]);
    EXPECT_EQ(recalc.Cell(c, 0), headings[c]);
    EXPECT_EQ(recalc.Column(c).Width, widths[c]);
    if (c < 9) {
      EXPECT_EQ(lender.Column(c).Heading, headings[c]);
      EXPECT_EQ(lender.Column(c).Width, widths[c]);
    }
  }
  EXPECT_EQ(lender.Column(9).Width, 1);
  EXPECT_EQ(lender.Cell(9, 0), "");
}

// The borrowing day costs 500,000 x 29.2 % / 365 = 400 and the next 30 days cost 12,000. The
// repayment settles both, which leaves 20,000 - 12,400 = 7,600 for principal. The unpaid-interest
// column shows each row's change, not a running total: 400, then -400.
TEST_F(HistoryGridTest, LenderGridAtContractRates) {
  auto rows = MakeRows(AprilMay);
  ExpectRun(
      TResultGridKind::Lender, {}, rows,
      {{"24/04/01", "500,000", "0", "", "29.200", "400", "0", "500,000", "400", ""},
       {"24/05/01", "0", "20,000", "30", "29.200", "12,000", "7,600", "492,400", "-400", ""}});
  EXPECT_EQ(rows[0]->Rate, 292000);  // the lender's run leaves the rates alone
}

// At 18 % the 30 days cost 500,000 x 18 % x 30 / 365 = 7,397.26, cut to 7,397. Borrowing-day
// interest adds 246, which the repayment must cover first, so the two final balances differ by
// just that: 487,643 - 487,397 = 246.
TEST_F(HistoryGridTest, RecalcWithoutStartDate) {
  {  // Borrowing-day interest off: the first row keeps its contract rate until the second row
     // sets both to the band of the balance.
    auto rows = MakeRows(AprilMay);
    ExpectRun(
        TResultGridKind::Recalc, {.BorrowingDayInterest = false}, rows,
        {{"24/04/01", "500,000", "0", "", "18.000", "0", "0", "500,000", "", "0", ""},
         {"24/05/01", "0", "20,000", "30", "18.000", "7,397", "12,603", "487,397", "", "0", ""}});
    // ExpectRun sees only the displayed rates; these two lines check that the run stored them in
    // the rows as well.
    EXPECT_EQ(rows[0]->Rate, Rate18);
    EXPECT_EQ(rows[1]->Rate, Rate18);
  }
  {  // Borrowing-day interest on: the first row takes the band of its borrowing at once.
    auto rows = MakeRows(AprilMay);
    ExpectRun(TResultGridKind::Recalc, {}, rows,
              {{"24/04/01", "500,000", "0", "", "18.000", "246", "0", "500,000", "246", "0", ""},
               {"24/05/01", "0", "20,000", "30", "18.000", "7,397", "12,357", "487,643", "-246",
                "0", ""}});
  }
}

TEST_F(HistoryGridTest, RecalculationWritesRatesIntoTheCopyOnly) {
  auto history = MakeRows(AprilMay);
  // The target starts with an unrelated row to show that CopyHistoryRows replaces the old content
  // instead of appending to it.
  THistoryRowList recalcRows = MakeRows({{D(2000, 1, 1), 1, 2, 3}});
  CopyHistoryRows(history, recalcRows);
  ASSERT_EQ(recalcRows.size(), 2u);
  EXPECT_NE(recalcRows[0].get(), history[0].get());
  EXPECT_EQ(recalcRows[1]->Date, history[1]->Date);
  EXPECT_EQ(recalcRows[1]->InputOrder, history[1]->InputOrder);
  EXPECT_EQ(recalcRows[1]->Repaid, 20000);
  TResultGrid grid(TResultGridKind::Recalc);
  CalcHistoryGrid({}, grid, &recalcRows);
  EXPECT_EQ(recalcRows[1]->Rate, Rate18);
  EXPECT_EQ(history[1]->Rate, 292000);
}

// With borrowing-day interest off, a nonzero reference amount picks the first band, otherwise the
// opening balance does. With it on, the first borrowing takes the place of the opening balance.
// The band limits are tested to the yen: 99,999 gives 20 %, 100,000 and 999,999 give 18 %, and
// 1,000,000 gives 15 %.
TEST_F(HistoryGridTest, FirstCapRateFromOpeningBalanceOrReference) {
  struct Case {
    int64_t opening, reference;
    bool borrowingDay;
    int32_t firstBorrowed;
    const char* rate;
  } cases[] = {
      {300000, 0, false, 0, "18.000"},
      {300000, 50000, false, 0, "20.000"},
      {99999, 0, false, 0, "20.000"},
      {100000, 0, false, 0, "18.000"},
      {999999, 0, false, 0, "18.000"},
      {1000000, 0, false, 0, "15.000"},
      {300000, 0, false, 2000000, "18.000"},  // the balance decides, not the borrowing
      // Borrowing-day interest on ignores the opening balance.
      {300000, 0, true, 2000000, "15.000"},
      {1500000, 0, true, 50000, "20.000"},
      {1500000, 500000, true, 50000, "18.000"},
  };
  for (const auto& c : cases) {
    auto rows = MakeRows({{D(2024, 4, 1), c.firstBorrowed, 10000, 292000}});
    TResultGrid grid(TResultGridKind::Recalc);
    CalcHistoryGrid({.BorrowingDayInterest = c.borrowingDay,
                     .StartDate = Tag(D(2024, 3, 1)),
                     .OpeningBalance = c.opening,
                     .BandReferenceAmount = c.reference},
                    grid, &rows);
    EXPECT_EQ(grid.Cell(ColRate, 1), c.rate) << c.opening << " " << c.reference;
    // Given a start date, even the first row has a day count, here 1 March to 1 April; without one
    // the cell stays blank.
    EXPECT_EQ(grid.Cell(ColDays, 1), "31");
  }
  // Zero belongs to the lowest band, but a negative amount gets 15 %, so the sign matters to a
  // caller that passes a balance.
  EXPECT_EQ(BandRate(-1), Rate15);
  EXPECT_EQ(BandRate(0), Rate20);
}

TEST_F(HistoryGridTest, ZeroOpeningBalanceTakesTheFirstBorrowingsBand) {
  // Start date, no opening balance, no reference amount, borrowing-day interest off: the band of
  // the first borrowing applies rather than 0 % for the whole run.
  auto rows = MakeRows(AprilMay);
  TResultGrid grid(TResultGridKind::Recalc);
  // The first row falls on the start date itself, so its day count reads 0 rather than blank and
  // no interest accrues on it.
  const THistoryCalcInputs in{.BorrowingDayInterest = false, .StartDate = Tag(D(2024, 4, 1))};
  CalcHistoryGrid(in, grid, &rows);
  ExpectGrid(
      grid, rows,
      {{"24/04/01", "500,000", "0", "0", "18.000", "0", "0", "500,000", "", "0", ""},
       {"24/05/01", "0", "20,000", "30", "18.000", "7,397", "12,603", "487,397", "", "0", ""}});
  // A first row that only repays falls in the lowest band.
  auto repayOnly = MakeRows({{D(2024, 4, 1), 0, 1000, 292000}});
  CalcHistoryGrid(in, grid, &repayOnly);
  EXPECT_EQ(grid.Cell(ColRate, 1), "20.000");
}

// Repaying 160,000 against an opening 100,000 leaves -60,000, which earns 3,000 in 365 days at 5
// %. With netting, the new borrowing absorbs that interest: -60,000 + 50,000 - 3,000 = -13,000,
// and nothing accumulates. Without it the balance is -10,000 and the 3,000 stays in the last
// column.
TEST_F(HistoryGridTest, NettingAgainstAccumulation) {
  const std::vector<RowSpec> history = {{D(2023, 1, 1), 0, 160000, 292000},
                                        {D(2024, 1, 1), 50000, 0, 292000}};
  THistoryCalcInputs in{.BorrowingDayInterest = false,
                        .StartDate = Tag(D(2023, 1, 1)),
                        .OpeningBalance = 100000,
                        .OverpaymentRate = 50000};
  {
    auto rows = MakeRows(history);
    ExpectRun(
        TResultGridKind::Recalc, in, rows,
        {{"23/01/01", "0", "160,000", "0", "18.000", "0", "160,000", "-60,000", "", "0", ""},
         {"24/01/01", "50,000", "0", "365", "18.000", "0", "0", "-13,000", "", "3,000", "0"}});
  }
  {
    in.Netting = false;
    // Built again because the first run has already written 18 % into its rows.
    auto rows = MakeRows(history);
    ExpectRun(
        TResultGridKind::Recalc, in, rows,
        {{"23/01/01", "0", "160,000", "0", "18.000", "0", "160,000", "-60,000", "", "0", ""},
         {"24/01/01", "50,000", "0", "365", "18.000", "0", "0", "-10,000", "", "3,000", "3,000"}});
  }
}

// The first 31 days cost 5,095, so a payment of 1,000 reaches no principal and leaves 4,095
// unpaid. Interest then runs on the 300,000 alone, not on the unpaid part: 4,767 for 29 days. The
// last payment covers both, and 20,000 - 4,095 - 4,767 = 11,138 reduces the balance.
TEST_F(HistoryGridTest, UnpaidInterestArisesAndIsPaidFirst) {
  auto rows = MakeRows({{D(2024, 1, 10), 300000, 0, 200000},
                        {D(2024, 2, 10), 0, 1000, 200000},
                        {D(2024, 3, 10), 0, 20000, 200000}});
  ExpectRun(
      TResultGridKind::Lender, {.BorrowingDayInterest = false}, rows,
      {{"24/01/10", "300,000", "0", "", "20.000", "0", "0", "300,000", "", ""},
       {"24/02/10", "0", "1,000", "31", "20.000", "5,095", "0", "300,000", "4,095", ""},
       {"24/03/10", "0", "20,000", "29", "20.000", "4,767", "11,138", "288,862", "-4,095", ""}});
}

// Band change 18 % -> 15 %, unpaid interest, an overpayment with its interest netted against a
// later borrowing; the lender's grid of the same history for comparison.
TEST_F(HistoryGridTest, HistoryWithBandChangeAndNetting) {
  const std::vector<RowSpec> history = {
      {D(2020, 1, 10), 800000, 0, 292000},  {D(2020, 2, 10), 0, 10000, 292000},
      {D(2020, 3, 10), 300000, 0, 292000},  {D(2020, 4, 10), 0, 50000, 292000},
      {D(2020, 5, 11), 0, 1300000, 292000}, {D(2020, 8, 10), 100000, 0, 292000},
      {D(2020, 9, 10), 0, 10000, 292000}};
  const THistoryCalcInputs in{.OverpaymentRate = 50000};

  // March combines 18,560 for 29 days on 800,000 with 240 for the borrowing day of the new
  // 300,000, giving 18,800. Unpaid interest stands at 29,280 by then, falls to 6,560 in April and
  // is cleared in May before principal. The negative balance earns nothing in this grid.
  auto lenderRows = MakeRows(history);
  ExpectRun(TResultGridKind::Lender, in, lenderRows,
            {{"20/01/10", "800,000", "0", "", "29.200", "640", "0", "800,000", "640", ""},
             {"20/02/10", "0", "10,000", "31", "29.200", "19,840", "0", "800,000", "9,840", ""},
             {"20/03/10", "300,000", "0", "29", "29.200", "18,800", "0", "1,100,000", "18,800", ""},
             {"20/04/10", "0", "50,000", "31", "29.200", "27,280", "0", "1,100,000", "-22,720", ""},
             {"20/05/11", "0", "1,300,000", "31", "29.200", "27,280", "1,266,160", "-166,160",
              "-6,560", ""},
             {"20/08/10", "100,000", "0", "91", "29.200", "80", "0", "-66,160", "80", ""},
             {"20/09/10", "0", "10,000", "31", "29.200", "0", "9,920", "-76,080", "-80", ""}});

  // The balance passes 1,000,000 in March, yet that row is still worked out at 18 %; 15 % applies
  // from the next row on. By August the overpayment has earned 2,593 in 91 days at 5 %, so the
  // balance becomes -208,039 + 100,000 - 2,593 = -110,632. September has no borrowing to net
  // against, so its 469 stays accumulated.
  auto rows = MakeRows(history);
  ExpectRun(
      TResultGridKind::Recalc, in, rows,
      {{"20/01/10", "800,000", "0", "", "18.000", "394", "0", "800,000", "394", "0", ""},
       {"20/02/10", "0", "10,000", "31", "18.000", "12,230", "0", "800,000", "2,230", "0", ""},
       {"20/03/10", "300,000", "0", "29", "18.000", "11,588", "0", "1,100,000", "11,588", "0", ""},
       {"20/04/10", "0", "50,000", "31", "15.000", "14,013", "21,775", "1,078,225", "-14,212", "0",
        ""},
       {"20/05/11", "0", "1,300,000", "31", "15.000", "13,736", "1,286,264", "-208,039", "", "0",
        ""},
       {"20/08/10", "100,000", "0", "91", "15.000", "41", "0", "-110,632", "41", "2,593", "0"},
       {"20/09/10", "0", "10,000", "31", "15.000", "0", "9,959", "-120,591", "-41", "469", "469"}});
  // Looks at the row objects rather than the cells: the contract rate of 29.2 % must be gone from
  // all of them.
  for (const auto& r : rows) EXPECT_LE(r->Rate, Rate18);
}

// Start date with an opening balance, the leap-calendar method across a year end, unpaid
// interest, and overpayment interest accumulated to the end instead of netted.
TEST_F(HistoryGridTest, HistoryWithAccumulationAcrossYearEnd) {
  // The second row crosses the year end: 11 days at 365 and 20 at 366 on 424,216 give 6,473, where
  // 365 throughout would give 6,485. Overpayment interest also uses the 366-day year: 67,844 x 6 %
  // x 60 / 366 = 667. It never enters the balance; the last column adds it up, 667 + 378 = 1,045.
  auto rows = MakeRows({{D(2019, 12, 20), 0, 30000, 250000},
                        {D(2020, 1, 20), 0, 5000, 250000},
                        {D(2020, 2, 20), 0, 500000, 250000},
                        {D(2020, 4, 20), 30000, 0, 250000},
                        {D(2020, 6, 20), 0, 20000, 250000}});
  ExpectRun(
      TResultGridKind::Recalc,
      {.Method = 1,
       .BorrowingDayInterest = false,
       .StartDate = Tag(D(2019, 12, 1)),
       .OpeningBalance = 450000,
       .OverpaymentRate = 60000,
       .Netting = false},
      rows,
      {{"19/12/20", "0", "30,000", "19", "18.000", "4,216", "25,784", "424,216", "", "0", ""},
       {"20/01/20", "0", "5,000", "31", "18.000", "6,473", "0", "424,216", "1,473", "0", ""},
       {"20/02/20", "0", "500,000", "31", "18.000", "6,467", "492,060", "-67,844", "-1,473", "0",
        ""},
       {"20/04/20", "30,000", "0", "60", "18.000", "0", "0", "-37,844", "", "667", "667"},
       {"20/06/20", "0", "20,000", "61", "18.000", "0", "20,000", "-57,844", "", "378", "1,045"}});
}

// Monthly method: full months at rate / 12, a short period daily; the rate stays at 15 % while
// the balance falls below 100,000.
TEST_F(HistoryGridTest, HistoryMonthlyMethod) {
  // The 28 days from 15 February to 15 March are a full month and cost 1,115,000 x 15 % / 12 =
  // 13,937.5, cut to 13,937. The 26 days to 10 April fall short of a month, so they are charged by
  // day: 1,028,937 x 15 % x 26 / 365 = 10,994.
  auto rows = MakeRows({{D(2021, 2, 15), 0, 100000, 200000},
                        {D(2021, 3, 15), 0, 100000, 200000},
                        {D(2021, 4, 10), 0, 1000000, 200000},
                        {D(2021, 5, 10), 0, 100000, 200000}});
  ExpectRun(
      TResultGridKind::Recalc,
      {.Method = 4,
       .BorrowingDayInterest = false,
       .StartDate = Tag(D(2021, 1, 15)),
       .OpeningBalance = 1200000,
       .OverpaymentRate = 50000},
      rows,
      {{"21/02/15", "0", "100,000", "31", "15.000", "15,000", "85,000", "1,115,000", "", "0", ""},
       {"21/03/15", "0", "100,000", "28", "15.000", "13,937", "86,063", "1,028,937", "", "0", ""},
       {"21/04/10", "0", "1,000,000", "26", "15.000", "10,994", "989,006", "39,931", "", "0", ""},
       {"21/05/10", "0", "100,000", "30", "15.000", "499", "99,501", "-59,570", "", "0", ""}});
}

TEST_F(HistoryGridTest, RowCountClearingAndEraDates) {
  std::vector<RowSpec> many;
  for (int i = 0; i < 60; ++i) many.push_back({D(2020, 1, 1) + i, 0, 0, 180000});
  TResultGrid grid(TResultGridKind::Recalc);
  // The heading takes one of the initial 50 rows, so 49 history rows still fit and the 50th makes
  // the grid grow.
  for (auto [n, expectedRows] : {std::pair{49, 50}, {50, 51}, {60, 61}}) {
    auto rows = MakeRows({many.begin(), many.begin() + n});
    TResultGrid fresh(TResultGridKind::Recalc);
    CalcHistoryGrid({}, fresh, &rows);
    EXPECT_EQ(fresh.RowCount(), expectedRows) << n;
    EXPECT_EQ(fresh.Object(ColBorrowed, n), rows[n - 1].get());
  }

  // A second, shorter run leaves nothing of the first behind; no row list only clears.
  auto rows = MakeRows(many);
  CalcHistoryGrid({}, grid, &rows);
  auto two = MakeRows(AprilMay);
  // TearDown puts the flag back, so the test does not have to.
  UseWesternDates = false;
  CalcHistoryGrid({}, grid, &two);
  EXPECT_EQ(grid.Cell(ColDate, 1), "令06/04/01");
  // Row 3 is the first one past the new data and was filled by the 60-row run.
  for (int c = 0; c < grid.ColCount(); ++c) EXPECT_EQ(grid.Cell(c, 3), "");
  EXPECT_EQ(grid.Object(ColBorrowed, 3), nullptr);
  CalcHistoryGrid({}, grid, nullptr);
  for (int r = 1; r < grid.RowCount(); ++r) EXPECT_EQ(grid.Cell(ColDate, r), "");
  // Clearing must spare the heading row.
  EXPECT_EQ(grid.Cell(ColDate, 0), "取引日");
}

// The second row's period touches 2022, 2023 and 2024, which method 1 does not calculate: it warns
// once and yields 0. The whole 10,000 therefore goes to principal, and the next period, inside
// 2024, is calculated as usual on 90,000.
TEST_F(HistoryGridTest, ThreeYearPeriodWarnsAndTheRunGoesOn) {
  test::TRecordingMessages messages;
  auto rows = MakeRows({{D(2022, 12, 20), 100000, 0, 180000},
                        {D(2024, 1, 5), 0, 10000, 180000},
                        {D(2024, 2, 5), 0, 10000, 180000}});
  TResultGrid grid(TResultGridKind::Lender);
  CalcHistoryGrid({.Method = 1, .BorrowingDayInterest = false}, grid, &rows);
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(grid.Cell(ColInterest, 2), "0");
  EXPECT_EQ(grid.Cell(ColBalance, 2), "90,000");
  EXPECT_EQ(grid.Cell(ColInterest, 3), "1,372");  // 90,000 x 18 % x 31 / 366
}

}  // namespace
}  // namespace tessary
