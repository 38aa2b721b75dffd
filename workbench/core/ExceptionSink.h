#pragma once
// Where an error goes that escapes an event handler: the program installs its global handler
// here once its main window exists; until then (and in tests of single forms) the error's text
// is shown in an error box, so nothing is lost silently.
#include <exception>
#include <functional>
#include <stdexcept>

namespace tessary {

using TExceptionSink = std::function<void(std::exception_ptr)>;

// Installs the sink (an empty one restores the default) and returns the previous one.
TExceptionSink SetExceptionSink(TExceptionSink Sink);

// Hands the error to the installed sink. An error the sink itself raises is passed on to the
// caller, who decides when it comes back.
void HandleException(std::exception_ptr Error);

// The system ran out of a resource it cannot wait for (the printer still busy with a job).
class EOutOfResources : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessary
