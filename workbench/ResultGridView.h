#pragma once
// The lender's grid (StringGrid1) and the recalculation grid (StringGrid3) on screen: a read-only
// table over a TResultGrid, heading row fixed, drawn cell by cell as the result grids are drawn.
#include <QTableView>
#include <memory>

#include "workbench/core/HistoryGrid.h"

class QPainter;

namespace tessary {

class TResultGridModel;

class TResultGridView : public QTableView {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 18;
  static constexpr int kMargin = 4;

  // The grid model is not owned and must outlive the view.
  explicit TResultGridView(TResultGrid& Grid, QWidget* Parent = nullptr);
  ~TResultGridView() override;

  TResultGrid& Grid() { return grid_; }
  // Shows the model's current cells and row count (after CalcHistoryGrid).
  void Refresh();
  // A column's width: the laid-out width, or more when its heading or a cell needs it with the
  // font in use (a centred text keeps kMargin free on both sides too).
  int FittedWidth(int Col) const;

  // Horizontal placement of a cell's text: 0 centred (heading row, date, days, rate), 2 right-
  // aligned kMargin pixels from the right edge (the amounts).
  static int CellAlignment(int Col, int Row);
  // Draws one cell: fixed cells black on the fixed colour, all others (the selected one too)
  // black on white, in the grid's font, text vertically centred.
  void DrawCell(QPainter& Painter, int Col, int Row, const QRect& Rect, bool Fixed) const;
  // Viewport rectangle of a data cell (Row >= 1).
  QRect CellRect(int Col, int Row) const;

 private:
  TResultGrid& grid_;
  std::unique_ptr<TResultGridModel> model_;
};

}  // namespace tessary
