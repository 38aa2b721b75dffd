// The speed bar of record editing and navigation, against SQLite on the same disk.
//
// History rows shaped like SinseiT32 (cases of 100 rows, inserted in shuffled order) with a
// secondary index on DATE. Each side builds its own table and then runs, in this order: bulk
// insert in one transaction, finds by key, the same finds inside one held read lock, a range of
// a tenth of the cases, a full scan in key order, case reads (the rows of one case by key
// prefix), an update of 10 % of the rows by key in one transaction, a delete of another 10 %, and
// 1,000 inserts each in its own transaction. Every row read has all its columns decoded.
//
// Sides: the cursor (TDataCursor), the dataset layer over it (TPELDANTable), SQLite with its
// default cache and with a cache that holds the table (the fair comparison), and a SQLite
// WITHOUT ROWID table for the key-order reads (a goal, not a bar). The writes run twice: durable
// (PELDAN commit with flush, SQLite synchronous=FULL with its rollback journal) and without sync.
// Fresh processes measure the bulk insert at 10k, 100k and 1M rows (time per row and peak
// memory, the child's VmHWM) and the cold open of the folder, two tables and a 999-row case.
//
//   bench_CursorVsSqliteBench [runs, default 5] [folder, default /tmp] [--quick]
//
// --quick (or TESSARY_BENCH_QUICK=1) is a smoke run: 10,000 rows, one run, no 1M growth;
// --quick=ROWS the same at another size (a profile at the bar's 100,000 rows).
// Sides: cursor, dataset, sqlite, sqlite-2M, each also with -nosync, and sqlite-wr; operations:
// insert, find, heldfind, range, scan, case, update, delete, autocommit (see TStopwatch).
//
//   bench_CursorVsSqliteBench --child insert cursor|dataset|sqlite-table|sqlite-default ROWS FOLDER
//
// runs one bulk insert alone and prints its seconds and peak MB, for a profiler;
//
//   bench_CursorVsSqliteBench --child reads cursor|dataset ROWS FOLDER
//
// runs that side's operations once, without sync, and prints the seconds of each;
//
//   bench_CursorVsSqliteBench --child prepare-cold FOLDER/ ROWS
//   bench_CursorVsSqliteBench --child cold cursor|sqlite FOLDER/ CASE
//
// make the cold open's folder (printing the case number) and time one cold open in it.
// TESSARY_NO_HASH_CHECK=1 reads without checking records against their stored hashes.
// TESSARY_BENCH_CALLGRIND=SIDE:OP under valgrind --tool=callgrind --collect-atstart=no counts
// that one operation, e.g. of a --child reads run.
// Exit status 1 when a bar is missed, 2 on a failure.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
// Counting under callgrind needs its header; without it the count switch does nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANTable.h"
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

constexpr int RowsPerCase = 100;
constexpr int16_t Code = 9999;
constexpr int AutocommitInserts = 1000;
constexpr int ColdCaseRows = 999;

enum TOp {
  opInsert,
  opFind,
  opHeldFind,
  opRange,
  opScan,
  opCase,
  opUpdate,
  opDelete,
  opAutocommit,
  OpCount
};
using TTimes = std::array<double, OpCount>;

TTimes Unmeasured() {
  TTimes T;
  T.fill(NAN);
  return T;
}

const char* const OpNames[OpCount] = {"insert", "find",   "heldfind", "range",     "scan",
                                      "case",   "update", "delete",   "autocommit"};

// Times the operations of one side. TESSARY_BENCH_PROFILE=SIDE:OP has a profiler that runs
// with a control FIFO (TESSARY_BENCH_PERF_CTL, its answers on TESSARY_BENCH_PERF_ACK) record
// that operation of that side alone, e.g.
//   perf record --control fifo:CTL,ACK -D -1 ... bench_CursorVsSqliteBench 1
class TStopwatch {
 public:
  TStopwatch(const char* Side, TTimes& Times) : FSide(Side), FTimes(Times) {}
  void Start(TOp Op) {
    FOp = Op;
    FWatched = Watched(FSide, Op);
    if (FWatched) Tell("enable\n");
    FCounted = Counted(FSide, Op);
    if (FCounted) CALLGRIND_TOGGLE_COLLECT;
    FStart = Clock::now();
  }
  void Stop() {
    FTimes[FOp] = Since(FStart);
    if (FWatched) Tell("disable\n");
    if (FCounted) CALLGRIND_TOGGLE_COLLECT;
  }

 private:
  static bool Watched(const std::string& Side, TOp Op) {
    const char* Want = std::getenv("TESSARY_BENCH_PROFILE");
    return Want && std::getenv("TESSARY_BENCH_PERF_CTL") && Side + ":" + OpNames[Op] == Want;
  }
  // TESSARY_BENCH_CALLGRIND=SIDE:OP under valgrind --tool=callgrind --collect-atstart=no counts
  // that operation alone.
  static bool Counted(const std::string& Side, TOp Op) {
    const char* Want = std::getenv("TESSARY_BENCH_CALLGRIND");
    return Want && Side + ":" + OpNames[Op] == Want;
  }
  static void Tell(const char* Command) {
    std::ofstream(std::getenv("TESSARY_BENCH_PERF_CTL")) << Command << std::flush;
    if (const char* Ack = std::getenv("TESSARY_BENCH_PERF_ACK")) {
      std::ifstream In(Ack);
      std::string Answer;
      std::getline(In, Answer);
    }
  }
  std::string FSide;
  TTimes& FTimes;
  TOp FOp = opInsert;
  bool FWatched = false;
  bool FCounted = false;
  Clock::time_point FStart;
};

struct TKey {
  int16_t Seq;
  int16_t SeqNo;
};

int32_t Amount(const TKey& K) {
  return K.Seq * 1000 + K.SeqNo;
}

// Days as the engine stores a date; spread so the DATE index has many distinct keys.
int32_t Day(const TKey& K) {
  return 738000 + (K.Seq * 7 + K.SeqNo) % 3650;
}

void Require(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(What);
}

// Everything one size of the bench works on; the same keys for every side.
struct TSetup {
  int Rows = 0;
  int Cases = 0;
  int RangeFirst = 0, RangeLast = 0;
  std::vector<TKey> Inserts, Lookups, Updates, Deletes, Autocommits;
  std::vector<int16_t> CaseReads;

  explicit TSetup(int RowCount) : Rows(RowCount), Cases(RowCount / RowsPerCase) {
    RangeFirst = Cases / 10;
    RangeLast = std::max(RangeFirst, 2 * Cases / 10 - 1);
    for (int Case = 0; Case < Cases; ++Case)
      for (int N = 0; N < RowsPerCase; ++N) Inserts.push_back({int16_t(Case), int16_t(N)});
    std::mt19937 Random(20261214);
    std::shuffle(Inserts.begin(), Inserts.end(), Random);
    for (int I = 0; I < Rows / 2; ++I) Lookups.push_back(Inserts[Random() % Inserts.size()]);
    // Two disjoint tenths: the updated rows, then the deleted ones.
    std::vector<TKey> Order = Inserts;
    std::shuffle(Order.begin(), Order.end(), Random);
    Updates.assign(Order.begin(), Order.begin() + Rows / 10);
    Deletes.assign(Order.begin() + Rows / 10, Order.begin() + 2 * (Rows / 10));
    for (int I = 0; I < AutocommitInserts; ++I)
      Autocommits.push_back({int16_t(Cases + I / RowsPerCase), int16_t(I % RowsPerCase)});
    for (int I = 0; I < std::max(1, Cases / 2); ++I) CaseReads.push_back(int16_t(Random() % Cases));
  }
  int RangeRows() const { return (RangeLast - RangeFirst + 1) * RowsPerCase; }
};

// ---- the cursor ----

TTableDefinition HistoryTable() {
  TTableDefinition T = SinseiT32();
  T.Indexes[1] = Key({4}, false, "ByDate");
  T.SecondaryIndexCount = 1;
  T.Overwrite = true;
  return T;
}

TTableDefinition CaseTable() {
  TTableDefinition T = SinseiT13();
  T.Overwrite = true;
  return T;
}

void CreateCursorTable(TDataDirectory& Folder, const char* Name, TTableDefinition Definition) {
  TDataCursor* Creator = TDataCursor::Create(&Folder);
  Creator->SetTableName(Name);
  Creator->Exclusive = true;
  Creator->CreateTable(Definition);
  TDataCursor::Destroy(Creator);
}

// A cursor's SinseiT32 fields by number, as SQLite binds and reads by position.
struct TCursorFields {
  uint32_t No[7];
  explicit TCursorFields(TDataCursor& C) {
    const char* Names[7] = {"CODE", "SEQ", "SEQNO", "DATE", "KARIIRE", "HENSAI", "RIRITSU"};
    for (int I = 0; I < 7; ++I) No[I] = C.GetFieldNumber(Names[I]);
  }
  void Fill(TDataCursor& C, uint8_t* Row, const TKey& K, int32_t Amount) const {
    const int32_t Values[3] = {Day(K), Amount, Amount / 2};
    const double Rate = 29.2;
    C.SetField(No[0], Row, false, false, &Code);
    C.SetField(No[1], Row, false, false, &K.Seq);
    C.SetField(No[2], Row, false, false, &K.SeqNo);
    for (int I = 0; I < 3; ++I) C.SetField(No[3 + I], Row, false, false, &Values[I]);
    C.SetField(No[6], Row, false, false, &Rate);
  }
  // Every column of the row; answers KARIIRE.
  int64_t Decode(TDataCursor& C, const uint8_t* Row, int64_t& Sum) const {
    bool IsNull = false;
    int16_t Small[3] = {};
    int32_t Whole[3] = {};
    double Rate = 0;
    for (int I = 0; I < 3; ++I) C.GetField(No[I], Row, IsNull, &Small[I]);
    for (int I = 0; I < 3; ++I) C.GetField(No[3 + I], Row, IsNull, &Whole[I]);
    C.GetField(No[6], Row, IsNull, &Rate);
    Sum += Small[0] + Small[1] + Small[2] + Whole[0] + Whole[1] + Whole[2] + int64_t(Rate);
    return Whole[1];
  }
};

void FillCursor(TDataCursor& C, const TCursorFields& F, const std::vector<TKey>& Keys) {
  TRow Row = NewRow(C);
  for (const TKey& K : Keys) {
    F.Fill(C, Row.data(), K, Amount(K));
    C.AppendRecord(Row.data(), false);
  }
}

TTimes RunCursor(const char* Side, const TSetup& S, const std::string& Path, bool Sync,
                 bool Reads) {
  TTimes T = Unmeasured();
  TStopwatch W(Side, T);
  std::filesystem::create_directories(Path);
  TDataSession Session(GetEngine());
  TDataDirectory Folder(&Session, Path, "Bench");
  CreateCursorTable(Folder, "SinseiT32", HistoryTable());
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName("SinseiT32");
  C->Open();
  const TCursorFields F(*C);
  TRow Row = NewRow(*C), Found = NewRow(*C);
  F.Fill(*C, Row.data(), {0, 0}, 0);
  int64_t Sum = 0;

  W.Start(opInsert);
  Folder.StartTransaction();
  FillCursor(*C, F, S.Inserts);
  Folder.Commit(Sync, true);
  W.Stop();
  Require(C->Table->GetRecordCount() == S.Inserts.size(), "cursor count");

  auto FindAll = [&] {
    for (const TKey& K : S.Lookups) {
      C->SetField(F.No[1], Row.data(), false, false, &K.Seq);
      C->SetField(F.No[2], Row.data(), false, false, &K.SeqNo);
      Require(C->Find(false, Row.data(), 0, false, 0, Found.data()), "cursor find");
      Require(F.Decode(*C, Found.data(), Sum) == Amount(K), "cursor row");
    }
  };
  // Rows of the cases First..Last read through a range on the key prefix (CODE, SEQ).
  auto ReadCases = [&](int First, int Last) {
    TRow Start = NewRow(*C), End = NewRow(*C);
    const int16_t From = int16_t(First), To = int16_t(Last);
    C->SetField(F.No[0], Start.data(), false, false, &Code);
    C->SetField(F.No[1], Start.data(), false, false, &From);
    C->SetField(F.No[0], End.data(), false, false, &Code);
    C->SetField(F.No[1], End.data(), false, false, &To);
    C->SetRange(false, Start.data(), 2, End.data(), 2);
    C->SetToBegin();
    int Read = 0;
    while (C->GetNextRecord(Found.data()) == 0) {
      F.Decode(*C, Found.data(), Sum);
      ++Read;
    }
    return Read;
  };
  if (Reads) {
    W.Start(opFind);
    FindAll();
    W.Stop();
    W.Start(opHeldFind);
    C->LockForRead();
    FindAll();
    C->EndRead();
    W.Stop();
    W.Start(opRange);
    Require(ReadCases(S.RangeFirst, S.RangeLast) == S.RangeRows(), "cursor range");
    W.Stop();
    C->ResetRange();
    W.Start(opScan);
    C->SetToBegin();
    int Read = 0;
    while (C->GetNextRecord(Found.data()) == 0) {
      F.Decode(*C, Found.data(), Sum);
      ++Read;
    }
    W.Stop();
    Require(Read == S.Rows, "cursor scan");
    W.Start(opCase);
    for (int16_t Case : S.CaseReads) Require(ReadCases(Case, Case) == RowsPerCase, "cursor case");
    W.Stop();
    C->ResetRange();
  }

  W.Start(opUpdate);
  Folder.StartTransaction();
  for (const TKey& K : S.Updates) {
    F.Fill(*C, Row.data(), K, 0);
    Require(C->Find(false, Row.data(), 0, false, 0, nullptr), "cursor update find");
    C->CheckResult(C->GetCurrentRecord(Found.data(), true));
    F.Fill(*C, Found.data(), K, Amount(K) + 1);
    C->ModifyRecord(Found.data(), true, false);
  }
  Folder.Commit(Sync, true);
  W.Stop();

  W.Start(opDelete);
  Folder.StartTransaction();
  for (const TKey& K : S.Deletes) {
    F.Fill(*C, Row.data(), K, 0);
    Require(C->Find(false, Row.data(), 0, false, 0, Found.data()), "cursor delete find");
    C->DeleteRecord(Found.data(), true);
  }
  Folder.Commit(Sync, true);
  W.Stop();

  W.Start(opAutocommit);
  for (const TKey& K : S.Autocommits) {
    Folder.StartTransaction();
    F.Fill(*C, Row.data(), K, Amount(K));
    C->AppendRecord(Row.data(), false);
    Folder.Commit(Sync, true);
  }
  W.Stop();
  Require(C->Table->GetRecordCount() == S.Inserts.size() - S.Deletes.size() + S.Autocommits.size(),
          "cursor count after writes");
  Require(Sum != 0 || !Reads, "cursor sum");
  TDataCursor::Destroy(C);
  return T;
}

// ---- the dataset layer ----

void DefineHistory(TPELDANTable& T) {
  auto& F = T.FieldDefs();
  F.AddFieldDef("CODE", TFieldType::ftSmallint, 0, true);
  F.AddFieldDef("SEQ", TFieldType::ftSmallint, 0, true);
  F.AddFieldDef("SEQNO", TFieldType::ftSmallint, 0, true);
  F.AddFieldDef("DATE", TFieldType::ftDate);
  F.AddFieldDef("KARIIRE", TFieldType::ftInteger);
  F.AddFieldDef("HENSAI", TFieldType::ftInteger);
  F.AddFieldDef("RIRITSU", TFieldType::ftFloat);
  T.IndexDefs().AddIndexDef("", "CODE;SEQ;SEQNO", ixPrimary | ixUnique);
  T.IndexDefs().AddIndexDef("ByDate", "DATE", 0);
}

// A date as the dataset's fields take it: days since 1899-12-30.
double DateOf(const TKey& K) {
  return 44000.0 + (K.Seq * 7 + K.SeqNo) % 3650;
}

void FillFields(TField* const* F, const TKey& K, int32_t Amount) {
  F[0]->SetAsInteger(Code);
  F[1]->SetAsInteger(K.Seq);
  F[2]->SetAsInteger(K.SeqNo);
  F[3]->SetAsDateTime(DateOf(K));
  F[4]->SetAsInteger(Amount);
  F[5]->SetAsInteger(Amount / 2);
  F[6]->SetAsFloat(29.2);
}

TTimes RunDataset(const char* Side, const TSetup& S, const std::string& Path, bool Sync,
                  bool Reads) {
  TTimes T = Unmeasured();
  TStopwatch W(Side, T);
  std::filesystem::create_directories(Path);
  TPELDANTable D(nullptr);
  D.SetDatabaseName(Path);
  D.SetTableName("SinseiT32.dat");
  DefineHistory(D);
  D.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
  D.Open();
  TField* F[7];
  for (int I = 0; I < 7; ++I) F[I] = D.Fields()[I];
  auto Fill = [&](const TKey& K, int32_t Amount) { FillFields(F, K, Amount); };
  int64_t Sum = 0;
  auto Decode = [&] {
    for (int I = 0; I < 6; ++I) Sum += I == 3 ? int64_t(F[I]->AsDateTime()) : F[I]->AsInteger();
    Sum += int64_t(F[6]->AsFloat());
    return F[4]->AsInteger();
  };
  auto FindKey = [&](const TKey& K) {
    return D.FindByKeyValues(
        {TVariant(int32_t(Code)), TVariant(int32_t(K.Seq)), TVariant(int32_t(K.SeqNo))});
  };
  auto Append = [&](const TKey& K) {
    D.Append();
    Fill(K, Amount(K));
    D.Post();
  };

  W.Start(opInsert);
  D.Database()->StartTransaction();
  for (const TKey& K : S.Inserts) Append(K);
  D.Database()->Commit(Sync);
  W.Stop();
  Require(D.RecordCount() == S.Rows, "dataset count");

  auto FindAll = [&] {
    for (const TKey& K : S.Lookups) {
      Require(FindKey(K), "dataset find");
      Require(Decode() == Amount(K), "dataset row");
    }
  };
  auto ReadCases = [&](int First, int Last) {
    D.SetKeyRange({TVariant(int32_t(Code)), TVariant(int32_t(First))},
                  {TVariant(int32_t(Code)), TVariant(int32_t(Last))});
    int Read = 0;
    for (D.First(); !D.Eof(); D.Next()) {
      Decode();
      ++Read;
    }
    return Read;
  };
  if (Reads) {
    W.Start(opFind);
    FindAll();
    W.Stop();
    W.Start(opHeldFind);
    D.Cursor()->LockForRead();
    FindAll();
    D.Cursor()->EndRead();
    W.Stop();
    W.Start(opRange);
    Require(ReadCases(S.RangeFirst, S.RangeLast) == S.RangeRows(), "dataset range");
    W.Stop();
    D.ClearKeyRange();
    W.Start(opScan);
    int Read = 0;
    for (D.First(); !D.Eof(); D.Next()) {
      Decode();
      ++Read;
    }
    W.Stop();
    Require(Read == S.Rows, "dataset scan");
    W.Start(opCase);
    for (int16_t Case : S.CaseReads) Require(ReadCases(Case, Case) == RowsPerCase, "dataset case");
    W.Stop();
    D.ClearKeyRange();
  }

  W.Start(opUpdate);
  D.Database()->StartTransaction();
  for (const TKey& K : S.Updates) {
    Require(FindKey(K), "dataset update find");
    D.Edit();
    F[4]->SetAsInteger(Amount(K) + 1);
    F[5]->SetAsInteger((Amount(K) + 1) / 2);
    D.Post();
  }
  D.Database()->Commit(Sync);
  W.Stop();

  W.Start(opDelete);
  D.Database()->StartTransaction();
  for (const TKey& K : S.Deletes) {
    Require(FindKey(K), "dataset delete find");
    D.Delete();
  }
  D.Database()->Commit(Sync);
  W.Stop();

  W.Start(opAutocommit);
  for (const TKey& K : S.Autocommits) {
    D.Database()->StartTransaction();
    Append(K);
    D.Database()->Commit(Sync);
  }
  W.Stop();
  Require(D.RecordCount() == S.Rows - int(S.Deletes.size()) + int(S.Autocommits.size()),
          "dataset count after writes");
  Require(Sum != 0 || !Reads, "dataset sum");
  D.Close();
  return T;
}

// ---- SQLite ----

enum class TCache { Default, Table };

void Check(int Result, sqlite3* Db, int Expected = SQLITE_OK) {
  if (Result != Expected) throw std::runtime_error(sqlite3_errmsg(Db));
}

void Exec(sqlite3* Db, const char* Sql) {
  Check(sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr), Db);
}

struct TStatement {
  sqlite3* Db;
  sqlite3_stmt* Q = nullptr;
  TStatement(sqlite3* D, const char* Sql) : Db(D) {
    Check(sqlite3_prepare_v2(Db, Sql, -1, &Q, nullptr), Db);
  }
  ~TStatement() { sqlite3_finalize(Q); }
  TStatement& Bind(int I, int V) {
    sqlite3_bind_int(Q, I, V);
    return *this;
  }
  void Run() {
    Check(sqlite3_step(Q), Db, SQLITE_DONE);
    sqlite3_reset(Q);
  }
  // Every column of each row; answers the rows read.
  int ReadAll(int64_t& Sum) {
    int Read = 0;
    int Result;
    while ((Result = sqlite3_step(Q)) == SQLITE_ROW) {
      for (int Col = 0; Col < 6; ++Col) Sum += sqlite3_column_int(Q, Col);
      Sum += int64_t(sqlite3_column_double(Q, 6));
      ++Read;
    }
    Check(Result, Db, SQLITE_DONE);
    sqlite3_reset(Q);
    return Read;
  }
};

sqlite3* OpenSqlite(const std::string& File, TCache Cache, bool Sync) {
  sqlite3* Db = nullptr;
  Check(sqlite3_open(File.c_str(), &Db), Db);
  Exec(Db, Sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  // 1 GiB: holds every table of the bench, so this is also the unbounded cache.
  if (Cache == TCache::Table) Exec(Db, "PRAGMA cache_size=-1048576");
  return Db;
}

void CreateSqliteTables(sqlite3* Db, bool WithoutRowid) {
  const std::string Tail = WithoutRowid ? ") WITHOUT ROWID" : ")";
  Exec(Db, ("CREATE TABLE SinseiT32 (CODE SMALLINT NOT NULL, SEQ SMALLINT NOT NULL, "
            "SEQNO SMALLINT NOT NULL, DATE INTEGER, KARIIRE INTEGER, HENSAI INTEGER, "
            "RIRITSU REAL, PRIMARY KEY (CODE, SEQ, SEQNO)" +
            Tail)
               .c_str());
  Exec(Db, "CREATE INDEX ByDate ON SinseiT32 (DATE)");
}

void InsertSqlite(TStatement& Insert, const TKey& K, int32_t Amount) {
  sqlite3_bind_int(Insert.Q, 1, Code);
  sqlite3_bind_int(Insert.Q, 2, K.Seq);
  sqlite3_bind_int(Insert.Q, 3, K.SeqNo);
  sqlite3_bind_int(Insert.Q, 4, Day(K));
  sqlite3_bind_int(Insert.Q, 5, Amount);
  sqlite3_bind_int(Insert.Q, 6, Amount / 2);
  sqlite3_bind_double(Insert.Q, 7, 29.2);
  Insert.Run();
}

const char* SqliteInsert = "INSERT INTO SinseiT32 VALUES (?, ?, ?, ?, ?, ?, ?)";
const char* SqliteSelect =
    "SELECT CODE, SEQ, SEQNO, DATE, KARIIRE, HENSAI, RIRITSU FROM SinseiT32 ";

TTimes RunSqlite(const char* Side, const TSetup& S, const std::string& File, TCache Cache,
                 bool Sync, bool Reads, bool WithoutRowid = false) {
  TTimes T = Unmeasured();
  TStopwatch W(Side, T);
  std::filesystem::remove(File);
  std::filesystem::remove(File + "-journal");
  sqlite3* Db = OpenSqlite(File, Cache, Sync);
  int64_t Sum = 0;
  try {
    CreateSqliteTables(Db, WithoutRowid);
    {
      TStatement Insert(Db, SqliteInsert);
      W.Start(opInsert);
      Exec(Db, "BEGIN");
      for (const TKey& K : S.Inserts) InsertSqlite(Insert, K, Amount(K));
      Exec(Db, "COMMIT");
      W.Stop();
    }
    if (Reads) {
      TStatement Find(
          Db, (std::string(SqliteSelect) + "WHERE CODE = 9999 AND SEQ = ? AND SEQNO = ?").c_str());
      auto FindAll = [&] {
        for (const TKey& K : S.Lookups) {
          Find.Bind(1, K.Seq).Bind(2, K.SeqNo);
          Check(sqlite3_step(Find.Q), Db, SQLITE_ROW);
          int64_t Row = 0;
          for (int Col = 0; Col < 6; ++Col) Row += sqlite3_column_int(Find.Q, Col);
          Sum += Row + int64_t(sqlite3_column_double(Find.Q, 6));
          Require(sqlite3_column_int(Find.Q, 4) == Amount(K), "SQLite row");
          sqlite3_reset(Find.Q);
        }
      };
      W.Start(opFind);
      FindAll();
      W.Stop();
      W.Start(opHeldFind);
      Exec(Db, "BEGIN");
      FindAll();
      Exec(Db, "COMMIT");
      W.Stop();

      TStatement Cases(Db, (std::string(SqliteSelect) +
                            "WHERE CODE = 9999 AND SEQ BETWEEN ? AND ? ORDER BY CODE, SEQ, SEQNO")
                               .c_str());
      W.Start(opRange);
      Require(Cases.Bind(1, S.RangeFirst).Bind(2, S.RangeLast).ReadAll(Sum) == S.RangeRows(),
              "SQLite range");
      W.Stop();
      TStatement Scan(Db, (std::string(SqliteSelect) + "ORDER BY CODE, SEQ, SEQNO").c_str());
      W.Start(opScan);
      Require(Scan.ReadAll(Sum) == S.Rows, "SQLite scan");
      W.Stop();
      W.Start(opCase);
      for (int16_t Case : S.CaseReads)
        Require(Cases.Bind(1, Case).Bind(2, Case).ReadAll(Sum) == RowsPerCase, "SQLite case");
      W.Stop();
    }
    if (!WithoutRowid) {
      TStatement Update(Db,
                        "UPDATE SinseiT32 SET KARIIRE = ?, HENSAI = ? "
                        "WHERE CODE = 9999 AND SEQ = ? AND SEQNO = ?");
      W.Start(opUpdate);
      Exec(Db, "BEGIN");
      for (const TKey& K : S.Updates) {
        Update.Bind(1, Amount(K) + 1).Bind(2, (Amount(K) + 1) / 2).Bind(3, K.Seq).Bind(4, K.SeqNo);
        Update.Run();
        Require(sqlite3_changes(Db) == 1, "SQLite update");
      }
      Exec(Db, "COMMIT");
      W.Stop();

      TStatement Delete(Db, "DELETE FROM SinseiT32 WHERE CODE = 9999 AND SEQ = ? AND SEQNO = ?");
      W.Start(opDelete);
      Exec(Db, "BEGIN");
      for (const TKey& K : S.Deletes) {
        Delete.Bind(1, K.Seq).Bind(2, K.SeqNo).Run();
        Require(sqlite3_changes(Db) == 1, "SQLite delete");
      }
      Exec(Db, "COMMIT");
      W.Stop();

      TStatement Insert(Db, SqliteInsert);
      W.Start(opAutocommit);
      for (const TKey& K : S.Autocommits) InsertSqlite(Insert, K, Amount(K));
      W.Stop();
    }
  } catch (...) {
    sqlite3_close(Db);
    throw;
  }
  sqlite3_close(Db);
  std::filesystem::remove(File);
  Require(Sum != 0 || !Reads, "SQLite sum");
  return T;
}

// ---- fresh processes: growth, peak memory and the cold open ----

// The peak resident size of this program since its exec (VmHWM). Not ru_maxrss: an exec keeps
// the peak of the forked copy of the parent, which would be counted for every side alike.
double PeakMegabytes() {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::atof(Line.c_str() + 6) / 1024.0;
  return 0;
}

// Child side: a bulk insert of Rows rows in one durable transaction; prints its seconds.
int ChildInsert(const std::string& Side, int Rows, const std::string& Path) {
  TSetup S(Rows);
  double Seconds;
  if (Side == "cursor") {
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Path, "Bench");
    CreateCursorTable(Folder, "SinseiT32", HistoryTable());
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName("SinseiT32");
    C->Open();
    const TCursorFields F(*C);
    const auto T0 = Clock::now();
    Folder.StartTransaction();
    FillCursor(*C, F, S.Inserts);
    Folder.Commit(true, true);
    Seconds = Since(T0);
    TDataCursor::Destroy(C);
  } else if (Side == "dataset") {
    TPELDANTable D(nullptr);
    D.SetDatabaseName(Path);
    D.SetTableName("SinseiT32.dat");
    DefineHistory(D);
    D.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    D.Open();
    TField* F[7];
    for (int I = 0; I < 7; ++I) F[I] = D.Fields()[I];
    const auto T0 = Clock::now();
    D.Database()->StartTransaction();
    for (const TKey& K : S.Inserts) {
      D.Append();
      FillFields(F, K, Amount(K));
      D.Post();
    }
    D.Database()->Commit(true);
    Seconds = Since(T0);
    D.Close();
  } else {
    const std::string File = Path + "growth.sqlite";
    std::filesystem::remove(File);
    sqlite3* Db = OpenSqlite(File, Side == "sqlite-table" ? TCache::Table : TCache::Default, true);
    CreateSqliteTables(Db, false);
    TStatement* Insert = new TStatement(Db, SqliteInsert);
    const auto T0 = Clock::now();
    Exec(Db, "BEGIN");
    for (const TKey& K : S.Inserts) InsertSqlite(*Insert, K, Amount(K));
    Exec(Db, "COMMIT");
    Seconds = Since(T0);
    delete Insert;
    sqlite3_close(Db);
  }
  std::printf("%.6f %.1f\n", Seconds, PeakMegabytes());
  return 0;
}

// Child side: open the folder, the case table and the history table, read the case's row and
// its 999 history rows, every column decoded.
int ChildCold(const std::string& Side, const std::string& Path, int Case) {
  int64_t Sum = 0;
  int Read = 0;
  if (Side == "cursor") {
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Path, "Bench");
    TDataCursor* Cases = TDataCursor::Create(&Folder);
    Cases->SetTableName("SinseiT13");
    Cases->Open();
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName("SinseiT32");
    C->Open();
    TRow Row = NewRow(*Cases), Found = NewRow(*Cases);
    Put<int16_t>(*Cases, Row, "CODE", Code);
    Put<int16_t>(*Cases, Row, "SEQ", int16_t(Case));
    Require(Cases->Find(false, Row.data(), 0, false, 0, Found.data()), "cold case row");
    Sum += Get<int32_t>(*Cases, Found.data(), "START_KARI");
    const TCursorFields F(*C);
    TRow Start = NewRow(*C), History = NewRow(*C);
    Put<int16_t>(*C, Start, "CODE", Code);
    Put<int16_t>(*C, Start, "SEQ", int16_t(Case));
    C->SetRange(false, Start.data(), 2, Start.data(), 2);
    C->SetToBegin();
    while (C->GetNextRecord(History.data()) == 0) {
      F.Decode(*C, History.data(), Sum);
      ++Read;
    }
    TDataCursor::Destroy(C);
    TDataCursor::Destroy(Cases);
  } else {
    sqlite3* Db = OpenSqlite(Path + "cold.sqlite", TCache::Default, true);
    {
      TStatement One(Db, "SELECT START_KARI FROM SinseiT13 WHERE CODE = 9999 AND SEQ = ?");
      One.Bind(1, Case);
      Check(sqlite3_step(One.Q), Db, SQLITE_ROW);
      Sum += sqlite3_column_int(One.Q, 0);
      TStatement Rows(Db, (std::string(SqliteSelect) +
                           "WHERE CODE = 9999 AND SEQ = ? ORDER BY CODE, SEQ, SEQNO")
                              .c_str());
      Read = Rows.Bind(1, Case).ReadAll(Sum);
    }
    sqlite3_close(Db);
  }
  Require(Read == ColdCaseRows && Sum != 0, "cold read");
  return 0;
}

struct TChildResult {
  double Wall = 0;      // fork to reaped, seconds
  double Reported = 0;  // what the child printed
  double PeakMB = 0;    // the peak it printed after its seconds
};

// This program run again in a fresh process with Arguments; fails unless it succeeds.
TChildResult RunChild(const std::vector<std::string>& Arguments) {
  int Pipe[2];
  Require(pipe(Pipe) == 0, "pipe");
  const auto T0 = Clock::now();
  const pid_t Pid = fork();
  Require(Pid >= 0, "fork");
  if (Pid == 0) {
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    std::vector<char*> Argv;
    static char Self[] = "bench_CursorVsSqliteBench";
    Argv.push_back(Self);
    for (const std::string& A : Arguments) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    execv("/proc/self/exe", Argv.data());
    _exit(127);
  }
  close(Pipe[1]);
  std::string Out;
  char Buffer[256];
  ssize_t N;
  while ((N = read(Pipe[0], Buffer, sizeof Buffer)) > 0) Out.append(Buffer, size_t(N));
  close(Pipe[0]);
  int Status = 0;
  Require(waitpid(Pid, &Status, 0) == Pid, "waitpid");
  TChildResult R;
  R.Wall = Since(T0);
  Require(WIFEXITED(Status) && WEXITSTATUS(Status) == 0, "child failed");
  char* Rest = nullptr;
  R.Reported = std::strtod(Out.c_str(), &Rest);
  R.PeakMB = std::strtod(Rest, nullptr);
  return R;
}

// The cold open's folder: the case table and the history table (Rows rows and one case of 999),
// on both sides. Answers the 999-row case's number.
int PrepareCold(const std::string& Path, int Rows) {
  TSetup S(Rows);
  const int Case = S.Cases;
  std::vector<TKey> Big;
  for (int N = 0; N < ColdCaseRows; ++N) Big.push_back({int16_t(Case), int16_t(N)});
  {
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Path, "Bench");
    CreateCursorTable(Folder, "SinseiT13", CaseTable());
    CreateCursorTable(Folder, "SinseiT32", HistoryTable());
    TDataCursor* Cases = TDataCursor::Create(&Folder);
    Cases->SetTableName("SinseiT13");
    Cases->Open();
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName("SinseiT32");
    C->Open();
    const TCursorFields F(*C);
    Folder.StartTransaction();
    for (int N = 0; N <= Case; ++N) {
      TRow Row = NewRow(*Cases);
      Put<int16_t>(*Cases, Row, "CODE", Code);
      Put<int16_t>(*Cases, Row, "SEQ", int16_t(N));
      PutText(*Cases, Row, "NAME", "Case " + std::to_string(N));
      Put<int32_t>(*Cases, Row, "START_KARI", 100000 + N);
      Cases->AppendRecord(Row.data(), false);
    }
    FillCursor(*C, F, S.Inserts);
    FillCursor(*C, F, Big);
    Folder.Commit(true, true);
    TDataCursor::Destroy(C);
    TDataCursor::Destroy(Cases);
  }
  const std::string File = Path + "cold.sqlite";
  std::filesystem::remove(File);
  sqlite3* Db = OpenSqlite(File, TCache::Default, true);
  CreateSqliteTables(Db, false);
  Exec(Db,
       "CREATE TABLE SinseiT13 (CODE SMALLINT NOT NULL, SEQ SMALLINT NOT NULL, NAME VARCHAR(40), "
       "GYOSYA_NAME VARCHAR(40), BIKO VARCHAR(160), START_DAY INTEGER, KEISAN_KIND SMALLINT, "
       "RIRITSU REAL, KABARAI_RIRITSU REAL, START_KARI INTEGER, NOW_ZAN INTEGER, "
       "HIKINAOSIGO_ZAN INTEGER, SYONITI_UMU BOOLEAN, HIKI_RIRITU INTEGER, SEISAN_KIND SMALLINT, "
       "CHECKBOX SMALLINT, PRIMARY KEY (CODE, SEQ))");
  {
    TStatement Insert(Db, SqliteInsert);
    TStatement CaseRow(
        Db, "INSERT INTO SinseiT13 (CODE, SEQ, NAME, START_KARI) VALUES (9999, ?, ?, ?)");
    Exec(Db, "BEGIN");
    for (int N = 0; N <= Case; ++N) {
      const std::string Name = "Case " + std::to_string(N);
      sqlite3_bind_text(CaseRow.Q, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
      CaseRow.Bind(1, N).Bind(3, 100000 + N).Run();
    }
    for (const TKey& K : S.Inserts) InsertSqlite(Insert, K, Amount(K));
    for (const TKey& K : Big) InsertSqlite(Insert, K, Amount(K));
    Exec(Db, "COMMIT");
  }
  sqlite3_close(Db);
  return Case;
}

// The system's 1, 5 and 15 minute load averages.
std::string LoadAverage() {
  std::ifstream In("/proc/loadavg");
  std::string One, Five, Fifteen;
  In >> One >> Five >> Fifteen;
  return One + " " + Five + " " + Fifteen;
}

double MedianOf(const std::vector<TTimes>& Runs, TOp Op) {
  std::vector<double> V;
  for (const TTimes& T : Runs) V.push_back(T[Op]);
  return Median(V);
}

// N with thousands separators.
std::string Count(int N) {
  const std::string Digits = std::to_string(N);
  std::string S;
  for (size_t I = 0; I < Digits.size(); ++I) {
    if (I > 0 && (Digits.size() - I) % 3 == 0) S += ',';
    S += Digits[I];
  }
  return S;
}

int Bench(int Runs, const std::string& Path, int Quick) {
  const int Rows = Quick ? Quick : 100000;
  const TSetup S(Rows);
  // Sides: cursor, dataset, SQLite with the table cache, SQLite with its default cache, each
  // durable and not; and the WITHOUT ROWID table.
  enum { Cur, Data, Lite, LiteDefault, SideCount };
  std::vector<TTimes> Durable[SideCount], Fast[SideCount], Goal;
  for (int R = 0; R < Runs; ++R) {
    // Interleaved, so a burst of load on the shared machine hits every side alike.
    const std::string Run = Path + "run" + std::to_string(R) + "-";
    Durable[Cur].push_back(RunCursor("cursor", S, Run + "cursor/", true, true));
    Durable[Lite].push_back(RunSqlite("sqlite", S, Path + "t.sqlite", TCache::Table, true, true));
    Durable[Data].push_back(RunDataset("dataset", S, Run + "dataset/", true, true));
    Durable[LiteDefault].push_back(
        RunSqlite("sqlite-2M", S, Path + "d.sqlite", TCache::Default, true, true));
    Fast[Cur].push_back(RunCursor("cursor-nosync", S, Run + "cursor-nosync/", false, false));
    Fast[Lite].push_back(
        RunSqlite("sqlite-nosync", S, Path + "t.sqlite", TCache::Table, false, false));
    Fast[Data].push_back(RunDataset("dataset-nosync", S, Run + "dataset-nosync/", false, false));
    Fast[LiteDefault].push_back(
        RunSqlite("sqlite-2M-nosync", S, Path + "d.sqlite", TCache::Default, false, false));
    Goal.push_back(RunSqlite("sqlite-wr", S, Path + "w.sqlite", TCache::Table, true, true, true));
    for (const char* Side : {"cursor", "dataset", "cursor-nosync", "dataset-nosync"})
      std::filesystem::remove_all(Run + Side);
  }

  bool Met = true;
  auto Mark = [&](double Ratio, double Bar) {
    const bool Ok = !(Ratio > Bar);
    Met = Met && Ok;
    return Ok ? "" : " MISSED";
  };
  std::printf(
      "\n%s rows; medians of %d runs; seconds. Bars: cursor/SQLite <= 1.0 (SQLite with a "
      "cache that holds the table), dataset/cursor <= 1.2\n",
      Count(Rows).c_str(), Runs);
  std::printf("%-38s %9s %9s %9s %9s %8s %8s %8s\n", "operation", "cursor", "dataset", "SQLite",
              "SQLite-2M", "cur/SQL", "cur/2M", "ds/cur");
  const std::string Finds = Count(int(S.Lookups.size()));
  struct TLine {
    TOp Op;
    std::string Name;
  };
  const TLine Writes[] = {{opInsert, "bulk insert " + Count(Rows) + ", one txn"},
                          {opUpdate, "update 10% by key, one txn"},
                          {opDelete, "delete 10% by key, one txn"},
                          {opAutocommit, Count(AutocommitInserts) + " inserts, txn each"}};
  const TLine Reads[] = {{opFind, Finds + " finds by key"},
                         {opHeldFind, Finds + " finds in one read lock"},
                         {opRange, "range of " + Count(S.RangeRows()) + " rows"},
                         {opScan, "scan " + Count(Rows) + " in key order"},
                         {opCase, Count(int(S.CaseReads.size())) + " case reads of 100"}};
  auto Print = [&](const std::string& Name, std::vector<TTimes>* Sides, TOp Op) {
    const double C = MedianOf(Sides[Cur], Op), D = MedianOf(Sides[Data], Op),
                 L = MedianOf(Sides[Lite], Op), L2 = MedianOf(Sides[LiteDefault], Op);
    const char* M1 = Mark(C / L, 1.0);
    const char* M2 = Mark(D / C, 1.2);
    std::printf("%-38s %9.4f %9.4f %9.4f %9.4f %8.3f %8.3f %8.3f%s%s\n", Name.c_str(), C, D, L, L2,
                C / L, C / L2, D / C, *M1 ? " cur/SQL" : "", *M2 ? " ds/cur" : "");
  };
  for (const TLine& L : Writes) Print(L.Name + " (sync)", Durable, L.Op);
  for (const TLine& L : Writes) Print(L.Name + " (no sync)", Fast, L.Op);
  for (const TLine& L : Reads) Print(L.Name, Durable, L.Op);

  std::printf(
      "\nGoal beyond this bar: cursor against a SQLite WITHOUT ROWID table (table cache)\n");
  for (const TOp Op : {opScan, opCase, opRange}) {
    const TLine* L = std::find_if(std::begin(Reads), std::end(Reads),
                                  [&](const TLine& X) { return X.Op == Op; });
    const double C = MedianOf(Durable[Cur], Op), W = MedianOf(Goal, Op);
    std::printf("%-38s %9.4f %9s %9.4f %9s %8.3f\n", L->Name.c_str(), C, "", W, "", C / W);
  }

  // Growth and peak memory: each bulk insert (durable) in its own fresh process.
  std::vector<int> Sizes =
      Quick ? std::vector<int>{Rows} : std::vector<int>{10000, 100000, 1000000};
  const char* GrowthSides[] = {"cursor", "sqlite-table", "sqlite-default"};
  std::printf("\nBulk insert in a fresh process, one durable txn: microseconds per row, peak MB\n");
  std::printf("%-16s", "rows");
  for (const char* Side : GrowthSides) std::printf(" %14s %9s", Side, "MB");
  std::printf("\n");
  std::vector<std::array<double, 3>> PerRow, Peak;
  for (int N : Sizes) {
    std::array<std::vector<double>, 3> Times, Mem;
    const int Repeats = N >= 1000000 ? std::max(1, std::min(Runs, 3)) : Runs;
    for (int R = 0; R < Repeats; ++R)
      for (int I = 0; I < 3; ++I) {
        const std::string Folder = Path + "growth/";
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        const TChildResult C =
            RunChild({"--child", "insert", GrowthSides[I], std::to_string(N), Folder});
        Times[I].push_back(C.Reported / N * 1e6);
        Mem[I].push_back(C.PeakMB);
      }
    std::array<double, 3> T{}, M{};
    std::printf("%-16s", Count(N).c_str());
    for (int I = 0; I < 3; ++I) {
      T[I] = Median(Times[I]);
      M[I] = Median(Mem[I]);
      std::printf(" %14.3f %9.1f", T[I], M[I]);
    }
    std::printf("\n");
    PerRow.push_back(T);
    Peak.push_back(M);
  }
  std::filesystem::remove_all(Path + "growth/");
  const double CursorGrowth = PerRow.back()[0] / PerRow.front()[0];
  std::printf("per-row growth %s vs %s: cursor %.3f%s, SQLite %.3f\n", Count(Sizes.back()).c_str(),
              Count(Sizes.front()).c_str(), CursorGrowth, Mark(CursorGrowth, 1.5),
              PerRow.back()[1] / PerRow.front()[1]);
  const double MemoryRatio = Peak.back()[0] / Peak.back()[1];
  std::printf(
      "peak memory %s rows: cursor / SQLite unbounded cache %.3f%s, / SQLite default "
      "cache %.3f\n",
      Count(Sizes.back()).c_str(), MemoryRatio, Mark(MemoryRatio, 1.5),
      Peak.back()[0] / Peak.back()[2]);

  // The cold open: the program starting on a case. A child takes a few milliseconds, so the
  // pairs are more than the other rows' runs: a single slow child on a shared machine would
  // otherwise decide the median. The first pair only follows the folder's making and is not
  // counted; after it the sides take turns going first, so neither always runs straight after
  // the other.
  const std::string ColdFolder = Path + "cold/";
  std::filesystem::create_directories(ColdFolder);
  const int Case = PrepareCold(ColdFolder, Rows);
  const int ColdPairs = std::max(Runs, 9);
  std::vector<double> Wall[2], Inside[2], PairRatio;
  for (int R = -1; R < ColdPairs; ++R) {
    double Pair[2];
    for (int K = 0; K < 2; ++K) {
      const int I = R % 2 == 0 ? K : 1 - K;
      const TChildResult C = RunChild(
          {"--child", "cold", I == 0 ? "cursor" : "sqlite", ColdFolder, std::to_string(Case)});
      Pair[I] = C.Reported;
      if (R < 0) continue;
      Wall[I].push_back(C.Wall);
      Inside[I].push_back(C.Reported);
    }
    if (R >= 0) PairRatio.push_back(Pair[0] / Pair[1]);
  }
  std::filesystem::remove_all(ColdFolder);
  // The bar is the work inside the process: both sides start the same program, whose own
  // start (libraries, Qt) would hide the difference in the whole-process figure.
  const double ColdRatio = Median(Inside[0]) / Median(Inside[1]);
  std::printf("\nCold open of folder + two tables + a %d-row case, fresh process, %d pairs\n",
              ColdCaseRows, ColdPairs);
  std::printf(
      "inside the process: cursor %.5f s, SQLite %.5f s, ratio %.3f%s (median of the pairs' "
      "ratios %.3f); whole process: %.4f s, %.4f s, ratio %.3f\n",
      Median(Inside[0]), Median(Inside[1]), ColdRatio, Mark(ColdRatio, 1.2), Median(PairRatio),
      Median(Wall[0]), Median(Wall[1]), Median(Wall[0]) / Median(Wall[1]));
  return Met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The cold open counts the engine's start; it needs no component layer.
  const auto T0 = Clock::now();
  const bool Child = argc >= 3 && std::strcmp(argv[1], "--child") == 0;
  const bool Cold = Child && std::strcmp(argv[2], "cold") == 0;
  // The component layer first: it refuses to start under an engine already active.
  if (!Cold) InitComponentLayer();
  // SQLite's cold open starts no engine of ours: its time holds only its own start.
  std::optional<testing_sharing::TEngineLockSettings> Settings;
  if (!Cold || argc < 4 || std::strcmp(argv[3], "sqlite") != 0) Settings.emplace();
  if (const char* Off = std::getenv("TESSARY_NO_HASH_CHECK"); Off && *Off && *Off != '0')
    GetEngine().CheckRecordHashes = false;
  try {
    if (Child) {
      const std::string What = argv[2];
      if (What == "insert" && argc == 6) return ChildInsert(argv[3], std::atoi(argv[4]), argv[5]);
      if (What == "reads" && argc == 6) {
        const std::string Side = argv[3];
        const TSetup S(std::atoi(argv[4]));
        const TTimes T = Side == "dataset" ? RunDataset("dataset", S, argv[5], false, true)
                                           : RunCursor("cursor", S, argv[5], false, true);
        for (int Op = 0; Op < OpCount; ++Op) std::printf("%s %.6f\n", OpNames[Op], T[Op]);
        return 0;
      }
      if (What == "prepare-cold" && argc == 5) {
        std::filesystem::create_directories(argv[3]);
        std::printf("%d\n", PrepareCold(argv[3], std::atoi(argv[4])));
        return 0;
      }
      if (What == "cold" && argc == 6) {
        ChildCold(argv[3], argv[4], std::atoi(argv[5]));
        std::printf("%.6f\n", Since(T0));
        return 0;
      }
      std::fprintf(stderr, "bad child arguments\n");
      return 2;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "child failed: %s\n", E.what());
    return 2;
  }

  std::vector<std::string> Plain;
  // 0: the full bar; else the rows of a quick run.
  int Quick = 0;
  if (const char* Q = std::getenv("TESSARY_BENCH_QUICK"); Q && *Q && *Q != '0') Quick = 10000;
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--quick") == 0)
      Quick = 10000;
    else if (std::strncmp(argv[I], "--quick=", 8) == 0)
      Quick = std::max(RowsPerCase * 10, std::atoi(argv[I] + 8) / RowsPerCase * RowsPerCase);
    else
      Plain.push_back(argv[I]);
  const int Runs = Plain.size() > 0 ? std::max(1, std::atoi(Plain[0].c_str())) : (Quick ? 1 : 5);
  std::string Base = Plain.size() > 1 ? Plain[1] : "/tmp";
  if (Base.back() != '/') Base += '/';
  const std::string Path = Base + "cursor-vs-sqlite-" + std::to_string(getpid()) + "/";
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);

  std::printf("record hash check %s; load average before: %s\n",
              GetEngine().CheckRecordHashes ? "on" : "off", LoadAverage().c_str());
  int Result;
  try {
    Result = Bench(Runs, Path, Quick);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "failed: %s\n", E.what());
    Result = 2;
  }
  ShutdownComponentLayer();
  std::filesystem::remove_all(Path);
  // The machine may be shared: the figures mean little without how busy it was.
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return Result;
}
