#pragma once
// The record a trigger or record-error handler works on: a dataset of exactly one record that
// reads and writes its fields straight in the engine's own record buffer while the engine
// operation is in progress. Its fields are the table's physical fields.
//
// The buffers are the engine's and valid only during the event they were bound for.

#include <array>
#include <cstdint>
#include <memory>

#include "engine/components/PELDANDataSet.h"
#include "engine/cursor/CursorAttachment.h"

namespace peldan {

class TPELDANRecordDataSet : public TPELDANBaseDataSet {
 public:
  explicit TPELDANRecordDataSet(TComponent* Owner);
  ~TPELDANRecordDataSet() override;
  std::string_view ClassName() const override { return "TPELDANRecordDataSet"; }

  // The record the dataset shows; Refresh or Open take it up.
  void BindBuffers(TDataCursor* Cursor, uint32_t RecordNumber, uint8_t* CurrentBuffer,
                   uint8_t* OldBuffer);
  // While set, Edit raises the read-only error (after-trigger events: the record is stored).
  void SetReadOnlyView(bool Value) { FReadOnlyView = Value; }

  bool GetActiveRecordBuffer(TRecordBuffer& Buffer) override;
  bool GetFieldDataByField(TField* Field, void* Buffer) override;
  bool GetFieldDataByNumber(int FieldNo, void* Buffer) override;
  void SetFieldData(TField* Field, const void* Buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  int64_t GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Bytes) override;
  void CloseBlob(TField* Field) override;
  void SetStateFieldValue(TDataSetState State, TField* Field, const TVariant& Value) override;
  bool IsIndexField(TField* Field) override;
  void HandleException() override;

 protected:
  virtual void ClearFieldDefinitions();
  void LoadIndexInfo();

  bool GetCanModify() override { return !FReadOnlyView; }
  int GetRecordCount() override { return 1; }
  int GetRecNo() override { return static_cast<int>(FRecordNumber); }
  TRecordBuffer AllocateRecordBuffer() override { return FCurrentBuffer; }
  void ReleaseRecordBuffer(TRecordBuffer& Buffer) override { Buffer = nullptr; }
  uint32_t GetRecordBufferSize() override;
  TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) override;
  // Before the one record and after it, so that First and Last find it again.
  void MoveToFirstRecord() override { FPosition = 0; }
  void MoveToLastRecord() override { FPosition = 2; }
  void MoveToBookmark(const uint8_t*) override {}
  void MoveToBufferRecord(TRecordBuffer) override {}
  void BlankRecordBuffer(TRecordBuffer) override {}
  void PostRecord() override {}
  void DeleteCurrentRecord() override {}
  void AddRecordFromBuffer(TRecordBuffer, bool) override {}
  void ReadBookmarkData(TRecordBuffer, uint8_t*) override {}
  void WriteBookmarkData(TRecordBuffer, const uint8_t*) override {}
  TBookmarkFlag ReadBookmarkFlag(TRecordBuffer) override { return TBookmarkFlag::bfCurrent; }
  void WriteBookmarkFlag(TRecordBuffer, TBookmarkFlag) override {}
  void InitRecord(TRecordBuffer) override {}
  void SetUpOnOpen() override;
  void ResetOnClose() override;
  bool IsCursorOpen() const override { return FCursor != nullptr; }
  void LoadFieldDefs() override;

 private:
  int32_t FPosition = 0;
  std::array<uint16_t, 128> FKeyFieldNos{};
  int32_t FKeyFieldCount = 0;
  uint32_t FRecordNumber = 0;
  uint8_t* FCurrentBuffer = nullptr;
  uint8_t* FOldBuffer = nullptr;
  bool FReadOnlyView = false;
};

// What a trigger or record-error handler receives; the cursor it was made for owns it.
class TPELDANRecord : public TCursorAttachment {
 public:
  TPELDANRecord();
  ~TPELDANRecord() override;

  TPELDANRecordDataSet& DataSet() const { return *FDataSet; }
  // Points the dataset at the engine's buffers: refreshed when open, else opened.
  void Bind(TDataCursor* Cursor, uint32_t RecordNumber, uint8_t* CurrentBuffer, uint8_t* OldBuffer);
  void Edit();
  // Post when modified, else cancel; nothing outside the edit state.
  void EndEdit();
  bool IsEditing() const;

 private:
  std::unique_ptr<TPELDANRecordDataSet> FDataSet;
};

}  // namespace peldan
