#pragma once
// Parameters the cursor requests share beyond the handle: the client's position, key and
// bookmark buffers and record buffers, each read with its bounds.

#include <cstdint>
#include <exception>
#include <vector>

#include "engine/server/DataRequests.h"

namespace peldan {

// What a positioned request carries right after the cursor handle.
struct TClientPosition {
  // MaxRequestKeyLength bytes, zero past what the client sent.
  std::vector<uint8_t> Bookmark;
  bool Bof = false;
  bool Eof = false;
};

TClientPosition ReadClientPosition(TDataRequest& R);
void SyncClientPosition(TDataCursor& Cursor, const TClientPosition& Position);
// A key or bookmark of at most MaxRequestKeyLength bytes in a zeroed buffer of that size, so a
// short one never lets the cursor read past what came.
std::vector<uint8_t> ReadKeyBuffer(TDataRequest& R);
// A record of exactly the cursor's record size.
std::vector<uint8_t> ReadRecord(TDataRequest& R, TDataCursor& Cursor);
// The cursor's table, or the cursor's error for a cursor that is not open.
void RequireOpenCursor(TDataRequest& R, TDataCursor& Cursor);

// A failed request may have moved the server cursor while its client keeps its old position:
// the next positioned request then takes the client's position over again.
class TPositionGuard {
 public:
  TPositionGuard(TDataRequest& R, TDataCursor& Cursor);
  ~TPositionGuard();
  TPositionGuard(const TPositionGuard&) = delete;
  TPositionGuard& operator=(const TPositionGuard&) = delete;

 private:
  TSafeHandle FCursor;
  TSafeHandle FOwner;
  int FExceptions;
};

}  // namespace peldan
