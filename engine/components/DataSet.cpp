/*
 * Runs the life of a dataset: opening and closing the cursor, creating and binding fields, and
 * passing events to data sources. SetActive drives OpenCursor and CloseCursor, and changes of
 * state go through SetState, which announces them by DataEvent. The number of ring buffers follows
 * the largest wish among the links of the attached sources. FDisableCount and block reading hold
 * events back from the sources, and EnableControls makes up for them with summary events.
 */
#include "engine/components/DataSet.h"

#include <algorithm>

#include "engine/components/BCDField.h"
#include "engine/components/BlobField.h"
#include "engine/components/BooleanField.h"
#include "engine/components/BytesField.h"
#include "engine/components/DataLink.h"
#include "engine/components/DataSource.h"
#include "engine/components/DateTimeField.h"
#include "engine/components/ExceptionSink.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/FloatField.h"
#include "engine/components/IntegerField.h"
#include "engine/components/Messages.h"
#include "engine/components/Stream.h"
#include "engine/components/StringField.h"

namespace peldan {

namespace {
template <typename T>
TField* MakeField(TComponent* Owner) {
  // The owner passed in frees the field; with a null owner the caller must.
  return new T(Owner);
}
}  // namespace

TDataSet::TDataSet(TComponent* Owner)
    : TComponent(Owner), FFields(this), FFieldDefs(std::make_unique<TFieldDefs>(this)) {}

TDataSet::~TDataSet() {
  // Closing here, while the subclass's parts still exist, is the subclass's duty; a dataset
  // that is still open only gives its buffers back.
  if (Active()) {
    try {
      // Assigned directly, not through SetState, so that no event goes out during destruction.
      FState = TDataSetState::dsInactive;
      FreeFieldBuffers();
      ClearBuffers();
    } catch (...) {
    }
  }
  // Sources forget us without asking for a new ring size: the subclass part is gone.
  std::vector<TDataSource*> Sources;
  // The list is emptied first, so nothing done by a source below can find itself still registered.
  Sources.swap(FDataSources);
  for (TDataSource* S : Sources) {
    S->FDataSet = nullptr;
    S->UpdateState();
  }
  // Persistent fields of other owners stay; they only forget this dataset.
  for (TField* F : std::vector<TField*>(FFields.begin(), FFields.end())) F->FDataSet = nullptr;
  // Only the list is cleared. Fields owned by this dataset are freed later by the TComponent
  // destructor, with their FDataSet already null.
  FFields.Clear();
}

// ---- opening and closing

void TDataSet::SetActive(bool Value) {
  if (Active() == Value) return;
  if (Value) {
    Notify(BeforeOpen);
    try {
      OpenCursor(false);
    } catch (...) {
      // A failed open may leave the cursor half set up, so it is closed again. Errors from that
      // are swallowed to let the first exception reach the caller; the state has not left
      // dsInactive.
      if (IsCursorOpen() || FInternalOpenComplete) {
        try {
          CloseCursor();
        } catch (...) {
        }
      }
      FInternalOpenComplete = false;
      throw;
    }
    SetState(TDataSetState::dsBrowse);
    DoAfterOpen();
  } else {
    // An exception from BeforeClose leaves the dataset open, as nothing has changed yet.
    DoBeforeClose();
    // The state changes before the cursor goes, so links turn inactive while the buffers still
    // exist.
    SetState(TDataSetState::dsInactive);
    CloseCursor();
    Notify(AfterClose);
  }
}

void TDataSet::OpenCursor(bool InfoQuery) {
  // A query for definitions stops here: no fields are set up and no ring is filled.
  if (InfoQuery) {
    LoadFieldDefs();
    return;
  }
  // Decided before SetUpOnOpen, so that fields added from there on do not count as persistent
  // ones.
  FDefaultFields = FFields.Count() == 0;
  SetUpOnOpen();
  // Must precede UpdateBufferCount, which does nothing without an open cursor or this flag. It
  // also tells SetActive that there is something to close if a later step throws.
  FInternalOpenComplete = true;
  ClearBuffers();
  UpdateBufferCount();
  // The cursor stands before the first record: fill the ring forward.
  ReadNextRecords();
  FBOF = true;
  // An empty dataset is at both ends at once.
  FEOF = FRecordCount == 0;
}

void TDataSet::DoAfterOpen() {
  Notify(AfterOpen);
  // The first record counts as scrolled to; an empty dataset has none, so the event is skipped.
  if (!IsEmpty()) Notify(AfterScroll);
}

// Undoes OpenCursor. FDefaultFields is reset last, so ResetOnClose can still tell whether the
// fields were made for this opening.
void TDataSet::CloseCursor() {
  FBlockReadSize = 0;
  FInternalOpenComplete = false;
  FreeFieldBuffers();
  ClearBuffers();
  SetBufListSize(0);
  ResetOnClose();
  FBufferCount = 0;
  FDefaultFields = false;
}

void TDataSet::DoBeforeClose() {
  Notify(BeforeClose);
}

[[gnu::hot]] void TDataSet::DoBeforeDelete() {
  Notify(BeforeDelete);
}

[[gnu::hot]] void TDataSet::DoOnNewRecord() {
  Notify(OnNewRecord);
}

[[gnu::hot]] void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(SDataSetOpen, this);
}

[[gnu::hot]] void TDataSet::SetState(TDataSetState Value) {
  if (FState == Value) return;
  FState = Value;
  // Cleared before the event, so listeners see the new state as unmodified. Setting the same state
  // again returns early and keeps the flag.
  FModified = false;
  SendDataEvent(TDataEvent::deUpdateState);
}

// ---- fields

TField* TDataSet::FieldByName(std::string_view Name) const {
  TField* F = FindField(Name);
  if (!F) DatabaseErrorFmt(SFieldNotFound, {Name}, this);
  return F;
}

// Appends the fields named in a semicolon-separated list, without clearing List first. An unknown
// name raises, and fields found before it stay in List.
void TDataSet::GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const {
  size_t P = 0;
  while (P <= FieldNames.size()) {
    size_t E = FieldNames.find(';', P);
    if (E == std::string_view::npos) E = FieldNames.size();
    std::string_view N = FieldNames.substr(P, E - P);
    while (!N.empty() && N.front() == ' ') N.remove_prefix(1);
    while (!N.empty() && N.back() == ' ') N.remove_suffix(1);
    if (!N.empty()) List.push_back(FieldByName(N));
    // For "Code; Name" the first pass takes 0 .. 3 and P becomes 5; the second trims the space and
    // takes Name; P is then 11, past the length of 10, and the loop ends.
    P = E + 1;
  }
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    // With the cursor already open the definitions are loaded from it, and it stays open.
    FFieldDefs->UpdateDefs([this] { LoadFieldDefs(); });
  } else {
    // Opening only for the definitions: the cursor goes again at once.
    FFieldDefs->UpdateDefs([this] {
      OpenCursor(true);
      try {
        CloseCursor();
      } catch (...) {
      }
    });
  }
}

// Maps a data type to the function that makes its field object. Several types share a class, and a
// type with no field class gives nullptr, which the caller must test.
TDataSet::TFieldFactory TDataSet::GetFieldClass(TFieldType Type) {
  switch (Type) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
    case TFieldType::ftGuid:
      return &MakeField<TStringField>;
    case TFieldType::ftSmallint:
      return &MakeField<TSmallintField>;
    case TFieldType::ftInteger:
      return &MakeField<TIntegerField>;
    case TFieldType::ftWord:
      return &MakeField<TWordField>;
    case TFieldType::ftAutoInc:
      return &MakeField<TAutoIncField>;
    case TFieldType::ftLargeint:
      return &MakeField<TLargeintField>;
    case TFieldType::ftBoolean:
      return &MakeField<TBooleanField>;
    case TFieldType::ftFloat:
      return &MakeField<TFloatField>;
    case TFieldType::ftCurrency:
      return &MakeField<TCurrencyField>;
    case TFieldType::ftBCD:
      return &MakeField<TBCDField>;
    case TFieldType::ftDate:
      return &MakeField<TDateField>;
    case TFieldType::ftTime:
      return &MakeField<TTimeField>;
    case TFieldType::ftDateTime:
      return &MakeField<TDateTimeField>;
    case TFieldType::ftBytes:
      return &MakeField<TBytesField>;
    case TFieldType::ftVarBytes:
      return &MakeField<TVarBytesField>;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
      return &MakeField<TMemoField>;
    case TFieldType::ftGraphic:
      return &MakeField<TGraphicField>;
    case TFieldType::ftBlob:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
      return &MakeField<TBlobField>;
    default:
      return nullptr;
  }
}

void TDataSet::CreateFields() {
  for (int I = 0; I < FFieldDefs->Count(); ++I) {
    TFieldDef* D = FFieldDefs->Items(I);
    // Definitions of unknown type get no field.
    if (D->DataType() != TFieldType::ftUnknown) D->CreateField(this, this);
  }
}

void TDataSet::DestroyFields() {
  // Works on a copy, since deleting a field can change the list being walked. Fields with another
  // owner are only detached.
  for (TField* F : std::vector<TField*>(FFields.begin(), FFields.end())) {
    F->FDataSet = nullptr;
    if (F->Owner() == this) delete F;
  }
  FFields.Clear();
}

// Ties each field to its definition and recomputes the flags about kinds of field; without
// Binding, data fields go back to number 0. Everything is reset first, so repeated calls do not
// add up.
void TDataSet::BindFields(bool Binding) {
  FCalcFieldsSize = 0;
  FHasCalcFields = false;
  FInternalCalcFields = false;
  FHasBlobFields = false;
  for (TField* F : FFields) {
    if (F->IsBlob()) FHasBlobFields = true;
    if (!Binding) {
      if (F->FieldKind() == TFieldKind::fkData) F->SetFieldNo(0);
      continue;
    }
    switch (F->FieldKind()) {
      case TFieldKind::fkLookup:
        // Lookup fields have no user here and are not built.
        DatabaseErrorFmt(SFieldTypeUnsupported, {F->DisplayName()}, this);
      case TFieldKind::fkCalculated:
        F->SetFieldNo(-1);
        F->SetOffset(FCalcFieldsSize);
        // Calculated fields are laid out one after another, each taking its data size plus one
        // byte. A BCD field (34) followed by a Boolean (2) gets offsets 0 and 35, for a total of
        // 38.
        FCalcFieldsSize += F->DataSize() + 1;
        FHasCalcFields = true;
        break;
      case TFieldKind::fkInternalCalc:
        FInternalCalcFields = true;
        [[fallthrough]];
      case TFieldKind::fkData: {
        // Matched by name, so a persistent field whose column is gone raises here.
        TFieldDef* D = static_cast<TFieldDef*>(FFieldDefs->Find(F->FieldName()));
        if (!D) DatabaseErrorFmt(SFieldNotFound, {F->DisplayName()}, this);
        F->SetFieldNo(D->FieldNo());
        break;
      }
    }
  }
}

void TDataSet::RunCalcFields(TRecordBuffer Buffer) {
  TStateGuard G(*this, TDataSetState::dsCalcFields);
  FCalcBuffer = Buffer;
  // Cleared before the handler runs, so a field it does not set stays blank instead of keeping an
  // old value.
  ClearCalculatedFields(Buffer);
  Notify(OnCalcFields);
}

void TDataSet::UpdateCalcFields(TField* Field) {
  // Only a change of a data field recalculates. A calculated field set by the OnCalcFields handler
  // stops here, so it cannot start another round.
  if (FState == TDataSetState::dsSetKey || !Field || Field->FieldKind() != TFieldKind::fkData)
    return;
  if (FHasCalcFields && AutoCalcFields) GetCalcFields(ActiveBuffer());
}

void TDataSet::CheckRequiredFields() {
  // A null buffer asks only whether the field has a value. Read-only fields are exempt, and the
  // first empty field raises.
  for (TField* F : FFields)
    if (F->Required && !F->ReadOnly && F->FieldKind() == TFieldKind::fkData &&
        !GetFieldDataByField(F, nullptr))
      DatabaseErrorFmt(SFieldRequired, {F->DisplayName()}, this);
}

void TDataSet::PostRecord() {
  // Only checks are made here; nothing is written.
  CheckRequiredFields();
}

[[gnu::hot]] void TDataSet::InitRecord(TRecordBuffer Buffer) {
  BlankRecordBuffer(Buffer);
  ClearCalculatedFields(Buffer);
  // Set last, so that blanking the buffer cannot overwrite the flag.
  WriteBookmarkFlag(Buffer, TBookmarkFlag::bfInserted);
}

// Clears the Modified flags of BLOB fields and releases no memory. The cast relies on IsBlob being
// true only for classes derived from TBlobField.
[[gnu::hot]] void TDataSet::FreeFieldBuffers() {
  if (!FHasBlobFields) return;
  // Once per post: the virtual test, not a dynamic_cast per field.
  for (TField* F : FFields)
    if (F->IsBlob()) static_cast<TBlobField*>(F)->Modified = false;
}

bool TDataSet::GetFieldDataByNumber(int FieldNo, void* Buffer) {
  TField* F = FFields.FieldByNumber(FieldNo);
  // An unknown number gives the same result as a field without a value.
  return F ? GetFieldDataByField(F, Buffer) : false;
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) {
  // The base has no BLOB storage, so a dataset with BLOB fields must override this.
  DatabaseError(SInvalidCast, this);
}

int64_t TDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Bytes) {
  TField* F = FFields.FieldByNumber(FieldNo);
  if (!F) return 0;
  auto S = CreateBlobStream(F, TBlobStreamMode::bmRead);
  int64_t N = S->Size();
  if (N > 0) {
    // The vector grows but never shrinks: a 40-byte BLOB read into 100 bytes leaves 100 and
    // returns 40, so callers must go by the result.
    if (static_cast<int64_t>(Bytes.size()) < N) Bytes.resize(static_cast<size_t>(N));
    S->SetPosition(0);
    S->ReadBuffer(Bytes.data(), N);
  }
  return N;
}

bool TDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer) {
  Buffer = RingRecordBuffer();
  return Buffer != nullptr;
}

TVariant TDataSet::GetStateFieldValue(TDataSetState State, TField* Field) {
  // The field is read as it appears in State, for as long as the guard lives.
  TStateGuard G(*this, State);
  return Field->Value();
}

void TDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const TVariant& Value) {
  TStateGuard G(*this, State);
  Field->SetValue(Value);
}

// A positive size starts block reading and zero or less ends it. The ring only grows for it; on
// leaving, UpdateBufferCount returns it to what the links wish for.
void TDataSet::SetBlockReadSize(int Value) {
  if (Value > 0) {
    CheckActive();
    FBlockReadSize = Value;
    SetState(TDataSetState::dsBlockRead);
    if (FBufferCount < Value) SetBufferCount(Value);
  } else if (FBlockReadSize > 0) {
    FBlockReadSize = 0;
    if (Active()) {
      SetState(TDataSetState::dsBrowse);
      UpdateBufferCount();
    }
  }
}

void TDataSet::HandleException() {
  // Must be called from within a catch block, since otherwise there is no current exception to
  // pass on.
  HandleDataSetException(std::current_exception());
}

// ---- data sources and events

void TDataSet::AddDataSource(TDataSource* Source) {
  FDataSources.push_back(Source);
  // The new source may bring links that wish for a larger ring.
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* Source) {
  FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), Source),
                     FDataSources.end());
  UpdateBufferCount();
}

// Follows the chain from a source to its dataset and on to that dataset's own source. Finding this
// dataset on the way means that linking to DataSource would close a circle.
bool TDataSet::IsLinkedTo(TDataSource* DataSource) const {
  while (DataSource) {
    TDataSet* D = DataSource->DataSet();
    if (!D) break;
    if (D == this) return true;
    DataSource = D->GetDataSource();
  }
  return false;
}

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  // Taken before the field handlers run, so a handler that disables controls does not stop the
  // event in progress.
  bool NotifySources = !(ControlsDisabled() || FState == TDataSetState::dsBlockRead);
  switch (Event) {
    case TDataEvent::deFieldChange: {
      auto* F = reinterpret_cast<TField*>(Info);
      if (F &&
          (F->FieldKind() == TFieldKind::fkData || F->FieldKind() == TFieldKind::fkInternalCalc))
        FModified = true;
      // The field's own handlers run first, then the recalculation, and the sources last, so that
      // controls see finished values.
      if (F) F->Change();
      // Only calculated fields recomputed on a change need the call.
      if (FHasCalcFields && AutoCalcFields) UpdateCalcFields(F);
      break;
    }
    case TDataEvent::dePropertyChange:
      // The definitions are marked stale, to be loaded again when next needed.
      FFieldDefs->SetUpdated(false);
      break;
    default:
      break;
  }
  if (NotifySources) {
    if (!FDataSources.empty()) NotifyDataSources(Event, Info);
  } else if ((Event == TDataEvent::deUpdateState && FState == TDataSetState::dsInactive) ||
             Event == TDataEvent::deLayoutChange) {
    // Remembers that a plain data refresh will not do once controls are enabled again.
    FEnableEvent = TDataEvent::deLayoutChange;
  }
}

// Out of line: the copy's frame is paid only by a dataset that has sources.
void TDataSet::NotifyDataSources(TDataEvent Event, intptr_t Info) {
  // A copy: a source may leave the list while it is told.
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->DataEvent(Event, Info);
}

void TDataSet::DisableControls() {
  // Calls nest; only the outermost records the state to compare with later.
  if (FDisableCount == 0) {
    FDisableState = FState;
    FEnableEvent = TDataEvent::deDataSetChange;
  }
  ++FDisableCount;
}

void TDataSet::EnableControls() {
  // A call without a matching DisableControls is ignored.
  if (FDisableCount == 0) return;
  if (--FDisableCount == 0) {
    // Compares only the two end states. A dataset closed and reopened in between is in dsBrowse
    // both times, so no state event is sent, but FEnableEvent has become deLayoutChange and links
    // refresh their layout.
    if (FDisableState != FState) DataEvent(TDataEvent::deUpdateState, 0);
    if (FDisableState != TDataSetState::dsInactive && FState != TDataSetState::dsInactive)
      DataEvent(FEnableEvent, 0);
  }
}

void TDataSet::UpdateBufferCount() {
  // Without a cursor there is no ring to size; OpenCursor calls this again.
  if (!IsCursorOpen() && !FInternalOpenComplete) return;
  // At least one buffer is kept even without links; links that wish for 1 and 10 give a ring of
  // 10.
  int Max = 1;
  for (TDataSource* S : FDataSources)
    for (TDataLink* L : S->FDataLinks) Max = std::max(Max, L->BufferCount());
  SetBufferCount(Max);
}

}  // namespace peldan
