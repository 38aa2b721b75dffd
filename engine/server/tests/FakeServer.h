#pragma once
// Scripted database servers on loopback ports for the remote session tests: a script serves
// the connections on its own thread, every wait in it bounded.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/RawPeer.h"

namespace peldan::testing {

using TBytes = std::vector<uint8_t>;

inline TBytes P8(uint8_t V) {
  return {V};
}
inline TBytes P16(uint16_t V) {
  return {uint8_t(V), uint8_t(V >> 8)};
}
inline TBytes P32(uint32_t V) {
  TBytes B(4);
  std::memcpy(B.data(), &V, 4);
  return B;
}
inline TBytes P64(int64_t V) {
  TBytes B(8);
  std::memcpy(B.data(), &V, 8);
  return B;
}
inline TBytes PText(std::string_view T) {
  return TBytes(T.begin(), T.end());
}

// The context of an error reply: eight empty texts, line and column.
inline std::vector<TBytes> ErrorContext() {
  std::vector<TBytes> P(8);
  P.push_back(P32(0));
  P.push_back(P32(0));
  return P;
}

// A scripted server on a loopback port: Script runs on its own thread and serves connections
// through Accept; every wait in it is bounded.
class TFakeServer {
 public:
  using TScript = std::function<void(TFakeServer&)>;

  TFakeServer(TDataEngine& Engine, TScript Script) : FEngine(Engine) {
    EXPECT_TRUE(FListener.Listen("127.0.0.1", 0));
    FThread = std::thread([this, Script] { Script(*this); });
  }
  ~TFakeServer() {
    FListener.Shutdown();
    Join();
  }
  // Waits for the script to end.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  uint16_t Port() const { return FListener.Port(); }
  TDataEngine& Engine() { return FEngine; }

  // The next connection; nullptr when none came.
  TRawPeer* Accept() {
    auto Peer = std::make_unique<TRawPeer>(FEngine);
    if (!Peer->Accept(FListener)) return nullptr;
    FPeers.push_back(std::move(Peer));
    return FPeers.back().get();
  }

  // Reads one request and notes its code; -1 when none came (timeout or close).
  int Next(TRawPeer& Peer, TCryptoContext* Cipher = nullptr, int TimeoutMs = 5000) {
    if (Peer.Receive(TimeoutMs, Cipher) != ReceiveComplete) return -1;
    std::lock_guard Lock(FLock);
    FCodes.push_back(Peer.Frame().Code());
    return Peer.Frame().Code();
  }

  // Serves the connect request with the given result.
  bool ServeConnect(TRawPeer& Peer, uint16_t Result = 0, uint32_t Handle = 77,
                    int64_t Version = 43000) {
    if (Next(Peer) != REQUEST_CONNECTPARAMS) return false;
    FVersion = Peer.Frame().ReadVersion();
    FEncrypted = Peer.Frame().ReadBool();
    FIdentity = Peer.Frame().ReadText();
    FToken = Peer.Frame().ReadU32();
    if (Result != 0) return Peer.SendFrame(Result, ErrorContext());
    std::vector<TBytes> P{P32(Handle), P64(Version)};
    if (Version >= VersionConnectReplyExtra) P.push_back(P32(2));
    P.push_back(PText("Test Edition"));
    return Peer.SendFrame(0, P);
  }

  // Serves one login with Result (0 accepts).
  bool ServeLogin(TRawPeer& Peer, uint16_t Result = 0, TCryptoContext* Cipher = nullptr) {
    if (Next(Peer, Cipher) != REQUEST_LOGIN) return false;
    FLoginSize = Peer.Frame().ReadU32();
    FLoginBlock = Peer.Frame().ReadBytes();
    return Peer.SendFrame(Result, Result ? ErrorContext() : std::vector<TBytes>{}, 0, 43000,
                          Cipher);
  }

  std::vector<uint16_t> Codes() {
    std::lock_guard Lock(FLock);
    return FCodes;
  }

  int64_t FVersion = 0;
  bool FEncrypted = false;
  std::string FIdentity;
  uint32_t FToken = 0;
  uint32_t FLoginSize = 0;
  TBytes FLoginBlock;

 private:
  TDataEngine& FEngine;
  TSocketListener FListener;
  std::vector<std::unique_ptr<TRawPeer>> FPeers;
  std::mutex FLock;
  std::vector<uint16_t> FCodes;
  std::thread FThread;
};

// Serves a reconnection, expecting the handle ServeConnect gave and this process's identity and
// token.
inline bool ServeReconnect(TFakeServer& F, TRawPeer& P) {
  if (F.Next(P) != REQUEST_RECONNECT) return false;
  TFrameBuffer& R = P.Frame();
  EXPECT_EQ(R.ReadVersion(), 43000);
  EXPECT_EQ(R.ReadHandle(), 77u);
  EXPECT_EQ(R.ReadBool(), false);
  EXPECT_EQ(R.ReadText(), ClientIdentity());
  EXPECT_EQ(R.ReadU32(), ClientToken());
  return P.SendFrame(0, {});
}

// Half of a reply, then the connection goes.
inline void DropMidReply(TRawPeer& P) {
  P.Frame().Begin(0);
  P.Frame().AppendText(std::string(400, 'r'));
  P.Frame().Finish(0, 43000, nullptr);
  std::vector<uint8_t> Half(P.Frame().Data(), P.Frame().Data() + P.Frame().FrameLength() / 2);
  P.SendBytes(Half);
  P.Close();
}

// A remote session aimed at a scripted server on Port, with a short timeout; not yet connected.
inline std::unique_ptr<TDataSession> RemoteSessionTo(TDataEngine& E, uint16_t Port) {
  auto S = std::make_unique<TDataSession>(E);
  S->SetSessionType(TSessionType::stRemote);
  S->RemotePort = Port;
  S->RemoteTimeout = 5;
  return S;
}

inline std::unique_ptr<TDataSession> ConnectedSession(TDataEngine& E, uint16_t Port) {
  auto S = RemoteSessionTo(E, Port);
  S->Connect();
  return S;
}

}  // namespace peldan::testing
