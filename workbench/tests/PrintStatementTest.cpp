/*
 * Checks statement printing at three levels: unit conversion and the drawing helpers of
 * TPrintCanvas, the layout produced by DrawStatementRows, and whole runs of PrintStatement against
 * a scripted printer that writes a PDF. The layout tests build data with MakeCase, draw it onto a
 * TRecordingTarget and measure the recorded texts, lines and fills; positions are in 1/300-inch
 * units, which equal pixels at the target's default resolution. In the printer tests, answers and
 * modal handlers have to be queued before PrintStatement is called, since it runs its dialogs
 * before returning.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>

#include "workbench/Fonts.h"
#include "workbench/PrintService.h"
#include "workbench/PrintStatement.h"
#include "workbench/tests/FormHarness.h"
#include "workbench/tests/PrintTestSupport.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// data.Grid is a bare pointer to the grid owned here, so data must not be used after its TCase is
// gone. Moving a TCase keeps the pointer good, because the grid stays where it is on the heap.
struct TCase {
  std::unique_ptr<TResultGrid> grid;
  TStatementData data;
};

// The two flags add boxes above the table and so cost rows: with both, the first row starts at 580
// instead of 400, and (580 - 400) / 60 = 3 of the 48 rows are lost.
TCase MakeCase(int rows, bool startDate, bool remark) {
  TCase c;
  c.grid = MakeRecalcGrid(rows);
  c.data.CreditorName = QStringLiteral("株式会社テスト金融");
  c.data.DebtorName = QStringLiteral("山田太郎");
  if (startDate) {
    c.data.StartDate = 45000;
    c.data.StartDateText = QStringLiteral("令和05年03月15日");
    c.data.OpeningBalance = 1234567;
  }
  if (remark) c.data.Remark = QStringLiteral("備考の文字");
  c.data.Grid = c.grid.get();
  return c;
}

// Rows drawn on a recorded page, by their date cells.
std::vector<QString> RowsOn(const TRecordingDevice& page) {
  std::vector<QString> out;
  for (const auto& t : page.TextsStarting(QStringLiteral("D"))) out.push_back(t.text);
  return out;
}

bool HasPageNumber(const TRecordingDevice& page, int n) {
  return page.Find(QStringLiteral("Page. ") + QString::number(n)).has_value();
}

}  // namespace

TEST(PrintHelpers, DotsToDeviceRoundsTiesToEvenAndTruncates) {
  // dots are 1/300 inch, so 5 at 90 dpi is 1.5: rounded to the even 2, truncated to 1. 15 at 90 is
  // 4.5, which rounds to the even 4. -5 gives -1.5, and truncation goes toward zero, to -1.
  struct {
    int dots, dpi, rounded, truncated;
  } cases[] = {
      {200, 120, 80, 80},       {10, 90, 3, 3},   {5, 90, 2, 1},   {15, 90, 4, 4},
      {3, 150, 2, 1},           {1, 150, 0, 0},   {3, 120, 1, 1},  {8, 120, 3, 3},
      {2300, 1199, 9192, 9192}, {-5, 90, -2, -1}, {0, 1200, 0, 0}, {300, 1200, 1200, 1200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DotsToDevice(c.dots, c.dpi), c.rounded) << c.dots << " at " << c.dpi;
    EXPECT_EQ(DotsToDeviceTrunc(c.dots, c.dpi), c.truncated) << c.dots << " at " << c.dpi;
  }
}

TEST(PrintHelpers, TextInRectAlignsAndCentresVertically) {
  TRecordingDevice device({2480, 3508}, 300);
  QPainter p(&device);
  TPrintCanvas c(p, 300, 300);
  p.setFont(JapaneseFont(QStringLiteral("ＭＳ 明朝"), 10));
  const TRectL cell{640, 400, 840, 460};
  // The last argument selects the alignment (2 right, 0 centre, 1 left) and the one before it is
  // the margin: right-aligned text ends at 840 - 10 = 830.
  c.TextInRect(cell, QStringLiteral("1,234"), 10, 2);
  c.TextInRect(cell, QStringLiteral("12"), 0, 0);
  c.TextInRect(cell, QStringLiteral("left"), 30, 1);
  // Metrics are taken for the device, since screen metrics would not match text laid out at 300
  // dpi.
  const QFontMetrics fm(p.font(), &device);
  p.end();
  const auto& t = device.engine.texts;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0].at.x() + t[0].width, 830, 1);      // right, margin 10
  EXPECT_NEAR(t[1].at.x() + t[1].width / 2, 740, 1);  // centred
  EXPECT_NEAR(t[2].at.x(), 670, 0.5);                 // left, margin 30
  EXPECT_NEAR(t[0].at.y(), 400 + (60 - fm.height()) / 2 + fm.ascent(), 1);
}

TEST(PrintHelpers, TooWideTextIsShrunkAndSpreadOverItsBox) {
  TRecordingDevice device({2480, 3508}, 300);
  QPainter p(&device);
  TPrintCanvas c(p, 300, 300);
  p.setFont(JapaneseFont(QStringLiteral("ＭＳ ゴシック"), 12));
  // 25 characters: at 12 points and 300 dpi a full-width one takes about 50 pixels, so the name
  // wants some 1250 where the box has 950.
  const QString name = QStringLiteral("株式会社とても長い名前の消費者金融サービスセンター");
  c.TextInRect({480, 220, 1430, 300}, name, 0, 1);
  EXPECT_EQ(p.font().pointSize(), 12);  // restored
  p.end();
  const auto& t = device.engine.texts;
  ASSERT_EQ(static_cast<int>(t.size()), name.size());  // one item per character
  EXPECT_LT(t[0].pointSize, 12);
  // Clear of the box's rules by kTextPad on either side.
  EXPECT_NEAR(t.front().at.x(), 480 + kTextPad, 0.5);
  EXPECT_NEAR(t.back().at.x() + t.back().width, 1430 - kTextPad, 2);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i].at.x(), t[i - 1].at.x());
}

TEST(PrintHelpers, SpreadCentresASingleCharacter) {
  TRecordingDevice device({2480, 3508}, 300);
  QPainter p(&device);
  TPrintCanvas c(p, 300, 300);
  // One character leaves no gap to share out, so it is centred at (100 + 300) / 2; with two, the
  // first starts at 100 and the last ends at 300.
  c.TextOutSpread(100, 300, QStringLiteral("計"), 50);
  c.TextOutSpread(100, 300, QStringLiteral("AB"), 50);
  const QFontMetrics fm(p.font(), &device);
  p.end();
  const auto& t = device.engine.texts;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0].at.x() + t[0].width / 2, 200, 1);
  EXPECT_NEAR(t[1].at.x(), 100, 0.5);
  EXPECT_NEAR(t[2].at.x() + t[2].width, 300, 1);
}

TEST(PrintHelpers, LineStyledDashesEndAtTheEndPoint) {
  TRecordingDevice device({2480, 3508}, 120);
  QPainter p(&device);
  TPrintCanvas c(p, 120, 120);
  const QPen before(Qt::black, 7);
  p.setPen(before);
  c.LineStyled({920, 100}, {80, 100}, 1, 2);  // 8 units = 3 pixels at 120 dpi
  EXPECT_EQ(p.pen().width(), 7);
  // A copy, because the calls that follow append to the same list; all, further down, refers to
  // the live one.
  const auto dashes = device.engine.lines;
  c.LineStyled({920, 200}, {80, 200}, 1, 0);
  c.LineStyled({50, 50}, {50, 50}, 1, 2);
  // 44 units are 17.6 pixels and are cut to 17; 16 units are 6.4 and are cut to 6. Dashes start at
  // 0, 23, 46, 69 and 92, and the fifth is shortened to stop at 100.
  c.LineStyled({0, 300}, {100, 300}, 1, 1);  // 44 / 16 units = 17 / 6 pixels
  p.end();
  ASSERT_GT(dashes.size(), 100u);
  EXPECT_EQ(dashes.front().line.p1(), QPointF(920, 100));
  EXPECT_EQ(dashes.front().line.p2(), QPointF(917, 100));
  EXPECT_EQ(dashes[1].line.p1(), QPointF(914, 100));
  EXPECT_EQ(dashes.back().line.p2(), QPointF(80, 100));
  const auto& all = device.engine.lines;
  ASSERT_EQ(all.size(), dashes.size() + 1 + 5);  // solid, nothing, 5 long dashes
  EXPECT_EQ(all[dashes.size()].line, QLineF(920, 200, 80, 200));
  EXPECT_EQ(all[dashes.size() + 1].line, QLineF(0, 300, 17, 300));
  EXPECT_EQ(all[dashes.size() + 2].line.p1(), QPointF(23, 300));
  EXPECT_EQ(all.back().line.p2(), QPointF(100, 300));
}

TEST(PrintHelpers, LineStyledAtTooLowAResolutionDrawsSolid) {
  TRecordingDevice device({100, 100}, 20);
  QPainter p(&device);
  TPrintCanvas c(p, 20, 20);  // a dash of 8 units is under one pixel
  // 8 * 20 / 300 is 0.53, which truncates to 0; dashes of no length could not move along the line,
  // so one solid line is expected instead.
  c.LineStyled({90, 10}, {10, 10}, 1, 2);
  p.end();
  ASSERT_EQ(device.engine.lines.size(), 1u);
  EXPECT_EQ(device.engine.lines[0].line, QLineF(90, 10, 10, 10));
}

TEST(Statement, PagesFollowTheRowsOfTheRecalculationGrid) {
  // perPage lists the rows expected on each page. 48 and 49 rows sit on either side of the page
  // limit, and 0 rows still give one numbered page.
  struct {
    int rows;
    bool startDate, remark;
    std::vector<int> perPage;
  } cases[] = {
      {90, false, false, {48, 42}}, {90, true, true, {45, 45}}, {90, true, false, {46, 44}},
      {90, false, true, {46, 44}},  {48, false, false, {48}},   {49, false, false, {48, 1}},
      {1, true, true, {1}},         {0, false, false, {0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << tc.rows << " rows, start " << tc.startDate << ", remark " << tc.remark);
    TCase c = MakeCase(tc.rows, tc.startDate, tc.remark);
    const int pages = static_cast<int>(tc.perPage.size());
    EXPECT_EQ(StatementPageCount(c.data), pages);
    TRecordingTarget target;
    EXPECT_EQ(DrawStatementRows(c.data, target, 1, pages), pages);
    target.Finish();
    ASSERT_EQ(static_cast<int>(target.pages.size()), pages);
    const TStatementLayout layout = StatementLayout(c.data);
    // next runs on across the pages, so a row repeated or dropped at a page break fails the text
    // comparison.
    int next = 1;
    for (int p = 0; p < pages; ++p) {
      const TRecordingDevice& page = *target.pages[p];
      EXPECT_TRUE(HasPageNumber(page, p + 1));
      const auto rows = page.TextsStarting(QStringLiteral("D"));
      ASSERT_EQ(static_cast<int>(rows.size()), tc.perPage[p]);
      for (int k = 0; k < static_cast<int>(rows.size()); ++k, ++next) {
        EXPECT_EQ(rows[k].text, RowDate(next));
        // Inside its cell, centred between 200 and 420.
        const double top = layout.FirstRowLine + 60.0 * k;
        EXPECT_GT(rows[k].at.y() - rows[k].ascent, top - 1);
        EXPECT_LT(rows[k].at.y(), top + 60);
        EXPECT_NEAR(rows[k].at.x() + rows[k].width / 2, 310, 1);
      }
    }
  }
}

TEST(Statement, RowsStopAtTheFirstEmptyDateCell) {
  TCase c = MakeCase(60, false, false);
  // Rows 31 to 60 still have dates but no longer count: an empty date cell ends the statement.
  c.grid->SetCell(ColDate, 30, "");
  EXPECT_EQ(StatementRowCount(c.data), 29);
  EXPECT_EQ(StatementPageCount(c.data), 1);
}

TEST(Statement, APageRangeDrawsOnlyItsPagesWithTheirNumbers) {
  // With 48 rows to a page, page 2 covers rows 49 to 96 and page 3 the last 24, from 97 to 120.
  struct {
    int from, to;
    std::vector<int> pageNumbers;
    QString firstRow, lastRow;
  } cases[] = {
      {2, 2, {2}, RowDate(49), RowDate(96)},
      {2, 3, {2, 3}, RowDate(49), RowDate(120)},
      {1, 1, {1}, RowDate(1), RowDate(48)},
      {3, 3, {3}, RowDate(97), RowDate(120)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.from << "-" << tc.to);
    TCase c = MakeCase(120, false, false);  // 48 + 48 + 24
    ASSERT_EQ(StatementPageCount(c.data), 3);
    TRecordingTarget target;
    EXPECT_EQ(DrawStatementRows(c.data, target, tc.from, tc.to),
              static_cast<int>(tc.pageNumbers.size()));
    target.Finish();
    ASSERT_EQ(target.pages.size(), tc.pageNumbers.size());
    // The target's pages are counted from the first one drawn, so for the range 2-3 pages[0]
    // carries number 2.
    for (size_t i = 0; i < tc.pageNumbers.size(); ++i)
      EXPECT_TRUE(HasPageNumber(*target.pages[i], tc.pageNumbers[i]));
    EXPECT_EQ(RowsOn(*target.pages.front()).front(), tc.firstRow);
    EXPECT_EQ(RowsOn(*target.pages.back()).back(), tc.lastRow);
    // The first row of a page sits on the page's first row line.
    const auto first = target.pages.front()->TextsStarting(QStringLiteral("D")).front();
    EXPECT_LT(first.at.y(), 400 + 60);
  }
}

TEST(Statement, RowCellsAndRulesSitOnTheirLines) {
  TCase c = MakeCase(10, false, false);
  TRecordingTarget target;
  DrawStatementRows(c.data, target, 1, 1);
  target.Finish();
  const TRecordingDevice& page = *target.pages[0];
  // Amounts right-aligned with a margin of 10, rate centred in its column.
  const TDrawnText* balance = nullptr;
  for (const auto& t : page.engine.texts)
    if (t.text == "98,529" && !balance) balance = &t;
  ASSERT_NE(balance, nullptr);
  EXPECT_NEAR(balance->at.x() + balance->width, 1700 - 10, 1);
  // The rate is wider than its narrow column allows with the font in use: smaller, spread
  // within the column's rules.
  double rateLeft = 1e9, rateRight = -1;
  for (const auto& t : page.engine.texts)
    if (t.at.y() > 400 && t.at.y() < 400 + 60 && t.at.x() > 930 && t.at.x() < 1070) {
      rateLeft = std::min(rateLeft, t.at.x());
      rateRight = std::max(rateRight, t.at.x() + t.width);
    }
  EXPECT_NEAR(rateLeft, 930 + kTextPad, 0.5);
  EXPECT_NEAR(rateRight, 1070 - kTextPad, 1);

  // Row rules: solid at every fifth line counting from the first, dashed otherwise.
  for (int k = 0; k < 48; ++k) {
    // Rules are expected at 48 lines although the case has ten rows: the page is ruled beyond its
    // last row.
    const double y = 400 + 60 * k;
    int pieces = 0;
    double left = 1e9, right = -1;
    for (const auto& l : page.engine.lines) {
      if (l.line.y1() != y || l.line.y2() != y) continue;
      ++pieces;
      left = std::min({left, l.line.x1(), l.line.x2()});
      right = std::max({right, l.line.x1(), l.line.x2()});
      EXPECT_EQ(l.width, 3);  // three units at 300 dpi
    }
    SCOPED_TRACE(k);
    // Dashes of 8 units with gaps of 8 split the 2100-unit width into about 131 pieces, hence the
    // bound of 100; the long dashes, 44 and 16, would give about 35.
    if (k % 5 == 0)
      EXPECT_EQ(pieces, 1);
    else
      EXPECT_GT(pieces, 100);
    EXPECT_EQ(left, 200);
    EXPECT_EQ(right, 2300);
  }
}

TEST(Statement, FrameShowsNamesStartDateBalanceRemarkAndHeadings) {
  TCase c = MakeCase(3, true, true);
  TRecordingTarget target;
  DrawStatementRows(c.data, target, 1, 1);
  target.Finish();
  const TRecordingDevice& page = *target.pages[0];
  struct {
    QString text;
    double left, right, top, bottom;  // the box the text must lie in
  } boxes[] = {
      {QStringLiteral("Page. 1"), 1600, 2290, 160, 220},
      {QStringLiteral("債権者名"), 200, 450, 220, 300},
      {QStringLiteral("株式会社テスト金融"), 480, 1430, 220, 300},
      {QStringLiteral("山田太郎"), 1680, 2300, 220, 300},
      {QStringLiteral("計算開始年月日"), 200, 540, 320, 400},
      {QStringLiteral("令和05年03月15日"), 540, 980, 320, 400},
      {QStringLiteral("1,234,567円"), 1400, 1780, 320, 400},
      {QStringLiteral("備考の文字"), 230, 2270, 400, 480},
      {QStringLiteral("取引日"), 200, 420, 500, 580},
      {QStringLiteral("元金返済額"), 1270, 1480, 500, 580},
  };
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.text.toStdString());
    const auto t = page.Find(b.text);
    ASSERT_TRUE(t);
    EXPECT_GE(t->at.x(), b.left - 0.5);
    EXPECT_LE(t->at.x() + t->width, b.right + 1);
    EXPECT_GE(t->at.y() - t->ascent, b.top - 1);
    EXPECT_LE(t->at.y(), b.bottom);
  }
  // This amount is right-aligned to 1780 with no margin, unlike the table's amounts, which stop 10
  // short of their rule.
  EXPECT_NEAR(page.Find(QStringLiteral("1,234,567円"))->at.x() +
                  page.Find(QStringLiteral("1,234,567円"))->width,
              1780, 1);
  EXPECT_NEAR(page.Find(QStringLiteral("備考の文字"))->at.x(), 230, 0.5);
  // The eleventh heading is spread over its column, character by character.
  const auto first = page.Find(QStringLiteral("未"));
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->at.x(), 2100 + kTextPad, 0.5);
  EXPECT_LT(first->pointSize, 9);  // fitted to its column
  // Shaded: heading band, the two name labels and the two start-date labels.
  EXPECT_EQ(page.engine.fills.size(), 5u);
  EXPECT_NE(
      std::find(page.engine.fills.begin(), page.engine.fills.end(), QRectF(200, 500, 2100, 80)),
      page.engine.fills.end());
}

// Headings and cells with the fonts actually used: every text, heading or cell, lies between the
// rules of its column, clear of them, at the preview's resolution and the printer's.
TEST(Statement, HeadingsAndCellsStayBetweenTheirRules) {
  for (int dpi : {120, 300, 600}) {
    SCOPED_TRACE(dpi);
    TCase c = MakeCase(3, false, false);
    TResultGrid headings(TResultGridKind::Recalc);
    for (int col = 0; col < 11; ++col) c.grid->SetCell(col, 0, headings.Cell(col, 0));
    for (int r = 1; r <= 3; ++r) {
      c.grid->SetCell(ColDate, r, "平02/01/10");
      c.grid->SetCell(ColRate, r, "29.200");
      c.grid->SetCell(ColBalance, r, "-1,234,567");
      c.grid->SetCell(ColAccumOverpayInterest, r, "12,345");
    }
    // The recorded page stays 2480 pixels wide, so at 600 dpi the table, ending at 4600, runs past
    // it; the recorder stores positions without clipping, so the checks still hold.
    TRecordingTarget target(dpi);
    DrawStatementRows(c.data, target, 1, 1);
    target.Finish();
    const auto x = [dpi](int dots) { return DotsToDevice(dots, dpi); };
    const double tableTop = x(320), firstRowsEnd = x(400 + 3 * 60);
    int headingChars = 0;
    for (const auto& t : target.pages[0]->engine.texts) {
      // Keeps the heading band and the three rows, leaving out texts above the table such as the
      // names and the page number.
      if (t.at.y() < tableTop || t.at.y() > firstRowsEnd) continue;
      const double mid = t.at.x() + t.width / 2;
      // The column is found from the middle of the text, because a text that sticks out would have
      // an edge in the neighbouring column but its middle still in its own.
      int col = 0;
      while (col < 10 && mid > x(kStatementColumns[col + 1])) ++col;
      SCOPED_TRACE(t.text.toStdString());
      EXPECT_GE(t.at.x(), x(kStatementColumns[col]) + x(kTextPad) - 1);
      EXPECT_LE(t.at.x() + t.width, x(kStatementColumns[col + 1]) - x(kTextPad) + 1);
      // A heading spread into single characters arrives in pieces, so the lengths are added up.
      if (col == 10 && t.at.y() < x(400)) headingChars += static_cast<int>(t.text.size());
    }
    EXPECT_EQ(headingChars, 6);  // "未払過払利息", whole
  }
}

TEST(Statement, RemarkAloneTakesTheStartBox) {
  TCase c = MakeCase(3, false, true);
  TRecordingTarget target;
  DrawStatementRows(c.data, target, 1, 1);
  target.Finish();
  const TRecordingDevice& page = *target.pages[0];
  EXPECT_FALSE(page.Find(QStringLiteral("計算開始年月日")));
  const auto remark = page.Find(QStringLiteral("備考の文字"));
  ASSERT_TRUE(remark);
  EXPECT_NEAR(remark->at.x(), 230, 0.5);
  // The remark now lies between 320 and 400, where the start date stands when there is one,
  // instead of between 400 and 480.
  EXPECT_LT(remark->at.y(), 400);
  EXPECT_GT(remark->at.y() - remark->ascent, 319);
}

TEST(StatementImages, PreviewPagesAreDrawnOnDemandAndLookTheSame) {
  TCase c = MakeCase(90, false, false);
  const std::vector<QImage> eager = RenderStatementPages(c.data);
  ASSERT_EQ(eager.size(), 2u);
  EXPECT_EQ(eager[0].size(), QSize(944, 1356));
  EXPECT_EQ(eager[0].logicalDpiX(), 120);
  // With a cache of one page, asking for page 0 pushes out page 1, so the second Page(1) has to
  // draw again and must give the same pixels.
  TStatementPreviewPages lazy(c.data, 1);
  EXPECT_EQ(lazy.Count(), 2);
  EXPECT_TRUE(lazy.Page(1) == eager[1]);
  EXPECT_TRUE(lazy.Page(0) == eager[0]);
  EXPECT_TRUE(lazy.Page(1) == eager[1]);  // drawn again after leaving the cache
  EXPECT_TRUE(lazy.Page(2).isNull());

  // Page 2 has ink in its 42nd row's date cell and none in the 43rd.
  auto inked = [](const QImage& img, int topDots) {
    // Three pixels in from each side keep the cell's own rules out of the sample. For the 42nd
    // row, 2860 units become 1144 pixels, and pixel rows 1147 to 1164 are searched.
    const int top = DotsToDevice(topDots, 120) + 3, bottom = DotsToDevice(topDots + 60, 120) - 3;
    for (int y = top; y < bottom; ++y)
      for (int x = DotsToDevice(200, 120) + 3; x < DotsToDevice(420, 120) - 3; ++x)
        if (qGray(img.pixel(x, y)) < 128) return true;
    return false;
  };
  EXPECT_TRUE(inked(eager[1], 400 + 60 * 41));
  EXPECT_FALSE(inked(eager[1], 400 + 60 * 42));
  EXPECT_TRUE(inked(eager[0], 400 + 60 * 47));
}

// ---- Printing through the printer service ----

class StatementPrinting : public ::testing::Test {
 protected:
  // Order matters: the path needs dir, the printer needs the path, and the scope refers to the
  // printer. Destruction runs the other way, so the folder is removed last.
  TTempDir dir;
  QString pdf = dir.File("statement.pdf");
  TScriptedPrinterService printer{pdf};
  TPrinterServiceScope printerScope{printer};
  TScriptedServices services;
};

TEST_F(StatementPrinting, PrintsTheChosenPagesOnA4Portrait) {
  TCase c = MakeCase(90, true, true);
  // An empty answer accepts the dialog with the page range it offered.
  printer.Answer({});
  PrintStatement(c.data, false, nullptr);
  ASSERT_EQ(printer.Dialogs().size(), 1u);
  const TPrintDialogPages& shown = printer.Dialogs()[0];
  EXPECT_TRUE(shown.PageNumbers);
  EXPECT_EQ(shown.FromPage, 1);
  EXPECT_EQ(shown.ToPage, 2);
  EXPECT_EQ(shown.MinPage, 1);
  EXPECT_EQ(shown.MaxPage, 2);
  const auto pages = PdfPages(pdf);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NEAR(pages[0].width(), 595, 1);  // A4 portrait in points
  EXPECT_NEAR(pages[0].height(), 842, 1);
  EXPECT_EQ(printer.Printer().docName(), QStringLiteral("引直計算"));
  EXPECT_TRUE(services.messages.Shown().empty());
}

TEST_F(StatementPrinting, PageTwoOfThreeIsOneSheet) {
  TCase c = MakeCase(120, false, false);
  // Accepted, with pages 2 to 2 chosen; MaxPage still reports the full 3.
  printer.Answer({true, 2, 2});
  PrintStatement(c.data, false, nullptr);
  ASSERT_EQ(printer.Dialogs().size(), 1u);
  EXPECT_EQ(printer.Dialogs()[0].MaxPage, 3);
  EXPECT_EQ(PdfPages(pdf).size(), 1u);
}

TEST_F(StatementPrinting, FortyEightRowsPrintOneSheet) {
  TCase c = MakeCase(48, false, false);
  printer.Answer({});
  PrintStatement(c.data, false, nullptr);
  EXPECT_EQ(printer.Dialogs()[0].MaxPage, 1);
  EXPECT_EQ(PdfPages(pdf).size(), 1u);
}

TEST_F(StatementPrinting, CancelledDialogOrNoPrinterPrintsNothing) {
  TCase c = MakeCase(10, false, false);
  PrintStatement(c.data, false, nullptr);  // no answer: cancel
  EXPECT_EQ(printer.Dialogs().size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(pdf));

  printer.hasPrinter = false;
  // An answer is queued although none should be used: without it a dialog would count as
  // cancelled, and the missing file would prove less.
  printer.Answer({});
  PrintStatement(c.data, false, nullptr);
  EXPECT_EQ(printer.Dialogs().size(), 1u);  // no dialog
  EXPECT_FALSE(QFileInfo::exists(pdf));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("プリンタがありません"));
  EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Error);
}

TEST_F(StatementPrinting, PreviewPrintsAfterACancelledDialogShowsItAgain) {
  TCase c = MakeCase(90, false, false);
  // The first dialog is cancelled, which brings the preview back; the second is accepted and
  // prints.
  printer.Answer({false}).Answer({});
  int shows = 0;
  // A named std::function, captured by reference, lets the handler queue itself again. It has to
  // live until PrintStatement returns, since both previews call it.
  std::function<void(QWidget*)> onPreview = [&](QWidget* w) {
    auto* preview = dynamic_cast<TDraPRVF*>(w);
    ASSERT_NE(preview, nullptr);
    ++shows;
    EXPECT_EQ(preview->Edit1->text(), QStringLiteral("50％"));
    EXPECT_EQ(preview->Image1->size(), QSize(472, 678));
    EXPECT_EQ(preview->TotalEdit->text(), QStringLiteral("2"));
    // Queued before the click, because the click leads on to the print dialog and the second
    // preview.
    if (shows == 1) WhenModal(onPreview);
    preview->PrintBtn->click();
  };
  WhenModal(onPreview);
  PrintStatement(c.data, true, nullptr);
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(printer.Dialogs().size(), 2u);
  EXPECT_EQ(printer.PaperSetups(), 0);  // the preview sets only the orientation
  EXPECT_EQ(PdfPages(pdf).size(), 2u);
}

TEST_F(StatementPrinting, ClosingThePreviewPrintsNothing) {
  TCase c = MakeCase(10, false, false);
  // With an accepting answer waiting, nothing printed can be put down to the closed preview and
  // not to a cancelled dialog.
  printer.Answer({});
  WhenModal([](QWidget* w) { static_cast<TDraPRVF*>(w)->SBClose->click(); });
  PrintStatement(c.data, true, nullptr);
  EXPECT_TRUE(printer.Dialogs().empty());
  EXPECT_FALSE(QFileInfo::exists(pdf));
}
