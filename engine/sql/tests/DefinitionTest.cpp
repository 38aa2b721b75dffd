/*
 * Runs the SQL statements that create, alter, rename and drop tables and indexes, then checks the
 * outcome beneath the SQL layer. Run sends a statement through the session of the base fixture;
 * TOpen then opens a cursor on the resulting table and reads back the stored fields, indexes and
 * options, while FileExists and Files look at the folder itself. Refused statements go through
 * Fails, which hands back the engine's code and text. An open cursor keeps exclusive work out, so
 * tests that go on changing a table hold their TOpen in an inner block that ends before the next
 * statement. Two further tests cover a server-side session and random statement text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;

// Googletest builds a new object of this class for each TEST_F, so tables made by one test are not
// carried to the next through the fixture's members.
class DefinitionTest : public sqltest::SqlTest {
 protected:
  // A cursor open on a table of the test folder, closed and freed again with the object.
  struct TOpen {
    // Owned by this object: created in the constructor's initializer and given back through
    // TDataCursor::Destroy, not through delete.
    TDataCursor* C;
    TOpen(TDataDirectory* Folder, const std::string& Name) : C(TDataCursor::Create(Folder)) {
      C->SetTableName(Name);
      C->Open();
    }
    // Leaving the scope is what releases the table. A later DROP or ALTER of the same table in the
    // test depends on that having happened.
    ~TOpen() { TDataCursor::Destroy(C); }
    TDataCursor* operator->() const { return C; }
  };
  // Name is the file's name with its extension, such as "z.dat", taken relative to the test
  // folder.
  bool FileExists(const std::string& Name) const {
    return std::filesystem::exists(std::filesystem::path(Dir.Path()) / Name);
  }
  // Size and time of every file of the folder but the lock file.
  std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> Files() const {
    // Keyed by file name, so comparing two snapshots with == shows a file added, removed, resized
    // or written again. Tests take one before a statement that must do nothing and one after it.
    std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> M;
    for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
      if (E.path().extension() != ".lck")
        M[E.path().filename().string()] = {E.file_size(), E.last_write_time()};
    return M;
  }
  // The first part is the engine's error code and the second its message. Code 0 stands for a
  // statement that raised no error, which the last test relies on.
  std::pair<uint16_t, std::string> Fails(const std::string& SQL) {
    return ErrorOf([&] { Run(SQL); });
  }
};

// One statement carries a different mix of attributes on each column, so that an attribute landing
// on the wrong column or ending a column too early shows up in the fields read back.
TEST_F(DefinitionTest, CreateTableStoresEachColumnsDefinition) {
  Run("CREATE TABLE z (a INTEGER DESCRIPTION 'first' NOT NULL, b VARCHAR(20) DEFAULT 'abc' "
      "CHARCASE UPPER, c INTEGER DEFAULT -5 MIN 0 MAXIMUM +99, d NUMERIC(10, 2) NULLABLE, "
      "e BLOB COMPRESS 6, f BYTES(7))");
  TOpen T(Folder.get(), "z");
  ASSERT_EQ(T->FieldCount, 6);
  // GetFieldDefinition counts from 1, in step with FieldNo.
  const TFieldDefinition* A = T->GetFieldDefinition(1);
  EXPECT_EQ(A->FieldNo, 1);
  EXPECT_EQ(A->DataType, dtInteger);
  EXPECT_EQ(A->Required, 1);
  EXPECT_EQ(A->Description.Get(), "first");
  const TFieldDefinition* B = T->GetFieldDefinition(2);
  EXPECT_EQ(B->DataType, dtString);
  EXPECT_EQ(B->Size, 20);
  // The quotes of the literal are gone; what is stored is the bare text abc.
  EXPECT_EQ(B->DefaultValue.Get(), "abc");
  EXPECT_EQ(B->CharCase, 2);
  const TFieldDefinition* C = T->GetFieldDefinition(3);
  // Default, minimum and maximum are kept as text, sign included: -5 comes back as "-5" and +99
  // keeps its plus.
  EXPECT_EQ(C->DefaultValue.Get(), "-5");
  EXPECT_EQ(C->MinValue.Get(), "0");
  EXPECT_EQ(C->MaxValue.Get(), "+99");
  EXPECT_EQ(T->GetFieldDefinition(4)->DataType, dtBcd);
  EXPECT_EQ(T->GetFieldDefinition(4)->Scale, 2);
  // NULLABLE spells out the opposite of NOT NULL, and so leaves Required at 0.
  EXPECT_EQ(T->GetFieldDefinition(4)->Required, 0);
  EXPECT_EQ(T->GetFieldDefinition(5)->Compression, 6);
  EXPECT_EQ(T->GetFieldDefinition(6)->Size, 7);
  // Without a key of its own the table has the built-in one.
  EXPECT_TRUE(T->Table->HasDefaultPrimaryIndex());
  // No page size was given and the key is short, so this is the size chosen without an INDEX PAGE
  // SIZE option.
  EXPECT_EQ(T->GetIndexPageSize(), 4096u);
}

// Each table is made from SQL and compared with a definition built in code by cursortest, so the
// SQL path must give the same field order, types, sizes and required flags, and the record and key
// lengths listed beside it.
TEST_F(DefinitionTest, TheFourApplicationTablesComeOutAsTheProgramMakesThem) {
  struct {
    const char* SQL;
    const char* Name;
    // Supplies the fields to compare with. The two lengths below are written out by hand, so they
    // are checked independently of this definition.
    TTableDefinition Expected;
    uint16_t RecordLength, KeyLength;
  } Tables[] = {
      {"CREATE TABLE SinseiT13 (CODE SMALLINT NOT NULL, SEQ SMALLINT NOT NULL, NAME VARCHAR(40), "
       "GYOSYA_NAME VARCHAR(40), BIKO VARCHAR(160), START_DAY DATE, KEISAN_KIND SMALLINT, "
       "RIRITSU FLOAT, KABARAI_RIRITSU FLOAT, START_KARI INTEGER, NOW_ZAN INTEGER, "
       "HIKINAOSIGO_ZAN INTEGER, SYONITI_UMU BOOLEAN, HIKI_RIRITU INTEGER, SEISAN_KIND SMALLINT, "
       "CHECKBOX SMALLINT, PRIMARY KEY (CODE, SEQ))",
       "SinseiT13", cursortest::SinseiT13(), 336, 6},
      {"CREATE TABLE SinseiT32 (CODE SMALLINT NOT NULL, SEQ SMALLINT NOT NULL, SEQNO SMALLINT NOT "
       "NULL, DATE DATE, KARIIRE INTEGER, HENSAI INTEGER, RIRITSU FLOAT, PRIMARY KEY (CODE, SEQ, "
       "SEQNO))",
       "SinseiT32", cursortest::SinseiT32(), 64, 9},
      {"CREATE TABLE CSConM (VER INTEGER NOT NULL, CODE INTEGER NOT NULL, PCNAME VARCHAR(30), "
       "USERNAME VARCHAR(30), CS_KUBUN BOOLEAN, CreateDate DATE, LOGON_KUBUN BOOLEAN, VERSION "
       "VARCHAR(12), VERUPFLG BOOLEAN, PRIMARY KEY (VER, CODE))",
       "CSConM", cursortest::CSConM(), 128, 10},
      {"CREATE TABLE Opcfg (SAMAFLG SMALLINT, BARCODE BOOLEAN, HENSAIHOUHOU_TAB INTEGER, PREF "
       "BOOLEAN, PROXY_ADDRESS VARCHAR(60), PROXY_PORT SMALLINT)",
       "Opcfg", cursortest::Opcfg(), 104, 5},
  };
  for (const auto& E : Tables) {
    SCOPED_TRACE(E.Name);
    Run(E.SQL);
    TOpen T(Folder.get(), E.Name);
    EXPECT_EQ(T->GetRecordSize(), E.RecordLength);
    // The expected lengths come to the size of each key column plus one byte: two SMALLINT give 2
    // * (2 + 1) = 6, three give 9, and two INTEGER give 2 * (4 + 1) = 10. Opcfg declares no key,
    // so its 5 is the key of the built-in primary index.
    EXPECT_EQ(T->GetIndexDefinition(0).KeyLength(), E.KeyLength);
    EXPECT_EQ(T->GetIndexPageSize(), 4096u);
    // None of the statements sets USER MAJOR VERSION, so 1 is what a table gets without it.
    EXPECT_EQ(T->GetUserMajorVersion(), 1);
    // This has to stop the test on a mismatch, since the loop below indexes Expected.Fields up to
    // the cursor's field count.
    ASSERT_EQ(T->FieldCount, E.Expected.Fields.size());
    for (uint32_t I = 1; I <= T->FieldCount; ++I) {
      // The cursor counts fields from 1 and the vector from 0, hence the I - 1.
      const TFieldDefinition& W = E.Expected.Fields[I - 1];
      EXPECT_EQ(T->GetFieldDefinition(I)->Name.Get(), W.Name.Get());
      EXPECT_EQ(T->GetFieldDefinition(I)->DataType, W.DataType);
      EXPECT_EQ(T->GetFieldDefinition(I)->Size, W.Size);
      EXPECT_EQ(T->GetFieldDefinition(I)->Required, W.Required);
    }
  }
}

// Messages are compared in full, so wording, statement name and position are all fixed here.
// Columns count from 1 and point at the first character of the offending item: in "CREATE TABLE z
// (a INTEGER DEFAULT NOW)" the word NOW starts at column 35. When the text ends too soon the
// column is one past its end, as with the 25 characters of "CREATE TABLE z (a INTEGER", which give
// column 26.
TEST_F(DefinitionTest, GrammarErrorsNameTheItemAndItsPlace) {
  struct {
    const char* SQL;
    // Holds only the part after the common prefix "SQL parsing error - ", which the loop puts in
    // front.
    const char* Message;
  } Cases[] = {
      {"CREATE TABLE z (a INTEGER DEFAULT NOW)",
       "Expected default expression but instead found NOW in CREATE TABLE SQL statement at line "
       "1, column 35"},
      // After a comma the option is taken for a column.
      {"CREATE TABLE z (a INTEGER, INDEX PAGE SIZE 8192)",
       "Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement at line 1, "
       "column 34"},
      {"CREATE TABLE z (a INTEGER MIN x)",
       "Expected minimum expression but instead found x in CREATE TABLE SQL statement at line 1, "
       "column 31"},
      {"CREATE TABLE z (a VARCHAR(5) CHARCASE MIXED)",
       "Expected UPPER, LOWER, or NOCHANGE but instead found MIXED in CREATE TABLE SQL statement "
       "at line 1, column 39"},
      {"CREATE TABLE z (a INTEGER PRIMARY a)",
       "Expected KEY but instead found a in CREATE TABLE SQL statement at line 1, column 35"},
      {"CREATE TABLE z (a INTEGER, PRIMARY KEY (a) COMPRESS ALL)",
       "Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found ALL in CREATE TABLE SQL "
       "statement at line 1, column 53"},
      {"CREATE TABLE z (a INTEGER USER MAJOR RELEASE 2)",
       "Expected VERSION but instead found RELEASE in CREATE TABLE SQL statement at line 1, "
       "column 38"},
      {"CREATE TABLE z (a INTEGER", "Missing ) in CREATE TABLE SQL statement at line 1, column 26"},
      {"CREATE TABLE z a INTEGER",
       "Expected ( but instead found a in CREATE TABLE SQL statement at line 1, column 16"},
      {"CREATE TABLE IF EXISTS z (a INTEGER)",
       "Expected NOT but instead found EXISTS in CREATE TABLE SQL statement at line 1, column 17"},
      {"CREATE INDEX i t (a)",
       "Expected ON but instead found t in CREATE INDEX SQL statement at line 1, column 16"},
      {"CREATE UNIQUE i ON t (a)",
       "Expected INDEX but instead found i in CREATE UNIQUE SQL statement at line 1, column 15"},
      {"CREATE INDEX 'i' ON t (a)",
       "Expected index name but instead found 'i' in CREATE INDEX SQL statement at line 1, "
       "column 14"},
      {"CREATE INDEX i ON t (a + 1)",
       "Expected ) but instead found + in CREATE INDEX SQL statement at line 1, column 24"},
      {"DROP INDEX t.", "Missing index name in DROP INDEX SQL statement at line 1, column 14"},
      {"RENAME TABLE t u",
       "Expected TO but instead found u in RENAME TABLE SQL statement at line "
       "1, column 16"},
      // The new name of a table is a plain name, never a path.
      {"RENAME TABLE t TO [..\\x]",
       "Expected table name but instead found [..\\x] in RENAME TABLE SQL statement at line 1, "
       "column 19"},
      {"RENAME TABLE t TO \"a/b\"",
       "Expected table name but instead found \"a/b\" in RENAME TABLE SQL statement at line 1, "
       "column 19"},
      {"RENAME TABLE t TO db\\x",
       "Expected table name but instead found \\ in RENAME TABLE SQL statement at line 1, column "
       "21"},
      {"ALTER TABLE t ADD a",
       "Missing SQL data type in ALTER TABLE SQL statement at line 1, "
       "column 20"},
      {"ALTER TABLE t ADD a INTEGER AT x",
       "Expected Integer but instead found x in ALTER TABLE SQL statement at line 1, column 32"},
      {"ALTER TABLE t DROP CONSTRAINT x KEY",
       "Expected PRIMARY but instead found KEY in ALTER TABLE SQL statement at line 1, column 33"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    // Tables such as t are not created in this test, yet the expected code is the parse error and
    // not the one for a missing table: the grammar is judged before the table matters.
    const auto [Code, Text] = Fails(C.SQL);
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_EQ(Text, std::string("SQL parsing error - ") + C.Message);
  }
  // Many of the cases name z, and a partly read CREATE TABLE must not leave a file behind.
  EXPECT_FALSE(FileExists("z.dat"));
}

// Most of the values lie just past an integer width: 4294967296 is 2^32, 2147483648 is 2^31, 65536
// is 2^16 and 256 is 2^8. Cut down to their field, 65536 and 256 would turn into 0 and be
// accepted, so the number has to be compared with the range before it is narrowed. The twenty
// nines do not even fit 64 bits.
TEST_F(DefinitionTest, IntegerOptionsOutsideTheirFieldAreRefusedNotWrapped) {
  const char* Cases[] = {
      "CREATE TABLE z (a INTEGER INDEX PAGE SIZE 4294967296)",
      "CREATE TABLE z (a INTEGER BLOB BLOCK SIZE 99999999999999999999)",
      "CREATE TABLE z (a INTEGER LAST AUTOINC 2147483648)",
      "CREATE TABLE z (a INTEGER USER MAJOR VERSION 65536)",
      "CREATE TABLE z (a BLOB COMPRESS 256)",
      "CREATE TABLE z (a INTEGER LOCALE CODE 4294967296)",
      "ALTER TABLE z ADD b INTEGER AT 65536",
  };
  for (const char* SQL : Cases) {
    SCOPED_TRACE(SQL);
    const auto [Code, Text] = Fails(SQL);
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    // Only the start of the message is compared, because the rest names the number and its column,
    // which differ from case to case.
    EXPECT_NE(Text.find("Expected Integer but instead found"), std::string::npos) << Text;
  }
  EXPECT_FALSE(FileExists("z.dat"));
}

// Covers the limits on columns, indexes and key fields. Every refused CREATE must leave no file,
// and the largest allowed column count must still work.
TEST_F(DefinitionTest, DefinitionsPastTheEnginesLimitsAreRefusedWhole) {
  // Builds a column list; Columns(2, " UNIQUE") gives "c0 INTEGER UNIQUE, c1 INTEGER UNIQUE".
  auto Columns = [](int N, const std::string& Attribute) {
    std::string Text;
    for (int I = 0; I < N; ++I)
      Text += (I ? ", c" : "c") + std::to_string(I) + " INTEGER" + Attribute;
    return Text;
  };
  // Names c0 to c128, the same names that Columns(129, "") declares, so every key column resolves
  // and only the length of the key is left to be refused.
  std::string Key;
  for (int I = 0; I < 129; ++I) Key += (I ? ", c" : "c") + std::to_string(I);
  struct {
    std::string SQL;
    uint16_t Code;
  } Cases[] = {
      {"CREATE TABLE z (" + Columns(1025, "") + ")", PELDAN_FLDLIMIT},
      {"CREATE TABLE z (" + Columns(40, " UNIQUE") + ")", PELDAN_INDEXLIMIT},
      {"CREATE TABLE z (" + Columns(129, "") + ", PRIMARY KEY (" + Key + "))",
       PELDAN_INVALIDIDXDESC},
      {"CREATE TABLE z (" + Columns(129, "") + " TEXT INDEX (" + Key + "))", PELDAN_INVALIDIDXDESC},
  };
  for (const auto& C : Cases) {
    // The statements run to thousands of characters, so the trace shows just the first 60.
    SCOPED_TRACE(C.SQL.substr(0, 60));
    EXPECT_EQ(Fails(C.SQL).first, C.Code);
  }
  EXPECT_FALSE(FileExists("z.dat"));
  // 1024 columns is the most that is accepted: 1025 was refused above, and one more added by ALTER
  // TABLE is refused below.
  Run("CREATE TABLE z (" + Columns(1024, "") + ")");
  EXPECT_EQ(Fails("ALTER TABLE z ADD more INTEGER").first, PELDAN_FLDLIMIT);
  Run("CREATE TABLE y (a INTEGER)");
  // Table y already has its built-in primary index in slot 0, so each UNIQUE column needs a
  // secondary slot. With slot 31 used by the text index, slots 1 to 30 remain, and the 31st column
  // finds none.
  std::string Adds;
  for (int I = 0; I < 31; ++I)
    Adds += (I ? ", ADD u" : "ADD u") + std::to_string(I) + " INTEGER UNIQUE";
  EXPECT_EQ(Fails("ALTER TABLE y " + Adds).first, PELDAN_INDEXLIMIT);
}

// The options may come in any order, here MINOR before MAJOR, and the first also has to end the
// DEFAULT expression in front of it.
TEST_F(DefinitionTest, TableOptionsFollowTheLastColumnWithoutAComma) {
  Run("CREATE TABLE z (a INTEGER DEFAULT 1 INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 "
      "USER MINOR VERSION 3 USER MAJOR VERSION 2 LAST AUTOINC 41)");
  Run("CREATE TABLE y (a INTEGER, DESCRIPTION 'cases' INDEX PAGE SIZE 8192)");
  // With a comma in front, INDEX is read as a column name and PAGE stands where its type belongs.
  // A comma before DESCRIPTION, as in the statement above, is accepted.
  EXPECT_EQ(Fails("CREATE TABLE x (a INTEGER, INDEX PAGE SIZE 8192, DESCRIPTION 'x')").first,
            PELDAN_SQLPARSE);
  TOpen T(Folder.get(), "z");
  EXPECT_EQ(T->GetIndexPageSize(), 8192u);
  EXPECT_EQ(T->GetBlobBlockSize(), 1024u);
  EXPECT_EQ(T->GetUserMajorVersion(), 2);
  EXPECT_EQ(T->GetUserMinorVersion(), 3);
  EXPECT_EQ(T->GetLastAutoIncValue(), 41u);
}

// Indexes take slots in the order they are written, slot 0 being the primary one. In the first
// statement UNIQUE on a takes slot 0, so PRIMARY KEY (b) would go to slot 1 with an empty name,
// which a secondary index may not have.
TEST_F(DefinitionTest, TheFirstIndexWrittenIsThePrimaryOne) {
  // A key written after a column's UNIQUE lands in a secondary slot without a name: refused
  // before any file exists, never renamed or made non-unique.
  EXPECT_EQ(Fails("CREATE TABLE z (a INTEGER UNIQUE, b INTEGER, PRIMARY KEY (b))").first,
            PELDAN_INVALIDINDEXNAME);
  EXPECT_EQ(Fails("CREATE TABLE z (a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)").first,
            PELDAN_INVALIDINDEXNAME);
  EXPECT_FALSE(FileExists("z.dat"));
  EXPECT_FALSE(FileExists("z.idx"));

  Run("CREATE TABLE cu (id INTEGER, code VARCHAR(5) UNIQUE, n INTEGER UNIQUE)");
  TOpen T(Folder.get(), "cu");
  // The UNIQUE on code came first and so became the primary index, on field 2, with no name.
  EXPECT_EQ(T->GetIndexDefinition(0).FieldNumber(1), 2);
  EXPECT_EQ(T->GetIndexDefinition(0).Name(), "");
  // GetIndexCount leaves the primary index out: two indexes were written and the count is 1. Slot
  // 1 takes its name from its column.
  EXPECT_EQ(T->GetIndexCount(), 1u);
  EXPECT_EQ(T->GetIndexDefinition(1).Name(), "n");
  EXPECT_TRUE(T->GetIndexDefinition(1).Unique());
}

// Covers how names in a key list become field numbers: ordinary columns, the built-in RecordID,
// columns listed in another order than the table's, and a name that does not exist.
TEST_F(DefinitionTest, KeyColumnsResolveToFieldNumbers) {
  Run("CREATE TABLE r (a VARCHAR(10), b INTEGER, CONSTRAINT whatever NOCASE PRIMARY KEY "
      "(RecordID) TEXT INDEX (a) STOP WORDS 'the ' + 'a' SPACE CHARS ' -')");
  TOpen T(Folder.get(), "r");
  // RecordID is not among the declared columns, so it gets the reserved number 65535 rather than a
  // position in the table.
  EXPECT_EQ(T->GetIndexDefinition(0).FieldNumber(1), 65535);
  // The text index has its fixed slot 31, apart from the secondary indexes that fill up from slot
  // 1. Its name, compression and lack of key statistics are set without being asked for in the
  // statement.
  const TIndexDefinition& Text = T->GetIndexDefinition(31);
  EXPECT_EQ(Text.Name(), "Sys Text");
  EXPECT_EQ(Text.Compression(), 3);
  EXPECT_TRUE(Text.NoKeyStatistics());
  EXPECT_EQ(Text.FieldCount(), 1);
  EXPECT_EQ(Text.FieldNumber(1), 1);
  const TLocaleStringList& Words = T->GetTextIndexStopWords();
  // The two literals are joined first, 'the ' + 'a' giving "the a", and the result is then split
  // into two words.
  EXPECT_EQ(Words.Count(), 2u);

  Run("CREATE TABLE d (a INTEGER, b VARCHAR(4), PRIMARY KEY (b DESC, a ASC))");
  TOpen D(Folder.get(), "d");
  const TIndexDefinition& P = D->GetIndexDefinition(0);
  // Fields follow the order of the key list, not of the table: b is column 2 and comes first.
  EXPECT_EQ(P.FieldNumber(1), 2);
  EXPECT_EQ(P.FieldNumber(2), 1);
  // A flag of 1 marks a descending field and 0 an ascending one. Descending() is 1 here although
  // only one of the two fields descends.
  EXPECT_EQ(P.FieldFlag(1), 1);
  EXPECT_EQ(P.FieldFlag(2), 0);
  EXPECT_EQ(P.Descending(), 1);

  const auto [Code, Text2] = Fails("CREATE TABLE e (a INTEGER, PRIMARY KEY (a, nope))");
  EXPECT_EQ(Code, PELDAN_SQLPARSE);
  EXPECT_EQ(Text2,
            "SQL parsing error - Expected column name but instead found nope in CREATE TABLE SQL "
            "statement at line 1, column 44");
}

// Without the option the page size grows with the key: three columns of 500 characters give 16384
// and one of 300 gives 8192, against 4096 for the short keys of the other tests. A size given in
// the statement is taken as it is and not raised to fit.
TEST_F(DefinitionTest, TheIndexPageSizeFitsTheLongestKeyUnlessGiven) {
  Run("CREATE TABLE big (a VARCHAR(500), b VARCHAR(500), c VARCHAR(500), PRIMARY KEY (a, b, c))");
  TOpen Big(Folder.get(), "big");
  EXPECT_EQ(Big->GetIndexPageSize(), 16384u);
  Run("CREATE TABLE mid (a VARCHAR(300), PRIMARY KEY (a))");
  TOpen Mid(Folder.get(), "mid");
  EXPECT_EQ(Mid->GetIndexPageSize(), 8192u);
  // A page size given too small for the key is the engine's refusal.
  EXPECT_EQ(Fails("CREATE TABLE small (a VARCHAR(500), b VARCHAR(500), c VARCHAR(500), PRIMARY "
                  "KEY (a, b, c) INDEX PAGE SIZE 4096)")
                .first,
            PELDAN_INVALIDKEY);
  EXPECT_FALSE(FileExists("small.dat"));
}

// The name alone decides. With IF NOT EXISTS the statement does nothing, even though its columns
// differ from those of the table there, and z keeps its single column.
TEST_F(DefinitionTest, CreatingAnExistingTable) {
  Run("CREATE TABLE z (a INTEGER)");
  const auto Before = Files();
  EXPECT_EQ(Fails("CREATE TABLE z (b INTEGER)"),
            (std::pair<uint16_t, std::string>{PELDAN_TABLEEXISTS, "The table 'z' already exists"}));
  Run("CREATE TABLE IF NOT EXISTS z (b INTEGER, c INTEGER)");
  // Equal sizes and times show that the table was not written again, which the field count alone
  // would not.
  EXPECT_EQ(Files(), Before);
  TOpen T(Folder.get(), "z");
  EXPECT_EQ(T->FieldCount, 1);
}

TEST_F(DefinitionTest, CreateAndDropIndex) {
  Run("CREATE TABLE t (a VARCHAR(5), b INTEGER, PRIMARY KEY (b))");
  Run("CREATE NOCASE UNIQUE INDEX i ON t (a DESC) COMPRESS DUPBYTE NOKEYSTATS");
  {
    TOpen T(Folder.get(), "t");
    // The primary key on b is not counted, so the new index is the only one and sits in slot 1.
    ASSERT_EQ(T->GetIndexCount(), 1u);
    const TIndexDefinition& I = T->GetIndexDefinition(1);
    EXPECT_EQ(I.Name(), "i");
    EXPECT_TRUE(I.Unique());
    EXPECT_EQ(I.CaseInsensitive(), 1);
    // DUPBYTE is stored as 1.
    EXPECT_EQ(I.Compression(), 1);
    EXPECT_TRUE(I.NoKeyStatistics());
    EXPECT_EQ(I.FieldFlag(1), 1);
  }
  EXPECT_EQ(Fails("CREATE INDEX i ON t (b)").first, PELDAN_INDEXEXISTS);
  Run("CREATE INDEX IF NOT EXISTS i ON t (b)");
  // An unknown column is reported as a parse error with the item's place, while a missing table
  // gives the operating system's "no such file" code.
  EXPECT_EQ(Fails("CREATE INDEX j ON t (nope)").first, PELDAN_SQLPARSE);
  EXPECT_EQ(Fails("CREATE INDEX j ON missing (a)").first, PELDAN_OSENOENT);

  Run("DROP INDEX t.i");
  EXPECT_EQ(Fails("DROP INDEX t.i").first, PELDAN_INVALIDINDEXNAME);
  Run("DROP INDEX IF EXISTS t.i");
  // A bare table name names no index: the primary one goes only by its own name.
  EXPECT_EQ(Fails("DROP INDEX t").first, PELDAN_INVALIDINDEXNAME);
  {
    TOpen T(Folder.get(), "t");
    // The failed DROP INDEX t must not have touched the key on b that the table was created with.
    EXPECT_FALSE(T->Table->HasDefaultPrimaryIndex());
  }
  // A table is never left without a primary index: dropping its own puts the built-in one in its
  // place.
  Run("DROP INDEX t.PRIMARY");
  const auto Before = Files();
  {
    TOpen T(Folder.get(), "t");
    EXPECT_TRUE(T->Table->HasDefaultPrimaryIndex());
  }
  // With only the built-in index left there is nothing to drop, so IF EXISTS turns the statement
  // into one that writes no file. PRIMARY is matched without regard to case.
  Run("DROP INDEX IF EXISTS t.primary");
  EXPECT_EQ(Files(), Before);
  // Without IF EXISTS the built-in index is built anew; the table stays sound.
  Run("INSERT INTO t VALUES ('x', 1)");
  Run("INSERT INTO t VALUES ('y', 2)");
  Run("DROP INDEX t.PRIMARY");
  // TOpen does not serve here because it opens the table at once; Exclusive is set and RepairTable
  // called on a cursor that was never opened.
  TDataCursor* C = TDataCursor::Create(Folder.get());
  C->SetTableName("t");
  C->Exclusive = true;
  EXPECT_TRUE(C->RepairTable(true));
  TDataCursor::Destroy(C);
}

// Both files of a table go with it, .dat and .idx. After the rename the old name counts as
// missing, so renaming t again fails, or does nothing with IF EXISTS.
TEST_F(DefinitionTest, DropAndRenameTable) {
  Run("CREATE TABLE t (a INTEGER)");
  Run("RENAME TABLE t TO u");
  EXPECT_FALSE(FileExists("t.dat"));
  EXPECT_TRUE(FileExists("u.dat"));
  EXPECT_EQ(Fails("RENAME TABLE t TO v").first, PELDAN_OSENOENT);
  Run("RENAME TABLE IF EXISTS t TO v");
  EXPECT_FALSE(FileExists("v.dat"));
  Run("DROP TABLE u");
  EXPECT_FALSE(FileExists("u.dat"));
  EXPECT_FALSE(FileExists("u.idx"));
  EXPECT_EQ(Fails("DROP TABLE u").first, PELDAN_OSENOENT);
  Run("DROP TABLE IF EXISTS u");
}

TEST_F(DefinitionTest, AlterTableColumns) {
  Run("CREATE TABLE z (a INTEGER, b INTEGER)");
  // AT counts from 1 and moves the later columns up, so a, b becomes c, a, b.
  Run("ALTER TABLE z ADD c INTEGER AT 1");
  {
    TOpen T(Folder.get(), "z");
    ASSERT_EQ(T->FieldCount, 3);
    EXPECT_EQ(T->GetFieldDefinition(1)->Name.Get(), "c");
    EXPECT_EQ(T->GetFieldDefinition(2)->Name.Get(), "a");
  }
  // Column 19 is the place of the name c, not of the word ADD at column 15.
  const auto [Code, Text] = Fails("ALTER TABLE z ADD c INTEGER");
  EXPECT_EQ(Text,
            "SQL parsing error - Duplicate c column not allowed in ALTER TABLE SQL statement at "
            "line 1, column 19");
  EXPECT_EQ(Fails("ALTER TABLE z DROP nope").first, PELDAN_SQLPARSE);
  EXPECT_EQ(Fails("ALTER TABLE z REDEFINE nope INTEGER").first, PELDAN_SQLPARSE);

  // Items that change nothing, and a table that is not there, leave every file alone.
  const auto Before = Files();
  // All three items fall away, the third together with its UNIQUE: since c is there already, no
  // index is built for it either.
  Run("ALTER TABLE z DROP IF EXISTS nope, REDEFINE IF EXISTS gone INTEGER, ADD IF NOT EXISTS c "
      "INTEGER UNIQUE");
  Run("ALTER TABLE IF EXISTS missing ADD x INTEGER LAST AUTOINC 5");
  Run("ALTER TABLE z");
  EXPECT_EQ(Files(), Before);
  EXPECT_FALSE(FileExists("missing.dat"));

  // A rename with a new type, then a move alone.
  Run("ALTER TABLE z REDEFINE a aa VARCHAR(8) DEFAULT 'x', REDEFINE b AT 1 NOBACKUP");
  TOpen T(Folder.get(), "z");
  ASSERT_EQ(T->FieldCount, 3);
  EXPECT_EQ(T->GetFieldDefinition(1)->Name.Get(), "b");
  EXPECT_EQ(T->GetFieldDefinition(2)->Name.Get(), "c");
  EXPECT_EQ(T->GetFieldDefinition(3)->Name.Get(), "aa");
  EXPECT_EQ(T->GetFieldDefinition(3)->DataType, dtString);
  EXPECT_EQ(T->GetFieldDefinition(3)->Size, 8);
  EXPECT_EQ(T->GetFieldDefinition(3)->DefaultValue.Get(), "x");
}

// A column's position and its field number are separate things: d stands first but gets number 4,
// since 1 to 3 belong to a, b and c. The existing columns keep their numbers, so a change of order
// does not make them look like new fields.
TEST_F(DefinitionTest, AddingAColumnTakesTheNextFreeFieldNumber) {
  Run("CREATE TABLE z (a INTEGER, b INTEGER, c INTEGER)");
  TLocalQueryStatement* S = NewStatement();
  // The statement is only prepared, never run, because the check is on the field list the query
  // holds between the two steps.
  S->PrepareStatement("ALTER TABLE z ADD d INTEGER AT 1", 1, 1);
  const TDataQuery& Q = *S->Query();
  ASSERT_EQ(Q.FieldDefinitionCount, 4);
  EXPECT_EQ(Q.FieldDefinitions[1]->Name.Get(), "d");
  EXPECT_EQ(Q.FieldDefinitions[1]->FieldNo, 4);
  EXPECT_TRUE(Q.StructureChanged);
  // NewStatement leaves the statement to the caller, who has to destroy it.
  TQueryStatement::Destroy(S);
}

// ADD works only while the table has just the built-in index, whereas REDEFINE replaces a key
// directly. DROP followed by ADD in one statement also works, because the items take effect in the
// order written.
TEST_F(DefinitionTest, AlterTablePrimaryKeys) {
  Run("CREATE TABLE z (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  const auto [Code, Text] = Fails("ALTER TABLE z ADD PRIMARY KEY (b)");
  EXPECT_EQ(Text,
            "SQL parsing error - Cannot REDEFINE an existing primary index using the ADD keyword "
            "in ALTER TABLE SQL statement at line 1, column 15");
  // A column's own PRIMARY KEY is the same ADD.
  EXPECT_EQ(Fails("ALTER TABLE z ADD c INTEGER PRIMARY KEY").second,
            "SQL parsing error - Cannot REDEFINE an existing primary index using the ADD keyword "
            "in ALTER TABLE SQL statement at line 1, column 29");
  Run("ALTER TABLE z DROP PRIMARY KEY, ADD PRIMARY KEY (b)");
  {
    TOpen T(Folder.get(), "z");
    // Field 2 is b, so the new key has replaced the one on a.
    EXPECT_EQ(T->GetIndexDefinition(0).FieldNumber(1), 2);
  }
  Run("ALTER TABLE z REDEFINE PRIMARY KEY (a, b)");
  {
    TOpen T(Folder.get(), "z");
    EXPECT_EQ(T->GetIndexDefinition(0).FieldNumber(2), 2);
  }
  // The key was created without a name, yet DROP CONSTRAINT pk removes it: the name after
  // CONSTRAINT is not compared with anything.
  Run("ALTER TABLE z DROP CONSTRAINT pk PRIMARY KEY");
  TOpen T(Folder.get(), "z");
  EXPECT_TRUE(T->Table->HasDefaultPrimaryIndex());
}

// Here the table already exists, so a UNIQUE column does not become the primary index as it does
// in CREATE TABLE. The two new indexes go to slots 1 and 2, each named after its column.
TEST_F(DefinitionTest, ColumnConstraintsOfAlterItemsBuildTheirIndex) {
  Run("CREATE TABLE z (a INTEGER, c VARCHAR(4))");
  Run("ALTER TABLE z ADD code VARCHAR(5) UNIQUE, REDEFINE c INTEGER UNIQUE");
  {
    TOpen T(Folder.get(), "z");
    ASSERT_EQ(T->FieldCount, 3);
    // The new type does not become a new name.
    EXPECT_EQ(T->GetFieldDefinition(2)->Name.Get(), "c");
    EXPECT_EQ(T->GetFieldDefinition(2)->DataType, dtInteger);
    ASSERT_EQ(T->GetIndexCount(), 2u);
    EXPECT_EQ(T->GetIndexDefinition(1).Name(), "code");
    EXPECT_TRUE(T->GetIndexDefinition(1).Unique());
    EXPECT_EQ(T->GetIndexDefinition(2).Name(), "c");
  }
  // Both items would build an index named a, so the second is refused. The next statement finds
  // slot 3 still free, which shows that nothing of the first item was kept.
  EXPECT_EQ(Fails("ALTER TABLE z REDEFINE a UNIQUE, REDEFINE a UNIQUE").first, PELDAN_INDEXEXISTS);
  // A renamed column's index takes its new name.
  Run("ALTER TABLE z REDEFINE a b UNIQUE");
  TOpen T(Folder.get(), "z");
  EXPECT_EQ(T->GetIndexDefinition(3).Name(), "b");
  EXPECT_EQ(T->GetFieldDefinition(1)->Name.Get(), "b");
}

// ---- server-side sessions

class RecordingServerSide : public TSessionServerSide {
 public:
  // The rights asked for since the last clear, in order. Tests clear it before a statement so that
  // they see that statement's checks alone.
  std::vector<int> Asked;
  std::vector<std::string> Looked;
  // Maps a database name to its folder. A name that is not in it makes GetDatabaseDirectory return
  // false with Path left as it was.
  std::map<std::string, std::string> Databases;
  bool GetDatabaseDirectory(const std::string& Name, std::string& Path) override {
    Looked.push_back(Name);
    const auto It = Databases.find(Name);
    if (It == Databases.end()) return false;
    Path = It->second;
    return true;
  }
  uint32_t GetDatabaseRights(const std::string&) override { return 0xFFFFFFFF; }
  // Only records and never refuses, so each statement goes on to run and the test can see which
  // right it needed.
  void CheckDatabaseRight(TSessionFolder&, uint8_t Right) override { Asked.push_back(Right); }
};

// A right must be checked exactly once per statement, and the part before the backslash must be
// looked up as a database name instead of being used as a path.
TEST_F(DefinitionTest, AServerSideSessionChecksRightsAndNamesOnlyDatabases) {
  auto Fake = std::make_unique<RecordingServerSide>();
  // The session owns the object after the move. This plain pointer stays usable until
  // SetServerSide(nullptr) at the end of the test.
  RecordingServerSide* F = Fake.get();
  Session.SetServerSide(std::move(Fake));
  struct {
    const char* SQL;
    int Right;
  } Cases[] = {{"CREATE TABLE t (a INTEGER)", 4},  {"CREATE INDEX i ON t (a)", 4},
               {"ALTER TABLE t ADD b INTEGER", 5}, {"DROP INDEX t.i", 6},
               {"RENAME TABLE t TO u", 7},         {"DROP TABLE u", 6}};
  // The order of the cases matters, as each statement needs what the earlier ones left: t has to
  // exist before it is indexed, altered and renamed, and u only exists after the rename. Creating
  // asks for right 4, altering for 5, dropping for 6 and renaming for 7.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    F->Asked.clear();
    Run(C.SQL);
    EXPECT_EQ(F->Asked, std::vector<int>{C.Right});
  }
  // A path part is a database name; one the server does not know opens no folder at all.
  const std::string Outside = Dir.Path() + "/outside";
  // The folder really exists, so a session that took the name for a path could create the table
  // there. Finding it empty below rules that out.
  std::filesystem::create_directories(Outside);
  for (const std::string& SQL :
       {"CREATE TABLE [" + Outside + "\\t] (a INTEGER)", std::string("DROP TABLE nodb\\t"),
        std::string("CREATE TABLE [..\\..\\t] (a INTEGER)")}) {
    SCOPED_TRACE(SQL);
    const size_t FoldersBefore = Session.Folders().size();
    EXPECT_EQ(Fails(SQL).first, PELDAN_REMOTENODB);
    // The refusal has to come before a folder object is made, or each unknown name would leave one
    // behind in the session.
    EXPECT_EQ(Session.Folders().size(), FoldersBefore);
  }
  EXPECT_TRUE(std::filesystem::is_empty(Outside));
  // A known one is opened as the server's folder for it.
  F->Databases["Other"] = Outside;
  F->Asked.clear();
  Run("CREATE TABLE Other\\t (a INTEGER)");
  EXPECT_TRUE(std::filesystem::exists(Outside + "/t.dat"));
  EXPECT_EQ(F->Asked, std::vector<int>{4});
  Session.SetServerSide(nullptr);
}

// Splitting a name at the byte of "\" would cut these characters in half and take the first part
// for a folder, so the path split has to respect double-byte characters. The test goes through
// each kind of statement that takes a table name, and an index name after the dot.
TEST_F(DefinitionTest, JapaneseTableNamesAreTheFilesNames) {
  // The second byte of 表 and ソ in the statement's CP932 text is the byte of "\".
  Run("CREATE TABLE 表 (a INTEGER)");
  EXPECT_TRUE(FileExists("表.dat"));
  Run("RENAME TABLE 表 TO ソ表");
  EXPECT_TRUE(FileExists("ソ表.dat"));
  EXPECT_FALSE(FileExists("表.dat"));
  Run("INSERT INTO ソ表 VALUES (1)");
  Run("CREATE INDEX 索引 ON ソ表 (a)");
  Run("DROP INDEX ソ表.索引");
  Run("DROP TABLE ソ表");
  EXPECT_FALSE(FileExists("ソ表.dat"));
}

// Without a server side the part before the last separator is a folder. The same table is reached
// as "\t.dat" in brackets and as "/t" in quotes: both separators work, and the extension may be
// given or left out.
TEST_F(DefinitionTest, ALocalSessionTakesAPathAsTheTablesFolder) {
  const std::string Other = Dir.Path() + "/other";
  std::filesystem::create_directories(Other);
  Run("CREATE TABLE [" + Other + "\\t.dat] (a INTEGER)");
  EXPECT_TRUE(std::filesystem::exists(Other + "/t.dat"));
  Run("DROP TABLE \"" + Other + "/t\"");
  EXPECT_FALSE(std::filesystem::exists(Other + "/t.dat"));
  Run("CREATE TABLE Memory\\m (a INTEGER)");
  Run("DROP TABLE Memory\\m");
}

}  // namespace
}  // namespace peldan

namespace peldan {
namespace {

// Statement text is outside input: random definition and insert statements, prepared and run
// on the test folder, end in the engine's own errors or succeed; they never crash. Names stay
// plain so that nothing outside the folder is touched.
TEST_F(DefinitionTest, RandomDefinitionsOnlyEverGiveEngineErrors) {
  // Most of these stop in the middle of a clause, so the random words that follow land deep in the
  // grammar instead of failing at the first word.
  const char* Starts[] = {"CREATE TABLE u (a INTEGER",
                          "CREATE TABLE IF NOT EXISTS t (b",
                          "ALTER TABLE t",
                          "ALTER TABLE t ADD d",
                          "ALTER TABLE t REDEFINE b",
                          "ALTER TABLE u DROP",
                          "CREATE INDEX i ON t (",
                          "CREATE UNIQUE NOCASE INDEX j ON u (a",
                          "DROP INDEX t.",
                          "DROP TABLE",
                          "RENAME TABLE t TO",
                          "INSERT INTO t VALUES (",
                          "INSERT INTO u (a) VALUES ("};
  const char* Words[] = {"(",
                         ")",
                         ",",
                         ";",
                         "'x'",
                         "1",
                         "-5",
                         "70000",
                         "a",
                         "b",
                         "c",
                         "t",
                         "u",
                         "RecordID",
                         "INTEGER",
                         "VARCHAR(5)",
                         "MEMO",
                         "DATE",
                         "NUMERIC(8,2)",
                         "ADD",
                         "REDEFINE",
                         "DROP",
                         "COLUMN",
                         "AT",
                         "PRIMARY",
                         "KEY",
                         "UNIQUE",
                         "NOCASE",
                         "CONSTRAINT",
                         "IF",
                         "NOT",
                         "EXISTS",
                         "NULL",
                         "DEFAULT",
                         "MIN",
                         "MAX",
                         "CHARCASE",
                         "UPPER",
                         "COMPRESS",
                         "FULL",
                         "NOKEYSTATS",
                         "TEXT",
                         "INDEX",
                         "STOP",
                         "WORDS",
                         "SPACE",
                         "CHARS",
                         "PAGE",
                         "SIZE",
                         "BLOB",
                         "BLOCK",
                         "USER",
                         "MAJOR",
                         "VERSION",
                         "LAST",
                         "AUTOINC",
                         "NOBACKUP",
                         "DESCRIPTION",
                         "VALUES",
                         "DESC",
                         "?",
                         "'2024-01-31'",
                         "Memory"};
  // A fixed seed gives the same statements on every run, so a failure can be repeated with the
  // same number of rounds.
  std::mt19937 Random(64);
  // The environment variable allows longer runs. Text that is not a number makes atoi return 0,
  // and the loop then runs no rounds at all.
  const int Rounds = std::getenv("TESSARY_SQL_DDL_FUZZ_ROUNDS")
                         ? std::atoi(std::getenv("TESSARY_SQL_DDL_FUZZ_ROUNDS"))
                         : 1500;
  Run("CREATE TABLE t (a INTEGER, b VARCHAR(5), c MEMO)");
  // The tables are not set up again between rounds, so later statements also meet tables that
  // earlier ones altered, renamed or dropped.
  for (int I = 0; I < Rounds; ++I) {
    std::string SQL = Starts[Random() % std::size(Starts)];
    const int N = static_cast<int>(Random() % 14);
    for (int J = 0; J < N; ++J) {
      SQL += ' ';
      SQL += Words[Random() % std::size(Words)];
    }
    // Half of the statements get a closing parenthesis, which gives those begun with an open list
    // a chance of being complete.
    if (Random() % 2) SQL += ")";
    // An engine error is an accepted end of a round. Any other standard exception is reported with
    // its statement, and the loop goes on.
    try {
      Run(SQL);
    } catch (const EPELDANEngineError&) {
    } catch (const std::exception& E) {
      ADD_FAILURE() << SQL << ": " << E.what();
    }
    // A statement that failed may leave a transaction open, and the next round should not run
    // inside it.
    if (Folder->InTransaction()) Folder->Rollback();
  }
  // Everything stayed files of the test folder.
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
    EXPECT_TRUE(E.is_regular_file()) << E.path();
}

// Tables the folder keeps open between statements are the folder's, not a user's: an index,
// a drop or an exclusive open after writes must not be refused because of them. A cursor that
// really holds the table still keeps exclusive work out.
TEST_F(DefinitionTest, TablesKeptOpenByTheFolderStillTakeExclusiveWork) {
  Folder->KeepTablesOpen = true;
  Run("CREATE TABLE t (id INTEGER, g INTEGER, PRIMARY KEY (id))");
  Run("START TRANSACTION");
  Run("INSERT INTO t VALUES (1, 2)");
  Run("COMMIT FLUSH");
  // The committed insert has left t in use by the folder alone. Code 0 means that the index could
  // be built although it needs the table exclusively.
  EXPECT_EQ(ErrorOf([&] { Run("CREATE INDEX tg ON t (g)"); }).first, 0);
  // Uses the table again after the index was built, so that the drop below meets it in the same
  // state.
  Run("UPDATE t SET g = g + 1");
  TDataCursor* Holder = TDataCursor::Create(Folder.get());
  Holder->SetTableName("t");
  Holder->Open();
  // Only the cursor held by the test stands in the way: the same statement succeeds two lines
  // further on, once Holder is destroyed.
  EXPECT_EQ(ErrorOf([&] { Run("DROP TABLE t"); }).first, PELDAN_OSEACCES);
  TDataCursor::Destroy(Holder);
  EXPECT_EQ(ErrorOf([&] { Run("DROP TABLE t"); }).first, 0);
}

}  // namespace
}  // namespace peldan
