#pragma once
// Common ground of the shell's settings dialogs: fixed size and font, closing through a close
// query, flat buttons that never take the focus, a key preview, the registry they keep their
// settings in, and the help button.
#include <QDialog>
#include <QPushButton>
#include <QString>
#include <functional>
#include <memory>

#include "platform/settings/Registry.h"
#include "workbench/core/MessageService.h"

class QAbstractButton;
class QKeyEvent;

namespace tessary {

class TShellDialog : public QDialog {
  Q_OBJECT

 public:
  // Without a registry the dialog opens the default one when it first needs it.
  TShellDialog(QWidget* Parent, TRegistry* Registry);
  ~TShellDialog() override;

  // Closes as the close button does: the close query runs first and may keep the dialog open.
  void Close();
  // Escape and the window's close box go through the close query too.
  void reject() override;
  void done(int Result) override;

  // Clicks the button when it is enabled (F1 and F3).
  static void PressButton(QAbstractButton* Button);
  // Shows the help page of the sender's "HelpContext".
  static void ShowHelpOf(QObject* Sender);

 protected:
  // True to close, with the dialog's result in Result (Rejected on entry).
  virtual bool FormCloseQuery(int& Result);
  // Runs whenever the dialog closes.
  virtual void FormClose() {}
  // With the key preview on, every key pressed in the dialog comes here first; true consumes it.
  virtual bool FormKeyDown(QKeyEvent* Key);

  void SetupForm(const QString& ObjectName, const QString& Caption, int Width, int Height);
  QPushButton* MakeSpeedButton(QWidget* Parent, const QString& ObjectName, const QString& Caption,
                               const QString& Hint, int X, int Y, int W, int H);
  // Call after every control exists, so the preview sees them all.
  void PreviewKeys();
  // The question before closing with unsaved changes (Yes, No, Cancel): Yes runs Save and closes
  // Accepted when it succeeded (a save stopped by its warning keeps the dialog open), No closes
  // Rejected, Cancel keeps the dialog open. True to close.
  static bool AskSaveOnClose(const QString& Question, TMsgIcon Icon,
                             const std::function<bool()>& Save, int& Result);
  // The options and folder dialogs: with their save button enabled, that question before closing.
  bool AskUnsavedOnClose(QAbstractButton* SaveButton, const std::function<bool()>& Save,
                         int& Result);
  // A save button's click: saves and, when that succeeded, closes.
  void SaveAndClose(const std::function<bool()>& Save);
  // The keys of the shell's dialogs: Ctrl+P prints the dialog (when Print), Enter moves to the
  // next control, F1 presses First and F3 presses SaveButton (each when given and enabled).
  // True when the key was one of them.
  bool DialogKeys(QKeyEvent* Key, QAbstractButton* First, QAbstractButton* SaveButton, bool Print);
  // Runs an event handler; an error it raises is shown and the dialog stays as it is.
  void RunHandler(const std::function<void()>& Handler);
  // Ctrl with P and nothing else.
  static bool IsPrintKey(const QKeyEvent* Key);
  static bool IsEnterKey(const QKeyEvent* Key);

  TRegistry& Registry();
  TRegIniFile RegIni();

  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::unique_ptr<TRegistry> ownRegistry_;
  TRegistry* registry_;
  bool closing_ = false;
};

}  // namespace tessary
