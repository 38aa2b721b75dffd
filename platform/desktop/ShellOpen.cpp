#include "platform/desktop/ShellOpen.h"

#include <QDesktopServices>

namespace tessary {

namespace {

IShellOpen*& Current() {
  static IShellOpen* current = nullptr;
  return current;
}

}  // namespace

IShellOpen& ShellOpen() {
  static TDesktopShellOpen desktop;
  return Current() ? *Current() : desktop;
}

IShellOpen* SetShellOpen(IShellOpen* service) {
  IShellOpen* previous = Current();
  Current() = service;
  return previous;
}

bool TDesktopShellOpen::OpenUrl(const QUrl& url) {
  return url.isValid() && QDesktopServices::openUrl(url);
}

}  // namespace tessary
