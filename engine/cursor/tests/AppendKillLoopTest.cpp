#include <gtest/gtest.h>

#include <filesystem>

#include "engine/cursor/tests/AppendKillLoop.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

// The short form; bench/CursorKillLoop runs many rounds.
TEST(AppendKillLoopTest, EveryReportedAppendSurvivesAKilledWriter) {
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  TDataSession Session(GetEngine());
  MakeAppendKillTable(Session, Dir.Path());
  std::vector<std::string> Lines;
  const TAppendKillFigures F = RunAppendKillLoop(Session, Dir.Path(), 8, 7,
                                                 [&](const std::string& L) { Lines.push_back(L); });
  for (const std::string& L : Lines) std::printf("%s\n", L.c_str());
  EXPECT_EQ(F.Rounds, 8);
  EXPECT_GT(F.Reported, 0u);
  EXPECT_TRUE(F.RecordsKept()) << F.FirstProblem;
  // A kill between the page writes of one tree change is rolled back by the next opener.
  EXPECT_EQ(F.NotFoundByKey, 0) << F.FirstProblem;
}

// A writer killed right before any single write or sync of one tree change: the next opener
// rolls the change back, and every row committed before it is found by its key.
class KillMidChangeTest : public ::testing::Test {
 protected:
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  testing_sharing::TSharingTempFolder Saved;
  TDataSession Session{GetEngine()};

  // A session of its own, so that nothing of the table stays open when the folder is replaced.
  struct TTable {
    TDataSession S{GetEngine()};
    TDataDirectory Folder;
    TDataCursor* C;
    explicit TTable(const std::string& Path) : Folder(&S, Path, "Kill") {
      C = OpenKillTable(Folder);
      C->Open();
    }
    ~TTable() { TDataCursor::Destroy(C); }
  };

  static void Append(TDataCursor& C, int I) {
    TRow R = KillRow(C, 0, I);
    C.AppendRecord(R.data());
  }
  static void Delete(TDataCursor& C, int I) {
    const TRow Row = KillRow(C, 0, I);
    TRow Found(Row.size());
    if (!C.Find(false, Row.data(), 0, false, 0, Found.data()))
      throw std::runtime_error("row to delete not found");
    TRow Now = CurrentRow(C);
    C.DeleteRecord(Now.data());
  }
  static void CopyFolder(const std::string& From, const std::string& To) {
    for (const auto& E : std::filesystem::directory_iterator(To)) std::filesystem::remove(E);
    for (const auto& E : std::filesystem::directory_iterator(From))
      std::filesystem::copy_file(E, std::filesystem::path(To) / E.path().filename());
  }
  // The first of Ops from From on after which Shape says the tree changed shape (the folder is
  // left changed).
  int FindShapeChange(const std::vector<std::function<void(TDataCursor&)>>& Ops, size_t From,
                      const std::function<uint32_t(TDataTable&)>& Shape) {
    int Found = -1;
    {
      TTable T(Dir.Path());
      for (size_t K = 0; K < Ops.size() && Found < 0; ++K) {
        const uint32_t Was = Shape(*T.C->Table);
        Ops[K](*T.C);
        if (K >= From && Shape(*T.C->Table) != Was) Found = int(K);
      }
    }
    return Found;
  }
  // Runs Op in a child killed at its Step-th write or sync; True when it was killed.
  bool RunKilledAt(int Step, const std::function<void(TDataCursor&)>& Op) {
    testing_sharing::TChild Child([&](int, int) {
      testing_faults::TFaultyFiles Faults;
      Faults.Plan.CutAt = Step;
      Faults.Plan.ExitAtCut = true;
      TTable T(Dir.Path());
      Op(*T.C);
      return 0;
    });
    const int Exit = Child.Wait(60000);
    EXPECT_TRUE(Exit == 0 || Exit == testing_faults::kKilledExit) << "exit " << Exit;
    return Exit == testing_faults::kKilledExit;
  }
  // Every row of Rows found by its key; the records in use, the header's count and the rows in
  // index order agree, and are one of Counts.
  void ExpectRows(const std::set<int>& Rows, const std::set<size_t>& Counts,
                  const std::string& Where) {
    TTable T(Dir.Path());
    TDataCursor& C = *T.C;
    const size_t Counted = C.Table->GetRecordCount();
    EXPECT_TRUE(Counts.count(Counted)) << Counted << " records " << Where;
    EXPECT_EQ(RecordsInUse(C).size(), Counted) << Where;
    for (int I : Rows) {
      const TRow Row = KillRow(C, 0, I);
      TRow Found(Row.size());
      EXPECT_TRUE(C.Find(false, Row.data(), 0, false, 0, Found.data()))
          << "row " << I << " " << Where;
    }
    size_t InOrder = 0;
    C.SetToBegin();
    TRow Buffer(C.RecordSize);
    while (C.GetNextRecord(Buffer.data()) == 0) ++InOrder;
    EXPECT_EQ(InOrder, Counted) << Where;
  }
  // Kills Op before each of its writes in turn, from the table as Saved holds it: the change is
  // there whole or not at all (killed after its last header write, it is there).
  void KillAtEveryStep(const std::function<void(TDataCursor&)>& Op, const std::set<int>& Before,
                       const std::set<int>& After) {
    std::set<int> Both;
    for (int I : Before)
      if (After.count(I)) Both.insert(I);
    for (int Step = 1;; ++Step) {
      CopyFolder(Saved.Path(), Dir.Path());
      const bool Killed = RunKilledAt(Step, Op);
      if (Killed)
        ExpectRows(Both, {Before.size(), After.size()},
                   "after a kill at write " + std::to_string(Step));
      else
        ExpectRows(After, {After.size()}, "after the change");
      if (!Killed || HasFailure()) break;
    }
  }
};

TEST_F(KillMidChangeTest, ASplitOrAMergeKilledAfterAnyWriteKeepsEveryKey) {
  MakeAppendKillTable(Session, Dir.Path());
  CopyFolder(Dir.Path(), Saved.Path());
  auto Pages = [](TDataTable& T) { return T.GetIndexPageCount(); };
  std::vector<std::function<void(TDataCursor&)>> Appends;
  for (int I = 0; I < 3000; ++I) Appends.push_back([I](TDataCursor& C) { Append(C, I); });
  // The append that splits a page (the first one makes the roots).
  const int Split = FindShapeChange(Appends, 1, Pages);
  ASSERT_GT(Split, 0);
  CopyFolder(Saved.Path(), Dir.Path());
  std::set<int> Rows;
  {
    TTable T(Dir.Path());
    for (int I = 0; I < Split; ++I) {
      Append(*T.C, I);
      Rows.insert(I);
    }
  }
  CopyFolder(Dir.Path(), Saved.Path());
  std::set<int> With = Rows;
  With.insert(Split);
  KillAtEveryStep([&](TDataCursor& C) { Append(C, Split); }, Rows, With);

  // Enough rows for several leaves, then the delete that frees a page.
  Rows = With;
  {
    TTable T(Dir.Path());
    for (int I = Split + 1; I < Split * 4; ++I) {
      Append(*T.C, I);
      Rows.insert(I);
    }
  }
  CopyFolder(Dir.Path(), Saved.Path());
  std::vector<std::function<void(TDataCursor&)>> Deletes;
  for (int I = 0; I < Split * 4; ++I) Deletes.push_back([I](TDataCursor& C) { Delete(C, I); });
  auto FreePage = [](TDataTable& T) { return T.GetNextFreePage(); };
  const int Merge = FindShapeChange(Deletes, 0, FreePage);
  ASSERT_GE(Merge, 0);
  CopyFolder(Saved.Path(), Dir.Path());
  {
    TTable T(Dir.Path());
    for (int I = 0; I < Merge; ++I) {
      Delete(*T.C, I);
      Rows.erase(I);
    }
  }
  CopyFolder(Dir.Path(), Saved.Path());
  std::set<int> Without = Rows;
  Without.erase(Merge);
  KillAtEveryStep([&](TDataCursor& C) { Delete(C, Merge); }, Rows, Without);
}

// A commit with flush of a transaction that grows the index by several pages and removes rows,
// cut by a power failure at any write or sync, with any part of the unsynced writes reaching the
// disk: the next opener finds the transaction whole or not at all, the index agreeing with the
// records.
TEST_F(KillMidChangeTest, ACommitCutByAPowerFailureAtAnyStepIsWholeOrGone) {
  MakeAppendKillTable(Session, Dir.Path());
  std::set<int> Before, After;
  {
    TTable T(Dir.Path());
    for (int I = 0; I < 300; ++I) {
      Append(*T.C, I);
      Before.insert(I);
    }
  }
  CopyFolder(Dir.Path(), Saved.Path());
  After = Before;
  for (int I = 300; I < 900; ++I) After.insert(I);
  for (int I = 0; I < 300; I += 7) After.erase(I);
  std::set<int> Both;
  for (int I : Before)
    if (After.count(I)) Both.insert(I);
  auto Commit = [&](TTable& T) {
    T.Folder.StartTransaction();
    for (int I = 300; I < 900; ++I) Append(*T.C, I);
    for (int I = 0; I < 300; I += 7) Delete(*T.C, I);
    T.Folder.Commit(true, true);
  };
  for (int Step = 1;; ++Step) {
    SCOPED_TRACE("cut at " + std::to_string(Step));
    CopyFolder(Saved.Path(), Dir.Path());
    testing_faults::TFaultPlan Run;
    {
      testing_faults::TFaultyFiles Faults;
      Faults.Plan.CutAt = Step;
      {
        TTable T(Dir.Path());
        Commit(T);
      }
      Run = Faults.Plan;
    }
    if (!Run.Dead) {
      ExpectRows(After, {After.size()}, "after the commit");
      break;
    }
    testing_sharing::TSharingTempFolder Left;
    CopyFolder(Dir.Path(), Left.Path());
    for (const uint32_t Seed : testing_faults::TFaultPlan::CutSeeds()) {
      CopyFolder(Left.Path(), Dir.Path());
      Run.CutPower(Seed);
      ExpectRows(Both, {Before.size(), After.size()}, "seed " + std::to_string(Seed));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace peldan
