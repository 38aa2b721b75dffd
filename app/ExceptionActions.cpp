#include "app/ExceptionActions.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/DamagedTables.h"
#include "app/DataModule.h"
#include "app/DataModuleServices.h"
#include "app/TessaryG.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"

namespace tessary {

TProgramExceptionHandler::TProgramExceptionHandler(peldan::TPELDANDatabase& Database,
                                                   IDatabaseFolderRole& Folder,
                                                   std::function<bool()> IsLanClient,
                                                   std::function<void()> RecreateTables)
    : database_(Database),
      folder_(Folder),
      isLanClient_(std::move(IsLanClient)),
      recreate_(std::move(RecreateTables)) {
  previous_ = InstallAppExceptionHandler(&handler_);
}

TProgramExceptionHandler::~TProgramExceptionHandler() {
  SetExceptionSink(std::move(previous_));
}

QString TProgramExceptionHandler::AppDir() {
  return folder_.AppDir();
}

bool TProgramExceptionHandler::IsLanClient() {
  return isLanClient_ ? isLanClient_() : tessary::IsLanClient;
}

peldan::TDataDirectory& TProgramExceptionHandler::EngineFolder() {
  if (!database_.Connected()) database_.Open();
  // Our own open tables would look like another program holding them.
  database_.CloseAllDataSets();
  auto* Folder = dynamic_cast<peldan::TDataDirectory*>(database_.Handle());
  if (!Folder) throw peldan::EDatabaseError("The database is not a local folder");
  return *Folder;
}

TTableRepair TProgramExceptionHandler::RepairTable(const QString& Table, bool RebuildIndex,
                                                   TDamageReport& Report) {
  return RepairDamagedTable(EngineFolder(), Table, RebuildIndex, Report);
}

TTableRepair TProgramExceptionHandler::SalvageTable(const QString& Table, TDamageReport& Report) {
  peldan::TDataDirectory& Folder = EngineFolder();
  return SalvageDamagedTable(Folder, database_.DatabaseName(), Table, Now(), Report);
}

TTableRepair TProgramExceptionHandler::SetAsideTable(const QString& Table, QString& Folder) {
  return SetAsideDamagedTable(EngineFolder(), Table, Now(), Folder);
}

void TProgramExceptionHandler::RecreateTables() {
  if (recreate_) {
    recreate_();
  } else if (DataModule1) {
    if (!DataModule1->DataModuleCreate(DataModule1)) return Terminate();
    // Another damaged table the set-up met comes back as an error of its own.
    if (std::exception_ptr Damage = DataModule1->TakeTableDamage()) std::rethrow_exception(Damage);
  }
}

void TProgramExceptionHandler::Terminate() {
  // Queued, so that it also ends a program whose event loop has not started yet; inside a modal
  // loop it ends that loop and the main one.
  QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
}

}  // namespace tessary
