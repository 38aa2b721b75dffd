/*
 * Opens, accepts, reads and writes IPv4 TCP connections and moves whole frames over them. A
 * connection comes from Connect or from a listener's Accept; ReceiveFrame then reads and checks
 * the first bytes, grows the frame's room as the body arrives and has the frame processed, while
 * SendFrame writes a finished one. The read methods share a buffer of bytes received early and
 * must serve it before asking the kernel, or the stream would come out of order. Shutdown sets a
 * flag and wakes a blocked call; Close gives up the descriptor.
 */
#include "engine/server/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace peldan {

namespace {

using TClock = std::chrono::steady_clock;

// Clamped to 0..INT32_MAX for poll, which would take a negative timeout as a wait without end.
// Less than a whole millisecond left counts as 0.
int MillisecondsLeft(TClock::time_point Deadline) {
  const auto Left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return Left <= 0 ? 0 : static_cast<int>(std::min<long long>(Left, INT32_MAX));
}

// Polls for Events, retrying interrupted waits; 1 ready, 0 timed out, -1 failed.
int PollFor(int Handle, short Events, int TimeoutMs) {
  // The deadline is fixed once, before the loop, so that a wait interrupted by signals goes on
  // with what is left instead of starting over.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  while (true) {
    pollfd P{Handle, Events, 0};
    const int R = ::poll(&P, 1, MillisecondsLeft(Deadline));
    // An error or a hangup counts as ready too: the call that follows on the socket then reports
    // what happened. Only an invalid descriptor fails here.
    if (R > 0) return (P.revents & POLLNVAL) ? -1 : 1;
    if (R == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Reads exactly Length bytes before Deadline; false on the peer's end, a failure, a stop or
// the deadline.
bool ReadExact(TSocketConnection& Connection, uint8_t* To, uint32_t Length,
               TClock::time_point Deadline, const TReceiveOptions& Options, uint32_t Done,
               uint32_t Total) {
  uint32_t Got = 0;
  while (Got < Length) {
    if (Options.Stopping && Options.Stopping()) return false;
    // Most of a frame is already there once its first byte is: read first, and wait only when
    // nothing is, which saves a poll per read on every request and reply.
    const std::ptrdiff_t N =
        Connection.TryReceive(To + Got, std::min(Length - Got, FrameChunkSize));
    // Tested before the failures below, because NothingYet is -2 and would pass for one.
    if (N == TSocketConnection::NothingYet) {
      // Waits in slices of at most 250 ms, so that Stopping is asked again in between: with 1000
      // ms left it waits 250, with 100 left it waits 100.
      const int Ready = Connection.WaitForData(std::min(MillisecondsLeft(Deadline), 250));
      if (Ready < 0) return false;
      // An empty slice alone is no timeout; it ends the read only when the deadline has passed as
      // well.
      if (Ready == 0 && MillisecondsLeft(Deadline) == 0) return false;
      continue;
    }
    // The peer's end (0) is a failure here, since the bytes asked for are not complete.
    if (N <= 0) return false;
    Got += static_cast<uint32_t>(N);
    // Done is what the frame already held before this call, so progress counts from the start of
    // the frame. A Total of 0 keeps the call silent.
    if (Options.Progress && Total) Options.Progress(Done + Got, Total);
  }
  return true;
}

}  // namespace

// Connection -----------------------------------------------------------------------------------

TSocketConnection::TSocketConnection(TSocketConnection&& Other) noexcept
    : FHandle(Other.FHandle.exchange(-1)),
      FShutdown(Other.FShutdown.load()),
      FLastError(Other.FLastError),
      FReceiveTimeoutMs(Other.FReceiveTimeoutMs),
      FAhead(std::move(Other.FAhead)),
      FAheadAt(std::exchange(Other.FAheadAt, 0)),
      FAheadEnd(std::exchange(Other.FAheadEnd, 0)) {}

TSocketConnection& TSocketConnection::operator=(TSocketConnection&& Other) noexcept {
  if (this != &Other) {
    // The descriptor held so far is closed first, or it would be lost when the handle is
    // overwritten.
    Close();
    FHandle = Other.FHandle.exchange(-1);
    FShutdown = Other.FShutdown.load();
    FLastError = Other.FLastError;
    // This mirrors an option set on the descriptor, so it has to travel with it; otherwise
    // ReceiveWithin would misjudge whether the option needs setting.
    FReceiveTimeoutMs = Other.FReceiveTimeoutMs;
    FAhead = std::move(Other.FAhead);
    // Zeroed together with the moved buffer, so that Other does not claim bytes in memory it no
    // longer has.
    FAheadAt = std::exchange(Other.FAheadAt, 0);
    FAheadEnd = std::exchange(Other.FAheadEnd, 0);
  }
  return *this;
}

bool TSocketConnection::Connect(const std::string& Host, const std::string& Service,
                                int TimeoutMs) {
  Close();
  FShutdown = false;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* List = nullptr;
  const int R = ::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &List);
  if (R != 0 || !List) {
    // getaddrinfo returns codes of its own and leaves errno meaningful only for EAI_SYSTEM; the
    // rest become one errno value, so that LastError holds a single kind of code.
    FLastError = R == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return false;
  }
  // One deadline serves all addresses of the host: of 5000 ms, a first address that takes 3000
  // leaves 2000 for the next.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  for (addrinfo* A = List; A; A = A->ai_next) {
    const int H = ::socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol);
    if (H < 0) {
      FLastError = errno;
      continue;
    }
    // Non-blocking only while connecting, so a silent host cannot hold the caller for ever.
    const int Flags = ::fcntl(H, F_GETFL);
    ::fcntl(H, F_SETFL, Flags | O_NONBLOCK);
    int Error = 0;
    if (::connect(H, A->ai_addr, A->ai_addrlen) != 0) {
      Error = errno;
      if (Error == EINPROGRESS) {
        // Writable means only that the attempt has ended. SO_ERROR tells how, and puts 0 into
        // Error when the connection stands.
        const int Ready = PollFor(H, POLLOUT, MillisecondsLeft(Deadline));
        socklen_t Len = sizeof(Error);
        if (Ready <= 0)
          Error = Ready == 0 ? ETIMEDOUT : errno;
        else if (::getsockopt(H, SOL_SOCKET, SO_ERROR, &Error, &Len) != 0)
          Error = errno;
      }
    }
    // Blocking mode comes back before the handle is stored, because Receive and ReceiveWithin
    // count on recv to wait.
    if (Error == 0) {
      ::fcntl(H, F_SETFL, Flags);
      const int One = 1;
      ::setsockopt(H, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
      FHandle = H;
      ::freeaddrinfo(List);
      return true;
    }
    // Overwritten by each address that fails, so the caller sees the error of the last one tried.
    FLastError = Error;
    ::close(H);
  }
  ::freeaddrinfo(List);
  return false;
}

// Hands out bytes from the early buffer, possibly fewer than asked. With 100 held and 24 asked, 24
// are copied and 76 stay for the next read.
std::size_t TSocketConnection::TakeAhead(void* Buffer, std::size_t Length) {
  const std::size_t N = std::min(Length, BytesAhead());
  if (N == 0) return 0;
  std::memcpy(Buffer, FAhead.get() + FAheadAt, N);
  FAheadAt += N;
  if (FAheadAt == FAheadEnd) FAheadAt = FAheadEnd = 0;
  return N;
}

int TSocketConnection::WaitForData(int TimeoutMs) {
  const int H = FHandle.load();
  if (H < 0 || FShutdown) return -1;
  // These bytes have left the kernel, so poll would not see them and could wait although there is
  // data to read.
  if (BytesAhead() > 0) return 1;
  const int R = PollFor(H, POLLIN, TimeoutMs);
  if (R < 0) FLastError = errno;
  // Shutdown makes the socket readable and so ends the poll; the second look at the flag keeps
  // that from passing for data.
  return FShutdown ? -1 : R;
}

std::ptrdiff_t TSocketConnection::Receive(void* Buffer, std::size_t Length) {
  const int H = FHandle.load();
  if (H < 0 || FShutdown) return -1;
  Length = std::min<std::size_t>(Length, FrameChunkSize);
  if (Length > 0 && BytesAhead() > 0) return std::ptrdiff_t(TakeAhead(Buffer, Length));
  while (true) {
    const ssize_t N = ::recv(H, Buffer, Length, 0);
    if (N >= 0) return N;
    if (errno == EINTR) continue;
    FLastError = errno;
    return -1;
  }
}

std::ptrdiff_t TSocketConnection::TryReceive(void* Buffer, std::size_t Length) {
  const int H = FHandle.load();
  if (H < 0 || FShutdown) return -1;
  Length = std::min<std::size_t>(Length, FrameChunkSize);
  if (Length > 0 && BytesAhead() > 0) return std::ptrdiff_t(TakeAhead(Buffer, Length));
  while (true) {
    // MSG_DONTWAIT applies to this one call, so the descriptor itself stays blocking for the other
    // reads.
    const ssize_t N = ::recv(H, Buffer, Length, MSG_DONTWAIT);
    if (N >= 0) return N;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NothingYet;
    FLastError = errno;
    return -1;
  }
}

std::ptrdiff_t TSocketConnection::ReceiveWithin(void* Buffer, std::size_t Length, int TimeoutMs) {
  const int H = FHandle.load();
  if (H < 0 || FShutdown || TimeoutMs <= 0) return -1;
  // The option stays on the descriptor, so repeated calls with the same timeout skip the system
  // call.
  if (TimeoutMs != FReceiveTimeoutMs) {
    // Split into seconds and microseconds: 1500 ms becomes 1 and 500000.
    const timeval Limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    if (::setsockopt(H, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit)) != 0) {
      FLastError = errno;
      return -1;
    }
    FReceiveTimeoutMs = TimeoutMs;
  }
  Length = std::min<std::size_t>(Length, FrameChunkSize);
  if (Length > 0 && BytesAhead() > 0) return std::ptrdiff_t(TakeAhead(Buffer, Length));
  // A short read goes through the buffer, so that what arrived with it costs no other call.
  const bool Ahead = Length > 0 && Length < AheadSize;
  // Allocated at the first short read and kept for later ones; Close resets only the offsets.
  if (Ahead && !FAhead) FAhead = std::make_unique<uint8_t[]>(AheadSize);
  // Reads of AheadSize or more go straight into the caller's buffer, which saves a copy.
  void* Into = Ahead ? FAhead.get() : Buffer;
  const std::size_t Asked = Ahead ? AheadSize : Length;
  while (true) {
    const ssize_t N = ::recv(H, Into, Asked, 0);
    // Nothing is held ahead at this point, so the buffer may be refilled from its start. With 24
    // asked and 1000 received, 24 are returned and 976 stay. At the peer's end N is 0, and
    // TakeAhead returns that 0.
    if (N >= 0 && Ahead && !FShutdown) {
      FAheadAt = 0;
      FAheadEnd = std::size_t(N);
      return std::ptrdiff_t(TakeAhead(Buffer, Length));
    }
    // After a local Shutdown recv can return 0, which must not be read as the peer's end.
    if (N >= 0) return FShutdown ? -1 : N;
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO is reported with these codes, the same as for a socket without data.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NothingYet;
    FLastError = errno;
    return -1;
  }
}

bool TSocketConnection::Send(const void* Data, std::size_t Length, int TimeoutMs) {
  const int H = FHandle.load();
  if (H < 0) return false;
  const auto* From = static_cast<const uint8_t*>(Data);
  std::size_t Sent = 0;
  while (Sent < Length) {
    if (FShutdown) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default end the process. A partial write only advances Sent.
    const ssize_t N = ::send(H, From + Sent, std::min<std::size_t>(Length - Sent, FrameChunkSize),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N > 0) {
      Sent += static_cast<std::size_t>(N);
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A peer that stops reading is given the timeout for each chunk, not for ever.
      if (PollFor(H, POLLOUT, TimeoutMs) == 1) continue;
      FLastError = ETIMEDOUT;
      return false;
    }
    FLastError = N < 0 ? errno : EPIPE;
    return false;
  }
  return true;
}

bool TSocketConnection::PeerClosed() const {
  const int H = FHandle.load();
  if (H < 0 || FShutdown) return true;
  // POLLRDHUP is reported only when asked for; the other three conditions tested below come
  // unasked.
  pollfd P{H, POLLRDHUP, 0};
  if (::poll(&P, 1, 0) <= 0) return false;
  return (P.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string TSocketConnection::PeerAddress() const {
  sockaddr_in A{};
  socklen_t Len = sizeof(A);
  const int H = FHandle.load();
  if (H < 0 || ::getpeername(H, reinterpret_cast<sockaddr*>(&A), &Len) != 0 ||
      A.sin_family != AF_INET)
    return {};
  char Text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &A.sin_addr, Text, sizeof(Text)) ? Text : "";
}

void TSocketConnection::Shutdown() {
  // The flag is set before the socket is shut down, so that the owner already finds it when its
  // blocked call returns.
  FShutdown = true;
  const int H = FHandle.load();
  if (H >= 0) ::shutdown(H, SHUT_RDWR);
}

void TSocketConnection::Close() {
  // The exchange lets a descriptor be closed once only; a further Close finds -1 and skips it.
  const int H = FHandle.exchange(-1);
  if (H >= 0) ::close(H);
  // A new descriptor starts without a receive timeout. A value left over would make ReceiveWithin
  // skip setting it, and the wait would have no limit.
  FReceiveTimeoutMs = 0;
  FAheadAt = FAheadEnd = 0;
}

// Listener -------------------------------------------------------------------------------------

bool TSocketListener::Listen(const std::string& Address, uint16_t Port) {
  Close();
  FShutdown = false;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  if (Address.empty()) {
    A.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, Address.c_str(), &A.sin_addr) != 1) {
    FLastError = EINVAL;
    return false;
  }
  const int H = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (H < 0) {
    FLastError = errno;
    return false;
  }
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  const int One = 1;
  ::setsockopt(H, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
  socklen_t Len = sizeof(A);
  // getsockname writes the bound address back into A, which is how the port picked for Port 0
  // becomes known.
  if (::bind(H, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 || ::listen(H, SOMAXCONN) != 0 ||
      ::getsockname(H, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
    FLastError = errno;
    ::close(H);
    return false;
  }
  FPort = ntohs(A.sin_port);
  // Stored only once the socket listens, so a failed Listen leaves the listener without a handle.
  FHandle = H;
  return true;
}

TSocketConnection TSocketListener::Accept(int TimeoutMs) {
  const int H = FHandle.load();
  if (H < 0 || FShutdown) return {};
  // Shutdown also ends this wait, hence the second look at the flag before accepting.
  if (PollFor(H, POLLIN, TimeoutMs) != 1 || FShutdown) return {};
  const int C = ::accept4(H, nullptr, nullptr, SOCK_CLOEXEC);
  if (C < 0) {
    FLastError = errno;
    return {};
  }
  const int One = 1;
  ::setsockopt(C, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
  return TSocketConnection(C);
}

void TSocketListener::Shutdown() {
  FShutdown = true;
  const int H = FHandle.load();
  if (H >= 0) ::shutdown(H, SHUT_RDWR);
}

void TSocketListener::Close() {
  const int H = FHandle.exchange(-1);
  if (H >= 0) ::close(H);
}

// Frames ---------------------------------------------------------------------------------------

TReceiveOutcome ReceiveFrame(TSocketConnection& Connection, TFrameBuffer& Frame,
                             const TReceiveOptions& Options) {
  uint8_t Lead[FrameCipherOffset];
  uint32_t Started = 0;
  if (Options.TimeoutMs > 0) {
    // Waiting for a frame and reading its first bytes is one call on every request and reply.
    const std::ptrdiff_t N = Connection.ReceiveWithin(Lead, sizeof(Lead), Options.TimeoutMs);
    // No byte has been taken yet, so the caller may wait again on the same connection. Once part
    // of a frame is read, a stop is a failure instead, as the stream then stands in the middle of
    // a frame.
    if (N == TSocketConnection::NothingYet) return ReceiveTimeout;
    if (N <= 0) return ReceiveFailure;
    Started = static_cast<uint32_t>(N);
  } else {
    // Without a timeout this only looks whether something is there. The deadline below is then
    // already due, so the rest of the frame must have arrived too.
    const int Ready = Connection.WaitForData(0);
    if (Ready == 0) return ReceiveTimeout;
    if (Ready < 0) return ReceiveFailure;
  }
  // From the first byte on, the whole frame has the timeout to arrive: a peer that stalls
  // mid-frame does not hold this end for ever.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(std::max(Options.TimeoutMs, 0));
  if (!ReadExact(Connection, Lead + Started, sizeof(Lead) - Started, Deadline, Options, 0, 0))
    return ReceiveFailure;
  TDataEngine& Engine = Frame.Engine();
  // The frame opens with a 16-byte signature digest, followed by its total length; the engine's
  // current digest and its default one are both accepted.
  if (std::memcmp(Lead, Engine.SignatureDigest().data(), 16) != 0 &&
      std::memcmp(Lead, Engine.DefaultSignatureDigest().data(), 16) != 0)
    return ReceiveFailure;
  uint32_t Total = 0;
  std::memcpy(&Total, Lead + 16, 4);
  // Checked before any room is reserved, since the length is only the peer's word. A length of 36
  // fails for not being a multiple of 8; 40 passes if the frame's maximum allows it.
  if (Total < MinFrameSize || Total % 8 != 0 || Total > Frame.MaxFrameSize) return ReceiveFailure;

  // Room is taken as the bytes come, doubling from one step: a frame that stalls holds little
  // more than it has sent, however large it says it is. Once the next doubling would reach half
  // the frame, it has sent a quarter of itself or more, and takes all of its room at once:
  // frames that arrive together are then served as far as the bound holds them whole, instead
  // of each taking a doubling until none can take the next.
  uint8_t* Data = Frame.Reserve(Total, std::min(Total, FrameBufferStep));
  if (!Data) return ReceiveFailure;
  std::memcpy(Data, Lead, sizeof(Lead));
  uint32_t Got = sizeof(Lead);
  while (Got < Total) {
    if (Got == Frame.Room()) {
      // Computed in 64 bits so that doubling cannot wrap. With 64 KB received of 200 KB, Next is
      // 128 KB and twice that exceeds the total, so all 200 KB are taken; of 1 MB, only 128 KB
      // are.
      const uint64_t Next = uint64_t{Got} * 2;
      // Data is replaced by the pointer Extend returns, so one kept from before must not be used.
      Data = Frame.Extend(Next * 2 >= Total ? Total : static_cast<uint32_t>(Next));
      if (!Data) return ReceiveFailure;
    }
    const uint32_t Room = Frame.Room();
    if (!ReadExact(Connection, Data + Got, Room - Got, Deadline, Options, Got, Total))
      return ReceiveFailure;
    Got = Room;
  }
  try {
    // Only the engine's own exception becomes a failed receive; any other type passes on to the
    // caller.
    Frame.Process(Options.Cipher);
  } catch (const EPELDANEngineError&) {
    return ReceiveFailure;
  }
  return ReceiveComplete;
}

bool SendFrame(TSocketConnection& Connection, const TFrameBuffer& Frame, int TimeoutMs) {
  // A frame shorter than the minimum is refused before a byte goes out, as ReceiveFrame would
  // reject it at the other end.
  return Frame.FrameLength() >= MinFrameSize &&
         Connection.Send(Frame.Data(), Frame.FrameLength(), TimeoutMs);
}

}  // namespace peldan
