#pragma once
// The program's application object: an error that escapes an event handler (inside a modal
// dialog's loop too) is caught where Qt delivers the event and handed to the exception sink,
// so that it never unwinds into the event loop.
#include <QApplication>

namespace tessary {

class TTessaryApplication : public QApplication {
 public:
  TTessaryApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* Receiver, QEvent* Event) override;
};

}  // namespace tessary
