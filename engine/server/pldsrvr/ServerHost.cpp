#include "engine/server/pldsrvr/ServerHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/server/ClientServer.h"
#include "engine/server/DataServer.h"
#include "engine/server/pldsrvr/HostSettings.h"
#include "engine/server/pldsrvr/LogStore.h"
#include "engine/sql/LocalQueryStatement.h"

namespace peldan {

namespace {

TDataServer* HostedServer = nullptr;
// What the server made as it was created (its temporary folder), kept apart from the server,
// which a failed activation may already have let go.
std::vector<std::string> ServerMadeFolders;

// The engine makes its server through this, so the host can reach the listeners' ports.
std::unique_ptr<TEngineServer> HostServerFactory(const TServerSettings& Settings) {
  auto Server = CreateDataServer(Settings);
  HostedServer = static_cast<TDataServer*>(Server.get());
  ServerMadeFolders = HostedServer->MadeFolders();
  return Server;
}

bool IsConfigFailure(const TLogRecordBytes& Bytes) {
  const TLogRecord R = LogRecordFromBytes(Bytes);
  return R.Category == ConfigLogCategory && R.EventType == LogError;
}

[[noreturn]] void RefuseBeforeStart(const std::string& Problem) {
  std::fprintf(stderr, "pldsrvr: %s\n", Problem.c_str());
  std::fflush(stderr);
  std::_Exit(RefusedStartStatus);
}

// After the engine is up. Ends the process without tearing the server down: its teardown saves
// the configuration, and a refused start changes no file.
[[noreturn]] void RefuseStarted(TLogStore& Log, const std::vector<std::string>& MadeFolders,
                                const std::string& Problem) {
  if (HostedServer) {
    HostedServer->StopMainServer();
    HostedServer->StopAdminServer();
  }
  Log.Abandon(IsConfigFailure);
  std::error_code Ignored;
  for (const std::vector<std::string>* List :
       {&MadeFolders, const_cast<const std::vector<std::string>*>(&ServerMadeFolders)})
    for (auto It = List->rbegin(); It != List->rend(); ++It)
      std::filesystem::remove(*It, Ignored);  // only while still empty
  RefuseBeforeStart(Problem);
}

// Whether a new file can be made at Path, or the file there written.
bool CanWrite(const std::string& Path) {
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) == 0)
    return S_ISREG(Info.st_mode) && ::access(Path.c_str(), W_OK) == 0;
  std::filesystem::path Parent = std::filesystem::path(Path).parent_path();
  if (Parent.empty()) Parent = ".";
  return ::access(Parent.c_str(), W_OK | X_OK) == 0;
}

// The folder and each missing parent made, so a refusal can take them away again.
bool MakeFolder(const std::string& Path, std::vector<std::string>& Made) {
  std::vector<std::filesystem::path> Missing;
  std::error_code Ec;
  for (std::filesystem::path P = std::filesystem::absolute(Path, Ec); !P.empty();
       P = P.parent_path()) {
    if (std::filesystem::exists(P, Ec)) break;
    Missing.push_back(P);
    if (P == P.parent_path()) break;
  }
  for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
    if (!std::filesystem::create_directory(*It, Ec) && Ec) return false;
    Made.push_back(It->string());
  }
  return std::filesystem::is_directory(Path, Ec);
}

bool WritePortFile(const std::string& Path, uint16_t Main, uint16_t Admin) {
  // Written beside and renamed, so a reader never sees half of it.
  const std::string Temp = Path + ".tmp";
  const std::string Text =
      "main=" + std::to_string(Main) + "\nadmin=" + std::to_string(Admin) + "\n";
  const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) return false;
  const bool Ok = ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
  ::close(Fd);
  return Ok && ::rename(Temp.c_str(), Path.c_str()) == 0;
}

}  // namespace

int RunServerHost(const std::string& SettingsFile, const THostOptions& Options) {
  // Every thread made from here on inherits the blocked stop signals; only sigwait takes them.
  sigset_t StopSignals;
  sigemptyset(&StopSignals);
  sigaddset(&StopSignals, SIGTERM);
  sigaddset(&StopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  THostSettings Settings;
  if (std::string Problem = ReadHostSettings(SettingsFile, Settings); !Problem.empty())
    RefuseBeforeStart(Problem);
  // Relative paths, a database's relative directory among them, count from the settings folder.
  if (::chdir(Settings.Folder.c_str()) != 0)
    RefuseBeforeStart("cannot enter the folder " + Settings.Folder + ": " + std::strerror(errno));
  if (!CanWrite(Settings.LogFile))
    RefuseBeforeStart("cannot write the log file " + Settings.LogFile);
  if (!Settings.PortFile.empty() && !CanWrite(Settings.PortFile))
    RefuseBeforeStart("cannot write the port file " + Settings.PortFile);

  TLogStore Log(Settings.LogFile);
  TDataEngine& Engine = GetEngine();
  Engine.EngineType = TEngineType::Server;
  Engine.SetOnServerLogEvent(&Log, &TLogStore::EventHook);
  Engine.SetOnServerLogCount(&Log, &TLogStore::CountHook);
  Engine.SetOnServerLogRecord(&Log, &TLogStore::RecordHook);
  InstallClientServer();
  // Remote statements run on the server's own SQL engine; without it every CREATESTMT fails.
  InstallSQLEngine();
  TDataEngine::SetServerFactory(&HostServerFactory);
  if (Options.InstallHooks) Options.InstallHooks(Engine);

  std::vector<std::string> Made;
  try {
    Engine.Activate(Engine.LockFileName, Settings.Server);
  } catch (const std::exception& E) {
    RefuseStarted(Log, Made, std::string("cannot start the engine: ") + E.what());
  }
  if (!HostedServer) RefuseStarted(Log, Made, "the engine made no server");
  TDataServer& Server = *HostedServer;
  if (Log.AnyPending(IsConfigFailure))
    RefuseStarted(Log, Made,
                  "the configuration file " + Server.Configuration().FileName() +
                      " cannot be loaded (corrupt, truncated or under another ConfigPassword)");

  const TServerSettings& S = Settings.Server;
  if (S.EncryptionPassword == DefaultEncryptionPassword)
    Server.LogServer(LogWarning, 1, "Server is using the default encryption password");
  if (S.ConfigPassword == DefaultConfigPassword)
    Server.LogServer(LogWarning, 1, "Server is using the default configuration password");
  // The administrator's password lives in the configuration once it exists, so ask it.
  if (Server.Configuration().CheckPassword(S.DefaultAdminUser, DefaultAdminPasswordValue))
    Server.LogServer(LogWarning, 1, "Server is using the default administrator password");

  for (const std::string& Folder : {S.BackupFolder, S.TransferFolder})
    if (!MakeFolder(Folder, Made)) RefuseStarted(Log, Made, "cannot make the folder " + Folder);

  Server.StartAdminServer();
  if (Server.AdminPort() == 0)
    RefuseStarted(Log, Made,
                  "cannot listen on AdminAddress/AdminPort " +
                      (S.AdminAddress.empty() ? std::string("*") : S.AdminAddress) + ":" +
                      std::to_string(S.AdminPort));
  Server.StartMainServer();
  if (Server.MainPort() == 0)
    RefuseStarted(Log, Made,
                  "cannot listen on MainAddress/MainPort " +
                      (S.MainAddress.empty() ? std::string("*") : S.MainAddress) + ":" +
                      std::to_string(S.MainPort));
  if (std::string Problem = Log.Commit(); !Problem.empty()) RefuseStarted(Log, Made, Problem);

  // Passwords the configuration held in clear are hashed now; keep them so.
  if (Server.Configuration().Modified()) Server.Configuration().SaveToFile();
  if (!Settings.PortFile.empty() &&
      !WritePortFile(Settings.PortFile, Server.MainPort(), Server.AdminPort()))
    Server.LogServer(LogError, 1, "Cannot write the port file " + Settings.PortFile);

  int Signal = 0;
  while (sigwait(&StopSignals, &Signal) != 0) {
  }

  // Connections go with their listener; the sessions, with their open transactions, when the
  // engine lets the server go (which also saves a modified configuration).
  Server.StopMainServer();
  Server.StopAdminServer();
  Engine.Deactivate();
  HostedServer = nullptr;
  Engine.SetOnServerLogEvent(nullptr, nullptr);
  Engine.SetOnServerLogCount(nullptr, nullptr);
  Engine.SetOnServerLogRecord(nullptr, nullptr);
  return 0;
}

}  // namespace peldan
