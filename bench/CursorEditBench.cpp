// Edits through a cursor on a shared table of 100,000 history rows with a secondary index on
// DATE: 10 % of the rows changed by key in one folder transaction, 10 % deleted by key in one,
// each committed with and without flush; finds inside a held table lock; and record locks held
// outside a transaction, whose cost must not grow with their number. Medians of the runs.
//
//   bench_CursorEditBench [runs, default 3] [rows, default 100000] [folder]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace {

using namespace peldan;
using namespace peldan::cursortest;
using benchclock::Clock;
using benchclock::Median;
using benchclock::Since;

constexpr int RowsPerCase = 100;

void Require(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(What);
}

struct TFigures {
  double Append = 0, UpdateSync = 0, UpdateNoSync = 0, DeleteSync = 0, DeleteNoSync = 0,
         LockedFinds = 0, PlainFinds = 0, LocksFirst = 0, LocksLast = 0;
};

class TBench {
 public:
  // Creates the table through an exclusive cursor, adding the secondary index, then destroys that
  // cursor and opens the working one. Index 0 is selected so that the finds go by the primary key.
  TBench(const std::string& Path, int Rows) : Folder(&Session, Path, "Bench"), Rows(Rows) {
    TDataCursor* Creator = TDataCursor::Create(&Folder);
    Creator->SetTableName("SinseiT32");
    Creator->Exclusive = true;
    TTableDefinition T = SinseiT32();
    T.Overwrite = true;
    T.Indexes[1] = Key({4}, false, "ByDate");
    T.SecondaryIndexCount = 1;
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    C = TDataCursor::Create(&Folder);
    C->SetTableName("SinseiT32");
    C->Open();
    C->SetIndexNumber(0);
  }
  ~TBench() { TDataCursor::Destroy(C); }

  double Append() {
    std::vector<int> Order(static_cast<size_t>(Rows));
    for (int I = 0; I < Rows; ++I) Order[size_t(I)] = I;
    // Rows arrive out of key order, so index inserts land all over the tree instead of at its end.
    // The fixed seed repeats the same order in each run.
    std::shuffle(Order.begin(), Order.end(), std::mt19937(7));
    const auto T0 = Clock::now();
    Folder.StartTransaction();
    for (int I : Order) {
      TRow R = HistoryRow(*C, int16_t(I / RowsPerCase), int16_t(I % RowsPerCase), I);
      C->AppendRecord(R.data(), false);
    }
    Folder.Commit(true, true);
    return Since(T0);
  }

  // Every tenth row by a shuffled key, changed or deleted in one transaction.
  double EditTenth(bool Delete, bool Flush, int Round) {
    std::vector<int> Keys;
    // The round picks the tenth: round 1 takes rows 1, 11, 21 and so on, round 2 takes 2, 12, 22.
    // Rounds 1 to 4 are therefore disjoint, and a delete round does not look for rows that an
    // earlier one removed.
    for (int I = Round % 10; I < Rows; I += 10) Keys.push_back(I);
    std::shuffle(Keys.begin(), Keys.end(), std::mt19937(Round));
    TRow Row = NewRow(*C), Found(Row.size());
    const auto T0 = Clock::now();
    Folder.StartTransaction();
    for (int K : Keys) {
      Put<int16_t>(*C, Row, "CODE", 9999);
      Put<int16_t>(*C, Row, "SEQ", int16_t(K / RowsPerCase));
      Put<int16_t>(*C, Row, "SEQNO", int16_t(K % RowsPerCase));
      // A missing key ends the benchmark through the exception, since a skipped row would make the
      // time look better than it is.
      Require(C->Find(false, Row.data(), 0, false, 0, Found.data()), "find");
      if (Delete) {
        C->DeleteRecord(Found.data(), false);
        continue;
      }
      C->GetCurrentRecord(Found.data(), true);
      Put<int32_t>(*C, Found, "KARIIRE", K + 1);
      // DATE is the key of the secondary index, so an update can have to maintain that index as
      // well as the row. Row 12,345 gets 739,000 + 345 = 739,345.
      Put<int32_t>(*C, Found, "DATE", 739000 + K % 1000);
      C->ModifyRecord(Found.data(), true, false);
    }
    Folder.Commit(Flush, true);
    return Since(T0);
  }

  // Finds by key with and without the table lock held around them.
  double Finds(bool Locked, int Count) {
    TRow Row = NewRow(*C), Found(Row.size());
    std::mt19937 Random(11);
    // Taken before the clock starts and released after it stops, so the figure shows the finds
    // under the lock and not the cost of the lock itself.
    if (Locked) C->LockTable();
    const auto T0 = Clock::now();
    for (int I = 0; I < Count; ++I) {
      const int K = int(Random() % uint32_t(Rows));
      Put<int16_t>(*C, Row, "CODE", 9999);
      Put<int16_t>(*C, Row, "SEQ", int16_t(K / RowsPerCase));
      Put<int16_t>(*C, Row, "SEQNO", int16_t(K % RowsPerCase));
      C->Find(false, Row.data(), 0, false, 0, Found.data());
    }
    const double T = Since(T0);
    if (Locked) C->UnlockTable();
    return T;
  }

  // Seconds per lock for the first and the last thousand of Count record locks held at once.
  std::pair<double, double> HeldLocks(int Count) {
    // Locks are taken by physical record number, counted from 1, so there cannot be more of them
    // than physical records.
    Count = std::min(Count, int(C->Table->GetPhysicalRecordCount()));
    std::vector<uint32_t> Slots;
    for (uint32_t N = 1; N <= uint32_t(Count); ++N) Slots.push_back(N);
    std::shuffle(Slots.begin(), Slots.end(), std::mt19937(3));
    const int Batch = std::min(1000, Count);
    auto T0 = Clock::now();
    double First = 0, Last = 0;
    for (int I = 0; I < Count; ++I) {
      if (I == Batch) First = Since(T0) / Batch;
      // Restarts the clock for the last batch. With 20,000 locks, the first figure covers locks 1
      // to 1,000 and the last covers 19,001 to 20,000, taken while 19,000 are already held.
      if (I == Count - Batch) T0 = Clock::now();
      C->LockCurrentRecord(Slots[size_t(I)]);
    }
    Last = Since(T0) / Batch;
    // None of the locks is released until both figures are taken; the unlocking is not timed.
    for (uint32_t N : Slots) C->UnlockRecord(N);
    return {First, Last};
  }

  // Session must be declared before Folder, which is constructed with its address. Destruction
  // runs in reverse, after the destructor body has already destroyed the cursor.
  TDataSession Session{GetEngine()};
  TDataDirectory Folder;
  TDataCursor* C = nullptr;
  int Rows;
};

}  // namespace

int main(int argc, char** argv) {
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int Rows = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 100000;
  const std::filesystem::path Folder = benchclock::BenchFolder(argc, argv, 3, "cursoredit-");
  // Done once, before the first TBench opens a session on the engine.
  GetEngine().Activate("peldan.lck");
  std::vector<TFigures> All;
  try {
    for (int Run = 0; Run < Runs; ++Run) {
      const std::filesystem::path Path = Folder / ("run" + std::to_string(Run));
      std::filesystem::remove_all(Path);
      std::filesystem::create_directories(Path);
      TFigures F;
      {
        TBench B(Path.string() + "/", Rows);
        F.Append = B.Append();
        F.UpdateSync = B.EditTenth(false, true, 1);
        F.UpdateNoSync = B.EditTenth(false, false, 2);
        F.PlainFinds = B.Finds(false, 50000);
        F.LockedFinds = B.Finds(true, 50000);
        std::tie(F.LocksFirst, F.LocksLast) = B.HeldLocks(20000);
        F.DeleteSync = B.EditTenth(true, true, 3);
        F.DeleteNoSync = B.EditTenth(true, false, 4);
        // Two delete rounds of a tenth each leave 80,000 of 100,000 rows. The updates must not
        // have changed the count.
        Require(B.C->Table->GetRecordCount() == uint32_t(Rows - Rows / 5), "count");
      }
      // The block above has destroyed the cursor, folder and session, so the files are closed
      // before they are removed.
      std::filesystem::remove_all(Path);
      All.push_back(F);
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "failed: %s\n", E.what());
    return 1;
  }
  // Takes a pointer to a member, so one lambda can collect any of the figures across the runs.
  auto M = [&](double TFigures::*Field) {
    std::vector<double> V;
    for (const TFigures& F : All) V.push_back(F.*Field);
    return Median(V);
  };
  std::printf("%d rows, median of %d runs\n", Rows, Runs);
  std::printf("append all, one transaction        %9.3f s\n", M(&TFigures::Append));
  std::printf("update 10%%, commit with flush      %9.3f s\n", M(&TFigures::UpdateSync));
  std::printf("update 10%%, commit without flush   %9.3f s\n", M(&TFigures::UpdateNoSync));
  std::printf("delete 10%%, commit with flush      %9.3f s\n", M(&TFigures::DeleteSync));
  std::printf("delete 10%%, commit without flush   %9.3f s\n", M(&TFigures::DeleteNoSync));
  std::printf("50,000 finds                       %9.3f s\n", M(&TFigures::PlainFinds));
  std::printf("50,000 finds in a held table lock  %9.3f s\n", M(&TFigures::LockedFinds));
  std::printf("record lock, first 1,000 held      %9.2f us each\n", M(&TFigures::LocksFirst) * 1e6);
  std::printf("record lock, last of 20,000 held   %9.2f us each\n", M(&TFigures::LocksLast) * 1e6);
  std::filesystem::remove_all(Folder);
  return 0;
}
