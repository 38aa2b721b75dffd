/*
 * Routes file-layer calls through one atomic pointer, which starts at the table of real calls and
 * never holds null. Readers load it on each use, so a swap takes effect at their next call.
 */
#include "engine/support/SystemCalls.h"

#include <unistd.h>

#include <atomic>

namespace peldan {

namespace {

// A wrapper with three fixed parameters, because ::open is variadic and its address would not fit
// the table's Open pointer.
int RealOpen(const char* Path, int Flags, mode_t Mode) {
  return ::open(Path, Flags, Mode);
}

int RealSync(int Fd, bool DataOnly) {
  return DataOnly ? ::fdatasync(Fd) : ::fsync(Fd);
}

int RealLockCall(int Fd, int Command, struct flock* Lock) {
  return ::fcntl(Fd, Command, Lock);
}

const TSystemCalls Real{RealOpen, ::pread, ::pwrite, RealSync, ::ftruncate, ::fstat, RealLockCall};

std::atomic<const TSystemCalls*> Current{&Real};

}  // namespace

const TSystemCalls& RealSystemCalls() {
  return Real;
}

const TSystemCalls& SystemCalls() {
  // Acquire pairs with the exchange in SetSystemCalls, so a thread that sees a new table also sees
  // the entries written before it was installed.
  return *Current.load(std::memory_order_acquire);
}

const TSystemCalls* SetSystemCalls(const TSystemCalls* Calls) {
  return Current.exchange(Calls ? Calls : &Real);
}

}  // namespace peldan
