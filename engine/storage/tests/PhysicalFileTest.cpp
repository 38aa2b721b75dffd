/*
 * Tests of disk files at two levels: through a TFileTable, where a positive handle means success
 * and a negated error code means failure, and through TEngineFile, whose failures arrive as
 * exceptions read with ErrorCodeOf. Real files in a temporary folder are opened, shared, locked,
 * cut, copied, renamed and deleted. Several tests fork a child or start threads, because sharing
 * rules and region locks show their effect only between competing users of one file. A forked
 * child reports back through its exit code, which the parent collects and checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/storage/EngineFile.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using testing_files::ErrorCodeOf;
using testing_files::TTempFolder;

// Goes round the engine, so the content does not depend on the code under test. The stream is a
// temporary: it is flushed and closed when the statement ends, before an engine open can meet it.
void WriteFile(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// GoogleTest builds a new fixture for each test, so no open file carries over. Table is declared
// after Folder and therefore destroyed before it.
struct PhysicalFileTest : ::testing::Test {
  TTempFolder Folder;
  TFileTable Table;
};

TEST_F(PhysicalFileTest, ReadWriteSeekAndCut) {
  TEngineFile File;
  File.FileName = Folder / "orders.dat";
  File.CreateFile();
  File.WriteBuffer("0123456789", 10);
  EXPECT_EQ(File.GetSize(), 10u);
  char Back[8] = {};
  // The first argument picks the origin: 0 counts from the start, 2 from the end. The later seek
  // to -2 in a file of ten bytes lands on position 8.
  File.Seek(0, 3);
  EXPECT_EQ(File.ReadBuffer(Back, 4), 4u);
  EXPECT_EQ(std::string(Back, 4), "3456");
  File.Seek(2, -2);
  // With the third argument true a short read is an answer: 8 bytes asked, 2 left, 2 returned. The
  // next read lacks it and stands at the end, so it raises PELDAN_READERR.
  EXPECT_EQ(File.ReadBuffer(Back, 8, true), 2u);
  EXPECT_EQ(ErrorCodeOf([&] { File.ReadBuffer(Back, 1); }), PELDAN_READERR);
  File.Seek(0, 6);
  // Writing zero bytes cuts the file at the current position, here from 10 bytes to 6.
  File.WriteBuffer(nullptr, 0);
  EXPECT_EQ(File.GetSize(), 6u);
  File.FlushOS();
  File.CloseFile();
  EXPECT_EQ(std::filesystem::file_size(File.FileName), 6u);
}

TEST_F(PhysicalFileTest, SharedOpensShareOneObject) {
  std::string Path = Folder / "shared.dat";
  WriteFile(Path, "abcdef");
  bool ReadOnly = false;
  auto A = Table.OpenFile(Path, false, false, ReadOnly, false, false);
  auto B = Table.OpenFile(Folder / "SHARED.DAT", false, false, ReadOnly, false, false);
  ASSERT_GT(A.Handle, 0);
  ASSERT_GT(B.Handle, 0);
  EXPECT_EQ(A.File, B.File) << "two spellings of one file, one object";
  auto* Disk = dynamic_cast<TPhysicalFile*>(A.File.get());
  ASSERT_TRUE(Disk);
  // While shared handles are open, whatever needs the file alone is refused: an exclusive open
  // (third argument true), a create, a delete and a rename.
  EXPECT_EQ(Table.OpenFile(Path, false, true, ReadOnly, false, false).Handle, -PELDAN_OSEACCES);
  EXPECT_EQ(Table.CreateFile(Path, false, false, false).Handle, -PELDAN_OSEACCES);
  EXPECT_EQ(Table.DeleteFile(Path, false), -PELDAN_OSEACCES);
  EXPECT_EQ(Table.RenameFile(Path, Folder / "other.dat", false), -PELDAN_OSEACCES);

  // Each handle keeps its own position on the one system handle.
  char X = 0, Y = 0;
  // Both seeks come before both reads on purpose. With one common position the first read would
  // start at 4 and give 'e' instead of 'b'.
  A.File->Seek(uint32_t(A.Handle), 0, 1);
  B.File->Seek(uint32_t(B.Handle), 0, 4);
  A.File->Read(uint32_t(A.Handle), &X, 1);
  B.File->Read(uint32_t(B.Handle), &Y, 1);
  EXPECT_EQ(X, 'b');
  EXPECT_EQ(Y, 'e');

  // Region locks are the object's: the same range twice fails in one process too.
  EXPECT_TRUE(A.File->LockRegion(1000, 10));
  // 1005 to 1014 overlaps the held 1000 to 1009. Both ranges lie far past the six bytes of the
  // file, which region locks allow.
  EXPECT_FALSE(B.File->LockRegion(1005, 10));
  // Unlocks through B what was locked through A, which works because both handles lead to the same
  // object.
  EXPECT_TRUE(B.File->UnlockRegion(1000, 10));
  EXPECT_TRUE(B.File->LockRegion(1005, 10));

  EXPECT_EQ(Table.CloseFile(A.File.get(), false, uint32_t(A.Handle)), 0);
  EXPECT_EQ(Table.CloseFile(B.File.get(), false, uint32_t(B.Handle)), 0);
  // The same call was refused above; it goes through now that the last handle is closed.
  EXPECT_EQ(Table.RenameFile(Path, Folder / "other.dat", false), 0);
  EXPECT_TRUE(Table.FileExists(Folder / "other.dat", false));
  EXPECT_FALSE(Table.FileExists(Path, false));
}

TEST_F(PhysicalFileTest, FileExistsAnswersForAnySpellingOnDiskAndNeverForAFolder) {
  WriteFile(Folder / "Cases.dat", "x");
  // A folder with a name like a data file, so a lookup that compares names alone would wrongly
  // find it.
  std::filesystem::create_directory(Folder / "Sub.dat");
  const struct {
    std::string Name;
    bool Exists;
  } Cases[] = {{"Cases.dat", true},   {"CASES.DAT", true}, {"cases.dat", true},
               {"Casesx.dat", false}, {"Sub.dat", false},  {"SUB.DAT", false}};
  for (const auto& C : Cases)
    EXPECT_EQ(Table.FileExists(Folder / C.Name, false), C.Exists) << C.Name;
  // A file open here whose name went from the folder is still found by the name it was opened
  // under, as before; not by another spelling.
  bool ReadOnly = false;
  auto Open = Table.OpenFile(Folder / "Cases.dat", false, false, ReadOnly, false, false);
  ASSERT_GT(Open.Handle, 0);
  // Removes the name without telling the table. The open descriptor stays valid, as POSIX keeps an
  // unlinked file until its last descriptor closes.
  std::filesystem::remove(std::string(Folder / "Cases.dat"));
  EXPECT_TRUE(Table.FileExists(Folder / "Cases.dat", false));
  EXPECT_FALSE(Table.FileExists(Folder / "CASES.DAT", false));
  EXPECT_EQ(Table.CloseFile(Open.File.get(), false, uint32_t(Open.Handle)), 0);
}

TEST_F(PhysicalFileTest, AnotherProcessIsKeptOutOfAnExclusiveFile) {
  std::string Path = Folder / "held.dat";
  TEngineFile File;
  File.FileName = Path;
  File.CreateFile();  // exclusive
  File.WriteBuffer("data", 4);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // A table of the child's own has no entry for the file, so the refusal has to come from
    // outside the table, as it would for an unrelated process.
    TFileTable Own;
    bool ReadOnly = false;
    auto Opened = Own.OpenFile(Path, false, false, ReadOnly, false, false);
    auto Created = Own.CreateFile(Path, false, false, false);
    // _exit runs no destructors or exit handlers, so the child does not tear down the fixture it
    // inherited. The result is 0 only when both calls were refused.
    _exit(Opened.Handle == -PELDAN_OSEACCES && Created.Handle == -PELDAN_OSEACCES ? 0 : 1);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_EQ(File.GetSize(), 4u) << "the other process's create did not empty it";
}

// A child made by fork inherits the table with the parent's open descriptors; region locks
// belong to an open descriptor, so through those the child would share the parent's locks
// instead of being kept out by them.
TEST_F(PhysicalFileTest, AForkedChildLocksThroughItsOwnDescriptor) {
  std::string Path = Folder / "locks.lck";
  WriteFile(Path, "x");
  bool ReadOnly = false;
  auto Parent = Table.OpenFile(Path, false, false, ReadOnly, false, false);
  ASSERT_GT(Parent.Handle, 0);
  ASSERT_TRUE(Parent.File->LockRegion(100, 1));
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    bool RO = false;
    auto Opened = Table.OpenFile(Path, false, false, RO, false, false);
    // One bit for each broken expectation, so the exit code tells them apart. A code of 6, for
    // example, is 2 + 4: the parent's range could be locked and the free one could not.
    int Result = 0;
    // The inherited table must not hand back the parent's object here, although it still lists the
    // file as open.
    if (Opened.Handle <= 0 || Opened.File == Parent.File) Result |= 1;
    if (Opened.Handle > 0 && Opened.File->LockRegion(100, 1)) Result |= 2;
    if (Opened.Handle > 0 && !Opened.File->LockRegion(101, 1)) Result |= 4;
    // The parent's object closes quietly here and its locks stay the parent's.
    if (Table.CloseFile(Parent.File.get(), false, uint32_t(Parent.Handle)) != 0) Result |= 8;
    _exit(Result);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  // By now the child has closed its inherited copy; the lock taken before the fork must still be
  // here to release.
  EXPECT_TRUE(Parent.File->UnlockRegion(100, 1));
  EXPECT_EQ(Table.CloseFile(Parent.File.get(), false, uint32_t(Parent.Handle)), 0);
}

// A writable file that another process holds only now and then is never opened read-only: the
// write open's sharing violation is an error, not a reason to settle for reading.
TEST_F(PhysicalFileTest, AFileHeldForAMomentNeverOpensReadOnly) {
  std::string Path = Folder / "busy.dat";
  WriteFile(Path, "data");
  int Go[2];
  ASSERT_EQ(pipe(Go), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    close(Go[1]);
    TFileTable Own;
    char Stop = 0;
    // Makes the read in the loop condition a mere look: with no byte waiting it returns -1 at
    // once, and the child goes on with the next exclusive open and close.
    fcntl(Go[0], F_SETFL, O_NONBLOCK);
    while (read(Go[0], &Stop, 1) != 1) {
      bool ReadOnly = false;
      auto Held = Own.OpenFile(Path, false, true, ReadOnly, false, false);
      if (Held.Handle > 0) Own.CloseFile(Held.File.get(), false, uint32_t(Held.Handle));
    }
    _exit(0);
  }
  close(Go[0]);
  int Opened = 0, OpenedReadOnly = 0;
  // Ends at 2000 successful opens or after 20000 tries, whichever comes first, so a child that
  // often wins the file cannot hold up the test.
  for (int I = 0; I < 20000 && Opened < 2000; ++I) {
    TFileTable Own;
    // Set to false anew in each round, so a true value afterwards can only come from this
    // OpenFile.
    bool ReadOnly = false;
    auto Shared = Own.OpenFile(Path, false, false, ReadOnly, false, false);
    if (Shared.Handle <= 0) continue;
    ++Opened;
    if (ReadOnly) ++OpenedReadOnly;
    Own.CloseFile(Shared.File.get(), false, uint32_t(Shared.Handle));
  }
  ASSERT_EQ(write(Go[1], "x", 1), 1);
  close(Go[1]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  // Without one successful open the zero below would prove nothing.
  EXPECT_GT(Opened, 0);
  EXPECT_EQ(OpenedReadOnly, 0);
}

TEST_F(PhysicalFileTest, ReadOnlyFileOpensReadOnly) {
  std::string Path = Folder / "ro.dat";
  WriteFile(Path, "x");
  chmod(Path.c_str(), 0444);
  TEngineFile File;
  File.FileName = Path;
  File.OpenFile();
  // The test never asked for reading only, so both flags must have been set by OpenFile itself.
  EXPECT_TRUE(File.ReadOnly);
  EXPECT_TRUE(File.ReadOnlyForced);
  char C = 0;
  EXPECT_EQ(File.ReadBuffer(&C, 1), 1u);
  EXPECT_EQ(ErrorCodeOf([&] { File.WriteBuffer("y", 1); }), PELDAN_WRITEERR);
}

TEST_F(PhysicalFileTest, MissingFilesAndTemporaryFiles) {
  TEngineFile Missing;
  Missing.FileName = Folder / "none.dat";
  std::string Named;
  // Named receives the file name the error carries, which must be the full name that was asked
  // for.
  EXPECT_EQ(ErrorCodeOf([&] { Missing.OpenFile(); }, &Named), PELDAN_OSENOENT);
  EXPECT_EQ(Named, Missing.FileName);
  EXPECT_EQ(ErrorCodeOf([&] { Missing.DeleteFile(); }), PELDAN_OSENOENT);

  TEngineFile Temp;
  Temp.FileName = Folder / "work.tmp";
  Temp.Temporary = true;
  Temp.CreateFile();
  EXPECT_TRUE(std::filesystem::exists(Temp.FileName));
  Temp.CloseFile();
  EXPECT_FALSE(std::filesystem::exists(Temp.FileName)) << "deleted with its last handle";
}

TEST_F(PhysicalFileTest, RenameNeverReplaces) {
  WriteFile(Folder / "a.dat", "a");
  WriteFile(Folder / "b.dat", "b");
  // A plain POSIX rename replaces an existing target silently, so the refusal has to be the
  // table's own work.
  EXPECT_EQ(Table.RenameFile(Folder / "a.dat", Folder / "b.dat", false), -PELDAN_OSEACCES);
  std::ifstream In(Folder / "b.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), "b");
}

TEST_F(PhysicalFileTest, CopiesBetweenDiskAndMemory) {
  TEngineFile Source;
  Source.FileName = Folder / "src.idx";
  Source.CreateFile();
  std::vector<uint8_t> Data(150000);
  // The pattern repeats after 7 * 256 = 1792 bytes. No power of two is a multiple of that, so a
  // block copied to a place off by such a size shows up in the comparison.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 13 / 7);
  Source.WriteBuffer(Data.data(), uint32_t(Data.size()));
  Source.CopyToFile(Folder / "src.ibk", false, 6);
  Source.CopyToFile("src-mem.ibk", true, 0);
  TEngineFile Target;
  Target.FileName = Folder / "dst.idx";
  Target.CreateFile();
  Target.CopyFromFile(Folder / "src.ibk", false);
  EXPECT_EQ(Target.GetSize(), Data.size());
  Target.Seek(0, 0);
  // Empties the target, so the second copy cannot pass on bytes left by the first.
  Target.WriteBuffer(nullptr, 0);
  Target.CopyFromFile("src-mem.ibk", true);
  std::vector<uint8_t> Back(Data.size());
  Target.Seek(0, 0);
  Target.ReadBuffer(Back.data(), uint32_t(Back.size()));
  EXPECT_EQ(Back, Data);
  // The memory file does not lie in Folder and would outlast this test if it were not deleted.
  EXPECT_EQ(GetFileTable().DeleteFile("src-mem.ibk", true), 0);
}

TEST_F(PhysicalFileTest, ThreadsOnOneSharedFileKeepTheirPositions) {
  std::string Path = Folder / "threads.dat";
  WriteFile(Path, std::string(8 * 1000, '\0'));
  // Worker 0 takes the even records and worker 1 the odd ones, so they never write the same record
  // but constantly move about in the same file.
  auto Work = [&](uint8_t Id, bool& Ok) {
    TEngineFile File;
    File.FileName = Path;
    File.OpenFile();
    Ok = true;
    for (int Round = 0; Round < 3; ++Round)
      for (int I = Id; I < 1000; I += 2) {
        uint8_t Rec[8], Back[8];
        std::fill(Rec, Rec + 8, uint8_t(Id * 100 + Round));
        {
          // The inner braces end Access before the read-back, which therefore rests on the
          // handle's own position alone.
          TFileAccess Access(File);
          File.Seek(0, int64_t(I) * 8);
          File.WriteBuffer(Rec, 8);
        }
        File.Seek(0, int64_t(I) * 8);
        File.ReadBuffer(Back, 8);
        Ok = Ok && std::equal(Rec, Rec + 8, Back);
      }
    File.CloseFile();
  };
  bool Ok0 = false, Ok1 = false;
  std::thread A(Work, uint8_t(0), std::ref(Ok0)), B(Work, uint8_t(1), std::ref(Ok1));
  A.join();
  B.join();
  EXPECT_TRUE(Ok0);
  EXPECT_TRUE(Ok1);
}

// Region locks and positioned reads go on from other threads while the file is opened anew by
// its name: the handle is never swapped under a held lock, so every lock taken unlocks through
// the descriptor that holds it, and every read reads the file.
TEST_F(PhysicalFileTest, ReopeningNeverSwapsTheHandleUnderAThreadsLock) {
  std::string Path = Folder / "peldan.lck";
  WriteFile(Path, "abcdefgh");
  TEngineFile Reopener, Locker;
  Reopener.FileName = Locker.FileName = Path;
  Reopener.OpenFile();
  Locker.OpenFile();
  std::atomic<bool> Done{false};
  std::atomic<int> Reopened{0};
  std::thread Swapper([&] {
    while (!Done) {
      try {
        Reopener.ReopenByName();
        ++Reopened;
      } catch (const std::exception&) {
        // Refused while a lock is held.
      }
    }
  });
  int Taken = 0, BadUnlocks = 0, BadReads = 0;
  for (int I = 0; I < 20000; ++I) {
    char Back[4] = {};
    // Four bytes from offset 2 of "abcdefgh" are "cdef", whatever the reopening thread is doing.
    Locker.ReadAt(2, Back, 4);
    if (std::string(Back, 4) != "cdef") ++BadReads;
    // The first argument true locks and false unlocks. The start moves through 1000 to 1006, and a
    // refused lock is skipped without counting.
    if (!Locker.LockRegion(true, 1000 + I % 7, 1)) continue;
    ++Taken;
    if (!Locker.LockRegion(false, 1000 + I % 7, 1)) ++BadUnlocks;
  }
  Done = true;
  Swapper.join();
  // Some locks and some reopens must have succeeded, or the zero counts below would hold
  // trivially.
  EXPECT_GT(Taken, 0);
  EXPECT_GT(Reopened.load(), 0);
  EXPECT_EQ(BadUnlocks, 0);
  EXPECT_EQ(BadReads, 0);
  Locker.CloseFile();
  Reopener.CloseFile();
}

}  // namespace
}  // namespace peldan
