#pragma once
// Range deletion of the history page ("範囲選択データ一括削除"): deletes the history rows shown on
// a range of grid rows.
#include "workbench/BulkDialog.h"

class QLabel;

namespace tessary {

class TNumEdit;

class TDravo50ACF : public TBulkDialog {
  Q_OBJECT

 public:
  explicit TDravo50ACF(IBulkTarget& Target, QWidget* Parent = nullptr);

  TNumEdit* NumEdit3 = nullptr;  // first grid row
  TNumEdit* NumEdit1 = nullptr;  // last grid row
  QLabel* Label1 = nullptr;      // "行目から"
  QLabel* Label2 = nullptr;      // "行目までのすべてを削除"

  void SBSaveClick();
  void NumEditChange();

 protected:
  bool FormCloseQuery(int& Result) override;

 private:
  void DeleteRange();
};

}  // namespace tessary
