/*
 * Tests the picker and opener services against real Qt dialogs and small shell scripts. A file
 * dialog blocks its caller, so WhenFileDialog must be called first to schedule the answer that
 * will run inside the dialog's own event loop. The opener test writes scripts that log their
 * arguments and exit with a chosen code. The program has its own main because widgets need a
 * QApplication before they are used.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "platform/desktop/FilePicker.h"
#include "platform/desktop/ShellOpen.h"

namespace tessary {
namespace {

// Answers the next file dialog once it is open.
void WhenFileDialog(std::function<void(QFileDialog*)> answer) {
  // Polls every 10 ms, since the dialog does not exist yet when the answer is scheduled.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      // Stopped before answering, so the answer runs once. Deletion is deferred because the
      // timer's own signal is still being delivered.
      timer->stop();
      timer->deleteLater();
      answer(d);
    }
  });
  timer->start();
}

TEST(FilePicker, QtFolderDialogStartsWhereAskedAndGivesTheFolderWithoutSlash) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("TessaryDB")));
  // Capturing these by reference works because ChooseFolder does not return until the dialog has
  // been answered.
  QString caption, start;
  WhenFileDialog([&](QFileDialog* d) {
    caption = d->windowTitle();
    start = d->directory().absolutePath();
    // Into the folder, as the user would go: selectFile() leaves the name field alone while it
    // has the focus, which it has once the application is active (a second run of the test).
    d->setDirectory(dir.path() + QStringLiteral("/TessaryDB"));
    // accept() is protected in QFileDialog but public in QDialog; being virtual, the call still
    // reaches the file dialog's version.
    static_cast<QDialog*>(d)->accept();
  });
  TQtFilePicker picker;
  const QString chosen = picker.ChooseFolder(nullptr, QStringLiteral("フォルダの指定"), dir.path());
  EXPECT_EQ(caption, QStringLiteral("フォルダの指定"));
  EXPECT_EQ(start, QDir(dir.path()).absolutePath());
  EXPECT_EQ(chosen, QDir(dir.path()).absolutePath() + QStringLiteral("/TessaryDB"));

  WhenFileDialog([](QFileDialog* d) { d->reject(); });
  EXPECT_EQ(picker.ChooseFolder(nullptr, QStringLiteral("フォルダの指定"), dir.path()), QString());
}

TEST(FilePicker, ServicesAreReplacedForAScope) {
  TScriptedFilePicker scripted;
  scripted.Answer(QStringLiteral("/a/b.lzh"));
  IFilePicker* previous = SetFilePicker(&scripted);
  EXPECT_EQ(FilePicker().ChooseFileToOpen(nullptr, QStringLiteral("開く"), QStringLiteral("/a"),
                                          QStringLiteral("LZH (*.lzh)")),
            QStringLiteral("/a/b.lzh"));
  EXPECT_EQ(FilePicker().ChooseFolder(nullptr, QString(), QString()), QString());  // cancel
  ASSERT_EQ(scripted.Questions().size(), 2u);
  EXPECT_EQ(scripted.Questions()[0].filter, QStringLiteral("LZH (*.lzh)"));
  // The scripted picker is a local object, so the service must be put back before it goes out of
  // scope.
  SetFilePicker(previous);
  EXPECT_NE(&FilePicker(), static_cast<IFilePicker*>(&scripted));

  TDesktopShellOpen desktop;
  EXPECT_FALSE(desktop.OpenUrl(QUrl()));  // nothing to open
}

// The opener stands in for xdg-open: it records what it was given and ends as told.
TEST(ShellOpen, TheDesktopOpenerReportsWhetherAProgramWasStarted) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString log = dir.filePath(QStringLiteral("args"));
  auto opener = [&](int exitCode) {
    const QString name = dir.filePath(QStringLiteral("opener%1").arg(exitCode));
    QFile f(name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // Each argument is logged with a "|" after it, so an address split in two would show an extra
    // bar. The text is appended, not overwritten.
    f.write(
        QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" >> '%1'\necho 'no browser' >&2\nexit %2\n")
            .arg(log)
            .arg(exitCode)
            .toUtf8());
    // Closed before it is run, so the whole script is on disk and no writer holds the file.
    f.close();
    // Without the execute permission findExecutable would not find the script.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return name;
  };
  const QUrl page(QStringLiteral("https://example.invalid/a?b=1&c=2"));
  // A failing exit code still leaves a log, because the opener ran; a missing opener or an address
  // without a scheme leaves none.
  const struct {
    QString opener;
    QUrl url;
    bool opened;
    const char* logged;
  } cases[] = {
      {opener(0), page, true, "https://example.invalid/a?b=1&c=2|"},
      {opener(3), page, false, "https://example.invalid/a?b=1&c=2|"},  // no program for it
      {dir.filePath(QStringLiteral("missing")), page, false, ""},
      {opener(0), QUrl(QStringLiteral("-x")), false, ""},  // never passed as an option
      {opener(0), QUrl(QStringLiteral("mailto:a@example.invalid?subject=%E3%81%82")), true,
       "mailto:a@example.invalid?subject=%E3%81%82|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener.toStdString() + " " + c.url.toString().toStdString());
    // The scripts append, so an earlier row's address would otherwise still be in the log.
    QFile::remove(log);
    EXPECT_EQ(TDesktopShellOpen(c.opener).OpenUrl(c.url), c.opened);
    // When no opener ran there is no log; the open fails and the empty read matches the expected
    // "".
    QFile f(log);
    (void)f.open(QIODevice::ReadOnly);
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QString::fromUtf8(c.logged));
  }
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  // Set before QApplication, which reads it when constructed. The 0 keeps a platform that the
  // caller has already chosen.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
