#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

INSTANTIATE_TEST_SUITE_P(Tables, KillLoopTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "WithMemo" : "Plain"; });

}  // namespace
}  // namespace peldan
