// Packs a 50 MB folder into an LZH archive through the library's main entry and extracts it
// again, printing the times, the speed and the ratio.
//   bench_LzhPackBench [folder]   (a fresh folder under /tmp by default; removed afterwards)
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/archivers/ArchiverApi.h"

// Builds six files in memory from three generators, writes them to a source folder, then drives
// the archiver twice through a command line, once to pack and once to extract. The generators
// share one pseudo-random state, so the bytes of each file depend on how much the files before it
// drew: reordering the table in main changes the data and with it the ratio. Only the two archiver
// calls lie inside the timed spans, and a nonzero result from either ends the run with exit code
// 1.
extern "C" int Unlha(void* window, const char* commandLine, char* output, uint32_t outputSize);

namespace fs = std::filesystem;

namespace {

// The fixed start value makes each run pack the same bytes; the unsigned arithmetic in Next wraps
// modulo 2^32 by definition.
uint32_t g_seed = 12345;
uint32_t Next() {
  return g_seed = g_seed * 1664525u + 1013904223u;
}

// Record-like data as the table files hold it: fixed-size rows of ids, dates, amounts and
// short texts, most of them zero.
std::string TableLike(size_t size) {
  std::string s;
  s.reserve(size);
  uint32_t id = 0;
  while (s.size() < size) {
    char row[128] = {};
    // Twenty bytes at the start of the row; the text goes to offset 40 and the rest stays zero.
    // Braced initialisers are evaluated left to right, so the draws keep a fixed order.
    const uint32_t v[] = {++id, 45000 + Next() % 3000, Next() % 500000, Next() % 200000, 292000};
    std::memcpy(row, v, sizeof v);
    std::snprintf(row + 40, 40, "返済 %u 円", Next() % 100000);
    s.append(row, sizeof row);
  }
  s.resize(size);
  return s;
}

std::string TextLike(size_t size) {
  static const char* kWords[] = {"貸付", "返済", "利率",     "残高",    "利息",       "制限",
                                 "過払", "the",  "interest", "balance", "2024/01/31", "yen"};
  std::string s;
  while (s.size() < size) {
    s += kWords[Next() % 12];
    s += Next() % 8 == 0 ? "\r\n" : " ";
    if (Next() % 4 == 0) s += std::to_string(Next() % 1000000);
  }
  s.resize(size);
  return s;
}

std::string Random(size_t size) {
  std::string s(size, '\0');
  // Takes the top byte because the low bits of such a generator repeat quickly: the low byte has a
  // period of only 256, which would pack very well.
  for (char& c : s) c = static_cast<char>(Next() >> 24);
  return s;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  if (argc > 1) {
    root = argv[1];
    fs::create_directories(root);
  } else {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "lzhbenchXXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    root = pattern;
  }
  const fs::path src = root / "db", out = root / "out";
  fs::create_directories(src);
  fs::create_directories(out);
  const size_t mb = 1024 * 1024;
  const struct {
    const char* name;
    std::string data;
  } files[] = {{"SinseiT13.dat", TableLike(16 * mb)}, {"SinseiT13.idx", TableLike(6 * mb)},
               {"SinseiT32.dat", TableLike(16 * mb)}, {"SinseiT32.idx", TableLike(4 * mb)},
               {"Notes.dat", TextLike(6 * mb)},       {"Scan.blb", Random(2 * mb)}};
  size_t total = 0;
  std::string line = "u -+ -c0 -m0 -n1 -p1 -jso1  \"" + (root / "BAK.LZH").string() + "\"";
  for (const auto& f : files) {
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before the archiver reads it.
    std::ofstream(src / f.name, std::ios::binary) << f.data;
    total += f.data.size();
    line += " \"" + (src / f.name).string() + "\"";
  }
  char output[1024];
  auto start = std::chrono::steady_clock::now();
  int r = Unlha(nullptr, line.c_str(), output, sizeof output);
  const double pack = Seconds(start);
  if (r != 0) {
    std::fprintf(stderr, "pack failed: %d %s\n", r, output);
    return 1;
  }
  const uintmax_t packed = fs::file_size(root / "BAK.LZH");
  start = std::chrono::steady_clock::now();
  r = Unlha(nullptr,
            ("x -+ -c1 -m1 -n1 -x0 -jse0 -jso1  \"" + (root / "BAK.LZH").string() + "\" \"" +
             out.string() + "/\" ")
                .c_str(),
            output, sizeof output);
  const double unpack = Seconds(start);
  if (r != 0) {
    std::fprintf(stderr, "extract failed: %d %s\n", r, output);
    return 1;
  }
  std::printf("LZH -lh5- %zu bytes in %zu files -> %ju bytes (%.1f%%)\n", total,
              sizeof files / sizeof files[0], packed, 100.0 * static_cast<double>(packed) / total);
  // The integer division total / mb is exact, as the sizes are whole mebibytes adding up to 50;
  // 2.5 s would print 20.0 MB/s.
  std::printf("pack    %.2f s  %.1f MB/s\n", pack, total / mb / pack);
  std::printf("extract %.2f s  %.1f MB/s\n", unpack, total / mb / unpack);
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
