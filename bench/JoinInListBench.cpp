// IN tests among a join's per-row conditions: an uncorrelated IN sub-query and a 4,000-constant
// IN list under OR in the WHERE of a join of a and b (n rows each, b.y indexed), at n = 2,000,
// 4,000 and 8,000. Each figure is the median of the runs; the time per joined row should stay
// as n grows, though the sub-query's values grow with n: a search, not a walk, per row. The
// last column is the time per row against n = 2,000's; over 2 is flagged. Row counts are
// checked against the same count worked out here.
//
//   bench_JoinInListBench [runs, default 5] [folder, default a new one under /tmp]
#include <cstdio>
#include <random>
#include <set>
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

struct TRow {
  int32_t Id, X, Y, Z;
};

std::vector<TRow> Generate(uint32_t Seed, int N) {
  std::mt19937 R(Seed);
  std::vector<TRow> T;
  for (int I = 1; I <= N; ++I)
    T.push_back({I, int32_t(R() % (4 * N)), int32_t(R() % N), int32_t(R() % (4 * N))});
  return T;
}

class TPeldan : public benchsql::TSqlFolder {
 public:
  using TSqlFolder::TSqlFolder;
  void Fill(const char* Name, const std::vector<TRow>& T) {
    Run(std::string("CREATE TABLE ") + Name + " (id INTEGER, x INTEGER, y INTEGER, z INTEGER)");
    FFolder.StartTransaction(nullptr);
    TDataCursor* C = TDataCursor::Create(&FFolder);
    C->SetTableName(Name);
    C->Open();
    std::vector<uint8_t> Record(C->RecordSize, 0);
    for (const TRow& R : T) {
      C->SetDefaultValues(Record.data());
      C->SetField(1, Record.data(), false, false, &R.Id);
      C->SetField(2, Record.data(), false, false, &R.X);
      C->SetField(3, Record.data(), false, false, &R.Y);
      C->SetField(4, Record.data(), false, false, &R.Z);
      C->AppendRecord(Record.data(), false);
    }
    TDataCursor::Destroy(C);
    FFolder.Commit(true, true);
    FFolder.KeepTablesOpen = true;
  }
};

struct TCase {
  const char* Name;
  std::string SQL;
  int64_t Expected;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [Runs, Folder] = benchsql::Start(argc, argv, "joininlist");
  try {
    std::printf("%-26s %7s %11s %13s %8s\n", "query", "n", "seconds", "us per row", "growth");
    std::vector<double> Base(2, 0.0);
    bool Over = false;
    for (const int N : {2000, 4000, 8000}) {
      const std::vector<TRow> A = Generate(uint32_t(20261218 + N), N);
      const std::vector<TRow> B = Generate(uint32_t(20261219 + N), N);
      const std::filesystem::path Here = Folder / std::to_string(N);
      std::filesystem::create_directories(Here);
      TPeldan P(Here.string());
      P.Fill("a", A);
      P.Fill("b", B);
      P.Run("CREATE INDEX by ON b (y)");
      const int K = 3 * N;
      std::set<int32_t> Sub, List;
      for (const TRow& R : B)
        if (R.Z < 2 * N) Sub.insert(R.X);
      std::string Items;
      for (int I = 0; I < 4000; ++I) {
        const int32_t V = int32_t(I * 2);
        List.insert(V);
        Items += (I ? ", " : "") + std::to_string(V);
      }
      std::vector<std::vector<const TRow*>> ByY(N);
      for (const TRow& R : B) ByY[R.Y].push_back(&R);
      int64_t SubCount = 0, ListCount = 0;
      for (const TRow& Pr : A)
        for (const TRow* Rr : ByY[Pr.Y]) {
          SubCount += Rr->X > K || Sub.count(Pr.Z);
          ListCount += Rr->X > K || List.count(Pr.Z);
        }
      const std::string Join = "SELECT COUNT(*) FROM a p JOIN b r ON p.y = r.y WHERE (r.x > " +
                               std::to_string(K) + " OR p.z IN ";
      const TCase Cases[] = {
          {"join OR IN (SELECT ...)",
           Join + "(SELECT q.x FROM b q WHERE q.z < " + std::to_string(2 * N) + "))", SubCount},
          {"join OR IN (4,000 items)", Join + "(" + Items + "))", ListCount},
      };
      for (std::size_t I = 0; I < 2; ++I) {
        const TCase& C = Cases[I];
        std::vector<double> Times;
        for (int R = 0; R < Runs; ++R) {
          const auto T0 = Clock::now();
          const int64_t Got = P.Count(C.SQL);
          Times.push_back(Since(T0));
          Require(Got == C.Expected, std::string(C.Name) + ": " + std::to_string(Got) +
                                         " rows, expected " + std::to_string(C.Expected));
        }
        const double S = Median(Times);
        const double PerRow = S / N * 1e6;
        if (N == 2000) Base[I] = PerRow;
        const double Growth = Base[I] > 0 ? PerRow / Base[I] : 0.0;
        if (Growth > 2) Over = true;
        std::printf("%-26s %7d %11.4f %13.3f %8.2f%s\n", C.Name, N, S, PerRow, Growth,
                    Growth > 2 ? "  OVER 2" : "");
      }
    }
    std::filesystem::remove_all(Folder);
    return Over ? 1 : 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench_JoinInListBench: %s\n", E.what());
    return 2;
  }
}
