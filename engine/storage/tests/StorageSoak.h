/*
 * RunSoak creates the table, forks the processes and runs one RunWorker on each of their threads
 * until a common deadline. Forked processes share no memory, so each child sends its tallies back
 * as text lines through a pipe. The parent adds them up, opens the table afresh and compares the
 * Ids it finds with what each worker reported as committed. The verdict lies in the result's
 * Problem, TornReads, FailedOpens and UnexpectedErrors.
 */
#pragma once
// A soak of the open table's locks: processes x threads on one folder mixing appends, locked
// modifies, table locks, transactions and reads for a while, then a census of the table. Used
// in a short form by the storage tests and in a long one by bench/StorageSoak.
//
// Records hold (Id, A, B) with B = ~A always: a read that finds otherwise saw a torn write.
// Each worker numbers its committed appends 1, 2, 3 ... in Id, so the census knows exactly
// which records must be there.
#include <poll.h>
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

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"

namespace peldan::soak {

struct TSoakSettings {
  std::string Path;  // an existing folder, with a trailing "/"
  int Processes = 4;
  int Threads = 2;
  double Seconds = 3;
  uint32_t Seed = 1;
  // Record and table locks: the session's retries.
  uint8_t LockRetryCount = 40;
  uint16_t LockWaitTime = 5;
};

struct TSoakResult {
  uint64_t Appended = 0;  // appends reported committed
  uint64_t Counted = 0;   // the table's record count
  // The census walks these slots; Counted is only reported beside them and not compared.
  uint64_t Physical = 0;  // slots in the data file
  // Grows by a worker's whole sequence or not at all: one missing or doubled record leaves out all
  // records of that worker.
  uint64_t Found = 0;     // records the census found as expected
  // Adds the torn reads the workers met during the run to those met by the census.
  uint64_t TornReads = 0;
  uint64_t FailedOpens = 0;
  uint64_t Modifies = 0, TableLocks = 0, Transactions = 0, Rollbacks = 0, Reads = 0;
  // Errors by engine code; 10258 and 10241 are the expected answers of contended record and
  // table locks after the configured retries; anything else is a failure.
  std::map<uint16_t, uint64_t> Errors;
  double LongestOperationMs = 0;
  std::string Problem;  // empty when the census agrees

  // Adds occurrences, not kinds: ten of PELDAN_LOCKED and two of some other code give 2.
  uint64_t UnexpectedErrors() const {
    uint64_t N = 0;
    for (const auto& [Code, Count] : Errors)
      if (Code != PELDAN_RECLOCKFAILED && Code != PELDAN_LOCKED) N += Count;
    return N;
  }
};

// An Id holds the worker number from bit 20 up and the worker's sequence number below: the fifth
// append of worker 3 is 3 * 1048576 + 5 = 3145733. This holds up to 1048575 appends a worker and
// 4095 workers; beyond that the two parts run into each other.
inline constexpr uint32_t WorkerShift = 20;

inline TFieldDefinition SoakField(const char* Name, uint16_t No, uint16_t Offset) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = 6;  // Integer
  // The size is worked out from the definition, so DataType has to be set before this.
  D.PhysicalSize = uint16_t(FieldPhysicalSize(D));
  D.FieldNo = No;
  D.Offset = Offset;
  return D;
}

// Each field takes 5 bytes, a leading byte and a 4-byte value, so the three start at 0, 5 and 10
// past the record header. ReadSoak and WriteSoak have these offsets written in; a change of layout
// must be made in all three.
inline TTableCreation SoakTable() {
  TTableCreation C;
  const uint16_t Start = uint16_t(RecordHeaderSize);
  C.Fields = {SoakField("Id", 1, Start), SoakField("A", 2, uint16_t(Start + 5)),
              SoakField("B", 3, uint16_t(Start + 10))};
  C.Settings.IndexPageSize = 1024;
  return C;
}

struct TSoakRecord {
  int32_t Id = 0, A = 0, B = 0;
};

// N counts from 1. The values are copied out before the buffer is released, and with memcpy
// because they need not be aligned. Workers call this with a read or write lock held, as otherwise
// a writer could change A and B between the copies.
inline TSoakRecord ReadSoak(TDataTable& T, uint32_t N) {
  TRecord* R = T.GetRecordBuffer(nullptr, N);
  if (!R) throw std::runtime_error("no record buffer");
  TSoakRecord S;
  const uint8_t* D = R->Data() + RecordHeaderSize;
  std::memcpy(&S.Id, D + 1, 4);
  std::memcpy(&S.A, D + 6, 4);
  std::memcpy(&S.B, D + 11, 4);
  T.ReleaseRecordBuffer(R);
  return S;
}

inline void WriteSoak(TRecord* R, const TSoakRecord& S) {
  uint8_t* D = R->Data() + RecordHeaderSize;
  D[0] = D[5] = D[10] = 1;
  std::memcpy(D + 1, &S.Id, 4);
  std::memcpy(D + 6, &S.A, 4);
  std::memcpy(D + 11, &S.B, 4);
  R->MarkDirty();
}

// The caller must hold the table's write lock: the slot number comes from the current count, which
// is raised only at the end, so two appenders at once could choose the same slot.
inline void AppendSoak(TDataTable& T, int32_t Id) {
  TRecord* R = T.GetRecordBuffer(nullptr, T.GetPhysicalRecordCount() + 1);
  if (!R) throw std::runtime_error("no record buffer");
  R->SetStatus(0);
  R->SetRecordID(T.NextRecordID());
  // ~0 is -1, so B = ~A is true of the record from its first write.
  WriteSoak(R, {Id, 0, ~0});
  T.IncRecordCount();
  T.ReleaseRecordBuffer(R);
}

// One worker's tally, as one text line.
struct TWorkerTally {
  uint32_t Worker = 0, Committed = 0;
  uint64_t Modifies = 0, TableLocks = 0, Transactions = 0, Rollbacks = 0, Reads = 0, Torn = 0,
           FailedOpens = 0;
  double LongestMs = 0;
  std::map<uint16_t, uint64_t> Errors;

  // The ten numbers stand in a fixed order that Parse relies on, followed by any number of
  // code:count pairs such as 10258:4. A new field must go in at the same place in both.
  std::string Line() const {
    std::ostringstream O;
    O << Worker << ' ' << Committed << ' ' << Modifies << ' ' << TableLocks << ' ' << Transactions
      << ' ' << Rollbacks << ' ' << Reads << ' ' << Torn << ' ' << FailedOpens << ' ' << LongestMs;
    for (const auto& [Code, Count] : Errors) O << ' ' << Code << ':' << Count;
    return O.str();
  }
  static TWorkerTally Parse(const std::string& Text) {
    std::istringstream I(Text);
    TWorkerTally T;
    I >> T.Worker >> T.Committed >> T.Modifies >> T.TableLocks >> T.Transactions >> T.Rollbacks >>
        T.Reads >> T.Torn >> T.FailedOpens >> T.LongestMs;
    std::string Pair;
    // Reads pairs until the text ends; a worker without errors has none, and its map stays empty.
    while (I >> Pair) {
      const size_t Colon = Pair.find(':');
      T.Errors[uint16_t(std::stoul(Pair.substr(0, Colon)))] += std::stoull(Pair.substr(Colon + 1));
    }
    return T;
  }
};

inline TWorkerTally RunWorker(const TSoakSettings& S, uint32_t Worker,
                              std::chrono::steady_clock::time_point Deadline) {
  using Clock = std::chrono::steady_clock;
  TWorkerTally Tally;
  Tally.Worker = Worker;
  // Declared before Folder, which keeps a pointer to it, so that the folder is destroyed first.
  // Each worker has a session, folder and table of its own, and threads of one process compete
  // much as separate processes do.
  TDataSession Session(GetEngine());
  Session.SetLockRetryCount(S.LockRetryCount);
  Session.SetLockWaitTime(S.LockWaitTime);
  std::unique_ptr<TDataDirectory> Folder;
  TDataTable* T = nullptr;
  try {
    Folder = std::make_unique<TDataDirectory>(&Session, S.Path, "Soak");
    T = Folder->OpenTable("Soak", "", false, false, false, false, false, true);
  } catch (const std::exception&) {
    ++Tally.FailedOpens;
    return Tally;
  }
  // Gives each worker a different start: seed 1 and worker 3 make 7922.
  std::mt19937 Random(S.Seed * 7919 + Worker);
  const std::vector<std::string> Names{"Soak"};
  auto Id = [&](uint32_t Seq) { return int32_t((Worker << WorkerShift) | Seq); };
  // Committed rises only after the flush and the release have returned. An append that throws
  // before that leaves its number to be used again.
  auto Append = [&] {
    T->AcquireWriteLock();
    AppendSoak(*T, Id(Tally.Committed + 1));
    T->FlushBuffers(false, false, false, false, false);
    T->ReleaseWriteLock();
    ++Tally.Committed;
  };
  while (Clock::now() < Deadline) {
    // Out of 100 draws about 40 append, 20 modify, 10 append under a table lock, 10 run a
    // transaction and 20 read.
    const uint32_t Op = Random() % 100;
    const auto Start = Clock::now();
    // Names the record to unlock in the cleanup. It is set only once LockRecord has succeeded, so
    // 0 means there is none.
    uint32_t Locked = 0;
    try {
      if (Op < 40) {
        Append();
      } else if (Op < 60) {
        T->AcquireReadLock();
        const uint32_t Count = T->GetPhysicalRecordCount();
        T->ReleaseReadLock();
        // An empty table has nothing to modify, and the modulo below would divide by zero.
        if (Count > 0) {
          const uint32_t N = 1 + Random() % Count;
          T->LockRecord(N);
          Locked = N;
          T->AcquireWriteLock();
          // Read only now, under the record and write locks, so the new A builds on the latest
          // one. An A of 4 becomes 5, and B becomes -6.
          TSoakRecord R = ReadSoak(*T, N);
          R.A += 1;
          R.B = ~R.A;
          TRecord* B = T->GetRecordBuffer(nullptr, N);
          if (!B) throw std::runtime_error("no record buffer");
          WriteSoak(B, R);
          T->ReleaseRecordBuffer(B);
          T->FlushBuffers(false, false, false, false, false);
          T->ReleaseWriteLock();
          T->ReleaseReadLock();
          T->UnlockRecord(N);
          Locked = 0;
          ++Tally.Modifies;
        }
      } else if (Op < 70) {
        T->LockTable();
        Append();
        T->UnlockTable();
        ++Tally.TableLocks;
      } else if (Op < 80) {
        Folder->StartTransaction(&Names);
        const uint32_t K = 1 + Random() % 3;
        for (uint32_t I = 1; I <= K; ++I) {
          T->AcquireWriteLock();
          // Numbers ahead without raising Committed. With Committed at 7 and K at 3 the records
          // get 8, 9 and 10; a commit then moves Committed to 10, while a rollback leaves it at 7
          // and the next append takes 8 again.
          AppendSoak(*T, Id(Tally.Committed + I));
          T->ReleaseWriteLock();
        }
        if (Random() % 4 == 0) {
          Folder->Rollback();
          ++Tally.Rollbacks;
        } else {
          Folder->Commit(false, true);
          Tally.Committed += K;
          ++Tally.Transactions;
        }
      } else {
        T->AcquireReadLock();
        const uint32_t Count = T->GetPhysicalRecordCount();
        if (Count > 0) {
          const TSoakRecord R = ReadSoak(*T, 1 + Random() % Count);
          // Worker numbers start at 1, so no written record has Id 0; finding one means the slot
          // was counted before its content could be seen.
          if (R.B != ~R.A || R.Id == 0) ++Tally.Torn;
        }
        T->ReleaseReadLock();
        ++Tally.Reads;
      }
    } catch (const std::exception& E) {
      ++Tally.Errors[EngineErrorCodeOf(E)];
      // Back to a clean state for the next operation; its own failures are counted above.
      try {
        // The rollback comes first, then the locks go. A step that throws here ends the cleanup,
        // and its code is counted too.
        if (Folder->InTransaction()) Folder->Rollback();
        T->ReleaseWriteLock();
        T->ReleaseReadLock();
        if (T->TableLocked()) T->UnlockTable();
        if (Locked) T->UnlockRecord(Locked);
      } catch (const std::exception& Cleanup) {
        ++Tally.Errors[EngineErrorCodeOf(Cleanup)];
      }
    }
    // Covers waiting for locks and, after an error, the cleanup as well.
    Tally.LongestMs = std::max(
        Tally.LongestMs, std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
  }
  Folder->CloseTable(T, true, false, false, false);
  return Tally;
}

// Creates the table in S.Path, runs the workers in forked processes and counts what is there.
inline TSoakResult RunSoak(const TSoakSettings& S) {
  TSoakResult Result;
  {
    // The inner scope closes the table and ends the session before the first fork, so the children
    // do not inherit them.
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, S.Path, "Soak");
    TDataTable* T = Folder.CreateTable("Soak", false, SoakTable());
    Folder.CloseTable(T, true, false, false, false);
  }
  // Fixed once before forking, and steady_clock reads the same in all processes of one machine, so
  // the workers stop together. Time spent opening the table counts against it.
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
      // Sized in advance: each thread writes only its own element, and the vector never moves
      // while they run.
      std::vector<TWorkerTally> Tallies(size_t(S.Threads));
      std::vector<std::thread> Threads;
      for (int I = 0; I < S.Threads; ++I)
        Threads.emplace_back([&, I] {
          // Numbers are unique over all processes: with 2 threads, process 0 has workers 1 and 2,
          // and process 1 has 3 and 4.
          Tallies[size_t(I)] = RunWorker(S, uint32_t(P * S.Threads + I + 1), Deadline);
        });
      for (auto& Th : Threads) Th.join();
      std::string Out;
      for (const auto& T : Tallies) Out += T.Line() + "\n";
      if (write(Pipe[1], Out.data(), Out.size()) < 0) _exit(3);
      _exit(0);
    }
    // As long as the parent kept its own write end open, the read loop below would never see the
    // end of the pipe.
    close(Pipe[1]);
    Children.emplace_back(Pid, Pipe[0]);
  }
  std::vector<TWorkerTally> Tallies;
  for (auto& [Pid, Fd] : Children) {
    std::string Text;
    char Buffer[4096];
    // Reads to the end before waiting for the child, because a child blocked on a full pipe could
    // not exit.
    for (ssize_t N; (N = read(Fd, Buffer, sizeof Buffer)) > 0;) Text.append(Buffer, size_t(N));
    close(Fd);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
      Result.Problem += "a worker process ended abnormally; ";
    std::istringstream Lines(Text);
    for (std::string Line; std::getline(Lines, Line);)
      if (!Line.empty()) Tallies.push_back(TWorkerTally::Parse(Line));
  }
  std::map<uint32_t, uint32_t> Committed;
  for (const auto& T : Tallies) {
    Committed[T.Worker] = T.Committed;
    Result.Appended += T.Committed;
    Result.Modifies += T.Modifies;
    Result.TableLocks += T.TableLocks;
    Result.Transactions += T.Transactions;
    Result.Rollbacks += T.Rollbacks;
    Result.Reads += T.Reads;
    Result.TornReads += T.Torn;
    Result.FailedOpens += T.FailedOpens;
    Result.LongestOperationMs = std::max(Result.LongestOperationMs, T.LongestMs);
    for (const auto& [Code, Count] : T.Errors) Result.Errors[Code] += Count;
  }

  // The census: every committed append once, nothing else, no torn record.
  TDataSession Session(GetEngine());
  TDataDirectory Folder(&Session, S.Path, "Soak");
  TDataTable* T = Folder.OpenTable("Soak", "", false, false, false, false, false, true);
  Result.Counted = T->GetRecordCount();
  Result.Physical = T->GetPhysicalRecordCount();
  std::map<uint32_t, std::vector<uint32_t>> Seen;
  for (uint32_t N = 1; N <= Result.Physical; ++N) {
    const TSoakRecord R = ReadSoak(*T, N);
    if (R.B != ~R.A) ++Result.TornReads;
    // Takes the Id apart again: 3145733 gives worker 3 and sequence number 5.
    Seen[uint32_t(R.Id) >> WorkerShift].push_back(uint32_t(R.Id) & ((1u << WorkerShift) - 1));
  }
  Folder.CloseTable(T, true, false, false, false);
  for (auto& [Worker, Seqs] : Seen) {
    std::sort(Seqs.begin(), Seqs.end());
    // Records of a worker that sent no tally are compared with 0, and so are reported.
    const uint32_t Expected = Committed.count(Worker) ? Committed[Worker] : 0;
    bool Exact = Seqs.size() == Expected;
    // After sorting, the numbers must be exactly 1, 2, 3 and on. This finds gaps and duplicates
    // that the size alone would miss: 1, 2, 2, 4 has the right length but fails at the third
    // place.
    for (uint32_t I = 0; Exact && I < Seqs.size(); ++I) Exact = Seqs[I] == I + 1;
    if (Exact)
      Result.Found += Seqs.size();
    else
      Result.Problem += "worker " + std::to_string(Worker) + ": " + std::to_string(Seqs.size()) +
                        " records, " + std::to_string(Expected) + " committed; ";
  }
  // A worker whose records are all gone has no entry in Seen, so the loop above passes it by.
  for (const auto& [Worker, Count] : Committed)
    if (Count > 0 && !Seen.count(Worker))
      Result.Problem += "worker " + std::to_string(Worker) + ": no records; ";
  return Result;
}

inline std::string Summary(const TSoakResult& R) {
  std::ostringstream O;
  O << "appended " << R.Appended << ", counted " << R.Counted << ", slots " << R.Physical
    << ", found " << R.Found << ", torn reads " << R.TornReads << ", failed opens " << R.FailedOpens
    << "; modifies " << R.Modifies << ", table locks " << R.TableLocks << ", transactions "
    << R.Transactions << " (+" << R.Rollbacks << " rolled back), reads " << R.Reads
    << "; longest operation " << R.LongestOperationMs << " ms; errors";
  // Written as code, x and count, for example 10258x4.
  for (const auto& [Code, Count] : R.Errors) O << ' ' << Code << 'x' << Count;
  if (R.Errors.empty()) O << " none";
  if (!R.Problem.empty()) O << "; PROBLEM: " << R.Problem;
  return O.str();
}

}  // namespace peldan::soak
