#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Tables, KillLoopTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "WithMemo" : "Plain"; });

}  // namespace
}  // namespace peldan
