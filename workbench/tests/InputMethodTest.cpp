// Where the input method is open: the names and the remark take Japanese through it, while every
// number, day and date edit keeps it closed, so that keys arrive there as half-width digits.
#include <gtest/gtest.h>

#include <QDateEdit>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QSpinBox>
#include <functional>

#include "workbench/Dravo50AA.h"
#include "workbench/Dravo50AB.h"
#include "workbench/Dravo50AC.h"
#include "workbench/tests/FakeBulkTarget.h"
#include "workbench/tests/WizardFixture.h"

namespace tessary {
namespace {

using test::WizardTest;

// The question the platform's input context puts to the focused widget before it takes keys.
bool InputMethodOpen(QWidget* w) {
  QInputMethodQueryEvent query(Qt::ImEnabled);
  QCoreApplication::sendEvent(w, &query);
  return query.value(Qt::ImEnabled).toBool();
}

void Commit(QWidget* w, const QString& text) {
  QInputMethodEvent e;
  e.setCommitString(text);
  QCoreApplication::sendEvent(w, &e);
}

// Characters as keys that carry them, as an input method that lets keys through sends them.
void Keys(QWidget* w, const QString& text) {
  for (QChar c : text) QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), {});
}

TEST_F(WizardTest, InputMethodIsOpenOnlyWhereTextIsTyped) {
  TDravo50AF& f = NewForm();
  test::TFakeBulkTarget target;
  TDravo50AAF rates(target, nullptr);
  TDravo50ABF generation(target, nullptr);
  TDravo50ACF deletion(target, nullptr);
  const struct {
    const char* name;
    QWidget* edit;
    bool open;
  } edits[] = {
      {"債権者名", f.LabeledEdit1, true},
      {"債務者名", f.LabeledEdit2, true},
      {"備考", f.LabeledEdit3, true},
      {"利率", f.NumEdit10, false},
      {"過払金の利率", f.NumEdit2, false},
      {"計算開始時点の残高", f.NumEdit1, false},
      {"引直利率適用基準借入", f.NumEdit3, false},
      {"履歴の合計", f.NumEdit4, false},
      {"履歴の入力欄", f.StringGrid2, false},
      {"履歴のセルの編集", f.StringGrid2->Editor(), false},
      {"変更後利率", rates.NumEdit1, false},
      {"何行目以降", rates.NumEdit3, false},
      {"１件目返済日", generation.DateTimePicker1, false},
      {"約定返済日", generation.SpinEdit1, false},
      {"最終約定返済日", generation.DateTimePicker2, false},
      {"毎月返済額", generation.NumEdit1, false},
      {"行目から", deletion.NumEdit3, false},
      {"行目まで", deletion.NumEdit1, false},
  };
  for (const auto& e : edits) EXPECT_EQ(InputMethodOpen(e.edit), e.open) << e.name;
}

// A rate typed or committed in full width is the rate in half width.
TEST_F(WizardTest, RateEditsTakeFullWidthDigits) {
  TDravo50AF& f = NewForm();
  test::TFakeBulkTarget target;
  TDravo50AAF rates(target, nullptr);
  const struct {
    const char* how;
    std::function<void(QWidget*, const QString&)> enter;
  } ways[] = {{"keys", Keys}, {"input method", Commit}};
  for (const auto& w : ways) {
    for (TNumEdit* e : {f.NumEdit10, rates.NumEdit1}) {
      SCOPED_TRACE(std::string(w.how) + " " + e->objectName().toStdString());
      e->SetValue(0);
      w.enter(e, QStringLiteral("１８．５"));
      EXPECT_EQ(static_cast<double>(e->Value()), 18.5);
      EXPECT_EQ(e->Text(), "18.5");
    }
  }
}

// What an input method commits to a day or date box is taken, as typed keys are.
TEST(InputMethodCommits, BulkGenerationDayAndDates) {
  test::TFakeBulkTarget target;
  TDravo50ABF f(target, nullptr);
  const struct {
    const char* commit;
    int day;
  } cases[] = {{"28", 28}, {"２８", 28}, {"２", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    f.SpinEdit1->setValue(25);
    f.SpinEdit1->selectAll();
    Commit(f.SpinEdit1, QString::fromUtf8(c.commit));
    EXPECT_EQ(f.SpinEdit1->value(), c.day);
  }
  for (const char* year : {"2007", "２００７"}) {
    SCOPED_TRACE(year);
    f.DateTimePicker2->setDate(QDate(2006, 4, 25));
    f.DateTimePicker2->setSelectedSection(QDateTimeEdit::YearSection);
    Commit(f.DateTimePicker2, QString::fromUtf8(year));
    EXPECT_EQ(f.DateTimePicker2->date(), QDate(2007, 4, 25));
  }
}

}  // namespace
}  // namespace tessary
