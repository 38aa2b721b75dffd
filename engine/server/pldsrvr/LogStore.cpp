/*
 * Keeps a log of fixed-size binary records in an append-only file and can echo each one as a line
 * of text. Until Commit succeeds, added records wait in FPending; Commit opens the file and writes
 * them in order, after which Add writes directly. Abandon instead saves just the records its
 * caller picks. Count and Read present file and waiting records as one sequence numbered from 1.
 * FLock guards this state, and OpenFile and Append rely on their caller holding it.
 */
#include "engine/server/pldsrvr/LogStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "engine/server/DataServer.h"

namespace peldan {

namespace {

// Record n starts at byte (n - 1) * RecordSize, so a change of this size makes existing log files
// unreadable.
constexpr std::size_t RecordSize = sizeof(TLogRecordBytes);

// A write may take only part of the data, so the loop goes on from where it stopped. On false,
// some bytes may already be in the file.
bool WriteFully(int Fd, const uint8_t* Data, std::size_t Size) {
  while (Size > 0) {
    const ssize_t N = ::write(Fd, Data, Size);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Data += N;
    Size -= static_cast<std::size_t>(N);
  }
  return true;
}

// Days since 1899-12-30 as "YYYY-MM-DD HH:MM:SS".
std::string TimeText(double Days) {
  // The test also keeps NaN and infinity away from llround; the upper bound is 9999-12-31.
  if (!std::isfinite(Days) || Days < 0 || Days > 2958465) return "?";
  const auto Seconds = static_cast<int64_t>(std::llround(Days * 86400.0));
  // 25569 is 1970-01-01 counted from 1899-12-30. Years are counted from March so that the leap day
  // falls at the end. For Days = 25569.5, Z is 719468, Era 4, Yoe 369, Doy 306 and Mp 10, which
  // gives 1970-01-01 12:00:00.
  int64_t Z = Seconds / 86400 - 25569 + 719468;  // days from 0000-03-01
  const int64_t Secs = Seconds % 86400;
  const int64_t Era = Z / 146097, Doe = Z - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  const int64_t D = Doy - (153 * Mp + 2) / 5 + 1, M = Mp < 10 ? Mp + 3 : Mp - 9;
  const int64_t Y = Yoe + Era * 400 + (M <= 2 ? 1 : 0);
  char Buffer[96];
  std::snprintf(Buffer, sizeof(Buffer), "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(Y), static_cast<long long>(M), static_cast<long long>(D),
                static_cast<long long>(Secs / 3600), static_cast<long long>(Secs / 60 % 60),
                static_cast<long long>(Secs % 60));
  return Buffer;
}

}  // namespace

// Nothing is opened here. Echo may be null, which turns the echo off, and it is never closed by
// this class.
TLogStore::TLogStore(std::string Path, std::FILE* Echo) : FPath(std::move(Path)), FEcho(Echo) {}

// Records still pending are dropped, as only Commit and Abandon write them out.
TLogStore::~TLogStore() {
  if (FFd >= 0) ::close(FFd);
}

std::string TLogStore::OpenFile() {
  if (FFd >= 0) return {};
  // Append mode puts each write at the end, while read access lets Read use the same descriptor.
  FFd = ::open(FPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (FFd < 0) return "cannot open the log file " + FPath + ": " + std::strerror(errno);
  struct stat Info {};
  if (::fstat(FFd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    ::close(FFd);
    // Back to -1, so that the store counts as unopened and a later call can try again.
    FFd = -1;
    return "the log file " + FPath + " is not a regular file";
  }
  // A record cut short by a crash is completed with zeros rather than cut off, so the file stays
  // append-only and later records keep their places.
  const auto Rest = static_cast<std::size_t>(Info.st_size) % RecordSize;
  if (Rest != 0) {
    const std::vector<uint8_t> Zeros(RecordSize - Rest, 0);
    if (!WriteFully(FFd, Zeros.data(), Zeros.size())) {
      ::close(FFd);
      FFd = -1;
      return "cannot write the log file " + FPath + ": " + std::strerror(errno);
    }
  }
  // Info holds the size from before the padding, hence the rounding up: with records of 100 bytes,
  // a file of 250 counts as 3.
  FFileCount =
      static_cast<uint32_t>((static_cast<std::size_t>(Info.st_size) + RecordSize - 1) / RecordSize);
  return {};
}

void TLogStore::Append(const TLogRecordBytes& Record) {
  if (FFd >= 0 && WriteFully(FFd, Record.data(), RecordSize)) {
    ++FFileCount;
    return;
  }
  // The failure is reported once per store, so a full disk does not flood the echo.
  if (!FWriteErrorShown && FEcho) {
    FWriteErrorShown = true;
    std::fprintf(FEcho, "pldsrvr: cannot write the log file %s: %s\n", FPath.c_str(),
                 std::strerror(errno));
  }
  // Keep the file in whole records after a short write.
  if (FFd >= 0) {
    struct stat Info {};
    if (::fstat(FFd, &Info) == 0) {
      const auto Rest = static_cast<std::size_t>(Info.st_size) % RecordSize;
      if (Rest != 0) {
        const std::vector<uint8_t> Zeros(RecordSize - Rest, 0);
        // The padded fragment takes up a record's place, so it is counted to keep numbers in step
        // with file offsets.
        if (WriteFully(FFd, Zeros.data(), Zeros.size())) ++FFileCount;
      }
    }
  }
}

void TLogStore::Add(const TLogRecordBytes& Record) {
  std::lock_guard Guard(FLock);
  // Waiting records are not echoed yet; Commit does that when it writes them.
  if (!FCommitted) {
    FPending.push_back(Record);
    return;
  }
  Append(Record);
  if (FEcho) {
    std::fprintf(FEcho, "%s\n", Line(Record).c_str());
    std::fflush(FEcho);
  }
}

uint32_t TLogStore::Count() {
  std::lock_guard Guard(FLock);
  if (FFd < 0 && !FCommitted) {
    // Before the file is opened, its records still count.
    struct stat Info {};
    // Rounds up as OpenFile does, so a cut-off last record counts the same before and after the
    // file is opened.
    const uint32_t OnDisk =
        ::stat(FPath.c_str(), &Info) == 0 && S_ISREG(Info.st_mode)
            ? static_cast<uint32_t>((static_cast<std::size_t>(Info.st_size) + RecordSize - 1) /
                                    RecordSize)
            : 0;
    return OnDisk + static_cast<uint32_t>(FPending.size());
  }
  return FFileCount + static_cast<uint32_t>(FPending.size());
}

bool TLogStore::Read(uint32_t Number, TLogRecordBytes& Record) {
  Record.fill(0);
  const uint32_t Total = Count();
  std::lock_guard Guard(FLock);
  if (Number < 1 || Number > Total) return false;
  // File records come first in the numbering. With 5 in the file and 2 pending, number 6 is
  // FPending[0].
  const uint32_t InFile = Total - static_cast<uint32_t>(FPending.size());
  if (Number > InFile) {
    Record = FPending[Number - InFile - 1];
    return true;
  }
  int Fd = FFd;
  const bool Own = Fd < 0;
  // Before the file is opened for writing, a read-only descriptor serves this one call, and a
  // missing file is not created.
  if (Own) Fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  const ssize_t N = ::pread(Fd, Record.data(), RecordSize,
                            static_cast<off_t>(Number - 1) * static_cast<off_t>(RecordSize));
  if (Own) ::close(Fd);
  // A last record that is still cut short is counted but cannot be read whole; the caller gets
  // zeros, not a fragment.
  if (N < 0 || static_cast<std::size_t>(N) != RecordSize) {
    Record.fill(0);
    return false;
  }
  return true;
}

std::string TLogStore::Commit() {
  std::lock_guard Guard(FLock);
  // If opening fails, the pending records and FCommitted stay as they were, so Commit can be
  // called again.
  if (std::string Error = OpenFile(); !Error.empty()) return Error;
  FCommitted = true;
  // The lock is held throughout, so a record added meanwhile by another thread lands after the
  // older ones.
  for (const TLogRecordBytes& R : FPending) {
    Append(R);
    if (FEcho) std::fprintf(FEcho, "%s\n", Line(R).c_str());
  }
  FPending.clear();
  if (FEcho) std::fflush(FEcho);
  return {};
}

// Keep runs with FLock held and must not call back into the store. FCommitted is left alone, so
// without a Commit later records wait in memory again.
void TLogStore::Abandon(const std::function<bool(const TLogRecordBytes&)>& Keep) {
  std::lock_guard Guard(FLock);
  std::vector<TLogRecordBytes> Kept;
  for (const TLogRecordBytes& R : FPending)
    if (Keep(R)) Kept.push_back(R);
  FPending.clear();
  // With nothing to keep, the log file is not even created.
  if (Kept.empty() || !OpenFile().empty()) return;
  for (const TLogRecordBytes& R : Kept) Append(R);
}

// Once Commit has succeeded this returns false, because nothing waits any more. Match also runs
// under FLock.
bool TLogStore::AnyPending(const std::function<bool(const TLogRecordBytes&)>& Match) {
  std::lock_guard Guard(FLock);
  for (const TLogRecordBytes& R : FPending)
    if (Match(R)) return true;
  return false;
}

std::string TLogStore::Line(const TLogRecordBytes& Bytes) {
  const TLogRecord R = LogRecordFromBytes(Bytes);
  static const char* const Types[] = {"information", "warning", "error"};
  // The bound keeps an unexpected type from the record out of the array index.
  const char* Type = R.EventType < 3 ? Types[R.EventType] : "unknown";
  std::string L = TimeText(R.LogTime) + " " + Type + " [" + std::to_string(R.Category) + "] " +
                  LogRecordText(R.Message);
  const std::string User = LogRecordText(R.UserName);
  const std::string Address = LogRecordText(R.ClientAddress);
  if (!User.empty()) L += " user=" + User;
  if (!Address.empty()) L += " address=" + Address;
  // One entry, one line, whatever the message holds.
  for (char& C : L)
    if (C == '\n' || C == '\r') C = ' ';
  return L;
}

// The hooks adapt the store to plain callbacks: Data must point to a TLogStore that is still
// alive.
void TLogStore::EventHook(void* Data, const TLogRecordBytes& Record) {
  static_cast<TLogStore*>(Data)->Add(Record);
}

void TLogStore::CountHook(void* Data, uint32_t& Count) {
  Count = static_cast<TLogStore*>(Data)->Count();
}

void TLogStore::RecordHook(void* Data, uint32_t Number, TLogRecordBytes& Record) {
  // The result of Read is dropped; on failure the caller sees a record of zeros.
  static_cast<TLogStore*>(Data)->Read(Number, Record);
}

}  // namespace peldan
