/*
 * Drives the print preview form offscreen over synthetic pages whose pixels encode page and
 * position, so the pixmap on show reveals which page and which part of it is displayed. Each test
 * builds a TPreviewFixture, acts through key presses, clicks or the form's mouse handlers, and
 * then reads the public widgets. Expected sizes are fractions of the 944 by 1356 page, such as 708
 * by 1017 at three quarters.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "workbench/DraPrv.h"
#include "workbench/DraPrv2.h"
#include "workbench/tests/FormHarness.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// A statement-sized page whose pixels tell where they are: page number in blue, x in red,
// y in green.
QImage NumberedPage(int page) {
  QImage img(944, 1356, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    // Red and green wrap every 256 pixels, so pixel (300, 10) of page 2 is (44, 10, 120). Blue
    // holds up to page 4; page 5 would give 300 and overflow the channel.
    for (int x = 0; x < img.width(); ++x) line[x] = qRgb(x % 256, y % 256, page * 60);
  }
  return img;
}

THeldPages Pages(int count) {
  std::vector<QImage> pages;
  for (int p = 1; p <= count; ++p) pages.push_back(NumberedPage(p));
  return THeldPages(std::move(pages));
}

// The form receives the address of pages, so pages is declared first and is destroyed after the
// form.
struct TPreviewFixture {
  explicit TPreviewFixture(int count) : pages(Pages(count)) {
    // 236 by 339 is a quarter of the page and equals what one zoom click adds or takes away; 472
    // by 678 is the half-size start that the label names.
    form.SetPreview(&pages, QSize(236, 339), QSize(472, 678), QStringLiteral("50％"));
    ShowOffscreen(form);
  }
  THeldPages pages;
  TDraPRVF form;
};

// Blue is the same all over a page, so the centre pixel gives the number at whatever zoom: 120 /
// 60 is page 2.
int PageShown(const TDraPRVF& form) {
  const QImage shown = form.Image1->pixmap().toImage();
  return qBlue(shown.pixel(shown.width() / 2, shown.height() / 2)) / 60;
}

}  // namespace

TEST(Preview, PagePanelOnlyForSeveralPages) {
  TPreviewFixture one(1);
  EXPECT_FALSE(one.form.PagePanel->isVisible());
  EXPECT_FALSE(one.form.PagePanel->isEnabled());
  EXPECT_EQ(one.form.windowTitle(), QStringLiteral("印刷プレビュー"));

  TPreviewFixture three(3);
  EXPECT_TRUE(three.form.PagePanel->isVisible());
  EXPECT_EQ(three.form.SpinEdit1->minimum(), 1);
  EXPECT_EQ(three.form.SpinEdit1->maximum(), 3);
  EXPECT_EQ(three.form.SpinEdit1->value(), 1);
  EXPECT_EQ(three.form.TotalEdit->text(), QStringLiteral("3"));
  // Shown again (after a cancelled print dialog) the panel keeps the page chosen.
  three.form.SpinEdit1->setValue(3);
  three.form.hide();
  ShowOffscreen(three.form);
  EXPECT_EQ(three.form.SpinEdit1->value(), 3);
  // CurrentPage() counts from 0 while the spin box counts from 1.
  EXPECT_EQ(three.form.CurrentPage(), 2);
}

TEST(Preview, ZoomStepsFromFiftyPercent) {
  TPreviewFixture f(1);
  TDraPRVF& form = f.form;
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("50％"));
  EXPECT_EQ(form.Image1->pixmap().size(), QSize(472, 678));
  Click(form, "UpBtn");
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("75％"));
  EXPECT_EQ(form.Image1->size(), QSize(708, 1017));
  EXPECT_EQ(form.Image1->pixmap().size(), QSize(708, 1017));
  EXPECT_TRUE(form.UpBtn->isEnabled());
  // The magnifier goes on at 75％ so that the step to 100％ can show it being switched off and its
  // button disabled.
  Click(form, "GlassBtn");
  EXPECT_TRUE(form.MagnifierMode());
  Click(form, "UpBtn");
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("100％"));
  EXPECT_FALSE(form.UpBtn->isEnabled());
  EXPECT_FALSE(form.GlassBtn->isEnabled());
  EXPECT_FALSE(form.MagnifierMode());
  EXPECT_TRUE(form.DownBtn->isEnabled());
  Click(form, "DownBtn");
  Click(form, "DownBtn");
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("50％"));
  EXPECT_TRUE(form.DownBtn->isEnabled());
  Click(form, "DownBtn");
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("25％"));
  EXPECT_FALSE(form.DownBtn->isEnabled());
  EXPECT_TRUE(form.UpBtn->isEnabled());
  EXPECT_TRUE(form.GlassBtn->isEnabled());
  Click(form, "NormalBtn");
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("100％"));
  EXPECT_EQ(form.Image1->size(), QSize(944, 1356));
  EXPECT_FALSE(form.UpBtn->isEnabled());
  EXPECT_TRUE(form.DownBtn->isEnabled());
}

TEST(Preview, ThePageChosenIsTheOneZoomed) {
  TPreviewFixture f(3);
  TDraPRVF& form = f.form;
  EXPECT_EQ(PageShown(form), 1);
  Key(form.SpinEdit1, Qt::Key_Up);
  EXPECT_EQ(form.SpinEdit1->value(), 2);
  EXPECT_EQ(PageShown(form), 2);
  Click(form, "UpBtn");
  EXPECT_EQ(form.Image1->size(), QSize(708, 1017));
  EXPECT_EQ(PageShown(form), 2);
  Click(form, "NormalBtn");
  EXPECT_EQ(form.CurrentPage(), 1);
  // At full size the page is unscaled, so the whole image can be compared, not just the blue
  // value.
  EXPECT_TRUE(form.Image1->pixmap().toImage() == NumberedPage(2));
  // The page number is chosen with the arrows, never typed.
  EXPECT_TRUE(form.SpinEdit1->findChild<QLineEdit*>()->isReadOnly());
}

TEST(Preview, MagnifierStaysInsideThePage) {
  TPreviewFixture f(2);
  TDraPRVF& form = f.form;
  Key(form.SpinEdit1, Qt::Key_Up);
  form.Image1MouseDown({100, 100});  // magnifier mode is off
  EXPECT_EQ(form.Magnifier(), nullptr);
  Click(form, "GlassBtn");
  ASSERT_TRUE(form.MagnifierMode());

  // Near the right edge: the page's last columns, never beyond.
  QTest::mousePress(form.Image1, Qt::LeftButton, {}, QPoint(471, 339));
  ASSERT_NE(form.Magnifier(), nullptr);
  EXPECT_TRUE(form.Magnifier()->isVisible());
  EXPECT_EQ(form.Magnifier()->windowTitle(), QStringLiteral("拡大表示"));
  const QSize area = form.Magnifier()->AreaSize();
  EXPECT_EQ(area, QSize(226, 130));
  const QImage shown = form.Magnifier()->Image2->pixmap().toImage();
  // At half size x 471 is page column 942; centring 226 columns there would start at 829, so the
  // area is pulled back to 944 - 226 = 718. The top row, 339 * 2 - 65 = 613, needs no correction.
  EXPECT_TRUE(shown == NumberedPage(2).copy(944 - 226, 678 - 65, 226, 130));

  // Each point is doubled, moved up and left by half the area, then clamped: {5, 670} becomes (10,
  // 1340), then (-103, 1275), and ends at (0, 1226).
  struct {
    QPoint at;
    QRect area;
  } cases[] = {
      {{0, 0}, {0, 0, 226, 130}},
      {{236, 339}, {472 - 113, 678 - 65, 226, 130}},
      {{471, 677}, {944 - 226, 1356 - 130, 226, 130}},
      {{5, 670}, {0, 1356 - 130, 226, 130}},
  };
  for (const auto& c : cases) EXPECT_EQ(form.MagnifiedArea(c.at), c.area) << c.at.x();

  // Moving follows the mouse; switching the mode off closes the window.
  form.Image1MouseMove({0, 0});
  EXPECT_TRUE(form.Magnifier()->Image2->pixmap().toImage() == NumberedPage(2).copy(0, 0, 226, 130));
  Click(form, "GlassBtn");
  EXPECT_FALSE(form.MagnifierMode());
  // The window object outlives the mode: it is hidden, not deleted.
  EXPECT_FALSE(form.Magnifier()->isVisible());
}

TEST(Preview, CtrlShiftSCopiesThePageToTheClipboard) {
  TScriptedServices services;
  TPreviewFixture f(2);
  TDraPRVF& form = f.form;
  Key(form.SpinEdit1, Qt::Key_Up);
  // Emptied first, so an image left from elsewhere cannot satisfy the check.
  QGuiApplication::clipboard()->clear();
  Key(form.SpinEdit1, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  // The form shows half size here, yet the clipboard gets the full-size page.
  EXPECT_TRUE(QGuiApplication::clipboard()->image() == NumberedPage(2));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("貼り付け完了！！"));
}

TEST(Preview, EnterIsSwallowedAndTheButtonsEndTheDialog) {
  TPreviewFixture f(1);
  TDraPRVF& form = f.form;
  FocusOn(form.PrintBtn);
  Key(form.PrintBtn, Qt::Key_Return);
  Key(&form, Qt::Key_Enter);
  EXPECT_TRUE(form.isVisible());
  // 0 is also QDialog::Rejected, so the visibility check above is what proves the form did not
  // close.
  EXPECT_EQ(form.result(), 0);
  Click(form, "PrintBtn");
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Accepted);
  ShowOffscreen(form);
  Click(form, "SBClose");
  EXPECT_EQ(form.result(), QDialog::Rejected);
}
