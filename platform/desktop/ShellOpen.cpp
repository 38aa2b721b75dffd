#include "platform/desktop/ShellOpen.h"

#include <QProcess>
#include <QStandardPaths>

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
  // Only an absolute address goes out, as one argument: it can never read as an option.
  if (!url.isValid() || url.scheme().isEmpty()) return false;
  const QString program = QStandardPaths::findExecutable(opener_);
  if (program.isEmpty()) return false;
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments({url.toString(QUrl::FullyEncoded)});
  // The opener's own complaints are in English and for no one; the failure is reported instead.
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start();
  if (!process->waitForStarted(waitMs_)) {
    delete process;
    return false;
  }
  if (process->waitForFinished(waitMs_)) {
    const bool opened = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    delete process;
    return opened;
  }
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  return true;
}

}  // namespace tessary
