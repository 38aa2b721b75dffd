// Locate through the table component over 100,000 rows: by a field that leads an index, and by
// one that leads none (the cursor matches it through a temporary filter). Each figure is the
// median time of one locate over the runs.
//
//   bench_TableLocateBench [runs, default 5] [folder, default /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>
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

constexpr int Rows = 100000;
constexpr int Locates = 200;

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric input becomes one run, so Median gets at least one time.
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path Folder = benchclock::BenchFolder(argc, argv, 2, "tessary_locate_");
  InitComponentLayer();
  int Result = 0;
  try {
    // Declared inside the try block so that the table is gone before ShutdownComponentLayer runs,
    // even after an exception.
    TPELDANTable T(nullptr);
    T.SetDatabaseName(Folder.string());
    T.SetTableName("Rows");
    T.FieldDefs().AddFieldDef("ID", TFieldType::ftInteger, 0, true);
    T.FieldDefs().AddFieldDef("AMOUNT", TFieldType::ftInteger);
    T.FieldDefs().AddFieldDef("NAME", TFieldType::ftString, 20);
    // The only index leads with ID, which leaves AMOUNT as the field without one.
    T.IndexDefs().AddIndexDef("", "ID", ixPrimary | ixUnique);
    T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    T.Open();
    // One transaction spans the whole fill, so the 100,000 posts share a single commit.
    T.Database()->StartTransaction();
    for (int I = 0; I < Rows; ++I) {
      T.Append();
      T.FieldByName("ID")->SetAsInteger(I);
      // 7 and 100,000 have no common factor, so each value from 0 to 99,999 occurs exactly once
      // and any picked number can be found. For example, I = 14,286 gives 100,002 and so 2.
      T.FieldByName("AMOUNT")->SetAsInteger(I * 7 % Rows);
      T.FieldByName("NAME")->SetAsString("row " + std::to_string(I));
      T.Post();
    }
    T.Database()->Commit();

    // The fixed seed makes runs of the program with the same arguments look up the same values.
    // The sequence carries on from ID to AMOUNT, so the two fields get different ones.
    std::mt19937 Random(41);
    std::uniform_int_distribution<int> Pick(0, Rows - 1);
    for (const char* Field : {"ID", "AMOUNT"}) {
      std::vector<double> Times;
      std::string Failure;
      // A failure ends the runs for this field only; the next field is still measured.
      for (int Run = 0; Run < Runs && Failure.empty(); ++Run) {
        const auto T0 = Clock::now();
        try {
          for (int I = 0; I < Locates; ++I)
            if (!T.Locate(Field, TVariant(Pick(Random)), 0)) Failure = "a row was not found";
        } catch (const std::exception& E) {
          Failure = E.what();
        }
        // Stores the average over the 200 locates of one run, so the printed median is one of
        // averages, not of single locates.
        Times.push_back(std::chrono::duration<double>(Clock::now() - T0).count() / Locates);
      }
      if (Failure.empty())
        std::printf("locate by %-6s (%s): %.1f us\n", Field, Field[0] == 'I' ? "index" : "no index",
                    benchclock::Median(Times) * 1e6);
      else
        std::printf("locate by %-6s: failed: %s\n", Field, Failure.c_str());
    }
    T.Close();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    Result = 1;
  }
  ShutdownComponentLayer();
  std::filesystem::remove_all(Folder);
  return Result;
}
