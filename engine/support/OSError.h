#pragma once

// Last operating-system error of the calling thread, kept as the Windows error code the engine's
// error table was built around, and its mapping to the engine's operating-system error codes.

#include <cstdint>
#include <string>

namespace peldan {

// Windows error codes the OS layer reports (GetLastOSError).
inline constexpr std::uint32_t kOSErrorNone = 0;
inline constexpr std::uint32_t kOSErrorFileNotFound = 2;
inline constexpr std::uint32_t kOSErrorPathNotFound = 3;
inline constexpr std::uint32_t kOSErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kOSErrorAccessDenied = 5;
inline constexpr std::uint32_t kOSErrorInvalidHandle = 6;
inline constexpr std::uint32_t kOSErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kOSErrorOutOfMemory = 14;
inline constexpr std::uint32_t kOSErrorInvalidDrive = 15;
inline constexpr std::uint32_t kOSErrorNotSameDevice = 17;
inline constexpr std::uint32_t kOSErrorWriteProtect = 19;
inline constexpr std::uint32_t kOSErrorSharingViolation = 32;
inline constexpr std::uint32_t kOSErrorLockViolation = 33;
inline constexpr std::uint32_t kOSErrorNotSupported = 50;
inline constexpr std::uint32_t kOSErrorNetworkAccessDenied = 65;
inline constexpr std::uint32_t kOSErrorInvalidParameter = 87;
inline constexpr std::uint32_t kOSErrorDiskFull = 112;
inline constexpr std::uint32_t kOSErrorDirectoryNotEmpty = 145;
inline constexpr std::uint32_t kOSErrorNotLocked = 158;
inline constexpr std::uint32_t kOSErrorAlreadyExists = 183;
inline constexpr std::uint32_t kOSErrorFileNameTooLong = 206;
inline constexpr std::uint32_t kOSErrorIoDevice = 1117;
// An errno with no Windows counterpart is reported with this bit (Windows' "application-defined"
// bit) set over the errno value, so it stays distinct from every Windows code.
inline constexpr std::uint32_t kOSErrorErrnoFlag = 0x20000000;

// Engine error codes of the operating-system range that OSErrorToEngineError returns.
inline constexpr std::uint16_t kEngineOSFileNotFound = 11010;
inline constexpr std::uint16_t kEngineOSTooManyOpenFiles = 11012;
inline constexpr std::uint16_t kEngineOSAccessDenied = 11013;
inline constexpr std::uint16_t kEngineOSInvalidHandle = 11014;
inline constexpr std::uint16_t kEngineOSNoMemory = 11016;
inline constexpr std::uint16_t kEngineOSInvalidDrive = 11023;
inline constexpr std::uint16_t kEngineOSNotSameDevice = 11025;
inline constexpr std::uint16_t kEngineOSUnknown = 11047;

// The calling thread's last OS error (a Windows code as above); 0 when none was recorded.
std::uint32_t GetLastOSError();
void SetLastOSError(std::uint32_t code);

// The Windows code for an errno value, and recording it as the last OS error.
std::uint32_t OSErrorFromErrno(int err);
void SetLastOSErrorFromErrno(int err);
// The errno behind the thread's last OS error; 0 when the layer set a code itself (a lock
// conflict it found, a handle it refused), or none was recorded.
int GetLastOSErrno();
// The system's own text for an errno value (strerror), or for a code set without one.
std::string OSErrorReason(int err, std::uint32_t osError = 0);
// A call on an open file failed because the file's handle no longer leads anywhere (a share
// gone or remounted, a file replaced behind a network client): opening the name again may work.
bool DeadHandleErrno(int err);
// Of those, the errors only a file system that went away gives (a share disconnected or
// remounted, a device gone): unlike EIO or EBADF, never a bad sector of a disk still there.
bool ShareGoneErrno(int err);

// Engine error code for an OS error code, or for the thread's last OS error.
std::uint16_t OSErrorToEngineError(std::uint32_t osError);
std::uint16_t OSErrorToEngineError();

}  // namespace peldan
