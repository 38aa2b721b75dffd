/*
 * Checks the engine's file wrapper, above all which engine error a failure turns into, and then
 * the copying and pin count of TBuffer. A TEngineFile gets its FileName first, is created or
 * opened, used and closed, and only then renamed or deleted. ErrorCodeOf runs a call and gives
 * back the code of the error it raised. The tests use different file names and delete what they
 * create, so none depends on another.
 */
#include <gtest/gtest.h>

#include "engine/storage/Buffer.h"
#include "engine/storage/EngineFile.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using testing_files::ErrorCodeOf;

TEST(EngineFile, OpenMissingRaisesNamingTheFile) {
  TEngineFile File(true);
  File.FileName = "nowhere.dat";
  std::string Named;
  EXPECT_EQ(ErrorCodeOf([&] { File.OpenFile(); }, &Named), PELDAN_OSENOENT);
  EXPECT_EQ(Named, "nowhere.dat");
  EXPECT_FALSE(File.IsOpen());
}

TEST(EngineFile, ReadsWritesAndShortReads) {
  TEngineFile File(true);
  File.FileName = "ef-rw.dat";
  File.CreateFile();
  const char Text[] = "0123456789";
  // Ten bytes leave out the literal's terminating zero.
  File.WriteBuffer(Text, 10);
  EXPECT_EQ(File.GetSize(), 10u);
  EXPECT_EQ(File.Seek(1, 0), 10u) << "GetSize keeps the position";
  char Back[16] = {};
  File.Seek(0, 6);
  // Only 4 of the 10 bytes lie after offset 6. Passing true accepts the short count; false makes
  // the same read an error.
  EXPECT_EQ(File.ReadBuffer(Back, 8, true), 4u);
  File.Seek(0, 6);
  EXPECT_EQ(ErrorCodeOf([&] { File.ReadBuffer(Back, 8, false); }), PELDAN_READERR);
  File.Seek(0, 4);
  // Writing nothing cuts the file at the current position, here from 10 bytes to 4.
  File.WriteBuffer(nullptr, 0);
  EXPECT_EQ(File.GetSize(), 4u);

  TEngineFile Other(true);
  Other.FileName = "ef-rw.dat";
  EXPECT_EQ(ErrorCodeOf([&] { Other.OpenFile(); }), PELDAN_OSEACCES)
      << "a created file is held exclusively";
  File.CloseFile();
  Other.OpenFile();
  EXPECT_EQ(Other.GetSize(), 4u);
  // The region lies past the file's 4 bytes, so a lock need not cover existing data. It spans 100
  // to 109, hence 105 is refused even through the same object.
  EXPECT_TRUE(Other.LockRegion(true, 100, 10));
  EXPECT_FALSE(Other.LockRegion(true, 105, 1));
  EXPECT_TRUE(Other.LockRegion(false, 100, 10));
  Other.CloseFile();
  Other.DeleteFile();
  EXPECT_FALSE(Other.FileExists());
}

TEST(EngineFile, ClosedFileRaisesOnReadAndWrite) {
  TEngineFile File(true);
  File.FileName = "closed.dat";
  char B[4] = {};
  EXPECT_EQ(ErrorCodeOf([&] { File.WriteBuffer(B, 4); }), PELDAN_WRITEERR);
  EXPECT_EQ(ErrorCodeOf([&] { File.ReadBuffer(B, 4, true); }), PELDAN_READERR);
  // Seek and LockRegion report a closed file by their result, where reads and writes raise.
  EXPECT_EQ(File.Seek(0, 10), 0u);
  EXPECT_FALSE(File.LockRegion(true, 0, 1));
  File.BeginAccess();  // harmless without a file
  File.EndAccess();
}

TEST(EngineFile, RenameTakesTheNewName) {
  TEngineFile File(true);
  File.FileName = "old-name.dat";
  File.CreateFile();
  File.WriteBuffer("ab", 2);
  EXPECT_EQ(ErrorCodeOf([&] { File.RenameFile("new-name.dat"); }), PELDAN_OSEACCES)
      << "an open file keeps its name";
  File.CloseFile();
  File.RenameFile("new-name.dat");
  EXPECT_EQ(File.FileName, "new-name.dat");
  File.OpenFile();
  EXPECT_EQ(File.GetSize(), 2u);
  File.CloseFile();
  File.DeleteFile();
}

TEST(EngineFile, CopiesRaiseTheirErrors) {
  TEngineFile Source(true), Backup(true), Target(true);
  Source.FileName = "cp-src.dat";
  Backup.FileName = "cp-backup.bak";
  Target.FileName = "cp-dst.dat";
  Source.CreateFile();
  Backup.CreateFile();
  Target.CreateFile();
  std::vector<uint8_t> Data(70000);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I % 251);
  Source.WriteBuffer(Data.data(), uint32_t(Data.size()));
  // Source still stands at its end, yet all 70000 bytes arrive below, so the copy does not start
  // from the current position.
  Source.WriteCopyTo(Backup, 3);
  Backup.Seek(0, 0);
  Target.ReadCopyFrom(Backup, Data.size());
  EXPECT_EQ(Target.GetSize(), Data.size());
  Backup.Seek(0, 0);
  Backup.SkipCopy(Data.size());
  // Either argument may be evaluated first, which works because GetSize keeps the position.
  EXPECT_EQ(Backup.Seek(1, 0), Backup.GetSize());
  Backup.Seek(0, 0);
  EXPECT_EQ(ErrorCodeOf([&] { Target.ReadCopyFrom(Backup, Data.size() + 1); }), PELDAN_READERR);
  EXPECT_EQ(ErrorCodeOf([&] { Target.CopyFromFile("no-copy.ibk", true); }), PELDAN_OSENOENT);
  for (TEngineFile* F : {&Source, &Backup, &Target}) {
    F->CloseFile();
    F->DeleteFile();
  }
}

TEST(Buffer, AssignCopiesTheShorterLength) {
  TBuffer Long(nullptr), Short(nullptr);
  Long.SetSize(8);
  Short.SetSize(4);
  const uint8_t Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Long.SetData(Bytes);
  Long.SetBufferNo(12);
  Short.Assign(Long);
  EXPECT_TRUE(Short.IsDirty());
  EXPECT_EQ(Short.BufferNo(), 12);
  EXPECT_TRUE(Short.EqualsData(Bytes));
  Short.Clear();
  EXPECT_FALSE(Short.IsDirty());
  // The four cleared bytes replace the front of Long, and its tail keeps 5 to 8.
  Long.Assign(Short);
  const uint8_t Expect[8] = {0, 0, 0, 0, 5, 6, 7, 8};
  EXPECT_TRUE(Long.EqualsData(Expect));
  Long.Pin();
  Long.Pin();
  Long.Unpin();
  EXPECT_EQ(Long.PinCount(), 1);
  Long.Unpin();
  // One Unpin more than there were pins: the count stops at 0.
  Long.Unpin();
  EXPECT_EQ(Long.PinCount(), 0);
}

}  // namespace
}  // namespace peldan
