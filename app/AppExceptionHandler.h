#pragma once
// The program's last word on every error that escapes an event handler: engine errors become
// Japanese messages (and, for a damaged table, a repair), missing or refused database folders
// get their advice, a few harmless errors are hidden, and anything else offers to end the
// program. Main thread only.
#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace tessary {

enum class TTableRepair {
  Done,   // the table is sound again (or its files were set aside)
  InUse,  // another process holds the table; nothing was changed
  Failed  // the engine could not repair it
};

// A case whose records a repair or salvage touched, as far as its record could be read.
struct TDamagedCase {
  int32_t Seq = -1;  // the case number; -1 when unreadable
  QString Name;      // the debtor; empty when unreadable
  friend bool operator==(const TDamagedCase&, const TDamagedCase&) = default;
};

// What mending a table did to its cases, for the user.
struct TDamageReport {
  QString Folder;                     // where the table's files were kept as they were
  std::vector<TDamagedCase> Changed;  // records kept but changed by the repair
  std::vector<TDamagedCase> Lost;     // records not recovered
  int Carried = 0;                    // a salvage's records carried over ...
  int NotCarried = 0;                 // ... and those it could not carry over
  int UnknownLost = 0;                // records not recovered whose case cannot be told
};

// What the handler does beyond showing boxes, so its rules run in tests without an engine.
class IExceptionActions {
 public:
  virtual ~IExceptionActions() = default;
  // The install folder with a trailing "/"; DBPath.ini lives there.
  virtual QString AppDir() = 0;
  virtual bool IsLanClient() = 0;
  // Repairs the data module's table in place; RebuildIndex rebuilds its indexes in any case.
  // Done only when the table verifies sound afterwards.
  virtual TTableRepair RepairTable(const QString& Table, bool RebuildIndex,
                                   TDamageReport& Report) = 0;
  // Sets the table's files aside and makes the table anew from the program's own definition,
  // carrying over every record that is still whole.
  virtual TTableRepair SalvageTable(const QString& Table, TDamageReport& Report) = 0;
  // Copies the table's files into a new folder of the database folder and removes them through
  // the engine; Folder is that folder. Raises when the copy fails (nothing is removed then).
  virtual TTableRepair SetAsideTable(const QString& Table, QString& Folder) = 0;
  // The data module's set-up again, which creates a missing table empty.
  virtual void RecreateTables() = 0;
  // Asks the application to end; the handler returns first.
  virtual void Terminate() = 0;
  // Shows the stored cases again after a table changed under the case list.
  virtual void RefreshCaseList() = 0;
};

// The name of the data module's table an engine error names in its ErrorTable ("SinseiT13",
// "SinseiT32", "CSConM", "Opcfg"), ignoring ASCII case, a folder and a data extension; empty
// for any other table.
QString AppTableOfError(const std::string& ErrorTable);

// Whether an engine error tells of a damaged file of one of the data module's tables.
bool IsTableDamage(uint16_t Code, const std::string& ErrorTable);
// The error's text as a box shows it: an engine error without the advice the engine appends
// for the users of its own tools (which statement to run).
QString EngineErrorText(const std::exception& Error);
// Whether the error is the engine's refusal of a table that a crash cut short and that waits
// for its repair: no byte of it is damaged, the repair names the records lost.
bool IsCutRefusal(const std::exception& Error);

class TAppExceptionHandler {
 public:
  explicit TAppExceptionHandler(IExceptionActions& Actions) : actions_(Actions) {}

  // The application's exception event. Errors raised by the actions leave it.
  void AppExceptionHandler(QObject* Sender, std::exception_ptr Error);

 private:
  void EngineError(const std::exception& Error, uint16_t Code, const std::string& ErrorTable);
  void DamagedTable(const QString& Message, const std::string& ErrorTable, bool IndexOnly,
                    bool Cut);
  // Makes the table anew with what can still be read of it, else sets it aside.
  TTableRepair SalvageOrSetAside(const QString& Table);
  void AskLocalFolder();
  void OtherError(const std::exception* Error, const QString& Text);

  IExceptionActions& actions_;
};

// Makes the handler the program's exception sink (event handlers, the wizard's handlers). An
// error the handler itself raises goes back to the event loop and returns to it as a new error.
// Null restores the default box. Returns the sink installed before.
std::function<void(std::exception_ptr)> InstallAppExceptionHandler(TAppExceptionHandler* Handler);

}  // namespace tessary
