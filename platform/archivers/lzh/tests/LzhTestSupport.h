/*
 * Gives the LZH tests their common ground: the archiver's C entry points, repeatable input data,
 * file helpers and a fixture. A test built on LzhFixture gets a fresh folder from SetUp, names
 * files in it with Path, fills them with WriteBytes from RandomBytes or TextBytes, runs a command
 * line through RunUnlha and compares what ReadBytes or Listing gives back. TearDown then removes
 * the folder with its contents.
 */
#pragma once
// Folders, files and archives for the LZH tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/archivers/ArchiverApi.h"

extern "C" {
int Unlha(void* window, const char* commandLine, char* output, uint32_t outputSize);
ArcHandle UnlhaOpenArchive(void* window, const char* fileName, uint32_t mode);
int UnlhaCloseArchive(ArcHandle archive);
int UnlhaFindFirst(ArcHandle archive, const char* wildName, ArcEntryInfo* info);
int UnlhaFindNext(ArcHandle archive, ArcEntryInfo* info);
int UnlhaExtractMem(void* window, const char* commandLine, uint8_t* buffer, uint32_t size,
                    uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize);
int UnlhaCheckArchive(const char* fileName, int mode);
int UnlhaGetWriteTimeEx(ArcHandle archive, uint64_t* fileTime);
int UnlhaGetOriginalSizeEx(ArcHandle archive, int64_t* size);
int UnlhaGetCompressedSizeEx(ArcHandle archive, int64_t* size);
int UnlhaGetArchiveType(const char* fileName);
uint64_t UnlhaSetExtractLimit(uint64_t bytes);
}

namespace tessary::lzh::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline fs::path MakeTempFolder() {
  const char* root = std::getenv("TESSARY_TEST_TMP");
  const fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path();
  fs::create_directories(base);
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string; afterwards
  // it holds the real folder name.
  std::string pattern = (base / "lzhXXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Deterministic noise.
inline Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    x = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// Text-like data: lines of words from a small vocabulary, as compressible as prose.
inline Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* kWords[] = {"貸付",     "返済",       "利率", "the",  "balance",
                                 "interest", "2024/01/31", "元金", "残高", "制限",
                                 "payment",  "overpaid",   "yen",  "日数"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    // The modulus must not exceed the number of words in kWords, or the index would run past the
    // array.
    s += kWords[(seed >> 16) % 14];
    s += (seed >> 8) % 9 == 0 ? "\r\n" : " ";
    if ((seed >> 4) % 5 == 0) s += std::to_string(seed % 100000);
  }
  // The loop can overshoot n. The cut counts bytes, so it may split a UTF-8 character at the end.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Names in a folder (sorted), to see that nothing appeared or vanished.
inline std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

struct TCommandResult {
  int result;
  std::string output;
};

inline TCommandResult RunUnlha(const std::string& line) {
  char buffer[2048];
  const int r = Unlha(nullptr, line.c_str(), buffer, sizeof buffer);
  return {r, buffer};
}

class LzhFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempFolder(); }
  void TearDown() override {
    // With an error code, remove_all stores a failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

}  // namespace tessary::lzh::test
