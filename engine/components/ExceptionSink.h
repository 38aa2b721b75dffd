#pragma once
// Where an exception goes that escapes an event handler inside an engine callback, where it
// cannot be raised to the caller. By default its text goes to stderr; EAbort goes nowhere.

#include <exception>
#include <functional>

namespace peldan {

using TDataSetExceptionSink = std::function<void(std::exception_ptr)>;

// An empty sink restores the default.
void SetDataSetExceptionSink(TDataSetExceptionSink Sink);
// Hands the exception to the sink; the sink's own exceptions go no further.
void HandleDataSetException(std::exception_ptr Exception);

}  // namespace peldan
