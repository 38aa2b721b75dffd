// Commits with flush through the cursor on a SinseiT32 table of N rows: 1,000 one-row inserts,
// each its own transaction, and one transaction updating 1,000 rows by key. Prints the time per
// commit (median of three runs) and the syncs each commit cost, counted at the file layer.
//
// With "bulk" first: N rows inserted in one transaction instead, its time and the process's peak
// memory (the transaction's memory is bounded by the engine's spill threshold).
//
// Usage: bench_CommitBench [rows, default 10000] [folder]
//        bench_CommitBench bulk [rows, default 1000000] [folder]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/PhysicalFile.h"

namespace {

using namespace peldan;
using namespace peldan::cursortest;
using benchclock::Clock;
using benchclock::Median;
using benchclock::Since;

// Measures what a flushed commit costs in time and in syncs. A file factory installed for the life
// of main's normal path makes disk files that add to this counter, and Run takes the difference
// around each measured part, which leaves the initial load out. The bulk path branches off before
// the factory is installed, so it runs on the ordinary files. Both paths create the table through
// an exclusive cursor, destroy it, and work through a second one.
std::atomic<uint64_t> Syncs{0};

// Counts calls to Flush, whether or not the underlying flush succeeds.
class TCountingFile : public TPhysicalFile {
 public:
  using TPhysicalFile::TPhysicalFile;
  bool Flush() override {
    ++Syncs;
    return TPhysicalFile::Flush();
  }
};

// Swaps itself into the global file table and puts the previous factory back on destruction. It
// has to stay alive while files are being made, since the table holds a plain pointer to it.
// In-memory files go to the base factory and are not counted.
class TCountingFiles : public TFileFactory {
 public:
  TCountingFiles() { FPrevious = GetFileTable().SetFactory(this); }
  ~TCountingFiles() override { GetFileTable().SetFactory(FPrevious); }
  std::shared_ptr<TBaseFile> MakeFile(const std::string& Name, bool InMemory) override {
    if (InMemory) return TFileFactory::MakeFile(Name, InMemory);
    return std::make_shared<TCountingFile>(Name);
  }

 private:
  TFileFactory* FPrevious = nullptr;
};

void Require(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(What);
}

struct TFigures {
  double InsertCommit = 0, UpdateCommit = 0;
  double InsertSyncs = 0, UpdateSyncs = 0;
};

// Starts from an emptied folder, so the runs do not see each other's rows. The load is committed
// before the first clock and counter reading.
TFigures Run(const std::string& Path, int Rows) {
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);
  TFigures F;
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Bench");
  {
    TDataCursor* Creator = TDataCursor::Create(&Folder);
    Creator->SetTableName("SinseiT32");
    Creator->Exclusive = true;
    TTableDefinition T = SinseiT32();
    T.Overwrite = true;
    Creator->CreateTable(T);
    // The exclusive cursor has to go before the table is opened again below.
    TDataCursor::Destroy(Creator);
  }
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName("SinseiT32");
  C->Open();
  const int PerCase = 100;
  Folder.StartTransaction();
  for (int I = 0; I < Rows; ++I) {
    TRow Row = HistoryRow(*C, int16_t(I / PerCase + 1), int16_t(I % PerCase + 1), I);
    C->AppendRecord(Row.data(), false);
  }
  Folder.Commit(true, true);

  // One-row inserts, each committed with flush, into cases past the loaded ones.
  const int Commits = 1000;
  // Keeps the new keys clear of the loaded ones. For 10,000 rows the load uses cases 1 to 100, and
  // the inserts start at 10,000 / 100 + 2 = 102 and end in case 111.
  const int16_t FirstNew = int16_t(Rows / PerCase + 2);
  uint64_t Before = Syncs;
  auto T0 = Clock::now();
  // Building the row and starting the transaction are inside the time, so the figure is for the
  // whole cycle and not for Commit alone.
  for (int I = 0; I < Commits; ++I) {
    TRow Row = HistoryRow(*C, int16_t(FirstNew + I / PerCase), int16_t(I % PerCase + 1), I);
    Folder.StartTransaction();
    C->AppendRecord(Row.data(), false);
    Folder.Commit(true, true);
  }
  F.InsertCommit = Since(T0) / Commits;
  F.InsertSyncs = double(Syncs - Before) / Commits;

  // 1,000 rows updated by key (spread over the table) in one transaction.
  const uint32_t Borrowed = C->GetFieldNumber("KARIIRE");
  Before = Syncs;
  T0 = Clock::now();
  Folder.StartTransaction();
  // For 10,000 rows the step is 10 and rows 0, 10, ... 9,990 are updated. Below 1,000 rows the
  // step stays 1 and each row is updated once. When Rows is not a multiple, as with 10,500, the
  // second loop condition stops at 1,000 updates.
  const int Step = std::max(1, Rows / 1000);
  for (int I = 0; I < Rows && I / Step < 1000; I += Step) {
    TRow Want = HistoryRow(*C, int16_t(I / PerCase + 1), int16_t(I % PerCase + 1), 0);
    TRow Read(Want.size());
    Require(C->Find(false, Want.data(), 0, false, 0, Read.data()), "find");
    C->BeginRecordEdit(Read.data());
    const int32_t Value = -I;
    C->SetField(Borrowed, Read.data(), false, false, &Value);
    C->ModifyRecord(Read.data());
  }
  Folder.Commit(true, true);
  // Not divided, unlike the insert figures: this is the whole transaction with its 1,000 finds and
  // updates.
  F.UpdateCommit = Since(T0);
  F.UpdateSyncs = double(Syncs - Before);
  TDataCursor::Destroy(C);
  return F;
}

// Loads all rows in one transaction. The arguments sit one place later than in the normal path
// because argv[1] is the word "bulk".
int Bulk(int argc, char** argv) {
  const int Rows = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const std::filesystem::path Folder = benchclock::BenchFolder(argc, argv, 3, "peldan-bulk-");
  const std::string Path = Folder.string() + "/";
  double Seconds;
  int32_t Spilled;
  {
    TDataSession S(GetEngine());
    TDataDirectory Dir(&S, Path, "Bench");
    TDataCursor* Creator = TDataCursor::Create(&Dir);
    Creator->SetTableName("SinseiT32");
    Creator->Exclusive = true;
    TTableDefinition T = SinseiT32();
    T.Overwrite = true;
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    TDataCursor* C = TDataCursor::Create(&Dir);
    C->SetTableName("SinseiT32");
    C->Open();
    const auto T0 = Clock::now();
    Dir.StartTransaction();
    for (int I = 0; I < Rows; ++I) {
      TRow Row = HistoryRow(*C, int16_t(I / 100 + 1), int16_t(I % 100 + 1), I);
      C->AppendRecord(Row.data(), false);
    }
    // Read while the transaction is still open, before Commit deals with the pending records.
    Spilled = C->Table->DataFile().SpilledCount();
    Dir.Commit(true, true);
    Seconds = Since(T0);
    Require(C->Table->GetRecordCount() == uint32_t(Rows), "count");
    TDataCursor::Destroy(C);
  }
  rusage Usage{};
  // Peak memory is that of the whole process. Linux reports ru_maxrss in kilobytes, hence the
  // division by 1,024 for megabytes.
  getrusage(RUSAGE_SELF, &Usage);
  std::printf(
      "%d rows in one transaction: %.2f s, %.2f us a row, peak memory %.0f MB, %d records "
      "spilled\n",
      Rows, Seconds, Seconds / Rows * 1e6, double(Usage.ru_maxrss) / 1024, Spilled);
  // A folder named on the command line is kept; one chosen by default is removed.
  if (argc <= 3) std::filesystem::remove_all(Folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "bulk") return Bulk(argc, argv);
  const int Rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::filesystem::path Folder = benchclock::BenchFolder(argc, argv, 2, "peldan-commit-");
  TCountingFiles Counting;
  std::vector<double> Insert, Update;
  TFigures Last;
  for (int R = 0; R < 3; ++R) {
    // Times are gathered over the three runs, but the sync counts printed below are those of the
    // last run.
    Last = Run((Folder / ("run" + std::to_string(R))).string() + "/", Rows);
    Insert.push_back(Last.InsertCommit);
    Update.push_back(Last.UpdateCommit);
  }
  std::printf("rows %d\n", Rows);
  std::printf("1,000 one-row inserts, each committed with flush: %.3f ms a commit, %.1f syncs\n",
              Median(Insert) * 1e3, Last.InsertSyncs);
  std::printf("1,000 rows updated by key, one commit with flush: %.3f s, %.0f syncs\n",
              Median(Update), Last.UpdateSyncs);
  if (argc <= 2) std::filesystem::remove_all(Folder);
  return 0;
}
