// Whole-table figures of the storage engine against SQLite on the same machine and disk:
//  - appending 10k, 25k, 50k and 100k records inside one transaction (time per record must stay
//    flat as the count grows);
//  - a sequential scan of a cold table through the data file's read-ahead: system reads per
//    read-ahead run and the time against a SQLite table scan.
// Plain program; prints one line per figure.
//
//   bench_TableBench [folder, default /tmp]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/BenchClock.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace {

using namespace peldan;
using benchclock::Clock;
using benchclock::Since;

// The records of the bench: an Integer and a 40-character String, as a case list row might be.
TTableCreation Rows() {
  TTableCreation C;
  C.Fields = tabletest::Layout({tabletest::Field("N", testing_sharing::IntegerType),
                                tabletest::Field("Name", testing_sharing::StringType, 40)});
  C.Settings.IndexPageSize = 1024;
  return C;
}

// Takes the buffer one past the physical count and raises the count last, so the next call gets
// the next record. The caller holds the table's write lock around the whole run of calls.
void Append(TDataTable& T, int32_t N) {
  THeldBuffer<TRecord> R(T.GetRecordBuffer(nullptr, T.GetPhysicalRecordCount() + 1));
  R->SetStatus(0);
  R->SetRecordID(T.NextRecordID());
  // Byte 25 is set to 1 ahead of N in bytes 26 to 29, and byte 30 to 1 ahead of the text from byte
  // 31. PeldanScan reads N back from the same offset, so the two must change together.
  R->Data()[25] = 1;
  std::memcpy(R->Data() + 26, &N, 4);
  R->Data()[30] = 1;
  // "Case " and 35 digits make exactly the 40 characters of Name; the 41st byte is the terminating
  // zero.
  std::snprintf(reinterpret_cast<char*>(R->Data() + 31), 41, "Case %035d", N);
  R->MarkDirty();
  T.IncRecordCount();
}

// Creates the table, closes it and opens it again before the clock starts. The time runs from the
// start of the transaction to the end of the commit and leaves out the final close.
double PeldanAppend(const std::string& Path, int Count) {
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Bench");
  TDataTable* T = Folder.CreateTable("Rows", false, Rows());
  Folder.CloseTable(T, true, false, false, false);
  T = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
  const auto T0 = Clock::now();
  Folder.StartTransaction();
  // Taken once around the loop, so the time per record holds no locking of its own.
  T->AcquireWriteLock();
  for (int32_t N = 1; N <= Count; ++N) Append(*T, N);
  T->ReleaseWriteLock();
  Folder.Commit(true, true);
  const double Seconds = Since(T0);
  Folder.CloseTable(T, true, false, false, false);
  return Seconds;
}

// An SQL error ends the whole program with exit code 2, so callers needn't check a result.
void Exec(sqlite3* Db, const char* Sql) {
  char* Error = nullptr;
  if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", Error ? Error : "?");
    std::exit(2);
  }
}

double SqliteAppend(const std::string& File, int Count) {
  // A file left behind would make CREATE TABLE fail, and Exec would end the program.
  std::filesystem::remove(File);
  sqlite3* Db = nullptr;
  sqlite3_open(File.c_str(), &Db);
  Exec(Db, "CREATE TABLE Rows(N INTEGER, Name TEXT)");
  const auto T0 = Clock::now();
  // Without an explicit transaction SQLite would commit after each insert, which would not compare
  // with the single commit of PeldanAppend.
  Exec(Db, "BEGIN");
  sqlite3_stmt* Insert = nullptr;
  sqlite3_prepare_v2(Db, "INSERT INTO Rows VALUES(?, ?)", -1, &Insert, nullptr);
  char Name[48];
  for (int N = 1; N <= Count; ++N) {
    std::snprintf(Name, sizeof Name, "Case %035d", N);
    sqlite3_bind_int(Insert, 1, N);
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. Name is rewritten only after
    // the statement has been stepped and reset.
    sqlite3_bind_text(Insert, 2, Name, -1, SQLITE_STATIC);
    sqlite3_step(Insert);
    sqlite3_reset(Insert);
  }
  // A statement that isn't finalized would make sqlite3_close refuse to close the database.
  sqlite3_finalize(Insert);
  Exec(Db, "COMMIT");
  const double Seconds = Since(T0);
  sqlite3_close(Db);
  return Seconds;
}

struct TScan {
  double Seconds;
  uint32_t SystemReads;
  uint32_t Records;
  int32_t ReadAhead;
};

// Opens the table in a session of its own and reads every physical record in order, with the
// forward direction passed to each call.
TScan PeldanScan(const std::string& Path) {
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Bench");
  TDataTable* T = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
  // 64 bits are needed: the numbers 1 to 100,000 add up to 5,000,050,000.
  int64_t Sum = 0;
  const auto T0 = Clock::now();
  const uint32_t Count = T->GetPhysicalRecordCount();
  for (uint32_t N = 1; N <= Count; ++N) {
    THeldBuffer<TRecord> R(T->GetRecordBuffer(nullptr, N, kDirectionForward, true));
    int32_t V;
    std::memcpy(&V, R->Data() + 26, 4);
    Sum += V;
  }
  // Braced values are evaluated from left to right, so the time is taken before the other figures
  // are fetched. SystemReads is reported as it stands, with no starting value subtracted.
  TScan Result{Since(T0), T->DataFile().SystemReads, Count,
               T->DataFile().ReadAheadCount(nullptr, kDirectionForward)};
  // Using Sum keeps the compiler from dropping the reads as dead work; the real total is far from
  // 42, so nothing is printed.
  if (Sum == 42) std::puts("");
  Folder.CloseTable(T, true, false, false, false);
  return Result;
}

double SqliteScan(const std::string& File) {
  sqlite3* Db = nullptr;
  sqlite3_open(File.c_str(), &Db);
  sqlite3_stmt* Select = nullptr;
  const auto T0 = Clock::now();
  // Name is selected although only N is read. Preparing the statement is part of the measured
  // time.
  sqlite3_prepare_v2(Db, "SELECT N, Name FROM Rows", -1, &Select, nullptr);
  int64_t Sum = 0;
  while (sqlite3_step(Select) == SQLITE_ROW) Sum += sqlite3_column_int(Select, 0);
  sqlite3_finalize(Select);
  const double Seconds = Since(T0);
  if (Sum == 42) std::puts("");
  sqlite3_close(Db);
  return Seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path Root = argc > 1 ? argv[1] : "/tmp";
  const std::filesystem::path Folder = Root / "peldan-tablebench";
  testing_sharing::TEngineLockSettings Settings;
  double First = 0;
  for (const int Count : {10000, 25000, 50000, 100000}) {
    // Each count starts from an empty folder, and the last one is left in place for the scans
    // below.
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    const double P = PeldanAppend(Folder.string() + "/", Count);
    const double Q = SqliteAppend((Folder / "rows.sqlite").string(), Count);
    const double PerRecord = P / Count * 1e6;
    // The first round, 10,000 records, becomes the yardstick: it prints x1.00, and a later round
    // at twice its time per record would print x2.00.
    if (First == 0) First = PerRecord;
    std::printf(
        "append %6d in one transaction: %.3f s, %.2f us/record (x%.2f of 10k), SQLite %.3f s, "
        "ratio to SQLite %.2f\n",
        Count, P, PerRecord, PerRecord / First, Q, P / Q);
  }
  // The last folder holds 100,000 rows in both.
  const TScan Scan = PeldanScan(Folder.string() + "/");
  const double Q = SqliteScan((Folder / "rows.sqlite").string());
  // Rounds up so that a last, partly filled run counts: with a read-ahead of 64, 100,000 records
  // would give 1,563 runs.
  const uint32_t Runs = (Scan.Records + uint32_t(Scan.ReadAhead) - 1) / uint32_t(Scan.ReadAhead);
  std::printf(
      "scan %u records: %.3f s, %u system reads for %u read-ahead runs of %d, SQLite %.3f s, "
      "ratio to SQLite %.2f\n",
      Scan.Records, Scan.Seconds, Scan.SystemReads, Runs, Scan.ReadAhead, Q, Scan.Seconds / Q);
  std::filesystem::remove_all(Folder);
  return 0;
}
