#pragma once
// What the benchmark programs share: wall-clock seconds, medians and their working folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace benchclock {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point T0) {
  return std::chrono::duration<double>(Clock::now() - T0).count();
}

inline double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

// The folder named by argv[Index], else a new one of this process under the temporary folder;
// created.
inline std::filesystem::path BenchFolder(int argc, char** argv, int Index, const char* Prefix) {
  const std::filesystem::path Folder =
      argc > Index ? std::filesystem::path(argv[Index])
                   : std::filesystem::temp_directory_path() /
                         (Prefix + std::to_string(getpid()));
  std::filesystem::create_directories(Folder);
  return Folder;
}

}  // namespace benchclock
