// The date-input settings dialog: CALENDAR\INPUT, the test fields and the wizard that reads it.
#include <QApplication>
#include <QCheckBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/NE24.h"
#include "app/tests/ShellFixture.h"
#include "workbench/CaseStore.h"
#include "workbench/Dravo50A.h"

namespace tessary {
namespace {

using test::ShellTest;

// Drives the settings dialog with simulated clicks and keys and checks what it leaves behind: the
// stored INPUT value, the questions asked and the date dialogs called. INPUT links most of the
// steps, since a form takes its opening state from it and saving writes it back for the next form
// or the wizard. Open replaces the form the fixture owns, so a reference from an earlier Open is
// dead after the next one. Scripted answers must be queued before the click or key that uses them.
class DateInputSettingsTest : public ShellTest {
 protected:
  TNEN4F& Open() {
    form = std::make_unique<TNEN4F>(nullptr, registry.get());
    // A fixed day makes the date handed to ShowDyginpEX predictable: the text must be 20261214.
    form->Today = [] { return QDate(2026, 12, 14); };
    form->move(100, 60);
    test::ShowOffscreen(*form);
    return *form;
  }
  // The default of -1 tells a missing value from a stored 0, which is a real mode.
  int Input() { return Ini().ReadInteger(QStringLiteral("CALENDAR"), QStringLiteral("INPUT"), -1); }
  void SetInput(int value) {
    Ini().WriteInteger(QStringLiteral("CALENDAR"), QStringLiteral("INPUT"), value);
  }
  // Checked and enabled states of RadioButton1..6 as "c" (checked), "-" (unchecked), "x"
  // (disabled, unchecked) or "X" (disabled, checked).
  static QString States(TNEN4F& f) {
    QString s;
    // The order of this list fixes the position in the string: "-cXx-c" means button 2 is checked,
    // 3 and 4 are disabled with 3 still checked, and 6 is checked.
    for (QRadioButton* b : {f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4,
                            f.RadioButton5, f.RadioButton6}) {
      const bool on = b->isChecked();
      s += b->isEnabled() ? (on ? u'c' : u'-') : (on ? u'X' : u'x');
    }
    return s;
  }

  std::unique_ptr<TNEN4F> form;
};

TEST_F(DateInputSettingsTest, OpensOnTheStoredMode) {
  struct {
    int input;  // -1: nothing stored
    const char* states;
  } cases[] = {
      {-1, "-cXx-c"},  // keyboard + Western years, as the wizard reads it
      {0, "c-c-Xx"},  {1, "c--cXx"}, {2, "-cXxc-"},
      {3, "-cXx-c"},  {7, "------"},  // nothing checked, nothing disabled
  };
  for (const auto& c : cases) {
    // The -1 row writes nothing, so it has to come first: the later rows leave a value in the
    // registry that would hide the missing one.
    if (c.input >= 0) SetInput(c.input);
    TNEN4F& f = Open();
    EXPECT_EQ(States(f), QString::fromLatin1(c.states)) << c.input;
    // An unknown mode such as 7 is kept as it is; just the missing value turns into 3.
    EXPECT_EQ(f.InitialInputMode, c.input < 0 ? 3 : c.input);
  }
  TNEN4F& f = Open();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("日付入力方式の設定"));
  EXPECT_EQ(f.size(), QSize(401, 184));
}

TEST_F(DateInputSettingsTest, KeyboardWithNoVariantChecksEraYears) {
  SetInput(7);
  TNEN4F& f = Open();
  // With 7 stored no variant is checked, so choosing the keyboard has to pick one itself: button
  // 5. Buttons 3 and 4 are disabled but stay unchecked, hence the small x.
  test::Click(f, "RadioButton2");
  EXPECT_EQ(States(f), QStringLiteral("-cxxc-"));
  // The calendar likewise falls back to button 3, while button 5 keeps its check under the
  // disabled state.
  test::Click(f, "RadioButton1");
  EXPECT_EQ(States(f), QStringLiteral("c-c-Xx"));
}

TEST_F(DateInputSettingsTest, ClosingAsksOnlyAboutUnsavedChanges) {
  const QString question = QStringLiteral("内容が変更されています。設定しますか？");
  {
    TNEN4F& f = Open();  // mode 3
    test::Click(f, "RadioButton1");
    services.messages.Answer(TMsgResult::Cancel);
    test::Click(f, "BackBtn");
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(services.messages.LastText(), question);
    EXPECT_EQ(services.messages.Shown().back().icon, TMsgIcon::Confirmation);
    // Yes saves and then closes. Button 3 was already checked while disabled in mode 3, so
    // choosing button 1 alone gives mode 0.
    services.messages.Answer(TMsgResult::Yes);
    test::Click(f, "BackBtn");
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(Input(), 0);
  }
  {
    // Saved with "設定": closing asks nothing more.
    services.messages.Clear();
    TNEN4F& f = Open();
    test::Click(f, "RadioButton4");  // calendar is off: disabled, nothing happens
    test::Click(f, "RadioButton2");
    test::Click(f, "RadioButton6");
    // CurrentMode follows the buttons before anything is saved; the stored value changes with
    // SetBtn below.
    EXPECT_EQ(f.CurrentMode(), 3);
    test::Click(f, "RadioButton5");
    test::Click(f, "SetBtn");
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(Input(), 2);
    EXPECT_TRUE(services.messages.Shown().empty());
  }
  {
    // Back to the opening state: no question, nothing written.
    SetInput(2);
    TNEN4F& f = Open();
    // Going to button 6 and back to 5 ends on mode 2 again. The dialog must compare with its
    // opening state, as a flag set by the first click would raise the question here.
    test::Click(f, "RadioButton6");
    test::Click(f, "RadioButton5");
    f.CheckBox1->setChecked(true);
    f.CheckBox1->setChecked(false);
    test::Click(f, "BackBtn");
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(services.messages.Shown().empty());
  }
  {
    // The year-month box alone counts as a change; No leaves the registry alone.
    TNEN4F& f = Open();
    f.CheckBox1->setChecked(true);
    services.messages.Answer(TMsgResult::No);
    // F1 closes like BackBtn even when a radio button receives the key.
    test::Key(f.RadioButton5, Qt::Key_F1);
    EXPECT_FALSE(f.isVisible());
    EXPECT_FALSE(Ini().ReadBool(QStringLiteral("CALENDAR"), QStringLiteral("MON_CALENDAR"), false));
    // One "close" for each of the four forms in this test; the close that was cancelled adds none.
    EXPECT_EQ(help.calls, std::vector<QString>(4, QStringLiteral("close")));
  }
}

TEST_F(DateInputSettingsTest, TestFieldCallsTheChosenDialog) {
  UseWesternDates = true;
  TNEN4F& f = Open();
  // The dialogs are placed relative to the frame, so the expected positions are computed from
  // where the window really stands.
  const QPoint at = f.frameGeometry().topLeft();
  const QString key = QString::fromStdString(RegKey);
  struct {
    const char* kind;
    const char* radio;
    const char* function;
    int dx;
    const char* text;  // nullptr: the registry key
  } cases[] = {
      {"RadioButton1", "RadioButton4", "ShowCalendar2", 20, nullptr},
      {"RadioButton1", "RadioButton3", "ShowCalendar", 20, nullptr},
      {"RadioButton2", "RadioButton5", "ShowDyginpEX", 40, "20261214"},
      {"RadioButton2", "RadioButton6", "ShowDysinp", 40, nullptr},
  };
  for (const auto& c : cases) {
    // The kind comes before the variant, because a variant button is disabled while the other kind
    // is chosen.
    test::Click(f, c.kind);
    test::Click(f, c.radio);
    services.dates.Answer(QStringLiteral("20060310"));
    test::Click(f, "Test1Btn");
    const auto& call = services.dates.Calls().back();
    EXPECT_EQ(call.function, QLatin1String(c.function));
    // For a frame at (100, 60) the calendars open at x 120 and the keyboard dialogs at x 140, all
    // four at y 240.
    EXPECT_EQ(call.x, at.x() + c.dx) << c.function;
    EXPECT_EQ(call.y, at.y() + 180) << c.function;
    EXPECT_EQ(call.text, c.text ? QString::fromLatin1(c.text) : key) << c.function;
    EXPECT_EQ(f.Test1Edit->text(), QStringLiteral("2006年03月10日"));
  }

  // Cancelled, or no date: the field stays.
  UseWesternDates = false;
  // The first answer is a cancel and passes silently; the second, 31 February, does not exist and
  // brings the message. The field still shows the Western text although era years are now on, so
  // neither answer rewrote it.
  services.dates.Answer(QString()).Answer(QStringLiteral("20060231"));
  test::Click(f, "Test1Btn");
  EXPECT_TRUE(services.messages.Shown().empty());
  test::Click(f, "Test1Btn");
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("日付が不正です。"));
  EXPECT_EQ(f.Test1Edit->text(), QStringLiteral("2006年03月10日"));

  // The keys of the field: a digit opens the dialog, Backspace empties it. The input method
  // stays closed there, or the digit would never arrive as a key.
  services.dates.Answer(QStringLiteral("20190501"));
  test::FocusOn(f.Test1Edit);
  QInputMethodQueryEvent query(Qt::ImEnabled);
  QApplication::sendEvent(f.Test1Edit, &query);
  EXPECT_FALSE(query.value(Qt::ImEnabled).toBool());
  test::Key(f.Test1Edit, Qt::Key_5);
  // The 5 itself does not land in the field, which holds just the dialog's answer. 2019 is year 1
  // of the era, as 2019 - 2018 = 1.
  EXPECT_EQ(f.Test1Edit->text(), QStringLiteral("令和01年05月01日"));
  test::Key(f.Test1Edit, Qt::Key_Backspace);
  EXPECT_TRUE(f.Test1Edit->text().isEmpty());
  const size_t calls = services.dates.Calls().size();
  // With Ctrl held the digit must not open the dialog, so the number of calls stays the same.
  test::Key(f.Test1Edit, Qt::Key_5, Qt::ControlModifier);
  EXPECT_EQ(services.dates.Calls().size(), calls);

  // The year-month test fills the second field.
  services.dates.Answer(QStringLiteral("202612"));
  test::Click(f, "Test2Btn");
  EXPECT_EQ(services.dates.Calls().back().function, QStringLiteral("ShowMonCalendar"));
  EXPECT_EQ(services.dates.Calls().back().y, at.y() + 50);
  // A six-digit answer has no day: 202612 becomes year 2026 - 2018 = 8, month 12.
  EXPECT_EQ(f.Test2Edit->text(), QStringLiteral("令和08年12月"));
}

TEST_F(DateInputSettingsTest, TheWizardUsesTheSavedMode) {
  SetInput(0);
  TNEN4F& f = Open();
  test::Click(f, "RadioButton2");
  test::Click(f, "RadioButton6");
  // F3 saves and closes as SetBtn does, here with the key sent to a radio button.
  test::Key(f.RadioButton6, Qt::Key_F3);
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(Input(), 3);

  TMemoryCaseStore store;
  // The wizard shares nothing with the form but the registry, so the dialog it opens below shows
  // that the saved 3 was read. ShowDysinp is also what button 6 calls in the test above.
  TDravo50AF wizard(store, nullptr, registry.get());
  test::ShowOffscreen(wizard);
  services.dates.Answer(QStringLiteral("20060401"));
  wizard.Edit2Click();
  EXPECT_EQ(services.dates.Calls().back().function, QStringLiteral("ShowDysinp"));
}

}  // namespace
}  // namespace tessary
