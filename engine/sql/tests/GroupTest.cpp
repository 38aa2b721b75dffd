#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::TFreeCursor;
using sqltest::TFreeStatement;
using TRows = std::vector<std::vector<std::string>>;

std::string ValueText(TDataCursor& C, uint32_t F, uint8_t* Record) {
  const TFieldDefinition& D = *C.GetFieldDefinition(F);
  std::vector<uint8_t> V(D.PhysicalSize + 8, 0);
  bool IsNull = false;
  C.GetField(F, Record, IsNull, D.DataType == dtBlob ? nullptr : V.data());
  if (IsNull) return "NULL";
  auto Read = [&](auto Sample) {
    decltype(Sample) X;
    std::memcpy(&X, V.data(), sizeof X);
    return X;
  };
  char Buffer[64];
  switch (D.DataType) {
    case dtString:
      return reinterpret_cast<const char*>(V.data());
    case dtSmallInt:
      return std::to_string(Read(int16_t{}));
    case dtInteger:
      return std::to_string(Read(int32_t{}));
    case dtLargeInt:
      return std::to_string(Read(int64_t{}));
    case dtFloat:
      std::snprintf(Buffer, sizeof Buffer, "%.15g", Read(double{}));
      return Buffer;
    case dtBcd: {
      TBcd B;
      std::memcpy(&B, V.data(), sizeof B);
      return std::to_string(BcdToCurrency(B));
    }
    case dtBlob: {
      std::string Text(C.OpenBlob(F, Record, TDataCursor::BlobReadMode), '\0');
      if (!Text.empty())
        C.GetBlob(F, Record, false, 0, static_cast<uint32_t>(Text.size()), Text.data());
      C.FreeBlob(F, Record);
      return Text;
    }
    default:
      return "?";
  }
}

struct TResult {
  std::vector<std::string> Names;
  std::vector<uint8_t> Types;
  TRows Rows;
  uint64_t Reads = 0;
  // Index pages the driving table was asked for by the execution.
  uint64_t IndexRequests = 0;
  std::string Plan;
};

class GroupTest : public sqltest::SqlTest {
 protected:
  TResult Select(const std::string& SQL, int32_t MaxRows = -1) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->SetMaxRowCount(MaxRows);
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    TResult R;
    const TSourceTable* Driver = S->Query() ? S->Query()->GetDriverTable() : nullptr;
    TDataTable* Table = Driver && Driver->Cursor ? Driver->Cursor->Table : nullptr;
    const uint32_t Before = Table ? Table->IndexFile().BufferRequests : 0;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, R.Plan, false, false, false);
    if (!C) return R;
    R.Reads = S->Query()->SourceRowsRead;
    if (Table) R.IndexRequests = Table->IndexFile().BufferRequests - Before;
    for (uint32_t F = 1; F <= C->FieldCount; ++F)
      if (!C->GetFieldDefinition(F)->NoHash) {
        R.Names.push_back(C->GetFieldDefinition(F)->Name.Get());
        R.Types.push_back(C->GetFieldDefinition(F)->DataType);
      }
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      std::vector<std::string> Row;
      for (uint32_t F = 1; F <= C->FieldCount; ++F)
        if (!C->GetFieldDefinition(F)->NoHash) Row.push_back(ValueText(*C, F, Record.data()));
      R.Rows.push_back(Row);
    }
    return R;
  }
  TRows Rows(const std::string& SQL, int32_t MaxRows = -1) { return Select(SQL, MaxRows).Rows; }
  std::string Fails(const std::string& SQL) {
    return ErrorOf([&] { Select(SQL); }).second;
  }
  // t(a, x) = (1, 1), (1, 2), (2, 10).
  void MakeSmall() {
    Run("CREATE TABLE t (id INTEGER, a INTEGER, x INTEGER, PRIMARY KEY (id))");
    Run("INSERT INTO t VALUES (1, 1, 1)");
    Run("INSERT INTO t VALUES (2, 1, 2)");
    Run("INSERT INTO t VALUES (3, 2, 10)");
  }
};

TEST_F(GroupTest, AggregateValuesFollowTheirTypes) {
  Run("CREATE TABLE v (id INTEGER, i INTEGER, f FLOAT, s SMALLINT, n INTEGER, c VARCHAR(5), "
      "PRIMARY KEY (id))");
  Run("INSERT INTO v VALUES (1, 1, 1.0, 1, NULL, 'a')");
  Run("INSERT INTO v VALUES (2, 2, 2.0, 2, -5, 'b')");
  Run("INSERT INTO v VALUES (3, NULL, NULL, NULL, -2, 'c')");
  const struct {
    const char* SQL;
    TRows Want;
  } Cases[] = {
      {"SELECT AVG(i), AVG(f) FROM v", {{"1", "1.5"}}},
      {"SELECT STDDEV(f) FROM v WHERE id = 1", {{"0"}}},
      {"SELECT MAX(n), MIN(n) FROM v", {{"-2", "-5"}}},
      {"SELECT LIST(c), LIST(c, ';') FROM v", {{"a,b,c", "a;b;c"}}},
      {"SELECT COUNT(n), COUNT(*) FROM v WHERE id = 1", {{"0", "1"}}},
      {"SELECT COUNT(i), SUM(i), SUM(s) FROM v", {{"2", "3", "3"}}},
      // A NULL first value does not hold back the values after it.
      {"SELECT AVG(n), SUM(n) FROM v", {{"-3", "-7"}}},
      {"SELECT COUNT(*), SUM(i), MIN(c), 7 FROM v WHERE id > 10", {{"0", "NULL", "NULL", "7"}}},
      {"SELECT SUM(i) * 10 + 1 FROM v", {{"31"}}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Rows(C.SQL), C.Want) << C.SQL;
  // LIST skips NULL values without a separator before the first text.
  EXPECT_EQ(Rows("SELECT LIST(c) FROM v WHERE id = 4 OR id > 1"), (TRows{{"b,c"}}));
  Run("INSERT INTO v VALUES (0, NULL, NULL, NULL, NULL, NULL)");
  EXPECT_EQ(Rows("SELECT LIST(c) FROM v WHERE id <> 1"), (TRows{{"b,c"}}));
  const TResult R = Select("SELECT SUM(s), SUM(i), COUNT(*) FROM v");
  EXPECT_EQ(R.Types, (std::vector<uint8_t>{dtInteger, dtLargeInt, dtInteger}));
  EXPECT_EQ(R.Names, (std::vector<std::string>{"Sum Of s", "Sum Of i", "Count Of *"}));
}

TEST_F(GroupTest, SumsPassTheIntegerRange) {
  Run("CREATE TABLE b (id INTEGER, i INTEGER, PRIMARY KEY (id))");
  Run("INSERT INTO b VALUES (1, 2147483647)");
  Run("INSERT INTO b VALUES (2, 2147483647)");
  EXPECT_EQ(Rows("SELECT SUM(i), AVG(i) FROM b"), (TRows{{"4294967294", "2147483647"}}));
}

TEST_F(GroupTest, GroupsHavingAndRowLimits) {
  MakeSmall();
  EXPECT_EQ(Rows("SELECT a, COUNT(*), SUM(x), RUNSUM(x) FROM t GROUP BY a"),
            (TRows{{"1", "2", "3", "3"}, {"2", "1", "10", "13"}}));
  EXPECT_EQ(Rows("SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1"), (TRows{{"1", "2"}}));
  EXPECT_EQ(Rows("SELECT a AS g, SUM(x) FROM t GROUP BY a HAVING a = 2"), (TRows{{"2", "10"}}));
  EXPECT_EQ(Rows("SELECT a, SUM(x) FROM t GROUP BY 1 ORDER BY 2 DESC"),
            (TRows{{"2", "10"}, {"1", "3"}}));
  EXPECT_EQ(Rows("SELECT a, SUM(x) FROM t GROUP BY a TOP 1"), (TRows{{"1", "3"}}));
  // The limit counts groups: every input row is still aggregated.
  EXPECT_EQ(Rows("SELECT a, COUNT(*) FROM t GROUP BY a", 1), (TRows{{"1", "2"}}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t", 1), (TRows{{"3"}}));
  EXPECT_TRUE(Rows("SELECT COUNT(*) FROM t", 0).empty());
  EXPECT_EQ(Rows("SELECT SUM(x) FROM t HAVING SUM(x) > 1"), (TRows{{"13"}}));
  EXPECT_TRUE(Rows("SELECT SUM(x) FROM t HAVING SUM(x) > 100").empty());
  EXPECT_EQ(Rows("SELECT AVG(x) FROM t WHERE a = 1"), (TRows{{"1"}}));
  EXPECT_TRUE(Rows("SELECT a, COUNT(*) FROM t WHERE a > 5 GROUP BY a").empty());
  const TResult D = Select("SELECT DISTINCT a, COUNT(*) FROM t GROUP BY a");
  EXPECT_EQ(D.Rows, (TRows{{"1", "2"}, {"2", "1"}}));
  EXPECT_EQ(D.Plan.find("distinct"), std::string::npos);
  EXPECT_NE(D.Plan.find("Result set will consist of one or more grouped rows"), std::string::npos);
  // Grouping over a join sees the joined rows.
  Run("CREATE TABLE u (a INTEGER, name VARCHAR(5))");
  Run("INSERT INTO u VALUES (1, 'one')");
  Run("INSERT INTO u VALUES (2, 'two')");
  EXPECT_EQ(Rows("SELECT u.name, SUM(t.x) FROM t JOIN u ON t.a = u.a GROUP BY u.name"),
            (TRows{{"one", "3"}, {"two", "10"}}));
  EXPECT_EQ(Rows("SELECT t.a, LIST(u.name) FROM t JOIN u ON t.a = u.a GROUP BY t.a"),
            (TRows{{"1", "one,one"}, {"2", "two"}}));
}

void CancelAtOnce(void*, uint16_t, bool& Abort) {
  Abort = true;
}

// A cancel while rows are being grouped makes the execution report failure, and a later
// statement on the same tables runs whole.
TEST_F(GroupTest, CancelWhileGrouping) {
  MakeSmall();
  for (const char* SQL :
       {"SELECT a, COUNT(*), AVG(x) FROM t GROUP BY a", "SELECT SUM(x) FROM t WHERE x > 0"}) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->SetQueryProgressCallback(nullptr, CancelAtOnce);
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
    TDataCursor* Ignored = nullptr;
    EXPECT_FALSE(S->Query()->ExecuteQuery(Ignored)) << SQL;
  }
  // The statement stays usable after the cancel.
  EXPECT_EQ(Rows("SELECT a, COUNT(*) FROM t GROUP BY a"), (TRows{{"1", "2"}, {"2", "1"}}));
}

TEST_F(GroupTest, GroupingErrors) {
  MakeSmall();
  Run("CREATE TABLE m (id INTEGER, memo BLOB)");
  const struct {
    const char* SQL;
    const char* Want;
  } Cases[] = {
      {"SELECT a, SUM(x) FROM t",
       "Invalid use of aggregate function(s), the necessary GROUP BY "
       "clause is missing"},
      {"SELECT a FROM t HAVING a > 1",
       "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING SUM(x) > 1",
       "Expression in HAVING clause not found in source columns"},
      {"SELECT memo, COUNT(*) FROM m GROUP BY memo", "Invalid GROUP BY BLOB column name"},
      {"SELECT a, COUNT(*) FROM t GROUP BY 3", "Expected column number"},
  };
  for (const auto& C : Cases)
    EXPECT_NE(Fails(C.SQL).find(C.Want), std::string::npos) << C.SQL << ": " << Fails(C.SQL);
  std::string Many = "SELECT a FROM t GROUP BY a";
  for (int I = 0; I < 128; ++I) Many += ", a";
  EXPECT_NE(Fails(Many).find("Maximum number of GROUP BY columns (128) exceeded"),
            std::string::npos);
}

TEST_F(GroupTest, ShortcutsMatchTheGeneralPathAndReadLess) {
  Run("CREATE TABLE s (id INTEGER, k INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX sk ON s (k)");
  Run("CREATE INDEX skd ON s (k DESC)");
  for (int I = 1; I <= 50; ++I)
    Run("INSERT INTO s VALUES (" + std::to_string(I) + ", " +
        (I % 10 == 0 ? std::string("NULL") : std::to_string((I * 37) % 101 - 50)) + ")");
  const TResult Count = Select("SELECT COUNT(*) FROM s");
  EXPECT_EQ(Count.Rows, (TRows{{"50"}}));
  EXPECT_EQ(Count.Reads, 0u);
  const TResult Min = Select("SELECT MIN(k) FROM s");
  const TResult Max = Select("SELECT MAX(k) FROM s");
  const TResult Both = Select("SELECT MIN(k), MAX(k), COUNT(*) FROM s");
  EXPECT_EQ(Both.Rows, (TRows{{Min.Rows[0][0], Max.Rows[0][0], "50"}}));
  EXPECT_LE(Min.Reads, 6u);  // the NULL keys first, then one value
  EXPECT_EQ(Max.Reads, 1u);
  EXPECT_EQ(Both.Reads, 50u);
  // With a WHERE the shortcut counts what the general path counts, from the index's keys or
  // from the filters' bitmaps, and reads no record.
  for (const char* Where : {"k > 0", "k = 24", "k <= -3", "k IS NULL", "k BETWEEN -20 AND 20",
                            "k <> 4", "k > 0 AND id < 30", "k > 0 AND 1 = 0", "id + 0 > 40"}) {
    const TResult Shortcut = Select(std::string("SELECT COUNT(*) FROM s WHERE ") + Where);
    EXPECT_EQ(Shortcut.Rows[0][0],
              Rows(std::string("SELECT COUNT(*), MIN(id) FROM s WHERE ") + Where)[0][0])
        << Where;
    if (std::string(Where).find('+') == std::string::npos) {
      EXPECT_EQ(Shortcut.Reads, 0u) << Where;
    }
  }
  EXPECT_EQ(Rows("SELECT MAX(k) FROM s WHERE id < 20")[0][0],
            Rows("SELECT MAX(k), COUNT(*) FROM s WHERE id < 20")[0][0]);
}

// A condition on each row leaves COUNT(*) nothing to count from the index: it reads the rows as
// any aggregate does, in runs in physical order, not record by record along the primary index
// (whose pages it would ask for).
TEST_F(GroupTest, CountWithARowConditionReadsAsTheGeneralPath) {
  constexpr int32_t Count = 5000;
  Run("CREATE TABLE c (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  AppendWholeNumberRows("c", Count, [](int32_t Id) {
    return std::vector<std::optional<int32_t>>{Id, (Id * 7919) % 1000};
  });
  for (const char* Where : {"v < 500", "v < 500 AND id > 100", "v + id < 0", "v = v"}) {
    const TResult One = Select(std::string("SELECT COUNT(*) FROM c WHERE ") + Where);
    const TResult General = Select(std::string("SELECT COUNT(*), SUM(v) FROM c WHERE ") + Where);
    ASSERT_EQ(One.Rows.size(), 1u) << Where;
    EXPECT_EQ(One.Rows[0][0], General.Rows[0][0]) << Where;
    EXPECT_LE(One.IndexRequests, General.IndexRequests) << Where;
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM c WHERE v < 500")[0][0], "2500");
  EXPECT_TRUE(Rows("SELECT COUNT(*) FROM c WHERE v < 500", 0).empty());
}

// MIN or MAX of an indexed column under a comparison of that same column starts at the
// comparison's edge, found by key search; under one that most rows pass it tests each row it
// reads. The index pages asked for do not follow how many keys the comparison covers, as a
// bitmap of them would.
TEST_F(GroupTest, MinAndMaxUnderAComparisonOfTheirColumnSearchForItsEdge) {
  constexpr int32_t Count = 20000;
  Run("CREATE TABLE m (id INTEGER, k INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX mk ON m (k)");
  AppendWholeNumberRows("m", Count, [](int32_t Id) {
    // Every tenth k is NULL.
    return std::vector<std::optional<int32_t>>{
        Id, Id % 10 == 0 ? std::nullopt : std::optional<int32_t>((Id * 7919) % 10007 - 5000)};
  });
  struct TCase {
    const char* Where;
    bool Searched;  // the edge is searched for: a few descents, where a bitmap took 100-330
  };
  const TCase Cases[] = {
      {"k > 100", true},
      {"k >= 100", true},
      {"k < -100", true},
      {"k <= -100", true},
      {"k BETWEEN -7 AND 4000", true},
      {"k = 17", true},
      {"k > 6000", true},
      {"k < -6000", true},
      {"k > 100 AND id < 50", false},
      {"k > 100 AND id + 0 > 19000", false},
      {"k IS NULL", false},
      // A comparison on another index that most rows pass: tested on each row the walk reads.
      {"id > 5000", true},
      {"id <> 7", true},
      {"id < 50", false},
  };
  for (const TCase& C : Cases) {
    for (const char* Aggregate : {"MIN(k)", "MAX(k)"}) {
      const std::string Where = std::string(" FROM m WHERE ") + C.Where;
      SCOPED_TRACE(std::string(Aggregate) + Where);
      const TResult One = Select(std::string("SELECT ") + Aggregate + Where);
      ASSERT_EQ(One.Rows.size(), 1u);
      EXPECT_EQ(One.Rows[0][0],
                Rows(std::string("SELECT ") + Aggregate + ", COUNT(*)" + Where)[0][0]);
      if (C.Searched) {
        EXPECT_LE(One.IndexRequests, 32u);
      }
    }
  }
}

// p = {1, 1, 1, 2}, q = {1, 1}, r = {1, 2, 3}, e = {}.
class SetOperationTest : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    Make("p", {1, 1, 1, 2});
    Make("q", {1, 1});
    Make("r", {1, 2, 3});
    Make("e", {});
  }
  void Make(const std::string& Name, std::initializer_list<int> Values) {
    Run("CREATE TABLE " + Name + " (v INTEGER, f FLOAT, b BLOB)");
    for (int V : Values)
      Run("INSERT INTO " + Name + " VALUES (" + std::to_string(V) + ", " + std::to_string(V) +
          ".5, NULL)");
  }
  std::multiset<std::string> Values(const std::string& SQL, int32_t MaxRows = -1) {
    std::multiset<std::string> Out;
    for (const auto& Row : Rows(SQL, MaxRows)) Out.insert(Row.at(0));
    return Out;
  }
};

TEST_F(SetOperationTest, MergesFollowTheirKinds) {
  using TSet = std::multiset<std::string>;
  const struct {
    const char* SQL;
    TSet Want;
  } Cases[] = {
      {"SELECT v FROM r UNION SELECT v FROM r", {"1", "2", "3"}},
      {"SELECT v FROM r UNION ALL SELECT v FROM r", {"1", "1", "2", "2", "3", "3"}},
      {"SELECT v FROM p UNION SELECT v FROM q", {"1", "2"}},
      {"SELECT v FROM p EXCEPT ALL SELECT v FROM q", {"1", "2"}},
      {"SELECT v FROM p EXCEPT SELECT v FROM q", {"2"}},
      {"SELECT v FROM p INTERSECT ALL SELECT v FROM q", {"1", "1"}},
      {"SELECT v FROM p INTERSECT SELECT v FROM q", {"1"}},
      {"SELECT v FROM r INTERSECT SELECT v FROM e", {}},
      {"SELECT v FROM r INTERSECT SELECT v FROM p INTERSECT SELECT v FROM r WHERE v > 1", {"2"}},
      {"SELECT v FROM r INTERSECT SELECT v FROM r WHERE v > 1", {"2", "3"}},
      {"SELECT v FROM r WHERE v > 1 UNION ALL SELECT v FROM r WHERE v > 2", {"2", "3", "3"}},
      {"SELECT v FROM r UNION ALL SELECT v FROM p UNION ALL SELECT v FROM r WHERE v > 1",
       {"1", "1", "1", "1", "2", "2", "2", "3", "3"}},
      {"SELECT v FROM r UNION SELECT v FROM q EXCEPT SELECT v FROM p WHERE v = 2", {"1", "3"}},
      // A UNION goes on from the rows the UNION before it kept; rows added by UNION ALL, or
      // a result that was never free of duplicates, are sorted out again.
      {"SELECT v FROM q UNION SELECT v FROM p UNION SELECT v FROM r", {"1", "2", "3"}},
      {"SELECT v FROM q UNION SELECT v FROM r UNION ALL SELECT v FROM p UNION SELECT v FROM r",
       {"1", "2", "3"}},
      {"SELECT v FROM p UNION ALL SELECT v FROM q UNION SELECT v FROM e", {"1", "2"}},
      {"SELECT v FROM r UNION SELECT v FROM q UNION ALL SELECT v FROM q",
       {"1", "1", "1", "2", "3"}},
      // An Integer column takes a Float operand in its own type.
      {"SELECT v FROM q UNION ALL SELECT f FROM r WHERE v = 3", {"1", "1", "3"}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Values(C.SQL), C.Want) << C.SQL;
  // TOP and the row limit trim the merged result, not the first operand.
  EXPECT_EQ(Rows("SELECT v FROM e UNION ALL (SELECT v FROM r) TOP 2").size(), 2u);
  EXPECT_EQ(Rows("SELECT v FROM e UNION ALL SELECT v FROM r", 2).size(), 2u);
  EXPECT_EQ(Values("SELECT v FROM q EXCEPT ALL SELECT v FROM q WHERE v = 1", 1), (TSet{}));
  const TResult R = Select("SELECT v FROM r UNION SELECT v FROM q");
  EXPECT_NE(R.Plan.find("UNION query"), std::string::npos);
  EXPECT_NE(R.Plan.find("Result set will be merged with another result set"), std::string::npos);
}

// Without ORDER BY an operand's rows follow its table's primary key when the operand selects
// that key, else the order they are stored in; o's rows are stored out of key order.
TEST_F(SetOperationTest, OperandRowsKeepTheirOrder) {
  Run("CREATE TABLE o (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  for (const char* Row : {"3, 30", "1, 10", "2, 20"})
    Run(std::string("INSERT INTO o VALUES (") + Row + ")");
  // Each row's values, joined by ",".
  auto Column = [&](const std::string& SQL) {
    std::vector<std::string> Out;
    for (const auto& Row : Rows(SQL)) {
      std::string Line = Row.at(0);
      for (std::size_t I = 1; I < Row.size(); ++I) Line += "," + Row[I];
      Out.push_back(Line);
    }
    return Out;
  };
  using TList = std::vector<std::string>;
  const struct {
    const char* SQL;
    TList Want;
  } Cases[] = {
      {"SELECT v FROM r UNION ALL SELECT id FROM o", {"1", "2", "3", "1", "2", "3"}},
      {"SELECT v FROM r UNION ALL SELECT v FROM o", {"1", "2", "3", "30", "10", "20"}},
      {"SELECT v FROM r UNION ALL SELECT v FROM o WHERE id > 1", {"1", "2", "3", "30", "20"}},
      {"SELECT v FROM r UNION SELECT v FROM o UNION ALL SELECT id FROM o",
       {"1", "2", "3", "30", "10", "20", "1", "2", "3"}},
      // A result keyed by o's key takes the operands' rows among its own; of equal keys the
      // earlier operand's row comes first.
      {"SELECT id, v FROM o UNION ALL SELECT id, v + 1 FROM o UNION ALL SELECT v / 10, id FROM o",
       {"1,10", "1,11", "1,1", "2,20", "2,21", "2,2", "3,30", "3,31", "3,3"}},
      {"SELECT id, v FROM o WHERE id > 1 UNION ALL SELECT id, v FROM o UNION SELECT 9, 9 FROM o "
       "UNION ALL SELECT id, v FROM o WHERE id = 2",
       {"1,10", "2,20", "2,20", "3,30", "9,9"}},
  };
  for (const auto& C : Cases) EXPECT_EQ(Column(C.SQL), C.Want) << C.SQL;
}

// A prepared chain run again sees the tables as they are then: operands run as they are merged,
// and the first SELECT's rows wait for theirs, afresh on every run.
TEST_F(SetOperationTest, APreparedChainRunsAgain) {
  Run("CREATE TABLE o (id INTEGER, v INTEGER, PRIMARY KEY (id))");
  for (const char* Row : {"3, 30", "1, 10", "2, 20"})
    Run(std::string("INSERT INTO o VALUES (") + Row + ")");
  const std::string SQL =
      "SELECT id, v FROM o WHERE id > 1 UNION ALL SELECT id, v FROM o WHERE id < 3 UNION ALL "
      "SELECT v, v FROM r EXCEPT ALL SELECT id, v FROM o WHERE id = 2";
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement(SQL, 1, 1);
  auto RunPrepared = [&] {
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    TRows Out;
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0)
      Out.push_back({ValueText(*C, 1, Record.data()), ValueText(*C, 2, Record.data())});
    return Out;
  };
  const TRows First = RunPrepared();
  EXPECT_EQ(First, Rows(SQL));
  EXPECT_EQ(First.size(), 6u);
  EXPECT_EQ(RunPrepared(), First);
  Run("INSERT INTO o VALUES (0, 5)");
  const TRows Later = RunPrepared();
  EXPECT_EQ(Later, Rows(SQL));
  EXPECT_EQ(Later.size(), 7u);
}

// Resident memory of the process, in bytes.
uint64_t ResidentBytes() {
  std::ifstream In("/proc/self/statm");
  uint64_t Size = 0, Resident = 0;
  In >> Size >> Resident;
  return Resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// A long chain of UNION ALL operands returns every operand's row, and each operand costs the
// same, however many came before it: a merge that read the whole result again for every
// operand took time in the square of their number. A plain operand is read through its filtered
// cursor; a result table of its own cost each operand some 70 KB. The operands' rows fall among
// one another in the result's key order: they go in with one pass over the result.
TEST_F(SetOperationTest, ALongUnionAllChainReturnsEveryRowInBoundedMemory) {
  constexpr int Operands = 4000;
  Run("CREATE TABLE n (id INTEGER, PRIMARY KEY (id))");
  Run("START TRANSACTION");
  for (int I = 1; I <= 50; ++I) Run("INSERT INTO n VALUES (" + std::to_string(I) + ")");
  Run("COMMIT");
  std::string SQL = "SELECT id FROM n WHERE id = 1";
  for (int I = 2; I <= Operands; ++I)
    SQL += " UNION ALL SELECT id FROM n WHERE id = " + std::to_string(1 + I % 50);
  const uint64_t Before = ResidentBytes();
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement(SQL, 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(C, nullptr);
  const uint64_t Used = ResidentBytes() - std::min(Before, ResidentBytes());
  EXPECT_LT(Used, uint64_t(Operands) * 48 * 1024) << "bytes per operand: " << Used / Operands;
  std::vector<uint8_t> Record(C->RecordSize + 8, 0);
  std::vector<int> Seen(51, 0);
  int Count = 0;
  C->SetToBegin();
  while (C->GetNextRecord(Record.data()) == 0) {
    ++Count;
    bool IsNull = false;
    int32_t Id = 0;
    C->GetField(1, Record.data(), IsNull, &Id);
    ASSERT_TRUE(!IsNull && Id >= 1 && Id <= 50);
    ++Seen[size_t(Id)];
  }
  EXPECT_EQ(Count, Operands);
  // The result's own records and pages asked for, the read above included: about two a row.
  // Rows put one by one into the middle of the result's index asked for twice as many.
  const uint64_t Requests =
      uint64_t(C->Table->DataFile().BufferRequests) + C->Table->IndexFile().BufferRequests;
  EXPECT_LT(Requests, uint64_t(Operands) * 3) << "requests per operand: " << Requests / Operands;
  // Operand I (from 2 on) names row 1 + I mod 50; the first names row 1.
  EXPECT_EQ(Seen[1], 81);
  EXPECT_EQ(Seen[2], 79);
  EXPECT_EQ(Seen[3], 80);
  EXPECT_EQ(Seen[50], 80);
}

TEST_F(SetOperationTest, OperandsMustMatch) {
  EXPECT_NE(Fails("SELECT v FROM p UNION SELECT v, f FROM q")
                .find("The number of columns in queries involved in a UNION, INTERSECT, or "
                      "EXCEPT operation must match"),
            std::string::npos);
  EXPECT_NE(Fails("SELECT b FROM p UNION SELECT b FROM q")
                .find("You cannot perform a UNION, INTERSECT, or EXCEPT operation without the "
                      "ALL clause on queries containing BLOB columns"),
            std::string::npos);
  EXPECT_EQ(Rows("SELECT b FROM p UNION ALL SELECT b FROM q").size(), 6u);
  // Rows with BLOB columns are deleted in place.
  EXPECT_EQ(Rows("SELECT v, b FROM p EXCEPT ALL SELECT v, b FROM q"),
            (TRows{{"1", "NULL"}, {"2", "NULL"}}));
}

// Random grouped queries against an aggregation done here, and random set-operation chains
// against a multiset model.
TEST_F(GroupTest, RandomQueriesAgreeWithAReference) {
  const uint32_t Seed = std::random_device{}();
  std::printf("group differential seed %u\n", Seed);
  SCOPED_TRACE("seed " + std::to_string(Seed));
  std::mt19937 R(Seed);
  struct TData {
    int Id;
    std::optional<int> G, V;
    int H;
    double F;
    std::optional<int64_t> M;  // DECIMAL(12,2) in cents
  };
  std::vector<TData> Data;
  Run("CREATE TABLE d (id INTEGER, g INTEGER, h INTEGER, v INTEGER, f FLOAT, m DECIMAL(12,2), "
      "PRIMARY KEY (id))");
  auto Cents = [](int64_t C) {
    const int64_t A = C < 0 ? -C : C;
    const std::string Frac = std::to_string(A % 100);
    return std::string(C < 0 ? "-" : "") + std::to_string(A / 100) + "." +
           (Frac.size() < 2 ? "0" : "") + Frac;
  };
  for (int I = 1; I <= 60; ++I) {
    TData D{I, std::nullopt, std::nullopt, static_cast<int>(R() % 3),
            static_cast<int>(R() % 1000) / 8.0 - 50};
    if (R() % 6) D.G = static_cast<int>(R() % 5);
    if (R() % 5) D.V = static_cast<int>(R() % 2001) - 1000;
    if (R() % 4) D.M = static_cast<int64_t>(R() % 2000001) - 1000000;
    Data.push_back(D);
    auto Text = [](const std::optional<int>& X) {
      return X ? std::to_string(*X) : std::string("NULL");
    };
    Run("INSERT INTO d VALUES (" + std::to_string(I) + ", " + Text(D.G) + ", " +
        std::to_string(D.H) + ", " + Text(D.V) + ", " + std::to_string(D.F) + ", " +
        (D.M ? Cents(*D.M) : std::string("NULL")) + ")");
  }
  for (int Round = 0; Round < 25; ++Round) {
    const bool TwoKeys = R() % 2;
    const int From = static_cast<int>(R() % 30);
    const int MinCount = static_cast<int>(R() % 8);
    const bool Having = R() % 2;
    const std::string SQL =
        std::string("SELECT g, ") + (TwoKeys ? "h, " : "") +
        "COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v), AVG(v), SUM(f), AVG(f), SUM(m), MIN(m), "
        "MAX(m) FROM d WHERE id > " +
        std::to_string(From) + " GROUP BY g" + (TwoKeys ? ", h" : "") +
        (Having ? " HAVING COUNT(*) > " + std::to_string(MinCount) : "");
    struct TAcc {
      int64_t Count = 0, CountV = 0, Sum = 0;
      std::optional<int64_t> Min, Max;
      double SumF = 0;
      std::optional<int64_t> SumM, MinM, MaxM;
    };
    std::map<std::pair<std::optional<int>, int>, TAcc> Want;
    for (const TData& D : Data) {
      if (D.Id <= From) continue;
      TAcc& A = Want[{D.G, TwoKeys ? D.H : 0}];
      ++A.Count;
      A.SumF += D.F;
      if (D.M) {
        A.SumM = A.SumM.value_or(0) + *D.M;
        A.MinM = A.MinM ? std::min(*A.MinM, *D.M) : *D.M;
        A.MaxM = A.MaxM ? std::max(*A.MaxM, *D.M) : *D.M;
      }
      if (!D.V) continue;
      ++A.CountV;
      A.Sum += *D.V;
      A.Min = A.Min ? std::min<int64_t>(*A.Min, *D.V) : *D.V;
      A.Max = A.Max ? std::max<int64_t>(*A.Max, *D.V) : *D.V;
    }
    std::map<std::string, std::vector<std::string>> Got;
    for (const auto& Row : Rows(SQL)) Got[Row[0] + "|" + (TwoKeys ? Row[1] : "0")] = Row;
    std::size_t Expected = 0;
    for (const auto& [Key, A] : Want) {
      if (Having && A.Count <= MinCount) continue;
      ++Expected;
      const std::string K =
          (Key.first ? std::to_string(*Key.first) : "NULL") + "|" + std::to_string(Key.second);
      ASSERT_TRUE(Got.count(K)) << SQL << " misses group " << K;
      const auto& Row = Got[K];
      const std::size_t O = TwoKeys ? 2 : 1;
      auto Opt = [](const std::optional<int64_t>& X) {
        return X ? std::to_string(*X) : std::string("NULL");
      };
      EXPECT_EQ(Row[O], std::to_string(A.Count)) << SQL;
      EXPECT_EQ(Row[O + 1], std::to_string(A.CountV)) << SQL;
      EXPECT_EQ(Row[O + 2], A.CountV ? std::to_string(A.Sum) : "NULL") << SQL;
      EXPECT_EQ(Row[O + 3], Opt(A.Min)) << SQL;
      EXPECT_EQ(Row[O + 4], Opt(A.Max)) << SQL;
      EXPECT_EQ(Row[O + 5], A.CountV ? std::to_string(A.Sum / A.CountV) : "NULL") << SQL;
      EXPECT_NEAR(std::stod(Row[O + 6]), A.SumF, 1e-12 * std::max(1.0, std::abs(A.SumF))) << SQL;
      EXPECT_NEAR(std::stod(Row[O + 7]), A.SumF / A.Count,
                  1e-12 * std::max(1.0, std::abs(A.SumF / A.Count)))
          << SQL;
      // Decimals read back as currency units of 1/10,000.
      auto Money = [](const std::optional<int64_t>& X) {
        return X ? std::to_string(*X * 100) : std::string("NULL");
      };
      EXPECT_EQ(Row[O + 8], Money(A.SumM)) << SQL;
      EXPECT_EQ(Row[O + 9], Money(A.MinM)) << SQL;
      EXPECT_EQ(Row[O + 10], Money(A.MaxM)) << SQL;
    }
    EXPECT_EQ(Got.size(), Expected) << SQL;
  }

  // Set operations: three small multisets, chains of two or three operations.
  std::map<int, std::multiset<int>> Sets;
  for (int T = 0; T < 3; ++T) {
    Run("CREATE TABLE s" + std::to_string(T) + " (v INTEGER)");
    const int Count = static_cast<int>(R() % 7);
    for (int I = 0; I < Count; ++I) {
      const int V = static_cast<int>(R() % 4);
      Sets[T].insert(V);
      Run("INSERT INTO s" + std::to_string(T) + " VALUES (" + std::to_string(V) + ")");
    }
  }
  static const char* Ops[] = {"UNION",         "UNION ALL", "INTERSECT",
                              "INTERSECT ALL", "EXCEPT",    "EXCEPT ALL"};
  auto Apply = [](const std::multiset<int>& A, const std::multiset<int>& B, int Op) {
    std::multiset<int> Out;
    for (int V = 0; V < 4; ++V) {
      const std::size_t CA = A.count(V), CB = B.count(V);
      std::size_t N = 0;
      switch (Op) {
        case 0:
          N = CA + CB > 0;
          break;
        case 1:
          N = CA + CB;
          break;
        case 2:
          N = CA > 0 && CB > 0;
          break;
        case 3:
          N = std::min(CA, CB);
          break;
        case 4:
          N = CA > 0 && CB == 0;
          break;
        default:
          N = CA > CB ? CA - CB : 0;
          break;
      }
      for (std::size_t I = 0; I < N; ++I) Out.insert(V);
    }
    return Out;
  };
  for (int Round = 0; Round < 25; ++Round) {
    int T = static_cast<int>(R() % 3);
    std::string SQL = "SELECT v FROM s" + std::to_string(T);
    std::multiset<int> Model = Sets[T];
    const int Steps = 2 + static_cast<int>(R() % 2);
    for (int I = 0; I < Steps; ++I) {
      const int Op = static_cast<int>(R() % 6);
      T = static_cast<int>(R() % 3);
      SQL += std::string(" ") + Ops[Op] + " SELECT v FROM s" + std::to_string(T);
      Model = Apply(Model, Sets[T], Op);
    }
    std::multiset<int> Got;
    for (const auto& Row : Rows(SQL)) Got.insert(std::stoi(Row[0]));
    EXPECT_EQ(Got, Model) << SQL;
  }
}

}  // namespace
}  // namespace peldan
