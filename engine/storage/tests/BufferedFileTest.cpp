#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/storage/BufferedFile.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using testing_files::ErrorCodeOf;

constexpr uint16_t kCorrupt = PELDAN_FILECORRUPT;
constexpr uint16_t kFull = PELDAN_TABLEFULL;
constexpr uint32_t kUnit = 64;
constexpr uint64_t kHeader = 32;

struct TStubTable : TBufferedFileTable {
  bool Transaction = false;
  bool Strict = true;
  bool Unchanged = true;
  int ReadLocks = 0;
  int Written = 0;
  bool InTransaction() override { return Transaction; }
  bool ForceBufferFlush() override { return false; }
  bool StrictChangeDetection() override { return Strict; }
  bool ReadLockForBuffer(TDataCursor*) override {
    ++ReadLocks;
    return Unchanged;
  }
  void MarkWritten() override { ++Written; }
};

// A unit whose loading fails while Failures is above 0, as a damaged page does; unit SaveFails
// fails to pack, as an overfull index page does.
struct TPickyBuffer : TBuffer {
  using TBuffer::TBuffer;
  static inline int Failures = 0;
  static inline int32_t SaveFails = 0;
  void SaveToDisk(uint8_t* Target) override {
    if (BufferNo() == SaveFails) GetEngine().RaiseError(PELDAN_INDEXCORRUPT, {.Table = "picky"});
    TBuffer::SaveToDisk(Target);
  }
  void LoadFromDisk(const uint8_t* Source) override {
    if (Failures > 0) {
      --Failures;
      GetEngine().RaiseError(kCorrupt, {.Table = "picky"});
    }
    TBuffer::LoadFromDisk(Source);
  }
};

// Units of 64 bytes after a 32-byte header, in the in-memory database.
class TTestFile : public TBufferedFile {
 public:
  TTestFile(TStubTable* Table, const std::string& Name, int32_t MaxCount, bool InMemory = true)
      : TBufferedFile(Table, InMemory), FMaxCount(MaxCount) {
    FileName = Name;
  }
  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TPickyBuffer>(this); }
  bool PoolsBuffers() override { return Pooled; }
  TBuffer* PlaceBuffer(void* Object, uint8_t* Data, uint32_t Size) override {
    return new (Object) TPickyBuffer(this, Data, Size);
  }
  uint32_t BufferObjectSize() override { return sizeof(TPickyBuffer); }
  [[noreturn]] void RaiseCorrupt() override { RaiseFileError(kCorrupt); }
  void CheckMaxSize() override {
    if (Last >= MaxUnits) RaiseFileError(kFull);
  }
  void IncBlockCount() override { ++Last; }
  void SetLastBufferNo(int32_t N) override { Last = N; }
  int32_t MaxBufferCount() override { return FMaxCount; }
  uint32_t BufferSize() override { return kUnit; }
  uint32_t BufferDataSize() override { return DataSize; }
  uint64_t DataOffset() override { return kHeader; }
  int32_t LastBufferNo() override { return Last; }
  int32_t CacheSearchDepth() override { return 2; }
  int32_t CacheGrowthStep() override { return 4; }
  int32_t ReadAheadCount(TDataCursor*, int) override { return ReadAhead; }
  void WriteBuffer(const void* Buffer, uint32_t Count) override {
    if (FailWrites) RaiseFileError(PELDAN_WRITEERR);
    TBufferedFile::WriteBuffer(Buffer, Count);
  }

  int32_t Last = 0;
  int32_t MaxUnits = 1000000;
  bool Pooled = false;
  uint32_t DataSize = kUnit;
  int32_t ReadAhead = 1;
  bool FailWrites = false;

 private:
  int32_t FMaxCount;
};

// Unit N on disk: every byte is (N * 7 + offset) mod 256.
uint8_t Pattern(int32_t N, uint32_t I) {
  return uint8_t(N * 7 + I);
}

// Writes units 1 to Units in their pattern and leaves nothing of them cached.
template <typename TFile>
void WritePatternUnits(TFile& File, int32_t Units) {
  std::vector<uint8_t> Bytes(kHeader + uint64_t(Units) * kUnit, 0xAA);
  for (int32_t N = 1; N <= Units; ++N)
    for (uint32_t I = 0; I < kUnit; ++I) Bytes[kHeader + (N - 1) * kUnit + I] = Pattern(N, I);
  File.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  File.Last = Units;
  File.ResetBuffers();
}

// Unit N changed to Fill in every byte.
template <typename TFile>
void FillUnit(TFile& File, int32_t N, uint8_t Fill) {
  TBuffer* B = nullptr;
  ASSERT_TRUE(File.GetBuffer(nullptr, 0, B, kDirectionNone, false, N));
  std::vector<uint8_t> Same(kUnit, Fill);
  B->SetData(Same.data());
  B->Unpin();
}

struct BufferedFileTest : ::testing::Test {
  TStubTable Table;
  std::unique_ptr<TTestFile> File;

  void Make(int32_t Units, int32_t MaxCount, bool Pooled = false) {
    static int Serial = 0;
    File = std::make_unique<TTestFile>(&Table, "buffered-" + std::to_string(++Serial) + ".dat",
                                       MaxCount);
    File->Pooled = Pooled;
    File->CreateFile();
    WritePatternUnits(*File, Units);
  }
  void TearDown() override {
    if (File) {
      File->CloseFile();
      File->DeleteFile();
    }
  }
  TBuffer* Get(int32_t N, int Direction = kDirectionNone, bool ReadAhead = false) {
    TBuffer* B = nullptr;
    EXPECT_TRUE(File->GetBuffer(nullptr, 0, B, Direction, ReadAhead, N));
    return B;
  }
  bool HoldsUnit(const TBuffer* B, int32_t N) {
    for (uint32_t I = 0; I < kUnit; ++I)
      if (B->Data()[I] != Pattern(N, I)) return false;
    return B->BufferNo() == N;
  }
  std::vector<uint8_t> OnDisk(int32_t N) {
    std::vector<uint8_t> Bytes(kUnit);
    File->Seek(0, int64_t(kHeader + uint64_t(N - 1) * kUnit));
    File->ReadBuffer(Bytes.data(), kUnit);
    return Bytes;
  }
  void MakeDirty(TBuffer* B, uint8_t Fill) {
    std::vector<uint8_t> Bytes(kUnit, Fill);
    B->SetData(Bytes.data());
  }
};

TEST_F(BufferedFileTest, UnitThatFailsToLoadIsNotKept) {
  Make(10, 8);
  TPickyBuffer::Failures = 1;
  TBuffer* B = nullptr;
  EXPECT_THROW(File->GetBuffer(nullptr, 0, B, kDirectionNone, false, 4), EPELDANEngineError);
  B = Get(4);
  ASSERT_TRUE(B);
  EXPECT_TRUE(HoldsUnit(B, 4));
  EXPECT_EQ(File->SystemReads, 2u);
  B->Unpin();
}

TEST_F(BufferedFileTest, ReadsCachesAndPins) {
  Make(10, 8);
  TBuffer* B = Get(4);
  ASSERT_TRUE(B);
  EXPECT_TRUE(HoldsUnit(B, 4));
  EXPECT_EQ(B->PinCount(), 1);
  File->ReleaseBuffer(B);
  File->ReleaseBuffer(nullptr);
  EXPECT_EQ(B->PinCount(), 0);
  Get(7)->Unpin();
  Get(2)->Unpin();
  EXPECT_EQ(File->SystemReads, 3u);
  // Cached: from the recency probe and from the sorted search.
  EXPECT_TRUE(HoldsUnit(Get(2), 2));
  EXPECT_TRUE(HoldsUnit(Get(4), 4));
  EXPECT_EQ(File->SystemReads, 3u);
  EXPECT_EQ(File->BufferRequests, 5u);
  EXPECT_EQ(File->BytesRead, 3 * kUnit);
  EXPECT_EQ(File->RecencyOrder(), (std::vector<int32_t>{4, 2, 7}));
  EXPECT_EQ(ErrorCodeOf([&] { Get(0); }), kCorrupt);
}

TEST_F(BufferedFileTest, AppendingAUnitAndTheSizeLimit) {
  Make(3, 8);
  File->MaxUnits = 4;
  TBuffer* B = Get(4);
  ASSERT_TRUE(B);
  EXPECT_EQ(File->Last, 4);
  EXPECT_EQ(File->SystemReads, 0u) << "an appended unit is not read";
  EXPECT_EQ(File->FileSize(), kHeader + 4 * kUnit);
  MakeDirty(B, 0x44);
  File->ReleaseBuffer(B);
  EXPECT_EQ(ErrorCodeOf([&] { Get(5); }), kFull);
  EXPECT_EQ(ErrorCodeOf([&] { Get(6); }), kCorrupt) << "beyond the next unit";
  EXPECT_TRUE(File->FlushBuffers(false));
  EXPECT_EQ(OnDisk(4), std::vector<uint8_t>(kUnit, 0x44));
}

TEST_F(BufferedFileTest, ForwardReadAheadStopsAtTheLastUnit) {
  Make(20, 64);
  File->ReadAhead = 8;
  TBuffer* B = Get(18, kDirectionForward, true);
  EXPECT_TRUE(HoldsUnit(B, 18));
  EXPECT_EQ(File->MultiUnitReads, 1u);
  EXPECT_EQ(File->BytesRead, 3 * kUnit);
  EXPECT_EQ(File->CachedCount(), 3);
  B->Unpin();
  Get(19);
  Get(20);
  EXPECT_EQ(File->SystemReads, 1u);
}

TEST_F(BufferedFileTest, BackwardReadTakesTheUnitsBelow) {
  Make(20, 64);
  File->ReadAhead = 3;
  EXPECT_TRUE(HoldsUnit(Get(5, kDirectionBackward, true), 5));
  EXPECT_EQ(File->SystemReads, 1u);
  EXPECT_EQ(File->BytesRead, 3 * kUnit);
  for (int32_t N : {3, 4}) EXPECT_TRUE(HoldsUnit(Get(N), N));
  EXPECT_EQ(File->SystemReads, 1u);
  // Never below unit 1: the header is not a unit.
  File->ClearBuffers();
  File->ReadAhead = 8;
  EXPECT_TRUE(HoldsUnit(Get(2, kDirectionBackward, true), 2));
  EXPECT_EQ(File->CachedCount(), 2);
  EXPECT_TRUE(HoldsUnit(Get(1), 1));
}

TEST_F(BufferedFileTest, LongReadNeverPushesOutTheUnitAskedFor) {
  // A cache of 60 units, as a BLOB file of the default size gets, asked for 200 at once.
  for (int Direction : {kDirectionForward, kDirectionBackward}) {
    Make(400, 60);
    File->ReadAhead = 200;
    int32_t N = Direction == kDirectionForward ? 100 : 300;
    TBuffer* B = Get(N, Direction, true);
    ASSERT_TRUE(B);
    EXPECT_TRUE(HoldsUnit(B, N));
    EXPECT_LE(File->CachedCount(), 60);
    B->Unpin();
    int32_t Next = Direction == kDirectionForward ? N + 1 : N - 1;
    EXPECT_TRUE(HoldsUnit(Get(Next), Next));
    EXPECT_EQ(File->SystemReads, 1u);
  }
}

// Short runs and runs longer than the work area kept for them, each way, starting far into the
// file and then reading on: every unit of a run holds its own bytes under its own number.
TEST_F(BufferedFileTest, ReadAheadRunsOfAnyLengthLoadEveryUnit) {
  struct TCase {
    int32_t Run;
    int Direction;
  };
  // Runs filling each of the stack's areas exactly (4, 8 and 16 KB of 64-byte units), one
  // past the largest, and runs well inside and beyond them.
  for (const TCase C :
       {TCase{6, kDirectionForward}, TCase{400, kDirectionForward}, TCase{6, kDirectionBackward},
        TCase{400, kDirectionBackward}, TCase{64, kDirectionForward},
        TCase{128, kDirectionBackward}, TCase{200, kDirectionForward},
        TCase{256, kDirectionBackward}, TCase{257, kDirectionForward}}) {
    SCOPED_TRACE(std::to_string(C.Run) + (C.Direction == kDirectionForward ? " on" : " back"));
    Make(9000, 1000);
    File->ReadAhead = C.Run;
    const int32_t Step = C.Direction == kDirectionForward ? C.Run : -C.Run;
    int32_t N = C.Direction == kDirectionForward ? 7000 : 8600;
    for (int Pass = 0; Pass < 3; ++Pass, N += Step) {
      TBuffer* B = Get(N, C.Direction, true);
      ASSERT_TRUE(B);
      EXPECT_TRUE(HoldsUnit(B, N));
      B->Unpin();
      for (int32_t K = 1; K < C.Run; ++K) {
        const int32_t M = N + (C.Direction == kDirectionForward ? K : -K);
        TBuffer* U = Get(M);
        ASSERT_TRUE(U && HoldsUnit(U, M)) << M;
        U->Unpin();
      }
    }
    EXPECT_EQ(File->SystemReads, 3u);
    EXPECT_EQ(File->BytesRead, 3 * uint64_t(C.Run) * kUnit);
    TearDown();
    File.reset();
  }
}

TEST_F(BufferedFileTest, UnitAskedForSurvivesWhenOnlyItIsReusable) {
  Make(20, 4);
  Table.Transaction = true;
  for (int32_t N : {1, 2, 3}) {
    TBuffer* B = Get(N);
    MakeDirty(B, uint8_t(N));
    B->Unpin();
  }
  File->ReadAhead = 4;
  TBuffer* B = Get(10, kDirectionForward, true);
  ASSERT_TRUE(B);
  EXPECT_TRUE(HoldsUnit(B, 10));
  EXPECT_EQ(File->SystemWrites, 0u);
}

// A scan that changes every unit it reads inside a transaction, as a scanning UPDATE does,
// with read-ahead as long as the cache or longer: each unit comes from disk once, however
// large the transaction grows. A run taking more than the room the changed units leave
// pushed out its own units before they were read, and every later unit was read again with
// a run of its own.
TEST_F(BufferedFileTest, ChangingScanInATransactionReadsEachUnitOnce) {
  for (const int32_t ReadAhead : {32, 4096}) {
    for (const int32_t Units : {2000, 8000}) {
      SCOPED_TRACE(std::to_string(Units) + " units, read-ahead " + std::to_string(ReadAhead));
      Make(Units, 64);
      Table.Transaction = true;
      File->ReadAhead = ReadAhead;
      for (int32_t N = 1; N <= Units; ++N) {
        TBuffer* B = Get(N, kDirectionForward, true);
        ASSERT_TRUE(B && HoldsUnit(B, N));
        MakeDirty(B, uint8_t(N));
        B->Unpin();
      }
      EXPECT_EQ(File->BytesRead, uint64_t(Units) * kUnit) << "every unit read once";
      EXPECT_LE(File->SystemReads, uint32_t(Units / 4)) << "in runs, not one by one";
      EXPECT_EQ(File->SystemWrites, 0u);
      Table.Transaction = false;
      ASSERT_TRUE(File->FlushBuffers(false));
      for (int32_t N : {1, Units / 2, Units})
        EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, uint8_t(N)));
      TearDown();
      File.reset();
    }
  }
}

// A run of read-ahead never takes the buffer of a unit it loaded itself: with two clean units
// to reuse beside changed ones, a run of eight reads two ahead, and both are there when read.
TEST_F(BufferedFileTest, ReadAheadNeverPushesOutItsOwnUnits) {
  Make(40, 8);
  Table.Transaction = true;
  for (int32_t N = 1; N <= 8; ++N) {
    TBuffer* B = Get(N);
    if (N <= 6) MakeDirty(B, uint8_t(N));
    B->Unpin();
  }
  File->ReadAhead = 8;
  const uint32_t Reads = File->SystemReads;
  for (int32_t N = 20; N <= 21; ++N) {
    TBuffer* B = Get(N, kDirectionForward, true);
    ASSERT_TRUE(B && HoldsUnit(B, N));
    B->Unpin();
  }
  EXPECT_EQ(File->SystemReads, Reads + 1) << "unit 21 came with unit 20";
  EXPECT_EQ(File->Capacity(), 8) << "nothing grew the cache for a guess";
}

// A file a little larger than the cache, read in order once its last units are cached (a
// result read back after it was written): the units ahead of the reader are the oldest, so a
// run over them would push them out from its second unit on. Each unit is still read about once.
TEST_F(BufferedFileTest, AnOrderedReadOfAFileLargerThanTheCacheReadsEachUnitAboutOnce) {
  constexpr int32_t Units = 80, Cache = 64;
  for (const int Direction : {kDirectionForward, kDirectionBackward}) {
    SCOPED_TRACE(Direction == kDirectionForward ? "forward" : "backward");
    Make(Units, Cache);
    const bool Forward = Direction == kDirectionForward;
    auto At = [&](int32_t I) { return Forward ? I : Units + 1 - I; };  // the I-th unit read
    for (int32_t I = Units - Cache + 1; I <= Units; ++I) Get(At(I))->Unpin();
    File->ReadAhead = 32;
    const uint64_t Before = File->BytesRead;
    for (int32_t I = 1; I <= Units; ++I) {
      TBuffer* B = Get(At(I), Direction, true);
      ASSERT_TRUE(B && HoldsUnit(B, At(I)));
      B->Unpin();
    }
    EXPECT_LE(File->BytesRead - Before, 2 * uint64_t(Units) * kUnit);
    TearDown();
    File.reset();
  }
}

TEST_F(BufferedFileTest, ReadAheadLeavesAChangedUnitAsItIs) {
  Make(10, 8);
  TBuffer* B = Get(3);
  MakeDirty(B, 0x5A);
  B->Unpin();
  File->ReadAhead = 4;
  Get(1, kDirectionForward, true)->Unpin();
  EXPECT_EQ(File->SystemReads, 2u) << "unit 3 alone, then units 1-4";
  TBuffer* Back = Get(3);
  EXPECT_EQ(Back, B);
  EXPECT_TRUE(Back->IsDirty());
  EXPECT_EQ(Back->Data()[0], 0x5A);
  EXPECT_EQ(File->SystemReads, 2u);
  Back->Unpin();
}

TEST_F(BufferedFileTest, InsideATransactionTheCacheGrows) {
  Make(20, 4);
  Table.Transaction = true;
  for (int32_t N = 1; N <= 4; ++N) {
    TBuffer* B = Get(N);
    MakeDirty(B, uint8_t(N));
    B->Unpin();
  }
  EXPECT_EQ(File->Capacity(), 4);
  Get(9)->Unpin();
  EXPECT_EQ(File->Capacity(), 8) << "grown by the growth step";
  EXPECT_EQ(File->CachedCount(), 5);
  EXPECT_EQ(File->SystemWrites, 0u);
  EXPECT_EQ(Table.Written, 0);
}

TEST_F(BufferedFileTest, OutsideATransactionDirtyUnitsAreWrittenInRuns) {
  Make(20, 4);
  for (int32_t N : {1, 2, 3, 5}) {
    TBuffer* B = Get(N);
    MakeDirty(B, uint8_t(0x10 + N));
    B->Unpin();
  }
  TBuffer* B = Get(9);
  EXPECT_TRUE(HoldsUnit(B, 9));
  EXPECT_EQ(File->SystemWrites, 2u) << "units 1-3 and 5";
  EXPECT_EQ(Table.Written, 2);
  EXPECT_EQ(File->Capacity(), 4);
  EXPECT_EQ(File->CachedCount(), 4);
  EXPECT_EQ(File->RecencyOrder(), (std::vector<int32_t>{9, 5, 3, 2})) << "unit 1 was reused";
  for (int32_t N : {1, 2, 3, 5}) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, 0x10 + N));
  EXPECT_EQ(OnDisk(4)[0], Pattern(4, 0));
}

// A long append past a full cache: never a read, one request per unit, and outside a
// transaction at most one write per cache's worth of units, however long the file grows.
TEST_F(BufferedFileTest, AppendingPastAFullCacheCostsTheSamePerUnit) {
  for (const bool InTransaction : {false, true}) {
    for (const int32_t Units : {64, 1024}) {
      Make(0, 8, true);
      Table.Transaction = InTransaction;
      for (int32_t N = 1; N <= Units; ++N) {
        TBuffer* B = File->AppendFreshUnit();
        ASSERT_NE(B, nullptr) << N;
        ASSERT_EQ(B->BufferNo(), N);
        ASSERT_EQ(std::count(B->Data(), B->Data() + kUnit, 0), kUnit) << N;
        std::memset(B->Data(), uint8_t(N), kUnit);
        B->MarkDirty();
        B->Unpin();
      }
      EXPECT_EQ(File->SystemReads, 0u);
      EXPECT_EQ(File->BufferRequests, uint32_t(Units));
      if (InTransaction) {
        EXPECT_EQ(File->SystemWrites, 0u) << "the cache grows instead";
        EXPECT_EQ(File->CachedCount(), Units);
      } else {
        EXPECT_LE(File->SystemWrites, uint32_t(Units / 8)) << "a full cache's worth a write";
        EXPECT_EQ(File->Capacity(), 8);
      }
      Table.Transaction = false;
      EXPECT_TRUE(File->FlushBuffers(false));
      for (const int32_t N : {1, Units / 2, Units})
        EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, uint8_t(N))) << N;
      File->CloseFile();
      File->DeleteFile();
      File.reset();
    }
  }
}

// Numbers far apart and close together, across the lookup's blocks: a reused buffer is found
// under its new number only, and a flush writes every changed unit, in either ordering.
TEST_F(BufferedFileTest, UnitsAreFoundByNumberAfterReuseAndFlushedWhereverTheyLie) {
  Make(1000, 4);
  for (int Round = 0; Round < 2; ++Round)
    for (int32_t N : {1, 63, 64, 65, 128, 500, 999, 1000, 2}) {
      TBuffer* B = Get(N);
      EXPECT_TRUE(HoldsUnit(B, N)) << N;
      B->Unpin();
    }
  EXPECT_EQ(File->CachedCount(), 4);
  const std::vector<std::vector<int32_t>> Sets = {{3, 700, 999}, {10, 11, 12, 14, 15, 16, 13}};
  for (const auto& Set : Sets) {
    Table.Transaction = true;
    for (int32_t N : Set) {
      TBuffer* B = Get(N);
      MakeDirty(B, uint8_t(N));
      B->Unpin();
    }
    Table.Transaction = false;
    EXPECT_TRUE(File->FlushBuffers(false));
    for (int32_t N : Set) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, uint8_t(N))) << N;
  }
  File->TrimBuffers();
  for (int32_t N : {700, 5, 999}) {
    TBuffer* B = Get(N);
    EXPECT_EQ(B->BufferNo(), N);
    EXPECT_EQ(B->Data()[0], N == 5 ? Pattern(5, 0) : uint8_t(N));
    B->Unpin();
  }
}

// On disk, with the units kept as spans: a flush may write unchanged units between changed ones.
class TDiskFile : public TTestFile {
 public:
  TDiskFile(TStubTable* Table, const std::string& Name) : TTestFile(Table, Name, 4, false) {}
  uint64_t SpanCacheLimit() override { return 1u << 20; }
  uint64_t OwnSpanBytes() override { return Own; }
  uint64_t Own = 0;
};

TEST(BufferedFileOnDiskTest, ScatteredChangesGoOutInOneWriteAndTheSpansStayTrue) {
  testing_files::TTempFolder Folder;
  TStubTable Table;
  TDiskFile File(&Table, Folder / "spans.dat");
  File.CreateFile();
  WritePatternUnits(File, 200);
  Table.Strict = false;
  Table.Transaction = true;
  // A fresh file reads single units at first; enough scattered reads make it keep spans.
  for (int32_t N = 150; N < 190; ++N) {
    TBuffer* B = nullptr;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, B, kDirectionNone, false, N));
    B->Unpin();
  }
  ASSERT_EQ(File.SpanBytes(), 200 * kUnit);
  // Gaps of up to 4 KB of kept units are filled; unit 190 lies past a larger gap.
  for (int32_t N : {3, 5, 40, 41, 100, 190}) FillUnit(File, N, uint8_t(N));
  Table.Transaction = false;
  const uint32_t Before = File.SystemWrites;
  ASSERT_TRUE(File.FlushBuffers(false));
  EXPECT_EQ(File.SystemWrites - Before, 2u) << "units 3-100, then 190";
  const uint64_t Kept = File.SpanBytes();
  EXPECT_EQ(Kept, 200 * kUnit) << "the writes patched the spans instead of dropping them";
  for (int32_t N = 1; N <= 200; ++N) {
    std::vector<uint8_t> Disk(kUnit);
    File.ReadAt(kHeader + uint64_t(N - 1) * kUnit, Disk.data(), kUnit);
    const bool Changed = N == 3 || N == 5 || N == 40 || N == 41 || N == 100 || N == 190;
    for (uint32_t I = 0; I < kUnit; ++I)
      ASSERT_EQ(Disk[I], Changed ? uint8_t(N) : Pattern(N, I)) << "unit " << N;
    // What a reader takes from the spans is what the disk holds.
    std::vector<uint8_t> Spans(kUnit);
    File.ReadAsOnDisk(kHeader + uint64_t(N - 1) * kUnit, Spans.data(), kUnit);
    ASSERT_EQ(Spans, Disk) << "unit " << N;
  }
  File.CloseFile();
}

// A file that keeps no spans (a cache raised to hold the table, or a table past the spans'
// limit) joins scattered changes all the same: the unchanged units between them come from one
// read of the disk, so the flush and the journal's images cost a few runs, not one per unit.
TEST(BufferedFileOnDiskTest, ScatteredChangesWithoutSpansGoOutInRunsReadFromDisk) {
  using TRuns = std::vector<std::pair<uint64_t, uint64_t>>;
  auto At = [](int64_t N) { return kHeader + uint64_t(N - 1) * kUnit; };
  testing_files::TTempFolder Folder;
  TStubTable Table;
  TTestFile File(&Table, Folder / "plain.dat", 1024, false);
  File.CreateFile();
  WritePatternUnits(File, 200);
  Table.Transaction = true;
  // Units read in full first, as a scan with a large cache leaves them: cached, clean, no spans.
  for (int32_t N = 1; N <= 200; ++N) {
    TBuffer* B = nullptr;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, B, kDirectionForward, true, N));
    B->Unpin();
  }
  ASSERT_EQ(File.SpanBytes(), 0u);
  const std::vector<int32_t> Changed = {3, 5, 40, 41, 100, 190, 201};
  for (int32_t N : Changed) {
    TBuffer* B = nullptr;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, B, kDirectionNone, false, N));
    std::vector<uint8_t> Same(kUnit, uint8_t(N));
    B->SetData(Same.data());
    B->Unpin();
  }
  // Unit 190 lies past a gap of more than 4 KB; 201 is appended, right after the disk's end.
  EXPECT_EQ(File.DirtyRuns(File.GetSize()), (TRuns{{At(3), 98 * kUnit}, {At(190), kUnit}}))
      << "the images the journal keeps, of the units on disk";
  Table.Transaction = false;
  const uint32_t Before = File.SystemWrites;
  ASSERT_TRUE(File.FlushBuffers(false));
  EXPECT_EQ(File.SystemWrites - Before, 2u) << "units 3-100, then 190-201";
  ASSERT_EQ(File.GetSize(), At(202));
  for (int32_t N = 1; N <= 201; ++N) {
    std::vector<uint8_t> Disk(kUnit);
    File.ReadAt(At(N), Disk.data(), kUnit);
    const bool Mine = std::find(Changed.begin(), Changed.end(), N) != Changed.end();
    for (uint32_t I = 0; I < kUnit; ++I)
      ASSERT_EQ(Disk[I], Mine ? uint8_t(N) : Pattern(N, I)) << "unit " << N;
  }
  File.CloseFile();
}

// A table whose transactions spill into Folder past Threshold bytes of cache.
struct TSpillingTable : TStubTable {
  explicit TSpillingTable(std::string Where) : Folder(std::move(Where)) {}
  std::string Folder;
  uint64_t Threshold = 0;
  uint64_t SpillThreshold(TBufferedFile&) override { return Threshold; }
  std::string SpillFolder() override { return Folder; }
};

// A transaction past the spill threshold holds its changes partly in the spill file and partly
// in the cache, interleaved by number: the journal is handed the runs of both in one unit order,
// up to the limit, and the flush writes every change once, its latest bytes.
TEST(BufferedFileOnDiskTest, SpilledAndCachedChangesComeOutInOneUnitOrder) {
  using TRuns = std::vector<std::pair<uint64_t, uint64_t>>;
  auto At = [](int64_t N) { return kHeader + uint64_t(N - 1) * kUnit; };
  testing_files::TTempFolder Folder;
  TSpillingTable Table(Folder.Path().string());
  TTestFile File(&Table, Folder / "spill.dat", 4, false);
  File.CreateFile();
  WritePatternUnits(File, 1000);
  Table.Transaction = true;
  // Room for the cache's four units: each change past the fourth spills the oldest, so that 200
  // to 800 and 100 go and 300 to 900 stay; 200 changed again comes back from the spill file.
  FillUnit(File, 200, 200);
  Table.Threshold = 4 * File.CacheMemory();
  for (int32_t N : {400, 600, 800, 100, 300, 500, 700, 900}) FillUnit(File, N, uint8_t(N));
  FillUnit(File, 200, 0x5A);
  ASSERT_GT(File.SpilledCount(), 0);
  ASSERT_TRUE(File.HasDirtyUnits());
  // More than 4 KB apart, no two runs join.
  TRuns All;
  for (int32_t N = 100; N <= 900; N += 100) All.emplace_back(At(N), kUnit);
  EXPECT_EQ(File.DirtyRuns(File.GetSize()), All);
  EXPECT_EQ(File.DirtyRuns(At(600)), TRuns(All.begin(), All.begin() + 5));
  Table.Transaction = false;
  ASSERT_TRUE(File.FlushBuffers(false));
  EXPECT_FALSE(File.HasDirtyUnits());
  EXPECT_EQ(File.SpilledCount(), 0);
  for (int32_t N = 1; N <= 1000; ++N) {
    std::vector<uint8_t> Disk(kUnit);
    File.ReadAt(At(N), Disk.data(), kUnit);
    const bool Mine = N % 100 == 0 && N < 1000;
    const uint8_t Fill = N == 200 ? 0x5A : uint8_t(N);
    for (uint32_t I = 0; I < kUnit; ++I)
      ASSERT_EQ(Disk[I], Mine ? Fill : Pattern(N, I)) << "unit " << N;
  }
  File.CloseFile();
}

// A transaction far past the spill threshold spills a quarter of the cache at a time: the
// search for a reusable unit that finds none, which comes before each spill, walks the whole
// cache, and spills of a fixed megabyte made a large transaction pay that walk once per
// megabyte it changed. Every change still comes out once, its own bytes.
TEST(BufferedFileOnDiskTest, ALargeTransactionSpillsAQuarterOfTheCacheAtATime) {
  testing_files::TTempFolder Folder;
  TSpillingTable Table(Folder.Path().string());
  constexpr int32_t Units = 400000, Held = 160000;
  TTestFile File(&Table, Folder / "large.dat", 4, false);
  File.CreateFile();
  WritePatternUnits(File, Units);
  Table.Transaction = true;
  FillUnit(File, 1, 1);
  ASSERT_EQ(File.CachedCount(), 1);
  Table.Threshold = Held * File.CacheMemory();
  int Spills = 0;
  int32_t Spilled = 0;
  for (int32_t N = 2; N <= Units; ++N) {
    FillUnit(File, N, uint8_t(N));
    if (File.SpilledCount() != Spilled) {
      ++Spills;
      Spilled = File.SpilledCount();
    }
  }
  // The changes past the threshold, a quarter of the cache each time (a megabyte is 16,384 of
  // these units: fifteen spills).
  EXPECT_GT(Spills, 0);
  EXPECT_LE(Spills, (Units - Held) / (Held / 4) + 2);
  Table.Transaction = false;
  ASSERT_TRUE(File.FlushBuffers(false));
  EXPECT_EQ(File.SpilledCount(), 0);
  std::vector<uint8_t> Disk(uint64_t(Units) * kUnit);
  File.ReadAt(kHeader, Disk.data(), uint32_t(Disk.size()));
  for (int32_t N = 1; N <= Units; ++N)
    for (uint32_t I = 0; I < kUnit; ++I)
      ASSERT_EQ(Disk[uint64_t(N - 1) * kUnit + I], uint8_t(N)) << "unit " << N;
  File.CloseFile();
}

// Kept units read a run at a time come, are counted and take the periodic read lock exactly as
// read one by one; a run ends at a cached unit, a unit past the file and the lock's turn.
TEST(BufferedFileOnDiskTest, RunsOfKeptUnitsReadAsSingleReadsDo) {
  testing_files::TTempFolder Folder;
  struct TSide {
    TStubTable Table;
    std::unique_ptr<TDiskFile> File;
  };
  auto Open = [&](TSide& S, const std::string& Name) {
    S.File = std::make_unique<TDiskFile>(&S.Table, Folder / Name);
    TDiskFile& F = *S.File;
    F.CreateFile();
    std::vector<uint8_t> Bytes(kHeader + 200 * kUnit);
    for (int32_t N = 1; N <= 200; ++N)
      for (uint32_t I = 0; I < kUnit; ++I) Bytes[kHeader + (N - 1) * kUnit + I] = Pattern(N, I);
    F.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
    F.Last = 200;
    F.ResetBuffers();
    S.Table.Strict = false;
    for (int32_t N = 150; N < 190; ++N) {
      TBuffer* B = nullptr;
      ASSERT_TRUE(F.GetBuffer(nullptr, 0, B, kDirectionNone, false, N));
      B->Unpin();
    }
    ASSERT_EQ(F.SpanBytes(), 200 * kUnit);
  };
  TSide One, Run;
  Open(One, "one.dat");
  Open(Run, "run.dat");
  // Units 186-189 are the cached ones (a cache of four); 0 and 201 lie outside the file.
  std::vector<uint32_t> Units;
  for (uint32_t N = 1; N <= 200; N += 3) Units.push_back(N);
  for (const uint32_t N : {188u, 7u, 0u, 9u, 201u, 11u, 186u, 186u, 13u}) Units.push_back(N);
  for (uint32_t N = 200; N >= 100; N -= 2) Units.push_back(N);
  // What a reader takes of each unit: its bytes when kept, else nothing (it reads it buffered).
  std::vector<std::vector<uint8_t>> Single, Runs;
  for (const uint32_t N : Units) {
    bool Sound = true;
    const uint8_t* Bytes = One.File->KeptUnitForRead(nullptr, int32_t(N), Sound);
    EXPECT_FALSE(Sound);
    Single.push_back(Bytes ? std::vector<uint8_t>(Bytes, Bytes + kUnit) : std::vector<uint8_t>{});
  }
  const uint8_t* Bytes[16];
  bool Sound[16];
  for (std::size_t I = 0; I < Units.size();) {
    const auto Asked = uint32_t(std::min<std::size_t>(16, Units.size() - I));
    const uint32_t Got = Run.File->KeptUnitsForRead(Units.data() + I, Asked, Bytes, Sound);
    ASSERT_LE(Got, Asked);
    for (uint32_t J = 0; J < Got; ++J) {
      EXPECT_FALSE(Sound[J]);
      Runs.emplace_back(Bytes[J], Bytes[J] + kUnit);
      Run.File->NoteKeptUnitsRead(1);
    }
    I += Got;
    if (Got == Asked) continue;
    bool Ignored = false;
    const uint8_t* Alone = Run.File->KeptUnitForRead(nullptr, int32_t(Units[I]), Ignored);
    Runs.push_back(Alone ? std::vector<uint8_t>(Alone, Alone + kUnit) : std::vector<uint8_t>{});
    ++I;
  }
  ASSERT_EQ(Runs.size(), Single.size());
  for (std::size_t I = 0; I < Units.size(); ++I) {
    const uint32_t N = Units[I];
    const bool Kept = N >= 1 && N <= 200 && (N < 186 || N > 189);
    EXPECT_EQ(Runs[I], Single[I]) << "unit " << N;
    ASSERT_EQ(Single[I].empty(), !Kept) << "unit " << N;
    for (uint32_t B = 0; B < Single[I].size(); ++B) ASSERT_EQ(Single[I][B], Pattern(N, B));
  }
  EXPECT_GT(One.Table.ReadLocks, 1);
  EXPECT_EQ(Run.Table.ReadLocks, One.Table.ReadLocks);
  EXPECT_EQ(Run.File->BufferRequests, One.File->BufferRequests);
  // Nothing to take from a run of none, or from a file that keeps no spans.
  EXPECT_EQ(Run.File->KeptUnitsForRead(Units.data(), 0, Bytes, Sound), 0u);
  One.File->CloseFile();
  Run.File->CloseFile();
}

// The process's span budget set for a test, and set back.
class TSpanLimit {
 public:
  explicit TSpanLimit(uint64_t Limit) : FOld(TSpanBudget::Process().Limit()) {
    TSpanBudget::Process().SetLimit(Limit);
  }
  ~TSpanLimit() { TSpanBudget::Process().SetLimit(FOld); }

 private:
  uint64_t FOld;
};

// Reads units 1 to Last in order through a cache of four, each checked against its pattern.
void ScanUnits(TBufferedFile& File, int32_t Last) {
  for (int32_t N = 1; N <= Last; ++N) {
    TBuffer* B = nullptr;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, B, kDirectionForward, true, N));
    const bool Holds =
        B->Data()[0] == Pattern(N, 0) && B->Data()[kUnit - 1] == Pattern(N, kUnit - 1);
    B->Unpin();
    ASSERT_TRUE(Holds) << "unit " << N;
  }
}

// Files share one budget: what all of them keep stays within it; a file meeting a full budget
// keeps the part it has, and the least recently used file is asked to let go, which it does at
// its next use, leaving the room to the file still in use.
TEST(BufferedFileOnDiskTest, TheBudgetBoundsWhatAllFilesKeep) {
  testing_files::TTempFolder Folder;
  const uint64_t Before = TSpanBudget::Process().Kept();
  const uint64_t Span = 64 * 1024, FileBytes = 4 * Span;
  const TSpanLimit Limit(Before + 10 * Span);
  const int32_t Units = int32_t(FileBytes / kUnit);
  struct TSide {
    TStubTable Table;
    std::unique_ptr<TDiskFile> File;
  };
  TSide Sides[3];
  for (int I = 0; I < 3; ++I) {
    Sides[I].Table.Strict = false;
    Sides[I].File =
        std::make_unique<TDiskFile>(&Sides[I].Table, Folder / ("f" + std::to_string(I)));
    Sides[I].File->CreateFile();
    WritePatternUnits(*Sides[I].File, Units);
  }
  TDiskFile &A = *Sides[0].File, &B = *Sides[1].File, &C = *Sides[2].File;
  auto Kept = [&] { return TSpanBudget::Process().Kept() - Before; };
  ScanUnits(A, Units);
  ScanUnits(B, Units);
  EXPECT_EQ(Kept(), 2 * FileBytes);
  ScanUnits(C, Units);
  EXPECT_EQ(C.SpanBytes(), 2 * Span) << "the part that fitted";
  EXPECT_EQ(Kept(), 10 * Span);
  EXPECT_EQ(A.SpanBytes(), FileBytes) << "another file's spans are never dropped for it";
  // C scanned again reads only what it could not keep.
  uint32_t Reads = C.SystemReads;
  ScanUnits(C, Units);
  EXPECT_GT(C.SystemReads, Reads);
  EXPECT_LE(C.SystemReads - Reads, uint32_t(2 * Span / kUnit));
  // A, the least recently used, gives its spans back when next used; C takes the room.
  ScanUnits(A, 1);
  EXPECT_EQ(A.SpanBytes(), Span) << "only the span read anew";
  ScanUnits(C, Units);
  EXPECT_EQ(C.SpanBytes(), FileBytes);
  EXPECT_LE(Kept(), 10 * Span);
  Reads = C.SystemReads;
  ScanUnits(C, Units);
  EXPECT_EQ(C.SystemReads, Reads);
  EXPECT_EQ(Kept(), A.SpanBytes() + B.SpanBytes() + C.SpanBytes());
  // A file small enough to keep its own spans is never refused, though they count, and is never
  // asked to give them back: B, left idle, keeps them while C and A take turns.
  B.Own = FileBytes;
  ScanUnits(B, Units);
  EXPECT_EQ(B.SpanBytes(), FileBytes);
  ScanUnits(A, Units);
  ScanUnits(C, Units);
  ScanUnits(A, Units);
  ScanUnits(B, 1);
  EXPECT_EQ(B.SpanBytes(), FileBytes);
  EXPECT_EQ(Kept(), A.SpanBytes() + B.SpanBytes() + C.SpanBytes());
  for (TSide& S : Sides) S.File.reset();
  EXPECT_EQ(Kept(), 0u) << "closed files give back what they kept";
}

TEST_F(BufferedFileTest, ReusableUnitIsFoundBehindAnyNumberOfChangedOnes) {
  Make(40, 8);
  Table.Transaction = true;
  // The changed units sink to the old end; the search for a free buffer steps over them.
  for (int32_t N = 1; N <= 8; ++N) {
    TBuffer* B = Get(N);
    if (N <= 6) MakeDirty(B, uint8_t(N));
    B->Unpin();
  }
  for (int32_t N = 9; N <= 30; ++N) {
    TBuffer* B = Get(N);
    EXPECT_TRUE(HoldsUnit(B, N));
    B->Unpin();
  }
  EXPECT_EQ(File->Capacity(), 8) << "the two clean buffers took every load";
  for (int32_t N = 1; N <= 6; ++N) {
    TBuffer* B = Get(N);
    EXPECT_EQ(B->Data()[0], uint8_t(N)) << "changed units stay";
    B->Unpin();
  }
  // A changed unit used again moves up; the ones behind it are still skipped correctly.
  Table.Transaction = false;
  ASSERT_TRUE(File->FlushBuffers(false));
  for (int32_t N = 1; N <= 6; ++N) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, uint8_t(N)));
}

// Changed units are kept by number: a unit marked changed and clean again whose buffer goes to
// another number, changes made in any order across the set's words, and units numbered past the
// block index all come out in unit order, each under its own number.
TEST_F(BufferedFileTest, ChangedUnitsComeOutInUnitOrderUnderTheirOwnNumbers) {
  using TRuns = std::vector<std::pair<uint64_t, uint64_t>>;
  auto At = [](int64_t N) { return kHeader + uint64_t(N - 1) * kUnit; };
  Make(300, 4);
  TBuffer* B = Get(5);
  B->MarkDirty();
  B->MarkClean();
  B->Unpin();
  for (int32_t N : {6, 7, 8}) Get(N)->Unpin();
  TBuffer* Reused = Get(200);
  ASSERT_EQ(Reused, B) << "the least recently used buffer";
  MakeDirty(Reused, 0x20);
  Reused->Unpin();
  EXPECT_EQ(File->DirtyRuns(1u << 30), (TRuns{{At(200), kUnit}}));
  EXPECT_TRUE(File->FlushBuffers(false));
  EXPECT_EQ(OnDisk(200), std::vector<uint8_t>(kUnit, 0x20));
  EXPECT_EQ(OnDisk(5)[0], Pattern(5, 0));

  Table.Transaction = true;
  const std::vector<int32_t> Order = {130, 2, 64, 63, 299, 1, 65, 128};
  for (int32_t N : Order) {
    TBuffer* U = Get(N);
    MakeDirty(U, uint8_t(N));
    U->Unpin();
  }
  Table.Transaction = false;
  EXPECT_EQ(File->DirtyRuns(At(299)),
            (TRuns{{At(1), 2 * kUnit}, {At(63), 3 * kUnit}, {At(128), kUnit}, {At(130), kUnit}}))
      << "unit 299 lies past the limit";
  const uint32_t Writes = File->SystemWrites;
  EXPECT_TRUE(File->FlushBuffers(false));
  EXPECT_EQ(File->SystemWrites - Writes, 5u);
  for (int32_t N : Order) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, uint8_t(N))) << N;
  EXPECT_FALSE(File->HasDirtyUnits());

  constexpr int32_t kFar = int32_t(1) << 26;
  File->Last = kFar - 1;
  File->MaxUnits = kFar + 2;
  Table.Transaction = true;
  for (int32_t N : {kFar, kFar + 1, 3}) {
    TBuffer* U = Get(N);
    MakeDirty(U, 0x33);
    U->Unpin();
  }
  EXPECT_EQ(File->DirtyRuns(UINT64_MAX), (TRuns{{At(3), kUnit}, {At(kFar), 2 * kUnit}}));
  File->ClearBuffers();
  Table.Transaction = false;
  EXPECT_FALSE(File->HasDirtyUnits());
  EXPECT_TRUE(File->DirtyRuns(UINT64_MAX).empty());
}

TEST_F(BufferedFileTest, TableFlushOfAPinnedDirtyUnitIsCorruption) {
  Make(5, 8);
  TBuffer* B = Get(2);
  MakeDirty(B, 1);
  EXPECT_FALSE(File->FlushBuffers(true)) << "a flush for reuse passes it by";
  EXPECT_EQ(ErrorCodeOf([&] { File->FlushBuffers(false); }), kCorrupt);
  B->Unpin();
  EXPECT_TRUE(File->FlushBuffers(false));
  EXPECT_FALSE(File->FlushBuffers(false));
}

TEST_F(BufferedFileTest, AFailedWriteKeepsTheChanges) {
  Make(5, 8);
  TBuffer* B = Get(3);
  MakeDirty(B, 0x77);
  B->Unpin();
  File->FailWrites = true;
  EXPECT_EQ(ErrorCodeOf([&] { File->FlushBuffers(false); }), PELDAN_WRITEERR);
  EXPECT_TRUE(B->IsDirty());
  File->FailWrites = false;
  EXPECT_TRUE(File->FlushBuffers(false));
  EXPECT_EQ(OnDisk(3), std::vector<uint8_t>(kUnit, 0x77));
}

TEST_F(BufferedFileTest, AUnitFailingToPackLeavesItsRunDirty) {
  Make(5, 8);
  for (int32_t N : {1, 2, 3}) {
    TBuffer* B = Get(N);
    MakeDirty(B, uint8_t(0x30 + N));
    B->Unpin();
  }
  TPickyBuffer::SaveFails = 3;
  EXPECT_EQ(ErrorCodeOf([&] { File->FlushBuffers(false); }), PELDAN_INDEXCORRUPT);
  TPickyBuffer::SaveFails = 0;
  EXPECT_TRUE(File->FlushBuffers(false));
  for (int32_t N : {1, 2, 3}) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, 0x30 + N)) << N;
}

// Flushes visit only the units marked changed: whatever became of a unit since it was marked
// (written, changed again, reused for another number, trimmed, dropped while pinned, thrown away
// by a rollback), the flush writes exactly the changes that stand.
TEST_F(BufferedFileTest, FlushWritesExactlyTheChangesThatStand) {
  Make(50, 4);
  auto Change = [&](int32_t N, uint8_t Fill) {
    TBuffer* B = Get(N);
    MakeDirty(B, Fill);
    B->MarkDirty();  // marked twice: listed once
    B->Unpin();
  };
  auto Writes = [&] {
    const uint32_t Before = File->SystemWrites;
    File->FlushBuffers(false);
    return File->SystemWrites - Before;
  };
  // Written once, then changed again after the write: written again.
  Change(3, 0x31);
  EXPECT_TRUE(File->HasDirtyUnits());
  EXPECT_EQ(File->DirtyRuns(1u << 20).size(), 1u);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_FALSE(File->HasDirtyUnits());
  EXPECT_EQ(Writes(), 0u);
  Change(3, 0x32);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(OnDisk(3), std::vector<uint8_t>(kUnit, 0x32));
  // Its buffer reused for other units, changed there: each written under its own number.
  for (int32_t N = 10; N < 20; ++N) Change(N, uint8_t(N));
  for (int32_t N = 30; N < 40; ++N) {
    TBuffer* B = Get(N);
    EXPECT_TRUE(HoldsUnit(B, N));
    B->Unpin();
  }
  File->FlushBuffers(false);
  EXPECT_EQ(OnDisk(3), std::vector<uint8_t>(kUnit, 0x32));
  for (int32_t N = 10; N < 20; ++N) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, N)) << N;
  // Trimmed after the write, then changed anew inside a transaction that is rolled back.
  Table.Transaction = true;
  for (int32_t N = 20; N < 30; ++N) Change(N, 0xEE);
  THeldBuffer<TBuffer> Held(Get(25));
  File->ClearBuffers();  // how a rollback leaves the cache
  Table.Transaction = false;
  Held->MarkDirty();  // a holder's late change to a unit no longer cached
  EXPECT_FALSE(File->HasDirtyUnits());
  EXPECT_EQ(Writes(), 0u);
  for (int32_t N = 20; N < 30; ++N) EXPECT_EQ(OnDisk(N)[1], Pattern(N, 1)) << N;
  Held.Reset();
  File->TrimBuffers();
  Change(40, 0x40);
  File->TrimBuffers();  // a changed unit stays
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(OnDisk(40), std::vector<uint8_t>(kUnit, 0x40));
}

// A cleared cache lets go of its changed units, held ones among them, in its own buffers and
// in pooled ones, and near and far numbers: none is written or listed again, and the same
// numbers changed afresh are written as any.
TEST_F(BufferedFileTest, ClearingTheCacheUnlistsEveryChangedUnit) {
  constexpr int32_t kFar = int32_t(1) << 26;
  for (const bool Pooled : {false, true}) {
    SCOPED_TRACE(Pooled ? "pooled" : "own buffers");
    Make(200, 1000, Pooled);
    File->Last = kFar - 1;
    File->MaxUnits = kFar + 2;
    Table.Transaction = true;
    for (int32_t N : {1, 2, 64, 65, 150, kFar}) {
      TBuffer* U = Get(N);
      MakeDirty(U, 0xEE);
      U->Unpin();
    }
    THeldBuffer<TBuffer> Held(Get(65));
    File->ClearBuffers();
    Table.Transaction = false;
    Held->MarkDirty();
    EXPECT_FALSE(File->HasDirtyUnits());
    EXPECT_FALSE(File->FlushBuffers(false));
    Held.Reset();
    EXPECT_EQ(File->OrphanCount(), 0);
    for (int32_t N : {2, 65}) {
      TBuffer* U = Get(N);
      MakeDirty(U, uint8_t(N));
      U->Unpin();
    }
    EXPECT_TRUE(File->FlushBuffers(false));
    EXPECT_FALSE(File->HasDirtyUnits());
    for (int32_t N : {2, 65}) EXPECT_EQ(OnDisk(N), std::vector<uint8_t>(kUnit, uint8_t(N))) << N;
    for (int32_t N : {1, 64, 150}) EXPECT_EQ(OnDisk(N)[1], Pattern(N, 1)) << N;
    TearDown();
    File.reset();
  }
}

TEST_F(BufferedFileTest, ClearingTheCacheKeepsPinnedUnitsForTheirHolders) {
  Make(5, 8);
  THeldBuffer<TBuffer> Held(Get(2));
  TBuffer* Dropped = Get(3);
  Dropped->Unpin();
  File->ClearBuffers();
  EXPECT_EQ(File->CachedCount(), 0);
  EXPECT_EQ(File->OrphanCount(), 1);
  EXPECT_TRUE(HoldsUnit(Held.Get(), 2)) << "still readable";
  TBuffer* Fresh = Get(2);
  EXPECT_NE(Fresh, Held.Get()) << "never handed out again";
  Fresh->Unpin();
  Held.Reset();
  EXPECT_EQ(File->OrphanCount(), 0) << "freed by its last unpin";
  // Pins nest: the orphan goes with the last one.
  TBuffer* B = Get(4);
  File->ClearBuffers();
  B->Pin();
  B->Unpin();
  EXPECT_EQ(File->OrphanCount(), 1);
  B->Unpin();
  EXPECT_EQ(File->OrphanCount(), 0);
}

TEST_F(BufferedFileTest, ChangedTableGivesNoBuffer) {
  Make(5, 8);
  Table.Strict = false;
  Table.Unchanged = false;
  TBuffer* B = reinterpret_cast<TBuffer*>(1);
  EXPECT_FALSE(File->GetBuffer(nullptr, 0, B, kDirectionNone, false, 2));
  EXPECT_EQ(B, nullptr);
  EXPECT_EQ(File->SystemReads, 0u);
  Table.Unchanged = true;
  EXPECT_TRUE(HoldsUnit(Get(2), 2));
  Get(2);
  EXPECT_EQ(Table.ReadLocks, 2) << "only uncached units take the read lock";
}

TEST_F(BufferedFileTest, UnitsPastTheEndOfTheFileAreCorrupt) {
  Make(5, 8);
  File->Last = 7;  // the header claims more units than the file holds
  EXPECT_EQ(ErrorCodeOf([&] { Get(6); }), kCorrupt);
  EXPECT_TRUE(HoldsUnit(Get(5), 5));
}

TEST_F(BufferedFileTest, TrimResetAndClear) {
  Make(20, 4);
  std::vector<TBuffer*> Held;
  for (int32_t N = 1; N <= 8; ++N) Held.push_back(Get(N));  // all pinned: the cache grows
  EXPECT_EQ(File->CachedCount(), 8);
  EXPECT_EQ(File->Capacity(), 8);
  MakeDirty(Held[5], 1);
  for (int32_t N : {6, 7, 8}) Held[N - 1]->Unpin();
  File->TrimBuffers();
  // Only clean unpinned units go, from the old end: 7 and 8; the dirty 6 stays.
  EXPECT_EQ(File->RecencyOrder(), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(File->Capacity(), 6);
  File->ResetBuffers();
  EXPECT_EQ(File->Capacity(), 4);
  EXPECT_EQ(File->CurrentFlushThreshold(), 2);
  EXPECT_EQ(File->BufferRequests, 0u);
  EXPECT_EQ(File->SystemReads, 0u);
  EXPECT_EQ(File->BytesRead, 8 * kUnit) << "the byte count stays";
  File->ClearBuffers();
  EXPECT_EQ(File->CachedCount(), 0);
  EXPECT_TRUE(File->RecencyOrder().empty());
}

TEST_F(BufferedFileTest, InitHeaderCutsAtTheFirstUnit) {
  Make(5, 8);
  File->InitHeader();
  EXPECT_EQ(File->GetSize(), kHeader);
  EXPECT_EQ(Table.Written, 1);
}

// Pooled slots are reused as units come and go: a unit pinned, changed or dropped while pinned
// must keep its slot and bytes through every reuse around it.
TEST_F(BufferedFileTest, PooledUnitsKeepTheirBytesWhilePinnedOrChanged) {
  for (const bool Transaction : {false, true}) {
    SCOPED_TRACE(Transaction ? "in a transaction" : "outside");
    Make(200, 4, true);
    Table.Transaction = Transaction;
    THeldBuffer<TBuffer> Pinned(Get(1));
    TBuffer* Changed = Get(2);
    MakeDirty(Changed, 0x22);
    Changed->Unpin();
    MakeDirty(Pinned.Get(), 0x11);
    for (int32_t N = 3; N <= 200; ++N) {
      TBuffer* B = Get(N);
      ASSERT_TRUE(HoldsUnit(B, N));
      B->Unpin();
    }
    EXPECT_EQ(File->PooledCount(), uint64_t(File->CachedCount()));
    EXPECT_EQ(Get(1), Pinned.Get()) << "still the cache's unit 1";
    Pinned->Unpin();
    EXPECT_EQ(Pinned->Data()[0], 0x11);
    if (Transaction) {
      EXPECT_EQ(Get(2), Changed) << "a changed unit is never reused inside a transaction";
      Changed->Unpin();
      EXPECT_EQ(Changed->Data()[kUnit - 1], 0x22);
      Table.Transaction = false;
    }
    Pinned.Reset();
    EXPECT_TRUE(File->FlushBuffers(false));
    EXPECT_EQ(OnDisk(1), std::vector<uint8_t>(kUnit, 0x11));
    EXPECT_EQ(OnDisk(2), std::vector<uint8_t>(kUnit, 0x22));

    // Dropped while pinned: its slot stays taken while new units fill the slabs around it.
    Pinned.Reset(Get(1));
    File->ClearBuffers();
    EXPECT_EQ(File->OrphanCount(), 1);
    for (int32_t N = 200; N >= 2; --N) Get(N)->Unpin();
    EXPECT_EQ(Pinned->Data()[kUnit - 1], 0x11);
    EXPECT_EQ(Pinned->BufferNo(), 1);
    Pinned.Reset();
    EXPECT_EQ(File->OrphanCount(), 0);
    EXPECT_EQ(File->PooledCount(), uint64_t(File->CachedCount()));
    File->ClearBuffers();
    EXPECT_EQ(File->PooledCount(), 0u);
    TearDown();
    File.reset();
  }
}

// A cache grown past the largest slab size takes its slots from mapped slabs: units there keep
// their bytes, flush like any other, and a unit pinned while the cache lets go of its slab keeps
// it until unpinned, as in a slab from the heap.
TEST_F(BufferedFileTest, LargeCachesKeepTheirUnitsInMappedSlabs) {
  // Changed inside a transaction, so that the cache holds every one of them.
  const int32_t Units = int32_t(4 * TUnitPool::kLargeSlab / (sizeof(TPickyBuffer) + kUnit));
  auto Fill = [](int32_t N) { return std::vector<uint8_t>(kUnit, uint8_t(N * 3 + 1)); };
  auto Holds = [&](const TBuffer* B, int32_t N) {
    return B->BufferNo() == N && std::vector<uint8_t>(B->Data(), B->Data() + kUnit) == Fill(N);
  };
  Make(Units, 4, true);
  Table.Transaction = true;
  for (int32_t N = 1; N <= Units; ++N) {
    TBuffer* B = Get(N);
    B->SetData(Fill(N).data());
    B->Unpin();
  }
  EXPECT_EQ(File->PooledCount(), uint64_t(Units));
  for (int32_t N = 1; N <= Units; ++N) {
    TBuffer* B = Get(N);
    ASSERT_TRUE(Holds(B, N)) << N;
    B->Unpin();
  }
  Table.Transaction = false;
  EXPECT_TRUE(File->FlushBuffers(false));
  for (const int32_t N : {1, Units / 2, Units}) EXPECT_EQ(OnDisk(N), Fill(N)) << N;

  THeldBuffer<TBuffer> Pinned(Get(Units));
  File->ClearBuffers();
  EXPECT_EQ(File->PooledCount(), 1u);
  EXPECT_TRUE(Holds(Pinned.Get(), Units));
  Pinned.Reset();
  EXPECT_EQ(File->PooledCount(), 0u);
  for (int32_t N = Units; N > Units - 100; --N) {
    TBuffer* B = Get(N);
    ASSERT_TRUE(Holds(B, N)) << N;
    B->Unpin();
  }
}

// Large slabs a cache gives back are kept for the next cache that grows: a unit made there
// starts zeroed all the same, whatever the slab held before.
TEST_F(BufferedFileTest, KeptLargeSlabsServeTheNextCacheZeroed) {
  const int32_t Units = int32_t(3 * TUnitPool::kLargeSlab / (sizeof(TPickyBuffer) + kUnit));
  for (const uint8_t Fill : {0xEE, 0x5A}) {
    Make(0, Units + 10, true);
    const size_t KeptBefore = TUnitPool::KeptSlabCount();
    for (int32_t N = 1; N <= Units; ++N) {
      TBuffer* B = File->AppendFreshUnit();
      ASSERT_NE(B, nullptr) << N;
      ASSERT_EQ(std::count(B->Data(), B->Data() + kUnit, 0), kUnit) << N;
      std::memset(B->Data(), Fill, kUnit);
      B->MarkDirty();
      B->Unpin();
    }
    const size_t KeptFilled = TUnitPool::KeptSlabCount();
    if (KeptBefore > 0) {
      EXPECT_LT(KeptFilled, KeptBefore) << "a kept slab is taken first";
    }
    File->ClearBuffers();
    EXPECT_GT(TUnitPool::KeptSlabCount(), KeptFilled);
  }
}

TEST_F(BufferedFileTest, PooledBuffersOfAnotherSize) {
  Make(10, 8, true);
  THeldBuffer<TBuffer> Old(Get(1));
  File->ClearBuffers();
  // A new layout while a unit of the old one is still held: new units get their own size.
  File->DataSize = kUnit / 2;
  THeldBuffer<TBuffer> Small(Get(2));
  EXPECT_EQ(Small->Size(), int32_t(kUnit / 2));
  EXPECT_EQ(File->PooledCount(), 1u) << "made apart from the old pool";
  EXPECT_EQ(Old->Size(), int32_t(kUnit));
  EXPECT_TRUE(HoldsUnit(Old.Get(), 1));
  Old.Reset();
  TBuffer* Pooled = Get(3);
  EXPECT_EQ(Pooled->Size(), int32_t(kUnit / 2));
  EXPECT_EQ(File->PooledCount(), 1u) << "the emptied pool takes the new size";
  // A pooled buffer resized takes its own bytes, the leading ones kept.
  Pooled->SetSize(int32_t(kUnit) * 2);
  EXPECT_EQ(Pooled->Data()[0], Pattern(3, 0));
  EXPECT_EQ(Pooled->Data()[kUnit / 2 - 1], Pattern(3, kUnit / 2 - 1));
  EXPECT_EQ(Pooled->Data()[kUnit * 2 - 1], 0);
  Pooled->Unpin();
}

// A damaged header may number units past the block index: they are cached all the same.
TEST_F(BufferedFileTest, UnitsPastTheIndexLimitAreCachedToo) {
  constexpr int32_t kFar = int32_t(1) << 26;
  for (const bool Pooled : {false, true}) {
    SCOPED_TRACE(Pooled ? "pooled" : "own buffers");
    Make(2, 8, Pooled);
    File->Last = kFar - 1;
    File->MaxUnits = kFar + 2;
    TBuffer* A = Get(kFar);
    MakeDirty(A, 0x5A);
    TBuffer* B = Get(kFar + 1);
    A->Unpin();
    B->Unpin();
    EXPECT_EQ(File->CachedCount(), 2);
    EXPECT_EQ(Get(kFar), A);
    EXPECT_EQ(A->Data()[0], 0x5A);
    A->Unpin();
    EXPECT_EQ(Get(kFar + 1), B);
    B->Unpin();
    File->ForgetUnwrittenAppends();
    EXPECT_EQ(File->CachedCount(), 2) << "a changed unit holds the appends";
    File->ClearBuffers();
    EXPECT_EQ(File->CachedCount(), 0);
    TearDown();
    File.reset();
  }
}

}  // namespace
}  // namespace peldan
