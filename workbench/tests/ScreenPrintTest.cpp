/*
 * Tests printing a picture of a form: the date and heading text, the layout of the preview page at
 * 90 dpi, the layout on the printer at 1200 dpi, and the whole run from PrintScreenImage through
 * the preview to a PDF. The layout tests call the size and rectangle functions directly and then
 * look at single pixels. The ScreenPrinting tests set the global ScreenPrintForm, register a
 * handler for the modal preview and then call PrintScreenImage. That order matters, because the
 * call blocks until the handler closes the preview.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPrinter>
#include <QPushButton>

#include "workbench/DraPrv.h"
#include "workbench/PrintService.h"
#include "workbench/PrintStatement.h"
#include "workbench/ScreenPrint.h"
#include "workbench/tests/FormHarness.h"
#include "workbench/tests/PrintTestSupport.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// One flat colour lets a single pixel tell whether a point lies inside the capture.
QImage Solid(QSize size, QColor colour) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(colour);
  return img;
}

}  // namespace

TEST(ScreenPrint, DateTextHasTheJapaneseWeekday) {
  EXPECT_EQ(ScreenPrintDateText(QDate(2026, 12, 14)), QStringLiteral("2026/12/14(月)"));
  EXPECT_EQ(ScreenPrintDateText(QDate(2024, 3, 3)), QStringLiteral("2024/03/03(日)"));
}

TEST(ScreenPrint, PageImageLayout) {
  // Below the heading's line, which starts at 250/300 inch (75 pixels at 90 dpi).
  const int top = ScreenPrintCaptureTop(90);
  // The exact top depends on the height of the heading's font, so it is held to a range here and
  // used as a variable in the rectangles below.
  EXPECT_GE(top, 90);
  EXPECT_LT(top, 110);
  // Each case gives the form's size, the page chosen for it and the place of the capture on that
  // page. A capture larger than the page is stretched to fill 50 pixels inside the edges, without
  // keeping its proportions: on a page 1017 wide that is 1017 - 100 = 917.
  struct {
    QSize capture;
    QSize page;
    QRect at;
  } cases[] = {
      {{500, 400}, {708, 1017}, {60, top, 500, 400}},  // portrait, unscaled at x = 200/300 inch
      {{640, 300}, {708, 1017}, {60, top, 640, 300}},  // 640 is still portrait
      {{800, 600}, {1017, 708}, {60, top, 800, 600}},  // wide: landscape
      // The wizard fits the page but not below the heading: smaller, in its proportions.
      {{844, 648},
       {1017, 708},
       {QPoint(60, top),
        QSize(844, 648).scaled(1017 - 60 - 50, 708 - top - 50, Qt::KeepAspectRatio)}},
      {{1200, 900}, {1017, 708}, {50, top, 917, 708 - top - 50}},  // larger: stretched
      {{600, 1100}, {708, 1017}, {50, top, 608, 1017 - top - 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenPrintPageSize(c.capture), c.page) << c.capture.width();
    EXPECT_EQ(ScreenPrintCaptureRect(c.capture, c.page), c.at) << c.capture.width();
  }

  // The stretched capture covers x = 50 to 50 + 917 - 1 = 966. The pixels at 40 and 968 must
  // therefore be paper, those at 55 and 966 red. The row y = 600 lies above its lower edge at 708
  // - 50 = 658.
  const QImage page =
      ScreenPrintPage(Solid({1200, 900}, Qt::red), QStringLiteral("テスト"), QDate(2026, 12, 14));
  EXPECT_EQ(page.size(), QSize(1017, 708));
  EXPECT_EQ(page.logicalDpiX(), 90);
  EXPECT_EQ(page.pixel(40, 600), qRgb(255, 255, 255));
  EXPECT_EQ(page.pixel(55, 600), qRgb(255, 0, 0));
  EXPECT_EQ(page.pixel(966, 600), qRgb(255, 0, 0));
  EXPECT_EQ(page.pixel(968, 600), qRgb(255, 255, 255));
}

TEST(ScreenPrint, HeadingAndDateOnThePage) {
  const QImage capture = Solid({300, 200}, Qt::blue);
  // The date's line (from y = 30) and the heading's (from y = 75) lie above the capture, left at
  // x = 60; nothing of the capture is drawn over them.
  const QImage page =
      ScreenPrintPage(capture, QStringLiteral("バージョン情報"), QDate(2026, 12, 14));
  const int top = ScreenPrintCaptureTop(90);
  // The start value lies beyond the 400 columns scanned, so a page without any date text fails the
  // upper bound of 66 instead of passing unnoticed.
  int inkLeft = 1000, headingInk = 0, blueAbove = 0;
  for (int y = 0; y < top; ++y)
    for (int x = 0; x < 400; ++x) {
      const QRgb px = page.pixel(x, y);
      if (y >= 30 && y < 45 && qGray(px) < 100) inkLeft = std::min(inkLeft, x);
      // Both tests are needed: pure blue is dark as a grey value, so without the check of the blue
      // part a misplaced capture would count as heading text.
      if (y >= 75 && qGray(px) < 100 && qBlue(px) < 100) ++headingInk;
      if (qBlue(px) > 200 && qRed(px) < 50) ++blueAbove;
    }
  EXPECT_GE(inkLeft, 60);
  EXPECT_LT(inkLeft, 66);
  EXPECT_GT(headingInk, 50);
  EXPECT_EQ(blueAbove, 0);
  EXPECT_EQ(page.pixel(61, top), qRgb(0, 0, 255));

  // Declared before the printer, so the folder outlives it and is removed last.
  TTempDir dir;
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir.File("screen.pdf"));
  ASSERT_TRUE(PrintScreenCapture(printer, capture, {300, 200}, QStringLiteral("バージョン情報"),
                                 QDate(2026, 12, 14)));
  // The document name is the form's title followed by a fixed ending.
  EXPECT_EQ(printer.docName(), QStringLiteral("バージョン情報画面の印刷"));
  EXPECT_EQ(printer.pageLayout().orientation(), QPageLayout::Portrait);
  EXPECT_EQ(PdfPages(dir.File("screen.pdf")).size(), 1u);
}

TEST(ScreenPrint, PrintedSizeIsThreeTimesTheFormInUnitsOrScaledToFit) {
  // A4 portrait less 3.53 mm margins at 1200 dpi, and landscape; the capture starts below the
  // heading and leaves 100 units at the bottom.
  const QSize portrait(9583, 13699), landscape(13699, 9583);
  const int top = ScreenPrintCaptureTop(1200);
  EXPECT_GE(top, 1200);
  // The 100 units left at the bottom are 100/300 inch, which is 400 pixels at 1200 dpi. In the
  // same way the left edge of 200 units is 800 pixels.
  const int tallH = portrait.height() - top - 400;
  // One form pixel is 3 units, or 12 printer pixels. The 900 x 500 form would be 10800 wide, so it
  // is cut to 8583 and its height follows as 8583 * 500 / 900 = 4768. The 300 x 1200 form would be
  // 14400 high, so its height becomes tallH and its width a quarter of that.
  struct {
    QSize form, page;
    QRect at;
  } cases[] = {
      // 500 pixels wide: 500 units x 3 = 5 inches = 6000 pixels at 1200 dpi.
      {{500, 400}, portrait, {800, top, 6000, 4800}},
      // 3 x 900 units = 9 inches does not fit 9583 - 1000 pixels: scaled to the width.
      {{900, 500}, portrait, {800, top, 8583, 4768}},
      // Tall: scaled to the height.
      {{300, 1200}, portrait, {800, top, 1200 * tallH / 4800, tallH}},
      {{800, 400}, landscape, {800, top, 9600, 4800}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenPrintPrintRect(c.form, c.page, 1200, 1200), c.at) << c.form.width();
  // A form without any size gives an empty rectangle.
  EXPECT_TRUE(ScreenPrintPrintRect({0, 0}, portrait, 1200, 1200).isEmpty());
}

// Fixes the print date and replaces the printer service with a scripted one that prints to a PDF
// in a temporary folder. The destructor's body clears the global form pointer before the members
// go, so it does not outlive the dialog it points to.
class ScreenPrinting : public ::testing::Test {
 protected:
  ScreenPrinting() { SetScreenPrintDate(QDate(2026, 12, 14)); }
  ~ScreenPrinting() override {
    SetScreenPrintDate(QDate());
    ScreenPrintForm = nullptr;
  }
  // The red background makes the form's picture easy to find on the preview page.
  QDialog* Dialog(QSize size) {
    dialog_.setWindowTitle(QStringLiteral("バックアップ"));
    dialog_.setStyleSheet(QStringLiteral("background: red"));
    dialog_.resize(size);
    ShowOffscreen(dialog_);
    return &dialog_;
  }
  // The order of these members matters: the file name is built from the folder, the printer takes
  // the file name, and the scope takes the printer. They are destroyed in reverse.
  TTempDir dir;
  QString pdf = dir.File("screen.pdf");
  TScriptedPrinterService printer{pdf};
  TPrinterServiceScope printerScope{printer};
  TScriptedServices services;

 private:
  QDialog dialog_;
};

TEST_F(ScreenPrinting, WideFormPreviewsAndPrintsLandscape) {
  ScreenPrintForm = Dialog({800, 400});
  // The default answer lets the print go ahead, unlike the {false} used for cancelling below.
  printer.Answer({});
  // A failed ASSERT inside the lambda leaves just the lambda, so this flag is what shows that the
  // preview opened and was the expected form.
  bool previewed = false;
  WhenModal([&](QWidget* w) {
    auto* preview = dynamic_cast<TDraPRVF*>(w);
    ASSERT_NE(preview, nullptr);
    previewed = true;
    EXPECT_EQ(preview->Edit1->text(), QStringLiteral("66％"));
    // The preview shows the page at two thirds: 1017 * 2 / 3 = 678 and 708 * 2 / 3 = 472.
    EXPECT_EQ(preview->Image1->size(), QSize(678, 472));
    EXPECT_FALSE(preview->PagePanel->isVisible());
    EXPECT_EQ(preview->CurrentImage().size(), QSize(1017, 708));
    // The form's own picture, unscaled below the heading.
    EXPECT_EQ(preview->CurrentImage().pixel(60 + 400, ScreenPrintCaptureTop(90) + 200),
              qRgb(255, 0, 0));
    preview->PrintBtn->click();
  });
  PrintScreenImage();
  EXPECT_TRUE(previewed);
  ASSERT_EQ(printer.Dialogs().size(), 1u);
  EXPECT_FALSE(printer.Dialogs()[0].PageNumbers);
  const auto pages = PdfPages(pdf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_GT(pages[0].width(), pages[0].height());
  EXPECT_EQ(printer.Printer().docName(), QStringLiteral("バックアップ画面の印刷"));
}

TEST_F(ScreenPrinting, NarrowFormPrintsPortrait) {
  ScreenPrintForm = Dialog({500, 300});
  printer.Answer({});
  WhenModal([&](QWidget* w) {
    auto* preview = static_cast<TDraPRVF*>(w);
    // The same two thirds as in the landscape test, with width and height exchanged.
    EXPECT_EQ(preview->Image1->size(), QSize(472, 678));
    EXPECT_EQ(preview->CurrentImage().size(), QSize(708, 1017));
    preview->PrintBtn->click();
  });
  PrintScreenImage();
  const auto pages = PdfPages(pdf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_LT(pages[0].width(), pages[0].height());
}

TEST_F(ScreenPrinting, ClosingOrCancellingPrintsNothing) {
  ScreenPrintForm = Dialog({500, 300});
  // Closing the preview ends the run before the printer dialog, so no dialog is recorded.
  WhenModal([](QWidget* w) { static_cast<TDraPRVF*>(w)->SBClose->click(); });
  PrintScreenImage();
  EXPECT_TRUE(printer.Dialogs().empty());

  // Here the preview's print button does open the dialog, but the dialog is cancelled, so the
  // count rises to 1 and no file is written.
  printer.Answer({false});
  WhenModal([](QWidget* w) { static_cast<TDraPRVF*>(w)->PrintBtn->click(); });
  PrintScreenImage();
  EXPECT_EQ(printer.Dialogs().size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(pdf));

  // No modal handler is registered for this call, so it has to return without opening a preview;
  // the count of dialogs stays at 1.
  ScreenPrintForm = nullptr;
  PrintScreenImage();  // nothing to print
  EXPECT_EQ(printer.Dialogs().size(), 1u);
}
