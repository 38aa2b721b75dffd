/*
 * Prints a picture of one form on a single page with a heading and the date, after showing it in a
 * preview. PrintScreenImage grabs the form once and hands the same image, caption and date first
 * to ScreenPrintPage and then, if both dialogs are accepted, to PrintScreenCapture. Both use
 * DrawHeading and start the picture at ScreenPrintCaptureTop, but each scales it by its own rule.
 * ScreenPrintForm must be set beforehand, or nothing happens.
 */
#include "workbench/ScreenPrint.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPrinter>
#include <QWidget>
#include <algorithm>

#include "workbench/DraPrv.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/PrintService.h"
#include "workbench/PrintStatement.h"

namespace tessary {

QWidget* ScreenPrintForm = nullptr;

namespace {

// Stays invalid until SetScreenPrintDate gives a valid date; while it is invalid, the current date
// is printed.
QDate fixedDate;

QString Heading(const QString& caption) {
  return caption + QStringLiteral("画面の印刷");
}

QFont HeadingFont() {
  return JapaneseFont(QStringLiteral("ＭＳ ゴシック"), 10);
}

// Heading and date, the top of each text at its position.
void DrawHeading(QPainter& p, int dpiX, int dpiY, const QString& caption, const QDate& date) {
  p.setFont(HeadingFont());
  p.setBrush(Qt::NoBrush);
  p.setBackgroundMode(Qt::TransparentMode);
  p.setPen(Qt::black);
  // drawText takes the baseline, so the ascent is added to bring the top of the text to the given
  // position.
  const int ascent = QFontMetrics(p.font()).ascent();
  p.drawText(QPoint(DotsToDevice(200, dpiX), DotsToDevice(250, dpiY) + ascent), Heading(caption));
  p.drawText(QPoint(DotsToDevice(200, dpiX), DotsToDevice(100, dpiY) + ascent),
             ScreenPrintDateText(date));
}

}  // namespace

QString ScreenPrintDateText(const QDate& date) {
  static const char16_t* const days[7] = {u"月", u"火", u"水", u"木", u"金", u"土", u"日"};
  // dayOfWeek is 1 for Monday to 7 for Sunday but 0 for an invalid date, which would index before
  // the table; 1 is used for it.
  const int dow = date.isValid() ? date.dayOfWeek() : 1;
  return QStringLiteral("%1/%2/%3(%4)")
      .arg(date.year(), 4, 10, QLatin1Char('0'))
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'))
      .arg(QString::fromUtf16(days[dow - 1]));
}

void SetScreenPrintDate(const QDate& date) {
  fixedDate = date;
}

QSize ScreenPrintPageSize(QSize capture) {
  return capture.width() > kScreenPrintLandscapeWidth ? QSize(1017, 708) : QSize(708, 1017);
}

int ScreenPrintCaptureTop(int dpiY) {
  // The heading's line at the given resolution, measured with the font it is drawn in.
  QImage probe(1, 1, QImage::Format_RGB32);
  // Font metrics follow the probe's resolution, which QImage holds in dots per metre: 300 dpi
  // gives 11811.
  const int dpm = qRound(dpiY / 0.0254);
  probe.setDotsPerMeterX(dpm);
  probe.setDotsPerMeterY(dpm);
  const int headingBottom = DotsToDevice(250, dpiY) + QFontMetrics(HeadingFont(), &probe).height();
  // At 300 dpi a heading 42 pixels high ends at 292, so the picture starts at 312 instead of 300.
  return std::max(DotsToDevice(300, dpiY), headingBottom + DotsToDevice(20, dpiY));
}

QRect ScreenPrintCaptureRect(QSize capture, QSize page) {
  const int left = DotsToDevice(200, kScreenPrintPageDpi);
  const int top = ScreenPrintCaptureTop(kScreenPrintPageDpi);
  // The capture goes below the printed heading, never over it.
  const QSize below(page.width() - left, page.height() - top);
  if (capture.width() <= below.width() && capture.height() <= below.height())
    return {QPoint(left, top), capture};
  if (capture.width() <= page.width() && capture.height() <= page.height()) {
    // It would have fitted the page unscaled: smaller, in its own proportions.
    return {QPoint(left, top), capture.scaled(below - QSize(50, 50), Qt::KeepAspectRatio)};
  }
  // Larger than the page in some direction: stretched over the space below the heading with 50
  // pixels free at the left, right and bottom, without keeping proportions.
  return {50, top, page.width() - 100, page.height() - top - 50};
}

QImage ScreenPrintPage(const QImage& capture, const QString& caption, const QDate& date) {
  QImage page(ScreenPrintPageSize(capture.size()), QImage::Format_RGB32);
  const int dpm = qRound(kScreenPrintPageDpi / 0.0254);
  page.setDotsPerMeterX(dpm);
  page.setDotsPerMeterY(dpm);
  page.fill(Qt::white);
  QPainter p(&page);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(ScreenPrintCaptureRect(capture.size(), page.size()), capture);
  DrawHeading(p, kScreenPrintPageDpi, kScreenPrintPageDpi, caption, date);
  return page;
}

QRect ScreenPrintPrintRect(QSize formSize, QSize pageSize, int dpiX, int dpiY) {
  const int top = ScreenPrintCaptureTop(dpiY);
  const int availW = pageSize.width() - DotsToDevice(250, dpiX);
  const int availH = pageSize.height() - top - DotsToDevice(100, dpiY);
  // Form pixels count as 1/300 inch here: 600 of them are 1200 device pixels at 600 dpi.
  const int w = DotsToDevice(formSize.width(), dpiX);
  const int h = DotsToDevice(formSize.height(), dpiY);
  const QPoint at(DotsToDevice(200, dpiX), top);
  if (w <= 0 || h <= 0 || availW <= 0 || availH <= 0) return {at, QSize(0, 0)};
  if (3 * static_cast<int64_t>(w) <= availW && 3 * static_cast<int64_t>(h) <= availH)
    return {at, QSize(3 * w, 3 * h)};
  // The area's height-to-width ratio against the image's, in integers.
  if (static_cast<int64_t>(availH) * w <= static_cast<int64_t>(h) * availW)
    return {at, QSize(static_cast<int>(static_cast<int64_t>(w) * availH / h), availH)};
  // Width is the limit. With w 1000, h 800 and availW 2000, an availH of 1700 gives 2000 x 1600;
  // an availH of 1500 takes the branch above and gives 1875 x 1500.
  return {at, QSize(availW, static_cast<int>(static_cast<int64_t>(h) * availW / w))};
}

bool PrintScreenCapture(QPrinter& printer, const QImage& capture, QSize formSize,
                        const QString& caption, const QDate& date) {
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // Same width test as ScreenPrintPageSize, so sheet and preview turn the same way. It comes
  // before begin, which starts the job, and before the printer's width and height are read.
  printer.setPageOrientation(capture.width() > kScreenPrintLandscapeWidth ? QPageLayout::Landscape
                                                                          : QPageLayout::Portrait);
  printer.setDocName(Heading(caption));
  const int dpiX = printer.logicalDpiX();
  const int dpiY = printer.logicalDpiY();
  QPainter p;
  if (!p.begin(&printer)) {
    // Override cursors are stacked, so this exit has to pop its own too, and does so before the
    // error is shown.
    QGuiApplication::restoreOverrideCursor();
    ShowError(QStringLiteral("印刷を開始できませんでした。"));
    return false;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(ScreenPrintPrintRect(formSize, QSize(printer.width(), printer.height()), dpiX, dpiY),
              capture);
  DrawHeading(p, dpiX, dpiY, caption, date);
  p.end();
  QGuiApplication::restoreOverrideCursor();
  return true;
}

void PrintScreenImage() {
  QWidget* form = ScreenPrintForm;
  if (!form) return;
  // The form itself, in its own pixels whatever the screen scaling.
  QImage capture = form->grab().toImage();
  // With a screen scaling of 200 percent an 800 x 600 form is grabbed as 1600 x 1200 and brought
  // back to 800 x 600.
  if (capture.size() != form->size())
    capture = capture.scaled(form->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QString caption = form->windowTitle();
  const QSize formSize = form->size();
  const QDate date = fixedDate.isValid() ? fixedDate : QDate::currentDate();

  THeldPages pages({ScreenPrintPage(capture, caption, date)});
  TDraPRVF preview(form);
  const QSize page = pages.PageSize();
  preview.SetPreview(&pages, QSize(page.width() / 3, page.height() / 3),
                     QSize(page.width() * 2 / 3, page.height() * 2 / 3), QStringLiteral("66％"));
  if (preview.exec() != QDialog::Accepted) return;
  IPrinterService& service = Printing();
  TPrintDialogPages range;
  service.Printer().setDocName(Heading(caption));
  if (!service.ExecPrintDialog(range, form)) return;
  PrintScreenCapture(service.Printer(), capture, formSize, caption, date);
}

}  // namespace tessary
