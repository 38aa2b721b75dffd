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
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "bench/BenchSql.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Median;
using benchclock::Since;
using benchsql::Require;

std::string InList(int Items) {
  std::string SQL = "SELECT COUNT(*) FROM t WHERE id IN (1";
  for (int I = 1; I < Items; ++I) SQL += "," + std::to_string(1000000 + I);
  return SQL + ")";
}

class TPeldan : public benchsql::TSqlFolder {
 public:
  explicit TPeldan(const std::string& Path) : TSqlFolder(Path) {
    Run("CREATE TABLE t (id INTEGER)");
    for (int I = 1; I <= 100; ++I) Run("INSERT INTO t VALUES (" + std::to_string(I) + ")");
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
};

}  // namespace

int main(int argc, char** argv) {
  const auto [Runs, Folder] = benchsql::Start(argc, argv, "largestatement");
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
