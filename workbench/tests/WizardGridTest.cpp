// The history grid inside the wizard: where the cursor may go, and what becomes of a cell that is
// edited and then left, checked against what the calculation uses.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPushButton>

#include "workbench/HistoryInput.h"
#include "workbench/ResultGridView.h"
#include "workbench/tests/WizardFixture.h"

namespace tessary {
namespace {

using test::WizardTest;

class WizardGridTest : public WizardTest {
 protected:
  // A new case with three rows typed; the cursor waits on the first free row.
  TDravo50AF& WithThreeRows() {
    TDravo50AF& f = NewForm();
    ToHistoryPage(f, 18);
    TypeRow(f, "060310", "100,000", "", "");
    TypeRow(f, "060410", "", "12,000", "");
    TypeRow(f, "060510", "", "12,000", "");
    EXPECT_EQ(Cursor(f), std::make_pair(1, 4));
    return f;
  }
  static std::pair<int, int> Cursor(TDravo50AF& f) {
    QModelIndex i = f.StringGrid2->currentIndex();
    EXPECT_EQ(i.column(), f.StringGrid2->Input().Col());
    EXPECT_EQ(i.row() + 1, f.StringGrid2->Input().Row());
    return {i.column(), i.row() + 1};
  }
  static QWidget* KeyTarget(TDravo50AF& f) {
    THistoryInputGrid* g = f.StringGrid2;
    return g->Editing() ? static_cast<QWidget*>(g->Editor()) : g;
  }
  static void ClickCell(TDravo50AF& f, int col, int row) {
    THistoryInputGrid* g = f.StringGrid2;
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->CellRect(col, row).center());
  }
  // Every shown row holds exactly what the list holds, and nothing is shown below it.
  static void ExpectGridShowsTheList(TDravo50AF& f) {
    const THistoryInput& in = f.StringGrid2->Input();
    for (size_t i = 0; i < f.HistoryRows.size(); ++i) {
      const THistoryRow& r = *f.HistoryRows[i];
      const int row = static_cast<int>(i) + 1;
      EXPECT_EQ(in.Cell(1, row), GridDateText(r.Date)) << row;
      EXPECT_EQ(in.Cell(2, row), GridAmountText(r.Borrowed)) << row;
      EXPECT_EQ(in.Cell(3, row), GridAmountText(r.Repaid)) << row;
      EXPECT_EQ(in.Cell(4, row), GridRateText(r.Rate)) << row;
    }
    const int free = static_cast<int>(f.HistoryRows.size()) + 1;
    for (int c = 1; c < 5; ++c) EXPECT_EQ(in.Cell(c, free), "") << c;
  }
};

TEST_F(WizardGridTest, CursorReachesOnlyTheRowsAndTheFirstFreeRow) {
  TDravo50AF& f = WithThreeRows();
  struct {
    const char* name;
    std::function<void(TDravo50AF&)> act;
  } cases[] = {
      {"PageDown twice",
       [](TDravo50AF& f) {
         QTest::keyClick(KeyTarget(f), Qt::Key_PageDown);
         QTest::keyClick(KeyTarget(f), Qt::Key_PageDown);
       }},
      {"Ctrl+End",
       [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_End, Qt::ControlModifier); }},
      {"Ctrl+Down",
       [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Down, Qt::ControlModifier); }},
      {"Down on the free row", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Down); }},
      {"Right then Down",
       [](TDravo50AF& f) {
         for (int i = 0; i < 5; ++i) QTest::keyClick(KeyTarget(f), Qt::Key_Right);
         QTest::keyClick(KeyTarget(f), Qt::Key_Down);
         QTest::keyClick(KeyTarget(f), Qt::Key_PageDown);
       }},
      {"Up, then PageDown from an edited row",
       [](TDravo50AF& f) {
         QTest::keyClick(KeyTarget(f), Qt::Key_Up);
         QTest::keyClick(KeyTarget(f), '5');
         QTest::keyClick(KeyTarget(f), Qt::Key_PageDown);
       }},
      {"Home and End",
       [](TDravo50AF& f) {
         QTest::keyClick(KeyTarget(f), Qt::Key_Home);
         QTest::keyClick(KeyTarget(f), Qt::Key_End);
       }},
      {"click far below", [](TDravo50AF& f) { ClickCell(f, 2, 12); }},
      {"click just below the free row", [](TDravo50AF& f) { ClickCell(f, 3, 5); }},
      {"right click below",
       [](TDravo50AF& f) {
         THistoryInputGrid* g = f.StringGrid2;
         QTest::mouseClick(g->viewport(), Qt::RightButton, {}, g->CellRect(2, 9).center());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(f);
    const auto [col, row] = Cursor(f);
    EXPECT_GE(col, 1);
    EXPECT_GE(row, 1);
    EXPECT_LE(row, 4);
    ExpectGridShowsTheList(f);
  }
  // A row typed where the cursor now is goes below the list, at the rate shown above it.
  f.StringGrid2->Input().MoveTo(1, 4);
  TypeRow(f, "060610", "", "1,000", "");
  ASSERT_EQ(f.HistoryRows.size(), 4u);
  EXPECT_EQ(f.HistoryRows[3]->Rate, 180000);
  EXPECT_TRUE(services.messages.Shown().empty());
}

TEST_F(WizardGridTest, AnEditedCellLeftWithoutCommittingShowsTheStoredValue) {
  TDravo50AF& f = WithThreeRows();
  struct {
    const char* name;
    std::function<void(TDravo50AF&)> leave;
    bool stored;
  } cases[] = {
      {"Up", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Up); }, false},
      {"PageUp", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_PageUp); }, false},
      {"PageDown", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_PageDown); }, false},
      {"Left at the start",
       [](TDravo50AF& f) {
         f.StringGrid2->Editor()->setCursorPosition(0);
         QTest::keyClick(KeyTarget(f), Qt::Key_Left);
       },
       false},
      {"Right at the end",
       [](TDravo50AF& f) {
         f.StringGrid2->Editor()->end(false);
         QTest::keyClick(KeyTarget(f), Qt::Key_Right);
       },
       false},
      {"Escape", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Escape); }, false},
      {"another control",
       [](TDravo50AF& f) {
         f.CheckBox3->setFocus(Qt::MouseFocusReason);
         QCoreApplication::processEvents();
       },
       false},
      // A click elsewhere in the grid commits the row, as Tab does.
      {"a click in another row", [](TDravo50AF& f) { ClickCell(f, 2, 1); }, true},
      {"Tab", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Tab); }, true},
      {"Enter", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Return); }, true},
      {"Down", [](TDravo50AF& f) { QTest::keyClick(KeyTarget(f), Qt::Key_Down); }, true},
  };
  int32_t expected = 12000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row 2's repayment, reached by a click (which commits the row the cursor came from).
    ClickCell(f, 3, 2);
    f.StringGrid2->setFocus();
    ASSERT_EQ(Cursor(f), std::make_pair(3, 2));
    for (char ch : std::string("99999")) QTest::keyClick(KeyTarget(f), ch);
    ASSERT_TRUE(f.StringGrid2->Editing());
    c.leave(f);
    if (c.stored) expected = 99999;
    EXPECT_EQ(f.HistoryRows[1]->Repaid, expected);
    ExpectGridShowsTheList(f);
    if (c.stored) {
      // Back to the stored 12,000 for the next case, by a commit of its own.
      ClickCell(f, 3, 2);
      f.StringGrid2->setFocus();
      for (char ch : std::string("12000")) QTest::keyClick(KeyTarget(f), ch);
      QTest::keyClick(KeyTarget(f), Qt::Key_Tab);
      expected = 12000;
    }
  }
}

// A cell typed over and confirmed, then the next page by a click on 次へ or by Alt+N: the lender's
// grid shows the value typed.
TEST_F(WizardGridTest, AConfirmedCellReachesTheNextPage) {
  const struct {
    const char* name;
    std::function<void(TDravo50AF&)> next;
  } ways[] = {
      {"click", [](TDravo50AF& f) { QTest::mouseClick(f.NextBtn, Qt::LeftButton); }},
      {"Alt+N",
       [](TDravo50AF& f) {
         QTest::keyClick(KeyTarget(f), Qt::Key_N, Qt::AltModifier);
         QTest::qWait(200);  // a mnemonic clicks a moment later
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    TDravo50AF& f = WithThreeRows();
    ClickCell(f, 3, 2);
    f.StringGrid2->setFocus();
    for (char ch : std::string("99999")) QTest::keyClick(KeyTarget(f), ch);
    QTest::keyClick(KeyTarget(f), Qt::Key_Tab);
    w.next(f);
    ASSERT_EQ(Page(f), TDravo50AF::PageLender);
    EXPECT_EQ(f.HistoryRows[1]->Repaid, 99999);
    EXPECT_EQ(Cell(f.Grid1, ColRepaid, 2), "99,999");
    EXPECT_TRUE(services.messages.Shown().empty());
  }
}

// A value typed and not confirmed when the page is left by 次へ (a click or Alt+N) or 戻る: it is
// committed as Tab commits it, or refused with a box while the page and the typed text stay.
TEST_F(WizardGridTest, AnOpenEditIsCommittedBeforeThePageIsLeft) {
  auto click = [](QPushButton* TDravo50AF::*button) {
    return [button](TDravo50AF& f) { QTest::mouseClick(f.*button, Qt::LeftButton); };
  };
  auto altN = [](TDravo50AF& f) {
    QTest::keyClick(KeyTarget(f), Qt::Key_N, Qt::AltModifier);
    QTest::qWait(200);  // a mnemonic clicks a moment later
  };
  const struct {
    const char* name;
    int col, row;
    const char* typed;
    std::function<void(TDravo50AF&)> leave;
    int page;  // where the wizard is afterwards
    const char* message;
    const char* kept;  // the cell's text after a refusal
  } cases[] = {
      {"repayment, 次へ clicked", 3, 2, "99999", click(&TDravo50AF::NextBtn),
       TDravo50AF::PageLender, nullptr, nullptr},
      {"repayment, Alt+N", 3, 2, "99999", altN, TDravo50AF::PageLender, nullptr, nullptr},
      {"repayment, 戻る clicked", 3, 2, "99999", click(&TDravo50AF::PriorBtn),
       TDravo50AF::PageTerms, nullptr, nullptr},
      {"a new row's date", 1, 4, "060610", click(&TDravo50AF::NextBtn), TDravo50AF::PageLender,
       nullptr, nullptr},
      {"an amount in a row without its date", 2, 4, "500", click(&TDravo50AF::NextBtn),
       TDravo50AF::PageHistory, "【4行目の年月日】が未入力です。", "500"},
      {"an amount without its date, 戻る", 2, 4, "500", click(&TDravo50AF::PriorBtn),
       TDravo50AF::PageHistory, "【4行目の年月日】が未入力です。", "500"},
      {"full-width and a letter", 2, 1, "１２ｘ", altN, TDravo50AF::PageHistory,
       "【1行目の借入】に使えない文字があります。", "12ｘ"},
      {"letters over a stored amount", 2, 1, "abc", click(&TDravo50AF::NextBtn),
       TDravo50AF::PageHistory, "【1行目の借入】に使えない文字があります。", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.messages.Clear();
    TDravo50AF& f = WithThreeRows();
    if (c.row == 4) {
      // The first free row, reached from the last committed cell.
      ASSERT_EQ(Cursor(f), std::make_pair(1, 4));
      if (c.col == 2) QTest::keyClick(KeyTarget(f), Qt::Key_Right);
    } else {
      ClickCell(f, c.col, c.row);
    }
    f.StringGrid2->setFocus();
    ASSERT_EQ(Cursor(f), std::make_pair(c.col, c.row));
    const QString typed = QString::fromUtf8(c.typed);
    for (QChar ch : typed)
      QTest::sendKeyEvent(QTest::Click, KeyTarget(f), Qt::Key_unknown, QString(ch), Qt::NoModifier);
    ASSERT_TRUE(f.StringGrid2->Editing());
    c.leave(f);
    EXPECT_EQ(Page(f), c.page);
    if (c.message) {
      ASSERT_EQ(services.messages.Shown().size(), 1u);
      EXPECT_EQ(services.messages.Shown()[0].text, QString::fromUtf8(c.message));
      // Nothing stored, the text kept where it was typed.
      EXPECT_EQ(f.HistoryRows.size(), 3u);
      EXPECT_EQ(f.HistoryRows[0]->Borrowed, 100000);
      EXPECT_EQ(f.StringGrid2->Input().Cell(c.col, c.row), c.kept);
      continue;
    }
    EXPECT_TRUE(services.messages.Shown().empty());
    if (c.row == 2) {
      EXPECT_EQ(f.HistoryRows[1]->Repaid, 99999);
    } else {
      ASSERT_EQ(f.HistoryRows.size(), 4u);
      EXPECT_EQ(f.HistoryRows[3]->Date, test::D(2006, 6, 10));
    }
    if (c.page == TDravo50AF::PageLender) {
      EXPECT_EQ(Cell(f.Grid1, ColRepaid, 2), c.row == 2 ? "99,999" : "12,000");
    }
  }
}

// Pages 4 and 5 with the wizard's font: every heading and every cell fits its column whole.
TEST_F(WizardGridTest, ResultGridsFitTheirHeadingsAndCells) {
  TDravo50AF& f = NewForm();
  ToHistoryPage(f, 29.2);
  TypeRow(f, "900110", "1,500,000", "", "");
  TypeRow(f, "900210", "", "12,000", "");
  TypeRow(f, "991231", "", "9,999,999", "");
  Next(f);
  Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageRecalc);
  for (TResultGridView* view : {f.StringGrid1, f.StringGrid3}) {
    const TStringGridModel& grid = view == f.StringGrid1 ? static_cast<TStringGridModel&>(f.Grid1)
                                                         : static_cast<TStringGridModel&>(f.Grid3);
    const QFontMetrics fm(view->font());
    for (int col = 0; col < grid.ColCount(); ++col) {
      if (grid.Column(col).Width <= 1) continue;  // the lender's spacer column
      for (int row = 0; row < 4; ++row) {
        const QString text = QString::fromStdString(grid.Cell(col, row));
        SCOPED_TRACE(text.toStdString());
        EXPECT_LE(fm.horizontalAdvance(text) + 2 * TResultGridView::kMargin,
                  view->columnWidth(col));
      }
    }
  }
  EXPECT_EQ(f.Grid3.Cell(ColAccumOverpayInterest, 0), "未払過払利息");
}

}  // namespace
}  // namespace tessary
