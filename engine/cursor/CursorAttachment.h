#pragma once

namespace peldan {

// An object the data-access components hang on a cursor (the record object of their trigger
// handlers, the record wrapper). The cursor owns it and frees it when it closes.
class TCursorAttachment {
 public:
  virtual ~TCursorAttachment() = default;
};

}  // namespace peldan
