#pragma once
// The global exception handler as the running program has it: its actions work on the data
// module's database and folder, and while this object lives it is the program's exception sink.
#include <QDateTime>
#include <functional>
#include <memory>

#include "app/AppExceptionHandler.h"
#include "workbench/core/ExceptionSink.h"

namespace peldan {
class TDataDirectory;
class TPELDANDatabase;
}  // namespace peldan

namespace tessary {

class IDatabaseFolderRole;

class TProgramExceptionHandler : public IExceptionActions {
 public:
  // RecreateTables is the data module's set-up (DataModuleCreate).
  TProgramExceptionHandler(peldan::TPELDANDatabase& Database, IDatabaseFolderRole& Folder,
                           std::function<bool()> IsLanClient, std::function<void()> RecreateTables);
  // Puts the sink back that was installed before.
  ~TProgramExceptionHandler() override;

  TAppExceptionHandler& Handler() { return handler_; }

  QString AppDir() override;
  bool IsLanClient() override { return isLanClient_ && isLanClient_(); }
  TTableRepair RepairTable(const QString& Table, bool RebuildIndex) override;
  TTableRepair SetAsideTable(const QString& Table, QString& Folder) override;
  void RecreateTables() override;
  void Terminate() override;

  // The clock that names the folder of set-aside files.
  std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };

 private:
  peldan::TDataDirectory& EngineFolder();

  peldan::TPELDANDatabase& database_;
  IDatabaseFolderRole& folder_;
  std::function<bool()> isLanClient_;
  std::function<void()> recreate_;
  TAppExceptionHandler handler_{*this};
  TExceptionSink previous_;
};

}  // namespace tessary
