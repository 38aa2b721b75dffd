#pragma once
// Generated monthly repayments of the history page ("推定返済データ一括生成"): an estimated
// history of equal monthly repayments, appended to the wizard's rows or replacing them.
#include <QDate>
#include <QString>

#include "workbench/BulkDialog.h"
#include "workbench/RepaymentGenerator.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QSpinBox;

namespace tessary {

class TNumEdit;

class TDravo50ABF : public TBulkDialog {
  Q_OBJECT

 public:
  // Dates the history grid can show and read back ("yy/mm/dd" with 50-99 as 19yy).
  static QDate MinimumDate() { return QDate(1950, 1, 1); }
  static QDate MaximumDate() { return QDate(2049, 12, 31); }

  explicit TDravo50ABF(IBulkTarget& Target, QWidget* Parent = nullptr);

  QCheckBox* CheckBox2 = nullptr;        // "既存データは消去しない。"
  QDateEdit* DateTimePicker1 = nullptr;  // first repayment date
  QCheckBox* CheckBox1 = nullptr;        // "月末"
  QSpinBox* SpinEdit1 = nullptr;         // contract day of the month
  QDateEdit* DateTimePicker2 = nullptr;  // last contract repayment date
  TNumEdit* NumEdit1 = nullptr;          // monthly repayment, yen
  QComboBox* ComboBox1 = nullptr;        // holiday setting
  QComboBox* KyujituH = nullptr;         // holiday handling

  void FormCreate();
  void ComboBox1Change();
  void SBSaveClick();

  // The settings of the controls as a plan for the generator.
  TRepaymentPlan Plan();

  // Shown when the rows would not fit the history grid; nothing is changed then.
  static QString TooManyRowsMessage();
};

}  // namespace tessary
