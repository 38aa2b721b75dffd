#pragma once
// The two case tables in a temporary database folder, reached as the data module reaches them:
// a database component "PELDANDatabase1" and one table component for each, with the table case
// store over them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <memory>
#include <string>

#include "app/ApplicationTables.h"
#include "app/TableCaseStore.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANSession.h"
#include "engine/components/PELDANTable.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/tests/OSTestSupport.h"
#include "workbench/core/ShellServices.h"

namespace tessary::test {

// In a process of its own, with an engine that never saw the table: opens the table as any
// other program would. True when the open was refused with the table and its repair named.
inline bool RefusedElsewhere(const QString& Folder, const QString& Table) {
  const pid_t Child = fork();
  if (Child < 0) return false;
  if (Child == 0) {
    int Code = 1;
    try {
      peldan::ShutdownComponentLayer();
      peldan::InitComponentLayer();
      peldan::TPELDANTable T(nullptr);
      T.SetDatabaseName(Folder.toStdString());
      T.SetTableName(Table.toStdString());
      T.Open();
    } catch (const peldan::EPELDANEngineError& E) {
      const std::string Text = E.what();
      if (E.ErrorCode == peldan::PELDAN_HEADERCORRUPT &&
          Text.find("'" + Table.toStdString() + "'") != std::string::npos &&
          Text.find("REPAIR TABLE") != std::string::npos)
        Code = 0;
    } catch (...) {
    }
    _exit(Code);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// The database component and the case and machine tables on one folder, with the case store.
// A session name other than the default one makes a second "machine" in the same process: its
// own engine session, database component and tables on the same folder.
struct TCaseTables {
  explicit TCaseTables(const std::string& folder, const std::string& sessionName = {}) {
    if (!sessionName.empty()) {
      session = std::make_unique<peldan::TPELDANSession>(nullptr);
      session->SetSessionName(sessionName);
      database.SetSessionName(sessionName);
      for (peldan::TPELDANTable* t : {&cases, &rows, &csconm}) t->SetSessionName(sessionName);
    }
    database.SetDatabaseName("PELDANDatabase1");
    database.SetDirectory(folder);
    cases.SetDatabaseName("PELDANDatabase1");
    cases.SetTableName("SinseiT13");
    rows.SetDatabaseName("PELDANDatabase1");
    rows.SetTableName("SinseiT32");
    csconm.SetDatabaseName("PELDANDatabase1");
    csconm.SetTableName("CSConM");
  }
  void Create() {
    DefineSinseiT13(cases);
    DefineSinseiT32(rows);
    DefineCSConM(csconm);
    for (peldan::TPELDANTable* t : {&cases, &rows, &csconm}) CreateApplicationTable(*t);
  }
  std::unique_ptr<peldan::TPELDANSession> session;  // before the components that use it
  peldan::TPELDANDatabase database{nullptr};
  peldan::TPELDANTable cases{nullptr};
  peldan::TPELDANTable rows{nullptr};
  peldan::TPELDANTable csconm{nullptr};
  TTableCaseStore store{database, cases, rows};
};

// A case with n rows; the texts and numbers tell cases and rows apart.
inline TStoredCase MakeCase(int32_t seq, int rows) {
  TStoredCase c;
  c.Header.Code = CaseCode;
  c.Header.Seq = seq;
  c.Header.Name = "債務者" + std::to_string(seq);
  c.Header.GyosyaName = "債権者" + std::to_string(seq);
  c.Header.Biko = "備考";
  c.Header.StartDay = 38800 + seq % 8;  // before the first row
  c.Header.KeisanKind = seq % 6;
  c.Header.Riritsu = 29.2;
  c.Header.KabaraiRiritsu = 5;
  c.Header.StartKari = 1000 * seq;
  c.Header.SyonitiUmu = seq % 2 == 0;
  c.Header.HikiRiritu = 500000;
  c.Header.SeisanKind = 1;
  c.Header.CheckBox = seq % 2;
  for (int i = 0; i < rows; ++i)
    c.Rows.push_back({i, 38808.0 + 30 * i, i == 0 ? 500000 : 0, i == 0 ? 0 : 20000 + seq, 29.2});
  return c;
}

class CaseTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peldan::InitComponentLayer();
    tables = std::make_unique<TCaseTables>(dir.Path());
    tables->Create();
  }
  void TearDown() override {
    tables.reset();
    peldan::ShutdownComponentLayer();
  }
  TTableCaseStore& Store() { return tables->store; }

  peldan::ostest::TTempDir dir;
  std::unique_ptr<TCaseTables> tables;
};

}  // namespace tessary::test
