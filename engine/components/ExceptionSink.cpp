/*
 * Hands exceptions that cannot reach a caller to a replaceable sink, or to the default one that
 * prints to stderr. A mutex guards the stored sink.
 */
#include "engine/components/ExceptionSink.h"

#include <cstdio>
#include <mutex>

#include "engine/components/Abort.h"

namespace peldan {

namespace {
std::mutex SinkLock;
TDataSetExceptionSink& Sink() {
  static TDataSetExceptionSink S;
  return S;
}

void DefaultSink(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const EAbort&) {
  } catch (const std::exception& X) {
    std::fprintf(stderr, "%s\n", X.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
}
}  // namespace

void SetDataSetExceptionSink(TDataSetExceptionSink NewSink) {
  std::lock_guard<std::mutex> G(SinkLock);
  Sink() = std::move(NewSink);
}

void HandleDataSetException(std::exception_ptr Exception) {
  if (!Exception) return;
  // The sink is copied under the lock and called after its release, so a sink may itself install
  // another without deadlock.
  TDataSetExceptionSink S;
  {
    std::lock_guard<std::mutex> G(SinkLock);
    S = Sink();
  }
  try {
    if (S)
      S(Exception);
    else
      DefaultSink(Exception);
  } catch (...) {
  }
}

}  // namespace peldan
