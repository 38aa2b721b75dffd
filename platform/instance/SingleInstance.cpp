#include "platform/instance/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>

namespace tessary {

namespace {

const QByteArray kFrontRequest = QByteArrayLiteral("front\n");

QString RuntimeFolder() {
  QString Base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (Base.isEmpty())
    Base = QDir::tempPath() + QStringLiteral("/korv-") + QString::number(getuid());
  return Base + QStringLiteral("/korv");
}

}  // namespace

TSingleInstance::TSingleInstance(const QString& Name, const QString& Folder)
    : folder_(Folder.isEmpty() ? RuntimeFolder() : Folder), marker_(folder_ + u'/' + Name) {}

TSingleInstance::~TSingleInstance() {
  Release();
}

TSingleInstance::TState TSingleInstance::Start() {
  if (fd_ >= 0) return TState::Running;
  if (!QDir().mkpath(folder_)) return TState::Failed;
  QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray Marker = QFile::encodeName(marker_);
  // A lock taken after creating the marker would leave a moment in which another start takes
  // it for a left-over one: the marker is made locked under a temporary name and linked into
  // place, which fails when one exists.
  QByteArray Temp = Marker + ".XXXXXX";
  const int Fd = mkostemp(Temp.data(), O_CLOEXEC);
  if (Fd < 0) return TState::Failed;
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    unlink(Temp.constData());
    close(Fd);
    return TState::Failed;
  }
  const QByteArray Pid = QByteArray::number(getpid()) + '\n';
  (void)!write(Fd, Pid.constData(), static_cast<size_t>(Pid.size()));
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    if (link(Temp.constData(), Marker.constData()) == 0) {
      unlink(Temp.constData());
      fd_ = Fd;
      Listen();
      return TState::Running;
    }
    if (errno != EEXIST) break;
    const int Other = open(Marker.constData(), O_RDWR | O_CLOEXEC);
    if (Other < 0) {
      if (errno == ENOENT) continue;  // the running copy just ended
      break;
    }
    const bool Held = flock(Other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!Held) unlink(Marker.constData());
    close(Other);
    unlink(Temp.constData());
    close(Fd);
    return Held ? TState::AlreadyRunning : TState::AbnormalEnd;
  }
  unlink(Temp.constData());
  close(Fd);
  return TState::Failed;
}

void TSingleInstance::Listen() {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Only the marker's holder gets here: a socket file left by a killed copy can go.
  QLocalServer::removeServer(SocketPath());
  if (!server_->listen(SocketPath())) return;  // the program runs; it just cannot be called
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* Peer = server_->nextPendingConnection()) {
      connect(Peer, &QLocalSocket::disconnected, Peer, &QObject::deleteLater);
      connect(Peer, &QLocalSocket::readyRead, this, [this, Peer] {
        if (Peer->bytesAvailable() < kFrontRequest.size()) return;
        if (Peer->read(kFrontRequest.size()) == kFrontRequest) emit FrontRequested();
        Peer->disconnectFromServer();
      });
    }
  });
}

bool TSingleInstance::AskRunningToFront(int TimeoutMs) {
  QLocalSocket Socket;
  Socket.connectToServer(SocketPath());
  if (!Socket.waitForConnected(TimeoutMs)) return false;
  Socket.write(kFrontRequest);
  const bool Sent = Socket.waitForBytesWritten(TimeoutMs);
  Socket.disconnectFromServer();
  return Sent;
}

void TSingleInstance::Release() {
  if (server_) {
    server_->close();
    server_.reset();
  }
  if (fd_ < 0) return;
  // Unlinked while still locked, so nobody takes it for a left-over marker.
  unlink(QFile::encodeName(marker_).constData());
  close(fd_);
  fd_ = -1;
}

}  // namespace tessary
