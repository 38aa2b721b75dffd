#pragma once
// Helpers of the lock-file, folder and table tests: a temporary folder, error codes of engine
// calls, a scripted lock timing, and child processes that talk over pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan::testing_sharing {

class TSharingTempFolder {
 public:
  TSharingTempFolder() {
    const char* Base = std::getenv("TESSARY_TEST_TMP");
    std::filesystem::path Root = Base && *Base ? Base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(Root);
    std::string Template = (Root / "sharing-XXXXXX").string();
    if (!mkdtemp(Template.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Template;
  }
  ~TSharingTempFolder() {
    std::error_code Ignored;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, Ignored);
    std::filesystem::remove_all(FPath, Ignored);
  }
  // With a trailing "/".
  std::string Path() const { return FPath.string() + "/"; }
  std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  std::filesystem::path FPath;
};

using testing_files::ErrorCodeOf;

// Random slots from a script (then repeating its last one; without a script 1, 2, 3 and on)
// and sleeps that are only counted.
class TScriptedTiming {
 public:
  explicit TScriptedTiming(std::vector<uint32_t> Slots = {}, bool RealSleep = false)
      : FSlots(std::move(Slots)) {
    FPrevious = SetLockTiming({[this] {
                                 if (FSlots.empty()) return uint32_t(++FNext % 65535);
                                 const uint32_t V =
                                     FSlots[FNext < FSlots.size() ? FNext : FSlots.size() - 1];
                                 ++FNext;
                                 return V;
                               },
                               [this, RealSleep](uint32_t Ms) {
                                 ++Sleeps;
                                 SleptMs += Ms;
                                 if (RealSleep) usleep(Ms * 1000);
                               }});
  }
  ~TScriptedTiming() { SetLockTiming(FPrevious); }
  TScriptedTiming(const TScriptedTiming&) = delete;
  TScriptedTiming& operator=(const TScriptedTiming&) = delete;

  uint32_t Sleeps = 0;
  uint64_t SleptMs = 0;

 private:
  std::vector<uint32_t> FSlots;
  size_t FNext = 0;
  TLockTiming FPrevious;
};

// Restores the engine's lock settings after a test changed them.
class TEngineLockSettings {
 public:
  TEngineLockSettings() : E(GetEngine()) {
    Saved = {E.TableReadLockRetryCount, E.TableWriteLockRetryCount, E.TableTransLockRetryCount,
             E.TableReadLockWaitTime,   E.TableWriteLockWaitTime,   E.TableTransLockWaitTime};
    SavedName = E.LockFileName;
    SavedLarge = E.LargeFileSupport;
    E.LargeFileSupport = false;
    E.Activate("peldan.lck");
  }
  ~TEngineLockSettings() {
    E.TableReadLockRetryCount = Saved[0];
    E.TableWriteLockRetryCount = Saved[1];
    E.TableTransLockRetryCount = Saved[2];
    E.TableReadLockWaitTime = Saved[3];
    E.TableWriteLockWaitTime = Saved[4];
    E.TableTransLockWaitTime = Saved[5];
    E.LargeFileSupport = SavedLarge;
    E.Activate(SavedName);
  }
  void SetRetries(uint16_t Count, uint16_t Wait = 3) {
    E.TableReadLockRetryCount = E.TableWriteLockRetryCount = E.TableTransLockRetryCount = Count;
    E.TableReadLockWaitTime = E.TableWriteLockWaitTime = E.TableTransLockWaitTime = Wait;
  }
  TDataEngine& E;

 private:
  std::vector<uint16_t> Saved;
  std::string SavedName;
  bool SavedLarge = false;
};

// A child process running Body with a command pipe (Body reads from In) and a report pipe (Body
// writes to Out). The child ends with Body's result through _exit; it is killed if still running
// when the object goes.
class TChild {
 public:
  explicit TChild(const std::function<int(int In, int Out)>& Body) {
    int ToChild[2], FromChild[2];
    if (pipe(ToChild) != 0 || pipe(FromChild) != 0) throw std::runtime_error("pipe failed");
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      close(ToChild[1]);
      close(FromChild[0]);
      int Result = 99;
      try {
        Result = Body(ToChild[0], FromChild[1]);
      } catch (const std::exception& E) {
        // A failing child says why; otherwise the parent only sees a missing line.
        std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), E.what());
        Result = 98;
      } catch (...) {
        Result = 98;
      }
      _exit(Result);
    }
    close(ToChild[0]);
    close(FromChild[1]);
    FIn = FromChild[0];
    FOut = ToChild[1];
  }
  ~TChild() {
    if (FPid > 0 && !FExited) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FIn);
    close(FOut);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  void Send(const std::string& Line) {
    const std::string L = Line + "\n";
    if (write(FOut, L.data(), L.size()) < 0) {
    }
  }
  // The next line the child wrote, or nothing within the time.
  std::optional<std::string> Receive(int TimeoutMs = 10000) { return ReadLine(FIn, TimeoutMs); }
  // The exit code, or -1 when the child did not end within the time.
  int Wait(int TimeoutMs = 10000) {
    for (int Waited = 0; Waited <= TimeoutMs; Waited += 5) {
      int Status = 0;
      if (waitpid(FPid, &Status, WNOHANG) == FPid) {
        FExited = true;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      }
      usleep(5000);
    }
    return -1;
  }
  void Kill() {
    if (FExited) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FExited = true;
  }
  pid_t Pid() const { return FPid; }

  // For the child's side.
  static std::optional<std::string> ReadLine(int Fd, int TimeoutMs = 10000) {
    std::string Line;
    for (;;) {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, TimeoutMs) <= 0) return std::nullopt;
      char C;
      if (read(Fd, &C, 1) != 1) return std::nullopt;
      if (C == '\n') return Line;
      Line += C;
    }
  }
  static void WriteLine(int Fd, const std::string& Line) {
    const std::string L = Line + "\n";
    if (write(Fd, L.data(), L.size()) < 0) {
    }
  }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  bool FExited = false;
};

// Who holds a lock on the range of a file, seen from a separate open of it: the held range's
// start and length, or nothing when the range is free.
inline std::optional<std::pair<uint64_t, uint64_t>> HeldRange(const std::string& FileName,
                                                              uint64_t Offset, uint64_t Length) {
  const int Fd = open(FileName.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd < 0) return std::nullopt;
  struct flock F {};
  F.l_type = F_WRLCK;
  F.l_whence = SEEK_SET;
  F.l_start = off_t(Offset);
  F.l_len = off_t(Length);
  const int R = fcntl(Fd, F_OFD_GETLK, &F);
  close(Fd);
  if (R != 0 || F.l_type == F_UNLCK) return std::nullopt;
  return std::make_pair(uint64_t(F.l_start), uint64_t(F.l_len));
}

// Asks P to commit N (P answers "ok" or why not): at once, or, where MayFailOnce, at a second try
// after the first met a share that dropped; N is acknowledged once P says it committed.
inline void CommitThroughChild(TChild& P, int32_t N, bool MayFailOnce,
                               std::set<int32_t>& Acknowledged) {
  SCOPED_TRACE("commit of " + std::to_string(N));
  for (int Try = 0; Try < 2; ++Try) {
    P.Send(std::to_string(N));
    const auto Answer = P.Receive(60000);
    ASSERT_TRUE(Answer.has_value());
    if (*Answer == "ok") {
      Acknowledged.insert(N);
      return;
    }
    ASSERT_TRUE(MayFailOnce && Try == 0) << *Answer;
  }
}

// The child's side of CommitThroughChild: says "ready", then commits each number it is sent
// and answers "ok" or "fail" with the error, until "q" or silence.
inline void AnswerCommits(int In, int Out, const std::function<void(int32_t)>& Commit) {
  TChild::WriteLine(Out, "ready");
  for (;;) {
    const auto Line = TChild::ReadLine(In, 120000);
    if (!Line || *Line == "q") break;
    std::string Answer = "ok";
    try {
      Commit(std::stoi(*Line));
    } catch (const std::exception& E) {
      Answer = std::string("fail ") + E.what();
    }
    TChild::WriteLine(Out, Answer);
  }
}

}  // namespace peldan::testing_sharing
