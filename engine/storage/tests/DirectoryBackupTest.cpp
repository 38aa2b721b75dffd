/*
 * Checks that tables of a database folder can be copied into one backup file and put back byte for
 * byte, and that a failed run leaves neither half-done files nor held locks behind. The fixture
 * gives a test its own database folder, a second folder for restores or backup files, a fixed
 * clock and a log filled through the folder's callback. Tests make and close tables, run Backup
 * and Restore, then compare file bytes, log lines and directory contents. Where a real backup will
 * not do, a small writer composes the same layout by hand. The engine, its signature, the clock
 * and TZ belong to the whole process, so a change to them has to be undone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/support/Clock.h"

namespace peldan {
namespace {

using namespace testing_sharing;

// A name that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> Bytes(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

// The old content is dropped first, and the stream closes on return, so the bytes can be read back
// at once.
void Put(const std::string& Name, const std::vector<uint8_t>& B) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(B.data()), std::streamsize(B.size()));
}

// Builds a backup file by hand, with level-0 copies (the bytes as they are).
struct TBackupWriter {
  std::vector<uint8_t> Out;
  // Appends the value's bytes in the machine's own order. Callers name the type because it sets
  // the width in the file: Value<uint32_t>(0) adds four bytes.
  template <class T>
  void Value(T V) {
    uint8_t B[sizeof(T)];
    std::memcpy(B, &V, sizeof(T));
    Out.insert(Out.end(), B, B + sizeof(T));
  }
  // One length byte, then the characters without a terminator: "Cases.dat" becomes 9 and nine
  // characters, ten bytes in all. The single byte limits a text to 255 characters.
  void Text(const std::string& T) {
    Out.push_back(uint8_t(T.size()));
    Out.insert(Out.end(), T.begin(), T.end());
  }
  // The digest is that of the default signature, whatever signature the engine has at the moment.
  // For {"Cases"} there follow 8 bytes of version, 8 of date, 8 of description, 4 of count and 6
  // of name, 34 in all.
  void Head(const std::vector<std::string>& Names) {
    const auto& D = GetEngine().DefaultSignatureDigest();
    Out.insert(Out.end(), D.begin(), D.end());
    Value<int64_t>(43000);
    Value<double>(45000.0);
    Text("crafted");
    Value<uint32_t>(uint32_t(Names.size()));
    for (const auto& N : Names) Text(N);
  }
  // The 32-bit count stands between name and size, and callers ask for it with data files but not
  // with index files. "../evil.dat" with 512 bytes of content takes 12 + 4 + 8 + 512 = 536 bytes.
  void File(const std::string& Name, const std::vector<uint8_t>& Content, bool WithBlobCount) {
    Text(Name);
    if (WithBlobCount) Value<uint32_t>(0);
    Value<uint64_t>(Content.size());
    Out.insert(Out.end(), Content.begin(), Content.end());
  }
};

// 2023-07-16 06:00 UTC, read in UTC.
struct TFixedClock : TOSClock {
  // Time stands still here, so no interval measured with this clock ever passes.
  uint32_t TickCount() override { return 0; }
  // The whole part counts days and the fraction is the time of day: 0.25 of 24 hours is 06:00.
  double UtcDateTime() override { return 45123.25; }
};

class DirectoryBackupTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so FClock is ready to be handed out.
  DirectoryBackupTest() {
    // The text is copied at once, because setenv may invalidate the pointer getenv returned.
    // FHadZone keeps an unset TZ apart from an empty one.
    const char* Zone = std::getenv("TZ");
    if (Zone) FSavedZone = Zone;
    FHadZone = Zone != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library takes over a changed TZ for local time through this call.
    tzset();
    FOldClock = SetOSClock(&FClock);
  }
  // The body runs before the members are destroyed, so the old clock is back in place while FClock
  // still exists.
  ~DirectoryBackupTest() override {
    SetOSClock(FOldClock);
    if (FHadZone)
      setenv("TZ", FSavedZone.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TFixedClock FClock;
  TOSClock* FOldClock = nullptr;
  std::string FSavedZone;
  bool FHadZone = false;

  TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TSharingTempFolder Target;
  // Declared before Folder, which holds a pointer to it: members are destroyed in reverse order,
  // so the folder goes first.
  TDataSession Session{GetEngine()};
  std::unique_ptr<TDataDirectory> Folder =
      std::make_unique<TDataDirectory>(&Session, Dir.Path() + "db/", "Cases");
  std::vector<std::string> Log;

  void SetUp() override {
    std::filesystem::create_directories(Dir / "db");
    // The folder object from the member initialiser was made before "db" existed, so it is
    // replaced by one that finds the directory in place.
    Folder = std::make_unique<TDataDirectory>(&Session, Dir.Path() + "db/", "Cases");
    // The lambda captures nothing; the log reaches it through the Data pointer.
    Folder->SetOnLog(&Log, [](void* Data, const std::string& Text) {
      static_cast<std::vector<std::string>*>(Data)->push_back(Text);
    });
  }
  std::string DbFile(const std::string& Name) const { return Dir / ("db/" + Name); }
  // The table is closed again, so tests that look at OpenTables afterwards do not count it.
  void MakeTable(TDataDirectory& F, const std::string& Name,
                 std::initializer_list<int32_t> Values) {
    TDataTable* T = F.CreateTable(Name, false, IntegerTable());
    for (int32_t V : Values) AppendInteger(*T, V);
    F.CloseTable(T, true, false, false, false);
  }
  // Matches the start of a line: rfind with position 0 can succeed nowhere else. Callers can thus
  // leave out a changing tail, such as the reason of an error.
  bool HasLine(const std::string& Start) const {
    for (const auto& L : Log)
      if (L.rfind(Start, 0) == 0) return true;
    return false;
  }
};

TEST_F(DirectoryBackupTest, BackupThenRestoreGivesIdenticalTables) {
  MakeTable(*Folder, "Cases", {1, 2, 3});
  MakeTable(*Folder, "Empty", {});
  const std::string File = Dir / "cases.bak";
  std::vector<std::pair<std::string, int>> Progress;
  Folder->SetOnProgress(&Progress, [](void* Data, const std::string& Text, int Percent) {
    static_cast<std::vector<std::pair<std::string, int>>*>(Data)->emplace_back(Text, Percent);
  });
  // A table may be named with or without ".dat"; the head checked below holds both names without
  // it.
  ASSERT_TRUE(Folder->Backup(File, "nightly", 6, {"Cases.dat", "Empty"}));
  // The clock is fixed, so the start and completion lines carry the same time.
  EXPECT_EQ(Log.front(), "Backup of database " + Dir.Path() + "db/ started at 2023-07-16 06:00:00");
  EXPECT_TRUE(HasLine("Backup file " + File + " created"));
  EXPECT_TRUE(HasLine("Backing up table Cases (data) " +
                      std::to_string(std::filesystem::file_size(DbFile("Cases.dat"))) + " bytes"));
  EXPECT_TRUE(HasLine("Backing up table Cases (index) " +
                      std::to_string(std::filesystem::file_size(DbFile("Cases.idx"))) + " bytes"));
  EXPECT_TRUE(HasLine("Backup of table Empty completed"));
  EXPECT_EQ(Log.back(),
            "Backup of database " + Dir.Path() + "db/ completed at 2023-07-16 06:00:00");
  EXPECT_EQ(Progress.front(), std::make_pair(std::string("Cases (data)"), 0));
  EXPECT_EQ(Progress.back(), std::make_pair(std::string("Empty (indexes)"), 100));

  // The head as laid out: digest, version, date, description, names.
  const std::vector<uint8_t> B = Bytes(File);
  ASSERT_GT(B.size(), 60u);
  EXPECT_TRUE(std::equal(B.begin(), B.begin() + 16, GetEngine().SignatureDigest().begin()));
  int64_t Version;
  double Date;
  // Offsets into the head: digest 0 to 15, version 16 to 23, date 24 to 31, description 32 to 39,
  // name count 40 to 43, names 44 to 55. The first file section begins at 56.
  std::memcpy(&Version, &B[16], 8);
  std::memcpy(&Date, &B[24], 8);
  EXPECT_EQ(Version, 43000);
  EXPECT_EQ(Date, 45123.25);
  EXPECT_EQ(std::string(B.begin() + 32, B.begin() + 40), "\x07nightly");
  EXPECT_EQ(B[40], 2);
  // The literals are split because a hex escape swallows every hex digit after it: in "\x05Cases"
  // the C and the a would become part of the number.
  EXPECT_EQ(std::string(B.begin() + 44, B.begin() + 56), std::string("\x05"
                                                                     "Cases\x05"
                                                                     "Empty"));
  EXPECT_EQ(std::string(B.begin() + 56, B.begin() + 66),
            "\x09"
            "Cases.dat");

  std::string Description;
  double BackupDate = 0;
  std::vector<std::string> Names;
  ASSERT_TRUE(Folder->GetBackupInfo(File, Description, BackupDate, Names));
  EXPECT_EQ(Description, "nightly");
  EXPECT_EQ(BackupDate, 45123.25);
  EXPECT_EQ(Names, (std::vector<std::string>{"Cases", "Empty"}));

  // Into another folder, and over changed tables of the same folder.
  TDataDirectory Other(&Session, Target.Path(), "Other");
  // A requested name that the backup does not hold is passed over and does not make the restore
  // fail.
  ASSERT_TRUE(Other.Restore(File, {"Cases", "Empty.dat", "NotInFile"}));
  for (const char* Name : {"Cases.dat", "Cases.idx", "Empty.dat", "Empty.idx"})
    EXPECT_EQ(Bytes(Target / Name), Bytes(DbFile(Name))) << Name;
  const std::vector<uint8_t> Original = Bytes(DbFile("Cases.dat"));
  TDataTable* T = Folder->OpenTable("Cases", "", false, false, false, false, false, true);
  T->AcquireWriteLock();
  AppendInteger(*T, 4);
  T->FlushBuffers(false, false, false, false, false);
  T->ReleaseWriteLock();
  Folder->CloseTable(T, true, false, false, false);
  // Makes sure the append reached the disk; otherwise the comparison after the restore would prove
  // nothing.
  ASSERT_NE(Bytes(DbFile("Cases.dat")), Original);
  // Names match without regard to case, and the files keep the spelling they have in the backup.
  ASSERT_TRUE(Folder->Restore(File, {"cases"}));
  EXPECT_EQ(Bytes(DbFile("Cases.dat")), Original);
  EXPECT_FALSE(std::filesystem::exists(DbFile("cases.dat")));
  EXPECT_TRUE(HasLine("Restoring table Cases (indexes) " +
                      std::to_string(std::filesystem::file_size(DbFile("Cases.idx"))) + " bytes"));
  // The folder must hold something, or the loop below would pass without checking a single name.
  EXPECT_EQ(
      std::filesystem::directory_iterator(Dir / "db") == std::filesystem::directory_iterator(),
      false);
  // No '~' name may be left over from the swap. The whole path is searched, so the temporary
  // folder's own path must be free of that character too.
  for (const auto& E : std::filesystem::directory_iterator(Dir / "db"))
    EXPECT_EQ(E.path().string().find('~'), std::string::npos) << E.path();
}

TEST_F(DirectoryBackupTest, TablesWithBlobFieldsCarryTheirBlobFile) {
  TDataTable* T = Folder->CreateTable("Notes", false, BlobTable());
  AppendInteger(*T, 1);
  Folder->CloseTable(T, true, false, false, false);
  ASSERT_TRUE(std::filesystem::exists(DbFile("Notes.blb")));
  const std::string File = Dir / "notes.bak";
  ASSERT_TRUE(Folder->Backup(File, "", 9, {"Notes"}));
  EXPECT_TRUE(HasLine("Backing up table Notes (BLOBs) " +
                      std::to_string(std::filesystem::file_size(DbFile("Notes.blb"))) + " bytes"));
  TDataDirectory Other(&Session, Target.Path(), "Other");
  ASSERT_TRUE(Other.Restore(File, {"Notes"}));
  for (const char* Name : {"Notes.dat", "Notes.idx", "Notes.blb"})
    EXPECT_EQ(Bytes(Target / Name), Bytes(DbFile(Name))) << Name;
  // Equal bytes are followed by a real open, which shows that the restored trio works as a table
  // in its new folder.
  T = Other.OpenTable("Notes", "", false, false, false, false, false, true);
  EXPECT_EQ(T->GetBlobFieldCount(), 1);
  EXPECT_EQ(ReadInteger(*T, 1), 1);
  Other.CloseTable(T, true, false, false, false);
}

TEST_F(DirectoryBackupTest, InMemoryDatabaseBacksUpAndRestores) {
  TDataDirectory Memory(&Session, "Memory", "Memory");
  EXPECT_TRUE(Memory.IsInMemory());
  EXPECT_FALSE(Memory.ReadOnlyFolder);
  EXPECT_EQ(Memory.GetDatabaseName(), "Memory");
  MakeTable(Memory, "SharingMem", {4, 5});
  EXPECT_TRUE(Memory.TableExists("SharingMem", false, false));
  // The table's bytes are not in the temporary folder; only the backup made from them is a file on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(Dir / "SharingMem.dat"));
  const std::string File = Dir / "memory.bak";
  ASSERT_TRUE(Memory.Backup(File, "", 1, {"SharingMem"}));
  // With the table gone, the records read further down can come only from the backup.
  Memory.DeleteTable("SharingMem");
  EXPECT_FALSE(Memory.TableExists("SharingMem", false, false));
  ASSERT_TRUE(Memory.Restore(File, {"SharingMem"}));
  TDataTable* T = Memory.OpenTable("SharingMem", "", false, false, false, false, false, true);
  EXPECT_EQ(T->GetRecordCount(), 2u);
  EXPECT_EQ(ReadInteger(*T, 2), 5);
  Memory.CloseTable(T, true, false, false, false);
  // Not a file of the temporary folder, so the test removes it itself.
  Memory.DeleteTable("SharingMem");
}

// The folder knows its tables' lock entries; the tables opened by the backup are covered by the
// folder's transaction lock and leave it to the folder.
TEST_F(DirectoryBackupTest, SameFolderBacksUpTwiceWithTablesOpenedBefore) {
  Settings.SetRetries(2, 1);
  TScriptedTiming Timing;
  MakeTable(*Folder, "Cases", {1, 2});
  MakeTable(*Folder, "Notes", {3});
  // Stays open through both backups, so each one meets a table this folder object already holds.
  TDataTable* Open = Folder->OpenTable("Cases", "", false, false, false, false, false, true);
  // The second round would fail on any lock the first one left behind.
  for (const char* Name : {"one.bak", "two.bak"}) {
    ASSERT_TRUE(Folder->Backup(Target / Name, "", 1, {"Cases", "Notes"})) << Log.back();
    EXPECT_EQ(Open->TableLocks()->Flags(), 0);
  }
  // The one left is the table opened above; those the backup opened for itself are closed again.
  EXPECT_EQ(Folder->OpenTables().size(), 1u);
  // The transaction lock is free again for a writer of another folder object.
  TDataDirectory Other(&Session, Dir.Path() + "db/", "Cases");
  TDataTable* W = Other.OpenTable("Notes", "", false, false, false, false, false, true);
  W->AcquireWriteLock();
  W->ReleaseWriteLock();
  Other.CloseTable(W, true, false, false, false);
  Folder->CloseTable(Open, true, false, false, false);
}

TEST_F(DirectoryBackupTest, ForeignSignatureIsRefusedAndTheDefaultOneAccepted) {
  MakeTable(*Folder, "Cases", {1});
  // The backup file carries the digest of the signature in force when it is written, here not the
  // default one.
  GetEngine().SetSignature("another installation");
  const std::string File = Dir / "cases.bak";
  ASSERT_TRUE(Folder->Backup(File, "", 0, {"Cases"}));
  std::string D;
  double Date;
  std::vector<std::string> Names;
  // The file stays the same and the engine's signature changes, so the digests no longer agree.
  GetEngine().SetSignature(DefaultEngineSignature);
  EXPECT_FALSE(Folder->GetBackupInfo(File, D, Date, Names));
  EXPECT_TRUE(Names.empty());
  // Cleared so that the error line found next must come from the restore.
  Log.clear();
  EXPECT_FALSE(Folder->Restore(File, {"Cases"}));
  EXPECT_TRUE(HasLine("Error during restore of database " + Dir.Path() +
                      "db/ - PELDAN Engine Error # 12036"));
  // Locks were given back: another transaction can start.
  Folder->StartTransaction();
  Folder->Rollback();

  TBackupWriter W;
  // A head without any file section is enough here, since GetBackupInfo reports just what the head
  // holds.
  W.Head({"Cases"});
  Put(File, W.Out);
  EXPECT_TRUE(Folder->GetBackupInfo(File, D, Date, Names));
  EXPECT_EQ(D, "crafted");
}

TEST_F(DirectoryBackupTest, NamesWithFolderPartsWriteNothingOutsideTheFolder) {
  const std::vector<uint8_t> Header(512, 0);
  TBackupWriter W;
  W.Head({"../evil", "evil"});
  W.File("../evil.dat", Header, true);
  W.File("../evil.idx", Header, false);
  // Begins like the plain name "evil.dat" and ends in another one, so looking at only one end of
  // the name would not reveal the folder parts.
  W.File("evil.dat/../../x.dat", Header, true);
  W.File("x.idx", Header, false);
  // Kept outside Dir, whose whole tree is searched below.
  const std::string File = Target / "crafted.bak";
  Put(File, W.Out);
  // Requested by its plain name: the sections name no plain table, so nothing matches.
  EXPECT_TRUE(Folder->Restore(File, {"evil", "x"}));
  // Requested with folder parts: refused before anything is read.
  EXPECT_FALSE(Folder->Restore(File, {"../evil"}));
  EXPECT_FALSE(Folder->Restore(File, {"sub/x"}));
  // Seen from "db/", the name "../evil.dat" means a file directly in Dir, so the search starts
  // there and not in "db".
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir.Path()))
    EXPECT_EQ(E.path().filename().string().find("evil"), std::string::npos) << E.path();
  // Besides the lock file and its stamps, nothing may have appeared in the database folder, not
  // even under a plain name.
  for (const auto& E : std::filesystem::directory_iterator(Dir / "db")) {
    const std::string Name = E.path().filename().string();
    EXPECT_TRUE(Name == "peldan.lck" || Name == "peldan.lck.stamp") << Name;
  }
}

// Changes a table after its backup: one more record, written and closed.
void AppendAndClose(TDataDirectory& Folder, const std::string& Name, int32_t Value) {
  TDataTable* T = Folder.OpenTable(Name, "", false, false, false, false, false, true);
  T->AcquireWriteLock();
  AppendInteger(*T, Value);
  // Written out while the write lock is still held, before others can take their turn.
  T->FlushBuffers(false, false, false, false, false);
  T->ReleaseWriteLock();
  Folder.CloseTable(T, true, false, false, false);
}

TEST_F(DirectoryBackupTest, FailedRestoreKeepsTheTableItWouldReplace) {
  MakeTable(*Folder, "Cases", {1, 2});
  const std::vector<uint8_t> Data = Bytes(DbFile("Cases.dat"));
  const std::vector<uint8_t> Index = Bytes(DbFile("Cases.idx"));
  const std::string File = Target / "cases.bak";
  // Level 0 stores the files as they are, so cutting bytes off the end of the backup shortens the
  // last copy by exactly that much.
  ASSERT_TRUE(Folder->Backup(File, "", 0, {"Cases"}));
  std::vector<uint8_t> B = Bytes(File);
  // The index copy is cut short: the data copy is complete, the index copy fails.
  B.resize(B.size() - 100);
  Put(File, B);
  AppendAndClose(*Folder, "Cases", 3);
  const std::vector<uint8_t> Changed = Bytes(DbFile("Cases.dat"));
  ASSERT_NE(Changed, Data);
  Log.clear();
  EXPECT_FALSE(Folder->Restore(File, {"Cases"}));
  EXPECT_TRUE(HasLine("Error during restore of database"));
  // Compared with the bytes after the append: had the complete data copy been put in place alone,
  // the backed-up bytes would show up here.
  EXPECT_EQ(Bytes(DbFile("Cases.dat")), Changed);
  // Index was read before the append, so this also relies on the append leaving the index file's
  // bytes unchanged.
  EXPECT_EQ(Bytes(DbFile("Cases.idx")), Index);
  for (const auto& E : std::filesystem::directory_iterator(Dir / "db"))
    EXPECT_EQ(E.path().string().find('~'), std::string::npos) << E.path();
}

// Each rename of the swap fails in turn: the old files step aside and the new ones take their
// names, so a failure at any of them must put the old ones back.
TEST_F(DirectoryBackupTest, RestoreFailingWhileSwappingFilesPutsTheOldOnesBack) {
  MakeTable(*Folder, "Cases", {1, 2});
  const std::string File = Target / "cases.bak";
  ASSERT_TRUE(Folder->Backup(File, "", 0, {"Cases"}));
  AppendAndClose(*Folder, "Cases", 3);
  // Read after the append, so the data file differs from the one in the backup and a swap left
  // half done would show.
  const std::vector<uint8_t> Data = Bytes(DbFile("Cases.dat"));
  const std::vector<uint8_t> Index = Bytes(DbFile("Cases.idx"));
  // Two files, each with one rename to step aside and one to take the name, make four.
  for (int At = 1; At <= 4; ++At) {
    // Made anew in each round, so the count of renames starts over and the fault ends with the
    // round.
    testing_faults::TFaultyFiles Faults;
    Faults.Plan.FailRenameAt = At;
    EXPECT_FALSE(Folder->Restore(File, {"Cases"})) << At;
    // Exactly one failure shows that the planned rename was reached and that the ones putting the
    // files back went through.
    EXPECT_EQ(Faults.Plan.Failures, 1) << At;
    EXPECT_EQ(Bytes(DbFile("Cases.dat")), Data) << At;
    EXPECT_EQ(Bytes(DbFile("Cases.idx")), Index) << At;
    for (const auto& E : std::filesystem::directory_iterator(Dir / "db"))
      EXPECT_EQ(E.path().string().find('~'), std::string::npos) << E.path();
  }
}

TEST_F(DirectoryBackupTest, FailedBackupLeavesNoFile) {
  MakeTable(*Folder, "Cases", {1});
  const std::string File = Dir / "cases.bak";
  // The missing table comes second, after one that can be backed up, so there is something to
  // clean away.
  EXPECT_FALSE(Folder->Backup(File, "", 0, {"Cases", "Missing"}));
  EXPECT_FALSE(std::filesystem::exists(File));
  EXPECT_TRUE(HasLine("Error during backup of database " + Dir.Path() + "db/ - "));
  // The tables the backup opened are closed on the failure path as well.
  EXPECT_TRUE(Folder->OpenTables().empty());
  Folder->StartTransaction();  // the transaction lock was released
  Folder->Rollback();
}

// A name whose data file holds no header (what a creation killed early leaves) fails the backup
// with that table named in the error, the others untouched.
TEST_F(DirectoryBackupTest, ATableWithoutAHeaderIsNamedInTheBackupsError) {
  MakeTable(*Folder, "Cases", {1});
  // An empty file and one with some bytes that make up no header must give the same error.
  for (const size_t Size : {size_t(0), size_t(100)}) {
    SCOPED_TRACE(std::to_string(Size) + " bytes");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // backup reads them.
    std::ofstream(DbFile("x.dat"), std::ios::binary | std::ios::trunc) << std::string(Size, 'x');
    Log.clear();
    EXPECT_FALSE(Folder->Backup(Dir / "all.bak", "", 0, {"Cases", "x"}));
    ASSERT_FALSE(Log.empty());
    // The reference stays valid because nothing is logged again in this round.
    const std::string& Error = Log.back();
    EXPECT_EQ(Error.rfind("Error during backup of database ", 0), 0u) << Error;
    // The quotes belong to the search: a bare x could match in some other word or in the path.
    EXPECT_NE(Error.find("'x'"), std::string::npos) << Error;
    EXPECT_NE(Error.find("Header information corrupt"), std::string::npos) << Error;
    EXPECT_FALSE(std::filesystem::exists(Dir / "all.bak"));
  }
}

}  // namespace
}  // namespace peldan
