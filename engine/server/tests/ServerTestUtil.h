#pragma once
// An in-process server on 127.0.0.1 (a free port) with a recording log hook, and a scripted
// client on top of RawPeer that speaks the connect, login and session requests by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/DataServer.h"
#include "engine/server/tests/RawPeer.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan::testing_server {

using testing::TRawPeer;

inline constexpr uint32_t TestToken = 0x5EED1234;
inline const std::string TestIdentity = "testhost4242";

// Every log entry the server hands to the engine's hook.
class TLogRecorder {
 public:
  static void Hook(void* Data, const TLogRecordBytes& Bytes) {
    auto* Self = static_cast<TLogRecorder*>(Data);
    std::lock_guard Guard(Self->FLock);
    Self->FRecords.push_back(LogRecordFromBytes(Bytes));
  }
  std::vector<TLogRecord> Records() {
    std::lock_guard Guard(FLock);
    return FRecords;
  }
  // Entries whose message is Text (and, when Category >= 0, of that category).
  std::vector<TLogRecord> Find(const std::string& Text, int Category = -1) {
    std::vector<TLogRecord> Out;
    for (const TLogRecord& R : Records())
      if (LogRecordText(R.Message) == Text && (Category < 0 || R.Category == Category))
        Out.push_back(R);
    return Out;
  }
  void Clear() {
    std::lock_guard Guard(FLock);
    FRecords.clear();
  }

 private:
  std::mutex FLock;
  std::vector<TLogRecord> FRecords;
};

// Waits up to five seconds for Condition.
inline bool WaitFor(const std::function<bool()>& Condition, int Ms = 5000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<uint8_t> U8(uint8_t V) {
  return {V};
}
inline std::vector<uint8_t> U16(uint16_t V) {
  return {static_cast<uint8_t>(V), static_cast<uint8_t>(V >> 8)};
}
inline std::vector<uint8_t> U32(uint32_t V) {
  std::vector<uint8_t> B(4);
  std::memcpy(B.data(), &V, 4);
  return B;
}
inline std::vector<uint8_t> I64(int64_t V) {
  std::vector<uint8_t> B(8);
  std::memcpy(B.data(), &V, 8);
  return B;
}
inline std::vector<uint8_t> Text(const std::string& S) {
  return {S.begin(), S.end()};
}

// A client speaking the session requests frame by frame.
class TTestClient {
 public:
  TTestClient(TDataEngine& Engine, const std::string& EncryptionPassword = {})
      : FPeer(Engine), FCipher(MakeFrameCipher(Engine, EncryptionPassword)) {}

  bool Connect(uint16_t Port) { return FPeer.Connect(Port); }
  // Connects from another loopback address, so the server sees a different peer.
  bool ConnectFrom(const std::string& Source, uint16_t Port) {
    const int H = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source.c_str(), &A.sin_addr);
    sockaddr_in B{};
    B.sin_family = AF_INET;
    B.sin_port = htons(Port);
    ::inet_pton(AF_INET, "127.0.0.1", &B.sin_addr);
    if (H < 0 || ::bind(H, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 ||
        ::connect(H, reinterpret_cast<sockaddr*>(&B), sizeof(B)) != 0) {
      if (H >= 0) ::close(H);
      return false;
    }
    FPeer.Connection() = TSocketConnection(H);
    return true;
  }

  // Sends a request and reads its reply; the result code, or -1 when no reply came.
  int Exchange(uint16_t Code, const std::vector<std::vector<uint8_t>>& Params = {},
               int TimeoutMs = testing::RawPeerTimeoutMs) {
    if (!Send(Code, Params)) return -1;
    return ReceiveReply(TimeoutMs);
  }
  bool Send(uint16_t Code, const std::vector<std::vector<uint8_t>>& Params = {}) {
    TCryptoContext* C = FEnciphered ? &FCipher : nullptr;
    return FPeer.SendFrame(Code, Params, 0, Version, C);
  }
  int ReceiveReply(int TimeoutMs = testing::RawPeerTimeoutMs) {
    if (FPeer.Receive(TimeoutMs, FEnciphered ? &FCipher : nullptr) != ReceiveComplete) return -1;
    return FPeer.Frame().Code();
  }

  // The connect request; on success the handle is kept and later frames are enciphered when
  // asked for.
  int ConnectParams(bool Encrypted = false, int64_t ClientVersion = 43000,
                    const std::string& Identity = TestIdentity, uint32_t Token = TestToken) {
    Version = ClientVersion;
    const int R = Exchange(REQUEST_CONNECTPARAMS,
                           {I64(ClientVersion), U8(Encrypted), Text(Identity), U32(Token)});
    if (R == 0) {
      Handle = FPeer.Frame().ReadU32();
      FEnciphered = Encrypted;
    }
    return R;
  }
  int Reconnect(uint32_t SessionHandle, bool Encrypted = false,
                const std::string& Identity = TestIdentity, uint32_t Token = TestToken) {
    FEnciphered = false;
    const int R = Exchange(REQUEST_RECONNECT, {I64(Version), U32(SessionHandle), U8(Encrypted),
                                               Text(Identity), U32(Token)});
    if (R == 0) FEnciphered = Encrypted;
    return R;
  }
  int Login(const std::string& User, const std::string& Password) {
    std::vector<uint8_t> Block;
    Block.push_back(static_cast<uint8_t>(User.size()));
    Block.insert(Block.end(), User.begin(), User.end());
    Block.push_back(static_cast<uint8_t>(Password.size()));
    Block.insert(Block.end(), Password.begin(), Password.end());
    Block.resize(RoundUpFrameLength(static_cast<uint32_t>(Block.size())));
    return LoginWithBlock(std::move(Block));
  }
  // The clear login block as given, enciphered and sent.
  int LoginWithBlock(std::vector<uint8_t> Block) {
    FPeer.Frame().Engine().EncryptBuffer(FCipher, Block.data(),
                                         static_cast<uint32_t>(Block.size()));
    return Exchange(REQUEST_LOGIN, {U32(static_cast<uint32_t>(Block.size())), Block});
  }
  int SessionParams() {
    return Exchange(REQUEST_SESSIONPARAMS, {U8(0), U8(0), U8(15), U16(100), U8(0), U16(20)});
  }
  bool Logout() { return Send(REQUEST_LOGOUT); }

  TRawPeer& Peer() { return FPeer; }
  TFrameBuffer& Frame() { return FPeer.Frame(); }
  uint32_t Handle = 0;
  int64_t Version = 43000;

 private:
  TRawPeer FPeer;
  TCryptoContext FCipher;
  bool FEnciphered = false;
};

// A server on a free loopback port with user "alice" / "secret" and a recording log.
class TServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().EngineType = TEngineType::Server;
    Engine().SetOnServerLogEvent(&Log, &TLogRecorder::Hook);
    Settings.Name = "TestServer";
    Settings.MainAddress = "127.0.0.1";
    Settings.MainPort = 0;
    Settings.MainThreadCacheSize = 2;
    Settings.AdminAddress = "127.0.0.1";
    Settings.AdminPort = 0;
    Settings.AdminThreadCacheSize = 1;
    Settings.EncryptionPassword = "frame-key";
    Settings.ConfigFileName = Folder / "server";
    Settings.PasswordHashIterations = 2;
    Options.StartTimers = false;
    Options.ConnectionTimeoutMs = 2000;
  }
  void TearDown() override {
    Server.reset();
    Engine().SetOnServerLogEvent(nullptr, nullptr);
    Engine().SetOnServerScheduledEvent(nullptr, nullptr);
    Engine().EngineType = TEngineType::Local;
  }

  static TDataEngine& Engine() { return GetEngine(); }

  // Makes the server with the current settings, adds alice and lets Tune adjust the
  // configuration before the listener starts.
  void StartServer(const std::function<void(TConfiguration&)>& Tune = {}) {
    Server = std::make_unique<TDataServer>(Engine(), Settings, Options);
    Server->Configuration().AddUser("alice", "secret", "", false, 100);
    if (Tune) Tune(Server->Configuration());
    Server->StartMainServer();
    ASSERT_NE(Server->MainPort(), 0);
  }
  void ModifySettings(const std::function<void(TConfigSettings&, std::vector<std::string>&,
                                               std::vector<std::string>&)>& Change) {
    TConfigSettings S;
    std::vector<std::string> Allowed, Blocked;
    Server->Configuration().GetSettings(S, Allowed, Blocked);
    Change(S, Allowed, Blocked);
    Server->Configuration().ModifySettings(S, Allowed, Blocked);
  }
  std::unique_ptr<TTestClient> NewClient() {
    auto C = std::make_unique<TTestClient>(Engine(), Settings.EncryptionPassword);
    EXPECT_TRUE(C->Connect(Server->MainPort()));
    return C;
  }
  // A connected, logged-in client.
  std::unique_ptr<TTestClient> LoggedInClient(const std::string& Identity = TestIdentity,
                                              uint32_t Token = TestToken, bool Encrypted = false) {
    auto C = NewClient();
    EXPECT_EQ(C->ConnectParams(Encrypted, 43000, Identity, Token), 0);
    EXPECT_EQ(C->Login("alice", "secret"), 0);
    return C;
  }

  testing_files::TTempFolder Folder;
  TLogRecorder Log;
  TServerSettings Settings;
  TDataServerOptions Options;
  std::unique_ptr<TDataServer> Server;
};

}  // namespace peldan::testing_server
