#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "platform/desktop/ShellOpen.h"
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

// The link checker: every page of the folder is reached from the contents, every link leads to a
// page of the folder (and to an anchor that page has), and the contents lead to the guide.
TEST(HelpViewer, EveryContextHasAPageAndEveryLinkLeadsToOne) {
  const QDir pages(QStringLiteral(TESSARY_HELP_SOURCE_DIR));
  static const QRegularExpression link(QStringLiteral("href=\"([^\"]*)\""));
  auto html = [&](const QString& name) {
    QFile f(pages.filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  QStringList reached{THelpViewer::ContentsPage()};
  for (int i = 0; i < reached.size(); ++i) {
    const QString name = reached[i];
    const QString text = html(name);
    ASSERT_FALSE(text.isEmpty()) << name.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("<title>"))) << name.toStdString();
    for (auto it = link.globalMatch(text); it.hasNext();) {
      const QString target = it.next().captured(1);
      const QString page = target.section(u'#', 0, 0);
      const QString anchor = target.section(u'#', 1);
      const bool local =
          !page.contains(u'/') && !page.contains(u':') && page.endsWith(QLatin1String(".html"));
      EXPECT_TRUE(local && pages.exists(page))
          << name.toStdString() << " -> " << target.toStdString();
      if (!local || !pages.exists(page)) continue;
      if (!anchor.isEmpty())
        EXPECT_TRUE(html(page).contains(QStringLiteral("id=\"%1\"").arg(anchor)))
            << name.toStdString() << " -> " << target.toStdString();
      if (!reached.contains(page)) reached << page;
    }
  }
  for (int c : kContexts) EXPECT_TRUE(reached.contains(THelpViewer::ContextPage(c))) << c;
  for (const QString& file : pages.entryList({QStringLiteral("*.html")}, QDir::Files))
    EXPECT_TRUE(reached.contains(file)) << file.toStdString() << " is not reached";

  // The contents lead to a guide page for each part of the main task.
  const QString contents = html(THelpViewer::ContentsPage());
  for (const char* topic : {"guide-case.html", "guide-history.html", "guide-methods.html",
                            "guide-results.html", "guide-print.html"})
    EXPECT_TRUE(contents.contains(QStringLiteral("href=\"%1\"").arg(QLatin1String(topic))))
        << topic;
  // The six methods each by the name the wizard lists.
  const QString methods = html(QStringLiteral("guide-methods.html"));
  for (const char* name : {"常に365日として日割り計算", "閏年の暦年は年366日として日割り計算",
                           "計算基準日より1年後の期間に2月29日がある場合は366日として日割り計算",
                           "計算期間に2月29日がある場合は366日として日割り計算", "月割計算",
                           "月割計算。但し月未満の期間は365日の日割り計算"})
    EXPECT_TRUE(methods.contains(QString::fromUtf8(name))) << name;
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

  viewer.Close();
  EXPECT_FALSE(window->isVisible());
  viewer.Close();  // closed already: nothing
}

// Escape closes the help window, wherever in it the focus is.
TEST(HelpViewer, EscapeClosesTheWindow) {
  THelpViewer viewer(QStringLiteral(TESSARY_HELP_SOURCE_DIR));
  for (const char* focus : {"HelpBrowser", "HelpContents"}) {
    SCOPED_TRACE(focus);
    viewer.ShowContext(42);
    QWidget* w = viewer.Window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 1000));
    QApplication::setActiveWindow(w);
    auto* target = w->findChild<QWidget*>(QString::fromLatin1(focus));
    ASSERT_NE(target, nullptr);
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
  }
}

// Where the link text starts in the browser's viewport.
QPoint LinkPosition(QTextBrowser& browser, const QString& target) {
  for (QTextBlock b = browser.document()->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.charFormat().anchorHref() != target) continue;
      QTextCursor c(browser.document());
      c.setPosition(f.position() + 1);
      return browser.cursorRect(c).center();
    }
  return QPoint(-1, -1);
}

// Links as the browser hands them over: a click and Enter give the link resolved against the
// page, an absolute file: URL.
TEST(HelpViewer, ClickedLinksLeadToTheGuidePages) {
  THelpViewer viewer(QStringLiteral(TESSARY_HELP_SOURCE_DIR));
  viewer.ShowContents();
  QTextBrowser& browser = *viewer.Browser();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.Window(), 1000));
  QUrl handed;
  QObject::connect(&browser, &QTextBrowser::anchorClicked, [&](const QUrl& u) { handed = u; });

  const QPoint at = LinkPosition(browser, QStringLiteral("guide-methods.html"));
  ASSERT_GE(at.y(), 0);
  QTest::mouseClick(browser.viewport(), Qt::LeftButton, {}, at);
  EXPECT_TRUE(handed.isLocalFile()) << handed.toString().toStdString();
  EXPECT_EQ(PageName(viewer), QStringLiteral("guide-methods.html"));
  EXPECT_TRUE(browser.toPlainText().contains(QStringLiteral("月割計算")));

  // By the keyboard: Tab goes to the first link of the page, Enter follows it.
  viewer.ShowContents();
  browser.setFocus();
  QTest::keyClick(&browser, Qt::Key_Tab);
  QTest::keyClick(&browser, Qt::Key_Return);
  EXPECT_EQ(PageName(viewer), QStringLiteral("guide-case.html"));

  // Absolute links within the folder, with an anchor; the written, relative form too.
  const QString folder = QStringLiteral(TESSARY_HELP_SOURCE_DIR "/");
  emit browser.anchorClicked(QUrl::fromLocalFile(folder + QStringLiteral("context15.html")));
  EXPECT_EQ(PageName(viewer), QStringLiteral("context15.html"));
  emit browser.anchorClicked(QUrl(QStringLiteral("guide-history.html")));
  EXPECT_EQ(PageName(viewer), QStringLiteral("guide-history.html"));
  QUrl anchored = QUrl::fromLocalFile(folder + QStringLiteral("guide-case.html"));
  anchored.setFragment(QStringLiteral("lan"));
  emit browser.anchorClicked(anchored);
  EXPECT_EQ(PageName(viewer), QStringLiteral("guide-case.html"));
  EXPECT_EQ(browser.source().fragment(), QStringLiteral("lan"));
}

// Files outside the help folder are never loaded, however the link reaches them; web and mail
// addresses go to the desktop, which says when it has no program for them.
TEST(HelpViewer, LinksOutOfTheFolderAreNotFollowed) {
  TCountingMessages messages;
  TMessageService* previousMessages = SetMessageService(&messages);
  TRecordingShellOpen shell;
  IShellOpen* previousShell = SetShellOpen(&shell);
  const QString base = qEnvironmentVariable("TESSARY_TEST_TMP", QDir::tempPath()) +
                       QStringLiteral("/help-out-%1").arg(getpid());
  const QString folder = base + QStringLiteral("/help");
  QDir().mkpath(folder);
  for (const QString& page : {THelpViewer::ContentsPage(), QStringLiteral("guide-case.html")})
    QFile::copy(QStringLiteral(TESSARY_HELP_SOURCE_DIR "/") + page, folder + u'/' + page);
  // A page beside the folder, one in a folder whose name begins alike, and a link to it.
  for (const QString& outside :
       {base + QStringLiteral("/secret.html"), base + QStringLiteral("/help2/secret.html")}) {
    QDir().mkpath(QFileInfo(outside).absolutePath());
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html><body>secret</body></html>");
  }
  ASSERT_TRUE(
      QFile::link(base + QStringLiteral("/secret.html"), folder + QStringLiteral("/linked.html")));
  // A file in the folder that is not a page.
  {
    QFile notes(folder + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("secret notes");
  }
  {
    THelpViewer viewer(folder);
    viewer.ShowContents();
    QTextBrowser& browser = *viewer.Browser();
    const QString links[] = {
        QUrl::fromLocalFile(base + QStringLiteral("/secret.html")).toString(),
        QUrl::fromLocalFile(folder + QStringLiteral("/../secret.html")).toString(),
        QUrl::fromLocalFile(base + QStringLiteral("/help2/secret.html")).toString(),
        QUrl::fromLocalFile(folder + QStringLiteral("/linked.html")).toString(),
        QStringLiteral("../secret.html"),
        QStringLiteral("linked.html"),
        QUrl::fromLocalFile(folder + QStringLiteral("/notes.txt")).toString(),
        QStringLiteral("notes.txt"),
        QStringLiteral("file:///etc/passwd"),
        QStringLiteral("ftp://example.com/x.html"),
        QStringLiteral("javascript:alert(1)"),
    };
    for (const QString& link : links) {
      emit browser.anchorClicked(QUrl(link));
      EXPECT_EQ(PageName(viewer), THelpViewer::ContentsPage()) << link.toStdString();
      EXPECT_FALSE(browser.toPlainText().contains(QStringLiteral("secret"))) << link.toStdString();
    }
    EXPECT_TRUE(shell.urls.empty());
    EXPECT_TRUE(messages.texts.empty());

    emit browser.anchorClicked(QUrl(QStringLiteral("https://example.com/manual.html")));
    emit browser.anchorClicked(QUrl(QStringLiteral("mailto:support@example.com")));
    ASSERT_EQ(shell.urls.size(), 2u);
    EXPECT_EQ(shell.urls[0], QUrl(QStringLiteral("https://example.com/manual.html")));
    EXPECT_TRUE(messages.texts.empty());
    shell.result = false;
    emit browser.anchorClicked(QUrl(QStringLiteral("https://example.com/manual.html")));
    emit browser.anchorClicked(QUrl(QStringLiteral("mailto:support@example.com")));
    EXPECT_EQ(messages.texts, (std::vector<std::string>{kBrowserFailed, kMailerFailed}));
    EXPECT_EQ(PageName(viewer), THelpViewer::ContentsPage());
  }
  QDir(base).removeRecursively();
  SetShellOpen(previousShell);
  SetMessageService(previousMessages);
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

// Help asked from a modal dialog comes as a window of that dialog: a click reaches it while the
// dialog stays open.
TEST(HelpViewer, HelpFromAModalDialogTakesInputWhileTheDialogStaysOpen) {
  THelpViewer viewer(QStringLiteral(TESSARY_HELP_SOURCE_DIR));
  viewer.ShowContext(42);  // already open as a window of its own
  QDialog dialog;
  dialog.resize(300, 200);
  bool reached = false, dialogOpen = false;
  QTimer::singleShot(0, &dialog, [&] {
    viewer.ShowContext(15);
    QWidget* w = viewer.Window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w, 1000));
    auto* contents = w->findChild<QPushButton*>(QStringLiteral("HelpContents"));
    ASSERT_NE(contents, nullptr);
    // Through the window system, where a window blocked by the dialog loses the click.
    QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {},
                      contents->mapTo(w, contents->rect().center()));
    QCoreApplication::processEvents();
    reached = PageName(viewer) == QStringLiteral("index.html");
    dialogOpen = dialog.isVisible();
    dialog.reject();
  });
  dialog.exec();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(dialogOpen);
  // The help stays open after the dialog closed, and outlives it.
  ASSERT_NE(viewer.Window(), nullptr);
  EXPECT_TRUE(viewer.Window()->isVisible());
  EXPECT_EQ(viewer.Window()->parentWidget(), nullptr);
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
