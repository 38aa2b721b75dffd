#pragma once
// The client of the server's admin port: one typed call per admin request over a remote session
// that is always enciphered. A call either returns what the reply carries or raises the server's
// engine error (code and context) with the server's name added; it keeps no state of its own
// beyond the connection.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/Configuration.h"
#include "engine/server/DataServer.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace peldan {

class TFrameBuffer;
class TRemoteSession;

inline constexpr int32_t DefaultAdminPort = 12006;

struct TAdminLogin {
  std::string Address = "127.0.0.1";  // an address or a host name
  int32_t Port = DefaultAdminPort;
  std::string User;
  std::string Password;
  // The server's frame key; admin connections are never plain.
  std::string EncryptionPassword;
  uint16_t Timeout = 300;  // seconds
};

struct TAdminUser {
  // Always empty from the server: passwords are kept only as hashes.
  std::string Password;
  std::string Description;
  bool IsAdmin = false;
  uint16_t MaxConnections = 100;
};

struct TAdminDatabase {
  std::string Description;
  std::string Directory;
};

struct TAdminEvent : TConfigEventSchedule {
  TDateTime LastRun = 0;
};

struct TAdminConfig : TConfigSettings {
  std::vector<std::string> AllowedAddresses;
  std::vector<std::string> BlockedAddresses;
};

struct TAdminSessionInfo {
  uint32_t Handle = 0;
  TDateTime CreatedTime = 0;
  TDateTime LastActivityTime = 0;
  std::string UserName;
  // Empty while the session has no connection (a dead session).
  std::string ConnectAddress;
  bool IsEncrypted = false;
  std::string LastConnectAddress;
};

class TAdminClient {
 public:
  explicit TAdminClient(TDataEngine& Engine);
  // Logs out when logged in.
  ~TAdminClient();
  TAdminClient(const TAdminClient&) = delete;
  TAdminClient& operator=(const TAdminClient&) = delete;

  // Connects to the admin port and logs in; a refusal raises the server's error.
  void Open(const TAdminLogin& Login);
  void Close();
  bool Active() const;
  TDataSession& Session() { return *FSession; }

  // Users.
  std::vector<std::string> GetUserNames();
  void AddUser(const std::string& Name, const TAdminUser& User);
  // An empty password keeps the stored one.
  void ModifyUser(const std::string& Name, const TAdminUser& User);
  void DeleteUser(const std::string& Name);
  TAdminUser GetUser(const std::string& Name);

  // Databases: every database, whatever the administrator's own rights entries say.
  std::vector<std::string> GetDatabaseNames();
  void AddDatabase(const std::string& Name, const TAdminDatabase& Database);
  void ModifyDatabase(const std::string& Name, const TAdminDatabase& Database);
  void DeleteDatabase(const std::string& Name);
  TAdminDatabase GetDatabase(const std::string& Name);

  // Database rights entries: user-name patterns with a set of DatabaseRight* bits.
  std::vector<std::string> GetDatabaseUserNames(const std::string& Database);
  void AddDatabaseUser(const std::string& Database, const std::string& Pattern, uint32_t Rights);
  void ModifyDatabaseUser(const std::string& Database, const std::string& Pattern, uint32_t Rights);
  void DeleteDatabaseUser(const std::string& Database, const std::string& Pattern);
  uint32_t GetDatabaseUser(const std::string& Database, const std::string& Pattern);

  // Procedures.
  std::vector<std::string> GetProcedureNames();
  void AddProcedure(const std::string& Name, const std::string& Description);
  void ModifyProcedure(const std::string& Name, const std::string& Description);
  void DeleteProcedure(const std::string& Name);
  std::string GetProcedure(const std::string& Name);

  // Procedure rights entries: user-name patterns with ProcedureRightExecute.
  std::vector<std::string> GetProcedureUserNames(const std::string& Procedure);
  void AddProcedureUser(const std::string& Procedure, const std::string& Pattern, uint32_t Rights);
  void ModifyProcedureUser(const std::string& Procedure, const std::string& Pattern,
                           uint32_t Rights);
  void DeleteProcedureUser(const std::string& Procedure, const std::string& Pattern);
  uint32_t GetProcedureUser(const std::string& Procedure, const std::string& Pattern);

  // Scheduled events. A modification keeps the event's last run.
  std::vector<std::string> GetEventNames();
  void AddEvent(const std::string& Name, const TConfigEventSchedule& Event);
  void ModifyEvent(const std::string& Name, const TConfigEventSchedule& Event);
  void DeleteEvent(const std::string& Name);
  TAdminEvent GetEvent(const std::string& Name);

  // Server-wide settings. The server raises a connection time-out below 60 seconds to 60.
  void ModifyConfig(const TAdminConfig& Config);
  TAdminConfig GetConfig();

  // The server log, records numbered from 1 (the oldest); a number outside raises 11308.
  uint32_t GetLogCount();
  TLogRecord GetLogRecord(uint32_t Number);

  // The server and its data listener. Uptime is -1 while the data listener is stopped.
  std::string GetServerName();
  std::string GetServerDescription();
  void StartServer();
  void StopServer();
  int64_t GetUptime();
  double GetMemoryUsage();
  uint32_t GetMainPort();
  uint32_t GetAdminPort();
  std::string GetMainAddress();
  std::string GetAdminAddress();
  TDateTime GetDateTime();
  TDateTime GetUtcDateTime();

  // Client sessions of the data port, numbered from 1 in list order.
  uint32_t GetSessionCount();
  uint32_t GetConnectedCount();
  // False when no session has that number.
  bool GetSessionInfo(uint32_t Number, TAdminSessionInfo& Info);
  // False when no session has the handle. A disconnected session stays for its client to
  // reconnect; a removed one is logged out.
  bool DisconnectSession(uint32_t Handle);
  bool RemoveSession(uint32_t Handle);

 private:
  // Holds the request lock from building a request to reading its reply.
  class TExchange;
  void Send(uint16_t Code, std::initializer_list<const std::string*> Texts);
  std::vector<std::string> Names(uint16_t Code, const std::string* Owner = nullptr);
  void SendRights(uint16_t Code, const std::string& Owner, const std::string& Pattern,
                  uint32_t Rights);
  uint32_t GetRights(uint16_t Code, const std::string& Owner, const std::string& Pattern);
  void SendEvent(uint16_t Code, const std::string& Name, const TConfigEventSchedule& Event);
  TRemoteSession& Link();
  // A request without parameters, and the reply's one value.
  uint32_t AskU32(uint16_t Code);
  std::string AskText(uint16_t Code);
  double AskDouble(uint16_t Code);
  bool SessionCall(uint16_t Code, uint32_t Handle);

  TDataEngine& FEngine;
  std::unique_ptr<TDataSession> FSession;
};

}  // namespace peldan
