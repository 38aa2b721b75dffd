// The pldsrvr program: its settings file, its log store, and real server processes on
// 127.0.0.1 started, stopped, killed and refused. Run as `pldsrvr_tests --serve FILE`, this
// program is also a server host with the test hooks (a completing scheduled event and the
// procedure "Echo"), for multi-process tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/pldsrvr/HostSettings.h"
#include "engine/server/pldsrvr/LogStore.h"
#include "engine/server/pldsrvr/ServerHost.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/EchoProcedure.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using testing_files::TTempFolder;
using testing_server::TTestClient;

// BaseSettings writes this password into the settings file, the clients log in with it, and the
// refused-start cases search stderr for it. One constant keeps the three in step.
constexpr const char* AdminPassword = "Tessera-9";

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// A newline at the very end adds no empty last element, and an empty text gives no lines. The
// stderr checks rely on this: two entries, each ended by a newline, count as 2.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) Out.push_back(L);
  return Out;
}

// The message is stored with its length in byte 0 and its characters from byte 1, so "first"
// becomes 5 followed by five letters. The length goes through a cast to one byte, so callers must
// pass a message that fits both that byte and the record's Message field.
TLogRecordBytes Entry(uint8_t Category, const std::string& Message, uint8_t Type = LogInformation) {
  TLogRecord R;
  R.EventType = Type;
  R.Category = Category;
  R.Message[0] = static_cast<uint8_t>(Message.size());
  std::memcpy(R.Message + 1, Message.data(), Message.size());
  TLogRecordBytes B;
  std::memcpy(B.data(), &R, sizeof(R));
  return B;
}

// Reads through the static hooks, which take the store's address as their context argument,
// instead of calling Count and Read directly. Record numbers start at 1, so the loop runs from 1
// up to and including Count. Nothing is added here, and the tests also call this while a server is
// still writing the file.
std::vector<TLogRecord> ReadLog(const std::string& Path) {
  TLogStore Store(Path, nullptr);
  std::vector<TLogRecord> Out;
  uint32_t Count = 0;
  TLogStore::CountHook(&Store, Count);
  for (uint32_t N = 1; N <= Count; ++N) {
    TLogRecordBytes B;
    TLogStore::RecordHook(&Store, N, B);
    Out.push_back(LogRecordFromBytes(B));
  }
  return Out;
}

// ---- settings file

TEST(HostSettingsTest, ReadsKeysCommentsAndDefaults) {
  TTempFolder Folder;
  const std::string Path = Folder / "server.conf";
  // One text packs in the forms the reader has to tolerate: a UTF-8 byte order mark before the
  // first comment, an empty line, spaces around the key and the value, a CR LF line end, a
  // capitalised True and a value in multi-byte UTF-8.
  WriteFile(
      Path,
      "\xEF\xBB\xBF# a comment\n\n  Name = TESTSRV \r\nMainPort=0\nEncryptedOnly=True\n"
      "MaxFrameSize=1048576\nPortFile=ports\nDescription=\xE5\xBC\x81\xE8\xAD\xB7\xE5\xA3\xAB\n",
      0600);
  THostSettings S;
  // The return value is the error text, so an empty string means the file was accepted.
  ASSERT_EQ(ReadHostSettings(Path, S), "");
  EXPECT_EQ(S.Server.Name, "TESTSRV");
  EXPECT_EQ(S.Server.MainPort, 0);
  EXPECT_TRUE(S.Server.EncryptedOnly);
  EXPECT_EQ(S.Server.MaxFrameSize, 1048576u);
  EXPECT_EQ(S.PortFile, "ports");
  // Folder comes from the path of the settings file, while PortFile above keeps the relative name
  // just as it was written.
  EXPECT_EQ(S.Folder, Folder.Path().string());
  // Untouched keys keep their documented defaults.
  EXPECT_EQ(S.Server.AdminPort, 12006);
  EXPECT_EQ(S.Server.MainThreadCacheSize, 10);
  EXPECT_EQ(S.Server.AdminThreadCacheSize, 1);
  EXPECT_EQ(S.Server.ConfigFileName, "pldsrvr.scf");
  EXPECT_EQ(S.Server.DefaultAdminUser, "Admin");
  EXPECT_EQ(S.Server.BackupFolder, "backup");
  EXPECT_EQ(S.Server.TransferFolder, "transfer");
  EXPECT_EQ(S.LogFile, "pldsrvr.log");
  EXPECT_EQ(S.Server.MaxFrameMemory, 1073741824u);
  EXPECT_EQ(S.Server.MaxPreparedMemory, 1073741824u);
  EXPECT_EQ(S.Server.MaxLoginConnections, 32);
  EXPECT_EQ(S.Server.LoginTimeout, 30);
  // The file above overrides these keys, so their defaults can only be seen in a fresh settings
  // object.
  const THostSettings D = DefaultHostSettings();
  EXPECT_EQ(D.Server.Name, "PLDSRVR");
  EXPECT_EQ(D.Server.Description, "PELDAN Database Server");
  EXPECT_EQ(D.Server.MainPort, 12005);
  EXPECT_TRUE(D.PortFile.empty());
}

TEST(HostSettingsTest, RefusesBadFilesNamingTheKeyNeverTheSecret) {
  // Mode is the permission the file is written with, which decides the rows holding a password.
  // Named is a fragment that the returned error must contain.
  struct TCase {
    std::string Text;
    mode_t Mode;
    std::string Named;
  };
  // Some rows are refused for how two values relate. A login frame of 200000 exceeds the 100000
  // set beside it, and a MaxFrameMemory of 1048576 is measured against the default MaxFrameSize,
  // which the row leaves alone. The last three rows hold a valid key in a file that is readable by
  // group and others (0644), by the group only (0640) or by others only (0604).
  const std::vector<TCase> Cases = {
      {"Colour=blue\n", 0600, "unknown key Colour"},
      {"MainPort=70000\n", 0600, "MainPort"},
      {"MainPort=-1\n", 0600, "MainPort"},
      {"AdminPort=12x\n", 0600, "AdminPort"},
      {"MainThreadCacheSize=\n", 0600, "MainThreadCacheSize"},
      {"EncryptedOnly=maybe\n", 0600, "EncryptedOnly"},
      {"MaxFrameSize=100000\nMaxLoginFrameSize=200000\n", 0600, "MaxLoginFrameSize"},
      {"MaxFrameMemory=1048576\n", 0600, "MaxFrameMemory is smaller than MaxFrameSize"},
      {"MaxPreparedMemory=65536\n", 0600, "MaxPreparedMemory"},
      {"MaxLoginConnections=0\n", 0600, "MaxLoginConnections"},
      {"LoginTimeout=0\n", 0600, "LoginTimeout"},
      {"Name=A\nName=B\n", 0600, "Name"},
      {"LogFile=\n", 0600, "LogFile"},
      {"just words\n", 0600, "line 1"},
      {"Description=\xC3\x28\n", 0600, "UTF-8"},
      {"ConfigPassword=hidden-value-1\n", 0644, "ConfigPassword"},
      {"EncryptionPassword=hidden-value-1\n", 0640, "EncryptionPassword"},
      {"DefaultAdminPassword=hidden-value-1\n", 0604, "DefaultAdminPassword"},
  };
  TTempFolder Folder;
  for (const TCase& C : Cases) {
    const std::string Path = Folder / "server.conf";
    WriteFile(Path, C.Text, C.Mode);
    // A new object for each row keeps a value read from one file from influencing the next.
    THostSettings S;
    const std::string Error = ReadHostSettings(Path, S);
    EXPECT_TRUE(Contains(Error, C.Named)) << C.Text << " -> " << Error;
    EXPECT_FALSE(Contains(Error, "hidden-value")) << Error;
  }
  THostSettings S;
  EXPECT_TRUE(Contains(ReadHostSettings(Folder / "missing.conf", S), "missing.conf"));
  // Owner-only secrets are fine.
  WriteFile(Folder / "ok.conf", "ConfigPassword=hidden-value-1\n", 0600);
  EXPECT_EQ(ReadHostSettings(Folder / "ok.conf", S), "");
  EXPECT_EQ(S.Server.ConfigPassword, "hidden-value-1");
}

// ---- log store

TEST(LogStoreTest, NumbersCountFromTheFileOfEveryRun) {
  TTempFolder Folder;
  const std::string Path = Folder / "server.log";
  {
    // The inner scope ends the first run before the second store opens the same path, as if the
    // program had been stopped and started again.
    TLogStore Run(Path, nullptr);
    Run.Add(Entry(1, "first"));
    EXPECT_FALSE(std::filesystem::exists(Path)) << "nothing is written before start-up is done";
    ASSERT_EQ(Run.Commit(), "");
    Run.Add(Entry(2, "second"));
    EXPECT_EQ(Run.Count(), 2u);
  }
  // The file already holds two records, so the uncommitted entry is number 3. Commit then has to
  // append it without disturbing the first two.
  TLogStore Run(Path, nullptr);
  Run.Add(Entry(3, "third"));
  EXPECT_EQ(Run.Count(), 3u) << "waiting entries count after the file's";
  ASSERT_EQ(Run.Commit(), "");
  // The file is nothing but fixed-size records, with no header, so its length is an exact multiple
  // of the record size.
  EXPECT_EQ(std::filesystem::file_size(Path), 3 * sizeof(TLogRecordBytes));
  TLogRecordBytes B;
  const std::vector<std::string> Expected = {"first", "second", "third"};
  for (uint32_t N = 1; N <= 3; ++N) {
    ASSERT_TRUE(Run.Read(N, B));
    EXPECT_EQ(LogRecordText(LogRecordFromBytes(B).Message), Expected[N - 1]);
  }
  // Zero lies before the first record, 4 is one past the last, and the largest 32-bit number is
  // where size arithmetic could wrap. B still holds "third" when the first of these is tried, so
  // comparing it with an all-zero record shows that a refused read clears the buffer.
  for (uint32_t Bad : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(Run.Read(Bad, B)) << Bad;
    EXPECT_EQ(B, TLogRecordBytes{}) << Bad;
  }
}

TEST(LogStoreTest, CutRecordIsCompletedAndAbandonKeepsOnlyWhatItIsAsked) {
  TTempFolder Folder;
  const std::string Path = Folder / "server.log";
  // The file starts as one whole record plus the first 100 bytes of a second, as a write cut short
  // would leave it.
  WriteFile(Path, std::string(sizeof(TLogRecordBytes) + 100, 'x'), 0644);
  {
    TLogStore Run(Path, nullptr);
    Run.Add(Entry(14, "kept", LogError));
    Run.Add(Entry(1, "dropped"));
    // No Commit has happened, so both entries are still waiting. The predicate picks by category:
    // 14 is written and 1 is discarded.
    Run.Abandon([](const TLogRecordBytes& R) { return LogRecordFromBytes(R).Category == 14; });
  }
  const std::vector<TLogRecord> Log = ReadLog(Path);
  // The three are the whole record, the cut one filled up to full size, and "kept". Without the
  // filling, "kept" would begin 100 bytes into a record and every later number would be read from
  // the wrong offset.
  ASSERT_EQ(Log.size(), 3u);
  EXPECT_EQ(std::filesystem::file_size(Path), 3 * sizeof(TLogRecordBytes));
  EXPECT_EQ(ReadFile(Path).substr(0, 10), std::string(10, 'x')) << "never truncated";
  EXPECT_EQ(LogRecordText(Log[2].Message), "kept");
}

TEST(LogStoreTest, LineShowsTimeTypeCategoryMessageUserAndAddress) {
  // The line break in the message must come out as a space, because an entry has to stay on one
  // line; another test compares the number of stderr lines with the number of log entries.
  TLogRecord R = LogRecordFromBytes(Entry(3, "Connection\naccepted", LogWarning));
  // The whole part counts days from 30 December 1899 and the fraction is the part of the day, so
  // .5 is noon.
  R.LogTime = 46000.5;  // 2025-12-09 12:00:00
  R.UserName[0] = 5;
  std::memcpy(R.UserName + 1, "alice", 5);
  R.ClientAddress[0] = 9;
  std::memcpy(R.ClientAddress + 1, "127.0.0.1", 9);
  TLogRecordBytes B;
  std::memcpy(B.data(), &R, sizeof(R));
  EXPECT_EQ(TLogStore::Line(B),
            "2025-12-09 12:00:00 warning [3] Connection accepted user=alice address=127.0.0.1");
}

// ---- real server processes

class PldsrvrProcessTest : public ::testing::Test {
 protected:
  // Runs before each test, so the client side is installed before a session or test client is
  // created. Dir starts at the fixture's own folder.
  void SetUp() override {
    InstallClientServer();
    Dir = Folder.Path();
  }

  // Built from Dir at the time of the call, so changing Dir moves the settings file, the port file
  // and the log together.
  std::string Path(const std::string& Name) const { return (Dir / Name).string(); }
  std::string SettingsFile() const { return Path("server.conf"); }

  // Loopback, free ports, cheap hashes, a port file and an owner-only administrator password.
  std::string BaseSettings() const {
    // Other tests edit this text. They replace the ten characters "MainPort=0", and they cut
    // everything from "DefaultAdminPassword=" onwards, so that key must stay last and the port
    // must stay written this way.
    return "MainAddress=127.0.0.1\nMainPort=0\nAdminAddress=127.0.0.1\nAdminPort=0\n"
           "PasswordHashIterations=2\nPortFile=ports\nLogFile=server.log\n"
           "DefaultAdminPassword=" +
           std::string(AdminPassword) + "\n";
  }

  // Returns 0 once the ports are known and -1 when the process can't be started or its ports can't
  // be read. On success MainPort and AdminPort belong to this server, replacing those of an
  // earlier one.
  int StartServer(TProcess& P, const std::string& Settings, const std::string& StderrName = "err") {
    WriteFile(SettingsFile(), Settings, 0600);
    // A killed server can leave its port file behind. Without the removal, ReadPorts could pick up
    // the old numbers before the new server has written its own.
    std::filesystem::remove(Path("ports"));
    if (!P.Start({PLDSRVR_PROGRAM, "--config", SettingsFile()}, Path(StderrName))) return -1;
    if (!ReadPorts(Path("ports"), MainPort, AdminPort)) return -1;
    return 0;
  }

  std::vector<TLogRecord> Log() const { return ReadLog(Path("server.log")); }

  TTempFolder Folder;
  // Where the server's files go (a case's own folder in tables).
  std::filesystem::path Dir;
  // Zero until StartServer or a direct ReadPorts call fills them. The settings ask for port 0, so
  // the real numbers are known only from the port file.
  uint16_t MainPort = 0, AdminPort = 0;
};

TEST_F(PldsrvrProcessTest, SixForkedClientsAreServedAndLoggedInOrder) {
  {
    // The configuration is prepared before the server starts, with room for 16 connections, so
    // that six clients at once don't depend on the default limit. The hash count and the
    // administrator password are the ones BaseSettings gives the server.
    TConfigSecrets Secrets;
    Secrets.PasswordHashIterations = 2;
    Secrets.AdminPassword = AdminPassword;
    TConfiguration C(Secrets);
    C.SetFileName(Path("pldsrvr.scf"));
    C.SetPassword(Secrets.ConfigurationPassword);
    // There is no file at this point, and loading still succeeds; the settings changed below are
    // then the initial ones.
    ASSERT_TRUE(C.LoadFromFile());
    TConfigSettings S;
    std::vector<std::string> Allowed, Blocked;
    // All three parts are fetched and handed back together, so only MaxConnections differs and the
    // address lists stay as they were.
    C.GetSettings(S, Allowed, Blocked);
    S.MaxConnections = 16;
    C.ModifySettings(S, Allowed, Blocked);
    ASSERT_TRUE(C.SaveToFile());
  }
  TProcess Server;
  ASSERT_EQ(StartServer(Server, BaseSettings()), 0) << ReadFile(Path("err"));
  std::vector<pid_t> Children;
  for (int I = 0; I < 6; ++I) {
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    // The child builds its client after the fork, so no connection is shared between processes. It
    // leaves through _exit, which skips destructors and the rest of the test run; otherwise it
    // would clean up the parent's temporary folder.
    if (Child == 0) {
      TTestClient C(GetEngine(), "quartzbloom");
      // Becomes the exit status on failure. The chain stops at the first false part, and ++Step is
      // never zero, so it only counts: a failed Connect exits with 1, a failed ConnectParams with
      // 2, a failed Login with 3, and a missing close at the end with 8.
      int Step = 1;
      // Pings have no reply: the session parameters after one show it was taken.
      const bool Ok = C.Connect(MainPort) && ++Step &&
                      C.ConnectParams(false, 43000, "client" + std::to_string(I),
                                      0x1000u + static_cast<uint32_t>(I)) == 0 &&
                      ++Step && C.Login("Admin", AdminPassword) == 0 && ++Step &&
                      C.SessionParams() == 0 && ++Step && C.Send(REQUEST_PING) && ++Step &&
                      C.SessionParams() == 0 && ++Step && C.Logout() && ++Step &&
                      C.Peer().SeesClose();
      ::_exit(Ok ? 0 : Step);
    }
    Children.push_back(Child);
  }
  for (pid_t Child : Children) {
    int Status = -1;
    // Polling with WNOHANG gives each child 15 seconds, so one that hangs fails the test instead
    // of blocking it. A child that ended earlier stays collectable until its turn comes.
    ASSERT_TRUE(testing_server::WaitFor([&] { return ::waitpid(Child, &Status, WNOHANG) == Child; },
                                        15000));
    EXPECT_TRUE(WIFEXITED(Status)) << Status;
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "the step that failed";
  }
  // Each session's entries in order; a closing entry comes after its session is gone.
  std::map<uint32_t, std::vector<std::string>> BySession;
  int Closed = 0;
  ASSERT_TRUE(testing_server::WaitFor([&] {
    // The log is read again from its start on each try, so both results are reset; otherwise
    // entries seen in an earlier try would be counted twice.
    BySession.clear();
    Closed = 0;
    for (const TLogRecord& R : Log()) {
      // Entries with session 0 belong to no session and are left out of the lists. The closing
      // entries are among them, which is why the expected list below ends with "Logout".
      if (R.SessionID != 0) BySession[R.SessionID].push_back(LogRecordText(R.Message));
      Closed += LogRecordText(R.Message) == "Connection closed" ? 1 : 0;
    }
    return Closed == 6;
  }));
  ASSERT_EQ(BySession.size(), 6u);
  for (const auto& [Id, Messages] : BySession)
    EXPECT_EQ(Messages, (std::vector<std::string>{"Connection accepted", "Login", "Logout"})) << Id;

  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST_F(PldsrvrProcessTest, SigtermClosesConnectionsFreesSessionsAndExitsZero) {
  TProcess Server;
  ASSERT_EQ(StartServer(Server, BaseSettings()), 0) << ReadFile(Path("err"));
  std::vector<std::unique_ptr<TTestClient>> Clients;
  for (int I = 0; I < 4; ++I) {
    auto C = std::make_unique<TTestClient>(GetEngine(), "quartzbloom");
    ASSERT_TRUE(C->Connect(MainPort));
    ASSERT_EQ(C->ConnectParams(), 0);
    ASSERT_EQ(C->Login("Admin", AdminPassword), 0);
    Clients.push_back(std::move(C));
  }
  // Two sessions lose their connection without logging out: they stay, dead.
  Clients[2]->Peer().Close();
  Clients[3]->Peer().Close();
  // Waits until the server has noticed both lost connections. If the signal came earlier, it could
  // still be holding four live connections, and stopping with dead sessions would not be tested.
  ASSERT_TRUE(testing_server::WaitFor([&] {
    int Closed = 0;
    for (const TLogRecord& R : Log())
      Closed += LogRecordText(R.Message) == "Connection closed" ? 1 : 0;
    return Closed == 2;
  }));

  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0) << ReadFile(Path("err"));
  EXPECT_TRUE(Clients[0]->Peer().SeesClose());
  EXPECT_TRUE(Clients[1]->Peer().SeesClose());

  // The main listener's stop, the closings it causes, the admin listener's stop last.
  const std::vector<TLogRecord> All = Log();
  ASSERT_FALSE(All.empty());
  EXPECT_EQ(All.back().Category, 2);
  // Searches backwards from the last entry for the category 2 entry before it. With ten entries
  // and the main listener's stop at index 6, the loop goes from 9 down to 7, because entry 6 has
  // category 2, and the decrement below gives 6. Reaching 0 means there was no such entry, which
  // the assertion refuses.
  std::size_t MainStop = All.size() - 1;
  while (MainStop > 0 && All[MainStop - 1].Category != 2) --MainStop;
  ASSERT_GT(MainStop, 0u);
  --MainStop;
  EXPECT_EQ(All[MainStop].Category, 2);
  // The bound I + 1 < size leaves out the last entry, which is the admin listener's stop.
  for (std::size_t I = MainStop + 1; I + 1 < All.size(); ++I)
    EXPECT_EQ(LogRecordText(All[I].Message), "Connection closed");
  const std::string Stderr = ReadFile(Path("err"));
  EXPECT_EQ(Lines(Stderr).size(), All.size()) << "one stderr line per entry";
}

// A request with a reply that the server answers at once.
void Ping(TRemoteSession& R) {
  R.SendSessionParams();
}

// Turns an engine error into a number that can be compared, with 0 when the call throws nothing.
// An exception of another type passes through and fails the test.
uint16_t ErrorCodeOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& Error) {
    return Error.ErrorCode;
  }
  return 0;
}

TEST_F(PldsrvrProcessTest, SigkillThenRestartOnTheSameFilesServesAgain) {
  // The client sessions have an engine of their own in this process. It is declared before them,
  // so it is destroyed after them.
  TDataEngine ClientEngine;
  const auto NewSession = [&](uint16_t Port) {
    auto S = std::make_unique<TDataSession>(ClientEngine);
    S->SetSessionType(TSessionType::stRemote);
    S->RemotePort = Port;
    S->RemoteTimeout = 5;
    S->RemoteUser = "Admin";
    S->RemotePassword = AdminPassword;
    // A lost connection is reported, not retried behind the test's back.
    S->OnRemoteReconnect = [](bool& Continue, bool&) { Continue = false; };
    return S;
  };
  TProcess Server;
  ASSERT_EQ(StartServer(Server, BaseSettings()), 0) << ReadFile(Path("err"));
  std::vector<std::unique_ptr<TDataSession>> Sessions;
  for (int I = 0; I < 2; ++I) {
    Sessions.push_back(NewSession(MainPort));
    Sessions.back()->Connect();
    GetRemoteSession(*Sessions.back())->Login();
    Ping(*GetRemoteSession(*Sessions.back()));
  }

  Server.Signal(SIGKILL);
  // A process ended by a signal is reported as 128 plus the signal number, as shells do, so
  // SIGKILL gives 137.
  EXPECT_EQ(Server.Wait(), 128 + SIGKILL);
  for (auto& S : Sessions)
    EXPECT_EQ(ErrorCodeOf([&] { Ping(*GetRemoteSession(*S)); }), PELDAN_REMOTECOMMLOST);

  // The same files and the ports the killed server had.
  const uint16_t OldMain = MainPort;
  std::string Settings = BaseSettings();
  // Swaps the ten characters "MainPort=0" for the old number, so port 40123 would give
  // "MainPort=40123". AdminPort stays 0, and StartServer reads its new value.
  Settings.replace(Settings.find("MainPort=0"), 10, "MainPort=" + std::to_string(OldMain));
  ASSERT_EQ(StartServer(Server, Settings, "err2"), 0) << ReadFile(Path("err2"));
  EXPECT_EQ(MainPort, OldMain);
  // The new server never knew the old sessions (asked before any new session exists, so no
  // new session can carry an old handle).
  for (auto& S : Sessions)
    EXPECT_EQ(ErrorCodeOf([&] { GetRemoteSession(*S)->Reconnect(); }), PELDAN_REMOTECONNECT);
  auto Fresh = NewSession(MainPort);
  Fresh->Connect();
  GetRemoteSession(*Fresh)->Login();
  EXPECT_EQ(ErrorCodeOf([&] { Ping(*GetRemoteSession(*Fresh)); }), 0);

  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST_F(PldsrvrProcessTest, RefusedStartsExitTwoAndChangeNoFile) {
  // A configuration file saved once, to be damaged per case.
  const auto SaveConfiguration = [&](const std::string& Password) {
    // Path is evaluated when the lambda runs, not when the table is built, so the file lands in
    // the folder of the case being prepared.
    TConfigSecrets Secrets;
    Secrets.PasswordHashIterations = 2;
    Secrets.ConfigurationPassword = Password;
    TConfiguration C(Secrets);
    C.SetFileName(Path("pldsrvr.scf"));
    C.SetPassword(Password);
    EXPECT_TRUE(C.LoadFromFile());
    EXPECT_TRUE(C.AddUser("alice", "secret", "", false, 10));
    EXPECT_TRUE(C.SaveToFile());
  };
  // Occupies a port for the length of the test. The rows that expect a taken port put its number
  // in their settings, so it must go on listening until the loop has ended.
  TSocketListener Taken;
  ASSERT_TRUE(Taken.Listen("127.0.0.1", 0));

  // Prepare runs once Dir points at the case's folder. Named must appear in the single line on
  // stderr. ConfigEntry marks the rows where the configuration file itself can't be loaded, the
  // ones that leave a log entry.
  struct TCase {
    std::string Name;
    std::function<void()> Prepare;
    std::string Settings;
    mode_t Mode;
    std::string Named;
    bool ConfigEntry;
  };
  const std::string Base = BaseSettings();
  // Without the administrator password, ConfigPassword is the only secret in the readable file, so
  // the error has to name that key.
  const std::string NoSecret = Base.substr(0, Base.find("DefaultAdminPassword="));
  const std::vector<TCase> Cases = {
      {"corrupt scf",
       [&] {
         SaveConfiguration("quartzbloom");
         std::string B = ReadFile(Path("pldsrvr.scf"));
         // XOR with a non-zero value is certain to change a byte, so up to 16 bytes in the middle
         // differ while the length stays the same. The second bound keeps a very short file from
         // being overrun.
         for (std::size_t I = B.size() / 2; I < B.size() / 2 + 16 && I < B.size(); ++I)
           B[I] ^= 0x5A;
         WriteFile(Path("pldsrvr.scf"), B, 0600);
       },
       Base, 0600, "pldsrvr.scf", true},
      {"other password", [&] { SaveConfiguration("another-pass"); }, Base, 0600, "pldsrvr.scf",
       true},
      {"truncated scf",
       [&] {
         SaveConfiguration("quartzbloom");
         const std::string B = ReadFile(Path("pldsrvr.scf"));
         WriteFile(Path("pldsrvr.scf"), B.substr(0, B.size() / 2), 0600);
       },
       Base, 0600, "pldsrvr.scf", true},
      {"unknown key", [] {}, Base + "Colour=blue\n", 0600, "Colour", false},
      {"port out of range", [] {}, Base + "AdminThreadCacheSize=2\nMainPort=70000\n", 0600,
       "MainPort", false},
      {"port taken", [] {},
       [&] {
         // This lambda is called on the spot, so the row stores finished text with the occupied
         // port in place of 0.
         std::string S = Base;
         S.replace(S.find("MainPort=0"), 10, "MainPort=" + std::to_string(Taken.Port()));
         return S;
       }(),
       0600, "MainPort", false},
      {"readable secret", [] {}, NoSecret + "ConfigPassword=hidden-value-2\n", 0644,
       "ConfigPassword", false},
      // The server makes its temporary folder as it is created; a refusal takes it away.
      {"port taken, temporary folder new",
       [&] {
         SaveConfiguration("quartzbloom");
         TConfigSecrets Secrets;
         Secrets.PasswordHashIterations = 2;
         TConfiguration C(Secrets);
         C.SetFileName(Path("pldsrvr.scf"));
         C.SetPassword("quartzbloom");
         ASSERT_TRUE(C.LoadFromFile());
         TConfigSettings S;
         std::vector<std::string> Allowed, Blocked;
         C.GetSettings(S, Allowed, Blocked);
         // Neither scratch nor tmp exists beforehand, so a refused start has two levels of folder
         // to take back.
         S.TempFolder = Path("scratch/tmp");
         C.ModifySettings(S, Allowed, Blocked);
         ASSERT_TRUE(C.SaveToFile());
       },
       [&] {
         std::string S = Base;
         S.replace(S.find("MainPort=0"), 10, "MainPort=" + std::to_string(Taken.Port()));
         return S;
       }(),
       0600, "MainPort", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempFolder CaseFolder;
    // Each row gets an empty folder, and Path and Log follow it. The order matters: Dir is set
    // before Prepare, and the settings file is written before the snapshot, so that what is
    // compared later is only what the server did.
    Dir = CaseFolder.Path();
    C.Prepare();
    WriteFile(SettingsFile(), C.Settings, C.Mode);
    const auto Before = Snapshot(Dir);
    const auto NamesBefore = Entries(Dir);
    TProcess P;
    // Kept in the fixture's folder, outside Dir, because a stderr file inside Dir would itself
    // show up as a change.
    const std::string ErrFile = Folder / "err-case";
    // Starts the process directly instead of through StartServer, because a refused start is
    // expected to exit and not to publish ports.
    ASSERT_TRUE(P.Start({PLDSRVR_PROGRAM, "--config", SettingsFile()}, ErrFile));
    EXPECT_EQ(P.Wait(), RefusedStartStatus);
    const std::string Stderr = ReadFile(ErrFile);
    EXPECT_EQ(Lines(Stderr).size(), 1u) << Stderr;
    EXPECT_TRUE(Contains(Stderr, C.Named)) << Stderr;
    // Applied to each row, whichever secret it uses: the settings' passwords and the configuration
    // password must not be repeated in the error.
    for (const char* Secret : {"hidden-value", "quartzbloom", AdminPassword})
      EXPECT_FALSE(Contains(Stderr, Secret)) << Stderr;
    auto After = Snapshot(Dir);
    auto NamesAfter = Entries(Dir);
    // The configuration's failure still reaches the log; nothing else does.
    if (C.ConfigEntry) {
      const std::vector<TLogRecord> L = Log();
      ASSERT_EQ(L.size(), 1u);
      EXPECT_EQ(L[0].Category, ConfigLogCategory);
      // The log was checked on its own above. Taking it out lets the comparisons below stay exact
      // for everything else.
      After.erase("server.log");
      NamesAfter.erase("server.log");
    }
    EXPECT_EQ(After, Before);
    EXPECT_EQ(NamesAfter, NamesBefore);
  }
}

TEST_F(PldsrvrProcessTest, FirstStartWorksOnDefaultsWarnsAndShowsNoSecret) {
  TProcess Server;
  // Unlike BaseSettings, this text gives neither LogFile nor DefaultAdminPassword. That is why the
  // log is read from pldsrvr.log below and the login uses the built-in password.
  ASSERT_EQ(StartServer(Server,
                        "MainAddress=127.0.0.1\nMainPort=0\nAdminAddress=127.0.0.1\nAdminPort=0\n"
                        "PasswordHashIterations=2\nPortFile=ports\n"),
            0)
      << ReadFile(Path("err"));
  TTestClient C(GetEngine(), "quartzbloom");
  ASSERT_TRUE(C.Connect(MainPort));
  ASSERT_EQ(C.ConnectParams(), 0);
  EXPECT_EQ(C.Login("Admin", "KXRopel"), 0);
  C.Logout();
  Server.Signal(SIGINT);  // Ctrl+C stops it as SIGTERM does
  ASSERT_EQ(Server.Wait(), 0);

  // A set ignores order and repeats but still fails on an additional category 1 warning.
  std::set<std::string> Warnings;
  for (const TLogRecord& R : ReadLog(Path("pldsrvr.log")))
    if (R.EventType == LogWarning && R.Category == 1) Warnings.insert(LogRecordText(R.Message));
  EXPECT_EQ(Warnings,
            (std::set<std::string>{"Server is using the default encryption password",
                                   "Server is using the default configuration password",
                                   "Server is using the default administrator password"}));
  EXPECT_TRUE(std::filesystem::is_directory(Path("backup")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("transfer")));
  EXPECT_FALSE(std::filesystem::exists(Path("pldsrvr.scf"))) << "only after the first change";
  // Covers the settings file, the log and stderr alike. The settings written above contain no
  // password, so a match could only come from something the server wrote.
  for (const auto& [Name, Bytes] : Snapshot(Folder.Path()))
    for (const char* Secret : {"quartzbloom", "KXRopel"})
      EXPECT_FALSE(Contains(Bytes, Secret)) << Name << " holds " << Secret;
}

TEST_F(PldsrvrProcessTest, UnchangedConfigurationIsSavedNeitherAtStartNorAtStop) {
  TConfigSecrets Secrets;
  Secrets.PasswordHashIterations = 2;
  {
    TConfiguration C(Secrets);
    C.SetFileName(Path("pldsrvr.scf"));
    C.SetPassword(Secrets.ConfigurationPassword);
    ASSERT_TRUE(C.LoadFromFile());
    ASSERT_TRUE(C.AddUser("alice", "secret", "", false, 10));
    ASSERT_TRUE(C.SaveToFile());
  }
  const std::string Saved = ReadFile(Path("pldsrvr.scf"));
  TProcess Server;
  ASSERT_EQ(StartServer(Server, BaseSettings()), 0) << ReadFile(Path("err"));
  EXPECT_EQ(ReadFile(Path("pldsrvr.scf")), Saved) << "nothing to hash: the file stays as it is";
  Server.Signal(SIGTERM);
  ASSERT_EQ(Server.Wait(), 0);
  EXPECT_EQ(ReadFile(Path("pldsrvr.scf")), Saved) << "not modified: not saved at stop";
}

TEST_F(PldsrvrProcessTest, AdminChangesSurviveSigkillRightAfterTheirReply) {
  using testing_server::Text;
  using testing_server::U16;
  using testing_server::U32;
  using testing_server::U8;
  // AdminPort is read at each call, so the same lambda works after the restart, when the server
  // has a different port.
  const auto AdminLogin = [&](TTestClient& C) {
    ASSERT_TRUE(C.Connect(AdminPort));
    ASSERT_EQ(C.ConnectParams(true), 0);
    ASSERT_EQ(C.Login("Admin", AdminPassword), 0);
  };
  TProcess Server;
  ASSERT_EQ(StartServer(Server, BaseSettings()), 0) << ReadFile(Path("err"));
  {
    TTestClient C(GetEngine(), "quartzbloom");
    AdminLogin(C);
    ASSERT_EQ(C.Exchange(REQUEST_ADDUSER, {Text("writer"), Text("w-pw"), Text(""), U8(0), U16(5)}),
              0);
    // The database and the user both have to exist before rights can be given, so the three
    // requests keep this order.
    ASSERT_EQ(C.Exchange(REQUEST_ADDDB, {Text("main"), Text("cases"), Text(Path("db/main"))}), 0);
    ASSERT_EQ(C.Exchange(REQUEST_ADDDBUSER, {Text("main"), Text("writer"), U32(AllDatabaseRights)}),
              0);
    // The signal is sent while the client is still connected and straight after the last reply.
    // SIGKILL can't be caught, so nothing can be saved on the way out; what the next server finds
    // must have been on disk already.
    Server.Signal(SIGKILL);
  }
  EXPECT_EQ(Server.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::is_directory(Path("db/main")));

  ASSERT_EQ(StartServer(Server, BaseSettings(), "err2"), 0) << ReadFile(Path("err2"));
  TTestClient C(GetEngine(), "quartzbloom");
  AdminLogin(C);
  EXPECT_EQ(C.Exchange(REQUEST_GETDB, {Text("main")}), 0);
  EXPECT_EQ(C.Frame().ReadText(), "cases");
  EXPECT_EQ(C.Exchange(REQUEST_GETDBUSER, {Text("main"), Text("writer")}), 0);
  EXPECT_EQ(C.Frame().ReadU32(), AllDatabaseRights);
  // Logging in on the main port shows that the saved password still works, not just that the
  // user's name was kept.
  TTestClient Writer(GetEngine(), "quartzbloom");
  ASSERT_TRUE(Writer.Connect(MainPort));
  ASSERT_EQ(Writer.ConnectParams(), 0);
  EXPECT_EQ(Writer.Login("writer", "w-pw"), 0);
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST_F(PldsrvrProcessTest, AdminReadsTheLogInOrderAndChangesSettings) {
  using testing_server::Text;
  using testing_server::U16;
  using testing_server::U32;
  using testing_server::U8;
  TProcess Server;
  ASSERT_EQ(StartServer(Server, BaseSettings() + "Name=KANDA\nDescription=Kanda cases\n"), 0)
      << ReadFile(Path("err"));
  TTestClient C(GetEngine(), "quartzbloom");
  ASSERT_TRUE(C.Connect(AdminPort));
  ASSERT_EQ(C.ConnectParams(true), 0);
  ASSERT_EQ(C.Login("Admin", AdminPassword), 0);

  // The same request is answered differently by the two listeners: the admin port gives the
  // description, the main port the name.
  ASSERT_EQ(C.Exchange(REQUEST_GETSERVERNAME), 0);
  EXPECT_EQ(C.Frame().ReadText(), "Kanda cases");
  TTestClient Data(GetEngine(), "quartzbloom");
  ASSERT_TRUE(Data.Connect(MainPort));
  ASSERT_EQ(Data.ConnectParams(), 0);
  ASSERT_EQ(Data.Login("Admin", AdminPassword), 0);
  ASSERT_EQ(Data.Exchange(REQUEST_GETSERVERNAME), 0);
  EXPECT_EQ(Data.Frame().ReadText(), "KANDA");

  // The timeout floor holds through the saved file too.
  ASSERT_EQ(C.Exchange(REQUEST_MODIFYCONFIG, {U8(0), U16(5), U16(10), U16(5), U16(600), U16(4),
                                              Text(Path("")), U32(1), Text("*"), U32(0)}),
            0);
  ASSERT_EQ(C.Exchange(REQUEST_GETCONFIG), 0);
  // The reply is read field by field in the order the request sent them, so the leading flag has
  // to be consumed first. The timeout sent as 10 comes back as 60, while the 5 on either side of
  // it is unchanged.
  C.Frame().ReadBool();
  EXPECT_EQ(C.Frame().ReadU16(), 5);
  EXPECT_EQ(C.Frame().ReadU16(), 60);
  EXPECT_EQ(C.Frame().ReadU16(), 5);

  // Every entry so far, in the order the file holds them; the log's ends are refused.
  ASSERT_EQ(C.Exchange(REQUEST_GETLOGCOUNT), 0);
  // The count is taken before the file is read, so the file may have grown since but can't be
  // shorter. Entry N in the protocol is File[N - 1].
  const uint32_t Count = C.Frame().ReadU32();
  const std::vector<TLogRecord> File = Log();
  ASSERT_GE(Count, 3u);
  ASSERT_GE(File.size(), Count);
  for (uint32_t N = 1; N <= Count; ++N) {
    ASSERT_EQ(C.Exchange(REQUEST_GETLOGRECORD, {U32(N)}), 0) << N;
    TLogRecord R;
    ASSERT_EQ(C.Frame().ReadParam(&R, sizeof(R)), sizeof(R));
    EXPECT_EQ(std::memcmp(&R, &File[N - 1], sizeof(R)), 0) << N;
  }
  // The margin of 1000 keeps this number out of range even if entries are added while the test
  // runs.
  for (uint32_t Bad : {0u, Count + 1000u}) {
    EXPECT_EQ(C.Exchange(REQUEST_GETLOGRECORD, {U32(Bad)}), PELDAN_REMOTEINVREQUEST) << Bad;
  }
  // Counts again before trying the first number past the end, since the log may have grown since
  // the first count.
  ASSERT_EQ(C.Exchange(REQUEST_GETLOGCOUNT), 0);
  const uint32_t Now = C.Frame().ReadU32();
  EXPECT_EQ(C.Exchange(REQUEST_GETLOGRECORD, {U32(Now + 1)}), PELDAN_REMOTEINVREQUEST);
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST_F(PldsrvrProcessTest, TestProgramHostsTheSameServer) {
  WriteFile(SettingsFile(), BaseSettings(), 0600);
  TProcess Host;
  ASSERT_TRUE(Host.Start(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve", SettingsFile()},
      Path("err")));
  ASSERT_TRUE(ReadPorts(Path("ports"), MainPort, AdminPort)) << ReadFile(Path("err"));
  TTestClient C(GetEngine(), "quartzbloom");
  ASSERT_TRUE(C.Connect(MainPort));
  EXPECT_EQ(C.ConnectParams(), 0);
  EXPECT_EQ(C.Login("Admin", AdminPassword), 0);
  Host.Signal(SIGTERM);
  EXPECT_EQ(Host.Wait(), 0);
}

TEST_F(PldsrvrProcessTest, ReadmeCommandStartsTheExampleConfiguration) {
  // The README's command, run as written, on a copy of the example with the port keys at 0.
  const std::string Readme = ReadFile(PLDSRVR_README);
  const std::string Command =
      "build/engine/server/pldsrvr/pldsrvr --config engine/server/pldsrvr/pldsrvr.example.conf";
  ASSERT_TRUE(Contains(Readme, "## Running the database server"));
  ASSERT_TRUE(Contains(Readme, "\n" + Command + "\n")) << "the README shows: " << Command;

  const std::filesystem::path Root = Folder.Path() / "repo";
  std::filesystem::create_directories(Root / "engine/server/pldsrvr");
  std::string Example = ReadFile(std::string(PLDSRVR_SOURCE_DIR) + "/pldsrvr.example.conf");
  ASSERT_FALSE(Example.empty());
  std::string Copy;
  // The search limited to position 0 tests whether a line starts with the key. Both ports become
  // 0, and the PortFile line, a comment in the example, is switched on because the test learns the
  // ports from it. Other lines are copied unchanged.
  for (const std::string& L : Lines(Example)) {
    if (L.rfind("MainPort=", 0) == 0)
      Copy += "MainPort=0\n";
    else if (L.rfind("AdminPort=", 0) == 0)
      Copy += "AdminPort=0\n";
    else if (L.rfind("# PortFile=", 0) == 0)
      Copy += "PortFile=ports\n";
    else
      Copy += L + "\n";
  }
  WriteFile((Root / "engine/server/pldsrvr/pldsrvr.example.conf").string(), Copy, 0600);
  std::filesystem::create_directories(Root / "build/engine/server/pldsrvr");
  std::filesystem::copy_file(PLDSRVR_PROGRAM, Root / "build/engine/server/pldsrvr/pldsrvr");

  // Forks by hand so that only the child changes its working directory; the command's relative
  // paths need it, and the test process keeps its own.
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    // Run from the repository root, exactly as documented.
    if (::chdir(Root.c_str()) != 0) ::_exit(127);
    const int Err = ::open((Folder / "readme-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Err >= 0) ::dup2(Err, 2);
    std::vector<std::string> Words;
    std::istringstream In(Command);
    for (std::string W; In >> W;) Words.push_back(W);
    // The pointers refer to the strings in Words, which must not be changed or moved from here on.
    // execv needs the null pointer at the end, and the _exit after it is reached only when execv
    // fails.
    std::vector<char*> Argv;
    for (std::string& W : Words) Argv.push_back(W.data());
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  // The relative name is resolved beside the settings file, not in the working directory, which is
  // the repository root.
  const std::string Ports = (Root / "engine/server/pldsrvr/ports").string();
  // Kept in a variable and asserted only after the process has been ended and collected, so a
  // failed start leaves no server running.
  const bool Up = ReadPorts(Ports, MainPort, AdminPort);
  if (Up) {
    TTestClient C(GetEngine(), "quartzbloom");
    EXPECT_TRUE(C.Connect(MainPort));
    EXPECT_EQ(C.ConnectParams(), 0);
    EXPECT_EQ(C.Login("Admin", "KXRopel"), 0);
  }
  ::kill(Pid, SIGTERM);
  int Status = -1;
  // A server that ignores SIGTERM for 15 seconds is killed and collected below, and its status
  // then fails the clean-exit check.
  const bool Ended =
      testing_server::WaitFor([&] { return ::waitpid(Pid, &Status, WNOHANG) == Pid; }, 15000);
  if (!Ended) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Status, 0);
  }
  ASSERT_TRUE(Up) << ReadFile(Folder / "readme-err");
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_TRUE(std::filesystem::exists(Root / "engine/server/pldsrvr/pldsrvr.log"))
      << "the log sits beside the settings file";
}

}  // namespace
}  // namespace peldan

// Scheduled events report completion in the test host, so multi-process tests can run them.
void CompleteScheduledEvent(void*, const std::string&, bool& Completed) {
  Completed = true;
}

int main(int argc, char** argv) {
  // Decided before GoogleTest sees the arguments, so a host process runs no tests and its exit
  // status is what RunServerHost returns.
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    peldan::THostOptions Options;
    // Both hooks are plain functions that need no context, so the context argument is null.
    Options.InstallHooks = [](peldan::TDataEngine& Engine) {
      Engine.SetOnServerScheduledEvent(nullptr, &CompleteScheduledEvent);
      Engine.SetOnServerProcedure(nullptr, &peldan::testing_server::EchoProcedure);
    };
    return peldan::RunServerHost(argv[2], Options);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
