// The case list's pattern: for each of 5,000 cases a key range on the history rows and the
// count of the rows in it, through the table component. Reported: the median time of one
// range-and-count over the runs.
//
//   bench_CaseListRangeBench [runs, default 5] [folder, default /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANTable.h"
#include "bench/BenchClock.h"

namespace {

using namespace peldan;
using Clock = std::chrono::steady_clock;

// Builds a history table of 5,000 cases with ten rows each, then for each run sets a key range on
// one case after another and adds up the record counts. The timed loop fetches no rows itself. The
// total of a run doubles as a check, since the ranges together must cover the whole table once. A
// wrong total or an exception turns the exit code to 1, and the folder is removed on either path.
constexpr int Cases = 5000;
constexpr int RowsPerCase = 10;

}  // namespace

int main(int argc, char** argv) {
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path Folder =
      benchclock::BenchFolder(argc, argv, 2, "tessary_caserange_");
  InitComponentLayer();
  int Result = 0;
  try {
    TPELDANTable T(nullptr);
    T.SetDatabaseName(Folder.string());
    T.SetTableName("SinseiT32.dat");
    T.FieldDefs().AddFieldDef("CODE", TFieldType::ftSmallint, 0, true);
    T.FieldDefs().AddFieldDef("SEQ", TFieldType::ftSmallint, 0, true);
    T.FieldDefs().AddFieldDef("SEQNO", TFieldType::ftSmallint, 0, true);
    T.FieldDefs().AddFieldDef("DATE", TFieldType::ftDate);
    T.FieldDefs().AddFieldDef("KARIIRE", TFieldType::ftInteger);
    T.FieldDefs().AddFieldDef("HENSAI", TFieldType::ftInteger);
    T.FieldDefs().AddFieldDef("RIRITSU", TFieldType::ftFloat);
    T.IndexDefs().AddIndexDef("", "CODE;SEQ;SEQNO", ixPrimary | ixUnique);
    T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    T.Open();
    // One transaction around the load, so the 50,000 posts share a single commit.
    T.Database()->StartTransaction();
    for (int Case = 0; Case < Cases; ++Case)
      for (int Row = 0; Row < RowsPerCase; ++Row) {
        T.Append();
        T.FieldByName("CODE")->SetAsInteger(9999);
        T.FieldByName("SEQ")->SetAsInteger(Case);
        T.FieldByName("SEQNO")->SetAsInteger(Row);
        T.FieldByName("KARIIRE")->SetAsInteger(Row * 1000);
        T.Post();
      }
    T.Database()->Commit();

    std::vector<double> Times;
    for (int Run = 0; Run < Runs; ++Run) {
      long Total = 0;
      const auto T0 = Clock::now();
      for (int Case = 0; Case < Cases; ++Case) {
        // Both ends name the first two of the three key fields, CODE and SEQ, with the same
        // values. SEQNO is left open, so the range for case 7 takes in its rows 0 to 9 and counts
        // 10.
        T.SetKeyRange({TVariant(9999), TVariant(Case)}, {TVariant(9999), TVariant(Case)});
        Total += T.RecordCount();
      }
      T.ClearKeyRange();
      // Divided by the number of cases, so a run of 0.5 s is stored as 100 us. The closing
      // ClearKeyRange is inside the time.
      Times.push_back(std::chrono::duration<double>(Clock::now() - T0).count() / Cases);
      if (Total != long(Cases) * RowsPerCase) {
        std::fprintf(stderr, "counted %ld rows\n", Total);
        Result = 1;
      }
    }
    std::sort(Times.begin(), Times.end());
    // Runs is at least 1, so the list is not empty. With an even number of runs this takes the
    // upper of the two middle values: for four runs, index 2.
    std::printf("range and count of one case of %d: %.1f us\n", Cases,
                Times[Times.size() / 2] * 1e6);
    T.Close();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    Result = 1;
  }
  // Reached after the try block has destroyed the table, whether it ended normally or by an
  // exception.
  ShutdownComponentLayer();
  std::filesystem::remove_all(Folder);
  return Result;
}
