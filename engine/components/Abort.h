#pragma once
// The silent exception: it ends an operation without a message. Handlers never show it.

#include <stdexcept>
#include <string>

#include "engine/components/Messages.h"

namespace peldan {

class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error(std::string(SAbortMessage)) {}
};

[[noreturn]] inline void Abort() {
  throw EAbort();
}

}  // namespace peldan
