// Bounded forms of the parser fuzzer: statements generated from the grammar parse, and each
// with one token deleted or doubled parses or fails with the parse error, never otherwise.
// TESSARY_SQL_GENERATOR_CASES (and TESSARY_SQL_GENERATOR_SEED) take a larger count;
// TESSARY_WRITE_SQL_CORPUS=1 writes the fuzzer's seeds first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/expr/ExpressionParser.h"
#include "engine/sql/fuzz/SqlParseInput.h"
#include "engine/sql/tests/GrammarCases.h"
#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

// Builds random SQL text and passes it to RunSqlParseInput, first whole and then with one token
// changed, and replays a folder of stored seeds through the same call. The generator's methods
// return pieces of text and call each other recursively, with a depth that bounds the nesting.
// They all draw from one random engine, so a draw added anywhere changes the statements that
// follow for the same seed. An unset or empty environment variable gives the default, while text
// without a leading number reads as 0, which as a case count runs nothing.
uint64_t EnvironmentNumber(const char* Name, uint64_t Default) {
  const char* Value = std::getenv(Name);
  return Value && *Value ? std::strtoull(Value, nullptr, 10) : Default;
}

// Valid statements of the SELECT, INSERT, UPDATE and DELETE grammar, correlation names unique
// within each query.
class TStatementGenerator {
 public:
  explicit TStatementGenerator(uint64_t Seed) : FRandom(Seed) {}

  std::string Statement() {
    // Values 3 to 5 fall to the default, so about half of the statements are SELECTs.
    switch (Pick(6)) {
      case 0:
        return Insert();
      case 1:
        return Update();
      case 2:
        return Delete();
      default:
        return Select(0, true);
    }
  }

 private:
  // N must be above zero. The remainder is taken from the raw engine output, so the draw does not
  // depend on a library's own distribution algorithm.
  int Pick(int N) { return static_cast<int>(FRandom() % static_cast<uint64_t>(N)); }
  bool Chance(int Percent) { return Pick(100) < Percent; }
  std::string Column() { return std::string(1, "abc"[Pick(3)]); }
  std::string Number() { return std::to_string(Pick(1000)); }

  std::string Operand() {
    switch (Pick(4)) {
      case 0:
        return Number();
      case 1:
        return "'s" + Number() + "'";
      case 2:
        return Column() + " + " + Number();
      default:
        return Column();
    }
  }

  // Returns one condition, nested through its own calls and through Select. SubSelects permits IN
  // (SELECT ...), Markers permits "?" as the right side of an equality.
  std::string Condition(int Depth, bool SubSelects, bool Markers) {
    // Only the first three cases, which call no Condition or Select, remain from depth 3 on; this
    // ends the recursion. A condition started at depth 2 can thus nest once more: its AND, OR or
    // NOT gets operands of depth 3.
    switch (Depth < 3 ? Pick(7) : Pick(3)) {
      case 0:
        return Column() + " = " + (Markers && Chance(30) ? "?" : Operand());
      case 1:
        return Column() + " BETWEEN 1 AND " + Number();
      case 2:
        return Column() + " LIKE 'x%'";
      case 3:
        return Column() + (Chance(50) ? " NOT" : "") + " IN (1, 2, " + Number() + ")";
      case 4:
        // Where sub-selects are not allowed, this case falls through to the NOT form below.
        if (SubSelects) return Column() + " IN (" + Select(Depth + 1, false) + ")";
        return "NOT " + Condition(Depth + 1, SubSelects, Markers);
      case 5:
        return "(" + Condition(Depth + 1, SubSelects, Markers) + " OR " +
               Condition(Depth + 1, SubSelects, Markers) + ")";
      default:
        return Condition(Depth + 1, SubSelects, Markers) + " AND " +
               Condition(Depth + 1, SubSelects, Markers);
    }
  }

  // Appends a table and its joins, numbering each from the caller's counter. Since the counter is
  // a reference, several comma-separated lists of one query go on counting: after "t1 x1 JOIN t2"
  // the next list starts with t3.
  std::string TableList(int& Tables) {
    std::string S = "t" + std::to_string(++Tables);
    if (Chance(30)) S += (Chance(50) ? " AS x" : " x") + std::to_string(Tables);
    if (Chance(20)) S += " EXCLUSIVE";
    while (Chance(30)) {
      static const char* const Joins[] = {"JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN",
                                          "RIGHT JOIN"};
      S += std::string(" ") + Joins[Pick(5)] + " t" + std::to_string(++Tables) + " ON " +
           Condition(2, false, true);
    }
    return S;
  }

  // Operands read neither ORDER BY nor set operations, nor does an INSERT's SELECT read the
  // latter.
  std::string Select(int Depth, bool Top, bool SetOperations = true, bool OrderBy = true) {
    std::string S = "SELECT ";
    if (Chance(20)) S += "DISTINCT ";
    if (Chance(20)) {
      S += "*";
    } else {
      const int Items = 1 + Pick(3);
      for (int I = 0; I < Items; ++I) {
        if (I) S += ", ";
        switch (Pick(5)) {
          case 0:
            S += "SUM(" + Column() + ") * 2";
            break;
          case 1:
            S += "COUNT(*)";
            break;
          case 2:
            S += "t1." + Column();
            break;
          default:
            S += Operand();
        }
        if (Chance(25)) S += " AS r" + std::to_string(I);
      }
    }
    // INTO appears only in a SELECT that is the whole statement, never in a sub-select, a set
    // operand or an INSERT's source.
    if (Top && Chance(10)) S += " INTO r";
    // Each query, nested ones included, counts from t1 again, so the "t1." items of the select
    // list name a table that its FROM has.
    int Tables = 0;
    S += " FROM " + TableList(Tables);
    while (Chance(25)) S += ", " + TableList(Tables);
    // A sub-select reached from here has a depth of at most 3, where its own WHERE can no longer
    // nest.
    if (Chance(60)) S += " WHERE " + Condition(Depth, Depth < 4, true);
    if (Chance(20)) {
      S += " GROUP BY " + Column() + ", 1";
      if (Chance(50)) S += " HAVING COUNT(*) > " + Number();
    }
    if (OrderBy && Chance(25))
      S += std::string(" ORDER BY ") + Column() + (Chance(50) ? " DESC" : "");
    // The optional clauses from here on keep this fixed order; each is drawn by itself, so any
    // combination can occur.
    if (Chance(15)) S += " TOP " + Number();
    if (Chance(5)) S += " LOCALE CODE 0";
    if (Chance(5)) S += " ENCRYPTED WITH 'pw'";
    if (Chance(5)) S += " NOJOINOPTIMIZE";
    if (Chance(5)) S += " JOINOPTIMIZECOSTS";
    // A statement with an ORDER BY of its own takes no set operations.
    if (SetOperations && S.find(" ORDER BY ") == std::string::npos) {
      // The search above covers the whole text, so an ORDER BY inside an IN sub-select rules out
      // set operations too. Operands are made with SetOperations false, so chains grow only in
      // this loop, and two levels deeper, so their conditions stay small.
      while (Chance(15)) {
        static const char* const Ops[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
        const std::string Operand = Select(Depth + 2, false, false, false);
        S += Ops[Pick(4)] + (Chance(50) ? "(" + Operand + ")" : Operand);
      }
    }
    return S;
  }

  std::string Commit() {
    switch (Pick(4)) {
      case 0:
        return " COMMIT INTERVAL " + Number();
      case 1:
        return " COMMIT INTERVAL " + Number() + " FLUSH";
      case 2:
        return " COMMIT FLUSH";
      default:
        return "";
    }
  }

  std::string Insert() {
    std::string S = "INSERT INTO t1";
    if (Chance(30)) S += " x";
    if (Chance(50)) {
      // The column list has two names to match the two values that follow.
      if (Chance(50)) S += " (a, b)";
      S += " VALUES (" + Operand() + ", " + (Chance(50) ? "?" : Number()) + ")";
    } else if (Chance(50)) {
      // The arguments leave out INTO and set operations, but ORDER BY stays possible through its
      // default.
      S += " (" + Select(1, false, false) + ")";
    } else {
      S += " " + Select(1, false, false);
    }
    return S + Commit();
  }

  std::string Update() {
    std::string S = "UPDATE t1 SET a = " + Operand();
    if (Chance(50)) S += ", b = ?";
    if (Chance(30)) {
      // t1 is already written out in the FROM, so the first added list must start at t2.
      int Tables = 1;
      S += " FROM t1";
      while (Chance(50)) S += ", " + TableList(Tables);
    }
    if (Chance(60)) S += " WHERE " + Condition(0, true, true);
    return S + Commit() + (Chance(10) ? " NOJOINOPTIMIZE" : "");
  }

  std::string Delete() {
    int Tables = 0;
    std::string S = "DELETE FROM " + TableList(Tables);
    if (Chance(60)) S += " WHERE " + Condition(0, true, true);
    return S + Commit() + (Chance(10) ? " JOINOPTIMIZECOSTS" : "");
  }

  std::mt19937_64 FRandom;
};

// The tokens of a one-line text as (start, length).
std::vector<std::pair<std::size_t, std::size_t>> Tokens(const std::string& Text) {
  std::vector<std::pair<std::size_t, std::size_t>> Out;
  TExpressionParser L;
  L.SetExpression(Text);
  // Columns count from 1 and string offsets from 0, hence the subtraction. A column equals an
  // offset only while the text has no line break. The raw text is measured so that the length
  // covers the token as written.
  while (L.NextToken() != tkEnd)
    Out.emplace_back(static_cast<std::size_t>(L.TokenColumn() - 1), L.TokenRawText().size());
  return Out;
}

using ParseFuzzTest = sqltest::SqlTest;

TEST_F(ParseFuzzTest, GeneratedStatementsParseAndDamagedOnesFailCleanly) {
  const uint64_t Cases = EnvironmentNumber("TESSARY_SQL_GENERATOR_CASES", 1500);
  const uint64_t Seed = EnvironmentNumber("TESSARY_SQL_GENERATOR_SEED", 20261215);
  TStatementGenerator G(Seed);
  std::mt19937_64 Random(Seed);
  int Failures = 0;
  for (uint64_t I = 0; I < Cases && Failures < 5; ++I) {
    const std::string SQL = G.Statement();
    const uint16_t Code = RunSqlParseInput(*Folder, SQL);
    if (Code != 0) {
      ++Failures;
      // The code alone does not tell what was refused, so the statement is parsed again on a new
      // handle for the error text. TFree releases the handle even when ParseStatement throws.
      ADD_FAILURE() << "case " << I << " (seed " << Seed << "): " << SQL << "\n  error " << Code
                    << ": " << sqltest::ErrorOf([&] {
                                 auto* S = NewStatement();
                                 struct TFree {
                                   TQueryStatement* S;
                                   ~TFree() { TQueryStatement::Destroy(S); }
                                 } Free{S};
                                 S->ParseStatement(SQL, 1, 1);
                               }).second;
      continue;
    }
    const auto T = Tokens(SQL);
    // Every generated statement starts with a keyword, so T is not empty and the remainder is
    // defined.
    const auto [Start, Length] = T[Random() % T.size()];
    std::string Damaged = SQL;
    if (Random() % 2)
      Damaged.erase(Start, Length);
    else
      Damaged.insert(Start, SQL.substr(Start, Length) + " ");
    const uint16_t DamagedCode = RunSqlParseInput(*Folder, Damaged);
    // Damage may leave a valid statement, as when DISTINCT is deleted, so 0 is accepted as well.
    if (DamagedCode != 0 && DamagedCode != PELDAN_SQLPARSE) {
      ++Failures;
      ADD_FAILURE() << "case " << I << ": " << Damaged << "\n  error " << DamagedCode;
    }
  }
}

// The fuzzer's seeds go through the path the fuzzer drives.
TEST_F(ParseFuzzTest, FuzzCorpusReplays) {
  namespace fs = std::filesystem;
  const fs::path Corpus = SQL_PARSE_FUZZ_CORPUS;
  // The variable only has to exist; its value is not read.
  if (std::getenv("TESSARY_WRITE_SQL_CORPUS")) {
    std::vector<std::string> Seeds;
    for (const auto& C : sqltest::ValidStatements) Seeds.emplace_back(C.SQL);
    for (const auto& C : sqltest::RefusedStatements) Seeds.emplace_back(C.SQL);
    for (const auto& Entry : fs::directory_iterator(SQL_GOLDEN_SCRIPTS)) {
      if (Entry.path().extension() != ".sql") continue;
      std::ifstream In(Entry.path());
      std::stringstream Text;
      Text << In.rdbuf();
      std::string Statement;
      for (const char C : Text.str()) {
        Statement += C;
        // Scripts are cut at each semicolon, which stays with its statement; text after the last
        // one is dropped.
        if (C == ';') {
          Seeds.push_back(Statement);
          Statement.clear();
        }
      }
    }
    TStatementGenerator G(1);
    for (int I = 0; I < 100; ++I) Seeds.push_back(G.Statement());
    // The folder is emptied first, so seeds no longer produced disappear, along with anything else
    // kept there.
    fs::remove_all(Corpus);
    fs::create_directories(Corpus);
    // Named by content, so branches that add statements never write the same file name.
    for (const auto& Seed : Seeds) {
      uint64_t Hash = 14695981039346656037ull;
      // This is 64-bit FNV-1a. Bytes are read as unsigned because a negative char would be
      // sign-extended and change the upper bits, giving other names on other platforms. Equal
      // seeds share one file.
      for (const unsigned char C : Seed) Hash = (Hash ^ C) * 1099511628211ull;
      // The name takes 5 characters of prefix, 16 hex digits and the terminator: 22 of the 24
      // bytes.
      char Name[24];
      std::snprintf(Name, sizeof Name, "seed-%016llx", static_cast<unsigned long long>(Hash));
      std::ofstream(Corpus / Name, std::ios::binary) << Seed;
    }
  }
  // Stops here if the folder is absent, as the iterator below would throw.
  ASSERT_TRUE(fs::is_directory(Corpus));
  int Files = 0, Parsed = 0;
  for (const auto& Entry : fs::directory_iterator(Corpus)) {
    std::ifstream In(Entry.path(), std::ios::binary);
    const std::string Text((std::istreambuf_iterator<char>(In)), {});
    const uint16_t Code = RunSqlParseInput(*Folder, Text);
    EXPECT_TRUE(IsParseOutcome(Code, Text)) << Entry.path() << ": " << Code;
    Parsed += Code == 0;
    ++Files;
  }
  // These minimums keep the test from passing on an empty folder, where the loop checks nothing,
  // or when nearly every seed is refused.
  EXPECT_GE(Files, 100);
  EXPECT_GE(Parsed, 50);
}

}  // namespace
}  // namespace peldan
