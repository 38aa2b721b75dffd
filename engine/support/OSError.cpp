#include "engine/support/OSError.h"

#include <cerrno>

namespace peldan {

namespace {
// Windows keeps the last error per thread; so do we.
thread_local std::uint32_t lastOSError = kOSErrorNone;
}  // namespace

std::uint32_t GetLastOSError() {
  return lastOSError;
}

void SetLastOSError(std::uint32_t code) {
  lastOSError = code;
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
      return kOSErrorErrnoFlag | static_cast<std::uint32_t>(err);
  }
}

void SetLastOSErrorFromErrno(int err) {
  lastOSError = OSErrorFromErrno(err);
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
      return kEngineOSUnknown;
  }
}

std::uint16_t OSErrorToEngineError() {
  return OSErrorToEngineError(lastOSError);
}

}  // namespace peldan
