/*
 * Checks the copying of files into and out of a backup stream, raw at level 0 and compressed in
 * chunks above it. Most cases run on in-memory files: a source is filled and rewound, WriteCopyTo
 * puts it at the backup handle's position, and ReadCopyFrom or SkipCopy walks the same bytes
 * again. A raw copy carries no header or length, so the reader is told the original size.
 * Positions matter throughout, since copies follow each other in one stream and each call must
 * stop exactly where its copy ends.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/storage/BaseFile.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/FileCopy.h"

namespace peldan {
namespace {

// Mixed content: compressible runs and random bytes, so chunks vary in length.
std::vector<uint8_t> Content(size_t Size, unsigned Seed = 1) {
  std::mt19937 Rng(Seed);
  std::vector<uint8_t> Data(Size);
  // Blocks of 1000 alternate: bytes 0 to 999 hold I / 7, bytes 1000 to 1999 are random. The seed
  // therefore changes nothing in content of up to 1000 bytes.
  for (size_t I = 0; I < Size; ++I) Data[I] = (I / 1000) % 2 ? uint8_t(Rng()) : uint8_t(I / 7);
  return Data;
}

struct TOpenMemory {
  explicit TOpenMemory(const char* Name) : File(Name) { Handle = uint32_t(File.CreateFile()); }
  TMemoryFile File;
  uint32_t Handle;
  void Put(const std::vector<uint8_t>& Data) {
    File.Seek(Handle, 0, 0);
    // The zero-length write cuts the file at the current position, here 0. Without it a shorter
    // Put would keep the old tail, and the damaged-copy cases need the file to end early.
    File.Write(Handle, nullptr, 0);
    if (!Data.empty()) File.Write(Handle, Data.data(), uint32_t(Data.size()));
    File.Seek(Handle, 0, 0);
  }
  // Leaves the handle at the end of the file, so a caller must seek or Put before reading again.
  std::vector<uint8_t> All() {
    std::vector<uint8_t> Data(File.GetSize());
    File.Seek(Handle, 0, 0);
    if (!Data.empty()) File.Read(Handle, Data.data(), uint32_t(Data.size()));
    return Data;
  }
};

struct RoundTrip : ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(RoundTrip, TwoCopiesBackToBackReadAndSkip) {
  auto [Size, Level] = GetParam();
  TOpenMemory Source("src.dat"), Backup("backup.bak"), Target("dst.dat");
  std::vector<uint8_t> First = Content(Size, 1), Second = Content(Size + 3, 2);
  Source.Put(First);
  ASSERT_EQ(WriteCopyTo(Source.File, Source.Handle, Backup.File, Backup.Handle, Level, 10, nullptr,
                        nullptr),
            0);
  // Origin 1 with offset 0 moves nothing and returns the current position, here the end of the
  // first copy.
  uint64_t FirstEnd = Backup.File.Seek(Backup.Handle, 1, 0);
  if (Level == 0) {
    EXPECT_EQ(FirstEnd, Size);
  } else if (Size == 0) {
    // The 16-byte marker and one more byte, with no chunk after them.
    EXPECT_EQ(FirstEnd, 17u);
  }
  // The backup is not rewound, so the second copy lands right behind the first.
  Source.Put(Second);
  ASSERT_EQ(WriteCopyTo(Source.File, Source.Handle, Backup.File, Backup.Handle, Level, 10, nullptr,
                        nullptr),
            0);
  uint8_t Tail = 0xEE;  // a following section of the stream
  Backup.File.Write(Backup.Handle, &Tail, 1);

  Backup.File.Seek(Backup.Handle, 0, 0);
  ASSERT_EQ(ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, Size, 10, nullptr,
                         nullptr),
            0);
  EXPECT_EQ(Target.All(), First);
  EXPECT_EQ(Backup.File.Seek(Backup.Handle, 1, 0), FirstEnd);
  // Empties and rewinds the target, so that the comparison sees the second copy alone.
  Target.Put({});
  ASSERT_EQ(ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, Size + 3, 10,
                         nullptr, nullptr),
            0);
  EXPECT_EQ(Target.All(), Second);

  Backup.File.Seek(Backup.Handle, 0, 0);
  ASSERT_EQ(SkipCopy(Backup.File, Backup.Handle, Size), 0);
  EXPECT_EQ(Backup.File.Seek(Backup.Handle, 1, 0), FirstEnd);
  ASSERT_EQ(SkipCopy(Backup.File, Backup.Handle, Size + 3), 0);
  uint8_t Next = 0;
  ASSERT_EQ(Backup.File.Read(Backup.Handle, &Next, 1), 1);
  EXPECT_EQ(Next, 0xEE);
}

// The sizes straddle the 65,536-byte chunk; 300000 is four full chunks and 37,856 bytes. With
// three levels this makes 18 cases.
INSTANTIATE_TEST_SUITE_P(SizesAndLevels, RoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 65535, 65536, 65537, 300000),
                                            ::testing::Values(0, 1, 9)));

TEST(FileCopy, CompressedLayout) {
  TOpenMemory Source("src.dat"), Copy("copy");
  Source.Put(Content(65536));
  ASSERT_EQ(WriteCopyTo(Source.File, Source.Handle, Copy.File, Copy.Handle, 1, 0, nullptr, nullptr),
            0);
  std::vector<uint8_t> Bytes = Copy.All();
  // 16 marker bytes, one byte and a four-byte chunk length come before the data; the assert also
  // guards the indexing below.
  ASSERT_GT(Bytes.size(), 21u);
  // The marker is fixed for every build that shares backup files.
  const uint8_t Marker[16] = {0x5a, 0x7d, 0x93, 0x47, 0x96, 0x16, 0x1a, 0xc9,
                              0xbd, 0x5c, 0x8f, 0x1f, 0xe8, 0x47, 0x3b, 0x97};
  EXPECT_TRUE(std::equal(Marker, Marker + 16, Bytes.begin()));
  EXPECT_EQ(Bytes[16], 1);
  // Little-endian length. The cast keeps a high byte of 0x80 or more from being shifted into the
  // sign bit of an int.
  uint32_t C = Bytes[17] | Bytes[18] << 8 | Bytes[19] << 16 | uint32_t(Bytes[20]) << 24;
  EXPECT_EQ(Bytes.size(), 21u + C) << "one chunk for exactly 65,536 bytes";
}

TEST(FileCopy, WholeFileCopiesThroughTheFileTable) {
  TOpenMemory Source("orders.idx");
  std::vector<uint8_t> Data = Content(200000, 5);
  Source.Put(Data);
  // The source is not rewound between levels, so the second pass must not depend on where the
  // first left the handle.
  for (int Level : {0, 6}) {
    ASSERT_EQ(
        CopyToFile(Source.File, Source.Handle, "orders.ibk", true, Level, 10, nullptr, nullptr), 0);
    TOpenMemory Target("restored.idx");
    ASSERT_EQ(CopyFromFile(Target.File, Target.Handle, "orders.ibk", true, 10, nullptr, nullptr),
              0);
    EXPECT_EQ(Target.All(), Data) << "level " << Level;
    ASSERT_EQ(GetFileTable().DeleteFile("orders.ibk", true), 0) << "the copy was closed";
  }
  TOpenMemory Target("restored.idx");
  EXPECT_EQ(CopyFromFile(Target.File, Target.Handle, "missing.ibk", true, 10, nullptr, nullptr),
            -PELDAN_OSENOENT);
}

TEST(FileCopy, ProgressSteps) {
  TOpenMemory Source("progress.dat"), Copy("copy");
  // Twenty chunks are 5 percent each, so a step of 10 reports after every second one, plus 0 at
  // the start: eleven calls.
  Source.Put(Content(20 * 65536));
  struct TLog {
    std::vector<int> Percents;
    std::string Name;
  } Log;
  // Captures nothing; the log comes back through the Data pointer given as the last argument.
  auto Callback = [](void* Data, const std::string& Name, int Percent) {
    auto* L = static_cast<TLog*>(Data);
    L->Percents.push_back(Percent);
    L->Name = Name;
  };
  ASSERT_EQ(WriteCopyTo(Source.File, Source.Handle, Copy.File, Copy.Handle, 1, 10, Callback, &Log),
            0);
  EXPECT_EQ(Log.Percents, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(Log.Name, "progress.dat");
}

TEST(FileCopy, UncompressedCopyThatLooksLikeNothingIsReadFromItsStart) {
  TOpenMemory Backup("b"), Target("t");
  // Forty bytes of 0 to 5, long enough to hold a marker but not matching it, so the bytes examined
  // must still reach the target.
  std::vector<uint8_t> Data = Content(40);
  Backup.Put(Data);
  ASSERT_EQ(ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, 40, 10, nullptr,
                         nullptr),
            0);
  EXPECT_EQ(Target.All(), Data);
}

TEST(FileCopy, DamagedCopiesGiveErrors) {
  TOpenMemory Source("s"), Backup("b"), Target("t");
  Source.Put(Content(100000));
  ASSERT_EQ(
      WriteCopyTo(Source.File, Source.Handle, Backup.File, Backup.Handle, 5, 10, nullptr, nullptr),
      0);
  std::vector<uint8_t> Good = Backup.All();

  // Truncated in the middle of a chunk.
  Backup.Put(std::vector<uint8_t>(Good.begin(), Good.begin() + 40));
  EXPECT_EQ(ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, 100000, 0, nullptr,
                         nullptr),
            -PELDAN_READERR);
  // A chunk length far past the end of the file.
  std::vector<uint8_t> Bad = Good;
  // Byte 20 is the top byte of the first chunk's length, which becomes at least 0x7F000000, over
  // two billion.
  Bad[20] = 0x7F;
  Backup.Put(Bad);
  EXPECT_EQ(ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, 100000, 0, nullptr,
                         nullptr),
            -PELDAN_READERR);
  Backup.File.Seek(Backup.Handle, 0, 0);
  EXPECT_EQ(SkipCopy(Backup.File, Backup.Handle, 100000), -PELDAN_READERR);
  // Chunk bytes that are not a compressed stream.
  Bad = Good;
  // Data starts at byte 21, so marker and length stay valid and the failure comes from
  // decompression, which throws instead of returning a code.
  for (size_t I = 21; I < 60; ++I) Bad[I] = 0x55;
  Backup.Put(Bad);
  try {
    ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, 100000, 0, nullptr,
                 nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_UNCOMPRESS);
  }
  // A copy holding fewer bytes than the size asked for.
  Backup.Put(Good);
  // The chunks yield 100,000 bytes, one short of the request.
  EXPECT_EQ(ReadCopyFrom(Target.File, Target.Handle, Backup.File, Backup.Handle, 100001, 0, nullptr,
                         nullptr),
            -PELDAN_READERR);
  // Ten bytes without a marker count as a raw copy; skipping 11 fails and leaves the position at
  // the end, 10.
  Backup.Put(std::vector<uint8_t>(10));
  EXPECT_EQ(SkipCopy(Backup.File, Backup.Handle, 11), -PELDAN_READERR);
  EXPECT_EQ(Backup.File.Seek(Backup.Handle, 1, 0), 10u);
}

}  // namespace
}  // namespace peldan
