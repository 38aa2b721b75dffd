#pragma once
// Bulk rate change of the history page ("利率の一括変換"): one new rate on every history row
// from a given grid row to the end.
#include "workbench/BulkDialog.h"

class QLabel;
class QLineEdit;

namespace tessary {

class TNumEdit;

class TDravo50AAF : public TBulkDialog {
  Q_OBJECT

 public:
  explicit TDravo50AAF(IBulkTarget& Target, QWidget* Parent = nullptr);

  QLineEdit* Edit1 = nullptr;    // "変更後利率（％）"
  TNumEdit* NumEdit1 = nullptr;  // new rate, percent
  TNumEdit* NumEdit3 = nullptr;  // first grid row to change
  QLabel* Label2 = nullptr;      // "行目以降のすべて"

  void SBSaveClick();
  void NumEditChange();

 protected:
  bool FormCloseQuery(int& Result) override;

 private:
  // Checks and applies; false (after its warning) when a number is missing.
  bool ApplyChange();
};

}  // namespace tessary
