#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/storage/BaseFile.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

struct MemoryFileTest : ::testing::Test {
  TMemoryFile File{"mem.dat"};
  uint32_t Handle = 0;
  void SetUp() override { Handle = uint32_t(File.CreateFile()); }
  void WriteAt(uint64_t Pos, const std::vector<uint8_t>& Bytes) {
    File.Seek(Handle, 0, int64_t(Pos));
    ASSERT_EQ(File.Write(Handle, Bytes.data(), uint32_t(Bytes.size())), int64_t(Bytes.size()));
  }
};

TEST_F(MemoryFileTest, ZeroByteWriteCutsAndKeepsOrFreesChunks) {
  WriteAt(0, std::vector<uint8_t>(300, 7));
  File.Seek(Handle, 0, 100);
  EXPECT_EQ(File.Write(Handle, nullptr, 0), 0);
  EXPECT_EQ(File.GetSize(), 100u);
  EXPECT_EQ(File.ChunkCount(), 1u);
  // Growing again shows zeros, not the bytes cut off.
  WriteAt(200, {1});
  std::vector<uint8_t> Back(201);
  File.Seek(Handle, 0, 0);
  ASSERT_EQ(File.Read(Handle, Back.data(), 201), 201);
  EXPECT_EQ(Back[99], 7);
  EXPECT_EQ(Back[100], 0);
  EXPECT_EQ(Back[199], 0);
  EXPECT_EQ(Back[200], 1);
  // A cut that lengthens the file, then one back below what was written: all of it zero again.
  File.Seek(Handle, 0, 400);
  EXPECT_EQ(File.Write(Handle, nullptr, 0), 0);
  EXPECT_EQ(File.GetSize(), 400u);
  File.Seek(Handle, 0, 50);
  File.Write(Handle, nullptr, 0);
  WriteAt(399, {2});
  Back.assign(400, 9);
  File.Seek(Handle, 0, 0);
  ASSERT_EQ(File.Read(Handle, Back.data(), 400), 400);
  EXPECT_EQ(Back[49], 7);
  EXPECT_EQ(std::count(Back.begin() + 50, Back.begin() + 399, 0), 349);
  EXPECT_EQ(Back[399], 2);

  File.Seek(Handle, 0, 0);
  File.Write(Handle, nullptr, 0);
  EXPECT_EQ(File.GetSize(), 0u);
  EXPECT_EQ(File.ChunkCount(), 0u);
}

TEST_F(MemoryFileTest, ReadsStopAtTheEnd) {
  WriteAt(0, std::vector<uint8_t>(300, 1));
  uint8_t Buf[100];
  File.Seek(Handle, 0, 300);
  EXPECT_EQ(File.Read(Handle, Buf, 10), 0);
  File.Seek(Handle, 0, 250);
  EXPECT_EQ(File.Read(Handle, Buf, 100), 50);
  EXPECT_EQ(File.Seek(Handle, 1, 0), 300u);
  EXPECT_EQ(File.Seek(Handle, 2, -10), 290u);
  EXPECT_EQ(File.Seek(Handle, 1, -1000), 290u) << "a seek before the start is refused";
  EXPECT_EQ(File.Seek(999, 0, 5), 0u) << "a handle not open";
}

TEST_F(MemoryFileTest, WritesAcrossChunks) {
  std::vector<uint8_t> Data(65537);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 31 + 7);
  WriteAt(0, Data);
  EXPECT_EQ(File.ChunkCount(), 2u);
  EXPECT_EQ(File.AllocatedLength(), 131072u);
  std::vector<uint8_t> Back(Data.size());
  File.Seek(Handle, 0, 0);
  ASSERT_EQ(File.Read(Handle, Back.data(), uint32_t(Back.size())), int64_t(Back.size()));
  EXPECT_EQ(Back, Data);
}

// Chunks are not zeroed when made: every byte not written must still read as zero, whatever
// order the writes come in and however the file was cut before.
TEST_F(MemoryFileTest, BytesNeverWrittenReadAsZeroInAnyWriteOrder) {
  WriteAt(1000, {5});           // a gap at the start of the first chunk
  WriteAt(70000, {6, 6});       // a sparse chunk after the first, gap before it
  WriteAt(66000, {7});          // into the second chunk below what it holds
  WriteAt(500, {8});            // into the first chunk's gap
  File.Seek(Handle, 0, 70001);  // cut inside the second chunk's content
  File.Write(Handle, nullptr, 0);
  File.Seek(Handle, 0, 140000);  // lengthen by a cut: the third chunk never written
  File.Write(Handle, nullptr, 0);
  WriteAt(131072 + 10, {9});  // a third chunk, bytes past the old cut in the second zero
  std::vector<uint8_t> Want(131083, 0);
  Want[500] = 8;
  Want[1000] = 5;
  Want[66000] = 7;
  Want[70000] = 6;
  Want[131082] = 9;
  std::vector<uint8_t> Back(Want.size(), 0xEE);
  File.Seek(Handle, 0, 0);
  ASSERT_EQ(File.Read(Handle, Back.data(), uint32_t(Back.size())), int64_t(Back.size()));
  EXPECT_EQ(Back, Want);
  EXPECT_EQ(File.ChunkCount(), 3u);
  EXPECT_EQ(File.GetSize(), 140000u);
}

// Gaps left by writes past the end are not zeroed in the chunk: whatever the chunk held there
// before (bytes since cut off, or never set) must read as zero, and writes into a gap, over
// part of it or all of it, must read back as written. A model file checks every step.
TEST_F(MemoryFileTest, GapsReadAsZeroThroughWritesAndCutsAgainstAModel) {
  std::vector<uint8_t> Model;
  uint32_t Seed = 12345;
  auto Next = [&](uint32_t Below) {
    Seed = Seed * 1103515245u + 12345u;
    return (Seed >> 8) % Below;
  };
  for (int Step = 0; Step < 3000; ++Step) {
    // Mostly within the first two chunks, where gaps meet earlier content.
    const uint64_t Pos = Next(10) == 0 ? Next(200000) : Next(70000);
    if (Next(8) == 0) {
      File.Seek(Handle, 0, int64_t(Pos));
      File.Write(Handle, nullptr, 0);
      Model.resize(Pos, 0);
    } else {
      std::vector<uint8_t> Bytes(1 + Next(Next(4) == 0 ? 3000 : 40), uint8_t(1 + Step % 250));
      WriteAt(Pos, Bytes);
      if (Model.size() < Pos + Bytes.size()) Model.resize(Pos + Bytes.size(), 0);
      std::copy(Bytes.begin(), Bytes.end(), Model.begin() + int64_t(Pos));
    }
    ASSERT_EQ(File.GetSize(), Model.size());
    if (Step % 50 != 0 && Step < 2990) continue;
    std::vector<uint8_t> Back(Model.size(), 0xEE);
    File.Seek(Handle, 0, 0);
    ASSERT_EQ(File.Read(Handle, Back.data(), uint32_t(Back.size())), int64_t(Back.size()));
    ASSERT_EQ(Back, Model) << "step " << Step;
  }
  // A read that starts inside a gap and one that ends inside it.
  WriteAt(0, std::vector<uint8_t>(100, 3));
  File.Seek(Handle, 0, 100);
  File.Write(Handle, nullptr, 0);
  WriteAt(5000, {4});
  uint8_t Part[20];
  File.Seek(Handle, 0, 90);
  ASSERT_EQ(File.Read(Handle, Part, 20), 20);
  EXPECT_EQ(std::count(Part, Part + 10, 3), 10);
  EXPECT_EQ(std::count(Part + 10, Part + 20, 0), 10);
  File.Seek(Handle, 0, 4990);
  ASSERT_EQ(File.Read(Handle, Part, 11), 11);
  EXPECT_EQ(std::count(Part, Part + 10, 0), 10);
  EXPECT_EQ(Part[10], 4);
}

TEST_F(MemoryFileTest, HandlesKeepTheirOwnPositions) {
  uint32_t Second = uint32_t(File.OpenFile());
  EXPECT_GT(Second, Handle);
  EXPECT_EQ(File.OpenCount(), 2);
  WriteAt(0, {1, 2, 3, 4});
  uint8_t B = 0;
  File.Seek(Second, 0, 2);
  File.Read(Second, &B, 1);
  EXPECT_EQ(B, 3);
  EXPECT_EQ(File.Seek(Handle, 1, 0), 4u);
  EXPECT_EQ(File.CloseFile(Second), 0);
  EXPECT_LT(File.CloseFile(Second), 0);
  EXPECT_EQ(File.OpenCount(), 1);
}

TEST(BaseFileRegions, OverlappingLocksConflict) {
  TMemoryFile File("locks.dat");
  EXPECT_TRUE(File.LockRegion(10, 10));     // 10..19
  EXPECT_FALSE(File.LockRegion(15, 10));    // 15..24 overlaps
  EXPECT_FALSE(File.LockRegion(5, 6));      // 5..10 overlaps the start
  EXPECT_FALSE(File.LockRegion(10, 1));     // same start
  EXPECT_TRUE(File.LockRegion(20, 5));      // adjacent
  EXPECT_FALSE(File.UnlockRegion(15, 10));  // no range starts there
  EXPECT_TRUE(File.UnlockRegion(10, 10));
  EXPECT_FALSE(File.LockRegion(15, 10));  // still overlaps 20..24
  EXPECT_TRUE(File.UnlockRegion(20, 5));
  EXPECT_TRUE(File.LockRegion(15, 10));
  EXPECT_FALSE(File.LockRegion(UINT64_MAX, 2)) << "a range past the offset space";
  EXPECT_FALSE(File.LockRegion(0, 0));
}

struct FileTableTest : ::testing::Test {
  TFileTable Table;
};

TEST_F(FileTableTest, SharedAndExclusiveOpensInMemory) {
  auto Created = Table.CreateFile("t.dat", true, false, false);
  ASSERT_GT(Created.Handle, 0);
  bool ReadOnly = false;
  EXPECT_EQ(Table.OpenFile("t.dat", true, false, ReadOnly, false, false).Handle, -PELDAN_OSEACCES)
      << "the creator holds the file exclusively";
  EXPECT_EQ(Table.CreateFile("T.DAT", true, false, false).Handle, -PELDAN_OSEACCES);
  ASSERT_EQ(Table.CloseFile(Created.File.get(), true, uint32_t(Created.Handle)), 0);
  EXPECT_TRUE(Table.FileExists("T.dat", true)) << "in-memory files outlive their handles";

  auto A = Table.OpenFile("t.dat", true, false, ReadOnly, false, false);
  auto B = Table.OpenFile("T.Dat", true, false, ReadOnly, false, false);
  ASSERT_GT(A.Handle, 0);
  ASSERT_GT(B.Handle, 0);
  EXPECT_EQ(A.File, B.File);
  EXPECT_EQ(Table.OpenFile("t.dat", true, true, ReadOnly, false, false).Handle, -PELDAN_OSEACCES);
  EXPECT_EQ(Table.DeleteFile("t.dat", true), -PELDAN_OSEACCES);
  EXPECT_EQ(Table.RenameFile("t.dat", "u.dat", true), -PELDAN_OSEACCES);
  Table.CloseFile(A.File.get(), true, uint32_t(A.Handle));
  Table.CloseFile(B.File.get(), true, uint32_t(B.Handle));
  EXPECT_EQ(Table.CloseFile(B.File.get(), true, uint32_t(B.Handle)), -PELDAN_OSENOENT);

  EXPECT_EQ(Table.OpenFile("missing.dat", true, false, ReadOnly, false, false).Handle,
            -PELDAN_OSENOENT);
}

TEST_F(FileTableTest, RenameDeleteAndTemporaryInMemory) {
  for (const char* Name : {"b.dat", "a.dat", "c.dat"}) {
    auto F = Table.CreateFile(Name, true, false, false);
    uint8_t Byte = 9;
    F.File->Write(uint32_t(F.Handle), &Byte, 1);
    Table.CloseFile(F.File.get(), true, uint32_t(F.Handle));
  }
  EXPECT_EQ(Table.RenameFile("b.dat", "c.dat", true), -PELDAN_OSEACCES);
  EXPECT_EQ(Table.RenameFile("x.dat", "y.dat", true), -PELDAN_OSENOENT);
  EXPECT_EQ(Table.RenameFile("b.dat", "d.dat", true), 0);
  EXPECT_EQ(Table.MemoryFileNames(), (std::vector<std::string>{"a.dat", "c.dat", "d.dat"}));
  bool ReadOnly = false;
  auto D = Table.OpenFile("d.dat", true, false, ReadOnly, false, false);
  EXPECT_EQ(D.File->GetSize(), 1u) << "the content moved with the name";
  Table.CloseFile(D.File.get(), true, uint32_t(D.Handle));
  EXPECT_EQ(Table.DeleteFile("a.dat", true), 0);
  EXPECT_FALSE(Table.FileExists("a.dat", true));

  auto T = Table.CreateFile("tmp.dat", true, true, false);
  Table.CloseFile(T.File.get(), true, uint32_t(T.Handle));
  EXPECT_FALSE(Table.FileExists("tmp.dat", true)) << "a temporary file goes with its last handle";
}

}  // namespace
}  // namespace peldan
