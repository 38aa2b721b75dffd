// The history grid driven as the user drives it: keys into the in-place editor, clicks on the
// cells and the same-day check box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdlib>
#include <functional>

#include "workbench/HistoryInputGrid.h"
#include "workbench/core/Utilities.h"
#include "workbench/core/tests/TestSupport.h"

namespace tessary {
namespace {

using test::D;
using test::TRecordingMessages;

// The test program may run without a main of its own that makes the application object.
void EnsureApplication() {
  if (QApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "workbench_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

class HistoryGridTest : public ::testing::Test {
 protected:
  HistoryGridTest() {
    EnsureApplication();
    page = std::make_unique<THistoryInputPage>(rows);
    page->Input.ContractRate = [] { return TFixed{292000}; };
    grid = page->StringGrid2;
    page->resize(700, 500);
    page->show();
    QApplication::setActiveWindow(page.get());
    (void)QTest::qWaitForWindowExposed(page.get(), 1000);
    grid->setFocus();
    QCoreApplication::processEvents();
  }

  // Keys go where the user's keys would go: to the editor while it is open.
  QWidget* Target() { return grid->Editing() ? static_cast<QWidget*>(grid->Editor()) : grid; }
  void Type(const QString& text) {
    for (QChar c : text) QTest::keyClick(Target(), c.toLatin1());
  }
  void Press(Qt::Key key) { QTest::keyClick(Target(), key); }
  void Click(int col, int row, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(grid->viewport(), button, {}, grid->CellRect(col, row).center());
  }
  // One row typed from its date to its rate, committed by Tab.
  void TypeRow(const char* date, const char* borrowed, const char* repaid, const char* rate) {
    Type(date);
    Press(Qt::Key_Tab);
    Type(borrowed);
    Press(Qt::Key_Tab);
    Type(repaid);
    Press(Qt::Key_Tab);
    Type(rate);
    Press(Qt::Key_Tab);
  }
  QString CellText(int col, int row) { return QString::fromStdString(page->Input.Cell(col, row)); }
  std::pair<int, int> Cursor() {
    QModelIndex i = grid->currentIndex();
    return {i.column(), i.row() + 1};
  }

  TRecordingMessages messages;
  THistoryRowList rows;
  std::unique_ptr<THistoryInputPage> page;
  THistoryInputGrid* grid = nullptr;
};

TEST_F(HistoryGridTest, TypingARowCommitsAndMovesAlong) {
  Type("0603");
  ASSERT_TRUE(grid->Editing());
  EXPECT_EQ(grid->Editor()->displayText(), "06/03/**");
  Type("10");
  Press(Qt::Key_Tab);
  EXPECT_FALSE(grid->Editing());
  EXPECT_EQ(CellText(1, 1), "06/03/10");
  EXPECT_EQ(Cursor(), std::make_pair(2, 1));
  Type("1,000,000");
  Press(Qt::Key_Return);  // Enter acts as Tab
  EXPECT_EQ(Cursor(), std::make_pair(3, 1));
  Press(Qt::Key_Tab);
  Type("18");
  Press(Qt::Key_Tab);
  EXPECT_EQ(Cursor(), std::make_pair(1, 2));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Date, D(2006, 3, 10));
  EXPECT_EQ(rows[0]->Borrowed, 1000000);
  EXPECT_EQ(rows[0]->Rate, 180000);
  EXPECT_EQ(CellText(2, 1), "1,000,000");
  EXPECT_EQ(CellText(4, 1), "18.000%");
  EXPECT_EQ(page->NumEdit4->text(), "1,000,000");
  EXPECT_EQ(page->NumEdit5->text(), "0");
  EXPECT_TRUE(messages.Shown.empty());
}

TEST_F(HistoryGridTest, TwoDigitYearsAndARateWithDecimals) {
  TypeRow("491231", "1000", "", "12.53");
  TypeRow("500101", "", "700", "");
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by date after the rate column: 1950 before 2049.
  EXPECT_EQ(rows[0]->Date, D(1950, 1, 1));
  EXPECT_EQ(rows[1]->Date, D(2049, 12, 31));
  EXPECT_EQ(rows[1]->Rate, 125300);
  EXPECT_EQ(rows[0]->Rate, 125300);  // a second row takes the rate shown above it
  EXPECT_EQ(CellText(1, 1), "50/01/01");
  EXPECT_EQ(CellText(4, 2), "12.530%");
  EXPECT_EQ(page->NumEdit5->text(), "700");
}

TEST_F(HistoryGridTest, InvalidDateIsRefusedAndEmptied) {
  Type("060230");
  Press(Qt::Key_Tab);
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(messages.Shown[0].Text, "日付が不正です。");
  EXPECT_EQ(CellText(1, 1), "");
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  // An incomplete date is no date either.
  Type("0603");
  Press(Qt::Key_Tab);
  EXPECT_EQ(messages.Shown.size(), 2u);
  EXPECT_TRUE(rows.empty());
}

TEST_F(HistoryGridTest, UnconvertibleDateFromAnotherColumnIsReported) {
  TypeRow("060310", "5", "", "18");
  Press(Qt::Key_Up);  // back to row 1 without a commit
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  Type("061310");
  Press(Qt::Key_Right);  // the caret is at the end: on to the next cell, no commit
  EXPECT_EQ(Cursor(), std::make_pair(2, 1));
  EXPECT_EQ(CellText(1, 1), "06/03/10");  // what is stored, not what was left
  Press(Qt::Key_Tab);
  EXPECT_TRUE(messages.Shown.empty());
  // A click commits the last committed cell's row, parsing its date again.
  Press(Qt::Key_Left);
  Press(Qt::Key_Left);
  Type("061310");
  Click(2, 2);
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(messages.Shown[0].Text, "'06/13/10' は正しい日付ではありません。");
  EXPECT_EQ(rows[0]->Date, D(2006, 3, 10));
  EXPECT_EQ(Cursor(), std::make_pair(3, 1));
}

TEST_F(HistoryGridTest, DownMovesRightAndSorts) {
  TypeRow("060501", "200", "", "18");
  Type("060401");
  Press(Qt::Key_Tab);
  EXPECT_EQ(rows.back()->Date, D(2006, 4, 1));  // stored, not yet sorted
  Press(Qt::Key_Down);
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));
  EXPECT_EQ(rows[0]->Date, D(2006, 4, 1));
  EXPECT_EQ(CellText(1, 1), "06/04/01");
}

TEST_F(HistoryGridTest, SameDayOrderAndCheckBox3) {
  TypeRow("060310", "", "5,000", "18");
  TypeRow("060310", "100,000", "", "");
  EXPECT_EQ(CellText(2, 1), "100,000");
  EXPECT_EQ(CellText(3, 2), "5,000");
  page->CheckBox3->click();
  ASSERT_TRUE(page->CheckBox3->isChecked());
  EXPECT_EQ(CellText(3, 1), "5,000");
  EXPECT_EQ(CellText(2, 2), "100,000");
  EXPECT_EQ(page->CheckBox3->text(), "同一日は入力順に表示する");
  EXPECT_TRUE(page->Memo1->isReadOnly());
  EXPECT_TRUE(
      page->Memo1->toPlainText().startsWith("【備考】\n\n１　日付は西暦で入力して下さい。"));
}

TEST_F(HistoryGridTest, RightClickDeletes) {
  TypeRow("060310", "100,000", "", "18");
  TypeRow("060410", "", "5,000", "");
  TypeRow("060510", "", "6,000", "");
  messages.Answer = TMsgResult::Cancel;
  Click(2, 2, Qt::RightButton);
  ASSERT_EQ(messages.Shown.size(), 1u);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(Cursor(), std::make_pair(2, 2));
  messages.Answer = TMsgResult::Yes;
  Click(2, 2, Qt::RightButton);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(CellText(1, 2), "06/05/10");
  EXPECT_EQ(CellText(1, 3), "");
  EXPECT_EQ(CellText(0, 3), "3");
  EXPECT_EQ(page->NumEdit5->text(), "6,000");
}

TEST_F(HistoryGridTest, ClickingBelowTheListReturnsToTheLastCommittedCell) {
  TypeRow("060310", "100", "", "18");
  TypeRow("060410", "", "50", "");
  ASSERT_EQ(Cursor(), std::make_pair(1, 3));
  Click(2, 6);
  EXPECT_EQ(Cursor(), std::make_pair(1, 3));
  Click(3, 1);
  EXPECT_EQ(Cursor(), std::make_pair(3, 1));
  Click(0, 2);  // row numbers are fixed
  EXPECT_EQ(Cursor(), std::make_pair(3, 1));
}

TEST_F(HistoryGridTest, KeysTheEditorRefusesDoNotLoop) {
  QTest::keyClick(grid, 'a');  // no digit: the mask refuses it
  ASSERT_TRUE(grid->Editing());
  QTest::keyClick(grid, 'b');
  QTest::keyClick(grid, Qt::Key_F5);
  QTest::keyClick(grid->Editor(), Qt::Key_F5);
  EXPECT_TRUE(grid->Editing());
  EXPECT_TRUE(rows.empty());
}

TEST_F(HistoryGridTest, EscapeAbandonsTheEdit) {
  TypeRow("060310", "100", "", "18");
  Click(2, 1);
  Type("999");
  EXPECT_EQ(CellText(2, 1), "999");
  Press(Qt::Key_Escape);
  EXPECT_FALSE(grid->Editing());
  EXPECT_EQ(CellText(2, 1), "100");
  EXPECT_EQ(rows[0]->Borrowed, 100);
}

// A user whose input method is still on from the names gets full-width digits: every way they
// reach a cell (a key, an input method's commit, a paste) gives the half-width digits, and the
// grid and its editor leave the input method off as the numeric edits do.
TEST_F(HistoryGridTest, FullWidthDigitsAreTakenAsHalfWidth) {
  // Asked as the platform's input context asks the focused widget.
  auto inputMethodOpen = [](QWidget* w) {
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(w, &query);
    return query.value(Qt::ImEnabled).toBool();
  };
  EXPECT_FALSE(inputMethodOpen(grid));
  auto keys = [&](const QString& wide) {
    for (QChar c : wide)
      QTest::sendKeyEvent(QTest::Click, Target(), Qt::Key(Qt::Key_0 + (c.unicode() - 0xFF10)),
                          QString(c), Qt::NoModifier);
  };
  auto commit = [&](const QString& wide) {
    if (!grid->Editing()) grid->ShowEditor();
    QInputMethodEvent e;
    e.setCommitString(wide);
    QCoreApplication::sendEvent(grid->Editor(), &e);
  };
  auto paste = [&](const QString& wide) {
    if (!grid->Editing()) grid->ShowEditor();
    QApplication::clipboard()->setText(wide);
    QTest::keyClick(grid->Editor(), Qt::Key_V, Qt::ControlModifier);
  };
  const struct {
    const char* how;
    std::function<void(const QString&)> enter;
  } ways[] = {{"keys", keys}, {"input method", commit}, {"paste", paste}};
  int row = 0;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.how);
    ++row;
    EXPECT_FALSE(inputMethodOpen(grid->Editor()));
    w.enter(QStringLiteral("１７０１０%1").arg(QChar(0xFF10 + row)));
    EXPECT_EQ(CellText(1, row), QStringLiteral("17/01/0%1").arg(row));
    Press(Qt::Key_Tab);
    w.enter(QStringLiteral("１２３４５"));
    Press(Qt::Key_Tab);
    Press(Qt::Key_Tab);
    w.enter(QStringLiteral("１８"));
    Press(Qt::Key_Tab);
    ASSERT_EQ(rows.size(), static_cast<size_t>(row));
    EXPECT_EQ(rows.back()->Date, D(2017, 1, row));
    EXPECT_EQ(rows.back()->Borrowed, 12345);
    EXPECT_EQ(rows.back()->Rate, 180000);
    EXPECT_EQ(CellText(1, row), QStringLiteral("17/01/0%1").arg(row));
  }
  EXPECT_TRUE(messages.Shown.empty());
}

// Rates and amounts copied from a contract come in full width: typed key by key or pasted, each
// character reads as its half-width form, and a cell with a character no number uses is refused
// by name rather than read as another number.
TEST_F(HistoryGridTest, FullWidthNumbersReadAsHalfWidthOrAreRefused) {
  auto keys = [&](const QString& text) {
    for (QChar c : text)
      QTest::sendKeyEvent(QTest::Click, Target(), Qt::Key_unknown, QString(c), Qt::NoModifier);
  };
  auto paste = [&](const QString& text) {
    if (!grid->Editing()) grid->ShowEditor();
    QApplication::clipboard()->setText(text);
    QTest::keyClick(grid->Editor(), Qt::Key_V, Qt::ControlModifier);
  };
  const struct {
    const char* how;
    std::function<void(const QString&)> enter;
  } ways[] = {{"keys", keys}, {"paste", paste}};
  const struct {
    const char *date, *borrowed, *repaid, *rate;
    int32_t wantBorrowed, wantRepaid;
    TFixed wantRate;
    const char* refused;
  } cases[] = {
      {"１７０１０９", "１２３，４５６", "", "１８．５", 123456, 0, 185000, nullptr},
      {"170109", "", "－１，０００", "１８．０％", 0, -1000, 180000, nullptr},
      {"170109", "7８9", "", "2９.２5%", 789, 0, 292500, nullptr},
      // Refused: the row as its earlier cells stored it (with the contract rate).
      {"170109", "1,000", "", "１８。５", 1000, 0, 292000,
       "【1行目の利率】に使えない文字があります。"},
      {"170109", "１，０００円", "", "18", 1000, 0, 180000, nullptr},
      {"170109", "1,000", "", "１８，５", 1000, 0, 292000,
       "【1行目の利率】に使えない文字があります。"},
  };
  for (const auto& w : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.how) + " " + c.rate + " " + c.borrowed + " " + c.repaid);
      rows.clear();
      page->Input.ClearGridRows();
      page->Input.MoveTo(1, 1);
      page->Input.SetLastCommitted(1, 1);
      messages.Shown.clear();
      for (const char* cell : {c.date, c.borrowed, c.repaid, c.rate}) {
        if (*cell) w.enter(QString::fromUtf8(cell));
        Press(Qt::Key_Tab);
        if (!messages.Shown.empty()) break;
      }
      if (c.refused) {
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Text, c.refused);
      } else {
        EXPECT_TRUE(messages.Shown.empty());
      }
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]->Date, D(2017, 1, 9));
      EXPECT_EQ(rows[0]->Borrowed, c.wantBorrowed);
      EXPECT_EQ(rows[0]->Repaid, c.wantRepaid);
      EXPECT_EQ(rows[0]->Rate, c.wantRate);
    }
  }
}

TEST_F(HistoryGridTest, TypingOverAShownRowChangesIt) {
  TypeRow("060310", "100", "", "18");
  TypeRow("060410", "", "50", "");
  Click(1, 1);
  Type("070101");
  EXPECT_EQ(CellText(1, 1), "07/01/01");
  Press(Qt::Key_Tab);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Date, D(2007, 1, 1));  // changed in place, sorted only later
  EXPECT_EQ(Cursor(), std::make_pair(2, 1));
  // Left at the start of the text leaves the cell without a commit.
  Type("7");
  grid->Editor()->setCursorPosition(0);
  Press(Qt::Key_Left);
  EXPECT_FALSE(grid->Editing());
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  EXPECT_EQ(CellText(2, 1), "100");
  EXPECT_EQ(rows[0]->Borrowed, 100);
}

TEST_F(HistoryGridTest, ARefillWhileThePageIsHiddenEndsTheEditing) {
  Type("06");
  page->hide();
  page->Input.ClearGridRows();
  page->show();
  EXPECT_FALSE(grid->Editing());
  EXPECT_FALSE(grid->Editor()->isVisible());
  EXPECT_EQ(CellText(1, 1), "");
}

TEST_F(HistoryGridTest, GridShapeAndDrawing) {
  EXPECT_EQ(grid->objectName(), "StringGrid2");
  EXPECT_EQ(grid->model()->rowCount(), 999);
  EXPECT_EQ(grid->model()->columnCount(), 5);
  EXPECT_EQ(grid->columnWidth(0), 25);
  EXPECT_EQ(grid->columnWidth(4), 80);
  EXPECT_EQ(grid->rowHeight(0), 18);
  EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal).toString(), "年月日");
  EXPECT_EQ(THistoryInputGrid::QtInputMask("00/00/00;1;*"), "99/99/99;*");
  TypeRow("060310", "100", "", "18");
  QImage image = grid->grab().toImage();
  EXPECT_FALSE(image.isNull());
}

}  // namespace
}  // namespace tessary
