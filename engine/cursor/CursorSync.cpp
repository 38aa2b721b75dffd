// The server cursor taking over where its remote client stands before a positioned request.
#include <cstring>
#include <vector>

#include "engine/cursor/DataCursor.h"

namespace peldan {

void TDataCursor::SyncClientPosition(const uint8_t* Bookmark, bool ClientBof, bool ClientEof) {
  if (PositionSynchronised) return;
  Bof = ClientBof;
  Eof = ClientEof;
  const uint32_t Size = GetBookmarkSize();
  std::vector<uint8_t> Here(Size, 0);
  if (Size) GetBookmark(Here.data());
  // Equal bytes mean the same entry: only a cursor left elsewhere pays for the search.
  if (Bookmark && Size && std::memcmp(Here.data(), Bookmark, Size) != 0)
    SetToBookmark(Bookmark, true, false);
  PositionSynchronised = true;
}

}  // namespace peldan
