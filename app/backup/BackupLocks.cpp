/*
 * Holds engine locks for the lifetime of two objects: a transaction on a whole folder, and a set
 * of exclusively opened tables. Both release what they hold in their destructors and swallow
 * errors while closing, so the scope of the object decides how long others are kept out.
 */
#include "app/backup/BackupLocks.h"

#include <QDir>
#include <atomic>
#include <string>

#include "app/backup/BackupFiles.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANTable.h"
#include "engine/storage/EngineErrors.h"

namespace tessary {

namespace {

std::string UniqueDatabaseName() {
  // The counter is atomic, so threads get distinct names: "TessBUFBackup1", then "TessBUFBackup2".
  static std::atomic<int> counter{0};
  return "TessBUFBackup" + std::to_string(++counter);
}

// Codes that say another user holds the table or its folder (an exclusive open of a table
// someone has open is refused as access denied).
bool IsInUse(uint16_t code) {
  return (code >= peldan::PELDAN_LOCKREADLOCK && code <= peldan::PELDAN_TRANSUNLOCK) ||
         code == peldan::PELDAN_LOCKED || code == peldan::PELDAN_RECLOCKFAILED ||
         code == peldan::PELDAN_OSEACCES;
}

}  // namespace

TFolderTransaction::TFolderTransaction(const QString& folder)
    : database_(std::make_unique<peldan::TPELDANDatabase>(nullptr)) {
  database_->SetDatabaseName(UniqueDatabaseName());
  database_->SetDirectory(folder.toStdString());
  // The transaction needs an open database. If either step throws, the destructor does not run,
  // but database_ is still destroyed as a member.
  database_->Open();
  database_->StartTransaction();
}

TFolderTransaction::~TFolderTransaction() {
  try {
    if (database_->InTransaction()) database_->Rollback();
    database_->Close();
  } catch (...) {
    // Closing the component releases the lock in any case.
  }
}

TExclusiveTables::TExclusiveTables() = default;

TExclusiveTables::~TExclusiveTables() {
  Close();
}

bool TExclusiveTables::Open(const QString& folder) {
  // Opening again first gives up the tables of an earlier call.
  Close();
  const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  for (const QString& name : files) {
    if (!SameTextIgnoringAsciiCase(name.right(4), QStringLiteral(".dat"))) continue;
    auto table = std::make_unique<peldan::TPELDANTable>(nullptr);
    table->SetDatabaseName(folder.toStdString());
    // Drops the four characters of the extension: "Orders.DAT" opens table "Orders".
    table->SetTableName(name.left(name.size() - 4).toStdString());
    table->SetExclusive(true);
    try {
      table->Open();
    } catch (const peldan::EPELDANEngineError& e) {
      if (IsInUse(e.ErrorCode)) {
        Close();
        return false;
      }
      // The table that failed was not added to tables_ and is destroyed as the loop moves on.
      continue;
    } catch (const std::exception&) {
      continue;
    }
    tables_.push_back(std::move(table));
  }
  return true;
}

void TExclusiveTables::Close() {
  while (!tables_.empty()) {
    try {
      tables_.back()->Close();
    } catch (...) {
    }
    // Runs even when Close threw, so the loop ends and the table is still destroyed.
    tables_.pop_back();
  }
}

}  // namespace tessary
