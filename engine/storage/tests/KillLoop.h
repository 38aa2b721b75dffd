#pragma once
// A writer killed with SIGKILL at random moments, round after round: a forked child appends
// records (each with a memo in a BLOB chain when asked), alone or a few to a transaction, and
// reports every committed record through a pipe; after each kill the table must open, count
// exactly the records it holds, and hold every reported one with its memo whole. The suite runs
// a few rounds; bench/KillLoop runs the long form. Each round the writer lives 5 to 60 ms (after
// its first commit in most rounds).
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan::testing_kill {

using testing_sharing::TChild;

struct TKillLoopFigures {
  int Rounds = 0;
  uint64_t Reported = 0;    // records the writers reported committed, over all rounds
  int FailedOpens = 0;      // reopen raised
  int Missing = 0;          // a reported record not found
  int BrokenMemos = 0;      // a memo that did not read back whole
  int MiscountedOpens = 0;  // the header's count differs from the records held
  int BlobTails = 0;        // the BLOB file holds other blocks than its header counts
  std::string FirstProblem;
  bool Clean() const {
    return FailedOpens + Missing + BrokenMemos + MiscountedOpens + BlobTails == 0;
  }
};

inline std::vector<uint8_t> KillMemo(int32_t N) {
  std::vector<uint8_t> Bytes(300 + size_t(N % 7) * 150);
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = uint8_t(N * 13 + I);
  return Bytes;
}

// Record layout of BlobTable and IntegerTable: N at 26; with a memo, the first block at 31 and
// the update number at 35.
inline void KillAppend(TDataTable& T, int32_t N, bool Memo) {
  uint32_t First = 0, Update = 0;
  if (Memo) {
    const std::vector<uint8_t> Bytes = KillMemo(N);
    Update = T.NextBlobUpdateNumber();
    First = T.BlobFile().WriteChain(nullptr, 0, Update, Bytes.data(), uint32_t(Bytes.size()));
  }
  THeldBuffer<TRecord> R(T.GetRecordBuffer(nullptr, T.GetPhysicalRecordCount() + 1));
  if (!R) throw std::runtime_error("no record buffer");
  R->SetStatus(0);
  R->SetRecordID(T.NextRecordID());
  R->Data()[25] = 1;
  std::memcpy(R->Data() + 26, &N, 4);
  if (Memo) {
    R->Data()[30] = 1;
    std::memcpy(R->Data() + 31, &First, 4);
    std::memcpy(R->Data() + 35, &Update, 4);
  }
  R->MarkDirty();
  T.IncRecordCount();
}

inline void Note(TKillLoopFigures& F, const std::string& Text) {
  if (F.FirstProblem.empty()) F.FirstProblem = "round " + std::to_string(F.Rounds) + ": " + Text;
}

// The numbers the slots of a kill-loop table hold. With Memo each memo is read back, and one that
// does not hold its number's text goes to Broken with the read's error ("" when it read wrong).
template <class TBroken>
std::set<int32_t> HeldKillNumbers(TDataTable& T, bool Memo, TBroken&& Broken) {
  std::set<int32_t> Held;
  for (uint32_t Slot = 1; Slot <= T.GetPhysicalRecordCount(); ++Slot) {
    THeldBuffer<TRecord> R(T.GetRecordBuffer(nullptr, Slot));
    int32_t N;
    uint32_t First = 0, Update = 0;
    std::memcpy(&N, R->Data() + 26, 4);
    if (Memo) {
      std::memcpy(&First, R->Data() + 31, 4);
      std::memcpy(&Update, R->Data() + 35, 4);
    }
    R.Reset();
    Held.insert(N);
    if (!Memo) continue;
    std::vector<uint8_t> Bytes;
    std::string Error;
    try {
      T.BlobFile().ReadChain(nullptr, First, Update, Bytes);
    } catch (const std::exception& E) {
      Error = E.what();
    }
    if (Bytes != KillMemo(N)) Broken(N, Error);
  }
  return Held;
}

// Checks the table after a kill against the highest record reported.
inline void CheckAfterKill(const std::string& Path, bool Memo, int32_t Reported,
                           TKillLoopFigures& F) {
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Cases");
  TDataTable* T = nullptr;
  try {
    T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
  } catch (const std::exception& E) {
    ++F.FailedOpens;
    Note(F, std::string("open: ") + E.what());
    return;
  }
  if (Memo && !T->BlobFile().SizeMatchesHeader()) {
    ++F.BlobTails;
    Note(F, "BLOB file of " + std::to_string(T->BlobFile().GetSize()) + " bytes for " +
                std::to_string(T->BlobFile().NextBlockNo() - 1) + " blocks");
  }
  const std::set<int32_t> Held =
      HeldKillNumbers(*T, Memo, [&](int32_t N, const std::string& Error) {
        if (!Error.empty()) Note(F, "memo of " + std::to_string(N) + ": " + Error);
        ++F.BrokenMemos;
        Note(F, "memo of " + std::to_string(N) + " broken");
      });
  if (T->GetRecordCount() != T->GetPhysicalRecordCount()) {
    ++F.MiscountedOpens;
    Note(F, "count " + std::to_string(T->GetRecordCount()) + " of " +
                std::to_string(T->GetPhysicalRecordCount()) + " slots");
  }
  for (int32_t N = 1; N <= Reported; ++N)
    if (!Held.count(N)) {
      ++F.Missing;
      Note(F, "record " + std::to_string(N) + " missing");
    }
  Folder.CloseTable(T, true, false, false, false);
}

// Path: a folder with a table "Cases" made by BlobTable (Memo) or IntegerTable. Each round the
// writer lives 5 to 60 ms.
inline TKillLoopFigures RunKillLoop(const std::string& Path, bool Memo, int Rounds, uint32_t Seed) {
  TKillLoopFigures F;
  std::mt19937 Random(Seed);
  int32_t Reported = 0;
  for (int Round = 0; Round < Rounds; ++Round) {
    const uint32_t ChildSeed = Random();
    TChild Child([Path, Memo, ChildSeed](int, int Out) {
      std::mt19937 R(ChildSeed);
      TDataSession S(GetEngine());
      TDataDirectory Folder(&S, Path, "Cases");
      TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      for (;;) {
        // Alone, or two to four in a transaction.
        const int Batch = R() % 2 ? 1 : 2 + int(R() % 3);
        if (Batch > 1) Folder.StartTransaction();
        T->AcquireWriteLock();
        int32_t Next = 0;
        for (int I = 0; I < Batch; ++I) {
          Next = int32_t(T->GetRecordCount()) + 1;
          KillAppend(*T, Next, Memo);
        }
        if (Batch == 1) T->FlushBuffers(false, false, false, false, true);
        T->ReleaseWriteLock();
        if (Batch > 1) Folder.Commit(true, true);
        TChild::WriteLine(Out, std::to_string(Next));
      }
      return 0;
    });
    // Most rounds let the writer commit once before the clock starts, so that a slow machine (or
    // a sanitizer build) still kills it in the middle of writing; every fourth may kill it while
    // it opens the table.
    if (Round % 4 != 0)
      if (auto Line = Child.Receive(10000))
        Reported = std::max<int32_t>(Reported, std::stoi(*Line));
    const auto Stop =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + Random() % 56);
    while (std::chrono::steady_clock::now() < Stop)
      if (auto Line = Child.Receive(5)) Reported = std::max<int32_t>(Reported, std::stoi(*Line));
    Child.Kill();
    while (auto Line = Child.Receive(0)) Reported = std::max<int32_t>(Reported, std::stoi(*Line));
    ++F.Rounds;
    CheckAfterKill(Path, Memo, Reported, F);
  }
  F.Reported = uint64_t(Reported);
  return F;
}

// A fresh table for the loop in Path.
inline void MakeKillTable(const std::string& Path, bool Memo) {
  TDataSession S(GetEngine());
  TDataDirectory Folder(&S, Path, "Cases");
  TDataTable* T = Folder.CreateTable(
      "Cases", false, Memo ? testing_sharing::BlobTable() : testing_sharing::IntegerTable());
  Folder.CloseTable(T, true, false, false, false);
}

}  // namespace peldan::testing_kill
