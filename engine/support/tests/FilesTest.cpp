// Disk files within one process: reading and writing, read-only files, time stamps, names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/support/Files.h"
#include "engine/support/OSError.h"
#include "engine/support/tests/OSTestSupport.h"

namespace peldan {
namespace {

using ostest::ReadTextFile;
using ostest::TTempDir;
using ostest::WriteTextFile;

// GoogleTest builds a new fixture for each test, so no test sees files through another one's dir_.
class FilesTest : public ::testing::Test {
 protected:
  TTempDir dir_;
};

TEST_F(FilesTest, ReadWriteSeekTruncate) {
  const std::string name = dir_ / "t.dat";
  const TFileHandle h = CreateDiskFile(name, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  // Each letter's offset is its place in the string, so the reads below show where the position
  // stood. Writing leaves it at 10, the seek goes back to 3 and reading "defg" moves it to 7.
  EXPECT_EQ(WriteDiskFile(h, "abcdefghij", 10), 10);
  EXPECT_EQ(SeekDiskFile(h, 0, 3), 3);
  char buf[16] = {};
  EXPECT_EQ(ReadDiskFile(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
  // The second argument picks the origin: 0 is the start, 1 the current position, 2 the end. From
  // 7, two back is 5.
  EXPECT_EQ(SeekDiskFile(h, 1, -2), 5);
  EXPECT_EQ(SeekDiskFile(h, 2, 0), 10);
  EXPECT_EQ(ReadDiskFile(h, buf, 4), 0);  // at the end
  EXPECT_EQ(SeekDiskFile(h, 2, -3), 7);
  EXPECT_EQ(ReadDiskFile(h, buf, 16), 3);  // across the end: the rest
  EXPECT_EQ(std::string(buf, 3), "hij");
  EXPECT_EQ(SeekDiskFile(h, 0, 4), 4);
  // Cuts the file at the current position, which is why the seek to 4 comes first; the later seek
  // to the end returns 4 as the new size.
  EXPECT_TRUE(TruncateDiskFile(h));
  EXPECT_TRUE(FlushDiskFile(h));
  EXPECT_EQ(SeekDiskFile(h, 2, 0), 4);
  EXPECT_EQ(SeekDiskFile(h, 3, 0), -1);
  EXPECT_EQ(GetLastOSError(), kOSErrorInvalidParameter);
  // The position is 4 here, so 100 back would fall before the start of the file, and the seek is
  // refused.
  EXPECT_EQ(SeekDiskFile(h, 1, -100), -1);
  EXPECT_TRUE(CloseDiskFile(h));
  EXPECT_EQ(ReadTextFile(name), "abcd");
  EXPECT_FALSE(CloseDiskFile(h));
  EXPECT_EQ(GetLastOSError(), kOSErrorInvalidHandle);
  EXPECT_EQ(ReadDiskFile(h, buf, 1), -1);
  EXPECT_EQ(WriteDiskFile(h, buf, 1), -1);
  EXPECT_EQ(OSErrorToEngineError(), kEngineOSInvalidHandle);

  // A read-only handle cannot write.
  const TFileHandle r = OpenDiskFile(name, true, false, false, false);
  ASSERT_NE(r, kInvalidFileHandle);
  EXPECT_EQ(WriteDiskFile(r, "x", 1), -1);
  EXPECT_TRUE(CloseDiskFile(r));
}

TEST_F(FilesTest, StaleAndForeignHandlesNeverReachAnotherFile) {
  const std::string first = dir_ / "first.dat", second = dir_ / "second.dat";
  WriteTextFile(first, "1");
  WriteTextFile(second, "2");
  const TFileHandle stale = OpenDiskFile(first, false, false, false, false);
  ASSERT_NE(stale, kInvalidFileHandle);
  ASSERT_TRUE(CloseDiskFile(stale));
  // The next open is likely to get the descriptor the first one had.
  const TFileHandle live = OpenDiskFile(second, false, false, false, false);
  ASSERT_NE(live, kInvalidFileHandle);
  // POSIX hands out the lowest free descriptor, so a handle that was just the descriptor could
  // come back with the same value and let the stale one reach second.dat.
  EXPECT_NE(live, stale);

  char buf[4] = {};
  EXPECT_EQ(WriteDiskFile(stale, "x", 1), -1);
  EXPECT_EQ(GetLastOSError(), kOSErrorInvalidHandle);
  EXPECT_EQ(ReadDiskFile(stale, buf, 1), -1);
  EXPECT_EQ(SeekDiskFile(stale, 0, 0), -1);
  EXPECT_FALSE(TruncateDiskFile(stale));
  EXPECT_FALSE(FlushDiskFile(stale));
  EXPECT_FALSE(LockFileRegion(stale, 0, 1));
  EXPECT_FALSE(CloseDiskFile(stale));  // a double close is an error
  EXPECT_EQ(GetLastOSError(), kOSErrorInvalidHandle);

  // A descriptor this layer did not open is no handle either.
  const int raw = open(second.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  // The kernel would accept this number, so the refusal has to come from the layer's own record of
  // what it opened.
  EXPECT_EQ(WriteDiskFile(raw, "x", 1), -1);
  EXPECT_FALSE(CloseDiskFile(raw));
  EXPECT_EQ(ReadDiskFile(raw, buf, 1), -1);
  // The failed CloseDiskFile must have left the descriptor open; it belongs to the test, which
  // closes it itself.
  close(raw);

  // The file opened after the close is untouched and still works.
  EXPECT_EQ(ReadDiskFile(live, buf, 1), 1);
  // Reading '2' from the first byte shows that the stale seek, write and truncate left both the
  // contents and the position alone.
  EXPECT_EQ(buf[0], '2');
  EXPECT_TRUE(CloseDiskFile(live));
  EXPECT_EQ(ReadTextFile(second), "2");
}

TEST_F(FilesTest, MissingFilesAndFolders) {
  struct Case {
    std::string name;
    std::uint32_t error;
  } cases[] = {{dir_ / "none.dat", kOSErrorFileNotFound},
               {dir_ / "nofolder/none.dat", kOSErrorPathNotFound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenDiskFile(c.name, false, false, false, false), kInvalidFileHandle);
    EXPECT_EQ(GetLastOSError(), c.error);
    // The OS error tells a missing file from a missing folder, but both become the same engine
    // error.
    EXPECT_EQ(OSErrorToEngineError(), kEngineOSFileNotFound);
    EXPECT_FALSE(DeleteDiskFile(c.name));
    EXPECT_EQ(GetLastOSError(), c.error);
    EXPECT_FALSE(RenameDiskFile(c.name, dir_ / "other.dat"));
    EXPECT_EQ(GetLastOSError(), c.error);
    EXPECT_FALSE(FileExistsOnDisk(c.name));
    EXPECT_EQ(FileDosDateTime(c.name), -1);
    EXPECT_EQ(FileReadOnlyState(c.name), -1);
    // Unlike open, delete and rename, the read-only query reports file-not-found even when it is
    // the folder that is missing.
    EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
  }
  EXPECT_EQ(CreateDiskFile(dir_ / "nofolder/new.dat", false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorPathNotFound);
}

TEST_F(FilesTest, FoldersAreNoFiles) {
  const std::string folder = dir_ / "sub.dat";
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(FileExistsOnDisk(folder));
  EXPECT_EQ(FileDosDateTime(folder), -1);
  for (bool readOnly : {false, true}) {
    // POSIX lets a folder be opened for reading, so the read-only round passes only if the layer
    // looks at the file type itself.
    EXPECT_EQ(OpenDiskFile(folder, readOnly, false, false, false), kInvalidFileHandle);
    EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  }
  EXPECT_EQ(CreateDiskFile(folder, false, false), kInvalidFileHandle);
  EXPECT_FALSE(DeleteDiskFile(folder));
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Read-only comes from the mode bits, so it holds for root as well.
TEST_F(FilesTest, ReadOnlyFilesByModeBits) {
  const std::string name = dir_ / "ro.dat";
  WriteTextFile(name, "keep");
  EXPECT_EQ(FileReadOnlyState(name), 0);
  chmod(name.c_str(), 0444);
  EXPECT_EQ(FileReadOnlyState(name), 1);

  EXPECT_EQ(OpenDiskFile(name, false, false, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_EQ(OSErrorToEngineError(), kEngineOSAccessDenied);
  const TFileHandle r = OpenDiskFile(name, true, true, false, false);
  ASSERT_NE(r, kInvalidFileHandle);
  char buf[4];
  EXPECT_EQ(ReadDiskFile(r, buf, 4), 4);
  // A region lock works through a read-only handle, and past the end too: byte 100 of a 4-byte
  // file.
  EXPECT_TRUE(LockFileRegion(r, 100, 1));
  EXPECT_TRUE(CloseDiskFile(r));

  EXPECT_EQ(CreateDiskFile(name, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  // POSIX decides a delete by the rights on the folder, not on the file, so the layer has to check
  // the mode bits to refuse this.
  EXPECT_FALSE(DeleteDiskFile(name));
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_EQ(ReadTextFile(name), "keep");

  // Renaming a read-only file is allowed, and it stays read-only.
  EXPECT_TRUE(RenameDiskFile(name, dir_ / "ro2.dat"));
  EXPECT_EQ(FileReadOnlyState(dir_ / "ro2.dat"), 1);
  // The write bits must come back before the delete below, which would otherwise be refused.
  chmod((dir_ / "ro2.dat").c_str(), 0600);
  EXPECT_EQ(FileReadOnlyState(dir_ / "ro2.dat"), 0);
  EXPECT_TRUE(DeleteDiskFile(dir_ / "ro2.dat"));
}

// Sets the process time zone to UTC for its lifetime, so the local times in DOS stamps equal the
// UTC times given to SetModified. had_ records whether TZ was set at all, so that the destructor
// unsets it rather than leaving it empty. The environment belongs to the whole process, so no
// other thread may be reading it meanwhile.
class TUtcZone {
 public:
  TUtcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~TUtcZone() {
    had_ ? setenv("TZ", saved_.c_str(), 1) : unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Takes the time as UTC, since timegm ignores TZ, and sets both the access and the modification
// time. A failed ASSERT leaves only this helper; the calling test runs on.
void SetModified(const std::string& name, int year, int month, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  const timespec times[2] = {{timegm(&t), 0}, {timegm(&t), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

TEST_F(FilesTest, DosDateTimeAndExistence) {
  TUtcZone utc;
  const std::string name = dir_ / "dated.dat";
  WriteTextFile(name, "x");

  SetModified(name, 2001, 2, 3, 4, 5, 6);
  // The date packs years since 1980 from bit 9, the month from bit 5 and the day below: 21 << 9 |
  // 2 << 5 | 3 is 10819.
  const std::int64_t date = ((2001 - 1980) << 9) | (2 << 5) | 3;
  // Seconds are stored in steps of two, so 6 becomes 3 and an odd second is lost, as 59 becomes 29
  // further down.
  const std::int64_t time = (4 << 11) | (5 << 5) | (6 / 2);
  EXPECT_EQ(FileDosDateTime(name), (date << 16) | time);

  // Year 120 sets the top bit of the 16-bit date and so bit 31 of the whole. In a signed 32-bit
  // result that would turn negative, the side where -1 means no date.
  SetModified(name, 2100, 12, 31, 23, 59, 59);  // high bit of the packed value set
  EXPECT_EQ(FileDosDateTime(name),
            ((std::int64_t{120} << 9 | 12 << 5 | 31) << 16) | (23 << 11 | 59 << 5 | 29));

  // A file dated before 1980 has no DOS date but exists all the same and opens.
  SetModified(name, 1975, 6, 1, 12, 0, 0);
  // So -1 does not prove a file missing; FileExistsOnDisk answers that.
  EXPECT_EQ(FileDosDateTime(name), -1);
  EXPECT_TRUE(FileExistsOnDisk(name));
  const TFileHandle h = OpenDiskFile(name, false, false, false, false);
  EXPECT_NE(h, kInvalidFileHandle);
  EXPECT_TRUE(CloseDiskFile(h));
  EXPECT_EQ(ReadTextFile(name), "x");
}

TEST_F(FilesTest, NamesAreFoundIgnoringLetterCase) {
  const std::string stored = dir_ / "Orders.DAT";
  WriteTextFile(stored, "data");
  // A match returns the spelling on disk. With no match the name comes back as asked.
  EXPECT_EQ(ResolveFileNameCase(dir_ / "orders.dat"), stored);
  EXPECT_EQ(ResolveFileNameCase(dir_ / "orders.idx"), dir_ / "orders.idx");
  EXPECT_TRUE(FileExistsOnDisk(dir_ / "ORDERS.dat"));
  EXPECT_EQ(FileReadOnlyState(dir_ / "orders.DAT"), 0);

  const TFileHandle h = OpenDiskFile(dir_ / "orders.dat", true, false, false, false);
  ASSERT_NE(h, kInvalidFileHandle);
  char buf[4];
  EXPECT_EQ(ReadDiskFile(h, buf, 4), 4);
  // The same file under another spelling is held as well.
  EXPECT_EQ(OpenDiskFile(dir_ / "ORDERS.DAT", true, true, false, false), kInvalidFileHandle);
  EXPECT_TRUE(CloseDiskFile(h));

  // Creating under another spelling empties the existing file rather than adding a second one.
  const TFileHandle c = CreateDiskFile(dir_ / "orders.dat", false, false);
  ASSERT_NE(c, kInvalidFileHandle);
  EXPECT_TRUE(CloseDiskFile(c));
  std::vector<std::string> names;
  ListFileNames(names, dir_ / "*", true);
  // The one entry, still spelled "Orders.DAT", shows that the create reused the stored name.
  EXPECT_EQ(names, std::vector<std::string>{"Orders.DAT"});
  EXPECT_EQ(ReadTextFile(stored), "");

  // A new name differing only in case from another file counts as taken; the file's own is not.
  WriteTextFile(dir_ / "items.dat", "i");
  EXPECT_FALSE(RenameDiskFile(dir_ / "items.dat", dir_ / "ORDERS.dat"));
  EXPECT_EQ(GetLastOSError(), kOSErrorAlreadyExists);
  EXPECT_TRUE(RenameDiskFile(dir_ / "ORDERS.dat", dir_ / "orders.dat"));
  // std::filesystem does no case matching of its own, so on a case-sensitive file system these two
  // checks show the spelling really stored.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "orders.dat"));
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_TRUE(DeleteDiskFile(dir_ / "ITEMS.DAT"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "items.dat"));
}

TEST_F(FilesTest, RenameNeverReplaces) {
  WriteTextFile(dir_ / "a.dat", "a");
  WriteTextFile(dir_ / "b.dat", "b");
  // POSIX rename silently replaces an existing target, so the layer has to refuse this itself,
  // leaving both files as they were.
  EXPECT_FALSE(RenameDiskFile(dir_ / "a.dat", dir_ / "b.dat"));
  EXPECT_EQ(GetLastOSError(), kOSErrorAlreadyExists);
  EXPECT_EQ(OSErrorToEngineError(), kEngineOSAccessDenied);
  EXPECT_EQ(ReadTextFile(dir_ / "a.dat"), "a");
  EXPECT_EQ(ReadTextFile(dir_ / "b.dat"), "b");
  EXPECT_FALSE(RenameDiskFile(dir_ / "a.dat", dir_ / "nofolder/a.dat"));
  EXPECT_EQ(GetLastOSError(), kOSErrorPathNotFound);
  EXPECT_TRUE(RenameDiskFile(dir_ / "a.dat", dir_ / "c.dat"));
  EXPECT_EQ(ReadTextFile(dir_ / "c.dat"), "a");
}

TEST_F(FilesTest, ListFileNamesMatchesMaskIgnoringCase) {
  for (const char* n : {"a.dat", "B.DAT", "c.idx", "d.dat.old", "noext", "x.dat1"}) {
    WriteTextFile(dir_ / n, "");
  }
  // Matches "*.dat" by name, yet appears in none of the expected lists, as folders are left out.
  std::filesystem::create_directory(dir_ / "folder.dat");
  // A mask must cover the whole name, so "*.dat" skips "x.dat1", but a final ".*" also accepts a
  // name without a dot. Dropping extensions removes the last one only: "d.dat.old" becomes
  // "d.dat". The order ignores case, as byte order would put "B" before "a".
  struct Case {
    std::string mask;
    bool withExtensions;
    std::vector<std::string> expected;
  } cases[] = {
      {"*.dat", true, {"a.dat", "B.DAT"}},
      {"*.DAT", false, {"a", "B"}},
      {"?.idx", true, {"c.idx"}},
      {"*.dat*", false, {"a", "B", "d.dat", "x"}},
      {"*.*", true, {"a.dat", "B.DAT", "c.idx", "d.dat.old", "noext", "x.dat1"}},
      {"noext.*", true, {"noext"}},
      {"*", false, {"a", "B", "c", "d.dat", "noext", "x"}},
      {"z*", true, {}},
      {"", true, {}},
  };
  // Starts with an entry that no case expects, so the first comparison fails if names are appended
  // instead of replacing the list.
  std::vector<std::string> list{"stale"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ListFileNames(list, dir_ / c.mask, c.withExtensions);
    EXPECT_EQ(list, c.expected);
  }
  ListFileNames(list, dir_ / "missing/*.dat", true);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace peldan
