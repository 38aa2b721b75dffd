/*
 * Gives the bulk dialogs one way out and one key handler. The close button, Escape and the
 * window's close box all end in Close, which asks FormCloseQuery and then finishes with the result
 * the query chose. A derived dialog creates its controls first and then calls WatchControls, after
 * which eventFilter sees their key presses before they do.
 */
#include "workbench/BulkDialog.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPalette>
#include <QPushButton>
#include <cmath>

#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/NumEdit.h"

namespace tessary {

TBulkDialog::TBulkDialog(IBulkTarget& Target, QWidget* Parent) : QDialog(Parent), target_(Target) {
  setModal(true);
}

void TBulkDialog::SetupForm(const QString& Caption, int Width, int Height, const QColor& Color) {
  setWindowTitle(Caption);
  setFixedSize(Width, Height);
  QPalette p = palette();
  p.setColor(QPalette::Window, Color);
  setPalette(p);
  setAutoFillBackground(true);
  setFont(JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"), 9));
}

void TBulkDialog::WatchControls() {
  // Takes the widgets that exist now, at any depth; one created later is not watched.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

QPushButton* TBulkDialog::MakeSpeedButton(const QString& ObjectName, const QString& Caption, int X,
                                          int Y, int W, int H) {
  auto* b = new QPushButton(Caption, this);
  b->setObjectName(ObjectName);
  b->setGeometry(X, Y, W, H);
  b->setFocusPolicy(Qt::NoFocus);
  // A QPushButton inside a QDialog starts out as auto-default, and Enter could press it.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

void TBulkDialog::MakeSaveAndCloseButtons(const QString& SaveCaption, int X, int Y, int H) {
  SBSave = MakeSpeedButton(QStringLiteral("SBSave"), SaveCaption, X, Y, 88, H);
  SBSave->setEnabled(false);
  SpeedButton1 = MakeSpeedButton(QStringLiteral("SpeedButton1"), QStringLiteral("閉じる(&C)"),
                                 X + 94, Y, 88, H);
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
}

TNumEdit* TBulkDialog::MakeRowEdit(const QString& ObjectName, int Y) {
  auto* e = new TNumEdit(this);
  e->setObjectName(ObjectName);
  e->SetComma(false);
  e->SetMaxDegits(3);
  e->setGeometry(16, Y, 48, 22);
  return e;
}

int TBulkDialog::RowNumber(const TNumEdit& Edit) {
  return static_cast<int>(std::trunc(Edit.Value()));
}

bool TBulkDialog::ConfirmApplyOnClose(const QString& Question, const std::function<void()>& Apply,
                                      int& Result) {
  switch (Confirm(Question, TMsgButtons::YesNoCancel)) {
    case TMsgResult::Yes:
      Apply();
      Result = Accepted;
      return true;
    case TMsgResult::No:
      // Result stays as Close set it, Rejected.
      return true;
    default:
      return false;
  }
}

bool TBulkDialog::FormCloseQuery(int& Result) {
  Result = Rejected;
  return true;
}

void TBulkDialog::Close() {
  // A close asked for while the query is running (applying a change closes too) is the same
  // close: the outer query decides.
  if (closing_) return;
  closing_ = true;
  int result = Rejected;
  const bool close = FormCloseQuery(result);
  closing_ = false;
  // done ends the dialog directly; reject would lead back into Close.
  if (close) done(result);
}

void TBulkDialog::reject() {
  Close();
}

bool TBulkDialog::eventFilter(QObject* Watched, QEvent* Event) {
  if (enterMovesFocus_ && Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    // Shift+Enter also moves forward, while Ctrl or Alt lets the key through to the control.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      focusNextChild();
      return true;
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

}  // namespace tessary
