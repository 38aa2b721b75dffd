// Commits that write two tables: all of their parts or none after a kill at any moment, whichever
// table is opened next and in whichever process; the commit record read as outside data.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/storage/FolderCommit.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/TwoTableKillLoop.h"
#include "engine/support/Files.h"
#include "engine/support/tests/LockForwardingMirror.h"

namespace peldan {
namespace {

using namespace testing_kill;
using testing_sharing::TChild;
using testing_sharing::TSharingTempFolder;

std::vector<std::string> CommitRecordsIn(const std::string& Path) {
  std::vector<std::string> Found;
  for (const auto& E : std::filesystem::directory_iterator(Path))
    if (E.path().extension() == ".cmt") Found.push_back(E.path().filename().string());
  return Found;
}

class FolderCommitTest : public ::testing::Test {
 protected:
  testing_sharing::TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TSharingTempFolder Saved;
  TSharingTempFolder Left;  // a folder as a run cut by a power failure left it

  static void CopyFolder(const std::string& From, const std::string& To) {
    for (const auto& E : std::filesystem::directory_iterator(To)) std::filesystem::remove(E);
    for (const auto& E : std::filesystem::directory_iterator(From))
      std::filesystem::copy_file(E, std::filesystem::path(To) / E.path().filename());
  }
  // Both tables' numbers, opened in the order given.
  std::pair<std::set<int32_t>, std::set<int32_t>> Numbers(bool CasesFirst, TTwoTableFigures& F,
                                                          std::string Path = {}) {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Path.empty() ? Dir.Path() : Path, "Cases");
    TDataTable* Cases = nullptr;
    TDataTable* Rows = nullptr;
    auto Open = [&](const char* Name) {
      return Folder.OpenTable(Name, "", false, false, false, false, false, true);
    };
    if (CasesFirst) {
      Cases = Open("Cases");
      Rows = Open("Rows");
    } else {
      Rows = Open("Rows");
      Cases = Open("Cases");
    }
    std::pair<std::set<int32_t>, std::set<int32_t>> Held{HeldNumbers(*Cases, true, F, "Cases"),
                                                         HeldNumbers(*Rows, false, F, "Rows")};
    Folder.CloseTable(Cases, true, false, false, false);
    Folder.CloseTable(Rows, true, false, false, false);
    return Held;
  }
  // Two tables holding 1 and 2 each, kept in Saved.
  void MakeSaved() {
    MakeTwoTables(Dir.Path());
    {
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      CommitToBoth(Folder, *Cases, *Rows, 1, 2, true, true);
      Folder.CloseTable(Cases, true, false, false, false);
      Folder.CloseTable(Rows, true, false, false, false);
    }
    CopyFolder(Dir.Path(), Saved.Path());
  }
  // The commit of 3 and 4 to both tables in a child killed at its Step-th write or sync; True
  // when it was killed.
  bool CommitKilledAt(int Step, bool Restricted, bool Flush) {
    TChild Child([&](int, int) {
      testing_faults::TFaultyFiles Faults;
      Faults.Plan.CutAt = Step;
      Faults.Plan.ExitAtCut = true;
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      CommitToBoth(Folder, *Cases, *Rows, 3, 2, Restricted, Flush);
      return 0;
    });
    const int Exit = Child.Wait(60000);
    EXPECT_TRUE(Exit == 0 || Exit == testing_faults::kKilledExit) << "exit " << Exit;
    return Exit == testing_faults::kKilledExit;
  }
};

// The short form: a dozen kills. bench/TwoTableKillLoop runs hundreds.
TEST_F(FolderCommitTest, EveryKilledCommitLeavesBothPartsOrNeither) {
  MakeTwoTables(Dir.Path());
  const TTwoTableFigures F = RunTwoTableKillLoop(Dir.Path(), 12, 56);
  EXPECT_TRUE(F.Clean()) << F.FirstProblem;
  EXPECT_EQ(F.OneSided, 0);
  EXPECT_GT(F.Reported, 0u);
}

// A writer killed before each single write and sync of a two-table commit, restricted or over
// the whole folder, with and without a flush: the next opener of either table finds both parts
// or neither, and the commit's record is gone once both tables were used.
TEST_F(FolderCommitTest, ACommitKilledAtAnyWriteLeavesBothPartsOrNeither) {
  MakeSaved();
  const std::set<int32_t> Old{1, 2}, New{1, 2, 3, 4};
  for (const bool Restricted : {true, false}) {
    for (const bool Flush : {true, false}) {
      for (int Step = 1;; ++Step) {
        CopyFolder(Saved.Path(), Dir.Path());
        const bool Killed = CommitKilledAt(Step, Restricted, Flush);
        const std::string Where = std::string(Restricted ? "restricted" : "whole folder") +
                                  (Flush ? ", flushed" : "") + ", killed at write " +
                                  std::to_string(Step);
        TTwoTableFigures F;
        const auto [Cases, Rows] = Numbers(Step % 2 == 0, F);
        EXPECT_TRUE(F.Clean()) << F.FirstProblem << " " << Where;
        EXPECT_EQ(Cases, Rows) << Where;
        if (Killed)
          EXPECT_TRUE(Cases == Old || Cases == New) << Where;
        else
          EXPECT_EQ(Cases, New) << Where;
        EXPECT_TRUE(CommitRecordsIn(Dir.Path()).empty()) << Where;
        if (!Killed || HasFailure()) break;
      }
    }
  }
}

// A power cut at each write and sync of a two-table commit with a flush, keeping nothing
// unsynced or random pages of it: the next opener of either table finds both parts or neither,
// both once the commit returned, and no record is left once both tables were used.
TEST_F(FolderCommitTest, APowerCutAtAnyStepOfACommitLeavesBothPartsOrNeither) {
  MakeSaved();
  const std::set<int32_t> Old{1, 2}, New{1, 2, 3, 4};
  for (int CutAt = 1;; ++CutAt) {
    const bool Restricted = CutAt % 2 == 0;
    const std::string Where = std::string(Restricted ? "restricted" : "whole folder") +
                              ", cut at " + std::to_string(CutAt);
    SCOPED_TRACE(Where);
    CopyFolder(Saved.Path(), Dir.Path());
    bool Cut = false;
    testing_faults::TFaultPlan Run;
    {
      testing_faults::TFaultyFiles Faults;
      Faults.Plan.CutAt = CutAt;
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      CommitToBoth(Folder, *Cases, *Rows, 3, 2, Restricted, true);
      Cut = Faults.Plan.Dead;
      Faults.Plan.Dead = true;
      Folder.CloseTable(Cases, true, false, false, false);
      Folder.CloseTable(Rows, true, false, false, false);
      Run = Faults.Plan;
    }
    CopyFolder(Dir.Path(), Left.Path());
    for (const uint32_t Seed : testing_faults::TFaultPlan::CutSeeds()) {
      SCOPED_TRACE("seed " + std::to_string(Seed));
      CopyFolder(Left.Path(), Dir.Path());
      Run.CutPower(Seed);
      TTwoTableFigures F;
      const auto [Cases, Rows] = Numbers(Seed % 2 == 0, F);
      EXPECT_TRUE(F.Clean()) << F.FirstProblem;
      EXPECT_EQ(Cases, Rows);
      if (Cut)
        EXPECT_TRUE(Cases == Old || Cases == New);
      else
        EXPECT_EQ(Cases, New);
      EXPECT_TRUE(CommitRecordsIn(Dir.Path()).empty());
      if (HasFailure()) return;
    }
    if (!Cut) break;
  }
}

// The write regions a restricted two-table commit takes for itself go when it returns: another
// reader in this process (or any other) finds both tables readable at once.
TEST_F(FolderCommitTest, ACommitOverTwoTablesLeavesNeitherLocked) {
  MakeSaved();
  GetEngine().TableReadLockRetryCount = 20;
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Dir.Path(), "Cases");
  TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
  TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
  CommitToBoth(Folder, *Cases, *Rows, 3, 2, true, false);
  ASSERT_FALSE(Folder.InTransaction());
  TTwoTableFigures F;
  const auto [CasesSeen, RowsSeen] = Numbers(true, F);
  EXPECT_EQ(CasesSeen, (std::set<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(RowsSeen, CasesSeen);
  Folder.CloseTable(Cases, true, false, false, false);
  Folder.CloseTable(Rows, true, false, false, false);
}

// A write or sync failing anywhere in a two-table commit: the commit raises and puts back what it
// wrote, so that this process and the next find both parts or neither, and no record is left.
TEST_F(FolderCommitTest, AFailedCommitPutsBothPartsBack) {
  MakeSaved();
  const std::set<int32_t> Old{1, 2}, New{1, 2, 3, 4};
  for (const bool Sync : {false, true}) {
    for (int At = 1;; ++At) {
      CopyFolder(Saved.Path(), Dir.Path());
      uint16_t Code = 0;
      {
        testing_faults::TFaultyFiles Faults;
        (Sync ? Faults.Plan.FailSyncAt : Faults.Plan.FailWriteAt) = At;
        TDataSession S(GetEngine());
        TDataDirectory Folder(&S, Dir.Path(), "Cases");
        TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
        TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
        Code = testing_files::ErrorCodeOf(
            [&] { CommitToBoth(Folder, *Cases, *Rows, 3, 2, At % 2 == 0, true); });
        EXPECT_TRUE(Code == 0 || Code == PELDAN_WRITEERR) << Code << " at " << At;
        EXPECT_FALSE(Folder.InTransaction());
        TTwoTableFigures F;
        const std::set<int32_t> Here = HeldNumbers(*Cases, true, F, "Cases");
        EXPECT_EQ(Here, HeldNumbers(*Rows, false, F, "Rows")) << "at " << At;
        EXPECT_EQ(Here, Code ? Old : New) << "at " << At;
        EXPECT_TRUE(F.Clean()) << F.FirstProblem;
        Folder.CloseTable(Cases, true, false, false, false);
        Folder.CloseTable(Rows, true, false, false, false);
      }
      TTwoTableFigures F;
      const auto [Cases, Rows] = Numbers(At % 2 == 0, F);
      EXPECT_TRUE(F.Clean()) << F.FirstProblem;
      EXPECT_EQ(Cases, Rows) << "at " << At;
      EXPECT_EQ(Cases, Code ? Old : New) << "at " << At;
      EXPECT_TRUE(CommitRecordsIn(Dir.Path()).empty()) << "at " << At;
      if (Code == 0 || HasFailure()) break;
    }
  }
}

// A process that opens one table rolls back its part alone: the other table's part stays until
// that table is used, by any process, and the record stays for it.
TEST_F(FolderCommitTest, TheRecordStaysUntilEveryTableItNamesIsRolledBack) {
  MakeSaved();
  // The first kill after which the record stands.
  int Step = 1;
  for (;; ++Step) {
    CopyFolder(Saved.Path(), Dir.Path());
    ASSERT_TRUE(CommitKilledAt(Step, true, true)) << "the commit ended before its record stood";
    if (!CommitRecordsIn(Dir.Path()).empty()) break;
  }
  {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
    TTwoTableFigures F;
    EXPECT_EQ(HeldNumbers(*Rows, false, F, "Rows"), (std::set<int32_t>{1, 2}));
    Folder.CloseTable(Rows, true, false, false, false);
  }
  EXPECT_EQ(CommitRecordsIn(Dir.Path()).size(), 1u);
  TChild Other([&](int, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TTwoTableFigures F;
    TChild::WriteLine(Out, std::to_string(HeldNumbers(*Cases, true, F, "Cases").size()));
    return F.Clean() ? 0 : 1;
  });
  EXPECT_EQ(Other.Receive(), "2");
  EXPECT_EQ(Other.Wait(), 0);
  EXPECT_TRUE(CommitRecordsIn(Dir.Path()).empty());
}

// A file system that reports a closed handle's lock for a moment after the close (the seam
// reports it for the first holder checks): the commit's record, just written and closed, is still
// removed, so the commit ends whole and leaves no record.
TEST_F(FolderCommitTest, ACommitEndsThoughItsClosedRecordStillShowsALock) {
  MakeSaved();
  std::set<int32_t> Expected{1, 2};
  int32_t Next = 3;
  for (const int StaleChecks : {1, 4, 30}) {
    SCOPED_TRACE(StaleChecks);
    {
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      SetStaleHolderChecks(StaleChecks);
      const uint16_t Code = testing_files::ErrorCodeOf(
          [&] { CommitToBoth(Folder, *Cases, *Rows, Next, 2, StaleChecks % 2 == 0, true); });
      SetStaleHolderChecks(0);
      EXPECT_EQ(Code, 0);
      Folder.CloseTable(Cases, true, false, false, false);
      Folder.CloseTable(Rows, true, false, false, false);
    }
    Expected.insert({Next, Next + 1});
    Next += 2;
    EXPECT_TRUE(CommitRecordsIn(Dir.Path()).empty());
    TTwoTableFigures F;
    const auto [Cases, Rows] = Numbers(true, F);
    EXPECT_TRUE(F.Clean()) << F.FirstProblem;
    EXPECT_EQ(Cases, Expected);
    EXPECT_EQ(Rows, Expected);
  }
}

// A second machine reaches the folder through a share that forwards locks to its server, here a
// FUSE mirror: tables one process made are read and written by twenty later processes at once,
// each committing over both tables; every commit lands whole and no commit record is left.
TEST_F(FolderCommitTest, CommitsOverTwoTablesLandWholeOnALockForwardingMirror) {
  const std::string Source = Dir / "shared";
  const std::string Mount = Dir / "mirror";
  std::filesystem::create_directories(Source);
  std::filesystem::create_directories(Mount);
  ostest::TLockForwardingMirror Mirror(Source, Mount);
  if (!Mirror.Mounted()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror.Why();
  const std::string Path = Mount + "/";
  Settings.SetRetries(2000, 5);

  TChild Maker([&](int, int) {
    MakeTwoTables(Path);
    return 0;
  });
  ASSERT_EQ(Maker.Wait(60000), 0);

  constexpr int kWriters = 20;
  std::vector<std::unique_ptr<TChild>> Writers;
  for (int W = 0; W < kWriters; ++W) {
    Writers.push_back(std::make_unique<TChild>([&, W](int, int) {
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Path, "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      TTwoTableFigures F;
      HeldNumbers(*Cases, true, F, "Cases");
      HeldNumbers(*Rows, false, F, "Rows");
      CommitToBoth(Folder, *Cases, *Rows, 1 + 2 * W, 2, W % 2 == 0, W % 4 < 2);
      Folder.CloseTable(Cases, true, false, false, false);
      Folder.CloseTable(Rows, true, false, false, false);
      if (!F.Clean()) std::fprintf(stderr, "writer %d: %s\n", W, F.FirstProblem.c_str());
      return F.Clean() ? 0 : 1;
    }));
  }
  for (int W = 0; W < kWriters; ++W) EXPECT_EQ(Writers[W]->Wait(120000), 0) << "writer " << W;

  std::set<int32_t> All;
  for (int32_t N = 1; N <= 2 * kWriters; ++N) All.insert(N);
  TTwoTableFigures F;
  const auto [Cases, Rows] = Numbers(true, F, Path);
  EXPECT_TRUE(F.Clean()) << F.FirstProblem;
  EXPECT_EQ(Cases, All);
  EXPECT_EQ(Rows, All);
  EXPECT_TRUE(CommitRecordsIn(Source).empty());
}

// A share that drops and comes back: a process holding the folder open fails a commit while the
// share is down at once, with the system's reason, and once it is back its next commits over both
// tables succeed without a restart, its lock file, stamps and tables opened again by their names.
TEST_F(FolderCommitTest, CommitsWorkAgainOnceADroppedShareIsBack) {
  const std::string Source = Dir / "shared";
  const std::string Mount = Dir / "mirror";
  std::filesystem::create_directories(Source);
  std::filesystem::create_directories(Mount);
  ostest::TRemountableMirror Mirror(Source, Mount);
  if (!Mirror.Mount()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror.Why();
  const std::string Path = Mount + "/";
  MakeTwoTables(Path);
  using Clock = std::chrono::steady_clock;
  std::set<int32_t> Expected;
  {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Path, "Cases");
    TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
    CommitToBoth(Folder, *Cases, *Rows, 1, 2, false, true);
    Expected = {1, 2};

    Mirror.Drop();
    for (const int32_t Next : {3, 5}) {
      SCOPED_TRACE("down, commit of " + std::to_string(Next));
      const auto Start = Clock::now();
      std::string Text;
      uint16_t Code = 0;
      try {
        CommitToBoth(Folder, *Cases, *Rows, Next, 2, Next == 5, true);
      } catch (const EPELDANEngineError& E) {
        Code = E.ErrorCode;
        Text = E.what();
      }
      EXPECT_LT(Clock::now() - Start, std::chrono::seconds(5));
      EXPECT_GE(Code, 11000) << Text;
      EXPECT_LT(Code, 11100) << Text;
      EXPECT_NE(Text.find(std::strerror(ENOTCONN)), std::string::npos) << Text;
      if (Folder.InTransaction())
        EXPECT_EQ(testing_files::ErrorCodeOf([&] { Folder.Rollback(); }), 0);
    }

    ASSERT_TRUE(Mirror.Mount()) << Mirror.Why();
    for (const int32_t Next : {7, 9}) {
      SCOPED_TRACE("back, commit of " + std::to_string(Next));
      const auto Start = Clock::now();
      EXPECT_EQ(testing_files::ErrorCodeOf(
                    [&] { CommitToBoth(Folder, *Cases, *Rows, Next, 2, Next == 9, true); }),
                0);
      EXPECT_LT(Clock::now() - Start, std::chrono::seconds(5));
      Expected.insert({Next, Next + 1});
    }
    Folder.CloseTable(Cases, true, false, false, false);
    Folder.CloseTable(Rows, true, false, false, false);
  }
  TTwoTableFigures F;
  const auto [Cases, Rows] = Numbers(true, F, Path);
  EXPECT_TRUE(F.Clean()) << F.FirstProblem;
  EXPECT_EQ(Cases, Expected);
  EXPECT_EQ(Rows, Expected);
}

// A damaged record (or one torn by a kill while it was written) still tells that its commit never
// ended: each table rolls its own part back, the damage is noted, and the record goes once the
// tables whose journals carry its id are rolled back.
TEST_F(FolderCommitTest, ADamagedRecordRollsEachTableBack) {
  MakeSaved();
  for (int Step = 1;; ++Step) {
    CopyFolder(Saved.Path(), Dir.Path());
    ASSERT_TRUE(CommitKilledAt(Step, false, true));
    if (!CommitRecordsIn(Dir.Path()).empty()) break;
  }
  const std::string Record = Dir / CommitRecordsIn(Dir.Path()).front();
  std::ofstream(Record, std::ios::binary | std::ios::trunc) << "PLDNCMT1 and then garbage";
  const uint32_t Notes = GetEngine().UnraisedErrorCount();
  TTwoTableFigures F;
  const auto [Cases, Rows] = Numbers(true, F);
  EXPECT_TRUE(F.Clean()) << F.FirstProblem;
  EXPECT_EQ(Cases, (std::set<int32_t>{1, 2}));
  EXPECT_EQ(Rows, (std::set<int32_t>{1, 2}));
  EXPECT_FALSE(std::filesystem::exists(Record));
  EXPECT_GE(GetEngine().UnraisedErrorCount(), Notes + 1);
  EXPECT_NE(GetEngine().LastUnraisedError().find("damaged commit record"), std::string::npos)
      << GetEngine().LastUnraisedError();
}

TEST(FolderCommitRecord, OnlyAWholeRecordOfPlainTableNamesIsRead) {
  const TFolderCommitRecord Good{42, {"Cases", "Rows"}, {"Cases.jnl", "Rows.jnl"}};
  const std::vector<uint8_t> Bytes = EncodeFolderCommit(Good);
  TFolderCommitRecord Read;
  ASSERT_EQ(DecodeFolderCommit(Bytes.data(), Bytes.size(), 42, Read), TFolderCommitRead::Read);
  EXPECT_EQ(Read.Tables, Good.Tables);
  EXPECT_EQ(Read.Journals, Good.Journals);

  auto Flipped = Bytes;
  Flipped[21] ^= 1;
  const struct {
    const char* Case;
    std::vector<uint8_t> Bytes;
    uint64_t Id;
  } Damaged[] = {
      {"another commit's", Bytes, 43},
      {"cut short", std::vector<uint8_t>(Bytes.begin(), Bytes.end() - 1), 42},
      {"empty", {}, 42},
      {"a changed byte", Flipped, 42},
      {"a folder in a name",
       EncodeFolderCommit({42, {"../Cases", "Rows"}, {"../Cases.jnl", "Rows.jnl"}}), 42},
      {"an absolute name",
       EncodeFolderCommit({42, {"/tmp/Cases", "Rows"}, {"/tmp/Cases.jnl", "Rows.jnl"}}), 42},
      {"a parent folder", EncodeFolderCommit({42, {"..", "Rows"}, {"...jnl", "Rows.jnl"}}), 42},
      {"another table's journal",
       EncodeFolderCommit({42, {"Cases", "Rows"}, {"Rows.jnl", "Cases.jnl"}}), 42},
      {"an empty name", EncodeFolderCommit({42, {"", "Rows"}, {".jnl", "Rows.jnl"}}), 42},
      {"one table", EncodeFolderCommit({42, {"Cases"}, {"Cases.jnl"}}), 42},
  };
  for (const auto& D : Damaged)
    EXPECT_EQ(DecodeFolderCommit(D.Bytes.data(), D.Bytes.size(), D.Id, Read),
              TFolderCommitRead::Damaged)
        << D.Case;
}

}  // namespace
}  // namespace peldan
