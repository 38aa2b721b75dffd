// The session component driving a remote session against scripted loopback servers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANSession.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/tests/FakeServer.h"

namespace peldan {
namespace {

using namespace testing;

// Each test plays the client on its own thread while the script given to TFakeServer plays the
// server, so every frame the component sends needs a matching step in the script, in the same
// order. ServerEngine belongs to the fake server; the component under test is created without an
// owner and set up by Configure.
class RemoteSessionComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClientServer();
    InitComponentLayer();
  }
  void TearDown() override { ShutdownComponentLayer(); }

  // A remote session component for the fake server, with empty credentials so that logging in
  // asks OnRemoteLogin.
  static void Configure(TPELDANSession& S, uint16_t Port) {
    // Configure has to run before Open, which needs the type, the port and a way to get
    // credentials. The login handler captures nothing, so a test can copy it and wrap it in one of
    // its own.
    S.SetSessionName("Remote");
    S.SetSessionType(TSessionType::stRemote);
    S.SetRemotePort(Port);
    S.OnRemoteLogin = [](TPELDANSession&, std::string& User, std::string& Password,
                         bool& Continue) {
      User = "yamada";
      Password = "kagi-7731";
      Continue = true;
    };
  }

  TDataEngine ServerEngine;
};

TEST_F(RemoteSessionComponentTest, StartConnectsLogsInAndSendsParamsAndResendsThemOnChange) {
  TFakeServer Server(ServerEngine, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    F.ServeLogin(*P);
    // Two rounds: Open sends the parameters once after the login, and the changed lock wait time
    // sends them again while connected.
    for (int Params = 0; Params < 2; ++Params) {
      ASSERT_EQ(F.Next(*P), REQUEST_SESSIONPARAMS);
      P->SendFrame(0, {});
    }
    // The logout gets no reply; the client just closes its end after it, which SeesClose confirms.
    EXPECT_EQ(F.Next(*P), REQUEST_LOGOUT);
    EXPECT_TRUE(P->SeesClose());
  });
  TPELDANSession S(nullptr);
  Configure(S, Server.Port());
  S.SetRemoteTrace(true);
  int Logins = 0, Traces = 0, Sends = 0, Receives = 0;
  // Copies the handler Configure set, so that the counting wrapper can still get its credentials
  // from it.
  auto Login = S.OnRemoteLogin;
  S.OnRemoteLogin = [&](TPELDANSession& Sender, std::string& U, std::string& P, bool& C) {
    EXPECT_EQ(&Sender, &S);
    EXPECT_TRUE(C) << "Continue starts True";
    ++Logins;
    Login(Sender, U, P, C);
  };
  S.OnRemoteTrace = [&](TPELDANSession&, TTraceRecord) { ++Traces; };
  S.OnRemoteSendProgress = [&](TPELDANSession&, uint32_t, uint16_t) { ++Sends; };
  S.OnRemoteReceiveProgress = [&](TPELDANSession&, uint32_t, uint16_t) { ++Receives; };
  S.Open();
  ASSERT_TRUE(S.Active());
  EXPECT_TRUE(S.Handle()->Connected());
  EXPECT_EQ(Logins, 1);
  EXPECT_GT(Traces, 0);
  EXPECT_GT(Sends, 0);
  EXPECT_GT(Receives, 0);
  EXPECT_FALSE(S.Handle()->OnRemoteLogin) << "the login callback goes after logging in";
  EXPECT_EQ(S.Handle()->RemoteUser, "yamada");

  S.SetLockWaitTime(250);  // connected: the parameters go again
  S.Close();
  EXPECT_FALSE(S.Active());
  // Waits for the script to end, so that the list of codes is complete before it is compared.
  Server.Join();
  // ServeConnect and ServeLogin read the first two codes, the loop both parameter frames, and the
  // last step the logout.
  const std::vector<uint16_t> Want{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_SESSIONPARAMS,
                                   REQUEST_SESSIONPARAMS, REQUEST_LOGOUT};
  EXPECT_EQ(Server.Codes(), Want);
}

TEST_F(RemoteSessionComponentTest, TimeoutReconnectAndProcedureProgressReachTheirEvents) {
  TFakeServer Server(ServerEngine, [](TFakeServer& F) {
    TRawPeer* First = F.Accept();
    ASSERT_NE(First, nullptr);
    F.ServeConnect(*First);
    F.ServeLogin(*First);
    ASSERT_EQ(F.Next(*First), REQUEST_SESSIONPARAMS);
    First->SendFrame(0, {});
    ASSERT_EQ(F.Next(*First), REQUEST_GETSERVERNAME);
    // A callback comes in place of the reply: its kind, the status text, 50 percent and an abort
    // flag of 0. The client must answer it before the server goes on.
    First->SendFrame(PELDAN_REMOTECALLBACK,
                     {P16(CallbackProcedureProgress), PText("再計算"), P16(50), P8(0)});
    ASSERT_EQ(F.Next(*First), REQUEST_CALLBACKRESPONSE);
    // The handler sets Abort, so the answer carries 1.
    EXPECT_EQ(First->Frame().ReadU8(), 1);
    DropMidReply(*First);
    TRawPeer* Second = F.Accept();
    ASSERT_NE(Second, nullptr);
    ASSERT_TRUE(ServeReconnect(F, *Second));
    // The request comes a second time on the new connection without the caller doing anything, as
    // it only reads.
    ASSERT_EQ(F.Next(*Second), REQUEST_GETSERVERNAME);
    // Longer than the one second the client waits, so the timeout event fires at least once before
    // the reply arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    Second->SendFrame(0, {PText("CASESERVER")});
    EXPECT_EQ(F.Next(*Second), REQUEST_LOGOUT);
  });
  TPELDANSession S(nullptr);
  Configure(S, Server.Port());
  std::vector<std::string> Events;
  S.OnRemoteProcedureProgress = [&](TPELDANSession&, const std::string& Status, uint16_t Percent,
                                    bool& Abort) {
    Events.push_back("progress " + Status + " " + std::to_string(Percent));
    Abort = true;
  };
  S.OnRemoteReconnect = [&](TPELDANSession&, bool& Continue, bool& StopAsking) {
    // Logs the flags as they come in and leaves them alone: "10" means that reconnecting is the
    // default and asking goes on.
    Events.push_back(std::string("reconnect ") + (Continue ? "1" : "0") + (StopAsking ? "1" : "0"));
  };
  S.OnRemoteTimeout = [&](TPELDANSession&, bool& StayConnected) {
    // The wait may time out more than once on a slow machine; repeats are folded into one entry to
    // keep the expected list fixed.
    if (Events.empty() || Events.back() != "timeout") Events.push_back("timeout");
    StayConnected = true;
  };
  S.Open();
  S.Handle()->RemoteTimeout = 1;  // the engine session takes what the component would floor
  TRemoteSession* R = GetRemoteSession(*S.Handle());
  ASSERT_NE(R, nullptr);
  {
    // The scope spans the whole exchange, including the reading of the response.
    TRequestScope Scope(*R);
    R->BeginRequest(REQUEST_GETSERVERNAME);
    R->FinishRequest();
    R->ExecuteRequest();
    R->CheckResponseError();
    EXPECT_EQ(R->Response().ReadText(), "CASESERVER");
  }
  const std::vector<std::string> Want{"progress 再計算 50", "reconnect 10", "timeout"};
  EXPECT_EQ(Events, Want);
  S.Close();
}

}  // namespace
}  // namespace peldan
