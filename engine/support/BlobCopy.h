#pragma once

#include <cstdint>
#include <vector>

#include "engine/support/SafeObject.h"

namespace peldan {

// A BLOB value passed in a parameter record (custom-function arguments, statement
// parameters). The record's 8-byte slot holds the length (u32) and this object's handle (u32),
// never an address; the reader resolves the handle and refuses an unknown one. Whoever builds
// the record owns the copies and frees them after the call.
class TBlobCopy : public TSafeObject {
 public:
  explicit TBlobCopy(std::vector<uint8_t> Data) : Bytes(std::move(Data)) {}
  std::vector<uint8_t> Bytes;
};

}  // namespace peldan
