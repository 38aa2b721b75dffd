#include "engine/components/PELDANDataSet.h"

#include <algorithm>
#include <cstring>

#include "engine/components/Field.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANEngine.h"
#include "engine/cursor/DataCursor.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

// The common value widths as fixed copies, not a library call each.
inline void CopyValue(void* To, const void* From, uint16_t Size) {
  switch (Size) {
    case 2:
      std::memcpy(To, From, 2);
      break;
    case 4:
      std::memcpy(To, From, 4);
      break;
    case 8:
      std::memcpy(To, From, 8);
      break;
    default:
      std::memcpy(To, From, Size);
  }
}

// A fixed-size value into its slot of Record as the cursor stores it; nullptr stores null.
inline void WriteFieldSlot(uint8_t* Slot, uint16_t Size, const void* Buffer) {
  if (Buffer) {
    CopyValue(Slot + 1, Buffer, Size);
    Slot[0] = 1;
  } else {
    std::memset(Slot + 1, 0, Size);
    Slot[0] = 0;
  }
}

[[noreturn, gnu::noinline]] void RaiseFieldReadOnly(const TField& Field,
                                                    const TComponent* DataSet) {
  DatabaseErrorFmt(SFieldReadOnly, {Field.DisplayName()}, DataSet);
}

}  // namespace

// ---- TPELDANBaseDataSet

void TPELDANBaseDataSet::AddFieldDefinition(const TFieldDescription& Description) {
  if (Description.DataType == TFieldType::ftUnknown) return;
  TFieldDefs& Defs = FieldDefs();
  Defs.BeginUpdate();
  try {
    TFieldDef* D = Defs.AddFieldDef();
    D->SetName(Description.Name);
    D->SetDataType(Description.DataType);
    D->SetSize(Description.Size);
    D->SetRequired(Description.Required && Description.DataType != TFieldType::ftAutoInc);
    D->SetFieldNo(Description.FieldNo);
  } catch (...) {
    Defs.EndUpdate();
    throw;
  }
  Defs.EndUpdate();
}

// ---- TPELDANDataSet: construction and settings

TPELDANDataSet::TPELDANDataSet(TComponent* Owner) : TPELDANBaseDataSet(Owner) {}

TPELDANDataSet::~TPELDANDataSet() {
  SetUpdateObject(nullptr);
  // Closing is the subclass's; a cursor it left behind still goes.
  try {
    DestroyCursorHandle();
  } catch (...) {
  }
}

void TPELDANDataSet::SetAutoDisplayLabels(bool Value) {
  if (Value == FAutoDisplayLabels) return;
  FAutoDisplayLabels = Value;
  ApplyDisplayLabels();
}

void TPELDANDataSet::SetReadAhead(int32_t Count) {
  if (Count <= 0 || Count == FReadAhead) return;
  FReadAhead = Count;
  if (FCursor) FCursor->ReadAheadCount = Count;
}

void TPELDANDataSet::SetBlockReadSize(int Value) {
  TDataSet::SetBlockReadSize(Value);
  SetReadAhead(Value);
}

void TPELDANDataSet::SetUpdateObject(TPELDANDataSetUpdateObject* Value) {
  if (Value == FUpdateObject) return;
  if (FUpdateObject && FUpdateObject->GetDataSet() == this) FUpdateObject->SetDataSet(nullptr);
  FUpdateObject = nullptr;
  if (Value) {
    TPELDANDataSet* Other = Value->GetDataSet();
    if (Other && Other != this) Other->SetUpdateObject(nullptr);
    Value->SetDataSet(this);
  }
  FUpdateObject = Value;
}

// ---- the cursor's life

void TPELDANDataSet::OpenCursor(bool InfoQuery) {
  FCursor = CreateCursorHandle();
  if (!FCursor) DatabaseError(SHandleError, this);
  try {
    TDataSet::OpenCursor(InfoQuery);
  } catch (...) {
    // An open for the definitions only is not closed by the caller when it fails.
    if (InfoQuery) {
      DestroyCursorHandle();
      FCursor = nullptr;
    }
    throw;
  }
}

void TPELDANDataSet::CloseCursor() {
  // The cursor goes also when the ring cannot be given back.
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    if (FCursor) DestroyCursorHandle();
    FCursor = nullptr;
    throw;
  }
  if (FCursor) DestroyCursorHandle();
  FCursor = nullptr;
}

void TPELDANDataSet::DestroyCursorHandle() {
  if (!FCursor || FCursor->QueryResult) return;
  TDataCursor* C = FCursor;
  FCursor = nullptr;
  CloseAndDestroyCursor(C);
}

void TPELDANDataSet::CloseAndDestroyCursor(TDataCursor* Cursor) {
  try {
    Cursor->Close(true);
  } catch (...) {
    TDataCursor::Destroy(Cursor);
    throw;
  }
  TDataCursor::Destroy(Cursor);
}

void TPELDANDataSet::ClearFieldDefinitions() {
  FieldDefs().Clear();
}

void TPELDANDataSet::SetUpOnOpen() {
  FRecordSize = FCursor->GetRecordSize();
  FBookmarkSize = static_cast<int>(FCursor->GetBookmarkSize());
  FCanModify = !FCursor->ReadOnly;
  FieldDefs().SetUpdated(false);
  InitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  ApplyDisplayLabels();
  ApplyFieldOrigins();
  // Now the calculated fields' size is known.
  CalcRecordOffsets(false);
  FOldValues.assign(FRecordBufferSize, 0);
  FCursor->ReadAheadCount = FReadAhead;
  AllocKeyBuffers();
  LoadIndexInfo();
  PrepareCursor();
  if (Filtered()) ActivateFilters();
  MoveToFirstRecord();
}

void TPELDANDataSet::ResetOnClose() {
  ForgetFilterHandles();
  FUnplacedPost = TUnplacedPost::None;
  FOldValues.clear();
  FOldValues.shrink_to_fit();
  FFieldSlots.clear();
  SetDirectWrites(nullptr);
  for (TField* F : Fields()) F->SetDirectSlot(-1, 0);
  FDataFieldChecks.clear();
  FDataFieldChecksLoaded = false;
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FreeKeyBuffers();
}

void TPELDANDataSet::LoadFieldDefs() {
  LoadFieldDefsFrom(*FCursor);
}

void TPELDANDataSet::LoadFieldDefsFrom(TDataCursor& Cursor) {
  ClearFieldDefinitions();
  const uint16_t Count = Cursor.GetFieldCount();
  for (uint16_t I = 1; I <= Count; ++I) {
    const TFieldDefinition* D = Cursor.GetFieldDefinition(I);
    // Fields the engine marks internal are in no field list.
    if (D->NoHash) continue;
    TFieldDescription Description = GetFieldDescription(*D);
    // The cursor reads a field by its place in its list.
    Description.FieldNo = I;
    AddFieldDefinition(Description);
  }
}

void TPELDANDataSet::RefreshCursor() {
  if (FCursor) FCursor->Refresh();
}

void TPELDANDataSet::CalcRecordOffsets(bool Refresh) {
  if (!FCursor) return;
  if (Refresh) {
    FRecordSize = FCursor->GetRecordSize();
    FBookmarkSize = static_cast<int>(FCursor->GetBookmarkSize());
  }
  FRecordInfoOffset = FRecordSize + static_cast<uint32_t>(CalcFieldsSize());
  FBookmarkOffset = FRecordInfoOffset + 8;
  FRecordBufferSize = FBookmarkOffset + static_cast<uint32_t>(FBookmarkSize);
  LoadFieldSlots();
}

void TPELDANDataSet::LoadFieldSlots() {
  FFieldSlots.clear();
  // The key fields' direct writes go by these slots.
  FKeyFields.clear();
  FDataFieldChecksLoaded = false;
  SetDirectWrites(nullptr);
  for (TField* F : Fields()) F->SetDirectSlot(-1, 0);
  if (!FCursor) return;
  const uint16_t Count = FCursor->GetFieldCount();
  FFieldSlots.resize(size_t(Count) + 1);
  for (uint16_t I = 1; I <= Count; ++I) {
    const TFieldDefinition* D = FCursor->GetFieldDefinition(I);
    // A definition found by another number (a system field) keeps the cursor's own path.
    if (!D || D->FieldNo != I || uint32_t(D->Offset) + 1u + D->PhysicalSize > FRecordSize) continue;
    TFieldSlot& S = FFieldSlots[I];
    S.Offset = D->Offset;
    // A BLOB field holds its first block number, or the negative handle of an open BLOB.
    S.Size = D->DataType == dtBlob ? 4 : D->PhysicalSize;
    S.Known = true;
    S.PlainWrite = !D->Computed && D->DataType != dtString && D->DataType != dtBlob &&
                   D->DataType != dtBoolean;
  }
  // The data fields read their slots themselves, as GetFieldDataByField would.
  for (TField* F : Fields()) {
    const int No = F->FieldNo();
    if (F->FieldKind() == TFieldKind::fkData && No >= 1 && size_t(No) < FFieldSlots.size() &&
        FFieldSlots[No].Known)
      F->SetDirectSlot(int32_t(FFieldSlots[No].Offset), FFieldSlots[No].Size,
                       FFieldSlots[No].PlainWrite);
    else
      F->SetDirectSlot(-1, 0);
  }
  // The plain writes of SetFieldData, which only this class makes (its SetFieldData is final);
  // computed fields, which a write recomputes, are asked about on each write.
  SetDirectWrites(&FCursor->HasComputedFields);
}

void TPELDANDataSet::LoadDataFieldChecks() {
  FDataFieldChecks.clear();
  for (TField* F : Fields()) {
    if (F->FieldKind() != TFieldKind::fkData) continue;
    const int No = F->FieldNo();
    const bool Known = No >= 1 && size_t(No) < FFieldSlots.size() && FFieldSlots[No].Known;
    FDataFieldChecks.push_back({F, Known ? int32_t(FFieldSlots[No].Offset) : -1});
  }
  FDataFieldChecksLoaded = true;
  FDataFieldChecksCount = FieldCount();
}

void TPELDANDataSet::ApplyDisplayLabels() {
  if (!FCursor || !FAutoDisplayLabels) return;
  for (TField* F : Fields()) {
    if (F->FieldKind() != TFieldKind::fkData || F->FieldNo() < 1) continue;
    std::string Label = FCursor->GetFieldDefinition(F->FieldNo())->Description.Get();
    if (!Label.empty()) F->SetDisplayLabel(Label);
  }
}

void TPELDANDataSet::ApplyFieldOrigins() {
  if (!FCursor) return;
  for (TField* F : Fields()) {
    if (F->FieldKind() != TFieldKind::fkData || F->FieldNo() < 1) continue;
    F->Origin = FCursor->GetFieldDefinition(F->FieldNo())->TableName.Get();
  }
}

// ---- buffers

TRecordBuffer TPELDANDataSet::AllocateRecordBuffer() {
  return new uint8_t[FRecordBufferSize]();
}

void TPELDANDataSet::ReleaseRecordBuffer(TRecordBuffer& Buffer) {
  delete[] Buffer;
  Buffer = nullptr;
}

void TPELDANDataSet::ReadBookmarkData(TRecordBuffer Buffer, uint8_t* Data) {
  std::memcpy(Data, Buffer + FBookmarkOffset, static_cast<size_t>(FBookmarkSize));
}

void TPELDANDataSet::WriteBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) {
  std::memcpy(Buffer + FBookmarkOffset, Data, static_cast<size_t>(FBookmarkSize));
}

TBookmarkFlag TPELDANDataSet::ReadBookmarkFlag(TRecordBuffer Buffer) {
  return static_cast<TBookmarkFlag>(Buffer[FRecordInfoOffset + 4]);
}

[[gnu::hot]] void TPELDANDataSet::WriteBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  Buffer[FRecordInfoOffset + 4] = static_cast<uint8_t>(Value);
}

uint32_t TPELDANDataSet::RecordNumberOf(TRecordBuffer Buffer) const {
  uint32_t N;
  std::memcpy(&N, Buffer + FRecordInfoOffset, 4);
  return N;
}

[[gnu::hot]] void TPELDANDataSet::InitRecord(TRecordBuffer Buffer) {
  TDataSet::InitRecord(Buffer);
  SetRecordInfo(Buffer, 0, TBookmarkFlag::bfInserted);
}

[[gnu::hot]] void TPELDANDataSet::ClearCalculatedFields(TRecordBuffer Buffer) {
  std::memset(Buffer + FRecordSize, 0, static_cast<size_t>(CalcFieldsSize()));
}

void TPELDANDataSet::MoveToBufferRecord(TRecordBuffer Buffer) {
  MoveToBookmark(Buffer + FBookmarkOffset);
}

int TPELDANDataSet::GetRecNo() {
  CheckActive();
  TRecordBuffer B = CalcBuffer();
  if (State() != TDataSetState::dsCalcFields) {
    if (IsEmpty()) return 0;
    B = ActiveBuffer();
  }
  uint32_t N = RecordNumberOf(B);
  if (N == UnplacedRecordNumber) N = PlaceForRecordNumber(B);
  return static_cast<int>(N);
}

void TPELDANDataSet::DoBeforeClose() {
  if (State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert) Cancel();
  TDataSet::DoBeforeClose();
}

[[gnu::hot]] void TPELDANDataSet::DoBeforeDelete() {
  if (!IsEmpty()) std::memcpy(FOldValues.data(), ActiveBuffer(), FRecordSize);
  TDataSet::DoBeforeDelete();
}

template <typename F>
int TPELDANDataSet::FillWithReadAhead(F&& Fill) {
  if (!FCursor) return 0;
  FCursor->ReadAheadCount = std::max<int32_t>(BufferCount(), FReadAhead);
  int N;
  try {
    N = Fill();
  } catch (...) {
    if (FCursor) FCursor->ReadAheadCount = FReadAhead;
    throw;
  }
  FCursor->ReadAheadCount = FReadAhead;
  return N;
}

// A full ring reads nothing: the read-ahead setting is not touched for it (a one-record ring,
// as a bulk load or a search has, is full after every post and every find).
[[gnu::hot]] int TPELDANDataSet::ReadNextRecords() {
  if (RingRecordCount() >= BufferCount()) return 0;
  return FillWithReadAhead([this] { return TDataSet::ReadNextRecords(); });
}

[[gnu::hot]] int TPELDANDataSet::ReadPriorRecords() {
  if (RingRecordCount() >= BufferCount()) return 0;
  return FillWithReadAhead([this] { return TDataSet::ReadPriorRecords(); });
}

// ---- bookmarks and counts

int TPELDANDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) {
  if (A.empty() && B.empty()) return 0;
  // No bookmark sorts after every other.
  if (B.empty()) return -1;
  if (A.empty()) return 1;
  if (!FCursor) return 0;
  if (A.size() < FCursor->GetBookmarkSize() || B.size() < FCursor->GetBookmarkSize()) return 0;
  return FCursor->CompareBookmarks(A.data(), B.data());
}

bool TPELDANDataSet::IsSequenced() {
  TPELDANEngine* E = EngineInstance();
  const bool FilterCounts = E ? E->FilterRecordCounts : true;
  if (!FCursor) return false;
  if (!FilterCounts) return true;
  const bool Restricted = FCursor->ViewRestricted || FCursor->LiveResult;
  return !Restricted;
}

// ---- field data

[[gnu::hot]] bool TPELDANDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer) {
  switch (State()) {
    case TDataSetState::dsOldValue:
      Buffer = FOldValues.empty() ? nullptr : FOldValues.data();
      return Buffer != nullptr;
    case TDataSetState::dsInternalCalc:
      Buffer = nullptr;
      return false;
    case TDataSetState::dsSetKey:
      Buffer = FKeyBuffer ? FKeyBuffer + KeyBufferHeaderSize : nullptr;
      return Buffer != nullptr;
    case TDataSetState::dsFilter:
      Buffer = FFilterRecord;
      return Buffer != nullptr;
    default:
      Buffer = RingRecordBuffer();
      return Buffer != nullptr;
  }
}

bool TPELDANDataSet::GetFieldDataByNumber(int FieldNo, void* Buffer) {
  TRecordBuffer B = nullptr;
  if (!FCursor || !GetActiveRecordBuffer(B)) return false;
  if (FieldNo >= 1 && size_t(FieldNo) < FFieldSlots.size() && FFieldSlots[FieldNo].Known) {
    const TFieldSlot& S = FFieldSlots[FieldNo];
    // As the cursor reads it: the value bytes are copied also when the field is null.
    if (Buffer) CopyValue(Buffer, B + S.Offset + 1, S.Size);
    return B[S.Offset] != 0;
  }
  bool IsNull = true;
  FCursor->GetField(static_cast<uint32_t>(FieldNo), B, IsNull, Buffer);
  return !IsNull;
}

bool TPELDANDataSet::GetFieldDataByField(TField* Field, void* Buffer) {
  const int No = Field->FieldNo();
  // Every field read of a data field comes here: its slot is read without a further call.
  if (FCursor && No >= 1 && size_t(No) < FFieldSlots.size() && FFieldSlots[No].Known) {
    TRecordBuffer B = nullptr;
    // The ring's states read the ring's buffer without the virtual call: a subclass chooses its
    // own buffer only in the other states (a key edit, old values, a filter).
    const TDataSetState St = State();
    if (St == TDataSetState::dsBrowse || St == TDataSetState::dsEdit ||
        St == TDataSetState::dsInsert) {
      B = RingRecordBuffer();
      if (!B) return false;
    } else if (!GetActiveRecordBuffer(B)) {
      return false;
    }
    const TFieldSlot& S = FFieldSlots[No];
    if (Buffer) CopyValue(Buffer, B + S.Offset + 1, S.Size);
    return B[S.Offset] != 0;
  }
  if (No >= 1) return TPELDANDataSet::GetFieldDataByNumber(No, Buffer);
  TRecordBuffer B = nullptr;
  const bool HasBuffer = GetActiveRecordBuffer(B);
  switch (State()) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsBlockRead:
      break;
    default:
      return HasBuffer;
  }
  if (!HasBuffer) return false;
  const uint8_t* P = B + FRecordSize + Field->Offset();
  if (P[0] && Buffer) std::memcpy(Buffer, P + 1, static_cast<size_t>(Field->DataSize()));
  return P[0] != 0;
}

void TPELDANDataSet::SetFieldData(TField* Field, const void* Buffer) {
  const TDataSetState S = State();
  const int No = Field->FieldNo();
  // A data field's value stored as given, while editing or giving a key: what the cursor's
  // write would do, without looking its definition up again. Computed fields are recomputed by
  // the cursor on each write, so with them every write goes through it.
  const bool Plain = FCursor && No >= 1 && size_t(No) < FFieldSlots.size() &&
                     FFieldSlots[No].PlainWrite && Field->FieldKind() == TFieldKind::fkData &&
                     !FCursor->HasComputedFields;
  if (Plain && (S == TDataSetState::dsEdit || S == TDataSetState::dsInsert)) {
    // The ring's active buffer, as GetActiveRecordBuffer gives it in these states: a subclass
    // chooses its own buffer only in the others.
    TRecordBuffer B = ActiveBuffer();
    if (!B) DatabaseError(SNotEditingTable, this);
    if (Field->ReadOnly) RaiseFieldReadOnly(*Field, this);
    Field->Validate(Buffer);
    WriteFieldSlot(B + FFieldSlots[No].Offset, FFieldSlots[No].Size, Buffer);
    NoteFieldChange(Field);
    return;
  }
  // A key field's value for a search: the same write into the key buffer (a key edit takes a
  // read-only field's value).
  if (Plain && S == TDataSetState::dsSetKey &&
      (FIndexFieldNos.empty() ||
       std::find(FIndexFieldNos.begin(), FIndexFieldNos.end(), No) != FIndexFieldNos.end())) {
    TRecordBuffer B = nullptr;
    if (!GetActiveRecordBuffer(B)) DatabaseError(SNotEditingTable, this);
    Field->Validate(Buffer);
    WriteFieldSlot(B + FFieldSlots[No].Offset, FFieldSlots[No].Size, Buffer);
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(Field));
    return;
  }
  // Apart, so that the writes above pay none of the frame the checks below need.
  [ this, Field, Buffer, S, No, Plain ]() __attribute__((noinline)) {
    switch (S) {
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
      case TDataSetState::dsSetKey:
      case TDataSetState::dsCalcFields:
      case TDataSetState::dsFilter:
      case TDataSetState::dsNewValue:
      case TDataSetState::dsInternalCalc:
        break;
      default:
        DatabaseError(SNotEditingTable, this);
    }
    if (S == TDataSetState::dsSetKey) {
      const bool KeyField = std::find(FIndexFieldNos.begin(), FIndexFieldNos.end(),
                                      Field->FieldNo()) != FIndexFieldNos.end();
      if (Field->FieldNo() < 1 || (!FIndexFieldNos.empty() && !KeyField))
        DatabaseErrorFmt(SNotIndexField, {Field->DisplayName()}, this);
    }
    TRecordBuffer B = nullptr;
    if (!GetActiveRecordBuffer(B)) DatabaseError(SNotEditingTable, this);
    // A key edit takes a read-only field's value.
    if (Plain && S == TDataSetState::dsSetKey) {
      Field->Validate(Buffer);
      WriteFieldSlot(B + FFieldSlots[No].Offset, FFieldSlots[No].Size, Buffer);
      DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(Field));
      return;
    }
    if (Field->FieldNo() < 1) {
      uint8_t* P = B + FRecordSize + Field->Offset();
      P[0] = Buffer ? 1 : 0;
      if (Buffer) std::memcpy(P + 1, Buffer, static_cast<size_t>(Field->DataSize()));
    } else {
      if (S == TDataSetState::dsCalcFields) DatabaseError(SNotEditingTable, this);
      if (Field->ReadOnly && S != TDataSetState::dsSetKey && S != TDataSetState::dsFilter)
        DatabaseErrorFmt(SFieldReadOnly, {Field->DisplayName()}, this);
      Field->Validate(Buffer);
      if (Field->FieldKind() != TFieldKind::fkInternalCalc)
        FCursor->SetField(static_cast<uint32_t>(Field->FieldNo()), B, false, false, Buffer);
    }
    if (S == TDataSetState::dsCalcFields || S == TDataSetState::dsFilter ||
        S == TDataSetState::dsNewValue)
      return;
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(Field));
    // The engine recomputed its computed fields with the write: shown values follow.
    if (Field->FieldKind() != TFieldKind::fkData || !FCursor->HasComputedFields) return;
    for (TField* F : std::vector<TField*>(Fields().begin(), Fields().end()))
      if (F->FieldKind() == TFieldKind::fkData && F->FieldNo() >= 1 &&
          FCursor->GetFieldDefinition(static_cast<uint32_t>(F->FieldNo()))->Computed)
        DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(F));
  }
  ();
}

void TPELDANDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const TVariant& Value) {
  if (State == TDataSetState::dsOldValue)
    DatabaseErrorFmt(SFieldReadOnly, {Field->DisplayName()}, this);
  TDataSet::SetStateFieldValue(State, Field, Value);
}

// ---- forwarders

namespace {
template <typename E, typename... A>
bool Fire(const E& Event, TPELDANDataSet& D, A&&... Args) {
  if (Event) Event(D, std::forward<A>(Args)...);
  return true;
}
}  // namespace

bool TPELDANDataSet::DoVerifyProgress(const std::string& Step, uint16_t PercentDone) {
  return Fire(OnVerifyProgress, *this, Step, PercentDone);
}
bool TPELDANDataSet::DoRepairProgress(const std::string& Step, uint16_t PercentDone) {
  return Fire(OnRepairProgress, *this, Step, PercentDone);
}
bool TPELDANDataSet::DoUpgradeProgress(const std::string& Step, uint16_t PercentDone) {
  return Fire(OnUpgradeProgress, *this, Step, PercentDone);
}
bool TPELDANDataSet::DoVerifyLog(const std::string& LogMessage) {
  return Fire(OnVerifyLog, *this, LogMessage);
}
bool TPELDANDataSet::DoRepairLog(const std::string& LogMessage) {
  return Fire(OnRepairLog, *this, LogMessage);
}
bool TPELDANDataSet::DoUpgradeLog(const std::string& LogMessage) {
  return Fire(OnUpgradeLog, *this, LogMessage);
}
bool TPELDANDataSet::DoIndexProgress(uint16_t PercentDone) {
  return Fire(OnIndexProgress, *this, PercentDone);
}
bool TPELDANDataSet::DoOptimizeProgress(uint16_t PercentDone) {
  return Fire(OnOptimizeProgress, *this, PercentDone);
}
bool TPELDANDataSet::DoAlterProgress(uint16_t PercentDone) {
  return Fire(OnAlterProgress, *this, PercentDone);
}
bool TPELDANDataSet::DoDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                                bool& StopAsking) {
  // A cause the engine may add later reads as unknown.
  TDataLossCause C = Cause <= uint8_t(TDataLossCause::dlFieldConversion)
                         ? TDataLossCause(Cause)
                         : TDataLossCause::dlUnknown;
  return Fire(OnDataLost, *this, C, ContextInfo, Continue, StopAsking);
}
bool TPELDANDataSet::DoImportProgress(uint16_t PercentDone) {
  return Fire(OnImportProgress, *this, PercentDone);
}
bool TPELDANDataSet::DoExportProgress(uint16_t PercentDone) {
  return Fire(OnExportProgress, *this, PercentDone);
}
bool TPELDANDataSet::DoLoadFromStreamProgress(uint16_t PercentDone) {
  return Fire(OnLoadFromStreamProgress, *this, PercentDone);
}
bool TPELDANDataSet::DoSaveToStreamProgress(uint16_t PercentDone) {
  return Fire(OnSaveToStreamProgress, *this, PercentDone);
}

// ---- provider support

void TPELDANDataSet::ProviderReset() {
  if (FCursor) FCursor->Refresh();
}

bool TPELDANDataSet::ProviderUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta) {
  if (!OnUpdateRecord) return false;
  TUpdateAction Action = TUpdateAction::uaFail;
  OnUpdateRecord(Delta, UpdateKind, Action);
  return Action == TUpdateAction::uaApplied;
}

std::exception_ptr TPELDANDataSet::ProviderGetUpdateError(std::exception_ptr E,
                                                          const EUpdateError* Previous) {
  try {
    std::rethrow_exception(E);
  } catch (const EPELDANEngineError& Engine) {
    return std::make_exception_ptr(
        EUpdateError(Engine.what(), {}, Engine.ErrorCode, Previous ? Previous->ErrorCode : 0, E));
  } catch (const std::exception& Other) {
    return std::make_exception_ptr(
        EUpdateError(Other.what(), {}, 0, Previous ? Previous->ErrorCode : 0, E));
  } catch (...) {
    return std::make_exception_ptr(EUpdateError({}, {}, 0, Previous ? Previous->ErrorCode : 0, E));
  }
}

}  // namespace peldan
