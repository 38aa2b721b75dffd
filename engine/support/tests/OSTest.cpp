// Error mapping, clock, synchronisation, heap buffers and system names.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "engine/support/OS.h"

namespace peldan {
namespace {

TEST(OSErrorTest, ErrnoToWindowsCodeToEngineCode) {
  struct Case {
    int err;
    std::uint32_t windows;
    std::uint16_t engine;
  } cases[] = {
      {ENOENT, 2, 11010},  {ENOTDIR, 3, 11010}, {EMFILE, 4, 11012},   {ENFILE, 4, 11012},
      {EACCES, 5, 11013},  {EPERM, 5, 11013},   {EISDIR, 5, 11013},   {EEXIST, 183, 11013},
      {EAGAIN, 33, 11013}, {EBADF, 6, 11014},   {ENOMEM, 8, 11016},   {ENODEV, 15, 11023},
      {EXDEV, 17, 11025},  {EIO, 1117, 11047},  {ENOSPC, 112, 11047}, {EROFS, 19, 11047},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    SetLastOSErrorFromErrno(c.err);
    EXPECT_EQ(GetLastOSError(), c.windows);
    EXPECT_EQ(OSErrorToEngineError(), c.engine);
  }
  // Codes the mapping names directly.
  for (auto [windows, engine] : {std::pair<std::uint32_t, std::uint16_t>{32, 11013},
                                 {65, 11013},
                                 {14, 11016},
                                 {0, 11047},
                                 {1234, 11047}}) {
    EXPECT_EQ(OSErrorToEngineError(windows), engine) << windows;
  }
  // An errno without a Windows counterpart stays recognisable and is unknown to the engine.
  SetLastOSErrorFromErrno(ELOOP);
  EXPECT_EQ(GetLastOSError(), kOSErrorErrnoFlag | ELOOP);
  EXPECT_EQ(OSErrorToEngineError(), kEngineOSUnknown);

  // The last error belongs to the thread.
  SetLastOSError(kOSErrorSharingViolation);
  std::thread([] { EXPECT_EQ(GetLastOSError(), kOSErrorNone); }).join();
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
}

class TFixedClock : public TOSClock {
 public:
  std::uint32_t TickCount() override { return ticks; }
  double UtcDateTime() override { return now; }
  std::uint32_t ticks = 0;
  double now = 0;
};

TEST(ClockTest, TicksWrapAndClockIsReplaceable) {
  EXPECT_EQ(ElapsedTicks(0xFFFFFFFFu - 295, 100), 396u);
  EXPECT_EQ(ElapsedTicks(100, 350), 250u);

  TFixedClock fixed;
  fixed.ticks = 0xFFFFFF00u;
  fixed.now = 45000.5;
  EXPECT_EQ(SetOSClock(&fixed), nullptr);
  EXPECT_EQ(TickCount(), 0xFFFFFF00u);
  EXPECT_EQ(CurrentUtcDateTime(), 45000.5);
  EXPECT_EQ(SetOSClock(nullptr), &fixed);

  // The system clock: a day serial matching time().
  const double expected = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(CurrentUtcDateTime(), expected, 60.0 / 86400.0);
}

TEST(EventTest, AutoResetEvent) {
  TAutoResetEvent* e = CreateAutoResetEvent();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForEvent(e, 0), kWaitTimedOut);
  EXPECT_TRUE(SignalEvent(e));
  EXPECT_EQ(WaitForEvent(e, 0), kWaitSignalled);
  EXPECT_EQ(WaitForEvent(e, 0), kWaitTimedOut);  // reset by the wait

  // Wakes a waiter in another thread.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = WaitForEvent(e, kWaitInfinite); });
  SignalEvent(e);
  waiter.join();
  EXPECT_EQ(result, kWaitSignalled);

  CloseEventHandle(e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(WaitForEvent(nullptr, 0), kWaitFailed);
  EXPECT_FALSE(SignalEvent(nullptr));
  CloseEventHandle(e);  // nothing for null
}

TEST(EventTest, WaiterMayCloseAsSoonAsItIsReleased) {
  // The waiter frees the event the moment its wait returns, while the signaller may still be
  // inside SignalEvent (ThreadSanitizer reports a use after the destroy if it is).
  for (int i = 0; i < 500; ++i) {
    TAutoResetEvent* e = CreateAutoResetEvent();
    std::thread signaller([e] { SignalEvent(e); });
    ASSERT_EQ(WaitForEvent(e, 10000), kWaitSignalled);
    CloseEventHandle(e);
    signaller.join();
  }
}

TEST(CriticalSectionTest, ReentrantAndExclusive) {
  TCriticalSection* cs = AllocCriticalSection();
  InitCriticalSection(*cs);
  EnterCritical(*cs);
  EnterCritical(*cs);  // the owner enters again
  auto othersGetIn = [cs] {
    bool got = false;
    std::thread([&] {
      got = cs->try_lock();
      if (got) cs->unlock();
    }).join();
    return got;
  };
  EXPECT_FALSE(othersGetIn());
  LeaveCritical(*cs);
  EXPECT_FALSE(othersGetIn());
  LeaveCritical(*cs);
  EXPECT_TRUE(othersGetIn());
  DoneCriticalSection(*cs);
  FreeCriticalSection(cs);
  EXPECT_EQ(cs, nullptr);
}

TEST(BufferTest, ResizeBuffer) {
  unsigned char* buf = nullptr;
  std::int32_t size = 0;
  ResizeBuffer(10, buf, size, false);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 10);
  std::memset(buf, 0xAA, 10);

  ResizeBuffer(20, buf, size, false);
  EXPECT_EQ(size, 20);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], 0xAA) << i;
  for (int i = 10; i < 20; ++i) EXPECT_EQ(buf[i], 0) << i;

  ResizeBuffer(10, buf, size, false);  // no shrinking asked
  EXPECT_EQ(size, 20);
  ResizeBuffer(10, buf, size, true);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(buf[9], 0xAA);

  ResizeBuffer(0, buf, size, false);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  ResizeBuffer(-1, buf, size, true);  // nothing to free
  EXPECT_EQ(size, 0);

  std::uint32_t* words = nullptr;
  std::int64_t bytes = 0;
  ResizeBuffer(8, words, bytes, false);
  EXPECT_EQ(bytes, 8);
  FreeBuffer(words);
  EXPECT_EQ(words, nullptr);
  FreeBuffer(words);  // nothing when absent

  void* raw = nullptr;
  std::int32_t rawSize = 0;
  ResizeBuffer(3, raw, rawSize, false);
  EXPECT_EQ(rawSize, 3);
  FreeBuffer(raw);
  EXPECT_EQ(raw, nullptr);
}

// A statement's working memory (here 16 MB of 4 KB blocks, as a private result's units) freed
// at its end is there for the next one, not faulted in again page by page.
TEST(BufferTest, MemoryFreedAtAStatementsEndServesTheNext) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks apart";
#else
  KeepFreedMemoryForReuse();
  constexpr int Blocks = 4096;
  constexpr std::size_t Size = 4096;
  auto Faults = [] {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    return U.ru_minflt;
  };
  auto Statement = [&] {
    std::vector<char*> Held(Blocks);
    for (char*& B : Held) {
      B = new char[Size];
      std::memset(B, 1, Size);
    }
    for (char* B : Held) delete[] B;
  };
  Statement();
  const long Before = Faults();
  Statement();
  EXPECT_LT(Faults() - Before, Blocks / 8);
#endif
}

TEST(BufferTest, RoundUpToMultiple) {
  struct Case {
    std::int64_t value, step, out;
  } cases[] = {{0, 8, 0},
               {1, 8, 8},
               {8, 8, 8},
               {9, 8, 16},
               {4097, 4096, 8192},
               {7, 1, 7},
               {7, 0, 7},
               // The next multiple lies beyond the range: saturated, never wrapped.
               {INT64_MAX - 2, 8, INT64_MAX},
               {INT64_MAX, 2, INT64_MAX},
               {INT64_MAX - 7, 8, INT64_MAX - 7},
               {5, INT64_MAX, INT64_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(RoundUpToMultiple(c.value, c.step), c.out) << c.value << " " << c.step;
  }
}

// The process id is asked of the system once; a forked child (which the lock layer tells from
// its parent by it) gets its own, also when the parent asked before the fork.
TEST(SystemTest, AForkedChildHasItsOwnProcessId) {
  const std::uint32_t Parent = CurrentProcessId();
  ASSERT_EQ(Parent, static_cast<std::uint32_t>(getpid()));
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    const bool Own =
        CurrentProcessId() == static_cast<std::uint32_t>(getpid()) && CurrentProcessId() != Parent;
    _exit(Own ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_EQ(CurrentProcessId(), Parent);
}

TEST(SystemTest, IdentifiersAndNames) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  std::uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());

  const std::regex guid(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  const std::string g1 = NewGuidText(), g2 = NewGuidText();
  EXPECT_EQ(g1.size(), 38u);
  EXPECT_TRUE(std::regex_match(g1, guid)) << g1;
  EXPECT_NE(g1, g2);

  const std::string machine = GetMachineName();
  EXPECT_FALSE(machine.empty());
  EXPECT_LE(machine.size(), 15u);
  EXPECT_EQ(machine.find('.'), std::string::npos);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(GetWorkingDirectory(), cwd);

  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(GetTempDirectory(), "/var/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTempDirectory(), "/tmp/");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);

  EXPECT_GT(GetOSVersionNumber(), 0);
  EXPECT_EQ(GetOSPlatformId(), kOSPlatformModern);
}

TEST(SystemTest, OSVersionFromReleaseText) {
  struct Case {
    const char* release;
    std::int64_t number;
  } cases[] = {{"6.1.0-18-amd64", 61000},
               {"5.15.0-91-generic", 51500},
               {"4.19", 41900},
               {"10", 100000},
               {"6.12345", 61234},
               {"abc", 0},
               {"", 0},
               {"3.x", 30000}};
  for (const Case& c : cases) {
    EXPECT_EQ(OSVersionNumberFromRelease(c.release), c.number) << c.release;
  }
}

// The user name belongs to the effective user; a user id without a passwd entry has none, and
// asking for it must neither fail nor make one up.
TEST(SystemTest, UserNameOfTheEffectiveUser) {
  const std::string user = GetOSUserName();
  if (user.empty()) {
    EXPECT_EQ(getpwuid(geteuid()), nullptr);
  } else {
    const passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr) << user;
    EXPECT_EQ(pw->pw_uid, geteuid());
  }
  if (geteuid() != 0) return;  // only root can take on a user id without an entry
  const uid_t stranger = 54321;
  if (getpwuid(stranger) != nullptr) return;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setresuid(stranger, stranger, stranger) != 0) _exit(2);
    _exit(GetOSUserName().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace peldan
