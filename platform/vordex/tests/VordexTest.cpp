/*
 * Checks the date dialogs at three levels: the parsing rules called directly, the dialog classes
 * driven as widgets, and the functions looked up by name in the library opened at run time. The
 * library functions block until their dialog is closed, so a test first queues its answer with
 * WhenModal and only then makes the call. Today is pinned to 14 December 2026 wherever an opening
 * date matters, and settings go to a temporary folder, which lets the expected dates be written
 * out as constants.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QDir>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>

#include "platform/settings/Registry.h"
#include "platform/vordex/VordexDialogs.h"

using namespace tessary::vordex;

// Has to stand in the global namespace, where QString itself lives: GoogleTest finds PrintTo by
// argument-dependent lookup, which would not see it inside the unnamed namespace below.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}
// An invalid date prints as empty text, so a refused entry shows up as nothing in a failure
// message.
void PrintTo(const QDate& d, std::ostream* os) {
  *os << d.toString(Qt::ISODate).toStdString();
}

namespace {

using DateFn = const char* (*)(int, int, const char*);
using MonthFn = const char* (*)(int, int);

// The library as the program opens it: by file, at run time.
struct Library {
  // RTLD_NOW resolves every function the library needs at load time, so an unresolved one makes
  // the handle null here instead of failing in the middle of a dialog.
  Library() : handle(dlopen(VORDEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  // dlsym gives an untyped pointer, so this cast alone fixes the signature. Pass only names of
  // functions taking x, y and a text; ShowMonCalendar takes no text and has its own accessor.
  DateFn Date(const char* name) const { return reinterpret_cast<DateFn>(dlsym(handle, name)); }
  MonthFn Month() const { return reinterpret_cast<MonthFn>(dlsym(handle, "ShowMonCalendar")); }
  void* handle;
};

// Answers the next modal dialog with key presses sent to its focused control.
void WhenModal(std::function<void(QWidget*)> answer) {
  // The timer fires inside the dialog's own event loop, while the library call that opened the
  // dialog is still waiting. That is why WhenModal must come before the call.
  auto* timer = new QTimer;
  timer->setInterval(10);
  // The count is shared through a pointer because a non-mutable lambda cannot change what it
  // captured by value.
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, answer, tries] {
    QWidget* modal = QApplication::activeModalWidget();
    // Gives up after about five seconds (500 ticks of 10 ms). The count only rises on ticks that
    // find no visible modal window.
    if ((modal && modal->isVisible()) || ++*tries > 500) {
      // Stopped before answering, so the answer runs once even if it lets further events through.
      // The timer is in the middle of its own signal here, hence deleteLater.
      timer->stop();
      timer->deleteLater();
      if (modal) answer(modal);
    }
  });
  timer->start();
}

void Press(QWidget* dialog, std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys) {
  for (auto [key, mods] : keys) {
    // Looked up again for each key, since the key before may have moved the focus.
    QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, key, mods);
  }
}

// The assertion leaves only this helper; the answer that called it carries on.
void TypeInto(QWidget* dialog, const char* text) {
  auto* input = dialog->findChild<QLineEdit*>(QStringLiteral("Input"));
  ASSERT_NE(input, nullptr);
  QTest::keyClicks(input, QString::fromLatin1(text));
  QTest::keyClick(input, Qt::Key_Return);
}

// GoogleTest builds a new fixture for each test, so a date remembered in one test is not there in
// the next. config is declared before lib and therefore destroyed after it: the settings folder
// outlives the loaded library.
class VordexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    SetTodayForTesting(QDate(2026, 12, 14));
    ASSERT_NE(lib.handle, nullptr) << dlerror();
  }
  // The environment belongs to the whole process and would otherwise carry over into later tests.
  // This runs even when an assertion in SetUp failed.
  void TearDown() override {
    SetTodayForTesting(QDate());
    qunsetenv("XDG_CONFIG_HOME");
  }
  QTemporaryDir config;
  Library lib;
  const char* key = "Software\\korv\\Tessary_2";
};

}  // namespace

TEST(VordexRules, EraInput) {
  // The era passed along counts only for entries without a letter; a leading letter, small or
  // capital, overrides it.
  const int showa = 2, reiwa = 4;
  struct Case {
    const char* text;
    int era;
    QDate expected;  // invalid: refused
  };
  // An entry is an optional era letter and yymmdd: S45 is 1925 + 45 = 1970, H31 is 1988 + 31 =
  // 2019. Year 00, a wrong length, an unknown letter and 30 February are refused. M01 is 1868,
  // where 1 January is refused but 31 December is taken, so the lower limit lies within that year.
  const Case cases[] = {
      {"450207", showa, QDate(1970, 2, 7)},
      {"S450207", reiwa, QDate(1970, 2, 7)},
      {"s640107", reiwa, QDate(1989, 1, 7)},
      {"H010107", reiwa, QDate()},  // 平成 began on the 8th
      {"H310430", reiwa, QDate(2019, 4, 30)},
      {"H310501", reiwa, QDate()},  // already 令和
      {"R010501", showa, QDate(2019, 5, 1)},
      {"070101", reiwa, QDate(2025, 1, 1)},
      {"450230", showa, QDate()},
      {"45027", showa, QDate()},
      {"X450207", showa, QDate()},
      {"000101", showa, QDate()},
      {"M010101", showa, QDate()},
      {"M011231", showa, QDate(1868, 12, 31)},
  };
  for (const auto& c : cases) {
    const auto d = ParseEraInput(QString::fromLatin1(c.text), c.era);
    // A refusal becomes an invalid QDate, and two of those compare equal.
    EXPECT_EQ(d.value_or(QDate()), c.expected) << c.text;
  }
  // The first year of an era is written 元年, not 1年.
  EXPECT_EQ(FormatEraDate(QDate(2019, 5, 1)), QStringLiteral("令和元年5月1日"));
  EXPECT_EQ(FormatEraDate(QDate(1970, 2, 7)), QStringLiteral("昭和45年2月7日"));
}

TEST(VordexRules, WesternInput) {
  const QDate today(2026, 12, 14);
  struct Case {
    const char* text;
    QDate expected;
  };
  // A two-digit year gives the latest date not after today: 261214 is today itself and stays in
  // 2026, while 261215 would be tomorrow and falls back to 1926. The last entry contains the
  // letter O, not a zero.
  const Case cases[] = {
      {"19700207", QDate(1970, 2, 7)},
      {"700207", QDate(1970, 2, 7)},
      {"261214", QDate(2026, 12, 14)},
      {"261215", QDate(1926, 12, 15)},
      {"20240229", QDate(2024, 2, 29)},
      {"20230229", QDate()},
      {"18000101", QDate()},
      {"2024010", QDate()},
      {"2024O101", QDate()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseWesternInput(QString::fromLatin1(c.text), today).value_or(QDate()), c.expected)
        << c.text;
}

// The calls build on each other through the date remembered under the key, so their order matters.
TEST_F(VordexTest, CalendarsReturnADateOrNothing) {
  WhenModal([](QWidget* d) {
    Press(d, {{Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}});
  });
  EXPECT_STREQ(lib.Date("ShowCalendar2")(100, 100, key), "20261215");
  WhenModal([](QWidget* d) { Press(d, {{Qt::Key_Escape, Qt::NoModifier}}); });
  EXPECT_STREQ(lib.Date("ShowCalendar2")(100, 100, key), "");

  // ShowCalendar opens at the month after the date entered last under the key.
  WhenModal([](QWidget* d) {
    // One month after 15 December, the date picked through ShowCalendar2: both functions share the
    // remembered date, and the cancelled call in between left it alone.
    auto* cal = d->findChild<QCalendarWidget*>(QStringLiteral("Calendar"));
    EXPECT_EQ(cal->selectedDate(), QDate(2027, 1, 15));
    // Ctrl+PageUp goes back a whole year, from 15 January 2027 to 15 January 2026.
    Press(d, {{Qt::Key_PageUp, Qt::ControlModifier}, {Qt::Key_Return, Qt::NoModifier}});
  });
  EXPECT_STREQ(lib.Date("ShowCalendar")(100, 100, key), "20260115");
  EXPECT_EQ(tessary::TRegistry().ReadString(QString::fromLatin1(key) + "\\CALENDAR", "LAST_DATE"),
            QStringLiteral("20260115"));

  // Moving the selection before Escape must still return nothing, here with a position far off the
  // screen.
  WhenModal([](QWidget* d) {
    Press(d, {{Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Escape, Qt::NoModifier}});
  });
  EXPECT_STREQ(lib.Date("ShowCalendar")(-5000, 99999, key), "");

  // Without a key there is nothing remembered: today's month.
  WhenModal([](QWidget* d) { Press(d, {{Qt::Key_Return, Qt::NoModifier}}); });
  EXPECT_STREQ(lib.Date("ShowCalendar")(0, 0, nullptr), "20261214");
}

TEST_F(VordexTest, TypedEntriesReturnValidDatesOnly) {
  // The letter wins over the era offered, so this is 1970 although the text passed lies in 令和.
  WhenModal([](QWidget* d) { TypeInto(d, "S450207"); });
  EXPECT_STREQ(lib.Date("ShowDyginpEX")(10, 10, "20261214"), "19700207");

  // The era offered first is today's (the text), here 令和.
  WhenModal([](QWidget* d) { TypeInto(d, "070101"); });
  EXPECT_STREQ(lib.Date("ShowDyginpEX")(10, 10, "20261214"), "20250101");

  // An invalid date is not taken; Escape then gives nothing.
  WhenModal([](QWidget* d) {
    // Return on a refused date leaves the dialog open, so the Escape below is what lets the
    // library call come back.
    TypeInto(d, "450230");
    EXPECT_TRUE(d->isVisible());
    Press(d, {{Qt::Key_Escape, Qt::NoModifier}});
  });
  EXPECT_STREQ(lib.Date("ShowDyginpEX")(10, 10, "20261214"), "");

  WhenModal([](QWidget* d) { TypeInto(d, "700207"); });
  EXPECT_STREQ(lib.Date("ShowDysinp")(10, 10, key), "19700207");
  WhenModal([](QWidget* d) {
    TypeInto(d, "20230229");
    Press(d, {{Qt::Key_Escape, Qt::NoModifier}});
  });
  EXPECT_STREQ(lib.Date("ShowDysinp")(10, 10, key), "");
}

TEST_F(VordexTest, MonthCalendar) {
  WhenModal([](QWidget* d) {
    // Right carries December 2026 over into January 2027, and PageUp then takes off a year, giving
    // 202601.
    Press(d, {{Qt::Key_Right, Qt::NoModifier},
              {Qt::Key_PageUp, Qt::NoModifier},
              {Qt::Key_Return, Qt::NoModifier}});
  });
  EXPECT_STREQ(lib.Month()(40, 50), "202601");
  WhenModal([](QWidget* d) { Press(d, {{Qt::Key_Escape, Qt::NoModifier}}); });
  EXPECT_STREQ(lib.Month()(40, 50), "");
}

// The calendar is headed by the month shown, in the Japanese form, and follows the navigation.
TEST(VordexDialogs, CalendarHeaderNamesYearAndMonth) {
  // This test has no fixture, so it pins today itself and releases it at the end.
  SetTodayForTesting(QDate(2026, 12, 14));
  TCalendarDialog d(QDate(2026, 12, 14));
  d.show();
  EXPECT_FALSE(d.Calendar()->isNavigationBarVisible());
  EXPECT_EQ(d.Header()->text(), QStringLiteral("2026年12月"));
  d.findChild<QToolButton*>(QStringLiteral("NextMonth"))->click();
  EXPECT_EQ(d.Header()->text(), QStringLiteral("2027年1月"));
  d.findChild<QToolButton*>(QStringLiteral("PrevYear"))->click();
  EXPECT_EQ(d.Header()->text(), QStringLiteral("2026年1月"));
  // In this calendar a plain PageUp goes back one month, from March to February; in the month
  // dialog it goes back a year.
  d.Calendar()->setSelectedDate(QDate(2026, 3, 1));
  QTest::keyClick(d.focusWidget() ? d.focusWidget() : &d, Qt::Key_PageUp);
  EXPECT_EQ(d.Header()->text(), QStringLiteral("2026年2月"));
  SetTodayForTesting(QDate());
}

// What an input method commits to the typed entry, or a paste, is read as typed keys are, in
// full width too.
TEST(VordexDialogs, TypedEntryTakesAnInputMethodCommit) {
  const QDate today(2026, 12, 14);
  const struct {
    bool era;
    const char* commit;
    QDate date;
  } cases[] = {{false, "20060415", QDate(2006, 4, 15)},
               {true, "H180415", QDate(2006, 4, 15)},
               {false, "２００６０４１５", QDate(2006, 4, 15)},
               {true, "Ｈ１８０４１５", QDate(2006, 4, 15)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    TTypedDateDialog d(c.era, today);
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8(c.commit));
    // sendEvent delivers at once, so the event can live on the stack and the date can be read on
    // the next line. No key press is involved.
    QCoreApplication::sendEvent(d.Input(), &commit);
    EXPECT_EQ(d.Date(), c.date);
    EXPECT_EQ(d.Input()->text(),
              QString::fromUtf8(c.commit).normalized(QString::NormalizationForm_KC));
    // A second dialog, so that the paste goes into an empty entry.
    TTypedDateDialog pasted(c.era, today);
    QGuiApplication::clipboard()->setText(QString::fromUtf8(c.commit));
    pasted.Input()->paste();
    EXPECT_EQ(pasted.Date(), c.date);
  }
}

// The platform's input context asks the focused edit whether it takes the input method: the
// date and year edits say no, so that keys arrive as half-width digits.
TEST(VordexDialogs, DateEditsKeepTheInputMethodClosed) {
  auto open = [](QWidget* w) {
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(w, &query);
    return query.value(Qt::ImEnabled).toBool();
  };
  TTypedDateDialog western(false, QDate(2026, 12, 14));
  TTypedDateDialog era(true, QDate(2026, 12, 14));
  TMonthDialog month(2026, 12);
  EXPECT_FALSE(open(western.Input()));
  EXPECT_FALSE(open(era.Input()));
  EXPECT_FALSE(open(month.findChild<QSpinBox*>(QStringLiteral("Year"))));
}

int main(int argc, char** argv) {
  // Qt reads this when the application object is created, so it has to be set first. With it the
  // tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
