// The admin port on a live loopback server, driven frame by frame: connection and login checks,
// the invalid-request replies, the user connection an admin session holds, and the requests on
// users, databases, procedures, events and their rights entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/server/AdminThread.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_server;

// StartAdmin hands this to the server as the default administrator password, and LoggedInAdmin
// sends the same text, so the two must stay equal or every helper login fails.
constexpr const char* AdminPassword = "admin-pw-7";

// Copies the double's bytes as the machine holds them, without converting their order. On a
// little-endian IEEE machine F64(0.25) gives 00 00 00 00 00 00 D0 3F. memcpy reads the value
// without breaking the aliasing rules.
std::vector<uint8_t> F64(double V) {
  std::vector<uint8_t> B(8);
  std::memcpy(B.data(), &V, 8);
  return B;
}

// The vector is exactly as long as the list, with no padding. EventFields relies on this to send
// blocks of seven and twelve bytes, and the short week days case to send a block of two that must
// be refused.
std::vector<uint8_t> Flags(std::initializer_list<uint8_t> Values) {
  return Values;
}

// The engine error a reply carries, raised and caught as a client would see it.
struct TReplyError {
  // The names and the message stay empty when the error leaves them out. The table of failed
  // requests depends on this: it compares all four names, so an error that names an extra object
  // fails too.
  int Code = 0;
  std::string User, Database, Procedure, Event, Message;
};

// Works on the frame of the last reply, so call it right after a failed Exchange and before
// anything else reads or replaces that frame. The code is taken first, then the rest is recovered
// by letting the engine's own decoder throw. If nothing is thrown, the texts stay empty; an
// exception of another type passes through to the test.
TReplyError ErrorOf(TTestClient& C) {
  TReplyError E;
  E.Code = C.Frame().Code();
  try {
    // The server name given here ends up in the message text. That is why the expected messages in
    // the failed request cases end with 'TestServer'.
    RaiseRemoteError(C.Frame(), "TestServer", PeldanEngineVersion);
  } catch (const EPELDANEngineError& Error) {
    E.User = Error.ErrorUser;
    E.Database = Error.ErrorDatabase;
    E.Procedure = Error.ErrorProcedure;
    E.Event = Error.ErrorEvent;
    E.Message = Error.what();
  }
  return E;
}

// A name list travels as a 32-bit count followed by that many texts. The vector is sized from the
// count first and its strings are then filled in order, so a count of 0 reads nothing more and
// returns an empty vector.
std::vector<std::string> ReadNames(TFrameBuffer& F) {
  std::vector<std::string> Names(F.ReadU32());
  for (std::string& N : Names) N = F.ReadText();
  return Names;
}

// An event's fields in the order they travel.
std::vector<std::vector<uint8_t>> EventFields(const std::string& Description, uint8_t RunKind,
                                              uint16_t Interval) {
  // The event name is not included: callers put it in front with Join. The last run is missing as
  // well, since it comes back in the reply to REQUEST_GETEVENT but is not sent. The four doubles
  // have exact binary forms, so the test can compare them after the round trip with plain
  // equality.
  return {Text(Description),
          U8(RunKind),
          F64(46000),
          F64(46100),
          F64(0.25),
          F64(0.75),
          U16(Interval),
          Flags({1, 0, 1, 0, 1, 0, 0}),
          U8(15),
          U8(2),
          Flags({1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
}

// A is taken by value, so the caller's list is left alone while B is appended to the copy. The
// order counts: Join({Text("nightly")}, EventFields(...)) puts the name before the event's fields.
std::vector<std::vector<uint8_t>> Join(std::vector<std::vector<uint8_t>> A,
                                       const std::vector<std::vector<uint8_t>>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// StartAdmin has to run before the client helpers, because they read the admin port from the
// running server. AdminClient gives a bare link, while LoggedInAdmin also does the handshake and
// the login, so tests of those two steps start from AdminClient.
class AdminPort : public TServerFixture {
 protected:
  // The default password is set before StartServer, so it is in the settings when the server
  // starts. Tune is passed on to adjust the configuration, for instance to add users or lower a
  // connection limit.
  void StartAdmin(const std::function<void(TConfiguration&)>& Tune = {}) {
    Settings.DefaultAdminPassword = AdminPassword;
    StartServer(Tune);
    Server->StartAdminServer();
    // A failed ASSERT leaves this helper but not the test that called it. The macro also needs a
    // function returning void, so StartAdmin cannot return a value while it stands here.
    ASSERT_NE(Server->AdminPort(), 0);
  }
  // Opens the link and sends no request: the caller must go on with ConnectParams or Reconnect.
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<TTestClient> AdminClient() {
    auto C = std::make_unique<TTestClient>(Engine(), Settings.EncryptionPassword);
    EXPECT_TRUE(C->Connect(Server->AdminPort()));
    return C;
  }
  // The default version lies in the accepted range and the link is enciphered, as the port
  // demands. Identity and token matter later: a reconnection must give the same pair that was used
  // here.
  std::unique_ptr<TTestClient> LoggedInAdmin(int64_t Version = 43000,
                                             const std::string& Identity = TestIdentity,
                                             uint32_t Token = TestToken) {
    auto C = AdminClient();
    EXPECT_EQ(C->ConnectParams(true, Version, Identity, Token), 0);
    EXPECT_EQ(C->Login("Admin", AdminPassword), 0);
    return C;
  }
  // Builds the path only and creates nothing, so tests can check whether the server made the
  // folder. Nested names such as "dbs/main" work too.
  std::string DatabaseFolder(const std::string& Name) { return (Folder.Path() / Name).string(); }
};

// ---- connection and login -------------------------------------------------------------------

TEST_F(AdminPort, ConnectChecksVersionThenEncryption) {
  StartAdmin();
  struct TCase {
    int64_t Version;
    bool Encrypted;
    int Expected;
    const char* Logged;
  };
  // The accepted versions are probed at both edges, 40000 and 49999, and refused outside at 34000
  // and 50000. The case 34000 without encryption breaks both rules and expects the version error,
  // which proves that the version is checked first.
  const std::vector<TCase> Cases = {
      {34000, true, PELDAN_REMOTEVERSION, "Connection rejected, incorrect client version"},
      {50000, true, PELDAN_REMOTEVERSION, "Connection rejected, incorrect client version"},
      {34000, false, PELDAN_REMOTEVERSION, "Connection rejected, incorrect client version"},
      {43000, false, PELDAN_REMOTEENCRYPTREQ,
       "Admin connection rejected, encrypted connection required"},
      {40000, true, 0, "Admin connection accepted"},
      {49999, true, 0, "Admin connection accepted"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Version) + (Case.Encrypted ? " enciphered" : " plain"));
    // The log is emptied for each case, so the count of one below cannot be met by an entry from
    // an earlier case.
    Log.Clear();
    auto C = AdminClient();
    ASSERT_EQ(C->ConnectParams(Case.Encrypted, Case.Version), Case.Expected);
    const auto Entries = Log.Find(Case.Logged);
    ASSERT_EQ(Entries.size(), 1u);
    // A refusal is logged as a warning and the server then closes the link. An accepted connection
    // is logged as information under the session handle that the client was given.
    if (Case.Expected) {
      EXPECT_EQ(Entries[0].EventType, LogWarning);
      EXPECT_EQ(Entries[0].Category, 11);
      EXPECT_TRUE(C->Peer().SeesClose());
    } else {
      EXPECT_EQ(Entries[0].EventType, LogInformation);
      EXPECT_EQ(Entries[0].Category, 3);
      EXPECT_EQ(Entries[0].SessionID, C->Handle);
      // The fields have to be read in the order they were written. Clients from
      // VersionConnectReplyExtra on get one more 32-bit value before the text; the check for no
      // bytes left proves that older ones do not get it.
      TFrameBuffer& F = C->Frame();
      EXPECT_EQ(F.ReadVersion(), PeldanEngineVersion);
      if (Case.Version >= VersionConnectReplyExtra) EXPECT_EQ(F.ReadU32(), 2u);
      EXPECT_EQ(F.ReadText().size(), 15u);
      EXPECT_EQ(F.BytesLeft(), 0u);
    }
  }
  // The data port keeps taking plain connections meanwhile.
  EXPECT_EQ(NewClient()->ConnectParams(false), 0);
}

// The address is blocked after the admin port has opened, so the test also shows that a changed
// setting reaches a server already running, without a restart.
TEST_F(AdminPort, BlockedAddressIsRefused) {
  StartAdmin();
  ModifySettings([](TConfigSettings&, std::vector<std::string>&, std::vector<std::string>& B) {
    B.push_back("127.0.0.1");
  });
  auto C = AdminClient();
  EXPECT_EQ(C->ConnectParams(true), PELDAN_REMOTEADDRESSBLOCK);
  EXPECT_EQ(Log.Find("Admin connection rejected, address is blocked", 10).size(), 1u);
}

TEST_F(AdminPort, OnlyAdministratorsLogIn) {
  StartAdmin();
  // Refusing logins on the data port does not touch the admin port.
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.LoginsDenied = true; });
  struct TCase {
    const char* User;
    const char* Password;
    int Expected;
  };
  // A wrong password and an unknown user get the same code, so the reply does not tell which of
  // the two was wrong. Only alice, whose password is right, learns that she is not an
  // administrator.
  const std::vector<TCase> Cases = {
      {"alice", "secret", PELDAN_REMOTENOTADMIN},
      {"Admin", "wrong", PELDAN_REMOTEINVLOGIN},
      {"nobody", "secret", PELDAN_REMOTEINVLOGIN},
      {"Admin", AdminPassword, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.User);
    Log.Clear();
    auto C = AdminClient();
    ASSERT_EQ(C->ConnectParams(true), 0);
    EXPECT_EQ(C->Login(Case.User, Case.Password), Case.Expected);
    // Both outcomes log the user name as it was sent, even for a user that does not exist. They
    // differ in text and category: 12 for a refused login, 6 for a successful one.
    const auto Entries =
        Log.Find(Case.Expected ? "Invalid admin login" : "Admin login", Case.Expected ? 12 : 6);
    ASSERT_EQ(Entries.size(), 1u);
    EXPECT_EQ(LogRecordText(Entries[0].UserName), Case.User);
    // A refused login leaves the connection usable and the session not logged in.
    EXPECT_EQ(C->Exchange(REQUEST_GETUSERNAMES), Case.Expected ? PELDAN_REMOTEINVREQUEST : 0);
  }
  // A block that holds no two texts is a wrong login, whatever its bytes.
  auto C = AdminClient();
  ASSERT_EQ(C->ConnectParams(true), 0);
  EXPECT_EQ(C->Exchange(REQUEST_LOGIN, {U32(5), {1, 2, 3, 4, 5}}), PELDAN_REMOTEINVLOGIN);
  EXPECT_EQ(C->Exchange(REQUEST_LOGIN, {U32(8), std::vector<uint8_t>(8, 0xFF)}),
            PELDAN_REMOTEINVLOGIN);
  // The same connection then logs in normally, so the two malformed blocks left neither the link
  // nor the session in a state that blocks further requests.
  EXPECT_EQ(C->Login("Admin", AdminPassword), 0);
}

TEST_F(AdminPort, RequestsOutsideTheAdminSetGetTheInvalidReply) {
  StartAdmin();
  // This client skips ConnectParams altogether, so the request arrives with no session behind it.
  // The next client does connect but has not logged in; both get the same invalid-request reply.
  EXPECT_EQ(AdminClient()->Exchange(REQUEST_GETUSERNAMES), PELDAN_REMOTEINVREQUEST);
  auto C = AdminClient();
  ASSERT_EQ(C->ConnectParams(true), 0);
  EXPECT_EQ(C->Exchange(REQUEST_GETUSERNAMES), PELDAN_REMOTEINVREQUEST);  // before login
  EXPECT_EQ(C->Exchange(REQUEST_SESSIONPARAMS), PELDAN_REMOTEINVREQUEST);
  ASSERT_EQ(C->Login("Admin", AdminPassword), 0);
  // The braces give all four codes the same type, which the range loop needs to deduce its list.
  // The session is logged in by now, so the refusal comes from the codes themselves and not from a
  // missing login.
  for (uint16_t Code :
       {uint16_t{1171}, uint16_t{1181}, uint16_t{150}, uint16_t{REQUEST_OPENDATADIR}})
    EXPECT_EQ(C->Exchange(Code, {U32(1)}), PELDAN_REMOTEINVREQUEST) << Code;
  // Session parameters are accepted both with no fields and with some, and the reply carries no
  // data either way. Before the login the same request was refused.
  EXPECT_EQ(C->Exchange(REQUEST_SESSIONPARAMS), 0);
  EXPECT_EQ(C->Exchange(REQUEST_SESSIONPARAMS, {U8(1), U32(7), Text("anything")}), 0);
  EXPECT_EQ(C->Frame().BytesLeft(), 0u);
  // A second login on a logged-in session would take a second user connection.
  EXPECT_EQ(C->Login("Admin", AdminPassword), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_GETUSERNAMES), 0);
}

TEST_F(AdminPort, EachAdminConnectionHoldsOneUserConnectionUntilItEnds) {
  // The keeper holds one of the two connections throughout: a connection released twice would
  // free its slot too and let one login too many through.
  StartAdmin([](TConfiguration& C) { C.ModifyUser("Admin", "", "", true, 2); });
  // With a limit of 2, the keeper and A use up both connections. B can still connect and get a
  // session, but its login is refused, so the limit is applied at login and not when the link is
  // made.
  auto Keeper = LoggedInAdmin(43000, "keeper");
  auto A = LoggedInAdmin();
  auto B = AdminClient();
  ASSERT_EQ(B->ConnectParams(true), 0);
  EXPECT_EQ(B->Login("Admin", AdminPassword), PELDAN_REMOTEMAXCONNECT);
  EXPECT_EQ(Log.Find("Connection rejected, max user connections reached", 11).size(), 1u);

  // Logout frees the session without a reply; the connection's end then releases nothing more.
  ASSERT_TRUE(A->Logout());
  EXPECT_TRUE(A->Peer().SeesClose());
  // The server ends the connection on its own thread, so its log entry may come after the client
  // sees the close. Checking without waiting would make the test depend on timing.
  ASSERT_TRUE(WaitFor([&] { return Log.Find("Admin connection closed", 5).size() == 1; }));
  EXPECT_EQ(Log.Find("Logout", 7).size(), 1u);
  EXPECT_EQ(Server->GetAdminSessionCount(), 2);  // the keeper's and B's
  EXPECT_EQ(B->Login("Admin", AdminPassword), 0);
  auto C = AdminClient();
  ASSERT_EQ(C->ConnectParams(true), 0);
  EXPECT_EQ(C->Login("Admin", AdminPassword), PELDAN_REMOTEMAXCONNECT);

  // A connection that just ends keeps its session for a reconnection but frees the user.
  const uint32_t BHandle = B->Handle;
  B->Peer().Close();
  // B's user connection is freed only once the server notices the closed link, so C tries its
  // login again until it succeeds. This works because a refused login leaves C's connection open.
  ASSERT_TRUE(WaitFor([&] { return C->Login("Admin", AdminPassword) == 0; }));
  // The three are the keeper's session, C's, and B's, which has no link but is kept. A's was
  // removed by its logout.
  EXPECT_EQ(Server->GetAdminSessionCount(), 3);
  auto D = AdminClient();
  // A reconnection has to take a user connection again. The keeper and C hold both, so D is
  // refused although the handle is right. B's session must survive this refusal, because E
  // reconnects to it below once C has logged out.
  EXPECT_EQ(D->Reconnect(BHandle, true), PELDAN_REMOTEMAXCONNECT);
  EXPECT_TRUE(D->Peer().SeesClose());

  ASSERT_TRUE(C->Logout());
  EXPECT_TRUE(C->Peer().SeesClose());
  ASSERT_TRUE(WaitFor([&] { return Server->GetAdminSessionCount() == 2; }));
  auto E = AdminClient();
  ASSERT_EQ(E->Reconnect(BHandle, true), 0);
  EXPECT_EQ(E->Exchange(REQUEST_GETUSERNAMES), 0);
  EXPECT_EQ(Log.Find("Admin re-connection accepted", 4).size(), 1u);
}

TEST_F(AdminPort, ReconnectionIsHeldToTheSessionsLastLink) {
  StartAdmin();
  auto A = LoggedInAdmin();
  const uint32_t Handle = A->Handle;
  // The link is closed without a logout, which keeps the session on the server for the cases
  // below. The wait that follows makes sure the server has finished with the old link before
  // anyone asks for the handle.
  A->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Log.Find("Admin connection closed", 5).size() == 1; }));
  struct TCase {
    const char* Name;
    uint32_t Handle;
    bool Encrypted;
    std::string Identity;
    uint32_t Token;
    int Expected;
  };
  // The order matters: the four refusals come first and the rightful client last, so its success
  // also proves that none of the failed attempts removed or changed the session. A wrong token, a
  // wrong identity and an unknown handle give the same code.
  const std::vector<TCase> Cases = {
      {"plain", Handle, false, TestIdentity, TestToken, PELDAN_REMOTEENCRYPTREQ},
      {"other token", Handle, true, TestIdentity, TestToken + 1, PELDAN_REMOTECONNECT},
      {"other identity", Handle, true, "elsewhere", TestToken, PELDAN_REMOTECONNECT},
      {"unknown handle", Handle + 1000, true, TestIdentity, TestToken, PELDAN_REMOTECONNECT},
      {"its own client", Handle, true, TestIdentity, TestToken, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Log.Clear();
    auto C = AdminClient();
    ASSERT_EQ(C->Reconnect(Case.Handle, Case.Encrypted, Case.Identity, Case.Token), Case.Expected);
    if (Case.Expected == PELDAN_REMOTECONNECT) {
      const auto Entries = Log.Find("Admin re-connection rejected, session not found", 9);
      ASSERT_EQ(Entries.size(), 1u);
      // The entry holds the handle that was asked for, even in the case where no session with that
      // handle exists.
      EXPECT_EQ(Entries[0].SessionID, Case.Handle);
    } else if (Case.Expected == PELDAN_REMOTEENCRYPTREQ) {
      EXPECT_EQ(Log.Find("Admin re-connection rejected, encrypted connection required", 11).size(),
                1u);
    }
    if (Case.Expected) {
      EXPECT_TRUE(C->Peer().SeesClose());
    } else {
      EXPECT_EQ(C->Exchange(REQUEST_GETUSERNAMES), 0);
    }
  }
}

TEST_F(AdminPort, EnginesRemoteSessionLogsInReconnectsAndLeaves) {
  InstallClientServer();
  // A limit of 1 makes leaks show: if the broken link or the logout failed to free the user
  // connection, the reconnection or the final login of this test would be refused.
  StartAdmin([](TConfiguration& C) { C.ModifyUser("Admin", "", "", true, 1); });
  TDataEngine ClientEngine;
  TDataSession S(ClientEngine);
  S.SetSessionType(TSessionType::stRemote);
  S.RemotePort = Server->AdminPort();
  S.RemoteTimeout = 5;
  S.RemoteUser = "Admin";
  S.RemotePassword = AdminPassword;
  S.SetRemoteEncryption(true);
  S.SetRemoteEncryptionPassword(Settings.EncryptionPassword);
  // Connect sets up the link before the remote session is fetched, then Login and the session
  // parameters follow. The admin port refuses parameters sent before a login.
  S.Connect();
  TRemoteSession& R = *GetRemoteSession(S);
  R.Login();
  R.SendSessionParams();

  // The link breaks under the session: the request that meets the break may fail, the next one
  // reconnects to the same admin session.
  Server->AdminListener().ForEachBusyWorker([](TBaseThread& T) { T.CloseConnection(); });
  // Waits until the server has dropped the link, so the next request surely meets a broken
  // connection and not one that is still being closed.
  ASSERT_TRUE(WaitFor([&] { return Log.Find("Admin connection closed", 5).size() == 1; }));
  // Both outcomes are allowed: the call may fail with a lost connection, or it may recover by
  // itself. Any other engine error code fails the test. The second call must succeed, and one
  // reconnection entry is expected in either case.
  try {
    R.SendSessionParams();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_REMOTECOMMLOST);
  }
  R.SendSessionParams();
  EXPECT_EQ(Log.Find("Admin re-connection accepted", 4).size(), 1u);
  EXPECT_EQ(Server->GetAdminSessionCount(), 1);

  R.Logout();
  // The session is removed on the server's side some time after Logout returns. The login that
  // follows needs the only user connection there is, so it must not start before this.
  ASSERT_TRUE(WaitFor([&] { return Server->GetAdminSessionCount() == 0; }));
  // Its one user connection is free again.
  LoggedInAdmin();
}

// ---- the configuration requests -------------------------------------------------------------

TEST_F(AdminPort, FailedRequestsNameWhatWasWrongAndChangeNothing) {
  // Sets up one object of each kind for the duplicate cases to collide with, plus a "*" entry on
  // the database and on the procedure. The ASSERT inside the lambda leaves only the lambda.
  StartAdmin([this](TConfiguration& C) {
    bool DirFailed = false;
    C.AddUser("bob", "pw", "", false, 100);
    ASSERT_TRUE(C.AddDatabase("main", "", DatabaseFolder("main"), DirFailed));
    C.AddDatabaseUser("main", "*", DatabaseRightRead);
    C.AddProcedure("proc1", "");
    C.AddProcedureUser("proc1", "*", ProcedureRightExecute);
    C.AddEvent("nightly", {});
  });
  auto A = LoggedInAdmin();
  // The whole configuration is serialized before the cases run and compared once after them, so a
  // change left behind by any refused request shows up, whichever part it touched.
  const std::vector<uint8_t> Before = Server->Configuration().WritePayload();
  struct TCase {
    const char* Name;
    uint16_t Code;
    std::vector<std::vector<uint8_t>> Params;
    int Expected;
    // These are the names as the request spelled them, not as they are stored: adding "BOB" beside
    // the stored "bob" must report "BOB".
    std::string User, Database, Procedure, Event;
    std::string Message = {};
  };
  // Shared by the duplicate and the missing event cases. Their fields are complete and valid, so
  // the name alone causes the refusal.
  const auto Event = EventFields("", 2, 0);
  // BOB, Main, PROC1 and Nightly differ from the stored names in case alone, so duplicates are
  // found without regard to case. Where two things are wrong, the outer object is checked first:
  // an empty pattern on the missing database "ghost" reports the database. The numeric codes run
  // empty, missing, duplicate: 11299 to 11301 for procedures, 11302 to 11304 for their entries and
  // 11305 to 11307 for events.
  const std::vector<TCase> Cases = {
      // Empty names are refused from the name alone: nothing follows it in these requests.
      {"empty user", REQUEST_ADDUSER, {Text("")}, PELDAN_REMOTEINVUSER, "", "", "", ""},
      {"duplicate user",
       REQUEST_ADDUSER,
       {Text("BOB"), Text("x"), Text(""), U8(0), U16(3)},
       PELDAN_REMOTEDUPUSER,
       "BOB",
       "",
       "",
       "",
       "The user 'BOB' already exists on the database server at 'TestServer'"},
      {"modify missing user",
       REQUEST_MODIFYUSER,
       {Text("ghost"), Text(""), Text(""), U8(0), U16(1)},
       PELDAN_REMOTENOUSER,
       "ghost",
       "",
       "",
       ""},
      {"delete missing user",
       REQUEST_DELETEUSER,
       {Text("ghost")},
       PELDAN_REMOTENOUSER,
       "ghost",
       "",
       "",
       ""},
      {"get missing user",
       REQUEST_GETUSER,
       {Text("ghost")},
       PELDAN_REMOTENOUSER,
       "ghost",
       "",
       "",
       ""},
      {"database memory",
       REQUEST_ADDDB,
       {Text("memory")},
       PELDAN_REMOTEINVDB,
       "",
       "memory",
       "",
       ""},
      {"database Remote_Query",
       REQUEST_ADDDB,
       {Text("REMOTE_query")},
       PELDAN_REMOTEINVDB,
       "",
       "REMOTE_query",
       "",
       ""},
      {"empty database", REQUEST_ADDDB, {Text("")}, PELDAN_REMOTEINVDB, "", "", "", ""},
      {"duplicate database",
       REQUEST_ADDDB,
       {Text("Main"), Text(""), Text(DatabaseFolder("x"))},
       PELDAN_REMOTEDUPDB,
       "",
       "Main",
       "",
       ""},
      {"modify missing database",
       REQUEST_MODIFYDB,
       {Text("ghost"), Text(""), Text(DatabaseFolder("g"))},
       PELDAN_REMOTENODB,
       "",
       "ghost",
       "",
       ""},
      {"delete missing database",
       REQUEST_DELETEDB,
       {Text("ghost")},
       PELDAN_REMOTENODB,
       "",
       "ghost",
       "",
       ""},
      {"get missing database",
       REQUEST_GETDB,
       {Text("ghost")},
       PELDAN_REMOTENODB,
       "",
       "ghost",
       "",
       ""},
      {"users of missing database",
       REQUEST_GETDBUSERNAMES,
       {Text("ghost")},
       PELDAN_REMOTENODB,
       "",
       "ghost",
       "",
       ""},
      {"entry on missing database",
       REQUEST_ADDDBUSER,
       {Text("ghost"), Text("")},
       PELDAN_REMOTENODB,
       "",
       "ghost",
       "",
       ""},
      {"empty entry pattern",
       REQUEST_ADDDBUSER,
       {Text("main"), Text("")},
       PELDAN_REMOTEINVDBUSER,
       "",
       "main",
       "",
       ""},
      {"duplicate entry",
       REQUEST_ADDDBUSER,
       {Text("main"), Text("*"), U32(3)},
       PELDAN_REMOTEDUPDBUSER,
       "*",
       "main",
       "",
       ""},
      {"modify missing entry",
       REQUEST_MODIFYDBUSER,
       {Text("main"), Text("x*"), U32(3)},
       PELDAN_REMOTENODBUSER,
       "x*",
       "main",
       "",
       ""},
      {"delete missing entry",
       REQUEST_DELETEDBUSER,
       {Text("main"), Text("x*")},
       PELDAN_REMOTENODBUSER,
       "x*",
       "main",
       "",
       ""},
      {"get entry of missing database",
       REQUEST_GETDBUSER,
       {Text("ghost"), Text("*")},
       PELDAN_REMOTENODB,
       "",
       "ghost",
       "",
       ""},
      {"empty procedure", REQUEST_ADDPROC, {Text("")}, 11299, "", "", "", ""},
      {"duplicate procedure",
       REQUEST_ADDPROC,
       {Text("PROC1"), Text("")},
       11301,
       "",
       "",
       "PROC1",
       ""},
      {"modify missing procedure",
       REQUEST_MODIFYPROC,
       {Text("ghost"), Text("")},
       11300,
       "",
       "",
       "ghost",
       ""},
      {"delete missing procedure", REQUEST_DELETEPROC, {Text("ghost")}, 11300, "", "", "ghost", ""},
      {"get missing procedure", REQUEST_GETPROC, {Text("ghost")}, 11300, "", "", "ghost", ""},
      {"users of missing procedure",
       REQUEST_GETPROCUSERNAMES,
       {Text("ghost")},
       11300,
       "",
       "",
       "ghost",
       ""},
      {"entry on missing procedure",
       REQUEST_ADDPROCUSER,
       {Text("ghost"), Text("*"), U32(1)},
       11300,
       "",
       "",
       "ghost",
       ""},
      {"empty procedure pattern",
       REQUEST_ADDPROCUSER,
       {Text("proc1"), Text("")},
       11302,
       "",
       "",
       "proc1",
       ""},
      {"duplicate procedure entry",
       REQUEST_ADDPROCUSER,
       {Text("proc1"), Text("*"), U32(1)},
       11304,
       "*",
       "",
       "proc1",
       "",
       "The procedure user '*' already exists for the database 'proc1' on the database server at "
       "'TestServer'"},
      {"modify missing procedure entry",
       REQUEST_MODIFYPROCUSER,
       {Text("proc1"), Text("x*"), U32(1)},
       11303,
       "x*",
       "",
       "proc1",
       ""},
      {"delete missing procedure entry",
       REQUEST_DELETEPROCUSER,
       {Text("proc1"), Text("x*")},
       11303,
       "x*",
       "",
       "proc1",
       ""},
      {"get missing procedure entry",
       REQUEST_GETPROCUSER,
       {Text("proc1"), Text("x*")},
       11303,
       "x*",
       "",
       "proc1",
       ""},
      {"empty event", REQUEST_ADDEVENT, {Text("")}, 11305, "", "", "", ""},
      {"duplicate event", REQUEST_ADDEVENT, Join({Text("Nightly")}, Event), 11307, "", "", "",
       "Nightly"},
      {"modify missing event", REQUEST_MODIFYEVENT, Join({Text("ghost")}, Event), 11306, "", "", "",
       "ghost"},
      {"delete missing event", REQUEST_DELETEEVENT, {Text("ghost")}, 11306, "", "", "", "ghost"},
      {"get missing event", REQUEST_GETEVENT, {Text("ghost")}, 11306, "", "", "", "ghost"},
      {"event with short week days",
       REQUEST_ADDEVENT,
       {Text("e2"), Text(""), U8(0), F64(0), F64(0), F64(0), F64(0), U16(0), Flags({1, 1})},
       PELDAN_UNCOMPRESS,
       "",
       "",
       "",
       ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The check is fatal because ErrorOf then decodes this very reply, and a successful one
    // carries no error to read. All cases share one session, so each refusal must also leave it
    // fit for the next request.
    ASSERT_EQ(A->Exchange(Case.Code, Case.Params), Case.Expected);
    const TReplyError E = ErrorOf(*A);
    EXPECT_EQ(E.User, Case.User);
    EXPECT_EQ(E.Database, Case.Database);
    EXPECT_EQ(E.Procedure, Case.Procedure);
    EXPECT_EQ(E.Event, Case.Event);
    if (!Case.Message.empty())
      EXPECT_NE(E.Message.find(Case.Message), std::string::npos) << E.Message;
  }
  // The folders "x" and "g" were named in a duplicate add and in a change to a missing database.
  // Their absence shows that the name is checked before any folder is made.
  EXPECT_EQ(Server->Configuration().WritePayload(), Before);
  EXPECT_FALSE(std::filesystem::exists(DatabaseFolder("x")));
  EXPECT_FALSE(std::filesystem::exists(DatabaseFolder("g")));
}

TEST_F(AdminPort, UsersKeepOnlyHashesAndOlderClientsSkipTheConnectionLimit) {
  StartAdmin();
  auto A = LoggedInAdmin();
  ASSERT_EQ(
      A->Exchange(REQUEST_ADDUSER, {Text("carol"), Text("pw-1"), Text("clerk"), U8(0), U16(3)}), 0);
  // Checked against the server's configuration directly, because the reply to REQUEST_GETUSER
  // returns an empty text in place of the password. After it come the description, the
  // administrator flag and the connection limit.
  EXPECT_TRUE(Server->Configuration().CheckPassword("carol", "pw-1"));
  ASSERT_EQ(A->Exchange(REQUEST_GETUSER, {Text("carol")}), 0);
  EXPECT_EQ(A->Frame().ReadText(), "");
  EXPECT_EQ(A->Frame().ReadText(), "clerk");
  EXPECT_FALSE(A->Frame().ReadBool());
  EXPECT_EQ(A->Frame().ReadU16(), 3);
  EXPECT_EQ(A->Frame().BytesLeft(), 0u);

  // An empty password keeps the stored one; a new one replaces it.
  ASSERT_EQ(A->Exchange(REQUEST_MODIFYUSER, {Text("carol"), Text(""), Text("head"), U8(1), U16(5)}),
            0);
  EXPECT_TRUE(Server->Configuration().CheckPassword("carol", "pw-1"));
  EXPECT_TRUE(Server->Configuration().IsAdministrator("carol"));
  ASSERT_EQ(
      A->Exchange(REQUEST_MODIFYUSER, {Text("carol"), Text("pw-2"), Text("head"), U8(1), U16(5)}),
      0);
  EXPECT_FALSE(Server->Configuration().CheckPassword("carol", "pw-1"));
  EXPECT_TRUE(Server->Configuration().CheckPassword("carol", "pw-2"));

  // Version 40800 stands for a client whose user requests and replies end at the administrator
  // flag. Adding dave without a limit gives him the default, and the reply about carol has no
  // bytes left after the flag although a limit of 5 is stored.
  auto Old = LoggedInAdmin(40800, "oldhost");
  ASSERT_EQ(Old->Exchange(REQUEST_ADDUSER, {Text("dave"), Text("pw"), Text(""), U8(0)}), 0);
  ASSERT_EQ(Old->Exchange(REQUEST_GETUSER, {Text("carol")}), 0);
  EXPECT_EQ(Old->Frame().ReadText(), "");
  EXPECT_EQ(Old->Frame().ReadText(), "head");
  EXPECT_TRUE(Old->Frame().ReadBool());
  EXPECT_EQ(Old->Frame().BytesLeft(), 0u);
  std::string Password, Description;
  bool IsAdmin = true;
  uint16_t Max = 0;
  ASSERT_TRUE(Server->Configuration().GetUser("dave", Password, Description, IsAdmin, Max));
  EXPECT_EQ(Max, DefaultMaxUserConnections);
  // A 4.08 modify sends no limit either: the default replaces the stored one.
  ASSERT_EQ(Old->Exchange(REQUEST_MODIFYUSER, {Text("carol"), Text(""), Text(""), U8(1)}), 0);
  ASSERT_TRUE(Server->Configuration().GetUser("carol", Password, Description, IsAdmin, Max));
  EXPECT_EQ(Max, DefaultMaxUserConnections);

  // The newer client removes the user that the older one added, so both sessions work on the same
  // configuration. alice was not added in this test; she is there from the fixture's setup.
  ASSERT_EQ(A->Exchange(REQUEST_DELETEUSER, {Text("dave")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETUSERNAMES), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"Admin", "alice", "carol"}));
}

TEST_F(AdminPort, DatabasesGetTheirFolderAndRightsEntries) {
  StartAdmin([this](TConfiguration& C) {
    bool DirFailed = false;
    // Rights that would hide it from a data-port listing.
    ASSERT_TRUE(C.AddDatabase("hidden", "", DatabaseFolder("hidden"), DirFailed));
    C.AddDatabaseUser("hidden", "bob", DatabaseRightRead);
  });
  auto A = LoggedInAdmin();
  // Neither "dbs" nor "main" exists yet, so the server has to create both levels of the path.
  const std::string Main = DatabaseFolder("dbs/main");
  ASSERT_EQ(A->Exchange(REQUEST_ADDDB, {Text("main"), Text("cases"), Text(Main)}), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Main));

  // A folder that cannot be made (a file stands in its way) adds nothing.
  std::ofstream(DatabaseFolder("plainfile")) << "x";
  EXPECT_EQ(
      A->Exchange(REQUEST_ADDDB, {Text("bad"), Text(""), Text(DatabaseFolder("plainfile/sub"))}),
      PELDAN_REMOTEINVDB);
  // "bad" must be missing from the list: the folder is made before the database is kept. "hidden"
  // must be there, although its one entry names bob and not Admin.
  ASSERT_EQ(A->Exchange(REQUEST_GETDBNAMES), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"hidden", "main"}));

  ASSERT_EQ(A->Exchange(REQUEST_GETDB, {Text("main")}), 0);
  EXPECT_EQ(A->Frame().ReadText(), "cases");
  std::string Stored, Description;
  // The reply is compared with the stored folder text and not with Main, so the test does not
  // depend on the two being spelled alike.
  ASSERT_TRUE(Server->Configuration().GetDatabase("main", Description, Stored));
  EXPECT_EQ(A->Frame().ReadText(), Stored);

  // An entry may be a pattern: "w*" gives its rights to "writer", who has no entry of his own. The
  // names come back as "reader", "w*", not in the order they were added.
  ASSERT_EQ(A->Exchange(REQUEST_ADDDBUSER, {Text("main"), Text("w*"), U32(AllDatabaseRights)}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_ADDDBUSER, {Text("main"), Text("reader"), U32(DatabaseRightRead)}),
            0);
  ASSERT_EQ(A->Exchange(REQUEST_GETDBUSERNAMES, {Text("main")}), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"reader", "w*"}));
  EXPECT_EQ(Server->Configuration().GetDatabaseRights("writer", "main"), AllDatabaseRights);
  // The new value replaces the rights held before, so reading the entry back gives exactly 3.
  ASSERT_EQ(A->Exchange(REQUEST_MODIFYDBUSER, {Text("main"), Text("reader"), U32(3)}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETDBUSER, {Text("main"), Text("reader")}), 0);
  EXPECT_EQ(A->Frame().ReadU32(), 3u);
  ASSERT_EQ(A->Exchange(REQUEST_DELETEDBUSER, {Text("main"), Text("reader")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETDBUSERNAMES, {Text("main")}), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"w*"}));

  const std::string Moved = DatabaseFolder("dbs/moved");
  ASSERT_EQ(A->Exchange(REQUEST_MODIFYDB, {Text("main"), Text("new"), Text(Moved)}), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Moved));
  // The refused change also carried an empty description. That "new" is still stored afterwards
  // shows that a folder failure drops the whole change and not just the path.
  EXPECT_EQ(A->Exchange(REQUEST_MODIFYDB,
                        {Text("main"), Text(""), Text(DatabaseFolder("plainfile/sub"))}),
            PELDAN_REMOTEINVDB);
  ASSERT_TRUE(Server->Configuration().GetDatabase("main", Description, Stored));
  EXPECT_EQ(Description, "new");
  ASSERT_EQ(A->Exchange(REQUEST_DELETEDB, {Text("main")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETDBNAMES), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"hidden"}));
}

TEST_F(AdminPort, ProceduresAndTheirRightsEntries) {
  StartAdmin();
  auto A = LoggedInAdmin();
  // The description is changed before it is read, so "second" can come only from the modify
  // request. The name list then holds one procedure, so the change did not add another.
  ASSERT_EQ(A->Exchange(REQUEST_ADDPROC, {Text("recalc"), Text("first")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_MODIFYPROC, {Text("recalc"), Text("second")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETPROC, {Text("recalc")}), 0);
  EXPECT_EQ(A->Frame().ReadText(), "second");
  ASSERT_EQ(A->Exchange(REQUEST_GETPROCNAMES), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"recalc"}));

  // "a*" covers alice, so a value of 1 lets her execute the procedure. Changing it to 0 takes the
  // right away but keeps the entry: it can still be read and is still listed.
  ASSERT_EQ(A->Exchange(REQUEST_ADDPROCUSER, {Text("recalc"), Text("a*"), U32(1)}), 0);
  EXPECT_TRUE(Server->Configuration().CanExecuteProcedure("alice", "recalc"));
  ASSERT_EQ(A->Exchange(REQUEST_MODIFYPROCUSER, {Text("recalc"), Text("a*"), U32(0)}), 0);
  EXPECT_FALSE(Server->Configuration().CanExecuteProcedure("alice", "recalc"));
  ASSERT_EQ(A->Exchange(REQUEST_GETPROCUSER, {Text("recalc"), Text("a*")}), 0);
  EXPECT_EQ(A->Frame().ReadU32(), 0u);
  ASSERT_EQ(A->Exchange(REQUEST_GETPROCUSERNAMES, {Text("recalc")}), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"a*"}));
  ASSERT_EQ(A->Exchange(REQUEST_DELETEPROCUSER, {Text("recalc"), Text("a*")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_DELETEPROC, {Text("recalc")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETPROCNAMES), 0);
  EXPECT_TRUE(ReadNames(A->Frame()).empty());
}

TEST_F(AdminPort, EventsTravelFieldByFieldAndModifyKeepsTheLastRun) {
  StartAdmin();
  auto A = LoggedInAdmin();
  ASSERT_EQ(A->Exchange(REQUEST_ADDEVENT, Join({Text("nightly")}, EventFields("backup", 2, 0))), 0);
  // Running and then completing the event gives it a last run time. This is done on the
  // configuration directly, and the time is read back first, so the later comparison has a known
  // value that is not zero.
  ASSERT_TRUE(Server->Configuration().SetEventRunning("nightly", true));
  ASSERT_TRUE(Server->Configuration().SetEventCompleted("nightly"));
  TConfigEvent Stored;
  ASSERT_TRUE(Server->Configuration().GetEvent("nightly", Stored));
  ASSERT_NE(Stored.LastRun, 0);

  // Description, run kind and interval all differ from the added event, so an old value in the
  // reply would show that the change was lost.
  ASSERT_EQ(A->Exchange(REQUEST_MODIFYEVENT, Join({Text("nightly")}, EventFields("hourly", 1, 30))),
            0);
  ASSERT_EQ(A->Exchange(REQUEST_GETEVENT, {Text("nightly")}), 0);
  // The reads follow the order of EventFields exactly; one wrong width would shift all that comes
  // after. The last run closes the reply and must equal the value from before the change, which
  // the modify request had no field for.
  TFrameBuffer& F = A->Frame();
  EXPECT_EQ(F.ReadText(), "hourly");
  EXPECT_EQ(F.ReadU8(), 1);
  EXPECT_EQ(F.ReadDouble(), 46000);
  EXPECT_EQ(F.ReadDouble(), 46100);
  EXPECT_EQ(F.ReadDouble(), 0.25);
  EXPECT_EQ(F.ReadDouble(), 0.75);
  EXPECT_EQ(F.ReadU16(), 30);
  EXPECT_EQ(F.ReadBytes(), Flags({1, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(F.ReadU8(), 15);
  EXPECT_EQ(F.ReadU8(), 2);
  EXPECT_EQ(F.ReadBytes(), Flags({1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(F.ReadDouble(), Stored.LastRun);
  EXPECT_EQ(F.BytesLeft(), 0u);

  ASSERT_EQ(A->Exchange(REQUEST_GETEVENTNAMES), 0);
  EXPECT_EQ(ReadNames(A->Frame()), (std::vector<std::string>{"nightly"}));
  ASSERT_EQ(A->Exchange(REQUEST_DELETEEVENT, {Text("nightly")}), 0);
  ASSERT_EQ(A->Exchange(REQUEST_GETEVENTNAMES), 0);
  EXPECT_TRUE(ReadNames(A->Frame()).empty());
}

TEST_F(AdminPort, EveryChangeIsInTheFileBeforeItsReply) {
  StartAdmin();
  auto A = LoggedInAdmin();
  // There is no wait after the reply: the file is read at once. If the server saved after
  // replying, this test would fail or pass by chance.
  ASSERT_EQ(A->Exchange(REQUEST_ADDUSER, {Text("kept"), Text("pw"), Text(""), U8(0), U16(2)}), 0);
  // Read back at once through a second configuration on the same file.
  TConfigSecrets Secrets;
  // The copy needs the same file name and the same file password as the server's configuration.
  // The password is taken from a default TConfigSecrets, so a fixture that set another one would
  // make the load fail.
  Secrets.AdminPassword = AdminPassword;
  TConfiguration Copy(Secrets);
  Copy.SetFileName(Server->Configuration().FileName());
  Copy.SetPassword(TConfigSecrets{}.ConfigurationPassword);
  ASSERT_TRUE(Copy.LoadFromFile());
  EXPECT_TRUE(Copy.CheckPassword("kept", "pw"));
}

}  // namespace
}  // namespace peldan
