#pragma once
// One BLOB a cursor has opened: the whole value in memory, where it came from in the BLOB file,
// and what the cursor needs to write it back.
#include <cstdint>
#include <vector>

#include "engine/storage/DataFile.h"
#include "engine/support/SafeObject.h"

namespace peldan {

class TDataCursor;

class TBlobBuffer : public TSafeObject {
 public:
  explicit TBlobBuffer(TDataCursor* Cursor);
  ~TBlobBuffer() override;

  // New bytes are zero; the content up to the smaller size stays. Modified when the size changes.
  void SetSize(uint32_t N);
  uint32_t Size() const { return uint32_t(Data.size()); }
  void AddRef() { ++OpenCount; }
  void Release() {
    if (OpenCount > 0) --OpenCount;
  }
  // A copy of the data as read, for comparing with what is written later.
  void SaveOriginal() { Saved = Data; }
  // With the field's compression level 1 to 9 and data present: the data replaced by its
  // compressed form (Decompress: by its expanded form). Level 0 leaves the bytes as they are.
  void Compress();
  void Decompress();

  TDataCursor* Cursor;
  bool Modified = false;
  uint32_t UpdateNo = 0;  // the update number the first block must carry
  TFieldDefinition Field;
  uint32_t FirstBlock = 0;
  uint32_t RecordNo = 0;  // physical record of the owning record
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Saved;
  bool OpenMode1 = false;
  bool OpenMode2 = false;
  uint16_t OpenCount = 0;
};

}  // namespace peldan
