#include <gtest/gtest.h>

#include <random>

#include "engine/sql/PlanText.h"

namespace peldan {
namespace {

std::string Repeat(char C, std::size_t N) {
  return std::string(N, C);
}

TEST(PlanTextTest, LongLinesWrapAtEightyCharacters) {
  const std::string A70 = Repeat('a', 70), B20 = Repeat('b', 20);
  struct {
    std::string Text;
    std::string Wrapped;
  } Cases[] = {
      {"", ""},
      {Repeat('x', 80), Repeat('x', 80)},
      // A run without a break is cut at character 80.
      {Repeat('x', 85), Repeat('x', 80) + "\r\n" + Repeat('x', 5)},
      // Breaks after a space (dropped), a comma or a hyphen (kept).
      {A70 + " " + B20, A70 + "\r\n" + B20},
      {A70 + "," + B20, A70 + ",\r\n" + B20},
      {A70 + "-" + B20, A70 + "-\r\n" + B20},
      // A space right after 80 characters still breaks there.
      {Repeat('x', 80) + " y", Repeat('x', 80) + "\r\ny"},
      // Line breaks already in the text stay breaks, whatever their form.
      {"one\ntwo\r\nthree\rfour", "one\r\ntwo\r\nthree\r\nfour"},
      {"a\n\nb", "a\r\n\r\nb"},
      // The last break that fits is taken.
      {"aa bb " + Repeat('c', 76) + " d", "aa bb\r\n" + Repeat('c', 76) + " d"},
      // Never inside a double-byte character: 79 bytes, then a two-byte character.
      {Repeat('x', 79) + "\x82\xA0" + "z", Repeat('x', 79) + "\r\n\x82\xA0z"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(WrapPlanLine(C.Text), C.Wrapped);
  }
}

TEST(PlanTextTest, PasswordsAfterEncryptedWithAreHidden) {
  struct {
    const char* SQL;
    const char* Shown;
  } Cases[] = {
      {"CREATE TABLE t (a INTEGER) ENCRYPTED WITH 'secret'",
       "CREATE TABLE t (a INTEGER) ENCRYPTED WITH '***'"},
      {"select * into x from t encrypted with 'it''s' top 3",
       "select * into x from t encrypted with '***' top 3"},
      {"ALTER TABLE t\r\n  ENCRYPTED\r\n  WITH\r\n  'pw'\r\n",
       "ALTER TABLE t\r\n  ENCRYPTED\r\n  WITH\r\n  '***'\r\n"},
      // The words inside a comment or a string are not the clause.
      {"SELECT 'ENCRYPTED WITH ''x''' FROM t -- ENCRYPTED WITH 'y'",
       "SELECT 'ENCRYPTED WITH ''x''' FROM t -- ENCRYPTED WITH 'y'"},
      {"SELECT a /* ENCRYPTED WITH 'z' */ FROM t", "SELECT a /* ENCRYPTED WITH 'z' */ FROM t"},
      {"SELECT ENCRYPTED, WITH FROM t", "SELECT ENCRYPTED, WITH FROM t"},
      // Two clauses, and a password the lexer cannot finish reading.
      {"a ENCRYPTED WITH 'p1' b ENCRYPTED WITH 'p2'",
       "a ENCRYPTED WITH '***' b ENCRYPTED WITH '***'"},
      {"CREATE TABLE t ENCRYPTED WITH 'unclosed", "CREATE TABLE t ENCRYPTED WITH '***'"},
      // A lexer error elsewhere leaves the text as it is.
      {"SELECT 'unclosed", "SELECT 'unclosed"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SQL);
    EXPECT_EQ(RedactSQLPasswords(C.SQL), C.Shown);
  }
}

// Random text never makes either routine fail; a password after plain words never shows,
// whatever follows it.
TEST(PlanTextTest, RandomTextIsHandled) {
  std::mt19937 Random(7);
  const char* Pieces[] = {"ENCRYPTED", " WITH ", "'", "''", "secret", "--", "/*", "*/",
                          "\r\n",      "[",      "]", "\"", ",",      "-",  " ",  "\x82"};
  const char* Plain[] = {"a", " ", ",", "\r\n", "x1"};
  auto Soup = [&](const auto& From, int Max) {
    std::string Text;
    const int N = static_cast<int>(Random() % Max);
    for (int J = 0; J < N; ++J) Text += From[Random() % std::size(From)];
    return Text;
  };
  for (int I = 0; I < 2000; ++I) {
    const std::string Text = Soup(Pieces, 30);
    EXPECT_NO_THROW((void)WrapPlanLine(RedactSQLPasswords(Text))) << Text;
    const std::string WithPassword =
        Soup(Plain, 10) + " ENCRYPTED WITH 's3cr3t'" + Soup(Pieces, 10);
    EXPECT_EQ(RedactSQLPasswords(WithPassword).find("s3cr3t"), std::string::npos) << WithPassword;
  }
}

}  // namespace
}  // namespace peldan
