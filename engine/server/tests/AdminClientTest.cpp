// The admin client against a scripted admin port: the exact parameters of every request, the
// replies taken apart, and the server's errors raised with their codes and contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/server/AdminClient.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/FakeServer.h"
#include "engine/server/tests/RawPeer.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

using namespace testing;

// A scripted fake server plays one end of an admin connection while a real TAdminClient drives the
// other. Cases() is the table both ends share: the fake walks it to check each request's code and
// parameters and to send the reply, and the test body walks it in the same order to make each call
// and compare the result as text. AdminScript wraps that exchange in the connect, the login and
// the final logout. The error tests put their own replies in place of the table, and the refused
// login needs a script that ends without a logout.
constexpr const char* EncryptionPassword = "tsuki-kagi-88";
// This and the encryption password must stay texts that no ordinary error message contains. The
// refused-login test searches the message for both, and a common word would make it fail by
// chance.
constexpr const char* LoginPassword = "hidden-login-5";

// The comma depends on Out being non-empty, not on the position, so leading empty items leave no
// trace: {"", "a"} gives "a", and an empty list gives the same text as a list of one empty name.
std::string Join(const std::vector<std::string>& Items) {
  std::string Out;
  for (const std::string& I : Items) Out += (Out.empty() ? "" : ",") + I;
  return Out;
}

// Copies the eight bytes of the double as they lie in memory, so expected values are compared bit
// for bit, not within a tolerance.
TBytes PDouble(double V) {
  TBytes B(8);
  std::memcpy(B.data(), &V, 8);
  return B;
}

// Appends the names to Params but only returns the count, so the caller has to put the count in
// front itself.
TBytes PNames(std::initializer_list<const char*> Names, std::vector<TBytes>& Params) {
  for (const char* N : Names) Params.push_back(PText(N));
  return P32(static_cast<uint32_t>(Names.size()));
}

// A name-list reply: the count, then the names.
std::vector<TBytes> NameList(std::initializer_list<const char*> Names) {
  // Names are gathered apart because the count is known only from the same call and must come
  // first. {"main", "old"} gives three parameters: 2, "main", "old". An empty list still gives one
  // parameter, a count of zero.
  std::vector<TBytes> Rest;
  const TBytes Count = PNames(Names, Rest);
  std::vector<TBytes> P{Count};
  P.insert(P.end(), Rest.begin(), Rest.end());
  return P;
}

// One request: what the client sends, what the fake answers and what the call makes of it.
struct TCase {
  // Labels a failure on both ends: the fake puts it in its trace, the test body prints it after a
  // wrong result.
  const char* Name;
  // Flattens whatever the call returns into text, so one field type can hold every expected
  // result. Calls that return nothing give an empty text and are checked through Sent alone.
  std::function<std::string(TAdminClient&)> Call;
  uint16_t Code;
  // Compared byte for byte, so the width of a parameter counts as well as its value: P8(1) and
  // P32(1) do not match.
  std::vector<TBytes> Sent;
  // Goes out with result code 0. An empty list is a plain acknowledgement.
  std::vector<TBytes> Reply;
  std::string Result;
};

// Has to agree with EventFields() and with the text expected by the GetEvent case; a change to one
// value here needs the same change in both. The times are binary fractions, so they survive the
// byte comparison and the printing exactly.
TConfigEventSchedule SampleEvent() {
  TConfigEventSchedule E;
  E.Description = "nightly";
  E.RunKind = 3;
  E.StartDate = 46000;
  E.EndDate = 46365;
  E.StartTime = 0.125;
  E.EndTime = 0.25;
  E.Interval = 2;
  E.WeekDays = {true, false, false, false, false, false, true};
  E.MonthDay = 15;
  E.OrdinalWeekDay = 2;
  E.Months[0] = E.Months[11] = true;
  return E;
}

// The parameters for SampleEvent() in wire order. The last run is left out because adding and
// modifying an event do not send it; the GetEvent case appends it to make a full reply.
std::vector<TBytes> EventFields() {
  TBytes Week{1, 0, 0, 0, 0, 0, 1};
  // Weekdays and months each travel as one parameter with a byte per flag, not as a parameter per
  // flag. The parentheses matter here: braces would make a vector of the two bytes 12 and 0.
  TBytes Months(12, 0);
  Months[0] = Months[11] = 1;
  return {PText("nightly"), P8(3), PDouble(46000), PDouble(46365), PDouble(0.125), PDouble(0.25),
          P16(2),           Week,  P8(15),         P8(2),          Months};
}

// Takes A by value and extends that copy. The event cases use it to put the name before the event
// fields, or the last run after them.
std::vector<TBytes> Cat(std::vector<TBytes> A, const std::vector<TBytes>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The int casts print small fields as numbers, where a byte-sized one would otherwise go out as a
// character. Doubles print with the stream's default of six significant digits: 46001.5 just fits,
// while 46001.25 would lose its last digit and no longer match.
std::string Describe(const TAdminEvent& E) {
  std::ostringstream S;
  S << E.Description << "|" << int(E.RunKind) << "|" << E.StartDate << "|" << E.EndDate << "|"
    << E.StartTime << "|" << E.EndTime << "|" << E.Interval << "|";
  for (bool D : E.WeekDays) S << D;
  S << "|" << int(E.MonthDay) << "|" << int(E.OrdinalWeekDay) << "|";
  for (bool M : E.Months) S << M;
  S << "|" << E.LastRun;
  return S.str();
}

// The table is built on the first call and then shared, and the language makes that first call
// safe when the script and the test body reach it together. Entry order is part of the test, as
// both ends step through it in parallel.
const std::vector<TCase>& Cases() {
  static const std::vector<TCase> Table = {
      {"GetUserNames",
       [](TAdminClient& C) { return Join(C.GetUserNames()); },
       REQUEST_GETUSERNAMES,
       {},
       NameList({"Admin", "reader", "writer"}),
       "Admin,reader,writer"},
      {"AddUser",
       [](TAdminClient& C) {
         // The user's fields follow the name as separate parameters in the order password,
         // description, administrator flag, connection limit.
         C.AddUser("writer", {"pw-1", "writes cases", false, 3});
         return "";
       },
       REQUEST_ADDUSER,
       {PText("writer"), PText("pw-1"), PText("writes cases"), P8(0), P16(3)},
       {},
       ""},
      {"ModifyUser",
       [](TAdminClient& C) {
         // An empty password is still sent, as an empty parameter, so the parameters after it keep
         // their places.
         C.ModifyUser("Admin", {"", "boss", true, 100});
         return "";
       },
       REQUEST_MODIFYUSER,
       {PText("Admin"), PText(""), PText("boss"), P8(1), P16(100)},
       {},
       ""},
      {"DeleteUser",
       [](TAdminClient& C) {
         C.DeleteUser("reader");
         return "";
       },
       REQUEST_DELETEUSER,
       {PText("reader")},
       {},
       ""},
      {"GetUser",
       [](TAdminClient& C) {
         // The reply carries an empty password, which is why the expected text starts with a bar.
         // std::to_string turns the flag into 1 or 0.
         const TAdminUser U = C.GetUser("writer");
         return U.Password + "|" + U.Description + "|" + std::to_string(U.IsAdmin) + "|" +
                std::to_string(U.MaxConnections);
       },
       REQUEST_GETUSER,
       {PText("writer")},
       {PText(""), PText("writes cases"), P8(1), P16(7)},
       "|writes cases|1|7"},
      {"GetDatabaseNames",
       [](TAdminClient& C) { return Join(C.GetDatabaseNames()); },
       REQUEST_GETDBNAMES,
       {},
       NameList({"main", "old"}),
       "main,old"},
      {"AddDatabase",
       [](TAdminClient& C) {
         C.AddDatabase("main", {"cases", "/srv/main"});
         return "";
       },
       REQUEST_ADDDB,
       {PText("main"), PText("cases"), PText("/srv/main")},
       {},
       ""},
      {"ModifyDatabase",
       [](TAdminClient& C) {
         C.ModifyDatabase("main", {"", "data/main"});
         return "";
       },
       REQUEST_MODIFYDB,
       {PText("main"), PText(""), PText("data/main")},
       {},
       ""},
      {"DeleteDatabase",
       [](TAdminClient& C) {
         C.DeleteDatabase("old");
         return "";
       },
       REQUEST_DELETEDB,
       {PText("old")},
       {},
       ""},
      {"GetDatabase",
       [](TAdminClient& C) {
         const TAdminDatabase D = C.GetDatabase("main");
         return D.Description + "|" + D.Directory;
       },
       REQUEST_GETDB,
       {PText("main")},
       {PText("cases"), PText("/srv/main")},
       "cases|/srv/main"},
      {"GetDatabaseUserNames",
       [](TAdminClient& C) { return Join(C.GetDatabaseUserNames("main")); },
       REQUEST_GETDBUSERNAMES,
       {PText("main")},
       NameList({"*", "writer"}),
       "*,writer"},
      {"AddDatabaseUser",
       [](TAdminClient& C) {
         // The full set of rights is expected as 0x7FF, the eleven low bits, in a 32-bit
         // parameter.
         C.AddDatabaseUser("main", "writer", AllDatabaseRights);
         return "";
       },
       REQUEST_ADDDBUSER,
       {PText("main"), PText("writer"), P32(0x7FF)},
       {},
       ""},
      {"ModifyDatabaseUser",
       [](TAdminClient& C) {
         // The pattern goes to the server as written; the client does not expand or check the
         // asterisk.
         C.ModifyDatabaseUser("main", "read*", DatabaseRightRead);
         return "";
       },
       REQUEST_MODIFYDBUSER,
       {PText("main"), PText("read*"), P32(1)},
       {},
       ""},
      {"DeleteDatabaseUser",
       [](TAdminClient& C) {
         C.DeleteDatabaseUser("main", "read*");
         return "";
       },
       REQUEST_DELETEDBUSER,
       {PText("main"), PText("read*")},
       {},
       ""},
      {"GetDatabaseUser",
       [](TAdminClient& C) { return std::to_string(C.GetDatabaseUser("main", "writer")); },
       REQUEST_GETDBUSER,
       {PText("main"), PText("writer")},
       {P32(0x203)},
       "515"},
      {"GetProcedureNames",
       [](TAdminClient& C) { return Join(C.GetProcedureNames()); },
       REQUEST_GETPROCNAMES,
       {},
       NameList({"recalc"}),
       "recalc"},
      {"AddProcedure",
       [](TAdminClient& C) {
         C.AddProcedure("recalc", "re-run the caps");
         return "";
       },
       REQUEST_ADDPROC,
       {PText("recalc"), PText("re-run the caps")},
       {},
       ""},
      {"ModifyProcedure",
       [](TAdminClient& C) {
         C.ModifyProcedure("recalc", "");
         return "";
       },
       REQUEST_MODIFYPROC,
       {PText("recalc"), PText("")},
       {},
       ""},
      {"DeleteProcedure",
       [](TAdminClient& C) {
         C.DeleteProcedure("recalc");
         return "";
       },
       REQUEST_DELETEPROC,
       {PText("recalc")},
       {},
       ""},
      {"GetProcedure",
       [](TAdminClient& C) { return C.GetProcedure("recalc"); },
       REQUEST_GETPROC,
       {PText("recalc")},
       {PText("re-run")},
       "re-run"},
      {"GetProcedureUserNames",
       [](TAdminClient& C) { return Join(C.GetProcedureUserNames("recalc")); },
       REQUEST_GETPROCUSERNAMES,
       {PText("recalc")},
       NameList({}),
       ""},
      {"AddProcedureUser",
       [](TAdminClient& C) {
         C.AddProcedureUser("recalc", "w*", ProcedureRightExecute);
         return "";
       },
       REQUEST_ADDPROCUSER,
       {PText("recalc"), PText("w*"), P32(1)},
       {},
       ""},
      {"ModifyProcedureUser",
       [](TAdminClient& C) {
         // Rights of zero are sent as a value like any other, so taking every right away stays
         // distinct from deleting the entry.
         C.ModifyProcedureUser("recalc", "w*", 0);
         return "";
       },
       REQUEST_MODIFYPROCUSER,
       {PText("recalc"), PText("w*"), P32(0)},
       {},
       ""},
      {"DeleteProcedureUser",
       [](TAdminClient& C) {
         C.DeleteProcedureUser("recalc", "w*");
         return "";
       },
       REQUEST_DELETEPROCUSER,
       {PText("recalc"), PText("w*")},
       {},
       ""},
      {"GetProcedureUser",
       [](TAdminClient& C) { return std::to_string(C.GetProcedureUser("recalc", "w*")); },
       REQUEST_GETPROCUSER,
       {PText("recalc"), PText("w*")},
       {P32(1)},
       "1"},
      {"GetEventNames",
       [](TAdminClient& C) { return Join(C.GetEventNames()); },
       REQUEST_GETEVENTNAMES,
       {},
       NameList({"backup", "sweep"}),
       "backup,sweep"},
      {"AddEvent",
       [](TAdminClient& C) {
         C.AddEvent("backup", SampleEvent());
         return "";
       },
       REQUEST_ADDEVENT,
       Cat({PText("backup")}, EventFields()),
       {},
       ""},
      {"ModifyEvent",
       [](TAdminClient& C) {
         C.ModifyEvent("backup", SampleEvent());
         return "";
       },
       REQUEST_MODIFYEVENT,
       Cat({PText("backup")}, EventFields()),
       {},
       ""},
      {"DeleteEvent",
       [](TAdminClient& C) {
         C.DeleteEvent("sweep");
         return "";
       },
       REQUEST_DELETEEVENT,
       {PText("sweep")},
       {},
       ""},
      {"GetEvent",
       [](TAdminClient& C) { return Describe(C.GetEvent("backup")); },
       REQUEST_GETEVENT,
       {PText("backup")},
       Cat(EventFields(), {PDouble(46001.5)}),
       "nightly|3|46000|46365|0.125|0.25|2|1000001|15|2|100000000001|46001.5"},
      {"ModifyConfig",
       [](TAdminClient& C) {
         // BlockedAddresses stays empty, and an empty list is still sent as its zero count. The
         // block is therefore eleven parameters: seven single values, the count 2 with two
         // addresses, and the count 0.
         TAdminConfig S;
         S.LoginsDenied = true;
         S.MaxConnections = 7;
         S.ConnectionTimeout = 90;
         S.DeadSessionSweepPeriod = 5;
         S.DeadSessionExpiry = 600;
         S.MaxDeadSessions = 3;
         S.TempFolder = "/tmp/t";
         S.AllowedAddresses = {"10.*", "127.0.0.1"};
         C.ModifyConfig(S);
         return "";
       },
       REQUEST_MODIFYCONFIG,
       {P8(1), P16(7), P16(90), P16(5), P16(600), P16(3), PText("/tmp/t"), P32(2), PText("10.*"),
        PText("127.0.0.1"), P32(0)},
       {},
       ""},
      {"GetConfig",
       [](TAdminClient& C) {
         // The allowed list comes back empty and the blocked list with one entry, so a client that
         // mixed up the two counts would put the address on the wrong side of the last bar.
         const TAdminConfig S = C.GetConfig();
         return std::to_string(S.LoginsDenied) + "|" + std::to_string(S.ConnectionTimeout) + "|" +
                S.TempFolder + "|" + Join(S.AllowedAddresses) + "|" + Join(S.BlockedAddresses);
       },
       REQUEST_GETCONFIG,
       {},
       {P8(0), P16(5), P16(60), P16(30), P16(43200), P16(64), PText("/tmp"), P32(0), P32(1),
        PText("10.0.0.9")},
       "0|60|/tmp||10.0.0.9"},
      {"GetLogRecord",
       [](TAdminClient& C) {
         const TLogRecord R = C.GetLogRecord(2);
         return LogRecordText(R.Message) + "|" + std::to_string(R.SessionID);
       },
       REQUEST_GETLOGRECORD,
       {P32(2)},
       {[] {
         // The reply is the memory image of the record as one parameter. Its message starts with a
         // length byte, 5, followed by that many characters.
         TLogRecord R;
         R.Message[0] = 5;
         std::memcpy(R.Message + 1, "Login", 5);
         R.SessionID = 77;
         TBytes B(sizeof R);
         std::memcpy(B.data(), &R, sizeof R);
         return B;
       }()},
       "Login|77"},
      {"GetUptime",
       [](TAdminClient& C) { return std::to_string(C.GetUptime()); },
       REQUEST_GETUPTIME,
       {},
       {P64(-1)},
       "-1"},
      {"GetSessionInfo found",
       [](TAdminClient& C) {
         TAdminSessionInfo I;
         // Spelled as std::string because a lambda with several returns needs one type for all of
         // them, and the other return yields a std::string.
         if (!C.GetSessionInfo(1, I)) return std::string("none");
         return std::to_string(I.Handle) + "|" + I.UserName + "|" + I.ConnectAddress + "|" +
                std::to_string(I.IsEncrypted) + "|" + I.LastConnectAddress;
       },
       REQUEST_GETSESSIONINFO,
       {P32(1)},
       {P8(1), P32(9), PDouble(46000.5), PDouble(46000.75), PText("alice"), PText(""), P8(0),
        PText("10.0.0.2")},
       "9|alice||0|10.0.0.2"},
      {"GetSessionInfo missing",
       [](TAdminClient& C) {
         // For a missing session the reply is the single byte 0, so the client must stop after the
         // flag and not look for the session's fields.
         TAdminSessionInfo I;
         return std::string(C.GetSessionInfo(5, I) ? "found" : "none");
       },
       REQUEST_GETSESSIONINFO,
       {P32(5)},
       {P8(0)},
       "none"},
      {"RemoveSession",
       [](TAdminClient& C) { return std::to_string(C.RemoveSession(12)); },
       REQUEST_REMOVESESSION,
       {P32(12)},
       {P8(0)},
       "0"},
  };
  return Table;
}

// Serves the connect and the enciphered login, then Serve for each request, then the logout.
TFakeServer::TScript AdminScript(
    std::function<void(TFakeServer&, TRawPeer&, TCryptoContext&)> Serve) {
  return [Serve](TFakeServer& F) {
    // One cipher serves the whole connection and is handed on by reference. It comes from the same
    // password that Login() gives the client; with different ones neither end could read the
    // other's frames.
    TCryptoContext Cipher = MakeFrameCipher(F.Engine(), EncryptionPassword);
    TRawPeer* P = F.Accept();
    // A failed ASSERT returns from this lambda only. The test body goes on, and its calls then
    // fail against a server that no longer answers.
    ASSERT_NE(P, nullptr);
    ASSERT_TRUE(F.ServeConnect(*P));
    ASSERT_TRUE(F.ServeLogin(*P, 0, &Cipher));
    // An ASSERT that fails inside Serve leaves only Serve, so the script still goes on to wait for
    // the logout afterwards.
    Serve(F, *P, Cipher);
    EXPECT_EQ(F.Next(*P, &Cipher), REQUEST_LOGOUT);
  };
}

class AdminClientTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallClientServer(); }
  TAdminLogin Login(uint16_t Port) const {
    TAdminLogin L;
    L.Port = Port;
    L.User = "Admin";
    L.Password = LoginPassword;
    L.EncryptionPassword = EncryptionPassword;
    L.Timeout = 5;
    return L;
  }
  // Used by both the fake server and the client. As a fixture member it outlives the two, which
  // are locals of each test.
  TDataEngine E;
};

TEST_F(AdminClientTest, EveryRequestSendsItsParametersAndReadsItsReply) {
  TFakeServer Server(E, AdminScript([](TFakeServer& F, TRawPeer& P, TCryptoContext& Cipher) {
                       for (const TCase& C : Cases()) {
                         SCOPED_TRACE(C.Name);
                         // Must be an ASSERT: after a wrong code the two walks through the table
                         // are out of step, and each later comparison would only add noise.
                         ASSERT_EQ(F.Next(P, &Cipher), C.Code);
                         // Reads until the frame is used up instead of counting to an expected
                         // number, so a surplus parameter fails the comparison just as a missing
                         // one does.
                         std::vector<TBytes> Sent;
                         while (P.Frame().BytesLeft() > 0) Sent.push_back(P.Frame().ReadBytes());
                         EXPECT_EQ(Sent, C.Sent);
                         ASSERT_TRUE(P.SendFrame(0, C.Reply, 0, 43000, &Cipher));
                       }
                     }));
  TAdminClient Client(E);
  Client.Open(Login(Server.Port()));
  EXPECT_TRUE(Client.Active());
  for (const TCase& C : Cases()) EXPECT_EQ(C.Call(Client), C.Result) << C.Name;
  Client.Close();
  EXPECT_FALSE(Client.Active());
  // Waits for the script to end before the fields it filled are read below.
  Server.Join();
  EXPECT_TRUE(Server.FEncrypted) << "admin connections are always enciphered";
  EXPECT_EQ(Server.FVersion, PeldanEngineVersion);
}

TEST_F(AdminClientTest, ServerErrorsComeBackWithCodeContextAndServerName) {
  TFakeServer Server(E, AdminScript([](TFakeServer& F, TRawPeer& P, TCryptoContext& Cipher) {
                       ASSERT_EQ(F.Next(P, &Cipher), REQUEST_ADDDBUSER);
                       std::vector<TBytes> Context = ErrorContext();
                       // Only the database entry is replaced; the other context values keep what
                       // ErrorContext() supplies.
                       Context[1] = PText("nosuch");  // the database context
                       P.SendFrame(PELDAN_REMOTENODB, Context, 0, 43000, &Cipher);
                       // A short reply is a damaged frame, not a value.
                       ASSERT_EQ(F.Next(P, &Cipher), REQUEST_GETDBUSER);
                       P.SendFrame(0, {P16(1)}, 0, 43000, &Cipher);
                       // The connection stays usable after an error.
                       ASSERT_EQ(F.Next(P, &Cipher), REQUEST_GETUSERNAMES);
                       P.SendFrame(0, NameList({"Admin"}), 0, 43000, &Cipher);
                     }));
  // Declared after Server, so it is destroyed first. This test never calls Close(), yet the script
  // still expects a logout, which has to come while the fake is there to receive it.
  TAdminClient Client(E);
  Client.Open(Login(Server.Port()));
  try {
    Client.AddDatabaseUser("nosuch", "*", DatabaseRightRead);
    // Reached only if the call returns normally. It records a failure without throwing, so the
    // catch below cannot swallow it.
    ADD_FAILURE() << "no error raised";
  } catch (const EPELDANEngineError& Error) {
    EXPECT_EQ(Error.ErrorCode, PELDAN_REMOTENODB);
    EXPECT_EQ(Error.ErrorDatabase, "nosuch");
    // Login() names no host, so this is the address the client used by itself.
    EXPECT_EQ(Error.ErrorServer, "127.0.0.1");
    EXPECT_NE(std::string(Error.what()).find("'nosuch'"), std::string::npos) << Error.what();
  }
  try {
    // Rights are a 32-bit value and the reply holds only two bytes, so the client has to raise and
    // not hand back half a value.
    Client.GetDatabaseUser("main", "*");
    ADD_FAILURE() << "no error raised";
  } catch (const EPELDANEngineError& Error) {
    EXPECT_EQ(Error.ErrorCode, PELDAN_UNCOMPRESS);
  }
  EXPECT_EQ(Join(Client.GetUserNames()), "Admin");
}

TEST_F(AdminClientTest, RefusedLoginRaisesAndLeavesNoSecretInTheSession) {
  // AdminScript does not fit here, since it expects a logout and a refused client has no session
  // to log out of.
  TFakeServer Server(E, [](TFakeServer& F) {
    TCryptoContext Cipher = MakeFrameCipher(F.Engine(), EncryptionPassword);
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    ASSERT_TRUE(F.ServeConnect(*P));
    F.ServeLogin(*P, PELDAN_REMOTENOTADMIN, &Cipher);
  });
  TAdminClient Client(E);
  try {
    Client.Open(Login(Server.Port()));
    ADD_FAILURE() << "no error raised";
  } catch (const EPELDANEngineError& Error) {
    EXPECT_EQ(Error.ErrorCode, PELDAN_REMOTENOTADMIN);
    // Checks the text a user or a log would get to see: neither the login password nor the
    // encryption password may be part of it.
    EXPECT_EQ(std::string(Error.what()).find(LoginPassword), std::string::npos);
    EXPECT_EQ(std::string(Error.what()).find(EncryptionPassword), std::string::npos);
  }
  EXPECT_FALSE(Client.Active());
  // Calls without a session raise instead of reaching a stale connection.
  try {
    Client.GetUserNames();
    ADD_FAILURE() << "no error raised";
  } catch (const EPELDANEngineError& Error) {
    EXPECT_EQ(Error.ErrorCode, PELDAN_REMOTECOMMLOST);
  }
}

}  // namespace
}  // namespace peldan
