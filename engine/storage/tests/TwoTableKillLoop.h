#pragma once
// A writer killed with SIGKILL at random moments, round after round, while it commits
// transactions that append the same numbers to two tables, as the program's case save writes
// its two tables in one transaction: "Cases" with a memo in a BLOB chain and "Rows" without.
// After each kill both tables must hold the same numbers, every reported commit among them, and
// every memo whole. Restricted and whole-folder transactions alternate at random, with and
// without a flush, and the table opened first after a kill alternates too. The suite runs a few
// rounds; bench/TwoTableKillLoop runs the long form.
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/KillLoop.h"

namespace peldan::testing_kill {

struct TTwoTableFigures {
  int Rounds = 0;
  uint64_t Reported = 0;  // commits the writers reported, over all rounds
  int FailedOpens = 0;    // reopen or reading raised
  int Missing = 0;        // a reported commit's record missing from a table
  int OneSided = 0;       // records of a commit found in one table only
  int BrokenMemos = 0;
  int Miscounted = 0;  // a header's count differs from the records held
  std::string FirstProblem;
  bool Clean() const { return FailedOpens + Missing + OneSided + BrokenMemos + Miscounted == 0; }
};

inline const std::vector<std::string>& TwoTableNames() {
  static const std::vector<std::string> Names{"Cases", "Rows"};
  return Names;
}

inline void MakeTwoTables(const std::string& Path) {
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Cases");
  for (const std::string& Name : TwoTableNames()) {
    TDataTable* T = Folder.CreateTable(
        Name, false,
        Name == "Cases" ? testing_sharing::BlobTable() : testing_sharing::IntegerTable());
    Folder.CloseTable(T, true, false, false, false);
  }
}

// One transaction: the numbers Next .. Next + Count - 1 into both tables.
inline void CommitToBoth(TDataDirectory& Folder, TDataTable& Cases, TDataTable& Rows, int32_t Next,
                         int Count, bool Restricted, bool Flush) {
  const std::vector<std::string>& Names = TwoTableNames();
  Folder.StartTransaction(Restricted ? &Names : nullptr);
  for (TDataTable* T : {&Cases, &Rows}) {
    T->AcquireWriteLock();
    for (int I = 0; I < Count; ++I) KillAppend(*T, Next + I, T == &Cases);
    T->ReleaseWriteLock();
  }
  Folder.Commit(Flush, true);
}

// The numbers a table holds, its memos checked.
inline std::set<int32_t> HeldNumbers(TDataTable& T, bool Memo, TTwoTableFigures& F,
                                     const std::string& Where) {
  auto Problem = [&](int& Counter, const std::string& Text) {
    ++Counter;
    if (F.FirstProblem.empty()) F.FirstProblem = Where + ": " + Text;
  };
  const std::set<int32_t> Held = HeldKillNumbers(T, Memo, [&](int32_t N, const std::string&) {
    Problem(F.BrokenMemos, "memo of " + std::to_string(N) + " broken");
  });
  if (T.GetRecordCount() != T.GetPhysicalRecordCount())
    Problem(F.Miscounted, T.GetTableName() + " counts " + std::to_string(T.GetRecordCount()) +
                              " of " + std::to_string(T.GetPhysicalRecordCount()) + " slots");
  return Held;
}

inline void CheckBothAfterKill(const std::string& Path, int32_t Reported, bool CasesFirst,
                               TTwoTableFigures& F) {
  const std::string Where = "round " + std::to_string(F.Rounds);
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Cases");
  std::set<int32_t> Held[2];
  try {
    // The first table opened rolls back its own part; the other one its own at its open.
    const std::vector<std::string> Order =
        CasesFirst ? TwoTableNames() : std::vector<std::string>{"Rows", "Cases"};
    TDataTable* Tables[2] = {};
    for (const std::string& Name : Order)
      Tables[Name == "Cases" ? 0 : 1] =
          Folder.OpenTable(Name, "", false, false, false, false, false, true);
    for (int I = 0; I < 2; ++I) {
      Held[I] = HeldNumbers(*Tables[I], I == 0, F, Where);
      Folder.CloseTable(Tables[I], true, false, false, false);
    }
  } catch (const std::exception& E) {
    ++F.FailedOpens;
    if (F.FirstProblem.empty()) F.FirstProblem = Where + ": " + E.what();
    return;
  }
  for (int I = 0; I < 2; ++I)
    for (int32_t N : Held[I])
      if (!Held[1 - I].count(N)) {
        ++F.OneSided;
        if (F.FirstProblem.empty())
          F.FirstProblem = Where + ": " + std::to_string(N) + " in " + TwoTableNames()[I] + " only";
      }
  for (int32_t N = 1; N <= Reported; ++N)
    for (int I = 0; I < 2; ++I)
      if (!Held[I].count(N)) {
        ++F.Missing;
        if (F.FirstProblem.empty())
          F.FirstProblem =
              Where + ": reported " + std::to_string(N) + " missing from " + TwoTableNames()[I];
      }
}

// Path: a folder made by MakeTwoTables. Each round the writer lives 5 to 60 ms.
inline TTwoTableFigures RunTwoTableKillLoop(const std::string& Path, int Rounds, uint32_t Seed) {
  TTwoTableFigures F;
  std::mt19937 Random(Seed);
  int32_t Reported = 0;
  uint64_t Commits = 0;
  for (int Round = 0; Round < Rounds; ++Round) {
    const uint32_t ChildSeed = Random();
    TChild Child([Path, ChildSeed](int, int Out) {
      std::mt19937 R(ChildSeed);
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Path, "Cases");
      TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
      for (;;) {
        const int Count = R() % 4 ? 1 : 2 + int(R() % 3);
        const int32_t Next = int32_t(Cases->GetRecordCount()) + 1;
        CommitToBoth(Folder, *Cases, *Rows, Next, Count, R() % 2, R() % 4 != 0);
        TChild::WriteLine(Out, std::to_string(Next + Count - 1));
      }
      return 0;
    });
    auto Take = [&](const std::string& Line) {
      ++Commits;
      Reported = std::max<int32_t>(Reported, std::stoi(Line));
    };
    // Most rounds let the writer commit once before the clock starts, so that a slow machine (or
    // a sanitizer build) still kills it in the middle of a commit.
    if (Round % 4 != 0)
      if (auto Line = Child.Receive(10000)) Take(*Line);
    const auto Stop =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + Random() % 56);
    while (std::chrono::steady_clock::now() < Stop)
      if (auto Line = Child.Receive(5)) Take(*Line);
    Child.Kill();
    while (auto Line = Child.Receive(0)) Take(*Line);
    ++F.Rounds;
    CheckBothAfterKill(Path, Reported, Round % 2 == 0, F);
  }
  F.Reported = Commits;
  return F;
}

}  // namespace peldan::testing_kill
