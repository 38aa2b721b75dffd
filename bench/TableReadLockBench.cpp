// The open table's shared read lock (lock, change check, unlock) when nothing changed, against
// the floor of one plain OFD lock and unlock of a byte of the same lock file, and against the
// same cycle after another writer changed the table.
//
// Usage: bench_TableReadLockBench [iterations]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"

namespace {

using namespace peldan;
using Clock = std::chrono::steady_clock;

double NanosPer(Clock::time_point Start, int Count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / Count;
}

TTableCreation OneIntegerTable() {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set("N");
  D.DataType = 6;
  D.PhysicalSize = uint16_t(FieldPhysicalSize(D));
  D.FieldNo = 1;
  D.Offset = uint16_t(RecordHeaderSize);
  TTableCreation C;
  C.Fields = {D};
  C.Settings.IndexPageSize = 1024;
  return C;
}

}  // namespace

int main(int argc, char** argv) {
  const int Count = argc > 1 ? std::atoi(argv[1]) : 200000;
  GetEngine().Activate("peldan.lck");
  const std::string Dir =
      (std::filesystem::temp_directory_path() / ("readlock-" + std::to_string(getpid()))).string() +
      "/";
  std::filesystem::create_directories(Dir);
  {
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Dir, "Bench");
    TDataTable* T = Folder.CreateTable("Cases", false, OneIntegerTable());
    Folder.CloseTable(T, true, false, false, false);
    T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TDataDirectory Other(&Session, Dir, "Bench");
    TDataTable* W = Other.OpenTable("Cases", "", false, false, false, false, false, true);

    // Floor: one OFD lock and unlock of a byte far beyond the end of the lock file.
    const int Fd = open((Dir + "peldan.lck").c_str(), O_RDWR | O_CLOEXEC);
    struct flock L {};
    L.l_whence = SEEK_SET;
    L.l_start = off_t(TDataDirectoryLocks::TableRegion(2000));
    L.l_len = 1;
    Clock::time_point Start = Clock::now();
    for (int I = 0; I < Count; ++I) {
      L.l_type = F_RDLCK;
      fcntl(Fd, F_OFD_SETLK, &L);
      L.l_type = F_UNLCK;
      fcntl(Fd, F_OFD_SETLK, &L);
    }
    const double Floor = NanosPer(Start, Count);
    close(Fd);

    Start = Clock::now();
    for (int I = 0; I < Count; ++I) {
      T->AcquireReadLock();
      T->ReleaseReadLock();
    }
    const double Unchanged = NanosPer(Start, Count);

    const int Changes = Count / 20;
    double Changed = 0;
    for (int I = 0; I < Changes; ++I) {
      W->AcquireWriteLock();
      W->MarkFilesChanged(true, false, false);
      W->FlushBuffers(false, false, false, false, false);
      W->ReleaseWriteLock();
      Start = Clock::now();
      T->AcquireReadLock();
      T->ReleaseReadLock();
      Changed += NanosPer(Start, 1);
    }
    Changed /= Changes;
    std::printf("read lock, nothing changed: %8.0f ns  (%.2fx the plain lock+unlock floor)\n",
                Unchanged, Unchanged / Floor);
    std::printf("read lock after a change:  %8.0f ns\n", Changed);
    std::printf("plain OFD lock+unlock:     %8.0f ns\n", Floor);
    Other.CloseTable(W, true, false, false, false);
    Folder.CloseTable(T, true, false, false, false);
  }
  std::filesystem::remove_all(Dir);
  return 0;
}
