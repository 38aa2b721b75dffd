#pragma once
// A writer of history rows killed with SIGKILL at random moments, round after round: a forked
// child appends SinseiT32 rows through a cursor and reports each append that returned through a
// pipe; after each kill the table must open, find every reported row by its key with its data,
// and hold as many records in use as its header counts, give or take the one append that was in
// flight. The suite runs a few rounds; bench/CursorKillLoop runs the long form and leaves the
// table behind for verification and repair.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan::cursortest {

struct TAppendKillFigures {
  int Rounds = 0;
  uint64_t Reported = 0;  // appends the writers reported returned, over all rounds
  int FailedOpens = 0;    // reopening raised
  int Missing = 0;        // a reported row not in the data file with its data
  int NotFoundByKey = 0;  // in the data file, but its key does not lead there
  int CountOffByOne = 0;  // rounds whose records in use and header count differ by one
  int Miscounted = 0;     // rounds where they differ by more
  std::string FirstProblem;
  // What the data file promises: no committed record lost or miscounted.
  bool RecordsKept() const { return FailedOpens + Missing + Miscounted == 0; }
  bool Clean() const { return RecordsKept() && NotFoundByKey == 0; }
};

// Row Index of round Round: its key (CODE, SEQ, SEQNO) and amount follow from both.
inline TRow KillRow(TDataCursor& C, int Round, int Index) {
  TRow R = HistoryRow(C, int16_t(Round % 30000), int16_t(Index), Round * 1000 + Index);
  Put<int16_t>(C, R, "CODE", int16_t(9000 + Round / 30000));
  return R;
}

inline TDataCursor* OpenKillTable(TDataDirectory& Folder, bool Exclusive = false) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName("SinseiT32");
  C->Exclusive = Exclusive;
  return C;
}

inline void MakeAppendKillTable(TDataSession& Session, const std::string& Path) {
  TDataDirectory Folder(&Session, Path, "Kill");
  TDataCursor* C = OpenKillTable(Folder, true);
  TTableDefinition T = SinseiT32();
  C->CreateTable(T);
  TDataCursor::Destroy(C);
}

// One round's findings on the reopened table.
template <class TProblem>
void CheckKillRound(TDataCursor& Cursor, int Round, int Rounds,
                    const std::vector<std::pair<int, int>>& Reported, TAppendKillFigures& F,
                    TProblem& Problem, const std::function<void(const std::string&)>& Log) {
  TDataCursor* C = &Cursor;
  const auto Records = RecordsInUse(*C);
  const uint32_t Size = C->Table->GetRecordSize();
  // The data file's rows by their bytes after the system area: key fields and data alike.
  std::set<std::string> Stored;
  for (const auto& [Slot, Bytes] : Records)
    Stored.emplace(reinterpret_cast<const char*>(Bytes.data() + 25), Size - 25);
  // This round's rows every round, everybody's in the last one.
  for (const auto& [R, I] : Reported) {
    if (R != Round && Round + 1 != Rounds) continue;
    const std::string Name = "round " + std::to_string(R) + " row " + std::to_string(I);
    const TRow Row = KillRow(*C, R, I);
    if (!Stored.count(std::string(reinterpret_cast<const char*>(Row.data() + 25), Size - 25))) {
      Problem(F.Missing, Name + " missing from the data file");
      continue;
    }
    TRow Found(Row.size());
    bool Hit = false;
    try {
      Hit = C->Find(false, Row.data(), 0, false, 0, Found.data()) &&
            std::memcmp(Found.data() + 25, Row.data() + 25, Size - 25) == 0;
    } catch (const std::exception& E) {
      if (Log) Log(Name + ": " + E.what());
    }
    if (!Hit) Problem(F.NotFoundByKey, Name + " not found by its key");
  }
  const size_t InUse = Records.size();
  const uint32_t Counted = C->Table->GetRecordCount();
  const int64_t Difference = int64_t(InUse) - int64_t(Counted);
  if (Difference != 0) {
    const std::string Text = "round " + std::to_string(Round) + ": " + std::to_string(InUse) +
                             " records in use, header counts " + std::to_string(Counted);
    if (Difference == 1 || Difference == -1) {
      ++F.CountOffByOne;
      if (Log) Log(Text);
    } else {
      Problem(F.Miscounted, Text);
    }
  }
}

// Log receives one line per round with a finding.
inline TAppendKillFigures RunAppendKillLoop(TDataSession& Session, const std::string& Path,
                                            int Rounds, uint32_t Seed,
                                            const std::function<void(const std::string&)>& Log) {
  TAppendKillFigures F;
  std::mt19937 Random(Seed);
  std::vector<std::pair<int, int>> Reported;  // (round, index)
  auto Problem = [&](int& Counter, const std::string& Text) {
    ++Counter;
    if (F.FirstProblem.empty()) F.FirstProblem = Text;
    if (Log) Log(Text);
  };
  for (int Round = 0; Round < Rounds; ++Round) {
    const int LifeMs = std::uniform_int_distribution<int>(3, 40)(Random);
    {
      // Forked while this process holds the table nowhere open.
      testing_sharing::TChild Writer([&](int, int Out) {
        TDataSession S(GetEngine());
        TDataDirectory Folder(&S, Path, "Kill");
        TDataCursor* C = OpenKillTable(Folder);
        C->Open();
        for (int I = 0; I < 30000; ++I) {
          TRow R = KillRow(*C, Round, I);
          C->AppendRecord(R.data());
          testing_sharing::TChild::WriteLine(Out, std::to_string(I));
        }
        pause();
        return 0;
      });
      // Most rounds kill after a first append returned, so that a slow start (a sanitizer
      // build, a busy machine) still leaves rows to look for.
      if (Round % 4 != 0)
        if (auto First = Writer.Receive(10000)) Reported.emplace_back(Round, std::stoi(*First));
      std::this_thread::sleep_for(std::chrono::milliseconds(LifeMs));
      Writer.Kill();
      while (auto Line = Writer.Receive(0)) Reported.emplace_back(Round, std::stoi(*Line));
    }
    ++F.Rounds;
    TDataDirectory Folder(&Session, Path, "Kill");
    TDataCursor* C = OpenKillTable(Folder);
    try {
      C->Open();
    } catch (const std::exception& E) {
      Problem(F.FailedOpens, "round " + std::to_string(Round) + ": open failed: " + E.what());
      TDataCursor::Destroy(C);
      continue;
    }
    try {
      CheckKillRound(*C, Round, Rounds, Reported, F, Problem, Log);
    } catch (const std::exception& E) {
      Problem(F.FailedOpens, "round " + std::to_string(Round) + ": reading failed: " + E.what());
    }
    TDataCursor::Destroy(C);
  }
  F.Reported = Reported.size();
  return F;
}

}  // namespace peldan::cursortest
