#pragma once

// Fixtures of the OS-layer tests: a fresh temporary folder and a child process that holds files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace peldan::ostest {

class TTempDir {
 public:
  TTempDir() {
    const char* base = std::getenv("TESSARY_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/os-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    // Restore write permission so that nothing is left behind.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A forked child that runs an action (opening its own files, since open-file-description locks
// travel with fork), reports the action's int result, and keeps what it holds until released.
class TChild {
 public:
  explicit TChild(const std::function<int()>& action) {
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(report[0]);
      close(release[1]);
      const int result = action();
      (void)!write(report[1], &result, sizeof result);
      char c;
      (void)!read(release[0], &c, 1);  // returns at a byte or when the parent closes its end
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    releaseFd_ = release[1];
    if (read(report[0], &result_, sizeof result_) != sizeof result_) result_ = -999;
    close(report[0]);
  }
  ~TChild() { Release(); }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  int Result() const { return result_; }

  // Lets the child finish and waits for it; what it held is released.
  void Release() {
    if (pid_ <= 0) return;
    close(releaseFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  int result_ = 0;
};

}  // namespace peldan::ostest
