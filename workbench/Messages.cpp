#include "workbench/Messages.h"

#include <QMessageBox>
#include <QPushButton>

namespace tessary {

namespace {

IMessageService*& Current() {
  static IMessageService* current = nullptr;
  return current;
}

TQtMessageService& QtService() {
  static TQtMessageService service;
  return service;
}

QString Caption(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::Warning: return QStringLiteral("警告");
    case TMsgDlgType::Error: return QStringLiteral("エラー");
    case TMsgDlgType::Information: return QStringLiteral("情報");
    case TMsgDlgType::Confirmation: return QStringLiteral("確認");
  }
  return {};
}

QMessageBox::Icon Icon(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::Warning: return QMessageBox::Warning;
    case TMsgDlgType::Error: return QMessageBox::Critical;
    case TMsgDlgType::Information: return QMessageBox::Information;
    case TMsgDlgType::Confirmation: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

std::vector<TModalResult> ButtonList(TMsgDlgButtons buttons) {
  switch (buttons) {
    case TMsgDlgButtons::Ok: return {TModalResult::Ok};
    case TMsgDlgButtons::OkCancel: return {TModalResult::Ok, TModalResult::Cancel};
    case TMsgDlgButtons::YesCancel: return {TModalResult::Yes, TModalResult::Cancel};
    case TMsgDlgButtons::YesNo: return {TModalResult::Yes, TModalResult::No};
    case TMsgDlgButtons::YesNoCancel: return {TModalResult::Yes, TModalResult::No, TModalResult::Cancel};
  }
  return {TModalResult::Ok};
}

QString ButtonText(TModalResult r) {
  switch (r) {
    case TModalResult::Ok: return QStringLiteral("OK");
    case TModalResult::Cancel: return QStringLiteral("キャンセル");
    case TModalResult::Yes: return QStringLiteral("はい(&Y)");
    case TModalResult::No: return QStringLiteral("いいえ(&N)");
    case TModalResult::None: break;
  }
  return {};
}

QMessageBox::ButtonRole Role(TModalResult r) {
  switch (r) {
    case TModalResult::Ok: return QMessageBox::AcceptRole;
    case TModalResult::Yes: return QMessageBox::YesRole;
    case TModalResult::No: return QMessageBox::NoRole;
    default: return QMessageBox::RejectRole;
  }
}

}  // namespace

IMessageService& Messages() { return Current() ? *Current() : QtService(); }

IMessageService* SetMessageService(IMessageService* service) {
  IMessageService* previous = Current();
  Current() = service;
  return previous;
}

void ShowWarning(const QString& text, QWidget* parent) {
  Messages().MessageDlg(text, TMsgDlgType::Warning, TMsgDlgButtons::Ok, parent);
}

void ShowError(const QString& text, QWidget* parent) {
  Messages().MessageDlg(text, TMsgDlgType::Error, TMsgDlgButtons::Ok, parent);
}

void ShowInformation(const QString& text, QWidget* parent) {
  Messages().MessageDlg(text, TMsgDlgType::Information, TMsgDlgButtons::Ok, parent);
}

TModalResult Confirm(const QString& text, TMsgDlgButtons buttons, QWidget* parent) {
  return Messages().MessageDlg(text, TMsgDlgType::Confirmation, buttons, parent);
}

TModalResult EscapeResult(TMsgDlgButtons buttons) {
  const auto list = ButtonList(buttons);
  for (TModalResult wanted : {TModalResult::Cancel, TModalResult::No, TModalResult::Ok})
    for (TModalResult r : list)
      if (r == wanted) return r;
  return list.front();
}

TModalResult TQtMessageService::MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                                           QWidget* parent) {
  QMessageBox box(parent);
  box.setWindowTitle(Caption(type));
  box.setIcon(Icon(type));
  box.setTextFormat(Qt::PlainText);
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  box.setText(shown);
  std::vector<std::pair<QPushButton*, TModalResult>> made;
  const TModalResult escape = EscapeResult(buttons);
  for (TModalResult r : ButtonList(buttons)) {
    QPushButton* b = box.addButton(ButtonText(r), Role(r));
    made.emplace_back(b, r);
    if (made.size() == 1) box.setDefaultButton(b);
    if (r == escape) box.setEscapeButton(b);
  }
  box.exec();
  for (const auto& [b, r] : made)
    if (box.clickedButton() == b) return r;
  return escape;
}

TModalResult TRecordingMessageService::MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                                                  QWidget*) {
  shown_.push_back({text, type, buttons});
  if (answers_.empty()) {
    ++unanswered_;
    return EscapeResult(buttons);
  }
  const TModalResult r = answers_.front();
  answers_.pop_front();
  return r;
}

}  // namespace tessary
