#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include "app/ProgramMain.h"
#include "app/tests/StartupFixture.h"
#include "platform/instance/SingleInstance.h"
#include "workbench/Utilities.h"

namespace tessary::test {
namespace {

TEST(ProgramVersion, TheMajorVersionNamesTheRegistryKey) {
  const struct {
    const char* Version;
    const char* Major;
    const char* Key;
  } Cases[] = {{"2.0.0.0", "2", "Software\\korv\\Tessary_2"},
               {"10.3.1.7", "10", "Software\\korv\\Tessary_10"}};
  for (const auto& C : Cases) {
    EXPECT_EQ(MajorVersionText(QString::fromUtf8(C.Version)), QString::fromUtf8(C.Major));
    EXPECT_EQ(RegKeyOf(QString::fromUtf8(C.Major)), C.Key);
  }
}

class ProgramMainTest : public StartupTest {
 protected:
  ProgramMainTest() {
    seams.Environment = &env;
    seams.InstanceFolder = root + QStringLiteral("run");
    seams.ProgramFile = root + QStringLiteral("Tessary2");
    SetMainWindowFactory([this](TDataModule1& M) {
      ++windows;
      dbDirSeen = M.DBDir();
      tableDamage = M.TakeTableDamage() != nullptr;
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
      return std::make_unique<QWidget>();
    });
  }
  ~ProgramMainTest() override { SetMainWindowFactory(nullptr); }

  int Run() {
    const int Result = ProgramMain(0, nullptr, seams);
    // quit() closes the window, and Qt answers the last window closing with a quit of its own,
    // still queued when the loop has ended. Delivered outside a loop it marks the application as
    // quitting, and every modal dialog of a later test would return at once.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    return Result;
  }

  TProgramSeams seams;
  int windows = 0;
  QString dbDirSeen;
  bool tableDamage = false;
};

TEST_F(ProgramMainTest, AStartSetsUpTheDataModuleShowsTheMainWindowAndFreesTheMarker) {
  RegKey.clear();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(dbDirSeen, app + QStringLiteral("TessaryDB/"));
  EXPECT_EQ(RegKey, RegKeyOf(MajorVersionText(ProgramVersionText())));
  EXPECT_EQ(QApplication::applicationDisplayName(), QString::fromUtf8(kProgramTitle));
  EXPECT_EQ(DataModule1, nullptr);
  EXPECT_TRUE(messages.Shown().empty());
  EXPECT_FALSE(QFile::exists(root + QStringLiteral("run/Tessary2")));
}

TEST_F(ProgramMainTest, ASecondCopyIsRefusedAndCallsTheRunningOneToTheFront) {
  TSingleInstance Running(QStringLiteral("Tessary2"), seams.InstanceFolder);
  ASSERT_EQ(Running.Start(), TSingleInstance::TState::Running);
  int Calls = 0;
  QObject::connect(&Running, &TSingleInstance::FrontRequested, [&] { ++Calls; });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(windows, 0);
  EXPECT_EQ(messages.LastText(), QString::fromUtf8(kAlreadyRunningMessage));
  EXPECT_EQ(messages.Shown()[0].icon, TMsgIcon::Warning);
  QElapsedTimer Clock;
  Clock.start();
  while (Calls == 0 && Clock.elapsed() < 5000) QCoreApplication::processEvents();
  EXPECT_EQ(Calls, 1);

  // A copy of the program under another file name runs.
  seams.ProgramFile = root + QStringLiteral("Tessary2-test");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(windows, 1);
}

TEST_F(ProgramMainTest, ALeftOverMarkerIsReportedOnceAndRemoved) {
  QDir().mkpath(seams.InstanceFolder);
  QFile Marker(seams.InstanceFolder + QStringLiteral("/Tessary2"));
  ASSERT_TRUE(Marker.open(QIODevice::WriteOnly));
  Marker.close();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(windows, 0);
  EXPECT_EQ(messages.LastText(), QString::fromUtf8(kAbnormalEndMessage));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(windows, 1);
}

TEST_F(ProgramMainTest, TheSetupDecidesWhetherTheMainWindowComes) {
  // The set-up ends the program: no main window, the marker is given up.
  UseApp(root + QStringLiteral("elsewhere/tessary/"));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(windows, 0);
  EXPECT_EQ(messages.LastText(), QString::fromUtf8(kNotInKorvMessage));

  // A damaged table is left for the main window's handler: the rest is set up, nothing is
  // shown yet, and the main window comes.
  messages.Clear();
  UseApp(root + QStringLiteral("korv/tessary/"));
  const QString Db = app + QStringLiteral("TessaryDB/");
  QDir().mkpath(Db);
  QFile Damaged(Db + QStringLiteral("SinseiT13.dat"));
  ASSERT_TRUE(Damaged.open(QIODevice::WriteOnly));
  Damaged.write("not a table");
  Damaged.close();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
  EXPECT_EQ(windows, 1);
  EXPECT_TRUE(tableDamage);
  for (const char* Table : {"SinseiT32", "CSConM", "Opcfg"})
    EXPECT_TRUE(QFile::exists(Db + Table + QStringLiteral(".dat"))) << Table;
}

}  // namespace
}  // namespace tessary::test
