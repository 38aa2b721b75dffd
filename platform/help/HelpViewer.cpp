#include "platform/help/HelpViewer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/desktop/ShellOpen.h"
#include "workbench/core/MessageService.h"

namespace tessary {

namespace {

IHelpService*& Current() {
  static IHelpService* current = nullptr;
  return current;
}

const char kHelpFolderName[] = "help";

// When the dialog that holds the help window closes, the window becomes one of its own again,
// so that the help the user is reading stays open.
class TReleaseOnHide : public QObject {
 public:
  TReleaseOnHide(QWidget& dialog, QPointer<QWidget>& window)
      : QObject(&dialog), dialog_(dialog), window_(window) {
    setObjectName(QStringLiteral("HelpReleaseOnHide"));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &dialog_ && event->type() == QEvent::Hide && window_ &&
        window_->parentWidget() == &dialog_) {
      // Hidden with the dialog, not by the user.
      const bool shown = !window_->isHidden();
      const QRect where = window_->geometry();
      window_->setParent(nullptr, Qt::Window);
      window_->setGeometry(where);
      if (shown) window_->show();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget& dialog_;
  QPointer<QWidget>& window_;
};

}  // namespace

void THelpViewer::KeepAfter(QWidget& dialog) {
  if (dialog.findChild<QObject*>(QStringLiteral("HelpReleaseOnHide"), Qt::FindDirectChildrenOnly))
    return;
  dialog.installEventFilter(new TReleaseOnHide(dialog, window_));
}

IHelpService& Help() {
  static THelpViewer viewer;
  return Current() ? *Current() : viewer;
}

IHelpService* SetHelpService(IHelpService* service) {
  IHelpService* previous = Current();
  Current() = service;
  return previous;
}

THelpViewer::THelpViewer(const QString& folder) : folder_(folder) {}

THelpViewer::~THelpViewer() {
  // The process-wide viewer outlives the application object; its window then goes with it.
  if (QCoreApplication::instance()) delete window_.data();
}

QString THelpViewer::DefaultHelpFolder() {
  if (QCoreApplication::instance()) {
    const QString beside =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kHelpFolderName);
    if (QFileInfo::exists(beside + QLatin1Char('/') + ContentsPage())) return beside;
  }
#ifdef TESSARY_HELP_BUILD_DIR
  return QStringLiteral(TESSARY_HELP_BUILD_DIR);
#else
  return QString();
#endif
}

QString THelpViewer::ContextPage(int context) {
  return QStringLiteral("context%1.html").arg(context);
}

void THelpViewer::ShowContents() {
  ShowPage(ContentsPage());
}

void THelpViewer::ShowContext(int context) {
  const QString folder = folder_.isEmpty() ? DefaultHelpFolder() : folder_;
  // Only a regular file is a page: a pipe of that name would be waited on when read.
  const bool own =
      context > 0 && QFileInfo(folder + QLatin1Char('/') + ContextPage(context)).isFile();
  ShowPage(own ? ContextPage(context) : ContentsPage());
}

void THelpViewer::Close() {
  if (window_) window_->close();
}

void THelpViewer::FollowLink(const QUrl& link) {
  const QString scheme = link.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
      scheme == QLatin1String("mailto")) {
    if (!ShellOpen().OpenUrl(link))
      Messages().Show(scheme == QLatin1String("mailto") ? kMailerFailed : kBrowserFailed, "",
                      TMsgIcon::Warning, TMsgButtons::Ok);
    return;
  }
  // A click hands over the link resolved against the page shown, as an absolute file: URL;
  // a link given as written is resolved the same way.
  const QUrl resolved = link.isRelative() && browser_ ? browser_->source().resolved(link) : link;
  if (!resolved.isLocalFile()) return;
  const QString folder = folder_.isEmpty() ? DefaultHelpFolder() : folder_;
  const QString home = QFileInfo(folder).canonicalFilePath();
  // Resolved through links, so that neither "..", nor a link in the folder, leads outside it.
  const QFileInfo target(QFileInfo(resolved.toLocalFile()).canonicalFilePath());
  if (home.isEmpty() || target.filePath().isEmpty() || target.absolutePath() != home ||
      !target.fileName().endsWith(QLatin1String(".html")))
    return;
  ShowPage(target.fileName(), resolved.fragment());
}

void THelpViewer::ShowPage(const QString& page, const QString& anchor) {
  const QString folder = folder_.isEmpty() ? DefaultHelpFolder() : folder_;
  const QString file = QDir(folder).filePath(page);
  if (folder.isEmpty() || !QFileInfo(file).isFile()) {
    Messages().Show("ヘルプファイルが見つかりません。", "エラー", TMsgIcon::Error, TMsgButtons::Ok);
    return;
  }
  // Asked from a modal dialog, the window belongs to that dialog: a window of its own would sit
  // behind it and take no input until the dialog closes.
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == window_) modal = nullptr;
  if (window_ && modal && window_->parentWidget() != modal) {
    window_->setParent(modal, Qt::Window);
  }
  if (modal) KeepAfter(*modal);
  if (!window_) {
    auto* w = new QWidget(modal, Qt::Window);
    w->setObjectName(QStringLiteral("HelpViewer"));
    w->setWindowTitle(QStringLiteral("テサリー ヘルプ"));
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->resize(640, 520);
    auto* contents = new QPushButton(QStringLiteral("目次"), w);
    contents->setObjectName(QStringLiteral("HelpContents"));
    auto* back = new QPushButton(QStringLiteral("戻る"), w);
    auto* forward = new QPushButton(QStringLiteral("進む"), w);
    auto* browser = new QTextBrowser(w);
    browser->setObjectName(QStringLiteral("HelpBrowser"));
    // Links are followed only to pages of the help folder.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(contents);
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(w);
    layout->addLayout(buttons);
    layout->addWidget(browser);
    QObject::connect(contents, &QPushButton::clicked, w, [this] { ShowContents(); });
    QObject::connect(back, &QPushButton::clicked, browser, &QTextBrowser::backward);
    QObject::connect(forward, &QPushButton::clicked, browser, &QTextBrowser::forward);
    QObject::connect(browser, &QTextBrowser::anchorClicked, w,
                     [this](const QUrl& url) { FollowLink(url); });
    // Escape closes it as it closes every dialog of the program.
    auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    QObject::connect(close, &QShortcut::activated, w, &QWidget::close);
    window_ = w;
    browser_ = browser;
  }
  QUrl url = QUrl::fromLocalFile(file);
  if (!anchor.isEmpty()) url.setFragment(anchor);
  browser_->setSource(url);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace tessary
