// Many records appended at once to a table no other cursor writes: the table they leave is the
// one appending them one by one leaves, byte for byte, and a batch refused part of the way keeps
// whole records only; keys that come in the order of an index build the tree inserts build.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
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

struct TAccount {
  int32_t ID;
  std::string Name;
  int32_t Amount;  // negative: NULL
};

class BatchAppendTest : public EditTest {
 protected:
  // Made and opened exclusive, as a session's private table is; or, with PrivateResult, as a
  // statement's result in memory, which takes a batch in one run.
  TDataCursor* MakeExclusive(const std::string& Name, uint8_t Compression = icNone) {
    TTableDefinition T = Accounts();
    for (int I = 0; I <= 2; ++I) T.Indexes[I].SetCompression(Compression);
    if (PrivateResult) {
      TDataCursor* C = CursorOn(Name, false);
      C->Temporary = true;
      C->Exclusive = true;
      C->QueryResult = true;
      T.FilesInMemory = true;
      T.Reopen = true;
      C->CreateTable(T);
      return C;
    }
    TDataCursor* Creator = CursorOn(Name, false);
    Creator->Exclusive = true;
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    TDataCursor* C = CursorOn(Name, false);
    C->Exclusive = true;
    C->Open();
    return C;
  }
  // Body once for each kind of table MakeExclusive makes.
  template <class F>
  void ForEachKind(F&& Body) {
    for (const bool Private : {false, true}) {
      SCOPED_TRACE(Private ? "private result" : "exclusive table");
      PrivateResult = Private;
      Body();
    }
    PrivateResult = false;
  }
  // The table goes with its cursor; a private result's with the cursor alone.
  void Drop(TDataCursor* C, const std::string& Name) {
    TDataCursor::Destroy(C);
    if (!PrivateResult) Folder->DeleteTable(Name);
  }
  bool PrivateResult = false;
  static TRow RowOf(TDataCursor& C, const TAccount& A) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", A.ID);
    PutText(C, R, "NAME", A.Name);
    if (A.Amount >= 0) Put<int32_t>(C, R, "AMOUNT", A.Amount);
    return R;
  }
  // The error code of the batch, which appends Accounts to C at once.
  static uint16_t AppendBatch(TDataCursor& C, const std::vector<TAccount>& Accounts) {
    std::vector<TRow> Rows;
    for (const TAccount& A : Accounts) Rows.push_back(RowOf(C, A));
    std::vector<uint8_t*> Pointers;
    for (TRow& R : Rows) Pointers.push_back(R.data());
    return ErrorCodeOf([&] { C.AppendRecords(Pointers.data(), Pointers.size()); });
  }
  // The same one by one, up to the first refused.
  static uint16_t AppendEach(TDataCursor& C, const std::vector<TAccount>& Accounts) {
    for (const TAccount& A : Accounts) {
      TRow R = RowOf(C, A);
      if (const uint16_t Code = ErrorCodeOf([&] { C.AppendRecord(R.data(), false); })) return Code;
    }
    return 0;
  }
  // Record IDs in the order of index I, from the first on or from the last back.
  static std::vector<uint32_t> Order(TDataCursor& C, uint8_t I, bool Forward) {
    C.SetIndexNumber(I);
    std::vector<uint32_t> Out;
    TRow R(C.RecordSize + 8u, 0);
    if (Forward) {
      C.SetToBegin();
      while (C.GetNextRecord(R.data()) == PELDAN_NONE)
        Out.push_back(TDataCursor::GetRecordID(R.data()));
    } else {
      C.SetToEnd();
      while (C.GetPriorRecord(R.data()) == PELDAN_NONE)
        Out.push_back(TDataCursor::GetRecordID(R.data()));
    }
    C.SetIndexNumber(0);
    return Out;
  }
  // Accounts in the key order of index I (equal keys as they came).
  static std::vector<TAccount> InOrder(TDataCursor& C, const std::vector<TAccount>& Accounts,
                                       uint8_t I) {
    C.SetIndexNumber(I);
    const uint32_t Length = C.ActiveKeyLength;
    std::vector<std::vector<uint8_t>> Keys;
    for (const TAccount& A : Accounts) {
      TRow R = RowOf(C, A);
      Keys.emplace_back(RangeKeySize);
      C.BuildKey(R.data(), Keys.back().data());
    }
    std::vector<std::size_t> Order(Accounts.size());
    for (std::size_t N = 0; N < Order.size(); ++N) Order[N] = N;
    std::stable_sort(Order.begin(), Order.end(), [&](std::size_t A, std::size_t B) {
      return C.CompareKeys(Keys[A].data(), Keys[B].data(), Length) < 0;
    });
    C.SetIndexNumber(0);
    std::vector<TAccount> Out;
    for (const std::size_t N : Order) Out.push_back(Accounts[N]);
    return Out;
  }
  // Every page of index I level by level from the root: its kind, and its entries' keys,
  // references, subtree counts and packed lengths.
  static std::vector<std::vector<uint8_t>> Tree(TDataCursor& C, uint8_t I, uint32_t& Levels) {
    std::vector<std::vector<uint8_t>> Out;
    Levels = 0;
    // Pages unpack by the key parameters of the index selected.
    C.SetIndexNumber(I);
    uint32_t First = C.Table->GetIndexRootPage(I);
    while (First != 0) {
      ++Levels;
      uint32_t Down = 0;
      for (uint32_t No = First; No != 0;) {
        THeldBuffer<TPage> P(C.ReadIndexPage(No));
        std::vector<uint8_t> Bytes{P->GetPageKind()};
        for (uint32_t N = 1; N <= P->GetKeyCount(); ++N) {
          const uint8_t* Key = P->GetEntryKey(N);
          Bytes.insert(Bytes.end(), Key, Key + P->KeyLength());
          for (const uint32_t V : {P->GetEntryReference(N), P->GetEntryCount(N)})
            Bytes.insert(Bytes.end(), {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16)});
          Bytes.insert(Bytes.end(), {P->GetEntryPrefix(N), P->GetEntryTrailing(N)});
        }
        if (P->IsBranch() && Down == 0) Down = P->GetEntryReference(1);
        Out.push_back(std::move(Bytes));
        No = P->GetNextPage();
      }
      First = Down;
    }
    C.SetIndexNumber(0);
    return Out;
  }
  // Key counts of the leaves of index I, first to last, and the most a leaf takes.
  static std::vector<uint32_t> LeafCounts(TDataCursor& C, uint8_t I, uint32_t& Max) {
    std::vector<uint32_t> Out;
    uint32_t No = C.Table->GetIndexRootPage(I);
    for (;;) {
      THeldBuffer<TPage> P(C.ReadIndexPage(No));
      if (P->IsLeaf()) break;
      No = P->GetEntryReference(1);
    }
    while (No != 0) {
      THeldBuffer<TPage> P(C.ReadIndexPage(No));
      Max = P->GetMaxEntries();
      Out.push_back(P->GetKeyCount());
      No = P->GetNextPage();
    }
    return Out;
  }
};

TEST_F(BatchAppendTest, ABatchLeavesTheTableAppendsOneByOneLeave) {
  ForEachKind([&] {
    std::mt19937 Random(20261215);
    auto Accounts = [&](int32_t From, int32_t To, bool Shuffled) {
      std::vector<TAccount> Out;
      for (int32_t ID = From; ID < To; ++ID) {
        std::string Name = "name" + std::to_string(100000 + ID);
        if (ID % 3 == 0) Name[0] = 'N';
        // Many equal amounts, and NULLs among them.
        Out.push_back({ID, Name, ID % 11 == 0 ? -1 : ID % 37});
      }
      if (Shuffled) std::shuffle(Out.begin(), Out.end(), Random);
      return Out;
    };
    // Refused after many leaf splits: the keys taken before it are all counted above.
    std::vector<TAccount> Clash = Accounts(5000, 8000, false);
    constexpr std::size_t ClashAt = 2600;
    Clash[ClashAt].Name = "NAME" + Clash[10].Name.substr(4);  // the same name in another case
    // A key equal to the one the row before put at the end of its index, and the table's last.
    std::vector<TAccount> SameID = Accounts(50, 60, false);
    SameID.push_back({59, "name900059", 1});
    std::vector<TAccount> SameName = Accounts(50, 60, false);
    SameName.push_back({60, "NAME" + SameName.back().Name.substr(4), 2});
    struct TCase {
      const char* What;
      std::vector<TAccount> Before, Batch;
      uint16_t Code;
      std::size_t RefusedAt = SIZE_MAX;
    } Cases[] = {
        {"an empty batch", Accounts(1, 10, false), {}, 0},
        {"in key order across many leaf splits", {}, Accounts(1, 3000, false), 0},
        {"shuffled after rows already there", Accounts(1, 500, true), Accounts(500, 2500, true), 0},
        {"between and before the rows there", Accounts(2000, 2600, false), Accounts(1, 2000, true),
         0},
        {"a unique name taken in another case", Accounts(1, 50, false), Clash, PELDAN_KEYVIOL,
         ClashAt},
        {"the ID of the row before", Accounts(1, 50, false), SameID, PELDAN_KEYVIOL, 10},
        {"the name of the row before in another case", Accounts(1, 50, false), SameName,
         PELDAN_KEYVIOL, 10},
        {"the table's highest ID first",
         Accounts(1, 50, false),
         {{49, "name900049", 1}},
         PELDAN_KEYVIOL,
         0},
        {"the table's highest ID after a row",
         Accounts(1, 50, false),
         {{50, "name900050", 1}, {49, "name900049", 1}},
         PELDAN_KEYVIOL,
         1},
    };
    for (const TCase& Case : Cases) {
      SCOPED_TRACE(Case.What);
      TDataCursor* Each = MakeExclusive("Each");
      TDataCursor* Batch = MakeExclusive("Batch");
      ASSERT_EQ(AppendEach(*Each, Case.Before), 0);
      ASSERT_EQ(AppendEach(*Batch, Case.Before), 0);
      EXPECT_EQ(AppendEach(*Each, Case.Batch), Case.Code);
      EXPECT_EQ(AppendBatch(*Batch, Case.Batch), Case.Code);
      EXPECT_TRUE(RecordsInUse(*Each) == RecordsInUse(*Batch));
      ExpectCensus(*Batch);
      for (uint8_t I = 0; I <= 2; ++I)
        for (const bool Forward : {true, false}) {
          SCOPED_TRACE("index " + std::to_string(I) + (Forward ? " forward" : " backward"));
          const std::vector<uint32_t> Wanted = Order(*Each, I, Forward);
          EXPECT_EQ(Order(*Batch, I, Forward), Wanted);
          EXPECT_EQ(Wanted.size(), Batch->GetTableRecordCount());
        }
      // Found by each unique key, the name in any case.
      for (std::size_t N = 0; N < Case.Batch.size() && N < 200; N += 7) {
        const TAccount& A = Case.Batch[N];
        if (N >= Case.RefusedAt) break;
        TRow Found(Batch->RecordSize + 8u, 0);
        TRow Wanted = RowOf(*Batch, A);
        Batch->SetIndexNumber(0);
        EXPECT_TRUE(Batch->FindRecordKey(Wanted.data(), Found.data())) << A.ID;
        TRow Upper = RowOf(*Batch, {A.ID, "NAME" + A.Name.substr(4), A.Amount});
        Batch->SetIndexNumber(1);
        EXPECT_TRUE(Batch->FindRecordKey(Upper.data(), Found.data())) << A.Name;
        EXPECT_EQ(Get<int32_t>(*Batch, Found.data(), "ID"), A.ID);
      }
      Batch->SetIndexNumber(0);
      Drop(Each, "Each");
      Drop(Batch, "Batch");
    }
  });
}

// Keys loaded in order fill every leaf but the last: the tree holds no half-empty pages, and
// the verifier and readers find it sound.
TEST_F(BatchAppendTest, KeysLoadedInOrderLeaveFullLeaves) {
  ForEachKind([&] {
    TDataCursor* C = MakeExclusive("Loaded");
    std::vector<TAccount> Rows;
    for (int32_t ID = 1; ID <= 5000; ++ID)
      Rows.push_back({ID, "n" + std::to_string(100000 + ID), ID});
    ASSERT_EQ(AppendBatch(*C, Rows), 0);
    // The primary and the name index take their keys in order; the descending amounts come in
    // reverse order, each before the first key, and keep the halving splits.
    for (const uint8_t I : {0, 1}) {
      SCOPED_TRACE("index " + std::to_string(I));
      uint32_t Max = 0;
      const std::vector<uint32_t> Counts = LeafCounts(*C, I, Max);
      ASSERT_GT(Counts.size(), 5u);
      for (std::size_t N = 0; N + 1 < Counts.size(); ++N) EXPECT_EQ(Counts[N], Max) << "leaf " << N;
    }
    ExpectCensus(*C);
    EXPECT_EQ(Order(*C, 0, true).size(), 5000u);
    std::vector<uint32_t> Back = Order(*C, 1, false);
    std::reverse(Back.begin(), Back.end());
    EXPECT_EQ(Back, Order(*C, 1, true));
    TDataCursor::Destroy(C);
  });
}

// The index file at its size limit refuses the first key that needs a page of its own: the
// records before it stay, whole, and that one leaves nothing; with room again the rest go in.
// Names in key order put every key onto the end of its index; the short ones do not.
TEST_F(BatchAppendTest, ABatchRefusedByAFullIndexFileKeepsWholeRecordsOnly) {
  ForEachKind([&] {
    for (const uint8_t Compression : {uint8_t(icNone), uint8_t(icFull)})
      for (const int32_t NameBase : {0, 100000}) {
        SCOPED_TRACE(std::to_string(Compression) + " " + std::to_string(NameBase));
        TDataCursor* C = MakeExclusive("Full", Compression);
        std::vector<TAccount> Rows;
        for (int32_t ID = 1; ID <= 3000; ++ID)
          Rows.push_back({ID, "n" + std::to_string(NameBase + ID), ID % 50});
        TIndexFile& F = C->Table->IndexFile();
        const int32_t AtLimit = int32_t(GetEngine().MaxFileSize() / F.PageSize());
        ASSERT_EQ(AppendBatch(*C, {Rows[0]}), 0);
        const int32_t Pages = int32_t(C->Table->GetIndexPageCount());
        F.SetLastBufferNo(AtLimit);
        EXPECT_EQ(AppendBatch(*C, std::vector<TAccount>(Rows.begin() + 1, Rows.end())),
                  PELDAN_TABLEFULL);
        F.SetLastBufferNo(Pages);
        const uint32_t Kept = C->GetTableRecordCount();
        ASSERT_GT(Kept, 1u);
        ASSERT_LT(Kept, 3000u);
        std::vector<uint32_t> IDs;
        for (const auto& [Slot, Bytes] : RecordsInUse(*C))
          IDs.push_back(uint32_t(Get<int32_t>(*C, Bytes.data(), "ID")));
        std::sort(IDs.begin(), IDs.end());
        for (uint32_t N = 0; N < IDs.size(); ++N) EXPECT_EQ(IDs[N], N + 1);
        ExpectCensus(*C);
        EXPECT_EQ(AppendBatch(*C, std::vector<TAccount>(Rows.begin() + Kept, Rows.end())), 0);
        EXPECT_EQ(C->GetTableRecordCount(), 3000u);
        EXPECT_EQ(Order(*C, 1, true).size(), 3000u);
        ExpectCensus(*C);
        Drop(C, "Full");
      }
  });
}

// Writes that leave the cursor where it stood still show in its next read, on the index it
// had selected all along as on the others: nothing else tells an exclusive cursor its table
// changed.
TEST_F(BatchAppendTest, UnplacedWritesShowInTheCursorsNextRead) {
  ForEachKind([&] {
    const std::vector<TAccount> Rows{{1, "a", 5}, {2, "b", 6}, {3, "c", -1}};
    for (const bool Batch : {false, true}) {
      SCOPED_TRACE(Batch ? "batch" : "one by one");
      TDataCursor* C = MakeExclusive(Batch ? "Batch" : "Each");
      ASSERT_EQ(Batch ? AppendBatch(*C, Rows) : AppendEach(*C, Rows), 0);
      EXPECT_EQ(Order(*C, 0, true), (std::vector<uint32_t>{1, 2, 3}));
      EXPECT_EQ(C->GetRecordCount(), 3u);
      EXPECT_EQ(Order(*C, 0, false), (std::vector<uint32_t>{3, 2, 1}));
      TRow R(C->RecordSize + 8u, 0);
      C->SetToBegin();
      ASSERT_EQ(C->GetNextRecord(R.data()), PELDAN_NONE);
      C->DeleteRecord(R.data(), false);
      EXPECT_EQ(Order(*C, 0, true), (std::vector<uint32_t>{2, 3}));
      EXPECT_EQ(C->GetRecordCount(), 2u);
      TDataCursor::Destroy(C);
    }
  });
}

// A hook may run between the rows of a statement's result: with one installed, every row fires
// its triggers as it does when appended alone.
TEST_F(BatchAppendTest, APrivateResultFiresTheTriggersOfEveryRow) {
  static int Fired = 0;
  Fired = 0;
  PrivateResult = true;
  TDataCursor* C = MakeExclusive("Hooked");
  GetEngine().SetOnTrigger(
      nullptr, [](void*, TTriggerKind, TDataSession*, const TTriggerArgs&) { ++Fired; });
  const uint16_t Code = AppendBatch(*C, {{1, "a", 5}, {2, "b", 6}, {3, "c", -1}});
  GetEngine().SetOnTrigger(nullptr, nullptr);
  EXPECT_EQ(Code, 0);
  EXPECT_EQ(Fired, 6);  // before and after each row
  EXPECT_EQ(Order(*C, 0, true), (std::vector<uint32_t>{1, 2, 3}));
  TDataCursor::Destroy(C);
  PrivateResult = false;
}

// A private run may take its caller's builder of primary keys; one that builds other keys than
// the index's own is found out on the first record and left alone, so the tree is the same.
TEST_F(BatchAppendTest, APrivateRunTakesTheCallersKeyBuilderOnlyWhereItAgrees) {
  using TBuilder = TDataCursor::TRunKeyBuilder;
  const TBuilder Own = [](const void* C, const uint8_t* Record, uint8_t* Key) {
    const_cast<TDataCursor*>(static_cast<const TDataCursor*>(C))->BuildKey(Record, Key);
  };
  const TBuilder Wrong = [](const void* C, const uint8_t*, uint8_t* Key) {
    std::memset(Key, 0xFF, static_cast<const TDataCursor*>(C)->ActiveKeyLength);
  };
  PrivateResult = true;
  std::vector<TAccount> Rows;
  for (int32_t ID = 1; ID <= 1500; ++ID)
    Rows.push_back({ID, "n" + std::to_string(100000 + ID * 7 % 1500), ID % 13});
  for (const TBuilder Builder : {Own, Wrong}) {
    SCOPED_TRACE(Builder == Own ? "its own keys" : "other keys");
    TDataCursor* Each = MakeExclusive("Each");
    TDataCursor* Batch = MakeExclusive("Batch");
    ASSERT_EQ(AppendEach(*Each, Rows), 0);
    Batch->RunKeyBuilder = Builder;
    Batch->RunKeyContext = Batch;
    EXPECT_EQ(AppendBatch(*Batch, Rows), 0);
    Batch->RunKeyBuilder = nullptr;
    ExpectCensus(*Batch);
    for (uint8_t I = 0; I <= 2; ++I) {
      uint32_t Levels = 0, EachLevels = 0;
      EXPECT_TRUE(Tree(*Batch, I, Levels) == Tree(*Each, I, EachLevels)) << int(I);
      EXPECT_EQ(Order(*Batch, I, true), Order(*Each, I, true)) << int(I);
    }
    Drop(Each, "Each");
    Drop(Batch, "Batch");
  }
  PrivateResult = false;
}

TEST_F(BatchAppendTest, BuildsTheTreeAppendsOneByOneBuild) {
  ForEachKind([&] {
    auto Accounts = [](int32_t From, int32_t To) {
      std::vector<TAccount> Out;
      for (int32_t ID = From; ID < To; ++ID) {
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
        LeafMax[I] = P->GetMaxEntries();
      }
      TDataCursor::Destroy(Probe);
    }
    std::vector<TAccount> Clash = Accounts(5000, 5100);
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
        ASSERT_EQ(AppendEach(*Each, InOrder(*Each, Case.Before, Case.Index)), 0);
        ASSERT_EQ(AppendEach(*Batch, InOrder(*Batch, Case.Before, Case.Index)), 0);
        const std::vector<TAccount> Batched = InOrder(*Batch, Case.Batch, Case.Index);
        EXPECT_EQ(AppendEach(*Each, Batched), Case.Code);
        EXPECT_EQ(AppendBatch(*Batch, Batched), Case.Code);
        EXPECT_TRUE(RecordsInUse(*Each) == RecordsInUse(*Batch));
        ExpectCensus(*Batch);
        for (uint8_t I = 0; I <= 2; ++I) {
          SCOPED_TRACE("index " + std::to_string(I));
          uint32_t Levels = 0, EachLevels = 0;
          const auto Built = Tree(*Batch, I, Levels);
          EXPECT_TRUE(Built == Tree(*Each, I, EachLevels));
          EXPECT_EQ(Levels, EachLevels);
          if (I == Case.Index && Compression == icNone) {
            EXPECT_GE(Levels, Case.MinLevels);
          }
          const std::vector<uint32_t> Keys = Order(*Batch, I, true);
          EXPECT_EQ(Keys, Order(*Each, I, true));
          EXPECT_EQ(Keys.size(), Batch->GetTableRecordCount());
        }
        Drop(Each, "Each");
        Drop(Batch, "Batch");
      }
  });
}

}  // namespace
}  // namespace peldan
