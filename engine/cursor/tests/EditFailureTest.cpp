// Writes that fail part of the way through an index change: whatever they did so far is put
// back exactly, the record keeps its old bytes and every index holds exactly the records in use.
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/Page.h"

namespace peldan {
namespace {

using namespace cursortest;

// The history table with non-unique indexes on the amount and on the repayment.
TTableDefinition WithAmountIndexes() {
  TTableDefinition T = SinseiT32();
  T.SecondaryIndexCount = 2;
  T.Indexes[1] = Key({5}, false, "ByAmount");
  T.Indexes[2] = Key({6}, false, "ByRepayment");
  return T;
}

class EditFailureTest : public EditTest {
 protected:
  // Enough rows for the amount index to have a root branch over several leaves.
  TDataCursor* Filled(int Rows) {
    TDataCursor* C = Make("SinseiT32", WithAmountIndexes());
    for (int N = 0; N < Rows; ++N) {
      TRow R = HistoryRow(*C, int16_t(N % 30), int16_t(N / 30), 10 * N);
      C->AppendRecord(R.data());
    }
    return C;
  }
  // Points every branch entry of index Slot that refers to From at To instead, level by level
  // from the root; the number of entries changed.
  static int Redirect(TDataCursor& C, uint8_t Slot, uint32_t From, uint32_t To) {
    int Changed = 0;
    std::vector<uint32_t> Level{C.Table->GetIndexRootPage(Slot)};
    while (!Level.empty() && Level[0] != 0) {
      std::vector<uint32_t> Below;
      for (uint32_t No : Level) {
        THeldBuffer<TPage> P(C.ReadIndexPage(No));
        if (!P || !P->IsBranch()) continue;
        for (uint32_t N = 1; N <= P->GetKeyCount(); ++N) {
          if (P->GetEntryReference(N) == From) {
            P->SetEntryReference(N, To);
            P->MarkDirty();
            ++Changed;
          }
          if (P->GetEntryReference(N) != kPastTheFile) Below.push_back(P->GetEntryReference(N));
        }
      }
      Level = std::move(Below);
    }
    return Changed;
  }
  static constexpr uint32_t kPastTheFile = 1000000;

  void RandomFailingWrites(bool Transactions, uint32_t Seed) {
    TDataCursor* C = Filled(1200);
    using TKey = std::pair<int16_t, int16_t>;
    std::map<TKey, int32_t> Model;
    for (int N = 0; N < 1200; ++N) Model[{int16_t(N % 30), int16_t(N / 30)}] = 10 * N;
    std::map<TKey, int32_t> Committed = Model;
    std::mt19937 Random(Seed);
    auto Pick = [&](uint32_t N) { return uint32_t(Random() % N); };
    auto FreeKey = [&] {
      for (;;) {
        const TKey K{int16_t(Pick(60)), int16_t(Pick(60))};
        if (!Model.count(K)) return K;
      }
    };
    auto Stored = [&] {
      std::map<TKey, int32_t> S;
      for (const auto& [Slot, Bytes] : RecordsInUse(*C))
        S[{Get<int16_t>(*C, Bytes.data(), "SEQ"), Get<int16_t>(*C, Bytes.data(), "SEQNO")}] =
            Get<int32_t>(*C, Bytes.data(), "KARIIRE");
      return S;
    };
    int Failed = 0, RolledBack = 0;
    for (int Step = 0; Step < 400; ++Step) {
      SCOPED_TRACE("step " + std::to_string(Step));
      if (Transactions && !Folder->InTransaction() && Pick(4) == 0) {
        Folder->StartTransaction();
        Committed = Model;
      }
      // The damaged child, by index and page number (none: 0).
      uint8_t Damaged = 0;
      uint32_t Child = 0;
      if (Pick(2) == 0) {
        Damaged = uint8_t(Pick(3));
        THeldBuffer<TPage> Root(C->ReadIndexPage(C->Table->GetIndexRootPage(Damaged)));
        if (Root->IsBranch()) Child = Root->GetEntryReference(1 + Pick(Root->GetKeyCount()));
      }
      if (Child) {
        ASSERT_EQ(Redirect(*C, Damaged, Child, kPastTheFile), 1);
      }
      std::map<TKey, int32_t> After = Model;
      uint16_t Code = 0;
      const uint32_t Kind = Pick(3);
      if (Kind == 0) {
        const TKey K = FreeKey();
        const int32_t Amount = int32_t(Pick(20000));
        TRow R = HistoryRow(*C, K.first, K.second, Amount);
        Code = ErrorCodeOf([&] { C->AppendRecord(R.data(), false); });
        After[K] = Amount;
      } else {
        const auto Old = *std::next(Model.begin(), Pick(uint32_t(Model.size())));
        TRow Wanted = HistoryRow(*C, Old.first.first, Old.first.second, Old.second);
        TRow Read(Wanted.size());
        C->SetIndexNumber(0);
        // Finding the record needs the primary index whole.
        if (Child && Damaged == 0) {
          ASSERT_EQ(Redirect(*C, 0, kPastTheFile, Child), 1);
        }
        ASSERT_TRUE(C->Find(false, Wanted.data(), 0, false, 0, Read.data()));
        if (Child && Damaged == 0) {
          ASSERT_EQ(Redirect(*C, 0, Child, kPastTheFile), 1);
        }
        if (Kind == 1) {
          C->BeginRecordEdit(Read.data());
          const TKey K = Pick(2) ? FreeKey() : Old.first;
          const int32_t Amount = K == Old.first ? int32_t(Pick(20000)) : Old.second;
          TRow Changed = HistoryRow(*C, K.first, K.second, Amount);
          Code = ErrorCodeOf([&] { C->ModifyRecord(Changed.data(), true, false); });
          if (Code) C->CancelRecord();
          After.erase(Old.first);
          After[K] = Amount;
        } else {
          Code = ErrorCodeOf([&] { C->DeleteRecord(Read.data(), false); });
          After.erase(Old.first);
        }
      }
      if (Child) {
        ASSERT_EQ(Redirect(*C, Damaged, kPastTheFile, Child), 1);
        // The failed write flushed the damage: the repair goes to disk before a transaction
        // could take it along into a rollback.
        if (!Folder->InTransaction()) C->FlushBuffers(true, false, false, true, false);
      }
      if (!Child) {
        ASSERT_EQ(Code, 0) << "kind " << Kind;
      }
      if (Code == 0) Model = std::move(After);
      if (Code != 0) {
        ++Failed;
        ASSERT_TRUE(Stored() == Model) << "kind " << Kind << ", index " << int(Damaged);
        ExpectCensus(*C);
        ASSERT_FALSE(HasFailure()) << "kind " << Kind << ", index " << int(Damaged);
      }
      if (Folder->InTransaction() && Pick(8) == 0) {
        if (Pick(2) == 0) {
          Folder->Commit(false, true);
        } else {
          Folder->Rollback();
          Model = Committed;
          ++RolledBack;
          ASSERT_TRUE(Stored() == Model) << "rolled back";
          ExpectCensus(*C);
          ASSERT_FALSE(HasFailure()) << "rolled back";
        }
      }
    }
    if (Folder->InTransaction()) Folder->Commit(false, true);
    // Damage that never made a write fail would test nothing.
    EXPECT_GT(Failed, 10);
    if (Transactions) {
      EXPECT_GT(RolledBack, 2);
    }
    TDataCursor::Destroy(C);
    C = CursorOn("SinseiT32");
    EXPECT_TRUE(Stored() == Model);
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
  }
  static uint32_t SlotOfAmount(TDataCursor& C, int32_t Amount) {
    for (const auto& [Slot, Bytes] : RecordsInUse(C))
      if (Get<int32_t>(C, Bytes.data(), "KARIIRE") == Amount) return Slot;
    return 0;
  }
};

// The amount moves from the first leaf of its index to the last, whose page cannot be read (its
// branch entry points past the file): the old key was already removed when the new one fails.
TEST_F(EditFailureTest, AModifyFailingAfterAKeyWasRemovedPutsTheKeyBack) {
  TDataCursor* C = Filled(1500);
  const uint32_t Root = C->Table->GetIndexRootPage(1);
  uint32_t Entry = 0, Child = 0;
  {
    THeldBuffer<TPage> P(C->ReadIndexPage(Root));
    ASSERT_TRUE(P->IsBranch());
    Entry = P->GetKeyCount();
    Child = P->GetEntryReference(Entry);
    P->SetEntryReference(Entry, 1000000);
    P->MarkDirty();
  }
  const auto Before = RecordsInUse(*C);
  const uint32_t Slot = SlotOfAmount(*C, 0);
  ASSERT_NE(Slot, 0u);
  StandOn(*C, Slot);
  TRow Read = CurrentRow(*C);
  C->BeginRecordEdit(Read.data());
  TRow Changed = HistoryRow(*C, 0, 0, 10 * 1500);
  EXPECT_NE(ErrorCodeOf([&] { C->ModifyRecord(Changed.data()); }), 0);
  C->CancelRecord();
  {
    THeldBuffer<TPage> P(C->ReadIndexPage(Root));
    P->SetEntryReference(Entry, Child);
    P->MarkDirty();
  }
  EXPECT_TRUE(RecordsInUse(*C) == Before);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// The index file stands at its size limit: the first append whose key needs a page of its own is
// refused after the key went into its leaf, and that key must go again with the record.
TEST_F(EditFailureTest, AnAppendRefusedByAFullIndexFileLeavesNoKeyBehind) {
  TDataCursor* C = Filled(1);
  TIndexFile& F = C->Table->IndexFile();
  const int32_t AtLimit = int32_t(GetEngine().MaxFileSize() / F.PageSize());
  uint16_t Code = 0;
  int Appended = 1;
  uint32_t LastID = 0;
  for (; Appended < 3000; ++Appended) {
    const int32_t Pages = int32_t(C->Table->GetIndexPageCount());
    LastID = C->Table->GetLastRecordID();
    F.SetLastBufferNo(AtLimit);
    TRow R = HistoryRow(*C, int16_t(Appended % 30), int16_t(Appended / 30), 10 * Appended);
    Code = ErrorCodeOf([&] { C->AppendRecord(R.data()); });
    F.SetLastBufferNo(Pages);
    if (Code) break;
  }
  EXPECT_EQ(Code, PELDAN_TABLEFULL);
  EXPECT_EQ(C->Table->GetRecordCount(), uint32_t(Appended));
  // The refused record's number is given back with its count.
  EXPECT_EQ(C->Table->GetLastRecordID(), LastID);
  ExpectCensus(*C);
  // With room again the same append goes through.
  TRow R = HistoryRow(*C, int16_t(Appended % 30), int16_t(Appended / 30), 10 * Appended);
  EXPECT_EQ(ErrorCodeOf([&] { C->AppendRecord(R.data()); }), 0);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// The same for an edit whose new amount belongs in the last leaf of its index: the old key
// comes back and the new one goes.
TEST_F(EditFailureTest, AnEditRefusedByAFullIndexFileKeepsItsOldKeysOnly) {
  TDataCursor* C = Filled(600);
  TIndexFile& F = C->Table->IndexFile();
  const int32_t AtLimit = int32_t(GetEngine().MaxFileSize() / F.PageSize());
  uint16_t Code = 0;
  uint32_t Slot = 1;
  auto Edit = [&] {
    StandOn(*C, Slot);
    TRow Read = CurrentRow(*C);
    C->BeginRecordEdit(Read.data());
    TRow Changed = Read;
    Put<int32_t>(*C, Changed, "KARIIRE", 100000 + int32_t(Slot));
    const uint16_t Result = ErrorCodeOf([&] { C->ModifyRecord(Changed.data()); });
    if (Result) C->CancelRecord();
    return Result;
  };
  for (; Slot <= 600; ++Slot) {
    const int32_t Pages = int32_t(C->Table->GetIndexPageCount());
    F.SetLastBufferNo(AtLimit);
    Code = Edit();
    F.SetLastBufferNo(Pages);
    if (Code) break;
  }
  ASSERT_EQ(Code, PELDAN_TABLEFULL);
  const auto Records = RecordsInUse(*C);
  EXPECT_EQ(Get<int32_t>(*C, Records.at(Slot).data(), "KARIIRE"), 10 * int32_t(Slot - 1));
  ExpectCensus(*C);
  EXPECT_EQ(Edit(), 0);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// Appends, key-changing edits and deletes in random order against a model of the table. Before
// some of them one child of an index's root is made unreadable for that write alone: the write
// either never needs it and succeeds, or fails wherever it stood and leaves no trace. The
// cursor is not placed afterwards: a placement walks the damaged index after the write is done.
// Inside transactions too, some committed and some rolled back; the files read again at the end
// hold the model.
TEST_F(EditFailureTest, WritesFailingAnywhereKeepTheTableAsTheModelHasIt) {
  for (const bool Transactions : {false, true}) {
    SCOPED_TRACE(Transactions ? "in transactions" : "alone");
    RandomFailingWrites(Transactions, 20261215);
    Folder->DeleteTable("SinseiT32");
  }
}

// Rows deleted together go as they would one by one: all of them when nothing is wrong, else
// those before the row that fails, which fails as it would alone (changed since it was read, or
// its key in a leaf that cannot be read), leaving it and the rows after it whole.
TEST_F(EditFailureTest, RowsDeletedTogetherStopAtTheRowThatFails) {
  enum TFault { None, ChangedSinceRead, UnreadableLeaf };
  for (const bool InTransaction : {false, true}) {
    for (const TFault Fault : {None, ChangedSinceRead, UnreadableLeaf}) {
      SCOPED_TRACE(std::string(InTransaction ? "in a transaction, " : "alone, ") + "fault " +
                   std::to_string(int(Fault)));
      TDataCursor* C = Filled(1500);
      // Every other row, in slot order as a walk reads them.
      std::vector<uint32_t> Slots;
      std::vector<uint8_t> Rows;
      for (const auto& [Slot, Bytes] : RecordsInUse(*C)) {
        if (Slot % 2 == 0) continue;
        Slots.push_back(Slot);
        TRow Row(C->RecordSize, 0);
        std::copy_n(Bytes.begin(), std::min(Bytes.size(), Row.size()), Row.begin());
        Rows.insert(Rows.end(), Row.begin(), Row.end());
      }
      const size_t Middle = Slots.size() / 2;
      if (Fault == ChangedSinceRead) {
        StandOn(*C, Slots[Middle]);
        TRow Read = CurrentRow(*C);
        C->BeginRecordEdit(Read.data());
        TRow Changed = HistoryRow(*C, 29, 99, 123457);
        C->ModifyRecord(Changed.data(), true, false);
      }
      uint32_t Root = 0, Entry = 0, Child = 0;
      if (Fault == UnreadableLeaf) {
        // The highest amounts, those of the last rows, lie past the file.
        Root = C->Table->GetIndexRootPage(1);
        THeldBuffer<TPage> P(C->ReadIndexPage(Root));
        ASSERT_TRUE(P->IsBranch());
        Entry = P->GetKeyCount();
        Child = P->GetEntryReference(Entry);
        P->SetEntryReference(Entry, kPastTheFile);
        P->MarkDirty();
      }
      const auto Before = RecordsInUse(*C);
      if (InTransaction) Folder->StartTransaction();
      size_t Deleted = 0;
      const uint16_t Code =
          ErrorCodeOf([&] { C->DeleteRecords(Slots.data(), Rows.data(), Slots.size(), Deleted); });
      // Wherever the keys put back moved the entry.
      if (Fault == UnreadableLeaf) {
        ASSERT_EQ(Redirect(*C, 1, kPastTheFile, Child), 1);
      }
      // The failed write flushed the damage: the repair goes to disk as well.
      if (Fault == UnreadableLeaf && !InTransaction)
        C->FlushBuffers(true, false, false, true, false);
      if (Fault == None) {
        EXPECT_EQ(Code, 0);
        EXPECT_EQ(Deleted, Slots.size());
      } else if (Fault == ChangedSinceRead) {
        EXPECT_EQ(Code, PELDAN_KEYORRECDELETED);
        EXPECT_EQ(Deleted, Middle);
      } else {
        EXPECT_NE(Code, 0);
        EXPECT_GT(Deleted, 0u);
        EXPECT_LT(Deleted, Slots.size());
      }
      auto Expected = Before;
      for (size_t N = 0; N < Deleted; ++N) Expected.erase(Slots[N]);
      EXPECT_TRUE(RecordsInUse(*C) == Expected);
      ExpectCensus(*C);
      if (InTransaction) Folder->Commit(false, true);
      TDataCursor::Destroy(C);
      C = CursorOn("SinseiT32");
      EXPECT_TRUE(RecordsInUse(*C) == Expected);
      ExpectCensus(*C);
      TDataCursor::Destroy(C);
      Folder->DeleteTable("SinseiT32");
    }
  }
}

}  // namespace
}  // namespace peldan
