/*
 * Lets printing code draw through an ordinary QPainter while the calls are stored instead of
 * painted, so tests can check positions as numbers. TRecordingTarget hands the drawing code a
 * canvas and opens a new TRecordingDevice for each page; the device's engine collects texts, lines
 * and fills in device pixels. Call Finish() before reading the pages. Texts can be read piece by
 * piece from the engine, or through Runs(), TextsStarting() and Find(), which work on joined
 * pieces.
 */
#pragma once
// Fixtures for the printing tests: a recalculation grid of numbered rows, a paint device that
// records what is drawn on it (texts with their positions and widths, lines, filled rects),
// a statement target made of such pages, PDF page reading and a temporary folder.
#include <QFile>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QString>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workbench/PrintStatement.h"
#include "workbench/core/HistoryGrid.h"

namespace tessary::test {

// Row r's date cell is "D" + four digits (D0001...), so every drawn row can be told apart.
inline QString RowDate(int r) {
  return QStringLiteral("D%1").arg(r, 4, 10, QLatin1Char('0'));
}

inline std::unique_ptr<TResultGrid> MakeRecalcGrid(int rows) {
  auto grid = std::make_unique<TResultGrid>(TResultGridKind::Recalc);
  // Row 0 holds the headings, hence rows + 1. The grid is grown but not shrunk; spare rows keep an
  // empty date cell, which ends the statement.
  if (rows + 1 > grid->RowCount()) grid->SetRowCount(rows + 1);
  for (int r = 1; r <= rows; ++r) {
    grid->SetCell(ColDate, r, RowDate(r).toStdString());
    // The amounts fit together: 1,529 + 1,471 = 3,000 and 100,000 - 1,471 = 98,529.
    grid->SetCell(ColBorrowed, r, "100,000");
    grid->SetCell(ColRepaid, r, "3,000");
    grid->SetCell(ColDays, r, "31");
    grid->SetCell(ColRate, r, "18.000");
    grid->SetCell(ColInterest, r, "1,529");
    grid->SetCell(ColPrincipal, r, "1,471");
    grid->SetCell(ColBalance, r, "98,529");
    grid->SetCell(ColUnpaid, r, "0");
    grid->SetCell(ColOverpayInterest, r, "0");
    grid->SetCell(ColAccumOverpayInterest, r, "0");
  }
  return grid;
}

struct TDrawnText {
  QString text;
  QPointF at;  // left end of the baseline
  double width;
  double ascent;
  int pointSize;
};

struct TDrawnLine {
  QLineF line;
  double width;
};

class TRecordingEngine : public QPaintEngine {
 public:
  // AllFeatures makes QPainter hand its calls over as they are rather than emulate missing
  // features first.
  TRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    // Qt flags the parts of the state that changed, so pen and brush are kept for the drawing
    // calls that come later.
    if (state.state() & QPaintEngine::DirtyPen) pen_ = state.pen();
    if (state.state() & QPaintEngine::DirtyBrush) brush_ = state.brush();
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    texts.push_back({item.text(), p, item.width(), item.ascent(), item.font().pointSize()});
  }
  void drawLines(const QLineF* l, int n) override {
    for (int i = 0; i < n; ++i) lines.push_back({l[i], pen_.widthF()});
  }
  void drawRects(const QRectF* r, int n) override {
    // A rectangle drawn without a brush is an outline and is left out.
    for (int i = 0; i < n; ++i)
      if (brush_.style() != Qt::NoBrush) fills.push_back(r[i]);
  }
  void drawPath(const QPainterPath& path) override { paths.push_back(path.boundingRect()); }
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  Type type() const override { return QPaintEngine::User; }

  std::vector<TDrawnText> texts;
  std::vector<TDrawnLine> lines;
  std::vector<QRectF> fills;
  std::vector<QRectF> paths;

 private:
  QPen pen_;
  QBrush brush_;
};

class TRecordingDevice : public QPaintDevice {
 public:
  TRecordingDevice(QSize size, int dpi) : size_(size), dpi_(dpi) {}
  ~TRecordingDevice() override = default;
  QPaintEngine* paintEngine() const override { return &engine; }
  // mutable because Qt asks for the engine through a const method, while painting changes it.
  mutable TRecordingEngine engine;

  // Drawn texts with the pieces Qt draws separately (one per script) joined again where one
  // continues the other on the same baseline.
  std::vector<TDrawnText> Runs() const {
    std::vector<TDrawnText> out;
    for (const auto& t : engine.texts) {
      if (!out.empty()) {
        TDrawnText& last = out.back();
        // Joined when the gap is under half a pixel at the same height and font size: a run ending
        // at 100 takes on a piece at 100.3 but not one at 101, so spread characters stay apart.
        if (last.at.y() == t.at.y() && std::abs(last.at.x() + last.width - t.at.x()) < 0.5 &&
            last.pointSize == t.pointSize) {
          last.text += t.text;
          last.width = t.at.x() + t.width - last.at.x();
          last.ascent = std::max(last.ascent, t.ascent);
          continue;
        }
      }
      out.push_back(t);
    }
    return out;
  }
  // Runs that start with the given prefix, in drawing order.
  std::vector<TDrawnText> TextsStarting(const QString& prefix) const {
    std::vector<TDrawnText> out;
    for (const auto& t : Runs())
      if (t.text.startsWith(prefix)) out.push_back(t);
    return out;
  }
  std::optional<TDrawnText> Find(const QString& text) const {
    for (const auto& t : Runs())
      if (t.text == text) return t;
    return std::nullopt;
  }

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmWidthMM:
        // Multiplied before dividing, as this is integer arithmetic: 2480 pixels at 300 dpi give
        // 2099 tenths, then 209 mm.
        return size_.width() * 254 / dpi_ / 10;
      case PdmHeightMM:
        return size_.height() * 254 / dpi_ / 10;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return dpi_;
      case PdmDepth:
        return 32;
      case PdmNumColors:
        return INT_MAX;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return 0;
    }
  }

 private:
  QSize size_;
  int dpi_;
};

// Statement pages on recording devices; at 300 dots per inch a pixel is a 1/300-inch unit.
class TRecordingTarget : public TStatementTarget {
 public:
  // The first page opens at once, so a target has a page even if NextPage() is not called.
  explicit TRecordingTarget(int dpi = 300) : dpi_(dpi) { Start(); }
  ~TRecordingTarget() override { Finish(); }
  TPrintCanvas& Canvas() override { return *canvas_; }
  void NextPage() override {
    // A QPainter has to end on one device before it can begin on the next.
    painter_.end();
    Start();
  }
  void Finish() {
    // The check lets a test call Finish() itself and the destructor call it again.
    if (painter_.isActive()) painter_.end();
  }
  std::vector<std::unique_ptr<TRecordingDevice>> pages;

 private:
  void Start() {
    pages.push_back(std::make_unique<TRecordingDevice>(QSize(2480, 3508), dpi_));
    painter_.begin(pages.back().get());
    // Each page gets a new canvas, so a reference from Canvas() is dead after NextPage().
    canvas_ = std::make_unique<TPrintCanvas>(painter_, dpi_, dpi_);
  }
  int dpi_;
  QPainter painter_;
  std::unique_ptr<TPrintCanvas> canvas_;
};

// Page objects of a PDF file written by Qt, with their media boxes.
inline std::vector<QRectF> PdfPages(const QString& path) {
  QFile f(path);
  std::vector<QRectF> boxes;
  if (!f.open(QIODevice::ReadOnly)) return boxes;
  // Latin-1 turns each byte into one character, so binary parts of the file do not upset the
  // search.
  const QString data = QString::fromLatin1(f.readAll());
  // The lookahead after /Page skips the /Pages tree node, and [^>]*? stops the search for a media
  // box at the first closing bracket.
  static const QRegularExpression page(
      QStringLiteral("/Type\\s*/Page(?![s\\w])[^>]*?/MediaBox\\s*\\[\\s*([\\d.]+)\\s+([\\d.]+)"
                     "\\s+([\\d.]+)\\s+([\\d.]+)\\s*\\]"));
  for (auto it = page.globalMatch(data); it.hasNext();) {
    const auto m = it.next();
    boxes.emplace_back(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                       QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()));
  }
  return boxes;
}

class TTempDir {
 public:
  TTempDir() {
    // mkdtemp writes the unique name into the string it is given, so tmpl has to be modifiable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "printXXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  QString File(const char* name) const { return QString::fromStdString((path_ / name).string()); }

 private:
  std::filesystem::path path_;
};

}  // namespace tessary::test
