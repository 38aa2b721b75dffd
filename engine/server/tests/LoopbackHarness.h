#pragma once
// A real pldsrvr process on 127.0.0.1 for end-to-end tests, and the client processes that work
// against it. The harness writes the server's settings file and configuration (users "writer",
// "reader" and "admin2", databases "main" and "aux", rights by user-name pattern, dead sessions
// swept every second and expired after two), starts the server on free ports and reads its port
// file, forks clients whose reports survive their own death, and stops the server with SIGTERM
// or kills it with SIGKILL and restarts it on the same folders.
//
// Needs PLDSRVR_PROGRAM (the server program's path), which the pldsrvr test program defines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/server/AdminClient.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan::testing_loopback {

using testing_pldsrvr::ReadFile;
using testing_pldsrvr::TProcess;
using testing_pldsrvr::WriteFile;

struct TLoopbackUser {
  std::string Name;
  std::string Password;
  bool IsAdmin = false;
  uint16_t MaxConnections = 64;
};

// A database, its folder (relative to the harness folder) and its rights entries in order.
struct TLoopbackDatabase {
  std::string Name;
  std::string Folder;
  std::vector<std::pair<std::string, uint32_t>> Rights;
};

// How a client connects: the frame cipher and compression of its remote session.
struct TClientOptions {
  std::string User = "writer";
  // Empty: the user's password in the harness.
  std::string Password;
  bool Encrypted = false;
  uint8_t Compression = 0;
  uint16_t Timeout = 30;
};

// A forked client's exit code and the lines it reported, in order.
struct TClientResult {
  int Index = 0;
  // -1 when it was killed or still running at the deadline.
  int ExitCode = -1;
  std::vector<std::string> Lines;
};

// The lines a client process reports to the test; each line reaches the file at once, so what
// a killed client said before it died is kept.
class TClientReport {
 public:
  explicit TClientReport(const std::string& Path)
      : FFile(::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~TClientReport() {
    if (FFile >= 0) ::close(FFile);
  }
  TClientReport(const TClientReport&) = delete;
  TClientReport& operator=(const TClientReport&) = delete;

  void Line(const std::string& Text) const {
    const std::string L = Text + "\n";
    if (FFile >= 0) (void)!::write(FFile, L.data(), L.size());
  }

 private:
  int FFile;
};

// The engine error a call raises, 0 when none; anything else is -1.
inline int ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    return E.ErrorCode;
  } catch (...) {
    return -1;
  }
  return 0;
}

inline int CountEntries(const std::string& Folder) {
  std::error_code Error;
  int N = 0;
  for (std::filesystem::directory_iterator It(Folder, Error), End; !Error && It != End;
       It.increment(Error))
    ++N;
  return Error ? -1 : N;
}

// Waits up to Ms for Condition.
inline bool WaitUntil(const std::function<bool()>& Condition, int Ms = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TLoopbackHarness {
 public:
  // Everything the server writes goes under Folder.
  explicit TLoopbackHarness(std::filesystem::path Folder) : FDir(std::move(Folder)) {}
  ~TLoopbackHarness() { Kill(); }
  TLoopbackHarness(const TLoopbackHarness&) = delete;
  TLoopbackHarness& operator=(const TLoopbackHarness&) = delete;

  // ---- what WriteFiles writes; change before it
  std::string Program = PLDSRVR_PROGRAM;
  // The program's arguments before the settings file ("--serve" runs the test program's host).
  std::string ConfigFlag = "--config";
  std::string EncryptionPassword = "loop-frame-key";
  std::string ConfigPassword = "loop-config-key";
  std::string AdminUser = "Admin";
  std::string AdminPassword = "Tessera-9";
  std::vector<TLoopbackUser> Users = {
      {"writer", "writer-pw"}, {"reader", "reader-pw"}, {"admin2", "admin2-pw", true}};
  std::vector<TLoopbackDatabase> Databases = {
      {"main",
       "main",
       {{"w*", AllDatabaseRights}, {"admin*", AllDatabaseRights}, {"r*", DatabaseRightRead}}},
      {"aux",
       "aux",
       {{"w*", AllDatabaseRights}, {"admin*", AllDatabaseRights}, {"r*", DatabaseRightRead}}}};
  uint16_t MaxConnections = 128;
  int DeadSessionSweepPeriod = 1;  // seconds
  int DeadSessionExpiry = 2;       // seconds
  int MainThreadCacheSize = 4;
  // Lines added to the settings file.
  std::string ExtraSettings;
  // Last changes to the configuration before it is saved.
  std::function<void(TConfiguration&)> TuneConfiguration;

  std::filesystem::path Dir() const { return FDir; }
  std::string Path(const std::string& Name) const { return (FDir / Name).string(); }
  std::string SettingsFile() const { return Path("server.conf"); }
  std::string ConfigFile() const { return Path("pldsrvr.scf"); }
  std::string LogFile() const { return Path("server.log"); }
  std::string DatabaseFolder(const std::string& Name) const {
    for (const TLoopbackDatabase& D : Databases)
      if (D.Name == Name) return Path(D.Folder);
    return {};
  }
  std::string PasswordOf(const std::string& User) const {
    for (const TLoopbackUser& U : Users)
      if (U.Name == User) return U.Password;
    return User == AdminUser ? AdminPassword : std::string();
  }

  // The database folders, the configuration and the settings file (MainPort and AdminPort 0
  // unless Ports gives them).
  void WriteFiles() {
    for (const TLoopbackDatabase& D : Databases)
      std::filesystem::create_directories(FDir / D.Folder);
    WriteConfiguration();
    WriteSettings();
  }
  void WriteSettings(uint16_t Main = 0, uint16_t Admin = 0) {
    WriteFile(SettingsFile(),
              "MainAddress=127.0.0.1\nMainPort=" + std::to_string(Main) +
                  "\nAdminAddress=127.0.0.1\nAdminPort=" + std::to_string(Admin) +
                  "\nPasswordHashIterations=2\nPortFile=ports\nLogFile=server.log\n"
                  "MainThreadCacheSize=" +
                  std::to_string(MainThreadCacheSize) +
                  "\nEncryptionPassword=" + EncryptionPassword +
                  "\nConfigPassword=" + ConfigPassword + "\nDefaultAdminUser=" + AdminUser +
                  "\nDefaultAdminPassword=" + AdminPassword + "\n" + ExtraSettings,
              0600);
  }
  void WriteConfiguration() {
    TConfigSecrets Secrets;
    Secrets.PasswordHashIterations = 2;
    Secrets.ConfigurationPassword = ConfigPassword;
    Secrets.AdminUser = AdminUser;
    Secrets.AdminPassword = AdminPassword;
    TConfiguration C(Secrets);
    C.SetFileName(ConfigFile());
    C.SetPassword(ConfigPassword);
    ASSERT_TRUE(C.LoadFromFile());
    TConfigSettings Settings;
    std::vector<std::string> Allowed, Blocked;
    C.GetSettings(Settings, Allowed, Blocked);
    Settings.MaxConnections = MaxConnections;
    Settings.DeadSessionSweepPeriod = DeadSessionSweepPeriod;
    Settings.DeadSessionExpiry = DeadSessionExpiry;
    C.ModifySettings(Settings, Allowed, Blocked);
    for (const TLoopbackUser& U : Users)
      ASSERT_TRUE(C.AddUser(U.Name, U.Password, "", U.IsAdmin, U.MaxConnections)) << U.Name;
    for (const TLoopbackDatabase& D : Databases) {
      bool Failed = false;
      ASSERT_TRUE(C.AddDatabase(D.Name, "", Path(D.Folder), Failed)) << D.Name;
      ASSERT_FALSE(Failed) << D.Name;
      for (const auto& [Pattern, Rights] : D.Rights)
        ASSERT_TRUE(C.AddDatabaseUser(D.Name, Pattern, Rights)) << D.Name << " " << Pattern;
    }
    if (TuneConfiguration) TuneConfiguration(C);
    ASSERT_TRUE(C.SaveToFile());
  }

  // ---- the server process
  // Starts the server on the files as they are and waits for its port file; false (with the
  // server's stderr in the test's output) when it did not come up.
  bool Start(const std::string& StderrName = "err") {
    FStderr = Path(StderrName);
    std::filesystem::remove(Path("ports"));
    if (!FServer.Start({Program, ConfigFlag, SettingsFile()}, FStderr)) return false;
    if (!testing_pldsrvr::ReadPorts(Path("ports"), MainPort, AdminPort)) {
      ADD_FAILURE() << "no port file: " << ReadFile(FStderr);
      return false;
    }
    return true;
  }
  // SIGTERM and the exit status (-1 when the server did not end in time and was killed).
  int Stop(int Ms = 30000) {
    if (!FServer.Running()) return FLastStatus;
    FServer.Signal(SIGTERM);
    FLastStatus = FServer.Wait(Ms);
    return FLastStatus;
  }
  void Kill() {
    if (FServer.Running()) FServer.Kill();
  }
  // The server started again on the same folders, settings and configuration. With SamePorts
  // it asks for the ports it had, so that clients find it where they left it.
  bool Restart(const std::string& StderrName, bool SamePorts = false) {
    Kill();
    WriteSettings(SamePorts ? MainPort : 0, SamePorts ? AdminPort : 0);
    const bool Up = Start(StderrName);
    WriteSettings();
    return Up;
  }
  // Waits for the server's own end (as after a refused start); -1 when it runs on past Ms.
  int WaitExit(int Ms = 15000) { return FLastStatus = FServer.Wait(Ms); }
  bool Running() const { return FServer.Running(); }
  pid_t Pid() const { return FServer.Pid(); }
  TProcess& Process() { return FServer; }
  std::string Stderr() const { return FStderr.empty() ? std::string() : ReadFile(FStderr); }

  // Threads and open descriptors of the server process, -1 once it is gone.
  int ServerThreads() const { return CountEntries("/proc/" + std::to_string(Pid()) + "/task"); }
  int ServerDescriptors() const { return CountEntries("/proc/" + std::to_string(Pid()) + "/fd"); }

  // ---- clients (usable in forked client processes too)
  // A connected, logged-in remote session; raises the engine's error when refused.
  std::unique_ptr<TDataSession> Session(const TClientOptions& Options = {}) const {
    auto S = std::make_unique<TDataSession>(GetEngine());
    S->SetSessionType(TSessionType::stRemote);
    S->RemoteAddress = "127.0.0.1";
    S->RemotePort = MainPort;
    S->RemoteUser = Options.User;
    S->RemotePassword = Options.Password.empty() ? PasswordOf(Options.User) : Options.Password;
    S->RemoteTimeout = Options.Timeout;
    S->RemoteCompression = Options.Compression;
    // The login block is enciphered with the server's frame key even on a plain connection.
    S->SetRemoteEncryptionPassword(EncryptionPassword);
    S->SetRemoteEncryption(Options.Encrypted);
    S->Connect();
    S->Login();
    return S;
  }
  std::unique_ptr<TDataSession> Session(const std::string& User) const {
    TClientOptions O;
    O.User = User;
    return Session(O);
  }
  // An admin-port client logged in as User (the default administrator when empty).
  std::unique_ptr<TAdminClient> Admin(const std::string& User = {}) const {
    auto A = std::make_unique<TAdminClient>(GetEngine());
    TAdminLogin L;
    L.Port = AdminPort;
    L.User = User.empty() ? AdminUser : User;
    L.Password = PasswordOf(L.User);
    L.EncryptionPassword = EncryptionPassword;
    L.Timeout = 30;
    A->Open(L);
    return A;
  }

  // Forks a client process running Body(Index, Report); its exit code is Body's result (2 for an
  // exception, whose text is reported as "exception: ...").
  pid_t StartClient(int Index, const std::function<int(int, TClientReport&)>& Body) {
    const std::string Report = ReportFile(Index);
    std::filesystem::remove(Report);
    std::fflush(nullptr);
    const pid_t P = ::fork();
    if (P == 0) {
      int Code = 2;
      {
        TClientReport R(Report);
        try {
          Code = Body(Index, R);
        } catch (const EPELDANEngineError& E) {
          R.Line("exception: " + std::to_string(E.ErrorCode) + " " + E.what());
        } catch (const std::exception& E) {
          R.Line(std::string("exception: ") + E.what());
        } catch (...) {
          R.Line("exception");
        }
      }
      // No destructors or test-framework exit handlers of the parent's copy run here.
      ::_exit(Code);
    }
    if (P > 0) FClients.push_back({Index, P});
    return P;
  }
  // Clients 0..Count-1 all running Body.
  void StartClients(int Count, const std::function<int(int, TClientReport&)>& Body) {
    for (int I = 0; I < Count; ++I) StartClient(I, Body);
  }
  void KillClient(int Index) {
    for (auto& [I, P] : FClients)
      if (I == Index && P > 0) ::kill(P, SIGKILL);
  }
  // Waits for every started client (killing those still running at the deadline) and gathers
  // their results, in the order they were started.
  std::vector<TClientResult> WaitClients(std::chrono::seconds Limit = std::chrono::seconds(600)) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    std::vector<TClientResult> Out;
    for (auto& [Index, P] : FClients) {
      TClientResult R;
      R.Index = Index;
      int Status = 0;
      pid_t Done = 0;
      while ((Done = ::waitpid(P, &Status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Done == 0) {
        ::kill(P, SIGKILL);
        ::waitpid(P, &Status, 0);
        Status = -1;
      }
      R.ExitCode = Status >= 0 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
      std::istringstream In(ReadFile(ReportFile(Index)));
      for (std::string L; std::getline(In, L);) R.Lines.push_back(L);
      Out.push_back(std::move(R));
    }
    FClients.clear();
    return Out;
  }
  std::vector<TClientResult> RunClients(int Count,
                                        const std::function<int(int, TClientReport&)>& Body,
                                        std::chrono::seconds Limit = std::chrono::seconds(600)) {
    StartClients(Count, Body);
    return WaitClients(Limit);
  }
  std::string ReportFile(int Index) const { return Path("client-" + std::to_string(Index)); }

  uint16_t MainPort = 0;
  uint16_t AdminPort = 0;

 private:
  std::filesystem::path FDir;
  TProcess FServer;
  std::string FStderr;
  int FLastStatus = -1;
  std::vector<std::pair<int, pid_t>> FClients;
};

// A test with its own folder and harness; the server is started by the test (after it has made
// its tables) and stopped with SIGTERM at the end, which must give status 0.
class TLoopbackTest : public ::testing::Test {
 protected:
  TLoopbackTest() : Loop(Folder.Path()) {}
  void SetUp() override {
    InstallClientServer();
    Loop.WriteFiles();
  }
  void TearDown() override {
    if (Loop.Running()) {
      EXPECT_EQ(Loop.Stop(), 0) << Loop.Stderr();
    }
  }

  testing_files::TTempFolder Folder;
  TLoopbackHarness Loop;
};

}  // namespace peldan::testing_loopback
