#include "workbench/Messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tessary {

namespace {

QString DefaultCaption(TMsgIcon icon) {
  switch (icon) {
    case TMsgIcon::Warning:
      return QStringLiteral("警告");
    case TMsgIcon::Error:
      return QStringLiteral("エラー");
    case TMsgIcon::Information:
      return QStringLiteral("情報");
    case TMsgIcon::Confirmation:
      return QStringLiteral("確認");
    case TMsgIcon::None:
      break;
  }
  return QApplication::applicationDisplayName();
}

QMessageBox::Icon BoxIcon(TMsgIcon icon) {
  switch (icon) {
    case TMsgIcon::Warning:
      return QMessageBox::Warning;
    case TMsgIcon::Error:
      return QMessageBox::Critical;
    case TMsgIcon::Information:
      return QMessageBox::Information;
    case TMsgIcon::Confirmation:
      return QMessageBox::Question;
    case TMsgIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

std::vector<TMsgResult> ButtonList(TMsgButtons buttons) {
  switch (buttons) {
    case TMsgButtons::Ok:
      return {TMsgResult::Ok};
    case TMsgButtons::OkCancel:
      return {TMsgResult::Ok, TMsgResult::Cancel};
    case TMsgButtons::YesCancel:
      return {TMsgResult::Yes, TMsgResult::Cancel};
    case TMsgButtons::YesNo:
      return {TMsgResult::Yes, TMsgResult::No};
    case TMsgButtons::YesNoCancel:
      return {TMsgResult::Yes, TMsgResult::No, TMsgResult::Cancel};
  }
  return {TMsgResult::Ok};
}

QString ButtonText(TMsgResult r) {
  switch (r) {
    case TMsgResult::Ok:
      return QStringLiteral("OK");
    case TMsgResult::Cancel:
      return QStringLiteral("キャンセル");
    case TMsgResult::Yes:
      return QStringLiteral("はい(&Y)");
    case TMsgResult::No:
      return QStringLiteral("いいえ(&N)");
  }
  return {};
}

QMessageBox::ButtonRole Role(TMsgResult r) {
  switch (r) {
    case TMsgResult::Ok:
      return QMessageBox::AcceptRole;
    case TMsgResult::Yes:
      return QMessageBox::YesRole;
    case TMsgResult::No:
      return QMessageBox::NoRole;
    case TMsgResult::Cancel:
      break;
  }
  return QMessageBox::RejectRole;
}

std::string Utf8(const QString& s) {
  return s.toStdString();
}

}  // namespace

void ShowWarning(const QString& text) {
  Messages().Show(Utf8(text), "", TMsgIcon::Warning, TMsgButtons::Ok);
}
void ShowError(const QString& text) {
  Messages().Show(Utf8(text), "", TMsgIcon::Error, TMsgButtons::Ok);
}
void ShowInformation(const QString& text) {
  Messages().Show(Utf8(text), "", TMsgIcon::Information, TMsgButtons::Ok);
}
TMsgResult Confirm(const QString& text, TMsgButtons buttons) {
  return Messages().Show(Utf8(text), "", TMsgIcon::Confirmation, buttons);
}

TMsgResult EscapeResult(TMsgButtons buttons) {
  const auto list = ButtonList(buttons);
  for (TMsgResult wanted : {TMsgResult::Cancel, TMsgResult::No, TMsgResult::Ok})
    for (TMsgResult r : list)
      if (r == wanted) return r;
  return list.front();
}

TMsgResult TQtMessageService::Show(const std::string& Text, const std::string& Caption,
                                   TMsgIcon Icon, TMsgButtons Buttons) {
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(Caption.empty() ? DefaultCaption(Icon) : QString::fromStdString(Caption));
  box.setIcon(BoxIcon(Icon));
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(Text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  std::vector<std::pair<QPushButton*, TMsgResult>> made;
  const TMsgResult escape = EscapeResult(Buttons);
  for (TMsgResult r : ButtonList(Buttons)) {
    QPushButton* b = box.addButton(ButtonText(r), Role(r));
    b->setObjectName(ButtonText(r));
    made.emplace_back(b, r);
    if (made.size() == 1) box.setDefaultButton(b);
    if (r == escape) box.setEscapeButton(b);
  }
  box.exec();
  for (const auto& [b, r] : made)
    if (box.clickedButton() == b) return r;
  return escape;
}

void InstallQtMessageService() {
  static TQtMessageService service;
  SetMessageService(&service);
}

TMsgResult TRecordingMessageService::Show(const std::string& Text, const std::string& Caption,
                                          TMsgIcon Icon, TMsgButtons Buttons) {
  shown_.push_back({QString::fromStdString(Text), QString::fromStdString(Caption), Icon, Buttons});
  if (answers_.empty()) {
    ++unanswered_;
    return EscapeResult(Buttons);
  }
  const TMsgResult r = answers_.front();
  answers_.pop_front();
  return r;
}

}  // namespace tessary
