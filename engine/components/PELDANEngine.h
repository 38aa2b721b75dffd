#pragma once
// The one engine component of the process: the engine's settings with their defaults and
// clamps, starting and stopping the engine, the registry of session components and the hooks
// through which the engine calls back into component events.
//
// There is never a second object: TPELDANEngine::Create hands out the existing one and counts
// a reference (the component layer's own counts as the first), Release gives one back.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/Component.h"
#include "engine/components/DataSetTypes.h"
#include "engine/storage/EngineHooks.h"

namespace peldan {

class TDataEngine;
class TPELDANSession;
class TPELDANDatabase;
class TPELDANFunctions;
class TPELDANParams;
class TPELDANRecord;
class TVariant;

enum class TEngineComponentType : uint8_t { etClient = 0, etServer = 1 };

inline constexpr std::string_view PELDANEngineVersion = "4.30 Build 2";
// The key peers share when none is configured; only ever a default of a setting.
inline constexpr std::string_view DefaultPeerPassword = "quartzbloom";

class TPELDANEngine : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TPELDANEngine&)>;

  // The engine component; raises "An engine component already exists" for a third reference.
  static TPELDANEngine* Create();
  // Gives a reference back; the last one stops the engine and frees every session.
  void Release();
  std::string_view ClassName() const override { return "TPELDANEngine"; }

  void SetDefaults();

  bool Active() const;
  void SetActive(bool Value);
  std::string_view EngineVersion() const { return PELDANEngineVersion; }

  TEngineComponentType EngineType() const { return FEngineType; }
  void SetEngineType(TEngineComponentType Value);
  const std::string& EngineSignature() const { return FEngineSignature; }
  void SetEngineSignature(std::string_view Value);
  bool LargeFileSupport() const { return FLargeFileSupport; }
  void SetLargeFileSupport(bool Value);
  // Read by the datasets only; may change while active.
  bool FilterRecordCounts = true;
  const std::string& LockFileName() const { return FLockFileName; }
  void SetLockFileName(std::string_view Value);

  int32_t MaxTableDataBufferSize() const { return FMaxTableDataBufferSize; }
  void SetMaxTableDataBufferSize(int32_t Value);
  int32_t MaxTableDataBufferCount() const { return FMaxTableDataBufferCount; }
  void SetMaxTableDataBufferCount(int32_t Value);
  int32_t MaxTableIndexBufferSize() const { return FMaxTableIndexBufferSize; }
  void SetMaxTableIndexBufferSize(int32_t Value);
  int32_t MaxTableIndexBufferCount() const { return FMaxTableIndexBufferCount; }
  void SetMaxTableIndexBufferCount(int32_t Value);
  int32_t MaxTableBlobBufferSize() const { return FMaxTableBlobBufferSize; }
  void SetMaxTableBlobBufferSize(int32_t Value);
  int32_t MaxTableBlobBufferCount() const { return FMaxTableBlobBufferCount; }
  void SetMaxTableBlobBufferCount(int32_t Value);

  // The twelve file extensions; a value without a leading "." gets one.
  enum TExtension {
    exData,
    exIndex,
    exBlob,
    exDataBackup,
    exIndexBackup,
    exBlobBackup,
    exDataUpgrade,
    exIndexUpgrade,
    exBlobUpgrade,
    exDataTemp,
    exIndexTemp,
    exBlobTemp,
    ExtensionCount
  };
  const std::string& Extension(TExtension Kind) const { return FExtensions[Kind]; }
  void SetExtension(TExtension Kind, std::string_view Value);
  const std::string& TableDataExtension() const { return FExtensions[exData]; }
  void SetTableDataExtension(std::string_view Value) { SetExtension(exData, Value); }
  const std::string& TableIndexExtension() const { return FExtensions[exIndex]; }
  void SetTableIndexExtension(std::string_view Value) { SetExtension(exIndex, Value); }
  const std::string& TableBlobExtension() const { return FExtensions[exBlob]; }
  void SetTableBlobExtension(std::string_view Value) { SetExtension(exBlob, Value); }

  bool CreateTempTablesInDatabase() const { return FCreateTempTablesInDatabase; }
  void SetCreateTempTablesInDatabase(bool Value);
  uint8_t TableFilterIndexThreshhold() const { return FTableFilterIndexThreshhold; }
  void SetTableFilterIndexThreshhold(uint8_t Value);
  uint16_t TableReadLockWaitTime() const { return FTableReadLockWaitTime; }
  void SetTableReadLockWaitTime(uint16_t Value);
  uint16_t TableReadLockRetryCount() const { return FTableReadLockRetryCount; }
  void SetTableReadLockRetryCount(uint16_t Value);
  uint16_t TableWriteLockWaitTime() const { return FTableWriteLockWaitTime; }
  void SetTableWriteLockWaitTime(uint16_t Value);
  uint16_t TableWriteLockRetryCount() const { return FTableWriteLockRetryCount; }
  void SetTableWriteLockRetryCount(uint16_t Value);
  uint16_t TableTransLockWaitTime() const { return FTableTransLockWaitTime; }
  void SetTableTransLockWaitTime(uint16_t Value);
  uint16_t TableTransLockRetryCount() const { return FTableTransLockRetryCount; }
  void SetTableTransLockRetryCount(uint16_t Value);
  uint16_t TableMaxReadLockCount() const { return FTableMaxReadLockCount; }
  void SetTableMaxReadLockCount(uint16_t Value);

  // Handed to the engine only when it starts.
  const std::string& ServerName() const { return FServerName; }
  void SetServerName(std::string_view Value);
  const std::string& ServerDescription() const { return FServerDescription; }
  void SetServerDescription(std::string_view Value);
  const std::string& ServerMainAddress() const { return FServerMainAddress; }
  void SetServerMainAddress(std::string_view Value);
  int32_t ServerMainPort() const { return FServerMainPort; }
  void SetServerMainPort(int32_t Value);
  int32_t ServerMainThreadCacheSize() const { return FServerMainThreadCacheSize; }
  void SetServerMainThreadCacheSize(int32_t Value);
  const std::string& ServerAdminAddress() const { return FServerAdminAddress; }
  void SetServerAdminAddress(std::string_view Value);
  int32_t ServerAdminPort() const { return FServerAdminPort; }
  void SetServerAdminPort(int32_t Value);
  int32_t ServerAdminThreadCacheSize() const { return FServerAdminThreadCacheSize; }
  void SetServerAdminThreadCacheSize(int32_t Value);
  bool ServerEncryptedOnly() const { return FServerEncryptedOnly; }
  void SetServerEncryptedOnly(bool Value);
  const std::string& ServerEncryptionPassword() const { return FServerEncryptionPassword; }
  void SetServerEncryptionPassword(std::string_view Value);
  const std::string& ServerConfigFileName() const { return FServerConfigFileName; }
  void SetServerConfigFileName(std::string_view Value);
  const std::string& ServerConfigPassword() const { return FServerConfigPassword; }
  void SetServerConfigPassword(std::string_view Value);

  // Events replacing the engine's cipher, compression and full-text filters. Assigning one
  // through its setter installs the engine hook; clearing it gives the engine its own again.
  using TCryptoInitEvent = std::function<void(TPELDANEngine&, const uint8_t* Key, uint32_t KeyLen,
                                              TCryptoContext& OutData)>;
  using TCryptoBlockEvent =
      std::function<void(TPELDANEngine&, TCryptoContext& Data, uint8_t* BlockBuffer)>;
  using TCryptoResetEvent = std::function<void(TPELDANEngine&, TCryptoContext& Data)>;
  using TCompressEvent =
      std::function<void(TPELDANEngine&, const uint8_t* InBuffer, uint32_t InBytes, uint8_t Level,
                         std::vector<uint8_t>& OutBuffer)>;
  using TDecompressEvent = std::function<void(TPELDANEngine&, const uint8_t* InBuffer,
                                              uint32_t InBytes, std::vector<uint8_t>& OutBuffer)>;
  using TTextIndexFilterEvent =
      std::function<void(TPELDANEngine&, const std::string& TableName, const std::string& FieldName,
                         std::string& TextToIndex)>;
  using TTextIndexTokenFilterEvent =
      std::function<void(TPELDANEngine&, const std::string& TableName, const std::string& FieldName,
                         const std::string& TextIndexToken, bool& Include)>;
  void SetOnCryptoInit(TCryptoInitEvent Event);
  void SetOnEncryptBlock(TCryptoBlockEvent Event);
  void SetOnDecryptBlock(TCryptoBlockEvent Event);
  void SetOnCryptoReset(TCryptoResetEvent Event);
  void SetOnCompress(TCompressEvent Event);
  void SetOnDecompress(TDecompressEvent Event);
  void SetOnTextIndexFilter(TTextIndexFilterEvent Event);
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Event);

  // The application's own functions; they change only while the engine is inactive.
  TPELDANFunctions& Functions() const { return *FFunctions; }
  void SetFunctions(const TPELDANFunctions& Value);

  // Computes a custom function; Result stays unassigned for no value. Installs its hook.
  using TCustomFunctionEvent = std::function<void(TPELDANEngine&, const std::string& FunctionName,
                                                  TPELDANParams& FunctionParams, TVariant& Result)>;
  void SetOnCustomFunction(TCustomFunctionEvent Event);

  // Around adding, changing and deleting a record. Before-events may change the record.
  using TTriggerEvent = std::function<void(
      TPELDANEngine&, TPELDANSession& TriggerSession, TPELDANDatabase& TriggerDatabase,
      const std::string& TableName, TPELDANRecord& CurrentRecord)>;
  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger,
      BeforeDeleteTrigger, AfterDeleteTrigger;
  // When adding, changing or deleting a record failed; Action starts as daFail.
  using TRecordErrorEvent = std::function<void(
      TPELDANEngine&, TPELDANSession& ErrorSession, TPELDANDatabase& ErrorDatabase,
      const std::string& TableName, TPELDANRecord& CurrentRecord, const std::exception& E,
      TDataAction& Action)>;
  TRecordErrorEvent OnInsertError, OnUpdateError, OnDeleteError;
  // A client calls a server procedure; its parameters are in ServerSession's RemoteParams.
  std::function<void(TPELDANEngine&, TPELDANSession& ServerSession,
                     const std::string& ProcedureName)>
      OnServerProcedure;

  // The hooks the engine calls.
  void HandleCustomFunction(const TCustomFunctionCall& Call,
                            std::optional<std::vector<uint8_t>>& Result);
  void HandleLoadFunctions(TFunctionDefinitions& Definitions);
  void HandleTrigger(TTriggerKind Kind, TDataSession* Session, const TTriggerArgs& Args);
  TRecordErrorAction HandleRecordError(uint8_t Kind, TDataSession* Session,
                                       const TRecordErrorArgs& Args);
  void HandleServerProcedure(TDataSession* Session, const std::string& ProcedureName,
                             const TServerProcedureInput& Input, TServerProcedureOutput& Output);

  // Events of the embedded server, reached through hooks installed once at creation.
  TNotifyEvent OnServerStart, OnServerStop;
  std::function<void(TPELDANEngine&, const TLogRecordBytes& LogRecord)> OnServerLogEvent;
  std::function<void(TPELDANEngine&, uint32_t& LogCount)> OnServerLogCount;
  std::function<void(TPELDANEngine&, uint32_t Number, TLogRecordBytes& LogRecord)>
      OnServerLogRecord;
  std::function<void(TPELDANEngine&, bool IsEncrypted, const std::string& ConnectAddress,
                     void*& UserData)>
      OnServerConnect;
  std::function<void(TPELDANEngine&, bool IsEncrypted, const std::string& ConnectAddress,
                     void* UserData)>
      OnServerReconnect;
  std::function<void(TPELDANEngine&, const std::string& UserName, void* UserData)> OnServerLogin;
  std::function<void(TPELDANEngine&, void*& UserData)> OnServerLogout;
  std::function<void(TPELDANEngine&, void* UserData, const std::string& LastConnectAddress)>
      OnServerDisconnect;
  std::function<void(TPELDANEngine&, const std::string& EventName, bool& Completed)>
      OnServerScheduledEvent;
  // Around starting and stopping the engine; SetDefaults leaves them.
  TNotifyEvent OnStartup, OnShutdown;

  // Session registry, under a re-entrant lock.
  void AddSession(TPELDANSession* Session);
  void RemoveSession(TPELDANSession* Session);
  void DeactivateSessions();
  void FreeSessions();
  // An empty name is the default session; otherwise letter case is ignored. nullptr when none.
  TPELDANSession* FindSession(std::string_view Name);
  // As FindSession; raises "Session name '%s' is not valid" when none.
  TPELDANSession* GetSession(std::string_view Name);
  int SessionCount();
  TPELDANSession* Sessions(int Index);
  int AllocSessionNumber();
  void ReleaseSessionNumber(int Number);

  TDataEngine& Engine() const { return *FEngine; }
  // Raises "Cannot perform this operation when the engine is active".
  void CheckInactive() const;

 private:
  friend void ShutdownComponentLayer();
  TPELDANEngine();
  ~TPELDANEngine() override;
  template <class T, class U>
  bool Changing(const T& Field, const U& Value) const;
  void InstallServerHooks();
  void InstallRecordHooks();

  TDataEngine* FEngine;
  TEngineComponentType FEngineType = TEngineComponentType::etClient;
  std::string FEngineSignature;
  bool FLargeFileSupport = false;
  std::string FLockFileName;
  int32_t FMaxTableDataBufferSize = 0, FMaxTableDataBufferCount = 0;
  int32_t FMaxTableIndexBufferSize = 0, FMaxTableIndexBufferCount = 0;
  int32_t FMaxTableBlobBufferSize = 0, FMaxTableBlobBufferCount = 0;
  std::string FExtensions[ExtensionCount];
  bool FCreateTempTablesInDatabase = false;
  uint8_t FTableFilterIndexThreshhold = 1;
  uint16_t FTableReadLockWaitTime = 0, FTableReadLockRetryCount = 0;
  uint16_t FTableWriteLockWaitTime = 0, FTableWriteLockRetryCount = 0;
  uint16_t FTableTransLockWaitTime = 0, FTableTransLockRetryCount = 0;
  uint16_t FTableMaxReadLockCount = 0;
  std::string FServerName, FServerDescription, FServerMainAddress;
  int32_t FServerMainPort = 0, FServerMainThreadCacheSize = 0;
  std::string FServerAdminAddress;
  int32_t FServerAdminPort = 0, FServerAdminThreadCacheSize = 0;
  bool FServerEncryptedOnly = false;
  std::string FServerEncryptionPassword, FServerConfigFileName, FServerConfigPassword;

  TCryptoInitEvent FOnCryptoInit;
  TCryptoBlockEvent FOnEncryptBlock, FOnDecryptBlock;
  TCryptoResetEvent FOnCryptoReset;
  TCompressEvent FOnCompress;
  TDecompressEvent FOnDecompress;
  TTextIndexFilterEvent FOnTextIndexFilter;
  TTextIndexTokenFilterEvent FOnTextIndexTokenFilter;
  TCustomFunctionEvent FOnCustomFunction;
  std::unique_ptr<TPELDANFunctions> FFunctions;

  std::recursive_mutex FLock;
  std::vector<TPELDANSession*> FSessions;
  std::vector<bool> FSessionNumbers;
  int FRefCount = 0;
};

// The component layer's start and end: the engine component and the session "Default".
void InitComponentLayer();
void ShutdownComponentLayer();
// The engine component; nullptr outside InitComponentLayer/ShutdownComponentLayer.
TPELDANEngine* EngineInstance();
TPELDANSession* DefaultSessionInstance();
TPELDANSession* GetDefaultSession();

}  // namespace peldan
