/*
 * Deletes the history rows between two grid rows, both included. NumEditChange enables the delete
 * button only for a complete range in ascending order, and a click or a confirmed close leads to
 * DeleteRange. That turns the grid numbers into list positions, erases the rows, and refills the
 * grid and totals from what is left.
 */
#include "workbench/Dravo50AC.h"

#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "workbench/NumEdit.h"

namespace tessary {

TDravo50ACF::TDravo50ACF(IBulkTarget& Target, QWidget* Parent) : TBulkDialog(Target, Parent) {
  setObjectName(QStringLiteral("Dravo50ACF"));
  SetupForm(QStringLiteral("範囲選択データ一括削除"), 293, 125, QColor(0x80, 0x80, 0x80));

  NumEdit3 = MakeRowEdit(QStringLiteral("NumEdit3"), 16);
  Label1 = new QLabel(QStringLiteral("行目から"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(72, 16, 120, 22);

  NumEdit1 = MakeRowEdit(QStringLiteral("NumEdit1"), 48);
  Label2 = new QLabel(QStringLiteral("行目までのすべてを削除"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(72, 48, 200, 22);

  MakeSaveAndCloseButtons(QStringLiteral("削除(&D)"), 100, 88, 26);

  setTabOrder(NumEdit3, NumEdit1);
  connect(NumEdit3, &QLineEdit::textChanged, this, [this] { NumEditChange(); });
  connect(NumEdit1, &QLineEdit::textChanged, this, [this] { NumEditChange(); });
  connect(SBSave, &QPushButton::clicked, this, [this] { SBSaveClick(); });

  SetEnterMovesFocus(true);
  WatchControls();
}

void TDravo50ACF::NumEditChange() {
  const int first = RowNumber(*NumEdit3), last = RowNumber(*NumEdit1);
  SBSave->setEnabled(first != 0 && last != 0 && last >= first);
}

void TDravo50ACF::DeleteRange() {
  THistoryRowList& rows = Target().HistoryRows();
  const int first = RowNumber(*NumEdit3) - 1;
  // The size is cast before the subtraction, so an empty list gives -1 instead of a huge unsigned
  // number. With 10 rows, a range of 3 to 50 becomes positions 2 to 9 and deletes 8 rows.
  const int last = std::min(RowNumber(*NumEdit1) - 1, static_cast<int>(rows.size()) - 1);
  // The grid lets go of its rows before they are freed.
  Target().ClearGridRows();
  // A range wholly below the last row, such as 12 to 15 of 10, ends up with last < first and
  // deletes nothing; the refill is still needed because the grid was cleared.
  if (first >= 0 && last >= first) rows.erase(rows.begin() + first, rows.begin() + last + 1);
  Target().FillGridRows();
  Target().UpdateTotals();
  SBSave->setEnabled(false);
}

void TDravo50ACF::SBSaveClick() {
  DeleteRange();
  Close();
}

bool TDravo50ACF::FormCloseQuery(int& Result) {
  Result = Rejected;
  if (!SBSave->isEnabled() || NumEdit3->Value() == 0 || NumEdit1->Value() == 0) return true;
  return ConfirmApplyOnClose(
      QStringLiteral("データは入力されていますが\r\n削除が反映されていません。\r\n"
                     "削除が反映してから「終了」しますか？"),
      [this] { DeleteRange(); }, Result);
}

}  // namespace tessary
