#pragma once
// Opening a web page or a mail address with the desktop's own program, behind one service:
// the real one asks the desktop, tests install a recording one.
#include <QString>
#include <QUrl>
#include <utility>
#include <vector>

namespace tessary {

// Said when no browser or mail program could be started for a page or a mail address.
inline constexpr const char* kBrowserFailed = "ﾌﾞﾗｳｻﾞｿﾌﾄ起動に失敗しました。";
inline constexpr const char* kMailerFailed = "ﾒｰﾗｰｿﾌﾄ起動に失敗しました。";

class IShellOpen {
 public:
  virtual ~IShellOpen() = default;
  // False when the desktop could not open it.
  virtual bool OpenUrl(const QUrl& url) = 0;
};

// The service in use: the desktop unless another one is installed.
IShellOpen& ShellOpen();
// Installs a service (not owned); nullptr goes back to the desktop. Returns the previous one.
IShellOpen* SetShellOpen(IShellOpen* service);

// Hands the address to the desktop's opener program (xdg-open), which starts the browser or the
// mail program. False when there is no opener, or it ends with a failure (no program for the
// address) within the wait; an opener still running after the wait has found one.
class TDesktopShellOpen : public IShellOpen {
 public:
  explicit TDesktopShellOpen(QString opener = QStringLiteral("xdg-open"), int waitMs = 3000)
      : opener_(std::move(opener)), waitMs_(waitMs) {}
  bool OpenUrl(const QUrl& url) override;

 private:
  QString opener_;
  int waitMs_;
};

// For tests: records the addresses and answers `result`.
class TRecordingShellOpen : public IShellOpen {
 public:
  bool OpenUrl(const QUrl& url) override {
    urls.push_back(url);
    return result;
  }
  bool result = true;
  std::vector<QUrl> urls;
};

}  // namespace tessary
