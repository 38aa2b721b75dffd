#pragma once
// The engine's side of mending a damaged table of the database folder: a repair in place that
// names the cases it changed, a salvage that makes the table anew from the program's own
// definition with every record still whole, and, when neither works, the table's files kept in
// a dated folder before the engine removes them. At start, each application table is checked
// against its definition.
#include <QDateTime>
#include <QString>
#include <string>
#include <string_view>

#include "app/AppExceptionHandler.h"

namespace peldan {
class TDataDirectory;
}

namespace tessary {

// Repairs the table on an exclusive cursor (every index rebuilt when RebuildIndex; the indexes
// the program defines put back) and checks the result: Done only when it verifies sound and,
// in a table of the program's field count, no field differs from the definition by the
// repair's doing (a header repair may rename a field, or cut one's size), Failed with the files
// as they were otherwise. InUse when the table cannot be had exclusively. Report names the
// folder where the engine kept the files before the repair and, for a case table, the cases
// whose records it changed or dropped or a power cut took off the file's end, by the old index's
// keys where the records no longer tell, and counts the records lost whose case nothing tells.
TTableRepair RepairDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                bool RebuildIndex, TDamageReport& Report);

// For one of the application tables: sets its files aside, creates it anew (on the database
// component named DatabaseName) and carries over every record of the old data file whose stored
// hash still holds, read with the program's own record layout. The records not carried over are
// counted from what was read, the old index's keys and the old header's count, whichever tells
// more (a file cut to nothing holds none), and their cases named as far as keys or fields tell.
// Failed for any other table.
TTableRepair SalvageDamagedTable(peldan::TDataDirectory& Folder, const std::string& DatabaseName,
                                 const QString& Table, const QDateTime& Now, TDamageReport& Report);

// Copies the table's files (found with the engine's extensions, ignoring ASCII case) into the
// new folder "DAMAGED_yyyymmdd_hhmmss/" of the database folder, synced, then deletes the table
// through the engine. InUse (and no copy left) when another process holds it. Raises when a copy
// fails; the table is untouched then. Saved is the folder, with a trailing "/".
TTableRepair SetAsideDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                  const QDateTime& Now, QString& Saved);

enum class TTableCheck {
  Sound,          // as defined, or of other sound fields, used as they are
  IndexRestored,  // an index the definition has was missing and is built again
  InUse           // another process holds it: not checked
};

// The start-up check of an application table against its definition: a lost primary index is
// built again; a table that does not verify raises the engine's 8962 (a record is damaged) or
// 8965 (only its indexes are), and one with a field the engine's header repair renamed 8961,
// for the exception handler to mend and report. A table of sound fields other than the
// program's (an older case table, a field added, widened or altered) is left as it is, not
// verified: only the program's own layout could be made anew. Damage met on opening, and
// the refusal of a table a crash cut short and that awaits its repair (whichever process cut
// it), raise as they are.
TTableCheck CheckApplicationTable(peldan::TDataDirectory& Folder, std::string_view Table);

}  // namespace tessary
