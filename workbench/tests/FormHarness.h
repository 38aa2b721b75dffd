#pragma once
// Small harness for form tests under QT_QPA_PLATFORM=offscreen: show a form, find and
// set its controls, press buttons and keys, answer message boxes and date dialogs from a
// script, and grab the form as an image. Header-only, for any test program.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "workbench/DateInput.h"
#include "workbench/Messages.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace tessary::test {

// Shows the form and makes it the active window, so focus and key events behave.
inline void ShowOffscreen(QWidget& form) {
  form.show();
  QApplication::setActiveWindow(&form);
  form.activateWindow();
  (void)QTest::qWaitForWindowExposed(&form, 1000);
  QCoreApplication::processEvents();
}

// Moves the keyboard focus, delivering focus-out and focus-in events at once.
inline void FocusOn(QWidget* widget) {
  QApplication::setActiveWindow(widget->window());
  widget->setFocus(Qt::OtherFocusReason);
  QCoreApplication::processEvents();
}

// The child of `root` with the given object name and type; throws when there is none,
// so a misspelt name fails the test loudly.
template <class T = QWidget>
T* Find(QWidget& root, const QString& name) {
  T* found = root.objectName() == name ? qobject_cast<T*>(&root) : nullptr;
  if (!found) found = root.findChild<T*>(name);
  if (!found) throw std::runtime_error("no control named " + name.toStdString());
  return found;
}

inline void SetText(QWidget& root, const QString& name, const QString& text) {
  Find<QLineEdit>(root, name)->setText(text);
}

inline void SetChecked(QWidget& root, const QString& name, bool checked) {
  Find<QAbstractButton>(root, name)->setChecked(checked);
}

inline void SetIndex(QWidget& root, const QString& name, int index) {
  Find<QComboBox>(root, name)->setCurrentIndex(index);
}

// Clicks a button as the user would (only when it is enabled).
inline void Click(QWidget& root, const QString& name) {
  QAbstractButton* b = Find<QAbstractButton>(root, name);
  if (b->isEnabled()) b->click();
  QCoreApplication::processEvents();
}

// Types characters into the widget ("\b" backspace, "\r" Enter, "\t" Tab, "\x1b" Escape).
inline void Keys(QWidget* target, const QString& keys) {
  for (QChar c : keys) {
    switch (c.unicode()) {
      case u'\b':
        QTest::keyClick(target, Qt::Key_Backspace);
        break;
      case u'\r':
        QTest::keyClick(target, Qt::Key_Return);
        break;
      case u'\t':
        QTest::keyClick(target, Qt::Key_Tab);
        break;
      case 0x1b:
        QTest::keyClick(target, Qt::Key_Escape);
        break;
      default:
        QTest::keyClick(target, c.toLatin1());
        break;
    }
  }
}

inline void Key(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(target, key, modifiers);
}

inline QImage Grab(QWidget& form) {
  return form.grab().toImage();
}

// Runs `answer` on the next modal window (a real QDialog or message box) once it is
// open; with `wanted`, on the first one it accepts (a slow machine may deliver the timer while
// another modal window is still the active one). Call before the code that opens it; the modal
// loop delivers the timer.
inline void WhenModal(std::function<void(QWidget*)> answer, int timeoutMs = 5000,
                      std::function<bool(QWidget*)> wanted = {}) {
  auto* timer = new QTimer;
  auto elapsed = std::make_shared<int>(0);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, elapsed, answer, timeoutMs, wanted] {
    QWidget* modal = QApplication::activeModalWidget();
    *elapsed += 10;
    if (modal && modal->isVisible() && (!wanted || wanted(modal))) {
      timer->stop();
      timer->deleteLater();
      answer(modal);
    } else if (*elapsed > timeoutMs) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

// Scripted message boxes and date dialogs for the lifetime of the object.
class TScriptedServices {
 public:
  TScriptedServices() : messageScope_(messages), dateScope_(dates) {}
  TRecordingMessageService messages;
  TScriptedDateInput dates;

 private:
  TMessageServiceScope messageScope_;
  TDateInputScope dateScope_;
};

}  // namespace tessary::test
