#pragma once
// The lender's grid and the statutory recalculation grid as plain data: string cells, the history
// row shown by each data row (column 1's object), row count, column headings and widths. The Qt
// result grids show this model; the computation needs no UI.
#include <cstdint>
#include <string>
#include <vector>

#include "workbench/core/HistoryRow.h"

namespace tessary {

struct TGridColumn {
  std::string Heading;
  int Width = 64;  // pixels
};

// A string grid in the manner of the wizard's grids: row 0 holds the headings, data rows follow.
class TStringGridModel {
 public:
  TStringGridModel(std::vector<TGridColumn> Columns, int RowCount);

  int ColCount() const { return static_cast<int>(Columns_.size()); }
  int RowCount() const { return RowCount_; }
  // Grows or shrinks the grid; new cells are empty.
  void SetRowCount(int Rows);
  const TGridColumn& Column(int Col) const { return Columns_.at(Col); }

  // Out-of-range reads give "" / nullptr; out-of-range writes are ignored.
  const std::string& Cell(int Col, int Row) const;
  void SetCell(int Col, int Row, std::string Text);
  THistoryRow* Object(int Col, int Row) const;
  void SetObject(int Col, int Row, THistoryRow* Object);

  // Empties every cell of every data row (row 0 keeps its headings) and drops the row objects.
  void ClearDataRows();

 private:
  size_t Index(int Col, int Row) const;
  bool InRange(int Col, int Row) const;
  std::vector<TGridColumn> Columns_;
  int RowCount_ = 0;
  std::vector<std::string> Cells_;
  std::vector<THistoryRow*> Objects_;  // not owned
};

enum class TResultGridKind { Lender, Recalc };

// Column numbers of the result grids.
enum : int {
  ColDate = 0,
  ColBorrowed,
  ColRepaid,
  ColDays,
  ColRate,
  ColInterest,
  ColPrincipal,
  ColBalance,
  ColUnpaid,
  ColOverpayInterest,
  ColAccumOverpayInterest
};

// The lender's grid (StringGrid1: ten columns, the last one a one-pixel spacer) or the
// recalculation grid (StringGrid3: eleven columns), laid out with 50 rows.
class TResultGrid : public TStringGridModel {
 public:
  static constexpr int LaidOutRows = 50;
  explicit TResultGrid(TResultGridKind Kind);
  TResultGridKind Kind() const { return Kind_; }

 private:
  TResultGridKind Kind_;
};

// What the wizard's controls supply to a run.
struct THistoryCalcInputs {
  int32_t Method = 0;                // KeisanG item index
  bool BorrowingDayInterest = true;  // CheckBox2
  int32_t StartDate = 0;             // Edit2's tag, 0 = none
  int64_t OpeningBalance = 0;        // NumEdit1, whole yen
  int64_t BandReferenceAmount = 0;   // NumEdit3, whole yen, 0 = none
  TFixed OverpaymentRate = 0;        // NumEdit2, percent per year
  bool Netting = true;               // RadioButton2 (else RadioButton1: accumulate)
};

// Cap rate band of a whole-yen amount: 20 % below 100,000, 18 % below 1,000,000, else 15 %
// (negative amounts too).
TFixed BandRate(int64_t Amount);

// Clears the grid and, when Rows is given, runs the rows in order into it: at the rows' own rates
// on the lender's grid, at the cap rates (written back into the rows) with overpayment interest
// on the recalculation grid.
void CalcHistoryGrid(const THistoryCalcInputs& Inputs, TResultGrid& Grid, THistoryRowList* Rows);

}  // namespace tessary
