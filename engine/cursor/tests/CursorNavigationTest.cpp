#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cursor/tests/NavigationTestUtil.h"
#include "engine/support/tests/SystemCallFaults.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorNavigationTest : public NavigationTest {
 protected:
  // Case Seq with Rows history rows numbered 1..Rows, amounts 10 x SEQNO.
  static std::vector<TRow> CaseRows(int16_t Seq, int16_t Rows) {
    std::vector<TRow> Result;
    for (int16_t N = 1; N <= Rows; ++N) Result.push_back({9999, Seq, N, 10 * N});
    return Result;
  }
  std::vector<uint8_t> Buffer(TDataCursor& C, uint8_t Fill = 0xAA) {
    return std::vector<uint8_t>(C.RecordSize, Fill);
  }
  // Another folder of the process writes the table at once: no read lock is left behind.
  void ExpectNoReadLockLeft(const std::string& Name) {
    GetEngine().TableWriteLockRetryCount = 3;
    TDataDirectory Other(&Session, Dir.Path(), "Cases");
    TDataTable* T = OpenShared(Other, Name);
    EXPECT_NO_THROW(T->AcquireWriteLock());
    T->ReleaseWriteLock();
    Other.CloseTable(T, true, false, false, false);
  }
  // The table opened again cold and walked in key order: records stored in another order are
  // left mostly in kept spans.
  TDataCursor* OpenWalkedInKeyOrder(const std::string& Name) {
    TearDown();
    TDataCursor* C = Open(Name);
    C->SetIndexNumber(0);
    C->SetToBegin();
    while (C->GetNextRecord(nullptr) == PELDAN_NONE) {
    }
    return C;
  }
  // The amounts of the records in physical order, read in runs of PerRun.
  static std::vector<int32_t> AmountsInRuns(TDataCursor& C, uint32_t PerRun) {
    C.SetIndexNumber(NaturalOrderIndex);
    C.SetToBegin();
    std::vector<uint8_t> Records(std::size_t(PerRun) * C.RecordSize);
    std::vector<uint32_t> Numbers(PerRun);
    std::vector<int32_t> Read;
    uint32_t Got;
    while ((Got = C.GetNextRecords(Records.data(), PerRun, Numbers.data())) > 0)
      for (uint32_t I = 0; I < Got; ++I) {
        int32_t V = 0;
        bool Null = false;
        C.GetField(5, Records.data() + std::size_t(I) * C.RecordSize, Null, &V);
        Read.push_back(V);
      }
    return Read;
  }
  static bool AllZero(const std::vector<uint8_t>& B) {
    for (uint8_t V : B)
      if (V != 0) return false;
    return true;
  }
};

TEST_F(CursorNavigationTest, AnEmptyTableHasNoRecordToRead) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* C = Open("SinseiT32");
  for (const uint8_t Index : {uint8_t(0), uint8_t(1), NaturalOrderIndex}) {
    SCOPED_TRACE(int(Index));
    C->SetIndexNumber(Index);
    C->SetToBegin();
    EXPECT_TRUE(C->Bof && C->Eof);
    auto B = Buffer(*C);
    EXPECT_EQ(C->GetNextRecord(B.data()), PELDAN_EOF);
    EXPECT_TRUE(AllZero(B));
    B = Buffer(*C);
    EXPECT_EQ(C->GetPriorRecord(B.data()), PELDAN_BOF);
    EXPECT_TRUE(AllZero(B));
    EXPECT_EQ(C->GetCurrentRecord(nullptr), PELDAN_NOCURRREC);
    EXPECT_EQ(C->GetRecordCount(), 0u);
    EXPECT_EQ(C->GetRecordNumber(), 0u);
    EXPECT_FALSE(C->SetToRecordNumber(1));
  }
  try {
    C->CheckResult(PELDAN_NOCURRREC);
    ADD_FAILURE() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_STREQ(E.what(), "PELDAN Engine Error # 8709 No current record in the table 'SinseiT32'");
  }
}

// Runs of records read what single reads read, in either order, over a freed slot and one
// freed by another cursor after the view was built, and end where single reads end.
TEST_F(CursorNavigationTest, RunsOfRecordsReadAsSingleReads) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  const auto Slots = Append(*W, {{9999, 1, 1, 70},
                                 {9999, 1, 2, 60},
                                 {9999, 1, 3, 50},
                                 {9999, 1, 4, 40},
                                 {9999, 1, 5, 30},
                                 {9999, 1, 6, 20},
                                 {9999, 1, 7, 10}});
  RemoveKeys(*W, {Slots[2]});
  FreeSlots(*W, {Slots[2]});
  TDataCursor* C = Open("SinseiT32");
  auto Amount = [&](const uint8_t* Record) {
    int32_t V = 0;
    bool Null = false;
    C->GetField(5, Record, Null, &V);
    return V;
  };
  for (const uint8_t Index : {NaturalOrderIndex, uint8_t(1)}) {
    C->SetIndexNumber(Index);
    C->SetToBegin();
    std::vector<int32_t> Single;
    std::vector<uint32_t> SingleSlots;
    auto B = Buffer(*C);
    while (C->GetNextRecord(B.data()) == PELDAN_NONE) {
      Single.push_back(Amount(B.data()));
      SingleSlots.push_back(C->GetPhysicalRecordNumber());
    }
    for (const uint32_t Run : {1u, 2u, 4u, 100u}) {
      SCOPED_TRACE(std::to_string(Index) + " run " + std::to_string(Run));
      C->SetToBegin();
      std::vector<uint8_t> Records(std::size_t(Run) * C->RecordSize);
      std::vector<uint32_t> Numbers(Run);
      std::vector<int32_t> Read;
      std::vector<uint32_t> ReadSlots;
      uint32_t Got;
      while ((Got = C->GetNextRecords(Records.data(), Run, Numbers.data())) > 0) {
        for (uint32_t I = 0; I < Got; ++I) {
          Read.push_back(Amount(Records.data() + std::size_t(I) * C->RecordSize));
          ReadSlots.push_back(Numbers[I]);
        }
        // The cursor stands on the last record of the run.
        EXPECT_EQ(std::memcmp(Records.data() + std::size_t(Got - 1) * C->RecordSize,
                              C->CurrentRecord->Data(), C->RecordSize),
                  0);
        if (Got < Run) break;
      }
      EXPECT_EQ(Read, Single);
      EXPECT_EQ(ReadSlots, SingleSlots);
      EXPECT_TRUE(C->Eof);
      EXPECT_EQ(C->GetNextRecords(Records.data(), Run, Numbers.data()), 0u);
      ASSERT_EQ(C->GetPriorRecord(B.data()), PELDAN_NONE);
      EXPECT_EQ(Amount(B.data()), Single.back());
    }
  }
  // Freed by the other cursor between two runs: not read.
  C->SetIndexNumber(NaturalOrderIndex);
  C->SetToBegin();
  std::vector<uint8_t> Records(std::size_t(2) * C->RecordSize);
  std::vector<uint32_t> Numbers(2);
  ASSERT_EQ(C->GetNextRecords(Records.data(), 2, Numbers.data()), 2u);
  RemoveKeys(*W, {Slots[4]});
  FreeSlots(*W, {Slots[4]});
  std::vector<int32_t> Rest;
  uint32_t Got;
  while ((Got = C->GetNextRecords(Records.data(), 2, Numbers.data())) > 0)
    for (uint32_t I = 0; I < Got; ++I)
      Rest.push_back(Amount(Records.data() + std::size_t(I) * C->RecordSize));
  EXPECT_EQ(Rest, (std::vector<int32_t>{40, 20, 10}));
}

// The reads of both directions, in index order and in natural order.
TEST_F(CursorNavigationTest, ReadsTurnAtBothEnds) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  // Appended out of key order, so that the two orders differ.
  Append(*W, {{9999, 2, 1, 30}, {9999, 1, 2, 20}, {9999, 1, 1, 10}});
  TDataCursor* C = Open("SinseiT32");
  struct TOrder {
    uint8_t Index;
    std::vector<int32_t> Amounts;
  };
  for (const TOrder& O : {TOrder{0, {10, 20, 30}}, TOrder{1, {10, 20, 30}},
                          TOrder{NaturalOrderIndex, {30, 20, 10}}}) {
    SCOPED_TRACE(int(O.Index));
    C->SetIndexNumber(O.Index);
    C->SetToBegin();
    EXPECT_TRUE(C->Bof);
    EXPECT_FALSE(C->Eof);
    EXPECT_EQ(C->GetRecordCount(), 3u);
    auto B = Buffer(*C);
    std::vector<int32_t> Read;
    while (C->GetNextRecord(B.data()) == PELDAN_NONE) {
      int32_t V = 0;
      bool Null = false;
      C->GetField(5, B.data(), Null, &V);
      Read.push_back(V);
      EXPECT_EQ(C->GetRecordNumber(), Read.size());
    }
    EXPECT_EQ(Read, O.Amounts);
    EXPECT_TRUE(C->Eof);
    EXPECT_TRUE(AllZero(B));
    // After the end the prior record is the last one, not the one before it.
    ASSERT_EQ(C->GetPriorRecord(B.data()), PELDAN_NONE);
    EXPECT_EQ(C->GetRecordNumber(), 3u);
    EXPECT_EQ(std::memcmp(B.data(), C->CurrentRecord->Data(), C->RecordSize), 0);

    // From the start: the first record, then BOF while the cursor stays on it.
    C->SetToBegin();
    ASSERT_EQ(C->GetNextRecord(B.data()), PELDAN_NONE);
    const uint32_t First = RecordIDOf(*C);
    EXPECT_EQ(C->GetPriorRecord(B.data()), PELDAN_BOF);
    EXPECT_TRUE(C->Bof);
    EXPECT_EQ(RecordIDOf(*C), First);
    EXPECT_EQ(C->GetRecordNumber(), 1u);
    ASSERT_EQ(C->GetNextRecord(B.data()), PELDAN_NONE);
    EXPECT_EQ(RecordIDOf(*C), First);

    C->SetToEnd();
    EXPECT_TRUE(C->Eof);
    EXPECT_EQ(C->GetCurrentRecord(B.data()), PELDAN_EOF);
    EXPECT_EQ(C->GetNextRecord(B.data()), PELDAN_EOF);
    EXPECT_FALSE(C->SetToRecordNumber(4));
    EXPECT_TRUE(C->Eof);
    EXPECT_TRUE(C->SetToRecordNumber(2));
    EXPECT_EQ(C->GetCurrentRecord(B.data()), PELDAN_NONE);
    EXPECT_EQ(C->GetRecordNumber(), 2u);
  }
  // Opened again, the cursor starts before the first record of the primary index.
  C->Close();
  C->Open();
  EXPECT_EQ(C->ActiveIndex, 0);
  EXPECT_TRUE(C->Bof);
  ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
  EXPECT_EQ(RecordIDOf(*C), 3u);
}

TEST_F(CursorNavigationTest, BookmarksAndIndexChangesKeepTheRecord) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  const std::vector<uint32_t> Slots = Append(*W, CaseRows(1, 5));
  TDataCursor* C = Open("SinseiT32");
  ASSERT_TRUE(C->SetToRecordNumber(3));
  const uint32_t Id = RecordIDOf(*C);
  std::vector<uint8_t> Mark(C->GetBookmarkSize());
  C->GetBookmark(Mark.data());

  // Another name keeps the record; the active name or the empty one for index 0 moves
  // nothing; an unknown one is refused.
  C->SetIndexName("byamount");
  EXPECT_EQ(C->ActiveIndex, 1);
  EXPECT_EQ(RecordIDOf(*C), Id);
  EXPECT_EQ(C->GetRecordNumber(), 3u);
  C->SetIndexName("ByAmount");
  EXPECT_EQ(RecordIDOf(*C), Id);
  C->SetIndexNumber(NaturalOrderIndex);
  EXPECT_EQ(RecordIDOf(*C), Id);
  EXPECT_EQ(C->GetRecordNumber(), 3u);
  C->SetIndexName("");
  EXPECT_EQ(C->ActiveIndex, 0);
  EXPECT_EQ(RecordIDOf(*C), Id);
  try {
    C->SetIndexName("ByDate");
    ADD_FAILURE() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_INVALIDINDEXNAME);
  }
  EXPECT_EQ(C->ActiveIndex, 0);
  EXPECT_EQ(RecordIDOf(*C), Id);

  C->SetToBegin();
  EXPECT_TRUE(C->SetToBookmark(Mark.data(), false));
  EXPECT_EQ(RecordIDOf(*C), Id);

  // Record 3 goes: its bookmark finds the nearest record, and says so.
  RemoveKeys(*W, {Slots[2]});
  FreeSlots(*W, {Slots[2]});
  C->SetToBegin();
  EXPECT_FALSE(C->SetToBookmark(Mark.data(), false));
  EXPECT_EQ(SeqNoOf(*C), 4);
  EXPECT_TRUE(C->SetToBookmark(Mark.data(), true));
  EXPECT_EQ(SeqNoOf(*C), 4);
  // In natural order the bookmark is the slot.
  C->SetIndexNumber(NaturalOrderIndex);
  uint32_t Slot = Slots[2];
  EXPECT_FALSE(C->SetToBookmark(reinterpret_cast<uint8_t*>(&Slot), false));
  EXPECT_EQ(SeqNoOf(*C), 4);
  EXPECT_EQ(C->GetRecordCount(), 4u);
  EXPECT_FALSE(C->SetToRecordNumber(5));

  // Another cursor's record; 8710 when this one cannot see it.
  TDataCursor* D = Open("SinseiT32");
  ASSERT_TRUE(D->SetToRecordNumber(4));
  C->SetIndexNumber(1);
  C->SetToCursor(*D);
  EXPECT_EQ(RecordIDOf(*C), RecordIDOf(*D));
  const TRow Low{9999, 1, 1, 10};
  const std::vector<uint8_t> Start = RecordOf(*C, Low);
  C->SetRange(false, Start.data(), 1, Start.data(), 1);
  try {
    C->SetToCursor(*D);
    ADD_FAILURE() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_RECNOTFOUND);
  }
  // The full-text index has no key of a whole record; this one has no words either.
  C->SetIndexNumber(uint8_t(kTextIndexSlot));
  EXPECT_TRUE(C->Bof && C->Eof);
}

// A physical-order run reads the same records from a table the cache holds whole (just
// written) as from one opened again cold, whose records a key-order walk left partly cached and
// partly in kept spans, over freed slots at word edges of the view.
TEST_F(CursorNavigationTest, RunsReadTheSameRecordsCachedOrKept) {
  Create("SinseiT32", HistoryTable());
  auto ReadRuns = [&](TDataCursor& C) { return AmountsInRuns(C, 7); };
  std::vector<int32_t> Expected;
  TDataCursor* W = Open("SinseiT32");
  // Cases appended in turns, so that key order jumps about the slots; some slots freed.
  auto AppendRows = [&](int16_t From, int16_t To, const std::vector<uint32_t>& Freeing) {
    std::vector<TRow> Rows;
    for (int16_t Row = From; Row <= To; ++Row)
      for (int16_t Seq = 1; Seq <= 10; ++Seq) Rows.push_back({9999, Seq, Row, Seq * 1000 + Row});
    const auto Slots = Append(*W, Rows);
    std::vector<uint32_t> Freed;
    for (uint32_t I : Freeing) Freed.push_back(Slots[I]);
    RemoveKeys(*W, Freed);
    FreeSlots(*W, Freed);
    for (uint32_t I = 0; I < Slots.size(); ++I)
      if (std::find(Freeing.begin(), Freeing.end(), I) == Freeing.end())
        Expected.push_back(Rows[I].Amount);
  };
  AppendRows(1, 20, {0, 31, 32, 63, 199});
  ASSERT_GE(W->Table->DataFile().CachedCount(), int32_t(W->Table->GetPhysicalRecordCount()));
  EXPECT_EQ(ReadRuns(*W), Expected);
  AppendRows(21, 100, {0, 440, 799});
  TDataCursor* C = OpenWalkedInKeyOrder("SinseiT32");
  ASSERT_GT(C->Table->DataFile().SpanBytes(), 0u);
  ASSERT_LT(C->Table->DataFile().CachedCount(), int32_t(Expected.size()));
  EXPECT_EQ(ReadRuns(*C), Expected);
}

// Records taken from kept spans are checked against the table's stamp every so often: while no
// writer has moved it no read lock is taken, and a change committed through another folder is
// read at once.
int ReadLocksAsked = 0;
TCursorReadLockHook CursorReadLock = nullptr;

TEST_F(CursorNavigationTest, KeptRecordsTakeNoReadLockUntilAnotherWriterMovesTheStamp) {
  Create("SinseiT32", HistoryTable());
  std::vector<TRow> Rows;
  for (int16_t Seq = 1; Seq <= 10; ++Seq)
    for (int16_t Row = 1; Row <= 200; ++Row) Rows.push_back({9999, Row, Seq, Seq * 1000 + Row});
  Append(*Open("SinseiT32"), Rows);
  TDataCursor* C = OpenWalkedInKeyOrder("SinseiT32");
  ASSERT_GT(C->Table->DataFile().SpanBytes(), 0u);
  auto Amounts = [&] { return AmountsInRuns(*C, 16); };
  CursorReadLock = SetCursorReadLockHook([](TDataCursor* Cursor, TDataTable& Table) {
    ++ReadLocksAsked;
    return CursorReadLock(Cursor, Table);
  });
  ReadLocksAsked = 0;
  std::vector<int32_t> Before = Amounts();
  ASSERT_EQ(Before.size(), 2000u);
  const int Quiet = ReadLocksAsked;
  // Another folder, as another process would, changes the last record.
  {
    TDataDirectory Other(&Session, Dir.Path(), "Cases");
    TDataCursor* E = CursorOn("SinseiT32", true, &Other);
    TRecord* R = E->Table->GetRecordBuffer(E, 2000);
    std::memcpy(E->CurrentRecord->Data(), R->Data(), E->RecordSize);
    E->Table->ReleaseRecordBuffer(R);
    E->PhysicalRecordNumber = 2000;
    E->Bof = E->Eof = false;
    std::vector<uint8_t> Row(E->CurrentRecord->Data(), E->CurrentRecord->Data() + E->RecordSize);
    E->BeginRecordEdit(Row.data());
    const int32_t Changed = 777777;
    E->SetField(5, Row.data(), false, false, &Changed);
    E->ModifyRecord(Row.data());
    TDataCursor::Destroy(E);
  }
  ReadLocksAsked = 0;
  const std::vector<int32_t> After = Amounts();
  SetCursorReadLockHook(CursorReadLock);
  EXPECT_EQ(Quiet, 0) << "no writer: the stamp vouches for the kept records";
  Before.back() = 777777;
  EXPECT_EQ(After, Before);
  EXPECT_GT(ReadLocksAsked, 0) << "the moved stamp sends the reader to the lock";
}

TEST_F(CursorNavigationTest, RangesOfCasesHoldTheirRows) {
  Create("SinseiT32", HistoryTable(1024));
  TDataCursor* W = Open("SinseiT32");
  // Enough rows for a tree of several levels.
  std::vector<TRow> Rows;
  for (int16_t Seq = 5; Seq >= 0; --Seq)
    for (const TRow& R : CaseRows(Seq, int16_t(40 + 7 * Seq))) Rows.push_back(R);
  Append(*W, Rows);
  TDataCursor* C = Open("SinseiT32");
  auto CaseRecord = [&](int16_t Seq) { return RecordOf(*C, TRow{9999, Seq, 0, 0}); };

  for (int16_t Seq = 0; Seq <= 5; ++Seq) {
    SCOPED_TRACE(Seq);
    const auto Bound = CaseRecord(Seq);
    C->SetRange(false, Bound.data(), 2, Bound.data(), 2);
    EXPECT_EQ(C->GetRecordCount(), uint32_t(40 + 7 * Seq));
    C->SetToBegin();
    int16_t Expected = 1;
    while (C->GetNextRecord(nullptr) == PELDAN_NONE) {
      EXPECT_EQ(Int16Field(*C, 2), Seq);
      EXPECT_EQ(SeqNoOf(*C), Expected++);
    }
    EXPECT_EQ(Expected, 41 + 7 * Seq);
    // Record numbers count inside the range, both ways.
    ASSERT_TRUE(C->SetToRecordNumber(7));
    EXPECT_EQ(SeqNoOf(*C), 7);
    C->SetToEnd();
    ASSERT_EQ(C->GetPriorRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(C->GetRecordNumber(), uint32_t(40 + 7 * Seq));
  }
  // A start above the end holds nothing.
  const auto Two = CaseRecord(2), One = CaseRecord(1);
  C->SetRange(false, Two.data(), 2, One.data(), 2);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  C->SetToBegin();
  EXPECT_TRUE(C->Bof && C->Eof);
  // Without an end every key from the start on.
  C->SetRange(false, Two.data(), 2, nullptr, 0);
  EXPECT_EQ(C->GetRecordCount(), uint32_t(54 + 61 + 68 + 75));
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
  EXPECT_EQ(Int16Field(*C, 2), 2);
  EXPECT_EQ(SeqNoOf(*C), 1);
  // Complete keys of the unique primary index: both ends are in the range.
  const auto From = RecordOf(*C, TRow{9999, 2, 3, 0}), To = RecordOf(*C, TRow{9999, 2, 6, 0});
  C->SetRange(false, From.data(), 3, To.data(), 3);
  EXPECT_EQ(C->GetRecordCount(), 4u);
  C->SetToEnd();
  ASSERT_EQ(C->GetPriorRecord(nullptr), PELDAN_NONE);
  EXPECT_EQ(SeqNoOf(*C), 6);
  // The same with a filter that takes every row, where the view is the range's bitmap.
  TFilter* Every =
      C->AddFilter("SEQNO >= 0", nullptr, nullptr, nullptr, false, false, true, false, false);
  C->ActivateFilter(Every);
  EXPECT_EQ(C->GetRecordCount(), 4u);
  std::vector<int16_t> Forward, Backward;
  C->SetToBegin();
  while (C->GetNextRecord(nullptr) == PELDAN_NONE) Forward.push_back(SeqNoOf(*C));
  C->SetToEnd();
  while (C->GetPriorRecord(nullptr) == PELDAN_NONE) Backward.push_back(SeqNoOf(*C));
  EXPECT_EQ(Forward, (std::vector<int16_t>{3, 4, 5, 6}));
  EXPECT_EQ(Backward, (std::vector<int16_t>{6, 5, 4, 3}));
  C->DropFilter(Every);
  C->ResetRange();
  EXPECT_EQ(C->GetRecordCount(), Rows.size());
}

// An append leaves the cursor on the new record at the number its place in the view gives it,
// through leaf and root splits, in either index, with and without a range.
TEST_F(CursorNavigationTest, AnAppendStandsOnTheNewRecordAtItsPlace) {
  struct TCase {
    uint8_t Order;
    bool Ranged;
  };
  int Table = 0;
  for (const TCase T : {TCase{0, false}, TCase{0, true}, TCase{1, false}, TCase{1, true}}) {
    SCOPED_TRACE("order " + std::to_string(T.Order) + (T.Ranged ? " ranged" : ""));
    const std::string Name = "Placed" + std::to_string(Table++);
    Create(Name, HistoryTable(1024));
    TDataCursor* C = Open(Name);
    C->SetIndexNumber(T.Order);
    // Cases 2..5, or amounts 40..110.
    auto Inside = [&](const TRow& R) {
      if (!T.Ranged) return true;
      return T.Order == 0 ? R.Seq >= 2 && R.Seq <= 5 : R.Amount >= 40 && R.Amount <= 110;
    };
    if (T.Ranged) {
      const auto From = RecordOf(*C, T.Order == 0 ? TRow{9999, 2, 0, 0} : TRow{0, 0, 0, 40});
      const auto To = RecordOf(*C, T.Order == 0 ? TRow{9999, 5, 0, 0} : TRow{0, 0, 0, 110});
      const uint32_t Fields = T.Order == 0 ? 2 : 1;
      C->SetRange(false, From.data(), Fields, To.data(), Fields);
    }
    struct TSeen {
      TRow Row;
      uint32_t Id;
    };
    auto Less = [&](const TSeen& A, const TSeen& B) {
      if (T.Order == 0) return std::tie(A.Row.Seq, A.Row.SeqNo) < std::tie(B.Row.Seq, B.Row.SeqNo);
      return std::tie(A.Row.Amount, A.Id) < std::tie(B.Row.Amount, B.Id);
    };
    std::vector<TSeen> View;
    std::mt19937 Random(11);
    int16_t NextSeqNo[8] = {};
    for (int I = 0; I < 300 && !HasFatalFailure(); ++I) {
      const int16_t Seq = int16_t(Random() % 8);
      const TRow Row{9999, Seq, ++NextSeqNo[Seq], int32_t(10 * (Random() % 16))};
      auto R = RecordOf(*C, Row);
      C->AppendRecord(R.data(), true);
      // A record the view leaves out moves the cursor to a neighbour: a search's business.
      if (!Inside(Row)) continue;
      const TSeen New{Row, RecordIDOf(*C)};
      uint32_t Before = 0;
      for (const TSeen& S : View) Before += Less(S, New) ? 1 : 0;
      View.push_back(New);
      SCOPED_TRACE(I);
      ASSERT_FALSE(C->Bof || C->Eof);
      ASSERT_EQ(Int16Field(*C, 2), Row.Seq);
      ASSERT_EQ(SeqNoOf(*C), Row.SeqNo);
      ASSERT_EQ(C->GetRecordNumber(), Before + 1);
      // The next move goes on from there.
      if (I % 37 == 0 && Before + 1 < View.size()) {
        ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
        ASSERT_EQ(C->GetRecordNumber(), Before + 2);
      }
    }
    EXPECT_EQ(C->GetRecordCount(), View.size());
  }
}

TEST_F(CursorNavigationTest, FindStopsOnTheKeyOrTheNearestOne) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  Append(*W, CaseRows(1, 6));
  Append(*W, CaseRows(2, 3));
  TDataCursor* C = Open("SinseiT32");
  auto B = std::vector<uint8_t>(C->RecordSize);
  auto Find = [&](const TRow& Row, uint32_t Fields, bool Nearest, uint32_t Partial = 0) {
    const auto R = RecordOf(*C, Row);
    return C->Find(false, R.data(), Fields, Nearest, uint16_t(Partial), B.data());
  };
  EXPECT_TRUE(Find({9999, 1, 4, 0}, 0, false));
  EXPECT_EQ(SeqNoOf(*C), 4);
  EXPECT_EQ(std::memcmp(B.data(), C->CurrentRecord->Data(), C->RecordSize), 0);
  EXPECT_FALSE(Find({9999, 1, 9, 0}, 0, false));
  EXPECT_FALSE(Find({9999, 1, 9, 0}, 0, true));
  EXPECT_EQ(Int16Field(*C, 2), 2);
  EXPECT_EQ(SeqNoOf(*C), 1);
  // On the first two fields: the case's first row.
  EXPECT_TRUE(Find({9999, 2, 0, 0}, 2, false));
  EXPECT_EQ(SeqNoOf(*C), 1);
  // Above every key: the last record of the range.
  const auto Case1 = RecordOf(*C, {9999, 1, 0, 0});
  C->SetRange(false, Case1.data(), 2, Case1.data(), 2);
  EXPECT_FALSE(Find({9999, 3, 1, 0}, 0, true));
  EXPECT_FALSE(C->Eof);
  EXPECT_EQ(Int16Field(*C, 2), 1);
  EXPECT_EQ(SeqNoOf(*C), 6);
  C->ResetRange();
  EXPECT_FALSE(Find({9999, 3, 1, 0}, 0, true));
  EXPECT_EQ(Int16Field(*C, 2), 2);
  EXPECT_EQ(SeqNoOf(*C), 3);

  // A non-unique index matches the key fields whatever the record ID.
  C->SetIndexName("ByAmount");
  EXPECT_TRUE(Find({0, 0, 0, 30}, 1, false));
  EXPECT_TRUE(Find({0, 0, 0, 30}, 0, false));
  bool Null = false;
  int32_t Amount = 0;
  C->GetField(5, C->CurrentRecord->Data(), Null, &Amount);
  EXPECT_EQ(Amount, 30);
  EXPECT_FALSE(Find({0, 0, 0, 35}, 0, false));

  // Locate through an index other than the active one stands on the record in this order.
  const uint16_t Fields[] = {1, 2, 3};
  const auto Wanted = RecordOf(*C, {9999, 1, 5, 0});
  EXPECT_TRUE(C->Locate(3, Fields, Wanted.data(), false, 0, B.data()));
  EXPECT_EQ(C->ActiveIndex, 1);
  EXPECT_EQ(SeqNoOf(*C), 5);
  EXPECT_EQ(C->GetRecordNumber(), 8u);  // amounts 10 10 20 20 30 30 40 50 60
  const auto Missing = RecordOf(*C, {9999, 4, 1, 0});
  EXPECT_FALSE(C->Locate(3, Fields, Missing.data(), false, 0, nullptr));
}

TEST_F(CursorNavigationTest, AnotherCursorsAppendIsSeenAtTheNextMove) {
  for (const bool Strict : {false, true}) {
    SCOPED_TRACE(Strict);
    Session.SetStrictChangeDetection(Strict);
    const std::string Name = Strict ? "Strict" : "Light";
    Create(Name, HistoryTable());
    TDataCursor* W = Open(Name);
    Append(*W, CaseRows(1, 3));
    TDataCursor* C = Open(Name);
    const auto Case1 = RecordOf(*C, {9999, 1, 0, 0});
    C->SetRange(false, Case1.data(), 2, Case1.data(), 2);
    C->SetToEnd();
    Append(*W, {{9999, 1, 4, 40}, {9999, 2, 1, 10}});
    // The ends of the view stay its ends: the new row is the last one now.
    EXPECT_EQ(C->GetNextRecord(nullptr), PELDAN_EOF);
    EXPECT_EQ(C->GetRecordCount(), 4u);
    ASSERT_EQ(C->GetPriorRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 4);
    C->SetToBegin();
    Append(*W, {{9999, 1, 0, 10}});
    ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 0);
    EXPECT_EQ(C->GetPriorRecord(nullptr), PELDAN_BOF);
    // A cursor on a record stays on it, found again by its key.
    ASSERT_TRUE(C->SetToRecordNumber(3));
    Append(*W, {{9999, 1, -1, 10}});
    ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 3);
    EXPECT_EQ(C->GetRecordNumber(), 5u);
    // Its record deleted elsewhere, the cursor stands on the key after it.
    const uint32_t Slot = C->GetPhysicalRecordNumber();
    RemoveKeys(*W, {Slot});
    FreeSlots(*W, {Slot});
    EXPECT_EQ(C->GetCurrentRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 4);
    ExpectNoReadLockLeft(Name);
  }
}

// A reader in the middle of a leaf steps onto what a cursor of the same process has just
// written beside it, also when it does not look for changes before its moves.
TEST_F(CursorNavigationTest, AStepSeesAWriteToItsLeafByAnotherCursor) {
  for (const bool Detects : {true, false}) {
    SCOPED_TRACE(Detects ? "change detection" : "none");
    const std::string Name = Detects ? "Detects" : "Blind";
    Create(Name, HistoryTable());
    TDataCursor* W = Open(Name);
    for (int16_t N = 1; N <= 9; N += 2) {
      auto R = RecordOf(*W, {9999, 1, N, 10 * N});
      W->AppendRecord(R.data());
    }
    TDataCursor* C = Open(Name);
    C->NoChangeDetection = !Detects;
    C->SetToBegin();
    ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
    ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 3);
    auto Four = RecordOf(*W, {9999, 1, 4, 40});
    W->AppendRecord(Four.data());
    ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 4);
    // A key taken away ahead of the reader is stepped over.
    std::vector<uint8_t> Five(W->RecordSize);
    ASSERT_TRUE(W->Find(false, RecordOf(*W, {9999, 1, 5, 0}).data(), 0, false, 0, Five.data()));
    W->DeleteRecord(Five.data());
    ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
    EXPECT_EQ(SeqNoOf(*C), 7);
  }
}

// Records of a table that fits in memory come from spans of the data file read once, without
// the read lock; the lock still comes every so often, so another process's rows show up within
// the next scan as they did when every record was read from disk.
TEST_F(CursorNavigationTest, AnotherProcessesAppendIsSeenWhileRecordsComeFromMemory) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  // Cases appended in turns, so that key order jumps about the slots.
  for (int16_t Row = 1; Row <= 100; ++Row) {
    std::vector<TRow> Turn;
    for (int16_t Seq = 1; Seq <= 10; ++Seq) Turn.push_back({9999, Seq, Row, Row});
    Append(*W, Turn);
  }
  TChild Child([&](int In, int Out) {
    if (TChild::ReadLine(In) != "append") return 1;
    TDataSession S(GetEngine());
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* Writer = CursorOn("SinseiT32", true, &F);
    Append(*Writer, CaseRows(11, 5));
    TDataCursor::Destroy(Writer);
    TChild::WriteLine(Out, "done");
    return 0;
  });
  TDataCursor* C = Open("SinseiT32");
  auto Scan = [&] {
    uint32_t Read = 0;
    C->SetToBegin();
    while (C->GetNextRecord(nullptr) == PELDAN_NONE) ++Read;
    return Read;
  };
  EXPECT_EQ(Scan(), 1000u);
  EXPECT_GT(C->Table->DataFile().SpanBytes(), 0u);
  const uint32_t Reads = C->Table->DataFile().SystemReads;
  EXPECT_EQ(Scan(), 1000u);
  EXPECT_EQ(C->Table->DataFile().SystemReads, Reads) << "a second scan reads from memory";
  Child.Send("append");
  ASSERT_EQ(Child.Receive(), "done");
  EXPECT_EQ(Child.Wait(), 0);
  EXPECT_EQ(Scan(), 1005u);
  ExpectNoReadLockLeft("SinseiT32");
}

// An index larger than its page cache is kept in memory once finds have gone all over it; a
// page not in the cache still takes the read lock, so the next find sees another process's key.
TEST_F(CursorNavigationTest, AnotherProcessesKeyIsFoundWhileIndexPagesComeFromMemory) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  std::vector<TRow> Rows;
  for (int16_t Seq = 1; Seq <= 100; ++Seq)
    for (int16_t Row = 1; Row <= 60; ++Row) Rows.push_back({9999, Seq, Row, Row});
  Append(*W, Rows);
  Flush(*W);
  TChild Child([&](int In, int Out) {
    if (TChild::ReadLine(In) != "append") return 1;
    TDataSession S(GetEngine());
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* Writer = CursorOn("SinseiT32", true, &F);
    Append(*Writer, {{9999, 50, 500, 7}});
    TDataCursor::Destroy(Writer);
    TChild::WriteLine(Out, "done");
    return 0;
  });
  TDataCursor* C = Open("SinseiT32");
  auto Finds = [&](const TRow& Row) {
    const auto Wanted = RecordOf(*C, Row);
    return C->Find(false, Wanted.data(), 0, false, 0, nullptr);
  };
  for (int Pass = 0; Pass < 2; ++Pass)
    for (size_t I = 0; I < Rows.size(); I += 7) ASSERT_TRUE(Finds(Rows[I * 13 % Rows.size()]));
  TIndexFile& Index = C->Table->IndexFile();
  ASSERT_GT(Index.LastBufferNo(), Index.Capacity()) << "the index outgrows its page cache";
  EXPECT_GT(Index.SpanBytes(), 0u);
  const uint32_t Reads = Index.SystemReads;
  for (size_t I = 0; I < Rows.size(); I += 7) ASSERT_TRUE(Finds(Rows[I * 13 % Rows.size()]));
  EXPECT_LE(Index.SystemReads, Reads + 1) << "pages come from memory";
  EXPECT_FALSE(Finds({9999, 50, 500, 7}));
  Child.Send("append");
  ASSERT_EQ(Child.Receive(), "done");
  EXPECT_EQ(Child.Wait(), 0);
  // Elsewhere in the index first, so that the new key's leaf is not the cached one.
  ASSERT_TRUE(Finds(Rows.front()));
  EXPECT_TRUE(Finds({9999, 50, 500, 7}));
  ExpectNoReadLockLeft("SinseiT32");
}

// A read that fails under a walk, after another process's commit sent the walk back to the
// disk, leaves the walk where it stood: its next step reads that record again. Every record is
// shown once and in order whichever file failed, in either direction, one record or a run at a
// time.
TEST_F(CursorNavigationTest, AWalkKeepsItsPlaceOverAFailedRead) {
  using ostest::TSystemCallFaults;
  struct TCase {
    const char* File;
    bool Forward;
    uint8_t Index;
    uint32_t Run;
    // The commit sends this walk back to the disk; others may go on from memory, and show
    // every record all the same.
    bool Reads = true;
  };
  const TCase Cases[] = {{".dat", true, 0, 0},
                         {".idx", true, 0, 0},
                         {".dat", false, 0, 0},
                         {".idx", false, 0, 0},
                         {".dat", true, NaturalOrderIndex, 0},
                         {".dat", false, NaturalOrderIndex, 0, false},
                         {".dat", true, 0, 3}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.File) + (Case.Forward ? " next" : " prior") + " index " +
                 std::to_string(Case.Index) + " run " + std::to_string(Case.Run));
    TearDown();
    const std::string Name = "Walk" + std::to_string(&Case - Cases);
    Create(Name, HistoryTable());
    {
      // Out of key order, so that the orders differ.
      TDataCursor* W = CursorOn(Name);
      Append(*W,
             {{9999, 2, 1, 1}, {9999, 1, 2, 2}, {9999, 1, 1, 3}, {9999, 2, 2, 4}, {9999, 1, 3, 5}});
      TDataCursor::Destroy(W);
    }
    TChild Child([&](int In, int Out) {
      if (TChild::ReadLine(In) != "commit") return 1;
      TDataSession S(GetEngine());
      TDataDirectory F(&S, Dir.Path(), "Cases");
      TDataCursor* Writer = CursorOn(Name, true, &F);
      Append(*Writer, {{9999, 3, 1, 6}});
      TDataCursor::Destroy(Writer);
      TChild::WriteLine(Out, "done");
      return 0;
    });
    TDataCursor* C = Open(Name);
    C->SetIndexNumber(Case.Index);
    auto Label = [&](const uint8_t* R) {
      int16_t Seq = 0, SeqNo = 0;
      bool Null = false;
      C->GetField(2, R, Null, &Seq);
      C->GetField(3, R, Null, &SeqNo);
      return Seq * 100 + SeqNo;
    };
    std::vector<int> Shown;
    auto B = Buffer(*C);
    std::vector<uint8_t> Records(std::size_t(std::max(Case.Run, 1u)) * C->RecordSize);
    std::vector<uint32_t> Numbers(std::max(Case.Run, 1u));
    // One record or one run on; false at the end.
    auto Step = [&] {
      if (Case.Run == 0) {
        const uint16_t R = Case.Forward ? C->GetNextRecord(B.data()) : C->GetPriorRecord(B.data());
        if (R != PELDAN_NONE) return false;
        Shown.push_back(Label(B.data()));
        return true;
      }
      const uint32_t Got = C->GetNextRecords(Records.data(), Case.Run, Numbers.data());
      for (uint32_t I = 0; I < Got; ++I)
        Shown.push_back(Label(Records.data() + std::size_t(I) * C->RecordSize));
      return Got == Case.Run;
    };
    if (Case.Forward)
      C->SetToBegin();
    else
      C->SetToEnd();
    ASSERT_TRUE(Step());
    Child.Send("commit");
    ASSERT_EQ(Child.Receive(), "done");
    ASSERT_EQ(Child.Wait(), 0);
    int Errors = 0;
    {
      TSystemCallFaults Faults;
      Faults.Arm(TSystemCallFaults::TCall::Pread, Name + Case.File, 1, EIO);
      for (int Tries = 0; Tries < 20; ++Tries) {
        try {
          if (!Step()) break;
        } catch (const EPELDANEngineError& E) {
          EXPECT_EQ(E.ErrorCode, PELDAN_READERR);
          ++Errors;
        }
      }
      EXPECT_EQ(Errors, Faults.Failed());
      if (Case.Reads) EXPECT_EQ(Faults.Failed(), 1);
    }
    ExpectNoReadLockLeft(Name);
    std::vector<int> Expected;
    if (Case.Index == NaturalOrderIndex)
      Expected = Case.Forward ? std::vector<int>{201, 102, 101, 202, 103, 301}
                              : std::vector<int>{103, 202, 101, 102, 201};
    else
      Expected = Case.Forward ? std::vector<int>{101, 102, 103, 201, 202, 301}
                              : std::vector<int>{202, 201, 103, 102, 101};
    EXPECT_EQ(Shown, Expected);
  }
}

// A step that fails names itself before the engine's message and keeps the code.
TEST_F(CursorNavigationTest, AFailingStepOfGetNextRecordIsNamed) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  Append(*W, CaseRows(1, 2));
  // A key whose record lies past the end of the data file.
  const auto Bad = RecordOf(*W, {9999, 1, 3, 0});
  std::vector<uint8_t> Key(RangeKeySize);
  W->BuildKey(Bad.data(), Key.data());
  W->AddKey(Key.data(), 99);
  Flush(*W);
  TDataCursor* C = Open("SinseiT32");
  ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
  ASSERT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
  try {
    C->GetNextRecord(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_INDEXCORRUPT);
    EXPECT_STREQ(E.what(),
                 "PELDAN Engine Error # 8965 GetNextRecord exception in RefreshCurrentRecord "
                 "\r\n\r\nIndex page buffers corrupt in the table 'SinseiT32'");
  }
  // The cursor still works from a place it can read.
  C->SetToBegin();
  EXPECT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);

  // Under strict change detection the failed operation gave its read lock back.
  Session.SetStrictChangeDetection(true);
  EXPECT_EQ(C->GetNextRecord(nullptr), PELDAN_NONE);
  EXPECT_THROW(C->GetNextRecord(nullptr), EPELDANEngineError);
  ExpectNoReadLockLeft("SinseiT32");
}

TEST_F(CursorNavigationTest, RecordKeySearchesOfEditing) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  Append(*W, CaseRows(1, 4));
  Append(*W, CaseRows(3, 2));
  TDataCursor* C = Open("SinseiT32");
  std::vector<uint8_t> B(C->RecordSize);
  // The record of a key; a non-unique index ignores the record ID.
  EXPECT_TRUE(C->FindRecordKey(RecordOf(*C, {9999, 1, 3, 0}).data(), B.data()));
  EXPECT_EQ(SeqNoOf(*C), 3);
  EXPECT_EQ(C->GetRecordNumber(), 3u);
  EXPECT_EQ(std::memcmp(B.data(), C->CurrentRecord->Data(), C->RecordSize), 0);
  EXPECT_FALSE(C->FindRecordKey(RecordOf(*C, {9999, 2, 1, 0}).data()));
  EXPECT_EQ(SeqNoOf(*C), 3);
  C->SetIndexName("ByAmount");
  EXPECT_TRUE(C->FindRecordKey(RecordOf(*C, {0, 0, 0, 20}).data()));
  EXPECT_EQ(Int16Field(*C, 2), 1);
  // On the first fields: not above them, also past the last key.
  C->SetIndexNumber(0);
  EXPECT_TRUE(C->FindPartialKey(RecordOf(*C, {9999, 3, 9, 0}).data(), 2));
  EXPECT_EQ(Int16Field(*C, 2), 3);
  EXPECT_EQ(SeqNoOf(*C), 1);
  EXPECT_FALSE(C->FindPartialKey(RecordOf(*C, {9999, 2, 9, 0}).data(), 2));
  EXPECT_EQ(Int16Field(*C, 2), 3);
  EXPECT_TRUE(C->FindPartialKey(RecordOf(*C, {9999, 4, 1, 0}).data(), 2));
  EXPECT_EQ(SeqNoOf(*C), 2);
  EXPECT_FALSE(C->Eof);
  // Fields that lead no index are found through a temporary filter.
  const uint16_t Date[] = {4};
  EXPECT_TRUE(C->Locate(1, Date, B.data(), false, 0, nullptr));
  EXPECT_TRUE(C->Filters.empty());
}

// A clone is a new record: no system bytes, no auto-increment value.
TEST_F(CursorNavigationTest, CloneLeavesWhatAnAppendAssigns) {
  TTableDefinition T = AppTable(
      {Def("ID", dtInteger, 0, false, stAutoInc), Def("NAME", dtString, 20), Def("N", dtSmallInt)},
      {3});
  Create("Names", T);
  TDataCursor* C = Open("Names");
  std::vector<uint8_t> B(C->RecordSize, 0xAA);
  EXPECT_EQ(C->CloneCurrentRecord(B.data()), PELDAN_NOCURRREC);
  {
    TDataTable& Table = *C->Table;
    THeldBuffer<TRecord> R(Table.GetRecordBuffer(nullptr, 1));
    const int32_t Id = 41;
    const int16_t N = 7;
    C->SetField(1, R->Data(), false, false, &Id);
    C->SetField(2, R->Data(), false, false, "Sato");
    C->SetField(3, R->Data(), false, false, &N);
    R->SetRecordID(Table.NextRecordID());
    R->MarkDirty();
    Table.IncRecordCount();
    std::vector<uint8_t> Key(RangeKeySize);
    C->BuildKey(R->Data(), Key.data());
    C->AddKey(Key.data(), 1);
  }
  C->Table->FlushBuffers(false, true, true, false, false);
  C->SetToBegin();
  ASSERT_EQ(C->CloneCurrentRecord(B.data()), PELDAN_NONE);
  bool Null = false;
  C->GetField(1, B.data(), Null, nullptr);
  EXPECT_TRUE(Null);
  char Name[21] = {};
  C->GetField(2, B.data(), Null, Name);
  EXPECT_STREQ(Name, "Sato");
  EXPECT_EQ(TDataCursor::GetRecordID(B.data()), 0u);
}

// While a filter is active the view is a bitmap: here the range's own.
TEST_F(CursorNavigationTest, TheRangeBitmapHoldsTheRecordsOfTheRange) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  const std::vector<uint32_t> One = Append(*W, CaseRows(1, 3));
  const std::vector<uint32_t> Two = Append(*W, CaseRows(2, 4));
  Append(*W, CaseRows(3, 2));
  TDataCursor* C = Open("SinseiT32");
  C->FiltersActive = true;
  const auto Case2 = RecordOf(*C, {9999, 2, 0, 0});
  C->SetRange(false, Case2.data(), 2, Case2.data(), 2);
  for (uint32_t N = 1; N <= 9; ++N)
    EXPECT_EQ(C->RangeBitmap.GetBit(N), N >= Two.front() && N <= Two.back()) << N;
  EXPECT_EQ(C->GetRecordCount(), 4u);
  C->SetToBegin();
  int16_t Expected = 1;
  while (C->GetNextRecord(nullptr) == PELDAN_NONE) {
    EXPECT_EQ(Int16Field(*C, 2), 2);
    EXPECT_EQ(SeqNoOf(*C), Expected++);
  }
  EXPECT_EQ(Expected, 5);
  // A record leaving the view leaves the bitmaps and the count.
  C->RemoveRecordVisibility(Two[1]);
  EXPECT_EQ(C->GetRecordCount(), 3u);
  EXPECT_FALSE(C->RangeBitmap.GetBit(Two[1]));
  C->UpdateRecordVisibility(Two[1], RecordOf(*C, {9999, 2, 2, 0}).data());
  EXPECT_EQ(C->GetRecordCount(), 4u);
  EXPECT_FALSE(C->IsRecordVisible(One[0], RecordOf(*C, {9999, 1, 1, 0}).data()));
}

// Runs of visible slots are read together across short gaps.
TEST_F(CursorNavigationTest, NaturalReadAheadCrossesGapsOfUpToSixWithMaxSixteen) {
  Create("SinseiT32", HistoryTable());
  TDataCursor* W = Open("SinseiT32");
  // Slots 1-3, a gap of 6, slots 10-12, a gap of 7, slots 20-22.
  const std::vector<uint32_t> Slots = Append(*W, CaseRows(1, 22));
  std::vector<uint32_t> Gaps;
  for (uint32_t N : {4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19}) Gaps.push_back(Slots[N - 1]);
  RemoveKeys(*W, Gaps);
  FreeSlots(*W, Gaps);
  TDataCursor* C = Open("SinseiT32");
  C->SetIndexNumber(NaturalOrderIndex);
  EXPECT_EQ(C->GetRecordCount(), 9u);
  struct TCase {
    uint32_t From;
    int Direction;
    int32_t Max;
    int32_t Count;
  };
  for (const TCase& K : {TCase{1, 1, 16, 6}, TCase{12, 2, 16, 6}, TCase{10, 1, 16, 3},
                         TCase{22, 2, 16, 3}, TCase{1, 1, 4, 3}, TCase{22, 1, 16, 1}}) {
    SCOPED_TRACE(K.From);
    C->SetPhysicalPosition(int32_t(K.From));
    EXPECT_EQ(C->CountReadAheadRecords(K.Max, K.Direction), K.Count);
  }
  // An index counts entries of consecutive slots within the leaf.
  C->SetIndexNumber(0);
  ASSERT_TRUE(C->SetToRecordNumber(1));
  EXPECT_EQ(C->CountReadAheadRecords(16, 1), 3);
}

// An open reads its first record alone, since what follows may read anywhere; a walk from the
// start still reads ahead from its first miss, a run for each system read.
TEST_F(CursorNavigationTest, AnOpenReadsOneRecordAndAWalkAfterItReadsAhead) {
  Create("SinseiT32", HistoryTable());
  {
    TDataCursor* W = CursorOn("SinseiT32");
    Append(*W, CaseRows(1, 300));
    Flush(*W);
    TDataCursor::Destroy(W);
  }
  TDataCursor* C = Open("SinseiT32");
  TDataFile& Data = C->Table->DataFile();
  EXPECT_TRUE(C->Bof);
  EXPECT_EQ(Data.CachedCount(), 1);
  const uint32_t OpenReads = Data.SystemReads;
  EXPECT_EQ(OpenReads, 1u);
  const int32_t Run = Data.ReadAheadCount(nullptr, kDirectionForward);
  ASSERT_GT(Run, 8);
  auto B = Buffer(*C);
  std::vector<int32_t> Read;
  while (C->GetNextRecord(B.data()) == PELDAN_NONE) {
    int32_t V = 0;
    bool Null = false;
    C->GetField(5, B.data(), Null, &V);
    Read.push_back(V);
  }
  ASSERT_EQ(Read.size(), 300u);
  EXPECT_EQ(Read.front(), 10);
  EXPECT_EQ(Read.back(), 3000);
  // The first record came with the open; the rest in runs (a leaf's end may cut one short).
  const uint32_t Leaves = C->Table->IndexFile().LastBufferNo();
  EXPECT_LE(Data.SystemReads - OpenReads, uint32_t((299 + Run - 1) / Run) + Leaves);
  EXPECT_LT(Data.SystemReads - OpenReads, 30u);
}

}  // namespace
}  // namespace peldan
