/*
 * Turns a calculation grid into numbered statement pages, for a QPrinter or for preview images.
 * Positions are given in dots of 1/300 inch, and TPrintCanvas converts them to device pixels.
 * PrintStatement shows the print dialog, with or without a preview before it, and passes the
 * chosen page range on. DrawStatementRows does the paging for both outputs: it draws through a
 * TStatementTarget, which supplies the canvas and moves to the next page. The grid is borrowed
 * from the form by pointer, so form and grid must stay alive and unchanged until printing or
 * preview ends.
 */
#include "workbench/PrintStatement.h"

#include <QApplication>
#include <QBitmap>
#include <QBrush>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <cmath>

#include "workbench/Dravo50A.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/NumEdit.h"
#include "workbench/PrintService.h"
#include "workbench/core/Formats.h"
#include "workbench/core/HistoryGrid.h"

namespace tessary {

// ---- Print helpers ----

int DotsToDevice(int dots, int dpi) {
  // dots * dpi / 300 to the nearest integer, ties to even, in exact integer arithmetic.
  const int64_t n = static_cast<int64_t>(dots) * dpi;
  int64_t q = n / 300;
  int64_t r = n % 300;
  // C++ division truncates toward zero, so a negative remainder is moved into 0..299 to make q the
  // floor. For n = -450, q = -1 and r = -150 become q = -2 and r = 150.
  if (r < 0) {
    r += 300;
    --q;
  }
  // A tie moves up only from an odd quotient: 1 dot at 150 dpi (0.5) gives 0, while 3 dots (1.5)
  // give 2.
  if (2 * r > 300 || (2 * r == 300 && (q & 1) != 0)) ++q;
  return static_cast<int>(q);
}

// Drops the fraction instead of rounding; pen widths use it. At 150 dpi, 5 dots become 2 pixels, 3
// become 1, and 1 becomes 0.
int DotsToDeviceTrunc(int dots, int dpi) {
  return static_cast<int>(static_cast<int64_t>(dots) * dpi / 300);
}

TPrintCanvas::TPrintCanvas(QPainter& painter, int dpiX, int dpiY)
    : painter_(painter), dpiX_(dpiX), dpiY_(dpiY) {}

// Each edge is converted on its own, not as a position plus a size, so rectangles sharing an edge
// in dots also share it in pixels.
TRectL TPrintCanvas::RectangleDots(const TRectL& r) const {
  return {DotsToDeviceX(r.Left), DotsToDeviceY(r.Top), DotsToDeviceX(r.Right),
          DotsToDeviceY(r.Bottom)};
}

namespace {

// Draws with the top of the text cell at y, as the original canvas's text output did.
void TextAt(QPainter& p, double x, int y, const QString& text) {
  // drawText expects the baseline, so the ascent is added to the top of the cell.
  p.drawText(QPointF(x, y + QFontMetrics(p.font()).ascent()), text);
}

// The characters of a text; a surrogate pair is one character.
std::vector<QString> Characters(const QString& text) {
  std::vector<QString> out;
  for (int i = 0; i < text.size(); ++i) {
    // A surrogate without its partner falls to the other branch and counts as one character.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out.push_back(text.mid(i, 2));
      ++i;
    } else {
      out.push_back(QString(text[i]));
    }
  }
  return out;
}

// Alignment 0 centres, 1 goes left, 2 goes right. For left 100, right 300, margin 10 and a text 60
// wide, spare is 140 and x is 180, 110 or 230. The margin shifts centred text too, so the centring
// calls here pass 0.
int AlignedX(int left, int right, int margin, int alignment, int textWidth) {
  const int spare = (right - left) - textWidth;
  switch (alignment) {
    case 0:
      return left + margin + spare / 2;
    case 1:
      return left + margin;
    case 2:
      return left + spare - margin;
    default:
      return left;
  }
}

}  // namespace

// Puts the first character at left and ends the last one at right, with equal gaps between. Three
// characters 20 wide between 0 and 100 get a gap of 20 and start at 0, 40 and 80.
void TPrintCanvas::TextOutSpread(int left, int right, const QString& text, int y) {
  const std::vector<QString> chars = Characters(text);
  if (chars.empty()) return;
  const QFontMetrics fm(painter_.font());
  // A single character has no gap to stretch, and the division below would be by zero, so it is
  // centred instead.
  if (chars.size() == 1) {
    const int w = fm.horizontalAdvance(chars[0]);
    TextAt(painter_, left + ((right - left) - w) / 2, y, chars[0]);
    return;
  }
  double total = 0;
  std::vector<int> widths;
  for (const QString& c : chars) {
    widths.push_back(fm.horizontalAdvance(c));
    total += widths.back();
  }
  // The gap is negative when the text is wider than the space; the characters then overlap but
  // still end at right.
  const double gap = ((right - left) - total) / static_cast<double>(chars.size() - 1);
  double x = left;
  for (size_t i = 0; i < chars.size(); ++i) {
    // Only the drawn position is rounded; x keeps its fraction so that rounding errors do not add
    // up along the text.
    TextAt(painter_, static_cast<double>(std::lround(x)), y, chars[i]);
    x += widths[i] + gap;
  }
}

// Returns true when it has set a smaller font on the painter. That font stays set, so the caller
// must restore it or set its own before drawing other text.
bool TPrintCanvas::ShrinkFontToFit(const QString& text, int width) {
  QPainter& p = painter_;
  const int textWidth = QFontMetrics(p.font()).horizontalAdvance(text);
  if (text.isEmpty() || textWidth <= width) return false;
  QFont font = p.font();
  // pointSize() is -1 for a font sized in pixels; 10 points are assumed then.
  const int size = font.pointSize() > 0 ? font.pointSize() : 10;
  // Scales the size by the ratio of the widths, rounded down: 10 points for a text 300 wide in a
  // space of 200 gives 6. The result is at least 1 point, so a very long text may still be too
  // wide.
  const int64_t shrunk = static_cast<int64_t>(size) * std::max(width, 1) / std::max(textWidth, 1);
  font.setPointSize(static_cast<int>(std::max<int64_t>(1, shrunk)));
  p.setFont(font);
  return true;
}

void TPrintCanvas::TextInRect(const TRectL& rect, const QString& text, int margin, int alignment) {
  QPainter& p = painter_;
  p.save();
  // Text that does not fit even after shrinking is cut at the rectangle; save and restore confine
  // this clip to the one call.
  p.setClipRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), Qt::IntersectClip);
  const QFontMetrics fm(p.font());
  const int width = fm.horizontalAdvance(text);
  const int marginPx = DotsToDeviceX(margin);
  const int pad = DotsToDeviceX(kTextPad);
  const int left = rect.Left + std::max(marginPx, pad);
  const int right = rect.Right - pad;
  // A text exactly as wide as the space also comes here; its font stays as it is and the spread
  // gap is 0.
  if (!text.isEmpty() && width >= right - left) {
    // Too wide: a smaller font, spread over the rectangle within its rules.
    ShrinkFontToFit(text, right - left);
    // Measured again, because the height centred here must be that of the possibly smaller font.
    const int y = rect.Top + (rect.Height() - QFontMetrics(p.font()).height()) / 2;
    TextOutSpread(left, right, text, y);
  } else {
    const int y = rect.Top + (rect.Height() - fm.height()) / 2;
    TextAt(p, AlignedX(rect.Left, rect.Right, marginPx, alignment, width), y, text);
  }
  p.restore();  // the font size too
}

// Unlike TextInRect this neither clips nor shrinks: a text that is too wide starts at left,
// without the margin, and runs past right. Callers fit the font first.
void TPrintCanvas::TextOutAligned(int left, int right, int margin, int alignment,
                                  const QString& text, int y) {
  const int width = QFontMetrics(painter_.font()).horizontalAdvance(text);
  const int x =
      width > right - left ? left : AlignedX(left, right, DotsToDeviceX(margin), alignment, width);
  TextAt(painter_, x, y, text);
}

// The end points and penWidth are in device pixels, while the dash pattern is in dots. Style 1
// gives long dashes, 2 to 4 short ones, and other values a solid line.
void TPrintCanvas::LineStyled(QPoint from, QPoint to, int penWidth, int style) {
  // A line without length would make the steps below divide by zero.
  if (from == to) return;
  QPainter& p = painter_;
  const QPen saved = p.pen();
  // Flat caps keep a dash at its own length; other caps would reach into the gaps.
  QPen pen(saved.color(), penWidth, Qt::SolidLine, Qt::FlatCap);
  p.setPen(pen);
  const double dx = to.x() - from.x();
  const double dy = to.y() - from.y();
  const double length = std::hypot(dx, dy);
  int dashDots = 0, gapDots = 0;
  if (style == 1) {
    dashDots = 44;
    gapDots = 16;
  } else if (style >= 2 && style <= 4) {
    dashDots = 8;
    gapDots = 8;
  }
  // One step per axis along the line's direction, each truncated to whole pixels.
  auto step = [&](int dots) {
    // At 150 dpi a dash of 8 dots on a line running left is the step (-4, 0); at 30 dpi it
    // truncates to (0, 0).
    return QPoint(static_cast<int>(dots * (dx / length) * dpiX_ / 300.0),
                  static_cast<int>(dots * (dy / length) * dpiY_ / 300.0));
  };
  const QPoint dash = step(dashDots);
  const QPoint gap = step(gapDots);
  // Length of a step measured along the line. It is positive for a step forward in whichever
  // direction the line runs, so -4 on a leftward line counts as 4.
  auto along = [&](QPoint v) { return (v.x() * dx + v.y() * dy) / length; };
  // The stride has to be positive, or the loop below would never reach the end of the line.
  if (dashDots == 0 || along(dash) <= 0 || along(dash + gap) <= 0) {
    // Solid, and also when the resolution is too low for a dash of a whole pixel.
    p.drawLine(from, to);
  } else {
    QPoint at = from;
    double done = 0;
    const double stride = along(dash + gap);
    while (done < length) {
      // The last dash ends at the end point, taking up what is left of the pattern.
      if (done + stride >= length) {
        // With a stride of 8 and a length of 22, dashes start at 0 and 8, and the last one runs
        // from 16 to 22.
        p.drawLine(at, to);
        break;
      }
      p.drawLine(at, at + dash);
      at += dash + gap;
      done += stride;
    }
  }
  p.setPen(saved);
}

// ---- The statement ----

TStatementLayout StatementLayout(const TStatementData& data) {
  TStatementLayout l;
  l.HasStartDate = data.StartDate != 0;
  l.HasRemark = !data.Remark.isEmpty();
  // Each extra line of the upper box takes 80 dots and moves the table down, which costs rows.
  // With neither a start date nor a remark, the defaults of TStatementLayout stay.
  if (l.HasStartDate && l.HasRemark) {
    l.TableTop = 500;
    l.FirstRowLine = 580;
    l.RowsPerPage = 45;
  } else if (l.HasStartDate || l.HasRemark) {
    l.TableTop = 420;
    l.FirstRowLine = 500;
    l.RowsPerPage = 46;
  }
  return l;
}

// Row 0 holds the headings, so counting starts at 1 and stops at the first row with an empty date;
// rows after such a gap are not printed. Without a grid the count is 0, which keeps DrawRow from
// being called with a null Grid.
int StatementRowCount(const TStatementData& data) {
  if (!data.Grid) return 0;
  int rows = 0;
  for (int r = 1; r < data.Grid->RowCount() && !data.Grid->Cell(ColDate, r).empty(); ++r) ++rows;
  return rows;
}

int StatementPageCount(const TStatementData& data) {
  const int perPage = StatementLayout(data).RowsPerPage;
  // Rounds up: with 45 rows per page, 45 rows need one page and 46 need two. No rows still make
  // one page.
  return std::max(1, (StatementRowCount(data) + perPage - 1) / perPage);
}

namespace {

QFont Mincho(int points) {
  return JapaneseFont(QStringLiteral("ＭＳ 明朝"), points);
}
QFont Gothic(int points) {
  return JapaneseFont(QStringLiteral("ＭＳ ゴシック"), points);
}

// 8 x 8 pattern, rows 77 DD FF FF 77 DD FF FF, most significant bit leftmost: a clear bit is
// drawn in the text colour, a set bit in the background colour.
const QBrush& ShadingBrush() {
  static const QBrush brush = [] {
    static const unsigned char rows[8] = {0x77, 0xDD, 0xFF, 0xFF, 0x77, 0xDD, 0xFF, 0xFF};
    QImage pattern(8, 8, QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        pattern.setPixel(x, y, (rows[y] >> (7 - x)) & 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    return QBrush(pattern);
  }();
  return brush;
}

// Below 300 dpi a width of 1 dot truncates to 0, which Qt draws as a line one pixel wide. The
// square caps extend line ends by half the width, so that they meet the lines they touch.
void SetPenWidth(TPrintCanvas& c, int dots) {
  QPen pen(Qt::black, c.DotsToDeviceXTrunc(dots), Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
  c.Canvas().setPen(pen);
}

void Shade(TPrintCanvas& c, const TRectL& dots) {
  const TRectL r = c.RectangleDots(dots);
  c.Canvas().fillRect(QRect(r.Left, r.Top, r.Width(), r.Height()), ShadingBrush());
}

// Fills with the painter's current brush, so the brush must be empty or the box would cover
// shading already drawn.
void RoundBox(TPrintCanvas& c, const TRectL& dots) {
  const TRectL r = c.RectangleDots(dots);
  const double rx = c.DotsToDeviceX(10) / 2.0;
  const double ry = c.DotsToDeviceY(10) / 2.0;
  c.Canvas().drawRoundedRect(QRectF(r.Left, r.Top, r.Width(), r.Height()), rx, ry);
}

void LineDots(TPrintCanvas& c, int x1, int y1, int x2, int y2) {
  c.Canvas().drawLine(QPoint(c.DotsToDeviceX(x1), c.DotsToDeviceY(y1)),
                      QPoint(c.DotsToDeviceX(x2), c.DotsToDeviceY(y2)));
}

void Text(TPrintCanvas& c, const TRectL& dots, const QString& text, int margin, int alignment) {
  c.TextInRect(c.RectangleDots(dots), text, margin, alignment);
}

// The column loop reads kStatementColumns up to index 11, the right edge of the last column.
void DrawRow(const TStatementData& data, TPrintCanvas& c, const TStatementLayout& l, int gridRow,
             int rowOnPage) {
  // Set for every row, because DrawStatementPage leaves its heading font on the painter.
  c.Canvas().setFont(Mincho(10));
  const int top = l.FirstRowLine + kStatementRowHeight * rowOnPage;
  for (int col = 0; col < 11; ++col) {
    const QString text = QString::fromStdString(data.Grid->Cell(col, gridRow));
    // Date, days and rate are centred; the other columns are right-aligned, 10 dots from their
    // right edge.
    const bool centred = col == ColDate || col == ColDays || col == ColRate;
    Text(c, {kStatementColumns[col], top, kStatementColumns[col + 1], top + kStatementRowHeight},
         text, centred ? 0 : 10, centred ? 0 : 2);
  }
}

}  // namespace

// Draws everything on a page except its data rows, which DrawRow adds on top. It sets the brush,
// pens and fonts it needs itself, so it does not depend on what the previous page left behind.
void DrawStatementPage(const TStatementData& data, TPrintCanvas& c, int pageNumber) {
  const TStatementLayout l = StatementLayout(data);
  const int T = l.TableTop;
  QPainter& p = c.Canvas();
  p.setBrush(Qt::NoBrush);
  p.setBackgroundMode(Qt::TransparentMode);
  SetPenWidth(c, 1);

  p.setFont(Gothic(16));
  Text(c, {600, 100, 1800, 200}, QStringLiteral("計　算　書"), 0, 0);
  p.setFont(Mincho(10));
  Text(c, {1600, 160, 2300, 220}, QStringLiteral("Page. ") + QString::number(pageNumber), 10, 2);
  Text(c, {200, 160, 1200, 220}, QStringLiteral("（利息制限法所定の制限金利で計算）"), 0, 1);

  // Shading comes first, because its fill is opaque and would hide frames, rules and text drawn
  // before it.
  Shade(c, {200, T, 2300, T + 80});
  Shade(c, {200, 220, 450, 300});
  Shade(c, {1450, 220, 1650, 300});

  SetPenWidth(c, 5);
  RoundBox(c, {200, 220, 2300, 300});
  SetPenWidth(c, 1);
  for (int x : {450, 1450, 1650}) LineDots(c, x, 220, x, 300);
  p.setFont(Gothic(12));
  Text(c, {200, 220, 450, 300}, QStringLiteral("債権者名"), 0, 0);
  Text(c, {1450, 220, 1650, 300}, QStringLiteral("債務者"), 0, 0);
  Text(c, {480, 220, 1430, 300}, data.CreditorName, 0, 1);
  Text(c, {1650, 220, 2300, 300}, data.DebtorName, 30, 1);

  if (l.HasStartDate || l.HasRemark) {
    if (l.HasStartDate) {
      Shade(c, {200, 320, 540, 400});
      Shade(c, {980, 320, 1400, 400});
    }
    SetPenWidth(c, 5);
    // The box ends 20 dots above the table: at 400 for one line, where T is 420, and at 480 for
    // two, where T is 500.
    RoundBox(c, {200, 320, 2300, T - 20});
    SetPenWidth(c, 3);
    p.setFont(Gothic(10));
    if (l.HasStartDate) {
      for (int x : {540, 980, 1400, 1800}) LineDots(c, x, 320, x, 400);
      Text(c, {200, 320, 540, 400}, QStringLiteral("計算開始年月日"), 0, 0);
      Text(c, {540, 320, 980, 400}, data.StartDateText, 0, 0);
      Text(c, {980, 320, 1400, 400}, QStringLiteral("計算開始時点の残高"), 0, 0);
      Text(c, {1400, 320, 1800, 400},
           QString::fromStdString(FormatThousands(data.OpeningBalance)) + QStringLiteral("円"), 20,
           2);
    }
    // With a start date the remark goes on the second line, below a rule; alone it takes the
    // first.
    if (l.HasStartDate && l.HasRemark) {
      LineDots(c, 200, 400, 2300, 400);
      Text(c, {230, 400, 2270, 480}, data.Remark, 0, 1);
    } else if (l.HasRemark) {
      Text(c, {230, 320, 2270, 400}, data.Remark, 0, 1);
    }
  }

  SetPenWidth(c, 5);
  RoundBox(c, {200, T, 2300, kStatementTableBottom});

  // Headings are fitted between their rules: a heading wider than its column with the font in
  // use gets a smaller size rather than running into the rules or the frame.
  const int headingY = c.DotsToDeviceY(T + 20);
  const int pad = c.DotsToDeviceX(kTextPad);
  for (int col = 0; col < 11; ++col) {
    const QString heading = data.Grid ? QString::fromStdString(data.Grid->Cell(col, 0)) : QString();
    const int left = c.DotsToDeviceX(kStatementColumns[col]);
    const int right = c.DotsToDeviceX(kStatementColumns[col + 1]);
    // Set again for each column, since a heading that had to shrink leaves its small font on the
    // painter.
    p.setFont(Gothic(col < 10 ? 10 : 9));
    c.ShrinkFontToFit(heading, right - left - 2 * pad);
    if (col < 10)
      c.TextOutAligned(left, right, 0, 0, heading, headingY);
    else
      c.TextOutSpread(left + pad, right - pad, heading, headingY);
  }
  SetPenWidth(c, 1);
  for (int col = 1; col < 11; ++col)
    LineDots(c, kStatementColumns[col], T, kStatementColumns[col], kStatementTableBottom);

  // The line for k = 0 separates headings from rows; it and every fifth one after it are solid,
  // the others dashed. They are drawn for the whole page even when fewer rows follow.
  for (int k = 0; k < l.RowsPerPage; ++k) {
    const int y = c.DotsToDeviceY(l.FirstRowLine + kStatementRowHeight * k);
    c.LineStyled(QPoint(c.DotsToDeviceX(2300), y), QPoint(c.DotsToDeviceX(200), y),
                 c.DotsToDeviceXTrunc(3), k % 5 == 0 ? 0 : 2);
  }
}

// Draws the pages fromPage..toPage, counted from 1, and returns how many were drawn. The target
// must already have its first page open; NextPage is called only between two drawn pages.
int DrawStatementRows(const TStatementData& data, TStatementTarget& target, int fromPage,
                      int toPage) {
  const TStatementLayout l = StatementLayout(data);
  const int rows = StatementRowCount(data);
  auto inRange = [&](int page) { return page >= fromPage && page <= toPage; };
  int page = 1;
  int rowOnPage = 0;
  int drawn = 0;
  for (int r = 1; r <= rows; ++r) {
    // Checked before a row is placed, not after, so a last page that is exactly full is not
    // followed by an empty one.
    if (rowOnPage == l.RowsPerPage) {
      // Pages before the range are only counted. Calling NextPage for them would put blank pages
      // in front.
      if (inRange(page)) {
        if (page == toPage) break;  // the range is done; later rows are not drawn
        target.NextPage();
      }
      ++page;
      rowOnPage = 0;
    }
    // Reached when the range is empty: for 3..2 the loop stops on arriving at page 3, with nothing
    // drawn.
    if (page > toPage) break;
    if (inRange(page)) {
      // The first row of a page brings the form with it, so a page is started only when there is a
      // row for it.
      if (rowOnPage == 0) {
        DrawStatementPage(data, target.Canvas(), page);
        ++drawn;
      }
      DrawRow(data, target.Canvas(), l, r, rowOnPage);
    }
    ++rowOnPage;
  }
  // A statement without rows still gets its one page with names and headings.
  if (rows == 0 && inRange(1)) {
    DrawStatementPage(data, target.Canvas(), 1);
    drawn = 1;
  }
  return drawn;
}

// ---- Targets ----

TPageImageTarget::TPageImageTarget(QSize pageSize, int dpi) : size_(pageSize), dpi_(dpi) {
  Begin();
}

// The painter must be ended while the image it draws on still exists; after Finish there is none
// left to end.
TPageImageTarget::~TPageImageTarget() {
  if (painter_) painter_->end();
}

void TPageImageTarget::Begin() {
  current_ = QImage(size_, QImage::Format_RGB32);
  // Converts dots per inch to dots per metre, so 150 dpi becomes 5906. It has to be set before the
  // painter starts, because font sizes in points are scaled by the image's resolution.
  const int dpm = qRound(dpi_ / 0.0254);
  current_.setDotsPerMeterX(dpm);
  current_.setDotsPerMeterY(dpm);
  current_.fill(Qt::white);
  painter_ = std::make_unique<QPainter>(&current_);
  canvas_ = std::make_unique<TPrintCanvas>(*painter_, dpi_, dpi_);
}

void TPageImageTarget::NextPage() {
  // The painter draws into current_, so it must end before the image is moved away.
  painter_->end();
  pages_.push_back(std::move(current_));
  Begin();
}

// Closes the open page and hands over all pages, including one on which nothing was drawn. The
// canvas is gone afterwards, so drawing must be finished.
std::vector<QImage> TPageImageTarget::Finish() {
  if (painter_) {
    painter_->end();
    painter_.reset();
    canvas_.reset();
    pages_.push_back(std::move(current_));
  }
  return std::move(pages_);
}

namespace {

// Borrows the printer and painter, which must outlive it. Starting the painter opens the first
// page, so NextPage is needed only from the second on.
class TPrinterTarget : public TStatementTarget {
 public:
  TPrinterTarget(QPrinter& printer, QPainter& painter, int dpiX, int dpiY)
      : printer_(printer), canvas_(painter, dpiX, dpiY) {}
  TPrintCanvas& Canvas() override { return canvas_; }
  void NextPage() override { printer_.newPage(); }

 private:
  QPrinter& printer_;
  TPrintCanvas canvas_;
};

// Resolution from the page's pixels and millimetres, as the printer reports them.
int PrinterDpi(int pixels, int millimetres, int fallback) {
  if (pixels <= 0 || millimetres <= 0) return fallback;
  // An inch is 25.4 mm, hence 254 over tenths of a millimetre. 4960 pixels on 210 mm give 599, as
  // the fraction is dropped.
  return static_cast<int>(static_cast<int64_t>(pixels) * 254 / (millimetres * 10));
}

// Override cursors form a stack, so each set needs one restore; the destructor does it on every
// way out of the scope.
class TWaitCursor {
 public:
  TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
};

}  // namespace

std::vector<QImage> RenderStatementPages(const TStatementData& data) {
  TPageImageTarget target({kStatementPageWidth, kStatementPageHeight}, kStatementPreviewDpi);
  DrawStatementRows(data, target, 1, StatementPageCount(data));
  return target.Finish();
}

// The page count is taken once here. A keep of 0 or less is raised to 1, so that the page just
// drawn stays in the cache.
TStatementPreviewPages::TStatementPreviewPages(const TStatementData& data, int keep)
    : data_(data), count_(StatementPageCount(data)), keep_(std::max(1, keep)) {}

// Takes an index from 0 and returns a null image outside the range. The cache holds the most
// recently used page at the front, so trimming at the back drops the one unused for longest.
QImage TStatementPreviewPages::Page(int index) {
  if (index < 0 || index >= count_) return {};
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == index) {
      // Copied before the erase, which destroys the entry the iterator points to.
      auto hit = *it;
      cache_.erase(it);
      cache_.push_front(hit);
      return hit.second;
    }
  }
  // The page alone, drawn by the same page loop as the printer's, so it looks the same.
  TPageImageTarget target({kStatementPageWidth, kStatementPageHeight}, kStatementPreviewDpi);
  // Index 0 is page 1; the range of a single page leaves exactly one image in the target.
  DrawStatementRows(data_, target, index + 1, index + 1);
  std::vector<QImage> pages = target.Finish();
  QImage image = pages.empty() ? QImage() : std::move(pages.front());
  cache_.emplace_front(index, image);
  while (static_cast<int>(cache_.size()) > keep_) cache_.pop_back();
  return image;
}

bool PrintStatementPages(const TStatementData& data, QPrinter& printer, int fromPage, int toPage) {
  TWaitCursor wait;
  const int dpiX = PrinterDpi(printer.width(), printer.widthMM(), printer.logicalDpiX());
  const int dpiY = PrinterDpi(printer.height(), printer.heightMM(), printer.logicalDpiY());
  // The job title must be set before the painter begins, since that starts the print job.
  printer.setDocName(kStatementJobTitle);
  QPainter painter;
  if (!painter.begin(&printer)) {
    ShowError(QStringLiteral("印刷を開始できませんでした。"));
    return false;
  }
  TPrinterTarget target(printer, painter, dpiX, dpiY);
  DrawStatementRows(data, target, fromPage, toPage);
  painter.end();
  return true;
}

// The range starts as all pages. A cancelled dialog leaves it unchanged, so after a return to the
// preview the next dialog offers all pages again.
void PrintStatement(const TStatementData& data, bool previewMode, QWidget* owner) {
  const int pages = StatementPageCount(data);
  TPrintDialogPages range;
  range.PageNumbers = true;
  range.FromPage = 1;
  range.ToPage = pages;
  range.MinPage = 1;
  range.MaxPage = pages;
  IPrinterService& service = Printing();

  if (!previewMode) {
    if (!service.SetupPaper(QPageLayout::Portrait)) {
      ShowError(QStringLiteral("プリンタがありません"));
      return;
    }
    // Must come before the dialog, which takes its proposed file name from the job title.
    service.Printer().setDocName(kStatementJobTitle);
    if (!service.ExecPrintDialog(range, owner)) return;
    PrintStatementPages(data, service.Printer(), range.FromPage, range.ToPage);
    return;
  }

  // Declared before the preview, which keeps a pointer to it, so that it is destroyed after the
  // preview.
  TStatementPreviewPages pageImages(data);
  TDraPRVF preview(owner);
  const QSize image(kStatementPageWidth / 2, kStatementPageHeight / 2);
  preview.SetPreview(&pageImages, QSize(kStatementPageWidth / 4, kStatementPageHeight / 4), image,
                     QStringLiteral("50％"));
  preview.resize(image.width() + 40, image.height() + 90);
  // A cancelled print dialog shows the preview again.
  while (preview.exec() == QDialog::Accepted) {
    service.SetOrientation(QPageLayout::Portrait);
    service.Printer().setDocName(kStatementJobTitle);
    if (service.ExecPrintDialog(range, &preview)) {
      PrintStatementPages(data, service.Printer(), range.FromPage, range.ToPage);
      break;
    }
  }
}

// ---- The wizard's buttons ----

TStatementData StatementDataOf(const TDravo50AF& form) {
  TStatementData data;
  data.CreditorName = form.LabeledEdit1->text();
  data.DebtorName = form.LabeledEdit2->text();
  data.Remark = form.LabeledEdit3->text();
  // The Tag carries the date as a number; 0 means no start date, and StatementLayout then leaves
  // out its line.
  data.StartDate = form.Edit2->Tag;
  data.StartDateText = form.Edit2->text();
  // Whole yen, as the recalculation takes it.
  data.OpeningBalance = static_cast<int64_t>(std::trunc(form.NumEdit1->Value()));
  // Only a pointer is stored, so the data must not be used after the form is gone.
  data.Grid = &form.Grid3;
  return data;
}

void PrintStatement(TDravo50AF& form, bool previewMode) {
  PrintStatement(StatementDataOf(form), previewMode, &form);
}

// Sets a hook shared by all forms of the class, so it has to run before a form uses it; running it
// again changes nothing.
void InstallStatementPrinting() {
  TDravo50AF::PrintHook = [](TDravo50AF& form, bool previewMode) {
    PrintStatement(form, previewMode);
  };
}

}  // namespace tessary
