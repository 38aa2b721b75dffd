#pragma once
// The stream through which a dataset's BLOB fields read and write their contents. It works on
// the engine's copy of the BLOB that belongs to the dataset's current record buffer and holds
// no bytes itself. Streams on one field of one record share the engine's open BLOB: one that
// wrote leaves it open for the dataset's post (or cancel).

#include <cstdint>

#include "engine/components/DataSetTypes.h"
#include "engine/components/Stream.h"

namespace peldan {

class TBlobField;
class TPELDANBaseDataSet;

// Positions and sizes beyond 2,147,483,647 bytes raise this instead of wrapping.
inline constexpr std::string_view SBlobSizeLimit = "BLOB size limit exceeded";

class TPELDANBlobStream : public TStream {
 public:
  // Raises "Field '%s' cannot be modified" or "Table is not in edit or insert mode" for a
  // write that is not allowed.
  TPELDANBlobStream(TBlobField& Field, TBlobStreamMode Mode);
  ~TPELDANBlobStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  // Cuts the BLOB at the position.
  void Truncate();

 private:
  uint32_t BlobSize();
  [[noreturn]] void LimitError() const;

  TBlobField& FField;
  TPELDANBaseDataSet* FDataSet;
  TRecordBuffer FBuffer = nullptr;
  uint16_t FFieldNo = 0;
  // A record dataset's buffer is the table's record: the cursor is asked by physical field.
  bool FTableFields = false;
  bool FOpened = false;
  bool FModified = false;
  int32_t FPosition = 0;
};

}  // namespace peldan
