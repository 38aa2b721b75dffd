#include "app/TessaryApplication.h"

#include "workbench/core/ExceptionSink.h"

namespace tessary {

bool TTessaryApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    std::exception_ptr Error = std::current_exception();
    try {
      HandleException(Error);
    } catch (...) {
      // The sink keeps its own errors for later; one that still gets here has nowhere to go.
    }
    return false;
  }
}

}  // namespace tessary
