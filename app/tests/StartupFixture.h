/*
 * Stands in for the machine around the data module, so that a test can script its start-up and
 * then read back what it asked for. The fixture prepares paths, globals and the component layer,
 * and hands its fake environment to each module it builds. A test fills in registry, ini files and
 * probe answers first, then calls Create(). The registry and the recorded calls belong to the
 * fixture, not the module, so a second Create() acts like a restart on the same machine.
 */
#pragma once
// The data module's set-up in a test: an installation folder "<tmp>/korv/tessary/" given through
// TESSARY_APP_DIR, a registry file of its own, scripted message boxes, and an environment whose
// clock only records the waits, whose probe answers from a table and whose random source is
// fixed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/DataModule.h"
#include "app/TessaryG.h"
#include "app/tests/GlobalsGuard.h"
#include "engine/components/PELDANEngine.h"
#include "engine/support/tests/OSTestSupport.h"
#include "platform/settings/IniFile.h"
#include "platform/settings/Registry.h"
#include "workbench/Messages.h"

namespace tessary::test {

class TFakeEnvironment : public TStartupEnvironment {
 public:
  explicit TFakeEnvironment(const QString& RegistryFile) : registry(RegistryFile) {}

  void Sleep(int Milliseconds) override {
    sleeps.push_back(Milliseconds);
    // The wait is recorded before the hook runs, so the hook gets a count from 1: the first wait
    // passes 1.
    if (onSleep) onSleep(static_cast<int>(sleeps.size()));
  }
  // The longest folder prefix in `reach` decides; Local otherwise.
  TFolderReach ProbeFolder(const QString& Folder, bool Explicit) override {
    probes.push_back({Folder, Explicit});
    TFolderReach Answer = TFolderReach::Local;
    // Starts below zero so that even an empty prefix, of length 0, can match and serve as a
    // default for all folders.
    qsizetype Longest = -1;
    for (const auto& [Prefix, R] : reach)
      if (Folder.startsWith(Prefix) && Prefix.size() > Longest) {
        Answer = R;
        Longest = Prefix.size();
      }
    return Answer;
  }
  // Scripted values are used up in order, then the fixed one repeats: with {777} the calls give
  // 777, 12345, 12345.
  uint32_t Random() override { return randoms.empty() ? 12345u : Next(); }
  QString ComputerName() override { return computerName; }
  TRegistry& Registry() override { return registry; }
  void UpgradeStep(TUpgradeStep Step) override {
    if (onUpgradeStep) onUpgradeStep(Step);
  }

  TRegistry registry;
  std::vector<int> sleeps;
  std::function<void(int)> onSleep;
  std::map<QString, TFolderReach> reach;
  std::vector<std::pair<QString, bool>> probes;
  std::vector<uint32_t> randoms;
  QString computerName = QStringLiteral("THISPC");
  std::function<void(TUpgradeStep)> onUpgradeStep;

 private:
  // Needs a non-empty `randoms`; Random() checks that first.
  uint32_t Next() {
    const uint32_t V = randoms.front();
    randoms.erase(randoms.begin());
    return V;
  }
};

class StartupTest : public ::testing::Test {
  // First, so that it is undone last.
  TGlobalsGuard globals_;

 protected:
  StartupTest()
      : root(QString::fromStdString(tmp.Path()) + u'/'),
        app(root + QStringLiteral("korv/tessary/")),
        env(root + QStringLiteral("reg.reg")),
        messageScope_(messages) {
    RegKey = "Software\\korv\\Tessary_2";
    MajorVersion = 2;
    UseApp(app);
    peldan::InitComponentLayer();
  }
  ~StartupTest() override {
    // The module goes while the component layer is still up; leaving it to the member's own
    // destruction would come after the shutdown.
    module.reset();
    peldan::ShutdownComponentLayer();
    unsetenv("TESSARY_APP_DIR");
  }

  void UseApp(const QString& Folder) {
    app = Folder;
    // The variable belongs to the whole process, so the destructor removes it again.
    setenv("TESSARY_APP_DIR", Folder.toLocal8Bit().constData(), 1);
  }
  // A fresh data module (the old one goes first: both would name PELDANDatabase1).
  TDataModule1& Module() {
    // Assigning alone would build the new module before destroying the old. References from an
    // earlier call dangle after this.
    module.reset();
    module = std::make_unique<TDataModule1>(&env);
    return *module;
  }
  bool Create() { return Module().DataModuleCreate(nullptr); }

  TRegIniFile Program() { return TRegIniFile(env.registry, QString::fromStdString(RegKey)); }
  // A missing value reads as an empty string, just like one stored empty.
  QString Setting(const char* Name) {
    return Program().ReadString(QStringLiteral("SETTING"), QString::fromUtf8(Name), QString());
  }
  void SetSetting(const char* Name, const QString& Value) {
    Program().WriteString(QStringLiteral("SETTING"), QString::fromUtf8(Name), Value);
  }
  std::optional<int32_t> VersionConst(const char* Name) {
    return env.registry.ReadInteger(QString::fromUtf8(kVersionConstKey), QString::fromUtf8(Name));
  }
  QString DBPathIni() {
    return TIniFile(app + QStringLiteral("DBPath.ini"))
        .ReadString(QStringLiteral("PELDAN"), QStringLiteral("PELDANDatabase1"), QString());
  }
  void SetDBPathIni(const QString& Folder) {
    // The constructor only composes the path of this folder and does not create it.
    QDir().mkpath(app);
    TIniFile(app + QStringLiteral("DBPath.ini"))
        .WriteString(QStringLiteral("PELDAN"), QStringLiteral("PELDANDatabase1"), Folder);
  }
  // Folder must end in a slash, since the name is simply appended: "db" would give
  // "dbDBCreate.ini" beside the folder.
  static void WriteLock(const QString& Folder, const QString& Name) {
    QDir().mkpath(Folder);
    TIniFile(Folder + QStringLiteral("DBCreate.ini"))
        .WriteString(QStringLiteral("CONST"), QStringLiteral("DBCreate"), Name);
  }
  // The database folder's table files, sorted.
  static QStringList TableFiles(const QString& Folder) {
    return QDir(Folder).entryList(
        {QStringLiteral("*.dat"), QStringLiteral("*.idx"), QStringLiteral("*.blb")}, QDir::Files,
        QDir::Name);
  }

  // Declaration order matters from here: `root` is built from `tmp`, `app` and `env` from `root`,
  // and the temporary folder outlives them all.
  peldan::ostest::TTempDir tmp;
  QString root;
  QString app;
  TFakeEnvironment env;
  TRecordingMessageService messages;
  std::unique_ptr<TDataModule1> module;

 private:
  // Declared after `messages`, so the scope ends before the service it refers to is destroyed.
  TMessageServiceScope messageScope_;
};

}  // namespace tessary::test
