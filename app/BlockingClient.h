#pragma once
// One request to a TCP service from a short-lived worker thread with a blocking-style socket:
// connect, send the request, wait for the first data, read until the service closes or falls
// silent, then hand the reply (or the socket error) to the main thread and wait until it has
// been dealt with. Registry writes and message boxes therefore happen on the main thread only.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tessary {

// Waits of the worker, in milliseconds; tests shorten them.
struct TBlockingTimings {
  int ConnectMs = 10000;    // connecting, and sending the request
  int FirstDataMs = 60000;  // for the first data; running out of it is no error
  int SilenceMs = 500;      // a read that gets nothing for this long ends the reply
};

class TBlockingClient {
 public:
  static constexpr int ChunkSize = 256;
  // Replies beyond this are cut there and flagged.
  static constexpr int MaxReplyBytes = 4096;

  // Created suspended; Start runs the thread. Create it on the main thread.
  TBlockingClient(QString Host, int32_t Port, QByteArray Request, TBlockingTimings Timings = {});
  // Wakes the worker wherever it waits and joins it; a hand-over not yet run is dropped.
  ~TBlockingClient();
  TBlockingClient(const TBlockingClient&) = delete;
  TBlockingClient& operator=(const TBlockingClient&) = delete;

  void Start();
  // True once the worker has ended.
  bool Finished() const;

  // Run on the main thread while the worker waits; neither may destroy the client.
  // The reply: Reply holds it with every line break made CR LF.
  std::function<void(TBlockingClient&)> OnReply;
  // Connecting, sending or receiving failed with this errno value.
  std::function<void(TBlockingClient&, int Error)> OnSocketError;

  const QString Host;
  const int32_t Port;
  const QByteArray Request;
  QString Reply;
  // The service sent more than MaxReplyBytes.
  bool ReplyTooLong = false;

 private:
  void Execute();
  // 0, an errno value, or -1 when the client is being destroyed.
  int Talk(QByteArray& Bytes);
  int Connect(int& Socket);
  // Waits for Events on the socket or the wake-up: 1 ready, 0 time-out, woken, or -errno.
  int Wait(int Socket, short Events, int TimeoutMs);
  // Runs Work on the main thread and waits until it returned or the client is being destroyed.
  void HandOver(std::function<void()> Work);

  const TBlockingTimings timings_;
  QObject context_;  // lives on the main thread: hand-overs run there
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable handed_;
  bool cancelled_ = false;
  bool done_ = false;
  bool finished_ = false;
};

// The reply bytes (CP932) as text with every line break made CR LF.
QString DecodeReply(const QByteArray& Bytes);

}  // namespace tessary
