#include <gtest/gtest.h>

#include "engine/cursor/tests/AppendKillLoop.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

// The short form; bench/CursorKillLoop runs many rounds.
TEST(AppendKillLoopTest, EveryReportedAppendSurvivesAKilledWriter) {
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  TDataSession Session(GetEngine());
  MakeAppendKillTable(Session, Dir.Path());
  std::vector<std::string> Lines;
  const TAppendKillFigures F = RunAppendKillLoop(Session, Dir.Path(), 8, 7,
                                                 [&](const std::string& L) { Lines.push_back(L); });
  for (const std::string& L : Lines) std::printf("%s\n", L.c_str());
  EXPECT_EQ(F.Rounds, 8);
  EXPECT_GT(F.Reported, 0u);
  EXPECT_TRUE(F.RecordsKept()) << F.FirstProblem;
  // A kill between the page writes of one tree change is rolled back by the next opener.
  EXPECT_EQ(F.NotFoundByKey, 0) << F.FirstProblem;
}

}  // namespace
}  // namespace peldan
