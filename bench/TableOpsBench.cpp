// Whole-table work on a repayment history of N records with three indexes: optimise in the
// order of a secondary index, alter by rebuild (a wider text field) and alter by indexes only
// (one more secondary index). Each is run three times; the median is printed.
//
// Usage: bench_TableOpsBench [records, default 100000] [folder]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/DataTypes.h"

namespace {

using namespace peldan;

// Leaves FieldNo unset; History numbers the fields by their position.
TFieldDefinition Field(const char* Name, uint8_t Type, uint16_t Size) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.Size = Size;
  return D;
}

// Fields lists field numbers in key order, and key positions count from 1: {3, 2} puts field 3 in
// position 1 and field 2 in position 2.
TIndexDefinition Index(const char* Name, std::vector<uint16_t> Fields, bool Unique) {
  TIndexDefinition D;
  D.SetName(Name);
  D.SetUnique(Unique);
  for (size_t J = 0; J < Fields.size(); ++J) D.SetFieldNumber(int(J) + 1, Fields[J]);
  return D;
}

// CASE, SEQ (primary), AMOUNT and NOTE (one secondary index each); NoteSize varies the record.
TTableDefinition History(uint16_t NoteSize, bool ExtraIndex) {
  TTableDefinition T;
  T.IndexPageSize = 4096;
  T.LastAutoIncValue = 0xFFFFFFFFu;
  T.Fields = {Field("CASE", dtInteger, 0), Field("SEQ", dtInteger, 0),
              Field("AMOUNT", dtInteger, 0), Field("NOTE", dtString, NoteSize)};
  // Numbers the fields 1 to 4, which are the numbers the index definitions below refer to.
  for (size_t I = 0; I < T.Fields.size(); ++I) T.Fields[I].FieldNo = uint16_t(I + 1);
  T.Indexes[0] = Index("", {1, 2}, true);
  // The primary index in slot 0 isn't counted. ByAmountSeq is always filled in at slot 3 but takes
  // part only when the count is 3.
  T.SecondaryIndexCount = ExtraIndex ? 3 : 2;
  T.Indexes[1] = Index("ByAmount", {3}, false);
  T.Indexes[2] = Index("ByNote", {4}, false);
  T.Indexes[3] = Index("ByAmountSeq", {3, 2}, false);
  return T;
}

// Returns a cursor that isn't open yet, which is how Measure passes it to the work. The caller
// must destroy it.
TDataCursor* Closed(TDataDirectory& Folder) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName("History");
  C->Exclusive = true;
  return C;
}

void Fill(TDataDirectory& Folder, int32_t Records) {
  TDataCursor* C = Closed(Folder);
  TTableDefinition T = History(20, false);
  // Replaces the table of the previous run, which may have been altered to a wider NOTE or an
  // extra index.
  T.Overwrite = true;
  C->CreateTable(T);
  C->Open();
  std::vector<uint8_t> Row(C->RecordSize + 8u, 0);
  for (int32_t N = 0; N < Records; ++N) {
    // The row buffer is used again for each record, so it is reset before the fields are set.
    C->SetDefaultValues(Row.data());
    // Case and Seq form a unique key: N = 123 gives 2 and 23. Amount jumps about, with 997,794 for
    // N = 126 and 5,710 for N = 127, so its order differs from the order of appending.
    const int32_t Case = N / 50, Seq = N % 50, Amount = (N * 7919) % 1000003;
    // Notes repeat after 997 records, so ByNote holds duplicate keys. The longest, "repayment
    // 996", has 13 characters and fits the 20 of NOTE.
    const std::string Note = "repayment " + std::to_string(N % 997);
    C->SetField(1, Row.data(), false, false, &Case);
    C->SetField(2, Row.data(), false, false, &Seq);
    C->SetField(3, Row.data(), false, false, &Amount);
    C->SetField(4, Row.data(), false, false, Note.c_str());
    C->AppendRecord(Row.data(), false);
  }
  TDataCursor::Destroy(C);
}

// Median seconds of three runs of Work, each on a freshly filled table.
double Measure(TDataDirectory& Folder, int32_t Records,
               const std::function<void(TDataCursor&)>& Work) {
  std::vector<double> Times;
  for (int Run = 0; Run < 3; ++Run) {
    // The work changes the table, so each run starts from a new fill, which stays outside the
    // clock.
    Fill(Folder, Records);
    TDataCursor* C = Closed(Folder);
    const auto Start = benchclock::Clock::now();
    Work(*C);
    Times.push_back(benchclock::Since(Start));
    TDataCursor::Destroy(C);
  }
  return benchclock::Median(Times);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t Records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string Dir = benchclock::BenchFolder(argc, argv, 2, "tableopsbench-").string() + "/";
  GetEngine().Activate("peldan.lck");
  {
    // The inner block ends the folder and the session before the directory is removed.
    TDataSession Session(GetEngine());
    Session.SetPrivateDir(Dir);
    TDataDirectory Folder(&Session, Dir, "Bench");
    const auto Report = [&](const char* What, double Seconds) {
      std::printf("%-28s %8.3f s  (%.2f us a record)\n", What, Seconds, Seconds * 1e6 / Records);
    };
    std::printf("%d records, three indexes\n", Records);
    Report("optimise by ByAmount",
           Measure(Folder, Records, [](TDataCursor& C) { C.OptimizeTable("ByAmount", true); }));
    // Only the size of NOTE differs from the filled table, 30 against 20, so the records
    // themselves change length.
    Report("alter by rebuild", Measure(Folder, Records, [](TDataCursor& C) {
             TTableDefinition T = History(30, false);
             C.AlterTable(T, true);
           }));
    // The fields stay as they were filled; only the index count goes from 2 to 3, which adds
    // ByAmountSeq.
    Report("alter by indexes only", Measure(Folder, Records, [](TDataCursor& C) {
             TTableDefinition T = History(20, true);
             C.AlterTable(T, true);
           }));
  }
  // A folder named on the command line is kept.
  if (argc <= 2) std::filesystem::remove_all(Dir);
  return 0;
}
