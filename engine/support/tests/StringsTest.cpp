/*
 * Checks the byte-string helpers of the engine against tables of expected answers, with much
 * attention to double-byte characters whose second byte looks like an ASCII letter, wildcard or
 * backslash. LIKE matching exists twice, as the MatchLike function and the TLikeMatcher class, so
 * the same rows go through both and random texts then compare one with the other. Later tests pin
 * the conventions callers rely on, such as positions that start at 1 with 0 for "not found", and
 * lengths counted in bytes. The tests share only the Japanese locale constant, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/support/LikeMatcher.h"
#include "engine/support/Strings.h"

namespace peldan {
namespace {

constexpr TLocaleId kJapanese = 0x0411;

// An escape of 0 means the pattern has none, so "!" is then an ordinary character. Both texts are
// C strings and end at their first zero byte.
struct LikeRow {
  const char* value;
  const char* pattern;
  char escape;
  bool expected;
};

TEST(StringsTest, MatchLike) {
  // Two rows show why the search must step by whole characters: in 83 71 78 the "q" (71) is the
  // second half of a character, so "%qx%" fails, while 83 71 71 78 has a separate "q" after that
  // character and matches.
  const LikeRow rows[] = {
      {"abc", "a%c", 0, true},
      {"abc", "ab", 0, false},
      {"ab", "ab%", 0, true},
      {"ab", "ab%%", 0, true},
      {"ab", "%%", 0, true},
      {"", "%", 0, true},
      {"", "", 0, true},
      {"", "_", 0, false},
      {"a", "", 0, false},
      {"abc", "_b_", 0, true},
      {"abc", "%b", 0, false},
      {"abcbd", "%b%d", 0, true},
      {"aXbXc", "a%b%c", 0, true},
      {"a%b", "a!%b", '!', true},
      {"axb", "a!%b", '!', false},
      {"a_b", "a!_b", '!', true},
      {"axb", "a!_b", '!', false},
      {"a!", "a!!", '!', true},
      {"ab", "ab!", '!', false},  // a dangling escape matches nothing
      {"ABC", "abc", 0, false},   // case counts
      // Double-byte characters: ヂ 83 61, ア 83 41, ソ 83 5C, 表 95 5C.
      {"\x83\x61", "_", 0, true},
      {"\x83\x61\x83\x41", "__", 0, true},
      {"\x83\x61\x83\x41", "___", 0, false},
      {"\x83\x61", "%a%", 0, false},  // a trail byte is no "a"
      {"\x83\x5C", "%\\", 0, false},
      {"\x83\x5C"
       "x",
       "\x83\x5C%", 0, true},
      {"\x95\x5C"
       "_",
       "%!_", '!', true},
      {"\x83\x5F", "%!_", '!', false},  // 83 5F ends in the "_" byte but is one character
      {"x\x83\x61y", "x_y", 0, true},
      // After "%" the value is searched for the next character: never from a trail byte.
      {"\x83qx", "%qx%", 0, false},
      {"\x83qqx", "%qx%", 0, true},
      {"ab\x83\x61", "%a", 0, false},
  };
  // The double-byte rows expect the same answer under locale 0 as under the Japanese one, so
  // pairing of lead and trail bytes must not depend on the locale argument.
  for (TLocaleId locale : {TLocaleId{0}, kJapanese})
    for (const auto& r : rows)
      EXPECT_EQ(MatchLike(locale, r.value, r.pattern, r.escape), r.expected)
          << locale << " '" << r.value << "' LIKE '" << r.pattern << "'";
  // Long values go to the linear matcher: the same answers.
  for (const auto& r : rows)
    EXPECT_EQ(TLikeMatcher(r.pattern, r.escape).Matches(r.value), r.expected)
        << "'" << r.value << "' LIKE '" << r.pattern << "'";
}

TEST(StringsTest, LinearAndBacktrackingLikeAgree) {
  // Short values use the backtracking matcher, long ones the linear one; on random texts of
  // letters, wildcards, the escape and halves of a double-byte character they must agree.
  const char alphabet[] = {'a', 'b', '%', '_', '!', '\x83', '\x61'};
  // The fixed seed gives the same sequence on each run, so a disagreement can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string value, pattern;
    // The length is drawn once, from 0 to 8, so empty values occur too. The 7 is the size of the
    // alphabet and must change with it. A text may end in a lone 83, a lead byte with no trail,
    // and the matchers must agree on that as well.
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) value += alphabet[rng() % 7];
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) pattern += alphabet[rng() % 7];
    // About a third of the rounds use "!" as the escape; in the others it is plain text, so both
    // readings of the same bytes are covered.
    const char escape = rng() % 3 == 0 ? '!' : 0;
    ASSERT_EQ(TLikeMatcher(pattern, escape).Matches(value),
              MatchLike(0, value.c_str(), pattern.c_str(), escape))
        << "'" << value << "' LIKE '" << pattern << "' escape " << int(escape);
  }
}

TEST(StringsTest, MatchesPattern) {
  // With sql false "*" is the wildcard; with sql true "%" and "_" are, and "*" and "?" stand for
  // themselves. An empty escape string means no escape. Ignoring case works on whole characters:
  // 82 81 equals 82 60, but 83 61 must not equal 83 41, although 61 and 41 alone are "a" and "A".
  // The long run of "a" against many stars ending in "b" would take a matcher that retries each
  // star combinatorial time.
  struct Row {
    const char* value;
    const char* pattern;
    bool sql;
    const char* escape;
    bool caseSensitive;
    bool expected;
  } rows[] = {
      {"customer", "cust*", false, "", false, true},
      {"CUSTOMER", "cust*", false, "", false, true},
      {"CUSTOMER", "cust*", false, "", true, false},
      {"anything", "*", false, "", true, true},
      {"cust*", "cust*", true, "", false, true},
      {"customer", "cust*", true, "", false, false},  // "*" is plain in SQL style
      {"customer", "cust%", true, "", false, true},
      {"customer", "c_stomer", true, "", false, true},
      {"c_stomer", "c\\_stomer", true, "\\", false, true},
      {"customer", "c\\_stomer", true, "\\", false, false},
      {"", "", false, "", false, true},
      {"", "*", false, "", false, true},
      {"", "**", false, "", false, true},
      {"a", "", false, "", false, false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*a*b", false, "",
       false, false},
      {"\x82\x81"
       "bc",
       "\x82\x60*", false, "", false, true},              // full-width ａ/Ａ
      {"\x83\x61", "\x83\x41", false, "", false, false},  // ヂ is not ア
      {"\x83\x61"
       "x",
       "?x", true, "", false, false},
      {"\x83\x61"
       "x",
       "_x", true, "", false, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(MatchesPattern(r.value, r.pattern, r.sql, r.escape, r.caseSensitive), r.expected)
        << r.value << " / " << r.pattern;
}

TEST(StringsTest, CompareCharsMB) {
  EXPECT_EQ(CompareCharsMB(kJapanese, "\x83\x61", "\x83\x61"), 0);
  EXPECT_EQ(CompareCharsMB(kJapanese, "\x83\x61", "\x83\x41"), 1);
  EXPECT_EQ(CompareCharsMB(kJapanese, "\x83", "\x83\x41"), -1);  // missing trail is smaller
  // These characters differ only in the trail byte, which this comparison does not tell apart,
  // whereas CompareCharsMB above returns 1 for the same pair.
  EXPECT_EQ(CompareChars(0, "\x83\x61", "\x83\x41"), 0);
  EXPECT_EQ(CompareChars(0, "a", "b"), -1);
}

TEST(StringsTest, CharSetsAndClasses) {
  // The explicit length 5 keeps the zero byte and the "b" behind it; without it the string would
  // end at "zaa". The listing comes out in byte order with duplicates merged.
  TCharSet set = StringToCharSet(std::string("zaa\0b", 5));
  EXPECT_EQ(CharSetToString(set), "abz");  // 0 is never listed
  // Filling an existing set replaces its contents: "a", "b" and "z" are gone afterwards.
  StringToCharSet("q", set);
  EXPECT_EQ(CharSetToString(set), "q");
  // The order is that of unsigned bytes; as a signed char FF would be -1 and come before 01.
  EXPECT_EQ(CharSetToString(StringToCharSet("\xFF\x01")), "\x01\xFF");
  uint32_t w = 0;
  // The bit number wraps at the word's 32 bits: 33 mod 32 is 1, which gives the value 2, and 65
  // below reads the same bit.
  AssignBit(w, 33, true);
  EXPECT_EQ(w, 2u);
  EXPECT_TRUE(TestBit(w, 1));
  EXPECT_TRUE(TestBit(w, 65));
  AssignBit(w, 1, false);
  EXPECT_EQ(w, 0u);
  for (char c : std::string("*+,-./:;<=>`\\")) EXPECT_TRUE(IsWordSeparatorChar(c)) << c;
  for (char c : std::string("a0_ !\x83")) EXPECT_FALSE(IsWordSeparatorChar(c)) << c;
  EXPECT_TRUE(IsIdentStartChar('\x80'));
  EXPECT_FALSE(IsIdentStartChar('\xFF'));
  EXPECT_FALSE(IsIdentStartChar('1'));
  EXPECT_TRUE(IsIdentChar('1'));
  EXPECT_TRUE(IsIdentSymbolChar('$'));
}

TEST(StringsTest, Splitting) {
  struct Row {
    const char* text;
    const char* sep;
    std::vector<std::string> items;
  } rows[] = {
      {"a;b;", ";", {"a", "b"}},  {"a,,b", ",", {"a", "", "b"}}, {"a,", ",", {"a"}}, {"", ",", {}},
      {"a::b", "::", {"a", "b"}}, {"abc", "", {"abc"}},
  };
  for (const auto& r : rows) {
    // The old item must vanish, since splitting replaces the list. A separator at the end adds no
    // empty item, but two in a row do: "a," gives one item and "a,,b" three. An empty separator
    // leaves the text whole.
    std::vector<std::string> list{"old"};
    SplitStringToList(r.text, r.sep, list);
    EXPECT_EQ(list, r.items) << r.text;
  }
  std::vector<std::string> a{"X", "y"}, b{"x", "Y"}, c{"x"};
  // Two null lists are equal, a null and a real one are not. Items compare without regard to case.
  EXPECT_TRUE(StringListsEqual(0, nullptr, nullptr));
  EXPECT_FALSE(StringListsEqual(0, &a, nullptr));
  EXPECT_TRUE(StringListsEqual(0, &a, &b));
  EXPECT_FALSE(StringListsEqual(kJapanese, &a, &c));
}

TEST(StringsTest, ByteStringHelpers) {
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(RepeatString("ab", 3), "ababab");
  EXPECT_EQ(RepeatString("ab", 0), "");
  EXPECT_EQ(RepeatString("ab", -2), "");
  EXPECT_EQ(CopyLeft("abc", 5), "abc");
  EXPECT_EQ(CopyRight("abcdef", 2), "ef");
  // Positions start at 1, so 2 is the "b"; a start past the end gives an empty string instead of
  // failing.
  EXPECT_EQ(CopyMid("abcdef", 2, 3), "bcd");
  EXPECT_EQ(CopyMid("abc", 9, 1), "");
  EXPECT_EQ(PosOf("cd", "abcdcd"), 3u);
  EXPECT_EQ(LastPosOf("cd", "abcdcd"), 5u);
  EXPECT_EQ(PosOf("x", "abc"), 0u);
}

TEST(StringsTest, ValueFunctions) {
  struct TrimRow {
    const char* in;
    char c;
    const char* leading;
    const char* trailing;
    const char* both;
  } trims[] = {
      {"  ab  ", ' ', "ab  ", "  ab", "ab"},
      {"xxx", 'x', "", "", ""},
      {"", 'x', "", "", ""},
      {"\\\x83\x5C", '\\', "\x83\x5C", "\\\x83\x5C", "\x83\x5C"},  // ソ keeps its 5C
      {"|\x83\x7C|", '|', "\x83\x7C|", "|\x83\x7C", "\x83\x7C"},   // ポ keeps its 7C
  };
  for (const auto& r : trims) {
    std::string s = r.in;
    // Trimming works in place on the character buffer and leaves the std::string's own size
    // unchanged, so the result is compared as a C string up to its terminator, and s is reloaded
    // before each variant.
    TrimLeadingChar(s.data(), r.c);
    EXPECT_STREQ(s.c_str(), r.leading);
    s = r.in;
    TrimTrailingChar(s.data(), r.c);
    EXPECT_STREQ(s.c_str(), r.trailing);
    s = r.in;
    TrimChar(s.data(), r.c);
    EXPECT_STREQ(s.c_str(), r.both);
  }

  EXPECT_EQ(CopyLeftChars("abc", 2), "ab");
  // The count is in bytes. Two bytes would end between 83 and 61, so the whole character is
  // dropped; likewise the tail of 2 below would start at 61 and shrinks to "b", while a tail of 3
  // takes the character whole.
  EXPECT_EQ(CopyLeftChars("a\x83\x61"
                          "b",
                          2),
            "a");  // no half character
  EXPECT_EQ(CopyTailChars("abc", 5), "abc");
  EXPECT_EQ(CopyTailChars("a\x83\x61"
                          "b",
                          2),
            "b");
  EXPECT_EQ(CopyTailChars("a\x83\x61"
                          "b",
                          3),
            "\x83\x61"
            "b");
  // A count of 0 returns the text once here, whereas RepeatString returns an empty string for it.
  EXPECT_EQ(RepeatChars("ab", 0), "ab");
  EXPECT_EQ(RepeatChars("ab", 3), "ababab");

  EXPECT_EQ(PositionOf("b", "abcb"), 2u);
  EXPECT_EQ(PositionOf("", "abc"), 0u);
  // The answer is a byte position: the two bytes of the first character count separately, which
  // puts the "a" at 3.
  EXPECT_EQ(PositionOf("a",
                       "\x83\x61"
                       "a"),
            3u);  // not inside ヂ
  EXPECT_EQ(PositionOf("\\", "\x83\x5C"), 0u);
  // Matches do not overlap: five letters hold two pairs and one left over.
  EXPECT_EQ(OccurrenceCount("aa", "aaaaa"), 2u);
  EXPECT_EQ(OccurrenceCount("", "aaa"), 0u);
  EXPECT_EQ(OccurrenceCount("a",
                            "\x83\x61"
                            "a\x83\x61"),
            1u);
  // Replaced text is not searched again; otherwise the resulting "aa" would shrink further to "a".
  EXPECT_EQ(ReplaceAll("aa", "a", "aaaa"), "aa");
  EXPECT_EQ(ReplacedLength("aa", "a", "aaaa"), 2u);
  EXPECT_EQ(ReplaceAll("a", "xyz", "bab"), "bxyzb");
  // Must agree with the length ReplaceAll produces: 3 bytes, less 1, plus 3, is 5.
  EXPECT_EQ(ReplacedLength("a", "xyz", "bab"), 5u);
  EXPECT_EQ(ReplaceAll("a", "A",
                       "\x83\x61"
                       "a"),
            "\x83\x61"
            "A");
  EXPECT_EQ(ReplaceAll("", "x", "abc"), "abc");
  EXPECT_EQ(ReplaceAll("b", "b", "abc"), "abc");
}

// Memos can be megabytes and filters run these on every row: each call below is linear work
// (about a millisecond); a search that re-reads the text per candidate or per split takes
// seconds to minutes here.
TEST(StringsTest, MegabyteValuesAndLongPatterns) {
  const size_t mb = 1 << 20;
  std::vector<std::string> list;
  SplitStringToList(std::string(mb, ';'), ";", list);
  // Each separator closes one empty item and nothing follows the last, so the count equals the
  // number of separators.
  EXPECT_EQ(list.size(), mb);
  EXPECT_TRUE(list.back().empty());

  // A literal run that almost matches everywhere: "aaa...ab" in "aaa...a".
  const std::string memo(mb, 'a');
  const std::string run = std::string(511, 'a') + "b";
  // The memo has no "b", so each start matches 511 bytes before failing; comparing anew from each
  // would cost about 2^20 * 512, or 537 million, steps.
  EXPECT_FALSE(MatchLike(0, memo.c_str(), ("%" + run + "%").c_str(), 0));
  EXPECT_TRUE(MatchLike(0, (memo + run).c_str(), ("%" + run).c_str(), 0));
  EXPECT_TRUE(MatchLike(0, (memo + run + "c").c_str(), ("%" + run + "_").c_str(), 0));
  // "_" between runs, several segments, and a value of 100 KB against a pattern half its size.
  EXPECT_TRUE(MatchLike(0, (memo + "xayb" + memo).c_str(), "%x_y_%a", 0));
  const std::string value(100 * 1024, 'a');
  const std::string half = "%" + std::string(50 * 1024, 'a') + "b%";
  EXPECT_FALSE(MatchLike(0, value.c_str(), half.c_str(), 0));
  std::string spaced;
  for (int i = 0; i < 256; ++i) spaced += "a_";
  // The 256 "_" split the literal text into single letters, so a search for one long literal run
  // cannot help here.
  EXPECT_FALSE(MatchLike(0, memo.c_str(), ("%" + spaced + "b%").c_str(), 0));

  EXPECT_EQ(PositionOf(run, memo), 0u);
  // The run can only start where its single "b" lines up, right after the memo's 2^20 bytes, hence
  // position mb + 1.
  EXPECT_EQ(PositionOf(run, memo + run), mb + 1);
  EXPECT_EQ(OccurrenceCount(run, memo + run + memo + run), 2u);
  EXPECT_EQ(ReplaceAll(run, "x", memo + run), memo + "x");
  EXPECT_EQ(OccurrenceCount(std::string(512, 'a'), memo), mb / 512);
}

TEST(StringsTest, RepeatRefusesResultsNoValueCanHold) {
  EXPECT_THROW(RepeatChars("abc", 2147483647), std::bad_alloc);
  // 2 * 1073741824 is 2147483648, one more than a signed 32-bit length can hold. The empty text
  // below has length 0 at any count and must not throw.
  EXPECT_THROW(RepeatString("ab", 1073741824), std::bad_alloc);
  EXPECT_EQ(RepeatString("", 2147483647), "");
  EXPECT_EQ(RepeatChars("x", 1000).size(), 1000u);
}

TEST(StringsTest, Names) {
  // The sub type picks among names of one type: type 1 is VARCHAR, CHAR, WIDECHAR or GUID.
  // Character types show one less than their size (21 gives 20), while BYTES and VARBYTES show it
  // unchanged. An unknown type gives an empty name.
  struct Row {
    int type, sub, size, scale;
    const char* name;
  } rows[] = {
      {1, 0, 21, 0, "VARCHAR(20)"},
      {1, 31, 11, 0, "CHAR(10)"},
      {1, 32, 256, 0, "WIDECHAR(255)"},
      {1, 50, 39, 0, "GUID"},
      {2, 0, 4, 0, "DATE"},
      {3, 22, 8, 0, "MEMO"},
      {3, 26, 8, 0, "GRAPHIC"},
      {3, 23, 8, 0, "BLOB"},
      {4, 0, 2, 0, "BOOLEAN"},
      {5, 0, 2, 0, "SMALLINT"},
      {6, 29, 4, 0, "AUTOINC"},
      {6, 0, 4, 0, "INTEGER"},
      {7, 21, 8, 0, "MONEY"},
      {7, 0, 8, 0, "FLOAT"},
      {8, 0, 34, 2, "DECIMAL(0,2)"},
      {9, 0, 16, 0, "BYTES(16)"},
      {10, 0, 4, 0, "TIME"},
      {11, 0, 8, 0, "TIMESTAMP"},
      {12, 0, 2, 0, "WORD"},
      {15, 0, 40, 0, "VARBYTES(40)"},
      {18, 0, 8, 0, "LARGEINT"},
      {13, 0, 0, 0, ""},
      {0, 0, 0, 0, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(SqlTypeName(r.type, r.sub, r.size, r.scale), r.name);
  EXPECT_EQ(OptimizationLevelName(1), "PARTIALLY-OPTIMIZED");
  // Codes outside the known range, negative ones included, give an empty name rather than an
  // error.
  EXPECT_EQ(OptimizationLevelName(3), "");
  EXPECT_EQ(JoinTypeName(2), "LEFT OUTER JOIN");
  EXPECT_EQ(JoinTypeName(-1), "");
  EXPECT_EQ(SetOperationName(6), "EXCEPT ALL");
  EXPECT_EQ(SetOperationName(0), "");
}

}  // namespace
}  // namespace peldan
