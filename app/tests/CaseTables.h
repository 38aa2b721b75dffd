#pragma once
// The two case tables in a temporary database folder, reached as the data module reaches them:
// a database component "PELDANDatabase1" and one table component for each, with the table case
// store over them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/TableCaseStore.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANTable.h"
#include "engine/support/tests/OSTestSupport.h"
#include "workbench/core/ShellServices.h"

namespace tessary::test {

inline void DefineSinseiT13(peldan::TPELDANTable& t) {
  using FT = peldan::TFieldType;
  auto& f = t.FieldDefs();
  f.Clear();
  f.AddFieldDef("CODE", FT::ftSmallint, 0, true);
  f.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
  f.AddFieldDef("NAME", FT::ftString, 40);
  f.AddFieldDef("GYOSYA_NAME", FT::ftString, 40);
  f.AddFieldDef("BIKO", FT::ftString, 160);
  f.AddFieldDef("START_DAY", FT::ftDate);
  f.AddFieldDef("KEISAN_KIND", FT::ftSmallint);
  f.AddFieldDef("RIRITSU", FT::ftFloat);
  f.AddFieldDef("KABARAI_RIRITSU", FT::ftFloat);
  f.AddFieldDef("START_KARI", FT::ftInteger);
  f.AddFieldDef("NOW_ZAN", FT::ftInteger);
  f.AddFieldDef("HIKINAOSIGO_ZAN", FT::ftInteger);
  f.AddFieldDef("SYONITI_UMU", FT::ftBoolean);
  f.AddFieldDef("HIKI_RIRITU", FT::ftInteger);
  f.AddFieldDef("SEISAN_KIND", FT::ftSmallint);
  f.AddFieldDef("CHECKBOX", FT::ftSmallint);
  t.IndexDefs().Clear();
  t.IndexDefs().AddIndexDef("", "CODE;SEQ", peldan::ixPrimary | peldan::ixUnique);
}

inline void DefineSinseiT32(peldan::TPELDANTable& t) {
  using FT = peldan::TFieldType;
  auto& f = t.FieldDefs();
  f.Clear();
  f.AddFieldDef("CODE", FT::ftSmallint, 0, true);
  f.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
  f.AddFieldDef("SEQNO", FT::ftSmallint, 0, true);
  f.AddFieldDef("DATE", FT::ftDate);
  f.AddFieldDef("KARIIRE", FT::ftInteger);
  f.AddFieldDef("HENSAI", FT::ftInteger);
  f.AddFieldDef("RIRITSU", FT::ftFloat);
  t.IndexDefs().Clear();
  t.IndexDefs().AddIndexDef("", "CODE;SEQ;SEQNO", peldan::ixPrimary | peldan::ixUnique);
}

inline void DefineCSConM(peldan::TPELDANTable& t) {
  using FT = peldan::TFieldType;
  auto& f = t.FieldDefs();
  f.Clear();
  f.AddFieldDef("VER", FT::ftInteger, 0, true);
  f.AddFieldDef("CODE", FT::ftInteger, 0, true);
  f.AddFieldDef("PCNAME", FT::ftString, 30);
  f.AddFieldDef("USERNAME", FT::ftString, 30);
  f.AddFieldDef("CS_KUBUN", FT::ftBoolean);
  f.AddFieldDef("CreateDate", FT::ftDate);
  f.AddFieldDef("LOGON_KUBUN", FT::ftBoolean);
  f.AddFieldDef("VERSION", FT::ftString, 12);
  f.AddFieldDef("VERUPFLG", FT::ftBoolean);
  t.IndexDefs().Clear();
  t.IndexDefs().AddIndexDef("", "VER;CODE", peldan::ixPrimary | peldan::ixUnique);
}

// The database component and the case and machine tables on one folder, with the case store.
struct TCaseTables {
  explicit TCaseTables(const std::string& folder) {
    database.SetDatabaseName("PELDANDatabase1");
    database.SetDirectory(folder);
    cases.SetDatabaseName("PELDANDatabase1");
    cases.SetTableName("SinseiT13");
    rows.SetDatabaseName("PELDANDatabase1");
    rows.SetTableName("SinseiT32");
    csconm.SetDatabaseName("PELDANDatabase1");
    csconm.SetTableName("CSConM");
  }
  void Create() {
    DefineSinseiT13(cases);
    DefineSinseiT32(rows);
    DefineCSConM(csconm);
    for (peldan::TPELDANTable* t : {&cases, &rows, &csconm})
      t->CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
  }
  peldan::TPELDANDatabase database{nullptr};
  peldan::TPELDANTable cases{nullptr};
  peldan::TPELDANTable rows{nullptr};
  peldan::TPELDANTable csconm{nullptr};
  TTableCaseStore store{database, cases, rows};
};

// A case with n rows; the texts and numbers tell cases and rows apart.
inline TStoredCase MakeCase(int32_t seq, int rows) {
  TStoredCase c;
  c.Header.Code = CaseCode;
  c.Header.Seq = seq;
  c.Header.Name = "債務者" + std::to_string(seq);
  c.Header.GyosyaName = "債権者" + std::to_string(seq);
  c.Header.Biko = "備考";
  c.Header.StartDay = 38800 + seq % 8;  // before the first row
  c.Header.KeisanKind = seq % 6;
  c.Header.Riritsu = 29.2;
  c.Header.KabaraiRiritsu = 5;
  c.Header.StartKari = 1000 * seq;
  c.Header.SyonitiUmu = seq % 2 == 0;
  c.Header.HikiRiritu = 500000;
  c.Header.SeisanKind = 1;
  c.Header.CheckBox = seq % 2;
  for (int i = 0; i < rows; ++i)
    c.Rows.push_back({i, 38808.0 + 30 * i, i == 0 ? 500000 : 0, i == 0 ? 0 : 20000 + seq, 29.2});
  return c;
}

class CaseTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peldan::InitComponentLayer();
    tables = std::make_unique<TCaseTables>(dir.Path());
    tables->Create();
  }
  void TearDown() override {
    tables.reset();
    peldan::ShutdownComponentLayer();
  }
  TTableCaseStore& Store() { return tables->store; }

  peldan::ostest::TTempDir dir;
  std::unique_ptr<TCaseTables> tables;
};

}  // namespace tessary::test
