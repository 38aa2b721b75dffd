// The admin port's settings, server control and session requests on a live loopback server,
// driven frame by frame: the counts and the users' connections are checked against what the
// sessions really are after each step.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/server/AdminThread.h"
#include "engine/server/ClientServer.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/support/DateTime.h"

namespace peldan {
namespace {

using namespace testing_server;

// A real server listens on loopback, and the Admin client sends it raw admin requests while
// ordinary clients hold sessions on the data port. After each step ExpectCounts compares the
// sessions, the live connections and the user connections with what should be left. Where locks
// matter, MakeCaseTables has the data port served by TLockingThread, whose extra requests hold,
// try and commit locks on the client's own session. Settings, options and tables have to be in
// place before StartAdmin, which builds the server from them.
constexpr const char* AdminPassword = "admin-pw-7";

// The settings as the test sees them. The defaults matter: the round-trip test expects these
// values back for each field it does not set.
struct TSettingsBlock {
  bool LoginsDenied = false;
  uint16_t MaxConnections = 20, ConnectionTimeout = 300, SweepPeriod = 30, Expiry = 600,
           MaxDead = 8;
  std::string TempFolder;
  std::vector<std::string> Allowed, Blocked;
};

// Wire order is seven single values, then each list as a count and its entries. The allowed count
// therefore sits at index 7, which the test of an oversized count relies on.
std::vector<std::vector<uint8_t>> Params(const TSettingsBlock& S) {
  std::vector<std::vector<uint8_t>> P = {
      U8(S.LoginsDenied), U16(S.MaxConnections), U16(S.ConnectionTimeout), U16(S.SweepPeriod),
      U16(S.Expiry),      U16(S.MaxDead),        Text(S.TempFolder)};
  for (const auto* List : {&S.Allowed, &S.Blocked}) {
    P.push_back(U32(static_cast<uint32_t>(List->size())));
    for (const std::string& T : *List) P.push_back(Text(T));
  }
  return P;
}

// Reads must follow the order Params() writes, since the frame is consumed from front to back and
// a skipped field would shift all that follow.
TSettingsBlock ReadBlock(TFrameBuffer& F) {
  TSettingsBlock S;
  S.LoginsDenied = F.ReadBool();
  S.MaxConnections = F.ReadU16();
  S.ConnectionTimeout = F.ReadU16();
  S.SweepPeriod = F.ReadU16();
  S.Expiry = F.ReadU16();
  S.MaxDead = F.ReadU16();
  S.TempFolder = F.ReadText();
  for (auto* List : {&S.Allowed, &S.Blocked}) {
    List->resize(F.ReadU32());
    for (std::string& T : *List) T = F.ReadText();
  }
  return S;
}

// A worker with three more requests that do on the client's server session what the data port's
// cursor requests do: take a lock inside a transaction, try one, commit.
constexpr uint16_t HoldCode = 3001;  // text table, bool table lock
// The three codes are tested before the base class sees the request, so none may equal a real code
// that these tests send to the data port.
constexpr uint16_t TryCode = 3002;   // text table, bool table lock; replies the u16 error
constexpr uint16_t CommitCode = 3003;

// Hold and commit arrive as separate requests, and the transaction between them lives in the
// client's server session, not in this worker. That is why a client that reconnects to its session
// can commit what it began on an earlier connection.
class TLockingThread : public TServerThread {
 public:
  using TServerThread::TServerThread;
  // Static because the factory hands a worker nothing but the server. MakeCaseTables sets it
  // before any worker exists.
  static inline std::string FolderPath;

 protected:
  void ProcessDataRequest(uint16_t Code) override {
    if (Code != HoldCode && Code != TryCode && Code != CommitCode) {
      TServerThread::ProcessDataRequest(Code);
      return;
    }
    TDataSession& S = ServerSession()->Session();
    // One retry and the shortest wait make a lock conflict come back quickly as an error, so the
    // tests do not sit through the usual waiting.
    S.SetLockRetryCount(1);
    S.SetLockWaitTime(1);
    auto* Folder = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases", FolderPath));
    if (!Folder) throw std::runtime_error("no database folder");
    if (Code == CommitCode) {
      Folder->Commit(true, true);
      BeginReply(0);
      FinishReply();
      return;
    }
    const std::string Table = Request().ReadText();
    const bool TableLock = Request().ReadBool();
    // A transaction on its own table only, so the two holders do not wait for each other.
    const std::vector<std::string> Tables = {Table};
    // Only a hold opens a transaction, and not a second one if the session already has one. A try
    // works outside any transaction of its own.
    if (Code == HoldCode && !Folder->InTransaction()) Folder->StartTransaction(&Tables);
    TDataCursor* C = TDataCursor::Create(Folder);
    C->SetTableName(Table);
    C->Open();
    uint16_t Error = 0;
    try {
      if (TableLock)
        C->LockTable();
      else
        C->LockCurrentRecord(1);
    } catch (const EPELDANEngineError& E) {
      // A hold that cannot get its lock fails the request, because the test's setup would be
      // wrong. For a try the refusal is the answer, so the code is kept and sent back as data.
      if (Code == HoldCode) throw;
      Error = E.ErrorCode;
    }
    // Makes four rows out of three within the open transaction. If the session is removed without
    // a commit the count has to be three again, which shows that the rollback took place.
    if (Code == HoldCode && TableLock) {
      // A row only the transaction's commit would keep.
      std::vector<uint8_t> Row(C->GetRecordSize());
      C->ClearRecordBuffer(Row.data());
      const int32_t Value = 99;
      C->SetField(1, Row.data(), false, false, &Value);
      C->AppendRecord(Row.data());
    }
    // The result code is 0 even when a try was refused; the lock error travels in the body, so the
    // client has to read it from there.
    BeginReply(0);
    // Only a try closes its cursor at the end. The cursor of a hold stays open beyond the request,
    // along with its lock.
    if (Code == TryCode) {
      Reply().AppendU16(Error);
      Reply().AppendU32(C->GetTableRecordCount());
      TDataCursor::Destroy(C);
    }
    FinishReply();
  }
};

// Global because the callback is a plain function. SetUp sets it back to zero, so each test counts
// from its own start.
int Logouts = 0;
void CountLogout(void*, void*&) {
  ++Logouts;
}

class AdminControl : public TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    Settings.DefaultAdminPassword = AdminPassword;
    Settings.Description = "Kanda branch cases";
    Logouts = 0;
    Engine().SetOnServerLogout(nullptr, &CountLogout);
  }
  void TearDown() override {
    TServerFixture::TearDown();
    // Cleared after the base class has shut down, so the callback stays in place while the
    // server's sessions are being ended.
    Engine().SetOnServerLogout(nullptr, nullptr);
  }
  // The server with its admin listener; the data listener only when asked.
  void StartAdmin(bool StartMain = true) {
    Server = std::make_unique<TDataServer>(Engine(), Settings, Options);
    // The limit of 100 is what ActiveConnections calculates with, so the two numbers have to
    // change together.
    Server->Configuration().AddUser("alice", "secret", "", false, 100);
    if (StartMain) Server->StartMainServer();
    Server->StartAdminServer();
    ASSERT_NE(Server->AdminPort(), 0);
    Admin = std::make_unique<TTestClient>(Engine(), Settings.EncryptionPassword);
    ASSERT_TRUE(Admin->Connect(Server->AdminPort()));
    ASSERT_EQ(Admin->ConnectParams(true), 0);
    ASSERT_EQ(Admin->Login("Admin", AdminPassword), 0);
  }
  // Tables T1 and T2 of three rows each, and workers that lock them for the clients.
  void MakeCaseTables() {
    // Sessions open full database folders, as in an activated engine.
    InstallDataDirectories();
    // This session and folder are local to the function, so both are closed before the server
    // opens the same tables.
    TDataSession Local(GetEngine());
    TDataDirectory Cases(&Local, Folder.Path().string(), "Cases");
    for (const char* Name : {"T1", "T2"}) {
      TDataTable* T = Cases.CreateTable(Name, false, testing_sharing::IntegerTable());
      for (int32_t V : {1, 2, 3}) testing_sharing::AppendInteger(*T, V);
      Cases.CloseTable(T, true, false, false, false);
      cursortest::KeyPrimaryIndex(Cases, Name);
    }
    TLockingThread::FolderPath = Folder.Path().string();
    // Takes effect only for a server built afterwards, so MakeCaseTables has to run before
    // StartAdmin.
    Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TLockingThread>(S); };
  }
  uint32_t AskU32(uint16_t Code) {
    EXPECT_EQ(Admin->Exchange(Code), 0) << Code;
    return Admin->Frame().ReadU32();
  }
  bool AskBool(uint16_t Code, uint32_t Arg) {
    EXPECT_EQ(Admin->Exchange(Code, {U32(Arg)}), 0) << Code;
    return Admin->Frame().ReadBool();
  }
  // The server answers -1 while the data listener is stopped, and zero or more once it runs.
  int64_t Uptime() {
    EXPECT_EQ(Admin->Exchange(REQUEST_GETUPTIME), 0);
    return Admin->Frame().ReadI64();
  }
  // The connections a user holds, found by taking the rest of its limit of 100.
  int ActiveConnections(const std::string& User) {
    // With alice holding 2 connections, 98 further ones can be taken, and 100 - 98 gives 2. With
    // none held the loop ends at its own bound of 100 and the result is 0. The user's limit is
    // used up for a moment, so a login at that instant could be refused.
    int Taken = 0;
    while (Taken < 100 && Server->Configuration().AcquireUserConnection(User)) ++Taken;
    // Each connection taken for the count is given back; otherwise later logins and reconnects of
    // this user would hit the limit.
    for (int I = 0; I < Taken; ++I) Server->Configuration().ReleaseUserConnection(User);
    return 100 - Taken;
  }
  // Sessions in the list, sessions with a connection, connections alice holds.
  void ExpectCounts(uint32_t Sessions, uint32_t Connected, int Alice) {
    // Asks once and does not wait, so it may only follow a step whose effect is complete when its
    // reply arrives. The Admin connection itself is not part of these counts: they can reach zero
    // while it is open.
    EXPECT_EQ(AskU32(REQUEST_GETSESSIONS), Sessions);
    EXPECT_EQ(AskU32(REQUEST_GETCONNECTEDSESSIONS), Connected);
    EXPECT_EQ(ActiveConnections("alice"), Alice);
  }

  std::unique_ptr<TTestClient> Admin;
};

TEST_F(AdminControl, SettingsRoundTripWithTheTimeoutFloor) {
  StartAdmin();
  struct TCase {
    uint16_t Given, Stored;
  };
  // Values below 60 are raised to 60 and larger ones kept: 0, 10 and 59 come back as 60, while 60
  // and 900 are unchanged. 900 must stay last, because the checks after the loop expect it to be
  // the stored value.
  for (const TCase& Case : std::vector<TCase>{{10, 60}, {0, 60}, {59, 60}, {60, 60}, {900, 900}}) {
    SCOPED_TRACE(Case.Given);
    TSettingsBlock S;
    // True only in the last round, so both values of the flag make the trip.
    S.LoginsDenied = Case.Given == 900;
    S.ConnectionTimeout = Case.Given;
    S.TempFolder = Folder.Path().string();
    S.Allowed = {"127.0.0.*", "10.1.*"};
    S.Blocked = {"10.1.2.3"};
    ASSERT_EQ(Admin->Exchange(REQUEST_MODIFYCONFIG, Params(S)), 0);
    EXPECT_EQ(Admin->Frame().BytesLeft(), 0u);
    ASSERT_EQ(Admin->Exchange(REQUEST_GETCONFIG), 0);
    const TSettingsBlock Got = ReadBlock(Admin->Frame());
    EXPECT_EQ(Got.ConnectionTimeout, Case.Stored);
    EXPECT_EQ(Got.LoginsDenied, S.LoginsDenied);
    EXPECT_EQ(Got.MaxConnections, 20);
    EXPECT_EQ(Got.SweepPeriod, 30);
    EXPECT_EQ(Got.Expiry, 600);
    EXPECT_EQ(Got.MaxDead, 8);
    EXPECT_EQ(Got.TempFolder, S.TempFolder);
    EXPECT_EQ(Got.Allowed, S.Allowed);
    EXPECT_EQ(Got.Blocked, S.Blocked);
  }
  // A block cut short, or a list count past the frame, changes nothing.
  auto Short = Params(TSettingsBlock{});
  // Keeps four of the nine parameters, so the block ends after the sweep period.
  Short.resize(4);
  EXPECT_NE(Admin->Exchange(REQUEST_MODIFYCONFIG, Short), 0);
  auto Huge = Params(TSettingsBlock{});
  // Claims over two billion allowed addresses while only the blocked count follows, so the server
  // has to refuse the count and not try to read that many.
  Huge[7] = U32(0x7FFFFFFF);
  EXPECT_EQ(Admin->Exchange(REQUEST_MODIFYCONFIG, Huge), PELDAN_REMOTEINVREQUEST);
  ASSERT_EQ(Admin->Exchange(REQUEST_GETCONFIG), 0);
  // Both bad blocks carry a timeout of 300, the default of TSettingsBlock. Finding 900 shows that
  // not even the fields before the damage were stored.
  EXPECT_EQ(ReadBlock(Admin->Frame()).ConnectionTimeout, 900);
}

TEST_F(AdminControl, ChangedSweepPeriodRestartsTheSweep) {
  // Must be set before StartAdmin creates the server.
  Options.StartTimers = true;
  StartAdmin();
  // The setting is in seconds and the interval in milliseconds, so 30 becomes 30'000.
  EXPECT_EQ(Server->DeadSessionSweepInterval(), 30'000u);
  TSettingsBlock S;
  // The request replaces the address lists as a whole. A pattern that admits everyone lets the
  // client further down still log in.
  S.Allowed = {"*"};
  S.SweepPeriod = 5;
  ASSERT_EQ(Admin->Exchange(REQUEST_MODIFYCONFIG, Params(S)), 0);
  EXPECT_EQ(Server->DeadSessionSweepInterval(), 5'000u);
  // A period of zero switches the sweep off. The dead session made below can then be observed
  // without being swept away first.
  S.SweepPeriod = 0;
  ASSERT_EQ(Admin->Exchange(REQUEST_MODIFYCONFIG, Params(S)), 0);
  EXPECT_EQ(Server->DeadSessionSweepInterval(), 0u);

  // With no dead session allowed, a period of one second sweeps a dead session soon after.
  auto C = LoggedInClient();
  // Drops the socket without a logout, so the session remains with no connection. The server
  // notices the close in its own time, hence the wait.
  C->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));
  EXPECT_EQ(Server->GetSessionCount(), 1);
  S.SweepPeriod = 1;
  S.MaxDead = 0;
  ASSERT_EQ(Admin->Exchange(REQUEST_MODIFYCONFIG, Params(S)), 0);
  EXPECT_TRUE(WaitFor([&] { return Server->GetSessionCount() == 0; }, 5000));
  // Exactly one entry: the sweep runs again each second but must not report the same session
  // twice.
  EXPECT_EQ(Log.Find("Dead session removed", 8).size(), 1u);
}

TEST_F(AdminControl, IdentityPortsAddressesMemoryAndClocks) {
  StartAdmin();
  for (uint16_t Code : {REQUEST_GETSERVERNAME, REQUEST_GETSERVERDESC}) {
    ASSERT_EQ(Admin->Exchange(Code), 0);
    EXPECT_EQ(Admin->Frame().ReadText(), "Kanda branch cases") << Code;
  }
  // On the admin port the name request gave the description; the same request on the data port
  // gives the server's name.
  auto Data = LoggedInClient();
  ASSERT_EQ(Data->Exchange(REQUEST_GETSERVERNAME), 0);
  EXPECT_EQ(Data->Frame().ReadText(), "TestServer");
  EXPECT_EQ(AskU32(REQUEST_GETMAINPORT), Server->MainPort());
  EXPECT_EQ(AskU32(REQUEST_GETADMINPORT), Server->AdminPort());
  for (uint16_t Code : {REQUEST_GETMAINADDRESS, REQUEST_GETADMINADDRESS}) {
    ASSERT_EQ(Admin->Exchange(Code), 0);
    EXPECT_EQ(Admin->Frame().ReadText(), "127.0.0.1");
  }
  ASSERT_EQ(Admin->Exchange(REQUEST_GETMEMORYUSAGE), 0);
  EXPECT_EQ(Admin->Frame().ReadDouble(), 0.0);
  // Times are counted in days and a day has 1440 minutes. The tolerance covers the time between
  // the server's reading of the clock and the one made here.
  const double OneMinute = 1.0 / 1440;
  ASSERT_EQ(Admin->Exchange(REQUEST_GETDATETIME), 0);
  EXPECT_NEAR(Admin->Frame().ReadDouble(), EngineNow(), OneMinute);
  ASSERT_EQ(Admin->Exchange(REQUEST_GETUTCDATETIME), 0);
  EXPECT_NEAR(Admin->Frame().ReadDouble(), Server->GetUtcDateTime(), OneMinute);
}

TEST_F(AdminControl, StopDropsDataConnectionsOnlyAndStartLetsTheirClientsBack) {
  MakeCaseTables();
  // Only the admin listener runs at first, so the data port is opened by the request under test.
  StartAdmin(false);
  EXPECT_EQ(Uptime(), -1);
  ASSERT_EQ(Admin->Exchange(REQUEST_STARTSERVER), 0);
  ASSERT_NE(Server->MainPort(), 0);
  EXPECT_GE(Uptime(), 0);
  auto A = LoggedInClient();
  auto B = LoggedInClient("other-host");
  const uint32_t AHandle = A->Handle, BHandle = B->Handle;
  // The 0 asks for a lock on a single record, not on the table. It is held in a transaction that
  // stays open across the stop.
  ASSERT_EQ(A->Exchange(HoldCode, {Text("T1"), U8(0)}), 0);
  ExpectCounts(2, 2, 2);

  ASSERT_EQ(Admin->Exchange(REQUEST_STOPSERVER), 0);
  EXPECT_TRUE(A->Peer().SeesClose());
  EXPECT_TRUE(B->Peer().SeesClose());
  EXPECT_EQ(Uptime(), -1);
  // Both stay as dead sessions, holding no user connection.
  ASSERT_TRUE(WaitFor([&] { return ActiveConnections("alice") == 0; }));
  ExpectCounts(2, 0, 0);

  ASSERT_EQ(Admin->Exchange(REQUEST_STARTSERVER), 0);
  EXPECT_GE(Uptime(), 0);
  // A stop closes the sockets for good, so new clients take over the old sessions by handle. The
  // port is asked for again because a restarted listener need not get the same one.
  TTestClient A2(Engine(), Settings.EncryptionPassword), B2(Engine(), Settings.EncryptionPassword);
  ASSERT_TRUE(A2.Connect(Server->MainPort()));
  ASSERT_TRUE(B2.Connect(Server->MainPort()));
  EXPECT_EQ(A2.Reconnect(AHandle), 0);
  // Gives the host name this session was logged in with.
  EXPECT_EQ(B2.Reconnect(BHandle, false, "other-host"), 0);
  EXPECT_EQ(A2.SessionParams(), 0);
  // A's transaction and lock lived through the stop: its client goes on and commits.
  EXPECT_EQ(B2.Exchange(TryCode, {Text("T1"), U8(0)}), 0);
  // The lock that refuses B2 belongs to A's session, which had no connection at all for a while.
  EXPECT_EQ(B2.Frame().ReadU16(), PELDAN_RECLOCKFAILED);
  EXPECT_EQ(A2.Exchange(CommitCode), 0);
  ExpectCounts(2, 2, 2);
}

TEST_F(AdminControl, SessionInfoIsOneBasedAndAnswersFoundOnlyInside) {
  StartAdmin();
  auto A = LoggedInClient();
  // Connects but never logs in. It counts as a session all the same and is listed with an empty
  // user name.
  auto Anonymous = NewClient();
  ASSERT_EQ(Anonymous->ConnectParams(true, 43000, "anon"), 0);
  ASSERT_EQ(AskU32(REQUEST_GETSESSIONS), 2u);
  struct TCase {
    uint32_t Number;
    bool Found;
    uint32_t Handle;
    const char* User;
    bool Encrypted;
  };
  // Sessions are numbered from 1 in the order they connected. 0, one past the end and the largest
  // 32-bit number all have to be answered as not found, without wrapping around into the list.
  for (const TCase& Case : std::vector<TCase>{{0, false, 0, "", false},
                                              {1, true, A->Handle, "alice", false},
                                              {2, true, Anonymous->Handle, "", true},
                                              {3, false, 0, "", false},
                                              {0xFFFFFFFF, false, 0, "", false}}) {
    SCOPED_TRACE(Case.Number);
    ASSERT_EQ(Admin->Exchange(REQUEST_GETSESSIONINFO, {U32(Case.Number)}), 0);
    TFrameBuffer& F = Admin->Frame();
    ASSERT_EQ(F.ReadBool(), Case.Found);
    if (!Case.Found) {
      // The not-found reply is the flag alone, with no empty fields after it.
      EXPECT_EQ(F.BytesLeft(), 0u);
      continue;
    }
    EXPECT_EQ(F.ReadU32(), Case.Handle);
    // Each declarator is completed before the next begins, so the reads run in order and the
    // creation time is the first value taken.
    const double Created = F.ReadDouble(), LastActivity = F.ReadDouble();
    EXPECT_NEAR(Created, EngineNow(), 1.0 / 1440);
    EXPECT_GE(LastActivity, Created);
    EXPECT_EQ(F.ReadText(), Case.User);
    EXPECT_EQ(F.ReadText(), "127.0.0.1");
    EXPECT_EQ(F.ReadBool(), Case.Encrypted);
    EXPECT_EQ(F.ReadText(), "127.0.0.1");
    EXPECT_EQ(F.BytesLeft(), 0u);
  }
}

TEST_F(AdminControl, DisconnectLeavesADeadSessionAndCountsOnce) {
  StartAdmin();
  auto A = LoggedInClient();
  auto B = LoggedInClient("other-host");
  auto Anonymous = NewClient();
  ASSERT_EQ(Anonymous->ConnectParams(), 0);
  // Three sessions with three connections, but only two count for alice, because the third client
  // never logged in.
  ExpectCounts(3, 3, 2);

  EXPECT_TRUE(AskBool(REQUEST_DISCONNECTSESSION, A->Handle));
  EXPECT_TRUE(A->Peer().SeesClose());
  ExpectCounts(3, 2, 1);
  // Already dead: nothing changes, and the answer is still done.
  EXPECT_TRUE(AskBool(REQUEST_DISCONNECTSESSION, A->Handle));
  ExpectCounts(3, 2, 1);
  // A disconnect ends the connection and leaves the session in place, so the logout callback has
  // not run even after two requests.
  EXPECT_EQ(Logouts, 0);

  // A session without a user goes with its connection.
  EXPECT_TRUE(AskBool(REQUEST_DISCONNECTSESSION, Anonymous->Handle));
  EXPECT_TRUE(Anonymous->Peer().SeesClose());
  ExpectCounts(2, 1, 1);
  // The anonymous session is gone altogether, so its handle is unknown now, whereas A's dead
  // session still answered true.
  EXPECT_FALSE(AskBool(REQUEST_DISCONNECTSESSION, Anonymous->Handle));
  EXPECT_FALSE(AskBool(REQUEST_DISCONNECTSESSION, 0));

  // The dead session's client comes back to it.
  TTestClient A2(Engine(), Settings.EncryptionPassword);
  ASSERT_TRUE(A2.Connect(Server->MainPort()));
  ASSERT_EQ(A2.Reconnect(A->Handle), 0);
  EXPECT_EQ(A2.SessionParams(), 0);
  // Taking the session back restores its connection and alice's count without adding a session.
  ExpectCounts(2, 2, 2);
}

TEST_F(AdminControl, RemoveLogsOutAttachedAndDeadSessions) {
  StartAdmin();
  auto A = LoggedInClient();
  auto B = LoggedInClient("other-host");
  ExpectCounts(2, 2, 2);

  // Attached: the connection goes first, then the session as at a logout.
  EXPECT_TRUE(AskBool(REQUEST_REMOVESESSION, B->Handle));
  EXPECT_TRUE(B->Peer().SeesClose());
  ExpectCounts(1, 1, 1);
  EXPECT_EQ(Logouts, 1);
  TTestClient B2(Engine(), Settings.EncryptionPassword);
  ASSERT_TRUE(B2.Connect(Server->MainPort()));
  // Removal ends the session itself, so unlike after a disconnect there is nothing left to come
  // back to.
  EXPECT_NE(B2.Reconnect(B->Handle, false, "other-host"), 0);

  // Dead.
  EXPECT_TRUE(AskBool(REQUEST_DISCONNECTSESSION, A->Handle));
  ExpectCounts(1, 0, 0);
  EXPECT_TRUE(AskBool(REQUEST_REMOVESESSION, A->Handle));
  ExpectCounts(0, 0, 0);
  // A removed session gets its logout callback even when its connection was already gone.
  EXPECT_EQ(Logouts, 2);

  EXPECT_FALSE(AskBool(REQUEST_REMOVESESSION, A->Handle));
  EXPECT_FALSE(AskBool(REQUEST_REMOVESESSION, 12345));
  // The admin's own connection is untouched throughout.
  EXPECT_EQ(Server->GetAdminSessionCount(), 1);
}

TEST_F(AdminControl, DisconnectKeepsTheLocksOfTheSessionAndRemoveReleasesThem) {
  MakeCaseTables();
  StartAdmin();
  auto A = LoggedInClient("host-a");
  auto B = LoggedInClient("host-b");
  auto C = LoggedInClient("host-c");
  ASSERT_EQ(A->Exchange(HoldCode, {Text("T1"), U8(0)}), 0);
  ASSERT_EQ(B->Exchange(HoldCode, {Text("T2"), U8(1)}), 0);
  uint32_t Rows = 0;
  // Returns the lock error and leaves the row count from the same reply in Rows, so a check of
  // Rows always refers to the latest try.
  const auto Try = [&](const char* Table, bool TableLock) {
    EXPECT_EQ(C->Exchange(TryCode, {Text(Table), U8(TableLock)}), 0);
    const uint16_t Error = C->Frame().ReadU16();
    Rows = C->Frame().ReadU32();
    return Error;
  };
  EXPECT_EQ(Try("T1", false), PELDAN_RECLOCKFAILED);
  // Only a refusal is required here; the exact code for a table lock conflict is left open.
  EXPECT_NE(Try("T2", true), 0);
  ExpectCounts(3, 3, 3);

  // A's session is dead but keeps its transaction and lock.
  EXPECT_TRUE(AskBool(REQUEST_DISCONNECTSESSION, A->Handle));
  EXPECT_TRUE(A->Peer().SeesClose());
  EXPECT_EQ(Try("T1", false), PELDAN_RECLOCKFAILED);
  ExpectCounts(3, 2, 2);
  EXPECT_TRUE(AskBool(REQUEST_DISCONNECTSESSION, A->Handle));
  ExpectCounts(3, 2, 2);
  TTestClient A2(Engine(), Settings.EncryptionPassword);
  ASSERT_TRUE(A2.Connect(Server->MainPort()));
  ASSERT_EQ(A2.Reconnect(A->Handle, false, "host-a"), 0);
  // Succeeds only if the transaction begun before the disconnect is still open in the session.
  EXPECT_EQ(A2.Exchange(CommitCode), 0);
  ExpectCounts(3, 3, 3);

  // B's removal rolls back its row and frees its table lock at once.
  EXPECT_TRUE(AskBool(REQUEST_REMOVESESSION, B->Handle));
  EXPECT_EQ(Try("T2", true), 0);
  // The row appended under B's table lock is gone and the three original rows remain.
  EXPECT_EQ(Rows, 3u);
  ExpectCounts(2, 2, 2);
  // Counts B's removal alone; the two disconnects of A were not logouts.
  EXPECT_EQ(Logouts, 1);
}

}  // namespace
}  // namespace peldan
