#pragma once
// The bulk dialogs on the wizard: IBulkTarget over the history grid's model, and the wizard's
// three bulk buttons connected to the dialogs.
#include <cstdint>

#include "workbench/BulkTarget.h"
#include "workbench/Dravo50A.h"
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

// Opens the tool's dialog on the wizard's history, placed as the wizard places it, shows it
// modally and frees it. Returns the dialog's result.
int ShowBulkTool(TDravo50AF& Wizard, TBulkTool Tool);

// Connects the wizard's bulk buttons to the dialogs (TDravo50AF::BulkToolHook), as they are by
// default; tests that replaced the hook put it back with this.
void InstallBulkTools();

}  // namespace tessary
