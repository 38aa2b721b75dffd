/*
 * Writes table files in older formats, upgrades them through an exclusive cursor, and checks what
 * the upgrade logs, keeps and leaves on disk. A TOlderTable describes the old layout, WriteLoans
 * turns it into files in the test directory, and Upgrade runs the cursor and returns its log
 * lines. The tests then open the result with a fresh cursor, or compare file bytes where nothing
 * may change. The rounds of a test reuse one directory and one table name, so each loop has to
 * clear the directory between rounds. The last test needs no files and checks the conversion of
 * default values directly.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/cursor/tests/LogTestUtil.h"
#include "engine/cursor/tests/OlderTableFiles.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using namespace cursortest;
using namespace oldertest;

using TLog = TLogLines;

// Loans: a number, a name, an amount as an older BCD value, and a starting day.
TOlderTable Loans(uint8_t Version) {
  TOlderTable T;
  T.Version = Version;
  // Version 5 stored the fixed literal texts already.
  T.Fields = {{"ID", dtInteger},
              {"NAME", dtString, 0, 20},
              {"AMOUNT", dtBcd, 0, 0, 2},
              {"RecordHash", dtInteger},
              {"STAMP", dtTimestamp, 0, 0, 0, Version == 5 ? "CURRENT_TIMESTAMP" : "NOW"}};
  T.Indexes = {{"", 5, true, false, {1}}, {"ByName", 21, false, false, {2}}};
  return T;
}

class CursorUpgradeTest : public EditTest {
 protected:
  // Gives the path without an extension; callers append the one of the file they want, such as
  // .dat or .idx.
  std::string Base(const std::string& Name) {
    return (std::filesystem::path(Dir.Path()) / Name).string();
  }
  // A finished upgrade leaves .dup and .iup files behind, so the directory is emptied and made
  // again before the same table name is used in another round.
  void Fresh() {
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
  }
  // Writes one record for each amount. Record numbers count from 1 and the IDs are ten times that,
  // so three amounts give IDs 10, 20 and 30. The amounts go in raw, in the older encoding.
  void WriteLoans(const TOlderTable& T, const std::vector<int64_t>& Amounts) {
    std::vector<std::vector<uint8_t>> Records;
    for (size_t I = 0; I < Amounts.size(); ++I) {
      auto R = T.Record(uint32_t(I + 1));
      T.Set<int32_t>(R, 0, int32_t(I + 1) * 10);
      // The initialiser fills the rest of the 20 bytes with zeros, so copying sizeof Name writes
      // the whole field and no stray bytes. The value starts one byte after the field's offset,
      // and that leading byte is set separately.
      const char Name[20] = "borrower";
      std::memcpy(&R[T.Offset(1) + 1], Name, sizeof Name);
      R[T.Offset(1)] = 1;
      T.Set<int64_t>(R, 2, Amounts[I]);
      Records.push_back(R);
    }
    T.Write(Base("Loans"), Records);
  }
  // Throws on whatever UpgradeTable throws, but destroys the cursor first on both paths, so that
  // the table is free for the next cursor. The log is lost to the caller when it throws.
  TLog Upgrade(const std::string& Name = "Loans") {
    TDataCursor* C = CursorOn(Name, false);
    C->Exclusive = true;
    TLog Log;
    // The callback writes to a local by reference, so the cursor must be gone before this function
    // returns.
    C->SetLogCallback([&](const std::string& L) { Log.Lines.push_back(L); });
    try {
      C->UpgradeTable();
    } catch (...) {
      TDataCursor::Destroy(C);
      throw;
    }
    TDataCursor::Destroy(C);
    return Log;
  }
};

TEST_F(CursorUpgradeTest, OlderHeaderReadsBackTranslated) {
  TOlderTable T = Loans(2);
  T.Locale = 0x00010411;
  WriteLoans(T, {123452, 52});
  TDataCursor* C = CursorOn("Loans", false);
  TDataFileHeader H{};
  std::string Password;
  C->ReadTableHeader(reinterpret_cast<uint8_t*>(&H), Password);
  // The unary plus gives the macro a temporary value instead of a reference to the header member,
  // and it turns a byte into an int, which a failure message prints as a number.
  EXPECT_EQ(+H.Version, 2);
  EXPECT_EQ(+H.IndexPageSize, 4096u);
  // The translated header gives no record count although two records were written. The next record
  // number 3 and the last ID 2 below do reflect them.
  EXPECT_EQ(+H.RecordCount, 0u);
  EXPECT_EQ(std::memcmp(H.Signature, GetEngine().SignatureDigest().data(), 16), 0);
  EXPECT_EQ(+H.ChangeCount, 7u);
  EXPECT_EQ(+H.BlobBlockSize, 509u);
  EXPECT_EQ(+H.NextRecordNo, 3u);
  EXPECT_EQ(+H.LastRecordID, 2u);
  EXPECT_EQ(+H.LastAutoIncValue, 2u);
  EXPECT_EQ(+H.RecordLength, int(T.RecordLength()));
  EXPECT_EQ(+H.FieldCount, 5);
  EXPECT_EQ(+H.LastUpdated, 45000.5);
  EXPECT_EQ(H.Description.Get(), "older table");
  EXPECT_EQ(+H.LocaleID, 0x00010411u);
  EXPECT_EQ(+H.UserMajorVersion, 2);
  EXPECT_EQ(+H.UserMinorVersion, 5);
  EXPECT_TRUE(Password.empty());

  // A version byte the engine does not know.
  std::fstream F(Base("Loans") + ".dat", std::ios::in | std::ios::out | std::ios::binary);
  F.seekp(8);
  F.put(9);
  // Closing flushes the stream; otherwise the changed byte might still sit in its buffer when the
  // header is read.
  F.close();
  EXPECT_EQ(ErrorCodeOf([&] { C->ReadTableHeader(reinterpret_cast<uint8_t*>(&H), Password); }),
            PELDAN_BADSIGNATURE);
  TDataCursor::Destroy(C);
}

TEST_F(CursorUpgradeTest, OlderTableBecomesCurrentAndVerifiesClean) {
  for (uint8_t Version : {0, 3, 5}) {
    SCOPED_TRACE(int(Version));
    TOlderTable T = Loans(Version);
    // This name clashes with a reserved one whatever its case, so the upgrade has to rename the
    // field and log it. The new name is looked up again after the reopening.
    T.Fields[3].Name = "recordhash";
    T.DefaultPrimary = Version >= 3;
    WriteLoans(T, {123452, 52, -7001});
    const TLog Log = Upgrade();
    EXPECT_TRUE(Log.Logged("Upgrade of table Loans to version 4.00 started at ")) << Log.All();
    EXPECT_TRUE(
        Log.Logged("Field name 'recordhash' is a reserved field name and has been "
                   "changed to '_recordhash'"));
    EXPECT_TRUE(Log.Logged("3 records of Loans upgraded to latest table version 4.00"));
    EXPECT_TRUE(Log.Logged("Index definitions of Loans upgraded to latest table version 4.00"));
    EXPECT_TRUE(Log.Logged("Upgrade of table Loans to version 4.00 completed at ")) << Log.All();
    EXPECT_TRUE(std::filesystem::exists(Base("Loans") + ".dup"));
    EXPECT_TRUE(std::filesystem::exists(Base("Loans") + ".iup"));

    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    TLog Verify;
    C->SetLogCallback([&](const std::string& L) { Verify.Lines.push_back(L); });
    EXPECT_TRUE(C->RepairTable(true)) << Verify.All();
    C->Open();
    EXPECT_NE(C->GetFieldNumber("_recordhash"), 0u);
    const TFieldDefinition* Stamp = C->GetFieldDefinition(C->GetFieldNumber("STAMP"));
    // Versions 0 and 3 were written with NOW and must come out translated, while version 5 already
    // held this text and must keep it.
    EXPECT_EQ(Stamp->DefaultValue.Get(), "CURRENT_TIMESTAMP");
    const uint32_t Amount = C->GetFieldNumber("AMOUNT");
    const uint16_t Offset = C->GetFieldDefinition(Amount)->Offset;
    // The raw 123452 is 12345 with 2 decimals, thus 123.45, which is 1234500 in a currency with
    // four decimals. In the same way 52 is 0.05 or 500, and -7001 is -700 with 1 decimal, thus -70
    // or -700000.
    std::vector<TCurrency> Amounts;
    for (const auto& [Slot, Bytes] : RecordsInUse(*C)) {
      TBcd B;
      // Copied out because a value inside a record need not be aligned for its type; the extra 1
      // skips the byte ahead of the value.
      std::memcpy(&B, Bytes.data() + Offset + 1, sizeof B);
      Amounts.push_back(BcdToCurrency(B));
    }
    // The last digit counts the decimals of the digits before it.
    EXPECT_EQ(Amounts, (std::vector<TCurrency>{1234500, 500, -700000}));
    EXPECT_EQ(C->Table->HasDefaultPrimaryIndex(), Version >= 3);
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
    Fresh();
  }
}

// A process killed at any step of putting the upgraded files in place leaves the table under
// its name, old or upgraded; what a repair cannot read in it is rebuilt, and every record is
// there.
TEST_F(CursorUpgradeTest, AKillWhileTheUpgradedFilesGoInLeavesTheTable) {
  // The number of steps is not fixed here: each round kills one step later, and the first round
  // whose child gets through ends the loop.
  for (int KillAt = 1;; ++KillAt) {
    SCOPED_TRACE(KillAt);
    Fresh();
    WriteLoans(Loans(3), {123452, 52, -7001});
    // The child sets the step hook in its own memory after the fork, so the parent's later
    // upgrades run without it.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      int Step = 0;
      TDataCursor::UpgradeReplaceStep = [&] {
        // _exit runs no destructors and no exit handlers, so the files stay just as the step left
        // them, as after a real kill.
        if (++Step == KillAt) _exit(7);
      };
      try {
        Upgrade();
      } catch (...) {
        _exit(1);
      }
      // The child must end here too, or it would return into the test loop and go on running as a
      // second copy of the parent.
      _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    const bool Killed = WEXITSTATUS(Status) == 7;
    // Exit code 7 is a kill by the hook and 0 a completed upgrade. Code 1 means the upgrade threw,
    // which fails the test.
    ASSERT_TRUE(Killed || WEXITSTATUS(Status) == 0);
    EXPECT_TRUE(std::filesystem::exists(Base("Loans") + ".dat"));
    EXPECT_TRUE(std::filesystem::exists(Base("Loans") + ".idx"));
    // The upgrade again (it finishes an old table, and leaves an upgraded one alone), then a
    // repair for an index file still in the older format.
    try {
      // An error here is swallowed on purpose: what counts is the state after the repair, which is
      // checked below.
      Upgrade();
    } catch (...) {
    }
    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    C->RepairTable(false);
    C->Open();
    EXPECT_EQ(RecordsInUse(*C).size(), 3u);
    EXPECT_EQ(C->Table->GetIndexCount(), 1u) << "the secondary index came along";
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
    if (!Killed) break;
  }
  // A finished upgrade whose kept index file was deleted is not taken for a stopped one.
  std::filesystem::remove(Base("Loans") + ".iup");
  const auto Before = std::filesystem::file_size(Base("Loans") + ".idx");
  EXPECT_TRUE(Upgrade().Logged("Loans is already at the highest table version of 4.00"));
  // An unchanged size shows that the second call did not put another index file in place.
  EXPECT_EQ(std::filesystem::file_size(Base("Loans") + ".idx"), Before);
}

TEST_F(CursorUpgradeTest, CurrentTableIsLeftAlone) {
  TDataCursor::Destroy(Make("Loans", AppTable({Def("ID", dtInteger, 0, true)}, {1})));
  const std::string Before = FileBytes(Base("Loans") + ".dat");
  const TLog Log = Upgrade();
  // Comparing the whole list, not searching it, also proves that no start message was logged.
  EXPECT_EQ(Log.Lines,
            std::vector<std::string>{
                "Loans is already at the highest table version of 4.00, upgrade aborted"});
  EXPECT_EQ(FileBytes(Base("Loans") + ".dat"), Before);
}

// Refused before anything is written: older encryption and BLOBs (their scrambling and layouts
// are unknown here) and damaged counts.
TEST_F(CursorUpgradeTest, RefusedTablesAreLeftUntouched) {
  // Change alters the description before the files are written, and Damage alters the files
  // afterwards. An empty Logged means that the log is not checked for that case.
  struct TCase {
    const char* Name;
    std::function<void(TOlderTable&)> Change;
    std::function<void()> Damage;
    uint16_t Code;
    std::string Logged;
  };
  const TCase Cases[] = {
      {"encrypted", [](TOlderTable& T) { T.Encrypted = true; }, [] {}, PELDAN_OLDVERSION,
       "Loans is encrypted in an older format that cannot be read, upgrade aborted"},
      {"BLOB field",
       [](TOlderTable& T) {
         T.Fields.push_back({"MEMO", dtBlob, 22});
       },
       [] {}, PELDAN_OLDVERSION,
       "Loans holds BLOB data in an older format that cannot be read, upgrade aborted"},
      {"index count", [](TOlderTable&) {},
       [this] {
         std::fstream F(Base("Loans") + ".idx", std::ios::in | std::ios::out | std::ios::binary);
         F.seekp(13);
         F.put(char(200));
       },
       PELDAN_HEADERCORRUPT, ""},
      {"records past the end", [](TOlderTable&) {},
       [this] {
         std::fstream F(Base("Loans") + ".dat", std::ios::in | std::ios::out | std::ios::binary);
         F.seekp(15);
         F.put(char(100));
       },
       PELDAN_HEADERCORRUPT, ""},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    TOlderTable T = Loans(4);
    K.Change(T);
    WriteLoans(T, {10});
    K.Damage();
    // Taken after the damage, so that the comparison at the end shows just what the upgrade itself
    // did.
    const std::string Data = FileBytes(Base("Loans") + ".dat");
    const std::string Index = FileBytes(Base("Loans") + ".idx");
    TLog Log;
    // Upgrade() is not used here because its log would be lost with the exception, and the log is
    // needed below.
    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    C->SetLogCallback([&](const std::string& L) { Log.Lines.push_back(L); });
    EXPECT_EQ(ErrorCodeOf([&] { C->UpgradeTable(); }), K.Code);
    TDataCursor::Destroy(C);
    if (!K.Logged.empty()) {
      EXPECT_TRUE(Log.Logged(K.Logged)) << Log.All();
    }
    EXPECT_EQ(FileBytes(Base("Loans") + ".dat"), Data);
    EXPECT_EQ(FileBytes(Base("Loans") + ".idx"), Index);
    // Apart from the table's two files, only the lock files may be there, so a leftover working or
    // kept file fails the test.
    for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path())) {
      const std::string File = Entry.path().filename().string();
      EXPECT_TRUE(File == "Loans.dat" || File == "Loans.idx" || File == "peldan.lck" ||
                  File == "peldan.lck.stamp")
          << File;
    }
    Fresh();
  }
}

TEST(CursorUpgradeDefaults, OlderTextsBecomeLiterals) {
  TFormatSettings Formats;
  // Day first and a decimal comma differ from the literal form, so a text passed through
  // unconverted is noticed: 24.12.2003 must become 2003-12-24. Keywords match in either case, a
  // string field keeps NOW as plain text, and a text that does not convert comes back unchanged.
  Formats.ShortDateFormat = "dd.mm.yyyy";
  Formats.DecimalSeparator = ',';
  struct TCase {
    std::string Text;
    int Type;
    std::string Expected;
  } Cases[] = {
      {"NOW", dtTimestamp, "CURRENT_TIMESTAMP"},
      {"date", dtTimestamp, "CURRENT_DATE"},
      {"DATE", dtDate, "CURRENT_DATE"},
      {"TIME", dtTime, "CURRENT_TIME"},
      {"24.12.2003", dtDate, "2003-12-24"},
      {"24.12.2003", dtTimestamp, "2003-12-24"},
      {"1,5", dtFloat, "1.5"},
      {"12,25", dtBcd, "12.25"},
      {"NOW", dtString, "NOW"},
      {"", dtDate, ""},
      {"not a date", dtDate, "not a date"},
  };
  for (const TCase& K : Cases)
    EXPECT_EQ(TDataCursor::ConvertDefaultValue(K.Text, K.Type, Formats), K.Expected) << K.Text;
}

}  // namespace
}  // namespace peldan
