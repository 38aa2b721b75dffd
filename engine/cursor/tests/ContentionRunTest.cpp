#include <gtest/gtest.h>

#include "engine/cursor/tests/ContentionRun.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

// The short form; bench/CursorContention runs a minute. Lock-file waits are cut to a few
// seconds, so that a process stalling the others shows as 10227 or 10229 instead of a hang.
TEST(ContentionRunTest, FourProcessesLoseNothingAndNobodyStalls) {
  testing_sharing::TEngineLockSettings Settings;
  Settings.SetRetries(2000);
  testing_sharing::TSharingTempFolder Dir;
  contention::TContentionSettings S;
  S.Path = Dir.Path();
  S.Seconds = 3;
  S.Seed = 56;
  const contention::TContentionResult R = contention::RunContention(S);
  std::printf("%s\n", contention::Summary(R).c_str());
  EXPECT_TRUE(R.Agrees()) << contention::Summary(R);
  EXPECT_GT(R.Appended, 0u);
  EXPECT_GT(R.Increments, 0u);
  EXPECT_GT(R.TableLocks, 0u);
  EXPECT_GT(R.Transactions, 0u);
}

}  // namespace
}  // namespace peldan
