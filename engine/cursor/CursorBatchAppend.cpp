// Keys appended in the key order of their index, as a sorted result or a load in key order
// writes them. A key past the last one of its index goes onto the end of the last leaf as a new
// last entry: nothing is searched or moved, and the pages above take only the count. A leaf
// that fills up splits at the end as an insert of that key would, so the tree is the one
// inserts make.

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

void TDataCursor::AppendKeyAtEnd(TPreparedInsert& End, const uint8_t* Key, uint32_t Slot) {
  TPage& Leaf = *End.Path.back().Get();
  const uint32_t After = Leaf.GetKeyCount();
  Leaf.AppendEntry(Key, Slot);
  if (Leaf.IsOverflowing()) {
    // The leaf is full: the key goes in through the insert that splits, which starts the next
    // leaf with it and leaves this one full, and the next key finds the path afresh.
    uint32_t N = After + 1;
    Leaf.UpdatePackedSize(N, false);
    Leaf.DeleteEntry(N);
    PathDepth = End.Depth;
    PathPages = End.Pages;
    PathEntries = End.Entries;
    InsertAt(End.Path, After, Key, Slot);
    End.Path.clear();
    return;
  }
  for (std::size_t Level = 1; Level < End.Path.size(); ++Level)
    End.Path[Level - 1]->IncEntryCount(End.Entries[Level - 1]);
  End.After = After + 1;
}

}  // namespace peldan
