#include <gtest/gtest.h>

#include <string>

#include "engine/support/CodePage.h"

namespace peldan {
namespace {

// Katakana whose trail bytes look like ASCII: ソ 83 5C ("\"), ゼ 83 5B ("["), ゾ 83 5D ("]"),
// ポ 83 7C ("|"), ァ 83 40 ("@"), ヂ 83 61 ("a"), ホ 83 7A ("z"); 表 95 5C.
struct CaseRow {
  const char* in;
  const char* upper;
  const char* lower;
};

TEST(CodePageTest, CasingNeverTouchesTrailBytes) {
  const CaseRow rows[] = {
      {"\x83\x5C", "\x83\x5C", "\x83\x5C"},
      {"\x83\x5B\x83\x5D", "\x83\x5B\x83\x5D", "\x83\x5B\x83\x5D"},
      {"\x83\x7C\x83\x40", "\x83\x7C\x83\x40", "\x83\x7C\x83\x40"},
      {"\x83\x61", "\x83\x61", "\x83\x61"},  // ヂ must not become ア (83 41)
      {"\x83\x7A"
       "a",
       "\x83\x7A"
       "A",
       "\x83\x7A"
       "a"},
      {"a\x95\x5C"
       "b",
       "A\x95\x5C"
       "B",
       "a\x95\x5C"
       "b"},
      {"Mix\x83\x61xZ", "MIX\x83\x61XZ", "mix\x83\x61xz"},
      {"\x82\x81\x82\x60", "\x82\x60\x82\x60", "\x82\x81\x82\x81"},  // full-width ａＡ
      {"\x83\xBF", "\x83\x9F", "\x83\xBF"},                          // Greek α
      {"\x84\x70\x84\x80\x84\x91", "\x84\x40\x84\x4F\x84\x60", "\x84\x70\x84\x80\x84\x91"},
      {"\xB1"
       "a",
       "\xB1"
       "A",
       "\xB1"
       "a"},                        // half-width katakana is a single byte
      {"x\x83", "X\x83", "x\x83"},  // a lead byte at the end stands alone
  };
  for (const auto& r : rows) {
    EXPECT_EQ(UpperCase(r.in), r.upper) << r.in;
    EXPECT_EQ(LowerCase(r.upper), r.lower) << r.in;
    std::string buf = r.in;
    UpperCaseText(buf.data());
    EXPECT_EQ(buf, r.upper);
  }
}

TEST(CodePageTest, SteppingTreatsPairsAsOneCharacter) {
  // Every trail byte of interest, after an ASCII byte and after a double-byte character.
  for (int trail : {0x40, 0x5B, 0x5C, 0x5D, 0x61, 0x7A, 0x7C}) {
    std::string s = std::string("a\x83") + static_cast<char>(trail) + "\\";
    EXPECT_EQ(NextCharOffset(s, 0), 1u);
    EXPECT_EQ(NextCharOffset(s, 1), 3u) << trail;
    EXPECT_EQ(NextCharOffset(s, 3), 4u);
    EXPECT_EQ(CharCount(s), 3u);
    EXPECT_FALSE(IsCharBoundary(s, 2));
    EXPECT_TRUE(IsCharBoundary(s, 3));
    EXPECT_EQ(CharCodeAt(s, 1), 0x8300 | trail);
  }
  const char text[] = "\x83\x61\x83";  // a lead byte before the terminator
  const char* p = NextCharPos(text);
  EXPECT_EQ(p, text + 2);
  p = NextCharPos(p);
  EXPECT_EQ(p, text + 3);
  EXPECT_EQ(NextCharPos(p), p);  // never past the zero
}

TEST(CodePageTest, CutNeverSplitsACharacter) {
  const std::string s =
      "ab\x83\x5C"
      "c\x95\x5C";  // a b ソ c 表
  const size_t expected[] = {0, 1, 2, 2, 4, 5, 5, 7, 7};
  for (size_t w = 0; w < std::size(expected); ++w)
    EXPECT_EQ(CutToByteWidth(s, w), expected[w]) << w;
}

TEST(CodePageTest, Utf8RoundTripAtTheEdges) {
  bool ok = false;
  EXPECT_EQ(Cp932ToUtf8("\x83\x5C\x95\x5C"
                        "A",
                        &ok),
            "ソ表A");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Utf8ToCp932("ヂア①", &ok), "\x83\x61\x83\x41\x87\x40");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Cp932ToUtf8("a\x83", &ok), "a?");  // truncated pair
  EXPECT_FALSE(ok);
}

// Text of 7-bit bytes alone is taken as it stands; beside a double-byte character the same byte
// goes through the full conversion, which must agree with that.
TEST(CodePageTest, SevenBitTextConvertsAsItStands) {
  for (int b = 0; b < 0x80; ++b) {
    const std::string One(1, char(b));
    bool ok = false;
    EXPECT_EQ(Cp932ToUtf8(One, &ok), One) << b;
    EXPECT_TRUE(ok);
    EXPECT_EQ(Utf8ToCp932(One, &ok), One) << b;
    EXPECT_TRUE(ok);
    EXPECT_EQ(Cp932ToUtf8(One + "\x82\xA0", &ok), One + "あ") << b;
    EXPECT_EQ(Utf8ToCp932(One + "あ", &ok), One + "\x82\xA0") << b;
  }
}

}  // namespace
}  // namespace peldan
