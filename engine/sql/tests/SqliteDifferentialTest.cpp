// Random SELECTs over random tables, each run on the same rows without indexes, with a primary
// key and with secondary indexes, canned and live, and compared with SQLite row for row.
//
// Only what both dialects mean alike is asked, and where they differ the SQLite text says what
// ours means: our conditions are two-valued (a comparison with NULL is settled at once, NULL
// meets NULL in = and in joins and IN (SELECT), the ordering comparisons of texts read a NULL
// as the empty text), so each condition is written for SQLite with that outcome spelled out;
// LIKE compares case (SQLite is told to as well). A NULL literal is settled by the NULL rules
// when it stands left of a column or right of a number; right of a text the text is compared
// with the empty text. A DECIMAL column (a REAL in SQLite) meets the decimal literals as the
// exact decimals they are written as, and a FLOAT column (a REAL too) by the FLOAT's value: the
// values are chosen so that SQLite's doubles order them alike (equal where the double holds the
// decimal exactly, apart from the fifth place on). Left out by construction: TOP without an
// ORDER BY that fixes the rows, ORDER BY that does not fix their order (such results are
// compared as sets), AVG and STDDEV (our AVG keeps the integer type), LIST, expressions and
// DECIMAL and FLOAT columns in the select list, outer joins, set
// operations, NOCASE ordering and comparisons of LOWER() with < or >, and aggregates over texts
// in HAVING. Every tenth table set holds a few thousand rows, with wider whole numbers, few NULLs
// and joins on whole numbers only, so that a join's result stays small, and no correlated
// sub-queries.
//
// TESSARY_SQL_DIFF_QUERIES sets the number of queries (300 by default), TESSARY_SQL_DIFF_SEED
// the seed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/DataQuery.h"
#include "engine/sql/tests/ResultText.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

using sqltest::TFreeStatement;
using sqltest::TTextRows;

// A statement in both dialects. In Ours, "{a}" and "{b}" stand for the variant's tables.
struct TPair {
  std::string Ours;
  std::string Theirs;
};

struct TColumn {
  const char* Name;
  bool Text;
  bool Decimal = false;
  bool Float = false;
};

const std::vector<TColumn> ColumnsA = {{"id", false}, {"x", false},       {"y", false},
                                       {"s", true},   {"d", false, true}, {"f", false, false, true}};
const std::vector<TColumn> ColumnsB = {{"id", false}, {"x", false},       {"z", false},
                                       {"s", true},   {"d", false, true}, {"f", false, false, true}};
// Stored in a DECIMAL(10,2); the literals add values between and beyond them, past the two
// places too, halves among them.
const char* const Decimals[] = {"0.01", "0.10", "99.99", "-0.01", "1.50", "0", "2"};
const char* const DecimalLiterals[] = {"0.01", "0.1",     "99.99",    "-0.01",   "1.5",
                                       "0",    "2",       "0.015",    "-1",      "1.4999",
                                       "0.00004", "-0.00005", "1.49995", "0.03125"};
// Stored in a FLOAT: values a DECIMAL(10,2) holds exactly as a double holds them, and values
// that differ from those in the fifth place, where a rounding comparison would find them equal.
const char* const Floats[] = {"0.5",     "2",       "0",       "-0.25",   "1.5",
                              "0.50004", "0.00004", "1.49995", "0.01005", "-0.00005"};
const char* const Texts[] = {"a", "A", "b", "B", "ab", "Ab", "aB", "ba", "_a", "c"};
const char* const Operators[] = {"=", "<>", "<", ">", "<=", ">="};

std::string Quoted(const std::string& S) {
  return "'" + S + "'";
}

class TGenerator {
 public:
  explicit TGenerator(uint32_t Seed) : R(Seed) {}

  int Pick(int N) { return std::uniform_int_distribution<int>(0, N - 1)(R); }
  bool Chance(int Percent) { return Pick(100) < Percent; }
  template <class T>
  const T& Of(const std::vector<T>& V) {
    return V[static_cast<std::size_t>(Pick(static_cast<int>(V.size())))];
  }

  std::string IntValue() { return std::to_string(Pick(8) - 1); }
  std::string TextValue() { return Quoted(Texts[Pick(std::size(Texts))]); }
  std::string DecimalValue() { return DecimalLiterals[Pick(std::size(DecimalLiterals))]; }
  std::string Value(const TColumn& C) {
    return C.Text ? TextValue() : C.Decimal || C.Float ? DecimalValue() : IntValue();
  }
  // A stored value; WholeRange: how many whole numbers a column spreads over.
  std::string CellValue(const TColumn& C, int WholeRange = 6) {
    if (Chance(WholeRange > 6 ? 1 : 15)) return "NULL";
    if (C.Decimal) return Decimals[Pick(std::size(Decimals))];
    if (C.Float) return Floats[Pick(std::size(Floats))];
    return C.Text ? TextValue() : std::to_string(Pick(WholeRange));
  }

  // A NULL literal on either side of a column, and what it means in our dialect.
  static TPair NullComparison(const std::string& Col, const std::string& Op, bool Text,
                              bool NullLeft) {
    const std::string Ours = NullLeft ? "NULL " + Op + " " + Col : Col + " " + Op + " NULL";
    if (Op == "=") return {Ours, Col + " IS NULL"};
    if (Op == "<>") return {Ours, Col + " IS NOT NULL"};
    if (NullLeft || !Text) {
      // The NULL rules: one side NULL meets no ordering, both NULL meet <= and >=.
      if (Op == "<" || Op == ">") return {Ours, "0"};
      return {Ours, Col + " IS NULL"};
    }
    // A text left of the NULL literal is compared with the empty text.
    return {Ours, "COALESCE(" + Col + ", '') " + Op + " ''"};
  }

  // One comparison or test on one column of the table under Alias.
  TPair Atom(const std::string& Alias, const std::vector<TColumn>& Columns) {
    if (Chance(3)) {
      const std::string C = Chance(50) ? "1 = 0" : "1 = 1";
      return {C, C};
    }
    const TColumn& C = Of(Columns);
    const std::string Col = Alias + "." + C.Name;
    const std::string Op = Operators[Pick(6)];
    if (Chance(6)) return NullComparison(Col, Op, C.Text, Chance(50));
    switch (Pick(C.Text ? 6 : 4)) {
      case 0: {
        const std::string V = Value(C);
        return {Col + " " + Op + " " + V, Compare(Col, Op, V, C.Text)};
      }
      case 1: {
        const std::string Low = Value(C);
        const std::string High = Value(C);
        const std::string Theirs = C.Text
                                       ? "COALESCE(" + Col + ", '') BETWEEN " + Low + " AND " + High
                                       : "(" + Col + " BETWEEN " + Low + " AND " + High + ") IS 1";
        return {Col + " BETWEEN " + Low + " AND " + High, Theirs};
      }
      case 2: {
        std::string List;
        for (int I = 0, N = 1 + Pick(3); I < N; ++I) List += (I ? ", " : "") + Value(C);
        return {Col + " IN (" + List + ")", "(" + Col + " IN (" + List + ")) IS 1"};
      }
      case 3: {
        if (C.Text) break;
        // Another whole-number column of the same table, or the FLOAT for the DECIMAL and the
        // other way round: NULL meets NULL.
        const TColumn* Other = &C;
        if (C.Decimal || C.Float) {
          while (Other->Decimal == C.Decimal || !(Other->Decimal || Other->Float))
            Other = &Of(Columns);
        } else {
          while (Other->Text || Other->Decimal || Other->Float || Other == &C)
            Other = &Of(Columns);
        }
        const std::string Col2 = Alias + "." + Other->Name;
        const bool Equalish = Op == "=" || Op == ">=" || Op == "<=";
        const std::string Theirs = "CASE WHEN " + Col + " IS NULL AND " + Col2 + " IS NULL THEN " +
                                   (Equalish ? "1" : "0") + " WHEN " + Col + " IS NULL OR " + Col2 +
                                   " IS NULL THEN " + (Op == "<>" ? "1" : "0") + " ELSE (" + Col +
                                   " " + Op + " " + Col2 + ") END";
        return {Col + " " + Op + " " + Col2, Theirs};
      }
      case 4: {
        static const char* const Patterns[] = {"a%", "%b", "_a", "%A%", "ab", "%", "b_"};
        const std::string P = Quoted(Patterns[Pick(std::size(Patterns))]);
        return {Col + " LIKE " + P, "(" + Col + " LIKE " + P + ") IS 1"};
      }
      case 5: {
        const bool Upper = Chance(50);
        const std::string F = Upper ? "UPPER" : "LOWER";
        const std::string V = Quoted(Upper ? "AB" : "ab");
        const std::string Eq = Chance(50) ? "=" : "<>";
        return {F + "(" + Col + ") " + Eq + " " + V, Compare(F + "(" + Col + ")", Eq, V, true)};
      }
    }
    const std::string V = Value(C);
    return {Col + " " + Op + " " + V, Compare(Col, Op, V, C.Text)};
  }

  // Our outcome of "Col Op V" with V not NULL.
  static std::string Compare(const std::string& Col, const std::string& Op, const std::string& V,
                             bool Text) {
    if (Op == "=") return "(" + Col + " = " + V + ") IS 1";
    if (Op == "<>") return "(" + Col + " <> " + V + ") IS NOT 0";
    if (Text) return "COALESCE(" + Col + ", '') " + Op + " " + V;
    return "(" + Col + " " + Op + " " + V + ") IS 1";
  }

  // IN or NOT IN over b, perhaps correlated with the outer row of a (Alias) or, in a join, of
  // b (Third names its third column).
  TPair SubQuery(const std::string& Alias, const char* Third = "y") {
    const bool Text = Chance(30);
    const std::string Outer =
        Alias + (Text ? ".s" : (Chance(50) ? ".x" : "." + std::string(Third)));
    const std::string Own = std::string("q.") + (Text ? "s" : (Chance(50) ? "x" : "z"));
    std::vector<TPair> Parts;
    if (Chance(60)) Parts.push_back(Condition("q", ColumnsB, 1));
    // Correlated only on small tables: each outer row filters the sub-query's rows anew.
    if (!Large && Chance(25)) {
      const std::string O = Alias + (Chance(50) ? "." + std::string(Third) : ".id");
      Parts.push_back({"q.z = " + O, "q.z IS " + O});
    }
    TPair Where;
    for (const TPair& P : Parts) {
      Where.Ours += (Where.Ours.empty() ? " WHERE " : " AND ") + P.Ours;
      Where.Theirs += " AND (" + P.Theirs + ")";
    }
    const bool Not = Chance(35);
    return {
        Outer + (Not ? " NOT IN" : " IN") + " (SELECT " + Own + " FROM {b} q" + Where.Ours + ")",
        std::string(Not ? "NOT " : "") + "EXISTS (SELECT 1 FROM b q WHERE " + Own + " IS " + Outer +
            Where.Theirs + ")"};
  }

  TPair Condition(const std::string& Alias, const std::vector<TColumn>& Columns, int Depth,
                  bool SubQueries = false, const std::string& Alias2 = {},
                  const std::vector<TColumn>* Columns2 = nullptr) {
    if (Depth == 0 || Chance(35)) {
      if (SubQueries && Chance(20))
        return Columns2 && Chance(40) ? SubQuery(Alias2, "z") : SubQuery(Alias);
      if (Columns2 && Chance(50)) return Atom(Alias2, *Columns2);
      return Atom(Alias, Columns);
    }
    const int Kind = Pick(5);
    if (Kind == 0) {
      const TPair P = Condition(Alias, Columns, Depth - 1, SubQueries, Alias2, Columns2);
      return {"NOT (" + P.Ours + ")", "NOT (" + P.Theirs + ")"};
    }
    const TPair L = Condition(Alias, Columns, Depth - 1, SubQueries, Alias2, Columns2);
    const TPair Rt = Condition(Alias, Columns, Depth - 1, SubQueries, Alias2, Columns2);
    const std::string Op = Kind <= 2 ? " AND " : " OR ";
    return {"(" + L.Ours + Op + Rt.Ours + ")", "(" + L.Theirs + Op + Rt.Theirs + ")"};
  }

  // The ORDER BY of all N columns and perhaps a TOP, or nothing; Ordered tells which.
  TPair OrderBy(int N, bool& Ordered) {
    Ordered = Chance(40);
    if (!Ordered) return {};
    TPair O{" ORDER BY ", " ORDER BY "};
    for (int I = 1; I <= N; ++I) {
      const std::string Item = std::to_string(I) + (Chance(30) ? " DESC" : "");
      O.Ours += (I > 1 ? ", " : "") + Item;
      O.Theirs += (I > 1 ? ", " : "") + Item;
    }
    if (Chance(60)) {
      const std::string Top = std::to_string(Pick(5));
      O.Ours += " TOP " + Top;
      O.Theirs += " LIMIT " + Top;
    }
    return O;
  }

  // A random statement; Ordered when its ORDER BY fixes the order of the rows.
  TPair Query(bool& Ordered) {
    Ordered = false;
    switch (Pick(4)) {
      case 0:
      case 1: {
        // Plain rows of a, DISTINCT or not.
        std::vector<std::string> Cols;
        for (const TColumn& C : ColumnsA)
          if (!C.Decimal && !C.Float && Chance(50)) Cols.push_back(std::string("p.") + C.Name);
        if (Cols.empty()) Cols.push_back("p.s");
        std::shuffle(Cols.begin(), Cols.end(), R);
        std::string List;
        for (const auto& C : Cols) List += (List.empty() ? "" : ", ") + C;
        const std::string Distinct = Chance(35) ? "DISTINCT " : "";
        const TPair W = Condition("p", ColumnsA, 3, true);
        const TPair O = OrderBy(static_cast<int>(Cols.size()), Ordered);
        return {"SELECT " + Distinct + List + " FROM {a} p WHERE " + W.Ours + O.Ours,
                "SELECT " + Distinct + List + " FROM a p WHERE " + W.Theirs + O.Theirs};
      }
      case 2: {
        // Groups of a, or one row of aggregates.
        const bool GroupBy = Chance(75);
        const std::string G = std::string("p.") + (Chance(40) ? "s" : Chance(50) ? "x" : "y");
        struct TAggregate {
          std::string Text;
          bool Whole;
        };
        std::vector<TAggregate> All = {
            {"COUNT(*)", true}, {"COUNT(p.s)", true}, {"SUM(p.x)", true}, {"MIN(p.y)", true},
            {"MAX(p.x)", true}, {"MIN(p.s)", false},  {"MAX(p.s)", false}};
        std::vector<TAggregate> Chosen;
        for (const auto& A : All)
          if (Chance(40)) Chosen.push_back(A);
        if (Chosen.empty()) Chosen.push_back(All[0]);
        std::string List = GroupBy ? G : "";
        for (const auto& A : Chosen) List += (List.empty() ? "" : ", ") + A.Text;
        const TPair W = Condition("p", ColumnsA, 2, Chance(30));
        TPair Q{"SELECT " + List + " FROM {a} p WHERE " + W.Ours,
                "SELECT " + List + " FROM a p WHERE " + W.Theirs};
        if (GroupBy) {
          Q.Ours += " GROUP BY " + G;
          Q.Theirs += " GROUP BY " + G;
          std::vector<TAggregate> Whole;
          for (const auto& A : Chosen)
            if (A.Whole) Whole.push_back(A);
          if (!Whole.empty() && Chance(50)) {
            const std::string A = Of(Whole).Text;
            const std::string Op = Operators[Pick(6)];
            const std::string V = std::to_string(Pick(4));
            Q.Ours += " HAVING " + A + " " + Op + " " + V;
            Q.Theirs += " HAVING " + Compare(A, Op, V, false);
          }
        }
        return Q;
      }
      default: {
        // An inner join of a and b on a key, NULL meeting NULL.
        // Whole numbers first: a large table set joins on those alone.
        static const char* const Keys[][2] = {{"p.x", "r.x"},
                                              {"p.id", "r.id"},
                                              {"p.y", "r.z"},
                                              {"p.s", "r.s"},
                                              {"p.d", "r.d"},
                                              {"p.d", "r.f"},
                                              {"p.f", "r.d"},
                                              {"UPPER(p.s)", "UPPER(r.s)"},
                                              {"LOWER(p.s)", "LOWER(r.s)"}};
        const auto& K = Keys[Pick(Large ? 3 : 9)];
        const std::string On = std::string(K[0]) + " = " + K[1];
        const std::string OnTheirs = std::string(K[0]) + " IS " + K[1];
        const TPair W = Condition("p", ColumnsA, 2, Chance(40), "r", &ColumnsB);
        const bool Group = Chance(20);
        if (Group) {
          const std::string Ours = Chance(50)
                                       ? "FROM {a} p JOIN {b} r ON " + On + " WHERE " + W.Ours
                                       : "FROM {a} p, {b} r WHERE " + On + " AND " + W.Ours;
          return {"SELECT p.x, COUNT(*), MAX(r.s) " + Ours + " GROUP BY p.x",
                  "SELECT p.x, COUNT(*), MAX(r.s) FROM a p JOIN b r ON " + OnTheirs + " WHERE " +
                      W.Theirs + " GROUP BY p.x"};
        }
        const std::string List = "p.id, r.id, p.s, r.x";
        const std::string Distinct = Chance(25) ? "DISTINCT " : "";
        const TPair O = OrderBy(4, Ordered);
        const std::string From = Chance(50) ? "FROM {a} p JOIN {b} r ON " + On + " WHERE " + W.Ours
                                            : "FROM {a} p, {b} r WHERE " + On + " AND " + W.Ours;
        return {"SELECT " + Distinct + List + " " + From + O.Ours,
                "SELECT " + Distinct + List + " FROM a p JOIN b r ON " + OnTheirs + " WHERE " +
                    W.Theirs + O.Theirs};
      }
    }
  }

  std::mt19937 R;
  // The tables hold a few thousand rows.
  bool Large = false;
};

std::string Replaced(std::string Text, int Variant) {
  for (const char* Name : {"a", "b"}) {
    const std::string From = std::string("{") + Name + "}";
    const std::string To = Name + std::to_string(Variant);
    for (std::size_t P = Text.find(From); P != std::string::npos; P = Text.find(From, P))
      Text.replace(P, From.size(), To);
  }
  return Text;
}

std::string RowsText(const TTextRows& Rows) {
  std::string Out;
  for (const auto& Row : Rows) {
    for (std::size_t I = 0; I < Row.size(); ++I) Out += (I ? "|" : "") + Row[I];
    Out += "\n";
  }
  return Out;
}

class SqliteDifferentialTest : public sqltest::SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &Db), SQLITE_OK);
    Exec("PRAGMA case_sensitive_like = ON");
  }
  void TearDown() override { sqlite3_close(Db); }

  void Exec(const std::string& SQL) {
    char* Error = nullptr;
    ASSERT_EQ(sqlite3_exec(Db, SQL.c_str(), nullptr, nullptr, &Error), SQLITE_OK)
        << SQL << ": " << (Error ? Error : "");
    sqlite3_free(Error);
  }

  TTextRows Theirs(const std::string& SQL) {
    TTextRows Rows;
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Db, SQL.c_str(), -1, &S, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "SQLite: " << sqlite3_errmsg(Db) << "\n" << SQL;
      return Rows;
    }
    while (sqlite3_step(S) == SQLITE_ROW) {
      auto& Row = Rows.emplace_back();
      for (int I = 0; I < sqlite3_column_count(S); ++I) {
        if (sqlite3_column_type(S, I) == SQLITE_NULL)
          Row.push_back("NULL");
        else
          Row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(S, I)));
      }
    }
    sqlite3_finalize(S);
    return Rows;
  }

  // The rows, or the engine's error as the only row.
  TTextRows Ours(const std::string& SQL, bool Live) {
    try {
      TLocalQueryStatement* S = NewStatement();
      TFreeStatement Free{S};
      S->RequestLive = Live;
      S->PrepareStatement(SQL, 1, 1);
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
      if (!C) return {{"no result"}};
      return sqltest::VisibleRows(*C);
    } catch (const EPELDANEngineError& E) {
      return {{std::string("error: ") + E.what()}};
    }
  }

  // New rows in every variant's tables and in SQLite's.
  // New rows in every variant's tables and in SQLite's; Large: a few thousand of them.
  void MakeTables(TGenerator& G, bool Large) {
    G.Large = Large;
    for (const char* Name : {"a", "b"}) {
      const bool IsA = *Name == 'a';
      const std::vector<TColumn>& Columns = IsA ? ColumnsA : ColumnsB;
      const int Rows = Large ? 1000 + G.Pick(1500) : G.Pick(13);
      const int Whole = Large ? Rows : 6;
      std::vector<std::vector<std::string>> Cells;
      std::vector<std::string> Values;
      for (int I = 1; I <= Rows; ++I) {
        std::vector<std::string>& Row = Cells.emplace_back();
        Row.push_back(std::to_string(I));
        for (std::size_t C = 1; C < Columns.size(); ++C)
          Row.push_back(G.CellValue(Columns[C], Whole));
        std::string V;
        for (const auto& Cell : Row) V += (V.empty() ? "" : ", ") + Cell;
        Values.push_back(V);
      }
      const std::string Third = IsA ? "y" : "z";
      if (Made) Exec(std::string("DROP TABLE ") + Name);
      Exec(std::string("CREATE TABLE ") + Name + " (id INTEGER, x INTEGER, " + Third +
           " INTEGER, s TEXT, d REAL, f REAL)");
      Exec("BEGIN");
      for (const auto& V : Values) Exec(std::string("INSERT INTO ") + Name + " VALUES (" + V + ")");
      Exec("COMMIT");
      for (int Variant = 0; Variant < 3; ++Variant) {
        const std::string T = Name + std::to_string(Variant);
        if (Made) Run("DROP TABLE " + T);
        Run("CREATE TABLE " + T + " (id INTEGER, x INTEGER, " + Third +
            " INTEGER, s VARCHAR(4), d DECIMAL(10,2), f FLOAT" +
            (Variant > 0 ? ", PRIMARY KEY (id))" : ")"));
        if (Variant == 0) {
          Insert(T, Columns, Cells);
        } else {
          Run("INSERT INTO " + T + " SELECT * FROM " + Name + "0");
        }
        if (Variant < 2) continue;
        Run("CREATE INDEX " + T + "x ON " + T + " (x)");
        Run("CREATE INDEX " + T + "t ON " + T + " (" + Third + ", x)");
        Run("CREATE INDEX " + T + "d ON " + T + " (d)");
        if (IsA)
          Run("CREATE INDEX " + T + "s ON " + T + " (s)");
        else
          Run("CREATE NOCASE INDEX " + T + "s ON " + T + " (s)");
      }
    }
    Made = true;
  }

  // The rows as the literals of Cells, through one prepared INSERT in one transaction: a large
  // table set is thousands of them.
  void Insert(const std::string& Table, const std::vector<TColumn>& Columns,
              const std::vector<std::vector<std::string>>& Cells) {
    std::vector<TFieldDefinition> D(Columns.size());
    uint16_t Offset = 0;
    std::string Marks;
    for (std::size_t I = 0; I < Columns.size(); ++I) {
      const bool Real = Columns[I].Decimal || Columns[I].Float;
      D[I].DataType = Columns[I].Text ? dtString : Real ? dtFloat : dtInteger;
      D[I].PhysicalSize = Columns[I].Text ? 5 : Real ? 8 : 4;
      D[I].Offset = Offset;
      Offset = uint16_t(Offset + 1 + D[I].PhysicalSize);
      Marks += I ? ", ?" : "?";
    }
    TLocalQueryStatement* S = NewStatement();
    TFreeStatement Free{S};
    S->PrepareStatement("INSERT INTO " + Table + " VALUES (" + Marks + ")", 1, 1);
    std::vector<uint8_t> Params(Offset);
    Run("START TRANSACTION");
    for (const auto& Row : Cells) {
      std::fill(Params.begin(), Params.end(), 0);
      for (std::size_t I = 0; I < Columns.size(); ++I) {
        if (Row[I] == "NULL") continue;
        uint8_t* Slot = &Params[D[I].Offset];
        Slot[0] = 1;
        if (Columns[I].Text) {
          const std::string Text = Row[I].substr(1, Row[I].size() - 2);
          std::memcpy(Slot + 1, Text.data(), Text.size());
        } else if (Columns[I].Decimal || Columns[I].Float) {
          const double V = std::stod(Row[I]);
          std::memcpy(Slot + 1, &V, 8);
        } else {
          const int32_t V = std::stoi(Row[I]);
          std::memcpy(Slot + 1, &V, 4);
        }
      }
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, uint16_t(D.size()), D.data(), Params.data(), uint32_t(Params.size()),
                          false, Plan, false, false, false);
    }
    Run("COMMIT");
  }

  sqlite3* Db = nullptr;
  bool Made = false;
};

int FromEnvironment(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

TEST_F(SqliteDifferentialTest, RandomSelectsGiveSqlitesRows) {
  const int Count = FromEnvironment("TESSARY_SQL_DIFF_QUERIES", 300);
  const auto Seed = static_cast<uint32_t>(FromEnvironment("TESSARY_SQL_DIFF_SEED", 106));
  TGenerator G(Seed);
  int Mismatches = 0;
  // Sets of small tables take 25 queries each; every tenth set is large and takes 6.
  int Left = 0, Sets = 0;
  for (int N = 0; N < Count && Mismatches < 10; ++N) {
    if (Left-- == 0) {
      const bool Large = Sets++ % 10 == 9;
      MakeTables(G, Large);
      Left = (Large ? 6 : 25) - 1;
    }
    bool Ordered = false;
    const TPair Q = G.Query(Ordered);
    TTextRows Expected = Theirs(Q.Theirs);
    if (!Ordered) std::sort(Expected.begin(), Expected.end());
    for (int Variant = 0; Variant < 3; ++Variant) {
      for (const bool Live : {false, true}) {
        const std::string SQL = Replaced(Q.Ours, Variant);
        TTextRows Got = Ours(SQL, Live);
        if (!Ordered) std::sort(Got.begin(), Got.end());
        if (Got == Expected) continue;
        ++Mismatches;
        ADD_FAILURE() << "query " << N << " (seed " << Seed << "), " << (G.Large ? "large, " : "")
                      << (Variant == 0   ? "no index"
                          : Variant == 1 ? "primary key"
                                         : "secondary indexes")
                      << (Live ? ", live" : ", canned") << "\n"
                      << SQL << "\nSQLite: " << Q.Theirs << "\nours:\n"
                      << RowsText(Got) << "SQLite's:\n"
                      << RowsText(Expected);
        Variant = 3;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace peldan
