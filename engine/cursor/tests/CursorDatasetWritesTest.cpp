// An append that hands the new record back instead of placing the cursor on it: what it hands
// back must be what a placed append followed by a read gives.
#include <string>
#include <vector>

#include "engine/cursor/tests/NavigationTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorDatasetWritesTest : public NavigationTest {};

// In each order, shuffled keys with amounts that repeat (the secondary index is not unique):
// the bookmark, the record bytes and the count match a second cursor placed on the record
// through the bookmark, and the writer itself reaches the record through it.
TEST_F(CursorDatasetWritesTest, AnUnplacedAppendHandsBackWhatAPlacedReadGives) {
  for (const uint8_t Order : {uint8_t(0), uint8_t(1), uint8_t(NaturalOrderIndex)}) {
    SCOPED_TRACE(int(Order));
    const std::string Name = "Unplaced" + std::to_string(Order);
    Create(Name, HistoryTable(1024));
    TDataCursor* W = Open(Name);
    TDataCursor* R = Open(Name);
    W->SetIndexNumber(Order);
    R->SetIndexNumber(Order);
    std::vector<uint8_t> Bookmark(W->GetBookmarkSize()), Placed(W->GetBookmarkSize());
    std::vector<uint8_t> Read(W->RecordSize);
    for (int I = 0; I < 300; ++I) {
      const int16_t SeqNo = int16_t((I * 37) % 300 + 1);
      auto Rec = RecordOf(*W, {9999, int16_t(SeqNo % 7), SeqNo, SeqNo % 5});
      ASSERT_TRUE(W->AppendRecordUnplaced(Rec.data(), Bookmark.data()));
      EXPECT_EQ(W->GetRecordCount(), uint32_t(I + 1));
      const std::vector<uint8_t> Handed(W->GetCurrentRecordData(),
                                        W->GetCurrentRecordData() + W->RecordSize);
      ASSERT_TRUE(R->SetToBookmark(Bookmark.data(), false));
      ASSERT_EQ(R->GetCurrentRecord(Read.data()), PELDAN_NONE);
      EXPECT_EQ(Read, Handed);
      R->GetBookmark(Placed.data());
      EXPECT_EQ(Placed, Bookmark);
      if (I % 50 == 0) {
        ASSERT_TRUE(W->SetToBookmark(Bookmark.data(), false));
        EXPECT_EQ(W->GetRecordNumber(), R->GetRecordNumber());
        EXPECT_EQ(SeqNoOf(*W), SeqNo);
      }
    }
  }
}

// With hooks installed the append runs through them: a before-insert trigger changes the key
// and a duplicate is mended by the error hook and tried again. The bookmark handed back is the
// stored record's, from the attempt that went in.
TEST_F(CursorDatasetWritesTest, TheBookmarkFollowsTheKeyHooksMade) {
  static int Mended = 0;
  struct THooks {
    THooks() {
      GetEngine().SetOnTrigger(nullptr,
                               [](void*, TTriggerKind Kind, TDataSession*, const TTriggerArgs& A) {
                                 if (Kind != BeforeInsertTrigger) return;
                                 bool Null = false;
                                 int16_t SeqNo = 0;
                                 A.Cursor->GetField(3, A.Record, Null, &SeqNo);
                                 if (SeqNo >= 100) return;
                                 SeqNo = int16_t(SeqNo + 100);
                                 A.Cursor->SetField(3, A.Record, false, false, &SeqNo);
                               });
      GetEngine().SetOnRecordError(
          nullptr,
          [](void*, uint8_t, TDataSession*, const TRecordErrorArgs& A, TRecordErrorAction& Action) {
            const int16_t SeqNo = int16_t(1000 + ++Mended);
            A.Cursor->SetField(3, A.Record, false, false, &SeqNo);
            Action = RecordErrorRetry;
          });
    }
    ~THooks() {
      GetEngine().SetOnTrigger(nullptr, nullptr);
      GetEngine().SetOnRecordError(nullptr, nullptr);
    }
  } Hooks;
  for (const uint8_t Order : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(Order));
    Mended = 0;
    const std::string Name = "Hooked" + std::to_string(Order);
    Create(Name, HistoryTable(1024));
    TDataCursor* W = Open(Name);
    TDataCursor* R = Open(Name);
    W->SetIndexNumber(Order);
    R->SetIndexNumber(Order);
    std::vector<uint8_t> Bookmark(W->GetBookmarkSize()), Placed(W->GetBookmarkSize());
    std::vector<uint8_t> Read(W->RecordSize);
    for (int I = 0; I < 60; ++I) {
      // Each number twice: the second is a duplicate once the trigger has moved it.
      auto Rec = RecordOf(*W, {9999, 1, int16_t(I / 2 + 1), I % 4});
      ASSERT_TRUE(W->AppendRecordUnplaced(Rec.data(), Bookmark.data()));
      const std::vector<uint8_t> Handed(W->GetCurrentRecordData(),
                                        W->GetCurrentRecordData() + W->RecordSize);
      ASSERT_TRUE(R->SetToBookmark(Bookmark.data(), false));
      ASSERT_EQ(R->GetCurrentRecord(Read.data()), PELDAN_NONE);
      EXPECT_EQ(Read, Handed);
      EXPECT_GE(SeqNoOf(*R), 100);
      R->GetBookmark(Placed.data());
      EXPECT_EQ(Placed, Bookmark);
    }
    EXPECT_EQ(Mended, 30);
  }
}

// Where only a placed append tells where the record went, nothing is written and the caller
// takes the ordinary append.
TEST_F(CursorDatasetWritesTest, ARangeOrAFilterRefusesAndWritesNothing) {
  Create("Refused", HistoryTable());
  TDataCursor* C = Open("Refused");
  auto Low = RecordOf(*C, {9999, 1, 0, 0});
  C->SetRange(false, Low.data(), 2, Low.data(), 2);
  std::vector<uint8_t> Bookmark(RangeKeySize);
  auto Rec = RecordOf(*C, {9999, 1, 5, 5});
  EXPECT_FALSE(C->AppendRecordUnplaced(Rec.data(), Bookmark.data()));
  C->ResetRange();
  C->ActivateFilter(
      C->AddFilter("KARIIRE <> 300", nullptr, nullptr, nullptr, false, false, true, false, false));
  EXPECT_FALSE(C->AppendRecordUnplaced(Rec.data(), Bookmark.data()));
  EXPECT_EQ(C->Table->GetRecordCount(), 0u);
}

}  // namespace
}  // namespace peldan
