#pragma once
// The calculation statement: the recalculation grid with the case's names, start date, opening
// balance and remark, drawn on A4 portrait pages into the printer or into the preview's page
// images. All positions are in 1/300 inch and turned into device pixels with the target's
// resolution by the print helpers.
#include <QImage>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "workbench/DraPrv.h"

class QPainter;
class QPrinter;
class QWidget;

namespace tessary {

class TDravo50AF;
class TStringGridModel;

// A rectangle as the print helpers take it: right and bottom are exclusive.
struct TRectL {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TRectL&) const = default;
};

// A length in 1/300 inch at the given resolution: rounded to the nearest pixel (ties to even),
// or truncated.
int DotsToDevice(int dots, int dpi);
int DotsToDeviceTrunc(int dots, int dpi);

// The print helpers on one canvas of known resolution (dots per inch in x and y).
class TPrintCanvas {
 public:
  TPrintCanvas(QPainter& painter, int dpiX, int dpiY);
  QPainter& Canvas() { return painter_; }
  int DpiX() const { return dpiX_; }
  int DpiY() const { return dpiY_; }

  int DotsToDeviceX(int dots) const { return DotsToDevice(dots, dpiX_); }
  int DotsToDeviceY(int dots) const { return DotsToDevice(dots, dpiY_); }
  int DotsToDeviceXTrunc(int dots) const { return DotsToDeviceTrunc(dots, dpiX_); }
  TRectL RectangleDots(const TRectL& dots) const;

  // Alignment 0 centre, 1 left, 2 right; margins in 1/300 inch, everything else in pixels.
  // Clipped to the rectangle and centred vertically; a text that would touch the rectangle's
  // rules (within kTextPad of either side) is drawn smaller and spread over it inside them.
  void TextInRect(const TRectL& rect, const QString& text, int margin, int alignment);
  // Makes the painter's font small enough (whole points, at least 1) for the text to fit the
  // width; true when it had to shrink.
  bool ShrinkFontToFit(const QString& text, int width);
  // Top of the text at y; at the left edge when it does not fit; not clipped.
  void TextOutAligned(int left, int right, int margin, int alignment, const QString& text, int y);
  // The characters spread so that the text fills left to right; one character is centred.
  void TextOutSpread(int left, int right, const QString& text, int y);
  // Style 0 solid, 1 dashes of 44 with gaps of 16, 2-4 dashes and gaps of 8 (1/300 inch);
  // the pen is restored afterwards.
  void LineStyled(QPoint from, QPoint to, int penWidth, int style);

 private:
  QPainter& painter_;
  int dpiX_, dpiY_;
};

// What the statement shows, filled from the wizard: its name and remark edits, the start date
// (Edit2's tag and text), the opening balance and the recalculation grid (not owned; it must
// outlive the printing and the preview).
struct TStatementData {
  QString CreditorName;                    // LabeledEdit1
  QString DebtorName;                      // LabeledEdit2
  QString Remark;                          // LabeledEdit3
  int32_t StartDate = 0;                   // Edit2's tag, 0 = none
  QString StartDateText;                   // Edit2's text
  int64_t OpeningBalance = 0;              // NumEdit1, whole yen
  const TStringGridModel* Grid = nullptr;  // StringGrid3
};

// The layout variant chosen by the start date and the remark.
struct TStatementLayout {
  bool HasStartDate = false;
  bool HasRemark = false;
  int TableTop = 320;      // T
  int FirstRowLine = 400;  // R
  int RowsPerPage = 48;
};
TStatementLayout StatementLayout(const TStatementData& data);

inline constexpr int kStatementColumns[12] = {200,  420,  640,  840,  930,  1070,
                                              1270, 1480, 1700, 1900, 2100, 2300};
inline constexpr int kStatementRowHeight = 60;
// Room kept between a text and the rules on either side of its cell, in 1/300 inch: the fonts in
// use set digits wider than the forms were laid out for.
inline constexpr int kTextPad = 10;
inline constexpr int kStatementTableBottom = 3280;
inline const QString kStatementJobTitle = QStringLiteral("引直計算");

// Data rows of the grid up to the first one with an empty date cell.
int StatementRowCount(const TStatementData& data);
// Pages the rows fill (at least one: a statement without rows still shows its frame).
int StatementPageCount(const TStatementData& data);

// Where the pages go: the printer's sheets or page images.
class TStatementTarget {
 public:
  virtual ~TStatementTarget() = default;
  virtual TPrintCanvas& Canvas() = 0;
  // Finishes the page drawn so far and starts an empty one.
  virtual void NextPage() = 0;
};

// Page images of a fixed size drawn at a fixed resolution, white to begin with.
class TPageImageTarget : public TStatementTarget {
 public:
  TPageImageTarget(QSize pageSize, int dpi);
  ~TPageImageTarget() override;
  TPrintCanvas& Canvas() override { return *canvas_; }
  void NextPage() override;
  // Ends drawing and hands over every page, the last one included.
  std::vector<QImage> Finish();

 private:
  void Begin();
  QSize size_;
  int dpi_;
  QImage current_;
  std::unique_ptr<QPainter> painter_;
  std::unique_ptr<TPrintCanvas> canvas_;
  std::vector<QImage> pages_;
};

// The statement's page image: 944 x 1356 pixels at 120 dots per inch.
inline constexpr int kStatementPageWidth = 944;
inline constexpr int kStatementPageHeight = 1356;
inline constexpr int kStatementPreviewDpi = 120;

// Frame, headings and rules of one page.
void DrawStatementPage(const TStatementData& data, TPrintCanvas& canvas, int pageNumber);
// The page loop: draws the pages fromPage..toPage (1-based) with their rows and returns how
// many pages it drew.
int DrawStatementRows(const TStatementData& data, TStatementTarget& target, int fromPage,
                      int toPage);

// Every page as an image, as the preview would show it.
std::vector<QImage> RenderStatementPages(const TStatementData& data);

// The preview's pages, drawn when they are shown; a few recent ones are kept.
class TStatementPreviewPages : public TPreviewPages {
 public:
  explicit TStatementPreviewPages(const TStatementData& data, int keep = 3);
  int Count() const override { return count_; }
  QSize PageSize() const override { return {kStatementPageWidth, kStatementPageHeight}; }
  QImage Page(int index) override;

 private:
  TStatementData data_;
  int count_;
  int keep_;
  std::deque<std::pair<int, QImage>> cache_;
};

// Prints pages fromPage..toPage on the printer under the job title "引直計算"; false (after an
// error message) when the printer cannot start the job.
bool PrintStatementPages(const TStatementData& data, QPrinter& printer, int fromPage, int toPage);

// The wizard's preview (previewMode true) and print buttons: page range dialog, preview loop,
// printing through the printer service.
void PrintStatement(const TStatementData& data, bool previewMode, QWidget* owner);

// The statement of the wizard's case: its name, remark, start date and opening balance controls
// and its recalculation grid (Grid3, shown by StringGrid3).
TStatementData StatementDataOf(const TDravo50AF& form);
// The wizard's "印刷プレビュー（&V）" (previewMode true) and "印刷（&P）" buttons.
void PrintStatement(TDravo50AF& form, bool previewMode);
// Makes the wizard's two print buttons run PrintStatement, as they do by default; tests that
// replaced the hook put it back with this.
void InstallStatementPrinting();

}  // namespace tessary
