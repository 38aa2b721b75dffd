#pragma once
// The engine's side of mending a damaged table of the database folder: a repair in place, and,
// when that fails, the table's files kept in a dated folder before the engine removes them.
#include <QDateTime>
#include <QString>

#include "app/AppExceptionHandler.h"

namespace peldan {
class TDataDirectory;
}

namespace tessary {

// Repairs the table on an exclusive cursor (every index rebuilt when RebuildIndex) and checks
// the result. InUse when the table cannot be had exclusively.
TTableRepair RepairDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                bool RebuildIndex);

// Copies the table's files (found with the engine's extensions, ignoring ASCII case) into the
// new folder "DAMAGED_yyyymmdd_hhmmss/" of the database folder, synced, then deletes the table
// through the engine. InUse (and no copy left) when another process holds it. Raises when a copy
// fails; the table is untouched then. Saved is the folder, with a trailing "/".
TTableRepair SetAsideDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                  const QDateTime& Now, QString& Saved);

}  // namespace tessary
