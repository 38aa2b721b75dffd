/*
 * Checks how a table's full-text parameters, its stop words and its space and include characters,
 * are defaulted, stored in a chain of index pages and read back. Most tests set parameters through
 * one cursor, destroy it, and read them through a new one, so the values compared have passed
 * through the table. The chain reader is also run alone over hand-made pages, where damaged
 * counts, lengths and links must be refused. Tables in memory are covered last, as they store
 * nothing unless parameters are given to them.
 */
#include <fstream>

#include "engine/cursor/TextParamsChain.h"
#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;

// The three parameters as one value, so that a single comparison covers them all.
struct TParams {
  std::vector<std::string> Words;
  TTextIndexCharSet Space, Include;
  bool operator==(const TParams&) const = default;
};

TParams Defaults() {
  TParams P;
  TDataEngine::GetDefaultTextIndexParams(P.Words, P.Space, P.Include);
  // Cursors return stop words in the locale list's order, so the engine's defaults are put through
  // the same list before they are compared.
  TLocaleStringList Sorted;
  for (const auto& W : P.Words) Sorted.Add(W);
  P.Words = Sorted.Items();
  return P;
}

TTextIndexCharSet Chars(std::string_view Text) {
  TTextIndexCharSet S;
  // The loop variable is unsigned because a byte above 127 held in a signed char would become a
  // huge bit index, for which set throws.
  for (unsigned char C : Text) S.set(C);
  return S;
}

TLocaleStringList Words(std::initializer_list<std::string> List) {
  TLocaleStringList L;
  for (const auto& W : List) L.Add(W);
  return L;
}

class CursorTextParamsTest : public CursorTest {
 protected:
  // The result holds copies taken before the cursor is destroyed. A new cursor is opened for each
  // call, so nothing comes from the cursor that made a change.
  TParams Read(const std::string& Name) {
    TDataCursor* C = CursorOn(Name);
    TParams P{C->GetTextIndexStopWords().Items(), C->GetTextIndexSpaceChars(),
              C->GetTextIndexIncludeChars()};
    TDataCursor::Destroy(C);
    return P;
  }
  void Create(const std::string& Name, TTableDefinition T) {
    TDataCursor* C = CursorOn(Name, false);
    // CreateTable refuses a cursor without exclusive access.
    C->Exclusive = true;
    C->CreateTable(T);
    TDataCursor::Destroy(C);
  }
};

TEST_F(CursorTextParamsTest, ParametersAtCreateAndAfterAChange) {
  // A table made by the folder alone has no parameter pages: the engine's defaults.
  MakeIntegerTable("Plain", {1});
  EXPECT_EQ(Read("Plain"), Defaults());

  // Empty sets and no stop-word list at create: the defaults, written to a page.
  Create("Cases", SinseiT32());
  EXPECT_EQ(Read("Cases"), Defaults());
  TTableDefinition T = SinseiT32();
  T.StopWords = Words({"ZEBRA", "apple"});
  T.SpaceChars = Chars(" #");
  Create("Given", T);
  TParams Given = Read("Given");
  // The order is the locale's, with apple first; by byte value the capital Z would come before the
  // small a.
  EXPECT_EQ(Given.Words, (std::vector<std::string>{"apple", "ZEBRA"}));
  EXPECT_EQ(Given.Space, Chars(" #"));
  // Each parameter is defaulted on its own: the include set was left empty and gets the default,
  // although the words and space characters were given.
  EXPECT_EQ(Given.Include, Defaults().Include);

  // A change is written at close and read back by the next cursor.
  TDataCursor* C = CursorOn("Plain");
  const TLocaleStringList New = Words({"uno", "dos"});
  C->SetTextIndexParams(&New, Chars("|"), Chars("xyz"));
  // The cursor that made the change sees it at once, before anything is written.
  EXPECT_EQ(C->GetTextIndexSpaceChars(), Chars("|"));
  TDataCursor::Destroy(C);
  EXPECT_EQ(Read("Plain"), (TParams{{"dos", "uno"}, Chars("|"), Chars("xyz")}));
  // Without a list the words are cleared.
  C = CursorOn("Plain");
  // This differs from creation, where leaving out the list gives the default words.
  C->SetTextIndexParams(nullptr, Chars("|"), Chars("xyz"));
  TDataCursor::Destroy(C);
  EXPECT_TRUE(Read("Plain").Words.empty());
}

TEST_F(CursorTextParamsTest, ManyWordsSpanAChainOfPages) {
  TTableDefinition T = SinseiT32();
  T.IndexPageSize = 1024;
  TLocaleStringList Many;
  for (int I = 0; I < 300; ++I)
    Many.Add("word" + std::to_string(I) + std::string(size_t(I % 40), 'x'));
  // This word sorts ahead of every "word..." entry, which puts it at index 0 and leaves the others
  // at the same index in both lists.
  Many.Add(std::string(300, 'L'));  // stored as its first 255 characters
  T.StopWords = Many;
  Create("Cases", T);
  const TParams P = Read("Cases");
  ASSERT_EQ(P.Words.size(), 301u);
  EXPECT_EQ(P.Words[0].size(), 255u);
  // Starts at 1 because entry 0 comes back shortened and cannot equal the original.
  for (size_t I = 1; I < P.Words.size(); ++I) EXPECT_EQ(P.Words[I], Many[int(I)]);

  // Fewer words later reuse the chain's first pages.
  TDataCursor* C = CursorOn("Cases");
  const uint32_t Pages = C->Table->GetIndexPageCount();
  // The words as stored take 7,895 bytes, their 301 four-byte lengths 1,204 and the count 4. These
  // 9,103 bytes fill more than nine pages of 1,011 data bytes, so at least ten are needed even
  // before the character sets.
  EXPECT_GE(Pages, 10u);
  const TLocaleStringList Few = Words({"one"});
  C->SetTextIndexParams(&Few, Chars(" "), Chars("a"));
  TDataCursor::Destroy(C);
  EXPECT_EQ(Read("Cases").Words, (std::vector<std::string>{"one"}));
  C = CursorOn("Cases");
  // The shorter list neither adds pages to the index file nor shrinks it.
  EXPECT_EQ(C->Table->GetIndexPageCount(), Pages);
  TDataCursor::Destroy(C);
}

TEST_F(CursorTextParamsTest, ABrokenChainIsDamage) {
  TTableDefinition T = SinseiT32();
  T.IndexPageSize = 1024;
  TLocaleStringList Many;
  // The count, lengths and words come to 2,894 bytes, almost three pages of 1,011, so the first
  // page has to link to another.
  for (int I = 0; I < 200; ++I) Many.Add("stopword" + std::to_string(I));
  T.StopWords = Many;
  Create("Cases", T);
  // The first page's next link (header bytes 7-10 of page 1) cut: the chain ends mid-value.
  {
    std::fstream F(Dir / "Cases.idx", std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(25088 + 7);
    const uint32_t Zero = 0;
    F.write(reinterpret_cast<const char*>(&Zero), 4);
  }
  TDataCursor* C = CursorOn("Cases");
  // Opening the cursor succeeded on the damaged chain, as the parameters are read only when asked
  // for.
  EXPECT_EQ(ErrorCodeOf([&] { C->LoadTextIndexParams(); }), PELDAN_INDEXCORRUPT);
  // A failed load must not count as done, or later calls would take incomplete parameters as the
  // table's own.
  EXPECT_FALSE(C->TextParamsLoaded);
  TDataCursor::Destroy(C);
}

// The chain reader alone, over pages held in memory.
TEST(TextParamsChainTest, CountsAndLinksAreNeverTrusted) {
  // 13 bytes of every page are its header, which leaves 1,011 for data.
  constexpr uint32_t PageSize = 1024, Room = PageSize - 13;
  // Pads the data with zeros to a full page. Kind 4 is the one the reader accepts; the cases with
  // 2 and 3 rely on that.
  auto Page = [](std::vector<uint8_t> Head, uint32_t Next = 0, uint8_t Kind = 4) {
    TTextParamsPage P{Kind, Next, std::move(Head)};
    P.Data.resize(Room);
    return P;
  };
  // Least significant byte first, as the chain stores its numbers.
  auto U32 = [](uint32_t V) {
    return std::vector<uint8_t>{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  };
  struct TCase {
    const char* What;
    std::vector<TTextParamsPage> Pages;  // page N at index N - 1
    bool Sound;
  };
  // The smallest sound content: no words, a 32-byte space set with every bit on, and an include
  // set of length 0.
  std::vector<uint8_t> Good = U32(0);
  for (auto Part : {U32(32), std::vector<uint8_t>(32, 0xFF), U32(0)})
    Good.insert(Good.end(), Part.begin(), Part.end());
  // Each unsound case breaks one rule. 0x80000000 is negative as a signed count. 300 empty words
  // need 4 + 1,200 bytes, more than the single page of 1,011 holds. A word of 1,012 bytes exceeds
  // a page's data. 400 words need 1,604 bytes, so the reader has to follow the link, which leads
  // back to the same page or to one of another kind. The last case has sound content and only the
  // wrong kind.
  const std::vector<TCase> Cases = {
      {"sound", {Page(Good)}, true},
      {"negative count", {Page(U32(0x80000000u))}, false},
      {"count past the chain", {Page(U32(300))}, false},
      {"word longer than a page",
       {Page([&] {
         auto B = U32(1);
         auto L = U32(Room + 1);
         B.insert(B.end(), L.begin(), L.end());
         return B;
       }())},
       false},
      {"link to itself", {Page(U32(400), 1)}, false},
      {"link to a page of another kind", {Page(U32(400), 2), Page({}, 0, 2)}, false},
      {"first page of another kind", {Page(Good, 0, 3)}, false},
  };
  for (const TCase& Case : Cases) {
    auto Reader = [&](uint32_t N, TTextParamsPage& Out) {
      // A number outside the list leaves Out as the reader passed it in.
      if (N >= 1 && N <= Case.Pages.size()) Out = Case.Pages[N - 1];
    };
    TLocaleStringList Words;
    TTextIndexCharSet Space, Include;
    EXPECT_EQ(TTextParamsChain::Read(PageSize, 1, Reader, Words, Space, Include), Case.Sound)
        << Case.What;
    if (Case.Sound) {
      // 32 bytes of 0xFF set 32 * 8 = 256 bits, one for each character.
      EXPECT_EQ(Space.count(), 256u);
    }
  }
}

// A private table in memory (a query's result) stores no parameters of its own: it reads the
// engine's, also after it is emptied, and parameters set on it later are kept through emptying.
TEST_F(CursorTextParamsTest, APrivateTableInMemoryReadsTheDefaults) {
  TDataCursor* C = CursorOn("m1", false);
  C->Temporary = true;
  C->Exclusive = true;
  TTableDefinition T = SinseiT32();
  T.FilesInMemory = true;
  // Keeps the cursor open after creation, since the private table is read through this same
  // cursor.
  T.Reopen = true;
  C->CreateTable(T);
  // 0 means that there is no parameter page; tables on disk have theirs at page 1.
  EXPECT_EQ(C->GetTextDataRootPage(), 0u);
  EXPECT_EQ((TParams{C->GetTextIndexStopWords().Items(), C->GetTextIndexSpaceChars(),
                     C->GetTextIndexIncludeChars()}),
            Defaults());
  C->EmptyTable();
  EXPECT_EQ(C->GetTextDataRootPage(), 0u);
  EXPECT_EQ(C->GetTextIndexStopWords().Items(), Defaults().Words);
  const TLocaleStringList New = Words({"uno"});
  C->SetTextIndexParams(&New, Chars("|"), Chars("xyz"));
  C->EmptyTable();
  EXPECT_EQ((TParams{C->GetTextIndexStopWords().Items(), C->GetTextIndexSpaceChars(),
                     C->GetTextIndexIncludeChars()}),
            (TParams{{"uno"}, Chars("|"), Chars("xyz")}));
  TDataCursor::Destroy(C);

  // Parameters given at create are stored as for any other table.
  C = CursorOn("m2", false);
  C->Temporary = true;
  C->Exclusive = true;
  // T still asks for files in memory and for reopening; the stop words are the only difference
  // from the first table.
  T.StopWords = Words({"loan"});
  C->CreateTable(T);
  C->EmptyTable();
  EXPECT_EQ(C->GetTextIndexStopWords().Items(), std::vector<std::string>{"loan"});
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
