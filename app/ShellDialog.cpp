/*
 * Gives the dialogs built on it one way to close, one way to run handlers and one set of keys.
 * Close asks FormCloseQuery, and when that agrees, done calls FormClose and ends the dialog with
 * the query's result. PreviewKeys sends the key presses of the dialog and its children through
 * eventFilter to FormKeyDown before the focused widget sees them. Handlers run through RunHandler
 * report a standard exception as a message instead of letting it escape into Qt.
 */
#include "app/ShellDialog.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <exception>

#include "app/TessaryG.h"
#include "platform/help/Help.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/core/ShellServices.h"

namespace tessary {

TShellDialog::TShellDialog(QWidget* Parent, TRegistry* Registry)
    : QDialog(Parent), registry_(Registry) {
  setModal(true);
}

// Without a registry from the caller, one is made at first use and kept for the life of the
// dialog; a registry passed in is not owned.
TRegistry& TShellDialog::Registry() {
  if (!registry_) {
    ownRegistry_ = std::make_unique<TRegistry>();
    registry_ = ownRegistry_.get();
  }
  return *registry_;
}

TShellDialog::~TShellDialog() = default;

TRegIniFile TShellDialog::RegIni() {
  return TRegIniFile(Registry(), QString::fromStdString(RegKey));
}

void TShellDialog::SetupForm(const QString& ObjectName, const QString& Caption, int Width,
                             int Height) {
  setObjectName(ObjectName);
  setWindowTitle(Caption);
  setFixedSize(Width, Height);
  setFont(JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"), 9));
}

QPushButton* TShellDialog::MakeSpeedButton(QWidget* Parent, const QString& ObjectName,
                                           const QString& Caption, const QString& Hint, int X,
                                           int Y, int W, int H) {
  auto* b = new QPushButton(Caption, Parent);
  b->setObjectName(ObjectName);
  b->setToolTip(Hint);
  b->setGeometry(X, Y, W, H);
  // A click leaves the focus in the field being edited, and Tab skips the button.
  b->setFocusPolicy(Qt::NoFocus);
  // Push buttons in a QDialog are otherwise auto-default and would answer Enter.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

void TShellDialog::PreviewKeys() {
  installEventFilter(this);
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

void TShellDialog::PressButton(QAbstractButton* Button) {
  if (Button && Button->isEnabled()) Button->click();
}

void TShellDialog::ShowHelpOf(QObject* Sender) {
  if (Sender) Help().ShowContext(Sender->property("HelpContext").toInt());
}

bool TShellDialog::IsPrintKey(const QKeyEvent* Key) {
  return Key->key() == Qt::Key_P && Key->modifiers() == Qt::ControlModifier;
}

bool TShellDialog::IsEnterKey(const QKeyEvent* Key) {
  return Key->key() == Qt::Key_Return || Key->key() == Qt::Key_Enter;
}

void TShellDialog::RunHandler(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()));
  }
}

// True lets the dialog close. Yes closes with Accepted once Save succeeds; No closes with
// Rejected; a failed save or any other answer keeps it open.
bool TShellDialog::AskSaveOnClose(const QString& Question, TMsgIcon Icon,
                                  const std::function<bool()>& Save, int& Result) {
  Result = Rejected;
  switch (Messages().Show(Question.toStdString(), std::string(), Icon, TMsgButtons::YesNoCancel)) {
    case TMsgResult::Yes:
      if (!Save()) return false;
      Result = Accepted;
      return true;
    case TMsgResult::No:
      return true;
    default:
      return false;
  }
}

bool TShellDialog::AskUnsavedOnClose(QAbstractButton* SaveButton, const std::function<bool()>& Save,
                                     int& Result) {
  Result = Rejected;
  // The enabled state of the save button is what marks unsaved data.
  if (!SaveButton->isEnabled()) return true;
  return AskSaveOnClose(
      QStringLiteral(
          "データは変更されていますが\r\n保存されていません。\r\n保存してから「終了」しますか？"),
      TMsgIcon::Information, Save, Result);
}

void TShellDialog::SaveAndClose(const std::function<bool()>& Save) {
  bool saved = false;
  RunHandler([&] { saved = Save(); });
  if (saved) Close();
}

bool TShellDialog::DialogKeys(QKeyEvent* Key, QAbstractButton* First, QAbstractButton* SaveButton,
                              bool Print) {
  if (Print && IsPrintKey(Key)) {
    PrintFormImageEntry(this, 0);
    return true;
  }
  // The modifiers are masked because Enter on the number pad carries KeypadModifier. Shift+Enter
  // also moves forward.
  if (IsEnterKey(Key) && !(Key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    focusNextChild();
    return true;
  }
  if (Key->modifiers() != Qt::NoModifier) return false;
  if (Key->key() == Qt::Key_F1 && First) {
    PressButton(First);
    return true;
  }
  if (Key->key() == Qt::Key_F3 && SaveButton) {
    PressButton(SaveButton);
    return true;
  }
  return false;
}

bool TShellDialog::FormCloseQuery(int& Result) {
  Result = Rejected;
  return true;
}

bool TShellDialog::FormKeyDown(QKeyEvent*) {
  return false;
}

void TShellDialog::Close() {
  // A close asked for while the query runs (saving closes too) is the same close: the outer
  // query decides.
  if (closing_) return;
  closing_ = true;
  int result = Rejected;
  bool close = false;
  // An exception in the query leaves close false, so the dialog stays open.
  RunHandler([&] { close = FormCloseQuery(result); });
  closing_ = false;
  if (close) done(result);
}

// QDialog sends Esc and the title bar's close button here, so they run the query too.
void TShellDialog::reject() {
  Close();
}

void TShellDialog::done(int Result) {
  FormClose();
  QDialog::done(Result);
}

bool TShellDialog::eventFilter(QObject* Watched, QEvent* Event) {
  // The window test leaves alone keys meant for another window whose parent is this dialog.
  if (Event->type() == QEvent::KeyPress && Watched->isWidgetType() &&
      static_cast<QWidget*>(Watched)->window() == this) {
    bool consumed = false;
    RunHandler([&] { consumed = FormKeyDown(static_cast<QKeyEvent*>(Event)); });
    if (consumed) return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

}  // namespace tessary
