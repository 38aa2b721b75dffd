// The client end of a remote session against scripted loopback servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/ClientServer.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/FakeServer.h"
#include "engine/server/tests/RawPeer.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/OS.h"

namespace peldan {
namespace {

using namespace testing;

// Constants, so that the tests can look for these texts in error messages and trace records. The
// layout check of the login block counts on this one having 9 characters.
constexpr const char* LoginPassword = "kagi-7731";
// No test hands this to the session; the scripts build their cipher from it, so it must match what
// the session enciphers with once encryption is switched on.
constexpr const char* EncryptionPassword = "quartzbloom";

// Client session and fake server share the engine E, and both ends run in one process: the test
// body drives the client while the server's script reads and answers frames. A script that expects
// another order than the client sends fails on its side, so the two have to be changed together.
class RemoteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallClientServer(); }

  std::unique_ptr<TDataSession> MakeSession(uint16_t Port) { return RemoteSessionTo(E, Port); }
  static TRemoteSession& Link(TDataSession& S) {
    // EXPECT, because ASSERT_NE returns without a value and so does not compile in a function that
    // returns a reference.
    TRemoteSession* R = GetRemoteSession(S);
    EXPECT_NE(R, nullptr);
    return *R;
  }
  // Runs Call and returns the engine error it raises (code 0 when none).
  static std::pair<uint16_t, std::string> ErrorOf(const std::function<void()>& Call) {
    try {
      Call();
    } catch (const EPELDANEngineError& Error) {
      return {Error.ErrorCode, Error.what()};
    }
    return {0, {}};
  }
  // A request that changes nothing, exchanged the way requesters do.
  static std::string GetServerName(TRemoteSession& R) {
    TRequestScope Scope(R);
    // Comes before the frame is begun: on a lost connection this is where the session reconnects,
    // or throws if that is declined.
    R.CheckConnection(true);
    R.BeginRequest(REQUEST_GETSERVERNAME);
    R.FinishRequest();
    R.ExecuteRequest();
    // Raises an error the server replied with, so the text is read only from a successful
    // response.
    R.CheckResponseError();
    return R.Response().ReadText();
  }

  TDataEngine E;
};

bool Contains(std::string_view Text, std::string_view Part) {
  return Text.find(Part) != std::string_view::npos;
}

bool ContainsBytes(const void* Data, std::size_t Size, std::string_view Part) {
  // The explicit size makes the search run past zero bytes, which both the trace records and the
  // enciphered block can contain.
  std::string_view View(static_cast<const char*>(Data), Size);
  return Contains(View, Part);
}

// ---- connect

TEST_F(RemoteSessionTest, ConnectReachesTheAddressAndAnnouncesTheClient) {
  TDataSession Defaults(E);
  EXPECT_EQ(Defaults.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(Defaults.RemotePort, 12005);
  EXPECT_TRUE(Defaults.RemoteHost.empty());

  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    // Code 0 accepts the client, and 4711 is the handle it must report back as ServerHandle.
    F.ServeConnect(*P, 0, 4711);
    F.Next(*P);  // until the client goes
  });
  auto S = MakeSession(Server.Port());
  S->RemoteTrace = true;
  std::vector<TTraceRecord> Traces;
  S->OnRemoteTrace = [&](TTraceRecord R) { Traces.push_back(R); };
  S->Connect();
  TRemoteSession& R = Link(*S);
  EXPECT_TRUE(S->Connected());
  EXPECT_EQ(R.ServerHandle(), 4711u);
  EXPECT_EQ(R.ServerVersion(), 43000);
  EXPECT_EQ(R.ServerOption(), 2u);
  S->Connect();  // already connected: nothing happens

  // What the fake server noted from the connect request, as against the values above, which the
  // client took from the reply.
  EXPECT_EQ(Server.FVersion, 43000);
  EXPECT_FALSE(Server.FEncrypted);
  EXPECT_EQ(Server.FIdentity, ClientIdentity());
  EXPECT_EQ(Server.FToken, ClientToken());
  EXPECT_EQ(ClientToken(), ClientToken()) << "one token for the whole process";
  EXPECT_TRUE(ClientIdentity().ends_with(std::to_string(CurrentProcessId())));

  // One record for the connection, one for the request and one for the response; the second
  // Connect added none.
  ASSERT_EQ(Traces.size(), 3u);
  EXPECT_EQ(Traces[0].TraceKind, TraceConnect);
  EXPECT_EQ(Traces[0].HostAddress.Text(), "127.0.0.1");
  EXPECT_EQ(uint32_t{Traces[0].HostPort}, Server.Port());
  EXPECT_EQ(Traces[1].TraceKind, TraceRequest);
  EXPECT_EQ(uint32_t{Traces[1].RequestCode}, REQUEST_CONNECTPARAMS);
  EXPECT_EQ(Traces[1].RequestName.Text(), "REQUEST_CONNECTPARAMS");
  // Frames are padded to multiples of 8 bytes even here, where the connection is not enciphered.
  EXPECT_EQ(Traces[1].RequestSize % 8, 0u);
  EXPECT_EQ(Traces[2].TraceKind, TraceResponse);
  EXPECT_EQ(uint32_t{Traces[2].ResponseCode}, 0u);
  // The reply carries the server's parameters, so it must be larger than a bare header.
  EXPECT_GT(uint32_t{Traces[2].ResponseSize}, FrameHeaderSize);
  S->Disconnect();
  S->Disconnect();
  EXPECT_FALSE(S->Connected());
  ASSERT_EQ(Traces.size(), 4u) << "disconnecting twice traces once";
  EXPECT_EQ(Traces[3].TraceKind, TraceDisconnect);
}

TEST_F(RemoteSessionTest, RejectedConnectLeavesTheSessionDisconnected) {
  // Each code the server refuses with has to come out of Connect unchanged. A null text means that
  // only the code is compared.
  const std::pair<uint16_t, const char*> Cases[] = {
      {PELDAN_REMOTEVERSION,
       "PELDAN Engine Error # 11286 A call to the database server at '127.0.0.1' failed, the "
       "client engine version does not match the server"},
      {PELDAN_REMOTEMAXCONNECT, nullptr},
      {PELDAN_REMOTEADDRESSBLOCK, nullptr},
      {PELDAN_REMOTEENCRYPTREQ, nullptr},
  };
  for (auto [Code, Text] : Cases) {
    TFakeServer Server(E, [Code](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P, Code);
      // The fake server keeps its end open, so the close seen here can only come from the client.
      EXPECT_TRUE(P->SeesClose()) << "the client hangs up";
    });
    auto S = MakeSession(Server.Port());
    auto [Got, What] = ErrorOf([&] { S->Connect(); });
    EXPECT_EQ(Got, Code);
    if (Text) EXPECT_EQ(What, Text);
    EXPECT_FALSE(S->Connected());
  }
}

TEST_F(RemoteSessionTest, DamagedConnectRepliesFailCleanly) {
  struct TCase {
    const char* Name;
    std::function<void(TRawPeer&)> Reply;
    uint16_t Code;
  } Cases[] = {
      {"reply without its parameters", [](TRawPeer& P) { P.SendFrame(0, {}); }, PELDAN_UNCOMPRESS},
      {"foreign bytes", [](TRawPeer& P) { P.SendBytes(TBytes(64, 0x5A)); }, PELDAN_REMOTECOMMLOST},
      {"hang-up", [](TRawPeer& P) { P.Close(); }, PELDAN_REMOTECOMMLOST},
  };
  for (const TCase& C : Cases) {
    TFakeServer Server(E, [&C](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      // Reads the request by hand instead of through ServeConnect, so that the case's own reply is
      // the only one.
      ASSERT_EQ(F.Next(*P), REQUEST_CONNECTPARAMS);
      C.Reply(*P);
      // Holds the connection until the client has given up. The result is not checked, because in
      // the hang-up case this end is already closed.
      P->SeesClose(2000);
    });
    auto S = MakeSession(Server.Port());
    EXPECT_EQ(ErrorOf([&] { S->Connect(); }).first, C.Code) << C.Name;
    EXPECT_FALSE(S->Connected()) << C.Name;
  }
}

TEST_F(RemoteSessionTest, NoServerListeningRaises11280) {
  uint16_t Port = 0;
  {
    // Port 0 lets the system pick a free port. Leaving the block closes the listener, which gives
    // a port number that nobody is listening on.
    TSocketListener L;
    ASSERT_TRUE(L.Listen("127.0.0.1", 0));
    Port = L.Port();
  }
  auto S = MakeSession(Port);
  EXPECT_EQ(ErrorOf([&] { S->Connect(); }).first, PELDAN_REMOTECONNECT);
  EXPECT_FALSE(S->Connected());
}

// ---- login

TEST_F(RemoteSessionTest, LoginWithoutCredentialsOrCallbackSendsNothing) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    // Next returns -1 when the connection ends without another frame.
    EXPECT_EQ(F.Next(*P), -1) << "no login frame, only the close";
  });
  auto S = MakeSession(Server.Port());
  // A user without a password and no callback to ask: the credentials are incomplete, so Login
  // fails on the client's side and closes the connection.
  S->RemoteUser = "yamada";
  S->Connect();
  auto [Code, Text] = ErrorOf([&] { S->Login(); });
  EXPECT_EQ(Code, PELDAN_REMOTEINVLOGIN);
  EXPECT_TRUE(Contains(Text, "127.0.0.1"));
  EXPECT_FALSE(S->Connected());
  EXPECT_FALSE(Link(*S).LoggedIn());

  // Credentials on a connection that is gone: the loss, not a crash or a login in clear.
  S->RemotePassword = LoginPassword;
  EXPECT_EQ(ErrorOf([&] { S->Login(); }).first, PELDAN_REMOTECOMMLOST);
}

TEST_F(RemoteSessionTest, ThreeRejectedLoginsThen11287WithEmptiedCredentials) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    // One rejection for the given credentials and two for those the callback supplies, which makes
    // three logins on the same connection.
    for (int I = 0; I < 3; ++I) F.ServeLogin(*P, PELDAN_REMOTEINVLOGIN);
    EXPECT_EQ(F.Next(*P), -1);
  });
  auto S = MakeSession(Server.Port());
  S->RemoteUser = "yamada";
  S->RemotePassword = LoginPassword;
  std::vector<std::pair<std::string, std::string>> Seen;
  S->OnRemoteLogin = [&](std::string& User, std::string& Password) {
    // Notes what the session passes in before overwriting it. Both texts must be empty, so a
    // rejected password is not handed to the callback.
    Seen.emplace_back(User, Password);
    User = "yamada";
    Password = "wrong-one";
    return true;
  };
  S->Connect();
  auto [Code, Text] = ErrorOf([&] { S->Login(); });
  EXPECT_EQ(Code, PELDAN_REMOTEINVLOGIN);
  // Neither the first password nor the one from the callback may show up in the message.
  EXPECT_FALSE(Contains(Text, LoginPassword));
  EXPECT_FALSE(Contains(Text, "wrong-one"));
  EXPECT_FALSE(S->Connected());
  const auto Codes = Server.Codes();
  EXPECT_EQ(std::count(Codes.begin(), Codes.end(), REQUEST_LOGIN), 3);
  ASSERT_EQ(Seen.size(), 2u) << "given credentials first, the callback after each rejection";
  for (const auto& [User, Password] : Seen) {
    EXPECT_EQ(User, "");
    EXPECT_EQ(Password, "");
  }
}

TEST_F(RemoteSessionTest, LoginRefusalsRaiseAtOnce) {
  // Unlike a wrong password, these refusals cannot be cured by other credentials, so the session
  // does not ask for any.
  for (uint16_t Refusal : {PELDAN_REMOTENOLOGIN, PELDAN_REMOTEMAXCONNECT}) {
    TFakeServer Server(E, [Refusal](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P);
      F.ServeLogin(*P, Refusal);
      EXPECT_EQ(F.Next(*P), -1);
    });
    auto S = MakeSession(Server.Port());
    S->RemoteUser = "yamada";
    S->RemotePassword = LoginPassword;
    int Asked = 0;
    // Counts the call and returns true. If the session did ask, it would log in again and the
    // script's expected -1 would fail as well.
    S->OnRemoteLogin = [&](std::string&, std::string&) { return ++Asked, true; };
    EXPECT_EQ(ErrorOf([&] { S->Connect(), S->Login(); }).first, Refusal);
    EXPECT_EQ(Asked, 0);
    EXPECT_FALSE(S->Connected());
  }
}

TEST_F(RemoteSessionTest, LoginBlockAndSessionParamsOnAnEncipheredConnection) {
  TFakeServer Server(E, [](TFakeServer& F) {
    // Both ends derive their cipher from the same password. Without it the script could not read
    // the frames that follow the login.
    TCryptoContext Cipher = MakeFrameCipher(F.Engine(), EncryptionPassword);
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    // Takes no cipher: the connect exchange itself is still in clear, and enciphering begins after
    // it.
    F.ServeConnect(*P);
    F.ServeLogin(*P, 0, &Cipher);
    ASSERT_EQ(F.Next(*P, &Cipher), REQUEST_SESSIONPARAMS);
    TFrameBuffer& R = P->Frame();
    // The fields have to be read in the order and width the client writes them: 1 + 1 + 1 + 2 + 1
    // + 2 = 8 bytes, with nothing left over. StrictChangeDetection is the one value the test
    // leaves at its default.
    EXPECT_EQ(R.ReadU8(), 1);     // ForceBufferFlush
    EXPECT_EQ(R.ReadU8(), 0);     // StrictChangeDetection
    EXPECT_EQ(R.ReadU8(), 7);     // LockRetryCount
    EXPECT_EQ(R.ReadU16(), 250);  // LockWaitTime
    EXPECT_EQ(R.ReadU8(), 1);     // LockProtocol
    EXPECT_EQ(R.ReadU16(), 10);   // ProgressSteps
    EXPECT_EQ(R.BytesLeft(), 0u);
    // The cipher is the last parameter, so the ones before it are spelled out here.
    P->SendFrame(0, {}, 0, 43000, &Cipher);
    EXPECT_EQ(F.Next(*P, &Cipher), REQUEST_LOGOUT);
  });
  auto S = MakeSession(Server.Port());
  S->SetRemoteEncryption(true);
  S->RemoteUser = "yamada";
  S->RemotePassword = LoginPassword;
  // Set before connecting, so the single SendSessionParams below carries them all in one frame, as
  // the script expects.
  S->SetForceBufferFlush(true);
  S->SetLockRetryCount(7);
  S->SetLockWaitTime(250);
  S->SetLockProtocol(TLockProtocol::lpOptimistic);
  S->SetProgressSteps(10);
  S->RemoteTrace = true;
  std::vector<TTraceRecord> Traces;
  S->OnRemoteTrace = [&](TTraceRecord R) { Traces.push_back(R); };
  S->Connect();
  S->Login();
  EXPECT_TRUE(Link(*S).LoggedIn());
  S->SendSessionParams();
  S->Logout();
  EXPECT_FALSE(S->Connected());
  EXPECT_FALSE(Link(*S).LoggedIn());

  // One connect, a request and a response each for connecting, login and parameters, and one
  // disconnect: 1 + 6 + 1 = 8, not counting the logout request.
  ASSERT_GE(Traces.size(), 8u);
  // Searches the raw bytes of the whole record and not just its text fields, so a password left
  // behind in unused space would be found too.
  for (const TTraceRecord& R : Traces) {
    EXPECT_EQ(R.UserName.Text(), "yamada");
    for (const char* Secret : {LoginPassword, EncryptionPassword})
      EXPECT_FALSE(ContainsBytes(&R, sizeof R, Secret)) << "trace kind " << int(R.TraceKind);
  }

  // The block deciphers under the encryption password's digest to the two short texts.
  EXPECT_TRUE(Server.FEncrypted);
  // A copy, because DecryptBuffer works in place and the server's block should stay as received.
  TBytes Block = Server.FLoginBlock;
  ASSERT_EQ(Block.size(), Server.FLoginSize);
  // Each text has a length byte before it, which makes 17 bytes; whole blocks of 8 bring that to
  // 24.
  ASSERT_EQ(Block.size(), 24u) << "6 + 1 + 9 + 1 rounded up to whole blocks";
  EXPECT_FALSE(ContainsBytes(Block.data(), Block.size(), LoginPassword));
  TCryptoContext Cipher = MakeFrameCipher(E, EncryptionPassword);
  E.DecryptBuffer(Cipher, Block.data(), uint32_t(Block.size()));
  // The user's length is at 0 and its text at 1 to 6, the password's length at 7 and its text at 8
  // to 16. Bytes 17 to 23 stay zero, so the comparison also covers the padding.
  TBytes Want(24, 0);
  Want[0] = 6;
  std::memcpy(&Want[1], "yamada", 6);
  Want[7] = 9;
  std::memcpy(&Want[8], LoginPassword, 9);
  EXPECT_EQ(Block, Want) << "padding is zeros";
}

// ---- callbacks the session answers itself

TEST_F(RemoteSessionTest, PasswordCallbackAnswersWithTheSuppliedPassword) {
  // One round with a handler that supplies a password, and one with no handler at all.
  for (bool Supply : {true, false}) {
    TFakeServer Server(E, [Supply](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P);
      ASSERT_EQ(F.Next(*P), REQUEST_GETSERVERNAME);
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackPassword)});
      if (Supply) {
        // The handler's AddPassword sends a request of its own while the first one is still
        // unanswered. The server has to serve this inner exchange before it gets the answer to its
        // callback.
        ASSERT_EQ(F.Next(*P), REQUEST_ADDPASSWORD);
        EXPECT_EQ(P->Frame().ReadText(), "tana-pw");
        P->SendFrame(0, {});
      }
      ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
      // With no handler set the session still answers, with 0, so the server is not left waiting.
      EXPECT_EQ(P->Frame().ReadU8(), Supply ? 1 : 0);
      // Only now comes the reply to the request that started it all.
      P->SendFrame(0, {PText("CASESERVER")});
      F.Next(*P);
    });
    auto S = MakeSession(Server.Port());
    if (Supply)
      S->SetOnPassword(nullptr, [](void*, TDataSession& Session) {
        Session.AddPassword("tana-pw");
        return true;
      });
    S->Connect();
    EXPECT_EQ(GetServerName(Link(*S)), "CASESERVER");
  }
}

TEST_F(RemoteSessionTest, PasswordsGoToTheServerAndItsErrorsComeBack) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ASSERT_EQ(F.Next(*P), REQUEST_ADDPASSWORD);
    EXPECT_EQ(P->Frame().ReadText(), "tana-pw");
    P->SendFrame(0, {});
    ASSERT_EQ(F.Next(*P), REQUEST_DELPASSWORD);
    EXPECT_EQ(P->Frame().ReadText(), "tana-pw");
    // The error's context: eight parts, empty but for the database name at 1 and the message at 5,
    // followed by two 32-bit zeros. The client reads them by position, so their order matters.
    std::vector<TBytes> Context(8);
    Context[1] = PText("Cases");
    Context[5] = PText("denied here");
    Context.push_back(P32(0));
    Context.push_back(P32(0));
    P->SendFrame(PELDAN_REMOTENOTAUTH, Context);
    // Arrives on the same connection, so the error reply before it was read to its end.
    ASSERT_EQ(F.Next(*P), REQUEST_DELALLPASSWORDS);
    EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    P->SendFrame(0, {});
    F.Next(*P);
  });
  auto S = MakeSession(Server.Port());
  S->Connect();
  S->AddPassword("tana-pw");
  EXPECT_EQ(S->PasswordCount(), 0u) << "kept by the server only";
  // Caught by hand instead of through ErrorOf, because the fields filled from the context are
  // checked too.
  try {
    S->RemovePassword("tana-pw");
    ADD_FAILURE() << "the server's error is raised";
  } catch (const EPELDANEngineError& Error) {
    EXPECT_EQ(Error.ErrorCode, PELDAN_REMOTENOTAUTH);
    EXPECT_EQ(Error.ErrorDatabase, "Cases");
    EXPECT_EQ(Error.ErrorMessage, "denied here");
    // The script sent no address, so the client must have filled this in itself.
    EXPECT_EQ(Error.ErrorServer, "127.0.0.1");
  }
  EXPECT_TRUE(S->Connected()) << "an error reply keeps the connection";
  S->RemoveAllPasswords();
}

TEST_F(RemoteSessionTest, ProcedureProgressAnswersWithTheAbortFlag) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ASSERT_EQ(F.Next(*P), REQUEST_GETSERVERNAME);
    // At 40 percent the handler leaves Abort false and the answer is 0; at 80 it sets it and the
    // answer is 1.
    for (uint16_t Percent : {40, 80}) {
      P->SendFrame(PELDAN_REMOTECALLBACK,
                   {P16(CallbackProcedureProgress), PText("集計中"), P16(Percent), P8(0)});
      ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
      EXPECT_EQ(P->Frame().ReadU8(), Percent == 80 ? 1 : 0);
    }
    // A kind the session does not answer itself goes back to the caller.
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("log line")});
    ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
    P->SendFrame(0, {PText("CASESERVER")});
    F.Next(*P);
  });
  auto S = MakeSession(Server.Port());
  std::vector<std::pair<std::string, uint16_t>> Seen;
  S->OnRemoteProcedureProgress = [&](const std::string& Status, uint16_t Percent, bool& Abort) {
    Seen.emplace_back(Status, Percent);
    Abort = Percent >= 80;
  };
  S->Connect();
  TRemoteSession& R = Link(*S);
  // Held until the final reply, since the request, the callbacks and their answers are one
  // exchange.
  TRequestScope Scope(R);
  R.BeginRequest(REQUEST_GETSERVERNAME);
  R.FinishRequest();
  // Both progress callbacks are answered inside this call. It returns at the log callback, with
  // the text left in the response for the caller to read.
  ASSERT_EQ(R.ExecuteRequest(), CallbackLog);
  EXPECT_EQ(R.Response().ReadText(), "log line");
  // The caller now answers as the session would have, then waits for the reply to the request that
  // is still open.
  R.BeginRequest(REQUEST_CALLBACKRESPONSE);
  R.Request().AppendU8(0);
  R.FinishRequest();
  R.SendRequest();
  // NoCallback marks the response as the real reply and not another callback.
  EXPECT_EQ(R.ReceiveResponse(), TRemoteSession::NoCallback);
  EXPECT_EQ(R.Response().ReadText(), "CASESERVER");
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[0].first, "集計中");
  EXPECT_EQ(Seen[1].second, 80);
}

// ---- progress and timeout

TEST_F(RemoteSessionTest, ReceiveProgressComesInStepsOfTheSessionsProgressSteps) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    for (int Round = 0; Round < 2; ++Round) {
      ASSERT_EQ(F.Next(*P), REQUEST_GETSERVERNAME);
      // One MiB, large enough to arrive in many pieces, so that there are steps to report.
      P->SendFrame(0, {TBytes(1 << 20, 'x')});
    }
    F.Next(*P);
  });
  auto S = MakeSession(Server.Port());
  // 20 steps over 100 percent are 5 percent each.
  S->SetProgressSteps(20);
  std::vector<std::pair<uint32_t, uint16_t>> Received, Sent;
  S->OnRemoteReceiveProgress = [&](uint32_t N, uint16_t P) { Received.emplace_back(N, P); };
  S->OnRemoteSendProgress = [&](uint32_t N, uint16_t P) { Sent.emplace_back(N, P); };
  S->Connect();
  // Drops what connecting reported, so that the lists hold a single exchange.
  Received.clear();
  Sent.clear();
  TRemoteSession& R = Link(*S);
  {
    TRequestScope Scope(R);
    R.BeginRequest(REQUEST_GETSERVERNAME);
    R.FinishRequest();
    R.ExecuteRequest();
    EXPECT_EQ(R.Response().ReadBytes().size(), 1u << 20);
  }
  // The buffer grew to over 1 MiB for the reply. It shrinks when the scope ends, so one large
  // response does not tie up memory for the rest of the session.
  EXPECT_EQ(R.Response().Capacity(), FrameBufferStep) << "cut back after the exchange";

  ASSERT_GE(Received.size(), 3u);
  EXPECT_EQ(Received.front(), std::make_pair(0u, uint16_t(0)));
  EXPECT_EQ(Received.back().second, 100);
  // More than the payload, as the count takes in the rest of the frame as well.
  EXPECT_GT(Received.back().first, 1u << 20);
  EXPECT_GE(Received.size(), 12u) << "about every 5 %";
  // Reports at 0, 5, 10 and so on up to 100 make 21 at most. Large reads may jump over some, hence
  // the lower bound of 12.
  EXPECT_LE(Received.size(), 21u);
  // Leaves out the first step and the closing 100 percent, which may be closer than 5 to their
  // neighbours.
  for (std::size_t I = 2; I + 1 < Received.size(); ++I)
    EXPECT_GE(Received[I].second - Received[I - 1].second, 5) << I;
  ASSERT_EQ(Sent.size(), 2u) << "a small request: start and end";
  EXPECT_EQ(Sent.back().second, 100);

  // A handler that cancels halfway leaves no half-read frame behind on a live connection.
  S->OnRemoteReceiveProgress = [](uint32_t, uint16_t P) {
    if (P >= 50) throw EAbort();
  };
  {
    TRequestScope Scope(R);
    R.BeginRequest(REQUEST_GETSERVERNAME);
    R.FinishRequest();
    // The handler's EAbort does not reach the caller. The rest of the reply is still unread and
    // would be taken for the next frame, so the connection is given up and reported as lost.
    EXPECT_EQ(ErrorOf([&] { R.ExecuteRequest(); }).first, PELDAN_REMOTECOMMLOST);
  }
  EXPECT_FALSE(S->Connected());
}

TEST_F(RemoteSessionTest, TimeoutCallbackKeepsWaitingOrTheWaitEndsIn11276) {
  for (bool Callback : {true, false}) {
    TFakeServer Server(E, [](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P);
      ASSERT_EQ(F.Next(*P), REQUEST_SESSIONPARAMS);
      // Longer than the one second timeout set below, so the wait runs out at least once before
      // the reply is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));
      P->SendFrame(0, {});
      P->SeesClose(3000);
    });
    auto S = MakeSession(Server.Port());
    S->Connect();
    // Set after connecting, so that the short limit applies to the one exchange under test.
    S->RemoteTimeout = 1;
    int Asked = 0;
    if (Callback)
      S->OnRemoteTimeout = [&](bool& StayConnected) {
        ++Asked;
        StayConnected = true;
      };
    TRemoteSession& R = Link(*S);
    const uint16_t Code = ErrorOf([&] {
                            TRequestScope Scope(R);
                            R.BeginRequest(REQUEST_SESSIONPARAMS);
                            R.FinishRequest();
                            // Sending and receiving are called apart because ExecuteRequest would
                            // reconnect after a loss, and the test wants to see the closed
                            // session.
                            R.SendRequest();
                            R.ReceiveResponse();
                          }).first;
    if (Callback) {
      EXPECT_EQ(Code, 0);
      // At least once: a slow machine may time out again before the reply is there.
      EXPECT_GE(Asked, 1);
      EXPECT_TRUE(S->Connected());
    } else {
      EXPECT_EQ(Code, PELDAN_REMOTECOMMLOST);
      EXPECT_FALSE(S->Connected());
      // Disconnecting after the loss must be harmless.
      S->Disconnect();
    }
  }
}

// ---- reconnection

TEST_F(RemoteSessionTest, DroppedReadIsSentAgainAfterReconnecting) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* First = F.Accept();
    ASSERT_NE(First, nullptr);
    F.ServeConnect(*First);
    ASSERT_EQ(F.Next(*First), REQUEST_GETSERVERNAME);
    DropMidReply(*First);
    TRawPeer* Second = F.Accept();
    ASSERT_NE(Second, nullptr);
    ASSERT_TRUE(ServeReconnect(F, *Second));
    // The same request on a new connection: the session repeats it by itself, since asking for a
    // name twice changes nothing.
    ASSERT_EQ(F.Next(*Second), REQUEST_GETSERVERNAME);
    Second->SendFrame(0, {PText("CASESERVER")});
    F.Next(*Second);
  });
  std::vector<uint8_t> Kinds;  // outlives the session, which traces its last disconnect
  auto S = MakeSession(Server.Port());
  S->RemoteTrace = true;
  S->OnRemoteTrace = [&](TTraceRecord R) { Kinds.push_back(R.TraceKind); };
  int Asked = 0;
  S->OnRemoteReconnect = [&](bool& Continue, bool&) { ++Asked, Continue = true; };
  S->Connect();
  EXPECT_EQ(GetServerName(Link(*S)), "CASESERVER");
  // One loss, one question; the repeated request succeeds and does not ask again.
  EXPECT_EQ(Asked, 1);
  EXPECT_NE(std::find(Kinds.begin(), Kinds.end(), TraceReconnect), Kinds.end());
}

TEST_F(RemoteSessionTest, DroppedChangeIsNotSentAgain) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* First = F.Accept();
    ASSERT_NE(First, nullptr);
    F.ServeConnect(*First);
    ASSERT_EQ(F.Next(*First), REQUEST_APPENDRECORD);
    DropMidReply(*First);
    TRawPeer* Second = F.Accept();
    ASSERT_NE(Second, nullptr);
    ASSERT_TRUE(ServeReconnect(F, *Second));
    // Waits a while for a frame, so that a late repeat would still be noticed. Ending without one
    // gives -1.
    EXPECT_EQ(F.Next(*Second, nullptr, 1500), -1) << "the append never comes again";
  });
  auto S = MakeSession(Server.Port());
  S->Connect();
  TRemoteSession& R = Link(*S);
  {
    TRequestScope Scope(R);
    R.BeginRequest(REQUEST_APPENDRECORD);
    // The content does not matter, as the script looks only at the request code.
    R.Request().AppendU32(1);
    R.FinishRequest();
    // The server may have stored the record before the connection broke, and a second append would
    // then store it twice. The session therefore reconnects but leaves the decision to the caller.
    EXPECT_EQ(ErrorOf([&] { R.ExecuteRequest(); }).first, PELDAN_REMOTECOMMLOST);
  }
  EXPECT_TRUE(S->Connected()) << "reconnected for whatever the caller does next";
  S->Disconnect();
  const auto Codes = Server.Codes();
  EXPECT_EQ(std::count(Codes.begin(), Codes.end(), REQUEST_APPENDRECORD), 1);
}

TEST_F(RemoteSessionTest, SecondFailureOrDeclinedReconnectReachesTheCaller) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* First = F.Accept();
    ASSERT_NE(First, nullptr);
    F.ServeConnect(*First);
    ASSERT_EQ(F.Next(*First), REQUEST_GETSERVERNAME);
    DropMidReply(*First);
    TRawPeer* Second = F.Accept();
    ASSERT_NE(Second, nullptr);
    ASSERT_TRUE(ServeReconnect(F, *Second));
    ASSERT_EQ(F.Next(*Second), REQUEST_GETSERVERNAME);
    // The repeated request fails too. A request is repeated once only, so this loss goes to the
    // caller and the session stays disconnected.
    DropMidReply(*Second);
  });
  auto S = MakeSession(Server.Port());
  S->Connect();
  TRemoteSession& R = Link(*S);
  EXPECT_EQ(ErrorOf([&] { GetServerName(R); }).first, PELDAN_REMOTECOMMLOST);
  EXPECT_FALSE(S->Connected());

  // Declined, and told to stop asking: later attempts abort silently without asking.
  int Asked = 0;
  S->OnRemoteReconnect = [&](bool& Continue, bool& StopAsking) {
    ++Asked;
    Continue = false;
    StopAsking = true;
  };
  // The first call asks and is declined; the second throws the same way with the count still at 1.
  // No further connection is made, so the script needs no third Accept.
  EXPECT_THROW(R.CheckConnection(true), EAbort);
  EXPECT_THROW(R.CheckConnection(true), EAbort);
  EXPECT_EQ(Asked, 1);
}

// ---- keep-alive

// Serves connect and login, then every request until the client logs out: pings get no reply,
// the server name its text. Notes whether every frame arrived whole and known.
void ServeUntilLogout(TFakeServer& F, std::atomic<bool>& AllWhole, std::atomic<int>& Pings) {
  TRawPeer* P = F.Accept();
  if (!P) return;
  F.ServeConnect(*P);
  F.ServeLogin(*P);
  for (;;) {
    // An int and not a 16-bit code, so that -1 for an ended connection stays distinct.
    const int Code = F.Next(*P);
    if (Code == REQUEST_LOGOUT) return;
    if (Code == REQUEST_GETSERVERNAME) {
      P->SendFrame(0, {PText("CASESERVER")});
    } else if (Code == REQUEST_PING) {
      ++Pings;
    } else {
      // Also reached on -1, so a connection that ends without a logout counts as a failure too.
      AllWhole = false;
      return;
    }
  }
}

TEST_F(RemoteSessionTest, PingRunsOneThreadAndSkipsTicksWhileOneIsPending) {
  std::atomic<int> Pings{0};
  TFakeServer Server(E, [&](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    F.ServeLogin(*P);
    for (;;) {
      const int Code = F.Next(*P);
      if (Code == REQUEST_PING) ++Pings;
      if (Code == REQUEST_GETSERVERNAME) P->SendFrame(0, {PText("CASESERVER")});
      if (Code != REQUEST_PING && Code != REQUEST_GETSERVERNAME) return;
    }
  });
  auto S = MakeSession(Server.Port());
  S->RemoteUser = "yamada";
  S->RemotePassword = LoginPassword;
  S->SetRemotePing(true);
  S->SetRemotePingInterval(3600);  // ticks come from the test only
  // The count may include threads that are not this test's, so only the difference is checked.
  const int Before = TPingThread::LiveCount();
  S->Connect();
  S->Login();
  TRemoteSession& R = Link(*S);
  EXPECT_TRUE(R.Pinging());
  EXPECT_EQ(TPingThread::LiveCount(), Before + 1);
  S->SetRemotePingInterval(7200);
  EXPECT_EQ(TPingThread::LiveCount(), Before + 1) << "restarted, not added";
  // The session takes seconds and the timer milliseconds.
  EXPECT_EQ(R.PingTimer().Interval(), 7200u * 1000);
  EXPECT_TRUE(R.PingTimer().Enabled());

  R.EnterRequest();  // an exchange in progress holds the ping back
  // Returns at once although the request is held: the tick only marks a ping as pending, and the
  // ping thread sends it once the request is left.
  R.PingTick();
  EXPECT_TRUE(R.PingPending());
  R.PingTick();
  R.PingTick();
  R.LeaveRequest();
  // Gives the ping thread up to 500 times 10 ms, five seconds, to send its ping.
  for (int I = 0; I < 500 && R.PingPending(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(R.PingPending());
  // Does more than test the answer: frames arrive in order, so once the server has replied here it
  // has already counted the ping before it. Without this exchange the count below could be read
  // too early.
  EXPECT_EQ(GetServerName(R), "CASESERVER");
  EXPECT_EQ(Pings.load(), 1) << "ticks while a ping is pending do nothing";

  S->SetRemotePing(false);
  EXPECT_FALSE(R.Pinging());
  // Switching pings off ends the thread before the call returns, so no waiting is needed.
  EXPECT_EQ(TPingThread::LiveCount(), Before);
  S->Logout();
}

TEST_F(RemoteSessionTest, PingsAndRequestsNeverMixTheirFrames) {
  std::atomic<bool> AllWhole{true};
  std::atomic<int> Pings{0};
  TFakeServer Server(E, [&](TFakeServer& F) { ServeUntilLogout(F, AllWhole, Pings); });
  auto S = MakeSession(Server.Port());
  S->RemoteUser = "yamada";
  S->RemotePassword = LoginPassword;
  S->SetRemotePing(true);
  S->SetRemotePingInterval(3600);
  S->SetProgressSteps(100);
  S->Connect();
  S->Login();
  TRemoteSession& R = Link(*S);
  std::atomic<bool> Done{false};
  // Ticks about every 200 microseconds, far faster than the timer would, to make pings and
  // requests compete for the connection.
  std::thread Ticker([&] {
    while (!Done) {
      R.PingTick();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // At least 200 requests, and on until a ping has gone out between them: a loaded machine may
  // not schedule the ticker during the first 200.
  int Answers = 0, Requests = 0;
  // Bounds the extra rounds, so that the test fails instead of hanging if no ping ever goes out.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Requests < 200 || (Pings.load() == 0 && std::chrono::steady_clock::now() < Deadline)) {
    // Adds 1 for each right answer. A ping's bytes inside a request, or a reply read by the wrong
    // side, would leave the sum short of the requests.
    Answers += GetServerName(R) == "CASESERVER";
    ++Requests;
  }
  // The ticker uses the session through R, so it has to be stopped and joined before the logout.
  Done = true;
  Ticker.join();
  EXPECT_EQ(Answers, Requests);
  S->Logout();
  // The script must have read everything up to the logout before its flag and count are judged.
  Server.Join();
  EXPECT_TRUE(AllWhole.load());
  EXPECT_GT(Pings.load(), 0) << "pings went out between the requests";
}

// ---- application access

TEST_F(RemoteSessionTest, ApplicationAccessKeepsAndRestoresThePasswordCallback) {
  TDataSession S(E);
  int ServerSide = 0, Handler = 0;
  // Both callbacks have the same body and differ only in the counter they are given, so the
  // counters show which one ran and that its data pointer was restored along with it.
  S.SetOnPassword(&ServerSide,
                  [](void* D, TDataSession&) { return ++*static_cast<int*>(D), true; });
  S.SetApplicationAccess(true);
  // Set during application access, so it replaces the callback for that time only; the earlier one
  // is kept aside until access ends.
  S.SetOnPassword(&Handler, [](void* D, TDataSession&) { return ++*static_cast<int*>(D), true; });
  S.DoPassword();
  S.SetApplicationAccess(false);
  S.DoPassword();
  EXPECT_EQ(Handler, 1);
  EXPECT_EQ(ServerSide, 1) << "the server's callback is back";
}

}  // namespace
}  // namespace peldan
