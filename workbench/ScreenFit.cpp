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

class TScreenFitFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      if (IsFittedWindow(*w)) FitToScreen(*w);
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

QMargins AssumedWindowFrame() {
  return QMargins(8, 32, 8, 8);
}

void FitToScreen(QWidget& w) {
  QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QMargins frame = AssumedWindowFrame();
  if (const QWindow* handle = w.windowHandle()) {
    const QMargins real = handle->frameMargins();
    frame =
        QMargins(std::max(frame.left(), real.left()), std::max(frame.top(), real.top()),
                 std::max(frame.right(), real.right()), std::max(frame.bottom(), real.bottom()));
  }
  const QSize room(area.width() - frame.left() - frame.right(),
                   area.height() - frame.top() - frame.bottom());
  if (room.width() <= 0 || room.height() <= 0) return;

  QSize size = w.size();
  if (size.width() > room.width() || size.height() > room.height()) {
    size = size.boundedTo(room);
    // A fixed size gives way: better a dialog that scrolls or packs tighter than one whose
    // buttons are off the screen.
    w.setMinimumSize(w.minimumSize().boundedTo(size));
    w.resize(size);
  }
  // The frame's top-left is the window's position.
  QPoint at = w.pos();
  const int outerWidth = size.width() + frame.left() + frame.right();
  const int outerHeight = size.height() + frame.top() + frame.bottom();
  at.setX(std::clamp(at.x(), area.left(), area.right() + 1 - outerWidth));
  at.setY(std::clamp(at.y(), area.top(), area.bottom() + 1 - outerHeight));
  if (at != w.pos()) w.move(at);
}

void InstallScreenFit() {
  if (!qApp) return;
  static QPointer<TScreenFitFilter> filter;
  if (filter) return;
  filter = new TScreenFitFilter(qApp);
  qApp->installEventFilter(filter);
}

}  // namespace tessary
