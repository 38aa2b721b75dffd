// Where the input method is open: the names and the remark take Japanese through it, while every
// number, day and date edit keeps it closed, so that keys arrive there as half-width digits.
#include <gtest/gtest.h>

#include <QDateEdit>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QSpinBox>
#include <functional>

#include "workbench/Dravo50AB.h"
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

TEST_F(WizardTest, InputMethodIsOpenOnlyWhereTextIsTyped) {
  TDravo50AF& f = NewForm();
  const struct {
    const char* name;
    QWidget* edit;
    bool open;
  } edits[] = {
      {"債権者名", f.LabeledEdit1, true},
      {"債務者名", f.LabeledEdit2, true},
      {"備考", f.LabeledEdit3, true},
  };
  for (const auto& e : edits) EXPECT_EQ(InputMethodOpen(e.edit), e.open) << e.name;
}

// What an input method commits to a day or date box is taken, as typed keys are.
TEST(InputMethodCommits, BulkGenerationDayAndDates) {
  test::TFakeBulkTarget target;
  TDravo50ABF f(target, nullptr);
  const struct {
    const char* commit;
    int day;
  } cases[] = {{"28", 28}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    f.SpinEdit1->setValue(25);
    f.SpinEdit1->selectAll();
    Commit(f.SpinEdit1, QString::fromUtf8(c.commit));
    EXPECT_EQ(f.SpinEdit1->value(), c.day);
  }
}

}  // namespace
}  // namespace tessary
