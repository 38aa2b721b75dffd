#pragma once
// IPv4 TCP sockets of the client/server protocol, and the bounded send and receive of frames.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/server/Frame.h"

namespace peldan {

// One stream connection. Used by one thread at a time, except Shutdown, which any thread may call
// to wake the owner; only the owner closes the descriptor.
class TSocketConnection {
 public:
  TSocketConnection() = default;
  explicit TSocketConnection(int Handle) : FHandle(Handle) {}
  ~TSocketConnection() { Close(); }
  TSocketConnection(TSocketConnection&& Other) noexcept;
  TSocketConnection& operator=(TSocketConnection&& Other) noexcept;
  TSocketConnection(const TSocketConnection&) = delete;
  TSocketConnection& operator=(const TSocketConnection&) = delete;

  // Host is a name or an IPv4 address text, Service a port number or service name. False on
  // failure, with LastError set.
  bool Connect(const std::string& Host, const std::string& Service, int TimeoutMs);
  bool Valid() const { return FHandle.load() >= 0; }
  int Handle() const { return FHandle.load(); }
  int LastError() const { return FLastError; }

  // 1 when something can be read (data, the peer's end or an error), 0 when nothing came within
  // TimeoutMs, -1 when the socket failed or was shut down.
  int WaitForData(int TimeoutMs);
  // Up to Length bytes (never more than FrameChunkSize): the count read, 0 at the peer's end,
  // -1 on failure.
  std::ptrdiff_t Receive(void* Buffer, std::size_t Length);
  // As Receive, but never waits: NothingYet when no byte is there yet.
  static constexpr std::ptrdiff_t NothingYet = -2;
  std::ptrdiff_t TryReceive(void* Buffer, std::size_t Length);
  // As Receive, waiting at most TimeoutMs (above 0) for the first byte: NothingYet when none
  // came. The wait and the read are one call, and it takes whatever else has arrived, up to
  // AheadSize bytes: the rest of a frame then comes from memory instead of another call. Bytes
  // taken ahead are what Receive, TryReceive, ReceiveWithin and WaitForData see first.
  std::ptrdiff_t ReceiveWithin(void* Buffer, std::size_t Length, int TimeoutMs);
  static constexpr std::size_t AheadSize = 4096;
  std::size_t BytesAhead() const { return FAheadEnd - FAheadAt; }
  // All Length bytes in chunks of at most FrameChunkSize; false when the peer is gone, the
  // socket was shut down, or a chunk could not be placed within TimeoutMs.
  bool Send(const void* Data, std::size_t Length, int TimeoutMs);
  // Whether the peer has closed its end (or the socket failed), without waiting or reading:
  // bytes the peer sent before are left for Receive. A peer that has only shut down its sending
  // side looks the same: nothing short of sending tells the two apart.
  bool PeerClosed() const;
  // "a.b.c.d" of the peer; empty when unknown.
  std::string PeerAddress() const;

  void Shutdown();
  void Close();

 private:
  std::atomic<int> FHandle{-1};
  std::atomic<bool> FShutdown{false};
  int FLastError = 0;
  // The receive timeout set on the descriptor; 0 while none is.
  int FReceiveTimeoutMs = 0;
  // Received, not yet handed out: FAhead[FAheadAt, FAheadEnd).
  std::unique_ptr<uint8_t[]> FAhead;
  std::size_t FAheadAt = 0, FAheadEnd = 0;
  std::size_t TakeAhead(void* Buffer, std::size_t Length);
};

// A listening IPv4 socket.
class TSocketListener {
 public:
  TSocketListener() = default;
  ~TSocketListener() { Close(); }
  TSocketListener(const TSocketListener&) = delete;
  TSocketListener& operator=(const TSocketListener&) = delete;

  // Address is an IPv4 text, or empty for all addresses; Port 0 picks a free port (see Port).
  bool Listen(const std::string& Address, uint16_t Port);
  uint16_t Port() const { return FPort; }
  int LastError() const { return FLastError; }
  // The next connection, or an invalid one when none came within TimeoutMs or on shutdown.
  TSocketConnection Accept(int TimeoutMs);

  void Shutdown();
  void Close();

 private:
  std::atomic<int> FHandle{-1};
  std::atomic<bool> FShutdown{false};
  uint16_t FPort = 0;
  int FLastError = 0;
};

enum TReceiveOutcome : uint8_t { ReceiveTimeout = 0, ReceiveComplete = 1, ReceiveFailure = 2 };

struct TReceiveOptions {
  // How long to wait for a frame to start, and then for the whole of it to arrive.
  int TimeoutMs = 300 * 1000;
  // Deciphers the frame; null for plain frames.
  TCryptoContext* Cipher = nullptr;
  // Client: told of each chunk (bytes in so far, total).
  std::function<void(uint32_t Received, uint32_t Total)> Progress;
  // Server: true when the worker is to stop.
  std::function<bool()> Stopping;
};

// Receives one frame into Frame and processes it. Nothing within the timeout: ReceiveTimeout.
// A frame with a foreign signature, a length out of bounds (below 32, not a multiple of 8,
// above Frame.MaxFrameSize), a payload length that does not match the total, a body that does
// not arrive in time, or that fails to decipher or decompress, or a frame its memory bound
// cannot take: ReceiveFailure, and the frame's fault is the connection's alone. Nothing is
// allocated before the length is checked, and then only as the bytes arrive.
TReceiveOutcome ReceiveFrame(TSocketConnection& Connection, TFrameBuffer& Frame,
                             const TReceiveOptions& Options);

// Sends the finished frame; false when not all of it went out.
bool SendFrame(TSocketConnection& Connection, const TFrameBuffer& Frame, int TimeoutMs);

}  // namespace peldan
