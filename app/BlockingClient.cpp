/*
 * Runs one request on a worker thread: Execute calls Talk, which connects, sends and reads, and
 * HandOver queues the outcome to the main thread and blocks until it has been handled. Wait is the
 * worker's one place for socket waits and also watches a pipe, through which the destructor
 * interrupts it. lock_ guards cancelled_, done_ and finished_; Reply is written before the
 * hand-over, so the main thread should read it from OnReply on.
 */
#include "app/BlockingClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "engine/support/CodePage.h"

namespace tessary {
namespace {

// What Wait answers when the client is being destroyed; never a negated errno value.
constexpr int Woken = INT_MIN;

// Resetting to -1 makes a second call harmless, which Connect and the closer in Talk rely on.
void CloseFd(int& Fd) {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

}  // namespace

QString DecodeReply(const QByteArray& Bytes) {
  QString Text = QString::fromStdString(
      peldan::Cp932ToUtf8(std::string_view(Bytes.constData(), size_t(Bytes.size()))));
  // The order matters: all breaks become LF first, then CR LF. "a\r\nb\rc" turns into "a\nb\nc"
  // and then "a\r\nb\r\nc"; without the first step a CR LF would count as two breaks.
  Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  Text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return Text;
}

TBlockingClient::TBlockingClient(QString Host, int32_t Port, QByteArray Request,
                                 TBlockingTimings Timings)
    : Host(std::move(Host)), Port(Port), Request(std::move(Request)), timings_(Timings) {
  // Non-blocking, so the destructor's write cannot hang. If the pipe fails, Execute reports EMFILE
  // without connecting, since such a worker could not be woken.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

TBlockingClient::~TBlockingClient() {
  {
    std::lock_guard<std::mutex> Guard(lock_);
    // Set before both wake-ups, so a worker leaving the condition variable finds it true. The
    // notify reaches HandOver, the byte reaches poll.
    cancelled_ = true;
  }
  handed_.notify_all();
  if (wake_[1] >= 0) {
    const char Byte = 1;
    [[maybe_unused]] ssize_t N = ::write(wake_[1], &Byte, 1);
  }
  // The pipe may be closed only after the join, because the worker polls it until then.
  if (thread_.joinable()) thread_.join();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void TBlockingClient::Start() {
  // A thread that has ended stays joinable, so a client makes one request in its life.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

bool TBlockingClient::Finished() const {
  std::lock_guard<std::mutex> Guard(lock_);
  return finished_;
}

void TBlockingClient::Execute() {
  QByteArray Bytes;
  const int Error = wake_[0] < 0 ? EMFILE : Talk(Bytes);
  // A result of -1 means destruction and calls neither callback.
  if (Error == 0) {
    Reply = DecodeReply(Bytes);
    HandOver([this] {
      if (OnReply) OnReply(*this);
    });
  } else if (Error > 0) {
    HandOver([this, Error] {
      if (OnSocketError) OnSocketError(*this, Error);
    });
  }
  std::lock_guard<std::mutex> Guard(lock_);
  finished_ = true;
}

int TBlockingClient::Wait(int Socket, short Events, int TimeoutMs) {
  pollfd Fds[2] = {{Socket, Events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int N = ::poll(Fds, 2, TimeoutMs);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return -errno;
    if (N == 0) return 0;
    // Tested before the socket, so destruction wins even when data is ready.
    if (Fds[1].revents) return Woken;
    return 1;
  }
}

int TBlockingClient::Connect(int& Socket) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* List = nullptr;
  const QByteArray Name = Host.toUtf8();
  const std::string Service = std::to_string(Port);
  // The resolver's failures are not errno values, so they and an invalid port such as 70000 are
  // reported as EHOSTUNREACH.
  if (Port <= 0 || Port > 65535 ||
      ::getaddrinfo(Name.constData(), Service.c_str(), &Hints, &List) != 0)
    return EHOSTUNREACH;
  int Error = EHOSTUNREACH;
  // Tries the addresses in turn, each with its own ConnectMs: two silent ones take 20 seconds at
  // the default. The last failure is the one returned.
  for (addrinfo* A = List; A; A = A->ai_next) {
    Socket = ::socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
    if (Socket < 0) {
      Error = errno;
      continue;
    }
    if (::connect(Socket, A->ai_addr, A->ai_addrlen) == 0) {
      Error = 0;
      break;
    }
    Error = errno;
    if (Error == EINPROGRESS) {
      const int W = Wait(Socket, POLLOUT, timings_.ConnectMs);
      if (W == Woken) {
        Error = -1;
      } else if (W == 0) {
        Error = ETIMEDOUT;
      } else if (W < 0) {
        Error = -W;
      } else {
        // Writability only says that the attempt is over; SO_ERROR gives its result, with 0 for
        // connected.
        socklen_t Length = sizeof Error;
        if (::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) Error = errno;
      }
    }
    // The socket stays open in both cases, and the closer in Talk closes it.
    if (Error == 0 || Error == -1) break;
    CloseFd(Socket);
  }
  ::freeaddrinfo(List);
  return Error;
}

int TBlockingClient::Talk(QByteArray& Bytes) {
  int Socket = -1;
  // Holds a reference because Connect assigns the descriptor later.
  struct TCloser {
    int& Fd;
    ~TCloser() { CloseFd(Fd); }
  } Closer{Socket};
  if (const int Error = Connect(Socket)) return Error;

  // One send may take only part: after 200 of 300 bytes the next starts at 200. MSG_NOSIGNAL makes
  // a closed connection an error instead of a signal.
  for (qsizetype Sent = 0; Sent < Request.size();) {
    const ssize_t N =
        ::send(Socket, Request.constData() + Sent, size_t(Request.size() - Sent), MSG_NOSIGNAL);
    if (N > 0) {
      Sent += N;
      continue;
    }
    if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
    const int W = Wait(Socket, POLLOUT, timings_.ConnectMs);
    if (W == 0) return ETIMEDOUT;
    if (W == Woken) return -1;
    if (W < 0) return -W;
  }

  // Whether the first data came in time does not matter: the reads below decide.
  const int First = Wait(Socket, POLLIN, timings_.FirstDataMs);
  if (First == Woken) return -1;

  char Chunk[ChunkSize];
  for (;;) {
    const int W = Wait(Socket, POLLIN, timings_.SilenceMs);
    if (W == Woken) return -1;
    if (W < 0) return -W;
    // Silence ends the reply without error, so a service that sends nothing yields an empty reply,
    // not a time-out.
    if (W == 0) break;
    const ssize_t N = ::recv(Socket, Chunk, sizeof Chunk, 0);
    if (N == 0) break;
    if (N < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errno;
    }
    // Exactly the bytes read: a full chunk has no terminator to stop at.
    Bytes.append(Chunk, N);
    // Exactly 4096 bytes pass unflagged; one more is cut off and sets the flag.
    if (Bytes.size() > MaxReplyBytes) {
      Bytes.truncate(MaxReplyBytes);
      ReplyTooLong = true;
      break;
    }
  }
  return 0;
}

void TBlockingClient::HandOver(std::function<void()> Work) {
  std::unique_lock<std::mutex> Guard(lock_);
  if (cancelled_) return;
  done_ = false;
  // Released so that the callback can lock it, as Finished does.
  Guard.unlock();
  QMetaObject::invokeMethod(
      &context_,
      [this, Work = std::move(Work)] {
        Work();
        {
          std::lock_guard<std::mutex> Done(lock_);
          done_ = true;
        }
        handed_.notify_all();
      },
      Qt::QueuedConnection);
  Guard.lock();
  // cancelled_ is needed here: a main thread inside the destructor's join cannot run the queued
  // work, and both would wait forever.
  handed_.wait(Guard, [this] { return done_ || cancelled_; });
}

}  // namespace tessary
