#include "workbench/Messages.h"

#include <QApplication>
#include <QGridLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>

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

// The dialog centres itself on its owner before the box lays out its text, at a size that a
// text that wraps then outgrows: the box is centred again at the size it is shown at, and kept
// on the screen as the dialog keeps itself. A window manager frames the box only once it is
// mapped, after this: until then the box is taken to be framed as its owner is.
class TCentredBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    Place();
  }

 private:
  static QMargins FrameOf(const QWidget& w) {
    const QRect f = w.frameGeometry(), g = w.geometry();
    return {g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom()};
  }

  void Place() {
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (owner && !owner->isVisible()) owner = nullptr;
    const QScreen* where = owner ? owner->screen() : screen();
    if (!where) return;
    const QRect area = where->availableGeometry();
    // Not yet framed by a window manager: framed as its owner is.
    QMargins frame = FrameOf(*this);
    if (owner && frameGeometry().size() == size()) frame = FrameOf(*owner);
    QRect r(QPoint(), size().grownBy(frame));
    r.moveCenter(owner ? owner->frameGeometry().center() : area.center());
    r.moveLeft(std::max(area.left(), std::min(r.left(), area.right() + 1 - r.width())));
    r.moveTop(std::max(area.top(), std::min(r.top(), area.bottom() + 1 - r.height())));
    // The inner geometry: a window manager keeps it where it is asked to be and frames it
    // around it.
    setGeometry(QRect(r.topLeft() + QPoint(frame.left(), frame.top()), size()));
  }
};

// The window a box belongs to. Just after another box closed no window is active until the
// window manager activates one again, so the box falls back to the dialog that runs modal, then
// to the window the last box belonged to, then to a visible window of the program.
QPointer<QWidget> lastOwner;

QWidget* BoxOwner() {
  auto usable = [](QWidget* w) -> QWidget* {
    if (!w) return nullptr;
    w = w->window();
    const Qt::WindowType type = w->windowType();
    if (!w->isVisible() || qobject_cast<QMessageBox*>(w) ||
        (type != Qt::Window && type != Qt::Dialog))
      return nullptr;
    return w;
  };
  QWidget* owner = usable(QApplication::activeWindow());
  if (!owner) owner = usable(QApplication::activeModalWidget());
  if (!owner) owner = usable(lastOwner.data());
  if (!owner) {
    QWidget* any = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!usable(w) || w != w->window()) continue;
      if (qobject_cast<QMainWindow*>(w)) {
        owner = w;
        break;
      }
      if (!any) any = w;
    }
    if (!owner) owner = any;
  }
  lastOwner = owner;
  return owner;
}

}  // namespace

int NeededTitleWidth(const QWidget& window) {
  // The frame's title uses the application's font; its icon and buttons take about this much.
  constexpr int kFrameControls = 150;
  return QFontMetrics(QApplication::font()).horizontalAdvance(window.windowTitle()) +
         kFrameControls;
}

void FitTitle(QMessageBox& box) {
  // The box sizes itself to its layout's minimum width, so a spacer of the title's width keeps
  // a short text from cutting the title.
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  grid->addItem(new QSpacerItem(NeededTitleWidth(box), 0, QSizePolicy::Minimum), grid->rowCount(),
                0, 1, grid->columnCount());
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

namespace {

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
TMsgResult ConfirmDiscard(const QString& text, TMsgButtons buttons, TMsgResult safe,
                          TMsgIcon icon) {
  return Messages().Ask(Utf8(text), "", icon, TMsgQuestion{buttons, safe, {}});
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
  return Ask(Text, Caption, Icon, TMsgQuestion{Buttons, ButtonList(Buttons).front(), {}});
}

TMsgResult TQtMessageService::Ask(const std::string& Text, const std::string& Caption,
                                  TMsgIcon Icon, const TMsgQuestion& Question) {
  TCentredBox box(BoxOwner());
  box.setWindowTitle(Caption.empty() ? DefaultCaption(Icon) : QString::fromStdString(Caption));
  box.setIcon(BoxIcon(Icon));
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(Text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  std::vector<std::pair<QPushButton*, TMsgResult>> made;
  const TMsgResult escape = EscapeResult(Question.Buttons);
  for (TMsgResult r : ButtonList(Question.Buttons)) {
    const size_t i = made.size();
    const QString text =
        i < Question.Captions.size() ? QString::fromStdString(Question.Captions[i]) : ButtonText(r);
    QPushButton* b = box.addButton(text, Role(r));
    b->setObjectName(ButtonText(r));
    made.emplace_back(b, r);
    if (r == Question.Default || (i == 0 && !box.defaultButton())) box.setDefaultButton(b);
    if (r == escape) box.setEscapeButton(b);
  }
  FitTitle(box);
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
  return Ask(Text, Caption, Icon, TMsgQuestion{Buttons, ButtonList(Buttons).front(), {}});
}

TMsgResult TRecordingMessageService::Ask(const std::string& Text, const std::string& Caption,
                                         TMsgIcon Icon, const TMsgQuestion& Question) {
  const TMsgButtons Buttons = Question.Buttons;
  QStringList captions;
  for (const std::string& c : Question.Captions) captions << QString::fromStdString(c);
  shown_.push_back({QString::fromStdString(Text), QString::fromStdString(Caption), Icon, Buttons,
                    Question.Default, captions});
  if (answers_.empty()) {
    ++unanswered_;
    return EscapeResult(Buttons);
  }
  const TMsgResult r = answers_.front();
  answers_.pop_front();
  return r;
}

}  // namespace tessary
