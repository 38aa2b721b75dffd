// Connection, login, reconnection and session lifetime on a live loopback server, driven frame
// by frame.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_server;

class ServerSession : public TServerFixture {};

// ---- connect ------------------------------------------------------------------------------

struct TConnectCase {
  const char* Name;
  int64_t Version;
  bool Encrypted;
  int Expected;
  int Category;  // of the warning; -1 for an accepted connection
  bool EncryptedOnly = false;
};

TEST_F(ServerSession, ConnectChecksInOrder) {
  const std::vector<TConnectCase> Cases = {
      {"3.99", 39900, false, PELDAN_REMOTEVERSION, 17},
      {"5.00", 50000, false, PELDAN_REMOTEVERSION, 17},
      {"4.00", 40000, false, 0, -1},
      {"4.9999", 49999, false, 0, -1},
      {"plain when enciphered only", 43000, false, PELDAN_REMOTEENCRYPTREQ, 16, true},
      {"enciphered when enciphered only", 43000, true, 0, -1, true},
      {"server full", 43000, false, PELDAN_REMOTEMAXCONNECT, 11},
      {"blocked address", 43000, false, PELDAN_REMOTEADDRESSBLOCK, 10},
  };
  int Index = 0;
  for (const TConnectCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Settings.EncryptedOnly = Case.EncryptedOnly;
    Settings.ConfigFileName = Folder / ("server" + std::to_string(Index++));
    StartServer();
    std::unique_ptr<TTestClient> Holder;
    if (std::string(Case.Name) == "server full") {
      ModifySettings([](auto& S, auto&, auto&) { S.MaxConnections = 1; });
      Holder = LoggedInClient();
    }
    if (std::string(Case.Name) == "blocked address")
      ModifySettings([](auto&, auto&, auto& Blocked) { Blocked = {"127.0.0.1"}; });
    Log.Clear();
    auto C = NewClient();
    EXPECT_EQ(C->ConnectParams(Case.Encrypted, Case.Version), Case.Expected);
    if (Case.Expected != 0) {
      EXPECT_EQ(C->Frame().BytesLeft(), 0u);  // a refusal carries nothing
      EXPECT_TRUE(C->Peer().SeesClose());
      const auto Records = Log.Records();
      ASSERT_FALSE(Records.empty());
      EXPECT_EQ(+Records.front().Category, Case.Category);
      EXPECT_EQ(+Records.front().EventType, LogWarning);
      EXPECT_EQ(+Records.front().ClientVersion, Case.Version);
    } else {
      EXPECT_NE(C->Handle, 0u);
      EXPECT_EQ(C->Frame().ReadI64(), 43000);
      if (Case.Version >= 42300) EXPECT_EQ(C->Frame().ReadU32(), 2u);
      EXPECT_EQ(C->Frame().ReadText(), "PELDAN Standard");
      EXPECT_EQ(Log.Find("Connection accepted", 3).size(), 1u);
    }
    C.reset();
    Holder.reset();
    Server.reset();
  }
}

TEST_F(ServerSession, RequestsBeforeConnectOrLoginAreInvalid) {
  StartServer();
  // Login before the connect request: no session yet.
  auto A = NewClient();
  EXPECT_EQ(A->Login("alice", "secret"), PELDAN_REMOTEINVREQUEST);
  // The refused request does not end the plain exchange: an enciphered connect that follows
  // still gets a reply the client can read, and enciphered frames after it.
  ASSERT_EQ(A->ConnectParams(true), 0);
  EXPECT_EQ(A->Login("alice", "secret"), 0);
  EXPECT_EQ(A->SessionParams(), 0);

  auto C = NewClient();
  // A ping is never answered, and does not count as the first exchange.
  ASSERT_TRUE(C->Send(REQUEST_PING));
  EXPECT_EQ(C->ReceiveReply(300), -1);
  ASSERT_EQ(C->ConnectParams(), 0);
  EXPECT_EQ(C->Exchange(REQUEST_GETTABLENAMES, {Text("db")}), PELDAN_REMOTEINVREQUEST);
  for (int I = 0; I < 8; ++I) EXPECT_EQ(C->Frame().ReadText(), "");
  EXPECT_EQ(C->Frame().ReadU32(), 0u);
  EXPECT_EQ(C->Frame().ReadU32(), 0u);
  EXPECT_EQ(C->Frame().BytesLeft(), 0u);
  // A second connect on the same connection would orphan the first session.
  EXPECT_EQ(C->ConnectParams(), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(Server->GetSessionCount(), 2);  // A's and C's
  // The connection is still usable.
  EXPECT_EQ(C->Login("alice", "secret"), 0);
  EXPECT_EQ(C->SessionParams(), 0);
}

// ---- login ----------------------------------------------------------------------------------

TEST_F(ServerSession, LoginRefusals) {
  StartServer([](TConfiguration& C) { C.AddUser("bob", "pw", "", false, 1); });
  // A bad password keeps the connection: the client may try again.
  auto C = NewClient();
  ASSERT_EQ(C->ConnectParams(), 0);
  EXPECT_EQ(C->Login("alice", "wrong"), PELDAN_REMOTEINVLOGIN);
  EXPECT_EQ(Log.Find("Invalid login", 12).size(), 1u);
  EXPECT_EQ(C->Login("nobody", "secret"), PELDAN_REMOTEINVLOGIN);
  EXPECT_EQ(C->Login("alice", "secret"), 0);
  EXPECT_EQ(Log.Find("Login", 6).size(), 1u);
  EXPECT_EQ(LogRecordText(Log.Find("Login", 6)[0].UserName), "alice");
  // Once logged in, a second login is refused.
  EXPECT_EQ(C->Login("bob", "pw"), PELDAN_REMOTEINVREQUEST);

  // A malformed credential block is an invalid login, not a fault.
  auto M = NewClient();
  ASSERT_EQ(M->ConnectParams(), 0);
  EXPECT_EQ(M->Exchange(REQUEST_LOGIN, {U32(16), std::vector<uint8_t>(5, 0xFF)}),
            PELDAN_REMOTEINVLOGIN);

  // The user limit.
  auto B1 = NewClient();
  ASSERT_EQ(B1->ConnectParams(), 0);
  ASSERT_EQ(B1->Login("bob", "pw"), 0);
  auto B2 = NewClient();
  ASSERT_EQ(B2->ConnectParams(), 0);
  EXPECT_EQ(B2->Login("bob", "pw"), PELDAN_REMOTEMAXCONNECT);
  EXPECT_EQ(Log.Find("Connection rejected, max user connections reached", 11).size(), 1u);
  // Logging out gives the connection back.
  ASSERT_TRUE(B1->Logout());
  EXPECT_TRUE(WaitFor([&] { return B2->Login("bob", "pw") == 0; }));

  ModifySettings([](auto& S, auto&, auto&) { S.LoginsDenied = true; });
  auto D = NewClient();
  ASSERT_EQ(D->ConnectParams(), 0);
  EXPECT_EQ(D->Login("alice", "secret"), PELDAN_REMOTENOLOGIN);
  EXPECT_EQ(Log.Find("Login denied", 13).size(), 1u);
}

// Each length in the block is read only where the block holds it: a user name that ends on the
// last byte leaves no password length, and is an invalid login, not a read past the block.
TEST_F(ServerSession, LoginBlockLengthsStayInsideTheBlock) {
  StartServer([](TConfiguration& C) { C.AddUser("bob", "pw3", "", false, 4); });
  const struct {
    const char* Name;
    std::vector<uint8_t> Block;
    int Expected;
  } Cases[] = {
      {"password to the last byte", {3, 'b', 'o', 'b', 3, 'p', 'w', '3'}, 0},
      {"user name to the last byte", {7, 'b', 'o', 'b', 3, 'p', 'w', '3'}, PELDAN_REMOTEINVLOGIN},
      {"password past the last byte", {3, 'b', 'o', 'b', 4, 'p', 'w', '3'}, PELDAN_REMOTEINVLOGIN},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto C = NewClient();
    ASSERT_EQ(C->ConnectParams(), 0);
    EXPECT_EQ(C->LoginWithBlock(Case.Block), Case.Expected);
  }
}

TEST_F(ServerSession, SessionParamsReachTheInternalSession) {
  StartServer();
  auto C = LoggedInClient();
  ASSERT_EQ(C->Exchange(REQUEST_SESSIONPARAMS, {U8(1), U8(1), U8(7), U16(250), U8(1), U16(5)}), 0);
  uint32_t Handle = 0;
  TDateTime Created, Last;
  std::string User, Address, LastAddress;
  bool Encrypted;
  ASSERT_TRUE(
      Server->GetSessionInfo(1, Handle, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(User, "alice");
  EXPECT_EQ(Address, "127.0.0.1");
  auto* S = TSafeObject::FromHandle<TServerSession>(Handle);
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->Session().ForceBufferFlush());
  EXPECT_EQ(S->Session().LockRetryCount(), 7);
  EXPECT_EQ(S->Session().LockWaitTime(), 250);
  EXPECT_EQ(S->Session().LockProtocol(), TLockProtocol::lpOptimistic);
  EXPECT_EQ(S->Session().ProgressSteps(), 5);
  EXPECT_EQ(S->Session().SessionName, "alice_" + std::to_string(Handle));
  // A short frame gets an error reply and leaves the connection open.
  EXPECT_EQ(C->Exchange(REQUEST_SESSIONPARAMS, {U8(1)}), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->SessionParams(), 0);
}

// ---- reconnect ------------------------------------------------------------------------------

TEST_F(ServerSession, CutConnectionReconnectsToTheSameLoggedInSession) {
  StartServer();
  auto C = LoggedInClient();
  const uint32_t Handle = C->Handle;
  C->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));
  EXPECT_EQ(Server->GetSessionCount(), 1);  // dead, still logged in

  auto R = NewClient();
  EXPECT_EQ(R->Reconnect(Handle), 0);
  EXPECT_EQ(R->SessionParams(), 0);  // still logged in
  EXPECT_EQ(Server->GetConnectedCount(), 1);
  EXPECT_EQ(Log.Find("Re-connection accepted", 4).size(), 1u);
}

TEST_F(ServerSession, ReconnectRefusalsLeaveTheOwnerConnected) {
  StartServer();
  auto Owner = LoggedInClient();
  auto Enciphered = LoggedInClient("cipherhost", 99, true);
  struct TCase {
    const char* Name;
    uint32_t Handle;
    bool Encrypted;
    std::string Identity;
    uint32_t Token;
    std::string Source;
  };
  const std::vector<TCase> Cases = {
      {"wrong token", Owner->Handle, false, TestIdentity, TestToken + 1, "127.0.0.1"},
      {"wrong identity", Owner->Handle, false, "otherhost4242", TestToken, "127.0.0.1"},
      {"wrong handle", Owner->Handle + 1000, false, TestIdentity, TestToken, "127.0.0.1"},
      {"plain for an enciphered session", Enciphered->Handle, false, "cipherhost", 99, "127.0.0.1"},
      {"another address", Owner->Handle, false, TestIdentity, TestToken, "127.0.0.2"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Log.Clear();
    TTestClient R(Engine(), Settings.EncryptionPassword);
    ASSERT_TRUE(R.ConnectFrom(Case.Source, Server->MainPort()));
    EXPECT_EQ(R.Reconnect(Case.Handle, Case.Encrypted, Case.Identity, Case.Token),
              PELDAN_REMOTECONNECT);
    EXPECT_EQ(Log.Find("Re-connection rejected, session not found", 9).size(), 1u);
    EXPECT_TRUE(R.Peer().SeesClose());
  }
  EXPECT_EQ(Owner->SessionParams(), 0);
  EXPECT_EQ(Enciphered->SessionParams(), 0);

  // The right client takes its session over from a connection it has lost track of.
  auto Again = NewClient();
  EXPECT_EQ(Again->Reconnect(Owner->Handle), 0);
  EXPECT_TRUE(Owner->Peer().SeesClose());
  EXPECT_EQ(Again->SessionParams(), 0);
  auto AgainCipher = NewClient();
  EXPECT_EQ(AgainCipher->Reconnect(Enciphered->Handle, true, "cipherhost", 99), 0);
  EXPECT_EQ(AgainCipher->SessionParams(), 0);
}

TEST_F(ServerSession, ReconnectFromAnyAddressWhenAllowed) {
  Settings.ReconnectAnyAddress = true;
  StartServer();
  auto Owner = LoggedInClient();
  Owner->Peer().Close();
  TTestClient R(Engine(), Settings.EncryptionPassword);
  ASSERT_TRUE(R.ConnectFrom("127.0.0.2", Server->MainPort()));
  EXPECT_EQ(R.Reconnect(Owner->Handle), 0);
}

// An address blocked after the client connected cannot take its session back; unblocked, it
// can.
TEST_F(ServerSession, ReconnectFromABlockedAddressIsRefused) {
  StartServer();
  auto Owner = LoggedInClient();
  const uint32_t Handle = Owner->Handle;
  Owner->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));
  ModifySettings([](auto&, auto&, auto& Blocked) { Blocked = {"127.0.0.1"}; });
  Log.Clear();
  auto Refused = NewClient();
  EXPECT_EQ(Refused->Reconnect(Handle), PELDAN_REMOTEADDRESSBLOCK);
  EXPECT_EQ(Log.Find("Re-connection rejected, address is blocked", 10).size(), 1u);
  EXPECT_TRUE(Refused->Peer().SeesClose());
  EXPECT_EQ(Server->GetSessionCount(), 1);

  ModifySettings([](auto&, auto&, auto& Blocked) { Blocked.clear(); });
  auto Again = NewClient();
  EXPECT_EQ(Again->Reconnect(Handle), 0);
  EXPECT_EQ(Again->SessionParams(), 0);  // still logged in
}

// ---- session lifetime -----------------------------------------------------------------------

TEST_F(ServerSession, SessionLifetimeAfterTheConnectionEnds) {
  StartServer();
  auto Anonymous = NewClient();
  ASSERT_EQ(Anonymous->ConnectParams(), 0);
  auto User = LoggedInClient();
  EXPECT_EQ(Server->GetSessionCount(), 2);
  Anonymous->Peer().Close();
  User->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));
  // The one never logged in is gone; the logged-in one waits for its client.
  EXPECT_EQ(Server->GetSessionCount(), 1);
  EXPECT_EQ(Log.Find("Connection closed", 5).size(), 2u);

  // Logout removes it at once.
  auto L = LoggedInClient();
  EXPECT_EQ(Server->GetSessionCount(), 2);
  ASSERT_TRUE(L->Logout());
  EXPECT_TRUE(WaitFor([&] { return Server->GetSessionCount() == 1; }));
  EXPECT_EQ(Log.Find("Logout", 7).size(), 1u);
}

TEST_F(ServerSession, DeadSessionSweep) {
  StartServer();
  ModifySettings([](auto& S, auto&, auto&) {
    S.MaxDeadSessions = 2;
    S.DeadSessionExpiry = 0;
  });
  std::vector<uint32_t> Handles;
  for (int I = 0; I < 4; ++I) {
    auto C = LoggedInClient("host" + std::to_string(I));
    Handles.push_back(C->Handle);
    C->Peer().Close();
    ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));
  }
  // Old, but without an expiry only the count decides.
  for (uint32_t H : Handles)
    TSafeObject::FromHandle<TServerSession>(H)->SetLastActivityTime(EngineNow() - 30);
  Server->RemoveDeadSessions();
  ASSERT_EQ(Server->GetSessionCount(), 2);
  EXPECT_NE(TSafeObject::FromHandle<TServerSession>(Handles[0]), nullptr);
  EXPECT_NE(TSafeObject::FromHandle<TServerSession>(Handles[1]), nullptr);
  const auto Removed = Log.Find("Dead session removed", 8);
  ASSERT_EQ(Removed.size(), 2u);
  EXPECT_EQ(+Removed[0].SessionID, Handles[2]);
  EXPECT_EQ(+Removed[1].SessionID, Handles[3]);
  EXPECT_EQ(LogRecordText(Removed[0].UserName), "alice");
  EXPECT_EQ(LogRecordText(Removed[0].ClientAddress), "127.0.0.1");

  // With an expiry, age removes them too.
  ModifySettings([](auto& S, auto&, auto&) { S.DeadSessionExpiry = 60; });
  TSafeObject::FromHandle<TServerSession>(Handles[0])->SetLastActivityTime(EngineNow() - 1);
  TSafeObject::FromHandle<TServerSession>(Handles[1])->SetLastActivityTime(EngineNow());
  Server->RemoveDeadSessions();
  EXPECT_EQ(Server->GetSessionCount(), 1);
  EXPECT_EQ(TSafeObject::FromHandle<TServerSession>(Handles[0]), nullptr);
}

TEST_F(ServerSession, StartAndStop) {
  Server = std::make_unique<TDataServer>(Engine(), Settings, Options);
  EXPECT_EQ(Server->GetUptime(), -1);
  Server->StartMainServer();
  Server->StartMainServer();
  EXPECT_EQ(Log.Find("Starting server on address 127.0.0.1 and port 0", 1).size(), 1u);
  EXPECT_GE(Server->GetUptime(), 0);

  // Stopping drops the data connections; the logged-in session waits to be reconnected.
  Server->Configuration().AddUser("alice", "secret", "", false, 100);
  auto C = LoggedInClient();
  Server->StopMainServer();
  Server->StopMainServer();
  EXPECT_EQ(Log.Find("Stopping server on address 127.0.0.1 and port 0", 2).size(), 1u);
  EXPECT_TRUE(C->Peer().SeesClose());
  EXPECT_EQ(Server->GetUptime(), -1);
  EXPECT_EQ(Server->GetSessionCount(), 1);
  Server->StartMainServer();
  auto R = NewClient();
  EXPECT_EQ(R->Reconnect(C->Handle), 0);

  // Without an address; a port out of range fails to start and says why.
  Settings.MainAddress.clear();
  Settings.MainPort = 70000;
  auto Other = std::make_unique<TDataServer>(Engine(), Settings, Options);
  Other->StartMainServer();
  EXPECT_EQ(Log.Find("Starting server on all addresses and port 70000", 1).size(), 1u);
  EXPECT_EQ(Other->GetUptime(), -1);
  bool Failed = false;
  for (const TLogRecord& R : Log.Records())
    Failed |= R.Category == 1 && R.EventType == LogError &&
              LogRecordText(R.Message).starts_with("Internal error starting server [");
  EXPECT_TRUE(Failed);
}

TEST_F(ServerSession, EngineFactoryMakesAServer) {
  auto Made = CreateDataServer(Settings);
  auto* S = dynamic_cast<TDataServer*>(Made.get());
  ASSERT_NE(S, nullptr);
  Made->StartMainServer();
  EXPECT_NE(S->MainPort(), 0);
  EXPECT_GE(S->GetUptime(), 0);
}

TEST_F(ServerSession, AdminPortRefusesRequestsBeforeConnectAndShortConnects) {
  StartServer();
  Server->StartAdminServer();
  ASSERT_NE(Server->AdminPort(), 0);
  TTestClient A(Engine());
  ASSERT_TRUE(A.Connect(Server->AdminPort()));
  EXPECT_EQ(A.Exchange(REQUEST_GETUPTIME), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(A.Exchange(REQUEST_CONNECTPARAMS), PELDAN_UNCOMPRESS);
  EXPECT_EQ(Server->GetAdminSessionCount(), 0);
}

// ---- isolation ------------------------------------------------------------------------------

TEST_F(ServerSession, MisbehavingPeersDoNotDisturbOthers) {
  StartServer();
  auto Good = LoggedInClient();
  rusage Before{};
  ::getrusage(RUSAGE_SELF, &Before);
  const long PeakKb = Before.ru_maxrss;
  const TEngineDigest& Sig = Engine().SignatureDigest();

  // A huge claimed length before login is refused before anything is allocated for it.
  TTestClient Huge(Engine());
  ASSERT_TRUE(Huge.Connect(Server->MainPort()));
  ASSERT_TRUE(
      Huge.Peer().SendBytes(testing::TRawFrame(Sig, 0xFFFFFFF8u, 0, 50, 0, {}, 64).Bytes()));
  TEngineDigest Foreign{};
  Foreign.fill(0xAB);
  TTestClient BadSignature(Engine());
  ASSERT_TRUE(BadSignature.Connect(Server->MainPort()));
  ASSERT_TRUE(BadSignature.Peer().SendBytes(testing::TRawFrame(Foreign, 32).Bytes()));
  // An enciphered connection whose next frame is keyed with something else.
  TTestClient WrongKey(Engine(), "not-the-key");
  ASSERT_TRUE(WrongKey.Connect(Server->MainPort()));
  ASSERT_EQ(WrongKey.ConnectParams(true), 0);
  ASSERT_TRUE(WrongKey.Send(REQUEST_SESSIONPARAMS, {std::vector<uint8_t>(40, 7)}));
  // Half a frame, then silence.
  TTestClient Stalled(Engine());
  ASSERT_TRUE(Stalled.Connect(Server->MainPort()));
  ASSERT_TRUE(Stalled.Peer().SendBytes(testing::TRawFrame(Sig, 64, 0, 1, 0, {}, 40).Bytes()));

  for (int I = 0; I < 5; ++I) EXPECT_EQ(Good->SessionParams(), 0);
  EXPECT_TRUE(Huge.Peer().SeesClose());
  EXPECT_TRUE(BadSignature.Peer().SeesClose());
  EXPECT_TRUE(WrongKey.Peer().SeesClose());
  // The stalled one goes after the 2-second connection timeout; the good one, busy all along,
  // is served throughout (left idle as long, it would be dropped too).
  bool StalledClosed = false;
  for (int I = 0; I < 40 && !StalledClosed; ++I) {
    EXPECT_EQ(Good->SessionParams(), 0);
    StalledClosed = Stalled.Peer().SeesClose(100);
  }
  EXPECT_TRUE(StalledClosed);
  // Nothing near the claimed 4 GB was ever allocated for them.
  rusage Usage{};
  ::getrusage(RUSAGE_SELF, &Usage);
  EXPECT_LT(Usage.ru_maxrss - PeakKb, 64 * 1024);
}

TEST_F(ServerSession, ConnectionsThatNeverLogInKeepNoUserOut) {
  Settings.MaxLoginConnections = 4;
  Settings.LoginTimeout = 60;
  Options.ConnectionTimeoutMs = 60000;  // only the bounds below end a connection
  StartServer([](TConfiguration& C) {
    TConfigSettings S;
    std::vector<std::string> Allowed, Blocked;
    C.GetSettings(S, Allowed, Blocked);
    S.MaxConnections = 2;
    C.ModifySettings(S, Allowed, Blocked);
  });
  // Sessions that never log in take no place among MaxConnections, nor do silent sockets.
  std::vector<std::unique_ptr<TTestClient>> Strangers;
  for (int I = 0; I < 3; ++I) {
    Strangers.push_back(NewClient());
    ASSERT_EQ(Strangers.back()->ConnectParams(), 0);
  }
  Strangers.push_back(NewClient());
  ASSERT_TRUE(WaitFor([&] { return Server->MainListener().OpenConnections() == 4; }));
  // A fifth stranger takes the place of the first, and so does a user, who then logs in.
  Strangers.push_back(NewClient());
  EXPECT_TRUE(Strangers[0]->Peer().SeesClose());
  auto First = LoggedInClient("first", 1);
  EXPECT_TRUE(Strangers[1]->Peer().SeesClose());
  EXPECT_EQ(First->SessionParams(), 0);
  EXPECT_EQ(Strangers[2]->SessionParams(), PELDAN_REMOTEINVREQUEST);  // still there, not in

  // 11282 stays for logged-in sessions past MaxConnections: at connect, and at a login of a
  // connection that came in while there was room.
  auto Waiting = NewClient();
  ASSERT_EQ(Waiting->ConnectParams(false, 43000, "waiting", 2), 0);
  auto Second = LoggedInClient("second", 3);
  EXPECT_EQ(Waiting->Login("alice", "secret"), PELDAN_REMOTEMAXCONNECT);
  EXPECT_EQ(Log.Find("Connection rejected, max connections reached", 11).size(), 1u);
  auto Third = NewClient();
  EXPECT_EQ(Third->ConnectParams(), PELDAN_REMOTEMAXCONNECT);
  // The refused login held no user connection: once a user goes, the waiting one gets in.
  EXPECT_TRUE(Second->Logout());
  EXPECT_TRUE(WaitFor([&] { return Server->CanAcceptConnection(); }));
  EXPECT_EQ(Waiting->Login("alice", "secret"), 0);
  EXPECT_EQ(Waiting->SessionParams(), 0);
}

TEST_F(ServerSession, WithTheFrameBoundFullLoginsPingsAndRequestsAreStillServed) {
  Settings.MaxFrameSize = 1u << 20;
  Settings.MaxFrameMemory = 2u << 20;
  Options.ConnectionTimeoutMs = 60000;
  StartServer();
  auto Before = LoggedInClient("before", 1);
  // Two requests of the largest size, each sent well past a quarter and then stalled: each holds
  // all of its room, and together they hold the whole bound.
  testing::TRawFrame Large(Engine().SignatureDigest(), Settings.MaxFrameSize, 0, REQUEST_PUTBLOB,
                           Settings.MaxFrameSize - FrameHeaderSize, {}, 600 * 1024);
  const std::vector<uint8_t> Part = Large.Bytes();
  std::vector<std::unique_ptr<TTestClient>> Stalled;
  for (uint32_t I = 0; I < 2; ++I) {
    Stalled.push_back(LoggedInClient("large" + std::to_string(I), 10 + I));
    ASSERT_TRUE(Stalled.back()->Peer().SendBytes(Part));
  }
  TFrameMemoryBound& Bound = Server->FrameMemory();
  ASSERT_TRUE(WaitFor([&] { return Bound.InUse() >= Bound.Limit(); })) << Bound.InUse();

  // Ordinary frames still take their first step: a ping, a request, and a new user's login.
  EXPECT_TRUE(Before->Send(REQUEST_PING));
  EXPECT_EQ(Before->SessionParams(), 0);
  auto After = LoggedInClient("after", 2);
  EXPECT_TRUE(After->Send(REQUEST_PING));
  EXPECT_EQ(After->SessionParams(), 0);
  // A third large request finds no room: only its own connection is closed.
  auto Third = LoggedInClient("large2", 12);
  Third->Peer().SendBytes(Part);
  EXPECT_TRUE(Third->Peer().SeesClose());
  EXPECT_EQ(Before->SessionParams(), 0);
}

TEST_F(ServerSession, AConnectionThatDoesNotLogInInTimeIsDropped) {
  Settings.LoginTimeout = 1;
  Options.ConnectionTimeoutMs = 60000;
  StartServer();
  auto Silent = NewClient();
  auto Connected = NewClient();
  ASSERT_EQ(Connected->ConnectParams(), 0);
  auto User = LoggedInClient();
  // Talking is not logging in: requests before login do not extend the deadline.
  for (int I = 0; I < 5; ++I) Connected->SessionParams();
  EXPECT_TRUE(Silent->Peer().SeesClose(10000));
  EXPECT_TRUE(Connected->Peer().SeesClose(10000));
  EXPECT_EQ(User->SessionParams(), 0);
  // The session that never logged in went with its connection.
  EXPECT_TRUE(WaitFor([&] { return Server->GetSessionCount() == 1; }));
}

// Holds workers at one point until released; Release also lets every later one pass.
class TWorkerGate {
 public:
  void Pass() {
    std::unique_lock Lock(FMutex);
    if (!FClosed) return;
    ++FHeld;
    FChanged.notify_all();
    FChanged.wait(Lock, [&] { return !FClosed; });
  }
  void Close() {
    std::lock_guard Lock(FMutex);
    FClosed = true;
    FHeld = 0;
  }
  void Release() {
    std::lock_guard Lock(FMutex);
    FClosed = false;
    FChanged.notify_all();
  }
  // Opens the gate when a test leaves, however it leaves, so no worker stays held.
  struct TOpenAtEnd {
    TWorkerGate& Gate;
    ~TOpenAtEnd() { Gate.Release(); }
  };
  bool WaitHeld(int Count) {
    std::unique_lock Lock(FMutex);
    return FChanged.wait_for(Lock, std::chrono::seconds(5), [&] { return FHeld >= Count; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FClosed = false;
  int FHeld = 0;
};

// A worker whose connection has ended but that has not yet come back to its listener.
class TSlowEndThread : public TServerThread {
 public:
  using TServerThread::TServerThread;
  static inline TWorkerGate Gate;
  void EndConnection() override {
    Gate.Pass();
    TServerThread::EndConnection();
  }
};

TEST_F(ServerSession, ConnectionsTakenButNotYetServedWaitToLogIn) {
  Settings.MaxLoginConnections = 2;
  Settings.LoginTimeout = 60;
  Options.ConnectionTimeoutMs = 60000;
  static TWorkerGate Gate;
  TWorkerGate::TOpenAtEnd Open{Gate};
  Options.BeforeServe = [] { Gate.Pass(); };
  StartServer();
  auto First = NewClient();
  ASSERT_EQ(First->ConnectParams(), 0);
  // Two more come in before any worker serves them: with the first, one too many wait to log
  // in, and the first, the only one with a connection to close, makes room.
  Gate.Close();
  auto Second = NewClient();
  ASSERT_TRUE(Gate.WaitHeld(1));
  auto Third = NewClient();
  ASSERT_TRUE(Gate.WaitHeld(2));
  EXPECT_TRUE(First->Peer().SeesClose());
  Gate.Release();
  EXPECT_EQ(Second->ConnectParams(), 0);
  EXPECT_EQ(Third->ConnectParams(), 0);
}

TEST_F(ServerSession, AConnectionEndedButNotYetReleasedNoLongerWaitsToLogIn) {
  Settings.MaxLoginConnections = 2;
  Settings.LoginTimeout = 60;
  Options.ConnectionTimeoutMs = 60000;
  Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TSlowEndThread>(S); };
  TWorkerGate& Gate = TSlowEndThread::Gate;
  TWorkerGate::TOpenAtEnd Open{Gate};
  StartServer();
  auto First = NewClient();
  ASSERT_EQ(First->ConnectParams(), 0);
  Gate.Close();
  auto Gone = NewClient();
  ASSERT_EQ(Gone->ConnectParams(), 0);
  Gone->Peer().Close();
  ASSERT_TRUE(Gate.WaitHeld(1));
  // One waits to log in and one has gone: a new one takes no one's place.
  auto Third = NewClient();
  EXPECT_EQ(Third->ConnectParams(), 0);
  EXPECT_EQ(First->SessionParams(), PELDAN_REMOTEINVREQUEST);  // connected, not logged in
}

// ---- callbacks ------------------------------------------------------------------------------

inline constexpr uint16_t AskPasswordCode = 2000;
inline constexpr uint16_t KeyViolationCode = 2001;
inline constexpr uint16_t FailureCode = 2002;
inline constexpr uint16_t DirectoryCode = 2003;
inline constexpr uint16_t CheckRightCode = 2004;
inline constexpr uint16_t ProgressCode = 2005;

// A worker with one more request: it asks its client for a password and answers with what it
// got. Added passwords go to the internal session as the data port's handler would.
class TAskingThread : public TServerThread {
 public:
  using TServerThread::TServerThread;
  static inline std::atomic<int> LastAnswer{-1};

 protected:
  void ProcessDataRequest(uint16_t Code) override {
    if (Code == AskPasswordCode) {
      const bool Answer = ServerSession()->Session().DoPassword();
      LastAnswer = Answer ? 1 : 0;
      BeginReply(0);
      Reply().AppendBool(Answer);
      FinishReply();
    } else if (Code == ProgressCode) {
      bool Abort = false;
      ProcedureProgressCallback("step one", 50, Abort);
      LastAnswer = Abort ? 1 : 0;
      BeginReply(0);
      Reply().AppendBool(Abort);
      FinishReply();
    } else if (Code == KeyViolationCode) {
      Server().Engine().RaiseError(9729);
    } else if (Code == FailureCode) {
      throw std::runtime_error("boom");
    } else if (Code == DirectoryCode) {
      const std::string Name = Request().ReadText();
      std::string Path;
      ServerSession()->Session().DoGetDatabaseDirectory(Name, Path);
      BeginReply(0);
      Reply().AppendText(Path);
      Reply().AppendU32(ServerSession()->Session().DoGetDatabaseRights(Name));
      FinishReply();
    } else if (Code == CheckRightCode) {
      TSessionFolder Folder;
      Folder.DatabaseName = Request().ReadText();
      ServerSession()->Session().DoCheckDatabaseRight(Folder, Request().ReadU8());
      BeginReply(0);
      FinishReply();
    } else if (Code == REQUEST_ADDPASSWORD) {
      ServerSession()->Session().AddPassword(Request().ReadText());
      BeginReply(0);
      FinishReply();
    } else {
      TServerThread::ProcessDataRequest(Code);
    }
  }
};

TEST_F(ServerSession, PasswordCallbackServesOnlyWhatTheWaitAllows) {
  Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TAskingThread>(S); };
  StartServer();
  auto C = LoggedInClient();
  ASSERT_TRUE(C->Send(AskPasswordCode));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  EXPECT_EQ(C->Frame().ReadU16(), CallbackPassword);
  ASSERT_TRUE(C->Send(REQUEST_PING));
  EXPECT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text("tablepw")}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(1)}), PELDAN_REMOTEINVREQUEST);
  ASSERT_EQ(C->Exchange(REQUEST_CALLBACKRESPONSE, {U8(1)}), 0);
  EXPECT_TRUE(C->Frame().ReadBool());
  EXPECT_EQ(TAskingThread::LastAnswer, 1);
  auto* S = TSafeObject::FromHandle<TServerSession>(C->Handle);
  EXPECT_TRUE(S->Session().PasswordExists("tablepw"));

  // Outside a wait the callback answer is just an unknown request.
  EXPECT_EQ(C->Exchange(REQUEST_CALLBACKRESPONSE, {U8(1)}), PELDAN_REMOTEINVREQUEST);

  // A client that goes away gives the default answer.
  TAskingThread::LastAnswer = -1;
  ASSERT_TRUE(C->Send(AskPasswordCode));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  C->Peer().Close();
  EXPECT_TRUE(WaitFor([] { return TAskingThread::LastAnswer == 0; }));
}

TEST_F(ServerSession, ProcedureProgressCallbackCarriesTheAbort) {
  Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TAskingThread>(S); };
  StartServer();
  auto C = LoggedInClient();
  for (uint8_t Answer : {0, 1}) {
    ASSERT_TRUE(C->Send(ProgressCode));
    ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
    EXPECT_EQ(C->Frame().ReadU16(), CallbackProcedureProgress);
    EXPECT_EQ(C->Frame().ReadText(), "step one");
    EXPECT_EQ(C->Frame().ReadU16(), 50);
    EXPECT_FALSE(C->Frame().ReadBool());
    // A password may only be added while a password is asked for.
    EXPECT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text("pw")}), PELDAN_REMOTEINVREQUEST);
    ASSERT_EQ(C->Exchange(REQUEST_CALLBACKRESPONSE, {U8(Answer)}), 0);
    EXPECT_EQ(C->Frame().ReadBool(), Answer == 1);
  }
  // A client that goes away aborts the procedure.
  TAskingThread::LastAnswer = -1;
  ASSERT_TRUE(C->Send(ProgressCode));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  C->Peer().Close();
  EXPECT_TRUE(WaitFor([] { return TAskingThread::LastAnswer == 1; }));
}

TEST_F(ServerSession, FramesReceivedInACallbackWaitHoldOnlyTheirOwnMemory) {
  Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TAskingThread>(S); };
  StartServer();
  auto C = LoggedInClient();
  ASSERT_TRUE(C->Send(ProgressCode));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  // Frames one after the other in the wait, a large one among them, without a reset between.
  const std::vector<uint8_t> Large(512 * 1024, 7);
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {Large}), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(1)}), PELDAN_REMOTEINVREQUEST);
  ASSERT_TRUE(C->Send(REQUEST_PING));
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(2)}), PELDAN_REMOTEINVREQUEST);
  // The request being served and the last frame of the wait, both small.
  EXPECT_LE(Server->FrameMemory().InUse(), 2 * FrameBufferStep);
  TAskingThread::LastAnswer = -1;
  C->Peer().Close();
  EXPECT_TRUE(WaitFor([] { return TAskingThread::LastAnswer == 1; }));
  EXPECT_TRUE(WaitFor([&] { return Server->FrameMemory().InUse() == 0; }));
}

TEST_F(ServerSession, HandlerFailuresBecomeErrorReplies) {
  Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TAskingThread>(S); };
  StartServer();
  auto C = LoggedInClient();
  Log.Clear();
  // An ordinary outcome such as a key violation is answered but not logged as a fault.
  EXPECT_EQ(C->Exchange(KeyViolationCode), 9729);
  EXPECT_TRUE(Log.Records().empty());
  EXPECT_EQ(C->Exchange(FailureCode), PELDAN_REMOTEUNKNOWN);
  EXPECT_EQ(C->Frame().ReadText(), "");
  const auto Records = Log.Records();
  ASSERT_EQ(Records.size(), 1u);
  EXPECT_EQ(LogRecordText(Records[0].Message), "Engine error [boom]");
  EXPECT_EQ(+Records[0].Category, 0);
  EXPECT_EQ(+Records[0].EventType, LogError);
  EXPECT_EQ(+Records[0].RequestCode, FailureCode);
  // The connection goes on.
  EXPECT_EQ(C->SessionParams(), 0);
}

TEST_F(ServerSession, DatabaseServicesFollowTheConfiguration) {
  Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TAskingThread>(S); };
  StartServer([&](TConfiguration& C) {
    bool DirFailed = false;
    ASSERT_TRUE(C.AddDatabase("cases", "", Folder / "cases", DirFailed));
    ASSERT_TRUE(C.AddDatabaseUser("cases", "alice", DatabaseRightRead | DatabaseRightInsert));
  });
  auto A = LoggedInClient("hostA", 1);
  auto B = LoggedInClient("hostB", 2);
  ASSERT_EQ(A->Exchange(DirectoryCode, {Text("cases")}), 0);
  EXPECT_EQ(A->Frame().ReadText(), Folder / "cases");
  EXPECT_EQ(A->Frame().ReadU32(), DatabaseRightRead | DatabaseRightInsert);
  // Each client process has an in-memory database of its own.
  ASSERT_EQ(A->Exchange(DirectoryCode, {Text("Memory")}), 0);
  const std::string MemoryA = A->Frame().ReadText();
  EXPECT_EQ(A->Frame().ReadU32(), AllDatabaseRights);
  ASSERT_EQ(B->Exchange(DirectoryCode, {Text("Memory")}), 0);
  EXPECT_NE(B->Frame().ReadText(), MemoryA);

  EXPECT_EQ(A->Exchange(DirectoryCode, {Text("nosuchdb")}), PELDAN_REMOTENODB);
  EXPECT_EQ(A->Exchange(CheckRightCode, {Text("cases"), U8(1)}), 0);
  EXPECT_EQ(A->Exchange(CheckRightCode, {Text("cases"), U8(6)}), PELDAN_REMOTENOTAUTH);
  EXPECT_EQ(A->Frame().ReadText(), "alice");
  EXPECT_EQ(A->Frame().ReadText(), "cases");
  EXPECT_EQ(A->Exchange(CheckRightCode, {Text("cases"), U8(11)}), 0);  // not a right: passes
}

}  // namespace
}  // namespace peldan
