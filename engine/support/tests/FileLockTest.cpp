// Byte-range locks and share modes, within one process and between processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/support/Files.h"
#include "engine/support/OSError.h"
#include "engine/support/tests/LockForwardingMirror.h"
#include "engine/support/tests/OSTestSupport.h"

namespace peldan {
namespace {

using ostest::ReadTextFile;
using ostest::TChild;
using ostest::TLockForwardingMirror;
using ostest::TTempDir;
using ostest::WriteTextFile;

constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

// What a child reports: 0 for success, else the OS error it met.
int Outcome(bool ok) {
  return ok ? 0 : static_cast<int>(GetLastOSError());
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteTextFile(file_, "0123456789"); }

  TTempDir dir_;
  std::string file_ = dir_ / "orders.dat";
};

TEST_F(FileLockTest, OverlapOnOneHandleFailsAndUnlockMustMatchExactly) {
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  ASSERT_TRUE(LockFileRegion(h, 10, 10));  // bytes 10..19

  struct Case {
    std::uint64_t offset, length;
    bool locks;
  } cases[] = {{10, 10, false}, {15, 10, false}, {5, 6, false}, {19, 1, false},
               {0, 100, false}, {9, 1, true},    {20, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(LockFileRegion(h, c.offset, c.length), c.locks);
    if (c.locks) {
      EXPECT_TRUE(UnlockFileRegion(h, c.offset, c.length));
    } else {
      EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
    }
  }

  // Only the exact range that was locked unlocks.
  for (auto [offset, length] :
       {std::pair<std::uint64_t, std::uint64_t>{10, 5}, {15, 5}, {10, 11}, {11, 9}, {30, 1}}) {
    EXPECT_FALSE(UnlockFileRegion(h, offset, length));
    EXPECT_EQ(GetLastOSError(), kOSErrorNotLocked);
  }
  EXPECT_FALSE(LockFileRegion(h, 15, 10));
  EXPECT_TRUE(UnlockFileRegion(h, 10, 10));
  EXPECT_TRUE(LockFileRegion(h, 15, 10));
  EXPECT_FALSE(UnlockFileRegion(h, 15, 10 - 1));
  EXPECT_TRUE(UnlockFileRegion(h, 15, 10));
  EXPECT_FALSE(UnlockFileRegion(h, 15, 10));  // already gone
  EXPECT_TRUE(CloseDiskFile(h));
}

// The threads of one process (a server's sessions) lock through one shared handle at once: a
// byte or a range over it is held by one of them at a time, and every lock taken unlocks.
TEST_F(FileLockTest, ThreadsSharingAHandleExcludeEachOther) {
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  std::atomic<int> inside{0}, overlaps{0}, taken{0}, failedUnlocks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Half take the one byte, half a range that covers it.
      const std::uint64_t offset = t % 2 ? k4G : k4G - 50, length = t % 2 ? 1 : 100;
      for (int i = 0; i < 2000; ++i) {
        if (!LockFileRegion(h, offset, length)) continue;
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++taken;
        inside.fetch_sub(1);
        if (!UnlockFileRegion(h, offset, length)) ++failedUnlocks;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failedUnlocks.load(), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_TRUE(LockFileRegion(h, k4G - 50, 100));  // nothing left held
  EXPECT_TRUE(UnlockFileRegion(h, k4G - 50, 100));
  EXPECT_TRUE(CloseDiskFile(h));
}

TEST_F(FileLockTest, TwoHandlesOfOneProcessConflict) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only handles" : "writable handles");
    const TFileHandle a = OpenDiskFile(file_, readOnly, false, false, false);
    const TFileHandle b = OpenDiskFile(file_, readOnly, false, false, false);
    ASSERT_NE(a, kInvalidFileHandle);
    ASSERT_NE(b, kInvalidFileHandle);
    ASSERT_TRUE(LockFileRegion(a, 100, 10));
    EXPECT_FALSE(LockFileRegion(b, 109, 2));
    EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
    EXPECT_EQ(OSErrorToEngineError(), kEngineOSAccessDenied);
    EXPECT_FALSE(UnlockFileRegion(b, 100, 10));  // not b's lock
    EXPECT_TRUE(LockFileRegion(b, 110, 2));
    EXPECT_TRUE(UnlockFileRegion(a, 100, 10));
    EXPECT_TRUE(LockFileRegion(b, 100, 10));
    // Closing a handle drops its locks.
    EXPECT_TRUE(CloseDiskFile(b));
    EXPECT_TRUE(LockFileRegion(a, 100, 10));
    EXPECT_TRUE(CloseDiskFile(a));
  }
}

TEST_F(FileLockTest, LocksConflictBetweenProcessesForEveryOpenMode) {
  for (bool childReadOnly : {false, true}) {
    for (bool parentReadOnly : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "child ro " << childReadOnly << ", parent ro " << parentReadOnly);
      TChild child([&] {
        const TFileHandle h = OpenDiskFile(file_, childReadOnly, false, false, false);
        return Outcome(h != kInvalidFileHandle && LockFileRegion(h, 100, 10));
      });
      ASSERT_EQ(child.Result(), 0);
      const TFileHandle h = OpenDiskFile(file_, parentReadOnly, false, false, false);
      ASSERT_NE(h, kInvalidFileHandle);
      EXPECT_FALSE(LockFileRegion(h, 105, 1));
      EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
      EXPECT_FALSE(LockFileRegion(h, 90, 11));
      EXPECT_TRUE(LockFileRegion(h, 110, 1));
      EXPECT_TRUE(LockFileRegion(h, 99, 1));
      child.Release();
      EXPECT_TRUE(LockFileRegion(h, 100, 10));
      EXPECT_TRUE(CloseDiskFile(h));
    }
  }
}

TEST_F(FileLockTest, ParentLockKeepsChildOut) {
  const TFileHandle h = OpenDiskFile(file_, true, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  ASSERT_TRUE(LockFileRegion(h, 0, 1));
  TChild child([&] {
    const TFileHandle c = OpenDiskFile(file_, false, false, false, false);
    if (c == kInvalidFileHandle) return -1;
    return Outcome(LockFileRegion(c, 0, 1));
  });
  EXPECT_EQ(child.Result(), static_cast<int>(kOSErrorLockViolation));
  EXPECT_TRUE(CloseDiskFile(h));
}

// A handle opened before a fork: child and parent share no locks through it. The child neither
// takes a byte the parent holds nor frees it, and what the child locks keeps the parent out.
TEST_F(FileLockTest, AHandleInheritedThroughForkLocksForItsOwnProcess) {
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  ASSERT_TRUE(LockFileRegion(h, 0, 1));
  {
    TChild child([&] {
      if (UnlockFileRegion(h, 0, 1)) return 1;
      if (LockFileRegion(h, 0, 1)) return 2;
      if (GetLastOSError() != kOSErrorLockViolation) return 3;
      char c = 0;
      if (ReadDiskFileAt(h, &c, 1, 3) != 1 || c != '3') return 4;
      return Outcome(LockFileRegion(h, 50, 1));
    });
    ASSERT_EQ(child.Result(), 0);
    EXPECT_FALSE(LockFileRegion(h, 50, 1));
    EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  }
  TChild other([&] {
    const TFileHandle c = OpenDiskFile(file_, false, false, false, false);
    if (c == kInvalidFileHandle) return -1;
    return Outcome(LockFileRegion(c, 0, 1));
  });
  EXPECT_EQ(other.Result(), static_cast<int>(kOSErrorLockViolation));
  EXPECT_TRUE(LockFileRegion(h, 50, 1));
  EXPECT_TRUE(CloseDiskFile(h));
}

TEST_F(FileLockTest, HighOffsetsAreNotTruncated) {
  const std::uint64_t top = kMaxLockOffset;  // 2^63 - 1
  TChild child([&] {
    const TFileHandle c = OpenDiskFile(file_, false, false, false, false);
    return Outcome(c != kInvalidFileHandle && LockFileRegion(c, k4G + 10, 1) &&
                   LockFileRegion(c, top - 1, 1) && LockFileRegion(c, top, 1));
  });
  ASSERT_EQ(child.Result(), 0);
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  EXPECT_TRUE(LockFileRegion(h, 10, 1));  // the same offset modulo 2^32 is free
  EXPECT_FALSE(LockFileRegion(h, k4G + 10, 1));
  EXPECT_TRUE(LockFileRegion(h, k4G + 11, 1));
  EXPECT_FALSE(LockFileRegion(h, top - 1, 1));
  EXPECT_FALSE(LockFileRegion(h, top, 1));
  EXPECT_TRUE(LockFileRegion(h, top - 65535 - 1, 65535));  // a whole region just below
  child.Release();
  EXPECT_TRUE(LockFileRegion(h, top - 1, 2));
  EXPECT_TRUE(CloseDiskFile(h));
}

TEST_F(FileLockTest, InvalidRangesAndHandlesAreRefused) {
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  struct Case {
    std::uint64_t offset, length;
  } bad[] = {{0, 0},
             {kMaxLockOffset + 1, 1},
             {kMaxLockOffset, 2},
             {1, UINT64_MAX},
             {kShareLockOffset, 1},
             {kExclusiveLockOffset, 1},
             {kShareLockOffset - 1, 2},
             {0, kShareLockOffset + 1}};
  for (const Case& c : bad) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    EXPECT_FALSE(LockFileRegion(h, c.offset, c.length));
    EXPECT_EQ(GetLastOSError(), kOSErrorInvalidParameter);
  }
  EXPECT_TRUE(LockFileRegion(h, kShareLockOffset - 10, 10));
  EXPECT_TRUE(LockFileRegion(h, kExclusiveLockOffset + 1, 10));
  EXPECT_TRUE(CloseDiskFile(h));
  EXPECT_FALSE(LockFileRegion(h, 0, 1));
  EXPECT_EQ(GetLastOSError(), kOSErrorInvalidHandle);
  EXPECT_FALSE(UnlockFileRegion(h, 0, 1));
}

// Share modes: an exclusive open keeps every other open out, a shared one only exclusive opens.
TEST_F(FileLockTest, ShareModesWithinAndBetweenProcesses) {
  struct Mode {
    bool readOnly, exclusive;
  } modes[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Mode& held : modes) {
    for (const Mode& asked : modes) {
      const bool allowed = !held.exclusive && !asked.exclusive;
      SCOPED_TRACE(::testing::Message() << "held ro/ex " << held.readOnly << held.exclusive
                                        << ", asked ro/ex " << asked.readOnly << asked.exclusive);
      {  // same process
        const TFileHandle a = OpenDiskFile(file_, held.readOnly, held.exclusive, false, false);
        ASSERT_NE(a, kInvalidFileHandle);
        const TFileHandle b = OpenDiskFile(file_, asked.readOnly, asked.exclusive, false, false);
        EXPECT_EQ(b != kInvalidFileHandle, allowed);
        if (b == kInvalidFileHandle) {
          EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
          EXPECT_EQ(OSErrorToEngineError(), kEngineOSAccessDenied);
        } else {
          EXPECT_TRUE(CloseDiskFile(b));
        }
        EXPECT_TRUE(CloseDiskFile(a));
      }
      {  // another process holds it
        TChild child([&] {
          return Outcome(OpenDiskFile(file_, held.readOnly, held.exclusive, false, false) !=
                         kInvalidFileHandle);
        });
        ASSERT_EQ(child.Result(), 0);
        const TFileHandle b = OpenDiskFile(file_, asked.readOnly, asked.exclusive, false, false);
        EXPECT_EQ(b != kInvalidFileHandle, allowed);
        if (b == kInvalidFileHandle) {
          EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
        } else {
          EXPECT_TRUE(CloseDiskFile(b));
        }
        child.Release();
        // Once the holder is gone the open succeeds.
        const TFileHandle c = OpenDiskFile(file_, asked.readOnly, asked.exclusive, false, false);
        EXPECT_NE(c, kInvalidFileHandle);
        CloseDiskFile(c);
      }
    }
  }
}

TEST_F(FileLockTest, CreateNeverTruncatesAHeldFile) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "held exclusive" : "held shared");
    TChild child([&] {
      return Outcome(OpenDiskFile(file_, true, exclusive, false, false) != kInvalidFileHandle);
    });
    ASSERT_EQ(child.Result(), 0);
    EXPECT_EQ(CreateDiskFile(file_, false, false), kInvalidFileHandle);
    EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
    EXPECT_EQ(ReadTextFile(file_), "0123456789");
    // Within the process too.
    child.Release();
    const TFileHandle mine = OpenDiskFile(file_, true, false, false, false);
    ASSERT_NE(mine, kInvalidFileHandle);
    EXPECT_EQ(CreateDiskFile(file_, false, false), kInvalidFileHandle);
    EXPECT_EQ(ReadTextFile(file_), "0123456789");
    EXPECT_TRUE(CloseDiskFile(mine));
  }
  // A created file is held exclusively until closed.
  const TFileHandle h = CreateDiskFile(file_, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  EXPECT_EQ(ReadTextFile(file_), "");
  TChild child([&] {
    return Outcome(OpenDiskFile(file_, true, false, false, false) != kInvalidFileHandle);
  });
  EXPECT_EQ(child.Result(), static_cast<int>(kOSErrorSharingViolation));
  EXPECT_TRUE(CloseDiskFile(h));
}

TEST_F(FileLockTest, DeleteAndRenameRefusedWhileHeld) {
  const std::string renamed = dir_ / "orders.bak";
  TChild child([&] {
    return Outcome(OpenDiskFile(file_, true, false, false, false) != kInvalidFileHandle);
  });
  ASSERT_EQ(child.Result(), 0);
  EXPECT_FALSE(DeleteDiskFile(file_));
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  EXPECT_FALSE(RenameDiskFile(file_, renamed));
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  EXPECT_EQ(ReadTextFile(file_), "0123456789");
  EXPECT_FALSE(FileExistsOnDisk(renamed));
  child.Release();

  // Held by this process.
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  EXPECT_FALSE(DeleteDiskFile(file_));
  EXPECT_FALSE(RenameDiskFile(file_, renamed));
  EXPECT_TRUE(CloseDiskFile(h));

  EXPECT_TRUE(RenameDiskFile(file_, renamed));
  EXPECT_EQ(ReadTextFile(renamed), "0123456789");
  EXPECT_TRUE(DeleteDiskFile(renamed));
  EXPECT_FALSE(FileExistsOnDisk(renamed));
}

// A file system that forwards locks to a server may report the lock of a handle closed a moment
// ago (the seam reports it for a number of holder checks): a delete or rename of a file this
// process closed lately waits for it to go, while a live holder in another process still
// refuses it.
TEST_F(FileLockTest, DeleteAndRenameWaitForTheLocksOfTheirOwnClosedHandles) {
  for (const bool rename : {false, true}) {
    for (const int staleChecks : {1, 3, 40}) {
      SCOPED_TRACE(::testing::Message() << staleChecks << (rename ? ", rename" : ", delete"));
      const std::string name = dir_ / "commit.cmt";
      const std::string renamed = dir_ / "commit.old";
      const TFileHandle h = CreateDiskFile(name, false, false);
      ASSERT_NE(h, kInvalidFileHandle);
      ASSERT_TRUE(LockFileRegion(h, 0, 8));
      ASSERT_TRUE(CloseDiskFile(h));
      SetStaleHolderChecks(staleChecks);
      EXPECT_TRUE(rename ? RenameDiskFile(name, renamed) : DeleteDiskFile(name))
          << GetLastOSError();
      SetStaleHolderChecks(0);
      EXPECT_FALSE(FileExistsOnDisk(name));
      EXPECT_EQ(FileExistsOnDisk(renamed), rename);
      if (rename) {
        EXPECT_TRUE(DeleteDiskFile(renamed));
      }
    }
  }

  // The closed handle's lock as such a file system goes on reporting it: a lock of an open file
  // this layer never knew, dropped a moment later. Every holder check meets it, whichever way the
  // delete or rename asks.
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename, lingering lock" : "delete, lingering lock");
    const std::string name = dir_ / "commit.cmt";
    const std::string renamed = dir_ / "commit.old";
    const TFileHandle h = CreateDiskFile(name, false, false);
    ASSERT_NE(h, kInvalidFileHandle);
    ASSERT_TRUE(CloseDiskFile(h));
    const int lingering = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lingering, 0);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(kShareLockOffset);
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(lingering, F_OFD_SETLK, &fl), 0);
    std::thread drop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(lingering);
    });
    const bool done = rename ? RenameDiskFile(name, renamed) : DeleteDiskFile(name);
    const std::uint32_t error = GetLastOSError();
    drop.join();
    EXPECT_TRUE(done) << error;
    EXPECT_FALSE(FileExistsOnDisk(name));
    if (rename) EXPECT_TRUE(DeleteDiskFile(renamed));
  }

  // Closed here too, but another process holds it open: refused once the wait is over.
  const TFileHandle h = OpenDiskFile(file_, false, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  ASSERT_TRUE(CloseDiskFile(h));
  TChild child([&] {
    return Outcome(OpenDiskFile(file_, true, false, false, false) != kInvalidFileHandle);
  });
  ASSERT_EQ(child.Result(), 0);
  EXPECT_FALSE(DeleteDiskFile(file_));
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  EXPECT_EQ(ReadTextFile(file_), "0123456789");
}

// On a mirror that forwards locks, every lock a handle took (share bytes of shared, exclusive
// and created files, regions left locked) goes with its close: a later process opens the file
// exclusively, locks the same bytes and deletes it; locked regions and a live holder still keep
// others out.
TEST_F(FileLockTest, ClosedHandlesLeaveNoLocksOnALockForwardingMirror) {
  const std::string source = dir_ / "shared";
  const std::string mountPoint = dir_ / "mirror";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(mountPoint);
  TLockForwardingMirror mirror(source, mountPoint);
  if (!mirror.Mounted()) GTEST_SKIP() << "no lock-forwarding mirror: " << mirror.Why();

  enum class TOpen { kShared, kExclusive, kCreated };
  struct Case {
    const char* what;
    TOpen open;
    bool unlockFirst;
  } cases[] = {{"shared open, region unlocked", TOpen::kShared, true},
               {"shared open, region still locked", TOpen::kShared, false},
               {"exclusive open, region still locked", TOpen::kExclusive, false},
               {"created file, region still locked", TOpen::kCreated, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = mountPoint + "/table" + std::to_string(n++) + ".dat";
    if (c.open != TOpen::kCreated) WriteTextFile(name, "0123456789");
    // Opened, locked and closed by a process that then ends.
    TChild user([&] {
      const TFileHandle h =
          c.open == TOpen::kCreated
              ? CreateDiskFile(name, false, false)
              : OpenDiskFile(name, false, c.open == TOpen::kExclusive, false, false);
      if (h == kInvalidFileHandle || !LockFileRegion(h, 4, 2)) return 1;
      if (c.unlockFirst && !UnlockFileRegion(h, 4, 2)) return 2;
      return CloseDiskFile(h) ? 0 : 3;
    });
    ASSERT_EQ(user.Result(), 0);
    user.Release();

    const TFileHandle h = OpenDiskFile(name, false, true, false, false);
    ASSERT_NE(h, kInvalidFileHandle) << GetLastOSError();
    EXPECT_TRUE(LockFileRegion(h, 4, 2)) << GetLastOSError();
    EXPECT_TRUE(CloseDiskFile(h));
    EXPECT_TRUE(RenameDiskFile(name, name + ".bak")) << GetLastOSError();
    EXPECT_TRUE(DeleteDiskFile(name + ".bak")) << GetLastOSError();
  }

  // Regions of two writable handles exclude each other there as on a local disk.
  const std::string shared = mountPoint + "/shared.dat";
  WriteTextFile(shared, "0123456789");
  const TFileHandle a = OpenDiskFile(shared, false, false, false, false);
  const TFileHandle b = OpenDiskFile(shared, false, false, false, false);
  ASSERT_NE(a, kInvalidFileHandle);
  ASSERT_NE(b, kInvalidFileHandle);
  EXPECT_TRUE(LockFileRegion(a, 4, 2));
  EXPECT_FALSE(LockFileRegion(b, 5, 1));
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_TRUE(UnlockFileRegion(a, 4, 2));
  EXPECT_TRUE(LockFileRegion(b, 5, 1));
  EXPECT_TRUE(CloseDiskFile(a));
  EXPECT_TRUE(CloseDiskFile(b));

  const std::string held = mountPoint + "/held.dat";
  WriteTextFile(held, "0123456789");
  TChild holder(
      [&] { return Outcome(OpenDiskFile(held, true, false, false, false) != kInvalidFileHandle); });
  ASSERT_EQ(holder.Result(), 0);
  EXPECT_FALSE(DeleteDiskFile(held));
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  EXPECT_EQ(OpenDiskFile(held, true, true, false, false), kInvalidFileHandle);
}

}  // namespace
}  // namespace peldan
