// Verification of a table of N records and of one ten times larger: the time should grow about
// tenfold (the record pass reads every record once, the index trees are walked once).
//
// Usage: bench_RepairBench [records, default 1000000] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/DataTypes.h"
#include "bench/BenchClock.h"

namespace {

using namespace peldan;
using Clock = std::chrono::steady_clock;

// Fills two tables, the second ten times the size of the first, and times the verification of each
// through a newly created cursor. Fill and Verify share nothing but the directory and the table's
// name, so the verification starts from the table as Fill left it. The time of the smaller table
// is kept for the ratio printed after the larger one. A table that fails verification gets a line
// of its own, but its time still counts.
double MillisSince(Clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

TFieldDefinition Field(const char* Name, uint8_t Type, uint16_t Size) {
  // Starting from the empty definition gives the members not set here a defined value.
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.Size = Size;
  return D;
}

// A repayment history: case, sequence, amount; keyed on case and sequence, a second index on
// the amount.
void Fill(TDataDirectory& Folder, const std::string& Name, int32_t Records) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName(Name);
  C->Exclusive = true;
  TTableDefinition T;
  T.IndexPageSize = 4096;
  T.Fields = {Field("CASE", dtInteger, 0), Field("SEQ", dtInteger, 0),
              Field("AMOUNT", dtInteger, 0), Field("NOTE", dtString, 20)};
  // Field numbers start at 1; the index definitions and the SetField calls below refer to fields
  // by these numbers.
  for (size_t I = 0; I < T.Fields.size(); ++I) T.Fields[I].FieldNo = uint16_t(I + 1);
  // The first argument is the place in the key, the second the field: case comes first, then
  // sequence.
  T.Indexes[0].SetFieldNumber(1, 1);
  T.Indexes[0].SetFieldNumber(2, 2);
  // Indexes[0], the primary index, is not included in this count.
  T.SecondaryIndexCount = 1;
  T.Indexes[1].SetName("ByAmount");
  T.Indexes[1].SetFieldNumber(1, 3);
  C->CreateTable(T);
  C->Open();
  std::vector<uint8_t> Row(C->RecordSize + 8u, 0);
  for (int32_t N = 0; N < Records; ++N) {
    // One buffer serves all rows, so it is put back to the defaults before each.
    C->SetDefaultValues(Row.data());
    // Fifty rows make a case: N = 123 gives case 2, sequence 23. The pairs are unique and ascend
    // with N, so rows arrive in primary key order.
    const int32_t Case = N / 50, Seq = N % 50, Amount = (N * 7919) % 1000003;
    C->SetField(1, Row.data(), false, false, &Case);
    C->SetField(2, Row.data(), false, false, &Seq);
    C->SetField(3, Row.data(), false, false, &Amount);
    C->SetField(4, Row.data(), false, false, "repayment");
    C->AppendRecord(Row.data(), false);
  }
  TDataCursor::Destroy(C);
}

double Verify(TDataDirectory& Folder, const std::string& Name) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName(Name);
  C->Exclusive = true;
  const auto Start = Clock::now();
  // Called without opening the cursor first; the clock stops before the cursor is destroyed.
  const bool Sound = C->RepairTable(true);
  const double Ms = MillisSince(Start);
  TDataCursor::Destroy(C);
  if (!Sound) std::printf("%s: verification found faults\n", Name.c_str());
  return Ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t Records = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::string Dir = benchclock::BenchFolder(argc, argv, 2, "repairbench-").string() + "/";
  GetEngine().Activate("peldan.lck");
  {
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Dir, "Bench");
    double Small = 0;
    for (const int32_t N : {Records / 10, Records}) {
      const std::string Name = "History" + std::to_string(N);
      Fill(Folder, Name, N);
      const double Ms = Verify(Folder, Name);
      std::printf("verify of %d records: %.0f ms (%.2f us a record)\n", N, Ms, Ms * 1000 / N);
      // Small is still 0 in the first round, so the ratio is printed only for the larger table:
      // 120 ms and then 1260 ms give 10.5.
      if (Small > 0) std::printf("ten times the records: %.1f times as long\n", Ms / Small);
      Small = Ms;
    }
  }
  // Removes the folder only when none was given, after the block above has ended the session and
  // the directory.
  if (argc <= 2) std::filesystem::remove_all(Dir);
  return 0;
}
