/*
 * Runs the SQL table maintenance statements (EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR,
 * UPGRADE) against real tables in a temporary folder and checks what they return, log and leave on
 * disk. The fixture's Exec prepares and executes one statement with callbacks that add to the
 * shared Calls record; Fails wraps it to capture the error instead. Results are then checked from
 * the outside, by reading rows through a cursor or the raw bytes of the files. Calls grows from
 * statement to statement, so a test must clear it before a statement whose output it wants to see
 * alone. The last part installs a fake server-side user in the session to see which right a
 * statement asks for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/DateTime.h"

namespace peldan {
namespace {

namespace fs = std::filesystem;
using sqltest::ErrorOf;
using sqltest::TFreeCursor;
using sqltest::TFreeStatement;

// What a statement handed to its callbacks.
struct TCalls {
  std::vector<std::string> Log;
  std::vector<std::string> Steps;
  int Progress = 0;
  // Static, because the statement takes a plain function and an owner pointer; the owner passed
  // back is the TCalls object that Exec registered.
  static void OnLog(void* Owner, const std::string& Message) {
    static_cast<TCalls*>(Owner)->Log.push_back(Message);
  }
  static void OnStep(void* Owner, const std::string& Step, uint16_t) {
    static_cast<TCalls*>(Owner)->Steps.push_back(Step);
  }
  // Counts the calls and ignores the value reported, so tests can tell only that progress was
  // reported, not how far it got.
  static void OnProgress(void* Owner, uint16_t) { ++static_cast<TCalls*>(Owner)->Progress; }
};

// Runs the test with the working folder moved into the test's own folder.
class TWorkingFolder {
 public:
  // FOld is initialised before the body changes the folder, so it holds the previous one. Objects
  // can therefore be nested, as long as the inner one is destroyed first.
  explicit TWorkingFolder(const fs::path& Path) : FOld(fs::current_path()) {
    fs::current_path(Path);
  }
  ~TWorkingFolder() { fs::current_path(FOld); }

 private:
  fs::path FOld;
};

class MaintenanceTest : public sqltest::SqlTest {
 protected:
  // The base SetUp comes first, then the move into Dir. From here on, a relative file name in a
  // statement means a file in the test's own folder.
  void SetUp() override {
    SqlTest::SetUp();
    Here = std::make_unique<TWorkingFolder>(Dir.Path());
  }
  void TearDown() override { Here.reset(); }

  // Runs one statement; returns its rows affected, with the callbacks' calls in Calls.
  uint32_t Exec(const std::string& SQL) {
    // Calls is not cleared here: a test that runs several statements sees the output of them all
    // together unless it assigns an empty TCalls in between.
    TLocalQueryStatement* S = NewStatement();
    // Frees the statement on the way out, also when preparing or executing it throws, which is the
    // path Fails depends on.
    TFreeStatement Free{S};
    S->SetLogCallback(&Calls, &TCalls::OnLog);
    S->SetSteppedProgressCallback(&Calls, &TCalls::OnStep);
    S->SetProgressCallback(&Calls, &TCalls::OnProgress);
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, true, false, true);
    // The return value is copied before Free runs, so the statement still exists when its count is
    // read.
    return S->RowsAffected;
  }
  std::pair<uint16_t, std::string> Fails(const std::string& SQL) {
    return ErrorOf([&] { Exec(SQL); });
  }
  // The values of field Field of table Table in index Index's order, read through a cursor.
  std::vector<int32_t> Column(const std::string& Table, const std::string& Field,
                              uint8_t Index = 0) {
    TDataCursor* C = TDataCursor::Create(Folder.get());
    TFreeCursor Free{C};
    C->SetTableName(Table);
    C->Open();
    C->SetIndexNumber(Index);
    // Placed before the first row, so the first GetNextRecord delivers it. An empty table ends the
    // loop at once and gives an empty vector.
    C->SetToBegin();
    std::vector<int32_t> Values;
    cursortest::TRow R = cursortest::NewRow(*C);
    while (C->GetNextRecord(R.data()) == PELDAN_NONE)
      Values.push_back(cursortest::Get<int32_t>(*C, R.data(), Field));
    return Values;
  }
  // Binary mode keeps the \r\n line ends as they are on disk. A file that can't be opened gives an
  // empty string rather than an error.
  std::string FileText(const std::string& Name) const {
    std::ifstream In(fs::path(Dir.Path()) / Name, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  bool Exists(const std::string& Name) const { return fs::exists(fs::path(Dir.Path()) / Name); }
  void MakeLoans() {
    // The three rows cover the hard cases of a text format: a leap day, quotes inside a string,
    // NULLs in the middle and at the end of a row, a negative fraction, a time just after midnight
    // and a float large enough to tempt an exponent.
    Exec(
        "CREATE TABLE loan (id INTEGER, name VARCHAR(20), day DATE, at TIME, rate NUMERIC(8,3), "
        "f FLOAT, PRIMARY KEY (id))");
    Exec("INSERT INTO loan VALUES (1, 'Sato', '2024-02-29', '13:45:10', 29.2, 0.5)");
    Exec("INSERT INTO loan VALUES (2, 'Kato \"K\"', NULL, NULL, -1.125, NULL)");
    Exec("INSERT INTO loan VALUES (3, NULL, '1999-12-31', '00:00:01', 15, 1e10)");
  }

  TCalls Calls;
  std::unique_ptr<TWorkingFolder> Here;
};

TEST_F(MaintenanceTest, EmptyTableReportsTheRowsItRemoved) {
  Exec("CREATE TABLE t (a INTEGER)");
  for (int I = 0; I < 37; ++I) Exec("INSERT INTO t VALUES (" + std::to_string(I) + ")");
  EXPECT_EQ(Exec("EMPTY TABLE t"), 37u);
  EXPECT_TRUE(Column("t", "a").empty());
  // Emptying an already empty table succeeds and counts nothing.
  EXPECT_EQ(Exec("EMPTY TABLE t"), 0u);
}

TEST_F(MaintenanceTest, IfExistsOnAMissingTableDoesNothing) {
  const char* Statements[] = {"EMPTY TABLE %s",
                              "OPTIMIZE TABLE %s ON i NOBACKUP",
                              "EXPORT TABLE %s TO [out.txt]",
                              "IMPORT TABLE %s FROM [in.txt]",
                              "VERIFY TABLE %s",
                              "REPAIR TABLE %s FORCEINDEXREBUILD",
                              "UPGRADE TABLE %s"};
  // The input file must exist, or the plain IMPORT below could report PELDAN_OSENOENT because of
  // the file instead of the table.
  std::ofstream(fs::path(Dir.Path()) / "in.txt") << "1\r\n";
  for (const char* Pattern : Statements) {
    // Puts either "IF EXISTS nosuch" or "nosuch" in place of the two characters %s, so the same
    // pattern serves for the silent and the failing form.
    auto Text = [&](const char* Name) {
      std::string S = Pattern;
      S.replace(S.find("%s"), 2, Name);
      return S;
    };
    SCOPED_TRACE(Pattern);
    Calls = {};
    EXPECT_EQ(Exec(Text("IF EXISTS nosuch")), 0u);
    EXPECT_TRUE(Calls.Log.empty());
    EXPECT_FALSE(Exists("out.txt"));
    EXPECT_FALSE(Exists("nosuch.dat"));
    // The same statement without IF EXISTS must fail, which shows that the clause is what kept it
    // quiet. The failure must not leave an output file either.
    EXPECT_EQ(Fails(Text("nosuch")).first, PELDAN_OSENOENT);
    EXPECT_FALSE(Exists("out.txt"));
  }
}

TEST_F(MaintenanceTest, ExportWritesEveryFieldInFieldOrder) {
  MakeLoans();
  EXPECT_EQ(Exec("EXPORT TABLE loan TO [all.txt]"), 3u);
  // Strings are quoted with inner quotes doubled, and a NULL is nothing between delimiters, so row
  // 2 ends in a bare comma for its NULL float. Times use the 12-hour clock: 00:00:01 becomes
  // 12:00:01.000 AM. Numbers lose trailing zeros and 1e10 is written out in full.
  EXPECT_EQ(FileText("all.txt"),
            "1,\"Sato\",2024-02-29,01:45:10.000 PM,29.2,0.5\r\n"
            "2,\"Kato \"\"K\"\"\",,,-1.125,\r\n"
            "3,,1999-12-31,12:00:01.000 AM,15,10000000000\r\n");
  EXPECT_GT(Calls.Progress, 0);
  // COLUMNS sets the order as well as the choice of fields: rate comes before id although the
  // table has them the other way round.
  EXPECT_EQ(Exec("EXPORT TABLE loan TO [some.txt] DELIMITER '|' WITH HEADERS COLUMNS (rate, id) "
                 "DECIMAL ','"),
            3u);
  EXPECT_EQ(FileText("some.txt"), "rate|id\r\n29,2|1\r\n-1,125|2\r\n15|3\r\n");
}

TEST_F(MaintenanceTest, ExportAndImportRoundTripUnderEveryOption) {
  MakeLoans();
  Exec(
      "CREATE TABLE copy (id INTEGER, name VARCHAR(20), day DATE, at TIME, rate NUMERIC(8,3), "
      "f FLOAT, PRIMARY KEY (id))");
  Exec("EXPORT TABLE loan TO [plain.txt]");
  // Each entry is appended to both the EXPORT and the IMPORT, so the reader is told the same
  // format as the writer. Where the decimal sign is a comma, the delimiter is something else, or
  // 29,2 would read as two fields.
  const std::string Options[] = {
      "", " DELIMITER ';' WITH HEADERS",
      " DELIMITER ';' DATE 'dd/mm/yyyy' TIME 'hh:mm:ss' DECIMAL ','",
      " DELIMITER '|' DATE 'mm.dd.yyyy' TIME 'hh.mm.ss ampm' DECIMAL ':'"};
  for (const std::string& O : Options) {
    SCOPED_TRACE(O);
    // The rows of the last round have the same ids and would collide with the primary key.
    Exec("EMPTY TABLE copy");
    EXPECT_EQ(Exec("EXPORT TABLE loan EXCLUSIVE TO [o.txt]" + O), 3u);
    EXPECT_EQ(Exec("IMPORT TABLE copy FROM [o.txt]" + O), 3u);
    // The copy is exported again in the default format, so one comparison with plain.txt covers
    // every field of every row, whatever options the round used.
    Exec("EXPORT TABLE copy TO [again.txt]");
    EXPECT_EQ(FileText("again.txt"), FileText("plain.txt"));
    // Removed so that no round can pass on the files of the one before.
    fs::remove(fs::path(Dir.Path()) / "o.txt");
    fs::remove(fs::path(Dir.Path()) / "again.txt");
  }
}

TEST_F(MaintenanceTest, BadColumnListsFailBeforeAnyFileIsMade) {
  MakeLoans();
  EXPECT_EQ(Fails("EXPORT TABLE loan TO [x.txt] COLUMNS (id, nosuch)").first, PELDAN_OUTOFRANGE);
  std::ofstream(fs::path(Dir.Path()) / "in.txt") << "1\r\n";
  EXPECT_EQ(Fails("IMPORT TABLE loan FROM [in.txt] COLUMNS (nosuch)").first, PELDAN_OUTOFRANGE);
  // The refused import added no row to the three already there.
  EXPECT_EQ(Column("loan", "id").size(), 3u);
  // Repeats one valid name, so only the number of columns can be at fault. Each further name adds
  // the four characters ", id": Names(3) is "id, id, id".
  auto Names = [](int Count) {
    std::string S = "id";
    for (int I = 1; I < Count; ++I) S += ", id";
    return S;
  };
  // 1024 names are within the limit; the 1025th is refused where it stands.
  EXPECT_EQ(Exec("EXPORT TABLE loan TO [wide.txt] COLUMNS (" + Names(1024) + ")"), 3u);
  const auto [Code, Message] = Fails("EXPORT TABLE loan TO [x.txt] COLUMNS (" + Names(1025) + ")");
  EXPECT_EQ(Code, PELDAN_SQLPARSE);
  // The text up to and including the parenthesis is 38 characters, so the first name stands at
  // column 39 and each later one 4 further on. The 1025th has 1024 names before it: 39 + 4 * 1024
  // = 4135.
  EXPECT_EQ(Message,
            "SQL parsing error - Maximum number of columns (1024) exceeded in EXPORT TABLE SQL "
            "statement at line 1, column " +
                std::to_string(39 + 4 * 1024));
  EXPECT_FALSE(Exists("x.txt"));
}

TEST_F(MaintenanceTest, FileNamesAreTheLocalUsersOwnPaths) {
  MakeLoans();
  // Single quotes make a string, not a name, so the statement is refused; brackets and double
  // quotes are accepted below. The quote stands at column 22, after the 21 characters of "EXPORT
  // TABLE loan TO ".
  EXPECT_EQ(Fails("EXPORT TABLE loan TO 'x.txt'").second,
            "SQL parsing error - Expected file name but instead found 'x.txt' in EXPORT TABLE SQL "
            "statement at line 1, column 22");
  fs::create_directories(fs::path(Dir.Path()) / "sub");
  // Relative to the working folder, "\" a folder separator, absolute paths as they are.
  Exec("EXPORT TABLE loan TO [sub\\rel.txt]");
  EXPECT_TRUE(Exists("sub/rel.txt"));
  const std::string Absolute = (fs::path(Dir.Path()) / "sub" / "abs.txt").string();
  Exec("EXPORT TABLE loan TO \"" + Absolute + "\"");
  EXPECT_TRUE(Exists("sub/abs.txt"));
  // The working folder counts, not the database folder.
  const fs::path Elsewhere = fs::path(Dir.Path()) / "elsewhere";
  fs::create_directories(Elsewhere);
  {
    // Only the export runs in the other folder; the end of the block goes back to the test's
    // folder.
    TWorkingFolder There(Elsewhere);
    Exec("EXPORT TABLE loan TO [moved.txt]");
  }
  EXPECT_TRUE(Exists("elsewhere/moved.txt"));
  EXPECT_EQ(Fails("IMPORT TABLE loan FROM [missing.txt]").first, PELDAN_OSENOENT);
}

TEST_F(MaintenanceTest, VerifyRepairAndUpgradeLogThroughTheStatement) {
  // A fixed clock makes the log lines exact: 46000.5 appears in them as 2025-12-09 12:00:00, the
  // half day being noon.
  SetEngineClock([] { return 46000.5; });
  // Puts the clock back however the test ends, because the setting outlives this fixture.
  struct TRestore {
    ~TRestore() { SetEngineClock({}); }
  } Restore;
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  Exec("CREATE INDEX ib ON t (b)");
  // b runs from v5 down to v1 while a goes up from 0, so reading in the order of index ib gives a
  // as 4, 3, 2, 1, 0. That is what the check after the repair relies on.
  for (int I = 0; I < 5; ++I)
    Exec("INSERT INTO t VALUES (" + std::to_string(I) + ", 'v" + std::to_string(5 - I) + "')");
  const std::vector<std::string> Sound = {
      "Verification of table t started at 2025-12-09 12:00:00",
      "Verification of table t completed at 2025-12-09 12:00:00"};
  EXPECT_EQ(Exec("VERIFY TABLE t"), 0u);
  // Calls was not cleared since the table was made, so this also shows that the CREATE and INSERT
  // statements logged nothing.
  EXPECT_EQ(Calls.Log, Sound);

  // A key taken out of the secondary index behind the engine's back.
  {
    TDataCursor* C = TDataCursor::Create(Folder.get());
    C->SetTableName("t");
    C->Exclusive = true;
    C->Open();
    // Index 1 is ib; it must be selected first, because BuildKey and RemoveKey are given no index
    // of their own.
    C->SetIndexNumber(1);
    TRecord* R = C->Table->GetRecordBuffer(C, 2);
    std::vector<uint8_t> Key(RangeKeySize);
    C->BuildKey(R->Data(), Key.data());
    // The key has been built by now, so the record's buffer is no longer needed. The record itself
    // stays in the table, and only its index entry goes.
    C->Table->ReleaseRecordBuffer(R);
    C->RemoveKey(Key.data());
    // Flushed and closed before VERIFY runs, so that the statement finds the damage and is not
    // kept out by the exclusive open.
    C->FlushBuffers(true, false, true, true, true);
    TDataCursor::Destroy(C);
  }
  Calls = {};
  Exec("VERIFY TABLE t");
  // A sound table logs just the start and completion lines, so more than two means that something
  // was found.
  EXPECT_GT(Calls.Log.size(), 2u);
  Calls = {};
  Exec("REPAIR TABLE t");
  EXPECT_NE(std::find(Calls.Log.begin(), Calls.Log.end(), "Invalid indexes fixed"),
            Calls.Log.end());
  EXPECT_FALSE(Calls.Steps.empty());
  Calls = {};
  Exec("VERIFY TABLE t");
  EXPECT_EQ(Calls.Log, Sound);
  // Read through the repaired index: a key still missing would leave its row out of this list.
  EXPECT_EQ(Column("t", "a", 1), (std::vector<int32_t>{4, 3, 2, 1, 0}));

  // Only FORCEINDEXREBUILD rebuilds the indexes of a sound table.
  const auto Rebuilt = [&] {
    return std::find(Calls.Steps.begin(), Calls.Steps.end(), "Rebuilding indexes") !=
           Calls.Steps.end();
  };
  Calls = {};
  Exec("REPAIR TABLE t");
  EXPECT_FALSE(Rebuilt());
  Calls = {};
  Exec("REPAIR TABLE t FORCEINDEXREBUILD");
  EXPECT_TRUE(Rebuilt());

  Calls = {};
  EXPECT_EQ(Exec("UPGRADE TABLE t"), 0u);
  EXPECT_EQ(Calls.Log, std::vector<std::string>{
                           "t is already at the highest table version of 4.00, upgrade aborted"});
}

TEST_F(MaintenanceTest, OptimizeRewritesTheTableInTheIndexOrder) {
  Exec("CREATE TABLE t (a INTEGER, b INTEGER)");
  Exec("CREATE INDEX i ON t (b)");
  // Row a holds Bs[a], so the insert order differs from the order of b and a table that was not
  // rewritten would show.
  const int32_t Bs[] = {50, 10, 40, 20, 30};
  for (int I = 0; I < 5; ++I)
    Exec("INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(Bs[I]) + ")");
  EXPECT_EQ(Exec("OPTIMIZE TABLE t ON i NOBACKUP"), 5u);
  // NaturalOrderIndex reads the rows as they are stored, without sorting by an index, so the
  // ascending values prove that the records themselves were moved.
  EXPECT_EQ(Column("t", "b", NaturalOrderIndex), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  const TDataEngine& E = GetEngine();
  for (const std::string& Extension :
       {E.TableDataBackupExtension, E.TableIndexBackupExtension, E.TableBlobBackupExtension})
    EXPECT_FALSE(Exists("t" + Extension)) << Extension;
  // Without NOBACKUP the old files stay as the backup.
  EXPECT_EQ(Exec("OPTIMIZE TABLE t"), 5u);
  EXPECT_TRUE(Exists("t" + E.TableDataBackupExtension));
  // The first OPTIMIZE left a stored as 1, 3, 4, 2, 0. Without an ON clause the rows return to the
  // order they were inserted in.
  EXPECT_EQ(Column("t", "a", NaturalOrderIndex), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

// Zeros over a table shaped like the loan history, starting at every phase of a record: a block
// may end inside a record's fields, past its zeroed header, or start inside them. The repair
// keeps no row with NULL where the table allows none, and loses exactly the rows whose fields
// the zeros changed or whose header they wiped.
TEST_F(MaintenanceTest, ZerosOverRecordsLeaveNoRowTheTableRefuses) {
  Exec(
      "CREATE TABLE h (CODE SMALLINT NOT NULL, SEQ SMALLINT NOT NULL, SEQNO SMALLINT NOT NULL, "
      "DATE DATE, KARIIRE INTEGER, HENSAI INTEGER, RIRITSU FLOAT, PRIMARY KEY (CODE, SEQ, SEQNO))");
  // Makes 24 rows with different codes, sequence numbers and amounts, so the bytes of a row's
  // fields identify it in the checks below.
  for (int C = 1; C <= 3; ++C)
    for (int S = 1; S <= 8; ++S)
      Exec("INSERT INTO h VALUES (" + std::to_string(C) + ", " + std::to_string(S) + ", 0, NULL, " +
           std::to_string(C * 100000 + S * 1000) + ", " + std::to_string(S * 500) + ", 18.0)");
  size_t Data = 0, Length = 0;
  std::vector<uint16_t> Required;
  {
    TDataCursor* C = TDataCursor::Create(Folder.get());
    TFreeCursor Free{C};
    C->SetTableName("h");
    C->Open();
    // The layout is taken from the open table rather than written down here, so the test follows
    // the engine's record format.
    Data = size_t(C->Table->DataFile().DataOffset());
    Length = C->Table->GetRecordSize();
    for (const char* Name : {"CODE", "SEQ", "SEQNO"})
      Required.push_back(C->GetFieldDefinition(C->GetFieldNumber(Name))->Offset);
  }
  const std::string Pristine = FileText("h.dat"), PristineIndex = FileText("h.idx");
  const size_t Slots = (Pristine.size() - Data) / Length;
  // The bytes of one record without its header, which is also the form in which Rows keeps what
  // the repair saved.
  auto Fields = [&](const std::string& File, size_t Slot) {
    return File.substr(Data + Slot * Length + RecordHeaderSize, Length - RecordHeaderSize);
  };
  auto Write = [&](const std::string& Name, const std::string& Bytes) {
    std::ofstream(fs::path(Dir.Path()) / Name, std::ios::binary | std::ios::trunc) << Bytes;
  };
  // Compared from byte 5 of a record on, so a header counts as wiped when the rest of it is zero,
  // whatever its first five bytes hold.
  const std::string NoHeader(RecordHeaderSize - 5, '\0');
  // Starts two record lengths before the first record, so the early rounds also zero bytes in
  // front of the data. Steps of 7 shift the edges of the block within the records from round to
  // round.
  for (size_t At = Data - 2 * Length; At < Data + 6 * Length; At += 7) {
    SCOPED_TRACE("zeros at " + std::to_string(At));
    std::string Damaged = Pristine;
    // At most 512 bytes, cut short at the end of the file so that the fill stays inside the
    // string.
    std::fill_n(Damaged.begin() + std::ptrdiff_t(At), std::min<size_t>(512, Damaged.size() - At),
                '\0');
    // A folder of its own each time, and no journal of the last round's repair, which the
    // restored header's counter would have applied.
    Folder.reset();
    Write("h.dat", Damaged);
    // The index goes back to its undamaged state, so each round starts with keys for rows whose
    // records may be gone.
    Write("h.idx", PristineIndex);
    fs::remove(fs::path(Dir.Path()) / ("h" + GetEngine().TableJournalExtension));
    Folder = NewFolder();
    Exec("REPAIR TABLE h");
    std::set<std::string> Rows;
    {
      TDataCursor* C = TDataCursor::Create(Folder.get());
      TFreeCursor Free{C};
      C->SetTableName("h");
      C->Open();
      cursortest::TRow R = cursortest::NewRow(*C);
      C->SetToBegin();
      while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
        // The byte at a field's offset is 1 when the field has a value; the key fields are NOT
        // NULL, so any other value is a row the table should have refused.
        for (const uint16_t Offset : Required) EXPECT_EQ(R[Offset], 1) << "a NULL key";
        Rows.insert(std::string(reinterpret_cast<const char*>(R.data()) + RecordHeaderSize,
                                Length - RecordHeaderSize));
      }
    }
    for (size_t Slot = 0; Slot < Slots; ++Slot) {
      // A record can lose its row through the header alone, even with its fields unchanged.
      const bool Wiped = Damaged.compare(Data + Slot * Length + 5, NoHeader.size(), NoHeader) == 0;
      // Compares contents, not positions: zeros written over bytes that were already zero change
      // nothing, and such a row must survive.
      const bool Touched = Wiped || Fields(Damaged, Slot) != Fields(Pristine, Slot);
      EXPECT_EQ(Rows.count(Fields(Pristine, Slot)), Touched ? 0u : 1u) << "slot " << Slot + 1;
    }
    Calls = {};
    Exec("VERIFY TABLE h");
    // Two lines are the start and the completion, so the repaired table has nothing left to
    // report.
    EXPECT_EQ(Calls.Log.size(), 2u);
    for (const auto& E : fs::directory_iterator(Dir.Path()))
      if (E.path().filename().string().rfind("DAMAGED_", 0) == 0) fs::remove_all(E.path());
  }
}

// A row of NULLs stored with its ID and hash is a row: the repair keeps every one.
TEST_F(MaintenanceTest, StoredRowsOfNullsSurviveTheRepair) {
  Exec("CREATE TABLE n (a INTEGER, b VARCHAR(10))");
  for (int I = 0; I < 3; ++I) Exec("INSERT INTO n VALUES (NULL, NULL)");
  Exec("REPAIR TABLE n");
  TDataCursor* C = TDataCursor::Create(Folder.get());
  TFreeCursor Free{C};
  C->SetTableName("n");
  C->Open();
  // The count comes from the table itself, so a row dropped by the repair would show even though
  // its values are all NULL.
  EXPECT_EQ(C->Table->GetRecordCount(), 3u);
}

// A data file too short for a header, all that a creation killed early leaves: its name can be
// dropped and made again, and a repair says there is nothing in it to repair.
TEST_F(MaintenanceTest, ANameWhoseDataFileHoldsNoHeaderCanBeDroppedAndMadeAgain) {
  for (const size_t Size : {size_t(0), size_t(100)}) {
    SCOPED_TRACE(std::to_string(Size) + " bytes");
    // Opening the stream truncates the file, and the temporary closes it at the end of the
    // statement, so the bytes are on disk before the next statement runs.
    auto Leave = [&] { std::ofstream(fs::path(Dir.Path()) / "x.dat") << std::string(Size, 'x'); };
    Leave();
    const auto [Code, Text] = Fails("REPAIR TABLE x");
    EXPECT_EQ(Code, PELDAN_HEADERCORRUPT);
    EXPECT_NE(Text.find("nothing to repair"), std::string::npos) << Text;
    // The failed repair must leave the file alone; removing it is the job of DROP TABLE.
    EXPECT_TRUE(Exists("x.dat"));
    EXPECT_EQ(Exec("DROP TABLE x"), 0u);
    EXPECT_FALSE(Exists("x.dat"));
    // The same remains again, this time to show that the name works for a new table once it is
    // dropped.
    Leave();
    Exec("DROP TABLE x");
    Exec("CREATE TABLE x (a INTEGER)");
    Exec("INSERT INTO x VALUES (7)");
    EXPECT_EQ(Column("x", "a"), std::vector<int32_t>{7});
    Exec("DROP TABLE x");
  }
}

// ---- server-side sessions

class ReadOnlyUser : public TSessionServerSide {
 public:
  std::vector<int> Asked;
  bool GetDatabaseDirectory(const std::string&, std::string&) override { return false; }
  uint32_t GetDatabaseRights(const std::string&) override { return 1; }
  // Notes the right before judging it, so Asked also holds the refused ones. Only right 0 passes;
  // any other raises PELDAN_REMOTENOTAUTH.
  void CheckDatabaseRight(TSessionFolder&, uint8_t Right) override {
    Asked.push_back(Right);
    if (Right != 0) GetEngine().RaiseError(PELDAN_REMOTENOTAUTH, TErrorArgs{});
  }
};

TEST_F(MaintenanceTest, AServerSideUserNeedsTheRightOfEachStatement) {
  MakeLoans();
  // One row with the six fields of loan, valid in itself, so the import is refused for the missing
  // right and not for its input.
  std::ofstream(fs::path(Dir.Path()) / "in.txt") << "9,,,,,\r\n";
  auto Fake = std::make_unique<ReadOnlyUser>();
  // The session takes ownership below; this pointer is for reading Asked and setting the transfer
  // folder while the session still has the user.
  ReadOnlyUser* U = Fake.get();
  Session.SetServerSide(std::move(Fake));
  // Takes the user out of the session at the end of the test, also when a statement throws. The
  // loans were made before it went in, while the session was still local.
  struct TRestore {
    TDataSession& S;
    ~TRestore() { S.SetServerSide(nullptr); }
  } Restore{Session};
  const std::string Before = FileText("loan.dat");
  struct {
    const char* SQL;
    int Right;
  } Refused[] = {{"IMPORT TABLE loan FROM [in.txt]", 1},
                 {"EMPTY TABLE loan", 3},
                 {"OPTIMIZE TABLE loan NOBACKUP", 8},
                 {"VERIFY TABLE loan", 8},
                 {"REPAIR TABLE loan", 8},
                 {"UPGRADE TABLE loan", 8}};
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.SQL);
    U->Asked.clear();
    EXPECT_EQ(Fails(C.SQL).first, PELDAN_REMOTENOTAUTH);
    // Exactly one right is asked for, so the statement stopped at the first refusal.
    EXPECT_EQ(U->Asked, std::vector<int>{C.Right});
  }
  // Byte for byte the same data file: the refusals came before anything was written to it.
  EXPECT_EQ(FileText("loan.dat"), Before);
  // The read right is enough to export; the name reaches the cursor as the client wrote it,
  // which keeps it inside the session's transfer folder.
  U->TransferFolder = Dir.Path();
  fs::create_directories(fs::path(Dir.Path()) / "out");
  U->Asked.clear();
  EXPECT_EQ(Exec("EXPORT TABLE loan TO [out\\x.txt]"), 3u);
  EXPECT_EQ(U->Asked, std::vector<int>{0});
  EXPECT_TRUE(Exists("out/x.txt"));
  // A name that climbs out of the transfer folder is refused, even though the user may read the
  // table.
  EXPECT_EQ(Fails("EXPORT TABLE loan TO [..\\x.txt]").first, PELDAN_OSEACCES);
}

}  // namespace
}  // namespace peldan
