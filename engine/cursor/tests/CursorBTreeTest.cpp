#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/tests/BTreeTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;
using TWalk = TDataCursor::TWalkResult;

// An uncompressed unique index whose root leaf holds m = (1024 - 13) / (6 + 4) = 101 keys.
constexpr uint32_t SmallLeaf = 101;

class CursorBTreeTest : public BTreeTest {
 protected:
  void Add(uint32_t N, uint32_t Ref = 1) { C->AddKey(KeyOf(Text(N)).data(), Ref); }
  void Remove(uint32_t N) { C->RemoveKey(KeyOf(Text(N)).data()); }
  std::vector<uint32_t> Numbers() {
    std::vector<uint32_t> Out;
    for (const auto& E : Walk(true)) Out.push_back(uint32_t(std::stoul(TextOf(E.first))));
    return Out;
  }
  std::string TextOf(const Bytes& Key) const {
    return std::string(reinterpret_cast<const char*>(Key.data() + 1));
  }
  bool Verifies(uint32_t Count) { return C->VerifyIndexPage(C->GetRootPage(), nullptr, Count); }
  // A root branch over two leaves, the first (the old root) holding Left of the first keys.
  void ExpectTwoLeaves(uint32_t OldRoot, uint32_t Left) {
    auto Root = PageAt(C->GetRootPage());
    ASSERT_EQ(Root->GetPageKind(), pkRootBranch);
    ASSERT_EQ(Root->GetKeyCount(), 2);
    const uint32_t Counts[2] = {Left, SmallLeaf + 1 - Left};
    const uint32_t Firsts[2] = {1, 1 + Left};
    for (uint32_t E = 1; E <= 2; ++E) {
      auto Leaf = PageAt(Root->GetEntryReference(E));
      EXPECT_EQ(Leaf->GetPageKind(), pkLeaf);
      EXPECT_EQ(Leaf->GetKeyCount(), Counts[E - 1]);
      EXPECT_EQ(Root->GetEntryCount(E), Counts[E - 1]);
      EXPECT_EQ(EntryKey(*Root.Get(), E), KeyOf(Text(Firsts[E - 1])));
      EXPECT_EQ(EntryKey(*Leaf.Get(), 1), KeyOf(Text(Firsts[E - 1])));
    }
    EXPECT_EQ(Root->GetEntryReference(1), OldRoot);
    EXPECT_EQ(CheckLevels(), 2u);
    EXPECT_TRUE(Verifies(SmallLeaf + 1));
    EXPECT_EQ(Numbers().size(), SmallLeaf + 1);
  }
};

TEST_F(CursorBTreeTest, FirstKeyMakesARootLeafAndTheLastOneFreesIt) {
  MakeTree({});
  Add(7, 3);
  const uint32_t Root = C->GetRootPage();
  ASSERT_NE(Root, 0u);
  {
    auto P = PageAt(Root);
    EXPECT_EQ(P->GetPageKind(), pkRootLeaf);
    EXPECT_EQ(P->GetKeyCount(), 1);
    EXPECT_EQ(P->GetEntryReference(1), 3u);
  }
  EXPECT_TRUE(C->KeyExists(KeyOf(Text(7)).data()));
  EXPECT_TRUE(C->FindRecordKeyInIndex(KeyOf(Text(7)).data(), 3));
  EXPECT_FALSE(C->FindRecordKeyInIndex(KeyOf(Text(7)).data(), 4));
  Remove(7);
  EXPECT_EQ(C->GetRootPage(), 0u);
  EXPECT_EQ(C->GetFirstFreePage(), Root);
  EXPECT_FALSE(C->KeyExists(KeyOf(Text(7)).data()));
  EXPECT_TRUE(Walk(true).empty());
}

// A full root leaf splits: a key past its last one starts the right leaf alone (an in-order load
// leaves full leaves behind), any other key halves it.
TEST_F(CursorBTreeTest, AFullRootLeafSplitsAtTheEndOrInHalves) {
  struct TCase {
    const char* Name;
    bool LastFirst;  // the greatest key first, so that every later one goes before it
    uint32_t Left;
  };
  const TCase Cases[] = {{"ascending", false, SmallLeaf},
                         {"before the last key", true, (SmallLeaf + 2) / 2}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    MakeTree({});
    // SmallLeaf keys fill the root leaf; the next one, Last, splits it.
    const uint32_t Greatest = SmallLeaf + 1;
    if (Case.LastFirst) Add(Greatest);
    const uint32_t Last = Case.LastFirst ? SmallLeaf : Greatest;
    for (uint32_t N = 1; N < Last; ++N) Add(N);
    {
      auto Root = PageAt(C->GetRootPage());
      ASSERT_EQ(Root->GetPageKind(), pkRootLeaf);
      ASSERT_EQ(Root->GetKeyCount(), SmallLeaf);
    }
    const uint32_t OldRoot = C->GetRootPage();
    Add(Last);
    ExpectTwoLeaves(OldRoot, Case.Left);
    TearDown();
    Folder->DeleteTable("Tree");
  }
}

TEST_F(CursorBTreeTest, NewMinimumRewritesTheFirstEntryOfEveryBranchOnItsPath) {
  // L 200 on 1024-byte pages: 4 entries a page, so 100 keys make a tree of four levels.
  MakeTree({.KeyLength = 200});
  for (uint32_t N = 100; N < 200; ++N) Add(N);
  ASSERT_GE(CheckLevels(), 3u);
  Add(5);
  const Bytes Minimum = KeyOf(Text(5));
  uint32_t PageNo = C->GetRootPage();
  for (;;) {
    auto P = PageAt(PageNo);
    EXPECT_EQ(EntryKey(*P.Get(), 1), Minimum) << "page " << PageNo;
    if (P->IsLeaf()) break;
    PageNo = P->GetEntryReference(1);
  }
  EXPECT_TRUE(Verifies(101));
  CheckLevels();
}

// Three levels of L 200 pages (at most 4 entries, half is 2). Key 400, then 10..390 ascending,
// each going before the last key so that every page splits in half, give root [A B C D] over
// branches of 3, 3, 3 and 4 leaves of 3 keys each.
class BranchRebalanceTest : public CursorBTreeTest {
 protected:
  void SetUp() override {
    MakeTree({.KeyLength = 200});
    Add(400);
    for (uint32_t N = 1; N < 40; ++N) Add(N * 10);
    auto Root = PageAt(C->GetRootPage());
    ASSERT_EQ(Root->GetKeyCount(), 4);
    for (uint32_t E = 1; E <= 4; ++E) Child[E - 1] = Root->GetEntryReference(E);
    ASSERT_EQ(Keys(Child[0]), 3u);
    ASSERT_EQ(Keys(Child[1]), 3u);
    Count = 40;
  }
  uint32_t Keys(uint32_t PageNo) { return PageAt(PageNo)->GetKeyCount(); }
  // Removes every key of the last leaf under Branch.
  void EmptyLastLeaf(uint32_t Branch) {
    std::vector<Bytes> Doomed;
    {
      auto B = PageAt(Branch);
      auto Leaf = PageAt(B->GetEntryReference(B->GetKeyCount()));
      for (uint32_t N = 1; N <= Leaf->GetKeyCount(); ++N)
        Doomed.push_back(EntryKey(*Leaf.Get(), N));
    }
    for (const Bytes& K : Doomed) C->RemoveKey(K.data());
    Count -= uint32_t(Doomed.size());
  }
  void ExpectSound() {
    EXPECT_TRUE(Verifies(Count));
    CheckLevels();
    EXPECT_EQ(Walk(true).size(), Count);
  }
  // Root entry E carries the first key of its child and that child's number.
  void ExpectRootEntry(uint32_t E, uint32_t PageNo) {
    auto Root = PageAt(C->GetRootPage());
    EXPECT_EQ(Root->GetEntryReference(E), PageNo);
    EXPECT_EQ(EntryKey(*Root.Get(), E), EntryKey(*PageAt(PageNo).Get(), 1));
  }

  uint32_t Child[4] = {};
  uint32_t Count = 0;
};

TEST_F(BranchRebalanceTest, SmallBranchBorrowsFromItsLeftSiblingThenMerges) {
  EmptyLastLeaf(Child[1]);
  EXPECT_EQ(Keys(Child[1]), 2u);  // half full: left alone
  EmptyLastLeaf(Child[1]);
  // 3 + 1 entries pooled: the left sibling keeps ceil(4 / 2), this page the rest.
  EXPECT_EQ(Keys(Child[0]), 2u);
  EXPECT_EQ(Keys(Child[1]), 2u);
  ExpectRootEntry(2, Child[1]);
  ExpectSound();
  EmptyLastLeaf(Child[1]);
  // 2 + 1 fit one page: merged into the left sibling, the parent loses an entry.
  EXPECT_EQ(Keys(Child[0]), 3u);
  EXPECT_EQ(PageAt(C->GetRootPage())->GetKeyCount(), 3);
  EXPECT_EQ(C->GetFirstFreePage(), Child[1]);
  ExpectRootEntry(2, Child[2]);
  ExpectSound();
}

TEST_F(BranchRebalanceTest, FirstChildBorrowsFromItsRightSiblingThenMerges) {
  EmptyLastLeaf(Child[0]);
  EmptyLastLeaf(Child[0]);
  // Pooled 1 + 3: the first child keeps floor(4 / 2), the right sibling the rest.
  EXPECT_EQ(Keys(Child[0]), 2u);
  EXPECT_EQ(Keys(Child[1]), 2u);
  ExpectRootEntry(1, Child[0]);
  ExpectRootEntry(2, Child[1]);
  ExpectSound();
  EmptyLastLeaf(Child[0]);
  // 1 + 2 merge into the right sibling, which becomes the first child.
  EXPECT_EQ(Keys(Child[1]), 3u);
  EXPECT_EQ(PageAt(C->GetRootPage())->GetKeyCount(), 3);
  ExpectRootEntry(1, Child[1]);
  EXPECT_EQ(PageAt(Child[1])->GetPriorPage(), 0u);
  ExpectSound();
}

TEST_F(BranchRebalanceTest, RootBranchLeftWithABranchChildGivesWayToIt) {
  // Remove from the top until the root would keep only its first child.
  while (C->GetRootPage() != Child[0]) {
    auto Last = Walk(true).back().first;
    C->RemoveKey(Last.data());
    --Count;
    ASSERT_TRUE(Verifies(Count)) << Count;
  }
  auto Root = PageAt(Child[0]);
  EXPECT_EQ(Root->GetPageKind(), pkRootBranch);
  EXPECT_EQ(Root->GetPriorPage(), 0u);
  EXPECT_EQ(Root->GetNextPage(), 0u);
  ExpectSound();
}

TEST_F(BranchRebalanceTest, EmptyingEveryLeafKeepsTheTreeSound) {
  for (int Round = 0; Round < 100 && C->GetRootPage() != 0; ++Round) {
    // Always the second branch of the level above the leaves when there is one.
    uint32_t Branch = C->GetRootPage();
    while (true) {
      auto B = PageAt(Branch);
      if (B->IsLeaf()) break;
      auto Next = PageAt(B->GetEntryReference(1));
      if (Next->IsLeaf()) break;
      Branch = B->GetEntryReference(std::min<uint32_t>(2, B->GetKeyCount()));
    }
    if (PageAt(Branch)->IsLeaf()) {
      for (const auto& E : Walk(true)) C->RemoveKey(E.first.data());
      Count = 0;
    } else {
      EmptyLastLeaf(Branch);
    }
    if (Count) ExpectSound();
    ASSERT_FALSE(HasFailure()) << "round " << Round;
  }
  EXPECT_EQ(C->GetRootPage(), 0u);
}

TEST_F(CursorBTreeTest, RootBranchWithOneChildGivesWayToIt) {
  MakeTree({});
  for (uint32_t N = 1; N <= SmallLeaf + 1; ++N) Add(N);
  const uint32_t Left = PageAt(C->GetRootPage())->GetEntryReference(1);
  // Empty the right leaf: the root keeps one child, which becomes the root leaf.
  for (uint32_t N = SmallLeaf + 1; N > (SmallLeaf + 2) / 2; --N) Remove(N);
  EXPECT_EQ(C->GetRootPage(), Left);
  auto Root = PageAt(Left);
  EXPECT_EQ(Root->GetPageKind(), pkRootLeaf);
  EXPECT_EQ(Root->GetNextPage(), 0u);
  EXPECT_EQ(Root->GetPriorPage(), 0u);
  EXPECT_TRUE(Verifies((SmallLeaf + 2) / 2));
}

TEST_F(CursorBTreeTest, MissingKeysAndEmptyPagesAreCorruptIndexes) {
  MakeTree({});
  const Bytes K = KeyOf(Text(1));
  EXPECT_EQ(ErrorCodeOf([&] { C->RemoveKey(K.data()); }), PELDAN_INDEXCORRUPT);
  Add(2);
  EXPECT_EQ(ErrorCodeOf([&] { C->RemoveKey(K.data()); }), PELDAN_INDEXCORRUPT);
  EXPECT_EQ(ErrorCodeOf([&] { C->ReplaceKey(K.data(), KeyOf(Text(3)).data(), 1); }),
            PELDAN_INDEXCORRUPT);
  EXPECT_EQ(Numbers(), std::vector<uint32_t>{2});

  TPage Empty(1024u);
  Empty.SetKeyParameters(C->ActiveKeyLength, true, icNone, false);
  Empty.SetPageKind(pkLeaf);
  try {
    C->SearchPageForInsert(Empty, K.data());
    ADD_FAILURE() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_INDEXCORRUPT);
    EXPECT_NE(std::string(E.what()).find("Index page buffers corrupt in the table 'Tree'"),
              std::string::npos)
        << E.what();
  }
  uint32_t N = 0, Position = 1;
  EXPECT_EQ(ErrorCodeOf([&] { C->SearchPageByPosition(Empty, 1, N, Position); }),
            PELDAN_INDEXCORRUPT);
  EXPECT_EQ(ErrorCodeOf([&] { C->SearchPageFirst(Empty, N, Position); }), PELDAN_INDEXCORRUPT);
}

TEST_F(CursorBTreeTest, ReplaceMovesAKeyAndViolationsNameTheIndex) {
  MakeTree({});
  Add(1, 1);
  Add(2, 2);
  C->ReplaceKey(KeyOf(Text(1)).data(), KeyOf(Text(9)).data(), 1);
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{2, 9}));
  EXPECT_TRUE(C->FindRecordKeyInIndex(KeyOf(Text(9)).data(), 1));
  EXPECT_TRUE(C->IsIndexUnique(0));
  EXPECT_TRUE(C->IsIndexUnique(1));
  EXPECT_FALSE(C->IsInTransaction());
  try {
    C->RaiseKeyViolation();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_KEYVIOL);
    EXPECT_NE(std::string(E.what()).find("'ByK'"), std::string::npos) << E.what();
  }
  UseIndex(C, 0);
  try {
    C->RaiseKeyViolation();
  } catch (const EPELDANEngineError& E) {
    EXPECT_NE(std::string(E.what()).find("'Primary'"), std::string::npos) << E.what();
  }
}

TEST_F(CursorBTreeTest, TableRecordCounterFollowsTheAccessors) {
  MakeTree({}, 5);
  EXPECT_EQ(C->GetTableRecordCount(), 5u);
  C->IncTableRecordCount();
  C->DecTableRecordCount();
  C->DecTableRecordCount();
  EXPECT_EQ(C->GetTableRecordCount(), 4u);
  C->SetTableRecordCount(9);
  EXPECT_EQ(C->GetTableRecordCount(), 9u);
}

// Leaf keys 10, 20, 30 (references 1..3) under each search; a branch copy of the same keys.
TEST_F(CursorBTreeTest, PageSearchesChooseTheirEntries) {
  MakeTree({});
  for (uint32_t N : {10, 20, 30}) Add(N, N / 10);
  auto Leaf = PageAt(C->GetRootPage());
  TPage Branch(1024u);
  Branch.SetKeyParameters(C->ActiveKeyLength, true, icNone, false);
  Branch.SetPageKind(pkBranch);
  for (uint32_t E = 0; E < 3; ++E) {
    uint32_t At = E;
    Branch.InsertEntry(Leaf->GetEntryKey(E + 1), At);
    Branch.SetEntryCount(At, 5);
  }
  struct TCase {
    uint32_t Key;
    uint32_t Insert, Delete;   // leaf results
    uint32_t Search, Nearest;  // SearchPage without and with nearest
    bool Found;                // SearchPage / SearchPageExact
    uint32_t Lower, Floor;     // leaf entries of lower bound and floor
    bool LowerHolds, FloorHolds;
    uint32_t BranchEntry;  // every search in the branch copy
  };
  const TCase Cases[] = {
      {5, 0, 1, 1, 1, false, 1, 1, true, false, 1},  {10, 1, 1, 1, 1, true, 1, 1, true, true, 1},
      {15, 1, 1, 1, 2, false, 2, 1, true, true, 1},  {30, 3, 3, 3, 3, true, 3, 3, true, true, 3},
      {35, 3, 3, 3, 3, false, 3, 3, false, true, 3},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Key);
    const Bytes K = KeyOf(Text(T.Key));
    const TPage& L = *Leaf.Get();
    EXPECT_EQ(C->SearchPageForInsert(L, K.data()), T.Insert);
    EXPECT_EQ(C->SearchPageForDelete(L, K.data()), T.Delete);
    uint32_t N = 0, Position = 1;
    EXPECT_EQ(C->SearchPage(L, K.data(), false, N, Position), T.Found);
    EXPECT_EQ(N, T.Search);
    EXPECT_EQ(Position, T.Search);
    Position = 1;
    C->SearchPage(L, K.data(), true, N, Position);
    EXPECT_EQ(N, T.Nearest);
    EXPECT_EQ(C->SearchPageExact(L, K.data(), C->ActiveKeyLength, N), T.Found);
    EXPECT_EQ(N, T.Search);
    EXPECT_EQ(C->SearchPageLowerBound(L, K.data(), N), T.LowerHolds);
    EXPECT_EQ(N, T.Lower);
    EXPECT_EQ(C->SearchPageFloor(L, K.data(), N), T.FloorHolds);
    EXPECT_EQ(N, T.Floor);

    EXPECT_EQ(C->SearchPageForInsert(Branch, K.data()), T.BranchEntry);
    Position = 1;
    EXPECT_FALSE(C->SearchPage(Branch, K.data(), true, N, Position));
    EXPECT_EQ(N, T.BranchEntry);
    EXPECT_EQ(Position, 1 + 5 * (T.BranchEntry - 1));
    EXPECT_TRUE(C->SearchPageLowerBound(Branch, K.data(), N));
    EXPECT_EQ(N, T.BranchEntry);
  }
  // A partial key: the first 3 bytes (null byte and "00") match every entry.
  uint32_t N = 0;
  const Bytes Partial = KeyOf("00");
  EXPECT_TRUE(C->SearchPageExact(*Leaf.Get(), Partial.data(), 3, N));
  // In range: the end key 20 stops the linear search.
  std::memcpy(C->RangeEndKey.data(), KeyOf(Text(20)).data(), C->ActiveKeyLength);
  uint32_t Position = 1;
  EXPECT_FALSE(C->SearchPageInRange(*Leaf.Get(), KeyOf(Text(25)).data(), true, N, Position));
  EXPECT_EQ(N, 2u);
  Position = 1;
  EXPECT_TRUE(C->SearchPageInRange(*Leaf.Get(), KeyOf(Text(20)).data(), false, N, Position));
  EXPECT_EQ(N, 2u);
  Position = 1;
  EXPECT_FALSE(C->SearchPageInRange(*Leaf.Get(), KeyOf(Text(15)).data(), true, N, Position));
  EXPECT_EQ(N, 2u);
  EXPECT_EQ(Position, 2u);
  // Positions in the branch copy: 5 keys below each entry.
  Position = 1;
  EXPECT_TRUE(C->SearchPageByPosition(Branch, 7, N, Position));
  EXPECT_EQ(N, 2u);
  EXPECT_EQ(Position, 6u);
  Position = 1;
  EXPECT_FALSE(C->SearchPageByPosition(Branch, 16, N, Position));
}

TEST_F(CursorBTreeTest, StepsStopAtTheRangeAndSkipHiddenRecords) {
  MakeTree({.KeyLength = 200}, 64);
  for (uint32_t N = 1; N <= 40; ++N) Add(N, N);
  std::memcpy(C->RangeStartKey.data(), KeyOf(Text(5)).data(), C->ActiveKeyLength);
  std::memcpy(C->RangeEndKey.data(), KeyOf(Text(30)).data(), C->ActiveKeyLength);
  C->VisibleBitmap.SetSize(64);
  for (uint32_t N = 1; N <= 40; N += 7) C->VisibleBitmap.SetBit(N);  // 1, 8, 15, 22, 29, 36

  TPage& Leaf = *C->CurrentPage;
  uint32_t N = 0, Position = 0;
  ASSERT_EQ(C->DescendToPosition(8, Leaf, N, Position), TWalk::Found);
  ASSERT_EQ(Leaf.GetEntryReference(N), 8u);
  ASSERT_EQ(Position, 8u);
  std::vector<uint32_t> Seen;
  bool Moved = false;
  while (C->StepNextVisibleInRange(Leaf, N, Position, Moved) == TWalk::Found) {
    Seen.push_back(Leaf.GetEntryReference(N));
    EXPECT_EQ(Position, Leaf.GetEntryReference(N));
  }
  EXPECT_EQ(Seen, (std::vector<uint32_t>{15, 22, 29}));
  // The failing step moved onto 31, the first key past the end.
  EXPECT_TRUE(Moved);
  EXPECT_EQ(Leaf.GetEntryReference(N), 31u);

  Seen.clear();
  while (C->StepPriorInRange(Leaf, N, Position, Moved) == TWalk::Found)
    Seen.push_back(Leaf.GetEntryReference(N));
  EXPECT_EQ(Seen.size(), 26u);  // 30 down to 5
  EXPECT_EQ(Seen.back(), 5u);
  EXPECT_EQ(Leaf.GetEntryReference(N), 4u);

  Seen.clear();
  while (C->StepPriorVisible(Leaf, N, Position, Moved) == TWalk::Found)
    Seen.push_back(Leaf.GetEntryReference(N));
  EXPECT_EQ(Seen, std::vector<uint32_t>{1});
  EXPECT_FALSE(Moved);
  EXPECT_EQ(Position, 1u);
}

TEST_F(CursorBTreeTest, FreedPagesAreReused) {
  MakeTree({.KeyLength = 200});
  uint32_t Pages = 0;
  for (int Cycle = 0; Cycle < 5; ++Cycle) {
    for (uint32_t N = 1; N <= 150; ++N) Add((N * 37) % 151);
    for (uint32_t N = 1; N <= 150; ++N) Remove((N * 53) % 151);
    ASSERT_EQ(C->GetRootPage(), 0u);
    if (Cycle == 1) Pages = C->Table->GetIndexPageCount();
    if (Cycle > 1) {
      EXPECT_EQ(C->Table->GetIndexPageCount(), Pages) << "cycle " << Cycle;
    }
  }
}

// ---- damaged trees end in 8965, never in a loop ----

class DamagedTreeTest : public CursorBTreeTest {
 protected:
  void SetUp() override {
    MakeTree({.KeyLength = 200});
    for (uint32_t N = 1; N <= 30; ++N) Add(N, N);
    // What the cursor wrote itself is no change from outside.
    C->StoreChangeCounters();
  }
  uint32_t LeftmostLeaf() {
    uint32_t PageNo = C->GetRootPage();
    for (;;) {
      auto P = PageAt(PageNo);
      if (P->IsLeaf()) return PageNo;
      PageNo = P->GetEntryReference(1);
    }
  }
  uint16_t DescendError() {
    return ErrorCodeOf([&] {
      uint32_t N, Position;
      C->DescendToPosition(1, *C->CurrentPage, N, Position);
    });
  }
};

TEST_F(DamagedTreeTest, BranchPointingAtItselfIsTooDeep) {
  const uint32_t Root = C->GetRootPage();
  const uint32_t Child = PageAt(Root)->GetEntryReference(1);
  auto P = PageAt(Child);
  for (uint32_t E = 1; E <= P->GetKeyCount(); ++E) P->SetEntryReference(E, Child);
  EXPECT_EQ(DescendError(), PELDAN_INDEXCORRUPT);
  EXPECT_EQ(ErrorCodeOf([&] { Add(0); }), PELDAN_INDEXCORRUPT);
  EXPECT_FALSE(C->VerifyIndexPage(Root, nullptr, 30));
}

TEST_F(DamagedTreeTest, LeafLinksThatDoNotMatchStopTheStep) {
  const uint32_t First = LeftmostLeaf();
  uint32_t Second;
  {
    auto P = PageAt(First);
    Second = P->GetNextPage();
    auto S = PageAt(Second);
    S->SetPriorPage(Second);  // back link no longer to First
  }
  TPage& Leaf = *C->CurrentPage;
  uint32_t N = 0, Position = 0;
  ASSERT_EQ(C->DescendToPosition(1, Leaf, N, Position), TWalk::Found);
  bool Moved = false;
  EXPECT_EQ(ErrorCodeOf([&] {
              while (C->StepNext(Leaf, N, Position, Moved) == TWalk::Found) {
              }
            }),
            PELDAN_INDEXCORRUPT);

  // A leaf linked to itself with equal keys: the visible step gives up instead of looping.
  auto A = PageAt(First);
  A->SetPriorPage(First);
  A->SetNextPage(First);
  for (uint32_t E = 1; E <= A->GetKeyCount(); ++E) A->SetEntryKey(E, A->GetEntryKey(1));
  Leaf.Assign(*A.Get());
  N = Leaf.GetKeyCount();
  C->VisibleBitmap.SetSize(64);  // nothing visible
  EXPECT_EQ(ErrorCodeOf([&] { C->StepNextVisible(Leaf, N, Position, Moved); }),
            PELDAN_INDEXCORRUPT);
}

TEST_F(DamagedTreeTest, VerificationFindsWrongCountsKeysAndReferences) {
  const uint32_t Root = C->GetRootPage();
  EXPECT_TRUE(C->VerifyIndexPage(Root, nullptr, 30));
  EXPECT_FALSE(C->VerifyIndexPage(Root, nullptr, 29));
  EXPECT_FALSE(C->VerifyIndexPage(Root, KeyOf(Text(2)).data(), 30));
  {
    auto Leaf = PageAt(LeftmostLeaf());
    Leaf->SetEntryReference(1, 65);  // beyond the 64 physical records
  }
  EXPECT_FALSE(C->VerifyIndexPage(Root, nullptr, 30));
  EXPECT_FALSE(C->VerifyIndexPage(C->Table->GetIndexPageCount() + 5, nullptr, 30));
}

}  // namespace
}  // namespace peldan
