// Checks and completion of field and index definitions, the index page size of a set of keys,
// the comparisons and renumbering of alter table, and a cursor's own definition sets.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

// Size limits for string and byte fields: 512 passes and 513 is refused, while the wide-character
// subtype stops at 256.
constexpr uint32_t MaxDeclaredSize = 512;
constexpr uint32_t MaxWideDeclaredSize = 256;
constexpr uint32_t MaxEncryptionPasswordLength = 128;

// Blanks and control characters around a name or password.
std::string_view TrimBlanks(std::string_view S) {
  // The casts keep bytes from 0x80 up, negative where char is signed, from counting as blanks. The
  // result is a view into the caller's bytes and must not outlive them; a text of blanks alone
  // gives an empty view.
  size_t B = 0, E = S.size();
  while (B < E && uint8_t(S[B]) <= ' ') ++B;
  while (E > B && uint8_t(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

// These two numbers may stand in a key but name no entry of a field set, so callers test for them
// before they look a number up.
bool IsSystemFieldNumber(uint32_t No) {
  return No == kRecordIDField || No == kRecordHashField;
}

// The first match wins, which is why ValidateFieldDefinitions refuses duplicate numbers. The
// pointer goes into the caller's array; null means the number is not in the set.
const TFieldDefinition* FieldByNumber(const TFieldDefinition* Fields, uint32_t Count, uint32_t No) {
  for (uint32_t I = 0; I < Count; ++I)
    if (Fields[I].FieldNo == No) return &Fields[I];
  return nullptr;
}

// A BCD value takes 8 bytes in a key whatever its size in the record.
uint32_t FieldKeySize(const TFieldDefinition& D) {
  return D.DataType == dtBcd ? 8u : D.PhysicalSize;
}

// Key fields 1..n until the first 0; Gap when a non-zero number follows a 0.
uint32_t KeyFieldCount(const TIndexDefinition& D, bool& Gap) {
  uint32_t Count = 0;
  while (Count < uint32_t(kMaxIndexFields) && D.FieldNumber(int(Count) + 1) != 0) ++Count;
  // The numbers after the first 0 as one run of bytes, all zero unless there is a gap: every
  // table made, a query's result too, asks this of each of its indexes.
  using TDef = TIndexDefinition;
  static constexpr uint8_t Zero[2 * kMaxIndexFields] = {};
  // With two key fields the comparison starts at the number of field 3, the 0 that ended the
  // count. With all kMaxIndexFields in use From equals To, nothing is compared and there is no
  // gap.
  const size_t From = TDef::oFieldNumbers + 2 * (size_t(Count) + 1);
  const size_t To = TDef::oFieldNumbers + 2 * (size_t(kMaxIndexFields) + 1);
  static_assert(TDef::oFieldNumbers + 2 * (size_t(kMaxIndexFields) + 1) <= kIndexDefinitionSize);
  Gap = std::memcmp(D.Bytes.data() + From, Zero, To - From) != 0;
  return Count;
}

// Key bytes of the index without the record-ID suffix; fields not in the set count nothing.
uint32_t KeyBytes(const TIndexDefinition& D, uint32_t Count, const TFieldDefinition* Fields,
                  uint32_t FieldCount) {
  // Each field adds one byte to its key size: one of PhysicalSize 4 and a BCD field make (4 + 1) +
  // (8 + 1) = 14.
  uint32_t Sum = 0;
  for (uint32_t J = 1; J <= Count; ++J) {
    const uint16_t No = D.FieldNumber(int(J));
    if (No == kRecordIDField)
      Sum += 5;
    else if (No == kRecordHashField)
      Sum += 17;
    else if (const TFieldDefinition* F = FieldByNumber(Fields, FieldCount, No))
      Sum += FieldKeySize(*F) + 1;
  }
  return Sum;
}

// The key of an index without fields of its own: the record ID alone. Its length of 5 is what
// KeyBytes counts for that field, and being unique it takes no suffix.
void MakeDefaultPrimary(TIndexDefinition& D) {
  D.SetName("");
  D.SetDescending(0);
  D.SetCaseInsensitive(0);
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    D.SetFieldNumber(J, 0);
    D.SetFieldFlag(J, 0);
  }
  D.SetFieldNumber(1, kRecordIDField);
  D.SetFieldCount(1);
  D.SetKeyLength(5);
  D.SetCompression(icNone);
  D.SetNoKeyStatistics(false);
  D.SetUnique(true);
}

// The name an index error carries.
std::string IndexErrorName(const TIndexDefinition& D, uint32_t Slot) {
  // The primary index is stored with an empty name, which would tell the reader of an error
  // nothing.
  if (Slot == uint32_t(kPrimaryIndexSlot)) return "Primary";
  return D.Name();
}

}  // namespace

// ---- checks ----

void TDataCursor::ValidateTableDefinition(TTableDefinition& T, bool AllowComputed) {
  // The password is trimmed for this test only; T.Password itself stays as it was given.
  if (T.Encrypted) {
    const std::string_view Password = TrimBlanks(T.Password);
    if (Password.empty() || Password.size() > MaxEncryptionPasswordLength)
      RaiseError(PELDAN_INVALIDPASSWORD);
  }
  // Checked against the engine's own locale table, never the system's.
  if (T.Locale != 0 && !IsLocaleInstalled(T.Locale)) RaiseError(PELDAN_CANNOTLOADLDDRV);
  if (T.Fields.empty() || T.Fields.size() > MaxCursorFields) RaiseError(PELDAN_FLDLIMIT);
  if (T.IndexPageSize < kMinIndexPageSize || T.IndexPageSize > kMaxIndexPageSize)
    RaiseError(PELDAN_INDEXLIMIT);
  // Refused here because ValidateIndexDefinitions only clamps the count and would pass over the
  // indexes beyond the limit.
  if (T.SecondaryIndexCount > kMaxSecondaryIndexes) RaiseError(PELDAN_INDEXLIMIT);
  if (T.BlobBlockSize < 64 || T.BlobBlockSize > 65536) RaiseError(PELDAN_BLOBLIMIT);
  // Fields go before indexes: the key lengths are summed from the PhysicalSize values that this
  // call fills in. Both calls also write to T, completing the definitions they check.
  ValidateFieldDefinitions(true, uint32_t(T.Fields.size()), T.Fields.data(), AllowComputed);
  ValidateIndexDefinitions(T.Locale, T.IndexPageSize, T.Indexes.Slots(T.SecondaryIndexCount),
                           T.SecondaryIndexCount, T.Fields.data(), uint32_t(T.Fields.size()));
}

// Checks the set and completes it in place: names are trimmed and cut, sizes and scales derived.
// With AssignOffsets the stored fields are also laid out one after another; without it the offsets
// stay as they came. An error leaves the fields before it already changed, so a caller that needs
// the old set passes a copy.
void TDataCursor::ValidateFieldDefinitions(bool AssignOffsets, uint32_t Count,
                                           TFieldDefinition* Fields, bool AllowComputed) {
  // Each field takes its PhysicalSize and one byte before it that is 0 for null. After a header of
  // H bytes, fields of 4 and 20 bytes get the offsets H and H + 5, and the next one H + 26.
  uint32_t Offset = RecordHeaderSize;
  for (uint32_t I = 0; I < Count; ++I) {
    TFieldDefinition& D = Fields[I];
    // A copy, because the view looks into the name that Set is about to overwrite.
    const std::string Trimmed(TrimBlanks(D.Name.View()));
    // Cut without leaving half a double-byte character behind.
    D.Name.Set(std::string_view(Trimmed).substr(0, CutToByteWidth(Trimmed, MaxFieldNameLength)));
    const std::string Name = D.Name.Get();
    if (Name.empty() || SameText(Name, "RecordID") || SameText(Name, "RecordHash") ||
        !IsIdentStartChar(Name[0]))
      RaiseError(PELDAN_INVALIDFIELDNAME, Name);
    for (uint32_t K = 0; K < Count; ++K) {
      if (K == I) continue;
      // Later names are compared as they will be stored.
      const std::string_view Other =
          K < I ? Fields[K].Name.View() : TrimBlanks(Fields[K].Name.View());
      // Two names that differ only past MaxFieldNameLength are duplicates, since both would be
      // stored cut to the same text.
      if (SameText(Other.substr(0, CutToByteWidth(Other, MaxFieldNameLength)), Name))
        RaiseError(PELDAN_INVALIDFIELDNAME, Name);
    }
    if (!IsSystemFieldNumber(D.FieldNo))
      for (uint32_t K = 0; K < Count; ++K)
        if (K != I && Fields[K].FieldNo == D.FieldNo) RaiseError(PELDAN_INVALIDFLDTYPE, Name);
    if (D.DataType == dtNull) RaiseError(PELDAN_INVALIDFLDTYPE, Name);
    if (D.DataType == dtString || D.DataType == dtBytes || D.DataType == dtVarBytes) {
      const uint32_t Most = D.SubType == stWideChar ? MaxWideDeclaredSize : MaxDeclaredSize;
      if (D.Size < 1 || D.Size > Most) RaiseError(PELDAN_INVALIDFLDTYPE, Name);
    } else {
      D.Size = 0;
    }
    // Reported here because a later use stays silent: ConstraintFails, for one, checks nothing
    // against a limit that does not read as the field's type.
    if (!IsValidDefaultValue(D.MinValue.View(), D.DataType) ||
        !IsValidDefaultValue(D.MaxValue.View(), D.DataType) ||
        !IsValidDefaultValue(D.DefaultValue.View(), D.DataType))
      RaiseError(PELDAN_INVALIDVCHKSTRUCT, Name);
    // Level 0 is accepted for every type; levels 1 to 9 are for BLOB fields only.
    if (D.Compression > 0 && (D.DataType != dtBlob || D.Compression > 9))
      RaiseError(PELDAN_INVALIDFLDTYPE, Name);
    if (D.Computed && !AllowComputed) RaiseError(PELDAN_INVALIDFLDTYPE, Name);
    // Cleared so that a stray scale on another type does not reach PhysicalScale, where
    // FieldDefinitionChanged would take it for a difference.
    if (D.DataType != dtBcd) D.Scale = 0;
    D.PhysicalSize = uint16_t(FieldPhysicalSize(D));
    D.PhysicalScale = D.Scale;
    // Computed fields take no room in the stored record; PlaceComputedFields puts them behind it.
    if (!D.Computed && AssignOffsets) {
      // A record past 65534 bytes is refused by the data file; the offset must not wrap first.
      if (Offset > MaxTableRecordLength) RaiseError(PELDAN_RECTOOBIG, Name);
      D.Offset = uint16_t(Offset);
      Offset += D.PhysicalSize + 1u;
    }
  }
}

void TDataCursor::ValidateIndexDefinitions(uint32_t /*Locale*/, uint32_t IndexPageSize,
                                           TIndexDefinition* Indexes, uint32_t SecondaryIndexCount,
                                           const TFieldDefinition* Fields, uint32_t FieldCount) {
  // A key may fill at most a third of the page past its header. The test keeps the unsigned
  // subtraction from wrapping; a page no larger than its header gives 0, and then every key is
  // refused.
  const uint32_t MostByPage =
      IndexPageSize > kPageHeaderSize ? (IndexPageSize - kPageHeaderSize) / 3 : 0;
  const uint32_t MostKey = std::min(kMaxKeyLength, MostByPage);
  const uint32_t Last = std::min<uint32_t>(SecondaryIndexCount, kMaxSecondaryIndexes);
  for (uint32_t Slot = 0; Slot <= Last; ++Slot) {
    TIndexDefinition& D = Indexes[Slot];
    if (Slot > 0) {
      D.SetName(TrimBlanks(D.Name()));
      const std::string Name = D.Name();
      if (Name.empty() || !IsIdentStartChar(Name[0])) RaiseError(PELDAN_INVALIDINDEXNAME, {}, Name);
      // Starts at 1 because the primary index has no name to collide with. Names of later slots
      // are trimmed for the comparison, as their own turn will store them.
      for (uint32_t K = 1; K <= Last; ++K)
        if (K != Slot &&
            SameIndexName(K < Slot ? Indexes[K].Name() : std::string(TrimBlanks(Indexes[K].Name())),
                          Name))
          RaiseError(PELDAN_INDEXEXISTS, {}, Name);
    } else {
      D.SetName("");
      D.SetUnique(true);
      // A primary index with no key fields is valid and falls back to the record ID; a secondary
      // one without fields ends in PELDAN_INVALIDKEY below, its length being 0.
      if (D.FieldNumber(1) == 0) MakeDefaultPrimary(D);
    }
    const std::string ErrorName = IndexErrorName(D, Slot);
    bool Gap = false;
    const uint32_t Count = KeyFieldCount(D, Gap);
    if (Gap) RaiseError(PELDAN_INVALIDIDXDESC, {}, ErrorName);
    for (uint32_t J = 1; J <= Count; ++J) {
      const uint16_t No = D.FieldNumber(int(J));
      if (IsSystemFieldNumber(No)) continue;
      const TFieldDefinition* F = FieldByNumber(Fields, FieldCount, No);
      if (!F) RaiseError(PELDAN_INVALIDIDXDESC, {}, ErrorName);
      if (F->DataType == dtBlob) RaiseError(PELDAN_SEARCHCOLREQD, F->Name.View(), ErrorName);
    }
    const uint32_t Length = KeyBytes(D, Count, Fields, FieldCount);
    // The limit applies to the key without its suffix, which is added only afterwards.
    if (Length < 1 || Length > MostKey) RaiseError(PELDAN_INVALIDKEY, {}, ErrorName);
    D.SetFieldCount(uint8_t(Count));
    // Keys of a non-unique index may repeat, so each carries a record-ID suffix that tells equal
    // values apart: a Length of 10 is stored as 10 + kKeySuffixLength.
    D.SetKeyLength(uint16_t(D.Unique() ? Length : Length + kKeySuffixLength));
  }

  // The full-text slot is always completed, even with no fields: a first field number of 0 is how
  // the write code sees that there is no text index. Its key length is fixed, not summed from the
  // fields.
  TIndexDefinition& Text = Indexes[kTextIndexSlot];
  Text.SetName(kTextIndexName);
  Text.SetKeyLength(uint16_t(kTextIndexKeyLength));
  Text.SetCompression(icFull);
  Text.SetNoKeyStatistics(true);
  bool Gap = false;
  const uint32_t Count = KeyFieldCount(Text, Gap);
  if (Gap) RaiseError(PELDAN_INVALIDIDXDESC, {}, kTextIndexName);
  for (uint32_t J = 1; J <= Count; ++J) {
    const TFieldDefinition* F = FieldByNumber(Fields, FieldCount, Text.FieldNumber(int(J)));
    if (!F) RaiseError(PELDAN_INVALIDIDXDESC, {}, kTextIndexName);
    // Unlike an ordinary key, a text index may take a BLOB, provided it is a memo.
    if (F->DataType != dtString && !(F->DataType == dtBlob && F->SubType == stMemo))
      RaiseError(PELDAN_SEARCHCOLREQD, F->Name.View(), kTextIndexName);
  }
  Text.SetFieldCount(uint8_t(Count));
}

// Chooses the page size by the longest key, counted as ValidateIndexDefinitions counts it but with
// the suffix included. It works on copies, so the caller's definitions stay as they are, and key
// fields missing from the set simply add nothing.
uint32_t TDataCursor::CalcIndexPageSize(uint32_t FieldCount, const TFieldDefinition* Fields,
                                        uint32_t SecondaryIndexCount,
                                        const TIndexDefinition* Indexes) {
  uint32_t Longest = 0;
  const uint32_t Last = std::min<uint32_t>(SecondaryIndexCount, kMaxSecondaryIndexes);
  for (uint32_t Slot = 0; Slot <= Last; ++Slot) {
    TIndexDefinition D = Indexes[Slot];
    if (Slot == 0) {
      D.SetUnique(true);
      if (D.FieldNumber(1) == 0) MakeDefaultPrimary(D);
    }
    bool Gap = false;
    uint32_t Length = KeyBytes(D, KeyFieldCount(D, Gap), Fields, FieldCount);
    if (!D.Unique()) Length += kKeySuffixLength;
    Longest = std::max(Longest, Length);
  }
  // A longest key of 256 bytes still gets 4096, 257 gets 8192 and 513 gets 16384.
  if (Longest <= 256) return 4096;
  if (Longest <= 512) return 8192;
  return 16384;
}

// ---- a cursor's own definition sets ----

void TDataCursor::PlaceComputedFields(uint16_t Base) {
  // Kept in 32 bytes' worth of bits so that the sum can pass 65535 and be refused before it is
  // narrowed. With a Base of 100, one computed field of 4 bytes lands at offset 100 and RecordSize
  // becomes 105.
  uint32_t Size = Base;
  HasComputedFields = false;
  for (auto& D : FieldDefs) {
    if (!D->Computed) continue;
    HasComputedFields = true;
    if (Size + D->PhysicalSize + 1u > 65535u) RaiseError(PELDAN_RECTOOBIG, D->Name.View());
    D->Offset = uint16_t(Size);
    Size += D->PhysicalSize + 1u;
  }
  RecordSize = uint16_t(Size);
}

void TDataCursor::SetFieldDefinitions(uint32_t Count, const TFieldDefinition* Fields) {
  if (Count > MaxCursorFields) RaiseError(PELDAN_FLDLIMIT);
  std::vector<TFieldDefinition> Set(Fields, Fields + Count);
  // The copy is checked before the old definitions are freed, so a refused set leaves the cursor
  // with those it had. Offsets are not assigned: stored fields keep the ones the caller brings.
  ValidateFieldDefinitions(false, Count, Set.data(), true);
  FreeFieldDefinitions();
  for (const TFieldDefinition& D : Set) FieldDefs.push_back(std::make_unique<TFieldDefinition>(D));
  FieldCount = uint16_t(Count);
  // With a table the base is its stored record size, not the cursor's RecordSize, which may
  // already include computed fields.
  PlaceComputedFields(Table ? Table->GetRecordSize() : RecordSize);
  // An open cursor's buffers take the computed fields placed after the stored record.
  for (auto* R : {CurrentRecord.get(), EditRecord.get(), ScratchRecord.get(), HashRecord.get()})
    if (R && R->Size() < RecordSize) R->SetSize(RecordSize);
}

// Works on the definitions already in FieldDefs and, unlike SetFieldDefinitions, neither checks
// nor replaces them.
void TDataCursor::PrepareFieldDefinitions() {
  PlaceComputedFields(Table ? Table->GetRecordSize() : RecordSize);
  for (auto& D : FieldDefs) SetFieldOrigin(*D);
}

// ---- alter table ----

bool TDataCursor::FieldDefinitionChanged(const TFieldDefinition& Old, const TFieldDefinition& New) {
  // Name and Offset are left out, so a renamed or moved field does not count as changed.
  if (Old.FieldNo != New.FieldNo || Old.DataType != New.DataType ||
      Old.PhysicalSize != New.PhysicalSize || Old.PhysicalScale != New.PhysicalScale ||
      Old.Required != New.Required || Old.CharCase != New.CharCase ||
      Old.Compression != New.Compression || !SameText(Old.MinValue.View(), New.MinValue.View()) ||
      !SameText(Old.MaxValue.View(), New.MaxValue.View()) ||
      !SameText(Old.DefaultValue.View(), New.DefaultValue.View()))
    return true;
  // A differing SubType alone counts only when an auto-increment integer becomes a plain one, not
  // the other way round.
  return Old.DataType == dtInteger && Old.SubType == stAutoInc && New.SubType == 0;
}

// Old numbers are looked up in the open table and new ones in Fields. An index also counts as
// changed when the definition of one of its key fields did; its name is not compared.
bool TDataCursor::IndexDefinitionChanged(const TIndexDefinition& Old, const TIndexDefinition& New,
                                         const TFieldDefinition* Fields, uint32_t FieldCount) {
  if (Old.KeyLength() != New.KeyLength() || Old.FieldCount() != New.FieldCount() ||
      Old.CaseInsensitive() != New.CaseInsensitive() || Old.Unique() != New.Unique() ||
      Old.Compression() != New.Compression() || Old.NoKeyStatistics() != New.NoKeyStatistics())
    return true;
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    const uint16_t OldNo = Old.FieldNumber(J), NewNo = New.FieldNumber(J);
    // Ends only when both lists do: if one is longer, its next number meets a 0 and the test below
    // reports the change.
    if (OldNo == 0 && NewNo == 0) break;
    if (OldNo != NewNo || Old.FieldFlag(J) != New.FieldFlag(J)) return true;
    if (IsSystemFieldNumber(NewNo)) continue;
    const TFieldDefinition* NewField = FieldByNumber(Fields, FieldCount, NewNo);
    if (!NewField) RaiseError(PELDAN_OUTOFRANGE, std::to_string(NewNo));
    const TFieldDefinition* OldField = Table ? Table->FindFieldByNumber(OldNo) : nullptr;
    if (!OldField || FieldDefinitionChanged(*OldField, *NewField)) return true;
  }
  return false;
}

// Replaces each key field number by that field's position in the table: number 7 held by the third
// field becomes 3. A number the table does not know stays. The position belongs to the lookup just
// made, so no other lookup may come between the two.
void TDataCursor::MapKeyFieldsToPositions(TIndexDefinition& Index) {
  RequireTable();
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    const uint16_t No = Index.FieldNumber(J);
    if (No == 0) break;
    if (IsSystemFieldNumber(No)) continue;
    if (Table->FindFieldByNumber(No))
      Index.SetFieldNumber(J, uint16_t(Table->DataFile().LastFoundPosition()));
  }
}

// Indexes must be mapped while the fields still have their old numbers. With numbers 1, 3, 4 at
// positions 1, 2, 3, a key on field 3 becomes 2; were the fields renumbered first, it would find
// the former field 4 instead.
void TDataCursor::RenumberFields() {
  RequireTable();
  const int Count = Table->GetIndexCount();
  for (int Slot = 0; Slot <= kTextIndexSlot; ++Slot) {
    // Skips the slots between the last secondary index and the text index, which are not in use.
    if (Slot > Count && Slot != kTextIndexSlot) continue;
    TIndexDefinition D = Table->GetIndexDefinition(Slot);
    MapKeyFieldsToPositions(D);
    // Only the key fields change: the index keeps its pages.
    Table->SetIndexFields(Slot, D);
  }
  for (uint32_t Position = 1; Position <= Table->GetFieldCount(); ++Position) {
    TFieldDefinition D = *Table->GetFieldDefinition(Position);
    D.FieldNo = uint16_t(Position);
    Table->DataFile().UpdateDefinition(Position, D);
  }
  // The active index is selected again because its definition now names other field numbers than
  // when it was last selected.
  if (ActiveIndex != NaturalOrderIndex && ActiveIndex != NoIndexSelected) SelectIndex(ActiveIndex);
}

}  // namespace peldan
