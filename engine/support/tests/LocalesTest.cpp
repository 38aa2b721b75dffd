#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "engine/support/LocaleList.h"
#include "engine/support/Locales.h"
#include "engine/support/Strings.h"

namespace peldan {
namespace {

constexpr TLocaleId kJapanese = 0x0411;

struct CompareRow {
  TLocaleId locale;
  const char* a;
  const char* b;
  size_t max;
  bool ignoreCase;
  int expected;
};

const CompareRow kCompareRows[] = {
    {0, "abc", "abc", 0, false, 0},
    {0, "abc", "ABC", 0, false, 1},  // byte order: 'a' > 'A'
    {0, "abc", "ABC", 0, true, 0},
    {0, "ab", "abc", 0, false, -1},
    {0, "abX", "abY", 2, false, 0},
    {0, "\x83\x61", "\x83\x41", 0, true, 1},  // ヂ vs ア: the trail byte is not folded
    {0, "\x82\x81", "\x82\x60", 0, true, 0},  // ａ and Ａ fold together
    {0, "_", "A", 0, false, 1},
    {kJapanese, "abc", "ABC", 0, true, 0},
    {kJapanese, "abc", "ABC", 0, false, -1},  // lower case first
    {kJapanese, "ab", "AC", 0, false, -1},    // letters first, case only breaks ties
    {kJapanese, "_", "A", 0, false, -1},      // punctuation before letters
    {kJapanese, "9", "A", 0, false, -1},
    {kJapanese, "Z", "\xB1", 0, false, -1},           // half-width katakana after letters
    {kJapanese, "\xDF", "\x82\xA0", 0, false, -1},    // double-byte characters last
    {kJapanese, "\x83\x61", "\x83\x41", 0, true, 1},  // ヂ after ア, case-blind or not
    {kJapanese, "abX", "abY", 2, false, 0},
    {kJapanese, "ab", "abc", 0, false, -1},
};

void CheckCompareTable() {
  for (const auto& r : kCompareRows) {
    EXPECT_EQ(LocaleCompareStrings(r.locale, r.a, r.b, r.max, r.ignoreCase), r.expected)
        << r.locale << " " << r.a << " " << r.b;
    EXPECT_EQ(LocaleCompareStrings(r.locale, r.b, r.a, r.max, r.ignoreCase), -r.expected);
  }
  EXPECT_EQ(CompareShortText("Customer", "CUSTOMER"), 0);
  EXPECT_LT(CompareShortText("abc", "ABD"), 0);
  EXPECT_TRUE(MatchLike(kJapanese,
                        "\x83\x61"
                        "b",
                        "_b", 0));
  char text[] = "ab\x83\x61";
  LocaleUpperCase(kJapanese, text);
  EXPECT_STREQ(text, "AB\x83\x61");
}

TEST(LocalesTest, ComparisonTable) {
  CheckCompareTable();
}

TEST(LocalesTest, ResultsDoNotFollowTheProcessLocale) {
  // Whatever locale the process runs in (Qt sets one), the engine's results stay the same.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::vector<std::string> tried;
  for (const char* name :
       {"C.UTF-8", "ja_JP.SJIS", "tr_TR.ISO-8859-9", "tr_TR.UTF-8", "de_DE.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    tried.push_back(name);
    SCOPED_TRACE(name);
    CheckCompareTable();
  }
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), saved);
  // C.UTF-8 comes with the C library itself; without any locale besides "C" nothing was checked.
  if (tried.empty()) GTEST_SKIP() << "no locale other than \"C\" is installed";
}

TEST(LocalesTest, SortTableIsCollationOrderOfSingleBytes) {
  auto identity = LocaleSortTable(0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[i], i);
  auto t = LocaleSortTable(kJapanese);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(t[i], i);
  for (int i = 32; i < 256; ++i)
    EXPECT_LT(LocaleCompareChars(kJapanese, static_cast<char>(t[i - 1]), static_cast<char>(t[i])),
              0);
  // The last entry collates after every text, so a key filled with it is a true upper bound.
  std::string high(4, static_cast<char>(t[255]));
  for (const char* s : {"\x88\x9F", "\xFC\xFB", "zzz", "\xDF"})
    EXPECT_GT(LocaleCompareStrings(kJapanese, high.c_str(), s, 0, false), 0) << s;
}

TEST(LocalesTest, BuiltInTableAndLanguageIds) {
  EXPECT_TRUE(IsLocaleInstalled(0));
  EXPECT_TRUE(IsLocaleInstalled(kJapanese));
  EXPECT_FALSE(IsLocaleInstalled(0x0407));
  for (const auto& l : BuiltInLocales()) {
    EXPECT_FALSE(l.DisplayName.empty());
    EXPECT_EQ(l.Abbreviation.size(), 3u);
  }
  EXPECT_EQ(MakeLanguageId(0x11, 1), 0x0411);
  EXPECT_EQ(PrimaryLanguageId(0x0411), 0x11);
  EXPECT_EQ(SubLanguageId(0x0411), 1);
  EXPECT_EQ(MakeLongWord(0x0407, 1), 0x10407u);
}

TEST(LocaleStringListTest, SortsAndFindsIgnoringCase) {
  for (TLocaleId locale : {TLocaleId{0}, kJapanese}) {
    TLocaleStringList list;
    list.SetLocale(locale);
    int index = -1;
    EXPECT_FALSE(list.Find("x", index));
    EXPECT_EQ(index, 0);
    list.Add("abc");
    list.Add("ABC");
    EXPECT_EQ(list.Count(), 1);
    list.Add("customer");
    list.Add("ord*");
    list.Add("Zeta");
    EXPECT_TRUE(list.Find("CUSTOMER", index));
    EXPECT_EQ(list[index], "customer");
    EXPECT_FALSE(list.Find("Orders", index));
    EXPECT_TRUE(list.FindWithWildcard("Orders", index));
    EXPECT_EQ(list[index], "ord*");
    EXPECT_TRUE(list.FindWithWildcard("ORD", index));
    index = 0;
    EXPECT_TRUE(list.FindPrefix("cust", index, 4));
    EXPECT_EQ(list[index], "customer");
  }
  TLocaleStringList plain;
  plain.Add("ord");
  int index = 0;
  EXPECT_FALSE(plain.FindWithWildcard("Orders", index));
}

}  // namespace
}  // namespace peldan
