// The cursor on the record it appended, stepped from, read by bookmark and number, after other
// cursors of the process changed the index under it: it must behave as a cursor that found the
// same record by its key.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/tests/NavigationTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

class AppendPlacementTest : public NavigationTest {
 protected:
  struct TSeen {
    bool Bof = false, Eof = false;
    int16_t Seq = 0, SeqNo = 0;
    uint32_t Number = 0;
    std::vector<uint8_t> Bookmark;
    bool operator==(const TSeen&) const = default;
  };
  static TSeen Seen(TDataCursor& C) {
    TSeen S{C.Bof, C.Eof, Int16Field(C, 2), SeqNoOf(C), C.GetRecordNumber(), {}};
    S.Bookmark.resize(C.GetBookmarkSize());
    C.GetBookmark(S.Bookmark.data());
    return S;
  }
  static std::string Show(const TSeen& S) {
    return std::to_string(S.Seq) + "/" + std::to_string(S.SeqNo) + " #" + std::to_string(S.Number) +
           (S.Bof ? " bof" : "") + (S.Eof ? " eof" : "");
  }
  // Case 1, rows 2, 4, .. 40 through the index.
  std::vector<TRow> EvenRows() {
    std::vector<TRow> Rows;
    for (int16_t N = 2; N <= 40; N += 2) Rows.push_back({9999, 1, N, N});
    return Rows;
  }
  static void AppendRow(TDataCursor& C, const TRow& Row) {
    auto R = RecordOf(C, Row);
    C.AppendRecord(R.data(), true);
  }
};

TEST_F(AppendPlacementTest, TheAppendedRecordIsWhereAFindWouldPutTheCursor) {
  struct TBetween {
    const char* Name;
    std::function<void(TDataCursor& Other)> Change;
  };
  const TBetween Betweens[] = {
      {"nothing", [](TDataCursor&) {}},
      // Keys before the new one in its leaf: its entry moves within the page.
      {"keys before it",
       [](TDataCursor& O) {
         AppendRow(O, {9999, 1, 1, 1});
         AppendRow(O, {9999, 1, 3, 3});
       }},
      // Enough keys to split its leaf (pages of 1024 bytes) and the root.
      {"a split",
       [](TDataCursor& O) {
         for (int16_t N = 100; N < 400; ++N) AppendRow(O, {9999, 0, N, N});
       }},
      {"its key removed", [](TDataCursor& O) {
         auto R = RecordOf(O, {9999, 1, 21, 0});
         ASSERT_TRUE(O.Find(false, R.data(), 0, false, 0, R.data()));
         O.DeleteRecord(R.data(), true);
       }}};
  struct TOp {
    const char* Name;
    std::function<void(TDataCursor&)> Run;
  };
  const TOp Ops[] = {
      {"read", [](TDataCursor&) {}},
      {"next", [](TDataCursor& C) { C.GetNextRecord(nullptr); }},
      {"prior", [](TDataCursor& C) { C.GetPriorRecord(nullptr); }},
      {"three on",
       [](TDataCursor& C) {
         for (int I = 0; I < 3; ++I) C.GetNextRecord(nullptr);
       }},
      {"back by bookmark",
       [](TDataCursor& C) {
         std::vector<uint8_t> B(C.GetBookmarkSize());
         C.GetBookmark(B.data());
         C.SetToBegin();
         C.SetToBookmark(B.data(), true);
       }},
      {"current record", [](TDataCursor& C) { ASSERT_EQ(C.GetCurrentRecord(nullptr), 0); }},
  };
  int Table = 0;
  for (const TBetween& B : Betweens) {
    for (const TOp& Op : Ops) {
      SCOPED_TRACE(std::string(B.Name) + ", then " + Op.Name);
      const std::string Name = "Placed" + std::to_string(Table++);
      Create(Name, HistoryTable(1024));
      TDataCursor* A = Open(Name);
      TDataCursor* Reference = Open(Name);
      TDataCursor* Other = Open(Name);
      for (const TRow& Row : EvenRows()) AppendRow(*A, Row);
      AppendRow(*A, {9999, 1, 21, 21});
      auto Key = RecordOf(*Reference, {9999, 1, 21, 0});
      ASSERT_TRUE(Reference->Find(false, Key.data(), 0, false, 0, nullptr));
      ASSERT_EQ(Seen(*A), Seen(*Reference)) << Show(Seen(*A)) << " vs " << Show(Seen(*Reference));
      B.Change(*Other);
      if (HasFatalFailure()) return;
      Op.Run(*A);
      Op.Run(*Reference);
      if (HasFatalFailure()) return;
      const TSeen Got = Seen(*A), Want = Seen(*Reference);
      EXPECT_EQ(Got, Want) << Show(Got) << " vs " << Show(Want);
    }
  }
}

// The cursor's own next write starts from the appended record: another append, a delete, a
// change of the record's key.
TEST_F(AppendPlacementTest, TheNextWriteStartsFromTheAppendedRecord) {
  Create("Own", HistoryTable(1024));
  TDataCursor* C = Open("Own");
  for (const TRow& Row : EvenRows()) AppendRow(*C, Row);
  AppendRow(*C, {9999, 1, 21, 21});
  AppendRow(*C, {9999, 1, 23, 23});
  EXPECT_EQ(SeqNoOf(*C), 23);
  EXPECT_EQ(C->GetRecordNumber(), 13u);
  ASSERT_EQ(C->GetPriorRecord(nullptr), 0);
  EXPECT_EQ(SeqNoOf(*C), 22);

  AppendRow(*C, {9999, 1, 25, 25});
  std::vector<uint8_t> Current(C->RecordSize);
  ASSERT_EQ(C->GetCurrentRecord(Current.data(), false), 0);
  C->DeleteRecord(Current.data(), true);
  EXPECT_EQ(C->GetRecordCount(), 22u);
  auto Gone = RecordOf(*C, {9999, 1, 25, 0});
  EXPECT_FALSE(C->Find(false, Gone.data(), 0, false, 0, nullptr));

  AppendRow(*C, {9999, 1, 27, 27});
  std::vector<uint8_t> R(C->RecordSize);
  ASSERT_EQ(C->GetCurrentRecord(R.data(), true), 0);
  const int16_t Moved = 41;
  C->SetField(3, R.data(), false, false, &Moved);
  C->ModifyRecord(R.data(), true, true);
  EXPECT_EQ(SeqNoOf(*C), 41);
  EXPECT_EQ(C->GetNextRecord(nullptr), PELDAN_EOF);
  C->SetToEnd();
  ASSERT_EQ(C->GetPriorRecord(nullptr), 0);
  EXPECT_EQ(SeqNoOf(*C), 41);
  ASSERT_EQ(C->GetPriorRecord(nullptr), 0);
  EXPECT_EQ(SeqNoOf(*C), 40);
}

// After a delete the cursor stands where a search for the deleted key would put it: on the key
// after it in the view, after the last record when none follows. Runs of deletes empty leaves
// of small pages, and the view's ends, ranges and filters leave out the key that follows.
TEST_F(AppendPlacementTest, ADeleteLeavesTheCursorWhereASearchForTheKeyWould) {
  struct TView {
    const char* Name;
    uint8_t Index;
    std::function<void(TDataCursor&)> Set;
  };
  const TView Views[] = {
      {"the primary index", 0, [](TDataCursor&) {}},
      {"by amount", 1, [](TDataCursor&) {}},
      {"a range of one case", 0,
       [](TDataCursor& C) {
         auto Low = RecordOf(C, {9999, 1, 0, 0});
         C.SetRange(false, Low.data(), 2, Low.data(), 2);
       }},
      {"a filter", 0,
       [](TDataCursor& C) {
         C.ActivateFilter(C.AddFilter("KARIIRE <> 300", nullptr, nullptr, nullptr, false, false,
                                      true, false, false));
       }},
  };
  // Cases 0, 1 and 2; the amounts run against the keys in the case in the middle.
  std::vector<TRow> Rows;
  for (int16_t N = 1; N <= 60; ++N) Rows.push_back({9999, 0, N, 1000 + N});
  for (int16_t N = 2; N <= 240; N += 2) Rows.push_back({9999, 1, N, 500 - N});
  for (int16_t N = 1; N <= 30; ++N) Rows.push_back({9999, 2, N, 2000 + N});
  // Every third row of case 1, then runs that empty whole leaves, then what is left of it.
  std::vector<TRow> Deletes;
  for (std::size_t I = 60; I < 180; I += 3) Deletes.push_back(Rows[I]);
  for (std::size_t I = 60; I < 180; ++I)
    if ((I - 60) % 3 != 0) Deletes.push_back(Rows[I]);
  Deletes.push_back(Rows.back());
  int Table = 0;
  for (const TView& V : Views) {
    SCOPED_TRACE(V.Name);
    const std::string Name = "Deleted" + std::to_string(Table++);
    Create(Name, HistoryTable(1024));
    TDataCursor* A = Open(Name);
    TDataCursor* Reference = Open(Name);
    for (const TRow& Row : Rows) AppendRow(*A, Row);
    for (TDataCursor* C : {A, Reference}) {
      C->SetIndexNumber(V.Index);
      V.Set(*C);
    }
    std::vector<uint8_t> Found(A->RecordSize);
    for (const TRow& Row : Deletes) {
      SCOPED_TRACE(std::to_string(Row.Seq) + "/" + std::to_string(Row.SeqNo));
      auto Wanted = RecordOf(*A, Row);
      // Found by its case key; rows outside the view are left alone.
      if (V.Index != 0) A->SetIndexNumber(0);
      const bool There = A->Find(false, Wanted.data(), 0, false, 0, Found.data());
      if (V.Index != 0) A->SetIndexNumber(V.Index);
      if (!There) continue;
      ASSERT_EQ(A->GetCurrentRecord(Found.data(), false), 0);
      A->DeleteRecord(Found.data(), true);
      Reference->Find(false, Found.data(), 0, true, 0, nullptr);
      const TSeen Got = Seen(*A);
      TSeen Want = Seen(*Reference);
      // A find reads the last record when nothing follows; the delete leaves the cursor past it.
      if (Got.Eof && !Got.Bof) Want.Eof = true;
      ASSERT_EQ(Got, Want) << Show(Got) << " vs " << Show(Want);
      A->GetNextRecord(nullptr);
      Reference->GetNextRecord(nullptr);
      ASSERT_EQ(Seen(*A), Seen(*Reference)) << "next";
      A->GetPriorRecord(nullptr);
      Reference->GetPriorRecord(nullptr);
      ASSERT_EQ(Seen(*A), Seen(*Reference)) << "prior";
    }
  }
}

}  // namespace
}  // namespace peldan
