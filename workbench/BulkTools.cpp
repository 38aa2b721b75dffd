/*
 * Opens the bulk dialog that belongs to a tool: it wraps the wizard's history input in a target,
 * builds the dialog on it, places it and runs it modally.
 */
#include "workbench/BulkTools.h"

#include <memory>

#include "workbench/Dravo50AA.h"
#include "workbench/Dravo50AB.h"
#include "workbench/Dravo50AC.h"
#include "workbench/HistoryInputGrid.h"

namespace tessary {

int ShowBulkTool(TDravo50AF& Wizard, TBulkTool Tool) {
  if (!Wizard.HistoryPage) return QDialog::Rejected;
  // Declared before the dialog, which keeps a reference to it, and so destroyed after it.
  THistoryInputBulkTarget target(Wizard.HistoryPage->Input);
  std::unique_ptr<TBulkDialog> dialog;
  switch (Tool) {
    case TBulkTool::RateChange:
      dialog = std::make_unique<TDravo50AAF>(target, &Wizard);
      break;
    case TBulkTool::MonthlyRepayments:
      dialog = std::make_unique<TDravo50ABF>(target, &Wizard);
      break;
    case TBulkTool::RangeDelete:
      dialog = std::make_unique<TDravo50ACF>(target, &Wizard);
      break;
  }
  if (!dialog) return QDialog::Rejected;
  // Placed by its frame, which the window has only once it exists.
  dialog->winId();
  Wizard.PlaceBulkDialog(*dialog);
  return dialog->exec();
}

void InstallBulkTools() {
  // The hook drops the dialog's result.
  TDravo50AF::BulkToolHook = [](TDravo50AF& Wizard, TBulkTool Tool) { ShowBulkTool(Wizard, Tool); };
}

}  // namespace tessary
