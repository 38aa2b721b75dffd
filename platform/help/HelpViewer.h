#pragma once
// The help viewer: one window over the HTML pages in the program's "help" folder, one page per
// help context ("context<n>.html") and the contents ("index.html"). Links between the pages
// work; no file outside the folder is ever opened.
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

#include "platform/help/Help.h"

class QTextBrowser;
class QWidget;

namespace tessary {

class THelpViewer : public IHelpService {
 public:
  // An empty folder means DefaultHelpFolder().
  explicit THelpViewer(const QString& folder = QString());
  ~THelpViewer() override;
  THelpViewer(const THelpViewer&) = delete;
  THelpViewer& operator=(const THelpViewer&) = delete;

  // "help" beside the program; in the build tree the pages copied there by the build.
  static QString DefaultHelpFolder();
  static QString ContextPage(int context);
  static QString ContentsPage() { return QStringLiteral("index.html"); }

  void ShowContents() override;
  // A context without a page of its own shows the contents.
  void ShowContext(int context) override;
  void Close() override;

  // The window and its browser while open (tests).
  QWidget* Window() const { return window_; }
  QTextBrowser* Browser() const { return browser_; }

 private:
  // A page of the folder, scrolled to the anchor when one is given.
  void ShowPage(const QString& page, const QString& anchor = QString());
  // A link clicked in a page: pages of the folder are shown, web and mail addresses go to the
  // desktop, anything else is refused.
  void FollowLink(const QUrl& link);
  // Gives the window back to the desktop when the dialog it was opened from closes.
  void KeepAfter(QWidget& dialog);
  QString folder_;
  QPointer<QWidget> window_;
  QPointer<QTextBrowser> browser_;
};

}  // namespace tessary
