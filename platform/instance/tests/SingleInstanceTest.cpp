/*
 * Checks the single-instance guard against real files, locks and sockets, with each test in its
 * own temporary folder. Several instances in one process act as separate copies, while a forked
 * child is used where a copy must die without its destructor. A front request is delivered through
 * Qt events, so main creates an application object and the waiting test pumps events itself.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "platform/instance/SingleInstance.h"

namespace tessary {
namespace {

using TState = TSingleInstance::TState;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Not created here: Start makes it, and one test puts a plain file in its place.
  QString Folder() const { return dir_.path() + QStringLiteral("/run"); }

 private:
  QTemporaryDir dir_;
};

TEST_F(SingleInstanceTest, ASecondStartIsRefusedAndCallsTheFirstToTheFront) {
  TSingleInstance First(QStringLiteral("Tessary2"), Folder());
  ASSERT_EQ(First.Start(), TState::Running);
  EXPECT_TRUE(QFile::exists(First.MarkerPath()));
  int Calls = 0;
  QObject::connect(&First, &TSingleInstance::FrontRequested, [&] { ++Calls; });

  TSingleInstance Second(QStringLiteral("Tessary2"), Folder());
  // Start opens the marker anew, so its flock conflicts with First's even within one process.
  EXPECT_EQ(Second.Start(), TState::AlreadyRunning);
  // True means only that the request was written; First emits its signal once the loop below
  // processes events.
  EXPECT_TRUE(Second.AskRunningToFront());
  QElapsedTimer Clock;
  Clock.start();
  while (Calls == 0 && Clock.elapsed() < 5000) QCoreApplication::processEvents();
  EXPECT_EQ(Calls, 1);
  EXPECT_TRUE(QFile::exists(First.MarkerPath())) << "the refused start leaves the marker alone";

  // A copy under another file name is not refused.
  TSingleInstance Other(QStringLiteral("Tessary2-copy"), Folder());
  EXPECT_EQ(Other.Start(), TState::Running);

  First.Release();
  EXPECT_FALSE(QFile::exists(First.MarkerPath()));
  EXPECT_EQ(Second.Start(), TState::Running);
  // QDir::System is needed for the sockets to be listed.
  EXPECT_EQ(QDir(Folder()).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name),
            QStringList({"Tessary2", "Tessary2-copy", "Tessary2-copy.socket", "Tessary2.socket"}))
      << "no temporary marker is left";
}

TEST_F(SingleInstanceTest, AfterAKillTheNextStartReportsItAndTheOneAfterRuns) {
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TSingleInstance Killed(QStringLiteral("Tessary2"), Folder());
    // SIGKILL skips the destructor: marker and socket file stay, but the kernel drops the lock.
    if (Killed.Start() == TState::Running) raise(SIGKILL);
    _exit(1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFSIGNALED(Status));

  TSingleInstance Next(QStringLiteral("Tessary2"), Folder());
  // This start deletes the marker without taking it, so Next holds nothing and After can run.
  EXPECT_EQ(Next.Start(), TState::AbnormalEnd);
  EXPECT_FALSE(QFile::exists(Next.MarkerPath()));
  EXPECT_FALSE(Next.AskRunningToFront(200)) << "nobody listens on the left-over socket";
  TSingleInstance After(QStringLiteral("Tessary2"), Folder());
  EXPECT_EQ(After.Start(), TState::Running);
}

TEST_F(SingleInstanceTest, AMarkerThatCannotBeMadeFailsAndLeavesNothing) {
  QFile Blocker(Folder());
  ASSERT_TRUE(Blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  Blocker.close();
  TSingleInstance Instance(QStringLiteral("Tessary2"), Folder() + QStringLiteral("/sub"));
  EXPECT_EQ(Instance.Start(), TState::Failed);
  EXPECT_FALSE(QFile::exists(Instance.MarkerPath()));
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
