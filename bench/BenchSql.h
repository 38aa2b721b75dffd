#pragma once
// What the SQL benchmark programs share: their start, a folder of tables on a session of its
// own, statements run as pldsql runs them and the single integer of a COUNT(*) query.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

namespace benchsql {

inline void Require(bool Condition, const std::string& What) {
  if (!Condition) throw std::runtime_error(What);
}

struct TBenchStart {
  int Runs;
  std::filesystem::path Folder;
};

// Freed memory kept for reuse as pldsql keeps it; the runs of argv[1] (5 unless given) and the
// folder of argv[2] (a new one under the temporary folder unless given).
inline TBenchStart Start(int argc, char** argv, const char* Prefix) {
  peldan::KeepFreedMemoryForReuse();
  return {argc > 1 ? std::max(1, std::atoi(argv[1])) : 5,
          benchclock::BenchFolder(argc, argv, 2, Prefix)};
}

// A folder of tables at Path with the SQL engine installed and a private folder of its own.
class TSqlFolder {
 public:
  explicit TSqlFolder(const std::string& Path) : FFolder(&FSession, Path, "Bench") {
    peldan::InstallDataDirectories();
    peldan::InstallSQLEngine();
    std::filesystem::create_directories(Path + "/private");
    FSession.SetPrivateDir(Path + "/private");
  }
  // The rows the statement changed.
  uint32_t Run(const std::string& SQL) {
    peldan::TDataCursor* C = nullptr;
    peldan::TQueryStatement* S = Execute(SQL, C);
    const uint32_t Rows = S->RowsAffected;
    peldan::TQueryStatement::Destroy(S);
    return Rows;
  }
  // The single Integer of a COUNT(*) query; -1 without a row.
  int64_t Count(const std::string& SQL) {
    peldan::TDataCursor* C = nullptr;
    peldan::TQueryStatement* S = Execute(SQL, C);
    Require(C != nullptr, "no result for " + SQL);
    std::vector<uint8_t> Record(C->RecordSize, 0);
    C->SetToBegin();
    int64_t N = -1;
    if (C->GetNextRecord(Record.data()) == 0) {
      bool IsNull = false;
      uint8_t Value[16] = {};
      C->GetField(1, Record.data(), IsNull, Value);
      if (C->GetFieldDefinition(1)->DataType == peldan::dtLargeInt) {
        std::memcpy(&N, Value, 8);
      } else {
        int32_t V;
        std::memcpy(&V, Value, 4);
        N = V;
      }
    }
    peldan::TQueryStatement::Destroy(S);
    return N;
  }

 protected:
  peldan::TDataSession FSession{peldan::GetEngine()};
  peldan::TDataDirectory FFolder;

 private:
  // The statement on a handle of its own, prepared and run; its result in C, the handle the
  // caller's to destroy.
  peldan::TQueryStatement* Execute(const std::string& SQL, peldan::TDataCursor*& C) {
    peldan::TQueryStatement* S = peldan::TQueryStatement::Create(&FFolder);
    S->PrepareStatement(SQL, 1, 1);
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    return S;
  }
};

}  // namespace benchsql
