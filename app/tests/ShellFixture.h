#pragma once
// The shell's dialogs in a test: a registry and an install folder in a temporary folder,
// scripted message boxes, date dialogs, pickers, help and web pages, and fakes of the data
// module's tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/DataModuleServices.h"
#include "app/tests/GlobalsGuard.h"
#include "platform/desktop/FilePicker.h"
#include "platform/desktop/ShellOpen.h"
#include "platform/help/Help.h"
#include "platform/settings/Registry.h"
#include "workbench/ServiceScope.h"
#include "workbench/core/ShellServices.h"
#include "workbench/tests/FormHarness.h"

namespace tessary::test {

// Opcfg as the table holds it: one row, PROXY_PORT a 16-bit field.
class TFakeOpcfg : public IOpcfgTable {
 public:
  std::optional<TOpcfgSettings> FirstSettingsRow() override { return row; }
  void PostSettingsRow(const TOpcfgSettings& Row) override {
    row = Row;
    ++posts;
  }
  std::optional<TOpcfgSettings> row;
  int posts = 0;
};

// CSConM: answers the rows of the asked version in key order.
class TFakeCSConM : public ICSConMTable {
 public:
  std::vector<TCSConMRow> RowsOfVersion(int32_t Ver) override {
    asked.push_back(Ver);
    std::vector<TCSConMRow> out;
    for (const TCSConMRow& r : rows)
      if (r.VER == Ver) out.push_back(r);
    return out;
  }
  std::vector<TCSConMRow> rows;
  std::vector<int32_t> asked;
};

class TFakeFolderRole : public IDatabaseFolderRole {
 public:
  QString AppDir() override { return appDir; }
  QString DBDir() override { return dbDir; }
  void SetDatabaseFolder(const QString& DBDir, bool IsLanClient) override {
    dbDir = DBDir;
    isLanClient = IsLanClient;
    ++changes;
  }
  QString appDir, dbDir;
  bool isLanClient = false;
  int changes = 0;
};

using THelpScope = TServiceScope<IHelpService, &SetHelpService>;
using TPickerScope = TServiceScope<IFilePicker, &SetFilePicker>;
using TShellOpenScope = TServiceScope<IShellOpen, &SetShellOpen>;

class ShellTest : public ::testing::Test {
  // First, so that it is undone last.
  TGlobalsGuard globals_;

 protected:
  ShellTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shellXXXXXX").string();
    dir_ = QString::fromStdString(mkdtemp(tmpl.data()));
    registry = std::make_unique<TRegistry>(dir_ + QStringLiteral("/reg.reg"));
  }
  ~ShellTest() override {
    registry.reset();
    QDir(dir_).removeRecursively();
  }

  TRegIniFile Ini() { return TRegIniFile(*registry, QString::fromStdString(RegKey)); }
  // A folder below the test's temporary folder, made with its parents; "/" at the end.
  QString Folder(const QString& relative) {
    QDir().mkpath(dir_ + QLatin1Char('/') + relative);
    return dir_ + QLatin1Char('/') + relative + QLatin1Char('/');
  }
  static void Touch(const QString& file) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  std::unique_ptr<TRegistry> registry;
  TScriptedServices services;
  TRecordingHelpService help;
  TScriptedFilePicker picker;
  TRecordingShellOpen shell;

 private:
  QString dir_;
  THelpScope helpScope_{help};
  TPickerScope pickerScope_{picker};
  TShellOpenScope shellScope_{shell};
};

}  // namespace tessary::test
