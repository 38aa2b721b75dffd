// Cursor navigation over 100,000 history rows (1,000 cases of 100 rows, SinseiT32):
//  - a forward scan with GetNextRecord through the primary index and in natural order;
//  - 100,000 random SetToRecordNumber moves in both orders.
// Plain program; prints one line per figure.
//
//   bench_NavigationBench [folder, default /tmp]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Since;

// Fills one table, then measures it with a second cursor: a scan and a run of random moves in the
// order the cursor opens with, and the same two again in natural order. Fill works below the
// cursor's own append, taking record buffers from the table itself, so it also has to number the
// rows, count them, add their keys and flush. The two measurements share one cursor, whose
// position and read-ahead counters carry over from one to the next unless they are reset.
constexpr int16_t Cases = 1000;
constexpr int16_t RowsPerCase = 100;
constexpr uint32_t Rows = uint32_t(Cases) * RowsPerCase;

// The rows written through the table's buffers case after case, as the application saves
// them, their keys added to the primary index.
void Fill(TDataDirectory& Folder) {
  TDataCursor* W = TDataCursor::Create(&Folder);
  W->SetTableName("SinseiT32");
  W->Exclusive = true;
  TTableDefinition Definition = cursortest::SinseiT32();
  W->CreateTable(Definition);
  W->Open();
  TDataTable& T = *W->Table;
  std::vector<uint8_t> Key(RangeKeySize);
  for (int16_t Seq = 0; Seq < Cases; ++Seq) {
    for (int16_t SeqNo = 1; SeqNo <= RowsPerCase; ++SeqNo) {
      const int16_t Code = 9999;
      const int32_t Amount = 1000 * SeqNo;
      // The row goes just past the last physical record, so the first one in the empty table gets
      // number 1.
      const uint32_t N = T.GetPhysicalRecordCount() + 1;
      // The holder lives to the end of the loop body, so the buffer is still held when the key is
      // built from it below.
      THeldBuffer<TRecord> R(T.GetRecordBuffer(nullptr, N));
      R->SetStatus(0);
      R->SetRecordID(T.NextRecordID());
      R->SetRecordNo(N);
      W->SetField(1, R->Data(), false, false, &Code);
      W->SetField(2, R->Data(), false, false, &Seq);
      W->SetField(3, R->Data(), false, false, &SeqNo);
      W->SetField(5, R->Data(), false, false, &Amount);
      R->MarkDirty();
      T.IncRecordCount();
      // The key is built from the record's bytes, so this has to follow the SetField calls.
      W->BuildKey(R->Data(), Key.data());
      W->AddKey(Key.data(), N);
    }
  }
  // The rows were put straight into the table's buffers; they are flushed before this cursor goes
  // and main opens the table with another.
  T.FlushBuffers(true, true, true, false, true);
  TDataCursor::Destroy(W);
}

void Scan(TDataCursor& C, const char* Order) {
  // Positioning and allocating the buffer stay outside the timed span. The loop ends on any result
  // but PELDAN_NONE, an error included, so a printed count below 100000 means the scan stopped
  // early.
  C.SetToBegin();
  std::vector<uint8_t> Record(C.RecordSize);
  const auto T0 = Clock::now();
  uint32_t Count = 0;
  while (C.GetNextRecord(Record.data()) == PELDAN_NONE) ++Count;
  const double Seconds = Since(T0);
  std::printf(
      "forward scan, %-13s %u records: %.3f s, %.0f records/s, %.2f records per read-ahead hint\n",
      Order, Count, Seconds, Count / Seconds,
      C.ReadAheadCalls ? double(C.ReadAheadTotal) / C.ReadAheadCalls : 0.0);
}

void RandomMoves(TDataCursor& C, const char* Order) {
  // The fixed seed gives both orders the same sequence of record numbers, so their times compare.
  // Drawing the numbers is part of the time.
  std::mt19937 Random(7);
  std::uniform_int_distribution<uint32_t> Pick(1, Rows);
  const uint32_t Moves = 100000;
  uint32_t Reached = 0;
  const auto T0 = Clock::now();
  for (uint32_t I = 0; I < Moves; ++I) Reached += C.SetToRecordNumber(Pick(Random)) ? 1 : 0;
  const double Seconds = Since(T0);
  std::printf("random SetToRecordNumber, %-13s %u moves (%u reached): %.3f s, %.2f us/move\n",
              Order, Moves, Reached, Seconds, Seconds / Moves * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path Root = argc > 1 ? argv[1] : "/tmp";
  const std::filesystem::path Path = Root / "peldan-navigationbench";
  // Clears what an earlier run may have left; only this subfolder is removed, not the folder given
  // on the command line.
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);
  {
    // Declared first in the block and so destroyed last, after the session and the directory that
    // are used under these settings.
    testing_sharing::TEngineLockSettings Settings;
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Path.string() + "/", "Bench");
    const auto T0 = Clock::now();
    Fill(Folder);
    std::printf("filled %u rows with their primary keys: %.3f s\n", Rows, Since(T0));
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName("SinseiT32");
    C->Open();
    Scan(*C, "index order");
    RandomMoves(*C, "index order");
    C->SetIndexNumber(NaturalOrderIndex);
    // Scan prints the ratio of these running totals, so without the reset the second figure would
    // mix in the first scan.
    C->ReadAheadCalls = 0;
    C->ReadAheadTotal = 0;
    Scan(*C, "natural order");
    RandomMoves(*C, "natural order");
    TDataCursor::Destroy(C);
  }
  std::filesystem::remove_all(Path);
  return 0;
}
