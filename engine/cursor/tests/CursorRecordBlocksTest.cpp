// Record blocks as a server reads and writes them for its clients.
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;

// ID (the primary key), a name and a BLOB.
TTableDefinition BlockTable() {
  // Packed depends on this field order: it looks up fields 1 and 2 by number and takes the BLOB to
  // follow right after them.
  return AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20), Def("DATA", dtBlob)},
                  {1});
}

class CursorRecordBlocksTest : public EditTest {
 protected:
  // IDs are ten times the insertion position, so record number 4 has ID 40, and a key such as 55
  // falls between two rows. Key order and insertion order agree, which lets one expectation serve
  // both the primary index and natural order. DATA is not set. The cursor is handed back standing
  // before the first record, and the caller must destroy it.
  TDataCursor* MakeRows(int32_t Count) {
    TDataCursor* C = Make("Blocks", BlockTable());
    for (int32_t I = 1; I <= Count; ++I) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", I * 10);
      PutText(*C, R, "NAME", "n" + std::to_string(I));
      C->AppendRecord(R.data());
    }
    C->SetToBegin();
    return C;
  }
  static int32_t IdOf(TDataCursor& C, const uint8_t* Record) {
    return Get<int32_t>(C, Record, "ID");
  }

  struct TBlock {
    uint16_t Result = 0;
    // Goes in as the number of slots offered and is overwritten by the read with the number
    // filled, so it has to be set again before each call.
    uint32_t Count = 0;
    std::vector<uint8_t> Records, Bookmarks;
  };
  static TBlock Arrays(TDataCursor& C, uint32_t Count) {
    TBlock B;
    B.Count = Count;
    // The 0xAA fill keeps a slot the read never wrote from passing for a zeroed record. Both
    // arrays are sized from the cursor as it stands, so the index has to be chosen before this is
    // called.
    B.Records.assign(size_t(Count) * C.RecordSize, 0xAA);
    B.Bookmarks.assign(size_t(Count) * C.GetBookmarkSize(), 0xAA);
    return B;
  }
  // The IDs and bookmarks of the block's filled slots.
  static std::vector<std::pair<int32_t, std::vector<uint8_t>>> Entries(TDataCursor& C,
                                                                       const TBlock& B) {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> Out;
    const uint32_t Size = C.GetBookmarkSize();
    for (uint32_t I = 0; I < B.Count; ++I) {
      const uint8_t* M = B.Bookmarks.data() + size_t(I) * Size;
      Out.emplace_back(IdOf(C, B.Records.data() + size_t(I) * C.RecordSize),
                       std::vector<uint8_t>(M, M + Size));
    }
    return Out;
  }
  // Yields the reference list the block reads are held against. It positions the cursor at the
  // matching end itself, then steps until a read returns something other than PELDAN_NONE, so the
  // cursor is left at the far end of the view. Backwards the list runs from the last record to the
  // first.
  static std::vector<std::pair<int32_t, std::vector<uint8_t>>> SingleReads(TDataCursor& C,
                                                                           bool Forward) {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> Out;
    std::vector<uint8_t> R(C.RecordSize), M(C.GetBookmarkSize());
    Forward ? C.SetToBegin() : C.SetToEnd();
    while ((Forward ? C.GetNextRecord(R.data()) : C.GetPriorRecord(R.data())) == PELDAN_NONE) {
      C.GetBookmark(M.data());
      Out.emplace_back(IdOf(C, R.data()), M);
    }
    return Out;
  }

  // One packed record of BlockTable: ID, NAME and the BLOB as entry BlobIndex of the side array.
  static std::vector<uint8_t> Packed(TDataCursor& C, int32_t ID, const std::string& Name,
                                     uint32_t BlobLength, uint32_t BlobIndex) {
    // Each field takes one flag byte followed by its value, with no padding between fields, so the
    // position advances by 1 plus PhysicalSize. The BLOB's value is two 32-bit numbers: its length
    // and its index in the side array.
    std::vector<uint8_t> P(C.GetPackedRecordSize(), 0);
    uint8_t* At = P.data();
    const TFieldDefinition* Id = C.GetFieldDefinition(1);
    At[0] = 1;
    std::memcpy(At + 1, &ID, 4);
    At += 1 + Id->PhysicalSize;
    const TFieldDefinition* N = C.GetFieldDefinition(2);
    // An empty name leaves the flag at 0 and copies nothing. A name longer than the field is cut
    // at PhysicalSize so that it cannot run into the BLOB's bytes.
    At[0] = Name.empty() ? 0 : 1;
    std::memcpy(At + 1, Name.data(), std::min<size_t>(Name.size(), N->PhysicalSize));
    At += 1 + N->PhysicalSize;
    // The flag is set even when BlobLength is 0. The add test relies on such a record being stored
    // with a null BLOB.
    At[0] = 1;
    std::memcpy(At + 1, &BlobLength, 4);
    std::memcpy(At + 5, &BlobIndex, 4);
    return P;
  }
  // After a block call, byte 0 of a record slot holds its status and bytes 1 to 4 hold an error
  // code. The code starts at an odd offset, so it is copied out rather than read through a cast
  // pointer.
  static uint32_t CodeOf(const uint8_t* Record) {
    uint32_t Code;
    std::memcpy(&Code, Record + 1, 4);
    return Code;
  }
  // Reads the BLOB back through the table by primary key, not from a buffer the test already
  // holds. The bracketed markers keep a missing record and a null BLOB apart from an empty text.
  // It moves the cursor.
  std::string BlobOf(TDataCursor& C, int32_t ID) {
    TRow Key = NewRow(C);
    Put<int32_t>(C, Key, "ID", ID);
    TRow R(C.RecordSize + 8u, 0);
    if (!C.FindRecordKey(Key.data(), R.data())) return "<missing>";
    const uint32_t Field = C.GetFieldNumber("DATA");
    bool IsNull = false;
    C.GetField(Field, R.data(), IsNull);
    if (IsNull) return "<null>";
    // The returned length sizes the string before GetBlob fills it. The FreeBlob below matters to
    // callers: the add test expects OpenBlobs to be empty after it has used this helper.
    const uint32_t Size = C.OpenBlob(Field, R.data(), TDataCursor::BlobReadMode);
    std::string Text(Size, '\0');
    C.GetBlob(Field, R.data(), false, 0, Size, Text.data());
    C.FreeBlob(Field, R.data());
    return Text;
  }
};

// Runs each view in both directions and compares IDs and bookmarks with those of single reads, so
// a block that skips, repeats or misorders a record shows up as a difference between the lists.
TEST_F(CursorRecordBlocksTest, BlocksReadWhatSingleReadsReadInEveryView) {
  TDataCursor* C = MakeRows(11);
  struct Case {
    const char* Name;
    uint8_t Index;
    bool Range;
    const char* Filter;
  };
  // The first filter leaves 8 of the 11 rows, exactly two blocks of 4, and also hides the last
  // row, 110, so backward reading must step past a hidden record at once. The second filter leaves
  // 6 rows, a full block and a half one.
  const std::vector<Case> Cases = {
      {"primary index", 0, false, nullptr},
      {"natural order", NaturalOrderIndex, false, nullptr},
      {"range", 0, true, nullptr},
      {"filter", 0, false, "ID <> 40 AND ID <> 50 AND ID <> 110"},
      {"filter in natural order", NaturalOrderIndex, false, "ID > 70 OR ID < 30"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    C->SetIndexNumber(K.Index);
    // Stays null for cases without a filter, which is what the cleanup at the end of the loop
    // tests.
    TFilter* F = nullptr;
    if (K.Filter) {
      F = C->AddFilter(K.Filter, nullptr, nullptr, nullptr, false, false, true, false, false);
      C->ActivateFilter(F);
    }
    if (K.Range) {
      TRow Low = NewRow(*C), High = NewRow(*C);
      Put<int32_t>(*C, Low, "ID", 30);
      Put<int32_t>(*C, High, "ID", 80);
      C->SetRange(false, Low.data(), 0, High.data(), 0);
    }
    for (const bool Forward : {true, false}) {
      SCOPED_TRACE(Forward ? "forwards" : "backwards");
      // This leaves the cursor at the far end of the view, so the first block has to position
      // itself through ReadFirstRecordBlock or ReadLastRecordBlock.
      const auto Expected = SingleReads(*C, Forward);
      ASSERT_FALSE(Expected.empty());
      // Blocks of 4 from the first (last) record on, then on from where each left the cursor.
      std::vector<std::pair<int32_t, std::vector<uint8_t>>> Got;
      TBlock B = Arrays(*C, 4);
      B.Result = Forward ? C->ReadFirstRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data())
                         : C->ReadLastRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data());
      // The bound ends the loop if a read never reports the end of the view. The result would then
      // still be PELDAN_NONE and the check after the loop would fail.
      for (int Guard = 0; Guard < 10; ++Guard) {
        auto E = Entries(*C, B);
        // Backwards a block comes in view order; the single reads come nearest first.
        if (!Forward) std::reverse(E.begin(), E.end());
        Got.insert(Got.end(), E.begin(), E.end());
        // The entries are collected before the result is examined, because the last block can
        // carry records and the end code together. Over all 11 rows forwards, the blocks hold 4, 4
        // and 3, and the third comes with PELDAN_EOF.
        if (B.Result != PELDAN_NONE) break;
        EXPECT_EQ(B.Count, 4u);
        B = Arrays(*C, 4);
        B.Result = Forward ? C->ReadNextRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data())
                           : C->ReadPriorRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data());
      }
      EXPECT_EQ(B.Result, Forward ? PELDAN_EOF : PELDAN_BOF);
      EXPECT_EQ(Got, Expected);
    }
    // All cases share one cursor, so a filter or range left in place would narrow the views that
    // follow.
    if (F) C->DropFilter(F);
    if (K.Range) C->ResetRange();
  }
  // A block asked on no records reads none.
  C->SetIndexNumber(0);
  // The highest ID is 110, so a range from 1000 to 2000 holds no record.
  TRow Low = NewRow(*C), High = NewRow(*C);
  Put<int32_t>(*C, Low, "ID", 1000);
  Put<int32_t>(*C, High, "ID", 2000);
  C->SetRange(false, Low.data(), 0, High.data(), 0);
  TBlock B = Arrays(*C, 3);
  EXPECT_EQ(C->ReadFirstRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data()), PELDAN_EOF);
  EXPECT_EQ(B.Count, 0u);
  TDataCursor::Destroy(C);
}

// The leaf the reader stands in changes between its steps, with no change detection to find
// the record again first: keys put before its entry, few (the entry shifts within the leaf) or
// many (the leaf splits and the entry may move off it), must not move it back onto keys read.
TEST_F(CursorRecordBlocksTest, NextBlocksStepOnFromTheKeyReadWhenTheLeafChangedUnderThem) {
  // The new keys run from 1 - Before to 0, which is -4 to 0 for the small case and -2999 to 0 for
  // the large one. All of them sort ahead of 10, the first key the reader saw.
  for (const int32_t Before : {5, 3000}) {
    SCOPED_TRACE(Before);
    TDataCursor* C = MakeRows(10);
    // The rows are added through a second cursor, so the reader's own position is not moved by its
    // own writes.
    TDataCursor* W = CursorOn("Blocks");
    C->NoChangeDetection = true;
    TBlock B = Arrays(*C, 3);
    ASSERT_EQ(C->ReadFirstRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data()), PELDAN_NONE);
    for (int32_t ID = 1 - Before; ID <= 0; ++ID) {
      TRow R = NewRow(*W);
      Put<int32_t>(*W, R, "ID", ID);
      W->AppendRecord(R.data());
    }
    // The first block took 10, 20 and 30. A reader that trusted its old place in the leaf would
    // return keys it had passed already, while the right answer goes on with 40.
    B = Arrays(*C, 3);
    ASSERT_EQ(C->ReadNextRecordBlock(B.Count, B.Records.data(), B.Bookmarks.data()), PELDAN_NONE);
    std::vector<int32_t> Keys;
    for (const auto& [ID, Mark] : Entries(*C, B)) Keys.push_back(ID);
    EXPECT_EQ(Keys, (std::vector<int32_t>{40, 50, 60}));
    TDataCursor::Destroy(W);
    TDataCursor::Destroy(C);
    // MakeRows creates the table again on the next pass, so it has to be gone by then, and both
    // cursors are destroyed before it is deleted.
    Folder->DeleteTable("Blocks");
  }
}

TEST_F(CursorRecordBlocksTest, AbsoluteBlocksStartAtTheRecordNumberForPlainAndResultCursors) {
  TDataCursor* Maker = MakeRows(9);
  // The table outlives the cursor that made it. Each kind below opens it afresh.
  TDataCursor::Destroy(Maker);
  struct Kind {
    const char* Name;
    bool Result, Shared;
    uint8_t Index;
  };
  for (const Kind& K : {Kind{"plain", false, false, 0}, Kind{"natural", false, false, 255},
                        Kind{"result table", true, true, 0},
                        Kind{"result table, natural order", true, true, 255}}) {
    SCOPED_TRACE(K.Name);
    // CursorOn is told not to open the cursor, since the two result flags have to be set before
    // Open.
    TDataCursor* C = CursorOn("Blocks", false);
    C->QueryResult = K.Result;
    C->QueryResultShared = K.Shared;
    C->Open();
    C->SetIndexNumber(K.Index);
    for (const uint32_t N : {0u, 1u, 2u, 4u, 5u, 6u, 9u}) {
      SCOPED_TRACE(N);
      TBlock B = Arrays(*C, 3);
      B.Result = C->ReadAbsoluteRecordBlock(N, B.Count, B.Records.data(), B.Bookmarks.data());
      // Record number 0 is expected to read like 1. With 9 rows, N = 6 leaves 4 records and fills
      // the block of 3, while N = 9 leaves one, so Count is 1 and the result is PELDAN_EOF.
      const uint32_t First = std::max(N, 1u);
      const uint32_t Expect = std::min(3u, 9 - First + 1);
      ASSERT_EQ(B.Count, Expect);
      EXPECT_EQ(B.Result, Expect < 3 ? PELDAN_EOF : PELDAN_NONE);
      for (uint32_t I = 0; I < B.Count; ++I)
        EXPECT_EQ(IdOf(*C, B.Records.data() + size_t(I) * C->RecordSize), int32_t(First + I) * 10);
    }
    // Record number 10 is one past the last row, which must give an empty block and not a clamp to
    // row 9.
    TBlock B = Arrays(*C, 3);
    EXPECT_EQ(C->ReadAbsoluteRecordBlock(10, B.Count, B.Records.data(), B.Bookmarks.data()),
              PELDAN_EOF);
    EXPECT_EQ(B.Count, 0u);
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorRecordBlocksTest, BookmarkBlocksStartOffsetRecordsFromTheBookmark) {
  TDataCursor* C = MakeRows(9);
  for (const uint8_t Index : {uint8_t(0), NaturalOrderIndex}) {
    SCOPED_TRACE(int(Index));
    C->SetIndexNumber(Index);
    // Positioning by record number has to succeed only under the primary index. Natural order may
    // refuse it, and the steps below reach the record without it.
    ASSERT_TRUE(C->SetToRecordNumber(5) || Index == NaturalOrderIndex);
    C->SetToBegin();
    std::vector<uint8_t> R(C->RecordSize), Mark(C->GetBookmarkSize());
    // Five steps from the beginning land on ID 50 in either order.
    for (int I = 0; I < 5; ++I) C->GetNextRecord(R.data());
    ASSERT_EQ(IdOf(*C, R.data()), 50);
    C->GetBookmark(Mark.data());
    // Offsets count from the bookmarked 50: -2 gives 30 and 3 gives 80. An offset of -10 would
    // pass the beginning, so the block starts at the first record, 10.
    for (const auto& [Offset, First] :
         std::vector<std::pair<int32_t, int32_t>>{{-2, 30}, {0, 50}, {3, 80}, {-10, 10}}) {
      SCOPED_TRACE(Offset);
      // Moves the cursor away, so that a block counted from the current position instead of the
      // bookmark would not match.
      C->SetToEnd();
      TBlock B = Arrays(*C, 2);
      B.Result = C->ReadBookmarkRecordBlock(Offset, Mark.data(), true, B.Count, B.Records.data(),
                                            B.Bookmarks.data());
      ASSERT_EQ(B.Count, 2u);
      EXPECT_EQ(IdOf(*C, B.Records.data()), First);
      EXPECT_EQ(IdOf(*C, B.Records.data() + C->RecordSize), First + 10);
      // Back on the bookmark afterwards.
      std::vector<uint8_t> Here(C->GetBookmarkSize());
      C->GetBookmark(Here.data());
      EXPECT_EQ(Here, Mark);
    }
    // A bookmark that is gone reads nothing.
    TRow Gone = NewRow(*C);
    Put<int32_t>(*C, Gone, "ID", 55);
    // A bookmark's form depends on the index. Under the primary index BuildKey makes one from ID
    // 55, which lies between two rows; in natural order its first four bytes are set to record
    // number 999, where only 9 exist.
    std::vector<uint8_t> Missing(C->GetBookmarkSize(), 0);
    if (Index == 0) {
      C->BuildKey(Gone.data(), Missing.data());
    } else {
      const uint32_t Far = 999;
      std::memcpy(Missing.data(), &Far, 4);
    }
    TBlock B = Arrays(*C, 2);
    EXPECT_EQ(C->ReadBookmarkRecordBlock(0, Missing.data(), false, B.Count, B.Records.data(),
                                         B.Bookmarks.data()),
              PELDAN_EOF);
    EXPECT_EQ(B.Count, 0u);
  }
  TDataCursor::Destroy(C);
}

TEST_F(CursorRecordBlocksTest, AddBlocksReportEachRecordAndKeepTheRest) {
  TDataCursor* C = Make("Blocks", BlockTable());
  const TDataCursor::TBlockBlobs Blobs = {std::vector<uint8_t>{'f', 'i', 'r', 's', 't'},
                                          std::vector<uint8_t>(70000, 0x5C)};
  struct Case {
    int32_t ID;
    uint32_t Length, Index;
    uint8_t Status;
    uint32_t Code;
  };
  // Index picks an entry of Blobs and Length must equal that entry's size: entry 0 has 5 bytes, so
  // a length of 6 fails, and there is no entry 7. With a length of 0 the index does not matter, so
  // 99 is accepted. The second row repeats ID 1 and violates the key.
  const std::vector<Case> Cases = {
      {1, 5, 0, TDataCursor::BlockRecordDone, 0},
      {1, 0, 0, TDataCursor::BlockRecordFailed, PELDAN_KEYVIOL},
      {2, 70000, 1, TDataCursor::BlockRecordDone, 0},
      // A length that does not match its bytes, and bytes the request does not hold.
      {3, 6, 0, TDataCursor::BlockRecordFailed, PELDAN_INVALIDBLOBLEN},
      {4, 5, 7, TDataCursor::BlockRecordFailed, PELDAN_INVALIDBLOBLEN},
      {5, 0, 99, TDataCursor::BlockRecordDone, 0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.ID);
    const auto P = Packed(*C, K.ID, "name", K.Length, K.Index);
    // The record bytes and Done start with values no case expects, so the call has to write both.
    TRow R(C->RecordSize, 0x33);
    std::vector<uint8_t> Mark(C->GetBookmarkSize(), 0);
    uint32_t Done = 7;
    C->AddRecordBlock(Done, P.data(), Blobs, R.data(), Mark.data());
    EXPECT_EQ(R[0], K.Status);
    EXPECT_EQ(CodeOf(R.data()), K.Code);
    EXPECT_EQ(Done, K.Status == TDataCursor::BlockRecordDone ? 1u : 0u);
    if (K.Status == TDataCursor::BlockRecordDone) {
      EXPECT_EQ(IdOf(*C, R.data()), K.ID);
      // The returned bookmark must lead back to the stored record, not merely be filled in.
      ASSERT_TRUE(C->SetToBookmark(Mark.data(), false));
      EXPECT_EQ(IdOf(*C, C->GetCurrentRecordData()), K.ID);
    }
  }
  // IDs 1, 2 and 5 were stored. The duplicate and the two BLOB mismatches left nothing behind.
  EXPECT_EQ(C->GetRecordCount(), 3u);
  EXPECT_EQ(BlobOf(*C, 1), "first");
  EXPECT_EQ(BlobOf(*C, 2), std::string(70000, '\x5C'));
  EXPECT_EQ(BlobOf(*C, 5), "<null>");
  // No BLOB of a failed record stays open.
  EXPECT_TRUE(C->OpenBlobs.empty());
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorRecordBlocksTest, UpdateAndDeleteBlocksFindRecordsByBookmark) {
  TDataCursor* C = MakeRows(4);
  const TDataCursor::TBlockBlobs Blobs = {std::vector<uint8_t>{'n', 'e', 'w'}};
  // Captures a record image and its bookmark as a client would hold them. A failed ASSERT inside
  // the lambda returns from the lambda only, not from the test.
  auto ReadAt = [&](int32_t ID, TRow& R, std::vector<uint8_t>& Mark) {
    R.assign(C->RecordSize, 0);
    Mark.assign(C->GetBookmarkSize(), 0);
    TRow Key = NewRow(*C);
    Put<int32_t>(*C, Key, "ID", ID);
    ASSERT_TRUE(C->FindRecordKey(Key.data(), R.data()));
    C->GetBookmark(Mark.data());
  };
  TRow R20, R30, R40;
  std::vector<uint8_t> M20, M30, M40;
  ReadAt(20, R20, M20);
  ReadAt(30, R30, M30);
  ReadAt(40, R40, M40);

  // A sound update, one of a record another writer changed since it was read, one of a record
  // that is gone.
  uint32_t Done = 0;
  // The block calls write a status and code into the record buffer they are given, so each attempt
  // works on a copy. AsRead30 keeps the untouched old image for the delete block further down.
  TRow Stale = R30;
  const TRow AsRead30 = R30;
  // The temporary that Packed returns lives until the end of the full expression, so its data
  // pointer holds for the whole call.
  C->UpdateRecordBlock(Done, Packed(*C, 20, "renamed", 3, 0).data(), Blobs, R20.data(), M20.data());
  EXPECT_EQ(R20[0], TDataCursor::BlockRecordDone);
  EXPECT_EQ(Done, 1u);
  EXPECT_EQ(BlobOf(*C, 20), "new");
  {
    TRow Edit = R30;
    // Changes row 30 after its image was taken, through the same cursor, in place of another
    // writer.
    C->SetToBookmark(M30.data(), false);
    C->GetCurrentRecord(Edit.data(), true);
    PutText(*C, Edit, "NAME", "changed by another");
    C->ModifyRecord(Edit.data());
  }
  C->UpdateRecordBlock(Done, Packed(*C, 30, "late", 0, 0).data(), Blobs, Stale.data(), M30.data());
  // The stale record and the deleted one below get the same error code. Only the status byte tells
  // a record that still exists from one that is gone.
  EXPECT_EQ(Stale[0], TDataCursor::BlockRecordFailed);
  EXPECT_EQ(CodeOf(Stale.data()), PELDAN_KEYORRECDELETED);
  EXPECT_EQ(Done, 0u);

  C->SetToBookmark(M40.data(), false);
  C->DeleteRecord(R40.data());
  TRow Gone = R40;
  C->UpdateRecordBlock(Done, Packed(*C, 40, "x", 0, 0).data(), Blobs, Gone.data(), M40.data());
  EXPECT_EQ(Gone[0], TDataCursor::BlockRecordGone);
  EXPECT_EQ(CodeOf(Gone.data()), PELDAN_KEYORRECDELETED);

  // Refresh: the changed record comes back as stored, the gone one marked.
  {
    const uint32_t RS = C->RecordSize, BS = C->GetBookmarkSize();
    // The record slots start zeroed, so the refresh has only the bookmarks to find the records by.
    // Slots lie end to end, which puts the second status byte at Records[RS].
    std::vector<uint8_t> Records(2 * size_t(RS), 0), Marks(2 * size_t(BS));
    std::memcpy(Marks.data(), M30.data(), BS);
    std::memcpy(Marks.data() + BS, M40.data(), BS);
    C->RefreshRecordBlock(2, Records.data(), Marks.data());
    EXPECT_EQ(Records[0], TDataCursor::BlockRecordDone);
    EXPECT_EQ(Get<int32_t>(*C, Records.data(), "ID"), 30);
    EXPECT_EQ(Records[RS], TDataCursor::BlockRecordGone);
    EXPECT_EQ(CodeOf(Records.data() + RS), PELDAN_KEYORRECDELETED);
  }

  // Delete: the stale record fails, the gone one is reported gone, the sound one goes.
  {
    TRow R10;
    std::vector<uint8_t> M10;
    ReadAt(10, R10, M10);
    const uint32_t RS = C->RecordSize;
    std::vector<uint8_t> Records, Marks;
    // The element type is spelled out because the list mixes pointers to const and non-const rows,
    // from which no common type could be deduced.
    for (const TRow* P : std::initializer_list<const TRow*>{&R10, &AsRead30, &R40})
      Records.insert(Records.end(), P->begin(), P->end());
    for (const auto* P : {&M10, &M30, &M40}) Marks.insert(Marks.end(), P->begin(), P->end());
    uint32_t Deleted = 9;
    C->DeleteRecordBlock(3, Deleted, Records.data(), Marks.data());
    EXPECT_EQ(Deleted, 1u);
    // A record this call deleted and one that was gone before both end as BlockRecordGone. The
    // code separates them: 0 for the first, PELDAN_KEYORRECDELETED for the second, and only the
    // first counts in Deleted.
    EXPECT_EQ(Records[0], TDataCursor::BlockRecordGone);
    EXPECT_EQ(CodeOf(Records.data()), 0u);
    EXPECT_EQ(Records[RS], TDataCursor::BlockRecordFailed);
    EXPECT_EQ(CodeOf(Records.data() + RS), PELDAN_KEYORRECDELETED);
    EXPECT_EQ(Records[2 * RS], TDataCursor::BlockRecordGone);
    EXPECT_EQ(CodeOf(Records.data() + 2 * RS), PELDAN_KEYORRECDELETED);
  }
  // Of the four rows, 40 went through DeleteRecord and 10 through the block, which leaves 20 and
  // 30.
  EXPECT_EQ(C->GetRecordCount(), 2u);
  EXPECT_EQ(BlobOf(*C, 20), "new");
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
