/*
 * Keeps each thread's last operating-system failure and translates it between three numberings:
 * errno, Windows codes and the engine's own codes. A failing call's errno goes through
 * SetLastOSErrorFromErrno, which stores both the mapped Windows code and the raw errno; a code
 * chosen without an errno goes through SetLastOSError. The getters, OSErrorReason and the
 * parameterless OSErrorToEngineError then serve the message and the engine error. Nothing here
 * clears the pair after a success, so it means something only right after a failure.
 */
#include "engine/support/OSError.h"

#include <cerrno>
#include <cstring>

namespace peldan {

namespace {
// Windows keeps the last error per thread; so do we.
thread_local std::uint32_t lastOSError = kOSErrorNone;
// Always written together with lastOSError, so the two describe the same failure.
thread_local int lastErrno = 0;
}  // namespace

std::uint32_t GetLastOSError() {
  return lastOSError;
}

void SetLastOSError(std::uint32_t code) {
  lastOSError = code;
  // An errno left from an earlier failure would otherwise win over this code in OSErrorReason.
  lastErrno = 0;
}

int GetLastOSErrno() {
  return lastErrno;
}

std::string OSErrorReason(int err, std::uint32_t osError) {
  if (err != 0) {
    // The result becomes a std::string before Buffer goes out of scope, so the local array is
    // enough.
    char Buffer[256];
    // The GNU form: the text may be a static string instead of the buffer.
    return strerror_r(err, Buffer, sizeof Buffer);
  }
  switch (osError) {
    case kOSErrorInvalidHandle:
      return "the file's handle is no longer open";
    case kOSErrorLockViolation:
      return "the region is locked by another holder";
    case kOSErrorNotLocked:
      return "the region is not locked by this handle";
    default:
      return "operating system error " + std::to_string(osError);
  }
}

bool DeadHandleErrno(int err) {
  return err == EBADF || err == EIO || ShareGoneErrno(err);
}

bool ShareGoneErrno(int err) {
  switch (err) {
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case ENXIO:
    case ECONNABORTED:
    case ECONNRESET:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

std::uint32_t OSErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kOSErrorNone;
    case ENOENT:
      return kOSErrorFileNotFound;
    case ENOTDIR:
      return kOSErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kOSErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
      return kOSErrorAccessDenied;
    case EBADF:
      return kOSErrorInvalidHandle;
    case ENOMEM:
      return kOSErrorNotEnoughMemory;
    case ENODEV:
    case ENXIO:
      return kOSErrorInvalidDrive;
    case EXDEV:
      return kOSErrorNotSameDevice;
    case EROFS:
      return kOSErrorWriteProtect;
    case EAGAIN:
    case EDEADLK:
      return kOSErrorLockViolation;
    case ENOTSUP:
    case ENOSYS:
      return kOSErrorNotSupported;
    case EINVAL:
    case EOVERFLOW:
      return kOSErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kOSErrorDiskFull;
    case ENOTEMPTY:
      return kOSErrorDirectoryNotEmpty;
    case ENOLCK:
      return kOSErrorNotLocked;
    case EEXIST:
      return kOSErrorAlreadyExists;
    case ENAMETOOLONG:
      return kOSErrorFileNameTooLong;
    case EIO:
      return kOSErrorIoDevice;
    default:
      // The flag keeps the numberings apart: EPIPE is 32 on Linux and becomes 0x20000020, where a
      // bare 32 would read as kOSErrorSharingViolation.
      return kOSErrorErrnoFlag | static_cast<std::uint32_t>(err);
  }
}

void SetLastOSErrorFromErrno(int err) {
  lastOSError = OSErrorFromErrno(err);
  lastErrno = err;
}

std::uint16_t OSErrorToEngineError(std::uint32_t osError) {
  switch (osError) {
    case kOSErrorFileNotFound:
    case kOSErrorPathNotFound:
      return kEngineOSFileNotFound;
    case kOSErrorTooManyOpenFiles:
      return kEngineOSTooManyOpenFiles;
    case kOSErrorAccessDenied:
    case kOSErrorSharingViolation:
    case kOSErrorLockViolation:
    case kOSErrorNetworkAccessDenied:
    case kOSErrorAlreadyExists:
      return kEngineOSAccessDenied;
    case kOSErrorInvalidHandle:
      return kEngineOSInvalidHandle;
    case kOSErrorNotEnoughMemory:
    case kOSErrorOutOfMemory:
      return kEngineOSNoMemory;
    case kOSErrorInvalidDrive:
      return kEngineOSInvalidDrive;
    case kOSErrorNotSameDevice:
      return kEngineOSNotSameDevice;
    default:
      // Codes without an engine counterpart end here, such as a full disk or a flagged errno, but
      // so does kOSErrorNone: ask only after a failure.
      return kEngineOSUnknown;
  }
}

std::uint16_t OSErrorToEngineError() {
  return OSErrorToEngineError(lastOSError);
}

}  // namespace peldan
