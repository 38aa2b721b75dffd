// The long form of the cursor contention run: processes on one folder appending, editing and
// idling, locking the table and running folder transactions through cursors, then a census.
//
// Usage: bench_CursorContention [seconds] [processes] [folder]
// Exits 1 when the census disagrees, an operation failed otherwise than a contended record or
// table lock running out of its retries (or a record changed between read and lock), or an
// operation took longer than the waits its locks are configured for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/cursor/tests/ContentionRun.h"

int main(int argc, char** argv) {
  using namespace peldan;
  contention::TContentionSettings S;
  S.Seconds = argc > 1 ? std::atof(argv[1]) : 60;
  S.Processes = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::filesystem::path Base =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  const std::filesystem::path Dir = Base / ("contention-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  S.Path = Dir.string() + "/";
  S.Seed = uint32_t(getpid());
  GetEngine().Activate("peldan.lck");
  const contention::TContentionResult R = contention::RunContention(S);
  // An operation waits for at most one record or table lock of its own and, for the write
  // region, for another's transaction, which itself waits for at most one record lock.
  const double RecordBudgetMs = double(S.LockRetryCount) * S.LockWaitTime;
  const double BoundMs = 3 * RecordBudgetMs + 1000;
  std::printf("%d processes, %.0f s: %s; record-lock budget %.0f ms, bound %.0f ms\n", S.Processes,
              S.Seconds, contention::Summary(R).c_str(), RecordBudgetMs, BoundMs);
  const bool Passed = R.Agrees() && R.LongestOperationMs <= BoundMs;
  // A failed run keeps its files for a look.
  if (Passed)
    std::filesystem::remove_all(Dir);
  else
    std::printf("kept %s\n", Dir.c_str());
  return Passed ? 0 : 1;
}
