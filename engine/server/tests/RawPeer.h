#pragma once
// A scripted loopback peer: sends hand-built bytes or frames and reads what comes back. Tests use
// it as a fake server or as a client that misbehaves. Loopback only; every wait is bounded.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/server/Frame.h"
#include "engine/server/Socket.h"

namespace peldan::testing {

inline constexpr int RawPeerTimeoutMs = 5000;

// Frame bytes laid out by hand, header fields as given (nothing checked or derived), the payload
// padded with zeros to Total; Emit cuts the bytes actually produced (0 = all).
struct TRawFrame {
  TRawFrame(const TEngineDigest& Signature, uint32_t Total, uint8_t Compression = 0,
            uint16_t Code = 0, uint32_t PayloadLength = 0, std::vector<uint8_t> Payload = {},
            std::size_t Emit = 0)
      : Signature(Signature),
        Total(Total),
        Compression(Compression),
        Code(Code),
        PayloadLength(PayloadLength),
        Payload(std::move(Payload)),
        Emit(Emit) {}

  TEngineDigest Signature{};
  uint32_t Total = 32;
  uint8_t Compression = 0;
  uint16_t Code = 0;
  uint32_t PayloadLength = 0;
  std::vector<uint8_t> Payload;
  std::size_t Emit = 0;

  std::vector<uint8_t> Bytes() const {
    // Emit first, so a huge claimed Total never sizes the bytes actually made.
    const std::size_t Full = std::max<std::size_t>(FrameHeaderSize + Payload.size(), Total);
    std::vector<uint8_t> B(
        std::max<std::size_t>(Emit ? Emit : Full, FrameHeaderSize + Payload.size()), 0);
    TFrameHeader H{};
    std::memcpy(H.Signature, Signature.data(), 16);
    H.TotalLength = Total;
    H.Compression = Compression;
    H.Code = Code;
    H.PayloadLength = PayloadLength;
    std::memcpy(B.data(), &H, FrameHeaderSize);
    if (!Payload.empty()) std::memcpy(B.data() + FrameHeaderSize, Payload.data(), Payload.size());
    if (Emit) B.resize(Emit);
    return B;
  }
};

// Parameters laid out as a frame carries them.
inline void AddRawParam(std::vector<uint8_t>& Payload, const void* Data, uint32_t Length) {
  const auto* P = static_cast<const uint8_t*>(Data);
  Payload.insert(Payload.end(), reinterpret_cast<const uint8_t*>(&Length),
                 reinterpret_cast<const uint8_t*>(&Length) + 4);
  Payload.insert(Payload.end(), P, P + Length);
}

class TRawPeer {
 public:
  explicit TRawPeer(TDataEngine& Engine) : FFrame(Engine) {}

  bool Connect(uint16_t Port) {
    return FConnection.Connect("127.0.0.1", std::to_string(Port), RawPeerTimeoutMs);
  }
  bool Accept(TSocketListener& Listener) {
    FConnection = Listener.Accept(RawPeerTimeoutMs);
    return FConnection.Valid();
  }

  bool SendBytes(const std::vector<uint8_t>& Bytes) {
    return FConnection.Send(Bytes.data(), Bytes.size(), RawPeerTimeoutMs);
  }
  // Builds and sends a frame of Code with the given parameters.
  bool SendFrame(uint16_t Code, const std::vector<std::vector<uint8_t>>& Params, uint8_t Level = 0,
                 int64_t PeerVersion = PeldanEngineVersionForPeer,
                 TCryptoContext* Cipher = nullptr) {
    FFrame.Begin(Code);
    for (const auto& P : Params) FFrame.AppendParam(P.data(), static_cast<uint32_t>(P.size()));
    FFrame.Finish(Level, PeerVersion, Cipher);
    return peldan::SendFrame(FConnection, FFrame, RawPeerTimeoutMs);
  }
  // Reads one frame into the peer's own buffer.
  TReceiveOutcome Receive(int TimeoutMs = RawPeerTimeoutMs, TCryptoContext* Cipher = nullptr) {
    TReceiveOptions O;
    O.TimeoutMs = TimeoutMs;
    O.Cipher = Cipher;
    return ReceiveFrame(FConnection, FFrame, O);
  }
  // True when the other end has closed: a read sees the end (or a reset) within TimeoutMs.
  bool SeesClose(int TimeoutMs = RawPeerTimeoutMs) {
    uint8_t Byte;
    if (FConnection.WaitForData(TimeoutMs) != 1) return false;
    return FConnection.Receive(&Byte, 1) <= 0;
  }

  TFrameBuffer& Frame() { return FFrame; }
  TSocketConnection& Connection() { return FConnection; }
  void Close() { FConnection.Close(); }

  static constexpr int64_t PeldanEngineVersionForPeer = 43000;

 private:
  TSocketConnection FConnection;
  TFrameBuffer FFrame;
};

}  // namespace peldan::testing
