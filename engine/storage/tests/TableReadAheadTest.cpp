#include <gtest/gtest.h>

#include <cstring>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/support/MD5.h"

namespace peldan {
namespace {

using namespace testing_sharing;

class TableReadAheadTest : public ::testing::Test {
 protected:
  TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession Session{GetEngine()};
  std::unique_ptr<TDataDirectory> Folder =
      std::make_unique<TDataDirectory>(&Session, Dir.Path(), "Cases");

  TDataTable* Filled(int32_t Count) {
    TDataTable* T = Folder->CreateTable("Cases", false, IntegerTable());
    for (int32_t N = 1; N <= Count; ++N) AppendInteger(*T, N);
    Folder->CloseTable(T, true, false, false, false);
    return Folder->OpenTable("Cases", "", false, false, false, false, false, true);
  }
};

// A scan forwards, and one backwards, costs one system read per read-ahead run.
TEST_F(TableReadAheadTest, AScanReadsEachRunWithOneSystemRead) {
  const int32_t Count = 1000;
  TDataTable* T = Filled(Count);
  const int32_t Run = T->DataFile().ReadAheadCount(nullptr, kDirectionForward);
  EXPECT_GT(Run, 8) << "a data file reads ahead";
  EXPECT_LE(Run, T->DataFile().Capacity());
  const uint32_t Runs = uint32_t((Count + Run - 1) / Run);
  for (const int Direction : {kDirectionForward, kDirectionBackward}) {
    T->ResetBuffers(true, false, false);
    for (int32_t I = 1; I <= Count; ++I) {
      const uint32_t N = Direction == kDirectionForward ? uint32_t(I) : uint32_t(Count + 1 - I);
      TRecord* R = T->GetRecordBuffer(nullptr, N, Direction, true);
      ASSERT_EQ(ReadInteger(*T, N), int32_t(N));
      T->ReleaseRecordBuffer(R);
    }
    EXPECT_LE(T->DataFile().SystemReads, Runs) << Direction;
  }
  Folder->CloseTable(T, true, false, false, false);
}

// The cursor decides how far a read goes.
TEST_F(TableReadAheadTest, TheCursorHookGivesTheCount) {
  TDataTable* T = Filled(100);
  static int32_t Asked = 0;
  SetCursorReadAheadHook([](TDataCursor*, TDataTable&, int32_t Max, int) {
    Asked = Max;
    return 5;
  });
  auto* Cursor = reinterpret_cast<TDataCursor*>(&Asked);  // only passed through to the hook
  T->ResetBuffers(true, false, false);
  T->ReleaseRecordBuffer(T->GetRecordBuffer(Cursor, 1, kDirectionForward, true));
  SetCursorReadAheadHook(nullptr);
  EXPECT_EQ(T->DataFile().CachedCount(), 5);
  EXPECT_EQ(Asked, std::max(1, T->DataFile().Capacity() / 2));
  Folder->CloseTable(T, true, false, false, false);
}

// A data file that fits in memory is read span by span, once, however its records are visited
// (after the few records a reader of a handful reads alone); the table's own writes reach the
// spans, so a record read from them again is the one written.
TEST_F(TableReadAheadTest, KeptSpansAreReadOnceAndFollowWrites) {
  const int32_t Count = 4000;
  TDataTable* T = Filled(Count);
  T->ResetBuffers(true, false, false);
  // Scattered, as a scan in key order meets records appended in another order.
  for (int32_t I = 0; I < Count; ++I) {
    const uint32_t N = uint32_t(I * 1009 % Count) + 1;
    ASSERT_EQ(ReadInteger(*T, N), int32_t(N));
  }
  const uint64_t Bytes = uint64_t(Count) * T->GetRecordSize();
  EXPECT_EQ(T->DataFile().SpanBytes(), Bytes);
  EXPECT_LE(T->DataFile().SystemReads, 32 + (Bytes + 65535) / 65536);
  TRecord* R = T->GetRecordBuffer(nullptr, 7);
  const int32_t Written = 70;
  std::memcpy(R->Data() + 26, &Written, 4);
  R->MarkDirty();
  T->ReleaseRecordBuffer(R);
  T->FlushBuffers(false, false, false, false, false);
  // Pushed out of the buffers by the others, then read again.
  for (int32_t N = 100; N <= Count; ++N) ASSERT_EQ(ReadInteger(*T, uint32_t(N)), N);
  EXPECT_EQ(ReadInteger(*T, 7), Written);
  Folder->CloseTable(T, true, false, false, false);
}

// A table of more than 16 MB is kept whole while the process's budget has room: read from disk
// once, however its records are visited again.
TEST_F(TableReadAheadTest, ALargeTableIsReadFromDiskOnce) {
  TTableCreation Wide;
  Wide.Fields =
      Layout({Field("N", IntegerType), Field("S", StringType, 500), Field("T", StringType, 500)});
  Wide.Settings.IndexPageSize = 1024;
  TDataTable* T = Folder->CreateTable("Wide", false, Wide);
  const int32_t Count = 17000;
  for (int32_t N = 1; N <= Count; ++N) AppendInteger(*T, N);
  Folder->CloseTable(T, true, false, false, false);
  T = Folder->OpenTable("Wide", "", false, false, false, false, false, true);
  TDataFile& F = T->DataFile();
  const uint64_t Bytes = uint64_t(Count) * T->GetRecordSize();
  ASSERT_GT(Bytes, uint64_t(16) << 20);
  ASSERT_LE(Bytes, TSpanBudget::Process().Limit());
  auto Pass = [&] {
    for (int32_t I = 0; I < Count; ++I) {
      const uint32_t N = uint32_t(I * 1009 % Count) + 1;
      ASSERT_EQ(ReadInteger(*T, N), int32_t(N));
    }
  };
  Pass();
  EXPECT_EQ(F.SpanBytes(), Bytes);
  const uint32_t Reads = F.SystemReads;
  Pass();
  EXPECT_EQ(F.SystemReads, Reads);
  Folder->CloseTable(T, true, false, false, false);
}

// Record R's stored hash made from its bytes, as the cursor stores it.
void StoreHash(TDataTable& T, TRecord& R) {
  TMD5Digest D;
  MD5OfBuffer(R.Data() + RecordHeaderSize, T.GetRecordSize() - RecordHeaderSize, D);
  std::memcpy(R.Data() + 9, D.data(), 16);
  R.MarkDirty();
}

// Every record given its hash and written, the cache emptied: reads come from the file.
void HashEveryRecord(TDataTable& T, int32_t Count) {
  for (uint32_t N = 1; N <= uint32_t(Count); ++N) {
    TRecord* R = T.GetRecordBuffer(nullptr, N);
    StoreHash(T, *R);
    T.ReleaseRecordBuffer(R);
  }
  T.FlushBuffers(false, false, false, false, false);
  T.ResetBuffers(true, false, false);
}

// A record found sound in the kept spans is not hashed again when it comes back from them, but
// a write over it (here one that leaves its stored hash behind, as damage would) is checked
// afresh: the verdict goes with the bytes it was given for.
TEST_F(TableReadAheadTest, KeptSpansCheckEachRecordOnceUntilItIsWritten) {
  const int32_t Count = 4000;
  TDataTable* T = Filled(Count);
  TDataFile& F = T->DataFile();
  auto Hash = [&](TRecord& R) { StoreHash(*T, R); };
  HashEveryRecord(*T, Count);
  auto Holds = [&](uint32_t N) {
    TRecord* R = T->GetRecordBuffer(nullptr, N);
    const bool H = F.RecordHashHolds(*R);
    T->ReleaseRecordBuffer(R);
    return H;
  };
  for (int Pass = 0; Pass < 2; ++Pass)
    for (int32_t I = 0; I < Count; ++I) ASSERT_TRUE(Holds(uint32_t(I * 1009 % Count) + 1));
  ASSERT_GT(F.SpanBytes(), 0u);
  // Record 7's value changes under its old hash; the buffers are pushed out, so the next read
  // of it comes from the spans the write went to.
  TRecord* R = T->GetRecordBuffer(nullptr, 7);
  const int32_t Damaged = 77;
  std::memcpy(R->Data() + 26, &Damaged, 4);
  R->MarkDirty();
  T->ReleaseRecordBuffer(R);
  T->FlushBuffers(false, false, false, false, false);
  for (int32_t N = 100; N <= Count; ++N) ASSERT_TRUE(Holds(uint32_t(N)));
  EXPECT_EQ(ReadInteger(*T, 7), Damaged);
  EXPECT_FALSE(Holds(7));
  // Mended, it holds again.
  R = T->GetRecordBuffer(nullptr, 7);
  Hash(*R);
  T->ReleaseRecordBuffer(R);
  T->FlushBuffers(false, false, false, false, false);
  for (int32_t N = 100; N <= Count; ++N) ASSERT_TRUE(Holds(uint32_t(N)));
  EXPECT_TRUE(Holds(7));
  Folder->CloseTable(T, true, false, false, false);
}

// A record read where its kept span holds it gives the bytes a buffered read gives, checked
// once; bytes that fail their hash, and a unit changed in the cache, are left to the buffered
// read, which reports or returns them as ever.
TEST_F(TableReadAheadTest, KeptRecordsAreReadWhereTheyLie) {
  const int32_t Count = 4000;
  TDataTable* T = Filled(Count);
  TDataFile& F = T->DataFile();
  auto Hash = [&](TRecord& R) { StoreHash(*T, R); };
  HashEveryRecord(*T, Count);
  // Nothing kept yet: the buffered read goes first.
  EXPECT_EQ(T->ReadKeptRecord(nullptr, 5, true), nullptr);
  for (int32_t I = 0; I < Count; ++I)
    ASSERT_EQ(ReadInteger(*T, uint32_t(I * 1009 % Count) + 1), I * 1009 % Count + 1);
  ASSERT_GT(F.SpanBytes(), 0u);
  auto KeptValue = [&](uint32_t N, bool Check) {
    const uint8_t* Kept = T->ReadKeptRecord(nullptr, N, Check);
    int32_t V = -1;
    if (Kept) std::memcpy(&V, Kept + 26, 4);
    return V;
  };
  // The units the cache holds are its own; the rest come from the spans, and take no buffer.
  const int32_t Cached = F.CachedCount();
  int32_t Direct = 0;
  for (uint32_t N = 1; N <= uint32_t(Count); ++N) {
    const int32_t V = KeptValue(N, true);
    if (V < 0) continue;
    ++Direct;
    ASSERT_EQ(V, int32_t(N));
  }
  EXPECT_GE(Direct, Count - Cached);
  EXPECT_EQ(F.CachedCount(), Cached);
  auto PushOut = [&] {
    for (int32_t N = 100; N <= Count; ++N) ASSERT_EQ(ReadInteger(*T, uint32_t(N)), N);
  };
  // A unit changed in the cache is the cache's.
  TRecord* R = T->GetRecordBuffer(nullptr, 7);
  const int32_t Damaged = 77;
  std::memcpy(R->Data() + 26, &Damaged, 4);
  R->MarkDirty();
  T->ReleaseRecordBuffer(R);
  EXPECT_EQ(KeptValue(7, true), -1);
  // Written under its old hash, as damage would leave it: refused when checked, given unchecked.
  T->FlushBuffers(false, false, false, false, false);
  PushOut();
  EXPECT_EQ(KeptValue(7, true), -1);
  EXPECT_EQ(KeptValue(7, false), Damaged);
  R = T->GetRecordBuffer(nullptr, 7);
  EXPECT_FALSE(F.RecordHashHolds(*R));
  Hash(*R);
  T->ReleaseRecordBuffer(R);
  T->FlushBuffers(false, false, false, false, false);
  PushOut();
  EXPECT_EQ(KeptValue(7, true), Damaged);
  Folder->CloseTable(T, true, false, false, false);
}

// A table opened to read a few scattered records (a case opened cold) reads just those, not
// the spans around them.
TEST_F(TableReadAheadTest, AFewScatteredRecordsAreReadAlone) {
  const int32_t Count = 4000;
  TDataTable* T = Filled(Count);
  Folder->CloseTable(T, true, false, false, false);
  Folder = std::make_unique<TDataDirectory>(&Session, Dir.Path(), "Cases");
  T = Folder->OpenTable("Cases", "", false, false, false, false, false, true);
  for (const uint32_t N : {1u, 1700u, 3999u, 900u}) ASSERT_EQ(ReadInteger(*T, N), int32_t(N));
  EXPECT_EQ(T->DataFile().SpanBytes(), 0u);
  EXPECT_EQ(T->DataFile().BytesRead, 4u * T->GetRecordSize());
  Folder->CloseTable(T, true, false, false, false);
}

}  // namespace
}  // namespace peldan
