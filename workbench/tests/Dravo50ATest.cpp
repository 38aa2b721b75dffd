// The case wizard driven through its buttons, keys and grids, with scripted message boxes and
// date dialogs, a settings registry in a temporary folder and the in-memory case store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/help/Help.h"
#include "platform/settings/Registry.h"
#include "workbench/CaseStore.h"
#include "workbench/Dravo50A.h"
#include "workbench/HistoryInputGrid.h"
#include "workbench/NumEdit.h"
#include "workbench/ResultGridView.h"
#include "workbench/core/ExceptionSink.h"
#include "workbench/core/Utilities.h"
#include "workbench/tests/FormHarness.h"
#include "workbench/tests/WizardFixture.h"

namespace tessary {
namespace {

using test::D;
using test::Row;
using test::TScriptedServices;
using test::WizardTest;

TEST_F(WizardTest, CreatedWithItsDefaults) {
  TDravo50AF& f = NewForm();
  EXPECT_EQ(f.windowTitle(), "引直計算の入力ウイザード");
  EXPECT_EQ(f.size(), QSize(844, 648));
  EXPECT_EQ(Page(f), TDravo50AF::PageStart);
  EXPECT_FALSE(f.PriorBtn->isEnabled());
  EXPECT_EQ(f.NextBtn->text(), "次へ(&N) >");
  EXPECT_EQ(f.CancelBtn->text(), "キャンセル(&C)");
  EXPECT_EQ(f.KeisanG->ItemIndex(), 0);
  EXPECT_EQ(f.KeisanG->Count(), 6);
  EXPECT_TRUE(f.CheckBox2->isChecked());
  EXPECT_TRUE(f.RadioButton2->isChecked());
  EXPECT_FALSE(f.RadioButton1->isChecked());
  EXPECT_FALSE(f.NumEdit10->Comma());
  EXPECT_EQ(f.NumEdit10->FixDecimal(), 3);
  EXPECT_EQ(f.NumEdit10->MaxDegits(), 2);
  EXPECT_TRUE(f.KeyPreview);
  EXPECT_FALSE(f.Image1->pixmap().isNull());
  EXPECT_EQ(f.SpeedButton6->text(), "利率一括変更(&E)...");
  EXPECT_EQ(f.SpeedButton7->text(), "返済データ一括生成(&H)...");
  EXPECT_EQ(f.SpeedButton3->text(), "範囲選択データ一括削除(&D)...");
  EXPECT_EQ(f.Grid1.Cell(0, 0), "取引日");
  EXPECT_EQ(f.Grid3.Cell(10, 0), "未払過払利息");
  // The history page is the grid's, found by the names the bulk tools use.
  EXPECT_EQ(test::Find<QWidget>(f, "StringGrid2"), f.StringGrid2);
  EXPECT_EQ(test::Find<QPlainTextEdit>(f, "Memo1"), f.Memo1);
}

// The name and remark edits take no more than their fields hold, counted in CP932 bytes: typing
// past the end is refused, an insertion (a paste) is cut to what fits without pushing out what
// was there, and a double-byte character is never split.
TEST_F(WizardTest, NameAndRemarkEditsTakeWhatTheirFieldsHold) {
  TDravo50AF& f = NewForm();
  const QString full = QStringLiteral("株式会社東日本中央総合消費者金融サービス");  // 40 bytes
  const struct {
    const char* what;
    TLabeledEdit* edit;
    QString before;
    int cursor;
    QString typed;  // committed by the input method one character at a time, or pasted
    bool paste;
    QString after;
  } cases[] = {
      {"a 24-character name typed", f.LabeledEdit1, "", 0,
       QStringLiteral("株式会社東日本中央総合消費者金融サービスセンター"), false, full},
      {"pasted", f.LabeledEdit2, "", 0, full + QStringLiteral("センター"), true, full},
      {"typed into the middle of a full name", f.LabeledEdit1, full, 4, QStringLiteral("東京"),
       false, full},
      {"pasted into the middle", f.LabeledEdit2, full.left(18), 4, QStringLiteral("東京都港区"),
       true, full.left(4) + QStringLiteral("東京") + full.mid(4, 14)},
      {"one byte left: a half-width letter fits, a double-byte one not", f.LabeledEdit1,
       full.left(19) + QStringLiteral("a"), 20, QStringLiteral("東b"), false,
       full.left(19) + QStringLiteral("ab")},
      {"half-width katakana take one byte each", f.LabeledEdit2, "", 0,
       QStringLiteral("ｶﾌﾞｼｷｶﾞｲｼｬ").repeated(5), true, QStringLiteral("ｶﾌﾞｼｷｶﾞｲｼｬ").repeated(4)},
      {"the remark holds 160 bytes", f.LabeledEdit3, "", 0, full.repeated(5), true,
       full.repeated(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.edit->setText(c.before);
    ASSERT_EQ(c.edit->text(), c.before);
    c.edit->setFocus();
    c.edit->setCursorPosition(c.cursor);
    if (c.paste) {
      QApplication::clipboard()->setText(c.typed);
      QTest::keyClick(c.edit, Qt::Key_V, Qt::ControlModifier);
    } else {
      for (QChar ch : c.typed) {
        QInputMethodEvent commit;
        commit.setCommitString(ch);
        QCoreApplication::sendEvent(c.edit, &commit);
      }
    }
    EXPECT_EQ(c.edit->text(), c.after);
  }
  // A stored name that fills its field shows whole.
  f.LabeledEdit1->setText(full);
  EXPECT_EQ(f.LabeledEdit1->text(), full);
}

TEST_F(WizardTest, BackStackRetracesThePath) {
  TDravo50AF& f = NewForm();
  Next(f);  // no mode chosen: nothing
  EXPECT_EQ(Page(f), TDravo50AF::PageStart);
  f.RadioButton6->setChecked(true);
  const int path[] = {TDravo50AF::PageNames, TDravo50AF::PageStartDate, TDravo50AF::PageOpening,
                      TDravo50AF::PageTerms};
  for (int p : path) {
    Next(f);
    EXPECT_EQ(Page(f), p);
    EXPECT_TRUE(f.PriorBtn->isEnabled());
  }
  for (int p : {TDravo50AF::PageOpening, TDravo50AF::PageStartDate, TDravo50AF::PageNames}) {
    Prior(f);
    EXPECT_EQ(Page(f), p);
    EXPECT_TRUE(f.PriorBtn->isEnabled());
  }
  Prior(f);
  EXPECT_EQ(Page(f), TDravo50AF::PageStart);
  EXPECT_FALSE(f.PriorBtn->isEnabled());
  EXPECT_TRUE(f.BackStack().empty());
}

TEST_F(WizardTest, RateZeroWarnsAndFocusesTheRate) {
  TDravo50AF& f = NewForm();
  f.RadioButton6->setChecked(true);
  for (int i = 0; i < 4; ++i) Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageTerms);
  test::FocusOn(f.CheckBox2);
  Next(f);
  EXPECT_EQ(Page(f), TDravo50AF::PageTerms);
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), "【利率】が未入力です。");
  EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Warning);
  EXPECT_EQ(QApplication::focusWidget(), f.NumEdit10);
  EXPECT_TRUE(f.KeyPreview);
  f.NumEdit10->SetValue(29.2L);
  Next(f);
  EXPECT_EQ(Page(f), TDravo50AF::PageHistory);
  EXPECT_FALSE(f.KeyPreview);  // Enter belongs to the grid now
}

TEST_F(WizardTest, EmptyHistoryIsRefused) {
  TDravo50AF& f = NewForm();
  ToHistoryPage(f, 18);
  Next(f);
  EXPECT_EQ(Page(f), TDravo50AF::PageHistory);
  EXPECT_EQ(services.messages.LastText(),
            "【借入・返済履歴データ】が未入力です。\r\n履歴データの入力を行って下さい。");
}

TEST_F(WizardTest, StartDateAfterTheFirstRowAsksToClearTheHistory) {
  struct {
    TMsgResult answer;
    int page;
    size_t rows;
  } cases[] = {{TMsgResult::Cancel, TDravo50AF::PageStartDate, 2},
               {TMsgResult::Yes, TDravo50AF::PageOpening, 0}};
  for (const auto& c : cases) {
    services.messages.Clear();
    TDravo50AF& f = NewForm();
    f.HistoryRows.push_back(Row(D(2006, 4, 1), 500000, 0, 292000, 1));
    f.HistoryRows.push_back(Row(D(2006, 5, 1), 0, 20000, 292000, 2));
    f.HistoryPage->Input.FillGridRows();
    f.RadioButton4->setChecked(true);
    Next(f);
    Next(f);
    ASSERT_EQ(Page(f), TDravo50AF::PageStartDate);
    f.SetStartDate(static_cast<int32_t>(D(2006, 4, 15)));
    services.messages.Answer(c.answer);
    Next(f);
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    EXPECT_EQ(services.messages.LastText(),
              "【１件目返済日(2006年4月1日)】よりも後の[計算開始年月日]は処理できません。\r\n"
              "入力済の[返済履歴データ]を消去しますか？");
    EXPECT_EQ(services.messages.Shown()[0].buttons, TMsgButtons::YesCancel);
    EXPECT_EQ(services.messages.Shown()[0].defaultButton, TMsgResult::Cancel)
        << "Enter must not erase the history";
    EXPECT_EQ(Page(f), c.page);
    EXPECT_EQ(f.HistoryRows.size(), c.rows);
    EXPECT_EQ(f.HistoryPage->Input.Cell(1, 1).empty(), c.rows == 0);
  }
  // A start date on the first row's date is fine.
  services.messages.Clear();
  TDravo50AF& f = NewForm();
  f.HistoryRows.push_back(Row(D(2006, 4, 1), 500000, 0, 292000, 1));
  f.RadioButton4->setChecked(true);
  Next(f);
  Next(f);
  f.SetStartDate(static_cast<int32_t>(D(2006, 4, 1)));
  Next(f);
  EXPECT_EQ(Page(f), TDravo50AF::PageOpening);
  EXPECT_TRUE(services.messages.Shown().empty());
}

TEST_F(WizardTest, StartDateDialogChosenByTheSetting) {
  RegKey = "Software\\korv\\Tessary_2";
  struct {
    int input;  // -1: not set
    const char* function;
  } cases[] = {{-1, "ShowDysinp"},  {0, "ShowCalendar"}, {1, "ShowCalendar2"},
               {2, "ShowDyginpEX"}, {3, "ShowDysinp"},   {4, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.input < 0)
      Ini().DeleteKey("CALENDAR", "INPUT");
    else
      Ini().WriteInteger("CALENDAR", "INPUT", c.input);
    TScriptedDateInput dates;
    TDateInputScope scope(dates);
    dates.Answer("20060401");
    TDravo50AF& f = NewForm();
    f.Today = [] { return D(2026, 12, 14); };
    f.GotoPage(TDravo50AF::PageStartDate);
    QTest::mouseClick(f.Edit2, Qt::LeftButton);
    if (!c.function) {
      EXPECT_TRUE(dates.Calls().empty());
      EXPECT_EQ(f.StartDate(), 0);
      continue;
    }
    ASSERT_EQ(dates.Calls().size(), 1u);
    const auto& call = dates.Calls()[0];
    EXPECT_EQ(call.function, c.function);
    EXPECT_EQ(call.x, f.frameGeometry().left() + 30);
    EXPECT_EQ(call.y, f.frameGeometry().top() + 175);
    EXPECT_EQ(call.text, c.input == 2 ? QString("20261214") : QString::fromStdString(RegKey));
    EXPECT_EQ(f.StartDate(), static_cast<int32_t>(D(2006, 4, 1)));
  }
}

TEST_F(WizardTest, StartDateTextsFollowSeireki) {
  struct {
    const char* seireki;  // nullptr: not set
    const char* edit;
    const char* label;
  } cases[] = {{nullptr, "平成18年04月01日", "（2006年04月01日）"},
               {"NO", "平成18年04月01日", "（2006年04月01日）"},
               {"YES", "2006年04月01日", "（平成18年04月01日）"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seireki ? c.seireki : "(none)");
    if (c.seireki)
      Ini().WriteString("SETTING", "SEIREKI", c.seireki);
    else
      Ini().DeleteKey("SETTING", "SEIREKI");
    TDravo50AF& f = NewForm();
    services.dates.Answer("20060401");
    test::Click(f, "SpeedButton2");
    EXPECT_EQ(f.Edit2->text(), c.edit);
    EXPECT_EQ(f.Edit2->EditLabel->text(), c.label);
    // Cancelled, or no date: the previous date and its texts stay.
    services.dates.Answer("");
    services.dates.Answer("20060231");
    f.Edit2Click();
    f.Edit2Click();
    EXPECT_EQ(f.Edit2->text(), c.edit);
    EXPECT_EQ(f.Edit2->EditLabel->text(), c.label);
    EXPECT_EQ(f.StartDate(), static_cast<int32_t>(D(2006, 4, 1)));
    test::Click(f, "SpeedButton18");
    EXPECT_EQ(f.StartDate(), 0);
    EXPECT_TRUE(f.Edit2->text().isEmpty());
    EXPECT_TRUE(f.Edit2->EditLabel->text().isEmpty());
  }
}

TEST_F(WizardTest, EnterMovesTheFocusWhileKeyPreviewIsOn) {
  TDravo50AF& f = NewForm();
  f.RadioButton6->setChecked(true);
  Next(f);
  test::FocusOn(f.LabeledEdit1);
  QTest::keyClick(f.LabeledEdit1, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), f.LabeledEdit2);
  QTest::keyClick(f.LabeledEdit2, Qt::Key_Enter);
  EXPECT_EQ(QApplication::focusWidget(), f.LabeledEdit3);
  // Without KeyPreview, Enter stays where it is.
  f.KeyPreview = false;
  QTest::keyClick(f.LabeledEdit3, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), f.LabeledEdit3);
  // The memo keeps its Enter.
  f.KeyPreview = true;
  f.GotoPage(TDravo50AF::PageHistory);
  f.KeyPreview = true;
  test::FocusOn(f.Memo1);
  QTest::keyClick(f.Memo1, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), f.Memo1);
}

TEST_F(WizardTest, CancelAsksBeforeDiscardingChanges) {
  const QString question = QStringLiteral("入力内容を破棄してもよろしいですか？");
  // An untouched new case closes at once.
  TDravo50AF& f = NewForm();
  f.RadioButton6->setChecked(true);
  Next(f);
  test::Click(f, "CancelBtn");
  EXPECT_EQ(f.result(), mrCancel);
  EXPECT_FALSE(f.isVisible());
  EXPECT_TRUE(services.messages.Shown().empty());

  // A typed case: No keeps the wizard and its rows, Yes closes and stores nothing.
  TDravo50AF& g = NewForm();
  ToHistoryPage(g, 18);
  TypeRow(g, "060310", "100,000", "", "");
  TypeRow(g, "060410", "", "5,000", "");
  services.messages.Answer(TMsgResult::No);
  test::Click(g, "CancelBtn");
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.Shown()[0].text, question);
  EXPECT_EQ(services.messages.Shown()[0].buttons, TMsgButtons::YesNo);
  EXPECT_EQ(services.messages.Shown()[0].defaultButton, TMsgResult::No);
  EXPECT_TRUE(g.isVisible());
  EXPECT_EQ(Page(g), TDravo50AF::PageHistory);
  EXPECT_EQ(g.HistoryRows.size(), 2u);
  services.messages.Answer(TMsgResult::No);
  g.close();  // the close box asks too
  EXPECT_EQ(services.messages.Shown().size(), 2u);
  EXPECT_TRUE(g.isVisible());
  services.messages.Answer(TMsgResult::Yes);
  g.close();
  EXPECT_FALSE(g.isVisible());
  EXPECT_EQ(g.result(), mrCancel);
  EXPECT_EQ(store.Writes(), 0);

  // Text typed into the grid but not yet stored counts as a change as well.
  TDravo50AF& h = NewForm();
  ToHistoryPage(h, 18);
  QTest::keyClick(h.StringGrid2, '0');
  services.messages.Clear();
  test::Click(h, "CancelBtn");
  EXPECT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_TRUE(h.isVisible());  // unanswered: No

  // A stored case: view mode closes at once; in change mode only a change asks.
  TStoredCase stored;
  stored.Header.Code = CaseCode;
  stored.Header.Seq = 7;
  stored.Header.Name = "山田太郎";
  stored.Header.Riritsu = 18;
  stored.Rows.push_back({0, test::D(2006, 3, 10), 100000, 0, 18});
  store.SaveCase(stored);
  const int writes = store.Writes();
  T_SAIKEN_DATA_REC_NINI rec;
  rec.Seq = 7;
  for (bool view : {true, false}) {
    TDravo50AF& k = NewForm();
    ASSERT_TRUE(LoadCase(k, rec));
    if (!view) k.RadioButton4->setChecked(true);
    services.messages.Clear();
    k.close();
    EXPECT_FALSE(k.isVisible());
    EXPECT_TRUE(services.messages.Shown().empty());
  }
  TDravo50AF& m = NewForm();
  ASSERT_TRUE(LoadCase(m, rec));
  m.RadioButton4->setChecked(true);
  m.LabeledEdit3->setText(QStringLiteral("和解済"));
  services.messages.Clear();
  services.messages.Answer(TMsgResult::Yes);
  m.close();
  EXPECT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_FALSE(m.isVisible());
  EXPECT_EQ(store.Writes(), writes);
}

// The wizard without the mouse: the start date set and cleared from its buttons by Tab and
// Space or by their mnemonics, キャンセル by its mnemonic and Escape (both asking before input is
// lost), and F1 for the help.
TEST_F(WizardTest, StartDateCancelAndHelpByTheKeyboard) {
  TRecordingHelpService help;
  IHelpService* previousHelp = SetHelpService(&help);
  TDravo50AF& f = NewForm();
  f.RadioButton6->setChecked(true);
  Next(f);  // names
  Next(f);  // start date
  ASSERT_EQ(Page(f), TDravo50AF::PageStartDate);
  auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &f;
    QTest::keyClick(target, key, mods);
    // A mnemonic presses its button a moment later, as a click the user can see.
    QTest::qWait(200);
  };
  const int32_t april = static_cast<int32_t>(D(2006, 4, 1));
  const struct {
    const char* what;
    QWidget* focus;  // null: where the focus is
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* answer;  // the date dialog's, null: not asked
    int32_t date;
  } rows[] = {
      {"Space on 計算開始年月日", f.SpeedButton2, Qt::Key_Space, Qt::NoModifier, "20060401", april},
      {"Space on ×", f.SpeedButton18, Qt::Key_Space, Qt::NoModifier, nullptr, 0},
      {"Alt+S", nullptr, Qt::Key_S, Qt::AltModifier, "20060401", april},
      {"Alt+X", nullptr, Qt::Key_X, Qt::AltModifier, nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.focus) {
      test::FocusOn(r.focus);
      EXPECT_EQ(QApplication::focusWidget(), r.focus);
    }
    const size_t asked = services.dates.Calls().size();
    if (r.answer) services.dates.Answer(r.answer);
    press(r.key, r.mods);
    EXPECT_EQ(services.dates.Calls().size(), asked + (r.answer ? 1 : 0));
    EXPECT_EQ(f.StartDate(), r.date);
  }
  // Tab reaches both buttons.
  test::FocusOn(f.SpeedButton2);
  QTest::keyClick(f.SpeedButton2, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), f.Edit2);
  QTest::keyClick(f.Edit2, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), f.SpeedButton18);

  press(Qt::Key_F1);
  EXPECT_EQ(help.calls, std::vector<QString>{QStringLiteral("contents")});

  // With input typed: Alt+C and Escape ask, No keeps the wizard, Yes closes it.
  f.LabeledEdit1->setText(QStringLiteral("甲金融株式会社"));
  test::FocusOn(f.SpeedButton2);
  for (const auto& [key, mods] : {std::pair{Qt::Key_C, Qt::KeyboardModifiers(Qt::AltModifier)},
                                  std::pair{Qt::Key_Escape, Qt::KeyboardModifiers()}}) {
    services.messages.Clear();
    services.messages.Answer(TMsgResult::No);
    press(key, mods);
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    EXPECT_EQ(services.messages.LastText(), "入力内容を破棄してもよろしいですか？");
    EXPECT_TRUE(f.isVisible());
  }
  services.messages.Answer(TMsgResult::Yes);
  press(Qt::Key_Escape);
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(f.result(), mrCancel);
  EXPECT_EQ(store.Writes(), 0);

  // Untouched, Escape closes at once; in the grid's editor it abandons the edit only, and on
  // the grid outside an edit it asks as on the other pages.
  TDravo50AF& g = NewForm();
  ToHistoryPage(g, 18);
  QTest::keyClick(g.StringGrid2, '0');
  services.messages.Clear();
  press(Qt::Key_Escape);
  EXPECT_TRUE(g.isVisible());
  EXPECT_TRUE(services.messages.Shown().empty());
  ASSERT_FALSE(g.StringGrid2->Editing());
  ASSERT_EQ(QApplication::focusWidget(), g.StringGrid2);
  services.messages.Answer(TMsgResult::No);
  press(Qt::Key_Escape);
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), "入力内容を破棄してもよろしいですか？");
  EXPECT_TRUE(g.isVisible());
  EXPECT_EQ(g.CurrentPage(), TDravo50AF::PageHistory);
  services.messages.Answer(TMsgResult::Yes);
  press(Qt::Key_Escape);
  EXPECT_FALSE(g.isVisible());
  EXPECT_EQ(g.result(), mrCancel);
  services.messages.Clear();
  TDravo50AF& h = NewForm();
  test::FocusOn(h.NextBtn);
  press(Qt::Key_Escape);
  EXPECT_FALSE(h.isVisible());
  EXPECT_TRUE(services.messages.Shown().empty());
  SetHelpService(previousHelp);
}

// Rows left out of date order (generated repayments beside typed rows) are sorted in the grid's
// order before they are calculated and saved.
TEST_F(WizardTest, LeavingTheHistorySortsTheRows) {
  TDravo50AF& f = NewForm();
  f.CaseRecord.Seq = 3;
  ToHistoryPage(f, 29.2L);
  f.HistoryRows.push_back(Row(D(2006, 4, 1), 500000, 0, 292000, 1));
  f.HistoryRows.push_back(Row(D(2006, 7, 1), 0, 20000, 292000, 2));
  f.HistoryRows.push_back(Row(D(2006, 5, 1), 0, 20000, 292000, 3));
  f.HistoryRows.push_back(Row(D(2006, 6, 1), 0, 20000, 292000, 4));
  Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageLender);
  for (int i = 1; i < 4; ++i) {
    EXPECT_LT(f.HistoryRows[i - 1]->Date, f.HistoryRows[i]->Date);
    EXPECT_EQ(f.RecalcRows[i]->Date, f.HistoryRows[i]->Date);
    EXPECT_GT(Cell(f.Grid1, ColDays, i + 1).toInt(), 0);
  }
  EXPECT_EQ(f.HistoryPage->Input.Cell(1, 3), "06/06/01");
  EXPECT_EQ(f.HistoryPage->Input.RowObject(3), f.HistoryRows[2].get());
  Next(f);
  Next(f);
  EXPECT_EQ(f.result(), mrYes);
  EXPECT_EQ(f.CaseRecord.Seq, 0) << "a new case takes the store's number, not the record's";
  auto saved = store.LoadCase(CaseCode, 0);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Rows.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(saved->Rows[i].SeqNo, i);
    EXPECT_EQ(saved->Rows[i].Date, f.HistoryRows[i]->Date);
  }
}

TEST_F(WizardTest, TypedCaseIsRecalculatedSavedAndViewed) {
  // Stored since the list was filled: the new case goes after it.
  TStoredCase other;
  other.Header.Code = CaseCode;
  other.Header.Seq = 6;
  store.SaveCase(other);
  TDravo50AF& f = NewForm();
  f.CaseRecord.Seq = 6;
  ToHistoryPage(f, 29.2L);
  test::FocusOn(f.StringGrid2);
  TypeRow(f, "060401", "500000", "", "29.2");
  TypeRow(f, "060501", "", "20000", "");
  ASSERT_EQ(f.HistoryRows.size(), 2u);
  EXPECT_EQ(f.NumEdit4->text(), "500,000");
  EXPECT_EQ(f.NumEdit5->text(), "20,000");

  Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageLender);
  // The lender's figures at 29.2 %.
  EXPECT_EQ(Cell(f.Grid1, ColInterest, 1), "400");
  EXPECT_EQ(Cell(f.Grid1, ColInterest, 2), "12,000");
  EXPECT_EQ(Cell(f.Grid1, ColBalance, 2), "492,400");

  Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageRecalc);
  EXPECT_EQ(f.NextBtn->text(), "完了(&F)");
  // At the cap: 18 % on 500,000 from the first row (borrowing-day interest on).
  const char* expected[2][11] = {
      {"平18/04/01", "500,000", "0", "", "18.000", "246", "0", "500,000", "246", "0", ""},
      {"平18/05/01", "0", "20,000", "30", "18.000", "7,397", "12,357", "487,643", "-246", "0", ""}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 11; ++c)
      EXPECT_EQ(Cell(f.Grid3, c, r + 1), expected[r][c]) << "row " << r + 1 << " col " << c;
  // The contract rates stay in the case's own rows.
  EXPECT_EQ(f.HistoryRows[0]->Rate, 292000);

  Next(f);
  EXPECT_EQ(f.result(), mrYes);
  EXPECT_EQ(store.Writes(), 2);
  EXPECT_EQ(f.CaseRecord.Seq, 7);
  EXPECT_EQ(store.LoadCase(CaseCode, 6)->Header, other.Header);
  auto saved = store.LoadCase(CaseCode, 7);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Header.GyosyaName, "甲金融株式会社");
  EXPECT_EQ(saved->Header.Name, "山田太郎");
  EXPECT_EQ(saved->Header.Riritsu, 29.2);
  ASSERT_EQ(saved->Rows.size(), 2u);
  EXPECT_EQ(saved->Rows[0].Riritsu, 29.2);
  EXPECT_EQ(saved->Rows[1].Hensai, 20000);

  // Reopened for viewing: the same cells, and finishing writes nothing.
  TDravo50AF& v = NewForm();
  T_SAIKEN_DATA_REC_NINI rec{7};
  v.CaseRecord = rec;
  ASSERT_TRUE(LoadCase(v, rec));
  EXPECT_TRUE(v.RadioButton3->isChecked());
  EXPECT_FALSE(v.RadioButton6->isEnabled());
  Next(v);
  ASSERT_EQ(Page(v), TDravo50AF::PageLender);
  Next(v);
  ASSERT_EQ(Page(v), TDravo50AF::PageRecalc);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 11; ++c) EXPECT_EQ(Cell(v.Grid3, c, r), Cell(f.Grid3, c, r));
  Next(v);
  EXPECT_EQ(v.result(), mrYes);
  EXPECT_EQ(store.Writes(), 2);

  // Reopened for a change: saved again under the same number.
  TDravo50AF& c = NewForm();
  c.CaseRecord = rec;
  ASSERT_TRUE(LoadCase(c, rec));
  c.RadioButton4->setChecked(true);
  Next(c);
  c.LabeledEdit3->setText(QStringLiteral("和解済"));
  for (int i = 0; i < 6; ++i) Next(c);
  ASSERT_EQ(Page(c), TDravo50AF::PageRecalc);
  Next(c);
  EXPECT_EQ(c.result(), mrYes);
  EXPECT_EQ(store.Writes(), 3);
  EXPECT_EQ(c.CaseRecord.Seq, 7);
  EXPECT_EQ(store.LoadCase(CaseCode, 7)->Header.Biko, "和解済");
  EXPECT_EQ(store.LoadCase(CaseCode, 7)->Rows, saved->Rows);
}

TEST_F(WizardTest, LoadAndSaveKeepEveryField) {
  TStoredCase c;
  c.Header = {CaseCode, 4,     "乙", "丙信販", "備考欄", static_cast<int32_t>(D(2001, 2, 3)),
              3,        29.2,  5.0,  300000,   0,        0,
              false,    50000, 1,    1};
  c.Rows = {{0, D(2001, 2, 3), 100000, 0, 29.2}, {5, D(2001, 3, 3), 0, 5000, 18.0}};
  store.SaveCase(c);
  TDravo50AF& f = NewForm();
  f.CaseRecord.Seq = 4;
  ASSERT_TRUE(LoadCase(f, f.CaseRecord));
  EXPECT_EQ(f.LabeledEdit1->text(), "丙信販");
  EXPECT_EQ(f.LabeledEdit2->text(), "乙");
  EXPECT_EQ(f.StartDate(), static_cast<int32_t>(D(2001, 2, 3)));
  EXPECT_EQ(f.ContractRate(), 292000);
  EXPECT_EQ(f.KeisanG->ItemIndex(), 3);
  EXPECT_FALSE(f.CheckBox2->isChecked());
  EXPECT_TRUE(f.RadioButton1->isChecked());
  EXPECT_TRUE(f.CheckBox3->isChecked());
  EXPECT_TRUE(f.HistoryPage->Input.SameDayInInputOrder);
  ASSERT_EQ(f.HistoryRows.size(), 2u);
  EXPECT_EQ(f.HistoryRows[0]->Rate, 292000);  // rounded, never 291999
  EXPECT_EQ(f.HistoryRows[1]->InputOrder, 5);
  const THistoryCalcInputs in = f.CalcInputs();
  EXPECT_EQ(in.OpeningBalance, 300000);
  EXPECT_EQ(in.BandReferenceAmount, 50000);
  EXPECT_EQ(in.OverpaymentRate, 50000);
  EXPECT_FALSE(in.Netting);

  f.CaseRecord.CurrentBalance() = 777;  // NOW_ZAN comes from the case record
  SaveCase(f);
  TStoredCase back = *store.LoadCase(CaseCode, 4);
  c.Header.NowZan = 777;
  EXPECT_EQ(back.Header, c.Header);
  c.Rows[1].SeqNo = 1;  // renumbered in list order
  EXPECT_EQ(back.Rows, c.Rows);
}

TEST_F(WizardTest, UnknownCaseOpensAsNew) {
  TDravo50AF& f = NewForm();
  f.LabeledEdit1->setText("old");
  EXPECT_FALSE(LoadCase(f, T_SAIKEN_DATA_REC_NINI{12}));
  EXPECT_TRUE(f.RadioButton6->isChecked());
  EXPECT_FALSE(f.RadioButton3->isEnabled());
  EXPECT_FALSE(f.RadioButton4->isEnabled());
  EXPECT_FALSE(f.RadioButton5->isEnabled());
  EXPECT_TRUE(f.LabeledEdit1->text().isEmpty());
  EXPECT_TRUE(f.HistoryRows.empty());
}

TEST_F(WizardTest, DeleteModeAsksFirst) {
  TStoredCase c;
  c.Header.Code = CaseCode;
  c.Header.Seq = 2;
  c.Rows = {{0, D(2006, 4, 1), 1000, 0, 18}};
  store.SaveCase(c);
  for (TMsgResult answer : {TMsgResult::Cancel, TMsgResult::Yes}) {
    TDravo50AF& f = NewForm();
    f.CaseRecord.Seq = 2;
    LoadCase(f, f.CaseRecord);
    f.RadioButton5->setChecked(true);
    services.messages.Answer(answer);
    Next(f);
    EXPECT_EQ(services.messages.LastText(), "データを削除しますか？");
    const bool deleted = answer == TMsgResult::Yes;
    EXPECT_EQ(store.LoadCase(CaseCode, 2).has_value(), !deleted);
    EXPECT_EQ(f.isVisible(), !deleted);
    if (deleted) {
      EXPECT_EQ(f.result(), mrCancel);
    }
  }
}

TEST_F(WizardTest, FailedSaveIsReportedAndTheWizardStaysOpen) {
  TDravo50AF& f = NewForm();
  f.CaseRecord.Seq = 1;
  ToHistoryPage(f, 18);
  f.HistoryRows.push_back(Row(D(2006, 4, 1), 1000, 0, 180000, 1));
  Next(f);
  Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageRecalc);
  store.FailWrites("ロックされています。");
  Next(f);
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(Page(f), TDravo50AF::PageRecalc);
  EXPECT_EQ(services.messages.LastText(), "ロックされています。");
  EXPECT_EQ(services.messages.Shown().back().icon, TMsgIcon::Error);
  store.FailWrites("");
  Next(f);
  EXPECT_EQ(f.result(), mrYes);
  EXPECT_EQ(f.CaseRecord.Seq, 0);
  EXPECT_EQ(store.Count(), 1u) << "the failed save took no number";
}

// A store whose first read after a commit fails, as a share can fail while it opens the tables
// again to read the case back.
class TReadBackFailingStore : public TMemoryCaseStore {
 public:
  std::optional<TStoredCase> LoadCase(int32_t code, int32_t seq) override {
    if (failAfterWrites >= 0 && Writes() > failAfterWrites) {
      failAfterWrites = -1;
      throw std::runtime_error("ネットワークが切断されました。");
    }
    return TMemoryCaseStore::LoadCase(code, seq);
  }
  std::string Folder() const override { return "/srv/TessaryDB"; }
  int failAfterWrites = -1;
};

// Once the store has committed the case, a failed read-back is no failed save: the user is told
// the case was saved, the wizard closes as after a save, and nothing offers to store it again
// (which added a new case twice, or met the user's own save as a change made elsewhere).
TEST_F(WizardTest, AReadBackFailingAfterTheCommitStoresTheCaseOnce) {
  for (const bool isNew : {true, false}) {
    SCOPED_TRACE(isNew ? "new case" : "changed case");
    TReadBackFailingStore failing;
    TStoredCase before;
    before.Header.Code = CaseCode;
    before.Header.Seq = 3;
    before.Header.GyosyaName = "甲金融";
    before.Rows = {{0, D(2006, 4, 1), 1000, 0, 18}};
    if (!isNew) failing.SaveCase(before);
    TDravo50AF f(failing, nullptr, registry.get());
    test::ShowOffscreen(f);
    if (isNew) {
      f.RadioButton6->setChecked(true);
      f.HistoryRows.push_back(Row(D(2006, 4, 1), 1000, 0, 180000, 0));
    } else {
      f.CaseRecord.Seq = 3;
      ASSERT_TRUE(LoadCase(f, f.CaseRecord));
      f.RadioButton4->setChecked(true);
    }
    f.LabeledEdit1->setText(QStringLiteral("乙商事"));
    f.GotoPage(TDravo50AF::PageRecalc);
    failing.failAfterWrites = failing.Writes();
    services.messages.Clear();
    // What a user answers who is offered to try again: 再試行, then 別の事案として保存.
    services.messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Yes);
    Next(f);

    EXPECT_EQ(f.result(), mrYes);
    EXPECT_EQ(failing.Count(), 1u) << "stored once";
    const int32_t seq = isNew ? 0 : 3;
    EXPECT_EQ(f.CaseRecord.Seq, seq);
    ASSERT_TRUE(failing.LoadCase(CaseCode, seq));
    EXPECT_EQ(failing.LoadCase(CaseCode, seq)->Header.GyosyaName, "乙商事");
    ASSERT_EQ(services.messages.Shown().size(), 1u) << services.messages.LastText().toStdString();
    const auto& told = services.messages.Shown()[0];
    EXPECT_EQ(told.text, QString::fromUtf8(kCaseSavedUnreadMessage)
                             .arg(QStringLiteral("/srv/TessaryDB"),
                                  QStringLiteral("ネットワークが切断されました。")));
    EXPECT_EQ(told.buttons, TMsgButtons::Ok);
    EXPECT_TRUE(told.captions.isEmpty());
  }
}

// A store whose tables wait for their repair: every write is refused the same way until the
// program's handler has repaired them. Past a few attempts it stops with an error of its own, so
// a save that keeps trying ends at once instead of looping.
class TAwaitingRepairStore : public TMemoryCaseStore {
 public:
  struct ERefused : std::runtime_error {
    ERefused() : std::runtime_error("refused until repaired") {}
  };
  TCaseCheck SaveCaseIfUnchanged(const TStoredCase& c, TStoredCase& loaded) override {
    Attempt();
    return TMemoryCaseStore::SaveCaseIfUnchanged(c, loaded);
  }
  void AddCase(TStoredCase& c) override {
    Attempt();
    TMemoryCaseStore::AddCase(c);
  }
  bool NeedsRepair(const std::exception& e) const override {
    return dynamic_cast<const ERefused*>(&e) != nullptr;
  }
  std::string FailureReason(const std::exception&) const override { return "修復が必要です。"; }
  std::string Folder() const override { return "/srv/TessaryDB"; }
  int attempts = 0;
  bool refused = true;

 private:
  void Attempt() {
    if (!refused) return;
    if (++attempts > 4) throw ECaseStoreError("tried again and again");
    throw ERefused();
  }
};

// 完了 meeting a table that awaits its repair hands the refusal to the program's handler once
// and saves again. Still refused (the handler could not repair: a client, another machine holding
// the table), the user is told so with no question to try again and the input stays. Repaired
// with the case lost, the user is told the damage lost it, not another machine, and may still
// store the input as a new case.
TEST_F(WizardTest, ASaveMeetingATableAwaitingItsRepairTriesOnceMoreAfterTheRepair) {
  for (const bool repaired : {false, true}) {
    SCOPED_TRACE(repaired ? "repaired, the case lost" : "still refused");
    TAwaitingRepairStore store;
    TStoredCase before;
    before.Header.Code = CaseCode;
    before.Header.Seq = 3;
    before.Header.GyosyaName = "甲金融";
    before.Rows = {{0, D(2006, 4, 1), 1000, 0, 18}};
    store.TMemoryCaseStore::SaveCase(before);
    TDravo50AF f(store, nullptr, registry.get());
    test::ShowOffscreen(f);
    f.CaseRecord.Seq = 3;
    ASSERT_TRUE(LoadCase(f, f.CaseRecord));
    f.RadioButton4->setChecked(true);
    f.LabeledEdit1->setText(QStringLiteral("乙商事"));
    f.GotoPage(TDravo50AF::PageRecalc);

    int handled = 0;
    const TExceptionSink previous = SetExceptionSink([&](std::exception_ptr) {
      ++handled;
      if (!repaired) return;
      store.refused = false;
      store.DeleteCase(CaseCode, 3);
    });
    services.messages.Clear();
    services.messages.Answer(TMsgResult::Yes);
    const bool stored = SaveCaseKeepingInput(f);
    SetExceptionSink(previous);

    EXPECT_EQ(handled, 1);
    EXPECT_EQ(store.attempts, repaired ? 1 : 2);
    ASSERT_EQ(services.messages.Shown().size(), 1u) << services.messages.LastText().toStdString();
    const auto& told = services.messages.Shown()[0];
    EXPECT_EQ(stored, repaired);
    if (repaired) {
      EXPECT_EQ(told.text, QString::fromUtf8(kCaseLostToRepair));
      EXPECT_EQ(told.captions, (QStringList{"別の事案として保存(&S)", "キャンセル(&C)"}));
      ASSERT_EQ(store.Count(), 1u);
      EXPECT_EQ(store.LoadCase(CaseCode, f.CaseRecord.Seq)->Header.GyosyaName, "乙商事");
    } else {
      EXPECT_EQ(told.text,
                QString::fromUtf8(kCaseSaveRefusedMessage)
                    .arg(QStringLiteral("/srv/TessaryDB"), QStringLiteral("修復が必要です。")));
      EXPECT_TRUE(told.captions.isEmpty()) << "no 再試行";
      EXPECT_EQ(f.LabeledEdit1->text(), QStringLiteral("乙商事"));
      EXPECT_EQ(store.LoadCase(CaseCode, 3)->Header.GyosyaName, "甲金融");
    }
  }
}

// The questions of a save answer to their buttons' mnemonics on the real message box: the
// conflict's 別の事案として保存 / 上書き / キャンセル and the failed save's 再試行 / キャンセル.
TEST_F(WizardTest, TheSaveQuestionsAnswerToTheirMnemonics) {
  TQtMessageService qt;
  TMessageServiceScope real(qt);
  auto pressOnBox = [](Qt::Key key) {
    test::WhenModal([key](QWidget* box) {
      // A mnemonic works in the active window only.
      test::FocusOn(box);
      QTest::keyClick(box, key, Qt::AltModifier);
      if (!QTest::qWaitFor([box] { return !box->isVisible(); }, 2000)) {
        ADD_FAILURE() << "no button takes Alt+" << QKeySequence(key).toString().toStdString();
        box->close();
      }
    });
  };
  const struct {
    TCaseCheck found;
    Qt::Key key;
    TMsgResult expected;
  } conflicts[] = {
      {TCaseCheck::Changed, Qt::Key_S, TMsgResult::Yes},
      {TCaseCheck::Changed, Qt::Key_O, TMsgResult::No},
      {TCaseCheck::Changed, Qt::Key_C, TMsgResult::Cancel},
      {TCaseCheck::Deleted, Qt::Key_S, TMsgResult::Yes},
      {TCaseCheck::Deleted, Qt::Key_C, TMsgResult::Cancel},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    pressOnBox(c.key);
    EXPECT_EQ(AskCaseConflict(c.found), c.expected);
  }

  // A store whose first write fails before its commit.
  struct TFailingOnce : TMemoryCaseStore {
    void SaveCase(const TStoredCase& c) override {
      if (std::exchange(fail, false)) throw std::runtime_error("ディスクがいっぱいです。");
      TMemoryCaseStore::SaveCase(c);
    }
    bool fail = true;
  };
  for (const auto& [key, stored] : {std::pair{Qt::Key_R, true}, std::pair{Qt::Key_C, false}}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    TFailingOnce failing;
    TDravo50AF f(failing, nullptr, registry.get());
    test::ShowOffscreen(f);
    f.RadioButton6->setChecked(true);
    pressOnBox(key);
    EXPECT_EQ(SaveCaseKeepingInput(f), stored);
    EXPECT_EQ(failing.Count(), stored ? 1u : 0u);
  }
}

TEST_F(WizardTest, HandlerErrorsGoToTheProgramsSinkButStoreErrorsStayHere) {
  TDravo50AF& f = NewForm();
  std::vector<std::string> sunk;
  const TExceptionSink previous = SetExceptionSink([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      sunk.push_back(x.what());
    }
  });
  TDravo50AF::BulkToolHook = [](TDravo50AF&, TBulkTool) { throw std::runtime_error("broken"); };
  f.GotoPage(TDravo50AF::PageHistory);
  test::Click(f, "SpeedButton6");
  TDravo50AF::BulkToolHook = [](TDravo50AF&, TBulkTool) { throw ECaseStoreError("ロック中"); };
  test::Click(f, "SpeedButton7");
  TDravo50AF::BulkToolHook = nullptr;
  SetExceptionSink(previous);
  EXPECT_EQ(sunk, std::vector<std::string>{"broken"});
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), "ロック中");
}

TEST_F(WizardTest, BulkButtonsCallTheHookAndDialogsArePlaced) {
  TDravo50AF& f = NewForm();
  std::vector<TBulkTool> called;
  TDravo50AF::BulkToolHook = [&](TDravo50AF& form, TBulkTool tool) {
    EXPECT_EQ(&form, &f);
    called.push_back(tool);
  };
  f.GotoPage(TDravo50AF::PageHistory);
  for (const char* b : {"SpeedButton6", "SpeedButton7", "SpeedButton3"}) test::Click(f, b);
  TDravo50AF::BulkToolHook = nullptr;
  EXPECT_EQ(called, (std::vector<TBulkTool>{TBulkTool::RateChange, TBulkTool::MonthlyRepayments,
                                            TBulkTool::RangeDelete}));
  test::Click(f, "SpeedButton6");  // no hook: nothing happens

  QDialog d;
  d.resize(305, 134);
  f.PlaceBulkDialog(d);
  EXPECT_EQ(d.frameGeometry().right(), f.frameGeometry().right());
  EXPECT_EQ(d.frameGeometry().bottom(), f.frameGeometry().bottom() - 30);
}

// ---- Case store ---------------------------------------------------------------------------------

TEST(MemoryCaseStore, SavesLoadsAndDeletesWholeCases) {
  TMemoryCaseStore s;
  TStoredCase c;
  c.Header.Code = CaseCode;
  c.Header.Seq = 1;
  c.Rows = {{1, 2.0, 0, 5, 18}, {0, 1.0, 10, 0, 18}};
  s.SaveCase(c);
  auto back = s.LoadCase(CaseCode, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rows[0].SeqNo, 0);  // key order
  EXPECT_FALSE(s.LoadCase(CaseCode, 2));
  EXPECT_FALSE(s.LoadCase(1, 1));

  // A refused save leaves the stored case as it was.
  TStoredCase dup = c;
  dup.Header.Name = "new";
  dup.Rows = {{0, 1.0, 1, 0, 18}, {0, 2.0, 2, 0, 18}};
  EXPECT_THROW(s.SaveCase(dup), ECaseStoreError);
  s.FailWrites("busy");
  EXPECT_THROW(s.SaveCase(c), ECaseStoreError);
  EXPECT_THROW(s.DeleteCase(CaseCode, 1), ECaseStoreError);
  s.FailWrites("");
  EXPECT_EQ(s.LoadCase(CaseCode, 1)->Header.Name, "");
  EXPECT_EQ(s.LoadCase(CaseCode, 1)->Rows.size(), 2u);

  EXPECT_TRUE(s.DeleteCase(CaseCode, 1));
  EXPECT_FALSE(s.DeleteCase(CaseCode, 1));
  EXPECT_EQ(s.Count(), 0u);
}

TEST(MemoryCaseStore, AddCaseNumbersAfterTheHighestCaseOfItsCode) {
  TMemoryCaseStore s;
  TStoredCase c;
  c.Header.Code = CaseCode;
  c.Header.Seq = 40;  // ignored
  s.AddCase(c);
  EXPECT_EQ(c.Header.Seq, 0);
  TStoredCase other;
  other.Header.Code = 1;
  other.Header.Seq = 500;
  s.SaveCase(other);  // another code does not count
  c.Header.Seq = kMaxCaseNumber - 1;
  s.SaveCase(c);
  s.AddCase(c);
  EXPECT_EQ(c.Header.Seq, kMaxCaseNumber);
  EXPECT_TRUE(s.LoadCase(CaseCode, kMaxCaseNumber));
  try {
    s.AddCase(c);
    FAIL() << "no number is left";
  } catch (const ECaseStoreError& e) {
    EXPECT_STREQ(e.what(), kCaseLimitMessage);
  }
  EXPECT_EQ(c.Header.Seq, kMaxCaseNumber) << "a failed add leaves the header";
  EXPECT_EQ(s.Count(), 4u);
}

// ---- Result grid view ---------------------------------------------------------------------------

TEST(ResultGridView, CellsAreAlignedAsTheGridsDrawThem) {
  for (int row : {0, 1})
    for (int col = 0; col < 11; ++col) {
      const bool centred = row == 0 || col == ColDate || col == ColDays || col == ColRate;
      EXPECT_EQ(TResultGridView::CellAlignment(col, row), centred ? 0 : 2) << col << "," << row;
    }

  TResultGrid grid(TResultGridKind::Recalc);
  grid.SetCell(ColBorrowed, 1, "500,000");
  grid.SetCell(ColDays, 1, "30");
  TResultGridView view(grid);
  view.Refresh();
  // Draw into an image and find where the ink is.
  auto inkSpan = [&](int col, int row) {
    const QRect cell(0, 0, grid.Column(col).Width, 18);
    QImage img(cell.size(), QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    view.DrawCell(p, col, row, cell, row == 0);
    p.end();
    const QRgb bg = img.pixel(0, 0);
    int left = cell.width(), right = -1;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (qGray(img.pixel(x, y)) < qGray(bg) - 100) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    return std::make_pair(left, right);
  };
  auto [l1, r1] = inkSpan(ColBorrowed, 1);
  ASSERT_GE(r1, 0);
  EXPECT_GE(r1, grid.Column(ColBorrowed).Width - 4 - 3);  // right edge, 4 px margin
  EXPECT_LT(r1, grid.Column(ColBorrowed).Width - 4);
  auto [l2, r2] = inkSpan(ColDays, 1);
  ASSERT_GE(r2, 0);
  EXPECT_LE(std::abs(l2 - (grid.Column(ColDays).Width - 1 - r2)), 3);  // centred
  auto [l3, r3] = inkSpan(ColInterest, 0);
  ASSERT_GE(r3, 0);
  EXPECT_LE(std::abs(l3 - (grid.Column(ColInterest).Width - 2 - r3)), 3);  // heading centred
  EXPECT_EQ(view.model()->rowCount(), TResultGrid::LaidOutRows - 1);
  EXPECT_EQ(view.model()->headerData(ColInterest, Qt::Horizontal).toString(), "利息");
}

}  // namespace
}  // namespace tessary
