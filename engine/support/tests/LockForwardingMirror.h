#pragma once

// A folder seen through a FUSE mirror that forwards byte-range locks to the folder below
// (bindfs --enable-lock-forwarding), as a network share forwards them to its server: a lock the
// mirror never hears released stays held there for a process long gone. Where FUSE or bindfs is
// missing the mirror is not mounted and Why() says so, for the test to skip with.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace peldan::ostest {

// Starts a program found on the PATH with its output discarded; posix_spawnp's result.
inline int SpawnQuietly(const std::vector<std::string>& args, pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Runs a program found on the PATH with its output discarded; its exit status, or -1.
inline int RunQuietly(const std::vector<std::string>& args) {
  pid_t pid = -1;
  if (SpawnQuietly(args, pid) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool IsMountPoint(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  const std::string field = " " + path + " ";
  while (std::getline(mounts, line))
    if (line.find(field) != std::string::npos) return true;
  return false;
}

class TLockForwardingMirror {
 public:
  // Source and mount point are existing empty-or-not folders without a trailing "/".
  TLockForwardingMirror(std::string source, std::string mountPoint)
      : source_(std::move(source)), path_(std::move(mountPoint)) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "FUSE is not available here (/dev/fuse cannot be opened)";
      return;
    }
    const int rc =
        RunQuietly({"bindfs", "--multithreaded", "--enable-lock-forwarding", source_, path_});
    if (rc == -1 || rc == 127) {
      why_ = "bindfs is not installed";
      return;
    }
    if (rc != 0 || !IsMountPoint(path_)) {
      why_ = "bindfs could not mount a FUSE mirror here (exit " + std::to_string(rc) + ")";
      return;
    }
    mounted_ = true;
  }
  ~TLockForwardingMirror() {
    if (!mounted_) return;
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"fusermount3", "-u", path_},
          std::vector<std::string>{"fusermount", "-u", path_},
          std::vector<std::string>{"umount", path_}}) {
      if (!IsMountPoint(path_)) return;
      RunQuietly(cmd);
    }
    // Busy after all: detached, so that the folder can still go.
    if (IsMountPoint(path_)) RunQuietly({"umount", "-l", path_});
  }
  TLockForwardingMirror(const TLockForwardingMirror&) = delete;
  TLockForwardingMirror& operator=(const TLockForwardingMirror&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // The mirror, without a trailing "/".
  const std::string& Path() const { return path_; }

 private:
  std::string source_;
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// A mirror as a share that drops and comes back: its process, run in the foreground and known
// by its id, is killed by Drop, which leaves the mount point failing every call with ENOTCONN
// as a dropped share does; Mount mounts it again at the same place.
class TRemountableMirror {
 public:
  TRemountableMirror(std::string source, std::string mountPoint)
      : source_(std::move(source)), path_(std::move(mountPoint)) {}
  ~TRemountableMirror() {
    Drop();
    Detach();
  }
  TRemountableMirror(const TRemountableMirror&) = delete;
  TRemountableMirror& operator=(const TRemountableMirror&) = delete;

  // False with Why() when no mirror could be mounted.
  bool Mount() {
    Detach();
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "FUSE is not available here (/dev/fuse cannot be opened)";
      return false;
    }
    const int rc = SpawnQuietly(
        {"bindfs", "-f", "--multithreaded", "--enable-lock-forwarding", source_, path_}, pid_);
    if (rc != 0) {
      pid_ = -1;
      why_ = "bindfs is not installed";
      return false;
    }
    for (int waited = 0; waited < 1000 && !IsMountPoint(path_); ++waited) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "bindfs is not installed"
                   : "bindfs could not mount a FUSE mirror here";
        return false;
      }
      usleep(10000);
    }
    if (!IsMountPoint(path_)) {
      Drop();
      why_ = "bindfs did not mount the mirror within 10 seconds";
      return false;
    }
    return true;
  }
  // The mirror's process dies; the mount stays, failing every call.
  void Drop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The share gone for good: the mirror dies and is unmounted, leaving the bare mount point.
  void Unmount() {
    Drop();
    Detach();
  }
  const std::string& Why() const { return why_; }

 private:
  void Detach() {
    for (int tries = 0; tries < 3 && IsMountPoint(path_); ++tries) {
      if (RunQuietly({"fusermount", "-u", "-z", path_}) != 0) RunQuietly({"umount", "-l", path_});
    }
  }
  std::string source_;
  std::string path_;
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace peldan::ostest
