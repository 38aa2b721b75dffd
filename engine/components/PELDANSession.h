#pragma once
// The component face of one engine session: its settings, starting and stopping it, the
// database components that belong to it and the databases it opens for datasets on demand.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/Component.h"
#include "engine/components/PELDANParams.h"
#include "engine/storage/DataSession.h"

namespace peldan {

class TPELDANDatabase;

class TPELDANSession : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TPELDANSession&)>;
  using TPasswordEvent = std::function<void(TPELDANSession&, bool& Continue)>;
  using TLoginEvent = std::function<void(TPELDANSession&, std::string& UserName,
                                         std::string& Password, bool& Continue)>;
  using TTimeoutEvent = std::function<void(TPELDANSession&, bool& StayConnected)>;
  using TProgressEvent =
      std::function<void(TPELDANSession&, uint32_t NumBytes, uint16_t PercentDone)>;
  using TTraceEvent = std::function<void(TPELDANSession&, TTraceRecord TraceRecord)>;
  using TReconnectEvent = std::function<void(TPELDANSession&, bool& Continue, bool& StopAsking)>;
  using TProcedureProgressEvent = std::function<void(TPELDANSession&, const std::string& Status,
                                                     uint16_t PercentDone, bool& Abort)>;

  explicit TPELDANSession(TComponent* Owner);
  ~TPELDANSession() override;
  std::string_view ClassName() const override { return "TPELDANSession"; }
  void SetName(std::string_view Name) override;

  bool Active() const { return FHandle != nullptr; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  std::string_view EngineVersion() const;

  bool AutoSessionName() const { return FAutoSessionName; }
  void SetAutoSessionName(bool Value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(std::string_view Value);
  bool KeepConnections = true;

  // A: stored, and handed to the engine session at once while active.
  const std::string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(std::string_view Value);
  uint16_t ProgressSteps() const { return FProgressSteps; }
  void SetProgressSteps(uint16_t Value);  // above 100 is ignored
  bool ForceBufferFlush() const { return FForceBufferFlush; }
  void SetForceBufferFlush(bool Value);
  bool StrictChangeDetection() const { return FStrictChangeDetection; }
  void SetStrictChangeDetection(bool Value);
  uint8_t LockRetryCount() const { return FLockRetryCount; }
  void SetLockRetryCount(uint8_t Value);
  uint16_t LockWaitTime() const { return FLockWaitTime; }
  void SetLockWaitTime(uint16_t Value);
  TLockProtocol LockProtocol() const { return FLockProtocol; }
  void SetLockProtocol(TLockProtocol Value);

  // I: only while inactive; they take effect at the next start.
  TSessionType SessionType() const { return FSessionType; }
  void SetSessionType(TSessionType Value);
  bool RemoteEncryption() const { return FRemoteEncryption; }
  void SetRemoteEncryption(bool Value);
  const std::string& RemoteEncryptionPassword() const { return FRemoteEncryptionPassword; }
  void SetRemoteEncryptionPassword(std::string_view Value);
  const std::string& RemoteHost() const { return FRemoteHost; }
  void SetRemoteHost(std::string_view Value);
  const std::string& RemoteAddress() const { return FRemoteAddress; }
  void SetRemoteAddress(std::string_view Value);
  int32_t RemotePort() const { return FRemotePort; }
  void SetRemotePort(int32_t Value);
  const std::string& RemoteService() const { return FRemoteService; }
  void SetRemoteService(std::string_view Value);
  const std::string& RemoteUser() const { return FRemoteUser; }
  void SetRemoteUser(std::string_view Value);
  const std::string& RemotePassword() const { return FRemotePassword; }
  void SetRemotePassword(std::string_view Value);

  // Written straight into the engine session while active.
  uint8_t RemoteCompression() const { return FRemoteCompression; }
  void SetRemoteCompression(uint8_t Value);
  bool RemoteTrace() const { return FRemoteTrace; }
  void SetRemoteTrace(bool Value);
  uint16_t RemoteTimeout() const { return FRemoteTimeout; }
  void SetRemoteTimeout(uint16_t Value);  // below 60 becomes 60
  bool RemotePing() const { return FRemotePing; }
  void SetRemotePing(bool Value);
  uint16_t RemotePingInterval() const { return FRemotePingInterval; }
  void SetRemotePingInterval(uint16_t Value);  // below 30 becomes 30

  // The standard dialogs, installed by the application; without one the answer is no.
  static inline std::function<bool(TPELDANSession&)> PasswordDialog;
  static inline std::function<bool(std::string& UserName, std::string& Password)> LoginDialog;

  TNotifyEvent OnStartup, OnShutdown;
  // Asked for a missing table password; Continue (False at first) True retries the open.
  TPasswordEvent OnPassword;
  TLoginEvent OnRemoteLogin;
  TTimeoutEvent OnRemoteTimeout;
  TProgressEvent OnRemoteSendProgress, OnRemoteReceiveProgress;
  TTraceEvent OnRemoteTrace;
  TReconnectEvent OnRemoteReconnect;
  TProcedureProgressEvent OnRemoteProcedureProgress;

  // Databases for datasets: found by name or made temporary, connected, one reference each.
  TPELDANDatabase* OpenDatabase(std::string_view Name);
  void CloseDatabase(TPELDANDatabase* Database);
  TPELDANDatabase* FindDatabase(std::string_view Name) const;
  TPELDANDatabase* FindNamedDatabase(std::string_view Name) const;
  void AddDatabase(TPELDANDatabase* Database);
  void RemoveDatabase(TPELDANDatabase* Database);
  int DatabaseCount() const { return static_cast<int>(FDatabases.size()); }
  TPELDANDatabase* Databases(int Index) const { return FDatabases.at(Index); }

  void CheckActive() const;
  void CheckInactive() const;

  void AddPassword(std::string_view Password);
  void RemovePassword(std::string_view Password);
  void RemoveAllPasswords();

  // What a remote session answers when it logs in: OnRemoteLogin (Continue True at first),
  // else the login dialog, else no. The names come back cut to 255 characters.
  bool RemoteLogin(std::string& UserName, std::string& Password);

  // Stands for an engine session the engine made itself; the handle is not this session's.
  void AttachEngineSession(TDataSession* EngineSession);
  TDataSession* Handle() const { return FHandle; }

  // The parameters of a server procedure this session runs.
  TPELDANParams& RemoteParams() { return FRemoteParams; }

 private:
  void StartSession();
  void StopSession();
  void MakeAutoName();
  void ApplyNameToOwnedComponents();
  void CheckAutoSessionOwner(bool SwitchingOn) const;
  void InstallRemoteCallbacks();
  static void RemoveRemoteCallbacks(TDataSession& Handle);
  static bool PasswordCallback(void* Data, TDataSession& Session);

  TDataSession* FHandle = nullptr;
  bool FBorrowed = false;
  std::vector<TPELDANDatabase*> FDatabases;
  bool FAutoSessionName = false;
  bool FNaming = false;
  std::string FSessionName;
  int FSessionNumber = -1;
  std::string FPrivateDir;
  uint16_t FProgressSteps = 20;
  bool FForceBufferFlush = false;
  bool FStrictChangeDetection = false;
  uint8_t FLockRetryCount = 15;
  uint16_t FLockWaitTime = 100;
  TLockProtocol FLockProtocol = TLockProtocol::lpPessimistic;
  TSessionType FSessionType = TSessionType::stLocal;
  bool FRemoteEncryption = false;
  std::string FRemoteEncryptionPassword;
  uint8_t FRemoteCompression = 0;
  std::string FRemoteHost;
  std::string FRemoteAddress = "127.0.0.1";
  int32_t FRemotePort = 12005;
  std::string FRemoteService;
  bool FRemoteTrace = false;
  std::string FRemoteUser;
  std::string FRemotePassword;
  uint16_t FRemoteTimeout = 300;
  bool FRemotePing = false;
  uint16_t FRemotePingInterval = 60;
  TPELDANParams FRemoteParams{this};
};

}  // namespace peldan
