/*
 * Builds table definitions in memory for the cursor tests, without touching a file. AppTable puts
 * a table together from fields made by Def, which it numbers by their place in the list, and a
 * primary key made by Key. Keys name fields by that number, so moving a field changes what an
 * index covers. The ready-made tables come back by value, and a test may add indexes to its copy.
 */
#pragma once
// Field and index definitions as callers of table creation hand them in: names, types, declared
// sizes and key field numbers only; the checks complete the rest.
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/cursor/TableDefinition.h"
#include "engine/support/DataTypes.h"

namespace peldan::cursortest {

// FieldNo is not set from an argument here; Numbered assigns it once the whole list is known.
inline TFieldDefinition Def(const std::string& Name, uint8_t Type, uint16_t Size = 0,
                            bool Required = false, uint8_t SubType = 0) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.SubType = SubType;
  D.Size = Size;
  D.Required = Required ? 1 : 0;
  return D;
}

// Numbered 1, 2, ... in order.
inline std::vector<TFieldDefinition> Numbered(std::vector<TFieldDefinition> Fields) {
  for (size_t I = 0; I < Fields.size(); ++I) Fields[I].FieldNo = uint16_t(I + 1);
  return Fields;
}

// List order is key order, and positions count from 1: {2} puts field 2 at position 1. An empty
// list sets no field at all.
inline TIndexDefinition Key(std::initializer_list<uint16_t> Fields, bool Unique = true,
                            const std::string& Name = {}) {
  TIndexDefinition D;
  D.SetName(Name);
  D.SetUnique(Unique);
  int J = 1;
  for (uint16_t F : Fields) D.SetFieldNumber(J++, F);
  return D;
}

// A table as the application's components create it: locale 0, user version 1.0, page size
// 4096, block size 512, last auto-increment value -1, no full-text index.
inline TTableDefinition AppTable(std::vector<TFieldDefinition> Fields,
                                 std::initializer_list<uint16_t> PrimaryKey) {
  TTableDefinition T;
  T.UserMajorVersion = 1;
  T.UserMinorVersion = 0;
  T.IndexPageSize = 4096;
  T.BlobBlockSize = 512;
  T.LastAutoIncValue = 0xFFFFFFFFu;
  T.Fields = Numbered(std::move(Fields));
  // Slot 0 holds the primary index, unique and unnamed through Key's defaults; secondary indexes
  // start at slot 1.
  T.Indexes[0] = Key(PrimaryKey);
  return T;
}

// ID (primary), NAME (unique without case), AMOUNT (descending, not unique).
inline TTableDefinition Accounts() {
  TTableDefinition T = AppTable(
      {Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20), Def("AMOUNT", dtInteger)}, {1});
  // Counts slots 1 and 2 only, not the primary index, and must change along with them.
  T.SecondaryIndexCount = 2;
  T.Indexes[1] = Key({2}, true, "ByName");
  T.Indexes[1].SetCaseInsensitive(true);
  T.Indexes[2] = Key({3}, false, "ByAmount");
  // The 1 is a position in the key, not a field number: this key's first field is number 3,
  // AMOUNT.
  T.Indexes[2].SetFieldFlag(1, true);
  return T;
}

inline TTableDefinition SinseiT13() {
  return AppTable(
      {Def("CODE", dtSmallInt, 0, true), Def("SEQ", dtSmallInt, 0, true), Def("NAME", dtString, 40),
       Def("GYOSYA_NAME", dtString, 40), Def("BIKO", dtString, 160), Def("START_DAY", dtDate),
       Def("KEISAN_KIND", dtSmallInt), Def("RIRITSU", dtFloat), Def("KABARAI_RIRITSU", dtFloat),
       Def("START_KARI", dtInteger), Def("NOW_ZAN", dtInteger), Def("HIKINAOSIGO_ZAN", dtInteger),
       Def("SYONITI_UMU", dtBoolean), Def("HIKI_RIRITU", dtInteger), Def("SEISAN_KIND", dtSmallInt),
       Def("CHECKBOX", dtSmallInt)},
      {1, 2});
}

// EditFailureTest indexes fields 5 and 6, KARIIRE and HENSAI, by number, so a field inserted
// before them would shift its indexes.
inline TTableDefinition SinseiT32() {
  return AppTable({Def("CODE", dtSmallInt, 0, true), Def("SEQ", dtSmallInt, 0, true),
                   Def("SEQNO", dtSmallInt, 0, true), Def("DATE", dtDate),
                   Def("KARIIRE", dtInteger), Def("HENSAI", dtInteger), Def("RIRITSU", dtFloat)},
                  {1, 2, 3});
}

inline TTableDefinition CSConM() {
  return AppTable(
      {Def("VER", dtInteger, 0, true), Def("CODE", dtInteger, 0, true), Def("PCNAME", dtString, 30),
       Def("USERNAME", dtString, 30), Def("CS_KUBUN", dtBoolean), Def("CreateDate", dtDate),
       Def("LOGON_KUBUN", dtBoolean), Def("VERSION", dtString, 12), Def("VERUPFLG", dtBoolean)},
      {1, 2});
}

// The empty key list leaves the primary index without fields, and no field is required.
inline TTableDefinition Opcfg() {
  return AppTable(
      {Def("SAMAFLG", dtSmallInt), Def("BARCODE", dtBoolean), Def("HENSAIHOUHOU_TAB", dtInteger),
       Def("PREF", dtBoolean), Def("PROXY_ADDRESS", dtString, 60), Def("PROXY_PORT", dtSmallInt)},
      {});
}

}  // namespace peldan::cursortest
