// Many client processes at once against one in-process server. The clients are forked before
// the server starts any thread, and learn its port through a pipe.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/server/tests/ServerTestUtil.h"

namespace peldan {
namespace {

using namespace testing_server;

int EnvOr(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

int CountEntries(const char* Folder) {
  int N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator(Folder)) ++N;
  return N;
}

// One client process: Cycles rounds of connect, login, ping, session parameters and logout.
int RunClient(int PortPipe, int Cycles, int Number) {
  uint16_t Port = 0;
  if (::read(PortPipe, &Port, sizeof(Port)) != sizeof(Port) || Port == 0) return 2;
  const std::string Identity = "loadclient" + std::to_string(Number);
  for (int I = 0; I < Cycles; ++I) {
    TTestClient C(GetEngine(), "frame-key");
    if (!C.Connect(Port)) return 3;
    if (C.ConnectParams(false, 43000, Identity, 1000u + Number) != 0) return 4;
    if (C.Login("alice", "secret") != 0) return 5;
    if (!C.Send(REQUEST_PING)) return 6;
    if (C.SessionParams() != 0) return 7;
    if (!C.Logout()) return 8;
    if (!C.Peer().SeesClose()) return 9;
  }
  return 0;
}

class ServerLoad : public TServerFixture {
 protected:
  // Forks Clients processes, starts the server and lets them run; true when all succeeded.
  void RunClients(int Clients, int Cycles) {
    std::vector<pid_t> Children;
    std::vector<int> Pipes;
    for (int I = 0; I < Clients; ++I) {
      int P[2];
      ASSERT_EQ(::pipe(P), 0);
      const pid_t Pid = ::fork();
      ASSERT_GE(Pid, 0);
      if (Pid == 0) {
        ::close(P[1]);
        ::_exit(RunClient(P[0], Cycles, I));
      }
      ::close(P[0]);
      Children.push_back(Pid);
      Pipes.push_back(P[1]);
    }
    // Every client may be connecting at the same moment.
    Settings.MaxLoginConnections = std::max(Settings.MaxLoginConnections, Clients);
    StartServer([](TConfiguration& C) {
      TConfigSettings S;
      std::vector<std::string> Allowed, Blocked;
      C.GetSettings(S, Allowed, Blocked);
      S.MaxConnections = 1000;
      C.ModifySettings(S, Allowed, Blocked);
    });
    BaselineThreads = CountEntries("/proc/self/task");
    // The pipes' ends are closed below.
    BaselineDescriptors = CountEntries("/proc/self/fd") - static_cast<int>(Pipes.size());
    const uint16_t Port = Server->MainPort();
    for (int P : Pipes) {
      EXPECT_EQ(::write(P, &Port, sizeof(Port)), static_cast<ssize_t>(sizeof(Port)));
      ::close(P);
    }
    for (size_t I = 0; I < Children.size(); ++I) {
      int Status = 0;
      ASSERT_EQ(::waitpid(Children[I], &Status, 0), Children[I]);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
          << "client " << I << " status " << Status;
    }
  }

  int BaselineThreads = 0;
  int BaselineDescriptors = 0;
};

TEST_F(ServerLoad, EightClientProcessesAreLoggedOncePerStep) {
  RunClients(8, 1);
  // A connection's closing is logged after its session has gone.
  ASSERT_TRUE(WaitFor(
      [&] { return Server->GetSessionCount() == 0 && Log.Find("Connection closed").size() >= 8; }));
  for (const char* Text : {"Connection accepted", "Login", "Logout", "Connection closed"}) {
    SCOPED_TRACE(Text);
    const auto Entries = Log.Find(Text);
    ASSERT_EQ(Entries.size(), 8u);
    for (const TLogRecord& R : Entries) {
      EXPECT_EQ(+R.EventType, LogInformation);
      EXPECT_EQ(+R.ClientVersion, 43000);
      EXPECT_EQ(+R.ServerVersion, 43000);
      EXPECT_EQ(LogRecordText(R.ClientAddress), "127.0.0.1");
      EXPECT_NE(+R.ThreadID, 0u);
    }
  }
  for (const TLogRecord& R : Log.Find("Login")) {
    EXPECT_EQ(+R.Category, 6);
    EXPECT_EQ(LogRecordText(R.UserName), "alice");
    EXPECT_EQ(LogRecordText(R.RequestName), "REQUEST_LOGIN");
  }
  for (const TLogRecord& R : Log.Find("Logout")) {
    EXPECT_EQ(+R.Category, 7);
    EXPECT_EQ(LogRecordText(R.UserName), "alice");
  }
  for (const TLogRecord& R : Log.Find("Connection accepted")) EXPECT_EQ(+R.Category, 3);
  for (const TLogRecord& R : Log.Find("Connection closed")) {
    EXPECT_EQ(+R.Category, 5);
    EXPECT_EQ(+R.RequestCode, 0);
  }
}

// PELDAN_LOAD_CLIENTS and PELDAN_LOAD_CYCLES make the long form (scripts/server-load).
TEST_F(ServerLoad, ClientsCyclingLeaveNothingBehind) {
  const int Clients = EnvOr("PELDAN_LOAD_CLIENTS", 16);
  const int Cycles = EnvOr("PELDAN_LOAD_CYCLES", 100);
  RunClients(Clients, Cycles);
  EXPECT_TRUE(WaitFor([&] {
    return Server->GetSessionCount() == 0 && Server->GetConnectedCount() == 0 &&
           Server->MainListener().OpenConnections() == 0;
  }));
  EXPECT_EQ(Log.Find("Login", 6).size(), static_cast<size_t>(Clients) * Cycles);
  // Workers beyond the cache have ended; the cached ones wait idle without a socket.
  EXPECT_TRUE(WaitFor([&] {
    return Server->MainListener().WorkerCount() <= Settings.MainThreadCacheSize &&
           CountEntries("/proc/self/task") ==
               BaselineThreads + Server->MainListener().WorkerCount();
  })) << CountEntries("/proc/self/task")
      << " threads";
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") == BaselineDescriptors; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << BaselineDescriptors << " before";
}

}  // namespace
}  // namespace peldan
