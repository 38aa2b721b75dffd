#pragma once

// The system calls the file layer (Files.cpp) makes on the files it opened, reached through one
// table that defaults to the real calls. A test installs its own to fail one chosen call as a bad
// sector (EIO) or a share that went away (ENOTCONN, ESTALE) fails it, below every engine class,
// so that their own handling of the failure runs as in the field.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace peldan {

struct TSystemCalls {
  int (*Open)(const char* Path, int Flags, mode_t Mode);
  ssize_t (*Pread)(int Fd, void* Buffer, size_t Count, off_t Offset);
  ssize_t (*Pwrite)(int Fd, const void* Buffer, size_t Count, off_t Offset);
  // Full syncs and data syncs alike (DataOnly: fdatasync).
  int (*Sync)(int Fd, bool DataOnly);
  int (*Ftruncate)(int Fd, off_t Length);
  int (*Fstat)(int Fd, struct stat* Status);
  // Byte-range lock calls: F_OFD_SETLK (a lock or an unlock) and F_OFD_GETLK.
  int (*LockCall)(int Fd, int Command, struct flock* Lock);
};

// The real calls.
const TSystemCalls& RealSystemCalls();
// The table in use, never null.
const TSystemCalls& SystemCalls();
// Installs Calls (null: the real ones; the table must outlive its use) and returns the one it
// replaces.
const TSystemCalls* SetSystemCalls(const TSystemCalls* Calls);

}  // namespace peldan
