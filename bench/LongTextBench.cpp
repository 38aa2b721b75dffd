// The text routines filters and SQL run on every row, on values as long as a memo gets: each is
// timed at 10 KB, 100 KB and 1 MB with its worst input, so the time per byte (bytes_per_second)
// shows whether the work grows linearly.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/support/DateTime.h"
#include "engine/support/FormatSettings.h"
#include "engine/support/Strings.h"

namespace {

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Items of eight bytes; then nothing but separators, where the list of empty items (32 bytes
// each for one byte of text) outgrows the caches at 1 MB.
void SplitBench(benchmark::State& state, const std::string& unit) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += unit;
  std::vector<std::string> list;
  for (auto _ : state) {
    peldan::SplitStringToList(text, ";", list);
    benchmark::DoNotOptimize(list.data());
  }
  SetBytes(state);
}

void BM_SplitStringToList(benchmark::State& state) {
  SplitBench(state, "1234567;");
}

void BM_SplitStringToListOnlySeparators(benchmark::State& state) {
  SplitBench(state, ";");
}

// A literal run of 512 characters that almost matches at every place of the value.
void BM_MatchLikeLongRun(benchmark::State& state) {
  const std::string value(static_cast<size_t>(state.range(0)), 'a');
  const std::string pattern = "%" + std::string(511, 'a') + "b%";
  for (auto _ : state) {
    benchmark::DoNotOptimize(peldan::MatchLike(0, value.c_str(), pattern.c_str(), 0));
  }
  SetBytes(state);
}

// A pattern half as long as the value, with "_" between its characters.
void BM_MatchLikeHalfPattern(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string value(n, 'a');
  std::string pattern = "%";
  while (pattern.size() < n / 2) pattern += "a_";
  pattern += "b%";
  for (auto _ : state) {
    benchmark::DoNotOptimize(peldan::MatchLike(0, value.c_str(), pattern.c_str(), 0));
  }
  SetBytes(state);
}

void BM_PositionOf(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  const std::string sub = std::string(511, 'a') + "b";
  for (auto _ : state) benchmark::DoNotOptimize(peldan::PositionOf(sub, text));
  SetBytes(state);
}

void BM_ReplaceAll(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  const std::string sub = std::string(511, 'a') + "b";
  for (auto _ : state) benchmark::DoNotOptimize(peldan::ReplaceAll(sub, "x", text));
  SetBytes(state);
}

void BM_FormatDateTime(benchmark::State& state) {
  const std::string format(static_cast<size_t>(state.range(0)), 'a');
  const peldan::TFormatSettings fs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peldan::FormatDateTime(format, {733000, 0}, fs));
  }
  SetBytes(state);
}

#define LONG_TEXT_SIZES ->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_SplitStringToList) LONG_TEXT_SIZES;
BENCHMARK(BM_SplitStringToListOnlySeparators) LONG_TEXT_SIZES;
BENCHMARK(BM_MatchLikeLongRun) LONG_TEXT_SIZES;
BENCHMARK(BM_MatchLikeHalfPattern) LONG_TEXT_SIZES;
BENCHMARK(BM_PositionOf) LONG_TEXT_SIZES;
BENCHMARK(BM_ReplaceAll) LONG_TEXT_SIZES;
BENCHMARK(BM_FormatDateTime) LONG_TEXT_SIZES;

}  // namespace

BENCHMARK_MAIN();
