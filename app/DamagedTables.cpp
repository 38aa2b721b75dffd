#include "app/DamagedTables.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <stdexcept>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/EngineFile.h"

namespace tessary {
namespace {

// Codes of a table that someone else has open: the engine refuses the exclusive open or the
// deletion of its files.
bool HeldElsewhere(uint16_t Code) {
  return Code == peldan::PELDAN_OSEACCES || Code == peldan::PELDAN_LOCKED ||
         Code == peldan::PELDAN_NEEDEXCLACCESS;
}

// The existing files of the table, as named on disk.
QStringList TableFiles(const QString& Folder, const QString& Table) {
  const peldan::TDataEngine& E = peldan::GetEngine();
  QStringList Wanted;
  for (const std::string* Ext : {&E.TableDataExtension, &E.TableIndexExtension,
                                 &E.TableBlobExtension, &E.TableJournalExtension})
    Wanted << (Table + QString::fromStdString(*Ext)).toLower();
  QStringList Found;
  const QStringList Entries = QDir(Folder).entryList(QDir::Files | QDir::Hidden);
  for (const QString& Name : Entries)
    if (Wanted.contains(Name.toLower())) Found << Name;
  return Found;
}

void SyncPath(const QString& Path) {
  const int Fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw std::runtime_error("cannot open " + Path.toStdString());
  const int Result = ::fsync(Fd);
  ::close(Fd);
  if (Result != 0) throw std::runtime_error("cannot sync " + Path.toStdString());
}

QString NewDamagedFolder(const QString& Base, const QDateTime& Now) {
  const QString Stem =
      Base + QStringLiteral("DAMAGED_") + Now.toString(QStringLiteral("yyyyMMdd_HHmmss"));
  QString Name = Stem;
  for (int N = 2; QFileInfo::exists(Name); ++N) Name = Stem + QStringLiteral("_%1").arg(N);
  if (!QDir().mkdir(Name)) throw std::runtime_error("cannot create " + Name.toStdString());
  return Name + QLatin1Char('/');
}

}  // namespace

TTableRepair RepairDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                bool RebuildIndex) {
  peldan::TDataCursor* C = peldan::TDataCursor::Create(&Folder);
  TTableRepair Result = TTableRepair::Failed;
  try {
    C->SetTableName(Table.toStdString());
    C->Exclusive = true;
    C->RepairTable(false, false, false, false, RebuildIndex, false);
    // A repair that leaves findings behind did not make the table sound.
    if (C->RepairTable(true)) Result = TTableRepair::Done;
  } catch (const peldan::EPELDANEngineError& E) {
    if (HeldElsewhere(E.ErrorCode)) Result = TTableRepair::InUse;
  } catch (const std::exception&) {
  }
  peldan::TDataCursor::Destroy(C);
  return Result;
}

TTableRepair SetAsideDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                  const QDateTime& Now, QString& Saved) {
  const QString Base = QString::fromStdString(Folder.Path());
  const QStringList Files = TableFiles(Base, Table);
  const QString Target = NewDamagedFolder(Base, Now);
  try {
    for (const QString& Name : Files) {
      if (!QFile::copy(Base + Name, Target + Name))
        throw std::runtime_error("cannot copy " + (Base + Name).toStdString());
      SyncPath(Target + Name);
    }
    SyncPath(Target);
    SyncPath(Base);
  } catch (...) {
    QDir(Target).removeRecursively();
    throw;
  }
  try {
    try {
      Folder.DeleteTable(Table.toStdString());
    } catch (const peldan::EPELDANEngineError& E) {
      if (E.ErrorCode != peldan::PELDAN_OSENOENT) throw;
      // A file of the table was missing already: the rest go one by one, still through the
      // engine, which refuses a file someone holds.
      for (const QString& Name : TableFiles(Base, Table)) {
        peldan::TEngineFile F;
        F.FileName = (Base + Name).toStdString();
        F.DeleteFile();
      }
    }
  } catch (const peldan::EPELDANEngineError& E) {
    if (!HeldElsewhere(E.ErrorCode)) throw;
    if (TableFiles(Base, Table).size() == Files.size()) QDir(Target).removeRecursively();
    return TTableRepair::InUse;
  }
  Saved = Target;
  return TTableRepair::Done;
}

}  // namespace tessary
