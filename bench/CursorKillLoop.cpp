// The long form of the cursor's append kill loop: a writer appending history rows through a
// cursor is killed with SIGKILL at random moments, round after round; every append it reported
// must be found by its key with its data afterwards. The table stays in the folder for table
// verification and repair.
//
//   bench_CursorKillLoop [rounds, default 500] [seed] [folder, default a new temporary one]
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/cursor/tests/AppendKillLoop.h"

int main(int argc, char** argv) {
  using namespace peldan;
  using namespace peldan::cursortest;
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  const uint32_t Seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
  std::string Path;
  if (argc > 3) {
    Path = argv[3];
    if (Path.empty() || Path.back() != '/') Path += '/';
  } else {
    std::string Template = (std::filesystem::temp_directory_path() / "killloop-XXXXXX").string();
    if (!mkdtemp(Template.data())) return 2;
    Path = Template + "/";
  }
  std::filesystem::create_directories(Path);
  testing_sharing::TEngineLockSettings Settings;
  TDataSession Session(GetEngine());
  MakeAppendKillTable(Session, Path);
  const TAppendKillFigures F =
      RunAppendKillLoop(Session, Path, Rounds, Seed,
                        [](const std::string& Line) { std::printf("%s\n", Line.c_str()); });
  std::printf(
      "rounds %d, appends reported %llu, failed opens %d, missing %d, not found by key %d, "
      "count off by the append in flight %d, miscounted %d%s%s\ntable left in %s\n",
      F.Rounds, static_cast<unsigned long long>(F.Reported), F.FailedOpens, F.Missing,
      F.NotFoundByKey, F.CountOffByOne, F.Miscounted,
      F.FirstProblem.empty() ? "" : "; first: ", F.FirstProblem.c_str(), Path.c_str());
  return F.Clean() ? 0 : 1;
}
