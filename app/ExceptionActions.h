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
  // Without IsLanClient the program's LAN role is read; without RecreateTables the data module's
  // set-up runs (DataModuleCreate), and the program ends when that says so.
  TProgramExceptionHandler(peldan::TPELDANDatabase& Database, IDatabaseFolderRole& Folder,
                           std::function<bool()> IsLanClient = nullptr,
                           std::function<void()> RecreateTables = nullptr);
  // Puts the sink back that was installed before.
  ~TProgramExceptionHandler() override;

  TAppExceptionHandler& Handler() { return handler_; }

  QString AppDir() override;
  bool IsLanClient() override;
  TTableRepair RepairTable(const QString& Table, bool RebuildIndex, TDamageReport& Report) override;
  TTableRepair SalvageTable(const QString& Table, TDamageReport& Report) override;
  TTableRepair SetAsideTable(const QString& Table, QString& Folder) override;
  void RecreateTables() override;
  void Terminate() override;
  void RefreshCaseList() override {
    if (Refresh) Refresh();
  }

  // The case list that shows the mended tables; none while no window shows one.
  std::function<void()> Refresh;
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
