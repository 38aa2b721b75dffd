/*
 * Runs the operations that rewrite or replace a whole table: optimise, alter, copy, empty, move,
 * and the backup of the index file. The usual path is to make a table of loans, take its rows as a
 * map by record ID, run the operation, and compare the rows and the files in the directory. Loans
 * reads through an open cursor, while LoansOf serves a closed one and leaves it closed. One test
 * installs a static hook that fails the replacement midway, to check that the old table comes
 * back.
 */
#include <filesystem>
#include <fstream>

#include "engine/cursor/tests/TableOpsTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorWholeTableTest : public TableOpsTest {
 protected:
  // The hook is static and would outlive a test that ends early, making replacements in later
  // tests call a lambda whose captures are gone.
  void TearDown() override { TDataCursor::BeforeTableReplace = nullptr; }
};

TEST_F(CursorWholeTableTest, OptimisingAnEmptyTableReportsOnlyTheEnd) {
  TDataCursor* C = MakeLoans(0);
  std::vector<uint16_t> Progress;
  C->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  EXPECT_EQ(C->OptimizeTable("", false), 0u);
  EXPECT_EQ(Progress, std::vector<uint16_t>{100});
  EXPECT_FALSE(C->Active);
  EXPECT_EQ(Tables(), std::vector<std::string>{"Loans"});
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, OptimiseKeepsRecordsIDsHashesAndCountersInIndexOrder) {
  // Four of the 40 records are deleted, which leaves 36 and some free slots. Number 40 is among
  // them, so counters worked out afresh from the remaining rows could come out too low.
  TDataCursor* C = MakeLoans(40, {3, 4, 17, 40});
  C->Open();
  const auto Before = Loans(*C);
  const uint32_t LastID = C->GetLastRecordID();
  const uint32_t LastAutoInc = C->Table->GetLastAutoIncValue();
  C->Close();
  ASSERT_EQ(Before.size(), 36u);

  // Four steps over 36 records give a report after each quarter, hence 25, 50, 75 and 100.
  Session.SetProgressSteps(4);
  std::vector<uint16_t> Progress;
  C->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  EXPECT_EQ(C->OptimizeTable("ByAmount", false), 36u);
  EXPECT_EQ(Progress, (std::vector<uint16_t>{25, 50, 75, 100}));
  for (const char* File : {"Loans.dbk", "Loans.ibk", "Loans.bbk"})
    EXPECT_TRUE(Exists(File)) << File;
  EXPECT_EQ(Tables(), std::vector<std::string>{"Loans"});

  C->Open();
  // Equal maps mean that every record kept its ID, its values and its hash, although the records
  // now lie in other slots.
  EXPECT_EQ(Loans(*C), Before);
  EXPECT_EQ(C->GetLastRecordID(), LastID);
  EXPECT_EQ(C->Table->GetLastAutoIncValue(), LastAutoInc);
  EXPECT_EQ(C->Table->GetIndexCount(), 2);
  EXPECT_EQ(C->Table->GetPhysicalRecordCount(), 36u) << "no free slots left";
  ExpectCensus(*C);
  // Physical order is the order of the chosen index: amounts rise slot by slot.
  int32_t Previous = -1;
  for (const auto& [Slot, Row] : RecordsInUse(*C)) {
    const int32_t Amount = Get<int32_t>(*C, Row.data(), "AMOUNT");
    EXPECT_GE(Amount, Previous) << "slot " << Slot;
    Previous = Amount;
  }
  C->Close();
  EXPECT_TRUE(C->RepairTable(true));

  // The old table is there as its backup files.
  std::filesystem::remove(Dir / "Loans.dat");
  // The files are swapped while the cursor is closed, so the next open reads the backups. Their 40
  // physical slots against 36 after optimising show that this is the old table, not a copy of the
  // new one.
  std::filesystem::remove(Dir / "Loans.idx");
  std::filesystem::remove(Dir / "Loans.blb");
  std::filesystem::rename(Dir / "Loans.dbk", Dir / "Loans.dat");
  std::filesystem::rename(Dir / "Loans.ibk", Dir / "Loans.idx");
  std::filesystem::rename(Dir / "Loans.bbk", Dir / "Loans.blb");
  C->Open();
  EXPECT_EQ(C->Table->GetPhysicalRecordCount(), 40u);
  EXPECT_EQ(Loans(*C), Before);
  C->Close();
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, OptimiseWithoutBackupLeavesNoBackupFiles) {
  TDataCursor* C = MakeLoans(10, {5});
  // The cursor must be closed again after this, because optimising refuses an open one.
  const auto Before = LoansOf(*C);
  EXPECT_EQ(C->OptimizeTable("", true), 9u);
  for (const char* File : {"Loans.dbk", "Loans.ibk", "Loans.bbk"})
    EXPECT_FALSE(Exists(File)) << File;
  EXPECT_EQ(Tables(), std::vector<std::string>{"Loans"});
  EXPECT_EQ(LoansOf(*C), Before);
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, AFailureBeforeTheFinalRenameLeavesTheOldTable) {
  // Both ways of replacing are tried, because the old files have to be restored even when no
  // backup was asked for.
  for (const bool NoBackup : {false, true}) {
    SCOPED_TRACE(NoBackup ? "no backup" : "backup");
    TDataCursor* C = MakeLoans(12, {2});
    const auto Before = LoansOf(*C);
    // The bytes are compared later, so the old file itself must come back; a rebuilt table with
    // equal rows would not be enough.
    const std::string OldData = FileBytes(Dir / "Loans.dat");
    TDataCursor::BeforeTableReplace = [&] {
      // The old files are set aside now; only the new table would carry the name.
      EXPECT_FALSE(Exists("Loans.dat"));
      throw EDatabaseError("the disk went away");
    };
    EXPECT_THROW(C->OptimizeTable("ByNote", NoBackup), EDatabaseError);
    // Cleared at once, so that the remaining steps of this round and the making of the next table
    // run without the failure.
    TDataCursor::BeforeTableReplace = nullptr;
    EXPECT_FALSE(Folder->ReplacementPending("Loans"));
    EXPECT_FALSE(C->Active);
    EXPECT_EQ(FileBytes(Dir / "Loans.dat"), OldData);
    EXPECT_EQ(Tables(), std::vector<std::string>{"Loans"}) << "no temporary table left";
    // The backup names must be free again in both modes, since the files that were set aside have
    // returned to their own names.
    for (const char* File : {"Loans.dbk", "Loans.ibk", "Loans.bbk"}) EXPECT_FALSE(Exists(File));
    EXPECT_EQ(LoansOf(*C), Before);
    // The next round makes a table of the same name.
    C->DeleteTable();
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorWholeTableTest, InAFolderTheSessionSharesTheTableIsReplacedInPlace) {
  TDataCursor* Made = MakeLoans(10, {2});
  const auto Before = LoansOf(*Made);
  // The first cursor lets go of the table before an exclusive one opens it through another folder
  // object.
  TDataCursor::Destroy(Made);
  // The operations open this very folder object again through the session.
  TSessionFolder* Handle = Session.OpenDataDirectory("Cases", Dir.Path());
  auto* Shared = dynamic_cast<TDataDirectory*>(Handle);
  ASSERT_NE(Shared, nullptr);
  TDataCursor* C = CursorOn("Loans", false, Shared);
  C->Exclusive = true;
  // Round 0 keeps backups and round 1 does not. The second round also has to cope with the backup
  // files of the first.
  for (int Round = 0; Round < 2; ++Round) {
    EXPECT_EQ(C->OptimizeTable("ByNote", Round == 1), 9u);
    TTableDefinition T = LoanTable();
    T.LastAutoIncValue = 0xFFFFFFFFu;
    // The vector counts from 0 and field numbers from 1, so Fields[3] is field 4. Its size becomes
    // 30 and then 31, so each alter really changes the layout.
    T.Fields[3].Size = uint16_t(30 + Round);
    C->AlterTable(T, Round == 1);
    C->Open();
    EXPECT_EQ(C->GetFieldDefinition(4)->Size, 30 + Round);
    auto After = Loans(*C);
    // The hashes are left out of the comparison by copying in the old ones, because the altered
    // field size may change them. The at() call also throws if a record ID turns up that was not
    // there before.
    for (auto& [ID, L] : After) L.Hash = Before.at(ID).Hash;
    EXPECT_EQ(After, Before);
    C->Close();
    EXPECT_TRUE(C->RepairTable(true));
  }
  std::vector<std::string> Names;
  Shared->GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Loans"});
  TDataCursor::Destroy(C);
  // The cursor is destroyed first because a folder frees the cursors still open in it when it
  // goes.
  Session.CloseDataDirectory(Handle);
}

TEST_F(CursorWholeTableTest, OptimiseRefusesAnOpenSharedOrReadOnlyCursor) {
  TDataCursor* C = MakeLoans(3);
  C->Open();
  EXPECT_EQ(ErrorCodeOf([&] { C->OptimizeTable("", false); }), PELDAN_TABLEOPEN);
  C->Close();
  // Each condition is put right before the next is tried, so each error has a single cause.
  C->Exclusive = false;
  EXPECT_EQ(ErrorCodeOf([&] { C->OptimizeTable("", false); }), PELDAN_NEEDEXCLACCESS);
  C->Exclusive = true;
  C->ReadOnly = true;
  EXPECT_EQ(ErrorCodeOf([&] { C->OptimizeTable("", false); }), PELDAN_OSEACCES);
  C->ReadOnly = false;
  EXPECT_EQ(ErrorCodeOf([&] { C->OptimizeTable("NoSuchIndex", false); }), PELDAN_INVALIDINDEXNAME);
  EXPECT_FALSE(C->Active);
  EXPECT_EQ(Tables(), std::vector<std::string>{"Loans"});
  EXPECT_EQ(LoansOf(*C).size(), 3u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, CopyWithoutIndexesHasOnlyTheRecordIDIndex) {
  TDataCursor* C = MakeLoans(8, {6});
  C->Open();
  const auto Before = Loans(*C);
  struct TCase {
    const char* Database;
    bool CopyIndexes;
    uint8_t Secondaries;
  };
  // An empty database name copies within the same folder. Without the indexes the copy falls back
  // to the default primary index and has no secondaries; with them it has both.
  for (const TCase& K : {TCase{"", false, 0}, TCase{"", true, 2}, TCase{"Memory", true, 2}}) {
    SCOPED_TRACE(std::string(K.Database) + (K.CopyIndexes ? " with indexes" : ""));
    C->CopyTable(K.Database, "Copy", K.CopyIndexes);
    EXPECT_TRUE(C->Active) << "copy leaves the cursor open";
    // A second folder object finds the copy by the name Memory alone. It is declared before the
    // cursor that may use it, and that cursor is destroyed before it goes out of scope.
    TDataDirectory Memory(&Session, "Memory", "Memory");
    TDataCursor* Copy = CursorOn("Copy", true, *K.Database ? &Memory : nullptr);
    EXPECT_EQ(Loans(*Copy), Before);
    EXPECT_EQ(Copy->Table->HasDefaultPrimaryIndex(), !K.CopyIndexes);
    EXPECT_EQ(Copy->Table->GetIndexCount(), K.Secondaries);
    EXPECT_EQ(Copy->GetLastRecordID(), C->GetLastRecordID());
    ExpectCensus(*Copy);
    Copy->Close();
    Copy->DeleteTable();
    TDataCursor::Destroy(Copy);
  }
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, CopyLeavesInternalFieldsOutAndStoresComputedValues) {
  TDataCursor* C = MakeLoans(5);
  C->Open();
  // As a query result would present it: NOTE internal, a computed field after the stored ones.
  std::vector<TFieldDefinition> Fields;
  for (uint32_t I = 1; I <= C->FieldCount; ++I) Fields.push_back(*C->GetFieldDefinition(I));
  Fields[3].NoHash = 1;
  TFieldDefinition Twice = Def("TWICE", dtInteger);
  // The table stores six fields, so the computed one comes seventh. With NOTE left out of the
  // copy, it moves up to number 6 there.
  Twice.FieldNo = 7;
  Twice.Computed = 1;
  Fields.push_back(Twice);
  C->SetFieldDefinitions(uint32_t(Fields.size()), Fields.data());
  // Record buffers with room for the computed field.
  for (auto* Buffer : {&C->CurrentRecord, &C->EditRecord, &C->ScratchRecord, &C->HashRecord})
    *Buffer = C->NewRecordBuffer();
  TExpressionParser& P = C->GetParser();
  P.SetExpression("AMOUNT * 2");
  // The parser needs its first token loaded before an expression is parsed.
  P.NextToken();
  std::unique_ptr<TExpToken> E = P.ParseOrExpression(0);
  TExpressionVerifier& V = C->GetVerifier();
  // The resolver has to be set before Verify, which must find AMOUNT as a column of this cursor.
  // After that the cursor takes ownership of the expression.
  V.SetColumnResolver(C, TDataCursor::ResolveColumn);
  V.Verify(*E, true, true);
  C->SetComputedExpression(7, std::move(E));
  C->SetToBegin();

  C->CopyTable("", "Copy", true);
  TDataCursor* Copy = CursorOn("Copy");
  EXPECT_EQ(Copy->FieldCount, 6);
  EXPECT_EQ(Copy->GetFieldNumber("NOTE"), 0u);
  ASSERT_EQ(Copy->GetFieldNumber("TWICE"), 6u);
  // The value is now stored data like the other fields, so the copy no longer depends on the
  // expression.
  EXPECT_FALSE(Copy->GetFieldDefinition(6)->Computed);
  EXPECT_EQ(Copy->Table->GetIndexCount(), 1) << "the index on NOTE stays behind";
  const auto Rows = RecordsInUse(*Copy);
  ASSERT_EQ(Rows.size(), 5u);
  for (const auto& [Slot, Row] : Rows)
    EXPECT_EQ(Get<int32_t>(*Copy, Row.data(), "TWICE"),
              2 * Get<int32_t>(*Copy, Row.data(), "AMOUNT"));
  TDataCursor::Destroy(Copy);
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, EmptyingKeepsDefinitionsAndFullTextParameters) {
  TTableDefinition T = LoanTable();
  TLocaleStringList Words;
  Words.Add("loan");
  T.StopWords = Words;
  T.SpaceChars.set(';');
  TDataCursor* C = MakeLoans(6, {}, T);
  C->Open();
  C->EmptyTable();
  EXPECT_EQ(C->GetRecordCount(), 0u);
  EXPECT_TRUE(C->Eof);
  // Reopening makes the checks below read what was written to the files, not what the cursor still
  // held.
  C->Close();
  C->Open();
  EXPECT_EQ(C->Table->GetRecordCount(), 0u);
  EXPECT_EQ(C->Table->GetPhysicalRecordCount(), 0u);
  EXPECT_EQ(C->Table->GetIndexCount(), 2);
  EXPECT_EQ(C->FieldCount, 6);
  EXPECT_EQ(C->GetTextIndexStopWords().Items(), std::vector<std::string>{"loan"});
  EXPECT_TRUE(C->GetTextIndexSpaceChars().test(';'));
  // The table works on: a new record goes in under every index.
  TRow R = NewRow(*C);
  Put<int16_t>(*C, R, "CODE", 1);
  Put<int32_t>(*C, R, "SEQ", 1);
  C->AppendRecord(R.data());
  ExpectCensus(*C);
  C->Close();
  // Emptying needs an exclusive open, and a cursor opened shared is refused.
  C->Exclusive = false;
  C->Open();
  EXPECT_EQ(ErrorCodeOf([&] { C->EmptyTable(); }), PELDAN_NEEDEXCLACCESS);
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, AMoveStoppedHalfWayGoesBack) {
  TDataCursor* C = MakeLoans(3);
  const auto Before = LoansOf(*C);
  {
    // The inner block closes the stream, so the stray file is complete on disk before the move
    // meets it.
    std::ofstream Stray(Dir / "Other.idx");
    Stray << "not ours";
  }
  EXPECT_NE(ErrorCodeOf([&] { C->MoveTable(Folder.get(), "Other"); }), PELDAN_NONE);
  // Files that had already moved must be back under the old name, while the stray file that
  // stopped the move keeps its content.
  EXPECT_FALSE(Exists("Other.dat"));
  EXPECT_FALSE(Exists("Other.blb"));
  EXPECT_EQ(FileBytes(Dir / "Other.idx"), "not ours");
  EXPECT_EQ(LoansOf(*C), Before);
  std::filesystem::remove(Dir / "Other.idx");
  // The same cursor can make the same move once the obstacle is gone.
  C->MoveTable(Folder.get(), "Other");
  EXPECT_EQ(Tables(), std::vector<std::string>{"Other"});
  TDataCursor::Destroy(C);
}

TEST_F(CursorWholeTableTest, IndexBackupPutsTheIndexFileBack) {
  TDataCursor* C = MakeLoans(6);
  C->Open();
  C->Close();
  const std::string Index = FileBytes(Dir / "Loans.idx");
  C->Open();
  C->BackupIndexFile();
  C->DeleteAllIndexes();
  // Passing false gives up the changes made since the backup: the saved file replaces the one
  // whose indexes were deleted, and the backup file disappears.
  C->EndIndexBackup(false);
  EXPECT_FALSE(Exists("Loans.ibk"));
  // The cursor is still open here, so it has to see the restored indexes without being opened
  // again.
  EXPECT_EQ(C->Table->GetIndexCount(), 2);
  ExpectCensus(*C);
  C->Close();
  EXPECT_EQ(FileBytes(Dir / "Loans.idx"), Index);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
