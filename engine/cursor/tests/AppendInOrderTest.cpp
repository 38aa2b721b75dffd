// Records appended in the key order of one index, as a sorted result is written: the tree the
// in-order batch builds is the one appending the same records one by one builds, leaf for leaf,
// for every index, whatever the order does to the others.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/IndexDefinition.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/Page.h"

namespace peldan {
namespace {

using namespace cursortest;

// The same accounts go into two tables of one layout, row by row into one and as a single batch
// into the other, and then both index trees are compared page by page. Accounts are first sorted
// by keys the cursor itself builds, so the batch arrives in true index order. Helpers that select
// an index put it back to 0 before they return, because key building and page unpacking depend on
// the selection. The second test runs the batch alone, against an index file made to look full.
struct TAccount {
  int32_t ID;
  std::string Name;
  int32_t Amount;  // negative: NULL
};

class AppendInOrderTest : public EditTest {
 protected:
  // The creating cursor is destroyed before the second one opens the table exclusively. The caller
  // owns the cursor returned and must destroy it.
  TDataCursor* MakeExclusive(const std::string& Name, uint8_t Compression) {
    TDataCursor* Creator = CursorOn(Name, false);
    Creator->Exclusive = true;
    TTableDefinition T = Accounts();
    for (int I = 0; I <= 2; ++I) T.Indexes[I].SetCompression(Compression);
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    TDataCursor* C = CursorOn(Name, false);
    C->Exclusive = true;
    C->Open();
    return C;
  }
  static TRow RowOf(TDataCursor& C, const TAccount& A) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", A.ID);
    PutText(C, R, "NAME", A.Name);
    // A negative amount is never written, so the column keeps the state NewRow gave it.
    if (A.Amount >= 0) Put<int32_t>(C, R, "AMOUNT", A.Amount);
    return R;
  }
  // Accounts in the key order of index I (equal keys as they came).
  static std::vector<TAccount> InOrder(TDataCursor& C, const std::vector<TAccount>& Accounts,
                                       uint8_t I) {
    C.SetIndexNumber(I);
    // Valid only after the index is selected, since the key length belongs to that index.
    const uint32_t Length = C.ActiveKeyLength;
    std::vector<std::vector<uint8_t>> Keys;
    for (const TAccount& A : Accounts) {
      TRow R = RowOf(C, A);
      Keys.emplace_back(RangeKeySize);
      C.BuildKey(R.data(), Keys.back().data());
    }
    std::vector<std::size_t> Order(Accounts.size());
    for (std::size_t N = 0; N < Order.size(); ++N) Order[N] = N;
    // Positions are sorted rather than accounts, which keeps keys and accounts matched by number.
    // IDs 5, 3, 4 in an ascending index give the order 1, 2, 0.
    std::stable_sort(Order.begin(), Order.end(), [&](std::size_t A, std::size_t B) {
      return C.CompareKeys(Keys[A].data(), Keys[B].data(), Length) < 0;
    });
    C.SetIndexNumber(0);
    std::vector<TAccount> Out;
    for (const std::size_t N : Order) Out.push_back(Accounts[N]);
    return Out;
  }
  static uint16_t AppendInOrder(TDataCursor& C, const std::vector<TAccount>& Accounts) {
    std::vector<TRow> Rows;
    for (const TAccount& A : Accounts) Rows.push_back(RowOf(C, A));
    std::vector<uint8_t*> Pointers;
    // Pointers are taken once Rows has stopped growing, and Rows has to live until the append
    // returns.
    for (TRow& R : Rows) Pointers.push_back(R.data());
    return ErrorCodeOf([&] { C.AppendRecords(Pointers.data(), Pointers.size()); });
  }
  static uint16_t AppendEach(TDataCursor& C, const std::vector<TAccount>& Accounts) {
    for (const TAccount& A : Accounts) {
      TRow R = RowOf(C, A);
      // Stops at the first refused row, so the rows after it are not tried.
      if (const uint16_t Code = ErrorCodeOf([&] { C.AppendRecord(R.data(), false); })) return Code;
    }
    return 0;
  }
  // Every page of index I level by level from the root: its kind, and its entries' keys,
  // references, subtree counts and packed lengths.
  static std::vector<std::vector<uint8_t>> Tree(TDataCursor& C, uint8_t I, uint32_t& Levels) {
    std::vector<std::vector<uint8_t>> Out;
    Levels = 0;
    // Pages unpack by the key parameters of the index selected.
    C.SetIndexNumber(I);
    // A root of 0 means no tree: the result is empty and Levels stays 0.
    uint32_t First = C.Table->GetIndexRootPage(I);
    while (First != 0) {
      ++Levels;
      uint32_t Down = 0;
      for (uint32_t No = First; No != 0;) {
        // Held for one turn of the loop, so the next page number is read before the page is let
        // go.
        THeldBuffer<TPage> P(C.ReadIndexPage(No));
        std::vector<uint8_t> Bytes{P->GetPageKind()};
        for (uint32_t N = 1; N <= P->GetKeyCount(); ++N) {
          const uint8_t* Key = P->GetEntryKey(N);
          Bytes.insert(Bytes.end(), Key, Key + P->KeyLength());
          // The low three bytes of each, lowest first: 70000 becomes 70 11 01 in hex. In a branch
          // the reference is a child's page number, so equal trees also agree on how their child
          // pages are numbered.
          for (const uint32_t V : {P->GetEntryReference(N), P->GetEntryCount(N)})
            Bytes.insert(Bytes.end(), {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16)});
          Bytes.insert(Bytes.end(), {P->GetEntryPrefix(N), P->GetEntryTrailing(N)});
        }
        // Only the first branch page of a level sets the way down, to its leftmost child. Leaves
        // leave Down at 0, which ends the outer loop.
        if (P->IsBranch() && Down == 0) Down = P->GetEntryReference(1);
        Out.push_back(std::move(Bytes));
        No = P->GetNextPage();
      }
      First = Down;
    }
    C.SetIndexNumber(0);
    return Out;
  }
  // Record IDs in the order of index I.
  static std::vector<uint32_t> Order(TDataCursor& C, uint8_t I) {
    C.SetIndexNumber(I);
    std::vector<uint32_t> Out;
    TRow R(C.RecordSize + 8u, 0);
    C.SetToBegin();
    // Any code but PELDAN_NONE ends the walk, an error included; callers compare the length with
    // the record count to notice a walk cut short.
    while (C.GetNextRecord(R.data()) == PELDAN_NONE)
      Out.push_back(TDataCursor::GetRecordID(R.data()));
    C.SetIndexNumber(0);
    return Out;
  }
};

TEST_F(AppendInOrderTest, BuildsTheTreeAppendsOneByOneBuild) {
  auto Accounts = [](int32_t From, int32_t To) {
    std::vector<TAccount> Out;
    for (int32_t ID = From; ID < To; ++ID) {
      // 7919 shares no factor with 100000, so these names are distinct for any 100000 consecutive
      // IDs while jumping about in name order. ID 13 gives name102947.
      std::string Name = "name" + std::to_string(100000 + (ID * 7919) % 100000);
      if (ID % 3 == 0) Name[0] = 'N';  // case-insensitive order mixes the cases
      // Many equal amounts, and NULLs among them.
      Out.push_back({ID, Name, ID % 11 == 0 ? -1 : ID % 37});
    }
    return Out;
  };
  // What one leaf of each index takes, from a table holding one key.
  uint32_t LeafMax[3] = {};
  {
    TDataCursor* Probe = MakeExclusive("Probe", icNone);
    ASSERT_EQ(AppendEach(*Probe, Accounts(1, 2)), 0);
    for (uint8_t I = 0; I <= 2; ++I) {
      THeldBuffer<TPage> P(Probe->ReadIndexPage(Probe->Table->GetIndexRootPage(I)));
      // Measured without compression, so the cases built from it sit exactly at and just past a
      // leaf's capacity only for uncompressed tables.
      LeafMax[I] = P->GetMaxEntries();
    }
    TDataCursor::Destroy(Probe);
  }
  std::vector<TAccount> Clash = Accounts(5000, 5100);
  // Row 60 takes the name of row 10 in capitals: Name174190 becomes NAME174190. In ID order 60
  // rows go in before the clash, and both ways of appending must keep the same ones.
  Clash[60].Name = "NAME" + Clash[10].Name.substr(4);
  struct TCase {
    std::string What;
    uint8_t Index;  // whose order the batch comes in
    std::vector<TAccount> Before, Batch;
    uint16_t Code = 0;
    uint32_t MinLevels = 0;
  } Cases[] = {
      {"empty", 0, {}, {}},
      {"one row", 0, {}, Accounts(1, 2)},
      {"exactly one leaf", 0, {}, Accounts(1, 1 + int32_t(LeafMax[0]))},
      {"one more than a leaf", 0, {}, Accounts(1, 2 + int32_t(LeafMax[0])), 0, 2},
      {"one more than a name leaf", 1, {}, Accounts(1, 2 + int32_t(LeafMax[1])), 0, 2},
      {"many levels", 1, {}, Accounts(1, 40000), 0, 3},
      {"equal descending amounts and NULLs", 2, {}, Accounts(1, 3000), 0, 2},
      {"after rows already there", 0, Accounts(1, 700), Accounts(700, 2500)},
      {"before rows already there", 0, Accounts(2000, 2600), Accounts(1, 2000)},
      {"a unique name taken in another case", 0, Accounts(1, 50), Clash, PELDAN_KEYVIOL},
  };
  for (const uint8_t Compression : {uint8_t(icNone), uint8_t(icFull)})
    for (const TCase& Case : Cases) {
      SCOPED_TRACE(Case.What + (Compression ? ", compressed" : ""));
      TDataCursor* Each = MakeExclusive("Each", Compression);
      TDataCursor* Batch = MakeExclusive("Batch", Compression);
      // The earlier rows go in one by one on both sides, so the tables start alike and only the
      // way the batch is written differs.
      ASSERT_EQ(AppendEach(*Each, InOrder(*Each, Case.Before, Case.Index)), 0);
      ASSERT_EQ(AppendEach(*Batch, InOrder(*Batch, Case.Before, Case.Index)), 0);
      // Sorted once and given to both tables, so that ties cannot come in a different order.
      const std::vector<TAccount> Batched = InOrder(*Batch, Case.Batch, Case.Index);
      EXPECT_EQ(AppendEach(*Each, Batched), Case.Code);
      EXPECT_EQ(AppendInOrder(*Batch, Batched), Case.Code);
      EXPECT_TRUE(RecordsInUse(*Each) == RecordsInUse(*Batch));
      ExpectCensus(*Batch);
      for (uint8_t I = 0; I <= 2; ++I) {
        SCOPED_TRACE("index " + std::to_string(I));
        uint32_t Levels = 0, EachLevels = 0;
        const auto Built = Tree(*Batch, I, Levels);
        EXPECT_TRUE(Built == Tree(*Each, I, EachLevels));
        EXPECT_EQ(Levels, EachLevels);
        // Compressed pages may hold more keys, so the least number of levels is demanded only
        // without compression.
        if (I == Case.Index && Compression == icNone) EXPECT_GE(Levels, Case.MinLevels);
        const std::vector<uint32_t> Keys = Order(*Batch, I);
        EXPECT_EQ(Keys, Order(*Each, I));
        EXPECT_EQ(Keys.size(), Batch->GetTableRecordCount());
      }
      TDataCursor::Destroy(Each);
      TDataCursor::Destroy(Batch);
      // The next case creates tables under the same names.
      Folder->DeleteTable("Each");
      Folder->DeleteTable("Batch");
    }
}

// The index file at its size limit refuses the first key that needs a new leaf: the records
// before it stay, whole, that one leaves nothing, and with room again the rest go in.
TEST_F(AppendInOrderTest, ABatchRefusedByAFullIndexFileKeepsWholeRecordsOnly) {
  for (const uint8_t Compression : {uint8_t(icNone), uint8_t(icFull)}) {
    SCOPED_TRACE(int(Compression));
    TDataCursor* C = MakeExclusive("Full", Compression);
    std::vector<TAccount> Rows;
    for (int32_t ID = 1; ID <= 3000; ++ID)
      Rows.push_back({ID, "n" + std::to_string(100000 + ID), ID % 50});
    TIndexFile& F = C->Table->IndexFile();
    // One row first, so that the trees have their root pages before the file is declared full.
    ASSERT_EQ(AppendInOrder(*C, {Rows[0]}), 0);
    const int32_t Pages = int32_t(C->Table->GetIndexPageCount());
    // Pretends the file already has as many pages as the size limit allows, so the next new page
    // is refused without writing a huge file.
    F.SetLastBufferNo(int32_t(GetEngine().MaxFileSize() / F.PageSize()));
    EXPECT_EQ(AppendInOrder(*C, std::vector<TAccount>(Rows.begin() + 1, Rows.end())),
              PELDAN_TABLEFULL);
    // The true page count from before the batch goes back, so that new pages follow the real ones.
    F.SetLastBufferNo(Pages);
    const uint32_t Kept = C->GetTableRecordCount();
    // Some rows of the batch must have gone in and some not, or the refusal was not met midway.
    ASSERT_GT(Kept, 1u);
    ASSERT_LT(Kept, 3000u);
    std::vector<uint32_t> IDs;
    for (const auto& [Slot, Bytes] : RecordsInUse(*C))
      IDs.push_back(uint32_t(Get<int32_t>(*C, Bytes.data(), "ID")));
    std::sort(IDs.begin(), IDs.end());
    // Sorted IDs running from 1 without a gap show that the rows kept are exactly the first ones
    // of the input.
    for (uint32_t N = 0; N < IDs.size(); ++N) EXPECT_EQ(IDs[N], N + 1);
    ExpectCensus(*C);
    // Rows[Kept] has ID Kept + 1, the first one not stored: with 40 kept, the batch resumes at ID
    // 41.
    EXPECT_EQ(AppendInOrder(*C, std::vector<TAccount>(Rows.begin() + Kept, Rows.end())), 0);
    EXPECT_EQ(C->GetTableRecordCount(), 3000u);
    EXPECT_EQ(Order(*C, 0).size(), 3000u);
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
    Folder->DeleteTable("Full");
  }
}

}  // namespace
}  // namespace peldan
