#pragma once
// Common ground of the history page's bulk dialogs: the wizard's rows behind IBulkTarget,
// closing through a close query, Enter as "next control", and flat speed buttons that never
// take the focus or act as the default button.
#include <QDialog>
#include <QString>
#include <functional>

#include "workbench/BulkTarget.h"

class QPushButton;

namespace tessary {

class TNumEdit;

class TBulkDialog : public QDialog {
  Q_OBJECT

 public:
  TBulkDialog(IBulkTarget& Target, QWidget* Parent);

  IBulkTarget& Target() { return target_; }

  QPushButton* SpeedButton1 = nullptr;  // "閉じる(&C)"
  QPushButton* SBSave = nullptr;        // the dialog's action, enabled once something is entered

  void SpeedButton1Click() { Close(); }

  // Closes the dialog as its close button does: the close query runs first and may keep it
  // open. The result is Rejected unless the query chose another one.
  void Close();
  // Escape and the window's close box go through the close query too.
  void reject() override;

 protected:
  // True to close, with the dialog's result in Result (Rejected on entry).
  virtual bool FormCloseQuery(int& Result);
  // Enter moves the focus to the next control and is swallowed (as with the form's key preview).
  void SetEnterMovesFocus(bool On) { enterMovesFocus_ = On; }
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // Fixed client size, the given background colour and the wizard's font.
  void SetupForm(const QString& Caption, int Width, int Height, const QColor& Color);
  // Call after every control exists, so the key preview sees them all.
  void WatchControls();
  // SBSave (disabled) at X, Y and the close button beside it, which closes the dialog.
  void MakeSaveAndCloseButtons(const QString& SaveCaption, int X, int Y, int H);
  // A grid-row number box at the dialog's left edge: three digits, no separators.
  TNumEdit* MakeRowEdit(const QString& ObjectName, int Y);
  // The grid row a row-number box holds (fractions dropped).
  static int RowNumber(const TNumEdit& Edit);
  // Asks whether to apply a pending change before closing: Yes applies and closes Accepted,
  // No closes Rejected, Cancel keeps the dialog open.
  bool ConfirmApplyOnClose(const QString& Question, const std::function<void()>& Apply,
                           int& Result);

 private:
  QPushButton* MakeSpeedButton(const QString& ObjectName, const QString& Caption, int X, int Y,
                               int W, int H);

  IBulkTarget& target_;
  bool enterMovesFocus_ = false;
  bool closing_ = false;
};

}  // namespace tessary
