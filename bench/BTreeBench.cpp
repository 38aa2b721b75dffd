// Figures of the index B-tree for key lengths 6 and 200 in every key compression, keys inserted
// in ascending and in random order: inserts per second, deletes of half of the keys per second,
// random counted-position descents per second, and the index file's size after the inserts and
// after the deletes.
// Plain program; prints one line per configuration.
//
//   bench_BTreeBench [keys, default 1000000] [folder, default /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "bench/BenchClock.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Since;

// One String key field of L - 2 characters under a unique index in slot 1.
TTableCreation Keys(uint16_t L, uint8_t Compression) {
  TTableCreation C;
  C.Fields = tabletest::Layout({tabletest::Field("K", testing_sharing::StringType, L - 2)});
  C.Settings.IndexPageSize = 4096;
  TIndexDefinition D;
  D.SetName("ByK");
  D.SetUnique(true);
  D.SetFieldCount(1);
  D.SetFieldNumber(1, 1);
  D.SetKeyLength(L);
  D.SetCompression(Compression);
  C.SecondaryIndexes.push_back(D);
  return C;
}

// The key of number N: the null byte, N in base 255 over four non-zero bytes, zeros after.
void KeyOf(uint32_t N, std::vector<uint8_t>& Key) {
  std::fill(Key.begin(), Key.end(), 0);
  Key[0] = 1;
  for (int I = 4; I >= 1; --I) {
    Key[size_t(I)] = uint8_t(N % 255 + 1);
    N /= 255;
  }
}

void Run(const std::string& Path, uint32_t Count, uint16_t L, uint8_t Compression, bool Random) {
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Bench");
  TDataTable* T = Folder.CreateTable("Keys", false, Keys(L, Compression));
  // Every key refers to record 1.
  testing_sharing::AppendInteger(*T, 0);
  Folder.CloseTable(T, true, false, false, false);
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->Exclusive = true;
  C->SetTableName("Keys");
  C->Open();
  C->ActiveIndex = 1;
  C->SetActiveIndexInfo(C->Table->GetIndexDefinition(1));
  C->ActiveKeyLength = C->ActiveIndexInfo().KeyLength();
  C->LoadKeyLayout();
  C->CurrentPage = C->NewIndexPage();

  std::vector<uint32_t> Order(Count);
  std::iota(Order.begin(), Order.end(), 0u);
  std::mt19937 Shuffle(1);
  if (Random) std::shuffle(Order.begin(), Order.end(), Shuffle);
  std::vector<uint8_t> Key(L);

  auto T0 = Clock::now();
  for (uint32_t N : Order) {
    KeyOf(N, Key);
    C->AddKey(Key.data(), 1);
  }
  C->Table->FlushBuffers(false, true, true, false, false);
  const double Insert = Since(T0);
  const double Full = double(C->Table->GetIndexFileSize()) / 1e6;

  std::vector<uint32_t> Half(Order.begin(), Order.begin() + Count / 2);
  std::shuffle(Half.begin(), Half.end(), Shuffle);
  T0 = Clock::now();
  for (uint32_t N : Half) {
    KeyOf(N, Key);
    C->RemoveKey(Key.data());
  }
  C->Table->FlushBuffers(false, true, true, false, false);
  const double Delete = Since(T0);

  const uint32_t Left = Count - uint32_t(Half.size());
  const uint32_t Descents = std::min<uint32_t>(200000, Count);
  std::uniform_int_distribution<uint32_t> Pick(1, std::max<uint32_t>(Left, 1));
  T0 = Clock::now();
  for (uint32_t I = 0; I < Descents && Left > 0; ++I) {
    uint32_t N, Position;
    C->DescendToPosition(Pick(Shuffle), *C->CurrentPage, N, Position);
  }
  const double Descend = Since(T0);
  const double After = double(C->Table->GetIndexFileSize()) / 1e6;
  const bool Sound = C->VerifyIndexPage(C->GetRootPage(), nullptr, Left);

  static const char* Names[] = {"none", "duplicate", "trailing", "full"};
  std::printf(
      "L %3u %-9s %-10s  insert %9.0f/s  delete %9.0f/s  descend %9.0f/s  index %8.1f MB "
      "(%8.1f MB after deletes)%s\n",
      L, Names[Compression], Random ? "random" : "sequential", Count / Insert, Half.size() / Delete,
      Descents / Descend, Full, After, Sound ? "" : "  TREE NOT SOUND");
  std::fflush(stdout);
  TDataCursor::Destroy(C);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t Count = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const std::string Base = argc > 2 ? argv[2] : "/tmp";
  const std::string Path = Base + "/btree-bench-" + std::to_string(getpid());
  GetEngine().Activate("peldan.lck");
  for (uint16_t L : {6, 200})
    for (uint8_t Compression = icNone; Compression <= icFull; ++Compression)
      for (bool Random : {false, true}) Run(Path, Count, L, Compression, Random);
  std::filesystem::remove_all(Path);
  return 0;
}
