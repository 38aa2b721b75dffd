#pragma once
// The bulk dialogs on the real history grid: IBulkTarget over the grid's model.
#include <cstdint>
#include <functional>

#include "workbench/BulkTarget.h"
#include "workbench/HistoryInput.h"

namespace tessary {

// The grid owns nothing of the list; the contract rate and start date come from the grid's own
// suppliers (0 when none is set).
class THistoryInputBulkTarget : public IBulkTarget {
 public:
  explicit THistoryInputBulkTarget(THistoryInput& Input) : input_(Input) {}

  THistoryRowList& HistoryRows() override { return input_.HistoryRows(); }
  THistoryRow* GridRowObject(int Row) override { return input_.RowObject(Row); }
  void SetGridRateCell(int Row, const std::string& Text) override { input_.SetCell(4, Row, Text); }
  void ClearGridRows() override { input_.ClearGridRows(); }
  void FillGridRows() override { input_.FillGridRows(); }
  void UpdateTotals() override { input_.UpdateTotals(); }
  TFixed ContractRate() override { return input_.ContractRate ? input_.ContractRate() : 0; }
  int32_t StartDate() override { return input_.StartDate ? input_.StartDate() : 0; }

 private:
  THistoryInput& input_;
};

}  // namespace tessary
