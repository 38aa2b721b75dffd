#include "workbench/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace tessary {

namespace {

// Popups and tool tips place themselves; only real windows are fitted.
bool IsFittedWindow(const QWidget& w) {
  if (!w.isWindow()) return false;
  const Qt::WindowType type = w.windowType();
  return type == Qt::Window || type == Qt::Dialog || type == Qt::Tool || type == Qt::Sheet;
}

// The window a new window belongs to: its parent's, or, for one made without a parent, the
// window the user was working in when it opened.
QWidget* OwnerOf(QWidget& w) {
  if (QWidget* parent = w.parentWidget()) return parent->window();
  for (QWidget* candidate : {QApplication::activeModalWidget(), QApplication::activeWindow()})
    if (candidate && candidate != &w && candidate->isVisible()) return candidate->window();
  return nullptr;
}

class TScreenFitFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      if (IsFittedWindow(*w)) {
        // A window nobody placed would otherwise be fitted from the screen's corner, where it
        // has not been put by anyone.
        if (!w->testAttribute(Qt::WA_Moved)) CentreOverOwner(*w, OwnerOf(*w));
        FitToScreen(*w);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

QMargins AssumedWindowFrame() {
  return QMargins(8, 32, 8, 8);
}

void CentreOverOwner(QWidget& w, const QWidget* owner) {
  QMargins real;
  if (const QWindow* handle = w.windowHandle()) real = handle->frameMargins();
  QPoint centre;
  if (owner) {
    centre = owner->geometry().center();
  } else {
    QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    centre = screen->availableGeometry().center();
  }
  QRect client(QPoint(), w.size());
  client.moveCenter(centre);
  // pos() is the frame's corner; the client area lies the frame's margins inside it.
  w.move(client.topLeft() - QPoint(real.left(), real.top()));
}

void FitToScreen(QWidget& w) {
  // The screen the window lies on, which for a dialog just centred is its owner's.
  QScreen* screen = QGuiApplication::screenAt(w.geometry().center());
  if (!screen) screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The frame is known only once the window manager has drawn it; until then the larger guess.
  QMargins real;
  if (const QWindow* handle = w.windowHandle()) real = handle->frameMargins();
  const QMargins guess = AssumedWindowFrame();
  const QMargins frame(std::max(guess.left(), real.left()), std::max(guess.top(), real.top()),
                       std::max(guess.right(), real.right()),
                       std::max(guess.bottom(), real.bottom()));
  const QRect room = area.marginsRemoved(frame);
  if (room.width() <= 0 || room.height() <= 0) return;

  QSize size = w.size();
  if (size.width() > room.width() || size.height() > room.height()) {
    size = size.boundedTo(room.size());
    // A fixed size gives way: better a dialog that scrolls or packs tighter than one whose
    // buttons are off the screen.
    w.setMinimumSize(w.minimumSize().boundedTo(size));
    w.resize(size);
  }
  // pos() is the frame's corner; the client area lies the real frame's margins inside it.
  const QPoint client = w.pos() + QPoint(real.left(), real.top());
  const QPoint fitted(std::clamp(client.x(), room.left(), room.right() + 1 - size.width()),
                      std::clamp(client.y(), room.top(), room.bottom() + 1 - size.height()));
  if (fitted != client) w.move(fitted - QPoint(real.left(), real.top()));
}

void InstallScreenFit() {
  if (!qApp) return;
  static QPointer<TScreenFitFilter> filter;
  if (filter) return;
  filter = new TScreenFitFilter(qApp);
  qApp->installEventFilter(filter);
}

}  // namespace tessary
