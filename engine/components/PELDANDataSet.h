#pragma once
// The dataset over an engine cursor: the record buffers' layout (engine record, calculated
// fields, record information, bookmark), opening and closing the cursor, field definitions from
// the cursor, field reads and writes with their state rules, read-ahead, display labels and
// origins, and the progress and log events the engine's long operations report through.
//
// Record buffer, one per record of the ring:
//   [0, RecordSize)               the engine record (per field a has-value byte and the value)
//   [RecordSize, InfoOffset)      the calculated fields, at each field's offset
//   [InfoOffset, InfoOffset + 8)  record number (u32, 0 for a new record), bookmark flag (u8)
//   [BookmarkOffset, ...)         the cursor's bookmark
//
// BLOB data is read through the BLOB stream, which comes with the cursor's BLOB access.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/components/DataSet.h"
#include "engine/components/Field.h"
#include "engine/components/FieldDescription.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

class TDataCursor;
struct TFilter;
class TPELDANDataSet;

// The six key buffers of a dataset.
enum TKeyIndex : int {
  kiLookup = 0,
  kiRangeStart = 1,
  kiRangeEnd = 2,
  kiCurRangeStart = 3,
  kiCurRangeEnd = 4,
  kiSave = 5
};
inline constexpr int KeyBufferCount = 6;
// A key buffer: modified flag (byte 0), number of key fields given (bytes 4..7), the record.
inline constexpr uint32_t KeyBufferHeaderSize = 8;

class TPELDANBaseDataSet : public TDataSet {
 public:
  explicit TPELDANBaseDataSet(TComponent* Owner) : TDataSet(Owner) {}
  std::string_view ClassName() const override { return "TPELDANBaseDataSet"; }
  // nullptr while closed.
  TDataCursor* Cursor() const { return FCursor; }
  bool GetActiveRecordBuffer(TRecordBuffer& Buffer) override = 0;

 protected:
  // Adds one class-library field definition; a field of no known type is skipped, and an
  // auto-increment field is never required.
  virtual void AddFieldDefinition(const TFieldDescription& Description);

  TDataCursor* FCursor = nullptr;
};

enum class TDataLossCause : uint8_t {
  dlUnknown,
  dlKeyViolation,
  dlValidityCheckFail,
  dlFieldDeletion,
  dlFieldConversion
};

// What a dataset applies its cached updates through; no operation of the system uses one yet.
class TPELDANDataSetUpdateObject : public TComponent {
 public:
  explicit TPELDANDataSetUpdateObject(TComponent* Owner) : TComponent(Owner) {}
  virtual TPELDANDataSet* GetDataSet() const = 0;
  virtual void SetDataSet(TPELDANDataSet* Value) = 0;
  virtual void Apply(uint8_t UpdateKind) = 0;
};

// Provider update kinds and actions, as the class library numbers them.
enum class TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };
enum class TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };

// The error a provider reports for one record it could not apply.
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(const std::string& Message, std::string Context, int ErrorCode, int PreviousError,
               std::exception_ptr Original)
      : EDatabaseError(Message),
        Context(std::move(Context)),
        ErrorCode(ErrorCode),
        PreviousError(PreviousError),
        OriginalException(std::move(Original)) {}
  std::string Context;
  int ErrorCode;
  int PreviousError;
  std::exception_ptr OriginalException;
};

class TPELDANDataSet : public TPELDANBaseDataSet {
 public:
  using TStepProgressEvent =
      std::function<void(TPELDANDataSet&, const std::string& Step, uint16_t PercentDone)>;
  using TLogEvent = std::function<void(TPELDANDataSet&, const std::string& LogMessage)>;
  using TProgressEvent = std::function<void(TPELDANDataSet&, uint16_t PercentDone)>;
  using TDataLostEvent =
      std::function<void(TPELDANDataSet&, TDataLossCause Cause, const std::string& ContextInfo,
                         bool& Continue, bool& StopAsking)>;
  using TUpdateRecordEvent =
      std::function<void(TDataSet&, TUpdateKind UpdateKind, TUpdateAction& UpdateAction)>;

  explicit TPELDANDataSet(TComponent* Owner);
  ~TPELDANDataSet() override;
  std::string_view ClassName() const override { return "TPELDANDataSet"; }

  bool AutoDisplayLabels() const { return FAutoDisplayLabels; }
  void SetAutoDisplayLabels(bool Value);
  bool CopyOnAppend() const { return FCopyOnAppend; }
  void SetCopyOnAppend(bool Value) { FCopyOnAppend = Value; }
  int32_t ReadAhead() const { return FReadAhead; }
  // Counts of 0 or less are ignored; an open cursor reads ahead that many records at once.
  void SetReadAhead(int32_t Count);

  // ---- what the class library asks of the dataset
  // An override keeps the ring's buffer in browse, edit and insert: field reads take it there
  // directly.
  bool GetActiveRecordBuffer(TRecordBuffer& Buffer) override;
  // Final: a data field with a slot reads it without this call (TField::SetDirectSlot).
  bool GetFieldDataByField(TField* Field, void* Buffer) final;
  bool GetFieldDataByNumber(int FieldNo, void* Buffer) override;
  // The whole BLOB into Bytes (grown when smaller); its size, 0 without an active record.
  int64_t GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Bytes) override;
  void CloseBlob(TField* Field) override;
  // A TPELDANBlobStream on the active record's BLOB of Field.
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  // Final: the library's fields store a plain value themselves (TField::WriteSlot).
  void SetFieldData(TField* Field, const void* Buffer) final;
  void SetStateFieldValue(TDataSetState State, TField* Field, const TVariant& Value) override;
  int CompareBookmarks(const TBookmark& A, const TBookmark& B) override;
  bool IsSequenced() override;
  void SetBlockReadSize(int Value) override;

  // ---- navigation, counts and bookmarks
  // Reads the active record afresh; False without one.
  bool GetCurrentRecord(TRecordBuffer Buffer) override;
  bool BookmarkValid(const TBookmark& Bookmark) override;
  void SetRecNo(int Number) override;
  // The records of the cursor's current view (range and filters); 0 without a cursor.
  virtual int GetViewRecordCount();

  // ---- keys of the current index, key ranges and searches
  // The Index-th key field of the current index.
  TField* GetIndexField(int Index);
  void SetIndexField(int Index, const TField& Value);
  bool IsIndexField(TField* Field) override;
  int KeyFieldCount() const { return static_cast<int>(FIndexFieldNos.size()); }
  bool KeyCaseInsensitive() const { return FKeyCaseInsensitive; }
  uint16_t KeyLength() const { return FKeyLength; }
  // Key edit of one buffer, field by field, until Post (kept) or Cancel (undone).
  void SetKeyMode(TKeyIndex Kind, bool Clear);
  void EndKeyMode(bool Commit);
  void SetKeyFieldValues(TKeyIndex Kind, std::span<const TVariant> Values);
  void SetRangeFromFields(const std::vector<TField*>& Fields);
  // True when the cursor's range changed.
  bool ApplyKeyRange();
  // True when a range was removed.
  bool ResetKeyRange();
  void SwitchToIndex(std::string_view IndexName);
  void Post() override;
  void Cancel() override;
  bool Locate(std::string_view KeyFields, const TVariant& KeyValues, uint8_t Options) override;
  // The values of ResultFields of the record found, without moving; null when none is.
  TVariant Lookup(std::string_view KeyFields, const TVariant& KeyValues,
                  std::string_view ResultFields) override;

  // ---- forwarders the engine's long operations report through; each answers True
  bool DoVerifyProgress(const std::string& Step, uint16_t PercentDone);
  bool DoRepairProgress(const std::string& Step, uint16_t PercentDone);
  bool DoUpgradeProgress(const std::string& Step, uint16_t PercentDone);
  bool DoVerifyLog(const std::string& LogMessage);
  bool DoRepairLog(const std::string& LogMessage);
  bool DoUpgradeLog(const std::string& LogMessage);
  bool DoIndexProgress(uint16_t PercentDone);
  bool DoOptimizeProgress(uint16_t PercentDone);
  bool DoAlterProgress(uint16_t PercentDone);
  bool DoDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking);
  bool DoImportProgress(uint16_t PercentDone);
  bool DoExportProgress(uint16_t PercentDone);
  bool DoLoadFromStreamProgress(uint16_t PercentDone);
  bool DoSaveToStreamProgress(uint16_t PercentDone);

  TStepProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnOptimizeProgress, OnAlterProgress;
  TDataLostEvent OnDataLost;
  TProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress,
      OnSaveToStreamProgress;

  // ---- cached updates and the data provider
  TPELDANDataSetUpdateObject* UpdateObject() const { return FUpdateObject; }
  // Links the object to this dataset only, unlinking it from any other first.
  void SetUpdateObject(TPELDANDataSetUpdateObject* Value);
  TUpdateRecordEvent OnUpdateRecord;
  bool ProviderIsSqlSupported() const { return true; }
  void ProviderReset();
  // Applied when OnUpdateRecord says so; False without a handler.
  bool ProviderUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta);
  // For an engine error: an update error with its message and code; else the error itself.
  std::exception_ptr ProviderGetUpdateError(std::exception_ptr E, const EUpdateError* Previous);

 protected:
  // ---- the cursor's life
  // The opened cursor of the table or query; nullptr makes the open fail.
  virtual TDataCursor* CreateCursorHandle() { return nullptr; }
  // Closes and frees the cursor, but for a statement's result cursor, which the statement owns.
  virtual void DestroyCursorHandle();
  // Closes the cursor and gives it back to its folder, also when the close fails.
  static void CloseAndDestroyCursor(TDataCursor* Cursor);
  virtual void ClearFieldDefinitions();
  virtual void PrepareCursor() {}
  virtual void ApplyDisplayLabels();
  virtual void ApplyFieldOrigins();
  void CalcRecordOffsets(bool Refresh);

  // ---- key buffers
  uint8_t* GetKeyBuffer(TKeyIndex Kind) { return FKeyBuffers[Kind].data(); }
  void InitKeyBuffer(uint8_t* Buffer);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void LoadIndexInfo();
  void SaveKeyBuffers();
  void RestoreKeyBuffers();
  // Record (the size of a ring buffer) receives the record found.
  bool LocateRecord(std::string_view KeyFields, const TVariant& KeyValues, uint8_t Options,
                    std::vector<uint8_t>& Record);
  // The key search's and the locate's answer once found: the ring around the record, where a
  // record gone meanwhile (8709) answers not found.
  bool ResyncToFound();
  // The ring's spare buffer, which a resync fetches the current record into first.
  TRecordBuffer SpareRecordBuffer() const { return Buffer(RingRecordCount()); }
  // While alive, a fetch of the current record into Record takes the record a search already
  // read there (with the cursor still on it) instead of reading it again.
  class TFoundRecordScope {
   public:
    TFoundRecordScope(TPELDANDataSet& DataSet, TRecordBuffer Record) : FDataSet(DataSet) {
      FDataSet.FFoundRecord = Record;
    }
    ~TFoundRecordScope() { FDataSet.FFoundRecord = nullptr; }
    TFoundRecordScope(const TFoundRecordScope&) = delete;
    TFoundRecordScope& operator=(const TFoundRecordScope&) = delete;

   private:
    TPELDANDataSet& FDataSet;
  };
  // A key field of the current index as GetIndexField finds it, with the slot a whole number
  // is stored into directly (Width 0: the field's own write takes every value).
  struct TKeyField {
    TField* Field = nullptr;
    uint16_t Offset = 0;
    uint8_t Width = 0;
  };
  const TKeyField& KeyField(int Index) {
    // Every key search asks for each key field: kept while the field list and the field's
    // number stay as they were when it was found.
    const size_t I = static_cast<size_t>(Index);
    if (I < FKeyFields.size() && FKeyFields.size() == FIndexFieldNos.size() &&
        FKeyFieldsVersion == Fields().Version() && FKeyFields[I].Field &&
        FKeyFields[I].Field->FieldNo() == FIndexFieldNos[I])
      return FKeyFields[I];
    return FindKeyField(Index);
  }
  const TKeyField& FindKeyField(int Index);
  uint8_t DirectKeyWidth(TField* Field) const;
  // A whole number into a key field of the library's own whole-number classes, stored as the
  // field's write stores it (the field's validation and change events included), without its
  // dispatch; false when the field or the value (out of range) takes that write. Record is the
  // key edit's record when known, else nullptr: asked for when needed, and nullptr again after
  // a handler ran.
  bool WriteWholeNumberKey(const TKeyField& Key, int64_t Value, TRecordBuffer& Record);

  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;
  void SetUpOnOpen() override;
  void ResetOnClose() override;
  bool IsCursorOpen() const override { return FCursor != nullptr; }
  void LoadFieldDefs() override;
  // Clears the field definitions and adds one for every field of Cursor that is not hidden.
  void LoadFieldDefsFrom(TDataCursor& Cursor);
  void RefreshCursor() override;

  // ---- buffers
  TRecordBuffer AllocateRecordBuffer() override;
  void ReleaseRecordBuffer(TRecordBuffer& Buffer) override;
  uint32_t GetRecordBufferSize() override { return FRecordSize; }
  void ReadBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override;
  void WriteBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override;
  TBookmarkFlag ReadBookmarkFlag(TRecordBuffer Buffer) override;
  void WriteBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void InitRecord(TRecordBuffer Buffer) override;
  void ClearCalculatedFields(TRecordBuffer Buffer) override;
  void MoveToBufferRecord(TRecordBuffer Buffer) override;
  int GetRecNo() override;
  bool GetCanModify() override { return FCanModify; }
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  // Filling the ring reads as many records ahead as the ring holds.
  int ReadNextRecords() override;
  int ReadPriorRecords() override;
  // The record number and bookmark of a fetched record into its buffer.
  // Inline, with the flag stored as WriteBookmarkFlag stores it: every fetched record sets them.
  void SetRecordInfo(TRecordBuffer Buffer, uint32_t RecordNumber, TBookmarkFlag Flag) {
    SetRecordNumber(Buffer, RecordNumber);
    Buffer[FRecordInfoOffset + 4] = static_cast<uint8_t>(Flag);
  }
  void SetRecordNumber(TRecordBuffer Buffer, uint32_t RecordNumber) {
    std::memcpy(Buffer + FRecordInfoOffset, &RecordNumber, 4);
  }
  uint32_t RecordNumberOf(TRecordBuffer Buffer) const;

  // ---- reading, editing and posting through the cursor
  TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) override;
  void MoveToFirstRecord() override;
  void MoveToLastRecord() override;
  void MoveToBookmark(const uint8_t* Bookmark) override;
  void BlankRecordBuffer(TRecordBuffer Buffer) override;
  void LockRecordForEdit() override;
  void PostRecord() override;
  // The cursor's append finds the new record's place by its key and stands on it.
  bool InsertNeedsCursorPos() override { return !FCursor; }
  bool TakeUnplacedPost() override;
  void DeleteCurrentRecord() override;
  void CancelRecordEdit() override;
  void AddRecordFromBuffer(TRecordBuffer Buffer, bool Append) override;
  void DoOnNewRecord() override;
  int GetRecordCount() override;

  // Layout of a record buffer (see the top of this file).
  uint32_t FRecordSize = 0;
  uint32_t FRecordInfoOffset = 0;
  uint32_t FBookmarkOffset = 0;
  uint32_t FRecordBufferSize = 0;
  bool FCanModify = false;
  // The record before an edit or a delete, or the one a new record was copied from.
  std::vector<uint8_t> FOldValues;
  // Where each of the cursor's fields lies in a record buffer, by field number, taken with the
  // record layout: field reads, and writes of values stored as given, go straight to the bytes
  // instead of through the cursor's definition lookup on every call.
  struct TFieldSlot {
    uint16_t Offset = 0;
    // Bytes a read copies.
    uint16_t Size = 0;
    bool Known = false;
    // A fixed-size value stored as it is given: not text, BLOB, boolean or computed.
    bool PlainWrite = false;
  };
  std::vector<TFieldSlot> FFieldSlots;
  // The data fields in field order with the offset of each one's has-value byte (-1: asked
  // through the field), for the required check of every post: loaded at the first post after
  // the slots, as the fields of an open dataset stay as they are.
  struct TDataFieldCheck {
    TField* Field;
    int32_t Offset;
  };
  std::vector<TDataFieldCheck> FDataFieldChecks;
  bool FDataFieldChecksLoaded = false;
  // The field count they were taken at: a field destroyed while open leaves the list.
  int FDataFieldChecksCount = 0;
  void LoadDataFieldChecks();
  // A new record posted without placing the cursor: the bookmark the append handed back, for
  // the fetch of the current record that follows the post (then Fetched).
  enum class TUnplacedPost : uint8_t { None, Pending, Fetched };
  TUnplacedPost FUnplacedPost = TUnplacedPost::None;
  std::vector<uint8_t> FUnplacedBookmark;
  // The record number of a buffer filled from such a post or from a search's record, until a
  // read of RecNo asks the cursor for it.
  static constexpr uint32_t UnplacedRecordNumber = UINT32_MAX;
  uint32_t PlaceForRecordNumber(TRecordBuffer Buffer);
  // See TFoundRecordScope; nullptr when none.
  TRecordBuffer FFoundRecord = nullptr;
  void LoadFieldSlots();
  // The change event of a data field's plain write. When nothing hears it (no OnChange, no
  // data source, nothing to recompute) all it does is mark the record modified, which is done
  // here without the call: the datasets' DataEvent overrides leave this event to the base.
  void NoteFieldChange(TField* Field) {
    if (Field->OnChange || FieldChangeHeard())
      DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(Field));
    else
      SetModified(true);
  }
  // The key field numbers of the current index, loaded with the key layer; empty: none.
  std::vector<uint16_t> FIndexFieldNos;
  // The fields of those numbers as GetIndexField found them, and the field list's version then.
  std::vector<TKeyField> FKeyFields;
  uint32_t FKeyFieldsVersion = 0;
  bool FKeyCaseInsensitive = false;
  uint16_t FKeyLength = 0;
  std::vector<uint8_t> FKeyBuffers[KeyBufferCount];
  std::vector<uint8_t> FSavedKeyBuffers[KeyBufferCount];
  // The key buffer a key edit writes; nullptr outside one.
  uint8_t* FKeyBuffer = nullptr;
  // The record a locate fills, read in the filtering state.
  TRecordBuffer FFilterRecord = nullptr;
  bool FCopyOnAppend = false;

  // ---- expression and callback filters, finding, and the saved filter state
 public:
  void SetFiltered(bool Value) override;
  void SetFilterText(std::string_view Value) override;
  void SetFilterOptions(uint8_t Value) override;
  void SetOnFilterRecord(TFilterRecordEvent Value) override;
  bool FindMode() const { return FFindMode; }
  // Applies the filters while Filtered is off (for one search).
  void SetFindMode(bool Value);
  bool FindRecord(bool Restart, bool GoForward) override;
  double FilterTime() const { return FFilterTime; }
  virtual void SaveFilterState();
  virtual void ClearAllFilters();
  virtual void RestoreFilterState();
  // Engine filter handles are 32-bit ids of the handle table; 0 is none. Drop, activate and
  // deactivate refuse (10050) an id that is not a filter of this dataset's cursor.
  uint32_t AddExpressionFilter(std::string_view Text, uint8_t Options);
  uint32_t AddCallbackFilter();
  void DropFilter(uint32_t Handle);
  void ActivateFilter(uint32_t Handle);
  void DeactivateFilter(uint32_t Handle);

 protected:
  void SetFilterData(std::string_view Text, uint8_t Options);
  bool FilterRecordCallback(TRecordBuffer Buffer);
  void SetFilterHandle(uint32_t& Handle, uint32_t New);
  void ActivateFilters();
  void DeactivateFilters();
  // Filters die with the cursor; so do their ids.
  void ForgetFilterHandles();

 private:
  struct TFilterSlot;
  TFilter* FilterOfHandle(uint32_t Handle);
  void NoteFilterChange();
  struct TSavedFilterState {
    bool Filtered = false;
    bool FindMode = false;
    std::string Filter;
    uint8_t Options = 0;
    TFilterRecordEvent OnFilterRecord;
    uint32_t ExpressionHandle = 0;
    uint32_t CallbackHandle = 0;
    double FilterTime = 0;
  };
  bool FFindMode = false;
  uint32_t FExpressionFilter = 0;
  uint32_t FCallbackFilter = 0;
  double FFilterTime = 0;
  TSavedFilterState FSavedFilterState;
  std::vector<std::shared_ptr<TFilterSlot>> FFilterSlots;
  // The callback's copy of the record it is asked about, a whole ring buffer long.
  std::vector<uint8_t> FFilterScratch;

 private:
  bool FAutoDisplayLabels = false;
  int32_t FReadAhead = 1;
  TPELDANDataSetUpdateObject* FUpdateObject = nullptr;
  template <typename F>
  int FillWithReadAhead(F&& Fill);
};

}  // namespace peldan
