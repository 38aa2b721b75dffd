/*
 * Drives the bulk dialogs for rate change, range deletion and generated repayments, then checks
 * the rows, cells, totals and messages they leave. All but the last test use a TFakeBulkTarget:
 * Rows owns the data from index 0, while Objects and RateCells mirror the grid from row 1. The
 * last test runs the three dialogs in turn on a real THistoryInput. Where messages matter,
 * TScriptedServices is created before the dialog, so questions are recorded and answered by the
 * script. Saving goes through a click on a shown dialog or a direct call of SBSaveClick.
 */
#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "workbench/BulkTools.h"
#include "workbench/Dravo50AA.h"
#include "workbench/Dravo50AB.h"
#include "workbench/Dravo50AC.h"
#include "workbench/NumEdit.h"
#include "workbench/tests/FakeBulkTarget.h"
#include "workbench/tests/FormHarness.h"

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kWarning = QStringLiteral("警告");

// Reads the grid side (Objects), not Rows, and stops at the first empty slot, so a gap would cut
// the list short. The bound is tested before the index, which keeps a full grid from being read
// past its end.
std::vector<std::string> ShownDates(TFakeBulkTarget& T) {
  std::vector<std::string> out;
  for (int r = 1; r <= IBulkTarget::GridDataRows && T.Objects[r]; ++r)
    out.push_back(WesternShortDate(T.Objects[r]->Date));
  return out;
}

// Seven repayments on the 10th of January to July 2024, repaid 1,000 x row number.
void SevenRows(TFakeBulkTarget& T) {
  for (int m = 1; m <= 7; ++m) T.Add(2024, m, 10, 0, 1000 * m);
}

}  // namespace

// ---- Rate change ----------------------------------------------------------------------------

TEST(BulkRateChange, FromAChosenRowOn) {
  struct Case {
    int from;
    std::vector<TFixed> rates;
  };
  // Rates are held in ten-thousandths of a percent: 200000 is 20 %, and the 180000 that Add gives
  // by default is 18 %. From row 2 on, row 1 keeps 180000 and rows 2 and 3 take the new rate.
  const Case cases[] = {
      {1, {200000, 200000, 200000}},
      {2, {180000, 200000, 200000}},
      {4, {180000, 180000, 180000}},  // beyond the last row: nothing changes, the dialog closes
  };
  for (const Case& c : cases) {
    TScriptedServices services;
    TFakeBulkTarget t;
    for (int m = 1; m <= 3; ++m) t.Add(2024, m, 1, 0, 5000);
    TDravo50AAF f(t);
    ShowOffscreen(f);
    f.NumEdit1->SetValue(20);
    f.NumEdit3->SetValue(c.from);
    ASSERT_TRUE(f.SBSave->isEnabled());
    Click(f, "SBSave");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(t.Rows[i]->Rate, c.rates[i]) << "from " << c.from << " row " << i + 1;
      EXPECT_EQ(t.RateCells[i + 1], FormatFixed3(c.rates[i]) + "%");
    }
    EXPECT_TRUE(services.messages.Shown().empty());  // closing after applying asks nothing
    EXPECT_FALSE(f.isVisible());
    // Saving from the button ends with Rejected even though the rates were applied; Accepted comes
    // from answering Yes to the close question, as CloseQuery checks.
    EXPECT_EQ(f.result(), QDialog::Rejected);
    // The three fills are those of the three Add calls above.
    EXPECT_EQ(t.Fills, 3);  // no refill and no totals: only the cells were rewritten
    EXPECT_EQ(t.TotalUpdates, 0);
  }
}

TEST(BulkRateChange, ReachesTheGridsLastRow) {
  TScriptedServices services;
  TFakeBulkTarget t;
  const TDate first = EncodeDate(2000, 1, 1);
  // Rows are pushed directly and the grid is filled once afterwards, as Add would refill it for
  // every row. The dates rise with r, so list index r - 1 is grid row r.
  for (int r = 1; r <= IBulkTarget::GridDataRows; ++r)
    t.Rows.push_back(
        std::make_unique<THistoryRow>(THistoryRow{first + r, r, 0, 1000, TFixed{180000}}));
  t.FillGridRows();
  TDravo50AAF f(t);
  ShowOffscreen(f);
  f.NumEdit1->SetValue(20);
  f.NumEdit3->SetValue(998);
  Click(f, "SBSave");
  // Index 996 is grid row 997, the last one before the chosen row 998, so it must keep its 18 %.
  EXPECT_EQ(t.Rows[996]->Rate, 180000);
  for (int r : {998, 999}) {
    EXPECT_EQ(t.Rows[r - 1]->Rate, 200000) << r;
    EXPECT_EQ(t.RateCells[r], "20.000%") << r;
  }
}

// 15.005 has no exact binary form, so its product with 10000 may fall just short of 150050;
// cutting it off instead of rounding could store 150049.
TEST(BulkRateChange, RateIsRoundedToTheFixedPoint) {
  TScriptedServices services;
  TFakeBulkTarget t;
  t.Add(2024, 1, 1, 100000, 0);
  TDravo50AAF f(t);
  f.NumEdit1->SetValue(15.005L);
  f.NumEdit3->SetValue(1);
  f.SBSaveClick();
  EXPECT_EQ(t.Rows[0]->Rate, 150050);
  EXPECT_EQ(t.RateCells[1], "15.005%");
}

TEST(BulkRateChange, MissingNumbersAreRefused) {
  struct Case {
    long double rate;
    int row;
    const char* message;
  };
  // The rate is checked before the row number, so with both at zero only the message about the
  // rate appears.
  const Case cases[] = {
      {0, 1, "【変更後の利率】を入力して下さい。"},
      {0, 0, "【変更後の利率】を入力して下さい。"},
      {18, 0, "【何行目】を入力して下さい。"},
  };
  for (const Case& c : cases) {
    TScriptedServices services;
    TFakeBulkTarget t;
    t.Add(2024, 1, 1, 0, 5000, 292000);
    TDravo50AAF f(t);
    ShowOffscreen(f);
    f.NumEdit1->SetValue(c.rate);
    f.NumEdit3->SetValue(c.row);
    f.NumEdit3->SetValue(c.row + 1);  // a change, whatever the values
    f.NumEdit3->SetValue(c.row);
    ASSERT_TRUE(f.SBSave->isEnabled());
    Click(f, "SBSave");
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    EXPECT_EQ(services.messages.LastText(), QString::fromUtf8(c.message));
    EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Warning);
    // A refusal greys the save button but leaves the dialog open and the stored 29.2 % untouched.
    EXPECT_FALSE(f.SBSave->isEnabled());
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(t.Rows[0]->Rate, 292000);
  }
}

TEST(BulkRateChange, CloseQuery) {
  const QString question = QStringLiteral(
      "データは入力されていますが\r\n変更が反映されていません。\r\n変更が反映してから「終了」します"
      "か？");
  struct Case {
    TMsgResult answer;
    bool open;
    TFixed rate;
    int result;
  };
  // The -1 is a filler: a cancelled close leaves the dialog open, and the result is compared only
  // once it has closed. Yes applies the 15 % before closing, hence 150000.
  const Case cases[] = {
      {TMsgResult::Cancel, true, 180000, -1},
      {TMsgResult::No, false, 180000, QDialog::Rejected},
      {TMsgResult::Yes, false, 150000, QDialog::Accepted},
  };
  for (const Case& c : cases) {
    TScriptedServices services;
    TFakeBulkTarget t;
    t.Add(2024, 1, 1, 0, 5000);
    TDravo50AAF f(t);
    ShowOffscreen(f);
    f.NumEdit1->SetValue(15);
    f.NumEdit3->SetValue(1);
    // The answer has to be queued before the click, because the question is asked and answered
    // while the click is being handled.
    services.messages.Answer(c.answer);
    Click(f, "SpeedButton1");
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    EXPECT_EQ(services.messages.LastText(), question);
    EXPECT_EQ(services.messages.Shown()[0].buttons, TMsgButtons::YesNoCancel);
    EXPECT_EQ(f.isVisible(), c.open);
    if (!c.open) {
      EXPECT_EQ(f.result(), c.result);
    }
    EXPECT_EQ(t.Rows[0]->Rate, c.rate);
  }
  // Only one number typed: nothing to ask.
  TScriptedServices services;
  TFakeBulkTarget t;
  TDravo50AAF f(t);
  ShowOffscreen(f);
  f.NumEdit1->SetValue(15);
  // Escape takes the closing path too, but with the row number still missing there is no complete
  // change to lose.
  QTest::keyClick(&f, Qt::Key_Escape);
  EXPECT_TRUE(services.messages.Shown().empty());
  EXPECT_FALSE(f.isVisible());
}

TEST(BulkRateChange, EnterMovesToTheNextControl) {
  TScriptedServices services;
  TFakeBulkTarget t;
  TDravo50AAF f(t);
  ShowOffscreen(f);
  FocusOn(f.NumEdit1);
  // The carriage return at the end of the typed text plays the Enter key.
  Keys(f.NumEdit1, "18\r");
  EXPECT_EQ(QApplication::focusWidget(), f.NumEdit3);
  Keys(f.NumEdit3, "2\r");
  EXPECT_EQ(f.NumEdit1->Text(), QStringLiteral("18.000"));  // three decimals once left
  EXPECT_EQ(f.NumEdit3->Value(), 2);
  EXPECT_TRUE(f.isVisible());  // Enter never closes or applies
  EXPECT_EQ(t.Fills, 0);
}

// ---- Range deletion -------------------------------------------------------------------------

TEST(BulkRangeDeletion, KeepsTheRightRows) {
  struct Case {
    int first, last;
    std::vector<std::string> dates;
  };
  // Row r is dated the 10th of month r, so deleting 2 to 4 removes February to April. A range that
  // starts past the last row, such as 8 to 20, deletes nothing and still closes the dialog without
  // a message.
  const Case cases[] = {
      {2, 4, {"24/01/10", "24/05/10", "24/06/10", "24/07/10"}},
      {1, 7, {}},
      {5, 20, {"24/01/10", "24/02/10", "24/03/10", "24/04/10"}},  // beyond: up to the end
      {8, 20, {"24/01/10", "24/02/10", "24/03/10", "24/04/10", "24/05/10", "24/06/10", "24/07/10"}},
      {7, 7, {"24/01/10", "24/02/10", "24/03/10", "24/04/10", "24/05/10", "24/06/10"}},
  };
  for (const Case& c : cases) {
    TScriptedServices services;
    TFakeBulkTarget t;
    SevenRows(t);
    TDravo50ACF f(t);
    ShowOffscreen(f);
    // The control numbers run against the reading order: NumEdit3 holds the first row of the range
    // and NumEdit1 the last.
    f.NumEdit3->SetValue(c.first);
    f.NumEdit1->SetValue(c.last);
    ASSERT_TRUE(f.SBSave->isEnabled());
    Click(f, "SBSave");
    EXPECT_EQ(ShownDates(t), c.dates) << c.first << "-" << c.last;
    EXPECT_EQ(t.Rows.size(), c.dates.size());
    // The slot after the last remaining row must be empty: Rows owns the row objects, so a pointer
    // left there would refer to a deleted row. After 2 to 4 are deleted, four rows remain and slot
    // 5 is checked.
    EXPECT_EQ(t.Objects[c.dates.size() + 1], nullptr);
    // The expected total is summed afresh from the surviving rows; for 2 to 4 it is 1,000 + 5,000
    // + 6,000 + 7,000 = 19,000.
    int64_t repaid = 0;
    for (const auto& r : t.Rows) repaid += r->Repaid;
    EXPECT_EQ(t.TotalRepaid, repaid);
    EXPECT_TRUE(services.messages.Shown().empty());
    EXPECT_FALSE(f.isVisible());
  }
}

TEST(BulkRangeDeletion, EnablingRule) {
  struct Case {
    int first, last;
    bool enabled;
  };
  // Saving needs both numbers to be nonzero and the first not above the last; a single row, 3 to
  // 3, is a valid range. One dialog serves all cases, so going from 3-3 to 4-2 also shows the
  // button being disabled again.
  const Case cases[] = {{2, 4, true}, {3, 3, true}, {4, 2, false}, {0, 3, false}, {3, 0, false}};
  TFakeBulkTarget t;
  SevenRows(t);
  TDravo50ACF f(t);
  for (const Case& c : cases) {
    f.NumEdit3->SetValue(c.first);
    f.NumEdit1->SetValue(c.last);
    EXPECT_EQ(f.SBSave->isEnabled(), c.enabled) << c.first << "-" << c.last;
  }
}

TEST(BulkRangeDeletion, CloseQuery) {
  struct Case {
    TMsgResult answer;
    bool open;
    size_t rows;
  };
  // Yes performs the deletion of rows 2 to 4 before closing, which leaves four of the seven rows;
  // Cancel and No leave all seven.
  const Case cases[] = {
      {TMsgResult::Cancel, true, 7}, {TMsgResult::No, false, 7}, {TMsgResult::Yes, false, 4}};
  for (const Case& c : cases) {
    TScriptedServices services;
    TFakeBulkTarget t;
    SevenRows(t);
    TDravo50ACF f(t);
    ShowOffscreen(f);
    f.NumEdit3->SetValue(2);
    f.NumEdit1->SetValue(4);
    services.messages.Answer(c.answer);
    f.close();  // the window's close box
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    EXPECT_EQ(services.messages.LastText(),
              QStringLiteral("データは入力されていますが\r\n削除が反映されていません。\r\n"
                             "削除が反映してから「終了」しますか？"));
    EXPECT_EQ(f.isVisible(), c.open);
    EXPECT_EQ(t.Rows.size(), c.rows);
    if (c.answer == TMsgResult::Yes) {
      EXPECT_EQ(f.result(), QDialog::Accepted);
      EXPECT_EQ(ShownDates(t),
                (std::vector<std::string>{"24/01/10", "24/05/10", "24/06/10", "24/07/10"}));
    }
  }
}

// ---- Generated repayments -------------------------------------------------------------------

TEST(BulkGeneration, FormCreate) {
  TFakeBulkTarget t;
  t.Add(2023, 4, 27, 500000, 0);
  t.Add(2024, 2, 27, 0, 20000);
  TDravo50ABF f(t);
  EXPECT_EQ(f.windowTitle(), "推定返済データ一括生成");
  {
    // The pickers' calendars are headed "2024年 2月", the year first.
    QCalendarWidget* cal = f.DateTimePicker2->calendarWidget();
    // These object names belong to Qt's own calendar widget, not to the dialog. The ASSERT below
    // stops the test before a null pointer is used, should Qt name them differently.
    auto* year = cal->findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton"));
    auto* month = cal->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
    ASSERT_TRUE(year && month);
    EXPECT_EQ(year->text(), QStringLiteral("2024年"));
    EXPECT_EQ(month->text(), QStringLiteral("2月"));
    QLayout* bar = month->parentWidget()->layout();
    EXPECT_LT(bar->indexOf(year), bar->indexOf(month));
  }
  // Entry 2 of ComboBox1 turns KyujituH off and entry 0 turns it on, as the steps below show.
  EXPECT_EQ(f.ComboBox1->currentIndex(), 2);
  EXPECT_EQ(f.KyujituH->currentIndex(), 0);
  EXPECT_FALSE(f.KyujituH->isEnabled());
  EXPECT_FALSE(f.SBSave->isEnabled());
  // The contract day starts at 25 although both rows fall on the 27th; only the two dates are
  // taken from the first and last rows.
  EXPECT_EQ(f.SpinEdit1->value(), 25);
  EXPECT_EQ(f.DateTimePicker1->date(), QDate(2023, 4, 27));
  EXPECT_EQ(f.DateTimePicker2->date(), QDate(2024, 2, 27));

  SetIndex(f, "ComboBox1", 0);
  EXPECT_TRUE(f.KyujituH->isEnabled());
  EXPECT_FALSE(f.SBSave->isEnabled());  // the holiday setting alone does not enable
  SetIndex(f, "KyujituH", 1);
  EXPECT_TRUE(f.SBSave->isEnabled());
  SetIndex(f, "ComboBox1", 2);
  EXPECT_FALSE(f.KyujituH->isEnabled());

  // A fresh dialog, so that the amount alone is seen to enable saving, without the combo box
  // changes made in the first one.
  TDravo50ABF g(t);
  g.NumEdit1->SetValue(20000);
  EXPECT_TRUE(g.SBSave->isEnabled());
}

namespace {

// Fills in a consistent set of inputs. The contract day follows the first date but is capped at
// 30, so a schedule starting on the 31st also needs CheckBox1 (month end) ticked by the caller. By
// default ComboBox1 gets entry 2, the one that leaves KyujituH disabled.
void Fill(TDravo50ABF& F, QDate First, QDate Last, int Amount, int Holidays = 2, int Handling = 0) {
  F.DateTimePicker1->setDate(First);
  F.DateTimePicker2->setDate(Last);
  F.SpinEdit1->setValue(std::min(First.day(), 30));
  F.NumEdit1->SetValue(Amount);
  F.ComboBox1->setCurrentIndex(Holidays);
  F.KyujituH->setCurrentIndex(Handling);
}

}  // namespace

TEST(BulkGeneration, ReplacesOrKeepsTheRows) {
  for (bool keep : {false, true}) {
    TScriptedServices services;
    TFakeBulkTarget t;
    // 20 % differs from the 18 % that Add gives its rows, so a generated row showing 200000 can
    // only have taken it from the target's Rate.
    t.Rate = 200000;
    t.Add(2024, 6, 1, 300000, 0);
    TDravo50ABF f(t);
    ShowOffscreen(f);
    Fill(f, QDate(2024, 1, 25), QDate(2024, 5, 25), 12345, 0, 0);
    f.CheckBox2->setChecked(keep);
    Click(f, "SBSave");
    EXPECT_TRUE(services.messages.Shown().empty()) << services.messages.LastText().toStdString();
    // 25 February 2024 is a Sunday and 25 May a Saturday, so these two repayments move to the
    // Mondays after them, the 26th and the 27th.
    std::vector<std::string> dates{"24/01/25", "24/02/26", "24/03/25", "24/04/25", "24/05/27"};
    if (keep) dates.insert(dates.begin(), "24/06/01");  // unsorted: the next commit sorts
    EXPECT_EQ(ShownDates(t), dates);
    const THistoryRow& last = *t.Rows.back();
    EXPECT_EQ(last.Repaid, 12345);
    EXPECT_EQ(last.Borrowed, 0);
    EXPECT_EQ(last.Rate, 200000);
    // The fifth generated row has number 5 in both runs, so a kept row does not shift the
    // numbering.
    EXPECT_EQ(last.InputOrder, 5);
    EXPECT_EQ(t.RateCells[2], "20.000%");
    EXPECT_EQ(t.TotalRepaid, 5 * 12345);
    EXPECT_EQ(t.TotalBorrowed, keep ? 300000 : 0);
    EXPECT_FALSE(f.isVisible());
  }
}

TEST(BulkGeneration, Warnings) {
  struct Case {
    const char* name;
    std::function<void(TDravo50ABF&, TFakeBulkTarget&)> setup;
    const char* message;
  };
  // Each setup breaks one point of the valid plan that Fill enters, 25 January to 25 May 2024 at
  // 10,000, and must therefore run after Fill. The order of the checks matters too, since only the
  // first failure is reported.
  const Case cases[] = {
      {"start date after the first date",
       [](TDravo50ABF&, TFakeBulkTarget& t) {
         t.Start = static_cast<int32_t>(EncodeDate(2024, 2, 3));
       },
       "【計算開始年月日(2024年2月3日)】よりも前の[１件目返済日]は処理できません。"},
      {"no amount", [](TDravo50ABF& f, TFakeBulkTarget&) { f.NumEdit1->SetValue(0); },
       "【毎月返済額】を入力して下さい。"},
      {"one month only",
       [](TDravo50ABF& f, TFakeBulkTarget&) { f.DateTimePicker2->setDate(QDate(2024, 2, 25)); },
       "【１件目と最終の返済日】の入力に矛盾があります。"},
      {"first date not the contract day",
       [](TDravo50ABF& f, TFakeBulkTarget&) { f.SpinEdit1->setValue(26); },
       "【１件目の返済日】を約定返済日と同じく返済日にして下さい。"},
      {"first date not a month end",
       [](TDravo50ABF& f, TFakeBulkTarget&) { f.CheckBox1->setChecked(true); },
       "【１件目の返済日】を約定返済日と同じく月末にして下さい。"},
      {"last date not the contract day",
       [](TDravo50ABF& f, TFakeBulkTarget&) { f.DateTimePicker2->setDate(QDate(2024, 5, 24)); },
       "【最終返済日】を約定返済日と同じく返済日にして下さい。"},
      {"last date not a month end",
       [](TDravo50ABF& f, TFakeBulkTarget&) {
         // The first date must become a real month end here, or its own warning would come before
         // the one about the last date, 25 May.
         f.CheckBox1->setChecked(true);
         f.DateTimePicker1->setDate(QDate(2024, 1, 31));
       },
       "【最終返済日】を約定返済日と同じく月末にして下さい。"},
  };
  for (const Case& c : cases) {
    TScriptedServices services;
    TFakeBulkTarget t;
    t.Add(2023, 1, 1, 100000, 0);
    TDravo50ABF f(t);
    ShowOffscreen(f);
    Fill(f, QDate(2024, 1, 25), QDate(2024, 5, 25), 10000);
    c.setup(f, t);
    // Called directly so that the checks run whatever state the save button is in.
    f.SBSaveClick();
    ASSERT_EQ(services.messages.Shown().size(), 1u) << c.name;
    EXPECT_EQ(services.messages.LastText(), QString::fromUtf8(c.message)) << c.name;
    EXPECT_EQ(f.SBSave->isEnabled(), std::string(c.name) != "no amount") << c.name;
    EXPECT_TRUE(f.isVisible()) << c.name;
    EXPECT_EQ(t.Rows.size(), 1u) << c.name;
    // No clearing may have happened: the input has to be checked before the existing rows are
    // given up.
    EXPECT_EQ(t.Clears, 0) << c.name;
  }
}

TEST(BulkGeneration, MoreRowsThanTheGridHoldsAreRefused) {
  TScriptedServices services;
  TFakeBulkTarget t;
  for (int i = 0; i < 990; ++i) t.Add(2000 + i / 365, 1, 1, 0, 1);
  TDravo50ABF f(t);
  ShowOffscreen(f);
  // January to October makes 10 repayments, and 990 + 10 = 1000 is one more than the grid's 999
  // rows.
  Fill(f, QDate(2024, 1, 25), QDate(2024, 10, 25), 10000);  // 10 more with the 990 kept
  f.CheckBox2->setChecked(true);
  f.SBSaveClick();
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), TDravo50ABF::TooManyRowsMessage());
  EXPECT_EQ(t.Rows.size(), 990u);
  EXPECT_EQ(t.Clears, 0);
  EXPECT_TRUE(f.isVisible());

  // Nine fit exactly.
  services.messages.Clear();
  f.DateTimePicker2->setDate(QDate(2024, 9, 25));
  f.SBSaveClick();
  EXPECT_TRUE(services.messages.Shown().empty());
  EXPECT_EQ(t.Rows.size(), 999u);
  EXPECT_NE(t.Objects[999], nullptr);

  // Without keeping, the limit is the grid alone.
  TFakeBulkTarget u;
  TDravo50ABF g(u);
  // 100 years of 12 repayments make 1200 rows, too many even for an empty grid.
  Fill(g, QDate(1950, 1, 25), QDate(2049, 12, 25), 10000);
  g.SBSaveClick();
  EXPECT_EQ(services.messages.LastText(), TDravo50ABF::TooManyRowsMessage());
  EXPECT_TRUE(u.Rows.empty());
}

// A date outside the range is pulled to the nearer limit instead of being ignored. The grid writes
// years with two digits.
TEST(BulkGeneration, DatesStayWithinWhatTheGridShows) {
  TFakeBulkTarget t;
  TDravo50ABF f(t);
  f.DateTimePicker1->setDate(QDate(2077, 1, 1));
  f.DateTimePicker2->setDate(QDate(1900, 1, 1));
  EXPECT_EQ(f.DateTimePicker1->date(), TDravo50ABF::MaximumDate());
  EXPECT_EQ(f.DateTimePicker2->date(), TDravo50ABF::MinimumDate());
}

// ---- On the real history grid ----------------------------------------------------------------

TEST(BulkTools, DialogsWorkOnTheHistoryGrid) {
  TScriptedServices services;
  THistoryRowList rows;
  THistoryInput input(rows);
  // Generated rows take this 25 % contract rate, while the borrowing added below carries its own
  // 18 %.
  input.ContractRate = [] { return TFixed{250000}; };
  input.StartDate = [] { return int32_t{0}; };
  THistoryInputBulkTarget target(input);

  {  // three generated rows after a kept borrowing
    rows.push_back(
        std::make_unique<THistoryRow>(THistoryRow{EncodeDate(2024, 6, 1), 1, 300000, 0, 180000}));
    input.FillGridRows();
    TDravo50ABF f(target);
    Fill(f, QDate(2024, 1, 31), QDate(2024, 3, 31), 20000);
    f.CheckBox1->setChecked(true);
    f.CheckBox2->setChecked(true);
    f.SBSaveClick();
  }
  // The kept row of 1 June stays first, followed by 31 January, 29 February and 31 March. Cell
  // takes the column before the row, so Cell(1, 3) is the date in grid row 3.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(input.Cell(1, 1), "24/06/01");
  EXPECT_EQ(input.Cell(1, 3), "24/02/29");
  EXPECT_EQ(input.Cell(4, 4), "25.000%");
  EXPECT_EQ(input.TotalRepaid(), 60000);

  {  // rate from grid row 3 on
    TDravo50AAF f(target);
    f.NumEdit1->SetValue(15);
    f.NumEdit3->SetValue(3);
    f.SBSaveClick();
  }
  // Index 1 is grid row 2, just before the chosen row 3, and so it keeps 25 %.
  EXPECT_EQ(rows[1]->Rate, 250000);
  EXPECT_EQ(rows[2]->Rate, 150000);
  EXPECT_EQ(input.Cell(4, 2), "25.000%");
  EXPECT_EQ(input.Cell(4, 4), "15.000%");

  {  // rows 1 and 2 deleted
    TDravo50ACF f(target);
    f.NumEdit3->SetValue(1);
    f.NumEdit1->SetValue(2);
    f.SBSaveClick();
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(input.Cell(1, 1), "24/02/29");
  EXPECT_EQ(input.RowObject(2), rows[1].get());
  // Two rows are left, so row 3 must lose both its text and its row object. The deleted rows were
  // the borrowing and the January repayment, which leaves 0 borrowed and 2 x 20,000 repaid.
  EXPECT_EQ(input.Cell(1, 3), "");
  EXPECT_EQ(input.RowObject(3), nullptr);
  EXPECT_EQ(input.TotalBorrowed(), 0);
  EXPECT_EQ(input.TotalRepaid(), 40000);
  EXPECT_TRUE(services.messages.Shown().empty());
}
