/*
 * Vets entry names, limits how much an extraction may write, and puts files in place through a
 * temporary name. A TFolderHandle supplies the descriptor that TReplaceFile creates, renames and
 * unlinks against; data goes in through Write, and Commit alone makes it visible under the real
 * name. TExtractBudget keeps the running total for a group of files and reads the shared limit
 * when Plan is called. Failures come back as return values, not exceptions, so callers must test
 * them.
 */
#include "platform/archivers/SafeFile.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessary::archivers {

namespace {

// Starts at 4 GiB (4 << 30 = 4294967296 bytes); being atomic, it can be read and exchanged from
// several threads without a lock.
std::atomic<uint64_t> g_extractLimit{uint64_t{4} << 30};

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t c = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      c = b & 0x07;
    } else {
      return false;
    }
    if (n >= text.size() - i) return false;  // cut short
    // The bytes E3 81 82 start with c = 3, then give 193 and 12354, which is U+3042.
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && c < 0x800) || (n == 3 && c < 0x10000) || (c >= 0xD800 && c <= 0xDFFF) ||
        c > 0x10FFFF)
      return false;
    i += n + 1;
  }
  return true;
}

std::string ShownName(std::string_view name) {
  const bool valid = IsValidUtf8(name);
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || (!valid && b >= 0x80)) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool SafeBaseName(std::string_view name, std::string& base) {
  if (name.empty() || !IsValidUtf8(name)) return false;
  // A control character in a name can rewrite a terminal or a log that shows it.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  std::string_view last;
  while (true) {
    const size_t sep = name.find_first_of("/\\", start);
    last = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Each component is tested, not just the last: "a/../b" is refused although its base would be
    // "b".
    if (last == "..") return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (last.empty() || last == ".") return false;
  base.assign(last);
  return true;
}

uint64_t ExtractLimit() {
  return g_extractLimit.load();
}

uint64_t SetExtractLimit(uint64_t bytes) {
  return g_extractLimit.exchange(bytes);
}

bool TExtractBudget::Plan(uint64_t declared, int folderFd, std::string& why) {
  written_ = 0;
  allowed_ = declared;
  const uint64_t limit = ExtractLimit();
  if (declared > limit) {
    why = std::to_string(declared) + " バイト > 上限 " + std::to_string(limit) + " バイト";
    return false;
  }
  struct statvfs st {};
  // If the free space cannot be read, the limit alone decides.
  if (fstatvfs(folderFd, &st) == 0) {
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (declared > free) {
      why = std::to_string(declared) + " バイト > 空き容量 " + std::to_string(free) + " バイト";
      return false;
    }
  }
  return true;
}

bool TExtractBudget::Take(size_t size) {
  // Subtracting avoids the overflow that written_ + size could have. With 100 allowed and 90
  // written, 10 fits; 11 is refused and leaves the total at 90.
  if (size > allowed_ - written_) return false;
  written_ += size;
  return true;
}

int OpenRegularFile(const std::string& path, struct stat& st) {
  // Non-blocking, so that opening a pipe cannot hang before it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

TFolderHandle::~TFolderHandle() {
  if (fd_ >= 0) close(fd_);
}

bool TFolderHandle::Open(const std::string& path) {
  if (fd_ >= 0) close(fd_);
  fd_ = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ >= 0;
}

bool TFolderHandle::Sync() const {
  return fd_ >= 0 && fsync(fd_) == 0;
}

bool TReplaceFile::Create(const TFolderHandle& folder, const std::string& name) {
  Discard();
  static std::atomic<unsigned> counter{0};
  // The descriptor is borrowed, so the folder must stay open until Commit has succeeded or Discard
  // has run.
  folder_ = folder.Fd();
  name_ = name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = ".arc" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    fd_ = openat(folder_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) return true;
    // Only a name already taken is worth another try with the next counter value.
    if (errno != EEXIST) break;
  }
  // After a failed open the name may belong to someone else's file, and Discard would unlink it.
  temp_.clear();
  return false;
}

bool TReplaceFile::Write(const void* data, size_t size) {
  return fd_ >= 0 && WriteAll(fd_, data, size);
}

// On failure the descriptor and temporary name are kept, so Discard still removes the file.
bool TReplaceFile::Commit(const struct timespec* modified) {
  if (fd_ < 0) return false;
  if (modified) {
    // Stamped after the last write, since a later write would reset the modification time; the
    // access time is left alone.
    const struct timespec times[2] = {{0, UTIME_OMIT}, *modified};
    if (futimens(fd_, times) != 0) return false;
  }
  // The data is on disk before the name points at it, so a crash leaves the old file or
  // the whole new one.
  if (fsync(fd_) != 0) return false;
  if (renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) return false;
  close(fd_);
  fd_ = -1;
  temp_.clear();
  return true;
}

void TReplaceFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlinkat(folder_, temp_.c_str(), 0);
  temp_.clear();
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A count below size means end of file; a read error drops the partial count and gives -1.
ptrdiff_t ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(done);
}

}  // namespace tessary::archivers
