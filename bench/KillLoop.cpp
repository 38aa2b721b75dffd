// The long form of the storage kill loop: a writer killed with SIGKILL at random moments, round
// after round, on a plain table and on one with a memo; prints the figures of each.
//
//   bench_KillLoop [rounds per table, default 1000] [seed]
#include "engine/storage/tests/KillLoop.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace peldan;
  using namespace peldan::testing_kill;
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const uint32_t Seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
  testing_sharing::TEngineLockSettings Settings;
  bool Clean = true;
  for (const bool Memo : {false, true}) {
    testing_sharing::TSharingTempFolder Dir;
    MakeKillTable(Dir.Path(), Memo);
    const TKillLoopFigures F = RunKillLoop(Dir.Path(), Memo, Rounds, Seed);
    std::printf(
        "%-10s rounds %d, records reported committed %llu, failed opens %d, missing %d, "
        "broken memos %d, miscounted %d, BLOB tails %d%s%s\n",
        Memo ? "with memo" : "plain", F.Rounds, static_cast<unsigned long long>(F.Reported),
        F.FailedOpens, F.Missing, F.BrokenMemos, F.MiscountedOpens, F.BlobTails,
        F.FirstProblem.empty() ? "" : "; first: ", F.FirstProblem.c_str());
    Clean = Clean && F.Clean();
  }
  return Clean ? 0 : 1;
}
