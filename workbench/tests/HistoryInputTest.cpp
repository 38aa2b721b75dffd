// The history input grid's rules without the widget: cell conversions, sort orders, commits,
// deletion, totals and the cursor confinement.
#include <gtest/gtest.h>

#include "workbench/HistoryInput.h"
#include "workbench/core/Utilities.h"
#include "workbench/core/tests/TestSupport.h"

namespace tessary {
namespace {

using test::D;
using test::TRecordingMessages;

TEST(CellConversion, CellToIntKeepsDigitsAndLeadingMinus) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {{"1,000,000", 1000000},
               {"-5,000", -5000},
               {"abc", 0},
               {"", 0},
               {"1-2", 12},
               {" -5 ", -5},
               {"－１，０００", -1000},
               {"−９", -9},
               {"-", 0},
               {"2,147,483,647", INT32_MAX},
               {"-2147483648", INT32_MIN},
               {"0012", 12}};
  for (const auto& c : cases) EXPECT_EQ(CellToInt(c.text), c.value) << c.text;
  EXPECT_THROW(CellToInt("2,147,483,648"), TConvertError);
  EXPECT_THROW(CellToInt("99999999999999999999"), TConvertError);
}

TEST(CellConversion, CellToFloatKeepsFirstPoint) {
  struct {
    const char* text;
    long double value;
  } cases[] = {{"12.5.3", 12.53L}, {"29.200%", 29.2L}, {"-1.5", -1.5L}, {"", 0},  {"-", 0},
               {".", 0},           {"x18y", 18},       {".5", 0.5L},    {"5.", 5}};
  for (const auto& c : cases) EXPECT_EQ(CellToFloat(c.text), c.value) << c.text;
  EXPECT_EQ(CellToRate("12.5.3"), 125300);
  EXPECT_EQ(CellToRate("１８．５"), 185000);
  EXPECT_EQ(CellToRate("１８．０％"), 180000);
  EXPECT_EQ(CellToRate("1８.９"), 189000);
  EXPECT_EQ(CellToRate("29.2"), 292000);
  EXPECT_THROW(CellToFloat(std::string(6000, '9')), TConvertError);
  EXPECT_THROW(CellToRate("99999999999999999"), TConvertError);
}

// What a cell may hold is what its conversion reads without dropping anything but blanks and
// commas; the full-width forms count as the half-width ones.
TEST(CellConversion, NumberCellTextAcceptsOnlyWhatItReads) {
  struct {
    const char* text;
    bool amount, rate;
  } cases[] = {
      {"", true, true},          {" -1,000 ", true, false},   {"－１，０００", true, false},
      {"１８．５", false, true}, {"１８．０％", false, true}, {"29.200%", false, true},
      {"12.5.3", false, false},  {"1,000.5", false, false},   {"abc", false, false},
      {"1,000円", true, false},  {"￥1 000", true, false},    {"18 %", false, true},
      {"1-2", false, false},     {"18%5", false, false},      {"１８。５", false, false},
      {"１８ｘ", false, false},  {"%", false, true},          {"-", true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsNumberCellText(c.text, false), c.amount) << c.text;
    EXPECT_EQ(IsNumberCellText(c.text, true), c.rate) << c.text;
  }
  EXPECT_EQ(HalfWidthNumberText("０１２３４５６７８９．，－％　年"), "0123456789.,-% 年");
}

TEST(CellConversion, GridDateReadsTwoDigitYearsAroundFifty) {
  TDate d = 0;
  ASSERT_TRUE(ParseGridDate("49/12/31", d));
  EXPECT_EQ(d, D(2049, 12, 31));
  ASSERT_TRUE(ParseGridDate("50/01/01", d));
  EXPECT_EQ(d, D(1950, 1, 1));
  ASSERT_TRUE(ParseGridDate("06/03/10", d));
  EXPECT_EQ(d, D(2006, 3, 10));
  ASSERT_TRUE(ParseGridDate("00/02/29", d));
  EXPECT_EQ(d, D(2000, 2, 29));
  for (const char* bad : {"06/02/30", "06/13/01", "06/3 /10", "  /  /  ", "06/03", "ab/01/01",
                          "06/00/10", "01/02/29"})
    EXPECT_FALSE(ParseGridDate(bad, d)) << bad;
  EXPECT_TRUE(IsBlankGridDate("  /  /  "));
  EXPECT_FALSE(IsBlankGridDate(""));
  EXPECT_FALSE(IsBlankGridDate("06/  /  "));
}

TEST(CellConversion, CellTexts) {
  EXPECT_EQ(GridDateText(D(2049, 12, 31)), "49/12/31");
  EXPECT_EQ(GridDateText(D(1950, 1, 1)), "50/01/01");
  EXPECT_EQ(GridAmountText(-5000), "-5,000");
  EXPECT_EQ(GridAmountText(0), "0");
  EXPECT_EQ(GridRateText(292000), "29.200%");
  EXPECT_EQ(GridRateText(125300), "12.530%");
}

THistoryRow Row(TDate date, int order, int32_t borrowed, int32_t repaid) {
  THistoryRow r;
  r.Date = date;
  r.InputOrder = order;
  r.Borrowed = borrowed;
  r.Repaid = repaid;
  return r;
}

TEST(SortOrders, SameDateByKindOrByInputOrder) {
  TDate d = D(2006, 3, 10);
  THistoryRow repay = Row(d, 1, 0, 5000), borrow = Row(d, 2, 100000, 0);
  EXPECT_GT(CompareByDateKind(repay, borrow), 0);
  EXPECT_LT(CompareByDateSeq(repay, borrow), 0);
  // Two borrowings, or equal borrowed amounts: input order.
  THistoryRow b1 = Row(d, 3, 50, 0), b2 = Row(d, 2, 900, 0);
  EXPECT_GT(CompareByDateKind(b1, b2), 0);
  EXPECT_EQ(CompareByDateKind(Row(d, 4, 0, 1), Row(d, 4, 0, 2)), 0);
  // The date always decides first.
  EXPECT_LT(CompareByDateKind(Row(d - 1, 9, 0, 1), borrow), 0);
  EXPECT_LT(CompareByDateSeq(Row(d - 1, 9, 0, 1), repay), 0);
}

TEST(SortOrders, SortIsStableAndPutsBorrowingsFirst) {
  TDate d = D(2006, 3, 10);
  THistoryRowList rows;
  rows.push_back(std::make_unique<THistoryRow>(Row(d + 5, 1, 300, 0)));
  rows.push_back(std::make_unique<THistoryRow>(Row(d, 2, 0, 10)));
  rows.push_back(std::make_unique<THistoryRow>(Row(d, 3, 200, 0)));
  rows.push_back(std::make_unique<THistoryRow>(Row(d, 4, -7, 0)));
  SortHistoryRows(rows, false);
  std::vector<int> order;
  for (auto& r : rows) order.push_back(r->InputOrder);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 1}));
  SortHistoryRows(rows, true);
  order.clear();
  for (auto& r : rows) order.push_back(r->InputOrder);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 1}));
}

TEST(LeapYearNotice, ListsPairsIntoOrOutOfALeapYear) {
  auto list = [](std::initializer_list<TDate> dates) {
    THistoryRowList rows;
    for (TDate d : dates) rows.push_back(std::make_unique<THistoryRow>(Row(d, 1, 0, 0)));
    return rows;
  };
  EXPECT_EQ(LeapYearNoticeText(list({D(2023, 12, 15), D(2024, 3, 10)})),
            "閏年をまたぐ期間があります。\n【23/12/15～24/03/10】");
  EXPECT_EQ(LeapYearNoticeText(list({D(2024, 1, 10), D(2025, 2, 1), D(2025, 3, 1), D(2026, 1, 5)})),
            "閏年をまたぐ期間があります。\n【24/01/10～25/02/01】");
  // The leap day itself at either end counts.
  EXPECT_EQ(LeapYearNoticeText(list({D(2023, 6, 1), D(2024, 2, 29), D(2025, 1, 5)})),
            "閏年をまたぐ期間があります。\n【23/06/01～24/02/29】\n【24/02/29～25/01/05】");
  // Only the turn of a leap year, the same year, no leap year, or from 31 December: nothing.
  EXPECT_EQ(LeapYearNoticeText(list({D(2023, 12, 15), D(2024, 1, 10)})), "");
  EXPECT_EQ(LeapYearNoticeText(list({D(2024, 6, 1), D(2025, 2, 1)})), "");
  EXPECT_EQ(LeapYearNoticeText(list({D(2024, 1, 1), D(2024, 12, 30)})), "");
  EXPECT_EQ(LeapYearNoticeText(list({D(2022, 5, 1), D(2023, 5, 1)})), "");
  EXPECT_EQ(LeapYearNoticeText(list({D(2023, 12, 31), D(2024, 3, 2)})), "");
  // Ten years of monthly rows, with one gap across a turn of the year that holds a leap day:
  // one period, not one for every turn of a leap year.
  std::vector<TDate> monthly;
  for (int y = 2015; y <= 2024; ++y)
    for (int m = 1; m <= 12; ++m)
      if (!(y == 2019 && m == 12) && !(y == 2020 && m <= 2)) monthly.push_back(D(y, m, 10));
  THistoryRowList ten;
  for (TDate d : monthly) ten.push_back(std::make_unique<THistoryRow>(Row(d, 1, 0, 0)));
  EXPECT_EQ(LeapYearNoticeText(ten), "閏年をまたぐ期間があります。\n【19/11/10～20/03/10】");
  EXPECT_EQ(LeapYearNoticeText(list({})), "");
}

// The grid over a list, with the contract rate 29.2 % and scripted messages.
class HistoryInputFixture : public ::testing::Test {
 protected:
  HistoryInputFixture() : grid(rows) {
    grid.ContractRate = [this] { return contractRate; };
    grid.StartDate = [this] { return startDate; };
    grid.OnTotals = [this](int64_t b, int64_t r) {
      shownBorrowed = b;
      shownRepaid = r;
    };
  }
  // Types a row's cells and commits it from the rate column, as Tab does.
  bool Enter(int row, const char* date, const char* borrowed, const char* repaid,
             const char* rate = "") {
    grid.SetCell(1, row, date);
    grid.SetCell(2, row, borrowed);
    grid.SetCell(3, row, repaid);
    grid.SetCell(4, row, rate);
    grid.MoveTo(4, row);
    return grid.CommitInputRow(4, row, false, TGridKey::Tab);
  }
  std::vector<int> Orders() const {
    std::vector<int> v;
    for (auto& r : rows) v.push_back(r->InputOrder);
    return v;
  }

  TRecordingMessages messages;
  THistoryRowList rows;
  THistoryInput grid;
  TFixed contractRate = 292000;
  int32_t startDate = 0;
  int64_t shownBorrowed = -1, shownRepaid = -1;
};

TEST_F(HistoryInputFixture, LayoutAndMask) {
  EXPECT_EQ(grid.Cell(0, 0), "行");
  EXPECT_EQ(grid.Cell(4, 0), "利率");
  EXPECT_EQ(grid.Cell(0, 999), "999");
  EXPECT_EQ(grid.Col(), 1);
  EXPECT_EQ(grid.Row(), 1);
  EXPECT_EQ(grid.LastCol(), 1);
  EXPECT_EQ(grid.LastRow(), 1);
  EXPECT_EQ(THistoryInput::StringGrid2GetEditMask(1, 5), "00/00/00;1;*");
  EXPECT_EQ(THistoryInput::StringGrid2GetEditMask(2, 5), "");
  EXPECT_EQ(HistoryMemoLines().size(), 9u);
  EXPECT_EQ(HistoryMemoLines()[1], "");
  EXPECT_EQ(HistoryMemoLines()[6], "");
}

TEST_F(HistoryInputFixture, CommitFromDateColumnStoresAndMovesOn) {
  grid.SetCell(1, 1, "06/03/10");
  EXPECT_TRUE(grid.StringGrid2KeyDown(TGridKey::Tab));
  // The row is stored at once (amounts 0, the contract rate) and the cursor moves on.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(grid.Col(), 2);
  EXPECT_EQ(grid.LastCol(), 2);
  grid.SetCell(2, 1, "1,000,000");
  grid.StringGrid2KeyDown(TGridKey::Enter);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_EQ(grid.Col(), 1);
  EXPECT_EQ(grid.Row(), 2);
  EXPECT_EQ(grid.LastRow(), 2);
  EXPECT_EQ(rows[0]->Borrowed, 1000000);
  EXPECT_EQ(rows[0]->Date, D(2006, 3, 10));
  EXPECT_EQ(rows[0]->InputOrder, 1);
  EXPECT_EQ(grid.Cell(2, 1), "1,000,000");
  EXPECT_EQ(grid.Cell(4, 1), "29.200%");
  EXPECT_EQ(shownBorrowed, 1000000);
  EXPECT_TRUE(messages.Shown.empty());
}

TEST_F(HistoryInputFixture, RatesOfNewRows) {
  ASSERT_TRUE(Enter(1, "06/03/10", "100,000", "", ""));
  EXPECT_EQ(rows[0]->Rate, 292000);  // contract rate
  rows.clear();
  grid.ClearGridRows();
  ASSERT_TRUE(Enter(1, "06/03/10", "100,000", "", "18"));
  EXPECT_EQ(rows[0]->Rate, 180000);
  ASSERT_TRUE(Enter(2, "06/04/10", "", "5,000", "12.5.3"));
  ASSERT_TRUE(Enter(3, "06/05/10", "", "5,000", "15"));
  // New rows below the first take the rate shown above them, whatever was typed.
  EXPECT_EQ(rows[1]->Rate, 180000);
  EXPECT_EQ(rows[2]->Rate, 180000);
  // An existing row takes its own rate cell.
  ASSERT_TRUE(Enter(2, "06/04/10", "", "5,000", "12.53"));
  EXPECT_EQ(rows[1]->Rate, 125300);
  EXPECT_EQ(grid.Cell(4, 2), "12.530%");
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(HistoryInputFixture, AmountsReadLikeCells) {
  ASSERT_TRUE(Enter(1, "06/03/10", "", "-5,000", "18"));
  EXPECT_EQ(rows[0]->Borrowed, 0);
  EXPECT_EQ(rows[0]->Repaid, -5000);
  EXPECT_EQ(grid.Cell(3, 1), "-5,000");
}

// A cell the conversions would read as another number is refused by name, kept for mending, and
// nothing of its row is stored; a rate cell the commit does not read is not looked at.
TEST_F(HistoryInputFixture, CellsWithCharactersTheyCannotUseAreRefused) {
  ASSERT_TRUE(Enter(1, "06/03/10", "1,000", "", "18"));
  const struct {
    int row, col;
    const char *borrowed, *repaid, *rate, *message;
  } cases[] = {{1, 2, "abc", "", "18", "【1行目の借入】に使えない文字があります。"},
               {1, 3, "", "1,000.5", "18", "【1行目の返済】に使えない文字があります。"},
               {1, 4, "", "", "18%5", "【1行目の利率】に使えない文字があります。"},
               {2, 2, "5-3", "", "", "【2行目の借入】に使えない文字があります。"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    messages.Shown.clear();
    EXPECT_FALSE(Enter(c.row, c.row == 1 ? "06/03/10" : "06/04/10", c.borrowed, c.repaid, c.rate));
    ASSERT_EQ(messages.Shown.size(), 1u);
    EXPECT_EQ(messages.Shown[0].Text, c.message);
    EXPECT_EQ(messages.Shown[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(grid.Col(), c.col);
    EXPECT_EQ(grid.Row(), c.row);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->Borrowed, 1000);
    EXPECT_EQ(rows[0]->Rate, 180000);
  }
  EXPECT_EQ(grid.Cell(2, 2), "5-3");
  grid.RestoreStoredRow(1);
  messages.Shown.clear();
  ASSERT_TRUE(Enter(2, "06/04/10", "", "500", "x"));
  EXPECT_EQ(rows[1]->Rate, 180000);
  EXPECT_TRUE(messages.Shown.empty());
}

// What a user types into the number cells of a first row: read as the number it shows, or
// refused by the cell's name with nothing stored.
TEST_F(HistoryInputFixture, TypedNumberCellsAreReadOrRefusedByName) {
  const struct {
    const char *borrowed, *rate;
    int32_t wantBorrowed;
    TFixed wantRate;
    const char* refused;
  } cases[] = {
      {"", "18.5", 0, 185000, nullptr},
      {"", "１８．５", 0, 185000, nullptr},
      {"", "１８．０％", 0, 180000, nullptr},
      {"10000", "18", 10000, 180000, nullptr},
      {"-500", "18", -500, 180000, nullptr},
      {"abc", "18", 0, 0, "【1行目の借入】に使えない文字があります。"},
      {"１２ｘ", "18", 0, 0, "【1行目の借入】に使えない文字があります。"},
      // A comma or a second point would read as another rate.
      {"", "18,5", 0, 0, "【1行目の利率】に使えない文字があります。"},
      {"", "１８，５", 0, 0, "【1行目の利率】に使えない文字があります。"},
      {"", "1.2.3", 0, 0, "【1行目の利率】に使えない文字があります。"},
      {"", "18.5 %", 0, 185000, nullptr},
      {"", "18.5　", 0, 185000, nullptr},
      {"", "　１８．５　％　", 0, 185000, nullptr},
      {"10,000円", "18", 10000, 180000, nullptr},
      {"￥10,000", "18", 10000, 180000, nullptr},
      {"¥10,000", "18", 10000, 180000, nullptr},
      {"10 000", "18", 10000, 180000, nullptr},
      {"１０，０００", "18", 10000, 180000, nullptr},
      {" -１０，０００ 円　", "18", -10000, 180000, nullptr},
      {"￥-500", "18", -500, 180000, nullptr},
      {"10,000円円", "18", 0, 0, "【1行目の借入】に使えない文字があります。"},
      {"10円000", "18", 0, 0, "【1行目の借入】に使えない文字があります。"},
      {"1-0", "18", 0, 0, "【1行目の借入】に使えない文字があります。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.borrowed) + " / " + c.rate);
    rows.clear();
    grid.ClearGridRows();
    messages.Shown.clear();
    const bool stored = Enter(1, "06/03/10", c.borrowed, "", c.rate);
    if (c.refused) {
      EXPECT_FALSE(stored);
      ASSERT_EQ(messages.Shown.size(), 1u);
      EXPECT_EQ(messages.Shown[0].Text, c.refused);
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_TRUE(stored);
    EXPECT_TRUE(messages.Shown.empty());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->Borrowed, c.wantBorrowed);
    EXPECT_EQ(rows[0]->Rate, c.wantRate);
  }
}

TEST_F(HistoryInputFixture, InvalidAndEarlyDatesAreRefused) {
  grid.SetCell(1, 1, "06/02/30");
  grid.MoveTo(1, 1);
  EXPECT_TRUE(grid.StringGrid2KeyDown(TGridKey::Tab));
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(messages.Shown[0].Text, "日付が不正です。");
  EXPECT_EQ(messages.Shown[0].Icon, TMsgIcon::Error);
  EXPECT_EQ(grid.Cell(1, 1), "");
  EXPECT_EQ(grid.Col(), 1);
  EXPECT_TRUE(rows.empty());

  startDate = static_cast<int32_t>(D(2006, 4, 1));
  grid.SetCell(1, 1, "06/03/31");
  grid.StringGrid2KeyDown(TGridKey::Tab);
  ASSERT_EQ(messages.Shown.size(), 2u);
  EXPECT_EQ(messages.Shown[1].Text, "計算開始日より前の日付の入力はできません。");
  EXPECT_TRUE(rows.empty());
  grid.SetCell(1, 1, "06/04/01");
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_EQ(rows.size(), 1u);

  // Only the date column checks the start date.
  grid.SetCell(1, 1, "06/03/01");
  grid.MoveTo(2, 1);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_EQ(rows[0]->Date, D(2006, 3, 1));
}

TEST_F(HistoryInputFixture, EmptyOrBlankDateStoresNothing) {
  // An empty date cell on the date column: nothing at all.
  EXPECT_FALSE(grid.CommitInputRow(1, 1, false, TGridKey::Tab));
  EXPECT_EQ(grid.Col(), 1);
  // Blanks of the mask are emptied.
  grid.SetCell(1, 1, "  /  /  ");
  EXPECT_FALSE(grid.CommitInputRow(1, 1, false, TGridKey::Tab));
  EXPECT_EQ(grid.Cell(1, 1), "");
  // From another column the cursor goes back to the date.
  grid.SetCell(3, 1, "5,000");
  grid.MoveTo(3, 1);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_EQ(grid.Col(), 1);
  grid.SetCell(1, 1, "  /  /  ");
  grid.MoveTo(4, 1);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_EQ(grid.Col(), 1);
  EXPECT_EQ(grid.Cell(1, 1), "");
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(messages.Shown.empty());
}

TEST_F(HistoryInputFixture, UnconvertibleCellsStopTheCommit) {
  ASSERT_TRUE(Enter(1, "06/03/10", "1", "", "18"));
  // The date changed without passing the date column's check.
  grid.SetCell(1, 1, "06/13/10");
  grid.SetCell(2, 1, "7");
  grid.MoveTo(2, 1);
  EXPECT_THROW(grid.StringGrid2KeyDown(TGridKey::Tab), TConvertError);
  grid.SetCell(1, 1, "06/03/11");
  grid.SetCell(3, 1, "99,999,999,999");
  EXPECT_THROW(grid.StringGrid2KeyDown(TGridKey::Tab), TConvertError);
  EXPECT_EQ(rows[0]->Borrowed, 1);
  EXPECT_EQ(rows[0]->Date, D(2006, 3, 10));
  EXPECT_EQ(grid.Col(), 2);
}

TEST_F(HistoryInputFixture, SameDateOrderFollowsCheckBox3) {
  ASSERT_TRUE(Enter(1, "06/03/10", "", "5,000", "18"));
  ASSERT_TRUE(Enter(2, "06/03/10", "100,000", "", ""));
  EXPECT_EQ(Orders(), (std::vector<int>{2, 1}));
  EXPECT_EQ(grid.Cell(2, 1), "100,000");
  grid.SameDayInInputOrder = true;
  grid.CheckBox3Click();
  EXPECT_EQ(Orders(), (std::vector<int>{1, 2}));
  EXPECT_EQ(grid.Cell(3, 1), "5,000");
  EXPECT_EQ(grid.RowObject(1), rows[0].get());
}

TEST_F(HistoryInputFixture, ReverseDatesSortOnlyFromRateColumnOrDown) {
  ASSERT_TRUE(Enter(1, "06/05/01", "200", "", "18"));
  ASSERT_TRUE(Enter(2, "06/04/01", "100", "", ""));
  EXPECT_EQ(Orders(), (std::vector<int>{2, 1}));
  // A commit by Tab from another column stores but does not sort.
  grid.SetCell(1, 3, "06/03/01");
  grid.MoveTo(1, 3);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_EQ(Orders(), (std::vector<int>{2, 1, 3}));
  // Down sorts and moves on to the next column like Tab.
  grid.StringGrid2KeyDown(TGridKey::Down);
  EXPECT_EQ(Orders(), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(grid.Col(), 3);
  EXPECT_EQ(grid.Row(), 3);
  grid.SameDayInInputOrder = true;
  grid.CheckBox3Click();
  EXPECT_EQ(Orders(), (std::vector<int>{3, 2, 1}));
}

TEST_F(HistoryInputFixture, LeapYearNoticeAfterRateColumn) {
  ASSERT_TRUE(Enter(1, "23/12/15", "100", "", "18"));
  grid.SetCell(1, 2, "24/03/10");
  grid.MoveTo(1, 2);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  EXPECT_TRUE(messages.Shown.empty());
  grid.MoveTo(4, 2);
  grid.StringGrid2KeyDown(TGridKey::Tab);
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(messages.Shown[0].Text, "閏年をまたぐ期間があります。\n【23/12/15～24/03/10】");
  EXPECT_EQ(messages.Shown[0].Buttons, TMsgButtons::Ok);
}

TEST_F(HistoryInputFixture, RightClickDeletesAfterQuestion) {
  ASSERT_TRUE(Enter(1, "06/03/10", "100,000", "", "18"));
  ASSERT_TRUE(Enter(2, "06/04/10", "", "5,000", ""));
  ASSERT_TRUE(Enter(3, "06/05/10", "", "6,000", ""));
  messages.Answer = TMsgResult::Cancel;
  grid.StringGrid2MouseDown(TGridButton::Right, 3, 2);
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(messages.Shown[0].Text,
            "このデータを削除しますか？\n\n日付＝06/04/10\n借入＝0\n返済＝5,000\n利率＝18.000%");
  EXPECT_EQ(messages.Shown[0].Buttons, TMsgButtons::YesCancel);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(grid.Col(), 3);
  EXPECT_EQ(grid.Row(), 2);

  messages.Answer = TMsgResult::Yes;
  grid.StringGrid2MouseDown(TGridButton::Right, 1, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(grid.Cell(1, 2), "06/05/10");
  EXPECT_EQ(grid.Cell(1, 3), "");
  EXPECT_EQ(grid.RowObject(3), nullptr);
  EXPECT_EQ(shownRepaid, 6000);
  EXPECT_EQ(shownBorrowed, 100000);

  // A right click on an empty row is an ordinary click.
  size_t asked = messages.Shown.size();
  grid.StringGrid2MouseDown(TGridButton::Right, 1, 7);
  EXPECT_EQ(messages.Shown.size(), asked);
}

TEST_F(HistoryInputFixture, MouseConfinesTheCursor) {
  ASSERT_TRUE(Enter(1, "06/03/10", "100", "", "18"));
  ASSERT_TRUE(Enter(2, "06/04/10", "", "50", ""));
  ASSERT_EQ(grid.LastRow(), 3);
  // Three rows below the list: back to the last committed cell.
  grid.StringGrid2MouseDown(TGridButton::Left, 2, 6);
  EXPECT_EQ(grid.Col(), 1);
  EXPECT_EQ(grid.Row(), 3);
  // A shown row is reachable and becomes the last committed cell.
  grid.StringGrid2MouseDown(TGridButton::Left, 3, 1);
  EXPECT_EQ(grid.Col(), 3);
  EXPECT_EQ(grid.Row(), 1);
  EXPECT_EQ(grid.LastRow(), 1);
  // So is the first free row.
  grid.StringGrid2MouseDown(TGridButton::Left, 2, 3);
  EXPECT_EQ(grid.Row(), 3);
  EXPECT_EQ(grid.LastCol(), 2);
  // Fixed cells do nothing.
  grid.StringGrid2MouseDown(TGridButton::Left, 0, 1);
  grid.StringGrid2MouseDown(TGridButton::Left, 2, 0);
  EXPECT_EQ(grid.Row(), 3);
  EXPECT_EQ(grid.Col(), 2);
}

TEST_F(HistoryInputFixture, ClickCommitsTheLastCommittedCell) {
  ASSERT_TRUE(Enter(1, "06/03/10", "100", "", "18"));
  grid.SetCell(1, 2, "06/02/01");
  grid.SetCell(3, 2, "40");
  grid.StringGrid2MouseDown(TGridButton::Left, 2, 1);
  // Stored from the mouse with Down: sorted, cursor where clicked.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Repaid, 40);
  EXPECT_EQ(grid.Row(), 1);
  EXPECT_EQ(grid.Col(), 2);
}

TEST_F(HistoryInputFixture, StaleRowObjectIsNeverFollowed) {
  ASSERT_TRUE(Enter(1, "06/03/10", "100", "", "18"));
  // The list is emptied behind the grid's back.
  rows.clear();
  EXPECT_EQ(grid.RowObject(1), nullptr);
  ASSERT_TRUE(Enter(1, "06/03/10", "200", "", "18"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Borrowed, 200);
}

TEST_F(HistoryInputFixture, LastGridRowKeepsTheCursor) {
  for (int i = 0; i < THistoryInput::MaxHistoryRows - 1; ++i) {
    auto r = std::make_unique<THistoryRow>(Row(D(2006, 1, 1) + i, i + 1, 1, 0));
    rows.push_back(std::move(r));
  }
  grid.RefreshInputGrid(0, TGridKey::None);
  EXPECT_EQ(shownBorrowed, 998);
  ASSERT_TRUE(Enter(999, "09/01/01", "5", "", ""));
  EXPECT_EQ(rows.size(), 999u);
  EXPECT_EQ(grid.Row(), 999);
  EXPECT_EQ(grid.Col(), 4);
  // A longer list than the grid is kept and summed, and shown as far as the grid goes.
  rows.push_back(std::make_unique<THistoryRow>(Row(D(2030, 1, 1), 1000, 7, 0)));
  grid.RefreshInputGrid(0, TGridKey::None);
  EXPECT_EQ(shownBorrowed, 998 + 5 + 7);
  EXPECT_EQ(grid.Cell(1, 999), "09/01/01");
}

}  // namespace
}  // namespace tessary
