#pragma once

// The engine's operating-system layer: every call of the engine into the system goes through these
// routines. They return plain results (a handle, a Boolean, a count or -1), never raise for system
// failures, and leave the failure in GetLastOSError for the file classes to turn into engine
// errors.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/support/Clock.h"
#include "engine/support/CriticalSection.h"
#include "engine/support/Events.h"
#include "engine/support/Files.h"
#include "engine/support/OSError.h"
#include "engine/support/Paths.h"

namespace peldan {

// Process and thread.
std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();

// Folders and names.
std::string GetWorkingDirectory();
// The folder for temporary files ($TMPDIR when set, else /tmp), with a trailing "/".
std::string GetTempDirectory();
// The computer's name: the host name up to its first ".", at most 15 characters; empty when the
// system does not give one.
std::string GetMachineName();
// The name of the user running the process; empty when the system does not give one.
std::string GetOSUserName();

// A new random GUID as text in braces: 38 characters, upper-case hex in groups 8-4-4-4-12.
std::string NewGuidText();

// The kernel's major.minor version as a currency value (x 10,000): 6.1 gives 61,000.
std::int64_t GetOSVersionNumber();
// The same from a kernel release text such as "6.1.0-18-amd64"; 0 when it starts with no number.
std::int64_t OSVersionNumberFromRelease(std::string_view release);
// The platform identifier; the engine treats every platform of ours as the modern one (2).
inline constexpr std::uint32_t kOSPlatformModern = 2;
std::uint32_t GetOSPlatformId();

// What one of the process's memory reserves may hold: Most, or an eighth of the physical memory
// where that is less (Most where the system does not say).
std::uint64_t MemoryShare(std::uint64_t Most);

// Keeps the memory a statement frees at its end (its private result, its sort) in the process for
// the next statement, up to Kept bytes (by default 256 MB or an eighth of the physical memory
// where that is less), instead of handing it back to the system and faulting every page of it in
// again; blocks up to Blocks bytes (by default 32 MB) come from that kept memory too. It sets the
// C library's allocator for the whole process, so a program calls it once at start-up.
void KeepFreedMemoryForReuse(std::uint64_t Kept = MemoryShare(std::uint64_t(256) << 20),
                             std::uint32_t Blocks = std::uint32_t(32) << 20);

// Heap buffers.
//
// ResizeBuffer: for newSize >= 1 a larger size reallocates and zeroes the added bytes, a smaller
// one shrinks only when allowShrink is set, and size follows the buffer; a newSize below 1 frees
// the buffer and sets size to 0. Raises std::bad_alloc when memory runs out (buffer and size
// unchanged).
void ResizeBufferBytes(std::int64_t newSize, void*& buffer, std::int64_t& size, bool allowShrink);

template <class T, class S>
requires std::is_integral_v<S> &&
    (std::is_void_v<T> || std::is_trivially_copyable_v<T>)void ResizeBuffer(std::int64_t newSize,
                                                                            T*& buffer, S& size,
                                                                            bool allowShrink) {
  void* b = buffer;
  std::int64_t s = static_cast<std::int64_t>(size);
  ResizeBufferBytes(newSize, b, s, allowShrink);
  buffer = static_cast<T*>(b);
  size = static_cast<S>(s);
}

template <class T>
void FreeBuffer(T*& buffer) {
  std::free(const_cast<std::remove_cv_t<T>*>(buffer));
  buffer = nullptr;
}

// The value when it is a multiple of step, else the next larger multiple (values of 0 and above).
// A step below 1 leaves the value as it is. A next multiple beyond the 64-bit range gives
// INT64_MAX, which no size or offset reaches, rather than wrapping to a negative number.
constexpr std::int64_t RoundUpToMultiple(std::int64_t value, std::int64_t step) {
  if (step < 1) return value;
  const std::int64_t rest = value % step;
  if (rest == 0) return value;
  const std::int64_t add = step - rest;
  return value > INT64_MAX - add ? INT64_MAX : value + add;
}

}  // namespace peldan
