// The cursor's field definitions, field values in record buffers, and bookmarks.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Copies a table's field definitions into the cursor, then uses them to find, read and write
// values inside raw record buffers. LoadFieldDefinitions fills FieldDefs, and the lookups by
// number, position or name return either those copies or the table's own definitions. Reads and
// writes go through such a definition: an ordinary field has a null byte at its Offset and its
// value right behind it. Setting an ordinary field ends by recalculating the computed ones on the
// same buffer. Bookmarks depend on the active order, being a record number in natural order and an
// index key otherwise.
bool IsSystemField(uint32_t FieldNo) {
  return FieldNo == RecordIDFieldNo || FieldNo == RecordHashFieldNo;
}

// Whether a definition read from a table file can be used on records of RecordLength bytes:
// its value must lie inside the stored record, with the width the field's type reads.
bool SoundDefinition(const TFieldDefinition& D, uint32_t RecordLength) {
  if (D.Offset < RecordHeaderSize) return false;
  // The extra 1 is the null byte. A field at offset 30 with 4 value bytes occupies bytes 30 to 34,
  // so the record needs at least 35. The sum is formed in 32 bits so that large values cannot wrap
  // past the test.
  if (uint32_t(D.Offset) + D.PhysicalSize + 1u > RecordLength) return false;
  switch (D.DataType) {
    case dtString:
    case dtBytes:
    case dtVarBytes:
      // A text store keeps one byte for the terminator and computes PhysicalSize - 1, which would
      // wrap for a size of 0.
      return D.PhysicalSize >= 1;
    default:
      // SetFieldValue writes 2 bytes for a Boolean and 4 for a BLOB whatever PhysicalSize says, so
      // the stated width has to agree with the type.
      return D.PhysicalSize == FieldPhysicalSize(D);
  }
}

// Who asks a server engine for a field's origin knows the database by name, not by path.
bool ServesRemoteClients() {
  return GetEngine().EngineType == TEngineType::Server;
}

}  // namespace

// ---- definitions ----

void TDataCursor::FreeFieldDefinitions() {
  FieldDefs.clear();
}

void TDataCursor::LoadFieldDefinitions() {
  RequireTable();
  FreeFieldDefinitions();
  // Drops cached key layouts along with the definitions being replaced.
  ForgetKeyLayouts();
  HasAutoInc = false;
  HasConstraints = false;
  HasDefaults = false;
  const uint32_t Count = Table->GetFieldCount();
  const uint32_t RecordLength = Table->GetRecordSize();
  FieldDefs.reserve(Count);
  for (uint32_t I = 1; I <= Count; ++I) {
    const TFieldDefinition* Source = Table->GetFieldDefinition(I);
    if (!Source || !SoundDefinition(*Source, RecordLength)) {
      FreeFieldDefinitions();
      RaiseError(PELDAN_HEADERCORRUPT);
    }
    auto D = std::make_unique<TFieldDefinition>(*Source);
    if (D->DataType == dtInteger && D->SubType == stAutoInc) HasAutoInc = true;
    if (D->Required || D->MinValue.StoredLength() || D->MaxValue.StoredLength())
      HasConstraints = true;
    if (D->DefaultValue.StoredLength()) HasDefaults = true;
    SetFieldOrigin(*D);
    FieldDefs.push_back(std::move(D));
  }
  FieldCount = uint16_t(FieldDefs.size());
}

// Records where a field comes from. A cursor on a plain table names itself as the origin; an
// unshared query result only numbers the source field and keeps the copied names; a shared one
// keeps everything as the table holds it.
void TDataCursor::SetFieldOrigin(TFieldDefinition& D) const {
  if (!QueryResult) {
    // Cut to the origin's 100 bytes without leaving half a character behind.
    const std::string Origin = TableName + "." + D.Name.Get();
    D.TableName.Set(std::string_view(Origin).substr(0, CutToByteWidth(Origin, 100)));
    D.SourceFieldNo = D.FieldNo;
    D.DatabaseName.Set(ServesRemoteClients() ? Directory->DatabaseName : Directory->FolderPath);
  } else if (!QueryResultShared) {
    D.SourceFieldNo = D.FieldNo;
  }
}

TFieldDefinition* TDataCursor::SystemFieldDefinition(uint32_t FieldNo) {
  if (!Table) RaiseError(PELDAN_OUTOFRANGE, std::to_string(FieldNo));
  return Table->GetFieldDefinition(FieldNo);
}

// Finds the cursor's copy by field number, or the table's own definition for a system field.
// Unknown numbers raise an error, so the result is not null for ordinary fields.
TFieldDefinition* TDataCursor::FindFieldDefinition(uint32_t FieldNo) {
  if (IsSystemField(FieldNo)) return SystemFieldDefinition(FieldNo);
  if (OpenForAlter && !IsRemote()) {
    // During an alter, numbers need not match positions: if field number 5 stands third, 5 must
    // find the third entry. Otherwise the number is used directly as a 1-based position.
    for (const auto& D : FieldDefs)
      if (D->FieldNo == FieldNo) return D.get();
  } else if (FieldNo >= 1 && FieldNo <= FieldDefs.size()) {
    return FieldDefs[FieldNo - 1].get();
  }
  RaiseError(PELDAN_OUTOFRANGE, std::to_string(FieldNo));
}

// Returns the table's own definition, not the cursor's copy, so changes made through the pointer
// reach the table's object.
TFieldDefinition* TDataCursor::GetTableFieldDefinition(uint32_t FieldNo) {
  if (!Table) RaiseError(PELDAN_OUTOFRANGE, std::to_string(FieldNo));
  TFieldDefinition* D = nullptr;
  if (IsSystemField(FieldNo))
    D = Table->GetFieldDefinition(FieldNo);
  else if (OpenForAlter)
    D = Table->FindFieldByNumber(FieldNo);
  else if (FieldNo >= 1 && FieldNo <= Table->GetFieldCount())
    D = Table->GetFieldDefinition(FieldNo);
  // Catches both a number outside the range, which leaves D null, and a search that found nothing.
  if (!D) RaiseError(PELDAN_OUTOFRANGE, std::to_string(FieldNo));
  return D;
}

TFieldDefinition* TDataCursor::GetCursorFieldDefinition(uint32_t Position) {
  if (Position < 1 || Position > FieldDefs.size())
    RaiseError(PELDAN_OUTOFRANGE, std::to_string(Position));
  return FieldDefs[Position - 1].get();
}

// Takes positions only: system field numbers get no special treatment here, unlike in
// GetTableFieldDefinition.
TFieldDefinition* TDataCursor::GetPhysicalFieldDefinition(uint32_t Position) {
  if (!Table || Position < 1 || Position > Table->GetFieldCount())
    RaiseError(PELDAN_OUTOFRANGE, std::to_string(Position));
  return Table->GetFieldDefinition(Position);
}

TFieldDefinition* TDataCursor::FieldByNameOrNull(std::string_view Name) {
  for (const auto& D : FieldDefs)
    if (SameText(D->Name.View(), Name)) return D.get();
  return nullptr;
}

// Goes from a name in the cursor to the table's definition. Computed fields give null, as does an
// unknown name or a cursor without a table.
TFieldDefinition* TDataCursor::FindTableFieldDefinition(std::string_view Name) {
  const TFieldDefinition* D = FieldByNameOrNull(Name);
  if (!D || D->Computed || !Table) return nullptr;
  // A SourceFieldNo of 0 means no origin was recorded, so the field's own number serves instead.
  return Table->FindFieldByNumber(D->SourceFieldNo ? D->SourceFieldNo : D->FieldNo);
}

TFieldDefinition* TDataCursor::FindFieldDefinition(std::string_view Name) {
  TFieldDefinition* D = FieldByNameOrNull(Name);
  if (!D) RaiseError(PELDAN_OUTOFRANGE, Name);
  return D;
}

bool TDataCursor::FieldExists(std::string_view Name) {
  return FieldByNameOrNull(Name) != nullptr;
}

// Returns a 1-based position, or 0 when nothing matches. The two system names are tested first and
// win over a field of the same name.
uint32_t TDataCursor::GetFieldNumber(std::string_view Name) {
  // Case folding keeps each character's length, so only names as long as Name can match: the
  // folding compare runs for few of a table's fields.
  const auto Same = [Name](std::string_view Other) {
    return Other.size() == Name.size() && SameText(Other, Name);
  };
  if (Same("RecordID")) return RecordIDFieldNo;
  if (Same("RecordHash")) return RecordHashFieldNo;
  for (size_t I = 0; I < FieldDefs.size(); ++I)
    if (Same(FieldDefs[I]->Name.View())) return uint32_t(I + 1);
  return 0;
}

int TDataCursor::GetIndexNumber(std::string_view Name) const {
  if (!Table) return -1;
  // The bound is inclusive because slot 0 comes on top of the count: with a count of 2, slots 0, 1
  // and 2 are compared.
  for (int Slot = 0; Slot <= Table->GetIndexCount() && Slot <= kMaxSecondaryIndexes; ++Slot)
    if (SameText(Table->GetIndexDefinition(Slot).Name(), Name)) return Slot;
  return -1;
}

const TIndexDefinition* TDataCursor::FindIndexDefinition(std::string_view Name) const {
  const int Slot = GetIndexNumber(Name);
  return Slot < 0 ? nullptr : &Table->GetIndexDefinition(Slot);
}

const TIndexDefinition& TDataCursor::GetIndexDefinition(uint32_t IndexNo) {
  // The text index slot is accepted whatever the index count is.
  if (!Table || (IndexNo > Table->GetIndexCount() && IndexNo != uint32_t(kTextIndexSlot)))
    RaiseError(PELDAN_OUTOFRANGE, {}, std::to_string(IndexNo));
  return Table->GetIndexDefinition(int(IndexNo));
}

void TDataCursor::UpdateFieldDefinition(uint32_t Position, const TFieldDefinition& Definition) {
  // Called only for its range check, which raises before anything has been changed.
  GetPhysicalFieldDefinition(Position);
  ForgetKeyLayouts();
  Table->DataFile().UpdateDefinition(Position, Definition);
  if (Position > FieldDefs.size()) return;
  // The cursor's copy follows, keeping what only the cursor knows (its origin).
  TFieldDefinition& Copy = *FieldDefs[Position - 1];
  const TFieldDefinition Kept = Copy;
  // Reads back the table's definition after the update instead of using the argument. Assigning in
  // place keeps pointers to this copy valid.
  Copy = *Table->GetFieldDefinition(Position);
  Copy.TableName = Kept.TableName;
  Copy.SourceFieldNo = Kept.SourceFieldNo;
  Copy.DatabaseName = Kept.DatabaseName;
}

uint16_t TDataCursor::GetRecordSize() {
  return HeaderValue(&TDataFileHeader::RecordLength);
}

uint16_t TDataCursor::GetFieldCount() {
  return HeaderValue(&TDataFileHeader::FieldCount);
}

uint16_t TDataCursor::GetBlobFieldCount() {
  return HeaderValue(&TDataFileHeader::BlobFieldCount);
}

const uint8_t* TDataCursor::GetCurrentRecordData() const {
  return CurrentRecord ? CurrentRecord->Data() : nullptr;
}

// ---- field values ----

void TDataCursor::GetFieldValue(const TFieldDefinition& D, const uint8_t* Record, bool& IsNull,
                                void* Value) const {
  if (IsSystemField(D.FieldNo)) {
    // The system fields have no null byte: their value starts at their offset.
    IsNull = false;
    if (Value) std::memcpy(Value, Record + D.Offset, D.PhysicalSize);
    return;
  }
  // A null field's value bytes are still copied when Value is given, so callers must look at
  // IsNull first. Passing no Value asks for the null state alone.
  IsNull = Record[D.Offset] == 0;
  if (!Value) return;
  // A BLOB field gives its first block number, or the negative handle of an open BLOB.
  std::memcpy(Value, Record + D.Offset + 1, D.DataType == dtBlob ? 4u : D.PhysicalSize);
}

namespace {

// Text into a String field's value area of Size bytes (zeroed): at most Size - 1 bytes, never
// half a double-byte character. Returns the length stored.
size_t StoreText(const TFieldDefinition& D, uint8_t* Area, const char* Text, uint32_t Locale) {
  const size_t Size = D.PhysicalSize;
  const size_t Available = strnlen(Text, Size);
  // With a Size of 11, a 13-byte text is scanned for 11 bytes and cut to at most 10, one less if
  // that would split a double-byte character. The last byte stays zero as terminator.
  const size_t Length = CutToByteWidth(std::string_view(Text, Available), Size - 1);
  std::memcpy(Area, Text, Length);
  size_t Stored = Length;
  // A trail byte is never 0x20, so trimming spaces from the end cannot split a character.
  if (D.SubType != stFixedChar)
    while (Stored > 0 && Area[Stored - 1] == ' ') Area[--Stored] = 0;
  if (D.CharCase == 1) LocaleLowerCase(Locale, reinterpret_cast<char*>(Area));
  if (D.CharCase == 2) LocaleUpperCase(Locale, reinterpret_cast<char*>(Area));
  return Stored;
}

// Wide text (16-bit units, zero-terminated) into a value area of Size bytes (zeroed).
size_t StoreWideText(const TFieldDefinition& D, uint8_t* Area, const uint8_t* Text) {
  // One byte is held back before halving: a Size of 21 gives 10 units, a Size of 20 only 9.
  const size_t MaxUnits = (D.PhysicalSize - 1u) / 2u;
  size_t Units = 0;
  while (Units < MaxUnits && (Text[2 * Units] | Text[2 * Units + 1]) != 0) ++Units;
  std::memcpy(Area, Text, 2 * Units);
  if (D.SubType != stFixedChar)
    while (Units > 0 && Area[2 * Units - 2] == ' ' && Area[2 * Units - 1] == 0) {
      // The high byte was just found to be zero, so clearing the low one erases the whole unit.
      Area[2 * Units - 2] = 0;
      --Units;
    }
  return Units;
}

}  // namespace

void TDataCursor::SetFieldValue(const TFieldDefinition& D, uint8_t* Record, bool BlobNull,
                                const void* Value) const {
  uint8_t* NullByte = Record + D.Offset;
  uint8_t* Area = NullByte + 1;
  const uint16_t Size = D.PhysicalSize;
  if (!Value) {
    // A BLOB set to null keeps its four bytes; only the null byte changes.
    if (D.DataType != dtBlob) std::memset(Area, 0, Size);
    *NullByte = 0;
    return;
  }
  switch (D.DataType) {
    case dtString: {
      // Must come before the store, which writes no terminator itself. Without it, "Rom" written
      // over "Berlin" would leave "lin" behind it.
      std::memset(Area, 0, Size);
      const size_t Length = D.SubType == stWideChar
                                ? StoreWideText(D, Area, static_cast<const uint8_t*>(Value))
                                : StoreText(D, Area, static_cast<const char*>(Value), LocaleID);
      // An empty text is null.
      *NullByte = Length > 0 ? 1 : 0;
      break;
    }
    case dtBlob: {
      std::memcpy(Area, Value, 4);
      int32_t Handle;
      std::memcpy(&Handle, Value, 4);
      // Only a negative value, an open BLOB's handle, decides the null state here. With a block
      // number the null byte stays as it was.
      if (Handle < 0) *NullByte = BlobNull ? 0 : 1;
      break;
    }
    case dtBoolean: {
      uint16_t Word;
      std::memcpy(&Word, Value, 2);
      Word = NormalizeBooleanWord(Word);
      std::memcpy(Area, &Word, 2);
      *NullByte = 1;
      break;
    }
    default:
      // Copies the full width, so the caller's buffer must hold at least PhysicalSize bytes.
      std::memcpy(Area, Value, Size);
      *NullByte = 1;
      break;
  }
}

void TDataCursor::GetField(uint32_t FieldNo, const uint8_t* Record, bool& IsNull, void* Value) {
  // An ordinary field by its number, as a reader asks for every field of every row: straight to
  // its definition.
  if (!OpenForAlter && FieldNo >= 1 && FieldNo <= FieldDefs.size() && !IsSystemField(FieldNo)) {
    const TFieldDefinition& D = *FieldDefs[FieldNo - 1];
    // A definition at an ordinary position may still describe a system field, which has no null
    // byte; it falls through to GetFieldValue.
    if (!IsSystemField(D.FieldNo)) {
      IsNull = Record[D.Offset] == 0;
      if (Value)
        std::memcpy(Value, Record + D.Offset + 1, D.DataType == dtBlob ? 4u : D.PhysicalSize);
      return;
    }
  }
  GetFieldValue(*GetFieldDefinition(FieldNo), Record, IsNull, Value);
}

void TDataCursor::SetField(uint32_t FieldNo, uint8_t* Record, bool BlobNull, bool Force,
                           const void* Value) {
  if (IsSystemField(FieldNo)) return;
  const TFieldDefinition& D = *GetFieldDefinition(FieldNo);
  if (IsSystemField(D.FieldNo)) return;
  // Writes to a computed field are silently ignored unless forced.
  if (D.Computed && !Force) return;
  SetFieldValue(D, Record, BlobNull, Value);
  // Computed fields may depend on the value just stored, so they are recalculated on the same
  // buffer. A forced store to a computed field does not start this.
  if (!D.Computed) CalculateFields(Record);
}

void TDataCursor::GetTableField(uint32_t FieldNo, const uint8_t* Record, bool& IsNull,
                                void* Value) {
  GetFieldValue(*GetTableFieldDefinition(FieldNo), Record, IsNull, Value);
}

void TDataCursor::SetTableField(uint32_t FieldNo, uint8_t* Record, bool BlobNull,
                                const void* Value) {
  if (IsSystemField(FieldNo)) return;
  const TFieldDefinition& D = *GetTableFieldDefinition(FieldNo);
  if (IsSystemField(D.FieldNo) || D.Computed) return;
  SetFieldValue(D, Record, BlobNull, Value);
  CalculateFields(Record);
}

// ---- bookmarks ----

uint32_t TDataCursor::GetBookmarkSize() const {
  // The size follows the active order, so a buffer sized under one index may not fit after
  // switching to another.
  return IsNaturalOrder() ? 4u : ActiveKeyLength;
}

void TDataCursor::ClearBookmark(uint8_t* Target) const {
  std::memset(Target, 0, GetBookmarkSize());
}

void TDataCursor::GetBookmark(uint8_t* Target) {
  if (IsNaturalOrder()) {
    std::memcpy(Target, &PhysicalRecordNumber, 4);
    return;
  }
  // Clearing first pads a key shorter than ActiveKeyLength with zeros, and leaves an all-zero
  // bookmark when no position is found below.
  ClearBookmark(Target);
  if (IsRemote()) {
    // The server reported it with the last position.
    std::memcpy(Target, Bookmark.data(), std::min<size_t>(Bookmark.size(), ActiveKeyLength));
    return;
  }
  // A pending leaf takes precedence over CurrentPage, and its saved key is used without touching
  // the page.
  if (PendingLeaf.Page != 0) {
    std::memcpy(Target, PendingLeaf.Key.data(),
                std::min<uint32_t>(PendingLeaf.KeyLength, ActiveKeyLength));
    return;
  }
  if (!CurrentPage || PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount()) return;
  std::memcpy(Target, CurrentPage->GetEntryKey(PageEntry),
              std::min<size_t>(CurrentPage->KeyLength(), ActiveKeyLength));
}

// Both bookmarks must have been taken under the order active now, since that alone decides how
// their bytes are read.
int TDataCursor::CompareBookmarks(const uint8_t* A, const uint8_t* B) const {
  if (!IsNaturalOrder()) return CompareKeys(A, B, ActiveKeyLength);
  int32_t X, Y;
  std::memcpy(&X, A, 4);
  std::memcpy(&Y, B, 4);
  return X < Y ? -1 : X > Y ? 1 : 0;
}

}  // namespace peldan
