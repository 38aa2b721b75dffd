// The long form of the two-table kill loop: a writer committing transactions over two tables is
// killed with SIGKILL at random moments, round after round; after each kill both tables must hold
// the same records, every reported commit among them. Prints the figures.
//
//   bench_TwoTableKillLoop [rounds, default 300] [seed]
#include "engine/storage/tests/TwoTableKillLoop.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace peldan;
  using namespace peldan::testing_kill;
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const uint32_t Seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  MakeTwoTables(Dir.Path());
  const TTwoTableFigures F = RunTwoTableKillLoop(Dir.Path(), Rounds, Seed);
  std::printf(
      "rounds %d, commits reported %llu, failed opens %d, missing %d, records in one table only "
      "%d, broken memos %d, miscounted %d%s%s\n",
      F.Rounds, static_cast<unsigned long long>(F.Reported), F.FailedOpens, F.Missing, F.OneSided,
      F.BrokenMemos, F.Miscounted,
      F.FirstProblem.empty() ? "" : "; first: ", F.FirstProblem.c_str());
  return F.Clean() ? 0 : 1;
}
