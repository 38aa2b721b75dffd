#pragma once
// One running copy per program file name and user: a marker file named after the program file
// in the per-user runtime folder, created only when absent and held locked while the program
// runs, and a local socket beside it through which a second start calls the running copy to
// the front. A marker that nobody holds was left by a copy that did not end normally.
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace tessary {

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class TState {
    Running,         // this copy holds the marker
    AlreadyRunning,  // another copy holds it
    AbnormalEnd,     // a marker nobody held was found and deleted
    Failed,          // no marker could be made; none is left
  };

  // Name: the program file's name without folder. Folder: where the marker lives; empty for the
  // per-user runtime folder.
  explicit TSingleInstance(const QString& Name, const QString& Folder = QString());
  // Gives the marker up.
  ~TSingleInstance() override;

  TState Start();
  // Asks the copy that holds the marker to come to the front; false when it did not answer.
  bool AskRunningToFront(int TimeoutMs = 2000);
  void Release();

  QString MarkerPath() const { return marker_; }
  QString SocketPath() const { return marker_ + QStringLiteral(".socket"); }

 signals:
  // A second start asked this copy to the front.
  void FrontRequested();

 private:
  void Listen();

  QString folder_;
  QString marker_;
  int fd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace tessary
