#pragma once
// The maker's update service as a test sees it: a listener on loopback with a scripted reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessary::test {

// A stand-in for the maker's service on loopback: for each connection it reads the request,
// then sends its segments after their pauses and closes (after HoldMs of silence).
class TFakeService {
 public:
  struct TSegment {
    int PauseMs;
    QByteArray Bytes;
  };
  explicit TFakeService(std::vector<TSegment> Script, int HoldMs = 0)
      : script_(std::move(Script)), holdMs_(HoldMs) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&A), &L) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(A.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFakeService() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::vector<QByteArray> Requests() {
    std::lock_guard<std::mutex> G(lock_);
    return requests_;
  }

  int port = 0;

 private:
  void Serve() {
    while (!stop_) {
      pollfd P{listener_, POLLIN, 0};
      if (::poll(&P, 1, 20) <= 0) continue;
      const int S = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (S < 0) continue;
      QByteArray Request;
      char Buffer[512];
      // The request has no end mark: whatever came before a short lull.
      for (int Wait = 2000;; Wait = 100) {
        pollfd Q{S, POLLIN, 0};
        if (::poll(&Q, 1, Wait) <= 0) break;
        const ssize_t N = ::recv(S, Buffer, sizeof Buffer, 0);
        if (N <= 0) break;
        Request.append(Buffer, N);
      }
      {
        std::lock_guard<std::mutex> G(lock_);
        requests_.push_back(Request);
      }
      for (const TSegment& Segment : script_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Segment.PauseMs));
        ::send(S, Segment.Bytes.constData(), size_t(Segment.Bytes.size()), MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_));
      ::close(S);
    }
  }

  std::vector<TSegment> script_;
  int holdMs_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<QByteArray> requests_;
};

// A port on loopback where nobody listens.
inline int ClosedPort() {
  const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(S);
  return ntohs(A.sin_port);
}

}  // namespace tessary::test
