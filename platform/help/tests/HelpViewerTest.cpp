#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <cstdlib>

#include "platform/help/HelpViewer.h"
#include "workbench/core/MessageService.h"

namespace tessary {
namespace {

// Every help context the program's dialogs name.
const int kContexts[] = {15, 42, 68, 70, 83, 98, 173, 178, 179, 180, 181, 182, 183, 432};

class TCountingMessages : public TMessageService {
 public:
  TMsgResult Show(const std::string& Text, const std::string&, TMsgIcon, TMsgButtons) override {
    texts.push_back(Text);
    return TMsgResult::Ok;
  }
  std::vector<std::string> texts;
};

QString PageName(const THelpViewer& viewer) {
  return QFileInfo(viewer.Browser()->source().toLocalFile()).fileName();
}

TEST(HelpViewer, EveryContextHasAPageAndEveryLinkLeadsToOne) {
  const QDir pages(QStringLiteral(TESSARY_HELP_SOURCE_DIR));
  QStringList names{THelpViewer::ContentsPage()};
  for (int c : kContexts) names << THelpViewer::ContextPage(c);
  static const QRegularExpression link(QStringLiteral("href=\"([^\"]*)\""));
  for (const QString& name : names) {
    QFile f(pages.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    const QString html = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(html.contains(QStringLiteral("<title>"))) << name.toStdString();
    for (auto it = link.globalMatch(html); it.hasNext();) {
      const QString target = it.next().captured(1);
      EXPECT_TRUE(pages.exists(target)) << name.toStdString() << " -> " << target.toStdString();
    }
  }
}

TEST(HelpViewer, ShowsTheContextsPageInOneWindowAndCloses) {
  THelpViewer viewer(QStringLiteral(TESSARY_HELP_SOURCE_DIR));
  viewer.ShowContext(42);
  ASSERT_NE(viewer.Window(), nullptr);
  EXPECT_TRUE(viewer.Window()->isVisible());
  EXPECT_EQ(viewer.Window()->windowTitle(), QStringLiteral("テサリー ヘルプ"));
  EXPECT_EQ(PageName(viewer), QStringLiteral("context42.html"));
  EXPECT_EQ(viewer.Browser()->documentTitle(), QStringLiteral("データベースフォルダーの指定"));

  QWidget* window = viewer.Window();
  viewer.ShowContext(9999);  // no page of its own: the contents
  EXPECT_EQ(viewer.Window(), window);
  EXPECT_EQ(PageName(viewer), QStringLiteral("index.html"));

  // A link to a page of the folder is followed; one that leaves the folder is not.
  emit viewer.Browser()->anchorClicked(QUrl(QStringLiteral("context15.html")));
  EXPECT_EQ(PageName(viewer), QStringLiteral("context15.html"));
  emit viewer.Browser()->anchorClicked(QUrl(QStringLiteral("../../etc/passwd.html")));
  emit viewer.Browser()->anchorClicked(QUrl(QStringLiteral("https://example.com/x.html")));
  EXPECT_EQ(PageName(viewer), QStringLiteral("context15.html"));

  viewer.Close();
  EXPECT_FALSE(window->isVisible());
  viewer.Close();  // closed already: nothing
}

TEST(HelpViewer, MissingPagesGiveAnError) {
  TCountingMessages messages;
  TMessageService* previous = SetMessageService(&messages);
  THelpViewer viewer(QStringLiteral("/nonexistent/help"));
  viewer.ShowContents();
  EXPECT_EQ(viewer.Window(), nullptr);
  ASSERT_EQ(messages.texts.size(), 1u);
  EXPECT_EQ(messages.texts[0], "ヘルプファイルが見つかりません。");
  SetMessageService(previous);
}

// Pages are never opened unless they are regular files: a pipe in a page's place is a missing
// page (a context page falls back to the contents), never waited on.
TEST(HelpViewer, PipesInPlaceOfPagesAreMissingPages) {
  TCountingMessages messages;
  TMessageService* previous = SetMessageService(&messages);
  const QString base = qEnvironmentVariableIsEmpty("TESSARY_TEST_TMP")
                           ? QDir::tempPath()
                           : qEnvironmentVariable("TESSARY_TEST_TMP");
  const QString folder = base + QStringLiteral("/help-pipes-%1").arg(getpid());
  QDir().mkpath(folder);
  QFile::copy(QStringLiteral(TESSARY_HELP_SOURCE_DIR "/") + THelpViewer::ContentsPage(),
              folder + QLatin1Char('/') + THelpViewer::ContentsPage());
  ASSERT_EQ(mkfifo(QFile::encodeName(folder + QStringLiteral("/context70.html")).constData(), 0600),
            0);
  {
    THelpViewer viewer(folder);
    viewer.ShowContext(70);
    EXPECT_EQ(PageName(viewer), THelpViewer::ContentsPage());
    emit viewer.Browser()->anchorClicked(QUrl(QStringLiteral("context70.html")));
    EXPECT_EQ(PageName(viewer), THelpViewer::ContentsPage());
    EXPECT_EQ(messages.texts, std::vector<std::string>{"ヘルプファイルが見つかりません。"});
  }
  QDir(folder).removeRecursively();
  SetMessageService(previous);
}

TEST(HelpViewer, TheBuildCopiesThePages) {
  // Without pages beside the test program, the copy in the build tree.
  const QString folder = THelpViewer::DefaultHelpFolder();
  for (int c : kContexts)
    EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + THelpViewer::ContextPage(c))) << c;
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
