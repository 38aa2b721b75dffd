// Table streams over 100,000 history rows (1,000 cases of 100 rows, SinseiT32):
//  - loading a plain stream of them into an empty table;
//  - saving the table to a stream, plain and with record headers;
//  - loading the saved stream into a second table.
// Plain program; prints one line per figure.
//
//   bench_StreamBench [folder, default /tmp]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTestUtil.h"
#include "bench/BenchClock.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Since;

// The counts are int16_t like the key fields they fill, but their product, 100,000, needs the
// wider type of Rows.
constexpr int16_t Cases = 1000;
constexpr int16_t RowsPerCase = 100;
constexpr uint32_t Rows = uint32_t(Cases) * RowsPerCase;

// Reopen is set because the callers stream through the cursor at once, without calling Open. They
// must hand the cursor to TDataCursor::Destroy while Folder still exists.
TDataCursor* NewTable(TDataDirectory& Folder, const char* Name) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName(Name);
  C->Exclusive = true;
  TTableDefinition Definition = cursortest::SinseiT32();
  Definition.Reopen = true;
  C->CreateTable(Definition);
  return C;
}

// Writes a byte of 1 and then the value's bytes in machine order, so an int16_t takes 3 bytes, an
// int32_t 5 and a double 9. Callers name T outright, since a literal such as 9999 would otherwise
// be written as a four-byte int.
template <class T>
void Add(std::vector<uint8_t>& S, T V) {
  S.push_back(1);
  const auto* P = reinterpret_cast<const uint8_t*>(&V);
  S.insert(S.end(), P, P + sizeof(T));
}

// The empty table's stream followed by the rows in its field order.
std::vector<uint8_t> RowsStream(TDataCursor& Empty) {
  std::vector<uint8_t> S;
  // Saving the table while it is empty supplies whatever comes before the rows, so only the rows
  // are built by hand.
  Empty.SaveToStream(S, TDataCursor::StreamPlain);
  // A row takes 3 x 3 + 3 x 5 + 9 = 33 bytes, so 40 a row leaves room and the vector doesn't grow
  // again in the loop.
  S.reserve(S.size() + size_t(Rows) * 40);
  for (int16_t Seq = 0; Seq < Cases; ++Seq)
    for (int16_t SeqNo = 1; SeqNo <= RowsPerCase; ++SeqNo) {
      Add<int16_t>(S, 9999);
      Add<int16_t>(S, Seq);
      Add<int16_t>(S, SeqNo);
      Add<int32_t>(S, 738000 + SeqNo);
      Add<int32_t>(S, 1000 * SeqNo);
      Add<int32_t>(S, 500 * SeqNo);
      Add<double>(S, 29.2);
    }
  return S;
}

// The rate uses the table's whole record count, so it is right only for a table that was empty
// before the load.
void Load(TDataCursor& C, const std::vector<uint8_t>& S, const char* What) {
  const auto T0 = Clock::now();
  C.LoadFromStream(S.data(), int64_t(S.size()), TDataCursor::StreamPlain);
  const double Seconds = Since(T0);
  std::printf("load %-28s %u records, %zu bytes: %.3f s, %.0f records/s\n", What,
              C.GetRecordCount(), S.size(), Seconds, C.GetRecordCount() / Seconds);
}

// The vector starts empty, so its growth is part of the measured time.
std::vector<uint8_t> Save(TDataCursor& C, uint8_t Mode, const char* What) {
  std::vector<uint8_t> S;
  const auto T0 = Clock::now();
  C.SaveToStream(S, Mode);
  const double Seconds = Since(T0);
  std::printf("save %-28s %u records, %zu bytes: %.3f s, %.0f records/s\n", What,
              C.GetRecordCount(), S.size(), Seconds, C.GetRecordCount() / Seconds);
  return S;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path Root = argc > 1 ? argv[1] : "/tmp";
  const std::filesystem::path Path = Root / "peldan-streambench";
  // The folder name is fixed, so tables left by an interrupted run are cleared first.
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);
  {
    testing_sharing::TEngineLockSettings Settings;
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Path.string() + "/", "Bench");
    TDataCursor* Source = NewTable(Folder, "SinseiT32");
    // The stream is built as an argument, before Load starts its clock, and while Source is still
    // empty.
    Load(*Source, RowsStream(*Source), "a plain stream");
    const std::vector<uint8_t> Plain = Save(*Source, TDataCursor::StreamPlain, "plain");
    Save(*Source, TDataCursor::StreamWithHeaders, "with record headers");
    TDataCursor* Copy = NewTable(Folder, "Copy");
    // Loads what the engine itself saved, not the hand-built stream.
    Load(*Copy, Plain, "the saved stream");
    TDataCursor::Destroy(Copy);
    TDataCursor::Destroy(Source);
  }
  std::filesystem::remove_all(Path);
  return 0;
}
