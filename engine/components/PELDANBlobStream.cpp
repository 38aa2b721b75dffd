/*
 * Reads and writes a BLOB field through the dataset's cursor, addressing it by field number and
 * record buffer. The constructor opens the BLOB in the cursor, or joins one that an earlier stream
 * modified and left open. Each transfer then passes the stream's own position to the cursor. The
 * destructor passes the modified mark to the field, frees the BLOB unless it must wait for the
 * post or cancel, and announces the change. Without an active record the stream stays unopened and
 * transfers nothing.
 */
#include "engine/components/PELDANBlobStream.h"

#include <limits>

#include "engine/components/BlobField.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANDataSet.h"
#include "engine/components/PELDANRecordDataSet.h"
#include "engine/cursor/DataCursor.h"

namespace peldan {

namespace {

constexpr int64_t MaxBlobPosition = std::numeric_limits<int32_t>::max();

bool IsEditing(TDataSetState S) {
  return S == TDataSetState::dsEdit || S == TDataSetState::dsInsert || S == TDataSetState::dsSetKey;
}

// In these two states the stream never relies on a BLOB left open by another: it opens its own and
// frees it at the end.
bool SharesOpenBlob(TDataSetState S) {
  return S != TDataSetState::dsFilter && S != TDataSetState::dsOldValue;
}

TPELDANBaseDataSet* BaseDataSetOf(TBlobField& Field) {
  auto* D = dynamic_cast<TPELDANBaseDataSet*>(Field.DataSet());
  if (!D) DatabaseError(SInvalidCast);
  return D;
}

}  // namespace

TPELDANBlobStream::TPELDANBlobStream(TBlobField& Field, TBlobStreamMode Mode)
    : FField(Field), FDataSet(BaseDataSetOf(Field)) {
  FFieldNo = static_cast<uint16_t>(Field.FieldNo());
  FTableFields = dynamic_cast<TPELDANRecordDataSet*>(FDataSet) != nullptr;
  if (!FDataSet->GetActiveRecordBuffer(FBuffer)) {
    FBuffer = nullptr;
    return;
  }
  const TDataSetState State = FDataSet->State();
  bool Truncating = Mode == TBlobStreamMode::bmWrite;
  // A modified field in a sharing state still has its BLOB open in the cursor, so it is not opened
  // a second time.
  if (!(SharesOpenBlob(State) && Field.Modified)) {
    uint8_t Access = TDataCursor::BlobReadMode;
    if (Mode != TBlobStreamMode::bmRead) {
      if (Field.ReadOnly) DatabaseErrorFmt(SFieldReadOnly, {Field.DisplayName()}, FDataSet);
      if (dynamic_cast<TPELDANDataSet*>(FDataSet)) {
        if (!IsEditing(State)) DatabaseError(SNotEditingTable, FDataSet);
        Access = TDataCursor::BlobWriteMode;
      } else if (IsEditing(State)) {
        Access = TDataCursor::BlobWriteMode;
      } else {
        // Outside an edit the record dataset gives a read stream.
        Truncating = false;
      }
    }
    if (TDataCursor* C = FDataSet->Cursor()) C->OpenBlob(FFieldNo, FBuffer, Access, FTableFields);
  }
  FOpened = true;
  // Write mode starts from an empty BLOB. Truncate sets FModified, so opening for writing counts
  // as a change even if no byte follows.
  if (Truncating) Truncate();
}

TPELDANBlobStream::~TPELDANBlobStream() {
  try {
    if (FOpened) {
      // This must come before the next test, which keeps the BLOB open for a modified field.
      if (FModified) FField.Modified = true;
      if ((!SharesOpenBlob(FDataSet->State()) || !FField.Modified) && FDataSet->Cursor())
        FDataSet->Cursor()->FreeBlob(FFieldNo, FBuffer, FTableFields);
    }
    if (FModified)
      FDataSet->DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&FField));
  } catch (...) {
    // An exception leaving a destructor would end the program, so it is handed to the dataset
    // instead.
    FDataSet->HandleException();
  }
}

void TPELDANBlobStream::LimitError() const {
  DatabaseError(SBlobSizeLimit, FDataSet);
}

uint32_t TPELDANBlobStream::BlobSize() {
  if (!FOpened || !FDataSet->Cursor()) return 0;
  return FDataSet->Cursor()->GetBlobSize(FFieldNo, FBuffer, FTableFields);
}

int64_t TPELDANBlobStream::Read(void* Buffer, int64_t Count) {
  TDataCursor* C = FDataSet->Cursor();
  if (!FOpened || !C || Count <= 0 || FPosition < 0) return 0;
  const auto N = static_cast<uint32_t>(std::min<int64_t>(Count, MaxBlobPosition));
  const uint32_t Got = C->GetBlob(FFieldNo, FBuffer, FTableFields, uint32_t(FPosition), N, Buffer);
  FPosition += static_cast<int32_t>(Got);
  return Got;
}

int64_t TPELDANBlobStream::Write(const void* Buffer, int64_t Count) {
  if (!FOpened || Count <= 0 || FPosition < 0) return 0;
  // Comparing with the room left avoids overflow in position plus Count. At position 2147483000
  // there is room for 647 bytes more.
  if (Count > MaxBlobPosition - FPosition) LimitError();
  if (TDataCursor* C = FDataSet->Cursor())
    C->PutBlob(FFieldNo, FBuffer, FTableFields, uint32_t(FPosition), uint32_t(Count), Buffer);
  FPosition += static_cast<int32_t>(Count);
  FModified = true;
  return Count;
}

int64_t TPELDANBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t P;
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      P = Offset;
      break;
    case TSeekOrigin::soCurrent:
      P = FPosition + Offset;
      break;
    case TSeekOrigin::soEnd:
      P = int64_t(BlobSize()) + Offset;
      break;
    default:
      return FPosition;
  }
  // Keeps the position within 32 bits for the cast below. A negative position is accepted here,
  // but Read and Write then transfer nothing.
  if (P > MaxBlobPosition || P < -MaxBlobPosition) LimitError();
  FPosition = static_cast<int32_t>(P);
  return FPosition;
}

void TPELDANBlobStream::SetSize(int64_t NewSize) {
  if (!FOpened) return;
  if (NewSize < 0 || NewSize > MaxBlobPosition) LimitError();
  const uint32_t Size = BlobSize();
  const auto New = static_cast<uint32_t>(NewSize);
  if (New == Size) return;
  if (TDataCursor* C = FDataSet->Cursor()) {
    // Growing is requested as a write of no bytes at the new end, shrinking as a cut; the stream's
    // position stays where it was in both cases.
    if (New > Size)
      C->PutBlob(FFieldNo, FBuffer, FTableFields, New, 0, nullptr);
    else
      C->TruncateBlob(FFieldNo, FBuffer, FTableFields, New);
  }
  FModified = true;
}

void TPELDANBlobStream::Truncate() {
  if (!FOpened) return;
  // A negative position cuts at 0, as the cursor takes an unsigned offset.
  if (TDataCursor* C = FDataSet->Cursor())
    C->TruncateBlob(FFieldNo, FBuffer, FTableFields, uint32_t(std::max<int32_t>(FPosition, 0)));
  FModified = true;
}

}  // namespace peldan
