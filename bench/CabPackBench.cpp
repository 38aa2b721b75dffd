// Packs a 50 MB folder into a cabinet the way a backup does (one -a command with every file
// named) and extracts it again; prints the times, the rates and the archive's size.
//
//   bench_CabPackBench [folder]   (default: a new folder under the system's temporary folder)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/archivers/cab/CabCommand.h"
#include "platform/archivers/cab/CabCommands.h"
#include "platform/archivers/cab/CabFormat.h"

namespace fs = std::filesystem;
using tessary::cab::CabError;
using tessary::cab::ParseCabCommand;
using tessary::cab::RunCabCommand;

namespace {

// Table files are mostly repeated record layouts with some numbers in them; the random
// file stands for BLOB data that does not shrink.
void WriteFolder(const fs::path& dir) {
  std::mt19937 rng(42);
  const auto write = [&](const std::string& name, size_t size, bool random) {
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
      if (random) {
        data.push_back(static_cast<char>(rng()));
      } else {
        char rec[128];
        const int n = std::snprintf(
            rec, sizeof rec, "%08u|山田太郎|%10u|2024/%02u/%02u|%u\r\n",
            static_cast<unsigned>(data.size() / 64), static_cast<unsigned>(rng() % 5000000),
            static_cast<unsigned>(rng() % 12 + 1), static_cast<unsigned>(rng() % 28 + 1),
            static_cast<unsigned>(rng() % 18));
        data.append(rec, static_cast<size_t>(n));
      }
    }
    data.resize(size);
    std::ofstream(dir / name, std::ios::binary).write(data.data(), data.size());
  };
  for (int i = 0; i < 8; ++i) write("T" + std::to_string(i) + ".dat", 5'000'000, false);
  write("T.idx", 2'000'000, false);
  write("T.blb", 8'000'000, true);
  write("Small.dat", 32'769, false);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1
                            ? fs::path(argv[1])
                            : fs::temp_directory_path() / ("cabbench" + std::to_string(getpid()));
  const fs::path src = root / "db", out = root / "out";
  fs::create_directories(src);
  fs::create_directories(out);
  WriteFolder(src);
  uint64_t total = 0;
  std::string line = "-a -i  \"" + (root / "BAK.CAB").string() + "\"";
  for (const auto& e : fs::directory_iterator(src)) {
    total += fs::file_size(e.path());
    line += " \"" + e.path().string() + "\"";
  }
  try {
    auto start = std::chrono::steady_clock::now();
    RunCabCommand(ParseCabCommand(line + " "));
    const double pack = Seconds(start);
    const uint64_t packed = fs::file_size(root / "BAK.CAB");
    start = std::chrono::steady_clock::now();
    RunCabCommand(
        ParseCabCommand("-x -q \"" + (root / "BAK.CAB").string() + "\" \"" + out.string() + "/\""));
    const double extract = Seconds(start);
    std::printf("input %.1f MB, archive %.1f MB (%.1f%%)\n", total / 1e6, packed / 1e6,
                100.0 * packed / total);
    std::printf("pack    %.3f s  %.1f MB/s\n", pack, total / 1e6 / pack);
    std::printf("extract %.3f s  %.1f MB/s\n", extract, total / 1e6 / extract);
  } catch (const CabError& e) {
    std::fprintf(stderr, "failed: %d %s\n", e.Code(), e.what());
    return 1;
  }
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
