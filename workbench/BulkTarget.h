#pragma once
// What the bulk dialogs of the history page (rate change, generated repayments, range deletion)
// need of the wizard: its history rows, the input grid's row objects and rate cells, refilling
// the grid and its totals, the contract rate and the calculation start date. The wizard
// implements it in a small adapter; tests use a double.
#include <cstdint>
#include <string>

#include "workbench/core/HistoryRow.h"
#include "workbench/core/Values.h"

namespace tessary {

class IBulkTarget {
 public:
  // Data rows of the history grid; grid row n shows list entry n - 1.
  static constexpr int GridDataRows = 999;

  virtual ~IBulkTarget() = default;

  // HistoryRows of the wizard; the list owns its rows.
  virtual THistoryRowList& HistoryRows() = 0;
  // The history row shown on a grid row (1 to GridDataRows), or nullptr.
  virtual THistoryRow* GridRowObject(int Row) = 0;
  // Rewrites the rate cell (column 4) of a grid row with the given text.
  virtual void SetGridRateCell(int Row, const std::string& Text) = 0;
  // Empties every data row of the grid and drops its row objects (the row numbers stay).
  virtual void ClearGridRows() = 0;
  // Writes every list entry into its grid row with its row object, in list order (no sort).
  virtual void FillGridRows() = 0;
  // Recomputes and shows the sums of borrowed and repaid amounts.
  virtual void UpdateTotals() = 0;
  // The case's contract rate (fixed-point percent per year).
  virtual TFixed ContractRate() = 0;
  // The calculation start date as a day serial, 0 for none.
  virtual int32_t StartDate() = 0;
};

}  // namespace tessary
