#pragma once
// The admin port's worker: the connection, login and session requests of an administration
// client and the requests that read and change the server's configuration. Admin connections
// are always enciphered, and only administrators log in.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server/ServerThread.h"

namespace peldan {

class TAdminSession;

// Clients from this version on send and receive a user's connection limit.
inline constexpr int64_t VersionAdminUserConnections = 40900;
// A user's connection limit when an older client cannot send one.
inline constexpr uint16_t DefaultMaxUserConnections = 100;

class TAdminThread : public TBaseThread {
 public:
  using TBaseThread::TBaseThread;

  void EndConnection() override;
  // Requests are served one at a time and the session is never locked: nothing nests here.
  void ProcessRequest(uint16_t Code, bool Nested) override;

  TAdminSession* AdminSession() const;

  // False when the connection is to close after the reply.
  bool HandleConnectParams();
  bool HandleReconnect();
  void HandleLogin();
  void HandleLogout();
  void HandleSessionParams();

 protected:
  // The configuration requests; false for a code this port does not serve.
  bool ProcessAdminRequest(uint16_t Code);

 private:
  // A log entry for a user or session handle other than the attached session's.
  void LogFor(TLogEventType Type, uint8_t Category, const std::string& Message,
              const std::string& UserName, uint32_t SessionID);
  void ReplyNames(const std::vector<std::string>& Names);
  [[noreturn]] void Fail(uint16_t Code, const TErrorArgs& Args = {});

  void GetUserNames();
  void AddUser();
  void ModifyUser();
  void DeleteUser();
  void GetUser();
  void GetDatabaseNames();
  void AddDatabase();
  void ModifyDatabase();
  void DeleteDatabase();
  void GetDatabase();
  void GetDatabaseUserNames();
  void AddDatabaseUser();
  void ModifyDatabaseUser();
  void DeleteDatabaseUser();
  void GetDatabaseUser();
  // Reads the database name and raises 11294 unless it exists.
  std::string ReadExistingDatabase();

  void GetProcedureNames();
  void AddProcedure();
  void ModifyProcedure();
  void DeleteProcedure();
  void GetProcedure();
  void GetProcedureUserNames();
  void AddProcedureUser();
  void ModifyProcedureUser();
  void DeleteProcedureUser();
  void GetProcedureUser();
  std::string ReadExistingProcedure();

  void GetEventNames();
  void AddEvent();
  void ModifyEvent();
  void DeleteEvent();
  void GetEvent();

  void ModifyConfig();
  void GetConfig();
  void GetLogCount();
  void GetLogRecord();
  void GetServerDescription();
  void StartServer();
  void StopServer();
  void GetUptime();
  void GetMemoryUsage();
  void GetMainPort();
  void GetAdminPort();
  void GetMainAddress();
  void GetAdminAddress();
  void GetSessionCount();
  void GetConnectedCount();
  void GetSessionInfo();
  void DisconnectSession();
  void RemoveSession();
  void GetDateTime();
  void GetUtcDateTime();

  bool FHoldsUserConnection = false;
};

}  // namespace peldan
