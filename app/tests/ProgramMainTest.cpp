#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/DataModule.h"
#include "app/ProgramMain.h"
#include "app/Tessary01.h"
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

// A database folder named in DBPath.ini that cannot take the tables: one message naming it and
// why, the folder question once, and no main window on a folder that would only fail.
TEST_F(ProgramMainTest, AnUnwritableFolderIsSaidOnceAndAskedOnce) {
  QDir().mkpath(root + QStringLiteral("ro"));
  QFile(root + QStringLiteral("ro/")).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  QFile Plain(root + QStringLiteral("plain"));
  ASSERT_TRUE(Plain.open(QIODevice::WriteOnly));
  Plain.close();
  struct Case {
    QString folder, reason;
  };
  std::vector<Case> Cases = {
      {root + QStringLiteral("plain/"), QStringLiteral("フォルダではありません")},
      {root + QStringLiteral("plain/TessaryDB/"), QStringLiteral("フォルダがありません")},
  };
  // The owner's write bit means nothing to root.
  if (geteuid() != 0) Cases.push_back({root + QStringLiteral("ro/"), QString()});
  for (const TMsgResult Answer : {TMsgResult::Cancel, TMsgResult::Ok})
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.folder.toStdString());
      SetDBPathIni(C.folder);
      messages.Clear();
      messages.Answer(TMsgResult::Ok).Answer(Answer);
      EXPECT_EQ(Run(), 0);
      EXPECT_EQ(windows, 0);
      ASSERT_EQ(messages.Shown().size(), 2u);
      const QString Said = messages.Shown()[0].text;
      EXPECT_TRUE(Said.startsWith(QStringLiteral("【データベースフォルダ】に書き込めない")));
      EXPECT_TRUE(Said.contains(C.folder) && Said.contains(C.reason)) << Said.toStdString();
      EXPECT_EQ(messages.Shown()[1].text, QString::fromUtf8(kLocalFolderQuestion));
      EXPECT_EQ(messages.Shown()[1].defaultButton, TMsgResult::Cancel);
      // OK gives the folder up: the next start uses the local one.
      EXPECT_EQ(QFile::exists(app + QStringLiteral("DBPath.ini")), Answer == TMsgResult::Cancel);
    }
  QFile(root + QStringLiteral("ro/"))
      .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Pipes in the place of every file the start reads by a fixed name. The start runs here while a
// watchdog waits: past the deadline it records the hang and opens each pipe for writing, which
// lets a blocked open return, so the test fails instead of hanging.
TEST_F(ProgramMainTest, PipesAtTheFixedNamesNeverHoldTheStart) {
  const QString Db = app + QStringLiteral("TessaryDB/");
  QDir().mkpath(Db);
  const QStringList Pipes = {app + QStringLiteral("tessUp2.exe"),
                             app + QStringLiteral("DBPath.ini"),
                             Db + QStringLiteral("DBCreate.ini"), root + QStringLiteral("reg.reg")};
  for (const QString& P : Pipes) ASSERT_EQ(mkfifo(QFile::encodeName(P).constData(), 0600), 0);
  SetMainWindowFactory([this](TDataModule1& M) -> std::unique_ptr<QWidget> {
    ++windows;
    auto W = TTessary01F::FromDataModule(M);
    // Two turns of the loop: the first show's own work (the updater swap) comes in between.
    QTimer::singleShot(0, W.get(), [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); });
    return W;
  });

  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false, Hung = false;
  std::thread Watchdog([&] {
    std::unique_lock Lock(Mutex);
    if (Finished.wait_for(Lock, std::chrono::seconds(5), [&] { return Done; })) return;
    Hung = true;
    while (!Done) {
      Lock.unlock();
      for (const QString& P : Pipes) {
        const int Fd = ::open(QFile::encodeName(P).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (Fd >= 0) ::close(Fd);
      }
      Lock.lock();
      Finished.wait_for(Lock, std::chrono::milliseconds(50), [&] { return Done; });
    }
  });
  Run();
  {
    std::lock_guard Lock(Mutex);
    Done = true;
  }
  Finished.notify_all();
  Watchdog.join();
  EXPECT_FALSE(Hung) << "the start waited on a pipe";
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(DataModule1, nullptr);
  // The swap refused the pipe: nothing took the updater's name.
  EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("tessUp.exe")));
}

}  // namespace
}  // namespace tessary::test
