/*
 * Turns a table name and an index choice into an engine cursor and keeps a dataset in step with
 * it. CreateCursorHandle opens the cursor on activation, and SetIndex, the key search and the
 * range methods then act on the shared FCursor. Work that also has to run on a closed table goes
 * through WithTableCursor, which borrows FCursor or makes a temporary cursor, while a TReasonGuard
 * keeps the database in use. The master link drives the same range code as direct callers do.
 * Definition lists carry an updated flag, cleared on property changes and set again once they have
 * been read from a cursor.
 */
#include "engine/components/PELDANTable.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/components/DataSource.h"
#include "engine/components/Field.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/StringList.h"
#include "engine/components/TableDefinitions.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/storage/DataDirectory.h"
#include "engine/support/Paths.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

constexpr int MaxFieldDefinitions = 1024;

// Holds one database reason for a scope; a reason already held stays held.
class TReasonGuard {
 public:
  // The return value of SetDatabaseFlag is taken as the flag's earlier state, so in nested guards
  // for one flag only the outermost clears it.
  TReasonGuard(TPELDANDBDataSet& DataSet, int Flag)
      : FDataSet(DataSet), FFlag(Flag), FHeld(DataSet.SetDatabaseFlag(Flag, true)) {}
  ~TReasonGuard() {
    if (FHeld) return;
    // An exception leaving a destructor during unwinding would end the program, so a failure to
    // release is dropped here.
    try {
      FDataSet.SetDatabaseFlag(FFlag, false);
    } catch (...) {
    }
  }
  // A copy would clear the same flag a second time, while the first guard still counts on it.
  TReasonGuard(const TReasonGuard&) = delete;
  TReasonGuard& operator=(const TReasonGuard&) = delete;

 private:
  TPELDANDBDataSet& FDataSet;
  int FFlag;
  bool FHeld;
};

TTextIndexCharSet ToTextCharSet(std::string_view Text) {
  const TCharSet Set = StringToCharSet(Text);
  TTextIndexCharSet Bits;
  // The counter is an int because a uint8_t wraps from 255 to 0 and would never end the loop.
  for (int C = 0; C < 256; ++C)
    if (CharSetContains(Set, uint8_t(C))) Bits.set(size_t(C));
  return Bits;
}

}  // namespace

TPELDANTable::TPELDANTable(TComponent* Owner)
    : TPELDANDBDataSet(Owner),
      FFieldDefs(std::make_unique<TPELDANFieldDefs>(this)),
      FIndexDefs(std::make_unique<TPELDANIndexDefs>(this)),
      FMasterLink(std::make_unique<TMasterDataLink>(this)) {
  // Both lists share one handler, so an edit to either a field or an index definition can set
  // StoreDefs.
  auto Changed = [this](TCollectionItem*) { DefinitionsChanged(); };
  FFieldDefs->OnChange = Changed;
  FIndexDefs->OnChange = Changed;
  FMasterLink->OnMasterChange = [this] { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this] { MasterDisabled(); };
}

TPELDANTable::~TPELDANTable() {
  // Closing has to happen here, while the link, the definition lists and this class's overrides
  // still exist; in the base destructor virtual calls no longer reach them.
  try {
    if (Active()) Close();
  } catch (...) {
  }
  // The link's handlers capture this, so it goes before the other members are destroyed.
  FMasterLink.reset();
}

void TPELDANTable::DefinitionsChanged() {
  // Only edits from outside count: entries added while reading a table, or removed by
  // ClearFieldDefinitions, must not mark the definitions as ones to store.
  if (!FAddingDefinition && !FClearingDefinitions) StoreDefs = true;
}

void TPELDANTable::PropertyChanged() {
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TPELDANTable::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == TDataEvent::dePropertyChange) {
    // Only the flags are cleared; the entries stay until a later update reads the table again.
    FIndexDefs->SetUpdated(false);
    FFieldDefs->SetUpdated(false);
  }
  TPELDANDBDataSet::DataEvent(Event, Info);
}

// ---- properties

void TPELDANTable::SetExclusive(bool Value) {
  // An unchanged value returns before the inactive check, so assigning the same setting to an open
  // table is not an error.
  if (Value == FExclusive) return;
  CheckInactive();
  FExclusive = Value;
}

void TPELDANTable::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

void TPELDANTable::SetMasterSource(TDataSource* Value) {
  // Tested before the link is touched, so a refused source leaves the earlier one attached.
  if (IsLinkedTo(Value)) DatabaseError(SCircularDataLink, this);
  FMasterLink->SetDataSource(Value);
}

void TPELDANTable::SetTableName(std::string_view Value) {
  // During loading the name is kept exactly as given: slashes are not converted, no folder is
  // split off and no property change is sent.
  if (IsLoading()) {
    FTableName = Value;
    return;
  }
  const std::string Name = NormalizePathSlashes(Value);
  if (Name == FTableName) return;
  CheckInactive();
  if (IsPathName(Name)) {
    // The folder keeps its closing separator. For "/data/x/T.dat" Cut is 7, which gives the
    // database name "/data/x/" and the table name "T.dat". A colon also ends the folder part, so
    // "C:T" splits into "C:" and "T".
    const size_t Cut = Name.find_last_of("/:");
    SetDatabaseName(Name.substr(0, Cut + 1));
    FTableName = Name.substr(Cut + 1);
  } else {
    FTableName = Name;
  }
  PropertyChanged();
}

// ---- cursors

TDataDirectory* TPELDANTable::EngineFolder() const {
  // Null both without a database and when its handle is not a TDataDirectory, so callers have a
  // single case to test.
  return Database() ? dynamic_cast<TDataDirectory*>(Database()->Handle()) : nullptr;
}

// The caller owns the returned cursor. Name and modes are set before Open so that they apply to
// it; with Open false the cursor comes back set up but closed, as creating or deleting a table
// needs.
TDataCursor* TPELDANTable::OpenTemporaryCursor(bool Open, bool Exclusive) {
  TDataDirectory* Folder = EngineFolder();
  if (!Folder) DatabaseError(SDatabaseClosed, this);
  TDataCursor* C = TDataCursor::Create(Folder);
  try {
    C->SetTableName(FTableName);
    C->Exclusive = Exclusive;
    C->ReadOnly = FReadOnly;
    if (Open) C->Open();
  } catch (...) {
    TDataCursor::Destroy(C);
    throw;
  }
  return C;
}

// The flag is stored directly, since SetReadOnly is meant for an inactive table. From then on
// GetCanModify and later temporary cursors follow the mode the engine really gave.
TDataCursor* TPELDANTable::OpenTableCursor() {
  TDataCursor* C = OpenTemporaryCursor(true, FExclusive);
  // The engine may have opened the table read-only.
  FReadOnly = C->ReadOnly;
  return C;
}

void TPELDANTable::FreeTemporaryCursor(TDataCursor*& Cursor) {
  TDataCursor* C = Cursor;
  // Cleared first so that the caller is not left with a dangling pointer if closing raises.
  Cursor = nullptr;
  // The dataset's own cursor passes through here as well and must survive, because it stays in use
  // after the operation.
  if (!C || C == FCursor) return;
  if (C->Active)
    CloseAndDestroyCursor(C);
  else
    TDataCursor::Destroy(C);
}

template <class F>
void TPELDANTable::WithTableCursor(bool UseOwn, bool Open, bool Exclusive, F&& Body) {
  // When the dataset's cursor is borrowed, Open and Exclusive have no effect: it keeps the modes
  // it was opened with.
  TDataCursor* C = UseOwn && FCursor ? FCursor : OpenTemporaryCursor(Open, Exclusive);
  try {
    Body(*C);
  } catch (...) {
    // A second error during cleanup is swallowed so that the caller sees the one Body raised.
    // After a successful Body, a failing close does reach the caller.
    try {
      FreeTemporaryCursor(C);
    } catch (...) {
    }
    throw;
  }
  FreeTemporaryCursor(C);
}

TDataCursor* TPELDANTable::CreateCursorHandle() {
  if (FTableName.empty()) DatabaseError(SNoTableName, this);
  // Index definitions from an earlier opening may describe a different table state, so they are
  // read again for this one.
  FIndexDefs->SetUpdated(false);
  TDataCursor* C = OpenTableCursor();
  // Set before the index is resolved, so that an UpdateIndexDefs in that step reads through this
  // cursor instead of opening a second one.
  FCursor = C;
  try {
    const std::string Index = GetIndexParams(FIndexText, FIndexByFields);
    if (!Index.empty()) C->SetIndexName(Index);
  } catch (...) {
    // Cleared before the cursor is destroyed, so the member never points at a freed one.
    FCursor = nullptr;
    try {
      CloseAndDestroyCursor(C);
    } catch (...) {
    }
    throw;
  }
  return C;
}

// ---- index

std::string TPELDANTable::GetIndexParams(std::string_view Text, bool ByFields) {
  // Empty text means no index was chosen, and CreateCursorHandle then leaves the cursor on its
  // default order. A name is passed on as given, while a field list is resolved to the name of a
  // matching index.
  if (Text.empty()) return {};
  FIndexDefs->Update();
  if (!ByFields) return std::string(Text);
  return FIndexDefs->FindIndexForFields(Text)->Name();
}

void TPELDANTable::SetIndex(std::string_view Text, bool ByFields) {
  if (Active()) CheckBrowseMode();
  if (Text == FIndexText && ByFields == FIndexByFields) return;
  if (Active()) {
    // The switch comes before the new setting is stored: if the index cannot be found, the
    // exception leaves FIndexText and FIndexByFields as they were. On a closed table the setting
    // is only stored, and CreateCursorHandle applies it.
    SwitchToIndex(GetIndexParams(Text, ByFields));
    // Range values belong to the key fields of one index, so the master's range has to be built
    // again for the new one.
    CheckMasterRange();
  }
  FIndexText = Text;
  FIndexByFields = ByFields;
  if (Active()) Resync(false, false);
}

// ---- keys and ranges

[[gnu::hot]] bool TPELDANTable::FindByKeys(std::span<const TVariant> KeyValues) {
  CheckBrowseMode();
  // Fills the lookup buffer that GotoCurrentKey searches with, replacing the key set there before.
  SetKeyFieldValues(kiLookup, KeyValues);
  return GotoCurrentKey();
}

[[gnu::hot]] bool TPELDANTable::GotoCurrentKey() {
  CheckBrowseMode();
  // Fires before the outcome is known, so a search that finds nothing has run BeforeScroll but not
  // AfterScroll.
  if (BeforeScroll) BeforeScroll(*this);
  CursorPosChanged();
  if (!FCursor) return false;
  const uint8_t* Buffer = GetKeyBuffer(kiLookup);
  // On the stack: a key buffer of the largest size is past the allocator's small-block cache,
  // and allocating it cost more than building the key. Only the active key's bytes are read,
  // so only they are cleared, not the whole largest size on every find.
  std::array<uint8_t, RangeKeySize> Key;
  // Relies on RangeKeySize being at least the active key length; nothing here checks it.
  std::memset(Key.data(), 0, FCursor->ActiveKeyLength);
  FCursor->BuildKey(Buffer + KeyBufferHeaderSize, Key.data());
  uint32_t Given;
  // Copied bytewise because the buffer is plain bytes, and reading a uint32_t through a cast
  // pointer would break aliasing and perhaps alignment rules.
  std::memcpy(&Given, Buffer + 4, 4);
  // A local search reads the record it found within its own read, into the buffer the resync
  // fetches the current record into: the fetch then takes it instead of reading it again.
  TRecordBuffer Spare = FCursor->IsRemote() ? nullptr : SpareRecordBuffer();
  if (!FCursor->Find(true, Key.data(), Given, false, 0, Spare)) return false;
  bool Found;
  {
    // The scope closes before AfterScroll runs, so a handler that moves the dataset does not meet
    // the found record still on offer.
    TFoundRecordScope Scope(*this, Spare);
    Found = ResyncToFound();
  }
  if (AfterScroll) AfterScroll(*this);
  return Found;
}

void TPELDANTable::SetKeyRangeOf(std::span<const TVariant> StartValues,
                                 std::span<const TVariant> EndValues) {
  CheckBrowseMode();
  // Both ends are filled before the range is applied, so the cursor never runs with one new and
  // one old end.
  SetKeyFieldValues(kiRangeStart, StartValues);
  SetKeyFieldValues(kiRangeEnd, EndValues);
  ApplyKeyRange();
}

void TPELDANTable::EditRangeStart() {
  SetKeyMode(kiRangeStart, true);
}

void TPELDANTable::EditRangeEnd() {
  SetKeyMode(kiRangeEnd, true);
}

void TPELDANTable::ApplyKeyRange() {
  CheckBrowseMode();
  if (TPELDANDBDataSet::ApplyKeyRange()) First();
}

void TPELDANTable::ClearKeyRange() {
  CheckBrowseMode();
  // Brings the cursor to the current record first, so that the resync after the reset can stay
  // there; unlike ApplyKeyRange, this does not go to the first record.
  UpdateCursorPos();
  if (ResetKeyRange()) Resync(false, false);
}

// ---- master link

void TPELDANTable::SetLinkRanges() {
  SetRangeFromFields(FMasterLink->Fields());
}

void TPELDANTable::CheckMasterRange() {
  if (!FMasterLink->Active() || FMasterLink->Fields().empty()) return;
  SetLinkRanges();
  // The base version is called on purpose, as it does not move to the first record: PrepareCursor
  // runs while opening, and SetIndex resyncs by itself.
  TPELDANDBDataSet::ApplyKeyRange();
}

void TPELDANTable::MasterChanged() {
  // Settles a pending edit in this dataset before its range moves to the new master record.
  CheckBrowseMode();
  SetLinkRanges();
  ApplyKeyRange();
}

void TPELDANTable::MasterDisabled() {
  ClearKeyRange();
}

[[gnu::hot]] void TPELDANTable::DoOnNewRecord() {
  if (FMasterLink->Active() && !FMasterLink->Fields().empty()) {
    const std::vector<TField*>& Master = FMasterLink->Fields();
    // Master field i fills key field i of the current index, so a new detail record falls inside
    // the range shown. This precedes the base call, so the linked values are there for whatever
    // runs in it.
    for (size_t I = 0; I < Master.size(); ++I) SetIndexField(static_cast<int>(I), *Master[I]);
  }
  TPELDANDBDataSet::DoOnNewRecord();
}

void TPELDANTable::GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                       std::vector<TField*>& DetailFields) {
  // Cleared before the early return, so a table without a link yields two empty lists.
  MasterFields.clear();
  DetailFields.clear();
  TDataSource* Source = MasterSource();
  if (!Source || !Source->DataSet() || this->MasterFields().empty()) return;
  Source->DataSet()->GetFieldList(MasterFields, this->MasterFields());
  FIndexDefs->Update();
  TPELDANIndexDef* Index = nullptr;
  // The link runs over the current index: the named one, else the one matching the field names,
  // else the primary. If none is found, DetailFields stays empty although MasterFields is filled.
  if (!IndexName().empty()) {
    Index = FIndexDefs->Find(IndexName());
  } else if (!IndexFieldNames().empty()) {
    Index = FIndexDefs->GetIndexForFields(IndexFieldNames(), false);
  } else {
    for (int I = 0; I < FIndexDefs->Count() && !Index; ++I)
      if (FIndexDefs->Items(I)->Options() & ixPrimary) Index = FIndexDefs->Items(I);
  }
  if (Index) GetFieldList(DetailFields, Index->Fields());
}

void TPELDANTable::SaveFilterState() {
  TPELDANDBDataSet::SaveFilterState();
  // There is one saved copy, so each save needs its restore: a second save in between would store
  // the already detached link. The source is not owned and has to live until then.
  FSavedMasterFields = FMasterLink->FieldNames();
  FSavedMasterSource = FMasterLink->DataSource();
  FMasterLink->SetFieldNames("");
  FMasterLink->SetDataSource(nullptr);
}

void TPELDANTable::RestoreFilterState() {
  TPELDANDBDataSet::RestoreFilterState();
  // The names go back first, so they are in place when the source is attached.
  FMasterLink->SetFieldNames(FSavedMasterFields);
  FMasterLink->SetDataSource(FSavedMasterSource);
}

// ---- definitions

void TPELDANTable::ClearFieldDefinitions() {
  TPELDANDBDataSet::ClearFieldDefinitions();
  FClearingDefinitions = true;
  try {
    FFieldDefs->Clear();
  } catch (...) {
    FClearingDefinitions = false;
    throw;
  }
  FClearingDefinitions = false;
}

void TPELDANTable::AddFieldDefinition(const TFieldDescription& D) {
  TPELDANDBDataSet::AddFieldDefinition(D);
  // The base class has already received the description; a field of unknown type is only left out
  // of this table's own list.
  if (D.DataType == TFieldType::ftUnknown) return;
  FAddingDefinition = true;
  try {
    FFieldDefs->AddFieldDefNumbered(D.FieldNo, D.Name, D.DataType, D.Size, D.Required,
                                    D.DefaultValue, D.MinValue, D.MaxValue, D.Description,
                                    static_cast<TFieldCharCase>(D.CharCase), D.Compression);
  } catch (...) {
    // Reset on the error path too, otherwise later edits by the application would no longer set
    // StoreDefs.
    FAddingDefinition = false;
    throw;
  }
  FAddingDefinition = false;
}

void TPELDANTable::InitFieldDefs() {
  // Taken before the cursor, which needs an open database folder, and released only after the
  // cursor is freed.
  TReasonGuard Reason(*this, dbfFieldDefs);
  if (FTableName.empty()) DatabaseError(SNoTableName, this);
  WithTableCursor(true, true, false, [&](TDataCursor& C) {
    TDataSet::FieldDefs().UpdateDefs([&] { LoadFieldDefsFrom(C); });
    // Marked current only after a full load, so a failed read is tried again at the next update.
    FFieldDefs->SetUpdated(true);
  });
}

void TPELDANTable::UpdateIndexDefs() {
  if (FIndexDefs->Updated()) return;
  TReasonGuard Reason(*this, dbfIndexDefs);
  // Index definitions are translated with the help of the field definitions, so those must be
  // current first.
  FFieldDefs->Update();
  WithTableCursor(true, true, false, [&](TDataCursor& C) {
    FIndexDefs->Clear();
    const uint32_t Count = C.GetIndexCount();
    // The bound is inclusive because Count leaves out slot 0, the primary's place: a count of 2
    // reads slots 0, 1 and 2.
    for (uint32_t I = 0; I <= Count; ++I)
      AddIndexFromDefinition(*FIndexDefs, *FFieldDefs, C.GetIndexDefinition(I), I);
    FIndexDefs->SetUpdated(true);
  });
}

// ---- provider support

bool TPELDANTable::IndexFieldsExist(const TPELDANIndexDef& Index) const {
  if (FieldCount() == 0) return true;
  const std::string Names = Index.Fields();
  size_t P = 0;
  // Walks the names between semicolons and skips empty ones. In "A;;B" P takes the values 0, 2 and
  // 3, so A and B are looked up, and P = 5 ends the loop. An index without names passes.
  while (P <= Names.size()) {
    size_t E = Names.find(';', P);
    if (E == std::string::npos) E = Names.size();
    if (E > P && !FindField(std::string_view(Names).substr(P, E - P))) return false;
    P = E + 1;
  }
  return true;
}

TPELDANIndexDef* TPELDANTable::FindIndexWithOption(uint8_t Option) const {
  for (int I = 0; I < FIndexDefs->Count(); ++I) {
    TPELDANIndexDef* D = FIndexDefs->Items(I);
    // Returns the first match in list order; an index with a key field the dataset lacks is passed
    // over.
    if ((D->Options() & Option) && IndexFieldsExist(*D)) return D;
  }
  return nullptr;
}

std::string TPELDANTable::ProviderGetKeyFields() {
  // A missing table gives an empty answer here instead of an error from reading its definitions.
  if (!Exists()) return {};
  FIndexDefs->Update();
  TPELDANIndexDef* D = FindIndexWithOption(ixUnique);
  return D ? D->Fields() : std::string();
}

void TPELDANTable::ProviderSetCommandText(std::string_view Text) {
  if (Text.empty()) return;
  // A provider's text names a table of this database, never a file elsewhere.
  if (IsPathName(Text)) DatabaseErrorFmt(SInvalidTableName, {Text}, this);
  SetTableName(Text);
}

std::unique_ptr<TIndexDef> TPELDANTable::ProviderGetDefaultOrder() {
  FIndexDefs->Update();
  TPELDANIndexDef* D = nullptr;
  // An index setting that no longer matches the table is not an error for a provider: the lookup
  // failure is caught and the primary, then a unique index, is tried.
  try {
    if (!IndexName().empty())
      D = FIndexDefs->Find(IndexName());
    else if (!IndexFieldNames().empty())
      D = FIndexDefs->FindIndexForFields(IndexFieldNames());
    if (D && !IndexFieldsExist(*D)) D = nullptr;
  } catch (const EDatabaseError&) {
    D = nullptr;
  }
  if (!D) D = FindIndexWithOption(ixPrimary);
  if (!D) D = FindIndexWithOption(ixUnique);
  if (!D) return nullptr;
  auto Result = std::make_unique<TIndexDef>();
  D->AssignTo(*Result);
  return Result;
}

std::unique_ptr<TIndexDefs> TPELDANTable::ProviderGetIndexDefs(uint8_t Types) {
  FIndexDefs->Update();
  auto Result = std::make_unique<TIndexDefs>(nullptr);
  for (int I = 0; I < FIndexDefs->Count(); ++I) {
    const TPELDANIndexDef& D = *FIndexDefs->Items(I);
    if ((Types == 0 || (D.Options() & Types)) && IndexFieldsExist(D))
      D.AssignTo(*Result->AddIndexDef());
  }
  return Result;
}

void TPELDANTable::AssignRangeParams(const TPELDANParams& Params) {
  for (int I = 0; I < Params.Count(); ++I) {
    const TPELDANParam& P = *Params.Items(I);
    // The position counts all parameters, named ones included: an unnamed third parameter goes to
    // key field 2 whatever the first two are.
    TField* F = P.Name().empty() ? GetIndexField(I) : FieldByName(P.Name());
    F->SetValue(P.Value());
  }
}

void TPELDANTable::ProviderSetParams(const TPELDANParams& Params) {
  if (Params.Count() == 0) {
    // Without parameters a closed table stays closed, as it has no range to clear.
    if (Active()) ClearKeyRange();
  } else {
    Open();
    // The same values go into both ends, so the range holds the records whose key fields equal the
    // parameters.
    EditRangeStart();
    AssignRangeParams(Params);
    EditRangeEnd();
    AssignRangeParams(Params);
    ApplyKeyRange();
  }
  ProviderReset();
}

// ---- the table's files

bool TPELDANTable::Exists() {
  // An open table answers at once, without asking the folder.
  if (Active()) return true;
  if (FTableName.empty()) return false;
  TReasonGuard Reason(*this, dbfTableOperation);
  TDataDirectory* Folder = EngineFolder();
  return Folder && Folder->TableExists(FTableName, false, false);
}

void TPELDANTable::EnsureFieldDefs() {
  // Sources are tried in order and the first that yields a definition wins: the table's own list,
  // the dataset's data fields, then the class library's definitions.
  if (FFieldDefs->Count() > 0) return;
  for (TField* F : Fields()) {
    // Calculated and lookup fields have no place in the stored record.
    if (F->FieldKind() != TFieldKind::fkData) continue;
    FFieldDefs->AddFieldDefNumbered(F->FieldNo(), F->FieldName(), F->DataType(), F->Size(),
                                    F->Required);
  }
  if (FFieldDefs->Count() > 0) return;
  TFieldDefs& Plain = TDataSet::FieldDefs();
  for (int I = 0; I < Plain.Count(); ++I) FFieldDefs->Add()->Assign(*Plain.Items(I));
}

void TPELDANTable::CreateTableFromDefs(uint32_t LocaleId, uint16_t UserMajorVersion,
                                       uint16_t UserMinorVersion, bool Encrypted,
                                       std::string_view Password, std::string_view Description,
                                       uint32_t IndexPageSize, uint32_t BlobBlockSize,
                                       int32_t LastAutoIncValue, std::string_view TextIndexFields,
                                       const TStringList* TextIndexStopWords,
                                       std::string_view TextIndexSpaceChars,
                                       std::string_view TextIndexIncludeChars) {
  CheckInactive();
  EnsureFieldDefs();
  // The primary index goes first; a second one is refused before anything is built.
  for (int I = 1; I < FIndexDefs->Count(); ++I) {
    // Moving the primary to position 0 shifts the earlier entries up by one: A, P, B becomes P, A,
    // B. A further primary then finds position 0 taken and raises.
    if (!(FIndexDefs->Items(I)->Options() & ixPrimary)) continue;
    if (FIndexDefs->Items(0)->Options() & ixPrimary) DatabaseError(SOnePrimaryIndex, this);
    FIndexDefs->Items(I)->SetIndex(0);
  }
  const bool HasPrimary = FIndexDefs->Count() > 0 && (FIndexDefs->Items(0)->Options() & ixPrimary);
  // The text index has its own slot, and slot 0 is kept for a primary. Without a primary slot 0
  // stays empty, which leaves room for one index fewer.
  const int MaxIndexes = HasPrimary ? kTextIndexSlot : kTextIndexSlot - 1;
  if (FFieldDefs->Count() > MaxFieldDefinitions) DatabaseError(STooManyFieldDefs, this);
  if (FIndexDefs->Count() > MaxIndexes) DatabaseError(STooManyIndexDefs, this);

  TReasonGuard Reason(*this, dbfTableOperation);
  TTableDefinition T;
  T.Locale = LocaleId;
  T.UserMajorVersion = UserMajorVersion;
  T.UserMinorVersion = UserMinorVersion;
  T.Encrypted = Encrypted;
  // A longer password or description is cut to 255 characters without an error.
  T.Password = std::string(Password.substr(0, 255));
  T.Description = std::string(Description.substr(0, 255));
  T.IndexPageSize = IndexPageSize;
  T.BlobBlockSize = BlobBlockSize;
  // The bits are kept as they are, so -1 is stored as 4294967295.
  T.LastAutoIncValue = static_cast<uint32_t>(LastAutoIncValue);
  if (TextIndexStopWords) {
    TLocaleStringList Words;
    // The locale is set before the words are added, so they enter the list under the table's own
    // language rules.
    Words.SetLocale(LocaleId);
    for (int I = 0; I < TextIndexStopWords->Count(); ++I) Words.Add((*TextIndexStopWords)[I]);
    T.StopWords = std::move(Words);
  }
  T.SpaceChars = ToTextCharSet(TextIndexSpaceChars);
  T.IncludeChars = ToTextCharSet(TextIndexIncludeChars);
  // Fields are numbered in collection order.
  for (int I = 0; I < FFieldDefs->Count(); ++I) {
    TPELDANFieldDef& D = *FFieldDefs->Items(I);
    // Overwrites any number the definition had, and comes before the index definitions below,
    // which are built from this list.
    D.SetFieldNo(I + 1);
    T.Fields.emplace_back();
    BuildFieldDefinition(T.Fields.back(), D);
  }
  BuildIndexDefinition(T.Indexes[kTextIndexSlot], *FFieldDefs, kTextIndexName, true, icFull, "", 0,
                       TextIndexFields);
  // With a primary, three definitions fill slots 0, 1 and 2 and the secondary count is 2; without
  // one they fill slots 1, 2 and 3 and the count is 3.
  const int First = HasPrimary ? 0 : 1;
  for (int I = 0; I < FIndexDefs->Count(); ++I)
    BuildIndexDefinition(T.Indexes[size_t(I + First)], *FFieldDefs, *FIndexDefs->Items(I));
  T.SecondaryIndexCount =
      static_cast<uint8_t>(HasPrimary ? FIndexDefs->Count() - 1 : FIndexDefs->Count());
  WithTableCursor(false, false, true, [&](TDataCursor& C) {
    // The cursor took over FReadOnly from the dataset, which must not stand in the way of writing
    // a new table. It is not opened first, as there is no table yet to open.
    C.ReadOnly = false;
    C.CreateTable(T);
  });
}

void TPELDANTable::DeleteTableFiles() {
  CheckInactive();
  TReasonGuard Reason(*this, dbfTableOperation);
  // The cursor is exclusive but never opened, so this operation does not itself hold open the
  // files it deletes.
  WithTableCursor(false, false, true, [](TDataCursor& C) { C.DeleteTable(); });
}

void TPELDANTable::ImportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                               const std::vector<std::string>* FieldNames,
                               std::string_view DateFormat, std::string_view TimeFormat,
                               char DecimalSeparator) {
  TReasonGuard Reason(*this, dbfTableOperation);
  // For a closed table the temporary cursor keeps the dataset's FReadOnly setting, unlike in
  // CreateTableFromDefs.
  WithTableCursor(true, true, false, [&](TDataCursor& C) {
    ImportFromFile(C, FileName, Delimiter, WithHeaders, FieldNames, DateFormat, TimeFormat,
                   DecimalSeparator);
  });
}

void TPELDANTable::ExportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                               const std::vector<std::string>* FieldNames,
                               std::string_view DateFormat, std::string_view TimeFormat,
                               char DecimalSeparator) {
  TReasonGuard Reason(*this, dbfTableOperation);
  WithTableCursor(true, true, false, [&](TDataCursor& C) {
    ExportToFile(C, FileName, Delimiter, WithHeaders, FieldNames, DateFormat, TimeFormat,
                 DecimalSeparator);
  });
}

void TPELDANTable::LoadFromStream(TStream& Stream) {
  TReasonGuard Reason(*this, dbfTableOperation);
  // The temporary cursor of a closed table is opened shared, so other users of the table are not
  // shut out by the mode asked for here.
  WithTableCursor(true, true, false, [&](TDataCursor& C) { LoadRecordsFromStream(C, Stream); });
}

void TPELDANTable::SaveToStream(TStream& Stream) {
  TReasonGuard Reason(*this, dbfTableOperation);
  WithTableCursor(true, true, false, [&](TDataCursor& C) { SaveRecordsToStream(C, Stream); });
}

}  // namespace peldan
