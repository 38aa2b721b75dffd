#pragma once
// The screen print: a picture of a dialog with a heading naming it and the date, previewed on
// one page and printed on request. The shell's Ctrl+P entry sets ScreenPrintForm to the dialog,
// calls PrintScreenImage and clears it again.
#include <QDate>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

class QPainter;
class QPrinter;
class QWidget;

namespace tessary {

// The form whose picture is printed (not owned); null when none.
extern QWidget* ScreenPrintForm;

// Pictures ScreenPrintForm (the form itself, not the screen under it), previews it and prints it
// when the user asks; nothing without a form.
void PrintScreenImage();

// "yyyy/mm/dd(曜)" with the Japanese short weekday name, whatever the machine's locale.
QString ScreenPrintDateText(const QDate& date);
// The date printed on the page; an invalid date (the default) means today.
void SetScreenPrintDate(const QDate& date);

// A capture wider than this many pixels is laid out landscape.
inline constexpr int kScreenPrintLandscapeWidth = 640;
inline constexpr int kScreenPrintPageDpi = 90;

// The preview's page image: 1017 x 708 (landscape) or 708 x 1017 pixels at 90 dots per inch.
QSize ScreenPrintPageSize(QSize capture);
// Top of the capture at a resolution: below the heading's line (drawn from 250/300 inch), at
// 300/300 inch or lower.
int ScreenPrintCaptureTop(int dpiY);
// Where the capture goes on the page image, below the heading: unscaled at x = 200/300 inch when
// it fits there, else scaled down in its proportions when it fits the page, else stretched to the
// page less 50 pixels at the sides and the bottom.
QRect ScreenPrintCaptureRect(QSize capture, QSize page);
// The page image with the capture, the heading (caption + "画面の印刷") and the date.
QImage ScreenPrintPage(const QImage& capture, const QString& caption, const QDate& date);
// Where the capture goes on the printed page: three times the form's size taken in 1/300 inch
// when that fits the page less 250 units across and the heading and 100 units down, else scaled
// to fit keeping its proportions; top left at (200, ScreenPrintCaptureTop).
QRect ScreenPrintPrintRect(QSize formSize, QSize pageSize, int dpiX, int dpiY);
// Prints the capture with its heading and date under the job title caption + "画面の印刷";
// false (after an error message) when the printer cannot start the job.
bool PrintScreenCapture(QPrinter& printer, const QImage& capture, QSize formSize,
                        const QString& caption, const QDate& date);

}  // namespace tessary
