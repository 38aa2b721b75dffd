#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "engine/storage/tests/KillLoop.h"

namespace peldan {
namespace {

using namespace testing_kill;

class KillLoopTest : public ::testing::TestWithParam<bool> {
 protected:
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
};

// The short form: a dozen kills. bench/KillLoop runs thousands.
TEST_P(KillLoopTest, EveryReportedRecordSurvivesAKillAtAnyMoment) {
  const bool Memo = GetParam();
  MakeKillTable(Dir.Path(), Memo);
  const TKillLoopFigures F = RunKillLoop(Dir.Path(), Memo, 12, 2024);
  EXPECT_TRUE(F.Clean()) << F.FirstProblem;
  EXPECT_GT(F.Reported, 0u);
}

// A writer killed after its memo's blocks reached the file and before the BLOB header that
// counts them: the next open cuts the blocks, as it cuts a data file's tail, and the records
// committed before are whole.
class BlobTailKillTest : public ::testing::Test {
 protected:
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
};

TEST_F(BlobTailKillTest, AKillBetweenBlobBlocksAndTheirHeaderLeavesNoBlocksPastTheCount) {
  MakeKillTable(Dir.Path(), true);
  {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    T->AcquireWriteLock();
    KillAppend(*T, 1, true);
    T->FlushBuffers(false, false, false, false, true);
    T->ReleaseWriteLock();
    Folder.CloseTable(T, true, false, false, false);
  }
  const std::string Blobs = Dir / "Cases.blb";
  const auto Before = std::filesystem::file_size(Blobs);
  TChild Writer([&](int In, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    T->AcquireWriteLock();
    const std::vector<uint8_t> Bytes = KillMemo(2);
    T->BlobFile().WriteChain(nullptr, 0, T->NextBlobUpdateNumber(), Bytes.data(),
                             uint32_t(Bytes.size()));
    T->BlobFile().FlushBuffers(false);  // the blocks, not their header
    TChild::WriteLine(Out, "written");
    TChild::ReadLine(In, 60000);
    return 0;
  });
  ASSERT_EQ(Writer.Receive(), std::optional<std::string>("written"));
  ASSERT_GT(std::filesystem::file_size(Blobs), Before);
  Writer.Kill();
  TKillLoopFigures F;
  CheckAfterKill(Dir.Path(), true, 1, F);
  EXPECT_TRUE(F.Clean()) << F.FirstProblem;
  EXPECT_EQ(std::filesystem::file_size(Blobs), Before);
}

// Records rewritten in place by a writer killed at random moments. Commits of every record
// alternate at random with commits of a few, so that the journal kept across commits holds a
// larger write's images behind a smaller one's start. After each kill the table holds exactly
// what the last reported commit, or the one after it, left: never a mix, never an earlier
// commit's bytes put back.
class RewriteKillTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlots = 48;
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;

  // The slots one commit rewrites, drawn from R: all of them, or one to three.
  static std::vector<uint32_t> Slots(std::mt19937& R) {
    std::vector<uint32_t> S;
    if (R() % 2) {
      for (uint32_t N = 1; N <= kSlots; ++N) S.push_back(N);
    } else {
      for (uint32_t I = 0, Count = 1 + R() % 3; I < Count; ++I) S.push_back(1 + R() % kSlots);
    }
    return S;
  }
  std::vector<int32_t> Values() {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    std::vector<int32_t> V;
    for (uint32_t N = 1; N <= T->GetPhysicalRecordCount(); ++N)
      V.push_back(testing_sharing::ReadInteger(*T, N));
    EXPECT_EQ(T->GetRecordCount(), kSlots);
    Folder.CloseTable(T, true, false, false, false);
    return V;
  }
};

TEST_F(RewriteKillTest, AKeptJournalNeverPutsAnEarlierCommitBack) {
  {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.CreateTable("Cases", false, testing_sharing::IntegerTable());
    for (uint32_t N = 1; N <= kSlots; ++N) testing_sharing::AppendInteger(*T, 0);
    T->FlushBuffers(false, true, true, true, true);
    Folder.CloseTable(T, true, false, false, false);
  }
  std::vector<int32_t> State(kSlots, 0);
  std::mt19937 Random(57);
  for (int Round = 0; Round < 10; ++Round) {
    const uint32_t Seed = Random();
    const int32_t Base = (Round + 1) * 1000000;
    TChild Writer([this, Seed, Base](int, int Out) {
      std::mt19937 R(Seed);
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      for (int32_t G = 1;; ++G) {
        const int32_t V = Base + G;
        Folder.StartTransaction();
        T->AcquireWriteLock();
        for (uint32_t N : Slots(R)) {
          TRecord* Rec = T->GetRecordBuffer(nullptr, N);
          if (!Rec) throw std::runtime_error("no record buffer");
          std::memcpy(Rec->Data() + 26, &V, 4);
          Rec->MarkDirty();
          T->ReleaseRecordBuffer(Rec);
        }
        T->ReleaseWriteLock();
        // With a sync: the kill lands inside a commit, after its journal, far more often.
        Folder.Commit(true, true);
        TChild::WriteLine(Out, std::to_string(G));
      }
      return 0;
    });
    int32_t Last = 0;
    if (auto Line = Writer.Receive(10000)) Last = std::stoi(*Line);
    const auto Stop =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + Random() % 36);
    while (std::chrono::steady_clock::now() < Stop)
      if (auto Line = Writer.Receive(5)) Last = std::max(Last, std::stoi(*Line));
    Writer.Kill();
    while (auto Line = Writer.Receive(0)) Last = std::max(Last, std::stoi(*Line));
    const std::vector<int32_t> Now = Values();
    // The writer's commits replayed: the one reported last, or the next, killed before its line.
    std::mt19937 R(Seed);
    std::vector<int32_t> Expected = State;
    bool Matched = Last == 0 && Now == State;
    for (int32_t G = 1; G <= Last + 1 && !Matched; ++G) {
      for (uint32_t N : Slots(R)) Expected[N - 1] = Base + G;
      Matched = G >= Last && Now == Expected;
    }
    ASSERT_TRUE(Matched) << "round " << Round << ", last reported commit " << Last;
    State = Now;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, KillLoopTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "WithMemo" : "Plain"; });

}  // namespace
}  // namespace peldan
