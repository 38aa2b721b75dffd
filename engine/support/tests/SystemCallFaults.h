#pragma once

// Fails one chosen system call of the file layer, as a bad sector or a share that went away
// fails it: installed for a scope, it fails the N-th call of a kind on a file whose path ends in
// a given name with a chosen errno; every other call goes through to the system.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/support/SystemCalls.h"

namespace peldan::ostest {

class TSystemCallFaults {
 public:
  enum class TCall { Open, Pread, Pwrite, Sync, Ftruncate, Fstat, Lock, Unlock };

  TSystemCallFaults() { FPrevious = SetSystemCalls(&Table()); }
  ~TSystemCallFaults() {
    Disarm();
    SetSystemCalls(FPrevious);
  }
  TSystemCallFaults(const TSystemCallFaults&) = delete;
  TSystemCallFaults& operator=(const TSystemCallFaults&) = delete;

  // The Nth call of the kind on a file whose path ends in Name (from the arming on) fails with
  // Errno; Times calls in a row from there (INT_MAX: every one after). Replaces every rule.
  void Arm(TCall Call, const std::string& Name, int Nth, int Errno, int Times = 1) {
    std::lock_guard Guard(State().Lock);
    State().Rules.clear();
    State().Rules.push_back({Call, Name, Nth, Errno, Times, 0, false});
    State().Failed = 0;
    State().Armed = true;
  }
  // One more rule, counted only once the rule before it has failed all its calls: a fault that
  // meets the handling of the one before.
  void Then(TCall Call, const std::string& Name, int Nth, int Errno, int Times = 1) {
    std::lock_guard Guard(State().Lock);
    State().Rules.push_back({Call, Name, Nth, Errno, Times, 0, true});
    State().Armed = true;
  }
  // One more rule beside the others: every Period-th call of the kind on Name fails, until the
  // disarming.
  void Every(TCall Call, const std::string& Name, int Period, int Errno) {
    std::lock_guard Guard(State().Lock);
    State().Rules.push_back({Call, Name, Period, Errno, INT_MAX, Period, false});
    State().Armed = true;
  }
  void Disarm() {
    std::lock_guard Guard(State().Lock);
    State().Armed = false;
    State().Rules.clear();
  }
  // Calls failed since the arming.
  int Failed() const {
    std::lock_guard Guard(State().Lock);
    return State().Failed;
  }

 private:
  struct TRule {
    TCall Call;
    std::string Name;
    int Left;
    int Errno;
    int Times;
    int Period;       // 0: Times calls in a row after the Nth
    bool AfterPrior;  // waits for the rule before it to be spent
  };
  struct TState {
    std::mutex Lock;
    bool Armed = false;
    std::vector<TRule> Rules;
    int Failed = 0;
  };
  static TState& State() {
    static TState S;
    return S;
  }
  static bool EndsWith(const std::string& Path, const std::string& Name) {
    return Path.size() >= Name.size() &&
           Path.compare(Path.size() - Name.size(), Name.size(), Name) == 0;
  }
  static std::string PathOf(int Fd) {
    char Link[64];
    char Target[PATH_MAX];
    snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    const int Saved = errno;
    const ssize_t N = readlink(Link, Target, sizeof Target - 1);
    errno = Saved;
    return N > 0 ? std::string(Target, size_t(N)) : std::string();
  }
  // True (errno set) when this call is to fail.
  static bool Fails(TCall Call, const std::string& Path) {
    TState& S = State();
    std::lock_guard Guard(S.Lock);
    if (!S.Armed) return false;
    for (size_t I = 0; I < S.Rules.size(); ++I) {
      TRule& R = S.Rules[I];
      if (R.AfterPrior && I > 0 && S.Rules[I - 1].Times > 0) continue;
      if (R.Times <= 0 || R.Call != Call || !EndsWith(Path, R.Name)) continue;
      if (R.Left > 1) {
        --R.Left;
        continue;
      }
      if (R.Period > 0)
        R.Left = R.Period;
      else
        --R.Times;
      ++S.Failed;
      errno = R.Errno;
      return true;
    }
    return false;
  }
  static const TSystemCalls& Table() {
    static const TSystemCalls Faulty{
        [](const char* Path, int Flags, mode_t Mode) {
          return Fails(TCall::Open, Path) ? -1 : RealSystemCalls().Open(Path, Flags, Mode);
        },
        [](int Fd, void* Buffer, size_t Count, off_t Offset) -> ssize_t {
          return Fails(TCall::Pread, PathOf(Fd))
                     ? -1
                     : RealSystemCalls().Pread(Fd, Buffer, Count, Offset);
        },
        [](int Fd, const void* Buffer, size_t Count, off_t Offset) -> ssize_t {
          return Fails(TCall::Pwrite, PathOf(Fd))
                     ? -1
                     : RealSystemCalls().Pwrite(Fd, Buffer, Count, Offset);
        },
        [](int Fd, bool DataOnly) {
          return Fails(TCall::Sync, PathOf(Fd)) ? -1 : RealSystemCalls().Sync(Fd, DataOnly);
        },
        [](int Fd, off_t Length) {
          return Fails(TCall::Ftruncate, PathOf(Fd)) ? -1 : RealSystemCalls().Ftruncate(Fd, Length);
        },
        [](int Fd, struct stat* Status) {
          return Fails(TCall::Fstat, PathOf(Fd)) ? -1 : RealSystemCalls().Fstat(Fd, Status);
        },
        [](int Fd, int Command, struct flock* Lock) {
          const TCall Kind = Lock->l_type == F_UNLCK ? TCall::Unlock : TCall::Lock;
          return Command == F_OFD_SETLK && Fails(Kind, PathOf(Fd))
                     ? -1
                     : RealSystemCalls().LockCall(Fd, Command, Lock);
        },
    };
    return Faulty;
  }
  const TSystemCalls* FPrevious = nullptr;
};

}  // namespace peldan::ostest
