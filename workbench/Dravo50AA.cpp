/*
 * Gives one new rate to the history rows shown from a chosen grid row downwards. An edit of either
 * number enables the save button; a click or a confirmed close then runs ApplyChange, which checks
 * both numbers, writes the rate to the row objects and their grid cells, and disables the button
 * again. The button's enabled state thus doubles as the mark of unapplied input, and
 * FormCloseQuery reads it to decide whether to ask.
 */
#include "workbench/Dravo50AA.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "workbench/HistoryInput.h"
#include "workbench/Messages.h"
#include "workbench/NumEdit.h"

namespace tessary {

TDravo50AAF::TDravo50AAF(IBulkTarget& Target, QWidget* Parent) : TBulkDialog(Target, Parent) {
  setObjectName(QStringLiteral("Dravo50AAF"));
  SetupForm(QStringLiteral("利率の一括変換"), 305, 134, QColor(0x80, 0x80, 0x80));

  Edit1 = new QLineEdit(QStringLiteral("変更後利率（％）"), this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setReadOnly(true);
  Edit1->setFocusPolicy(Qt::NoFocus);
  Edit1->setGeometry(16, 16, 120, 22);

  NumEdit1 = new TNumEdit(this);
  NumEdit1->setObjectName(QStringLiteral("NumEdit1"));
  NumEdit1->SetComma(false);
  NumEdit1->SetMaxDegits(2);
  NumEdit1->SetFixDecimal(3);
  NumEdit1->SetFixZeroFormat(true);
  NumEdit1->setGeometry(144, 16, 80, 22);

  NumEdit3 = MakeRowEdit(QStringLiteral("NumEdit3"), 52);

  Label2 = new QLabel(QStringLiteral("行目以降のすべて"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(72, 52, 150, 22);

  MakeSaveAndCloseButtons(QStringLiteral("変更(&S)"), 112, 96, 26);

  setTabOrder(NumEdit1, NumEdit3);
  connect(NumEdit1, &QLineEdit::textChanged, this, [this] { NumEditChange(); });
  connect(NumEdit3, &QLineEdit::textChanged, this, [this] { NumEditChange(); });
  connect(SBSave, &QPushButton::clicked, this, [this] { SBSaveClick(); });

  SetEnterMovesFocus(true);
  WatchControls();
}

void TDravo50AAF::NumEditChange() {
  SBSave->setEnabled(true);
}

bool TDravo50AAF::ApplyChange() {
  if (NumEdit1->Value() == 0) {
    ShowWarning(QStringLiteral("【変更後の利率】を入力して下さい。"));
    SBSave->setEnabled(false);
    return false;
  }
  if (NumEdit3->Value() == 0) {
    ShowWarning(QStringLiteral("【何行目】を入力して下さい。"));
    SBSave->setEnabled(false);
    return false;
  }
  const TFixed rate = ToFixed(NumEdit1->Value() * FixedScale);
  // THistoryInput formats stored rates with the same function, so a changed cell does not count
  // there as unstored typing.
  const std::string text = GridRateText(rate);
  const int from = RowNumber(*NumEdit3);
  // Grid rows count from 1. With 5 rows shown and 3 entered, rows 3 to 5 change; the later grid
  // rows have no object and are skipped. The totals stay valid because they sum amounts, not
  // rates.
  for (int row = std::max(from, 1); row <= IBulkTarget::GridDataRows; ++row) {
    if (THistoryRow* shown = Target().GridRowObject(row)) {
      shown->Rate = rate;
      Target().SetGridRateCell(row, text);
    }
  }
  SBSave->setEnabled(false);
  return true;
}

void TDravo50AAF::SBSaveClick() {
  if (ApplyChange()) Close();
}

bool TDravo50AAF::FormCloseQuery(int& Result) {
  Result = Rejected;
  // These zero tests repeat those of ApplyChange, so the callback below can drop its result.
  if (!SBSave->isEnabled() || NumEdit1->Value() == 0 || NumEdit3->Value() == 0) return true;
  return ConfirmApplyOnClose(
      QStringLiteral("データは入力されていますが\r\n変更が反映されていません。\r\n"
                     "変更が反映してから「終了」しますか？"),
      [this] { ApplyChange(); }, Result);
}

}  // namespace tessary
