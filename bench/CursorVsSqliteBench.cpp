// The first speed bar of record editing and navigation, against SQLite on the same disk:
// 100,000 history rows (1,000 cases of 100) inserted in shuffled order, 100,000 random finds by
// primary key reading the row, the 10,000 rows of cases 100 to 199 read as a range, and a full
// scan in key order. PELDAN appends through a cursor inside one folder transaction committed with
// flush; SQLite gets the same columns and primary key, one transaction, prepared statements and
// its defaults. Each figure is the median of the runs; the ratio is PELDAN / SQLite.
//
//   bench_CursorVsSqliteBench [runs, default 5] [folder, default /tmp]
//
// TESSARY_NO_HASH_CHECK=1 reads without checking records against their stored hashes, to show
// what the check costs.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace {

using namespace peldan;
using namespace peldan::cursortest;
using benchclock::Clock;
using benchclock::Median;
using benchclock::Since;

constexpr int Cases = 1000;
constexpr int RowsPerCase = 100;
constexpr int Finds = 100000;
constexpr int RangeFirstCase = 100;
constexpr int RangeLastCase = 199;

struct TKey {
  int16_t Seq;
  int16_t SeqNo;
};

struct TFigures {
  double Insert = 0, Find = 0, Range = 0, Scan = 0;
};

int32_t Amount(const TKey& K) {
  return K.Seq * 1000 + K.SeqNo;
}

void Require(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(What);
}

TFigures RunPeldan(const std::string& Path, const std::vector<TKey>& Inserts,
                   const std::vector<TKey>& Lookups) {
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
    TDataCursor::Destroy(Creator);
  }
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName("SinseiT32");
  C->Open();
  TRow Row = NewRow(*C);

  // Fields by number, as SQLite binds by position.
  const uint32_t Seq = C->GetFieldNumber("SEQ"), SeqNo = C->GetFieldNumber("SEQNO"),
                 Date = C->GetFieldNumber("DATE"), Borrowed = C->GetFieldNumber("KARIIRE"),
                 Repaid = C->GetFieldNumber("HENSAI");
  const TRow Template = HistoryRow(*C, 0, 0, 0);
  auto T0 = Clock::now();
  Folder.StartTransaction();
  for (const TKey& K : Inserts) {
    Row = Template;
    const int32_t Day = 738000 + K.SeqNo, Amounts[2] = {Amount(K), Amount(K) / 2};
    C->SetField(Seq, Row.data(), false, false, &K.Seq);
    C->SetField(SeqNo, Row.data(), false, false, &K.SeqNo);
    C->SetField(Date, Row.data(), false, false, &Day);
    C->SetField(Borrowed, Row.data(), false, false, &Amounts[0]);
    C->SetField(Repaid, Row.data(), false, false, &Amounts[1]);
    C->AppendRecord(Row.data(), false);
  }
  Folder.Commit(true, true);
  F.Insert = Since(T0);
  Require(C->Table->GetRecordCount() == Inserts.size(), "PELDAN count");

  TRow Found(Row.size());
  T0 = Clock::now();
  const uint32_t BorrowedOffset = C->GetFieldDefinition(Borrowed)->Offset + 1u;
  for (const TKey& K : Lookups) {
    C->SetField(Seq, Row.data(), false, false, &K.Seq);
    C->SetField(SeqNo, Row.data(), false, false, &K.SeqNo);
    Require(C->Find(false, Row.data(), 0, false, 0, Found.data()), "PELDAN find");
    int32_t Value;
    std::memcpy(&Value, Found.data() + BorrowedOffset, 4);
    Require(Value == Amount(K), "PELDAN row");
  }
  F.Find = Since(T0);

  TRow Start = NewRow(*C), End = NewRow(*C);
  Put<int16_t>(*C, Start, "CODE", 9999);
  Put<int16_t>(*C, Start, "SEQ", RangeFirstCase);
  Put<int16_t>(*C, End, "CODE", 9999);
  Put<int16_t>(*C, End, "SEQ", RangeLastCase);
  T0 = Clock::now();
  C->SetRange(false, Start.data(), 2, End.data(), 2);
  C->SetToBegin();
  int Read = 0;
  int64_t Sum = 0;
  while (C->GetNextRecord(Found.data()) == 0) {
    ++Read;
    int32_t Value;
    std::memcpy(&Value, Found.data() + BorrowedOffset, 4);
    Sum += Value;
  }
  F.Range = Since(T0);
  Require(Read == (RangeLastCase - RangeFirstCase + 1) * RowsPerCase && Sum > 0, "PELDAN range");

  T0 = Clock::now();
  C->ResetRange();
  C->SetToBegin();
  Read = 0;
  while (C->GetNextRecord(Found.data()) == 0) ++Read;
  F.Scan = Since(T0);
  Require(Read == Cases * RowsPerCase, "PELDAN scan");
  TDataCursor::Destroy(C);
  return F;
}

void Check(int Code, sqlite3* Db, int Expected = SQLITE_OK) {
  if (Code != Expected) throw std::runtime_error(sqlite3_errmsg(Db));
}

TFigures RunSqlite(const std::string& Path, const std::vector<TKey>& Inserts,
                   const std::vector<TKey>& Lookups) {
  TFigures F;
  const std::string File = Path + "bench.sqlite";
  std::filesystem::remove(File);
  sqlite3* Db = nullptr;
  Check(sqlite3_open(File.c_str(), &Db), Db);
  Check(sqlite3_exec(Db,
                     "CREATE TABLE SinseiT32 (CODE SMALLINT NOT NULL, SEQ SMALLINT NOT NULL, "
                     "SEQNO SMALLINT NOT NULL, DATE INTEGER, KARIIRE INTEGER, HENSAI INTEGER, "
                     "RIRITSU REAL, PRIMARY KEY (CODE, SEQ, SEQNO))",
                     nullptr, nullptr, nullptr),
        Db);
  sqlite3_stmt* Insert = nullptr;
  Check(sqlite3_prepare_v2(Db, "INSERT INTO SinseiT32 VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &Insert,
                           nullptr),
        Db);
  auto T0 = Clock::now();
  Check(sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr), Db);
  for (const TKey& K : Inserts) {
    sqlite3_bind_int(Insert, 1, 9999);
    sqlite3_bind_int(Insert, 2, K.Seq);
    sqlite3_bind_int(Insert, 3, K.SeqNo);
    sqlite3_bind_int(Insert, 4, 738000 + K.SeqNo);
    sqlite3_bind_int(Insert, 5, Amount(K));
    sqlite3_bind_int(Insert, 6, Amount(K) / 2);
    sqlite3_bind_double(Insert, 7, 29.2);
    Check(sqlite3_step(Insert), Db, SQLITE_DONE);
    sqlite3_reset(Insert);
  }
  Check(sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr), Db);
  F.Insert = Since(T0);
  sqlite3_finalize(Insert);

  sqlite3_stmt* Find = nullptr;
  Check(sqlite3_prepare_v2(Db,
                           "SELECT CODE, SEQ, SEQNO, DATE, KARIIRE, HENSAI, RIRITSU FROM SinseiT32 "
                           "WHERE CODE = 9999 AND SEQ = ? AND SEQNO = ?",
                           -1, &Find, nullptr),
        Db);
  T0 = Clock::now();
  for (const TKey& K : Lookups) {
    sqlite3_bind_int(Find, 1, K.Seq);
    sqlite3_bind_int(Find, 2, K.SeqNo);
    Check(sqlite3_step(Find), Db, SQLITE_ROW);
    Require(sqlite3_column_int(Find, 4) == Amount(K), "SQLite row");
    sqlite3_reset(Find);
  }
  F.Find = Since(T0);
  sqlite3_finalize(Find);

  auto ReadAll = [&](const char* Sql, int Expected) {
    sqlite3_stmt* Q = nullptr;
    Check(sqlite3_prepare_v2(Db, Sql, -1, &Q, nullptr), Db);
    int Read = 0;
    int64_t Sum = 0;
    while (sqlite3_step(Q) == SQLITE_ROW) {
      ++Read;
      for (int Col = 0; Col < 6; ++Col) Sum += sqlite3_column_int(Q, Col);
      Sum += int64_t(sqlite3_column_double(Q, 6));
    }
    sqlite3_finalize(Q);
    Require(Read == Expected && Sum > 0, "SQLite read");
  };
  T0 = Clock::now();
  ReadAll(
      "SELECT * FROM SinseiT32 WHERE CODE = 9999 AND SEQ BETWEEN 100 AND 199 "
      "ORDER BY CODE, SEQ, SEQNO",
      (RangeLastCase - RangeFirstCase + 1) * RowsPerCase);
  F.Range = Since(T0);
  T0 = Clock::now();
  ReadAll("SELECT * FROM SinseiT32 ORDER BY CODE, SEQ, SEQNO", Cases * RowsPerCase);
  F.Scan = Since(T0);
  sqlite3_close(Db);
  std::filesystem::remove(File);
  return F;
}

// The system's 1, 5 and 15 minute load averages; empty where the system does not tell.
std::string LoadAverage() {
  std::ifstream In("/proc/loadavg");
  std::string One, Five, Fifteen;
  In >> One >> Five >> Fifteen;
  return One + " " + Five + " " + Fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string Base = argc > 2 ? argv[2] : "/tmp";
  if (Base.back() != '/') Base += '/';
  const std::string Path = Base + "cursor-vs-sqlite/";
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);

  std::vector<TKey> Inserts;
  for (int Case = 0; Case < Cases; ++Case)
    for (int N = 0; N < RowsPerCase; ++N) Inserts.push_back({int16_t(Case), int16_t(N)});
  std::mt19937 Random(20261214);
  std::shuffle(Inserts.begin(), Inserts.end(), Random);
  std::vector<TKey> Lookups;
  for (int I = 0; I < Finds; ++I) Lookups.push_back(Inserts[Random() % Inserts.size()]);

  testing_sharing::TEngineLockSettings Settings;
  if (const char* Off = std::getenv("TESSARY_NO_HASH_CHECK"); Off && *Off && *Off != '0')
    GetEngine().CheckRecordHashes = false;
  std::printf("record hash check %s\n", GetEngine().CheckRecordHashes ? "on" : "off");
  const std::string LoadBefore = LoadAverage();
  std::vector<TFigures> P, Q;
  try {
    for (int R = 0; R < Runs; ++R) {
      P.push_back(RunPeldan(Path, Inserts, Lookups));
      Q.push_back(RunSqlite(Path, Inserts, Lookups));
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "failed: %s\n", E.what());
    return 2;
  }
  std::filesystem::remove_all(Path);

  struct TLine {
    const char* Name;
    double TFigures::*Member;
    bool Scan;
  };
  const TLine Lines[] = {{"insert 100,000 shuffled", &TFigures::Insert, false},
                         {"100,000 finds by key", &TFigures::Find, false},
                         {"range of 10,000 rows", &TFigures::Range, true},
                         {"full scan in key order", &TFigures::Scan, true}};
  bool Met = true;
  std::printf("%-26s %12s %12s %8s   (median of %d runs)\n", "", "PELDAN s", "SQLite s", "ratio",
              Runs);
  for (const TLine& L : Lines) {
    std::vector<double> A, B;
    for (const TFigures& F : P) A.push_back(F.*L.Member);
    for (const TFigures& F : Q) B.push_back(F.*L.Member);
    const double Ratio = Median(A) / Median(B);
    // Scans must be faster than SQLite's, the rest at most as slow.
    const bool Ok = L.Scan ? Ratio < 1.0 : Ratio <= 1.0;
    Met = Met && Ok;
    std::printf("%-26s %12.4f %12.4f %8.3f %s\n", L.Name, Median(A), Median(B), Ratio,
                Ok ? "" : "MISSED");
  }
  // The machine may be shared: the figures mean little without how busy it was.
  std::printf("load average before: %s, after: %s\n", LoadBefore.c_str(), LoadAverage().c_str());
  return Met ? 0 : 1;
}
