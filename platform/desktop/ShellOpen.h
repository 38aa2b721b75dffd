#pragma once
// Opening a web page or a mail address with the desktop's own program, behind one service:
// the real one asks the desktop, tests install a recording one.
#include <QUrl>
#include <vector>

namespace tessary {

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

class TDesktopShellOpen : public IShellOpen {
 public:
  bool OpenUrl(const QUrl& url) override;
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
