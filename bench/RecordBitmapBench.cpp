// Record bitmap operations over a table of 10 million records, as filters and navigation use
// them: combining partial results, counting, and stepping through the visible records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "engine/support/RecordsBitmap.h"

namespace {

using peldan::TRecordsBitmap;

// Times the bitmap operations on two shared sets, one with about half the records marked and one
// with about a thousandth. Both are built once from fixed seeds and only read afterwards: a
// benchmark that changes bits works on a copy, the others take a set by reference, Dense for
// argument 1 and Sparse for 0. Where a rate is reported it counts the records the bitmap covers,
// not those marked, so dense and sparse figures compare directly.
constexpr uint32_t kRecords = 10'000'000;

// A set with about one record in `every` marked, at random.
TRecordsBitmap RandomSet(uint32_t every, uint32_t seed) {
  TRecordsBitmap b;
  b.SetSize(kRecords);
  b.ClearAll();
  std::mt19937 rng(seed);
  // Bits are numbered from 1 like the records, so the last one is kRecords itself.
  for (uint32_t n = 1; n <= kRecords; ++n)
    if (rng() % every == 0) b.SetBit(n);
  return b;
}

const TRecordsBitmap& Dense() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const TRecordsBitmap b = RandomSet(2, 1);
  return b;
}
const TRecordsBitmap& Sparse() {
  static const TRecordsBitmap b = RandomSet(1000, 2);
  return b;
}

void BM_AndBitmap(benchmark::State& state) {
  TRecordsBitmap work;
  for (auto _ : state) {
    // AndBitmap leaves its result in work, so each round starts from a new copy; otherwise later
    // rounds would combine an already reduced set. The time therefore includes the copy.
    work.Assign(Dense());
    work.AndBitmap(Sparse());
    benchmark::DoNotOptimize(work);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_AndBitmap)->Unit(benchmark::kMillisecond);

void BM_OrBitmap(benchmark::State& state) {
  TRecordsBitmap work;
  for (auto _ : state) {
    work.Assign(Dense());
    work.OrBitmap(Sparse());
    benchmark::DoNotOptimize(work);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_OrBitmap)->Unit(benchmark::kMillisecond);

void BM_NotBitmap(benchmark::State& state) {
  TRecordsBitmap work;
  // Copied once, outside the loop: inverting covers the same records whatever their bits, so the
  // figure is the inversion alone.
  work.Assign(Dense());
  for (auto _ : state) {
    work.NotBitmap();
    benchmark::DoNotOptimize(work);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_NotBitmap)->Unit(benchmark::kMillisecond);

void BM_CountBits(benchmark::State& state) {
  const TRecordsBitmap& b = state.range(0) ? Dense() : Sparse();
  for (auto _ : state) benchmark::DoNotOptimize(b.CountBits());
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CountBits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SetAllClearAll(benchmark::State& state) {
  TRecordsBitmap work;
  work.SetSize(kRecords);
  for (auto _ : state) {
    work.SetAll();
    // Keeps the first fill from being dropped as a store that ClearAll overwrites. One iteration
    // is two fills but counts kRecords items once.
    benchmark::ClobberMemory();
    work.ClearAll();
    benchmark::DoNotOptimize(work);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SetAllClearAll)->Unit(benchmark::kMillisecond);

// Stepping record by record through every visible record, forwards and backwards.
void BM_WalkNext(benchmark::State& state) {
  const TRecordsBitmap& b = state.range(0) ? Dense() : Sparse();
  for (auto _ : state) {
    // Zero lies before the first record, and each call moves n on to the record it found. Dense
    // takes about 5 million calls, Sparse about 10,000, so Sparse mostly shows the cost of
    // skipping unmarked stretches.
    uint32_t n = 0, seen = 0;
    while (b.FindNextBit(n, 1)) ++seen;
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WalkNext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WalkPrior(benchmark::State& state) {
  const TRecordsBitmap& b = state.range(0) ? Dense() : Sparse();
  for (auto _ : state) {
    // Starts one past the end so that record kRecords can be found too.
    uint32_t n = kRecords + 1, seen = 0;
    while (b.FindPriorBit(n, 1)) ++seen;
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WalkPrior)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Jumping to the k-th visible record from the start (positioning by record number).
void BM_FindKth(benchmark::State& state) {
  const TRecordsBitmap& b = Dense();
  const auto visible = b.CountBits();
  std::mt19937 rng(3);
  for (auto _ : state) {
    uint32_t n = 0;
    // The distance runs from 1 to visible, so the record sought exists; n starts at 0 in each
    // round, which makes it a distance from the start.
    benchmark::DoNotOptimize(b.FindNextBit(n, 1 + rng() % visible));
  }
}
BENCHMARK(BM_FindKth)->Unit(benchmark::kMicrosecond);

void BM_ShrinkAndGrow(benchmark::State& state) {
  TRecordsBitmap work;
  for (auto _ : state) {
    work.Assign(Dense());
    work.SetSize(kRecords / 2);
    work.SetSize(kRecords);
    benchmark::DoNotOptimize(work);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ShrinkAndGrow)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Build the shared sets before anything is timed.
  Dense();
  // Several benchmarks call Dense() and Sparse() inside their timed loops, where a first call
  // would charge the building to the measurement.
  Sparse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
