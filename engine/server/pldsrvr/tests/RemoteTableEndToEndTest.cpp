// Whole-table work of remote cursors against a real pldsrvr on 127.0.0.1, each result read back
// by a local cursor on the same database folder: create, alter, empty, rename and delete, index
// changes, copy, text transfer and streams, verification, and the refusals a client sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/pldsrvr/tests/ServerProcessFixture.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using cursortest::Def;
using testing_files::TTempFolder;

// Loans: ID (primary key), NAME, AMOUNT, and the index ByName.
TTableDefinition LoansTable() {
  // Fields are numbered from one in the order they are listed, so the {1} here keys the primary
  // index on ID and the {2} below keys ByName on NAME.
  TTableDefinition T = cursortest::AppTable(
      {Def("ID", dtInteger, 0, true), Def("NAME", dtString, 10), Def("AMOUNT", dtInteger)}, {1});
  // The slot and the count go together: ByName sits in slot 1 and SecondaryIndexCount says one
  // secondary index is in use. Another index would need both the next slot and a higher count.
  T.Indexes[1] = cursortest::Key({2}, false, "ByName");
  T.SecondaryIndexCount = 1;
  return T;
}

// Turns a refusal into a comparable value: the code of the engine error that Call throws, or 0
// when it returns normally. An exception of another type is not caught here and fails the test.
uint16_t ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& Error) {
    return Error.ErrorCode;
  }
  return 0;
}

// Each test gets a server process of its own, started in SetUp. The usual path is MakeTable
// through the local directory, work through a Remote cursor, then Contents to read the outcome
// locally. Remote cursors are exclusive, so they are closed or destroyed before Contents opens the
// same table.
class RemoteTableEndToEndTest : public TServerProcessTest {
 protected:
  std::string ExtraSettings() const override { return "TransferFolder=" + Path("transfer") + "\n"; }
  void SetUp() override {
    TServerProcessTest::SetUp();
    // The folder is on disk before the server starts with a setting that names it.
    std::filesystem::create_directories(Dir / "transfer");
    StartServer();
  }

  // A local table Name with Count records: ID i, NAME "N<i mod 7>" (NULL for every fifth),
  // AMOUNT 100 i.
  void MakeTable(const std::string& Name, int32_t Count) {
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName(Name);
    C->Exclusive = true;
    TTableDefinition T = LoansTable();
    C->CreateTable(T);
    C->Open();
    for (int32_t I = 1; I <= Count; ++I) {
      // A new zeroed buffer for each record is what makes an unset field NULL: record 5 skips NAME
      // and gets NULL, while record 8 gets "N1", the same as record 1. ByName therefore holds
      // duplicates once Count reaches 8.
      std::vector<uint8_t> R(C->RecordSize, 0);
      const int32_t Amount = 100 * I;
      const std::string Text = "N" + std::to_string(I % 7);
      C->SetField(1, R.data(), false, false, &I);
      if (I % 5 != 0) C->SetField(2, R.data(), false, false, Text.c_str());
      C->SetField(3, R.data(), false, false, &Amount);
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }

  // Every record of the local table Name in primary-key order, one text each; the field count
  // and the index names first.
  std::vector<std::string> Contents(const std::string& Name) {
    // For a table from MakeTable the list starts "3 fields; ByName", then "1|N1|100|" and so on,
    // with record 5 as "5|NULL|500|". An empty table still gives one entry, the shape line, so the
    // size is the record count plus one.
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName(Name);
    C->Open();
    std::vector<std::string> Rows;
    std::string Shape = std::to_string(C->FieldCount) + " fields;";
    // Index numbers run from 1, so the shape line names the secondary indexes and leaves the
    // primary key out.
    for (uint32_t I = 1; I <= C->GetIndexCount(); ++I)
      Shape += " " + C->Table->GetIndexDefinition(int(I)).Name();
    Rows.push_back(Shape);
    std::vector<uint8_t> R(C->RecordSize + 8, 0);
    C->SetToBegin();
    // Any code other than PELDAN_NONE ends the list, and the comparison with the expected rows
    // then shows whether it ended early.
    while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
      std::string Row;
      for (uint16_t F = 1; F <= C->FieldCount; ++F) {
        bool Null = false;
        // Zeroed for each field and wider than the longest string column here (20 characters), so
        // text ends in a NUL. A type that is not dtString is read below as a 32-bit integer; a
        // table with other types would need another branch.
        char Value[64] = {};
        C->GetField(F, R.data(), Null, Value);
        if (Null)
          Row += "NULL";
        else if (C->GetFieldDefinition(F)->DataType == dtString)
          Row += Value;
        else
          Row += std::to_string(*reinterpret_cast<int32_t*>(Value));
        Row += "|";
      }
      Rows.push_back(Row);
    }
    TDataCursor::Destroy(C);
    return Rows;
  }

  // A remote cursor on Name, exclusive, opened when Open.
  static TDataCursor* Remote(TDataDirectory& D, const std::string& Name, bool Open) {
    // The caller owns the cursor and must pass it to TDataCursor::Destroy. Exclusive is set before
    // Open because it decides how the table is opened.
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Name);
    C->Exclusive = true;
    if (Open) C->Open();
    return C;
  }
};

// R is the remote cursor and L the local one, both on the table "Fresh". They take turns:
// whichever has the table open closes it before the other side, or Contents, opens it, so the
// order of Open and Close calls below matters.
TEST_F(RemoteTableEndToEndTest, TableLifecycleThroughTheServerIsWhatALocalCursorSees) {
  // An empty table made locally from the same definition is the yardstick for the one the server
  // creates.
  MakeTable("Model", 0);
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Fresh", false);
  TTableDefinition T = LoansTable();
  T.Description = "remote";
  R->CreateTable(T);
  EXPECT_EQ(Contents("Fresh"), Contents("Model"));
  // Reopen leaves the new table open in the cursor.
  TDataCursor* Kept = Remote(D, "Kept", false);
  TTableDefinition K = LoansTable();
  K.Reopen = true;
  Kept->CreateTable(K);
  EXPECT_TRUE(Kept->Active);
  EXPECT_EQ(Kept->FieldCount, 3);
  EXPECT_EQ(Kept->GetRecordCount(), 0u);
  TDataCursor::Destroy(Kept);
  // The header the server reads is the file's.
  uint8_t FromServer[512], FromFile[512];
  std::string Password;
  R->ReadTableHeader(FromServer, Password, 255);
  TDataCursor* L = TDataCursor::Create(Local.get());
  L->SetTableName("Fresh");
  // Nothing writes to the table between the two header reads, so all 512 bytes can be compared,
  // not just chosen fields.
  L->ReadTableHeader(FromFile, Password, 255);
  EXPECT_EQ(std::memcmp(FromServer, FromFile, 512), 0);

  // A new field, then records written locally and emptied remotely.
  TTableDefinition Wider =
      cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 10),
                            Def("AMOUNT", dtInteger), Def("NOTE", dtString, 20)},
                           {1});
  Wider.Indexes[1] = cursortest::Key({2}, false, "ByName");
  Wider.SecondaryIndexCount = 1;
  R->AlterTable(Wider, true);
  std::vector<std::string> Rows = Contents("Fresh");
  // Rows[0] below needs at least one entry, so an empty list has to stop the test here.
  ASSERT_FALSE(Rows.empty());
  EXPECT_EQ(Rows[0], "4 fields; ByName");
  L->Open();
  for (int32_t I = 1; I <= 3; ++I) {
    std::vector<uint8_t> Record(L->RecordSize, 0);
    // Only ID is set, so the other three fields of these records stay NULL.
    L->SetField(1, Record.data(), false, false, &I);
    L->AppendRecord(Record.data());
  }
  // R opens the table exclusively further down, which needs the local cursor to have let go of it.
  L->Close();
  // Four entries are the shape line and three records.
  EXPECT_EQ(Contents("Fresh").size(), 4u);
  R->Open();
  EXPECT_EQ(R->GetRecordCount(), 3u);
  R->EmptyTable();
  EXPECT_EQ(R->GetRecordCount(), 0u);

  // Index changes on the open table.
  R->AddSecondaryIndex(cursortest::Key({4}, false, "ByNote"), false, 0, 0);
  // The open cursor can use the new index at once.
  EXPECT_EQ(R->GetIndexCount(), 2u);
  R->SetIndexName("ByNote");
  // Releases the exclusive hold so that the local cursor inside Contents can open the table. The
  // same is done after the index is deleted.
  R->Close();
  // The table was emptied above, so the shape line is the whole list.
  EXPECT_EQ(Contents("Fresh"), (std::vector<std::string>{"4 fields; ByName ByNote"}));
  R->Open();
  R->DeleteIndex("ByName");
  // The open cursor's own copy of the definitions follows the server's.
  EXPECT_EQ(R->GetIndexCount(), 1u);
  // The failed selection leaves the cursor usable: the next line selects the remaining index on
  // it.
  EXPECT_EQ(ErrorOf([&] { R->SetIndexName("ByName"); }), PELDAN_INVALIDINDEXNAME);
  R->SetIndexName("ByNote");
  R->Close();
  EXPECT_EQ(Contents("Fresh"), (std::vector<std::string>{"4 fields; ByNote"}));

  R->RenameTable("Renamed");
  EXPECT_FALSE(Local->TableExists("Fresh", false, false));
  EXPECT_TRUE(Local->TableExists("Renamed", false, false));
  // The cursor is pointed at the new name before the delete, so DeleteTable acts on "Renamed" and
  // not on "Fresh", which is gone.
  R->SetTableName("Renamed");
  R->DeleteTable();
  EXPECT_FALSE(Local->TableExists("Renamed", false, false));
  // Deleting a second time reports the missing file through the engine's own error code, carried
  // back from the server.
  EXPECT_EQ(ErrorOf([&] { R->DeleteTable(); }), PELDAN_OSENOENT);
  TDataCursor::Destroy(L);
  TDataCursor::Destroy(R);
}

TEST_F(RemoteTableEndToEndTest, CopyWithoutADatabaseNameStaysInTheCursorsDatabase) {
  MakeTable("Loans", 30);
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Loans", true);
  std::vector<uint16_t> Progress;
  R->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  R->CopyTable("", "LoansCopy", true, true);
  // Destroying the exclusive cursor first lets Contents open "Loans" locally.
  TDataCursor::Destroy(R);
  EXPECT_EQ(Contents("LoansCopy"), Contents("Loans"));
  // Calling back() on an empty vector is undefined, so a run without progress reports stops here.
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back(), 100);
}

TEST_F(RemoteTableEndToEndTest, OptimizeAndUpgradeReportThroughTheCursorsCallbacks) {
  MakeTable("Loans", 25);
  const std::vector<std::string> Before = Contents("Loans");
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Loans", false);
  // Percentages and log lines go into one list, which keeps their order: a last entry of "100"
  // also means that no log line came after the final percentage.
  std::vector<std::string> Heard;
  R->SetProgressCallback([&](uint16_t P) { Heard.push_back(std::to_string(P)); });
  R->SetLogCallback([&](const std::string& Line) { Heard.push_back(Line); });
  R->OptimizeTable("ByName", true, true);
  ASSERT_FALSE(Heard.empty());
  EXPECT_EQ(Heard.back(), "100");
  // Cleared so that the upgrade's output can be compared as a whole: exactly one line and no
  // percentage.
  Heard.clear();
  // A current table is left alone, and the line saying so reaches the client.
  R->UpgradeTable(false, true);
  EXPECT_EQ(Heard, (std::vector<std::string>{
                       "Loans is already at the highest table version of 4.00, upgrade aborted"}));
  TDataCursor::Destroy(R);
  // Contents walks the primary key, so this compares the records themselves and does not depend on
  // the physical order an optimize leaves behind.
  EXPECT_EQ(Contents("Loans"), Before);
}

TEST_F(RemoteTableEndToEndTest, ExportedTextAndSavedStreamsLoadIntoEmptyCopiesUnchanged) {
  MakeTable("Loans", 40);
  MakeTable("FromText", 0);
  MakeTable("FromStream", 0);
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Loans", true);
  std::vector<TFieldDefinition> Fields;
  // The definitions are copied in field order, and export and import are both given this same
  // list, so column n of the text is field n on both sides.
  for (uint16_t F = 1; F <= R->FieldCount; ++F) Fields.push_back(*R->GetFieldDefinition(F));
  std::vector<uint16_t> Progress;
  R->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  // The separator, date and time formats, decimal sign and last flag must be the same as in the
  // import below. The return value is the number of records written.
  EXPECT_EQ(R->ExportTable("loans.txt", ';', 3, Fields.data(), "yyyy/mm/dd", "hh:nn:ss", '.', true),
            40u);
  // The file lands in the transfer folder; the server reported its progress.
  EXPECT_TRUE(std::filesystem::exists(Dir / "transfer" / "loans.txt"));
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back(), 100);
  std::vector<uint8_t> Stream;
  // The stream ends up in this process's memory and is sent back through another cursor; saving
  // and loading name the same StreamPlain mode.
  R->SaveToStream(Stream, TDataCursor::StreamPlain);
  EXPECT_FALSE(Stream.empty());

  TDataCursor* Text = Remote(D, "FromText", true);
  EXPECT_EQ(
      Text->ImportTable("loans.txt", ';', 3, Fields.data(), "yyyy/mm/dd", "hh:nn:ss", '.', true),
      40u);
  TDataCursor* Loaded = Remote(D, "FromStream", true);
  Loaded->LoadFromStream(Stream.data(), int64_t(Stream.size()), TDataCursor::StreamPlain);
  EXPECT_EQ(Loaded->GetRecordCount(), 40u);
  // All three cursors hold their tables exclusively and have to go before the local reads that
  // follow.
  TDataCursor::Destroy(Loaded);
  TDataCursor::Destroy(Text);
  TDataCursor::Destroy(R);
  const std::vector<std::string> Original = Contents("Loans");
  EXPECT_EQ(Contents("FromText"), Original);
  EXPECT_EQ(Contents("FromStream"), Original);
}

TEST_F(RemoteTableEndToEndTest, TransferNamesLeadingOutOfTheTransferFolderAreRefused) {
  MakeTable("Loans", 5);
  std::filesystem::create_directories(Dir / "outside");
  // The bait has three columns split by ';', the shape the import asks for, so its refusal comes
  // from the name and not from the content.
  WriteFile(Path("outside/secret.txt"), "1;\"x\";2\r\n");
  // Through this link a name such as "link/out.txt" looks as if it stays inside the transfer
  // folder while the file it reaches is outside.
  std::filesystem::create_symlink(Dir / "outside", Dir / "transfer" / "link");
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Loans", true);
  std::vector<TFieldDefinition> Fields;
  for (uint16_t F = 1; F <= R->FieldCount; ++F) Fields.push_back(*R->GetFieldDefinition(F));
  // Taken once the bait file exists, so an equal snapshot at the end means that no file was added
  // and the bait was not altered.
  const auto Before = Snapshot(Dir / "outside");
  // Four ways out: an absolute path, a climb with "..", a symbolic link, and the climb spelled
  // with backslashes.
  for (const std::string& Name :
       {Path("outside/out.txt"), std::string("../outside/out.txt"), std::string("link/out.txt"),
        std::string("..\\outside\\out.txt")}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ErrorOf([&] { R->ExportTable(Name, ';', 3, Fields.data(), "", "", '.', false); }),
              PELDAN_OSEACCES);
  }
  for (const std::string& Name :
       {std::string("/etc/hosts"), Path("outside/secret.txt"), std::string("../outside/secret.txt"),
        std::string("link/secret.txt")}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ErrorOf([&] { R->ImportTable(Name, ';', 3, Fields.data(), "", "", '.', false); }),
              PELDAN_OSEACCES);
  }
  EXPECT_EQ(Snapshot(Dir / "outside"), Before);
  // The five records of MakeTable are still the only ones, so no refused import appended a row.
  EXPECT_EQ(R->GetRecordCount(), 5u);
  TDataCursor::Destroy(R);
}

TEST_F(RemoteTableEndToEndTest, AnAlterTheClientWillNotLetLoseDataLeavesTheTableAsItWas) {
  MakeTable("Loans", 10);
  const std::vector<std::string> Before = Contents("Loans");
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Loans", false);
  std::vector<std::string> Questions;
  // Continue is passed by reference and carries the answer back, so setting it to false is what
  // stops the alter. The cause is a uint8_t, which std::to_string writes as digits.
  R->SetDataLostCallback([&](uint8_t Cause, const std::string& Message, bool& Continue, bool&) {
    Questions.push_back(std::to_string(Cause) + " " + Message);
    Continue = false;
  });
  // AMOUNT dropped.
  TTableDefinition Narrower =
      cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 10)}, {1});
  // The cursor abandons the rebuild when told not to go on; it raises nothing.
  EXPECT_EQ(ErrorOf([&] { R->AlterTable(Narrower, true, true, true); }), 0);
  ASSERT_FALSE(Questions.empty());
  // An entry is the cause, a space and the message, so this is cause 3 with the dropped field's
  // name as its message.
  EXPECT_EQ(Questions[0], "3 AMOUNT");
  EXPECT_EQ(Contents("Loans"), Before);
  TDataCursor::Destroy(R);
}

TEST_F(RemoteTableEndToEndTest, VerifyOnlyBringsItsFindingsToTheClientAndChangesNothing) {
  MakeTable("Loans", 20);
  // The index file's pages after its header go: the records no longer match their keys.
  {
    const std::string Index = Path("cases/Loans.idx");
    std::string Bytes = ReadFile(Index);
    // Guards the fill below, which starts at byte 2048, and makes sure there are pages beyond that
    // point to wipe.
    ASSERT_GT(Bytes.size(), 4096u);
    // The bytes are zeroed and not cut off, so the file keeps its length and only its content is
    // damaged.
    std::fill(Bytes.begin() + 2048, Bytes.end(), '\0');
    WriteFile(Index, Bytes);
  }
  // Taken after the damage and before the server opens the table, so the damaged state is what
  // must survive the verification.
  const auto Files = Snapshot(Dir / "cases");
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = Remote(D, "Loans", false);
  std::vector<std::string> Lines, Steps;
  R->SetLogCallback([&](const std::string& Line) { Lines.push_back(Line); });
  R->SetStepProgressCallback([&](const std::string& Step, uint16_t) { Steps.push_back(Step); });
  // False is the verdict on the damaged table; the details arrive through the two callbacks.
  EXPECT_FALSE(R->RepairTable(true, false, true, true, false));
  EXPECT_FALSE(Lines.empty());
  EXPECT_FALSE(Steps.empty());
  TDataCursor::Destroy(R);
  // The session ends before the second snapshot, so the files are compared after the client has
  // gone.
  S.reset();
  for (const auto& [Name, Bytes] : Snapshot(Dir / "cases")) {
    // Only the table's own files are compared; other files in the folder may differ. A table file
    // that was not there before makes at() throw, which fails the test too.
    if (Name.find(".idx") != std::string::npos || Name.find(".dat") != std::string::npos ||
        Name.find(".blb") != std::string::npos) {
      EXPECT_EQ(Bytes, Files.at(Name)) << Name;
    }
  }
}

}  // namespace
}  // namespace peldan
