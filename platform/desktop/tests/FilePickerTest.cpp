#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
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
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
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
  QString caption, start;
  WhenFileDialog([&](QFileDialog* d) {
    caption = d->windowTitle();
    start = d->directory().absolutePath();
    // Into the folder, as the user would go: selectFile() leaves the name field alone while it
    // has the focus, which it has once the application is active (a second run of the test).
    d->setDirectory(dir.path() + QStringLiteral("/TessaryDB"));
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
  SetFilePicker(previous);
  EXPECT_NE(&FilePicker(), static_cast<IFilePicker*>(&scripted));

  TDesktopShellOpen desktop;
  EXPECT_FALSE(desktop.OpenUrl(QUrl()));  // nothing to open
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
