/*
 * Checks the field and index definition collections and the fixed-layout byte blocks built from
 * them for table definitions. The first tests cover the objects themselves: default sizes, size
 * checks, duplicate names, linked options and copies to and from the plain class-library types.
 * The later ones build a TFieldDefinition or TIndexDefinition, compare bytes at known offsets, and
 * read the index block back. Index blocks refer to fields by number, so the field definitions have
 * to exist before one is built or read.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/components/FieldDef.h"
#include "engine/components/IndexDef.h"
#include "engine/components/TableDefinitions.h"
#include "engine/components/tests/ComponentLayerFixture.h"

namespace peldan {
namespace {

TEST(FieldDefinitionTest, TypeGivesDefaultSizeAndSizeIsChecked) {
  TPELDANFieldDefs Defs(nullptr);
  TPELDANFieldDef* D = static_cast<TPELDANFieldDef*>(Defs.Add());
  const std::pair<TFieldType, int> Defaults[] = {
      {TFieldType::ftString, 20},   {TFieldType::ftBCD, 4},        {TFieldType::ftBytes, 16},
      {TFieldType::ftVarBytes, 16}, {TFieldType::ftFixedChar, 20}, {TFieldType::ftWideString, 20},
      {TFieldType::ftArray, 10},    {TFieldType::ftGuid, 38},      {TFieldType::ftInteger, 0}};
  for (auto [Type, Size] : Defaults) {
    D->SetDataType(Type);
    EXPECT_EQ(D->Size(), Size) << int(Type);
  }
  D->SetDataType(TFieldType::ftString);
  // SetSize stores the value first and then throws, so a caller that catches the error still reads
  // 600. ErrorText gives an empty string when nothing was thrown, as for 0 below.
  EXPECT_EQ(ErrorText([&] { D->SetSize(600); }), "項目の大きさが不正です");
  EXPECT_EQ(D->Size(), 600) << "the stored value stays";
  EXPECT_EQ(ErrorText([&] { D->SetSize(0); }), "");
  EXPECT_EQ(ErrorText([&] { D->SetSize(70000); }), "項目の大きさが不正です");
  D->SetDataType(TFieldType::ftInteger);
  EXPECT_EQ(ErrorText([&] { D->SetSize(4); }), "項目の大きさが不正です");
  D->SetRequired(true);
  EXPECT_EQ(D->Attributes(), faRequired);
  D->ReadRequired(false);
  EXPECT_FALSE(D->Required());
}

TEST(FieldDefinitionTest, AddFieldDefChecksNameAndSize) {
  TPELDANFieldDefs Defs(nullptr);
  EXPECT_EQ(ErrorText([&] { Defs.AddFieldDef("", TFieldType::ftString, 10); }),
            "項目名がありません");
  EXPECT_EQ(Defs.Count(), 0);
  EXPECT_EQ(ErrorText([&] { Defs.AddFieldDef("NAME", TFieldType::ftString, 600); }),
            "項目の大きさが不正です");
  EXPECT_EQ(Defs.Count(), 0) << "no half-made definition stays";
  TPELDANFieldDef* D =
      Defs.AddFieldDefNumbered(7, "RIRITSU", TFieldType::ftFloat, 0, true, "0", "-1", "100", "利率",
                               TFieldCharCase::fcUpperCase, 3);
  EXPECT_EQ(D->FieldNo(), 7);
  EXPECT_TRUE(D->Required());
  EXPECT_EQ(D->MaxValue, "100");
  EXPECT_EQ(Defs.Find("riritsu"), D);
  EXPECT_EQ(ErrorText([&] { Defs.Find("NONE"); }), "項目 'NONE' が見つかりません");

  // Copies between our definitions and the class library's.
  TPELDANFieldDef* Copy = static_cast<TPELDANFieldDef*>(Defs.Add());
  Copy->Assign(*D);
  EXPECT_EQ(Copy->Name(), "RIRITSU");
  EXPECT_EQ(Copy->Description, "利率");
  EXPECT_EQ(Copy->CharCase, TFieldCharCase::fcUpperCase);
  EXPECT_EQ(Copy->Compression, 3);
  TFieldDef Plain;
  Defs.Items(0)->AssignTo(Plain);
  EXPECT_EQ(Plain.FieldNo(), 7);
  EXPECT_EQ(Plain.DataType(), TFieldType::ftFloat);
  EXPECT_TRUE(Plain.Required());
}

TEST(IndexDefinitionTest, OptionsAndDescendingFields) {
  TPELDANIndexDefs Defs(nullptr);
  TPELDANIndexDef* D = Defs.AddIndexDef("ByCase", "CODE;SEQ");
  EXPECT_EQ(D->Options(), 0);
  // Descending fields and ixDescending follow each other: naming a field sets the option, and
  // setting the option on a one-field index names that field.
  D->SetDescFields("SEQ");
  EXPECT_EQ(D->Options(), ixDescending);
  TPELDANIndexDef* E = Defs.AddIndexDef("ByName", "NAME");
  E->SetOptions(ixDescending);
  EXPECT_EQ(E->DescFields(), "NAME");
  TPELDANIndexDef* F = Defs.AddIndexDef("Mixed", "A;B", ixUnique, "B");
  EXPECT_EQ(F->Options(), ixUnique | ixDescending) << "kept from the descending fields";
  EXPECT_EQ(ErrorText([&] { Defs.AddIndexDef("bycase", "X"); }),
            "インデックス名 'bycase' が重複しています");
  EXPECT_EQ(Defs.Count(), 3);
  EXPECT_EQ(ErrorText([&] { Defs.Find("None"); }), "インデックス 'None' が見つかりません");

  TPELDANIndexDef* P = Defs.AddIndexDef("", "CODE", ixPrimary);
  EXPECT_EQ(P->DisplayName(), "<Primary>");
  // Fields and expression exclude each other: ixExpression empties the field list, and SetFields
  // takes the option off again while ixPrimary stays.
  P->SetOptions(ixPrimary | ixExpression);
  EXPECT_EQ(P->Fields(), "");
  P->SetFields("CODE");
  EXPECT_EQ(P->Options(), ixPrimary) << "setting the fields ends the expression";

  TIndexDef Plain;
  F->AssignTo(Plain);
  EXPECT_EQ(Plain.Fields(), "A;B");
  EXPECT_EQ(Plain.DescFields(), "B");
  // Set after Plain was filled, so Assign has a value to overwrite; F does not keep its old
  // compression.
  F->Compression = icFull;
  F->Assign(Plain);
  EXPECT_EQ(F->Compression, icNone);
}

TEST(IndexDefinitionTest, IndexForFieldsMatchesWholeFieldNames) {
  TPELDANIndexDefs Defs(nullptr);
  Defs.AddIndexDef("Codes", "CODES");
  Defs.AddIndexDef("Down", "CODE", ixDescending);
  Defs.AddIndexDef("Case", "CODE;SEQ");
  Defs.AddIndexDef("Loose", "code;seq;x", ixCaseInsensitive);
  // "CODES" merely starts with the same letters, "Down" is descending and "Loose" ignores case, so
  // "CODE;SEQ" is what remains. A match needs whole names from the start of the key: "COD" finds
  // nothing, and neither does "SEQ", the second field.
  EXPECT_EQ(Defs.GetIndexForFields("CODE", false)->Name(), "Case");
  EXPECT_EQ(Defs.GetIndexForFields("code;SEQ", false)->Name(), "Case");
  EXPECT_EQ(Defs.GetIndexForFields("CODE", true)->Name(), "Loose");
  EXPECT_EQ(Defs.GetIndexForFields("COD", false), nullptr);
  EXPECT_EQ(ErrorText([&] { Defs.FindIndexForFields("SEQ"); }),
            "項目 'SEQ' のインデックスを持っていません");
  Defs.AddIndexDef("Exact", "CODE");
  EXPECT_EQ(Defs.FindIndexForFields("CODE")->Name(), "Exact") << "an exact match wins";
}

// Copies the two bytes because an offset such as 259 may not be aligned for a uint16_t. The value
// is read in the machine's byte order.
uint16_t At16(const void* Base, size_t Offset) {
  uint16_t V;
  std::memcpy(&V, static_cast<const uint8_t*>(Base) + Offset, 2);
  return V;
}

TEST(TableDefinitionTest, FieldDefinitionBytes) {
  TPELDANFieldDefs Defs(nullptr);
  TFieldDefinition B;
  BuildFieldDefinition(B, *Defs.AddFieldDef("GYOSYA_NAME", TFieldType::ftString, 40, true, "x", "a",
                                            "z", "業者名", TFieldCharCase::fcUpperCase));
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&B);
  EXPECT_EQ(P[2], 11);
  EXPECT_EQ(std::memcmp(P + 3, "GYOSYA_NAME", 11), 0);
  EXPECT_EQ(P[164], 1);
  EXPECT_EQ(P[165], 0);
  EXPECT_EQ(At16(P, 166), 40);
  EXPECT_EQ(P[174], 1);
  EXPECT_EQ(P[175], 2);
  EXPECT_EQ(P[63], std::strlen("業者名"));
  // The values go in as "x", "a", "z" but lie in the block as "a", "z", "x", each behind its
  // length byte.
  EXPECT_EQ(P[176], 1);
  EXPECT_EQ(P[177], 'a');
  EXPECT_EQ(P[277], 1);
  EXPECT_EQ(P[278], 'z');
  EXPECT_EQ(P[378], 1);
  EXPECT_EQ(P[379], 'x');

  // Where the size goes depends on the type: 38 for ftGuid and 30 for ftVarBytes are stored as the
  // declared size, while the 6 of ftBCD becomes the scale and leaves the size 0. ftVariant gives 0
  // throughout.
  struct {
    TFieldType Type;
    int Size;
    uint8_t EngineType, Sub;
    uint16_t DeclaredSize;
    uint8_t Scale;
  } const Cases[] = {
      {TFieldType::ftAutoInc, 0, 6, 29, 0, 0},    {TFieldType::ftCurrency, 0, 7, 21, 0, 0},
      {TFieldType::ftMemo, 0, 3, 22, 0, 0},       {TFieldType::ftGraphic, 0, 3, 26, 0, 0},
      {TFieldType::ftGuid, 38, 1, 50, 38, 0},     {TFieldType::ftBCD, 6, 8, 0, 0, 6},
      {TFieldType::ftVarBytes, 30, 15, 0, 30, 0}, {TFieldType::ftDateTime, 0, 11, 0, 0, 0},
      {TFieldType::ftVariant, 0, 0, 0, 0, 0}};
  for (const auto& C : Cases) {
    BuildFieldDefinition(B, "F", 3, 0, TFieldCharCase::fcNoChange, "", "", "", "", false, C.Size,
                         C.Type);
    EXPECT_EQ(B.FieldNo, 3);
    EXPECT_EQ(B.DataType, C.EngineType) << int(C.Type);
    EXPECT_EQ(B.SubType, C.Sub) << int(C.Type);
    EXPECT_EQ(B.Size, C.DeclaredSize) << int(C.Type);
    EXPECT_EQ(B.Scale, C.Scale) << int(C.Type);
  }
  // A text of 100 bytes is cut on a character boundary: never half a double-byte character.
  std::string Long = "a";
  // Long is 1 + 50 * 2 = 101 bytes. A cut at 100 would keep the first half of the last pair, so it
  // is made after 49 pairs: 1 + 98 = 99.
  for (int I = 0; I < 50; ++I) Long += "\x88\x9f";
  BuildFieldDefinition(B, "F", 1, 0, TFieldCharCase::fcNoChange, Long, "", "", "", false, 0,
                       TFieldType::ftInteger);
  EXPECT_EQ(P[63], 99);
}

TEST(TableDefinitionTest, IndexDefinitionBytesRoundTrip) {
  TPELDANFieldDefs Fields(nullptr);
  Fields.AddFieldDefNumbered(1, "CODE", TFieldType::ftSmallint);
  Fields.AddFieldDefNumbered(2, "SEQ", TFieldType::ftSmallint);
  // A hidden field left a gap in the numbers.
  Fields.AddFieldDefNumbered(4, "NAME", TFieldType::ftString, 40);
  TIndexDefinition B;
  BuildIndexDefinition(B, Fields, "ByName", true, icTrailingByte, "recordid;NAME",
                       ixUnique | ixCaseInsensitive | ixDescending, "NAME;CODE;recordid");
  const uint8_t* P = B.Bytes.data();
  EXPECT_EQ(P[0], 6);
  EXPECT_EQ(P[126], 1);
  EXPECT_EQ(P[127], 1);
  EXPECT_EQ(P[128], 1);
  EXPECT_EQ(P[129], icTrailingByte);
  EXPECT_EQ(P[130], 3);
  // Key fields are written by field number, not position: NAME is the third definition but has
  // number 4. The record ID has no definition here and is written as 65535.
  EXPECT_EQ(At16(P, 259), 4);
  EXPECT_EQ(At16(P, 261), 1);
  EXPECT_EQ(At16(P, 263), 65535);
  // One flag for each key field, in key order: NAME and recordid are descending, CODE is not.
  EXPECT_EQ(P[131], 1);
  EXPECT_EQ(P[132], 0);
  EXPECT_EQ(P[133], 1);
  EXPECT_EQ(P[515], 1);

  TIndexDefValues V = ReadIndexDefinition(B, 1, Fields);
  EXPECT_EQ(V.Name, "ByName");
  EXPECT_EQ(V.Fields, "NAME;CODE;RecordID");
  // The descending names went in as "recordid;NAME" and come back in key order with the standard
  // spelling, because the block holds flags and numbers instead of the text.
  EXPECT_EQ(V.DescFields, "NAME;RecordID");
  EXPECT_EQ(V.Options, ixUnique | ixCaseInsensitive | ixDescending);
  EXPECT_EQ(V.Compression, icTrailingByte);
  EXPECT_TRUE(V.NoKeyStatistics);

  TPELDANIndexDefs Indexes(nullptr);
  BuildIndexDefinition(B, Fields, "", false, icNone, "", 0, "CODE;SEQ;RecordHash");
  TPELDANIndexDef* D = AddIndexFromDefinition(Indexes, Fields, B, 0);
  EXPECT_EQ(D->Fields(), "CODE;SEQ;RecordHash");
  // No options were given to the build; ixPrimary appears on reading, where 0 is passed instead of
  // the 1 used above.
  EXPECT_EQ(D->Options(), ixPrimary);
  EXPECT_EQ(D->DisplayName(), "<Primary>");

  EXPECT_EQ(ErrorText([&] { BuildIndexDefinition(B, Fields, "X", false, icNone, "", 0, "NOPE"); }),
            "項目 'NOPE' が見つかりません");
}

}  // namespace
}  // namespace peldan
