/*
 * Gives the CAB tests a place to work, data to pack and a way to run other programs. A TempFolder
 * owns its directory and deletes it with all content, so paths built from it are good for as long
 * as the object lives. The generated bytes come from fixed seeds, so a failing run can be
 * repeated.
 */
#pragma once
// Temporary folders, file bytes and external tools for the CAB tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tessary::cab_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// TESSARY_TEST_TMP chooses the parent folder when set and not empty. mkdtemp replaces the X
// characters in place, so pattern holds the real name afterwards.
inline fs::path MakeTempFolder() {
  const char* root = std::getenv("TESSARY_TEST_TMP");
  const fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path();
  fs::create_directories(base);
  std::string pattern = (base / "cabXXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class TempFolder {
 public:
  TempFolder() : path_(MakeTempFolder()) {}
  ~TempFolder() {
    std::error_code ec;
    // The error code form does not throw for a file that cannot be removed, as a destructor must
    // not.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline Bytes ReadBytes(const fs::path& p) {
  // A file that cannot be opened reads as empty, without an error.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Random bytes (incompressible), or text-like bytes that deflate well.
inline Bytes RandomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}
inline Bytes TextBytes(size_t n, uint32_t seed = 2) {
  static const char* words[] = {"利息 ", "返済 ", "loan ", "rate ", "2024/01/31 ", "\r\n", "元本 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  // The cut to n bytes may split a character, which is fine for data used as plain bytes.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status, its output in *output when asked.
inline int RunTool(const std::string& command, std::string* output = nullptr) {
  // Error output joins normal output, so callers see both in one text.
  const std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (output) *output = text;
  // A command ended by a signal gives -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const fs::path& p) {
  // The path itself must hold no single quote.
  return "'" + p.string() + "'";
}

}  // namespace tessary::cab_test
