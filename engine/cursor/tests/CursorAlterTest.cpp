/*
 * Each test builds a table, keeps a snapshot of its rows and often of its files, edits a copy of
 * the definition, runs AlterTable and compares what comes back. The changes range from ones that
 * leave the records untouched to full rebuilds, including stopped and failing ones that must leave
 * the old table in place. The fixture gives the session a private folder and records the data-lost
 * callback's calls. AlterTable leaves the cursor closed, so a test opens it again before reading
 * rows.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/cursor/tests/TableOpsTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"

namespace peldan {
namespace {

using namespace cursortest;

// As LastAutoIncValue this asks the alter to leave the counter alone: a counter of 50 is still 50
// afterwards.
constexpr uint32_t KeepValue = 0xFFFFFFFFu;

// One call of the data-lost callback. The equality operator lets a test compare the whole sequence
// of calls, order included, with a literal vector.
struct TLoss {
  uint8_t Cause;
  std::string Message;
  friend bool operator==(const TLoss& A, const TLoss& B) {
    return A.Cause == B.Cause && A.Message == B.Message;
  }
};

class CursorAlterTest : public TableOpsTest {
 protected:
  void SetUp() override {
    Private = Dir / "private";
    std::filesystem::create_directories(Private);
    Session.SetPrivateDir(Private);
  }
  // The table's own definition, as a caller starts an alter from it.
  static TTableDefinition Current() {
    // Built afresh from LoanTable(), not read from the cursor. A test that created its table from
    // another definition must carry the differences over itself, or the alter would change those
    // too.
    TTableDefinition T = LoanTable();
    T.LastAutoIncValue = KeepValue;
    return T;
  }
  // Records what the callback is told; Stop answers continue False at that call, StopAt sets
  // stop asking.
  void Watch(TDataCursor& C, int Stop = 0, int StopAt = 0) {
    // The count is taken after the push, so Stop = 1 acts on the first call, and 0 never matches.
    // Losses is cleared here only, so calls add up until the next Watch.
    Losses.clear();
    C.SetDataLostCallback([this, Stop, StopAt](uint8_t Cause, const std::string& Message,
                                               bool& Continue, bool& StopAsking) {
      Losses.push_back({Cause, Message});
      if (int(Losses.size()) == Stop) Continue = false;
      if (int(Losses.size()) == StopAt) StopAsking = true;
    });
  }
  std::vector<std::string> Files() {
    return {FileBytes(Dir / "Loans.dat"), FileBytes(Dir / "Loans.idx"),
            FileBytes(Dir / "Loans.blb")};
  }
  // Tables left in the session's private folder.
  size_t PrivateTables() {
    size_t N = 0;
    // The comparison adds 1 for a .dat file and 0 for others, so a leftover .idx or .blb alone is
    // not counted.
    for (const auto& E : std::filesystem::directory_iterator(Private))
      N += E.path().extension() == ".dat";
    return N;
  }
  std::string Private;
  std::vector<TLoss> Losses;
};

TEST_F(CursorAlterTest, ADescriptionChangeTouchesNeitherRecordsNorIndexPages) {
  TDataCursor* C = MakeLoans(20, {7});
  const auto Before = LoansOf(*C);
  // 512 + 6 * 768 = 5120. Bytes of the data file from there on must be identical; the altered
  // descriptions may only show below that offset.
  const size_t Definitions = 512 + 6 * 768;
  const auto Old = Files();
  TTableDefinition T = Current();
  T.Description = "loans of one debtor";
  // The vector counts from 0 and the cursor's fields from 1, so Fields[2] is read back below as
  // field 3.
  T.Fields[2].Description.Set("amount borrowed");
  T.Indexes[1].SetName("ByLoanAmount");
  C->AlterTable(T, false);
  EXPECT_FALSE(C->Active);
  const auto New = Files();
  EXPECT_EQ(New[0].substr(Definitions), Old[0].substr(Definitions));
  EXPECT_EQ(New[1].substr(25088), Old[1].substr(25088));
  EXPECT_EQ(New[2].substr(512), Old[2].substr(512));
  // Backups were not declined in the call, yet none appear, because nothing was rebuilt.
  EXPECT_FALSE(Exists("Loans.dbk"));
  EXPECT_FALSE(Exists("Loans.ibk"));
  C->Open();
  EXPECT_EQ(C->Table->GetDescription(), "loans of one debtor");
  EXPECT_EQ(C->GetFieldDefinition(3)->Description.Get(), "amount borrowed");
  EXPECT_EQ(C->GetIndexNumber("ByLoanAmount"), 1);
  EXPECT_EQ(Loans(*C), Before);
  C->Close();
  TDataCursor::Destroy(C);
}

TEST_F(CursorAlterTest, ANewUniqueIndexOverADuplicatePair) {
  // Notes repeat every seven rows: rows 1 and 8 share one.
  struct TCase {
    const char* Name;
    bool Callback;
    int Stop;
  };
  // The same collision has three outcomes: the later row is dropped, the alter ends quietly with
  // nothing changed, or it fails with a key violation because nobody can be asked.
  for (const TCase& K :
       {TCase{"continue", true, 0}, TCase{"stop", true, 1}, TCase{"no callback", false, 0}}) {
    SCOPED_TRACE(K.Name);
    TDataCursor* C = MakeLoans(8);
    const auto Before = LoansOf(*C);
    const auto Old = Files();
    TTableDefinition T = Current();
    // The count must reach the new slot: with 3, Indexes[1] to Indexes[3] are the secondary
    // indexes.
    T.SecondaryIndexCount = 3;
    T.Indexes[3] = Key({4}, true, "UniqueNote");
    if (K.Callback) Watch(*C, K.Stop);
    const uint16_t Code = ErrorCodeOf([&] { C->AlterTable(T, true); });
    EXPECT_FALSE(C->Active);
    if (K.Callback) {
      EXPECT_EQ(Losses, (std::vector<TLoss>{{TDataCursor::dlKeyViolation, "UniqueNote"}}));
    }
    if (!K.Callback || K.Stop) {
      // A stop by the callback is not an error, so the caller sees PELDAN_NONE although the table
      // was not altered. Only the file comparison tells the two apart.
      EXPECT_EQ(Code, K.Callback ? PELDAN_NONE : PELDAN_KEYVIOL);
      EXPECT_TRUE(Files() == Old) << "the table is as it was";
    } else {
      EXPECT_EQ(Code, PELDAN_NONE);
      C->Open();
      EXPECT_EQ(C->Table->GetIndexCount(), 3);
      auto After = Loans(*C);
      EXPECT_EQ(After.size(), 7u);
      auto Expected = Before;
      Expected.erase(8);  // the later of the pair
      EXPECT_EQ(After, Expected);
      ExpectCensus(*C);
      C->Close();
      EXPECT_TRUE(C->RepairTable(true));
    }
    EXPECT_FALSE(Exists("Loans.ibk"));
    // The next case creates Loans again, so this one has to go first.
    C->DeleteTable();
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorAlterTest, DroppingAFieldIsReportedPerRecordUntilStopAsking) {
  TDataCursor* C = MakeLoans(5);
  const auto Before = LoansOf(*C);
  TTableDefinition T = Current();
  T.Fields.erase(T.Fields.begin() + 3);  // NOTE
  // Leaves out Indexes[2], which is built over the dropped NOTE.
  T.SecondaryIndexCount = 1;
  // A new field starts with its default; its number is not its position.
  T.Fields.push_back(Def("STATUS", dtInteger));
  T.Fields.back().FieldNo = 9;
  T.Fields.back().DefaultValue.Set("7");
  // StopAsking is set at the third call, so five records give three reports. The alter still runs
  // to its end and drops the field from all five.
  Watch(*C, 0, 3);
  // With False as the second argument a rebuild keeps the old files as .dbk, .ibk and .bbk, which
  // the end of this test opens as a table.
  C->AlterTable(T, false);
  EXPECT_EQ(Losses, (std::vector<TLoss>(3, {TDataCursor::dlFieldDeletion, "NOTE"})));
  EXPECT_EQ(PrivateTables(), 0u);
  C->Open();
  ASSERT_EQ(C->FieldCount, 6);
  // The 9 given to STATUS does not survive: fields are renumbered 1 to 6 by position.
  for (uint16_t I = 1; I <= 6; ++I) EXPECT_EQ(C->GetFieldDefinition(I)->FieldNo, I);
  EXPECT_EQ(C->GetFieldNumber("NOTE"), 0u);
  for (const auto& [Slot, Row] : RecordsInUse(*C))
    EXPECT_EQ(Get<int32_t>(*C, Row.data(), "STATUS"), 7);
  auto Expected = Before;
  auto After = Loans(*C);
  for (auto& [ID, L] : Expected) {
    L.Note.clear();
    // Taking the hash from the new row leaves it out of the comparison, so the other columns still
    // have to match.
    L.Hash = After[ID].Hash;  // the record bytes changed
  }
  EXPECT_EQ(After, Expected);
  ExpectCensus(*C);
  C->Close();
  EXPECT_TRUE(C->RepairTable(true));

  // The old table is found as the backup files.
  TDataCursor* Backup = CursorOn("Old", false);
  // The letter after the dot picks the backup: d gives .dbk, i gives .ibk, and b falls through to
  // .bbk.
  for (const char* Ext : {".dat", ".idx", ".blb"})
    std::filesystem::copy_file(Dir / (std::string("Loans") + (Ext[1] == 'd'   ? ".dbk"
                                                              : Ext[1] == 'i' ? ".ibk"
                                                                              : ".bbk")),
                               Dir / (std::string("Old") + Ext));
  Backup->Open();
  EXPECT_EQ(Loans(*Backup), Before);
  TDataCursor::Destroy(Backup);
  TDataCursor::Destroy(C);
}

TEST_F(CursorAlterTest, NewFullTextParametersRebuildOnlyTheWordIndex) {
  TTableDefinition Text = LoanTable();
  Text.Indexes[kTextIndexSlot].SetFieldNumber(1, 4);
  Text.Indexes[kTextIndexSlot].SetFieldNumber(2, 5);
  TDataCursor* C = MakeLoans(9, {4}, Text);
  const auto Before = LoansOf(*C);
  const std::string Data = FileBytes(Dir / "Loans.dat");
  TTableDefinition T = Current();
  // Current() has the index of LoanTable(), so the two fields set above are copied in; otherwise
  // the alter would change the indexed fields as well as the stop words.
  T.Indexes[kTextIndexSlot] = Text.Indexes[kTextIndexSlot];
  TLocaleStringList Words;
  Words.Add("memo");
  T.StopWords = Words;
  C->AlterTable(T, true);
  // Only the first 512 bytes of the data file may differ, which shows that the records were not
  // rewritten.
  EXPECT_EQ(FileBytes(Dir / "Loans.dat").substr(512), Data.substr(512));
  EXPECT_FALSE(Exists("Loans.ibk"));
  EXPECT_TRUE(C->RepairTable(true)) << "every word of every record is in the index";
  C->Open();
  EXPECT_EQ(C->GetTextIndexStopWords().Items(), std::vector<std::string>{"memo"});
  EXPECT_EQ(Loans(*C), Before);
  const uint16_t Memo = uint16_t(C->GetFieldNumber("MEMO"));
  uint8_t Key[kTextIndexKeyLength];
  const uint32_t ID = Before.begin()->first;
  // Selects the full-text index.
  C->CheckWordKeys(Memo, ID, "");
  C->BuildTextKey(Memo, "ROW", ID, Key);
  EXPECT_TRUE(C->KeyExists(Key));
  C->BuildTextKey(Memo, "MEMO", ID, Key);
  EXPECT_FALSE(C->KeyExists(Key)) << "a stop word now";
  C->Close();
  TDataCursor::Destroy(C);
}

TEST_F(CursorAlterTest, ABlobBecomingAStringIsAConversionLoss) {
  TDataCursor* C = MakeLoans(6);
  TTableDefinition T = Current();
  T.Fields[4] = Def("MEMO", dtString, 30);
  T.Fields[4].FieldNo = 5;
  Watch(*C);
  C->AlterTable(T, true);
  // Rows 3 and 6 have no memo: a null value is no loss.
  EXPECT_EQ(Losses, (std::vector<TLoss>(4, {TDataCursor::dlFieldConversion, "MEMO"})));
  EXPECT_FALSE(Exists("Loans.dbk"));
  EXPECT_FALSE(Exists("Loans.blb")) << "no BLOB field left";
  C->Open();
  EXPECT_EQ(C->GetFieldDefinition(5)->DataType, dtString);
  // A conversion loss costs the value, not the row.
  EXPECT_EQ(C->Table->GetRecordCount(), 6u);
  C->Close();
  TDataCursor::Destroy(C);
}

TEST_F(CursorAlterTest, StoppingOrFailingARebuildLeavesTheOldTable) {
  struct TCase {
    const char* Name;
    bool Callback;
  };
  for (const TCase& K : {TCase{"stopped", true}, TCase{"no callback", false}}) {
    SCOPED_TRACE(K.Name);
    TDataCursor* C = MakeLoans(9);
    const auto Old = Files();
    TTableDefinition T = Current();
    // The other size forces a rebuild, so both cases break off work that has already left the
    // simple in-place path.
    T.Fields[3].Size = 30;         // a rebuild
    T.Indexes[2].SetUnique(true);  // rows 1 and 8 collide
    if (K.Callback) {
      T.Fields.pop_back();  // NO: its loss is the first question
      Watch(*C, 1);
    }
    const uint16_t Code = ErrorCodeOf([&] { C->AlterTable(T, false); });
    EXPECT_EQ(Code, K.Callback ? PELDAN_NONE : PELDAN_KEYVIOL);
    if (K.Callback) {
      EXPECT_EQ(Losses.size(), 1u);
    }
    EXPECT_TRUE(Files() == Old);
    EXPECT_FALSE(Exists("Loans.dbk"));
    // The unfinished table must be removed from the private folder too, not just kept out of the
    // table's own folder.
    EXPECT_EQ(PrivateTables(), 0u);
    EXPECT_EQ(Tables(), std::vector<std::string>{"Loans"});
    C->DeleteTable();
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorAlterTest, TheAutoIncrementValueIsNeverLoweredBelowTheRecords) {
  struct TCase {
    uint32_t Given;
    uint32_t Expected;
  };
  // Rows carry NO 1..5; the table's counter stands at 50.
  for (const TCase& K : {TCase{KeepValue, 50}, TCase{2, 5}, TCase{100, 100}}) {
    SCOPED_TRACE(K.Given);
    TDataCursor* C = MakeLoans(5);
    C->Open();
    C->SetLastAutoIncValue(50);
    C->Close();
    TTableDefinition T = Current();
    T.Fields[3].Size = 25;
    T.LastAutoIncValue = K.Given;
    C->AlterTable(T, true);
    C->Open();
    EXPECT_EQ(C->Table->GetLastAutoIncValue(), K.Expected);
    C->Close();
    C->DeleteTable();
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorAlterTest, ANewPasswordTheSessionLacksIsOnlyLent) {
  TTableDefinition Secret = LoanTable();
  Secret.Encrypted = true;
  Secret.Password = "old secret";
  TDataCursor* C = MakeLoans(4, {}, Secret);
  const auto Before = LoansOf(*C);
  ASSERT_TRUE(Session.PasswordExists("old secret"));
  const size_t Passwords = Session.PasswordCount();
  TTableDefinition T = Current();
  T.Encrypted = true;
  T.Password = "new secret";
  C->AlterTable(T, true);
  // The alter needs the new password while it works but must take it back, so the session's count
  // is unchanged.
  EXPECT_EQ(Session.PasswordCount(), Passwords);
  EXPECT_FALSE(Session.PasswordExists("new secret"));
  // With every password gone the open must fail; adding just the new one then proves that the old
  // one is no longer needed.
  Session.RemoveAllPasswords();
  EXPECT_EQ(ErrorCodeOf([&] { C->Open(); }), PELDAN_NOTSUFFTABLERIGHTS);
  Session.AddPassword("new secret");
  C->Open();
  EXPECT_EQ(Loans(*C), Before) << "same bytes, same hashes";
  C->Close();
  TDataCursor::Destroy(C);
}

TEST_F(CursorAlterTest, AnInMemoryTableIsRebuiltInMemoryWithoutBackupFiles) {
  TSessionFolder* Handle = Session.OpenDataDirectory("Memory");
  auto* Memory = dynamic_cast<TDataDirectory*>(Handle);
  ASSERT_NE(Memory, nullptr);
  TDataCursor* C = CursorOn("Loans", false, Memory);
  C->Exclusive = true;
  TTableDefinition T = LoanTable();
  // Leaves the cursor open after the create, so the loop can append without an Open.
  T.Reopen = true;
  C->CreateTable(T);
  for (int32_t Seq = 1; Seq <= 4; ++Seq) {
    TRow R = NewRow(*C);
    Put<int16_t>(*C, R, "CODE", 1);
    Put<int32_t>(*C, R, "SEQ", Seq);
    Put<int32_t>(*C, R, "AMOUNT", Seq * 5);
    C->AppendRecord(R.data());
  }
  C->Close();
  T = Current();
  T.Fields[3].Size = 33;
  C->AlterTable(T, false);
  std::vector<std::string> Names;
  Memory->GetTableNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Loans"});
  TEngineFile Backup(true);
  Backup.FileName = "Loans.dbk";
  EXPECT_FALSE(Backup.FileExists());
  EXPECT_EQ(PrivateTables(), 0u);
  C->Open();
  EXPECT_EQ(C->GetFieldDefinition(4)->Size, 33);
  EXPECT_EQ(C->Table->GetRecordCount(), 4u);
  C->Close();
  C->DeleteTable();
  TDataCursor::Destroy(C);
  Session.CloseDataDirectory(Handle);
}

TEST_F(CursorAlterTest, ARebuildInAPrivateFolderOnAnotherFileSystemIsMovedByCopy) {
  struct stat Shm {
  }, Here{};
  // A rename cannot cross file systems, so the copying path is only reached when the two folders
  // are on different devices. Without such a pair the test is skipped.
  if (stat("/dev/shm", &Shm) != 0 || stat(Dir.Path().c_str(), &Here) != 0 ||
      Shm.st_dev == Here.st_dev)
    GTEST_SKIP() << "no second file system";
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::string Other = "/dev/shm/tessary-alter-" + std::to_string(getpid());
  std::filesystem::create_directories(Other);
  Session.SetPrivateDir(Other);
  TDataCursor* C = MakeLoans(6);
  const auto Before = LoansOf(*C);
  TTableDefinition T = Current();
  T.Fields[3].Size = 40;
  C->AlterTable(T, false);
  C->Open();
  auto After = Loans(*C);
  EXPECT_EQ(After.size(), Before.size());
  // Hashes are not compared, since the new field size changes the record bytes. The lookup with
  // at() throws if the rebuild produced an unknown ID.
  for (auto& [ID, L] : After) EXPECT_EQ(L.Memo, Before.at(ID).Memo);
  ExpectCensus(*C);
  C->Close();
  // PrivateTables() looks in the fixture's folder, which this test has replaced, so the leftovers
  // are counted here, index files included.
  size_t Left = 0;
  for (const auto& E : std::filesystem::directory_iterator(Other))
    Left += E.path().extension() == ".dat" || E.path().extension() == ".idx";
  EXPECT_EQ(Left, 0u);
  // This folder lies outside Dir, so the test removes it itself.
  std::filesystem::remove_all(Other);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
