/*
 * Answers what the start-up asks of the machine: how a database folder is reached, a random value,
 * the computer's name, the settings store and the installation folder. The folder probe tests in a
 * fixed order: first a chosen folder that is missing, then a network share that is listed but not
 * mounted, and last the file system type of the nearest folder that exists. A check that cannot be
 * made falls through, so Local is also the answer when nothing could be learnt.
 */
#include "app/StartupEnvironment.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <random>
#include <vector>

#include "platform/settings/Registry.h"
#include "workbench/Utilities.h"

namespace tessary {

namespace {

// statfs types of the file systems another machine serves.
bool IsNetworkFileSystem(unsigned long Type) {
  // A FUSE file system may also serve a local disk; such a folder is reported as network all the
  // same.
  switch (Type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

bool IsNetworkTypeName(const QString& Type) {
  static const char* const kNames[] = {"nfs", "nfs4", "cifs", "smb3",  "smbfs", "9p",
                                       "afs", "ceph", "fuse", "sshfs", "davfs"};
  for (const char* Name : kNames)
    if (Type == QLatin1String(Name)) return true;
  // Covers types that name their helper, such as "fuse.sshfs".
  return Type.startsWith(QLatin1String("fuse."));
}

// fstab and /proc/self/mounts write a space in a path as "\040".
QString Unescape(const QByteArray& Field) {
  // Collects bytes and decodes them as UTF-8 only at the end, since one character may be written
  // as several escapes. In "\040" the octal digits give 32, a space; a backslash without three
  // octal digits after it is kept as it stands.
  QByteArray Out;
  for (int I = 0; I < Field.size(); ++I) {
    if (Field[I] == '\\' && I + 3 < Field.size()) {
      bool Ok = false;
      const int Code = Field.mid(I + 1, 3).toInt(&Ok, 8);
      if (Ok) {
        Out.append(static_cast<char>(Code));
        I += 3;
        continue;
      }
    }
    Out.append(Field[I]);
  }
  return QString::fromUtf8(Out);
}

struct TMount {
  QString Point;
  QString Type;
};

std::vector<TMount> ReadMounts(const QString& File) {
  std::vector<TMount> Mounts;
  QFile F(File);
  if (!F.open(QIODevice::ReadOnly)) return Mounts;
  while (!F.atEnd()) {
    const QByteArray Line = F.readLine().trimmed();
    if (Line.isEmpty() || Line.startsWith('#')) continue;
    // Splitting comes before unescaping, so a path with an escaped space stays one field. Field 1
    // is the mount point and field 2 the type.
    const QList<QByteArray> Fields = Line.simplified().split(' ');
    if (Fields.size() < 3) continue;
    Mounts.push_back({QDir::cleanPath(Unescape(Fields[1])), QString::fromUtf8(Fields[2])});
  }
  return Mounts;
}

// The added slash keeps "/mnt/data2" from counting as under "/mnt/data". The root needs its own
// test, since it already ends in one.
bool IsUnder(const QString& Path, const QString& Point) {
  return Point == QLatin1String("/") || Path == Point || Path.startsWith(Point + QLatin1Char('/'));
}

// A network share of fstab that holds the folder but is not mounted now.
bool OnUnmountedShare(const QString& Path) {
  // Points into Table, which must stay alive and unchanged while Best is used. The longest mount
  // point wins: of "/srv" and "/srv/db", the second holds "/srv/db/x".
  const TMount* Best = nullptr;
  const std::vector<TMount> Table = ReadMounts(QStringLiteral("/etc/fstab"));
  for (const TMount& M : Table)
    if (IsNetworkTypeName(M.Type) && M.Point != QLatin1String("/") && IsUnder(Path, M.Point) &&
        (!Best || M.Point.size() > Best->Point.size()))
      Best = &M;
  if (!Best) return false;
  for (const TMount& M : ReadMounts(QStringLiteral("/proc/self/mounts")))
    if (M.Point == Best->Point) return false;
  return true;
}

// Climbs to a folder that statfs can examine, as the database folder may not have been made yet.
// The root is its own parent, which ends the loop.
QString NearestExisting(QString Path) {
  while (!QFileInfo::exists(Path)) {
    const QString Parent = QFileInfo(Path).path();
    if (Parent == Path) break;
    Path = Parent;
  }
  return Path;
}

}  // namespace

// Defined here because the header only declares TRegistry, and the unique_ptr needs the full type
// to destroy it.
TStartupEnvironment::TStartupEnvironment() = default;
TStartupEnvironment::~TStartupEnvironment() = default;

void TStartupEnvironment::Sleep(int Milliseconds) {
  QThread::msleep(static_cast<unsigned long>(Milliseconds));
}

TFolderReach TStartupEnvironment::ProbeFolder(const QString& Folder, bool Explicit) {
  const QString Path = QDir::cleanPath(QDir(Folder).absolutePath());
  if (Explicit && !QFileInfo::exists(Path) && !QFileInfo::exists(QFileInfo(Path).path()))
    return TFolderReach::Unreachable;
  // An unmounted share leaves its empty mount point behind: tables made there would be lost.
  if (OnUnmountedShare(Path)) return TFolderReach::Unreachable;
  // The word struct is needed: a function has the same name.
  struct statfs Info {};
  if (statfs(QFile::encodeName(NearestExisting(Path)).constData(), &Info) == 0 &&
      IsNetworkFileSystem(static_cast<unsigned long>(Info.f_type)))
    return TFolderReach::Network;
  return TFolderReach::Local;
}

uint32_t TStartupEnvironment::Random() {
  std::random_device Device;
  return Device();
}

QString TStartupEnvironment::ComputerName() {
  return GetPCName();
}

TRegistry& TStartupEnvironment::Registry() {
  if (!registry_) registry_ = std::make_unique<TRegistry>();
  return *registry_;
}

QString InstallFolder() {
  const QByteArray Override = qgetenv("TESSARY_APP_DIR");
  if (!Override.isEmpty()) return AddPathDelimiters(QString::fromLocal8Bit(Override), 1);
  QString Base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
  if (Base.isEmpty()) Base = QDir::homePath() + QStringLiteral("/.local/share");
  return AddPathDelimiters(Base, 1) + QStringLiteral("korv/tessary/");
}

}  // namespace tessary
