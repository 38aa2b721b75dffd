#pragma once
// Processes contending for one table through cursors, as program instances on a shared folder
// do: appends, edits that count up a field (and then idle a moment, as a user does), table locks
// with appends under them, transactions over the whole folder or the table that commit or roll
// back, and reads; then a census. The suite runs a few seconds; bench/CursorContention runs the
// long form.
//
// Each worker numbers its committed appends 1, 2, 3 ... in the key and counts the increments it
// committed, so the census knows exactly which records must be there and what their counters
// must add up to.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan::contention {

struct TContentionSettings {
  std::string Path;  // an existing folder, with a trailing "/"
  int Processes = 4;
  double Seconds = 3;
  uint32_t Seed = 1;
  // Record and table locks: the session's retries.
  uint8_t LockRetryCount = 20;
  uint16_t LockWaitTime = 5;
  // The longest pause after an edit, with the record unlocked.
  uint32_t IdleMs = 10;
};

struct TContentionResult {
  uint64_t Appended = 0;    // appends reported committed
  uint64_t Counted = 0;     // the table's record count
  uint64_t InUse = 0;       // slots holding a record
  uint64_t Found = 0;       // records found by every index, as committed
  uint64_t Increments = 0;  // edits reported committed
  uint64_t Summed = 0;      // the counters of every record added up
  uint64_t Edits = 0, TableLocks = 0, Transactions = 0, Rollbacks = 0, Reads = 0;
  uint64_t FailedOpens = 0;
  // Errors by engine code; 10258 and 10241 (a contended record or table lock after its
  // retries) and 8708 (the record changed between read and lock) are answers, not failures.
  std::map<uint16_t, uint64_t> Errors;
  double LongestOperationMs = 0;
  std::string Problem;  // empty when the census agrees

  static bool Expected(uint16_t Code) {
    return Code == PELDAN_RECLOCKFAILED || Code == PELDAN_LOCKED || Code == PELDAN_KEYORRECDELETED;
  }
  uint64_t UnexpectedErrors() const {
    uint64_t N = 0;
    for (const auto& [Code, Count] : Errors)
      if (!Expected(Code)) N += Count;
    return N;
  }
  bool Agrees() const {
    return Problem.empty() && Appended == Counted && Counted == InUse && Found == Appended &&
           Increments == Summed && FailedOpens == 0 && UnexpectedErrors() == 0;
  }
};

inline constexpr const char* TableName = "SinseiT32";

// The history table with a second index on the counted field, so that every edit moves a key.
inline TTableDefinition ContentionTable() {
  TTableDefinition T = cursortest::SinseiT32();
  T.SecondaryIndexCount = 1;
  T.Indexes[1] = cursortest::Key({5}, false, "ByCount");
  return T;
}

// Append Seq of worker Worker: its key (CODE, SEQ, SEQNO) says whose and which; KARIIRE counts
// the edits.
inline cursortest::TRow ContentionRow(TDataCursor& C, uint32_t Worker, uint32_t Seq) {
  cursortest::TRow R = cursortest::HistoryRow(C, int16_t(Seq / 30000), int16_t(Seq % 30000), 0);
  cursortest::Put<int16_t>(C, R, "CODE", int16_t(Worker));
  return R;
}

struct TWorkerTally {
  uint32_t Worker = 0, Committed = 0;
  uint64_t Increments = 0, Edits = 0, TableLocks = 0, Transactions = 0, Rollbacks = 0, Reads = 0,
           FailedOpens = 0;
  double LongestMs = 0;
  std::map<uint16_t, uint64_t> Errors;

  std::string Line() const {
    std::ostringstream O;
    O << Worker << ' ' << Committed << ' ' << Increments << ' ' << Edits << ' ' << TableLocks << ' '
      << Transactions << ' ' << Rollbacks << ' ' << Reads << ' ' << FailedOpens << ' ' << LongestMs;
    for (const auto& [Code, Count] : Errors) O << ' ' << Code << ':' << Count;
    return O.str();
  }
  static TWorkerTally Parse(const std::string& Text) {
    std::istringstream I(Text);
    TWorkerTally T;
    I >> T.Worker >> T.Committed >> T.Increments >> T.Edits >> T.TableLocks >> T.Transactions >>
        T.Rollbacks >> T.Reads >> T.FailedOpens >> T.LongestMs;
    std::string Pair;
    while (I >> Pair) {
      const size_t Colon = Pair.find(':');
      T.Errors[uint16_t(std::stoul(Pair.substr(0, Colon)))] += std::stoull(Pair.substr(Colon + 1));
    }
    return T;
  }
};

inline TWorkerTally RunContentionWorker(const TContentionSettings& S, uint32_t Worker,
                                        std::chrono::steady_clock::time_point Deadline) {
  using Clock = std::chrono::steady_clock;
  TWorkerTally Tally;
  Tally.Worker = Worker;
  TDataSession Session(GetEngine());
  Session.SetLockRetryCount(S.LockRetryCount);
  Session.SetLockWaitTime(S.LockWaitTime);
  std::unique_ptr<TDataDirectory> Folder;
  TDataCursor* C = nullptr;
  try {
    Folder = std::make_unique<TDataDirectory>(&Session, S.Path, "Contention");
    C = TDataCursor::Create(Folder.get());
    C->SetTableName(TableName);
    C->Open();
    C->SetIndexNumber(NaturalOrderIndex);
  } catch (const std::exception&) {
    ++Tally.FailedOpens;
    if (C) TDataCursor::Destroy(C);
    return Tally;
  }
  std::mt19937 Random(S.Seed * 7919 + Worker);
  const std::vector<std::string> Names{TableName};
  cursortest::TRow Buffer(C->RecordSize + 8u);
  std::vector<uint8_t> Bookmark(std::max<uint32_t>(C->GetBookmarkSize(), 4));
  bool Editing = false;

  // Stands on a random record; False when there is none there.
  auto StandOnAny = [&] {
    const uint32_t Count = C->Table->GetPhysicalRecordCount();
    if (Count == 0) return false;
    const uint32_t N = 1 + Random() % Count;
    std::fill(Bookmark.begin(), Bookmark.end(), 0);
    std::memcpy(Bookmark.data(), &N, 4);
    return C->SetToBookmark(Bookmark.data(), false, false);
  };
  // One edit counting the record up; True when written.
  auto Increment = [&] {
    if (!StandOnAny()) return false;
    if (C->GetCurrentRecord(Buffer.data(), true) != PELDAN_NONE) return false;
    Editing = true;
    const int32_t Count = cursortest::Get<int32_t>(*C, Buffer.data(), "KARIIRE");
    cursortest::Put<int32_t>(*C, Buffer, "KARIIRE", Count + 1);
    C->ModifyRecord(Buffer.data(), true, false);
    Editing = false;
    return true;
  };
  auto Append = [&](uint32_t Seq) {
    cursortest::TRow R = ContentionRow(*C, Worker, Seq);
    C->AppendRecord(R.data(), false);
  };

  while (Clock::now() < Deadline) {
    const uint32_t Op = Random() % 100;
    const auto Start = Clock::now();
    uint32_t IdleAfter = 0;
    try {
      if (Op < 30) {
        Append(Tally.Committed + 1);
        ++Tally.Committed;
      } else if (Op < 55) {
        if (Increment()) {
          ++Tally.Increments;
          ++Tally.Edits;
          IdleAfter = S.IdleMs ? Random() % (S.IdleMs + 1) : 0;
        }
      } else if (Op < 65) {
        C->LockTable();
        const uint32_t K = 1 + Random() % 2;
        for (uint32_t I = 1; I <= K; ++I) {
          Append(Tally.Committed + 1);
          ++Tally.Committed;
        }
        C->UnlockTable();
        ++Tally.TableLocks;
      } else if (Op < 80) {
        Folder->StartTransaction(Random() % 2 ? &Names : nullptr);
        const uint32_t K = 1 + Random() % 2;
        for (uint32_t I = 1; I <= K; ++I) Append(Tally.Committed + I);
        const bool Counted = Increment();
        if (Random() % 4 == 0) {
          Folder->Rollback();
          ++Tally.Rollbacks;
        } else {
          Folder->Commit(false, true);
          Tally.Committed += K;
          Tally.Increments += Counted ? 1 : 0;
          ++Tally.Transactions;
        }
      } else {
        if (StandOnAny() && C->GetCurrentRecord(Buffer.data(), false) == PELDAN_NONE) ++Tally.Reads;
      }
    } catch (const std::exception& E) {
      ++Tally.Errors[EngineErrorCodeOf(E)];
      // Back to a clean state for the next operation; its own failures are counted above.
      try {
        if (Editing) C->CancelRecord();
        Editing = false;
        if (Folder->InTransaction()) Folder->Rollback();
        if (C->HoldsTableLock()) C->UnlockTable();
      } catch (const std::exception& Cleanup) {
        ++Tally.Errors[EngineErrorCodeOf(Cleanup)];
      }
    }
    Tally.LongestMs = std::max(
        Tally.LongestMs, std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
    if (IdleAfter) std::this_thread::sleep_for(std::chrono::milliseconds(IdleAfter));
  }
  TDataCursor::Destroy(C);
  return Tally;
}

// Creates the table in S.Path, runs the workers in forked processes and counts what is there.
inline TContentionResult RunContention(const TContentionSettings& S) {
  TContentionResult Result;
  {
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, S.Path, "Contention");
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName(TableName);
    C->Exclusive = true;
    TTableDefinition Definition = ContentionTable();
    C->CreateTable(Definition);
    TDataCursor::Destroy(C);
  }
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(S.Seconds * 1000));
  std::vector<std::pair<pid_t, int>> Children;
  for (int P = 0; P < S.Processes; ++P) {
    int Pipe[2];
    if (pipe(Pipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t Pid = fork();
    if (Pid < 0) throw std::runtime_error("fork failed");
    if (Pid == 0) {
      close(Pipe[0]);
      std::string Out;
      try {
        Out = RunContentionWorker(S, uint32_t(P + 1), Deadline).Line() + "\n";
      } catch (...) {
        _exit(2);
      }
      if (write(Pipe[1], Out.data(), Out.size()) < 0) _exit(3);
      _exit(0);
    }
    close(Pipe[1]);
    Children.emplace_back(Pid, Pipe[0]);
  }
  std::map<uint32_t, uint32_t> Committed;
  for (auto& [Pid, Fd] : Children) {
    std::string Text;
    char Chunk[4096];
    for (ssize_t N; (N = read(Fd, Chunk, sizeof Chunk)) > 0;) Text.append(Chunk, size_t(N));
    close(Fd);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
      Result.Problem += "a worker process ended abnormally; ";
    std::istringstream Lines(Text);
    for (std::string Line; std::getline(Lines, Line);) {
      if (Line.empty()) continue;
      const TWorkerTally T = TWorkerTally::Parse(Line);
      Committed[T.Worker] = T.Committed;
      Result.Appended += T.Committed;
      Result.Increments += T.Increments;
      Result.Edits += T.Edits;
      Result.TableLocks += T.TableLocks;
      Result.Transactions += T.Transactions;
      Result.Rollbacks += T.Rollbacks;
      Result.Reads += T.Reads;
      Result.FailedOpens += T.FailedOpens;
      Result.LongestOperationMs = std::max(Result.LongestOperationMs, T.LongestMs);
      for (const auto& [Code, Count] : T.Errors) Result.Errors[Code] += Count;
    }
  }

  // The census: every committed append once and nothing else, each found by every index, and
  // the counters adding up to the committed edits.
  TDataSession Session(GetEngine());
  TDataDirectory Folder(&Session, S.Path, "Contention");
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName(TableName);
  C->Open();
  C->LockTable();
  Result.Counted = C->Table->GetRecordCount();
  const auto Records = cursortest::RecordsInUse(*C);
  Result.InUse = Records.size();
  std::map<uint32_t, std::vector<uint32_t>> Seen;
  std::vector<uint8_t> Key(RangeKeySize);
  for (const auto& [Slot, Bytes] : Records) {
    const auto Worker = uint32_t(cursortest::Get<int16_t>(*C, Bytes.data(), "CODE"));
    const uint32_t Seq = uint32_t(cursortest::Get<int16_t>(*C, Bytes.data(), "SEQ")) * 30000 +
                         uint32_t(cursortest::Get<int16_t>(*C, Bytes.data(), "SEQNO"));
    Seen[Worker].push_back(Seq);
    Result.Summed += uint64_t(cursortest::Get<int32_t>(*C, Bytes.data(), "KARIIRE"));
    bool Indexed = true;
    for (int I = 0; I <= C->Table->GetIndexCount(); ++I) {
      C->SetIndexNumber(uint8_t(I));
      C->BuildKey(Bytes.data(), Key.data());
      Indexed = Indexed && C->FindRecordKeyInIndex(Key.data(), Slot);
    }
    if (Indexed)
      ++Result.Found;
    else
      Result.Problem += "slot " + std::to_string(Slot) + " missing from an index; ";
  }
  // Each index holds as many keys as there are records, in order.
  for (int I = 0; I <= C->Table->GetIndexCount(); ++I) {
    C->SetIndexNumber(uint8_t(I));
    const uint32_t Root = C->GetRootPage();
    if (Records.empty() ? Root != 0 : !C->VerifyIndexPage(Root, nullptr, uint32_t(Records.size())))
      Result.Problem += "index " + std::to_string(I) + " does not hold one key per record; ";
  }
  C->UnlockTable();
  TDataCursor::Destroy(C);
  for (auto& [Worker, Seqs] : Seen) {
    std::sort(Seqs.begin(), Seqs.end());
    const uint32_t Expected = Committed.count(Worker) ? Committed[Worker] : 0;
    bool Exact = Seqs.size() == Expected;
    for (uint32_t I = 0; Exact && I < Seqs.size(); ++I) Exact = Seqs[I] == I + 1;
    if (!Exact)
      Result.Problem += "worker " + std::to_string(Worker) + ": " + std::to_string(Seqs.size()) +
                        " records, " + std::to_string(Expected) + " committed; ";
  }
  for (const auto& [Worker, Count] : Committed)
    if (Count > 0 && !Seen.count(Worker))
      Result.Problem += "worker " + std::to_string(Worker) + ": no records; ";
  return Result;
}

inline std::string Summary(const TContentionResult& R) {
  std::ostringstream O;
  O << "appended " << R.Appended << ", counted " << R.Counted << ", in use " << R.InUse
    << ", found " << R.Found << "; increments " << R.Increments << ", summed " << R.Summed
    << "; edits " << R.Edits << ", table locks " << R.TableLocks << ", transactions "
    << R.Transactions << " (+" << R.Rollbacks << " rolled back), reads " << R.Reads
    << "; longest operation " << R.LongestOperationMs << " ms; errors";
  for (const auto& [Code, Count] : R.Errors) O << ' ' << Code << 'x' << Count;
  if (R.Errors.empty()) O << " none";
  if (R.FailedOpens) O << "; failed opens " << R.FailedOpens;
  if (!R.Problem.empty()) O << "; PROBLEM: " << R.Problem;
  return O.str();
}

}  // namespace peldan::contention
