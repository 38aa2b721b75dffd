// Unit reads and writes through the buffered file's page cache against plain pread/pwrite of the
// same units on the same disk file. Each benchmark reports its own time and, as "vs_pread", the
// ratio of that time to the plain calls' time (below 1: the cache is faster).
//
// Arguments: unit size in bytes, cache size in units (the first is the default a data file of
// that unit size gets: 32,768 bytes of units).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/BufferedFile.h"
#include "engine/storage/EngineErrors.h"

namespace {

using namespace peldan;
using Clock = std::chrono::steady_clock;

// Times the same list of unit numbers twice, once through a buffered file's page cache and once
// with plain calls on a second descriptor to the same file. A fixture builds the file and the
// random list, Run alternates the two sides over the benchmark's iterations, and the small BM_
// functions choose the operation and the order. Units are numbered from 1 and start after a header
// of kHeader bytes. The cached time is the one reported, while the plain time enters only through
// the ratio.
constexpr uint64_t kHeader = 512;
constexpr int32_t kUnits = 8192;
constexpr int32_t kReadAhead = 16;
constexpr int kRandomOps = 4096;

// Supplies the answers the buffered file asks of its owner: unit size, cache limit, header offset
// and last unit number. BufferSize and BufferDataSize are equal, so a unit is all data and matches
// what the plain calls transfer. Last must agree with the units really in the file; the fixture
// sets it by hand.
class TBenchFile : public TBufferedFile {
 public:
  TBenchFile(uint32_t Unit, int32_t Cache)
      : TBufferedFile(nullptr, false), FUnit(Unit), FCache(Cache) {}
  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(this); }
  [[noreturn]] void RaiseCorrupt() override { RaiseFileError(PELDAN_FILECORRUPT); }
  void CheckMaxSize() override {}
  void IncBlockCount() override { ++Last; }
  void SetLastBufferNo(int32_t N) override { Last = N; }
  int32_t MaxBufferCount() override { return FCache; }
  uint32_t BufferSize() override { return FUnit; }
  uint32_t BufferDataSize() override { return FUnit; }
  uint64_t DataOffset() override { return kHeader; }
  int32_t LastBufferNo() override { return Last; }
  int32_t CacheSearchDepth() override { return 4; }
  int32_t CacheGrowthStep() override { return 64; }
  int32_t ReadAheadCount(TDataCursor*, int) override { return kReadAhead; }
  int32_t Last = 0;

 private:
  uint32_t FUnit;
  int32_t FCache;
};

struct TFixture {
  std::filesystem::path Folder;
  std::unique_ptr<TBenchFile> File;
  int Fd = -1;
  uint32_t Unit;
  std::vector<uint8_t> Bytes;
  std::vector<int32_t> Random;

  TFixture(uint32_t UnitSize, int32_t Cache) : Unit(UnitSize), Bytes(UnitSize, 0x5A) {
    char Template[] = "/tmp/peldan-bench-XXXXXX";
    if (!mkdtemp(Template)) std::abort();
    Folder = Template;
    File = std::make_unique<TBenchFile>(Unit, Cache);
    File->FileName = (Folder / "bench.dat").string();
    File->CreateFile();
    // Header and units go out in one write. At the larger unit size that is 512 + 8,192 * 4,096 =
    // 33,554,944 bytes, which fits the uint32_t length.
    std::vector<uint8_t> All(kHeader + uint64_t(kUnits) * Unit, 0x11);
    File->WriteBuffer(All.data(), uint32_t(All.size()));
    // The bulk write did not go through the block counting above, so the file is told here that
    // units 1 to 8,192 exist.
    File->Last = kUnits;
    File->ResetBuffers();
    Fd = open(File->FileName.c_str(), O_RDWR);
    if (Fd < 0) std::abort();
    // The fixed seed makes the random order the same for each fixture. Numbers are drawn with
    // replacement, so a unit can come up more than once.
    std::mt19937 Rng(42);
    std::uniform_int_distribution<int32_t> Pick(1, kUnits);
    for (int I = 0; I < kRandomOps; ++I) Random.push_back(Pick(Rng));
  }
  // Both descriptors are closed and the file object is gone before the folder is removed.
  ~TFixture() {
    close(Fd);
    File->CloseFile();
    File.reset();
    std::filesystem::remove_all(Folder);
  }
  // Unit 1 starts right after the header: with 4,096-byte units, N = 3 gives 512 + 2 * 4,096 =
  // 8,704.
  off_t Position(int32_t N) const { return off_t(kHeader + uint64_t(N - 1) * Unit); }
};

enum class TOp { Read, Write };

template <class F>
double Seconds(F&& Work) {
  auto T0 = Clock::now();
  Work();
  return std::chrono::duration<double>(Clock::now() - T0).count();
}

// Gets each unit's buffer, touches or replaces its data, and releases it before asking for the
// next, so the loop holds one buffer at a time. DoNotOptimize keeps the compiler from dropping the
// read of the first byte.
template <class Units>
void Cached(TFixture& F, const Units& Numbers, TOp Op, int Direction) {
  for (int32_t N : Numbers) {
    TBuffer* B = nullptr;
    F.File->GetBuffer(nullptr, 0, B, Direction, Direction != kDirectionNone, N);
    if (Op == TOp::Write) B->SetData(F.Bytes.data());
    benchmark::DoNotOptimize(B->Data()[0]);
    F.File->ReleaseBuffer(B);
  }
  // Flushing inside the timed work charges the cache for writes it has put off; otherwise they
  // would be missing from the comparison with pwrite.
  if (Op == TOp::Write) F.File->FlushBuffers(false);
}

template <class Units>
void Plain(TFixture& F, const Units& Numbers, TOp Op) {
  for (int32_t N : Numbers) {
    ssize_t R = Op == TOp::Read ? pread(F.Fd, F.Bytes.data(), F.Unit, F.Position(N))
                                : pwrite(F.Fd, F.Bytes.data(), F.Unit, F.Position(N));
    benchmark::DoNotOptimize(R);
  }
}

void Run(benchmark::State& State, TOp Op, bool Sequential) {
  TFixture F(uint32_t(State.range(0)), int32_t(State.range(1)));
  std::vector<int32_t> Numbers;
  if (Sequential)
    for (int32_t N = 1; N <= kUnits; ++N) Numbers.push_back(N);
  else
    Numbers = F.Random;
  double CachedSeconds = 0, PlainSeconds = 0;
  // Untimed first pass: the cache is filled (its buffers allocated) once, as a table's is.
  Cached(F, Numbers, Op, Sequential ? kDirectionForward : kDirectionNone);
  Plain(F, Numbers, Op);
  bool PlainFirst = false;  // alternate, so neither side always finds the pages the other dirtied
  for (auto _ : State) {
    double P = 0;
    if (PlainFirst) P = Seconds([&] { Plain(F, Numbers, Op); });
    double C =
        Seconds([&] { Cached(F, Numbers, Op, Sequential ? kDirectionForward : kDirectionNone); });
    if (!PlainFirst) P = Seconds([&] { Plain(F, Numbers, Op); });
    PlainFirst = !PlainFirst;
    CachedSeconds += C;
    PlainSeconds += P;
    // The benchmarks use manual time, so this call is what sets the reported figure; the plain
    // pass does not count towards it.
    State.SetIterationTime(C);
  }
  State.counters["vs_pread"] = PlainSeconds > 0 ? CachedSeconds / PlainSeconds : 0;
  // Taken from the file once, after the loop, with nothing subtracted for the untimed first pass.
  State.counters["system_reads"] = F.File->SystemReads;
  State.counters["system_writes"] = F.File->SystemWrites;
  State.SetItemsProcessed(int64_t(State.iterations()) * int64_t(Numbers.size()));
}

void BM_SequentialRead(benchmark::State& S) {
  Run(S, TOp::Read, true);
}
void BM_RandomRead(benchmark::State& S) {
  Run(S, TOp::Read, false);
}
void BM_SequentialWrite(benchmark::State& S) {
  Run(S, TOp::Write, true);
}
void BM_RandomWrite(benchmark::State& S) {
  Run(S, TOp::Write, false);
}

// Gives six argument pairs. The first cache size is 32,768 / 512 = 64 units or 32,768 / 4,096 = 8
// units, and the largest, 8,192, equals the number of units in the file. The max keeps the
// quotient from reaching 0 for a unit above 32,768 bytes.
void Sizes(benchmark::internal::Benchmark* B) {
  for (int64_t Unit : {512, 4096})
    for (int64_t Cache : {std::max<int64_t>(1, 32768 / Unit), int64_t(1024), int64_t(8192)})
      B->Args({Unit, Cache});
  B->ArgNames({"unit", "cache"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SequentialRead)->Apply(Sizes);
BENCHMARK(BM_RandomRead)->Apply(Sizes);
BENCHMARK(BM_SequentialWrite)->Apply(Sizes);
BENCHMARK(BM_RandomWrite)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
