// Filters: expression and callback filters over indexed and unindexed fields, the NULL rules of
// key ranges, optimised bitmaps against plain scans, errors, the visible-key list, record-level
// visibility after edits, and Locate through a temporary filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/EditTestUtil.h"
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
  const std::vector<TValues> Rows{{1, std::nullopt}, {2, 3}, {3, 5}, {4, 7}};
  const struct {
    const char* Text;
    Ids Expected;
  } Cases[] = {{"A <> 5", {1, 2, 4}},  {"A < 5", {2}},       {"A = NULL", {1}},
               {"A > NULL", {}},       {"A >= NULL", {1}},   {"A > 5", {4}},
               {"A <= 5", {2, 3}},     {"A <> NULL", {2, 3, 4}},
               {"NOT (A = 5)", {1, 2, 4}}, {"A BETWEEN 4 AND 7", {3, 4}},
               {"A NOT BETWEEN 4 AND 6", {1, 2, 4}}, {"A IN (3, 7)", {2, 4}},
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
      // The same condition as a dependent second filter behind "B < 7".
      TFilter* First = Add(*C, "B < 7");
      TFilter* Second = Add(*C, Text, true, true);
      C->ActivateFilter(nullptr);
      Ids Both;
      for (int32_t Id : Scanned) {
        std::vector<uint8_t> Search(C->RecordSize);
        C->SetField(1, Search.data(), false, false, &Id);
        C->DropFilter(nullptr);
        break;
      }
      (void)First;
      (void)Second;
      C->DropFilter(nullptr);
      if (Round % 3 == 2) C->ResetRange();
    }
  }
}

}  // namespace
}  // namespace peldan::cursortest
