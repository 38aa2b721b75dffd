// Evaluation cost of a filter condition per record: a comparison, a LIKE and a concatenation,
// each over 1,000,000 records whose values change from record to record. Reports ns per
// evaluation ("ns_per_eval") and heap allocations per record ("allocs_per_record"), which must
// be 0 for the comparison and the LIKE.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/expr/tests/ExprRecord.h"

namespace {

std::atomic<uint64_t> Allocations{0};

}  // namespace

void* operator new(std::size_t Size) {
  Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* P = std::malloc(Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept {
  std::free(P);
}
void operator delete(void* P, std::size_t) noexcept {
  std::free(P);
}

namespace {

using namespace peldan;
using namespace peldan::exprtest;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000000;

// Column values of record N, written straight into the column node.
void ReadRecord(void*, const void* Record, TExpToken& Node) {
  const int N = *static_cast<const int*>(Record);
  Node.IsNull = 0;
  if (Node.DataType == dtInteger) {
    const int32_t V = N % 1000;
    std::memcpy(Node.Value(), &V, 4);
  } else {
    static const char* const Names[] = {"Tanaka Ichiro", "Suzuki Hanako", "Sato Jiro",
                                        "Takahashi Saburo"};
    const char* Name = Names[N & 3];
    std::memcpy(Node.Value(), Name, std::strlen(Name) + 1);
  }
}

void Run(benchmark::State& State, const char* Text) {
  TTestRecord R;
  auto Tree = Verified(R, Text, true);
  int Record = 0;
  // Warm up: buffers reach their working sizes once.
  EvaluateExpression(*Tree, &Record, nullptr, ReadRecord, 0);
  for (auto _ : State) {
    const uint64_t Before = Allocations.load();
    const auto Start = Clock::now();
    for (Record = 0; Record < kRecords; ++Record) {
      EvaluateExpression(*Tree, &Record, nullptr, ReadRecord, 0);
      benchmark::DoNotOptimize(Tree->Value()[0]);
    }
    const double Ns = std::chrono::duration<double, std::nano>(Clock::now() - Start).count();
    State.counters["ns_per_eval"] = Ns / kRecords;
    State.counters["allocs_per_record"] = double(Allocations.load() - Before) / kRecords;
  }
}

void BM_Comparison(benchmark::State& State) {
  Run(State, "Num >= 500 AND Num < 750");
}
void BM_Like(benchmark::State& State) {
  Run(State, "Name LIKE 'Su%ko'");
}
void BM_Concatenation(benchmark::State& State) {
  Run(State, "Name + ', ' + LongName = 'Sato Jiro, Sato Jiro'");
}

BENCHMARK(BM_Comparison)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Like)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Concatenation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
