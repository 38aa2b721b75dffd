/*
 * Does the file work on a database folder: measuring, finding, copying and deleting its files. The
 * folder loops work on a list taken by Entries beforehand, so changes made along the way cannot
 * disturb the iteration. Copying and deleting share the exclusions for ".NET" files and the
 * folder's own files, and both let Qt handle events between entries. Errors are reported through
 * return values or skipped, depending on the function.
 */
#include "app/backup/BackupFiles.h"

#include <sys/statvfs.h>

#include <QCoreApplication>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/storage/DataEngine.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

fs::path ToPath(const QString& s) {
  return fs::path(s.toStdString());
}

QString NameOf(const fs::path& p) {
  return QString::fromStdString(p.filename().string());
}

QString ExtensionOf(const QString& name) {
  // The last dot counts and stays in the result: "a.b.LZH" gives ".LZH", and a name without a dot
  // gives an empty text.
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot);
}

// The folder's entries, read before any is touched.
std::vector<fs::directory_entry> Entries(const QString& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(ToPath(folder), ec);
  // A folder that cannot be read gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool IsRegular(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file is not regular here.
  return fs::is_regular_file(e.symlink_status(ec)) && !ec;
}

// The user keeps a working dialog while files are copied.
void PumpEvents() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

QString LockFileName() {
  return QString::fromStdString(peldan::GetEngine().LockFileName);
}

}  // namespace

std::optional<uint64_t> DiskFreeBytes(const QString& folder) {
  struct statvfs st {};
  if (statvfs(folder.toStdString().c_str(), &st) != 0) return std::nullopt;
  // Both factors are widened before multiplying, so the product is formed in 64 bits: 2,000,000
  // blocks of 4096 bytes give 8,192,000,000, which 32 bits could not hold.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

uint64_t FolderFilesSize64(const QString& folder) {
  uint64_t total = 0;
  for (const auto& e : Entries(folder)) {
    std::error_code ec;
    if (!IsRegular(e)) continue;
    const auto size = e.file_size(ec);
    // A file whose size cannot be read adds nothing.
    if (!ec) total += size;
  }
  return total;
}

bool SameTextIgnoringAsciiCase(const QString& a, const QString& b) {
  // With equal lengths, a matching start is a matching whole.
  return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

bool StartsWithIgnoringAsciiCase(const QString& text, const QString& start) {
  if (text.size() < start.size()) return false;
  for (qsizetype i = 0; i < start.size(); ++i) {
    char16_t x = text[i].unicode(), y = start[i].unicode();
    // Adding 32 maps 'A' (65) to 'a' (97); letters such as 'Ä' stay as they are and must match
    // exactly.
    if (x >= u'A' && x <= u'Z') x += 32;
    if (y >= u'A' && y <= u'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

QString FindFileIgnoringCase(const QString& folder, const QString& name) {
  for (const auto& e : Entries(folder)) {
    std::error_code ec;
    // status follows links, unlike IsRegular, so a link to a regular file is found too.
    if (fs::is_regular_file(e.status(ec)) && SameTextIgnoringAsciiCase(NameOf(e.path()), name))
      return QString::fromStdString(e.path().string());
  }
  return {};
}

bool IsFolderOwnFile(const QString& name) {
  return SameTextIgnoringAsciiCase(name, LockFileName()) ||
         SameTextIgnoringAsciiCase(name, QStringLiteral("DBCreate.ini"));
}

QString CopyDatabaseFiles(const QString& source, const QString& target, bool skipArchives) {
  const fs::path to = ToPath(target);
  for (const auto& e : Entries(source)) {
    PumpEvents();
    // Only regular files: a pipe or device would block, a link could reach anywhere.
    if (!IsRegular(e)) continue;
    const QString name = NameOf(e.path());
    const QString ext = ExtensionOf(name);
    // ".NET" is compared with case, so "x.net" is copied, while ".LZH" below matches in either
    // case.
    if (ext == QStringLiteral(".NET") || IsFolderOwnFile(name)) continue;
    if (skipArchives && SameTextIgnoringAsciiCase(ext, QStringLiteral(".LZH"))) continue;
    std::error_code ec;
    fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing, ec);
    // The first failure ends the copy; files copied before it stay in the target.
    if (ec) return name + QStringLiteral(": ") + QString::fromStdString(ec.message());
  }
  return {};
}

void DeleteDatabaseFiles(const QString& folder) {
  for (const auto& e : Entries(folder)) {
    PumpEvents();
    std::error_code ec;
    const QString name = NameOf(e.path());
    // What is never copied away is never deleted either.
    if (fs::is_directory(e.symlink_status(ec)) || IsFolderOwnFile(name) ||
        ExtensionOf(name) == QStringLiteral(".NET"))
      continue;
    // Removing a link leaves its target alone. A failure is ignored so the remaining entries still
    // get their turn.
    fs::remove(e.path(), ec);
  }
}

}  // namespace tessary
