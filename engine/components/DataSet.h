#pragma once
// The dataset: states, a ring of record buffers over a cursor that a subclass supplies,
// navigation, editing with its events and error loop, bookmarks, calculated fields and the
// data events that keep data sources and their links in step.
//
// A subclass supplies the cursor through the protected slots (FetchRecord, PostRecord, ...);
// each buffer of the ring is made by AllocateRecordBuffer and its layout belongs to the
// subclass, which also stores the bookmark and its flag in it. A subclass closes itself in its
// own destructor: the base can no longer call the slots that give the buffers back.
//
// The functions every row of a key search, an append and post or a delete runs are marked
// [[gnu::hot]]: the compiler places them together, so a row's own code takes few instruction
// cache lines beside the cursor's instead of lines scattered among cold code.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/Component.h"
#include "engine/components/DataSetTypes.h"
#include "engine/components/Fields.h"
#include "engine/components/Variant.h"

namespace peldan {

class TDataSource;
class TDataLink;
class TFieldDefs;
class TIndexDefs;
class TStream;
class TBlobField;

class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TDataSetErrorEvent = std::function<void(TDataSet&, const std::exception&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool&)>;
  using TFieldFactory = TField* (*)(TComponent* Owner);

  explicit TDataSet(TComponent* Owner);
  ~TDataSet() override;
  std::string_view ClassName() const override { return "TDataSet"; }

  // ---- opening and closing
  bool Active() const { return FState != TDataSetState::dsInactive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }
  bool Modified() const { return FModified; }
  void SetModified(bool Value) { FModified = Value; }

  // ---- fields and definitions
  TFields& Fields() { return FFields; }
  int FieldCount() const { return FFields.Count(); }
  TFieldDefs& FieldDefs() { return *FFieldDefs; }
  // Ignoring ASCII case; FieldByName raises "項目 '%s' が見つかりません".
  TField* FindField(std::string_view Name) const { return FFields.FindField(Name); }
  TField* FieldByName(std::string_view Name) const;
  // The fields named in a ";"-separated list; each must exist.
  void GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const;
  bool DefaultFields() const { return FDefaultFields; }
  // Creates the fields of the definitions (made by GetFieldClass) and frees them again.
  void CreateFields();
  void DestroyFields();
  // Refreshes the field definitions through LoadFieldDefs.
  virtual void InitFieldDefs();
  virtual void UpdateIndexDefs() {}
  bool AutoCalcFields = true;
  int CalcFieldsSize() const { return FCalcFieldsSize; }

  // ---- navigation
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int Distance);
  bool Bof() const { return FBOF; }
  bool Eof() const { return FEOF; }
  bool IsEmpty() const { return FActiveRecord >= FRecordCount; }
  int RecNo() { return GetRecNo(); }
  virtual void SetRecNo(int) {}
  int RecordCount() { return GetRecordCount(); }
  // Re-reads the records around the current one.
  void Refresh();
  void Resync(bool Exact, bool Center);

  // ---- editing
  void Edit();
  void Insert();
  void Append();
  // A subclass's own Post and Cancel (key editing) override these and call them.
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode() {
    // Inline: browsing with no data source to tell, it has nothing to do, and every search
    // and step asks.
    if (FState == TDataSetState::dsBrowse && FDataSources.empty()) return;
    CheckBrowseModeFully();
  }
  void UpdateRecord();
  bool CanModify() { return GetCanModify(); }

  // Reads the active record afresh into Buffer; false when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer) { return false; }
  // Whether record numbers count the records one by one.
  virtual bool IsSequenced() { return true; }

  // ---- bookmarks
  // Empty when there is no current record, or the active record is new.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& Bookmark);
  virtual bool BookmarkValid(const TBookmark& Bookmark);
  virtual int CompareBookmarks(const TBookmark& A, const TBookmark& B);
  int BookmarkSize() const { return FBookmarkSize; }

  // ---- data sources and links
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount != 0; }
  // Sends the event to every data source (held while controls are disabled).
  virtual void DataEvent(TDataEvent Event, intptr_t Info);
  int BufferCount() const { return FBufferCount; }
  int ActiveRecord() const { return FActiveRecord; }
  int RingRecordCount() const { return FRecordCount; }
  // True when following DataSource's datasets leads back here.
  bool IsLinkedTo(TDataSource* DataSource) const;
  // The master's data source of a linked dataset; none here.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  void UpdateBufferCount();

  // ---- field data, used by the fields
  virtual bool GetFieldDataByField(TField* Field, void* Buffer) = 0;
  virtual bool GetFieldDataByNumber(int FieldNo, void* Buffer);
  virtual void SetFieldData(TField* Field, const void* Buffer) = 0;
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
  // The whole BLOB of the active record into Bytes (grown when smaller); its size.
  virtual int64_t GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Bytes);
  virtual void CloseBlob(TField*) {}
  virtual TVariant GetStateFieldValue(TDataSetState State, TField* Field);
  virtual void SetStateFieldValue(TDataSetState State, TField* Field, const TVariant& Value);
  // The buffer the fields read and write in the current state; false when there is none.
  virtual bool GetActiveRecordBuffer(TRecordBuffer& Buffer);
  virtual bool IsIndexField(TField*) { return false; }
  virtual TFieldFactory GetFieldClass(TFieldType Type);

  // Hands the exception being handled to the dataset exception sink (a BLOB stream's end
  // cannot raise it).
  virtual void HandleException();

  // ---- searching and filters (filled in by subclasses)
  // KeyValues is one value, or a variant array of one value per key field.
  virtual bool Locate(std::string_view KeyFields, const TVariant& KeyValues, uint8_t Options) {
    (void)KeyFields, (void)KeyValues, (void)Options;
    return false;
  }
  virtual TVariant Lookup(std::string_view KeyFields, const TVariant& KeyValues,
                          std::string_view ResultFields) {
    (void)KeyFields, (void)KeyValues, (void)ResultFields;
    return TVariant::Null();
  }
  virtual bool FindRecord(bool, bool) { return false; }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }
  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool Value) { FFiltered = Value; }
  const std::string& Filter() const { return FFilterText; }
  virtual void SetFilterText(std::string_view Value) { FFilterText = Value; }
  uint8_t FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(uint8_t Value) { FFilterOptions = Value; }
  virtual void SetOnFilterRecord(TFilterRecordEvent Value) { OnFilterRecord = std::move(Value); }

  // ---- block reading
  int BlockReadSize() const { return FBlockReadSize; }
  virtual void SetBlockReadSize(int Value);

  // ---- events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;
  TFilterRecordEvent OnFilterRecord;

 protected:
  friend class TDataSource;
  friend class TField;
  friend class TFields;

  // ---- the slots a subclass supplies
  virtual TRecordBuffer AllocateRecordBuffer() = 0;
  virtual void ReleaseRecordBuffer(TRecordBuffer& Buffer) = 0;
  virtual TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) = 0;
  virtual uint32_t GetRecordBufferSize() = 0;
  virtual void MoveToFirstRecord() = 0;
  virtual void MoveToLastRecord() = 0;
  virtual void MoveToBookmark(const uint8_t* Bookmark) = 0;
  virtual void MoveToBufferRecord(TRecordBuffer Buffer) = 0;
  virtual void BlankRecordBuffer(TRecordBuffer Buffer) = 0;
  virtual void InitRecord(TRecordBuffer Buffer);
  virtual void ClearCalculatedFields(TRecordBuffer) {}
  virtual void LockRecordForEdit() {}
  // The base checks the required fields; a subclass does that first, then writes.
  virtual void PostRecord();
  // False when a new record's post places it by its key and moves the cursor onto it: the
  // cursor then need not be brought to the new record's place in the ring first.
  virtual bool InsertNeedsCursorPos() { return true; }
  // True, once, when the last post left the cursor away from the record it made current (the
  // record came back from the write itself): the next cursor call goes to it first.
  virtual bool TakeUnplacedPost() { return false; }
  virtual void DeleteCurrentRecord() = 0;
  virtual void CancelRecordEdit() {}
  virtual void AddRecordFromBuffer(TRecordBuffer Buffer, bool Append) = 0;
  virtual void RefreshCursor() {}
  virtual void OpenCursor(bool InfoQuery);
  virtual void SetUpOnOpen() = 0;
  virtual void CloseCursor();
  virtual void ResetOnClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void LoadFieldDefs() = 0;
  virtual void ReadBookmarkData(TRecordBuffer Buffer, uint8_t* Data) = 0;
  virtual void WriteBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) = 0;
  virtual TBookmarkFlag ReadBookmarkFlag(TRecordBuffer Buffer) = 0;
  virtual void WriteBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  virtual int GetRecordCount() { return -1; }
  virtual int GetRecNo() { return -1; }
  virtual bool GetCanModify() { return true; }
  virtual void DoBeforeClose();
  virtual void DoBeforeDelete();
  virtual void DoOnNewRecord();
  // Fill the ring forward / backward; the number of records read.
  virtual int ReadNextRecords();
  virtual int ReadPriorRecords();

  // ---- helpers for subclasses
  TRecordBuffer ActiveBuffer() const {
    return FBuffers.empty() ? nullptr : FBuffers[FActiveRecord];
  }
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  // The buffer of the active record as the ring and the state give it, nullptr without one;
  // inline, as every field read and write asks for it.
  TRecordBuffer RingRecordBuffer() const {
    switch (FState) {
      case TDataSetState::dsBrowse:
      case TDataSetState::dsBlockRead:
        return IsEmpty() ? nullptr : ActiveBuffer();
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
      case TDataSetState::dsNewValue:
        return ActiveBuffer();
      case TDataSetState::dsCalcFields:
      case TDataSetState::dsInternalCalc:
        return FCalcBuffer;
      default:
        return nullptr;
    }
  }
  // The record a field with a place in it (TField::SetDirectSlot) reads directly: the active
  // ring buffer in browse, edit and insert; nullptr otherwise (the dataset's own call answers).
  TRecordBuffer DirectReadBuffer() const {
    switch (FState) {
      case TDataSetState::dsBrowse:
        return IsEmpty() ? nullptr : ActiveBuffer();
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
        return ActiveBuffer();
      default:
        return nullptr;
    }
  }
  // The record a field with a plain place in it stores a value into itself (TField::WriteSlot):
  // the active ring buffer while editing or inserting, when the subclass allowed it, no write
  // recomputes anything and nothing hears a field's change; nullptr otherwise (SetFieldData).
  TRecordBuffer DirectWriteBuffer() const {
    if ((FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) ||
        !FWritesRecompute || *FWritesRecompute || FieldChangeHeard())
      return nullptr;
    return ActiveBuffer();
  }
  // Allows the fields' own writes while *Recompute (the cursor's flag that its writes
  // recompute fields) is false; nullptr: never.
  void SetDirectWrites(const bool* Recompute) { FWritesRecompute = Recompute; }
  // A record read outside the ring (a lookup) is read through the calc-fields state.
  void SetCalcBuffer(TRecordBuffer Buffer) { FCalcBuffer = Buffer; }
  // Gives every ring buffer back and makes them anew, when their size changed.
  void ReallocateBufferList();
  TRecordBuffer Buffer(int Index) const { return FBuffers[Index]; }
  // Computes the calculated fields of Buffer (OnCalcFields in the calc-fields state).
  void GetCalcFields(TRecordBuffer Buffer) {
    // Inline: most datasets have no calculated field, and every fetched record asks.
    if (FHasCalcFields || FInternalCalcFields) RunCalcFields(Buffer);
  }
  void CheckActive() const;
  void CheckInactive() const;
  void CheckRequiredFields();
  // Marks the cursor as moved without the ring: the next cursor call returns to the active
  // buffer's record first.
  void CursorPosChanged() { FCurrentRecord = -1; }
  // DataEvent for the events of every record step, not sent when it would do nothing: with no
  // data source to tell, such an event changes nothing but a state change of a closing dataset
  // (DataEvent's own cases). The datasets' DataEvent overrides act on none of them.
  void SendDataEvent(TDataEvent Event, intptr_t Info = 0) {
    if (!FDataSources.empty() ||
        (Event == TDataEvent::deUpdateState && FState == TDataSetState::dsInactive))
      DataEvent(Event, Info);
  }
  // Whether a field's change event has more to do here than mark the record modified (the
  // field's own OnChange aside): data sources to tell, or calculated fields to redo.
  bool FieldChangeHeard() const {
    return !FDataSources.empty() || (FHasCalcFields && AutoCalcFields);
  }
  void UpdateCursorPos();
  // Runs a lock, post or delete until it succeeds, the error event gives up, or aborts; each
  // attempt first brings the cursor to the active record unless Position is false.
  void CheckOperation(void (TDataSet::*Operation)(), const TDataSetErrorEvent& ErrorEvent,
                      bool Position = true);
  void SetState(TDataSetState Value);
  void SetBufferCount(int Value);
  void ClearBuffers();
  void FreeFieldBuffers();
  void BindFields(bool Binding);

  // Puts a temporary state in place and restores it at the end of the scope, also on an
  // exception; data events stay with the data sources meanwhile.
  class TStateGuard {
   public:
    // Inline: every key search and locate takes one.
    TStateGuard(TDataSet& DataSet, TDataSetState Temp)
        : FDataSet(DataSet), FSaved(DataSet.FState), FSavedModified(DataSet.FModified) {
      FDataSet.FState = Temp;
      ++FDataSet.FDisableCount;
    }
    ~TStateGuard() {
      FDataSet.FState = FSaved;
      FDataSet.FModified = FSavedModified;
      --FDataSet.FDisableCount;
    }
    TStateGuard(const TStateGuard&) = delete;
    TStateGuard& operator=(const TStateGuard&) = delete;

   private:
    TDataSet& FDataSet;
    TDataSetState FSaved;
    bool FSavedModified;
  };

  int FBookmarkSize = 0;

 private:
  void RunCalcFields(TRecordBuffer Buffer);
  friend class TStateGuard;
  [[gnu::noinline]] void NotifyDataSources(TDataEvent Event, intptr_t Info);
  void CheckBrowseModeFully();
  bool GetNextRecord();
  bool GetPriorRecord();
  // Refills the buffers from one end: the end flag is set and the change told even when the
  // move fails.
  void ScrollToEnd(bool& EndFlag, const std::function<void()>& Move);
  void SetCurrentRecord(int Index);
  void ActivateBuffers();
  void MoveBuffer(int CurIndex, int NewIndex);
  void SetBufListSize(int Value);
  void BeginInsertAppend();
  void EndInsertAppend();
  void DoAfterOpen();
  void Notify(const TDataSetNotifyEvent& Event) {
    if (Event) Event(*this);
  }
  void AddDataSource(TDataSource* Source);
  void RemoveDataSource(TDataSource* Source);
  void UpdateCalcFields(TField* Field);

  TDataSetState FState = TDataSetState::dsInactive;
  TDataSetState FDisableState = TDataSetState::dsInactive;
  TDataEvent FEnableEvent = TDataEvent::deDataSetChange;
  bool FModified = false;
  bool FBOF = true;
  bool FEOF = true;
  bool FDefaultFields = false;
  bool FInternalOpenComplete = false;
  bool FFiltered = false;
  std::string FFilterText;
  uint8_t FFilterOptions = 0;
  int FDisableCount = 0;
  int FBlockReadSize = 0;
  int FCalcFieldsSize = 0;
  bool FHasCalcFields = false;
  bool FInternalCalcFields = false;
  // Whether a BLOB field was bound: only then has a post BLOB state to reset. Fields join and
  // leave a closed dataset only, so the binding at open holds while it is open.
  bool FHasBlobFields = false;
  TFields FFields;
  std::unique_ptr<TFieldDefs> FFieldDefs;
  std::vector<TDataSource*> FDataSources;
  // FBufferCount ring buffers and one spare at the end.
  std::vector<TRecordBuffer> FBuffers;
  int FBufferCount = 0;
  int FRecordCount = 0;
  int FActiveRecord = 0;
  int FCurrentRecord = -1;
  TRecordBuffer FCalcBuffer = nullptr;
  const bool* FWritesRecompute = nullptr;
};

}  // namespace peldan
