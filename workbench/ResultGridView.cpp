/*
 * Shows a TResultGrid as a read-only table in which headings and data cells go through one drawing
 * routine. The model keeps no copy of the cells: it reads the grid at each request, turning view
 * row r into grid row r + 1 and the horizontal header into grid row 0. The delegate and the header
 * only pass their rectangles on to DrawCell. After the grid's contents change, Refresh must run so
 * that row count and column widths follow.
 */
#include "workbench/ResultGridView.h"

#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include "workbench/Utilities.h"

namespace tessary {

// Data rows of the view are the grid's rows from 1 on; row 0 is the header.
class TResultGridModel : public QAbstractTableModel {
 public:
  explicit TResultGridModel(TResultGrid& grid) : grid_(grid) {}
  int rowCount(const QModelIndex& parent = {}) const override {
    // One less than the grid's rows because of the heading: a grid of 13 rows shows 12. A valid
    // parent gives 0, as a flat table has no children.
    return parent.isValid() ? 0 : grid_.RowCount() - 1;
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : grid_.ColCount();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return QString::fromStdString(grid_.Cell(index.column(), index.row() + 1));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    return QString::fromStdString(grid_.Cell(section, 0));
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }
  // beginResetModel and endResetModel are protected, so the view needs this to make Qt drop its
  // old row count and ask again.
  void Reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  TResultGrid& grid_;
};

namespace {

class TResultCellDelegate : public QStyledItemDelegate {
 public:
  explicit TResultCellDelegate(TResultGridView* view) : QStyledItemDelegate(view), view_(view) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // Only the rectangle is taken from the option; the selection state in it has no effect on the
    // picture.
    view_->DrawCell(*painter, index.column(), index.row() + 1, option.rect, false);
  }

 private:
  TResultGridView* view_;
};

class TResultHeader : public QHeaderView {
 public:
  explicit TResultHeader(TResultGridView* view) : QHeaderView(Qt::Horizontal, view), view_(view) {}

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int section) const override {
    view_->DrawCell(*painter, section, 0, rect, true);
  }

 private:
  TResultGridView* view_;
};

}  // namespace

TResultGridView::TResultGridView(TResultGrid& grid, QWidget* parent)
    : QTableView(parent), grid_(grid), model_(std::make_unique<TResultGridModel>(grid)) {
  setHorizontalHeader(new TResultHeader(this));
  setModel(model_.get());
  setItemDelegate(new TResultCellDelegate(this));
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setTabKeyNavigation(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(kRowHeight);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  // Lets the one-pixel spacer column keep its width; the style's own minimum could widen it.
  horizontalHeader()->setMinimumSectionSize(1);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setFixedHeight(kRowHeight + 2);
  // Needs the model set above, since the header has no sections to size before that.
  for (int c = 0; c < grid_.ColCount(); ++c) setColumnWidth(c, FittedWidth(c));
}

TResultGridView::~TResultGridView() {
  // model_ is destroyed before the QTableView base, so the view lets go of it first.
  setModel(nullptr);
}

void TResultGridView::Refresh() {
  model_->Reset();
  for (int c = 0; c < grid_.ColCount(); ++c) setColumnWidth(c, FittedWidth(c));
  viewport()->update();
}

int TResultGridView::FittedWidth(int col) const {
  const int laidOut = grid_.Column(col).Width;
  // The one-pixel spacer column of the lender's grid stays as it is.
  if (laidOut <= 1) return laidOut;
  const QFontMetrics fm(font());
  int needed = 0;
  for (int r = 0; r < grid_.RowCount(); ++r) {
    // The rows end at the first empty date; later rows are empty too.
    if (r > 0 && grid_.Cell(ColDate, r).empty()) break;
    const std::string& text = grid_.Cell(col, r);
    if (text.empty()) continue;
    // One pixel for the grid line at the cell's right.
    needed = std::max(needed, fm.horizontalAdvance(QString::fromStdString(text)) + 2 * kMargin + 1);
  }
  // A text 70 pixels wide needs 70 + 8 + 1 = 79, so a column laid out at 60 grows to 79 and one at
  // 100 stays at 100.
  return std::max(laidOut, needed);
}

int TResultGridView::CellAlignment(int col, int row) {
  if (row == 0 || col == ColDate || col == ColDays || col == ColRate) return 0;
  return 2;
}

void TResultGridView::DrawCell(QPainter& painter, int col, int row, const QRect& rect,
                               bool fixed) const {
  painter.save();
  painter.fillRect(rect, fixed ? palette().color(QPalette::Button) : QColor(Qt::white));
  if (fixed) {
    // Grid lines of the fixed row.
    painter.setPen(palette().color(QPalette::Mid));
    // QRect's right and bottom are its last pixels inside, so these lines stay within the cell.
    painter.drawLine(rect.topRight(), rect.bottomRight());
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
  }
  painter.setPen(Qt::black);
  painter.setFont(font());
  const int alignment = CellAlignment(col, row);
  DrawCellText(painter, QString::fromStdString(grid_.Cell(col, row)), rect,
               alignment == 0 ? 0 : kMargin, alignment);
  painter.restore();
}

QRect TResultGridView::CellRect(int col, int row) const {
  // Grid row 1 is model row 0; a row of 0 would give an invalid index and an empty rectangle.
  return visualRect(model_->index(row - 1, col));
}

}  // namespace tessary
