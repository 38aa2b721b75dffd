// Writes shaped for the dataset layer: the record a post leaves current is handed back from the
// write itself instead of being placed on and read back.

#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexDefinition.h"

namespace peldan {

[[gnu::hot]] bool TDataCursor::AppendRecordUnplaced(uint8_t* Record, uint8_t* Bookmark) {
  if (IsRemote() || !Table || IsCacheCursor || QueryResult || RangeActive || HasActiveFilters() ||
      ViewRestricted || LiveResult)
    return false;
  // BLOB and full-text data are written beside the record: the stored record is read back.
  if (Table->GetBlobFieldCount() > 0 || Table->GetIndexDefinition(kTextIndexSlot).FieldNumber(1))
    return false;
  if (!IsNaturalOrder() &&
      (KeyLayout.Text || !KeyLayout.Loaded || KeyLayout.KeyLength != ActiveKeyLength))
    return false;
  AppendRecord(Record, false, false, false, false, true);
  // The append left the stored bytes current and its slot as the physical record number.
  const uint32_t Slot = PhysicalRecordNumber;
  uint8_t* Current = CurrentRecord->Data();
  if (HasComputedFields) CalculateFields(Current);
  // What a placed append does to the view, but the placing.
  ComputeRangePositions();
  UpdateRecordVisibility(Slot, Current);
  UpdateVisibleKeyList(Slot, nullptr, Current);
  if (IsNaturalOrder()) {
    std::memcpy(Bookmark, &Slot, 4);
    return true;
  }
  // The bookmark of an index position is its entry's key: the one the append put there.
  std::memcpy(Bookmark, AppendedKey(ActiveIndex), ActiveKeyLength);
  return true;
}

}  // namespace peldan
