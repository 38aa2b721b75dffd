#include "engine/support/OS.h"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

namespace peldan {

namespace {

// getpid is a system call, and the file and lock layers ask on every lock to tell a forked
// child from its parent: the answer is kept, and forgotten in the child of every fork.
std::atomic<pid_t> KnownProcessId{0};

void ForgetProcessId() {
  KnownProcessId.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const bool ForgottenInForkedChild = [] {
  pthread_atfork(nullptr, nullptr, &ForgetProcessId);
  return true;
}();

}  // namespace

std::uint32_t CurrentProcessId() {
  pid_t Pid = KnownProcessId.load(std::memory_order_relaxed);
  if (Pid == 0) {
    Pid = getpid();
    KnownProcessId.store(Pid, std::memory_order_relaxed);
  }
  return static_cast<std::uint32_t>(Pid);
}

std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(gettid());
}

std::string GetWorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) {
      SetLastOSErrorFromErrno(errno);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::string GetTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string r = dir && *dir ? dir : "/tmp";
  if (r.back() != '/') r += '/';
  return r;
}

std::string GetMachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    SetLastOSErrorFromErrno(errno);
    return {};
  }
  std::string r(name);
  r = r.substr(0, r.find('.'));
  if (r.size() > 15) r.resize(15);
  return r;
}

std::string GetOSUserName() {
  long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(max > 0 ? static_cast<std::size_t>(max) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_name) {
    if (rc != 0) SetLastOSErrorFromErrno(rc);
    return {};
  }
  return found->pw_name;
}

std::string NewGuidText() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Without the kernel's generator a GUID must still differ between calls and processes.
      static thread_local std::uint64_t counter = 0;
      std::uint64_t mix = (static_cast<std::uint64_t>(getpid()) << 32) ^ (++counter) ^
                          static_cast<std::uint64_t>(CurrentUtcDateTime() * 864e8);
      for (std::size_t i = got; i < sizeof b; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        b[i] = static_cast<unsigned char>(mix >> 56);
      }
      got = sizeof b;
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) r += '-';
    r += kHex[b[i] >> 4];
    r += kHex[b[i] & 0x0F];
  }
  r += '}';
  return r;
}

std::int64_t GetOSVersionNumber() {
  utsname u{};
  if (uname(&u) != 0) {
    SetLastOSErrorFromErrno(errno);
    return 0;
  }
  return OSVersionNumberFromRelease(u.release);
}

std::int64_t OSVersionNumberFromRelease(std::string_view release) {
  const char* p = release.data();
  const char* end = p + release.size();
  std::int64_t major = 0, minor = 0;
  auto r = std::from_chars(p, end, major);
  if (r.ec != std::errc{}) return 0;
  std::int64_t scale = 1;
  if (r.ptr < end && *r.ptr == '.') {
    const char* m = r.ptr + 1;
    const char* q = m;
    while (q < end && *q >= '0' && *q <= '9' && q - m < 4) ++q;
    std::from_chars(m, q, minor);
    for (const char* i = m; i < q; ++i) scale *= 10;
  }
  // The minor number is written after the decimal separator: 5.15 is 5 + 15/100.
  return major * 10000 + minor * (10000 / scale);
}

std::uint32_t GetOSPlatformId() {
  return kOSPlatformModern;
}

std::uint64_t MemoryShare(std::uint64_t Most) {
  const long Pages = sysconf(_SC_PHYS_PAGES);
  const long PageSize = sysconf(_SC_PAGESIZE);
  if (Pages <= 0 || PageSize <= 0) return Most;
  return std::min(Most, std::uint64_t(Pages) * std::uint64_t(PageSize) / 8);
}

void KeepFreedMemoryForReuse(std::uint64_t Kept, std::uint32_t Blocks) {
#ifdef __GLIBC__
  const int Most = std::numeric_limits<int>::max();
  // Setting either turns off the allocator's own adjusting of both, so both are set: past its
  // defaults (128 KB) each statement's result would go back to the system as it is freed.
  mallopt(M_MMAP_THRESHOLD, int(std::min<std::uint64_t>(Blocks, Most)));
  mallopt(M_TRIM_THRESHOLD, int(std::min<std::uint64_t>(Kept, Most)));
#else
  (void)Kept;
  (void)Blocks;
#endif
}

void ResizeBufferBytes(std::int64_t newSize, void*& buffer, std::int64_t& size, bool allowShrink) {
  if (newSize < 1) {
    if (size > 0) {
      std::free(buffer);
      buffer = nullptr;
      size = 0;
    }
    return;
  }
  if (buffer != nullptr && newSize <= size) {
    if (newSize == size || !allowShrink) return;
    void* b = std::realloc(buffer, static_cast<std::size_t>(newSize));
    if (!b) throw std::bad_alloc();
    buffer = b;
    size = newSize;
    return;
  }
  const std::int64_t old = buffer ? size : 0;
  void* b = std::realloc(buffer, static_cast<std::size_t>(newSize));
  if (!b) throw std::bad_alloc();
  // A first allocation is zeroed too: no stale heap bytes can reach a file.
  std::memset(static_cast<unsigned char*>(b) + old, 0, static_cast<std::size_t>(newSize - old));
  buffer = b;
  size = newSize;
}

}  // namespace peldan
