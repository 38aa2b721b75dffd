#pragma once
// Helpers shared by the file-layer tests.
#include <cstdint>
#include <string>

#include "engine/storage/FileErrors.h"

namespace peldan::testing_files {

// The engine error code a call raises, 0 when it raises none; Table receives the named file.
template <class F>
uint16_t ErrorCodeOf(F&& Call, std::string* Table = nullptr) {
  try {
    Call();
  } catch (const EFileError& E) {
    if (Table) *Table = E.ErrorTable;
    return E.ErrorCode;
  }
  return 0;
}

}  // namespace peldan::testing_files
