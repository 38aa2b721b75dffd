// Server procedures of a client process against the test host (this program run with --serve,
// the pldsrvr start-up with the procedure "Echo") on 127.0.0.1, through the session component.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANSession.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/pldsrvr/tests/ServerProcessFixture.h"
#include "engine/server/tests/EchoProcedure.h"
#include "engine/server/tests/ServerTestUtil.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using namespace testing_server;

// Runs a real server process and calls its procedures from this process, checking progress events,
// results, refusals and recovery from a lost client. SetUp grants the procedure in the
// configuration file, then starts the server and the component layer, in that order. Tests open
// sessions through Component and pass Link of them to TParamSet::Call, so the call goes out on the
// remote session while progress arrives at the component's event. Sessions live in Components
// until TearDown.
class ServerProcedureEndToEndTest : public TServerProcessTest {
 protected:
  // Both users hold equal database rights, so the procedure grant in SetUp is the only difference
  // between them.
  std::map<std::string, uint32_t> Users() const override {
    return {{"alice", AllDatabaseRights}, {"bob", AllDatabaseRights}};
  }
  void SetUp() override {
    TServerProcessTest::SetUp();
    // Echo is alice's to run, not bob's.
    TConfigSecrets Secrets;
    Secrets.PasswordHashIterations = 2;
    Secrets.AdminPassword = Admin;
    TConfiguration C(Secrets);
    C.SetFileName(Path("pldsrvr.scf"));
    C.SetPassword(Secrets.ConfigurationPassword);
    // The file was written by the base SetUp; it is loaded, extended and saved before the process
    // starts, so the server comes up with the grant in place.
    ASSERT_TRUE(C.LoadFromFile());
    ASSERT_TRUE(C.AddProcedure("Echo", "returns its inputs"));
    ASSERT_TRUE(C.AddProcedureUser("Echo", "alice", ProcedureRightExecute));
    ASSERT_TRUE(C.SaveToFile());
    // Starts this same executable through /proc/self/exe, since the Echo procedure is registered
    // in its --serve mode.
    ASSERT_TRUE(Server.Start(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve", Path("server.conf")},
        Path("err")));
    // MainPort and AdminPort are references into Loop, so the harness sees the ports read here
    // too.
    ASSERT_TRUE(ReadPorts(Path("ports"), MainPort, AdminPort)) << ReadFile(Path("err"));
    InitComponentLayer();
  }
  void TearDown() override {
    // Sessions must be destroyed while the component layer is still up; the base then stops the
    // server and expects exit code 0.
    Components.clear();
    ShutdownComponentLayer();
    TServerProcessTest::TearDown();
  }

  TPELDANSession& Component(const std::string& User) {
    auto S = std::make_unique<TPELDANSession>(nullptr);
    // The count makes names unique within a test: Remote0, Remote1 and so on.
    S->SetSessionName("Remote" + std::to_string(Components.size()));
    S->SetSessionType(TSessionType::stRemote);
    S->SetRemoteAddress("127.0.0.1");
    S->SetRemotePort(MainPort);
    S->SetRemoteUser(User);
    S->SetRemotePassword("secret");
    S->Open();
    // The vector owns the session through a pointer, so the returned reference survives later
    // growth. If Open throws, nothing is added.
    Components.push_back(std::move(S));
    return *Components.back();
  }
  static TRemoteSession& Link(TPELDANSession& S) { return *GetRemoteSession(*S.Handle()); }

  std::vector<std::unique_ptr<TPELDANSession>> Components;
};

TEST_F(ServerProcedureEndToEndTest, EchoAnswersThroughTheSessionComponent) {
  TPELDANSession& S = Component("alice");
  TParamSet In;
  In.Value(dtInteger, Int32(2026)).Blob(Pattern(1 << 20)).Value(dtString, TBytes(8, 'k'));
  struct Case {
    int AbortAt;  // the percentage whose handler sets Abort; -1 never
    std::vector<uint16_t> Seen;
  };
  // With 50, the handler sees 0 and 50, sets Abort, and 100 is never reported.
  for (const Case& K : {Case{-1, {0, 50, 100}}, Case{50, {0, 50}}}) {
    SCOPED_TRACE(K.AbortAt);
    std::vector<uint16_t> Seen;
    S.OnRemoteProcedureProgress = [&](TPELDANSession& Sender, const std::string& Status,
                                      uint16_t Percent, bool& Abort) {
      EXPECT_EQ(&Sender, &S);
      EXPECT_EQ(Status, "Echo");
      Seen.push_back(Percent);
      // Percent is unsigned and widens to int, so -1 can't match and that pass runs to the end.
      Abort = Percent == K.AbortAt;
    };
    TServerProcedureResult Out;
    In.Call(Link(S), "Echo", Out);
    EXPECT_EQ(Seen, K.Seen);
    if (K.AbortAt < 0)
      ExpectEcho(In, Out);
    else
      EXPECT_EQ(Out.Count, 0) << "an aborted Echo returns nothing";
  }
}

TEST_F(ServerProcedureEndToEndTest, WithoutTheRightEchoIsAsMissingAsAnUnknownProcedure) {
  struct Case {
    const char* User;
    const char* Name;
  };
  // A forbidden procedure and a nonexistent one must give the same error, so bob can't learn that
  // Echo exists.
  for (const Case& K : {Case{"bob", "Echo"}, Case{"bob", "Ghost"}, Case{"alice", "Ghost"}}) {
    SCOPED_TRACE(std::string(K.User) + " " + K.Name);
    TPELDANSession& S = Component(K.User);
    bool Progress = false;
    S.OnRemoteProcedureProgress = [&](TPELDANSession&, const std::string&, uint16_t, bool&) {
      Progress = true;
    };
    TServerProcedureResult Out;
    try {
      TParamSet{}.Call(Link(S), K.Name, Out);
      ADD_FAILURE() << "no error";
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, 11300);
      EXPECT_EQ(E.ErrorProcedure, K.Name);
    }
    // The refusal must come before the procedure reports any progress.
    EXPECT_FALSE(Progress);
  }
}

TEST_F(ServerProcedureEndToEndTest, AClientGoneDuringProgressLeavesTheServerServing) {
  TTestClient Raw(GetEngine(), "quartzbloom");
  ASSERT_TRUE(Raw.Connect(MainPort));
  ASSERT_EQ(Raw.ConnectParams(), 0);
  ASSERT_EQ(Raw.Login("alice", "secret"), 0);
  ASSERT_TRUE(Raw.Send(REQUEST_PROCEDURE, {Text("Echo"), U16(0)}));
  ASSERT_EQ(Raw.ReceiveReply(), PELDAN_REMOTECALLBACK);
  EXPECT_EQ(Raw.Frame().ReadU16(), CallbackProcedureProgress);
  // The callback is left unanswered, so the connection drops while Echo is still in the middle of
  // its run.
  Raw.Peer().Close();
  // Another client is served at once, and the host still stops cleanly (TearDown).
  TPELDANSession& S = Component("alice");
  TParamSet In;
  In.Value(dtInteger, Int32(1));
  TServerProcedureResult Out;
  In.Call(Link(S), "Echo", Out);
  ExpectEcho(In, Out);
}

}  // namespace
}  // namespace peldan
