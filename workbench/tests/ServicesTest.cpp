#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "workbench/DateInput.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/core/PeriodInterest.h"
#include "workbench/core/Utilities.h"
#include "workbench/tests/FormHarness.h"

using namespace tessary;

TEST(Messages, QtBoxesAnswerAsPressed) {
  InstallQtMessageService();
  // A case either presses a key or clicks a button by its caption. Escape gives the mildest answer
  // the box has: Cancel if there is such a button, No on a yes/no box, and Ok where that is the
  // sole button.
  struct Case {
    TMsgIcon icon;
    TMsgButtons buttons;
    Qt::Key key;  // pressed on the box; Key_unknown: click the button below
    const char* button;
    TMsgResult expected;
    const char* caption;
  };
  const Case cases[] = {
      {TMsgIcon::Warning, TMsgButtons::Ok, Qt::Key_Return, "", TMsgResult::Ok, "警告"},
      {TMsgIcon::Confirmation, TMsgButtons::YesNoCancel, Qt::Key_unknown, "いいえ(&N)",
       TMsgResult::No, "確認"},
      {TMsgIcon::Confirmation, TMsgButtons::YesNoCancel, Qt::Key_Escape, "", TMsgResult::Cancel,
       "確認"},
      {TMsgIcon::Confirmation, TMsgButtons::YesNo, Qt::Key_Escape, "", TMsgResult::No, "確認"},
      {TMsgIcon::Confirmation, TMsgButtons::OkCancel, Qt::Key_Return, "", TMsgResult::Ok, "確認"},
      {TMsgIcon::Error, TMsgButtons::Ok, Qt::Key_Escape, "", TMsgResult::Ok, "エラー"},
  };
  for (const auto& c : cases) {
    // Filled in by the handler while the box is open, because the box cannot be read once Show has
    // returned.
    QString title, text;
    test::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      title = box->windowTitle();
      text = box->text();
      if (c.key != Qt::Key_unknown)
        QTest::keyClick(box, c.key);
      else
        box->findChild<QPushButton*>(QString::fromUtf8(c.button))->click();
    });
    // The empty caption makes the title follow from the icon, as with 警告 for a warning. The line
    // break \r\n in the message must reach the box as a plain \n.
    EXPECT_EQ(Messages().Show("内容が変更されています。\r\n設定しますか？", "", c.icon, c.buttons),
              c.expected);
    EXPECT_EQ(title, QString::fromUtf8(c.caption));
    EXPECT_EQ(text, "内容が変更されています。\n設定しますか？");
  }
  // The service is global; without this the Qt boxes would stay installed for the tests that
  // follow.
  SetMessageService(nullptr);
}

// A question whose first answer throws data away takes the safe answer on Enter; buttons of
// the caller's own captions answer by position; no box is narrower than its title.
TEST(Messages, QtQuestionsTakeTheirDefaultAndCaptionsAndShowTheirWholeTitle) {
  InstallQtMessageService();
  const struct {
    // Holds the buttons, the answer given on Enter and the captions. An empty caption list leaves
    // the standard captions, as the first two cases show.
    TMsgQuestion question;
    Qt::Key key;  // Key_unknown: click the button of the caption below
    const char* button;
    TMsgResult expected;
    QStringList shown;
  } cases[] = {
      {{TMsgButtons::YesCancel, TMsgResult::Cancel, {}},
       Qt::Key_Return,
       "",
       TMsgResult::Cancel,
       {"はい(&Y)", "キャンセル"}},
      {{TMsgButtons::YesNo, TMsgResult::No, {}},
       Qt::Key_Return,
       "",
       TMsgResult::No,
       {"はい(&Y)", "いいえ(&N)"}},
      {{TMsgButtons::YesNoCancel,
        TMsgResult::Cancel,
        {"別の事案として保存", "上書き", "キャンセル"}},
       Qt::Key_unknown,
       "上書き",
       TMsgResult::No,
       {"別の事案として保存", "上書き", "キャンセル"}},
      {{TMsgButtons::YesNoCancel,
        TMsgResult::Cancel,
        {"別の事案として保存", "上書き", "キャンセル"}},
       Qt::Key_Return,
       "",
       TMsgResult::Cancel,
       {"別の事案として保存", "上書き", "キャンセル"}},
  };
  for (const auto& c : cases) {
    QStringList shown;
    int width = 0, needed = 0;
    test::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      for (QAbstractButton* b : box->buttons()) shown << b->text();
      // The order of the buttons in a box depends on the platform's layout, so both lists are
      // sorted and just the set of captions is compared.
      std::sort(shown.begin(), shown.end());
      width = box->width();
      // Measured while the box is open, since it depends on the title and style of this very box.
      needed = NeededTitleWidth(*box);
      if (c.key != Qt::Key_unknown) {
        QTest::keyClick(box, c.key);
        return;
      }
      for (QAbstractButton* b : box->buttons())
        if (b->text() == QString::fromUtf8(c.button)) b->click();
    });
    EXPECT_EQ(Messages().Ask("よろしいですか？", "", TMsgIcon::Information, c.question),
              c.expected);
    QStringList expected = c.shown;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
    EXPECT_GE(width, needed) << "the title 情報 is cut";
  }
  SetMessageService(nullptr);
}

// Just after a box closes no window is active until the window manager activates one again: the
// next box still sits over the window the last one belonged to, not over the main window.
TEST(Messages, ABoxWithNoActiveWindowSitsOverTheWindowOfTheLastBox) {
  InstallQtMessageService();
  QMainWindow main;
  // The two windows lie far apart: the centre of this one is near (109, 84), that of the other
  // near (529, 379). A box placed over the wrong window misses the tolerance of 4 pixels by
  // hundreds.
  main.setGeometry(10, 10, 200, 150);
  main.show();
  QWidget other;
  other.setGeometry(380, 280, 300, 200);
  other.show();
  // The first box takes its place from this active window; the second has to remember it.
  QApplication::setActiveWindow(&other);
  std::vector<QPoint> centres;
  for (const char* text : {"一つ目", "二つ目"}) {
    test::WhenModal([&](QWidget* w) {
      centres.push_back(w->geometry().center());
      // The answer does not matter here, so the box is closed directly once its place has been
      // noted.
      static_cast<QMessageBox*>(w)->done(0);
    });
    Messages().Show(text, "", TMsgIcon::Information, TMsgButtons::Ok);
    // Brings about the state under test: the second pass of the loop starts with no active window.
    QApplication::setActiveWindow(nullptr);
  }
  ASSERT_EQ(centres.size(), 2u);
  for (const QPoint& c : centres)
    EXPECT_LE((c - other.geometry().center()).manhattanLength(), 4) << c.x() << "," << c.y();
  SetMessageService(nullptr);
}

TEST(Messages, CoreWarningsReachTheInstalledService) {
  TRecordingMessageService recorder;
  // Puts the recorder in place of the current service until the end of the test, so no real box
  // opens and blocks.
  TMessageServiceScope scope(recorder);
  // The period is little more than a year, 381 days, but it touches the three calendar years 2022,
  // 2023 and 2024, which is what the calculation refuses with a warning and a result of 0.
  const TDate from = EncodeDate(2022, 12, 20), to = EncodeDate(2024, 1, 5);
  EXPECT_EQ(CalcPeriodInterest(1, 0, false, 0, 100000 * FixedScale, 18 * FixedScale,
                               static_cast<TFixed>(to - from) * FixedScale, from, to),
            0);
  ASSERT_EQ(recorder.Shown().size(), 1u);
  EXPECT_EQ(recorder.LastText(), "３年間にまたがる計算はできません。");
  EXPECT_EQ(recorder.Shown()[0].icon, TMsgIcon::Warning);

  // One answer is scripted for two questions, so the second shows what an unscripted question
  // returns.
  recorder.Answer(TMsgResult::Yes);
  EXPECT_EQ(Confirm("削除しますか？", TMsgButtons::YesCancel), TMsgResult::Yes);
  EXPECT_EQ(Confirm("削除しますか？", TMsgButtons::YesCancel),
            TMsgResult::Cancel);        // unscripted: Escape
  EXPECT_EQ(recorder.Unanswered(), 2);  // the warning's OK and the second question
}

TEST(DateInput, BindingLoadsTheLibraryByPath) {
  TVordexLibrary library(QStringLiteral(TESSARY_VORDEX_BUILD_PATH));
  // The key goes to the widget with the focus, or to the dialog itself if none has it.
  test::WhenModal(
      [](QWidget* d) { QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Return); });
  // The date is read both before and after the call, so the test also holds when midnight passes
  // while the calendar is open.
  const QString before = QDate::currentDate().toString("yyyyMMdd");
  const QString today = library.ShowCalendar2(20, 30, QString());
  EXPECT_TRUE(today == before || today == QDate::currentDate().toString("yyyyMMdd"))
      << today.toStdString();
  // Leaving the calendar with Escape gives an empty text instead of a date.
  test::WhenModal([](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); });
  EXPECT_EQ(library.ShowMonCalendar(20, 30), "");
  EXPECT_TRUE(library.IsLoaded());
}

TEST(DateInput, MissingLibraryGivesOneErrorAndNoDate) {
  TRecordingMessageService recorder;
  TMessageServiceScope scope(recorder);
  TVordexLibrary library(QStringLiteral("/nonexistent/libvordex.so"));
  // Both calls fail, but the message is shown once: a library object that could not load does not
  // report it again. The message names the file without its folder.
  EXPECT_EQ(library.ShowCalendar(0, 0, "Software\\korv\\Tessary_2"), "");
  EXPECT_EQ(library.ShowMonCalendar(0, 0), "");
  ASSERT_EQ(recorder.Shown().size(), 1u);
  EXPECT_EQ(recorder.LastText(), "日付入力ライブラリ（libvordex.so）を読み込めませんでした。");
}

TEST(DateInput, LibraryIsNeverLoadedByARelativePathOrName) {
  // From the library's own folder, a relative path would find it: it must not be taken.
  const QFileInfo built(QStringLiteral(TESSARY_VORDEX_BUILD_PATH));
  // The current folder belongs to the whole process and is put back below, so that later tests
  // find their relative paths.
  const QString saved = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(built.absolutePath()));
  // Catches the error messages of the failed loads, which would otherwise go to the installed
  // service.
  TRecordingMessageService recorder;
  TMessageServiceScope scope(recorder);
  // Tries the path with a leading ./ and the bare file name; both would name an existing file from
  // this folder.
  for (const QString& path : {QStringLiteral("./") + built.fileName(), built.fileName()}) {
    TVordexLibrary library(path);
    EXPECT_FALSE(library.Load()) << path.toStdString();
  }
  QDir::setCurrent(saved);
}

TEST(FormHarness, DrivesAFormWithScriptedServices) {
  // Supplies the messages and dates that the form below asks for, so that clicking its button
  // opens no window and needs no library.
  test::TScriptedServices services;
  services.messages.Answer(TMsgResult::Yes);
  services.dates.Answer("19700207");

  QWidget form;
  auto* layout = new QVBoxLayout(&form);
  auto* edit = new QLineEdit(&form);
  // The object names are what test::Click uses to find a control, so they have to match the names
  // passed to it.
  edit->setObjectName("Edit2");
  auto* button = new QPushButton("日付", &form);
  button->setObjectName("DateBtn");
  layout->addWidget(edit);
  layout->addWidget(button);
  QObject::connect(button, &QPushButton::clicked, [&] {
    const QString date =
        DateInput().ShowDysinp(form.x() + 30, form.y() + 175, "Software\\korv\\Tessary_2");
    // The date is fetched before the question but put into the field just on Yes, so the text
    // checked below proves that both scripted answers arrived.
    if (Confirm("設定しますか？", TMsgButtons::YesNoCancel) == TMsgResult::Yes) edit->setText(date);
  });
  test::ShowOffscreen(form);
  test::Click(form, "DateBtn");
  EXPECT_EQ(edit->text(), "19700207");
  ASSERT_EQ(services.dates.Calls().size(), 1u);
  EXPECT_EQ(services.dates.Calls()[0].function, "ShowDysinp");
  EXPECT_EQ(services.messages.LastText(), "設定しますか？");
  // A misspelt control name throws, so a test cannot pass by clicking nothing.
  EXPECT_THROW(test::Click(form, "NoSuchButton"), std::runtime_error);
  EXPECT_FALSE(test::Grab(form).isNull());
}

TEST(Fonts, OriginalNamesMapToInstalledJapaneseFonts) {
  if (!QFontDatabase::families().contains("Noto Sans CJK JP"))
    GTEST_SKIP() << "fonts-noto-cjk not installed";
  EXPECT_EQ(MapFontFamily("ＭＳ Ｐゴシック"), "Noto Sans CJK JP");
  EXPECT_EQ(MapFontFamily("ＭＳ ゴシック"), "Noto Sans Mono CJK JP");
  EXPECT_EQ(MapFontFamily("ＭＳ 明朝"), "Noto Serif CJK JP");
  // A name without a mapping comes back unchanged.
  EXPECT_EQ(MapFontFamily("Arial"), "Arial");
  // Has to run before the font below is looked up: from here on Qt itself resolves the old name,
  // without a call to MapFontFamily.
  InstallFontSubstitutions();
  EXPECT_EQ(QFontInfo(QFont("ＭＳ 明朝")).family(), "Noto Serif CJK JP");

  // Japanese text leaves ink on paper-like images.
  QImage page(200, 60, QImage::Format_RGB32);
  page.fill(Qt::white);
  {
    // The inner block ends the painter before the pixels of the image are read.
    QPainter p(&page);
    p.setFont(JapaneseFont("ＭＳ 明朝", 20));
    p.drawText(page.rect(), Qt::AlignCenter, "引直計算");
  }
  // Counts the dark pixels of the 200 x 60 image. More than 100 means that text was drawn; it does
  // not tell whether the glyphs are the right ones.
  int ink = 0;
  for (int y = 0; y < page.height(); ++y)
    for (int x = 0; x < page.width(); ++x) ink += qGray(page.pixel(x, y)) < 128;
  EXPECT_GT(ink, 100);
}
