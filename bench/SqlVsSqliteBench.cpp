// The speed bar of single-table SELECT, grouping, set operations and changes against SQLite on
// the same data: t (100,000 rows: id primary key, g indexed with 1,000 values, v and s
// unindexed) and u (1,000 rows), filled alike by one seeded generator. Everything runs twice:
// first as a user gets both engines (their default caches), then with caches that hold the
// tables on both sides (SQLite's page cache and PELDAN's table caches raised). PELDAN's folder
// keeps its tables open between statements (KeepTablesOpen, as an application's open database
// does); both sides read every selected column of every row and lock per statement. A figure is
// the median of prepare, execute and reading every row (a short statement repeated within each
// round, see TimeAlternately); row counts and checksums must agree. The ratio is PELDAN /
// SQLite. At the defaults a growth block runs the scanning UPDATE and DELETE inside a
// transaction, the join read back and the full ORDER BY at 10,000, 100,000 and 1,000,000 rows
// and prints the time per row, so that a cost growing faster than the rows shows. The process
// keeps the memory a statement frees for the next one, as pldsql and the program set it at start.
//
//   bench_SqlVsSqliteBench [runs, default 5] [folder, default a new one under /tmp]
//                          [only the queries whose name contains this text, or "=name"]
//                          [defaults | raised: one of the two settings only]
//                          [largest growth size, default 1000000]
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "bench/BenchSql.h"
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
using benchsql::Require;

constexpr int Rows = 100000;
constexpr int Groups = 1000;
constexpr int Lookups = 10000;

struct TRow {
  int Id, G, V;
  std::string S;
};

struct TOutcome {
  uint64_t Count = 0;
  uint64_t Sum = 0;
  bool operator!=(const TOutcome& O) const { return Count != O.Count || Sum != O.Sum; }
};

std::vector<TRow> Generate(uint32_t Seed, int Count = Rows) {
  std::mt19937 R(Seed);
  std::vector<TRow> T;
  for (int I = 1; I <= Count; ++I) {
    std::string S(1 + R() % 20, 'a');
    for (char& C : S) C = static_cast<char>('a' + R() % 26);
    T.push_back({I, static_cast<int>(R() % Groups), static_cast<int>(R() % 100000), S});
  }
  return T;
}

// False: both engines as a user gets them. True: caches that hold the data set on both sides
// (PELDAN's table caches here, SQLite's page cache by a pragma on each connection).
bool RaisedCaches = false;

void UseCaches(bool Raised) {
  struct TCaches {
    int32_t DataSize, DataCount, IndexSize, IndexCount;
  };
  TDataEngine& E = GetEngine();
  static const TCaches Defaults{E.MaxTableDataBufferSize, E.MaxTableDataBufferCount,
                                E.MaxTableIndexBufferSize, E.MaxTableIndexBufferCount};
  const TCaches C = Raised ? TCaches{256 << 20, 1 << 20, 256 << 20, 1 << 20} : Defaults;
  E.MaxTableDataBufferSize = C.DataSize;
  E.MaxTableDataBufferCount = C.DataCount;
  E.MaxTableIndexBufferSize = C.IndexSize;
  E.MaxTableIndexBufferCount = C.IndexCount;
  RaisedCaches = Raised;
}

// ---- PELDAN

class TPeldan : public benchsql::TSqlFolder {
 public:
  using TSqlFolder::TSqlFolder;
  // SQL inside a transaction ended by a flushing commit; the rows it changed.
  uint32_t Change(const std::string& SQL) {
    Run("START TRANSACTION");
    const uint32_t Rows = Run(SQL);
    Run("COMMIT FLUSH");
    return Rows;
  }
  void Fill(const std::vector<TRow>& T) {
    Run("CREATE TABLE t (id INTEGER, g INTEGER, v INTEGER, s VARCHAR(20), PRIMARY KEY (id))");
    Run("CREATE INDEX ig ON t (g)");
    Run("CREATE TABLE u (g INTEGER, k INTEGER, name VARCHAR(20), PRIMARY KEY (g))");
    FFolder.StartTransaction(nullptr);
    TDataCursor* C = TDataCursor::Create(&FFolder);
    C->SetTableName("t");
    C->Open();
    std::vector<uint8_t> Record(C->RecordSize, 0);
    for (const TRow& R : T) {
      C->SetDefaultValues(Record.data());
      C->SetField(1, Record.data(), false, false, &R.Id);
      C->SetField(2, Record.data(), false, false, &R.G);
      C->SetField(3, Record.data(), false, false, &R.V);
      char S[21] = {};
      std::memcpy(S, R.S.data(), R.S.size());
      C->SetField(4, Record.data(), false, false, S);
      C->AppendRecord(Record.data(), false);
    }
    TDataCursor::Destroy(C);
    C = TDataCursor::Create(&FFolder);
    C->SetTableName("u");
    C->Open();
    Record.assign(C->RecordSize, 0);
    for (int G = 0; G < Groups; ++G) {
      const int K = G * 7;
      char Name[21] = {};
      std::snprintf(Name, sizeof Name, "name%d", G);
      C->SetDefaultValues(Record.data());
      C->SetField(1, Record.data(), false, false, &G);
      C->SetField(2, Record.data(), false, false, &K);
      C->SetField(3, Record.data(), false, false, Name);
      C->AppendRecord(Record.data(), false);
    }
    TDataCursor::Destroy(C);
    FFolder.Commit(true, true);
    // An application keeps its database open with its tables: their caches outlive a
    // statement, as SQLite's do with the connection.
    FFolder.KeepTablesOpen = true;
  }
  // x: every tenth group of u.
  void FillJoinTable() {
    Run("CREATE TABLE x (g INTEGER, PRIMARY KEY (g))");
    for (int G = 0; G < Groups; G += 10) Run("INSERT INTO x VALUES (" + std::to_string(G) + ")");
  }
  // Prepares once and executes with each of the Integer values (none: once without).
  TOutcome Query(const std::string& SQL, const std::vector<int32_t>& Values) {
    TOutcome O;
    TQueryStatement* S = TQueryStatement::Create(&FFolder);
    S->PrepareStatement(SQL, 1, 1);
    TFieldDefinition D{};
    D.DataType = dtInteger;
    D.PhysicalSize = 4;
    uint8_t Param[5] = {1};
    std::vector<uint8_t> Record;
    const std::size_t Runs = Values.empty() ? 1 : Values.size();
    for (std::size_t I = 0; I < Runs; ++I) {
      if (!Values.empty()) std::memcpy(Param + 1, &Values[I], 4);
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, Values.empty() ? 0 : 1, &D, Param, sizeof Param, false, Plan, false,
                          false, false);
      Require(C != nullptr, "no result for " + SQL);
      Record.assign(C->RecordSize, 0);
      C->SetToBegin();
      char Value[32];
      while (C->GetNextRecord(Record.data()) == 0) {
        ++O.Count;
        for (uint32_t F = 1; F <= C->FieldCount; ++F) {
          bool IsNull = false;
          C->GetField(F, Record.data(), IsNull, Value);
          if (F == 1 && !IsNull) {
            int32_t V;
            std::memcpy(&V, Value, 4);
            O.Sum += static_cast<uint32_t>(V);
          }
        }
      }
    }
    TQueryStatement::Destroy(S);
    return O;
  }
};

// ---- SQLite

// One SQLite database file: what the read and the change blocks both ask of it.
class TSqliteFile {
 public:
  explicit TSqliteFile(const std::string& File) {
    Require(sqlite3_open(File.c_str(), &FDb) == SQLITE_OK, "sqlite open");
    if (RaisedCaches) Exec("PRAGMA cache_size = -400000");
  }
  TSqliteFile(const TSqliteFile&) = delete;
  TSqliteFile& operator=(const TSqliteFile&) = delete;
  ~TSqliteFile() { sqlite3_close(FDb); }
  void Exec(const std::string& SQL) {
    Require(sqlite3_exec(FDb, SQL.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, SQL);
  }
  uint32_t Change(const std::string& SQL) {
    Exec("BEGIN");
    Exec(SQL);
    const auto Rows = static_cast<uint32_t>(sqlite3_changes(FDb));
    Exec("COMMIT");
    return Rows;
  }

 protected:
  sqlite3* FDb = nullptr;
};

class TSqlite : public TSqliteFile {
 public:
  using TSqliteFile::TSqliteFile;
  void Fill(const std::vector<TRow>& T) {
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, s VARCHAR(20))");
    Exec("CREATE INDEX ig ON t (g)");
    Exec("CREATE TABLE u (g INTEGER PRIMARY KEY, k INTEGER, name VARCHAR(20))");
    Exec("BEGIN");
    sqlite3_stmt* St = nullptr;
    sqlite3_prepare_v2(FDb, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &St, nullptr);
    for (const TRow& R : T) {
      sqlite3_bind_int(St, 1, R.Id);
      sqlite3_bind_int(St, 2, R.G);
      sqlite3_bind_int(St, 3, R.V);
      sqlite3_bind_text(St, 4, R.S.c_str(), -1, SQLITE_STATIC);
      Require(sqlite3_step(St) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(St);
    }
    sqlite3_finalize(St);
    sqlite3_prepare_v2(FDb, "INSERT INTO u VALUES (?, ?, ?)", -1, &St, nullptr);
    for (int G = 0; G < Groups; ++G) {
      const std::string Name = "name" + std::to_string(G);
      sqlite3_bind_int(St, 1, G);
      sqlite3_bind_int(St, 2, G * 7);
      sqlite3_bind_text(St, 3, Name.c_str(), -1, SQLITE_TRANSIENT);
      Require(sqlite3_step(St) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(St);
    }
    sqlite3_finalize(St);
    Exec("COMMIT");
  }
  void FillJoinTable() {
    Exec("CREATE TABLE x (g INTEGER PRIMARY KEY)");
    Exec("BEGIN");
    for (int G = 0; G < Groups; G += 10) Exec("INSERT INTO x VALUES (" + std::to_string(G) + ")");
    Exec("COMMIT");
  }
  TOutcome Query(const std::string& SQL, const std::vector<int32_t>& Values) {
    TOutcome O;
    sqlite3_stmt* St = nullptr;
    Require(sqlite3_prepare_v2(FDb, SQL.c_str(), -1, &St, nullptr) == SQLITE_OK, SQL);
    const std::size_t Runs = Values.empty() ? 1 : Values.size();
    for (std::size_t I = 0; I < Runs; ++I) {
      if (!Values.empty()) sqlite3_bind_int(St, 1, Values[I]);
      while (sqlite3_step(St) == SQLITE_ROW) {
        ++O.Count;
        const int N = sqlite3_column_count(St);
        for (int F = 0; F < N; ++F) {
          if (sqlite3_column_type(St, F) == SQLITE_TEXT)
            (void)sqlite3_column_text(St, F);
          else if (F == 0)
            O.Sum += static_cast<uint32_t>(sqlite3_column_int(St, F));
          else
            (void)sqlite3_column_int(St, F);
        }
      }
      sqlite3_reset(St);
    }
    sqlite3_finalize(St);
    return O;
  }
};

struct TCase {
  const char* Name;
  std::string Peldan;
  std::string Sqlite;
  bool Lookup = false;
  bool ById = false;
};

// A statement shorter than this is repeated within a round, so that its figure is not one clock
// reading of a tenth of a millisecond. The first round runs each side once and sets how many
// repetitions its later rounds make; a figure is the mean time of one execution.
constexpr double MinRoundSeconds = 0.02;

// Times the two engines' queries in alternating rounds and returns each side's median.
template <class TPeldanQuery, class TSqliteQuery>
void TimeAlternately(int RunsWanted, TPeldanQuery&& PQuery, TSqliteQuery&& LQuery, double& Pm,
                     double& Lm, TOutcome& PO, TOutcome& LO) {
  auto Repeats = [](double Once) {
    return Once >= MinRoundSeconds ? 1
                                   : std::min(1000, static_cast<int>(MinRoundSeconds / Once) + 1);
  };
  std::vector<double> PT, LT;
  int PR = 1, LR = 1;
  for (int Run = 0; Run < RunsWanted; ++Run) {
    auto T0 = Clock::now();
    for (int I = 0; I < PR; ++I) PO = PQuery();
    PT.push_back(Since(T0) / PR);
    T0 = Clock::now();
    for (int I = 0; I < LR; ++I) LO = LQuery();
    LT.push_back(Since(T0) / LR);
    if (Run == 0) {
      PR = Repeats(PT[0]);
      LR = Repeats(LT[0]);
    }
  }
  Pm = Median(PT);
  Lm = Median(LT);
}

// ---- joins: their own block of queries, with x beside t and u. Each has a bar of 1.5 but the
// last, an unindexed join column, which is only reported.
struct TJoinCase {
  const char* Name;
  std::string SQL;
  bool ReportOnly = false;
};

// Runs each case on both engines, prints the medians and the ratio against Bar, and fails on a
// result that differs.
bool RunCaseBlock(TPeldan& P, TSqlite& L, const std::vector<TJoinCase>& Cases, double Bar,
                  int RunsWanted, const std::string& Only) {
  bool Failed = false;
  for (const TJoinCase& C : Cases) {
    // "=name" picks one query where its name is a prefix of another's.
    const bool Exact = !Only.empty() && Only[0] == '=';
    if (Exact ? Only.substr(1) != C.Name : std::string(C.Name).find(Only) == std::string::npos)
      continue;
    TOutcome PO, LO;
    double Pm, Lm;
    TimeAlternately(
        RunsWanted, [&] { return P.Query(C.SQL, {}); }, [&] { return L.Query(C.SQL, {}); }, Pm, Lm,
        PO, LO);
    const double Ratio = Lm > 0 ? Pm / Lm : 0.0;
    char Over[32];
    std::snprintf(Over, sizeof Over, "  OVER %.1f", Bar);
    std::printf("%-22s %12.6f %12.6f %8.2f%s%s\n", C.Name, Pm, Lm, Ratio,
                PO != LO ? "  MISMATCH" : "",
                C.ReportOnly  ? "  (report only)"
                : Ratio > Bar ? Over
                              : "");
    if (PO != LO) {
      std::printf("  rows %llu/%llu, checksums %llu/%llu\n",
                  static_cast<unsigned long long>(PO.Count),
                  static_cast<unsigned long long>(LO.Count),
                  static_cast<unsigned long long>(PO.Sum), static_cast<unsigned long long>(LO.Sum));
      Failed = true;
    }
  }
  return !Failed;
}

bool RunJoinCases(TPeldan& P, TSqlite& L, int RunsWanted, const std::string& Only) {
  P.FillJoinTable();
  L.FillJoinTable();
  const std::vector<TJoinCase> Cases = {
      {"t JOIN u", "SELECT t.id, t.v, u.name FROM t JOIN u ON t.g = u.g"},
      {"u JOIN t", "SELECT t.id, t.v, u.name FROM u JOIN t ON u.g = t.g"},
      {"t LEFT JOIN x", "SELECT t.id, x.g FROM t LEFT OUTER JOIN x ON t.g = x.g"},
      {"t, u, x on g", "SELECT t.id, u.k, x.g FROM t, u, x WHERE t.g = u.g AND u.g = x.g"},
      {"t JOIN u ON v = k", "SELECT t.id, u.name FROM t JOIN u ON t.v = u.k WHERE t.id <= 10000",
       true},
  };
  return RunCaseBlock(P, L, Cases, 1.5, RunsWanted, Only);
}

// ---- grouping and set operations: a bar of 1.0 for the aggregates and DISTINCT; the merges of
// two 100,000-row results have the bar of every statement, 2.0, the UNION ALL, which writes and
// reads back twice the rows, only reported.
bool RunGroupCases(TPeldan& P, TSqlite& L, int RunsWanted, const std::string& Only) {
  const std::vector<TJoinCase> Cases = {
      {"GROUP BY g", "SELECT g, COUNT(*), SUM(v), AVG(v) FROM t GROUP BY g"},
      {"GROUP BY g HAVING",
       "SELECT g, COUNT(*), SUM(v), AVG(v) FROM t GROUP BY g HAVING COUNT(*) > 100"},
      {"MIN, MAX, SUM", "SELECT MIN(v), MAX(v), SUM(v) FROM t"},
      {"COUNT(*) g < 500", "SELECT COUNT(*) FROM t WHERE g < 500"},
      // A condition no index answers: every row is read.
      {"COUNT(*) v < 50000", "SELECT COUNT(*) FROM t WHERE v < 50000"},
      {"DISTINCT g", "SELECT DISTINCT g FROM t"},
  };
  const std::vector<TJoinCase> Merges = {
      {"UNION", "SELECT id FROM t UNION SELECT id FROM t"},
      {"UNION ALL", "SELECT id FROM t UNION ALL SELECT id FROM t", true},
  };
  const bool Grouping = RunCaseBlock(P, L, Cases, 1.0, RunsWanted, Only);
  return RunCaseBlock(P, L, Merges, 2.0, RunsWanted, Only) && Grouping;
}

// ---- IN sub-queries: their own block. The plain and the correlated sub-query have a bar of
// 1.5; the unindexed IN column, whose every row searches the sub-query's values, is only
// reported.
bool RunSubQueryCases(TPeldan& P, TSqlite& L, int RunsWanted, const std::string& Only) {
  const std::vector<TJoinCase> Cases = {
      {"g IN (SELECT g ...)", "SELECT id FROM t WHERE g IN (SELECT g FROM u WHERE name < 'm')"},
      {"v IN correlated", "SELECT id FROM t WHERE v IN (SELECT k FROM u WHERE u.g = t.g)"},
      {"v IN (SELECT k ...)", "SELECT id FROM t WHERE v IN (SELECT k FROM u)", true},
      // A tenth of t through an unindexed sub-query condition, and a hundredth through an
      // indexed one.
      {"g IN (... k < 700)",
       "SELECT id, g, v, s FROM t WHERE g IN (SELECT g FROM u WHERE k < 700)"},
      {"g IN (... g < 10)", "SELECT id, g, v, s FROM t WHERE g IN (SELECT g FROM u WHERE g < 10)"},
  };
  return RunCaseBlock(P, L, Cases, 1.5, RunsWanted, Only);
}

// Bytes this process has handed to write system calls so far (the kernel's count): what each
// engine wrote during its INSERTs and at its COMMIT. At the defaults SQLite's page cache spills
// the transaction's pages to its file (and journal) during the INSERTs, which PELDAN keeps in
// memory until COMMIT: the two COMMIT figures then cover different shares of the same writing.
double WrittenBytes() {
  std::ifstream Io("/proc/self/io");
  std::string Name;
  double Value = 0;
  while (Io >> Name >> Value)
    if (Name == "wchar:") return Value;
  return 0;
}

// ---- changing rows: their own tables c0, c1, ..., folder session and SQLite file, so that the
// blocks above read the data as it was generated. Each statement runs inside a transaction that
// ends with a flushing commit (SQLite: BEGIN ... COMMIT, its defaults). Bar 1.0.
class TPeldanChanges {
 public:
  explicit TPeldanChanges(const std::string& Path) : FFolder(&FSession, Path, "Changes") {
    FSession.SetPrivateDir(Path + "/private");
  }
  uint32_t Run(const std::string& SQL) {
    TQueryStatement* S = TQueryStatement::Create(&FFolder);
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    const uint32_t Rows = S->RowsAffected;
    TQueryStatement::Destroy(S);
    return Rows;
  }
  // One prepared INSERT executed for every row, in one transaction.
  uint32_t Insert(const std::string& Name, const std::vector<TRow>& T) {
    const double W0 = WrittenBytes();
    Run("START TRANSACTION");
    TQueryStatement* S = TQueryStatement::Create(&FFolder);
    S->PrepareStatement("INSERT INTO " + Name + " VALUES (?, ?, ?, ?)", 1, 1);
    TFieldDefinition D[4]{};
    for (int I = 0; I < 3; ++I) {
      D[I].DataType = dtInteger;
      D[I].PhysicalSize = 4;
      D[I].Offset = static_cast<uint16_t>(I * 5);
    }
    D[3].DataType = dtString;
    D[3].PhysicalSize = 21;
    D[3].Offset = 15;
    uint8_t Record[37] = {};
    uint32_t Rows = 0;
    for (const TRow& R : T) {
      const int32_t Values[3] = {R.Id, R.G, R.V};
      for (int I = 0; I < 3; ++I) {
        Record[I * 5] = 1;
        std::memcpy(Record + I * 5 + 1, &Values[I], 4);
      }
      Record[15] = 1;
      std::memset(Record + 16, 0, 21);
      std::memcpy(Record + 16, R.S.data(), R.S.size());
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, 4, D, Record, sizeof Record, false, Plan, false, false, false);
      Rows += S->RowsAffected;
    }
    TQueryStatement::Destroy(S);
    const double W1 = WrittenBytes();
    const auto T0 = Clock::now();
    Run("COMMIT FLUSH");
    CommitSeconds = Since(T0);
    BytesBefore = W1 - W0;
    CommitBytes = WrittenBytes() - W1;
    return Rows;
  }
  double CommitSeconds = 0;
  double BytesBefore = 0, CommitBytes = 0;
  // A new, empty table for each run, made before its tables are kept open (an index needs
  // the table to itself).
  void Create(const std::string& Name) {
    FFolder.KeepTablesOpen = false;
    Run("CREATE TABLE " + Name +
        " (id INTEGER, g INTEGER, v INTEGER, s VARCHAR(20), PRIMARY KEY (id))");
    Run("CREATE INDEX " + Name + "g ON " + Name + " (g)");
    FFolder.KeepTablesOpen = true;
  }
  uint32_t Change(const std::string& SQL) {
    Run("START TRANSACTION");
    const uint32_t Rows = Run(SQL);
    Run("COMMIT FLUSH");
    return Rows;
  }

 private:
  TDataSession FSession{GetEngine()};
  TDataDirectory FFolder;
};

class TSqliteChanges : public TSqliteFile {
 public:
  using TSqliteFile::TSqliteFile;
  uint32_t Insert(const std::string& Name, const std::vector<TRow>& T) {
    const double W0 = WrittenBytes();
    Exec("BEGIN");
    sqlite3_stmt* St = nullptr;
    sqlite3_prepare_v2(FDb, ("INSERT INTO " + Name + " VALUES (?, ?, ?, ?)").c_str(), -1, &St,
                       nullptr);
    uint32_t Rows = 0;
    for (const TRow& R : T) {
      sqlite3_bind_int(St, 1, R.Id);
      sqlite3_bind_int(St, 2, R.G);
      sqlite3_bind_int(St, 3, R.V);
      sqlite3_bind_text(St, 4, R.S.c_str(), -1, SQLITE_STATIC);
      Require(sqlite3_step(St) == SQLITE_DONE, "sqlite insert");
      Rows += static_cast<uint32_t>(sqlite3_changes(FDb));
      sqlite3_reset(St);
    }
    sqlite3_finalize(St);
    const double W1 = WrittenBytes();
    const auto T0 = Clock::now();
    Exec("COMMIT");
    CommitSeconds = Since(T0);
    BytesBefore = W1 - W0;
    CommitBytes = WrittenBytes() - W1;
    return Rows;
  }
  double CommitSeconds = 0;
  double BytesBefore = 0, CommitBytes = 0;
};

// Minor page faults of the process so far.
double MinorFaults() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  return double(U.ru_minflt);
}

bool RunChangeCases(const std::filesystem::path& Folder, const std::vector<TRow>& Data,
                    int RunsWanted, const std::string& Only) {
  int32_t Minimum = Data.front().V;
  for (const TRow& R : Data) Minimum = std::min(Minimum, R.V);
  // Each statement on the table as the ones before it left it; the three changes of a tenth
  // (g < 100, and 100 <= g < 200 copied out) are the ones a user's edits make most.
  struct TChange {
    const char* Name;
    std::function<std::string(const std::string&)> SQL;
  };
  const std::vector<TChange> Changes = {
      {"UPDATE SET v = v + 1",
       [](const std::string& T) { return "UPDATE " + T + " SET v = v + 1"; }},
      {"UPDATE 10%",
       [](const std::string& T) { return "UPDATE " + T + " SET v = v + 1 WHERE g < 100"; }},
      {"INSERT ... SELECT 10%",
       [](const std::string& T) {
         return "INSERT INTO " + T + "x SELECT id, g, v, s FROM " + T +
                " WHERE g >= 100 AND g < 200";
       }},
      {"DELETE 10%", [](const std::string& T) { return "DELETE FROM " + T + " WHERE g < 100"; }},
      {"DELETE WHERE v >= min",
       [Minimum](const std::string& T) {
         return "DELETE FROM " + T + " WHERE v >= " + std::to_string(Minimum + 1);
       }},
  };
  bool Wanted = std::string("100,000 x INSERT ?").find(Only) != std::string::npos;
  for (const TChange& C : Changes)
    Wanted = Wanted || std::string(C.Name).find(Only) != std::string::npos;
  if (!Wanted) return true;
  std::filesystem::create_directories(Folder / "private");
  TPeldanChanges P(Folder.string());
  TSqliteChanges L((Folder / "changes.sqlite").string());
  const std::size_t Count = Changes.size() + 1;
  std::vector<std::vector<double>> PT(Count), LT(Count);
  std::vector<double> PC, LC, PF, LF, PB, LB, PW, LW;
  bool Failed = false;
  for (int Run = 0; Run < RunsWanted; ++Run) {
    const std::string Name = "c" + std::to_string(Run);
    P.Create(Name);
    P.Create(Name + "x");
    for (const std::string& T : {Name, Name + "x"}) {
      L.Exec("CREATE TABLE " + T +
             " (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, s VARCHAR(20))");
      L.Exec("CREATE INDEX " + T + "g ON " + T + " (g)");
    }
    std::vector<uint32_t> PR(Count), LR(Count);
    auto T0 = Clock::now();
    double F0 = MinorFaults();
    PR[0] = P.Insert(Name, Data);
    PT[0].push_back(Since(T0));
    PF.push_back(MinorFaults() - F0);
    PC.push_back(P.CommitSeconds);
    PB.push_back(P.BytesBefore);
    PW.push_back(P.CommitBytes);
    T0 = Clock::now();
    F0 = MinorFaults();
    LR[0] = L.Insert(Name, Data);
    LT[0].push_back(Since(T0));
    LF.push_back(MinorFaults() - F0);
    LC.push_back(L.CommitSeconds);
    LB.push_back(L.BytesBefore);
    LW.push_back(L.CommitBytes);
    if (PR[0] != Data.size() || LR[0] != Data.size()) {
      std::printf("100,000 x INSERT ?: rows %u/%u\n", PR[0], LR[0]);
      Failed = true;
    }
    for (std::size_t I = 1; I < Count; ++I) {
      const std::string SQL = Changes[I - 1].SQL(Name);
      T0 = Clock::now();
      PR[I] = P.Change(SQL);
      PT[I].push_back(Since(T0));
      T0 = Clock::now();
      LR[I] = L.Change(SQL);
      LT[I].push_back(Since(T0));
      if (PR[I] != LR[I]) {
        std::printf("%s: rows %u/%u\n", Changes[I - 1].Name, PR[I], LR[I]);
        Failed = true;
      }
    }
  }
  for (std::size_t I = 0; I < Count; ++I) {
    const double Pm = Median(PT[I]), Lm = Median(LT[I]);
    const double Ratio = Lm > 0 ? Pm / Lm : 0.0;
    std::printf("%-22s %12.6f %12.6f %8.2f%s\n",
                I == 0 ? "100,000 x INSERT ?" : Changes[I - 1].Name, Pm, Lm, Ratio,
                Ratio > 1.0 ? "  OVER 1.0" : "");
    if (I == 0) {
      // The commit's share, so that execution and commit can be compared apart.
      const double Pc = Median(PC), Lc = Median(LC);
      std::printf("%-22s %12.6f %12.6f %8.2f\n", "  of which COMMIT", Pc, Lc,
                  Lc > 0 ? Pc / Lc : 0.0);
      // Fresh pages cost a fault each, dear on a virtual machine: the memory each side touches
      // anew explains much of a noisy figure.
      std::printf("%-22s %12.0f %12.0f\n", "  page faults", Median(PF), Median(LF));
      // Where the writing fell: a side that wrote before COMMIT has less left for it.
      std::printf("%-22s %12.1f %12.1f\n", "  MB written before", Median(PB) / 1e6,
                  Median(LB) / 1e6);
      std::printf("%-22s %12.1f %12.1f\n", "  MB written by COMMIT", Median(PW) / 1e6,
                  Median(LW) / 1e6);
    }
  }
  return !Failed;
}

// ---- growth: the same statements on tables of 10,000, 100,000 and 1,000,000 rows, each size in
// its own folder and SQLite file. The time per row of each statement should stay as the rows
// grow; the last column is its growth against the smallest table. The scanning UPDATE and
// DELETE run inside a transaction ended by a flushing commit; each DELETE run takes the next
// tenth of v, so that the runs scan the table without filling it again.
bool RunGrowthCases(const std::filesystem::path& Folder, int RunsWanted, int Largest,
                    const std::string& Only) {
  struct TGrowth {
    const char* Name;
    bool Change;
    std::function<std::string(int Run)> SQL;
  };
  const std::vector<TGrowth> Cases = {
      {"ORDER BY v (all)", false,
       [](int) { return std::string("SELECT id, g, v, s FROM t ORDER BY v"); }},
      {"t JOIN u read back", false,
       [](int) { return std::string("SELECT t.id, t.v, u.name FROM t JOIN u ON t.g = u.g"); }},
      {"txn UPDATE scan", true,
       [](int) { return std::string("UPDATE t SET v = v + 1 WHERE v < 100000"); }},
      {"txn DELETE scan", true,
       [](int Run) {
         return "DELETE FROM t WHERE v >= " + std::to_string(Run * 10000) + " AND v < " +
                std::to_string(Run * 10000 + 10000);
       }},
  };
  bool Wanted = false;
  for (const TGrowth& C : Cases)
    Wanted = Wanted || std::string(C.Name).find(Only) != std::string::npos;
  if (!Wanted) return true;
  std::printf("\n%-22s %9s %12s %12s %10s %10s %8s %8s\n", "growth", "rows", "PELDAN s", "SQLite s",
              "PELDAN us", "SQLite us", "ratio", "growth");
  std::vector<double> Base(Cases.size(), 0.0);
  bool Failed = false;
  for (int Size = 10000; Size <= Largest; Size *= 10) {
    const std::filesystem::path Where = Folder / ("growth" + std::to_string(Size));
    std::filesystem::create_directories(Where);
    const std::vector<TRow> Data = Generate(20261216u + uint32_t(Size), Size);
    TPeldan P(Where.string());
    P.Fill(Data);
    TSqlite L((Where / "growth.sqlite").string());
    L.Fill(Data);
    for (std::size_t I = 0; I < Cases.size(); ++I) {
      const TGrowth& C = Cases[I];
      if (std::string(C.Name).find(Only) == std::string::npos) continue;
      std::vector<double> PT, LT;
      for (int Run = 0; Run < RunsWanted; ++Run) {
        const std::string SQL = C.SQL(Run);
        TOutcome PO, LO;
        auto T0 = Clock::now();
        if (C.Change)
          PO.Count = P.Change(SQL);
        else
          PO = P.Query(SQL, {});
        PT.push_back(Since(T0));
        T0 = Clock::now();
        if (C.Change)
          LO.Count = L.Change(SQL);
        else
          LO = L.Query(SQL, {});
        LT.push_back(Since(T0));
        if (PO != LO) {
          std::printf(
              "%s at %d rows: rows %llu/%llu, checksums %llu/%llu\n", C.Name, Size,
              static_cast<unsigned long long>(PO.Count), static_cast<unsigned long long>(LO.Count),
              static_cast<unsigned long long>(PO.Sum), static_cast<unsigned long long>(LO.Sum));
          Failed = true;
        }
      }
      const double Pm = Median(PT), Lm = Median(LT);
      const double PerRow = Pm / Size * 1e6, SqlitePerRow = Lm / Size * 1e6;
      if (Size == 10000) Base[I] = PerRow;
      const double Growth = Base[I] > 0 ? PerRow / Base[I] : 0.0;
      std::printf("%-22s %9d %12.6f %12.6f %10.3f %10.3f %8.2f %8.2f%s\n", C.Name, Size, Pm, Lm,
                  PerRow, SqlitePerRow, Lm > 0 ? Pm / Lm : 0.0, Growth,
                  Growth > 1.5 ? "  OVER 1.5" : "");
    }
  }
  return !Failed;
}

// The main block on t and u: plain queries, one-row statements given as new text, the long
// statements, then the blocks of grouping, sub-queries and joins.
bool RunMainCases(TPeldan& P, TSqlite& L, int RunsWanted, const std::string& Only) {
  const std::string Cols = "id, g, v, s FROM t";
  // A UNION ALL of 500 one-row operands (SQLite's most) and an IN list of 10,000 items.
  std::string Union = "SELECT id FROM t WHERE id = 1";
  for (int I = 2; I <= 500; ++I)
    Union += " UNION ALL SELECT id FROM t WHERE id = " + std::to_string(I * 97);
  std::string List = "SELECT id FROM t WHERE id IN (1";
  for (int I = 1; I < 10000; ++I) List += ", " + std::to_string(1 + I * 10);
  List += ")";
  auto Same = [](const char* Name, const std::string& SQL) { return TCase{Name, SQL, SQL}; };
  const std::vector<TCase> Cases = {
      Same("v = constant", "SELECT " + Cols + " WHERE v = 4242"),
      Same("s LIKE 'ab%'", "SELECT " + Cols + " WHERE s LIKE 'ab%'"),
      Same("s LIKE '%qx%'", "SELECT " + Cols + " WHERE s LIKE '%qx%'"),
      Same("g BETWEEN 1%", "SELECT " + Cols + " WHERE g BETWEEN 100 AND 109"),
      Same("g BETWEEN 10%", "SELECT " + Cols + " WHERE g BETWEEN 100 AND 199"),
      // A category's hundred rows ANDed with a key range over nearly all: the cost is the
      // category's.
      Same("id > 5 AND g = 4", "SELECT " + Cols + " WHERE id > 5 AND g = 4"),
      Same("ORDER BY v", "SELECT " + Cols + " ORDER BY v"),
      {"ORDER BY v TOP 10", "SELECT " + Cols + " ORDER BY v TOP 10",
       "SELECT " + Cols + " ORDER BY v LIMIT 10"},
      {"ORDER BY g (index)", "SELECT " + Cols + " ORDER BY g TOP 100000",
       "SELECT " + Cols + " ORDER BY g"},
      // One row by its key, each a statement of its own text, at the index's first, middle and
      // last key, and a key that is not there: the cost must not follow the key's place.
      Same("text id = 1", "SELECT " + Cols + " WHERE id = 1"),
      Same("text id = 50000", "SELECT " + Cols + " WHERE id = 50000"),
      Same("text id = 100000", "SELECT " + Cols + " WHERE id = 100000"),
      Same("text id = 100001 none", "SELECT " + Cols + " WHERE id = 100001"),
      // The least category above the middle: one key found, whatever the half it lies in; the
      // first ten rows of that half in its order.
      Same("MIN(g) WHERE g > 500", "SELECT MIN(g) FROM t WHERE g > 500"),
      {"g > 500 TOP 10 by g", "SELECT " + Cols + " WHERE g > 500 ORDER BY g TOP 10",
       "SELECT " + Cols + " WHERE g > 500 ORDER BY g LIMIT 10"},
      // The first rows by key that nearly every row's category lets through.
      {"g <> 5 TOP 5 by id", "SELECT " + Cols + " WHERE g <> 5 ORDER BY id TOP 5",
       "SELECT " + Cols + " WHERE g <> 5 ORDER BY id LIMIT 5"},
      Same("UNION ALL x 500", Union),
      Same("IN (10,000 items)", List),
      {"10,000 x id = ?", "SELECT " + Cols + " WHERE id = ?", "SELECT " + Cols + " WHERE id = ?",
       true, true},
      {"10,000 x g = ?", "SELECT " + Cols + " WHERE g = ?", "SELECT " + Cols + " WHERE g = ?", true,
       false},
  };
  std::mt19937 R(7);
  bool Failed = false;
  for (const TCase& C : Cases) {
    if (std::string(C.Name).find(Only) == std::string::npos) continue;
    std::vector<int32_t> Values;
    if (C.Lookup)
      for (int I = 0; I < Lookups; ++I)
        Values.push_back(C.ById ? static_cast<int32_t>(1 + R() % Rows)
                                : static_cast<int32_t>(R() % Groups));
    TOutcome PO, LO;
    double Pm, Lm;
    TimeAlternately(
        RunsWanted, [&] { return P.Query(C.Peldan, Values); },
        [&] { return L.Query(C.Sqlite, Values); }, Pm, Lm, PO, LO);
    std::printf("%-22s %12.6f %12.6f %8.2f%s\n", C.Name, Pm, Lm, Lm > 0 ? Pm / Lm : 0.0,
                PO != LO ? "  MISMATCH" : "");
    if (PO != LO) {
      std::printf("  rows %llu/%llu, checksums %llu/%llu\n",
                  static_cast<unsigned long long>(PO.Count),
                  static_cast<unsigned long long>(LO.Count),
                  static_cast<unsigned long long>(PO.Sum), static_cast<unsigned long long>(LO.Sum));
      Failed = true;
    }
  }
  return Failed;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [RunsWanted, Folder] = benchsql::Start(argc, argv, "sqlvssqlite");
  const std::string Only = argc > 3 ? argv[3] : "";
  const std::string Setting = argc > 4 ? argv[4] : "";
  const int Largest = argc > 5 ? std::max(10000, std::atoi(argv[5])) : 1000000;
  try {
    const std::vector<TRow> Data = Generate(20261215);
    bool Failed = false;
    for (const bool Raised : {false, true}) {
      if (!Setting.empty() && Setting != (Raised ? "raised" : "defaults")) continue;
      UseCaches(Raised);
      const std::filesystem::path Here = Folder / (Raised ? "raised" : "defaults");
      std::filesystem::create_directories(Here);
      std::printf("\n== %s\n", Raised ? "caches raised to hold the tables on both sides"
                                      : "defaults on both sides");
      {
        TPeldan P(Here.string());
        P.Fill(Data);
        TSqlite L((Here / "bench.sqlite").string());
        L.Fill(Data);
        std::printf("%-22s %12s %12s %8s\n", "query", "PELDAN s", "SQLite s", "ratio");
        if (RunMainCases(P, L, RunsWanted, Only)) Failed = true;
        if (!RunGroupCases(P, L, RunsWanted, Only)) Failed = true;
        if (!RunSubQueryCases(P, L, RunsWanted, Only)) Failed = true;
        if (!RunJoinCases(P, L, RunsWanted, Only)) Failed = true;
      }
      if (!RunChangeCases(Here / "changes", Data, RunsWanted, Only)) Failed = true;
      if (!Raised && !RunGrowthCases(Here, RunsWanted, Largest, Only)) Failed = true;
      std::fflush(stdout);
    }
    UseCaches(false);
    std::filesystem::remove_all(Folder);
    return Failed ? 1 : 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench_SqlVsSqliteBench: %s\n", E.what());
    return 2;
  }
}
