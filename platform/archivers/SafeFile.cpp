#include "platform/archivers/SafeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessary::archivers {

bool SafeBaseName(std::string_view name, std::string& base) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  std::string_view last;
  while (true) {
    const size_t sep = name.find_first_of("/\\", start);
    last = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (last == "..") return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (last.empty() || last == ".") return false;
  base.assign(last);
  return true;
}

int OpenRegularFile(const std::string& path, struct stat& st) {
  // Non-blocking, so that opening a pipe cannot hang before it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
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
  folder_ = folder.Fd();
  name_ = name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = ".arc" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    fd_ = openat(folder_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) return true;
    if (errno != EEXIST) break;
  }
  temp_.clear();
  return false;
}

bool TReplaceFile::Write(const void* data, size_t size) {
  return fd_ >= 0 && WriteAll(fd_, data, size);
}

bool TReplaceFile::Commit(const struct timespec* modified) {
  if (fd_ < 0) return false;
  if (modified) {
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
