#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::ExpectedPercents;
using sqltest::TFreeCursor;
using sqltest::TFreeStatement;

class ChangeTest : public sqltest::SqlTest {
 protected:
  struct TRun {
    uint32_t Rows = 0;
    uint32_t Commits = 0;
  };
  // The progress call at which the statement is cancelled; 0 never.
  int CancelAt = 0;
  int ProgressCalls = 0;
  // Runs at each progress call with its number: application code between the walk's read of a
  // row and its change.
  std::function<void(int)> AtProgress;
  std::string LastPlan;
  std::vector<std::string> Log;
  static void OnLog(void* Owner, const std::string& Line) {
    static_cast<ChangeTest*>(Owner)->Log.push_back(Line);
  }

  std::vector<uint16_t> Percents;
  static void OnProgress(void* Owner, uint16_t Percent, bool& Abort) {
    auto& T = *static_cast<ChangeTest*>(Owner);
    T.Percents.push_back(Percent);
    ++T.ProgressCalls;
    if (T.AtProgress) T.AtProgress(T.ProgressCalls);
    if (T.CancelAt > 0 && T.ProgressCalls >= T.CancelAt) Abort = true;
  }

  // Another user can lock each of records 1..Count: the statement left none locked.
  void ExpectNoRecordLockLeft(TDataTable& Other, uint32_t Count) {
    for (uint32_t N = 1; N <= Count; ++N) {
      EXPECT_EQ(ErrorOf([&] { Other.LockRecord(N); }).first, 0) << N;
      Other.UnlockRecord(N);
    }
  }

  TRun Exec(const std::string& SQL, bool WantPlan = false) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->SetQueryProgressCallback(this, &ChangeTest::OnProgress);
    S->SetLogCallback(this, &ChangeTest::OnLog);
    ProgressCalls = 0;
    Percents.clear();
    Log.clear();
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* Cursor = nullptr;
    S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, WantPlan, LastPlan, false, false, true);
    return {S->RowsAffected, S->Query()->CommitsMade};
  }
  std::pair<uint16_t, std::string> Fails(const std::string& SQL) {
    return ErrorOf([&] { Exec(SQL); });
  }

  // Integer fields of a table, one vector a record, in physical order.
  std::vector<std::vector<int32_t>> Records(const std::string& Table,
                                            uint8_t Index = NaturalOrderIndex,
                                            TDataDirectory* In = nullptr) {
    TDataCursor* C = TDataCursor::Create(In ? In : Folder.get());
    TFreeCursor Free{C};
    C->SetTableName(Table);
    C->Open();
    C->SetIndexNumber(Index);
    std::vector<uint8_t> Record(C->RecordSize);
    std::vector<std::vector<int32_t>> Result;
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      std::vector<int32_t> Row;
      for (uint32_t F = 1; F <= C->FieldCount; ++F) {
        if (C->GetFieldDefinition(F)->DataType != dtInteger) continue;
        int32_t V = 0;
        bool IsNull = false;
        C->GetField(F, Record.data(), IsNull, &V);
        Row.push_back(IsNull ? INT32_MIN : V);
      }
      Result.push_back(Row);
    }
    return Result;
  }
  // One integer column, in physical order.
  std::vector<int32_t> Column(const std::string& Table, std::size_t Position = 0) {
    std::vector<int32_t> Out;
    for (const auto& R : Records(Table)) Out.push_back(R.at(Position));
    return Out;
  }
  void MakeBig(int Rows) {
    Exec("CREATE TABLE big (id INTEGER, v INTEGER, PRIMARY KEY (id))");
    for (int I = 1; I <= Rows; ++I)
      Exec("INSERT INTO big VALUES (" + std::to_string(I) + ", " + std::to_string(I * 10) + ")");
  }
};

TEST_F(ChangeTest, ChecksNameTheColumnOrTableWhereTheStatementGoesWrong) {
  Exec("CREATE TABLE t (x INTEGER, a INTEGER, b INTEGER)");
  Exec("CREATE TABLE u (x INTEGER, a INTEGER)");
  const struct {
    const char* SQL;
    const char* Message;
  } Cases[] = {
      {"UPDATE t SET u.a = 1 FROM t, u WHERE t.x = u.x",
       "Only columns from the table being updated can be assigned a value in UPDATE SQL "
       "statement at line 1, column 14"},
      {"INSERT INTO t (a, b) SELECT a FROM u",
       "The number of columns must match match the number of values in INSERT SQL statement at "
       "line 1, column 19"},
      {"DELETE FROM t RIGHT OUTER JOIN u ON t.x = u.x",
       "u table cannot be the target of a RIGHT OUTER JOIN in DELETE SQL statement at line 1, "
       "column 32"},
      {"UPDATE t SET a = 1 FROM t RIGHT OUTER JOIN u ON t.x = u.x",
       "u table cannot be the target of a RIGHT OUTER JOIN in UPDATE SQL statement at line 1, "
       "column 44"},
      {"UPDATE t SET nothere = 1",
       "Expected column name but instead found nothere in UPDATE SQL "
       "statement at line 1, column 14"},
      {"UPDATE t SET a = 'text'",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
       "BCD expression but instead found 'text' in UPDATE SQL statement at line 1, column 18"},
      {"UPDATE t SET a = 1, b = 2, x", "Missing = in UPDATE SQL statement at line 1, column 29"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    const auto [Code, Text] = Fails(C.SQL);
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_EQ(Text, std::string("SQL parsing error - ") + C.Message);
  }
  // A right outer join off the changed table's tree is turned around as in a SELECT.
  Exec("CREATE TABLE w (x INTEGER)");
  Exec("INSERT INTO t VALUES (1, 1, 1)");
  Exec("INSERT INTO u VALUES (1, 1)");
  EXPECT_EQ(Exec("UPDATE t SET b = 9 FROM t, u RIGHT OUTER JOIN w ON u.x = w.x").Rows, 0u);
  Exec("INSERT INTO w VALUES (1)");
  Exec("INSERT INTO w VALUES (2)");
  EXPECT_EQ(Exec("UPDATE t SET b = 9 FROM t, u RIGHT OUTER JOIN w ON u.x = w.x").Rows, 1u);
  EXPECT_EQ(Records("t"), (std::vector<std::vector<int32_t>>{{1, 1, 9}}));
}

// A server's user: the rights asked, and one right refused with the server's error.
class TRights : public TSessionServerSide {
 public:
  std::vector<int> Asked;
  int Refused = -1;
  bool GetDatabaseDirectory(const std::string&, std::string&) override { return false; }
  uint32_t GetDatabaseRights(const std::string&) override { return 0; }
  void CheckDatabaseRight(TSessionFolder&, uint8_t Right) override {
    Asked.push_back(Right);
    if (Right == Refused) GetEngine().RaiseError(11288, TErrorArgs{});
  }
};

TEST_F(ChangeTest, AServerUserNeedsTheRightOfTheChangeOnItsTable) {
  Exec("CREATE TABLE t (a INTEGER)");
  Exec("CREATE TABLE u (a INTEGER)");
  Exec("INSERT INTO u VALUES (1)");
  auto Owned = std::make_unique<TRights>();
  TRights& Rights = *Owned;
  Session.SetServerSide(std::move(Owned));
  struct TReset {
    TDataSession& S;
    ~TReset() { S.SetServerSide(nullptr); }
  } Reset{Session};
  const struct {
    const char* SQL;
    int Right;
  } Cases[] = {{"INSERT INTO t SELECT a FROM u", 1},
               {"UPDATE t SET a = 2 FROM t, u WHERE t.a < u.a + 5", 2},
               {"DELETE FROM t WHERE a > 0", 3}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    // Reading every table, then the change on the changed one.
    Rights.Refused = -1;
    Exec("DELETE FROM t");
    if (C.Right != 1) Exec("INSERT INTO t VALUES (1)");
    Rights.Asked.clear();
    EXPECT_EQ(Exec(C.SQL).Rows, 1u);
    ASSERT_FALSE(Rights.Asked.empty());
    EXPECT_EQ(Rights.Asked.back(), C.Right);
    EXPECT_EQ(std::count(Rights.Asked.begin(), Rights.Asked.end(), 0),
              static_cast<std::ptrdiff_t>(Rights.Asked.size() - 1));
    // Refused, the statement never runs.
    const auto Before = Records("t");
    Rights.Refused = C.Right;
    EXPECT_EQ(Fails(C.SQL).first, 11288);
    EXPECT_EQ(Records("t"), Before);
  }
}

TEST_F(ChangeTest, IntermediateCommitsFollowTheInterval) {
  MakeBig(25);
  const struct {
    const char* Clause;
    uint32_t Commits;
  } Cases[] = {{" COMMIT INTERVAL 10", 3},
               {" COMMIT INTERVAL 0", 1},
               {"", 1},
               {" COMMIT INTERVAL 1 FLUSH", 26},
               {" COMMIT INTERVAL 25", 2}};
  int Added = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Clause);
    const TRun R = Exec(std::string("UPDATE big SET v = v + 1") + C.Clause);
    ++Added;
    EXPECT_EQ(R.Rows, 25u);
    EXPECT_EQ(R.Commits, C.Commits);
    EXPECT_EQ(Column("big", 1).back(), 250 + Added);
  }
  EXPECT_FALSE(Folder->InTransaction());
}

TEST_F(ChangeTest, TheDefaultIntervalHoldsToTheDataBuffers) {
  const struct {
    int64_t Size, Count;
    uint32_t Record, Interval;
  } Cases[] = {{32768, 8192, 100, 655}, {1 << 20, 8192, 100, 8192}, {32, 8192, 100, 1},
               {32768, 8192, 65536, 1}, {32768, 100, 10, 100},      {32768, 8192, 0, 8192}};
  for (const auto& C : Cases)
    EXPECT_EQ(TDataQuery::DefaultCommitInterval(C.Size, C.Count, C.Record), C.Interval)
        << C.Size << " " << C.Count << " " << C.Record;

  // With the buffer lowered to almost nothing every row commits, and the rows still all change.
  MakeBig(5);
  const int32_t Saved = GetEngine().MaxTableDataBufferSize;
  GetEngine().MaxTableDataBufferSize = 32;
  struct TRestore {
    int32_t Saved;
    ~TRestore() { GetEngine().MaxTableDataBufferSize = Saved; }
  } Restore{Saved};
  const TRun R = Exec("UPDATE big SET v = v + 1");
  EXPECT_EQ(R.Rows, 5u);
  EXPECT_EQ(R.Commits, 6u);
}

// A cache of a few records reuses, before a batch of rows is stored, the buffers its rows were
// read from: each row is still written into its own slot, once, and the whole commit is kept.
TEST_F(ChangeTest, AnUpdateLargerThanTheCacheStoresEveryRowInItsSlot) {
  const int32_t Saved = GetEngine().MaxTableDataBufferCount;
  GetEngine().MaxTableDataBufferCount = 4;
  struct TRestore {
    int32_t Saved;
    ~TRestore() { GetEngine().MaxTableDataBufferCount = Saved; }
  } Restore{Saved};
  MakeBig(100);
  // Another folder's reader reads what the commit wrote to disk.
  auto Other = NewFolder();
  for (const char* Interval : {" COMMIT INTERVAL 0", " COMMIT INTERVAL 7"}) {
    SCOPED_TRACE(Interval);
    const std::vector<std::vector<int32_t>> Before = Records("big");
    EXPECT_EQ(Exec(std::string("UPDATE big SET v = v + id") + Interval).Rows, 100u);
    const std::vector<std::vector<int32_t>> After = Records("big", NaturalOrderIndex, Other.get());
    ASSERT_EQ(After.size(), Before.size());
    for (size_t I = 0; I < After.size(); ++I)
      EXPECT_EQ(After[I], (std::vector<int32_t>{Before[I][0], Before[I][1] + Before[I][0]})) << I;
  }
}

TEST_F(ChangeTest, AnOutsideTransactionCommitsOnlyAtANamedInterval) {
  MakeBig(25);
  std::vector<int32_t> Before = Column("big", 1);
  Exec("START TRANSACTION");
  TRun R = Exec("UPDATE big SET v = v + 1");
  EXPECT_EQ(R.Rows, 25u);
  EXPECT_EQ(R.Commits, 0u);
  EXPECT_TRUE(Folder->InTransaction());
  Exec("ROLLBACK");
  EXPECT_EQ(Column("big", 1), Before);

  Exec("START TRANSACTION");
  R = Exec("UPDATE big SET v = v + 1 COMMIT INTERVAL 10");
  EXPECT_EQ(R.Rows, 25u);
  EXPECT_EQ(R.Commits, 2u);
  EXPECT_TRUE(Folder->InTransaction()) << "the intermediate commits keep the caller's transaction";
  Exec("ROLLBACK");
  const std::vector<int32_t> After = Column("big", 1);
  for (int I = 0; I < 25; ++I) EXPECT_EQ(After[I], Before[I] + (I < 20 ? 1 : 0)) << I;
}

TEST_F(ChangeTest, ACancelKeepsOnlyWhatWasCommitted) {
  Session.SetProgressSteps(100);
  const struct {
    const char* SQL;
    std::size_t Left;
  } Cases[] = {
      // Cancelled at the 13th row: 12 deleted, none committed.
      {"DELETE FROM big", 25},
      {"DELETE FROM big COMMIT INTERVAL 5", 15},
      {"DELETE FROM big WHERE v >= 0 COMMIT INTERVAL 20", 25},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    Exec("DROP TABLE IF EXISTS big");
    MakeBig(25);
    CancelAt = 13;
    const TRun R = Exec(C.SQL);
    CancelAt = 0;
    EXPECT_EQ(ProgressCalls, 13);
    EXPECT_EQ(Records("big").size(), C.Left);
    EXPECT_EQ(R.Rows, 25 - C.Left);
    EXPECT_FALSE(Folder->InTransaction());
  }
  // In the caller's transaction the rows stay for the caller to commit or roll back.
  Exec("DROP TABLE big");
  MakeBig(25);
  Exec("START TRANSACTION");
  CancelAt = 13;
  EXPECT_EQ(Exec("DELETE FROM big").Rows, 12u);
  CancelAt = 0;
  EXPECT_TRUE(Folder->InTransaction());
  EXPECT_EQ(Records("big").size(), 13u);
  Exec("ROLLBACK");
  EXPECT_EQ(Records("big").size(), 25u);
}

// An UPDATE of many rows keeps the order of one row at a time: a failure at the 71st of 100
// rows (its new value under the column's minimum) leaves the 70 before it changed in the
// caller's transaction and only what was committed otherwise; a cancel leaves exactly the rows
// before it; and each progress call finds every row before its own changed, none after.
TEST_F(ChangeTest, ARowsFailureOrCancelComesAfterEveryRowBeforeIt) {
  auto Make = [&] {
    Exec("DROP TABLE IF EXISTS m");
    Exec("CREATE TABLE m (id INTEGER, v INTEGER MINIMUM 0, s VARCHAR(10), PRIMARY KEY (id))");
    for (int I = 1; I <= 100; ++I)
      Exec("INSERT INTO m VALUES (" + std::to_string(I) + ", " + std::to_string(1000 - 10 * I) +
           ", 'x')");
  };
  // How many rows from the first on have v lowered by 300; the rest must be untouched.
  auto ChangedPrefix = [&] {
    const std::vector<int32_t> V = Column("m", 1);
    std::size_t N = 0;
    while (N < V.size() && V[N] == 700 - 10 * int32_t(N + 1)) ++N;
    for (std::size_t I = N; I < V.size(); ++I) EXPECT_EQ(V[I], 1000 - 10 * int32_t(I + 1)) << I;
    return N;
  };
  const struct {
    const char* Start;
    const char* Update;
    std::size_t Kept;  // after the failure, and after a rollback of the caller's transaction
  } Cases[] = {
      {nullptr, "UPDATE m SET v = v - 300", 0},
      {nullptr, "UPDATE m SET v = v - 300, s = 'y' COMMIT INTERVAL 25", 50},
      {nullptr, "UPDATE m SET v = v - 300 WHERE id > 0 COMMIT INTERVAL 64", 64},
      {"START TRANSACTION", "UPDATE m SET v = v - 300", 0},
      {"START TRANSACTION", "UPDATE m SET v = v - 300 COMMIT INTERVAL 30", 60},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Update);
    Make();
    if (C.Start) Exec(C.Start);
    EXPECT_EQ(Fails(C.Update).first, PELDAN_MINVALERR);
    if (C.Start) {
      EXPECT_EQ(ChangedPrefix(), 70u);
      Exec("ROLLBACK");
    }
    EXPECT_EQ(ChangedPrefix(), C.Kept);
    EXPECT_FALSE(Folder->InTransaction());
  }

  Session.SetProgressSteps(10);
  for (const int Cancel : {0, 1, 4}) {
    SCOPED_TRACE("cancelled at call " + std::to_string(Cancel));
    Make();
    Exec("START TRANSACTION");
    // The rows before the one reported: the walk counts the 70 rows of the WHERE's range, and
    // a row's percent is its number times 100 / 70, rounded down.
    std::vector<std::size_t> Seen;
    AtProgress = [&](int) {
      const std::size_t Before = (Percents.back() * 70 + 99) / 100 - 1;
      EXPECT_EQ(ChangedPrefix(), Before);
      Seen.push_back(Before);
    };
    CancelAt = Cancel;
    const TRun R = Exec("UPDATE m SET v = v - 300 WHERE id <= 70");
    CancelAt = 0;
    AtProgress = nullptr;
    ASSERT_FALSE(Seen.empty());
    const std::size_t Rows = Cancel ? Seen.back() : 70;
    EXPECT_EQ(R.Rows, Rows);
    EXPECT_EQ(ChangedPrefix(), Rows);
    Exec("ROLLBACK");
  }
}

// A DELETE of scattered rows, gathered between progress reports and commits: the rows left
// are exactly those the WHERE spared, as every index reads them in its own order.
TEST_F(ChangeTest, ScatteredDeletesLeaveEveryIndexWhole) {
  const struct {
    const char* SQL;
    uint16_t Steps;
    uint32_t Commits;
    bool Outside;
  } Cases[] = {
      {"DELETE FROM t WHERE g < 60", 0, 1, false},
      {"DELETE FROM t WHERE g < 60", 100, 1, false},
      {"DELETE FROM t WHERE g < 60 COMMIT INTERVAL 7", 3, 1 + 1200 / 7, false},
      {"DELETE FROM t WHERE v > 500 AND g <> 13", 0, 0, true},
  };
  constexpr int Rows = 2000;
  auto G = [](int K) { return K * 7919 % 100; };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL + std::string(C.Outside ? ", outside" : ""));
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t (k INTEGER, g INTEGER, v INTEGER, PRIMARY KEY (k))");
    Exec("CREATE INDEX ig ON t (g)");
    Exec("START TRANSACTION");
    for (int K = 1; K <= Rows; ++K)
      Exec("INSERT INTO t VALUES (" + std::to_string(K) + ", " + std::to_string(G(K)) + ", " +
           std::to_string(K) + ")");
    Exec("COMMIT");
    std::set<std::vector<int32_t>> Left;
    for (int K = 1; K <= Rows; ++K) {
      const bool Goes = C.Outside ? (K > 500 && G(K) != 13) : G(K) < 60;
      if (!Goes) Left.insert({K, G(K), K});
    }
    Session.SetProgressSteps(C.Steps);
    if (C.Outside) Exec("START TRANSACTION");
    const TRun R = Exec(C.SQL);
    if (C.Outside) Exec("COMMIT");
    EXPECT_EQ(R.Rows, uint32_t(Rows - Left.size()));
    EXPECT_EQ(R.Commits, C.Commits);
    const auto Natural = Records("t");
    EXPECT_EQ(std::set<std::vector<int32_t>>(Natural.begin(), Natural.end()), Left);
    const auto ByKey = Records("t", 0);
    EXPECT_EQ(ByKey, std::vector<std::vector<int32_t>>(Left.begin(), Left.end()));
    auto ByGroup = std::vector<std::vector<int32_t>>(Left.begin(), Left.end());
    std::stable_sort(ByGroup.begin(), ByGroup.end(),
                     [](const auto& A, const auto& B) { return A[1] < B[1]; });
    EXPECT_EQ(Records("t", 1), ByGroup);
  }
  Session.SetProgressSteps(0);
}

// Each step reported once, as ExpectedPercents says.
TEST_F(ChangeTest, ProgressReportsEachStepOnce) {
  for (const int Rows : {1, 3, 7, 25, 101}) {
    Exec("DROP TABLE IF EXISTS big");
    MakeBig(Rows);
    for (const uint16_t Steps : {0, 1, 3, 7, 100, 200}) {
      SCOPED_TRACE(std::to_string(Rows) + " rows, " + std::to_string(Steps) + " steps");
      Session.SetProgressSteps(Steps);
      const std::vector<uint16_t> Expected = ExpectedPercents(Rows, Steps);
      EXPECT_EQ(Exec("UPDATE big SET v = v + 1").Rows, uint32_t(Rows));
      EXPECT_EQ(Percents, Expected);
    }
  }
}

TEST_F(ChangeTest, EachTargetRowChangesOnce) {
  Exec("CREATE TABLE t (k INTEGER, g INTEGER, v INTEGER, PRIMARY KEY (k))");
  Exec("CREATE INDEX ig ON t (g)");
  Exec("CREATE TABLE u (tid INTEGER, w INTEGER)");
  for (int I = 1; I <= 10; ++I)
    Exec("INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(I) + ", 0)");
  Exec("INSERT INTO u VALUES (3, 30)");
  Exec("INSERT INTO u VALUES (3, 31)");
  Exec("INSERT INTO u VALUES (5, 50)");

  EXPECT_EQ(Exec("UPDATE t SET k = k + 1000").Rows, 10u);
  std::vector<int32_t> Keys = Column("t", 0);
  std::sort(Keys.begin(), Keys.end());
  EXPECT_EQ(Keys,
            (std::vector<int32_t>{1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010}));
  // Through the secondary index the WHERE uses.
  EXPECT_EQ(Exec("UPDATE t SET g = g + 1000 WHERE g >= 3").Rows, 8u);
  std::vector<int32_t> Groups = Column("t", 1);
  std::sort(Groups.begin(), Groups.end());
  EXPECT_EQ(Groups, (std::vector<int32_t>{1, 2, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010}));
  Exec("UPDATE t SET g = k - 1000, k = k - 1000");

  // Two joined rows for k = 3: one change, and SET takes the first of them.
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1 FROM t, u WHERE t.k = u.tid").Rows, 2u);
  EXPECT_EQ(Column("t", 2), (std::vector<int32_t>{0, 0, 1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Exec("UPDATE t SET v = u.w FROM t INNER JOIN u ON t.k = u.tid").Rows, 2u);
  EXPECT_EQ(Column("t", 2), (std::vector<int32_t>{0, 0, 30, 0, 50, 0, 0, 0, 0, 0}));

  // A joined DELETE takes each matching target row once and leaves the other table alone.
  EXPECT_EQ(Exec("DELETE FROM t, u WHERE t.k = u.tid").Rows, 2u);
  EXPECT_EQ(Column("t", 0), (std::vector<int32_t>{1, 2, 4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Records("u").size(), 3u);
  EXPECT_EQ(Exec("DELETE FROM t WHERE g IN (SELECT tid + 3 FROM u WHERE w < 40)").Rows, 1u);
  EXPECT_EQ(Column("t", 0), (std::vector<int32_t>{1, 2, 4, 7, 8, 9, 10}));
  // A table whose inner join leads elsewhere is turned to hang from the changed table.
  Exec("CREATE TABLE x (tid INTEGER)");
  Exec("INSERT INTO x VALUES (7)");
  Exec("INSERT INTO x VALUES (7)");
  Exec("INSERT INTO u VALUES (7, 70)");
  EXPECT_EQ(Exec("UPDATE t SET v = u.w FROM t, x, u WHERE x.tid = u.tid AND t.k = u.tid").Rows, 1u);
  EXPECT_EQ(Column("t", 2), (std::vector<int32_t>{0, 0, 0, 70, 0, 0, 0}));
}

// Another write to the table while the walk runs (here a trigger's) makes the walk's cursor
// catch up and move off the row it has just deleted: the walk goes on from that row's slot and
// passes over none.
TEST_F(ChangeTest, AWriteUnderTheWalkPassesOverNoRow) {
  static std::function<void()> Write;
  static int Deletes;
  Write = [this] { Exec("UPDATE big SET v = 5 WHERE id = 9"); };
  GetEngine().SetOnTrigger(nullptr,
                           [](void*, TTriggerKind Kind, TDataSession*, const TTriggerArgs&) {
                             if (Kind == AfterDeleteTrigger && ++Deletes == 3) Write();
                           });
  struct TUnhook {
    ~TUnhook() { GetEngine().SetOnTrigger(nullptr, nullptr); }
  } Unhook;
  for (const char* SQL : {"DELETE FROM big", "DELETE FROM big WHERE v > 0"}) {
    SCOPED_TRACE(SQL);
    Exec("DROP TABLE IF EXISTS big");
    MakeBig(10);
    Deletes = 0;
    EXPECT_EQ(Exec(SQL).Rows, 10u);
    EXPECT_TRUE(Records("big").empty());
  }
}

TEST_F(ChangeTest, SetValuesReadTheRowAsItWas) {
  Exec("CREATE TABLE t (a INTEGER, b INTEGER)");
  Exec("INSERT INTO t VALUES (1, 2)");
  Exec("CREATE TABLE u (a INTEGER)");
  Exec("INSERT INTO u VALUES (5)");
  EXPECT_EQ(Exec("UPDATE t SET a = b, b = a").Rows, 1u);
  EXPECT_EQ(Records("t"), (std::vector<std::vector<int32_t>>{{2, 1}}));
  EXPECT_EQ(Exec("UPDATE t SET a = t.b + u.a, b = t.a FROM t, u").Rows, 1u);
  EXPECT_EQ(Records("t"), (std::vector<std::vector<int32_t>>{{6, 2}}));
}

// SET values and conditions of one Integer column and a constant, worked out from the record:
// NULL, wrapping past the top, the constant on either side, and a parameter that changes
// between runs (NULL too) give what the evaluator gives.
TEST_F(ChangeTest, ColumnAndConstantStepsKeepTheEvaluatorsRules) {
  Exec("CREATE TABLE t (id INTEGER, v INTEGER)");
  Exec("INSERT INTO t VALUES (1, NULL)");
  Exec("INSERT INTO t VALUES (2, 2147483647)");
  Exec("INSERT INTO t VALUES (3, -5)");
  Exec("INSERT INTO t VALUES (4, 0)");
  constexpr int32_t Null = INT32_MIN;  // as Records shows NULL
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1 WHERE id >= 2").Rows, 3u);
  EXPECT_EQ(Records("t"),
            (std::vector<std::vector<int32_t>>{{1, Null}, {2, INT32_MIN}, {3, -4}, {4, 1}}));
  EXPECT_EQ(Exec("UPDATE t SET v = 10 - v, id = id * 2").Rows, 4u);
  EXPECT_EQ(Records("t"),
            (std::vector<std::vector<int32_t>>{{2, Null}, {4, -2147483638}, {6, 14}, {8, 9}}));
  // A NULL v is not >= 9, and not below 0.
  EXPECT_EQ(Exec("DELETE FROM t WHERE v >= 9").Rows, 2u);
  EXPECT_EQ(Exec("DELETE FROM t WHERE 0 > v").Rows, 1u);
  EXPECT_EQ(Records("t"), (std::vector<std::vector<int32_t>>{{2, Null}}));

  Exec("INSERT INTO t VALUES (3, 7)");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("UPDATE t SET v = v + ? WHERE id > 2", 1, 1);
  auto Run = [&](const int32_t* K) {
    TFieldDefinition D{};
    D.FieldNo = 1;
    D.DataType = dtInteger;
    D.PhysicalSize = 4;
    uint8_t Record[5] = {uint8_t(K ? 1 : 0)};
    if (K) std::memcpy(Record + 1, K, 4);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 1, &D, Record, sizeof Record, false, Plan, false, false, false);
    return S->RowsAffected;
  };
  const int32_t Five = 5, Minus = -20;
  EXPECT_EQ(Run(&Five), 1u);
  EXPECT_EQ(Run(&Minus), 1u);
  EXPECT_EQ(Column("t", 1), (std::vector<int32_t>{Null, -8}));
  EXPECT_EQ(Run(nullptr), 1u);
  EXPECT_EQ(Column("t", 1), (std::vector<int32_t>{Null, Null}));
}

// The flag on the statement's cursors of the changed table, seen from the progress callback
// while the statement runs and after it ends, whichever way.
struct TMarkWatch {
  TLocalQueryStatement* S = nullptr;
  std::vector<bool> During;
  bool Cancel = false;
  std::vector<bool> Flags() const {
    std::vector<bool> F;
    for (const auto& T : S->Query()->SourceTables) F.push_back(T->Cursor->ChangedByStatement);
    return F;
  }
  static void OnProgress(void* Owner, uint16_t, bool& Abort) {
    auto& W = *static_cast<TMarkWatch*>(Owner);
    if (W.During.empty()) W.During = W.Flags();
    Abort = W.Cancel;
  }
};

TEST_F(ChangeTest, TheChangedTablesCursorsAreMarkedOnlyWhileTheStatementRuns) {
  Exec("CREATE TABLE t (k INTEGER, v INTEGER, PRIMARY KEY (k))");
  Exec("CREATE TABLE u (k INTEGER)");
  for (int K = 1; K <= 3; ++K) {
    Exec("INSERT INTO t VALUES (" + std::to_string(K) + ", 0)");
    Exec("INSERT INTO u VALUES (" + std::to_string(K) + ")");
  }
  const struct {
    const char* SQL;
    bool Cancel;
    uint16_t Error;
  } Cases[] = {{"UPDATE t SET v = v + 1 FROM t, u WHERE t.k = u.k", false, 0},
               {"DELETE FROM t WHERE k > 1", true, 0},
               {"UPDATE t SET k = 3 FROM t, u WHERE t.k = u.k", false, PELDAN_KEYVIOL}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    TMarkWatch W;
    W.Cancel = C.Cancel;
    W.S = NewStatement();
    W.S->SetQueryProgressCallback(&W, &TMarkWatch::OnProgress);
    W.S->PrepareStatement(C.SQL, 1, 1);
    const auto [Code, Text] = ErrorOf([&] {
      TDataCursor* Cursor = nullptr;
      std::string Plan;
      W.S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    });
    EXPECT_EQ(Code, C.Error);
    EXPECT_EQ(W.During.size(), W.S->Query()->SourceTables.size());
    if (!W.During.empty()) EXPECT_TRUE(W.During[0]);
    for (std::size_t I = 1; I < W.During.size(); ++I) EXPECT_FALSE(W.During[I]);
    for (const bool F : W.Flags()) EXPECT_FALSE(F);
    TQueryStatement::Destroy(W.S);
  }
}

TEST_F(ChangeTest, AJoinedUpdateRunsAgainWithNewParameters) {
  Exec("CREATE TABLE t (k INTEGER, v INTEGER)");
  Exec("CREATE TABLE u (k INTEGER, w INTEGER)");
  for (int K = 1; K <= 4; ++K) {
    Exec("INSERT INTO t VALUES (" + std::to_string(K) + ", 0)");
    Exec("INSERT INTO u VALUES (" + std::to_string(K) + ", " + std::to_string(K * 10) + ")");
  }
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("UPDATE t SET v = v + u.w FROM t, u WHERE t.k = u.k AND u.w >= ?", 1, 1);
  for (const int32_t From : {30, 10, 50}) {
    TFieldDefinition D{};
    D.FieldNo = 1;
    D.DataType = dtInteger;
    D.PhysicalSize = 4;
    uint8_t Record[5] = {1};
    std::memcpy(Record + 1, &From, 4);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 1, &D, Record, sizeof Record, false, Plan, false, false, false);
    EXPECT_EQ(S->RowsAffected, static_cast<uint32_t>(From <= 40 ? 5 - From / 10 : 0)) << From;
  }
  EXPECT_EQ(Column("t", 1), (std::vector<int32_t>{10, 20, 60, 80}));
}

TEST_F(ChangeTest, AFailureLeavesTheTableAsItWasAndNoLock) {
  Session.SetLockRetryCount(2);
  Session.SetLockWaitTime(1);
  testing_sharing::TScriptedTiming Timing;
  Exec("CREATE TABLE t (k INTEGER, v INTEGER, PRIMARY KEY (k))");
  for (int K : {10, 20, 30, 40, 50, 55})
    Exec("INSERT INTO t VALUES (" + std::to_string(K) + ", " + std::to_string(K) + ")");
  const auto Before = Records("t");
  // The fifth row's new key is the sixth row's.
  EXPECT_EQ(Fails("UPDATE t SET k = k + 5").first, PELDAN_KEYVIOL);
  EXPECT_EQ(Records("t"), Before);
  // The fourth row copied takes the key 55.
  EXPECT_EQ(Fails("INSERT INTO t SELECT k + 15, v FROM t").first, PELDAN_KEYVIOL);
  EXPECT_EQ(Records("t"), Before);
  EXPECT_FALSE(Folder->InTransaction());
  auto Other = NewFolder();
  TDataTable* B = OpenShared(*Other, "t");
  ExpectNoRecordLockLeft(*B, 6);
  // A row another user holds stops the statement before it changes anything.
  B->LockRecord(3);
  EXPECT_EQ(Fails("UPDATE t SET v = v + 1").first, PELDAN_RECLOCKFAILED);
  EXPECT_EQ(Fails("DELETE FROM t").first, PELDAN_RECLOCKFAILED);
  EXPECT_EQ(Records("t"), Before);
  B->UnlockRecord(3);
  Other->CloseTable(B, true, false, false, false);
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1").Rows, 6u);
}

// In the statement's own transaction, which takes no lock per row, a row another cursor of the
// process is editing is still refused, and so is a row changed after the walk read it (here
// from the progress call); the table stays as it was and no record stays locked.
TEST_F(ChangeTest, AnUpdateRefusesARowEditedOrChangedBesideIt) {
  Session.SetProgressSteps(100);
  Exec("CREATE TABLE t (k INTEGER, v INTEGER, PRIMARY KEY (k))");
  for (int K = 1; K <= 6; ++K)
    Exec("INSERT INTO t VALUES (" + std::to_string(K) + ", " + std::to_string(K * 10) + ")");
  const auto Before = Records("t");
  TDataCursor* E = TDataCursor::Create(Folder.get());
  TFreeCursor Free{E};
  E->SetTableName("t");
  E->Open();
  E->SetIndexNumber(NaturalOrderIndex);
  std::vector<uint8_t> Row(E->RecordSize);
  // E onto the third record, its edit begun (and locked) when Lock is set.
  auto OnThird = [&](bool Lock) {
    E->SetToBegin();
    for (int I = 0; I < 3; ++I) ASSERT_EQ(E->GetNextRecord(Row.data()), 0);
    ASSERT_EQ(E->GetCurrentRecord(Row.data(), Lock), 0);
  };
  for (const char* SQL : {"UPDATE t SET v = v + 1", "UPDATE t SET v = 7 WHERE k > 0"}) {
    SCOPED_TRACE(SQL);
    OnThird(true);
    EXPECT_EQ(Fails(SQL).first, PELDAN_RECLOCKFAILED);
    E->CancelRecord();
    EXPECT_EQ(Records("t"), Before);
    AtProgress = [&](int Call) {
      if (Call != 3) return;
      OnThird(true);
      const int32_t V = 99;
      E->SetField(2, Row.data(), false, false, &V);
      E->ModifyRecord(Row.data(), true, false);
    };
    EXPECT_EQ(Fails(SQL).first, PELDAN_KEYORRECDELETED);
    AtProgress = nullptr;
    EXPECT_EQ(Records("t"), Before);
    EXPECT_FALSE(Folder->InTransaction());
  }
  auto Other = NewFolder();
  TDataTable* B = OpenShared(*Other, "t");
  ExpectNoRecordLockLeft(*B, 6);
  Other->CloseTable(B, true, false, false, false);
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1").Rows, 6u);
  EXPECT_EQ(Column("t", 1), (std::vector<int32_t>{11, 21, 31, 41, 51, 61}));
}

// A reader of the table through another folder, its cursor open and its records cached, finds
// every row an UPDATE changed once the change commits and the reader refreshes: in a
// transaction of the statement's own and in one that the folder started, with intermediate
// commits or none.
TEST_F(ChangeTest, AnotherFoldersReaderSeesEveryChangedRowAfterTheCommit) {
  const int Rows = 300;
  MakeBig(Rows);
  auto Other = NewFolder();
  TDataCursor* R = TDataCursor::Create(Other.get());
  TFreeCursor Free{R};
  R->SetTableName("big");
  R->Open();
  R->SetIndexNumber(NaturalOrderIndex);
  std::vector<uint8_t> Row(R->RecordSize);
  auto ReadValues = [&] {
    std::vector<int32_t> V;
    R->Refresh();
    R->SetToBegin();
    while (R->GetNextRecord(Row.data()) == 0) {
      int32_t X = 0;
      bool IsNull = false;
      R->GetField(2, Row.data(), IsNull, &X);
      V.push_back(X);
    }
    return V;
  };
  auto Expected = [&](int32_t Added) {
    std::vector<int32_t> V;
    for (int I = 1; I <= Rows; ++I) V.push_back(I * 10 + Added);
    return V;
  };
  ASSERT_EQ(ReadValues(), Expected(0));
  struct TCase {
    const char* Start;
    const char* Update;
    const char* End;
  };
  const TCase Cases[] = {
      {nullptr, "UPDATE big SET v = v + 1", nullptr},
      {"START TRANSACTION", "UPDATE big SET v = v + 1", "COMMIT"},
      {"START TRANSACTION", "UPDATE big SET v = v + 1 COMMIT INTERVAL 7", "COMMIT FLUSH"},
      {nullptr, "UPDATE big SET v = v + 1 COMMIT INTERVAL 50", nullptr},
  };
  int32_t Added = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Update);
    if (C.Start) Exec(C.Start);
    EXPECT_EQ(Exec(C.Update).Rows, uint32_t(Rows));
    if (C.End) Exec(C.End);
    ++Added;
    EXPECT_EQ(ReadValues(), Expected(Added));
  }
}

// An UPDATE of columns outside every key fires both triggers for each row with its old and new
// values; a row refused part of the way leaves the table as it was and no record locked.
TEST_F(ChangeTest, AnUpdateOutsideTheKeysFiresTriggersAndUndoesARefusal) {
  static std::vector<std::pair<int32_t, int32_t>> Seen;
  static int Befores;
  static int RefuseAt;
  GetEngine().SetOnTrigger(nullptr,
                           [](void*, TTriggerKind Kind, TDataSession*, const TTriggerArgs& A) {
                             if (Kind == BeforeUpdateTrigger && ++Befores == RefuseAt)
                               throw std::runtime_error("refused");
                             if (Kind != AfterUpdateTrigger) return;
                             int32_t Old = 0, New = 0;
                             bool Null = false;
                             A.Cursor->GetField(2, A.OldRecord, Null, &Old);
                             A.Cursor->GetField(2, A.Record, Null, &New);
                             Seen.emplace_back(Old, New);
                           });
  struct TUnhook {
    ~TUnhook() { GetEngine().SetOnTrigger(nullptr, nullptr); }
  } Unhook;
  Exec("CREATE TABLE t (k INTEGER, v INTEGER, g INTEGER, PRIMARY KEY (k))");
  Exec("CREATE INDEX tg ON t (g)");
  for (int K : {1, 2, 3, 4})
    Exec("INSERT INTO t VALUES (" + std::to_string(K) + ", " + std::to_string(10 * K) + ", " +
         std::to_string(5 - K) + ")");
  Seen.clear();
  Befores = 0;
  RefuseAt = 0;
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1").Rows, 4u);
  EXPECT_EQ(Seen,
            (std::vector<std::pair<int32_t, int32_t>>{{10, 11}, {20, 21}, {30, 31}, {40, 41}}));
  const auto Before = Records("t");
  EXPECT_EQ(Column("t", 1), (std::vector<int32_t>{11, 21, 31, 41}));
  // Through the secondary index the rows keep their places.
  EXPECT_EQ(Records("t", 1),
            (std::vector<std::vector<int32_t>>{{4, 41, 1}, {3, 31, 2}, {2, 21, 3}, {1, 11, 4}}));
  Befores = 0;
  RefuseAt = 3;
  EXPECT_ANY_THROW(Exec("UPDATE t SET v = v * 2"));
  EXPECT_EQ(Records("t"), Before);
  EXPECT_FALSE(Folder->InTransaction());
  auto Other = NewFolder();
  TDataTable* B = OpenShared(*Other, "t");
  ExpectNoRecordLockLeft(*B, 4);
  Other->CloseTable(B, true, false, false, false);
}

TEST_F(ChangeTest, ABlobSetToNullIsEmptied) {
  Exec("CREATE TABLE b (id INTEGER, m MEMO, x INTEGER)");
  Exec("INSERT INTO b VALUES (1, 'some text', 1)");
  Exec("INSERT INTO b VALUES (2, 'more', 2)");
  EXPECT_EQ(Exec("UPDATE b SET m = NULL WHERE id = 1").Rows, 1u);
  EXPECT_EQ(Exec("UPDATE b SET m = 'new', x = x + 1 WHERE id = 2").Rows, 1u);
  // A BLOB read and written by one SET.
  EXPECT_EQ(Exec("UPDATE b SET m = m + '!' WHERE m LIKE 'n%'").Rows, 1u);
  TDataCursor* C = TDataCursor::Create(Folder.get());
  TFreeCursor Free{C};
  C->SetTableName("b");
  C->Open();
  std::vector<uint8_t> Record(C->RecordSize);
  std::vector<std::string> Texts;
  C->SetToBegin();
  while (C->GetNextRecord(Record.data()) == 0) {
    std::string Text(C->OpenBlob(2, Record.data(), TDataCursor::BlobReadMode), '\0');
    if (!Text.empty())
      C->GetBlob(2, Record.data(), false, 0, static_cast<uint32_t>(Text.size()), Text.data());
    C->FreeBlob(2, Record.data());
    Texts.push_back(Text);
  }
  EXPECT_EQ(Texts, (std::vector<std::string>{"", "new!"}));
  EXPECT_EQ(Column("b", 1), (std::vector<int32_t>{1, 3}));
}

TEST_F(ChangeTest, InsertSelectReadsItsRowsBeforeWriting) {
  Exec("CREATE TABLE d (a INTEGER, s VARCHAR(5))");
  Exec("CREATE TABLE e (a INTEGER, s VARCHAR(5), n INTEGER)");
  for (int I = 1; I <= 3; ++I) Exec("INSERT INTO d VALUES (" + std::to_string(I) + ", 'x')");
  EXPECT_EQ(Exec("INSERT INTO d SELECT * FROM d").Rows, 3u);
  EXPECT_EQ(Column("d"), (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));
  // From another table the SELECT may stay live; its WHERE still holds.
  EXPECT_EQ(Exec("INSERT INTO e (a, s) SELECT a, s FROM d WHERE a > 1").Rows, 4u);
  EXPECT_EQ(Exec("INSERT INTO e (n, a) SELECT a * 10, a FROM d WHERE a = 1").Rows, 2u);
  EXPECT_EQ(Records("e"),
            (std::vector<std::vector<int32_t>>{
                {2, INT32_MIN}, {3, INT32_MIN}, {2, INT32_MIN}, {3, INT32_MIN}, {1, 10}, {1, 10}}));
  EXPECT_EQ(Exec("INSERT INTO d (a) SELECT a FROM e WHERE a = 99").Rows, 0u);
}

TEST_F(ChangeTest, ParametersAreValuesAndAreCheckedAgainAtEachRun) {
  Exec("CREATE TABLE t (a VARCHAR(40), b INTEGER)");
  for (int I = 1; I <= 3; ++I) Exec("INSERT INTO t VALUES ('old', " + std::to_string(I) + ")");
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("UPDATE t SET a = ? WHERE b = ?", 1, 1);
  EXPECT_EQ(S->Kind, TStatementKind::skUpdate);
  EXPECT_EQ(S->ParamCount, 2);
  EXPECT_EQ(S->TargetTableName, "t");
  // A text and an integer parameter, or two texts.
  auto Run = [&](const std::string& Text, const std::string* Second, int32_t B) {
    TFieldDefinition D[2]{};
    D[0].FieldNo = 1;
    D[0].DataType = dtString;
    D[0].PhysicalSize = static_cast<uint16_t>(Text.size() + 1);
    D[0].Offset = 0;
    D[1].FieldNo = 2;
    D[1].Offset = static_cast<uint16_t>(Text.size() + 2);
    std::vector<uint8_t> Record(Text.size() + 2, 0);
    Record[0] = 1;
    std::memcpy(Record.data() + 1, Text.data(), Text.size());
    Record.push_back(1);
    if (Second) {
      D[1].DataType = dtString;
      D[1].PhysicalSize = static_cast<uint16_t>(Second->size() + 1);
      Record.insert(Record.end(), Second->begin(), Second->end());
      Record.push_back(0);
    } else {
      D[1].DataType = dtInteger;
      D[1].PhysicalSize = 4;
      Record.resize(Record.size() + 4);
      std::memcpy(Record.data() + D[1].Offset + 1, &B, 4);
    }
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 2, D, Record.data(), static_cast<uint32_t>(Record.size()), false,
                        Plan, false, false, false);
    return S->RowsAffected;
  };
  const std::string Injection = "x' WHERE 1 = 1; DELETE FROM t; --";
  EXPECT_EQ(Run("first", nullptr, 1), 1u);
  EXPECT_EQ(Run(Injection, nullptr, 3), 1u);
  EXPECT_EQ(Run("none", nullptr, 9), 0u);
  const std::string NotANumber = "abc";
  EXPECT_EQ(ErrorOf([&] { Run("never", &NotANumber, 0); }).first, PELDAN_SQLPARSE);
  EXPECT_EQ(Run("second", nullptr, 2), 1u);

  TLocalQueryStatement* Q = NewStatement();
  struct TFreeQ {
    TLocalQueryStatement* S;
    ~TFreeQ() { TQueryStatement::Destroy(S); }
  } FreeQ{Q};
  Q->PrepareStatement("SELECT a, b FROM t ORDER BY b", 1, 1);
  TDataCursor* Cursor = nullptr;
  std::string Plan;
  Q->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(Cursor, nullptr);
  std::vector<std::string> Texts;
  std::vector<uint8_t> Record(Cursor->RecordSize);
  char Value[64] = {};
  Cursor->SetToBegin();
  while (Cursor->GetNextRecord(Record.data()) == 0) {
    bool IsNull = false;
    Cursor->GetField(1, Record.data(), IsNull, Value);
    Texts.emplace_back(Value);
  }
  EXPECT_EQ(Texts, (std::vector<std::string>{"first", "second", Injection}));
}

// Random UPDATE and DELETE statements against a model of the table: indexed and unindexed
// predicates, changed keys, joins and commit intervals. Each round ends with the table sound and
// its indexes holding exactly its records.
TEST_F(ChangeTest, RandomChangesAgreeWithAModel) {
  unsigned Seed = std::random_device{}();
  if (const char* Env = std::getenv("TESSARY_SQL_CHANGE_SEED"))
    Seed = static_cast<unsigned>(std::strtoul(Env, nullptr, 10));
  std::printf("change differential seed %u (TESSARY_SQL_CHANGE_SEED)\n", Seed);
  SCOPED_TRACE("seed " + std::to_string(Seed));
  std::mt19937 R(Seed);
  auto Pick = [&](int N) { return static_cast<int>(R() % static_cast<unsigned>(N)); };

  struct TRow {
    int32_t Id, G, V;
  };
  // A small table is read record by record, a larger one through its filters' bitmaps.
  for (const int Size : {8, 120}) {
    SCOPED_TRACE("rows " + std::to_string(Size));
    Exec("DROP TABLE IF EXISTS t");
    Exec("DROP TABLE IF EXISTS u");
    Exec("CREATE TABLE t (id INTEGER, g INTEGER, v INTEGER, PRIMARY KEY (id))");
    Exec("CREATE INDEX ig ON t (g)");
    Exec("CREATE INDEX iv ON t (v DESC, g)");
    Exec("CREATE TABLE u (tid INTEGER, w INTEGER)");
    std::map<int32_t, TRow> Model;
    std::vector<std::pair<int32_t, int32_t>> U;
    for (int I = 1; I <= Size; ++I) {
      const TRow Row{I, Pick(12), Pick(50)};
      Model[I] = Row;
      Exec("INSERT INTO t VALUES (" + std::to_string(Row.Id) + ", " + std::to_string(Row.G) + ", " +
           std::to_string(Row.V) + ")");
    }
    for (int I = 0; I < 15; ++I) {
      U.emplace_back(Pick(14), Pick(100));
      Exec("INSERT INTO u VALUES (" + std::to_string(U.back().first) + ", " +
           std::to_string(U.back().second) + ")");
    }
    // The first u row for a group, in the order u was filled (its physical order).
    auto FirstW = [&](int32_t G, int32_t& W) {
      for (const auto& [Tid, Value] : U)
        if (Tid == G) {
          W = Value;
          return true;
        }
      return false;
    };
    for (int Step = 0; Step < 60; ++Step) {
      // A predicate and the model's reading of it.
      const int A = Pick(12), B = Pick(50);
      std::string Where;
      std::function<bool(const TRow&)> Holds;
      switch (Pick(5)) {
        case 0:
          Where = "g = " + std::to_string(A);
          Holds = [=](const TRow& X) { return X.G == A; };
          break;
        case 1:
          Where = "g >= " + std::to_string(A);
          Holds = [=](const TRow& X) { return X.G >= A; };
          break;
        case 2:
          Where = "v < " + std::to_string(B);
          Holds = [=](const TRow& X) { return X.V < B; };
          break;
        case 3:
          Where = "(g = " + std::to_string(A) + " OR v > " + std::to_string(B) + ")";
          Holds = [=](const TRow& X) { return X.G == A || X.V > B; };
          break;
        default:
          Where = "id <> 0";
          Holds = [](const TRow&) { return true; };
          break;
      }
      const int Interval = Pick(4);
      const std::string Commit = Interval == 0   ? ""
                                 : Interval == 1 ? " COMMIT INTERVAL 0"
                                 : Interval == 2 ? " COMMIT INTERVAL 1"
                                                 : " COMMIT INTERVAL 7";
      const bool Joined = Pick(3) == 0;
      std::string SQL;
      uint32_t Expected = 0;
      std::map<int32_t, TRow> Next;
      const int Kind = Pick(4);
      for (const auto& [Id, Row] : Model) {
        int32_t W = 0;
        const bool Match = Holds(Row) && (!Joined || FirstW(Row.G, W));
        TRow New = Row;
        if (Match) {
          ++Expected;
          if (Kind == 3) continue;
          if (Kind == 0) New.V = Joined ? W : Row.V + 1;
          if (Kind == 1) New.Id = -Row.Id;
          if (Kind == 2) New.G = Row.G + 1;
        }
        Next[New.Id] = New;
      }
      const std::string From = Joined ? " FROM t, u WHERE t.g = u.tid AND " : " WHERE ";
      if (Kind == 0) SQL = Joined ? "UPDATE t SET v = u.w" : "UPDATE t SET v = v + 1";
      if (Kind == 1) SQL = "UPDATE t SET id = 0 - id";
      if (Kind == 2) SQL = "UPDATE t SET g = g + 1";
      if (Kind == 3)
        SQL = Joined ? "DELETE FROM t, u WHERE t.g = u.tid AND " + Where
                     : "DELETE FROM t WHERE " + Where;
      if (Kind != 3) SQL += From + Where;
      SQL += Commit;
      SCOPED_TRACE(SQL);
      EXPECT_EQ(Exec(SQL).Rows, Expected);
      Model = std::move(Next);
      // Now and then a few new rows, so that deleted slots are taken again.
      if (Pick(4) == 0) {
        for (int I = 0; I < 5; ++I) {
          const TRow Row{1000 + Step * 10 + I, Pick(12), Pick(50)};
          Model[Row.Id] = Row;
          Exec("INSERT INTO t VALUES (" + std::to_string(Row.Id) + ", " + std::to_string(Row.G) +
               ", " + std::to_string(Row.V) + ")");
        }
      }
    }
    std::vector<std::vector<int32_t>> Want;
    for (const auto& [Id, Row] : Model) Want.push_back({Row.Id, Row.G, Row.V});
    auto Sorted = [](std::vector<std::vector<int32_t>> Rows) {
      std::sort(Rows.begin(), Rows.end());
      return Rows;
    };
    EXPECT_EQ(Sorted(Records("t")), Want);
    // Every index holds the records in use, each once, in its own order.
    for (uint8_t Index : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
      SCOPED_TRACE("index " + std::to_string(Index));
      const auto Walked = Records("t", Index);
      EXPECT_EQ(Sorted(Walked), Want);
      for (std::size_t I = 1; I < Walked.size(); ++I) {
        if (Index == 0) EXPECT_LT(Walked[I - 1][0], Walked[I][0]);
        if (Index == 1) EXPECT_LE(Walked[I - 1][1], Walked[I][1]);
        if (Index == 2) EXPECT_GE(Walked[I - 1][2], Walked[I][2]);
      }
    }
    Exec("VERIFY TABLE t");
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[0].rfind("Verification of table t started", 0), 0u);
    EXPECT_EQ(Log[1].rfind("Verification of table t completed", 0), 0u);
  }
}

}  // namespace
}  // namespace peldan
