#pragma once
// A list or collection index outside its items.

#include <stdexcept>
#include <string>

#include "engine/components/Messages.h"

namespace peldan {

class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void ListIndexError(int Index) {
  throw EListError(FormatMessage(SListIndexError, {std::to_string(Index)}));
}

}  // namespace peldan
