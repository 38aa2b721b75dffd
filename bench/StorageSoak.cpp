// The long form of the storage soak: processes x threads on one folder mixing appends, locked
// modifies, table locks, transactions and reads, then a census of the table.
//
// Usage: bench_StorageSoak [seconds] [processes] [threads] [folder]
// Exits 1 when the census disagrees or an operation failed otherwise than a contended record or
// table lock running out of its configured retries.
#include "engine/storage/tests/StorageSoak.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  using namespace peldan;
  soak::TSoakSettings S;
  S.Seconds = argc > 1 ? std::atof(argv[1]) : 60;
  S.Processes = argc > 2 ? std::atoi(argv[2]) : 4;
  S.Threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const std::filesystem::path Base =
      argc > 4 ? std::filesystem::path(argv[4]) : std::filesystem::temp_directory_path();
  const std::filesystem::path Dir = Base / ("soak-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  S.Path = Dir.string() + "/";
  S.Seed = uint32_t(getpid());
  GetEngine().Activate("peldan.lck");
  const soak::TSoakResult R = soak::RunSoak(S);
  std::printf("%d processes x %d threads, %.0f s: %s\n", S.Processes, S.Threads, S.Seconds,
              soak::Summary(R).c_str());
  std::filesystem::remove_all(Dir);
  const bool Good = R.Problem.empty() && R.Appended == R.Counted && R.Counted == R.Physical &&
                    R.Found == R.Appended && R.TornReads == 0 && R.FailedOpens == 0 &&
                    R.UnexpectedErrors() == 0;
  return Good ? 0 : 1;
}
