// Random tables, orders and ranges, random moves, each checked against a sorted list of the
// records the cursor should see.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cursor/tests/NavigationTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

// Builds one random table for each of twelve seeds and walks a cursor over it in three orders,
// beside a plain model that predicts where the cursor must stand. Rows go in through one cursor,
// some slots are freed, and the rows that remain become Records. For each order those inside the
// range are copied to the model's View and sorted. Each random move is then made on the cursor and
// on the model, and Check compares the two. View is built once per order, so the table must not
// change while the moves run.
struct TModelRecord {
  TRow Row;
  uint32_t Slot = 0;
  uint32_t Id = 0;
};

// Where the cursor should stand: on View[P] unless it sees nothing.
struct TModel {
  std::vector<TModelRecord> View;
  uint32_t P = 0;
  // Either flag alone still leaves P on a record: the first for Bof, the last for Eof. Both
  // together mean there is no record, and P is then meaningless.
  bool Bof = true;
  bool Eof = true;

  uint32_t Size() const { return uint32_t(View.size()); }
  bool None() const { return Bof && Eof; }
  void Clear() { Bof = Eof = true; }
  // The empty test comes first because callers pass N - 1, which wraps round when N is 0; that
  // index is never stored.
  void On(uint32_t Index, bool AtBof = false, bool AtEof = false) {
    if (View.empty()) return Clear();
    P = Index;
    Bof = AtBof;
    Eof = AtEof;
  }
};

class CursorNavigationModelTest : public NavigationTest {
 protected:
  // A failed ASSERT here only returns from Check, so the loop over the moves has to ask
  // HasFatalFailure itself.
  void Check(TDataCursor& C, const TModel& M, const std::string& Move) {
    SCOPED_TRACE(Move);
    ASSERT_EQ(C.Bof, M.Bof);
    ASSERT_EQ(C.Eof, M.Eof);
    if (M.None()) {
      ASSERT_EQ(C.GetRecordNumber(), 0u);
      return;
    }
    ASSERT_EQ(RecordIDOf(C), M.View[M.P].Id);
    ASSERT_EQ(C.GetRecordNumber(), M.P + 1);
  }
};

TEST_F(CursorNavigationModelTest, RandomMovesMatchTheSortedModel) {
  for (uint32_t Seed = 1; Seed <= 12; ++Seed) {
    SCOPED_TRACE("seed " + std::to_string(Seed));
    std::mt19937 Random(Seed);
    auto Uniform = [&](int Low, int High) {
      return std::uniform_int_distribution<int>(Low, High)(Random);
    };
    const std::string Name = "Model" + std::to_string(Seed);
    Create(Name, HistoryTable(1024));
    TDataCursor* W = Open(Name);

    // Rows of eight cases, amounts with many equal values, some slots freed again.
    const int Count = Seed == 1 ? 0 : Uniform(1, 320);
    std::vector<TRow> Rows;
    // Counting separately for each case keeps (Seq, SeqNo) unique, as the primary key needs.
    int16_t NextSeqNo[8] = {};
    for (int I = 0; I < Count; ++I) {
      const int16_t Seq = int16_t(Uniform(0, 7));
      Rows.push_back({9999, Seq, ++NextSeqNo[Seq], 10 * Uniform(0, 15)});
    }
    const std::vector<uint32_t> Slots = Append(*W, Rows);
    std::vector<TModelRecord> Records;
    std::vector<uint32_t> Freed;
    for (size_t I = 0; I < Rows.size(); ++I) {
      if (Uniform(0, 9) == 0) {
        Freed.push_back(Slots[I]);
        continue;
      }
      // Record IDs were given in slot order from 1.
      Records.push_back({Rows[I], Slots[I], uint32_t(I + 1)});
    }
    if (!Freed.empty()) {
      RemoveKeys(*W, Freed);
      FreeSlots(*W, Freed);
    }
    TDataCursor* C = Open(Name);

    for (const uint8_t Order : {uint8_t(0), uint8_t(1), NaturalOrderIndex}) {
      SCOPED_TRACE("order " + std::to_string(Order));
      C->SetIndexNumber(Order);
      // The order of the view and a random range of it.
      auto Less = [&](const TModelRecord& A, const TModelRecord& B) {
        if (Order == 0) return std::tie(A.Row.Seq, A.Row.SeqNo) < std::tie(B.Row.Seq, B.Row.SeqNo);
        // Amounts repeat, so the record ID decides between equal ones; without it the model's
        // order would be ambiguous.
        if (Order == 1) return std::tie(A.Row.Amount, A.Id) < std::tie(B.Row.Amount, B.Id);
        return A.Slot < B.Slot;
      };
      int Low = 0, High = 0;
      bool Ranged = Order != NaturalOrderIndex && Uniform(0, 2) > 0;
      bool OpenEnd = false;
      if (Ranged) {
        const int Top = Order == 0 ? 8 : 160;
        // The bounds are drawn independently, so Low may exceed High, which leaves the view empty
        // unless the end is open. Case 8 and amounts above 150 lie past every row.
        Low = Uniform(0, Top);
        High = Uniform(0, Top);
        OpenEnd = Uniform(0, 3) == 0;
        const TRow From = Order == 0 ? TRow{9999, int16_t(Low), 0, 0} : TRow{0, 0, 0, Low};
        const TRow To = Order == 0 ? TRow{9999, int16_t(High), 0, 0} : TRow{0, 0, 0, High};
        const auto A = RecordOf(*C, From), B = RecordOf(*C, To);
        // In order 0 only the first two key fields bound the range, so the SeqNo of 0 in From and
        // To plays no part and whole cases are taken.
        const uint32_t Fields = Order == 0 ? 2 : 1;
        C->SetRange(false, A.data(), Fields, OpenEnd ? nullptr : B.data(), Fields);
      } else {
        C->ResetRange();
      }
      auto FieldOf = [&](const TRow& R) { return Order == 0 ? int(R.Seq) : int(R.Amount); };
      TModel M;
      for (const TModelRecord& R : Records)
        if (!Ranged || (FieldOf(R.Row) >= Low && (OpenEnd || FieldOf(R.Row) <= High)))
          M.View.push_back(R);
      std::sort(M.View.begin(), M.View.end(), Less);
      ASSERT_EQ(C->GetRecordCount(), M.Size());

      C->SetToBegin();
      M.On(0, true);
      Check(*C, M, "begin");
      // Declared inside the order loop, so a bookmark is never used under an order other than the
      // one it was taken in.
      std::optional<std::pair<std::vector<uint8_t>, uint32_t>> Mark;
      for (int Move = 0; Move < 300 && !HasFatalFailure(); ++Move) {
        const int Kind = Uniform(0, 7);
        const uint32_t N = M.Size();
        std::string What;
        if (Kind == 0) {
          What = "begin";
          C->SetToBegin();
          M.On(0, true);
        } else if (Kind == 1) {
          What = "end";
          C->SetToEnd();
          M.On(N - 1, false, true);
        } else if (Kind == 2) {
          What = "next";
          const uint16_t Code = C->GetNextRecord(nullptr);
          // From Bof the next record is the first one, not the second. With three records, four
          // moves from the beginning give P = 0, 1, 2 and then Eof with P still 2.
          if (M.Bof) {
            M.On(0);
            if (N == 0) M.Clear();
          } else if (!M.Eof && M.P + 1 < N) {
            M.On(M.P + 1);
          } else {
            M.Eof = true;
            M.Bof = false;
            if (N == 0) M.Clear();
          }
          ASSERT_EQ(Code, M.Eof ? PELDAN_EOF : PELDAN_NONE) << Move;
        } else if (Kind == 3) {
          What = "prior";
          const uint16_t Code = C->GetPriorRecord(nullptr);
          // Mirrors the step forward: from Eof the prior record is the last one itself, and a step
          // back from the first sets Bof without moving P.
          if (M.Eof) {
            M.On(N - 1);
            if (N == 0) M.Clear();
          } else if (!M.Bof && M.P > 0) {
            M.On(M.P - 1);
          } else {
            M.Bof = true;
            M.Eof = false;
            if (N == 0) M.Clear();
          }
          ASSERT_EQ(Code, M.Bof ? PELDAN_BOF : PELDAN_NONE) << Move;
        } else if (Kind == 4) {
          // Reaches one past each end: 0 is refused and leaves the cursor at the beginning, N + 1
          // is refused and leaves it at the end.
          const uint32_t T = uint32_t(Uniform(0, int(N) + 1));
          What = "record number " + std::to_string(T);
          ASSERT_EQ(C->SetToRecordNumber(T), T >= 1 && T <= N) << Move;
          if (T < 1)
            M.On(0, true);
          else if (T > N)
            M.On(N - 1, false, true);
          else
            M.On(T - 1);
        } else if (Kind == 5) {
          What = "bookmark";
          if (Mark) {
            // A bookmark restores the record but not the flags: one taken at Eof comes back to the
            // last record with Eof clear.
            ASSERT_TRUE(C->SetToBookmark(Mark->first.data(), false)) << Move;
            M.On(Mark->second);
          }
          if (!M.None()) {
            std::vector<uint8_t> B(C->GetBookmarkSize());
            C->GetBookmark(B.data());
            Mark.emplace(B, M.P);
          }
        } else {
          // A key of the active index: a whole primary key, or an amount.
          const TRow Key = Order == 0
                               ? TRow{9999, int16_t(Uniform(0, 8)), int16_t(Uniform(0, 45)), 0}
                               : TRow{0, 0, 0, 10 * Uniform(0, 16) - Uniform(0, 1) * 5};
          const bool Nearest = Uniform(0, 1) == 1;
          What = "find " + std::to_string(FieldOf(Key)) + (Nearest ? " nearest" : "");
          const auto R = RecordOf(*C, Key);
          const bool Found = C->Find(false, R.data(), 0, Nearest, 0);
          bool Expected = false;
          // In natural order there is no key to search, so Find must return false and the model
          // stays as it was.
          if (Order != NaturalOrderIndex) {
            auto KeyLess = [&](const TModelRecord& A) {
              if (Order == 0)
                return std::tie(A.Row.Seq, A.Row.SeqNo) < std::tie(Key.Seq, Key.SeqNo);
              return A.Row.Amount < Key.Amount;
            };
            // Counts the records below the key, giving the first one not below it, or N when all
            // are below. Among equal amounts this is the one with the lowest ID.
            uint32_t Lower = 0;
            while (Lower < N && KeyLess(M.View[Lower])) ++Lower;
            const bool Equal = Lower < N && (Order == 0 ? M.View[Lower].Row.Seq == Key.Seq &&
                                                              M.View[Lower].Row.SeqNo == Key.SeqNo
                                                        : M.View[Lower].Row.Amount == Key.Amount);
            // A non-unique index is searched on its fields, always to the nearest key.
            const bool Near = Nearest || Order == 1;
            // Keys outside the range are handled before Near is looked at, because they move the
            // cursor even when an exact match was asked for. With cases 3 to 5 in range, an exact
            // search for case 1 ends on the first record of case 3, if that case has rows, and
            // still returns false.
            if (N == 0) {
              M.Clear();
            } else if (Ranged && FieldOf(Key) < Low) {
              M.On(0);
            } else if (Ranged && !OpenEnd && FieldOf(Key) > High) {
              M.On(N - 1);
            } else if (Equal) {
              M.On(Lower);
              Expected = true;
            } else if (Near) {
              // A key above all records gives Lower == N, so the cursor lands on the last record,
              // with Eof clear.
              M.On(std::min(Lower, N - 1));
            } else if (M.Eof) {
              // Nothing moved; a cursor after the end is put on the last record.
              M.On(N - 1);
            }
          }
          // Only an equal key counts as found; landing on the nearest one still returns false.
          ASSERT_EQ(Found, Expected) << Move;
        }
        Check(*C, M, What + " (move " + std::to_string(Move) + ")");
      }
    }
  }
}

}  // namespace
}  // namespace peldan
