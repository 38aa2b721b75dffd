#pragma once
// An engine error that tells, after the engine's own text, what the user is to do about it.
#include <cstdint>
#include <string>

#include "engine/storage/EngineErrors.h"

namespace peldan {

[[noreturn]] inline void RaiseAdvisedError(uint16_t Code, const std::string& Database,
                                           const std::string& Table, const std::string& Advice) {
  TEngineErrorContext Context;
  Context.ErrorCode = Code;
  Context.Database = Database;
  Context.Table = Table;
  Context.Message = Advice;
  throw EPELDANEngineError(Context,
                           FormatEngineErrorMessage(Code, Context) + " - " + Context.Message);
}

}  // namespace peldan
