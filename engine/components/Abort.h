#pragma once
// The silent exception (EAbort, defined with the engine session so that the client link can
// raise it too): it ends an operation without a message. Handlers never show it.

#include "engine/components/Messages.h"
#include "engine/storage/DataSession.h"

namespace peldan {

[[noreturn]] inline void Abort() {
  throw EAbort();
}

}  // namespace peldan
