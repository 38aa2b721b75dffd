/*
 * Decides whether files offered for a restore may replace the application's tables. The names are
 * compared with a fixed table list, the sizes with a limit and the free space, and finally the
 * engine opens and verifies the tables. The checks return an empty string for success and
 * otherwise the first reason found, ready for display. CopyRestoredFiles fills a staging folder,
 * on which CheckRestoredFiles and then VerifyRestoredTables can be run.
 */
#include "app/backup/RestoreCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <exception>
#include <vector>

#include "app/backup/BackupFiles.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "platform/archivers/SafeFile.h"

namespace tessary {

namespace {

// The application tables, and whether the program defines BLOB fields for them: only such a
// table has a BLOB file, so a backup holds none of any other, and a restore takes none (the
// engine never opens it, and it would only fill the folder).
const struct {
  const char* name;
  bool blobFields;
} kTables[] = {{"SinseiT13", false}, {"SinseiT32", false}, {"Opcfg", false}, {"CSConM", false}};
// Opcfg and CSConM may be absent from a backup. The extensions are written out here but come from
// the engine in Extensions, and the two must agree: a required name is searched among names that
// already passed IsRestoredTableFile.
const char* const kRequired[] = {"SinseiT13.dat", "SinseiT13.idx", "SinseiT32.dat",
                                 "SinseiT32.idx"};

// The order counts: callers take the data extension with front() and the BLOB extension with
// back().
QStringList Extensions() {
  const peldan::TDataEngine& E = peldan::GetEngine();
  return {QString::fromStdString(E.TableDataExtension),
          QString::fromStdString(E.TableIndexExtension),
          QString::fromStdString(E.TableBlobExtension)};
}

// Hidden and System make the listing include dot files, broken links, pipes and devices, so that
// the callers can judge them instead of overlooking them.
QFileInfoList FolderEntries(const QString& folder) {
  return QDir(folder).entryInfoList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Copies exactly size bytes of the regular file from into a new file to.
bool CopyExactly(const QString& from, const QString& to, uint64_t size) {
  struct stat st {};
  const int in = archivers::OpenRegularFile(QFile::encodeName(from).toStdString(), st);
  if (in < 0) return false;
  // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has the target
  // name.
  const int out = ::open(QFile::encodeName(to).constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  std::vector<char> buffer(1 << 16);
  uint64_t done = 0;
  while (ok) {
    const ptrdiff_t n = archivers::ReadAll(in, buffer.data(), buffer.size());
    // done never exceeds size, so the subtraction cannot wrap. For 100000 bytes, reads of 65536
    // and 34464 fit; a second read of 34474 from a file that has grown is more than the 34464 left
    // and fails.
    if (n < 0 || static_cast<uint64_t>(n) > size - done) ok = false;
    if (!ok || n == 0) break;
    ok = archivers::WriteAll(out, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  // A file that ended early is caught by done == size. A failed fsync counts as a failed copy too,
  // as data may not have reached the disk.
  ok = ok && done == size && ::fsync(out) == 0;
  ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) QFile::remove(to);
  return ok;
}

}  // namespace

// Four tables with three extensions give twelve combinations; with blobFields false throughout,
// the four BLOB names drop out and eight remain.
bool IsRestoredTableFile(const QString& name) {
  const QStringList extensions = Extensions();
  for (const auto& table : kTables)
    for (const QString& ext : extensions) {
      if (ext == extensions.back() && !table.blobFields) continue;
      if (SameTextIgnoringAsciiCase(name, QString::fromLatin1(table.name) + ext)) return true;
    }
  return false;
}

QString CheckRestoredNames(const QStringList& names) {
  QStringList seen;
  for (const QString& name : names) {
    if (!IsRestoredTableFile(name))
      return QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ以外のファイルが含まれています。(%1)").arg(name);
    // Names differing just in case are duplicates: Opcfg.dat followed by OPCFG.DAT is refused.
    // Accepted names are few, so the nested loop stays short.
    for (const QString& other : seen)
      if (SameTextIgnoringAsciiCase(other, name))
        return QStringLiteral("同じ名前のファイルが重複しています。(%1)").arg(name);
    seen << name;
  }
  for (const char* required : kRequired) {
    bool found = false;
    for (const QString& name : seen)
      found = found || SameTextIgnoringAsciiCase(name, QString::fromLatin1(required));
    if (!found)
      return QStringLiteral("ﾊﾞｯｸｱｯﾌﾟに必要なファイルがありません。(%1)")
          .arg(QString::fromLatin1(required));
  }
  return {};
}

QString CheckRestoredFiles(const QString& folder) {
  QStringList names;
  for (const QFileInfo& e : FolderEntries(folder)) {
    const QString name = e.fileName();
    // isFile follows links, so a link to a regular file has to be excluded separately.
    const bool regular = e.isFile() && !e.isSymLink();
    // The engine's lock file is the staging folder's own, made while the tables were checked.
    if (regular && IsFolderOwnFile(name)) continue;
    if (!regular) return QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ以外のファイルが含まれています。(%1)").arg(name);
    names << name;
  }
  return CheckRestoredNames(names);
}

// A total equal to the limit or to the free space passes. Without a value for freeBytes the space
// check is skipped.
QString SizeLimitReason(uint64_t total, uint64_t limit, std::optional<uint64_t> freeBytes) {
  if (total > limit)
    return QStringLiteral(
               "復元するファイルのサイズが上限を超えています。(%1 バイト > 上限 %2 バイト)")
        .arg(total)
        .arg(limit);
  if (freeBytes && total > *freeBytes)
    return QStringLiteral("ディスク容量が足りません。(%1 バイト > 空き容量 %2 バイト)")
        .arg(total)
        .arg(*freeBytes);
  return {};
}

// Both folders must end in "/", because file names are appended directly. Entries that are no
// table files are skipped, not refused. If a copy fails, files already copied stay in target for
// the caller to delete.
QString CopyRestoredFiles(const QString& source, const QString& target, uint64_t limit,
                          std::optional<uint64_t> freeBytes) {
  struct TFile {
    QString name;
    uint64_t size;
  };
  std::vector<TFile> files;
  uint64_t total = 0;
  for (const QFileInfo& e : FolderEntries(source)) {
    // Only regular files: a pipe or device would block, a link could reach anywhere.
    if (!e.isFile() || e.isSymLink() || !IsRestoredTableFile(e.fileName())) continue;
    files.push_back({e.fileName(), static_cast<uint64_t>(e.size())});
    total += files.back().size;
  }
  const QString tooLarge = SizeLimitReason(total, limit, freeBytes);
  if (!tooLarge.isEmpty()) return tooLarge;
  for (const TFile& f : files)
    if (!CopyExactly(source + f.name, target + f.name, f.size))
      return QStringLiteral("ファイルをコピーできません。(%1)").arg(f.name);
  return {};
}

QString VerifyRestoredTables(const QString& folder) {
  peldan::TDataSession Session(peldan::GetEngine());
  // Declared after Session, so it is destroyed first and does not outlive the session it points
  // to.
  std::unique_ptr<peldan::TDataDirectory> Directory;
  try {
    Directory = std::make_unique<peldan::TDataDirectory>(
        &Session, QFile::encodeName(folder).toStdString(), "Restore");
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  const QString data = Extensions().front();
  for (const auto& t : kTables) {
    const char* table = t.name;
    // A table without a data file is passed over; whether it had to be there is for
    // CheckRestoredNames to say.
    if (FindFileIgnoringCase(folder, QString::fromLatin1(table) + data).isEmpty()) continue;
    peldan::TDataCursor* C = peldan::TDataCursor::Create(Directory.get());
    bool sound = false;
    QString why;
    try {
      C->SetTableName(table);
      C->Exclusive = true;
      // An exception leaves sound false and fills why, while a plain false gives the message
      // without a second line.
      sound = C->RepairTable(true);
    } catch (const std::exception& e) {
      why = QString::fromUtf8(e.what());
    }
    // The cursor is released by hand, so this has to stay behind the catch, where success and
    // failure both arrive, and ahead of Directory's end.
    peldan::TDataCursor::Destroy(C);
    if (!sound) {
      QString message =
          QStringLiteral("ﾃｰﾌﾞﾙ【%1】が破損しています。").arg(QString::fromLatin1(table));
      if (!why.isEmpty()) message += QStringLiteral("\r\n") + why;
      return message;
    }
  }
  return {};
}

}  // namespace tessary
