// A join's inner records read straight from its filter's keys: the records, in the order the
// changed filter's view shows them, deleted records and another cursor's changes included, and
// the cases where only the view can tell refused.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/EditTestUtil.h"

namespace peldan::cursortest {
namespace {

using Ids = std::vector<int32_t>;

// ID (primary key), A (Integer, indexed ascending or descending), S (String 10, indexed).
class JoinReadsTest : public EditTest {
 protected:
  void TearDown() override {
    for (TDataCursor* C : Cursors) TDataCursor::Destroy(C);
    Cursors.clear();
  }
  TDataCursor* Table(const std::string& Name, bool Descending) {
    TTableDefinition T =
        AppTable({Def("ID", dtInteger, 0, true), Def("A", dtInteger), Def("S", dtString, 10)}, {1});
    T.Indexes[1] = Key({2}, false, "ByA");
    if (Descending) T.Indexes[1].SetFieldFlag(1, 1);
    T.Indexes[2] = Key({3}, false, "ByS");
    T.SecondaryIndexCount = 2;
    TDataCursor* C = Make(Name, T);
    Cursors.push_back(C);
    for (int32_t Id = 1; Id <= 400; ++Id) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", Id);
      Id % 9 == 0 ? PutNull(*C, R, "A") : Put<int32_t>(*C, R, "A", Id % 40);
      PutText(*C, R, "S", "s" + std::to_string(Id % 13));
      C->AppendRecord(R.data());
    }
    return C;
  }
  static void Delete(TDataCursor& C, int32_t Id) {
    std::vector<uint8_t> R(C.RecordSize), Search(C.RecordSize);
    C.SetField(1, Search.data(), false, false, &Id);
    ASSERT_TRUE(C.Find(false, Search.data(), 0, false, 0, R.data()));
    C.DeleteRecord(R.data());
  }
  static TFilter* Add(TDataCursor& C, const std::string& Text, bool Optimise = true) {
    return C.AddFilter(Text, nullptr, nullptr, nullptr, false, false, Optimise, false, false);
  }
  // The IDs and slots the view shows, in its order.
  static std::pair<Ids, std::vector<uint32_t>> Shown(TDataCursor& C) {
    std::pair<Ids, std::vector<uint32_t>> Out;
    std::vector<uint8_t> R(C.RecordSize);
    C.SetToBegin();
    while (C.GetNextRecord(R.data()) == PELDAN_NONE) {
      Out.first.push_back(Get<int32_t>(C, R.data(), "ID"));
      Out.second.push_back(C.GetPhysicalRecordNumber());
    }
    return Out;
  }
  // The same read from the keys; nullopt when refused.
  static std::optional<std::pair<Ids, std::vector<uint32_t>>> Read(TDataCursor& C, TFilter& F,
                                                                   uint32_t Max = 1000) {
    std::vector<uint8_t> Records;
    std::vector<uint32_t> Numbers;
    uint32_t Count = 99;
    if (!C.ReadFilterKeyRecords(F, Max, Records, Numbers, Count)) {
      EXPECT_EQ(Count, 0u);
      return std::nullopt;
    }
    std::pair<Ids, std::vector<uint32_t>> Out;
    for (uint32_t I = 0; I < Count; ++I) {
      Out.first.push_back(Get<int32_t>(C, Records.data() + std::size_t(I) * C.RecordSize, "ID"));
      Out.second.push_back(Numbers[I]);
    }
    return Out;
  }
  std::vector<TDataCursor*> Cursors;
};

TEST_F(JoinReadsTest, TheKeysRecordsAreThoseTheChangedFilterShows) {
  for (const bool Descending : {false, true}) {
    SCOPED_TRACE(Descending ? "descending" : "ascending");
    TDataCursor* C = Table(Descending ? "JD" : "JA", Descending);
    for (const int32_t Id : {3, 43, 200}) Delete(*C, Id);
    C->SetIndexNumber(NaturalOrderIndex);
    for (const char* Text : {"A = 3", "A BETWEEN 4 AND 7", "A IN (3, 9, 3)", "S = 's1'", "A > 30",
                             "A = NULL", "A <> 5"}) {
      SCOPED_TRACE(Text);
      TFilter* F = Add(*C, Text);
      C->ActivateFilter(F);
      const auto Before = Shown(*C);
      EXPECT_EQ(Read(*C, *F), Before);
      // A changed constant: the keys' records are read, the view stays as it was.
      TExpToken* Right = F->Expression->Right.get();
      if (Right && Right->Category == ecConstant && Right->DataType == dtInteger) {
        TExpToken& Constant = *Right;
        std::size_t Standing = Before.first.size();
        for (const int32_t Value : {7, 55, 0}) {
          std::memcpy(Constant.Value(), &Value, sizeof Value);
          Constant.IsNull = 0;
          const auto Direct = Read(*C, *F);
          EXPECT_EQ(C->GetRecordCount(), Standing);
          C->ChangeFilter(F);
          const auto Changed = Shown(*C);
          EXPECT_EQ(Direct, Changed) << Value;
          Standing = Changed.first.size();
        }
      }
      C->DropFilter(F);
    }
  }
}

// Records read by number, those of one key lying together or those a scanning filter asks,
// come a run at a time from the file, not one system read each, whatever the cursor's position
// and view say.
TEST_F(JoinReadsTest, RecordsReadByNumberComeInRuns) {
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("A", dtInteger)}, {1});
  T.Indexes[1] = Key({2}, false, "ByA");
  T.SecondaryIndexCount = 1;
  TDataCursor* Writer = Make("JK", T);
  // A = 1 for record 1 alone, A = 2 for records 101 to 300.
  for (int32_t Id = 1; Id <= 400; ++Id) {
    TRow R = NewRow(*Writer);
    Put<int32_t>(*Writer, R, "ID", Id);
    Put<int32_t>(*Writer, R, "A", Id == 1 ? 1 : Id > 100 && Id <= 300 ? 2 : 3);
    Writer->AppendRecord(R.data());
  }
  TDataCursor::Destroy(Writer);
  // Each opened anew: nothing of the file is cached.
  TDataCursor* C = CursorOn("JK");
  C->SetIndexNumber(NaturalOrderIndex);
  TFilter* F = Add(*C, "A = 1");
  C->ActivateFilter(F);
  const int32_t Two = 2;
  std::memcpy(F->Expression->Right->Value(), &Two, sizeof Two);
  uint32_t Reads = C->Table->DataFile().SystemReads;
  const auto Direct = Read(*C, *F);
  ASSERT_TRUE(Direct);
  EXPECT_EQ(Direct->first.size(), 200u);
  EXPECT_LE(C->Table->DataFile().SystemReads - Reads, 3u);
  TDataCursor::Destroy(C);
  C = CursorOn("JK");
  Cursors.push_back(C);
  C->SetIndexNumber(NaturalOrderIndex);
  C->ActivateFilter(Add(*C, "A = 1"));
  // The scan's records are every record, not the one the view shows.
  Reads = C->Table->DataFile().SystemReads;
  C->ActivateFilter(Add(*C, "ID + A = 2", false));
  EXPECT_EQ(C->GetRecordCount(), 1u);
  EXPECT_LE(C->Table->DataFile().SystemReads - Reads, 8u);
}

TEST_F(JoinReadsTest, OnlyTheViewTellsWhereTheKeysAloneDoNot) {
  TDataCursor* C = Table("JR", false);
  C->SetIndexNumber(NaturalOrderIndex);
  // An unoptimised filter and an unindexed column.
  for (const auto& [Text, Optimise] : {std::pair{"A = 5", false}, std::pair{"ID + A = 5", true}}) {
    TFilter* F = Add(*C, Text, Optimise);
    C->ActivateFilter(F);
    EXPECT_FALSE(Read(*C, *F)) << Text;
    C->DropFilter(F);
  }
  TFilter* F = Add(*C, "A = 5");
  // Not active yet; then past Max records (nine have A = 5).
  EXPECT_FALSE(Read(*C, *F));
  C->ActivateFilter(F);
  EXPECT_FALSE(Read(*C, *F, 8));
  EXPECT_TRUE(Read(*C, *F, 9));
  // Another filter beside it, and an index order, each have their say.
  TFilter* Other = Add(*C, "S = 's1'");
  C->ActivateFilter(Other);
  EXPECT_FALSE(Read(*C, *F));
  C->DropFilter(Other);
  C->SetIndexNumber(0);
  EXPECT_FALSE(Read(*C, *F));
  C->SetIndexNumber(NaturalOrderIndex);
  EXPECT_TRUE(Read(*C, *F));
}

TEST_F(JoinReadsTest, AnotherCursorsChangesAreRead) {
  TDataCursor* C = Table("JO", false);
  TDataCursor* Other = CursorOn("JO");
  Cursors.push_back(Other);
  C->SetIndexNumber(NaturalOrderIndex);
  TFilter* F = Add(*C, "A = 7");
  C->ActivateFilter(F);
  Ids Expected;
  for (int32_t Id = 7; Id <= 400; Id += 40)
    if (Id % 9 != 0) Expected.push_back(Id);
  ASSERT_EQ(Read(*C, *F)->first, Expected);
  // Record 47 leaves the key, 8 joins it, 87 is deleted.
  auto Change = [&](int32_t Id, int32_t A) { ModifyFieldTwoOf(*Other, Id, A); };
  Change(47, 6);
  Change(8, 7);
  Delete(*Other, 87);
  std::erase(Expected, 47);
  std::erase(Expected, 87);
  Expected.insert(Expected.begin() + 1, 8);
  EXPECT_EQ(Read(*C, *F)->first, Expected);
  C->ChangeFilter(F);
  EXPECT_EQ(Shown(*C).first, Expected);
}

// A read asks for its records' bytes ahead of their copies; a hint for any slot number, in the
// file or not, changes nothing the reads return.
TEST_F(JoinReadsTest, HintsForAnySlotLeaveTheReadsAsTheyWere) {
  TDataCursor* C = Table("JK", false);
  C->SetIndexNumber(NaturalOrderIndex);
  TFilter* F = Add(*C, "A IN (1, 2, 3)");
  C->ActivateFilter(F);
  const auto Before = Read(*C, *F);
  ASSERT_TRUE(Before);
  EXPECT_GT(Before->first.size(), 8u);
  for (const uint32_t N : {0u, 1u, 400u, 401u, 1u << 20, uint32_t(INT32_MAX), 1u << 31, ~0u})
    C->Table->PrefetchKeptRecord(N);
  EXPECT_EQ(Read(*C, *F), Before);
  EXPECT_EQ(Before, Shown(*C));
}

}  // namespace
}  // namespace peldan::cursortest
