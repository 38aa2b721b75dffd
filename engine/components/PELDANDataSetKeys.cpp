// TPELDANDataSet's keys: the key information of the current index, the key buffers and key
// edit, key ranges on the cursor, switching the index, and locating records by field values.

#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>

#include "engine/components/Field.h"
#include "engine/components/IntegerField.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANDataSet.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

namespace {

constexpr size_t MaxLocateFields = 128;

uint32_t KeyFieldsGiven(const uint8_t* Buffer) {
  uint32_t N;
  std::memcpy(&N, Buffer + 4, 4);
  return N;
}

void SetKeyFieldsGiven(uint8_t* Buffer, uint32_t N) {
  std::memcpy(Buffer + 4, &N, 4);
}

// The non-empty names of a ";"-separated list, blanks around them dropped.
size_t CountNames(std::string_view List) {
  size_t Count = 0, P = 0;
  while (P <= List.size()) {
    size_t E = List.find(';', P);
    if (E == std::string_view::npos) E = List.size();
    std::string_view N = List.substr(P, E - P);
    if (N.find_first_not_of(' ') != std::string_view::npos) ++Count;
    P = E + 1;
  }
  return Count;
}

// The types of TIntegerField and its subclasses, which take a variant's number as SetAsLargeInt.
bool IsWholeNumberField(TFieldType Type) {
  switch (Type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- key information and buffers

void TPELDANDataSet::LoadIndexInfo() {
  FIndexFieldNos.clear();
  FKeyFields.clear();
  FKeyCaseInsensitive = false;
  FKeyLength = 0;
  if (!FCursor || FCursor->QueryResult) return;
  // Natural order, or no index chosen yet: the primary index's keys.
  uint32_t Index = FCursor->ActiveIndex;
  if (Index >= NoIndexSelected) Index = 0;
  const TIndexDefinition& D = FCursor->GetIndexDefinition(Index);
  FKeyCaseInsensitive = D.CaseInsensitive() != 0;
  const int Count = std::min<int>(D.FieldCount(), kMaxIndexFields);
  for (int J = 1; J <= Count; ++J) FIndexFieldNos.push_back(D.FieldNumber(J));
  FKeyLength = D.KeyLength();
}

[[gnu::hot]] void TPELDANDataSet::InitKeyBuffer(uint8_t* Buffer) {
  // A cleared record is all zero bytes, as the cursor clears one: one fill covers both parts.
  std::memset(Buffer, 0, KeyBufferHeaderSize + FRecordSize);
}

void TPELDANDataSet::AllocKeyBuffers() {
  for (int I = 0; I < KeyBufferCount; ++I) {
    FKeyBuffers[I].assign(KeyBufferHeaderSize + FRecordSize, 0);
    FSavedKeyBuffers[I].assign(KeyBufferHeaderSize + FRecordSize, 0);
    InitKeyBuffer(FKeyBuffers[I].data());
    InitKeyBuffer(FSavedKeyBuffers[I].data());
  }
  FKeyBuffer = nullptr;
}

void TPELDANDataSet::FreeKeyBuffers() {
  for (int I = 0; I < KeyBufferCount; ++I) {
    FKeyBuffers[I] = {};
    FSavedKeyBuffers[I] = {};
  }
  FKeyBuffer = nullptr;
  FIndexFieldNos.clear();
  FKeyFields.clear();
  FKeyCaseInsensitive = false;
  FKeyLength = 0;
}

void TPELDANDataSet::SaveKeyBuffers() {
  for (int I = 0; I < KeyBufferCount; ++I) {
    FSavedKeyBuffers[I] = FKeyBuffers[I];
    InitKeyBuffer(FKeyBuffers[I].data());
  }
}

void TPELDANDataSet::RestoreKeyBuffers() {
  for (int I = 0; I < KeyBufferCount; ++I) FKeyBuffers[I] = FSavedKeyBuffers[I];
  InitKeyBuffer(GetKeyBuffer(kiCurRangeStart));
  InitKeyBuffer(GetKeyBuffer(kiCurRangeEnd));
}

// ---- key fields

const TPELDANDataSet::TKeyField& TPELDANDataSet::FindKeyField(int Index) {
  if (Index < 0 || Index >= KeyFieldCount()) DatabaseError(SFieldIndexError, this);
  const uint16_t No = FIndexFieldNos[static_cast<size_t>(Index)];
  if (FKeyFieldsVersion != Fields().Version() || FKeyFields.size() != FIndexFieldNos.size()) {
    FKeyFields.assign(FIndexFieldNos.size(), TKeyField{});
    FKeyFieldsVersion = Fields().Version();
  }
  TKeyField& Kept = FKeyFields[static_cast<size_t>(Index)];
  if (Kept.Field && Kept.Field->FieldNo() == No) return Kept;
  Kept = TKeyField{};
  Kept.Field = Fields().FieldByNumber(No);
  if (Kept.Field) {
    Kept.Width = DirectKeyWidth(Kept.Field);
    if (Kept.Width) Kept.Offset = FFieldSlots[No].Offset;
    return Kept;
  }
  std::string Name;
  if (No == kRecordIDField)
    Name = "RecordID";
  else if (No == kRecordHashField)
    Name = "RecordHash";
  else if (FCursor)
    Name = FCursor->GetFieldDefinition(No)->Name.Get();
  DatabaseErrorFmt(SCannotAccessIndexField, {Name}, this);
}

TField* TPELDANDataSet::GetIndexField(int Index) {
  return KeyField(Index).Field;
}

uint8_t TPELDANDataSet::DirectKeyWidth(TField* F) const {
  // Only the library's own classes: a subclass may write its numbers otherwise.
  const std::type_info* Exact = nullptr;
  uint8_t Width = 0;
  switch (F->DataType()) {
    case TFieldType::ftSmallint:
      Exact = &typeid(TSmallintField), Width = 2;
      break;
    case TFieldType::ftInteger:
      Exact = &typeid(TIntegerField), Width = 4;
      break;
    case TFieldType::ftWord:
      Exact = &typeid(TWordField), Width = 2;
      break;
    case TFieldType::ftAutoInc:
      Exact = &typeid(TAutoIncField), Width = 4;
      break;
    case TFieldType::ftLargeint:
      Exact = &typeid(TLargeintField), Width = 8;
      break;
    default:
      return 0;
  }
  const int No = F->FieldNo();
  if (No < 1 || size_t(No) >= FFieldSlots.size() || !FFieldSlots[No].PlainWrite ||
      FFieldSlots[No].Size != Width || typeid(*F) != *Exact)
    return 0;
  return Width;
}

void TPELDANDataSet::SetIndexField(int Index, const TField& Value) {
  GetIndexField(Index)->SetValue(Value.Value());
}

bool TPELDANDataSet::IsIndexField(TField* Field) {
  if (!Field || Field->FieldNo() <= 0) return false;
  return std::find(FIndexFieldNos.begin(), FIndexFieldNos.end(), Field->FieldNo()) !=
         FIndexFieldNos.end();
}

// ---- key edit

void TPELDANDataSet::SetKeyMode(TKeyIndex Kind, bool Clear) {
  CheckBrowseMode();
  FKeyBuffer = GetKeyBuffer(Kind);
  FKeyBuffers[kiSave] = FKeyBuffers[Kind];
  if (Clear) InitKeyBuffer(FKeyBuffer);
  SetState(TDataSetState::dsSetKey);
  SetModified(FKeyBuffer[0] != 0);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TPELDANDataSet::EndKeyMode(bool Commit) {
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  if (FKeyBuffer) {
    if (Commit)
      FKeyBuffer[0] = Modified() ? 1 : 0;
    else
      std::memcpy(FKeyBuffer, GetKeyBuffer(kiSave), KeyBufferHeaderSize + FRecordSize);
  }
  FKeyBuffer = nullptr;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

[[gnu::hot]] void TPELDANDataSet::Post() {
  if (State() != TDataSetState::dsSetKey) return TDataSet::Post();
  UpdateRecord();
  EndKeyMode(true);
}

void TPELDANDataSet::Cancel() {
  if (State() != TDataSetState::dsSetKey) return TDataSet::Cancel();
  EndKeyMode(false);
}

[[gnu::always_inline]] inline bool TPELDANDataSet::WriteWholeNumberKey(const TKeyField& Key,
                                                                       int64_t V,
                                                                       TRecordBuffer& Record) {
  TField* F = Key.Field;
  // The field's kind and the cursor's computed fields may change after the slot was taken.
  if (!Key.Width || !FCursor || FCursor->HasComputedFields || F->FieldKind() != TFieldKind::fkData)
    return false;
  const auto* I = static_cast<const TIntegerField*>(F);
  // Out of range: the field's own write raises its error.
  if (V < I->MinValue() || V > I->MaxValue()) return false;
  // The value as stored: the width's low bytes of the number (the native order).
  const uint16_t W2 = static_cast<uint16_t>(V);
  const int32_t W4 = static_cast<int32_t>(V);
  // From here what SetFieldData does with a key field's value.
  TRecordBuffer B = Record;
  if (!B && !GetActiveRecordBuffer(B)) DatabaseError(SNotEditingTable, this);
  // Whether a handler ran: then the record and the key fields are asked for again.
  bool Ran = false;
  // These classes keep the base validation, which does nothing without a handler.
  if (F->OnValidate) {
    F->Validate(Key.Width == 2   ? static_cast<const void*>(&W2)
                : Key.Width == 4 ? static_cast<const void*>(&W4)
                                 : static_cast<const void*>(&V));
    Ran = true;
    if (!GetActiveRecordBuffer(B)) DatabaseError(SNotEditingTable, this);
  }
  uint8_t* Slot = B + Key.Offset;
  if (Key.Width == 2)
    std::memcpy(Slot + 1, &W2, 2);
  else if (Key.Width == 4)
    std::memcpy(Slot + 1, &W4, 4);
  else
    std::memcpy(Slot + 1, &V, 8);
  Slot[0] = 1;
  // A key edit recomputes nothing and its guard keeps the event from the sources.
  if (F->OnChange || FieldChangeHeard()) {
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(F));
    Ran = true;
  } else {
    SetModified(true);
  }
  Record = Ran ? nullptr : B;
  return true;
}

[[gnu::hot]] void TPELDANDataSet::SetKeyFieldValues(TKeyIndex Kind,
                                                    std::span<const TVariant> Values) {
  if (FIndexFieldNos.empty()) DatabaseError(SNoIndexFields, this);
  TStateGuard G(*this, TDataSetState::dsSetKey);
  uint8_t* Saved = FKeyBuffer;
  FKeyBuffer = GetKeyBuffer(Kind);
  try {
    InitKeyBuffer(FKeyBuffer);
    // The record the direct writes store into, taken once and again after any handler ran.
    TRecordBuffer Record = nullptr;
    // The kept key fields, when they hold for every value given: looked at once, and again
    // whenever a handler may have changed the fields (Record nullptr then).
    const TKeyField* Kept = nullptr;
    for (size_t I = 0; I < Values.size(); ++I) {
      if (!Record || !Kept)
        Kept = FKeyFields.size() == FIndexFieldNos.size() && Values.size() <= FKeyFields.size() &&
                       FKeyFieldsVersion == Fields().Version()
                   ? FKeyFields.data()
                   : nullptr;
      // A copy: the field's handlers may have the key fields looked up anew.
      const bool Held = Kept && Kept[I].Field && Kept[I].Field->FieldNo() == FIndexFieldNos[I];
      const TKeyField Key = Held ? Kept[I] : KeyField(static_cast<int>(I));
      // The lookup may have made the list anew.
      if (!Held) Kept = nullptr;
      TField* F = Key.Field;
      const TVariant& Value = Values[I];
      const uint16_t Type = Value.VarType();
      // A whole number for a whole-number field, as every search by a numeric key gives: the
      // write SetValue makes of it, without its dispatch.
      if ((Type == varInt64 || Type == varInteger || Type == varSmallint) &&
          (Key.Width || IsWholeNumberField(F->DataType()))) {
        const int64_t V = Value.AsInt64();
        if (WriteWholeNumberKey(Key, V, Record)) continue;
        F->SetAsLargeInt(V);
      } else {
        F->SetValue(Value);
      }
      Record = nullptr;
    }
    SetKeyFieldsGiven(FKeyBuffer, static_cast<uint32_t>(Values.size()));
    FKeyBuffer[0] = Modified() ? 1 : 0;
  } catch (...) {
    FKeyBuffer = Saved;
    throw;
  }
  FKeyBuffer = Saved;
}

void TPELDANDataSet::SetRangeFromFields(const std::vector<TField*>& Fields) {
  {
    TStateGuard G(*this, TDataSetState::dsSetKey);
    uint8_t* Saved = FKeyBuffer;
    FKeyBuffer = GetKeyBuffer(kiRangeStart);
    try {
      InitKeyBuffer(FKeyBuffer);
      FKeyBuffer[0] = 1;
      for (size_t I = 0; I < Fields.size(); ++I)
        GetIndexField(static_cast<int>(I))->SetValue(Fields[I]->Value());
      SetKeyFieldsGiven(FKeyBuffer, static_cast<uint32_t>(Fields.size()));
    } catch (...) {
      FKeyBuffer = Saved;
      throw;
    }
    FKeyBuffer = Saved;
  }
  FKeyBuffers[kiRangeEnd] = FKeyBuffers[kiRangeStart];
}

// ---- ranges and the index

bool TPELDANDataSet::ApplyKeyRange() {
  if (!FCursor) return false;
  if (FKeyBuffers[kiRangeStart] == FKeyBuffers[kiCurRangeStart] &&
      FKeyBuffers[kiRangeEnd] == FKeyBuffers[kiCurRangeEnd])
    return false;
  // The cursor reads the active key's bytes of each bound: only they are cleared.
  std::array<uint8_t, RangeKeySize> StartKey, EndKey;
  std::memset(StartKey.data(), 0, FCursor->ActiveKeyLength);
  std::memset(EndKey.data(), 0, FCursor->ActiveKeyLength);
  const uint8_t* Start = GetKeyBuffer(kiRangeStart);
  const uint8_t* End = GetKeyBuffer(kiRangeEnd);
  const uint8_t* StartArg = nullptr;
  const uint8_t* EndArg = nullptr;
  if (Start[0]) {
    FCursor->BuildKey(Start + KeyBufferHeaderSize, StartKey.data());
    StartArg = StartKey.data();
  }
  if (End[0]) {
    FCursor->BuildKey(End + KeyBufferHeaderSize, EndKey.data());
    EndArg = EndKey.data();
  }
  FCursor->SetRange(true, StartArg, KeyFieldsGiven(Start), EndArg, KeyFieldsGiven(End));
  FKeyBuffers[kiCurRangeStart] = FKeyBuffers[kiRangeStart];
  FKeyBuffers[kiCurRangeEnd] = FKeyBuffers[kiRangeEnd];
  return true;
}

bool TPELDANDataSet::ResetKeyRange() {
  if (!FCursor || !FCursor->RangeActive) return false;
  FCursor->ResetRange();
  for (TKeyIndex K : {kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd})
    InitKeyBuffer(GetKeyBuffer(K));
  return true;
}

void TPELDANDataSet::SwitchToIndex(std::string_view IndexName) {
  ResetKeyRange();
  UpdateCursorPos();
  if (FCursor) FCursor->SetIndexName(IndexName);
  FIndexFieldNos.clear();
  FKeyFields.clear();
  FKeyCaseInsensitive = false;
  FKeyLength = 0;
  // The bookmark, and with it every ring buffer, has the new index's size.
  CalcRecordOffsets(true);
  ReallocateBufferList();
  FOldValues.assign(FRecordBufferSize, 0);
  LoadIndexInfo();
}

// ---- locate and lookup

[[gnu::hot]] bool TPELDANDataSet::ResyncToFound() {
  try {
    Resync(true, true);
  } catch (const EPELDANEngineError& E) {
    if (E.ErrorCode != PELDAN_NOCURRREC) throw;
    return false;
  }
  return true;
}

bool TPELDANDataSet::LocateRecord(std::string_view KeyFields, const TVariant& KeyValues,
                                  uint8_t Options, std::vector<uint8_t>& Record) {
  CheckBrowseMode();
  CursorPosChanged();
  const size_t Count = CountNames(KeyFields);
  if (Count < 1) DatabaseError(SNoLocateFields, this);
  if (Count > MaxLocateFields) DatabaseError(STooManyLocateFields, this);
  std::vector<TField*> List;
  GetFieldList(List, KeyFields);

  Record.assign(FRecordBufferSize, 0);
  TStateGuard G(*this, TDataSetState::dsFilter);
  FFilterRecord = Record.data();
  struct TReset {
    TRecordBuffer& R;
    ~TReset() { R = nullptr; }
  } Reset{FFilterRecord};
  FCursor->ClearRecordBuffer(Record.data());
  for (size_t I = 0; I < List.size(); ++I) {
    TField* F = List[I];
    const TVariant& V = List.size() == 1               ? KeyValues
                        : I < KeyValues.Items().size() ? KeyValues.Items()[I]
                                                       : TVariant::Null();
    if (F->IsBlob()) DatabaseErrorFmt(SBlobFieldInLocate, {F->FieldName()}, this);
    if (V.IsNull())
      F->Clear();
    else if (F->DataType() == TFieldType::ftLargeint)
      F->SetAsLargeInt(V.AsInt64());
    else
      F->SetValue(V);
  }
  uint16_t Partial = 0;
  TField* Last = List.back();
  if ((Options & loPartialKey) && Last->DataType() == TFieldType::ftString && !Last->IsNull()) {
    std::vector<char> Text(static_cast<size_t>(Last->DataSize()) + 2, 0);
    Last->GetData(Text.data());
    Partial = static_cast<uint16_t>(strnlen(Text.data(), Text.size()));
  }
  std::vector<uint16_t> Numbers;
  for (TField* F : List) {
    TFieldDefinition* D = FCursor->FindTableFieldDefinition(F->FieldName());
    if (!D) DatabaseErrorFmt(SFieldNotFound, {F->FieldName()}, this);
    Numbers.push_back(D->FieldNo);
  }
  return FCursor->Locate(static_cast<uint16_t>(Numbers.size()), Numbers.data(), Record.data(),
                         (Options & loCaseInsensitive) != 0, Partial, Record.data());
}

bool TPELDANDataSet::Locate(std::string_view KeyFields, const TVariant& KeyValues,
                            uint8_t Options) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  std::vector<uint8_t> Record;
  bool Found = LocateRecord(KeyFields, KeyValues, Options, Record);
  if (Found) {
    Found = ResyncToFound();
    if (AfterScroll) AfterScroll(*this);
  }
  return Found;
}

TVariant TPELDANDataSet::Lookup(std::string_view KeyFields, const TVariant& KeyValues,
                                std::string_view ResultFields) {
  // The found record stays in a buffer of its own: the ring and the active record stay.
  std::vector<uint8_t> Found;
  if (!LocateRecord(KeyFields, KeyValues, 0, Found)) return TVariant();
  std::vector<TField*> List;
  GetFieldList(List, ResultFields);
  GetCalcFields(Found.data());
  TStateGuard G(*this, TDataSetState::dsCalcFields);
  SetCalcBuffer(Found.data());
  if (List.size() == 1) return List.front()->Value();
  std::vector<TVariant> Values;
  for (TField* F : List) Values.push_back(F->Value());
  return TVariant::FromArray(std::move(Values));
}

}  // namespace peldan
