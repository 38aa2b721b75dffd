#include "platform/settings/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace tessary {

namespace {

// Settings and ini files are a few kilobytes; anything near this is not one of ours.
constexpr qint64 kMaxBytes = 64 << 20;

}  // namespace

std::optional<QByteArray> ReadRegularFile(const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<QByteArray> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBytes) {
    QByteArray bytes;
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || bytes.size() + n > kMaxBytes) {
        if (n == 0) out = std::move(bytes);
        break;
      }
      bytes.append(buffer, n);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tessary
