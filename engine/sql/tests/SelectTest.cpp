#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/SqlTestFixture.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/support/CodePage.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {
namespace {

using sqltest::ErrorOf;
using sqltest::TFreeCursor;
using sqltest::TFreeStatement;
using TRows = std::vector<std::vector<std::string>>;

std::string FieldText(TDataCursor& C, uint32_t F, uint8_t* Record) {
  const TFieldDefinition& D = *C.GetFieldDefinition(F);
  std::vector<uint8_t> Value(D.PhysicalSize + 8, 0);
  bool IsNull = false;
  C.GetField(F, Record, IsNull, D.DataType == dtBlob ? nullptr : Value.data());
  if (IsNull) return "NULL";
  switch (D.DataType) {
    case dtString:
      return reinterpret_cast<const char*>(Value.data());
    case dtInteger: {
      int32_t V;
      std::memcpy(&V, Value.data(), 4);
      return std::to_string(V);
    }
    case dtSmallInt: {
      int16_t V;
      std::memcpy(&V, Value.data(), 2);
      return std::to_string(V);
    }
    case dtLargeInt: {
      int64_t V;
      std::memcpy(&V, Value.data(), 8);
      return std::to_string(V);
    }
    case dtFloat: {
      double V;
      std::memcpy(&V, Value.data(), 8);
      return std::to_string(static_cast<int64_t>(V));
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
  TRows Rows;
  bool Live = false;
  bool Completed = false;
  uint64_t Reads = 0;
  std::string Plan;
};

class SelectTest : public sqltest::SqlTest {
 protected:
  // Runs a SELECT and reads its result in result order, hidden fields left out.
  TResult Select(const std::string& SQL, int32_t MaxRows = -1, bool Live = false,
                 TQueryProgressRoutine Progress = nullptr) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->RequestLive = Live;
    S->SetMaxRowCount(MaxRows);
    if (Progress) S->SetQueryProgressCallback(nullptr, Progress);
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    TResult R;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, R.Plan, false, false, false);
    EXPECT_NE(C, nullptr);
    if (!C) return R;
    R.Live = S->Query()->ResultIsLive;
    R.Completed = S->Query()->ResultProduced;
    R.Reads = S->Query()->SourceRowsRead + S->Query()->GetDriverTable()->Cursor->FilterRecordReads;
    for (uint32_t F = 1; F <= C->FieldCount; ++F)
      if (!C->GetFieldDefinition(F)->NoHash)
        R.Names.push_back(C->GetFieldDefinition(F)->Name.Get());
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      std::vector<std::string> Row;
      for (uint32_t F = 1; F <= C->FieldCount; ++F)
        if (!C->GetFieldDefinition(F)->NoHash) Row.push_back(FieldText(*C, F, Record.data()));
      R.Rows.push_back(Row);
    }
    return R;
  }
  bool FileExists(const std::string& Name) const {
    return std::filesystem::exists(Dir.Path() + "/" + Name);
  }
  std::pair<uint16_t, std::string> Fails(const std::string& SQL) {
    return ErrorOf([&] { Select(SQL); });
  }
  // A statement's rows (all their columns) and the index pages its driving table was asked for
  // while it ran; Live: whether it asks for a live result, which it must get.
  std::pair<std::vector<std::vector<std::string>>, uint64_t> RowsAndIndexRequests(
      const std::string& SQL, bool Live = false, int32_t MaxRows = -1) {
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->RequestLive = Live;
    S->SetMaxRowCount(MaxRows);
    S->PrepareStatement(SQL, 1, 1);
    TIndexFile& Index = S->Query()->GetDriverTable()->Cursor->Table->IndexFile();
    const uint32_t Before = Index.BufferRequests;
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    EXPECT_NE(C, nullptr);
    std::vector<std::vector<std::string>> Rows;
    if (C) {
      EXPECT_EQ(S->Query()->ResultIsLive, Live);
      Rows = ResultRows(*C, C->FieldCount, FieldText);
    }
    return {Rows, uint64_t(Index.BufferRequests - Before)};
  }
  // t: id primary key, k indexed, v and s plain.
  void MakeTable(int Rows) {
    Run("CREATE TABLE t (id INTEGER, k INTEGER, v INTEGER, s VARCHAR(20), PRIMARY KEY (id))");
    Run("CREATE INDEX ik ON t (k)");
    for (int I = 1; I <= Rows; ++I)
      Run("INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(I % 4) + ", " +
          std::to_string((I * 7) % 10) + ", 's" + std::to_string(I % 3) + "')");
  }
};

TEST_F(SelectTest, ResultColumnsAreNamedUniquely) {
  MakeTable(2);
  EXPECT_EQ(Select("SELECT k, k FROM t").Names, (std::vector<std::string>{"k", "k_1"}));
  EXPECT_EQ(Select("SELECT k AS RecordID, v + 1, v * 2 FROM t").Names,
            (std::vector<std::string>{"RecordID_1", "Expression", "Expression_1"}));
  const std::string Alias = std::string(10, 'x') + std::string(60, 'y');
  EXPECT_EQ(Select("SELECT k AS " + Alias + " FROM t").Names,
            (std::vector<std::string>{std::string(60, 'y')}));
  EXPECT_EQ(Select("SELECT * FROM t").Names, (std::vector<std::string>{"id", "k", "v", "s"}));
  EXPECT_EQ(Select("SELECT x.*, id FROM t x").Names,
            (std::vector<std::string>{"id", "k", "v", "s", "id_1"}));
}

TEST_F(SelectTest, SelectListAndOrderByErrors) {
  MakeTable(1);
  std::string Columns = "k";
  for (int I = 1; I < 1024; ++I) Columns += ", k";
  EXPECT_EQ(Select("SELECT " + Columns + " FROM t").Names.size(), 1024u);
  const std::string Long = "'" + std::string(512, 'a') + "'";
  EXPECT_EQ(Select("SELECT " + Long + " FROM t").Rows.size(), 1u);
  struct {
    std::string SQL;
    std::string Message;
  } Cases[] = {
      {"SELECT * AS x FROM t", "Invalid use of column correlation name x"},
      {"SELECT " + Columns + ", k FROM t", "Maximum number of columns (1024) exceeded"},
      {"SELECT '" + std::string(513, 'a') + "' FROM t",
       "Maximum field size (512) exceeded for column expression 'aaaa"},
      {"SELECT NULL FROM t", "Invalid column expression"},
      {"SELECT k FROM t ORDER BY 0", "Expected column number but instead found 0"},
      {"SELECT k FROM t ORDER BY 2", "Expected column number but instead found 2"},
      {"SELECT k FROM t ORDER BY v", "Expected column name but instead found v"},
      {"SELECT y.* FROM t", "Expected table correlation name"},
      {"SELECT nope FROM t", "nope"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL.substr(0, 60));
    const auto [Code, Text] = Fails(C.SQL);
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_NE(Text.find(C.Message), std::string::npos) << Text;
  }
  // The 128th ORDER BY column could not be part of the ordering key.
  std::string Order = "1";
  for (int I = 1; I < 128; ++I) Order += ", 1";
  EXPECT_NE(Fails("SELECT k FROM t ORDER BY " + Order)
                .second.find("Maximum number of ORDER BY columns (127) exceeded"),
            std::string::npos);
}

TEST_F(SelectTest, WhereFiltersTheRows) {
  Run("CREATE TABLE n (a INTEGER)");
  for (const char* V : {"NULL", "3", "5"}) Run(std::string("INSERT INTO n VALUES (") + V + ")");
  TResult R = Select("SELECT a FROM n WHERE a <> 5");
  EXPECT_EQ(R.Rows, (TRows{{"NULL"}, {"3"}}));
  R = Select("SELECT a FROM n WHERE 1 = 0");
  EXPECT_TRUE(R.Rows.empty());
  EXPECT_EQ(R.Reads, 0u);
  MakeTable(20);
  // Indexed, scanned and mixed conditions agree with the plain reading of the rows.
  R = Select("SELECT id FROM t WHERE k = 1 AND v > 3 ORDER BY id");
  TRows Expected;
  for (int I = 1; I <= 20; ++I)
    if (I % 4 == 1 && (I * 7) % 10 > 3) Expected.push_back({std::to_string(I)});
  EXPECT_EQ(R.Rows, Expected);
  EXPECT_NE(R.Plan.find("k = 1"), std::string::npos);
  EXPECT_NE(R.Plan.find("is UN-OPTIMIZED and will be applied to each candidate row in the t"),
            std::string::npos)
      << R.Plan;
  R = Select("SELECT id, s FROM t WHERE s LIKE 's1%' OR id BETWEEN 2 AND 3 ORDER BY id TOP 3");
  EXPECT_EQ(R.Rows, (TRows{{"1", "s1"}, {"2", "s2"}, {"3", "s0"}}));
  // Comparisons of unindexed whole-number columns with constants, NULLs among the values,
  // select what the evaluator selects with the same condition inside IF.
  Run("CREATE TABLE z (i INTEGER, h SMALLINT, l LARGEINT, d DATE, x TIME)");
  Run("INSERT INTO z VALUES (NULL, NULL, NULL, NULL, NULL)");
  for (const char* Row :
       {"(-1, -1, -9000000000, '2024-01-31', '09:00:00')", "(0, 0, 0, '2024-02-29', '12:00:00')",
        "(7, 7, 9000000000, '2024-03-01', '23:59:59')"})
    Run(std::string("INSERT INTO z VALUES ") + Row);
  for (const char* Column : {"i", "h", "l", "d", "x"})
    for (const char* Op : {"=", "<>", "<", "<=", ">", ">="})
      for (const char* Value : {"0", "-1", "7", "'2024-02-29'", "'12:00:00'", "9000000000"}) {
        const std::string Condition = std::string(Column) + " " + Op + " " + Value;
        TRows Plain, Evaluated;
        const auto P = ErrorOf([&] { Plain = Select("SELECT * FROM z WHERE " + Condition).Rows; });
        const auto E = ErrorOf([&] {
          Evaluated = Select("SELECT * FROM z WHERE IF(" + Condition + ", TRUE, FALSE)").Rows;
        });
        EXPECT_EQ(P.first == 0, E.first == 0) << Condition;
        EXPECT_EQ(Plain, Evaluated) << Condition;
      }
}

TEST_F(SelectTest, TopAndRowLimits) {
  MakeTable(12);
  Run("CREATE TABLE m (id INTEGER, b MEMO)");
  Run("INSERT INTO m VALUES (1, 'x')");
  Run("INSERT INTO m VALUES (2, 'y')");
  for (const char* Zero : {"SELECT id FROM t TOP 0", "SELECT v FROM t ORDER BY v TOP 0",
                           "SELECT DISTINCT s FROM t TOP 0", "SELECT id, b FROM m TOP 0"})
    EXPECT_TRUE(Select(Zero).Rows.empty()) << Zero;
  EXPECT_TRUE(Select("SELECT id FROM t", 0).Rows.empty());
  EXPECT_EQ(Select("SELECT id FROM t", -1).Rows.size(), 12u);
  EXPECT_EQ(Select("SELECT id FROM t", 5).Rows.size(), 5u);
  // An unindexed order keeps the first rows of the whole sort.
  TResult All = Select("SELECT v, id FROM t ORDER BY v DESC, id");
  TResult Top = Select("SELECT v, id FROM t ORDER BY v DESC, id TOP 3");
  ASSERT_EQ(Top.Rows.size(), 3u);
  EXPECT_EQ(Top.Rows, TRows(All.Rows.begin(), All.Rows.begin() + 3));
  // So does a row limit: it reads every row, not the first ones only.
  EXPECT_EQ(Select("SELECT v, id FROM t ORDER BY v DESC, id", 3).Rows, Top.Rows);
  EXPECT_EQ(Select("SELECT v, id FROM t ORDER BY v DESC, id TOP 5", 3).Rows, Top.Rows);
  EXPECT_EQ(Select("SELECT id, b FROM m ORDER BY id DESC", 1).Rows, (TRows{{"2", "y"}}));
  // An index-served order stops reading once the rows are there.
  Top = Select("SELECT k, id FROM t ORDER BY k TOP 3");
  EXPECT_EQ(Top.Rows.size(), 3u);
  EXPECT_EQ(Top.Reads, 3u);
  EXPECT_EQ(Top.Rows.front()[0], "0");
  // DISTINCT keeps as many distinct rows as TOP and the row limit say.
  EXPECT_EQ(Select("SELECT DISTINCT s FROM t TOP 2").Rows.size(), 2u);
  EXPECT_EQ(Select("SELECT DISTINCT s FROM t ORDER BY s").Rows, (TRows{{"s0"}, {"s1"}, {"s2"}}));
  Run("CREATE TABLE d (a INTEGER)");
  for (const char* V : {"1", "1", "1", "1", "1", "2", "3"})
    Run(std::string("INSERT INTO d VALUES (") + V + ")");
  EXPECT_EQ(Select("SELECT DISTINCT a FROM d", 2).Rows, (TRows{{"1"}, {"2"}}));
}

// DISTINCT of a column that leads an index takes each value's first key and searches past it,
// instead of reading every row: the same rows as the scan of an expression of the column,
// which no index serves, across NULLs, signs and values whose keys carry into the next byte.
TEST_F(SelectTest, DistinctOfAnIndexedColumnReadsOneKeyPerValue) {
  Run("CREATE TABLE x (id INTEGER, i INTEGER, n SMALLINT, l LARGEINT, d DATE, u INTEGER, "
      "PRIMARY KEY (id))");
  for (const char* C : {"i", "n", "l", "d", "u"})
    Run(std::string("CREATE INDEX x") + C + " ON x (" + C + ")");
  static const char* const Values[] = {"NULL", "-2147483647", "-1",  "0",   "1",
                                       "255",  "256",         "511", "512", "2147483647"};
  Run("START TRANSACTION");
  for (int I = 1; I <= 600; ++I) {
    const std::string V = Values[(I * 7) % 10];
    const std::string N = I % 9 == 0 ? "NULL" : std::to_string(I % 5 * 200 - 400);
    const std::string D = I % 4 == 0 ? "NULL" : "'2020-01-0" + std::to_string(1 + I % 3) + "'";
    Run("INSERT INTO x VALUES (" + std::to_string(I) + ", " + V + ", " + N + ", " + V + ", " + D +
        ", " + std::to_string(I) + ")");
  }
  Run("COMMIT");
  struct TCase {
    const char* Column;
    bool Keyed;
  };
  // u has a value per row: its index gains nothing and the rows are scanned.
  for (const TCase& C : {TCase{"i", true}, TCase{"n", true}, TCase{"l", true}, TCase{"d", true},
                         TCase{"u", false}}) {
    SCOPED_TRACE(C.Column);
    const TResult Keys = Select(std::string("SELECT DISTINCT ") + C.Column + " FROM x");
    const TResult Scan =
        Select(std::string("SELECT DISTINCT ") + C.Column + " FROM x WHERE id + 0 > 0");
    auto Sorted = [](TRows R) {
      std::sort(R.begin(), R.end());
      return R;
    };
    EXPECT_EQ(Sorted(Keys.Rows), Sorted(Scan.Rows));
    EXPECT_EQ(Scan.Reads, 600u);
    if (C.Keyed) EXPECT_LE(Keys.Reads, 256u + Keys.Rows.size());
  }
  EXPECT_EQ(Select("SELECT DISTINCT i FROM x").Rows.size(), 10u);
  // Ordered, and on a table changed since.
  Run("DELETE FROM x WHERE i = 0");
  Run("INSERT INTO x VALUES (1000, 7, 0, 7, NULL, 1000)");
  EXPECT_EQ(Select("SELECT DISTINCT i FROM x ORDER BY i DESC").Rows, (TRows{{"2147483647"},
                                                                            {"512"},
                                                                            {"511"},
                                                                            {"256"},
                                                                            {"255"},
                                                                            {"7"},
                                                                            {"1"},
                                                                            {"-1"},
                                                                            {"-2147483647"},
                                                                            {"NULL"}}));
}

// Rows with equal ordering keys stay in the order the scan met them, with or without TOP,
// including the ties TOP cuts through.
TEST_F(SelectTest, EqualOrderKeysKeepTheScanOrder) {
  MakeTable(12);
  const TRows Ascending = {{"s0", "3"}, {"s0", "6"}, {"s0", "9"}, {"s0", "12"},
                           {"s1", "1"}, {"s1", "4"}, {"s1", "7"}, {"s1", "10"},
                           {"s2", "2"}, {"s2", "5"}, {"s2", "8"}, {"s2", "11"}};
  EXPECT_EQ(Select("SELECT s, id FROM t ORDER BY s").Rows, Ascending);
  EXPECT_EQ(Select("SELECT s, id FROM t ORDER BY s TOP 6").Rows,
            TRows(Ascending.begin(), Ascending.begin() + 6));
  EXPECT_EQ(Select("SELECT s, id FROM t ORDER BY s DESC TOP 5").Rows,
            (TRows{{"s2", "2"}, {"s2", "5"}, {"s2", "8"}, {"s2", "11"}, {"s1", "1"}}));
  // The same through a BLOB column, whose rows are written one by one.
  Run("CREATE TABLE m (a INTEGER, b MEMO)");
  for (const char* V : {"(2, 'x')", "(1, 'y')", "(2, 'z')", "(1, 'w')"})
    Run(std::string("INSERT INTO m VALUES ") + V);
  EXPECT_EQ(Select("SELECT a, b FROM m ORDER BY a TOP 3").Rows,
            (TRows{{"1", "y"}, {"1", "w"}, {"2", "x"}}));
  // TOP weighs a row by its key columns before it copies the others: NULL keys, ties, text and
  // expression keys give the first rows of the whole sort all the same.
  Run("CREATE TABLE n (a INTEGER, s VARCHAR(5), x INTEGER)");
  for (const char* V : {"(2, 'b', 1)", "(NULL, 'a', 2)", "(1, NULL, 3)", "(2, 'a', 4)",
                        "(NULL, NULL, 5)", "(1, 'b', 6)", "(3, 'a', 7)", "(2, 'b', 8)"})
    Run(std::string("INSERT INTO n VALUES ") + V);
  for (const std::string Order : {"a", "a DESC", "s, a", "s DESC, x", "w", "x DESC"})
    for (const int Top : {1, 3, 7}) {
      const TRows All = Select("SELECT a, s, x, a + x AS w FROM n ORDER BY " + Order).Rows;
      EXPECT_EQ(Select("SELECT a, s, x, a + x AS w FROM n ORDER BY " + Order + " TOP " +
                       std::to_string(Top))
                    .Rows,
                TRows(All.begin(), All.begin() + Top))
          << Order << " TOP " << Top;
    }
}

// Rows sorted in memory and written as one batch come out as rows written one by one into the
// result's index do (a MEMO column sends them that way): NULLs, negative and large values, DESC,
// mixed-case texts and ties in scan order, over enough rows for many leaves.
TEST_F(SelectTest, SortedRowsAgreeWithRowsWrittenOneByOne) {
  Run("CREATE TABLE o (id INTEGER, a INTEGER, l LARGEINT, s VARCHAR(6), w SMALLINT, k WORD, "
      "m MEMO)");
  std::mt19937 Random(20261215);
  std::string Values;
  for (int Id = 1; Id <= 600; ++Id) {
    const std::string A = Random() % 8 == 0 ? "NULL" : std::to_string(int(Random() % 41) - 20);
    const int64_t L = (int64_t(Random() % 5) - 2) * 3000000000LL + int64_t(Random() % 3);
    std::string S(1 + Random() % 3, 'a');
    for (char& C : S) C = "aAbB"[Random() % 4];
    const std::string W =
        Random() % 8 == 0 ? "NULL" : std::to_string(int(Random() % 7) * 9000 - 27000);
    // Words above 32767 sort after the smaller ones, as unsigned numbers.
    const std::string K = std::to_string(int(Random() % 5) * 16000);
    Run("INSERT INTO o VALUES (" + std::to_string(Id) + ", " + A + ", " + std::to_string(L) +
        ", '" + S + "', " + W + ", " + K + ", 'm')");
  }
  for (const std::string Order : {"a", "a DESC", "l DESC, a", "a, l DESC", "s", "s DESC, a",
                                  "w DESC, k", "k, w", "k DESC, a"})
    for (const std::string Top : {"", " TOP 25"}) {
      SCOPED_TRACE(Order + Top);
      const TRows Sorted = Select("SELECT id, a, l, s, w, k FROM o ORDER BY " + Order + Top).Rows;
      TRows OneByOne = Select("SELECT id, a, l, s, w, k, m FROM o ORDER BY " + Order + Top).Rows;
      for (auto& Row : OneByOne) Row.pop_back();
      EXPECT_EQ(Sorted.size(), Top.empty() ? 600u : 25u);
      EXPECT_EQ(Sorted, OneByOne);
    }
}

// An ordered result is written in work linear in its rows: its rows are sorted whole and
// appended in key order, not in batches whose later rows each went to a random place of the
// index the earlier ones had built. Rows wide enough that 40,000 of them held more than a batch.
TEST_F(SelectTest, AnOrderedResultCostsTheSameForEachOfItsRows) {
  // The result index's page requests per row.
  auto Count = [&](int Rows) -> double {
    const std::string Name = "w" + std::to_string(Rows);
    Run("CREATE TABLE " + Name +
        " (id INTEGER, v INTEGER, s VARCHAR(500), t VARCHAR(500), PRIMARY KEY (id))");
    Folder->StartTransaction(nullptr);
    TDataCursor* W = TDataCursor::Create(Folder.get());
    {
      TFreeCursor Free{W};
      W->SetTableName(Name);
      W->Open();
      std::vector<uint8_t> Record(W->RecordSize, 0);
      std::mt19937 Random(20261217);
      std::vector<char> Text(501, 'x');
      Text[500] = 0;
      for (int32_t Id = 1; Id <= Rows; ++Id) {
        const int32_t V = int32_t(Random() % 5000);
        W->SetDefaultValues(Record.data());
        W->SetField(1, Record.data(), false, false, &Id);
        W->SetField(2, Record.data(), false, false, &V);
        W->SetField(3, Record.data(), false, false, Text.data());
        W->SetField(4, Record.data(), false, false, Text.data());
        W->AppendRecord(Record.data(), false);
      }
    }
    Folder->Commit(true, true);
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement("SELECT id, v, s, t FROM " + Name + " ORDER BY v", 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    EXPECT_NE(C, nullptr);
    if (!C) return 0;
    const double Made = double(C->Table->IndexFile().BufferRequests) / Rows;
    // In order by v, equal values in the order of id (the scan's).
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    int Read = 0;
    std::pair<int32_t, int32_t> Last{-1, 0};
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      const std::pair<int32_t, int32_t> Now{std::stoi(FieldText(*C, 2, Record.data())),
                                            std::stoi(FieldText(*C, 1, Record.data()))};
      EXPECT_LT(Last, Now);
      if (!(Last < Now)) break;
      Last = Now;
      ++Read;
    }
    EXPECT_EQ(Read, Rows);
    return Made;
  };
  const double Small = Count(10000), Large = Count(40000);
  EXPECT_LT(Large, Small * 1.5 + 0.01);
}

// IN lists keep their results across types, NULLs (which equal NULL here), the case of texts
// and NOT IN, whether the condition is scanned, served by the index or evaluated inside IF.
TEST_F(SelectTest, InListsKeepTheirResults) {
  Run("CREATE TABLE m (id INTEGER, i INTEGER, f FLOAT, s VARCHAR(8), d DATE, PRIMARY KEY (id))");
  for (const char* Row : {"(1, 1, 1.5, 'abc', '2024-01-31')", "(2, 2, 2.0, 'ABC', '2024-02-29')",
                          "(3, NULL, NULL, NULL, NULL)", "(4, 10, 10.0, 'b', '2024-03-01')",
                          "(5, 0, 0.0, '', '2024-03-02')"})
    Run(std::string("INSERT INTO m VALUES ") + Row);
  const struct {
    const char* Condition;
    std::vector<int> Ids;
  } Cases[] = {
      {"i IN (1, NULL)", {1, 3}},
      {"i NOT IN (1, NULL)", {2, 4, 5}},
      {"i NOT IN (1, 10)", {2, 3, 5}},
      {"i IN (1.0, 2.5, 10)", {1, 4}},
      {"f IN (1.5, 2, 10)", {1, 2, 4}},
      {"s IN ('abc', 'B')", {1}},
      {"s IN ('ABC', '')", {2, 3, 5}},
      {"s NOT IN ('abc')", {2, 3, 4, 5}},
      {"UPPER(s) IN (UPPER('abc'), UPPER('b'))", {1, 2, 4}},
      {"s IN ('ab', 'abcd')", {}},
      {"d IN ('2024-02-29', '2024-03-02')", {2, 5}},
      {"id IN (5, 1, 3, 3)", {1, 3, 5}},
      {"id NOT IN (5, 1)", {2, 3, 4}},
      {"i + 0 IN (i, 2)", {1, 2, 3, 4, 5}},
      {"NULL IN (1, NULL)", {1, 2, 3, 4, 5}},
      {"1 IN (i, 10)", {1}},
      {"IF(i IN (1, NULL), TRUE, FALSE)", {1, 3}},
      {"IF(i NOT IN (1, NULL), TRUE, FALSE)", {2, 4, 5}},
      // Lists long enough to be searched in sorted order.
      {"i IN (9, 8, 7, 6, 5, 4, 3, 2, 1, NULL)", {1, 2, 3}},
      {"i NOT IN (9, 8, 7, 6, 5, 4, 3, 2, 1, NULL)", {4, 5}},
      {"i IN (1.0, 2.5, 10, 11, 12, 13, 14, 15, 10)", {1, 4}},
      {"f IN (1.5, 2, 10, 3, 4, 5, 6, 7, 8)", {1, 2, 4}},
      {"s IN ('q', 'B', 'x', 'y', 'z', 'abcd', 'ab', 'abc', 'abc')", {1}},
      {"s IN ('ABC', '', 'x', 'y', 'z', 'abcd', 'ab', 'q')", {2, 3, 5}},
      {"s NOT IN ('abc', 'x', 'y', 'z', 'abcd', 'ab', 'q', 'r')", {2, 3, 4, 5}},
      {"UPPER(s) IN (UPPER('abc'), UPPER('b'), 'X', 'Y', 'Z', 'Q', 'R', 'S')", {1, 2, 4}},
      {"d IN ('2024-02-29', '2024-03-02', '2025-01-01', '2025-01-02', '2025-01-03', "
       "'2025-01-04', '2025-01-05', '2025-01-06')",
       {2, 5}},
      {"id IN (5, 1, 3, 3, 9, 8, 7, 6, 5)", {1, 3, 5}},
      {"id NOT IN (5, 1, 9, 8, 7, 6, 10, 11)", {2, 3, 4}},
      {"IF(i IN (1, NULL, 20, 21, 22, 23, 24, 25), TRUE, FALSE)", {1, 3}},
      {"IF(i NOT IN (1, NULL, 20, 21, 22, 23, 24, 25), TRUE, FALSE)", {2, 4, 5}},
  };
  for (const auto& C : Cases) {
    TRows Want;
    for (int Id : C.Ids) Want.push_back({std::to_string(Id)});
    EXPECT_EQ(Select(std::string("SELECT id FROM m WHERE ") + C.Condition + " ORDER BY id").Rows,
              Want)
        << C.Condition;
  }
  // A text item is no number.
  EXPECT_EQ(Fails("SELECT id FROM m WHERE i IN ('2', '10')").first, PELDAN_SQLPARSE);
}

// Bytes the process holds allocated now, large blocks included.
uint64_t AllocatedBytes() {
  const struct mallinfo2 M = mallinfo2();
  return M.uordblks + M.hblkhd;
}

// The most bytes the process has held resident so far.
// AddressSanitizer's red zones and quarantine of freed memory add to the resident size.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeFollowsAllocations = false;
#else
constexpr bool kResidentSizeFollowsAllocations = true;
#endif

uint64_t PeakResidentBytes() {
  struct rusage U {};
  getrusage(RUSAGE_SELF, &U);
  return uint64_t(U.ru_maxrss) * 1024;
}

// A long IN list costs memory in proportion to its items' values: each item once held a
// kilobyte buffer in every copy of the condition, 4 KB an item.
TEST_F(SelectTest, ALongInListSelectsItsRowsInBoundedMemory) {
  constexpr int Items = 100000;
  MakeTable(300);
  for (const char* Column : {"id", "v"}) {
    // Multiples of 3 up to 300000: ids 3, 6, ... 300; for v only 3, 6 and 9 are in range.
    std::string SQL = std::string("SELECT id FROM t WHERE ") + Column + " IN (";
    for (int I = 1; I <= Items; ++I) SQL += (I > 1 ? "," : "") + std::to_string(3 * I);
    SQL += ") ORDER BY id";
    const uint64_t Before = AllocatedBytes();
    const uint64_t PeakBefore = PeakResidentBytes();
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    ASSERT_NE(C, nullptr);
    const uint64_t After = AllocatedBytes();
    const uint64_t Used = After - std::min(Before, After);
    EXPECT_LT(Used, uint64_t(Items) * 1536) << Column << ": bytes per item " << Used / Items;
    // Nor does the work on the way: parsing and preparing once held a kilobyte an item at once.
    const uint64_t Peak = PeakResidentBytes() - PeakBefore;
    if (kResidentSizeFollowsAllocations)
      EXPECT_LT(Peak, uint64_t(Items) * 1536) << Column << ": peak bytes per item " << Peak / Items;
    std::vector<int> Want, Got;
    for (int Id = 1; Id <= 300; ++Id)
      if (std::string(Column) == "id" ? Id % 3 == 0 : (Id * 7) % 10 % 3 == 0 && (Id * 7) % 10)
        Want.push_back(Id);
    std::vector<uint8_t> Record(C->RecordSize + 8, 0);
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0)
      Got.push_back(std::stoi(FieldText(*C, 1, Record.data())));
    EXPECT_EQ(Got, Want) << Column;
  }
  // A statement past the size limit is refused before it is read.
  std::string Long =
      "SELECT id FROM t WHERE id IN (1" + std::string(MaxStatementTextSize, ' ') + ")";
  const auto [Code, Message] = ErrorOf([&] { Select(Long); });
  EXPECT_EQ(Code, PELDAN_SQLPARSE);
  EXPECT_NE(Message.find("SQL statement longer than 16777216 bytes"), std::string::npos) << Message;
}

// A statement is counted as it is parsed and prepared: what it is counted as holding follows what
// it holds, and one that would take more than the bound is refused while it is prepared, then
// holds nothing, and its handle serves the next statement.
TEST_F(SelectTest, AStatementPastTheMemoryBoundIsRefusedAndHoldsNothing) {
  MakeTable(30);
  const auto InList = [](int Items) {
    std::string SQL = "SELECT id FROM t WHERE id IN (";
    for (int I = 1; I <= Items; ++I) SQL += (I > 1 ? "," : "") + std::to_string(1000000 + I);
    return SQL + ")";
  };
  const auto UnionChain = [](int Operands) {
    std::string SQL = "SELECT id FROM t";
    for (int I = 1; I < Operands; ++I) SQL += " UNION ALL SELECT id FROM t";
    return SQL;
  };
  struct TCase {
    const char* Name;
    std::string Held;     // well within the bound
    std::string Refused;  // past it
  };
  const TCase Cases[] = {
      {"IN list", InList(50000), InList(800000)},
      {"UNION ALL chain", UnionChain(1000), UnionChain(30000)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    const uint64_t Before = AllocatedBytes();
    S->PrepareStatement(Case.Held, 1, 1);
    const uint64_t Held = AllocatedBytes() - std::min(Before, AllocatedBytes());
    // AddressSanitizer's allocator is not the one the allocation counts read.
    if (kResidentSizeFollowsAllocations) {
      EXPECT_GE(S->PreparedMemory(), Held * 3 / 4) << "held " << Held;
      EXPECT_LE(S->PreparedMemory(), Held * 2) << "held " << Held;
    }

    const uint64_t PeakBefore = PeakResidentBytes();
    const auto [Code, Message] = ErrorOf([&] { S->PrepareStatement(Case.Refused, 1, 1); });
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_NE(Message.find("Statement too large to prepare (more than 268435456 bytes of memory)"),
              std::string::npos)
        << Message;
    EXPECT_EQ(S->PreparedMemory(), 0u);
    EXPECT_LT(AllocatedBytes() - std::min(Before, AllocatedBytes()), uint64_t{8} << 20);
    if (kResidentSizeFollowsAllocations)
      EXPECT_LT(PeakResidentBytes() - PeakBefore, MaxStatementMemory + (uint64_t{128} << 20));

    S->PrepareStatement("SELECT id FROM t WHERE id = 3", 1, 1);
    TDataCursor* C = nullptr;
    std::string Plan;
    S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(C->GetRecordCount(), 1u);
  }
}

// Statements prepared under a shared bound hold what they are counted as taking until their
// handles go; one that would pass the bound is refused and gives back what it took, and a small
// statement is still prepared while the bound is full.
TEST_F(SelectTest, StatementsHoldTheirPartOfASharedBoundUntilTheyGo) {
  MakeTable(30);
  std::string InList = "SELECT id FROM t WHERE id IN (3";
  for (int I = 1; I < 20000; ++I) InList += "," + std::to_string(1000000 + I);
  InList += ")";
  auto Bound = std::make_shared<TSharedMemoryBound>(uint64_t{20} << 20);
  TMemoryMeter::SetThreadBound(Bound);
  struct TNoBound {
    ~TNoBound() { TMemoryMeter::SetThreadBound(nullptr); }
  } NoBound;
  std::vector<std::unique_ptr<TFreeStatement>> Held;
  uint64_t Counted = 0;
  for (int I = 0; I < 2; ++I) {
    TLocalQueryStatement* S = NewStatement();
    Held.push_back(std::unique_ptr<TFreeStatement>(new TFreeStatement{S}));
    S->PrepareStatement(InList, 1, 1);
    Counted += S->PreparedMemory();
    EXPECT_EQ(Bound->InUse(), Counted);
  }
  // An IN list of 20,000 items is counted at about 8 MiB: a third does not fit.
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  const auto [Code, Message] = ErrorOf([&] { S->PrepareStatement(InList, 1, 1); });
  EXPECT_EQ(Code, PELDAN_SQLPARSE);
  EXPECT_NE(Message.find("Statement refused for want of memory (the server's prepared statements "
                         "and filters would hold more than 20971520 bytes)"),
            std::string::npos)
      << Message;
  EXPECT_EQ(Bound->InUse(), Counted);
  S->PrepareStatement("SELECT id FROM t WHERE id = 3", 1, 1);
  EXPECT_EQ(Bound->InUse(), Counted + S->PreparedMemory());
  Held.clear();
  EXPECT_EQ(Bound->InUse(), S->PreparedMemory());
  S->PrepareStatement(InList, 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(C->GetRecordCount(), 1u);
}

// A text column compared with a constant is decided on the record's bytes: it gives the rows
// the evaluator gives (reached through IF), NULL, empty and mixed-case texts included.
TEST_F(SelectTest, TextComparisonsOnTheRecordAgreeWithTheEvaluator) {
  Run("CREATE TABLE x (id INTEGER, s VARCHAR(6), c CHAR(4))");
  for (const char* V :
       {"(1, 'abc', 'ab')", "(2, 'ABC', 'AB  ')", "(3, 'b', NULL)", "(4, NULL, 'b')", "(5, '', '')",
        "(6, 'ab', 'abc')", "(7, 'abcdef', 'z')", "(8, 'Z', 'Z')", "(9, 'ｱb', 'ｱ')"})
    Run(std::string("INSERT INTO x VALUES ") + V);
  for (const char* Column : {"s", "c"})
    for (const char* Op : {"=", "<>", "<", "<=", ">", ">="})
      for (const char* K : {"abc", "b", "AB", "ab ", "zz", "ｱ"}) {
        const std::string Test = std::string(Column) + " " + Op + " '" + K + "'";
        EXPECT_EQ(Select("SELECT id FROM x WHERE " + Test + " ORDER BY id").Rows,
                  Select("SELECT id FROM x WHERE IF(" + Test + ", TRUE, FALSE) ORDER BY id").Rows)
            << Test;
      }
  // LIKE with a plain prefix compares over the prefix's length; the case forms compare without
  // case.
  for (const char* Column : {"s", "c"})
    for (const char* Test :
         {"# LIKE 'ab%'", "# LIKE 'AB%'", "# NOT LIKE 'ab%'", "# LIKE 'abcdef%'", "# LIKE '%'",
          "# LIKE 'b%%'", "UPPER(#) LIKE UPPER('ab%')", "UPPER(#) = UPPER('ab')",
          "LOWER(#) >= LOWER('AB')", "UPPER(#) < 'B'"}) {
      std::string Condition = Test;
      Condition.replace(Condition.find('#'), 1, Column);
      EXPECT_EQ(
          Select("SELECT id FROM x WHERE " + Condition + " ORDER BY id").Rows,
          Select("SELECT id FROM x WHERE IF(" + Condition + ", TRUE, FALSE) ORDER BY id").Rows)
          << Condition;
    }
}

// Every column reaches the result as the source holds it, NULL included, whatever its type and
// however its value is copied.
TEST_F(SelectTest, ColumnsOfEveryTypeReachTheResultUnchanged) {
  Run("CREATE TABLE y (a SMALLINT, b INTEGER, c LARGEINT, d FLOAT, e NUMERIC(8,3), f DATE, "
      "g TIME, h TIMESTAMP, i BOOLEAN, j VARCHAR(10), k WORD)");
  Run("INSERT INTO y VALUES (-3, 70000, 9000000000, 2.5, 12.345, '2024-02-29', '13:45:10', "
      "'2024-02-29 13:45:10', TRUE, 'abc', 65000)");
  Run("INSERT INTO y VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Run("INSERT INTO y VALUES (0, 0, 0, 0, 0, '1999-12-31', '00:00:00', '1999-12-31 00:00:00', "
      "FALSE, 'z', 0)");
  TLocalQueryStatement* S = NewStatement();
  S->PrepareStatement("SELECT * FROM y ORDER BY b DESC", 1, 1);
  TDataCursor* R = nullptr;
  std::string Plan;
  S->ExecuteStatement(R, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(R, nullptr);
  TDataCursor* T = TDataCursor::Create(Folder.get());
  T->SetTableName("y");
  T->Open();
  std::vector<uint8_t> A(R->RecordSize, 0), B(T->RecordSize, 0);
  uint32_t Rows = 0;
  R->SetToBegin();
  while (R->GetNextRecord(A.data()) == 0) {
    // The source row with the same b (b is unique here, NULL once).
    T->SetToBegin();
    bool Found = false;
    bool ANull = false, BNull = false;
    uint8_t AKey[8] = {}, BKey[8] = {};
    R->GetField(2, A.data(), ANull, AKey);
    while (!Found && T->GetNextRecord(B.data()) == 0) {
      T->GetField(2, B.data(), BNull, BKey);
      Found = ANull == BNull && (ANull || std::memcmp(AKey, BKey, 4) == 0);
    }
    ASSERT_TRUE(Found);
    for (uint32_t F = 1; F <= T->FieldCount; ++F) {
      const TFieldDefinition& D = *T->GetFieldDefinition(F);
      std::vector<uint8_t> VA(D.PhysicalSize + 8, 0), VB(D.PhysicalSize + 8, 0);
      R->GetField(F, A.data(), ANull, VA.data());
      T->GetField(F, B.data(), BNull, VB.data());
      EXPECT_EQ(ANull, BNull) << D.Name.Get();
      if (!ANull) EXPECT_EQ(VA, VB) << D.Name.Get();
    }
    ++Rows;
  }
  EXPECT_EQ(Rows, 3u);
  TDataCursor::Destroy(T);
  TQueryStatement::Destroy(S);
}

// Texts reach the result as the store would have stored them, whatever bytes the record holds:
// trailing spaces (kept by CHAR), an empty text, a text that fills its area without an end, a
// set null byte before nothing. Written raw, then compared with the store's own verdict.
TEST_F(SelectTest, CopiedTextsAreStoredAsTheStoreStoresThem) {
  Run("CREATE TABLE x (id INTEGER, v VARCHAR(4), c CHAR(4))");
  TDataCursor* T = TDataCursor::Create(Folder.get());
  T->SetTableName("x");
  T->Open();
  const std::vector<std::string> Texts = {"ab", "ab  ", "    ", "", "abcd", std::string("a\0b", 3)};
  std::vector<uint8_t> Record(T->RecordSize, 0);
  for (int32_t I = 0; I < int32_t(Texts.size()); ++I) {
    T->SetDefaultValues(Record.data());
    T->SetField(1, Record.data(), false, false, &I);
    for (uint32_t F = 2; F <= 3; ++F) {
      const TFieldDefinition& D = *T->GetFieldDefinition(F);
      uint8_t* Area = Record.data() + D.Offset;
      std::memset(Area, 0, D.PhysicalSize + 1u);
      Area[0] = 1;
      std::memcpy(Area + 1, Texts[I].data(),
                  std::min<std::size_t>(Texts[I].size(), D.PhysicalSize));
    }
    T->AppendRecord(Record.data(), false);
  }
  TDataCursor::Destroy(T);
  TLocalQueryStatement* S = NewStatement();
  S->PrepareStatement("SELECT id, v, c FROM x ORDER BY id", 1, 1);
  TDataCursor* R = nullptr;
  std::string Plan;
  S->ExecuteStatement(R, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(R, nullptr);
  T = TDataCursor::Create(Folder.get());
  T->SetTableName("x");
  T->Open();
  std::vector<uint8_t> Row(R->RecordSize, 0), Source(T->RecordSize, 0), Stored(R->RecordSize, 0);
  uint32_t Rows = 0;
  R->SetToBegin();
  T->SetToBegin();
  while (R->GetNextRecord(Row.data()) == 0) {
    ASSERT_EQ(T->GetNextRecord(Source.data()), 0);
    for (uint32_t F = 2; F <= 3; ++F) {
      SCOPED_TRACE(std::to_string(Rows) + "/" + std::to_string(F));
      uint8_t Value[16] = {};
      bool IsNull = false;
      T->GetField(F, Source.data(), IsNull, Value);
      R->SetField(F, Stored.data(), IsNull, false, IsNull ? nullptr : Value);
      const TFieldDefinition& D = *R->GetFieldDefinition(F);
      EXPECT_EQ(
          std::vector<uint8_t>(Row.begin() + D.Offset, Row.begin() + D.Offset + D.PhysicalSize + 1),
          std::vector<uint8_t>(Stored.begin() + D.Offset,
                               Stored.begin() + D.Offset + D.PhysicalSize + 1));
    }
    ++Rows;
  }
  EXPECT_EQ(Rows, Texts.size());
  TDataCursor::Destroy(T);
  TQueryStatement::Destroy(S);
}

TEST_F(SelectTest, OrderByLongTexts) {
  Run("CREATE TABLE w (a VARCHAR(500), b VARCHAR(500), c VARCHAR(500))");
  for (char Ch : {'c', 'a', 'b'}) {
    const std::string V(500, Ch);
    Run("INSERT INTO w VALUES ('" + V + "', '" + V + "', '" + V + "')");
  }
  TResult R = Select("SELECT a, b, c FROM w ORDER BY a, b, c");
  ASSERT_EQ(R.Rows.size(), 3u);
  EXPECT_EQ(R.Rows[0][0], std::string(500, 'a'));
  EXPECT_EQ(R.Rows[2][2], std::string(500, 'c'));
}

TEST_F(SelectTest, LiveAndCannedResults) {
  MakeTable(10);
  TResult R = Select("SELECT * FROM t WHERE k > 2", -1, true);
  EXPECT_TRUE(R.Live);
  EXPECT_NE(R.Plan.find("Result set will be live"), std::string::npos);
  EXPECT_NE(R.Plan.find("Result set will be ordered by the primary index for the table t"),
            std::string::npos);
  EXPECT_EQ(R.Rows, (TRows{{"3", "3", "1", "s0"}, {"7", "3", "9", "s1"}}));
  R = Select("SELECT * FROM t WHERE k > 2", 5, true);
  EXPECT_FALSE(R.Live);
  EXPECT_NE(R.Plan.find("Result set will be canned"), std::string::npos);
  R = Select("SELECT k, v, v * 2 AS w FROM t ORDER BY k", -1, true);
  EXPECT_TRUE(R.Live);
  ASSERT_EQ(R.Names, (std::vector<std::string>{"k", "v", "w"}));
  ASSERT_EQ(R.Rows.size(), 10u);
  for (const auto& Row : R.Rows) EXPECT_EQ(Row[2], std::to_string(2 * std::stoi(Row[1])));
  EXPECT_NE(R.Plan.find("secondary index ik for the table t"), std::string::npos) << R.Plan;
  // A condition on a column the select list leaves out reads it hidden; an expression on one
  // needs a result of its own.
  R = Select("SELECT id FROM t WHERE v = 1", -1, true);
  EXPECT_TRUE(R.Live);
  EXPECT_EQ(R.Names, (std::vector<std::string>{"id"}));
  EXPECT_EQ(R.Rows, (TRows{{"3"}}));
  R = Select("SELECT k, v * 2 AS w FROM t WHERE k = 3", -1, true);
  EXPECT_FALSE(R.Live);
  EXPECT_EQ(R.Rows, (TRows{{"3", "2"}, {"3", "18"}}));
  // The live list numbers k 1; the filter still finds k's own index.
  R = Select("SELECT k FROM t WHERE k = 3", -1, true);
  EXPECT_TRUE(R.Live);
  EXPECT_EQ(R.Rows, (TRows{{"3"}, {"3"}}));
}

TEST_F(SelectTest, PlanSections) {
  MakeTable(3);
  const std::string Plan =
      Select("SELECT id, s FROM t WHERE k = 1 AND s LIKE '%1' ORDER BY s").Plan;
  for (const char* Line :
       {"Tables Involved", "t (t) table opened shared, has 3 rows", "Result set will be canned",
        "Result set will be ordered by the following column(s) using a case-sensitive", "s ASC",
        "WHERE Clause Execution", "is OPTIMIZED, covers",
        "and will be applied\r\nto the t table (t) before any joins", "s LIKE '%1'",
        "is UN-OPTIMIZED and will be applied to each candidate row in the t table (t) as"})
    EXPECT_NE(Plan.find(Line), std::string::npos) << Line << "\n" << Plan;
}

TEST_F(SelectTest, IntoCreatesATableOnce) {
  MakeTable(3);
  Run("SELECT k INTO u FROM t");
  EXPECT_TRUE(FileExists("u.dat"));
  EXPECT_EQ(Select("SELECT * FROM u ORDER BY k").Rows, (TRows{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(ErrorOf([&] { Run("SELECT k INTO u FROM t"); }).first, PELDAN_TABLEEXISTS);
}

class ReadOnlyServerSide : public TSessionServerSide {
 public:
  bool GetDatabaseDirectory(const std::string&, std::string&) override { return false; }
  uint32_t GetDatabaseRights(const std::string&) override { return 1; }
  void CheckDatabaseRight(TSessionFolder&, uint8_t Right) override {
    if (Right != 0) GetEngine().RaiseError(PELDAN_REMOTENOTAUTH, TErrorArgs{});
  }
};

TEST_F(SelectTest, IntoNeedsTheCreateRightOnAServer) {
  MakeTable(2);
  Session.SetServerSide(std::make_unique<ReadOnlyServerSide>());
  EXPECT_EQ(Select("SELECT k FROM t").Rows.size(), 2u);
  EXPECT_EQ(ErrorOf([&] { Run("SELECT k INTO u FROM t"); }).first, PELDAN_REMOTENOTAUTH);
  Session.SetServerSide(nullptr);
  EXPECT_FALSE(FileExists("u.dat"));
}

void CancelAtOnce(void*, uint16_t, bool& Abort) {
  Abort = true;
}

TEST_F(SelectTest, CancelLeavesAPartialResult) {
  MakeTable(10);
  TLocalQueryStatement* S = NewStatement();
  S->SetQueryProgressCallback(nullptr, CancelAtOnce);
  S->PrepareStatement("SELECT id FROM t", 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
  ASSERT_NE(C, nullptr);
  EXPECT_LT(C->GetRecordCount(), 10u);
  EXPECT_NE(Plan.find(">>>>> "), std::string::npos);
  TDataCursor* Ignored = nullptr;
  EXPECT_FALSE(S->Query()->ExecuteQuery(Ignored));
  // Saving copies the rows as the result holds them.
  S->SaveResult(Dir.Path(), "saved", false);
  TQueryStatement::Destroy(S);
  EXPECT_TRUE(FileExists("saved.dat"));
}

TEST_F(SelectTest, AResultGoesWithItsStatement) {
  MakeTable(2);
  TLocalQueryStatement* S = NewStatement();
  S->PrepareStatement("SELECT id FROM t", 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(C, nullptr);
  // Executing again rebuilds the result rather than adding to it.
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  EXPECT_EQ(C->GetRecordCount(), 2u);
  S->SaveResult(Dir.Path(), "copy", false);
  TQueryStatement::Destroy(S);
  EXPECT_EQ(Select("SELECT * FROM copy").Rows, (TRows{{"1"}, {"2"}}));
}

// A prepared statement run again with new parameter values keeps its WHERE filters and changes
// their constants: each run must give the rows of the statement written with the value, also
// when the rows change between runs, when the value is NULL or of another whole-number type,
// and when a plan is asked for.
TEST_F(SelectTest, PreparedStatementsFollowTheirParameters) {
  MakeTable(60);
  const char* Statements[] = {"SELECT id FROM t WHERE k = ?",
                              "SELECT id FROM t WHERE id = ?",
                              "SELECT id FROM t WHERE k = ? AND v > 3",
                              "SELECT id FROM t WHERE k >= ? AND id < 30",
                              "SELECT id FROM t WHERE k = ? OR id = 5 ORDER BY id",
                              "SELECT id FROM t WHERE ? = 2 AND k = 1"};
  int32_t NextId = 1000;
  for (const char* SQL : Statements) {
    SCOPED_TRACE(SQL);
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    const std::optional<int32_t> Values[] = {1, 2, 2, std::nullopt, 3, 40, 1, 7};
    const uint8_t Types[] = {dtInteger,  dtLargeInt, dtLargeInt, dtInteger,
                             dtSmallInt, dtInteger,  dtSmallInt, dtLargeInt};
    std::vector<TFilter*> Installed;
    for (std::size_t I = 0; I < std::size(Values); ++I) {
      const std::optional<int32_t>& Value = Values[I];
      const std::string Text = Value ? std::to_string(*Value) : "NULL";
      SCOPED_TRACE(Text + " type " + std::to_string(Types[I]));
      TFieldDefinition D{};
      D.DataType = Types[I];
      D.PhysicalSize = uint16_t(FixedDataTypeSize(Types[I]));
      uint8_t Param[9] = {Value ? uint8_t(1) : uint8_t(0)};
      if (Value && Types[I] == dtSmallInt) {
        const int16_t V = int16_t(*Value);
        std::memcpy(Param + 1, &V, 2);
      } else if (Value && Types[I] == dtLargeInt) {
        const int64_t V = *Value;
        std::memcpy(Param + 1, &V, 8);
      } else if (Value) {
        std::memcpy(Param + 1, &*Value, 4);
      }
      TDataCursor* C = ExecuteWithParameter(*S, D, Param, sizeof Param, I == 4);
      ASSERT_NE(C, nullptr);
      // The same value type again: the filters stay and only their constants change.
      if (I == 2) {
        EXPECT_EQ(S->Query()->SourceFilters, Installed);
      }
      Installed = S->Query()->SourceFilters;
      const TRows Rows = ResultRows(*C, 1, FieldText);
      std::string Literal = SQL;
      Literal.replace(Literal.find('?'), 1, Text);
      EXPECT_EQ(Rows, Select(Literal).Rows);
      // Rows of the value just asked for, and one it does not select, arrive before the next run.
      const int32_t K = Value ? *Value : 0;
      Run("INSERT INTO t VALUES (" + std::to_string(++NextId) + ", " + std::to_string(K) +
          ", 9, 'n')");
      Run("INSERT INTO t VALUES (" + std::to_string(++NextId) + ", 77, 1, 'n')");
    }
  }
}

// Float values run against an Integer column, alternating with values it holds exactly: a value
// between two whole numbers selects as its nearest whole bounds do, and = never holds.
TEST_F(SelectTest, PreparedStatementsTakeValuesTheColumnCannotHold) {
  MakeTable(20);
  struct TCase {
    const char* SQL;
    double Value;
    const char* Same;
  };
  const TCase Cases[] = {
      {"SELECT id FROM t WHERE k = ? ORDER BY id", 2.5, "SELECT id FROM t WHERE k < 0"},
      {"SELECT id FROM t WHERE k = ? ORDER BY id", 2.0, "SELECT id FROM t WHERE k = 2"},
      {"SELECT id FROM t WHERE k < ? ORDER BY id", 2.5, "SELECT id FROM t WHERE k <= 2"},
      {"SELECT id FROM t WHERE k < ? ORDER BY id", 3.0, "SELECT id FROM t WHERE k < 3"},
      {"SELECT id FROM t WHERE k > ? ORDER BY id", 1.5, "SELECT id FROM t WHERE k >= 2"},
  };
  TLocalQueryStatement* S = nullptr;
  std::string Prepared;
  struct TFree {
    TLocalQueryStatement*& S;
    ~TFree() { TQueryStatement::Destroy(S); }
  } Free{S};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.SQL) + " with " + std::to_string(Case.Value));
    if (Prepared != Case.SQL) {
      TQueryStatement::Destroy(S);
      S = NewStatement();
      S->PrepareStatement(Case.SQL, 1, 1);
      Prepared = Case.SQL;
    }
    TFieldDefinition D{};
    D.DataType = dtFloat;
    D.PhysicalSize = 8;
    uint8_t Param[9] = {1};
    std::memcpy(Param + 1, &Case.Value, 8);
    TDataCursor* C = ExecuteWithParameter(*S, D, Param, sizeof Param);
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(ResultRows(*C, 1, FieldText), Select(std::string(Case.Same) + " ORDER BY id").Rows);
  }
}

// A prepared statement bound again with values of the types it had folds none of its WHERE
// again (leaves of like reach: each stays a filter): a "column op ?" takes the value as it is, a
// condition of literals stays as it was. A
// value of another type, or NULL, folds anew; the rows are those of the statement written with
// the value every time, also with rows added between runs.
TEST_F(SelectTest, PreparedStatementsFoldTheirConditionsOnce) {
  MakeTable(40);
  struct TRun {
    std::optional<int32_t> Value;
    uint8_t Type;
    bool Folds;
  };
  const TRun Runs[] = {{5, dtInteger, true},
                       {17, dtInteger, false},
                       {2, dtInteger, false},
                       {3, dtSmallInt, true},
                       {9, dtInteger, true},
                       {11, dtInteger, false},
                       {std::nullopt, dtInteger, true},
                       {12, dtInteger, true},
                       {1, dtInteger, false}};
  int32_t NextId = 100;
  for (const char* SQL :
       {"SELECT id FROM t WHERE id = ?", "SELECT id FROM t WHERE k < ? AND id < 30"}) {
    SCOPED_TRACE(SQL);
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, 1, 1);
    for (const TRun& R : Runs) {
      const std::string Text = R.Value ? std::to_string(*R.Value) : "NULL";
      SCOPED_TRACE(Text + " type " + std::to_string(R.Type));
      TFieldDefinition D{};
      D.DataType = R.Type;
      D.PhysicalSize = uint16_t(FixedDataTypeSize(R.Type));
      uint8_t Param[5] = {R.Value ? uint8_t(1) : uint8_t(0)};
      if (R.Value && R.Type == dtSmallInt) {
        const int16_t V = int16_t(*R.Value);
        std::memcpy(Param + 1, &V, 2);
      } else if (R.Value) {
        std::memcpy(Param + 1, &*R.Value, 4);
      }
      const uint64_t Before = S->Query()->ConditionFolds;
      TDataCursor* C = ExecuteWithParameter(*S, D, Param, sizeof Param);
      ASSERT_NE(C, nullptr);
      EXPECT_EQ(S->Query()->ConditionFolds > Before, R.Folds);
      std::string Literal = SQL;
      Literal.replace(Literal.find('?'), 1, Text);
      EXPECT_EQ(ResultRows(*C, 1, FieldText), Select(Literal).Rows);
      Run("INSERT INTO t VALUES (" + std::to_string(++NextId) + ", " +
          std::to_string(R.Value.value_or(0) + 1) + ", 9, 'n')");
    }
  }
}

// A WHERE of two conditions an index answers, one narrow and one reaching most of the table
// (k = 7 AND id > 5): the narrow one's index finds its rows and the other is tested on them,
// whichever is written first, canned and live, in a SELECT, a COUNT(*), an UPDATE and a
// prepared statement run again with other values. A bit set for every key of "id > 5" cost the
// whole primary index for fifty rows.
TEST_F(SelectTest, ANarrowConditionKeepsABroadOneToItsRows) {
  constexpr int32_t Rows = 50000;
  Run("CREATE TABLE b (id INTEGER, k INTEGER, v INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX bk ON b (k)");
  AppendWholeNumberRows("b", Rows, [](int32_t Id) {
    return std::vector<std::optional<int32_t>>{Id, Id % 1000, 0};
  });
  // A statement's rows (its first column) and the index pages its table was asked for.
  auto Measure = [&](const std::string& SQL, bool Live) {
    const auto [Rows, Requests] = RowsAndIndexRequests(SQL, Live);
    std::vector<std::string> Ids;
    for (const auto& Row : Rows) Ids.push_back(Row[0]);
    return std::make_pair(Ids, Requests);
  };
  std::vector<std::string> Sevens;
  for (int32_t Id = 7; Id <= Rows; Id += 1000) Sevens.push_back(std::to_string(Id));
  for (const bool Live : {false, true}) {
    SCOPED_TRACE(Live ? "live" : "canned");
    const auto [Alone, Base] = Measure("SELECT id FROM b WHERE k = 7", Live);
    EXPECT_EQ(Alone, Sevens);
    struct TCase {
      std::string SQL;
      std::vector<std::string> Want;
    } Cases[] = {
        {"SELECT id FROM b WHERE id > 5 AND k = 7", Sevens},
        {"SELECT id FROM b WHERE k = 7 AND id > 5", Sevens},
        {"SELECT id FROM b WHERE id > 1006 AND id < 49008 AND k = 7",
         std::vector<std::string>(Sevens.begin() + 1, Sevens.end())},
        {"SELECT id FROM b WHERE id >= 1 AND k = 1000", {}},
        {"SELECT id FROM b WHERE k = 7 AND id > 5 AND v = 0", Sevens},
    };
    for (const TCase& K : Cases) {
      SCOPED_TRACE(K.SQL);
      const auto [Ids, Requests] = Measure(K.SQL, Live);
      EXPECT_EQ(Ids, K.Want);
      // The primary index has a hundred leaves and more: a bit for each key of id's range asked
      // for them all.
      EXPECT_LE(Requests, Base + 24);
    }
  }
  EXPECT_EQ(Select("SELECT COUNT(*) FROM b WHERE id > 5 AND k = 7").Rows, (TRows{{"50"}}));
  Run("UPDATE b SET v = 1 WHERE id > 5000 AND k = 7");
  EXPECT_EQ(Select("SELECT COUNT(*) FROM b WHERE v = 1").Rows, (TRows{{"45"}}));
  // Run again with other values, the statement keeps its first choice and its rows are those
  // of the text with each value.
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM b WHERE k = ? AND id > 5000", 1, 1);
  for (const int32_t Value : {7, 1000, 999, 7}) {
    SCOPED_TRACE(Value);
    TDataCursor* C = ExecuteWithWholeNumbers(*S, {Value});
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(
        ResultRows(*C, 1, FieldText),
        Select("SELECT id FROM b WHERE k = " + std::to_string(Value) + " AND id > 5000").Rows);
  }
}

// A TOP (or a row limit) read in the order of the index its one comparison is on starts at the
// comparison's first key, in a range of that index; under a comparison on another index that
// most rows pass it tests each row it reads. The index pages asked for do not follow how many
// keys the comparison covers, as its bitmap would. A prepared statement's next execution starts
// afresh.
TEST_F(SelectTest, ATopUnderABroadComparisonOfItsOrderStartsAtTheComparisonsEdge) {
  constexpr int32_t Rows = 20000;
  Run("CREATE TABLE r (id INTEGER, k INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX rk ON r (k)");
  AppendWholeNumberRows("r", Rows, [](int32_t Id) {
    return std::vector<std::optional<int32_t>>{Id, (Id * 7919) % 10007};
  });
  struct TCase {
    std::string SQL;
    int32_t MaxRows;
    std::string Whole;  // the same rows without the stop, of which the first are wanted
    std::size_t Count;  // rows wanted
  };
  const TCase Cases[] = {
      {"SELECT id FROM r WHERE id > 15000 TOP 5", -1, "SELECT id FROM r WHERE id > 15000", 5},
      {"SELECT id FROM r WHERE id > 15000", 3, "SELECT id FROM r WHERE id > 15000", 3},
      {"SELECT id, k FROM r WHERE k > 5000 ORDER BY k TOP 4", -1,
       "SELECT id, k FROM r WHERE k > 5000 ORDER BY k", 4},
      {"SELECT id, k FROM r WHERE k BETWEEN 100 AND 9000 ORDER BY k TOP 4", -1,
       "SELECT id, k FROM r WHERE k BETWEEN 100 AND 9000 ORDER BY k", 4},
      {"SELECT id FROM r WHERE id >= 19999 TOP 5", -1, "SELECT id FROM r WHERE id >= 19999", 2},
      {"SELECT id FROM r WHERE id > 20000 TOP 5", -1, "SELECT id FROM r WHERE id > 20000", 0},
      // A comparison on another index that most rows pass: tested on each row read.
      {"SELECT id, k FROM r WHERE k > 10 TOP 5", -1, "SELECT id, k FROM r WHERE k > 10", 5},
      {"SELECT id, k FROM r WHERE k <> 17 ORDER BY id TOP 5", -1,
       "SELECT id, k FROM r WHERE k <> 17 ORDER BY id", 5},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.SQL);
    const auto [Got, Requests] = RowsAndIndexRequests(C.SQL, false, C.MaxRows);
    auto Want = RowsAndIndexRequests(C.Whole).first;
    Want.resize(std::min(Want.size(), Got.size()));
    EXPECT_EQ(Got, Want);
    EXPECT_EQ(Got.size(), C.Count);
    EXPECT_LE(Requests, 24u);
  }
  // Prepared once, run with three values: each run's range is its own.
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM r WHERE id > ? TOP 2", 1, 1);
  for (const int32_t Value : {100, 10, 19999}) {
    TDataCursor* C = ExecuteWithWholeNumbers(*S, {Value});
    ASSERT_NE(C, nullptr);
    std::vector<std::vector<std::string>> Want;
    for (int32_t Id = Value + 1; Id <= std::min(Value + 2, Rows); ++Id)
      Want.push_back({std::to_string(Id)});
    EXPECT_EQ(ResultRows(*C, 1, FieldText), Want) << Value;
  }
}

// Two bounds of one indexed column ANDed ("a date from ... before ...") are one range of its
// index, as BETWEEN is: the rows are those both bounds select, in either order, open or closed,
// empty or reversed, on an ascending, descending or text index with NULLs, canned and live,
// counted, under TOP, changed and prepared; the index pages asked for follow the range, not the
// keys either bound reaches alone.
TEST_F(SelectTest, TwoBoundsOfAnIndexedColumnAreOneRange) {
  constexpr int32_t Rows = 20000;
  Run("CREATE TABLE p (id INTEGER, k INTEGER, d INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX pk ON p (k)");
  Run("CREATE INDEX pd ON p (d DESC)");
  AppendWholeNumberRows("p", Rows, [](int32_t Id) {
    const std::optional<int32_t> K =
        Id % 10 == 0 ? std::nullopt : std::optional<int32_t>((Id * 7919) % 10007);
    const std::optional<int32_t> D = Id % 7 == 0 ? std::nullopt : std::optional<int32_t>(Id % 500);
    return std::vector<std::optional<int32_t>>{Id, K, D};
  });
  Run("CREATE TABLE q (id INTEGER, s VARCHAR(8), PRIMARY KEY (id))");
  Run("CREATE INDEX qs ON q (s)");
  const char* const Texts[] = {"NULL", "'a'", "'b'", "'ba'", "'c'", "'cz'", "'d'", "''"};
  for (int I = 1; I <= 80; ++I)
    Run("INSERT INTO q VALUES (" + std::to_string(I) + ", " + Texts[I % 8] + ")");
  // The ids a statement selects, in order.
  auto Ids = [&](const std::string& SQL, bool Live = false) {
    std::vector<int> Got;
    for (const auto& Row : RowsAndIndexRequests(SQL, Live).first) Got.push_back(std::stoi(Row[0]));
    std::sort(Got.begin(), Got.end());
    return Got;
  };
  struct TCase {
    const char* Table;
    std::string Low, High;  // the two bounds, as written
  };
  const TCase Cases[] = {
      {"p", "k >= 100", "k < 200"},  {"p", "k < 200", "k >= 100"},  {"p", "k > 100", "k <= 200"},
      {"p", "k > 5000", "k < 5001"}, {"p", "k >= 300", "k <= 300"}, {"p", "k > 900", "k < 100"},
      {"p", "k >= 0", "k < 10007"},  {"p", "d >= 10", "d < 20"},    {"p", "d < 20", "d > 10"},
      {"p", "d >= 499", "d <= 499"}, {"p", "d > 20", "d < 10"},     {"p", "id > 100", "id <= 150"},
      {"q", "s >= 'b'", "s < 'd'"},  {"q", "s > 'a'", "s <= 'cz'"}, {"q", "s < 'c'", "s >= ''"},
      {"q", "s >= 'c'", "s < 'c'"},
  };
  for (const TCase& C : Cases) {
    const std::string From = std::string("SELECT id FROM ") + C.Table + " WHERE ";
    const std::string SQL = From + C.Low + " AND " + C.High;
    SCOPED_TRACE(SQL);
    // Each bound alone is a condition of its own, already known to select its rows.
    const std::vector<int> A = Ids(From + C.Low), B = Ids(From + C.High);
    std::vector<int> Want;
    std::set_intersection(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(Want));
    EXPECT_EQ(Ids(SQL), Want);
    EXPECT_EQ(Ids(SQL, true), Want);
    EXPECT_EQ(Select(std::string("SELECT COUNT(*) FROM ") + C.Table + " WHERE " + C.Low + " AND " +
                     C.High)
                  .Rows,
              (TRows{{std::to_string(Want.size())}}));
    // With a condition on another column after it, and with that condition between the bounds.
    const std::string Odd = std::string(C.Table) == "p" ? "d <> 7" : "id <> 7";
    std::vector<int> WantOdd;
    for (int Id : Want)
      if (std::string(C.Table) == "p" ? Id % 500 != 7 || Id % 7 == 0 : Id != 7)
        WantOdd.push_back(Id);
    EXPECT_EQ(Ids(SQL + " AND " + Odd), WantOdd);
    EXPECT_EQ(Ids(From + C.Low + " AND " + Odd + " AND " + C.High), WantOdd);
  }
  // The index pages and records read are about BETWEEN's over the same keys; each bound alone
  // reaches half the index or more.
  const std::string Between = "SELECT id FROM p WHERE k BETWEEN 100 AND 199";
  const uint64_t Pages = RowsAndIndexRequests(Between).second;
  const uint64_t Reads = Select(Between).Reads;
  for (const char* SQL : {"SELECT id FROM p WHERE k >= 100 AND k < 200",
                          "SELECT id FROM p WHERE k < 200 AND k > 99"}) {
    SCOPED_TRACE(SQL);
    EXPECT_LE(RowsAndIndexRequests(SQL).second, Pages + 2);
    EXPECT_LE(Select(SQL).Reads, Reads);
  }
  EXPECT_LE(RowsAndIndexRequests("SELECT id FROM p WHERE d < 20 AND d >= 10").second, Pages + 4);
  // The first rows in the index's order start at the range's edge.
  const auto Top =
      RowsAndIndexRequests("SELECT id, k FROM p WHERE k > 5000 AND k <= 9000 ORDER BY k TOP 3");
  auto Whole =
      RowsAndIndexRequests("SELECT id, k FROM p WHERE k > 5000 AND k <= 9000 ORDER BY k").first;
  Whole.resize(3);
  EXPECT_EQ(Top.first, Whole);
  EXPECT_LE(Top.second, 24u);
  // Prepared once, run with bounds that select rows, none, and the other way round.
  TLocalQueryStatement* S = NewStatement();
  TFreeStatement Free{S};
  S->PrepareStatement("SELECT id FROM p WHERE k >= ? AND k < ?", 1, 1);
  for (const auto& [Low, High] : {std::pair{100, 200}, {5000, 4000}, {0, 50}, {100, 200}}) {
    SCOPED_TRACE(std::to_string(Low) + ".." + std::to_string(High));
    TDataCursor* C = ExecuteWithWholeNumbers(*S, {Low, High});
    ASSERT_NE(C, nullptr);
    std::vector<int> Got;
    for (const auto& Row : ResultRows(*C, 1, FieldText)) Got.push_back(std::stoi(Row[0]));
    std::sort(Got.begin(), Got.end());
    EXPECT_EQ(Got, Ids("SELECT id FROM p WHERE k >= " + std::to_string(Low) + " AND k < " +
                       std::to_string(High)));
  }
  // A change reads the same rows.
  const std::vector<int> Gone = Ids("SELECT id FROM p WHERE d >= 30 AND d < 32");
  Run("DELETE FROM p WHERE d >= 30 AND d < 32");
  EXPECT_TRUE(Ids("SELECT id FROM p WHERE d = 30 OR d = 31").empty());
  EXPECT_EQ(Select("SELECT COUNT(*) FROM p").Rows,
            (TRows{{std::to_string(Rows - int(Gone.size()))}}));
}

// A private result stores its rows without hashes; its saved copy is a table like any other,
// every record hashed.
TEST_F(SelectTest, ASavedResultIsHashedThoughTheResultIsNot) {
  MakeTable(5);
  TLocalQueryStatement* S = NewStatement();
  S->PrepareStatement("SELECT id FROM t ORDER BY id DESC", 1, 1);
  TDataCursor* C = nullptr;
  std::string Plan;
  S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  ASSERT_NE(C, nullptr);
  std::vector<uint8_t> Record(C->RecordSize, 0);
  std::vector<int32_t> Read;
  C->SetToBegin();
  while (C->GetNextRecord(Record.data()) == PELDAN_NONE) {
    int32_t V = 0;
    bool Null = false;
    C->GetField(1, Record.data(), Null, &V);
    Read.push_back(V);
  }
  EXPECT_EQ(Read, (std::vector<int32_t>{5, 4, 3, 2, 1}));
  // No other process opens it: nothing of it goes to the disk.
  ASSERT_NE(C->Table, nullptr);
  EXPECT_TRUE(C->Table->DataFile().InMemory());
  EXPECT_FALSE(std::filesystem::exists(C->Directory->Path() + C->TableName +
                                       GetEngine().TableDataTempExtension));
  S->SaveResult(Dir.Path(), "copy", false);
  TQueryStatement::Destroy(S);

  TDataCursor* Copy = TDataCursor::Create(Folder.get());
  Copy->SetTableName("copy");
  Copy->Open();
  static constexpr uint8_t NoHash[16] = {};
  Record.assign(Copy->RecordSize, 0);
  uint32_t Rows = 0;
  Copy->SetToBegin();
  while (Copy->GetNextRecord(Record.data()) == PELDAN_NONE) {
    ++Rows;
    EXPECT_NE(std::memcmp(Record.data() + 9, NoHash, 16), 0);
    const auto Hash = Copy->ComputeRecordHash(Record.data());
    EXPECT_EQ(std::memcmp(Record.data() + 9, Hash.data(), 16), 0);
  }
  EXPECT_EQ(Rows, 5u);
  TDataCursor::Destroy(Copy);
}

}  // namespace
}  // namespace peldan

namespace peldan {
namespace {

// Record IDs a filter lets through, and the records the filter read to decide.
std::pair<std::vector<uint32_t>, uint64_t> FilteredIDs(TDataCursor& C, const std::string& Text,
                                                       bool Optimise) {
  const uint64_t ReadsBefore = C.FilterRecordReads;
  TFilter* F = C.AddFilter(Text, nullptr, nullptr, nullptr, false, false, Optimise, false, false);
  C.ActivateFilter(F);
  std::vector<uint32_t> IDs;
  std::vector<uint8_t> Record(C.RecordSize + 8, 0);
  C.SetToBegin();
  while (C.GetNextRecord(Record.data()) == 0)
    IDs.push_back(TDataCursor::GetRecordID(Record.data()));
  const uint64_t Reads = C.FilterRecordReads - ReadsBefore;
  C.DropFilter(F);
  std::sort(IDs.begin(), IDs.end());
  return {IDs, Reads};
}

// A range that holds nothing leaves its cursor without a current leaf; a filter scanned over the
// whole table then reads records the open did not bring in, and the read-ahead they ask for must
// not take the missing leaf for a damaged index.
TEST_F(SelectTest, AScanBesideAnEmptyRangeReadsPastWhatTheOpenRead) {
  Run("CREATE TABLE t (id INTEGER, w INTEGER, s VARCHAR(5), PRIMARY KEY (id))");
  Run("CREATE INDEX iw ON t (w)");
  Run("START TRANSACTION");
  for (int I = 1; I <= 400; ++I)
    Run("INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(I % 3) + ", 'b" +
        std::to_string(I % 10) + "')");
  Run("COMMIT");
  for (const bool Live : {true, false}) {
    const TResult R = Select("SELECT * FROM t WHERE (w = 4) AND (s LIKE 'b_')", -1, Live);
    EXPECT_TRUE(R.Rows.empty());
  }
}

TEST_F(SelectTest, TextSearchByIndexSelectsWhatTheScanSelects) {
  Run("CREATE TABLE f (id INTEGER, s VARCHAR(80), m MEMO, TEXT INDEX (s, m) STOP WORDS 'the of')");
  const std::string Long(61, 'q');
  const char* Texts[][2] = {
      {"'abc def'", "'the quick fox'"},
      {"'abd ABC'", "NULL"},
      {"NULL", "'abcdef of the'"},
      {"'表計算 ソフト'", "'フォックス abc'"},
      {"'"
       "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"
       "'",
       "''"},
      {"'the'", "'def'"},
  };
  int Id = 0;
  for (const auto& T : Texts)
    Run("INSERT INTO f VALUES (" + std::to_string(++Id) + ", " + T[0] + ", " + T[1] + ")");
  TDataCursor* C = TDataCursor::Create(Folder.get());
  TFreeCursor Free{C};
  C->SetTableName("f");
  C->Open();
  for (const std::string& Search : std::vector<std::string>{
           "abc", "ABC def", "ab*", "abc*", "the", "the of", "", "表計算", "フォックス", "nothing",
           Long, Long.substr(0, 40) + "*", "quick fox", "def"}) {
    for (const char* Field : {"s", "m"}) {
      // Filters take the table's own code page, as the statements do.
      const std::string Text = Utf8ToCp932("TEXTSEARCH('" + Search + "' IN " + Field + ")");
      SCOPED_TRACE(Text);
      const auto [ByIndex, IndexReads] = FilteredIDs(*C, Text, true);
      const auto [ByScan, ScanReads] = FilteredIDs(*C, Text, false);
      EXPECT_EQ(ByIndex, ByScan);
      EXPECT_EQ(IndexReads, 0u);
    }
  }
}

}  // namespace
}  // namespace peldan

#include <functional>
#include <random>

namespace peldan {
namespace {

// One random single-table condition, as SQL text and, when it names only columns without
// NULLs, as a predicate over (id, w, s) to check the engine against.
struct TRandomCondition {
  std::string Text;
  std::function<bool(int, int, const std::string&)> Holds;
  bool Nullable = false;
};

class RandomQueries {
 public:
  explicit RandomQueries(uint32_t Seed) : FRandom(Seed) {}
  int Number(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(FRandom); }

  TRandomCondition Atom() {
    static const char* Columns[] = {"id", "w", "g", "v", "s"};
    const std::string C = Columns[Number(0, 4)];
    TRandomCondition R;
    R.Nullable = C == "g" || C == "v";
    if (C == "s") {
      const char* Patterns[] = {"a%", "%1", "b_", "c%"};
      const std::string P = Patterns[Number(0, 3)];
      R.Text = "s LIKE '" + P + "'";
      R.Holds = [P](int, int, const std::string& S) {
        if (P == "a%" || P == "c%") return S[0] == P[0];
        if (P == "%1") return S.back() == '1';
        return S.size() == 2 && S[0] == 'b';
      };
      return R;
    }
    const bool Id = C == "id";
    auto Value = [Id](int I, int W) { return Id ? I : W; };
    const int A = Number(0, 40), B = Number(0, 40);
    switch (Number(0, 7)) {
      case 0:
        R.Text = C + " BETWEEN " + std::to_string(std::min(A, B)) + " AND " +
                 std::to_string(std::max(A, B));
        R.Holds = [=](int I, int W, const std::string&) {
          return Value(I, W) >= std::min(A, B) && Value(I, W) <= std::max(A, B);
        };
        return R;
      case 1:
        R.Text = C + " IN (" + std::to_string(A) + ", " + std::to_string(B) + ", 3)";
        R.Holds = [=](int I, int W, const std::string&) {
          const int X = Value(I, W);
          return X == A || X == B || X == 3;
        };
        return R;
      default: {
        static const char* Ops[] = {"=", "<>", "<", "<=", ">", ">="};
        const int Op = Number(0, 5);
        R.Text = C + " " + Ops[Op] + " " + std::to_string(A);
        R.Holds = [=](int I, int W, const std::string&) {
          const int X = Value(I, W);
          switch (Op) {
            case 0:
              return X == A;
            case 1:
              return X != A;
            case 2:
              return X < A;
            case 3:
              return X <= A;
            case 4:
              return X > A;
            default:
              return X >= A;
          }
        };
        return R;
      }
    }
  }

  TRandomCondition Condition(int Depth) {
    if (Depth == 0 || Number(0, 2) == 0) return Atom();
    TRandomCondition L = Condition(Depth - 1);
    TRandomCondition R;
    switch (Number(0, 2)) {
      case 0: {
        TRandomCondition Rt = Condition(Depth - 1);
        R.Text = "(" + L.Text + ") AND (" + Rt.Text + ")";
        R.Holds = [L, Rt](int I, int W, const std::string& S) {
          return L.Holds(I, W, S) && Rt.Holds(I, W, S);
        };
        R.Nullable = L.Nullable || Rt.Nullable;
        return R;
      }
      case 1: {
        TRandomCondition Rt = Condition(Depth - 1);
        R.Text = "(" + L.Text + ") OR (" + Rt.Text + ")";
        R.Holds = [L, Rt](int I, int W, const std::string& S) {
          return L.Holds(I, W, S) || Rt.Holds(I, W, S);
        };
        R.Nullable = L.Nullable || Rt.Nullable;
        return R;
      }
      default:
        R.Text = "NOT (" + L.Text + ")";
        R.Holds = [L](int I, int W, const std::string& S) { return !L.Holds(I, W, S); };
        R.Nullable = L.Nullable;
        return R;
    }
  }

 private:
  std::mt19937 FRandom;
};

TEST_F(SelectTest, RandomQueriesAgreeAcrossPathsAndWithAReference) {
  const char* Given = std::getenv("TESSARY_SELECT_SEED");
  const uint32_t Seed = Given ? uint32_t(std::strtoul(Given, nullptr, 10)) : std::random_device{}();
  std::printf("random query seed %u (TESSARY_SELECT_SEED)\n", Seed);
  SCOPED_TRACE("seed " + std::to_string(Seed));
  RandomQueries Q(Seed);
  Run("CREATE TABLE t (id INTEGER, w INTEGER, g INTEGER, v INTEGER, s VARCHAR(5), "
      "PRIMARY KEY (id))");
  Run("CREATE INDEX ig ON t (g)");
  Run("CREATE INDEX iw ON t (w)");
  struct TRow {
    int Id, W;
    std::string S;
  };
  std::vector<TRow> Rows;
  for (int I = 1; I <= 40; ++I) {
    const int W = Q.Number(0, 40);
    const std::string S = std::string(1, "abc"[Q.Number(0, 2)]) + std::to_string(Q.Number(0, 3));
    auto Nullable = [&] {
      return Q.Number(0, 4) == 0 ? std::string("NULL") : std::to_string(Q.Number(0, 40));
    };
    Run("INSERT INTO t VALUES (" + std::to_string(I) + ", " + std::to_string(W) + ", " +
        Nullable() + ", " + Nullable() + ", '" + S + "')");
    Rows.push_back({I, W, S});
  }
  for (int N = 0; N < 60; ++N) {
    const TRandomCondition C = Q.Condition(2);
    SCOPED_TRACE(C.Text);
    const std::string Where = " FROM t WHERE " + C.Text;
    // Filters; the whole condition in the remainder; live.
    const TRows Canned = Select("SELECT id, w, g, v, s" + Where + " ORDER BY id").Rows;
    const TRows Remainder =
        Select("SELECT id, w, g, v, s FROM t WHERE IF(" + C.Text + ", TRUE, FALSE) ORDER BY id")
            .Rows;
    EXPECT_EQ(Canned, Remainder);
    TResult Live = Select("SELECT *" + Where, -1, true);
    EXPECT_TRUE(Live.Live);
    EXPECT_EQ(Live.Rows, Canned);
    const int Top = Q.Number(0, 5);
    const TRows First =
        Select("SELECT id, w, g, v, s" + Where + " ORDER BY id TOP " + std::to_string(Top)).Rows;
    EXPECT_EQ(First,
              TRows(Canned.begin(), Canned.begin() + std::min<std::size_t>(Top, Canned.size())));
    std::set<std::string> DistinctS;
    for (const auto& R : Canned) DistinctS.insert(R[4]);
    TRows Distinct;
    for (const auto& S : DistinctS) Distinct.push_back({S});
    EXPECT_EQ(Select("SELECT DISTINCT s" + Where + " ORDER BY s").Rows, Distinct);
    if (C.Nullable) continue;
    TRows Expected;
    for (const TRow& R : Rows)
      if (C.Holds(R.Id, R.W, R.S)) Expected.push_back({std::to_string(R.Id), std::to_string(R.W)});
    EXPECT_EQ(Select("SELECT id, w" + Where + " ORDER BY id").Rows, Expected);
  }
}

}  // namespace
}  // namespace peldan
