// Filters: expression and callback filters over indexed and unindexed fields, the NULL rules of
// key ranges, optimised bitmaps against plain scans, errors, the visible-key list, record-level
// visibility after edits, and Locate through a temporary filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/storage/DataEngine.h"

namespace peldan::cursortest {
namespace {

enum class TAIndex { Ascending, Descending, None };

// ID (primary key), A (Integer), S (String 10), B (Integer); a non-unique index on A as asked
// and one on S.
TTableDefinition FilterTable(TAIndex A) {
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("A", dtInteger),
                                 Def("S", dtString, 10), Def("B", dtInteger)},
                                {1});
  int Slot = 0;
  if (A != TAIndex::None) {
    T.Indexes[++Slot] = Key({2}, false, "ByA");
    if (A == TAIndex::Descending) T.Indexes[Slot].SetFieldFlag(1, 1);
  }
  T.Indexes[++Slot] = Key({3}, false, "ByS");
  T.SecondaryIndexCount = uint32_t(Slot);
  return T;
}

struct TValues {
  int32_t Id = 0;
  std::optional<int32_t> A;
  std::optional<std::string> S;
  int32_t B = 0;
};

class FilterTest : public EditTest {
 protected:
  void TearDown() override {
    for (TDataCursor* C : Cursors) TDataCursor::Destroy(C);
    Cursors.clear();
    GetEngine().TableFilterIndexThreshhold = 1;
  }
  TDataCursor* Table(const std::string& Name, TAIndex A, const std::vector<TValues>& Rows) {
    TDataCursor* C = Make(Name, FilterTable(A));
    Cursors.push_back(C);
    for (const TValues& V : Rows) Append(*C, V);
    return C;
  }
  static void Append(TDataCursor& C, const TValues& V) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", V.Id);
    V.A ? Put<int32_t>(C, R, "A", *V.A) : PutNull(C, R, "A");
    V.S ? PutText(C, R, "S", *V.S) : PutNull(C, R, "S");
    Put<int32_t>(C, R, "B", V.B);
    C.AppendRecord(R.data());
  }
  // The IDs the cursor shows, in its order.
  static std::vector<int32_t> Visible(TDataCursor& C) {
    std::vector<int32_t> Ids;
    std::vector<uint8_t> R(C.RecordSize);
    C.SetToBegin();
    while (C.GetNextRecord(R.data()) == PELDAN_NONE) Ids.push_back(Get<int32_t>(C, R.data(), "ID"));
    return Ids;
  }
  static std::vector<int32_t> Sorted(std::vector<int32_t> V) {
    std::sort(V.begin(), V.end());
    return V;
  }
  static TFilter* Add(TDataCursor& C, const std::string& Text, bool Optimise = true,
                      bool Dependent = false) {
    return C.AddFilter(Text, nullptr, nullptr, nullptr, false, false, Optimise, Dependent, false);
  }
  static std::vector<int32_t> Through(TDataCursor& C, const std::string& Text,
                                      bool Optimise = true) {
    TFilter* F = Add(C, Text, Optimise);
    C.ActivateFilter(F);
    auto Ids = Sorted(Visible(C));
    EXPECT_EQ(C.GetRecordCount(), Ids.size()) << Text;
    C.DropFilter(F);
    return Ids;
  }
  std::vector<TDataCursor*> Cursors;
};

using Ids = std::vector<int32_t>;

TEST_F(FilterTest, NullRulesHoldWithEitherIndexDirectionAndWithout) {
  const std::vector<TValues> Rows{{1, std::nullopt, std::nullopt, 0},
                                  {2, 3, std::nullopt, 0},
                                  {3, 5, std::nullopt, 0},
                                  {4, 7, std::nullopt, 0}};
  const struct {
    const char* Text;
    Ids Expected;
  } Cases[] = {{"A <> 5", {1, 2, 4}},
               {"A < 5", {2}},
               {"A = NULL", {1}},
               {"A > NULL", {}},
               {"A >= NULL", {1}},
               {"A > 5", {4}},
               {"A <= 5", {2, 3}},
               {"A <> NULL", {2, 3, 4}},
               {"NOT (A = 5)", {1, 2, 4}},
               {"A BETWEEN 4 AND 7", {3, 4}},
               {"A NOT BETWEEN 4 AND 6", {1, 2, 4}},
               {"A IN (3, 7)", {2, 4}},
               {"5 < A", {4}}};
  int T = 0;
  for (TAIndex Index : {TAIndex::Ascending, TAIndex::Descending, TAIndex::None}) {
    TDataCursor* C = Table("N" + std::to_string(T++), Index, Rows);
    for (const auto& Case : Cases) {
      SCOPED_TRACE(std::string(Case.Text) + " index " + std::to_string(int(Index)));
      EXPECT_EQ(Through(*C, Case.Text), Case.Expected);
    }
  }
}

// A NULL on the left keeps its meaning: the filter must not mirror it into a text comparison,
// where a NULL on the right stands for the empty text. As SQL's WHERE reads the same conditions.
TEST_F(FilterTest, ANullOnTheLeftMeansTheSameAsInSql) {
  const std::vector<TValues> Rows{{1, std::nullopt, std::nullopt, 0},
                                  {2, 3, std::string("a"), 0},
                                  {3, 5, std::string("z"), 0}};
  const struct {
    const char* Text;
    Ids Expected;
  } Cases[] = {{"NULL < S", {}},  {"NULL <= S", {1}}, {"NULL > S", {}}, {"NULL >= S", {1}},
               {"NULL < A", {}},  {"NULL <= A", {1}}, {"NULL > A", {}}, {"NULL >= A", {1}}};
  TDataCursor* C = Table("NL", TAIndex::Ascending, Rows);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(Through(*C, Case.Text), Case.Expected);
    EXPECT_EQ(Through(*C, Case.Text, false), Case.Expected);
  }
}

// ---- optimised against scanned ----

std::string RandomCondition(std::mt19937& G, int Depth) {
  std::uniform_int_distribution<int> Pick(0, 11), Value(-1, 12);
  auto Number = [&] {
    const int V = Value(G);
    return V < 0 ? std::string("NULL") : std::to_string(V);
  };
  const char* Ops[] = {"=", "<>", "<", ">", "<=", ">="};
  const int K = Depth > 2 ? Pick(G) % 7 : Pick(G);
  switch (K) {
    case 0:
    case 1:
    case 2:
      return "A " + std::string(Ops[G() % 6]) + " " + Number();
    case 3:
      return "A BETWEEN " + std::to_string(G() % 10) + " AND " + std::to_string(G() % 10 + 2);
    case 4:
      return "A IN (" + std::to_string(G() % 12) + ", " + std::to_string(G() % 12) + ")";
    case 5:
      return std::string("S ") + Ops[G() % 6] + " '" + char('a' + G() % 6) + "'";
    case 6:
      return "B " + std::string(Ops[G() % 6]) + " " + std::to_string(G() % 10);
    case 7:
    case 8:
      return "(" + RandomCondition(G, Depth + 1) + " AND " + RandomCondition(G, Depth + 1) + ")";
    case 9:
      return "(" + RandomCondition(G, Depth + 1) + " OR " + RandomCondition(G, Depth + 1) + ")";
    case 10:
      return "NOT (" + RandomCondition(G, Depth + 1) + ")";
    default:
      return "A NOT BETWEEN " + std::to_string(G() % 10) + " AND " + std::to_string(G() % 10 + 2);
  }
}

TEST_F(FilterTest, OptimisedFiltersSelectWhatScansSelect) {
  std::mt19937 G(20261214);
  int T = 0;
  for (TAIndex Index : {TAIndex::Ascending, TAIndex::Descending}) {
    std::vector<TValues> Rows;
    for (int32_t Id = 1; Id <= 120; ++Id) {
      TValues V{Id, std::nullopt, std::nullopt, int32_t(G() % 10)};
      if (G() % 5) V.A = int32_t(G() % 12);
      if (G() % 4) V.S = std::string(1, char('a' + G() % 6));
      Rows.push_back(V);
    }
    TDataCursor* C = Table("D" + std::to_string(T++), Index, Rows);
    // Some free slots among the records.
    std::vector<uint8_t> R(C->RecordSize);
    for (int Id : {5, 17, 60}) {
      std::vector<uint8_t> Search(C->RecordSize);
      C->SetField(1, Search.data(), false, false, &Id);
      ASSERT_TRUE(C->Find(false, Search.data(), 0, false, 0, R.data()));
      C->DeleteRecord(R.data());
    }
    for (int Round = 0; Round < 60; ++Round) {
      const std::string Text = RandomCondition(G, 0);
      SCOPED_TRACE(Text);
      // Natural order, primary index order and a range on the primary index.
      C->SetIndexNumber(Round % 3 == 0 ? NaturalOrderIndex : 0);
      if (Round % 3 == 2) {
        std::vector<uint8_t> Low(C->RecordSize), High(C->RecordSize);
        int32_t L = 20, H = 90;
        C->SetField(1, Low.data(), false, false, &L);
        C->SetField(1, High.data(), false, false, &H);
        C->SetRange(false, Low.data(), 0, High.data(), 0);
      }
      const Ids Scanned = Through(*C, Text, false);
      EXPECT_EQ(Through(*C, Text, true), Scanned);
      // The same condition as a dependent filter behind "B < 7", optimised or not.
      const Ids Cheap = Through(*C, "B < 7", false);
      Ids Expected;
      std::set_intersection(Cheap.begin(), Cheap.end(), Scanned.begin(), Scanned.end(),
                            std::back_inserter(Expected));
      for (bool Optimise : {false, true}) {
        Add(*C, Text, Optimise, true);
        Add(*C, "B < 7");
        C->ActivateFilter(nullptr);
        EXPECT_EQ(Sorted(Visible(*C)), Expected);
        EXPECT_EQ(C->GetRecordCount(), Expected.size());
        C->DropFilter(nullptr);
      }
      if (Round % 3 == 2) C->ResetRange();
    }
  }
}

// A scan compares a text column with a text constant from the record's bytes: either way round,
// by every operator, over texts that are prefixes of one another, differ in case only or fill
// the whole field, it selects what the texts' byte order selects.
TEST_F(FilterTest, ScannedTextComparisonsFollowTheTextsOrder) {
  const std::vector<std::string> Texts = {"a",  "m", "M",          "ma",
                                          "mz", "n", "abcdefghij", "zzzzzzzzzz"};
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= int32_t(Texts.size()); ++Id)
    Rows.push_back({Id, std::nullopt, Texts[size_t(Id - 1)], 0});
  TDataCursor* C = Table("T", TAIndex::None, Rows);
  const char* Ops[] = {"=", "<>", "<", ">", "<=", ">="};
  auto Holds = [](const std::string& Op, int Cmp) {
    return Op == "="    ? Cmp == 0
           : Op == "<>" ? Cmp != 0
           : Op == "<"  ? Cmp < 0
           : Op == ">"  ? Cmp > 0
           : Op == "<=" ? Cmp <= 0
                        : Cmp >= 0;
  };
  for (const std::string Constant : {"m", "ma", "M", "zzzzzzzzzz", "b"})
    for (const std::string Op : Ops)
      for (const bool ColumnLeft : {true, false}) {
        const std::string Quoted = "'" + Constant + "'";
        const std::string Text = ColumnLeft ? "S " + Op + " " + Quoted : Quoted + " " + Op + " S";
        SCOPED_TRACE(Text);
        Ids Expected;
        for (int32_t Id = 1; Id <= int32_t(Texts.size()); ++Id) {
          const std::string& S = Texts[size_t(Id - 1)];
          if (Holds(Op, ColumnLeft ? S.compare(Constant) : Constant.compare(S)))
            Expected.push_back(Id);
        }
        EXPECT_EQ(Through(*C, Text, false), Expected);
        EXPECT_EQ(Through(*C, Text, true), Expected);
      }
}

// ---- the filter list and its errors ----

uint16_t CodeOf(const std::function<void()>& F, std::string* Message = nullptr) {
  try {
    F();
  } catch (const EPELDANEngineError& E) {
    if (Message) *Message = E.what();
    return E.ErrorCode;
  }
  return 0;
}

TEST_F(FilterTest, BadFiltersAreRefused) {
  TDataCursor* C = Table("E", TAIndex::Ascending, {{1, 5, std::nullopt, 0}});
  std::string Message;
  EXPECT_EQ(CodeOf([&] { Add(*C, "A + 1"); }, &Message), PELDAN_INVALIDFILTER);
  EXPECT_NE(Message.find("filter expression must be a boolean expression"), std::string::npos);
  // "!=" is no operator: the rest of the text must not be dropped silently.
  EXPECT_EQ(CodeOf([&] { Add(*C, "A != 1"); }, &Message), PELDAN_INVALIDFILTER);
  EXPECT_NE(Message.find("Expected end of expression but instead found"), std::string::npos);
  EXPECT_NE(Message.find("in filter expression"), std::string::npos);
  EXPECT_EQ(CodeOf([&] { Add(*C, "Nope = 1"); }), PELDAN_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] {
              C->AddFilter({}, nullptr, nullptr, nullptr, false, false, true, false, false);
            }),
            PELDAN_INVALIDFILTER);
  EXPECT_TRUE(C->Filters.empty());
  for (uint32_t I = 0; I < TDataCursor::MaxFilters; ++I) Add(*C, "A > " + std::to_string(I));
  EXPECT_EQ(CodeOf([&] { Add(*C, "A > 0"); }, &Message), PELDAN_INTERNALLIMIT);
  EXPECT_NE(Message.find("Too many filters defined for the table"), std::string::npos);
  TFilter Stranger;
  EXPECT_EQ(CodeOf([&] { C->ActivateFilter(&Stranger); }), PELDAN_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { C->DeactivateFilter(&Stranger); }), PELDAN_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { C->DropFilter(&Stranger); }), PELDAN_NOSUCHFILTER);
  C->DropFilter(nullptr);
  EXPECT_TRUE(C->Filters.empty());
}

TEST_F(FilterTest, ConstantFiltersHideOrShowEveryRecordInUse) {
  TDataCursor* C =
      Table("K", TAIndex::Ascending,
            {{1, 1, std::nullopt, 0}, {2, 2, std::nullopt, 0}, {3, 3, std::nullopt, 0}});
  std::vector<uint8_t> R(C->RecordSize);
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(R.data()), PELDAN_NONE);
  C->DeleteRecord(R.data());
  for (TAIndex Order : {TAIndex::Ascending, TAIndex::None}) {
    C->SetIndexNumber(Order == TAIndex::None ? NaturalOrderIndex : 0);
    EXPECT_EQ(Through(*C, "1 = 2"), Ids{});
    EXPECT_EQ(Through(*C, "1 = 1"), (Ids{2, 3}));
    EXPECT_EQ(Through(*C, "NOT (1 = 2)"), (Ids{2, 3}));
  }
}

TEST_F(FilterTest, AnIndexedConditionReadsNoRecord) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 50; ++Id) Rows.push_back({Id, Id % 5, std::nullopt, 0});
  TDataCursor* C = Table("R", TAIndex::Ascending, Rows);
  for (const char* Text : {"A = 3", "NOT (A = 3)", "A IN (1, 2) OR A > 3", "A BETWEEN 1 AND 2"}) {
    SCOPED_TRACE(Text);
    TFilter* F = Add(*C, Text);
    EXPECT_GT(F->OptimizeLevel, 0);
    const uint64_t Reads = C->FilterRecordReads;
    C->ActivateFilter(F);
    EXPECT_EQ(C->FilterRecordReads, Reads);
    C->DropFilter(F);
  }
  // Without an index the same condition is scanned, and so is everything when told not to
  // optimise.
  TFilter* F = Add(*C, "B = 0");
  EXPECT_EQ(F->OptimizeLevel, 0);
  const uint64_t Reads = C->FilterRecordReads;
  C->ActivateFilter(F);
  EXPECT_EQ(C->FilterRecordReads - Reads, 50u);
  EXPECT_EQ(C->GetRecordCount(), 50u);
}

// A filter's bitmap holds in every order: a change of index keeps it, and only where a range of
// the old order narrowed it is it built again.
TEST_F(FilterTest, AChangeOfIndexKeepsTheFilterBitmapsUnlessARangeNarrowedThem) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 60; ++Id) Rows.push_back({Id, Id % 4, std::nullopt, Id % 3});
  TDataCursor* C = Table("I", TAIndex::Ascending, Rows);
  Ids Expected;
  for (int32_t Id = 3; Id <= 60; Id += 3) Expected.push_back(Id);
  // Unindexed: each build of its bitmap reads every record.
  C->ActivateFilter(Add(*C, "B = 0"));
  const uint64_t Reads = C->FilterRecordReads;
  for (uint8_t Index : {NaturalOrderIndex, uint8_t(1), uint8_t(0), NaturalOrderIndex, uint8_t(2)}) {
    SCOPED_TRACE(int(Index));
    C->SetIndexNumber(Index);
    EXPECT_EQ(Sorted(Visible(*C)), Expected);
    EXPECT_EQ(C->GetRecordCount(), Expected.size());
  }
  EXPECT_EQ(C->FilterRecordReads, Reads);
  C->SetIndexNumber(0);
  std::vector<uint8_t> Low(C->RecordSize), High(C->RecordSize);
  int32_t L = 1, H = 30;
  C->SetField(1, Low.data(), false, false, &L);
  C->SetField(1, High.data(), false, false, &H);
  C->SetRange(false, Low.data(), 0, High.data(), 0);
  EXPECT_EQ(C->GetRecordCount(), 10u);
  C->SetIndexNumber(1);
  EXPECT_EQ(Sorted(Visible(*C)), Expected);
  EXPECT_EQ(C->GetRecordCount(), Expected.size());
}

TEST_F(FilterTest, ADependentCallbackSeesOnlyWhatTheFiltersBeforeItLetThrough) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 40; ++Id) Rows.push_back({Id, Id % 4, std::nullopt, Id % 2});
  TDataCursor* C = Table("C", TAIndex::Ascending, Rows);
  int Calls = 0;
  auto Even = [&](void*, const uint8_t*, const uint8_t* Record, uint32_t) {
    ++Calls;
    return Get<int32_t>(*C, Record, "ID") % 2 == 0;
  };
  TFilter* Callback = C->AddFilter({}, nullptr, Even, nullptr, false, false, true, true, false);
  Add(*C, "A = 1");
  Add(*C, "B = 1");
  EXPECT_EQ(C->Filters.back().get(), Callback);
  EXPECT_FALSE(C->HasActiveCallbackFilter());
  C->ActivateFilter(nullptr);
  EXPECT_TRUE(C->HasActiveCallbackFilter());
  // A = 1 holds for 10 records, all odd: the callback is asked for those and keeps none.
  EXPECT_EQ(Calls, 10);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  // Without the filter before it the callback decides for the records that filter refused.
  C->DeactivateFilter(C->Filters[0].get());
  EXPECT_EQ(Calls, 10 + 20);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  C->DeactivateFilter(C->Filters[1].get());
  // Every record now, and the one the cursor stands on again.
  EXPECT_GE(Calls, 30 + 40);
  EXPECT_EQ(C->GetRecordCount(), 20u);
  C->ActivateFilter(nullptr);
  Calls = 10;
  // Dropping the callback keeps the others' bitmaps: no rebuild, no call.
  C->DropFilter(Callback);
  EXPECT_EQ(Calls, 10);
  EXPECT_EQ(C->GetRecordCount(), 10u);
  C->DeactivateFilter(C->Filters.front().get());
  EXPECT_EQ(C->GetRecordCount(), 20u);
  C->DeactivateFilter(nullptr);
  EXPECT_EQ(C->GetRecordCount(), 40u);
}

// A dependent scan after a filter whose constant changes (a join's target with a filter of its
// own) asks only the records that filter now lets through, and sees all of them.
TEST_F(FilterTest, ADependentScanFollowsAChangedFilterBeforeIt) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 400; ++Id) Rows.push_back({Id, Id % 40, std::nullopt, Id % 3});
  TDataCursor* C = Table("D", TAIndex::Ascending, Rows);
  for (const uint8_t Order : {NaturalOrderIndex, uint8_t(0)}) {
    SCOPED_TRACE(int(Order));
    C->SetIndexNumber(Order);
    TFilter* F = Add(*C, "A = 3");
    C->ActivateFilter(F);
    TFilter* G = Add(*C, "B = 1", true, true);
    ASSERT_EQ(G->OptimizeLevel, 0);
    C->ActivateFilter(G);
    for (const int32_t Value : {7, 7, 39, 0}) {
      std::memcpy(F->Expression->Right->Value(), &Value, sizeof Value);
      const uint64_t Reads = C->FilterRecordReads;
      C->ChangeFilter(F);
      // The ten records of A = Value, not the table's 400.
      EXPECT_LE(C->FilterRecordReads - Reads, 10u) << Value;
      const Ids Shown = Sorted(Visible(*C));
      C->DeactivateFilter(nullptr);
      EXPECT_EQ(Shown, Through(*C, "A = " + std::to_string(Value) + " AND B = 1")) << Value;
      C->ActivateFilter(nullptr);
    }
    C->DropFilter(nullptr);
  }
}

TEST_F(FilterTest, TheVisibleKeyListIsBuiltUnderTheThresholdAndFollowsEdits) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 300; ++Id) Rows.push_back({Id, Id, std::nullopt, 0});
  TDataCursor* C = Table("L", TAIndex::Ascending, Rows);
  GetEngine().TableFilterIndexThreshhold = 0;
  TFilter* F = Add(*C, "A = 7 OR A = 250");
  C->ActivateFilter(F);
  EXPECT_TRUE(C->KeyList.empty());
  C->DeactivateFilter(F);
  GetEngine().TableFilterIndexThreshhold = 1;
  C->ActivateFilter(F);
  ASSERT_EQ(C->KeyList.size(), 2u);
  EXPECT_EQ(Visible(*C), (Ids{7, 250}));
  // A record written into the filter joins the list, one changed out of it leaves.
  Append(*C, {301, 7, std::nullopt, 0});
  EXPECT_EQ(C->KeyList.size(), 3u);
  EXPECT_EQ(Visible(*C), (Ids{7, 250, 301}));
  EXPECT_EQ(C->GetRecordCount(), 3u);
  std::vector<uint8_t> R(C->RecordSize);
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(R.data()), PELDAN_NONE);
  int32_t Eight = 8;
  C->SetField(2, R.data(), false, false, &Eight);
  C->ModifyRecord(R.data());
  EXPECT_EQ(C->KeyList.size(), 2u);
  EXPECT_EQ(Visible(*C), (Ids{250, 301}));
  EXPECT_EQ(C->GetRecordCount(), 2u);
}

// A view of a few records of a large table, in the order of an index: its first and last
// records are found by a search of the index for the ends of the visible-key list, and the
// read ends at them, at the same cost wherever the keys lie. A walk from the index's edge
// tested every key before the first visible one, and one past the last every key after it;
// a view of no record (a key that is not there) tested every key of the index.
TEST_F(FilterTest, AFewVisibleRecordsAreReachedByKeySearchWhereverTheirKeysLie) {
  std::vector<TValues> Rows;
  constexpr int32_t Count = 6000;
  for (int32_t Id = 1; Id <= Count; ++Id) Rows.push_back({Id, Id % 1000, std::nullopt, 0});
  TDataCursor* C = Table("K", TAIndex::Ascending, Rows);
  TIndexFile& Index = C->Table->IndexFile();
  struct TCase {
    const char* Filter;
    uint8_t Order;
    Ids Want;
  } Cases[] = {
      {"ID = 1", 0, {1}},
      {"ID = 3000", 0, {3000}},
      {"ID = 6000", 0, {6000}},
      {"ID = 2 OR ID = 5999", 0, {2, 5999}},
      // A non-unique index: keys of equal value, told apart by their records.
      {"A = 999", 1, {999, 1999, 2999, 3999, 4999, 5999}},
      {"A = 0", 1, {1000, 2000, 3000, 4000, 5000, 6000}},
      // No record: before the first key, past the last, between two, in either index.
      {"ID = 0", 0, {}},
      {"ID = 7000", 0, {}},
      {"ID > 2 AND ID < 3", 0, {}},
      {"A = 1000", 1, {}},
  };
  std::vector<uint32_t> Fetches;
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Filter);
    C->SetIndexNumber(K.Order);
    TFilter* F = Add(*C, K.Filter);
    // From the filter's start: setting it up places the cursor on the view's first record.
    const uint32_t Before = Index.BufferRequests;
    C->ActivateFilter(F);
    ASSERT_EQ(C->KeyList.empty(), K.Want.empty());
    EXPECT_EQ(Visible(*C), K.Want);
    Fetches.push_back(Index.BufferRequests - Before);
    // Backwards from the end, the mirror image.
    Ids Back;
    std::vector<uint8_t> R(C->RecordSize);
    C->SetToEnd();
    while (C->GetPriorRecord(R.data()) == PELDAN_NONE)
      Back.push_back(Get<int32_t>(*C, R.data(), "ID"));
    EXPECT_EQ(Ids(Back.rbegin(), Back.rend()), K.Want);
    C->DropFilter(F);
  }
  // The index's leaves number in the dozens: a walk would ask for most of them.
  for (uint32_t N : Fetches) EXPECT_LE(N, 3 * Fetches[0] + 8);
  EXPECT_LE(Fetches[2], Fetches[0] + 4) << "the last key costs what the first does";
  for (size_t I = 0; I < Fetches.size(); ++I) {
    if (Cases[I].Want.empty()) {
      EXPECT_LE(Fetches[I], Fetches[0] + 4) << Cases[I].Filter;
    }
  }
}

// A filter of one key holds bits for its record, not for the table, and sets no bit of records
// it does not select: a statement that looks up a row by its key keeps memory of its own size,
// wherever the key lies.
TEST_F(FilterTest, AOneKeyFilterHoldsBitsForItsRecordOnly) {
  std::vector<TValues> Rows;
  constexpr int32_t Count = 10000;
  for (int32_t Id = 1; Id <= Count; ++Id) Rows.push_back({Id, Id % 1000, std::nullopt, 0});
  TDataCursor* C = Table("O", TAIndex::Ascending, Rows);
  constexpr size_t Little = 8 * sizeof(uint32_t);
  for (const int32_t Key : {1, Count / 2, Count}) {
    const std::string Text = "ID = " + std::to_string(Key);
    SCOPED_TRACE(Text);
    TFilter* F = Add(*C, Text);
    C->ActivateFilter(F);
    EXPECT_EQ(Visible(*C), Ids{Key});
    EXPECT_EQ(C->GetRecordCount(), 1u);
    EXPECT_LE(F->Bitmap.BufferSize(), Little);
    EXPECT_LE(C->VisibleBitmap.BufferSize(), Little);
    C->DropFilter(F);
  }
}

TEST_F(FilterTest, LocateOnFieldsWithoutAnIndexUsesATemporaryFilter) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 20; ++Id)
    Rows.push_back({Id, Id, std::string(1, char('a' + Id % 3)), Id % 4});
  TDataCursor* C = Table("T", TAIndex::Ascending, Rows);
  std::vector<uint8_t> Search(C->RecordSize), R(C->RecordSize);
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(R.data()), PELDAN_NONE);
  ASSERT_EQ(C->GetNextRecord(R.data()), PELDAN_NONE);
  int32_t B = 3;
  C->SetField(4, Search.data(), false, false, &B);
  C->SetField(3, Search.data(), false, false, "C");
  const uint16_t Fields[] = {4, 3};
  // B = 3 and S = "c" ignoring case: only ID 11.
  ASSERT_TRUE(C->Locate(2, Fields, Search.data(), true, 0, R.data()));
  EXPECT_EQ(Get<int32_t>(*C, R.data(), "ID"), 11);
  EXPECT_TRUE(C->Filters.empty());
  EXPECT_EQ(C->GetRecordCount(), 20u);
  // Not found: the cursor stays where it stood.
  ASSERT_FALSE(C->Locate(2, Fields, Search.data(), false, 0, R.data()));
  EXPECT_TRUE(C->Filters.empty());
  ASSERT_EQ(C->GetCurrentRecord(R.data()), PELDAN_NONE);
  EXPECT_EQ(Get<int32_t>(*C, R.data(), "ID"), 11);
}

TEST_F(FilterTest, AnotherCursorsChangesAreFilteredAgain) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 10; ++Id) Rows.push_back({Id, Id, std::nullopt, Id % 2});
  TDataCursor* C = Table("O", TAIndex::Ascending, Rows);
  TDataCursor* Other = CursorOn("O");
  Cursors.push_back(Other);
  for (const char* Text : {"A > 5", "B = 1"}) {
    SCOPED_TRACE(Text);
    TFilter* F = Add(*C, Text);
    C->ActivateFilter(F);
    const Ids Before = Visible(*C);
    // Another cursor moves record 9 out of both filters and 2 into them.
    std::vector<uint8_t> R(Other->RecordSize);
    auto Change = [&](int32_t Id, int32_t A, int32_t B) {
      std::vector<uint8_t> Search(Other->RecordSize);
      Other->SetField(1, Search.data(), false, false, &Id);
      ASSERT_TRUE(Other->Find(false, Search.data(), 0, false, 0, R.data()));
      Other->SetField(2, R.data(), false, false, &A);
      Other->SetField(4, R.data(), false, false, &B);
      Other->ModifyRecord(R.data());
    };
    Change(9, 0, 0);
    Change(2, 8, 1);
    Ids After = Visible(*C);
    EXPECT_EQ(std::count(After.begin(), After.end(), 9), 0);
    EXPECT_EQ(std::count(After.begin(), After.end(), 2), 1);
    EXPECT_EQ(C->GetRecordCount(), After.size());
    EXPECT_EQ(After.size(), Before.size());
    Change(9, 9, 1);
    Change(2, 2, 0);
    C->DropFilter(F);
  }
}

// Whole-number conditions are answered from the record's bytes when a record is read: held
// against the values themselves, with NULLs, both ends of each range, and the records another
// cursor changed within a transaction after the view was built.
TEST_F(FilterTest, WholeNumberConditionsSelectByTheCurrentValues) {
  using TTest = bool (*)(std::optional<int32_t> A, int32_t B);
  const struct {
    const char* Text;
    TTest Passes;
  } Cases[] = {
      {"A = 4", [](std::optional<int32_t> A, int32_t) { return A == 4; }},
      {"A <> 4", [](std::optional<int32_t> A, int32_t) { return A != 4; }},
      {"A < 4", [](std::optional<int32_t> A, int32_t) { return A && *A < 4; }},
      {"A >= -2", [](std::optional<int32_t> A, int32_t) { return A && *A >= -2; }},
      {"A > 4", [](std::optional<int32_t> A, int32_t) { return A && *A > 4; }},
      {"A <= 4", [](std::optional<int32_t> A, int32_t) { return A && *A <= 4; }},
      {"A BETWEEN -2 AND 4",
       [](std::optional<int32_t> A, int32_t) { return A && *A >= -2 && *A <= 4; }},
      {"A NOT BETWEEN -2 AND 4",
       [](std::optional<int32_t> A, int32_t) { return !A || *A < -2 || *A > 4; }},
      {"A BETWEEN 4 AND -2", [](std::optional<int32_t>, int32_t) { return false; }},
      {"A = NULL", [](std::optional<int32_t> A, int32_t) { return !A; }},
      {"A > 0 AND B = 1",
       [](std::optional<int32_t> A, int32_t B) { return A && *A > 0 && B == 1; }},
      {"A < 0 OR B = 1",
       [](std::optional<int32_t> A, int32_t B) { return (A && *A < 0) || B == 1; }},
      {"NOT (A = 4)", [](std::optional<int32_t> A, int32_t) { return A != 4; }},
  };
  // Each value is one record; the transaction moves each record to the next value.
  const std::vector<std::optional<int32_t>> Values{std::nullopt, -3, -2, 0, 3, 4, 5, 2147483647};
  int T = 0;
  for (TAIndex Index : {TAIndex::Ascending, TAIndex::Descending, TAIndex::None}) {
    std::vector<TValues> Rows;
    for (std::size_t I = 0; I < Values.size(); ++I)
      Rows.push_back({int32_t(I + 1), Values[I], std::nullopt, int32_t(I % 2)});
    TDataCursor* C = Table("X" + std::to_string(T++), Index, Rows);
    TDataCursor* Other = CursorOn(C->TableName);
    Cursors.push_back(Other);
    for (const auto& Case : Cases) {
      SCOPED_TRACE(std::string(Case.Text) + " index " + std::to_string(int(Index)));
      for (const uint8_t Order : {uint8_t(NaturalOrderIndex), uint8_t(0)}) {
        C->SetIndexNumber(Order);
        TFilter* F = Add(*C, Case.Text);
        C->ActivateFilter(F);
        Folder->StartTransaction(nullptr);
        std::vector<uint8_t> R(Other->RecordSize);
        Other->SetToBegin();
        while (Other->GetNextRecord(R.data()) == PELDAN_NONE) {
          const int32_t Id = Get<int32_t>(*Other, R.data(), "ID");
          const std::optional<int32_t> Next = Values[std::size_t(Id) % Values.size()];
          Next ? Put<int32_t>(*Other, R, "A", *Next) : PutNull(*Other, R, "A");
          Other->ModifyRecord(R.data());
        }
        Ids Expected;
        for (std::size_t I = 0; I < Values.size(); ++I) {
          const int32_t B = int32_t(I % 2);
          if (Case.Passes(Values[(I + 1) % Values.size()], B)) Expected.push_back(int32_t(I + 1));
        }
        EXPECT_EQ(Sorted(Visible(*C)), Expected);
        Folder->Rollback();
        C->DropFilter(F);
      }
    }
  }
}

TEST_F(FilterTest, MemoFieldsAreReadForTheScan) {
  TDataCursor* C =
      Make("M", AppTable({Def("ID", dtInteger, 0, true), Def("M", dtBlob, 0, false, stMemo)}, {1}));
  Cursors.push_back(C);
  const uint32_t Memo = C->GetFieldNumber("M");
  const std::string Texts[] = {"a short note", std::string(3000, 'x') + " needle", "", "needle"};
  for (int32_t Id = 1; Id <= 4; ++Id) {
    TRow R = NewRow(*C);
    Put<int32_t>(*C, R, "ID", Id);
    if (Id != 3) {
      const std::string& Text = Texts[Id - 1];
      C->OpenBlob(Memo, R.data(), TDataCursor::BlobWriteMode);
      C->PutBlob(Memo, R.data(), false, 0, uint32_t(Text.size()), Text.data());
    }
    C->AppendRecord(R.data());
  }
  EXPECT_EQ(Through(*C, "M LIKE '%needle'"), (Ids{2, 4}));
  EXPECT_EQ(Through(*C, "M IS NULL"), (Ids{3}));
  EXPECT_TRUE(C->OpenBlobs.empty() || std::all_of(C->OpenBlobs.begin(), C->OpenBlobs.end(),
                                                  [](const auto& B) { return B == nullptr; }));
}

}  // namespace
}  // namespace peldan::cursortest

namespace peldan::cursortest {
namespace {

// A join changes the constant of its filter for every outer row: the records shown must be
// those of a filter made afresh, whichever way the change is carried out, with other filters
// beside it and records added in between.
TEST_F(FilterTest, AChangedConstantShowsWhatAFreshFilterShows) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 400; ++Id) Rows.push_back({Id, Id % 40, std::nullopt, Id % 3});
  Rows.push_back({401, std::nullopt, std::nullopt, 1});
  TDataCursor* C = Table("R", TAIndex::Ascending, Rows);
  int32_t Next = 1000;
  for (const uint8_t Order : {NaturalOrderIndex, uint8_t(0)}) {
    SCOPED_TRACE(int(Order));
    C->SetIndexNumber(Order);
    TFilter* Other = Add(*C, "B = 1");
    C->ActivateFilter(Other);
    TFilter* F = Add(*C, "A = 3");
    C->ActivateFilter(F);
    TExpToken& Constant = *F->Expression->Right;
    for (const int32_t Value : {7, 7, 39, 55, 0, 12}) {
      std::memcpy(Constant.Value(), &Value, sizeof Value);
      C->ChangeFilter(F);
      // In record order only the keys of the old and new constants were walked.
      EXPECT_EQ(F->MembersKnown, Order == NaturalOrderIndex);
      const Ids Shown = Sorted(Visible(*C));
      EXPECT_EQ(C->GetRecordCount(), Shown.size());
      C->DeactivateFilter(F);
      const Ids Fresh = Through(*C, "A = " + std::to_string(Value) + " AND B = 1");
      C->ActivateFilter(F);
      EXPECT_EQ(Shown, Fresh) << Value;
      Append(*C, {++Next, Value, std::nullopt, 1});
    }
    // A NULL constant selects the NULL keys, as = NULL does.
    Constant.IsNull = 1;
    C->ChangeFilter(F);
    EXPECT_EQ(Sorted(Visible(*C)), (Ids{401}));
    C->DropFilter(nullptr);
  }
}

// Runs in record order through a filter's view take its records only: pairs of records one
// apart, within a word of the view and across its edges.
TEST_F(FilterTest, RunsThroughAFilterTakeItsRecordsOnly) {
  for (const int32_t First : {1, 31, 32}) {
    SCOPED_TRACE(First);
    std::vector<TValues> Rows;
    Ids Expected;
    for (int32_t Id = 1; Id <= 200; ++Id) {
      const bool In = Id % 64 == First || Id % 64 == First + 2;
      Rows.push_back({Id, In ? 1 : 0, std::nullopt, 0});
      if (In) Expected.push_back(Id);
    }
    TDataCursor* C = Table("E" + std::to_string(First), TAIndex::Ascending, Rows);
    C->SetIndexNumber(NaturalOrderIndex);
    TFilter* F = Add(*C, "A = 1");
    C->ActivateFilter(F);
    // Changed through its keys: a view exactly of its records, not asked of each again.
    C->ChangeFilter(F);
    Ids Read;
    std::vector<uint8_t> Records(std::size_t(5) * C->RecordSize);
    std::vector<uint32_t> Numbers(5);
    C->SetToBegin();
    uint32_t Got;
    while ((Got = C->GetNextRecords(Records.data(), 5, Numbers.data())) > 0)
      for (uint32_t I = 0; I < Got; ++I)
        Read.push_back(Get<int32_t>(*C, Records.data() + std::size_t(I) * C->RecordSize, "ID"));
    EXPECT_EQ(Read, Expected);
  }
}

// A table larger than the cache, scanned by a filter again and again, is read from the units it
// keeps as read from disk: the cache keeps the records it held (here its first ones, which a
// scan through the cache would push out for the rest), nothing is read from disk again, and
// every record is still looked at once.
TEST_F(FilterTest, RepeatedScansOfATableLargerThanTheCacheLeaveTheCacheAsItWas) {
  const int32_t Count = 3000;
  std::vector<TValues> Rows;
  Ids Expected;
  for (int32_t Id = 1; Id <= Count; ++Id) {
    Rows.push_back({Id, Id % 7, "s" + std::to_string(Id % 100), Id % 11});
    if (Id % 11 == 3) Expected.push_back(Id);
  }
  TDataCursor::Destroy(Table("Big", TAIndex::None, Rows));
  Cursors.clear();
  // Opened again cold, and scanned until the records come from memory.
  TDataCursor* C = CursorOn("Big");
  Cursors.push_back(C);
  TDataFile& Data = C->Table->DataFile();
  for (int Scan = 0; Scan < 4; ++Scan) ASSERT_EQ(Through(*C, "B = 3"), Expected);
  ASSERT_GT(Data.SpanBytes(), 0u);
  ASSERT_LT(Data.CachedCount(), Count / 2);
  auto Cached = [&] {
    std::vector<int32_t> Units = Data.RecencyOrder();
    std::sort(Units.begin(), Units.end());
    return Units;
  };
  for (uint32_t N = 1; N <= 200; ++N)
    C->Table->ReleaseRecordBuffer(C->Table->GetRecordBuffer(C, N));
  const std::vector<int32_t> Before = Cached();
  ASSERT_GE(Before.size(), 200u);
  const uint32_t Reads = Data.SystemReads;
  const uint64_t Looked = C->FilterRecordReads;
  TFilter* F = Add(*C, "B = 3");
  C->ActivateFilter(F);
  EXPECT_EQ(C->FilterRecordReads - Looked, uint64_t(Count));
  EXPECT_EQ(C->GetRecordCount(), Expected.size());
  EXPECT_EQ(Data.SystemReads, Reads);
  const std::vector<int32_t> After = Cached();
  std::vector<int32_t> Lost, Taken;
  std::set_difference(Before.begin(), Before.end(), After.begin(), After.end(),
                      std::back_inserter(Lost));
  std::set_difference(After.begin(), After.end(), Before.begin(), Before.end(),
                      std::back_inserter(Taken));
  EXPECT_TRUE(Lost.empty()) << Lost.size() << " records pushed out of the cache";
  // The cursor placed on its first record may read that one in.
  EXPECT_LE(Taken.size(), 16u) << "records copied from memory take no buffer of the cache";
  EXPECT_EQ(Sorted(Visible(*C)), Expected);
}

// A record whose stored bytes no longer match their hash (written over as damage would leave
// them) is reported by a filter's scan that meets it among the kept units, as by any read.
TEST_F(FilterTest, AScanReportsADamagedRecordItMeetsAmongTheKeptUnits) {
  const int32_t Count = 3000;
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= Count; ++Id) Rows.push_back({Id, Id % 7, std::nullopt, Id % 11});
  TDataCursor::Destroy(Table("Hurt", TAIndex::None, Rows));
  Cursors.clear();
  TDataCursor* C = CursorOn("Hurt");
  Cursors.push_back(C);
  TDataTable& T = *C->Table;
  for (int Scan = 0; Scan < 4; ++Scan) ASSERT_EQ(Through(*C, "B = 3").size(), 273u);
  ASSERT_GT(T.DataFile().SpanBytes(), 0u);
  // Record 7's B changes under its old hash and is written; reads of the others push it out of
  // the cache, so that the scan meets it where the spans keep it.
  TRecord* R = T.GetRecordBuffer(C, 7);
  const int32_t Damaged = 3;
  C->SetField(4, R->Data(), false, true, &Damaged);
  R->MarkDirty();
  T.ReleaseRecordBuffer(R);
  T.FlushBuffers(false, false, false, false, false);
  for (uint32_t N = 100; N <= uint32_t(Count); ++N) {
    TRecord* Other = T.GetRecordBuffer(C, N);
    T.ReleaseRecordBuffer(Other);
  }
  TFilter* F = Add(*C, "B = 3");
  try {
    C->ActivateFilter(F);
    ADD_FAILURE() << "the damaged record passed";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_FILECORRUPT);
  }
}

// A filter changed through its keys is read in runs in record order without being asked of each
// record again; a change by another cursor of the process must still leave the record out or
// bring it in, as a fresh filter would.
TEST_F(FilterTest, RunsThroughAChangedFilterSeeAnotherCursorsChanges) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 400; ++Id) Rows.push_back({Id, Id % 40, std::nullopt, 0});
  TDataCursor* C = Table("RR", TAIndex::Ascending, Rows);
  TDataCursor* Other = CursorOn("RR");
  Cursors.push_back(Other);
  C->SetIndexNumber(NaturalOrderIndex);
  TFilter* F = Add(*C, "A = 3");
  C->ActivateFilter(F);
  auto InRuns = [&] {
    Ids Read;
    std::vector<uint8_t> Records(std::size_t(3) * C->RecordSize);
    std::vector<uint32_t> Numbers(3);
    C->SetToBegin();
    uint32_t Got;
    while ((Got = C->GetNextRecords(Records.data(), 3, Numbers.data())) > 0)
      for (uint32_t I = 0; I < Got; ++I)
        Read.push_back(Get<int32_t>(*C, Records.data() + std::size_t(I) * C->RecordSize, "ID"));
    return Sorted(Read);
  };
  auto Change = [&](int32_t Id, int32_t A) { ModifyFieldTwoOf(*Other, Id, A); };
  const int32_t Value = 7;
  std::memcpy(F->Expression->Right->Value(), &Value, sizeof Value);
  C->ChangeFilter(F);
  Ids Expected;
  for (int32_t Id = 7; Id <= 400; Id += 40) Expected.push_back(Id);
  EXPECT_EQ(InRuns(), Expected);
  // Record 47 leaves the filter, 8 joins it.
  Change(47, 6);
  Change(8, 7);
  Expected.erase(std::find(Expected.begin(), Expected.end(), 47));
  Expected.insert(Expected.begin() + 1, 8);
  EXPECT_EQ(InRuns(), Expected);
  EXPECT_EQ(C->GetRecordCount(), Expected.size());
  // Changed again after the writes: exact once more.
  C->ChangeFilter(F);
  EXPECT_EQ(InRuns(), Expected);
}

}  // namespace
}  // namespace peldan::cursortest

namespace peldan::cursortest {
namespace {

// COUNT(*) under one indexed comparison counts the keys between the range's ends instead of
// building the bitmap: the count must be the one the active filter shows, NULL keys,
// duplicates, open and closed ends and either index direction alike. Where the keys cannot
// tell, the count is refused and the bitmap answers.
TEST_F(FilterTest, AnIndexedRangeIsCountedFromItsKeys) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 300; ++Id)
    Rows.push_back({Id, Id % 7 == 0 ? std::nullopt : std::optional<int32_t>(Id % 40 - 10),
                    "s" + std::to_string(Id % 13), Id % 3});
  const char* Counted[] = {"A = 3",
                           "A = 77",
                           "A > 5",
                           "A >= 5",
                           "A < -4",
                           "A <= -4",
                           "A < -10",
                           "A > 29",
                           "A = NULL",
                           "A >= NULL",
                           "A BETWEEN 0 AND 12",
                           "12 > A",
                           "S >= 's5'",
                           "S < 's10'"};
  for (TAIndex Index : {TAIndex::Ascending, TAIndex::Descending}) {
    SCOPED_TRACE(int(Index));
    TDataCursor* C = Table(Index == TAIndex::Ascending ? "CA" : "CD", Index, Rows);
    for (const char* Text : Counted) {
      TFilter* F = Add(*C, Text);
      uint32_t Count = 12345;
      EXPECT_TRUE(C->CountFilterKeys(*F, Count)) << Text;
      C->DropFilter(F);
      EXPECT_EQ(Count, Through(*C, Text).size()) << Text;
    }
    // Two ranges, a complement or another filter: only the bitmap knows.
    uint32_t Count = 0;
    for (const char* Text : {"A <> 5", "A NOT BETWEEN 0 AND 12", "B = 1"}) {
      TFilter* F = Add(*C, Text);
      EXPECT_FALSE(C->CountFilterKeys(*F, Count)) << Text;
      C->DropFilter(F);
    }
    TFilter* Other = Add(*C, "B = 1");
    C->ActivateFilter(Other);
    TFilter* F = Add(*C, "A = 3");
    EXPECT_FALSE(C->CountFilterKeys(*F, Count));
    C->DropFilter(nullptr);
  }
}

}  // namespace
}  // namespace peldan::cursortest

namespace peldan::cursortest {
namespace {

// A sub-query or a join of several conditions changes two filters of one cursor for each
// outer row: each change must leave what both fresh filters show together.
TEST_F(FilterTest, TwoChangedFiltersShowWhatFreshFiltersShow) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 400; ++Id)
    Rows.push_back({Id, Id % 9 == 0 ? std::nullopt : std::optional<int32_t>(Id % 40),
                    "s" + std::to_string(Id % 13), Id % 3});
  TDataCursor* C = Table("T2", TAIndex::Ascending, Rows);
  std::mt19937 Random(7);
  for (const uint8_t Order : {NaturalOrderIndex, uint8_t(0)})
    for (const char* Second : {"A <= 5", "S = 's1'", "A = 5"}) {
      SCOPED_TRACE(Second);
      C->SetIndexNumber(Order);
      TFilter* F = Add(*C, "A = 3");
      C->ActivateFilter(F);
      TFilter* G = Add(*C, Second);
      C->ActivateFilter(G);
      for (int Step = 0; Step < 60; ++Step) {
        const int32_t X = int32_t(Random() % 42), Y = int32_t(Random() % 42);
        const bool NullX = Random() % 8 == 0;
        TExpToken& FC = *F->Expression->Right;
        std::memcpy(FC.Value(), &X, sizeof X);
        FC.IsNull = NullX;
        C->ChangeFilter(F);
        TExpToken& GC = *G->Expression->Right;
        std::string GText;
        const bool NullY = Random() % 8 == 0;
        if (GC.DataType == dtInteger) {
          std::memcpy(GC.Value(), &Y, sizeof Y);
          GC.IsNull = NullY;
          GText = std::string(Second).substr(0, std::string(Second).find(' ') + 1) +
                  (std::string(Second).find("<=") != std::string::npos ? "<= " : "= ") +
                  (NullY ? "NULL" : std::to_string(Y));
        } else {
          const std::string Text = "s" + std::to_string(Y % 13);
          std::memset(GC.Value(), 0, GC.BufferSize());
          std::memcpy(GC.Value(), Text.data(), Text.size());
          GC.SetDataSize(int32_t(Text.size()));
          GText = "S = '" + Text + "'";
        }
        C->ChangeFilter(G);
        const Ids Shown = Sorted(Visible(*C));
        EXPECT_EQ(C->GetRecordCount(), Shown.size());
        C->DeactivateFilter(F);
        C->DeactivateFilter(G);
        const std::string FText = NullX ? "A = NULL" : "A = " + std::to_string(X);
        const Ids Fresh = Through(*C, FText + " AND " + GText);
        C->ActivateFilter(F);
        C->ActivateFilter(G);
        ASSERT_EQ(Shown, Fresh) << FText << " AND " << GText << " step " << Step;
      }
      C->DropFilter(nullptr);
    }
}

}  // namespace
}  // namespace peldan::cursortest

namespace peldan::cursortest {
namespace {

// Correlated sub-queries and joins on several columns change filters of AND chains and lists:
// the keys of one indexed condition give the candidates, the rest is asked of those records.
// Each change must show what the same filter made afresh shows, over ranges that run across
// leaves, duplicate list items and NULL keys.
TEST_F(FilterTest, ChangedChainsAndListsShowWhatAFreshFilterShows) {
  std::vector<TValues> Rows;
  for (int32_t Id = 1; Id <= 4000; ++Id)
    Rows.push_back({Id, Id % 11 == 0 ? std::nullopt : std::optional<int32_t>(Id % 40),
                    "s" + std::to_string(Id % 13), Id % 3});
  TDataCursor* C = Table("CH", TAIndex::Ascending, Rows);
  C->SetIndexNumber(NaturalOrderIndex);
  std::mt19937 Random(11);
  const char* Forms[] = {"A = 3 AND B = 1",
                         "A = 3 AND S = 's4'",
                         "B <> 2 AND A = 3",
                         "A IN (3, 3)",
                         "A BETWEEN 3 AND 4",
                         "A = 3 AND (B = 1 OR S = 's2')",
                         "A >= 38 AND B = 0 AND ID > 100"};
  for (const char* Form : Forms) {
    SCOPED_TRACE(Form);
    TFilter* F = Add(*C, Form);
    C->ActivateFilter(F);
    std::vector<TExpToken*> Constants;
    std::vector<TExpToken*> Stack{F->Expression};
    while (!Stack.empty()) {
      TExpToken* N = Stack.back();
      Stack.pop_back();
      if (N->Category == ecConstant && N->DataType == dtInteger) Constants.push_back(N);
      if (N->Left) Stack.push_back(N->Left.get());
      if (N->Right) Stack.push_back(N->Right.get());
      for (auto& A : N->Arguments) Stack.push_back(A.get());
    }
    bool ByKeys = false;
    for (int Step = 0; Step < 25; ++Step) {
      for (TExpToken* K : Constants) {
        const int32_t V = int32_t(Random() % 42);
        std::memcpy(K->Value(), &V, sizeof V);
        K->IsNull = Random() % 10 == 0;
        // The text the fresh filter is made from.
        K->Text = K->IsNull ? "NULL" : std::to_string(V);
      }
      C->ChangeFilter(F);
      ByKeys = ByKeys || F->MembersKnown;
      const Ids Shown = Sorted(Visible(*C));
      EXPECT_EQ(C->GetRecordCount(), Shown.size());
      const std::string Text = ExpressionToText(F->Expression);
      C->DeactivateFilter(F);
      const Ids Fresh = Through(*C, Text);
      C->ActivateFilter(F);
      ASSERT_EQ(Shown, Fresh) << Text << " step " << Step;
    }
    // Every form is changed by its keys at least while its records are few.
    EXPECT_TRUE(ByKeys);
    C->DropFilter(nullptr);
  }
}

}  // namespace
}  // namespace peldan::cursortest
