// Statements just below and just above the size at which a statement counts as large
// (LargeStatementMemory, as its preparation counts it): ten `SELECT COUNT(*) FROM t WHERE id IN
// (<n items>)` in a row on one session, as pldsql runs them, for each of the two lists side by
// side. A large statement that ran should cost about what its size says: the ratio of the two
// times, per item, stays near 1; a statement that gave its pages back to the system after it
// ran and faulted them in again on the next would show several times that. The figures are the
// medians of the runs.
//
//   bench_LargeStatementBench [runs, default 5] [folder, default a new one under /tmp]
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/DataCursor.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/OS.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Median;
using benchclock::Since;

void Require(bool Condition, const std::string& What) {
  if (!Condition) throw std::runtime_error(What);
}

std::string InList(int Items) {
  std::string SQL = "SELECT COUNT(*) FROM t WHERE id IN (1";
  for (int I = 1; I < Items; ++I) SQL += "," + std::to_string(1000000 + I);
  return SQL + ")";
}

class TPeldan {
 public:
  explicit TPeldan(const std::string& Path) : FFolder(&FSession, Path, "Bench") {
    InstallDataDirectories();
    InstallSQLEngine();
    std::filesystem::create_directories(Path + "/private");
    FSession.SetPrivateDir(Path + "/private");
    Count("CREATE TABLE t (id INTEGER)", false);
    for (int I = 1; I <= 100; ++I) Count("INSERT INTO t VALUES (" + std::to_string(I) + ")", false);
    FFolder.KeepTablesOpen = true;
  }
  // What a statement's preparation is counted as taking.
  uint64_t PreparedMemory(const std::string& SQL) {
    TQueryStatement* S = TQueryStatement::Create(&FFolder);
    S->PrepareStatement(SQL, 1, 1);
    const uint64_t Bytes = dynamic_cast<TLocalQueryStatement&>(*S).PreparedMemory();
    TQueryStatement::Destroy(S);
    return Bytes;
  }
  // The single Integer of a COUNT(*) query, run as pldsql runs a statement.
  int64_t Count(const std::string& SQL, bool Counts = true) {
    TQueryStatement* S = TQueryStatement::Create(&FFolder);
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    int64_t N = -1;
    if (Counts) {
      Require(C != nullptr, "no result");
      std::vector<uint8_t> Record(C->RecordSize, 0);
      C->SetToBegin();
      if (C->GetNextRecord(Record.data()) == 0) {
        bool IsNull = false;
        uint8_t Value[16] = {};
        C->GetField(1, Record.data(), IsNull, Value);
        if (C->GetFieldDefinition(1)->DataType == dtLargeInt) {
          std::memcpy(&N, Value, 8);
        } else {
          int32_t V;
          std::memcpy(&V, Value, 4);
          N = V;
        }
      }
    }
    TQueryStatement::Destroy(S);
    return N;
  }

 private:
  TDataSession FSession{GetEngine()};
  TDataDirectory FFolder;
};

}  // namespace

int main(int argc, char** argv) {
  peldan::KeepFreedMemoryForReuse();
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path Folder = benchclock::BenchFolder(argc, argv, 2, "largestatement");
  try {
    TPeldan P(Folder.string());
    // The items that make a statement of the threshold's size, from a list well below it.
    const int Probe = 10000;
    const double PerItem = double(P.PreparedMemory(InList(Probe))) / Probe;
    Require(PerItem > 0, "no memory counted");
    const int AtThreshold = int(double(LargeStatementMemory) / PerItem);
    struct TSide {
      const char* Name;
      int Items;
      uint64_t Memory = 0;
      double Seconds = 0;
    };
    TSide Sides[] = {{"just below", AtThreshold * 9 / 10}, {"just above", AtThreshold * 11 / 10}};
    for (TSide& Side : Sides) {
      Side.Memory = P.PreparedMemory(InList(Side.Items));
      Require((Side.Memory >= LargeStatementMemory) == (&Side == &Sides[1]),
              std::string(Side.Name) + " is on the wrong side of the threshold");
    }
    std::vector<std::vector<double>> Times(2);
    for (int R = 0; R < Runs; ++R)
      for (int I = 0; I < 2; ++I) {
        const std::string SQL = InList(Sides[I].Items);
        const auto T0 = Clock::now();
        for (int K = 0; K < 10; ++K) Require(P.Count(SQL) == 1, "wrong count");
        Times[I].push_back(Since(T0));
      }
    std::printf("%-11s %8s %12s %18s %14s\n", "statements", "items", "counted MiB",
                "seconds for ten", "us per item");
    for (int I = 0; I < 2; ++I) {
      Sides[I].Seconds = Median(Times[I]);
      std::printf("%-11s %8d %12.1f %18.3f %14.3f\n", Sides[I].Name, Sides[I].Items,
                  double(Sides[I].Memory) / (1 << 20), Sides[I].Seconds,
                  Sides[I].Seconds / 10 / Sides[I].Items * 1e6);
    }
    const double Ratio = (Sides[1].Seconds / Sides[1].Items) / (Sides[0].Seconds / Sides[0].Items);
    std::printf("above / below, per item: %.2f\n", Ratio);
    std::filesystem::remove_all(Folder);
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench_LargeStatementBench: %s\n", E.what());
    return 2;
  }
}
