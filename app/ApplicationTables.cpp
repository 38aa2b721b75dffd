/*
 * Fills a table component with the fields and indexes of one of the program's tables, finds the
 * filling function by table name, and creates the table from what was filled in. The order of the
 * AddFieldDef calls is part of the file format: app/DamagedTables.cpp numbers the fields by
 * position and computes their record offsets from it. Moving, adding or resizing a field therefore
 * makes existing data files differ from the definition.
 */
#include "app/ApplicationTables.h"

#include <algorithm>
#include <utility>

#include "engine/components/PELDANTable.h"
#include "workbench/CaseStore.h"

namespace tessary {

using peldan::ixPrimary;
using peldan::ixUnique;
using FT = peldan::TFieldType;

void DefineSinseiT13(peldan::TPELDANTable& Table) {
  auto& F = Table.FieldDefs();
  F.Clear();
  // Records start their fields at offset 25, each with a null byte before its value: CODE takes 25
  // to 27, SEQ 28 to 30, and NAME begins at 31. The fourth argument is true for exactly the
  // primary index's fields, here and in the tables below.
  F.AddFieldDef("CODE", FT::ftSmallint, 0, true);
  F.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
  F.AddFieldDef("NAME", FT::ftString, kNameFieldBytes);
  F.AddFieldDef("GYOSYA_NAME", FT::ftString, kNameFieldBytes);
  F.AddFieldDef("BIKO", FT::ftString, kBikoFieldBytes);
  F.AddFieldDef("START_DAY", FT::ftDate);
  F.AddFieldDef("KEISAN_KIND", FT::ftSmallint);
  F.AddFieldDef("RIRITSU", FT::ftFloat);
  F.AddFieldDef("KABARAI_RIRITSU", FT::ftFloat);
  F.AddFieldDef("START_KARI", FT::ftInteger);
  F.AddFieldDef("NOW_ZAN", FT::ftInteger);
  F.AddFieldDef("HIKINAOSIGO_ZAN", FT::ftInteger);
  F.AddFieldDef("SYONITI_UMU", FT::ftBoolean);
  F.AddFieldDef("HIKI_RIRITU", FT::ftInteger);
  F.AddFieldDef("SEISAN_KIND", FT::ftSmallint);
  F.AddFieldDef("CHECKBOX", FT::ftSmallint);
  Table.IndexDefs().Clear();
  // The damage report reads a case's identity from this key and decodes smallint fields only; with
  // a wider SEQ it could no longer name lost cases from the index.
  Table.IndexDefs().AddIndexDef("", "CODE;SEQ", ixPrimary | ixUnique);
}

void DefineSinseiT32(peldan::TPELDANTable& Table) {
  auto& F = Table.FieldDefs();
  F.Clear();
  F.AddFieldDef("CODE", FT::ftSmallint, 0, true);
  F.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
  F.AddFieldDef("SEQNO", FT::ftSmallint, 0, true);
  F.AddFieldDef("DATE", FT::ftDate);
  F.AddFieldDef("KARIIRE", FT::ftInteger);
  F.AddFieldDef("HENSAI", FT::ftInteger);
  F.AddFieldDef("RIRITSU", FT::ftFloat);
  Table.IndexDefs().Clear();
  // SEQNO tells the rows of one case apart: SEQ 7 with SEQNO 1 and 2 are two rows of case 7. CODE
  // and SEQ must keep the types they have in SinseiT13, through which a row's debtor is found.
  Table.IndexDefs().AddIndexDef("", "CODE;SEQ;SEQNO", ixPrimary | ixUnique);
}

void DefineCSConM(peldan::TPELDANTable& Table) {
  auto& F = Table.FieldDefs();
  F.Clear();
  F.AddFieldDef("VER", FT::ftInteger, 0, true);
  F.AddFieldDef("CODE", FT::ftInteger, 0, true);
  F.AddFieldDef("PCNAME", FT::ftString, 30);
  F.AddFieldDef("USERNAME", FT::ftString, 30);
  F.AddFieldDef("CS_KUBUN", FT::ftBoolean);
  F.AddFieldDef("CreateDate", FT::ftDate);
  F.AddFieldDef("LOGON_KUBUN", FT::ftBoolean);
  F.AddFieldDef("VERSION", FT::ftString, 12);
  F.AddFieldDef("VERUPFLG", FT::ftBoolean);
  Table.IndexDefs().Clear();
  // With no SEQ field this does not count as a case table, so a repair reports no cases for it.
  Table.IndexDefs().AddIndexDef("", "VER;CODE", ixPrimary | ixUnique);
}

void DefineOpcfg(peldan::TPELDANTable& Table) {
  auto& F = Table.FieldDefs();
  F.Clear();
  F.AddFieldDef("SAMAFLG", FT::ftSmallint);
  F.AddFieldDef("BARCODE", FT::ftBoolean);
  F.AddFieldDef("HENSAIHOUHOU_TAB", FT::ftInteger);
  F.AddFieldDef("PREF", FT::ftBoolean);
  F.AddFieldDef("PROXY_ADDRESS", FT::ftString, 60);
  F.AddFieldDef("PROXY_PORT", FT::ftSmallint);
  // No index of its own: the engine's built-in primary index applies.
  Table.IndexDefs().Clear();
}

TDefineTable DefinitionOf(std::string_view Table) {
  const std::pair<std::string_view, TDefineTable> Known[] = {{kSinseiT13, DefineSinseiT13},
                                                             {kSinseiT32, DefineSinseiT32},
                                                             {kCSConM, DefineCSConM},
                                                             {kOpcfg, DefineOpcfg}};
  // The lengths are compared first because std::equal reads as many characters from Table as Name
  // has.
  for (const auto& [Name, Define] : Known)
    if (Name.size() == Table.size() &&
        std::equal(Name.begin(), Name.end(), Table.begin(), [](char A, char B) {
          // Folds A to Z only, independent of the locale: 'S' (83) becomes 's' (115), so
          // "sinseit13" finds SinseiT13.
          auto Fold = [](char C) { return C >= 'A' && C <= 'Z' ? char(C + 32) : C; };
          return Fold(A) == Fold(B);
        }))
      return Define;
  return nullptr;
}

// The component needs its database name, table name and definitions before this call.
void CreateApplicationTable(peldan::TPELDANTable& Table) {
  Table.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
}

}  // namespace tessary
