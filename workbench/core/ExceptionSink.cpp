/*
 * Keeps one process-wide error sink behind a mutex and passes errors to it, or to a message box
 * while none is installed.
 */
#include "workbench/core/ExceptionSink.h"

#include <mutex>
#include <utility>

#include "workbench/core/MessageService.h"

namespace tessary {
namespace {

std::mutex SinkLock;
TExceptionSink Installed;

void ShowText(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    Messages().Show(E.what(), "", TMsgIcon::Error, TMsgButtons::Ok);
  } catch (...) {
    Messages().Show("unknown error", "", TMsgIcon::Error, TMsgButtons::Ok);
  }
}

}  // namespace

TExceptionSink SetExceptionSink(TExceptionSink Sink) {
  std::lock_guard<std::mutex> Guard(SinkLock);
  return std::exchange(Installed, std::move(Sink));
}

void HandleException(std::exception_ptr Error) {
  if (!Error) return;
  TExceptionSink Sink;
  {
    std::lock_guard<std::mutex> Guard(SinkLock);
    // Copied so that the sink runs without the lock; a sink calling SetExceptionSink would
    // otherwise block on it.
    Sink = Installed;
  }
  if (Sink)
    Sink(Error);
  else
    ShowText(Error);
}

}  // namespace tessary
