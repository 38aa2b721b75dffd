// What the user reads is Japanese: Qt's own print dialog under the program's translations, and
// every message the wizard gives for bad input in the history grid and the date fields.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>

#include "workbench/PrintService.h"
#include "workbench/Translations.h"
#include "workbench/tests/WizardFixture.h"

namespace tessary {
namespace {

using test::WizardTest;

// Japanese text: at least one kana or kanji, and no word of two or more Latin letters.
bool IsJapanese(const QString& text) {
  static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
  static const QRegularExpression japanese(
      QStringLiteral("[\\x{3040}-\\x{30FF}\\x{4E00}-\\x{9FFF}]"));
  return text.contains(japanese) && !text.contains(latinWord);
}

TEST(JapaneseText, PrintDialogIsJapaneseAndProposesAWritableFile) {
  ASSERT_TRUE(InstallJapaneseTranslations());
  TQtPrinterService service;
  service.Printer().setDocName(QStringLiteral("引直計算"));
  TPrintDialogPages pages;
  pages.PageNumbers = true;
  pages.ToPage = pages.MaxPage = 2;
  QString title, file;
  test::WhenModal([&](QWidget* w) {
    title = w->windowTitle();
    if (auto* edit = w->findChild<QLineEdit*>(QStringLiteral("filename"))) file = edit->text();
    static_cast<QDialog*>(w)->accept();
  });
  ASSERT_TRUE(service.ExecPrintDialog(pages, nullptr));
  EXPECT_TRUE(IsJapanese(title)) << title.toStdString();
  // Without a printer the dialog prints to a file: a file, in a folder the user may write.
  const QString out = service.Printer().outputFileName();
  if (service.Printer().outputFormat() == QPrinter::PdfFormat) {
    EXPECT_EQ(QFileInfo(out).fileName(), QStringLiteral("引直計算.pdf"));
    EXPECT_FALSE(QFileInfo(out).isDir());
    EXPECT_TRUE(QFileInfo(QFileInfo(out).absolutePath()).isWritable());
    if (!file.isEmpty()) {
      EXPECT_EQ(file, out);
    }
  }
  EXPECT_EQ(QFileInfo(DefaultPrintFileName(QStringLiteral("../a/b"))).fileName(), "印刷.._a_b.pdf");
}

TEST_F(WizardTest, EveryMessageForBadInputIsJapanese) {
  TDravo50AF& f = NewForm();
  f.RadioButton6->setChecked(true);
  Next(f);  // names
  Next(f);  // start date: cancelled, then no date, then a date
  services.dates.Answer("").Answer("20061399").Answer("20060401");
  for (int i = 0; i < 3; ++i) QTest::mouseClick(f.Edit2, Qt::LeftButton);
  ASSERT_EQ(f.StartDate(), static_cast<int32_t>(test::D(2006, 4, 1)));
  Next(f);  // opening balance
  Next(f);  // terms: the rate is missing
  Next(f);
  f.NumEdit10->SetValue(18);
  Next(f);
  ASSERT_EQ(Page(f), TDravo50AF::PageHistory);
  Next(f);  // no history yet

  THistoryInputGrid* g = f.StringGrid2;
  auto type = [g](const char* keys) {
    for (const char* c = keys; *c; ++c)
      QTest::keyClick(g->Editing() ? static_cast<QWidget*>(g->Editor()) : g, *c);
  };
  auto press = [g](Qt::Key key) {
    QTest::keyClick(g->Editing() ? static_cast<QWidget*>(g->Editor()) : g, key);
  };
  type("060230");  // no such day
  press(Qt::Key_Tab);
  type("0603");  // incomplete
  press(Qt::Key_Tab);
  type("050101");  // before the start date
  press(Qt::Key_Tab);
  type("060501");
  press(Qt::Key_Tab);
  type("3000000000");  // beyond a 32-bit amount
  press(Qt::Key_Tab);
  press(Qt::Key_Escape);
  press(Qt::Key_Tab);
  type("-99999999999");
  press(Qt::Key_Tab);
  press(Qt::Key_Escape);
  press(Qt::Key_Tab);
  type("999999999999999999999");  // a rate no fixed-point value holds
  press(Qt::Key_Tab);
  type("18");
  press(Qt::Key_Tab);
  // An impossible date left with the arrows, then committed from the mouse and from a key.
  f.StringGrid2->Input().MoveTo(1, 1);
  type("081301");
  press(Qt::Key_Right);
  press(Qt::Key_Tab);
  QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->CellRect(1, 2).center());
  type("081301");
  QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->CellRect(3, 1).center());

  const auto& shown = services.messages.Shown();
  ASSERT_GE(shown.size(), 8u);
  for (const auto& m : shown) EXPECT_TRUE(IsJapanese(m.text)) << m.text.toStdString();
  EXPECT_EQ(f.HistoryRows.size(), 1u);
}

}  // namespace
}  // namespace tessary
