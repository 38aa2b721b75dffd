/*
 * Translates field and index definitions between the component side, which uses names and option
 * sets, and the engine's records, which use type codes and field numbers. Building a field goes
 * through EngineTypeOf for its type and subtype. Building an index turns ";"-separated names into
 * numbered key positions, and ReadIndexDefinition turns these back into names. Both index
 * directions need the field definitions of the same table, since the numbers have a meaning only
 * there.
 */
#include "engine/components/TableDefinitions.h"

#include <algorithm>

#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"

namespace peldan {

// Types that share an engine type are told apart by the subtype: ftInteger and ftAutoInc are both
// dtInteger, with 0 and 29. Some pairs merge completely, such as ftMemo and ftFmtMemo, so the
// result doesn't always lead back to one field type. An unlisted type gives a default-initialized
// result.
TEngineFieldType EngineTypeOf(TFieldType DataType) {
  using F = TFieldType;
  switch (DataType) {
    case F::ftString:
      return {dtString, 0};
    case F::ftFixedChar:
      return {dtString, 31};
    case F::ftWideString:
      return {dtString, 32};
    case F::ftGuid:
      return {dtString, 50};
    case F::ftSmallint:
      return {dtSmallInt, 0};
    case F::ftInteger:
      return {dtInteger, 0};
    case F::ftAutoInc:
      return {dtInteger, 29};
    case F::ftWord:
      return {dtWord, 0};
    case F::ftBoolean:
      return {dtBoolean, 0};
    case F::ftFloat:
      return {dtFloat, 0};
    case F::ftCurrency:
      return {dtFloat, 21};
    case F::ftBCD:
      return {dtBcd, 0};
    case F::ftDate:
      return {dtDate, 0};
    case F::ftTime:
      return {dtTime, 0};
    case F::ftDateTime:
      return {dtTimestamp, 0};
    case F::ftBytes:
      return {dtBytes, 0};
    case F::ftVarBytes:
      return {dtVarBytes, 0};
    case F::ftMemo:
    case F::ftFmtMemo:
      return {dtBlob, 22};
    case F::ftGraphic:
      return {dtBlob, 26};
    case F::ftBlob:
    case F::ftTypedBinary:
    case F::ftParadoxOle:
    case F::ftDBaseOle:
    case F::ftOraBlob:
    case F::ftOraClob:
      return {dtBlob, 0};
    case F::ftCursor:
      return {17, 0};
    case F::ftLargeint:
      return {dtLargeInt, 0};
    case F::ftADT:
      return {20, 0};
    case F::ftArray:
      return {21, 0};
    case F::ftReference:
      return {22, 0};
    case F::ftDataSet:
      return {23, 0};
    default:
      return {};
  }
}

namespace {

// The engine's texts are counted in bytes; a cut never leaves half a double-byte character.
template <size_t N>
void SetText(TShortText<N>& Target, std::string_view Text) {
  // The limit is N - 1 bytes: with N = 32 at most 31 are kept, and longer text is shortened
  // without an error.
  Target.Set(Text.substr(0, CutToByteWidth(Text, N - 1)));
}

// 65535 / 65534 for the system fields, else the number of the definition of that name.
uint16_t KeyFieldNumber(const TPELDANFieldDefs& FieldDefs, std::string_view Name) {
  // The system names are tested before the definitions, in any letter case, so they win over a
  // definition of the same name.
  if (UpperCase(Name) == "RECORDID") return kRecordIDField;
  if (UpperCase(Name) == "RECORDHASH") return kRecordHashField;
  return static_cast<uint16_t>(FieldDefs.Find(Name)->FieldNo());
}

template <typename F>
void ForEachName(std::string_view List, F&& Each) {
  // Without this check an empty list, as DescFields is for an all-ascending index, would still
  // call Each once with an empty name. Empty parts inside a list are passed on: "a;" gives "a" and
  // then "".
  if (List.empty()) return;
  size_t P = 0;
  for (;;) {
    size_t E = List.find(';', P);
    Each(List.substr(P, E == std::string_view::npos ? std::string_view::npos : E - P));
    if (E == std::string_view::npos) return;
    P = E + 1;
  }
}

}  // namespace

void BuildFieldDefinition(TFieldDefinition& Buffer, std::string_view Name, int32_t FieldNo,
                          uint8_t Compression, TFieldCharCase CharCase,
                          std::string_view Description, std::string_view MaxValue,
                          std::string_view MinValue, std::string_view DefaultValue, bool Required,
                          int32_t Size, TFieldType DataType) {
  // Starting from the empty definition matters because Size and Scale are set below for some types
  // only; the others keep its values.
  Buffer = EmptyFieldDefinition();
  SetText(Buffer.Name, Name);
  Buffer.FieldNo = static_cast<uint16_t>(FieldNo);
  TEngineFieldType T = EngineTypeOf(DataType);
  Buffer.DataType = T.Type;
  Buffer.SubType = T.SubType;
  // What Size means depends on the type. Texts and byte fields store it as their length, ftBCD
  // stores it as the scale, and ftGuid ignores it in favour of a fixed 38. For the remaining types
  // the argument is not used.
  switch (DataType) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
      Buffer.Size = static_cast<uint16_t>(Size);
      break;
    case TFieldType::ftGuid:
      Buffer.Size = 38;
      break;
    case TFieldType::ftBCD:
      Buffer.Scale = static_cast<uint8_t>(Size);
      break;
    default:
      break;
  }
  Buffer.Required = Required ? 1 : 0;
  Buffer.CharCase = static_cast<uint8_t>(CharCase);
  Buffer.Compression = Compression;
  SetText(Buffer.Description, Description);
  SetText(Buffer.MinValue, MinValue);
  SetText(Buffer.MaxValue, MaxValue);
  SetText(Buffer.DefaultValue, DefaultValue);
}

void BuildFieldDefinition(TFieldDefinition& Buffer, const TPELDANFieldDef& Def) {
  BuildFieldDefinition(Buffer, Def.Name(), Def.FieldNo(), Def.Compression, Def.CharCase,
                       Def.Description, Def.MaxValue, Def.MinValue, Def.DefaultValue,
                       Def.Required(), Def.Size(), Def.DataType());
}

void BuildIndexDefinition(TIndexDefinition& Buffer, const TPELDANFieldDefs& FieldDefs,
                          std::string_view Name, bool NoKeyStatistics,
                          TIndexCompression Compression, std::string_view DescFields,
                          uint8_t Options, std::string_view Fields) {
  Buffer.Clear();
  Buffer.SetName(Name);
  // The three options are stored as separate settings. ixPrimary is not written here; reading
  // derives it from the index number instead.
  Buffer.SetDescending((Options & ixDescending) ? 1 : 0);
  Buffer.SetCaseInsensitive((Options & ixCaseInsensitive) ? 1 : 0);
  Buffer.SetUnique((Options & ixUnique) != 0);
  int Count = 0;
  ForEachName(Fields, [&](std::string_view F) {
    // Names past kMaxIndexFields are left out silently; the walk goes on but adds nothing more.
    if (Count >= kMaxIndexFields) return;
    uint16_t N = KeyFieldNumber(FieldDefs, F);
    // Key positions count from 1, so the raised Count is both the new number of fields and the
    // position filled next.
    Buffer.SetFieldCount(uint8_t(++Count));
    Buffer.SetFieldNumber(Count, N);
  });
  ForEachName(DescFields, [&](std::string_view F) {
    uint16_t N = KeyFieldNumber(FieldDefs, F);
    for (int J = 1; J <= Count; ++J)
      if (Buffer.FieldNumber(J) == N) Buffer.SetFieldFlag(J, 1);
  });
  Buffer.SetCompression(Compression);
  Buffer.SetNoKeyStatistics(NoKeyStatistics);
}

void BuildIndexDefinition(TIndexDefinition& Buffer, const TPELDANFieldDefs& FieldDefs,
                          const TPELDANIndexDef& Def) {
  BuildIndexDefinition(Buffer, FieldDefs, Def.Name(), Def.NoKeyStatistics, Def.Compression,
                       Def.DescFields(), Def.Options(), Def.Fields());
}

TIndexDefValues ReadIndexDefinition(const TIndexDefinition& Definition, uint32_t IndexNumber,
                                    const TPELDANFieldDefs& FieldDefs) {
  TIndexDefValues V;
  // The stored length byte may be damaged: never read past the name's room.
  std::string Name = Definition.Name();
  if (Name.size() > kMaxIndexNameLength) Name.resize(kMaxIndexNameLength);
  V.Name = Name;
  // The first index of a table, number 0, is taken as the primary one; the definition itself isn't
  // asked.
  if (IndexNumber == 0) V.Options |= ixPrimary;
  if (Definition.Descending()) V.Options |= ixDescending;
  if (Definition.CaseInsensitive()) V.Options |= ixCaseInsensitive;
  if (Definition.Unique()) V.Options |= ixUnique;
  // Turns a stored number back into a name. A number that no definition has gives an empty text,
  // which Append then drops from the lists.
  auto NameOf = [&](uint16_t N) -> std::string {
    if (N == kRecordIDField) return "RecordID";
    if (N == kRecordHashField) return "RecordHash";
    for (int I = 0; I < FieldDefs.Count(); ++I)
      if (FieldDefs.Items(I)->FieldNo() == N) return FieldDefs.Items(I)->Name();
    return {};
  };
  auto Append = [](std::string& List, const std::string& Name) {
    if (Name.empty()) return;
    if (!List.empty()) List += ';';
    List += Name;
  };
  // The stored count is capped, so a damaged value can't lead the loop past the last key position.
  const int Count = std::min<int>(Definition.FieldCount(), kMaxIndexFields);
  for (int J = 1; J <= Count; ++J) {
    std::string F = NameOf(Definition.FieldNumber(J));
    Append(V.Fields, F);
    // A descending field appears in both lists: positions a and b with only b flagged give Fields
    // "a;b" and DescFields "b".
    if (Definition.FieldFlag(J)) Append(V.DescFields, F);
  }
  V.Compression = static_cast<TIndexCompression>(Definition.Compression());
  V.NoKeyStatistics = Definition.NoKeyStatistics();
  return V;
}

// Reads the stored definition and enters it in IndexDefs in one step. FieldDefs must be filled
// before this call, or the key numbers of ordinary fields find no names and the index gets an
// incomplete field list.
TPELDANIndexDef* AddIndexFromDefinition(TPELDANIndexDefs& IndexDefs,
                                        const TPELDANFieldDefs& FieldDefs,
                                        const TIndexDefinition& Definition, uint32_t IndexNumber) {
  TIndexDefValues V = ReadIndexDefinition(Definition, IndexNumber, FieldDefs);
  return IndexDefs.AddIndexDef(V.Name, V.Fields, V.Options, V.DescFields, V.Compression,
                               V.NoKeyStatistics);
}

}  // namespace peldan
