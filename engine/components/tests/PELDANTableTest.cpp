#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/DataLink.h"
#include "engine/components/DataSource.h"
#include "engine/components/DateTimeField.h"
#include "engine/components/Field.h"
#include "engine/components/FloatField.h"
#include "engine/components/IntegerField.h"
#include "engine/components/MemoryStream.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/cursor/DataCursor.h"

namespace peldan {
namespace {

using FT = TFieldType;

// The application's four tables, defined field by field.
void DefineSinseiT13(TPELDANTable& T) {
  auto& F = T.FieldDefs();
  F.Clear();
  F.AddFieldDef("CODE", FT::ftSmallint, 0, true);
  F.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
  F.AddFieldDef("NAME", FT::ftString, 40);
  F.AddFieldDef("GYOSYA_NAME", FT::ftString, 40);
  F.AddFieldDef("BIKO", FT::ftString, 160);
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
  T.IndexDefs().Clear();
  T.IndexDefs().AddIndexDef("", "CODE;SEQ", ixPrimary | ixUnique);
}

void DefineSinseiT32(TPELDANTable& T) {
  auto& F = T.FieldDefs();
  F.Clear();
  F.AddFieldDef("CODE", FT::ftSmallint, 0, true);
  F.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
  F.AddFieldDef("SEQNO", FT::ftSmallint, 0, true);
  F.AddFieldDef("DATE", FT::ftDate);
  F.AddFieldDef("KARIIRE", FT::ftInteger);
  F.AddFieldDef("HENSAI", FT::ftInteger);
  F.AddFieldDef("RIRITSU", FT::ftFloat);
  T.IndexDefs().Clear();
  T.IndexDefs().AddIndexDef("", "CODE;SEQ;SEQNO", ixPrimary | ixUnique);
}

void DefineCSConM(TPELDANTable& T) {
  auto& F = T.FieldDefs();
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
  T.IndexDefs().Clear();
  T.IndexDefs().AddIndexDef("", "VER;CODE", ixPrimary | ixUnique);
}

void DefineOpcfg(TPELDANTable& T) {
  auto& F = T.FieldDefs();
  F.Clear();
  F.AddFieldDef("SAMAFLG", FT::ftSmallint);
  F.AddFieldDef("BARCODE", FT::ftBoolean);
  F.AddFieldDef("HENSAIHOUHOU_TAB", FT::ftInteger);
  F.AddFieldDef("PREF", FT::ftBoolean);
  F.AddFieldDef("PROXY_ADDRESS", FT::ftString, 60);
  F.AddFieldDef("PROXY_PORT", FT::ftSmallint);
  T.IndexDefs().Clear();
}

void CreateAsTheApplicationDoes(TPELDANTable& T) {
  T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
}

class PELDANTableTest : public ComponentLayerTest {
 protected:
  ostest::TTempDir Dir;

  void Bind(TPELDANTable& T, std::string_view Name) {
    T.SetDatabaseName(Dir.Path());
    T.SetTableName(Name);
  }

  // Cases 0-9 of CODE 9999; case n has n + 1 rows.
  void CreateAndFill() {
    TPELDANTable Cases(nullptr), Rows(nullptr);
    Bind(Cases, "SinseiT13.dat");
    Bind(Rows, "SinseiT32.dat");
    DefineSinseiT13(Cases);
    DefineSinseiT32(Rows);
    CreateAsTheApplicationDoes(Cases);
    CreateAsTheApplicationDoes(Rows);
    Cases.Open();
    Rows.Open();
    for (int Case = 0; Case < 10; ++Case) {
      Cases.Append();
      Cases.FieldByName("CODE")->SetAsInteger(9999);
      Cases.FieldByName("SEQ")->SetAsInteger(Case);
      Cases.FieldByName("NAME")->SetAsString("case " + std::to_string(Case));
      Cases.Post();
      // Rows go in backwards: the range must show them in SEQNO order.
      for (int Row = Case; Row >= 0; --Row) {
        Rows.Append();
        Rows.FieldByName("CODE")->SetAsInteger(9999);
        Rows.FieldByName("SEQ")->SetAsInteger(Case);
        Rows.FieldByName("SEQNO")->SetAsInteger(Row);
        Rows.FieldByName("KARIIRE")->SetAsInteger(Case * 100 + Row);
        Rows.Post();
      }
    }
  }
};

TEST_F(PELDANTableTest, TheFourApplicationTablesAreCreatedFromTheirDefinitions) {
  const struct {
    const char* Name;
    void (*Define)(TPELDANTable&);
    int Fields;
  } Tables[] = {{"SinseiT13", DefineSinseiT13, 16},
                {"SinseiT32", DefineSinseiT32, 7},
                {"CSConM", DefineCSConM, 9},
                {"Opcfg", DefineOpcfg, 6}};
  for (const auto& Each : Tables) {
    TPELDANTable T(nullptr);
    Bind(T, std::string(Each.Name) + ".dat");
    Each.Define(T);
    CreateAsTheApplicationDoes(T);
    const std::string Base = Dir.Path() + "/" + Each.Name;
    EXPECT_TRUE(std::filesystem::exists(Base + ".dat")) << Each.Name;
    EXPECT_TRUE(std::filesystem::exists(Base + ".idx")) << Each.Name;
    EXPECT_FALSE(std::filesystem::exists(Base + ".blb")) << Each.Name;
    EXPECT_TRUE(T.Exists());
    T.Open();
    EXPECT_EQ(T.FieldCount(), Each.Fields) << Each.Name;
    T.Close();
  }

  TPELDANTable Again(nullptr);
  Bind(Again, "SinseiT13.dat");
  DefineSinseiT13(Again);
  try {
    CreateAsTheApplicationDoes(Again);
    FAIL() << "a second creation must fail";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, 13060);
    EXPECT_NE(std::string(E.what()).find("The table 'SinseiT13' already exists"), std::string::npos)
        << E.what();
  }

  // A table created without index definitions reads back the built-in primary index.
  TPELDANTable Opcfg(nullptr);
  Bind(Opcfg, "Opcfg");
  Opcfg.IndexDefs().Update();
  ASSERT_EQ(Opcfg.IndexDefs().Count(), 1);
  EXPECT_EQ(Opcfg.IndexDefs().Items(0)->Name(), "");
  EXPECT_EQ(Opcfg.IndexDefs().Items(0)->Fields(), "RecordID");
  EXPECT_EQ(Opcfg.IndexDefs().Items(0)->DisplayName(), "<Primary>");
  EXPECT_EQ(Opcfg.DatabaseFlags(), 0) << "the temporary cursor's reason is given back";
}

TEST_F(PELDANTableTest, FindByKeyValuesSearchesTheWholeKeyOrItsFirstFields) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  int Scrolls = 0;
  T.AfterScroll = [&](TDataSet&) { ++Scrolls; };
  T.Open();
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(5)}));
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 5);
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "case 5");

  Scrolls = 0;
  EXPECT_FALSE(T.FindByKeyValues({TVariant(9999), TVariant(99)}));
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 5) << "the record stays";
  EXPECT_EQ(Scrolls, 0) << "no after-scroll when nothing was found";

  T.First();
  T.Last();
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999)}));
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 0) << "CODE alone finds the first of them";
  EXPECT_EQ(ErrorText([&] {
              T.FindByKeyValues({TVariant(1), TVariant(2), TVariant(3)});
            }),
            "Field index out of range");
}

// A search by whole numbers writes the key fields without their general write: the fields'
// events, range errors and the record found must come out as that write gives them.
TEST_F(PELDANTableTest, FindByKeyValuesKeepsTheKeyFieldEventsAndReadsTheRecordFound) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  TField* Code = T.FieldByName("CODE");
  TField* Seq = T.FieldByName("SEQ");
  std::vector<std::string> Seen;
  Code->OnValidate = [&](TField&) { Seen.push_back("validate CODE"); };
  Seq->OnChange = [&](TField& F) { Seen.push_back("change SEQ " + std::to_string(F.AsInteger())); };
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(int64_t(6))}));
  EXPECT_EQ(Seen, (std::vector<std::string>{"validate CODE", "change SEQ 6"}))
      << "the handlers run once each, in the key edit, with the key's value";
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "case 6");
  EXPECT_EQ(T.RecNo(), 7);
  const TBookmark Found = T.GetBookmark();
  T.First();
  T.GotoBookmark(Found);
  EXPECT_EQ(Seq->AsInteger(), 6) << "the bookmark taken with the record found leads back to it";

  Code->OnValidate = nullptr;
  Seq->OnChange = nullptr;
  EXPECT_EQ(ErrorText([&] {
              T.FindByKeyValues({TVariant(9999), TVariant(70000)});
            }),
            "値 70000 は項目 'SEQ' の範囲外です");
  EXPECT_EQ(Seq->AsInteger(), 6) << "a refused key leaves the record";
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(2)}));
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "case 2");

  // The found record's buffer is the ring's spare one: a search that finds nothing after it
  // leaves the record and the ring as they were.
  EXPECT_FALSE(T.FindByKeyValues({TVariant(9999), TVariant(50)}));
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "case 2");
  T.Next();
  EXPECT_EQ(Seq->AsInteger(), 3);
}

// A field write while inserting tells the data sources and marks the record modified, also
// when nothing listens.
TEST_F(PELDANTableTest, FieldWritesMarkTheRecordModifiedAndReachTheDataSources) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  T.Append();
  EXPECT_FALSE(T.Modified());
  T.FieldByName("CODE")->SetAsInteger(9999);
  EXPECT_TRUE(T.Modified()) << "without a data source";
  T.Cancel();

  struct TCounter : TDataLink {
    int Changes = 0;
    void DataEvent(TDataEvent Event, intptr_t Info) override {
      TDataLink::DataEvent(Event, Info);
      if (Event == TDataEvent::deFieldChange && Info) ++Changes;
    }
  } Link;
  TDataSource Source(nullptr);
  Source.SetDataSet(&T);
  Link.SetDataSource(&Source);
  T.Append();
  T.FieldByName("CODE")->SetAsInteger(9999);
  T.FieldByName("SEQ")->SetAsInteger(20);
  EXPECT_EQ(Link.Changes, 2);
  EXPECT_TRUE(T.Modified());
  T.Post();
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(20)}));
  EXPECT_EQ(Link.Changes, 2) << "a key edit tells the sources nothing";
  Link.SetDataSource(nullptr);
}

TEST_F(PELDANTableTest, TransfersRunOnAClosedTableThroughATemporaryCursor) {
  CreateAndFill();
  TPELDANTable Cases(nullptr);
  Bind(Cases, "SinseiT13");
  const std::string File = Dir.Path() + "/cases.txt";
  Cases.ExportTable(File, ',', true, nullptr, "yyyy/mm/dd", "hh:nn:ss", '.');
  TMemoryStream Saved;
  Cases.SaveToStream(Saved);
  EXPECT_GT(Saved.Size(), 0);
  EXPECT_EQ(Cases.DatabaseFlags(), 0) << "the temporary cursor's reason is given back";

  // Into an empty table of the same shape, once from the text and once from the stream.
  for (int Round = 0; Round < 2; ++Round) {
    TPELDANTable Copy(nullptr);
    Bind(Copy, Round == 0 ? "CopyText" : "CopyStream");
    DefineSinseiT13(Copy);
    CreateAsTheApplicationDoes(Copy);
    if (Round == 0)
      Copy.ImportTable(File, ',', true, nullptr, "yyyy/mm/dd", "hh:nn:ss", '.');
    else
      Copy.LoadFromStream(Saved);
    Copy.Open();
    EXPECT_EQ(Copy.RecordCount(), 10) << Round;
    ASSERT_TRUE(Copy.FindByKeyValues({TVariant(9999), TVariant(7)})) << Round;
    EXPECT_EQ(Copy.FieldByName("NAME")->AsString(), "case 7") << Round;
    Copy.Close();
  }

  // On the open table the transfer uses the table's own cursor.
  Cases.Open();
  Cases.ExportTable(File, ',', false, nullptr, "yyyy/mm/dd", "hh:nn:ss", '.');
  EXPECT_TRUE(Cases.Active());
  EXPECT_GT(std::filesystem::file_size(File), 0u);
}

TEST_F(PELDANTableTest, KeyRangeShowsOneCaseInRowOrderAndDeletesExactlyIt) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT32");
  T.Open();
  T.Last();
  T.SetKeyRange({TVariant(9999), TVariant(5)}, {TVariant(9999), TVariant(5)});
  EXPECT_EQ(T.RecordCount(), 6);
  EXPECT_EQ(T.FieldByName("SEQNO")->AsInteger(), 0) << "the range starts at its first row";
  for (int Row = 0; Row < 6; ++Row) {
    EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 5);
    EXPECT_EQ(T.FieldByName("SEQNO")->AsInteger(), Row);
    T.Next();
  }
  EXPECT_TRUE(T.Eof());

  // The same range again does not move.
  T.First();
  T.Next();
  T.SetKeyRange({TVariant(9999), TVariant(5)}, {TVariant(9999), TVariant(5)});
  EXPECT_EQ(T.FieldByName("SEQNO")->AsInteger(), 1);

  // One value on the two-field key: a whole case. A start alone is open at the end.
  T.SetKeyRange({TVariant(9999), TVariant(3)}, {TVariant(9999), TVariant(3)});
  EXPECT_EQ(T.RecordCount(), 4);
  // A new range that keeps one end of the old one still applies.
  T.SetKeyRange({TVariant(9999), TVariant(3)}, {TVariant(9999), TVariant(4)});
  EXPECT_EQ(T.RecordCount(), 4 + 5);
  T.SetKeyRange({TVariant(9999), TVariant(4)}, {TVariant(9999), TVariant(4)});
  EXPECT_EQ(T.RecordCount(), 5);
  T.EditRangeStart();
  T.FieldByName("CODE")->SetAsInteger(9999);
  T.FieldByName("SEQ")->SetAsInteger(8);
  T.Post();
  T.EditRangeEnd();
  T.Post();
  T.ApplyKeyRange();
  EXPECT_EQ(T.RecordCount(), 9 + 10);
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 8);

  T.SetKeyRange({TVariant(9999), TVariant(5)}, {TVariant(9999), TVariant(5)});
  T.First();
  while (!T.Eof()) T.Delete();
  T.ClearKeyRange();
  EXPECT_EQ(T.RecordCount(), 55 - 6);
  EXPECT_FALSE(T.FindByKeyValues({TVariant(9999), TVariant(5)}));
  EXPECT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(6)}));

  // Without a range nothing is resynchronised.
  int Changes = 0;
  TDataSource Source(nullptr);
  Source.SetDataSet(&T);
  Source.OnDataChange = [&](TDataSource&, TField*) { ++Changes; };
  T.ClearKeyRange();
  EXPECT_EQ(Changes, 0);
}

// A field reads the buffer its dataset's state gives: the record in browse, edit and insert,
// the key while a key is edited, the old values, nothing on an empty range or a closed table.
TEST_F(PELDANTableTest, AFieldReadsTheBufferOfTheState) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT32");
  T.Open();
  TField* Seq = T.FieldByName("SEQ");
  TField* Amount = T.FieldByName("KARIIRE");
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(4), TVariant(2)}));
  EXPECT_EQ(Amount->AsInteger(), 402);

  T.Edit();
  Amount->SetAsInteger(7);
  EXPECT_EQ(Amount->AsInteger(), 7);
  EXPECT_EQ(Amount->OldValue().AsInteger(), 402);
  T.Cancel();
  EXPECT_EQ(Amount->AsInteger(), 402);

  T.Insert();
  EXPECT_TRUE(Amount->IsNull()) << "a new record is blank";
  T.Cancel();
  EXPECT_EQ(Amount->AsInteger(), 402);

  T.EditRangeStart();
  EXPECT_TRUE(Seq->IsNull()) << "the key buffer, not the record";
  Seq->SetAsInteger(6);
  EXPECT_EQ(Seq->AsInteger(), 6);
  T.Cancel();
  EXPECT_EQ(Seq->AsInteger(), 4);

  // A lookup reads the record it found, outside the ring.
  EXPECT_EQ(T.Lookup("CODE;SEQ;SEQNO",
                     TVariant::FromArray({TVariant(9999), TVariant(7), TVariant(3)}), "KARIIRE")
                .AsInteger(),
            703);
  EXPECT_EQ(Amount->AsInteger(), 402) << "the active record stays";

  T.SetKeyRange({TVariant(9999), TVariant(50)}, {TVariant(9999), TVariant(60)});
  EXPECT_TRUE(T.IsEmpty());
  EXPECT_TRUE(Amount->IsNull());
  EXPECT_EQ(Amount->AsInteger(), 0);
  T.ClearKeyRange();
  T.Close();
  T.Open();
  T.Last();
  EXPECT_EQ(T.FieldByName("KARIIRE")->AsInteger(), 909);
}

TEST_F(PELDANTableTest, IndexDefinitionsNamesAndPathsAreChecked) {
  TPELDANTable T(nullptr);
  T.SetTableName("/data/x/SinseiT13.dat");
  EXPECT_EQ(T.DatabaseName(), "/data/x/");
  EXPECT_EQ(T.TableName(), "SinseiT13.dat");
  T.SetTableName("\\data\\y\\SinseiT32.dat");
  EXPECT_EQ(T.DatabaseName(), "/data/y/");
  EXPECT_EQ(T.TableName(), "SinseiT32.dat");

  TPELDANTable Empty(nullptr);
  Empty.SetDatabaseName("no such database");
  EXPECT_FALSE(Empty.Exists()) << "no name: the database is not opened";
  EXPECT_EQ(Empty.Database(), nullptr);

  // The primary index defined second is moved first; two primaries leave no file.
  TPELDANTable P(nullptr);
  Bind(P, "P");
  P.FieldDefs().AddFieldDef("A", FT::ftInteger, 0, true);
  P.FieldDefs().AddFieldDef("B", FT::ftString, 10);
  P.IndexDefs().AddIndexDef("ByB", "B");
  P.IndexDefs().AddIndexDef("", "A", ixPrimary | ixUnique);
  CreateAsTheApplicationDoes(P);
  EXPECT_EQ(P.IndexDefs().Items(0)->Fields(), "A");
  P.IndexDefs().SetUpdated(false);
  P.IndexDefs().Update();
  ASSERT_EQ(P.IndexDefs().Count(), 2);
  EXPECT_EQ(P.IndexDefs().Items(0)->Fields(), "A");
  EXPECT_EQ(P.IndexDefs().Items(1)->Name(), "ByB");

  TPELDANTable Two(nullptr);
  Bind(Two, "Two");
  Two.FieldDefs().AddFieldDef("A", FT::ftInteger);
  Two.IndexDefs().AddIndexDef("", "A", ixPrimary);
  Two.IndexDefs().AddIndexDef("Other", "A", ixPrimary);
  EXPECT_EQ(ErrorText([&] { CreateAsTheApplicationDoes(Two); }),
            "Only one primary index allowed per table");
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "/Two.dat"));
  for (int I = 0; I < 31; ++I) Two.IndexDefs().AddIndexDef("I" + std::to_string(I), "A");
  Two.IndexDefs().Delete(1);
  EXPECT_EQ(ErrorText([&] { CreateAsTheApplicationDoes(Two); }), "Too many index definitions");
  TPELDANTable Wide(nullptr);
  Bind(Wide, "Wide");
  for (int I = 0; I < 1025; ++I)
    Wide.FieldDefs().AddFieldDef("F" + std::to_string(I), FT::ftSmallint);
  EXPECT_EQ(ErrorText([&] { CreateAsTheApplicationDoes(Wide); }), "Too many field definitions");
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "/Wide.dat"));

  // Provider support: key fields and default order from the unique primary index; a command
  // text that is a path is refused.
  EXPECT_EQ(P.ProviderGetKeyFields(), "A");
  ASSERT_NE(P.ProviderGetDefaultOrder(), nullptr);
  EXPECT_EQ(P.ProviderGetDefaultOrder()->Fields(), "A");
  EXPECT_EQ(ErrorText([&] { P.ProviderSetCommandText("../../etc/passwd"); }),
            "Table name '../../etc/passwd' is not valid");
  EXPECT_EQ(P.TableName(), "P");

  // Index by fields: unknown fields are refused; a switch clears the range and changes the
  // bookmark size.
  P.Open();
  for (int I = 0; I < 5; ++I) {
    P.Append();
    P.FieldByName("A")->SetAsInteger(I);
    P.FieldByName("B")->SetAsString(std::string(1, char('e' - I)));
    P.Post();
  }
  EXPECT_EQ(ErrorText([&] { P.SetIndexFieldNames("X"); }),
            "項目 'X' のインデックスを持っていません");
  P.SetKeyRange({TVariant(1)}, {TVariant(2)});
  EXPECT_EQ(P.RecordCount(), 2);
  const int Before = P.BookmarkSize();
  P.SetIndexFieldNames("B");
  EXPECT_EQ(P.IndexName(), "");
  EXPECT_EQ(P.IndexFieldNames(), "B");
  EXPECT_FALSE(P.Cursor()->RangeActive);
  EXPECT_EQ(P.RecordCount(), 5);
  EXPECT_NE(P.BookmarkSize(), Before);
  P.First();
  EXPECT_EQ(P.FieldByName("B")->AsString(), "a");
  EXPECT_TRUE(P.IsIndexField(P.FieldByName("B")));
  EXPECT_FALSE(P.IsIndexField(P.FieldByName("A")));
}

// Provider parameters become both ends of a range on the current index: unnamed ones fill its
// key fields in order, named ones their fields; none clears the range.
TEST_F(PELDANTableTest, ProviderParamsAreAKeyRangeAndIndexDefsFollowTheTable) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT32");
  struct TCase {
    std::vector<std::pair<std::string, int>> Params;
    int Records;
    int Kariire;  // of the first record
    const char* Error;
  } Cases[] = {
      {{{"", 9999}, {"", 7}, {"", 2}}, 1, 702, ""},
      {{{"SEQNO", 0}, {"CODE", 9999}, {"SEQ", 9}}, 1, 900, ""},
      {{}, 55, 0, ""},
      {{{"NOSUCH", 1}}, 55, 0, "項目 'NOSUCH' が見つかりません"},
      {{{"", 9999}, {"", 7}, {"", 2}, {"", 1}}, 55, 0, "Field index out of range"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Params.size());
    TPELDANParams Params(nullptr);
    for (const auto& [Name, Value] : C.Params) {
      TPELDANParam* P = Params.AddParam();
      P->SetName(Name);
      P->SetAsInteger(Value);
    }
    EXPECT_EQ(ErrorText([&] { T.ProviderSetParams(Params); }), C.Error);
    EXPECT_TRUE(T.Active());
    EXPECT_EQ(T.RecordCount(), C.Records);
    if (C.Kariire) EXPECT_EQ(T.FieldByName("KARIIRE")->AsInteger(), C.Kariire);
  }

  // The index definitions read back from the table, of the wanted options.
  TPELDANTable P(nullptr);
  Bind(P, "P");
  P.FieldDefs().AddFieldDef("A", FT::ftInteger, 0, true);
  P.FieldDefs().AddFieldDef("B", FT::ftString, 10);
  P.IndexDefs().AddIndexDef("", "A", ixPrimary | ixUnique);
  P.IndexDefs().AddIndexDef("ByB", "B");
  CreateAsTheApplicationDoes(P);
  P.IndexDefs().Clear();
  P.IndexDefs().SetUpdated(false);
  const auto Unique = P.ProviderGetIndexDefs(ixUnique);
  ASSERT_EQ(Unique->Count(), 1);
  EXPECT_EQ(Unique->Items(0)->Fields(), "A");
  EXPECT_EQ(P.ProviderGetIndexDefs(0)->Count(), 2);

  // Another database or session: the definitions no longer mirror the table.
  T.Close();
  T.IndexDefs().Update();
  EXPECT_TRUE(T.IndexDefs().Updated());
  T.SetDatabaseName(Dir.Path() + "/");
  EXPECT_FALSE(T.IndexDefs().Updated());
  T.IndexDefs().Update();
  T.SetSessionName("Other");
  EXPECT_FALSE(T.IndexDefs().Updated());
}

TEST_F(PELDANTableTest, LocateAndLookup) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  std::string Many = "CODE";
  for (int I = 0; I < 128; ++I) Many += ";SEQ";
  EXPECT_EQ(ErrorText([&] { T.Locate(Many, TVariant(1), 0); }), "Too many fields for locate");
  EXPECT_EQ(ErrorText([&] { T.Locate("", TVariant(1), 0); }), "No fields specified for locate");

  ASSERT_TRUE(T.Locate("CODE;SEQ", TVariant::FromArray({TVariant(9999), TVariant(7)}), 0));
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "case 7");
  ASSERT_TRUE(T.Locate("NAME", TVariant("case 3"), 0)) << "a field no index leads";
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 3);

  TVariant Name = T.Lookup("CODE;SEQ", TVariant::FromArray({TVariant(9999), TVariant(2)}), "NAME");
  EXPECT_EQ(Name.AsString(), "case 2");
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 3) << "lookup does not move";
  EXPECT_TRUE(
      T.Lookup("CODE;SEQ", TVariant::FromArray({TVariant(1), TVariant(2)}), "NAME").IsEmpty());

  // A partial key on a string index finds by the first letters.
  TPELDANTable N(nullptr);
  Bind(N, "Names");
  N.FieldDefs().AddFieldDef("NAME", FT::ftString, 20);
  N.IndexDefs().AddIndexDef("", "NAME", ixPrimary | ixUnique);
  CreateAsTheApplicationDoes(N);
  N.Open();
  for (const char* S : {"abc", "tessary", "zeta"}) {
    N.Append();
    N.FieldByName("NAME")->SetAsString(S);
    N.Post();
  }
  N.First();
  EXPECT_FALSE(N.Locate("NAME", TVariant("tes"), 0));
  ASSERT_TRUE(N.Locate("NAME", TVariant("tes"), loPartialKey));
  EXPECT_EQ(N.FieldByName("NAME")->AsString(), "tessary");
}

// The SEQ values of the records the table shows, first to last.
std::vector<int> ShownSeqs(TPELDANTable& T) {
  std::vector<int> Seqs;
  for (T.First(); !T.Eof(); T.Next()) Seqs.push_back(T.FieldByName("SEQ")->AsInteger());
  return Seqs;
}

// The engine code a call raises; 0 when it raises none.
int EngineCode(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

TEST_F(PELDANTableTest, FilterAppliesOnlyWhileFilteredAndCountsFollowTheEngineSetting) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  ASSERT_TRUE(T.Locate("SEQ", TVariant(5), 0));
  T.SetFilterText("SEQ >= 6");
  EXPECT_EQ(T.Filter(), "SEQ >= 6");
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 5) << "stored only: no move";
  EXPECT_EQ(T.RecordCount(), 10);

  T.SetFiltered(true);
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 6) << "applied and moved first";
  EXPECT_EQ(T.RecordCount(), 4);
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{6, 7, 8, 9}));
  Engine().FilterRecordCounts = false;
  EXPECT_EQ(T.RecordCount(), 10) << "the table's total";
  Engine().FilterRecordCounts = true;

  // Changing the text while filtered replaces the filter; a bad one raises and keeps it.
  T.SetFilterText("SEQ < 2");
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{0, 1}));
  EXPECT_EQ(EngineCode([&] { T.SetFilterText("SEQ <"); }), PELDAN_INVALIDFILTER);
  EXPECT_EQ(T.Filter(), "SEQ < 2");
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{0, 1}));
  T.SetFilterOptions(foCaseInsensitive);
  T.SetFilterText("NAME = 'CASE 3'");
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{3}));

  T.SetFiltered(false);
  EXPECT_EQ(T.RecordCount(), 10);
  EXPECT_EQ(ShownSeqs(T).size(), 10u);
  // Reopening a filtered table applies its filter again.
  T.SetFiltered(true);
  T.Close();
  T.Open();
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{3}));
}

// A filter compares a BCD field with a decimal literal as the decimal the literal is stored
// as: the stored 0.01 is 0.01, on a scan and through an index of the field.
TEST_F(PELDANTableTest, AFilterMeetsABcdFieldWithItsDecimalLiterals) {
  const struct {
    const char* Filter;
    std::vector<int> Seqs;
  } Cases[] = {
      {"AMT = 0.01", {0}},
      {"AMT <> 0.1", {0, 2, 3, 4}},
      {"AMT >= 0.1", {1, 2, 4}},
      {"AMT <= 99.99", {0, 1, 2, 3, 4}},
      {"AMT < -0.01", {}},
      {"AMT IN (0.01, 0.1)", {0, 1}},
      {"AMT BETWEEN 0.01 AND 0.1", {0, 1}},
      {"AMT BETWEEN -0.01 AND 1.5", {0, 1, 3, 4}},
  };
  for (const bool Indexed : {false, true}) {
    TPELDANTable T(nullptr);
    Bind(T, Indexed ? "AmountsByAmt.dat" : "Amounts.dat");
    T.FieldDefs().Clear();
    T.FieldDefs().AddFieldDef("SEQ", FT::ftSmallint, 0, true);
    T.FieldDefs().AddFieldDef("AMT", FT::ftBCD, 2);
    T.IndexDefs().Clear();
    T.IndexDefs().AddIndexDef("", "SEQ", ixPrimary | ixUnique);
    if (Indexed) T.IndexDefs().AddIndexDef("ByAmt", "AMT");
    CreateAsTheApplicationDoes(T);
    T.Open();
    const double Amounts[] = {0.01, 0.1, 99.99, -0.01, 1.5};
    for (int Seq = 0; Seq < 5; ++Seq) {
      T.Append();
      T.FieldByName("SEQ")->SetAsInteger(Seq);
      T.FieldByName("AMT")->SetAsFloat(Amounts[Seq]);
      T.Post();
    }
    for (const auto& C : Cases) {
      T.SetFilterText(C.Filter);
      T.SetFiltered(true);
      EXPECT_EQ(ShownSeqs(T), C.Seqs) << C.Filter << (Indexed ? " (indexed)" : "");
    }
  }
}

// A trailing "*" in a filter's text compares only what comes before it, unless the dataset's
// options ask for whole values: then it is a character like any other.
TEST_F(PELDANTableTest, NoPartialCompareTakesTheStarAsItIs) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  for (const auto& [Seq, Name] : {std::pair{1, "ab*"}, std::pair{2, "abc"}}) {
    ASSERT_TRUE(T.Locate("SEQ", TVariant(Seq), 0));
    T.Edit();
    T.FieldByName("NAME")->SetAsString(Name);
    T.Post();
  }
  T.SetFilterText("NAME = 'ab*'");
  T.SetFiltered(true);
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{1, 2}));
  T.SetFilterOptions(foNoPartialCompare);
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{1}));
  T.SetFilterOptions(0);
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{1, 2}));
}

TEST_F(PELDANTableTest, FindOperationsUseTheFilterAndLeaveAllRecordsVisible) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  T.SetFilterText("SEQ > 6");
  int Scrolls = 0;
  T.AfterScroll = [&](TDataSet&) { ++Scrolls; };
  struct Step {
    const char* Name;
    std::function<bool()> Find;
    bool Found;
    int Seq;
  };
  const Step Steps[] = {
      {"first", [&] { return T.FindFirst(); }, true, 7},
      {"next", [&] { return T.FindNext(); }, true, 8},
      {"last", [&] { return T.FindLast(); }, true, 9},
      {"next past the end", [&] { return T.FindNext(); }, false, 9},
      {"prior", [&] { return T.FindPrior(); }, true, 8},
  };
  for (const Step& S : Steps) {
    SCOPED_TRACE(S.Name);
    EXPECT_EQ(S.Find(), S.Found);
    EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), S.Seq);
    EXPECT_FALSE(T.FindMode());
    EXPECT_EQ(T.RecordCount(), 10) << "all records stay visible";
  }
  EXPECT_EQ(Scrolls, 4) << "after-scroll only when found";
  T.Next();
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 9);
  T.SetFilterText("SEQ > 100");
  EXPECT_FALSE(T.FindFirst());
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 9);
}

TEST_F(PELDANTableTest, OnFilterRecordHidesRecordsAndSurvivesASavedFilterState) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  const auto Odd = [](TDataSet& D, bool& Accept) {
    Accept = D.FieldByName("SEQ")->AsInteger() % 2 == 1;
  };
  T.SetOnFilterRecord(Odd);
  EXPECT_EQ(T.RecordCount(), 10) << "stored only while not filtered";
  T.SetFiltered(true);
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{1, 3, 5, 7, 9}));
  T.SetFilterText("SEQ > 4");
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{5, 7, 9}));

  // A handler that raises leaves the record's answer as it was: the record stays.
  TPELDANTable U(nullptr);
  Bind(U, "SinseiT13");
  U.Open();
  U.SetFiltered(true);
  U.SetOnFilterRecord([](TDataSet& D, bool& Accept) {
    if (D.FieldByName("SEQ")->AsInteger() == 0) throw std::runtime_error("handler failed");
    Accept = false;
  });
  EXPECT_EQ(ShownSeqs(U), (std::vector<int>{0}));
  U.SetOnFilterRecord(nullptr);
  EXPECT_EQ(ShownSeqs(U).size(), 10u);

  T.SaveFilterState();
  EXPECT_FALSE(T.Filtered());
  EXPECT_EQ(T.Filter(), "");
  T.RestoreFilterState();
  EXPECT_TRUE(T.Filtered());
  EXPECT_EQ(T.Filter(), "SEQ > 4");
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{5, 7, 9})) << "the handler comes back too";
  // Saved across a close and open, the filters are made again and can be changed.
  T.SaveFilterState();
  T.Close();
  T.Open();
  T.RestoreFilterState();
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{5, 7, 9}));
  T.SetFilterText("SEQ > 6");
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{7, 9}));

  T.ClearAllFilters();
  EXPECT_FALSE(T.Filtered());
  EXPECT_EQ(ShownSeqs(T).size(), 10u);
}

TEST_F(PELDANTableTest, FilterIdsAreRefusedUnlessTheyAreThisCursorsFilters) {
  CreateAndFill();
  TPELDANTable T(nullptr), Other(nullptr);
  Bind(T, "SinseiT13");
  Bind(Other, "SinseiT13");
  T.Open();
  Other.Open();
  const uint32_t Mine = T.AddExpressionFilter("SEQ = 2", 0);
  const uint32_t Theirs = Other.AddExpressionFilter("SEQ = 3", 0);
  ASSERT_NE(Mine, 0u);
  ASSERT_NE(Theirs, Mine);
  for (uint32_t Id : {Theirs, Mine + 1000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Id);
    EXPECT_EQ(EngineCode([&] { T.ActivateFilter(Id); }), PELDAN_NOSUCHFILTER);
    EXPECT_EQ(EngineCode([&] { T.DeactivateFilter(Id); }), PELDAN_NOSUCHFILTER);
    EXPECT_EQ(EngineCode([&] { T.DropFilter(Id); }), PELDAN_NOSUCHFILTER);
  }
  T.ActivateFilter(Mine);
  EXPECT_EQ(ShownSeqs(T), (std::vector<int>{2}));
  EXPECT_EQ(ShownSeqs(Other).size(), 10u);
  T.DropFilter(Mine);
  EXPECT_EQ(ShownSeqs(T).size(), 10u);
  EXPECT_EQ(EngineCode([&] { T.DropFilter(Mine); }), PELDAN_NOSUCHFILTER) << "dropped once";
}

TEST_F(PELDANTableTest, DetailFollowsItsMasterAndNewRowsTakeItsKey) {
  CreateAndFill();
  TPELDANTable Cases(nullptr), Rows(nullptr);
  Bind(Cases, "SinseiT13");
  Bind(Rows, "SinseiT32");
  TDataSource Source(nullptr);
  Source.SetDataSet(&Cases);
  Cases.Open();
  Rows.SetMasterSource(&Source);
  Rows.SetMasterFields("CODE;SEQ");
  Rows.Open();
  EXPECT_EQ(Rows.RecordCount(), 1) << "case 0 has one row";
  ASSERT_TRUE(Cases.FindByKeyValues({TVariant(9999), TVariant(4)}));
  EXPECT_EQ(Rows.RecordCount(), 5);
  EXPECT_EQ(Rows.FieldByName("SEQ")->AsInteger(), 4);
  Cases.Next();
  EXPECT_EQ(Rows.RecordCount(), 6);
  EXPECT_EQ(Rows.FieldByName("SEQ")->AsInteger(), 5);

  Rows.Append();
  EXPECT_EQ(Rows.FieldByName("CODE")->AsInteger(), 9999);
  EXPECT_EQ(Rows.FieldByName("SEQ")->AsInteger(), 5);
  Rows.FieldByName("SEQNO")->SetAsInteger(6);
  Rows.Post();
  EXPECT_EQ(Rows.RecordCount(), 7);

  std::vector<TField*> Master, Detail;
  Rows.GetDetailLinkFields(Master, Detail);
  ASSERT_EQ(Master.size(), 2u);
  ASSERT_EQ(Detail.size(), 3u);
  EXPECT_EQ(Detail[2]->FieldName(), "SEQNO");

  EXPECT_EQ(ErrorText([&] {
              Cases.SetMasterSource([&] {
                static TDataSource Back(nullptr);
                Back.SetDataSet(&Rows);
                return &Back;
              }());
            }),
            "Circular data links are not allowed");
  Rows.Close();
}

TEST_F(PELDANTableTest, ASecondProcessReadsTheRowsAndMeetsTheEditLock) {
  CreateAndFill();
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    // The child opens its own tables after the parent's are closed.
    int Result = 0;
    try {
      ShutdownComponentLayer();
      InitComponentLayer();
      TPELDANTable Rows(nullptr);
      Rows.SetDatabaseName(Dir.Path());
      Rows.SetTableName("SinseiT32");
      Rows.Open();
      Rows.SetKeyRange({TVariant(9999), TVariant(9)}, {TVariant(9999), TVariant(9)});
      Result = Rows.RecordCount() == 10 && Rows.FieldByName("KARIIRE")->AsInteger() == 900 ? 1 : 2;
      WriteInt(ToParent[1], Result);
      ReadInt(ToChild[0]);  // the parent holds the edit lock now
      try {
        Rows.Edit();
        Result = 3;
      } catch (const EPELDANEngineError& E) {
        Result = E.ErrorCode;
      }
      Rows.Close();
    } catch (...) {
      Result = 4;
    }
    WriteInt(ToParent[1], Result);
    _exit(0);
  }
  EXPECT_EQ(ReadInt(ToParent[0]), 1) << "the second process reads the same rows";
  TPELDANTable Rows(nullptr);
  Bind(Rows, "SinseiT32");
  Rows.Open();
  ASSERT_TRUE(Rows.FindByKeyValues({TVariant(9999), TVariant(9), TVariant(0)}));
  Rows.Edit();
  WriteInt(ToChild[1], 1);
  EXPECT_EQ(ReadInt(ToParent[0]), 10258);
  Rows.Cancel();
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // The cancel gave the record lock back: another table of this process edits the row.
  TPELDANTable Other(nullptr);
  Bind(Other, "SinseiT32");
  Other.Open();
  ASSERT_TRUE(Other.FindByKeyValues({TVariant(9999), TVariant(9), TVariant(0)}));
  EXPECT_EQ(ErrorText([&] { Other.Edit(); }), "");
  Other.Cancel();
}

// After a posted new record the table stands on it; whatever comes next starts from there.
// Field reads and the writes of fixed-size values go to the record bytes by the layout taken at
// open: each type's bytes must be what the cursor itself reads, null included, with the same
// events and refusals as the cursor's own write path, before and after an index change.
TEST_F(PELDANTableTest, FieldValuesOfEachTypeAreTheCursorsBytes) {
  TPELDANTable T(nullptr);
  Bind(T, "Types.dat");
  auto& F = T.FieldDefs();
  F.AddFieldDef("SI", FT::ftSmallint, 0, true);
  F.AddFieldDef("W", FT::ftWord);
  F.AddFieldDef("I", FT::ftInteger);
  F.AddFieldDef("L", FT::ftLargeint);
  F.AddFieldDef("NAME", FT::ftString, 10);
  F.AddFieldDef("FL", FT::ftFloat);
  F.AddFieldDef("CU", FT::ftCurrency);
  F.AddFieldDef("B", FT::ftBoolean);
  F.AddFieldDef("D", FT::ftDate);
  F.AddFieldDef("T", FT::ftTime);
  F.AddFieldDef("DT", FT::ftDateTime);
  T.IndexDefs().AddIndexDef("", "SI", ixPrimary | ixUnique);
  T.IndexDefs().AddIndexDef("ByI", "I", 0);
  CreateAsTheApplicationDoes(T);
  T.Open();
  int Changes = 0, Validations = 0;
  for (int I = 0; I < T.FieldCount(); ++I) {
    T.Fields()[I]->OnChange = [&](TField&) { ++Changes; };
    T.Fields()[I]->OnValidate = [&](TField&) { ++Validations; };
  }
  auto Fill = [&](int Key, int Scale) {
    T.Append();
    T.FieldByName("SI")->SetAsInteger(Key);
    T.FieldByName("W")->SetAsInteger(60000 + Scale);
    T.FieldByName("I")->SetAsInteger(-123456 * Scale);
    T.FieldByName("L")->SetAsLargeInt(int64_t(1) << (40 + Scale));
    T.FieldByName("NAME")->SetAsString("n" + std::to_string(Scale));
    T.FieldByName("FL")->SetAsFloat(2.5 * Scale);
    T.FieldByName("CU")->SetAsCurrency(123456 * Scale);
    T.FieldByName("B")->SetAsBoolean(Scale % 2 == 1);
    T.FieldByName("D")->SetAsDateTime(45000 + Scale);
    T.FieldByName("T")->SetAsDateTime(0.25 * Scale);
    T.FieldByName("DT")->SetAsDateTime(45000.5 + Scale);
  };
  Fill(1, 1);
  EXPECT_EQ(Changes, 11);
  EXPECT_EQ(Validations, 11);
  T.Post();
  // A second record whose values are cleared again: null in the record, zeros in the bytes.
  Fill(2, 2);
  for (const char* Name : {"W", "I", "L", "NAME", "FL", "CU", "B", "D", "T", "DT"})
    T.FieldByName(Name)->Clear();
  T.Post();
  // Writes a read-only field refuses, while editing and inserting; a key edit takes it.
  T.FieldByName("I")->ReadOnly = true;
  T.Edit();
  try {
    T.FieldByName("I")->SetAsInteger(5);
    FAIL() << "a read-only field took a value";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string(E.what()).find("Field 'I' cannot be modified"), std::string::npos);
  }
  T.Cancel();
  T.FieldByName("I")->ReadOnly = false;
  // A required field left null stops the post; the new record stays to be completed.
  T.Append();
  try {
    T.Post();
    FAIL() << "a record without its required key was posted";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string(E.what()).find("項目 'SI' には値が必要です"), std::string::npos);
  }
  EXPECT_EQ(T.State(), TDataSetState::dsInsert);
  T.Cancel();

  auto Check = [&](int Key, int Scale, bool Null) {
    SCOPED_TRACE(Key);
    ASSERT_TRUE(T.FindByKeyValues({TVariant(Key)}));
    TDataCursor& C = *T.Cursor();
    std::vector<uint8_t> Record(C.GetRecordSize());
    ASSERT_EQ(C.GetCurrentRecord(Record.data()), 0);
    for (int I = 0; I < T.FieldCount(); ++I) {
      TField* Field = T.Fields()[I];
      SCOPED_TRACE(Field->FieldName());
      uint8_t Stored[64] = {}, Read[64] = {};
      bool IsNull = false;
      C.GetField(uint32_t(Field->FieldNo()), Record.data(), IsNull, Stored);
      EXPECT_EQ(Field->GetData(Read), !IsNull);
      EXPECT_EQ(std::memcmp(Stored, Read, sizeof Stored), 0);
      EXPECT_EQ(IsNull, Null && Field->FieldName() != "SI");
    }
    if (Null) return;
    EXPECT_EQ(T.FieldByName("W")->AsInteger(), 60000 + Scale);
    EXPECT_EQ(T.FieldByName("I")->AsInteger(), -123456 * Scale);
    EXPECT_EQ(T.FieldByName("L")->AsLargeInt(), int64_t(1) << (40 + Scale));
    EXPECT_EQ(T.FieldByName("NAME")->AsString(), "n" + std::to_string(Scale));
    EXPECT_EQ(T.FieldByName("FL")->AsFloat(), 2.5 * Scale);
    EXPECT_EQ(T.FieldByName("CU")->AsCurrency(), 123456 * Scale);
    EXPECT_EQ(T.FieldByName("B")->AsBoolean(), Scale % 2 == 1);
    EXPECT_EQ(T.FieldByName("D")->AsDateTime(), 45000 + Scale);
    EXPECT_EQ(T.FieldByName("T")->AsDateTime(), 0.25 * Scale);
    EXPECT_EQ(T.FieldByName("DT")->AsDateTime(), 45000.5 + Scale);
  };
  Check(1, 1, false);
  Check(2, 2, true);
  // Another index: the layout is taken again, the values read the same.
  T.SetIndexName("ByI");
  T.First();
  EXPECT_TRUE(T.FieldByName("I")->IsNull());
  T.Next();
  EXPECT_EQ(T.FieldByName("SI")->AsInteger(), 1);
  EXPECT_EQ(T.FieldByName("I")->AsInteger(), -123456);
  EXPECT_EQ(T.FieldByName("DT")->AsDateTime(), 45001.5);
  // Every field of a non-unique index given: the record is found whatever its record ID.
  T.First();
  ASSERT_TRUE(T.FindByKeyValues({TVariant(-123456)}));
  EXPECT_EQ(T.FieldByName("SI")->AsInteger(), 1);
  T.First();
  ASSERT_TRUE(T.Locate("I", TVariant(-123456), 0));
  EXPECT_EQ(T.FieldByName("SI")->AsInteger(), 1);
  T.SetIndexName("");
  Check(1, 1, false);

  // Without handlers and listeners the library's fields store their values themselves: the
  // same bytes, the same modified mark and the same refusals, inserting and editing.
  for (int I = 0; I < T.FieldCount(); ++I) {
    T.Fields()[I]->OnChange = nullptr;
    T.Fields()[I]->OnValidate = nullptr;
  }
  Fill(3, 3);
  EXPECT_TRUE(T.Modified());
  T.Post();
  Check(3, 3, false);
  T.Edit();
  EXPECT_FALSE(T.Modified());
  T.FieldByName("I")->SetAsInteger(7);
  T.FieldByName("FL")->SetAsFloat(0.5);
  T.FieldByName("D")->SetAsDateTime(45100);
  EXPECT_TRUE(T.Modified());
  EXPECT_EQ(ErrorText([&] { T.FieldByName("SI")->SetAsInteger(70000); }),
            "値 70000 は項目 'SI' の範囲外です");
  EXPECT_EQ(ErrorText([&] { T.FieldByName("W")->SetAsInteger(-1); }),
            "値 -1 は項目 'W' の範囲外です");
  T.FieldByName("I")->ReadOnly = true;
  EXPECT_NE(ErrorText([&] { T.FieldByName("I")->SetAsInteger(8); }).find("cannot be modified"),
            std::string::npos);
  T.FieldByName("I")->ReadOnly = false;
  T.Post();
  ASSERT_TRUE(T.FindByKeyValues({TVariant(3)}));
  EXPECT_EQ(T.FieldByName("I")->AsInteger(), 7);
  EXPECT_EQ(T.FieldByName("FL")->AsFloat(), 0.5);
  EXPECT_EQ(T.FieldByName("D")->AsDateTime(), 45100);
  EXPECT_EQ(T.FieldByName("W")->AsInteger(), 60003);
}

TEST_F(PELDANTableTest, APostedRecordIsWhereTheNextOperationStarts) {
  CreateAndFill();
  struct TCase {
    const char* Name;
    std::function<void(TPELDANTable&)> Then;
    int Seq;
    int Count;
  };
  auto Post = [](TPELDANTable& T, int Seq) {
    T.Append();
    T.FieldByName("CODE")->SetAsInteger(9999);
    T.FieldByName("SEQ")->SetAsInteger(Seq);
    T.FieldByName("NAME")->SetAsString("again " + std::to_string(Seq));
    T.Post();
  };
  const TCase Cases[] = {
      {"nothing", [](TPELDANTable&) {}, 4, 10},
      {"next", [](TPELDANTable& T) { T.Next(); }, 5, 10},
      {"prior", [](TPELDANTable& T) { T.Prior(); }, 3, 10},
      {"bookmark",
       [](TPELDANTable& T) {
         const TBookmark B = T.GetBookmark();
         T.Last();
         T.GotoBookmark(B);
       },
       4, 10},
      {"refresh", [](TPELDANTable& T) { T.Refresh(); }, 4, 10},
      {"locate",
       [](TPELDANTable& T) {
         ASSERT_TRUE(T.Locate("CODE;SEQ", TVariant::FromArray({TVariant(9999), TVariant(7)}), 0));
       },
       7, 10},
      {"another post",
       [&](TPELDANTable& T) {
         Post(T, 11);
         T.Prior();
       },
       9, 11},
      {"delete", [](TPELDANTable& T) { T.Delete(); }, 5, 9},
      {"edit",
       [](TPELDANTable& T) {
         T.Edit();
         T.FieldByName("NAME")->SetAsString("edited");
         T.Post();
         EXPECT_EQ(T.FieldByName("NAME")->AsString(), "edited");
       },
       4, 10},
  };
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.Open();
  // The post may leave the cursor elsewhere until the next operation: that operation is run
  // once after a read of RecNo has placed it and once straight after the post.
  for (const bool RecNoFirst : {true, false})
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (RecNoFirst ? "" : ", RecNo not read first"));
      // Case 4 taken out and posted again: its key lands between others.
      if (T.Locate("CODE;SEQ", TVariant::FromArray({TVariant(9999), TVariant(4)}), 0)) T.Delete();
      if (T.Locate("CODE;SEQ", TVariant::FromArray({TVariant(9999), TVariant(11)}), 0)) T.Delete();
      Post(T, 4);
      ASSERT_EQ(T.State(), TDataSetState::dsBrowse);
      ASSERT_EQ(T.FieldByName("SEQ")->AsInteger(), 4);
      ASSERT_EQ(T.FieldByName("NAME")->AsString(), "again 4");
      if (RecNoFirst) ASSERT_EQ(T.RecNo(), 5);
      C.Then(T);
      if (HasFatalFailure()) return;
      EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), C.Seq);
      EXPECT_EQ(T.RecordCount(), C.Count);
      // Cases 0 to 9 (and 11) in key order: case 4 is missing only after the delete.
      EXPECT_EQ(T.RecNo(), C.Count == 9 ? C.Seq : C.Seq + 1);
      // The ring and the cursor agree: one step on and back lands here again.
      if (!T.Eof()) {
        T.Next();
        T.Prior();
        if (!T.Bof()) EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), C.Seq);
      }
    }
}

// A calculated field that reads RecNo while the posted record is fetched, before the cursor
// stands on it, sees the number the record has in the index.
TEST_F(PELDANTableTest, RecNoReadWhileAPostedRecordIsCalculatedIsItsPlace) {
  CreateAndFill();
  TPELDANTable T(nullptr);
  Bind(T, "SinseiT13");
  T.FieldDefs().Update();
  T.CreateFields();
  auto* Number = new TIntegerField(&T);
  Number->SetFieldName("NUMBER");
  Number->SetFieldKind(TFieldKind::fkCalculated);
  Number->SetDataSet(&T);
  T.OnCalcFields = [](TDataSet& D) { D.FieldByName("NUMBER")->SetAsInteger(D.RecNo()); };
  T.Open();
  ASSERT_TRUE(T.Locate("CODE;SEQ", TVariant::FromArray({TVariant(9999), TVariant(4)}), 0));
  T.Delete();
  T.Append();
  T.FieldByName("CODE")->SetAsInteger(9999);
  T.FieldByName("SEQ")->SetAsInteger(4);
  T.Post();
  EXPECT_EQ(Number->AsInteger(), 5);
  EXPECT_EQ(T.RecNo(), 5);
  T.Next();
  EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), 5);
  EXPECT_EQ(Number->AsInteger(), 6);
  // A search's record takes its number when asked, in the calculation as after it.
  ASSERT_TRUE(T.FindByKeyValues({TVariant(9999), TVariant(7)}));
  EXPECT_EQ(Number->AsInteger(), 8);
  EXPECT_EQ(T.RecNo(), 8);
  T.Prior();
  EXPECT_EQ(T.RecNo(), 7);
}

// Stepping takes a record's number only when RecNo asks for it: forward and back, in the whole
// table and in a key range, each record still reads its place, also once stepped past.
TEST_F(PELDANTableTest, RecNoReadsEachSteppedRecordsPlace) {
  CreateAndFill();
  const struct {
    const char* Name;
    int FirstSeq, LastSeq;
    std::function<void(TPELDANTable&)> Restrict;
  } Views[] = {
      {"whole table", 0, 9, [](TPELDANTable&) {}},
      {"key range", 3, 6,
       [](TPELDANTable& T) {
         T.SetKeyRange({TVariant(9999), TVariant(3)}, {TVariant(9999), TVariant(6)});
       }},
  };
  for (const auto& V : Views) {
    SCOPED_TRACE(V.Name);
    TPELDANTable T(nullptr);
    Bind(T, "SinseiT13");
    T.Open();
    V.Restrict(T);
    // Every second record's number is asked for on it; the end records' only after the step
    // past them, when the cursor stands beyond them and the ring must place it back.
    int Seq = V.FirstSeq;
    for (T.First(); !T.Eof(); T.Next(), ++Seq) {
      EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), Seq);
      if ((V.LastSeq - Seq) % 2 == 1) EXPECT_EQ(T.RecNo(), Seq - V.FirstSeq + 1);
    }
    EXPECT_EQ(Seq, V.LastSeq + 1);
    EXPECT_EQ(T.RecNo(), V.LastSeq - V.FirstSeq + 1);
    for (T.Last(), Seq = V.LastSeq; !T.Bof(); T.Prior(), --Seq)
      if ((Seq - V.FirstSeq) % 2 == 1) EXPECT_EQ(T.RecNo(), Seq - V.FirstSeq + 1);
    EXPECT_EQ(Seq, V.FirstSeq - 1);
    EXPECT_EQ(T.RecNo(), 1);
  }
}

// Whole numbers and doubles read straight from the record must read as their classes read
// them: the sign of each width, null as 0, and a subclass's own read kept.
TEST_F(PELDANTableTest, NumberFieldsReadTheirValuesAsTheirClassesDo) {
  TPELDANTable T(nullptr);
  Bind(T, "Numbers.dat");
  auto& Defs = T.FieldDefs();
  Defs.AddFieldDef("SI", FT::ftSmallint, 0, true);
  Defs.AddFieldDef("N", FT::ftSmallint);
  Defs.AddFieldDef("W", FT::ftWord);
  Defs.AddFieldDef("I", FT::ftInteger);
  Defs.AddFieldDef("FL", FT::ftFloat);
  Defs.AddFieldDef("CU", FT::ftCurrency);
  Defs.AddFieldDef("D", FT::ftDate);
  T.IndexDefs().AddIndexDef("", "SI", ixPrimary | ixUnique);
  CreateAsTheApplicationDoes(T);
  struct TTenfold : TSmallintField {
    using TSmallintField::TSmallintField;

   protected:
    int32_t GetAsInteger() const override { return 10 * TSmallintField::GetAsInteger(); }
  };
  auto Add = [&](TField* F, const char* Name) {
    F->SetFieldName(Name);
    F->SetDataSet(&T);
    return F;
  };
  TField* Si = Add(new TSmallintField(&T), "SI");
  TField* N = Add(new TTenfold(&T), "N");
  TField* W = Add(new TWordField(&T), "W");
  TField* I = Add(new TIntegerField(&T), "I");
  TField* Fl = Add(new TFloatField(&T), "FL");
  TField* Cu = Add(new TCurrencyField(&T), "CU");
  TField* Day = Add(new TDateField(&T), "D");
  T.Open();
  T.Append();
  Si->SetAsInteger(-3);
  N->SetAsInteger(-5);
  W->SetAsInteger(65535);
  I->SetAsInteger(INT32_MIN);
  Fl->SetAsFloat(-0.5);
  Cu->SetAsCurrency(12345);
  Day->SetAsDateTime(-693593);
  T.Post();
  T.Append();
  Si->SetAsInteger(2);
  T.Post();

  for (bool Found : {false, true}) {
    SCOPED_TRACE(Found ? "found" : "walked");
    if (Found)
      ASSERT_TRUE(T.FindByKeyValues({TVariant(-3)}));
    else
      T.First();
    EXPECT_EQ(Si->AsInteger(), -3);
    EXPECT_EQ(N->AsInteger(), -50) << "the subclass's read";
    EXPECT_EQ(W->AsInteger(), 65535);
    EXPECT_EQ(I->AsInteger(), INT32_MIN);
    EXPECT_EQ(Fl->AsFloat(), -0.5);
    EXPECT_EQ(Cu->AsFloat(), 1.2345);
    EXPECT_EQ(Day->AsDateTime(), -693593) << "0001-01-01";
    EXPECT_EQ(Day->AsFloat(), -693593);
    EXPECT_ANY_THROW(Day->AsInteger()) << "a date is no whole number";
    if (Found)
      ASSERT_TRUE(T.FindByKeyValues({TVariant(2)}));
    else
      T.Next();
    EXPECT_EQ(Si->AsInteger(), 2);
    for (TField* F : {N, W, I, Fl, Cu}) {
      EXPECT_TRUE(F->IsNull()) << F->FieldName();
      EXPECT_EQ(F->AsInteger(), 0) << F->FieldName();
      EXPECT_EQ(F->AsFloat(), 0) << F->FieldName();
    }
    EXPECT_TRUE(Day->IsNull());
    EXPECT_EQ(Day->AsDateTime(), 0);
  }
  // In a key edit the fields read the key buffer.
  T.EditRangeStart();
  Si->SetAsInteger(-7);
  EXPECT_EQ(Si->AsInteger(), -7);
  EXPECT_EQ(I->AsInteger(), 0);
  T.Cancel();
  EXPECT_EQ(Si->AsInteger(), 2);
}

}  // namespace
}  // namespace peldan
