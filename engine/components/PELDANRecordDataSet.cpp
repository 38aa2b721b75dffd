/*
 * Presents one record held in engine-owned buffers as a dataset, without ever copying the record.
 * Binding stores the cursor and the buffer pointers, opening derives field definitions and key
 * field numbers from that cursor, and field access then goes through the cursor to the buffer the
 * dataset state selects. Navigation is simulated by a position: 0 before the record, 1 on it, 2
 * after it. The record wrapper at the end binds first and then opens or refreshes, an order that
 * field access and editing depend on.
 */
#include "engine/components/PELDANRecordDataSet.h"

#include <algorithm>

#include "engine/components/BlobField.h"
#include "engine/components/ExceptionSink.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANBlobStream.h"
#include "engine/cursor/DataCursor.h"

namespace peldan {

TPELDANRecordDataSet::TPELDANRecordDataSet(TComponent* Owner) : TPELDANBaseDataSet(Owner) {}

TPELDANRecordDataSet::~TPELDANRecordDataSet() {
  // The buffers are the engine's; leaving only unbinds.
  try {
    // Close may raise, and an exception leaving a destructor would end the program, so it is
    // swallowed.
    Close();
  } catch (...) {
  }
}

void TPELDANRecordDataSet::BindBuffers(TDataCursor* Cursor, uint32_t RecordNumber,
                                       uint8_t* CurrentBuffer, uint8_t* OldBuffer) {
  // Only pointers are stored, so later changes the engine makes in its buffers show through. A
  // closed dataset keeps its position here because SetUpOnOpen sets it.
  FCursor = Cursor;
  // The bound record is the current one, whatever a handler did with the last one.
  if (Active()) FPosition = 1;
  FRecordNumber = RecordNumber;
  FCurrentBuffer = CurrentBuffer;
  FOldBuffer = OldBuffer;
}

// ---- opening and closing

void TPELDANRecordDataSet::ClearFieldDefinitions() {
  FieldDefs().Clear();
}

void TPELDANRecordDataSet::LoadFieldDefs() {
  ClearFieldDefinitions();
  if (!FCursor) return;
  const uint16_t Count = FCursor->GetFieldCount();
  for (uint16_t I = 1; I <= Count; ++I) {
    const TFieldDefinition* D = FCursor->GetTableFieldDefinition(I);
    // A skipped definition leaves a gap: with three fields and the second one skipped, the
    // definitions carry the numbers 1 and 3. The cursor is addressed by these physical numbers, so
    // they must not be closed up.
    if (!D || D->NoHash) continue;
    TFieldDescription Description = GetFieldDescription(*D);
    Description.FieldNo = I;
    AddFieldDefinition(Description);
  }
}

void TPELDANRecordDataSet::LoadIndexInfo() {
  FKeyFieldNos.fill(0);
  FKeyFieldCount = 0;
  if (!FCursor) return;
  // No index chosen, natural order or an out-of-range number: the primary index.
  uint32_t Index = FCursor->ActiveIndex;
  if (Index >= NoIndexSelected) Index = 0;
  const TIndexDefinition& D = FCursor->GetIndexDefinition(Index);
  // Key fields beyond the array's 128 entries are left out. The index numbers its fields from 1,
  // the array from 0.
  FKeyFieldCount = std::min<int32_t>(D.FieldCount(), int32_t(FKeyFieldNos.size()));
  for (int32_t J = 1; J <= FKeyFieldCount; ++J) FKeyFieldNos[size_t(J - 1)] = D.FieldNumber(J);
}

void TPELDANRecordDataSet::SetUpOnOpen() {
  if (!FCursor) return;
  // The cursor may belong to another table than at the last opening, so the definitions are marked
  // out of date first. Fields are created from the definitions and bound last, so the order
  // matters.
  FieldDefs().SetUpdated(false);
  InitFieldDefs();
  LoadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  FPosition = 0;
}

void TPELDANRecordDataSet::ResetOnClose() {
  // Fields are unbound before the default ones are destroyed. With the key count at 0,
  // IsIndexField answers false until the next opening.
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FKeyFieldCount = 0;
}

uint32_t TPELDANRecordDataSet::GetRecordBufferSize() {
  return FCursor ? FCursor->GetRecordSize() : 0;
}

// Moves the position only; the buffer needs no filling because AllocateRecordBuffer hands out the
// engine's own. After opening, gmNext goes from 0 to 1 and answers grOK, and a second one goes to
// 2 and answers grEOF. From there gmPrior returns to 1 with grOK, then to 0 with grBOF.
TGetResult TPELDANRecordDataSet::FetchRecord(TRecordBuffer, TGetMode Mode, bool) {
  if (!FCursor) return TGetResult::grError;
  switch (Mode) {
    case TGetMode::gmCurrent:
      if (FPosition == 1) return TGetResult::grOK;
      return FPosition > 1 ? TGetResult::grEOF : TGetResult::grBOF;
    case TGetMode::gmNext:
      ++FPosition;
      return FPosition > 1 ? TGetResult::grEOF : TGetResult::grOK;
    case TGetMode::gmPrior:
      --FPosition;
      return FPosition < 1 ? TGetResult::grBOF : TGetResult::grOK;
  }
  return TGetResult::grError;
}

// ---- field data

bool TPELDANRecordDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer) {
  // Old values come from their own buffer. When the selected buffer is null the result is false,
  // and field reads then report null.
  Buffer = State() == TDataSetState::dsOldValue ? FOldBuffer : FCurrentBuffer;
  return Buffer != nullptr;
}

bool TPELDANRecordDataSet::GetFieldDataByNumber(int FieldNo, void* Buffer) {
  TRecordBuffer B = nullptr;
  if (!FCursor || FieldNo < 1 || !GetActiveRecordBuffer(B)) return false;
  // Starts as null, so a field counts as filled only when the cursor says so.
  bool IsNull = true;
  FCursor->GetTableField(static_cast<uint32_t>(FieldNo), B, IsNull, Buffer);
  return !IsNull;
}

bool TPELDANRecordDataSet::GetFieldDataByField(TField* Field, void* Buffer) {
  return GetFieldDataByNumber(Field->FieldNo(), Buffer);
}

void TPELDANRecordDataSet::SetFieldData(TField* Field, const void* Buffer) {
  // Outside these three states an assignment is dropped without an error.
  switch (State()) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsSetKey:
      break;
    default:
      return;
  }
  TRecordBuffer B = nullptr;
  if (Field->FieldNo() > 0 && FCursor && GetActiveRecordBuffer(B))
    FCursor->SetTableField(static_cast<uint32_t>(Field->FieldNo()), B, false, Buffer);
  // Sent even when nothing was stored, as for a field without a physical number, so that listeners
  // still learn of the change.
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(Field));
}

void TPELDANRecordDataSet::SetStateFieldValue(TDataSetState State, TField* Field,
                                              const TVariant& Value) {
  // Assignments to old values are ignored, which keeps the engine's old buffer unchanged.
  if (State == TDataSetState::dsOldValue) return;
  TPELDANBaseDataSet::SetStateFieldValue(State, Field, Value);
}

bool TPELDANRecordDataSet::IsIndexField(TField* Field) {
  if (!Field || Field->FieldNo() <= 0) return false;
  const auto End = FKeyFieldNos.begin() + FKeyFieldCount;
  return std::find(FKeyFieldNos.begin(), End, uint16_t(Field->FieldNo())) != End;
}

// Must be called from inside a catch block, since it picks up the exception being handled.
void TPELDANRecordDataSet::HandleException() {
  HandleDataSetException(std::current_exception());
}

// ---- BLOBs: the record is the table's, so the cursor is asked by physical field number

std::unique_ptr<TStream> TPELDANRecordDataSet::CreateBlobStream(TField* Field,
                                                                TBlobStreamMode Mode) {
  auto* Blob = dynamic_cast<TBlobField*>(Field);
  if (!Blob) DatabaseError(SInvalidCast, this);
  return std::make_unique<TPELDANBlobStream>(*Blob, Mode);
}

// The vector grows when too small but never shrinks, so the returned size is what counts: a BLOB
// of 10 bytes read into a vector of 64 leaves 64 entries and returns 10. The BLOB is freed on the
// error path too.
int64_t TPELDANRecordDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Bytes) {
  TRecordBuffer B = nullptr;
  if (!FCursor || FieldNo < 1 || !GetActiveRecordBuffer(B)) return 0;
  const auto No = static_cast<uint32_t>(FieldNo);
  const uint32_t Size = FCursor->OpenBlob(No, B, TDataCursor::BlobReadMode, true);
  try {
    if (Size > 0) {
      if (Bytes.size() < Size) Bytes.resize(Size);
      FCursor->GetBlob(No, B, true, 0, Size, Bytes.data());
    }
  } catch (...) {
    FCursor->FreeBlob(No, B, true);
    throw;
  }
  FCursor->FreeBlob(No, B, true);
  return Size;
}

void TPELDANRecordDataSet::CloseBlob(TField* Field) {
  TRecordBuffer B = nullptr;
  if (!FCursor || !Field || Field->FieldNo() < 1 || !GetActiveRecordBuffer(B)) return;
  FCursor->FreeBlob(static_cast<uint32_t>(Field->FieldNo()), B, true, true);
}

// ---- TPELDANRecord

TPELDANRecord::TPELDANRecord() : FDataSet(std::make_unique<TPELDANRecordDataSet>(nullptr)) {}

TPELDANRecord::~TPELDANRecord() = default;

void TPELDANRecord::Bind(TDataCursor* Cursor, uint32_t RecordNumber, uint8_t* CurrentBuffer,
                         uint8_t* OldBuffer) {
  TPELDANRecordDataSet& D = *FDataSet;
  // Fields were built from the previous cursor's table, so another cursor forces a close and a
  // full reopening. The test has to precede BindBuffers, which overwrites the cursor it compares.
  if (D.Active() && D.Cursor() != Cursor) D.Close();
  D.BindBuffers(Cursor, RecordNumber, CurrentBuffer, OldBuffer);
  if (D.Active())
    D.Refresh();
  else
    D.Open();
}

void TPELDANRecord::Edit() {
  FDataSet->Edit();
}

void TPELDANRecord::EndEdit() {
  if (!IsEditing()) return;
  // Field writes have already reached the engine's buffer and PostRecord does nothing, so Post
  // mainly ends the edit state here.
  if (FDataSet->Modified())
    FDataSet->Post();
  else
    FDataSet->Cancel();
}

bool TPELDANRecord::IsEditing() const {
  return FDataSet->State() == TDataSetState::dsEdit;
}

}  // namespace peldan
